// The end of an expired document: its expiry package (its files, their OCR
// companions and a full XML dump, stored in one ZIP file in the day folder),
// then the removal of its files, its version-control original, its check-out
// folder, its annotation files and its rows.
//
// Rules (this is the one place where the server destroys documents itself):
// - Nothing is removed unless the package was made without error.
// - A document any of whose files to be removed is also named by another
//   document (docloc, extloc, oriloc or srcloc, by the same root and letter
//   case rules) is refused and stays due.
// - Storage roots match only as a path prefix ending at a separator, "\" and
//   "/" alike, without regard to letter case; the rest of a path keeps its
//   stored form.  A profile with an empty root removes nothing.
// - On disk, names are expanded, separators normalised, and looked up exactly,
//   then without regard to letter case.
// - The rows go in one transaction; the info entry and the history record
//   follow only its commit.
// - Every version-control run is bounded (`svn_timeout`).
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vkproc/storearea.h"
#include "worker/containment.h"
#include "core.h"
#include "worker/pathguard.h"
#include "worker/runner.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {

std::string lower(const std::string& s) { return vk::str_text(vk::lower(py::str(s))); }

vk::Logger logger(py::handle self) { return vk::Logger(vk::dlm_check(self).log()); }

// An entry with trace for a failure that is no Python error.
void log_failure(py::handle self, const char* msg, py::tuple args, const std::string& what) {
    try {
        vk::raise_with(PyExc_RuntimeError, what);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        logger(self).exception(e, msg, *args);
    }
}

// ------------------------------------------------------------------ paths

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Length of `root` as a prefix of `path` ending at a separator (or at the
// end), compared without regard to case and separator form; 0 when it is
// none.
std::size_t root_prefix(const std::string& path, const std::string& root) {
    std::string r = lower(slashes(root));
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (r.empty()) return 0;
    std::string p = lower(slashes(path));
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return 0;
    if (p.size() > r.size() && p[r.size()] != '/') return 0;
    // the lower-cased text may differ in length only for odd characters
    return p.size() == path.size() ? r.size() : 0;
}

// The same path in the other storage area, or "" when it lies in neither.
std::string counterpart(const std::string& path, const std::string& rs, const std::string& nrs) {
    std::size_t a = root_prefix(path, rs), b = root_prefix(path, nrs);
    if (a == 0 && b == 0) {
        // Area names below the storage roots (schema 36): whole components.
        if (auto o = vkp::storearea::switch_area(path, rs, nrs)) return *o;
        if (auto o = vkp::storearea::switch_area(path, nrs, rs)) return *o;
        return {};
    }
    // the longer root wins when one root lies inside the other
    if (a >= b) {
        std::string r = nrs;
        while (!r.empty() && is_sep(r.back())) r.pop_back();
        return r + path.substr(a);
    }
    std::string r = rs;
    while (!r.empty() && is_sep(r.back())) r.pop_back();
    return r + path.substr(b);
}

// The path without the extension of its last component.
std::string without_ext(const std::string& path) {
    std::size_t sep = path.find_last_of("/\\");
    std::size_t start = sep == std::string::npos ? 0 : sep + 1;
    std::size_t first = start;
    while (first < path.size() && path[first] == '.') ++first;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < first || dot < start) return path;
    return path.substr(0, dot);
}

std::string name_of(const std::string& path) {
    std::size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string expanded(const std::string& path) {
    return vk::str_text(vk::imported("ntpath").attr("expandvars")(py::str(path)));
}

bool exists(const std::string& p) {
    return vk::truthy(vk::imported("os").attr("path").attr("lexists")(py::str(p)));
}

// The file on disk for a stored path: expanded, "/" only, each component
// looked up exactly, then without regard to case; "" when there is none.
std::string on_disk(const std::string& stored) {
    std::string p = slashes(expanded(stored));
    if (p.empty()) return {};
    if (exists(p)) return p;
    std::string out = p[0] == '/' ? "/" : "";
    std::size_t i = p[0] == '/' ? 1 : 0;
    py::object os = vk::imported("os");
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty()) continue;
        std::string next = out.empty() || out.back() == '/' ? out + part : out + "/" + part;
        if (!exists(next)) {
            std::string want = lower(part);
            std::string found;
            try {
                for (py::handle n : os.attr("listdir")(py::str(out.empty() ? "." : out)))
                    if (lower(vk::str_text(n)) == want) {
                        found = vk::str_text(n);
                        break;
                    }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            if (found.empty()) return {};
            next = out.empty() || out.back() == '/' ? out + found : out + "/" + found;
        }
        out = next;
    }
    return exists(out) ? out : std::string();
}

