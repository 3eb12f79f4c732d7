// The way of a resubmission entry between its users: completion, forwarding,
// copy (more recipients, or a check-back question) and retraction.
//
// Forwards and questions leave a sys_timerhist entry H that keeps the state
// of the forwarding or asking row; the rows they create carry H's histid.
// A question is stored in one of two forms:
//  - asked by forwarding with option 128: the asker's row keeps its histid
//    (= H.prevhist) and gets status 4|8; H keeps the asker's options;
//  - asked by copy_resub: the asker's row takes H's histid and status 8; H's
//    options carry 128.
// Completion and retraction accept both: a question is known by option 128
// on its row or on H, and the asker's row is looked for where its form puts
// it.
//
// Completion and forwarding read first and write in one transaction; copy
// and retraction run statement by statement and keep what ran.
#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "proc.h"
#include "rights/users.h"
#include "vk/pyutil.h"
#include "workflow/workflow.h"
#include "workflow/timerrows.h"
#include "vk/db.h"
#include "vk/model.h"
#include "vkproc/api.h"

namespace vkp {

namespace wf {

// ------------------------------------------------------------------ rows

// A row as a map of column names to values; raw bytes are decoded with
// `encoding` unless it is none.
py::dict row_map(py::handle r, py::handle encoding) {
    py::dict out;
    for (py::handle kv : r.attr("items")()) {
        py::object v = kv[py::int_(1)];
        if (!encoding.is_none() && (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())))
            v = v.attr("decode")(encoding);
        out[kv[py::int_(0)]] = v;
    }
    return out;
}

long long col(const py::dict& row, const char* name) {
    py::object v = row[name];
    return v.is_none() ? 0 : as_ll(v);
}

bool set_id(py::handle v) { return !v.is_none() && !equals(v, 0); }

// A subject with a prefix; a row without subject gives the prefix alone.
py::str prefixed(const char* prefix, py::handle subject) {
    std::string s = prefix;
    if (!subject.is_none()) s += py::str(subject).cast<std::string>();
    return py::str(s);
}

py::object int_tim_id(py::handle v) {
    return PyLong_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v)
                                 : py::object(py::int_(py::reinterpret_borrow<py::object>(v)));
}

// The reference of the row is what counts: a different one on the object
// (a caller's mistake, or a reference of another resubmission) is replaced.
void adopt_reference(py::handle self, py::handle doc, py::handle ref) {
    py::object given = vk::doc(doc).tim_ref();
    if (!empty_ref(given) && !given.equal(ref))
        logger(self).warning("Referenz %s passt nicht zur Wiedervorlage %s, es wird %s verwendet",
                             given, vk::doc(doc).tim_id(), ref);
    vk::doc(doc).set_tim_ref(ref);
}

// The resubmission a copy or a retraction works on: its timer id (as a
// number) and its profile's database.  False, with the call then answering
// None, for an object that is no resubmission, one without a timer id, or a
// document of the old schema; the document's result is set to false first.
bool resub_of(py::handle self, py::handle doc, py::object& tim_id, Target& t) {
    if (!resub_object(doc)) return false;
    tim_id = vk::doc(doc).tim_id();
    if (tim_id.is_none()) return false;
    t = choose(self, vk::doc(doc).profile());
    vk::doc(doc).set_result(py::bool_(false));
    if (old_schema(vk::doc(doc).version())) return false;
    tim_id = int_tim_id(tim_id);
    return true;
}

}  // namespace wf

