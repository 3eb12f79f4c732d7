"""The tree's written rules hold (scripts/check_rules.py): Python catches
that recover or rethrow, no try_again beside vk/db.h, no include into
another module by relative path, no answer text that begins with the
worker's name, no setting's name spelt outside the settings table, every piece of a process's lasting state marked or in the
inventory, and the formatting of .clang-format; and
the checker tells good code from bad."""
import os
import shutil
import sys

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "scripts"))
import check_rules  # noqa: E402

FILE = "server/area/src/step.cpp"

CATCHES = [
    # (what the block does, code, found)
    ("recovers", "try { f(); } catch (py::error_already_set& e) { vk::recover(e); log(e); }", False),
    ("rethrows what it does not handle",
     "try { f(); } catch (py::error_already_set& e) { if (!e.matches(PyExc_KeyError)) throw; }", False),
    ("raises another error", "try { f(); } catch (py::error_already_set&) { throw py::value_error(); }", False),
    ("hands the error back to Python", "try { f(); } catch (py::error_already_set& e) { e.restore(); return 0; }",
     False),
    ("says why nothing may leave", "~G() { try { f(); } catch (py::error_already_set&) {\n"
     "  // no rethrow: a destructor\n} }", False),
    ("recovers after a nested block",
     "try { f(); } catch (py::error_already_set& e) { if (x) { y(); } vk::recover(e); }", False),
    ("swallows", "try { f(); } catch (py::error_already_set&) {}", True),
    ("swallows, const", "try { f(); } catch (const py::error_already_set& e) { return false; }", True),
    ("swallows, spelt in full", "try { f(); } catch (pybind11::error_already_set& e) { log(e); }", True),
    ("names recover only in a comment", "try { f(); } catch (py::error_already_set& e) { /* vk::recover(e) */ }",
     True),
    ("has throw only in a text", 'try { f(); } catch (py::error_already_set& e) { log("throw"); }', True),
    ("has a brace in a text before its swallow",
     'try { f(); } catch (py::error_already_set& e) { log("}"); } g(); throw;', True),
    ("a comment without the reason", "try { f(); } catch (py::error_already_set&) { // no rethrow:\n }", True),
    ("recovers the next catch only",
     "try { f(); } catch (py::error_already_set& e) { x(); }\ntry { g(); } catch (py::error_already_set& e) "
     "{ vk::recover(e); }", True),
]


@pytest.mark.parametrize("what,code,found", CATCHES, ids=[c[0] for c in CATCHES])
def test_python_catches(what, code, found):
    rules = [f[0] for f in check_rules.check_text(FILE, code, vkdb.SOURCE_DIR)]
    assert ("python-catch" in rules) == found


def test_a_finding_names_its_line():
    code = 'const char* t = R"(catch (py::error_already_set&) {})";\n\nvoid f() {\n' \
           "  try { g(); } catch (py::error_already_set&) {}\n}\n"
    assert check_rules.check_text(FILE, code, vkdb.SOURCE_DIR) == \
        [("python-catch", 4, "catch (py::error_already_set&)")]


TRY_AGAIN = [
    ('r = con.attr("try_again")(py::arg("sql") = st);', True),
    ("rows = vk::db::try_again(con, db, st, vk::db::Fetch::All);", True),
    ("rows = vk::db::retried(con, db, st, vk::db::Fetch::All);", False),
    ("// the profile's try_again runs it once more", False),
    ("rows = vk::db::retried(con, db, st);  // not try_again by hand", False),
    ('const char* kName = "try_again";', True),
]


@pytest.mark.parametrize("code,found", TRY_AGAIN)
def test_try_again_only_through_the_database_layer(code, found):
    assert bool(check_rules.check_text(FILE, code, vkdb.SOURCE_DIR)) == found
    assert check_rules.check_text("server/toolkit/include/vk/db.h", code, vkdb.SOURCE_DIR) == []


