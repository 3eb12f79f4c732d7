// Resubmission, subscription and absence requests (see resub.h; its parts in resub_parts.h).
#include "requests/workflow/resub.h"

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
#include "requests/workflow/resub_parts.h"
#include "worker/handler.h"
#include "requests/files/upload.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/wholefile.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

using namespace resub;

// ------------------------------------------------------------------ the flag

long open_entries(const Handler& h, py::handle gdocid) {
    // An entry counts as open while the bit of value 4 in its status is clear. Status 2 is
    // counted, status 6 is not because 6 & 4 is 4, and a null status is read as 0 and counted.
    py::dict p;
    p["g"] = gdocid;
    py::object r = h.execute(
                        "select count(*) from sys_timer where gdocid = :g and "
                        "(coalesce(`status`, 0) & 4) = 0",
                        p)
                       .attr("fetchone")();
    return r.is_none() ? 0 : r[py::int_(0)].cast<long>();
}

// Sets or clears bit 1 of docstate_0, the other bits untouched.
void set_flag(const Handler& h, py::handle gdocid, bool on) {
    // Subtracting the masked bit clears it without touching the others: 7 becomes 7 - 1 = 6, and 6
    // stays 6 - 0 = 6. A null state is read as 0, so setting the flag gives 1.
    py::dict p;
    p["g"] = gdocid;
    h.execute(on ? "update sys_doc set docstate_0 = coalesce(docstate_0, 0) | 1 where gdocid = :g"
                 : "update sys_doc set docstate_0 = coalesce(docstate_0, 0) - "
                   "(coalesce(docstate_0, 0) & 1) where gdocid = :g",
              p);
}

// ------------------------------------------------------------------ save

enum class Act { Forward, Create, Change, Delete, Done };

// A parameter that is neither a string nor a list gives an empty list. req_save_resub then finds
// no valid action in it and answers with the unknown parameter line.
py::list words_of(py::handle param) {
    if (py::isinstance<py::str>(param)) return vk::split(param, ";");
    if (py::isinstance<py::list>(param)) return py::list(py::reinterpret_borrow<py::object>(param));
    return py::list();
}

bool has_word(const py::list& words, const char* w) { return vk::contains(words, py::str(w)); }

py::object option_name(long bit) { return doc_class("RESUB_OPTIONS").attr("__getitem__")(bit); }

py::str option_list(const std::vector<long>& bits) {
    py::list names;
    for (long b : bits) names.append(option_name(b));
    return vk::join(", ", names);
}

// Keeps those of the three options 2, 4 and 64 that are set, in this order. Options of 69, which
// is 64 + 4 + 1, give 4 and 64; the bit of value 1 is handled by the callers.
std::vector<long> notice_bits(long options) {
    std::vector<long> out;
    for (long b : {2L, 4L, 64L})
        if (options & b) out.push_back(b);
    return out;
}

// A hand-over file written under a temporary name while the save's
// transaction is open; it gets its own name (and the workflow check sees it)
// only after the commit, and vanishes with a rolled-back save.
struct PendingWfend {
    // Owns the temporary file until publish has given it its name or the list of pending files is
    // cleared.
    std::unique_ptr<TempFile> file;
    py::object folder;
};

struct Resub {
    // The state of one save request, shared by all its objects. object() runs for each of them and
    // collects errors, files and notices here; publish() acts on the last two after the commit.
    // The handler is held by reference and must outlive this struct.
    const Handler& h;
    py::object con, wfproc;
    py::list words;
    Act act;
    // Error lines for the answer. They also decide the transaction: a single line from any object
    // makes the request roll back the work of all objects.
    py::list errs;
    bool cancel;
    std::vector<PendingWfend> wfends;
    py::list mails;  // (wf, recipients, subject), sent after the commit

    // Hand-over files and notices of a committed save.
    void publish();
    bool stage_wfend(py::object wf);

    // The error codes are looked up by name on the Python module, so the comparison uses the same
    // values as the Python side.
    py::object ec(const char* name) const { return h.m.attr(name); }
    void add(py::str line) { errs.append(line); }
    py::str text() const { return vk::join("", errs); }
    void reconnect() { vk::req(h.job).set_need_reconnect(true); }

    // The user / group of this id as the profile reads it; None when there
    // is none.
    py::object read_user(py::handle id) const {
        return vk::proc::read_user(con, {.db = h.conn, .userid = id, .logid = h.name});
    }
    py::object read_group(py::handle id) const {
        return vk::proc::read_group(con, {.db = h.conn, .groupid = id, .logid = h.name});
    }

