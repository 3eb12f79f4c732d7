"""The client's message parser and connection through whole sessions against
the running server (plain and TLS with the server's certificate checked):
login in the transfer form, documents read from the server's answers and
sent back changed, history, expiry dates without a session, a preview
upload after respSendFile and a download with the document it hands over."""
import datetime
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

USERS = {1: ("admin", "pw-cs-admin"), 4: ("vera", "pw-cs-vera")}
# A value with a line break and markup that must come back unchanged.
SPECIAL = "Zeile 1\nZeile 2 & <b> \u00fc \u20ac"


@pytest.fixture(scope="module")
def mods():
    return serverkit.load_mods()


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("session")
    for sub in ("store/rsarchiv", "store/nrs", "spool"):
        (folder / sub).mkdir(parents=True)
    with serverkit.archive_home(folder):
        yield folder


@pytest.fixture(scope="module")
def schema(db36):
    x = db36.execute
    serverkit.add_users(db36, USERS)
    for uid, (_, password) in USERS.items():  # the stored form a client's login is checked against
        x("UPDATE sys_user SET userpass = %s WHERE userid = %s", (serverkit.password_hash(password), uid))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0), (2, 'add_2', 'Kunde', 0, 0)")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
      "(1, 'Erledigt', 2, 0, 'enabled'), (2, 'Geprüft', 4, 0, 'enabled')")
    return db36


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "tls"])
def server(request, mods, schema, home):
    tls = request.param
    db36 = schema
    folder = home / ("tls" if tls else "plain")
    folder.mkdir()
    path = serverkit.write_profile(mods, str(folder), db36)
    with open(path, "a") as f:
        serverkit.set_up_storage(home / "store")
        f.write("[Scripts]\nuncclientspooler=%s\narchive_rs=rsarchiv\narchive_nrs=nrs\nstorages=%s\n"
                % (home / "spool", home / "store"))
    if tls:
        serverkit.make_certs(str(folder))
    # In-process: the tests clear the server's documents in edit.
    s = serverkit.InProcessServer(mods, str(folder), path, workers=2)
    assert s.tls == tls
    s.cert = str(folder / "certs" / "kvqServer36.crt") if tls else ""
    yield s
    s.stop()


@pytest.fixture
def docs(server, db36, home):
    """Document 7 in archive 10 with two index values, state "Erledigt" set,
    two links, two history entries and its stored file; vera reads and
    changes it and its fields."""
    for t in ("sys_doc", "sys_docidx_0", "sys_arcxs", "sys_addfieldxs", "sys_statefieldxs", "sys_history",
              "sys_doclink"):
        db36.execute("DELETE FROM %s" % t)
    (home / "store" / "nrs" / "7.pdf").write_bytes(b"%PDF stored \x00\xff" * 1000)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, docloc, oriloc, docdate, docstate_0) "
                 "VALUES (7, 10, 'Sieben', 'Brief.pdf', %s, %s, '2026-01-02 08:00:00', 2)",
                 (r"%velkorn-archiv%\store\nrs\7.pdf",) * 2)
    db36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2) VALUES (7, 'Mahnung', 'Müller & Söhne')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,history'), "
                 "(10, 1, 'list,read,modify,admin')")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify'), "
                 "(10, 2, 4, 'read')")
    db36.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify'), "
                 "(10, 2, 4, 'read,modify')")
    db36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (7, 'Akte A'), (7, 'Akte B')")
    for when, task, value in (("2026-01-02 09:00:00", 234, "eins"), ("2026-01-03 09:00:00", 234, "zwei")):
        db36.execute("INSERT INTO sys_history (gdocid, userid, tstamp, taskid, value1) VALUES (7, 4, %s, %s, %s)",
                     (when, task, value))
    with server.mods.core.VelkornWorkerThread.in_progresslock:
        server.srv.in_progress["demo"].clear()
    return db36


