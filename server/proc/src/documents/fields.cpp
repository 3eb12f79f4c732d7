// Field-definition readers of the profile object VelkornCon: the index
// fields and state fields of one archive or of all archives, each with the
// field rights that apply to a user or a group, and single definitions by id
// or name.
//
// Per-archive tables of the old layout (cfg_<stem>, sts_<stem>) are read only
// when the database reported them when the engine was made, and their names
// go into statements backtick-quoted; every value is bound.  Rights are read
// as numbers.
#include "documents/fields.h"

#include <Python.h>

#include <string>
#include <unordered_map>

#include "vkproc/calls.h"
#include "dbread.h"
#include "proc.h"
#include "vk/fieldtype.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/pyutil.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

// ------------------------------------------------------------------ shared with the document
// processing

void add_items(py::handle field, py::handle text) {
    // The raw column value may be passed in: None, a number or an empty string ends the call here,
    // and the field's item list stays as it was.
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
    py::object parts = vk::split(py::reinterpret_borrow<py::object>(text), ";");
    // The parts are appended to the list the field already holds, so "red;green" adds two entries
    // after the existing ones and a second call adds to the first.
    vk::addfield(field).items().attr("extend")(parts);
}

// Turns the text of a grid field's query column into the object built by the XML converter. None
// and the empty string both become None, so the caller has one value to test for "no
// configuration".
py::object grid_config(py::handle text) {
    // The converter is looked up before the text is examined, so the lookup also takes place for
    // None and for empty text.
    const py::object f = vk::imported("velkorn_xml").attr(VK_NAME("xml_to_object"));
    if (text.is_none()) return py::none();
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(f)(text);
}

