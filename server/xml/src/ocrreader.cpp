// OcrXmlParser: the class, its constructor and the reader that fills the
// page table from a result file or its text.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "ocr.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"

namespace vkxml {
namespace ocr {

namespace {

py::object none() { return py::none(); }

void set_item(py::handle d, const char* key, py::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// A number read as float() reads it.  Plain ASCII forms go through
// from_chars (locale-free, correctly rounded like float()); anything else
// (white space, underscores, signs, "inf") goes to float() itself.
double float_of(std::string_view s) {
    bool plain = !s.empty() && s[0] != '+';
    for (char ch : s)
        if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' ||
              ch == '+')) {
            plain = false;
            break;
        }
    if (plain) {
        double v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
    }
    py::str text = decode(s);
    PyObject* f = PyFloat_FromString(text.ptr());
    if (!f) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// The state of the page being read; the page entry in `pages` is brought up
// to date whenever a value changes.
struct Page {
    py::dict entry;
    py::object sections, columns, tables, paras, lns, words;
    py::object resx, resy;   // the page's resolution pair, or none
    py::object orientation;  // the entry's "orientation"
    py::object size;         // the entry's "size"
    bool has_factor = false;
    double fx = 0, fy = 0;
    // The same, in the form the hot path wants: the orientation as a number
    // (-1 for one that cannot be turned), the size as integers if it is a
    // pair of ints that fit.
    int turn = 0;
    py::object sx, sy;
    // Word lists by the raw text of their words (borrowed: `words` holds them).
    std::unordered_map<std::string_view, PyObject*> lists;
    bool small_size = false;
    long long sxi = 0, syi = 0;

