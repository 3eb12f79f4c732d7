// velkorn_xml: module for reading and writing the system's data objects in
// their XML form, the form in which the server talks with other
// applications.  Module set-up, locks, class registry and the Python-facing
// functions; the work itself is in writer.cpp, reader.cpp and forms.cpp.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ocr.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "xmlfmt.h"

namespace py = pybind11;
using namespace vkxml;

namespace {

// One of the module's plain locks, held for a scope.  Waiting happens in
// the lock's own acquire, which lets go of the GIL while it blocks.
class ModuleLock {
public:
    explicit ModuleLock(py::handle name) : lock_(module_attr(name)) {
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VK_NAME("acquire").ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    ~ModuleLock() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VK_NAME("release").ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    py::object lock_;
};

constexpr Py_ssize_t kReleaseGilAbove = 64 * 1024;

// A tree whose buffers each thread keeps for its next document: large
// documents then parse into memory that is already mapped.
// per-process: a parser's buffers, kept per thread for its next document
thread_local std::unique_ptr<Tree> t_spare;

struct PooledTree {
    std::unique_ptr<Tree> t;
    PooledTree() : t(t_spare ? std::move(t_spare) : std::make_unique<Tree>()) {}
    ~PooledTree() {
        if (!t_spare && t->buf.capacity() <= (size_t(16) << 20)) {
            t->clear();
            t_spare = std::move(t);
        }
    }
    PooledTree(const PooledTree&) = delete;
    PooledTree& operator=(const PooledTree&) = delete;
};

py::str to_str(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// _parse_nonprintable on a text: U+0000-U+0008, U+000B-U+001F and
// U+007F-U+009F go, tab and line feed stay.
py::object parse_nonprintable(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) return py::reinterpret_borrow<py::object>(s);
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    auto drop = [](Py_UCS4 c) {
        return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
    };
    Py_ssize_t i = 0;
    while (i < n && !drop(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(s);
    std::u32string out;
    out.reserve(size_t(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        Py_UCS4 c = PyUnicode_READ(kind, data, j);
        if (!drop(c)) out.push_back(c);
    }
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                            static_cast<Py_ssize_t>(out.size()));
    if (!r) {  // a failed removal leaves the text as it was
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(s);
    }
    return py::reinterpret_steal<py::object>(r);
}

// _unescape: "&#?\w+;" pieces become characters where they can.
py::object unescape(py::handle val) {
    // The pattern search of the runtime refuses anything but text.
    if (!PyUnicode_Check(val.ptr())) {
        vk::raise_format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                         Py_TYPE(val.ptr())->tp_name);
    }
    py::str s = py::reinterpret_borrow<py::str>(val);
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    auto word = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        return c == '_' || Py_UNICODE_ISALNUM(c);
    };
    py::list parts;
    Py_ssize_t done = 0, i = 0;
    while (i < n) {
        if (PyUnicode_READ(kind, data, i) != '&') {
            ++i;
            continue;
        }
        Py_ssize_t j = i + 1;
        bool hash = j < n && PyUnicode_READ(kind, data, j) == '#';
        if (hash) ++j;
        Py_ssize_t w = j;
        while (w < n && word(w)) ++w;
        if (w == j || w >= n || PyUnicode_READ(kind, data, w) != ';') {
            ++i;
            continue;
        }
        // [i, w] is one piece; the word is [j, w).
        py::object piece = s[py::slice(i, w + 1, 1)];
        py::object repl = piece;
        if (hash) {
            bool hex = PyUnicode_READ(kind, data, j) == 'x';
            py::object digits = s[py::slice(hex ? j + 1 : j, w, 1)];
            PyObject* num = PyLong_FromUnicodeObject(digits.ptr(), hex ? 16 : 10);
            if (num) {
                int overflow = 0;
                long long cp = PyLong_AsLongLongAndOverflow(num, &overflow);
                Py_DECREF(num);
                if (!overflow && cp >= 0 && cp <= 0x10FFFF) {
                    Py_UCS4 c = static_cast<Py_UCS4>(cp);
                    repl = py::reinterpret_steal<py::object>(
                        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &c, 1));
                }
            }
            PyErr_Clear();
        } else {
            py::object name = s[py::slice(i + 1, w, 1)];
            PyObject* cp = PyDict_GetItemWithError(std_objects().name2codepoint, name.ptr());
            if (cp) {
                long c = PyLong_AsLong(cp);
                Py_UCS4 u = static_cast<Py_UCS4>(c);
                repl = py::reinterpret_steal<py::object>(
                    PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &u, 1));
            }
            PyErr_Clear();
        }
        if (done < i) parts.append(s[py::slice(done, i, 1)]);
        parts.append(repl);
        i = done = w + 1;
    }
    if (done == 0) return s;
    if (done < n) parts.append(s[py::slice(done, n, 1)]);
    return py::str("").attr("join")(parts);
}

