// Document subscriptions: reqDocAbo, reqDeleteAbo and check_abo.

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
#include "vk/values.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/wholefile.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq::resub {

namespace {

// Document ids of a subscription parameter, all converted before anything
// is written.
py::list ids_of(py::handle pieces) {
    py::list out;
    for (py::handle p : pieces) out.append(vk::to_int(p));
    return out;
}

// One statement per document id for the requesting user (and the comment
// `info` when set), each followed by its history entry, all in one
// transaction; the first failure answers with its id, ends the list and
// takes back what the ids before it wrote.  Sends the one answer.
void store_each(const Handler& h, const py::list& ids, const char* done, const char* sql,
                py::object info, const char* log_text, const char* error_text, vk::Task task) {
    // The success answer is formed up front and only refuse() replaces it, so both outcomes reach
    // the single send at the end.
    Answer ok = fields("respOK");
    ok.data(vk::tr(done));
    py::object answer = h.answer(ok);
    auto refuse = [&](py::handle id) {
        Answer f = error_fields(trf(error_text, py::make_tuple(id)));
        f.gdocid(id);
        answer = h.answer(f);
    };
    Atomic tx(h);
    bool bad = false;
    py::object last = py::none();
    for (py::handle id : ids) {
        // Kept outside the loop for the refusal. With ids 7, 8, 9 and a failure at 8, the answer
        // names 8 and 9 is not tried; if all three pass and the commit fails, it names 9.
        last = py::reinterpret_borrow<py::object>(id);
        py::dict p;
        p["g"] = id;
        p["u"] = h.req().userid();
        // An empty py::object tests false, while one holding None tests true. The delete statement
        // has no :i, so its caller passes the empty object and the parameter is left out.
        if (info) p["i"] = info;
        try {
            h.execute(sql, p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.trace_tr(vk::level::ERROR, e, log_text, h.name, id);
            bad = true;
            break;
        }
        history(h, id, task, info);
        // The assignment is meant: a history entry that failed without throwing shows only in the
        // transaction's state, and `bad` then keeps the commit below from being tried.
        if ((bad = tx.failed())) break;
    }
    if (bad || !tx.commit()) refuse(last);
    h.send(answer);
}

}  // namespace

// The parameter is the comment followed by the ids: "Bitte lesen;12;15" subscribes to 12 and 15
// with the comment "Bitte lesen". The comment itself must not hold a semicolon, or its rest would
// be read as an id.
void req_doc_abo(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqDocAbo", h.name);
    py::list parts = vk::split(h.req().parameter(), ";");
    py::object comment = parts[0];
    parts.attr("pop")(0);
    py::list ids = ids_of(parts);
    // A subscriber is told about changes of the document: only a reader
    // subscribes.
    for (py::handle id : ids) {
        // All ids are checked before store_each() starts, so one unreadable document refuses the
        // whole request and nothing is written, not even for the readable ids before it.
        if (vk::rights(self.attr("check_docrights")(py::arg("gdocid") = id)).may_read()) continue;
        Answer f = refusal(ErrorAnswer::denied);
        f.userid(0);
        f.gdocid(id);
        h.send(h.answer(f));
        return;
    }
    // Subscribing again is no error: where the row clashes with a unique key, only its comment is
    // replaced.
    store_each(h, ids, "reqDocAbo ausgeführt",
               "insert into sys_abo (gdocid, userid, info) values (:g, :u, :i) "
               "on duplicate key update info = values(info)",
               comment, "%s Fehler beim Speichern eines Abonnements [%s]",
               "Fehler beim Speichern eines Abonnements [%s]", vk::Task::subscribed);
}

// Here the parameter holds ids only, with no comment in front. No read right is asked for, because
// the statement is bound to the requesting user's own rows.
void req_delete_abo(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqDeleteAbo", h.name);
    py::list ids = ids_of(vk::split(h.req().parameter(), ";"));
    store_each(h, ids, "reqDeleteAbo ausgeführt",
               "delete from sys_abo where gdocid = :g and userid = :u", py::object(),
               "%s Fehler beim Löschen eines Abonnements [%s]",
               "Fehler beim Löschen eines Abonnements [%s]", vk::Task::unsubscribed);
}

namespace {

// Tells the subscribers of changed documents: one resubmission for each subscription found, except
// those of the user who made the request. Failures are logged and not reported to the caller.
void check_abo(py::object self, py::object gdocids, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s check_abo", h.name);
    py::list ids;
    if (py::isinstance<py::list>(gdocids) || py::isinstance<py::tuple>(gdocids))
        ids = py::list(gdocids);
    else
        ids.append(vk::to_int(gdocids));
    py::list texts;
    for (py::handle id : ids) texts.append(py::str(id));
    py::str idtext = vk::join(",", texts);
    // Without this return the statement would contain "in ()", which is a syntax error in SQL.
    if (py::len(ids) == 0) return;
    py::dict p;
    // The placeholders go into the statement's text and the ids into `p`, so no id is pasted into
    // the SQL. "me" joins the same dict and must stay distinct from the names formed from "g".
    std::string marks = vk::db::in_list("g", ids, p);
    py::object me = h.req().userid();
    p["me"] = me;
    py::object rows;
    try {
        // The left join keeps a subscription whose user has no sys_user row; its display name is
        // then null, which the history entry below allows for.
        rows = h.execute(
                    "select a.gdocid, a.userid, a.info, u.displayname from sys_abo a left join "
                    "sys_user u on u.userid = a.userid where a.gdocid in (" +
                        marks + ") and a.userid <> :me",
                    p)
                   .attr("fetchall")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Abfragen der sys_abo [%s]\n", h.name,
                       idtext);
        return;
    }
    py::object wfcls = doc_class("VelkornWorkflow");
    for (py::handle r : rows) {
        py::object g = r[py::int_(0)], uid = r[py::int_(1)];
        if (uid.equal(me)) continue;
        // A fresh object for each row, since the document, comment and recipient belong to one
        // subscription.
        py::object wf = wfcls();
        vk::workflow(wf).set_gdocid(g);
        vk::workflow(wf).set_info("Dieses abonnierte Dokument wurde geändert");
        vk::workflow(wf).set_comment(r[py::int_(2)]);
        vk::workflow(wf).set_profile(h.profile);
        py::list recips;
        recips.append(uid);
        py::object ref = vk::proc::create_resub(vk::worker(self).kvqWorkflow(), wf, recips,
                                                vk::workflow(wf).info(), vk::workflow(wf).comment(),
                                                py::int_(256));
        // A resubmission that could not be created is logged, and the loop goes on with the next
        // subscriber.
        if (vk::truthy(ref)) {
            py::object display = r[py::int_(3)];
            // str(None) would put the word "None" into the history, so a null name becomes an
            // empty text.
            history(h, g, vk::Task::subscription_resub_created,
                    display.is_none() ? py::str("") : py::str(display));
        } else {
            h.log.error(trf("%s Wiedervorlage konnte nicht angelegt werden [%s]\n",
                            py::make_tuple(h.name, g)));
        }
    }
}

}  // namespace

// The lambda keeps `m` as a plain handle, which holds no reference: the module has to outlive the
// method bound here.
void add_subscriptions(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "check_abo", [m](py::object self, py::object ids) { check_abo(self, ids, m); },
        py::arg("gdocids"));
}

}  // namespace kvq::resub
