// The typed calls into the processing module (vkproc/api.h) against the
// built velkorn_proc: the table names every method it promises with the
// method the class holds, a typed call answers (or raises) as the Python
// method does, and a stand-in object in the processing object's place gets
// the call by name with the arguments a Python caller would pass, while a
// method replaced on the module's own object is not asked.
#include "vkproc/api.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "offline_objects.h"
#include "vk/pyutil.h"

namespace py = pybind11;
namespace proc = vk::proc;

namespace {

// The processing objects (every case below answers before a statement
// would run), and the profile's connection `c` with two links to read
// through: `rec` records each statement with its values and finds no rows
// (`rec.take()` hands the record over and clears it), `down` fails every
// statement.
py::dict objects() {
    // This dict is the one namespace of a test: the script below, the Python text of the cases and
    // the typed calls read it alike, so both sides work on the same objects. Names such as `s`,
    // `d`, `p`, `dp`, `sp`, `wp`, `doc` and `wf` are used here without being defined, so
    // offline_objects() has to supply them.
    py::dict o = offline_objects();
    // With `o` as globals, each name the script binds becomes an entry of it, which is how C++
    // reaches `o["rec"]` or `o["day"]`. Rec.execute() returns itself so that a fetch can follow on
    // its result, and it keeps the statement as text and the values as a new dict, so a later
    // change of the caller's params does not alter the record. The group holds a member, a bare
    // number and itself, which makes resolve_group() deal with mixed entries and a cycle.
    py::exec(R"(
import datetime
c = s.main
class Rec:
    def __init__(self):
        self.seen = []
    def execute(self, st, *a):
        self.seen.append((str(st), dict(st.params or {})))
        return self
    def fetchone(self):
        return None
    def fetchall(self):
        return []
    def take(self):
        seen, self.seen = self.seen, []
        return seen
class Down:
    def execute(self, st, *a):
        raise ConnectionError("link down")
rec, down = Rec(), Down()
grp, member = d.VelkornGroup(), d.VelkornUser()
member.id = 3
grp.members = [member, 7, grp]  # a group that holds itself
day, next_day = datetime.datetime(2020, 3, 2), datetime.datetime(2020, 3, 3)
)",
             o);
    return o;
}

// A reader's answer with the statements it ran on `rec`.
py::object read(py::dict& o, py::object answer) {
    // The reader has already run when this body starts, because `answer` is an argument; its
    // statements are therefore on `rec` before take() empties it. That matches the Python text
    // `(c.read_user(...), rec.take())`, whose tuple is evaluated from left to right.
    return py::make_tuple(answer, o["rec"].attr("take")());
}

// What a call gave: the repr of its result, or the class and text of what
// it raised.
std::string outcome(const std::function<py::object()>& call) {
    // Both results and Python errors become text, so one string comparison covers either kind. A
    // C++ exception that is not a Python error passes through and fails the test.
    try {
        // The repr is taken inside the try, so an object whose repr raises is reported as an error
        // too. Results are compared by this text and not by identity: an equal list built twice
        // matches.
        return "-> " + py::repr(call()).cast<std::string>();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // Class and message both count. A KeyError for the key main reads "raises KeyError:
        // 'main'", with the quotes, since str() of a KeyError gives the repr of its key.
        return std::string("raises ") + py::str(e.type().attr("__name__")).cast<std::string>() +
               ": " + py::str(e.value()).cast<std::string>();
    }
}