// Compares a database value with a C number whatever its Python type. Values that are not Python
// ints, such as a Decimal or None, go through Python's own equality: Decimal(4) equals 4, None
// equals no number. An error raised by that comparison is thrown on.
bool equals_int(py::handle v, long n) {
    if (!PyLong_Check(v.ptr())) {
        py::int_ k(n);
        int r = PyObject_RichCompareBool(v.ptr(), k.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    // An int too large for a long comes back as -1 with the overflow flag set. Without the flag
    // test 2**80 would count as equal to -1.
    return !overflow && x == n;
}

namespace {

// A field right made through its class and setters.
py::object field_right_called(py::handle rights, py::handle arcid, py::handle pos,
                              py::handle userid, py::handle groupid) {
    // The slow path of RightMaker, which needs no knowledge of how the class stores its members. A
    // mask of None is stored as 0, as on the fast path, so both paths give the same right for a
    // row without a mask.
    py::object r = make("VelkornFieldRight");
    r.attr("rights") =
        rights.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(rights);
    r.attr("arcid") = arcid;
    r.attr("fieldpos") = pos;
    r.attr("userid") = userid;
    r.attr("groupid") = groupid;
    return r;
}

}  // namespace

// Field rights as the class's constructor and setters make them, without
// their Python calls: a new object gets a copy of the attribute dict of one
// object the class has just made itself, then what the setters store for a
// row's values (the mask and one flag per bit of it; arcid, position, user
// and group ids when they are whole numbers).  A class whose new objects do
// not look as expected, and masks beyond a machine word, go through the
// class, and so does a class changed since the prototype was made.
class RightMaker {
public:
    // Makes one right through the class, keeps its attribute dict as the template, and decides
    // once whether that template may be copied. Every check can only turn fast_ off; a class that
    // fails one is still served, through field_right_called.
    RightMaker() : proto_(make("VelkornFieldRight")) {
        type_ = Py_TYPE(proto_.ptr());
        // CPython gives up or renews this tag when the type is modified. current() compares it
        // later to notice a setter or method replaced after this point.
        version_ = type_->tp_version_tag;
        // This is the prototype's own dict and not a copy. The prototype is private to this
        // object, so nothing outside changes the template; the call returns a new reference, which
        // dict_ takes over.
        PyObject* d = PyObject_GenericGetDict(proto_.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        dict_ = py::reinterpret_steal<py::dict>(d);
        fast_ = true;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // PyDict_Copy is shallow, so copying is right only when each value is immutable. A list or
        // another object among the members would be shared by all rights made from the template.
        while (PyDict_Next(dict_.ptr(), &pos, &k, &v))
            fast_ = fast_ && (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v));
        // Tells whether a member exists and is still unset: None, or also 0 where unset_zero
        // allows it. A missing member gives false, which switches the fast path off.
        auto holds = [&](PyObject* key, bool unset_zero) {
            PyObject* v = PyDict_GetItemWithError(dict_.ptr(), key);
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            return v && (v == Py_None || (unset_zero && equals_int(v, 0)));
        };
        // An id that is not a whole number is not written by the fast path, so the template's
        // value remains in the new right. That is why these members must be unset here; an arcid
        // starting at 0 instead of None would already send everything through the class.
        fast_ = fast_ && holds(key(kRights), true) && holds(key(kArcid), false) &&
                holds(key(kPos), false) && holds(key(kUser), true) && holds(key(kGroup), true);
        // The three flags are written under these names for every right. If the class kept them
        // elsewhere, the writes would only add entries that its methods do not read.
        for (int f : {kRead, kWrite, kModify})
            fast_ = fast_ && PyDict_Contains(dict_.ptr(), key(f)) == 1;
    }

    // Makes one right. The fast path builds it from a copy of the template dict; any doubt about
    // the mask or the class leads to field_right_called with the same arguments.
    py::object operator()(py::handle rights, py::handle arcid, py::handle pos, py::handle userid,
                          py::handle groupid) const {
        py::object mask =
            rights.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(rights);
        // Only an exact int is converted; for a bool or another int subclass bits stays 0, and the
        // test below sends that mask to the class. The overflow flag does the same for masks that
        // do not fit a long.
        int overflow = 0;
        long bits =
            PyLong_CheckExact(mask.ptr()) ? PyLong_AsLongAndOverflow(mask.ptr(), &overflow) : 0;
        if (!fast_ || !PyLong_CheckExact(mask.ptr()) || overflow || !current())
            return field_right_called(rights, arcid, pos, userid, groupid);
        // per-process: an empty tuple, made once
        static py::tuple* no_args = new py::tuple(0);
        // Only tp_new runs, not the class's __init__. The members that __init__ would set come
        // from the copied dict, so the object is incomplete until its dict is attached at the end.
        PyObject* made = type_->tp_new(type_, no_args->ptr(), nullptr);
        if (!made) throw py::error_already_set();
        py::object out = py::reinterpret_steal<py::object>(made);
        // Each right needs a dict of its own; with a shared one, setting a member of one right
        // would change all the others.
        PyObject* copied = PyDict_Copy(dict_.ptr());
        if (!copied) throw py::error_already_set();
        py::object d = py::reinterpret_steal<py::object>(copied);
        // PyDict_SetItem takes its own reference to the value, so borrowed pointers such as
        // Py_True or an argument's pointer can be passed as they are.
        auto put = [&](int k, PyObject* v) {
            if (PyDict_SetItem(d.ptr(), key(k), v) < 0) throw py::error_already_set();
        };
        // The flags follow bits 1, 2 and 4 of the mask. Mask 5 gives read and modify but not
        // write; mask 4 gives modify alone, since a higher bit does not imply the lower ones.
        put(kRead, (bits & 1) ? Py_True : Py_False);
        put(kWrite, (bits & 2) ? Py_True : Py_False);
        put(kModify, (bits & 4) ? Py_True : Py_False);
        // The mask is stored whole, so bits above 4 are kept here even though no flag shows them.
        put(kRights, mask.ptr());
        // the ids are taken only as whole numbers (the setters leave the rest)
        if (PyLong_CheckExact(arcid.ptr())) put(kArcid, arcid.ptr());
        // A position of None, as for a definition that was not read through an archive, leaves the
        // template's None in place.
        if (PyLong_CheckExact(pos.ptr())) put(kPos, pos.ptr());
        if (PyLong_CheckExact(userid.ptr())) put(kUser, userid.ptr());
        if (PyLong_CheckExact(groupid.ptr())) put(kGroup, groupid.ptr());
        // Replaces the new object's dict as a whole and takes its own reference, so d may be
        // released on return. Setters are not called.
        if (PyObject_GenericSetDict(out.ptr(), d.ptr(), nullptr) < 0) throw py::error_already_set();
        return out;
    }

    // The right of one access row (xsid, arcid, fieldid, userid, groupid, pos, rights).
    py::object of_row(py::handle row) const {
        // Puts the row's columns into argument order. The row (12, 3, 40, 0, 7, 2, 4) gives mask
        // 4, arcid 3, position 2, userid 0 and groupid 7; xsid and fieldid are not stored in the
        // right.
        return (*this)(col(row, 6), col(row, 1), col(row, 5), col(row, 3), col(row, 4));
    }

private:
    // The class is still the one the prototype came from.
    bool current() const {
        // The valid-tag flag and the equal number show that the type has not been modified since
        // the template was made. The last test catches a class replaced by a new one of the same
        // name, which would leave the old type's tag untouched.
        return PyType_HasFeature(type_, Py_TPFLAGS_VALID_VERSION_TAG) &&
               type_->tp_version_tag == version_ &&
               reinterpret_cast<PyObject*>(type_) == doc_class("VelkornFieldRight").ptr();
    }
    // The order must match the keys array below, since the enumerators are used as indexes into
    // it.
    enum { kRights, kArcid, kPos, kUser, kGroup, kRead, kWrite, kModify };
    static PyObject* key(int k) {
        // Filled on the first call and kept for the life of the process, so later writes use
        // ready-made string objects instead of building the names again.
        static PyObject* const keys[] = {stored("rights"), stored("arcid"),   stored("fieldpos"),
                                         stored("userid"), stored("groupid"), stored("read"),
                                         stored("write"),  stored("modify")};
        return keys[k];
    }
    // Gives a member's name in the mangled form under which it stands in the instance dict. The
    // caller keeps a bare pointer without a reference, so this relies on vk::intern holding on to
    // the string.
    static PyObject* stored(const char* name) {
        return vk::intern(vk::mangle("VelkornFieldRight", name).c_str()).ptr();
    }

    // Holds the reference that keeps the type alive; type_ itself is a borrowed pointer. As the
    // first member it is also initialised before the constructor body reads it.
    py::object proto_;
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
    // per-process: the members of a new field right, made once from constants
    py::dict dict_;
    // Settled in the constructor and not changed afterwards. Changes to the class after that are
    // the business of current(), which is asked for each right.
    bool fast_ = false;
};

namespace {

// The maker of the module's state, made on first use.
const RightMaker& right_maker() {
    // The maker is not rebuilt when the class changes. From then on current() fails and each right
    // goes through the class, so the results stay correct and only the speed is lost.
    if (!mod().field_rights) mod().field_rights = new RightMaker();
    return *mod().field_rights;
}

}  // namespace

// Entry point for making single rights. The readers below fetch right_maker() once before their
// loops and call it directly.
py::object field_right(py::handle rights, py::handle arcid, py::handle pos, py::handle userid,
                       py::handle groupid) {
    return right_maker()(rights, arcid, pos, userid, groupid);
}

// Reads a member of a right by its public name. For an object of exactly the expected class the
// value comes from the instance dict without running the property; a subclass or any other object
// is read by ordinary attribute access, because it may override the property.
py::object right_value(py::handle right, const char* name) {
    if (exact(right, "VelkornFieldRight")) {
        // the stored names, interned once per name text (names are literals)
        static std::unordered_map<const char*, py::handle> keys;
        // The map compares pointers, not text. Two literals with the same text may get two
        // entries, which does no harm, but a reused buffer with changed text would find the key of
        // its earlier contents.
        auto it = keys.find(name);
        if (it == keys.end())
            it =
                keys.emplace(name, vk::intern(vk::mangle("VelkornFieldRight", name).c_str())).first;
        // The dict reference is owned by the local object below. The value found in it is only
        // borrowed, so it gets a reference of its own before the dict is let go.
        PyObject* d = PyObject_GenericGetDict(right.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        py::object dict = py::reinterpret_steal<py::object>(d);
        if (PyObject* v = PyDict_GetItemWithError(d, it->second.ptr()))
            return py::reinterpret_borrow<py::object>(v);
        // A null result without an error means that the name is not in the dict; the call then
        // falls through to the normal attribute lookup.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return right.attr(name);
}

// Builds a per-archive table name: "cfg_" and the stem "inv" give "cfg_inv". A stem of None gives
// the bare prefix, which the callers then check with has_table like any other name.
std::string table_name(const std::string& prefix, py::handle stem) {
    return prefix + (stem.is_none() ? std::string() : py::str(stem).cast<std::string>());
}

// A connection object without a tables attribute, or with None in it, counts as having no tables,
// so the old-layout readers skip the archive instead of querying it.
bool has_table(py::handle con, const std::string& name) {
    py::object tables = py::getattr(con, "tables", py::none());
    return !tables.is_none() && vk::contains(tables, py::str(name));
}

// Makes a field from a row of a cfg_ table. The row comes from "select *", so columns are taken by
// name and their order in the table does not matter. addfields35 passes an empty rights container
// and fills it afterwards, since the rights need the position set here.
py::object addfield35_from(py::handle row, py::handle rights, bool items) {
    py::object f = make("VelkornAddfield");
    vk::addfield(f).set_name(colname(row, "Disp_Name"));
    vk::addfield(f).set_add(colname(row, "Feld_Name"));
    vk::addfield(f).set_type(colname(row, "Typ"));
    vk::addfield(f).set_checkprogram(colname(row, "chck_prog"));
    vk::addfield(f).set_mode(colname(row, "Mode"));
    vk::addfield(f).set_options(colname(row, "Optionen"));
    vk::addfield(f).set_rights(rights);
    if (items) add_items(f, colname(row, "Werte"));
    vk::addfield(f).set_pos(colname(row, "Pos"));
    return f;
}

namespace {

// The same bits that RightMaker turns into the read and modify flags.
constexpr long READ = 1, MODIFY = 4;

// ------------------------------------------------------------------ schema 36 pieces

const char* kAddCols =
    "f.addfieldid, f.fieldname, f.displayname, f.`type`, f.items, f.`mode`, f.options,"
    " f.checkprogram, f.values_query";

// The definition query of the index-field readers: all definitions by id, or
// those assigned to one archive, grouped by `group_by`, after the access
// row's fieldid, pos and rights.
py::object addfield_query(const char* tail, py::handle arcid, const char* group_by) {
    // With an archive, three access columns come before the definition, so callers read the
    // definition from offset 3; without one it starts at 0. tail and group_by become part of the
    // statement text, so they must be constants from the code and never values.
    py::dict p;
    const std::string defcols = std::string(kAddCols) + tail;
    if (arcid.is_none())
        return vk::db::statement(
            "select " + defcols + " from sys_addfields f order by f.addfieldid", p);
    p["arcid"] = arcid;
    // Adding 0 makes the server return the mask as a number. Grouping by fieldid alone gives one
    // row per field; grouping by pos and rights too gives a field once for each differing pair,
    // which read_addfields reduces again by name.
    return vk::db::statement(
        "select x.fieldid, x.pos, x.rights+0 as rights, " + defcols +
            " from sys_addfieldxs x join sys_addfields f on x.fieldid = f.addfieldid"
            " where x.arcid = :arcid group by " +
            group_by,
        p);
}

// A definition from a row of sys_addfields (columns as kAddCols, then
// [flags,] indextableid, description).  `pos` < 0: the row has none.
py::object addfield_from(py::handle row, long off, bool with_flags, bool items, long pos) {
    // Reads a definition by column position, so it depends on the order in kAddCols and in the
    // caller's tail. A wrong with_flags value shifts the index table and description by one
    // column.
    py::object f = make("VelkornAddfield");
    // With off 3 and flags, the nine definition columns are 3 to 11, flags is 12, indextableid 13
    // and description 14. With off 0 and no flags, indextableid is 9 and description 10.
    const long idx = off + 9 + (with_flags ? 1 : 0);
    vk::addfield(f).set_name(col(row, off + 2));
    vk::addfield(f).set_add(col(row, off + 1));
    vk::addfield(f).set_type(col(row, off + 3));
    vk::addfield(f).set_id(col(row, off + 0));
    vk::addfield(f).set_checkprogram(col(row, off + 7));
    vk::addfield(f).set_description(col(row, idx + 1));
    vk::addfield(f).set_mode(col(row, off + 5));
    vk::addfield(f).set_options(col(row, off + 6));
    vk::addfield(f).set_values_query(col(row, off + 8));
    // Only a grid field keeps XML in the query column. The raw text is set first and then replaced
    // by the parsed object, so the type has to be set before this test.
    if (equals_int(vk::addfield(f).type(), vk::zfld13_Grid))
        vk::addfield(f).set_values_query(grid_config(vk::addfield(f).values_query()));
    vk::addfield(f).set_indextableid(col(row, idx));
    if (items) add_items(f, col(row, off + 4));
    if (pos >= 0) vk::addfield(f).set_pos(col(row, pos));
    return f;
}

// Rights rows of all fields: fieldid -> rows (xsid, arcid, fieldid, userid,
// groupid, pos, rights) in the order the query returns them.
py::dict rights_map(py::object self, py::handle db, const char* table, py::object arcid,
                    py::object userid, py::object groupid, py::object logid, const char* failure) {
    // Reads the access rows of all fields in one query, so that a list reader can look up each
    // field's rights in memory. Text and bound values grow together: each condition added to sql
    // puts its value into p.
    py::dict p;
    std::string sql =
        std::string("select xsid, arcid, fieldid, userid, groupid, pos, rights+0 from ") + table +
        " where fieldid <> 0";
    if (!arcid.is_none()) {
        p["arcid"] = arcid;
        sql += " and arcid = :arcid";
    }
    // A user takes precedence: when both ids are given, groupid is ignored, because the user's
    // groups are taken from resolve_membership.
    if (!userid.is_none()) {
        py::list groups = self.attr("resolve_membership")(
            py::arg("db") = db, py::arg("userid") = userid, py::arg("logid") = logid);
        p["uid"] = userid;
        // User 7 in groups 3 and 5 gets the rows of user 7 and the rows of groups 3 and 5 that
        // name no user. Without any group the second part is left out, since an empty "in ()" is
        // not valid SQL; then only rows of the user with groupid 0 count.
        if (py::len(groups) > 0)
            sql += " and (userid = :uid or (userid = 0 and groupid in (" +
                   vk::db::in_list("g", groups, p) + ")))";
        else
            sql += " and userid = :uid and groupid = 0";
    } else if (!groupid.is_none()) {
        // Rows that name both this group and a user are left out here; they count only when that
        // user is asked for.
        p["gid"] = groupid;
        sql += " and groupid = :gid and userid = 0";
    }
    py::object st = vk::db::statement(sql, p);
    py::object rows = vk::db::retried(
        self, db, st, vk::db::Fetch::All,
        [&](const py::error_already_set& e) { log_of(self).exception(e, failure, logid); });
    py::dict map;
    for (py::handle row : rows) {
        py::object key = col(row, 2);
        // The list found is a borrowed pointer. A fresh list is put into the map before its local
        // reference ends, so the pointer stays valid for the append below.
        PyObject* list = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!list) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            map[key] = fresh;
            list = fresh.ptr();
        }
        if (PyList_Append(list, row.ptr()) < 0) throw py::error_already_set();
    }
    return map;
}

// Gives a field a rights container holding one right per access row; false
// when the field is to be left out (no row while a user or group was asked).
bool take_rights(py::handle field, py::handle rows, bool anyone, const RightMaker& right) {
    // The container is attached before the decision, so a field that is kept has one even when no
    // row matched.
    py::object rights = make("VelkornFieldRights");
    field.attr("rights") = rights;
    py::list made;
    for (py::handle r : rows) made.append(right.of_row(r));
    if (py::len(made) > 0) rights.attr("add")(made);  // one call: each entry is a field right
    return anyone || py::len(rows) > 0;
}

// The same with the rows of the field's id in a rights map.
bool take_mapped_rights(py::handle field, py::dict& map, bool anyone, const RightMaker& right) {
    // The map is keyed by the fieldid column, so the field's id must be set before this call.
    PyObject* list = PyDict_GetItemWithError(map.ptr(), py::object(field.attr("id")).ptr());
    if (!list && PyErr_Occurred()) throw py::error_already_set();
    // A list in the map holds at least one row, so the field is kept whoever was asked for; hence
    // the fixed true.
    if (list) return take_rights(field, list, true, right);
    field.attr("rights") = make("VelkornFieldRights");
    // No access row for this field: it is kept with an empty container when neither user nor group
    // was asked for, and left out otherwise.
    return anyone;
}

// The access rows of one field that count for a user, a group or neither,
// as the readers with separate rights rows select them.
py::object own_rights_query(const char* table, py::handle fieldid, py::handle arcid,
                            py::handle userid, py::handle groupid) {
    // Differs from rights_map in what it selects: group memberships are not resolved, and the
    // general rows with userid 0 and groupid 0 are included. For user 7 these are the rows of user
    // 7 and of user 0, both with groupid 0; for group 3 those of groups 3 and 0 with userid 0.
    py::dict p;
    p["fid"] = fieldid;
    std::string sql =
        std::string("select xsid, arcid, fieldid, userid, groupid, pos, rights+0 from ") + table +
        " where fieldid = :fid";
    if (!arcid.is_none()) {
        p["arcid"] = arcid;
        sql += " and arcid = :arcid";
    }
    if (!userid.is_none()) {
        p["uid"] = userid;
        sql += " and (userid = :uid or userid = 0) and groupid = 0";
    } else if (!groupid.is_none()) {
        p["gid"] = groupid;
        sql += " and (groupid = :gid or groupid = 0) and userid = 0";
    } else {
        // With neither a user nor a group only the general rows count, while rights_map returns
        // the rows of all users and groups in that case.
        sql += " and userid = 0 and groupid = 0";
    }
    return vk::db::statement(sql, p);
}

// ------------------------------------------------------------------ schema 35 pieces

// Archives with their table stem: all with a stem, or the one asked for.
py::list archives35(py::handle db, py::handle arcid) {
    // Column 0 of each row is the stem and column 1 the archive id; the callers read them by
    // position.
    py::dict p;
    std::string sql = "select ARC_TBLName, ARC_ID from sys_arc";
    if (arcid.is_none()) {
        // The comparison also drops archives whose stem is NULL, because NULL <> '' is not true in
        // SQL. An archive asked for by id is returned even without a stem, and the callers'
        // has_table check decides about it.
        sql += " where ARC_TBLName <> ''";
    } else {
        p["arcid"] = arcid;
        sql += " where ARC_ID = :arcid";
    }
    return py::list(vk::db::run(db, vk::db::statement(sql, p), vk::db::Fetch::All));
}

// The rights of one field of an old-layout archive, from its restriction
// table (`xs`: sys_cfgxs or sys_stsxs, `idcol`: cfg_id or sts_id).
struct Restrictions {
    // One value is made per reader call and used for all archives. The table and column names go
    // into statement text, so they must be constants; the two objects are held as owning
    // references for as long as the struct lives.
    py::object self, db;
    const char* xs;
    const char* idcol;
    bool present;       // the restriction table exists
    bool one_per_user;  // user rows grouped by user
};

// Adds one general right for the field, then a modify right for each user and group listed for it.
// restricted_known and restricted belong to the caller and carry the archive-wide answer from
// field to field, so they must be reset for each archive.
void add_restriction_rights(const Restrictions& r, py::handle rights, py::handle arcid,
                            py::handle fieldid, py::handle pos, bool& restricted_known,
                            bool& restricted) {
    // entry makes a right with only its mask, and finish adds archive and position and puts it
    // into the container. User or group is set between the two, so the right is complete when it
    // is added.
    auto entry = [&](long value) {
        py::object e = make("VelkornFieldRight");
        e.attr("rights") = py::int_(value);
        return e;
    };
    auto finish = [&](py::object e) {
        e.attr("arcid") = arcid;
        e.attr("fieldpos") = pos;
        rights.attr("add")(e);
    };
    // Without a restriction table nothing can be restricted, so one general modify right is the
    // whole answer.
    if (!r.present) {
        py::object e = entry(MODIFY);
        finish(e);
        return;
    }
    const std::string xs = r.xs, idc = r.idcol;
    if (!restricted_known) {
        // The archive-wide row does not depend on the field: read once per archive.
        py::dict p;
        p["arc"] = arcid;
        py::object row = vk::db::run(
            r.db,
            vk::db::statement(
                "select arc_id from " + xs + " where arc_id = :arc and " + idc + " = 0 limit 1", p),
            vk::db::Fetch::One);
        // A row whose field id is 0 marks the whole archive as restricted; its mere existence
        // counts, hence the limit of one row.
        restricted = !row.is_none();
        restricted_known = true;
    }
    // The general right names no user or group. In a restricted archive it is READ, and the
    // entries below give MODIFY to those listed: if field 12 lists user 5, the container holds
    // READ for everyone and MODIFY for user 5.
    finish(entry(restricted ? READ : MODIFY));
    py::dict p;
    p["arc"] = arcid;
    p["fid"] = fieldid;
    std::string users =
        "select usr_id from " + xs + " where arc_id = :arc and " + idc + " = :fid and grp_id = 0";
    // Without the grouping, two rows for the same user produce two equal rights in the container.
    if (r.one_per_user) users += " group by usr_id";
    for (py::handle row : vk::db::run(r.db, vk::db::statement(users, p), vk::db::Fetch::All)) {
        py::object uid = col(row, 0);
        if (uid.is_none() || equals_int(uid, 0)) continue;
        py::object u = r.self.attr("read_user")(py::arg("db") = r.db, py::arg("userid") = uid);
        // An id for which read_user finds nobody adds no right, and the remaining rows are still
        // handled.
        if (u.is_none()) continue;
        // The user object goes out to the caller inside the right, so the password is blanked
        // before it is attached.
        vk::user(u).set_password(py::str(""));
        py::object e = entry(MODIFY);
        e.attr("user") = u;
        finish(e);
    }
    // Groups are always reduced to one row each, whatever one_per_user says; that switch concerns
    // user rows only.
    std::string groups = "select grp_id from " + xs + " where arc_id = :arc and " + idc +
                         " = :fid and grp_id <> 0 group by grp_id";
    for (py::handle row : vk::db::run(r.db, vk::db::statement(groups, p), vk::db::Fetch::All)) {
        py::object g =
            r.self.attr("read_group")(py::arg("db") = r.db, py::arg("groupid") = col(row, 0));
        if (g.is_none()) continue;
        py::object e = entry(MODIFY);
        e.attr("group") = g;
        finish(e);
    }
}

// Walks the archives and reads each one's cfg_ table as a whole. The statement has no order
// clause, so the fields of an archive come in the order the server returns them.
void addfields35(py::object self, py::handle db, py::object arcid, bool one_per_user,
                 py::list& out) {
    Restrictions r{self,     py::reinterpret_borrow<py::object>(db), "sys_cfgxs",
                   "cfg_id", has_table(self, "sys_cfgxs"),           one_per_user};
    for (py::handle arc : archives35(db, arcid)) {
        const std::string table = table_name("cfg_", col(arc, 0));
        // The stem comes from a table row, so the name is checked against the known tables before
        // it becomes part of a statement. An archive without its table adds no fields.
        if (!has_table(self, table)) continue;
        py::object aid = col(arc, 1);
        // Reset per archive, because the archive-wide restriction row is looked up by archive id.
        bool known = false, restricted = false;
        for (py::handle row : vk::db::run(
                 db, vk::db::statement("select * from " + vk::db::quoted(table), py::dict()),
                 vk::db::Fetch::All)) {
            py::object rights = make("VelkornFieldRights");
            py::object f = addfield35_from(row, rights, true);
            py::object pos = vk::addfield(f).pos();
            if (r.present) {
                // Column 0 is the field's id in this table. It is taken by position, while
                // addfield35_from reads the other columns by name.
                add_restriction_rights(r, rights, aid, col(row, 0), pos, known, restricted);
            } else {
                // Without sys_cfgxs the general right carries a group object with id 0, unlike the
                // plain right that add_restriction_rights makes for a missing table. For index
                // fields that function is therefore called only when the table exists.
                py::object e = make("VelkornFieldRight");
                e.attr("rights") = py::int_(MODIFY);
                py::object g = make("VelkornGroup");
                vk::group(g).set_id(py::int_(0));
                e.attr("group") = g;
                e.attr("arcid") = aid;
                e.attr("fieldpos") = pos;
                rights.attr("add")(e);
            }
            out.append(f);
        }
    }
}

// The counterpart of addfields35 for sts_ tables. A missing restriction table is left to
// add_restriction_rights, which then adds the one modify right.
void statefields35(py::object self, py::handle db, py::object arcid, bool one_per_user,
                   py::list& out) {
    Restrictions r{self,     py::reinterpret_borrow<py::object>(db), "sys_stsxs",
                   "sts_id", has_table(self, "sys_stsxs"),           one_per_user};
    for (py::handle arc : archives35(db, arcid)) {
        const std::string table = table_name("sts_", col(arc, 0));
        if (!has_table(self, table)) continue;
        py::object aid = col(arc, 1);
        bool known = false, restricted = false;
        // The position is not read from a column but counted from 1 in sts_id order, afresh for
        // each archive. The order clause below is therefore needed for stable positions.
        long pos = 0;
        for (py::handle row : vk::db::run(
                 db,
                 vk::db::statement("select * from " + vk::db::quoted(table) + " order by sts_id",
                                   py::dict()),
                 vk::db::Fetch::All)) {
            ++pos;
            py::object f = make("VelkornStatefield");
            vk::statefield(f).set_name(colname(row, "sts_Name"));
            vk::statefield(f).set_id(col(row, 0));
            vk::statefield(f).set_addfield(colname(row, "sts_ZusName"));
            vk::statefield(f).set_addfieldid(colname(row, "sts_ZusFeldID"));
            vk::statefield(f).set_func(colname(row, "sts_Func"));
            py::object rights = make("VelkornFieldRights");
            vk::statefield(f).set_rights(rights);
            add_restriction_rights(r, rights, aid, col(row, 0), py::int_(pos), known, restricted);
            out.append(f);
        }
    }
}

// The common start of the list readers: the connection of the call (none:
// an empty list), the archive table bound, the schema version (0 for one the
// readers do not serve).
template <typename Body>
py::list list_reader(py::handle self, py::object db_in, Body&& body) {
    py::list out;
    // The scope must stay alive until body has returned, because body works on the connection it
    // provides.
    DbScope scope(self, db_in);
    if (!scope) return out;
    bind_lazily(self, "sys_arc", "sys_arc");
    // A version of 0 matches neither branch in the bodies, so the list stays empty without an
    // error.
    body(scope.db(), schema(self), out);
    return out;
}

}  // namespace

// ------------------------------------------------------------------ index fields

py::list read_addfields(py::object self, py::object db_in, py::object arcid, py::object userid,
                        py::object groupid, py::object logid, py::object no_fielditems) {
    return list_reader(self, db_in, [&](const py::object& db, int v, py::list& out) {
        // The next line ends the call for version 35 too, so the old-layout fields are the whole
        // result. User, group and no_fielditems have no effect in that layout.
        if (v == 35) addfields35(self, db, arcid, false, out);
        if (v != 36) return;
        bind_lazily(self, "sys_addfields", "sys_addfields");
        bind_lazily(self, "sys_addfieldxs", "sys_addfieldxs");
        // The rights are read before the definitions, in a single query. The loop then needs no
        // query per field, unlike read_addfields2.
        py::dict map = rights_map(self, db, "sys_addfieldxs", arcid, userid, groupid, logid,
                                  "%s Fehler bei read_addfieldxs");
        py::object st = addfield_query(", f.flags+0 as flags, f.indextableid, f.description", arcid,
                                       "x.fieldid, x.pos, x.rights");
        py::object rows =
            vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
                log_of(self).exception(e, "%s Fehler bei read_addfields", logid);
            });
        // Skips fieldid, pos and rights, which addfield_query puts in front when an archive is
        // given. With an archive the position is column 1, otherwise there is none (-1).
        const long off = arcid.is_none() ? 0 : 3;
        const bool items = !vk::truthy(no_fielditems);
        const bool anyone = userid.is_none() && groupid.is_none();
        const RightMaker& right = right_maker();
        vk::GcPause pause;  // a right per access row, all kept
        py::set names;
        for (py::handle row : rows) {
            py::object name = col(row, off + 1);
            if (names.contains(name)) continue;  // the first row of a field name wins
            py::object f = addfield_from(row, off, true, items, arcid.is_none() ? -1 : 1);
            // flags is the tenth definition column, right behind the nine of kAddCols, and
            // addfield_from skips it.
            vk::addfield(f).set_flags(col(row, off + 9));
            if (!take_mapped_rights(f, map, anyone, right)) continue;
            // The name is recorded only once the field has been accepted. A field left out for
            // lack of rights does not block a later row with the same name.
            names.add(name);
            out.append(f);
        }
    });
}

