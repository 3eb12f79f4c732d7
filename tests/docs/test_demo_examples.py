"""The documents' examples on the run command's own demo installation, as a
newcomer runs them from a clone: the day of protocol.md, the DataIntake
worked example of programs.md (a prepared job whose document the server then
serves with its file) and the shell commands of administration.md.

Marked blocks run in the order of DOCUMENTS and, inside a document, in their
own order: "<!-- example: demo -->" python blocks in one namespace after the
first protocol example has logged in as admin; "<!-- example: shell -->"
blocks with sh in a folder that looks like a clone (scripts, db, tests,
build and var as the run command has them) while the server runs; "<!-- example:
shell, before the server starts -->" blocks after the run command's MariaDB
has started and before its server starts. Every other code block of the
documents is listed in ELSEWHERE with the test that runs it or the reason it
cannot run here."""
import os
import re
import subprocess
import sys

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "tests", "server"))
from test_demo_journey import RUN, run_command, run_env, sql  # noqa: E402

DOCS = os.path.join(vkdb.SOURCE_DIR, "docs")
DOCUMENTS = ("protocol.md", "programs.md", "administration.md")
CLONE = os.path.join(vkdb.BUILD_DIR, "docdemo")
VAR = os.path.join(CLONE, "var")
BLOCK = re.compile(r"(?:<!-- example: ([^>]*?) -->\n)?```(\w*)\n(.*?)\n```", re.S)

# Blocks run elsewhere or not at all: (document, text of the block's first
# line) -> why.
ELSEWHERE = {
    ("README.md", "import os, socket, ssl, sys, xml.etree.ElementTree as ET"):
        "tests/server/test_launcher.py runs it against a running launcher",
    ("protocol.md", '<?xml version="1.0" encoding="us-ascii"?><kvqReq><profile typ="str">demo</profile>'
                    '<userid typ="int">4</userid><_kvqReq__reqtype typ="str">reqQueueCount</_kvqReq__reqtype>'
                    '<sessionid typ="str">0f3c…</sessionid></kvqReq>'):
        "the form of one message, with an elided session id; the protocol examples send such messages",
    ("protocol.md", '<_kvqReq__data typ="fav" name_fav="Offen" version="36">'):
        "the form of a search in the clients' fav form; server/core/tests/test_search_requests.py "
        "sends such searches through a running server",
    ("programs.md", "cmake -S docs/examples/client -B /tmp/fields -DCMAKE_PREFIX_PATH=/opt/velkorn"):
        "builds against an installation in /opt/velkorn, which a test must not make on the machine; "
        "tests/server/test_install.py runs the same commands against an installation of its own",
    ("administration.md", "cmake --build build --target package      # build/velkorn-server_<version>-1_amd64.deb"):
        "installs a package and enables a service on the machine; tests/server/test_package.py builds the "
        "package, installs it with dpkg, runs velkorn-setup and the unit's check and launcher as the unit does, "
        "and purges it",
    ("administration.md", "mkdir -p /etc/mysql/tls && cd /etc/mysql/tls"):
        "gives the machine's MariaDB a certificate and restarts it, which a test must not do; the tests' "
        "MariaDB is set up the same way by scripts/mariadb.sh, and tests/server/test_package.py sees "
        "velkorn-setup take its CA",
    ("administration.md", "mkdir -p backup && mariadb-dump --single-transaction --routines velkorn_demo "
                          ">backup/velkorn_demo.sql"):
        "the package's folders and service; tests/server/test_demo_restore.py runs the same steps (dump, "
        "storage, relocate_storage.sql) on the run command's demo installation",
    ("programs.md", "find_package(VelkornClient REQUIRED)"):
        "the example's CMakeLists.txt: test_cmake_block_is_the_examples_own compares them",
}
# Commands that administration.md gives inline, in prose, are not run here:
# the package path and the path from a clone (`cmake --install build
# --prefix /opt/velkorn`, velkorn-setup, the start under a service manager)
# would change the machine; tests/server/test_package.py installs the
# package and runs its set-up and unit commands, tests/server/test_install.py
# installs into a prefix of its own and starts the installed launcher with
# the same options. `scripts/mariadb.sh demo` makes the demo database anew,
# which the run command's own start does in the fixture. The package path's
# check command needs the installed package: tests/server/test_package.py
# runs the unit's check of its installation.