    void set_orientation(py::str o) {
        orientation = o;
        turn = -1;
        for (int v : {0, 90, 180, 270})
            if (PyUnicode_CompareWithASCIIString(o.ptr(), std::to_string(v).c_str()) == 0) turn = v;
    }
    void set_size(py::object s) {
        size = s;
        sx = s[py::int_(0)];
        sy = s[py::int_(1)];
        int o1 = 0, o2 = 0;
        small_size = PyLong_CheckExact(sx.ptr()) && PyLong_CheckExact(sy.ptr());
        if (small_size) {
            sxi = PyLong_AsLongLongAndOverflow(sx.ptr(), &o1);
            syi = PyLong_AsLongLongAndOverflow(sy.ptr(), &o2);
            small_size = !o1 && !o2 && !PyErr_Occurred();
        }
    }
};

const char* const kLayoutNames[] = {"section", "column", "table", "para", "ln"};

py::object new_list() {
    PyObject* l = PyList_New(0);
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(l);
}

void new_page(Page& pg) {
    py::dict e;
    pg.sections = new_list();
    pg.set_orientation(py::str("0"));
    pg.columns = new_list();
    pg.tables = new_list();
    pg.paras = new_list();
    pg.lns = new_list();
    pg.words = py::dict();
    pg.size = none();
    set_item(e, "sections", pg.sections);
    set_item(e, "orientation", pg.orientation);
    set_item(e, "columns", pg.columns);
    set_item(e, "tables", pg.tables);
    set_item(e, "paras", pg.paras);
    set_item(e, "lns", pg.lns);
    set_item(e, "words", pg.words);
    set_item(e, "size", none());
    set_item(e, "dpi", none());
    set_item(e, "theoreticalsize", none());
    set_item(e, "factor", none());
    pg.entry = e;
}

// The (width, height) pair of page `index` from `resolution`: exactly two
// values, or none for both when anything about it fails.
void resolution_pair(py::handle resolution, Py_ssize_t index, Page& pg) {
    pg.resx = none();
    pg.resy = none();
    if (resolution.is_none()) return;
    py::object key = py::int_(index);
    PyObject* item = PyObject_GetItem(resolution.ptr(), key.ptr());
    if (!item) {
        PyErr_Clear();
        return;
    }
    py::object it = py::reinterpret_steal<py::object>(item);
    PyObject* iter = PyObject_GetIter(it.ptr());
    if (!iter) {
        PyErr_Clear();
        return;
    }
    py::object own = py::reinterpret_steal<py::object>(iter);
    PyObject* a = PyIter_Next(iter);
    PyObject* b = a ? PyIter_Next(iter) : nullptr;
    PyObject* c = b ? PyIter_Next(iter) : nullptr;
    py::object oa = py::reinterpret_steal<py::object>(a), ob = py::reinterpret_steal<py::object>(b),
               oc = py::reinterpret_steal<py::object>(c);
    if (PyErr_Occurred() || !a || !b || c) {
        PyErr_Clear();
        return;
    }
    pg.resx = oa;
    pg.resy = ob;
}

// A pair of integers from two attributes, or false.
bool int_pair(const Tree& t, const Node& n, const char* a, const char* b, py::object& out) {
    std::string_view va, vb;
    py::object ia, ib;
    if (!t.attr(n, a, va) || !int_of(va, ia)) return false;
    if (!t.attr(n, b, vb) || !int_of(vb, ib)) return false;
    py::list l(2);
    l[0] = ia;
    l[1] = ib;
    out = l;
    return true;
}

void on_source(const Tree& t, const Node& n, Page& pg) {
    if (!pg.resx.is_none() && !pg.resy.is_none()) {
        py::list size(2);
        size[0] = pg.resx;
        size[1] = pg.resy;
        pg.set_size(size);
        set_item(pg.entry, "size", size);
    } else {
        py::object size;
        if (int_pair(t, n, "sizex", "sizey", size)) {
            pg.set_size(size);
            set_item(pg.entry, "size", size);
        }
    }
    py::object dpi;
    if (int_pair(t, n, "dpix", "dpiy", dpi)) set_item(pg.entry, "dpi", dpi);
    std::string_view o;
    if (t.attr(n, "orientation", o)) {
        pg.set_orientation(decode(o));
        set_item(pg.entry, "orientation", pg.orientation);
    }
}

// size[i] as a double, or false.
bool size_value(const Page& pg, int i, double& out) {
    if (pg.size.is_none()) return false;
    PyObject* v = PySequence_GetItem(pg.size.ptr(), i);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AsDouble(v);
    Py_DECREF(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool as_double(py::handle o, double& out) {
    out = PyFloat_AsDouble(o.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Failures of this step are not reported: what it stored stays.
void on_theoretical_page(const Tree& t, const Node& n, Page& pg) {
    py::object offx = py::int_(0), offy = py::int_(0);
    std::string_view v;
    if (t.attr(n, "offsetX", v) && !int_of(v, offx)) return;
    if (t.attr(n, "offsetY", v) && !int_of(v, offy)) return;
    py::object w, h;
    if (!t.attr(n, "width", v) || !int_of(v, w)) return;
    if (!t.attr(n, "height", v) || !int_of(v, h)) return;
    PyObject* ew = PyNumber_Subtract(w.ptr(), offx.ptr());
    PyObject* eh = PyNumber_Subtract(h.ptr(), offy.ptr());
    py::object extw = py::reinterpret_steal<py::object>(ew),
               exth = py::reinterpret_steal<py::object>(eh);
    if (!ew || !eh) {
        PyErr_Clear();
        return;
    }
    const bool turned = PyUnicode_Check(pg.orientation.ptr()) &&
                        (PyUnicode_CompareWithASCIIString(pg.orientation.ptr(), "90") == 0 ||
                         PyUnicode_CompareWithASCIIString(pg.orientation.ptr(), "270") == 0);
    py::list ts(2);
    ts[0] = turned ? exth : extw;
    ts[1] = turned ? extw : exth;
    set_item(pg.entry, "theoreticalsize", ts);
    // For a turned page the image's height runs along the page's width.
    const int ix = turned ? 1 : 0, iy = turned ? 0 : 1;
    double s0, s1, d0, d1;
    if (!size_value(pg, ix, s0) || !as_double(ts[ix], d0) || d0 == 0) return;
    if (!size_value(pg, iy, s1) || !as_double(ts[iy], d1) || d1 == 0) return;
    pg.fx = s0 / d0;
    pg.fy = s1 / d1;
    pg.has_factor = true;
    py::list f(2);
    f[0] = py::float_(pg.fx);
    f[1] = py::float_(pg.fy);
    set_item(pg.entry, "factor", f);
}

[[noreturn]] void raise_key(const char* key) {
    PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
    throw py::error_already_set();
}

// The four scaled coordinates l, t, r, b of an element, as int() makes
// them from float(attribute) * factor, one after the other.
void scaled(const Tree& t, const Node& n, const Page& pg, double out[4]) {
    static const char* const kKeys[] = {"l", "t", "r", "b"};
    // One pass over the attributes finds all four.
    std::string_view found[4];
    bool have[4] = {false, false, false, false};
    for (uint32_t a = n.attr_begin; a < n.attr_end; ++a) {
        const Span name = t.attrs[a].name;
        if (name.len != 1) continue;
        const char c = t.buf[name.off];
        const int k = c == 'l' ? 0 : c == 't' ? 1 : c == 'r' ? 2 : c == 'b' ? 3 : -1;
        if (k >= 0 && !have[k]) {
            found[k] = t.str(t.attrs[a].value);
            have[k] = true;
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (!have[k]) raise_key(kKeys[k]);
        const std::string_view v = found[k];
        double d = float_of(v);
        if (!pg.has_factor)
            vk::raise_with(PyExc_TypeError, "'NoneType' object is not subscriptable");
        double p = d * ((k & 1) ? pg.fy : pg.fx);
        if (!std::isfinite(p)) truncated(p);  // raises as int() does
        out[k] = std::trunc(p);
    }
}

// Pixel coordinates repeat a lot within one file: each value below the
// bound is made once per read and shared (ints are immutable, so nobody can
// tell), which halves the objects a read makes.
class Ints {
public:
    ~Ints() {
        for (PyObject* o : cache_) Py_XDECREF(o);
    }
    py::object get(long long v) {
        if (v >= 0 && v < kBound) {
            if (cache_.empty()) cache_.assign(kBound, nullptr);
            PyObject*& slot = cache_[size_t(v)];
            if (!slot && !(slot = PyLong_FromLongLong(v))) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(slot);
        }
        PyObject* o = PyLong_FromLongLong(v);
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }
    // int() of a finite, truncated double.
    py::object of(double t) {
        return std::fabs(t) < 4.0e18 ? get(static_cast<long long>(t)) : truncated(t);
    }

private:
    static constexpr long long kBound = 1 << 14;
    std::vector<PyObject*> cache_;
};
// per-process: a reader's buffer, per thread
thread_local Ints* t_ints = nullptr;

py::object long_of(long long v) { return t_ints->get(v); }

py::object box_of(const double c[4]) {
    return make_box(t_ints->of(c[0]), t_ints->of(c[1]), t_ints->of(c[2]), t_ints->of(c[3]));
}

py::object scaled_box(const Tree& t, const Node& n, const Page& pg) {
    double c[4];
    scaled(t, n, pg, c);
    return box_of(c);
}

// The word's position: its box turned by the page orientation, as
// calcrepos does it; integer arithmetic where everything fits.
py::object word_position(const Tree& t, const Node& n, const Page& pg) {
    double c[4];
    scaled(t, n, pg, c);
    if (pg.turn == 0) return box_of(c);
    if (pg.turn < 0) return py::none();
    constexpr double kFit = 4.0e18;
    bool fits = pg.small_size;
    for (double v : c) fits = fits && std::fabs(v) < kFit;
    if (fits) {
        long long l = (long long)c[0], tp = (long long)c[1], r = (long long)c[2],
                  b = (long long)c[3];
        long long o[4];
        bool ovf = false;
        auto sub = [&](long long a, long long z) {
            long long res;
            ovf |= __builtin_sub_overflow(a, z, &res);
            return res;
        };
        if (pg.turn == 270) {
            o[0] = sub(pg.sxi, b);
            o[1] = l;
            o[2] = sub(pg.sxi, tp);
            o[3] = r;
        } else if (pg.turn == 90) {
            o[0] = tp;
            o[1] = sub(pg.syi, r);
            o[2] = b;
            o[3] = sub(pg.syi, l);
        } else {
            o[0] = sub(pg.sxi, r);
            o[1] = sub(pg.syi, b);
            o[2] = sub(pg.sxi, l);
            o[3] = sub(pg.syi, tp);
        }
        if (!ovf) return make_box(long_of(o[0]), long_of(o[1]), long_of(o[2]), long_of(o[3]));
    }
    return calcrepos(box_of(c), pg.orientation, pg.size.is_none() ? none() : pg.sx,
                     pg.size.is_none() ? none() : pg.sy);
}

// A byte that cannot be (part of) white space at the edge of a text: the
// text needs no trimming when both its ends are such bytes.
bool plain_edge(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7F;
}

// The word of a `wd` element: its own text, or the joined own texts of its
// children; trimmed.  Empty when the element is to be passed over.
py::object word_text(const Tree& t, const Node& n) {
    py::str text;
    if (n.has_text && n.text.len > 0) {
        text = decode(t.str(n.text));
    } else {
        std::string joined;
        int i = 0;
        for (int32_t c = n.first; c >= 0; c = t.nodes[c].next, ++i) {
            const Node& ch = t.nodes[c];
            if (!ch.has_text) {
                vk::raise_format(PyExc_TypeError,
                                 "sequence item %d: expected str instance, NoneType found", i);
            }
            joined.append(t.str(ch.text));
        }
        text = decode(joined);
    }
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    if (len == 0) return text;
    if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), 0)) ||
        Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), len - 1)))
        return text.attr("strip")();
    return text;
}

void walk_page(const Tree& t, int32_t page, Page& pg) {
    const int32_t end = last_descendant(t, page);
    for (int32_t i = page; i <= end; ++i) {
        const Node& n = t.nodes[i];
        std::string_view tag = t.tag(n);
        if (ends_with(tag, "source")) {
            on_source(t, n, pg);
        } else if (ends_with(tag, "theoreticalPage")) {
            on_theoretical_page(t, n, pg);
        } else if (ends_with(tag, "wd")) {
            // A word's own text seen before on this page finds its list by
            // its bytes, without making and hashing the text again.
            std::string_view own = n.has_text ? t.str(n.text) : std::string_view();
            const bool plain = !own.empty() && plain_edge(own.front()) && plain_edge(own.back());
            py::object positions;
            if (plain) {
                auto it = pg.lists.find(own);
                if (it != pg.lists.end())
                    positions = py::reinterpret_borrow<py::object>(it->second);
            }
            if (!positions) {
                py::object text = word_text(t, n);
                if (PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
                PyObject* list = PyDict_GetItemWithError(pg.words.ptr(), text.ptr());
                if (list) {
                    positions = py::reinterpret_borrow<py::object>(list);
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    positions = new_list();
                    if (PyDict_SetItem(pg.words.ptr(), text.ptr(), positions.ptr()) < 0)
                        throw py::error_already_set();
                }
                if (plain) pg.lists.emplace(own, positions.ptr());
            }
            py::object pos = word_position(t, n, pg);
            if (PyList_Append(positions.ptr(), pos.ptr()) < 0) throw py::error_already_set();
        } else {
            for (int k = 0; k < 5; ++k) {
                if (!ends_with(tag, kLayoutNames[k])) continue;
                py::object box = scaled_box(t, n, pg);
                py::object list = k == 0   ? pg.sections
                                  : k == 1 ? pg.columns
                                  : k == 2 ? pg.tables
                                  : k == 3 ? pg.paras
                                           : pg.lns;
                if (PyList_Append(list.ptr(), box.ptr()) < 0) throw py::error_already_set();
                break;
            }
        }
    }
}

py::object readfile(py::object self, py::object path, py::object removens, py::object resolution) {
    self.attr("xmlfilepath") = path;
    self.attr("t") = none();
    auto doc = std::make_shared<Doc>();
    try {
        if (is_regular_file(path)) {
            if (vk::truthy(removens)) remove_ns(path);
            // The file's bytes are needed only while parsing: one buffer
            // per thread serves every read.
            // per-process: a reader's buffer, per thread
            thread_local std::string bytes;
            read_file(fs_path(path), bytes);
            parse(bytes, *doc);
            if (bytes.capacity() > (size_t(32) << 20)) std::string().swap(bytes);
        } else {
            if (!PyUnicode_Check(path.ptr())) return py::bool_(false);
            PyObject* enc = PyUnicode_AsEncodedString(path.ptr(), "utf-16", "strict");
            if (!enc) throw py::error_already_set();
            py::bytes raw = py::reinterpret_steal<py::bytes>(enc);
            doc->whole = false;
            parse(std::string_view(raw), *doc);
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::bool_(false);
    } catch (std::exception&) {
        return py::bool_(false);
    }
    self.attr("t") = py::cast(doc);
    const Tree& t = doc->tree;
    std::vector<int32_t> pages = find_pages(t);
    py::object table = self.attr("pages");
    Py_ssize_t counter = 0;
    Ints ints;
    struct Scope {
        Ints* prev;
        explicit Scope(Ints* now) : prev(t_ints) { t_ints = now; }
        ~Scope() { t_ints = prev; }
    } scope(&ints);
    for (int32_t p : pages) {
        Page pg;
        resolution_pair(resolution, counter, pg);
        ++counter;
        new_page(pg);
        py::int_ number(counter);
        if (PyObject_SetItem(table.ptr(), number.ptr(), pg.entry.ptr()) < 0)
            throw py::error_already_set();
        walk_page(t, p, pg);
    }
    return none();
}

std::string describe(const Doc& d) {
    std::string kind = d.whole ? "document" : "element";
    std::string root = d.tree.nodes.empty() ? "" : std::string(d.tree.tag(d.tree.nodes[0]));
    return "<OcrTree " + kind + " " + root + ">";
}

}  // namespace

void add_reader_methods(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object self) {
        self.attr("pages") = py::dict();
        self.attr("xmldom") = py::none();
        self.attr("t") = py::none();
    });
    b.def("readfile", &readfile, py::arg("xmlfilepath"), py::arg("removens") = false,
          py::arg("resolution") = py::none());
    b.def(
        "remove_ns", [](py::object, py::object path) { remove_ns(path); }, py::arg("xmlfilepath"));
    b.def(
        "calcrepos",
        [](py::object, py::object absposition, py::object orientation, py::object sizex,
           py::object sizey) { return calcrepos(absposition, orientation, sizex, sizey); },
        py::arg("absposition"), py::arg("orientation"), py::arg("sizex"), py::arg("sizey"));
}

}  // namespace ocr

void init_ocr_parser(py::module_& m) {
    // The parsed document that `t` and `xmldom` hold: opaque to callers.
    py::class_<ocr::Doc, ocr::DocPtr>(m, "OcrTree")
        .def_property_readonly("whole", [](const ocr::Doc& d) { return d.whole; })
        .def("__repr__", [](const ocr::Doc& d) { return ocr::describe(d); });
    vk::ClassBuilder b(m, "OcrXmlParser");
    b.attr("DOCUMENT_NS", py::str(ocr::kDocumentNs));
    b.attr("XSI_NS", py::str(ocr::kXsiNs));
    ocr::add_reader_methods(b);
    ocr::add_query_methods(b);
    ocr::add_dom_methods(b);
    ocr::add_rewrite_methods(b);
    b.finish();
}

}  // namespace vkxml
