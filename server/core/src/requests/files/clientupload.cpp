// Documents that clients bring in with their files: a spool upload (job
// file, keyword file, annotation streams and the document file handed to the
// programs that consume the profile's spool folder) and a document created
// from one of another profile or document system.
//
// Rules:
// - Every file name built from request values is one plain name inside its
//   folder: folder and drive parts are dropped, "." and ".." refused.
// - A spool hand-over appears only complete: document file, job file and
//   keyword file are written in the server's temp folder and renamed into
//   the spool folder (on another file system: copied to a hidden name there,
//   then renamed), annotation streams are written under hidden names; the
//   job file comes last.  A failure removes what the request wrote.
// - A created document's row, paths and history are one transaction, opened
//   only once its files are complete: they are received under hidden names
//   in the document's folders and renamed into place (never over an
//   existing file) just before the commit.
// - A spool upload is archived in the request's profile under the
//   requesting user, whatever the client's document names.
// - A file of a created document whose body arrived short is removed and its
//   path not recorded.  Its files go to the revision-safe folder until an
//   entry asks for the other area; from then on to the document's
//   non-revision-safe folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "worker/atomic.h"
#include "core.h"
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

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// What follows the last "\", "/" or ":" (a client's name without its
// folder or drive).
std::string plain_name(const std::string& s) {
    std::size_t at = s.find_last_of("\\/:");
    return at == std::string::npos ? s : s.substr(at + 1);
}

py::object reply(const Handler& h, Answer a) { return h.answer(a.userid(0)); }

// A refusal (respError) with `text`.
py::object refuse(const Handler& h, py::object text) { return reply(h, refusal(std::move(text))); }

// Opens `path` for raw bytes, created or emptied (never through a link).
int open_target(const std::string& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
}

// Removes `path` when it exists; a failure is logged.
void remove_file(const Handler& h, const std::string& path) {
    if (!exists(path)) return;
    try {
        vk::imported("os").attr("remove")(path);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Löschen von %s", h.name, path);
    }
}

// Copies `from` to `to` through a hidden name beside `to`, renamed when complete.
void copy_then_rename(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) vk::raise_errno(from);
    TempFile tmp(to);
    if (tmp.fd < 0) {
        ::close(in);
        vk::raise_errno(to);
    }
    bool ok = true;
    {
        py::gil_scoped_release nogil;
        ok = copy_all(in, tmp.fd) && tmp.commit(to, 0644);
    }
    ::close(in);
    if (!ok) vk::raise_errno(to);
}

// Moves the received file into the spool folder in one step.
void hand_over(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) vk::raise_errno(to);
    copy_then_rename(from, to);
    ::unlink(from.c_str());
}

// ------------------------------------------------------------------ spool upload

// The items of the keyword file: the document's tags, then the new items of
// its cleaned `doctags`.  The document keeps no tags afterwards.
py::list take_keywords(py::handle doc) {
    py::list words;
    py::object tags = vk::doc(doc).tags();
    if (py::isinstance<py::list>(tags) || py::isinstance<py::tuple>(tags)) {
        for (py::handle t : tags) words.append(t);
    } else if (vk::truthy(tags)) {
        words.append(tags);
    }
    py::object dt = vk::doc(doc).doctags();
    if (vk::truthy(dt)) {
        py::object clean = py::str(dt).attr("replace")("\x0c", ";");
        clean = vk::imported("re").attr("sub")("[\\x00-\\x08\\x0b-\\x1f\\x7f-\\x9f]", "", clean);
        vk::doc(doc).set_doctags(clean);
        for (py::handle item : vk::split(clean, ";"))
            if (vk::truthy(item) && !words.contains(item)) words.append(item);
    }
    vk::doc(doc).set_tags(py::list());
    return words;
}

