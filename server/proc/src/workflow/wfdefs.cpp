// Workflow definitions (sys_wfd, and sys_workflow for workflows in progress):
// selection by trigger and facts, reading and deleting by id or name,
// saving, inheritance along `inherited_from`; holiday substitutes, naming
// rules and the process-wide table of document classes.
//
// Definition rows are read by position; names of tables and columns come only
// from the fixed texts here, every value is bound.
#include <Python.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dbread.h"
#include "proc.h"
#include "rights/users.h"
#include "workflow/workflow.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {
namespace {

using wf::Target;

// The attribute is looked up anew on each call, so a function the module does not have raises
// AttributeError at its first use here, not when the class is built.
py::object xmlfn(const char* name) {
    const py::object m = vk::imported("velkorn_xml");
    return m.attr(name);
}
py::object codecs() {
    const py::object m = vk::imported("codecs");
    return py::reinterpret_borrow<py::object>(m);
}

// Set: not none, 0 or empty.
bool given(py::handle v) { return !v.is_none() && vk::truthy(v); }
bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// utf-8 stands in where the profile has no db_encoding attribute. Workflow and class names are
// encoded with it both when they are written and when they are bound in a where clause, so a
// lookup compares the same bytes that a save stored.
py::object enc_of(py::handle prof) { return py::getattr(prof, "db_encoding", py::str("utf-8")); }

// What is neither bytes nor bytearray passes through as it is, none and numbers included, so
// callers can hand in a column without checking its type first.
py::object decoded(py::handle v, py::handle enc) {
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
        return codecs().attr("decode")(py::bytes(py::reinterpret_borrow<py::object>(v)), enc);
    return py::reinterpret_borrow<py::object>(v);
}
// The counterpart of decoded for values on their way to the database. Only text is encoded; none
// stays none and is stored as NULL, and bytes that are already encoded are not encoded twice.
py::object encoded(py::handle v, py::handle enc) {
    if (is_text(v)) return codecs().attr("encode")(v, enc);
    return py::reinterpret_borrow<py::object>(v);
}

// None and the empty text both give an empty list, so an unset column and a column joined from no
// items read back alike. "3;7" gives the texts "3" and "7"; turning them into numbers is left to
// the caller.
py::list split_semicolon(py::handle text) {
    py::list out;
    if (!vk::truthy(text)) return out;
    for (py::handle p : vk::split(py::str(text), ";")) out.append(p);
    return out;
}
// Each item goes through str first, so the numbers 3 and 7 become "3;7". The items must be
// iterable: none raises here instead of being stored as an empty text.
py::str join_semicolon(py::handle items) {
    py::list parts;
    for (py::handle x : items) parts.append(py::str(x));
    return vk::join(";", parts);
}

// Triggers from 3 up live in sys_workflow; 0 to 2, none and anything that is no integer fall to
// sys_wfd. The result is not only a table name: save_workflow_by_id also uses it as the name of
// the attribute under which the profile holds the bound table.
const char* wf_table(py::handle trigger) {
    if (is_int(trigger) &&
        py::int_(py::reinterpret_borrow<py::object>(trigger)).cast<long long>() >= 3)
        return "sys_workflow";
    return "sys_wfd";
}

// ------------------------------------------------------------ definitions

py::object create_workflow_with_data(py::object, py::object data, py::object con) {
    // Fills a new workflow from a row by column position, which ties this function to the column
    // order of both tables, since the callers select with `*`. NULL columns are skipped, so those
    // attributes keep what the new object starts with. The encoding comes from `con`, which the
    // callers here fill with the profile.
    py::tuple v = row_values(data);
    py::object w = make("VelkornWorkflow");
    py::object enc = enc_of(con);
    // The index is the column position. A name means the value is copied unchanged to that
    // attribute; nullptr marks a column that needs converting and is handled by the switch below.
    // A new nullptr entry therefore needs its own case, or the column is silently dropped by the
    // default branch.
    static const char* const plain[24] = {
        "wf_id",         nullptr,  "wf_type",   "wf_prio",     "wf_trigger",     "arcid",
        "gdocid",        "userid", "groupid",   nullptr,       "date",           "created",
        "modified_date", nullptr,  "wf_origin", "usr_counter", "grp_counter",    "doc_counter",
        "status",        nullptr,  nullptr,     nullptr,       "inherited_from", nullptr};
    // A shorter row fills just its leading columns, and columns past the 24th are ignored, so a
    // column added at the end of the table does no harm while one inserted in the middle shifts
    // the rest.
    const long n = std::min<long>(24, static_cast<long>(v.size()));
    for (long i = 0; i < n; ++i) {
        py::object c = at(v, i);
        if (c.is_none()) continue;
        if (plain[i]) {
            w.attr(plain[i]) = c;
            continue;
        }
        switch (i) {
            case 1: vk::workflow(w).set_wf_name(decoded(c, enc)); break;
            case 9: vk::workflow(w).set_importpath(decoded(c, enc)); break;
            case 13: {
                // Stored as "4;9", handed out as the numbers 4 and 9. A part that is no whole
                // number raises from int.
                py::list pre;
                for (py::handle p : split_semicolon(c))
                    pre.append(py::int_(py::reinterpret_borrow<py::object>(p)));
                vk::workflow(w).set_wf_pre(pre);
                break;
            }
            case 19: {
                py::object t = xmlfn("xml_to_object")(c);
                // The task list is kept a list even when the XML yields none, whereas the
                // condition and the else tasks below take none as it comes. Code that reads
                // else_tasks must therefore expect none.
                vk::workflow(w).set_tasks(t.is_none() ? py::object(py::list()) : t);
                break;
            }
            case 20: vk::workflow(w).set_condition(xmlfn("xml_to_object")(c)); break;
            case 21: vk::workflow(w).set_else_tasks(xmlfn("xml_to_object")(c)); break;
            case 23: vk::workflow(w).set_inherited_trigger(split_semicolon(c)); break;
            default: break;
        }
    }
    return w;
}

// Looks for the definitions that fit the given facts and relaxes the search step by step. With
// userid 5 and arcid 2 the first attempt asks for both, the second for arcid 2 alone, the third
// for type and trigger alone. The first attempt that finds rows gives the whole answer; results of
// different attempts are not mixed. No database or no match gives an empty list, not none as
// get_workflow_by_id does.
py::object get_workflow(py::object self, py::object profile, py::object wf_type,
                        py::object wf_trigger, py::object arcid, py::object gdocid,
                        py::object userid, py::object groupid, py::object importpath,
                        py::object date, py::object use_default) {
    py::list result;
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return result;
    // The upper bound is exclusive: types 0 and 1 and triggers 0 to 3 pass. None is no integer, so
    // both arguments are required in effect although the Python signature defaults them to none.
    auto in_range = [](py::handle v, long hi) {
        if (!is_int(v)) return false;
        long long x = py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>();
        return x > -1 && x < hi;
    };
    if (!in_range(wf_type, 2) || !in_range(wf_trigger, 4)) return result;

    // One search criterion. `column` goes into the SQL text and `param` names the bound value. A
    // fact with `strict_is_date` set is compared with <= instead of =, and it offers no
    // alternative for the default workflow.
    struct Fact {
        const char* column;
        const char* param;
        bool strict_is_date;
        py::object value;
    };
    std::vector<Fact> facts;
    // Facts that are none, 0 or empty are left out, so they neither restrict the search nor cost
    // an attempt of their own.
    auto add = [&](const char* col, const char* param, py::object v, bool is_date = false) {
        if (given(v)) facts.push_back({col, param, is_date, v});
    };
    // The order of these calls is the order in which facts are given up: gdocid goes first, arcid
    // last. Moving a line changes which definition wins when no row fits all the facts.
    add("gdocid", "gdocid", gdocid);
    add("tstamp", "date", date, true);
    add("userid", "userid", userid);
    add("groupid", "groupid", groupid);
    // Encoded as save_workflow_by_id encodes it, so that the comparison meets the stored form.
    add("importpath", "importpath",
        given(importpath) ? encoded(importpath, enc_of(t.prof)) : importpath);
    add("arcid", "arcid", arcid);
    const std::string table = vk::db::quoted(wf_table(wf_trigger));
    const bool defaults = vk::truthy(use_default);

    vk::Logger log = wf::logger(self);
    // the most specific fact left goes first when an attempt finds nothing
    for (std::size_t first = 0; first <= facts.size(); ++first) {
        // Parameters are collected anew for each attempt, so that those of a dropped fact are not
        // bound to a statement that no longer mentions them.
        py::dict p;
        p["wf_type"] = wf_type;
        p["wf_trigger"] = wf_trigger;
        if (defaults) p["dflt"] = py::str("default");
        std::string strict, dflt, order = "wfprio desc";
        for (std::size_t i = first; i < facts.size(); ++i) {
            const Fact& f = facts[i];
            const std::string col = vk::db::quoted(f.column);
            p[py::str(f.param)] = f.value;
            strict += col + (f.strict_is_date ? " <= :" : " = :") + f.param + " and ";
            // With userid as the one fact left, the finished condition reads: (userid = :userid
            // and wftype = :wf_type and wftrigger = :wf_trigger) or (userid = :userid and wfname =
            // :dflt). These texts are built in any case but used only when defaults are asked for.
            if (!f.strict_is_date)
                dflt += " or (" + col + " = :" + f.param + " and wfname = :dflt)";
            // Priority leads the ordering; the columns of the remaining facts only break ties
            // among rows of equal priority.
            order += ", " + col + " desc";
        }
        strict += "wftype = :wf_type and wftrigger = :wf_trigger";
        std::string where = "(" + strict + ")";
        // When no fact is left, or just the date, there is no alternative to append. The name
        // `default` then becomes a further requirement instead of a second way in, which also
        // keeps :dflt in the statement, as it is already bound.
        if (defaults) where += dflt.empty() ? " and wfname = :dflt" : dflt;
        const std::string text =
            "select * from " + table + " where " + where + " order by " + order;
        py::object rows =
            vk::db::retried(t.prof, t.db, vk::db::statement(text, p), vk::db::Fetch::All,
                            [&](py::error_already_set& e) {
                                log.exception(e, "Fehler bei der SQL-Abfrage %s", py::str(text));
                            });
        // Nothing found: the next round starts one fact later. After the last round, which has no
        // facts at all, the empty list is returned.
        if (py::len(rows) == 0) continue;
        for (py::handle r : rows) {
            log.debug("Workflow gefunden wfid=%s wfname=%s", col(r, 0), col(r, 1));
            result.append(
                create_workflow_with_data(self, py::reinterpret_borrow<py::object>(r), t.prof));
        }
        return result;
    }
    return result;
}

// Answers a list even for a single id, and none when nothing fits. An id takes precedence over a
// name; the name is used only when the id is none, 0 or an empty list.
py::object get_workflow_by_id(py::object self, py::object profile, py::object wf_id,
                              py::object wf_name, py::object wf_trigger) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    py::list ids;
    bool list = false;
    if (given(wf_id)) {
        // Entries that are no integers are dropped without a message: [3, "x", 7] reads 3 and 7.
        // If none remain the call ends here, since an `in` list without members would have nothing
        // to match.
        if (PyList_Check(wf_id.ptr())) {
            for (py::handle x : wf_id)
                if (is_int(x)) ids.append(x);
            if (ids.size() == 0) return py::none();
            list = true;
        } else if (!is_int(wf_id)) {
            return py::none();
        }
    }
    // Checked even when an id is given, so a name of the wrong type refuses the call although it
    // would not have been used.
    if (given(wf_name) && !is_text(wf_name)) return py::none();
    const std::string table = vk::db::quoted(wf_table(wf_trigger));
    py::dict p;
    std::string text = "select * from " + table + " where ";
    if (list) {
        text += "wfid in (" + vk::db::in_list("id", ids, p) + ")";
    } else if (given(wf_id)) {
        p["id"] = wf_id;
        text += "wfid = :id";
    } else if (given(wf_name)) {
        // Several definitions can share a name; they come back with the highest priority first.
        // The searches by id ask for no order, so callers must not rely on one there.
        p["name"] = encoded(wf_name, enc_of(t.prof));
        text += "wfname = :name order by wfprio desc";
    } else {
        return py::none();  // nothing to look for
    }
    py::object rows = vk::db::rows_retried(t.prof, t.db, text, p);
    if (py::len(rows) == 0) return py::none();
    py::list out;
    for (py::handle r : rows) {
        py::object w =
            create_workflow_with_data(self, py::reinterpret_borrow<py::object>(r), t.prof);
        // The row holds no profile, so it is added here from the connection that was read.
        vk::workflow(w).set_profile(vk::con(t.prof).profile());
        out.append(w);
    }
    return out;
}

