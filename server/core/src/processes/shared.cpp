// The Python surface of the processes' store: joining it at start, locks
// that hold across the processes, and the edit-lock and mark-time tables as
// mappings (see shared.h).
#include "processes/shared.h"

#include "vk/module.h"

#include <time.h>

#include <iterator>
#include <memory>
#include <string>
#include "vk/pyutil.h"

namespace kvq {

namespace {

// Gives Python code access to the memory that the server processes share. A process joins once
// through join_shared_store, which creates the handle kept here, clears what an earlier process of
// the same index left, and only then marks the process as running. SharedLock and SharedTable
// objects hold just an id or a table number with a name, and each call goes on to the store. Their
// constructors refuse to work before the join, because the methods use the handle without testing
// it again.
std::unique_ptr<shared::Store>& the_store() {
    // per-process: the handle of the store that every process maps
    static std::unique_ptr<shared::Store> s;
    return s;
}

// Works like Python's str(), so an object that is not a string gives its text form instead of an
// error.
std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

// A lock like threading.Lock whose holder excludes the threads of every
// server process.
struct SharedLock {
    // Index of the mutex in the store, from lock_id(); objects made with the same name in
    // different processes share it.
    int id;
    std::string name;
    // True when the lock was taken. A negative timeout waits without limit; a timeout of zero or
    // more gives up after that many seconds and returns false.
    bool acquire(bool blocking, double timeout) {
        shared::Store* s = store();
        // A free lock is taken at once: letting the GIL go (and taking it
        // back after another thread had it) only pays when there is a wait.
        if (s->try_lock(id)) return true;
        if (!blocking) return false;
        // The holder may be a thread of this very process that needs the GIL to reach its release;
        // waiting with the GIL held would block both for good.
        py::gil_scoped_release nogil;
        return s->lock(id, timeout);
    }
    void release() { store()->unlock(id); }
};

using shared::kEditLocks;  // documents in edit: gdocid -> holder, one profile
using shared::kMarkTimes;  // (profile, gdocid) -> monotonic time of the database mark

// One table as a mapping; `profile` empty: keys are (profile, id) pairs.
struct SharedTable {
    int table;
    // Also decides the form of the keys: with a profile set they are plain integers, without one
    // they are pairs.
    std::string profile;

