// Expiry dates on request and for whole archives: reqCalculateExpiredDate
// (sent by the import program without a session), reqResetDLM, and the two
// internal jobs that the administration save queues.
//
// Rules:
// - reqCalculateExpiredDate is served without a session and can only apply
//   the stored rules; the worker setting `calc_expiry_addresses` (none: any
//   address) names the client addresses that may send it.  Its answer tells
//   whether the date was set only to a client with a session (for documents
//   it may read; others get the answer of a missing document) and to the
//   addresses of that setting; any other client gets one answer for every
//   outcome, so that it cannot learn which documents exist; its work runs
//   after the answer as a job of its own (the same request type without a
//   connection, which only the server queues), so that no time it can
//   measure depends on the document either.
// - The internal jobs never come from a socket (the dispatch refuses them
//   there) and answer nobody.
// - Their statements run one by one without a transaction: a marker left by
//   a job that stopped part-way is completed by the daily lifecycle run.
#include <chrono>
#include <string>
#include <thread>

#include "worker/atomic.h"
#include "core.h"
#include "worker/handler.h"
#include "worker/requests.h"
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

py::object history(vk::Task task, py::object userid) {
    py::object h = vk::doc_class("VelkornHistory")();
    vk::history(h).set_userid(userid);
    vk::history(h).set_taskid(py::int_(vk::code(task)));
    return h;
}

py::object day_text(py::handle date) {
    if (date.is_none()) return py::str("leer");
    return date.attr("strftime")("%d.%m.%Y");
}

void write(const Handler& h, py::object hist, py::object gdocid) {
    vk::proc::write_history(
        h.proc(), {.history = hist, .profile = h.profile, .gdocid = gdocid, .logid = h.name});
}

// The client may send this request without a session when its address is
// listed (or when no list is set).
bool address_allowed(const Handler& h) {
    py::object allowed = vk::worker(h.self, vk::or_none).calc_expiry_addresses();
    if (allowed.is_none()) return true;
    std::string ip;
    try {
        ip = py::str(h.req().sock().attr("getpeername")()[py::int_(0)]).cast<std::string>();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return false;
    }
    py::list entries =
        PyUnicode_Check(allowed.ptr()) ? py::list(vk::split(allowed, ",")) : py::list(allowed);
    for (py::handle a : entries)
        if (py::str(a).attr("strip")().cast<std::string>() == ip) return true;
    return false;
}

// Whether the client's address is one that calc_expiry_addresses names
// (an import host the administrator trusts); false when none is set.
bool listed_sender(const Handler& h) {
    return !vk::worker(h.self, vk::or_none).calc_expiry_addresses().is_none() && address_allowed(h);
}

}  // namespace

namespace {

// Recalculations that answers without a session handed on to the workers
// and that have not run yet, at most so many (a number of this process's
// own queue): beyond it the request does its work itself.
constexpr long kDeferredMost = 256;

// The recalculation of one document: its date from the rules, and a
// history entry when the date changed.  Whether a date was set.
bool recalculate(const Handler& h, py::handle gdocid) {
    // The date before, so that only a change is written to the history: the
    // request needs no session, and a client repeating it would fill the
    // history.
    py::object before = py::none();
    try {
        py::dict p;
        p["g"] = gdocid;
        py::object row =
            h.execute("select expired from sys_doc where gdocid = :g", p).attr("fetchone")();
        if (!row.is_none()) before = row[py::int_(0)];
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace(vk::level::ERROR, e, "%s reqCalculateExpiredDate: Löschdatum nicht lesbar",
                    h.name);
    }
    py::tuple r = vk::proc::recalculate_expired_date(h.proc(), gdocid, h.profile);
    const bool done = vk::truthy(r[0]);
    if (done && !day_text(before).equal(day_text(r[1]))) {
        py::object hist = history(vk::Task::expiry_date_set, py::int_(1));
        vk::history(hist).set_value1(day_text(r[1]));
        write(h, hist, py::reinterpret_borrow<py::object>(gdocid));
    }
    return done;
}

// The recalculation of `id` as a job of its own on this process's workers
// (a request without a connection, which this handler serves without an
// answer); false when it could not be queued.
bool defer(const Handler& h, py::handle id) {
    long& pending = mod().deferred_expiry;
    if (pending >= kDeferredMost) return false;
    try {
        py::object job = h.m.attr("kvqReq")();
        vk::req(job).set_reqtype("reqCalculateExpiredDate");
        vk::req(job).set_profile(h.profile);
        vk::req(job).set_gdocid(id);
        h.server().requestqueue().attr("put")(job);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace(vk::level::ERROR, e, "%s reqCalculateExpiredDate: Auftrag nicht eingereiht",
                    h.name);
        return false;
    }
    ++pending;
    return true;
}

}  // namespace