// Removes by id, or else by name, in which case all rows of that name go. True means the statement
// ran, not that a row was there. Definitions that point to the deleted one through inherited_from
// are left as they are.
py::object delete_workflow_by_id(py::object self, py::object profile, py::object wf_id,
                                 py::object wf_name, py::object wf_trigger) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    if (given(wf_id) && !is_int(wf_id)) return py::none();
    if (given(wf_name) && !is_text(wf_name)) return py::none();
    std::string text = "delete from " + vk::db::quoted(wf_table(wf_trigger)) + " where ";
    py::dict p;
    if (given(wf_id)) {
        p["id"] = wf_id;
        text += "wfid = :id";
    } else if (given(wf_name)) {
        p["name"] = encoded(wf_name, enc_of(t.prof));
        text += "wfname = :name";
    } else {
        // Without an id or a name the where clause would stay empty, so the call ends before
        // anything is run. An id of 0 counts as not given.
        return py::none();
    }
    vk::db::retried(t.prof, t.db, text, p);
    return py::bool_(true);
}

// Updates or inserts one workflow and answers the result of the statement. The object itself is
// changed on the way: missing dates are filled, and the type and trigger that apply are written
// back to it. The trigger must be settled before the table is chosen, because the table depends on
// it.
py::object save_workflow_by_id(py::object self, py::object profile, py::object w, py::object wf_id,
                               py::object wf_type, py::object wf_trigger) {
    if (!exact(w, "VelkornWorkflow")) return py::none();
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    py::object now = vk::imported("datetime").attr("datetime").attr("now")();
    // An existing date and creation time are kept, while the modification time is replaced at each
    // save.
    if (py::object(vk::workflow(w).date()).is_none()) vk::workflow(w).set_date(now);
    if (py::object(vk::workflow(w).created()).is_none()) vk::workflow(w).set_created(now);
    vk::workflow(w).set_modified_date(now);
    // The argument wins, then the object's own value, then 0. The test is for none, so an argument
    // of 0 does override: with an own trigger of 3, passing 0 saves to sys_wfd and passing none
    // saves to sys_workflow.
    auto effective = [](py::object given_v, py::object own) {
        if (!given_v.is_none()) return given_v;
        return own.is_none() ? py::object(py::int_(0)) : own;
    };
    vk::workflow(w).set_wf_type(effective(wf_type, vk::workflow(w).wf_type()));
    vk::workflow(w).set_wf_trigger(effective(wf_trigger, vk::workflow(w).wf_trigger()));

    // None is not turned into XML, so that the column becomes NULL and create_workflow_with_data
    // skips it when reading.
    py::object to_xml = xmlfn("object_to_xml");
    py::object tasks = vk::workflow(w).tasks(), cond = vk::workflow(w).condition(),
               els = vk::workflow(w).else_tasks();
    py::object tasks_x = tasks.is_none() ? py::object(py::none()) : to_xml(tasks);
    py::object cond_x =
        cond.is_none() ? py::object(py::none()) : to_xml(cond, py::arg("shortxml") = false);
    py::object els_x = els.is_none() ? py::object(py::none()) : to_xml(els);

    const char* tname = wf_table(vk::workflow(w).wf_trigger());
    // bound once per profile, under the profile's lock: all threads share it
    bind_table_lazily(t.prof, tname, tname);
    // The binding is checked through the attribute of the same name, and a table that could not be
    // bound stops the save before any row is read or written.
    if (py::getattr(t.prof, tname, py::none()).is_none())
        vk::raise_with(PyExc_ValueError, std::string("the table ") + tname + " is not bound");
    const std::string table = vk::db::quoted(tname);

    // The ids present decide between update and insert further down; a given id alone does not
    // prove that its row exists.
    py::list ids;
    for (py::handle r : vk::db::rows_retried(t.prof, t.db, "select wfid from " + table, py::dict()))
        ids.append(col(r, 0));
    py::object enc = enc_of(t.prof);
    py::object name = vk::workflow(w).wf_name();
    // Without an id a row of the same name is taken over, so saving a named workflow twice updates
    // it instead of adding a second one. If several rows share the name, the first one fetched is
    // used. An id of 0 is not none: it skips this lookup and ends in an insert.
    if (wf_id.is_none() && !name.is_none()) {
        py::dict p;
        p["name"] = encoded(name, enc);
        py::object r = vk::db::run(t.db, "select wfid from " + table + " where wfname = :name", p)
                           .attr("fetchall")();
        if (py::len(r) > 0) wf_id = col(r[py::int_(0)], 0);
    }
    // Shared by both statements. Each column name doubles as the parameter name, so the names must
    // stay distinct and usable as parameters. The creation time and tstamp are not in this list
    // because only an insert writes them.
    std::vector<std::pair<const char*, py::object>> cols = {
        {"wftype", vk::workflow(w).wf_type()},
        {"wftrigger", vk::workflow(w).wf_trigger()},
        {"wfname", name.is_none() ? name : encoded(name, enc)},
        {"wfprio", vk::workflow(w).wf_prio()},
        {"arcid", vk::workflow(w).arcid()},
        {"gdocid", vk::workflow(w).gdocid()},
        {"userid", vk::workflow(w).userid()},
        {"groupid", vk::workflow(w).groupid()},
        {"importpath", encoded(vk::workflow(w).importpath(), enc)},
        {"wfpre", join_semicolon(vk::workflow(w).wf_pre())},
        {"wforigin", vk::workflow(w).wf_origin()},
        {"usr_counter", vk::workflow(w).usr_counter()},
        {"grp_counter", vk::workflow(w).grp_counter()},
        {"doc_counter", vk::workflow(w).doc_counter()},
        {"status", vk::workflow(w).status()},
        {"tasks", tasks_x},
        {"condition", cond_x},
        {"else_tasks", els_x},
        {"inherited_from", vk::workflow(w).inherited_from()},
        {"inherited_trigger", join_semicolon(vk::workflow(w).inherited_trigger())},
    };
    py::dict p;
    std::string text;
    // With id 12 and a row 12 this is an update. With id 12 and no such row it is an insert that
    // sets wfid to 12. With no id, and no row found by name, it is an insert that leaves wfid to
    // the database.
    if (given(wf_id) && vk::contains(ids, wf_id)) {
        text = "update " + table + " set ";
        for (std::size_t i = 0; i < cols.size(); ++i) {
            text += (i ? ", " : "") + vk::db::quoted(cols[i].first) + " = :" + cols[i].first;
            p[py::str(cols[i].first)] = cols[i].second;
        }
        // The key has a parameter name of its own, apart from those of the columns set above.
        text += " where wfid = :wfid_key";
        p["wfid_key"] = wf_id;
    } else {
        // Written on insert only, so a later update leaves both stored values untouched, even if
        // the object carries others.
        cols.emplace_back("tstamp", vk::workflow(w).date());
        cols.emplace_back("created", vk::workflow(w).created());
        if (given(wf_id)) cols.emplace_back("wfid", wf_id);
        py::dict row;
        for (auto& [name, value] : cols) row[py::str(name)] = value;
        text = vk::db::insert(table, row, p);
    }
    return vk::db::retried(t.prof, t.db, text, p);
}

