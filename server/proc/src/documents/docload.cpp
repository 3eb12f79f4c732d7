// Loading a document into a document object at the levels a caller asks
// for; the current table layout here, the old per-archive layout in
// docload35.cpp, the cleaning of its texts in loadtext.cpp.
#include <Python.h>

#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "vkproc/calls.h"
#include "dbread.h"
#include "rights/directory.h"
#include "sql/sqlmeta.h"
#include "documents/docload.h"
#include "documents/docrow.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "documents/loadtext.h"
#include "vkproc/storearea.h"
#include "vk/fieldtype.h"
#include "vk/loaded.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/model.h"

namespace vkp {

// ------------------------------------------------------------------ level words

const char* const kLevelWords[kLevelCount] = {"base",     "paths",      "fields",  "text", "ftx",
                                              "links",    "iev",        "history", "svn",  "sap",
                                              "workflow", "commentary", "no_items"};

void fill(py::handle obj, py::handle row, std::initializer_list<std::pair<const char*, long>> map) {
    // an empty column keeps the record's own default
    for (auto& [attr, i] : map) {
        py::object v = col(row, i);
        if (!v.is_none()) py::setattr(obj, attr, v);
    }
}

unsigned level_bits(py::handle level) {
    static const std::vector<py::handle> words = [] {
        std::vector<py::handle> w;
        for (const char* word : kLevelWords) w.push_back(vk::intern(word));
        return w;
    }();
    unsigned bits = 0;
    // A list of plain texts (the handlers' form): each element against the
    // words, as `word in list` compares them.
    if (PyList_CheckExact(level.ptr())) {
        bool plain = true;
        for (Py_ssize_t k = 0, n = PyList_GET_SIZE(level.ptr()); k < n && plain; ++k) {
            PyObject* item = PyList_GET_ITEM(level.ptr(), k);
            plain = PyUnicode_CheckExact(item);
            for (int i = 0; plain && i < kLevelCount; ++i)
                if (item == words[i].ptr() || PyUnicode_Compare(item, words[i].ptr()) == 0)
                    bits |= 1u << i;
        }
        if (plain) return bits;
        bits = 0;
    }
    for (int i = 0; i < kLevelCount; ++i)
        if (vk::contains(level, words[i])) bits |= 1u << i;
    return bits;
}

// Whether a load at these levels reads more of the document's rows than its
// row and its index values.  Base and paths read the row in one statement
// (a snapshot of its own); with the field values, the values' statement
// reads the row along, and the load takes the values only when that row is
// the one it read first (see Load::fields), so neither needs a transaction.
// Fields without base fill the caller's definitions, which a second try
// could not take back: those read inside a transaction.
bool needs_snapshot(unsigned bits) {
    constexpr unsigned kOneStatement = (1u << L_BASE) | (1u << L_PATHS) | (1u << L_NO_ITEMS);
    if (bits & (1u << L_FIELDS)) {
        if (!(bits & (1u << L_BASE))) return true;
        bits &= ~(1u << L_FIELDS);
    }
    return (bits & ~kOneStatement) != 0;
}

// gdocid is written once; a loader that is told to load another document
// resets it through the property first.
void replace_gdocid(py::handle doc, py::handle id) {
    py::object now = vk::doc(doc).gdocid();
    if (PyLong_CheckExact(now.ptr()) && now.equal(id)) return;
    if (PyObject_DelAttrString(doc.ptr(), "gdocid") < 0) throw py::error_already_set();
    vk::doc(doc).set_gdocid(id);
}

std::pair<py::object, py::object> profile_link(py::handle self, py::handle doc) {
    py::object profile = vk::doc(doc).profile();
    if (vk::truthy(profile))
        return {vk::processing(self).con()[profile], vk::processing(self).db()[profile]};
    py::object con = vk::processing(self).con().attr(VK_NAME("main"));
    py::object db = vk::processing(self).db()[py::str("main")];
    if (!con.is_none()) vk::doc(doc).set_profile(con.attr(VK_NAME("profile")));
    return {con, db};
}

py::list default_levels() {
    py::list l;
    for (const char* w :
         {"base", "text", "fields", "links", "paths", "iev", "history", "commentary"})
        l.append(w);
    return l;
}

namespace {

py::list complete_levels() {
    py::list l = default_levels();
    for (const char* w : {"svn", "workflow", "sap", "ftx"}) l.append(w);
    return l;
}

vk::Logger plog(py::handle self) { return vk::Logger(vk::processing(self).log()); }

py::object row_at(const py::tuple& row, long i) { return at(row, i); }

// ------------------------------------------------------------------ one load

// The document row changed between the row's statement and the values'
// statement: the load starts again inside a transaction.
struct RowMoved {};

struct Load {
    py::object self, doc, con, db, logid, gdocid;
    unsigned bits;
    bool orderbyname, gridcolumns;
    // Set when the values' statement reads the row along: the row read
    // first, which that one must equal.
    const RowShape* shape = nullptr;
    py::tuple first_row;

