#!/usr/bin/python3
"""The tree's written rules, checked: prints one line per finding
("path:line: rule: text") and exits non-zero when there is any.

Rules over the production C++ files (everything outside tests/ and bench/
folders):
  python-catch      a catch of py::error_already_set whose block neither
                    recovers with vk::recover nor rethrows (a bare catch
                    would swallow KeyboardInterrupt and SystemExit too);
                    handing the error back (e.restore()) or reporting it
                    (discard_as_unraisable) counts as rethrowing, and where
                    nothing may leave (a destructor, a C library's
                    callback) a comment "// no rethrow: <why>" in the block
                    says so
  try-again         the profile's try_again reached anywhere but through
                    vk/db.h (vk::db::retried is the one retry)
  relative-include  #include "../..." that leaves its module (server/<x>,
                    client/<x>, lib/<x>); another module's header is reached
                    through its include folder
  worker-name-text  a translated text that begins with "%s " (the worker's
                    or thread's name, by the log lines' convention) outside
                    a log call: such a text ends up in an answer, and a
                    client learns the server's thread names from it; the
                    answer's text goes without the name and the log line
                    puts it beside ("%s %s", name, text); a text whose
                    first value is something else says so in a comment
                    "// first value: <what>" on its line or the one above
  history-task-number  a history entry's task given as a number (a call
                    of a history function with a number for its task,
                    set_taskid of a number, "taskid" = a number, or taskid
                    compared with a number in an SQL text): tasks are named
                    by vk::Task of vk/history_tasks.h, the one list of
                    codes, names and texts
  setting-name      a setting's name (a row of vk/settings.h) as a string
                    literal: code reads a setting through its handle
                    (vk::setting(carrier, vk::settings::max_clients),
                    vk/setting.h), which takes the default from the row, so
                    the name and its default live in the row alone; another
                    thing that happens to bear a setting's name (a keyword of
                    a library, a profile's own value) says so in a comment
                    "// not a setting: <what>" on its line or the one above
  folder-direction  two folders of server/core/src or server/proc/src that
                    include each other, directly or over other folders (an
                    include is resolved as the compiler does: beside the
                    includer first, then from the sources' root); each
                    include on such a cycle is named with the cycle, so the
                    folders keep one direction and what two of them share
                    lives in a folder both include
  answer-by-key     an answer built by hand in the server's C++: the error
                    answer's type spelt ("respError") or an answer's type set
                    by key (kw["reqtype"] = ...); answers are built by
                    server/core/src/answer.h (Answer, refusal, ErrorAnswer),
                    the one place that names the error answers' types (the
                    vocabulary of velkorn_doc lists them as names)
  process-state     mutable state that outlives a request in a server process
                    (server/ and lib/ C++, the server's Python modules:
                    namespace-scope and static variables, thread_local,
                    containers and atomics of long-lived classes, mutable
                    class attributes, the rows of the long-lived objects'
                    lists in vk/model.h) without a marker at its declaration:
                    "// per-process: <reason>" or "// inventory: <row>" of
                    the table in server/README.md ("State shared between
                    processes"); see the README for what counts
  proc-call-by-name  a method of a row of vkproc/calls.h (the server
                    core's typed calls into velkorn_proc) reached by its
                    name outside velkorn_proc (attr or getattr of the
                    text, or of VK_NAME of it): such a call skips the row's
                    defaults and its table entry, and "go to definition"
                    ends at the text; vk::proc::<name> is the call.  Names
                    that the standard library's objects carry too (a
                    file's write, pickle's load, a pattern's search) are
                    not judged
  format            the file differs from .clang-format (with --format)

scripts/rules-allowed.txt lets named findings pass while a conversion is
under way: one "rule path-pattern [name]" a line (fnmatch patterns; a name
lets only the findings of that declaration pass; "#" starts a comment).  An entry that matches nothing is reported, not failed.

  check_rules.py [--format [--whole-tree]] [--root DIR] [FILE ...]
"""
import argparse
import ast
import bisect
import fnmatch
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

CXX_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
# Folders whose files are no production code.
NON_PRODUCTION = {"tests", "test", "bench", "fuzz"}
ALLOW_FILE = os.path.join("scripts", "rules-allowed.txt")
# The SQL layer implements try_again itself; vk/db.h is its one caller.
TRY_AGAIN_HOMES = ("server/toolkit/include/vk/db.h", "server/proc/src/con.cpp",
                   "server/proc/src/profile/con.cpp")
CLANG_FORMAT = ("clang-format-14", "clang-format")


# What may stand before the R of a raw string literal: nothing of a name,
# or an encoding prefix.
RAW_PREFIX = re.compile(r"(?:^|\W|\W(?:u8|u|U|L))$")
RAW_OPEN = re.compile(r'R"([^()\\\s]{0,16})\(')
HEX = set("0123456789abcdefABCDEF")


NOT_NEWLINE = re.compile(r"[^\n]")
SPECIAL = re.compile(r"//|/\*|R\"|[\"']")
LITERAL_REST = {c: re.compile(r"(?:[^%s\\\n]|\\.)*" % c, re.S) for c in "\"'"}