// Applies the same arguments to one workflow or to each of a list and saves them one after the
// other. Workflow, type and trigger are required and raise their own errors when none; the other
// arguments replace the object's value only when given. The answer is none in any case, and the
// result of each save goes to the debug log.
py::object save_workflow(py::object self, py::object profile, py::object w, py::object wf_type,
                         py::object wf_trigger, py::object wf_prio, py::object arcid,
                         py::object gdocid, py::object userid, py::object groupid,
                         py::object importpath, py::object wf_name, py::object date, py::object) {
    if (w.is_none()) vk::raise_with(wf::code("WorkflowRequiredError"));
    if (wf_type.is_none()) vk::raise_with(wf::code("WorkflowTypeRequiredError"));
    if (wf_trigger.is_none()) vk::raise_with(wf::code("WorkflowTriggerRequiredError"));
    py::list work = PyList_Check(w.ptr()) ? py::list(w) : py::list();
    if (!PyList_Check(w.ptr())) work.append(w);
    vk::Logger log = wf::logger(self);
    for (py::handle e : work) {
        py::object o = py::reinterpret_borrow<py::object>(e);
        // Other objects in the list are passed over without an error.
        if (!exact(o, "VelkornWorkflow")) continue;
        const vk::view::Workflow wf(o);
        wf.set_wf_type(wf_type);
        wf.set_wf_trigger(wf_trigger);
        // Unlike the arguments below, a missing priority does not keep the object's own one but
        // resets it to 0.
        wf.set_wf_prio(wf_prio.is_none() ? py::object(py::int_(0)) : wf_prio);
        if (!arcid.is_none()) wf.set_arcid(arcid);
        if (!gdocid.is_none()) wf.set_gdocid(gdocid);
        if (!userid.is_none()) wf.set_userid(userid);
        if (!groupid.is_none()) wf.set_groupid(groupid);
        if (!importpath.is_none()) wf.set_importpath(importpath);
        if (!wf_name.is_none()) wf.set_wf_name(wf_name);
        if (!date.is_none()) wf.set_date(date);
        // The id is passed as none on purpose of the lookup by name: whether a row is updated
        // depends on wf_name, and the wf_id the object may carry is not consulted.
        py::object r = save_workflow_by_id(self, profile, o, py::none(), wf_type, wf.wf_trigger());
        log.debug("%s", py::str(r));
    }
    return py::none();
}

