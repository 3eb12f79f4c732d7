// Edit locks of documents (reqEdit, reqEdit2, reqCancel) and the history
// entries that clients have written (reqSaveHistory).
//
// The edit lock table `kvqserver.in_progress` holds per profile the documents
// in edit and their holders, in the order they were taken; it lives in memory
// only (with several server processes in the store they share), under the
// worker class's `in_progresslock`.  Whether a document is
// free is decided in the same holding of the lock that writes its entry, so
// two users never both win it; an entry is released only by its holder (or an
// administrator).
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "auth/access.h"
#include "worker/atomic.h"
#include "core.h"
#include "requests/documents/edit.h"
#include "worker/handler.h"
#include "processes/shared.h"
#include "requests/files/checkout.h"
#include "requests/files/docfields.h"
#include "requests/files/upload.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

py::object table_of(const Handler& h) { return h.server().in_progress()[h.profile]; }

// The ids of the profile's documents in edit, joined by ",".
py::object editmode_list(const Handler& h) {
    py::list ids;
    {
        LockHold hold(h.lock("in_progresslock"));
        for (py::handle k : table_of(h)) ids.append(py::str(k));
    }
    return vk::join(",", ids);
}

py::object joined(const py::list& ids) {
    py::list texts;
    for (py::handle i : ids) texts.append(py::str(i));
    return vk::join(";", texts);
}

// Sends an early refusal: no debug copy, no development file.
void refuse(const Handler& h, Answer a, py::object userid) {
    h.send(a.userid(userid).gdocid(h.req().gdocid()));
}

void refuse(const Handler& h, const char* reqtype, py::object userid, py::object data) {
    refuse(h, answer_of(reqtype, std::move(data)), std::move(userid));
}

// Sends the final answer with its debug line and development file.
void finish(const Handler& h, py::object answer, const char* stem) {
    if (h.develop()) h.log.debug("%s %s", h.name, answer);
    if (!h.send(answer)) return;
    if (!h.develop()) return;
    try {
        h.dump_answer(stem, answer);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                 h.name);
    }
}

