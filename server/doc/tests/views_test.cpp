// The typed views read and write what Python sees on the real classes of
// velkorn_doc and velkorn_proc: a value set through a view is the attribute Python reads (also
// where a property filters or appends), a value set from Python is what the
// view reads, and every name of a class's list exists on a new object.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <string>
#include <vector>

#include "vk/model.h"

namespace py = pybind11;
namespace view = vk::view;

namespace {

// Evaluates a Python expression with the modules under short names, and needs a running
// interpreter. The scope is new on each call, so no case leaves a name behind for the next; the
// modules come from Python's import cache, so their classes stay the same. Builtins resolve too,
// which the row with `print` relies on.
py::object eval(const std::string& expr) {
    py::dict scope;
    scope["d"] = py::module_::import("velkorn_doc");
    scope["b"] = py::module_::import("velkorn_baseobj");
    scope["p"] = py::module_::import("velkorn_proc");
    scope["types"] = py::module_::import("types");
    return py::eval(expr, scope);
}

// Expands to the last three fields of a Row: the label, such as "Document::title", the setter and
// the getter. It is a bare comma list, so it only fits inside the braces of a row. Python objects
// pass through unconverted, which lets a row offer a value of the wrong type and see what the
// class makes of it.
#define OBJ(View, member)                                           \
#View "::" #member,                                             \
        [](py::handle o,                                            \
           py::handle                                               \
               v) { view::View(o).set_##member(v); }, [](py::handle \
                                                             o) { return view::View(o).member(); }
// For members the view treats as bool. The value passes through vk::truthy first, so a row may
// give 1 and expect True; the getter wraps the bool again so that both kinds of row compare as
// Python objects.
#define FLAG(View, member) \
#View "::" #member,                                                                 \
        [](py::handle o, py::handle v) { view::View(o).set_##member(vk::truthy(v)); }, \
        [](py::handle o) { return py::object(py::bool_(view::View(o).member())); }
// For members the view treats as C++ text: the value is converted on the way in and made a Python
// str on the way out.
#define TEXT(View, member) \
#View "::" #member,                                                                   \
        [](py::handle o, py::handle v) { view::View(o).set_##member(vk::utf8(v)); },     \
        [](py::handle o) { return py::object(py::str(view::View(o).member())); }

struct Row {
    const char* make;
    // The attribute as Python names it, which may differ from the view member: "_docid" is read
    // through Document::docid, and "write" through FieldRight::may_write.
    const char* name;
    const char* value;
    // What Python reads after the view has set `value`. It differs from `value` where the class
    // filters, converts or appends, and it plays no part in the opposite direction, from Python to
    // the view.
    const char* expect;
    const char* what;
    std::function<void(py::handle, py::handle)> set;
    std::function<py::object(py::handle)> get;
};

const std::vector<Row>& rows() {
    // Built on the first call and kept until the program ends. It holds only texts and functions,
    // no Python objects, so its destruction does not need the interpreter.
    static const std::vector<Row> table = {
        {"b.VelkornBaseObject()", "gdocid", "7", "7", OBJ(BaseObject, gdocid)},
        {"b.VelkornBaseObject()", "gdocid", "'7'", "None", OBJ(BaseObject, gdocid)},  // ints only
        {"b.VelkornBaseObject()", "arcid", "3", "3", OBJ(BaseObject, arcid)},
        {"b.VelkornBaseObject()", "profile", "'p'", "'p'", OBJ(BaseObject, profile)},
        {"b.VelkornBaseObject()", "modified", "True", "True", FLAG(BaseObject, modified)},
        {"b.VelkornBaseObject()", "errortext", "'a'", "'a\\r\\n'", TEXT(BaseObject, errortext)},
        {"d.VelkornDocument()", "gdocid", "9", "9", OBJ(Document, gdocid)},
        {"d.VelkornDocument()", "title", "'Rechnung'", "'Rechnung'", OBJ(Document, title)},
        {"d.VelkornDocument()", "_docid", "'D1'", "'D1'", OBJ(Document, docid)},
        {"d.VelkornDocument()", "is_checkout", "True", "True", FLAG(Document, is_checkout)},
        {"d.VelkornDocument()", "tempname", "'t.tif'", "'t.tif'", TEXT(Document, tempname)},
        {"d.VelkornDocument()", "srcloc", "'/s'", "'/s'", OBJ(Document, srcloc)},
        {"d.VelkornDocument()", "_srcloc", "'/s'", "'/s'", OBJ(Document, stored_srcloc)},
        {"d.VelkornDocument()", "config", "1", "1", OBJ(Document, config)},
        {"d.kvqReq()", "reqtype", "'reqDoc'", "'reqDoc'", OBJ(Request, reqtype)},
        {"d.kvqReq()", "reqtype", "'reqNoSuch'", "None", OBJ(Request, reqtype)},  // listed only
        {"d.kvqReq()", "parameter", "'1;2'", "'1;2'", OBJ(Request, parameter)},
        {"d.kvqReq()", "need_reconnect", "True", "True", FLAG(Request, need_reconnect)},
        {"d.kvqReq()", "userid", "5", "5", OBJ(Request, userid)},
        {"d.VelkornWorkflow()", "wf_name", "'wf'", "'wf'", OBJ(Workflow, wf_name)},
        {"d.VelkornWorkflow()", "wf_id", "4", "4", OBJ(Workflow, wf_id)},
        {"d.VelkornStatefield()", "bitmask", "5", "5", OBJ(Statefield, bitmask)},
        {"d.VelkornStatefield()", "_function", "'f'", "'f'", OBJ(Statefield, stored_function)},
        {"d.VelkornStatefield()", "or_junction", "True", "True", FLAG(Statefield, or_junction)},
        {"d.VelkornAddfield()", "format", "['x']", "[['x']]", OBJ(Addfield, format)},  // appends
        {"d.VelkornAddfield()", "type", "14", "14", OBJ(Addfield, type)},
        {"d.VelkornAddfield()", "_encoding", "'cp1252'", "'cp1252'", OBJ(Addfield, encoding)},
        {"d.VelkornAddfield()", "indextableid", "2", "2", OBJ(Addfield, indextableid)},
        {"d.VelkornUser()", "name", "'anna'", "'anna'", OBJ(User, name)},
        {"d.VelkornUser()", "grouplist", "[1]", "[1]", OBJ(User, grouplist)},
        {"types.SimpleNamespace()", "con", "{}", "{}", OBJ(Server, con)},
        {"types.SimpleNamespace()", "queue_counts", "{}", "{}", OBJ(Server, queue_counts)},
        {"d.VelkornSearch()", "user_context", "3", "3", OBJ(Search, user_context)},
        {"d.VelkornSearch()", "constructive", "True", "True", FLAG(Search, constructive)},
        {"d.VelkornSearch()", "guid", "'G1'", "'G1'", OBJ(Search, guid)},
        {"d.VelkornSearch()", "guid", "7", "None", OBJ(Search, guid)},  // texts only
        {"d.VelkornArchive()", "arcname", "'Akten'", "'Akten'", OBJ(Archive, arcname)},
        {"d.VelkornGroup()", "members", "[2]", "[2]", OBJ(Group, members)},
        {"d.VelkornHistory()", "gdocid", "'12'", "12", OBJ(History, gdocid)},  // a whole number
        {"d.VelkornHistory()", "value1", "'v'", "'v'", OBJ(History, value1)},
        {"types.SimpleNamespace()", "stopsignal", "1", "True", FLAG(LoginThread, stopsignal)},
        {"types.SimpleNamespace()", "_job", "(1, 2)", "(1, 2)", OBJ(LoginThread, job)},
        {"types.SimpleNamespace()", "running", "0", "False", FLAG(Connector, running)},
        {"d.VelkornFieldRight()", "rights", "6", "6", OBJ(FieldRight, rights)},
        {"d.VelkornFieldRight()", "write", "True", "True", FLAG(FieldRight, may_write)},
        {"p.VelkornCon()", "db_name", "'archiv'", "'archiv'", OBJ(Con, db_name)},
        {"p.VelkornCon()", "retry_pause", "0.1", "0.1", OBJ(Con, retry_pause)},  // class default
        {"p.VelkornConnections()", "main", "1", "1", OBJ(Connections, main)},
        {"d.kvqReq()", "has_session", "1", "True", FLAG(Request, has_session)},
        {"d.VelkornAnnotation()", "layer", "2", "2", OBJ(Annotation, layer)},
        {"d.VelkornAnnotation()", "modified", "True", "True", FLAG(Annotation, modified)},
        {"d.VelkornDLM()", "interval", "'m'", "'m'", OBJ(Dlm, interval)},
        {"d.VelkornADEntry()", "has_user", "True", "True", FLAG(AdEntry, has_user)},
        {"types.SimpleNamespace()", "_job", "(3,)", "(3,)", OBJ(Processing, job)},
        {"types.SimpleNamespace()", "worker_queue_wait", "1.5", "1.5",
         OBJ(Worker, worker_queue_wait)},
        {"types.SimpleNamespace()", "annotext_missing_noted", "1", "True",
         FLAG(Worker, annotext_missing_noted)},
        {"types.SimpleNamespace()", "gridload", "print", "print", OBJ(Server, gridload)},
        {"types.SimpleNamespace()", "stopsignal", "0", "False", FLAG(DlmCheck, stopsignal)},
        {"types.SimpleNamespace()", "pass_seconds", "0.5", "0.5", OBJ(QueueCheck, pass_seconds)},
        // names set outside the constructor
        {"d.VelkornArchive()", "enabled", "'enabled'", "'enabled'", OBJ(Archive, enabled)},
        {"d.kvqReq()", "truncated", "1", "True", FLAG(Request, truncated)},
        {"d.VelkornSearch()", "_search_cut", "True", "True", FLAG(Search, search_cut)},
        {"types.SimpleNamespace()", "db_outages", "{'demo': 'x'}", "{'demo': 'x'}",
         OBJ(Server, db_outages)},
        {"types.SimpleNamespace()", "max_answer_bytes", "4096", "4096",
         OBJ(Processing, max_answer_bytes)},
        {"types.SimpleNamespace()", "truncated", "0", "False", FLAG(Processing, truncated)},
        {"types.SimpleNamespace()", "_searchtypes", "{1: 'S'}", "{1: 'S'}",
         OBJ(Processing, searchtypes)},
        // what the bookmark reader keeps on a field whose class has no such member
        {"d.VelkornStatefield()", "type", "14", "14", OBJ(Statefield, type)},
        {"d.VelkornStatefield()", "negated", "1", "True", FLAG(Statefield, negated)},
        {"d.VelkornStatefield()", "add", "'add_1'", "'add_1'", OBJ(Statefield, add)},
        {"d.VelkornAddfield()", "bitmask", "4", "4", OBJ(Addfield, bitmask)},
        // profile settings and worker attributes the handlers read
        {"p.VelkornCon()", "usetls", "1", "True", FLAG(Con, usetls)},
        {"p.VelkornCon()", "archive_rs", "'/rs'", "'/rs'", OBJ(Con, archive_rs)},
        {"types.SimpleNamespace()", "expiry_job_pause", "0.5", "0.5",
         OBJ(Worker, expiry_job_pause)},
    };
    return table;
}

// Python equality, not identity: 1 equals True, so a flag row passes when Python stored 1 and the
// view reads true. A comparison that raises is passed on as an exception instead of counting as
// unequal.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

TEST(Views, ReadAndWriteWhatPythonSees) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(std::string(r.what) + " = " + r.value);
        // Each direction gets an object of its own. Some setters append or add to what is there,
        // so a second write to the same object would not show the result of one.
        py::object obj = eval(r.make);
        r.set(obj, eval(r.value));
        py::object seen = py::getattr(obj, r.name);
        EXPECT_TRUE(equal(seen, eval(r.expect))) << py::repr(seen).cast<std::string>();
        // A value set from Python is what the view reads.
        py::object fresh = eval(r.make);
        py::setattr(fresh, r.name, eval(r.value));
        // Compared with what Python reads back from this same object, not with `value` or
        // `expect`, because the property may have changed the value on the way in. The view only
        // has to agree with Python.
        EXPECT_TRUE(equal(r.get(fresh), py::getattr(fresh, r.name)));
    }
}

// A class and the attribute names its list in the model declares, taken from the list macros so
// that a name added there is tested without a change here.
struct Listed {
    const char* make;
    std::vector<const char*> names;
};

TEST(Views, EveryListedNameExistsOnANewObject) {
    // Where a class has several lists they stand side by side without a comma, so each expansion
    // has to bring its own; otherwise neighbouring string literals would merge into one name. The
    // objects tested above as a SimpleNamespace are not here, as a new one has no attributes to
    // find.
    const Listed lists[] = {
        {"b.VelkornBaseObject()", {VK_BASE_OBJECT_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornDocument()",
         {VK_DOCUMENT_HEAD_ATTRS(VK_VIEW_LISTED) VK_DOCUMENT_BODY_ATTRS(VK_VIEW_LISTED)
              VK_DOCUMENT_MORE_ATTRS(VK_VIEW_LISTED)}},
        {"d.kvqReq()", {VK_REQUEST_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornWorkflow()", {VK_WORKFLOW_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornStatefield()", {VK_STATEFIELD_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornAddfield()",
         {VK_ADDFIELD_HEAD_ATTRS(VK_VIEW_LISTED) VK_ADDFIELD_MORE_ATTRS(VK_VIEW_LISTED)
              VK_ADDFIELD_TAIL_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornUser()", {VK_USER_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornSearch()", {VK_SEARCH_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornArchive()", {VK_ARCHIVE_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornGroup()", {VK_GROUP_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornHistory()", {VK_HISTORY_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornRights()",
         {VK_RIGHTS_ATTRS(VK_VIEW_LISTED) VK_RIGHTS_FLAG_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornFieldRight()", {VK_FIELD_RIGHT_ATTRS(VK_VIEW_LISTED)}},
        {"p.VelkornCon()", {VK_CON_ATTRS(VK_VIEW_LISTED)}},
        {"p.VelkornConnections()", {VK_CONNECTIONS_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornAnnotation()", {VK_ANNOTATION_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornDLM()", {VK_DLM_ATTRS(VK_VIEW_LISTED)}},
        {"d.VelkornADEntry()", {VK_AD_ENTRY_ATTRS(VK_VIEW_LISTED)}},
    };
    for (const Listed& l : lists) {
        py::object obj = eval(l.make);
        // Nothing is assigned first, so a name that only appears after a later assignment fails.
        // EXPECT goes on after a failure, and one run reports all the missing names.
        for (const char* name : l.names)
            EXPECT_TRUE(py::hasattr(obj, name)) << l.make << " has no " << name;
    }
}

// A rights entry: what a view writes passes the class's own setters (the
// flags follow the mask, an id or the user and group are taken once and
// only of their type), and what Python sets is what the view reads.
struct RightsCase {
    const char* what;
    // Takes the view as const and still writes: the setters are const because the state lives in
    // the Python object, not in the view.
    std::function<void(const view::Rights&)> act;
    const char* python_sees;  // evaluated with the entry as `r`
};

TEST(Views, RightsEntryReadsAndWritesWhatPythonSees) {
    // The mask 6 is read 2 plus modify 4, so list, bit 1, stays off. 1 << 23 lies above the
    // highest right, 1 << 21: the property shows 0, while the private field, reached by the name
    // Python mangles it to, keeps the bit. The refused values must leave None without raising,
    // since an exception would fail the case.
    const RightsCase cases[] = {
        {"mask sets the flags", [](const view::Rights& r) { r.set_rights(6); },
         "r.rights == 6 and r.read and r.modify and not r.list"},
        {"bits above the rights are kept", [](const view::Rights& r) { r.set_rights(1 << 23); },
         "r._VelkornRights__rights == 1 << 23 and r.rights == 0"},
        {"first id stays", [](const view::Rights& r) { r.set_arcid(3), r.set_arcid(4); },
         "r.arcid == 3"},
        {"id only as int", [](const view::Rights& r) { r.set_gdocid(py::str("3")); },
         "r.gdocid is None"},
        {"user only as user", [](const view::Rights& r) { r.set_user(eval("d.VelkornGroup()")); },
         "r.user is None"},
        {"user", [](const view::Rights& r) { r.set_user(eval("d.VelkornUser()")); },
         "type(r.user).__name__ == 'VelkornUser'"},
        {"group", [](const view::Rights& r) { r.set_group(eval("d.VelkornGroup()")); },
         "type(r.group).__name__ == 'VelkornGroup'"},
        {"lists", [](const view::Rights& r) { r.set_userlist(py::make_tuple(1, 2)); },
         "r.userlist == (1, 2) and r.grouplist == []"},
        {"flag", [](const view::Rights& r) { r.set_deleted(true); }, "r.deleted is True"},
    };
    for (const RightsCase& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, because an id that was once set would refuse the next one.
        py::object entry = eval("d.VelkornRights()");
        c.act(view::Rights(entry));
        py::dict scope;
        // Only `r` and the builtins are in scope here, not the modules of eval, which is why the
        // cases compare a type by its name.
        scope["r"] = entry;
        EXPECT_TRUE(vk::truthy(py::eval(c.python_sees, scope)));
    }
    // Set from Python, read by the view: the mask packed from the flags.
    py::object entry = eval("d.VelkornRights()");
    py::setattr(entry, "write", py::bool_(true));
    py::setattr(entry, "read", py::bool_(true));
    // 10 is write 8 plus read 2. The flags were set one by one, so the second must not have
    // cleared the first.
    EXPECT_TRUE(view::Rights(entry).rights().equal(py::int_(10)));
    py::setattr(entry, "userid", py::int_(7));
    EXPECT_TRUE(view::Rights(entry).userid().equal(py::int_(7)));
}

// Each flag of a rights entry with its bit of the mask, spelt out here so
// that a wrong bit in the list (which also builds the class) shows.
struct FlagRow {
    const char* name;
    // `bit` is written out by hand in this file and `listed_bit` comes from the model. Taking both
    // from the model would compare the list with itself.
    long bit, listed_bit;
    view::RightFlag get;
    void (view::Rights::*set)(bool) const;
};
// `member` is the C++ name and `name` the Python attribute; they differ for example where Python's
// name is a C++ keyword, as with may_delete and "delete". The setter is a template, so <bool>
// picks the version whose address is stored.
#define FLAG_ROW(member, name, bit) \
    { name, bit, vk::right_bit::member, &view::Rights::member, &view::Rights::set_##member<bool> }

TEST(Views, EveryRightsFlagIsItsOwnBitOfTheMask) {
    // One row for each bit from 1 << 0 to 1 << 21, with the same values as kArcRights in
    // vocabulary.cpp. The flag names are those of the class, so 32 is "docprint" here and "print"
    // there.
    const FlagRow flags[] = {
        FLAG_ROW(list, "list", 1),
        FLAG_ROW(may_read, "read", 2),
        FLAG_ROW(may_modify, "modify", 4),
        FLAG_ROW(may_write, "write", 8),
        FLAG_ROW(mail, "mail", 16),
        FLAG_ROW(docprint, "docprint", 32),
        FLAG_ROW(link, "link", 64),
        FLAG_ROW(docimport, "docimport", 128),
        FLAG_ROW(history, "history", 256),
        FLAG_ROW(move, "move", 512),
        FLAG_ROW(awrite, "awrite", 1024),
        FLAG_ROW(aread, "aread", 2048),
        FLAG_ROW(amodify, "amodify", 4096),
        FLAG_ROW(apwrite, "apwrite", 8192),
        FLAG_ROW(apread, "apread", 16384),
        FLAG_ROW(workflowbreak, "workflowbreak", 32768),
        FLAG_ROW(logread, "logread", 65536),
        FLAG_ROW(admin, "admin", 131072),
        FLAG_ROW(may_delete, "delete", 262144),
        FLAG_ROW(may_export, "export", 524288),
        FLAG_ROW(revsave, "revsave", 1048576),
        FLAG_ROW(apmodify, "apmodify", 2097152),
    };
    const std::vector<const char*> listed = {VK_RIGHTS_FLAG_ATTRS(VK_VIEW_LISTED)};
    // Catches a flag added to the model without a row here. Only the counts are compared; the
    // names are checked by the loop, which reads each of them from a real entry.
    EXPECT_EQ(listed.size(), std::size(flags));
    for (const FlagRow& f : flags) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.listed_bit, f.bit);
        // The mask of this bit alone, set from Python: the view reads this
        // flag and no other, as Python does.
        py::object entry = eval("d.VelkornRights()");
        py::setattr(entry, "rights", py::int_(f.bit));
        // Compares each flag with each of the others: with the mask 4, may_modify must be true and
        // the remaining flags false. Two flags with their bits swapped would pass a test that only
        // asked whether some flag was set.
        for (const FlagRow& o : flags) {
            EXPECT_EQ((view::Rights(entry).*o.get)(), o.bit == f.bit) << o.name;
            EXPECT_EQ(vk::truthy(py::getattr(entry, o.name)), o.bit == f.bit) << o.name;
        }
        // The flag set through the view: its bit alone in the mask.
        py::object fresh = eval("d.VelkornRights()");
        (view::Rights(fresh).*f.set)(true);
        // On a new entry the mask has to be exactly this bit, so a setter that also touched a
        // neighbour would show.
        EXPECT_TRUE(py::getattr(fresh, "rights").equal(py::int_(f.bit)));
        // Tests identity with True, which is stricter than vk::truthy: a flag that came back as 1
        // or as the masked number would fail.
        EXPECT_TRUE(py::getattr(fresh, f.name).is(py::handle(Py_True)));
    }
}

TEST(Views, MissingAttributeRaisesOrReadsNone) {
    py::object obj = eval("types.SimpleNamespace()");
    // The same absent attribute is read in two ways: with Missing::None the view gives None, and
    // without that argument, below, the read has to raise.
    EXPECT_TRUE(view::Server(obj, view::Missing::None).con().is_none());
    try {
        view::Server(obj).con();
        // Reached only if the read returned. Without it, a view that gave None here as well would
        // pass unnoticed.
        ADD_FAILURE() << "no AttributeError";
    } catch (py::error_already_set& e) {
        // Any Python error ends up in this handler, so the type is checked too.
        EXPECT_TRUE(e.matches(PyExc_AttributeError));
    }
}

}  // namespace
