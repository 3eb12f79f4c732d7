// Archive rights (VelkornRights), the right on one field (VelkornFieldRight)
// and the field-rights collection (VelkornFieldRights).
//
// Each rights object keeps its set twice: one boolean per right and a stored
// mask.  The property `rights` always packs the booleans afresh; the stored
// mask is what the last setter left and is what travels on the wire.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc.h"

namespace vkdoc {

namespace {

struct Flag {
    const char* prop;
    long bit;
};

const Flag kArcFlags[] = {
    {"list", 1},          {"read", 2},           {"modify", 4},      {"write", 8},
    {"mail", 16},         {"docprint", 32},      {"link", 64},       {"docimport", 128},
    {"history", 256},     {"move", 512},         {"awrite", 1024},   {"aread", 2048},
    {"amodify", 4096},    {"apwrite", 8192},     {"apread", 16384},  {"workflowbreak", 32768},
    {"logread", 65536},   {"admin", 131072},     {"delete", 262144}, {"export", 524288},
    {"revsave", 1048576}, {"apmodify", 2097152},
};

// a == b, judged by the truth of the comparison's result (no identity
// shortcut).
bool equal(py::handle a, py::handle b) {
    PyObject* eq = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(eq));
}

// (value AND bit) == bit, with the host's integer rules (two's complement for
// negative values, booleans as 0 and 1); TypeError for values without AND.
bool has_bit(py::handle value, long bit) {
    py::int_ b(bit);
    PyObject* a = PyNumber_And(value.ptr(), b.ptr());
    if (!a) throw py::error_already_set();
    return equal(py::reinterpret_steal<py::object>(a), b);
}

// Raises `type` without a message, as a bare `raise TypeError` would.
[[noreturn]] void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

bool is_none(py::handle v) { return v.ptr() == Py_None; }

// A setter that stores the first value once, while the slot is still unset,
// and only when `accept` takes it; refused values are dropped silently.
template <typename Unset, typename Accept>
auto write_once(std::string key, Unset unset, Accept accept) {
    return [key, unset, accept](py::object self, py::args values) {
        if (!unset(get(self, key.c_str()))) return;
        py::object v = first_arg(values);
        if (accept(v)) set(self, key.c_str(), v);
    };
}

bool exact_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

// The class of `v` is exactly the module's class of that name (looked up now).
auto exact_class(const char* cls) {
    return [cls](py::handle v) { return (PyObject*)Py_TYPE(v.ptr()) == module_attr(cls).ptr(); };
}

// Maps a value name to its stored private name in the class being built;
// the methods keep a copy, so it outlives the builder.
auto private_key(const vk::ClassBuilder& b) {
    return [prefix = b.priv("")](const char* n) { return prefix + n; };
}

// The properties of a rights class: get_<name> and set_<name> are defined
// where the class body has them and kept by property name; the properties
// over them come last.
class Props {
public:
    explicit Props(vk::ClassBuilder& b) : b_(b) {}

    template <typename F>
    void getter(const char* name, F&& f) {
        at(name).get = b_.accessor((std::string("get_") + name).c_str(), std::forward<F>(f));
    }
    template <typename F>
    void setter(const char* name, F&& f) {
        at(name).set = b_.accessor((std::string("set_") + name).c_str(), std::forward<F>(f));
    }
    // The property `name` over the accessors defined for it.
    void def(const char* name) { b_.property(props_.at(name)); }

private:
    vk::Property& at(const char* name) {
        return props_.try_emplace(name, vk::Property{name, {}}).first->second;
    }
    vk::ClassBuilder& b_;
    std::map<std::string_view, vk::Property> props_;
};

// get_<name>: the stored private value.
void def_getter(Props& props, const char* name, std::string stored) {
    props.getter(name, [stored](py::object self) { return get(self, stored.c_str()); });
}

// set_<flag>: stores the flag's truth and refreshes the stored mask from
// get_rights.
void def_flag_setter(Props& props, const char* flag, std::string stored, std::string mask) {
    props.setter(flag, [stored, mask](py::object self, py::args values) {
        bool on = truthy(first_arg(values));
        set(self, stored.c_str(), py::bool_(on));
        set(self, mask.c_str(), self.attr("get_rights")());
    });
}

py::str text_list(const std::vector<const char*>& names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    return py::str(l);
}

}  // namespace