// ------------------------------------------------------------------ the package

// Writes the ZIP file: every member stored, its time the file's modification
// time; "" or the error text.
std::string write_zip(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& members) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        std::string m = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return m;
    }
    for (const auto& [name, file] : members) {
        struct stat st {};
        zip_source_t* s = zip_source_file(z, file.c_str(), 0, -1);
        zip_int64_t i = s ? zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
        if (i < 0) {
            if (s) zip_source_free(s);
            std::string m = zip_strerror(z);
            zip_discard(z);
            return m;
        }
        zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
        if (::stat(file.c_str(), &st) == 0) zip_file_set_mtime(z, zip_uint64_t(i), st.st_mtime, 0);
    }
    if (zip_close(z) != 0) {
        std::string m = zip_strerror(z);
        zip_discard(z);
        return m;
    }
    return {};
}

// A member name not yet taken: the name, else "_2", "_3", ... before its
// extension.
std::string free_member(const std::string& name, std::vector<std::string>& taken) {
    std::string candidate = name;
    std::string stem = without_ext(name), ext = name.substr(stem.size());
    for (int n = 2;; ++n) {
        bool used = false;
        for (const auto& t : taken) used = used || t == candidate;
        if (!used) break;
        candidate = stem + "_" + std::to_string(n) + ext;
    }
    taken.push_back(candidate);
    return candidate;
}

// ------------------------------------------------------------------ the removal list

struct Removal {
    const char* attr;  // the document attribute the entry comes from
    std::string path;  // stored form
};

std::vector<Removal> removal_list(py::handle doc, const std::string& rs, const std::string& nrs) {
    std::vector<Removal> out;
    for (const char* attr : {"docloc", "extloc", "oriloc", "srcloc"}) {
        py::object v = doc.attr(attr);
        if (!vk::truthy(v)) continue;
        std::string p = vk::str_text(v);
        std::string other = counterpart(p, rs, nrs);
        bool companions = std::string(attr) == "docloc";
        for (const std::string& base : {p, other}) {
            if (base.empty()) continue;
            out.push_back({attr, base});
            if (companions)
                for (const char* ext : {".job", ".txt", ".ocr_xml", ".hocr"})
                    out.push_back({attr, without_ext(base) + ext});
        }
    }
    return out;
}

// Other documents naming a path this removal would delete, per attribute of
// this document: the ids as "a,b".
std::vector<std::pair<const char*, std::string>> shared_with(py::handle db, py::handle gdocid,
                                                             const std::vector<Removal>& list) {
    std::vector<std::pair<const char*, std::string>> out;
    if (list.empty()) return out;
    py::dict p;
    p["g"] = gdocid;
    py::list paths;
    for (const auto& f : list) paths.append(py::str(lower(slashes(f.path))));
    std::string in = vk::db::in_list("p", paths, p);
    std::string cond;
    for (const char* c : {"docloc", "extloc", "oriloc", "srcloc"}) {
        if (!cond.empty()) cond += " or ";
        cond += std::string("lower(replace(") + c + ", '\\\\', '/')) in (" + in + ")";
    }
    py::object st = vk::imported("velkorn_proc")
                        .attr("sql")
                        .attr("Statement")(
                            "select gdocid, docloc, extloc, oriloc, srcloc from sys_doc where "
                            "gdocid <> :g and (" +
                                cond + ")",
                            p);
    py::list rows = vk::db::run(db, st, vk::db::Fetch::All);
    for (const char* attr : {"docloc", "extloc", "oriloc", "srcloc"}) {
        std::string ids;
        for (py::handle r : rows) {
            bool hit = false;
            for (int c = 1; c <= 4 && !hit; ++c) {
                py::object v = r[py::int_(c)];
                if (!vk::truthy(v)) continue;
                std::string other = lower(slashes(vk::str_text(v)));
                for (const Removal& e : list)
                    if (std::string(e.attr) == attr && lower(slashes(e.path)) == other) hit = true;
            }
            if (!hit) continue;
            std::string id = vk::str_text(r[py::int_(0)]);
            if (!ids.empty()) ids += ",";
            ids += id;
        }
        if (!ids.empty()) out.push_back({attr, ids});
    }
    return out;
}

