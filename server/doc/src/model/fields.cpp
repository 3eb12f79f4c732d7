// State fields and additional (index) fields of a document.
#include "ops_common.h"

#include <memory>
#include <vector>

#include "vk/loaded.h"
#include "vk/log.h"
#include "vk/module.h"

namespace vkdoc::ops {

namespace {

const Attr kStatefield[] = {VK_STATEFIELD_ATTRS(VK_ATTR_ROW)};

const std::string kSValue = vk::mangle("VelkornStatefield", "value");
const std::string kSOld = vk::mangle("VelkornStatefield", "oldvalue");
const std::string kSMask = vk::mangle("VelkornStatefield", "bitmask");

const Attr kAddfieldHead[] = {VK_ADDFIELD_HEAD_ATTRS(VK_ATTR_ROW)};
// then `_encoding` from the constructor's argument
const Attr kAddfieldTail[] = {VK_ADDFIELD_TAIL_ATTRS(VK_ATTR_ROW)};

const std::string kAValue = vk::mangle("VelkornAddfield", "value");
const std::string kAFormat = vk::mangle("VelkornAddfield", "format");

bool exact_bool(py::handle v) { return PyBool_Check(v.ptr()); }

// The names every write of an index field's value uses.
struct ValueNames {
    py::handle value, format, oldvalue, modified, collect;
};
const ValueNames& value_names() {
    static const ValueNames n{vk::intern(kAValue.c_str()), vk::intern(kAFormat.c_str()),
                              vk::intern("oldvalue"), vk::intern("modified"),
                              vk::intern("continue")};
    return n;
}

// A single value as formatvalue leaves it under an empty format list, in
// one step: a text without the white space at its ends, a number or none
// as it is.  Null for every other value (a list, or a value whose
// comparison with none could run code of its own), which takes the steps.
py::object unformatted(py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None || PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o))
        return py::reinterpret_borrow<py::object>(v);
    if (!PyUnicode_CheckExact(o)) return py::object();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // str.strip() of a text with no white space at either end is the text
    // itself.
    if (n == 0 || (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(o, 0)) &&
                   !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(o, n - 1))))
        return py::reinterpret_borrow<py::object>(v);
    return v.attr(VK_NAME("strip"))();
}

// ---- values read from the database ----

// Whether a class of index fields takes a loaded value in plain steps on
// the instance's dict: the generic attribute access, the module's own
// `value` property, and no data descriptor over the names those writes
// touch.  Checked once per version of the class last asked about.
struct PlainClass {
    PyTypeObject* type = nullptr;        // the class last asked about
    PyObject* value_property = nullptr;  // held here for the process's life (no address reuse)
    unsigned int tag = 0;
    bool plain = false;
};
PlainClass& plain_class() {
    // per-process: the layout of a class of this process's code, found once
    static PlainClass c;  // GIL held
    return c;
}

bool no_data_descriptor(PyTypeObject* t, py::handle name) {
    PyObject* d = _PyType_Lookup(t, name.ptr());
    return !d || !Py_TYPE(d)->tp_descr_set;
}

bool takes_plain_steps(PyTypeObject* t) {
    PlainClass& c = plain_class();
    if (t == c.type && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
        t->tp_version_tag == c.tag)
        return c.plain;
    c.type = t;
    const ValueNames& n = value_names();
    c.plain = t->tp_setattro == PyObject_GenericSetAttr &&
              t->tp_getattro == PyObject_GenericGetAttr &&
              _PyType_Lookup(t, VK_NAME("value").ptr()) == c.value_property &&
              no_data_descriptor(t, n.oldvalue) && no_data_descriptor(t, n.modified) &&
              no_data_descriptor(t, n.value) && no_data_descriptor(t, n.format);
    c.tag = PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
    if (!c.tag) c.plain = false;
    return c.plain;
}

