// Taking a resubmission back: the row before its distribution comes back,
// or it goes back to its sender.
#include <Python.h>

#include <string>

#include "vk/db.h"
#include "vk/model.h"
#include "workflow/timerrows.h"
#include "workflow/workflow.h"

namespace vkp::wf {

namespace {

// Taking a resubmission back: its row, the history entry of the
// distribution it came from, and what taking it back writes.  Statements
// run one by one; a failing one ends the call (its step answers false) and
// those before it stay in effect.
struct Retraction {
    Target t;
    vk::Logger log;
    py::object tim_id, write_id, dist;
    py::dict e;                 // the row
    py::object h = py::none();  // the history entry, as a map
    long long status = 0, options = 0;
    bool own_question = false;
    py::str subject;

    py::object step(const std::string& text, const py::dict& params) const {
        try {
            return vk::db::run(t.db, text, params);
        } catch (py::error_already_set& err) {
            vk::recover(err);
            log.exception(err, "Fehler bei retract_resub");
            return py::none();
        }
    }

    // The row; the document takes its reference and group.
    bool read_row(py::handle self, py::handle doc) {
        py::dict p;
        p["timid"] = tim_id;
        py::object res = step("select * from sys_timer where timid = :timid", p);
        if (res.is_none()) return false;
        py::object row = res.attr("fetchone")();
        if (row.is_none()) return false;
        e = row_map(row, vk::con(t.prof).db_encoding());
        adopt_reference(self, doc, e["timref"]);
        vk::doc(doc).set_groupid(e["groupid"]);
        write_id = tim_id;
        status = col(e, "status");
        options = col(e, "options");
        dist = e["histid"];
        subject = prefixed("Zurück: ", e["info"]);
        return true;
    }

    // The history entry of the distribution the row came from.
    bool read_distribution() {
        if (!set_id(dist)) return true;
        status &= ~kCheckBack;
        py::dict hp;
        hp["histid"] = dist;
        py::object hr = step("select * from sys_timerhist where histid = :histid", hp);
        if (hr.is_none()) return false;
        py::object r = hr.attr("fetchone")();
        if (!r.is_none()) h = row_map(r, py::none());
        return true;
    }

    // The asker of a question asked by forwarding keeps his histid: his
    // question is the newest history entry that leads back to his row and
    // whose rows are questions.
    bool find_own_question() {
        if (!(col(e, "status") & kCheckBack) ||
            (!h.is_none() && (col(py::reinterpret_borrow<py::dict>(h), "options") & kQuestion)))
            return true;
        py::dict q;
        q["timref"] = e["timref"];
        q["histid"] = e["histid"];
        q["userid"] = e["userid_work"];
        py::object qr = step(
            "select h.* from sys_timerhist h where h.timref = :timref and h.prevhist = :histid"
            " and h.userid = :userid and exists (select 1 from sys_timer t where t.timref = "
            "h.timref"
            " and t.histid = h.histid and (t.options & 128) = 128) order by h.histid desc limit 1",
            q);
        if (qr.is_none()) return false;
        py::object r = qr.attr("fetchone")();
        if (!r.is_none()) {
            h = row_map(r, py::none());
            dist = h["histid"];
            own_question = true;
            status = col(e, "status") & ~(kCheckBack | kDone);
            options = col(py::reinterpret_borrow<py::dict>(h), "options") & ~kQuestion;
        }
        return true;
    }

    // A question's answer goes back to the asker's row.
    bool find_asker(const py::dict& hd) {
        const bool copy_form = col(hd, "options") & kQuestion;
        if (own_question || (!copy_form && !(options & kQuestion))) return true;
        options = col(hd, "options") & ~kQuestion;
        py::dict a;
        a["timref"] = e["timref"];
        a["histid"] = copy_form ? py::object(dist) : py::object(hd["prevhist"]);
        py::object ar = step(
            "select timid, `status` from sys_timer where timref = :timref and histid = :histid"
            " and (`status` & 8) = 8 order by timid limit 1",
            a);
        if (ar.is_none()) return false;
        py::object asker = ar.attr("fetchone")();
        if (!asker.is_none()) {
            status = as_ll(asker[py::int_(1)]) & ~(kCheckBack | kDone);
            write_id = asker[py::int_(0)];
        }
        return true;
    }

    // The row before the distribution comes back; the distribution's entry
    // and its other rows go.
    bool undo_distribution() {
        py::dict hd = h;
        if (!find_asker(hd)) return false;
        py::dict u;
        u["status"] = py::int_(status);
        u["groupid"] = hd["groupid"];
        u["work"] = hd["userid"];
        u["shed"] = hd["shedid"];
        u["options"] = py::int_(options);
        u["wfid"] = hd["wfid"];
        u["required"] = hd["required"];
        u["histid"] = hd["prevhist"];
        u["info"] = subject;
        u["timid"] = write_id;
        if (step("update sys_timer set `status` = :status, groupid = :groupid, userid_work = :work,"
                 " userid_shed = :shed, options = :options, wfid = :wfid, required = :required, "
                 "histid = :histid,"
                 " info = :info where timid = :timid",
                 u)
                .is_none())
            return false;
        py::dict dh;
        dh["histid"] = dist;
        if (step("delete from sys_timerhist where histid = :histid", dh).is_none()) return false;
        py::dict d;
        d["timref"] = e["timref"];
        d["histid"] = dist;
        d["timid"] = write_id;
        return !step(
                    "delete from sys_timer where timref = :timref and histid = :histid and timid "
                    "<> "
                    ":timid",
                    d)
                    .is_none();
    }

    // Without a distribution the row goes back to its sender.
    bool hand_back() {
        if (py::object(e["userid_work"]).equal(e["userid_shed"])) return false;
        py::dict u;
        u["work"] = e["userid_shed"];
        u["info"] = subject;
        u["timid"] = tim_id;
        if (step("update sys_timer set userid_work = :work, info = :info where timid = :timid", u)
                .is_none())
            return false;
        if (options & kJE) return true;
        // the other rows of its group in its own distribution only
        py::dict d;
        d["timref"] = e["timref"];
        d["groupid"] = e["groupid"];
        d["histid"] = dist;
        d["timid"] = tim_id;
        return !step(
                    "delete from sys_timer where timref = :timref and groupid = :groupid and "
                    "histid = :histid"
                    " and timid <> :timid",
                    d)
                    .is_none();
    }
};

}  // namespace

py::object retract_resub(py::object self, py::object doc) {
    vk::Logger log = logger(self);
    log.debug("retract_resub");
    Retraction r;
    r.log = log;
    if (!resub_of(self, doc, r.tim_id, r.t)) return py::none();
    if (!r.read_row(self, doc) || !r.read_distribution() || !r.find_own_question())
        return py::none();
    const bool done = r.h.is_none() ? r.hand_back() : r.undo_distribution();
    return done ? py::object(py::bool_(true)) : py::object(py::none());
}

}  // namespace vkp::wf