// ------------------------------------------------------------ inheritance

// The attributes a descendant can still inherit unchanged, as stored.
const std::vector<std::string>& inheritable() {
    // These names are also data: inherit_from puts them on the draft as its inherited_trigger, and
    // a save stores them joined in that column. A name changed here no longer matches definitions
    // saved earlier, and inherit_to_childs then skips it with a warning. arcid and gdocid use the
    // mangled form because they are read and set directly under the name the base class stores
    // them by.
    static const std::vector<std::string> names = {"wf_type",
                                                   "wf_prio",
                                                   "wf_trigger",
                                                   vk::mangle("VelkornBaseObject", "arcid"),
                                                   vk::mangle("VelkornBaseObject", "gdocid"),
                                                   "userid",
                                                   "groupid",
                                                   "importpath",
                                                   "usr_counter",
                                                   "grp_counter",
                                                   "doc_counter",
                                                   "condition"};
    return names;
}

// Accepts a list of tasks or a single task, as else_tasks can be either. The flag is what
// take_tasks later goes by: without it a task counts as the descendant's own and is not replaced.
void mark_inherited(py::handle tasks) {
    if (tasks.is_none()) return;
    if (PyList_Check(tasks.ptr())) {
        for (py::handle t : tasks) py::setattr(t, "inherited", py::bool_(true));
    } else {
        py::setattr(tasks, "inherited", py::bool_(true));
    }
}

// Makes a draft from a base definition without saving it. Here the name takes precedence over the
// id, the reverse of get_workflow_by_id. The base is read from sys_wfd whatever its trigger, and
// one row is fetched even if several share the name.
py::object inherit_from(py::object self, py::object profile, py::object wid, py::object name) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    if (!given(name) && !given(wid)) return py::none();
    py::dict p;
    std::string text;
    if (given(name)) {
        p["v"] = encoded(name, enc_of(t.prof));
        text = "select * from sys_wfd where wfname = :v";
    } else {
        p["v"] = wid;
        text = "select * from sys_wfd where wfid = :v";
    }
    py::object row = vk::db::retried(t.prof, t.db, vk::db::statement(text, p), vk::db::Fetch::One);
    if (row.is_none()) return py::none();
    py::object w = create_workflow_with_data(self, row, t.prof);
    mark_inherited(vk::workflow(w).tasks());
    mark_inherited(vk::workflow(w).else_tasks());
    // This must come before the id is cleared in the next step, as it is the draft's only link to
    // its base. With id and name empty, a later save creates a row of its own instead of
    // overwriting the base.
    vk::workflow(w).set_inherited_from(vk::workflow(w).wf_id());
    vk::workflow(w).set_wf_id(py::none());
    vk::workflow(w).set_wf_name(py::none());
    py::list names;
    for (const std::string& n : inheritable()) names.append(py::str(n));
    // A new draft starts with all the names. An attribute taken off this list keeps the
    // descendant's own value when the base is passed on.
    vk::workflow(w).set_inherited_trigger(names);
    return w;
}

// Walks the descendants depth first, with one query per id. If 1 has the children 2 and 3, and 2
// has the child 4, the result is 2, 4, 3, provided the database returns 2 before 3. `out` keeps
// the order and `seen` is shared by all levels of the recursion.
void search_into(py::object self, py::object profile, py::object wf_id, py::list& out,
                 py::set& seen) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return;
    py::dict p;
    p["id"] = py::int_(wf_id);
    vk::Logger log = wf::logger(self);
    py::object rows = vk::db::retried(
        t.prof, t.db, vk::db::statement("select wfid from sys_wfd where inherited_from = :id", p),
        vk::db::Fetch::All,
        [&](py::error_already_set& e) { log.exception(e, "Fehler bei _search_childs"); });
    for (py::handle r : rows) {
        py::object id = col(r, 0);
        // a cycle in the chain ends at the first id seen again
        if (seen.contains(id)) continue;
        seen.add(id);
        out.append(id);
        search_into(self, profile, id, out, seen);
    }
}

// The starting id is marked as seen but not listed, so a ring of 1 and 2 gives just 2 when asked
// for 1, and the base does not inherit from itself.
py::object search_childs(py::object self, py::object profile, py::object wf_id) {
    py::list out;
    if (wf_id.is_none()) return out;
    py::set seen;
    seen.add(wf_id);
    search_into(self, profile, wf_id, out, seen);
    return out;
}

// A list comes back as the same object, not as a copy, so changes to the result reach the
// original. None gives an empty list and a single object a list of one.
py::list as_list(py::handle v) {
    if (PyList_Check(v.ptr())) return py::reinterpret_borrow<py::list>(v);
    py::list l;
    if (!v.is_none()) l.append(v);
    return l;
}