NAMED_TEXTS = [
    # (what the statement does, code, found)
    ("answers a text with the name first",
     'kw["data"] = vk::trf_one("%s Fehler beim Speichern", j.name);', True),
    ("keeps it as an error text", 'job.set_errortext(vk::pformat(vk::tr("%s Die Funktion %s fehlt"), t));', True),
    ("formats it for later", 'py::object t = vk::pformat(\n    vk::tr("%s Kein Zugriff"), py::make_tuple(h.name));',
     True),
    ("logs it", 'h.log.error(vk::trf("%s Fehler [%s]", py::make_tuple(h.name, g)));', False),
    ("logs it with a trace", 'j.log.exception(e, py::str(vk::tr("%s Fehler")).cast<std::string>().c_str(), j.name);',
     False),
    ("logs it through a helper", 'log_exc(h, e, vk::tr("%s Fehler beim Lesen"));', False),
    ("answers the text alone", 'kw["data"] = vk::tr("Fehler beim Speichern");', False),
    ("says its first value is no name",
     '// first value: the class of the element\nr.append(vk::pformat(vk::tr("%s geht nicht"), c));', False),
    ("names log only in its text", 'kw["data"] = vk::tr("%s log.error(");', True),
    ("names it in a comment", '// vk::tr("%s Fehler") went to the log', False),
]


@pytest.mark.parametrize("what,code,found", NAMED_TEXTS, ids=[c[0] for c in NAMED_TEXTS])
def test_answer_texts_name_no_worker(what, code, found):
    rules = [f[0] for f in check_rules.check_text(FILE, code, vkdb.SOURCE_DIR)]
    assert ("worker-name-text" in rules) == found


TASK_NUMBERS = [
    ("a member with a number", "a.history(43, v1, name, none);", True),
    ("a free function with a number", "history(h, 202);", True),
    ("the number after two arguments", "history(h, g, 408, info, text);", True),
    ("a helper named after the history", "record_history(j, 228, g);", True),
    ("set_taskid of a number", "vk::history(e).set_taskid(py::int_(230));", True),
    ("set_taskid of a bare number", "vk::history(e).set_taskid(231);", True),
    ("the keyword", 'cls(py::arg("gdocid") = 0, py::arg("taskid") = 28);', True),
    ("SQL text", 'rows(db, "select * from sys_history where taskid = 239");', True),
    ("a named task", "a.history(vk::Task::field_created_name, v1, name, none);", False),
    ("set_taskid of a named task", "vk::history(e).set_taskid(py::int_(vk::code(vk::Task::read)));", False),
    ("SQL text with the code put in", '"where taskid = " + std::to_string(vk::code(vk::Task::read))', False),
    ("a number elsewhere in the call", "history(h, vk::Task::moved, py::int_(0), 2);", False),
    ("a number in a comment", "// history(h, 202) was the check-out", False),
]


@pytest.mark.parametrize("what,code,found", TASK_NUMBERS, ids=[c[0] for c in TASK_NUMBERS])
def test_history_tasks_go_by_name(what, code, found):
    rules = [f[0] for f in check_rules.check_text(FILE, code + "\n", vkdb.SOURCE_DIR)]
    assert ("history-task-number" in rules) == found


PROC_CALLS_TEXT = """#define VK_PROC_CALLS(X) \\
    X(read_user, "read_user", con, py::object, raises, (kw, db, "db", none)) \\
    X(makeconstr, "_makeconstr", con, py::object, raises) \\
    X(write, "write", documents, py::object, raises, (pos, doc, "_doc", _))
"""

PROC_CALLS = [
    # (what the code does, code, found)
    ("reads a user by name", 'con.attr(VK_NAME("read_user"))(py::arg("db") = db);', True),
    ("by a plain text", 'py::object u = prof.attr("read_user")(db, name);', True),
    ("with the name on the next line", 'py::object u = cons[p].attr(\n    VK_NAME("read_user"))(py::arg("db") = db);', True),
    ("through getattr", 'py::object f = py::getattr(prof, "read_user", py::none());', True),
    ("a method named apart from its function", 'con.attr("_makeconstr")(**kw);', True),
    ("the typed call", "vk::proc::read_user(con, {.db = db, .userid = uid});", False),
    ("a name a file carries too", 'f.attr(VK_NAME("write"))(bytes);', False),
    ("another method", 'login.attr(VK_NAME("read_userrights"))(uid, profile);', False),
    ("the name in a log text", 'log.error("read_user failed");', False),
]