// Walks the table and holds each entry against the class that owns it. An entry that passes has a
// call pointer, a name not seen before and the very method object stored in the class.
TEST(ProcApi, EveryEntryIsTheMethodOfItsNameOnItsClass) {
    const proc::Api& api = proc::api();
    py::module_ m = py::module_::import("velkorn_proc");
    // Indexed by the number of the entry's `owner`, so the order here has to follow that
    // enumeration; a swapped pair would look methods up in the wrong class.
    const char* classes[] = {"VelkornDocProcessing", "VelkornWorkflowProcessing",
                             "VelkornSearchProcessing", "VelkornCon"};
    // One set serves all four classes, so the same name under two owners is reported as a
    // duplicate as well.
    std::set<std::string> names;
    int n = 0;
    // The lambda is generic because the entries are different instantiations of the Entry
    // template. `n` counts the visits for the size check after the walk.
    proc::for_each_entry(api, [&](const auto& e) {
        ++n;
        SCOPED_TRACE(e.text);
        EXPECT_NE(e.call, nullptr);
        EXPECT_TRUE(names.insert(e.text).second) << "listed twice";
        // ASSERT returns from the lambda only: an entry without a name skips its remaining checks,
        // and the walk goes on with the next one.
        ASSERT_NE(e.name, nullptr);
        EXPECT_EQ(py::str(e.name).cast<std::string>(), e.text);
        py::object cls = m.attr(classes[static_cast<int>(e.owner)]);
        // Reading the class's own `__dict__` gives the stored object itself, without binding it
        // and without finding an inherited method. The pointers are compared, so a wrapper that
        // merely behaves the same does not pass, and a name the class lacks raises a KeyError.
        EXPECT_EQ(py::handle(e.own).ptr(), py::getattr(cls, "__dict__")[e.text].ptr())
            << "not the method " << classes[static_cast<int>(e.owner)] << " holds";
    });
    // every member visited (all entries have one size, whatever their arity)
    EXPECT_EQ(sizeof(proc::Api), sizeof(std::size_t) + n * sizeof(proc::Entry<1>));
    // The size stored in the table has to agree with the struct as this test was compiled.
    EXPECT_EQ(api.size, sizeof(proc::Api));
}

// One call written twice, as Python text and as a typed call. The two have to pass equivalent
// arguments, since the test knows the expected outcome only from running the text.
struct Case {
    const char* python;  // the method called from Python
    // Takes the namespace at call time, so a case builds its arguments when it runs and can be
    // listed before any objects exist.
    std::function<py::object(py::dict&)> typed;
};

