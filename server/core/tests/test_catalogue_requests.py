"""Catalogue reads, the history read and the outside SQL mapper through the
running server: archive tree and field definitions, users and groups without
passwords, a document's and the profile's history, and the mapper with a
stand-in program."""
import builtins
import os
import stat
import uuid

import pytest

import vkdb
import serverkit
from serverkit import InProcessServer, mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36)

TABLES = ("sys_doc", "sys_arc", "sys_arcxs", "sys_user", "sys_group", "sys_groupuser", "sys_history",
          "sys_addfields", "sys_addfieldxs", "sys_statefields", "sys_statefieldxs", "sys_holiday")
PW = "pw" + uuid.uuid4().hex[:8]


mods = mods_fixture()


@pytest.fixture
def db(db36):
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    for uid, name, flags in ((1, "admin", "enabled,admin"), (4, "vera", "enabled"), (5, "otto", "enabled"),
                             (8, "gone", "deleted")):
        db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)",
                     (uid, name, PW, flags))
    db36.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (1, 'g1', 'enabled'), (2, 'empty', '')")
    db36.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (1, 4), (1, 5)")
    # node 1 holds archive 10; archive 11 stands at the top
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (1, 0, 'Node', 0), (10, 1, 'A', 1), "
                 "(11, 0, 'B', 1)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 'list,read,history'), "
                 "(11, 4, 0, 'list'), (1, 4, 0, 'list')")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, flags) VALUES "
                 "(3, 'add_3', 'Kunde', 2, 'x;y', 'enabled'), (4, 'add_4', 'Frei', 0, NULL, 'enabled')")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (10, 3, 4, 0, 'read')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (100, 10, 4, 'd'), (200, 11, 4, 'e')")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1)
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, db, tmp_path):
    """The server in the test's process, for a translation function of the
    test's own."""
    s = InProcessServer(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=1)
    yield s
    s.stop()


def Session(server, name):
    return serverkit.Session(server, name, PW)


def arcs(answer):
    return sorted((a["id"] if isinstance(a, dict) else a.id) for a in answer.data or [])


# ------------------------------------------------------------------ archive tree and fields

def test_archive_tree_tokens(server, mods):
    vera = Session(server, "vera")
    a = vera.ask("reqReadArchives")
    assert (a.reqtype, a.parameter, a.profile, arcs(a)) == ("respArchives", "xml", "demo", [1, 10, 11])
    a10 = [x for x in a.data if x.id == 10][0]
    assert [(f.add, f.items) for f in a10.addfields] == [("add_3", ["x", "y"])]
    cases = [  # parameter, form, archive ids, items of field add_3
        ("1;asjson;no_fielditems", "json", [1, 10], []),
        (["1", "asjson"], "json", [1, 10], ["x", "y"]),
        (";asjson", "json", [1, 10, 11], ["x", "y"]),
        ("asjsonx;x", "xml", [1, 10, 11], ["x", "y"]),  # whole tokens; a root that is no number: all
        ("1;no_addfields", "xml", [1, 10], None),
    ]
    for param, form, ids, items in cases:
        a = vera.ask("reqReadArchives", parameter=param)
        assert (a.parameter, arcs(a)) == (form, ids), param
        if items is not None:
            a10 = [x for x in a.data if (x["id"] if form == "json" else x.id) == 10][0]
            fields = a10["addfields"] if form == "json" else [vars(f) for f in a10.addfields]
            assert [f.get("items") or [] for f in fields] == [items], param
        elif ids:
            assert all(not (x.addfields or []) for x in a.data), param
    # the rights asked for narrow the tree: archive 11 holds no read right
    want = mods.doc.VelkornRights()
    want.rights = mods.doc.RIGHT_LIST | mods.doc.RIGHT_READ
    assert arcs(vera.ask("reqReadArchives", data=want)) == [1, 10]