// `field.oldvalue = v; field.value = v` for a field of the plain class and
// a value the empty format list leaves as it is in one step: 1 when done,
// 0 when the caller writes them itself, -1 with a Python error.
int store_loaded(PyObject* field, PyObject* v) {
    if (!takes_plain_steps(Py_TYPE(field))) return 0;
    py::object plain = unformatted(v);
    if (!plain) return 0;
    PyObject* d = PyObject_GenericGetDict(field, nullptr);
    if (!d) return -1;
    const py::object dict = py::reinterpret_steal<py::object>(d);
    const ValueNames& n = value_names();
    PyObject* format = PyDict_GetItemWithError(d, n.format.ptr());
    if (!format && PyErr_Occurred()) return -1;
    if (!format || !PyList_CheckExact(format) || PyList_GET_SIZE(format) != 0) return 0;
    if (PyDict_SetItem(d, n.oldvalue.ptr(), v) < 0) return -1;
    // The value's write: modified against the old value (v itself), then
    // the value as the steps leave it.
    const int differs = PyObject_RichCompareBool(v, v, Py_NE);
    if (differs < 0) return -1;
    if (PyDict_SetItem(d, n.modified.ptr(), differs ? Py_True : Py_False) < 0) return -1;
    return PyDict_SetItem(d, n.value.ptr(), plain.ptr()) < 0 ? -1 : 1;
}

// ---- formatvalue ----

// Characters that the delete options take out, with the debug record of each.
struct Strip {
    const char* option;
    std::vector<std::pair<const char*, const char*>> chars;
};

const Strip& strip_option(int i) {
    static const Strip table[] = {
        {"deletespaces", {{" ", "leerzeichen entfernen"}, {"\t", "leerzeichen entfernen"}}},
        {"deletedots",
         {{".", "punkte entfernen"},
          {",", "punkte entfernen"},
          {":", "punkte entfernen"},
          {";", "punkte entfernen"}}},
        {"deletedashes",
         {{"\\", "backslash entfernen"},
          {"/", "slash entfernen"},
          {"|", "pipe entfernen"},
          {"-", "dash entfernen"}}},
        {"deleteparanthese",
         {{"(", "klammer entfernen"},
          {")", "klammer entfernen"},
          {"[", "klammer entfernen"},
          {"]", "klammer entfernen"},
          {"{", "klammer entfernen"},
          {"}", "klammer entfernen"}}},
    };
    return table[i];
}

const char* const kOptionWords[] = {"dropdoublet", "dropemptystrings", "deletespaces",
                                    "deletedots",  "deletedashes",     "deleteparanthese",
                                    "numeric"};

// Values with no characters to work on: steps a to h leave a list alone
// while it stands at such a position.
bool plain_value(py::handle v) {
    PyObject* t = (PyObject*)Py_TYPE(v.ptr());
    if (t == (PyObject*)&PyLong_Type || t == (PyObject*)&PyFloat_Type) return true;
    const py::object dt = vk::imported("datetime").attr(VK_NAME("datetime"));
    const py::object dec = vk::imported("decimal").attr(VK_NAME("Decimal"));
    return t == dt.ptr() || t == dec.ptr();
}

void put(py::list& w, Py_ssize_t i, py::handle v) {
    if (PyList_SetItem(w.ptr(), i, py::reinterpret_borrow<py::object>(v).release().ptr()) != 0)
        throw py::error_already_set();
}

// Replaces the working list's content in place (the caller may hold it).
void replace_all(py::list& w, const py::list& items) {
    if (PyList_SetSlice(w.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()) != 0)
        throw py::error_already_set();
}

