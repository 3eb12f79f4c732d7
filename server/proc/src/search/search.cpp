// VelkornSearchProcessing: the search processor of one worker thread.  It
// holds the thread's search connections (one per profile, opened with the
// profile's application account), works out which archives a search may cover
// and runs the search through the database procedure sp_search.
//
// Which documents a user may see is decided by sp_search itself; the
// archive list worked out here only narrows a search to the archives below
// the node it names.
#include <Python.h>

#include <string>
#include <utility>

#include "vkproc/calls.h"
#include "dbread.h"
#include "vk/values.h"
#include "proc.h"
#include "sql/sqlengine.h"
#include "sql/sqlpy.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"

namespace vkp {

namespace {

py::object errors_attr(const char* name) {
    return py::reinterpret_borrow<py::module_>(mod().errors).attr(name);
}

vk::Logger logger(py::handle self) { return vk::Logger(py::getattr(self, VK_NAME("log"))); }

// An integer that is not a truth value.
bool is_plain_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

py::object item(py::handle row, const char* name) {
    py::str k(name);
    PyObject* o = PyObject_GetItem(row.ptr(), k.ptr());
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The access entry's rights hold the member "list" (a SET column reads as
// the set of its member names).
bool holds_list(py::handle rights) {
    if (rights.is_none() || !vk::truthy(rights)) return false;
    return vk::contains(rights, py::str("list"));
}

// The access entry is the user's own (its userid is the user's) or one of
// the user's groups' (userid 0, groupid among the user's groups).  User id
// 0 is nobody: it would otherwise own every group's entry.
bool entry_for(py::handle row_userid, py::handle row_groupid, py::handle userid,
               py::handle groupids) {
    if (row_userid.is_none() || row_groupid.is_none()) return false;
    bool group_entry = py_equal(row_userid, py::int_(0));
    if (!group_entry) return py_equal(row_userid, userid);
    return vk::contains(groupids, row_groupid);
}

// --------------------------------------------------------------- construction

void init(py::object self, py::object con, py::object con_db, py::object name) {
    int r = PyObject_IsInstance(
        con.ptr(),
        py::reinterpret_borrow<py::module_>(mod().module).attr("VelkornConnections").ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) vk::raise_with(errors_attr("NoneConnectionsError"));
    self.attr("con") = con;
    py::object main = con.attr("main");
    self.attr("version") = main.attr("version");
    self.attr("name") = name;
    py::dict db;
    if (PyDict_Check(con_db.ptr())) {
        // the caller's own map: both sides see the same entries
        db = py::reinterpret_borrow<py::dict>(con_db);
        self.attr("db") = db;
    } else {
        self.attr("db") = db;
        py::object is_connection = vk::db::sql().attr("is_connection");
        for (py::handle key : py::list(con.attr("connections"))) {
            py::object prof = con[key];
            py::object engine = py::getattr(prof, "engine", py::none());
            if (engine.is_none()) continue;
            db[key] = engine.attr("connect")();
            if (!vk::truthy(is_connection(db[key])))
                vk::raise_with(errors_attr("DatabaseConError"), prof.attr("confile"));
        }
    }
    py::object main_name = main.attr("profile");
    if (db.contains(main_name)) db["main"] = db[main_name];

    self.attr("_addfieldtypes") = addfield_types();
    py::dict searchtypes;
    const char* types[] = {"search", "locale", "globale", "history", "resub", "addfields"};
    for (int i = 0; i < 6; ++i) searchtypes[py::int_(i)] = py::str(types[i]);
    self.attr("_searchtypes") = searchtypes;
}

// --------------------------------------------------------------- visible archives

// The walk below one store.  Every store is walked once per resolution (a
// store with several access entries has several rows, and each would walk
// it again); a store met again while it is still being walked is its own
// ancestor, which ends the walk with an error instead of looping.
class ArchiveWalk {
public:
    ArchiveWalk(py::object rows, py::object userid, py::object groupids)
        : rows_(py::list(rows)), userid_(std::move(userid)), groupids_(std::move(groupids)) {}

    py::list below(py::handle store) {
        if (walking_.contains(store))
            vk::raise_with(
                PyExc_ValueError,
                vk::pformat(py::str("Zyklus im Archivbaum: Knoten %s ist sein eigener Vorfahr"),
                            py::make_tuple(store)));
        if (done_.contains(store)) return py::list(done_[store]);
        walking_.add(store);
        py::list found;
        py::set listed;
        for (py::handle row : rows_) {
            py::object id = item(row, "arcid");
            if (!id.is_none() && listed.contains(id)) continue;
            if (!py_equal(item(row, "lgrid"), store)) continue;
            if (py_equal(item(row, "type"), py::int_(0))) {
                if (id.is_none()) continue;
                py::list inner = below(id);
                for (py::handle x : inner) {
                    if (x.is_none() || listed.contains(x)) continue;
                    found.append(x);
                    listed.add(x);
                }
                if (py::len(inner) > 0 && !listed.contains(id)) {
                    found.append(id);
                    listed.add(id);
                }
            } else if (!id.is_none() && holds_list(item(row, "rights")) &&
                       entry_for(item(row, "userid"), item(row, "groupid"), userid_, groupids_)) {
                found.append(id);
                listed.add(id);
            }
        }
        if (PySet_Discard(walking_.ptr(), store.ptr()) < 0) throw py::error_already_set();
        done_[store] = found;
        return py::list(found);
    }

private:
    py::list rows_;
    py::object userid_, groupids_;
    py::set walking_;
    py::dict done_;
};

py::list recurse_arcids(py::object, py::object result, py::object arcid, py::object userid,
                        py::object groupids) {
    return ArchiveWalk(result, userid, groupids).below(arcid);
}

}  // namespace

py::str resolve_arcids(py::object self, py::object fav) {
    vk::Logger log = logger(self);
    const char* failed = "Fehler bei der Gruppenauflösung für die Suche";
    py::object userid = vk::search(fav).user_context();
    py::object arcid = vk::search(fav).arcid();
    auto engine = [&]() {
        return vk::processing(self).db()[vk::search(fav).profile()].attr(VK_NAME("engine"));
    };

    py::list groups;
    try {
        py::dict p;
        p["userid"] = userid;
        py::object rows =
            engine()
                .attr("execute")("select groupid from sys_groupuser where userid = :userid", p)
                .attr("fetchall")();
        for (py::handle row : rows)
            groups.append(py::reinterpret_borrow<py::object>(row)[py::int_(0)]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, failed);
        groups = py::list();
    }
    if (py::len(groups) == 0) groups.append(py::int_(0));

    py::object rows;
    try {
        rows = vk::db::rows(
            engine(), "select * from sys_arc as a left join sys_arcxs as xs on a.arcid = xs.arcid");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, failed);
        return py::str("");
    }