def blank_literals(text, strings=True):
    """`text` with comments and (unless `strings` is false) the insides of
    string and character literals replaced by spaces (newlines kept), so
    that braces and names in them do not count and offsets stay as they
    are."""
    out = []
    i, n = 0, len(text)

    def blank(s):
        return NOT_NEWLINE.sub(" ", s)

    while True:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        i = m.start()
        tok = m.group()
        c = text[i]
        if tok == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(blank(text[i:j]))
            i = j
        elif tok == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif tok == 'R"':
            m = RAW_OPEN.match(text, i) if RAW_PREFIX.search(text[max(0, i - 3):i]) else None
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + blank(text[i + 2:end]) if strings else text[i:end])
            i = end
        else:
            if c == "'" and 0 < i < n - 1 and text[i - 1] in HEX and text[i + 1] in HEX:  # 1'000
                out.append(c)
                i += 1
                continue
            e = LITERAL_REST[c].match(text, i + 1).end()
            j = n if e >= n else e + 1
            out.append(c + blank(text[i + 1:j - 1]) + c if strings else text[i:j])
            i = j
    return "".join(out)


def block_after(code, start):
    """(open, close) offsets of the brace block that begins at the first "{"
    at or after `start`; None when the braces do not close."""
    i = code.find("{", start)
    if i < 0:
        return None
    depth = 0
    for j in range(i, len(code)):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return i, j
    return None


CATCH = re.compile(r"\bcatch\s*\(\s*(?:const\s+)?(?:pybind11|py)::error_already_set\b[^)]*\)")
RECOVERS = re.compile(r"\brecover\s*\(")
RETHROWS = re.compile(r"\bthrow\b|\.restore\s*\(|\bdiscard_as_unraisable\s*\(")


def line_of(code, pos):
    return code.count("\n", 0, pos) + 1


# Where nothing may leave (a destructor, a callback of a C library, the
# program's last handler) the block says why in a comment of its own.
NO_RETHROW = re.compile(r"//\s*no rethrow:\s*\S")


def check_catches(code, raw):
    """(line, text) of each Python catch that neither recovers nor rethrows."""
    found = []
    for m in CATCH.finditer(code):
        block = block_after(code, m.end())
        body = code[block[0] + 1:block[1]] if block else ""
        said = raw[block[0] + 1:block[1]] if block else ""
        if not RECOVERS.search(body) and not RETHROWS.search(body) and not NO_RETHROW.search(said):
            found.append((line_of(code, m.start()), m.group(0)))
    return found


TRY_AGAIN = re.compile(r"\btry_again\b")


def check_try_again(raw):
    # Names in string literals count here (.attr("try_again") is a call),
    # names in comments do not.
    code = blank_literals(raw, strings=False)
    lines = raw.splitlines()
    return [(line_of(code, m.start()), lines[line_of(code, m.start()) - 1].strip())
            for m in TRY_AGAIN.finditer(code)]


INCLUDE = re.compile(r'^\s*#\s*include\s*"(\.\./[^"]*)"', re.M)


def module_of(rel):
    parts = rel.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def check_includes(raw, rel, root):
    """A relative include is fine only where it names a file of the same
    module beside the includer; one the compiler finds through an include
    folder instead is another module's header."""
    found = []
    here = os.path.dirname(rel)
    for m in INCLUDE.finditer(raw):
        target = os.path.normpath(os.path.join(here, m.group(1))).replace(os.sep, "/")
        if target.startswith("../") or module_of(target) != module_of(rel) \
                or not os.path.isfile(os.path.join(root, target)):
            found.append((line_of(raw, m.start()), m.group(0).strip()))
    return found


# A translation call whose text starts with a placeholder and a blank, the
# shape of "%s <message>" with the worker's name first.
NAMED_TEXT = re.compile(r'\b(?:vk::)?(?:tr|trf|trf_one|tr_name|pformat)\s*\(\s*(?:vk::tr\s*\(\s*)?"%s ')
# What makes a statement a log line: a logger's method, or a helper whose
# name says it logs.
LOG_CALL = re.compile(r"\blog\w*\s*(?:\.|->)\s*\w+\s*\(|\b(?:log|dbg|log_\w+|\w+_log)\s*\(|"
                      r"\.\s*(?:error|warning|info|debug|exception|critical|trace|trace_tr|tr)\s*\(")


FIRST_VALUE = re.compile(r"//\s*first value:\s*\S")


def statement_at(code, pos):
    """The statement around `pos`: from the end of the one before (";", "{"
    or "}") to its ";"."""
    start = max(code.rfind(c, 0, pos) for c in ";{}") + 1
    end = code.find(";", pos)
    return code[start:end if end >= 0 else len(code)]


def check_named_texts(raw):
    # The texts count, comments do not; the statement is judged with its
    # texts blanked, so that a word in a message makes no log call.
    code = blank_literals(raw, strings=False)
    blanked = blank_literals(raw)
    lines = raw.splitlines()
    found = []
    for m in NAMED_TEXT.finditer(code):
        if LOG_CALL.search(statement_at(blanked, m.start())):
            continue
        ln = line_of(code, m.start())
        if any(FIRST_VALUE.search(lines[i]) for i in (ln - 2, ln - 1) if 0 <= i < len(lines)):
            continue
        found.append((ln, lines[ln - 1].strip()))
    return found


# A task as a number where a history entry is written or looked up: the
# task argument of a history function (first, or after one or two
# arguments), set_taskid, the "taskid" keyword, and SQL texts.
TASK_NUMBER = re.compile(
    r"(?:(?<![\w])(?:\w+\.)?\w*history\w*\s*\(\s*(?:[^(),;]+(?:\([^()]*\))?\s*,\s*){0,2}"
    r"|\bset_taskid\s*\(\s*(?:py::int_\s*\(\s*)?)\d+\s*[,)]")
KEYWORD_TASK_NUMBER = re.compile(r'"taskid"\s*\)\s*=\s*\d')
SQL_TASK_NUMBER = re.compile(r"\btaskid\s*(?:=|<>|!=|\bin\b)\s*\(?\s*\d", re.I)