// Steps a to h over the whole working list.
void normalise(py::list& w, py::handle format, const vk::Logger& log) {
    // a. texts: white space at both ends (apostrophes stay: values always
    // travel to the database as bound parameters, and a name such as
    // "O'Brien" must load, save and search as it was entered)
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.ptr()); ++i) {
        py::object el = w[i];
        if (!PyUnicode_CheckExact(el.ptr())) continue;
        put(w, i, el.attr("strip")());
    }
    // b. repeated values: only the last occurrence stays
    if (contains(format, py::str("dropdoublet"))) {
        py::list kept;
        const Py_ssize_t n = PyList_GET_SIZE(w.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            bool later = false;
            for (Py_ssize_t j = i + 1; j < n && !later; ++j) later = compare(w[i], w[j], Py_EQ);
            if (later)
                log.debug("Dubletten entfernen");
            else
                kept.append(w[i]);
        }
        replace_all(w, kept);
    }
    // c. empty texts
    if (contains(format, py::str("dropemptystrings"))) {
        py::list kept;
        py::str empty("");
        for (py::handle el : w) {
            if (compare(el, empty, Py_EQ))
                log.debug("leerstring entfernen");
            else
                kept.append(el);
        }
        replace_all(w, kept);
    }
    // d. to g. characters taken out of every element (numbers, dates and the
    // like fail here: they have no characters)
    for (int k = 0; k < 4; ++k) {
        const Strip& s = strip_option(k);
        if (!contains(format, py::str(s.option))) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.ptr()); ++i) {
            py::object el = w[i];
            for (const auto& [ch, msg] : s.chars) {
                py::str c(ch);
                if (!contains(el, c)) continue;
                log.debug(msg);
                el = el.attr("replace")(c, py::str(""));
            }
            put(w, i, el);
        }
    }
    // h. only digits (of any script), "." and ","
    if (contains(format, py::str("numeric"))) {
        py::str keep(".,");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.ptr()); ++i) {
            py::list chars;
            for (py::handle c : w[i])
                if (truthy(c.attr("isdigit")()) || contains(keep, c)) chars.append(c);
            put(w, i, py::str("").attr("join")(chars));
        }
    }
}

// "cutstring(2:5)": the parameter text between the delimiters, split at ":";
// digits only give a bound, anything else none.
py::object cut_bound(py::handle text, bool end) {
    py::str t = py::reinterpret_borrow<py::str>(text);
    if (end && truthy(t.attr("startswith")("-"))) {
        py::object rest = t[py::slice(1, PY_SSIZE_T_MAX, 1)];
        if (!truthy(rest.attr("isdigit")())) return py::none();
        return py::reinterpret_steal<py::object>(PyNumber_Negative(py::int_(rest).ptr()));
    }
    if (!truthy(t.attr("isdigit")())) return py::none();
    return py::int_(t);
}

void cut(py::list& w, py::handle format) {
    py::tuple words(std::size(kOptionWords));
    for (size_t i = 0; i < std::size(kOptionWords); ++i) words[i] = py::str(kOptionWords[i]);
    py::str cutstring("cutstring");
    for (py::handle entry : format) {
        if (contains(words, entry)) continue;
        py::object head = entry[py::slice(py::none(), py::int_(9), py::none())];
        if (!compare(head, cutstring, Py_EQ)) continue;
        py::object param = entry[py::slice(py::int_(10), py::int_(-1), py::none())];
        py::list parts = param.attr("split")(":");
        if (py::len(parts) != 2) {
            vk::raise_format(PyExc_ValueError, "cut entry %R needs a start and an end",
                             entry.ptr());
        }
        py::object range = py::reinterpret_steal<py::object>(PySlice_New(
            cut_bound(parts[0], false).ptr(), cut_bound(parts[1], true).ptr(), nullptr));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.ptr()); ++i) put(w, i, w[i][range]);
    }
}

