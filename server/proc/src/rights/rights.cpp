// Archive and document rights of a user or a group: the call, the entries of
// rows and their merging (see rights.h).
#include "rights/rights.h"

#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "rights/directory.h"
#include "proc.h"
#include "vkproc/rightspy.h"
#include "rights/rightsrows.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"

namespace vkp {

namespace {

// Answers which rights a user or group has on archives and documents. read_rights normalises its
// arguments into a RightsCall, with ids instead of objects and a group list that is not empty, and
// passes it to rights36 or rights35 according to the schema. Rows go through append_entries and
// rights_entry, which turn each granting row into an entry object with its user, group and lists.
// effective folds a list of such entries into one.
bool greater_than_zero(py::handle v) {
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GT);
    // A negative result means that the comparison raised in Python; the pending error must be
    // carried on as an exception here, or it would surface at some unrelated later call.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// The entry object of one rights row, or null when the row grants nothing.
py::object rights_entry(const RightsCall& c, py::handle row, py::handle gdocid,
                        py::handle caller_uid) {
    // Columns are read by position: 0 archive, 1 user of the row, 3 rights, 5 to 7 name, mail and
    // flags of that user, 8 and 9 id and name of the joined group. Statements that feed this
    // function must keep that order.
    py::object rights = col(row, 3);
    if (rights.is_none() || !vk::truthy(rights)) return py::object();
    if (!is_int(rights)) rights = py::int_(rights);
    py::object r = make("VelkornRights");
    const vk::view::Rights entry(r);
    entry.set_arcid(col(row, 0));
    if (!gdocid.is_none()) entry.set_gdocid(gdocid);
    entry.set_rights(rights);
    py::object entry_user = col(row, 1);
    py::object u = make("VelkornUser");
    vk::user(u).set_id(entry_user);
    vk::user(u).set_name(col(row, 5));
    vk::user(u).set_email(or_empty(col(row, 6)));
    vk::user(u).set_flags(flag_list(col(row, 7)));
    entry.set_user(u);
    py::object gcol = col(row, 8);
    if (!gcol.is_none()) {
        py::object g;
        // Schema 36 reads the complete group, one read_group call per row; schema 35 makes do with
        // the id and name that the join already delivered.
        if (c.v == 36) {
            g = c.self.attr("read_group")(py::arg("db") = c.db, py::arg("groupid") = gcol,
                                          py::arg("logid") = c.logid);
        } else {
            g = make("VelkornGroup");
            vk::group(g).set_id(gcol);
            vk::group(g).set_name(or_empty(col(row, 9)));
        }
        if (!g.is_none()) entry.set_group(g);
    }
    py::list userlist;
    // A row user of 0 is no real user and stays out. Row user 0 with caller 12 gives [12], row
    // user 7 with caller 12 gives [7, 12], and 12 with 12 gives [12].
    if (!entry_user.is_none() && greater_than_zero(entry_user)) userlist.append(entry_user);
    if (!caller_uid.is_none() && !vk::contains(userlist, caller_uid)) userlist.append(caller_uid);
    entry.set_userlist(userlist);
    entry.set_grouplist(py::list(c.grouplist));
    return r;
}

void append_entries(const RightsCall& c, py::handle rows, py::handle gdocid, py::handle caller_uid,
                    py::list& out) {
    for (py::handle row : rows) {
        py::object e = rights_entry(c, row, gdocid, caller_uid);
        if (e) out.append(e);
    }
}

// The one object of the effective rights of a user or group.
py::object effective(const py::list& entries) {
    // Masks are merged one after another and the two lists are united in order of first
    // appearance, so [3] and [3, 5] give [3, 5]. For archive and document id the last entry that
    // has one wins; without any, the field is not set.
    py::object r = make("VelkornRights");
    rights::Mask total = 0;
    py::object arcid = py::none(), gdocid = py::none();
    py::list users, groups;
    for (py::handle e : entries) {
        const vk::view::Rights entry(e);
        total = rights::merge(total, row_mask(entry.rights()));
        py::object a = entry.arcid(), d = entry.gdocid();
        if (!a.is_none() && vk::truthy(a)) arcid = a;
        if (!d.is_none() && vk::truthy(d)) gdocid = d;
        for (py::handle u : entry.userlist())
            if (!vk::contains(users, u)) users.append(u);
        for (py::handle g : entry.grouplist())
            if (!vk::contains(groups, g)) groups.append(g);
    }
    const vk::view::Rights merged(r);
    merged.set_rights(py::int_(total));
    if (!arcid.is_none()) merged.set_arcid(arcid);
    if (!gdocid.is_none()) merged.set_gdocid(gdocid);
    merged.set_userlist(users);
    merged.set_grouplist(groups);
    return r;
}

py::object read_rights(py::object self, py::object db_in, py::object arcid, py::object gdocid,
                       py::object group, py::object user, py::object single_rights,
                       py::object doc_rights, py::object grouplist, py::object logid) {
    py::list groups = grouplist.is_none()             ? py::list()
                      : PyList_Check(grouplist.ptr()) ? py::reinterpret_borrow<py::list>(grouplist)
                                                      : py::list(grouplist);
    DbScope scope(self, db_in);
    if (!scope) return py::list();
    if (arcid.is_none() && gdocid.is_none() && group.is_none() && user.is_none()) return py::list();
    RightsCall c;
    c.self = self;
    c.db = scope.db();
    c.logid = logid;
    if (!group.is_none())
        c.gid = exact(group, "VelkornGroup") ? py::object(vk::group(group).id()) : group;
    auto membership = [&](py::handle uid) -> py::list {
        return self.attr("resolve_membership")(py::arg("db") = c.db, py::arg("userid") = uid,
                                               py::arg("logid") = logid);
    };
    // For a user object his own group list comes first, then the grouplist argument, and only when
    // both are empty is resolve_membership asked. For a bare id the argument comes first.
    if (exact(user, "VelkornUser")) {
        c.uid = vk::user(user).id();
        py::object own = vk::user(user).grouplist();
        if (vk::truthy(own)) {
            groups = py::list(own);
        } else if (py::len(groups) == 0) {
            py::list found = membership(c.uid);
            if (py::len(found) > 0) groups = found;
        }
    } else {
        c.uid = user;
        if (py::len(groups) == 0) {
            py::list found = membership(user);
            if (py::len(found) > 0) groups = found;
        }
    }
    // A user without groups counts as a member of group 0.
    if (py::len(groups) == 0) groups.append(py::int_(0));
    c.grouplist = groups;

    py::list arcids;
    // Without an archive the list stays empty; schema 35 can then still find the archive through
    // the document.
    if (arcid.is_none()) {
    } else if (is_int(arcid)) {
        arcids.append(arcid);
    } else if (PyUnicode_Check(arcid.ptr())) {
        // Text must be caught before the general case, which would split "12" into "1" and "2".
        // Text that is not a number raises ValueError.
        arcids.append(py::int_(arcid));
    } else {
        arcids = py::list(arcid);
    }
    c.v = schema(self);
    // An unknown schema gives none, while the other early exits give an empty list.
    if (!c.v) return py::none();
    // No statement serves a user and a group at once.
    if (!c.uid.is_none() && !c.gid.is_none()) return py::list();
    const bool single = vk::truthy(single_rights), docs = vk::truthy(doc_rights);
    if (c.v == 36) return rights36(c, arcids, gdocid, single, docs);
    return rights35(c, arcids, gdocid, single, docs);
}

}  // namespace vkp