// ------------------------------------------------------------------ writer

struct Serialised {
    bool produced = false;
    std::string body;  // UTF-8
};

// The two encodings the serialiser writes itself (the name compared as
// lower case); false for any other codec.
bool direct_mode(const std::string& encoding, OutMode& mode) {
    std::string lower = encoding == "us-ascii" || encoding == "utf-8"
                            ? encoding
                            : py::str(py::str(encoding).attr("lower")()).cast<std::string>();
    if (lower != "us-ascii" && lower != "utf-8") return false;
    mode = lower == "us-ascii" ? OutMode::Ascii : OutMode::Utf8;
    return true;
}

// The root element serialised for `encoding`, as the element tree
// serialiser of the format does it: US-ASCII with character references,
// UTF-8 as it is, any other codec with its own declaration line.  `prefix`
// (a declaration of the caller's) goes in front of the text; none when the
// root makes no text.
py::object serialise(py::handle obj, const std::string& encoding, std::string_view prefix,
                     bool shortxml, bool filter, const Registry& reg) {
    OutMode mode;
    if (direct_mode(encoding, mode)) {
        // The prefix and the text made as one str.
        return write_root_text(obj.ptr(), prefix, shortxml, mode, filter, reg);
    }
    WriteResult r = write_root(obj.ptr(), shortxml, OutMode::Utf8, false, reg);
    if (!r.produced) return py::none();
    py::object text = to_str(r.text);
    py::object raw = text.attr("encode")(encoding, "xmlcharrefreplace");
    py::object body = raw.attr("decode")("utf-8");
    py::object out =
        py::str("<?xml version='1.0' encoding='{}'?>\n{}").attr("format")(encoding, body);
    if (filter) out = parse_nonprintable(out);
    return prefix.empty() ? out : py::str(std::string(prefix)) + out;
}

py::object object_to_xml(py::object obj, std::string encoding, bool shortxml, bool with_lock) {
    auto reg = registry();
    std::string_view decl = encoding == "us-ascii" ? "<?xml version=\"1.0\" encoding=\"us-ascii\"?>"
                                                   : "<?xml version=\"1.0\"?>";
    std::optional<ModuleLock> lk;
    if (with_lock) lk.emplace(VK_NAME("lock2"));
    return serialise(obj, encoding, decl, shortxml, true, *reg);
}

// create_xml_request's bytes: the request as object_to_xml writes it in
// US-ASCII (under lock2), encoded; None when it makes no text.
// `drop`: a list the caller gives up (the request's rows), whose members go
// as soon as each is written.
py::object request_bytes(py::object req, bool shortxml, PyObject* drop = nullptr) {
    auto reg = registry();
    ModuleLock lk(VK_NAME("lock2"));
    return write_root_bytes(req.ptr(), "<?xml version=\"1.0\" encoding=\"us-ascii\"?>", shortxml,
                            OutMode::Ascii, true, *reg, drop);
}