// The normalisation of a value by the field's format list.  With a value it
// returns the result (a list value is worked on in place); without one it
// formats and stores the field's own value.
py::object formatvalue(py::object self, py::args args) {
    py::object format = get(self, kAFormat);
    const bool given = !args.empty();
    py::list w;
    if (given) {
        py::object a = args[0];
        if (exact_list(a))
            w = py::reinterpret_borrow<py::list>(a);
        else
            w.append(a);
    } else {
        py::object v = get(self, kAValue);
        // A copy: the stored list (often the caller's own) is left as it is
        // until the result replaces it.
        if (exact_list(v))
            w = py::reinterpret_steal<py::list>(PySequence_List(v.ptr()));
        else
            w.append(v);
        if (!w) throw py::error_already_set();
    }
    // 1. the first none goes
    if (contains(w, py::none())) w.attr("remove")(py::none());
    if (PyList_CheckExact(format.ptr()) && PyList_GET_SIZE(format.ptr()) == 0) {
        // Without format entries the steps below come down to step a, white
        // space taken from both ends of each text, which a second run leaves
        // as it is (and a text is a value with characters, so it runs once).
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.ptr()); ++i) {
            py::object el = w[i];
            if (PyUnicode_CheckExact(el.ptr())) put(w, i, el.attr(VK_NAME("strip"))());
        }
    } else {
        vk::Logger log(get(self, "log"));
        // 2. every position with a value that has characters runs the steps
        //    again (a later run can catch what an earlier run's deletions
        //    produced)
        for (Py_ssize_t pos = 0; pos < PyList_GET_SIZE(w.ptr()); ++pos)
            if (!plain_value(w[pos])) normalise(w, format, log);
        // 3. cut entries, in list order
        cut(w, format);
    }
    const Py_ssize_t n = PyList_GET_SIZE(w.ptr());
    if (given) {
        if (n == 0) return py::none();
        return n == 1 ? py::object(w[0]) : py::object(w);
    }
    if (n == 1)
        set(self, kAValue, w[0]);
    else if (n > 1)
        set(self, kAValue, w);
    return py::none();
}

}  // namespace

void VelkornStatefield(vk::ClassBuilder& b) {
    table_ctor(b, kStatefield);
    b.def("__str__", [](py::object self) {
        return vk::pformat(
            py::str("VelkornStatefield(%s=%s Mask %s)"),
            py::make_tuple(get(self, "name"), get(self, kSValue), get(self, kSMask)));
    });
    const vk::Accessor get_value = getter(b, "get_value", kSValue.c_str());
    const vk::Accessor get_oldvalue = getter(b, "get_oldvalue", kSOld.c_str());
    const vk::Accessor get_bitmask = getter(b, "get_bitmask", kSMask.c_str());
    const vk::Accessor get_function = getter(b, "get_function", "func");
    // Only true and false count as states.  The first state also becomes the
    // old value; later ones are marked modified when they differ from it.
    // A property write runs the plain form, any other call the full accessor.
    auto assign = [](py::handle self, py::handle value) {
        if (!exact_bool(value)) return;
        py::object v = py::reinterpret_borrow<py::object>(value);
        set(self, kSValue, v);
        py::object old = get(self, kSOld);
        if (!old.is_none()) {
            set(self, "modified", py::bool_(compare(v, old, Py_NE)));
        } else {
            set(self, "modified", py::bool_(true));
            set(self, kSOld, v);
        }
    };
    b.accessor("set_value", [assign](py::object self, py::args values) {
        if (!values.empty()) assign(self, values[0]);
    });
    const vk::Accessor set_value = b.setter_or_full("set_value", assign);
    const vk::Accessor set_oldvalue =
        b.accessor("set_oldvalue", [](py::object self, py::args values) {
            if (values.empty() || !exact_bool(values[0])) return;
            if (get(self, kSOld).is_none()) set(self, kSOld, values[0]);
        });
    // The bit of a state is set once: a non-zero int (not a bool).
    const vk::Accessor set_bitmask =
        b.accessor("set_bitmask", [](py::object self, py::args values) {
            py::object v = first_arg(values);
            if (!truthy(v) || !get(self, kSMask).is_none() || !PyLong_CheckExact(v.ptr())) return;
            set(self, kSMask, v);
        });
    const vk::Accessor set_function = plain_setter(b, "set_function", "func");
    b.properties({{"value", get_value, set_value},
                  {"oldvalue", get_oldvalue, set_oldvalue},
                  {"bitmask", get_bitmask, set_bitmask},
                  {"function", get_function, set_function}});
}