namespace {

using namespace wf;

py::str percent(const char* templ, py::handle name, py::handle subject) {
    py::object t = py::str(templ);
    return py::reinterpret_steal<py::str>(PyUnicode_Format(
        t.ptr(), py::make_tuple(name.is_none() ? py::object(py::str(""))
                                               : py::reinterpret_borrow<py::object>(name),
                                subject.is_none() ? py::object(py::str(""))
                                                  : py::reinterpret_borrow<py::object>(subject))
                     .ptr()));
}

// The reference of the row `tim_id`, or none when there is no such row.
// A query failure passes to the caller.
py::object reference_of(py::handle db, py::handle tim_id) {
    py::dict p;
    p["timid"] = tim_id;
    py::object r =
        vk::db::run(db, "select timref from sys_timer where timid = :timid", p).attr("fetchone")();
    return r.is_none() ? py::object(py::none()) : py::object(r[py::int_(0)]);
}

// All rows of reference `ref` by timid (ascending); `encoding` as in row_map.
py::dict rows_by_timid(py::handle rows, py::handle encoding) {
    py::dict out;
    for (py::handle r : rows) {
        py::dict m = row_map(r, encoding);
        out[m["timid"]] = m;
    }
    return out;
}

const char* kAllRows = "select * from sys_timer where timref = :timref order by timid";

py::object hist_table(py::handle prof) {
    bind_table_lazily(prof, "sys_timerhist", "sys_timerhist");
    py::object t = vk::con(prof, vk::or_none).sys_timerhist();
    if (t.is_none()) vk::raise_with(PyExc_ValueError, "the table sys_timerhist is not bound");
    return t;
}

py::object read_hist(py::handle db, py::handle histid) {
    py::dict p;
    p["histid"] = histid;
    py::object r =
        vk::db::run(db, "select * from sys_timerhist where histid = :histid", p).attr("fetchone")();
    return r.is_none() ? py::object(py::none()) : py::object(row_map(r, py::none()));
}

// Recipients as a list: one object that is not a list counts as a list of it.
py::list recipient_list(py::handle recipients) {
    if (PyList_Check(recipients.ptr()) || PyTuple_Check(recipients.ptr()))
        return py::list(py::reinterpret_borrow<py::object>(recipients));
    py::list l;
    l.append(recipients);
    return l;
}

py::object new_group(py::handle id, const py::list& members) {
    py::object g = docmod().attr("VelkornGroup")();
    vk::group(g).set_id(id);
    vk::group(g).set_members(members);
    return g;
}

// The recipient groups of a call: a group of id 0 with the user recipients,
// then the group recipients; objects of other kinds are left out.
py::list recipient_groups(py::handle recipients) {
    py::list users, groups;
    for (py::handle e : recipient_list(recipients)) {
        if (exact(e, "VelkornUser"))
            users.append(e);
        else if (exact(e, "VelkornGroup"))
            groups.append(e);
    }
    py::list out;
    out.append(new_group(py::int_(0), users));
    for (py::handle g : groups) out.append(g);
    return out;
}

py::list timer_rows(const py::dict& base, py::handle groupid, const py::list& members) {
    py::list out;
    for (py::handle m : members) {
        py::dict r = base.attr("copy")();
        r["groupid"] = groupid;
        r["userid_work"] = m;
        out.append(r);
    }
    return out;
}

// The asker's waiting row of a question whose rows carry `dist` and whose
// history entry is `h`: with 128 in H's options (asked by copy) the row of
// the same distribution marked in check-back; otherwise (asked by forward)
// the row of H.prevhist marked in check-back.  Rows `skip` is not asked.
py::object asker_row(const py::dict& rows, py::handle dist, const py::dict& h, py::handle skip) {
    const bool copy_form = col(h, "options") & kQuestion;
    py::object where =
        copy_form ? py::reinterpret_borrow<py::object>(dist) : py::object(h["prevhist"]);
    for (auto kv : rows) {
        py::dict r = py::reinterpret_borrow<py::dict>(kv.second);
        if (py::object(r["timid"]).equal(skip)) continue;
        if (py::object(r["histid"]).equal(where) && (col(r, "status") & kCheckBack)) return r;
    }
    return py::none();
}

// ------------------------------------------------------------------ completion

const char* kDoneRows =
    "select sql_no_cache t.userid_work, t.userid_shed, t.timid, t.timref, t.groupid, t.`date`, "
    "t.gdocid,"
    " ifnull(g.groupname, '') as groupname, ifnull(u.username, '') as username, t.alarm, t.info, "
    "t.`status`,"
    " t.options, t.`comment`, t.wfid, t.required, t.histid"
    " from sys_timer t left join sys_user u on u.userid = t.userid_work"
    " left join sys_group g on g.groupid = t.groupid where t.timref = :timref order by t.timid";

// The steps of setstate_done on one resubmission row (`tim_id`, `doc` the
// workflow object of the request): its rows, the refusals, the new state of
// the row and of the row it returns to, the writes and the answer.
struct SetDone {
    py::object self, doc;
    vk::Logger log;
    Target t;
    py::object tim_id{};
    py::dict rows{}, e{};
    long long status = 0, options = 0;
    bool je = false, question = false, has_hist = false, finished = false;
    py::object dist{};
    long long new_status = 0;
    py::object new_info{}, new_work{}, new_hist{};
    bool give_back = false;
    py::object target{};
    long long target_status = 0;
    py::object h = py::none();
    bool hist_missing = false;