// State fields without a bit mask get theirs (and their index column) from
// the definitions.
void complete_statefields(const Handler& h, py::handle doc) {
    py::object sfs = vk::doc(doc).statefields();
    py::list entries;
    if (py::isinstance<py::list>(sfs)) {
        for (py::handle e : sfs) entries.append(e);
    } else if (py::isinstance<py::dict>(sfs)) {
        for (py::handle e : sfs.attr("values")()) entries.append(e);
    }
    for (py::handle e : entries) {
        py::object mask = py::getattr(e, "bitmask", py::none());
        if (!mask.is_none() && vk::truthy(mask)) continue;
        py::object row;
        try {
            py::dict p;
            p["id"] = vk::statefield(e).id();
            row = h.execute(
                       "select bitmask, indexcolumnid from sys_statefields where stateid = :id", p)
                      .attr("fetchone")();
        } catch (py::error_already_set& err) {
            vk::recover(err);
            h.log.trace_tr(vk::level::ERROR, err,
                           "%s Fehler bei Abfrage der Bitmaske des Statusfeldes.", h.name);
            continue;
        }
        if (row.is_none()) fail(PyExc_LookupError, "Statusfeld ohne Definition");
        vk::statefield(e).set_bitmask(to_int(row[py::int_(0)]));
        vk::statefield(e).set_indexcolumnid(to_int(row[py::int_(1)]));
    }
}

// The keyword file: "Dateiname=" line, the keywords, an empty line; CR LF,
// Windows-1252.  A line that cannot be written ends the file there.
void write_keywords(const Handler& h, const std::string& path, py::handle filename,
                    py::list words) {
    py::list lines;
    if (vk::truthy(filename)) lines.append(py::str("Dateiname=") + py::str(filename));
    for (py::handle w : words) lines.append(py::str(w));
    lines.append(py::str(""));
    py::object f = py::none();
    try {
        f = vk::imported("builtins").attr("open")(path, "wb");
        for (py::handle line : lines)
            f.attr("write")(line.attr("encode")("cp1252") + py::bytes("\r\n", 2));
        f.attr("close")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "Fehler beim Schreiben der .slw Datei");
        if (!f.is_none()) {
            try {
                f.attr("close")();
            } catch (py::error_already_set& again) {
                vk::recover(again);
            }
        }
    }
}

// One stream file per annotation that has one: base + page [+ "P" + layer] + ".iev",
// each written under a hidden name and renamed when complete; the paths
// written are added to `written`.
void write_annotations(const std::string& spool, const std::string& base, py::handle doc,
                       std::vector<std::string>& written, JournalNotes& notes,
                       const std::string& group) {
    py::object anns = vk::doc(doc).annotations();
    if (anns.is_none() || !vk::truthy(anns)) return;
    for (py::handle a : anns) {
        py::object iev = py::getattr(a, "iev", py::none());
        if (iev.is_none()) continue;
        py::object bytes;
        if (py::isinstance<py::bytes>(iev))
            bytes = iev;
        else if (py::hasattr(iev, "stream") && !py::object(iev.attr("stream")).is_none())
            bytes = iev.attr("stream").attr("getvalue")();
        else
            continue;
        long long page = to_int(vk::annotation(a).page()).cast<long long>();
        long long layer = to_int(vk::annotation(a).layer()).cast<long long>();
        std::string name = base + std::to_string(page);
        if (layer > 0) name += "P" + std::to_string(layer);
        const std::string target = spool + "/" + name + ".iev";
        TempFile tmp(target);
        if (tmp.fd < 0) vk::raise_errno(target);
        notes.add("s", target, group);
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &len) != 0) throw py::error_already_set();
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = write_all(tmp.fd, data, std::size_t(len)) && tmp.commit(target, 0644);
        }
        if (!ok) vk::raise_errno(target);
        written.push_back(target);
    }
}

// The refusal of an archive request before anything is written; none when
// it may go on.  `size` gets the announced length of the document file.
py::object archive_refusal(const Handler& h, py::handle doc, py::handle spool_setting,
                           const std::string& tempdir, long long& size) {
    py::object datalen = h.req().datalen();
    if (!may_import(h, vk::doc(doc).arcid()))
        return reply(h, refusal(vk::tr("Keine Berechtigung, das Dokument zu Archivieren"),
                                ErrorAnswer::denied));
    if (!vk::truthy(spool_setting)) {
        h.log.error("Achtung: kein clientspooler-Pfad!");
        return refuse(h, vk::tr("Fehler in der Konfiguration, Archivierung nicht möglich."));
    }
    if (!exists(tempdir)) {
        h.log.error("Achtung: kein temp-Verzeichnis!");
        return refuse(h, vk::tr("Fehler in der Konfiguration, Archivierung nicht möglich."));
    }
    if (datalen.is_none() || (size = to_int(datalen).cast<long long>()) < 0) {
        h.log.error("Achtung: keine Datalen übergeben");
        return refuse(h, vk::tr("Fehler: Defekte oder leere Datei übertragen."));
    }
    if (double(size) > upload_limit(h)) {
        h.log.warning("%s reqArchive: %s Bytes über der Grenze", h.name, datalen);
        return refuse(h, py::str("Fehler beim Speichern der Datei."));
    }
    return py::none();
}

