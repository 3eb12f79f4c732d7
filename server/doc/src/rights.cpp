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

// The rights of an entry, by the one list the typed view reads too.
#define VK_ARC_FLAG(member, name, bit, kind) {name, bit},
const Flag kArcFlags[] = {VK_RIGHTS_FLAG_ATTRS(VK_ARC_FLAG)};
#undef VK_ARC_FLAG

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
    if (PyLong_CheckExact(value.ptr())) {
        // A plain integer of machine size: the same test without objects
        // (rights are set bit by bit for every rights object made).
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow) {
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            return (x & bit) == bit;
        }
    }
    py::int_ b(bit);
    PyObject* a = PyNumber_And(value.ptr(), b.ptr());
    if (!a) throw py::error_already_set();
    return equal(py::reinterpret_steal<py::object>(a), b);
}

bool is_none(py::handle v) { return v.ptr() == Py_None; }

// A setter that stores the first value once, while the slot is still unset,
// and only when `accept` takes it; refused values are dropped silently.
template <typename Unset, typename Accept>
auto write_once(py::handle key, Unset unset, Accept accept) {
    return [key, unset, accept](py::object self, py::args values) {
        if (!unset(get(self, key))) return;
        py::object v = first_arg(values);
        if (accept(v)) set(self, key, v);
    };
}

bool exact_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

// The class of `v` is exactly the module's class of that name (looked up now).
auto exact_class(const char* cls) {
    return [cls](py::handle v) { return (PyObject*)Py_TYPE(v.ptr()) == module_attr(cls).ptr(); };
}

