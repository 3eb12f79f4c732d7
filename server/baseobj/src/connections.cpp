// VelkornBaseConnections: the profiles of one installation, by lower-case
// key, in the order given, with the first one as the main profile.

#include <Python.h>

#include "baseobj.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"
#include "vk/module.h"

namespace vkb {

namespace {

// The iterator class of VelkornBaseConnections (not bound in the module):
// walks `profiles` like the generator
//     for key in self.profiles:
//         try: yield self.connections[key]
//         except Exception: pass
// including send(), throw() and close().
py::object init_walk(py::module_& m) {
    // Two attributes hold the generator's state: `keys` is None until the first step, and `done`
    // turns true at the end, on close or on an error that ends the walk. Started but not done
    // means suspended at the yield.
    vk::ClassBuilder b(m, "VelkornBaseConnections_iterator");
    b.def("__init__", [](py::object self, py::object owner) {
        self.attr("owner") = owner;
        self.attr("keys") = py::none();  // iterator over profiles, once started
        self.attr("done") = py::bool_(false);
    });
    b.def("__iter__", [](py::object self) { return self; });
    b.def("__next__", [](py::object self) -> py::object {
        // A finished walk raises StopIteration again on each further call, as a finished generator
        // does.
        if (vk::truthy(self.attr("done"))) vk::raise_with(PyExc_StopIteration);
        py::object owner = self.attr("owner");
        if (self.attr("keys").is_none()) {
            try {
                // The list is fetched at the first step, not when the iterator is made, so
                // profiles added in between are still walked. If fetching fails, the walk is over
                // before the error leaves.
                self.attr("keys") = py::iter(owner.attr("profiles"));
            } catch (...) {
                self.attr("done") = py::bool_(true);
                throw;
            }
        }
        py::object keys = self.attr("keys");
        for (;;) {
            PyObject* key = PyIter_Next(keys.ptr());
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // tells them apart. Either way the walk is finished.
            if (!key) {
                self.attr("done") = py::bool_(true);
                if (PyErr_Occurred()) throw py::error_already_set();
                vk::raise_with(PyExc_StopIteration);
            }
            py::object k = py::reinterpret_steal<py::object>(key);
            try {
                // The lookup runs when the accessor converts to py::object, which is still inside
                // the try. With profiles a, b, c and no connection for b, the KeyError is dropped
                // and the loop goes on, giving a, then c.
                return owner.attr("connections")[k];
            } catch (py::error_already_set& e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception, so they end the
                // walk and reach the caller.
                if (!e.matches(PyExc_Exception)) {
                    self.attr("done") = py::bool_(true);
                    throw;
                }
            }
        }
    });
    b.def("send", [](py::object self, py::object value) -> py::object {
        // Generator rule: before the first step only None may be sent. Later values are ignored,
        // because the imitated yield does not use its result.
        if (self.attr("keys").is_none() && !vk::truthy(self.attr("done")) && !value.is_none()) {
            vk::raise_with(PyExc_TypeError,
                           "can't send non-None value to a just-started generator");
        }
        return self.attr("__next__")();
    });
    b.def(
        "throw",
        [](py::object self, py::object typ, py::object val, py::object tb) -> py::object {
            // Only a suspended generator sits inside its try block; before the start or after the
            // end, nothing would catch the exception.
            const bool suspended = !self.attr("keys").is_none() && !vk::truthy(self.attr("done"));
            py::object cls = PyExceptionInstance_Check(typ.ptr())
                                 ? py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(typ.ptr()))
                                 : typ;
            // The type check comes first because PyObject_IsSubclass sets an error for a
            // non-class. After a was yielded from a, b, c, `throw(ValueError)` therefore returns
            // b, while `throw(KeyboardInterrupt)` ends the walk.
            if (suspended && PyType_Check(cls.ptr()) &&
                PyObject_IsSubclass(cls.ptr(), PyExc_Exception) == 1)
                return self.attr("__next__")();  // swallowed like a failed fetch
            self.attr("done") = py::bool_(true);
            if (PyExceptionInstance_Check(typ.ptr())) {
                PyErr_SetObject(cls.ptr(), typ.ptr());
            } else if (PyExceptionClass_Check(typ.ptr())) {
                // With `val` left at None, the class is instantiated without arguments when the
                // error is normalised.
                PyErr_SetObject(typ.ptr(), val.ptr());
            } else {
                PyErr_SetString(
                    PyExc_TypeError,
                    "exceptions must be classes or instances deriving from BaseException");
            }
            if (!tb.is_none()) {
                PyObject *t, *v, *old;
                // Normalising turns the value into an instance before the traceback is swapped.
                // PyErr_Restore steals its references, hence the extra one taken on `tb`; the
                // replaced traceback is released here.
                PyErr_Fetch(&t, &v, &old);
                PyErr_NormalizeException(&t, &v, &old);
                PyErr_Restore(t, v, tb.inc_ref().ptr());
                Py_XDECREF(old);
            }
            throw py::error_already_set();
        },
        py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    b.def("close", [](py::object self) { self.attr("done") = py::bool_(true); });
    return b.finish(false);
}

}  // namespace

void init_connections(py::module_& m) {
    py::object walk = init_walk(m);
    vk::ClassBuilder b(m, "VelkornBaseConnections");
    // The profile class that `add` builds; the database set puts its
    // engine-bearing class here.
    b.attr("conclass", py::reinterpret_borrow<py::object>(mod().base_con));
    // The three attributes are set before the early return, so a set built without names still has
    // an empty dictionary and list, and None as main.
    b.def("__init__", [](py::object self, py::args name, py::kwargs kwargs) {
        self.attr("connections") = py::dict();
        self.attr("main") = py::none();
        self.attr("profiles") = py::list();
        if (py::len(name) == 0) return;
        py::object names = name;
        // A first argument that is exactly a list supplies all the names; further positional
        // arguments are then not read. A tuple or a list subclass counts as a single name.
        if (Py_IS_TYPE(name[0].ptr(), &PyList_Type)) names = py::list(name[0]);
        py::object path = vk::imported("os").attr("path");
        py::object base_con = py::reinterpret_borrow<py::object>(mod().base_con);
        for (py::handle n : names) {
            py::object key = py::reinterpret_borrow<py::object>(n);
            // The name of an existing file yields its base name without extension as key:
            // /x/Kunde.ini becomes kunde. The profile itself still receives the name as given.
            if (vk::truthy(path.attr("isfile")(n)))
                key = path.attr("splitext")(path.attr("basename")(n)).cast<py::tuple>()[0];
            key = key.attr("lower")();
            py::object profile = base_con(n, **py::dict(kwargs));
            self.attr("connections")[key] = profile;
            self.attr("profiles").attr("append")(key);
            // Only the first profile finds main unset; later ones leave it alone.
            if (self.attr("main").is_none()) self.attr("main") = self.attr("connections")[key];
        }
    });
    b.def(
        "__getitem__",
        [](py::object self, py::object name) -> py::object {
            py::object conns = self.attr("connections");
            // The name is compared as given, without lowering its case. An unknown one gives the
            // main profile instead of a KeyError, or None in an empty set. A name that cannot be
            // hashed makes the test return -1, and its error is raised.
            if (PySequence_Contains(conns.ptr(), name.ptr()) == 1) return conns[name];
            if (PyErr_Occurred()) throw py::error_already_set();
            return self.attr("main");
        },
        py::arg("name"));
    // Each call makes a new walker, so nested loops over one set keep separate positions.
    b.def("__iter__", [walk](py::object self) { return walk(self); });
    b.def(
        "add",
        [](py::object self, py::object name) {
            // Adding a name already present does nothing: the existing profile and its engine
            // stay. The name itself serves as key here.
            if (PySequence_Contains(self.attr("connections").ptr(), name.ptr()) == 1) return;
            if (PyErr_Occurred()) throw py::error_already_set();
            // Read through the instance, so a subclass that sets its own `conclass` decides what
            // is built.
            py::object cls = self.attr("conclass");
            // A set whose profiles carry no engine cannot add one at run time.
            if (!py::hasattr(cls, "create_db_engine"))
                vk::raise_with(mod().module.attr("DatabaseEngineError"), name);
            py::object profile = cls(name);
            profile.attr("create_db_engine")();
            // Stored only once complete: a failed engine leaves no entry.
            self.attr("connections")[name] = profile;
            self.attr("profiles").attr("append")(name);
        },
        py::arg("name"));
    b.def("read_ini", [](py::object self) -> py::object {
        py::object result = py::bool_(true);
        py::object conns = self.attr("connections");
        for (py::handle key : conns) {
            py::object r = conns[key].attr("read_ini")();
            // `&` does not short-circuit, so after one profile returns False the others still read
            // their files: True & False & True gives False. An empty set returns True, and an
            // exception from a profile stops the loop.
            PyObject* both = PyNumber_And(result.ptr(), r.ptr());
            if (!both) throw py::error_already_set();
            result = py::reinterpret_steal<py::object>(both);
        }
        return result;
    });
    b.finish();
}

}  // namespace vkb
