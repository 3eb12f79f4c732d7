// Absences of users: saved, modified, deleted and read.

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
#include "vk/values.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/wholefile.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/history_tasks.h"

namespace kvq::resub {

namespace {

// What differs between the three changing requests. change_holiday also compares the address of
// the instance it gets with kSave, kModify and kDelete to pick the SQL and the field positions, so
// pass the constants themselves: a copy would match none of them and end up in the delete branch.
struct Holiday {
    const char* request;
    std::size_t fields_min, fields_max;  // allowed field counts
    const char* param_error;
    // Format for the log whose one %s takes the handler's name; used for a failed statement and
    // for a failed commit.
    const char* stmt_log;
    const char* stmt_error;
    const char* done;
    vk::Task task;
};

// Fields are the absent user, the substitute, the start and the end, for example
// "7;9;2024-07-01;2024-07-05".
const Holiday kSave{"reqSaveHoliday",
                    4,
                    4,
                    "Fehler beim Anlegen einer Urlaubsvertretung",
                    "%s Fehler beim Speichern einer Urlaubsvertretung",
                    "Fehler beim Speichern einer Urlaubsvertretung",
                    "reqSaveHoliday ausgeführt",
                    vk::Task::holiday_created};
// As for saving, but with the holid in front, which moves each other field up by one.
const Holiday kModify{"reqModifyHoliday",
                      5,
                      5,
                      "Fehler beim Ändern einer Urlaubsvertretung",
                      "%s Fehler beim Ändern einer Urlaubsvertretung",
                      "Fehler beim Ändern einer Urlaubsvertretung",
                      "reqModifyHoliday ausgeführt",
                      vk::Task::holiday_changed};
// Needs the holid and the absent user; there is no upper limit. Only with exactly four fields are
// the last two taken as the period.
const Holiday kDelete{"reqDeleteHoliday",
                      2,
                      static_cast<std::size_t>(-1),
                      "Fehler beim Löschen einer Urlaubsvertretung",
                      "%s Fehler beim Löschen einer Urlaubsvertretung",
                      "Fehler beim Löschen einer Urlaubsvertretung",
                      "reqDeleteHoliday ausgeführt",
                      vk::Task::holiday_removed};

void change_holiday(py::object self, py::handle m, const Holiday& k) {
    Handler h(self, m);
    h.log.debug((std::string("%s ") + k.request).c_str(), h.name);
    py::object param = h.req().parameter();
    py::list f;
    if (py::isinstance<py::str>(param)) f = vk::split(param, ";");
    // A parameter that is not a string leaves f empty and is refused here, before any field is
    // indexed.
    if (!py::isinstance<py::str>(param) || py::len(f) < k.fields_min || py::len(f) > k.fields_max) {
        h.log.tr(vk::level::ERROR, "%s Fehler bei der Parameterübergabe %s", h.name, param);
        h.send(h.answer(error_fields(vk::tr(k.param_error))));
        return;
    }
    const bool save = &k == &kSave;
    py::object absent_text = f[save ? 0 : 1];
    // Converted because the text "7" would not compare equal to a numeric user id.
    py::object absent = vk::to_int(absent_text);
    py::object me = h.req().userid();
    bool allowed = absent.equal(me);
    // For an existing entry the absent user in the request is only a claim, so the stored owner is
    // checked too: user 7 sending holid 12 with absent user 7 is not allowed by this test when row
    // 12 belongs to user 8. A holid without a row does not change the result.
    if (allowed && !save) {
        py::dict p;
        p["h"] = f[0];
        py::object row =
            h.execute("select userid_src from sys_holiday where holid = :h", p).attr("fetchone")();
        if (!row.is_none() && !py::object(row[py::int_(0)]).equal(me)) allowed = false;
    }
    // Administrators may act for others; the lookup is made only when the user's own right is not
    // enough.
    if (!allowed) allowed = logged_in(h).admin;
    if (!allowed) {
        h.send(h.answer(refusal(ErrorAnswer::denied)));
        return;
    }
    // Both stay empty for a delete without four fields, and the history then gets " - " as its
    // period.
    py::str start(""), end("");
    py::dict p;
    // Bound like the other values, which keeps percent signs out of the SQL text; the delete does
    // not use it.
    p["fmt"] = "%Y-%m-%d";
    std::string sql;
    if (save) {
        start = f[2], end = f[3];
        p["s"] = f[0], p["d"] = f[1], p["a"] = start, p["b"] = end;
        sql =
            "insert into sys_holiday (userid_src, userid_dst, `start`, `end`) values (:s, :d, "
            "str_to_date(:a, :fmt), str_to_date(:b, :fmt))";
    } else if (&k == &kModify) {
        start = f[3], end = f[4];
        p["h"] = f[0], p["s"] = f[1], p["d"] = f[2], p["a"] = start, p["b"] = end;
        sql =
            "update sys_holiday set userid_src = :s, userid_dst = :d, `start` = "
            "str_to_date(:a, :fmt), `end` = str_to_date(:b, :fmt) where holid = :h";
    } else {
        if (py::len(f) == 4) start = f[2], end = f[3];
        p["h"] = f[0];
        sql = "delete from sys_holiday where holid = :h";
    }
    // The change and its history entry together.
    Atomic tx(h);
    try {
        h.execute(sql, p);
    } catch (py::error_already_set& e) {
        // Leaves without commit and before the history call, so a failed statement records
        // nothing.
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, k.stmt_log, h.name);
        h.send(h.answer(error_fields(vk::tr(k.stmt_error))));
        return;
    }
    Answer ok = fields("respOK");
    ok.data(vk::tr(k.done));
    // Built now but sent only after the commit, so that a failed commit can still replace it with
    // the error.
    py::object answer = h.answer(ok);
    py::str period = py::str("%s - %s").attr("__mod__")(py::make_tuple(start, end));
    // A delete names no substitute, since its third field may be missing or be the start date.
    if (&k == &kDelete)
        history(h, py::int_(0), k.task, absent_text, period);
    else
        history(h, py::int_(0), k.task, absent_text, f[save ? 1 : 2], period);
    if (!tx.commit()) {
        h.log.tr(vk::level::ERROR, k.stmt_log, h.name);
        answer = h.answer(error_fields(vk::tr(k.stmt_error)));
    }
    h.send(answer);
}

}  // namespace

