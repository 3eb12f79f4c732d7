// OcrXmlParser.readfile_minidom: the plainer reader over a document object
// model.  Tag names stand as written (no namespace resolution), the page
// size comes from the file alone and every box needs whole numbers.
#include <cmath>

#include "ocr.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"

namespace vkxml::ocr {

namespace {

// The first descendant of `idx` with this tag, or -1.
int32_t first_below(const Tree& t, int32_t idx, std::string_view tag) {
    const int32_t end = last_descendant(t, idx);
    for (int32_t i = idx + 1; i <= end; ++i)
        if (t.tag(t.nodes[i]) == tag) return i;
    return -1;
}

[[noreturn]] void raise_no_element() {
    vk::raise_with(PyExc_IndexError, "list index out of range");
}

// int() of an attribute; a missing one reads as the empty text.
py::object int_attr(const Tree& t, const Node& n, const char* name) {
    std::string_view v;
    if (!t.attr(n, name, v)) v = {};
    py::object out;
    if (!int_of(v, out)) {
        py::str text = decode(v);
        vk::raise_format(PyExc_ValueError, "invalid literal for int() with base 10: %R",
                         text.ptr());
    }
    return out;
}

py::object pair(py::object a, py::object b) {
    py::list l(2);
    l[0] = a;
    l[1] = b;
    return l;
}

double divide(py::handle a, py::handle b) {
    double x = PyFloat_AsDouble(a.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double y = PyFloat_AsDouble(b.ptr());
    if (y == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (y == 0) {
        vk::raise_with(PyExc_ZeroDivisionError, "division by zero");
    }
    return x / y;
}

// The box of an element from whole-number attributes, as getPosition makes
// it; false when an attribute is missing or not a whole number.
bool dom_box(const Tree& t, const Node& n, double fx, double fy, py::object& out) {
    static const char* const kNames[] = {"l", "r", "t", "b"};
    py::object v[4];
    for (int i = 0; i < 4; ++i) {
        std::string_view s;
        if (!t.attr(n, kNames[i], s) || !int_of(s, v[i])) return false;
        double d = PyLong_AsDouble(v[i].ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        double p = (i < 2 ? fx : fy) * d;
        if (!std::isfinite(p)) return false;
        v[i] = truncated(p);
    }
    out = make_box(v[0], v[2], v[1], v[3]);
    return true;
}

py::object readfile_minidom(py::object self, py::object path) {
    if (!is_regular_file(path)) return py::none();
    auto doc = std::make_shared<Doc>();
    doc->full_names = false;
    parse(read_file(fs_path(path)), *doc);
    self.attr("xmldom") = py::cast(doc);
    const Tree& t = doc->tree;
    py::object table = self.attr("pages");
    long number = 0;
    for (int32_t p = 0; p < static_cast<int32_t>(t.nodes.size()); ++p) {
        if (t.tag(t.nodes[p]) != "page") continue;
        py::dict entry;
        py::int_ key(++number);
        if (PyObject_SetItem(table.ptr(), key.ptr(), entry.ptr()) < 0)
            throw py::error_already_set();
        int32_t src = first_below(t, p, "source");
        if (src < 0) raise_no_element();
        const Node& s = t.nodes[src];
        py::object size = pair(int_attr(t, s, "sizex"), int_attr(t, s, "sizey"));
        entry["size"] = size;
        entry["dpi"] = pair(int_attr(t, s, "dpix"), int_attr(t, s, "dpiy"));
        py::object orientation = py::int_(0);
        {
            std::string_view o;
            py::object v;
            if (t.attr(s, "orientation", o) && int_of(o, v)) orientation = v;
        }
        self.attr("orientation") = orientation;
        int32_t tp = first_below(t, p, "theoreticalPage");
        if (tp < 0) raise_no_element();
        py::object ts = pair(int_attr(t, t.nodes[tp], "width"), int_attr(t, t.nodes[tp], "height"));
        entry["theoreticalsize"] = ts;
        const double fx = divide(size[py::int_(0)], ts[py::int_(0)]);
        const double fy = divide(size[py::int_(1)], ts[py::int_(1)]);
        entry["factor"] = pair(py::float_(fx), py::float_(fy));
        static const char* const kKeys[] = {"sections", "columns", "tables", "paras", "lns"};
        static const char* const kNames[] = {"section", "column", "table", "para", "ln"};
        py::list lists[5];
        for (int k = 0; k < 5; ++k) entry[kKeys[k]] = lists[k];
        py::dict words;
        entry["words"] = words;
        const int32_t end = last_descendant(t, p);
        for (int k = 0; k < 5; ++k)
            for (int32_t i = p + 1; i <= end; ++i) {
                py::object box;
                if (t.tag(t.nodes[i]) == kNames[k] && dom_box(t, t.nodes[i], fx, fy, box))
                    lists[k].append(box);
            }
        py::str turn = py::str(orientation);
        for (int32_t i = p + 1; i <= end; ++i) {
            const Node& n = t.nodes[i];
            py::object box;
            if (t.tag(n) != "wd" || !dom_box(t, n, fx, fy, box)) continue;
            py::object pos = calcrepos(box, turn, size[py::int_(0)], size[py::int_(1)]);
            if (pos.is_none()) continue;
            // The first child node: the element's text, or a child element
            // (which has no value).
            py::object text;
            if (n.has_text)
                text = decode(t.str(n.text));
            else if (n.first >= 0)
                text = py::none();
            else
                vk::raise_with(PyExc_AttributeError,
                               "'NoneType' object has no attribute 'nodeValue'");
            PyObject* list = PyDict_GetItemWithError(words.ptr(), text.ptr());
            if (!list) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::list fresh;
                words[text] = fresh;
                list = fresh.ptr();
            }
            if (PyList_Append(list, pos.ptr()) < 0) throw py::error_already_set();
        }
    }
    return py::none();
}

}  // namespace

void add_dom_methods(vk::ClassBuilder& b) {
    b.def("readfile_minidom", &readfile_minidom, py::arg("xmlfilepath"));
}

}  // namespace vkxml::ocr