def check_task_numbers(raw):
    code = blank_literals(raw)          # calls: names in texts do not count
    texts = blank_literals(raw, strings=False)  # SQL: inside the texts
    found = {line_of(code, m.start()) for m in TASK_NUMBER.finditer(code)}
    found |= {line_of(texts, m.start()) for m in SQL_TASK_NUMBER.finditer(texts)
              if code[m.start()] == " "}  # (only what lies inside a text)
    found |= {line_of(texts, m.start()) for m in KEYWORD_TASK_NUMBER.finditer(texts)}
    lines = raw.splitlines()
    return [(ln, lines[ln - 1].strip()) for ln in sorted(found)]


# setting-name: the names of the settings table's rows, read from the table
# itself, found as whole string literals anywhere but in the table.
SETTINGS_HOME = "server/toolkit/include/vk/settings.h"
SETTING_ROW = re.compile(r"^\s*X\(\s*([a-z_][a-z0-9_]*)\s*,\s*[a-z_]+\s*,\s*(?:whole|number|text)\s*,", re.M)
NAME_LITERAL = re.compile(r'(?<![\w"])"([a-z_][a-z0-9_]*)"')
NOT_A_SETTING = re.compile(r"//\s*not a setting:\s*\S")
_setting_names = {}


def setting_names(root):
    """The names of the rows of vk/settings.h under `root` (none without it)."""
    if root not in _setting_names:
        try:
            with open(os.path.join(root, SETTINGS_HOME), encoding="utf-8") as f:
                _setting_names[root] = frozenset(SETTING_ROW.findall(f.read()))
        except OSError:
            _setting_names[root] = frozenset()
    return _setting_names[root]


def check_setting_names(rel, raw, root):
    names = setting_names(root)
    if not names or rel == SETTINGS_HOME:
        return []
    texts = blank_literals(raw, strings=False)  # comments go, texts stay
    lines = raw.splitlines()
    found = {}
    for m in NAME_LITERAL.finditer(texts):
        if m.group(1) not in names:
            continue
        ln = line_of(texts, m.start())
        if any(NOT_A_SETTING.search(lines[i]) for i in (ln - 2, ln - 1) if 0 <= i < len(lines)):
            continue
        found.setdefault(ln, "%s: %s" % (m.group(1), lines[ln - 1].strip()))
    return sorted(found.items())


# ---------------------------------------------------------------------------
# folder-direction: the folders of a module's sources point one way.  A
# folder is the directory of a file below one of FOLDER_ROOTS (nested ones
# count on their own); the files at a root's top (the module's entry and
# state) belong to no folder.

FOLDER_ROOTS = ("server/core/src", "server/proc/src")
QUOTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def root_of(rel):
    return next((r for r in FOLDER_ROOTS if rel.startswith(r + "/")), None)


def folder_of(rel):
    """The folder of `rel` below its root ("" at the top), None outside the roots."""
    root = root_of(rel)
    return None if root is None else os.path.dirname(rel[len(root) + 1:])


def include_target(rel, name, known):
    """The file among `known` that `#include "name"` in `rel` reaches, as the
    compiler looks for it: beside the includer first, then from the root
    of its sources; None for a header found elsewhere (another module's
    include folder, the system)."""
    root = root_of(rel)
    for base in (os.path.dirname(rel), root):
        target = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if target in known:
            return target
    return None


def check_folder_directions(texts):
    """(path, line, text) of each include from one folder into another that
    lies on a cycle of folders; `texts` maps every production file of the
    roots (paths from the tree's root with "/") to its text."""
    edges = {}  # (root, folder) -> {folder it includes: [(path, line, include)]}
    known = set(texts)
    for rel in sorted(texts):
        here = folder_of(rel)
        if not here:
            continue
        code = blank_literals(texts[rel], strings=False)  # commented-out includes do not count
        for m in QUOTED_INCLUDE.finditer(code):
            target = include_target(rel, m.group(1), known)
            there = folder_of(target) if target else None
            if there and there != here:
                edges.setdefault((root_of(rel), here), {}).setdefault(there, []).append(
                    (rel, line_of(code, m.start()), m.group(0).strip()))

    def way_back(root, start, goal):
        """The shortest chain of folders from `start` to `goal`, or None."""
        came = {start: None}
        todo = [start]
        for f in todo:
            if f == goal:
                chain = []
                while f is not None:
                    chain.append(f)
                    f = came[f]
                return chain[::-1]
            for g in sorted(edges.get((root, f), {})):
                if g not in came:
                    came[g] = f
                    todo.append(g)
        return None

    found = []
    for (root, a), targets in sorted(edges.items()):
        for b, includes in sorted(targets.items()):
            back = way_back(root, b, a)
            if back:
                cycle = " -> ".join([a] + back)
                found += [(rel, ln, "%s: %s" % (inc, cycle)) for rel, ln, inc in includes]
    return found
# An answer built by hand: the error answer's type as a text, or an
# answer's reqtype set by key.  The builder names the types; the vocabulary
# lists every name of the protocol.
ANSWER_HOMES = ("server/core/src/answer.h", "server/core/src/answer.cpp",
                "server/doc/src/vocabulary.cpp")
ANSWER_BY_KEY = re.compile(r'"respError"|\[\s*(?:VK_NAME\s*\(\s*)?"reqtype"\s*\)?\s*\]\s*=(?!=)')


def check_answers_by_key(rel, raw):
    if not rel.startswith("server/") or rel in ANSWER_HOMES:
        return []
    texts = blank_literals(raw, strings=False)  # comments out, texts kept
    lines = raw.splitlines()
    found = sorted({line_of(texts, m.start()) for m in ANSWER_BY_KEY.finditer(texts)})
    return [(ln, lines[ln - 1].strip()) for ln in found]


