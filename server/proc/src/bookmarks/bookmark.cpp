// Stored searches (bookmarks) of the search processor: reading bookmark XML
// into search objects and writing search objects back as bookmark XML.
//
// Bookmark texts come from clients (the texts kept in sys_bookmarks and the
// bookmark files of the client programs), so they are parsed with the same
// hardened expat set-up as every other XML from outside: no document type
// declaration (hence no entity can be declared, expanded or fetched), the
// nesting depth and the size limited.  The element tree is the standard
// library's, and so is the serialiser of the written form.
#include <Python.h>
#include <fcntl.h>

#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "proc.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"

namespace vkp {

namespace {

py::module_ etree() {
    const py::object h = vk::imported("xml.etree.ElementTree");
    return py::reinterpret_borrow<py::module_>(h);
}
py::module_ osmod() {
    const py::object h = vk::imported("os");
    return py::reinterpret_borrow<py::module_>(h);
}
py::object datetime_cls() {
    const py::object h = vk::imported("datetime").attr(VK_NAME("datetime"));
    return py::reinterpret_borrow<py::object>(h);
}
py::object builtin(const char* name) { return vk::imported("builtins").attr(name); }

constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }
bool is_element(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), etree().attr("Element").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool text_is(py::handle v, const char* s) {
    return is_text(v) && PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0;
}

[[noreturn]] void parse_error(const std::string& msg) {
    py::object err = etree().attr("ParseError")(msg);
    err.attr("code") = 0;
    err.attr("position") = py::make_tuple(1, 0);
    PyErr_SetObject(etree().attr("ParseError").ptr(), err.ptr());
    throw py::error_already_set();
}

Py_ssize_t max_size() { return xml_module().attr("XML_MAX_SIZE").cast<Py_ssize_t>(); }
int max_depth() { return xml_module().attr("XML_MAX_DEPTH").cast<int>(); }

// --------------------------------------------------------------- parsing

// The encoding a document of bytes names: a byte-order mark, else the
// encoding of its declaration, else UTF-8.
std::string sniff_encoding(std::string_view b, size_t& skip) {
    skip = 0;
    if (b.substr(0, 3) == "\xEF\xBB\xBF") {
        skip = 3;
        return "utf-8";
    }
    if (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF") return "utf-16";
    if (b.substr(0, 5) != "<?xml") return "utf-8";
    std::string_view decl = b.substr(0, b.find("?>"));
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return "utf-8";
    size_t q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return "utf-8";
    size_t e = decl.find(decl[q], q + 1);
    if (e == std::string_view::npos) return "utf-8";
    return std::string(decl.substr(q + 1, e - q - 1));
}

// The root element of a bookmark document (text or bytes), parsed with the
// hardened reader of the XML object format; none for an empty document.
py::object parse_document(py::object doc) {
    py::object text = doc;
    if (PyBytes_Check(doc.ptr()) || PyByteArray_Check(doc.ptr())) {
        py::bytes raw(builtin("bytes")(doc));
        std::string_view b(PyBytes_AS_STRING(raw.ptr()), size_t(PyBytes_GET_SIZE(raw.ptr())));
        if (static_cast<Py_ssize_t>(b.size()) > max_size())
            parse_error("document too large: " + std::to_string(b.size()) + " bytes, at most " +
                        std::to_string(max_size()));
        size_t skip = 0;
        std::string enc = sniff_encoding(b, skip);
        try {
            text = py::reinterpret_borrow<py::object>(
                       raw)[py::slice(py::int_(skip), py::none(), py::none())]
                       .attr("decode")(enc, "strict");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_ValueError)) throw;
            parse_error("cannot decode the document as " + enc + ": " +
                        py::str(e.value()).cast<std::string>());
        }
    } else if (!is_text(doc)) {
        vk::raise_with(PyExc_TypeError, "bookmark XML must be text or bytes");
    }
    if (py::len(text) == 0) parse_error("no element found");
    py::object root = xml_module().attr("fromstring")(text);
    if (root.is_none()) parse_error("no element found");
    return root;
}

