// The serialiser of the XML object format.  It walks the Python values and
// writes the document text directly: no element tree in between, so the
// bytes are decided here, rule by rule.
//
// Requests are small and many, so the fixed cost of a call weighs as much as
// the cost per byte: the text goes into a buffer the thread keeps for its next
// call, each piece is written through a raw pointer after one room check, and
// the common values and type names are formatted here without Python.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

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
        // CR as a reference: a reader normalises a raw CR (and CR LF) to
        // LF, so a value's CR would not come back.  LF stays as it is.
        text['&'] = text['<'] = text['>'] = text['\r'] = ESC;
        attr['&'] = attr['<'] = attr['>'] = attr['"'] = attr['\r'] = attr['\n'] = attr['\t'] = ESC;
    }
};
const Tables kTab;

// The size from which a text meant to become a bytes object grows inside
// that object (Out::into_bytes).
constexpr size_t kBytesFrom = size_t(1) << 20;

// A growing text buffer.  Writers ask for room once per piece and then
// write through the pointer without further checks.
//
// A text that is to become a bytes object (into_bytes) moves into one once
// it passes kBytesFrom and grows there (the allocator grows a block that
// large in place, without a copy), so that the finished answer is handed
// over as it is (take_bytes) instead of being copied: a large answer is
// held once, not twice.  The plain buffer stays for the next text.  While
// the text lies in a bytes object the GIL must be held.
class Out {
public:
    Out() { grow(4096); }
    ~Out() {
        Py_XDECREF(bytes_);  // none in a buffer kept for later (PooledOut)
        std::free(raw_);
    }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    size_t size() const { return n_; }
    size_t capacity() const { return cap_; }
    const char* data() const { return p_; }
    void clear() {
        drop_bytes();
        n_ = 0;
        want_bytes_ = false;
    }
    void into_bytes() { want_bytes_ = true; }
    // The text as a bytes object of its size; null while the text still lies
    // in the plain buffer (a small one: the caller copies it).  The buffer is
    // empty afterwards.
    PyObject* take_bytes() {
        if (!bytes_) return nullptr;
        PyObject* b = bytes_;
        bytes_ = nullptr;
        const int rc = _PyBytes_Resize(&b, static_cast<Py_ssize_t>(n_));
        plain_again();
        if (rc < 0) throw py::error_already_set();
        return b;
    }
    // Lets a bytes object go (a text not handed over) for the plain buffer.
    void drop_bytes() {
        if (!bytes_) return;
        Py_CLEAR(bytes_);
        plain_again();
    }
    void truncate(size_t n) { n_ = n; }
    // Room for `k` more bytes; the writer hands the end back through done().
    char* room(size_t k) {
        if (__builtin_expect(cap_ - n_ < k, 0)) grow(k);
        return p_ + n_;
    }
    void done(char* end) { n_ = static_cast<size_t>(end - p_); }
    void put(char c) {
        *room(1) = c;
        ++n_;
    }
    void put(const char* s, size_t k) {
        std::memcpy(room(k), s, k);
        n_ += k;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    // Appends again the `k` bytes written at `off`.
    void repeat(size_t off, size_t k) {
        char* o = room(k);
        std::memcpy(o, p_ + off, k);
        n_ += k;
    }

private:
    [[gnu::noinline]] void grow(size_t k) {
        size_t want = std::max({cap_ * 2, n_ + k, size_t(4096)});
        if (bytes_) {
            // (on failure the object is gone and the error set)
            if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
                plain_again();
                throw py::error_already_set();
            }
            p_ = PyBytes_AS_STRING(bytes_);
            cap_ = want;
            return;
        }
        if (want_bytes_ && want > kBytesFrom) {
            PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
            if (!b) throw py::error_already_set();
            std::memcpy(PyBytes_AS_STRING(b), p_, n_);
            bytes_ = b;
            p_ = PyBytes_AS_STRING(b);
            cap_ = want;
            return;
        }
        char* p = static_cast<char*>(std::realloc(raw_, want));
        if (!p) throw std::bad_alloc();
        p_ = raw_ = p;
        cap_ = raw_cap_ = want;
    }
    // Back to the plain buffer, empty.
    void plain_again() {
        p_ = raw_;
        cap_ = raw_cap_;
        n_ = 0;
    }
    char* p_ = nullptr;  // the text: the plain buffer or the bytes object's
    size_t n_ = 0, cap_ = 0;
    char* raw_ = nullptr;  // the plain buffer
    size_t raw_cap_ = 0;
    PyObject* bytes_ = nullptr;  // the text's bytes object, when it lies in one
    bool want_bytes_ = false;
};

