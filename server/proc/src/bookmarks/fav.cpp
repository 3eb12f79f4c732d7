// Reading one stored search (a fav element) into a search object: the
// forms of its values and the rule of each element.
#include <Python.h>

#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bookmarks/bookmark.h"
#include "proc.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/values.h"
#include "vk/text.h"

namespace vkp::bookmark {

namespace {

constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

bool is_element(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), etree().attr("Element").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool text_is(py::handle v, const char* s) {
    return is_text(v) && PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0;
}

// --------------------------------------------------------------- value forms

py::object text_of(py::handle el) { return el.attr("text"); }

// A number element without text.
constexpr const char* kNoNumber = "Zahl erwartet, kein Text";

py::list to_int_list(py::handle text) {
    if (text.is_none()) vk::raise_with(PyExc_ValueError, "Zahlenliste erwartet, kein Text");
    py::list out;
    for (py::handle part : vk::split(text, ",")) out.append(vk::to_int(part));
    return out;
}

py::object list_or_int(py::handle text) {
    if (!text.is_none() && vk::contains(text, py::str(","))) return to_int_list(text);
    return vk::to_int(text, kNoNumber);
}

py::list int_list_or_empty(py::handle text) {
    return text.is_none() ? py::list() : to_int_list(text);
}

bool is_marked_list(py::handle el) {
    return text_is(el.attr("attrib").attr("get")("typ"), kListMark);
}

py::bool_ true_flag(py::handle text) { return py::bool_(text_is(text, "True")); }

py::object parse_datetime(py::handle text, const char* fmt) {
    if (text.is_none()) return py::none();
    try {
        return datetime_cls().attr("strptime")(text, fmt);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }
}

// --------------------------------------------------------------- reading one fav

enum class Form {
    Int,
    ListOrInt,
    IntList,
    TrueFlag,
    Text,
    DateTime,
    DayNumber,
    DayNumberNegated,
    Gbadvusrsrc,
    ICheckout,
    Checkout,
    MaxValues,
    NotBenutzer,
    Present,
    SelectedCols,
    Container,
};

struct Rule {
    Form form;
    const char* attr;
};

const std::unordered_map<std::string_view, Rule>& element_rules() {
    static const std::unordered_map<std::string_view, Rule> rules = {
        {"arcid", {Form::ListOrInt, "arcid"}},
        {"gdocid", {Form::ListOrInt, "gdocid"}},
        {"timref", {Form::ListOrInt, "timref"}},
        {"searchtype", {Form::Int, "searchtype"}},
        {"iStat", {Form::Int, "state"}},
        {"state", {Form::Int, "state"}},
        {"niStat", {Form::Int, "notstate"}},
        {"notstate", {Form::Int, "notstate"}},
        {"ftx_fields", {Form::Int, "ftx_fields"}},
        {"searchdatetype", {Form::Int, "searchdatetype"}},
        {"searchuserid", {Form::Int, "searchuserid"}},
        {"searchgroupid", {Form::Int, "searchgroupid"}},
        {"resubstate", {Form::Int, "resubstate"}},
        {"resubnotstate", {Form::Int, "resubnotstate"}},
        {"resubcontrollerid", {Form::Int, "resubcontrollerid"}},
        {"resubuserid", {Form::Int, "resubuserid"}},
        {"selectedarcid", {Form::Int, "selectedarcid"}},
        {"rightsmask", {Form::Int, "rightsmask"}},
        {"grouplist", {Form::IntList, "grouplist"}},

        {"gdocidwithsymlink", {Form::TrueFlag, "gdocidwithsymlink"}},
        {"notslw", {Form::TrueFlag, "searchstring_negated"}},
        {"tags_negated", {Form::TrueFlag, "searchstring_negated"}},
        {"ftx_negated", {Form::TrueFlag, "searchstring_negated"}},
        {"searchstring_negated", {Form::TrueFlag, "searchstring_negated"}},
        {"searchdate_negated", {Form::TrueFlag, "searchdate_negated"}},
        {"inresub", {Form::TrueFlag, "inresub"}},
        {"inresub_negated", {Form::TrueFlag, "inresub_negated"}},
        {"count", {Form::TrueFlag, "count"}},
        {"ftx_matchagainst", {Form::TrueFlag, "ftx_matchagainst"}},
        {"ftx_booleanmode", {Form::TrueFlag, "ftx_booleanmode"}},
        {"ftx_naturalmode", {Form::TrueFlag, "ftx_naturalmode"}},
        {"ftx_withqueryexpansion", {Form::TrueFlag, "ftx_withqueryexpansion"}},
        {"refsearch_negated", {Form::TrueFlag, "refsearch_negated"}},
        {"usemodifieddate", {Form::TrueFlag, "usemodifieddate"}},
        {"searchgroup_negated", {Form::TrueFlag, "searchgroup_negated"}},
        {"constructive", {Form::TrueFlag, "constructive"}},
        {"sqlwhere_only", {Form::TrueFlag, "sqlwhere_only"}},
        {"resubdate_negated", {Form::TrueFlag, "resubdate_negated"}},
        {"resubalarm_negated", {Form::TrueFlag, "resubalarm_negated"}},
        {"resubstate_negated", {Form::TrueFlag, "resubstate_negated"}},
        {"resubcontrollerid_negated", {Form::TrueFlag, "resubcontrollerid_negated"}},
        {"resubuserid_negated", {Form::TrueFlag, "resubuserid_negated"}},
        {"docname_negated", {Form::TrueFlag, "docname_negated"}},
        {"filetype_negated", {Form::TrueFlag, "filetype_negated"}},
        {"verify", {Form::TrueFlag, "verify"}},
        {"debug", {Form::TrueFlag, "debug"}},
        {"dont_refresh_dataset", {Form::TrueFlag, "dont_refresh_dataset"}},
        {"dont_inheritate", {Form::TrueFlag, "dont_inheritate"}},

        {"sqlwhere", {Form::Text, "sqlwhere"}},
        {"slw", {Form::Text, "searchstring"}},
        {"tags", {Form::Text, "searchstring"}},
        {"vtx", {Form::Text, "searchstring"}},
        {"ftx", {Form::Text, "searchstring"}},
        {"searchstring", {Form::Text, "searchstring"}},
        {"refsearch", {Form::Text, "refsearch"}},
        {"Benutzer", {Form::Text, "searchuser"}},
        {"searchuser", {Form::Text, "searchuser"}},
        {"searchgroup", {Form::Text, "searchgroup"}},
        {"sqlwhere_operator", {Form::Text, "sqlwhere_operator"}},
        {"resubuserid_list", {Form::Text, "resubuserid_list"}},
        {"resulttype", {Form::Text, "resulttype"}},
        {"direction", {Form::Text, "direction"}},
        {"order", {Form::Text, "order"}},
        {"docname", {Form::Text, "docname"}},
        {"filetype", {Form::Text, "filetype"}},
        {"guid", {Form::Text, "guid"}},
        {"groupby", {Form::Text, "groupby"}},

        {"searchdate", {Form::DateTime, "searchdate"}},
        {"searchdatehigh", {Form::DateTime, "searchdatehigh"}},
        {"resubdate", {Form::DateTime, "resubdate"}},
        {"resubdatehigh", {Form::DateTime, "resubdate_high"}},
        {"resubdate_high", {Form::DateTime, "resubdate_high"}},
        {"resubalarm", {Form::DateTime, "resubalarm"}},
        {"resubalarmhigh", {Form::DateTime, "resubalarm_high"}},
        {"resubalarm_high", {Form::DateTime, "resubalarm_high"}},

        {"datevom", {Form::DayNumber, "searchdate"}},
        {"datebis", {Form::DayNumber, "searchdatehigh"}},
        {"notdatevom", {Form::DayNumberNegated, "searchdate"}},

        {"Gbadvusrsrc", {Form::Gbadvusrsrc, "constructive"}},
        {"iCheckout", {Form::ICheckout, "checkout"}},
        {"checkout", {Form::Checkout, "checkout"}},
        {"maxvalues", {Form::MaxValues, "maxvalues"}},
        {"notBenutzer", {Form::NotBenutzer, "searchuser"}},
        {"searchuser_negated", {Form::Present, "searchuser_negated"}},
        {"selected_cols", {Form::SelectedCols, "selected_cols"}},
        {"zusatzname", {Form::Container, nullptr}},
        {"searchfields", {Form::Container, nullptr}},
    };
    return rules;
}

void apply_rule(py::handle search, const Rule& r, py::handle el, py::handle self) {
    py::object text = text_of(el);
    py::object v;
    switch (r.form) {
        case Form::Int: v = vk::to_int(text, kNoNumber); break;
        case Form::ListOrInt:
            // the writer marks a list, so that one member or none reads back
            // as a list; unmarked, one number is a number
            v = is_marked_list(el) ? int_list_or_empty(text) : list_or_int(text);
            break;
        case Form::IntList:
            // an empty list keeps what the attributes gave (the own group)
            if (text.is_none()) return;
            v = to_int_list(text);
            break;
        case Form::TrueFlag: v = true_flag(text); break;
        case Form::Text: v = text; break;
        case Form::DateTime: v = parse_datetime(text, kDateTimeFormat); break;
        case Form::DayNumber:
        case Form::DayNumberNegated:
            v = self.is_none()
                    ? convert_client_datefloat(py::none(), py::reinterpret_borrow<py::object>(text))
                    : py::object(self.attr("_convert_client_datefloat")(text));
            if (r.form == Form::DayNumberNegated) vk::search(search).set_searchdate_negated(true);
            break;
        case Form::Gbadvusrsrc: v = py::bool_(text_is(text, "0")); break;
        case Form::ICheckout: v = py::bool_(text_is(text, "-1")); break;
        case Form::Checkout: v = text_is(text, "-1") ? py::none() : text; break;
        case Form::MaxValues: {
            if (text.is_none()) vk::raise_with(PyExc_ValueError, "maxvalues ohne Text");
            py::object low = vk::lower(text);
            if (text_is(low, "alle") || text_is(low, "all")) {
                v = py::int_(0);
            } else {
                try {
                    v = vk::to_int(text);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    v = py::int_(50);
                }
            }
            break;
        }
        case Form::NotBenutzer:
            v = text;
            vk::search(search).set_searchuser_negated(true);
            break;
        case Form::Present: v = py::bool_(true); break;
        case Form::SelectedCols: v = text.is_none() ? py::none() : vk::split(text, ","); break;
        case Form::Container: return;
    }
    search.attr(r.attr) = v;
}

// A field type by its name ("Universal"), its number as text or a client
// program's name of it (`self` the processor, or none); anything else fails
// the fav.
py::object field_type_number(py::handle self, py::handle text) {
    py::dict types =
        self.is_none() ? addfield_types() : py::dict(vk::processing(self).addfieldtypes());
    if (text.is_none() || !types.contains(text))
        vk::raise_with(PyExc_ValueError,
                       "searchfields: unbekannter Feldtyp " +
                           py::repr(py::reinterpret_borrow<py::object>(text)).cast<std::string>());
    return types[text];
}

// The field pass over one field container: entries start at their own
// elements and take the elements that follow, up to the next entry.
class FieldPass {
public:
    FieldPass(py::handle self, py::handle search, py::handle container)
        : self_(self), search_(search), client_(false) {
        py::object keep;
        client_ = tag_of(container, keep) == "zusatzname";
        Addfield_ = doc_module().attr("VelkornAddfield");
        Statefield_ = doc_module().attr("VelkornStatefield");
    }

