#include "requests/files/docanswer.h"

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core.h"
#include "requests/files/rowxml.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/values.h"

namespace kvq {

namespace {

// The members a load at "base" and "paths" and the handler set, by their
// stored names; everything else of a new document is written as it stands.
const char* const kSet[] = {"_VelkornBaseObject__arcid",
                            "_VelkornBaseObject__gdocid",
                            "profile",
                            "version",
                            "userid",
                            "date",
                            "modified_date",
                            "modified_userid",
                            "_VelkornBaseObject__encoding",
                            "_VelkornDocument__is_checkout",
                            "tblname",
                            "archive",
                            "title",
                            "expired",
                            "expired_setby",
                            "storageid",
                            "oriloc",
                            "docloc",
                            "extloc",
                            "_srcloc",
                            "user",
                            "states",
                            "in_progress",
                            "in_editmode",
                            "in_resub",
                            "filename",
                            "filetype",
                            "sha1",
                            "fields",
                            "fields_arcid",
                            "checkout_userid",
                            "is_revisionsave",
                            "pages",
                            "rights",
                            "symlinks",
                            "abo_userid"};

constexpr std::string_view kMarker = "VKDOCANSWER@";

struct Slot {
    std::string before;  // the members of a new document in front of it
    std::string tag;
    py::object name, fallback;  // the stored name and a new document's value
};

struct Plan {
    std::vector<Slot> slots;
    std::string tail;
    std::string data_tag;  // the answer's member that carries the document
};

Answer answer_kw(py::handle gdocid, py::handle data) {
    return Answer("respDoc").gdocid(gdocid).datatype("VelkornDocument").data(data).parameter("xml");
}

py::object answer_of(py::handle m, py::handle gdocid, py::handle data) {
    return answer_kw(gdocid, data).bytes(m);
}

std::string bytes_of(py::handle b) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (!PyBytes_Check(b.ptr()) || PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) {
        PyErr_Clear();
        return {};
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// The answer around the marker: the text up to its value's type and the
// text after it, with the member's name; false where it is not found once
// (another member's text may not be taken for it).
bool around_marker(const std::string& text, std::string& head, std::string& rest,
                   std::string* tag = nullptr) {
    const std::string mark = std::string("typ=\"str\">") + std::string(kMarker) + "</";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos || text.rfind(mark) != at) return false;
    const std::size_t lt = text.rfind('<', at);
    if (lt == std::string::npos) return false;
    head = text.substr(0, at + 5);                 // ... typ="
    rest = text.substr(at + 10 + kMarker.size());  // </tag>...
    if (tag) *tag = text.substr(lt + 1, at - 1 - lt - 1);
    return true;
}

// A new document's members written with a marker in each member set here,
// cut at the markers.
std::unique_ptr<Plan> make_plan(py::handle m) {
    auto plan = std::make_unique<Plan>();
    py::object doc = vk::doc_class("VelkornDocument")();
    py::object dict =
        py::reinterpret_steal<py::object>(PyObject_GenericGetDict(doc.ptr(), nullptr));
    if (!dict) throw py::error_already_set();
    std::vector<Slot> slots;
    for (std::size_t i = 0; i < std::size(kSet); ++i) {
        Slot s;
        s.name = py::reinterpret_borrow<py::object>(vk::intern(kSet[i]));
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), s.name.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;  // a document of another make: the object path
        }
        s.fallback = py::reinterpret_borrow<py::object>(v);
        dict[s.name] = py::str("VKSLOT" + std::to_string(i) + "@");
        slots.push_back(std::move(s));
    }
    std::string head, rest;
    const std::string wrapped = bytes_of(answer_of(m, py::int_(1), py::str(std::string(kMarker))));
    if (!around_marker(wrapped, head, rest, &plan->data_tag)) return nullptr;
    std::string text = bytes_of(answer_of(m, py::int_(1), doc));
    const std::string open = head + "VelkornDocument\">";
    if (text.compare(0, open.size(), open) != 0 || text.size() < open.size() + rest.size() ||
        text.compare(text.size() - rest.size(), rest.size(), rest) != 0)
        return nullptr;
    text = text.substr(open.size(), text.size() - open.size() - rest.size());
    // The members in the order they stand.
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find("typ=\"str\">VKSLOT", from);
        if (at == std::string::npos) break;
        const std::size_t lt = text.rfind('<', at), num = at + 16;
        const std::size_t end = text.find('@', num);
        if (lt == std::string::npos || end == std::string::npos) return nullptr;
        Slot& s = slots.at(std::stoul(text.substr(num, end - num)));
        s.tag = text.substr(lt + 1, at - 1 - lt - 1);
        s.before = text.substr(from, lt - from);
        from = end + 1 + 2 + s.tag.size() + 1;  // @</tag>
        plan->slots.push_back(std::move(s));
    }
    if (plan->slots.size() != slots.size()) return nullptr;
    plan->tail = text.substr(from);
    return plan;
}