// The buffer each thread keeps for its next document (one of at most 1 MiB:
// requests are small, and every serving thread keeps one).  A call made while
// it is in use (str() of a value may write another document) gets its own.
// per-process: a writer's buffers, kept per thread for its next document
thread_local std::unique_ptr<Out> t_spare;
constexpr size_t kKeepAtMost = size_t(1) << 20;

class PooledOut {
public:
    PooledOut() : o_(t_spare ? std::move(t_spare) : std::make_unique<Out>()) { o_->clear(); }
    ~PooledOut() {
        o_->drop_bytes();  // (with the GIL, as the writer runs)
        if (!t_spare && o_->capacity() <= kKeepAtMost) t_spare = std::move(o_);
    }
    PooledOut(const PooledOut&) = delete;
    PooledOut& operator=(const PooledOut&) = delete;
    Out& operator*() { return *o_; }
    Out* operator->() { return o_.get(); }

private:
    std::unique_ptr<Out> o_;
};

// ---------------------------------------------------------------- escaping

// What becomes of the characters from U+0080 up: bytes of UTF-8 text copied
// as they are, a decimal character reference (US-ASCII output), or UTF-8
// (lone surrogates as references, as the codec's xmlcharrefreplace makes
// them; C1 controls removed by the filter).
enum class High { Raw, Ref, Utf8 };
// The longest output of one input character: "&#1114111;".
constexpr size_t kMaxOut = 10;

inline char* put_ref(char* o, uint32_t cp) {
    *o++ = '&';
    *o++ = '#';
    o = std::to_chars(o, o + 8, cp).ptr;
    *o++ = ';';
    return o;
}

inline char* put_escaped(char* o, char c) {
    auto put = [&](const char* s, size_t n) {
        std::memcpy(o, s, n);
        return o + n;
    };
    switch (c) {
        case '&': return put("&amp;", 5);
        case '<': return put("&lt;", 4);
        case '>': return put("&gt;", 4);
        case '"': return put("&quot;", 6);
        case '\r': return put("&#13;", 5);
        case '\n': return put("&#10;", 5);
        case '\t': return put("&#09;", 5);
        default: *o++ = c; return o;
    }
}

// Writes s[0, n) escaped by `tab`; `o` has room for n * kMaxOut bytes.
template <typename C, High high>
char* escape(char* o, const C* s, size_t n, const unsigned char* tab, bool filter) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = s[i];
        if (c < 0x80) {
            switch (tab[c]) {
                case COPY: *o++ = char(c); break;
                case DROP:
                    if (!filter) *o++ = char(c);
                    break;
                default: o = put_escaped(o, char(c));
            }
        } else if constexpr (high == High::Raw) {
            *o++ = char(c);
        } else if (high == High::Ref || (c >= 0xD800 && c <= 0xDFFF)) {
            o = put_ref(o, c);
        } else if (c < 0x800) {
            if (c <= 0x9F && filter) continue;
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        } else {
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        }
    }
    return o;
}

// The qualified name of a type.  A static type's __module__ and __qualname__
// are cut from its tp_name, so the name is tp_name itself (less a
// "builtins." in front); only classes made at run time are asked.
std::string_view type_name(PyTypeObject* t, std::string& hold) {
    if (t == &PyUnicode_Type) return "str";
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && Py_TYPE(t) == &PyType_Type) {
        std::string_view n(t->tp_name);
        if (n.rfind('.') == 8 && n.starts_with("builtins.")) n.remove_prefix(9);
        return n;
    }
    hold = qualified_type_name(t);
    return hold;
}

// ------------------------------------------------------------------ writer