// The names of one spool hand-over: its base name (unused in the spool
// folder unless `named` is false) and its files in the temp and spool folders.
struct Handover {
    std::string spool, tempdir, base, ext;
    bool named = false;
    std::string spooljob, spoolslw, spoolfile, jobfile, slwfile, txtfile, upload;
    std::string group;  // the journal group of the spool's files
};

Handover name_handover(py::object self, const Handler& h, py::list params, py::handle spool_setting,
                       const std::string& tempdir) {
    Handover o;
    o.tempdir = tempdir;
    o.spool = expanded(spool_setting);
    while (o.spool.size() > 1 && o.spool.back() == '/') o.spool.pop_back();
    std::string prefix;
    if (params.contains(py::str("fast"))) prefix = "fast";
    std::string worker = text(h.name);
    worker = worker.size() > 7 ? worker.substr(7) : std::string();
    o.ext = py::len(params) > 0 ? plain_name(text(params[0])) : std::string();
    if (o.ext == "." || o.ext == "..") o.ext.clear();
    // The client's file name begins the names of the job's files, made a
    // file name by the one rule with room for the time, the worker, the
    // longest extension behind it and the hidden temporary form of a file
    // written whole (".<name>.<12 random>.tmp").
    py::object fn = h.req().filename();
    const std::string last = vk::truthy(fn) ? plain_name(text(fn)) : std::string();
    if (prefix.empty() && !last.empty())
        prefix = text(file_name_of(
            py::str(last), 20 + worker.size() + std::max<std::size_t>(o.ext.size(), 4) + 18));
    for (int attempt = 0; attempt < 1000 && !o.named; ++attempt) {
        o.base =
            prefix + text(vk::worker(self).clock()().attr("strftime")("%d%m%Y%H%M%S%f")) + worker;
        o.named = !exists(o.spool + "/" + o.base + ".job");
    }
    // Job and keyword file are written in the temp folder and handed over
    // after the document file, the job file last: a program that takes the
    // spool's jobs never sees a job whose companions are not complete.
    o.spooljob = o.spool + "/" + o.base + ".job";
    o.spoolslw = o.spool + "/" + o.base + ".slw";
    o.spoolfile = o.spool + "/" + o.base + o.ext;
    o.jobfile = tempdir + "/" + o.base + ".job";
    o.slwfile = tempdir + "/" + o.base + ".slw";
    o.txtfile = o.spool + "/" + o.base + ".txt";
    o.upload = tempdir + "/" + o.base + o.ext;
    o.group = "-" + text(py::str(o.base).attr("encode")("utf-8").attr("hex")());
    return o;
}

// The document as the job file describes it: keywords taken out (returned),
// links as a list, no storage paths, state fields complete.
py::list prepare_job_document(const Handler& h, py::handle doc) {
    py::list words = take_keywords(doc);
    py::object links = vk::doc(doc).links();
    if (!py::isinstance<py::list>(links))
        vk::doc(doc).set_links(links.is_none() ? py::list()
                                               : py::list(vk::split(py::str(links), ";")));
    for (const char* loc : {"docloc", "extloc", "oriloc"}) doc.attr(loc) = py::str("");
    complete_statefields(h, doc);
    return words;
}