    void object(py::object wf);
    bool access(py::object wf, py::object prev);
    void action(py::object wf, py::list recips, py::object user, py::object group);
    void completion(py::object wf);
    void entries_created(py::object wf, py::list recips, vk::Task user_task, vk::Task group_task);
    void change_entries(py::object wf, py::object prev, py::list recips);
    void flag(py::object wf);
    py::object subject(py::object wf) const {
        py::object info = vk::workflow(wf).info();
        return info.is_none() ? py::object(py::str("")) : info;
    }
};

void Resub::object(py::object wf) {
    // An element of another class is skipped without an error line, so it does not stop the save
    // of the others.
    if (!py::isinstance(wf, doc_class("VelkornWorkflow"))) return;
    if (vk::workflow(wf, vk::or_none).options().is_none()) vk::workflow(wf).set_options(0);
    if (vk::workflow(wf, vk::or_none).status().is_none()) vk::workflow(wf).set_status(0);
    // Without a profile of its own the entry is the request's: its
    // statements then run on the connection of the request's transaction.
    if (!vk::truthy(vk::workflow(wf, vk::or_none).profile()))
        vk::workflow(wf).set_profile(h.profile);

    // user and group end up as the last record read, and a change passes them on as the new
    // assignee. userid_work and groupid fill these two but not recips, so forwarding and creating
    // need the users or groups strings.
    py::object user = none(), group = none();
    py::list recips;
    py::object uw = vk::workflow(wf, vk::or_none).userid_work();
    if (is_int(uw) && vk::truthy(uw)) user = read_user(uw);
    py::object gid = vk::workflow(wf, vk::or_none).groupid();
    if (is_int(gid) && vk::truthy(gid)) group = read_group(gid);
    py::object users = vk::workflow(wf, vk::or_none).users();
    // Each id that is found joins the recipients, and an unknown one is left out. With "7;9" and
    // both known, recips holds two records and user is the record of 9, in place of the one read
    // from userid_work.
    if (py::isinstance<py::str>(users))
        for (py::handle piece : vk::split(users, ";")) {
            user = read_user(piece);
            if (!user.is_none()) recips.append(user);
        }
    py::object groups = vk::workflow(wf, vk::or_none).groups();
    if (py::isinstance<py::str>(groups))
        for (py::handle piece : vk::split(groups, ";")) {
            group = read_group(piece);
            if (!group.is_none()) recips.append(group);
        }
    // The return skips the flag as well. Nothing has been written for this object, and the added
    // line rolls back what earlier objects wrote.
    if (py::len(recips) == 0 && (act == Act::Forward || act == Act::Create)) {
        add(trf("Kein Empfänger für Wiedervorlage info=%s\n",
                py::make_tuple(vk::workflow(wf).info())));
        return;
    }
    // A resubmission opens its document to its recipients: only a user who
    // may read the document creates one.
    if (act == Act::Create) {
        py::object g = vk::workflow(wf, vk::or_none).gdocid();
        if (!vk::rights(h.self.attr("check_docrights")(py::arg("gdocid") = g)).may_read()) {
            add(trf("Keine Leseberechtigung für das Dokument %s, Wiedervorlage nicht angelegt\n",
                    py::make_tuple(g)));
            return;
        }
    }
    // access fills this with the stored row, which change_entries later compares with the object.
    // For an entry without a stored row it keeps the values its constructor gave it.
    py::object prev = doc_class("VelkornWorkflow")();
    if (!access(wf, prev)) return;
    // The later steps also run after a failed action. Whatever they write then is undone with the
    // rest, because the failure has added an error line.
    action(wf, recips, user, group);
    if (act == Act::Forward || act == Act::Change || act == Act::Create)
        change_entries(wf, prev, recips);
    flag(wf);
}

