// Environment references in stored paths (see vk/paths.h).
#include "vk/paths.h"

#include "vk/module.h"
#include "vk/pyutil.h"

namespace vk {

py::object expandvars(py::handle path) {
    PyObject* o = path.ptr();
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s) {
            const std::string_view text(s, std::size_t(n));
            if (text.find_first_of("%$") == std::string_view::npos)
                return py::reinterpret_borrow<py::object>(path);
            const py::object env = vk::imported("os").attr(VK_NAME("environ"));
            auto lookup = [&env](std::string_view var) -> std::optional<std::optional<std::string>> {
                py::str key(var.data(), var.size());
                PyObject* v = PyObject_GetItem(env.ptr(), key.ptr());
                if (!v) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                    PyErr_Clear();
                    return std::optional<std::string>();
                }
                const py::object value = py::reinterpret_steal<py::object>(v);
                Py_ssize_t m = 0;
                const char* u = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &m) : nullptr;
                if (!u) {
                    PyErr_Clear();
                    return std::nullopt;  // the standard library's own way decides
                }
                return std::optional<std::string>(std::string(u, std::size_t(m)));
            };
            if (std::optional<std::string> r = expand_text(text, lookup)) return py::str(*r);
        } else {
            PyErr_Clear();
        }
    }
    return vk::imported("ntpath").attr(VK_NAME("expandvars"))(path);
}

}  // namespace vk
