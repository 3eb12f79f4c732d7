// The calls the server core makes into the processing module (velkorn_proc),
// as C++ calls with typed parameters instead of Python method look-ups.
//
//   if (!vk::truthy(vk::proc::load(h.proc(), doc, gdocid, levels, {.logid = h.name}))) ...
//   vk::proc::write_history(h.proc(), {.history = entry, .profile = h.profile, .logid = h.name});
//   py::object rows = vk::proc::search(vk::worker(self).SearchProc(), sobj);
//   vk::proc::read_rights(prof, {.db = h.conn, .arcid = arcid, .user = uid});
//
// Rules:
// - Every call is one row of VK_PROC_CALLS (vkproc/calls.h), which makes
//   the function below, its table entry and the Python method: the call's
//   positional parameters (`pos`, `posd`, `opt`) come by position after
//   `proc`, its keywords (`kw`) as a struct with the method's parameter
//   names, each given or not (every member starts as not given); whatever
//   is not given gets the method's own default, the very object a Python
//   call without it gets.
// - `proc` is the processing object the call belongs to: the worker's
//   kvqProcessing (VelkornDocProcessing) for the document calls, its
//   kvqWorkflow (VelkornWorkflowProcessing) for the resubmission calls, its
//   SearchProc (VelkornSearchProcessing) for `search`, `resolve_arcids` and
//   `read_xml`; for the directory, rights and definition readers the
//   profile's connection object (VelkornCon, an entry of the server's
//   VelkornConnections).
// - An object of exactly its owner's class runs the C++ function vkp::<name>
//   (the body of the Python method of the row's name), with no look-up: a
//   method replaced on the object or its class is not asked.  Any other
//   object in its place (a test's stand-in for the processing object, a
//   subclass) gets the call by name: the positional arguments given, by
//   position up to the first not given, and the keywords given, by keyword.
//   That object is the one boundary a test replaces.
// - A call returns what the method returns and raises what it raises
//   (py::error_already_set; a C++ error inside arrives as the Python error
//   the method would raise).
// - The table behind the calls (Api) is published once by velkorn_proc at
//   its import as the capsule `velkorn_proc._api` and read once here: it is
//   constant after the import, the same in every thread and process, and
//   holds no state of any request.
// - GIL held.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vkproc/calls.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace proc {
    namespace py = pybind11;

    // ------------------------------------------------------------------ the rows, checked

    enum class Kind { pos, posd, opt, kw };

    // Whether parameters of these kinds keep the order the rows promise:
    // every `pos` first, then `posd`, then `opt`, then `kw`.
    constexpr bool in_order(std::initializer_list<Kind> kinds) {
        int last = 0;
        for (Kind k : kinds) {
            if (static_cast<int>(k) < last) return false;
            last = static_cast<int>(k);
        }
        return true;
    }

#define VK_PROC_KIND(kind, c, pyname, d) Kind::kind,
#define VK_PROC_ORDER(name, method, owner, returns, absent, ...)       \
    static_assert(in_order({VK_PROC_EACH(VK_PROC_KIND, __VA_ARGS__)}), \
                  "vkproc/calls.h: the parameters of " #name           \
                  " are out of "                                       \
                  "order (pos, then posd, then opt, then kw)");
    VK_PROC_CALLS(VK_PROC_ORDER)
#undef VK_PROC_ORDER
#undef VK_PROC_KIND

    // ------------------------------------------------------------------ the table

    namespace detail {
    template <std::size_t, typename T>
    using Same = T;
    template <typename Seq>
    struct FnOf;
    template <std::size_t... I>
    struct FnOf<std::index_sequence<I...>> {
        using type = PyObject* (*)(PyObject* self, Same<I, PyObject*>...);
    };
    }  // namespace detail

    // The C++ function of a method with `N` parameters after self: every
    // argument borrowed, in the method's order; a new reference, or null with
    // the Python error set.
    template <std::size_t N>
    using Fn = typename detail::FnOf<std::make_index_sequence<N>>::type;

    template <std::size_t N>
    struct Entry {
        Fn<N> call;        // runs vkp::<name>
        const char* text;  // the method's name
        Owner owner;
        // Set at import: the name interned, the method the class holds
        // under it (made from the row), the class, and per parameter its
        // interned name and the method's default (null: none).
        PyObject* name = nullptr;
        PyObject* own = nullptr;
        PyTypeObject* cls = nullptr;
        PyObject* const* names = nullptr;
        PyObject* const* defaults = nullptr;
    };

