// The table of the server core's typed calls (vkproc/api.h) and the Python
// methods behind them, both made from the rows of vkproc/calls.h: each entry
// runs the function of its row with the arguments core hands over, and gives
// back a new reference or null with the Python error set, so that no C++
// error crosses between the two modules.
#include "vkproc/api.h"

#include <Python.h>

#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include "documents/docload.h"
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

// Per row: its parameters' Python names, and (set at import) those names
// interned and the method's defaults, kept for the process's life.
template <std::size_t N>
struct Params {
    const char* text[N + 1];
    PyObject* names[N + 1] = {};
    PyObject* defaults[N + 1] = {};
};

#define VK_PROC_TEXT(kind, c, pyname, d) pyname,
#define VK_PROC_PARAMS(name, method, owner, returns, absent, ...) \
    Params<VK_PROC_ARITY(__VA_ARGS__)> name{{VK_PROC_EACH(VK_PROC_TEXT, __VA_ARGS__) nullptr}};
// per-process: filled once at import, then constant
struct AllParams {
    VK_PROC_CALLS(VK_PROC_PARAMS)
} params;
#undef VK_PROC_PARAMS
#undef VK_PROC_TEXT

template <auto F, std::size_t N>
constexpr vk::proc::Entry<N> entry(const char* text, Owner owner, Params<N>& p) {
    static_assert(Thunk<F>::arity == N, "the function has the parameters of its row");
    return {.call = &Thunk<F>::call,
            .text = text,
            .owner = owner,
            .names = p.names,
            .defaults = p.defaults};
}

// The names and owners are constant; the interned names, the classes and
// their methods, and the defaults are added once at import, before the table
// is published.
#define VK_PROC_ENTRY(name, method, owner, returns, absent, ...) \
    .name = entry<&vkp::name>(method, Owner::owner, params.name),
// per-process: filled once at import, then constant
vk::proc::Api table{.size = sizeof(vk::proc::Api), VK_PROC_CALLS(VK_PROC_ENTRY)};
#undef VK_PROC_ENTRY

template <std::size_t N>
py::object default_of(const Params<N>& p, const char* text) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(p.text[i], text) == 0)
            return py::reinterpret_borrow<py::object>(p.defaults[i]);
    return py::object();
}

// A row's default as the Python object it stands for.
template <typename T>
py::object as_object(T&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(v);
    else
        return py::cast(std::forward<T>(v));
}

// Interns the names of `p` and keeps `d` as the default of its parameter `i`.
template <std::size_t N>
void keep(Params<N>& p, std::size_t i, py::object d) {
    p.names[i] = vk::intern(p.text[i]).ptr();
    p.defaults[i] = d.release().ptr();
}

}  // namespace

void define_calls(vk::ClassBuilder& b, Owner owner) {
    // the spellings of the rows' defaults
    const py::object none = py::none(), empty = py::str("");
    // a row's parameter in the method's argument list; a default, made once
    // and kept, is the object Python callers and typed calls both get
#define VK_PROC_KEEP_pos(d) py::object()
#define VK_PROC_KEEP_posd(d) as_object(d)
#define VK_PROC_KEEP_opt(d) as_object(d)
#define VK_PROC_KEEP_kw(d) as_object(d)
#define VK_PROC_KEEP(kind, c, pyname, d) keep(p, i++, VK_PROC_KEEP_##kind(d));
#define VK_PROC_ARG_pos(pyname) py::arg(pyname)
#define VK_PROC_ARG_posd(pyname) py::arg(pyname) = default_of(p, pyname)
#define VK_PROC_ARG_opt(pyname) py::arg(pyname) = default_of(p, pyname)
#define VK_PROC_ARG_kw(pyname) py::arg(pyname) = default_of(p, pyname)
#define VK_PROC_ARG(kind, c, pyname, d) , VK_PROC_ARG_##kind(pyname)
#define VK_PROC_DEFINE(name, method, owner_, returns, absent, ...)        \
    if (owner == Owner::owner_) {                                         \
        [[maybe_unused]] auto& p = params.name;                           \
        [[maybe_unused]] std::size_t i = 0;                               \
        VK_PROC_EACH(VK_PROC_KEEP, __VA_ARGS__)                           \
        b.def(method, &vkp::name VK_PROC_EACH(VK_PROC_ARG, __VA_ARGS__)); \
        table.name.own = b.ns()[method].ptr();                            \
    }
    VK_PROC_CALLS(VK_PROC_DEFINE)
#undef VK_PROC_DEFINE
#undef VK_PROC_ARG
#undef VK_PROC_ARG_kw
#undef VK_PROC_ARG_opt
#undef VK_PROC_ARG_posd
#undef VK_PROC_ARG_pos
#undef VK_PROC_KEEP
#undef VK_PROC_KEEP_kw
#undef VK_PROC_KEEP_opt
#undef VK_PROC_KEEP_posd
#undef VK_PROC_KEEP_pos
}

void publish_api(py::module_& m) {
    const py::object classes[] = {m.attr("VelkornDocProcessing"),
                                  m.attr("VelkornWorkflowProcessing"),
                                  m.attr("VelkornSearchProcessing"), m.attr("VelkornCon")};
    vk::proc::for_each_entry(table, [&](auto& e) {
        auto* cls = reinterpret_cast<PyTypeObject*>(classes[static_cast<int>(e.owner)].ptr());
        e.name = vk::intern(e.text).ptr();
        PyObject* held = _PyType_Lookup(cls, e.name);
        // the method of the row, not one defined beside the list or none
        if (!e.own || held != e.own)
            vk::raise_format(PyExc_ImportError, "%s.%s is not the method of its row", cls->tp_name,
                             e.text);
        Py_INCREF(e.own);  // kept with the table, for the process's life
        e.cls = cls;
    });
    m.attr("_api") = py::capsule(&table, vk::proc::kApiCapsule);
}

}  // namespace vkp