// ------------------------------------------------------------------ version control

struct SvnRun {
    bool ran = false;  // the program started and ended by itself
    int status = 0;
    std::string output;
    std::string failure;  // why it did not run or end
};

SvnRun svn(py::handle self, const std::vector<std::string>& cmd) {
    SvnRun r;
    double limit = vk::setting(self, vk::settings::svn_timeout);
    try {
        RunResult res;
        {
            py::gil_scoped_release nogil;
            res = run_program(cmd, long(limit / 0.1) + 1, 0.1);
        }
        if (res.timed_out) {
            r.failure = "time limit reached";
            return r;
        }
        r.ran = true;
        r.status = res.exit_code;
        r.output = res.out;
    } catch (const std::system_error& e) {
        r.failure = e.what();
    }
    return r;
}

void remove_from_svn(py::object self, py::handle con, py::handle doc) {
    py::object oriloc = vk::doc(doc).oriloc();
    if (!vk::truthy(oriloc)) return;
    py::object ini = vk::con(con, vk::or_none).ini();
    if (ini.is_none() || !vk::contains(ini, py::str("svn"))) return;
    py::object sec = ini["svn"];
    py::object svnpath =
        vk::contains(sec, py::str("svnpath")) ? py::object(sec["svnpath"]) : py::str("");
    if (!vk::truthy(svnpath)) return;
    py::object name = vk::dlm_check(self).name();
    std::string prog = expanded(vk::str_text(svnpath));
    if (!exists(prog)) {
        logger(self).warning("%s SVN konfiguriert aber konnte %s nicht finden", name, svnpath);
        return;
    }
    std::string rs = vk::str_text(vk::con(con).archive_rs()),
                nrs = vk::str_text(vk::con(con).archive_nrs());
    std::string ori = vk::str_text(oriloc);
    std::size_t n = root_prefix(ori, rs);
    std::string work = n ? counterpart(ori, rs, nrs) : ori;
    work = slashes(expanded(work));
    std::vector<std::string> cmd = {prog, "info", work};
    py::list words;
    for (const auto& w : cmd) words.append(py::str(w));
    logger(self).debug("%s %s", name, vk::join(" ", words));
    SvnRun q = svn(self, cmd);
    if (!q.ran) {
        log_failure(self, "%s Fehler beim Suchen der Originaldatei im SVN", py::make_tuple(name),
                    q.failure);
        return;
    }
    if (q.status != 0) {
        log_failure(self, "%s Fehler beim Suchen der Originaldatei im SVN, output = %s",
                    py::make_tuple(name, q.output), "exit status " + std::to_string(q.status));
        return;
    }
    py::list match = vk::imported("re").attr("findall")(R"(Revision\:\s(\d+))", q.output);
    if (match.empty()) return;
    SvnRun d = svn(self, {prog, "delete", "--force", work});
    if (!d.ran) {
        log_failure(self, "%s Fehler beim Löschen der Originaldatei im SVN", py::make_tuple(name),
                    d.failure);
        return;
    }
    if (d.status != 0) {
        log_failure(self, "%s Fehler beim Löschen der Originaldatei im SVN im SVN, output = %s",
                    py::make_tuple(name, d.output), "exit status " + std::to_string(d.status));
        return;
    }
    SvnRun c = svn(self, {prog, "commit", "-m", "--force-log", work});
    if (!c.ran)
        log_failure(self, "%s Fehler beim Commit der gelöschten Originaldatei im SVN",
                    py::make_tuple(name), c.failure);
    else if (c.status != 0)
        log_failure(self,
                    "%s Fehler beim Commit der gelöschten Originaldatei im SVN im SVN, output = %s",
                    py::make_tuple(name, c.output), "exit status " + std::to_string(c.status));
    else
        logger(self).info("%s Die Originaldatei wurde im SVN entfernt", name);
}

// ------------------------------------------------------------------ rows