// Calls of the processing objects' methods.
std::vector<Case> processing_cases() {
    // The Python text runs first and the typed call second, on the same objects, so a case must
    // not change them in a way that alters the second answer. The split into answers and errors is
    // for the reader: the test compares the two outcomes, whichever kind they are.
    return {
        // answers
        {"dp.set_editmode(doc, 1, [])",
         [](py::dict& o) {
             return proc::set_editmode(o["dp"], o["doc"], py::int_(1), py::list());
         }},
        {"dp.refresh_fieldtxt(gdocid=None, profile=None)",
         [](py::dict& o) {
             // The braces fill an options struct and take the place of keyword arguments.
             // Designated initializers have to follow the order in which the struct declares its
             // members, whatever order the Python text uses.
             return proc::refresh_fieldtxt(o["dp"], {.gdocid = py::none(), .profile = py::none()});
         }},
        {"dp.save_addfield(object(), [1], None, 1)",
         [](py::dict& o) {
             // The tuple stands where the Python text has the list `[1]`. The pair agrees only
             // while the method treats both kinds of sequence alike; the other cases with
             // make_tuple rest on the same.
             return proc::save_addfield(o["dp"], py::module_::import("builtins").attr("object")(),
                                        py::make_tuple(1), py::none(), py::int_(1));
         }},
        {"dp.save_statefield(d.VelkornAddfield(), [1], None, 1, None)",
         [](py::dict& o) {
             return proc::save_statefield(o["dp"], o["d"].attr("VelkornAddfield")(),
                                          py::make_tuple(1), py::none(), py::int_(1), py::none());
         }},
        {"dp.save_annotation(None, 1, None, logid='')",
         [](py::dict& o) {
             return proc::save_annotation(o["dp"], py::none(), py::int_(1), py::none(),
                                          {.logid = py::str("")});
         }},
        {"dp.write_to_file(None, None, False)",
         [](py::dict& o) {
             return proc::write_to_file(o["dp"], py::none(), py::none(), py::bool_(false));
         }},
        {"dp.write_history(history=None, profile=None, logid='w')",
         [](py::dict& o) {
             return proc::write_history(
                 o["dp"], {.history = py::none(), .profile = py::none(), .logid = py::str("w")});
         }},
        {"sp.search(None)", [](py::dict& o) { return proc::search(o["sp"], py::none()); }},
        {"sp.read_xml(b'<bookmark/>')",
         [](py::dict& o) { return proc::read_xml(o["sp"], py::bytes("<bookmark/>")); }},
        {"wp.create_resub(wf, [], 'a', 'b', 0)",
         [](py::dict& o) {
             return proc::create_resub(o["wp"], o["wf"], py::list(), py::str("a"), py::str("b"),
                                       py::int_(0));
         }},
        {"wp.forward_resub(None, [], 0)",
         [](py::dict& o) {
             return proc::forward_resub(o["wp"], py::none(), py::list(), py::int_(0));
         }},
        {"dp.row_statement(None, level=['base', 'text'])",
         [](py::dict& o) {
             return proc::row_statement(o["dp"], py::none(),
                                        {.level = py::make_tuple("base", "text")});
         }},
        {"wp.delete_resub(None)",
         [](py::dict& o) { return proc::delete_resub(o["wp"], py::none()); }},
        {"wp.setstate_done(None)",
         [](py::dict& o) { return proc::setstate_done(o["wp"], py::none()); }},
        // errors, as the method raises them
        {"sp.read_xml(b'<nope')",
         [](py::dict& o) { return proc::read_xml(o["sp"], py::bytes("<nope")); }},
        {"dp.row_statement(None, level=['base'])",
         [](py::dict& o) {
             // Differs from the row_statement case among the answers only in the levels asked for:
             // 'text' is left out here.
             return proc::row_statement(o["dp"], py::none(), {.level = py::make_tuple("base")});
         }},
        {"sp.resolve_arcids(None)",
         [](py::dict& o) { return proc::resolve_arcids(o["sp"], py::none()); }},
        {"dp.load(doc, 5, ['base'], logid='w')",
         [](py::dict& o) {
             return proc::load(o["dp"], o["doc"], py::int_(5), py::make_tuple("base"),
                               {.logid = py::str("w")});
         }},
        {"dp.create_tempname(doc)",
         [](py::dict& o) { return proc::create_tempname(o["dp"], o["doc"]); }},
        {"dp.recalculate_expired_date(5, None)",
         [](py::dict& o) {
             return proc::recalculate_expired_date(o["dp"], py::int_(5), py::none());
         }},
        {"wp.change_resub(wf, None, None, None, None, None, None, None, 'x')",
         [](py::dict& o) {
             py::object n = py::none();
             // The parameters go by position: seven Nones have to stand between the workflow and
             // 'x', as in the text above, or 'x' lands on another parameter.
             return proc::change_resub(o["wp"], o["wf"], n, n, n, n, n, n, n, py::str("x"));
         }},
    };
}