py::object object_to_xmlfile(py::object obj, py::object filename, std::string encoding,
                             bool shortxml) {
    auto reg = registry();
    ModuleLock lk(VK_NAME("lock2"));
    py::object body = serialise(obj, encoding, {}, shortxml, false, *reg);
    if (body.is_none()) return body;
    py::object doc = py::str("<?xml version='1.0' encoding='{}'?>").attr("format")(encoding) + body;
    if (PyUnicode_Check(filename.ptr())) {
        // A text file for Windows clients: the ANSI code page and CR LF.
        py::object f = vk::imported("builtins")
                           .attr("open")(filename, "w", py::arg("encoding") = "cp1252",
                                         py::arg("newline") = "\r\n");
        try {
            f.attr("write")(doc);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } else {
        filename.attr("write")(doc);
    }
    return parse_nonprintable(doc);
}

// The element-tree entry points of the writer, for callers that want
// elements: the serialiser's text parsed back into elements.
py::object elements_from(const std::string& text) {
    Tree t;
    parse(text, t, limits().max_depth + 2, false);
    return tree_to_etree(t, 0);
}

py::object object_to_etree(py::object obj, bool shortxml) {
    auto reg = registry();
    WriteResult r = write_root(obj.ptr(), shortxml, OutMode::Utf8, true, *reg);
    return r.produced ? elements_from(r.text) : py::none();
}

py::object add_element_etree(py::object elem, py::object value, bool shortxml) {
    auto reg = registry();
    WriteResult r = write_element(elem.ptr(), value.ptr(), shortxml, OutMode::Utf8, true, *reg);
    return r.produced ? elements_from(r.text) : py::none();
}

void class_attributes_etree(py::object root, py::object obj, bool shortxml) {
    auto reg = registry();
    WriteResult r = write_attributes(obj.ptr(), shortxml, OutMode::Utf8, true, *reg);
    py::object wrapper = elements_from(r.text);
    py::object append = root.attr("append");
    for (auto child : wrapper) append(child);
}

// ------------------------------------------------------------------ reader

// The reader's tree addresses its text with 32-bit offsets.
Py_ssize_t size_limit(Py_ssize_t max) { return std::min<Py_ssize_t>(max, Py_ssize_t(0xFFFFFFF0)); }
bool within_size(size_t n, Py_ssize_t max) { return static_cast<Py_ssize_t>(n) <= size_limit(max); }

void check_size(size_t n, Py_ssize_t max) {
    max = size_limit(max);
    if (static_cast<Py_ssize_t>(n) > max) {
        py::object err = py::reinterpret_borrow<py::object>(std_objects().ParseError)(
            "document too large: " + std::to_string(n) + " bytes, at most " + std::to_string(max));
        err.attr("code") = 0;
        err.attr("position") = py::make_tuple(1, 0);
        PyErr_SetObject(std_objects().ParseError, err.ptr());
        throw py::error_already_set();
    }
}

py::object xml_to_object(py::object xmlstr) {
    if (xmlstr.is_none()) return py::none();
    py::object text = xmlstr;
    if (PyBytes_Check(xmlstr.ptr())) {
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(xmlstr.ptr(), &p, &n) < 0) throw py::error_already_set();
        PyObject* s = PyUnicode_DecodeUTF8(p, n, "strict");
        if (!s) throw py::error_already_set();
        text = py::reinterpret_steal<py::object>(s);
    } else if (!PyUnicode_Check(xmlstr.ptr())) {
        return py::none();
    } else if (PyUnicode_GET_LENGTH(xmlstr.ptr()) == 0) {
        return py::none();
    }
    Py_ssize_t raw_len = 0;
    const char* raw = PyUnicode_AsUTF8AndSize(text.ptr(), &raw_len);
    if (!raw) throw py::error_already_set();
    // Control characters are removed before parsing.  The quick scanner
    // declines any text the filter would change, so a document it takes
    // needs no filter pass; the filter runs first only where the scanner
    // does not run or the size check needs the filtered size.
    std::string filtered;
    std::string_view doc(raw, size_t(raw_len));
    bool clean = false;  // `doc` is as the filter leaves it
    auto filter = [&] {
        clean = true;
        if (!needs_filter_utf8(doc)) return false;
        filtered = filter_controls_utf8(doc);
        doc = filtered;
        return true;
    };
    Limits lim = limits();
    if (!lim.quick_scan || !within_size(doc.size(), lim.max_size)) filter();
    check_size(doc.size(), lim.max_size);
    auto reg = registry();
    ModuleLock lk(VK_NAME("lock"));
    PooledTree pooled;
    Tree& t = *pooled.t;
    {
        const bool big = static_cast<Py_ssize_t>(doc.size()) > kReleaseGilAbove;
        std::unique_ptr<py::gil_scoped_release> nogil;
        if (big) nogil = std::make_unique<py::gil_scoped_release>();
        bool done = false;
        if (lim.quick_scan) {
            done = quick_parse(doc, t, lim.max_depth);
            if (!done) t.clear();
            if (!done && !clean && filter()) {
                done = quick_parse(doc, t, lim.max_depth);
                if (!done) t.clear();
            }
        }
        nogil.reset();
        if (!done) parse(doc, t, lim.max_depth, big);
    }
    Builder b(t, *reg);
    return b.build(0);
}

