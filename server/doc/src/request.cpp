// The request object of the XML request protocol and the search expression.
#include <string>
#include <vector>

#include "doc.h"

namespace vkdoc {

namespace {

const Attr kReqAttrs[] = {VK_REQUEST_ATTRS(VK_ATTR_ROW)};

const Attr kSearchAttrs[] = {VK_SEARCH_ATTRS(VK_ATTR_ROW)};
static_assert(sizeof kSearchAttrs / sizeof kSearchAttrs[0] == 82);
static_assert(sizeof kReqAttrs / sizeof kReqAttrs[0] == 25);

// Property `name` over get_<name> and an unchecked set_<name> (first value,
// none without one) of the private value of that name.
vk::Property plain_property(vk::ClassBuilder& b, const char* name) {
    py::handle key = vk::intern(b.priv(name).c_str());
    const std::string n(name);
    const std::string setter = "set_" + n;
    b.accessor(setter.c_str(), [key](py::object self, py::args values) {
        set(self, key, values.empty() ? py::none() : py::object(values[0]));
    });
    return {name, b.stored_getter(("get_" + n).c_str(), key),
            b.setter_or_full(setter.c_str(),
                             [key](py::handle self, py::handle value) { set(self, key, value); })};
}

// Whether `name` is in REQTYPELIST, as `name in REQTYPELIST` answers.  Every
// request and answer sets its type through here, and the list has about 200
// names: an unchanged list of plain texts (its entries compared by identity
// with the ones a set was made of, as the XML registry does) answers a plain
// text from that set; anything else is asked of the list itself.  Touched
// with the GIL held only.
int listed_type(py::handle name) {
    const py::object list = module_attr(VK_NAME("REQTYPELIST"));
    PyObject* l = list.ptr();
    if (!PyList_CheckExact(l) || !PyUnicode_CheckExact(name.ptr()))
        return PySequence_Contains(l, name.ptr());
    State& st = mod();
    if (!st.reqtypes.same(l)) {
        bool plain = true;
        for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(l); ++i)
            plain = PyUnicode_CheckExact(PyList_GET_ITEM(l, i));
        PyObject* names = plain ? PyFrozenSet_New(l) : nullptr;
        if (plain && !names) throw py::error_already_set();
        st.reqtypes.take(l);
        Py_XDECREF(st.reqtype_names.ptr());
        st.reqtype_names = names;
    }
    if (!st.reqtype_names) return PySequence_Contains(l, name.ptr());
    return PySet_Contains(st.reqtype_names.ptr(), name.ptr());
}

}  // namespace

void init_kvqreq(py::module_& m) {
    vk::ClassBuilder b(m, "kvqReq", py::reinterpret_borrow<py::object>(base_object()));
    b.doc(
        "One request or answer of the XML request protocol: its type, payload "
        "and transfer details; documents and other objects travel in `data`.");
    b.attr("version", version_text());
    py::object base = py::reinterpret_borrow<py::object>(base_object());
    // Every request read from the wire makes one without arguments: after
    // the first, such a request starts as a copy of the first one's
    // finished dict (its 50 names one by one cost more than reading it).
    b.def_self("__init__", [base, table = Defaults(kReqAttrs, b.name()),
                            snapshot = vk::Snapshot()](py::handle self) {
        const bool plain = vk::Snapshot::untouched(self);
        if (plain && snapshot.apply(self)) return;
        vk::call_base_init(base, self);
        table.apply(self);
        if (plain) snapshot.take(self, {&table});
    });
    const py::handle reqtype = vk::intern(b.priv("reqtype").c_str());
    const vk::Accessor get_reqtype = b.stored_getter("get_reqtype", reqtype);
    // Only listed type names are taken; anything else leaves the type as it
    // is.  Without a value the type is cleared.
    auto set_listed = [reqtype](py::handle self, py::handle name) {
        int found = listed_type(name);
        if (found < 0) {
            PyErr_Clear();
            return;
        }
        if (found) set(self, reqtype, name);
    };
    b.accessor("set_reqtype", [reqtype, set_listed](py::object self, py::args values) {
        if (values.empty())
            set(self, reqtype, py::none());
        else
            set_listed(self, values[0]);
    });
    const vk::Accessor set_reqtype = b.setter_or_full("set_reqtype", set_listed);
    const vk::Property anno = plain_property(b, "anno"), data = plain_property(b, "data"),
                       fields = plain_property(b, "fields");
    b.properties({{"reqtype", get_reqtype, set_reqtype}, anno, data, fields});
    b.finish();
}

void init_search(py::module_& m) {
    vk::ClassBuilder b(m, "VelkornSearch");
    b.doc(
        "One search expression: the criteria of a document search, the shape of "
        "its result and the properties of the bookmark it comes from or is saved as.");
    b.def_self("__init__",
               [table = Defaults(kSearchAttrs, b.name())](py::handle self) { table.apply(self); });
    const py::handle guid = vk::intern(b.priv("guid").c_str());
    const vk::Accessor get_guid = b.stored_getter("get_guid", guid);
    const vk::Accessor set_guid = b.accessor("set_guid", [guid](py::object self, py::args values) {
        // The guid is set once, and only to a text.
        if (!get(self, guid).is_none()) return;
        py::object v = first_arg(values);
        if (PyUnicode_CheckExact(v.ptr())) set(self, guid, v);
    });
    b.properties({{"guid", get_guid, set_guid}});
    b.finish();
}

}  // namespace vkdoc
