/*
 * Text helpers that work on Python objects through the C API. A null result from a call becomes
 * error_already_set, so the Python exception travels on as a C++ one, and a new reference is
 * stolen into an owning object. For values outside their direct str route, split and lower call
 * the object's own method through call_method.
 */
#include "vk/text.h"

#include "vk/pyutil.h"

namespace vk {

namespace {

py::object call_method(py::handle obj, py::handle name, py::handle arg = py::handle()) {
    PyObject* r = arg ? PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr())
                      : PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object split(py::handle text, const char* sep) {
    py::str s(sep);
    if (!PyUnicode_Check(text.ptr())) return call_method(text, VK_NAME("split"), s);
    PyObject* r = PyUnicode_Split(text.ptr(), s.ptr(), -1);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str join(const char* sep, py::handle items) {
    py::str s(sep);
    PyObject* r = PyUnicode_Join(s.ptr(), items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::object lower(py::handle text) {
    // The byte path needs one byte per character, which ASCII storage gives. A str subclass may
    // override lower, so it takes the method call instead.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
        const auto* p = static_cast<const char*>(PyUnicode_DATA(text.ptr()));
        std::string low =
            ascii_lower(std::string_view(p, std::size_t(PyUnicode_GET_LENGTH(text.ptr()))));
        return py::str(low);
    }
    return call_method(text, VK_NAME("lower"));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string str_text(py::handle v, NoneAs none) {
    // With any other setting, None goes through str() and yields "None".
    if (v.is_none() && none == NoneAs::empty) return std::string();
    PyObject* s = PyObject_Str(v.ptr());
    if (!s) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(s);
    return utf8(owned);
}

}  // namespace vk
