"""The worker's access checks on small fixtures: document, field and archive
rights, the read audit, private annotation layers, and the accessibility
request through the running server."""
import datetime
import logging

import pytest

import vkdb
from serverkit import InProcessServer, mods_fixture, Server, server_object, write_profile

db36 = vkdb.database_fixture(36)

TABLES = ("sys_doc", "sys_arcxs", "sys_docxs", "sys_timer", "sys_history", "sys_user", "sys_group",
          "sys_groupuser", "sys_holiday", "sys_addfieldxs", "sys_statefieldxs", "sys_symlink", "sys_annotations")
READ, MODIFY, LOGREAD, APREAD, APWRITE = 2, 4, 65536, 16384, 8192


mods = mods_fixture()


@pytest.fixture(scope="module")
def worker(mods, db36, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("access"))
    srv = server_object(mods, folder, write_profile(mods, folder, db36))
    return mods.core.VelkornWorkerThread(srv)


@pytest.fixture
def data(db36):
    """Empties the tables, then `data(table, rows...)` fills one."""
    for t in TABLES:
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (100, 10), (101, 11), (102, 10)")
    db36.execute("INSERT INTO sys_user (userid, username, flags) VALUES (4, 'vera', 'enabled'), "
                 "(5, 'otto', 'enabled'), (6, 'ida', 'enabled')")
    db36.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (1, 'g1', 'enabled')")

    def add(table, cols, *rows):
        marks = ", ".join(["%s"] * len(cols.split(",")))
        for r in rows:
            db36.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, cols, marks), r)
    return add


def job(mods, worker, **kw):
    kw.setdefault("userid", 4)
    extra = {k: kw.pop(k) for k in ("symbolic_arcid",) if k in kw}
    j = mods.xml.create_request(reqtype="reqTest", profile="demo", **kw)
    for k, v in extra.items():
        setattr(j, k, v)
    worker._job = j
    return j


def today(delta=0):
    d = datetime.date.today() + datetime.timedelta(days=delta)
    return d.isoformat()


# ------------------------------------------------------------------ documents

def test_own_group_and_default_rows(mods, worker, data):
    data("sys_arcxs", "arcid,userid,groupid,rights",
         (10, 4, 0, "list"), (10, 0, 1, "read"), (11, 0, 0, "read,modify"), (11, 5, 0, "read"))
    data("sys_groupuser", "groupid,userid", (1, 4))
    job(mods, worker, gdocid=100)
    r = worker.check_docrights()
    assert (r.rights, r.userlist, r.grouplist) == (1 | READ, [4], [1])
    # no groups: the default row of the archive counts
    job(mods, worker, gdocid=101, userid=6)
    assert worker.check_docrights().rights == READ | MODIFY
    # input that is no number ends at once with the empty object
    for kw in ({"gdocid": None}, {"gdocid": "x"}, {"gdocid": 100, "tim_id": "abc"}):
        job(mods, worker, **kw)
        r = worker.check_docrights()
        assert (r.rights, r.userlist, r.grouplist) == (0, [], [])


@pytest.mark.parametrize("rows,members", [
    # own row, a group's row, a deleted group's row that counts for nothing
    ([(10, 4, 0, "list"), (10, 0, 1, "read"), (10, 0, 2, "modify,mail")], [(1, 4), (2, 4)]),
    # no groups: the archive's default row, not another group's
    ([(10, 0, 0, "read"), (10, 0, 1, "modify")], []),
    # a member of group 0 itself, rows that grant nothing
    ([(10, 0, 0, "modify"), (10, 4, 0, ""), (10, 0, 1, None)], [(0, 4)]),
    # another user's and another archive's rows
    ([(10, 5, 0, "read"), (11, 4, 0, "read")], [(1, 4)]),
])
def test_own_rights_of_the_document_archive_as_the_rights_reader_reads_them(mods, worker, data, db36, rows, members):
    db36.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (2, 'alt', 'deleted'), (0, 'alle', 'enabled')")
    data("sys_arcxs", "arcid,userid,groupid,rights", *rows)
    data("sys_groupuser", "groupid,userid", *members)
    job(mods, worker, gdocid=100)
    # the archive named by the caller goes the profile reader's way
    got, named = worker.check_docrights(), worker.check_docrights(arcid=10)
    assert (got.rights, got.userlist, sorted(got.grouplist)) == \
        (named.rights, named.userlist, sorted(named.grouplist))
    job(mods, worker, gdocid=999)
    r = worker.check_docrights()
    assert (r.rights, r.userlist, r.grouplist) == (0, [], [0])