def run(server, *commands):
    """The tool's answers to the commands, one session on one connection."""
    r = subprocess.run([TOOL, "0" if server.tls else "1", "localhost", str(server.port), server.cert],
                       input="".join(json.dumps(c) + "\n" for c in commands), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def login(name="vera", password=None):
    known = {n: p for n, p in USERS.values()}
    return {"op": "login", "profile": "demo", "user": name, "password": password or known[name]}


def test_login_in_the_transfer_form(server, docs):
    ok, wrong = run(server, login(), dict(login(), password="falsch"))
    assert (ok["response"]["ReqType"], ok["response"]["UserID"], ok["session"]) == ("respAuth", 4, True)
    assert wrong["response"]["ReqType"] == "respAuthError"
    # the unscrambled session id carries the next request; a wrong one is refused with its text
    _, hist, refused = run(server, login(), {"op": "req", "reqtype": "reqHistory", "gdocid": 7},
                           {"op": "req", "reqtype": "reqHistory", "gdocid": 7, "sid": "0000"})
    assert hist["response"]["ReqType"] == "respHistory"
    assert refused["response"]["ReqType"] == "respAuthError"
    assert refused["response"]["DataString"]
    assert refused["objects"] == []


def test_history_comes_before_the_request(server, docs):
    _, a = run(server, login(), {"op": "req", "reqtype": "reqHistory", "gdocid": 7})
    assert a["response"]["ReqType"] == "respHistory" and a["response"]["Gdocid"] == 7
    assert [(o["class"], o["Gdocid"], o["Taskid"], o["Value1"]) for o in a["objects"]] == [
        ("History", 7, 234, "zwei"), ("History", 7, 234, "eins")]
    assert a["objects"][0]["Date"] == "2026-01-03  09:00:00"


def test_document_from_the_server(server, docs):
    _, a = run(server, login(), {"op": "req", "reqtype": "reqEdit", "gdocid": 7})
    assert a["response"]["ReqType"] == "respAccess"
    (d,) = a["objects"]
    assert (d["class"], d["ID"], d["ArcID"], d["DocName"], d["FileName"]) == (
        "Document", 7, 10, "Sieben", "Brief.pdf")
    assert (d["EditmodeUserID"], d["InEditIDs"], d["DocDate"]) == (4, "7", {"date": "2026-01-02  08:00:00"})
    assert [(f["ID"], f["Name"], f["DisplayName"], f["Value"]) for f in d["AddFields"]] == [
        (1, "add_1", "Betreff", "Mahnung"), (2, "add_2", "Kunde", "Müller & Söhne")]
    assert [(s["ID"], s["DisplayName"], s["Value"]) for s in d["StateFields"]] == [
        (1, "Erledigt", "True"), (2, "Geprüft", "False")]


def test_document_changed_by_the_client_reads_back_unchanged(server, docs):
    answers = run(server, login(), {"op": "req", "reqtype": "reqEdit", "gdocid": 7},
                  {"op": "req", "reqtype": "reqSave", "gdocid": 7,
                   "objects": [{"doc": "last", "title": "Neu " + SPECIAL, "fields": {"1": SPECIAL}}]},
                  {"op": "req", "reqtype": "reqDoc", "gdocid": 7, "parameter": "base;fields"})
    saved, again = answers[2], answers[3]
    assert (saved["response"]["ReqType"], saved["response"]["DataString"]) == ("respOK", "")
    assert docs.query("SELECT add_1, add_2 FROM sys_docidx_0 WHERE gdocid = 7") == [(SPECIAL, "Müller & Söhne")]
    assert docs.query("SELECT docname FROM sys_doc WHERE gdocid = 7") == [("Neu " + SPECIAL,)]
    (d,) = again["objects"]
    assert d["DocName"] == "Neu " + SPECIAL
    assert [f["Value"] for f in d["AddFields"]] == [SPECIAL, "Müller & Söhne"]


def test_document_requested_by_id(server, docs):
    _, a = run(server, login(), {"op": "req", "reqtype": "reqDoc", "gdocid": 7,
                                 "parameter": "base;paths;fields;links;history"})
    assert (a["response"]["ReqType"], a["response"]["Gdocid"]) == ("respDoc", 7)
    (d,) = a["objects"]
    assert (d["ID"], d["ArcID"], d["DocName"], d["FileName"], d["Links"]) == (
        7, 10, "Sieben", "Brief.pdf", ["Akte A", "Akte B"])
    assert [(f["ID"], f["Name"], f["Value"]) for f in d["AddFields"]] == [
        (1, "add_1", "Mahnung"), (2, "add_2", "Müller & Söhne")]
    assert [(s["ID"], s["DisplayName"], s["Value"]) for s in d["StateFields"]] == [
        (1, "Erledigt", "True"), (2, "Geprüft", "False")]


def test_download_hands_over_the_document(server, docs, home, tmp_path):
    target = tmp_path / "got.pdf"
    _, a = run(server, login(), {"op": "req", "reqtype": "reqPreview", "gdocid": 7, "download": str(target)})
    stored = (home / "store" / "nrs" / "7.pdf").read_bytes()
    assert (a["response"]["ReqType"], a["response"]["DataLen"], a["response"]["FileName"]) == (
        "respDoc", len(stored), "7.pdf")
    assert target.read_bytes() == stored
    d = a["document"]
    assert (d["ID"], d["ArcID"], d["DocName"], d["received"]) == (7, 10, "Sieben", len(stored))


def test_preview_upload_after_send_file(server, docs, home, tmp_path):
    body = tmp_path / "preview.pdf"
    body.write_bytes(b"%PDF preview " + bytes(range(256)) * 50)
    _, a, again = run(server, login(), {"op": "req", "reqtype": "reqSavePreview", "gdocid": 7, "datatype": ".pdf",
                                         "upload": str(body)},
                      {"op": "req", "reqtype": "reqHistory", "gdocid": 7})
    assert (a["response"]["ReqType"], a["response"]["DataString"]) == ("respOK", "reqSavePreview ausgeführt")
    (extloc,), = docs.query("SELECT extloc FROM sys_doc WHERE gdocid = 7")
    stored = home / "store" / "nrs" / extloc.replace("\\", "/").rsplit("/nrs/", 1)[1]
    assert stored.read_bytes() == body.read_bytes()
    # the session goes on on a new connection after the upload
    assert again["response"]["ReqType"] == "respHistory"
    assert again["objects"][0]["Taskid"] == 223


def test_expiry_date_without_session(server, docs):
    docs.execute("DELETE FROM sys_arc WHERE arcid = 12")
    docs.execute("INSERT INTO sys_arc (arcid, arcname, tblname, type, duration, `interval`) "
                 "VALUES (12, 'Belege', 'belege', 1, 2, 'd')")
    docs.execute("INSERT INTO sys_doc (gdocid, arcid, docdate) VALUES (70, 12, '2031-03-03 08:00')")
    # the import host that the server names is told what came of it
    W = server.mods.core.VelkornWorkerThread
    W.calc_expiry_addresses = "127.0.0.1"
    try:
        ok, no_id = run(server, {"op": "req", "reqtype": "reqCalculateExpiredDate", "gdocid": 70},
                        {"op": "req", "reqtype": "reqCalculateExpiredDate", "gdocid": -1})
    finally:
        W.calc_expiry_addresses = None
    assert (ok["response"]["ReqType"], ok["response"]["Gdocid"]) == ("respOK", 70)
    assert docs.query("SELECT expired FROM sys_doc WHERE gdocid = 70") == [(datetime.datetime(2031, 3, 5, 8, 0),)]
    assert docs.query("SELECT gdocid, taskid, value1 FROM sys_history WHERE taskid = 115") == [(70, 115, "05.03.2031")]
    # no id element for an id that is not above 0: the server has nothing to apply
    assert no_id["response"]["ReqType"] == "respError"
    docs.execute("DELETE FROM sys_arc WHERE arcid = 12")


def test_admin_saves_a_new_user_who_then_logs_in(server, docs):
    name = "neu-tls" if server.tls else "neu-plain"
    _, saved = run(server, login("admin"), {
        "op": "req", "reqtype": "reqSaveAdmin",
        "objects": [{"user": name, "password": "Neu-Geheim-1", "displayname": "Neu \u00c4", "flags": 1}]})
    assert (saved["response"]["ReqType"], saved["response"]["DataString"]) == (
        "respSaveAdmin", "reqSaveAdmin ausgeführt")
    tempid, newid = saved["response"]["Parameter"].split(",")
    (uid, stored, shown), = docs.query("SELECT userid, userpass, displayname FROM sys_user WHERE username = %s",
                                       (name,))
    assert (int(newid), shown, tempid[0], tempid[-1]) == (uid, "Neu \u00c4", "{", "}")
    assert stored.startswith("$pbkdf2-sha256$")
    ok, wrong = run(server, login(name, "Neu-Geheim-1"), login(name, "Neu-Geheim-2"))
    assert (ok["response"]["ReqType"], ok["response"]["UserID"], ok["session"]) == ("respAuth", uid, True)
    assert wrong["response"]["ReqType"] == "respAuthError"


def test_favourite_from_the_client_finds_what_its_criteria_select(server, docs):
    """A favourite the client library sends as search data reaches the
    server's search with its criteria (name, date range, index value, an
    apostrophe in the name) and finds exactly the documents they select."""
    for gdocid, name, day, subject in ((8, "O'Brien Akte", "2026-02-10", "Mahnung"),
                                       (9, "O'Brien Brief", "2026-02-11", "Rechnung"),
                                       (10, "O'Brien alt", "2025-05-01", "Mahnung"),
                                       (11, "OBrien", "2026-02-12", "Mahnung")):
        docs.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docdate) VALUES (%s, 10, %s, %s)",
                     (gdocid, name, day + " 08:00:00"))
        docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", (gdocid, subject))
    found = []
    for w in server.workers:
        real = w.SearchProc

        def spy(sobj, real=real):
            result = real.search(sobj)
            found.append((sobj, sorted(r[0] for r in result[0] or [])))
            return result

        w.SearchProc = serverkit.StandIn(real, search=spy)
    try:
        fav = {"name": "Mahnungen O'Brien", "arcid": [10], "docname": "O'Brien",
               "searchdate": "2026-01-01", "searchdatehigh": "2026-12-31",
               "fields": [{"id": 1, "add": "add_1", "value": "Mahnung"}]}
        _, a = run(server, login(), {"op": "req", "reqtype": "reqSearch", "objects": [{"search": fav}]})
    finally:
        for w in server.workers:
            w.SearchProc = w.SearchProc._real
    assert a["response"]["ReqType"] == "respSearch"
    (sobj, rows), = found
    assert (sobj.name, sobj.docname, sobj.arcid) == ("Mahnungen O'Brien", "O'Brien", 10)
    assert (sobj.searchdate, sobj.searchdatehigh) == (datetime.datetime(2026, 1, 1),
                                                      datetime.datetime(2026, 12, 31))
    assert [(f.id, f.add, f.value) for f in sobj.addfields] == [(1, "add_1", "Mahnung")]
    assert rows == [8]