void req_calculate(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqCalculateExpiredDate", h.name);
    py::object gdocid = h.req().gdocid();
    if (vk::req(h.job, vk::or_none).sock().is_none()) {
        // A recalculation that an answer below handed on: nobody to answer.
        long& pending = mod().deferred_expiry;
        if (pending > 0) --pending;
        if (!recalculate(h, gdocid))
            h.log.info("%s reqCalculateExpiredDate [%s]: kein Löschdatum gesetzt", h.name,
                       log_text(py::str(gdocid)));
        return;
    }
    if (!address_allowed(h)) {
        h.log.warning("%s reqCalculateExpiredDate von nicht zugelassener Adresse abgewiesen",
                      h.name);
        h.send(Answer("respAuthError").userid(0));
        return;
    }
    // Nothing in the answer tells which documents exist: with a session a
    // document the user may not read gets the answer of a missing one (and
    // is not touched); without one every outcome gets the same answer,
    // except for the import hosts that calc_expiry_addresses names.
    const bool session = vk::req(h.job, vk::or_none).has_session();
    py::object id = int_or_none(gdocid);
    if (session && (id.is_none() || !may_read_document(h, id))) {
        h.log.warning("%s reqCalculateExpiredDate: Dokument [%s] nicht lesbar oder nicht vorhanden",
                      h.name, log_text(py::str(gdocid)));
        h.send(refusal().userid(0).gdocid(gdocid));
        return;
    }
    if (!session && !listed_sender(h)) {
        // One answer for every outcome, and its time tells no more: the
        // work is handed on to a job of its own before the answer goes out,
        // so that neither this answer nor a next request on the connection
        // waits for it (whose time would show whether the document exists).
        // Only with too many such jobs waiting is it done here.
        if (!id.is_none() && !defer(h, id) && !recalculate(h, id))
            h.log.info("%s reqCalculateExpiredDate [%s]: kein Löschdatum gesetzt", h.name,
                       log_text(py::str(gdocid)));
        h.send(answer_of("respOK", vk::tr("reqCalculateExpiredDate angenommen"))
                   .userid(0)
                   .gdocid(gdocid));
        return;
    }
    const bool done = recalculate(h, gdocid);
    Answer a = done ? answer_of("respOK", vk::tr("reqCalculateExpiredDate ausgeführt")) : refusal();
    h.send(a.userid(0).gdocid(gdocid));
}

void req_reset(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqResetDLM", h.name);
    py::list pieces = vk::split(h.req().parameter(), ";");
    std::string refused;
    py::object user = h.server().user()[h.profile][h.req().userid()];
    py::object flags = vk::user(user, vk::or_none).flags();
    const bool admin_flag = !flags.is_none() && vk::contains(flags, py::str("admin"));
    for (py::handle piece : pieces) {
        py::object rights = self.attr("check_docrights")(py::arg("gdocid") = to_int(piece));
        if (!admin_flag && !vk::rights(rights).admin()) {
            refused += vk::pformat(py::str("Keine Berechtigung, die Lebensdauer des Dokuments [%s] "
                                           "zurück zu setzen."),
                                   py::make_tuple(piece))
                           .cast<std::string>();
            continue;
        }
        py::object doc = vk::doc_class("VelkornDocument")();
        vk::doc(doc).set_profile(h.profile);
        py::list levels;
        levels.append("base");
        vk::proc::load(h.proc(), doc, piece, levels);
        // The new date and its history entry together.
        Atomic tx(h);
        py::tuple r = vk::proc::reset_expired_date(h.proc(), vk::doc(doc).arcid(),
                                                   vk::doc(doc).gdocid(), h.profile);
        if (vk::truthy(r[0])) {
            py::object hist = history(vk::Task::expiry_date_recalculated, h.req().userid());
            vk::history(hist).set_value1(day_text(r[1]));
            write(h, hist, vk::doc(doc).gdocid());
        }
        if (!tx.commit())
            refused += vk::pformat(py::str("Die Lebensdauer des Dokuments [%s] konnte nicht "
                                           "zurückgesetzt werden."),
                                   py::make_tuple(piece))
                           .cast<std::string>();
        // One intermediate answer after every reset document, also after a
        // refused one: the refusals come together in the final answer.
        if (!h.ask(h.answer(Answer("respPending").userid(0)))) return;
    }
    if (!refused.empty()) {
        h.log.error("%s %s", h.name, refused);
        h.send(Answer("respResetDLMError").userid(0).data(refused).datatype("text"));
    } else {
        h.send(answer_of("respOK", vk::tr("reqResetDLM ausgeführt")).userid(0));
    }
}

