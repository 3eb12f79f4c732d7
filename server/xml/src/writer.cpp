// The serialiser of the XML object format.  It walks the Python values and
// writes the document text directly: no element tree in between, so the
// bytes are decided here, rule by rule.

#include <charconv>
#include <cstring>

#include "xmlfmt.h"

#include <datetime.h>

namespace vkxml {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What the text of an element or attribute needs: 0 copy, 1 drop (control
// character removed by the filter), 2 escape.
enum Esc : unsigned char { COPY = 0, DROP = 1, ESC = 2 };

struct Tables {
    unsigned char text[128], attr[128], name[128];
    Tables() {
        for (int c = 0; c < 128; ++c) {
            unsigned char ctl = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F ? DROP : COPY;
            text[c] = attr[c] = name[c] = ctl;
        }
        text['&'] = text['<'] = text['>'] = ESC;
        attr['&'] = attr['<'] = attr['>'] = attr['"'] = attr['\r'] = attr['\n'] = attr['\t'] = ESC;
    }
};
const Tables kTab;

class Writer {
public:
    Writer(std::string& out, OutMode mode, bool filter, bool shortxml, const Registry& reg)
        : out_(out),
          mode_(mode),
          filter_(filter),
          shortxml_(shortxml),
          reg_(reg),
          max_depth_(limits().max_depth) {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw py::error_already_set();
        }
    }

    bool root(PyObject* obj);
    bool element(PyObject* name, const char* cname, PyObject* v, PyObject* tagtyp = nullptr,
                 PyObject* keyname = nullptr);
    void attributes(PyObject* obj, const Registry::Entry& e);

private:
    enum class Ctx { Name, Text, Attr };

    void put_escaped(char c) {
        switch (c) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            case '"': out_ += "&quot;"; break;
            case '\r': out_ += "&#13;"; break;
            case '\n': out_ += "&#10;"; break;
            case '\t': out_ += "&#09;"; break;
            default: out_ += c;
        }
    }
    void put_charref(uint32_t cp) {
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, cp);
        out_ += "&#";
        out_.append(buf, r.ptr);
        out_ += ';';
    }
    void put_str(PyObject* s, Ctx ctx);
    void put_cstr(const char* s, size_t n, Ctx ctx);
    void enter() {
        if (++depth_ > max_depth_) raise_too_deep("object_to_xml");
    }
    void leave() { --depth_; }

    bool children_of_sequence(PyObject* v, bool rows);
    bool children_of_iterable(PyObject* v);
    bool children_of_dict(PyObject* v, bool ordered);
    void value_text(PyObject* v, PyTypeObject* t, std::string& typ_out, py::object& text_out,
                    std::string& fast_out, bool& use_fast);

    std::string& out_;
    OutMode mode_;
    bool filter_;
    bool shortxml_;
    const Registry& reg_;
    int max_depth_;
    int depth_ = 0;
};

void Writer::put_cstr(const char* s, size_t n, Ctx ctx) {
    const unsigned char* tab = ctx == Ctx::Text   ? kTab.text
                               : ctx == Ctx::Attr ? kTab.attr
                                                  : kTab.name;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            out_ += char(c);
            continue;
        }
        switch (tab[c]) {
            case COPY: out_ += char(c); break;
            case DROP:
                if (filter_) break;
                out_ += char(c);
                break;
            default: put_escaped(char(c));
        }
    }
}

void Writer::put_str(PyObject* s, Ctx ctx) {
    if (PyUnicode_IS_ASCII(s)) {
        put_cstr(static_cast<const char*>(PyUnicode_DATA(s)),
                 static_cast<size_t>(PyUnicode_GET_LENGTH(s)), ctx);
        return;
    }
    // Outside ASCII: with US-ASCII every such character becomes a decimal
    // character reference; with UTF-8 it is written as it is, except lone
    // surrogates, which become references as the codec's xmlcharrefreplace
    // makes them, and the C1 controls, which the filter removes.
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const unsigned char* tab = ctx == Ctx::Text   ? kTab.text
                               : ctx == Ctx::Attr ? kTab.attr
                                                  : kTab.name;
    const bool ascii = mode_ == OutMode::Ascii;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            switch (tab[c]) {
                case COPY: out_ += char(c); break;
                case DROP:
                    if (!filter_) out_ += char(c);
                    break;
                default: put_escaped(char(c));
            }
        } else if (ascii || (c >= 0xD800 && c <= 0xDFFF)) {
            put_charref(c);
        } else if (c < 0x800) {
            if (c <= 0x9F && filter_) continue;
            out_ += char(0xC0 | (c >> 6));
            out_ += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out_ += char(0xE0 | (c >> 12));
            out_ += char(0x80 | ((c >> 6) & 0x3F));
            out_ += char(0x80 | (c & 0x3F));
        } else {
            out_ += char(0xF0 | (c >> 18));
            out_ += char(0x80 | ((c >> 12) & 0x3F));
            out_ += char(0x80 | ((c >> 6) & 0x3F));
            out_ += char(0x80 | (c & 0x3F));
        }
    }
}