    // The profile and id of a key; false when the key cannot be in the table.
    bool split(py::handle key, std::string& prof, int64_t& id) const {
        py::handle idh = key;
        if (profile.empty()) {
            // A key of another shape is reported by false, not by an exception, so each caller
            // chooses between "absent" and an error.
            if (!py::isinstance<py::tuple>(key) || py::len(key) != 2) return false;
            py::tuple t = py::reinterpret_borrow<py::tuple>(key);
            if (!py::isinstance<py::str>(t[0])) return false;
            prof = text_of(t[0]);
            idh = t[1];
        } else {
            prof = profile;
        }
        if (!PyLong_Check(idh.ptr())) return false;
        id = idh.cast<int64_t>();
        return true;
    }
    // The reverse of split(): what this returns can be used as a key of the same table again.
    py::object key_of(const std::string& prof, int64_t id) const {
        if (profile.empty()) return py::make_tuple(py::str(prof), py::int_(id));
        return py::int_(id);
    }
    static py::object value_of(const shared::Value& v) {
        if (v.is_float) return py::float_(v.f);
        return py::int_(v.i);
    }
    // The kind of number is kept beside it, so 1 comes back as an int and 1.0 as a float. A bool
    // passes as an int, since Python's bool derives from it.
    static shared::Value to_value(py::handle v) {
        shared::Value out;
        if (PyFloat_Check(v.ptr())) {
            out.is_float = true;
            out.f = v.cast<double>();
        } else if (PyLong_Check(v.ptr())) {
            out.i = v.cast<int64_t>();
        } else {
            vk::raise_with(PyExc_TypeError, "the table keeps whole numbers and floats only");
        }
        return out;
    }
    // A key of the wrong form counts as absent here, so `in` and get() answer without an error,
    // while table_put raises TypeError for the same key.
    std::optional<shared::Value> find(py::handle key) const {
        std::string prof;
        int64_t id;
        if (!split(key, prof, id)) return std::nullopt;
        return store()->get(table, prof, id);
    }
    // A list made at the time of the call, in the order the entries were first put; later changes
    // to the table do not reach it.
    py::list keys() const {
        py::list out;
        for (const auto& e : store()->items(table, profile))
            out.append(key_of(e.first, e.second.first));
        return out;
    }
};

// Compared by identity, so that pop(k, None) can be told from pop(k). The reference is given up
// with release() so that no destructor touches the object after the interpreter has ended.
py::object missing() {
    // per-process: a sentinel object, made once
    static py::handle m = py::object(vk::imported("builtins").attr(VK_NAME("object"))()).release();
    return py::reinterpret_borrow<py::object>(m);
}

}  // namespace

// Null until join_shared_store has run, and for good in a process that does not join.
shared::Store* store() { return the_store().get(); }

std::optional<shared::SessionKey> session_key(py::handle profile, py::handle userkey) {
    if (!py::isinstance<py::tuple>(userkey) || py::len(userkey) != 2) return std::nullopt;
    // Holds a reference to the tuple, which keeps the two borrowed handles taken from it valid.
    py::tuple k = py::reinterpret_borrow<py::tuple>(userkey);
    py::handle uid = k[0], sid = k[1];
    if (!PyLong_Check(uid.ptr()) || !py::isinstance<py::str>(sid)) return std::nullopt;
    shared::SessionKey out;
    out.profile = text_of(profile);
    out.uid = uid.cast<int64_t>();
    out.sid = text_of(sid);
    return out;
}

// The real-time clock is the same for all processes of the machine, so times written by one can be
// compared by another.
double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

namespace {

// The store's calls of the module: joining it, the process's index, a
// configuration changed.
void bind_store_calls(py::module_& m) {
    m.def(
        "join_shared_store",
        [](int fd, int index) {
            // Assigning a second handle would destroy the first and unmap memory that pointers
            // from store() still refer to.
            if (the_store())
                vk::raise_with(PyExc_ValueError, "this process has joined its store already");
            // The constructor throws for an index out of range, a descriptor it cannot map, or
            // memory of another layout; Python sees each as a ValueError.
            try {
                the_store() = std::make_unique<shared::Store>(fd, index);
            } catch (const std::exception& e) {
                vk::raise_with(PyExc_ValueError, e.what());
            }
            // The order matters: counts left under this index by a process that died must be gone
            // before the others take this one into account as running.
            the_store()->reset_process();
            the_store()->set_running(true);
        },
        py::arg("fd"), py::arg("index"),
        "Joins the store of the server processes (the memory file `fd`) as process `index`.");
    m.def("shared_process_index", []() -> py::object {
        if (!store()) return py::none();
        return py::int_(store()->index());
    });
    m.def(
        "bump_generation",
        [](py::handle profile, const std::string& kind) {
            // A name's position is the index of its generation counter, so the order must agree
            // with the readers of generation(); the assertion checks the number of names, not
            // their order.
            static const char* const kinds[] = {"rights", "archives", "columns", "grid"};
            static_assert(std::size(kinds) == shared::kGenerations);
            for (int k = 0; k < shared::kGenerations; ++k)
                if (kind == kinds[k]) {
                    // Without a store a known kind is accepted and nothing happens, while an
                    // unknown one raises in either case.
                    if (store()) store()->bump_generation(text_of(profile), k);
                    return;
                }
            vk::raise_with(PyExc_ValueError, "unknown kind of configuration " + kind);
        },
        py::arg("profile"), py::arg("kind"),
        "Tells every server process that `kind` (rights, archives, columns, grid) of `profile` "
        "changed.");
}

// Compares the exact type, so a subclass, which may override acquire or release, gives null. The
// type is looked up once, at the first call, which therefore has to come after bind_shared_lock.
SharedLock* exact_shared_lock(py::handle lock) {
    static PyTypeObject* const type =
        reinterpret_cast<PyTypeObject*>(py::type::of<SharedLock>().ptr());
    if (!lock || Py_TYPE(lock.ptr()) != type) return nullptr;
    return &lock.cast<SharedLock&>();
}

}  // namespace

bool acquire_store_lock(py::handle lock) {
    SharedLock* l = exact_shared_lock(lock);
    if (!l) return false;
    // -1 waits without limit, and acquire() lets the GIL go if the lock is not free at once.
    l->acquire(true, -1.0);
    return true;
}

bool release_store_lock(py::handle lock) {
    SharedLock* l = exact_shared_lock(lock);
    if (!l) return false;
    l->release();
    return true;
}

namespace {

void bind_shared_lock(py::module_& m) {
    py::class_<SharedLock, std::shared_ptr<SharedLock>>(
        m, "SharedLock", py::module_local(),
        "A lock held against the threads of every server process.")
        .def(py::init([](const std::string& name) {
                 if (!store()) vk::raise_with(PyExc_ValueError, "no store of the server processes");
                 // Finds the lock of this name or claims a place for it, so every process that
                 // uses the name gets the same mutex.
                 const int id = store()->lock_id(name);
                 // The id is negative when all places are taken, but also for an empty name or one
                 // of 64 bytes and more.
                 if (id < 0) vk::raise_with(PyExc_ValueError, "no room for the lock " + name);
                 return std::make_shared<SharedLock>(SharedLock{id, name});
             }),
             py::arg("name"))
        .def("acquire", &SharedLock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", &SharedLock::release)
        .def("__enter__", [](SharedLock& l) { return l.acquire(true, -1); })
        .def("__exit__",
             [](SharedLock& l, py::args) {
                 l.release();
                 // False lets an exception raised in the `with` block go on to the caller.
                 return false;
             })
        .def("__repr__", [](SharedLock& l) { return "<kvqServerCore.SharedLock " + l.name + ">"; });
}

// table[k] = v: a full table is logged once and refused.
void table_put(const SharedTable& t, py::handle k, py::handle v) {
    std::string prof;
    int64_t id;
    if (!t.split(k, prof, id)) vk::raise_with(PyExc_TypeError, "key of the wrong kind");
    // The value is converted before the store is entered, so a value of the wrong type raises
    // without having changed the table.
    const shared::Got got = store()->put_entry(t.table, prof, id, SharedTable::to_value(v));
    // The flag behind FullFirst lies in the shared memory, so one process logs for all of them,
    // and again only after the table has been drained below half.
    if (got == shared::Got::FullFirst)
        vk::imported("logging")
            .attr("getLogger")("Main.SharedStore")
            .attr("error")(
                "Tabelle der Einträge im gemeinsamen Speicher voll, Dokumente in "
                "Bearbeitung werden "
                "abgewiesen (Einstellung store_entries)");
    if (got != shared::Got::Ok)
        vk::raise_with(PyExc_ValueError, "the table of the server processes is full");
}

// table.pop(k[, default]).
py::object table_pop(const SharedTable& t, py::handle k, py::object dflt) {
    std::string prof;
    int64_t id;
    std::optional<shared::Value> v;
    if (t.split(k, prof, id)) {
        // Read before the removal, because erase() tells only whether there was an entry.
        v = store()->get(t.table, prof, id);
        if (v) store()->erase(t.table, prof, id);
    }
    if (v) return SharedTable::value_of(*v);
    // With no default given an absent key raises, as dict.pop does; a key of the wrong form takes
    // the same way.
    if (dflt.is(missing())) vk::raise_with(PyExc_KeyError, text_of(py::repr(k)));
    return dflt;
}

void bind_shared_table(py::module_& m) {
    py::class_<SharedTable, std::shared_ptr<SharedTable>>(
        m, "SharedTable", py::module_local(),
        "A table of the server processes' store as a mapping: \"edit\" (documents in edit of one "
        "profile) or \"marks\" (times of database edit marks by (profile, id)).")
        .def(py::init([](const std::string& name, const std::string& profile) {
                 if (!store()) vk::raise_with(PyExc_ValueError, "no store of the server processes");
                 // "edit" demands a profile and "marks" refuses one, because the profile decides
                 // the form of the keys; any other pairing ends in the error below.
                 if (name == "edit" && !profile.empty())
                     return std::make_shared<SharedTable>(SharedTable{kEditLocks, profile});
                 if (name == "marks" && profile.empty())
                     return std::make_shared<SharedTable>(SharedTable{kMarkTimes, ""});
                 vk::raise_with(PyExc_ValueError, "unknown table " + name);
             }),
             py::arg("name"), py::arg("profile") = "")
        .def("__getitem__",
             [](const SharedTable& t, py::handle k) {
                 auto v = t.find(k);
                 if (!v) vk::raise_with(PyExc_KeyError, text_of(py::repr(k)));
                 return SharedTable::value_of(*v);
             })
        .def(
            "get",
            [](const SharedTable& t, py::handle k, py::object dflt) {
                auto v = t.find(k);
                return v ? SharedTable::value_of(*v) : dflt;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__setitem__", &table_put)
        .def("__delitem__",
             [](const SharedTable& t, py::handle k) {
                 std::string prof;
                 int64_t id;
                 // Short-circuits on a key of the wrong form, so `prof` and `id` are used only
                 // when split() has filled them.
                 if (!t.split(k, prof, id) || !store()->erase(t.table, prof, id))
                     vk::raise_with(PyExc_KeyError, text_of(py::repr(k)));
             })
        .def("pop", &table_pop, py::arg("key"), py::arg("default") = missing())
        .def("__contains__",
             [](const SharedTable& t, py::handle k) { return t.find(k).has_value(); })
        .def("count_holder",
             [](const SharedTable& t, py::handle v) {
                 // The entries holding the integer `v` (documents in edit of a user).
                 if (!PyLong_Check(v.ptr()) || t.profile.empty()) return 0L;
                 // For documents in edit the store keeps this number up to date, so no scan is
                 // needed.
                 return store()->count_value(t.table, t.profile, v.cast<int64_t>());
             })
        .def("__len__",
             [](const SharedTable& t) { return store()->items(t.table, t.profile).size(); })
        .def("total",
             [](const SharedTable& t) {
                 // The entries of this kind over all profiles, without a scan.
                 return store()->table_total(t.table);
             })
        .def("__iter__", [](const SharedTable& t) { return t.keys().attr(VK_NAME("__iter__"))(); })
        .def("keys", &SharedTable::keys)
        .def("items", [](const SharedTable& t) {
            // Filled from one locked pass over the store, so keys and values belong together even
            // when other processes write meanwhile.
            py::list out;
            for (const auto& e : store()->items(t.table, t.profile))
                out.append(py::make_tuple(t.key_of(e.first, e.second.first),
                                          SharedTable::value_of(e.second.second)));
            return out;
        });
}

}  // namespace

void init_shared(py::module_& m) {
    bind_store_calls(m);
    bind_shared_lock(m);
    bind_shared_table(m);
}

}  // namespace kvq