def test_client_named_archive_counts_only_where_the_document_lives(mods, worker, data):
    # user 4 may do everything in archive 11 and 12, nothing in 10
    data("sys_arcxs", "arcid,userid,groupid,rights", (11, 4, 0, "list,read,modify"), (12, 4, 0, "read"))
    data("sys_symlink", "gdocid,arcid", (100, 12))
    cases = [  # (symbolic_arcid, explicit arcid, expected rights on document 100 of archive 10)
        (11, None, 0),      # forged: another archive's rights do not open the document
        (None, 11, 0),
        (None, 0, 0),       # archive 0 means the own archive
        (12, None, READ),   # a real link archive counts
        (None, 12, READ),
        (None, "12", READ),
    ]
    for sym, arc, want in cases:
        job(mods, worker, gdocid=100, symbolic_arcid=sym)
        assert worker.check_docrights(arcid=arc).rights == want, (sym, arc)
    job(mods, worker, gdocid=100)
    assert worker.check_docrights(arcid="zz").rights == 0


def test_resubmission_grant(mods, worker, data):
    standard = mods.doc.ROLE_STANDARD
    data("sys_timer", "timid,gdocid,userid_work,status", (7, 100, 4, 0), (8, 100, 4, 4), (9, 101, 4, 0),
         (10, 100, 5, 0), (11, 100, 6, 0))
    data("sys_holiday", "userid_src,userid_dst,start,end", (6, 4, today(-1), today(1)))
    cases = [(7, standard), ("7", standard), (8, 0), (9, 0), (10, 0), (11, standard), (0, 0), (-7, 0)]
    for tim, want in cases:
        job(mods, worker, gdocid=100, tim_id=tim)
        assert worker.check_docrights().rights & standard == want, tim


def test_substitutes_only_when_read_or_modify_missing(mods, worker, data):
    data("sys_arcxs", "arcid,userid,groupid,rights", (10, 5, 0, "read,modify,print"))
    data("sys_docxs", "gdocid,arcid,userid,rights", (100, 10, 5, "mail"))
    data("sys_holiday", "userid_src,userid_dst,start,end", (5, 4, today(-1), today(1)))
    job(mods, worker, gdocid=100)
    r = worker.check_docrights()
    assert r.read and r.modify and r.docprint and r.mail and 5 in r.userlist
    # once the caller holds read and modify himself, nothing is read for the colleague
    data("sys_arcxs", "arcid,userid,groupid,rights", (10, 4, 0, "read,modify"))
    r = worker.check_docrights()
    assert (r.docprint, r.userlist) == (False, [4])
    # the variant counts document grants and substitutes always
    assert worker.check_docrights2().rights == READ | MODIFY | 32 | 16
    job(mods, worker, gdocid=999)
    assert worker.check_docrights2().rights == 0


@pytest.mark.parametrize("start,end", [(0, 0), (-1, 0), (0, 1), (-2, -1), (1, 2)])
def test_substitutes_of_today_as_the_holiday_reader_finds_them(mods, worker, data, start, end):
    data("sys_arcxs", "arcid,userid,groupid,rights", (10, 5, 0, "read,modify"))
    data("sys_holiday", "userid_src,userid_dst,start,end", (5, 4, today(start), today(end)))
    job(mods, worker, gdocid=100)
    got, named = worker.check_docrights(), worker.check_docrights(arcid=10)
    assert (got.rights, got.userlist) == (named.rights, named.userlist)
    assert got.read == (start <= 0 <= end)


# ------------------------------------------------------------------ fields and archives