// Replaces, in `mine`, every inherited task by a copy of the base's task of
// the same identity.  Returns the changed list.
py::list take_tasks(py::list mine, py::list base) {
    py::object copy = xmlfn("copy_velkornobj");
    for (std::size_t i = 0; i < mine.size(); ++i) {
        py::object task = mine[i];
        // Tasks without the flag belong to the descendant and stay untouched.
        if (!vk::truthy(py::getattr(task, "inherited", py::bool_(false)))) continue;
        py::object key = py::getattr(task, "inherit_id", py::none());
        for (py::handle b : base) {
            if (!py::getattr(b, "inherit_id", py::none()).equal(key)) continue;
            // Copied so that descendants do not share the base's task object. The flag is set on
            // the copy because the base's own task need not carry it; without it the next run
            // would no longer recognise the task as inherited. If no base task matches, the old
            // one stays. The list keeps its length: tasks the base has gained are not added.
            py::object c = copy(b);
            c.attr("inherited") = py::bool_(true);
            mine[i] = c;
            break;
        }
    }
    return mine;
}

// Passes the base as it is in memory on to all its descendants and saves each. Every level takes
// its values straight from `w`, not from its parent: in the chain 1, 2, 3, workflow 3 gets the
// priority of 1 if its own list names wf_prio, even when 2 has dropped it.
py::object inherit_to_childs(py::object self, py::object profile, py::object w) {
    if (!exact(w, "VelkornWorkflow")) return py::none();
    vk::Logger log = wf::logger(self);
    py::list ids = search_childs(self, profile, vk::workflow(w).wf_id());
    log.debug("%s", py::str(ids));
    for (py::handle id : ids) {
        // Trigger 0 selects sys_wfd, the table search_childs looked in. The answer is a list or
        // none, hence the test for both; a descendant that cannot be read is logged and the others
        // still get their turn.
        py::object read = get_workflow_by_id(self, profile, py::reinterpret_borrow<py::object>(id),
                                             py::none(), py::int_(0));
        if (read.is_none() || py::len(read) == 0) {
            log.warning("Workflow %s konnte nicht gelesen werden", id);
            continue;
        }
        py::object d = read[py::int_(0)];
        const vk::view::Workflow child(d);
        for (py::handle n : py::list(child.inherited_trigger())) {
            const std::string name = py::str(n).cast<std::string>();
            // The names come from a stored column, so they are compared with the fixed list before
            // they are used to set attributes. An unknown one is logged and skipped, and the rest
            // still apply.
            const std::vector<std::string>& names = inheritable();
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                log.warning("Unbekanntes geerbtes Attribut %s in Workflow %s", n, id);
                continue;
            }
            py::setattr(d, n, py::getattr(w, n));
        }
        py::object mine = child.tasks();
        if (PyList_Check(mine.ptr()) && py::len(mine) > 0)
            child.set_tasks(take_tasks(py::list(mine), as_list(vk::workflow(w).tasks())));
        py::object els = child.else_tasks();
        // Else tasks may be a list or a single object. A single one is wrapped for take_tasks and
        // unwrapped afterwards; element 0 exists because take_tasks does not change the length.
        if (!els.is_none() && (!PyList_Check(els.ptr()) || py::len(els) > 0)) {
            py::list l = take_tasks(PyList_Check(els.ptr()) ? py::list(els) : as_list(els),
                                    as_list(vk::workflow(w).else_tasks()));
            child.set_else_tasks(PyList_Check(els.ptr()) ? py::object(l) : py::object(l[0]));
        }
        // Type and trigger are passed as none, so the save uses what the descendant has by now,
        // including values just copied from the base.
        save_workflow_by_id(self, profile, d, py::reinterpret_borrow<py::object>(id), py::none(),
                            py::none());
    }
    return py::none();
}

// ------------------------------------------------------------ holiday substitutes

py::object window_text(py::object when) {
    // Dates are bound as text in one format. A value without strftime, such as a text, is bound as
    // given and must already suit the comparison in the query.
    if (py::hasattr(when, "strftime")) return when.attr("strftime")(wf::kDateFormat);
    return when;
}

// The number 0 is not empty by this test; add_holiday treats it separately.
bool empty_id(py::handle v) { return v.is_none() || (is_text(v) && !vk::truthy(v)); }

// Follows the holiday rows from one user to the next and appends each user found to `ret`. A row
// counts if it starts by the end of the window and ends no earlier than that end. For a window
// from the 10th to the 12th, a row from the 11th to the 20th is taken, while one from the 5th to
// the 11th is not.
void add_holiday(py::object self, py::list& ret, py::object userid, py::object start,
                 py::object end, py::object con, py::object db, py::set& read) {
    if (empty_id(userid)) return;
    // user 0 is never listed: read from each id once per collection
    if (read.contains(userid)) return;
    // Marked before the recursion starts, so that a ring of users standing in for each other comes
    // to an end.
    read.add(userid);
    // The two schemas differ in table and column names only; the parameters are the same, and the
    // user sought is read from position 1 in both.
    const bool old = wf::old_schema(vk::con(con, vk::or_none).version());
    const std::string text = old ? "select * from sys_holyday where usr_id_dst = :u and `START` <= "
                                   ":wend and `END` >= :wstart and `END` >= :wend2"
                                 : "select * from sys_holiday where userid_dst = :u and `start` <= "
                                   ":wend and `end` >= :wstart and `end` >= :wend2";
    py::dict p;
    p["u"] = userid;
    p["wend"] = window_text(end);
    p["wstart"] = window_text(start);
    p["wend2"] = window_text(end);
    vk::Logger log = wf::logger(self);
    py::object rows = vk::db::retried(
        con, db, vk::db::statement(text, p), vk::db::Fetch::All,
        [&](py::error_already_set& e) { log.exception(e, "Fehler bei _add_holidayuser"); });
    for (py::handle r : rows) {
        py::object src = col(r, 1);
        // Someone already in the list is neither added again nor followed. This includes entries
        // the caller put there beforehand.
        if (vk::contains(ret, src)) continue;
        if (!empty_id(src) && !(is_int(src) && wf::equals(src, 0))) ret.append(src);
        // Also reached for user 0, which is not listed but whose rows are still followed, once.
        add_holiday(self, ret, src, start, end, con, db, read);
    }
}

// Starts with a fresh set of ids read, so calls do not influence each other. The list handed in is
// extended in place and returned as well.
py::object add_holidayuser(py::object self, py::list ret, py::object userid, py::object start,
                           py::object end, py::object con, py::object db) {
    py::set read;
    add_holiday(self, ret, userid, start, end, con, db, read);
    return ret;
}

py::object now() { return vk::imported("datetime").attr("datetime").attr("now")(); }

// The list begins with the user asked for, so it is not empty unless userid is none. Start and end
// default to the present moment independently of each other.
py::object get_holidaylist(py::object self, py::object profile, py::object userid, py::object start,
                           py::object end) {
    if (userid.is_none()) return py::list();
    Target t = wf::choose(self, profile);
    if (start.is_none()) start = now();
    if (end.is_none()) end = now();
    py::list ret;
    ret.append(userid);
    return add_holidayuser(self, ret, userid, start, end, t.prof, t.db);
}

