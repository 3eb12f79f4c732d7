// Document import requests: import templates of archives and empty
// documents made from a template.
//
// Templates are rewritten only by administrators (the "admin" flag or the
// archive's admin right); each is written to a temporary file in the template
// folder and renamed, so two writers never mix one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "worker/atomic.h"
#include "core.h"
#include "requests/files/import.h"
#include "worker/handler.h"
#include "requests/files/upload.h"
#include "auth/writerights.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

py::object ospath() { return vk::imported("os.path"); }

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

py::object answer_of(const Handler& h, const char* reqtype, py::object data) {
    return h.answer(kvq::answer_of(reqtype, std::move(data)).userid(0));
}

// A refusal (respError) with `text`.
py::object refused(const Handler& h, py::object text) {
    return h.answer(refusal(std::move(text)).userid(0));
}

// ------------------------------------------------------------------ import templates

std::string template_folder(const Handler& h, py::handle prof) {
    py::object own = py::getattr(prof, "templates", py::none());
    if (!own.is_none() && vk::truthy(own)) return expanded(own);
    std::string home = text(h.server().kvqpath());
    std::string t36 = home + "/templates36";
    if (vk::truthy(ospath().attr("isdir")(t36))) return t36;
    return home + "/templates";
}

bool archive_admin(const Handler& h, py::handle prof, py::handle arcid, bool admin) {
    if (admin) return true;
    py::object rights =
        vk::proc::read_rights(prof, {.db = h.conn, .arcid = arcid, .user = h.req().userid()});
    if (rights.is_none()) return false;
    for (py::handle r : rights)
        if (vk::rights(r).admin()) return true;
    return false;
}

// The template's name: the archive's name, with its id when another
// archive has the same; none, and the problem in `problem`, when the
// archive is not found.
py::object template_name(const Handler& h, py::handle id, py::handle arcid, py::object& problem) {
    py::object row;
    py::dict p;
    p["a"] = arcid;
    try {
        row =
            h.execute("select arcid, arcname from sys_arc where arcid = :a", p).attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler bei der Datenbankabfrage für Arcid %s",
                       h.name, id);
        problem = vk::trf("Fehler bei der Datenbankabfrage für Arcid %s\n", py::make_tuple(id));
        return py::none();
    }
    if (row.is_none()) {
        h.log.tr(vk::level::ERROR, "%s Die Arcid %s konnte nicht gefunden werden.", h.name, id);
        problem = vk::trf("Die Arcid %s konnte nicht gefunden werden.\n", py::make_tuple(id));
        return py::none();
    }
    py::object name = row[py::int_(1)];
    try {
        py::dict q;
        q["n"] = name;
        py::object n =
            h.execute("select count(*) from sys_arc where arcname = :n and (flags & 2) = 0", q)
                .attr("fetchone")()[py::int_(0)];
        if (to_int(n) >= py::int_(2)) name = py::str(name) + py::str("_") + py::str(id);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler bei der Datenbankabfrage für Arcname %s",
                       h.name, name);
        problem = vk::trf("Fehler bei der Datenbankabfrage für Arcid %s\n", py::make_tuple(id));
        return py::none();
    }
    return name;
}

