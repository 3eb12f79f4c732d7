// The statement of a document's row, built once per table set of a
// profile (see docrow.h).
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "dbread.h"
#include "documents/docrow.h"
#include "vk/db.h"
#include "vk/module.h"
#include "vk/pyutil.h"

namespace vkp {

std::string name_of(py::handle table) {
    return vk::db::quoted(py::str(table.attr(VK_NAME("name"))));
}

namespace {

// A list of a document's values in one column: the values joined by ";"
// and the length the whole text has (none without values), which tells a
// text cut short by the server's length limit from a whole one.
std::string joined_column(const std::string& column, const std::string& table) {
    return ", (select group_concat(" + column + " separator ';') from " + table +
           " where gdocid = d.gdocid), (select sum(char_length(" + column +
           ")) + count(*) - 1 from " + table + " where gdocid = d.gdocid)";
}

}  // namespace

#define DEFINITION_ROW                                                                          \
    "x.fieldid, x.userid, x.groupid, x.pos, x.rights+0, f.fieldname, f.displayname, f.`type`, " \
    "f.items, f.`mode`, f.options, f.checkprogram, f.values_query, f.indextableid, f.description"
#define DEFINITION_TIES ", x.arcid, x.fieldid, x.userid, x.groupid"

const char* const kDefinitionRow = DEFINITION_ROW;
const char* const kDefinitionTies = DEFINITION_TIES;

// The rows' fingerprint: the SHA-256 of each row with its archive (JSON,
// which keeps numbers, texts and nulls apart), in the field reader's order
// (by position, by display name, then by the access row), joined.  The
// rows themselves would make the aggregate's argument a long text, which
// the database keeps in a temporary table on disk for every call; their
// hashes keep it in memory.  Inside the subquery `x` and `f` are its own
// tables.
const char* const kDefinitionColumns =
    ", (select group_concat(sha2(json_array(x.arcid, " DEFINITION_ROW
    "), 256) order by x.pos, f.displayname" DEFINITION_TIES
    " separator '') from sys_addfieldxs x join sys_addfields f on x.fieldid = f.addfieldid"
    " where x.arcid = a.arcid or x.arcid = :fa), @@session.group_concat_max_len";

// A definition row's hash as kDefinitionColumns joins them.
const char* const kDefinitionHash = "sha2(json_array(x.arcid, " DEFINITION_ROW "), 256)";

#undef DEFINITION_ROW
#undef DEFINITION_TIES

const RowShape& row_shape(py::handle con, bool facts) {
    // Touched with the GIL held only; never destroyed, because its objects
    // must not be released after the interpreter has gone at exit.
    using Key = std::tuple<PyObject*, PyObject*, bool>;
    // per-process: row shapes made from constants, the same in every process
    static auto& shapes = *new std::map<Key, RowShape>;
    py::object table = con.attr(VK_NAME("sys_doc"));
    // Not among the tables bound at start-up.
    if (facts) bind_lazily(con, "sys_symlink", "sys_symlink");
    py::object abo = facts ? py::getattr(con, "sys_abo", py::none()) : py::object(py::none());
    const Key key{table.ptr(), abo.ptr(), facts};
    auto it = shapes.find(key);
    if (it != shapes.end()) return it->second;
    RowShape s;
    s.doc_table = table;
    s.abo_table = abo;
    s.facts = facts;
    s.abo = !abo.is_none();
    py::object c = table.attr(VK_NAME("c"));
    s.sql =
        "select d.gdocid, d.arcid, d.userid, d.pagecount, d.docname, d.docdate, d.modified, "
        "d.modified_userid,"
        " d.editmode, d.docloc, d.oriloc, d.extloc, d.srcloc, d.filename, d.filetype, d.checkout, "
        "d.sha1,"
        " a.arcid, a.arcname, a.tblname, a.storageid, u.username";
    s.expired = vk::contains(c, py::str("expired")) && vk::contains(c, py::str("expired_setby"));
    if (s.expired) s.sql += ", d.expired, d.expired_setby";
    for (;; ++s.states) {
        std::string n = "docstate_" + std::to_string(s.states);
        if (!vk::contains(c, py::str(n))) break;
        s.sql += ", d." + vk::db::quoted(n);
    }
    if (facts) {
        s.sql += ", exists(select 1 from " + name_of(con.attr(VK_NAME("sys_timer"))) +
                 " where gdocid = d.gdocid and (`status` & 4) = 0)";
        s.sql += joined_column("arcid", name_of(con.attr(VK_NAME("sys_symlink"))));
        if (s.abo) s.sql += joined_column("userid", name_of(abo));
    }
    const std::string columns = s.sql.substr(std::string("select ").size());
    const std::string joins = " left join " + name_of(con.attr(VK_NAME("sys_arc"))) +
                              " a on a.arcid = d.arcid left join " +
                              name_of(con.attr(VK_NAME("sys_user"))) + " u on u.userid = d.userid";
    s.sql += " from " + name_of(table) + " d" + joins + " where d.gdocid = :g";
    s.width = D_EXPIRED + (s.expired ? 2 : 0) + s.states + (facts ? 1 + 2 + (s.abo ? 2 : 0) : 0);
    s.select = columns;
    s.joins = joins;
    s.columns = py::str(columns);
    // Only for the table name that such a statement reads the row from.
    s.tables = name_of(table) == "`sys_doc`" ? py::object(py::str(joins)) : py::object(py::none());
    s.token = py::int_(static_cast<long>(shapes.size()) + 1);
    if (facts) {
        s.definitions = kDefinitionColumns;
        s.definitions_token = py::int_(-(static_cast<long>(shapes.size()) + 1));
    }
    return shapes.emplace(key, std::move(s)).first->second;
}

// ------------------------------------------------------------------ the row's values

py::object prefetched_row(py::handle given, const RowShape& shape, py::handle id,
                          std::pair<py::object, py::object>* definitions) {
    if (given.is_none() || !PyTuple_CheckExact(given.ptr()) || PyTuple_GET_SIZE(given.ptr()) != 2)
        return py::object();
    PyObject* token = PyTuple_GET_ITEM(given.ptr(), 0);
    PyObject* values = PyTuple_GET_ITEM(given.ptr(), 1);
    if (!PyTuple_CheckExact(values)) return py::object();
    int same = PyObject_RichCompareBool(token, shape.token.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    bool with_definitions = false;
    if (!same && shape.definitions_token) {
        same = PyObject_RichCompareBool(token, shape.definitions_token.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        with_definitions = same;
    }
    if (!same || PyTuple_GET_SIZE(values) != shape.width + (with_definitions ? 2 : 0))
        return py::object();
    // The row of this very document (its id is the row's first column).
    const int own = PyObject_RichCompareBool(PyTuple_GET_ITEM(values, D_GDOCID), id.ptr(), Py_EQ);
    if (own < 0) throw py::error_already_set();
    if (!own) return py::object();
    if (!with_definitions) return py::reinterpret_borrow<py::object>(values);
    if (definitions)
        *definitions = {
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(values, shape.width)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(values, shape.width + 1))};
    PyObject* own_columns = PyTuple_GetSlice(values, 0, shape.width);
    if (!own_columns) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(own_columns);
}

py::object without_nul(py::object v) {
    if (!PyUnicode_Check(v.ptr())) return v;
    if (PyUnicode_FindChar(v.ptr(), 0, 0, PyUnicode_GET_LENGTH(v.ptr()), 1) < 0) return v;
    return v.attr(VK_NAME("replace"))(py::str("\0", 1), py::str(""));
}

py::object extension(py::handle path) {
    // split at both separators
    // per-process: a compiled pattern, made once
    static py::handle re =
        py::object(vk::imported("re").attr(VK_NAME("compile"))(R"([\\/])")).release();
    const py::object splitext = vk::imported("posixpath").attr(VK_NAME("splitext"));
    py::list parts = re.attr(VK_NAME("split"))(path);
    return py::object(splitext(parts[py::len(parts) - 1]))[py::int_(1)];
}

}  // namespace vkp