bool remove_rows(py::object self, py::handle con, py::handle db, py::handle gdocid) {
    auto bound = [&](const char* attr) -> std::string {
        py::object t = py::getattr(con, attr, py::none());
        return t.is_none() ? std::string() : vk::str_text(t.attr("name"));
    };
    std::vector<std::string> tables = {"sys_doc", "sys_history"};
    for (const char* t : {"sys_timer", "sys_annotations", "sys_com"}) tables.push_back(t);
    for (const char* t : {"sys_svn", "sys_sap"})
        if (!bound(t).empty()) tables.push_back(t);
    for (const char* t : {"sys_doclink", "sys_symlink"}) tables.push_back(t);
    if (bound("sys_doctxt") == "sys_doctxt") tables.push_back("sys_doctxt");
    for (const char* t : {"sys_docxs", "sys_abo"})
        if (!bound(t).empty()) tables.push_back(t);
    py::object docidx = vk::con(con, vk::or_none).sys_docidx();
    if (!docidx.is_none())
        for (auto kv : py::reinterpret_borrow<py::dict>(docidx))
            tables.push_back(vk::str_text(kv.second.attr("name")));
    std::vector<std::string> statements;
    for (const std::string& t : tables) {
        std::string q;
        for (char ch : t)
            if (ch != '`') q += ch;
        // the history of its resubmissions goes while they are still there
        if (q == "sys_timer")
            statements.push_back(
                "delete from sys_timerhist where timref in (select timid from sys_timer where "
                "gdocid = :g)");
        statements.push_back("delete from `" + q + "` where gdocid = :g");
    }
    py::object Statement = vk::imported("velkorn_proc").attr("sql").attr("Statement");
    py::dict p;
    p["g"] = gdocid;
    py::object tx = db.attr("begin")();
    try {
        for (const std::string& s : statements) vk::db::run(db, Statement(s, p));
        tx.attr("commit")();
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        try {
            tx.attr("rollback")();
        } catch (py::error_already_set& r) {
            vk::recover(r);  // the failure logged is the delete's
        }
        logger(self).exception(e, "Fehler beim Löschen des Dokuments in der Datenbank");
        return false;
    }
}

// ------------------------------------------------------------------ one document

// The steps of the end of one expired document; a step that fails has
// logged why and gives false (the document stays).
struct Expiry {
    py::object self, profile, con, expired_dir;
    vk::Logger log;
    py::object name, gdocid;
    std::string day;
    std::string rs{}, nrs{};
    py::object doc{}, id{}, db{};
    std::vector<Removal> fnames{};

    bool abandon() const {
        log.error("%s Fehler beim Löschen des Dokuments %s", name, gdocid);
        return false;
    }

    // The roots of the two storage areas: an empty one would match every path.
    bool roots() {
        py::object rs_ = vk::con(con).archive_rs(), nrs_ = vk::con(con).archive_nrs();
        if (!vk::truthy(rs_) || !vk::truthy(nrs_)) {
            py::object warned = vk::dlm_check(self).empty_root_warned();
            if (!warned.contains(profile)) {
                warned.attr("add")(profile);
                log.error(
                    "%s Das Profil %s hat keinen Pfad archive_rs oder archive_nrs, es werden keine "
                    "Dokumente gelöscht",
                    name, profile);
            }
            return false;
        }
        rs = vk::str_text(rs_);
        nrs = vk::str_text(nrs_);
        return true;
    }

    // The document and the files its rows name.
    bool load() {
        doc = vk::doc_class("VelkornDocument")();
        vk::doc(doc).set_profile(profile);
        id = vk::to_int(gdocid);
        if (!vk::truthy(vk::proc::load(vk::dlm_check(self).kvqProcessing(), doc, id))) {
            log.error("%s Dokument [%s] konnte nicht geladen werden.", name, gdocid);
            return false;
        }
        db = vk::dlm_check(self).db()[profile];
        fnames = removal_list(doc, rs, nrs);
        return true;
    }

    // Only files of the profile's storage are packed and removed: a row that
    // names another file keeps the document.
    bool inside_storage() {
        const std::vector<std::string> roots =
            area_folders(vk::dlm_check(self).kvqserver(), con, kStorage);
        for (const Removal& r : fnames) {
            std::string path = on_disk(r.path);
            if (!path.empty() && !path_inside(path, roots)) {
                log.error(
                    "%s Der Pfad %s des Dokuments [%s] liegt außerhalb der Ablage, es wird nicht "
                    "gelöscht.",
                    name, log_text(py::str(r.path)), gdocid);
                return false;
            }
        }
        return true;
    }

