// Document file requests: check-out, check-in with its re-OCR command file,
// the list of a user's check-outs, and the synchronisation of a checked-out
// file with its upload.
//
// Files are the documents themselves: an upload goes into a temporary file
// beside its target and replaces the target only when the body is complete;
// the copy back at check-in does the same over the original.  An upload reads
// no byte past its announced size, waits at most `upload_idle_timeout`
// seconds for each piece, and a size above `upload_max_size` is refused
// before the client is asked for the body.  No lock is held while a client
// is read.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "worker/areas.h"
#include "worker/atomic.h"
#include "worker/containment.h"
#include "worker/dblink.h"
#include "core.h"
#include "requests/files/checkout.h"
#include "worker/handler.h"
#include "sockets/pysock.h"
#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "auth/writerights.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/wholefile.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

std::string checkout_folder(const Handler& h) {
    // Without the installation folder the server's own folder, never a
    // folder relative to the working folder.
    py::object base = vk::install_folder(py::none());
    if (base.is_none() || !vk::truthy(base)) base = h.server().kvqpath();
    return expanded(base) + "/checkout/" + py::str(h.req().gdocid()).cast<std::string>();
}

std::string copy_mark(const Handler& h) {
    const std::string folder = checkout_folder(h);
    const std::size_t at = folder.rfind('/');
    return folder.substr(0, at + 1) + "." + folder.substr(at + 1);
}

void set_copy_mark(const Handler& h) {
    const std::string mark = copy_mark(h);
    py::gil_scoped_release nogil;
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

void drop_copy_mark(const Handler& h) {
    const std::string mark = copy_mark(h);
    py::gil_scoped_release nogil;
    ::unlink(mark.c_str());
}

// The name of a document's check-out copy.
std::string checkout_name(const Handler& h, py::handle doc) {
    py::object name = vk::doc(doc).filename();
    if (name.is_none() || !vk::truthy(name)) name = vk::doc(doc).title();
    if (name.is_none() || !vk::truthy(name))
        name = vk::pformat(vk::tr("Dokument[%s]"), py::make_tuple(h.req().gdocid()));
    std::string ext;
    py::object ori = vk::doc(doc).oriloc();
    if (!ori.is_none()) {
        std::string last = last_component(py::str(ori).cast<std::string>());
        std::size_t dot = last.rfind('.');
        if (dot != std::string::npos) ext = last.substr(dot);
    }
    // An extension that the rule would change (a character no file name
    // takes) is left out.
    if (!ext.empty() && vk::utf8(file_name_of(py::str("x" + ext))) != "x" + ext) ext.clear();
    return vk::utf8(file_name_of(name, py::str(ext)));
}

namespace {

py::object ospath() { return vk::imported("os.path"); }

py::object new_doc(const Handler& h) {
    py::object doc = vk::imported("velkorn_doc").attr("VelkornDocument")();
    vk::doc(doc).set_profile(h.profile);
    return doc;
}

bool load(const Handler& h, py::handle doc, const char* l1, const char* l2 = nullptr) {
    py::list level;
    level.append(l1);
    if (l2) level.append(l2);
    py::object ok = vk::proc::load(h.proc(), doc, h.req().gdocid(), level, {.logid = h.name});
    return !ok.is_none() && vk::truthy(ok);
}

// The answer `a` with `userid` 0 and, `with_doc`, the request's gdocid.
py::object reply(const Handler& h, Answer a, bool with_doc = true) {
    a.userid(0);
    if (with_doc) a.gdocid(h.req().gdocid());
    return h.answer(a);
}

py::object reply(const Handler& h, const char* reqtype, py::object data, bool with_doc = true) {
    return reply(h, answer_of(reqtype, std::move(data)), with_doc);
}

// A refusal (respError) with `text` (none: no data).
py::object refuse(const Handler& h, py::object text, bool with_doc = true) {
    return reply(h, refusal(std::move(text)), with_doc);
}

py::object deny(const Handler& h) { return reply(h, refusal(ErrorAnswer::denied)); }

void history(const Handler& h, vk::Task task) {
    py::object e = vk::imported("velkorn_doc").attr("VelkornHistory")();
    vk::history(e).set_gdocid(h.req().gdocid());
    vk::history(e).set_taskid(py::int_(vk::code(task)));
    vk::history(e).set_userid(h.req().userid());
    vk::proc::write_history(h.proc(), {.history = e, .profile = h.profile, .logid = h.name});
}

void call_check_abo(const Handler& h, py::object ids) {
    if (py::hasattr(h.self, "check_abo"))
        h.self.attr("check_abo")(ids);
    else
        h.log.debug("%s Abonnements werden nicht geprüft", h.name);
}

// Drops the cached copies of a replaced file and of the document's preview
// (or document file).
void drop_document_cache(const Handler& h, py::handle doc, py::handle first) {
    py::object drop = h.self.attr("cache_remove");
    drop(h.req().gdocid(), first);
    py::object ext = vk::doc(doc).extloc();
    drop(h.req().gdocid(), vk::truthy(ext) ? ext : py::object(vk::doc(doc).docloc()));
}

// The answer for a document whose stored paths leave the storage: nothing
// of it is read, written or removed.
// The storage root is not the folder that was set up (not mounted, removed).
py::object storage_missing_text() {
    return vk::tr(
        "Die Ablage ist nicht eingehängt oder nicht eingerichtet, es wurde nichts gespeichert");
}

py::object outside_storage(const Handler& h) {
    return refuse(h, vk::tr("Der Dateipfad des Dokuments liegt außerhalb der Ablage."));
}

}  // namespace

// ------------------------------------------------------------------ check-out

namespace {

// The check-out and its history entry in one transaction, on the document's
// row locked first: a row that another session holds (a save under way, a
// session beside the server) is answered promptly as a document in work,
// and a database that fails the write (a full disk) as a check-out that
// did not take effect, never as a general error after the lock waits.
py::object check_out(const Handler& h, py::handle doc, py::handle uid) {
    const py::object not_done = vk::tr("Das Dokument konnte nicht ausgecheckt werden.");
    try {
        Atomic tx(h);
        py::list ids;
        ids.append(h.req().gdocid());
        const int wait = static_cast<int>(class_setting(h, vk::settings::checkout_lock_wait));
        if (!try_lock_documents(h, ids, wait)) {
            h.log.warning("%s reqCheckout: die Zeile des Dokuments [%s] hält eine andere Sitzung",
                          h.name, h.req().gdocid());
            return refuse(h, vk::tr("Das Dokument wird von einem anderen Benutzer bearbeitet."));
        }
        vk::proc::checkout(h.proc(), doc, uid);
        if (!vk::doc(doc).is_checkout()) return refuse(h, not_done);
        history(h, vk::Task::checked_out);
        if (!tx.commit()) return refuse(h, not_done);
        drop_copy_mark(h);  // no copy handed out yet for this check-out
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "%s reqCheckout: Dokument [%s] nicht ausgecheckt", h.name,
                        h.req().gdocid());
        if (lost_link(e, h.conn)) return refuse(h, no_database_text());
        return refuse(h, not_done);
    }
    return reply(h, "respOK", vk::tr("reqCheckout ausgeführt"));
}

}  // namespace