class Writer {
public:
    Writer(Out& out, OutMode mode, bool filter, bool shortxml, const Registry& reg)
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
    // The members of `list` (a list its caller gives up) are let go as soon
    // as each has been written.
    void drop_written(PyObject* list) { drop_ = list; }
    bool element(PyObject* name, std::string_view cname, PyObject* v, std::string_view tagtyp = {},
                 PyObject* keyname = nullptr);
    void attributes(PyObject* obj, const Registry::Entry& e);

private:
    // Where an element's name stands in the output (for its closing tag),
    // and the key it carries as a dictionary member.
    struct Tag {
        size_t begin, len;
        std::string_view tagtyp;
        PyObject* keyname;
    };
    Tag open_tag(PyObject* name, std::string_view cname, std::string_view tagtyp,
                 PyObject* keyname);
    void end_type(const Tag& tag);
    void close_tag(const Tag& tag);
    void end_or_empty(const Tag& tag, size_t mark);
    void text_value(const Tag& tag, PyObject* v);
    bool container_value(const Tag& tag, PyObject* v, PyTypeObject* t);
    void stream_value(const Tag& tag, PyObject* v);
    void other_value(const Tag& tag, PyObject* v, PyTypeObject* t);

    enum class Ctx { Name, Text, Attr };
    static const unsigned char* table(Ctx ctx) {
        return ctx == Ctx::Text ? kTab.text : ctx == Ctx::Attr ? kTab.attr : kTab.name;
    }

    template <typename C, High high>
    void put_chars(const C* s, size_t n, Ctx ctx) {
        // In slices, so that the room asked for stays small.
        constexpr size_t kSlice = 4096;
        const unsigned char* tab = table(ctx);
        while (n) {
            const size_t k = std::min(n, kSlice);
            out_.done(escape<C, high>(out_.room(k * kMaxOut), s, k, tab, filter_));
            s += k;
            n -= k;
        }
    }
    template <typename C>
    void put_wide(const C* s, size_t n, Ctx ctx) {
        if (mode_ == OutMode::Ascii)
            put_chars<C, High::Ref>(s, n, ctx);
        else
            put_chars<C, High::Utf8>(s, n, ctx);
    }
    void put_str(PyObject* s, Ctx ctx);
    // UTF-8 bytes made here (type names, formatted values).
    void put_cstr(std::string_view s, Ctx ctx) {
        put_chars<unsigned char, High::Raw>(reinterpret_cast<const unsigned char*>(s.data()),
                                            s.size(), ctx);
    }
    void enter() {
        if (++depth_ > max_depth_) raise_too_deep("object_to_xml");
    }
    void leave() { --depth_; }

    bool children_of_sequence(PyObject* v, bool rows);
    bool children_of_iterable(PyObject* v);
    bool children_of_dict(PyObject* v, bool ordered);

    Out& out_;
    OutMode mode_;
    bool filter_;
    bool shortxml_;
    const Registry& reg_;
    int max_depth_;
    int depth_ = 0;
    PyObject* drop_ = nullptr;
};

void Writer::put_str(PyObject* s, Ctx ctx) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) {
        put_chars<Py_UCS1, High::Raw>(PyUnicode_1BYTE_DATA(s), n, ctx);
        return;
    }
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: put_wide(PyUnicode_1BYTE_DATA(s), n, ctx); break;
        case PyUnicode_2BYTE_KIND: put_wide(PyUnicode_2BYTE_DATA(s), n, ctx); break;
        default: put_wide(PyUnicode_4BYTE_DATA(s), n, ctx);
    }
}

char* put_2(char* o, int v) {
    *o++ = char('0' + v / 10);
    *o++ = char('0' + v % 10);
    return o;
}

// typ and text of a scalar value.  The common kinds are formatted here,
// exactly as str() would; everything else goes through str().
struct Scalar {
    std::string_view typ;
    std::string typ_hold;
    char buf[64];
    std::string_view fast;  // the text when formatted here
    py::object text;        // else str(value)