// ---------------------------------------------------------------- VelkornRights

void init_rights(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornRights");
    auto key = private_key(b);
    b.doc(
        "Rechte eines Benutzers oder einer Gruppe auf ein Archiv oder ein Dokument. "
        "Der Rechtesatz wird einmal als Bitmaske (rights) und einmal als ein "
        "boolescher Wert je Recht gehalten.");

    b.def("__init__", [key](py::object self) {
        for (const char* n : {"user", "group", "userid", "groupid", "arcid", "gdocid", "rights"})
            set(self, key(n).c_str(), py::none());
        for (const auto& f : kArcFlags) set(self, key(f.prop).c_str(), py::bool_(false));
        set(self, "modified", py::bool_(false));
        set(self, "deleted", py::bool_(false));
        set(self, "userlist", py::list());
        set(self, "grouplist", py::list());
        set(self, "arctempid", py::none());
    });
    b.def("__str__", [key](py::object self) {
        std::vector<const char*> names;
        for (const auto& f : kArcFlags)
            if (truthy(get(self, key(f.prop).c_str()))) names.push_back(f.prop);
        return vk::pformat(
            py::str("VelkornRights Mask %s Arcid %s Gdocid %s User %s Group %s\n%s"),
            py::make_tuple(get(self, key("rights").c_str()), get(self, key("arcid").c_str()),
                           get(self, key("gdocid").c_str()), get(self, key("user").c_str()),
                           get(self, key("group").c_str()), text_list(names)));
    });
    b.def("_clear_rights", [key](py::object self) {
        for (const auto& f : kArcFlags) set(self, key(f.prop).c_str(), py::bool_(false));
    });
    Props props(b);
    for (const auto& f : kArcFlags) {
        if (std::string_view(f.prop) == "apmodify") continue;  // defined after the id getters
        def_getter(props, f.prop, key(f.prop));
    }
    for (const char* n : {"user", "group", "userid", "groupid", "arcid", "gdocid", "apmodify"})
        def_getter(props, n, key(n));
    props.getter("rights", [key](py::object self) {
        long mask = 0;
        for (const auto& f : kArcFlags)
            if (truthy(get(self, key(f.prop).c_str()))) mask |= f.bit;
        return py::int_(mask);
    });
    for (const auto& f : kArcFlags) def_flag_setter(props, f.prop, key(f.prop), key("rights"));
    props.setter("rights", [key](py::object self, py::args values) {
        self.attr("_clear_rights")();
        py::object v = first_arg(values);
        for (const auto& f : kArcFlags)
            set(self, key(f.prop).c_str(), py::bool_(has_bit(v, f.bit)));
        // The value itself is kept, bits above the 22 rights included.
        set(self, key("rights").c_str(), v);
    });
    props.setter("user", write_once(key("user"), is_none, exact_class("VelkornUser")));
    props.setter("group", write_once(key("group"), is_none, exact_class("VelkornGroup")));
    for (const char* n : {"userid", "groupid", "arcid", "gdocid"})
        props.setter(n, write_once(key(n), is_none, exact_int));

    for (const auto& f : kArcFlags) props.def(f.prop);
    for (const char* n : {"rights", "user", "group", "userid", "groupid", "arcid", "gdocid"})
        props.def(n);
    b.finish();
}

// ------------------------------------------------------------ VelkornFieldRight