    bool has(Level l) const { return bits & (1u << l); }
    vk::Logger log() const { return plog(self); }

    py::object retried(py::object st, vk::db::Fetch f) {
        return vk::db::retried(con, db, st, f, [&](py::error_already_set& e) {
            log().exception(e, "%s Fehler bei der Datenbankabfrage %s", logid, stmt_text(st));
        });
    }
    py::object query(const std::string& sql, vk::db::Fetch f) {
        py::dict p;
        p["g"] = gdocid;
        return retried(vk::db::statement(sql, p), f);
    }
    py::object plain(const std::string& sql) {
        py::dict p;
        p["g"] = gdocid;
        return vk::db::run(db, vk::db::statement(sql, p), vk::db::Fetch::All);
    }

    py::object definitions() {
        return get_addfields(self, con, db, doc, py::none(), py::none(),
                             py::bool_(!has(L_NO_ITEMS)), py::bool_(orderbyname), logid,
                             py::bool_(gridcolumns));
    }

    py::object joined(const py::tuple& row, long at, const char* column, const char* table);
    void base(const py::tuple& row, const RowShape& shape);
    void paths(const py::tuple& row);
    void fields();
    void grid(py::handle field, const py::tuple& row, const py::dict& at, long first);
    void same_row(py::handle row) const;
    void texts();
    void links();
    void records();
};

// The values of a joined_column pair at `at` as ";"-joined text, none when
// the document has none; a list the server cut short is read again whole.
py::object Load::joined(const py::tuple& row, long at, const char* column, const char* table) {
    py::object text = row_at(row, at), whole = row_at(row, at + 1);
    if (whole.is_none()) return py::none();
    if (PyUnicode_Check(text.ptr()) && py::int_(py::len(text)).equal(py::int_(whole))) return text;
    py::list parts;
    for (py::handle r : plain(std::string("select ") + column + " from " +
                              name_of(py::getattr(con, table)) + " where gdocid = :g"))
        parts.append(py::str(col(r, 0)));
    if (py::len(parts) == 0) return py::none();
    return py::str(";").attr(VK_NAME("join"))(parts);
}

void Load::base(const py::tuple& row, const RowShape& shape) {
    vk::doc(doc).set_encoding(con.attr(VK_NAME("db_encoding")));
    vk::doc(doc).set_arcid(row_at(row, A_ARCID));
    vk::doc(doc).set_archive(row_at(row, A_NAME));
    vk::doc(doc).set_tblname(row_at(row, A_TBLNAME));
    vk::doc(doc).set_storageid(row_at(row, A_STORAGEID));
    vk::doc(doc).set_pages(row_at(row, D_PAGES));
    py::object userid = row_at(row, D_USERID);
    if (userid.is_none()) userid = py::int_(0);
    vk::doc(doc).set_userid(userid);
    vk::doc(doc).set_user(equals_int(userid, 0) ? py::object(py::str("System"))
                                                : row_at(row, U_USERNAME));
    vk::doc(doc).set_title(or_empty(row_at(row, D_NAME)));
    vk::doc(doc).set_date(row_at(row, D_DATE));
    vk::doc(doc).set_modified_date(row_at(row, D_MODIFIED));
    vk::doc(doc).set_modified_userid(row_at(row, D_MODIFIED_USERID));
    if (shape.expired) {
        vk::doc(doc).set_expired(row_at(row, D_EXPIRED));
        vk::doc(doc).set_expired_setby(row_at(row, D_EXPIRED_SETBY));
    }
    vk::doc(doc).set_in_progress(row_at(row, D_EDITMODE));
    py::object loc = row_at(row, D_ORILOC);
    if (!vk::truthy(loc)) loc = row_at(row, D_DOCLOC);
    if (!loc.is_none()) {
        py::object rs = con.attr(VK_NAME("archive_rs"));
        bool found = false;
        if (!rs.is_none())
            found = vkp::storearea::in_area(py::str(loc).cast<std::string>(),
                                            py::str(rs).cast<std::string>());
        vk::doc(doc).set_is_revisionsave(found);
    }
    py::object checkout = row_at(row, D_CHECKOUT);
    vk::doc(doc).set_checkout_userid(checkout);
    vk::doc(doc).set_sha1(row_at(row, D_SHA1));
    bool out = false;
    if (!checkout.is_none()) {
        int r = PyObject_RichCompareBool(checkout.ptr(), py::int_(0).ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        out = r == 1;
    }
    vk::doc(doc).set_is_checkout(out);
    vk::doc(doc).set_version(vk::processing(self).version());
    py::object states = vk::doc(doc).states();
    const long first = shape.expired ? D_EXPIRED_SETBY + 1 : U_USERNAME + 1;
    for (int i = 0; i < shape.states; ++i) {
        py::object v = row_at(row, first + i);
        states[py::int_(i)] = v.is_none() ? py::object(py::int_(0)) : v;
    }
    py::int_ zero(0), one(1);
    if (py::len(states) > 0) {
        PyObject* o = PyNumber_And(py::object(states[zero]).ptr(), one.ptr());
        if (!o) throw py::error_already_set();
        vk::doc(doc).set_in_resub(vk::truthy(py::reinterpret_steal<py::object>(o)));
    }
    long at = first + shape.states;
    if (vk::truthy(row_at(row, at++))) {
        vk::doc(doc).set_in_resub(true);
        py::object word = states.attr(VK_NAME("get"))(zero, zero);
        PyObject* o = PyNumber_Or(word.ptr(), one.ptr());
        if (!o) throw py::error_already_set();
        states[zero] = py::reinterpret_steal<py::object>(o);
    }
    py::object sym = joined(row, at, "arcid", "sys_symlink");
    if (!sym.is_none()) vk::doc(doc).set_symlinks(sym);
    if (shape.abo) {
        py::object abo = joined(row, at + 2, "userid", "sys_abo");
        if (!abo.is_none()) vk::doc(doc).set_abo_userid(abo);
    }
    vk::doc(doc).set_fields(definitions());
}

void Load::paths(const py::tuple& row) {
    py::object doc_loc = or_empty(row_at(row, D_DOCLOC));
    py::object ori_loc = or_empty(row_at(row, D_ORILOC));
    vk::doc(doc).set_docloc(without_nul(doc_loc));
    vk::doc(doc).set_extloc(without_nul(or_empty(row_at(row, D_EXTLOC))));
    vk::doc(doc).set_oriloc(without_nul(ori_loc));
    vk::doc(doc).set_srcloc(without_nul(or_empty(row_at(row, D_SRCLOC))));
    vk::doc(doc).set_filename(or_empty(row_at(row, D_FILENAME)));
    py::object type = row_at(row, D_FILETYPE);
    if (type.is_none()) type = extension(vk::truthy(ori_loc) ? ori_loc : doc_loc);
    vk::doc(doc).set_filetype(type);
}

// ------------------------------------------------------------------ index-field values

py::object grid_of(py::handle field) {
    py::object q = vk::addfield(field).values_query();
    if (q.is_none()) return q;
    if (exact(q, "VelkornGridConfig")) return q;
    int r = PyObject_IsInstance(q.ptr(), doc_class("VelkornGridConfig").ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return q;
    return grid_config(q);
}

// The columns of a values' statement in select order, each with its
// table, and the first position of each column name (position 0 is
// sys_doc.gdocid).
struct ValueColumns {
    std::vector<std::pair<std::size_t, py::object>> cols;    // (table, column)
    std::vector<std::pair<py::object, std::string>> tables;  // with their quoted names
    py::dict at;

    void add(py::handle table, py::handle column) {
        std::size_t t = 0;
        while (t < tables.size() && tables[t].first.ptr() != table.ptr()) ++t;
        if (t == tables.size())
            tables.emplace_back(py::reinterpret_borrow<py::object>(table), name_of(table));
        cols.emplace_back(t, py::reinterpret_borrow<py::object>(column));
        py::int_ pos(static_cast<long>(cols.size()));
        if (!PyDict_SetDefault(at.ptr(), column.ptr(), pos.ptr())) throw py::error_already_set();
    }
    // The position of a column name, -1 for none.
    long find(py::handle name) const {
        PyObject* pos = PyDict_GetItemWithError(at.ptr(), name.ptr());
        if (!pos && PyErr_Occurred()) throw py::error_already_set();
        return pos ? PyLong_AsLong(pos) : -1;
    }
};

// `name in table.c` for the few tables of one load: each table's column
// names are looked up once.
class HasColumn {
public:
    bool operator()(py::handle table, py::handle name) {
        if (!PyUnicode_Check(name.ptr())) return vk::contains(table.attr(VK_NAME("c")), name);
        std::size_t i = 0;
        while (i < names_.size() && names_[i].first.ptr() != table.ptr()) ++i;
        if (i == names_.size())
            names_.emplace_back(py::reinterpret_borrow<py::object>(table), column_names(table));
        const py::object& names = names_[i].second;
        if (!names) return vk::contains(table.attr(VK_NAME("c")), name);
        const int r = PyDict_Contains(names.ptr(), name.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

private:
    std::vector<std::pair<py::object, py::object>> names_;  // (table, its names or null)
};

void Load::fields() {
    py::object fields = vk::doc(doc).fields();
    if (!vk::truthy(fields) && !has(L_BASE)) {
        fields = definitions();
        vk::doc(doc).set_fields(fields);
    }
    if (fields.is_none()) vk::raise_with(PyExc_ValueError, "no field definitions");
    py::object idx = con.attr(VK_NAME("sys_docidx"));
    ValueColumns vc;
    HasColumn has_column;
    const py::list defs = fields.attr(VK_NAME("values"))();
    for (py::handle f : defs) {
        const auto field = vk::addfield(f);
        py::object add_name = field.add();
        py::object tid = field.indextableid();
        if (vk::contains(idx, tid)) {
            py::object table = idx[tid];
            if (!add_name.is_none() && has_column(table, add_name)) vc.add(table, add_name);
        }
        if (equals_int(field.type(), vk::zfld13_Grid) && !field.values_query().is_none()) {
            py::object cfg = grid_of(f);
            if (cfg.is_none()) continue;
            field.set_values_query(cfg);
            for (py::handle column : cfg.attr(VK_NAME("columns"))) {
                py::object name = column.attr(VK_NAME("fieldname"));
                if (!vk::truthy(name)) continue;
                for (py::handle table :
                     py::reinterpret_borrow<py::object>(idx).attr(VK_NAME("values"))())
                    if (has_column(table, name)) vc.add(table, name);
            }
        }
    }
    py::object row = py::none();
    // Position of the first value: after the row's columns where the
    // statement reads the row along, else after d.gdocid.
    const long first = shape ? shape->width - 1 : 0;
    if (!vc.cols.empty()) {
        std::string sql = "select " + (shape ? shape->select : std::string("d.gdocid"));
        for (auto& [t, c] : vc.cols)
            sql +=
                ", " + vc.tables[t].second + "." + vk::db::quoted(py::str(c).cast<std::string>());
        sql += " from " + name_of(con.attr(VK_NAME("sys_doc"))) + " d";
        if (shape) sql += shape->joins;
        for (auto& [t, n] : vc.tables) sql += " left join " + n + " on " + n + ".gdocid = d.gdocid";
        sql += " where d.gdocid = :g";
        row = query(sql, vk::db::Fetch::One);
        if (shape) same_row(row);
    }
    if (!row.is_none()) {
        py::tuple values = row_values(row);
        for (py::handle f : defs) {
            const auto field = vk::addfield(f);
            py::object add_name = field.add();
            if (!PyUnicode_Check(add_name.ptr())) continue;
            const long pos = vc.find(add_name);
            if (pos < 0) continue;
            if (equals_int(field.type(), vk::zfld13_Grid) && vk::truthy(field.values_query())) {
                grid(f, values, vc.at, first);
                continue;
            }
            py::object v = vkp::at(values, pos + first);
            if (v.is_none()) continue;
            vk::set_loaded(field, v);
        }
    }
    vk::doc(doc).set_statefields(
        get_statefields(self, con, db, doc, py::none(), py::none(), py::bool_(false)));
}

// The values' statement found the document row as it was read first, or
// throws RowMoved (a save or deletion committed in between).
void Load::same_row(py::handle row) const {
    if (row.is_none()) throw RowMoved();
    const py::tuple now = row_values(row);
    const Py_ssize_t n = PyTuple_GET_SIZE(first_row.ptr());
    if (PyTuple_GET_SIZE(now.ptr()) < n) throw RowMoved();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(first_row.ptr(), i),
                                                  PyTuple_GET_ITEM(now.ptr(), i), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) throw RowMoved();
    }
}

// Holds the grid-field lock for the life of the scope.
class GridLock {
public:
    explicit GridLock(py::object lock) : lock_(std::move(lock)) {
        if (!lock_.is_none())
            lock_.attr(VK_NAME("acquire"))();  // a threading lock waits without the GIL
    }
    ~GridLock() {
        if (lock_.is_none()) return;
        try {
            lock_.attr(VK_NAME("release"))();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("gridfieldlock");
        }
    }
    GridLock(const GridLock&) = delete;
    GridLock& operator=(const GridLock&) = delete;

private:
    py::object lock_;
};

// `positions`: the first position of each column name, counted from `first`.
void Load::grid(py::handle field, const py::tuple& row, const py::dict& positions, long first) {
    py::object cfg = grid_of(field);
    if (cfg.is_none()) return;
    py::list columns(cfg.attr(VK_NAME("columns")));
    std::vector<std::string> names;
    std::vector<py::list> cells;
    for (py::handle column : columns) {
        py::object name = column.attr(VK_NAME("fieldname"));
        if (!PyUnicode_Check(name.ptr())) continue;
        std::string n = name.cast<std::string>();
        PyObject* pos = PyDict_GetItemWithError(positions.ptr(), name.ptr());
        if (!pos) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object v = at(row, PyLong_AsLong(pos) + first);
        py::list list = v.is_none() ? py::list() : py::list(py::str(v).attr(VK_NAME("split"))(";"));
        bool known = false;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == n) {
                cells[i] = list;
                known = true;
            }
        if (!known) {
            names.push_back(n);
            cells.push_back(list);
        }
    }
    auto is_date = [&](const std::string& n) {
        for (py::handle column : columns) {
            py::object name = column.attr(VK_NAME("fieldname"));
            if (PyUnicode_Check(name.ptr()) && name.cast<std::string>() == n &&
                equals_int(column.attr(VK_NAME("columntype")), 1))
                return true;
        }
        return false;
    };
    std::vector<bool> dates;
    size_t count = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        dates.push_back(is_date(names[i]));
        count = std::max(count, static_cast<size_t>(py::len(cells[i])));
    }
    py::list lines;
    {
        py::list header;
        for (auto& n : names) header.append(py::str(n));
        lines.append(py::str(";").attr(VK_NAME("join"))(header));
    }
    for (size_t r = 0; r < count; ++r) {
        py::list line;
        for (size_t i = 0; i < names.size(); ++i) {
            if (r >= static_cast<size_t>(py::len(cells[i]))) {
                line.append(py::str(""));
                continue;
            }
            py::object entry = cells[i][r];
            if (dates[i]) {
                std::string s = py::str(entry).cast<std::string>();
                if (!s.empty() && !is_iso(s)) {
                    std::string iso = iso_of_german(s);
                    if (iso.empty()) {
                        log().warning(
                            "Fehler bei der Wandlung eines Grid-Datumfeldes in MySQL-Format %s",
                            entry);
                    } else {
                        entry = py::str(iso);
                        cells[i][r] = entry;
                    }
                }
            }
            line.append(entry);
        }
        lines.append(py::str(";").attr(VK_NAME("join"))(line));
    }
    py::object text = py::str("|").attr(VK_NAME("join"))(lines);
    vk::addfield(field).set_value(text);
    vk::addfield(field).set_oldvalue(text);
    py::object func = vk::processing(self).gridfunc();
    if (func.is_none()) return;
    vk::Logger l = log();
    l.debug("%s gridfunc before: %s", logid, text);
    {
        GridLock hold(vk::processing(self).gridfieldlock());
        try {
            vk::addfield(field).set_value(
                func(vk::doc(doc).profile(), py::int_(vk::addfield(field).id()), text));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            l.exception(e, "%s Fehler bei kvqGridField64.dll Aufruf", logid);
            vk::addfield(field).set_value(vk::addfield(field).oldvalue());
        }
    }
    l.debug("%s gridfunc after: %s", logid, vk::addfield(field).value());
    vk::addfield(field).set_oldvalue(text);
}

// ------------------------------------------------------------------ texts and records

void Load::texts() {
    py::object rows = query("select doctxt, doctags, fieldtxt, annotxt from " +
                                name_of(con.attr(VK_NAME("sys_doctxt"))) + " where gdocid = :g",
                            vk::db::Fetch::All);
    for (py::handle row : rows) {
        py::object full = col(row, 0);
        if (vk::truthy(full)) {
            if (has(L_FTX))
                vk::doc(doc).ftx().attr(VK_NAME("text")) = full;
            else
                vk::doc(doc).set_fulltxt(cleaned(full, true));
        }
        if (!has(L_TEXT)) continue;
        py::object tags = col(row, 1);
        if (vk::truthy(tags)) {
            py::object clean = cleaned(tags, false);
            vk::doc(doc).set_doctags(clean);
            py::object list = vk::doc(doc).tags();
            for (py::handle piece : clean.attr(VK_NAME("split"))("\n"))
                if (!vk::contains(list, piece)) list.attr(VK_NAME("append"))(piece);
        }
        py::object field = col(row, 2);
        if (vk::truthy(field)) vk::doc(doc).set_fieldtxt(cleaned(field, false));
        py::object anno = col(row, 3);
        if (vk::truthy(anno)) vk::doc(doc).set_annotxt(cleaned(anno, false));
    }
}

void Load::links() {
    py::object rows = query("select distinct refname from " +
                                name_of(con.attr(VK_NAME("sys_doclink"))) + " where gdocid = :g",
                            vk::db::Fetch::All);
    py::object list = vk::doc(doc).links();
    for (py::handle row : rows) {
        py::object name = col(row, 0);
        if (!vk::contains(list, name)) list.attr(VK_NAME("append"))(name);
    }
}

void Load::records() {
    if (has(L_IEV))
        vk::doc(doc).set_annotations(
            get_annotations(self, gdocid, vk::doc(doc).profile(), py::none(), py::str("")));
    if (has(L_HISTORY))
        vk::doc(doc).set_history(read_history(self, py::none(), gdocid, py::none(), py::none(),
                                              vk::doc(doc).profile(), py::none()));
    py::object svn = py::getattr(con, "sys_svn", py::none());
    if (has(L_SVN) && !svn.is_none()) {
        py::object list = vk::doc(doc).svn_history();
        for (py::handle row :
             query("select * from " + name_of(svn) + " where gdocid = :g order by svn_version",
                   vk::db::Fetch::All)) {
            py::object r = make("VelkornSvnField");
            fill(r, row,
                 {{"svn_id", 0},
                  {"svn_link", 2},
                  {"svn_version", 3},
                  {"svn_revision", 4},
                  {"svn_date", 5},
                  {"svn_info", 6},
                  {"svn_userid", 7}});
            r.attr(VK_NAME("gdocid")) = gdocid;
            list.attr(VK_NAME("append"))(r);
        }
    }
    py::object sap = py::getattr(con, "sys_sap", py::none());
    if (has(L_SAP) && !sap.is_none()) {
        py::object list = vk::doc(doc).sap();
        for (py::handle row :
             query("select * from " + name_of(sap) + " where gdocid = :g order by sapid",
                   vk::db::Fetch::All)) {
            py::object r = make("VelkornSAPField");
            fill(r, row,
                 {{"sap_id", 0},
                  {"sap_contrep", 2},
                  {"sap_docid", 3},
                  {"sap_compid", 4},
                  {"sap_docprot", 5},
                  {"sap_docstatus", 6},
                  {"sap_tstampc", 7},
                  {"sap_tstampm", 8},
                  {"sap_content_path", 9},
                  {"sap_content_type", 10},
                  {"sap_charset", 11},
                  {"sap_version", 12}});
            r.attr(VK_NAME("gdocid")) = gdocid;
            list.attr(VK_NAME("append"))(r);
        }
    }
    if (has(L_WORKFLOW)) {
        py::object list = vk::doc(doc).workflows();
        for (py::handle row :
             query("select * from sys_timer where gdocid = :g and (`status` & 4) = 0",
                   vk::db::Fetch::All)) {
            py::object r = make("VelkornWorkflow");
            fill(r, row,
                 {{"tim_id", 0},
                  {"tim_ref", 1},
                  {"gdocid", 2},
                  {"groupid", 3},
                  {"userid_work", 4},
                  {"userid_shed", 5},
                  {"status", 6},
                  {"date", 7},
                  {"alarm_date", 8},
                  {"options", 9},
                  {"info", 10},
                  {"comment", 11},
                  {"wf_id", 12},
                  {"required", 13},
                  {"hist_id", 14},
                  {"modified_date", 15}});
            list.attr(VK_NAME("append"))(r);
        }
    }
    if (has(L_COMMENTARY)) {
        py::dict p;
        p["g"] = gdocid;
        py::object st =
            vk::db::statement("select * from sys_com where gdocid = :g order by tstamp desc", p);
        py::object rows =
            vk::db::retried(con, db, st, vk::db::Fetch::All, [&](py::error_already_set& e) {
                log().exception(e, "%s konnte Kommentare nicht lesen [%s]", logid, gdocid);
            });
        py::object list = vk::doc(doc).commentary();
        for (py::handle row : rows) {
            py::object r = make("VelkornCommentary");
            fill(r, row, {{"id", 0}, {"userid", 2}, {"tstamp", 3}, {"comment", 4}});
            r.attr(VK_NAME("gdocid")) = gdocid;
            list.attr(VK_NAME("append"))(r);
        }
    }
}

// The read transaction of a load, where the link has none open: begun on
// construction, committed when the load is done.
struct Snapshot {
    py::object db;
    bool own = false;
    explicit Snapshot(py::object c) : db(std::move(c)) {
        // A load of the document row alone needs none (and a look-up on
        // none would make and drop an AttributeError).
        if (db.is_none()) return;
        if (!vk::truthy(py::getattr(db, VK_NAME("autocommit"), py::bool_(false)))) return;
        if (vk::truthy(db.attr("in_transaction")())) return;
        try {
            db.attr("begin")();
            own = true;
        } catch (py::error_already_set& e) {
            vk::recover(e);  // the first read reports the link
        }
    }
    ~Snapshot() {
        if (!own) return;
        try {
            db.attr("commit")();
        } catch (py::error_already_set&) {
            // no rethrow: a destructor; a read-only transaction of a lost link has nothing to
            // keep.
        }
    }
};

// What a load over one row sets only where that row has it: put back
// before a second try over another row.
class Untouched {
public:
    explicit Untouched(py::handle doc) {
        for (std::size_t i = 0; i < kCount; ++i) {
            // A member the object lacks stays missing.
            PyObject* v = PyObject_GetAttr(doc.ptr(), name(i).ptr());
            if (!v && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            values_[i] = py::reinterpret_steal<py::object>(v);
        }
        PyObject* states = values_[kStates].ptr();
        if (states && PyDict_CheckExact(states)) {
            states_ = py::reinterpret_steal<py::object>(PyDict_Copy(states));
            if (!states_) throw py::error_already_set();
        }
    }
    void restore(py::handle doc) const {
        for (std::size_t i = 0; i < kCount; ++i)
            if (i != kStates && values_[i]) py::setattr(doc, name(i), values_[i]);
        // The state words in the same dict, as they were.
        if (!states_) return;
        PyDict_Clear(values_[kStates].ptr());
        if (PyDict_Update(values_[kStates].ptr(), states_.ptr()) < 0) throw py::error_already_set();
    }

private:
    static constexpr std::size_t kCount = 4, kStates = 3;
    static py::handle name(std::size_t i) {
        static const py::handle names[kCount] = {VK_NAME("symlinks"), VK_NAME("abo_userid"),
                                                 VK_NAME("in_resub"), VK_NAME("states")};
        return names[i];
    }
    py::object values_[kCount];
    py::object states_;  // a copy of the state words, where the document has them
};

py::object load36_once(py::object self, py::object doc, py::object gdocid, py::object level,
                       py::object orderbyname, py::object logid, py::object gridcolumns,
                       py::object given, bool in_transaction) {
    if (vk::truthy(gdocid) && !PyBool_Check(gdocid.ptr())) {
        if (PyLong_Check(gdocid.ptr()))
            replace_gdocid(doc, py::int_(gdocid));
        else if (PyUnicode_Check(gdocid.ptr()))
            replace_gdocid(doc, py::int_(gdocid));
    } else if (vk::doc(doc).gdocid().is_none()) {
        return py::none();
    }
    auto [con, db] = profile_link(self, doc);
    py::object id = vk::doc(doc).gdocid();
    if (db.is_none() || con.is_none() || id.is_none() || equals_int(id, 0)) return py::none();
    // All rows of the document from one snapshot: a deletion or save that
    // commits while the document is read is seen whole or not at all (the
    // row of a document deleted meanwhile is not found, never a document
    // without its values).  Inside a transaction of the caller its snapshot
    // holds already.  Base and paths come from one statement, which is a
    // snapshot of its own: only further reads of the document's rows need
    // the transaction.
    const unsigned bits = level_bits(level);
    const bool more_rows = in_transaction || needs_snapshot(bits);
    Snapshot snapshot(more_rows ? db : py::object(py::none()));
    Load l{self,
           doc,
           con,
           db,
           logid,
           id,
           bits,
           vk::truthy(orderbyname),
           vk::truthy(gridcolumns),
           nullptr,
           py::tuple()};
    try {
        const RowShape& shape = row_shape(con, l.has(L_BASE));
        // The row as the caller's statement read it, for this document; a
        // load of further rows reads it again inside its snapshot, so the
        // row and its values come from one state of the document.
        py::object row = more_rows ? py::object() : prefetched_row(given, shape, id);
        if (!row) {
            py::dict p;
            p["g"] = id;
            py::object st = vk::db::statement(shape.sql, p);
            try {
                row = vk::db::run(db, st, vk::db::Fetch::One);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                l.log().exception(e, "%s Fehler bei der Datenbankabfrage %s", logid, stmt_text(st));
                throw;
            }
        }
        if (row.is_none()) {
            l.log().warning("%s kein Dokument mit der ID [%s] gefunden", logid, id);
            return py::none();
        }
        {
            py::tuple values = PyTuple_CheckExact(row.ptr())
                                   ? py::reinterpret_borrow<py::tuple>(row)
                                   : row_values(row);
            if (l.has(L_BASE)) l.base(values, shape);
            if (l.has(L_PATHS)) l.paths(values);
            if (!more_rows) {
                l.shape = &shape;
                l.first_row = values;
            }
        }
        row = py::none();
        if (l.has(L_FIELDS)) l.fields();
        if (l.has(L_TEXT) || l.has(L_FTX)) l.texts();
        if (l.has(L_LINKS)) l.links();
        l.records();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        l.log().exception(e, "%s Das Dokument [%s] konnte nicht geladen werden", logid, id);
        raise_chained(err("LoadDocumentFromDatabaseError"), py::make_tuple(id), e);
    }
    return py::bool_(true);
}

py::object load36(py::object self, py::object doc, py::object gdocid, py::object level,
                  py::object orderbyname, py::object logid, py::object gridcolumns,
                  py::object given) {
    const Untouched before(doc);
    try {
        return load36_once(self, doc, gdocid, level, orderbyname, logid, gridcolumns, given, false);
    } catch (const RowMoved&) {
        // A save or deletion committed between the row and its values: all
        // of it again from one snapshot.
        before.restore(doc);
        return load36_once(self, doc, gdocid, level, orderbyname, logid, gridcolumns, py::none(),
                           true);
    }
}

// The levels a load reads: its default ones for none, all for "complete".
py::object load_levels(py::object level) {
    if (!vk::truthy(level)) return default_levels();
    if (vk::contains(level, VK_NAME("complete"))) return complete_levels();
    return level;
}

}  // namespace

py::object load(py::object self, py::object doc, py::object gdocid, py::object level,
                py::object orderbyname, py::object logid, py::object gridcolumns, py::object row) {
    level = load_levels(level);
    py::object v = vk::processing(self).version();
    if (old_schema(v)) return load35(self, doc, gdocid, level, logid);
    if (schema36(v)) return load36(self, doc, gdocid, level, orderbyname, logid, gridcolumns, row);
    return py::none();  // schema 40 loads nothing, other versions have no loader
}

// The document row's statement of a profile in parts, for a caller that
// reads the row in a statement of its own over "sys_doc d" (the rights
// check): (shape, columns, joins), none where the row is read otherwise.
// The caller hands the shape and the row's values to load as `row`.
// With `level`, the load's levels: none where they need more than the row
// (such a load reads its rows, the row too, inside one snapshot), and the
// row's shape of those levels otherwise.
// With `definitions` and levels that the answer from the rows serves
// (answer_values), the row also brings the definitions of the archive's
// index fields, of its own archive and of `fields_arcid` (the archive a
// client names): (shape, columns, joins, values to bind) then.
py::object row_statement(py::object self, py::object profile, py::object base, py::object level,
                         py::object definitions, py::object fields_arcid) {
    if (!schema36(vk::processing(self).version())) return py::none();
    bool with_definitions = false;
    if (!level.is_none()) {
        const unsigned bits = level_bits(load_levels(level));
        if (needs_snapshot(bits)) return py::none();
        base = py::bool_((bits & (1u << L_BASE)) != 0);
        constexpr unsigned kServed = (1u << L_BASE) | (1u << L_PATHS) | (1u << L_NO_ITEMS);
        with_definitions = vk::truthy(definitions) && (bits & (1u << L_BASE)) && !(bits & ~kServed);
    }
    py::object con = vk::truthy(profile)
                         ? py::object(vk::processing(self).con()[profile])
                         : py::object(vk::processing(self).con().attr(VK_NAME("main")));
    if (con.is_none()) return py::none();
    const RowShape& shape = row_shape(con, vk::truthy(base));
    if (shape.tables.is_none()) return py::none();
    if (!with_definitions || shape.definitions.empty())
        return py::make_tuple(shape.token, shape.columns, shape.tables);
    // The archive a client names counts as a whole number above 0 (as
    // document_archives takes it); anything else reads no other archive.
    py::dict bound;
    const bool other = PyLong_CheckExact(fields_arcid.ptr()) && vk::truthy(fields_arcid);
    bound["fa"] = other ? fields_arcid : py::object(py::none());
    return py::make_tuple(shape.definitions_token, py::str(shape.select + shape.definitions),
                          shape.tables, bound);
}

}  // namespace vkp