// Lists the absences in which the user is either the absent one or the substitute, leaving out
// those already over.
void req_get_holiday(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqGetHoliday", h.name);
    py::object me = h.req().userid();
    auto failed = [&]() {
        h.send(h.answer(error_fields(vk::tr("Fehler beim Ermitteln einer Urlaubsvertretung"))));
    };
    if (me.is_none() || !vk::truthy(me)) {
        h.log.error(trf("%s Fehler bei der Parameterübergabe, request erfordert userid",
                        py::make_tuple(h.name)));
        failed();
        return;
    }
    py::list rows;
    try {
        py::dict p;
        p["userid"] = me;
        // Today as the process sees it. The query compares with >=, so an absence ending on
        // 2024-07-05 is still listed on that day.
        p["enddate"] =
            vk::imported("datetime").attr("date").attr("today")().attr("strftime")("%Y-%m-%d");
        rows =
            py::list(h.execute("select holid, userid_src, userid_dst, `start`, `end` from "
                               "sys_holiday where (userid_src=:userid or userid_dst=:userid) and "
                               "`end`>=:enddate",
                               p)
                         .attr("fetchall")());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Ermitteln einer Urlaubsvertretung",
                       h.name);
        failed();
        return;
    }
    Answer f = fields("respGetHoliday");
    py::object param = h.req().parameter();
    // The word may stand anywhere in the parameter; the type test comes first because the
    // parameter need not be a string.
    bool json = py::isinstance<py::str>(param) && vk::contains(param, py::str("asjson"));
    py::list data;
    for (py::handle r : rows) {
        py::list one;
        for (int i = 0; i < 5; ++i) {
            py::object v = r[py::int_(i)];
            // Columns 3 and 4 are the start and end dates, which JSON has no type for, so they
            // become text such as 2024-07-01.
            one.append(json && i >= 3 ? v.attr("strftime")("%Y-%m-%d") : v);
        }
        data.append(json ? py::object(one) : py::object(py::tuple(one)));
    }
    f.data(data);
    // Marks the answer so that the receiver can tell this form from the one with tuples and date
    // objects.
    if (json) f.parameter("json");
    h.send(h.answer(f));
}

void req_save_holiday(py::object self, py::handle m) { change_holiday(self, m, kSave); }
void req_modify_holiday(py::object self, py::handle m) { change_holiday(self, m, kModify); }
void req_delete_holiday(py::object self, py::handle m) { change_holiday(self, m, kDelete); }

}  // namespace kvq::resub