void init_field_right(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornFieldRight");
    auto key = private_key(b);
    b.doc(
        "Rechtesatz für ein Feld; er wird einem Zusatzfeld, einem Statusfeld oder "
        "einer Annotation zugeordnet. Der Rechtesatz wird einmal als Bitmaske "
        "(rights) und einmal als ein boolescher Wert je Recht gehalten.");

    b.def("__init__", [key](py::object self) {
        set(self, key("userid").c_str(), py::int_(0));
        set(self, key("groupid").c_str(), py::int_(0));
        for (const char* n : {"user", "group", "arcid", "gdocid", "fieldid", "fieldpos", "rights"})
            set(self, key(n).c_str(), py::none());
        for (const char* n : {"read", "write", "modify"})
            set(self, key(n).c_str(), py::bool_(false));
        set(self, "modified", py::bool_(false));
        set(self, "deleted", py::bool_(false));
    });
    b.def("__str__", [key](py::object self) {
        auto owner_name = [&](const char* n) -> py::object {
            py::object o = get(self, key(n).c_str());
            return truthy(o) ? get(o, "name") : py::str("None");
        };
        std::vector<const char*> names;
        for (const char* n : {"read", "modify", "write"})
            if (truthy(get(self, key(n).c_str()))) names.push_back(n);
        return vk::pformat(
            py::str("VelkornFieldRight(rights %s arcid %s fieldid %s user %s group %s %s)"),
            py::make_tuple(get(self, key("rights").c_str()), get(self, key("arcid").c_str()),
                           get(self, key("fieldid").c_str()), owner_name("user"),
                           owner_name("group"), text_list(names)));
    });
    b.def("_clear_rights", [key](py::object self) {
        for (const char* n : {"read", "write", "modify"})
            set(self, key(n).c_str(), py::bool_(false));
        set(self, key("rights").c_str(), py::int_(0));
    });
    Props props(b);
    for (const char* n : {"read", "write", "modify", "user", "group", "arcid", "gdocid", "fieldid",
                          "fieldpos", "userid", "groupid"})
        def_getter(props, n, key(n));
    props.getter("rights", [key](py::object self) {
        long mask = 0;
        if (truthy(get(self, key("read").c_str()))) mask |= 1;
        if (truthy(get(self, key("modify").c_str()))) mask |= 4;
        if (truthy(get(self, key("write").c_str()))) mask |= 2;
        return py::int_(mask);
    });
    for (const char* n : {"read", "write", "modify"})
        def_flag_setter(props, n, key(n), key("rights"));
    props.setter("rights", [key](py::object self, py::args values) {
        self.attr("_clear_rights")();
        py::object v = first_arg(values);
        bool r, w, md;
        py::object mask;
        if (PySet_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr())) {
            // Rights given by name: membership for a set, substring for a text.
            auto has = [&](const char* n) { return vk::contains(v, py::str(n)); };
            r = has("read");
            w = has("write");
            md = has("modify");
            // The bit of the highest right granted.
            mask = py::int_(md ? 4 : w ? 2 : r ? 1 : 0);
        } else {
            r = has_bit(v, 1);
            w = has_bit(v, 2);
            md = has_bit(v, 4);
            mask = v;
        }
        set(self, key("read").c_str(), py::bool_(r));
        set(self, key("write").c_str(), py::bool_(w));
        set(self, key("modify").c_str(), py::bool_(md));
        set(self, key("rights").c_str(), mask);
    });
    auto unset_id = [](py::handle stored) {
        return stored.is_none() || equal(stored, py::int_(0));
    };
    props.setter("user", write_once(key("user"), is_none, exact_class("VelkornUser")));
    props.setter("group", write_once(key("group"), is_none, exact_class("VelkornGroup")));
    for (const char* n : {"arcid", "gdocid", "fieldid", "fieldpos"})
        props.setter(n, write_once(key(n), is_none, exact_int));
    props.setter("userid", write_once(key("userid"), unset_id, exact_int));
    props.setter("groupid", write_once(key("groupid"), unset_id, exact_int));

    for (const char* n : {"rights", "userid", "groupid", "user", "group", "arcid", "gdocid",
                          "fieldid", "fieldpos", "read", "write", "modify"})
        props.def(n);
    b.finish();
}

// ----------------------------------------------------------- VelkornFieldRights

