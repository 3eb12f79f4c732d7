// Holiday substitutes of the profile's directory readers (see holidays.h).
#include "rights/holidays.h"

#include <Python.h>

#include <optional>
#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "proc.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/treewalk.h"

namespace vkp {

namespace {

// Collects the users for whom somebody stands in during a period. get_holidaylist puts the user
// himself into a list, fills in today for a missing bound and hands the list to _add_holidayuser,
// which extends it in place. That method walks from substitute to absent user with
// vk::walk_depth_first: one callback queries the absences of a user, the other decides whether the
// absent user is listed and followed. The kind of the starting value, id or object, decides the
// kind of all entries.
py::object as_datetime(py::object v) {
    const Mod& t = mod();
    // A datetime is also a date in Python, so it has to be tested first; otherwise its time of day
    // would be replaced by midnight. A plain date becomes midnight of that day, and other values
    // pass unchanged.
    if (py::isinstance(v, t.datetime_cls)) return v;
    if (py::isinstance(v, t.date_cls))
        return t.datetime_cls.attr(VK_NAME("combine"))(v, t.time_cls());
    return v;
}

// The version may be a number or a text, hence the mixed comparison. An object without a version
// matches none of the three and uses the newer table.
bool old_holiday_table(py::handle self) {
    py::object v = py::getattr(self, VK_NAME("version"), py::none());
    return v.equal(py::int_(3)) || v.equal(py::int_(35)) || v.equal(py::str("3.0"));
}

// Appends to `ret` everyone for whom `userid` stands in, depth first: each
// user found is followed at once by those for whom he in turn stands in.
// An explicit stack and the set of ids already listed keep a cycle of
// substitutes or a long chain from looping or exhausting the stack.
py::list add_holidayuser(py::object self, py::list ret, py::object userid, py::object start,
                         py::object end, py::object db_in, py::object get_id, py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return ret;
    const py::object& db = scope.db();
    const bool ids = vk::truthy(get_id);
    const bool old = old_holiday_table(self);
    // For a period from day 10 to day 12, an absence from day 8 to 12 counts, and so does one from
    // 11 to 15; one from 8 to 11 does not, because it ends before the period does.
    const std::string sql = old ? "select * from sys_holyday where usr_id_dst = :uid and `START` "
                                  "<= :wend and `END` >= :wstart"
                                  " and `END` >= :wend"
                                : "select * from sys_holiday where userid_dst = :uid and `start` "
                                  "<= :wend and `end` >= :wstart"
                                  " and `end` >= :wend";
    py::object wstart = as_datetime(start), wend = as_datetime(end);

    // Starts with the entries the caller already has, so the user at the head of the list is not
    // added again when a cycle leads back to him.
    py::set listed;
    for (py::handle item : ret)
        listed.add(ids ? py::reinterpret_borrow<py::object>(item)
                       : py::getattr(item, VK_NAME("id"), py::none()));

    auto absences = [&](py::handle uid) -> py::list {
        py::dict p;
        p["uid"] = uid;
        p["wend"] = wend;
        p["wstart"] = wstart;
        py::object st = vk::db::statement(sql, p);
        py::object rows =
            vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
                log_of(self).exception(e, "%s Fehler bei _add_holidayuser", logid);
            });
        return py::list(rows);
    };

    vk::walk_depth_first(userid, absences, [&](py::handle row) -> std::optional<py::object> {
        // The absent user is the second column of the select *, so the column order of both
        // holiday tables matters here.
        py::object absent = col(row, 1);
        if (listed.contains(absent)) return std::nullopt;
        py::object u = self.attr(VK_NAME("read_user"))(
            py::arg("db") = db, py::arg("userid") = absent, py::arg("logid") = logid);
        if (u.is_none()) return std::nullopt;  // unknown or disabled: neither listed nor followed
        py::object uid = vk::user(u).id();
        // The check above uses the value from the row, while the seed of the set uses the id of
        // the user object; recording both keeps either form from being listed twice.
        listed.add(absent);
        listed.add(uid);
        ret.append(ids ? uid : u);
        return uid;
    });
    return ret;
}

}  // namespace

py::list get_holidaylist(py::object self, py::object db_in, py::object user, py::object start,
                         py::object end, py::object logid) {
    py::list out;
    if (user.is_none()) return out;
    py::object first, start_id;
    bool ids;
    if (exact(user, "VelkornUser")) {
        start_id = vk::user(user).id();
        ids = false;
    } else if (is_int(user)) {
        start_id = user;
        ids = true;
    } else {
        return out;
    }
    DbScope scope(self, db_in);
    if (!scope) return out;
    py::object today = mod().date_cls.attr(VK_NAME("today"))();
    // Each bound is defaulted on its own, so a call with only a start takes today as the end.
    if (start.is_none()) start = today;
    if (end.is_none()) end = today;
    // Must come before the call below, which reads the list to learn who is already in it. The
    // returned list is not needed, as it is the one passed in.
    out.append(ids ? start_id : user);
    self.attr(VK_NAME("_add_holidayuser"))(out, start_id, start, end, scope.db(), py::bool_(ids),
                                           logid);
    return out;
}

void add_holiday_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    const py::str empty("");

    b.def("_add_holidayuser", &add_holidayuser, py::arg("_ret"), py::arg("userid"),
          py::arg("start"), py::arg("end"), py::arg("db"), py::arg("get_id"), py::arg("logid"));
}

}  // namespace vkp