// The full text of the document in the server's own file beside the job (a
// path the client names would make the import program read any file); false
// when it could not be written.
bool write_fulltext(const Handler& h, py::handle doc, const Handover& o, JournalNotes& notes) {
    py::object client_txt = vk::doc(doc).txtloc();
    if (vk::truthy(client_txt))
        h.log.warning("%s reqArchive: Volltextpfad %s des Clients nicht übernommen", h.name,
                      log_text(client_txt));
    vk::doc(doc).set_txtloc(py::str(""));
    py::object ftx = vk::doc(doc).ftx();
    vk::doc(doc).set_ftx(py::none());
    py::object fulltext = py::str("");
    if (vk::truthy(ftx))
        fulltext = py::isinstance<py::str>(ftx) ? ftx : py::getattr(ftx, "text", py::str(""));
    if (!o.named || !vk::truthy(fulltext)) return true;
    std::string bytes = py::bytes(py::str(fulltext)
                                      .attr("replace")("\r\n", "\n")
                                      .attr("replace")("\n", "\r\n")
                                      .attr("encode")("cp1252", "replace"));
    notes.add("s", o.txtfile, o.group);
    bool ok = false;
    int fd = ::open(o.txtfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        ok = write_all(fd, bytes.data(), bytes.size());
        if (::close(fd) != 0) ok = false;
        if (!ok) remove_file(h, o.txtfile);
    }
    if (ok) vk::doc(doc).set_txtloc(py::str(o.txtfile));
    return ok;
}

// Receives the document file into the temp folder; false when it arrived
// short or could not be written (`short_body` tells which).
bool receive_archive_file(const Handler& h, long long size, const Handover& o, JournalNotes& notes,
                          bool& short_body) {
    h.log.tr(vk::level::DEBUG, "%s Schreibe Datei %s", h.name, o.upload);
    long long got = 0;
    bool write_failed = false;
    notes.add("t", o.upload);
    int fd = open_target(o.upload, 0600);
    if (fd < 0) {
        write_failed = true;
        h.log.tr(vk::level::ERROR, "%s Die Datei %s konnte nicht geschrieben werden", h.name,
                 o.upload);
    } else {
        std::string what;
        got = receive_body(h, size, fd, 8192, upload_idle(h), write_failed, what);
        if (::close(fd) != 0 && !write_failed) {
            write_failed = true;
            what = "close";
        }
        if (write_failed)
            h.log.tr(vk::level::ERROR, "%s Die Datei %s konnte nicht geschrieben werden", h.name,
                     o.upload);
    }
    short_body = got < size;
    if (short_body)
        h.log.tr(vk::level::ERROR,
                 "%s Die Datei %s wurde nicht vollständig empfangen, Archivierung abgebrochen...",
                 h.name, o.upload);
    return !short_body && !write_failed;
}

// Removes what the request wrote outside the spool folder, and its full text file.
void remove_handover_files(const Handler& h, py::handle doc, const Handover& o) {
    for (const std::string& f : {o.upload, o.slwfile, o.jobfile}) remove_file(h, f);
    if (vk::truthy(vk::doc(doc).txtloc())) remove_file(h, o.txtfile);
}

// Moves the annotations, the document file, the keyword file and last the
// job file into the spool folder; the answer of the request.
py::object hand_over_all(const Handler& h, py::handle doc, const Handover& o, JournalNotes& notes) {
    std::vector<std::string> handed;
    try {
        write_annotations(o.spool, o.base, doc, handed, notes, o.group);
        for (const std::string& f : {o.spoolfile, o.spoolslw, o.spooljob})
            notes.add("s", f, o.group);
        hand_over(o.upload, o.spoolfile);
        handed.push_back(o.spoolfile);
        if (exists(o.slwfile)) {
            hand_over(o.slwfile, o.spoolslw);
            handed.push_back(o.spoolslw);
        }
        hand_over(o.jobfile, o.spooljob);
        return reply(h,
                     answer_of("respOK", vk::tr("reqArchive ausgeführt")).gdocid(h.req().gdocid()));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e,
                       "%s Die Datei %s konnte nicht in die Übergabe kopiert werden", h.name,
                       o.upload);
        for (const std::string& f : handed) remove_file(h, f);
        remove_handover_files(h, doc, o);
        return refuse(h, py::str("Die Datei %s konnte nicht in die Übergabe kopiert werden")
                             .attr("__mod__")(py::str(o.upload)));
    }
}

