// velkorn_proc: the processing module.  Its set-up binds what the classes
// need, creates the module-level names and the six classes, and binds
// velkorn_xml last.  A failing step fails the whole import.
#include <Python.h>

#include "vkproc/calls.h"
#include "proc.h"
#include "sql/sqlpy.h"
#include "vk/module.h"

namespace vkp {

// Sets up the Python module and holds a few helpers: raising an error chained to its cause,
// estimating a row's size, starting a class builder and making a class that answers unknown names
// with None. Import runs from dependencies to dependents: the state behind mod() and the SQL and
// error modules come first, then the classes, then the table of calls into them and the XML names.
// The handles in mod() own nothing, so the objects they point to must be kept alive elsewhere.
void raise_chained(py::handle cls, py::tuple args, const py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(cls)(*args);
    // PyException_SetCause and PyException_SetContext each steal a reference, so each call gets
    // one of its own; without the inc_ref the cause would be freed too early.
    PyException_SetCause(exc.ptr(), cause.value().inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(cls.ptr(), exc.ptr());
    // error_already_set takes over the pending Python error, so PyErr_SetObject has to run before
    // it is constructed.
    throw py::error_already_set();
}

// Sums 1 for the row and, per column, the size of its type plus 1. A BIGINT and a String of length
// 10 give 1 + (8 + 1) + (42 + 1) = 53; no columns give 1.
py::int_ calc_row_length(py::object cols) {
    const SqlTypes& t = sql_types();
    // A mapping would iterate over its keys, so its values are taken; anything else is iterated as
    // it is.
    py::object items = py::hasattr(cols, "values") ? cols.attr("values")() : cols;
    long long length = 1;
    auto is = [](py::handle o, py::handle cls) {
        int r = PyObject_IsInstance(o.ptr(), cls.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    for (py::handle col : items) {
        py::object type = col.attr("type");
        // The first match decides, so a type that is an instance of several of these classes
        // counts by the earliest test.
        if (is(type, t.BIGINT))
            length += 8;
        else if (is(type, t.SMALLINT))
            length += 1;
        else if (is(type, t.INTEGER))
            length += 4;
        else if (is(type, t.String)) {
            py::object n = py::getattr(type, "length", py::none());
            // A String without a length counts as 12; otherwise four bytes per character plus 2.
            length += n.is_none() ? 12 : 4 * n.cast<long long>() + 2;
        } else if (is(type, t.DATE) || is(type, t.DATETIME))
            length += 8;
        else if (is(type, t.FLOAT))
            length += 4;
        else
            length += 8;
        length += 1;
    }
    return py::int_(length);
}

// The builder is returned without finish(), so the caller can still add methods.
vk::ClassBuilder processing_class(py::module_& m, const char* name, const char* logger,
                                  bool quiet) {
    vk::ClassBuilder b(m, name);
    b.attr("log", vk::class_logger(logger, quiet ? vk::level::WARNING : vk::level::INHERIT));
    b.attr("version", py::str(vk::version));
    return b;
}

void init_ini_object(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornINIObject");
    // Found by normal lookup, so version never reaches the __getattr__ below.
    b.attr("version", py::str(vk::version));
    b.def("__init__", [](py::object) {});
    // only called when normal lookup fails: unknown names read as None
    b.def("__getattr__", [](py::object, py::str) { return py::none(); });
    b.finish();
}

}  // namespace vkp

VK_MODULE(velkorn_proc, m) {
    using namespace vkp;
    mod().module = m;
    m.doc() =
        "Processing of documents, searches, workflows and profiles with their database engines.";

    // 1. standard modules, the SQL layer, the system's modules
    for (const char* name : {"os", "sys", "datetime", "time", "re", "decimal", "collections",
                             "pickle", "shutil", "copy", "urllib.parse", "socket", "ctypes",
                             "logging", "threading", "dateutil.relativedelta"})
        vk::imported(name);
    py::object datetime = vk::imported("datetime");
    // The handle takes no reference; the datetime module's own attribute keeps the class alive.
    mod().datetime_cls = datetime.attr("datetime");
    mod().date_cls = datetime.attr("date");
    mod().time_cls = datetime.attr("time");
    py::module_ sql = m.def_submodule(
        "sql", "The SQL layer: engines, connections, results, tables, types, errors.");
    init_sql(sql);
    init_cursor(sql);
    mod().sql = sql;
    py::object errors = vk::imported("velkorn_errors");
    mod().errors = errors;
    m.attr("velkorn_errors") = errors;
    vk::copy_public(m, errors);
    m.attr("ConfigObj") = vk::imported("velkorn_configobj").attr("ConfigObj");
    m.attr("velkorn_baseobj") = vk::imported("velkorn_baseobj");
    m.attr("velkorn_doc") = vk::imported("velkorn_doc");

    // 2. version
    m.attr("__version__") = vk::version;

    // 3. module functions
    m.def(
        "_", [](py::object text) { return text; }, py::arg("text"));
    m.def("calc_row_length", &calc_row_length, py::arg("cols"),
          "Estimated bytes of one row of a table with these columns.");

    // 4. classes, in this order
    init_search_processing(m);
    init_doc_processing(m);
    init_con(m);
    init_connections(m);
    init_workflow_processing(m);
    init_ini_object(m);
    publish_api(m);  // the table of core's calls into these classes

    // 5. XML: element tree, the object format module, the element type
    py::object etree = vk::imported("xml.etree.ElementTree");
    m.attr("ElementTree") = etree;
    py::object kvqxml = vk::imported("velkorn_xml");
    m.attr("kvqxml") = kvqxml;
    register_fav_reader(kvqxml);
    // The class is taken from a parsed element, so Element matches what kvqxml's fromstring really
    // returns, whichever class that is.
    m.attr("Element") = py::type::of(kvqxml.attr("fromstring")("<a/>"));
}