// Calls of the profile's readers: each keyword to its parameter, the rest
// left to the method's defaults; what they answer with the statements run on
// `rec`, or what they raise.
std::vector<Case> connection_cases() {
    // Where the text ends in `rec.take()`, the statements and their values are compared along with
    // the answer. Such a call must not raise after a statement, because take() would then be
    // skipped and the leftover would show up in the next record.
    return {
        {"(c.read_user(db=rec, userid=3, logid='w'), rec.take())",
         [](py::dict& o) {
             return read(
                 o, proc::read_user(
                        o["c"], {.db = o["rec"], .userid = py::int_(3), .logid = py::str("w")}));
         }},
        {"(c.read_user(db=rec, name='anna'), rec.take())",
         [](py::dict& o) {
             return read(o, proc::read_user(o["c"], {.db = o["rec"], .name = py::str("anna")}));
         }},
        {"(c.read_user(userid=3), rec.take())",  // no link of its own: no statement
         [](py::dict& o) { return read(o, proc::read_user(o["c"], {.userid = py::int_(3)})); }},
        {"(c.read_users(db=rec), rec.take())",
         [](py::dict& o) { return read(o, proc::read_users(o["c"], {.db = o["rec"]})); }},
        {"(c.read_groups(db=rec), rec.take())",
         [](py::dict& o) { return read(o, proc::read_groups(o["c"], {.db = o["rec"]})); }},
        {"(c.read_group(db=rec, groupid=4), rec.take())",
         [](py::dict& o) {
             return read(o, proc::read_group(o["c"], {.db = o["rec"], .groupid = py::int_(4)}));
         }},
        {"(c.resolve_membership(db=rec, userid=[1, 2]), rec.take())",
         [](py::dict& o) {
             // The values are recorded as they were bound and compared by repr, so a tuple passed
             // on unchanged as `(1, 2)` would not match the list's `[1, 2]`.
             return read(o, proc::resolve_membership(
                                o["c"], {.db = o["rec"], .userid = py::make_tuple(1, 2)}));
         }},
        {"(c.get_holidaylist(db=rec, user=5, start=day, end=next_day), rec.take())",
         [](py::dict& o) {
             return read(o, proc::get_holidaylist(o["c"], {.db = o["rec"],
                                                           .user = py::int_(5),
                                                           .start = o["day"],
                                                           .end = o["next_day"]}));
         }},
        {"(c.read_rights(db=rec, arcid=3, user=2), rec.take())",
         [](py::dict& o) {
             return read(
                 o, proc::read_rights(o["c"],
                                      {.db = o["rec"], .arcid = py::int_(3), .user = py::int_(2)}));
         }},
        {"(c.read_rights(db=rec, gdocid=9, user=2, doc_rights=True), rec.take())",
         [](py::dict& o) {
             return read(o, proc::read_rights(o["c"], {.db = o["rec"],
                                                       .gdocid = py::int_(9),
                                                       .user = py::int_(2),
                                                       .doc_rights = py::bool_(true)}));
         }},
        {"(c.read_docrights(db=rec, gdocid=9, user=2), rec.take())",
         [](py::dict& o) {
             return read(o,
                         proc::read_docrights(
                             o["c"], {.db = o["rec"], .gdocid = py::int_(9), .user = py::int_(2)}));
         }},
        {"(c.read_arctree(db=rec), rec.take())",
         [](py::dict& o) { return read(o, proc::read_arctree(o["c"], {.db = o["rec"]})); }},
        {"(c.read_arctree(db=rec, rootid=0, user=2, no_addfields=True), rec.take())",
         [](py::dict& o) {
             // The 0 is an argument that was given, a Python int object, and not an option left
             // unset; it has to reach the method although it is false in a condition.
             return read(o, proc::read_arctree(o["c"], {.db = o["rec"],
                                                        .rootid = py::int_(0),
                                                        .user = py::int_(2),
                                                        .no_addfields = py::bool_(true)}));
         }},
        {"(c.read_addfields(db=rec, arcid=3, userid=2, no_fielditems=True), rec.take())",
         [](py::dict& o) {
             return read(o, proc::read_addfields(o["c"], {.db = o["rec"],
                                                          .arcid = py::int_(3),
                                                          .userid = py::int_(2),
                                                          .no_fielditems = py::bool_(true)}));
         }},
        {"(c.read_addfield(db=rec, addid=5), rec.take())",
         [](py::dict& o) {
             return read(o, proc::read_addfield(o["c"], {.db = o["rec"], .addid = py::int_(5)}));
         }},
        {"c._makeconstr('su', 'secret')",
         [](py::dict& o) { return proc::makeconstr(o["c"], py::str("su"), py::str("secret")); }},
        {"c._makeconargs()", [](py::dict& o) { return proc::makeconargs(o["c"]); }},
        {"c.resolve_group(grp)", [](py::dict& o) { return proc::resolve_group(o["c"], o["grp"]); }},
        // errors
        {"c.read_user(db=down, userid=3)",
         [](py::dict& o) {
             // No record is taken here: the statement goes to `down`, which raises at once, and
             // `rec` stays empty for the cases that follow.
             return proc::read_user(o["c"], {.db = o["down"], .userid = py::int_(3)});
         }},
        {"c.read_arctree(db=down)",
         [](py::dict& o) { return proc::read_arctree(o["c"], {.db = o["down"]}); }},
        {"c.resolve_group(4)",  // no link of its own: no such group
         [](py::dict& o) { return proc::resolve_group(o["c"], py::int_(4)); }},
        {"c.resolve_group('4')",
         [](py::dict& o) { return proc::resolve_group(o["c"], py::str("4")); }},
    };
}

