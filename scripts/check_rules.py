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
under way: one "rule path-pattern" a line (fnmatch patterns, "#" starts a
comment).  An entry that matches nothing is reported, not failed.

  check_rules.py [--format [--whole-tree]] [--root DIR] [FILE ...]
"""
import argparse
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
                   "server/proc/src/sql/con.cpp")
CLANG_FORMAT = ("clang-format-14", "clang-format")


# What may stand before the R of a raw string literal: nothing of a name,
# or an encoding prefix.
RAW_PREFIX = re.compile(r"(?:^|\W|\W(?:u8|u|U|L))$")
RAW_OPEN = re.compile(r'R"([^()\\\s]{0,16})\(')
HEX = set("0123456789abcdefABCDEF")


def blank_literals(text, strings=True):
    """`text` with comments and (unless `strings` is false) the insides of
    string and character literals replaced by spaces (newlines kept), so
    that braces and names in them do not count and offsets stay as they
    are."""
    out = []
    i, n = 0, len(text)

    def blank(s):
        return re.sub(r"[^\n]", " ", s)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(blank(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif text.startswith('R"', i) and RAW_PREFIX.search(text[max(0, i - 3):i]):
            m = RAW_OPEN.match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + blank(text[i + 2:end]) if strings else text[i:end])
            i = end
        elif c in "\"'":
            if c == "'" and 0 < i < n - 1 and text[i - 1] in HEX and text[i + 1] in HEX:  # 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + blank(text[i + 1:j - 1]) + c if strings else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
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
    code = blank_literals(raw)
    found = [("python-catch", ln, t) for ln, t in check_catches(code, raw)]
    if rel not in TRY_AGAIN_HOMES:
        found += [("try-again", ln, t) for ln, t in check_try_again(raw)]
    found += [("relative-include", ln, t) for ln, t in check_includes(raw, rel, root)]
    found += [("worker-name-text", ln, t) for ln, t in check_named_texts(raw)]
    found += [("history-task-number", ln, t) for ln, t in check_task_numbers(raw)]
    found += [("proc-call-by-name", ln, t) for ln, t in check_proc_calls(raw, rel, root)]
    return found


def is_production(rel):
    parts = rel.split("/")
    return rel.endswith(CXX_SUFFIXES) and not NON_PRODUCTION.intersection(parts[:-1])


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
    """[(rule, pattern)] of the allow-list."""
    entries = []
    path = os.path.join(root, ALLOW_FILE)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].split()
                if len(line) == 2:
                    entries.append((line[0], line[1]))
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

    findings = []
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            findings += [(rel, ln, rule, t) for rule, ln, t in check_text(rel, f.read(), root)]
    allowed = read_allowed(root)
    used = set()
    if args.format:
        pending = []
        for f in files:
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
            next((e for e in allowed if e[0] == rule and fnmatch.fnmatch(rel, e[1])), None)
        if hit:
            used.add(hit)
        else:
            failed.append("%s:%d: %s: %s" % (rel, ln, rule, text))
    for rule, pattern in allowed:
        if (rule, pattern) not in used and (rule != "format" or args.format and not args.whole_tree):
            print("%s: %s %s matches nothing any more; remove it" % (ALLOW_FILE, rule, pattern))
    for line in failed:
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
