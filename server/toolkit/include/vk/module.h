// The skeleton of a server module: everything a module entry needs.
//
//   VK_MODULE(velkorn_x, m) {            // entry: a failing step names itself
//       mod().module = m;                // the module's one state, first
//       vk::bind_modules(m, {"os", "logging"});
//       m.attr("__version__") = vk::version;
//       init_things(m);                  // one builder per area, in order
//   }
//
// Rules:
// - Builders are named init_<area>(py::module_&) and bind what they make.
// - State that later calls read (the module object, classes made at import,
//   other modules) lives in one struct per module, reached through
//   vk::module_state<State>() (wrapped as mod() in the module's header).  It
//   holds handles: the objects are kept alive by the module's namespace, and
//   no destructor runs after the interpreter has gone.
// - Modules of the standard library or of the system are reached through
//   vk::imported(), which imports each once per process.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/version.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The one state object of the module the caller belongs to (made on first
    // use, never destroyed).
    template <class State>
    State& module_state() {
        // per-process: the module's state; its members say what they are
        static State* s = new State();
        return *s;
    }

    // The module `name` (e.g. "os.path"), imported on first use and kept for the
    // life of the process; later calls cost one map look-up.  GIL held.
    py::object imported(const char* name);

    // m.<name> = the module `name`, for each name, in order (plain names; a
    // dotted module is bound under a name of the caller's choice).
    void bind_modules(py::module_ & m, std::initializer_list<const char*> names);

    // Binds the public names of `source` in `m`: those of its __all__ when it has
    // one, else every name not beginning with "_".
    void copy_public(py::module_ & m, py::handle source);

    // The installation folder: the environment variable "velkorn-archiv" when it
    // is set, else `fallback`.
    py::object install_folder(py::object fallback);

    // logging.getLogger(name) with its level set (WARNING unless given;
    // level::INHERIT leaves it to the parents, as for the server's threads):
    // the class loggers of the server classes.
    py::object class_logger(const char* name, int lvl = level::WARNING);

}  // namespace )

// Like PYBIND11_MODULE, but a failing module body makes the import fail with
// the step's own error (see run_module_body) instead of a wrapping
// ImportError("initialization failed").
#define VK_MODULE(name, variable)                                                      \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(vk_module_def_, name);      \
    static void PYBIND11_CONCAT(vk_module_body_, name)(::pybind11::module_&);          \
    PYBIND11_PLUGIN_IMPL(name) {                                                       \
        PYBIND11_CHECK_PYTHON_VERSION                                                  \
        PYBIND11_ENSURE_INTERNALS_READY                                                \
        auto m = ::pybind11::module_::create_extension_module(                         \
            PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(vk_module_def_, name)); \
        if (!::vk::run_module_body(PYBIND11_TOSTRING(name), __FILE__, __LINE__, [&] {  \
                PYBIND11_CONCAT(vk_module_body_, name)(m);                             \
            }))                                                                        \
            return nullptr;                                                            \
        return m.ptr();                                                                \
    }                                                                                  \
    void PYBIND11_CONCAT(vk_module_body_, name)(::pybind11::module_ & (variable))