# ---------------------------------------------------------------------------
# process-state: every piece of mutable state that outlives a request in a
# server process is in the store, names its row of the inventory in
# server/README.md ("State shared between processes"), or says why it is
# the process's own.  The marker is a comment at the declaration (on its
# lines or in the comment block right above it):
#     // per-process: <reason>        # per-process: <reason>
#     // inventory: <row>             # inventory: <row>
# where <row> is words of the first column of an inventory row.

INVENTORY_FILE = os.path.join("server", "README.md")
INVENTORY_HEADING = "## State shared between processes"
MARK = re.compile(r"(?://|#|/\*)\s*(per-process|inventory):\s*(.*?)\s*(?:\*/)?\s*\\?\s*$")
# Where the rule looks: the server's C++ (and the lib/ parts it links) and
# its Python modules; the clients keep no state of the server.
STATE_TOPS = ("server/", "lib/")
STATE_SKIP = ("lib/clipboard/",)

_inventories = {}
# The classes that state anywhere in the tree holds (main fills it before
# the files are checked, so that a class held in another file counts).
HELD_TYPES = set()


def normalized(text):
    return " ".join(text.replace("`", "").lower().split())


def inventory_rows(root):
    """The first column of each row of the inventory table (normalized)."""
    if root not in _inventories:
        rows = []
        try:
            with open(os.path.join(root, INVENTORY_FILE), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            text = ""
        at = text.find(INVENTORY_HEADING)
        if at >= 0:
            end = text.find("\n## ", at + 1)
            for line in text[at:end if end >= 0 else len(text)].splitlines():
                cells = line.strip().split("|")
                if len(cells) > 3 and not set(cells[1].strip()) <= set("- "):
                    rows.append(normalized(cells[1]))
            rows = rows[1:]  # the table's heading
        _inventories[root] = rows
    return _inventories[root]


def mark_problem(kind, text, root):
    """None when a marker of `kind` with `text` is sound, else what is
    wrong with it."""
    if not text:
        return "a %s marker without its %s" % (kind, "reason" if kind == "per-process" else "row")
    if kind == "inventory":
        # The row's words, then perhaps a remark: "<row> (<remark>)", "<row>; <remark>".
        name = normalized(re.split(r"\s\(|;|\s--?\s", text)[0])
        if len(name) < 4 or not any(name in row for row in inventory_rows(root)):
            return "no row of the inventory (%s) is named %r" % (INVENTORY_FILE, text)
    return None


def marks_at(lines, first, last):
    """[(kind, text)] of the markers on lines first..last (1-based) and on
    the lines of its paragraph above it: up to a blank line or a line that
    opens or closes a block, so that one marker says what a group of
    declarations is."""
    found = []
    above = []
    i = first - 2
    while i >= 0 and lines[i].strip() and not lines[i].rstrip().endswith(("{", "}")) \
            and not lines[i].lstrip().startswith("}"):
        above.append(i)
        i -= 1
    for i in list(range(max(first - 1, 0), min(last, len(lines)))) + above:
        m = MARK.search(lines[i])
        if m:
            found.append((m.group(1), m.group(2)))
    return found


def judged(lines, first, last, what, root, extra=()):
    """None when the state at lines first..last is marked soundly, else the
    finding's text."""
    marks = marks_at(lines, first, last) + list(extra)
    if not marks:
        return "%s: in the store, an inventory row or private to the process? (a comment " \
               "'per-process: <reason>' or 'inventory: <row>' at its declaration)" % what
    for kind, text in marks:
        problem = mark_problem(kind, text, root)
        if problem:
            return "%s: %s" % (what, problem)
    return None


def blank_preprocessor(code):
    """`code` with its preprocessor lines (and their continuations) blanked."""
    out = []
    cont = False
    for line in code.split("\n"):
        if cont or re.match(r"\s*#", line):
            cont = line.endswith("\\")
            out.append(" " * len(line))
        else:
            out.append(line)
    return "\n".join(out)


def matching(code, i, open_c, close_c):
    depth = 0
    for j in range(i, len(code)):
        if code[j] == open_c:
            depth += 1
        elif code[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(code) - 1


LABEL = re.compile(r"^\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+")
ATTRIBUTE = re.compile(r"\[\[.*?\]\]|\b__attribute__\s*\(\(.*?\)\)|\balignas\s*\([^)]*\)", re.S)
NOT_DECL = {"using", "typedef", "namespace", "static_assert", "template", "friend", "extern", "return",
            "goto", "break", "continue", "case", "default", "delete", "throw", "co_return", "co_yield",
            "operator", "concept", "requires", "else", "do", "if", "for", "while", "switch", "try"}
TYPE_KEY = {"struct", "class", "union", "enum"}
DECL_SHAPE = re.compile(r"^[\w:<>,\s\*&\[\]]+$")
CONST = re.compile(r"\b(?:const|constexpr|consteval)\b")
SYNC = re.compile(r"\b(?:std::)?(?:mutex|shared_mutex|recursive_mutex|timed_mutex|condition_variable(?:_any)?)\b")
ATOMIC = re.compile(r"\b(?:std::)?atomic(?:_\w+)?\b")
CONTAINER = re.compile(r"\b(?:std::)?(?:map|unordered_map|multimap|unordered_multimap|set|unordered_set|"
                       r"multiset|vector|deque|list|forward_list|queue|priority_queue)\s*<|"
                       r"\bpy::(?:dict|list|set)\b")
# A class that state holds (a static, a variable at namespace scope, a
# member of a module's state, through a pointer or not) lives as long as
# that state: its maps, sets and atomics are state as well.
KEYED = re.compile(r"\b(?:std::)?(?:map|unordered_map|multimap|unordered_multimap|set|unordered_set|"
                   r"multiset)\s*<|\bpy::dict\b")
TYPE_NAME = re.compile(r"\b([A-Z]\w*[a-z]\w*)\b")
THREAD = re.compile(r"\bstd::j?thread\b")
# A class is taken as long-lived when threads share its objects (it has a
# lock, an atomic or a thread of its own), when it is a module's state, or
# when it is one of these: single-threaded objects that live as long as
# their process (the connector's engine) or their database link; of these
# every member counts, not only containers and atomics.
LONG_LIVED_CLASSES = {("server/core/src/net/connector_loop.h", "Engine"), ("lib/sql/src/link.h", "RawConnection")}
# Tables the C API takes as non-const, filled once where they are declared.
C_API_TABLE = re.compile(r"\bPy(?:Type_Slot|Type_Spec|MethodDef|GetSetDef|MemberDef|ModuleDef)\b")
SCALAR = re.compile(r"^(?:(?:unsigned|signed|long|short|int|bool|char|double|float|std::size_t|size_t|"
                    r"Py_ssize_t|Py_hash_t|std::u?int\d+_t|u?int\d+_t|std::string)\s*)+$")
MODULE_STATE = re.compile(r"\bmodule_state\s*<\s*(\w+)\s*>")


def declaration(stmt, scope):
    """(name, specifiers, text) of the variable that `stmt` (a statement
    without its ";", literals and comments blanked) declares, or None."""
    s = ATTRIBUTE.sub(" ", LABEL.sub("", stmt)).strip()
    if not s:
        return None
    cut = len(s)
    for c in "={":
        k = s.find(c)
        if 0 <= k < cut:
            cut = k
    decl = s[:cut].strip()
    words = re.findall(r"[A-Za-z_]\w*", decl)
    if len(words) < 2 or words[0] in NOT_DECL:
        return None
    if words[0] in TYPE_KEY:
        return None  # a type (struct X; enum E : int {...};)
    if "(" in decl:
        # At namespace or class scope T f(...) is a function; in a block a
        # static with parentheses can only be a variable.
        if scope != "block":
            return None
        decl = decl[:decl.find("(")].strip()
        words = re.findall(r"[A-Za-z_]\w*", decl)
        if len(words) < 2:
            return None
    if not DECL_SHAPE.match(decl) or "operator" in words:
        return None
    name = re.sub(r"\s*\[[^\]]*\]\s*$", "", decl)
    name = re.findall(r"[A-Za-z_]\w*", name)[-1]
    spec = decl[:decl.rfind(name)]
    if not spec.strip() or spec.strip() in ("static", "inline", "thread_local"):
        return None
    return name, spec, decl


def cxx_state(code):
    """(candidates, classes, held) of C++ code (literals, comments and
    preprocessor lines blanked): candidates (line, last_line, what,
    class_line, spec) of state outside class members (class_line is the line
    of the enclosing class's head for a static member, else None); classes
    (name, head_line, members, is_module_state), members (line, last_line,
    spec, decl, name); held: the names of the classes whose objects that
    state holds."""
    found = []
    classes = []
    starts = [0] + [m.end() for m in re.finditer("\n", code)]

    def line_of(pos):
        return bisect.bisect_right(starts, pos)

    # frame: [kind, name, head_line, statement start, members]
    stack = [["namespace", None, None, 0, []]]
    states = set(MODULE_STATE.findall(code))
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        top = stack[-1]
        if c == "{":
            head = ATTRIBUTE.sub(" ", LABEL.sub("", code[top[3]:i])).strip()
            first = (re.findall(r"[A-Za-z_]\w*", head) or [""])[0]
            if re.match(r"(?:inline\s+)?namespace\b", head) or re.match(r'extern\s*""', head):
                stack.append(["namespace", None, None, i + 1, []])
            elif "(" not in head and re.search(r"\b(?:struct|class|union)\b", head) and "=" not in head:
                names = re.findall(r"\b(?:struct|class|union)\s+([A-Za-z_]\w*)", head)
                line = line_of(top[3] + len(code[top[3]:i]) - len(code[top[3]:i].lstrip()))
                stack.append(["class", names[-1] if names else None, line, i + 1, []])
            elif ("(" not in head and re.search(r"\benum\b", head)) or \
                    re.search(r"(?:=|,|\(|\breturn)$", head) or \
                    ("(" not in head and re.search(r"[\w>]$", head) and first not in ("else", "do", "try")):
                i = matching(code, i, "{", "}") + 1  # an initializer: part of the statement
                continue
            else:
                stack.append(["block", None, None, i + 1, []])
        elif c == "}":
            if len(stack) > 1:
                done = stack.pop()
                if done[0] == "class":
                    classes.append((done[1], done[2], done[4]))
            stack[-1][3] = i + 1
        elif c == ";":
            stmt = code[top[3]:i]
            start = top[3] + len(stmt) - len(stmt.lstrip())
            d = declaration(stmt, top[0])
            if d:
                name, spec, decl = d
                ln, last = line_of(start), line_of(start + len(stmt.strip()))
                words = spec.split()
                static = "static" in words or "thread_local" in words
                if CONST.search(spec) and "thread_local" not in words or C_API_TABLE.search(spec):
                    pass
                elif top[0] == "namespace":
                    found.append((ln, last, "variable %s" % name, None, spec))
                elif top[0] == "class":
                    if static:
                        found.append((ln, last, "static member %s of %s" % (name, top[1]), top[2], spec))
                    else:
                        top[4].append((ln, last, spec, decl, name))
                elif static:
                    found.append((ln, last, "static %s" % name, None, spec))
            top[3] = i + 1
        i += 1
    classes = [(name, line, members, name in states) for name, line, members in classes]
    held = set()
    for spec in [f[4] for f in found] + [m[2] for c in classes if c[3] for m in c[2]]:
        held.update(TYPE_NAME.findall(spec))
    return found, classes, held


def class_state(classes, held, rel=""):
    """Candidates (line, last_line, what, class_line) among the members of
    `classes` (see cxx_state), given the names of the classes whose objects
    live as long as their process (`held`)."""
    found = []
    for cls, head, members, module_state in classes:
        shared = any(SYNC.search(m[2]) or ATOMIC.search(m[2]) or THREAD.search(m[2]) for m in members)
        named = (rel, cls) in LONG_LIVED_CLASSES
        long_lived = module_state or shared or named
        for ln, last, spec, decl, name in members:
            if "&" in spec or SYNC.search(decl) and not CONTAINER.search(decl):
                continue  # a reference to state elsewhere; a lock
            if named or long_lived and (
                    CONTAINER.search(spec) or ATOMIC.search(spec) or module_state and SCALAR.match(spec.strip())) \
                    or cls in held and (KEYED.search(spec) or ATOMIC.search(spec)):
                found.append((ln, last, "member %s of %s" % (name, cls), head))
    return found


# The constructor lists (vk/model.h) of the objects that live as long as
# their process: the server object, its threads and their processing
# objects.  Each row says what it is with a marker on its own line
# (/* per-process: <reason> */ or /* inventory: <row> */), so that a new row
# without one fails.
MODEL_FILE = "server/toolkit/include/vk/model.h"
LONG_LIVED_LISTS = ("VK_SERVER_ATTRS", "VK_SERVER_MORE_ATTRS", "VK_LOGIN_THREAD_ATTRS", "VK_WORKER_ATTRS",
                    "VK_PROCESSING_ATTRS", "VK_PROCESSING_OWN_ATTRS", "VK_PROCESSING_MORE_ATTRS",
                    "VK_DLM_CHECK_ATTRS", "VK_QUEUE_CHECK_ATTRS", "VK_CONNECTOR_ATTRS")
LIST_ROW = re.compile(r"\bX\(\s*(\w+)\s*,")


def list_state(raw, root):
    """Findings (line, text) of the long-lived lists' unmarked rows."""
    lines = raw.splitlines()
    found = []
    listed = None
    for i, line in enumerate(lines):
        m = re.match(r"\s*#\s*define\s+(\w+)\(X\)", line)
        if m:
            listed = m.group(1) if m.group(1) in LONG_LIVED_LISTS else None
        row = LIST_ROW.search(line) if listed else None
        if row:
            here = MARK.search(line)
            what = "%s member %s" % (listed, row.group(1))
            problem = judged([], 1, 0, what, root, [(here.group(1), here.group(2))] if here else [])
            if problem:
                found.append((i + 1, problem))
        if not line.rstrip().endswith("\\"):
            listed = None
    return found


# Class attributes made as something that changes: a container, a lock or
# a queue given to the class builder (b.attr("name", py::dict())).
CLASS_ATTR = re.compile(r"\b\w+\s*\.\s*attr\s*\(\s*(\"\w+\"|\w+)\s*,")
MUTABLE_VALUE = re.compile(r"\bpy::(?:dict|list|set)\s*\(|\b(?:Lock|RLock|Condition|Event|Semaphore|Queue|"
                           r"OrderedDict|defaultdict|deque|WeakValueDictionary|WeakKeyDictionary)\b")


# A class attribute written at run time: through a view of the class of an
# object, or by the toolkit's counter of a class.
CLASS_WRITE = re.compile(r"\badd_to_class_value\s*\(|\btype::(?:of|handle_of)\s*\([^()]*\)\s*\)?\s*"
                         r"\.\s*(?:set_\w+\s*\(|attr\s*\([^()]*\)\s*=(?!=))")


def class_attr_state(code, lines, root):
    found = []
    for m in CLASS_WRITE.finditer(code):
        ln = line_of(code, m.start())
        if re.match(r"\s*(?:static\s+)?void\b", lines[ln - 1]):
            continue  # the counter's own definition
        problem = judged(lines, ln, ln, "a class attribute written at run time", root)
        if problem:
            found.append((ln, problem))
    for m in CLASS_ATTR.finditer(code):
        end = matching(code, code.find("(", m.start()), "(", ")")
        value = code[m.end():end]
        raw_value = "\n".join(lines[line_of(code, m.start()) - 1:line_of(code, end)])
        if MUTABLE_VALUE.search(value) or MUTABLE_VALUE.search(raw_value):
            ln, last = line_of(code, m.start()), line_of(code, end)
            problem = judged(lines, ln, last, "class attribute %s" % m.group(1).strip('"'), root)
            if problem:
                found.append((ln, problem))
    return found


def check_cxx_state(rel, raw, root):
    """Findings (line, text) of unmarked state in one C++ file."""
    lines = raw.splitlines()
    found = []
    cands, classes, held = scanned(raw)
    for ln, last, what, class_line in [c[:4] for c in cands] + class_state(classes, held | HELD_TYPES, rel):
        extra = marks_at(lines, class_line, class_line) if class_line else []
        problem = judged(lines, ln, last, what, root, extra)
        if problem:
            found.append((ln, problem))
    found += class_attr_state(blank_preprocessor(blank_literals(raw, strings=False)), lines, root)
    if rel == MODEL_FILE:
        found += list_state(raw, root)
    return sorted(found)


PY_MUTABLE_CALLS = {"dict", "list", "set", "bytearray", "defaultdict", "OrderedDict", "deque", "Counter",
                    "Lock", "RLock", "Condition", "Event", "Semaphore", "BoundedSemaphore", "Queue",
                    "SimpleQueue", "LifoQueue", "PriorityQueue", "WeakValueDictionary", "WeakKeyDictionary",
                    "WeakSet", "local"}
PY_CACHES = {"lru_cache", "cache", "cached_property"}


def py_callee(node):
    f = node.func if isinstance(node, ast.Call) else None
    return f.attr if isinstance(f, ast.Attribute) else f.id if isinstance(f, ast.Name) else None


def py_mutable(value):
    return isinstance(value, (ast.Dict, ast.List, ast.Set, ast.DictComp, ast.ListComp, ast.SetComp)) or \
        (isinstance(value, ast.Call) and py_callee(value) in PY_MUTABLE_CALLS)


def check_py_state(rel, raw, root):
    """Findings (line, text) of unmarked state in one Python module: module
    variables made mutable or rebound through `global`, class attributes
    that are containers or that methods rebind, instance containers, and
    caches of functions."""
    tree = ast.parse(raw, rel)
    lines = raw.splitlines()
    cands = []  # (node, what, class node or None)
    rebound = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Global):
            rebound.update(node.names)
    for node in tree.body:
        targets = node.targets if isinstance(node, ast.Assign) else \
            [node.target] if isinstance(node, (ast.AnnAssign, ast.AugAssign)) else []
        for t in targets:
            # A name in capitals is a constant by the language's convention,
            # unless a function rebinds it.
            if isinstance(t, ast.Name) and (py_mutable(getattr(node, "value", None)) and not t.id.isupper()
                                            or t.id in rebound):
                cands.append((node, "module variable %s" % t.id, None))
    for cls in [c for c in ast.walk(tree) if isinstance(c, ast.ClassDef)]:
        set_on_self = set()
        for sub in ast.walk(cls):
            for t in getattr(sub, "targets", []) + [getattr(sub, "target", None)]:
                if isinstance(t, ast.Attribute) and isinstance(t.value, ast.Name) and \
                        t.value.id in ("self", "cls", cls.name):
                    set_on_self.add(t.attr)
                    if isinstance(sub, ast.Assign) and py_mutable(sub.value) and t.value.id == "self":
                        cands.append((sub, "member %s of %s" % (t.attr, cls.name), cls))
        for node in cls.body:
            targets = node.targets if isinstance(node, ast.Assign) else \
                [node.target] if isinstance(node, ast.AnnAssign) else []
            for t in targets:
                if isinstance(t, ast.Name) and (py_mutable(node.value) or t.id in set_on_self):
                    cands.append((node, "class attribute %s of %s" % (t.id, cls.name), cls))
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for d in node.decorator_list:
                f = d.func if isinstance(d, ast.Call) else d
                name = f.attr if isinstance(f, ast.Attribute) else getattr(f, "id", None)
                if name in PY_CACHES:
                    cands.append((node, "cache of %s" % node.name, None))
    found = []
    for node, what, cls in cands:
        first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])
        last = node.lineno if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) else node.end_lineno
        extra = marks_at(lines, cls.lineno, cls.lineno) if cls else []
        problem = judged(lines, first, last, what, root, extra)
        if problem:
            found.append((first, problem))
    return sorted(set(found))
