#include "vk/defaults.h"

#include <string>

#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace vk __attribute__((visibility("hidden"))) {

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

    Defaults& Defaults::add(py::handle name, Def d) {
        Entry e{name.inc_ref().ptr(), nullptr, nullptr, Kind::Shared};
        switch (d) {
            case Def::List: e.kind = Kind::List; break;
            case Def::Dict: e.kind = Kind::Dict; break;
            default: e.shared = make_default(d).release().ptr(); break;
        }
        entries_.push_back(e);
        return *this;
    }

    Defaults& Defaults::add(const Attr& a) {
        if (a.make) {
            entries_.push_back({intern(a.name).ptr(), nullptr, a.make, Kind::Make});
            return *this;
        }
        return add(intern(a.name), a.def);
    }

    Defaults& Defaults::add(const Attr& a, std::string_view owner) {
        std::string_view n(a.name);
        if (!n.starts_with("__") || n.ends_with("__")) return add(a);
        const std::string stored = mangle(owner, n.substr(2));
        Attr own = a;
        own.name = stored.c_str();
        return add(own);  // interns the name, so `stored` may go
    }

    Defaults& Defaults::add_shared(py::handle name, py::object value) {
        entries_.push_back({name.inc_ref().ptr(), value.release().ptr(), nullptr, Kind::Shared});
        return *this;
    }

    void Defaults::apply(py::handle self) const {
        PyObject* obj = self.ptr();
        for (const Entry& e : entries_) {
            int rc;
            switch (e.kind) {
                case Kind::Shared: rc = PyObject_SetAttr(obj, e.name, e.shared); break;
                case Kind::Make: rc = PyObject_SetAttr(obj, e.name, e.make().ptr()); break;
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

}  // namespace )