    Scalar(PyObject* v, PyTypeObject* t) {
        if (t == &PyLong_Type) {
            typ = "int";
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) {
                fast = std::string_view(buf,
                                        size_t(std::to_chars(buf, buf + sizeof buf, x).ptr - buf));
                return;
            }
        } else if (t == &PyBool_Type) {
            typ = "bool";
            fast = v == Py_True ? "True" : "False";
            return;
        } else if (t == &PyFloat_Type) {
            typ = "float";
            char* s =
                PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw py::error_already_set();
            size_t n = std::strlen(s);
            if (n <= sizeof buf) {
                std::memcpy(buf, s, n);
                fast = std::string_view(buf, n);
                PyMem_Free(s);
                return;
            }
            PyMem_Free(s);
        } else if (v == Py_None) {
            typ = "NoneType";
            fast = "None";
            return;
        } else if (t == PyDateTimeAPI->DateTimeType && !_PyDateTime_HAS_TZINFO(v)) {
            typ = "datetime";
            char* o = buf;
            int y = PyDateTime_GET_YEAR(v);
            *o++ = char('0' + y / 1000);
            *o++ = char('0' + y / 100 % 10);
            *o++ = char('0' + y / 10 % 10);
            *o++ = char('0' + y % 10);
            *o++ = '-';
            o = put_2(o, PyDateTime_GET_MONTH(v));
            *o++ = '-';
            o = put_2(o, PyDateTime_GET_DAY(v));
            *o++ = ' ';
            o = put_2(o, PyDateTime_DATE_GET_HOUR(v));
            *o++ = ':';
            o = put_2(o, PyDateTime_DATE_GET_MINUTE(v));
            *o++ = ':';
            o = put_2(o, PyDateTime_DATE_GET_SECOND(v));
            if (int us = PyDateTime_DATE_GET_MICROSECOND(v)) {
                *o++ = '.';
                for (int div = 100000; div; div /= 10) *o++ = char('0' + us / div % 10);
            }
            fast = std::string_view(buf, size_t(o - buf));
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
            typ_hold = typ_of(qualified_type_name(t));
            typ = typ_hold;
        }
        PyObject* s = PyObject_Str(v);
        if (!s) throw py::error_already_set();
        text = py::reinterpret_steal<py::object>(s);
    }
    bool empty() const { return text ? PyUnicode_GET_LENGTH(text.ptr()) == 0 : fast.empty(); }
};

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
        if (v == drop_ && PyList_CheckExact(v) && i < PyList_GET_SIZE(v)) {
            Py_INCREF(Py_None);
            if (PyList_SetItem(v, i, Py_None) < 0) throw py::error_already_set();
        }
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
    std::string hold;
    auto one = [&](PyObject* k, PyObject* val) {
        if (PyTuple_Check(k)) return;
        std::string_view tagtyp = type_name(Py_TYPE(k), hold);
        py::object name;
        if (PyUnicode_Check(k)) {
            name = py::reinterpret_borrow<py::object>(k);
        } else {
            PyObject* s = PyObject_Str(k);
            if (!s) throw py::error_already_set();
            name = py::reinterpret_steal<py::object>(s);
        }
        any |= element(nullptr, "item", val, tagtyp, name.ptr());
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
// false when the value is left out.  `keyname` (with `tagtyp`, the key's
// type) marks a dictionary member.
bool Writer::element(PyObject* name, std::string_view cname, PyObject* v, std::string_view tagtyp,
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
    const Tag tag = open_tag(name, cname, tagtyp, keyname);
    if (t == &PyUnicode_Type)
        text_value(tag, v);
    else if (!container_value(tag, v, t))
        other_value(tag, v, t);
    leave();
    return true;
}

// "<name typ=\"", remembering where the name stands for the closing tag.
Writer::Tag Writer::open_tag(PyObject* name, std::string_view cname, std::string_view tagtyp,
                             PyObject* keyname) {
    out_.put('<');
    Tag tag{out_.size(), 0, tagtyp, keyname};
    if (name)
        put_str(name, Ctx::Name);
    else
        out_.put(cname);
    tag.len = out_.size() - tag.begin;
    out_.lit(" typ=\"");
    return tag;
}

// Ends the type attribute; a dictionary member adds its key's type and text.
void Writer::end_type(const Tag& tag) {
    out_.put('"');
    if (!tag.keyname) return;
    out_.lit(" tagtyp=\"");
    put_cstr(tag.tagtyp, Ctx::Attr);
    out_.lit("\" name=\"");
    put_str(tag.keyname, Ctx::Attr);
    out_.put('"');
}

void Writer::close_tag(const Tag& tag) {
    out_.lit("</");
    out_.repeat(tag.begin, tag.len);
    out_.put('>');
}

// Ends the start tag of what began at `mark` ('>' written): closed when
// something followed it, else made an empty element.
void Writer::end_or_empty(const Tag& tag, size_t mark) {
    if (out_.size() == mark) {
        out_.truncate(mark - 1);
        out_.lit(" />");
    } else {
        close_tag(tag);
    }
}

void Writer::text_value(const Tag& tag, PyObject* v) {
    out_.lit("str");
    end_type(tag);
    if (PyUnicode_GET_LENGTH(v) == 0) {
        out_.lit(" />");
        return;
    }
    out_.put('>');
    put_str(v, Ctx::Text);
    close_tag(tag);
}

// Lists, tuples, sets and dictionaries: their members or, when none was
// written, an empty element.  False for any other type.
bool Writer::container_value(const Tag& tag, PyObject* v, PyTypeObject* t) {
    auto container = [&](std::string_view typ, auto&& write_children) {
        out_.put(typ);
        end_type(tag);
        out_.put('>');
        const size_t mark = out_.size();
        if (!write_children()) out_.truncate(mark);
        end_or_empty(tag, mark);
        return true;
    };
    if (t == &PyList_Type) return container("list", [&] { return children_of_sequence(v, true); });
    if (t == &PyTuple_Type)
        return container("tuple", [&] { return children_of_sequence(v, true); });
    if (t == &PySet_Type) return container("set", [&] { return children_of_iterable(v); });
    if (t == &PyFrozenSet_Type)
        return container("frozenset", [&] { return children_of_iterable(v); });
    if (t == &PyDict_Type) return container("dict", [&] { return children_of_dict(v, false); });
    if (reinterpret_cast<PyObject*>(t) == std_objects().OrderedDict)
        return container("OrderedDict", [&] { return children_of_dict(v, true); });
    return false;
}

// A stream's content as base64.
void Writer::stream_value(const Tag& tag, PyObject* v) {
    out_.lit("base64");
    end_type(tag);
    py::object content = py::reinterpret_borrow<py::object>(v).attr("getvalue")();
    if (PyUnicode_Check(content.ptr())) content = content.attr("encode")("utf-8");
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(content.ptr(), &p, &n) < 0) throw py::error_already_set();
    if (n == 0) {
        out_.lit(" />");
        return;
    }
    out_.put('>');
    out_.put(base64_encode(reinterpret_cast<const unsigned char*>(p), size_t(n)));
    close_tag(tag);
}