PROC_CALLS = "server/proc/include/vkproc/calls.h"
PROC_ROW = re.compile(r'^\s*X\(\w+, "(\w+)", \w+,', re.M)
# Methods of rows whose names standard objects carry as well.
COMMON_METHODS = {"write", "load", "search"}
_proc_methods = {}


def proc_methods(root):
    """The method names of the rows of vkproc/calls.h under `root`."""
    if root not in _proc_methods:
        try:
            with open(os.path.join(root, PROC_CALLS), encoding="utf-8") as f:
                _proc_methods[root] = set(PROC_ROW.findall(f.read())) - COMMON_METHODS
        except OSError:
            _proc_methods[root] = set()
    return _proc_methods[root]


def check_proc_calls(raw, rel, root):
    if rel.startswith("server/proc/"):
        return []
    methods = proc_methods(root)
    if not methods:
        return []
    code = blank_literals(raw, strings=False)
    by_name = re.compile(r'\b(?:attr|getattr|hasattr)\s*\(\s*(?:[^()"]*,\s*)?(?:VK_NAME\s*\(\s*|vk::name\s*\(\s*)?"('
                         + "|".join(sorted(methods)) + r')"')
    lines = raw.splitlines()
    return [(ln, lines[ln - 1].strip()) for ln in sorted({line_of(code, m.start()) for m in by_name.finditer(code)})]


