// The archive list and the walks over the archive tree (see archives.h).
#include "rights/archives.h"

#include <Python.h>

#include <optional>
#include <string>

#include "dbread.h"
#include "proc.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/db.h"
#include "vk/treewalk.h"

namespace vkp {

// archive36 reads these columns by position, so their order is fixed: arcid is 0, lgrid 1, and so
// on up to storageid at 10. A change here needs the same change there.
const char* const kArchiveCols36 =
    "arcid, lgrid, arcname, tblname, flags, backpic, icon, `type`, options, defdocname, storageid";

// Turns a version 36 row into a VelkornArchive. The id is always column 0, while first is the
// index of lgrid and the rest follow it without gaps: with first = 1, storageid is read from 1 + 9
// = 10. A query may thus put columns of its own in between.
py::object archive36(py::handle row, long first, py::object rights) {
    py::object a = make("VelkornArchive");
    const vk::view::Archive arc(a);
    arc.set_id(col(row, 0));
    arc.set_lgrid(col(row, first));
    arc.set_arcname(col(row, first + 1));
    arc.set_tblname(col(row, first + 2));
    arc.set_flags(col(row, first + 3));
    // The version 36 column list has no separate enabled column, so enabled receives the complete
    // flags value.
    arc.set_enabled(col(row, first + 3));
    arc.set_backpic(col(row, first + 4));
    arc.set_icon(col(row, first + 5));
    arc.set_type(col(row, first + 6));
    arc.set_options(col(row, first + 7));
    arc.set_defdocname(col(row, first + 8));
    arc.set_storageid(col(row, first + 9));
    // Tests for a null handle, not for None: without a rights object the archive gets a new
    // VelkornRights, but a None passed in would be stored as it is.
    arc.set_rights(rights ? rights : make("VelkornRights"));
    return a;
}

namespace {

// Reads one archive, or all of them when arcid is None. Without a usable connection or a known
// schema the result is an empty list, which callers cannot tell from "not found".
py::list read_archives(py::object self, py::object db_in, py::object arcid, py::object logid) {
    py::list out;
    DbScope scope(self, db_in);
    if (!scope) return out;
    const int v = schema(self);
    if (!v) return out;
    bind_lazily(self, "sys_arc", "sys_arc");
    py::dict p;
    std::string sql = v == 36 ? std::string("select ") + kArchiveCols36 + " from sys_arc"
                              : "select * from sys_arc";
    if (!arcid.is_none()) {
        p["arcid"] = arcid;
        sql += v == 36 ? " where arcid = :arcid" : " where ARC_ID = :arcid";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows = vk::db::retried(
        self, scope.db(), st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei read_archives", logid);
        });
    for (py::handle row : rows) {
        if (v == 36) {
            out.append(archive36(row));
            continue;
        }
        // Rows of the older schema come from select *, so they are read by column name and not by
        // position. Flags and storageid are not set on this path.
        py::object a = make("VelkornArchive");
        const vk::view::Archive arc(a);
        arc.set_id(colname(row, "ARC_ID"));
        arc.set_lgrid(colname(row, "LGR_ID"));
        arc.set_arcname(colname(row, "ARC_Name"));
        arc.set_tblname(colname(row, "ARC_TBLName"));
        arc.set_enabled(colname(row, "ARC_Enabled"));
        arc.set_icon(colname(row, "Icon"));
        arc.set_type(colname(row, "Type"));
        arc.set_backpic(colname(row, "Arc_BackPic"));
        arc.set_options(colname(row, "Options"));
        arc.set_defdocname(colname(row, "DefDocname"));
        arc.set_rights(make("VelkornRights"));
        out.append(a);
    }
    return out;
}

// The start node and every store and archive below it, in pre-order.  Deleted
// nodes and nodes of another kind are left out with their subtrees; a node
// already listed is not descended again, so a cycle of parent links ends.
py::list get_archives_recurse(py::object self, py::object db, py::list ret, py::object arcid) {
    (void)self;
    // Starts with the ids already in ret, so a list carried over from an earlier call is not
    // filled twice with the same nodes below the start.
    py::set listed;
    for (py::handle id : ret) listed.add(id);
    auto children = [&](py::handle parent) -> py::list {
        py::dict p;
        p["parent"] = parent;
        py::object st = vk::db::statement(
            "select arcid, `type` from sys_arc where lgrid = :parent and (flags & 2) = 0", p);
        return py::list(vk::db::run(db, st, vk::db::Fetch::All));
    };
    ret.append(arcid);
    listed.add(arcid);
    // The returned value steers the walk: an id means descend, nullopt means stop here. If store 1
    // holds archive 5 and store 7, and 7 holds archive 8, ret becomes 1, 5, 7, 8.
    vk::walk_depth_first(arcid, children, [&](py::handle row) -> std::optional<py::object> {
        py::object id = col(row, 0), type = col(row, 1);
        if (listed.contains(id)) return std::nullopt;
        const bool store = type.equal(py::int_(0));
        if (!store && !type.equal(py::int_(1))) return std::nullopt;
        ret.append(id);
        listed.add(id);
        if (!store) return std::nullopt;  // an archive has no nodes below it
        return id;
    });
    return ret;
}

// Appends the ancestors of a node, nearest first, until a parent id names no
// node or names a node already in the list.
py::list get_parents_recurse(py::object self, py::object db, py::list ret, py::object lgrid,
                             py::object logid) {
    // The id must not be None, because read_archives takes None as "no filter".
    py::object parent = lgrid;
    while (true) {
        py::object found = self.attr("read_archives")(py::arg("db") = db, py::arg("arcid") = parent,
                                                      py::arg("logid") = logid);
        if (py::len(found) == 0) return ret;
        py::object a = found[py::int_(0)];
        // ret receives archive objects here, not ids. Starting at parent 7, whose lgrid is 1, with
        // 1 pointing to an id without a row, the list becomes 7, 1.
        ret.append(a);
        parent = vk::archive(a).lgrid();
        // The check runs after the append, so a node that names itself as parent also ends the
        // loop.
        for (py::handle known : ret)
            if (vk::archive(known, vk::or_none).id().equal(parent)) return ret;
    }
}

}  // namespace

void add_archive_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    const py::str empty("");

    b.def("read_archives", &read_archives, py::arg("db") = none, py::arg("arcid") = none,
          py::arg("logid") = empty);
    b.def("_get_archives_recurse", &get_archives_recurse, py::arg("db"), py::arg("_ret"),
          py::arg("arcid"));
    b.def("_get_parents_recurse", &get_parents_recurse, py::arg("db"), py::arg("_ret"),
          py::arg("lgrid"), py::arg("logid"));
}

}  // namespace vkp