// The client's document, archived in the request's profile as the requesting
// user: the rights checked are his, in this profile.
py::object archived_document(const Handler& h, py::handle m) {
    py::object doc = h.req().data();
    if (!py::isinstance(doc, vk::imported("velkorn_doc").attr("VelkornDocument")))
        fail(PyExc_TypeError, "reqArchive ohne Dokument");
    py::object uid = h.req().userid();
    py::object dprof = vk::doc(doc).profile();
    if (vk::truthy(dprof) && !dprof.equal(h.profile))
        h.log.warning("%s reqArchive: Profil %s des Dokuments durch %s ersetzt", h.name,
                      log_text(dprof), h.profile);
    vk::doc(doc).set_profile(h.profile);
    py::object duser = vk::doc(doc).userid();
    if (!duser.is_none() && !duser.equal(uid)) {
        h.log.warning("%s reqArchive: Benutzer %s des Dokuments durch %s ersetzt", h.name,
                      log_text(duser), uid);
        vk::doc(doc).set_userid(uid);
    }
    if (h.develop()) m.attr("velkorn_xml").attr("object_to_xmlfile")(h.job, "reqArchive.xml");
    return doc;
}

}  // namespace

void req_archive(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqArchive", h.name);
    py::object prof = h.server().con().attr("connections")[h.profile];
    py::list params = vk::split(h.req().parameter(), ";");
    py::object doc = archived_document(h, m);
    py::object spool_setting = py::getattr(prof, "clientspooler", py::none());
    const std::string tempdir = text(h.server().mypath()) + "/temp";
    long long size = 0;
    py::object answer = archive_refusal(h, doc, spool_setting, tempdir, size);
    if (!answer.is_none()) {
        h.send(answer);
        return close_upload(h);
    }
    vk::doc(doc).set_write_empty_values(py::bool_(true));
    const Handover o = name_handover(self, h, params, spool_setting, tempdir);
    py::list words = prepare_job_document(h, doc);
    // Every file of the hand-over is noted in the transfer journal until the
    // request ends: the temp folder's ones for removal after a crash, the
    // spool's ones as a group that a start keeps only when its job file is
    // there (the job comes last, so the group is then complete).
    JournalNotes notes;
    const bool txt_ok = write_fulltext(h, doc, o, notes);
    notes.add("t", o.jobfile);
    notes.add("t", o.slwfile);
    py::object ok =
        o.named && txt_ok && is_dir(o.spool)
            ? vk::proc::write_to_file(h.proc(), doc, py::str(o.jobfile),
                                      py::getattr(prof, "usestatus35", py::bool_(false)))
            : py::object(py::bool_(false));
    if (!vk::truthy(ok)) {
        if (vk::truthy(vk::doc(doc).txtloc())) remove_file(h, o.txtfile);
        h.log.tr(vk::level::ERROR, "%s Die Datei %s konnte nicht geschrieben werden", h.name,
                 o.jobfile);
        h.send(refuse(h, py::str("Fehler beim Speichern der Job-Datei.")));
        return close_upload(h);
    }
    write_keywords(h, o.slwfile, h.req().filename(), words);
    if (!h.ask(h.answer(Answer("respSendFile").userid(0)))) return close_upload(h);
    bool short_body = false;
    if (receive_archive_file(h, size, o, notes, short_body)) {
        answer = hand_over_all(h, doc, o, notes);
    } else {
        remove_handover_files(h, doc, o);
        answer = refuse(h, py::str(short_body ? "Archivierung wurde abgebrochen."
                                              : "Fehler beim Speichern der Datei."));
    }
    h.send(answer);
    close_upload(h);
}