def check_text(rel, raw, root):
    """Findings (rule, line, text) of one file's text; `rel` is its path from
    the tree's `root` with "/"."""
    if rel.endswith(".py"):
        return [("process-state", ln, t) for ln, t in check_py_state(rel, raw, root)] if keeps_state(rel) else []
    code = blank_literals(raw)
    found = [("python-catch", ln, t) for ln, t in check_catches(code, raw)]
    if rel not in TRY_AGAIN_HOMES:
        found += [("try-again", ln, t) for ln, t in check_try_again(raw)]
    found += [("relative-include", ln, t) for ln, t in check_includes(raw, rel, root)]
    found += [("worker-name-text", ln, t) for ln, t in check_named_texts(raw)]
    found += [("history-task-number", ln, t) for ln, t in check_task_numbers(raw)]
    found += [("setting-name", ln, t) for ln, t in check_setting_names(rel, raw, root)]
    found += [("answer-by-key", ln, t) for ln, t in check_answers_by_key(rel, raw)]
    if keeps_state(rel):
        found += [("process-state", ln, t) for ln, t in check_cxx_state(rel, raw, root)]
    found += [("proc-call-by-name", ln, t) for ln, t in check_proc_calls(raw, rel, root)]
    return found


_scans = {}


def scanned(raw):
    """cxx_state of a file's text, scanned once per run."""
    if raw not in _scans:
        _scans[raw] = cxx_state(blank_preprocessor(blank_literals(raw)))
    return _scans[raw]