#define VK_PROC_ONE(kind, c, pyname, d) +1
    // The number of a row's parameters.
#define VK_PROC_ARITY(...) (0 VK_PROC_EACH(VK_PROC_ONE, __VA_ARGS__))

    // One entry per row of VK_PROC_CALLS, in its order.
    struct Api {
        std::size_t size;  // sizeof(Api) where it was filled (checked on reading)
#define VK_PROC_MEMBER(name, method, owner, returns, absent, ...) \
    Entry<VK_PROC_ARITY(__VA_ARGS__)> name;
        VK_PROC_CALLS(VK_PROC_MEMBER)
#undef VK_PROC_MEMBER
    };
    inline constexpr const char* kApiCapsule = "velkorn_proc._api";

    // Calls `f` with every entry of `api` (an Api or a const Api), in the
    // order of the table.
    template <typename A, typename F>
    void for_each_entry(A& api, F&& f) {
#define VK_PROC_VISIT(name, ...) f(api.name);
        VK_PROC_CALLS(VK_PROC_VISIT)
#undef VK_PROC_VISIT
    }

    // The table, read from velkorn_proc on first use: a pointer to a plain
    // C++ table that lives as long as the process.  The GIL guards the
    // pointer; two threads that both find it unread (the import may let the
    // GIL go) read the same table.
    inline const Api& api() {
        static const Api* table = nullptr;
        if (!table) {
            py::object cap = vk::imported("velkorn_proc").attr(VK_NAME("_api"));
            auto* t = static_cast<const Api*>(PyCapsule_GetPointer(cap.ptr(), kApiCapsule));
            if (!t) throw py::error_already_set();
            if (t->size != sizeof(Api)) {
                PyErr_SetString(PyExc_ImportError,
                                "velkorn_proc._api does not match the server core");
                throw py::error_already_set();
            }
            table = t;
        }
        return *table;
    }

    // Whether a call of `e` on `proc` runs the module's own function:
    // `proc` is exactly of the class that holds the method, not a stand-in.
    template <std::size_t N>
    bool own_object(py::handle proc, const Entry<N>& e) {
        return Py_TYPE(proc.ptr()) == e.cls;
    }

    namespace detail {
    // The call by name on an object that is not of the owner's class.
    py::object stand_in(py::handle proc, PyObject* name, PyObject* const* names,
                        PyObject* const* given, std::size_t n, std::size_t npos, bool absent_none);
    [[noreturn]] void missing(PyObject* method, PyObject* param);

    inline py::object result(PyObject* r) {
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }

    template <std::size_t N>
    py::object run(py::handle proc, const Entry<N>& e, std::array<PyObject*, N> given,
                   std::size_t npos, bool absent_none) {
        if (!own_object(proc, e))
            return stand_in(proc, e.name, e.names, given.data(), N, npos, absent_none);
        for (std::size_t i = 0; i < N; ++i)
            if (!given[i] && !(given[i] = e.defaults[i])) missing(e.name, e.names[i]);
        return result(std::apply([&](auto*... a) { return e.call(proc.ptr(), a...); }, given));
    }

    inline py::object stand_in(py::handle proc, PyObject* name, PyObject* const* names,
                               PyObject* const* given, std::size_t n, std::size_t npos,
                               bool absent_none) {
        py::object f;
        if (absent_none) {
            f = py::getattr(proc, name, py::none());
            if (f.is_none()) return f;
        } else {
            f = proc.attr(py::handle(name));
        }
        py::list lead;
        for (std::size_t i = 0; i < npos && given[i]; ++i) lead.append(given[i]);
        py::dict kw;
        for (std::size_t i = npos; i < n; ++i)
            if (given[i]) kw[py::handle(names[i])] = py::handle(given[i]);
        return f(*py::tuple(lead), **kw);
    }

    inline void missing(PyObject* method, PyObject* param) {
        vk::raise_format(PyExc_TypeError, "%U() missing required argument: '%U'", method, param);
    }
    }  // namespace detail

    // ------------------------------------------------------------------ the calls

    // The keywords of each call (its `kw` parameters), by the method's names.
    namespace args {
#define VK_PROC_MEMBER_pos(c)
#define VK_PROC_MEMBER_posd(c)
#define VK_PROC_MEMBER_opt(c)
#define VK_PROC_MEMBER_kw(c) py::handle c{};
#define VK_PROC_MEMBER(kind, c, pyname, d) VK_PROC_MEMBER_##kind(c)
#define VK_PROC_ARGS(name, method, owner, returns, absent, ...) \
    struct name {                                               \
        VK_PROC_EACH(VK_PROC_MEMBER, __VA_ARGS__)               \
    };
    VK_PROC_CALLS(VK_PROC_ARGS)
#undef VK_PROC_ARGS
#undef VK_PROC_MEMBER
#undef VK_PROC_MEMBER_kw
#undef VK_PROC_MEMBER_opt
#undef VK_PROC_MEMBER_posd
#undef VK_PROC_MEMBER_pos
    }  // namespace args