namespace {

// ------------------------------------------------------------------ document from another profile

const char* const kLocations[] = {"docloc", "extloc", "oriloc", "srcloc"};

struct Received {
    std::unique_ptr<TempFile> tmp;
    py::object folder, suffix, loc;
    std::string name;  // the file's name without the document's base name
};

// The files of a created document, received under temporary names in its
// folders: the revision-safe one, and the non-revision-safe one from the
// first entry that asks for it.
struct Incoming {
    std::vector<Received> files;
    py::object rs_folder, nrs_folder = py::none();
    py::object folder;  // where the next file goes
};

enum class Receipt { Complete, Refused, Gone };

// The other area once, for this entry and all after it: the document's
// non-revision-safe folder (replacing the area's name inside the path text
// would also hit other folders of that name).  A refusal, or none.
py::object switch_area(const Handler& h, py::handle doc, Incoming& in, py::handle loc,
                       py::handle area) {
    if (!in.nrs_folder.is_none() || !(py::str("extloc").equal(loc) || py::str("nrs").equal(area)))
        return py::none();
    py::object other = vk::proc::create_arcpath(h.proc(), doc, py::bool_(false));
    if (other.is_none() || !is_dir(expanded(other))) {
        py::object shown = other.is_none() ? in.folder : other;
        h.log.warning("%s Konnte Verzeichnis %s nicht erstellen", h.name, shown);
        return refuse(h, py::str("Konnte Verzeichnis %s nicht erstellen").attr("__mod__")(shown));
    }
    in.folder = in.nrs_folder = other;
    return py::none();
}

// Receives one announced file into a temporary file of the current folder.
// A refusal, or none.
py::object receive_one(const Handler& h, Incoming& in, py::handle suffix, py::handle loc,
                       const std::string& name, bool own_name, long long size) {
    const py::object folder = in.folder;
    const std::string path = expanded(py::str(folder) + py::str("/x"));
    try {
        for (const Received& r : in.files)
            if (r.folder.equal(folder) && r.name == name && (own_name || r.suffix.equal(suffix)))
                fail(PyExc_ValueError, "Datei doppelt angegeben");
        auto tmp = std::make_unique<TempFile>(path);
        if (tmp->fd < 0) vk::raise_errno(path);
        h.log.tr(vk::level::DEBUG, "%s Schreibe Datei %s", h.name, tmp->path);
        bool failed = false;
        std::string what;
        long long got = receive_body(h, size, tmp->fd, 1024, upload_idle(h), failed, what);
        if (failed) fail(PyExc_OSError, what);
        if (got < size) {
            // A short file is no document file: removed, its path not recorded.
            h.log.error("%s Die Datei %s wurde nicht vollständig empfangen (%s von %s Bytes)",
                        h.name, tmp->path, py::int_(got), py::int_(size));
            return refuse(h, py::str("Fehler beim Speichern der Datei"));
        }
        in.files.push_back({std::move(tmp), folder, py::reinterpret_borrow<py::object>(suffix),
                            py::reinterpret_borrow<py::object>(loc), name});
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Die Datei %s konnte nicht geschrieben werden",
                       h.name, py::str(folder) + py::str("/") + suffix);
        return refuse(h, py::str("Fehler beim Speichern der Datei"));
    }
    return py::none();
}

// Asks for and receives the file of each entry [location, size, suffix,
// area] after the first three items; `answer` gets the refusal.
Receipt receive_files(const Handler& h, py::handle doc, const py::list& items, Incoming& in,
                      py::object& answer) {
    const double limit = upload_limit(h);
    for (std::size_t i = 3; i < py::len(items); ++i) {
        py::object entry = items[i];
        if (!(py::isinstance<py::list>(entry) || py::isinstance<py::tuple>(entry)) ||
            py::len(entry) != 4) {
            answer = refuse(h, py::str("Nicht genügend Parameter"));
            return Receipt::Refused;
        }
        py::object loc = entry[py::int_(0)], suffix = entry[py::int_(2)], area = entry[py::int_(3)];
        long long size = to_int(entry[py::int_(1)]).cast<long long>();
        // The transfer format carries an empty text inside a list as none.
        if (suffix.is_none()) suffix = py::str("");
        if (!py::isinstance<py::str>(suffix)) fail(PyExc_TypeError, "Namenszusatz ist kein Text");
        answer = switch_area(h, doc, in, loc, area);
        if (!answer.is_none()) return Receipt::Refused;
        // The file lies directly in the storage folder, whatever the suffix
        // holds.  The base name has no separator, so a name's last
        // component is the suffix's own when it holds one.
        const std::string sfx = text(suffix);
        const bool own_name = sfx.find_first_of("\\/:") != std::string::npos;
        const std::string name = own_name ? plain_name(sfx) : std::string();
        if ((own_name && (name.empty() || name == "." || name == "..")) || size < 0 ||
            double(size) > limit) {
            h.log.warning("%s reqCreateDocument: Datei %s (%s Bytes) abgelehnt", h.name,
                          log_text(py::str(in.folder) + py::str("/") + suffix), py::int_(size));
            answer = refuse(h, py::str("Fehler beim Speichern der Datei"));
            return Receipt::Refused;
        }
        h.log.debug("%s reqCreateDocument respSendFile", h.name);
        Answer ask = Answer("respSendFile").userid(0);
        if (!h.req().gdocid().is_none()) ask.gdocid(h.req().gdocid());
        if (!h.ask(h.answer(ask))) return Receipt::Gone;
        answer = receive_one(h, in, suffix, loc, name, own_name, size);
        if (!answer.is_none()) return Receipt::Refused;
    }
    return Receipt::Complete;
}