@pytest.mark.parametrize("what,code,found", PROC_CALLS, ids=[c[0] for c in PROC_CALLS])
def test_processing_calls_go_through_their_rows(tmp_path, what, code, found):
    rows = tmp_path / check_rules.PROC_CALLS
    rows.parent.mkdir(parents=True)
    rows.write_text(PROC_CALLS_TEXT)
    rules = [f[0] for f in check_rules.check_text("server/core/src/worker/w.cpp", code, str(tmp_path))]
    assert ("proc-call-by-name" in rules) == found
    # the processing module reaches its own methods as it likes
    assert "proc-call-by-name" not in [
        f[0] for f in check_rules.check_text("server/proc/src/rights/r.cpp", code, str(tmp_path))]


def test_the_processing_rows_are_read_from_the_tree():
    methods = check_rules.proc_methods(vkdb.SOURCE_DIR)
    assert {"read_user", "resolve_membership", "_makeconstr"} <= methods
    assert "write" not in methods


SETTING_NAMES = [
    # (what the code does, code, found)
    ("reads a setting by its name", 'py::getattr(cls, "max_clients", py::none());', True),
    ("interns the name", 'worker_setting(self, VK_NAME("transfer_grace"), 30);', True),
    ("gives its class a default of its own", 'b.attr("smtp_timeout", py::float_(20.0));', True),
    ("a name in a list of texts", 'for (auto n : {"split_size", "cache_size"}) f(n);', True),
    ("reads it through its handle", "vk::setting(self, vk::settings::max_clients);", False),
    ("another thing of the same name, said", "// not a setting: the engine's own folder\n"
     'engine.attr("tempdir");', False),
    ("the same said on its line", 'engine.attr("tempdir");  // not a setting: the engine\'s own', False),
    ("a marker without its reason", '// not a setting:\nengine.attr("tempdir");', True),
    ("the name inside a longer text", 'log.warning("max_clients reached");', False),
    ("the name in a comment", '// reads "max_clients" of the class', False),
    ("a name that is no row", 'obj.attr("max_client");', False),
]


@pytest.mark.parametrize("what,code,found", SETTING_NAMES, ids=[c[0] for c in SETTING_NAMES])
def test_settings_are_read_through_their_handles(what, code, found):
    rules = [f[0] for f in check_rules.check_text(FILE, code + "\n", vkdb.SOURCE_DIR)]
    assert ("setting-name" in rules) == found


def test_setting_names_come_from_the_table_and_pass_in_it(tmp_path):
    home = tmp_path / check_rules.SETTINGS_HOME
    home.parent.mkdir(parents=True)
    home.write_text('#define VK_SETTINGS(X) \\\n    X(knob_wait, worker, number, "1", 0, kNoTop, true, false, \\\n'
                    '      "seconds of the knob")\n    {"knob_wait"},\n')
    def found(rel, code):
        return [f[1] for f in check_rules.check_text(rel, code, str(tmp_path)) if f[0] == "setting-name"]

    assert found(FILE, 'void f(py::handle c) {\n  w = py::getattr(c, "knob_wait", py::none());\n}\n') == [2]
    assert found(check_rules.SETTINGS_HOME, home.read_text()) == []
    assert found(FILE, 'obj.attr("max_clients");\n') == []  # a row of another table