def test_catalogue_objects_reach_the_client(server, docs):
    """The archives, users and groups of the catalogue requests are objects
    of the client library, with their flags as bits; nothing of an answer is
    left unread."""
    docs.execute("DELETE FROM sys_group")
    docs.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (3, 'Buchhaltung', 'enabled')")
    docs.execute("DELETE FROM sys_groupuser")
    docs.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (3, 4)")
    _, arcs, users, groups = run(server, login("admin"), {"op": "req", "reqtype": "reqReadArchives"},
                                 {"op": "req", "reqtype": "reqReadUsers"},
                                 {"op": "req", "reqtype": "reqReadGroups"})
    assert arcs["response"]["ReqType"] == "respArchives" and arcs["response"]["UnreadData"] == []
    # the archive the administrator has rights in, with those rights
    assert [(o["class"], o["ID"], o["Name"], o["Rights"] > 0) for o in arcs["objects"]] == [
        ("Archive", 10, "Akten", True)]
    assert users["response"]["UnreadData"] == []
    assert sorted((o["class"], o["ID"], o["Name"], o["Flags"]) for o in users["objects"] if o["ID"] in (1, 4)) == [
        ("User", 1, "admin", 9), ("User", 4, "vera", 1)]
    assert all(o["class"] == "User" for o in users["objects"])
    assert groups["response"]["UnreadData"] == []
    assert [(o["class"], o["ID"], o["Name"], o["Flags"]) for o in groups["objects"]] == [("Group", 3, "Buchhaltung", 1)]