def test_field_rights(mods, worker, data):
    data("sys_addfieldxs", "arcid,fieldid,userid,groupid,rights",
         (10, 1, 4, 0, "modify"), (10, 1, 0, 1, "read"), (10, 1, 0, 0, "write"), (11, 1, 4, 0, "write"),
         (10, 2, 0, 0, "write"), (10, 3, 5, 0, "read"), (12, 1, 4, 0, "write"))
    data("sys_statefieldxs", "arcid,fieldid,userid,groupid,rights", (10, 1, 4, 0, "read,modify"))
    data("sys_groupuser", "groupid,userid", (1, 4))
    data("sys_symlink", "gdocid,arcid", (100, 12))
    j = job(mods, worker)
    assert worker.check_addfieldrights(1) is None
    assert worker.check_addfieldrights(1, arcid=10).rights == 5      # user row + group row, no default
    assert worker.check_addfieldrights(1, gdocid=100).rights == 5    # the document's archive
    assert worker.check_addfieldrights(2, arcid=10).rights == 0      # default row only without groups
    assert worker.check_statefieldrights(1, gdocid=100).rights == 5
    j.userid = 6
    assert worker.check_addfieldrights(2, arcid=10).rights == 2
    # substitute: user 5's row counts for user 4 during the holiday
    data("sys_holiday", "userid_src,userid_dst,start,end", (5, 4, today(-1), today(1)))
    j.userid = 4
    assert worker.check_addfieldrights(3, arcid=10).rights == 1
    # archives the document does not live in are dropped; link archives count
    # where his archive entries let him read the document
    j.fields_arcid = 11
    assert worker.check_addfieldrights(1, gdocid=100).rights == 5
    j.symbolic_arcid = 12
    assert worker.check_addfieldrights(1, gdocid=100).rights == 5
    data("sys_arcxs", "arcid,userid,groupid,rights", (12, 4, 0, "list"))
    assert worker.check_addfieldrights(1, gdocid=100).rights == 5
    data("sys_arcxs", "arcid,userid,groupid,rights", (12, 0, 1, "read"))
    assert worker.check_addfieldrights(1, gdocid=100).rights == 7
    j.symbolic_arcid, j.fields_arcid = None, " 12"
    assert worker.check_addfieldrights(1, gdocid=100).rights == 7
    j.fields_arcid = j.symbolic_arcid = None
    j.arcid = 11      # forged request archive: the query by document takes over
    assert worker.check_addfieldrights(1, gdocid=100).rights == 5
    assert worker.check_addfieldrights(1, arcid=11, gdocid=100).rights == 5
    # without a document only the named archive counts
    j.fields_arcid = 10
    assert worker.check_addfieldrights(1, arcid=11).rights == 2


def test_arcright_ignores_substitutes(mods, worker, data):
    data("sys_arcxs", "arcid,userid,groupid,rights", (10, 5, 0, "read"), (10, 4, 0, "list"))
    data("sys_holiday", "userid_src,userid_dst,start,end", (5, 4, today(-1), today(1)))
    j = job(mods, worker, arcid=10)
    assert [r.rights for r in worker.check_arcright()] == [1]
    j.arcid = None
    assert worker.check_arcright() == []


# ------------------------------------------------------------------ read audit

def test_read_audit(mods, worker, data, db36):
    data("sys_arcxs", "arcid,userid,groupid,rights", (10, 4, 0, "read,logread"), (10, 7, 0, "read,logread"))

    def entries():
        return db36.query("SELECT userid, value1 FROM sys_history WHERE taskid = 220 ORDER BY historyid")

    job(mods, worker, gdocid=102, userid=5)
    worker.check_logread()            # no logread right: nothing
    assert entries() == []
    job(mods, worker, gdocid=102)
    worker.check_logread()
    worker.check_logread()
    assert entries() == [(4, "vera")]
    # an entry of the same day of an earlier month does not count
    db36.execute("UPDATE sys_history SET tstamp = tstamp - INTERVAL 1 MONTH")
    worker.check_logread()
    assert entries() == [(4, "vera"), (4, "vera")]
    # a reader without a user row: every read is written
    job(mods, worker, gdocid=102, userid=7)
    worker.check_logread()
    worker.check_logread()
    assert entries()[-2:] == [(7, "Userid: 7"), (7, "Userid: 7")]


# ------------------------------------------------------------------ private layers

def test_private_layers(mods, worker, data, db36):
    data("sys_annotations", "gdocid,layer,page,iev", (100, 4, 2, b"own2"), (100, 4, 1, b"own1"),
         (100, 5, 1, b"otto"), (100, 6, 1, b"ida"), (100, 9, 1, b"nine"))
    data("sys_docxs", "gdocid,arcid,userid,src_userid,rights", (100, 10, 4, 6, "apread,apwrite"),
         (100, 10, 4, 9, "apwrite"), (100, 10, 4, 5, "apread"))
    job(mods, worker, gdocid=100)
    doc = mods.doc.VelkornDocument()
    loaded = mods.doc.VelkornAnnotation()
    doc.annotations = [loaded]
    right = mods.doc.VelkornRights()
    right.rights = READ
    worker.add_private_annotations(doc, right)
    got = [(a.layer, a.page, a.rights) for a in doc.annotations[1:]]
    order = db36.query("SELECT src_userid FROM sys_docxs ORDER BY docxsid")
    shared = [(u, 1, {6: APREAD | APWRITE, 5: APREAD}[u]) for (u,) in order if u != 9]
    assert got == [(4, 1, 2121728), (4, 2, 2121728)] + shared
    assert loaded.rights == READ and right.apread
    # nothing of his own, a grant without private read: the flag stays down
    db36.execute("DELETE FROM sys_annotations WHERE layer IN (4, 5, 6)")
    job(mods, worker, gdocid=100)
    doc.annotations = []
    right = mods.doc.VelkornRights()
    worker.add_private_annotations(doc, right)
    assert doc.annotations == [] and not right.apread