ANSWERS = [
    # (what the code does, path, code, found)
    ("spells the error answer's type", FILE, 'kw["data"] = refuse("respError", text);', True),
    ("sets an answer's type by key", FILE, 'kw["reqtype"] = "respOK";', True),
    ("by an interned key", FILE, 'f[VK_NAME("reqtype")] = reqtype;', True),
    ("in a header of the core", "server/core/src/worker/x.h", 'py::dict f; f[ "reqtype" ] = t;', True),
    ("builds a refusal", FILE, "h.send(refusal(text).userid(0));", False),
    ("builds an answer by name", FILE, 'h.send(Answer("respOK").data(text));', False),
    ("reads the type of a request", FILE, 'if (kw["reqtype"] == other) return;', False),
    ("names it in a comment", FILE, '// answers "respError" when the file is gone', False),
    ("is the builder", "server/core/src/answer.cpp", 'case ErrorAnswer::error: return "respError";', False),
    ("is a client reading an answer", "client/x/src/y.cpp", 'if (type == u"respError") return;', False),
]


@pytest.mark.parametrize("what,path,code,found", ANSWERS, ids=[c[0] for c in ANSWERS])
def test_answers_come_from_the_builder(what, path, code, found):
    rules = [f[0] for f in check_rules.check_text(path, code + "\n", vkdb.SOURCE_DIR)]
    assert ("answer-by-key" in rules) == found


@pytest.fixture
def tree(tmp_path):
    for f in ("server/area/src/part/a.cpp", "server/area/src/b.h", "server/other/src/c.h", "lib/x/tests/t.h"):
        p = tmp_path / f
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("")
    return tmp_path


INCLUDES = [
    ('#include "../b.h"', False),           # beside, in the same module
    ('#include "b.h"', False),              # not relative
    ('#include <../other/src/c.h>', False),  # not a quoted include
    ('#include "../../../other/src/c.h"', True),   # into another module
    ('#include "../../other/src/c.h"', True),      # found only through an include folder
    ('#include "../missing.h"', True),
    ('#include "../../../../lib/x/tests/t.h"', True),
]


@pytest.mark.parametrize("code,found", INCLUDES)
def test_relative_includes_stay_in_their_module(tree, code, found):
    rules = check_rules.check_text("server/area/src/part/a.cpp", code + "\n", str(tree))
    assert (rules != []) == found


def test_allowed_findings_pass_and_stale_entries_are_named(tree, capsys):
    (tree / "server/area/src/part/a.cpp").write_text('#include "../../../other/src/c.h"\n')
    assert check_rules.main(["--root", str(tree), str(tree / "server/area/src/part/a.cpp")]) == 1
    (tree / "scripts").mkdir()
    (tree / check_rules.ALLOW_FILE).write_text(
        "# while it moves\nrelative-include server/area/*\npython-catch server/gone.cpp\n")
    capsys.readouterr()
    assert check_rules.main(["--root", str(tree), str(tree / "server/area/src/part/a.cpp")]) == 0
    out = capsys.readouterr().out
    assert "python-catch server/gone.cpp matches nothing" in out
    assert "relative-include server/area" not in out


def test_production_files_leave_tests_out(tree):
    (tree / "server/area/bench").mkdir()
    (tree / "server/area/bench/b.cpp").write_text("")
    assert check_rules.production_files(str(tree)) == ["server/area/src/b.h", "server/area/src/part/a.cpp",
                                                      "server/other/src/c.h"]


@pytest.mark.skipif(check_rules.clang_format() is None, reason="clang-format is not installed")
def test_formatting_drift_is_found(tree):
    shutil.copy(os.path.join(vkdb.SOURCE_DIR, ".clang-format"), tree)
    (tree / "server/area/src/b.h").write_text("int f(int a) { return a; }\n")
    (tree / "server/other/src/c.h").write_text("int   g( int a ){return a;}\n")
    assert check_rules.format_drift(str(tree), ["server/area/src/b.h", "server/other/src/c.h"]) == \
        ["server/other/src/c.h"]
    drifting = str(tree / "server/other/src/c.h")
    assert check_rules.main(["--root", str(tree), "--format", drifting]) == 1
    # Spared by the allow-list until the tree is formatted, except for the
    # whole-tree check that lists what formatting would change.
    (tree / "scripts").mkdir()
    (tree / check_rules.ALLOW_FILE).write_text("format *  # until the tree is formatted\n")
    assert check_rules.main(["--root", str(tree), "--format", drifting]) == 0
    assert check_rules.main(["--root", str(tree), "--format", "--whole-tree", drifting]) == 1