struct Written {
    py::object key, field;
    std::string text;
};

// An answer's text around its members: `pieces[i]` stands before member
// `slots[i]` (a place of Answer, or -1 for the document), `tail` after the
// last; each member is written in its element with its tag.
struct Envelope {
    std::vector<std::string> pieces, tags;
    std::vector<int> slots;
    std::string tail;
};

}  // namespace

// The plan of the document's members (none where a new document is not as
// the writer expects: the object path answers), and the texts of kept
// fields by field (the objects are held, so an address names the same
// field as long as it is here).
struct RowAnswers {
    std::unique_ptr<Plan> plan;
    bool tried = false;
    // inventory: the index-field definitions built for a load (texts of
    // their kept objects, keyed by the object)
    std::unordered_map<PyObject*, Written> fields;
    // per-process: answers' envelopes, made from the process's own writer
    // (by the answer's type and the kinds of its members; checked against the
    // writer at their first use, none where that check failed)
    std::map<std::string, std::unique_ptr<Envelope>> envelopes;
};

namespace {

RowAnswers& row_answers() {
    if (!mod().row_answers) mod().row_answers = new RowAnswers;  // for the process's life
    return *mod().row_answers;
}

const Plan* plan_of(py::handle m) {
    RowAnswers& r = row_answers();
    if (!r.tried) {
        std::unique_ptr<Plan> made = make_plan(m);
        if (!r.tried) {  // another thread may have made it meanwhile
            r.plan = std::move(made);
            r.tried = true;
        }
    }
    return r.plan.get();
}

// A value as the row writer takes it; false for any other kind.
bool value_of(py::handle v, rowxml::Value& out) {
    PyObject* o = v.ptr();
    if (o == Py_None) {
        out = rowxml::Value::none();
    } else if (PyBool_Check(o)) {
        out = rowxml::Value::boolean(o == Py_True);
    } else if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out = rowxml::Value::integer(n);
    } else if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        out = rowxml::Value::text(std::string_view(s, static_cast<std::size_t>(n)));
    } else {
        if (!PyDateTimeAPI) PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
        rowxml::DateTime d;
        if (PyDateTime_CheckExact(o) && !_PyDateTime_HAS_TZINFO(o)) {
            d = {PyDateTime_GET_YEAR(o),
                 PyDateTime_GET_MONTH(o),
                 PyDateTime_GET_DAY(o),
                 PyDateTime_DATE_GET_HOUR(o),
                 PyDateTime_DATE_GET_MINUTE(o),
                 PyDateTime_DATE_GET_SECOND(o),
                 PyDateTime_DATE_GET_MICROSECOND(o)};
            out = rowxml::Value::datetime(d);
        } else if (PyDate_CheckExact(o)) {
            d.year = PyDateTime_GET_YEAR(o);
            d.month = PyDateTime_GET_MONTH(o);
            d.day = PyDateTime_GET_DAY(o);
            out = rowxml::Value::date(d);
        } else {
            return false;
        }
    }
    return true;
}

bool states_of(py::handle v, std::string& out, const std::string& tag) {
    if (!PyDict_CheckExact(v.ptr())) return false;
    std::vector<std::pair<long long, long long>> items;
    Py_ssize_t pos = 0;
    PyObject *k, *w;
    while (PyDict_Next(v.ptr(), &pos, &k, &w)) {
        rowxml::Value key, word;
        if (!PyLong_CheckExact(k) || !PyLong_CheckExact(w) || !value_of(k, key) ||
            !value_of(w, word))
            return false;
        items.emplace_back(key.number, word.number);
    }
    rowxml::int_dict(out, tag, items);
    return true;
}