py::object fromstring(py::object xmlstr) {
    if (!PyUnicode_Check(xmlstr.ptr()) || PyUnicode_GET_LENGTH(xmlstr.ptr()) == 0)
        return py::none();
    std::string doc = vk::utf8(xmlstr);
    Limits lim = limits();
    check_size(doc.size(), lim.max_size);
    ModuleLock lk(VK_NAME("lock3"));
    Tree t;
    if (!lim.quick_scan || !quick_parse(doc, t, lim.max_depth)) {
        t.clear();
        parse(doc, t, lim.max_depth, static_cast<Py_ssize_t>(doc.size()) > kReleaseGilAbove);
    }
    return tree_to_etree(t, 0);
}

py::object tostring(py::object tree, py::object encoding) {
    if (tree.is_none()) return tree;
    ModuleLock lk(VK_NAME("lock4"));
    py::object root = py::hasattr(tree, "getroot") ? tree.attr("getroot")() : tree;
    py::object raw = vk::imported("xml.etree.ElementTree")
                         .attr("tostring")(root, py::arg("encoding") = encoding);
    py::object text = PyBytes_Check(raw.ptr()) ? raw.attr("decode")("utf-8") : raw;
    if (PyUnicode_Check(encoding.ptr()) &&
        PyUnicode_CompareWithASCIIString(encoding.ptr(), "us-ascii") == 0)
        return py::str("<?xml version='1.0' encoding='us-ascii'?>") + text;
    return text;
}

py::object create_elem(py::object elem) {
    auto reg = registry();
    Tree t;
    etree_to_tree(elem.ptr(), t, limits().max_depth);
    Builder b(t, *reg);
    return b.shell(0);
}

py::object set_class_attributes(py::object obj, py::object elem) {
    auto reg = registry();
    Tree t;
    etree_to_tree(elem.ptr(), t, limits().max_depth);
    Builder b(t, *reg);
    return b.fill(obj, 0);
}

py::object create_value_py(py::object value, py::object typ) {
    if (value.is_none()) return py::none();
    std::string v = vk::utf8(py::str(value));
    std::string ty = PyUnicode_Check(typ.ptr()) ? vk::utf8(typ) : std::string();
    return create_value(v.data(), v.size(), true, ty);
}

// ----------------------------------------------------------------- copies

template <typename One>
py::object copy_shape(py::handle obj, const Registry& reg, One one) {
    if (PyList_CheckExact(obj.ptr())) {
        py::list out;
        for (auto item : obj) {
            py::object c = one(item);
            if (!c.is_none()) out.append(c);
        }
        if (out.empty()) return py::none();
        return out;
    }
    if (reg.find(Py_TYPE(obj.ptr()))) return one(obj);
    return py::none();
}