def test_the_tree_keeps_its_rules(capsys):
    rc = check_rules.main(["--root", vkdb.SOURCE_DIR, "--format"])
    assert rc == 0, capsys.readouterr().out


def state_findings(code, rel=FILE):
    return [f for f in check_rules.check_text(rel, code, vkdb.SOURCE_DIR) if f[0] == "process-state"]


CXX_STATE = [
    # (what the code keeps, code, found)
    ("an unlisted map of addresses",
     "namespace {\nstd::mutex mu;\nstd::unordered_map<std::string, double> holds;\n}  // namespace\n", True),
    ("the same, private to the process with its reason",
     "namespace {\n// per-process: a per-connection buffer\nstd::unordered_map<std::string, double> holds;\n}\n",
     False),
    ("the same, naming its inventory row", "// inventory: file cache\nstd::map<std::string, long> kept;\n", False),
    ("the same, naming no row of the inventory", "// inventory: the sessions of last week\nstd::map<int, int> k;\n",
     True),
    ("a marker without its reason", "// per-process:\nstd::map<int, int> k;\n", True),
    ("one marker for a paragraph of declarations",
     "// per-process: the trace of this process\nstd::mutex mu;\nint tracers = 0;\n", False),
    ("a marker beyond a blank line", "// per-process: something else\n\nint tracers = 0;\n", True),
    ("a function-local static", "py::object f() {\n  static py::object seen = py::dict();\n  return seen;\n}\n",
     True),
    ("a function-local constant", "py::handle f() {\n  static const py::handle n = g();\n  return n;\n}\n", False),
    ("a static of a class", "struct Atomic {\n  static double outcome_wait;\n};\n", True),
    ("a thread_local buffer", "void f() {\n  thread_local std::string buf;\n}\n", True),
    ("constants and tables", "constexpr int kMax = 4;\nconst char* const kNames[] = {\"a\", \"b\"};\n"
     "static const std::map<int, int> kMap = {{1, 2}};\nPyMethodDef methods[] = {{nullptr}};\n", False),
    ("functions, types and enumerations",
     "std::string f(int a, int b = 0);\nstatic long g(void);\nenum E : unsigned char { A = 1 };\n"
     "struct S;\nusing T = std::map<int, int>;\nnamespace {\nint h() { static_assert(1); return 0; }\n}\n", False),
    ("a map in a class that threads share",
     "class Counter {\n  std::mutex mu_;\n  std::unordered_map<std::string, long> held_;\n};\n", True),
    ("the same class, marked at its head",
     "// per-process: counts this process's own workers\nclass Counter {\n  std::mutex mu_;\n"
     "  std::unordered_map<std::string, long> held_;\n};\n", False),
    ("a map of one request's work", "struct Plan {\n  std::map<long, long> rights;\n  py::dict values;\n};\n", False),
    ("a map of a class that a module's state holds",
     "struct Texts {\n  std::unordered_map<PyObject*, std::string> by_field;\n};\n"
     "struct State {\n  Texts* texts = nullptr;\n};\ninline State& mod() { return vk::module_state<State>(); }\n",
     True),
    ("a number in a module's state",
     "struct State {\n  py::handle cls;\n  long deferred = 0;\n};\n"
     "inline State& mod() { return vk::module_state<State>(); }\n", True),
    ("a class attribute made as a container", 'void init(vk::ClassBuilder& b) {\n  b.attr("locks", py::dict());\n}\n',
     True),
    ("a class attribute made as a lock",
     'void init(vk::ClassBuilder& b) {\n  b.attr("lock", vk::imported("threading").attr("Lock")());\n}\n', True),
    ("a class attribute written at run time",
     "void f(py::handle self) {\n  vk::worker(py::type::of(self)).set_noted(true);\n}\n", True),
    ("a constant class attribute", 'void init(vk::ClassBuilder& b) {\n  b.attr("TR_VIEWER", py::int_(2));\n}\n',
     False),
    ("state only in texts and comments",
     'const char* t = "static int n; std::map<int, int> m;";\n// static std::map<int, int> m;\n', False),
]


