"""The client library reads every class the server's catalogue and search
answers hold, against the launcher with several processes over TLS (the
session tool, one session, each request as a client sends it): archives
with their index fields and with state-field assignments, the search rows
with their columns and typed values, and the classes it does not read named
in UnreadData instead of dropped."""
import json
import os
import subprocess
import sys

import pytest

SOURCE = os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "server", "core", "tests"))
import serverkit  # noqa: E402
import vkdb  # noqa: E402

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(SOURCE, "build")
TOOL = os.path.join(BUILD_DIR, "client", "common", "kvq_session_tool")
db36 = vkdb.database_fixture(36)
PASSWORD = "Kennwort-Jürgen-1"


@pytest.fixture(scope="module")
def server(db36, tmp_path_factory):
    """Archive 10 "Akten Müller" with the index fields "Betreff" (text) and
    "Größe" (whole number), archive 11 "Fremd Ærø" with the state field
    "Erledigt" assigned, archive 12 "Leer" with neither; jürgen lists and
    reads all three."""
    x = db36.execute
    serverkit.add_users(db36, {1: ("admin", serverkit.password_hash(PASSWORD)),
                               4: ("jürgen", serverkit.password_hash(PASSWORD))},
                        archives=((10, "Akten Müller"), (11, "Fremd Ærø"), (12, "Leer")))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 BIGINT NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0, 'enabled'), (2, 'add_2', 'Größe', 6, 0, 'enabled')")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
      "(1, 'Erledigt ✓', 2, 0, 'enabled')")
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES "
      "(10, 4, 0, 'list,read'), (11, 4, 0, 'list,read'), (12, 4, 0, 'list,read')")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES "
      "(10, 1, 4, 0, 'read,modify'), (10, 2, 4, 0, 'read')")
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, rights) VALUES (11, 1, 4, 0, 'read')")
    x("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docdate) VALUES "
      "(7, 10, 4, 'Rechnung Zahnbürsten', '2026-01-02 03:04:05'), (8, 10, 4, '東京 見積', NULL)")
    x("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2) VALUES (7, 'Müller & Söhne', 42), (8, NULL, NULL)")
    mods = serverkit.load_mods()
    folder = str(tmp_path_factory.mktemp("catalogue"))
    serverkit.make_certs(folder)
    s = serverkit.Server(mods, folder, serverkit.write_profile(mods, folder, db36), workers=2)
    s.cert = os.path.join(folder, "certs", "kvqServer36.crt")
    yield s
    s.stop()


def run(server, *commands):
    """The tool's answers to the commands after jürgen's login."""
    login = {"op": "login", "profile": "demo", "user": "jürgen", "password": PASSWORD}
    r = subprocess.run([TOOL, "0", "localhost", str(server.port), server.cert],
                       input="".join(json.dumps(c) + "\n" for c in (login,) + commands),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    answers = [json.loads(line) for line in r.stdout.splitlines()]
    assert answers[0]["session"], answers[0]
    return answers[1:]


def catalogue(answer):
    return [(o["ID"], o["Name"],
             [(f["ID"], f["Name"], f["DisplayName"], f["Typ"], f["FieldRights"]) for f in o["Addfields"]],
             [(f["ID"], f["DisplayName"], f["Bitmask"], f["FieldRights"]) for f in o["Statefields"]])
            for o in answer["objects"]]


FIELDS = [(1, "add_1", "Betreff", 0, [[4, 0, 5]]), (2, "add_2", "Größe", 6, [[4, 0, 1]])]
STATES = [(1, "Erledigt ✓", 2, [[4, 0, 1]])]


@pytest.mark.parametrize("parameter, akten, fremd", [
    ("", FIELDS, STATES),
    ("no_fielditems", FIELDS, STATES),
    # the fields stay away, the state-field assignments come all the same
    ("no_addfields", [], STATES),
])
def test_every_archive_is_read_with_its_fields(server, parameter, akten, fremd):
    (a,) = run(server, {"op": "req", "reqtype": "reqReadArchives", "parameter": parameter})
    assert a["response"]["ReqType"] == "respArchives"
    assert a["response"]["UnreadData"] == []
    assert catalogue(a) == [(10, "Akten Müller", akten, []), (11, "Fremd Ærø", [], fremd), (12, "Leer", [], [])]


def test_index_fields_of_an_archive(server):
    (a,) = run(server, {"op": "req", "reqtype": "reqReadAddfields", "arcid": 10})
    assert a["response"]["ReqType"] == "respAddfields" and a["response"]["UnreadData"] == []
    assert [(o["class"], o["ID"], o["Name"], o["DisplayName"], o["Typ"]) for o in a["objects"]] == [
        ("AddField", 1, "add_1", "Betreff", 0), ("AddField", 2, "add_2", "Größe", 6)]


def test_search_rows_with_their_columns_and_typed_values(server):
    search = {"name": "Alle", "arcid": [10], "selected_cols": "gdocid,docname,add_1,add_2,docdate"}
    (a,) = run(server, {"op": "req", "reqtype": "reqSearch", "objects": [{"search": search}]})
    r = a["response"]
    assert r["ReqType"] == "respSearch", r["DataString"]
    assert r["SearchColumns"] == ["gdocid", "docname", "add_1", "add_2", "docdate"]
    assert sorted(r["SearchRows"]) == sorted([
        [["int", "7"], ["text", "Rechnung Zahnbürsten"], ["text", "Müller & Söhne"], ["int", "42"],
         ["date", {"date": "2026-01-02  03:04:05"}]],
        [["int", "8"], ["text", "東京 見積"], ["null", None], ["null", None], ["null", None]]])
    assert (r["Truncated"], r["UnreadData"], a["objects"]) == (False, [], [])