// --------------------------------------------------------- request frames

// The keywords of create_request and create_xml_request, in the order of
// their parameters; the enum and the names below keep the layout they are
// written in, so that the two orders can be compared.
// clang-format off
enum Kw {
    kReqtype, kProfile, kUserid, kArcid, kData, kDatatype, kDatalen, kGdocid, kFilename,
    kFilehash, kFiledate, kParameter, kLang, kTimId, kInEditmode, kSelectedCols, kShortxml,
    kFieldsArcid, kErrortext, kRevision, kSessionid, kKeywords
};
#define VK_REQUEST_KEYWORDS                                                                     \
    "reqtype", "profile", "userid", "arcid", "data", "datatype", "datalen", "gdocid", "filename", \
        "filehash", "filedate", "parameter", "lang", "tim_id", "in_editmode", "selected_cols",   \
        "shortxml", "fields_arcid", "errortext", "revision", "sessionid"
// clang-format on

// Set on the new request only when true, in this order.
constexpr Kw kAssignedIfTrue[] = {kProfile,   kArcid,    kGdocid,     kData,         kDatatype,
                                  kDatalen,   kFilename, kFilehash,   kFiledate,     kParameter,
                                  kLang,      kTimId,    kInEditmode, kSelectedCols, kFieldsArcid,
                                  kErrortext, kRevision, kSessionid};

// A new request from the keyword values (null: the keyword's default).
py::object create_request(PyObject* const* v) {
    static const char* const names[kKeywords] = {VK_REQUEST_KEYWORDS};
    // per-process: interned names, made once
    static PyObject* interned[kKeywords] = {};
    if (!interned[0])
        for (int i = 0; i < kKeywords; ++i) interned[i] = vk::intern(names[i]).ptr();
    auto reg = registry();
    if (!reg->request_cls) vk::raise_with(PyExc_TypeError, "kvqReq is not registered");
    py::object req = reg->request_cls();
    auto set = [&](Kw k, PyObject* value) {
        if (PyObject_SetAttr(req.ptr(), interned[k], value) < 0) throw py::error_already_set();
    };
    set(kReqtype, v[kReqtype] ? v[kReqtype] : VK_NAME("").ptr());
    py::int_ zero(0);
    set(kUserid, v[kUserid] ? v[kUserid] : zero.ptr());
    for (Kw k : kAssignedIfTrue)
        if (v[k] && vk::truthy(v[k])) set(k, v[k]);
    return req;
}

}  // namespace

namespace {

// The short form (empty values left out) is the default of every writing
// call.
constexpr bool kShortXml = true;

// The standard modules, the expat parser and the system's modules, imported
// before anything uses them.
void import_modules(py::module_& m) {
    for (const char* name : {"os", "datetime", "io", "base64", "decimal", "codecs"})
        vk::imported(name);
    m.attr("eTree") = vk::imported("xml.etree.ElementTree");
    py::object expat;
    try {
        expat = vk::imported("xml.parsers.expat");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        try {
            expat = vk::imported("pyexpat");
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_ImportError)) throw;
            vk::raise_with(PyExc_ImportError,
                           "No module named expat; use SimpleXMLTreeBuilder instead");
        }
    }
    for (const char* name : {"re", "html.entities", "collections", "threading"}) vk::imported(name);
    init_std();
}

// The locks, the writing default and the limits of the reader.
void init_settings(py::module_& m) {
    // The four plain locks.
    py::object Lock = vk::imported("threading").attr("Lock");
    for (const char* name : {"lock", "lock2", "lock3", "lock4"}) m.attr(name) = Lock();

    // The runtime's date parser imports its helpers on first use; do it
    // here, once, before threads use it.
    vk::imported("datetime")
        .attr("datetime")
        .attr("strptime")("2013-01-31 14:42:42", "%Y-%m-%d %H:%M:%S");
    m.attr("SHORTXML") = kShortXml;

    // Limits of the reader and of the walkers over object graphs.
    m.attr("XML_MAX_DEPTH") = 256;
    m.attr("XML_MAX_SIZE") = Py_ssize_t(256) << 20;
    // Plain documents are scanned without expat; false sends every
    // document through expat.
    m.attr("XML_QUICK_SCAN") = true;
    // Reads a search in the clients' "fav" form (an element tree element,
    // and whether its members carry their `typ`) into a VelkornSearch; set
    // by the search processing, which owns that vocabulary.  None: such an
    // element is read like any other.
    m.attr("FAV_READER") = py::none();
}