// One index field as a member of the document's fields, as the object
// writer writes it (through an answer that carries it alone).
std::string field_text(py::handle m, const Plan& plan, py::handle key, py::handle field) {
    py::object one = vk::imported("collections").attr(VK_NAME("OrderedDict"))();
    one[key] = field;
    const std::string text = bytes_of(answer_of(m, py::int_(1), one));
    const std::string open = "<" + plan.data_tag + " typ=\"OrderedDict\">";
    const std::size_t at = text.find(open);
    if (at == std::string::npos) return {};
    const std::size_t from = at + open.size();
    const std::size_t end = text.find("</" + plan.data_tag + ">", from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// A field of kept definitions, written once per process.  The table is
// changed only between calls into Python: objects it lets go are released
// after it is whole again (their release may run code of other threads).
std::string kept_field(py::handle m, const Plan& plan, py::handle key, py::handle field) {
    auto& seen = row_answers().fields;
    auto it = seen.find(field.ptr());
    if (it != seen.end() && it->second.key.ptr() == key.ptr()) return it->second.text;
    std::string text = field_text(m, plan, key, field);
    Written fresh{py::reinterpret_borrow<py::object>(key),
                  py::reinterpret_borrow<py::object>(field), text};
    std::unordered_map<PyObject*, Written> old;
    if (seen.size() >= 4096) old.swap(seen);
    std::swap(seen[field.ptr()], fresh);
    return text;
}

void fields_of(py::handle m, const Plan& plan, const RowDoc& doc, std::string& out,
               const std::string& tag) {
    out += "<" + tag + " typ=\"OrderedDict\">";
    const std::size_t mark = out.size();
    for (const auto& [key, field] : doc.fields) {
        if (doc.kept)
            out += kept_field(m, plan, key, field);
        else
            out += field_text(m, plan, key, field);
    }
    if (out.size() == mark) {
        out.resize(mark - 1);
        out += " />";
    } else {
        out += "</" + tag + ">";
    }
}

}  // namespace

std::optional<std::string> row_document(py::handle m, const RowDoc& doc) {
    const Plan* plan = plan_of(m);
    if (!plan) return std::nullopt;
    std::string inner = "VelkornDocument\">";
    inner.reserve(4096);
    for (const Slot& s : plan->slots) {
        inner += s.before;
        PyObject* given = PyDict_GetItemWithError(doc.values.ptr(), s.name.ptr());
        if (!given && PyErr_Occurred()) throw py::error_already_set();
        py::handle v = given ? py::handle(given) : py::handle(s.fallback);
        if (s.tag == "fields") {
            fields_of(m, *plan, doc, inner, s.tag);
            continue;
        }
        if (PyDict_CheckExact(v.ptr())) {
            if (!states_of(v, inner, s.tag)) return std::nullopt;
            continue;
        }
        rowxml::Value value;
        if (!value_of(v, value) || !rowxml::member(inner, s.tag, value)) return std::nullopt;
    }
    inner += plan->tail;
    return inner;
}

namespace {

// The kinds of values an envelope's members take, with a value of each
// kind that no answer member holds, by the member's place (to be found in
// the written answer).
enum class Kind : char { Int = 'i', Text = 's', DateTime = 't', Date = 'd' };

bool kind_of(const rowxml::Value& v, Kind& k) {
    switch (v.kind) {
        case rowxml::Value::Kind::Int: k = Kind::Int; return true;
        case rowxml::Value::Kind::Text: k = Kind::Text; return true;
        case rowxml::Value::Kind::DateTime: k = Kind::DateTime; return true;
        case rowxml::Value::Kind::Date: k = Kind::Date; return true;
        default: return false;  // none and false are left out, true is one value
    }
}

py::object marker_value(Kind k, int place, std::string& text_holder) {
    switch (k) {
        case Kind::Int: return py::int_(987650000LL + place);
        case Kind::Text:
            text_holder = "VKMEMBER" + std::to_string(place) + "@";
            return py::str(text_holder);
        case Kind::DateTime:
            return vk::imported("datetime")
                .attr(VK_NAME("datetime"))(1903, 2, 3, 4, 5, 6, place + 1);
        case Kind::Date: return vk::imported("datetime").attr(VK_NAME("date"))(1903, 2, place + 1);
    }
    return py::none();
}

// The envelope of answers like `a` whose members listed in `places` have
// the kinds `kinds`: the answer written by create_xml_request with a
// marker of the same kind in each of them, cut at the markers; none where
// a marker is not found exactly once.
std::unique_ptr<Envelope> make_envelope(py::handle m, const Answer& a,
                                        const std::vector<int>& places,
                                        const std::vector<Kind>& kinds) {
    Answer marked = a;
    std::vector<std::string> found(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        std::string holder;
        py::object v = places[i] < 0 ? py::object(py::str(std::string(kMarker)))
                                     : marker_value(kinds[i], places[i], holder);
        if (places[i] < 0)
            marked.data(v);
        else
            marked.set_member(places[i], v);
        rowxml::Value value;
        if (!value_of(v, value)) return nullptr;
        std::string el;
        if (!rowxml::member(el, "T", value) || el.size() < 7) return nullptr;
        found[i] = el.substr(3, el.size() - 5);  // typ="...">value</
    }
    const std::string text = bytes_of(marked.bytes(m));
    // The markers in the order they stand.
    std::vector<std::pair<std::size_t, std::size_t>> at;  // (position, index)
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::size_t p = text.find(found[i]);
        if (p == std::string::npos || text.find(found[i], p + 1) != std::string::npos)
            return nullptr;
        at.emplace_back(p, i);
    }
    std::sort(at.begin(), at.end());
    auto env = std::make_unique<Envelope>();
    std::size_t from = 0;
    for (auto [p, i] : at) {
        const std::size_t lt = text.rfind('<', p);
        if (lt == std::string::npos || lt < from || p < lt + 2 || text[p - 1] != ' ')
            return nullptr;
        std::string tag = text.substr(lt + 1, p - 1 - lt - 1);
        const std::string close = "</" + tag + ">";
        const std::size_t end = p + found[i].size() - 2;
        if (text.compare(end, close.size(), close) != 0) return nullptr;
        if (places[i] < 0) {
            // the document is written from its type on (see row_document)
            env->pieces.push_back(text.substr(from, p + 5 - from));
            from = end;
        } else {
            env->pieces.push_back(text.substr(from, lt - from));
            from = end + close.size();
        }
        env->tags.push_back(std::move(tag));
        env->slots.push_back(places[i]);
    }
    env->tail = text.substr(from);
    return env;
}

// The bytes of `a` with the document `written` through its envelope;
// None where the answer's own writer must write it (a member of another
// kind, no envelope for it).
py::object enveloped(py::handle m, const Answer& a, const std::string& written) {
    if (!a.has_reqtype() || !PyUnicode_CheckExact(a.member(Answer::k_reqtype).ptr()) ||
        a.has_userid() || a.has_shortxml())
        return py::none();
    std::string key = py::str(a.member(Answer::k_reqtype)).cast<std::string>() + '\n';
    std::vector<int> places;
    std::vector<Kind> kinds;
    std::vector<rowxml::Value> values;
    for (int k = 0; k < Answer::k_count; ++k) {
        if (k == Answer::k_reqtype) continue;
        if (k == Answer::k_data) {
            places.push_back(-1);
            kinds.push_back(Kind::Text);
            values.push_back(rowxml::Value::none());
            key += "D";
            continue;
        }
        py::handle v = a.member(k);
        // create_xml_request takes a member only when it is true
        if (!v || !vk::truthy(v)) continue;
        rowxml::Value value;
        Kind kind;
        if (!value_of(v, value) || !kind_of(value, kind)) return py::none();
        places.push_back(k);
        kinds.push_back(kind);
        values.push_back(value);
        key += std::to_string(k) + char(kind);
    }
    RowAnswers& r = row_answers();
    auto it = r.envelopes.find(key);
    bool fresh = false;
    if (it == r.envelopes.end()) {
        if (r.envelopes.size() >= 64) return py::none();  // answers of rarer forms: their writer
        std::unique_ptr<Envelope> made = make_envelope(m, a, places, kinds);
        it = r.envelopes.find(key);  // another thread may have made it meanwhile
        if (it == r.envelopes.end()) it = r.envelopes.emplace(key, std::move(made)).first;
        fresh = true;
    }
    const Envelope* env = it->second.get();
    if (!env) return py::none();
    std::string out;
    out.reserve(written.size() + 1024);
    std::size_t vi = 0;
    for (std::size_t i = 0; i < env->slots.size(); ++i) {
        out += env->pieces[i];
        if (env->slots[i] < 0) {
            out += written;
            continue;
        }
        while (places[vi] != env->slots[i]) ++vi;  // the envelope's order may differ
        if (!rowxml::member(out, env->tags[i], values[vi])) return py::none();
        vi = 0;
    }
    out += env->tail;
    if (fresh) {
        // Its first answer is checked against the writer's own bytes: an
        // envelope that does not give them is dropped for good.
        Answer whole = a;
        whole.data(py::str(std::string(kMarker)));
        std::string head, rest;
        const std::string own = bytes_of(whole.bytes(m));
        if (!around_marker(own, head, rest) || head + written + rest != out) {
            r.envelopes[key].reset();
            return py::none();
        }
    }
    return py::bytes(out);
}

}  // namespace

py::object answer_with(py::handle m, Answer a, const std::string& written) {
    py::object quick = enveloped(m, a, written);
    if (!quick.is_none()) return quick;
    a.data(py::str(std::string(kMarker)));
    std::string head, rest;
    if (!around_marker(bytes_of(a.bytes(m)), head, rest)) return py::none();
    std::string out;
    out.reserve(head.size() + written.size() + rest.size());
    out += head;
    out += written;
    out += rest;
    return py::bytes(out);
}

bool leaves_place(std::string_view text) { return text.find(kMarker) == std::string_view::npos; }

py::object row_answer(py::handle m, py::handle gdocid, const RowDoc& doc) {
    const std::optional<std::string> written = row_document(m, doc);
    if (!written) return py::none();
    return answer_with(m, answer_kw(gdocid, py::none()), *written);
}

}  // namespace kvq