def blocks(name):
    """(mark, language, code, line) of every fenced block of a document."""
    text = open(os.path.join(vkdb.SOURCE_DIR, name) if name == "README.md" else os.path.join(DOCS, name),
                encoding="utf-8").read()
    return [(m.group(1), m.group(2), m.group(3), text.count("\n", 0, m.start()) + 1) for m in BLOCK.finditer(text)]


def marked(mark):
    return [(name, code, line) for name in DOCUMENTS for m, _, code, line in blocks(name) if m == mark]


def test_every_code_block_runs_somewhere():
    unknown = []
    for name in ("README.md",) + DOCUMENTS:
        for mark, lang, code, line in blocks(name):
            # (backup and restore: tests/server/test_demo_restore.py runs them)
            if mark in ("demo", "shell", "shell, before the server starts", "protocol", "backup", "restore"):
                continue
            if (name, code.splitlines()[0]) not in ELSEWHERE:
                unknown.append("%s:%d (%s)" % (name, line, lang))
    assert not unknown, "code blocks that no test runs: %s" % unknown
    assert len(marked("demo")) >= 7 and len(marked("shell")) >= 4


def test_cmake_block_is_the_examples_own():
    [code] = [c for m, lang, c, _ in blocks("programs.md") if lang == "cmake"]
    own = open(os.path.join(DOCS, "examples", "client", "CMakeLists.txt"), encoding="utf-8").read()
    assert all(line in own.splitlines() for line in code.splitlines()), code


def shell(code, where):
    env = dict(run_env(var=VAR), PWD=CLONE)  # $PWD in the commands is the clone
    p = subprocess.run(["sh", "-e", "-c", code], cwd=CLONE, env=env, capture_output=True,
                       text=True, timeout=600)
    assert p.returncode == 0, "%s failed (%d):\n%s%s" % (where, p.returncode, p.stdout, p.stderr)
    return p.stdout


@pytest.fixture(scope="module")
def demo():
    """The run command started from a folder that looks like a clone, its
    database prepared by the blocks meant for before the start."""
    os.makedirs(CLONE, exist_ok=True)
    for name, target in [(n, os.path.join(vkdb.SOURCE_DIR, n)) for n in ("scripts", "db", "tests")] + \
            [("build", vkdb.BUILD_DIR)]:
        if not os.path.islink(os.path.join(CLONE, name)):
            os.symlink(target, os.path.join(CLONE, name))

    def before_start():
        for name, code, line in marked("shell, before the server starts"):
            shell(code, "%s:%d" % (name, line))

    with run_command(before_start, var=VAR, run=os.path.join(CLONE, "scripts", os.path.basename(RUN))) as x:
        yield x


@pytest.fixture(scope="module")
def client(demo):
    """The namespace of the examples: the first protocol example run against
    the demo installation (its functions, the login as admin in sock and s)."""
    port, password, srv = demo
    ns = {"HOST": "127.0.0.1", "PORT": port, "CERT": os.path.join(srv, "certs", "kvqServer36.crt"),
          "PROFILE": "demo", "USER": "admin", "PASSWORD": password, "__name__": "demo_example"}
    [first] = [c for m, _, c, _ in blocks("protocol.md") if m == "protocol"][:1]
    exec(compile(first, "protocol.md (first example)", "exec"), ns)
    yield ns
    ns["sock"].close()


def login_works(ns, password):
    with ns["connect"]() as sock:
        a = ns["ask"](sock, reqtype="reqAuthenticate", profile="demo", parameter="admin",
                      data=ns["scramble"](password))
    return a["reqtype"] == "respAuth"


# What a shell block must have done, by a text of the block.
CHECKS = {
    "--hash-password": lambda ns: login_works(ns, "my new password"),
    "SET userpass=''": lambda ns: sql("SELECT userpass FROM sys_user WHERE username = 'admin'", var=VAR)
    .strip() == "",
}


def test_the_documents_examples_run_in_order(client):
    for name in DOCUMENTS:
        for mark, _, code, line in blocks(name):
            where = "%s:%d" % (name, line)
            if mark == "demo":
                try:
                    exec(compile(code, where, "exec"), client)
                except Exception as e:
                    raise AssertionError("example at %s failed: %r" % (where, e)) from e
            elif mark == "shell":
                shell(code, where)
                for text, check in CHECKS.items():
                    if text in code:
                        assert check(client), "%s did not do its work" % where
    # the DataIntake worked example left its ids in its job file
    job = open(os.path.join(VAR, "server", "intake", "R-2026-8.job"), encoding="cp1252").read()
    assert re.search(r"^DocID=1\.\d+$", job, re.M) and re.search(r"^gdoc_id=\d+$", job, re.M), job