    bool fail(const char* error) {
        vk::doc(doc).set_error(code(error));
        return false;
    }

    // The rows of the resubmission and the request's own row, copied onto
    // the workflow object.
    bool load() {
        try {
            py::object ref = reference_of(t.db, tim_id);
            if (ref.is_none()) return fail("EC_SETSTATEDONEERROR");
            adopt_reference(self, doc, ref);
            py::dict p;
            p["timref"] = ref;
            rows = rows_by_timid(vk::db::run(t.db, kDoneRows, p).attr("fetchall")(), py::none());
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler bei setstate_done");
            return fail("EC_SETSTATEDONEERROR");
        }
        if (!rows.contains(tim_id)) return fail("EC_SETSTATEDONEERROR");
        e = rows[tim_id];
        for (const char* c :
             {"status", "groupid", "userid_work", "userid_shed", "options", "required", "info",
              "comment", "groupname", "username", "date", "alarm", "gdocid"})
            doc.attr(c) = e[c];
        vk::doc(doc).set_userid(e["userid_work"]);
        vk::doc(doc).set_tim_ref(e["timref"]);
        vk::doc(doc).set_wf_id(e["wfid"]);
        vk::workflow(doc).set_hist_id(e["histid"]);
        status = col(e, "status");
        options = col(e, "options");
        return true;
    }

    // A row done meanwhile or waiting for an answer is not set done.
    bool allowed() {
        if (status & kDone) {
            log.warning("Wiedervorlage %s wurde in der Zwischenzeit schon fertig gesetzt", tim_id);
            return fail("EC_RESUBISDONE");
        }
        if (status & kCheckBack) {
            log.warning("Wiedervorlage %s befindet sich in Rückfrage, fertig setzen nicht möglich",
                        tim_id);
            return fail("EC_RESUBINCHECKBACK");
        }
        je = options & kJE;
        question = options & kQuestion;
        dist = e["histid"];
        has_hist = set_id(dist);
        return true;
    }

    // Each individually: finished for all when every other member is done
    // (or, with a required count, enough of them); not while a row of the
    // distribution waits for an answer or a forward's return.  The asker of
    // a question asked by copy shares the question's distribution and is
    // no member of it.
    void for_all() {
        if (!je) return;
        long long others = 0, others_done = 0;
        bool waiting = false;
        for (auto kv : rows) {
            py::dict r = py::reinterpret_borrow<py::dict>(kv.second);
            if (!py::object(r["histid"]).equal(dist)) continue;
            const long long s = col(r, "status");
            if (question && (s & kCheckBack) && !(col(r, "options") & kQuestion)) continue;
            if (s & (kCheckBack | kForwarded)) waiting = true;
            if (py::object(r["timid"]).equal(tim_id)) continue;
            ++others;
            if (s & kDone) ++others_done;
        }
        const long long required = col(e, "required");
        finished = required > 0 ? others_done + 1 >= required : others_done == others;
        if (waiting) finished = false;
    }

    // The row's new state, text and worker.  A question goes back to its
    // asker even without option 2: answering it must not take the asker's
    // waiting row away.
    void new_state() {
        const bool back = (options & kBack) || (question && has_hist);
        const bool by_user = equals(e["groupid"], 0);
        py::object name_a = by_user ? py::object(e["username"]) : py::object(e["groupname"]);
        py::object name_b = by_user || je ? py::object(e["username"]) : py::object(e["groupname"]);
        py::object subject = e["info"];
        new_status = status;
        new_info = subject;
        new_work = e["userid_work"];
        new_hist = dist;
        if (back && has_hist) {
            if (je) {
                give_back = finished;
                if (!finished) new_status |= kDone;
                new_info = percent("Erledigt von %s: %s",
                                   finished ? name_a : py::object(e["username"]), subject);
            } else {
                give_back = true;
                new_info = percent(question ? "Beantwortet von %s: %s" : "Erledigt von %s: %s",
                                   name_a, subject);
            }
        } else if (back) {
            if (py::object(e["userid_work"]).equal(e["userid_shed"])) {
                new_status |= kDone;
            } else {
                new_info = percent(question ? "Beantwortet von %s: %s" : "Erledigt von %s: %s",
                                   name_b, subject);
                if (!je || finished)
                    new_work = e["userid_shed"];
                else
                    new_status |= kDone;
            }
        } else {
            new_status |= kDone;
        }
    }