    void run(py::handle container) {
        py::set inside;  // elements of an entry read whole
        for (py::handle el : container.attr("iter")()) {
            if (inside.contains(el)) continue;
            if (typed_entry(el)) {
                close();
                py::object entry = xml_module().attr("_set_class_attributes")(
                    xml_module().attr("_create_elem")(el), el);
                if (PyObject_IsInstance(entry.ptr(), Addfield_.ptr()) != 1 &&
                    PyObject_IsInstance(entry.ptr(), Statefield_.ptr()) != 1)
                    vk::raise_with(
                        PyExc_ValueError,
                        "searchfields: " +
                            std::string(py::str(py::type::handle_of(entry).attr("__name__"))) +
                            " is no VelkornAddfield or VelkornStatefield");
                save(entry);
                for (py::handle d : el.attr("iter")()) inside.add(d);
                continue;
            }
            visit(el);
        }
        if (!current_.is_none()) save(current_);
    }

private:
    void save(py::handle entry) {
        const bool state = PyObject_IsInstance(entry.ptr(), Statefield_.ptr()) == 1;
        const vk::view::Search search(search_);
        // A type given as text (its name or number) is the type's number.
        if (!state) {
            py::object type = vk::addfield(entry, vk::or_none).type();
            if (is_text(type)) vk::addfield(entry).set_type(type_number(type));
        }
        if (state) {
            vk::statefield(entry).set_modified_search(true);
            search.statefields().attr("append")(entry);
        } else {
            vk::addfield(entry).set_modified_search(true);
            search.addfields().attr("append")(entry);
        }
    }