// Runs each case in both forms and compares the outcomes, so no expected value is written down
// here; a change in the Python method's answer moves the expectation with it.
TEST(ProcApi, ATypedCallAnswersAsThePythonMethod) {
    py::dict o = objects();
    std::vector<Case> cases = processing_cases();
    for (Case& c : connection_cases()) cases.push_back(std::move(c));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.python);
        // Evaluated before the typed call, so the Python side's take() has emptied `rec` by the
        // time the typed side records its own statements.
        const std::string want = outcome([&] { return py::eval(c.python, o); });
        EXPECT_EQ(outcome([&] { return c.typed(o); }), want);
    }
}

// Tells apart the two routes of a typed call: directly to the module's code for its own objects,
// or by attribute name for other objects. `calls` shows which one was taken, since recorder()
// appends to it whenever one of its functions is asked.
TEST(ProcApi, AStandInGetsTheCallByNameAReplacedMethodDoesNot) {
    py::dict o = objects();
    // Recording defines no methods of its own, so `__getattr__` supplies a recording function for
    // whichever name is asked. StandIn has two methods of its own and hands other names on to
    // `real`, whose bound method then runs with `real` as self.
    py::exec(R"(
calls = []
def recorder(answer):
    def record(*a, **kw):
        calls.append((a, kw))
        return answer
    return record
class Recording:
    """A stand-in whose every method records its call."""
    def __init__(self, answer):
        self.answer = answer
    def __getattr__(self, name):
        return recorder(self.answer)
class StandIn:
    def __init__(self, real):
        self.real = real
    def __getattr__(self, name):
        return getattr(self.real, name)
    def recalculate_expired_date(self, gdocid, profile):
        return ("stand-in", gdocid)
    def read_user(self, db=None, name=None, userid=None, logid=""):
        return ("stand-in", userid, logid)
)",
             o);
    // Reads the list anew at each use, so the checks below see what has been recorded since the
    // last clear().
    auto calls = [&] { return py::repr(o["calls"]).cast<std::string>(); };

    // a stand-in in the processing object's place: the leading arguments by
    // position, the rest by keyword
    py::object rec = o["Recording"](true);
    EXPECT_TRUE(proc::load(rec, o["doc"], py::int_(5), py::str("base"), {.logid = py::str("w1")})
                    .cast<bool>());
    // With no leading arguments besides the object, the recorded positional tuple is empty. The
    // repr of a dict shows insertion order, so the check below also fixes the order in which the
    // keywords are passed.
    proc::write_history(rec, {.history = py::str("h"),
                              .profile = py::str("demo"),
                              .gdocid = py::int_(7),
                              .logid = py::str("w1")});
    // The expected list is evaluated in the same namespace, so `doc` is the same object on both
    // sides and its repr agrees, whatever it looks like.
    EXPECT_EQ(calls(), py::repr(py::eval("[((doc, 5, 'base'), {'logid': 'w1'}), ((), "
                                         "{'history': 'h', 'profile': 'demo', 'gdocid': 7, "
                                         "'logid': 'w1'})]",
                                         o))
                           .cast<std::string>());
    // a method replaced on the module's own object is not asked: the
    // module's own code answers
    py::exec("dp.load = recorder(True)\ncalls.clear()", o);
    // The attribute set on the instance would answer a Python caller with True. The typed call
    // runs the module's own load(), which fails on the missing 'main'; had the replacement been
    // asked, the outcome would be "-> True".
    EXPECT_EQ(outcome([&] { return proc::load(o["dp"], o["doc"], py::int_(5), py::str("base")); }),
              "raises KeyError: 'main'");
    // Uncovers the class's load() again, as `dp` is used further down behind a StandIn.
    py::exec("del dp.load", o);
    EXPECT_EQ(calls(), "[]");

    // nor one replaced on its class
    py::exec(
        "real = p.VelkornWorkflowProcessing.__dict__['delete_resub']\n"
        "p.VelkornWorkflowProcessing.delete_resub = staticmethod(recorder('gone'))",
        o);
    py::object got = proc::delete_resub(o["wp"], py::none());
    // The class is shared by the whole process, so the method is put back before any check. Left
    // replaced, it would also fail the table test, which compares the entries with what the class
    // holds.
    py::exec("p.VelkornWorkflowProcessing.delete_resub = real", o);
    // The module's own code answers None for None; the replacement would have returned 'gone'.
    EXPECT_TRUE(got.is_none());
    EXPECT_EQ(calls(), "[]");

    // an object of another class: its own method, or what it hands on
    py::object standin = o["StandIn"](o["dp"]);
    // StandIn defines this method itself, so the answer carries its mark and the 6 passed in, and
    // the wrapped `dp` is not asked.
    EXPECT_EQ(py::repr(proc::recalculate_expired_date(standin, py::int_(6), py::none()))
                  .cast<std::string>(),
              "('stand-in', 6)");
    // one without the method: no row statement to read along
    EXPECT_TRUE(
        proc::row_statement(o["StandIn"](py::none()), py::none(), {.level = py::make_tuple("base")})
            .is_none());
    // StandIn has no set_editmode(), so the lookup by name ends at the method of `dp`, which
    // answers false for this new document.
    EXPECT_FALSE(
        proc::set_editmode(standin, o["d"].attr("VelkornDocument")(), py::int_(1), py::none())
            .cast<bool>());

    // the profile's readers: only the keywords the caller gave
    py::exec("calls.clear()", o);
    // The Recording answers with an empty list. Options left unset, such as `gdocid`, have to be
    // missing from the recorded keywords and not appear as None.
    proc::read_rights(o["Recording"](py::list()),
                      {.db = o["rec"], .arcid = py::int_(3), .user = py::int_(2)});
    // In this text `rec` is the statement recorder from the namespace, the link passed as `db`,
    // and not the C++ variable `rec`, which is a Recording.
    EXPECT_EQ(
        calls(),
        py::repr(py::eval("[((), {'db': rec, 'arcid': 3, 'user': 2})]", o)).cast<std::string>());
    EXPECT_EQ(py::repr(proc::read_user(standin, {.userid = py::int_(8), .logid = py::str("w2")}))
                  .cast<std::string>(),
              "('stand-in', 8, 'w2')");
    py::exec("calls.clear()", o);
    // The same reader on the real connection gives the answer and statements of the Python method.
    // Each side takes its own record, so the order in which the two arguments are evaluated does
    // not matter.
    EXPECT_EQ(
        py::repr(read(o, proc::read_rights(o["c"], {.db = o["rec"], .arcid = py::int_(3)})))
            .cast<std::string>(),
        py::repr(py::eval("(c.read_rights(db=rec, arcid=3), rec.take())", o)).cast<std::string>());
    EXPECT_EQ(calls(), "[]");

    // a class that looks its attributes up itself goes by name too
    py::exec(R"(
class Watched(p.VelkornSearchProcessing):
    def __getattribute__(self, name):
        if name == "search":
            calls.append(name)
        return super().__getattribute__(name)
watched = Watched(s, _con_db={})
calls.clear()
)",
             o);
    // Watched derives from the module's class but overrides `__getattribute__`, so the direct
    // route would bypass its lookup. The answer still comes from the inherited search().
    EXPECT_EQ(py::repr(proc::search(o["watched"], py::none())).cast<std::string>(), "(None, '')");
    // A single entry means the name was looked up exactly once; the lookups made while the object
    // was built were cleared beforehand.
    EXPECT_EQ(calls(), "['search']");
}

}  // namespace