namespace {

// Like read_addfields, but with rights selected by own_rights_query, one query per field. It
// always fills the items, sets no flags and does not filter by field name.
py::list read_addfields2(py::object self, py::object db_in, py::object arcid, py::object userid,
                         py::object groupid, py::object logid) {
    return list_reader(self, db_in, [&](const py::object& db, int v, py::list& out) {
        if (v == 35) addfields35(self, db, arcid, true, out);
        if (v != 36) return;
        bind_lazily(self, "sys_addfields", "sys_addfields");
        bind_lazily(self, "sys_addfieldxs", "sys_addfieldxs");
        py::object st = addfield_query(", f.indextableid, f.description", arcid, "x.fieldid");
        py::object rows =
            vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
                log_of(self).exception(e, "%s Fehler bei read_addfields2", logid);
            });
        const long off = arcid.is_none() ? 0 : 3;
        const bool anyone = userid.is_none() && groupid.is_none();
        const RightMaker& right = right_maker();
        for (py::handle row : rows) {
            py::object f = addfield_from(row, off, false, true, arcid.is_none() ? -1 : 1);
            // Column 0 is the field id in both forms of the query: x.fieldid with an archive,
            // f.addfieldid without one.
            py::object q = own_rights_query("sys_addfieldxs", col(row, 0), arcid, userid, groupid);
            if (!take_rights(f, vk::db::run(db, q, vk::db::Fetch::All), anyone, right)) continue;
            out.append(f);
        }
    });
}

}  // namespace