    py::list result;
    ArchiveWalk walk(rows, userid, groups);
    for (py::handle row : rows) {
        if (!py_equal(item(row, "arcid"), arcid)) continue;
        if (py_equal(item(row, "type"), py::int_(0))) {
            result = walk.below(arcid);
        } else if (holds_list(item(row, "rights")) &&
                   entry_for(item(row, "userid"), item(row, "groupid"), userid, groups)) {
            // only an entry of this user or of one of the user's groups
            // makes the named archive visible
            result = py::list();
            result.append(arcid);
        }
    }
    py::list ids = vk::imported("builtins").attr("sorted")(result);
    py::list texts;
    for (py::handle id : ids) texts.append(py::str(id));
    return py::str(",").attr("join")(texts);
}

namespace {

// --------------------------------------------------------------- the search call

py::object failure_pair() { return py::make_tuple(py::none(), py::str("")); }

// ",".join(str(x) for x in items)
py::object join_texts(py::handle items) {
    py::list texts;
    for (py::handle x : items) texts.append(py::str(x));
    PyObject* joined = PyUnicode_Join(VK_NAME(",").ptr(), texts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object date_text(py::object v) {
    if (v.is_none()) return v;
    if (!py::isinstance(v, mod().date_cls)) return v;
    return vk::pformat(
        py::str("%04d-%02d-%02d"),
        py::make_tuple(v.attr(VK_NAME("year")), v.attr(VK_NAME("month")), v.attr(VK_NAME("day"))));
}

// Removes the members `names` from each object of `items` where the object
// holds them itself.
void strip_members(py::handle items, std::initializer_list<py::handle> names) {
    if (items.is_none()) return;
    for (py::handle obj : items) {
        py::object d = py::getattr(obj, VK_NAME("__dict__"), py::none());
        if (d.is_none()) continue;
        for (py::handle key : names)
            if (vk::contains(d, key)) py::delattr(obj, key);
    }
}

// What each of the 77 values of sp_search is, in the order of its parameter
// list: an attribute of the search object (as it is, as a date text, written
// in the XML object format, or a list joined by ","; ids as they are or,
// a list of them, joined), or a value of the
// server's own.
enum class Put { Attr, Date, Xml, Version, Archives, Empty, Zero, Search35, Users, Ids };
struct Slot {
    Put put;
    const char* name;
};
constexpr Slot kSlots[] = {{Put::Attr, "searchtype"},
                           {Put::Version, nullptr},
                           {Put::Archives, nullptr},
                           {Put::Attr, "order"},
                           {Put::Attr, "direction"},
                           {Put::Attr, "maxvalues"},
                           {Put::Attr, "user_context"},
                           {Put::Attr, "searchuserid"},
                           {Put::Attr, "searchuser"},
                           {Put::Attr, "searchuser_negated"},
                           {Put::Attr, "sqlwhere_only"},
                           {Put::Attr, "sqlwhere"},
                           {Put::Attr, "sqlwhere_operator"},
                           {Put::Attr, "searchstring"},
                           {Put::Attr, "searchstring_negated"},
                           {Put::Attr, "ftx_matchagainst"},
                           {Put::Attr, "ftx_naturalmode"},
                           {Put::Attr, "ftx_booleanmode"},
                           {Put::Attr, "ftx_withqueryexpansion"},
                           {Put::Attr, "ftx_fields"},
                           {Put::Attr, "resulttype"},
                           {Put::Attr, "selected_cols"},
                           {Put::Xml, "addfields"},
                           {Put::Xml, "statefields"},
                           {Put::Empty, nullptr},
                           {Put::Attr, "count"},
                           {Put::Date, "searchdate"},
                           {Put::Date, "searchdatehigh"},
                           {Put::Attr, "searchdate_negated"},
                           {Put::Attr, "checkout"},
                           {Put::Attr, "state"},
                           {Put::Attr, "notstate"},
                           {Put::Attr, "searchgroupid"},
                           {Put::Attr, "searchgroup"},
                           {Put::Attr, "searchgroup_negated"},
                           {Put::Ids, "gdocid"},
                           {Put::Attr, "gdocidwithsymlink"},
                           {Put::Attr, "refsearch"},
                           {Put::Attr, "refsearch_negated"},
                           {Put::Ids, "timref"},
                           {Put::Date, "resubdate"},
                           {Put::Date, "resubdate_high"},
                           {Put::Date, "resubalarm"},
                           {Put::Date, "resubalarm_high"},
                           {Put::Attr, "resubstate"},
                           {Put::Attr, "resubuserid"},
                           {Put::Attr, "resubuserid_negated"},
                           {Put::Attr, "resubcontrollerid"},
                           {Put::Attr, "resubcontrollerid_negated"},
                           {Put::Attr, "resubdate_negated"},
                           {Put::Attr, "resubalarm_negated"},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Zero, nullptr},
                           {Put::Attr, "docname"},
                           {Put::Attr, "docname_negated"},
                           {Put::Attr, "grouplist"},
                           {Put::Attr, "searchdatetype"},
                           {Put::Attr, "filetype"},
                           {Put::Attr, "filetype_negated"},
                           {Put::Attr, "inresub"},
                           {Put::Attr, "resubstate_negated"},
                           {Put::Attr, "resubuserid_list"},
                           {Put::Attr, "debug"},
                           {Put::Attr, "abo_userid"},
                           {Put::Search35, nullptr},
                           {Put::Attr, "resubnotstate"},
                           {Put::Users, "userlist"},
                           {Put::Attr, "inresub_negated"},
                           {Put::Attr, "rightsmask"},
                           {Put::Attr, "groupby"},
                           {Put::Attr, "selectedcols_inresub"}};
constexpr std::size_t kSlotCount = sizeof(kSlots) / sizeof(kSlots[0]);
static_assert(kSlotCount == 77, "sp_search takes 77 values");

// The slots' attribute names, interned once: 77 look-ups per search by new
// texts would each miss the type's attribute cache.
PyObject* const* slot_names() {
    // per-process: interned names, made once
    static PyObject* names[kSlotCount] = {};
    static bool made = false;  // the GIL guards both
    if (!made) {
        for (std::size_t i = 0; i < kSlotCount; ++i)
            if (kSlots[i].name) names[i] = vk::intern(kSlots[i].name).ptr();
        made = true;
    }
    return names;
}

// A field list in the XML object format, as object_to_xml(v,
// encoding="utf-8", shortxml=False) writes it (its arguments given by
// position).  None and an empty list write no text: none, without the call.
py::object field_list_xml(py::handle v) {
    if (v.is_none() || (PyList_CheckExact(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 0))
        return py::none();
    py::object xml = xml_module().attr(VK_NAME("object_to_xml"));
    PyObject* args[] = {v.ptr(), VK_NAME("utf-8").ptr(), Py_False};
    PyObject* r = PyObject_Vectorcall(xml.ptr(), args, 3, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Whether the generic attribute look-up of class `t` finds each member
// that the slots name in the instance's own dict first: the class looks
// attributes up in the generic way and defines none of those names as a
// data descriptor (a property).  Asked again only when the class changed.
bool members_plain(PyTypeObject* t, PyObject* const* names) {
    Mod& m = mod();
    if (t == m.search_class && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
        t->tp_version_tag == m.search_class_version)
        return m.search_members_plain;
    bool plain = t->tp_getattro == PyObject_GenericGetAttr;
    for (std::size_t i = 0; plain && i < kSlotCount; ++i) {
        if (!names[i]) continue;
        PyObject* d = _PyType_Lookup(t, names[i]);  // borrowed
        plain = !d || !Py_TYPE(d)->tp_descr_set;
    }
    m.search_class = t;
    m.search_class_version =
        PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
    m.search_members_plain = plain;
    return plain;
}

// The 77 values of sp_search, in the order of its parameter list.  Each
// member is read as fav.<name> reads it; where that look-up would find the
// member in the object's own dict first, it is taken from there without
// the look-up (77 of them are a good part of a search's own work).
py::list procedure_values(py::object self, py::object fav, py::object arcids) {
    PyObject* const* names = slot_names();
    py::object own;  // the object's dict, held: a value's conversion may run Python code
    if (members_plain(Py_TYPE(fav.ptr()), names))
        if (PyObject** d = _PyObject_GetDictPtr(fav.ptr()); d && *d)
            own = py::reinterpret_borrow<py::object>(*d);
    auto a = [&](std::size_t i) {
        if (own) {
            PyObject* o = PyDict_GetItemWithError(own.ptr(), names[i]);  // borrowed
            if (o) return py::reinterpret_borrow<py::object>(o);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        PyObject* o = PyObject_GetAttr(fav.ptr(), names[i]);
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    };
    py::list v(kSlotCount);
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        py::object x;
        switch (kSlots[i].put) {
            case Put::Attr: x = a(i); break;
            case Put::Date: x = date_text(a(i)); break;
            case Put::Xml: x = field_list_xml(a(i)); break;
            case Put::Version: x = py::int_(36); break;
            case Put::Archives: x = arcids; break;
            case Put::Empty: x = py::str(""); break;
            case Put::Zero: x = py::int_(0); break;
            case Put::Search35:
                x = vk::connections(vk::processing(self).con())
                        .connections()[vk::search(fav).profile()]
                        .attr(VK_NAME("usesearch35"));
                break;
            case Put::Users: x = join_texts(a(i)); break;
            case Put::Ids: {
                // The procedure takes ids as one text: a list (as a stored
                // search reads "7,8") joined by ",".
                x = a(i);
                if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()) || PyAnySet_Check(x.ptr()))
                    x = join_texts(x);
                break;
            }
        }
        PyList_SET_ITEM(v.ptr(), static_cast<Py_ssize_t>(i), x.release().ptr());
    }
    return v;
}

// The archives the search covers: for one archive id the archives below
// it, a list or set of ids joined with commas, anything else as given.
py::object search_arcids(py::object self, py::object fav) {
    py::object arcid = vk::search(fav).arcid();
    if (is_plain_int(arcid)) {
        py::object arcids = resolve_arcids(self, fav);
        // A node without visible archives below it narrows the search to
        // that node itself (sp_search still checks every document's
        // rights); the empty text would mean no archive condition at all.
        return vk::truthy(arcids) ? arcids : py::object(py::str(arcid));
    }
    if (PyList_Check(arcid.ptr()) || PyAnySet_Check(arcid.ptr())) return join_texts(arcid);
    return arcid;
}

// Puts the search object into the form sp_search reads: at least the
// searching user in the user list, the group list joined, an empty
// condition as none, and the fields without their items, rights and
// history.
void prepare_search(py::object fav, const vk::Logger& log) {
    vk::view::Search s = vk::search(fav);
    py::object userlist = s.userlist();
    if (userlist.is_none() || !vk::truthy(userlist)) {
        py::list l;
        l.append(s.user_context());
        s.set_userlist(l);
    }
    py::object grouplist = s.grouplist();
    s.set_grouplist(vk::truthy(grouplist) ? py::object(join_texts(grouplist))
                                          : py::object(py::none()));

    py::object where = s.sqlwhere();
    if (where.is_none() || py_equal(where, py::str("None"))) {
        s.set_sqlwhere(py::none());
        s.set_sqlwhere_operator(py::none());
    } else if (log.enabled(vk::level::DEBUG)) {
        log.debug("%s", vk::log_text(where, vk::Cut::no));
    }

    strip_members(s.addfields(), {VK_NAME("items"), VK_NAME("rights"), VK_NAME("history")});
    strip_members(s.statefields(), {VK_NAME("rights"), VK_NAME("history")});
}

// The driver connection of one search.  It is committed and given back to
// the pool on every path; on the failure path the search entry comes
// between.  A sound link in autocommit mode has only something to commit
// when the call left a transaction open: otherwise the commit would be a
// round trip for nothing on every search.  An error of either is logged.
// A connection of this module's own SQL layer (`direct`) is asked and
// called in C++, any other through its Python methods.
struct SearchLink {
    const vk::Logger& log;
    py::object conn = py::none();
    bool direct = false;

    void commit(const char* entry) const {
        if (conn.is_none()) return;
        try {
            if (nothing_open()) return;
            if (direct)
                python_errors([&] { commit_connection(conn); });
            else
                conn.attr(VK_NAME("commit"))();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, entry);
        }
    }
    void close() const {
        if (conn.is_none()) return;
        try {
            if (direct)
                python_errors([&] { close_connection(conn); });
            else
                conn.attr(VK_NAME("close"))();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "Fehler bei connection.close");
        }
    }

private:
    bool nothing_open() const {
        if (direct) {
            bool idle = false;
            python_errors([&] { idle = nothing_to_commit(conn); });
            return idle;
        }
        return !vk::truthy(conn.attr(VK_NAME("invalidated"))) &&
               vk::truthy(conn.attr(VK_NAME("autocommit"))) &&
               !vk::truthy(conn.attr(VK_NAME("in_transaction"))());
    }
};

// The call through a driver connection of any kind: its cursor's callproc,
// fetchall and description.
void call_through_cursor(py::object self, py::object conn, py::object values, py::object max_bytes,
                         py::object& rows, py::object& columns) {
    py::object cursor = conn.attr(VK_NAME("cursor"))();
    // The procedure sp_search: db/sp_search.sql.
    if (max_bytes.is_none())
        cursor.attr(VK_NAME("callproc"))("sp_search", values);
    else
        cursor.attr(VK_NAME("callproc"))("sp_search", values, py::arg("max_bytes") = max_bytes);
    rows = cursor.attr(VK_NAME("fetchall"))();
    if (vk::truthy(py::getattr(cursor, VK_NAME("truncated"), py::bool_(false))))
        vk::processing(self).set_truncated(true);
    py::object description = cursor.attr(VK_NAME("description"));
    if (description.is_none())
        vk::raise_with(vk::db::sql().attr(VK_NAME("InterfaceError")),
                       "sp_search lieferte keine Ergebnismenge");
    py::list names;
    for (py::handle d : description)
        names.append(py::reinterpret_borrow<py::object>(d)[py::int_(0)]);
    columns = names;
    cursor.attr(VK_NAME("close"))();
}

// Calls sp_search on a link of the search's profile, which `link` then
// holds: (rows, column names).  Raises the Python error of a failure (a C++
// one turned into it).  On a connection of this module's SQL layer the call
// is the one its cursor would make, with the same rows, names and errors,
// without the cursor.
py::object call_sp_search(py::object self, py::object fav, py::object arcids, py::object max_bytes,
                          SearchLink& link) {
    py::object rows, columns;
    python_errors([&] {
        py::object engine =
            vk::processing(self).db()[vk::search(fav).profile()].attr(VK_NAME("engine"));
        link.direct = is_engine(engine);
        link.conn = link.direct ? connect_engine(engine) : engine.attr(VK_NAME("raw_connection"))();
        py::list values = procedure_values(self, fav, arcids);
        if (!link.direct)
            return call_through_cursor(self, link.conn, values, max_bytes, rows, columns);
        // The procedure sp_search: db/sp_search.sql.
        ProcedureRows r = call_procedure(link.conn, "sp_search", values, max_bytes);
        if (!r.rows)  // as the cursor's fetchall() tells it
            vk::raise_with(vk::db::sql().attr(VK_NAME("InterfaceError")),
                           "The last call produced no result set");
        if (r.truncated) vk::processing(self).set_truncated(true);
        rows = std::move(r.rows);
        columns = std::move(r.names);
    });
    return py::make_tuple(rows, columns);
}

}  // namespace

// `max_bytes` (none: the processor's `max_answer_bytes`, when it has one):
// only the first rows that fit in about that many bytes are read into the
// answer; the processor's `truncated` tells whether rows were left out
// (false after every call that kept them all).
py::object search(py::object self, py::object fav, py::object max_bytes) {
    vk::Logger log = logger(self);
    vk::processing(self).set_truncated(false);
    if (max_bytes.is_none()) max_bytes = vk::processing(self, vk::or_none).max_answer_bytes();
    if (log.enabled(vk::level::DEBUG))
        log.debug("Suchobjekt: %s", xml_module().attr(VK_NAME("object_to_xml"))(fav));
    // Only a search object itself, and only schema 36, has this search; the
    // caller takes the failure pair as a failed search.
    if (!exact(fav, "VelkornSearch")) return failure_pair();
    if (!py_equal(vk::processing(self).version(), py::int_(36))) return failure_pair();

    if (vk::search(fav).profile().is_none())
        vk::search(fav).set_profile(
            vk::con(vk::connections(vk::processing(self).con()).main()).profile());
    py::object arcids = search_arcids(self, fav);
    prepare_search(fav, log);

    SearchLink link{log};
    py::object answer;
    try {
        answer = call_sp_search(self, fav, arcids, max_bytes, link);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        link.commit("Fehler bei connection.commit (1)");
        log.exception(e, "Fehler bei der Suche sp_search %s", py::str(fav));
        link.close();
        return failure_pair();
    }
    link.commit("Fehler bei connection.commit (2)");
    link.close();
    return answer;
}

void init_search_processing(py::module_& m) {
    vk::ClassBuilder b = processing_class(m, "VelkornSearchProcessing", "Main.kvqSearchProc");
    b.def("__init__", &init, py::arg("_con"), py::arg("_con_db") = py::none(),
          py::arg("name") = py::none());
    define_calls(b, vk::proc::Owner::search);  // the typed calls' methods (vkproc/calls.h)
    b.def("_recurse_arcids", &recurse_arcids, py::arg("result"), py::arg("arcid"),
          py::arg("userid"), py::arg("groupids"));
    add_bookmark_methods(b);
    b.finish();
}

py::dict addfield_types() {
    py::dict fieldtypes;
    const std::pair<const char*, int> named[] = {{"edit", 0},          {"date", 1},
                                                 {"comboChecked", 3},  {"combo", 2},
                                                 {"interval-spin", 5}, {"zahl", 6}};
    for (auto [k, v] : named) fieldtypes[py::str(k)] = py::int_(v);
    for (int i = 0; i <= 10; ++i) fieldtypes[py::str(std::to_string(i))] = py::int_(i);
    // The names and numbers of every field type as the catalogue gives
    // them ("Universal", "Datum", ...), so that a condition may name its
    // type as the documents do.
    for (auto [number, name] : py::dict(vk::imported("velkorn_doc").attr("RESOLVE_FIELDTYPE"))) {
        py::object key = py::str(name);
        if (!fieldtypes.contains(key)) fieldtypes[key] = number;
        key = py::str(number);
        if (!fieldtypes.contains(key)) fieldtypes[key] = number;
    }
    return fieldtypes;
}

}  // namespace vkp