void req_checkout(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqCheckout");
    py::object uid = h.req().userid();
    py::object answer = py::none();
    py::object holder;
    {
        LockHold hold(h.lock("in_progresslock"));
        holder = h.server().in_progress()[h.profile].attr("get")(h.req().gdocid());
    }
    if (!holder.is_none() && !holder.equal(uid))
        answer = refuse(h, vk::tr("Das Dokument wird von einem anderen Benutzer bearbeitet."));
    if (answer.is_none()) {
        py::object r = self.attr("check_docrights")();
        if (!vk::rights(r).may_read() || !allows(r, Change::Modify)) {
            answer = deny(h);
        }
    }
    py::object doc = new_doc(h);
    if (answer.is_none() && !load(h, doc, "base", "paths")) answer = refuse(h, py::none());
    if (answer.is_none() && !document_paths_allowed(h, doc, "reqCheckout"))
        answer = outside_storage(h);
    if (answer.is_none() && vk::doc(doc).is_checkout() &&
        !py::object(vk::doc(doc).checkout_userid()).equal(uid))
        answer = refuse(h, vk::tr("Das Dokument wurde von einem anderen Benutzer ausgecheckt."));
    if (answer.is_none()) answer = check_out(h, doc, uid);
    h.send(answer);
}

// ------------------------------------------------------------------ list of check-outs

void req_get_checkouts(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqGetCheckouts");
    Answer a("respGetCheckouts");
    try {
        py::dict p;
        p["u"] = to_int(h.req().userid());
        py::list ids;
        for (py::handle r :
             h.execute("select gdocid from sys_doc where checkout = :u", p).attr("fetchall")())
            ids.append(py::str(r[py::int_(0)]));
        if (py::len(ids) > 0) a.data(vk::join(";", ids));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "Fehler bei der Abfrage der ausgecheckten Dokumente");
        a = refusal(vk::tr("Fehler bei der Abfrage der ausgecheckten Dokumente"));
    }
    a.userid(0);
    if (!h.req().gdocid().is_none()) a.gdocid(h.req().gdocid());
    h.send(a);
}