// The access check of an entry the object names; false when the object is
// done with (a line was added).  The object's reference is the stored one.
bool Resub::access(py::object wf, py::object prev) {
    // Without an id there is no stored entry to check. The reference is cleared so that one sent
    // along by the client is not used.
    py::object tim = vk::workflow(wf, vk::or_none).tim_id();
    if (tim.is_none() || !vk::truthy(tim)) {
        vk::workflow(wf).set_tim_ref(none());
        return true;
    }
    // Collects the user ids the requester may act for: those of the holiday list and the employees
    // in the requester's own record. The test further down compares the entry's worker and
    // scheduler with this list.
    py::object me = h.req().userid();
    py::list allowed =
        py::list(vk::proc::get_holidaylist(con, {.db = h.conn, .user = me, .logid = h.name}));
    py::object self_rec = read_user(me);
    if (!self_rec.is_none())
        for (py::handle e : py::getattr(self_rec, "employees", py::list()))
            if (!allowed.contains(e)) allowed.append(e);
    py::object row;
    try {
        // A query that fails adds a line and ends the work on this object, whereas a query without
        // a row goes on as if the entry had no id.
        py::dict p;
        p["t"] = tim;
        row = h.execute(
                   "select timid, timref, gdocid, groupid, userid_work, userid_shed, `status`, "
                   "`date`, alarm, options, info, comment, histid from sys_timer where timid = :t",
                   p)
                  .attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        add(trf("Wiedervorlage konnte nicht gefunden werden timid=%s\n", py::make_tuple(tim)));
        return false;
    }
    if (row.is_none()) {
        vk::workflow(wf).set_tim_ref(none());
        return true;
    }
    // The numbers follow the column order of the select above, from timid at 0 to histid at 12. A
    // column added or moved there shifts the values read here. The view writes into prev, so the
    // caller sees the stored values.
    auto col = [&](int i) { return py::object(row[py::int_(i)]); };
    const vk::view::Workflow was(prev);
    was.set_tim_id(col(0)), was.set_tim_ref(col(1)), was.set_gdocid(col(2));
    was.set_groupid(col(3)), was.set_userid_work(col(4)), was.set_userid_shed(col(5));
    was.set_status(col(6)), was.set_date(col(7)), was.set_alarm_date(col(8));
    was.set_options(col(9)), was.set_info(col(10)), was.set_comment(col(11));
    was.set_hist_id(col(12));
    py::list schedulers;
    py::object hist = vk::workflow(prev).hist_id();
    // An entry with a history id has been passed on before, so the earlier schedulers are read
    // from sys_timerhist by its reference. Without that id the list stays empty and gives no
    // access.
    if (!hist.is_none() && vk::truthy(hist)) {
        try {
            py::dict p;
            p["r"] = vk::workflow(prev).tim_ref();
            for (py::handle r : h.execute("select shedid from sys_timerhist where timref = :r", p)
                                    .attr("fetchall")())
                schedulers.append(r[py::int_(0)]);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            add(trf("Weiterleitung konnte nicht gefunden werden timid=%s\n", py::make_tuple(tim)));
            return false;
        }
    }
    // One of three conditions is enough: the stored worker is in the allowed list, the stored
    // scheduler is in it, or the requester appears among the earlier schedulers. For this third
    // way only the requester's own id counts, not those of the allowed list.
    if (!allowed.contains(vk::workflow(prev).userid_work()) &&
        !allowed.contains(vk::workflow(prev).userid_shed()) && !schedulers.contains(me)) {
        add(trf("Kein Zugriff auf den Workflow mit der timid=%s\n", py::make_tuple(tim)));
        return false;
    }
    // The operations work on the checked entry's resubmission, never on a
    // reference the client put on the object.
    vk::workflow(wf).set_tim_ref(vk::workflow(prev).tim_ref());
    return true;
}

