// Small checked wrappers of the C API that every module needs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The interned text object of `text`, with a reference that is never given
    // back: the object outlives the interpreter's own references, so a handle
    // cached in a static stays valid, also in code that runs at shutdown.  Made
    // once per call; cache the result (VK_NAME does).
    inline py::handle intern(const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (!s) throw py::error_already_set();
        return s;
    }

    // Pauses the cyclic garbage collector for the life of the scope, when it
    // was running.  A builder that makes tens of thousands of objects that all
    // stay (a tree of copies, rights by the thousand) would otherwise set off
    // collections of the young objects and of the whole heap again and again,
    // finding nothing to free.  The pause is process-wide: hold it only
    // around work that keeps the GIL (no blocking call inside).
    class GcPause {
    public:
        GcPause() : was_(PyGC_Disable()) {}
        ~GcPause() {
            if (was_) PyGC_Enable();
        }
        GcPause(const GcPause&) = delete;
        GcPause& operator=(const GcPause&) = delete;

    private:
        int was_;
    };

    // The interned text of an attribute name that reaches a shared helper as
    // a C text (a literal at the place of use goes through VK_NAME): looked
    // up by its content in a table of the names seen so far, so that the
    // lookup that follows hits the type's method cache and no text is made
    // per call.  Call with the GIL held.  Names beyond the table's bound are
    // interned anew on each call.
    py::object name(const char* text);

    // Python truth of a value; errors of __bool__/__len__ propagate.
    inline bool truthy(py::handle o) {
        int r = PyObject_IsTrue(o.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // `item in seq`, with Python's semantics and errors.
    inline bool contains(py::handle seq, py::handle item) {
        int r = PySequence_Contains(seq.ptr(), item.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // UTF-8 bytes of a str; a text that has none (lone surrogates) fails with
    // Python's own UnicodeEncodeError.  Anything else than a str is a TypeError.
    inline std::string utf8(py::handle text) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!p) throw py::error_already_set();
        return std::string(p, static_cast<size_t>(n));
    }

    // The one guard of a step that logs an ordinary Python error and falls
    // back, first in its handler:
    //
    //   } catch (py::error_already_set& e) {
    //       vk::recover(e);                      // KeyboardInterrupt & co. go on
    //       log.exception(e, "...");
    //       return fallback;
    //   }
    //
    // Rethrows the exception being handled when it is no Exception
    // (KeyboardInterrupt, SystemExit, GeneratorExit): those end the thread or
    // the process, never a step.  Called outside a handler it would terminate.
    inline void recover(const py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

    // Tells whether a list is still the one last taken, with the same
    // entries by identity, for a cache made of a module's list that a caller
    // may change in place or replace: the list and its entries are compared
    // as one block.  Holds strong references to the list and its entries, so
    // none can be freed and its address come back as another object; its
    // owner lives as long as the process (nothing is released on
    // destruction).  Touched with the GIL held only.
    class ListWatch {
    public:
        bool same(PyObject* list) const {
            const Py_ssize_t n = PyList_GET_SIZE(list);
            return list_ == list && Py_ssize_t(items_.size()) == n &&
                   (n == 0 ||
                    std::memcmp(items_.data(), reinterpret_cast<PyListObject*>(list)->ob_item,
                                std::size_t(n) * sizeof(PyObject*)) == 0);
        }
        void take(PyObject* list) {
            PyObject** now = reinterpret_cast<PyListObject*>(list)->ob_item;
            std::vector<PyObject*> items(now, now + PyList_GET_SIZE(list));
            for (PyObject* o : items) Py_INCREF(o);
            Py_INCREF(list);
            for (PyObject* o : items_) Py_DECREF(o);
            Py_XDECREF(list_);
            items_ = std::move(items);
            list_ = list;
        }

    private:
        PyObject* list_ = nullptr;
        std::vector<PyObject*> items_;
    };

}  // namespace )

// VK_NAME("name"): the interned text "name", made on first use at this place
// and kept for the life of the process.  Attribute names used on hot paths
// (constructors, accessors) go through it: PyObject_SetAttr/GetAttr with an
// interned name skip making, hashing and interning a new text on every
// call, and type attribute lookups hit the method cache.
#define VK_NAME(text)                                                  \
    ([]() -> ::pybind11::handle {                                      \
        static const ::pybind11::handle vk_name_ = ::vk::intern(text); \
        return vk_name_;                                               \
    }())