namespace {

// ------------------------------------------------------------------ re-OCR command file

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The login name of the requesting user, as the login registered it.
py::object login_name(const Handler& h) {
    LockHold hold(vk::login_thread(h.m.attr(VK_NAME("VelkornLoginThread"))).authlock());
    py::object user = h.server().user()[h.profile].attr("get")(h.req().userid());
    return user.is_none() ? py::object(py::none()) : py::object(vk::user(user).name());
}

py::tuple write_reocr_file(py::object self, py::handle m, py::object doc, py::object username,
                           py::object svninfo, py::object gdocid) {
    Handler h(self, m);
    h.log.debug("%s write_reocr_file", h.name);
    py::object prof = h.server().con().attr("connections")[h.profile];
    std::optional<std::string> spool = profile_folder(prof, "uncclientspooler");
    if (!spool) {
        h.log.error("%s %s", h.name, unset_folder_text(prof, "uncclientspooler"));
        return py::make_tuple(
            false, h.answer(refusal(unset_folder_text(prof, "uncclientspooler")).userid(0)));
    }
    const std::string folder = *spool;
    // The command runs as the requesting user, whatever name the client gave.
    py::object user = login_name(h);
    if (!user.is_none() && !username.is_none() && vk::truthy(username) && !username.equal(user))
        h.log.warning("%s write_reocr_file: Benutzer %s angegeben, angemeldet ist %s", h.name,
                      log_text(username), user);
    py::object fname;
    std::string text;
    auto build = [&]() {
        auto loc = [&](const char* a) {
            py::object v = doc.attr(a);
            return (v.is_none() || !vk::truthy(v)) ? std::string() : expanded(v);
        };
        auto str = [](py::handle v) {
            return v.is_none() ? std::string("None") : py::str(v).cast<std::string>();
        };
        std::string values[] = {
            loc("docloc"), loc("extloc"), loc("oriloc"), str(vk::doc(doc).profile()),
            str(user),     str(svninfo),  str(gdocid)};
        for (const auto& v : values)
            if (has_control(v)) fail(PyExc_ValueError, "Steuerzeichen in einer Zeile");
        const char* keys[] = {
            "doc_loc=", "ext_loc=", "ori_loc=", "Profil=", "Benutzer=", "SvnInfo=", "gdocid="};
        text = "[Version]\r\nVersion=3.0\r\n[Command]\r\nCommand=ReOCRFile";
        for (int i = 0; i < 7; ++i) text += std::string("\r\n") + keys[i] + values[i];
    };
    py::object stamp =
        vk::imported("datetime").attr("datetime").attr("now")().attr("strftime")("%d%m%Y%H%M%S%f");
    std::string suffix = py::str(h.name).cast<std::string>();
    suffix = suffix.size() > 7 ? suffix.substr(7) : std::string();
    fname = stamp + py::str(suffix + ".kom");
    try {
        build();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Erzeugen der komfile-Datei %s.", h.name,
                       fname);
        return py::make_tuple(
            false, h.answer(refusal(py::str("Fehler beim Erzeugen der komfile-Datei.")).userid(0)));
    }
    try {
        py::bytes data = py::str(text).attr("encode")("cp1252");
        std::string bytes = data;
        // A name that exists is never reused: a new time gives a new name.
        // The file appears whole or not at all (the OCR host may take it at once).
        int err = EEXIST;
        for (int attempt = 0; attempt < 1000 && err == EEXIST; ++attempt) {
            if (attempt)
                fname = py::str(vk::imported("datetime")
                                    .attr("datetime")
                                    .attr("now")()
                                    .attr("strftime")("%d%m%Y%H%M%S%f")) +
                        py::str(suffix + ".kom");
            const std::string path = folder + "/" + py::str(fname).cast<std::string>();
            py::gil_scoped_release nogil;
            err = vk::write_whole_file(path, bytes, vk::WholeFile::Exclusive, 0640);
        }
        if (err) {
            errno = err;
            vk::raise_errno(folder + "/" + py::str(fname).cast<std::string>());
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Schreiben der komfile-Datei %s.",
                       h.name, fname);
        return py::make_tuple(false, h.answer(refusal().userid(0).gdocid(to_int(gdocid))));
    }
    return py::make_tuple(true, h.answer("respOK", vk::tr("ReOCR durchgeführt.")));
}

// ------------------------------------------------------------------ check-in

// Copies `from` over `to` through a temporary file beside `to`.
void copy_over(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) vk::raise_errno(from);
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(to.c_str(), &st) == 0) {
        // A read-only original stays as it is (also for a privileged account,
        // which a rename would let replace it).
        if ((st.st_mode & 0222) == 0 || ::access(to.c_str(), W_OK) != 0) {
            ::close(in);
            errno = EACCES;
            vk::raise_errno(to);
        }
        mode = st.st_mode & 07777;
    }
    bool ok = true;
    {
        TempFile tmp(to);
        if (tmp.fd < 0) {
            ::close(in);
            vk::raise_errno(to);
        }
        {
            py::gil_scoped_release nogil;
            ok = copy_all(in, tmp.fd) && tmp.commit(to, mode);
        }
        ::close(in);
        if (!ok) vk::raise_errno(to);
    }
}

}  // namespace