void put_2(std::string& o, int v) {
    o += char('0' + v / 10);
    o += char('0' + v % 10);
}

// typ and text of a scalar value.  The common kinds are formatted here,
// exactly as str() would; everything else goes through str().
void Writer::value_text(PyObject* v, PyTypeObject* t, std::string& typ, py::object& text,
                        std::string& fast, bool& use_fast) {
    use_fast = true;
    if (t == &PyLong_Type) {
        typ = "int";
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, x);
            fast.assign(buf, r.ptr);
            return;
        }
    } else if (t == &PyBool_Type) {
        typ = "bool";
        fast = v == Py_True ? "True" : "False";
        return;
    } else if (t == &PyFloat_Type) {
        typ = "float";
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!s) throw py::error_already_set();
        fast = s;
        PyMem_Free(s);
        return;
    } else if (v == Py_None) {
        typ = "NoneType";
        fast = "None";
        return;
    } else if (t == PyDateTimeAPI->DateTimeType && !_PyDateTime_HAS_TZINFO(v)) {
        typ = "datetime";
        fast.clear();
        int y = PyDateTime_GET_YEAR(v);
        fast += char('0' + y / 1000);
        fast += char('0' + y / 100 % 10);
        fast += char('0' + y / 10 % 10);
        fast += char('0' + y % 10);
        fast += '-';
        put_2(fast, PyDateTime_GET_MONTH(v));
        fast += '-';
        put_2(fast, PyDateTime_GET_DAY(v));
        fast += ' ';
        put_2(fast, PyDateTime_DATE_GET_HOUR(v));
        fast += ':';
        put_2(fast, PyDateTime_DATE_GET_MINUTE(v));
        fast += ':';
        put_2(fast, PyDateTime_DATE_GET_SECOND(v));
        if (int us = PyDateTime_DATE_GET_MICROSECOND(v)) {
            fast += '.';
            for (int div = 100000; div; div /= 10) fast += char('0' + us / div % 10);
        }
        return;
    } else if (reinterpret_cast<PyObject*>(t) == std_objects().Decimal) {
        typ = "Decimal";
    } else if (t == PyDateTimeAPI->DateTimeType) {
        typ = "datetime";
    } else if (t == PyDateTimeAPI->DateType) {
        typ = "date";
    } else if (t == PyDateTimeAPI->TimeType) {
        typ = "time";
    } else if (t == PyDateTimeAPI->DeltaType) {
        typ = "timedelta";
    } else if (t == &PyBytes_Type) {
        typ = "bytes";
    } else {
        typ = typ_of(qualified_type_name(t));
    }
    use_fast = false;
    PyObject* s = PyObject_Str(v);
    if (!s) throw py::error_already_set();
    text = py::reinterpret_steal<py::object>(s);
}

bool Writer::children_of_sequence(PyObject* v, bool rows) {
    bool any = false;
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(v, "sequence expected"));
    if (!fast) throw py::error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Re-read the size: str() of a member may run code that changes the list.
        if (i >= PySequence_Fast_GET_SIZE(fast.ptr())) break;
        py::object m = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        if (rows && is_row_proxy(m.ptr())) m = row_to_tuple(m.ptr());
        any |= element(nullptr, "item", m.ptr());
    }
    return any;
}