// The class registry: the classes the format knows, in their order.
void init_registry(py::module_& m) {
    py::object doc = vk::imported("velkorn_doc");
    py::object con = vk::imported("velkorn_con");
    static const char* const kClassOrder[] = {"VelkornFulltext",
                                              "VelkornDocument",
                                              "VelkornAddfield",
                                              "kvqReq",
                                              "VelkornWorkflow",
                                              "VelkornCon",
                                              "VelkornConnections",
                                              "VelkornEmail",
                                              "VelkornAttachment",
                                              "VelkornAnnotation",
                                              "VelkornTask",
                                              "VelkornParameter",
                                              "VelkornStream",
                                              "VelkornRect",
                                              "VelkornHistory",
                                              "VelkornConditionObject",
                                              "VelkornConditionSet",
                                              "VelkornDLM",
                                              "VelkornUser",
                                              "VelkornGroup",
                                              "VelkornBarcode",
                                              "VelkornSvnField",
                                              "VelkornNotification",
                                              "VelkornGetField",
                                              "VelkornDocClass",
                                              "VelkornRights",
                                              "VelkornSearch",
                                              "VelkornStatefield",
                                              "VelkornArchive",
                                              "VelkornFieldRight",
                                              "VelkornFieldRights",
                                              "VelkornADEntry",
                                              "VelkornPredictionResult",
                                              "VelkornGridConfig",
                                              "VelkornColumnConfig"};
    static const char* const kNameOrder[] = {"VelkornCon",
                                             "VelkornConnections",
                                             "VelkornFulltext",
                                             "VelkornEmail",
                                             "VelkornAttachment",
                                             "VelkornAnnotation",
                                             "VelkornWorkflow",
                                             "VelkornTask",
                                             "VelkornParameter",
                                             "VelkornConditionObject",
                                             "VelkornConditionSet",
                                             "VelkornHistory",
                                             "VelkornDocument",
                                             "VelkornAddfield",
                                             "kvqReq",
                                             "VelkornStream",
                                             "VelkornRect",
                                             "VelkornUser",
                                             "VelkornGroup",
                                             "VelkornBarcode",
                                             "VelkornSvnField",
                                             "VelkornNotification",
                                             "VelkornGetField",
                                             "VelkornDocClass",
                                             "VelkornRights",
                                             "VelkornSearch",
                                             "VelkornStatefield",
                                             "VelkornArchive",
                                             "VelkornFieldRight",
                                             "VelkornFieldRights",
                                             "VelkornDLM",
                                             "VelkornADEntry",
                                             "VelkornPredictionResult",
                                             "VelkornGridConfig",
                                             "VelkornColumnConfig"};
    py::list classes;
    for (const char* name : kClassOrder) {
        std::string_view n(name);
        py::object& from = (n == "VelkornCon" || n == "VelkornConnections") ? con : doc;
        classes.append(from.attr(name));
    }
    for (const char* name : kNameOrder) classes.append(py::str(name));
    classes.append(py::str("fav"));
    m.attr("KVQCLASSES") = classes;
}