namespace {

// The checked-out copy of a document, named once for the whole check-in.
struct CheckedOut {
    std::string folder, file;
};

// Whether the requester administers the document's archive.
bool archive_admin(const Handler& h, py::handle prof, py::handle doc) {
    py::object rights = vk::proc::read_rights(
        prof, {.db = h.conn, .arcid = vk::doc(doc).arcid(), .user = h.req().userid()});
    bool admin = false;
    if (!rights.is_none())
        for (py::handle r : rights) admin = admin || vk::rights(r).admin();
    return admin;
}

// The refusals before anything is looked at on disk: the document loads,
// the requester may modify it (checking in writes it, as checking out
// does), it is checked out, its paths lie in the storage, and it is his
// own check-out unless he is an administrator of its archive.
py::object checkin_refusal(const Handler& h, py::handle prof, py::handle doc) {
    if (!load(h, doc, "base", "paths")) return refuse(h, py::none());
    if (!may_change(h, h.req().gdocid(), Change::Modify)) return deny(h);
    if (!vk::doc(doc).is_checkout()) return refuse(h, vk::tr("Das Dokument war nicht ausgecheckt"));
    if (!document_paths_allowed(h, doc, "reqCheckin")) return outside_storage(h);
    py::object uid = h.req().userid();
    if (vk::doc(doc).checkout_userid().equal(uid)) return py::none();
    if (archive_admin(h, prof, doc)) return py::none();
    return refuse(h, vk::tr("Das Dokument wurde von einem anderen Benutzer ausgecheckt"));
}

// A check-out copy that was handed out (its folder is there, or the mark
// of its hand-out when the whole folder went) but is missing.
bool copy_lost(const Handler& h, const CheckedOut& c) {
    const bool written =
        vk::truthy(ospath().attr("isdir")(c.folder)) || ::access(copy_mark(h).c_str(), F_OK) == 0;
    return written && !vk::truthy(ospath().attr("isfile")(c.file));
}

// The refusals that concern the checked-out copy; `admin`: the requester
// administers the document's archive.
py::object copy_refusal(const Handler& h, py::handle prof, py::handle doc, const CheckedOut& c,
                        bool admin) {
    if (vk::doc(doc).is_revisionsave()) return py::none();
    if (!profile_folder(prof, "uncclientspooler") && vk::truthy(ospath().attr("isfile")(c.file))) {
        // The checked-in file is handed on with a command file: without
        // its folder nothing is changed.
        h.log.error("%s %s", h.name, unset_folder_text(prof, "uncclientspooler"));
        return refuse(h, unset_folder_text(prof, "uncclientspooler"));
    }
    // A check-out copy that was handed out but is gone now was removed
    // behind the server's back: releasing the check-out would store nothing
    // of the user's work, so the holder's check-in leaves it checked out.
    // An administrator of the archive frees it (check_in says that nothing
    // new was stored), so that no lost copy keeps a document for good.
    if (copy_lost(h, c) && !admin) {
        h.log.error("%s Die ausgecheckte Datei %s fehlt, das Dokument bleibt ausgecheckt", h.name,
                    c.file);
        return refuse(h, vk::tr("Die ausgecheckte Datei fehlt, das Dokument bleibt ausgecheckt"));
    }
    return py::none();
}

// The original as it was before the copy went over it, kept under a
// temporary name beside it (a second link to the same file) until the
// check-in is committed: a check-in whose commit did not go through puts
// it back, so that the file agrees with the check-out that stays.  After
// a crash the next start removes the kept link (a temporary file) and
// completes the check-in of the copy that went back.
struct KeptOriginal {
    std::string original;
    std::optional<TempFile> kept;
    bool absent = false;  // there was no original: putting back removes the copy

    bool keep(const std::string& path) {
        original = path;
        kept.emplace(path);
        if (kept->fd < 0) return false;
        ::close(kept->fd);
        kept->fd = -1;
        py::gil_scoped_release nogil;
        if (::unlink(kept->path.c_str()) != 0) return false;
        if (::link(path.c_str(), kept->path.c_str()) == 0) return true;
        absent = errno == ENOENT;
        return absent;
    }
    // False when the original could not be put back; the kept link then
    // stays (its name in `left`) for the caller's log line.
    bool put_back(std::string& left) {
        if (!kept) return true;
        py::gil_scoped_release nogil;
        if (absent) return ::unlink(original.c_str()) == 0 || errno == ENOENT;
        const bool back = ::rename(kept->path.c_str(), original.c_str()) == 0;
        if (!back) left = kept->path;
        kept->path.clear();
        return back;
    }
};

// The checked-in copy over the stored original, which `kept` keeps; an
// answer when it could not be stored.
py::object store_copy(const Handler& h, py::handle doc, const CheckedOut& c, KeptOriginal& kept) {
    if (!storage_ready_for(h, expanded(vk::doc(doc).oriloc())))
        return refuse(h, storage_missing_text());
    try {
        if (!kept.keep(expanded(vk::doc(doc).oriloc())))
            vk::raise_errno(expanded(vk::doc(doc).oriloc()));
        copy_over(c.file, expanded(vk::doc(doc).oriloc()));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e,
                       "%s Die eingecheckte Datei konnte nicht im Archiv gespeichert werden",
                       h.name);
        return refuse(h,
                      vk::tr("Die eingecheckte Datei konnte nicht im Archiv gespeichert werden"));
    }
    return py::none();
}

// The check-in is done once the file is back in the archive: the command
// file for a new text recognition is an after-step whose failure is logged
// (with its cause, by the writer), never answered as a failed check-in; the
// cached copies of the old file go and the subscribers hear of the change
// either way.
py::object after_copy(py::object self, const Handler& h, py::handle doc, const CheckedOut& c,
                      py::handle username, py::handle svninfo) {
    py::object answer;
    py::tuple r = self.attr("write_reocr_file")(doc, username, svninfo, h.req().gdocid());
    drop_document_cache(h, doc, py::str(c.file));
    if (vk::truthy(r[0])) {
        answer = r[1];
        history(h, vk::Task::reprocessing);
    } else {
        answer = reply(h, "respOK", vk::tr("reqCheckin ausgeführt"));
        h.log.warning(
            "%s Eingecheckt; die Befehlsdatei für die erneute Verarbeitung wurde nicht geschrieben",
            h.name);
    }
    call_check_abo(h, h.req().gdocid());
    try {
        vk::imported("os").attr("remove")(c.file);
        vk::imported("os").attr("rmdir")(c.folder);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e,
                       "%s Die ausgecheckte Datei %s konnte nicht wieder entfernt werden", h.name,
                       c.file);
    }
    return answer;
}