    // The row that a given-back resubmission returns to (the asker's or the
    // forwarder's waiting row) and its state; a lost history entry is
    // reported.
    void return_target() {
        target = tim_id;
        target_status = new_status;
        if (give_back) {
            try {
                h = read_hist(t.db, dist);
            } catch (py::error_already_set& err) {
                vk::recover(err);
                log.exception(err, "Fehler bei Abfrage der sys_timerhist");
                h = py::none();
            }
            if (!h.is_none()) {
                py::dict hd = h;
                const bool is_question = question || (col(hd, "options") & kQuestion);
                py::object waiting_row;
                if (is_question) {
                    waiting_row = asker_row(rows, dist, hd, tim_id);
                } else {
                    for (auto kv : rows) {
                        py::dict r = py::reinterpret_borrow<py::dict>(kv.second);
                        if (py::object(r["histid"]).equal(hd["prevhist"]) &&
                            (col(r, "status") & kForwarded)) {
                            waiting_row = r;
                            break;
                        }
                    }
                    if (!waiting_row) waiting_row = py::none();
                }
                if (!waiting_row.is_none()) {
                    target = waiting_row["timid"];
                    target_status = col(py::reinterpret_borrow<py::dict>(waiting_row), "status") &
                                    ~(kDone | (is_question ? kCheckBack : kForwarded));
                }
            } else {
                log.warning("Es konnte kein Eintrag in der sys_timerhist mit ID %s gefunden werden",
                            dist);
                new_hist = py::int_(0);
                hist_missing = true;
                vk::doc(doc).set_error(code("EC_RETURNTOSENDERERROR"));
            }
        }
        target_status &= ~kInProgress;
        new_status &= ~kInProgress;
        if (target.equal(tim_id)) target_status = new_status;
    }

    // The writes, in one transaction.  The other rows of the distribution
    // go when it is done as a whole; not when its history entry is lost
    // (the rows of no other distribution go).
    bool write() {
        const bool drop_others = (!je || finished) && !hist_missing;
        Outcome o = in_transaction(
            self, t.db, doc,
            {"Fehler beim Ausführen der Transaction set_statedone",
             "Fehler beim Ausführen der Transaction set_statedone", "EC_SETSTATEDONEERROR"},
            [&] {
                py::dict u;
                u["work"] = new_work;
                u["shed"] = e["userid_shed"];
                u["status"] = py::int_(new_status);
                u["info"] = new_info;
                u["histid"] = new_hist;
                u["timid"] = tim_id;
                vk::db::run(
                    t.db,
                    "update sys_timer set userid_work = :work, userid_shed = :shed, "
                    "`status` = :status, info = :info, histid = :histid where timid = :timid",
                    u);
                after_first_write(self, t.db);
                if (drop_others) {
                    py::dict d;
                    d["timref"] = e["timref"];
                    d["histid"] = new_hist;
                    d["target"] = target;
                    vk::db::run(t.db,
                                "delete from sys_timer where timref = :timref and histid = :histid "
                                "and timid <> :target",
                                d);
                }
                if (!h.is_none()) give_back_rows();
            });
        return o == Outcome::Committed;
    }