// The holder of the database edit mark of a document; 0 when unknown.
py::object mark_holder(const Handler& h, py::handle gdocid) {
    try {
        py::dict p;
        p["g"] = gdocid;
        py::object row =
            h.execute("select editmode from sys_doc where gdocid = :g", p).attr("fetchone")();
        if (!row.is_none()) {
            py::object v = row[py::int_(0)];
            if (!v.is_none()) return to_int(v);
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
    }
    return py::int_(0);
}

// ------------------------------------------------------------------ database edit marks
//
// The mark of reqEdit2 in sys_doc.editmode lives as long as its holder edits:
// it is cleared by his cancel, his save, and it counts as stale (cleared by
// the next request that wants the document) once its holder has no live
// session (logged out, timed out, server restarted) or it is older than the
// worker setting `edit_mark_max_age` (seconds).  The time a mark was set is
// kept in memory under `in_progresslock`.

py::object mark_key(const Handler& h, py::handle gdocid) {
    return py::make_tuple(h.profile, to_int(gdocid));
}

py::object monotonic() { return vk::imported("time").attr("monotonic")(); }

bool has_live_session(const Handler& h, py::handle userid) {
    // With several processes: a session on any of them.
    if (store() && PyLong_Check(userid.ptr()))
        return store()->user_has_session(py::str(h.profile).cast<std::string>(),
                                         userid.cast<int64_t>());
    LockHold hold(vk::login_thread(h.m.attr(VK_NAME("VelkornLoginThread"))).authlock());
    py::object sessions = h.server().authuser().attr("get")(h.profile);
    py::object active = h.server().active_user().attr("get")(h.profile);
    if (sessions.is_none()) return false;
    for (py::handle key : sessions) {
        if (!py::isinstance<py::tuple>(key) || py::len(key) == 0) continue;
        py::object owner = py::reinterpret_borrow<py::tuple>(key)[0];
        if (!owner.equal(py::reinterpret_borrow<py::object>(userid))) continue;
        // A session that ended or timed out keeps its key with none for a
        // moment; sessions of local clients have no entry there at all.
        if (active.is_none() || !vk::contains(active, key) || !active[key].is_none()) return true;
    }
    return false;
}

// Clears the marks of the documents that `uid` (any holder when `anyone`)
// holds; their times are forgotten.
// The documents' ids as numbers.
py::list numbers(const py::list& ids) {
    py::list out;
    for (py::handle id : ids) out.append(to_int(id));
    return out;
}

void clear_marks(const Handler& h, const py::list& ids, py::handle uid, bool anyone) {
    if (py::len(ids) == 0) return;
    py::dict p;
    const std::string list = vk::db::in_list("g", numbers(ids), p);
    p["u"] = uid;
    std::string sql = "update sys_doc set editmode = 0 where gdocid in (" + list + ")";
    if (!anyone) sql += " and editmode = :u";
    try {
        h.execute(sql, p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Editmode konnte nicht zurückgesetzt werden",
                       h.name);
        return;
    }
    py::object times = vk::worker(h.m.attr("VelkornWorkerThread")).edit_mark_times();
    LockHold hold(h.lock("in_progresslock"));
    for (py::handle id : ids) times.attr("pop")(mark_key(h, id), py::none());
}

// A mark on one of the documents held by another user that has ended
// (see above) is cleared.
void clear_stale_marks(const Handler& h, const py::list& ids, py::handle uid) {
    const double max_age = class_setting(h, vk::settings::edit_mark_max_age);
    py::object times = vk::worker(h.m.attr("VelkornWorkerThread")).edit_mark_times();
    // Every mark of the documents in one statement.
    py::dict p;
    const std::string list = vk::db::in_list("g", numbers(ids), p);
    py::object rows;
    try {
        rows = h.execute("select gdocid, editmode from sys_doc where gdocid in (" + list + ")", p)
                   .attr("fetchall")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return;  // without the marks nothing is cleared; setting the mark then fails
    }
    for (py::handle row : rows) {
        py::object id = to_int(row[py::int_(0)]);
        py::object v = row[py::int_(1)];
        py::object holder = v.is_none() ? py::object(py::int_(0)) : to_int(v);
        if (!vk::truthy(holder) || holder.equal(uid)) continue;
        py::object since;
        {
            LockHold hold(h.lock("in_progresslock"));
            since = times.attr("get")(mark_key(h, id));
        }
        bool stale = !has_live_session(h, holder);
        if (!stale && !since.is_none()) stale = (monotonic() - since).cast<double>() > max_age;
        if (!stale) continue;
        h.log.tr(vk::level::INFO, "%s Veraltete Bearbeitungsmarke von User (%s) auf [%s] entfernt",
                 h.name, holder, id);
        py::dict q;
        q["g"] = id;
        q["u"] = holder;
        try {
            h.execute("update sys_doc set editmode = 0 where gdocid = :g and editmode = :u", q);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.trace_tr(vk::level::ERROR, e, "%s Editmode konnte nicht zurückgesetzt werden",
                           h.name);
        }
        LockHold hold(h.lock("in_progresslock"));
        times.attr("pop")(mark_key(h, id), py::none());
    }
}

// The entries of one edit request, each tested again in the holding that
// writes it.  One user holds at most `max_edits_per_user` documents in edit,
// all users together `max_edits_total`, of which the last eighth is kept for
// users holding fewer than kFewEdits (so that users within their own bound
// never take every entry from the others); a full table of the server
// processes refuses the entries that need a slot.  Every refusal comes
// before any database mark is written.
constexpr long kFewEdits = 8;
constexpr const char* kBusy = "Der Server ist ausgelastet, bitte später erneut versuchen.";

struct Entries {
    py::list taken;                  // further documents granted
    std::vector<py::object> added;   // entries this request created
    py::object holder = py::none();  // another user holding the document
    const char* limited = nullptr;   // why the request is refused, if it is
};

Entries take_entries(Handler& h, py::handle uid, py::handle gdocid, const py::list& wanted,
                     bool second) {
    Entries e;
    LockHold hold(h.lock("in_progresslock"));
    py::object table = table_of(h);
    const long most = long(class_setting(h, vk::settings::max_edits_per_user));
    const long cap = long(class_setting(h, vk::settings::max_edits_total));
    const bool shared = py::hasattr(table, "count_holder");
    long mine = shared ? table.attr("count_holder")(uid).cast<long>()
                       : long(py::list(table.attr("values")()).attr("count")(uid).cast<long>());
    // Entries of every user (the store's table: of every profile).
    long total = shared ? table.attr("total")().cast<long>() : long(py::len(table));
    auto put = [&](py::handle id, bool fresh) {
        if (fresh && most > 0 && mine >= most) {
            e.limited = "Zu viele Dokumente in Bearbeitung dieses Benutzers.";
            return false;
        }
        if (fresh && cap > 0 && (total >= cap || (mine >= kFewEdits && total >= cap - cap / 8))) {
            e.limited = kBusy;
            return false;
        }
        try {
            table[id] = uid;
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_ValueError)) throw;
            e.limited = kBusy;
            return false;
        }
        if (fresh) {
            ++mine;
            ++total;
        }
        return true;
    };
    py::object cur = table.attr("get")(gdocid);
    if (!cur.is_none() && !cur.equal(uid)) {
        e.holder = cur;
    } else if (put(gdocid, cur.is_none())) {
        if (cur.is_none()) e.added.push_back(py::reinterpret_borrow<py::object>(gdocid));
        for (py::handle id : wanted) {
            py::object now = table.attr("get")(id);
            bool take = second ? now.is_none() : (now.is_none() || now.equal(uid));
            if (!take) continue;
            if (!put(id, now.is_none())) break;  // the further ones stay out
            if (now.is_none()) e.added.push_back(py::reinterpret_borrow<py::object>(id));
            e.taken.append(id);
        }
        e.limited = nullptr;  // granted: further documents beyond the bound stay out
    }
    return e;
}