void Resub::action(py::object wf, py::list recips, py::object user, py::object group) {
    py::object tim = vk::workflow(wf, vk::or_none).tim_id();
    // code_is captures this variable by reference, so each case must assign it after its call and
    // before the first comparison.
    py::object err;
    auto code_is = [&](const char* name) { return err.equal(ec(name)); };
    // The log line contains the error text collected so far, so the add call has to come before
    // this one. That text may include lines of objects handled earlier in the same request.
    auto log_with = [&](const char* fmt, py::object v) {
        h.log.error(py::str(fmt).attr("__mod__")(py::make_tuple(h.name, text(), v)));
    };
    // Queues a notice when the option of value 64 is set: options of 66 queue one, options of 2 do
    // not. Nothing is sent here, because the transaction may still be rolled back.
    auto notify = [&](const char* subject) {
        if (!(vk::workflow(wf).options().cast<long>() & 64)) return;
        mails.append(py::make_tuple(wf, recips, subject));
    };
    switch (act) {
        case Act::Forward: {
            // The result tells success from failure, and the reason for a failure is read from the
            // object's error field afterwards. The history entries are written just for the
            // successful case.
            py::object ok = vk::proc::forward_resub(wfproc, wf, recips, vk::workflow(wf).options());
            err = vk::workflow(wf, vk::or_none).error();
            if (vk::truthy(ok)) {
                notify("Ihnen wurde eine Wiedervorlage weitergeleitet");
                entries_created(wf, recips, vk::Task::resub_forwarded_to_user,
                                vk::Task::resub_forwarded_to_group);
                return;
            }
            if (code_is("EC_RESUBINCHECKBACK")) {
                add(trf("Die Wiedervorlage befindet sich in Rückfrage\n"));
            } else {
                if (code_is("EC_NEEDRECONNECT")) reconnect();
                add(trf("Die Wiedervorlage konnte nicht weitergeleitet werden\n"));
            }
            log_with("%s %s %s", tim);
            return;
        }
        case Act::Create: {
            py::object ok = vk::proc::create_resub(
                wfproc, wf, recips, vk::workflow(wf).info(), vk::workflow(wf).comment(),
                vk::workflow(wf).options(), none(), vk::workflow(wf, vk::or_none).userid_shed(),
                vk::workflow(wf, vk::or_none).date(), vk::workflow(wf, vk::or_none).alarm_date());
            err = vk::workflow(wf, vk::or_none).error();
            if (vk::truthy(ok)) {
                notify("Sie haben eine neue Wiedervorlage");
                entries_created(wf, recips, vk::Task::resub_created_for_user,
                                vk::Task::resub_created_for_group);
                return;
            }
            add(trf("Die Wiedervorlage konnte nicht angelegt werden\n"));
            log_with("%s %s info = %s", vk::workflow(wf).info());
            if (code_is("EC_NEEDRECONNECT")) reconnect();
            return;
        }
        case Act::Change: {
            // Success writes no history at this point. object() calls change_entries afterwards,
            // which compares the stored values with the new ones and writes an entry for each
            // difference it records.
            py::object ok = vk::proc::change_resub(
                wfproc, wf, vk::workflow(wf).info(), vk::workflow(wf).comment(), user, group,
                vk::workflow(wf, vk::or_none).userid_shed(), vk::workflow(wf, vk::or_none).date(),
                vk::workflow(wf, vk::or_none).alarm_date(), vk::workflow(wf).status());
            err = vk::workflow(wf, vk::or_none).error();
            if (vk::truthy(ok)) return;
            if (code_is("EC_NOUSERORGROUPERROR") || code_is("EC_NEEDRECONNECT")) {
                add(trf("Benutzer konnte nicht gefunden werden oder leere Gruppe gewählt\n"));
                if (code_is("EC_NEEDRECONNECT")) reconnect();
            } else {
                add(trf("Die Wiedervorlage konnte nicht geändert werden\n"));
            }
            log_with("%s %s timid = %s", tim);
            return;
        }
        case Act::Delete: {
            py::object ok = vk::proc::delete_resub(wfproc, wf);
            err = vk::workflow(wf, vk::or_none).error();
            if (vk::truthy(ok)) {
                history(h, vk::workflow(wf).gdocid(), vk::Task::done_resub_removed, subject(wf));
                return;
            }
            add(trf("Die Wiedervorlage konnte nicht gelöscht werden\n"));
            log_with("%s %s timid = %s", tim);
            if (code_is("EC_NEEDRECONNECT")) reconnect();
            return;
        }
        case Act::Done: {
            // Marking an entry as done can succeed while its follow-up work fails, so completion
            // looks at the error field once more.
            py::object ok = vk::proc::setstate_done(wfproc, wf);
            err = vk::workflow(wf, vk::or_none).error();
            if (vk::truthy(ok)) {
                completion(wf);
                return;
            }
            if (code_is("EC_SETSTATEDONEERROR") || code_is("EC_NEEDRECONNECT")) {
                add(trf("Die Wiedervorlage konnte nicht fertig gesetzt werden\n"));
                log_with("%s %s timid = %s", tim);
                if (code_is("EC_NEEDRECONNECT")) reconnect();
            } else if (code_is("EC_RESUBINCHECKBACK")) {
                add(trf("Die Wiedervorlage befindet sich in Rückfrage\n"));
                log_with("%s %s timid = %s", tim);
            }
            return;
        }
    }
}

