/*
 * Converts Python values to integers, looks up attributes of the velkorn_doc module, formats
 * translated messages and prepares text for logging. The integer converters differ in strictness:
 * to_int accepts whatever int() accepts, int_or_none turns its failures into None, and
 * whole_number refuses floats. Python errors leave as C++ exceptions unless a function handles
 * them itself.
 */
#include "vk/values.h"

#include <string>
#include <string_view>

#include "logtext.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace vk {

py::object to_int(py::handle v) {
    // The exact check sends bool and other int subclasses through PyNumber_Long, so True comes
    // back as plain 1.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object to_int(py::handle v, const char* if_none) {
    if (v.is_none()) raise_with(PyExc_ValueError, if_none);
    return to_int(v);
}

namespace {

// A text of 1 to 18 ASCII digits.
bool ascii_digits(py::handle v) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    // A str holding a lone surrogate has no UTF-8 form; the pending error is cleared so that the
    // answer is simply false.
    if (!s) {
        PyErr_Clear();
        return false;
    }
    // Eighteen nines still fit in a signed 64-bit integer.
    if (n < 1 || n > 18) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

// Tries an int as it is, then __index__, then base-10 text. Under Digits::ascii "12" gives 12,
// while "-5", " 12" and "1_000" raise ValueError with the refusal text.
py::object whole_number(py::handle v, const char* refusal, Digits text) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    PyObject* o = PyNumber_Index(v.ptr());
    if (!o) {
        PyErr_Clear();
        if (PyUnicode_Check(v.ptr()) && text == Digits::ascii && !ascii_digits(v))
            raise_with(PyExc_ValueError, refusal);
        if (PyUnicode_Check(v.ptr())) o = PyLong_FromUnicodeObject(v.ptr(), 10);
        if (!o) {
            // Failed parsing has already set its own ValueError, which is kept; a value that is
            // neither an index nor text, such as 1.5, gets TypeError with the refusal.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, refusal);
            throw py::error_already_set();
        }
    }
    return py::reinterpret_steal<py::object>(o);
}

py::object int_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    try {
        return to_int(v);
    } catch (py::error_already_set& e) {
        recover(e);
        return py::none();
    }
}

py::object doc_class(py::handle name) {
    PyObject* r = PyObject_GetAttr(imported("velkorn_doc").ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object doc_class(const char* name) { return doc_class(vk::name(name)); }

py::str trf(const char* fmt) { return py::str(tr(fmt)); }

py::str trf(const char* fmt, py::tuple args) { return pformat(tr(fmt), args); }

py::str trf_one(const char* fmt, py::handle arg) {
    return pformat(tr(fmt), py::make_tuple(py::reinterpret_borrow<py::object>(arg)));
}

py::object log_text(py::handle text, Cut cut) {
    if (text.is_none()) return py::none();
    py::str str(text);
    PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::error_already_set();
    py::bytes raw = py::reinterpret_steal<py::bytes>(b);
    // This view borrows the buffer owned by raw, so raw must outlive the escaping call.
    const std::string_view bytes(PyBytes_AS_STRING(b), std::size_t(PyBytes_GET_SIZE(b)));
    std::string escaped = cut == Cut::yes ? kvq::log_value(bytes) : kvq::log_escape(bytes);
    PyObject* out = PyUnicode_DecodeUTF8(escaped.data(), Py_ssize_t(escaped.size()), "replace");
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace vk