# ------------------------------------------------------------------ through the server

def start(cls, mods, db36, tmp_path):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', 'pw-acc', "
                 "'enabled,admin')")
    return cls(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36), workers=1)


@pytest.fixture
def server(mods, db36, data, tmp_path):
    s = start(Server, mods, db36, tmp_path)
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, db36, data, tmp_path):
    """The server in the test's process, for a change of its table of users."""
    s = start(InProcessServer, mods, db36, tmp_path)
    yield s
    s.stop()


def accessible(server, mods, data):
    """Documents and a login of admin; ask(param) sends reqAccessable on a
    new connection and returns the answer."""
    data("sys_doc", "gdocid,arcid", (10, 1), (11, 2), (12, 1), (7, 1), (20, 2))
    data("sys_arcxs", "arcid,userid,groupid,rights", (1, 1, 0, "read"), (3, 1, 0, "read"))
    data("sys_symlink", "gdocid,arcid", (20, 3))
    login = server.client()
    login.send(reqtype="reqAuthenticate", profile="demo", parameter="admin", data="pw-acc")
    a = login.answer()
    assert a.reqtype == "respAuth", a.data
    sid = mods.base.VelkornBaseCon._veldecrypt(None, a.sessionid)

    def ask(param):
        c = server.client()
        try:
            c.send(reqtype="reqAccessable", profile="demo", userid=a.userid, sessionid=sid, parameter=param)
            return c.answer()
        finally:
            c.close()
    ask.login, ask.userid = login, a.userid
    return ask


def test_accessibility_request(server, mods, data):
    ask = accessible(server, mods, data)
    cases = [("10:1;11:1;12:2", "10:1;12:2"), ("007:3", "007:3"), ("10:1;10:1", "10:1;10:1"),
             ("11:3", ""),          # forged link archive
             ("20:3", "20:3"),      # real link archive
             (None, "")]
    for param, want in cases:
        r = ask(param)
        assert (r.reqtype, r.parameter or "") == ("respAccessable", want), param
    for bad in ("10:1;", "10", "10:1:2", "x:1", "10: 1x"):
        assert ask(bad).reqtype == "respError", bad
    ask.login.close()


def test_a_user_gone_from_the_table_of_users_gets_nothing_listed(inproc, mods, data):
    ask = accessible(inproc, mods, data)
    assert ask("10:1").parameter == "10:1"
    with mods.core.VelkornLoginThread.authlock:
        inproc.srv.user["demo"].pop(ask.userid)
    r = ask("10:1")
    assert (r.reqtype, r.parameter or "") == ("respAccessable", "")
    ask.login.close()


# ------------------------------------------------------------------ resubmission flags

def test_resubmission_flags_rebuilt(mods, worker, data, db36, caplog):
    login = mods.core.VelkornLoginThread(worker.kvqserver)
    db36.execute("DELETE FROM sys_doc")
    data("sys_doc", "gdocid,arcid,docstate_0", (1, 10, 1), (2, 10, 3), (3, 10, 0), (4, 10, 2), (5, 10, 1))
    data("sys_timer", "gdocid,userid_work,status", (3, 4, 0), (3, 5, 1), (4, 4, 0), (5, 4, 4), (99, 4, 0))
    caplog.set_level(logging.DEBUG)
    login.clear_state("demo")
    assert db36.query("SELECT gdocid, docstate_0 FROM sys_doc ORDER BY gdocid") == [
        (1, 0), (2, 2), (3, 1), (4, 3), (5, 0)]
    assert "Status 1 aktualisiert." in caplog.text
    # a failure after the reset leaves every flag as it was
    db36.execute("ALTER TABLE sys_timer RENAME TO sys_timer_x")
    try:
        login.clear_state("demo")
    finally:
        db36.execute("ALTER TABLE sys_timer_x RENAME TO sys_timer")
    assert db36.query("SELECT gdocid, docstate_0 FROM sys_doc ORDER BY gdocid") == [
        (1, 0), (2, 2), (3, 1), (4, 3), (5, 0)]
    assert "Fehler beim Zurücksetzen des Status 1" in caplog.text