def test_field_catalogue_tokens(server, mods):
    vera = Session(server, "vera")
    a = vera.ask("reqReadAddfields", arcid=10)
    assert (a.reqtype, a.parameter, [(f.add, f.items) for f in a.data]) == ("respAddfields", "xml",
                                                                            [("add_3", ["x", "y"])])
    j = vera.ask("reqReadAddfields", parameter="all_fields;asjson")
    assert j.parameter == "json" and sorted(f["add"] for f in j.data) == ["add_3", "add_4"]
    j = vera.ask("reqReadAddfields", arcid=10, parameter="noasjsonatall;no_fielditems")
    assert j.parameter == "json" and [f.get("items") or [] for f in j.data] == [[]]


# ------------------------------------------------------------------ users and groups

def test_users_and_groups_without_passwords(server, mods):
    vera = Session(server, "vera")
    raw = vera.raw("reqReadUsers")
    assert PW.encode() not in raw
    u = mods.xml.xml_to_object(raw.decode())
    assert (u.reqtype, u.parameter) == ("respUsers", "xml")
    assert sorted(x.name for x in u.data) == ["admin", "otto", "vera"]
    assert all(x.password is None for x in u.data)
    raw = vera.raw("reqReadUsers", parameter="xasjsonx")
    assert PW.encode() not in raw
    assert mods.xml.xml_to_object(raw.decode()).parameter == "json"
    raw = vera.raw("reqReadGroups")
    g = mods.xml.xml_to_object(raw.decode())
    assert (g.reqtype, g.parameter) == ("respGroups", "xml")
    assert {x.name: sorted(x.members) for x in g.data} == {"g1": [4, 5], "empty": []}
    # the groups answer writes empty members too
    assert b"<members typ=\"list\" />" in raw and PW.encode() not in raw


# ------------------------------------------------------------------ history

@pytest.fixture
def languages():
    """A translation function that marks the language it translated into."""
    old = builtins.__dict__.get("_")

    def tr(text, lang=None):
        return "[%s]%s" % (lang, text) if lang == "en" else text
    builtins._ = tr
    yield
    if old is None:
        del builtins._
    else:
        builtins._ = old


def history_rows(db):
    rows = [(100, 4, "2024-01-0%d 10:00:00" % (i % 9 + 1), 234, "f%d" % i, None, None) for i in range(5)]
    rows += [(100, 5, "2024-02-01 10:00:00", 227, "Kunde", "leer", None),
             (100, 4, "2024-02-02 10:00:00", 9999, "leer", None, None),
             (100, 4, "2024-02-03 10:00:00", 200, "a", "b", None),
             (0, 1, "2024-03-01 10:00:00", 135, None, None, None),
             (200, 4, "2024-03-02 10:00:00", 234, "other", None, None)]
    for r in rows:
        db.execute("INSERT INTO sys_history (gdocid, userid, tstamp, taskid, value1, value2, value3) "
                   "VALUES (%s, %s, %s, %s, %s, %s, %s)", r)


def test_document_history(inproc, mods, db, languages):
    server = inproc
    history_rows(db)
    vera = Session(server, "vera")
    a = vera.ask("reqHistory", gdocid=100, lang="en")
    assert (a.reqtype, a.gdocid, len(a.data)) == ("respHistory", 100, 8)
    msgs = [(h.taskid, h.msg) for h in a.data[:3]]
    assert msgs == [(200, "[en]Änderung am Dokument gespeichert"), (9999, None),
                    (227, '[en]Zusatzfeld Kunde nach "[en]leer" geändert')]
    assert a.data[1].value1 == "leer"    # no template: the value stays
    # filters; a gdocid token does not widen the read
    a = vera.ask("reqHistory", gdocid=100, parameter="limit:2;offset:3;gdocid:200;base")
    assert [h.value1 for h in a.data] == ["f4", "f3"] and all(h.gdocid == 100 for h in a.data)
    j = vera.ask("reqHistory", gdocid=100, parameter=["asjson", "limit:1"])
    assert (j.parameter, len(j.data)) == ("json", 1)
    for bad in ("base;base", "datefrom:2024-01-01 10:00", "limit:x"):
        assert vera.ask("reqHistory", gdocid=100, parameter=bad).reqtype == "respError", bad
    # no history right on document 200; a denied answer names the document
    d = vera.ask("reqHistory", gdocid=200)
    assert (d.reqtype, d.userid, d.gdocid) == ("respDenied", 0, 200)
    # without a document only an administrator reads
    assert vera.ask("reqHistory").reqtype == "respDenied"