// Streams, objects of the registered classes, and scalars.
void Writer::other_value(const Tag& tag, PyObject* v, PyTypeObject* t) {
    if (reinterpret_cast<PyObject*>(t) == std_objects().BytesIO ||
        reinterpret_cast<PyObject*>(t) == std_objects().StringIO) {
        stream_value(tag, v);
        return;
    }
    if (const Registry::Entry* e = reg_.find(t)) {
        put_str(e->name.ptr(), Ctx::Attr);
        end_type(tag);
        out_.put('>');
        const size_t mark = out_.size();
        attributes(v, *e);
        end_or_empty(tag, mark);
        return;
    }
    Scalar sc(v, t);
    // The type name is not escaped by the rule, but it is attribute text.
    put_cstr(sc.typ, Ctx::Attr);
    end_type(tag);
    if (sc.empty()) {
        out_.lit(" />");
        return;
    }
    out_.put('>');
    if (sc.text)
        put_str(sc.text.ptr(), Ctx::Text);
    else
        put_cstr(sc.fast, Ctx::Text);
    close_tag(tag);
}

// _get_class_attributes: one element per written entry of the object's
// attribute table, in table order.
void Writer::attributes(PyObject* obj, const Registry::Entry& e) {
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) throw py::error_already_set();
    py::object dict = py::reinterpret_steal<py::object>(d);
    const bool rights = e.type == reg_.rights || e.type == reg_.fieldright;
    // False is written where a reader's default is true (a state field's
    // value, a grid configuration's header)
    const bool keep_false = e.type == reg_.statefield || e.type == reg_.gridconfig;
    enter();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (v == Py_None) continue;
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
        py::object kk = py::reinterpret_borrow<py::object>(k);
        py::object vv = py::reinterpret_borrow<py::object>(v);
        element(kk.ptr(), {}, vv.ptr());
    }
    leave();
}