// Maps each user whose flag bit 1 is set to the last user of their holiday list, with that user's
// name. If the list of 5 is 5, 8, 9, the entry is 5: (9, name of 9). A user without matching rows
// is mapped to themselves.
py::object get_holidaydict(py::object self, py::object profile, py::object start, py::object end) {
    Target t = wf::choose(self, profile);
    if (start.is_none()) start = now();
    if (end.is_none()) end = now();
    const bool old = wf::old_schema(vk::con(t.prof, vk::or_none).version());
    const char* text =
        old ? "select usr_id, flags +0, usr_name from sys_usr where (flags & 1) = 1"
            : "select userid, flags +0, username from sys_user where (flags & 1) = 1";
    vk::Logger log = wf::logger(self);
    py::object rows = vk::db::retried(
        t.prof, t.db, vk::db::statement(text, py::dict()), vk::db::Fetch::All,
        [&](py::error_already_set& e) { log.exception(e, "Fehler bei get_holidaydict"); });
    py::dict out;
    if (py::len(rows) == 0) return out;
    // Filled completely before the second loop, since the last user of a list may come later in
    // the rows than the user at hand.
    py::dict names;
    for (py::handle r : rows) names[col(r, 0)] = col(r, 2);
    for (py::handle r : rows) {
        py::object id = col(r, 0);
        if (empty_id(id)) continue;
        py::list l = get_holidaylist(self, profile, id, start, end);
        py::object last = l[py::len(l) - 1];
        // The names cover only the users selected above, so if the list ends at someone without
        // the flag, the user gets no entry.
        if (vk::contains(names, last)) out[id] = py::make_tuple(last, names[last]);
    }
    return out;
}

// ------------------------------------------------------------ naming rules

py::object save_naming(py::object self, py::object profile, py::object nameid, py::object name,
                       py::object getfield, py::object ref_docs) {
    if ((nameid.is_none() && name.is_none()) || getfield.is_none()) return py::none();
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    py::object text = xmlfn("object_to_xml")(getfield);
    py::object refs = py::none();
    // An explicit list wins over those the objects carry. A text is stored as it stands and so
    // must already use semicolons. An empty value counts as not given.
    if (!ref_docs.is_none() && vk::truthy(ref_docs)) {
        refs = PyList_Check(ref_docs.ptr()) ? py::object(join_semicolon(ref_docs)) : ref_docs;
    } else {
        // Gathers the references of all objects of the rule, in order and with repeats: lists of
        // 1, 2 and of 2 give "1;2;2". If nothing is gathered the column becomes NULL.
        py::list collected;
        for (py::handle g : as_list(getfield)) {
            py::object r = py::getattr(g, "ref_docs", py::none());
            if (!r.is_none() && vk::truthy(r))
                for (py::handle x : r) collected.append(x);
        }
        if (collected.size() > 0) refs = join_semicolon(collected);
    }
    py::dict p;
    p["title"] = name;
    p["naming"] = text;
    p["refs"] = refs;
    // An id of 0 passes the check at the top but counts as new here. An update sets all three
    // columns, so whatever is none at this point is stored as NULL.
    const bool update = given(nameid);
    std::string sql;
    if (update) {
        p["id"] = nameid;
        sql =
            "update sys_naming set title = :title, naming = :naming, ref_docs = :refs where "
            "namingid = :id";
    } else {
        sql = "insert into sys_naming (title, naming, ref_docs) values (:title, :naming, :refs)";
    }
    py::object r = vk::db::retried(t.prof, t.db, sql, p);
    return update ? nameid : py::object(r.attr("lastrowid"));
}

// Answers one flat list with the objects of all rows found. The id is used when it is not none,
// otherwise the title, which several rows can share.
py::object get_naming(py::object self, py::object profile, py::object nameid, py::object name) {
    py::list out;
    if (nameid.is_none() && name.is_none()) return out;
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return out;
    py::dict p;
    std::string sql;
    if (!nameid.is_none()) {
        p["v"] = nameid;
        sql = "select * from sys_naming where namingid = :v";
    } else {
        p["v"] = name;
        sql = "select * from sys_naming where title = :v";
    }
    vk::Logger log = wf::logger(self);
    for (py::handle r : vk::db::rows_retried(t.prof, t.db, sql, p)) {
        log.debug("%s", py::str(row_values(r)));
        // A stored rule can be one object or a list; as_list evens this out, and a none adds
        // nothing to the result.
        py::object objs = xmlfn("xml_to_object")(colname(r, "naming"));
        py::list mine = as_list(objs);
        py::object refs = colname(r, "ref_docs");
        if (!refs.is_none() && vk::truthy(refs)) {
            // Created inside the row loop, so that the references of one row are not carried into
            // the next. Rows without references leave the attribute as the XML gave it.
            py::list ids;
            for (py::handle x : split_semicolon(refs))
                ids.append(py::int_(py::reinterpret_borrow<py::object>(x)));
            // each row's list reaches that row's objects only
            for (py::handle o : mine) py::setattr(o, "ref_docs", py::list(ids));
        }
        for (py::handle o : mine) out.append(o);
    }
    return out;
}

// ------------------------------------------------------------ document classes

constexpr Py_ssize_t kMaxPickle = 64 * 1024 * 1024;

// A pickle reader class that builds plain data only: every global but set,
// frozenset and bytearray of the builtins is refused, so a stored value
// cannot run code.  Made once with the class (module state).
py::object make_restricted_unpickler() {
    py::object pickle = vk::imported("pickle");
    py::dict ns;
    // A pybind11 function placed in a class does not bind as a method. The instance-method wrapper
    // makes Python pass the unpickler as first argument, which is why the lambda takes an object
    // it does not use.
    ns["find_class"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
        py::cpp_function([](py::object, py::str module, py::str name) -> py::object {
            std::string m = module, n = name;
            if (m == "builtins" && (n == "set" || n == "frozenset" || n == "bytearray"))
                return vk::imported("builtins").attr(name);
            vk::raise_with(vk::imported("pickle").attr("UnpicklingError"),
                           "global '" + m + "." + n + "' is forbidden");
        }).ptr()));
    // Calling `type` with name, bases and namespace builds the subclass at run time; its
    // find_class then replaces the one inherited from pickle.Unpickler.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")), ns);
}

// Borrows the reference held in the module state, which add_workflow_definitions must have set
// before anything is loaded.
py::object safe_unpickler() {
    return py::reinterpret_borrow<py::object>(mod().restricted_unpickler);
}

py::object safe_loads(py::handle data) {
    py::bytes b(py::reinterpret_borrow<py::object>(data));
    // The size is checked before the reader starts. A table of exactly 64 MiB still passes; a
    // larger one raises the same error type as refused content, so callers meet a single kind of
    // failure.
    if (py::len(b) > static_cast<std::size_t>(kMaxPickle))
        vk::raise_with(vk::imported("pickle").attr("UnpicklingError"), "stored table too large");
    py::object io = vk::imported("io").attr("BytesIO")(b);
    return safe_unpickler()(io).attr("load")();
}