def test_profile_history_for_administrators(server, mods, db):
    history_rows(db)
    admin = Session(server, "admin")
    a = admin.ask("reqHistory")
    assert (a.reqtype, [(h.gdocid, h.taskid) for h in a.data]) == ("respHistory", [(0, 135)])
    assert a.data[0].msg == "Die Konfiguration des Servers wurde neu eingelesen."
    assert len(admin.ask("reqHistory", parameter="gdocid_neg:0").data) == 9
    assert [h.value1 for h in admin.ask("reqHistory", parameter="gdocid:200").data] == ["other"]


# ------------------------------------------------------------------ SQL mapper

STUB = r"""#!/usr/bin/python3
import os, sys, time
args = sys.argv[1:]
assert args[:2] == ["-c", "servervp"] and args[2] == "-s" and args[4] == "--jobdir" and args[6] == "--config", args
section, folder = args[3], args[5]
if section == "fail":
    sys.exit(3)
if section == "slow":
    time.sleep(60)
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.upper() + b"\r\n;" + section.encode("cp1252") + b";" + str(data.count(b"\r\n")).encode())
"""


@pytest.fixture
def mapper(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    prog = home / "kvq_sqlmapper_x64.exe"
    prog.write_text(STUB)
    prog.chmod(prog.stat().st_mode | stat.S_IXUSR)
    (home / "kvq_sqlmapper_x64.ini").write_text("[all]\n")
    temp = tmp_path / "temp"
    temp.mkdir(exist_ok=True)  # the server object has its own "temp" too
    monkeypatch.setitem(os.environ, "velkorn-archiv", str(home))
    monkeypatch.setitem(os.environ, "TMPDIR", str(temp))
    return home, temp


def test_sql_mapper(mods, db, tmp_path, mapper):
    home, temp = mapper
    # the server started with the mapper's installation folder and temporary folder
    folder = tmp_path / "server"
    folder.mkdir()
    server = Server(mods, str(folder), write_profile(mods, str(folder), db), workers=1,
                    settings=("sqlmapper_timeout=2",))
    try:
        sql_mapper(server, mods, home, temp)
    finally:
        server.stop()


def sql_mapper(server, mods, home, temp):
    vera = Session(server, "vera")
    jobs = [["C:\\jobs\\one.job", "a\nb\n\u00e4"], ["/x/two.job", "zwei"], ["other\\one.job", "a\nb\n\u00e4"]]
    a = vera.ask("reqSqlMapper", data=jobs)
    assert a.reqtype == "respSqlMapper", a.data
    # written with CR LF, read back with LF; names as sent; a shared last component shares the file
    one = "A\nB\n\u00e4\n;all;2"   # one cp1252 byte, which upper() leaves
    assert [list(p) for p in a.data] == [["C:\\jobs\\one.job", one], ["/x/two.job", "ZWEI\n;all;0"],
                                         ["other\\one.job", one]]
    a = vera.ask("reqSqlMapper", data=[["j", "x"]], parameter={"section": "a b"})
    assert list(a.data[0]) == ["j", "X\n;a b;0"]
    assert vera.ask("reqSqlMapper", data=[], parameter={"other": 1}).reqtype == "respSqlMapper"
    failed = "Fehler beim Ausführen von kvq_sqlmapper"
    for param in ({"section": "fail"}, {"section": "slow"}):
        e = vera.ask("reqSqlMapper", data=[["j", "x"]], parameter=param)
        assert (e.reqtype, e.userid, e.data) == ("respError", 0, failed), param
    for bad in ("..", "a/.", "C:"):
        assert vera.ask("reqSqlMapper", data=[[bad, "x"]]).data == "Allgemeiner Serverfehler", bad
    os.remove(home / "kvq_sqlmapper_x64.exe")
    assert vera.ask("reqSqlMapper", data=[["j", "x"]]).data == failed
    assert os.listdir(temp) == []
