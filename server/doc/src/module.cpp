// velkorn_doc: request object, protocol vocabulary, rights, file helpers and
// the classes of the document object model.  Importing the module runs the
// steps below in this order and nothing else.
#include "doc.h"

namespace vkdoc {

namespace {
PyObject* g_module = nullptr;
PyObject* g_base = nullptr;
}  // namespace

py::handle module() { return g_module; }
void set_module(py::handle m) { g_module = m.ptr(); }
py::handle base_object() { return g_base; }
void set_base_object(py::handle cls) { g_base = cls.ptr(); }

py::object module_attr(const char* name) { return get(module(), name); }

py::object first_arg(const py::args& args) {
    if (args.empty()) throw py::index_error("tuple index out of range");
    return args[0];
}

py::object module_attr(py::handle name) { return get(module(), name); }

Defaults& Defaults::add(const char* name, Def d) {
    Entry e{vk::intern(name).ptr(), nullptr, nullptr, Kind::Shared};
    switch (d) {
        case Def::List: e.kind = Kind::List; break;
        case Def::Dict: e.kind = Kind::Dict; break;
        // None, False, 0 and "" are immutable: one object serves all.
        default: e.shared = make_default(d).release().ptr(); break;
    }
    entries_.push_back(e);
    return *this;
}

Defaults& Defaults::add(const char* name, Maker make) {
    entries_.push_back({vk::intern(name).ptr(), nullptr, make, Kind::Make});
    return *this;
}

void Defaults::apply(py::handle self) const {
    PyObject* obj = self.ptr();
    for (const Entry& e : entries_) {
        int rc;
        switch (e.kind) {
            case Kind::Shared:
                rc = PyObject_SetAttr(obj, e.name, e.shared);
                break;
            case Kind::Make:
                rc = PyObject_SetAttr(obj, e.name, e.make().ptr());
                break;
            default: {
                PyObject* fresh = e.kind == Kind::List ? PyList_New(0) : PyDict_New();
                if (!fresh) throw py::error_already_set();
                rc = PyObject_SetAttr(obj, e.name, fresh);
                Py_DECREF(fresh);
            }
        }
        if (rc != 0) throw py::error_already_set();
    }
}

py::object make_default(Def d) {
    switch (d) {
        case Def::False: return py::bool_(false);
        case Def::Zero: return py::int_(0);
        case Def::EmptyText: return py::str("");
        case Def::List: return py::list();
        case Def::Dict: return py::dict();
        case Def::None: break;
    }
    return py::none();
}

}  // namespace vkdoc

VK_MODULE(velkorn_doc, m) {
    namespace py = pybind11;
    using namespace vkdoc;
    set_module(m);

    // 1. Standard modules, then the base objects.
    for (const char* name : {"os", "sys", "logging", "decimal", "io"})
        m.attr(name) = py::module_::import(name);
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    for (const char* name : {"re", "time", "datetime"}) m.attr(name) = py::module_::import(name);
    py::module_ baseobj = py::module_::import("velkorn_baseobj");
    m.attr("velkorn_baseobj") = baseobj;

    // 2. Version text.
    m.attr("__version__") = "v3.6.2";

    // 3. Load the date-time parser once on the importing thread: its lazy
    // first import is not safe when several threads parse at the same time.
    m.attr("datetime").attr("datetime").attr("strptime")("2013-01-31 14:42:42", "%Y-%m-%d %H:%M:%S");

    // 4.-8. Vocabularies.
    add_reqtypes(m);
    add_arc_right_bits(m);
    add_field_right_bits(m);
    add_roles(m);
    add_vocabularies(m);

    // 9. Log output.
    add_logging(m);

    // 10. Functions.
    add_name_functions(m);
    add_folder_functions(m);

    // 11. Classes.  The base class is read from velkorn_baseobj now.
    // One reference is kept for the life of the process.
    set_base_object(py::object(baseobj.attr("VelkornBaseObject")).release());
    make_kvqreq(m);
    make_search(m);
    make_rights(m);
    make_field_right(m);
    make_field_rights(m);
    make_record_classes(m);
    make_model_classes(m);

    // 12. Formatter, helpers, adaptive delay.
    make_my_formatter(m);
    add_helpers(m);
    make_dynamic_sleeptime(m);
}
