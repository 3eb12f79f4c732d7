// The document object.
//
// Its temporary file (`tmploc`) is removed when the document goes away, but
// only when this server created that file for this very object: documents are
// also built from client XML and copied, and their `tmploc` then names
// whatever the client wrote.  Ownership is recorded here, outside the
// attribute table (so neither the XML reader nor a copy can carry it), by
// `own_tmploc(doc, folder)`, and only a file inside that folder is removed.
#include "ops_common.h"
#include "vk/module.h"

namespace vkdoc::ops {

namespace {

py::object new_fulltext() {
    PyObject* r = PyObject_CallNoArgs(module_attr(VK_NAME("VelkornFulltext")).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Entries 29 (config) to 110 follow the base's 28; the temporary name and
// write_empty_values depend on the options and are set by the constructor.
const Attr kHead[] = {VK_DOCUMENT_HEAD_ATTRS(VK_ATTR_ROW)};
const Attr kBody[] = {VK_DOCUMENT_BODY_ATTRS(VK_ATTR_ROW)};

// Temporary files this server made, per document object: weak keys, so an
// entry ends with its object and a later object at the same address never
// inherits it.  Values are (tmploc text as owned, folder it must lie in).
// The registry lives in the module's state, made with the class.
py::handle owned_files() { return mod().owned_files; }

py::object ospath() { return module_attr("os").attr("path"); }

// The %NAME%, $NAME and ${NAME} forms that stored paths are written with.
py::object expandvars(py::handle path) {
    const py::object f = vk::imported("ntpath").attr(VK_NAME("expandvars"));
    return py::reinterpret_borrow<py::object>(f)(path);
}

// The real path of `path` with its environment variables expanded.
py::object resolved(py::handle path) { return ospath().attr("realpath")(expandvars(path)); }

// Whether `real` lies strictly below the folder `root` (both resolved).
bool below(py::handle real, py::handle root) {
    py::object p = ospath();
    if (compare(real, root, Py_EQ)) return false;
    py::object common;
    try {
        common = p.attr("commonpath")(py::make_tuple(real, root));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // e.g. different drives
        return false;
    }
    return compare(common, root, Py_EQ);
}

void own_tmploc(py::object doc, py::object folder) {
    if (!is_instance(doc, "VelkornDocument"))
        vk::raise_with(PyExc_TypeError, "own_tmploc: a VelkornDocument is needed");
    py::object tmploc = get(doc, "tmploc");
    if (!is_text(tmploc) || py::len(tmploc) == 0)
        vk::raise_with(PyExc_ValueError, "own_tmploc: the document names no temporary file");
    if (!is_text(folder) || py::len(folder) == 0)
        vk::raise_with(PyExc_ValueError, "own_tmploc: the folder must be a non-empty text");
    if (!below(resolved(tmploc), resolved(folder)))
        vk::raise_with(
            PyExc_ValueError,
            std::string(fmt1("own_tmploc: %r is not inside the temporary folder", tmploc)));
    py::reinterpret_borrow<py::object>(owned_files())[doc] = py::make_tuple(tmploc, folder);
}

// Removes the document's temporary file when this server owns it: 1 when it
// was removed, 0 when the removal failed, -1 when there is no owned file
// (never recorded, since replaced, outside its folder, or gone).  The record
// ends either way, except after a failed removal.
int remove_owned_tmploc(py::handle self) {
    py::object reg = py::reinterpret_borrow<py::object>(owned_files());
    // Most documents never own a file: with no entry at all (its dict of
    // weak keys empty) the pop, Python code that makes a weak reference,
    // would find nothing either.
    py::object entries = py::getattr(reg, VK_NAME("data"), py::none());
    if (PyDict_CheckExact(entries.ptr()) && PyDict_GET_SIZE(entries.ptr()) == 0) return -1;
    py::object entry = reg.attr("pop")(self, py::none());
    if (entry.is_none()) return -1;
    py::object tmploc = get(self, "tmploc");
    py::tuple owned = entry.cast<py::tuple>();
    if (!is_text(tmploc) || py::len(tmploc) == 0 || !compare(tmploc, owned[0], Py_EQ)) return -1;
    py::object real = resolved(tmploc);
    if (!below(real, resolved(owned[1]))) return -1;
    py::object p = ospath();
    if (!truthy(p.attr("isfile")(real))) return -1;
    try {
        module_attr("os").attr("remove")(expandvars(tmploc));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        reg[self] = entry;
        return 0;
    }
    return 1;
}

void destroy(py::handle self) {
    // 1. Page streams of the full text: cut at their position and closed.
    py::object ftx = get(self, "ftx");
    if (!ftx.is_none() && is_exactly(ftx, "VelkornFulltext")) {
        for (py::handle s : get(ftx, "_ftx")) {
            if (s.is_none() || truthy(s.attr("closed"))) continue;
            s.attr("truncate")();
            s.attr("close")();
        }
    }
    // 2. The temporary file, when it is ours; a failed removal is ignored.
    try {
        remove_owned_tmploc(self);
    } catch (py::error_already_set& e) {
        vk::recover(e);
    }
    // 3. Lists that other holders may share are emptied in place.
    for (const char* name : {"rights_list", "annotations", "history", "commentary"}) {
        py::object l = get(self, name);
        if (PySequence_DelSlice(l.ptr(), 0, PY_SSIZE_T_MAX) != 0) throw py::error_already_set();
    }
}

bool set_and_not_zero(py::handle v) { return !v.is_none() && truthy(v); }

// The module's functions for the temporary file a document owns, and
// the table that records which file that is.
void def_tmploc_functions(vk::ClassBuilder& b) {
    mod().owned_files = vk::imported("weakref").attr("WeakKeyDictionary")().release();
    py::reinterpret_borrow<py::module_>(b.module())
        .def("own_tmploc", &own_tmploc, py::arg("doc"), py::arg("folder"),
             "Records that the server created the file named in doc.tmploc for this document, "
             "inside `folder`; only such a file is removed when the document goes away.");
    py::reinterpret_borrow<py::module_>(b.module())
        .def(
            "remove_own_tmploc",
            [](py::object doc) -> py::object {
                if (!is_instance(doc, "VelkornDocument"))
                    vk::raise_with(PyExc_TypeError,
                                   "remove_own_tmploc: a VelkornDocument is needed");
                int r = remove_owned_tmploc(doc);
                return r < 0 ? py::object(py::none()) : py::object(py::bool_(r == 1));
            },
            py::arg("doc"),
            "Removes the file named in doc.tmploc now when own_tmploc recorded it: True when "
            "removed, False when the removal failed, None when the document owns no such file.");
}

// The document's text forms: its id, archive and profile; its id and queue id.
void def_text_forms(vk::ClassBuilder& b) {
    b.def("__str__", [](py::object self) {
        py::str out("VelkornDocument");
        py::object id = get(self, "gdocid");
        if (set_and_not_zero(id)) out = out + fmt1(" [%s]", id);
        py::object archive = get(self, "archive");
        if (set_and_not_zero(archive)) out = out + fmt1(" Archive: %s", archive);
        py::object profile = get(self, "profile");
        if (set_and_not_zero(profile)) out = out + fmt1(" (%s)", profile);
        return out;
    });
    b.def("__repr__", [](py::object self) {
        py::str out("VelkornDocument");
        py::object id = get(self, "gdocid");
        if (set_and_not_zero(id)) out = out + fmt1(" [%s]", id);
        py::object q = get(self, "q_id");
        if (set_and_not_zero(q)) out = out + fmt1(" q_id:%s", q);
        return out;
    });
}

// The properties over the private names: source location, temporary name,
// job path and checked-out flag.
void def_properties(vk::ClassBuilder& b) {
    const py::handle tempname = vk::intern(b.priv("tempname").c_str());
    const vk::Accessor get_tempname = getter(b, "_get_tempname", b.priv("tempname").c_str());
    const vk::Accessor set_tempname = b.accessor(
        "_set_tempname",
        [tempname](py::object self, py::object newname) {
            set(self, tempname, is_text(newname) ? newname : py::object(py::str("")));
        },
        py::arg("newname"));
    const vk::Accessor get_path = getter(b, "_get_path", b.priv("path").c_str());
    const vk::Accessor set_path = b.accessor(
        "_set_path",
        [path = vk::intern(b.priv("path").c_str())](py::object self, py::object jobpath) {
            py::object p = ospath();
            bool exists = truthy(p.attr("exists")(expandvars(jobpath)));
            set(self, path, exists ? jobpath : py::object(py::none()));
        },
        py::arg("jobpath"));
    getter(b, "_get_con", b.priv("con").c_str());
    const vk::Accessor get_is_checkout =
        getter(b, "_get_is_checkout", b.priv("is_checkout").c_str());
    const vk::Accessor set_is_checkout = b.accessor(
        "_set_is_checkout",
        [is_checkout = vk::intern(b.priv("is_checkout").c_str())](
            py::object self, py::object value) { set(self, is_checkout, value); },
        py::arg("value"));
    const vk::Accessor getsrcloc = getter(b, "_getsrcloc", "_srcloc");
    const vk::Accessor setsrcloc = b.accessor(
        "_setsrcloc", [](py::object self, py::object value) { set(self, "_srcloc", value); },
        py::arg("value"));
    const vk::Accessor delsrcloc = b.accessor("_delsrcloc", [](py::object self) {
        if (PyObject_DelAttrString(self.ptr(), "_srcloc") != 0) throw py::error_already_set();
    });
    b.properties({{"srcloc", getsrcloc, setsrcloc, delsrcloc, "i am the sourcelocation"},
                  {"tempname", get_tempname, set_tempname},
                  {"path", get_path, set_path},
                  {"is_checkout", get_is_checkout, set_is_checkout}});
}

}  // namespace

void VelkornDocument(vk::ClassBuilder& b) {
    def_tmploc_functions(b);

    py::object base = py::reinterpret_borrow<py::object>(base_object());
    const py::handle tempname = vk::intern(b.priv("tempname").c_str());
    // Every load and download makes one without arguments: after the first,
    // such a document starts as a copy of the first one's finished dict.
    b.def("__init__",
          [base, tempname, head = Defaults(kHead, b.name()), body = Defaults(kBody, b.name()),
           snapshot = vk::Snapshot()](py::object self, py::kwargs kargs) {
              const bool plain = PyDict_GET_SIZE(kargs.ptr()) == 0 && vk::Snapshot::untouched(self);
              if (plain && snapshot.apply(self)) return;
              // A keyword value, or null when not given (borrowed from kargs).
              auto arg = [&kargs](py::handle key) {
                  PyObject* v = PyDict_GetItemWithError(kargs.ptr(), key.ptr());
                  if (!v && PyErr_Occurred()) throw py::error_already_set();
                  return v;
              };
              vk::call_base_init(base, self);
              set(self, VK_NAME("options"), py::none());
              set(self, VK_NAME("alarm"), py::none());
              if (PyObject* id = arg(VK_NAME("gdocid")))
                  set(self, VK_NAME("gdocid"), id);  // property
              head.apply(self);
              PyObject* wev = arg(VK_NAME("write_empty_values"));
              if (wev) set(self, VK_NAME("write_empty_values"), wev);
              PyObject* given = arg(VK_NAME("tempname"));
              set(self, tempname, given ? py::handle(given) : py::handle(py::str("")));
              body.apply(self);
              if (!wev) set(self, VK_NAME("write_empty_values"), py::handle(Py_False));
              if (plain) snapshot.take(self, {&head, &body});
          });
    // Destruction never raises and logs nothing.
    b.def_self("__del__", [](py::handle self) {
        try {
            destroy(self);
        } catch (py::error_already_set& e) {
            vk::recover(e);
        } catch (const std::exception&) {
        }
    });
    def_text_forms(b);
    def_properties(b);
}

}  // namespace vkdoc::ops