// Runs `fn` holding the class's document-class lock (waiting without the GIL).
template <typename Fn>
auto under_class_lock(py::handle self, Fn&& fn) {
    // The hold lasts until `fn` has returned, so the whole step on the table is covered. The
    // callers do their database work outside and only touch the table in here, which keeps the
    // lock short.
    LockHold hold(vk::processing(self).doc_class_lock(), "doc_class_lock");
    return fn(vk::processing(self).doc_classes());
}

// Named tuples compare by value. remove_classdoc relies on this to find a record in the table by
// building an equal one from the database.
py::object tupel(py::handle self, py::handle id, py::handle gdocid, py::handle text) {
    return vk::processing(self).classdoctupel()(id, gdocid, text);
}

// Loads the stored classes with their documents into the shared table. Each entry is built
// completely first and put in place afterwards, so other threads do not see one half filled.
// Existing names are replaced, and names the database no longer has stay in the table.
py::object read_docclasses(py::object self, py::object profile) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    py::object enc = enc_of(t.prof);
    py::object rows =
        vk::db::run(t.db, "select id,classname,class_rules,naming_rules from sys_classes",
                    py::dict())
            .attr("fetchall")();
    for (py::handle r : rows) {
        py::object e = make("VelkornDocClass");
        e.attr("classid") = col(r, 0);
        py::object name = decoded(col(r, 1), enc);
        e.attr("classname") = name;
        py::object rules = col(r, 3);
        // The fourth selected column, naming_rules, holds a pickled value and goes through the
        // restricted reader; NULL gives none. Content it refuses raises and ends the loading, with
        // the classes handled so far already in the table.
        e.attr("ngrams") = rules.is_none() ? py::object(py::none()) : safe_loads(rules);
        py::dict p;
        p["id"] = col(r, 0);
        py::list docs;
        // Positions in sys_classdocs: 0 is the id, 2 the text and 4 the gdocid. They are put into
        // the order of the tuple's fields.
        for (py::handle d : vk::db::run(t.db, "select * from sys_classdocs where classid = :id", p)
                                .attr("fetchall")())
            docs.append(tupel(self, col(d, 0), col(d, 4), decoded(col(d, 2), enc)));
        e.attr("classdocs") = docs;
        under_class_lock(self, [&](py::object table) {
            table[name] = e;
            return 0;
        });
    }
    return py::none();
}

// Reads back the pickled table of each document of a class. One that is NULL, too large or holds
// forbidden globals raises, so a call that returns normally has read them all. An unknown class
// simply gives none.
py::object create_classrules(py::object self, py::object profile, py::object classname) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    py::dict p;
    p["n"] = encoded(classname, enc_of(t.prof));
    py::object rows =
        vk::db::run(t.db, "select id from sys_classes where classname = :n", p).attr("fetchall")();
    if (py::len(rows) == 0) return py::none();
    py::dict q;
    q["id"] = col(rows[py::int_(0)], 0);
    for (py::handle r :
         vk::db::run(t.db, "select doctupel from sys_classdocs where classid = :id", q)
             .attr("fetchall")()) {
        py::object d = col(r, 0);
        if (d.is_none())
            vk::raise_with(vk::imported("pickle").attr("UnpicklingError"), "no stored table");
        safe_loads(d);
    }
    return py::none();
}

py::object nothing(py::object self, py::object profile, py::object) {
    wf::choose(self, profile);
    return py::none();
}

// Turns a Python error inside `fn` into the answer none, after vk::recover has dealt with it.
// Callers thus get none both for a failure and for a missing database; other C++ exceptions pass
// through.
template <typename Fn>
py::object guarded(Fn&& fn) {
    try {
        return fn();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::none();
    }
}

py::object add_class(py::object self, py::object profile, py::object classname) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    return guarded([&]() -> py::object {
        py::dict p;
        p["n"] = encoded(classname, enc_of(t.prof));
        // The row comes first because the database assigns the id that the table entry needs. If
        // the insert fails, the table stays unchanged.
        py::object id = vk::db::run(t.db, "insert into sys_classes (classname) values (:n)", p)
                            .attr("lastrowid");
        py::object e = make("VelkornDocClass");
        e.attr("classid") = id;
        e.attr("classname") = classname;
        under_class_lock(self, [&](py::object table) {
            // The key is the name as passed in, not its encoded form, to match the decoded names
            // read_docclasses uses as keys.
            table[classname] = e;
            return 0;
        });
        return id;
    });
}

py::object remove_class(py::object self, py::object profile, py::object classname) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    return guarded([&]() -> py::object {
        py::dict p;
        p["n"] = encoded(classname, enc_of(t.prof));
        vk::db::run(t.db, "delete from sys_classes where classname = :n", p);
        // The id is taken from the table entry, so the class must have been put there by
        // read_docclasses or _add_class, and it has to be read before the entry is removed. The
        // lock is taken twice so that it is not held during the delete in between.
        py::object id = under_class_lock(
            self, [&](py::object table) { return py::object(table[classname].attr("classid")); });
        py::dict q;
        q["id"] = id;
        vk::db::run(t.db, "delete from sys_classdocs where classid = :id", q);
        under_class_lock(self, [&](py::object table) { return table.attr("pop")(classname); });
        return py::bool_(true);
    });
}

// Adds a document to a class in the database and in the shared table, then stores its n-grams with
// a second statement. The class must exist in both places. True is answered only when all steps
// went through, including the final reading back.
py::object add_classdoc(py::object self, py::object profile, py::object classname,
                        py::object gdocid, py::object txt) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    return guarded([&]() -> py::object {
        py::object enc = enc_of(t.prof);
        py::dict p;
        p["n"] = encoded(classname, enc);
        py::object rows = vk::db::run(t.db, "select id from sys_classes where classname = :n", p)
                              .attr("fetchall")();
        if (py::len(rows) == 0) return py::none();
        py::dict q;
        q["cls"] = col(rows[py::int_(0)], 0);
        q["gdocid"] = gdocid;
        q["txt"] = txt;
        const char* ins =
            "insert into sys_classdocs (classid, gdocid, doctext) values (:cls, :gdocid, :txt)";
        py::object res;
        try {
            res = vk::db::run(t.db, ins, q);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            // the text as the database encoding holds it, leaving out what it cannot
            q["txt"] = codecs().attr("encode")(txt, enc, "ignore");
            // A second failure is not caught here; it reaches guarded and the call answers none.
            res = vk::db::run(t.db, ins, q);
        }
        // Needed twice: in the record for the table and as the key of the update that stores the
        // n-grams.
        py::object id = res.attr("lastrowid");
        py::object rec = tupel(self, id, gdocid, txt);
        under_class_lock(self, [&](py::object table) {
            table[classname].attr("classdocs").attr("append")(rec);
            return 0;
        });
        py::object ngrams = docmod().attr("get_ngrams")(txt, 2, 4);
        py::dict u;
        // The n-grams must be plain data, because the restricted reader that create_classrules
        // uses refuses other globals.
        u["t"] = vk::imported("pickle").attr("dumps")(ngrams, py::arg("protocol") = 4);
        u["id"] = id;
        vk::db::run(t.db, "update sys_classdocs set doctupel = :t where id = :id", u);
        create_classrules(self, py::none(), classname);
        return py::bool_(true);
    });
}