// Maps a value name to its stored private name in the class being built,
// interned once here: the methods keep the handles, so no name is made or
// looked up by its text when they run (rights objects are made per check
// and per field).
auto private_key(const vk::ClassBuilder& b) {
    return [prefix = b.priv("")](const char* n) { return vk::intern((prefix + n).c_str()); };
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
    // get_<name> returning the stored value `key` (a plain C function).
    void stored(const char* name, py::handle key) {
        at(name).get = b_.stored_getter((std::string("get_") + name).c_str(), key);
    }
    template <typename F>
    void setter(const char* name, F&& f) {
        at(name).set = b_.accessor((std::string("set_") + name).c_str(), std::forward<F>(f));
    }
    // The getter and setter defined before for `name`, with a plain C path
    // for a property's read and write (see ClassBuilder::setter_or_full).
    void fast(const char* name, std::function<py::object(py::handle)> get,
              std::function<void(py::handle, py::handle)> set) {
        const std::string n(name);
        at(name).get = b_.getter_or_full(("get_" + n).c_str(), std::move(get));
        at(name).set = b_.setter_or_full(("set_" + n).c_str(), std::move(set));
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
void def_getter(Props& props, const char* name, py::handle stored) { props.stored(name, stored); }

// set_<flag>: stores the flag's truth and refreshes the stored mask from
// get_rights.
void def_flag_setter(Props& props, const char* flag, py::handle stored, py::handle mask) {
    props.setter(flag, [stored, mask](py::object self, py::args values) {
        bool on = truthy(first_arg(values));
        set(self, stored, py::bool_(on));
        set(self, mask, self.attr(VK_NAME("get_rights"))());
    });
}

// Whether the _clear_rights that `self` would call is VelkornRights' own.
bool own_clear(py::handle self) {
    PyObject* found = _PyType_Lookup(Py_TYPE(self.ptr()), VK_NAME("_clear_rights").ptr());
    if (!found) return false;
    auto* cls = reinterpret_cast<PyTypeObject*>(module_attr(VK_NAME("VelkornRights")).ptr());
    PyObject* own = PyDict_GetItemWithError(cls->tp_dict, VK_NAME("_clear_rights").ptr());
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return found == own;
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

    // The stored names of the flags (in the order of kArcFlags) and of the
    // ids, made once for the methods below.
    std::vector<py::handle> flags;
    for (const auto& f : kArcFlags) flags.push_back(key(f.prop));
    const char* const kIds[] = {"user", "group", "userid", "groupid", "arcid", "gdocid", "rights"};
    std::vector<py::handle> ids;
    for (const char* n : kIds) ids.push_back(key(n));
    const py::handle k_rights = key("rights"), k_arcid = key("arcid"), k_gdocid = key("gdocid"),
                     k_user = key("user"), k_group = key("group");

    // Every rights check makes one: its values as one table, so a new
    // object takes them in one step.
    vk::Defaults table;
    for (py::handle k : ids) table.add(k, vk::Def::None);
    for (py::handle k : flags) table.add(k, vk::Def::False);
    table.add("modified", vk::Def::False)
        .add("deleted", vk::Def::False)
        .add("userlist", vk::Def::List)
        .add("grouplist", vk::Def::List)
        .add("arctempid", vk::Def::None);
    b.def_self("__init__", [table = std::move(table)](py::handle self) { table.apply(self); });
    b.def("__str__", [=](py::object self) {
        std::vector<const char*> names;
        for (std::size_t i = 0; i < flags.size(); ++i)
            if (truthy(get(self, flags[i]))) names.push_back(kArcFlags[i].prop);
        return vk::pformat(
            py::str("VelkornRights Mask %s Arcid %s Gdocid %s User %s Group %s\n%s"),
            py::make_tuple(get(self, k_rights), get(self, k_arcid), get(self, k_gdocid),
                           get(self, k_user), get(self, k_group), text_list(names)));
    });
    b.def("_clear_rights", [flags](py::object self) {
        for (py::handle k : flags) set(self, k, py::bool_(false));
    });
    Props props(b);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (std::string_view(kArcFlags[i].prop) == "apmodify")
            continue;  // defined after the id getters
        def_getter(props, kArcFlags[i].prop, flags[i]);
    }
    for (const char* n : {"user", "group", "userid", "groupid", "arcid", "gdocid", "apmodify"})
        def_getter(props, n, key(n));
    // The mask is read and written for every rights check: its property
    // takes the plain C path (get_rights and set_rights stay full methods).
    auto get_mask = [flags](py::handle self) {
        long mask = 0;
        for (std::size_t i = 0; i < flags.size(); ++i)
            if (truthy(get(self, flags[i]))) mask |= kArcFlags[i].bit;
        return py::object(py::int_(mask));
    };
    // `given` the value, or null for the first of `values`.
    auto set_mask = [flags, k_rights](py::handle self, py::handle given, const py::args* values) {
        // Every flag is set below, so clearing them first only matters where
        // a class has a _clear_rights of its own, or for the flags after one
        // that a value refuses.
        const bool own = own_clear(self);
        if (!own) self.attr(VK_NAME("_clear_rights"))();
        // A refused value leaves the flags from the refusal on cleared, as
        // clearing first would have.
        std::size_t i = 0;
        try {
            py::object v = given ? py::reinterpret_borrow<py::object>(given) : first_arg(*values);
            for (; i < flags.size(); ++i)
                set(self, flags[i], py::bool_(has_bit(v, kArcFlags[i].bit)));
            // The value itself is kept, bits above the 22 rights included.
            set(self, k_rights, v);
        } catch (py::error_already_set&) {
            if (own)
                for (; i < flags.size(); ++i) set(self, flags[i], py::bool_(false));
            throw;
        }
    };
    props.getter("rights", [get_mask](py::object self) { return get_mask(self); });
    for (std::size_t i = 0; i < flags.size(); ++i)
        def_flag_setter(props, kArcFlags[i].prop, flags[i], k_rights);
    props.setter("rights", [set_mask](py::object self, py::args values) {
        set_mask(self, py::handle(), &values);
    });
    props.fast("rights", get_mask,
               [set_mask](py::handle self, py::handle v) { set_mask(self, v, nullptr); });
    props.setter("user", write_once(k_user, is_none, exact_class("VelkornUser")));
    props.setter("group", write_once(k_group, is_none, exact_class("VelkornGroup")));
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

    // The stored names, made once for the methods below.
    struct Keys {
        py::handle userid, groupid, user, group, arcid, gdocid, fieldid, fieldpos, rights, read,
            write, modify;
    };
    const Keys k{key("userid"), key("groupid"), key("user"),    key("group"),
                 key("arcid"),  key("gdocid"),  key("fieldid"), key("fieldpos"),
                 key("rights"), key("read"),    key("write"),   key("modify")};

    // One per access row of every field a load reads: its values as one
    // table.
    vk::Defaults table;
    table.add(k.userid, vk::Def::Zero).add(k.groupid, vk::Def::Zero);
    for (py::handle n : {k.user, k.group, k.arcid, k.gdocid, k.fieldid, k.fieldpos, k.rights})
        table.add(n, vk::Def::None);
    for (py::handle n : {k.read, k.write, k.modify}) table.add(n, vk::Def::False);
    table.add("modified", vk::Def::False).add("deleted", vk::Def::False);
    b.def_self("__init__", [table = std::move(table)](py::handle self) { table.apply(self); });
    b.def("__str__", [k](py::object self) {
        auto owner_name = [&](py::handle n) -> py::object {
            py::object o = get(self, n);
            return truthy(o) ? get(o, "name") : py::str("None");
        };
        std::vector<const char*> names;
        if (truthy(get(self, k.read))) names.push_back("read");
        if (truthy(get(self, k.modify))) names.push_back("modify");
        if (truthy(get(self, k.write))) names.push_back("write");
        return vk::pformat(
            py::str("VelkornFieldRight(rights %s arcid %s fieldid %s user %s group %s %s)"),
            py::make_tuple(get(self, k.rights), get(self, k.arcid), get(self, k.fieldid),
                           owner_name(k.user), owner_name(k.group), text_list(names)));
    });
    b.def("_clear_rights", [k](py::object self) {
        for (py::handle n : {k.read, k.write, k.modify}) set(self, n, py::bool_(false));
        set(self, k.rights, py::int_(0));
    });
    Props props(b);
    for (const char* n : {"read", "write", "modify", "user", "group", "arcid", "gdocid", "fieldid",
                          "fieldpos", "userid", "groupid"})
        def_getter(props, n, key(n));
    props.getter("rights", [k](py::object self) {
        long mask = 0;
        if (truthy(get(self, k.read))) mask |= 1;
        if (truthy(get(self, k.modify))) mask |= 4;
        if (truthy(get(self, k.write))) mask |= 2;
        return py::int_(mask);
    });
    def_flag_setter(props, "read", k.read, k.rights);
    def_flag_setter(props, "write", k.write, k.rights);
    def_flag_setter(props, "modify", k.modify, k.rights);
    props.setter("rights", [k](py::object self, py::args values) {
        self.attr(VK_NAME("_clear_rights"))();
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
        set(self, k.read, py::bool_(r));
        set(self, k.write, py::bool_(w));
        set(self, k.modify, py::bool_(md));
        set(self, k.rights, mask);
    });
    auto unset_id = [](py::handle stored) {
        return stored.is_none() || equal(stored, py::int_(0));
    };
    props.setter("user", write_once(k.user, is_none, exact_class("VelkornUser")));
    props.setter("group", write_once(k.group, is_none, exact_class("VelkornGroup")));
    for (const char* n : {"arcid", "gdocid", "fieldid", "fieldpos"})
        props.setter(n, write_once(key(n), is_none, exact_int));
    props.setter("userid", write_once(k.userid, unset_id, exact_int));
    props.setter("groupid", write_once(k.groupid, unset_id, exact_int));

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
    if (!PyLong_CheckExact(index.ptr())) vk::raise_with(PyExc_TypeError);
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any length
        vk::raise_with(PyExc_IndexError);
    }
    if (i < 0) vk::raise_with(PyExc_IndexError);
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
    // Made and dropped once per field of every load: the call with self
    // alone runs the plain form of each.
    b.def("__init__", [](py::object self) { set(self, "_rights", py::list()); });
    b.def_self_or_full("__init__", [](py::handle self) { set(self, "_rights", py::list()); });
    b.def("__str__", [](py::object self) {
        // Joined as Python text, so that any text form (lone surrogates of
        // names read with surrogateescape included) comes through.
        py::list parts;
        for (py::handle e : held(self)) parts.append(py::str(e));
        return py::str("VelkornFieldRights(") + py::str(", ").attr("join")(parts) + py::str(")");
    });
    b.def("__del__", [](py::object self) { set(self, "_rights", py::list()); });
    b.def_self_or_full("__del__", [](py::handle self) { set(self, "_rights", py::list()); });
    b.finaliser([](py::handle self) { set(self, "_rights", py::list()); });
    b.def("__len__", [](py::object self) { return py::len(held(self)); });
    b.def(
        "__getitem__",
        [](py::object self, py::object index) -> py::object {
            Py_ssize_t i = checked_index(index);
            py::list rights = held(self);
            if (i >= (Py_ssize_t)rights.size()) vk::raise_with(PyExc_IndexError);
            return rights[i];
        },
        py::arg("index"));
    b.def(
        "__setitem__",
        [](py::object self, py::object index, py::object value) {
            // The index is only checked: the value is always appended.
            Py_ssize_t i = checked_index(index);
            if (i > (Py_ssize_t)held(self).size()) vk::raise_with(PyExc_IndexError);
            append_value(self, value);
        },
        py::arg("index"), py::arg("value"));
    b.def("__iter__", [](py::object self) { return py::iter(held(self)); });
    b.def(
        "__delitem__",
        [](py::object self, py::object index) {
            Py_ssize_t i = checked_index(index);
            py::list rights = held(self);
            if (i >= (Py_ssize_t)rights.size()) vk::raise_with(PyExc_IndexError);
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