// The document to edit, loaded with what its editor sees (reqEdit2: with
// its items); None, and the refusal sent, when it does not load or another
// user has it checked out (reqEdit).
py::object edit_document(Handler& h, py::handle rights, py::handle uid, bool second) {
    py::object doc = vk::doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(h.profile);
    const vk::view::Request req = vk::req(h.job, vk::or_none);
    py::object fields_arcid = client_archive(req.fields_arcid());
    if (!fields_arcid.is_none()) vk::doc(doc).set_fields_arcid(fields_arcid);
    if (!req.symbolic_arcid().is_none()) vk::doc(doc).set_symbolic_arcid(req.symbolic_arcid());
    py::list level;
    for (const char* l : {"base", "paths", "text", "fields", "iev", "workflow"}) level.append(l);
    if (!second) level.append("no_items");
    py::object loaded = vk::proc::load(h.proc(), doc, h.req().gdocid(), level, {.logid = h.name});
    if (loaded.is_none() || !vk::truthy(loaded)) {
        refuse(h, refusal(ErrorAnswer::doc_error), py::int_(0));
        return py::none();
    }
    if (!second) {
        py::object co = vk::doc(doc).checkout_userid();
        if (!co.is_none() && !co.equal(uid)) {
            refuse(h, "respEditDenied", co,
                   vk::tr("Das Dokument wurde von einem anderen Benutzer ausgecheckt"));
            return py::none();
        }
    }
    h.self.attr("add_private_annotations")(doc, rights);
    vk::doc(doc).set_rights(vk::rights(rights).rights());
    // The editor gets the fields he may read, as the reader of the
    // document does (his save changes only those he sends as modified).
    DocRights checked;
    checked.rights = py::reinterpret_borrow<py::object>(rights);
    visible_fields(h, h.server().con().attr("connections")[h.profile], doc, checked, true);
    vk::doc(doc).set_in_progress(uid);
    return doc;
}

// reqEdit2's mark in the database for the document and the further ones
// taken.  None when it is set; else the refusal to send, with the entries
// this request created withdrawn (those it took over from the requester's
// own earlier edit stay).
// The entries this request created go again (those it took over from the
// requester's own earlier edit stay), with the mark times it made.
void withdraw(Handler& h, py::handle uid, const Entries& e, const py::list& made) {
    py::object times = vk::worker(h.m.attr("VelkornWorkerThread")).edit_mark_times();
    LockHold hold(h.lock("in_progresslock"));
    py::object table = table_of(h);
    for (const auto& id : e.added) {
        py::object now = table.attr("get")(id);
        if (!now.is_none() && now.equal(uid)) table.attr("__delitem__")(id);
    }
    for (py::handle key : made) times.attr("pop")(key, py::none());
}

