// Deep copies of object-model values as copy.deepcopy makes them, without
// its per-object Python calls for what the model is made of.
//
// Rules:
// - The result equals copy.deepcopy(value, memo) in every respect: the same
//   classes, the same attribute order in every instance dict, shared
//   references and cycles kept as shared references and cycles, atomic
//   values (None, exact int/float/bool/str/bytes) shared.
// - Done in C++: exact lists and dicts, tuples of atomic values, and
//   instances of plain classes (made by `type()` without their own
//   __deepcopy__, __reduce__, __reduce_ex__, __getstate__, __setstate__,
//   __new__, __slots__ or metaclass, and without an entry in
//   copyreg.dispatch_table); everything else goes to copy.deepcopy with the
//   same memo, so the two kinds of copies share their references.
// - One copier is one memo: copies made by one copy() call share references;
//   each copy() call starts a new memo.
// - With the GIL held only.
#pragma once

#include <Python.h>

#include <unordered_map>
#include <vector>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    class PlainCopier {
    public:
        PlainCopier();

        // A deep copy of `obj`.  `skip` (an interned text, or null): when obj is
        // a plain instance, its attribute of that name is None in the copy,
        // in its place of the attribute order, and is not copied.
        py::object copy(py::handle obj, PyObject* skip = nullptr);

    private:
        py::object value_of(PyObject* v);
        py::object instance_of(PyObject* v, PyObject* skip);
        void fill(PyObject* dst, PyObject* src, PyObject* skip);
        bool plain(PyTypeObject* type);
        void remember(PyObject* original, PyObject* made);
        PyObject* known(PyObject* original);
        py::object fallback(PyObject* v);

        py::object deepcopy_, dispatch_;
        // the memo of one copy() call: original -> its copy
        std::unordered_map<PyObject*, py::object> made_;
        std::vector<py::object> keep_;  // memos of fallback copies of this call
        std::unordered_map<PyTypeObject*, bool> plain_;
    };

}  // namespace )