// The row, its paths and its history, written in the open transaction; the
// targets of the received files in `targets`.  A refusal, or none.
py::object write_created(const Handler& h, py::handle doc, py::handle arcnum, const py::list& items,
                         const Incoming& in, std::vector<std::string>& targets) {
    py::object uid = h.req().userid();
    if (!vk::truthy(vk::proc::create(h.proc(), doc, arcnum)))
        return refuse(h, vk::tr("Dokument konnte nicht erzeugt werden"));
    vk::proc::create_basename(h.proc(), doc);
    // The folders the files were received in are the new row's own (an
    // archive moved to another storage meanwhile is refused).
    if (!in.rs_folder.equal(vk::proc::create_arcpath(h.proc(), doc, py::bool_(true))) ||
        (!in.nrs_folder.is_none() &&
         !in.nrs_folder.equal(vk::proc::create_arcpath(h.proc(), doc, py::bool_(false))))) {
        h.log.error("%s reqCreateDocument: Ablage des Archivs während der Übertragung geändert",
                    h.name);
        return refuse(h, py::str("Fehler beim Speichern des Dokuments."));
    }
    const std::string base = text(vk::doc(doc).basename());
    for (const Received& r : in.files) {
        const std::string name = r.name.empty() ? base + text(r.suffix) : r.name;
        const py::object fpath = r.folder + py::str("/" + name);
        targets.push_back(expanded(fpath));
        for (const char* attr : kLocations)
            if (py::str(attr).equal(r.loc)) doc.attr(attr) = fpath;
    }
    vk::doc(doc).set_modified_userid(uid);
    if (!vk::truthy(vk::proc::write(h.proc(), doc, {.logid = h.name})))
        return refuse(h, py::str("Fehler beim Speichern des Dokuments."));
    py::object e = vk::imported("velkorn_doc").attr("VelkornHistory")();
    vk::history(e).set_gdocid(vk::doc(doc).gdocid());
    vk::history(e).set_taskid(py::int_(vk::code(vk::Task::synchronised_from_dms)));
    vk::history(e).set_userid(uid);
    vk::history(e).set_value1(items[1]);
    vk::history(e).set_value2(py::str(items[2]));
    vk::proc::write_history(h.proc(), {.history = e, .profile = h.profile, .logid = h.name});
    return py::none();
}

// Renames the received files into place (never over a file that is there
// already) and commits.  A refusal, or none.
py::object place_and_commit(const Handler& h, py::handle doc, Incoming& in,
                            const std::vector<std::string>& targets, Atomic& tx) {
    // A placed file is noted until the commit: after a crash in between,
    // the next start removes it when the row is not there.
    const std::string tail = "-" + text(vk::doc(doc).gdocid()) + "-" +
                             text(py::str(h.profile).attr("encode")("utf-8").attr("hex")());
    std::vector<std::string> placed, notes;
    bool ok = !tx.failed();
    for (std::size_t i = 0; ok && i < in.files.size(); ++i) {
        notes.push_back(journal_note("p", targets[i], tail));
        ok = !exists(targets[i]) && in.files[i].tmp->commit(targets[i], 0644);
        if (!ok) {
            h.log.tr(vk::level::ERROR, "%s Die Datei %s konnte nicht geschrieben werden", h.name,
                     targets[i]);
            break;
        }
        placed.push_back(targets[i]);
    }
    const bool committed = ok && tx.commit();
    if (!committed) {
        tx.rollback();
        for (const std::string& f : placed) ::unlink(f.c_str());
    }
    for (const std::string& n : notes) journal_drop(n);
    if (committed) return py::none();
    return refuse(h, py::str(ok ? "Fehler beim Speichern des Dokuments."
                                : "Fehler beim Speichern der Datei"));
}