// The template file of archive `id`, written beside the old one and then
// renamed over it; false when it could not be written.
bool write_template_file(const Handler& h, const std::string& folder, py::handle name,
                         py::handle id) {
    const std::string path = folder + "/" + vk::utf8(file_name_of(name, py::str(".tpl")));
    py::object doc = vk::imported("velkorn_doc").attr("VelkornDocument")();
    if (vk::truthy(ospath().attr("exists")(path)))
        vk::proc::read_from_file(h.proc(), doc, py::str(path));
    vk::doc(doc).set_profile(h.profile);
    vk::doc(doc).set_fields(py::none());
    // Not named after the template: a name of the longest length leaves no
    // room for more.
    const std::string tmp = folder + "/.template-" + std::to_string(::getpid()) + "-" +
                            text(h.name).substr(0, 32) + ".tmp";
    py::object ok = vk::proc::create_new_template(
        h.proc(), {.arcid = id, .filename = py::str(tmp), .profile = h.profile, .doc = doc});
    bool written = !ok.is_none() && vk::truthy(ok);
    if (written) {
        try {
            vk::imported("os").attr("replace")(tmp, path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            written = false;
        }
    }
    if (!written && vk::truthy(ospath().attr("exists")(tmp)))
        vk::imported("os").attr("remove")(tmp);
    return written;
}

// The template of one archive: none, or the problem's text.
py::object one_template(const Handler& h, py::handle prof, const std::string& folder, bool admin,
                        py::handle id) {
    py::object arcid = to_int(id);
    if (arcid < py::int_(0)) {
        h.log.warning(
            "%s Template kann nur für bereits gespeicherte Archive erstellt werden Arcid %s",
            h.name, id);
        return py::str(
                   "Template kann nur für bereits gespeicherte Archive erstellt werden. Arcid "
                   "%s\n")
            .attr("__mod__")(id);
    }
    if (!archive_admin(h, prof, arcid, admin)) {
        h.log.warning("%s reqWriteTemplate: keine Berechtigung für Arcid %s", h.name, id);
        return vk::trf("Keine Berechtigung für Arcid %s\n", py::make_tuple(id));
    }
    py::object problem = py::none();
    py::object name = template_name(h, id, arcid, problem);
    if (name.is_none()) return problem;
    if (write_template_file(h, folder, name, id)) return py::none();
    h.log.tr(vk::level::ERROR, "%s Datei konnte nicht erstellt werden %s", h.name, id);
    return vk::trf("Template konnte nicht erstellt werden für Arcid %s\n", py::make_tuple(id));
}

}  // namespace

void req_write_template(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqWriteTemplate", h.name);
    py::object param = h.req().parameter();
    py::list ids = param.is_none() ? py::list() : py::list(vk::split(param, ";"));
    py::object prof = h.server().con().attr("connections")[h.profile];
    const std::string folder = template_folder(h, prof);
    if (py::len(ids) == 0)
        return (void)h.send(
            refused(h, vk::tr("Fehler beim Erstellen der Importvorlagen. Kein Archiv übergeben.")));
    if (!vk::truthy(ospath().attr("isdir")(folder)))
        return (void)h.send(refused(h, vk::tr("Fehler beim Erstellen der Importvorlagen. "
                                              "Templatesverzeichnis nicht vorhanden.")));
    const bool admin = logged_in(h).admin;
    py::object problems = py::str("");
    for (py::handle id : ids) {
        py::object problem = one_template(h, prof, folder, admin, id);
        if (!problem.is_none()) problems = problems + problem;
    }
    if (vk::truthy(problems))
        h.send(refused(h, problems));
    else
        h.send(answer_of(h, "respOK", vk::tr("reqWriteTemplate ausgeführt")));
}