    // An entry in the object format the clients write (every value with its
    // `typ`): read as the object reader reads such an entry anywhere else,
    // its value of the field's own kind.
    // Such an entry is an element whose `typ` names its class (the list
    // item of the object format, `<item typ="VelkornAddfield">`; another
    // of the model's classes is refused), or an element named
    // after the class whose members carry their `typ`.
    static bool typed_entry(py::handle el) {
        py::object typ = el.attr("attrib").attr("get")("typ");
        if (!typ.is_none()) return vk::truthy(py::str(typ).attr("startswith")("Velkorn"));
        py::object keep;
        const std::string_view tag = tag_of(el, keep);
        if (tag != "VelkornAddfield" && tag != "VelkornStatefield") return false;
        for (py::handle c : el)
            if (!c.attr("attrib").attr("get")("typ").is_none()) return true;
        return false;
    }

    // The entry being read ends; it is kept as start() keeps it.
    void close() {
        if (!current_.is_none()) {
            py::object id = state_ ? state().id() : field().id();
            if (own_ || (!id.is_none() && !py_equal(id, py::int_(0)))) save(current_);
        }
        current_ = py::none();
    }

    // `own`: started by an entry element of the writer (VelkornAddfield,
    // VelkornStatefield), which is an entry with or without an id; entries
    // the container elements start count only with an id.
    void start(bool state, bool own) {
        close();
        current_ = state ? Statefield_() : Addfield_();
        state_ = state;
        own_ = own;
    }

