// Placeholders in index-field values (%Name% filled from the document's
// fields and attributes) and the escaping of text for a quoted SQL literal.
#include <Python.h>

#include <string>

#include "dbread.h"
#include "documents/docproc.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

namespace {

bool is_document(py::handle doc) {
    int r = PyObject_IsInstance(doc.ptr(), docmod().attr("VelkornDocument").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A date or a date-time (a subclass of date).
bool is_date(py::handle v) {
    const py::object date = vk::imported("datetime").attr(VK_NAME("date"));
    int r = PyObject_IsInstance(v.ptr(), date.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Py_ssize_t percent_count(py::handle txt) {
    if (!PyUnicode_Check(txt.ptr()))
        vk::raise_with(PyExc_TypeError, "placeholder text must be a str");
    return py::str(txt).attr("count")("%").cast<Py_ssize_t>();
}

// The text of a field value put in place of a placeholder: a text as it is,
// a list of texts joined with ";", and the values whose text form is fixed
// (whole numbers, truth values, none, dates and date-times) in that form.
// Any other value has no agreed text, and filling it in is an error.
py::object field_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyList_Check(v.ptr())) {
        for (py::handle item : v)
            if (!PyUnicode_Check(item.ptr()))
                vk::raise_with(PyExc_TypeError, "a list placeholder value must hold texts");
        return vk::join(";", v);
    }
    if (v.is_none() || PyLong_Check(v.ptr()) || is_date(v)) return py::str(v);
    vk::raise_with(PyExc_TypeError,
                   std::string("a placeholder cannot be filled with a value of type ") +
                       Py_TYPE(v.ptr())->tp_name);
}

py::object names_of(py::handle txt) {
    // A compiled pattern: a constant, kept where it is used.
    // per-process: a compiled pattern, made once
    static py::handle rx = py::object(vk::imported("re").attr("compile")("%(.*?)%")).release();
    return rx.attr("findall")(txt);
}

}  // namespace

py::object parse_txt(py::object self, py::object doc, py::object txt) {
    (void)self;
    if (!is_document(doc)) return txt;
    if (txt.is_none()) return py::str("");
    if (percent_count(txt) < 2) return txt;
    py::object text = txt;
    py::object fields = vk::doc(doc).fields();
    py::dict attrs = py::reinterpret_borrow<py::dict>(doc.attr("__dict__"));
    for (py::handle name : names_of(txt)) {
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
        py::object lower = vk::lower(name);
        py::object placeholder =
            py::str("%") + py::reinterpret_borrow<py::str>(name) + py::str("%");
        bool done = false;
        for (py::handle key : fields) {
            if (!PyUnicode_Check(key.ptr()) || !vk::lower(py::str(key)).equal(lower)) continue;
            text = text.attr("replace")(placeholder, field_text(vk::addfield(fields[key]).value()));
            done = true;
            break;
        }
        if (done) continue;
        if (attrs.contains(lower)) {
            text = text.attr("replace")(placeholder, py::str(attrs[lower]));
            continue;
        }
        std::string l = lower.cast<std::string>();
        if (l == "tempname" || l == "path" || l == "is_checkout")
            text = text.attr("replace")(placeholder, py::str(doc.attr(l.c_str())));
    }
    return text;
}

py::object parse_addfields(py::object self, py::object doc) {
    py::object fields = vk::doc(doc).fields();
    for (py::handle field : fields.attr("values")()) {
        py::object v = vk::addfield(field).value();
        if (PyList_Check(v.ptr())) {
            py::list items = py::reinterpret_borrow<py::list>(v);
            for (Py_ssize_t i = 0; i < py::ssize_t(py::len(items)); ++i) {
                py::object item = items[i];
                if (PyUnicode_Check(item.ptr()) && percent_count(item) >= 2)
                    items[i] = parse_txt(self, doc, item);
            }
        } else if (PyUnicode_Check(v.ptr()) && percent_count(v) >= 2) {
            vk::addfield(field).set_value(parse_txt(self, doc, v));
        }
    }
    return py::none();
}

py::object parse_sqlstring(py::object string) {
    if (!PyUnicode_Check(string.ptr()))
        vk::raise_with(PyExc_TypeError, "parse_sqlstring needs a str");
    py::object s = string.attr("replace")("\\", "\\\\");
    s = s.attr("replace")("'", "\\'");
    return s.attr("replace")("%", "%%");
}

void add_placeholder_methods(vk::ClassBuilder& b) {
    b.def("parse_txt", &parse_txt, py::arg("_doc"), py::arg("txt"));
    b.def("parse_addfields", &parse_addfields, py::arg("_doc"));
    b.def_static("parse_sqlstring", &parse_sqlstring, py::arg("string"));
}

}  // namespace vkp