namespace {

// ------------------------------------------------------------------ empty documents

// A file of a new empty document, written under a temporary name beside its
// target and renamed into place just before the row is committed.
struct StagedFile {
    std::unique_ptr<TempFile> tmp;
    std::string target;
};

// Writes `text`, or the content of the file `source` when that is not
// empty, into a temporary file for `target`; false (errno set) on failure.
bool stage_file(std::vector<StagedFile>& files, const std::string& target,
                const std::string& source, std::string_view text = {}) {
    py::gil_scoped_release nogil;
    auto tmp = std::make_unique<TempFile>(target);
    if (tmp->fd < 0) return false;
    bool ok;
    if (source.empty()) {
        ok = write_all(tmp->fd, text.data(), text.size());
    } else {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        ok = copy_all(in, tmp->fd);
        const int err = errno;
        ::close(in);
        errno = err;
    }
    if (!ok) return false;
    // A template that is an image has the preview's name: the later file wins.
    std::erase_if(files, [&](const StagedFile& f) { return f.target == target; });
    files.push_back({std::move(tmp), target});
    return true;
}

// Renames the staged files into place (never over a file that is there)
// and commits; a placed file is noted in the transfer journal until then, so
// that the next start removes it when a crash takes the row.  False when
// anything failed: the transaction is rolled back and the placed files are
// removed (`failed_file` names a file that could not be placed).
bool place_files(const Handler& h, Atomic& tx, std::vector<StagedFile>& files, py::handle doc,
                 std::string& failed_file) {
    const std::string tail = "-" + text(vk::doc(doc).gdocid()) + "-" +
                             text(py::str(h.profile).attr("encode")("utf-8").attr("hex")());
    JournalNotes notes;
    std::vector<std::string> placed;
    bool ok = !tx.failed();
    for (StagedFile& f : files) {
        if (!ok) break;
        notes.add("p", f.target, tail);
        struct stat st;
        ok = ::lstat(f.target.c_str(), &st) != 0 && f.tmp->commit(f.target, 0644);
        if (!ok) {
            failed_file = f.target;
            h.log.tr(vk::level::ERROR, "%s Die Datei %s konnte nicht geschrieben werden", h.name,
                     f.target);
            break;
        }
        placed.push_back(f.target);
    }
    if (ok && tx.commit()) return true;
    tx.rollback();
    for (const std::string& f : placed) ::unlink(f.c_str());
    return false;
}

py::object refusal_of(const Handler& h, const char* text) { return refused(h, vk::tr(text)); }

// The archive of a new empty document (`archive`), or the refusal: the user
// imports into it, it exists and is no store.
py::object empty_doc_refusal(const Handler& h, py::handle arcid, py::object& archive) {
    const bool importer = may_import(h, arcid);
    if (!importer)
        return refusal_of(h,
                          "Keine Berechtigung, in diesem Archiv ein leeres Dokument zu erzeugen.");
    archive = archive_of(h.self, h.m, h.profile, arcid);
    if (archive.is_none()) return refusal_of(h, "Archiv-ID nicht vorhanden.");
    if (py::object(vk::archive(archive).type()).equal(py::int_(0)))
        return refusal_of(h, "Dokumente können nicht in Lager erzeugt werden.");
    return py::none();
}

// The document file of template `name` (an empty text, or the profile's
// template file) and the empty preview, staged under the document's
// temporary name; `ext` gets the document file's extension.  A refusal, or none.
py::object stage_empty_files(const Handler& h, py::handle prof, py::handle doc, py::handle name,
                             std::vector<StagedFile>& files, std::string& ext) {
    const std::string temp = text(vk::doc(doc).tempname_object());
    std::string key = text(vk::lower(py::str(name)));
    py::object templates = prof.attr("emptydocs");
    if (key == "text") {
        ext = ".txt";
        if (!stage_file(files, expanded(py::str(temp + ext)), "", "\n")) {
            h.log.tr(vk::level::ERROR, "%s Die Textdatei konnte nicht erzeugt werden.", h.name);
            return refusal_of(h, "Die Textdatei konnte nicht erzeugt werden.");
        }
    } else if (vk::contains(templates, py::str(key))) {
        py::object source = vk::imported("ntpath").attr("expandvars")(templates[py::str(key)]);
        std::string src = expanded(source);
        std::string last = src.substr(src.find_last_of('/') + 1);
        std::size_t dot = last.rfind('.');
        ext = dot == std::string::npos ? std::string() : last.substr(dot);
        if (!stage_file(files, expanded(py::str(temp + ext)), src)) {
            h.log.tr(vk::level::ERROR, "%s Die Datei konnte nicht kopiert werden.", h.name);
            return refusal_of(h, "Die Datei konnte nicht kopiert werden.");
        }
    } else {
        py::object answer =
            refused(h, vk::pformat(vk::tr("Die Vorlage %s konnte nicht gefunden werden."),
                                   py::make_tuple(name)));
        h.log.error("Angeforderte Vorlage %s nicht in Liste der Vorlagen %s", log_text(name),
                    vk::join(";", templates.attr("keys")()));
        return answer;
    }
    py::object empty = vk::install_folder(py::str("%velkorn-archiv%"));
    if (!stage_file(files, expanded(py::str(temp + ".tif")), expanded(empty) + "/empty.tif")) {
        h.log.tr(vk::level::ERROR, "%s Die leere Voransicht konnte nicht kopiert werden.", h.name);
        return refusal_of(h, "Die leere Voransicht konnte nicht kopiert werden.");
    }
    return py::none();
}

// The row of the new document with its paths under the temporary name.  A
// refusal, or none.
py::object write_empty_doc(const Handler& h, py::handle doc, py::handle arcid,
                           const std::string& ext) {
    const std::string temp = text(vk::doc(doc).tempname_object());
    vk::doc(doc).set_docloc(py::str(temp + ".tif"));
    vk::doc(doc).set_oriloc(py::str(temp + ext));
    vk::doc(doc).set_filetype(py::str(ext));
    vk::doc(doc).set_modified_userid(h.req().userid());
    py::object ok = vk::proc::create(h.proc(), doc, arcid);
    if (ok.is_none() || !vk::truthy(ok))
        return refusal_of(h, "Es konnte kein leeres Dokument erzeugt werden.");
    ok = vk::proc::write(h.proc(), doc, {.logid = h.name});
    if (ok.is_none() || !vk::truthy(ok))
        return refusal_of(h, "Das Dokument konnte nicht aktualisiert werden.");
    return py::none();
}

// The history of the creation and, when the archive sets one, of the
// standard expiry date.
void write_empty_doc_history(const Handler& h, py::handle gdocid, py::handle arcid, py::handle name,
                             py::handle archive) {
    py::object uid = h.req().userid();
    py::object e = vk::imported("velkorn_doc").attr("VelkornHistory")();
    vk::history(e).set_gdocid(gdocid);
    vk::history(e).set_userid(uid);
    vk::history(e).set_taskid(py::int_(vk::code(vk::Task::empty_document_created)));
    vk::history(e).set_value1(name);
    vk::history(e).set_value2(vk::archive(archive).arcname());
    vk::proc::write_history(h.proc(), {.history = e, .profile = h.profile, .logid = h.name});
    py::tuple expiry = vk::proc::set_standard_expired_date(h.proc(), arcid, gdocid, h.profile);
    if (!vk::truthy(expiry[0])) return;
    py::object date = expiry[1];
    py::object x = vk::imported("velkorn_doc").attr("VelkornHistory")();
    vk::history(x).set_userid(uid);
    vk::history(x).set_taskid(py::int_(vk::code(vk::Task::expiry_date_set)));
    vk::history(x).set_value1(date.is_none() ? py::object(py::str("leer"))
                                             : py::object(date.attr("strftime")("%d.%m.%Y")));
    vk::proc::write_history(
        h.proc(), {.history = x, .profile = h.profile, .gdocid = gdocid, .logid = h.name});
}

// What the saved values of a new empty document touched: the documents
// whose subscriptions are checked and whose field text is refreshed.
struct SavedValues {
    py::list ids;
    bool fields_saved = false;
};

// The values the client sent, saved for the new row, its files placed and
// the transaction committed; the answer.
py::object save_and_place(const Handler& h, py::object self, py::handle doc, py::handle name,
                          Atomic& tx, std::vector<StagedFile>& files, SavedValues& saved) {
    py::object gdocid = vk::doc(doc).gdocid();
    py::object error = py::none();
    py::object data = h.req().data();
    if (!data.is_none() && vk::truthy(data)) {
        vk::req(h.job).set_gdocid(gdocid);
        py::tuple r = self.attr("do_save")();
        saved.ids = r[0];
        error = r[1];
        saved.fields_saved = vk::truthy(r[3]);
    }
    std::string placing;
    if ((error.is_none() || !vk::truthy(error)) && !place_files(h, tx, files, doc, placing)) {
        error = py::str(vk::tr(placing.empty() ? "Es konnte kein leeres Dokument erzeugt werden."
                                               : "Die Datei konnte nicht kopiert werden."));
        saved = SavedValues();
    }
    if (!error.is_none() && vk::truthy(error)) {
        tx.rollback();
        py::object answer = h.answer(refusal(error).userid(0).datatype("text"));
        h.log.error("%s %s", h.name, error);
        return answer;
    }
    return h.answer(kvq::answer_of("respOK", vk::pformat(vk::tr("Leeres %s Dokument angelegt."),
                                                         py::make_tuple(name)))
                        .userid(0)
                        .gdocid(gdocid));
}

// After the answer: the subscriptions of the saved documents, and their
// field texts when fields were saved.
void after_saved(const Handler& h, py::object self, const SavedValues& saved) {
    if (py::len(saved.ids) > 0) {
        if (py::hasattr(self, "check_abo"))
            self.attr("check_abo")(saved.ids);
        else
            h.log.debug("%s Abonnements werden nicht geprüft", h.name);
    }
    if (!saved.fields_saved) return;
    for (py::handle id : saved.ids) {
        py::object ok = vk::proc::refresh_fieldtxt(h.proc(), {.gdocid = id, .profile = h.profile});
        if (!vk::truthy(ok))
            h.log.tr(vk::level::ERROR, "%s fieldtxt konnte nicht aktualisiert werden [%i]", h.name,
                     id);
    }
}

}  // namespace