void Resub::completion(py::object wf) {
    // This runs after a successful change to done, and an error here concerns the return to the
    // sender. The added line still makes the request roll back, so the entry does not stay done
    // without having been returned.
    py::object err = vk::workflow(wf, vk::or_none).error();
    if (err.equal(ec("EC_RETURNTOSENDERERROR")) || err.equal(ec("EC_NEEDRECONNECT"))) {
        add(trf("Die Wiedervorlage konnte nicht an den Absender zurückgegeben werden\n"));
        h.log.error(
            py::str("%s %s timid = %s")
                .attr("__mod__")(py::make_tuple(h.name, text(), vk::workflow(wf).tim_id())));
        if (err.equal(ec("EC_NEEDRECONNECT"))) reconnect();
    }
    py::object g = vk::workflow(wf).gdocid();
    // An entry with a result is handed to the workflow check through a file, and cancel decides
    // which of two history tasks is written. An entry without a result is recorded as a finished
    // group resubmission together with its notice options.
    if (vk::truthy(vk::workflow(wf, vk::or_none).result())) {
        if (!stage_wfend(wf)) add(trf("Fehler bei Übergabe an die Workflowprüfung\n"));
        h.log.debug("%s Historieeintrag für Wiedervorlage schreiben...", h.name);
        history(h, g, cancel ? vk::Task::resub_done : vk::Task::resub_resumed, subject(wf));
    } else {
        h.log.debug("%s Historieeintrag für Wiedervorlage schreiben...", h.name);
        // Options of 67 give the bits 2 and 64 and, through the bit of value 1, the task for a
        // group in which each member finishes. Options of 66 give the same list with the task
        // where one finishes for all.
        long options = vk::workflow(wf).options().cast<long>();
        std::vector<long> bits = notice_bits(options);
        py::object list = bits.empty() ? py::object(py::str("keine")) : option_list(bits);
        history(h, g,
                (options & 1) ? vk::Task::group_resub_done_each
                              : vk::Task::group_resub_done_one_for_all,
                subject(wf), list);
    }
}

void Resub::entries_created(py::object wf, py::list recips, vk::Task user_task,
                            vk::Task group_task) {
    // Recipients are sorted by their class, because users and groups are recorded under different
    // tasks. Two users and one group give two entries: one with both user names joined by a comma,
    // one with the group's name.
    py::list users, groups;
    py::object ucls = doc_class("VelkornUser"), gcls = doc_class("VelkornGroup");
    for (py::handle r : recips) {
        if (py::isinstance(r, ucls))
            users.append(py::str(vk::user(r).name()));
        else if (py::isinstance(r, gcls))
            groups.append(py::str(vk::group(r).name()));
    }
    py::object g = vk::workflow(wf).gdocid();
    if (py::len(users) > 0) history(h, g, user_task, subject(wf), vk::join(",", users));
    if (py::len(groups) > 0) history(h, g, group_task, subject(wf), vk::join(",", groups));
}

void Resub::change_entries(py::object wf, py::object prev, py::list recips) {
    py::object g = vk::workflow(wf).gdocid();
    // For a new entry the info is not recorded as a change, since it already stands in the entry
    // written by entries_created. Comment and date are recorded under tasks of their own for a new
    // entry and for a changed one.
    const bool create = act == Act::Create;
    py::object info = vk::workflow(wf).info(), comment = vk::workflow(wf, vk::or_none).comment();
    if (!create && vk::truthy(info) && !info.equal(vk::workflow(prev).info()))
        history(h, g, vk::Task::resub_info_changed, vk::workflow(prev).info(), subject(wf));
    if (vk::truthy(comment) && !comment.equal(vk::workflow(prev).comment()))
        history(h, g, create ? vk::Task::resub_created_comment : vk::Task::resub_comment_changed,
                subject(wf), comment);
    // A status of 0 or None writes no entry. A changed status of 2 is recorded as "in Arbeit", any
    // other as "offen".
    py::object status = vk::workflow(wf).status();
    if (vk::truthy(status) && !status.equal(vk::workflow(prev).status()))
        history(h, g, vk::Task::resub_state_changed, subject(wf),
                vk::tr(status.equal(py::int_(2)) ? "in Arbeit" : "offen"));
    py::object date = vk::workflow(wf, vk::or_none).date();
    if (!date.is_none() && !date.equal(vk::workflow(prev).date()))
        history(h, g, create ? vk::Task::resub_created_date : vk::Task::resub_date_changed,
                subject(wf), date, vk::workflow(wf, vk::or_none).alarm_date());
    py::object options = vk::workflow(wf).options();
    if (!options.is_none() && !options.equal(vk::workflow(prev).options())) {
        // The choice between "each" and "one for all" matters for several recipients, so it is
        // listed when groups are given or at least two recipients were found. Options of 67 with
        // two recipients give the bits 1, 2 and 64; with a single user and no groups they give 2
        // and 64.
        long o = options.cast<long>();
        std::vector<long> bits;
        if (vk::truthy(vk::workflow(wf, vk::or_none).groups()) || py::len(recips) >= 2)
            bits.push_back((o & 1) ? 1 : 0);
        for (long b : notice_bits(o)) bits.push_back(b);
        history(h, g, vk::Task::resub_created_options, subject(wf),
                bits.empty() ? py::object() : option_list(bits));
    }
}