    // The row given back to its asker or forwarder, the rows of a group
    // that forwarding took, and the history entry that is used up.
    void give_back_rows() {
        py::dict hd = h;
        py::dict r;
        r["groupid"] = hd["groupid"];
        r["work"] = hd["userid"];
        r["shed"] = hd["shedid"];
        r["status"] = py::int_(target_status);
        r["info"] = new_info;
        r["options"] = py::int_(col(hd, "options") & ~kQuestion);
        r["wfid"] = hd["wfid"];
        r["required"] = hd["required"];
        r["histid"] = hd["prevhist"];
        r["timid"] = target;
        vk::db::run(
            t.db,
            "update sys_timer set groupid = :groupid, userid_work = :work, userid_shed = :shed,"
            " `status` = :status, info = :info, options = :options, wfid = :wfid, required = "
            ":required,"
            " histid = :histid where timid = :timid",
            r);
        // A forward out of a one-for-all group gives the group its rows
        // back (forwarding took them).  A question asked by copy left them
        // in place.
        if (!equals(hd["groupid"], 0) && !(col(hd, "options") & kJE) &&
            !(col(hd, "options") & kQuestion)) {
            py::dict g;
            g["groupid"] = hd["groupid"];
            g["userid"] = hd["userid"];
            py::list back_rows;
            for (py::handle m :
                 vk::db::rows(t.db,
                              "select userid from sys_groupuser where groupid = :groupid"
                              " and userid <> :userid",
                              g)) {
                py::dict n;
                n["timref"] = e["timref"];
                n["gdocid"] = e["gdocid"];
                n["groupid"] = hd["groupid"];
                n["userid_work"] = m[py::int_(0)];
                n["userid_shed"] = hd["shedid"];
                n["status"] = py::int_(target_status);
                n["date"] = e["date"].is_none() ? py::object(py::none()) : seconds_text(e["date"]);
                n["alarm"] =
                    e["alarm"].is_none() ? py::object(py::none()) : seconds_text(e["alarm"]);
                n["options"] = hd["options"];
                n["info"] = new_info;
                n["comment"] = e["comment"];
                n["wfid"] = hd["wfid"];
                n["required"] = hd["required"];
                n["histid"] = hd["prevhist"];
                back_rows.append(n);
            }
            if (back_rows.size() > 0) insert_rows(t.db, timer_table(t.prof), back_rows);
        }
        py::dict dh;
        dh["histid"] = hd["histid"];
        vk::db::run(t.db, "delete from sys_timerhist where histid = :histid", dh);
    }

    // The answer: whether no row of the resubmission is open any more.
    bool result() {
        try {
            py::dict p;
            p["timref"] = e["timref"];
            py::object n =
                vk::db::run(
                    t.db,
                    "select count(*) from sys_timer where timref = :timref and (`status` & 4) = 0",
                    p)
                    .attr("scalar")();
            vk::doc(doc).set_result(py::bool_(as_ll(n) == 0));
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler bei Abfrage der sys_timer");
            return fail("EC_SETSTATEDONEERROR");
        }
        return true;
    }
};

}  // namespace

py::object setstate_done(py::object self, py::object doc) {
    vk::Logger log = logger(self);
    log.debug("setstate_done");
    if (!instance_of(doc, "VelkornWorkflow")) return py::none();
    py::object tim_id = vk::doc(doc).tim_id();
    if (tim_id.is_none()) {
        vk::doc(doc).set_error(code("EC_NOTIMID"));
        return py::none();
    }
    if (old_schema(vk::doc(doc).version())) {
        vk::doc(doc).set_error(code("EC_VERSIONNOTSUPPORTED"));
        return py::none();
    }
    SetDone d{self, doc, log, choose(self, vk::doc(doc).profile())};
    vk::doc(doc).set_result(py::bool_(false));
    d.tim_id = int_tim_id(tim_id);
    if (!d.load() || !d.allowed()) return py::none();
    d.for_all();
    d.new_state();
    d.return_target();
    if (!d.write() || !d.result()) return py::none();
    return py::bool_(true);
}