py::object mark_in_database(Handler& h, py::handle doc, py::handle uid, py::handle gdocid,
                            const Entries& e) {
    py::list all;
    all.append(gdocid);
    for (py::handle id : e.taken) all.append(id);
    clear_stale_marks(h, all, uid);
    // The slots of the marks' times first: a table without room refuses
    // before any mark is in the database.  A time another holder's mark
    // has stays as it is until this mark is set.
    bool room = true;
    py::list made;
    py::object times = vk::worker(h.m.attr("VelkornWorkerThread")).edit_mark_times();
    {
        py::object now = monotonic();
        LockHold hold(h.lock("in_progresslock"));
        for (py::handle id : all) {
            py::object key = mark_key(h, id);
            if (!times.attr("get")(key).is_none()) continue;
            try {
                times[key] = now;
            } catch (py::error_already_set& err) {
                if (!err.matches(PyExc_ValueError)) throw;
                room = false;
                break;
            }
            made.append(key);
        }
    }
    if (!room) {
        withdraw(h, uid, e, made);
        h.log.tr(vk::level::WARNING, "%s %s User %s, [%s] abgewiesen", h.name, vk::tr(kBusy), uid,
                 gdocid);
        return h.answer(refusal(vk::tr(kBusy)).gdocid(h.req().gdocid()).userid(0));
    }
    py::object ok = vk::proc::set_editmode(h.proc(), doc, uid, e.taken);
    if (!ok.is_none() && vk::truthy(ok)) {
        // The marks are this holder's from now (their slots are there).
        py::object now = monotonic();
        LockHold hold(h.lock("in_progresslock"));
        for (py::handle id : all) times[mark_key(h, id)] = now;
        return py::none();
    }
    withdraw(h, uid, e, made);
    return h.answer(
        Answer("respEditDenied").gdocid(h.req().gdocid()).userid(mark_holder(h, gdocid)));
}

}  // namespace

void req_edit(py::object self, py::handle m, bool second) {
    Handler h(self, m);
    const char* what = second ? "reqEdit2" : "reqEdit";
    h.enter(what);
    if (h.develop()) h.dump_request(what);
    py::object uid = h.req().userid();
    py::object gdocid = to_int(h.req().gdocid());
    // 1. held by another user
    if (!second) {
        py::object holder;
        {
            LockHold hold(h.lock("in_progresslock"));
            holder = table_of(h).attr("get")(gdocid);
        }
        if (!holder.is_none() && !holder.equal(uid)) {
            refuse(h, "respEditDenied", holder, py::none());
            return;
        }
    }
    // 2. rights
    py::object rights = self.attr("check_docrights")();
    if (!logged_in(h).known || !vk::rights(rights).may_modify()) {
        refuse(h, refusal(vk::tr("Keine Berechtigung auf das Dokument"), ErrorAnswer::denied),
               py::int_(0));
        return;
    }
    // 3. the document
    py::object doc = edit_document(h, rights, uid, second);
    if (doc.is_none()) return;
    // 4. further documents the requester may change and nobody else holds
    py::list wanted;
    for (py::handle id : further_ids(h.req().parameter())) {
        py::object r = self.attr("check_docrights")(py::arg("gdocid") = id);
        if (vk::rights(r).may_modify()) wanted.append(id);
    }
    // 5. the entries
    Entries e = take_entries(h, uid, gdocid, wanted, second);
    if (!e.holder.is_none()) {
        refuse(h, "respEditDenied", e.holder, py::none());
        return;
    }
    if (e.limited) {
        h.log.tr(vk::level::WARNING, "%s %s User %s, [%s] abgewiesen", h.name, vk::tr(e.limited),
                 uid, gdocid);
        refuse(h, refusal(vk::tr(e.limited)), py::int_(0));
        return;
    }
    // 6. reqEdit2's mark in the database, then the document as answer
    py::object answer = second ? mark_in_database(h, doc, uid, gdocid, e) : py::none();
    if (answer.is_none()) {
        vk::doc(doc).set_in_editmode(editmode_list(h));
        answer = h.answer(answer_of("respAccess", doc)
                              .gdocid(h.req().gdocid())
                              .datatype("VelkornDocument")
                              .parameter(joined(e.taken)));
    }
    finish(h, answer, "respEdit");
}