// The check-out ends in a transaction that is committed only once the file
// is stored: a check-in whose file cannot be written keeps its check-out.
py::object check_in(py::object self, const Handler& h, py::handle doc, const CheckedOut& c,
                    py::handle username, py::handle svninfo) {
    // The check-out's holder as stored: an administrator who checks in
    // another user's document need not name him.
    py::object uid = h.req().userid();
    py::object holder_id = vk::doc(doc).checkout_userid();
    py::object holder = holder_id.equal(uid) ? uid : holder_id;
    Atomic tx(h);
    vk::proc::checkin(h.proc(), doc, holder);
    const bool copy = !vk::doc(doc).is_checkout() && !vk::doc(doc).is_revisionsave() &&
                      vk::truthy(ospath().attr("isfile")(c.file));
    // Noted until the check-in is committed: a crash after the copy went
    // back but before the commit leaves the stored file with the check-out
    // kept, which the next start completes.
    JournalNotes noted;
    if (copy)
        noted.add("k", c.file,
                  "-" + py::str(h.req().gdocid()).cast<std::string>() + "-" +
                      py::str(py::str(h.profile).attr("encode")("utf-8").attr("hex")())
                          .cast<std::string>());
    KeptOriginal kept;
    if (copy) {
        py::object failed = store_copy(h, doc, c, kept);
        if (!failed.is_none()) {
            tx.rollback();
            return failed;
        }
    }
    const bool lost = !copy && !vk::doc(doc).is_revisionsave() && copy_lost(h, c);
    // The check-in's history entry is written with it: a database that goes
    // away right after the commit leaves no check-in without its entry.
    if (!vk::doc(doc).is_checkout()) history(h, vk::Task::checked_in);
    if (vk::doc(doc).is_checkout() || !tx.commit()) {
        std::string left;
        if (!kept.put_back(left))
            h.log.error(
                "%s Die Originaldatei %s konnte nicht wiederhergestellt werden (%s), sie "
                "liegt noch als %s vor",
                h.name, kept.original, std::strerror(errno), left);
        return refuse(h, vk::tr("Dokument konnte nicht eingecheckt werden"));
    }
    drop_copy_mark(h);
    py::object answer;
    if (copy) {
        answer = after_copy(self, h, doc, c, username, svninfo);
    } else if (lost) {
        h.log.warning(
            "%s Die ausgecheckte Datei %s fehlt; eingecheckt, das Original bleibt unverändert",
            h.name, log_text(py::str(c.file)));
        answer = reply(h, "respOK",
                       vk::tr("Eingecheckt; die ausgecheckte Datei fehlte, es wurde nichts Neues "
                              "gespeichert, das Original bleibt unverändert"));
        ::rmdir(c.folder.c_str());  // only when empty: a folder that holds more stays
    } else {
        answer = reply(h, "respOK", vk::tr("reqCheckin ausgeführt"));
    }
    return answer;
}

}  // namespace

void req_checkin(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqCheckin");
    py::object prof = h.server().con().attr("connections")[h.profile];
    py::object svninfo = py::str(""), username = py::str("");
    py::object param = h.req().parameter();
    py::list fields = param.is_none() ? py::list() : py::list(vk::split(param, ";"));
    if (py::len(fields) > 2) {
        svninfo = fields[1];
        username = fields[2];
    }
    py::object doc = new_doc(h);
    py::object answer = checkin_refusal(h, prof, doc);
    if (answer.is_none()) {
        const std::string folder = checkout_folder(h);
        const CheckedOut c{folder, folder + "/" + checkout_name(h, doc)};
        answer = copy_refusal(h, prof, doc, c, archive_admin(h, prof, doc));
        if (answer.is_none()) answer = check_in(self, h, doc, c, username, svninfo);
    }
    h.send(answer);
}

// ------------------------------------------------------------------ synchronisation