namespace {

// The values the new rows of a forwarding or a copy of row `r` share: sent
// by `shed`, in state `status`, under the history entry `hist_id`.
py::dict new_rows_base(py::handle doc, const py::dict& r, py::handle shed, py::handle status,
                       long long options, py::handle info, py::handle comment, py::handle count,
                       py::handle hist_id) {
    py::dict base;
    base["timref"] = vk::doc(doc).tim_ref();
    base["gdocid"] = r["gdocid"];
    base["groupid"] = py::int_(0);
    base["userid_work"] = py::int_(0);
    base["userid_shed"] = shed;
    base["status"] = status;
    base["date"] = r["date"];
    base["alarm"] = r["alarm"];
    base["options"] = py::int_(options);
    base["info"] = info;
    base["comment"] = comment;
    base["wfid"] = r["wfid"];
    base["required"] = count;
    base["histid"] = hist_id;
    return base;
}

// ------------------------------------------------------------------ forwarding

// A forwarding: the forwarded row `f` among the rows of its reference, and
// what the new rows take.
struct Forwarding {
    Target t;
    py::object tim_id;
    py::dict rows, f;
    long long f_options = 0, new_options = 0;
    bool question = false;
    py::object count, info, comment;
    py::object timers, hists;  // the bound tables
    py::list groups;
};

// The rows of the document's reference by timid; null when they cannot be
// read.
py::object reference_rows(const Target& t, py::handle doc, const vk::Logger& log) {
    try {
        py::dict p;
        p["timref"] = vk::doc(doc).tim_ref();
        return rows_by_timid(vk::db::run(t.db, kAllRows, p).attr("fetchall")(), py::none());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler bei forward_resub");
        return py::object();
    }
}

// A step for each on its own is forwarded only while no row of the group is
// done; true (refused) also when that cannot be read.
bool group_has_done_rows(const Target& t, py::handle doc, const vk::Logger& log) {
    try {
        py::dict p;
        p["timref"] = vk::doc(doc).tim_ref();
        p["groupid"] = vk::doc(doc).groupid();
        py::object n =
            vk::db::run(t.db,
                        "select count(*) from sys_timer where timref = :timref and groupid = "
                        ":groupid"
                        " and (`status` & 8) = 8",
                        p)
                .attr("scalar")();
        return as_ll(n) > 0;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler bei forward_resub");
        return true;
    }
}

// The history entry of the forwarded step; its id.
py::object forward_history(const Forwarding& fw, py::handle doc) {
    py::dict hrow;
    hrow["timref"] = vk::doc(doc).tim_ref();
    hrow["groupid"] = fw.f["groupid"];
    hrow["userid"] = fw.f["userid_work"];
    hrow["shedid"] = fw.f["userid_shed"];
    hrow["options"] = fw.f["options"];
    hrow["wfid"] = fw.f["wfid"];
    hrow["required"] = fw.f["required"];
    hrow["prevhist"] = fw.f["histid"];
    py::list one;
    one.append(hrow);
    return insert_rows(fw.t.db, fw.hists, one).attr("lastrowid");
}

// The forwarded row is done (or waits for the answer to its question); in
// a step for all, the group's other rows of that step go.
void close_forwarded(const Forwarding& fw, py::handle doc) {
    py::dict u;
    u["bits"] = py::int_(fw.question ? (kDone | kCheckBack) : (kDone | kForwarded));
    u["timid"] = fw.tim_id;
    vk::db::run(fw.t.db, "update sys_timer set `status` = `status` | :bits where timid = :timid",
                u);
    if (fw.f_options & kJE) return;
    py::list ids;
    for (auto kv : fw.rows) {
        py::dict r = py::reinterpret_borrow<py::dict>(kv.second);
        if (!py::object(r["histid"]).equal(fw.f["histid"]) ||
            py::object(r["timid"]).equal(fw.tim_id))
            continue;
        ids.append(r["timid"]);
    }
    if (ids.empty()) return;
    py::dict d;
    std::string in = vk::db::in_list("id", ids, d);
    d["timref"] = vk::doc(doc).tim_ref();
    vk::db::run(fw.t.db, "delete from sys_timer where timref = :timref and timid in (" + in + ")",
                d);
}

// The writes of a forwarding; true when a row for a recipient was written.
bool write_forwarding(py::handle self, const Forwarding& fw, py::handle doc) {
    py::object hist_id = forward_history(fw, doc);
    after_first_write(self, fw.t.db);
    py::dict base = new_rows_base(doc, fw.f, fw.f["userid_work"], vk::doc(doc).status(),
                                  fw.new_options, fw.info, fw.comment, fw.count, hist_id);
    bool inserted = false;
    for (py::handle g : fw.groups) {
        py::list members = vk::proc::resolve_group(fw.t.prof, g);
        if (members.size() == 0) continue;
        insert_rows(fw.t.db, fw.timers, timer_rows(base, vk::group(g).id(), members));
        inserted = true;
    }
    if (inserted) close_forwarded(fw, doc);
    return inserted;
}

}  // namespace