// Looks up one definition by id or, failing that, by display name, and gives it a single modify
// right instead of reading access rows. None is the answer for no connection, no usable key, an
// unserved schema and no match.
py::object read_addfield(py::object self, py::object db_in, py::object addid, py::object name,
                         py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (name.is_none() && addid.is_none()) return py::none();
    // An id of 0 counts as not given: with addid 0 and the name "Invoice" the search goes by name.
    // When both are usable, the id wins and the name is ignored.
    const bool by_id = vk::truthy(addid);
    const bool by_name =
        !by_id && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0;
    // Without a usable id or name no filter would apply, and any definition
    // would do: nothing is looked up.
    if (!by_id && !by_name) return py::none();
    const py::object& db = scope.db();
    bind_lazily(self, "sys_arc", "sys_arc");
    const int v = schema(self);
    if (!v) return py::none();
    py::dict p;
    p["key"] = by_id ? addid : name;
    if (v == 36) {
        bind_lazily(self, "sys_addfields", "sys_addfields");
        // Display names may occur more than once. Ordering by id and taking the first row makes
        // the lowest id win each time.
        std::string sql = std::string("select ") + kAddCols +
                          ", f.indextableid, f.description from sys_addfields f" +
                          (by_id ? " where f.addfieldid = :key" : " where f.displayname = :key") +
                          " order by f.addfieldid";
        py::object st = vk::db::statement(sql, p);
        py::object rows =
            vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
                log_of(self).exception(e, "%s Fehler bei read_addfield", logid);
            });
        if (rows.is_none() || py::len(rows) == 0) return py::none();
        py::object f = addfield_from(rows[py::int_(0)], 0, false, true, -1);
        py::object rights = make("VelkornFieldRights");
        py::object e = make("VelkornFieldRight");
        // This right has no archive and no position, since the definition was read without one.
        e.attr("rights") = py::int_(MODIFY);
        rights.attr("add")(e);
        vk::addfield(f).set_rights(rights);
        return f;
    }
    // In the old layout definitions live in the archives' own tables, so these are searched one
    // after the other. The first archive with a match ends the search, and its id goes into the
    // right.
    for (py::handle arc : archives35(db, py::none())) {
        const std::string table = table_name("cfg_", col(arc, 0));
        if (!has_table(self, table)) continue;
        std::string sql = "select * from " + vk::db::quoted(table) +
                          (by_id ? " where CFG_ID = :key" : " where Disp_Name = :key");
        py::object row = vk::db::run(db, vk::db::statement(sql, p), vk::db::Fetch::One);
        if (row.is_none()) continue;
        py::object rights = make("VelkornFieldRights");
        py::object e = make("VelkornFieldRight");
        e.attr("rights") = py::int_(MODIFY);
        e.attr("arcid") = col(arc, 1);
        rights.attr("add")(e);
        return addfield35_from(row, rights, true);
    }
    return py::none();
}