bool Writer::root(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == &PyList_Type) {
        out_.lit("<objlist typ=\"list\">");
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
        out_.lit("</objlist>");
        return true;
    }
    if (const Registry::Entry* e = reg_.find(t)) {
        out_.put('<');
        const size_t nb = out_.size();
        put_str(e->name.ptr(), Ctx::Name);
        const size_t ne = out_.size();
        out_.put('>');
        const size_t mark = out_.size();
        attributes(obj, *e);
        if (out_.size() == mark) {
            out_.truncate(mark - 1);
            out_.lit(" />");
        } else {
            out_.lit("</");
            out_.repeat(nb, ne - nb);
            out_.put('>');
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

namespace {
WriteResult result(bool produced, const Out& out) {
    WriteResult r;
    r.produced = produced;
    if (produced) r.text.assign(out.data(), out.size());
    return r;
}
}  // namespace

namespace {
// The root after `prefix` as one str, or as its UTF-8 bytes; None for nothing.
py::object write_root_out(PyObject* obj, std::string_view prefix, bool shortxml, OutMode mode,
                          bool filter, const Registry& reg, bool as_bytes, PyObject* drop) {
    PooledOut out;
    if (as_bytes) out->into_bytes();
    out->put(prefix);
    Writer w(*out, mode, filter, shortxml, reg);
    w.drop_written(drop);
    if (!w.root(obj)) return py::none();
    const char* p = out->data();
    const std::size_t n = out->size();
    bool ascii = as_bytes;
    for (std::size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(p[i]) < 0x80;
    if (ascii)
        if (PyObject* whole = out->take_bytes()) return py::reinterpret_steal<py::object>(whole);
    // Bytes of anything but ASCII come from the text, which checks them as UTF-8.
    PyObject* r = ascii ? PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n))
                        : PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict");
    if (!r) throw py::error_already_set();
    py::object o = py::reinterpret_steal<py::object>(r);
    if (!as_bytes || ascii) return o;
    PyObject* b = PyUnicode_AsUTF8String(o.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(b);
}
}  // namespace

py::object write_root_text(PyObject* obj, std::string_view prefix, bool shortxml, OutMode mode,
                           bool filter, const Registry& reg) {
    return write_root_out(obj, prefix, shortxml, mode, filter, reg, false, nullptr);
}

py::object write_root_bytes(PyObject* obj, std::string_view prefix, bool shortxml, OutMode mode,
                            bool filter, const Registry& reg, PyObject* drop) {
    return write_root_out(obj, prefix, shortxml, mode, filter, reg, true, drop);
}

WriteResult write_root(PyObject* obj, bool shortxml, OutMode mode, bool filter,
                       const Registry& reg) {
    PooledOut out;
    Writer w(*out, mode, filter, shortxml, reg);
    return result(w.root(obj), *out);
}

WriteResult write_element(PyObject* name, PyObject* value, bool shortxml, OutMode mode, bool filter,
                          const Registry& reg) {
    PooledOut out;
    Writer w(*out, mode, filter, shortxml, reg);
    return result(w.element(name, {}, value), *out);
}

WriteResult write_attributes(PyObject* obj, bool shortxml, OutMode mode, bool filter,
                             const Registry& reg) {
    const Registry::Entry* e = reg.find(Py_TYPE(obj));
    Registry::Entry plain{Py_TYPE(obj), py::none(), py::str(""), ""};
    PooledOut out;
    Writer w(*out, mode, filter, shortxml, reg);
    out->lit("<w>");
    w.attributes(obj, e ? *e : plain);
    out->lit("</w>");
    return result(true, *out);
}

}  // namespace vkxml