    py::object field_value(py::handle text) {
        // A state-field entry has no field type: an index field's value
        // element belongs to no index-field entry there.
        if (state_)
            vk::raise_with(PyExc_ValueError,
                           "searchfields: a value element outside a VelkornAddfield entry");
        if (py_equal(field().type(), py::int_(1))) {
            if (client_) return datetime_cls().attr("strptime")(text, "%d.%m.%Y");
            return parse_datetime(text, kDateTimeFormat);
        }
        return py::reinterpret_borrow<py::object>(text);
    }

    void visit(py::handle el) {
        py::object keep;
        std::string_view tag = tag_of(el, keep);
        if (tag == "VelkornAddfield" || tag == "zusatzname")
            start(false, tag == "VelkornAddfield");
        else if (tag == "VelkornStatefield" || tag == "searchfields")
            start(true, tag == "VelkornStatefield");
        if (current_.is_none()) return;  // only before the container's own start
        py::object attr_text = el.attr("attrib").attr("get")("text");
        if (!attr_text.is_none()) set_add(attr_text);
        py::object text = text_of(el);
        // an empty element (the writer's form of no value) keeps the default
        auto as_int = [&](const char* name) {
            if (!text.is_none()) current_.attr(name) = vk::to_int(text, kNoNumber);
        };
        if (tag == "type") {
            py::object number = type_number(text);
            if (state_)
                state().set_type(number);  // kept as read
            else
                field().set_type(number);
        } else if (state_ && (tag == "value" || tag == "bitmask")) {
            // the form the server writes for a state field; it writes an
            // empty element for no value, which leaves the entry's default
            if (text.is_none()) return;
            if (tag == "value")
                state_value(text);
            else
                state().set_bitmask(vk::to_int(text, kNoNumber));
        } else if (state_ && tag == "name") {
            state().set_name(text);
        } else if (tag == "value" || tag == "_VelkornAddfield__value" || tag == "valueUG") {
            field().set_value(field_value(text));  // refused for a state field
        } else if (tag == "valuehigh" || tag == "valueOG") {
            field().set_valuehigh(field_value(text));
        } else if (tag == "_VelkornStatefield__value") {
            state_value(text);
        } else if (tag == "_VelkornStatefield__bitmask") {
            py::object bitmask = vk::to_int(text, kNoNumber);
            if (state_)
                state().set_bitmask(bitmask);
            else
                field().set_bitmask(bitmask);  // kept as read
        } else if (tag == "indexcolumnid" || tag == "func" || tag == "flags" ||
                   tag == "addfieldid" || tag == "mode" || tag == "id") {
            as_int(std::string(tag).c_str());
        } else if (tag == "displayname") {
            if (state_)
                state().set_name(text);
            else
                field().set_name(text);
        } else if (tag == "NegBtn") {
            if (state_)
                state().set_negated(text_is(text, "0"));  // kept as read
            else
                field().set_negated(text_is(text, "0"));
        } else if (tag == "negated" || tag == "or_junction") {
            current_.attr(std::string(tag).c_str()) = true_flag(text);
        } else if (tag == "add") {
            set_add(text);
        }
    }

