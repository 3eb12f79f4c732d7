// The document object.
//
// Its temporary file (`tmploc`) is removed when the document goes away, but
// only when this server created that file for this very object: documents are
// also built from client XML and copied, and their `tmploc` then names
// whatever the client wrote.  Ownership is recorded here, outside the
// attribute table (so neither the XML reader nor a copy can carry it), by
// `own_tmploc(doc, folder)`, and only a file inside that folder is removed.
#include "ops_common.h"

namespace vkdoc::ops {

namespace {

py::object new_fulltext() {
    PyObject* r = PyObject_CallNoArgs(module_attr(VK_NAME("VelkornFulltext")).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Entries 29 (config) to 110 follow the base's 28; the temporary name and
// write_empty_values depend on the options and are set by the constructor.
const Init kHead[] = {{"config", mk::none}};
const Init kBody[] = {
    {"_VelkornDocument__path", mk::text},
    {"_VelkornDocument__is_checkout", mk::no},
    {"_docid", mk::none},
    {"tblname", mk::none},
    {"archive", mk::none},
    {"title", mk::text},
    {"doc_class", mk::none},
    {"arcdate", mk::none},
    {"expired", mk::none},
    {"expired_setby", mk::none},
    {"expired_userid", mk::none},
    {"expired_modified", mk::no},
    {"basename", mk::text},
    {"storageid", mk::zero},
    {"oriloc", mk::text},
    {"docloc", mk::text},
    {"extloc", mk::text},
    {"_srcloc", mk::text},
    {"tmploc", mk::text},
    {"ocrxmlpath", mk::text},
    {"txtloc", mk::text},
    {"outfile", mk::text},
    {"ftx", new_fulltext},
    {"fulltxt", mk::text},
    {"tags", mk::list},
    {"doctags", mk::text},
    {"fieldtxt", mk::text},
    {"annotxt", mk::text},
    {"user", mk::text},
    {"status", mk::zero},
    {"states", mk::dict},
    {"in_progress", mk::zero},
    {"in_editmode", mk::none},
    {"in_resub", mk::no},
    {"statusdict", mk::odict},
    {"statefields", mk::odict},
    {"statstr", mk::none},
    {"ocrtype", mk::none},
    {"ocrqf", mk::none},
    {"tagloc", mk::text},
    {"target_date", mk::none},
    {"editor", mk::text},
    {"info", mk::text},
    {"timeroptions", mk::none},
    {"origin", mk::text},
    {"filename", mk::text},
    {"filetype", mk::text},
    {"sha1", mk::none},
    {"links", mk::list},
    {"filter", mk::list},
    {"fields", mk::odict},
    {"fields_arcid", mk::none},
    {"params", mk::dict},
    {"barcodes", mk::list},
    {"history", mk::list},
    {"email", mk::none},
    {"svn_link", mk::none},
    {"svn_version", mk::none},
    {"svn_revision", mk::none},
    {"svn_date", mk::none},
    {"svn_info", mk::none},
    {"svn_history", mk::list},
    {"workflows", mk::list},
    {"checkout_userid", mk::none},
    {"is_revisionsave", mk::no},
    {"is_changeable", mk::no},
    {"importpath", mk::none},
    {"annotations", mk::list},
    {"pages", mk::none},
    {"file_size", mk::none},
    {"file_created", mk::none},
    {"file_modified", mk::none},
    {"rights", mk::zero},
    {"symbolic_arcid", mk::none},
    {"symlinks", mk::text},
    {"rights_list", mk::list},
    {"abo_userid", mk::none},
    {"sap", mk::list},
    {"commentary", mk::list},
};

// Temporary files this server made, per document object: weak keys, so an
// entry ends with its object and a later object at the same address never
// inherits it.  Values are (tmploc text as owned, folder it must lie in).
py::handle owned_files() {
    static py::handle reg = py::module_::import("weakref").attr("WeakKeyDictionary")().release();
    return reg;
}

py::object ospath() { return module_attr("os").attr("path"); }

// The %NAME%, $NAME and ${NAME} forms that stored paths are written with.
py::object expandvars(py::handle path) {
    static py::handle f = py::object(py::module_::import("ntpath").attr("expandvars")).release();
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
        throw py::type_error("own_tmploc: a VelkornDocument is needed");
    py::object tmploc = get(doc, "tmploc");
    if (!is_text(tmploc) || py::len(tmploc) == 0)
        throw py::value_error("own_tmploc: the document names no temporary file");
    if (!is_text(folder) || py::len(folder) == 0)
        throw py::value_error("own_tmploc: the folder must be a non-empty text");
    if (!below(resolved(tmploc), resolved(folder)))
        throw py::value_error(
            std::string(fmt1("own_tmploc: %r is not inside the temporary folder", tmploc)));
    py::reinterpret_borrow<py::object>(owned_files())[doc] = py::make_tuple(tmploc, folder);
}

// Removes the document's temporary file when this server owns it: 1 when it
// was removed, 0 when the removal failed, -1 when there is no owned file
// (never recorded, since replaced, outside its folder, or gone).  The record
// ends either way, except after a failed removal.
int remove_owned_tmploc(py::handle self) {
    py::object reg = py::reinterpret_borrow<py::object>(owned_files());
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
    } catch (py::error_already_set&) {
    }
    // 3. Lists that other holders may share are emptied in place.
    for (const char* name : {"rights_list", "annotations", "history", "commentary"}) {
        py::object l = get(self, name);
        if (PySequence_DelSlice(l.ptr(), 0, PY_SSIZE_T_MAX) != 0) throw py::error_already_set();
    }
}

bool set_and_not_zero(py::handle v) { return !v.is_none() && truthy(v); }

}  // namespace

void VelkornDocument(vk::ClassBuilder& b) {
    owned_files();
    py::reinterpret_borrow<py::module_>(b.module())
        .def("own_tmploc", &own_tmploc, py::arg("doc"), py::arg("folder"),
             "Records that the server created the file named in doc.tmploc for this document, "
             "inside `folder`; only such a file is removed when the document goes away.");
    py::reinterpret_borrow<py::module_>(b.module())
        .def(
            "remove_own_tmploc",
            [](py::object doc) -> py::object {
                if (!is_instance(doc, "VelkornDocument"))
                    throw py::type_error("remove_own_tmploc: a VelkornDocument is needed");
                int r = remove_owned_tmploc(doc);
                return r < 0 ? py::object(py::none()) : py::object(py::bool_(r == 1));
            },
            py::arg("doc"),
            "Removes the file named in doc.tmploc now when own_tmploc recorded it: True when "
            "removed, False when the removal failed, None when the document owns no such file.");

    py::object base = py::reinterpret_borrow<py::object>(base_object());
    b.def("__init__", [base, head = defaults(kHead), body = defaults(kBody)](py::object self,
                                                                             py::kwargs kargs) {
        // A keyword value, or null when not given (borrowed from kargs).
        auto arg = [&kargs](py::handle key) {
            PyObject* v = PyDict_GetItemWithError(kargs.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            return v;
        };
        vk::call_base_init(base, self);
        set(self, VK_NAME("options"), py::none());
        set(self, VK_NAME("alarm"), py::none());
        if (PyObject* id = arg(VK_NAME("gdocid"))) set(self, VK_NAME("gdocid"), id);  // property
        head.apply(self);
        PyObject* wev = arg(VK_NAME("write_empty_values"));
        if (wev) set(self, VK_NAME("write_empty_values"), wev);
        PyObject* tempname = arg(VK_NAME("tempname"));
        set(self, VK_NAME("_VelkornDocument__tempname"),
            tempname ? py::handle(tempname) : py::handle(py::str("")));
        body.apply(self);
        if (!wev) set(self, VK_NAME("write_empty_values"), py::handle(Py_False));
    });
    // Destruction never raises and logs nothing.
    b.def_self("__del__", [](py::handle self) {
        try {
            destroy(self);
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
    });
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
    getter(b, "_get_tempname", "_VelkornDocument__tempname");
    b.def(
        "_set_tempname",
        [](py::object self, py::object newname) {
            set(self, "_VelkornDocument__tempname",
                is_text(newname) ? newname : py::object(py::str("")));
        },
        py::arg("newname"));
    getter(b, "_get_path", "_VelkornDocument__path");
    b.def(
        "_set_path",
        [](py::object self, py::object jobpath) {
            py::object p = ospath();
            bool exists = truthy(p.attr("exists")(expandvars(jobpath)));
            set(self, "_VelkornDocument__path", exists ? jobpath : py::object(py::none()));
        },
        py::arg("jobpath"));
    getter(b, "_get_con", "_VelkornDocument__con");
    getter(b, "_get_is_checkout", "_VelkornDocument__is_checkout");
    b.def(
        "_set_is_checkout",
        [](py::object self, py::object value) {
            set(self, "_VelkornDocument__is_checkout", value);
        },
        py::arg("value"));
    getter(b, "_getsrcloc", "_srcloc");
    b.def(
        "_setsrcloc", [](py::object self, py::object value) { set(self, "_srcloc", value); },
        py::arg("value"));
    b.def("_delsrcloc", [](py::object self) {
        if (PyObject_DelAttrString(self.ptr(), "_srcloc") != 0) throw py::error_already_set();
    });
}

}  // namespace vkdoc::ops
