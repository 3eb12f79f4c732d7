// Writing search objects as bookmark XML: a text, or a file replaced whole.
#include <Python.h>
#include <fcntl.h>

#include <string_view>

#include "bookmarks/bookmark.h"
#include "proc.h"
#include "vk/model.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/text.h"

namespace vkp::bookmark {

namespace {

// --------------------------------------------------------------- writing

py::str datetime_text(py::handle v) {
    // Python's own % operator does the formatting, so each part is zero padded: 5 March 2024,
    // 7:08:09 gives "2024-03-05 07:08:09". Fractions of a second and a time zone are not written.
    return py::str("%04d-%02d-%02d %02d:%02d:%02d")
        .attr("__mod__")(py::make_tuple(v.attr("year"), v.attr("month"), v.attr("day"),
                                        v.attr("hour"), v.attr("minute"), v.attr("second")));
}

// Subclasses count as well. The check can itself fail with -1, which is thrown on and not read as
// "no".
bool is_datetime(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), datetime_cls().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Text, numbers and flags in their own forms; a date-time in the date form;
// anything else as its str().
py::str text_form(py::handle v) {
    // Already a text: the same object is returned with a reference of its own, not a copy.
    if (is_text(v)) return py::reinterpret_borrow<py::str>(v);
    if (PyBool_Check(v.ptr())) return py::str(v.ptr() == Py_True ? "True" : "False");
    if (is_datetime(v)) return datetime_text(v);
    // Each member goes through this function again, so nested lists are flattened: [1, True, [2,
    // 3]] gives "1,True,2,3". A comma inside a member is not escaped, and a set comes out in its
    // iteration order, unsorted.
    if (is_list(v) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
        py::list parts;
        for (py::handle x : v) parts.append(text_form(x));
        return vk::join(",", parts);
    }
    // None would end up here as the text "None", which is why callers test for none before they
    // ask for a text form.
    return py::str(v);
}
// Goes by truth and not by type: 1 gives "True", while 0, an empty text and none give "False".
py::str flag_form(py::handle v) { return py::str(vk::truthy(v) ? "True" : "False"); }
// Members joined by ","; a single value in its text form.
py::str list_form(py::handle v) { return text_form(v); }

// Only none counts as not set; 0, False and an empty text are set.
bool is_set(py::handle v) { return !v.is_none(); }
bool is_true(py::handle v) { return !v.is_none() && vk::truthy(v); }

// Appends the new element to `parent` at once, so the order of calls is the order in the document.
// A none text leaves the element empty, which is how the container elements are made.
py::object sub(py::handle parent, const char* tag, py::object text) {
    py::object el = etree().attr("SubElement")(parent, tag);
    if (!text.is_none()) el.attr("text") = text;
    return el;
}

// Decides what is left out: Set drops only none, True also drops 0, False and empty values.
enum class When { Set, True };
// IdList: numbers joined by ","; a list is marked as one (see is_marked_list)
enum class Out { Text, Flag, Date, List, IdList };

struct Child {
    // Both the attribute read from the search object and the tag written, so a change here changes
    // the document format too.
    const char* name;
    When when;
    Out out;
};

// The children of a fav, in their order.
const Child kChildren[] = {
    {"arcid", When::Set, Out::IdList},
    {"gdocid", When::Set, Out::IdList},
    {"gdocidwithsymlink", When::True, Out::Flag},
    {"grouplist", When::Set, Out::IdList},
    {"timref", When::Set, Out::IdList},
    {"searchdate", When::Set, Out::Date},
    {"searchdatehigh", When::Set, Out::Date},
    {"searchdate_negated", When::True, Out::Flag},
    {"searchtype", When::Set, Out::Text},
    {"resulttype", When::Set, Out::Text},
    {"sqlwhere", When::True, Out::Text},
    {"sqlwhere_only", When::True, Out::Flag},
    {"sqlwhere_operator", When::True, Out::Text},
    {"maxvalues", When::Set, Out::Text},
    {"state", When::Set, Out::Text},
    {"notstate", When::Set, Out::Text},
    {"checkout", When::Set, Out::Text},
    {"inresub", When::Set, Out::Flag},
    {"inresub_negated", When::Set, Out::Flag},
    {"count", When::True, Out::Flag},
    {"ftx_fields", When::True, Out::Text},
    {"searchstring", When::Set, Out::Text},
    {"searchstring_negated", When::True, Out::Flag},
    {"ftx_matchagainst", When::True, Out::Flag},
    {"ftx_booleanmode", When::True, Out::Flag},
    {"ftx_naturalmode", When::True, Out::Flag},
    {"ftx_withqueryexpansion", When::True, Out::Flag},
    {"refsearch", When::Set, Out::Text},
    {"refsearch_negated", When::True, Out::Flag},
    {"searchuserid", When::Set, Out::Text},
    {"searchuser", When::Set, Out::Text},
    {"searchuser_negated", When::True, Out::Flag},
    {"searchgroupid", When::Set, Out::Text},
    {"searchgroup", When::Set, Out::Text},
    {"searchgroup_negated", When::True, Out::Flag},
    {"constructive", When::Set, Out::Flag},
    {"selected_cols", When::Set, Out::List},
    {"direction", When::True, Out::Text},
    {"order", When::True, Out::Text},
    {"docname", When::True, Out::Text},
    {"docname_negated", When::True, Out::Flag},
    {"filetype", When::True, Out::Text},
    {"filetype_negated", When::True, Out::Flag},
    {"resubalarm", When::Set, Out::Date},
    {"resubalarm_high", When::Set, Out::Date},
    {"resubalarm_negated", When::True, Out::Flag},
    {"resubdate", When::Set, Out::Date},
    {"resubdate_high", When::Set, Out::Date},
    {"resubdate_negated", When::True, Out::Flag},
    {"resubcontrollerid", When::Set, Out::Text},
    {"resubcontrollerid_negated", When::True, Out::Flag},
    {"resubuserid", When::Set, Out::Text},
    {"resubuserid_negated", When::True, Out::Flag},
    {"resubuserid_list", When::Set, Out::Text},
    {"resubstate", When::True, Out::Text},
    {"resubnotstate", When::True, Out::Text},
    {"resubstate_negated", When::True, Out::Flag},
    {"selectedarcid", When::Set, Out::Text},
    {"verify", When::True, Out::Flag},
    {"debug", When::True, Out::Flag},
    {"guid", When::True, Out::Text},
    // the criteria and flags the reader takes besides, so that a written
    // search keeps them
    {"searchdatetype", When::Set, Out::Text},
    {"usemodifieddate", When::True, Out::Flag},
    {"groupby", When::True, Out::Text},
    {"rightsmask", When::Set, Out::Text},
    {"dont_refresh_dataset", When::True, Out::Flag},
    {"dont_inheritate", When::True, Out::Flag},
};

// Date needs no branch of its own: text_form recognises a date-time by its class, and a Date child
// that holds a plain text is written as that text. List and IdList give the same text; they differ
// only in the mark write_xml adds.
py::str in_form(py::handle v, Out out) {
    switch (out) {
        case Out::Flag: return flag_form(v);
        case Out::List:
        case Out::IdList: return list_form(v);
        case Out::Date:
        case Out::Text: break;
    }
    return text_form(v);
}

// A field value: the date form for a date-time, its text form otherwise,
// no text for no value.
py::object field_value(py::handle v) {
    // None stays none, so sub() writes an empty element and not the word "None".
    return v.is_none() ? py::object(py::none()) : py::object(text_form(v));
}

// The elements displayname, add, type, indextableid and value are written even when they have no
// value, then empty. The ones after them appear only when they carry something.
void write_addfield(py::handle parent, py::handle f) {
    const vk::view::Addfield field(f);
    py::object el = sub(parent, "VelkornAddfield", py::none());
    auto text = [&](py::object v) { return v.is_none() ? v : py::object(text_form(v)); };
    sub(el, "displayname", text(field.name()));
    sub(el, "add", text(field.add()));
    sub(el, "type", text(field.type()));
    sub(el, "indextableid", text(field.indextableid()));
    sub(el, "value", field_value(field.value()));
    py::object high = field.valuehigh();
    // An upper value of 0 is still written, as only none counts as absent.
    if (is_set(high)) sub(el, "valuehigh", field_value(high));
    if (is_true(field.negated_object())) sub(el, "negated", flag_form(field.negated_object()));
    if (is_true(field.or_junction_object()))
        sub(el, "or_junction", flag_form(field.or_junction_object()));
}

// Same scheme as write_addfield: the five elements from name to value are present even when empty,
// and or_junction is written only when true.
void write_statefield(py::handle parent, py::handle f) {
    const vk::view::Statefield state(f);
    py::object el = sub(parent, "VelkornStatefield", py::none());
    auto text = [&](py::object v) { return v.is_none() ? v : py::object(text_form(v)); };
    sub(el, "name", text(state.name()));
    sub(el, "id", text(state.id()));
    sub(el, "indexcolumnid", text(state.indexcolumnid()));
    sub(el, "bitmask", text(state.bitmask()));
    sub(el, "value", text(state.value()));
    if (is_true(state.or_junction_object()))
        sub(el, "or_junction", flag_form(state.or_junction_object()));
}

// The class is looked up by name on the model's module at each call, and instances of subclasses
// match too, unlike the exact test in searches_of.
bool is_instance(py::handle v, const char* cls) {
    int r = PyObject_IsInstance(v.ptr(), doc_module().attr(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The search objects of `items` (one or a list), exactly of the search class.
py::list searches_of(py::handle items) {
    py::list in;
    if (is_list(items)) {
        // Works on a new list, so later changes to the caller's list do not disturb the loop
        // below.
        PyObject* copy = PySequence_List(items.ptr());
        if (!copy) throw py::error_already_set();
        in = py::reinterpret_steal<py::list>(copy);
    } else {
        // Anything but a list is taken as a single item; none then fails the class test and the
        // result is empty.
        in.append(items);
    }
    py::list out;
    PyObject* cls = doc_module().attr("VelkornSearch").ptr();
    // Compares the type itself, so an instance of a subclass is dropped without an error. Order
    // and duplicates are kept.
    for (py::handle x : in)
        if (reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())) == cls) out.append(x);
    return out;
}

py::bytes serialised(py::handle root) {
    // With us-ascii, other characters become character references (ü turns into &#252;), which is
    // why create_xml can decode the bytes as ascii. The declaration is switched off because both
    // callers put their own in front.
    return etree().attr("tostring")(root, py::arg("encoding") = "us-ascii",
                                    py::arg("xml_declaration") = false);
}

}  // namespace

// `favs` must hold at least one search, as the first is read by index; create_xml and
// write_xmlfile return False before calling with none.
py::object write_xml(py::object self, py::object favs) {
    py::object root = etree().attr("Element")("bookmark");
    py::object type = vk::search(favs[py::int_(0)]).searchtype();
    py::dict types = vk::processing(self).searchtypes();
    // The hash is tried first because looking up an unhashable search type would throw; such a
    // type, or one that is not in the table, just leaves the root without a name.
    if (PyObject_Hash(type.ptr()) != -1 && types.contains(type))
        root.attr("set")("name", types[type]);
    // A failed hash leaves a Python error pending, and the calls that follow must not run with one
    // set.
    PyErr_Clear();
    for (py::handle s : favs) {
        py::object fav = etree().attr("SubElement")(root, "fav");
        for (const char* a : {"date", "id", "name_fav", "userid", "groupid"}) {
            // The attribute `name_fav` is filled from the object's `name`; the others have the
            // same name on both sides.
            py::object v = s.attr(std::string_view(a) == "name_fav" ? "name" : a);
            if (is_set(v)) fav.attr("set")(a, text_form(v));
        }
        for (const Child& c : kChildren) {
            py::object v = s.attr(c.name);
            // With a state of 0 the child <state>0</state> is written, as its rule is Set; with a
            // debug of False nothing is, as its rule is True.
            if (c.when == When::Set ? !is_set(v) : !is_true(v)) continue;
            py::object el = sub(fav, c.name, in_form(v, c.out));
            // The list [12] and the number 12 both give the text "12"; the mark on the list is
            // what tells them apart.
            if (c.out == Out::IdList && is_list(v)) el.attr("set")("typ", kListMark);
        }
        py::object addfields = vk::search(s).addfields();
        // None and an empty list both write no searchfields element.
        if (is_true(addfields)) {
            py::object sf = sub(fav, "searchfields", py::none());
            // State fields found among these are skipped; if nothing else is there, the
            // searchfields element stays empty.
            for (py::handle f : addfields)
                if (!is_instance(f, "VelkornStatefield")) write_addfield(sf, f);
        }
        py::object statefields = vk::search(s).statefields();
        if (is_true(statefields)) {
            // A second searchfields element: a search with both kinds of field gets two of them in
            // its fav, the add fields first.
            py::object sf = sub(fav, "searchfields", py::none());
            for (py::handle f : statefields)
                if (!is_instance(f, "VelkornAddfield")) write_statefield(sf, f);
        }
    }
    return root;
}

py::object create_xml(py::object self, py::object items) {
    py::list favs = searches_of(items);
    if (!py::len(favs)) return py::bool_(false);
    // Called through the object, so a Python subclass that overrides write_xml is respected;
    // write_xmlfile does the same.
    py::object root = self.attr("write_xml")(favs);
    return py::str("<?xml version=\"1.0\"?>") + serialised(root).attr("decode")("ascii");
}

// The whole document is built before anything is written, and it reaches the
// target by renaming a finished file beside it: a failure never leaves a
// half-written bookmark, and an existing one stays as it was.
py::object write_xmlfile(py::object self, py::object path, py::object items) {
    if (path.is_none() || !vk::truthy(path)) return py::bool_(false);
    py::list favs = searches_of(items);
    if (!py::len(favs)) return py::bool_(false);
    py::object root = self.attr("write_xml")(favs);
    // files for the clients end their lines with CR LF
    py::bytes doc = py::bytes("<?xml version='1.0' encoding='us-ascii'?>\r\n") + serialised(root);

    py::module_ os = osmod();
    // Accepts a text or a path object; other types raise here, before any file is made.
    py::object target = os.attr("fspath")(path);
    // The temporary file goes into the target's own folder, because a rename cannot cross file
    // systems. For a bare file name this is empty, and the join gives a name in the current
    // directory.
    py::object folder = os.attr("path").attr("dirname")(target);
    py::object base = os.attr("path").attr("basename")(target);
    // Six random bytes, twelve hex digits, so that writers of the same target at the same time do
    // not share a temporary file.
    py::object token = vk::imported("secrets").attr("token_hex")(6);
    py::object tmp = os.attr("path").attr("join")(
        folder, py::str(".") + py::str(base) + py::str(".") + token + py::str(".tmp"));
    // O_EXCL makes the open fail if the name exists, instead of writing into a file that belongs
    // to someone else.
    int flags = O_WRONLY | O_CREAT | O_EXCL;
    // Opened before the try, so a failed open does not lead to unlinking a file this call did not
    // make. The umask still reduces the 0666.
    py::object fd = os.attr("open")(tmp, flags, 0666);
    try {
        try {
            py::object st = py::none();
            try {
                st = os.attr("stat")(target);
            } catch (py::error_already_set& e) {
                // Any OSError counts as "no existing file", and the new file keeps the mode it was
                // opened with. Other errors go on.
                if (!e.matches(PyExc_OSError)) throw;
            }
            // The rename puts a new file in the old one's place, so the old permission bits are
            // copied over first.
            if (!st.is_none())
                os.attr("chmod")(tmp, vk::imported("stat").attr("S_IMODE")(st.attr("st_mode")));
            Py_ssize_t n = PyBytes_GET_SIZE(doc.ptr()), off = 0;
            py::object view = builtin("memoryview")(doc);
            // One write may take fewer bytes than it was given: if 6 of 10 are written, the next
            // round starts at offset 6. The memoryview lets each round slice the rest without
            // copying it.
            while (off < n) {
                py::object chunk = view[py::slice(py::int_(off), py::none(), py::none())];
                off += os.attr("write")(fd, chunk).cast<Py_ssize_t>();
            }
            // Forces the data to disk before the rename, so that a crash cannot leave the target's
            // name on unwritten contents.
            os.attr("fsync")(fd);
        } catch (...) {
            // Closes the descriptor when chmod, write or fsync failed; the outer handler then
            // removes the file.
            os.attr("close")(fd);
            throw;
        }
        // Outside the inner try, so the descriptor is not closed twice; an error reported by this
        // close still stops the rename and removes the temporary file.
        os.attr("close")(fd);
        os.attr("replace")(tmp, target);
    } catch (...) {
        // Sets aside any Python error still pending while unlink runs, and puts it back before the
        // rethrow.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& e) {
            vk::recover(e);  // the failure that goes on is the write's
        }
        PyErr_Restore(t, v, tb);
        throw;
    }
    return py::bool_(true);
}

}  // namespace vkp::bookmark