@pytest.mark.parametrize("what,code,found", CXX_STATE, ids=[c[0] for c in CXX_STATE])
def test_state_of_a_process_is_listed_or_marked_in_cxx(what, code, found):
    assert bool(state_findings(code)) == found, state_findings(code)


def test_state_findings_name_the_state_and_its_line():
    code = "namespace {\n\nstd::unordered_map<std::string, Refusals> refusals;\n}\n"
    [(rule, line, text)] = state_findings(code)
    assert (rule, line) == ("process-state", 3) and "variable refusals" in text
    # Only the server's sources count; a client keeps no server state.
    assert state_findings(code, "client/seekdesk/src/watch.cpp") == []


PY_STATE = [
    ("an unlisted dict of users", "by_user = {}\n", True),
    ("the same, marked", "# per-process: the launcher's own table\nby_user = {}\n", False),
    ("a constant table", "PRIORITY = {1: 2, 3: 4}\nNAMES = ('a', 'b')\nlimit = 5\n", False),
    ("a constant rebound by a function", "LIMIT = 5\ndef f():\n    global LIMIT\n    LIMIT += 1\n", True),
    ("a container as a class attribute", "class K:\n    seen = set()\n", True),
    ("a class attribute a method rebinds",
     "class H:\n    _held = (None, None)\n    def f(self):\n        self._held = (1, 2)\n", True),
    ("a container an object keeps", "class L:\n    def __init__(self):\n        self.links = {}\n", True),
    ("the same, the class marked",
     "# per-process: one file's pages, read per request\nclass L:\n    def __init__(self):\n"
     "        self.links = {}\n", False),
    ("a function cache", "import functools\n@functools.lru_cache(maxsize=64)\ndef rights(user):\n    return user\n",
     True),
    ("values made per call", "def f():\n    seen = {}\n    return seen\n", False),
]


@pytest.mark.parametrize("what,code,found", PY_STATE, ids=[c[0] for c in PY_STATE])
def test_state_of_a_process_is_listed_or_marked_in_python(what, code, found):
    findings = state_findings(code, "server/launcher/modules/velkorn_x.py")
    assert bool(findings) == found, findings


def test_every_row_of_a_long_lived_list_says_what_it_is():
    code = ("#define VK_WORKER_ATTRS(X) \\\n"
            "    X(name, \"name\", -, Obj) /* per-process: the thread's own */ \\\n"
            "    X(cache, \"cache\", -, Obj) /* inventory: file cache */ \\\n"
            "    X(by_user, \"by_user\", -, Obj)\n"
            "#define VK_DOCUMENT_MORE_ATTRS(X) X(tempname, \"__tempname\", -, Text)\n")
    found = state_findings(code, check_rules.MODEL_FILE)
    assert [(f[1], "member by_user" in f[2]) for f in found] == [(4, True)]


def test_a_known_fault_is_allowed_by_its_name_alone(tree, capsys):
    (tree / "server/area/src/b.h").write_text("std::mutex mu;\nstd::map<std::string, long> refusals;\n")
    (tree / "scripts").mkdir()
    (tree / check_rules.ALLOW_FILE).write_text("process-state server/area/src/b.h refusals  # moving\n")
    assert check_rules.main(["--root", str(tree), str(tree / "server/area/src/b.h")]) == 1
    out = capsys.readouterr().out
    assert "variable mu:" in out and "refusals" not in out


