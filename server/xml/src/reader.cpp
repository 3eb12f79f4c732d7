// The reader of the XML object format: expat builds a compact tree (without
// the GIL for large documents), then the tree becomes Python objects.
//
// Client XML is untrusted: a document type declaration is refused (so no
// entity can be declared, expanded or fetched), undefined entities are
// errors, the nesting depth and the size are limited.
#include <expat.h>

#include <charconv>
#include <random>
#include <cstring>

#include "expattree.h"
#include "vk/pyutil.h"
#include "xmlfmt.h"
#include "vk/pyclass.h"
#include "vk/reqtypes.h"

#include <datetime.h>

namespace vkxml {

namespace {

// One parser per thread, reset for each document: creating one costs more
// than parsing a request frame.  Each document gets a fresh hash salt.
struct ThreadParser {
    XML_Parser p = nullptr;
    uint64_t state = 0;
    ~ThreadParser() {
        if (p) XML_ParserFree(p);
    }
    XML_Parser get() {
        if (!p) {
            std::random_device rd;
            state = (uint64_t(rd()) << 32) ^ rd() ^ reinterpret_cast<uintptr_t>(this);
            p = XML_ParserCreate("UTF-8");
        } else if (!XML_ParserReset(p, "UTF-8")) {
            XML_ParserFree(p);
            p = XML_ParserCreate("UTF-8");
        }
        if (p) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            unsigned long salt = static_cast<unsigned long>(state >> 17) | 1UL;
            XML_SetHashSalt(p, salt);
        }
        return p;
    }
};
// per-process: a parser per thread
thread_local ThreadParser t_parser;

}  // namespace

void parse(std::string_view utf8, Tree& out, int max_depth, bool release_gil) {
    struct Failure {
        std::string msg;
        int code = 0;
        unsigned long line = 0, col = 0;
        bool failed = false;
    } f;
    {
        std::unique_ptr<py::gil_scoped_release> nogil;
        if (release_gil) nogil = std::make_unique<py::gil_scoped_release>();
        // The name given here overrides any encoding the declaration names:
        // the text is parsed as the characters it holds.
        XML_Parser p = t_parser.get();
        if (!p) {
            f = {"out of memory", XML_ERROR_NO_MEMORY, 0, 0, true};
        } else {
            TreeParse c{&out, p, {}, max_depth};
            c.stack.reserve(64);
            out.nodes.reserve(utf8.size() / 40 + 4);
            out.buf.reserve(utf8.size() / 2 + 64);
            set_tree_handlers(p, c);
            // XML_Parse takes an int length: feed large texts in pieces.
            constexpr size_t kChunk = size_t(1) << 26;
            size_t off = 0;
            do {
                size_t n = std::min(kChunk, utf8.size() - off);
                bool final = off + n == utf8.size();
                if (XML_Parse(p, utf8.data() + off, static_cast<int>(n), final) != XML_STATUS_OK) {
                    f.failed = true;
                    if (c.aborted) {
                        f.msg = c.why;
                        f.code = XML_ERROR_ABORTED;
                        f.line = c.line;
                        f.col = c.column;
                    } else {
                        XML_Error code = XML_GetErrorCode(p);
                        f.msg = XML_ErrorString(code);
                        f.code = code;
                        f.line = XML_GetCurrentLineNumber(p);
                        f.col = XML_GetCurrentColumnNumber(p);
                    }
                    break;
                }
                off += n;
            } while (off < utf8.size());
        }
    }
    if (f.failed) raise_parse_error(f.msg, f.code, f.line, f.col);
}

// ------------------------------------------------------------ plain values