#define VK_PROC_SIG_pos(c) , py::handle c
#define VK_PROC_SIG_posd(c) , py::handle c
#define VK_PROC_SIG_opt(c) , py::handle c = {}
#define VK_PROC_SIG_kw(c)
#define VK_PROC_SIG(kind, c, pyname, d) VK_PROC_SIG_##kind(c)
#define VK_PROC_GIVEN_pos(c) c.ptr(),
#define VK_PROC_GIVEN_posd(c) c.ptr(),
#define VK_PROC_GIVEN_opt(c) c.ptr(),
#define VK_PROC_GIVEN_kw(c) kw.c.ptr(),
#define VK_PROC_GIVEN(kind, c, pyname, d) VK_PROC_GIVEN_##kind(c)
#define VK_PROC_POSITIONAL_pos +1
#define VK_PROC_POSITIONAL_posd +1
#define VK_PROC_POSITIONAL_opt +1
#define VK_PROC_POSITIONAL_kw
#define VK_PROC_POSITIONAL(kind, c, pyname, d) VK_PROC_POSITIONAL_##kind
#define VK_PROC_ABSENT_raises false
#define VK_PROC_ABSENT_none true
    // vk::proc::<name>(proc, positional..., {.keyword = ...}): runs vkp::<name>
    // (its file is named above its row in vkproc/calls.h).
#define VK_PROC_CALL(name, method, owner, returns, absent, ...)                        \
    inline py::object name(py::handle proc VK_PROC_EACH(VK_PROC_SIG, __VA_ARGS__),     \
                           [[maybe_unused]] const args::name& kw = {}) {               \
        return detail::run<VK_PROC_ARITY(__VA_ARGS__)>(                                \
            proc, api().name, {VK_PROC_EACH(VK_PROC_GIVEN, __VA_ARGS__)},              \
            0 VK_PROC_EACH(VK_PROC_POSITIONAL, __VA_ARGS__), VK_PROC_ABSENT_##absent); \
    }
    VK_PROC_CALLS(VK_PROC_CALL)
#undef VK_PROC_CALL
#undef VK_PROC_ABSENT_none
#undef VK_PROC_ABSENT_raises
#undef VK_PROC_POSITIONAL
#undef VK_PROC_POSITIONAL_kw
#undef VK_PROC_POSITIONAL_opt
#undef VK_PROC_POSITIONAL_posd
#undef VK_PROC_POSITIONAL_pos
#undef VK_PROC_GIVEN
#undef VK_PROC_GIVEN_kw
#undef VK_PROC_GIVEN_opt
#undef VK_PROC_GIVEN_posd
#undef VK_PROC_GIVEN_pos
#undef VK_PROC_SIG
#undef VK_PROC_SIG_kw
#undef VK_PROC_SIG_opt
#undef VK_PROC_SIG_posd
#undef VK_PROC_SIG_pos

    }  // namespace proc
}  // namespace )
