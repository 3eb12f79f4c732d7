"""The runnable examples of the protocol reference (docs/protocol.md): every
python block after a line "<!-- example: protocol -->" runs, in the order of
the document and in one namespace, against a running server with a small
archive, as a client developer would run them."""
import os
import re
import sys
import uuid

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
import serverkit  # noqa: E402

DOC = os.path.join(vkdb.SOURCE_DIR, "docs", "protocol.md")
MARK = "<!-- example: protocol -->"
PW = "pw" + uuid.uuid4().hex[:8]

db36 = vkdb.database_fixture(36)


def examples():
    """(line number, code) of every marked python block."""
    text = open(DOC, encoding="utf-8").read()
    found = []
    for m in re.finditer(re.escape(MARK) + r"\s*\n```python\n(.*?)\n```", text, re.S):
        found.append((text.count("\n", 0, m.start()) + 1, m.group(1)))
    return found


def test_every_mark_heads_a_python_block():
    text = open(DOC, encoding="utf-8").read()
    assert text.count(MARK) == len(examples()) >= 5


@pytest.fixture(scope="module")
def server(db36, tmp_path_factory):
    """Archive 10 "Akten" with the index field "Betreff" (add_1) and the
    documents 7 and 8; vera (id 4) may read and change them."""
    x = db36.execute
    hashed = serverkit.password_hash(PW)
    serverkit.add_users(db36, {1: ("admin", hashed), 4: ("vera", hashed)}, archives=((10, "Akten"),))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0, 'enabled')")
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read,modify,history')")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (10, 1, 4, 0, 'read,modify')")
    x("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (7, 10, 4, 'Rechnung Mai'), "
      "(8, 10, 4, 'Angebot')")
    x("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (7, 'alt'), (8, 'Angebot 2024')")
    mods = serverkit.load_mods()
    folder = str(tmp_path_factory.mktemp("protocol"))
    s = serverkit.Server(mods, folder, serverkit.write_profile(mods, folder, db36), workers=2)
    yield s
    s.stop()


def test_examples_run_against_the_server(server, db36):
    found = examples()
    assert found
    # What the document's examples take from their surroundings.
    ns = {"HOST": "127.0.0.1", "PORT": server.port, "CERT": None, "PROFILE": "demo",
          "USER": "vera", "PASSWORD": PW, "__name__": "protocol_example"}
    for line, code in found:
        try:
            exec(compile(code, "%s:%d" % (DOC, line), "exec"), ns)
        except Exception as e:
            raise AssertionError("example at line %d failed: %r" % (line, e)) from e
    # The save example changed the stored value under its private name.
    assert db36.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 7") == [("geprüft",)]
