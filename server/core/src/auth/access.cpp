// Access checks of the worker: a user's rights on a document, on an index or
// state field and on an archive; the read audit; the private annotation
// layers shared with a user.
//
// Every check reads the database anew on the worker's own connection of the
// request's profile; values travel as bound parameters.  An archive that a
// client names counts for a document only when it is the document's own
// archive or one it is linked into: otherwise rights in any archive would
// open every document.  Field rights of a link archive count only where
// the requester may read the document there.  The
// requester's own document entries (and his groups') count beside his
// archive rights, as the search counts them.
#include "auth/access.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vkproc/rightspy.h"
#include "worker/idtext.h"
#include "answer.h"
#include "core.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "worker/bind.h"
#include "worker/dblink.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

constexpr long kRightApread = vk::right_bit::apread;
// private read, write and modify
constexpr long kFullPrivate = vk::right_bit::apwrite | kRightApread | vk::right_bit::apmodify;
constexpr long kTaskRead = 220;

py::object doc_class(py::handle cls) { return vk::imported("velkorn_doc").attr(cls); }

// int(v) as Python does it; false when it fails.
bool to_int(py::handle v, py::object& out) {
    if (PyLong_CheckExact(v.ptr())) {  // int(v) is v itself
        out = py::reinterpret_borrow<py::object>(v);
        return true;
    }
    try {
        out = vk::imported("builtins").attr(VK_NAME("int"))(v);
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return false;
    }
}

// Today's date as `datetime.date.today()` gives it, the calendar day of the
// current time in local time, without the module import that call makes
// each time it reads the clock.
// The day's object is kept until the calendar day changes (GIL held; kept
// for the process's life, so it is never dropped after the interpreter).
py::object today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    const py::object date = vk::imported("datetime").attr(VK_NAME("date"));
    if (!localtime_r(&now, &local)) return date.attr(VK_NAME("today"))();
    // per-process: today's date, from the clock
    static auto& kept = *new std::pair<long, py::object>(-1, py::none());
    const long day = (local.tm_year + 1900L) * 10000L + (local.tm_mon + 1L) * 100L + local.tm_mday;
    if (kept.first != day ||
        !Py_IS_TYPE(kept.second.ptr(), reinterpret_cast<PyTypeObject*>(date.ptr())))
        kept = {day, date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)};
    return kept.second;
}

using Ctx = AccessCtx;

// Adds the rights `bits` to those of `target` (see rightsmask.h).
void or_rights(py::handle target, py::handle bits) {
    vk::rights(target).set_rights(vkp::merged_rights(vk::rights(target).rights(), bits));
}

void append_new(py::list target, py::handle items) {
    if (items.is_none()) return;
    for (py::handle i : items)
        if (!vk::contains(target, i)) target.append(i);
}