namespace {

// ------------------------------------------------------------------ state fields

const char* kStateCols = "f.stateid, f.displayname, f.bitmask, f.addfieldid, f.`function`";

// Reads the columns by the order in kStateCols. indexcolumn may be true only when the statement
// selects f.indexcolumnid directly after them, as column 5.
py::object statefield_from(py::handle row, bool indexcolumn) {
    py::object f = make("VelkornStatefield");
    vk::statefield(f).set_name(col(row, 1));
    vk::statefield(f).set_id(col(row, 0));
    vk::statefield(f).set_bitmask(col(row, 2));
    vk::statefield(f).set_addfieldid(col(row, 3));
    vk::statefield(f).set_func(col(row, 4));
    if (indexcolumn) vk::statefield(f).set_indexcolumnid(col(row, 5));
    return f;
}

py::list read_statefields(py::object self, py::object db_in, py::object arcid, py::object userid,
                          py::object groupid, py::object logid) {
    return list_reader(self, db_in, [&](const py::object& db, int v, py::list& out) {
        // State fields group user rows here and not in read_statefields2; for index fields it is
        // the other way round.
        if (v == 35) statefields35(self, db, arcid, true, out);
        if (v != 36) return;
        bind_lazily(self, "sys_statefields", "sys_statefields");
        bind_lazily(self, "sys_statefieldxs", "sys_statefieldxs");
        py::dict map = rights_map(self, db, "sys_statefieldxs", arcid, userid, groupid, logid,
                                  "%s Fehler bei read_statefieldxs");
        py::dict p;
        std::string sql;
        if (arcid.is_none()) {
            sql = std::string("select ") + kStateCols +
                  ", f.indexcolumnid from sys_statefields f order by f.stateid";
        } else {
            p["arcid"] = arcid;
            // The columns are five from kStateCols (0 to 4), indexcolumnid 5, arcid 6, userid 7,
            // groupid 8 and pos 9. Adding a column before pos means changing the index used in the
            // loop.
            sql = std::string("select ") + kStateCols +
                  ", f.indexcolumnid, x.arcid, x.userid, x.groupid, x.pos, x.rights+0 as rights"
                  " from sys_statefieldxs x join sys_statefields f on x.fieldid = f.stateid where "
                  "x.arcid = :arcid"
                  " group by x.fieldid, x.userid, x.groupid";
        }
        py::object st = vk::db::statement(sql, p);
        py::object rows =
            vk::db::retried(self, db, st, vk::db::Fetch::All, [&](const py::error_already_set& e) {
                log_of(self).exception(e, "%s Fehler bei read_statefields", logid);
            });
        const bool anyone = userid.is_none() && groupid.is_none();
        const RightMaker& right = right_maker();
        // The query groups by field, user and group, and rows are not reduced here. A state field
        // with access rows for user 7 and for group 3 gives two entries, each with the rights the
        // map holds for its id.
        for (py::handle row : rows) {
            py::object f = statefield_from(row, true);
            if (!arcid.is_none()) f.attr("pos") = col(row, 9);
            if (!take_mapped_rights(f, map, anyone, right)) continue;
            out.append(f);
        }
    });
}

// Differs from read_statefields in that it leaves out the index column and selects the rights of
// each row with a query of its own, without resolving group memberships.
py::list read_statefields2(py::object self, py::object db_in, py::object arcid, py::object userid,
                           py::object groupid, py::object logid) {
    return list_reader(self, db_in, [&](const py::object& db, int v, py::list& out) {
        if (v == 35) statefields35(self, db, arcid, false, out);
        if (v != 36) return;
        bind_lazily(self, "sys_statefields", "sys_statefields");
        bind_lazily(self, "sys_statefieldxs", "sys_statefieldxs");
        py::dict p;
        std::string sql;
        if (arcid.is_none()) {
            sql =
                std::string("select ") + kStateCols + " from sys_statefields f order by f.stateid";
        } else {
            p["arcid"] = arcid;
            sql = std::string("select ") + kStateCols +
                  ", x.arcid, x.userid, x.groupid, x.pos, x.rights+0 as rights"
                  " from sys_statefieldxs x join sys_statefields f on x.fieldid = f.stateid where "
                  "x.arcid = :arcid"
                  " group by x.fieldid, x.userid, x.groupid";
        }
        // Used for the field query and for each rights query, so a failure in either is logged
        // with the same text.
        auto failure = [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei read_statefields", logid);
        };
        py::object rows =
            vk::db::retried(self, db, vk::db::statement(sql, p), vk::db::Fetch::All, failure);
        const bool anyone = userid.is_none() && groupid.is_none();
        const RightMaker& right = right_maker();
        for (py::handle row : rows) {
            py::object f = statefield_from(row, false);
            // Without indexcolumnid the columns move up by one: arcid is 5, userid 6, groupid 7
            // and pos 8.
            if (!arcid.is_none()) f.attr("pos") = col(row, 8);
            py::object q =
                own_rights_query("sys_statefieldxs", col(row, 0), arcid, userid, groupid);
            if (!take_rights(f, vk::db::retried(self, db, q, vk::db::Fetch::All, failure), anyone,
                             right))
                continue;
            out.append(f);
        }
    });
}

// Serves the new layout only; with any other schema version the answer is None, as it is for a
// missing id or no connection.
py::object read_statefield(py::object self, py::object db_in, py::object stateid,
                           py::object logid) {
    DbScope scope(self, db_in);
    if (!scope) return py::none();
    if (stateid.is_none()) return py::none();
    if (schema(self) != 36) return py::none();
    bind_lazily(self, "sys_statefields", "sys_statefields");
    py::dict p;
    p["sid"] = stateid;
    py::object st = vk::db::statement(
        std::string("select ") + kStateCols + " from sys_statefields f where f.stateid = :sid", p);
    py::object row = vk::db::retried(
        self, scope.db(), st, vk::db::Fetch::One, [&](const py::error_already_set& e) {
            log_of(self).exception(e, "%s Fehler bei read_statefield", logid);
        });
    if (row.is_none()) return py::none();
    py::object f = statefield_from(row, false);
    // The access table is not read here, so the container stays empty. An empty one therefore says
    // nothing about who may use the field.
    vk::statefield(f).set_rights(make("VelkornFieldRights"));
    return f;
}

}  // namespace

// The py::arg names are the keywords Python callers use, and their order must match the C++
// parameters after self. Swapping two of them would bind values to the wrong parameter without a
// compile error, since the parameters share one type.
void add_field_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    const py::str empty("");
    b.def("read_addfields2", &read_addfields2, py::arg("db") = none, py::arg("arcid") = none,
          py::arg("userid") = none, py::arg("groupid") = none, py::arg("logid") = empty);
    b.def("read_statefields", &read_statefields, py::arg("db") = none, py::arg("arcid") = none,
          py::arg("userid") = none, py::arg("groupid") = none, py::arg("logid") = empty);
    b.def("read_statefields2", &read_statefields2, py::arg("db") = none, py::arg("arcid") = none,
          py::arg("userid") = none, py::arg("groupid") = none, py::arg("logid") = empty);
    b.def("read_statefield", &read_statefield, py::arg("db") = none, py::arg("stateid") = none,
          py::arg("logid") = empty);
}

}  // namespace vkp