def held_types(root):
    """The classes that lasting state of the tree's C++ holds (cxx_state)."""
    held = set()
    for rel in production_files(root):
        if rel.endswith(CXX_SUFFIXES) and keeps_state(rel):
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                held |= scanned(f.read())[2]
    return held


def keeps_state(rel):
    return rel.startswith(STATE_TOPS) and not rel.startswith(STATE_SKIP)


def is_production(rel):
    parts = rel.split("/")
    return (rel.endswith(CXX_SUFFIXES) or rel.endswith(".py") and rel.startswith(STATE_TOPS)) \
        and not NON_PRODUCTION.intersection(parts[:-1])


def production_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                                capture_output=True, text=True, check=True).stdout.splitlines()
        listed = [f for f in listed if os.path.exists(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for top in ("server", "client", "lib", "docs"):
            for d, dirs, files in os.walk(os.path.join(root, top)):
                listed += [os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/") for f in files]
    return sorted(f for f in listed if is_production(f))


def read_allowed(root):
    """[(rule, pattern[, name])] of the allow-list."""
    entries = []
    path = os.path.join(root, ALLOW_FILE)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].split()
                if len(line) in (2, 3):
                    entries.append(tuple(line))
    return entries


def clang_format():
    for name in CLANG_FORMAT:
        if shutil.which(name):
            return name
    return None


def format_drift(root, files):
    """The files among `files` whose text clang-format would change.  The
    formatted text is compared with the file: --dry-run also warns about
    the comment of an attributed namespace ("}  // namespace )") that it
    writes itself, in files it leaves unchanged."""
    tool = clang_format()
    if tool is None:
        raise SystemExit("check_rules: clang-format not found (scripts/install-deps.sh installs it)")

    def differs(rel):
        with open(os.path.join(root, rel), "rb") as f:
            text = f.read()
        r = subprocess.run([tool, "--style=file", "--assume-filename=" + rel], input=text, cwd=root,
                           capture_output=True)
        if r.returncode:
            raise SystemExit("check_rules: clang-format failed on %s: %s" % (rel, r.stderr.decode(errors="replace")))
        return r.stdout != text

    with ThreadPoolExecutor(max_workers=4) as pool:
        return [f for f, d in zip(files, pool.map(differs, files)) if d]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--format", action="store_true", help="check the formatting too")
    ap.add_argument("--whole-tree", action="store_true",
                    help="check the formatting of every file, whatever the allow-list says")
    ap.add_argument("files", nargs="*", help="files to check (default: every production file)")
    args = ap.parse_args(argv)
    root = args.root
    files = [os.path.relpath(os.path.abspath(f), root).replace(os.sep, "/") for f in args.files] \
        or production_files(root)

    texts = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            texts[rel] = f.read()
    HELD_TYPES.update(held_types(root))
    findings = []
    try:
        for rel in files:
            findings += [(rel, ln, rule, t) for rule, ln, t in check_text(rel, texts[rel], root)]
    finally:
        HELD_TYPES.clear()
    # The folders' directions are a property of the whole tree: every
    # file of the roots counts, the findings of the files checked are named.
    tree = {rel: texts.get(rel) for rel in production_files(root) if root_of(rel) and rel.endswith(CXX_SUFFIXES)}
    for rel in tree:
        if tree[rel] is None:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                tree[rel] = f.read()
    checked = set(files)
    findings += [(rel, ln, "folder-direction", t) for rel, ln, t in check_folder_directions(tree) if rel in checked]
    allowed = read_allowed(root)
    used = set()
    if args.format:
        pending = []
        for f in (f for f in files if f.endswith(CXX_SUFFIXES)):
            hit = None if args.whole_tree else \
                next((e for e in allowed if e[0] == "format" and fnmatch.fnmatch(f, e[1])), None)
            if hit:
                used.add(hit)
            else:
                pending.append(f)
        findings += [(rel, 1, "format", "differs from .clang-format (scripts/format.sh %s)" % rel)
                     for rel in format_drift(root, pending)]

    failed = []
    for rel, ln, rule, text in findings:
        # Formatting findings are of files the allow-list did not spare.
        hit = None if rule == "format" else \
            next((e for e in allowed if e[0] == rule and fnmatch.fnmatch(rel, e[1])
                  and (len(e) < 3 or re.search(r"\b%s\b" % re.escape(e[2]), text))), None)
        if hit:
            used.add(hit)
        else:
            failed.append("%s:%d: %s: %s" % (rel, ln, rule, text))
    for entry in allowed:
        if entry not in used and (entry[0] != "format" or args.format and not args.whole_tree):
            print("%s: %s matches nothing any more; remove it" % (ALLOW_FILE, " ".join(entry)))
    for line in failed:
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