// The functions of the format.
namespace {

// Objects to and from XML text, trees and dicts.
void init_conversions(py::module_& m) {
    const bool shortxml = kShortXml;
    m.def(
        "_add_element_json",
        [](py::object obj) {
            auto reg = registry();
            return add_element_json(obj, *reg, 1);
        },
        py::arg("obj"));
    m.def(
        "obj_to_dict",
        [](py::object obj, py::object log) {
            auto reg = registry();
            return obj_to_dict(obj, log, *reg, 1);
        },
        py::arg("obj"), py::arg("log") = py::none());
    m.def("xml_to_object", &xml_to_object, py::arg("xmlstr"));
    vk::def_one_or_full(m, "xml_to_object", [](py::handle s) {
        return xml_to_object(py::reinterpret_borrow<py::object>(s));
    });
    m.def("fromstring", &fromstring, py::arg("xmlstr"));
    m.def("tostring", &tostring, py::arg("tree"), py::arg("encoding") = "us-ascii");
    m.def("_create_elem", &create_elem, py::arg("elem"));
    m.def("_create_value", &create_value_py, py::arg("value"), py::arg("typ"));
    m.def("_set_class_attributes", &set_class_attributes, py::arg("obj"), py::arg("elem"));
    m.def("_unescape", &unescape, py::arg("val"));
    m.def("_parse_nonprintable", &parse_nonprintable, py::arg("string"));
    m.def("object_to_xml", &object_to_xml, py::arg("obj"), py::arg("encoding") = "us-ascii",
          py::arg("shortxml") = shortxml, py::arg("with_lock") = true);
    m.def("object_to_xmlfile", &object_to_xmlfile, py::arg("obj"), py::arg("filename"),
          py::arg("encoding") = "us-ascii", py::arg("shortxml") = shortxml);
    m.def("_object_to_xml", &object_to_etree, py::arg("obj"), py::arg("shortxml"));
    m.def("_get_class_attributes", &class_attributes_etree, py::arg("root"), py::arg("obj"),
          py::arg("shortxml"));
    m.def("_add_element", &add_element_etree, py::arg("elem"), py::arg("value"),
          py::arg("shortxml"));
}

// Copies of objects, and objects and values made from elements.
void init_copies(py::module_& m) {
    m.def(
        "copy_velkornobj_xml",
        [](py::object obj) {
            auto reg = registry();
            return copy_shape(obj, *reg, [](py::handle one) {
                py::object text =
                    object_to_xml(py::reinterpret_borrow<py::object>(one), "us-ascii", true, true);
                return xml_to_object(text);
            });
        },
        py::arg("_obj"));
    m.def(
        "copy_velkornobj",
        [](py::object obj) {
            auto reg = registry();
            const Registry& r = *reg;
            return copy_shape(obj, r, [&r](py::handle one) { return copy_obj(one, r, 1); });
        },
        py::arg("_obj"));
    m.def(
        "_copy_obj",
        [](py::object obj) {
            auto reg = registry();
            return copy_obj(obj, *reg, 1);
        },
        py::arg("_obj"));
    m.def(
        "_get_value",
        [](py::object elem) {
            auto reg = registry();
            return get_value(elem, *reg, 1);
        },
        py::arg("_elem"));
    m.def(
        "_create_obj",
        [](py::object obj) {
            auto reg = registry();
            return create_obj(obj, *reg);
        },
        py::arg("_obj"));
}

// Requests made from their values, as objects or as XML.
void init_request_makers(py::module_& m) {
    const bool shortxml = kShortXml;
    // Both take keywords only on the server's paths; the full functions
    // (positional values, pybind11's conversions and errors) stay for any
    // other call.
    auto request_args = [&](auto&& fn, const char* name) {
        m.def(name, fn, py::arg("reqtype") = "", py::arg("profile") = py::none(),
              py::arg("userid") = 0, py::arg("arcid") = py::none(), py::arg("data") = py::none(),
              py::arg("datatype") = py::none(), py::arg("datalen") = py::none(),
              py::arg("gdocid") = py::none(), py::arg("filename") = py::none(),
              py::arg("filehash") = py::none(), py::arg("filedate") = py::none(),
              py::arg("parameter") = py::none(), py::arg("lang") = py::none(),
              py::arg("tim_id") = py::none(), py::arg("in_editmode") = py::none(),
              py::arg("selected_cols") = py::none(), py::arg("shortxml") = shortxml,
              py::arg("fields_arcid") = py::none(), py::arg("errortext") = py::none(),
              py::arg("revision") = py::none(), py::arg("sessionid") = py::none());
    };
    using O = py::object;
    request_args(
        [](O reqtype, O profile, O userid, O arcid, O data, O datatype, O datalen, O gdocid,
           O filename, O filehash, O filedate, O parameter, O lang, O tim_id, O in_editmode,
           O selected_cols, O shortxml_, O fields_arcid, O errortext, O revision, O sessionid) {
            PyObject* const v[kKeywords] = {
                reqtype.ptr(),   profile.ptr(),      userid.ptr(),      arcid.ptr(),
                data.ptr(),      datatype.ptr(),     datalen.ptr(),     gdocid.ptr(),
                filename.ptr(),  filehash.ptr(),     filedate.ptr(),    parameter.ptr(),
                lang.ptr(),      tim_id.ptr(),       in_editmode.ptr(), selected_cols.ptr(),
                shortxml_.ptr(), fields_arcid.ptr(), errortext.ptr(),   revision.ptr(),
                sessionid.ptr()};
            return create_request(v);
        },
        "create_request");
    vk::def_keywords_or_full(m, "create_request", {VK_REQUEST_KEYWORDS},
                             [](PyObject* const* v) { return create_request(v); });
    request_args(
        [](O reqtype, O profile, O userid, O arcid, O data, O datatype, O datalen, O gdocid,
           O filename, O filehash, O filedate, O parameter, O lang, O tim_id, O in_editmode,
           O selected_cols, bool shortxml_, O fields_arcid, O errortext, O revision,
           O sessionid) -> py::object {
            PyObject* const v[kKeywords] = {reqtype.ptr(),       profile.ptr(),  userid.ptr(),
                                            arcid.ptr(),         data.ptr(),     datatype.ptr(),
                                            datalen.ptr(),       gdocid.ptr(),   filename.ptr(),
                                            filehash.ptr(),      filedate.ptr(), parameter.ptr(),
                                            lang.ptr(),          tim_id.ptr(),   in_editmode.ptr(),
                                            selected_cols.ptr(), nullptr,        fields_arcid.ptr(),
                                            errortext.ptr(),     revision.ptr(), sessionid.ptr()};
            return request_bytes(create_request(v), shortxml_);
        },
        "create_xml_request");
    // The bytes create_xml_request makes, of a request made by create_request
    // (a member set on it since is written as well); the members of `drop`,
    // a list the caller gives up (a large answer's rows), are let go as each
    // is written, so that they and the answer are not held whole at once.
    m.def(
        "_request_bytes",
        [](py::object req, bool shortxml, py::object drop) {
            return request_bytes(std::move(req), shortxml, drop.is_none() ? nullptr : drop.ptr());
        },
        py::arg("req"), py::arg("shortxml") = shortxml, py::arg("drop") = py::none());
    vk::def_keywords_or_full(m, "create_xml_request", {VK_REQUEST_KEYWORDS},
                             [shortxml](PyObject* const* v) -> py::object {
                                 PyObject* s = v[kShortxml];
                                 // Any other value takes the full function's conversion.
                                 if (s && s != Py_True && s != Py_False) return py::object();
                                 return request_bytes(create_request(v),
                                                      s ? s == Py_True : shortxml);
                             });
}

}  // namespace

void init_format(py::module_& m) {
    init_conversions(m);
    init_copies(m);
    init_request_makers(m);
}

}  // namespace

VK_MODULE(velkorn_xml, m) {
    mod().module = m.ptr();
    m.doc() =
        "Reading and writing the system's data objects in their XML form, needed for "
        "the communication with other applications.";

    import_modules(m);  // 1-3
    init_settings(m);   // 4-6
    init_registry(m);   // 7
    init_format(m);     // 8
    // 9: the OCR result reader.
    init_ocr_parser(m);
}