void VelkornAddfield(vk::ClassBuilder& b) {
    struct Tables {
        Defaults head, tail;
    };
    auto tables = std::make_shared<const Tables>(
        Tables{Defaults(kAddfieldHead, b.name()), Defaults(kAddfieldTail, b.name())});
    // `count` is the class-wide number of live fields; the GIL is held for
    // the whole read-add-store, so each change is one indivisible step.  A
    // new count changes the class, which the constructor's tables need not
    // look at anew for it.
    auto bump = [tables](long by) {
        // per-process: a count of this process's own objects, in no answer
        Defaults::add_to_class_value(global(VK_NAME("VelkornAddfield")), VK_NAME("count"), by,
                                     {&tables->head, &tables->tail});
    };
    auto init = [bump, tables](py::handle self, py::handle encoding) {
        tables->head.apply(self);
        set(self, VK_NAME("_encoding"), encoding);
        tables->tail.apply(self);
        bump(1);
    };
    b.def(
        "__init__", [init](py::object self, py::object encoding) { init(self, encoding); },
        py::arg("_encoding") = "utf-8");
    b.def_self_or_full("__init__",
                       [init, utf8 = py::str("utf-8")](py::handle self) { init(self, utf8); });
    auto drop = [bump](py::handle) {
        try {
            bump(-1);
        } catch (py::error_already_set& e) {
            vk::recover(e);
        }
    };
    b.def_self("__del__", drop);
    b.finaliser(drop);
    b.def("__str__", [](py::object self) {
        py::str out("VelkornAddfield(");
        py::object name = get(self, "name");
        if (!name.is_none()) out = out + fmt1("Name:%s", name);
        py::object value = get(self, kAValue);
        if (!value.is_none()) out = out + fmt1(", Value:%s", value);
        py::object add = get(self, "add");
        if (!add.is_none()) out = out + fmt1(", Field:%s", add);
        py::object type = get(self, "type");
        if (!type.is_none()) out = out + fmt1(", Type:%i", type);
        return out + py::str(")");
    });
    const vk::Accessor get_value = getter(b, "get_value", kAValue.c_str());
    // A value written to the field (a load writes one per field): a property
    // write runs the plain form, any other call the full accessor.
    auto assign = [](py::handle self, py::handle value) {
        const ValueNames& n = value_names();
        py::object v = py::reinterpret_borrow<py::object>(value);
        set(self, n.modified, py::bool_(compare(v, get(self, n.oldvalue), Py_NE)));
        py::object format = get(self, n.format);
        if (PyList_CheckExact(format.ptr()) && PyList_GET_SIZE(format.ptr()) == 0) {
            if (py::object plain = unformatted(v)) {
                set(self, n.value, plain);
                return;
            }
        }
        if (contains(format, n.collect)) {
            // collect: the stored value becomes a list and takes the new value(s)
            py::object stored = get(self, kAValue);
            if (!exact_list(stored)) {
                py::list one;
                one.append(stored);
                set(self, kAValue, one);
                stored = one;
            }
            if (exact_list(v)) {
                for (py::handle el : py::list(v)) stored.attr("append")(el);
            } else {
                stored.attr("append")(v);
            }
        } else {
            set(self, kAValue, v);
        }
        formatvalue(py::reinterpret_borrow<py::object>(self), py::args());
    };
    b.accessor("set_value", [assign](py::object self, py::args values) {
        if (!values.empty()) assign(self, values[0]);
    });
    const vk::Accessor set_value = b.setter_or_full("set_value", assign);
    const vk::Accessor get_format = getter(b, "get_format", kAFormat.c_str());
    const vk::Accessor set_format = b.accessor("set_format", [](py::object self, py::args values) {
        py::object format = get(self, kAFormat);
        for (py::handle v : values)
            if (!v.is_none()) format.attr("append")(v);
    });
    b.def("clear", [](py::object self) {
        set(self, kAValue, py::none());
        set(self, "oldvalue", py::none());
        set(self, "modified", py::bool_(false));
    });
    b.def("formatvalue", &formatvalue);
    b.properties({{"value", get_value, set_value}, {"format", get_format, set_format}});
    plain_class().value_property = py::object(b.ns()["value"]).inc_ref().ptr();
    static const vk::LoadedValue api{&store_loaded};
    py::reinterpret_borrow<py::module_>(b.module()).attr("_loaded_value") =
        py::capsule(&api, vk::kLoadedValueCapsule);
}

}  // namespace vkdoc::ops