namespace {

bool is_field_right(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), module_attr("VelkornFieldRight").ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::list held(py::handle self) { return get(self, "_rights"); }

void append_value(py::handle self, py::handle value) {
    py::list rights = held(self);
    if (PyList_CheckExact(value.ptr())) {
        for (py::handle e : py::reinterpret_borrow<py::list>(value))
            if (is_field_right(e)) rights.append(e);
    } else if (is_field_right(value)) {
        rights.append(value);
    }
}

// Index checks shared by read, write and delete: exactly an integer, not
// negative (no counting from the end).
Py_ssize_t checked_index(py::handle index) {
    if (!PyLong_CheckExact(index.ptr())) raise_bare(PyExc_TypeError);
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any length
        raise_bare(PyExc_IndexError);
    }
    if (i < 0) raise_bare(PyExc_IndexError);
    return i;
}

// A right matches an id by its stored id, or else by the id of its object.
bool matches(py::handle right, const char* id_prop, const char* obj_prop, py::handle wanted) {
    py::object id = get(right, id_prop);
    if (!id.is_none() && equal(id, wanted)) return true;
    py::object obj = get(right, obj_prop);
    return !obj.is_none() && equal(get(obj, "id"), wanted);
}

}  // namespace

void init_field_rights(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornFieldRights");
    b.doc(
        "Speichert die Feldrechte eines Feldes. Mit add werden ein oder mehrere "
        "Feldrechte (auch als Liste) hinzugefügt; die Rechte sind iterierbar und per "
        "Index erreichbar; get_right liefert die Rechte, die zu den Parametern passen.");
    b.def("__init__", [](py::object self) { set(self, "_rights", py::list()); });
    b.def("__str__", [](py::object self) {
        // Joined as Python text, so that any text form (lone surrogates of
        // names read with surrogateescape included) comes through.
        py::list parts;
        for (py::handle e : held(self)) parts.append(py::str(e));
        return py::str("VelkornFieldRights(") + py::str(", ").attr("join")(parts) + py::str(")");
    });
    b.def("__del__", [](py::object self) { set(self, "_rights", py::list()); });
    b.def("__len__", [](py::object self) { return py::len(held(self)); });
    b.def(
        "__getitem__",
        [](py::object self, py::object index) -> py::object {
            Py_ssize_t i = checked_index(index);
            py::list rights = held(self);
            if (i >= (Py_ssize_t)rights.size()) raise_bare(PyExc_IndexError);
            return rights[i];
        },
        py::arg("index"));
    b.def(
        "__setitem__",
        [](py::object self, py::object index, py::object value) {
            // The index is only checked: the value is always appended.
            Py_ssize_t i = checked_index(index);
            if (i > (Py_ssize_t)held(self).size()) raise_bare(PyExc_IndexError);
            append_value(self, value);
        },
        py::arg("index"), py::arg("value"));
    b.def("__iter__", [](py::object self) { return py::iter(held(self)); });
    b.def(
        "__delitem__",
        [](py::object self, py::object index) {
            Py_ssize_t i = checked_index(index);
            py::list rights = held(self);
            if (i >= (Py_ssize_t)rights.size()) raise_bare(PyExc_IndexError);
            if (PySequence_DelItem(rights.ptr(), i) != 0) throw py::error_already_set();
        },
        py::arg("index"));
    b.def(
        "add", [](py::object self, py::object value) { append_value(self, value); },
        py::arg("value"));
    b.def(
        "get_right",
        [](py::object self, py::object arcid, py::object userid, py::object groupid) -> py::object {
            py::list rights = held(self);
            if (rights.empty()) return py::list();
            if (arcid.is_none()) return rights;  // the held list itself
            py::list out;
            for (py::handle r : rights) {
                if (!equal(get(r, "arcid"), arcid)) continue;
                bool take;
                if (!userid.is_none())
                    take = matches(r, "userid", "user", userid);
                else if (!groupid.is_none())
                    take = matches(r, "groupid", "group", groupid);
                else
                    take = true;
                if (take) out.append(r);
            }
            return out;
        },
        py::arg("arcid") = py::none(), py::arg("userid") = py::none(),
        py::arg("groupid") = py::none());
    b.finish();
}

}  // namespace vkdoc