bool Writer::children_of_iterable(PyObject* v) {
    bool any = false;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
    if (!it) throw py::error_already_set();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object m = py::reinterpret_steal<py::object>(raw);
        any |= element(nullptr, "item", m.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return any;
}

bool Writer::children_of_dict(PyObject* v, bool ordered) {
    bool any = false;
    auto one = [&](PyObject* k, PyObject* val) {
        if (PyTuple_Check(k)) return;
        std::string q = qualified_type_name(Py_TYPE(k));
        py::object tagtyp = py::str(q);
        py::object name;
        if (PyUnicode_Check(k)) {
            name = py::reinterpret_borrow<py::object>(k);
        } else {
            PyObject* s = PyObject_Str(k);
            if (!s) throw py::error_already_set();
            name = py::reinterpret_steal<py::object>(s);
        }
        any |= element(nullptr, "item", val, tagtyp.ptr(), name.ptr());
    };
    if (!ordered) {
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(v, &pos, &k, &val)) {
            py::object kk = py::reinterpret_borrow<py::object>(k);
            py::object vv = py::reinterpret_borrow<py::object>(val);
            one(kk.ptr(), vv.ptr());
        }
        return any;
    }
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
    if (!it) throw py::error_already_set();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object k = py::reinterpret_steal<py::object>(raw);
        PyObject* val = PyObject_GetItem(v, k.ptr());
        if (!val) throw py::error_already_set();
        py::object vv = py::reinterpret_steal<py::object>(val);
        one(k.ptr(), vv.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return any;
}

// _add_element: writes the element for `v` named `name` (or `cname`);
// false when the value is left out.
bool Writer::element(PyObject* name, const char* cname, PyObject* v, PyObject* tagtyp,
                     PyObject* keyname) {
    PyTypeObject* t = Py_TYPE(v);
    if (shortxml_) {
        if (v == Py_None) return false;
        if (t == &PyList_Type && PyList_GET_SIZE(v) == 0) return false;
        if (t == &PyUnicode_Type && PyUnicode_GET_LENGTH(v) == 0) return false;
    }
    py::object name_holder;
    if (name) {
        if (PyTuple_Check(name)) return false;
        if (!PyUnicode_Check(name)) {
            PyObject* s = PyObject_Str(name);
            if (!s) throw py::error_already_set();
            name_holder = py::reinterpret_steal<py::object>(s);
            name = s;
        }
    }
    enter();
    out_ += '<';
    const size_t name_begin = out_.size();
    if (name)
        put_str(name, Ctx::Name);
    else
        out_ += cname;
    const size_t name_end = out_.size();
    out_ += " typ=\"";

    auto extra_attrs = [&]() {
        out_ += '"';
        if (tagtyp) {
            out_ += " tagtyp=\"";
            put_str(tagtyp, Ctx::Attr);
            out_ += "\" name=\"";
            put_str(keyname, Ctx::Attr);
            out_ += '"';
        }
    };
    auto close_tag = [&]() {
        out_ += "</";
        out_.append(out_, name_begin, name_end - name_begin);
        out_ += '>';
    };
    // Containers: children or, when none was written, an empty element.
    auto container = [&](const char* typ, auto&& write_children) {
        out_ += typ;
        extra_attrs();
        out_ += '>';
        const size_t mark = out_.size();
        if (write_children()) {
            close_tag();
        } else {
            out_.resize(mark - 1);
            out_ += " />";
        }
    };

    if (t == &PyUnicode_Type) {
        out_ += "str";
        extra_attrs();
        if (PyUnicode_GET_LENGTH(v) == 0) {
            out_ += " />";
        } else {
            out_ += '>';
            put_str(v, Ctx::Text);
            close_tag();
        }
    } else if (t == &PyList_Type) {
        container("list", [&] { return children_of_sequence(v, true); });
    } else if (t == &PyTuple_Type) {
        container("tuple", [&] { return children_of_sequence(v, true); });
    } else if (t == &PySet_Type) {
        container("set", [&] { return children_of_iterable(v); });
    } else if (t == &PyFrozenSet_Type) {
        container("frozenset", [&] { return children_of_iterable(v); });
    } else if (t == &PyDict_Type) {
        container("dict", [&] { return children_of_dict(v, false); });
    } else if (reinterpret_cast<PyObject*>(t) == std_objects().OrderedDict) {
        container("OrderedDict", [&] { return children_of_dict(v, true); });
    } else if (reinterpret_cast<PyObject*>(t) == std_objects().BytesIO ||
               reinterpret_cast<PyObject*>(t) == std_objects().StringIO) {
        out_ += "base64";
        extra_attrs();
        py::object content = py::reinterpret_borrow<py::object>(v).attr("getvalue")();
        if (PyUnicode_Check(content.ptr())) content = content.attr("encode")("utf-8");
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(content.ptr(), &p, &n) < 0) throw py::error_already_set();
        if (n == 0) {
            out_ += " />";
        } else {
            out_ += '>';
            out_ += base64_encode(reinterpret_cast<const unsigned char*>(p), size_t(n));
            close_tag();
        }
    } else if (const Registry::Entry* e = reg_.find(t)) {
        put_str(e->name.ptr(), Ctx::Attr);
        extra_attrs();
        out_ += '>';
        const size_t mark = out_.size();
        attributes(v, *e);
        if (out_.size() == mark) {
            out_.resize(mark - 1);
            out_ += " />";
        } else {
            close_tag();
        }
    } else {
        std::string typ, fast;
        py::object text;
        bool use_fast = false;
        value_text(v, t, typ, text, fast, use_fast);
        // The type name is not escaped by the rule, but it is attribute text.
        put_cstr(typ.data(), typ.size(), Ctx::Attr);
        extra_attrs();
        bool empty = use_fast ? fast.empty() : PyUnicode_GET_LENGTH(text.ptr()) == 0;
        if (empty) {
            out_ += " />";
        } else {
            out_ += '>';
            if (use_fast)
                put_cstr(fast.data(), fast.size(), Ctx::Text);
            else
                put_str(text.ptr(), Ctx::Text);
            close_tag();
        }
    }
    leave();
    return true;
}