py::object forward_resub(py::object self, py::object doc, py::object recipients, py::object options,
                         py::object required) {
    vk::Logger log = logger(self);
    log.debug("forward_resub");
    const py::bool_ refused(false);
    if (!resub_object(doc)) return refused;
    Forwarding fw;
    fw.tim_id = vk::doc(doc).tim_id();
    if (fw.tim_id.is_none() || old_schema(vk::doc(doc).version())) return refused;
    fw.t = choose(self, vk::doc(doc).profile());
    vk::doc(doc).set_result(py::bool_(false));
    fw.tim_id = int_tim_id(fw.tim_id);

    try {
        py::object ref = reference_of(fw.t.db, fw.tim_id);
        if (ref.is_none()) return refused;
        adopt_reference(self, doc, ref);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler bei forward_resub");
        return refused;
    }
    py::object rows = reference_rows(fw.t, doc, log);
    if (!rows) return py::none();
    fw.rows = rows;
    if (!fw.rows.contains(fw.tim_id)) return refused;
    fw.f = fw.rows[fw.tim_id];
    const py::dict& f = fw.f;
    vk::doc(doc).set_groupid(f["groupid"]);
    vk::doc(doc).set_status(f["status"]);
    vk::workflow(doc).set_hist_id(f["histid"]);
    fw.f_options = col(f, "options");
    fw.new_options = (options.is_none() ? fw.f_options : as_ll(options)) | (fw.f_options & kBack);
    vk::doc(doc).set_options(py::int_(fw.new_options));
    fw.count = required.is_none() ? py::object(f["required"]) : required;
    if ((col(f, "status") & kCheckBack) || (fw.f_options & kQuestion)) {
        vk::doc(doc).set_error(code("EC_RESUBINCHECKBACK"));
        return refused;
    }
    if (!(fw.new_options & kJE) && group_has_done_rows(fw.t, doc, log)) return refused;
    fw.question = fw.new_options & kQuestion;
    if (fw.question) fw.new_options = (fw.new_options | kBack) & ~kJE;
    vk::doc(doc).set_options(py::int_(fw.new_options));
    vk::doc(doc).set_status(py::int_(col(f, "status") & ~kInProgress));
    fw.timers = timer_table(fw.t.prof);
    fw.hists = hist_table(fw.t.prof);
    fw.groups = recipient_groups(recipients);
    fw.info = vk::workflow(doc, vk::or_none).info();
    if (fw.info.is_none()) fw.info = prefixed("FW: ", f["info"]);
    fw.comment = vk::workflow(doc, vk::or_none).comment();
    if (fw.comment.is_none()) fw.comment = f["comment"];

    bool inserted = false;
    Outcome o = in_transaction(self, fw.t.db, doc,
                               {"Fehler beim Ausführen der Transaction forward_resub",
                                "Fehler bei forward_resub", "EC_FORWARDRESUBERROR"},
                               [&] { inserted = write_forwarding(self, fw, doc); });
    if (o != Outcome::Committed) return py::none();
    return py::bool_(inserted);
}