namespace {

py::object decode(const char* s, size_t n) {
    PyObject* o = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
py::object decode(std::string_view s) { return decode(s.data(), s.size()); }

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// The digits of one field: a run of 1 to `maxlen` ASCII digits.
bool digits(const char* s, size_t n, size_t& i, size_t minlen, size_t maxlen, int& v) {
    size_t b = i;
    v = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    size_t len = i - b;
    return len >= minlen && len <= maxlen;
}

// "%Y-%m-%d %H:%M:%S" as the runtime's strptime matches it, for ASCII
// text: 1 = matched, 0 = no match.  Non-ASCII text goes to strptime itself.
int match_datetime(const char* s, size_t n, int* f) {
    size_t i = 0;
    if (!digits(s, n, i, 4, 4, f[0]) || i >= n || s[i++] != '-') return 0;
    if (!digits(s, n, i, 1, 2, f[1]) || f[1] < 1 || f[1] > 12 || i >= n || s[i++] != '-') return 0;
    if (i < n && s[i] == ' ') {  // the day may be a blank and one digit
        ++i;
        if (!digits(s, n, i, 1, 1, f[2]) || f[2] < 1) return 0;
    } else if (!digits(s, n, i, 1, 2, f[2]) || f[2] < 1 || f[2] > 31) {
        return 0;
    }
    size_t ws = i;
    while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i;
    if (i == ws) return 0;
    if (!digits(s, n, i, 1, 2, f[3]) || f[3] > 23 || i >= n || s[i++] != ':') return 0;
    if (!digits(s, n, i, 1, 2, f[4]) || f[4] > 59 || i >= n || s[i++] != ':') return 0;
    if (!digits(s, n, i, 1, 2, f[5]) || f[5] > 61 || i != n) return 0;
    return 1;
}

py::object read_datetime(const char* s, size_t n) {
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(s[i]) < 0x80;
    if (ascii) {
        int f[6];
        if (!match_datetime(s, n, f)) return py::none();
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw py::error_already_set();
        }
        PyObject* dt = PyDateTime_FromDateAndTime(f[0], f[1], f[2], f[3], f[4], f[5], 0);
        if (dt) return py::reinterpret_steal<py::object>(dt);
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    py::object text = decode(s, n);
    PyObject* dt = PyObject_CallFunctionObjArgs(std_objects().strptime, text.ptr(),
                                                std_objects().fmt_datetime, nullptr);
    if (dt) return py::reinterpret_steal<py::object>(dt);
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

py::object read_int(const char* s, size_t n) {
    // Plain digits with an optional minus: exact and fast.
    if (n > 0 && n < 19) {
        long long v = 0;
        auto r = std::from_chars(s, s + n, v);
        if (r.ec == std::errc() && r.ptr == s + n && s[0] != '+')
            return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
    }
    py::object text = decode(s, n);
    PyObject* o = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace

py::object create_value(const char* s, size_t n, bool has_text, Registry::Value typ) {
    using V = Registry::Value;
    if (!has_text) return py::none();
    switch (typ) {
        case V::Str: return decode(s, n);
        case V::Int: return read_int(s, n);
        case V::Datetime: return read_datetime(s, n);
        case V::Bool: return py::bool_(std::string_view(s, n) == "True");
        case V::Float: {
            py::object text = decode(s, n);
            PyObject* o = PyFloat_FromString(text.ptr());
            if (!o) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        }
        case V::Decimal: {
            py::object text = decode(s, n);
            return py::reinterpret_borrow<py::object>(std_objects().Decimal)(text);
        }
        case V::Base64: {
            py::object text = decode(s, n);
            py::object raw = py::reinterpret_borrow<py::object>(std_objects().a2b_base64)(text);
            py::object stream = py::reinterpret_borrow<py::object>(std_objects().BytesIO)();
            stream.attr("write")(raw);
            return stream;
        }
        case V::None: break;
    }
    return py::none();
}

py::object create_value(const char* s, size_t n, bool has_text, std::string_view typ) {
    return create_value(s, n, has_text, value_kind(typ));
}

// ----------------------------------------------------------------- builder

namespace {
// Job types only the server queues (internal rows of vk/reqtypes.h).  A
// client's XML never sets them: the attribute keeps the constructor's value.
bool is_internal_job(PyObject* v) {
    if (!PyUnicode_Check(v)) return false;
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &n);
    if (!text) {
        PyErr_Clear();  // not UTF-8 (lone surrogates): no name of the table
        return false;
    }
    return vk::reqtypes::is_internal(vk::reqtypes::find(std::string_view(text, std::size_t(n))));
}
}  // namespace

namespace {
// Interned attribute names and tags, kept across documents: the same few
// hundred names arrive again and again.  Touched only with the GIL held;
// bounded, so that documents full of invented names cannot grow it.
// per-process: interned names, kept for good, bounded
NameMap<PyObject*>* g_names = new NameMap<PyObject*>();  // never freed: its strings are
                                                         // immortal interned names
constexpr size_t kNameCacheMax = 4096, kNameMaxLen = 64;
}  // namespace

py::object Builder::key_str(std::string_view s) {
    if (PyObject* const* known = g_names->find(s))
        return py::reinterpret_borrow<py::object>(*known);
    py::object o = decode(s.data(), s.size());
    PyObject* raw = o.release().ptr();
    PyUnicode_InternInPlace(&raw);
    o = py::reinterpret_steal<py::object>(raw);
    if (g_names->size() < kNameCacheMax && s.size() <= kNameMaxLen) {
        Py_INCREF(raw);
        g_names->insert(s, raw);
    }
    return o;
}

py::object Builder::shell(const Node& n, const Registry::TypeName& k) {
    using C = Registry::Container;
    if (k.cls) {
        PyObject* o = PyObject_CallNoArgs(k.cls);
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }
    switch (k.container) {
        case C::List: return py::list();
        case C::Set: return py::reinterpret_steal<py::object>(PySet_New(nullptr));
        case C::FrozenSet: return py::reinterpret_steal<py::object>(PyFrozenSet_New(nullptr));
        case C::Dict: return py::dict();
        case C::Tuple: return py::tuple();
        case C::OrderedDict: return py::reinterpret_borrow<py::object>(std_objects().OrderedDict)();
        case C::None: break;
    }
    if (n.typ >= 0) {
        std::string_view text = t_.str(n.text);
        return create_value(text.data(), text.size(), n.has_text, k.value);
    }
    return py::none();
}

py::object Builder::client_search(int32_t idx, const Node& n, const Registry::TypeName& k) const {
    if (!reg_.search || k.cls != reinterpret_cast<PyObject*>(reg_.search) || type_name(n) != "fav")
        return py::object();
    // Members that carry their `typ` are read by the same rules, each as
    // its text or as a value of its own kind.
    bool typed = false;
    for (int32_t c = n.first; c >= 0; c = t_.nodes[c].next)
        if (t_.nodes[c].typ >= 0) typed = true;
    PyObject* reader =
        PyDict_GetItemWithError(PyModule_GetDict(module()), VK_NAME("FAV_READER").ptr());
    if (!reader) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (reader == Py_None) return py::object();
    py::object search =
        py::reinterpret_borrow<py::object>(reader)(tree_to_etree(t_, idx), py::bool_(typed));
    if (Py_TYPE(search.ptr()) != reg_.search)
        vk::raise_with(PyExc_ValueError, "FAV_READER must return a VelkornSearch");
    return search;
}

py::object Builder::fill(py::object obj, const Node& n, const Registry::TypeName& k,
                         bool made_here) {
    using C = Registry::Container;
    if (n.first < 0 || obj.is_none()) return obj;  // nothing to fill
    if (k.container == C::Dict || k.container == C::OrderedDict) {
        const bool exact = PyDict_CheckExact(obj.ptr());
        for (int32_t c = n.first; c >= 0; c = t_.nodes[c].next) {
            const Node& ch = t_.nodes[c];
            py::object key;
            std::string_view tagtyp, name;
            if (t_.attr(ch, "tagtyp", tagtyp)) {
                if (!t_.attr(ch, "name", name)) {
                    PyErr_SetObject(PyExc_KeyError, py::str("name").ptr());
                    throw py::error_already_set();
                }
                key = create_value(name.data(), name.size(), true, reg_.type_name(tagtyp).value);
            } else {
                key = key_str(t_.tag(ch));
            }
            py::object val = build(c);
            int rc = exact ? PyDict_SetItem(obj.ptr(), key.ptr(), val.ptr())
                           : PyObject_SetItem(obj.ptr(), key.ptr(), val.ptr());
            if (rc < 0) throw py::error_already_set();
        }
        return obj;
    }
    if (k.container == C::List) {
        for (int32_t c = n.first; c >= 0; c = t_.nodes[c].next) {
            py::object val = build(c);
            if (PyList_Append(obj.ptr(), val.ptr()) < 0) throw py::error_already_set();
        }
        return obj;
    }
    if (k.container == C::Set || k.container == C::FrozenSet || k.container == C::Tuple) {
        py::list side;
        for (int32_t c = n.first; c >= 0; c = t_.nodes[c].next) side.append(build(c));
        PyObject* r = k.container == C::Tuple ? PyList_AsTuple(side.ptr())
                      : k.container == C::Set ? PySet_New(side.ptr())
                                              : PyFrozenSet_New(side.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    // An object of a registered class.  One that shell() made from this
    // type name is told by its class, cheaper than by the name again.
    if (made_here ? reg_.find(Py_TYPE(obj.ptr())) != nullptr : k.cls != nullptr) {
        PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        py::object dict = py::reinterpret_steal<py::object>(d);
        PyTypeObject* ot = Py_TYPE(obj.ptr());
        const bool rights = reg_.rights && PyType_IsSubtype(ot, reg_.rights);
        const bool fieldright = reg_.fieldright && PyType_IsSubtype(ot, reg_.fieldright);
        const bool request = reg_.request && PyType_IsSubtype(ot, reg_.request);
        const bool task = reg_.task && PyType_IsSubtype(ot, reg_.task);
        for (int32_t c = n.first; c >= 0; c = t_.nodes[c].next) {
            const Node& ch = t_.nodes[c];
            const std::string_view tag = t_.tag(ch);
            py::object val = build(c);
            if ((rights && tag == "_VelkornRights__rights") ||
                (fieldright && tag == "_VelkornFieldRight__rights")) {
                obj.attr("rights") = val;
                continue;
            }
            if (request && tag == "need_reconnect") continue;
            if ((request && tag == "_kvqReq__reqtype") || (task && tag == "task"))
                if (is_internal_job(val.ptr())) continue;
            if (PyDict_SetItem(d, key_str(tag).ptr(), val.ptr()) < 0) throw py::error_already_set();
        }
        return obj;
    }
    return obj;  // a plain value: its children are ignored
}

// ------------------------------------------------------- element trees

py::object tree_to_etree(const Tree& t, int32_t idx) {
    const Node& n = t.nodes[idx];
    py::dict attrib;
    for (uint32_t i = n.attr_begin; i < n.attr_end; ++i)
        attrib[decode(t.str(t.attrs[i].name))] = decode(t.str(t.attrs[i].value));
    py::object el =
        py::reinterpret_borrow<py::object>(std_objects().Element)(decode(t.tag(n)), attrib);
    if (n.has_text) el.attr("text") = decode(t.str(n.text));
    if (n.has_tail) el.attr("tail") = decode(t.str(n.tail));
    py::object append = el.attr("append");
    for (int32_t c = n.first; c >= 0; c = t.nodes[c].next) append(tree_to_etree(t, c));
    return el;
}

namespace {
// The UTF-8 of a value as str() shows it (tags and texts of a foreign tree
// need not be str).
std::string utf8_of(py::handle s) { return vk::utf8(py::str(s)); }

int32_t etree_node(py::handle elem, Tree& out, int depth, int max_depth) {
    if (depth > max_depth) raise_too_deep("element tree");
    const int32_t idx = static_cast<int32_t>(out.nodes.size());
    out.nodes.emplace_back();
    out.nodes[idx].tag = out.add(utf8_of(elem.attr("tag")));
    out.nodes[idx].attr_begin = static_cast<uint32_t>(out.attrs.size());
    py::object attrib = elem.attr("attrib");
    for (auto item : attrib.attr("items")()) {
        auto kv = item.cast<py::tuple>();
        std::string k = utf8_of(kv[0]);
        if (k == "typ") out.nodes[idx].typ = static_cast<int32_t>(out.attrs.size());
        Span ks = out.add(k);
        out.attrs.push_back({ks, out.add(utf8_of(kv[1]))});
    }
    out.nodes[idx].attr_end = static_cast<uint32_t>(out.attrs.size());
    py::object text = elem.attr("text");
    if (!text.is_none()) {
        out.nodes[idx].text = out.add(utf8_of(text));
        out.nodes[idx].has_text = true;
    }
    for (auto child : elem) {
        int32_t c = etree_node(child, out, depth + 1, max_depth);
        Node& me = out.nodes[idx];
        if (me.last >= 0)
            out.nodes[me.last].next = c;
        else
            me.first = c;
        me.last = c;
    }
    return idx;
}
}  // namespace

void etree_to_tree(PyObject* elem, Tree& out, int max_depth) {
    etree_node(elem, out, 1, max_depth);
}

}  // namespace vkxml