void Resub::flag(py::object wf) {
    // The flag is derived from the number of open entries and not from the action, because a
    // document can have other resubmissions that are still open after this one is done or deleted.
    py::object g = vk::workflow(wf, vk::or_none).gdocid();
    if (g.is_none()) return;  // no document, no flag
    h.log.tr(vk::level::DEBUG, "%s Suche aktive Wiedervorlage...", h.name);
    long open = 0;
    try {
        open = open_entries(h, g);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e,
                       "%s Fehler beim Prüfen auf Vorhandensein in der Wiedervorlage [%s]", h.name,
                       g);
        add(trf("Fehler beim Setzen des Status 'Auf Wiedervorlage' (1)\n"));
        return;
    }
    try {
        // Runs after the action, so the count above already includes what it changed. A failure
        // here adds a line like any other and so takes back the action too.
        set_flag(h, g, open > 0);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e,
                       "%s Fehler beim Setzen des Status 'auf Wiedervorlage' [%s]", h.name, g);
        add(trf("Fehler beim Setzen des Status 'auf Wiedervorlage' (2)\n"));
        return;
    }
    h.log.tr(vk::level::DEBUG, "%s Status 'auf Wiedervorlage' zurückgesetzt", h.name);
}

// Writes the file under a temporary name and queues it. On any failure it returns false without
// queuing, and completion turns that into an error line which rolls the save back.
bool Resub::stage_wfend(py::object wf) {
    h.log.debug("%s write_wfendfile cancel = %s", h.name, py::bool_(cancel));
    PendingWfend p;
    py::bytes text;
    if (!wfend_text(h, wf, cancel, p.folder, text)) return false;
    const std::string where =
        py::str(vk::imported("os.path").attr("join")(p.folder, "x")).cast<std::string>();
    // The pointer leads into the bytes object, which cannot change and is kept alive by text to
    // the end of the method. That is why it may be read below while the GIL is released.
    const char* data = PyBytes_AS_STRING(text.ptr());
    const std::size_t n = size_t(PyBytes_GET_SIZE(text.ptr()));
    int err = 0;
    {
        py::gil_scoped_release nogil;
        p.file = std::make_unique<TempFile>(where);
        // The content is forced to disk before the transaction commits, so a full disk or a write
        // error shows up while the save can still be undone. errno is saved inside the block,
        // before taking the GIL back could overwrite it.
        if (p.file->fd < 0 || !write_all(p.file->fd, data, n) || ::fsync(p.file->fd) != 0)
            err = errno;
    }
    if (err) {
        h.log.error("%s Fehler beim Schreiben der WFEnd-Datei %s: %s", h.name, where,
                    std::string(std::strerror(err)));
        return false;
    }
    // The file moves into the list, which keeps it open to publication after the commit or removal
    // with a save that failed.
    wfends.push_back(std::move(p));
    return true;
}

// Must run after the commit. The entries are stored by then, so a file or notice that fails is
// logged and does not change the answer.
void Resub::publish() {
    for (const PendingWfend& p : wfends)
        if (!publish_wfend(h, p.folder, *p.file))
            h.log.error("%s Die WFEnd-Datei konnte nach dem Speichern nicht abgelegt werden",
                        h.name);
    wfends.clear();
    for (py::handle t : mails) {
        // The three items are the entry, its recipients and the subject, in the order in which
        // notify stored them and send_wfmail expects them.
        py::tuple mail = py::reinterpret_borrow<py::tuple>(t);
        if (!vk::truthy(h.self.attr("send_wfmail")(mail[0], mail[1], mail[2])))
            h.log.error(trf("%s Die Benachrichtigung konnte nicht versendet werden tim_id=%s\n",
                            py::make_tuple(h.name, vk::workflow(mail[0], vk::or_none).tim_id())));
    }
}

}  // namespace