namespace {

// ------------------------------------------------------------------ copy and check-back

// Runs a read; a failure is logged and the read runs once more through the
// profile's retry, whose failure reaches the caller.
py::object read_with_retry(py::handle self, const Target& t, const std::string& text,
                           const py::dict& params, bool all) {
    return vk::db::retried(
        t.prof, t.db, vk::db::statement(text, params),
        all ? vk::db::Fetch::All : vk::db::Fetch::One,
        [&](py::error_already_set& e) { logger(self).exception(e, "Fehler bei copy_resub"); });
}

// The one recipient a question goes to: the first user (as a group of id 0)
// or group among the recipients.
py::list question_recipient(py::handle recipients) {
    py::list groups;
    for (py::handle r : recipient_list(recipients)) {
        if (exact(r, "VelkornUser")) {
            py::list one;
            one.append(r);
            groups.append(new_group(py::int_(0), one));
            break;
        }
        if (exact(r, "VelkornGroup")) {
            groups.append(r);
            break;
        }
    }
    return groups;
}

// The history entry of a copy to one more group: for a question a new entry
// of the asking row, else a copy of the entry `hist_id` names.  Its id, or
// `hist_id` as it was when it could not be written.
py::object copy_history(const Target& t, py::handle doc, const py::dict& e, py::handle hists,
                        py::object hist_id, bool ask, const vk::Logger& log) {
    if (!ask && !set_id(hist_id)) return hist_id;
    py::list one;
    py::dict c;
    if (ask) {
        py::dict h;
        h["timref"] = vk::doc(doc).tim_ref();
        h["groupid"] = e["groupid"];
        h["userid"] = e["userid_work"];
        h["shedid"] = e["userid_shed"];
        h["options"] = py::int_(col(e, "options") | kQuestion);
        h["wfid"] = e["wfid"];
        h["required"] = e["required"];
        h["prevhist"] = e["histid"];
        one.append(h);
    } else {
        c["histid"] = hist_id;
    }
    try {
        if (ask) return insert_rows(t.db, hists, one).attr("lastrowid");
        return vk::db::run(t.db,
                           "insert into sys_timerhist (timref, groupid, userid, shedid, options, "
                           "wfid,"
                           " required, prevhist) select timref, groupid, userid, shedid, options, "
                           "wfid,"
                           " required, prevhist from sys_timerhist where histid = :histid",
                           c)
            .attr("lastrowid");
    } catch (py::error_already_set& err) {
        vk::recover(err);
        log.exception(err, "Fehler bei copy_resub");
        return hist_id;
    }
}

// The asking row waits for the answer under the question's history entry.
void mark_asking_row(const Target& t, py::handle doc, const py::dict& e, py::handle hist_id,
                     py::handle tim_id, const vk::Logger& log) {
    vk::doc(doc).set_status(py::int_(col(e, "status") | kCheckBack));
    py::dict u;
    u["status"] = vk::doc(doc).status();
    u["options"] = vk::doc(doc).options();
    u["histid"] = hist_id;
    u["timid"] = tim_id;
    try {
        vk::db::run(t.db,
                    "update sys_timer set `status` = :status, options = :options, histid = :histid"
                    " where timid = :timid",
                    u);
    } catch (py::error_already_set& err) {
        vk::recover(err);
        log.exception(err, "Fehler bei copy_resub");
    }
}

py::object copy_resub(py::object self, py::object doc, py::object recipients, py::object options,
                      py::object required, py::object callback) {
    vk::Logger log = logger(self);
    log.debug("copy_resub");
    py::object tim_id;
    Target t;
    if (!resub_of(self, doc, tim_id, t)) return py::none();

    py::dict p;
    p["timid"] = tim_id;
    py::object found =
        read_with_retry(self, t, "select timref from sys_timer where timid = :timid", p, false);
    if (found.is_none()) return py::none();
    adopt_reference(self, doc, found[py::int_(0)]);
    py::dict rp;
    rp["timref"] = vk::doc(doc).tim_ref();
    py::dict rows =
        rows_by_timid(read_with_retry(self, t, kAllRows, rp, true), vk::con(t.prof).db_encoding());
    if (!rows.contains(tim_id)) return py::none();
    py::dict e = rows[tim_id];
    vk::doc(doc).set_groupid(e["groupid"]);
    vk::doc(doc).set_status(e["status"]);
    vk::doc(doc).set_options(e["options"]);
    py::object count = required.is_none() ? py::object(e["required"]) : required;
    py::object hist_id = e["histid"];
    py::object timers = timer_table(t.prof), hists = hist_table(t.prof);
    const bool ask = vk::truthy(callback);
    long long new_options = options.is_none() ? 0 : as_ll(options);
    const py::list groups = ask ? question_recipient(recipients) : recipient_groups(recipients);

    bool asked = false;
    for (py::handle g : groups) {
        py::list members = vk::proc::resolve_group(t.prof, g);
        if (members.size() == 0) continue;
        hist_id = copy_history(t, doc, e, hists, hist_id, ask, log);
        py::object subject = e["info"];
        if (ask) {
            subject = prefixed("Rückfrage: ", e["info"]);
            new_options |= kQuestion;
        }
        py::dict base = new_rows_base(doc, e, e["userid_shed"], e["status"], new_options, subject,
                                      e["comment"], count, hist_id);
        try {
            insert_rows(t.db, timers, timer_rows(base, vk::group(g).id(), members));
            asked = true;
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler bei copy_resub");
        }
    }
    // The asking row waits only when a question went out: marked without
    // one, it could be neither completed nor forwarded.
    if (ask && asked) mark_asking_row(t, doc, e, hist_id, tim_id, log);
    return py::bool_(true);
}

}  // namespace

void add_resub_flow(vk::ClassBuilder& b) {
    b.def("copy_resub", &copy_resub, py::arg("_doc"), py::arg("recipients"), py::arg("options") = 0,
          py::arg("required") = py::none(), py::arg("callback") = false);
    b.def("retract_resub", &wf::retract_resub, py::arg("_doc"));
}

}  // namespace vkp