// The archives a document lives in: its own (first) and those it is linked
// into.  Empty when the document has no row; `ok` false when the read failed.
std::vector<py::object> doc_archives(const Ctx& c, py::handle gdocid, bool& ok,
                                     const char* failure) {
    std::vector<py::object> out;
    ok = true;
    py::dict p;
    p["g"] = gdocid;
    try {
        py::object own = vk::db::one(c.conn, "select arcid from sys_doc where gdocid = :g", p);
        if (own.is_none()) return out;
        out.push_back(own[py::int_(0)]);
        py::object rows =
            vk::db::rows(c.conn, "select arcid from sys_symlink where gdocid = :g", p);
        for (py::handle r : rows) out.push_back(r[py::int_(0)]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        if (lost_link(e, c.conn)) throw;
        c.log.exception(e, failure, c.name);
        ok = false;
        out.clear();
    }
    return out;
}

bool holds(const std::vector<py::object>& arcs, py::handle arcid) {
    for (const auto& a : arcs)
        if (a.equal(arcid)) return true;
    return false;
}

// The caller and the users he stands in for today, and the groups of all of
// them ([0] when there is none).
std::pair<py::object, py::object> users_and_groups(const Ctx& c) {
    c.log.debug("%s userid: %d", c.name, c.req().userid());
    py::object users = vk::proc::get_holidaylist(
        c.prof, {.db = c.conn, .user = c.req().userid(), .logid = c.name});
    py::object groups =
        vk::proc::resolve_membership(c.prof, {.db = c.conn, .userid = users, .logid = c.name});
    if (groups.is_none() || py::len(groups) == 0) groups = py::make_tuple(0);
    return {users, groups};
}

// ------------------------------------------------------------------ documents

// The document row read along with the rights: the statement's parts
// (see DocRights) and, once read, (shape, values).
struct RowAlong {
    py::handle parts;
    py::object row = py::none();
};

py::object check_docrights(py::object self, py::object gdocid, py::object arcid, py::list* seen,
                           py::object* in_edit = nullptr, RowAlong* along = nullptr,
                           py::object* masks = nullptr);

// The caller's memberships in groups that are not deleted.
constexpr const char* kMember =
    "select 1 from sys_groupuser gu join sys_group sg on sg.groupid = gu.groupid"
    " where gu.userid = :u and (sg.flags & 2) = 0";
// The caller's groups that are not deleted, joined by ",".
constexpr const char* kGroups =
    "(select group_concat(distinct gu.groupid) from sys_groupuser gu"
    " where gu.userid = :u and gu.groupid in (select groupid from sys_group where "
    "(flags & 2) = 0))";

// The bits of the document entries (sys_docxs rows of one document) of the
// caller (:u) and of his groups (group 0 for a member of none) on the
// document `gdocid`, whichever archive a request judges the document by.  A
// document entry exists to grant rights on that one document, so its bits
// are added to the archive's (never taken away), and the entry is the
// document's wherever it lives: the archive stored with an entry is not
// compared (a move leaves it as it was), as the search counts them.
std::string entries_statement(const char* gdocid) {
    return std::string("select bit_or(e.rights + 0) from sys_docxs e where e.gdocid = ") + gdocid +
           " and e.rights is not null and (e.userid = :u or (e.userid = 0 and (exists(" + kMember +
           " and gu.groupid = e.groupid) or (e.groupid = 0 and not exists(" + kMember + ")))))";
}

// The caller's own rights rows in the document's archive, merged as the
// profile's rights reader merges them, in one statement: the document's
// archive, the caller's groups (group 0 for a user without any), the rows
// that grant him or them something, his and his groups' document entries
// (see entries_statement), and whether he stands in for anybody today
// (`absences`, left true when the statement does not tell).  They are
// handed over as they would be merged, without a rights object of their
// own.
struct OwnRights {
    bool read = false;     // false: the statement failed, the reader's own way follows
    bool granted = false;  // a row grants something (false too without a document row)
    py::object bits;
    py::list users, groups;
};

// The statement of the requester's own rights on a document's archive
// (with `inedit`: also the documents in open resubmissions and the state
// fields' bits); `row_columns` and `row_joins` bring the load's document row
// along.  The groups are tested row by row (a member of no group gets the
// default row): a derived table of the group list would be written to a
// temporary table on disk for every call.
std::string own_rights_statement(bool inedit, const std::string& row_columns,
                                 const std::string& row_joins) {
    const std::string member = kMember;
    // The documents in open resubmissions as get_inedit reads them,
    // joined, and the limit of joined texts that tells a whole list
    // from one cut short.
    // With them the bits of the state words that state fields own
    // ("column:mask" joined by ","), which the answer hides from a
    // reader of the document without the field's read right.
    const std::string edits =
        inedit ? ", (select cast(group_concat(distinct t.gdocid order by t.gdocid "
                 "separator ',')"
                 " as char) from sys_timer t where t.status & 4 = 0), "
                 "@@session.group_concat_max_len,"
                 " (select cast(group_concat(concat(s.indexcolumnid, ':', s.bitmask) "
                 "separator ',')"
                 " as char) from sys_statefields s where s.bitmask <> 0"
                 " and not find_in_set('deleted', coalesce(s.flags, '')))"
               : "";
    // The document row's columns follow the check's own; its joins
    // (one row each) leave the rows of the rights as they are.
    return std::string("select x.userid, x.rights + 0, ") + kGroups +
           ","
           " exists(select 1 from sys_holiday h where h.userid_dst = :u and h.`start` <= "
           ":t and h.`end` >= :t), (" +
           entries_statement("d.gdocid") + ")" + edits +
           (row_columns.empty() ? "" : ", " + row_columns) + " from sys_doc d" + row_joins +
           " left join sys_arcxs x on x.arcid = d.arcid and x.rights is not null and"
           " (x.userid = :u or (x.userid = 0 and (exists(" +
           member +
           " and gu.groupid = x.groupid)"
           " or (x.groupid = 0 and not exists(" +
           member +
           ")))))"
           " where d.gdocid = :g";
}

// The text of that statement for this check: one per shape of the row
// brought along (a handful per process), else one of two.
const std::string& own_rights_text(RowAlong* along, bool inedit) {
    static const std::string kOwnRights = own_rights_statement(false, "", ""),
                             kWithEdits = own_rights_statement(true, "", "");
    if (!along) return inedit ? kWithEdits : kOwnRights;
    // per-process: statement texts built from constants, the same in every process
    static auto& texts = *new std::map<std::tuple<std::string, std::string, bool>, std::string>;
    py::tuple parts = py::reinterpret_borrow<py::tuple>(along->parts);
    const auto key = std::make_tuple(py::str(parts[1]).cast<std::string>(),
                                     py::str(parts[2]).cast<std::string>(), inedit);
    auto it = texts.find(key);
    if (it == texts.end())
        it = texts.emplace(key, own_rights_statement(inedit, std::get<0>(key), std::get<1>(key)))
                 .first;
    return it->second;
}

// What the first row carries besides the rights: the document row brought
// along (`along`), the documents in open resubmissions (`in_edit`) and the
// state fields' bits (`masks`), each taken only when its list is whole.
void take_extras(const py::list& rows, py::object* in_edit, RowAlong* along, py::object* masks) {
    if (py::len(rows) == 0) return;
    if (along) {
        // The row's values as the load's own statement gives them.
        const Py_ssize_t from = in_edit ? 8 : 5;
        PyObject* all = PySequence_Tuple(py::object(rows[py::int_(0)]).ptr());
        if (!all) throw py::error_already_set();
        py::tuple first = py::reinterpret_steal<py::tuple>(all);
        PyObject* values = PyTuple_GetSlice(first.ptr(), from, PyTuple_GET_SIZE(first.ptr()));
        if (!values) throw py::error_already_set();
        along->row = py::make_tuple(py::reinterpret_borrow<py::tuple>(along->parts)[0],
                                    py::reinterpret_steal<py::tuple>(values));
    }
    if (!in_edit) return;
    py::object first = rows[py::int_(0)];
    py::object text = first[py::int_(5)], limit = first[py::int_(6)];
    if (text.is_none())
        *in_edit = py::str("");
    else if (PyUnicode_Check(text.ptr()) && PyLong_Check(limit.ptr()) &&
             py::int_(py::len(text)) < limit)
        *in_edit = text;
    py::object owned = first[py::int_(7)];
    if (!masks) {
    } else if (owned.is_none()) {
        *masks = py::str("");
    } else if (PyUnicode_Check(owned.ptr()) && PyLong_Check(limit.ptr()) &&
               py::int_(py::len(owned)) < limit) {
        *masks = owned;
    }
}

OwnRights own_archive_rights(const Ctx& c, py::handle docid, py::handle uid, bool& absences,
                             py::object* in_edit, RowAlong* along, py::object* masks) {
    OwnRights out;
    py::dict p;
    p[VK_NAME("g")] = docid;
    p[VK_NAME("u")] = uid;
    // The period test of the holiday reader, for today (the columns hold
    // dates).
    p[VK_NAME("t")] = today();
    // The values the row's own columns bind (see row_statement).
    if (along) {
        py::tuple parts = py::reinterpret_borrow<py::tuple>(along->parts);
        if (PyTuple_GET_SIZE(parts.ptr()) == 4)
            for (auto [k, v] : py::reinterpret_borrow<py::dict>(parts[3])) p[k] = v;
    }
    py::list rows;
    try {
        rows = vk::db::rows(c.conn, own_rights_text(along, in_edit != nullptr), p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // A lost link is no answer about rights: the request fails as a
        // database fault instead of a refusal.
        if (lost_link(e, c.conn)) throw;
        c.log.exception(e, "%s Fehler bei der Rechteabfrage", c.name);
        return out;
    }
    out.read = true;
    take_extras(rows, in_edit, along, masks);
    py::object total = py::int_(0);
    py::list users;
    bool granted = false;
    py::object groups = py::none();
    for (py::handle row : rows) {
        py::object bits = row[py::int_(1)];
        groups = row[py::int_(2)];
        absences = vk::truthy(row[py::int_(3)]);
        if (bits.is_none() || !vk::truthy(bits)) continue;  // grants nothing
        granted = true;
        total = vkp::merged_rights(total, bits);
        py::object who = row[py::int_(0)];
        if (who > py::int_(0) && !vk::contains(users, who)) users.append(who);
        if (!vk::contains(users, uid)) users.append(uid);
    }
    // The document entries: the same value in every row.
    py::object entries =
        py::len(rows) > 0 ? py::object(rows[py::int_(0)][py::int_(4)]) : py::none();
    if (!entries.is_none() && vk::truthy(entries)) {
        granted = true;
        total = vkp::merged_rights(total, entries);
        if (!vk::contains(users, uid)) users.append(uid);
    }
    if (!granted) return out;
    out.granted = true;
    if (!groups.is_none())
        for (py::handle g : vk::split(groups, ","))
            out.groups.append(py::int_(py::reinterpret_borrow<py::object>(g)));
    if (py::len(out.groups) == 0) out.groups.append(py::int_(0));
    out.bits = total;
    out.users = users;
    return out;
}

// The caller's document entries (see entries_statement) added to `ret`,
// where the check did not read them with his archive rights; the caller
// and his groups join the rights' lists when they grant something.
void add_document_entries(const Ctx& c, py::handle ret, py::handle docid, py::handle uid) {
    py::dict p;
    p[VK_NAME("g")] = docid;
    p[VK_NAME("u")] = uid;
    py::object row;
    try {
        row = vk::db::one(c.conn,
                          "select (" + entries_statement("d.gdocid") + "), " + kGroups +
                              " from sys_doc d where d.gdocid = :g",
                          p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        if (lost_link(e, c.conn)) throw;
        c.log.exception(e, "%s Fehler bei der Rechteabfrage", c.name);
        return;
    }
    if (row.is_none()) return;
    py::object bits = row[py::int_(0)];
    if (bits.is_none() || !vk::truthy(bits)) return;
    or_rights(ret, bits);
    py::list userlist = vk::rights(ret).userlist(), grouplist = vk::rights(ret).grouplist();
    if (!vk::contains(userlist, uid)) userlist.append(uid);
    py::object groups = row[py::int_(1)];
    py::list found;
    if (!groups.is_none())
        for (py::handle g : vk::split(groups, ","))
            found.append(py::int_(py::reinterpret_borrow<py::object>(g)));
    if (py::len(found) == 0) found.append(py::int_(0));
    append_new(grouplist, found);
}

// (shape, columns, joins) or (shape, columns, joins, values to bind).
bool row_parts(py::handle parts) {
    if (!PyTuple_Check(parts.ptr())) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    return n == 3 || (n == 4 && PyDict_CheckExact(PyTuple_GET_ITEM(parts.ptr(), 3)));
}

}  // namespace

DocRights document_rights(py::object self, py::object gdocid, py::object arcid, bool with_inedit,
                          py::handle row_statement) {
    DocRights out;
    RowAlong along{row_statement};
    out.rights =
        check_docrights(self, gdocid, arcid, &out.users, with_inedit ? &out.in_edit : nullptr,
                        row_parts(row_statement) ? &along : nullptr, &out.state_masks);
    out.row = along.row;
    return out;
}

namespace {

// The standard role on the document for a worker of its open resubmission
// `timid` (`users`: the requester and those he stands in for).
void add_resub_role(const Ctx& c, py::handle ret, py::handle timid, py::handle docid,
                    const py::list& users) {
    py::dict p;
    p["t"] = timid;
    p["g"] = docid;
    std::string sql =
        "select timref from sys_timer where timid = :t and gdocid = :g and userid_work in (" +
        vk::db::in_list("u", users, p) + ") and (coalesce(status, 0) & 4) = 0 limit 1";
    try {
        py::object row = vk::db::one(c.conn, sql, p);
        if (!row.is_none())
            or_rights(ret, vk::imported("velkorn_doc").attr(VK_NAME("ROLE_STANDARD")));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        c.log.trace_tr(vk::level::ERROR, e, "%s Fehler bei der Überprüfung der Wiedervorlage %s",
                       c.name, timid);
    }
}

// The document rights of each user the requester `uid` stands in for, added
// to his own (and the user to the rights' user list when he has some).
void add_stand_in_rights(const Ctx& c, py::handle ret, const py::list& users, py::handle uid,
                         py::handle docid) {
    py::list userlist = vk::rights(ret).userlist();
    for (py::handle u : users) {
        if (u.equal(uid)) continue;
        py::object r = vk::proc::read_rights(
            c.prof, {.db = c.conn, .gdocid = docid, .user = u, .doc_rights = py::bool_(true)});
        if (!r.is_none() && vk::truthy(r)) {
            or_rights(ret, vk::rights(py::object(r[py::int_(0)])).rights());
            if (!vk::contains(userlist, u)) userlist.append(u);
        }
    }
}

py::object check_docrights(py::object self, py::object gdocid, py::object arcid, py::list* seen,
                           py::object* in_edit, RowAlong* along, py::object* masks) {
    Ctx c(self);
    if (gdocid.is_none()) gdocid = c.req().gdocid();
    c.log.debug("%s check_docrights [%s] userid: %d", c.name, gdocid, c.req().userid());
    py::object ret = doc_class(VK_NAME("VelkornRights"))();
    py::object sym = c.req().symbolic_arcid();
    if (arcid.is_none() && vk::truthy(sym)) arcid = sym;
    py::object timid = py::none();
    py::object tim = c.req().tim_id();
    if (!tim.is_none()) {
        py::object t;
        if (!to_int(tim, t)) {
            c.log.warning("%s Parameter timid ist keine Zahl %s", c.name, tim);
            return ret;
        }
        if (t > py::int_(0)) timid = t;
    }
    py::object uid, docid;
    if (!to_int(c.req().userid(), uid)) {
        c.log.warning("%s Parameter userid ist keine Zahl %s", c.name, c.req().userid());
        return ret;
    }
    if (gdocid.is_none() || !to_int(gdocid, docid)) {
        c.log.warning("%s Parameter gdocid ist keine Zahl %s", c.name, gdocid);
        return ret;
    }
    py::object arc = arcid;
    if (vk::truthy(arcid)) {
        if (!to_int(arcid, arc)) {
            c.log.warning("%s Parameter arcid ist keine Zahl %s", c.name, arcid);
            return ret;
        }
    }
    // A named archive (0 included) counts only when the document lives in
    // it; otherwise the document's own archive decides.
    if (!arc.is_none()) {
        bool ok;
        auto arcs = doc_archives(c, docid, ok, "%s Fehler beim Lesen der Archive des Dokuments");
        if (!vk::truthy(arc) || !holds(arcs, arc)) arc = py::none();
    }
    py::list userlist = vk::rights(ret).userlist(), grouplist = vk::rights(ret).grouplist();
    // Without a named archive the current layout needs a single statement.
    py::object version = py::getattr(c.prof, VK_NAME("version"), py::none());
    py::object own = py::none();
    bool absences = true;
    OwnRights fast;
    if (arc.is_none() && PyLong_CheckExact(version.ptr()) && version.equal(py::int_(36)))
        fast = own_archive_rights(c, docid, uid, absences, in_edit, along, masks);
    if (fast.granted) {
        or_rights(ret, fast.bits);
        append_new(userlist, fast.users);
        append_new(grouplist, fast.groups);
    } else if (!fast.read) {
        own = vk::proc::read_rights(c.prof, {.db = c.conn,
                                             .arcid = arc,
                                             .gdocid = docid,
                                             .user = uid,
                                             .doc_rights = py::bool_(false)});
    }
    if (!own.is_none() && vk::truthy(own)) {
        for (py::handle r : own) {
            if (vk::truthy(arc)) {
                if (vk::rights(r).arcid().equal(arc)) or_rights(ret, vk::rights(r).rights());
            } else {
                or_rights(ret, vk::rights(r).rights());
            }
            append_new(userlist, vk::rights(r).userlist());
            append_new(grouplist, vk::rights(r).grouplist());
        }
    }
    // The caller's own document entries count beside the archive's rights
    // whichever archive the request names (the layout of 35 reads them with
    // the archive's).
    if (!fast.read && PyLong_CheckExact(version.ptr()) && version.equal(py::int_(36)))
        add_document_entries(c, ret, docid, uid);
    py::list users;
    if (absences)
        users = vk::proc::get_holidaylist(c.prof, {.db = c.conn, .user = uid});
    else
        users.append(uid);  // what the holiday reader answers for nobody to stand in for
    if (seen && PyLong_CheckExact(c.req().userid().ptr())) *seen = py::list(users);
    if (!timid.is_none() && py::len(users) > 0) add_resub_role(c, ret, timid, docid, users);
    if (!vk::rights(ret).may_read() || !vk::rights(ret).may_modify())
        add_stand_in_rights(c, ret, users, uid, docid);
    if (py::len(grouplist) == 0) grouplist.append(0);
    return ret;
}

py::object check_docrights2(py::object self, py::object gdocid) {
    Ctx c(self);
    if (gdocid.is_none()) gdocid = c.req().gdocid();
    c.log.debug("%s check_docrights2 [%s]", c.name, gdocid);
    py::object ret = doc_class(VK_NAME("VelkornRights"))();
    auto [users, groups] = users_and_groups(c);
    if (py::len(users) == 0) return ret;
    const char* queries[] = {
        "select bit_or(a.rights + 0) from sys_doc d join sys_arcxs a on a.arcid = d.arcid where "
        "d.gdocid = :g and "
        "(a.userid in (%U) or (a.userid = 0 and a.groupid in (%G)))",
        "select bit_or(rights + 0) from sys_docxs where gdocid = :g and (userid in (%U) or (userid "
        "= 0 and groupid in (%G)))"};
    for (const char* q : queries) {
        py::dict p;
        p["g"] = gdocid;
        std::string sql = q;
        sql.replace(sql.find("%U"), 2, vk::db::in_list("u", users, p));
        sql.replace(sql.find("%G"), 2, vk::db::in_list("r", groups, p));
        try {
            for (py::handle row : vk::db::rows(c.conn, sql, p)) {
                py::object v = row[py::int_(0)];
                if (!v.is_none()) or_rights(ret, vk::imported("builtins").attr(VK_NAME("int"))(v));
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
        }
    }
    return ret;
}

// ------------------------------------------------------------------ fields and archives

// Of `links` (archives the document `gdocid` is linked into), those in
// which the requester may read it: where a request that reached the
// document through that archive would be admitted (check_docrights with
// the archive).
std::set<long> reading_links(const Ctx& c, py::handle gdocid, const std::vector<long>& links) {
    std::set<long> out;
    for (long a : links) {
        py::object r = check_docrights(c.self, py::reinterpret_borrow<py::object>(gdocid),
                                       py::int_(a), nullptr);
        if (vk::rights(r).may_read()) out.insert(a);
    }
    return out;
}

// The document's archives (doc_archives) as numbers: its own first.
std::vector<long> archive_numbers(const std::vector<py::object>& arcs) {
    std::vector<long> out;
    for (const auto& a : arcs) out.push_back(py::int_(a).cast<long>());
    return out;
}

bool among(const std::vector<long>& arcs, long a) {
    return std::find(arcs.begin(), arcs.end(), a) != arcs.end();
}

py::object check_fieldrights(py::object self, const char* table, const char* what,
                             py::object fieldid, py::object arcid, py::object gdocid) {
    if (arcid.is_none() && gdocid.is_none()) return py::none();
    Ctx c(self);
    if (std::string(what) == "check_addfieldrights")
        c.log.debug("%s check_addfieldrights arcid %s gdocid %s", c.name, arcid, gdocid);
    else
        c.log.debug("%s check_statefieldrights [%s]", c.name, arcid);
    py::object ret = doc_class(VK_NAME("VelkornFieldRight"))();
    auto [users, groups] = users_and_groups(c);
    std::string errtext = std::string("%s Fehler bei ") + what;
    py::list arcs;
    if (gdocid.is_none()) {
        // Without a document only the archive the caller names counts.
        arcs.append(arcid);
    } else {
        if (!arcid.is_none())
            arcs.append(arcid);
        else if (!c.req().arcid().is_none())
            arcs.append(c.req().arcid());
        bool ok;
        auto allowed = doc_archives(c, gdocid, ok, (errtext + " (2)").c_str());
        if (arcs.empty() && !allowed.empty()) arcs.append(allowed.front());
        for (py::object named :
             {client_archive(c.req().fields_arcid()), client_archive(c.req().symbolic_arcid())})
            if (!named.is_none()) arcs.append(named);
        // Archives the document does not live in grant nothing on it, nor
        // those it is linked into where the requester may not read it.
        const std::vector<long> lives = archive_numbers(allowed);
        std::vector<long> links;
        for (py::handle a : arcs) {
            py::object n = client_archive(a);
            if (!n.is_none() && lives.size() > 1 && n.cast<long>() != lives.front() &&
                among(lives, n.cast<long>()))
                links.push_back(n.cast<long>());
        }
        const std::set<long> reading = reading_links(c, gdocid, links);
        py::list kept;
        for (py::handle a : arcs) {
            if (!holds(allowed, a)) continue;
            py::object n = client_archive(a);
            if (!n.is_none() && n.cast<long>() != lives.front() &&
                !reading.contains(n.cast<long>()))
                continue;
            kept.append(a);
        }
        arcs = kept;
    }
    if (py::len(users) == 0) return ret;
    py::dict p;
    p["f"] = fieldid;
    std::string who = "(x.userid in (" + vk::db::in_list("u", users, p) +
                      ") or (x.userid = 0 and x.groupid in (" + vk::db::in_list("r", groups, p) +
                      ")))";
    std::string sql;
    if (!arcs.empty()) {
        sql = std::string("select bit_or(x.rights + 0) from ") + table + " x where x.arcid in (" +
              vk::db::in_list("a", arcs, p) + ") and x.fieldid = :f and " + who;
    } else {
        p["g"] = gdocid;
        sql = std::string("select bit_or(x.rights + 0) from ") + table +
              " x join sys_doc d on d.arcid = x.arcid where d.gdocid = :g and x.fieldid = :f and " +
              who;
    }
    try {
        for (py::handle row : vk::db::rows(c.conn, sql, p)) {
            py::object v = row[py::int_(0)];
            if (!v.is_none()) or_rights(ret, v);
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        if (lost_link(e, c.conn)) throw;
        c.log.exception(e, errtext.c_str(), c.name);
        vk::rights(ret).set_rights(py::int_(0));
    }
    return ret;
}

py::object check_arcright(py::object self, py::object arcid) {
    Ctx c(self);
    if (arcid.is_none()) arcid = c.req().arcid();
    c.log.debug("%s check_arcright %s", c.name, arcid);
    py::object rights =
        vk::proc::read_rights(c.prof, {.db = c.conn, .arcid = arcid, .user = c.req().userid()});
    // No rights read because the link is gone: a database fault, never a
    // refusal (the reader logs its own error and answers none).
    if ((rights.is_none() || !vk::truthy(rights)) && !link_usable(c.conn))
        vk::raise_with(PyExc_ConnectionError, "Verbindung zur Datenbank verloren");
    return rights;
}

// ------------------------------------------------------------------ read audit and accessibility

void check_logread(py::object self, py::object rights) {
    Ctx c(self);
    c.log.tr(vk::level::DEBUG, "%s check_logread", c.name);
    if (rights.is_none()) rights = self.attr(VK_NAME("check_docrights"))(c.req().gdocid());
    if (!vk::rights(rights).logread()) return;
    py::dict p;
    p["g"] = c.req().gdocid();
    p["u"] = c.req().userid();
    py::object count;
    try {
        count = vk::db::one(
            c.conn,
            "select count(*) from sys_history h join sys_user u on u.userid = h.userid "
            "where h.gdocid = :g and h.userid = :u and h.taskid = " +
                std::to_string(vk::code(vk::Task::read)) + " and date(h.tstamp) = curdate()",
            p)[py::int_(0)];
    } catch (py::error_already_set& e) {
        vk::recover(e);
        c.log.trace_tr(vk::level::ERROR, e, "%s Fehler bei Abfrage der History.", c.name);
        return;
    }
    if (vk::truthy(count)) return;
    py::object user =
        vk::proc::read_user(c.prof, {.db = c.conn, .userid = c.req().userid(), .logid = c.name});
    py::object h = doc_class(VK_NAME("VelkornHistory"))();
    vk::history(h).set_userid(c.req().userid());
    vk::history(h).set_gdocid(c.req().gdocid());
    vk::history(h).set_taskid(py::int_(kTaskRead));
    if (!user.is_none() && vk::truthy(user))
        vk::history(h).set_value1(vk::user(user).name());
    else
        vk::history(h).set_value1(
            py::str("Userid: %s").attr(VK_NAME("__mod__"))(py::make_tuple(c.req().userid())));
    vk::proc::write_history(vk::worker(self).kvqProcessing(),
                            {.history = h, .profile = c.profile, .logid = c.name});
}

// ------------------------------------------------------------------ private layers

py::list layer_of(const Ctx& c, py::handle user) {
    py::list ids;
    ids.append(user);
    py::object got =
        vk::proc::get_annotations(vk::worker(c.self).kvqProcessing(), c.req().gdocid(),
                                  {.profile = c.profile, .userids = ids, .logid = c.name});
    // Profiles without annotation layers have none to add.
    if (got.is_none()) return py::list();
    return got;
}

void add_private_annotations(py::object self, py::object doc, py::object doc_right) {
    Ctx c(self);
    py::list annos = vk::doc(doc).annotations();
    py::object entry = vk::rights(doc_right).rights();
    for (py::handle a : annos) vk::annotation(a).set_rights(entry);
    for (py::handle a : layer_of(c, c.req().userid())) {
        vk::annotation(a).set_rights(py::int_(kFullPrivate));
        vk::rights(doc_right).set_apread(true);
        annos.append(a);
    }
    py::object grants = vk::proc::read_docrights(
        c.prof, {.db = vk::processing(vk::worker(self).kvqProcessing()).db()[c.profile],
                 .gdocid = c.req().gdocid(),
                 .user = c.req().userid()});
    if (grants.is_none() || !vk::truthy(grants)) return;
    for (py::handle g : grants) {
        py::object user = py::getattr(g, VK_NAME("user"), py::none());
        if (!vk::rights(g).apread() || user.is_none()) continue;
        py::object bits = vk::rights(g).rights();
        for (py::handle a : layer_of(c, vk::user(user).src_userid())) {
            vk::annotation(a).set_rights(bits);
            if ((bits & py::int_(kRightApread)).equal(py::int_(kRightApread)))
                vk::rights(doc_right).set_apread(true);
            annos.append(a);
        }
    }
}

}  // namespace

py::object client_archive(py::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr())) return py::none();
    if (PyLong_Check(v.ptr())) {
        const int positive = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        return positive ? py::object(py::int_(py::reinterpret_borrow<py::object>(v)))
                        : py::object(py::none());
    }
    if (!PyUnicode_Check(v.ptr())) return py::none();
    const ParsedId id = parse_id(py::str(v).cast<std::string>());
    return id ? py::object(py::int_(id.value)) : py::object(py::none());
}

FieldScope field_scope(py::object worker, py::handle gdocid, py::handle own,
                       py::handle fields_arcid, py::handle symlinks, py::handle users,
                       py::handle groups, bool states) {
    FieldScope scope;
    py::object home = client_archive(own);
    if (home.is_none()) return scope;
    const long self_arc = home.cast<long>();
    // The archives the load merged, as the processing module lists them.
    std::vector<long> loaded;
    py::object named = client_archive(fields_arcid);
    if (!named.is_none()) loaded.push_back(named.cast<long>());
    std::vector<long> links;
    if (vk::truthy(symlinks)) {
        for (py::handle piece : vk::split(symlinks, ";")) {
            py::object n = client_archive(piece);
            if (n.is_none()) continue;
            links.push_back(n.cast<long>());
            loaded.push_back(n.cast<long>());
        }
    }
    std::vector<long> others;
    for (long a : loaded)
        if (a != self_arc && !among(others, a)) others.push_back(a);
    if (others.empty()) return scope;
    std::vector<long> asked;
    for (long a : others)
        if (among(links, a)) asked.push_back(a);
    Ctx c(worker);
    const std::set<long> reading = reading_links(c, gdocid, asked);
    py::list counted;
    counted.append(self_arc);
    for (long a : others) {
        if (reading.contains(a))
            counted.append(a);
        else
            scope.whole = false;
    }
    if (scope.whole) return scope;
    // Only the entries of the archives that count.
    auto readable = [&](const char* table, std::set<long>& out) {
        py::dict p;
        std::string sql = std::string("select distinct x.fieldid from ") + table +
                          " x where x.arcid in (" + vk::db::in_list("a", counted, p) +
                          ") and (coalesce(x.rights + 0, 0) & 1) <> 0 and ((x.userid <> 0 and "
                          "x.userid in (" +
                          vk::db::in_list("u", users, p) +
                          ")) or (x.userid = 0 and x.groupid in (" +
                          vk::db::in_list("r", groups, p) + ")))";
        for (py::handle row : vk::db::rows(c.conn, sql, p))
            out.insert(py::int_(row[py::int_(0)]).cast<long>());
    };
    readable("sys_addfieldxs", scope.add);
    if (states) readable("sys_statefieldxs", scope.state);
    return scope;
}

bool FieldScope::reads(py::handle field, bool state) const {
    if (whole) return true;
    py::object id =
        client_archive(state ? vk::statefield(field, vk::or_none).id() : vk::addfield(field).id());
    return !id.is_none() && (state ? this->state : add).contains(id.cast<long>());
}

void add_access_checks(vk::ClassBuilder& b, py::handle) {
    const py::object none = py::none();
    b.def(
        "check_docrights",
        [](py::object self, py::object gdocid, py::object arcid) {
            return check_docrights(self, gdocid, arcid, nullptr);
        },
        py::arg("gdocid") = none, py::arg("arcid") = none);
    b.def("check_docrights2", &check_docrights2, py::arg("gdocid") = none);
    b.def(
        "check_addfieldrights",
        [](py::object self, py::object fieldid, py::object arcid, py::object gdocid) {
            return check_fieldrights(self, "sys_addfieldxs", "check_addfieldrights", fieldid, arcid,
                                     gdocid);
        },
        py::arg("fieldid"), py::arg("arcid") = none, py::arg("gdocid") = none);
    b.def(
        "check_statefieldrights",
        [](py::object self, py::object fieldid, py::object arcid, py::object gdocid) {
            return check_fieldrights(self, "sys_statefieldxs", "check_statefieldrights", fieldid,
                                     arcid, gdocid);
        },
        py::arg("fieldid"), py::arg("arcid") = none, py::arg("gdocid") = none);
    b.def("check_arcright", &check_arcright, py::arg("arcid") = none);
    b.def("check_logread", &check_logread, py::arg("_rights") = none);
    b.def("add_private_annotations", &add_private_annotations, py::arg("doc"),
          py::arg("doc_right"));
}

}  // namespace kvq