def test_a_class_held_by_state_in_another_file_counts(tree, capsys):
    (tree / "server/area/src/b.h").write_text("struct Journal {\n  std::map<std::string, long> by_user;\n};\n")
    (tree / "server/area/src/part/a.cpp").write_text(
        "Journal& journal() {\n  // per-process: the journal of this process\n  static Journal j;\n  return j;\n}\n")
    assert check_rules.main(["--root", str(tree)]) == 1
    assert "server/area/src/b.h:2: process-state: member by_user of Journal" in capsys.readouterr().out


def test_every_member_of_the_connectors_engine_counts():
    engine = "class Engine {\n  double left_since_ = 0;\n  WindowLimit reject_log_;\n};\n"
    assert [f[1] for f in state_findings(engine, "server/core/src/net/connector_loop.h")] == [2, 3]
    # Another class of that name elsewhere is judged as any other.
    assert state_findings(engine, "server/platform/src/renderer_module.cpp") == []


CORE = "server/core/src/"
FOLDER_CASES = [
    # (what the tree does, {file below server/core/src: its includes}, findings as (file, cycle))
    ("one way", {"net/a.cpp": '#include "worker/q.h"', "worker/q.h": '#include "sockets/s.h"', "sockets/s.h": ""},
     []),
    ("both ways", {"net/a.cpp": '#include "worker/q.h"', "worker/q.h": '#include "net/b.h"', "net/b.h": ""},
     [("net/a.cpp", "net -> worker -> net"), ("worker/q.h", "worker -> net -> worker")]),
    ("a cycle over three folders",
     {"a/x.h": '#include "b/y.h"', "b/y.h": '#include "c/z.h"', "c/z.h": '#include "a/x.h"'},
     [("a/x.h", "a -> b -> c -> a"), ("b/y.h", "b -> c -> a -> b"), ("c/z.h", "c -> a -> b -> c")]),
    ("nested folders count on their own",
     {"requests/files/a.cpp": '#include "requests/documents/e.h"',
      "requests/documents/e.h": '#include "requests/files/u.h"', "requests/files/u.h": ""},
     [("requests/documents/e.h", "requests/documents -> requests/files -> requests/documents"),
      ("requests/files/a.cpp", "requests/files -> requests/documents -> requests/files")]),
    ("the top of the sources belongs to no folder",
     {"core.h": '#include "net/a.h"', "net/a.h": '#include "core.h"'}, []),
    ("a header beside the includer is its own folder's",
     {"net/a.cpp": '#include "q.h"', "net/q.h": "", "worker/q.h": '#include "net/a.cpp"'}, []),
    ("a header of another module is no folder of this one",
     {"net/a.cpp": '#include "vk/log.h"', "worker/b.cpp": '#include "net/a.cpp"'}, []),
    ("an include in a comment does not count",
     {"net/a.cpp": '// #include "worker/q.h"', "worker/q.h": '#include "net/a.cpp"'}, []),
]


@pytest.mark.parametrize("what,files,found", FOLDER_CASES, ids=[c[0] for c in FOLDER_CASES])
def test_folders_include_one_way(what, files, found):
    texts = {CORE + rel: text + "\n" for rel, text in files.items()}
    got = check_rules.check_folder_directions(texts)
    assert [(rel[len(CORE):], text.split(": ", 1)[1]) for rel, _, text in got] == found


def test_a_cycle_of_folders_fails_the_check_at_its_includes(tmp_path, capsys):
    for rel, text in {"worker/w.cpp": '#include "x.h"\n#include "net/pysock.h"\n', "worker/x.h": "",
                      "net/pysock.h": '#include "worker/x.h"\n'}.items():
        (tmp_path / CORE / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / CORE / rel).write_text(text)
    assert check_rules.main(["--root", str(tmp_path), str(tmp_path / CORE / "worker/w.cpp")]) == 1
    out = capsys.readouterr().out
    assert out == 'server/core/src/worker/w.cpp:2: folder-direction: #include "net/pysock.h": ' \
        "worker -> net -> worker\n"