void req_create_empty_doc(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqCreateEmptyDoc", h.name);
    py::list parts = vk::split(h.req().parameter(), ";");
    if (py::len(parts) != 2) fail(PyExc_ValueError, "Archiv und Vorlage erwartet");
    py::object arcid = to_int(parts[0]);
    py::object name = parts[1];
    py::object prof = h.server().con().attr("connections")[h.profile];
    py::object archive = py::none();
    py::object answer = empty_doc_refusal(h, arcid, archive);
    py::object doc = vk::imported("velkorn_doc").attr("VelkornDocument")();
    if (answer.is_none()) {
        vk::doc(doc).set_profile(h.profile);
        vk::doc(doc).set_arcid(arcid);
        vk::doc(doc).set_storageid(vk::archive(archive).storageid());
        vk::doc(doc).set_userid(h.req().userid());
        vk::doc(doc).set_title(vk::tr(name));
        py::object made = vk::proc::create_tempname(h.proc(), doc);
        if (!vk::truthy(made))
            answer = refusal_of(h, "Es konnte kein Pfad für das leere Dokument erzeugt werden.");
    }
    std::string ext;
    std::vector<StagedFile> files;
    SavedValues saved;
    // The row, its values and history in one transaction: a refused create
    // leaves neither a row nor a file.
    Atomic tx(h);
    if (answer.is_none()) answer = stage_empty_files(h, prof, doc, name, files, ext);
    if (answer.is_none()) answer = write_empty_doc(h, doc, arcid, ext);
    if (answer.is_none()) {
        write_empty_doc_history(h, vk::doc(doc).gdocid(), arcid, name, archive);
        answer = save_and_place(h, self, doc, name, tx, files, saved);
    }
    // The staged temporaries go before the answer: a client that has it
    // finds no trace of a refused create, whichever process it asks next.
    files.clear();
    if (!h.send(answer)) return;
    after_saved(h, self, saved);
}