void req_save_resub(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqSaveResub");
    // In develop mode the job is written to an XML file before anything changes it, so the dump
    // shows the request as it arrived.
    if (h.develop())
        m.attr("velkorn_xml").attr("object_to_xmlfile")(h.job, dump_file(h, "reqSaveResub"));
    // The values are matched to the members of Resub by their order of declaration, so a new
    // member needs its place in this list as well. Act::Create and false are start values; both
    // are set from the parameter before the first object is handled.
    Resub r{h,
            h.server().con()[h.profile],
            vk::worker(self).kvqWorkflow(),
            py::list(),
            Act::Create,
            py::list(),
            false,
            {},
            py::list()};
    // A single object is wrapped in a list and stored back on the job, so the loop below and later
    // readers of the job find a list in both cases.
    py::object data = vk::req(h.job).data();
    if (!py::isinstance<py::list>(data)) {
        py::list one;
        one.append(data);
        vk::req(h.job).set_data(one);
        data = one;
    }
    r.words = words_of(h.req().parameter());
    // "cancel" works in two ways: as the first word it is an action and leads to Act::Done, and at
    // any place it makes completion record the entry as done instead of resumed.
    r.cancel = has_word(r.words, "cancel");
    static const char* const kActions[] = {"forward", "create",   "change",
                                           "delete",  "set_done", "cancel"};
    // Just the first word has to name an action. Options such as "asjson" may follow it but cannot
    // stand in front.
    bool valid = false;
    if (py::len(r.words) > 0)
        for (const char* a : kActions) valid = valid || py::str(r.words[0]).equal(py::str(a));
    if (py::len(data) == 0) {
        r.add(trf("Es wurden keine Objekte zum Speichern übergeben\n"));
    } else if (!valid) {
        py::object first = py::len(r.words) > 0 ? py::object(r.words[0]) : py::object(py::str(""));
        r.add(trf("Unbekannter Parameter %s\n", py::make_tuple(first)));
    } else {
        // The action is looked for among all words in this fixed order, so "change;forward"
        // forwards. "set_done" and "cancel" have no test of their own and reach Act::Done as the
        // remaining case.
        r.act = has_word(r.words, "forward")  ? Act::Forward
                : has_word(r.words, "create") ? Act::Create
                : has_word(r.words, "change") ? Act::Change
                : has_word(r.words, "delete") ? Act::Delete
                                              : Act::Done;
        // All objects or none: an answer that names a failure leaves the
        // entries, their history and the documents' flags as they were.
        Atomic tx(h);
        // The loop goes on after a failed object, so the answer lists the problems of all objects
        // and not just the first.
        for (py::handle wf : data) r.object(py::reinterpret_borrow<py::object>(wf));
        // Any error line rolls back, and publish runs just after a successful commit. A failed
        // commit adds a line itself, so the answer below becomes an error in that case too.
        if (r.errs.size() != 0)
            tx.rollback();
        else if (!tx.commit())
            r.add(trf("Die Wiedervorlage konnte nicht gespeichert werden\n"));
        else
            r.publish();
        // Files of a save that did not commit are removed with their
        // temporary names; its notices are not sent.
        r.wfends.clear();
    }
    // The collected lines decide the kind of answer: none gives respOK, otherwise their joined
    // text is sent as the error.
    Answer f = r.errs.size() == 0 ? fields("respOK") : error_fields(r.text());
    f.gdocid(h.req().gdocid());
    if (has_word(r.words, "asjson")) f.parameter("json");
    send_answer(h, h.answer(f), "respSaveResub");
}

// ------------------------------------------------------------------ admin deletion

