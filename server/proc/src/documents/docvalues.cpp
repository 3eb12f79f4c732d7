// The values a load at the levels "base", "paths" and "no_items" gives a document, taken
// from the row the rights check read along, for a caller that writes the
// document's answer itself instead of building the document: the same
// values the loader sets (docload.cpp, Load::base and Load::paths), under the
// names the document object stores them by.
//
// Rules:
// - only the row of this very document in the shape of the current layout
//   is taken; anything else (another layout, no row read along, a list of
//   links the database cut short) answers None, and the caller loads the
//   document as before;
// - the field definitions are the kept objects where the definition rows
//   are a set already seen: the caller must not change them;
// - the definition rows come with the row where its statement brought
//   them (see row_statement) for every archive they are read for, else
//   they are read here.
#include <Python.h>

#include <string>
#include <utility>

#include "dbread.h"
#include "documents/docload.h"
#include "documents/docproc.h"
#include "documents/docrow.h"
#include "documents/fields.h"
#include "rights/directory.h"
#include "vkproc/storearea.h"
#include "vk/module.h"
#include "vk/model.h"
#include "vk/pyutil.h"

namespace vkp {

namespace {

py::object row_at(const py::tuple& row, long i) { return at(row, i); }

// A joined_column pair of the row as the loader takes it: none when the
// document has no values, the text when it is whole; null when the server
// cut it short (the loader reads it again).
py::object joined(const py::tuple& row, long at) {
    py::object text = row_at(row, at), whole = row_at(row, at + 1);
    if (whole.is_none()) return py::none();
    if (PyUnicode_Check(text.ptr()) && py::int_(py::len(text)).equal(py::int_(whole))) return text;
    return py::object();
}

// `map[key]`, null where it has no such key.
py::object item_or_null(py::handle map, py::handle key) {
    PyObject* v = PyObject_GetItem(map.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

struct Names {
    py::handle arcid = vk::intern(vk::mangle("VelkornBaseObject", "arcid").c_str());
    py::handle encoding = vk::intern(vk::mangle("VelkornBaseObject", "encoding").c_str());
    py::handle is_checkout = vk::intern(vk::mangle("VelkornDocument", "is_checkout").c_str());
};
const Names& names() {
    static const Names* n = new Names;  // interned, for the process's life
    return *n;
}

// The base level's values (Load::base without the definitions).
void base_values(py::dict& d, py::handle self, py::handle con, const py::tuple& row,
                 const RowShape& shape) {
    const Names& n = names();
    d[n.encoding] = con.attr(VK_NAME("db_encoding"));
    py::object arcid = row_at(row, A_ARCID);
    d[n.arcid] = PyLong_CheckExact(arcid.ptr()) ? arcid : py::object(py::none());
    d[VK_NAME("archive")] = row_at(row, A_NAME);
    d[VK_NAME("tblname")] = row_at(row, A_TBLNAME);
    d[VK_NAME("storageid")] = row_at(row, A_STORAGEID);
    d[VK_NAME("pages")] = row_at(row, D_PAGES);
    py::object userid = row_at(row, D_USERID);
    if (userid.is_none()) userid = py::int_(0);
    d[VK_NAME("userid")] = userid;
    d[VK_NAME("user")] =
        equals_int(userid, 0) ? py::object(py::str("System")) : row_at(row, U_USERNAME);
    d[VK_NAME("title")] = or_empty(row_at(row, D_NAME));
    d[VK_NAME("date")] = row_at(row, D_DATE);
    d[VK_NAME("modified_date")] = row_at(row, D_MODIFIED);
    d[VK_NAME("modified_userid")] = row_at(row, D_MODIFIED_USERID);
    if (shape.expired) {
        d[VK_NAME("expired")] = row_at(row, D_EXPIRED);
        d[VK_NAME("expired_setby")] = row_at(row, D_EXPIRED_SETBY);
    }
    d[VK_NAME("in_progress")] = row_at(row, D_EDITMODE);
    py::object loc = row_at(row, D_ORILOC);
    if (!vk::truthy(loc)) loc = row_at(row, D_DOCLOC);
    if (!loc.is_none()) {
        py::object rs = con.attr(VK_NAME("archive_rs"));
        d[VK_NAME("is_revisionsave")] =
            py::bool_(!rs.is_none() && storearea::in_area(py::str(loc).cast<std::string>(),
                                                          py::str(rs).cast<std::string>()));
    }
    py::object checkout = row_at(row, D_CHECKOUT);
    d[VK_NAME("checkout_userid")] = checkout;
    d["sha1"] = row_at(row, D_SHA1);
    bool out = false;
    if (!checkout.is_none()) {
        const int r = PyObject_RichCompareBool(checkout.ptr(), py::int_(0).ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        out = r == 1;
    }
    d[n.is_checkout] = py::bool_(out);
    d[VK_NAME("version")] = vk::processing(self).version();
}

// The state words and the facts the row's subqueries bring; false where a
// list of links was cut short.
bool state_values(py::dict& d, const py::tuple& row, const RowShape& shape) {
    py::dict states;
    const long first = shape.expired ? D_EXPIRED_SETBY + 1 : U_USERNAME + 1;
    for (int i = 0; i < shape.states; ++i) {
        py::object v = row_at(row, first + i);
        states[py::int_(i)] = v.is_none() ? py::object(py::int_(0)) : v;
    }
    py::int_ zero(0), one(1);
    if (py::len(states) > 0)
        d[VK_NAME("in_resub")] = py::bool_(vk::truthy(py::object(states[zero]) & one));
    long at = first + shape.states;
    if (vk::truthy(row_at(row, at++))) {
        d[VK_NAME("in_resub")] = py::bool_(true);
        states[zero] = py::object(states.attr(VK_NAME("get"))(zero, zero)) | one;
    }
    d[VK_NAME("states")] = states;
    py::object sym = joined(row, at);
    if (!sym) return false;
    if (!sym.is_none()) d[VK_NAME("symlinks")] = sym;
    if (shape.abo) {
        py::object abo = joined(row, at + 2);
        if (!abo) return false;
        if (!abo.is_none()) d[VK_NAME("abo_userid")] = abo;
    }
    return true;
}

void path_values(py::dict& d, const py::tuple& row) {
    py::object doc_loc = or_empty(row_at(row, D_DOCLOC));
    py::object ori_loc = or_empty(row_at(row, D_ORILOC));
    d[VK_NAME("docloc")] = without_nul(doc_loc);
    d[VK_NAME("extloc")] = without_nul(or_empty(row_at(row, D_EXTLOC)));
    d[VK_NAME("oriloc")] = without_nul(ori_loc);
    d[VK_NAME("_srcloc")] = without_nul(or_empty(row_at(row, D_SRCLOC)));
    d[VK_NAME("filename")] = or_empty(row_at(row, D_FILENAME));
    py::object type = row_at(row, D_FILETYPE);
    if (type.is_none()) type = extension(vk::truthy(ori_loc) ? ori_loc : doc_loc);
    d[VK_NAME("filetype")] = type;
}

}  // namespace

// (values, definitions, kept, paths): the values by stored name, the
// definitions (an OrderedDict of index fields), whether these are the kept
// objects, and the path values of the row (among the values only at the
// level "paths"); None where the load must run.
py::object answer_values(py::object self, py::object profile, py::object given, py::object gdocid,
                         py::object level, py::object fields_arcid, py::object logid) {
    const vk::view::Processing proc = vk::processing(self);
    if (!schema36(proc.version()) || !PyLong_CheckExact(gdocid.ptr()) || equals_int(gdocid, 0) ||
        !PyUnicode_Check(profile.ptr()) || !vk::truthy(profile))
        return py::none();
    constexpr unsigned kServed = (1u << L_BASE) | (1u << L_PATHS) | (1u << L_NO_ITEMS);
    const unsigned bits = level_bits(level);
    if (!(bits & (1u << L_BASE)) || (bits & ~kServed)) return py::none();
    // A profile without a link: the load reports it.
    py::object con = item_or_null(proc.con(), profile), db = item_or_null(proc.db(), profile);
    if (!con || !db || con.is_none() || db.is_none()) return py::none();
    const RowShape& shape = row_shape(con, true);
    std::pair<py::object, py::object> brought;
    py::object found = prefetched_row(given, shape, gdocid, &brought);
    if (!found) return py::none();
    const py::tuple row = py::reinterpret_borrow<py::tuple>(found);
    py::dict d, paths;
    base_values(d, self, con, row, shape);
    if (!state_values(d, row, shape)) return py::none();
    path_values(paths, row);
    if (bits & (1u << L_PATHS)) d.attr(VK_NAME("update"))(paths);
    // The definitions of the document's archives, as document_archives reads
    // them from a document: the kept set of the rows the row's statement
    // told by their fingerprint, where it told them for all of them (the
    // document's own archive and the one the client names, not those it
    // is linked into), else read now.
    const bool load_items = !(bits & (1u << L_NO_ITEMS));
    py::object archives = vk::imported("types").attr(VK_NAME("SimpleNamespace"))(
        py::arg("arcid") = d[names().arcid], py::arg("fields_arcid") = fields_arcid,
        py::arg("symlinks") = d.attr(VK_NAME("get"))("symlinks"));
    std::pair<py::object, bool> got;
    if (brought.second && !vk::truthy(d.attr(VK_NAME("get"))("symlinks")) &&
        (!vk::truthy(fields_arcid) || PyLong_CheckExact(fields_arcid.ptr())))
        got = brought_addfields(db, archives, brought.first, brought.second, load_items);
    if (!got.first) got = shared_addfields(self, con, db, archives, load_items, logid);
    auto [fields, kept] = got;
    if (!fields) return py::none();
    return py::make_tuple(d, fields, py::bool_(kept), paths);
}

}  // namespace vkp