    // Files another document names are never removed.
    bool not_shared() {
        try {
            auto shared = shared_with(db, id, fnames);
            if (!shared.empty()) {
                for (auto& [attr, ids] : shared)
                    log.error(("Achtung, der " + std::string(attr) +
                               " Pfad %s des zu löschenden Dokuments [%s] wird auch von [%s] "
                               "verwendet, es "
                               "wird deshalb nicht gelöscht.")
                                  .c_str(),
                              doc.attr(attr), gdocid, ids);
                return false;
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            // Without the check nothing is removed.
            log.exception(
                e, vk::tr("%s Fehler bei Suche doppelter Pfad docloc.").cast<std::string>().c_str(),
                name);
            return abandon();
        }
        return true;
    }

    // The expiry package: copies of the files and the document's data in a
    // working folder of the day folder, packed into "<gdocid>.zip".
    bool pack() {
        py::object os = vk::imported("os"), shutil = vk::imported("shutil");
        const std::string work = day + "/" + vk::str_text(id);
        os.attr("makedirs")(py::str(work), py::arg("exist_ok") = true);
        bool error = false;
        std::vector<std::string> taken;
        std::vector<std::pair<std::string, std::string>> members;  // member name, copy
        auto copy = [&](const std::string& stored) {
            std::string src = on_disk(stored);
            if (src.empty()) {
                log.warning("%s Die Datei %s konnte nicht gefunden werden", name, stored);
                return;
            }
            std::string member = free_member(name_of(stored), taken);
            std::string target = work + "/" + member;
            try {
                shutil.attr("copy2")(py::str(src), py::str(target));
                members.push_back({member, target});
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s Die Datei %s konnte nicht nach %s kopiert werden", name,
                              stored, expired_dir);
                error = true;
            }
        };
        std::string primary = vk::truthy(vk::doc(doc).extloc())
                                  ? vk::str_text(vk::doc(doc).extloc())
                                  : vk::str_text(vk::doc(doc).docloc());
        std::string oriloc =
            vk::truthy(vk::doc(doc).oriloc()) ? vk::str_text(vk::doc(doc).oriloc()) : "";
        std::string srcloc =
            vk::truthy(vk::doc(doc).srcloc()) ? vk::str_text(vk::doc(doc).srcloc()) : "";
        if (!primary.empty()) copy(primary);
        if (!oriloc.empty() && oriloc != primary) copy(oriloc);
        if (!srcloc.empty() && srcloc != primary && srcloc != oriloc) copy(srcloc);
        for (const char* ext : {".ocr_xml", ".hocr"}) {
            for (const char* attr : {"docloc", "extloc"}) {
                py::object v = doc.attr(attr);
                if (!vk::truthy(v)) continue;
                std::string companion = without_ext(vk::str_text(v)) + ext;
                if (on_disk(companion).empty()) continue;
                copy(companion);
                break;
            }
        }
        const std::string dump_name = vk::str_text(id) + ".xml";
        const std::string fpath = work + "/" + dump_name;
        try {
            // "<?xml version='1.0' encoding='us-ascii'?>", then the full form
            vk::imported("velkorn_xml")
                .attr("object_to_xmlfile")(doc, py::str(fpath), "us-ascii", false);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Fehler beim Schreiben der Dokumentendaten", name);
            return abandon();
        }
        members.push_back({dump_name, fpath});
        std::string zip_error;
        {
            std::string zpath = day + "/" + vk::str_text(id) + ".zip";
            py::gil_scoped_release nogil;
            zip_error = write_zip(zpath, members);
        }
        if (!zip_error.empty()) {
            log_failure(self, "%s Fehler beim Schreiben der Zip-Datei", py::make_tuple(name),
                        zip_error);
            error = true;
        }
        if (error) return abandon();
        try {
            shutil.attr("rmtree")(py::str(work));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Fehler beim Löschen der temporären Dateien", name);
        }
        return true;
    }

