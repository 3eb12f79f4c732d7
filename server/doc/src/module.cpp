// velkorn_doc: request object, protocol vocabulary, rights, file helpers and
// the classes of the document object model.  Importing the module runs the
// steps below in this order and nothing else.
#include "doc.h"
#include "vk/pyclass.h"

namespace vkdoc {

py::object module_attr(const char* name) { return get(module(), name); }

py::object first_arg(const py::args& args) {
    if (args.empty()) vk::raise_with(PyExc_IndexError, "tuple index out of range");
    return args[0];
}

py::object module_attr(py::handle name) { return get(module(), name); }

py::object global(py::handle name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), name.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return module_attr(name);
}

}  // namespace vkdoc

VK_MODULE(velkorn_doc, m) {
    namespace py = pybind11;
    using namespace vkdoc;
    mod().module = m;

    // 1. Standard modules, then the base objects.
    vk::bind_modules(m, {"os", "sys", "logging", "decimal", "io"});
    m.attr("OrderedDict") = vk::imported("collections").attr("OrderedDict");
    vk::bind_modules(m, {"re", "time", "datetime", "velkorn_baseobj"});
    py::handle baseobj = vk::imported("velkorn_baseobj");

    // 2. Version text.
    m.attr("__version__") = vk::version;

    // 3. Load the date-time parser once on the importing thread: its lazy
    // first import is not safe when several threads parse at the same time.
    m.attr("datetime")
        .attr("datetime")
        .attr("strptime")("2013-01-31 14:42:42", "%Y-%m-%d %H:%M:%S");

    // 4.-8. Vocabularies: request types, archive and field right bits,
    // roles, field types, flags and options.
    init_reqtypes(m);
    init_arc_right_bits(m);
    init_field_right_bits(m);
    init_roles(m);
    init_vocabularies(m);

    // 9. Log output: the module logger, its handler and formatter.
    init_logging(m);

    // 10. Functions: names of files and texts, folder helpers.
    init_name_functions(m);
    init_folder_functions(m);

    // 11. Classes.  The base class is read from velkorn_baseobj now.
    // One reference is kept for the life of the process.
    mod().base_object = py::object(baseobj.attr("VelkornBaseObject")).release();
    init_kvqreq(m);
    init_search(m);
    init_rights(m);
    init_field_right(m);
    init_field_rights(m);
    init_record_classes(m);
    init_model_classes(m);

    // 12. Formatter, helpers, adaptive delay.
    init_my_formatter(m);
    init_helpers(m);
    init_dynamic_sleeptime(m);
}