namespace {

// ------------------------------------------------------------------ internal jobs

py::object archive_name(const Handler& h, py::handle arcid) {
    try {
        py::object map = h.server().archives()[h.profile];
        if (vk::contains(map, arcid)) return vk::archive(map[arcid]).arcname();
        return py::str("unbekannt");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "%s Fehler beim Abfragen des Archivnamens", h.name);
        return py::str("unbekannt");
    }
}

py::object archive_entry(const Handler& h, vk::Task task, py::handle arcid) {
    py::object hist = history(task, py::int_(1));
    vk::history(hist).set_value1(archive_name(h, arcid));
    vk::history(hist).set_value2(arcid);
    return hist;
}

void pause(const Handler& h) {
    double s = vk::setting(h.self, vk::settings::expiry_job_pause);
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

void recalculate_for_archives(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s recalculate_expired_for_archives", h.name);
    py::list arcids(h.req().parameter());
    if (arcids.empty()) {
        h.log.warning("%s recalculate_expired_for_archives ohne Archive, nichts zu tun", h.name);
        return;
    }
    py::object first = history(vk::Task::lifetime_recalculation_started, h.req().userid());
    vk::history(first).set_value1(py::str(py::int_(py::len(arcids))));
    write(h, first, py::int_(0));
    for (py::handle arcid : arcids) {
        h.log.info("%s Berechne das Löschdatum für Archiv %s", h.name, arcid);
        py::dict p;
        p["arcid"] = arcid;
        py::list rows;
        try {
            rows = vk::db::rows(h.conn, "select gdocid from sys_doc where arcid = :arcid", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Fehler bei der Abfrage der Archive für ein DLM Feld", h.name);
            continue;
        }
        if (rows.empty()) {
            py::object hist = history(vk::Task::lifetime_archive_empty, py::int_(1));
            vk::history(hist).set_value1(py::str(arcid));
            write(h, hist, py::int_(0));
            continue;
        }
        try {
            h.execute("update sys_doc set expired_flags = 1 where arcid = :arcid", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Fehler beim Setzen des recalculate-Flags", h.name);
            continue;
        }
        for (py::handle row : rows) {
            py::object gdocid = row[py::int_(0)];
            h.log.debug("%s Berechne Löschdatum für Dokument [%s] im Archiv %s", h.name, gdocid,
                        arcid);
            py::tuple r = vk::proc::recalculate_expired_date(h.proc(), gdocid, h.profile);
            if (!vk::truthy(r[0])) continue;
            py::object hist = history(vk::Task::expiry_date_set, py::int_(1));
            vk::history(hist).set_value1(day_text(r[1]));
            write(h, hist, gdocid);
        }
        write(h, archive_entry(h, vk::Task::lifetime_archive_recalculated, arcid), py::int_(0));
    }
    pause(h);
    write(h,
          archive_entry(h, vk::Task::lifetime_archive_recalculation_done,
                        arcids[py::len(arcids) - 1]),
          py::int_(0));
    h.log.info("%s Neuberechnung durchgeführt", h.name);
}

namespace {

// The document date plus the archive's lifetime; none for "c", "" and any
// other unit.  Months and years keep the day and fall back to the month's end.
py::object lifetime_end(py::handle date, py::handle duration, py::handle unit) {
    std::string u = PyUnicode_Check(unit.ptr()) ? py::str(unit).cast<std::string>() : std::string();
    py::object delta;
    if (u == "d")
        delta = vk::imported("datetime").attr("timedelta")(py::arg("days") = duration);
    else if (u == "w")
        delta = vk::imported("datetime").attr("timedelta")(py::arg("weeks") = duration);
    else if (u == "m")
        delta = vk::imported("dateutil.relativedelta")
                    .attr("relativedelta")(py::arg("months") = duration);
    else if (u == "y")
        delta = vk::imported("dateutil.relativedelta")
                    .attr("relativedelta")(py::arg("years") = duration);
    else
        return py::none();
    py::object start = py::reinterpret_borrow<py::object>(date);
    py::object dt = vk::imported("datetime").attr("datetime");
    if (PyObject_IsInstance(start.ptr(), dt.ptr()) != 1)  // a plain date counts as midnight
        start = dt.attr("combine")(start, vk::imported("datetime").attr("time")());
    py::object end = start + delta;
    return end.attr("replace")(py::arg("microsecond") = 0);
}

}  // namespace

void set_expired_for_archive(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s set_expired_for_archive", h.name);
    py::object param = h.req().parameter();
    py::object duration = param[py::int_(0)], unit = param[py::int_(1)];
    py::object arcid = h.req().arcid();
    write(h, archive_entry(h, vk::Task::lifetime_archive_recalculating, arcid), py::int_(0));
    py::dict p;
    p["arcid"] = arcid;
    py::list rows;
    try {
        rows = vk::db::rows(
            h.conn,
            "select gdocid, docdate from sys_doc where arcid = :arcid and expired_setby is "
            "null",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "%s Es hat einen Fehler beim Setzen der Dokumentenlebensdauer gegeben",
                        h.name);
        return;
    }
    if (!rows.empty()) {
        py::dict marker;
        marker["name"] = py::str("recalculate_") + py::str(h.name);
        marker["value"] = py::str(arcid);
        try {
            h.execute("insert into sys_config (name, value) values (:name, :value)", marker);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Fehler beim Setzen des Thread-Locks in der sys_config", h.name);
        }
        bool flagged = true;
        try {
            h.execute(
                "update sys_doc set expired_flags = 1 where arcid = :arcid and expired_setby is "
                "null",
                p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Fehler beim Setzen des recalculate-Flags", h.name);
            flagged = false;
        }
        if (flagged) {
            for (py::handle row : rows) {
                py::object gdocid = row[py::int_(0)];
                py::object end = lifetime_end(row[py::int_(1)], duration, unit);
                py::dict u;
                u["g"] = gdocid;
                u["expired"] = end;
                try {
                    h.execute(
                        "update sys_doc set expired = :expired, expired_userid = 1, expired_flags "
                        "= "
                        "null where gdocid = :g",
                        u);
                } catch (py::error_already_set& e) {
                    vk::recover(e);
                    h.log.exception(
                        e, "%s Es hat einen Fehler beim Setzen der Dokumentenlebensdauer gegeben",
                        h.name);
                }
                py::object hist = history(vk::Task::expiry_date_from_lifetime, py::int_(1));
                vk::history(hist).set_value1(day_text(end));
                write(h, hist, gdocid);
            }
            try {
                h.execute("delete from sys_config where name = :name and value = :value", marker);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                h.log.exception(e, "%s Fehler beim Setzen des Thread-Locks in der sys_config",
                                h.name);
            }
        }
    } else {
        py::object hist = history(vk::Task::lifetime_archive_empty, py::int_(1));
        vk::history(hist).set_value1(py::str(arcid));
        write(h, hist, py::int_(0));
    }
    pause(h);
    write(h, archive_entry(h, vk::Task::lifetime_archive_recalculation_done, arcid), py::int_(0));
    h.log.debug("%s set_expired_for_archive done", h.name);
}

void add_dlm_requests(vk::ClassBuilder& b, py::handle) {
    // Client addresses that may send reqCalculateExpiredDate (a list or a
    // comma-separated text); none: any address.
    b.attr("calc_expiry_addresses", py::none());
    // The pause before the closing entry of an archive-wide job (seconds).
}

}  // namespace kvq