    // The files, the check-out folder and the annotation layers; false when
    // one of them could not be removed.
    bool remove_files() {
        py::object os = vk::imported("os"), shutil = vk::imported("shutil");
        bool error = false;
        remove_from_svn(self, con, doc);
        for (const Removal& r : fnames) {
            std::string path = on_disk(r.path);
            if (path.empty()) continue;
            try {
                os.attr("remove")(py::str(path));
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s Fehler beim Löschen der Datei  %s ", name,
                              py::str(lower(r.path)));
                error = true;
            }
        }
        {
            std::string checkout =
                slashes(expanded("%velkorn-archiv%/checkout/" + vk::str_text(id)));
            if (exists(checkout)) {
                try {
                    shutil.attr("rmtree")(py::str(checkout), py::arg("ignore_errors") = true);
                    if (exists(checkout))
                        vk::raise_with(PyExc_ValueError, "checkout folder remains");
                } catch (py::error_already_set& e) {
                    vk::recover(e);
                    log.exception(e, "%s Fehler beim Löschen der Datei im checkout-Verzeichnis %s ",
                                  name, py::str(checkout));
                    error = true;
                }
            }
        }
        {
            std::string anno = vk::truthy(vk::doc(doc).extloc())
                                   ? vk::str_text(vk::doc(doc).extloc())
                                   : vk::str_text(vk::doc(doc).docloc());
            if (!anno.empty()) {
                std::string p = slashes(expanded(anno));
                if (root_prefix(p, rs)) p = counterpart(p, rs, nrs);
                p = without_ext(slashes(p));
                std::string folder =
                    on_disk(p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/')));
                std::string stem = lower(name_of(p));
                if (!folder.empty()) {
                    py::list names;
                    try {
                        names = os.attr("listdir")(py::str(folder));
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_OSError)) throw;
                    }
                    for (py::handle n : names) {
                        std::string ln = lower(vk::str_text(n));
                        bool mine = ln == stem + ".iev" ||
                                    (ln.size() > stem.size() + 5 &&
                                     ln.compare(0, stem.size() + 1, stem + "_") == 0 &&
                                     ln.compare(ln.size() - 4, 4, ".iev") == 0);
                        if (!mine) continue;
                        std::string iev = folder + "/" + vk::str_text(n);
                        try {
                            if (exists(iev)) os.attr("remove")(py::str(iev));
                        } catch (py::error_already_set& e) {
                            vk::recover(e);
                            log.exception(e, "%s Fehler beim Löschen der Annotation Datei %s ",
                                          name, py::str(iev));
                            error = true;
                        }
                    }
                }
            }
        }
        return error ? abandon() : true;
    }

    // The history entry of the removal.
    void history() {
        py::object hist = vk::doc_class("VelkornHistory")();
        vk::history(hist).set_gdocid(0);
        vk::history(hist).set_taskid(py::int_(vk::code(vk::Task::expiry_reached_deleted)));
        vk::history(hist).set_userid(1);
        vk::history(hist).set_value1(vk::doc(doc).gdocid());
        vk::history(hist).set_value2(vk::doc(doc).date());
        vk::history(hist).set_value3(vk::doc(doc).arcid());
        vk::proc::write_history(vk::dlm_check(self).kvqProcessing(),
                                {.history = hist, .profile = profile, .logid = name});
    }
};

bool expire(py::object self, py::object profile, py::object con, py::object row, py::object,
            py::object expired_dir) {
    vk::Logger log = logger(self);
    py::object name = vk::dlm_check(self).name();
    py::object gdocid = row[py::int_(0)];
    py::object expired = row[py::int_(1)];
    log.info(
        "%s Für das Dokument [%s] wurde die Lebensdauer erreicht (%s). Das Dokument wird nach %s "
        "verschoben",
        name, gdocid, vk::doc_class("kvq_strftime")(expired, "%d.%m.%Y"), expired_dir);
    Expiry x{self, profile, con, expired_dir, log, name, gdocid, vk::str_text(expired_dir)};
    if (!x.roots() || !x.load() || !x.inside_storage()) return false;
    if (!x.not_shared() || !x.pack() || !x.remove_files()) return false;
    if (!remove_rows(self, con, x.db, x.id)) return x.abandon();
    log.info("%s Das Dokument %s wurde gelöscht.", name, gdocid);
    x.history();
    return true;
}

}  // namespace

void add_expire_methods(vk::ClassBuilder& b) {
    // Longest run of one version-control command (seconds).
    b.def("expire_document", &expire, py::arg("profile"), py::arg("con"), py::arg("row"),
          py::arg("result"), py::arg("expired_dir"));
}

}  // namespace kvq