// _get_class_attributes: one element per written entry of the object's
// attribute table, in table order.
void Writer::attributes(PyObject* obj, const Registry::Entry& e) {
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) throw py::error_already_set();
    py::object dict = py::reinterpret_steal<py::object>(d);
    const bool rights = e.type == reg_.rights || e.type == reg_.fieldright;
    const bool keep_false = e.type == reg_.statefield;
    enter();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (v == Py_None) continue;
        py::object kk = py::reinterpret_borrow<py::object>(k);
        py::object vv = py::reinterpret_borrow<py::object>(v);
        if (shortxml_) {
            PyTypeObject* t = Py_TYPE(v);
            if (rights && t == &PyBool_Type && PyUnicode_Check(k)) {
                Py_ssize_t n = 0;
                const char* s = PyUnicode_AsUTF8AndSize(k, &n);
                if (!s) throw py::error_already_set();
                std::string_view sv(s, size_t(n));
                if (sv.starts_with("_VelkornRights__") || sv.starts_with("_VelkornFieldRight__"))
                    continue;
            }
            if (v == Py_False && !keep_false) continue;
            if (t == &PyUnicode_Type && PyUnicode_GET_LENGTH(v) == 0) continue;
            if (t == &PyList_Type && PyList_GET_SIZE(v) == 0) continue;
            if (t == &PyDict_Type && PyDict_GET_SIZE(v) == 0) continue;
        }
        element(kk.ptr(), nullptr, vv.ptr());
    }
    leave();
}

bool Writer::root(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == &PyList_Type) {
        out_ += "<objlist typ=\"list\">";
        bool any = false;
        py::object lst = py::reinterpret_borrow<py::object>(obj);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            py::object m = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i));
            if (reg_.find(Py_TYPE(m.ptr()))) {
                any |= element(nullptr, "item", m.ptr());
            } else if (is_row_proxy(m.ptr())) {
                py::object row = row_to_tuple(m.ptr());
                any |= element(nullptr, "tuple", row.ptr());
            }
        }
        if (!any) return false;
        out_ += "</objlist>";
        return true;
    }
    if (const Registry::Entry* e = reg_.find(t)) {
        out_ += '<';
        const size_t nb = out_.size();
        put_str(e->name.ptr(), Ctx::Name);
        const size_t ne = out_.size();
        out_ += '>';
        const size_t mark = out_.size();
        attributes(obj, *e);
        if (out_.size() == mark) {
            out_.resize(mark - 1);
            out_ += " />";
        } else {
            out_ += "</";
            out_.append(out_, nb, ne - nb);
            out_ += '>';
        }
        return true;
    }
    return false;
}

}  // namespace

std::string base64_encode(const unsigned char* p, size_t n) {
    std::string o;
    o.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        o += kB64[x >> 18];
        o += kB64[(x >> 12) & 63];
        o += kB64[(x >> 6) & 63];
        o += kB64[x & 63];
    }
    if (i < n) {
        uint32_t x = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0);
        o += kB64[x >> 18];
        o += kB64[(x >> 12) & 63];
        o += i + 1 < n ? kB64[(x >> 6) & 63] : '=';
        o += '=';
    }
    return o;
}

WriteResult write_root(PyObject* obj, bool shortxml, OutMode mode, bool filter,
                       const Registry& reg) {
    WriteResult r;
    Writer w(r.text, mode, filter, shortxml, reg);
    r.produced = w.root(obj);
    if (!r.produced) r.text.clear();
    return r;
}

WriteResult write_element(PyObject* name, PyObject* value, bool shortxml, OutMode mode, bool filter,
                          const Registry& reg) {
    WriteResult r;
    Writer w(r.text, mode, filter, shortxml, reg);
    r.produced = w.element(name, nullptr, value);
    if (!r.produced) r.text.clear();
    return r;
}

WriteResult write_attributes(PyObject* obj, bool shortxml, OutMode mode, bool filter,
                             const Registry& reg) {
    WriteResult r;
    const Registry::Entry* e = reg.find(Py_TYPE(obj));
    Registry::Entry plain{Py_TYPE(obj), py::none(), py::str(""), ""};
    Writer w(r.text, mode, filter, shortxml, reg);
    r.text = "<w>";
    w.attributes(obj, e ? *e : plain);
    r.text += "</w>";
    r.produced = true;
    return r;
}

}  // namespace vkxml
