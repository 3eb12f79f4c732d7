// A document's files and metadata for the clients: the display copy
// (reqPreview), the non-revision-safe file with its hash (reqIEV), the
// original, the holder's check-out copy or an older revision (reqOri), a
// named file (reqFile), the metadata at the levels the client names
// (reqDoc), and the annotation layer files beside a document.
//
// Rules:
// - the read right and the login are checked before anything is loaded;
//   index and state fields that name none of the user's identities are
//   removed from the document object that travels with a file;
// - a named file is served only when it is a stored path of a document the
//   user may read, or lies inside a folder of the server's `file_folders`
//   setting; anything else gets the missing-file answer (nothing tells
//   whether it exists) and a warning;
// - older revisions come from the version-control client run with an
//   argument vector into a folder of its own per request below `tempdir`;
// - the tables of logged-in users and of documents in edit are read under
//   their locks for the look-up only.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/access.h"
#include "worker/areas.h"
#include "worker/containment.h"
#include "requests/files/download.h"
#include "worker/handler.h"
#include "worker/requests.h"
#include "worker/runner.h"
#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace kvq {

namespace {

py::object doc_class(const char* cls) { return vk::imported("velkorn_doc").attr(cls); }
py::object ospath() { return vk::imported("os.path"); }
bool empty_value(py::handle v) { return v.is_none() || !vk::truthy(v); }

// The level list of `parameter`: a text split at ";" (items as they are), a
// list as it is, anything else "base", "paths".
py::list level_list(py::handle param) {
    py::list out;
    if (py::isinstance<py::str>(param)) {
        for (py::handle p : param.attr("split")(";")) out.append(p);
    } else if (py::isinstance<py::list>(param)) {
        for (py::handle p : param) out.append(p);
    } else {
        out.append("base");
        out.append("paths");
    }
    return out;
}

bool contains_item(py::handle list, const char* word) { return vk::contains(list, py::str(word)); }

py::object in_progress_of(const Handler& h) {
    LockHold hold(h.lock("in_progresslock"));
    py::object table = h.srv.attr("in_progress")[h.profile];
    py::object gdocid = h.attr("gdocid");
    if (!vk::contains(table, gdocid)) return py::none();
    return table[gdocid];
}

py::object expandvars(py::handle path) { return vk::imported("ntpath").attr("expandvars")(path); }

bool exists_stored(py::handle path) {
    struct stat st;
    return ::stat(local_path(path).c_str(), &st) == 0;
}

bool is_file_stored(py::handle path) {
    struct stat st;
    return ::stat(local_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the fields that none of `users` / `groups` has a rights entry on.
void filter_fields(py::object table, py::handle users, py::handle groups, const char* key,
                   bool empty_items) {
    py::list snapshot = py::list(table.attr("values")());
    for (py::handle f : snapshot) {
        if (empty_items) f.attr("items") = py::list();
        bool match = false;
        py::object rights = py::getattr(f, "rights", py::none());
        if (!rights.is_none()) {
            for (py::handle r : rights) {
                if (vk::contains(users, r.attr("userid")) || vk::contains(groups, r.attr("groupid"))) {
                    match = true;
                    break;
                }
            }
        }
        if (!match) table.attr("pop")(f.attr(key), py::none());
    }
}

// Index and state fields the user sees: his own, those of the users he
// substitutes today, the resubmission recipient's, and their groups.  The
// substitutes are those the rights check has just found (`known`, read
// again when it did not tell).
void visible_fields(const Handler& h, py::object prof, py::object doc, py::object rights,
                    const py::list& known) {
    py::list users;
    if (py::len(known) > 0) {
        users = py::list(known);
    } else {
        py::object got = prof.attr("get_holidaylist")(py::arg("db") = h.conn,
                                                      py::arg("user") = h.attr("userid"),
                                                      py::arg("logid") = h.name);
        if (!got.is_none())
            for (py::handle u : got) users.append(u);
    }
    py::list groups;
    if (py::len(users) > 1) {
        py::object g = prof.attr("resolve_membership")(py::arg("db") = h.conn, py::arg("userid") = users,
                                                       py::arg("logid") = h.name);
        if (!g.is_none())
            for (py::handle x : g) groups.append(x);
    } else {
        for (py::handle x : rights.attr("grouplist")) groups.append(x);
    }
    py::object resub = h.attr("resubuser");
    if (!empty_value(resub)) users.append(resub);
    filter_fields(doc.attr("fields"), users, groups, "add", true);
    filter_fields(doc.attr("statefields"), users, groups, "name", false);
}

// ------------------------------------------------------------------ older revisions

struct Revision {
    enum Outcome { NotConfigured, Retrieved, Failed } outcome = Failed;
    std::string path, folder;
};

// An integer revision as Python reads one (int, or a text of digits).
bool revision_number(py::handle v, long long& out) {
    if (py::isinstance<py::bool_>(v)) return false;
    try {
        out = py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>();
        return true;
    } catch (py::error_already_set&) {
        return false;
    }
}

Revision fetch_revision_of(const Handler& h, py::object prof, py::object doc) {
    Revision r;
    py::object ini = py::getattr(prof, "ini", py::none());
    py::object svnpath = py::none();
    if (!ini.is_none() && vk::contains(ini, py::str("svn"))) svnpath = ini["svn"].attr("svnpath");
    if (empty_value(svnpath) || !vk::truthy(ospath().attr("exists")(expandvars(svnpath)))) {
        h.log.error("%s Es wurde eine Dateiversion angefodert, aber die SVN-Konfiguration ist fehlerhaft.",
                    h.name);
        r.outcome = Revision::NotConfigured;
        return r;
    }
    py::object ori = doc.attr("oriloc");
    py::object source = expandvars(ori.is_none() ? py::str("") : py::str(ori)).attr("lower")();
    {
        // The working copy lies at the original's place in the other area.
        if (std::optional<std::string> other = rs_to_nrs(prof, ori)) {
            source = expandvars(py::str(*other));
            if (!exists_stored(source)) {
                py::object ext = doc.attr("extloc");
                py::object alt = empty_value(ext) ? py::object(doc.attr("docloc")) : ext;
                py::object lower = expandvars(alt.is_none() ? py::str("") : py::str(alt)).attr("lower")();
                py::object stem = vk::imported("ntpath").attr("splitext")(lower)[py::int_(0)];
                py::object ori_ext = vk::imported("ntpath").attr("splitext")(ori)[py::int_(1)];
                source = stem + ori_ext;
                if (!exists_stored(source))
                    h.log.error("%s Es konnte kein Ursprungspfad für die Version in NRS gefunden werden %s",
                                h.name, source);
            }
        }
    }
    if (!is_file_stored(source)) {
        h.log.error("%s Pfad auf Ursprungsdatei falsch oder nicht vorhanden %s", h.name, source);
        return r;
    }
    if (!stored_allowed(h, source, kStorage, "reqOri")) return r;
    long long rev = 0;
    py::object revision = h.attr("revision");
    if (!revision_number(revision, rev)) {
        h.log.error("%s Revision ist keine Zahl %s", h.name, revision);
        return r;
    }
    std::string svn = local_path(expandvars(svnpath));
    std::string src = local_path(source);
    // A folder of its own per request: two requests for files of one name
    // never share an output file.
    py::object tempdir = h.srv.attr("tempdir");
    py::object folder = vk::imported("tempfile").attr("mkdtemp")(
        py::arg("prefix") = py::str("svn_{}_{}_").attr("format")(h.attr("gdocid"), rev),
        py::arg("dir") = tempdir);
    r.folder = folder.cast<std::string>();
    std::string base = last_component(py::str(source).cast<std::string>());
    r.path = r.folder + "/" + base;
    h.log.debug("%s svn-args %s", h.name,
                py::str("\"{}\" cat -r {} \"{}\" > \"{}\"").attr("format")(svn, rev, src, r.path));
    RunResult run;
    long limit = long(h.self.attr("revision_timeout").cast<double>() * 10.0);
    {
        py::gil_scoped_release nogil;
        run = run_program({svn, "cat", "-r", std::to_string(rev), src}, limit);
    }
    if (run.timed_out) h.log.error("%s Timeout beim Aufruf von svn.bat", h.name);
    if (!run.timed_out && run.exit_code == 0) {
        py::object f = vk::imported("builtins").attr("open")(r.path, "wb");
        try {
            f.attr("write")(py::bytes(run.out));
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        r.outcome = Revision::Retrieved;
    } else {
        std::string said = run.err.empty() ? run.out : run.err;
        py::object text = said.empty() ? py::object(py::str("(keine Ausgabe erhalten"))
                                       : py::object(py::bytes(said).attr("decode")("cp1252"));
        h.log.error("%s Fehler beim Aufruf von svn.bat %s", h.name, text);
    }
    h.log.tr(vk::level::DEBUG, "%s svn.exe rc = %s", h.name,
             run.timed_out ? py::object(py::none()) : py::object(py::int_(run.exit_code)));
    if (r.outcome != Revision::Retrieved) {
        try {
            vk::imported("shutil").attr("rmtree")(r.folder);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Konnte SVN Datei nicht löschen %s", h.name, r.folder);
        }
    }
    return r;
}

py::object fetch_revision(py::object self, py::object prof, py::object doc, py::handle m) {
    Handler h(self, m);
    Revision r = fetch_revision_of(h, prof, doc);
    const char* names[] = {"notconfigured", "retrieved", "failed"};
    return py::make_tuple(names[r.outcome], r.outcome == Revision::Retrieved ? py::object(py::str(r.path))
                                                                             : py::object(py::none()));
}

// ------------------------------------------------------------------ check-out copy

// The holder's copy in the check-out folder, made or refreshed from the
// archived original; empty when the folder or the copy failed.
std::string checkout_copy(const Handler& h, py::object doc, py::object filepath) {
    std::string folder = checkout_folder(h);
    py::object os = vk::imported("os");
    if (!vk::truthy(ospath().attr("isdir")(folder))) {
        try {
            os.attr("makedirs")(folder);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.trace_tr(vk::level::ERROR, e, "%s Konnte Verzeichnis %s nicht anlegen", h.name, folder);
            return "";
        }
    }
    std::string copy = folder + "/" + checkout_name(h, doc);
    std::string original = local_path(filepath);
    if (!local_allowed(h, original, kStorage, "reqOri")) return "";
    try {
        bool write = true;
        if (vk::truthy(ospath().attr("exists")(copy))) {
            write = ospath().attr("getmtime")(original) > ospath().attr("getmtime")(copy);
        }
        if (write) vk::imported("shutil").attr("copyfile")(original, copy);
    } catch (py::error_already_set& e) {
        // An original that cannot be examined while the copy exists is no
        // copy failure: it leaves the request.
        vk::recover(e);
        if (vk::truthy(ospath().attr("exists")(copy)) &&
            !vk::truthy(ospath().attr("exists")(original)))
            throw;
        h.log.trace_tr(vk::level::ERROR, e, "%s Konnte Datei %s  nicht ins Verzeichnis %s nicht kopieren",
                       h.name, original, folder);
        return "";
    }
    return copy;
}

// ------------------------------------------------------------------ file requests

bool send_kw(const Handler& h, const py::dict& kw) { return send_answer(h.self, h.attr("sock"), h.answer(kw)); }

void send_file(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s send_file", h.name);
    std::string type = py::str(h.attr("reqtype")).cast<std::string>();
    if (type != "reqPreview" && type != "reqIEV" && type != "reqOri") return;
    py::object prof = h.srv.attr("con").attr("connections")[h.profile];
    DocRights checked = document_rights(self);
    py::object rights = checked.rights;
    if (!logged_in(h).known || !vk::truthy(rights.attr("read"))) {
        py::dict kw = doc_answer(h, "respDenied");
        kw["data"] = vk::tr("Keine Berechtigung auf das Dokument.");
        send_kw(h, kw);
        return;
    }
    py::object doc = doc_class("VelkornDocument")();
    doc.attr("profile") = h.profile;
    py::object arcid = h.attr("fields_arcid");
    if (!empty_value(arcid)) doc.attr("fields_arcid") = arcid;
    py::list levels = level_list(h.attr("parameter"));
    py::object ok = h.proc().attr("load")(doc, h.attr("gdocid"), levels, py::arg("logid") = h.name);
    if (ok.is_none() || !vk::truthy(ok)) {
        send_kw(h, doc_answer(h, "respDocError"));
        return;
    }
    h.log.tr(vk::level::DEBUG, "%s Dokument geladen [%s]", h.name, h.attr("gdocid"));
    py::object holder = in_progress_of(h);
    if (!holder.is_none()) doc.attr("in_progress") = holder;
    doc.attr("in_editmode") = self.attr("get_inedit")();
    if (contains_item(levels, "iev")) self.attr("add_private_annotations")(doc, rights);
    doc.attr("rights") = rights.attr("rights");
    visible_fields(h, prof, doc, rights, checked.users);

    py::object filepath = py::none(), filehash = py::none();
    bool dontcache = false;
    Revision fetched;
    bool done = false;
    long long revision = 0;
    py::object rev_obj = h.attr("revision");
    bool current = rev_obj.is_none() || (revision_number(rev_obj, revision) && revision == 0);
    if (type == "reqPreview") {
        py::object ext = doc.attr("extloc");
        filepath = empty_value(ext) ? py::object(doc.attr("docloc")) : ext;
    } else if (type == "reqIEV") {
        py::object ext = doc.attr("extloc");
        filepath = empty_value(ext) ? self.attr("create_nrs_filepath")(doc.attr("docloc")) : ext;
        if (!empty_value(filepath) && !stored_allowed(h, filepath, kStorage, "reqIEV")) {
            send_answer(self, h.attr("sock"), missing_file_answer(m, doc));
            return;
        }
        filehash = self.attr("get_filehash")(filepath);
    } else {
        dontcache = true;
        if (current) {
            filepath = doc.attr("oriloc");
        } else {
            fetched = fetch_revision_of(h, prof, doc);
            if (fetched.outcome == Revision::NotConfigured) {
                filepath = doc.attr("oriloc");
            } else if (fetched.outcome == Revision::Retrieved) {
                filepath = py::str(fetched.path);
            } else {
                py::dict kw = doc_answer(h, "respError");
                kw["datatype"] = "text";
                kw["data"] = vk::tr(vk::pformat(py::str("Version %s des Dokuments konnte nicht geöffnet werden"),
                                                py::make_tuple(h.attr("version"))));
                py::object answer = h.answer(kw);
                h.log.warning("%s response: %s", h.name, answer);
                send_answer(self, h.attr("sock"), answer);
                done = true;
            }
        }
        if (!done && !empty_value(filepath) && current) {
            if (contains_item(levels, "checkout"))
                h.proc().attr("checkout")(doc, h.attr("userid"));
            if (vk::truthy(doc.attr("is_checkout")) &&
                py::object(doc.attr("checkout_userid")).equal(h.attr("userid"))) {
                std::string copy = checkout_copy(h, doc, filepath);
                filepath = copy.empty() ? py::object(py::none()) : py::object(py::str(copy));
            }
        }
    }
    if (!done && empty_value(filepath)) {
        py::dict kw;
        kw["reqtype"] = "respError";
        kw["datatype"] = "VelkornDocument";
        kw["data"] = doc;
        kw["errortext"] = vk::tr("Keinen Dateipfad gefunden");
        py::object answer = h.answer(kw);
        h.log.warning("%s response: %s", h.name, answer);
        send_answer(self, h.attr("sock"), answer);
        done = true;
    }
    // Stored rows are no proof: only files of the storage, the holder's
    // check-out copy and a fetched revision go out.
    if (!done && !stored_allowed(h, filepath, kStorage | kCheckout | kTemp, type.c_str())) {
        send_answer(self, h.attr("sock"), missing_file_answer(m, doc));
        done = true;
    }
    if (!done) {
        py::object time = vk::imported("time").attr("time");
        py::object start = time();
        py::object sent = self.attr("send_file_to_client")(doc, filepath, filehash, py::bool_(dontcache));
        if (!sent.is(py::handle(Py_True))) {
            h.log.tr(vk::level::DEBUG, "%s Senden fehlgeschlagen oder abgebrochen", h.name);
        } else {
            self.attr("check_logread")(rights);
            h.log.tr(vk::level::DEBUG, "%s Daten wurden erfolgreich versendet in %f", h.name, time() - start);
            if (fetched.outcome == Revision::Retrieved) {
                try {
                    vk::imported("shutil").attr("rmtree")(fetched.folder);
                } catch (py::error_already_set& e) {
                    vk::recover(e);
                    h.log.trace_tr(vk::level::ERROR, e, "%s Konnte SVN Datei nicht löschen %s", h.name,
                                   fetched.path);
                }
            }
        }
    }
    h.log.tr(vk::level::DEBUG, "%s Request fertig verarbeitet", h.name);
}

// ------------------------------------------------------------------ named files

// The folders of the `file_folders` setting (";"-separated), resolved.
std::vector<std::string> file_folders(const Handler& h) {
    std::vector<std::string> out;
    py::object v = py::getattr(h.srv, "file_folders", py::none());
    if (empty_value(v)) return out;
    py::object items = py::isinstance<py::str>(v) ? v.attr("split")(";") : v;
    for (py::handle f : items) {
        std::string s = py::str(f).attr("strip")().cast<std::string>();
        if (s.empty()) continue;
        out.push_back(py::str(ospath().attr("realpath")(expanded(py::str(s)))).cast<std::string>());
    }
    return out;
}

bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Whether `name` (as sent) may be served to the requesting user.
bool may_serve(const Handler& h, py::handle name) {
    if (!py::isinstance<py::str>(name) || !vk::truthy(name)) return false;
    if (!logged_in(h).known) return false;
    py::dict p;
    p["p"] = name;
    py::object rows = h.execute(
        "select gdocid from sys_doc where docloc = :p or extloc = :p or oriloc = :p or srcloc = :p", p);
    for (py::handle row : rows.attr("fetchall")())
        if (vk::truthy(h.self.attr("check_docrights")(py::arg("gdocid") = row[py::int_(0)]).attr("read")))
            return stored_allowed(h, name, kStorage, "reqFile");
    std::vector<std::string> folders = file_folders(h);
    if (folders.empty()) return false;
    std::string real = py::str(ospath().attr("realpath")(expanded(name))).cast<std::string>();
    for (const std::string& f : folders)
        if (inside(real, f)) return true;
    return false;
}

void req_file(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqFile", h.name);
    py::object name = h.attr("filename");
    py::object doc = doc_class("VelkornDocument")();
    doc.attr("gdocid") = -1;
    h.job.attr("gdocid") = -1;
    if (!may_serve(h, name)) {
        h.log.warning("%s reqFile: Datei %s wird nicht ausgeliefert (kein Dokumentpfad, keine freigegebene Ablage)",
                      h.name, vk::imported("builtins").attr("ascii")(name));
        send_answer(self, h.attr("sock"), missing_file_answer(m, doc));
        return;
    }
    self.attr("send_file_to_client")(doc, name, py::none());
}

// ------------------------------------------------------------------ metadata

py::list development_svgs(const Handler& h) {
    py::list out;
    py::object mypath = h.srv.attr("mypath");
    std::string prefix = py::str(h.attr("gdocid")).cast<std::string>();
    py::object names = vk::imported("os").attr("listdir")(mypath);
    py::object now = vk::imported("datetime").attr("datetime").attr("now");
    for (py::handle n : names) {
        std::string lower = py::str(n).attr("lower")().cast<std::string>();
        if (lower.size() < prefix.size() + 4 || lower.compare(0, prefix.size(), prefix) != 0 ||
            lower.compare(lower.size() - 4, 4, ".svg") != 0)
            continue;
        py::object path = ospath().attr("join")(mypath, n);
        py::object parts = ospath().attr("splitext")(n)[py::int_(0)].attr("split")("_");
        py::object a = doc_class("VelkornAnnotation")();
        a.attr("layer") = py::int_(parts[py::int_(1)]);
        a.attr("page") = py::int_(parts[py::int_(2)]);
        a.attr("modified_date") = now();
        py::object f = vk::imported("builtins").attr("open")(path, "r", py::arg("encoding") = "cp1252");
        try {
            a.attr("svg") = f.attr("read")();
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        out.append(a);
    }
    return out;
}

void req_doc(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqDoc", h.name);
    py::object rights = self.attr("check_docrights")();
    if (!logged_in(h).known || !vk::truthy(rights.attr("read"))) {
        send_kw(h, doc_answer(h, "respDenied"));
        return;
    }
    py::object doc = doc_class("VelkornDocument")();
    doc.attr("profile") = h.profile;
    py::object arcid = h.attr("fields_arcid");
    if (!empty_value(arcid)) doc.attr("fields_arcid") = arcid;
    py::object param = h.attr("parameter");
    py::list levels;
    if (param.is_none())
        levels = level_list(param);
    else if (py::isinstance<py::str>(param) || py::isinstance<py::list>(param))
        levels = level_list(param);
    else
        vk::raise_with(PyExc_TypeError, "reqDoc: parameter is neither a text nor a list");
    h.log.debug("%s reqdoc params %s", h.name, py::str(levels));
    py::object ok = h.proc().attr("load")(doc, h.attr("gdocid"), levels, py::arg("logid") = h.name);
    if (ok.is_none() || !vk::truthy(ok)) {
        send_kw(h, doc_answer(h, "respDocError"));
        return;
    }
    const bool iev = !param.is_none() && has_token(param, "iev");
    if (iev) self.attr("add_private_annotations")(doc, rights);
    doc.attr("rights") = rights.attr("rights");
    doc.attr("in_editmode") = self.attr("get_inedit")();
    py::object ext = doc.attr("extloc");
    py::object loc = empty_value(ext) ? py::object(doc.attr("docloc")) : ext;
    py::object path = expandvars(loc.is_none() ? py::str("") : py::str(loc));
    h.log.debug("%s reqdoc filepath %s", h.name, path);
    h.log.debug("%s reqdoc doc.extloc %s", h.name, doc.attr("extloc"));
    h.log.debug("%s reqdoc doc.docloc %s", h.name, doc.attr("docloc"));
    py::object pages = doc.attr("pages");
    if (pages.is_none() || !vk::truthy(pages)) {
        py::object e = vk::imported("ntpath").attr("splitext")(path)[py::int_(1)].attr("lower")();
        const bool count = e.equal(py::str(".tif")) && local_allowed(h, local_path(path), kStorage, "reqDoc");
        doc.attr("pages") = count ? self.attr("pagetally")(py::str(local_path(path))) : py::object(py::int_(1));
    }
    h.log.debug("%s reqdoc iev lookup", h.name);
    if (iev && !has_token(param, "include_annostream")) {
        for (py::handle a : doc.attr("annotations"))
            if (py::hasattr(a, "iev")) py::delattr(a, "iev");
    }
    if (h.develop() && iev) {
        py::list annos = doc.attr("annotations");
        for (py::handle a : development_svgs(h)) annos.append(a);
    }
    py::object holder = in_progress_of(h);
    if (!holder.is_none()) doc.attr("in_progress") = holder;
    py::dict kw;
    kw["reqtype"] = "respDoc";
    kw["gdocid"] = h.attr("gdocid");
    kw["datatype"] = "VelkornDocument";
    if (contains_item(levels, "asjson")) {
        kw["data"] = m.attr("velkorn_xml").attr("obj_to_dict")(doc);
        kw["parameter"] = "json";
        kw["shortxml"] = false;
    } else {
        kw["data"] = doc;
        kw["parameter"] = "xml";
    }
    py::object answer = h.answer(kw);
    h.log.debug("%s reqdoc gzip", h.name);
    if (contains_item(levels, "gzip"))
        answer = vk::imported("gzip").attr("compress")(answer, py::arg("compresslevel") = 9);
    h.log.tr(vk::level::DEBUG, "%s reqdoc sende xml", h.name);
    send_answer(self, h.attr("sock"), answer);
}

// ------------------------------------------------------------------ annotation files

py::list get_annotations(py::object self, py::object filepath) {
    vk::Logger log(self.attr("log"));
    py::object name = self.attr("name");
    log.tr(vk::level::DEBUG, "%s get_annotations filepath: %s", name, filepath);
    py::list out;
    py::object nrs = self.attr("create_nrs_filepath")(filepath);
    if (empty_value(nrs)) return out;
    std::string full = py::str(py::str(expanded(nrs)).attr("lower")()).cast<std::string>();
    std::size_t cut = full.rfind('/');
    std::string folder = cut == std::string::npos ? std::string() : full.substr(0, cut);
    std::string file = cut == std::string::npos ? full : full.substr(cut + 1);
    std::size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    // The clients' file systems ignore case: the folder is found
    // case-insensitively, names are compared in lower case.
    std::string where = local_path(py::str(folder.empty() ? std::string(".") : folder));
    py::object os = vk::imported("os");
    if (!vk::truthy(ospath().attr("isdir")(where))) return out;
    py::object fnmatch = vk::imported("fnmatch").attr("fnmatchcase");
    py::str pattern(base + "*.iev");
    for (py::handle n : os.attr("listdir")(where)) {
        py::object lname = n.attr("lower")();
        if (!vk::truthy(fnmatch(lname, pattern))) continue;
        py::object found = py::str(where + "/") + py::str(n);
        log.tr(vk::level::DEBUG, "%s get_annotations iev gefunden: %s", name, found);
        py::object lower = py::str(folder + "/") + lname;
        py::object a = doc_class("VelkornAnnotation")();
        a.attr("filepath") = lower;
        py::object rest = lname.attr("replace")(py::str(base + "_"), "").attr("replace")(".iev", "");
        py::object pieces = rest.attr("split")("_");
        try {
            a.attr("page") = py::int_(pieces[py::int_(0)]);
            a.attr("layer") = py::int_(pieces[py::int_(1)]);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.tr(vk::level::WARNING, "%s Kann Annotation Dateiname %s nicht parsen", name, lower);
            continue;
        }
        log.tr(vk::level::DEBUG, "%s get_annotations layer %d, Seite %d", name, a.attr("layer"), a.attr("page"));
        if (vk::truthy(ospath().attr("isfile")(found))) {
            py::object s = doc_class("VelkornStream")();
            a.attr("iev") = s;
            s.attr("stream").attr("write")(read_file(py::str(found).cast<std::string>()));
        }
        out.append(a);
    }
    return out;
}

py::object load_annotations(py::object self, py::object doc) {
    vk::Logger log(self.attr("log"));
    log.tr(vk::level::DEBUG, "%s load_annotations [%i]", self.attr("name"), doc.attr("gdocid"));
    return self.attr("kvqProcessing").attr("get_annotations")(
        doc.attr("gdocid"), py::getattr(self.attr("_job"), "profile", py::none()),
        py::arg("logid") = self.attr("name"));
}

}  // namespace

void add_document_files(vk::ClassBuilder& b, py::handle m) {
    b.attr("revision_timeout", py::float_(120.0));
    for (const char* type : {"reqPreview", "reqIEV", "reqOri"}) {
        std::string t = type;
        b.def(type, [m, t](py::object self) {
            vk::Logger(self.attr("log")).debug(py::str("%s " + t), self.attr("name"));
            send_file(self, m);
        });
    }
    b.def("send_file", [m](py::object self) { send_file(self, m); });
    b.def("reqFile", [m](py::object self) { req_file(self, m); });
    b.def("reqDoc", [m](py::object self) { req_doc(self, m); });
    b.def(
        "fetch_revision",
        [m](py::object self, py::object prof, py::object doc) { return fetch_revision(self, prof, doc, m); },
        py::arg("prof"), py::arg("doc"));
    b.def("get_annotations", &get_annotations, py::arg("filepath"));
    b.def("load_annotations", &load_annotations, py::arg("doc"));
}

}  // namespace kvq
