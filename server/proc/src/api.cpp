// The table of the server core's typed calls (vkproc/api.h): each entry
// runs the function of the same name (calls.h) with the arguments core hands
// over, and gives back a new reference or null with the Python error set,
// so that no C++ error crosses between the two modules.
#include "vkproc/api.h"

#include <Python.h>

#include <exception>

#include "calls.h"
#include "proc.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace vkp {

namespace {

using vk::proc::Owner;

template <auto F>
struct Thunk;

template <typename R, typename... A, R (*F)(py::object, A...)>
struct Thunk<F> {
    static constexpr std::size_t arity = sizeof...(A);
    template <typename T>
    using Raw = PyObject*;

    static PyObject* call(PyObject* self, Raw<A>... args) noexcept {
        try {
            py::object r = F(py::reinterpret_borrow<py::object>(self),
                             py::reinterpret_borrow<py::object>(args)...);
            return r.release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();  // handed back to the caller as the set Python error
            return nullptr;
        } catch (...) {
            // as the binding library turns the error of a bound function into
            // the Python error its method raises
            if (!py::detail::apply_exception_translators(
                    py::detail::get_local_internals().registered_exception_translators) &&
                !py::detail::apply_exception_translators(
                    py::detail::get_internals().registered_exception_translators))
                PyErr_SetString(PyExc_SystemError, "unknown error in a processing call");
            return nullptr;
        }
    }
};

template <auto F>
constexpr vk::proc::Entry<Thunk<F>::arity> entry(const char* text, Owner owner) {
    return {&Thunk<F>::call, text, owner};
}

// One entry: the member, the function and the method of one name.
#define ENTRY(fn, owner) .fn = entry<&vkp::fn>(#fn, Owner::owner)

// The names and owners are constant; the interned names and the classes'
// own methods are added once at import, before the table is published.
// per-process: filled once at import, then constant
vk::proc::Api table{
    .size = sizeof(vk::proc::Api),
    ENTRY(load, documents),
    ENTRY(row_statement, documents),
    ENTRY(answer_values, documents),
    ENTRY(write, documents),
    ENTRY(create, documents),
    ENTRY(write_history, documents),
    ENTRY(read_history, documents),
    ENTRY(duplicate_files, documents),
    ENTRY(recalculate_expired_date, documents),
    ENTRY(reset_expired_date, documents),
    ENTRY(set_standard_expired_date, documents),
    ENTRY(refresh_fieldtxt, documents),
    ENTRY(save_addfield, documents),
    ENTRY(save_statefield, documents),
    ENTRY(save_annotation, documents),
    ENTRY(get_annotations, documents),
    ENTRY(create_arcpath, documents),
    ENTRY(create_basename, documents),
    ENTRY(create_tempname, documents),
    ENTRY(write_to_file, documents),
    ENTRY(read_from_file, documents),
    ENTRY(create_new_template, documents),
    ENTRY(checkout, documents),
    ENTRY(checkin, documents),
    ENTRY(set_editmode, documents),
    ENTRY(forward_resub, workflow),
    ENTRY(create_resub, workflow),
    ENTRY(change_resub, workflow),
    ENTRY(delete_resub, workflow),
    ENTRY(setstate_done, workflow),
    ENTRY(search, search),
    ENTRY(resolve_arcids, search),
    .read_xml = entry<&vkp::bookmark::read_xml>("read_xml", Owner::search),
    ENTRY(read_rights, con),
    ENTRY(read_docrights, con),
    ENTRY(read_user, con),
    ENTRY(read_users, con),
    ENTRY(resolve_membership, con),
    ENTRY(read_group, con),
    ENTRY(read_groups, con),
    ENTRY(resolve_group, con),
    ENTRY(get_holidaylist, con),
    ENTRY(read_arctree, con),
    ENTRY(read_addfields, con),
    ENTRY(read_addfield, con),
    .makeconstr = entry<&vkp::makeconstr>("_makeconstr", Owner::con),
    .makeconargs = entry<&vkp::makeconargs>("_makeconargs", Owner::con),
};
#undef ENTRY

}  // namespace

void publish_api(py::module_& m) {
    const py::object classes[] = {m.attr("VelkornDocProcessing"),
                                  m.attr("VelkornWorkflowProcessing"),
                                  m.attr("VelkornSearchProcessing"), m.attr("VelkornCon")};
    vk::proc::for_each_entry(table, [&](auto& e) {
        py::handle cls = classes[static_cast<int>(e.owner)];
        e.name = vk::intern(e.text).ptr();
        e.own = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), e.name);
        if (!e.own)
            vk::raise_format(PyExc_ImportError, "%s has no method %s",
                             reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name, e.text);
        Py_INCREF(e.own);  // kept with the table, for the process's life
    });
    m.attr("_api") = py::capsule(&table, vk::proc::kApiCapsule);
}

}  // namespace vkp