// The archive table of the server object, per profile by archive id, read
// once at start-up (the administration request refreshes it later).
void fill_archives(py::object self, py::handle m) {
    py::object srv = vk::worker(self).kvqserver();
    if (!py::hasattr(srv, "archives")) vk::server(srv).set_archives(py::dict());
    py::object archives = vk::server(srv).archives();
    py::object con = vk::server(srv).con();
    LockHold hold(vk::worker(m.attr("VelkornWorkerThread")).refreshlock());
    for (auto key : con.attr("connections")) {
        py::object profile = py::reinterpret_borrow<py::object>(key);
        if (!vk::contains(archives, profile)) archives[profile] = py::dict();
        py::object table = archives[profile];
        if (py::len(table) > 0) continue;
        py::object conn = vk::worker(self).db().attr("get")(profile);
        if (conn.is_none()) continue;
        try {
            py::object tree = vk::proc::read_arctree(con[profile], {.db = conn});
            if (tree.is_none()) continue;
            for (py::handle a : tree) table[py::object(vk::archive(a).id())] = a;
        } catch (py::error_already_set& e) {
            vk::recover(e);
            vk::Logger(vk::worker(self).log())
                .exception(e, "%s Archive konnten nicht gelesen werden", vk::worker(self).name());
        }
    }
}

py::object archive_of(py::object self, py::handle m, py::handle profile, py::handle arcid) {
    py::object srv = vk::worker(self).kvqserver();
    auto known = [&]() -> py::object {
        py::object archives = vk::server(srv, vk::or_none).archives();
        if (archives.is_none() || !vk::contains(archives, profile)) return py::none();
        py::object table = archives[profile];
        return vk::contains(table, arcid) ? py::object(table[arcid]) : py::none();
    };
    py::object found = known();
    if (!found.is_none()) return found;
    {
        LockHold hold(vk::worker(m.attr("VelkornWorkerThread")).refreshlock());
        py::object archives = vk::server(srv, vk::or_none).archives();
        if (!archives.is_none() && vk::contains(archives, profile))
            archives[profile].attr("clear")();
    }
    fill_archives(self, m);
    return known();
}

}  // namespace kvq