void req_delete_resub(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqDeleteresub", h.name);
    py::object param = h.req().parameter();
    // No parameter (an empty list does not travel) names nothing.
    py::object entries = py::isinstance<py::str>(param) ? vk::split(param, ";")
                         : param.is_none()              ? py::object(py::list())
                                                        : param;
    // The admin check comes before any entry is read or deleted, so a refused request leaves the
    // tables untouched.
    if (!logged_in(h).admin) {
        h.send(h.answer(refusal(ErrorAnswer::denied)));
        return;
    }
    // Nothing named: the request is done (it still gets its one answer).
    Answer ans = fields("respOK");
    ans.data(vk::tr("reqDeleteResub ausgeführt"));
    // The success answer is prepared in advance and replaced when something fails. An empty list
    // of entries skips the loop and sends it as it is.
    py::object answer = h.answer(ans);
    // Every entry or none: the answer names the first failure.
    Atomic tx(h);
    bool bad = false;
    for (py::handle entry : entries) {
        // Each entry is a pair of reference and document id: "45,1200" deletes the rows with
        // reference 45 and updates the flag of document 1200. Any other number of parts raises a
        // ValueError before the commit is reached.
        py::list parts = vk::split(py::str(entry), ",");
        if (py::len(parts) != 2)
            vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_ValueError),
                           py::str("reqDeleteResub: Eintrag ohne Referenz und Dokument: %r")
                               .attr("__mod__")(py::make_tuple(entry)));
        py::object ref = parts[0], gid = parts[1];
        py::object users = none(), groups = none();
        // Logs each failure but builds the answer for the first one alone; once bad is set, later
        // failures leave the answer as it is.
        auto failed = [&](py::error_already_set& e, const char* data) {
            h.log.trace_tr(vk::level::ERROR, e,
                           "%s Fehler beim Löschen einer Wiedervorlage (Admin)", h.name);
            if (bad) return;
            bad = true;
            Answer f = error_fields(vk::tr(data));
            f.gdocid(gid);
            answer = h.answer(f);
        };
        py::dict p;
        p["r"] = ref;
        // The users and groups have to be read before the delete, since the history needs them and
        // the rows are gone afterwards. group_concat gives one string with commas, or null when no
        // row matches.
        const char* lists[2] = {
            "select group_concat(distinct userid_work) from sys_timer where timref = :r and "
            "groupid = 0",
            "select group_concat(distinct groupid) from sys_timer where timref = :r and groupid "
            "<> 0"};
        for (int i = 0; i < 2; ++i) {
            try {
                py::object row = h.execute(lists[i], p).attr("fetchone")();
                if (!row.is_none()) (i == 0 ? users : groups) = row[py::int_(0)];
            } catch (py::error_already_set& e) {
                vk::recover(e);
                failed(e, "Fehler beim Löschen einer Wiedervorlage (Admin)");
            }
        }
        // After a failure the loop goes on with the next entry, so further errors still reach the
        // log. The deletions made on the way are taken back at the end because bad is set.
        try {
            h.execute("delete from sys_timer where timref = :r", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            failed(e, "Fehler beim Löschen einer Wiedervorlage (Admin)");
            continue;
        }
        // The flag follows the document's remaining open entries.
        try {
            // Counted after the delete, so the flag stays set when the document still has an open
            // entry under another reference.
            set_flag(h, gid, open_entries(h, gid) > 0);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            failed(e, "Fehler beim Zurücksetzen des Status 'auf Wiedervorlage' (Admin)");
            continue;
        }
        // A null list, for instance when a resubmission had no groups, becomes an empty text;
        // turning it into a string directly would write "None" into the history.
        auto text = [](py::object v) { return v.is_none() ? py::str("") : py::str(v); };
        // The deletion is recorded twice with the same values, once under document 0 and once
        // under the document itself.
        history(h, py::int_(0), vk::Task::resubs_deleted_by_admin, ref, text(users), text(groups));
        history(h, gid, vk::Task::resubs_deleted_by_admin, ref, text(users), text(groups));
        // Asked after the history writes, so a transaction that failed without an exception
        // reaching the handlers above still gives an error that names this document.
        if (!bad && tx.failed()) {
            bad = true;
            Answer f = error_fields(vk::tr("Fehler beim Löschen einer Wiedervorlage (Admin)"));
            f.gdocid(gid);
            answer = h.answer(f);
        }
    }
    // One failure undoes the deletions of all entries. A commit that fails has no single entry to
    // blame, so its answer names no document.
    if (bad) {
        tx.rollback();
    } else if (!tx.commit()) {
        answer = h.answer(error_fields(vk::tr("Fehler beim Löschen einer Wiedervorlage (Admin)")));
    }
    h.send(answer);
}

void add_resub(vk::ClassBuilder& b, py::handle m) {
    // The clock of the workflow end files' names.
    b.attr("clock", vk::imported("datetime").attr("datetime").attr("now"));
    resub::add_wfend(b, m);
    resub::add_subscriptions(b, m);
}

}  // namespace kvq