// The arguments: archive, source profile and source id, then the files; a
// refusal when they are short or the user may not import into the archive.
py::object create_refusal(const Handler& h, const py::list& items) {
    const std::size_t n = py::len(items);
    if (n < 4) {
        const char* missing[] = {"Parameter arcid fehlt", "Parameter src_profile fehlt",
                                 "Parameter src_id fehlt", "Nicht genügend Parameter"};
        return refuse(h, py::str(missing[n]));
    }
    if (!may_import(h, to_int(items[0])))
        return refuse(h, vk::trf("Keine Berechtigung auf das Archiv %s", py::make_tuple(items[0])));
    return py::none();
}

}  // namespace

void req_create_document(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqCreateDocument", h.name);
    py::object doc = vk::imported("velkorn_doc").attr("VelkornDocument")();
    vk::doc(doc).set_profile(h.profile);
    py::object prof = h.server().con().attr("connections")[h.profile];
    py::object param = h.req().parameter();
    if (!py::isinstance<py::list>(param))
        fail(PyExc_TypeError, "reqCreateDocument: Parameterliste erwartet");
    py::list items(param);
    Incoming in;
    // A refusal undoes what was received and written before it is answered:
    // the client may look at once.
    std::function<void()> undo = [&] { in.files.clear(); };  // the temporary files go
    auto finish = [&](py::object answer) {
        undo();
        h.send(answer);
        close_upload(h);
    };
    if (py::object refusal = create_refusal(h, items); !refusal.is_none()) return finish(refusal);
    py::object arcnum = to_int(items[0]);
    vk::doc(doc).set_userid(h.req().userid());  // the new document is the creating user's
    // No transaction and no row lock is held while the client sends its
    // files: the document's archive, storage and date (and with them its
    // folders) come from a row made and rolled back at once.  The files are
    // received under temporary names in those folders; then the row, its
    // paths and its history are written in one transaction, the files
    // renamed into place just before the commit.  Any failure leaves
    // neither row nor file.
    {
        Atomic probe(h);
        const bool made = vk::truthy(vk::proc::create(h.proc(), doc, arcnum));
        probe.rollback();
        if (!made) return finish(refuse(h, vk::tr("Dokument konnte nicht erzeugt werden")));
    }
    vk::doc(doc).set_gdocid(py::none());
    in.rs_folder = vk::proc::create_arcpath(h.proc(), doc, py::bool_(true));
    // None also when the storage root is not the folder that was set up.
    if (in.rs_folder.is_none())
        return finish(refuse(
            h,
            vk::tr("Kein Ablageordner für das neue Dokument: die Ablage ist nicht eingehängt oder "
                   "nicht eingerichtet")));
    if (!is_dir(expanded(in.rs_folder)))
        return finish(refuse(
            h, vk::trf("Konnte Verzeichnis %s nicht erstellen", py::make_tuple(in.rs_folder))));
    in.folder = in.rs_folder;
    py::object answer = py::none();
    const Receipt got = receive_files(h, doc, items, in, answer);
    if (got == Receipt::Gone) return close_upload(h);
    if (got == Receipt::Refused) return finish(answer);
    Atomic tx(h);
    undo = [&] {
        in.files.clear();
        tx.rollback();
    };
    std::vector<std::string> targets;
    answer = write_created(h, doc, arcnum, items, in, targets);
    if (answer.is_none()) answer = place_and_commit(h, doc, in, targets, tx);
    if (!answer.is_none()) return finish(answer);
    h.send(answer_of("respOK", doc)
               .userid(0)
               .gdocid(vk::doc(doc).gdocid())
               .datatype("VelkornDocument"));
    close_upload(h);
}

}  // namespace kvq
