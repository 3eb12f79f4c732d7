// Storage folders and file names of a document's files, copies of a
// duplicated document's files, and the global id of an old-layout document.
//
// Names built from document or archive values (the archive's folder, the base
// name, an extension) must be plain components (storepath.h); anything else
// fails the operation the way a folder that cannot be made fails it.  Stored
// paths keep their environment references; only tests, creations and copies
// see the expanded form.
#include <Python.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vkproc/calls.h"
#include "dbread.h"
#include "documents/docproc.h"
#include "vkproc/storearea.h"
#include "vkproc/storepath.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/storageroot.h"
#include "vk/model.h"

namespace vkp {

namespace {

namespace sp = storepath;

py::module_ os_module() {
    const py::object m = vk::imported("os");
    return py::reinterpret_borrow<py::module_>(m);
}

// A stored path as the file system takes it: the %NAME%, $NAME and ${NAME}
// forms expanded (unknown names stay as written), "\" separators (stored
// by Windows clients) as "/".
std::string expanded(const std::string& path) {
    const py::object f = vk::imported("ntpath").attr(VK_NAME("expandvars"));
    std::string out = py::str(f(py::str(path))).cast<std::string>();
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

bool exists(const std::string& path) {
    return vk::truthy(os_module().attr("path").attr("exists")(py::str(path)));
}

// Creates the folder with its missing parents; one that exists by now (made
// by another thread meanwhile) counts as made.
bool make_folder(const std::string& path) {
    try {
        os_module().attr("makedirs")(py::str(path), py::arg("exist_ok") = true);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// The text of a value the operation needs as text; anything else is the
// caller's error, as a concatenation would report it.
std::string required_text(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        vk::raise_with(PyExc_TypeError,
                       std::string(what) + " must be a text, not " + Py_TYPE(v.ptr())->tp_name);
    return text(v);
}

bool is_document(py::handle doc) { return exact(doc, "VelkornDocument"); }

// 3, 35, 36 or "3.0".
bool known_version(py::handle v) { return old_schema(v) || schema36(v); }

py::object profile_object(py::handle self, py::handle doc) {
    py::object con = vk::processing(self).con();
    py::object name = vk::doc(doc).profile();
    if (!vk::truthy(name)) return vk::connections(con).main();
    return con[name];
}

py::object now() {
    const py::object dt = vk::imported("datetime").attr(VK_NAME("datetime"));
    return dt.attr("now")();
}

// The document's date, set to now when it has none.
py::object doc_date(py::handle doc) {
    py::object d = vk::doc(doc).date();
    if (d.is_none()) {
        d = now();
        vk::doc(doc).set_date(d);
    }
    return d;
}

std::string strf(py::handle date, const char* f) { return text(date.attr("strftime")(f)); }

// The archive's folder of the old layout: archive and table name in one.
std::string archive_folder(py::handle doc) {
    return required_text(vk::doc(doc).archive(), "archive") +
           required_text(vk::doc(doc).tblname(), "tblname");
}

// The storage root of the new layout; an id that is none, negative or past
// the end of the list is reset to 0 on the document.
std::string storage_root(py::handle con, py::handle doc) {
    py::object storages = con.attr(VK_NAME("storages"));
    Py_ssize_t n = py::len(storages);
    py::object id = vk::doc(doc).storageid();
    if (id.is_none()) id = py::int_(0);
    Py_ssize_t i = PyNumber_AsSsize_t(py::object(id).ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i >= n) i = 0;
    vk::doc(doc).set_storageid(py::int_(i));
    return required_text(storages[py::int_(i)], "storage root");
}

// The dated folder of a document in one branch of its profile.  `ok` is false
// when a name formed from the document's values is not a plain component.
struct Folder {
    std::string path;  // as stored (references unexpanded)
    bool expand;       // test and create at the expanded path
    bool ok;
    std::string root;  // its storage root, as the file system sees it (vk/storageroot.h)
};

Folder dated_folder(py::handle con, py::handle doc, py::handle branch, py::handle date) {
    py::object v = vk::doc(doc).version();
    const std::string b = required_text(branch, "branch path");
    if (old_schema(v)) {
        std::string arc = archive_folder(doc);
        return {sp::join({b, arc, strf(date, "%m%Y"), strf(date, "%d")}), false,
                sp::plain_component(arc), b};
    }
    std::string root = storage_root(con, doc);
    // An absolute branch stands in place of the root (sp::join).
    const std::string own = expanded(b);
    return {sp::join({root, b, strf(date, "%Y"), strf(date, "%m"), strf(date, "%d")}), true, true,
            !own.empty() && own[0] == '/' ? own : expanded(root)};
}

// The folder's storage root is the one that was set up; logged when not.
bool root_ready(py::handle self, const Folder& f) {
    if (vk::storage_root_ready(f.root)) return true;
    vk::Logger(vk::processing(self).log())
        .error(
            "Die Ablage %s ist nicht eingehängt oder nicht eingerichtet (ohne die Datei %s), "
            "es wird nichts darin angelegt",
            f.root, vk::kStorageMarker);
    return false;
}

// ------------------------------------------------------------------ storage folders

}  // namespace

py::object create_arcpath(py::object self, py::object doc, py::object is_revisionsave) {
    py::object flag = is_revisionsave;
    if (flag.is_none()) flag = py::getattr(doc, "is_revisionsave", py::none());
    if (flag.is_none()) return py::none();
    if (!is_document(doc)) return py::none();
    py::object con = profile_object(self, doc);
    py::object date = doc_date(doc);
    py::object v = vk::doc(doc).version();
    if (!known_version(v)) return py::str("unknow_version_4_path");
    py::object branch = con.attr(vk::truthy(flag) ? VK_NAME("archive_rs") : VK_NAME("archive_nrs"));
    Folder f = dated_folder(con, doc, branch, date);
    if (f.ok && !root_ready(self, f)) return py::none();
    const std::string at = f.expand ? expanded(f.path) : f.path;
    if (f.ok && exists(at)) return py::str(f.path);
    if (f.ok && make_folder(at)) return py::str(f.path);
    vk::Logger(vk::processing(self).log()).warning("Konnte Verzeichnis %s nicht erstellen", f.path);
    return py::none();
}

namespace {

// ------------------------------------------------------------------ names

}  // namespace

py::object create_basename(py::object, py::object doc) {
    if (!is_document(doc)) return py::none();
    if (!known_version(vk::doc(doc).version())) return py::bool_(false);
    std::string stamp = strf(now(), "%Y%m%d%H%M%S%f");
    stamp.resize(stamp.size() - 3);
    py::object gdocid = vk::doc(doc).gdocid();
    if (vk::truthy(gdocid)) stamp += "_" + text(py::str("{:x}").format(gdocid));
    vk::doc(doc).set_basename(py::str(stamp));
    return py::bool_(true);
}

py::object create_tempname(py::object self, py::object doc) {
    if (!is_document(doc)) return py::none();
    py::object con = profile_object(self, doc);
    py::object date = doc_date(doc);
    if (!known_version(vk::doc(doc).version())) return py::bool_(false);
    if (!vk::truthy(vk::doc(doc).basename())) create_basename(self, doc);
    const std::string base = required_text(vk::doc(doc).basename(), "basename");
    Folder f = dated_folder(con, doc, con.attr(VK_NAME("archive_nrs")), date);
    if (f.ok && sp::plain_component(base) && root_ready(self, f)) {
        vk::doc(doc).set_tempname(py::str(sp::join({f.path, base})));
        const std::string at = f.expand ? expanded(f.path) : f.path;
        if (exists(at) || make_folder(at)) return py::bool_(true);
    }
    vk::doc(doc).set_tempname(py::str(""));
    return py::bool_(false);
}

namespace {

// The first free file name beside the temporary name; "" when none can be
// formed.  The file is not created.
std::string free_file(py::object self, py::object doc, py::object ext_) {
    if (!is_document(doc)) return {};
    if (!PyUnicode_Check(ext_.ptr()))
        vk::raise_with(PyExc_TypeError, "the extension must be a text");
    std::string ext = text(ext_);
    if (ext.empty()) return {};
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    if (!sp::plain_component(ext.substr(1)) || !sp::plain_component(ext)) return {};
    if (!known_version(vk::doc(doc).version())) return {};
    if (!vk::truthy(vk::doc(doc).basename())) create_basename(self, doc);
    if (!vk::truthy(vk::doc(doc).tempname_object())) {
        py::object r = create_tempname(self, doc);
        if (!(PyBool_Check(r.ptr()) && r.ptr() == Py_True)) return {};
    }
    const std::string temp = text(vk::doc(doc).tempname_object());
    std::string candidate = temp + ext;
    for (unsigned long n = 0; exists(expanded(candidate)); ++n)
        candidate = temp + "_" + std::to_string(n) + ext;
    return candidate;
}

py::object create_file(py::object self, py::object doc, py::object ext) {
    return py::str(free_file(self, doc, ext));
}

void create_outfile(py::object self, py::object doc, py::object ext) {
    vk::doc(doc).set_outfile(py::str(free_file(self, doc, ext)));
}

// The previous scratch file is removed only when this server made it for
// this document (documents also come from clients, with any path in it).
void create_tmploc(py::object self, py::object doc, py::object ext) {
    py::object old = py::getattr(doc, "tmploc", py::none());
    if (is_document(doc) && vk::truthy(old) && PyUnicode_Check(old.ptr()) &&
        exists(expanded(text(old)))) {
        py::object removed = doc_module().attr("remove_own_tmploc")(doc);
        if (removed.ptr() == Py_True)
            vk::doc(doc).set_tmploc(py::str(""));
        else
            vk::Logger(vk::processing(self).log())
                .warning("Konnte bestehenden tmploc nicht löschen");
    }
    std::string name = free_file(self, doc, ext);
    vk::doc(doc).set_tmploc(py::str(name));
    if (name.empty()) return;
    try {
        doc_module().attr("own_tmploc")(doc, py::str(sp::folder_of(name)));
    } catch (py::error_already_set& e) {
        // A temporary name the caller set outside a folder we can vouch
        // for: the name is used, but the file is never removed by us.
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

// ----------------------------------------------------------------- copies of a duplicated document

// Copies the data of `src` to the new file `dst`, never onto an existing one:
// 0, EEXIST when `dst` exists, or the errno of the failure (a partial copy is
// removed).
int copy_new_file(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, size_t(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (err) ::unlink(dst.c_str());
    return err;
}

struct FileCopy {
    const char* attr;
    const char* failed_line;
};

const FileCopy kFiles[] = {
    {"docloc", "Die Voransicht des Dokuments [%s] konnte nicht kopiert werden\n"},
    {"extloc", "Die Voransichtskopie des Dokuments [%s] konnte nicht kopiert werden\n"},
    {"oriloc", "Die Originaldatei des Dokuments [%s] konnte nicht kopiert werden\n"},
};

bool flag_set(py::handle rights, const char* name) { return vk::truthy(rights.attr(name)); }

// Copies `stored` into `folder` under the base name and its own extension,
// taking the next free name (base.ext, base_0.ext, ...).  Returns the new
// stored path; raises OSError when the copy fails.
std::string copy_into(const std::string& stored, const std::string& folder, const std::string& base,
                      std::string& target) {
    const std::string ext = sp::extension_of(stored);
    const std::string src = expanded(stored);
    for (unsigned long n = 0;; ++n) {
        std::string name = n == 0 ? base + ext : base + "_" + std::to_string(n - 1) + ext;
        target = sp::join({folder, name});
        const std::string dst = expanded(target);
        if (exists(dst)) continue;
        int e;
        {
            py::gil_scoped_release nogil;
            e = copy_new_file(src, dst);
        }
        if (e == EEXIST) continue;  // taken meanwhile
        if (e != 0) {
            errno = e;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, src.c_str());
            throw py::error_already_set();
        }
        return target;
    }
}

}  // namespace

py::tuple duplicate_files(py::object self, py::object con, py::object doc, py::object error,
                          py::object right_src, py::object gdocid_src) {
    vk::Logger log(vk::processing(self).log());
    log.debug("%s duplicate_files", vk::processing(self).name());
    bool ok = true;
    if (!vk::truthy(gdocid_src)) gdocid_src = vk::doc(doc).gdocid();
    py::object rights;
    if (!vk::truthy(right_src)) {
        rights = doc_class("VelkornRights")();
        vk::rights(rights).set_may_write(true);
        vk::rights(rights).set_may_modify(true);
    } else {
        rights = right_src[py::int_(0)];
    }
    py::object err_text = vk::truthy(error) ? error : py::str("");

    // Which files count, and in which area each lies.
    const std::string nrs = required_text(con.attr(VK_NAME("archive_nrs")), "archive_nrs");
    struct Item {
        const FileCopy* file;
        std::string stored;
        bool revisionsafe;
    };
    std::vector<Item> items;
    bool want_rs = false, want_nrs = false;
    for (const FileCopy& f : kFiles) {
        py::object v = doc.attr(f.attr);
        if (!vk::truthy(v)) continue;
        if (std::string(f.attr) == "oriloc" &&
            !(flag_set(rights, "write") || flag_set(rights, "modify")))
            continue;
        // Outside the non-revision-safe area (whole components) is revision-safe.
        bool rs = !vkp::storearea::in_area(text(v), nrs);
        (rs ? want_rs : want_nrs) = true;
        items.push_back({&f, text(v), rs});
    }
    self.attr("create_basename")(doc);
    py::object rs_folder = py::none(), nrs_folder = py::none();
    if (want_rs) rs_folder = self.attr("create_arcpath")(doc, true);
    if (want_nrs) nrs_folder = self.attr("create_arcpath")(doc, false);
    const std::string base = text(vk::doc(doc).basename());

    for (const Item& it : items) {
        py::object folder = it.revisionsafe ? rs_folder : nrs_folder;
        auto failed = [&] {
            ok = false;
            err_text = err_text + py::str(it.file->failed_line).attr("__mod__")(gdocid_src);
        };
        if (folder.is_none() || !PyUnicode_Check(folder.ptr())) {
            // No folder could be made for this area: a failed copy.
            log.error("Die Datei konnte nicht kopiert werden %s nach %s", it.stored, folder);
            failed();
            continue;
        }
        if (!exists(expanded(it.stored))) {
            log.error("Pfad nicht vorhanden %s", it.stored);
            ok = false;
            continue;
        }
        std::string target;
        try {
            copy_into(it.stored, text(folder), base, target);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Die Datei konnte nicht kopiert werden %s nach %s", it.stored, target);
            failed();
            continue;
        }
        doc.attr(it.file->attr) = py::str(target);
    }
    bool oriloc_counted = false;
    for (const Item& it : items)
        if (std::string(it.file->attr) == "oriloc") oriloc_counted = true;
    if (!oriloc_counted) vk::doc(doc).set_oriloc(py::none());
    return py::make_tuple(py::bool_(ok), err_text);
}

namespace {

// ------------------------------------------------------------- global id of an old-layout document

bool lookup_version(py::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        std::string s = text(v);
        return s == "3.0" || s == "3.5";
    }
    if (v.is_none() || !PyNumber_Check(v.ptr())) return false;
    for (int n : {3, 30, 35})
        if (py_equal(v, py::int_(n))) return true;
    return false;
}

py::object gdocid_by_docid(py::object self, py::object arcid, py::object docid) {
    if (!lookup_version(vk::processing(self).version())) return py::none();
    py::dict p;
    p["arcid"] = arcid;
    p["docid"] = docid;
    py::object st = vk::db::statement(
        "select gdoc_id from sys_gdocid where arc_id=:arcid and doc_id=:docid", p);
    py::object rows =
        vk::db::run(vk::processing(self).db()[py::str("main")], st, vk::db::Fetch::All);
    if (py::len(rows) == 0) return py::none();
    return col(rows[py::int_(0)], 0);
}

}  // namespace

void add_storage_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    b.def("_create_file", &create_file, py::arg("_doc"), py::arg("_ext"));
    b.def("create_outfile", &create_outfile, py::arg("_doc"), py::arg("_ext"));
    b.def("create_tmploc", &create_tmploc, py::arg("_doc"), py::arg("_ext"));
    b.def("gdocid_by_docid", &gdocid_by_docid, py::arg("arcid"), py::arg("docid"));
}

}  // namespace vkp