namespace {

// Why the document cannot be synchronised (an answer), or none.
py::object sync_refusal(const Handler& h, py::handle doc) {
    if (!load(h, doc, "base", "paths")) return refuse(h, py::none());
    if (!may_change(h, h.req().gdocid(), Change::Modify)) return deny(h);
    if (!document_paths_allowed(h, doc, "reqSyncDoc")) return outside_storage(h);
    py::object answer = py::none();
    py::object ori = vk::doc(doc).oriloc();
    if (ori.is_none() || !vk::truthy(ori))
        answer = refuse(h, vk::tr("Keine Originaldatei vorhanden"));
    if (!vk::doc(doc).is_checkout())
        answer = refuse(h, vk::tr("Das Dokument war nicht ausgecheckt"));
    else if (!py::object(vk::doc(doc).checkout_userid()).equal(h.req().userid()))
        answer = refuse(h, vk::tr("Das Dokument wurde von einem anderen Benutzer ausgecheckt"));
    return answer;
}

// How a synchronisation ends: with `answer` (null: none is sent, the
// upload has answered or failed to ask), the upload closed or not.
struct SyncEnd {
    py::object answer;
    bool close = true;
};

// The file sent in the check-out folder, made when it is missing; an answer
// when it cannot be made.
py::object sync_folder(const Handler& h, const std::string& folder) {
    try {
        vk::imported("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        h.log.trace_tr(vk::level::ERROR, e, "%s Konnte Verzeichnis %s nicht anlegen", h.name,
                       folder);
        return refuse(h, py::str("Fehler beim Speichern der Datei"), false);
    }
    return py::none();
}

// Whether the copy in the folder is newer than the one sent.
bool sent_copy_outdated(const Handler& h, const std::string& target) {
    py::object filedate = h.req().filedate();
    if (filedate.is_none() || !vk::truthy(ospath().attr("exists")(target))) return false;
    py::object mtime = vk::imported("datetime")
                           .attr("datetime")
                           .attr("fromtimestamp")(ospath().attr("getmtime")(target));
    mtime = mtime.attr("replace")(py::arg("microsecond") = 0);
    // A filedate that is no time fails the comparison (TypeError).
    int later = PyObject_RichCompareBool(mtime.ptr(), filedate.ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    return later != 0;
}

// The body into `tmp`; an answer when it did not come whole.
py::object receive_sync(const Handler& h, long long size, TempFile& tmp) {
    bool failed;
    std::string what;
    long long got = receive_body(h, size, tmp.fd, 8192, upload_idle(h), failed, what);
    if (failed) {
        h.log.error("%s Fehler beim Empfangen der Datei: %s", h.name, py::str(what));
        return refuse(h, py::str("Fehler beim Empfangen der Datei."), false);
    }
    if (got == 0) {
        h.log.error("Fehler: 0kb Datei erhalten");
        return refuse(h, py::str("Fehler: leere Datei erhalten."), false);
    }
    if (got != size) {
        h.log.error("Fehler: Datei unvollständig erhalten %d von %d Bytes ", got, size);
        return refuse(h, py::str("Fehler beim Empfangen der Datei, Daten unvollständig."), false);
    }
    return py::none();
}

// The row and its history in one transaction; the received file takes its
// place just before the commit.  The requester's own edit ends, and a
// "checkin" in the parameter checks the document in.
SyncEnd store_sync(py::object self, py::handle m, const Handler& h, py::handle doc, TempFile& tmp,
                   const std::string& target) {
    Atomic tx(h);
    py::object ok = vk::proc::write(h.proc(), doc, {.logid = h.name});
    if (!ok.is_none() && vk::truthy(ok)) history(h, vk::Task::synchronised);
    bool stored = !ok.is_none() && vk::truthy(ok) && !tx.failed();
    if (stored) {
        h.log.tr(vk::level::DEBUG, "%s Schreibe Datei %s", h.name, target);
        if (!tmp.commit(target, 0644)) vk::raise_errno(target);
        set_copy_mark(h);
        stored = tx.commit();
    }
    if (!stored) return {refuse(h, py::str("Fehler beim Speichern des Dokuments."), false)};
    {
        LockHold hold(h.lock("in_progresslock"));
        py::object table = h.server().in_progress()[h.profile];
        py::object holder = table.attr("get")(h.req().gdocid());
        // Only the requester's own edit ends here.
        if (!holder.is_none() && holder.equal(h.req().userid()))
            table.attr("__delitem__")(h.req().gdocid());
    }
    drop_document_cache(h, doc, py::str(target));
    py::object param = h.req().parameter();
    if (!param.is_none() && vk::contains(py::str(param), py::str("checkin"))) {
        req_checkin(self, m);
        return {py::object()};
    }
    return {reply(h, "respOK", vk::tr("reqSyncDoc ausgeführt"))};
}

// The file sent, received beside the copy in the check-out folder and
// stored with the document's row.
SyncEnd sync_upload(py::object self, py::handle m, const Handler& h, py::handle doc,
                    std::string& target) {
    const std::string folder = checkout_folder(h);
    py::object fn = h.req().filename();
    std::string name = fn.is_none() ? std::string() : last_component(py::str(fn));
    if (name.empty() || name == "." || name == "..")
        fail(PyExc_ValueError, "Dateiname ohne letzten Bestandteil");
    // The body becomes the check-out copy whatever name the client kept it
    // under: that copy is what the check-in stores and the holder fetches.
    const std::string copy = checkout_name(h, doc);
    if (name != copy)
        h.log.info("%s reqSyncDoc: Datei %s als ausgecheckte Datei %s gespeichert", h.name,
                   log_text(fn), log_text(py::str(copy)));
    target = folder + "/" + copy;
    py::object refused = sync_folder(h, folder);
    if (!refused.is_none()) return {refused};
    if (sent_copy_outdated(h, target))
        return {refuse(h, vk::tr("Gesendetes Dokument veraltet. Bitte erneut auschecken"))};
    long long size = to_int(h.req().datalen()).cast<long long>();
    const double limit = upload_limit(h);
    if (size <= 0 || double(size) > limit) fail(PyExc_ValueError, "Größe außerhalb der Grenzen");
    if (!h.ask(reply(h, "respSendFile", py::none()))) return {py::object(), false};
    h.log.tr(vk::level::DEBUG, "%s Empfange Datei, Größe %d", h.name, size);
    TempFile tmp(target);
    if (tmp.fd < 0) vk::raise_errno(target);
    py::object incomplete = receive_sync(h, size, tmp);
    if (!incomplete.is_none()) return {incomplete};
    return store_sync(self, m, h, doc, tmp, target);
}

}  // namespace

void req_syncdoc(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqSyncDoc");
    py::object doc = new_doc(h);
    SyncEnd end{sync_refusal(h, doc)};
    if (end.answer.is_none()) {
        std::string target;
        try {
            end = sync_upload(self, m, h, doc, target);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.trace_tr(vk::level::ERROR, e, "%s Die Datei %s konnte nicht geschrieben werden",
                           h.name, target);
            end = {refuse(h, py::str("Fehler beim Speichern der Datei"), false)};
        }
    }
    if (end.answer) h.send(end.answer);
    if (end.close) close_upload(h);
}

namespace {

// ------------------------------------------------------------------ preview upload

// A `datatype` becomes part of a path: "." and 1 to 10 letters or digits.
bool plain_extension(const std::string& ext) {
    if (ext.size() < 2 || ext.size() > 11 || ext[0] != '.') return false;
    for (std::size_t i = 1; i < ext.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return false;
    return true;
}

std::string folder_of(const std::string& path) {
    std::size_t at = path.find_last_of('/');
    return at == std::string::npos ? std::string(".") : path.substr(0, at);
}

}  // namespace

namespace {

// The preview's extension: the `datatype` sent, else the document's own;
// false when the one sent is refused.
bool preview_extension(const Handler& h, py::handle doc, std::string& ext) {
    py::object datatype = h.req().datatype();
    if (datatype.is_none() || !vk::truthy(datatype)) {
        ext = py::str(vk::imported("ntpath").attr("splitext")(vk::doc(doc).docloc())[py::int_(1)])
                  .cast<std::string>();
        return true;
    }
    ext = py::str(datatype).cast<std::string>();
    if (plain_extension(ext)) return true;
    h.log.warning("%s reqSavePreview: Dateityp %s abgelehnt", h.name, log_text(datatype));
    return false;
}

// A document without a preview gets its place: the preview's own place in
// the other area (the rest of the path as stored); a document outside the
// revision-safe area keeps its folder.  False when no folder is found.
bool place_preview(const Handler& h, py::handle prof, py::handle doc, const std::string& ext) {
    py::object extloc = vk::doc(doc).extloc();
    if (!extloc.is_none() && vk::truthy(extloc)) return true;
    py::object ntpath = vk::imported("ntpath");
    py::object temp = vk::doc(doc).docloc();
    if (std::optional<std::string> other = rs_to_nrs(prof, temp)) temp = py::str(*other);
    vk::doc(doc).set_tempname(temp);
    py::object cand = py::object(ntpath.attr("splitext")(temp)[py::int_(0)]) + py::str(ext);
    // Never a folder outside the storage: the document's own dated folder
    // of the other area instead.
    if (vk::truthy(ospath().attr("exists")(expanded(cand))) ||
        !in_storage(prof, folder_of(expanded(cand)))) {
        py::object made = vk::proc::create_tempname(h.proc(), doc);
        if (!vk::truthy(made) || !vk::truthy(vk::doc(doc).tempname_object())) {
            h.log.error("%s reqSavePreview: kein Ordner für die Voransicht", h.name);
            return false;
        }
        cand = py::object(vk::doc(doc).tempname_object()) + py::str(ext);
    }
    vk::doc(doc).set_extloc(cand);
    return true;
}

// The refusals of the preview's place and size (an answer), or none.  Only
// the file written counts: a display file elsewhere is not touched, its
// preview goes to the document's own folder.
py::object preview_refusal(const Handler& h, py::handle stored, const std::string& path,
                           const py::object& failed_save) {
    if (!local_allowed(h, local_path(stored), kStorage, "reqSavePreview"))
        return outside_storage(h);
    if (!storage_ready_for(h, path)) return refuse(h, storage_missing_text(), false);
    try {
        vk::imported("os").attr("makedirs")(folder_of(path), py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Konnte neues Verzeichnis nicht anlegen", h.name,
                       py::str(folder_of(path)));
        return refuse(h, failed_save, false);
    }
    py::object datalen = h.req().datalen();
    if (!datalen.is_none() && to_int(datalen).cast<double>() > upload_limit(h)) {
        h.log.warning("%s reqSavePreview: %s Bytes über der Grenze", h.name, datalen);
        return refuse(h, failed_save, false);
    }
    return py::none();
}

// The row and its history in one transaction.  The previous preview stays
// until the new one is complete and the row written; a new file whose row
// could not be committed goes.
bool store_preview(const Handler& h, py::handle doc, TempFile& tmp, const std::string& path) {
    Atomic tx(h);
    py::object ok = vk::proc::write(h.proc(), doc, {.logid = h.name});
    if (!ok.is_none() && vk::truthy(ok)) history(h, vk::Task::preview_change_saved);
    bool done = !ok.is_none() && vk::truthy(ok) && !tx.failed();
    const bool existed = done && ::access(path.c_str(), F_OK) == 0;
    if (!done) return false;
    // A new file is noted until the commit: after a crash in between, the
    // next start removes it unless the row names it.
    JournalNotes notes;
    if (!existed)
        notes.add("v", path,
                  "-" + py::str(h.req().gdocid()).cast<std::string>() + "-" +
                      py::str(py::str(h.profile).attr("encode")("utf-8").attr("hex")())
                          .cast<std::string>());
    if (!tmp.commit(path, 0644)) vk::raise_errno(path);
    done = tx.commit();
    if (!done && !existed) ::unlink(path.c_str());
    return done;
}

// The preview sent, received and stored; the answer.
py::object receive_preview(py::object self, const Handler& h, py::handle doc, py::handle stored,
                           const std::string& path, const py::object& failed_save) {
    h.log.tr(vk::level::DEBUG, "%s Schreibe Datei %s", h.name, stored);
    long long size = to_int(h.req().datalen()).cast<long long>();
    TempFile tmp(path);
    if (tmp.fd < 0) vk::raise_errno(path);
    bool failed;
    std::string what;
    long long got = receive_body(h, size, tmp.fd, 1024, upload_idle(h), failed, what);
    if (failed) fail(PyExc_OSError, what);
    vk::doc(doc).set_modified_userid(h.req().userid());
    if (got != size) {
        h.log.tr(
            vk::level::ERROR,
            "%s Es wurden nicht alle Daten vom Client empfangen, Datei wird nicht gespeichert.",
            h.name);
        h.log.tr(vk::level::ERROR, "%s datalen: %d  received: %d", h.name, size, got);
        return refuse(h, failed_save, false);
    }
    if (!store_preview(h, doc, tmp, path)) return refuse(h, failed_save, false);
    self.attr("cache_remove")(h.req().gdocid(), stored);
    return reply(h, "respOK", py::str("reqSavePreview ausgeführt"));
}

}  // namespace

void req_save_preview(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqSavePreview", h.name);
    py::object prof = h.server().con().attr("connections")[h.profile];
    py::object doc = new_doc(h);
    py::object failed_save = vk::tr("Fehler beim Speichern des Dokuments.");
    auto finish = [&](py::object answer) {
        h.send(answer);
        close_upload(h);
    };
    if (!load(h, doc, "base", "paths")) return finish(refuse(h, py::none()));
    if (!allows(self.attr("check_docrights")(), Change::Modify)) {
        return finish(deny(h));
    }
    std::string ext;
    if (!preview_extension(h, doc, ext) || !place_preview(h, prof, doc, ext))
        return finish(refuse(h, failed_save, false));
    py::object stored = vk::doc(doc).extloc();
    const std::string path = expanded(stored);
    py::object refused = preview_refusal(h, stored, path, failed_save);
    if (!refused.is_none()) return finish(refused);
    if (!h.ask(reply(h, "respSendFile", py::none()))) return close_upload(h);
    py::object answer;
    try {
        answer = receive_preview(self, h, doc, stored, path, failed_save);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Die Datei %s konnte nicht geschrieben werden",
                       h.name, stored);
        answer = refuse(h, vk::tr("Fehler beim Speichern der Voransicht"), false);
    }
    finish(answer);
}

// ------------------------------------------------------------------ preview reset

void req_reset_preview(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqResetPreview", h.name);
    py::object prof = h.server().con().attr("connections")[h.profile];
    bool ok = true;
    py::object text = py::str("");
    py::list ids;
    try {
        ids = vk::split(h.req().parameter(), ";");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "%s Fehler bei der Parameterübergabe", h.name);
        ok = false;
    }
    auto add = [&](const char* fmt, py::handle id) {
        text = text + vk::pformat(vk::tr(fmt), py::make_tuple(id));
        ok = false;
    };
    auto low = [](py::handle p) {
        return p.is_none() ? std::string() : expanded(vk::lower(py::str(p)));
    };
    for (py::handle id : ids) {
        py::object gdocid = to_int(id);
        py::object doc = new_doc(h);
        py::object loaded = vk::proc::load(h.proc(), doc, gdocid, py::make_tuple("base", "paths"),
                                           {.logid = h.name});
        if (loaded.is_none() || !vk::truthy(loaded)) {
            h.log.tr(vk::level::ERROR, "%s Dokument [%s] konnte nicht geladen werden", h.name, id);
            // a document that is not there failed: never an answer of success
            add("Dokument [%s] konnte nicht geladen werden.\n", id);
            continue;
        }
        py::object ext = vk::doc(doc).extloc();
        if (ext.is_none() || !vk::truthy(ext)) continue;
        py::object rights = self.attr("check_docrights")(py::arg("gdocid") = gdocid);
        if (!logged_in(h).known || !allows(rights, Change::Modify)) {
            add("Keine Berechtigung auf das Dokument [%s]\n", id);
            continue;
        }
        if (in_rs_area(prof, ext)) {
            add("Dokument [%s] liegt revisionssicher.", id);
            continue;
        }
        bool outside = false;
        try {
            const std::string p = low(ext);
            bool own = p == low(vk::doc(doc).docloc()) || p == low(vk::doc(doc).oriloc()) ||
                       p == low(vk::doc(doc).srcloc());
            const std::string file = expanded(ext);
            // Only a preview copy in the storage is removed; a row naming a
            // file elsewhere changes nothing.
            if (!own && vk::truthy(ospath().attr("isfile")(file))) {
                outside = !stored_allowed(h, ext, kStorage, "reqResetPreview");
                if (!outside) vk::imported("os").attr("remove")(file);
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Fehler beim Löschen der Datei (Voransichtskopie) %s", h.name,
                            ext);
            add("Fehler beim Löschen der Datei (Voransichtskopie) [%s]\n", id);
            continue;
        }
        if (outside) {
            add("Der Dateipfad des Dokuments [%s] liegt außerhalb der Ablage.\n", id);
            continue;
        }
        try {
            py::dict p;
            p["g"] = gdocid;
            h.execute("update sys_doc set extloc = null where gdocid = :g", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Entfernen des Extloc-Pfades",
                           h.name);
            add("Fehler beim Entfernen des Extloc-Pfades [%s]\n", id);
            continue;
        }
        py::object e = vk::imported("velkorn_doc").attr("VelkornHistory")();
        vk::history(e).set_gdocid(gdocid);
        vk::history(e).set_taskid(py::int_(vk::code(vk::Task::preview_restored)));
        vk::history(e).set_userid(h.req().userid());
        vk::proc::write_history(h.proc(), {.history = e, .profile = h.profile, .logid = h.name});
    }
    if (ok && !vk::truthy(text))
        h.send(answer_of("respOK", vk::tr("reqresetPreview ausgeführt")).userid(0));
    else
        h.send(refusal(text).userid(0));
}

void add_file_requests(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "write_reocr_file",
        [m](py::object self, py::object doc, py::object username, py::object svninfo,
            py::object gdocid) {
            return write_reocr_file(self, m, doc, username, svninfo, gdocid);
        },
        py::arg("doc"), py::arg("username"), py::arg("svninfo"), py::arg("gdocid"));
}

}  // namespace kvq