// --------------------------------------------------------------- value forms

py::object text_of(py::handle el) { return el.attr("text"); }

py::object to_int(py::handle text) {
    if (text.is_none()) vk::raise_with(PyExc_ValueError, "Zahl erwartet, kein Text");
    return builtin("int")(text);
}

py::list to_int_list(py::handle text) {
    if (text.is_none()) vk::raise_with(PyExc_ValueError, "Zahlenliste erwartet, kein Text");
    py::list out;
    for (py::handle part : text.attr("split")(",")) out.append(builtin("int")(part));
    return out;
}

py::object list_or_int(py::handle text) {
    if (!text.is_none() && vk::contains(text, py::str(","))) return to_int_list(text);
    return to_int(text);
}

py::list int_list_or_empty(py::handle text) {
    return text.is_none() ? py::list() : to_int_list(text);
}

// A list as the writer marks it.
constexpr const char* kListMark = "list";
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

// The client's day number: days since 1899-12-30 with the time of day as
// the decimal fraction, written with a decimal comma.
py::object convert_client_datefloat(py::object, py::object datestr) {
    if (!is_text(datestr)) vk::raise_with(PyExc_TypeError, "Tageszahl als Text erwartet");
    py::object days;
    py::object fraction = py::none();
    if (vk::contains(datestr, py::str(","))) {
        py::list parts = datestr.attr("split")(",");
        if (py::len(parts) != 2)
            vk::raise_with(
                PyExc_ValueError,
                py::str("Tageszahl mit mehr als einem Komma: %r").attr("__mod__")(datestr));
        days = builtin("int")(parts[0]);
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
        days = builtin("int")(datestr);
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

std::string_view tag_of(py::handle el, py::object& keep) {
    keep = el.attr("tag");
    if (!is_text(keep)) return {};
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(keep.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string_view(p, size_t(n));
}

void apply_rule(py::handle search, const Rule& r, py::handle el, py::handle self) {
    py::object text = text_of(el);
    py::object v;
    switch (r.form) {
        case Form::Int: v = to_int(text); break;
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
            v = self.is_none() ? convert_client_datefloat(py::none(), py::reinterpret_borrow<py::object>(text))
                               : py::object(self.attr("_convert_client_datefloat")(text));
            if (r.form == Form::DayNumberNegated)
                search.attr("searchdate_negated") = py::bool_(true);
            break;
        case Form::Gbadvusrsrc: v = py::bool_(text_is(text, "0")); break;
        case Form::ICheckout: v = py::bool_(text_is(text, "-1")); break;
        case Form::Checkout: v = text_is(text, "-1") ? py::none() : text; break;
        case Form::MaxValues: {
            if (text.is_none()) vk::raise_with(PyExc_ValueError, "maxvalues ohne Text");
            py::object low = text.attr("lower")();
            if (text_is(low, "alle") || text_is(low, "all")) {
                v = py::int_(0);
            } else {
                try {
                    v = builtin("int")(text);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    v = py::int_(50);
                }
            }
            break;
        }
        case Form::NotBenutzer:
            v = text;
            search.attr("searchuser_negated") = py::bool_(true);
            break;
        case Form::Present: v = py::bool_(true); break;
        case Form::SelectedCols:
            v = text.is_none() ? py::none() : py::object(text.attr("split")(","));
            break;
        case Form::Container: return;
    }
    search.attr(r.attr) = v;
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
                    vk::raise_with(PyExc_ValueError,
                                   "searchfields: " + std::string(py::str(py::type::handle_of(entry).attr("__name__"))) +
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
        entry.attr("modified_search") = py::bool_(true);
        const bool state = PyObject_IsInstance(entry.ptr(), Statefield_.ptr()) == 1;
        search_.attr(state ? "statefields" : "addfields").attr("append")(entry);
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
            py::object id = current_.attr("id");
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
            vk::raise_with(PyExc_ValueError, "searchfields: a value element outside a VelkornAddfield entry");
        if (py_equal(current_.attr("type"), py::int_(1))) {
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
        if (!attr_text.is_none()) current_.attr("add") = attr_text;
        py::object text = text_of(el);
        // an empty element (the writer's form of no value) keeps the default
        auto as_int = [&](const char* name) {
            if (!text.is_none()) current_.attr(name) = to_int(text);
        };
        if (tag == "type") {
            py::dict types = self_.is_none() ? addfield_types() : py::dict(self_.attr("_addfieldtypes"));
            if (text.is_none() || !types.contains(text)) vk::raise_with(PyExc_KeyError, text);
            current_.attr("type") = types[text];
        } else if (state_ && (tag == "value" || tag == "bitmask")) {
            // the form the server writes for a state field; it writes an
            // empty element for no value, which leaves the entry's default
            if (text.is_none()) return;
            if (tag == "value")
                state_value(text);
            else
                current_.attr("bitmask") = to_int(text);
        } else if (state_ && tag == "name") {
            current_.attr("name") = text;
        } else if (tag == "value" || tag == "_VelkornAddfield__value" || tag == "valueUG") {
            current_.attr("value") = field_value(text);
        } else if (tag == "valuehigh" || tag == "valueOG") {
            current_.attr("valuehigh") = field_value(text);
        } else if (tag == "_VelkornStatefield__value") {
            state_value(text);
        } else if (tag == "_VelkornStatefield__bitmask") {
            current_.attr("bitmask") = to_int(text);
        } else if (tag == "indexcolumnid" || tag == "func" || tag == "flags" ||
                   tag == "addfieldid" || tag == "mode" || tag == "id") {
            as_int(std::string(tag).c_str());
        } else if (tag == "displayname") {
            current_.attr("name") = text;
        } else if (tag == "NegBtn") {
            current_.attr("negated") = py::bool_(text_is(text, "0"));
        } else if (tag == "negated" || tag == "or_junction") {
            current_.attr(std::string(tag).c_str()) = true_flag(text);
        } else if (tag == "add") {
            current_.attr("add") = text;
        }
    }

    void state_value(py::handle text) {
        if (text.is_none()) vk::raise_with(PyExc_ValueError, "Statusfeldwert ohne Text");
        current_.attr("value") = py::bool_(text_is(text.attr("lower")(), "true"));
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
    py::object main = self.attr("con").attr("main");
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
    if (!(v = get("name_fav")).is_none()) search.attr("name") = v;
    if (!(v = get("id")).is_none()) search.attr("id") = v;
    if (!(v = get("Suchdatum")).is_none()) search.attr("date") = v;
    if (!(v = get("date")).is_none()) search.attr("date") = v;
    if (!(v = get("userid")).is_none()) search.attr("userid") = to_int(v);
    if (!(v = get("groupid")).is_none()) search.attr("groupid") = to_int(v);
    if (!(v = get("userlist")).is_none()) search.attr("userlist") = to_int_list(v);
    if (!(v = get("grouplist")).is_none()) search.attr("grouplist") = to_int_list(v);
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
        for (py::handle part : v.attr("split")(",")) names.append(part.attr("strip")());
        search.attr(name) = names;
        // Without a processor (a search a client sends) the names stay
        // names: the ids are the ones the attributes gave.
        if (!self.is_none()) search.attr(ids) = ids_of_names(self, names, reader);
    }
}

void element_pass(py::handle self, py::handle search, py::handle fav) {
    const auto& rules = element_rules();
    py::object attrib = fav.attr("attrib");
    // The fav's own list attributes, read once: they are set anew at every
    // element (so an element of the same name wins only as the last one).
    std::vector<std::pair<const char*, py::object>> own;
    for (const char* name : {"arcid", "gdocid", "timref"}) {
        py::object v = attrib.attr("get")(name);
        if (!v.is_none()) own.emplace_back(name, to_int_list(v));
    }
    for (py::handle el : fav.attr("iter")()) {
        for (const auto& [name, list] : own) search.attr(name) = list;
        py::object keep;
        auto it = rules.find(tag_of(el, keep));
        if (it == rules.end()) continue;
        if (it->second.form == Form::Container) {
            FieldPass fp(self, search, el);
            fp.run(el);
        } else {
            apply_rule(search, it->second, el, self);
        }
    }
}

// One search from one fav element; `self` the processor, or none.
py::object read_fav(py::handle self, py::handle fav) {
    py::object search = doc_module().attr("VelkornSearch")();
    python_errors([&] {
        apply_fav_attributes(self, search, fav);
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
        vk::Logger(py::getattr(self, "log")).exception(e, "Fehler bei fill_search_with_node");
        return py::none();
    }
}

// --------------------------------------------------------------- containers

bool holds_one_of(py::handle ids, py::handle wanted) {
    if (ids.is_none()) return false;
    if (!is_list(ids)) return vk::contains(wanted, ids);
    for (py::handle id : ids)
        if (vk::contains(wanted, id)) return true;
    return false;
}

int searchtype_of_name(py::handle name) {
    py::object low = name.attr("lower")();
    if (vk::contains(low, py::str("lokale"))) return 1;
    if (vk::contains(low, py::str("globale"))) return 2;
    if (vk::contains(low, py::str("verlauf-"))) return 3;
    return 1;
}

py::object read_container(py::handle self, py::handle root, py::handle name, py::handle favid,
                          py::handle userid, py::handle groupid, py::handle ret_list, int depth) {
    // Folders nest without bound in the format; a parsed document is held to
    // the parser's depth limit, a tree built elsewhere to the same limit here.
    if (depth > max_depth())
        vk::raise_with(PyExc_RecursionError, "Lesezeichenordner zu tief verschachtelt");
    py::list favs, folders;
    for (py::handle child : root) {
        py::object keep;
        std::string_view tag = tag_of(child, keep);
        if (tag == "fav")
            favs.append(child);
        else if (tag == "folder")
            folders.append(child);
    }
    if (!py::len(favs) && !py::len(folders)) return py::none();
    py::list result;
    if (!ret_list.is_none()) {
        // a copy: the caller's list stays as it is
        PyObject* copy = PySequence_List(ret_list.ptr());
        if (!copy) throw py::error_already_set();
        result = py::reinterpret_steal<py::list>(copy);
    }
    for (py::handle folder : folders) {
        py::object inner = read_container(self, folder, py::none(), py::none(), py::none(),
                                          py::none(), py::none(), depth + 1);
        if (!inner.is_none())
            for (py::handle s : inner) result.append(s);
    }
    py::object container_name = root.attr("attrib").attr("get")("name");
    for (py::handle fav : favs) {
        py::object attrib = fav.attr("attrib");
        if (!favid.is_none()) {
            py::object id = attrib.attr("get")("id");
            if (!id.is_none() && !py_equal(id, favid)) continue;
        }
        if (!name.is_none()) {
            py::object n = attrib.attr("get")("name_fav");
            if (!n.is_none() && !py_equal(n, name)) continue;
        }
        py::object search = self.attr("fill_search_with_node")(fav);
        if (search.is_none()) continue;
        if (search.attr("searchtype").is_none() && !container_name.is_none())
            search.attr("searchtype") = py::int_(searchtype_of_name(container_name));
        if (!userid.is_none() && !holds_one_of(search.attr("userid"), userid)) continue;
        if (!groupid.is_none() && !holds_one_of(search.attr("groupid"), groupid)) continue;
        result.append(search);
    }
    return result;
}

py::object read_xmlroot(py::object self, py::object root, py::object name, py::object favid,
                        py::object userid, py::object groupid, py::object ret_list) {
    return read_container(self, root, name, favid, userid, groupid, ret_list, 1);
}

py::object read_xml(py::object self, py::object xmlstr) {
    if (xmlstr.is_none() || !vk::truthy(xmlstr)) return py::none();
    py::object root = parse_document(xmlstr);
    py::object keep;
    if (tag_of(root, keep) == "fav") {
        // One search saved without its container reads as a bookmark of one.
        py::object holder = etree().attr("Element")("bookmark");
        holder.attr("append")(root);
        root = holder;
    }
    return self.attr("read_xmlroot")(root, py::none(), py::none(), py::none(), py::none(),
                                     py::none());
}

py::object read_xmlfile(py::object self, py::object path, py::object name, py::object favid,
                        py::object userid, py::object groupid) {
    if (path.is_none() || !vk::truthy(path)) return py::none();
    py::module_ os = osmod();
    py::object full = os.attr("path").attr("expandvars")(path);
    if (!vk::truthy(os.attr("path").attr("exists")(full))) return py::none();
    if (PyLong_Check(favid.ptr()) && !PyBool_Check(favid.ptr())) favid = py::str(favid);
    if (!is_text(favid)) favid = py::none();
    if (!is_text(name)) name = py::none();
    for (py::object* f : {&userid, &groupid})
        if (!f->is_none() && !is_list(*f)) {
            py::list l;
            l.append(*f);
            *f = l;
        }
    // a file larger than the reader takes is refused before it is read
    py::object size = os.attr("stat")(full).attr("st_size");
    if (size.cast<Py_ssize_t>() > max_size())
        parse_error("document too large: " + py::str(size).cast<std::string>() +
                    " bytes, at most " + std::to_string(max_size()));
    py::object data;
    {
        py::object f = builtin("open")(full, "rb");
        try {
            data = f.attr("read")(max_size() + 1);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    py::object root = parse_document(data);
    return self.attr("read_xmlroot")(root, name, favid, userid, groupid, py::none());
}

// --------------------------------------------------------------- writing

py::str datetime_text(py::handle v) {
    return py::str("%04d-%02d-%02d %02d:%02d:%02d")
        .attr("__mod__")(py::make_tuple(v.attr("year"), v.attr("month"), v.attr("day"),
                                        v.attr("hour"), v.attr("minute"), v.attr("second")));
}

bool is_datetime(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), datetime_cls().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Text, numbers and flags in their own forms; a date-time in the date form;
// anything else as its str().
py::str text_form(py::handle v) {
    if (is_text(v)) return py::reinterpret_borrow<py::str>(v);
    if (PyBool_Check(v.ptr())) return py::str(v.ptr() == Py_True ? "True" : "False");
    if (is_datetime(v)) return datetime_text(v);
    if (is_list(v) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
        py::list parts;
        for (py::handle x : v) parts.append(text_form(x));
        return py::str(",").attr("join")(parts);
    }
    return py::str(v);
}
py::str flag_form(py::handle v) { return py::str(vk::truthy(v) ? "True" : "False"); }
// Members joined by ","; a single value in its text form.
py::str list_form(py::handle v) { return text_form(v); }

bool is_set(py::handle v) { return !v.is_none(); }
bool is_true(py::handle v) { return !v.is_none() && vk::truthy(v); }

py::object sub(py::handle parent, const char* tag, py::object text) {
    py::object el = etree().attr("SubElement")(parent, tag);
    if (!text.is_none()) el.attr("text") = text;
    return el;
}

enum class When { Set, True };
// IdList: numbers joined by ","; a list is marked as one (see is_marked_list)
enum class Out { Text, Flag, Date, List, IdList };

struct Child {
    const char* name;
    When when;
    Out out;
};

// The children of a fav, in their order.
const Child kChildren[] = {
    {"arcid", When::Set, Out::IdList},
    {"gdocid", When::Set, Out::IdList},
    {"gdocidwithsymlink", When::True, Out::Flag},
    {"grouplist", When::Set, Out::IdList},
    {"timref", When::Set, Out::IdList},
    {"searchdate", When::Set, Out::Date},
    {"searchdatehigh", When::Set, Out::Date},
    {"searchdate_negated", When::True, Out::Flag},
    {"searchtype", When::Set, Out::Text},
    {"resulttype", When::Set, Out::Text},
    {"sqlwhere", When::True, Out::Text},
    {"sqlwhere_only", When::True, Out::Flag},
    {"sqlwhere_operator", When::True, Out::Text},
    {"maxvalues", When::Set, Out::Text},
    {"state", When::Set, Out::Text},
    {"notstate", When::Set, Out::Text},
    {"checkout", When::Set, Out::Text},
    {"inresub", When::Set, Out::Flag},
    {"inresub_negated", When::Set, Out::Flag},
    {"count", When::True, Out::Flag},
    {"ftx_fields", When::True, Out::Text},
    {"searchstring", When::Set, Out::Text},
    {"searchstring_negated", When::True, Out::Flag},
    {"ftx_matchagainst", When::True, Out::Flag},
    {"ftx_booleanmode", When::True, Out::Flag},
    {"ftx_naturalmode", When::True, Out::Flag},
    {"ftx_withqueryexpansion", When::True, Out::Flag},
    {"refsearch", When::Set, Out::Text},
    {"refsearch_negated", When::True, Out::Flag},
    {"searchuserid", When::Set, Out::Text},
    {"searchuser", When::Set, Out::Text},
    {"searchuser_negated", When::True, Out::Flag},
    {"searchgroupid", When::Set, Out::Text},
    {"searchgroup", When::Set, Out::Text},
    {"searchgroup_negated", When::True, Out::Flag},
    {"constructive", When::Set, Out::Flag},
    {"selected_cols", When::Set, Out::List},
    {"direction", When::True, Out::Text},
    {"order", When::True, Out::Text},
    {"docname", When::True, Out::Text},
    {"docname_negated", When::True, Out::Flag},
    {"filetype", When::True, Out::Text},
    {"filetype_negated", When::True, Out::Flag},
    {"resubalarm", When::Set, Out::Date},
    {"resubalarm_high", When::Set, Out::Date},
    {"resubalarm_negated", When::True, Out::Flag},
    {"resubdate", When::Set, Out::Date},
    {"resubdate_high", When::Set, Out::Date},
    {"resubdate_negated", When::True, Out::Flag},
    {"resubcontrollerid", When::Set, Out::Text},
    {"resubcontrollerid_negated", When::True, Out::Flag},
    {"resubuserid", When::Set, Out::Text},
    {"resubuserid_negated", When::True, Out::Flag},
    {"resubuserid_list", When::Set, Out::Text},
    {"resubstate", When::True, Out::Text},
    {"resubnotstate", When::True, Out::Text},
    {"resubstate_negated", When::True, Out::Flag},
    {"selectedarcid", When::Set, Out::Text},
    {"verify", When::True, Out::Flag},
    {"debug", When::True, Out::Flag},
    {"guid", When::True, Out::Text},
    // the criteria and flags the reader takes besides, so that a written
    // search keeps them
    {"searchdatetype", When::Set, Out::Text},
    {"usemodifieddate", When::True, Out::Flag},
    {"groupby", When::True, Out::Text},
    {"rightsmask", When::Set, Out::Text},
    {"dont_refresh_dataset", When::True, Out::Flag},
    {"dont_inheritate", When::True, Out::Flag},
};

py::str in_form(py::handle v, Out out) {
    switch (out) {
        case Out::Flag: return flag_form(v);
        case Out::List:
        case Out::IdList: return list_form(v);
        case Out::Date:
        case Out::Text: break;
    }
    return text_form(v);
}

// A field value: the date form for a date-time, its text form otherwise,
// no text for no value.
py::object field_value(py::handle v) {
    return v.is_none() ? py::object(py::none()) : py::object(text_form(v));
}

void write_addfield(py::handle parent, py::handle f) {
    py::object el = sub(parent, "VelkornAddfield", py::none());
    auto text = [&](py::object v) { return v.is_none() ? v : py::object(text_form(v)); };
    sub(el, "displayname", text(f.attr("name")));
    sub(el, "add", text(f.attr("add")));
    sub(el, "type", text(f.attr("type")));
    sub(el, "indextableid", text(f.attr("indextableid")));
    sub(el, "value", field_value(f.attr("value")));
    py::object high = f.attr("valuehigh");
    if (is_set(high)) sub(el, "valuehigh", field_value(high));
    if (is_true(f.attr("negated"))) sub(el, "negated", flag_form(f.attr("negated")));
    if (is_true(f.attr("or_junction"))) sub(el, "or_junction", flag_form(f.attr("or_junction")));
}

void write_statefield(py::handle parent, py::handle f) {
    py::object el = sub(parent, "VelkornStatefield", py::none());
    auto text = [&](py::object v) { return v.is_none() ? v : py::object(text_form(v)); };
    sub(el, "name", text(f.attr("name")));
    sub(el, "id", text(f.attr("id")));
    sub(el, "indexcolumnid", text(f.attr("indexcolumnid")));
    sub(el, "bitmask", text(f.attr("bitmask")));
    sub(el, "value", text(f.attr("value")));
    if (is_true(f.attr("or_junction"))) sub(el, "or_junction", flag_form(f.attr("or_junction")));
}

bool is_instance(py::handle v, const char* cls) {
    int r = PyObject_IsInstance(v.ptr(), doc_module().attr(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object write_xml(py::object self, py::object favs) {
    py::object root = etree().attr("Element")("bookmark");
    py::object type = favs[py::int_(0)].attr("searchtype");
    py::dict types = self.attr("_searchtypes");
    if (PyObject_Hash(type.ptr()) != -1 && types.contains(type))
        root.attr("set")("name", types[type]);
    PyErr_Clear();
    for (py::handle s : favs) {
        py::object fav = etree().attr("SubElement")(root, "fav");
        for (const char* a : {"date", "id", "name_fav", "userid", "groupid"}) {
            py::object v = s.attr(std::string_view(a) == "name_fav" ? "name" : a);
            if (is_set(v)) fav.attr("set")(a, text_form(v));
        }
        for (const Child& c : kChildren) {
            py::object v = s.attr(c.name);
            if (c.when == When::Set ? !is_set(v) : !is_true(v)) continue;
            py::object el = sub(fav, c.name, in_form(v, c.out));
            if (c.out == Out::IdList && is_list(v)) el.attr("set")("typ", kListMark);
        }
        py::object addfields = s.attr("addfields");
        if (is_true(addfields)) {
            py::object sf = sub(fav, "searchfields", py::none());
            for (py::handle f : addfields)
                if (!is_instance(f, "VelkornStatefield")) write_addfield(sf, f);
        }
        py::object statefields = s.attr("statefields");
        if (is_true(statefields)) {
            py::object sf = sub(fav, "searchfields", py::none());
            for (py::handle f : statefields)
                if (!is_instance(f, "VelkornAddfield")) write_statefield(sf, f);
        }
    }
    return root;
}

// The search objects of `items` (one or a list), exactly of the search class.
py::list searches_of(py::handle items) {
    py::list in;
    if (is_list(items)) {
        PyObject* copy = PySequence_List(items.ptr());
        if (!copy) throw py::error_already_set();
        in = py::reinterpret_steal<py::list>(copy);
    } else {
        in.append(items);
    }
    py::list out;
    PyObject* cls = doc_module().attr("VelkornSearch").ptr();
    for (py::handle x : in)
        if (reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())) == cls) out.append(x);
    return out;
}

py::bytes serialised(py::handle root) {
    return etree().attr("tostring")(root, py::arg("encoding") = "us-ascii",
                                    py::arg("xml_declaration") = false);
}

py::object create_xml(py::object self, py::object items) {
    py::list favs = searches_of(items);
    if (!py::len(favs)) return py::bool_(false);
    py::object root = self.attr("write_xml")(favs);
    return py::str("<?xml version=\"1.0\"?>") + serialised(root).attr("decode")("ascii");
}

// The whole document is built before anything is written, and it reaches the
// target by renaming a finished file beside it: a failure never leaves a
// half-written bookmark, and an existing one stays as it was.
py::object write_xmlfile(py::object self, py::object path, py::object items) {
    if (path.is_none() || !vk::truthy(path)) return py::bool_(false);
    py::list favs = searches_of(items);
    if (!py::len(favs)) return py::bool_(false);
    py::object root = self.attr("write_xml")(favs);
    // files for the clients end their lines with CR LF
    py::bytes doc = py::bytes("<?xml version='1.0' encoding='us-ascii'?>\r\n") + serialised(root);

    py::module_ os = osmod();
    py::object target = os.attr("fspath")(path);
    py::object folder = os.attr("path").attr("dirname")(target);
    py::object base = os.attr("path").attr("basename")(target);
    py::object token = vk::imported("secrets").attr("token_hex")(6);
    py::object tmp = os.attr("path").attr("join")(
        folder, py::str(".") + py::str(base) + py::str(".") + token + py::str(".tmp"));
    int flags = O_WRONLY | O_CREAT | O_EXCL;
    py::object fd = os.attr("open")(tmp, flags, 0666);
    try {
        try {
            py::object st = py::none();
            try {
                st = os.attr("stat")(target);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            if (!st.is_none())
                os.attr("chmod")(tmp,
                                 vk::imported("stat").attr("S_IMODE")(st.attr("st_mode")));
            Py_ssize_t n = PyBytes_GET_SIZE(doc.ptr()), off = 0;
            py::object view = builtin("memoryview")(doc);
            while (off < n) {
                py::object chunk = view[py::slice(py::int_(off), py::none(), py::none())];
                off += os.attr("write")(fd, chunk).cast<Py_ssize_t>();
            }
            os.attr("fsync")(fd);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        os.attr("replace")(tmp, target);
    } catch (...) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
        throw;
    }
    return py::bool_(true);
}

}  // namespace

void register_fav_reader(py::handle xml) {
    // A search a client sends in its own "fav" form is read with the
    // bookmark vocabulary, so that a stored bookmark and a sent search mean
    // the same; an element it cannot read fails the reading of the message.
    xml.attr("FAV_READER") = py::cpp_function(
        [](py::object fav) { return read_fav(py::none(), fav); }, py::arg("fav"));
}

void add_bookmark_methods(vk::ClassBuilder& b) {
    py::object none = py::none();
    b.def("read_xmlfile", &read_xmlfile, py::arg("path"), py::arg("name") = none,
          py::arg("favid") = none, py::arg("userid") = none, py::arg("groupid") = none);
    b.def("read_xml", &read_xml, py::arg("xmlstr"));
    b.def("read_xmlroot", &read_xmlroot, py::arg("root"), py::arg("name"), py::arg("favid"),
          py::arg("userid"), py::arg("groupid"), py::arg("ret_list"));
    b.def("fill_search_with_node", &fill_search_with_node, py::arg("fav"));
    b.def("_convert_client_datefloat", &convert_client_datefloat, py::arg("datestr"));
    b.def("write_xmlfile", &write_xmlfile, py::arg("path"), py::arg("items"));
    b.def("create_xml", &create_xml, py::arg("items"));
    b.def("write_xml", &write_xml, py::arg("favs"));
}

}  // namespace vkp