void req_cancel(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqCancel");
    if (h.develop()) h.dump_request("reqCancel");
    py::list ids;
    ids.append(to_int(h.req().gdocid()));
    for (py::handle id : further_ids(h.req().parameter())) ids.append(id);
    py::object uid = h.req().userid();
    const bool admin = logged_in(h).admin;
    // The database marks too: one's own, an administrator's any.
    clear_marks(h, ids, uid, admin);
    {
        LockHold hold(h.lock("in_progresslock"));
        py::object table = table_of(h);
        for (py::handle id : ids) {
            py::object holder = table.attr("get")(id);
            if (holder.is_none()) continue;
            if (holder.equal(uid) || admin) {
                table.attr("__delitem__")(id);
            } else {
                h.log.warning("%s reqCancel: Dokument [%s] ist von User (%s) in Bearbeitung",
                              h.name, id, holder);
            }
        }
    }
    py::object answer = h.answer("respOK", vk::tr("reqCancel ausgeführt (2)"));
    if (h.develop()) h.log.tr(vk::level::DEBUG, "%s %s", h.name, answer);
    if (h.send(answer) && h.develop()) {
        try {
            h.dump_answer("respCancel", answer);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                     h.name);
        }
    }
}

void req_save_history(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqSaveHistory", h.name);
    py::dict read_ok;
    // Entries for documents the user may not read refuse the whole request:
    // it writes all it was given or nothing, and says which.
    long refused = 0;
    py::object hist = h.req().history();
    py::object data = h.req().data();
    const bool with_hist = !hist.is_none() && vk::truthy(hist);
    const bool with_data = !data.is_none() && vk::truthy(data);
    py::list from_hist = with_hist ? vetted_history(h, hist, read_ok, &refused) : py::list();
    py::list from_data = with_data ? vetted_history(h, data, read_ok, &refused) : py::list();
    auto refuse = [&](const char* text, ErrorAnswer kind = ErrorAnswer::error) {
        h.send(refusal(vk::tr(text), kind).userid(0));
    };
    if (refused > 0)
        return refuse("Keine Berechtigung, die Historie dieses Dokuments zu schreiben",
                      ErrorAnswer::denied);
    // What would be written: the history entries of both lists (the writer
    // passes over other objects).  None, or one that names no document, and
    // nothing is written: the client is told, never answered as if written.
    const py::object cls = vk::doc_class("VelkornHistory");
    long entries = 0, without_id = 0;
    for (const py::list* l : {&from_hist, &from_data})
        for (py::handle e : *l)
            if (py::isinstance(e, cls)) {
                ++entries;
                if (vk::history(e).gdocid().is_none()) ++without_id;
            }
    if (entries == 0) {
        h.log.warning("%s reqSaveHistory ohne History-Eintrag", h.name);
        return refuse("Keine History-Einträge übergeben");
    }
    if (without_id > 0) {
        h.log.warning("%s reqSaveHistory: %s History-Einträge ohne gültige Dokument-ID", h.name,
                      without_id);
        return refuse("History-Eintrag ohne gültige Dokument-ID");
    }
    // The entries of both lists together, or none of them.
    Atomic tx(h);
    bool written = true;
    if (with_hist) {
        written = vk::truthy(vk::proc::write_history(
            h.proc(), {.history = from_hist, .profile = h.profile, .logid = h.name}));
        vk::req(h.job).set_history(py::list());
    }
    if (with_data && written)
        written = vk::truthy(vk::proc::write_history(
            h.proc(), {.history = from_data, .profile = h.profile, .logid = h.name}));
    if (!written) {
        // An entry the writer could not write (no task, a failed insert):
        // none of them stays.
        tx.rollback();
        return refuse("Fehler beim Schreiben der Historie");
    }
    if (tx.commit())
        h.send(answer_of("respOK", py::str("History geschrieben")).datatype("text"));
    else
        h.send(refusal(vk::tr("Fehler beim Schreiben der Historie")).userid(0));
}

void end_edit_marks(const Handler& h, const py::list& gdocids) {
    clear_marks(h, gdocids, h.req().userid(), false);
}

void add_edit_requests(vk::ClassBuilder& b, py::handle m) {
    // inventory: edit-mark times
    b.attr("edit_mark_times", py::dict());
    add_save_request(b, m);
    add_document_edits(b, m);
    add_file_requests(b, m);
}

}  // namespace kvq
