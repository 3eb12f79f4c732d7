// Values a load reads from the database, stored into the index fields of
// the document model.
#pragma once

#include <pybind11/pybind11.h>

#include "vk/model.h"
#include "vk/module.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The document model's plain steps for a value read from the database
    // (velkorn_doc._loaded_value, a capsule over this table): 1 when they
    // stored it, 0 when the field or the value needs the two writes, -1
    // with a Python error.
    struct LoadedValue {
        int (*store)(PyObject* field, PyObject* value);
    };
    inline constexpr const char* kLoadedValueCapsule = "velkorn_doc._loaded_value";

    // `f.oldvalue = v; f.value = v`, as a load stores a value read from the
    // database: in the document model's own plain steps where the field and
    // the value take them, else through the two writes.
    inline void set_loaded(const view::Addfield& f, py::handle v) {
        // A pointer to a plain table that lives as long as the process.
        static const LoadedValue* api = [] {
            py::object cap = py::getattr(vk::imported("velkorn_doc"), "_loaded_value", py::none());
            return PyCapsule_IsValid(cap.ptr(), kLoadedValueCapsule)
                       ? static_cast<const LoadedValue*>(
                             PyCapsule_GetPointer(cap.ptr(), kLoadedValueCapsule))
                       : nullptr;
        }();
        const int done = api ? api->store(f.object().ptr(), v.ptr()) : 0;
        if (done < 0) throw py::error_already_set();
        if (done) return;
        f.set_oldvalue(v);
        f.set_value(v);
    }

}  // namespace )