// Takes a document out of the table first and out of the database second. Each failure on the way,
// such as an id without a row or a record not in the list, ends in none through guarded.
py::object remove_classdoc(py::object self, py::object profile, py::object cid) {
    Target t = wf::choose(self, profile);
    if (t.db.is_none()) return py::none();
    return guarded([&]() -> py::object {
        // Raised inside the guard, so a cid of the wrong type also shows up as none and not as an
        // error to the caller.
        if (!is_int(cid)) vk::raise_with(PyExc_TypeError, "cid");
        py::object enc = enc_of(t.prof);
        py::dict p;
        p["id"] = cid;
        py::object rows =
            vk::db::run(t.db,
                        "select id, classid, gdocid, doctext from sys_classdocs where id = :id", p)
                .attr("fetchall")();
        py::object r = rows[py::int_(0)];
        // Must equal the record in the table in all three fields, since the list's remove compares
        // by value and raises when nothing matches. In that case the delete below is not reached.
        py::object rec = tupel(self, col(r, 0), col(r, 2), decoded(col(r, 3), enc));
        py::dict q;
        q["id"] = col(r, 1);
        py::object c = vk::db::run(t.db, "select classname from sys_classes where id = :id", q)
                           .attr("fetchall")();
        py::object name = decoded(col(c[py::int_(0)], 0), enc);
        under_class_lock(self, [&](py::object table) {
            return table[name].attr("classdocs").attr("remove")(rec);
        });
        vk::db::run(t.db, "delete from sys_classdocs where id = :id", p);
        return py::bool_(true);
    });
}

}  // namespace

// Registers the functions on the processing class. The argument names and defaults are part of the
// Python interface: callers may pass them by keyword, so renaming one here breaks such calls even
// though the C++ side still compiles.
void add_workflow_definitions(vk::ClassBuilder& b) {
    // release hands the reference over to the module state, which keeps the class alive for
    // safe_unpickler.
    mod().restricted_unpickler = make_restricted_unpickler().release();
    const py::object none = py::none();
    const py::str empty("");
    // Created once as a class attribute, so all records share one type. The field order must agree
    // with the argument order in tupel.
    b.attr("classdoctupel",
           vk::imported("collections").attr("namedtuple")("classdoctupel", "id gdocid doctext"));
    b.def("_create_workflow_with_data", &create_workflow_with_data, py::arg("data"),
          py::arg("_con"));
    b.def("get_workflow", &get_workflow, py::arg("profile") = none, py::arg("wf_type") = none,
          py::arg("wf_trigger") = none, py::arg("arcid") = none, py::arg("gdocid") = none,
          py::arg("userid") = none, py::arg("groupid") = none, py::arg("importpath") = none,
          py::arg("date") = none, py::arg("use_default") = false);
    // The trigger defaults to 0 and thereby to sys_wfd; for workflows in progress callers must
    // pass 3 or more.
    b.def("get_workflow_by_id", &get_workflow_by_id, py::arg("profile") = none,
          py::arg("wf_id") = none, py::arg("wf_name") = none, py::arg("wf_trigger") = 0);
    b.def("delete_workflow_by_id", &delete_workflow_by_id, py::arg("profile") = none,
          py::arg("wf_id") = none, py::arg("wf_name") = none, py::arg("wf_trigger") = 0);
    // use_default is accepted, but save_workflow leaves the parameter unnamed and does not use it.
    b.def("save_workflow", &save_workflow, py::arg("profile") = none, py::arg("wf") = none,
          py::arg("wf_type") = none, py::arg("wf_trigger") = none, py::arg("wf_prio") = none,
          py::arg("arcid") = none, py::arg("gdocid") = none, py::arg("userid") = none,
          py::arg("groupid") = none, py::arg("importpath") = none, py::arg("wf_name") = none,
          py::arg("date") = none, py::arg("use_default") = false);
    b.def("save_workflow_by_id", &save_workflow_by_id, py::arg("profile") = none,
          py::arg("wf") = none, py::arg("wf_id") = none, py::arg("wf_type") = none,
          py::arg("wf_trigger") = none);
    b.def("inherit_from", &inherit_from, py::arg("profile") = none, py::arg("wid") = none,
          py::arg("name") = none);
    b.def("inherit_to_childs", &inherit_to_childs, py::arg("profile") = none, py::arg("wf") = none);
    b.def("_search_childs", &search_childs, py::arg("profile") = none, py::arg("wf_id") = none);
    b.def("get_holidaylist", &get_holidaylist, py::arg("profile") = none, py::arg("userid") = none,
          py::arg("start") = none, py::arg("end") = none);
    b.def("get_holidaydict", &get_holidaydict, py::arg("profile") = none, py::arg("start") = none,
          py::arg("end") = none);
    b.def("_add_holidayuser", &add_holidayuser, py::arg("_ret"), py::arg("userid"),
          py::arg("start"), py::arg("end"), py::arg("_con"), py::arg("_db"));
    b.def("save_naming", &save_naming, py::arg("profile") = none, py::arg("nameid") = none,
          py::arg("name") = none, py::arg("getfield") = none, py::arg("ref_docs") = none);
    b.def("get_naming", &get_naming, py::arg("profile") = none, py::arg("nameid") = none,
          py::arg("name") = none);
    b.def("read_docclasses", &read_docclasses, py::arg("profile") = none);
    b.def("create_classrules", &create_classrules, py::arg("profile") = none,
          py::arg("classname") = empty);
    // One function serves both names; the separate registrations give each its own keyword for the
    // last argument.
    b.def("update_docclasses", &nothing, py::arg("profile") = none, py::arg("classdict") = none);
    b.def("classify", &nothing, py::arg("profile") = none, py::arg("_doc") = none);
    b.def("_add_class", &add_class, py::arg("profile") = none, py::arg("classname") = empty);
    b.def("_remove_class", &remove_class, py::arg("profile") = none, py::arg("classname") = empty);
    b.def("_add_classdoc", &add_classdoc, py::arg("profile") = none, py::arg("classname") = empty,
          py::arg("gdocid") = none, py::arg("txt") = empty);
    b.def("_remove_classdoc", &remove_classdoc, py::arg("profile") = none, py::arg("cid") = none);
    b.def("_calculate", [](py::object) { return py::none(); });
}

}  // namespace vkp