    py::object type_number(py::handle text) const { return field_type_number(self_, text); }

    // The entry being read as its kind: an index field, or a state field
    // while `state_`.
    vk::view::Addfield field() const { return vk::addfield(current_); }
    vk::view::Statefield state() const { return vk::statefield(current_); }

    // The field name an index field refers to; a state field keeps the
    // value under that name as read.
    void set_add(py::handle text) const {
        if (state_)
            state().set_add(text);
        else
            field().set_add(text);
    }

    void state_value(py::handle text) {
        if (text.is_none()) vk::raise_with(PyExc_ValueError, "Statusfeldwert ohne Text");
        state().set_value(py::bool_(text_is(vk::lower(text), "true")));
    }

    py::handle self_, search_;
    bool client_;
    py::object Addfield_, Statefield_;
    py::object current_ = py::none();
    bool state_ = false;
    bool own_ = false;
};

// The ids of the names in a comma-separated attribute, looked up on the main
// profile (its own connection); none when no name is found.
py::object ids_of_names(py::handle self, py::handle names, const char* reader) {
    py::object main = vk::connections(vk::processing(self).con()).main();
    py::list ids;
    for (py::handle n : names) {
        py::object found = main.attr(reader)(py::arg("name") = n);
        if (!found.is_none()) ids.append(found.attr("id"));
    }
    return py::len(ids) ? py::object(ids) : py::none();
}

void apply_fav_attributes(py::handle self, py::handle search, py::handle fav) {
    py::object attrib = fav.attr("attrib");
    auto get = [&](const char* name) { return attrib.attr("get")(name); };
    py::object v;
    if (!(v = get("name_fav")).is_none()) vk::search(search).set_name(v);
    if (!(v = get("id")).is_none()) vk::search(search).set_id(v);
    if (!(v = get("Suchdatum")).is_none()) vk::search(search).set_date(v);
    if (!(v = get("date")).is_none()) vk::search(search).set_date(v);
    if (!(v = get("userid")).is_none()) vk::search(search).set_userid(vk::to_int(v, kNoNumber));
    if (!(v = get("groupid")).is_none()) vk::search(search).set_groupid(vk::to_int(v, kNoNumber));
    if (!(v = get("userlist")).is_none()) vk::search(search).set_userlist(to_int_list(v));
    if (!(v = get("grouplist")).is_none()) vk::search(search).set_grouplist(to_int_list(v));
    for (auto [list, one] : {std::pair{"userlist", "userid"}, std::pair{"grouplist", "groupid"}}) {
        py::object id = search.attr(one);
        if (!vk::truthy(search.attr(list)) && !id.is_none() && vk::truthy(id)) {
            py::list l;
            l.append(id);
            search.attr(list) = l;
        }
    }
    for (auto [name, ids, reader] : {std::tuple{"urights", "userid", "read_user"},
                                     std::tuple{"grights", "groupid", "read_group"}}) {
        if ((v = get(name)).is_none()) continue;
        py::list names;
        for (py::handle part : vk::split(v, ",")) names.append(part.attr("strip")());
        search.attr(name) = names;
        // Without a processor (a search a client sends) the names stay
        // names: the ids are the ones the attributes gave.
        if (!self.is_none()) search.attr(ids) = ids_of_names(self, names, reader);
    }
}

// One element of the plain form and what it holds, by the rules.
void plain_element(py::handle self, py::handle search, py::handle el,
                   const std::vector<std::pair<const char*, py::object>>& own) {
    const auto& rules = element_rules();
    for (const auto& [name, list] : own) search.attr(name) = list;
    py::object keep;
    auto it = rules.find(tag_of(el, keep));
    if (it == rules.end()) return;
    if (it->second.form == Form::Container) {
        FieldPass fp(self, search, el);
        fp.run(el);
    } else {
        apply_rule(search, it->second, el, self);
    }
}

// --------------------------------------------------------------- typed members

[[noreturn]] void wrong_kind(std::string_view tag, const char* wanted, py::handle v) {
    vk::raise_with(PyExc_ValueError,
                   std::string(tag) + ": " + wanted + " erwartet, nicht " +
                       py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
}

bool is_whole(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

py::list whole_list(std::string_view tag, py::handle v) {
    py::list out;
    for (py::handle e : v) {
        if (!is_whole(e)) wrong_kind(tag, "eine Liste ganzer Zahlen", v);
        out.append(e);
    }
    return out;
}

// The entries of a typed field container: the model's own field objects.
void typed_entries(py::handle search, py::handle v) {
    py::list entries;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))
        entries = py::reinterpret_steal<py::list>(PySequence_List(v.ptr()));
    else
        entries.append(v);
    py::object addfield = doc_module().attr("VelkornAddfield"),
               statefield = doc_module().attr("VelkornStatefield");
    const vk::view::Search s(search);
    for (py::handle e : entries) {
        if (PyObject_IsInstance(e.ptr(), statefield.ptr()) == 1) {
            vk::statefield(e).set_modified_search(true);
            s.statefields().attr("append")(e);
        } else if (PyObject_IsInstance(e.ptr(), addfield.ptr()) == 1) {
            py::object type = vk::addfield(e, vk::or_none).type();
            if (is_text(type)) vk::addfield(e).set_type(field_type_number(py::none(), type));
            vk::addfield(e).set_modified_search(true);
            s.addfields().attr("append")(e);
        } else {
            vk::raise_with(
                PyExc_ValueError,
                "searchfields: " + std::string(py::str(py::type::handle_of(e).attr("__name__"))) +
                    " is no VelkornAddfield or VelkornStatefield");
        }
    }
}

// A member that carries its `typ`: a text is read as the same element
// without `typ` would be, so that both forms of a member mean the same; a
// value of another kind is taken when it is one of the member's own kind
// (a number for a number, a list of numbers for an id list, a flag for a
// flag, a date for a date) and refused otherwise; none leaves the default.
void typed_element(py::handle self, py::handle search, py::handle el, const Rule& r,
                   std::string_view tag) {
    py::object v =
        xml_module().attr("_set_class_attributes")(xml_module().attr("_create_elem")(el), el);
    if (v.is_none()) return;
    if (r.form == Form::Container) return typed_entries(search, v);
    if (is_text(v)) {
        // the element's text is the value: read by the plain rule
        return apply_rule(search, r, el, self);
    }
    py::object out;
    const bool seq = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
    const bool number = is_whole(v) || PyFloat_Check(v.ptr()) ||
                        py::isinstance(v, vk::imported("decimal").attr("Decimal"));
    const bool date = py::isinstance(v, datetime_cls());
    switch (r.form) {
        case Form::Int:
        case Form::MaxValues:
            if (!is_whole(v)) wrong_kind(tag, "eine ganze Zahl", v);
            out = v;
            break;
        case Form::ListOrInt:
            if (is_whole(v))
                out = v;
            else if (seq)
                out = whole_list(tag, v);
            else
                wrong_kind(tag, "eine ganze Zahl oder eine Liste ganzer Zahlen", v);
            break;
        case Form::IntList:
            if (is_whole(v)) {
                py::list one;
                one.append(v);
                out = one;
            } else if (seq) {
                out = whole_list(tag, v);
            } else {
                wrong_kind(tag, "eine Liste ganzer Zahlen", v);
            }
            break;
        case Form::TrueFlag:
            if (!PyBool_Check(v.ptr())) wrong_kind(tag, "True oder False", v);
            out = v;
            break;
        case Form::Present: out = PyBool_Check(v.ptr()) ? v : py::object(py::bool_(true)); break;
        case Form::DateTime:
            if (!date) wrong_kind(tag, "ein Datum", v);
            out = v;
            break;
        case Form::DayNumber:
        case Form::DayNumberNegated:
            if (date)
                out = v;
            else if (number)
                out = convert_client_datefloat(py::none(), py::str(v).attr("replace")(".", ","));
            else
                wrong_kind(tag, "ein Datum oder eine Tageszahl", v);
            if (r.form == Form::DayNumberNegated) vk::search(search).set_searchdate_negated(true);
            break;
        case Form::Gbadvusrsrc:
            if (!is_whole(v)) wrong_kind(tag, "eine ganze Zahl", v);
            out = py::bool_(py_equal(v, py::int_(0)));
            break;
        case Form::ICheckout:
            if (PyBool_Check(v.ptr()))
                out = v;
            else if (is_whole(v))
                out = py::bool_(py_equal(v, py::int_(-1)));
            else
                wrong_kind(tag, "eine ganze Zahl", v);
            break;
        case Form::Checkout:
            if (!is_whole(v)) wrong_kind(tag, "Text oder eine ganze Zahl", v);
            out = py_equal(v, py::int_(-1)) ? py::object(py::none()) : py::object(py::str(v));
            break;
        case Form::SelectedCols:
            if (!seq) wrong_kind(tag, "Text oder eine Liste von Spalten", v);
            for (py::handle c : v)
                if (!is_text(c)) wrong_kind(tag, "eine Liste von Spalten", v);
            out = py::reinterpret_steal<py::list>(PySequence_List(v.ptr()));
            break;
        case Form::Text:
        case Form::NotBenutzer: wrong_kind(tag, "Text", v);
        case Form::Container: return;
    }
    search.attr(r.attr) = out;
}

// The fav's own list attributes, read once: they are set anew at every
// element (so an element of the same name wins only as the last one).
std::vector<std::pair<const char*, py::object>> own_lists(py::handle fav) {
    py::object attrib = fav.attr("attrib");
    std::vector<std::pair<const char*, py::object>> own;
    for (const char* name : {"arcid", "gdocid", "timref"}) {
        py::object v = attrib.attr("get")(name);
        if (!v.is_none()) own.emplace_back(name, to_int_list(v));
    }
    return own;
}

void element_pass(py::handle self, py::handle search, py::handle fav) {
    const auto own = own_lists(fav);
    for (py::handle el : fav.attr("iter")()) plain_element(self, search, el, own);
}

// A fav whose members carry their `typ`: each member of the bookmark's
// names by its rule, any other member (the search object's own names) as
// the object reader sets it; a member without `typ` as in the plain form.
void typed_pass(py::handle self, py::handle search, py::handle fav) {
    const auto own = own_lists(fav);
    const auto& rules = element_rules();
    py::object dict = search.attr("__dict__");
    for (const auto& [name, list] : own) search.attr(name) = list;
    for (py::handle child : fav) {
        if (child.attr("attrib").attr("get")("typ").is_none()) {
            for (py::handle el : child.attr("iter")()) plain_element(self, search, el, own);
            continue;
        }
        for (const auto& [name, list] : own) search.attr(name) = list;
        py::object keep;
        const std::string_view tag = tag_of(child, keep);
        auto it = rules.find(tag);
        if (it != rules.end()) {
            typed_element(self, search, child, it->second, tag);
            continue;
        }
        py::object v = xml_module().attr("_set_class_attributes")(
            xml_module().attr("_create_elem")(child), child);
        dict[child.attr("tag")] = v;
    }
}

}  // namespace

// The client's day number: days since 1899-12-30 with the time of day as
// the decimal fraction, written with a decimal comma.
py::object convert_client_datefloat(py::object, py::object datestr) {
    if (!is_text(datestr)) vk::raise_with(PyExc_TypeError, "Tageszahl als Text erwartet");
    py::object days;
    py::object fraction = py::none();
    if (vk::contains(datestr, py::str(","))) {
        py::list parts = vk::split(datestr, ",");
        if (py::len(parts) != 2)
            vk::raise_with(
                PyExc_ValueError,
                py::str("Tageszahl mit mehr als einem Komma: %r").attr("__mod__")(datestr));
        days = vk::to_int(parts[0]);
        if (py::len(parts[1]) > 0) {
            // only digits follow the decimal comma
            if (!vk::truthy(parts[1].attr("isascii")()) || !vk::truthy(parts[1].attr("isdigit")()))
                vk::raise_with(PyExc_ValueError,
                               py::str("Tageszahl ungültig: %r").attr("__mod__")(datestr));
            const py::object Decimal = vk::imported("decimal").attr(VK_NAME("Decimal"));
            fraction =
                py::reinterpret_borrow<py::object>(Decimal)(py::str("0.") + py::str(parts[1]));
        }
    } else {
        days = vk::to_int(datestr);
    }
    py::object dt = vk::imported("datetime");
    py::object result = datetime_cls()(1899, 12, 30) + dt.attr("timedelta")(py::arg("days") = days);
    if (!fraction.is_none() && vk::truthy(fraction.attr("__gt__")(py::int_(0)))) {
        // round() of a Decimal rounds an exact half to the even second
        py::object secs = builtin("round")(fraction * py::int_(86400));
        result = result + dt.attr("timedelta")(py::arg("seconds") = secs);
    }
    return result;
}

std::string_view tag_of(py::handle el, py::object& keep) {
    keep = el.attr("tag");
    if (!is_text(keep)) return {};
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(keep.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string_view(p, size_t(n));
}

// One search from one fav element; `self` the processor, or none.
py::object read_fav(py::handle self, py::handle fav, bool typed) {
    py::object search = doc_module().attr("VelkornSearch")();
    python_errors([&] {
        apply_fav_attributes(self, search, fav);
        if (typed)
            typed_pass(self, search, fav);
        else
            element_pass(self, search, fav);
    });
    return search;
}

py::object fill_search_with_node(py::object self, py::object fav) {
    if (!is_element(fav)) return py::none();
    try {
        return read_fav(self, fav);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        vk::Logger(vk::processing(self).log()).exception(e, "Fehler bei fill_search_with_node");
        return py::none();
    }
}

}  // namespace vkp::bookmark
