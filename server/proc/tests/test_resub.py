"""The workflow processing object and the resubmission rows: construction on
the thread's connections, creation (both schemas), change and deletion, each
write in one transaction that a failure rolls back."""
import datetime
import logging

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors as ve
import velkorn_proc as p
from velkorn_proc import sql

W = p.VelkornWorkflowProcessing
EFA, JE, SUB = 0, 1, 256
DONE, PROGRESS = 4, 2

# 1 anna, 2 bert, 3 carl, 4 dora (disabled); group 10 = bert, carl
USERS = [(1, "anna", "enabled"), (2, "bert", "enabled"), (3, "carl", "enabled"), (4, "dora", "")]
GROUPS = [(10, "zehn", "enabled")]
MEMBERS = [(10, 2), (10, 3)]


@pytest.fixture(scope="module")
def wfdb():
    db = vkdb.fresh_database(36, "resub36")
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_user (userid, username, flags) VALUES (%s, %s, %s)", USERS)
    cur.executemany("INSERT INTO sys_group (groupid, groupname, flags) VALUES (%s, %s, %s)", GROUPS)
    cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", MEMBERS)
    yield db
    db.drop()


@pytest.fixture
def conns(make_profile, wfdb):
    make_profile("wf", wfdb.name)
    make_profile("ohne", wfdb.name)
    cs = p.VelkornConnections("wf", "ohne")
    for c in cs.connections.values():
        c.user, c.password = vkdb.USER, vkdb.PASSWORD
    cs.connections["wf"].create_db_engine(bind_tables=False)   # "ohne" keeps no engine
    cs.connections["wf"].connect_db()
    yield cs
    cs.connections["wf"].dispose_engine()


@pytest.fixture
def wp(conns):
    w = W(conns)
    yield w
    for k, c in w.db.items():
        if k != "main":
            c.close()


@pytest.fixture
def clean(wfdb):
    wfdb.execute("DELETE FROM sys_timer")
    wfdb.execute("DELETE FROM sys_timerhist")
    return wfdb


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="Main.kvqWflowProc")
    return caplog


def user(uid, name=""):
    u = vd.VelkornUser()
    u.id, u.name = uid, name
    return u


def group(gid, *members):
    g = vd.VelkornGroup()
    g.id, g.members = gid, list(members)
    return g


def doc(gdocid=500, cls=vd.VelkornWorkflow, **attrs):
    d = cls()
    d.gdocid = gdocid
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


COLS = "timid, timref, gdocid, groupid, userid_work, userid_shed, status, `date`, alarm, options, info," \
       " `comment`, wfid, required, histid"


def rows(db, gdocid=None, cols=COLS):
    where, args = ("WHERE gdocid = %s", (gdocid,)) if gdocid is not None else ("", None)
    return db.query("SELECT %s FROM sys_timer %s ORDER BY timid" % (cols, where), args)


# ---------------------------------------------------------------- construction

def test_construction(conns, wfdb):
    for bad in (None, conns.main, {"wf": None}):
        with pytest.raises(ve.NoneConError):
            W(bad)
    # own connections: profiles without an engine are left out, "main" is the main one's
    w = W(conns)
    try:
        assert set(w.db) == {"wf", "main"} and w.db["main"] is w.db["wf"]
        assert sql.is_connection(w.db["wf"]) and w.db["wf"].execute("SELECT 1").scalar() == 1
        assert (w.con, w.version, w.name) == (conns, 36, "")
        assert list(vars(w)) == ["mypath", "con", "version", "name", "db"]
    finally:
        w.db["wf"].close()
    # the thread's map: used itself, no connection opened, "main" added to it
    c = conns.main.engine.connect()
    mine = {"wf": c}
    out = conns.main.engine.status()["checked_out"]
    w = W(conns, mine, "Worker-1")
    assert w.db is mine and mine == {"wf": c, "main": c} and w.name == "Worker-1"
    assert conns.main.engine.status()["checked_out"] == out
    other = {"ohne": c}
    assert W(conns, other).db == {"ohne": c}   # the main profile's name missing: no "main"
    c.close()
    # a name that has no connection fails with the map's KeyError
    with pytest.raises(KeyError):
        w.create_resub(doc(profile="ohne"), [user(1)], "s", "t")


def test_autoinc_mode_gives_consecutive_keys(wfdb):
    assert wfdb.query("SELECT @@innodb_autoinc_lock_mode")[0][0] in (0, 1)


# ---------------------------------------------------------------- creation

def test_create_users_and_groups(wp, clean, log):
    date = datetime.datetime(2030, 5, 6, 7, 8, 9, 123456)
    d = doc(required=2)
    ref = wp.create_resub(d, [user(1), "bert", group(10, user(2), 3), "nobody", 99, 1.5], "Betreff", None,
                          wf_ids=[3, 5], controller="anna", date=date)
    got = rows(clean, 500)
    timids = [r[0] for r in got]
    assert ref == timids[0] and len(got) == 4
    alarm = datetime.datetime(2030, 5, 13, 7, 8, 9)
    assert [r[1:] for r in got] == [
        (ref, 500, g, u, 1, 0, date.replace(microsecond=0), alarm, 0, "Betreff", "", "3;5", 2, 0)
        for g, u in [(0, 1), (0, 2), (10, 2), (10, 3)]]
    warnings = [r.getMessage() for r in log.records if r.levelno == logging.WARNING]
    assert warnings == ["Username nobody konnte nicht aufgelöst werden",
                        "Username 99 konnte nicht aufgelöst werden",
                        "Achtung, es wurde kein User oder Gruppenobjekt übergeben (1.5)"]
    assert d.error is False


@pytest.mark.parametrize("controller, shed", [
    ("anna", [1, 1]), (1, [1, 1]), (user(3), [3, 3]), ("nobody", [2, 4]), (99, [2, 4]), (None, [2, 4]),
])
def test_create_controller(wp, clean, controller, shed):
    # 4 is dora: disabled, but a group member still gets her row
    assert wp.create_resub(doc(), [group(10, 2, 4)], "s", "t", controller=controller)
    assert [r[0] for r in rows(clean, 500, "userid_shed")] == shed


def test_create_defaults(wp, clean):
    before = datetime.datetime.now().replace(microsecond=0)
    ref = wp.create_resub(doc(cls=vd.VelkornDocument), [user(2)], None, None, options=None, delta=2)
    (timref, date, alarm, options, info, comment, wfid, required), = rows(
        clean, 500, "timref, `date`, alarm, options, info, `comment`, wfid, required")
    assert timref == ref and before <= date <= datetime.datetime.now()
    assert alarm - date == datetime.timedelta(days=2)
    assert (options, info, comment, wfid, required) == (0, "", "", "0", 0)


@pytest.mark.parametrize("recipients", [[], "anna", ("anna",), None, ["nobody"], [group(10)]])
def test_create_nothing_to_write(wp, clean, recipients):
    d = doc()
    assert wp.create_resub(d, recipients, "s", "t") == 0
    assert rows(clean) == [] and d.error is False


def test_create_refuses_other_objects_and_versions(wp, conns, clean):
    assert wp.create_resub(vd.VelkornUser(), [user(1)], "s", "t") == 0
    for version, created in [(40, True), (37, False), ("36", False)]:
        conns.main.version = version
        assert bool(wp.create_resub(doc(), [user(1)], "s", "t")) is created
    assert len(rows(clean)) == 1


def test_create_subscription_notice(wp, clean):
    first = wp.create_resub(doc(), [2], "alt", "alt", options=SUB)
    wp.create_resub(doc(), [3], "anderer", "x", options=SUB)
    # an open notice of this user and document is refreshed, no row added
    date = datetime.datetime(2031, 1, 2, 3, 4, 5)
    assert wp.create_resub(doc(), [2], "neu", "text", options=SUB, date=date) == first
    got = rows(clean, 500, "timid, userid_work, info, `comment`, `date`, alarm")
    assert got[0] == (first, 2, "neu", "text", date, date + datetime.timedelta(days=7)) and len(got) == 2
    # 257 makes no check
    assert wp.create_resub(doc(), [2], "je", "x", options=SUB | JE) not in (0, first)
    # after the notice is done a new one is made
    clean.execute("UPDATE sys_timer SET status = 4 WHERE timid = %s", (first,))
    again = wp.create_resub(doc(), [2], "wieder", "x", options=SUB)
    assert again not in (0, first) and len(rows(clean, 500)) == 4


def test_create_leaves_rows_of_other_creations(wp, clean):
    # a row of the same document whose reference is still 0 (another
    # creation under way, or one that broke off) keeps it
    clean.execute("INSERT INTO sys_timer (timref, gdocid, userid_work) VALUES (0, 500, 3)")
    stray = clean.query("SELECT LAST_INSERT_ID()")[0][0]
    ref = wp.create_resub(doc(), [user(1), user(2)], "s", "t")
    got = rows(clean, 500, "timid, timref")
    assert got == [(stray, 0), (ref, ref), (ref + 1, ref)]


# ---------------------------------------------------------------- old schema

@pytest.fixture(scope="module")
def db35():
    db = vkdb.fresh_database(35, "resub35")
    db.conn.cursor().executemany("INSERT INTO sys_usr (usr_id, usr_name, Flags) VALUES (%s, %s, %s)",
                                 [(1, "anna", "enabled"), (2, "bert", "enabled")])
    yield db
    db.drop()


def test_create_old_schema(make_profile, db35, log):
    make_profile("alt", db35.name, version=35)
    cs = p.VelkornConnections("alt")
    prof = cs.main
    prof.user, prof.password = vkdb.USER, vkdb.PASSWORD
    prof.create_db_engine(bind_tables=False)
    prof.connect_db()
    w = W(cs)
    try:
        db35.execute("DELETE FROM sys_timer")
        db35.execute("INSERT INTO sys_timer (tim_ref, arc_id, doc_id, usr_id_work) VALUES (0, 30, 7, 2)")
        d = doc(cls=vd.VelkornDocument, arcid=30, _docid=7, title="Rechnung")
        date = datetime.datetime(2030, 1, 2, 3, 4, 5, 999)
        ref = w.create_resub(d, [user(1), "bert", "nobody", 5, group(20, user(1), 2), group(21)], "s", None,
                             controller=2, date=date)
        got = db35.query("SELECT tim_id, tim_ref, arc_id, doc_id, doc_titel, grp_id, usr_id_work, usr_id_shed,"
                         " termin, erinnerung, info, wkommentar, optionen FROM sys_timer ORDER BY tim_id")
        stray, rest = got[0], got[1:]
        assert stray[1] == 0 and ref == rest[0][0]
        plain = datetime.datetime(2030, 1, 2, 3, 4, 5)
        assert [r[1:] for r in rest] == [
            (ref, 30, 7, "Rechnung", g, u, 2, plain, plain + datetime.timedelta(days=7), "s", "", 0)
            for g, u in [(0, 1), (0, 2), (20, 1), (20, 2)]]
        assert "Username nobody konnte nicht aufgelöst werden" in log.text
        # a failing insert ends the call; rows of earlier entries stay
        prof.sys_timer = None
        db35.execute("ALTER TABLE sys_timer DROP COLUMN wkommentar")
        try:
            assert w.create_resub(d, [user(1)], "s", "t") == 0
        finally:
            db35.execute("ALTER TABLE sys_timer ADD COLUMN wkommentar TEXT")
        assert "Fehler beim Anlegen der Wiedervorlagen" in log.text and d.error is False
    finally:
        w.db["alt"].close()
        prof.dispose_engine()


# ---------------------------------------------------------------- change

def step(db, *members, gdocid=500, options=EFA, histid=0, status=0, groupid=10, timref=None, shed=1):
    """Rows of one step; returns their timids (the first is the reference
    unless one is given)."""
    ids = []
    for m in members:
        db.execute("INSERT INTO sys_timer (timref, gdocid, groupid, userid_work, userid_shed, status, `date`,"
                   " alarm, options, info, `comment`, wfid, required, histid) VALUES (%s, %s, %s, %s, %s, %s,"
                   " '2030-01-01 10:00:00', '2030-01-08 10:00:00', %s, 'alt', 'alt', '7', 1, %s)",
                   (timref or 0, gdocid, groupid, m, shed, status, options, histid))
        ids.append(db.query("SELECT LAST_INSERT_ID()")[0][0])
    if timref is None:
        db.execute("UPDATE sys_timer SET timref = %s WHERE timid IN (%s)" % (ids[0], ",".join(map(str, ids))))
    return ids


def resub(timid, options=EFA, tim_ref=None):
    return doc(tim_id=timid, options=options, tim_ref=tim_ref)


def test_change_in_place(wp, clean):
    a, b, c = step(clean, 2, 3, 1)
    other = step(clean, 2, timref=a, histid=9)[0]          # another step of the resubmission
    d = resub(b, options=None)
    when = datetime.datetime(2032, 2, 3, 4, 5, 6)
    assert wp.change_resub(d, "neu", None, user=3, group=10, controller=1, date=when) is True
    assert (d.options, d.tim_ref) == (0, a)
    got = rows(clean, 500, "timid, userid_work, userid_shed, groupid, info, `comment`, `date`, alarm")
    old_alarm = datetime.datetime(2030, 1, 8, 10)
    assert got == [(a, 2, 1, 10, "neu", "", when, old_alarm), (b, 3, 1, 10, "neu", "", when, old_alarm),
                   (c, 1, 1, 10, "neu", "", when, old_alarm),
                   (other, 2, 1, 10, "alt", "alt", datetime.datetime(2030, 1, 1, 10), old_alarm)]
    # each individually: only the current row
    clean.execute("UPDATE sys_timer SET options = 1")
    assert wp.change_resub(resub(b, options=JE, tim_ref=a), "je", "x", user=3, group=10)
    assert [r[0] for r in rows(clean, 500, "info")] == ["neu", "je", "neu", "alt"]


@pytest.mark.parametrize("new, before, after", [
    # in progress for one member: the others' rows are done
    (PROGRESS, [0, 0, 8], [PROGRESS, PROGRESS | DONE, PROGRESS | DONE]),
    # no longer in progress: the others lose bits 2 and 4 and take the new bits
    (8, [PROGRESS | DONE, PROGRESS | DONE | 16, 0], [8, 16 | 8, 8]),
    # status 0: the others' rows leave progress
    (0, [PROGRESS, PROGRESS | DONE | 8, DONE], [0, 8, 0]),
])
def test_change_status_rule(wp, clean, new, before, after):
    ids = step(clean, 2, 3, 1)
    for timid, s in zip(ids, before):
        clean.execute("UPDATE sys_timer SET status = %s WHERE timid = %s", (s, timid))
    assert wp.change_resub(resub(ids[0]), "s", "t", user=2, group=10, status=new)
    assert [r[0] for r in rows(clean, 500, "status")] == after


def test_change_status_each_individually(wp, clean):
    ids = step(clean, 2, 3, options=JE, status=PROGRESS)
    assert wp.change_resub(resub(ids[0], options=JE), "s", "t", user=2, group=10, status=0)
    assert [r[0] for r in rows(clean, 500, "status")] == [0, PROGRESS]


@pytest.mark.parametrize("kwargs, workers, groupid, shed", [
    ({"user": 1, "group": None}, [1], 0, [1]),
    ({"user": user(1), "group": None, "controller": user(3)}, [1], 0, [3]),
    ({"user": 1, "group": 10, "controller": 4}, [2, 3], 10, [4, 4]),      # the group wins over the user
    ({"user": None, "group": group(10, 2, 3)}, [2, 3], 10, [2, 3]),
])
def test_change_recipients(wp, clean, kwargs, workers, groupid, shed):
    a, b = step(clean, 2, 3, histid=5, status=8)
    kept = step(clean, 2, timref=a, histid=0)[0]
    assert wp.change_resub(resub(b, tim_ref=a), status=None, **kwargs) is True
    got = rows(clean, 500)
    new = got[1:]
    assert got[0][0] == kept and all(r[0] > kept for r in new)    # the old rows of the step are gone
    assert [r[4] for r in new] == workers and [r[5] for r in new] == shed
    # the step's values carry over; subject, text and dates take the table defaults
    assert {(r[1], r[2], r[3], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14]) for r in new} == {
        (a, 500, groupid, 8, None, None, 0, None, None, "7", 1, 5)}


def test_change_failures(wp, clean, log):
    a, b = step(clean, 2, 3)
    # nobody to send it to
    d = resub(b)
    assert wp.change_resub(d, "s", "t") is False and d.error == ve.EC_NOUSERORGROUPERROR
    assert [r[0] for r in rows(clean, 500, "info")] == ["alt", "alt"]
    # no rows for the reference
    d = resub(b, tim_ref=4711)
    assert wp.change_resub(d, "s", "t", user=3, group=10) is False and d.error == ve.EC_NORESUBFOUND
    assert "Einträge für tim_ref = 4711 konnten nicht ermittelt werden" in log.text
    # a timid that names no row reaches the caller; nothing is written
    with pytest.raises(KeyError):
        wp.change_resub(resub(999999), "s", "t", user=1)
    # other objects and the old schema: false, error untouched
    d = vd.VelkornUser()
    assert wp.change_resub(d, "s") is False
    wp.con.main.version = 35
    d = resub(b)
    assert wp.change_resub(d, "s", "t", user=1) is False and d.error is False


# ---------------------------------------------------------------- deletion

def test_delete(wp, clean, log):
    # one for all: a done row takes every row and all history entries along
    a, b = step(clean, 2, 3, histid=5)
    clean.execute("UPDATE sys_timer SET status = 4, info = 'Betreff' WHERE timid = %s", (b,))
    clean.execute("INSERT INTO sys_timerhist (histid, timref, userid) VALUES (5, %s, 1), (6, %s, 1), (7, 1, 1)",
                  (a, a))
    # an open row is refused
    d = resub(a)
    assert wp.delete_resub(d) is None and d.result is False
    assert "Die timid %d konnte nicht gefunden werden" % a in log.text
    d = resub(b)
    assert wp.delete_resub(d) is True and (d.result, d.info, d.error) == (False, "Betreff", False)
    assert rows(clean, 500) == [] and clean.query("SELECT histid FROM sys_timerhist ORDER BY histid") == [(6,), (7,)]


def test_delete_each_individually(wp, clean):
    # members 2 and 3 share history entry 5; 3 is done, 2 is not
    a, b = step(clean, 2, 3, options=JE, histid=5)
    c = step(clean, 1, options=JE, histid=6, timref=a)[0]
    clean.execute("UPDATE sys_timer SET status = 4 WHERE timid IN (%s, %s)", (b, c))
    clean.execute("INSERT INTO sys_timerhist (histid, timref, userid) VALUES (5, %s, 1), (6, %s, 1)", (a, a))
    assert wp.delete_resub(resub(b)) is True
    # only the row goes; entry 5 stays because 2's open row still names it
    assert [r[0] for r in rows(clean, 500)] == [a, c]
    assert clean.query("SELECT histid FROM sys_timerhist ORDER BY histid") == [(5,), (6,)]
    # c's entry is named by no remaining row
    assert wp.delete_resub(resub(c)) is True
    assert clean.query("SELECT histid FROM sys_timerhist") == [(5,)]
    # once every row is done, everything goes
    clean.execute("UPDATE sys_timer SET status = 4 WHERE timid = %s", (a,))
    assert wp.delete_resub(resub(a)) is True
    assert rows(clean, 500) == [] and clean.query("SELECT histid FROM sys_timerhist") == []


def test_delete_refusals(wp, clean, log):
    assert wp.delete_resub(vd.VelkornUser()) is None
    log.clear()
    assert wp.delete_resub(resub(None)) is None and log.records == []
    d = resub(1)
    d.version = 35
    assert wp.delete_resub(d) is None and "Version nicht unterstützt 35" in log.text


# ---------------------------------------------------------------- failures inside the transaction

def kill(wfdb):
    def hook(db):
        wfdb.execute("KILL %d" % db.connection_id)
    return hook


def failing(exc):
    def hook(db):
        raise exc
    return hook


OPERATIONAL = sql.OperationalError(1205, "Lock wait timeout exceeded")


@pytest.mark.parametrize("hook, result, error", [
    ("kill", None, ve.EC_NEEDRECONNECT),
    (failing(OPERATIONAL), None, ve.EC_CREATERESUBERROR),
    (failing(RuntimeError("kaputt")), 0, ve.EC_CREATERESUBERROR),
])
def test_create_rolls_back(wp, clean, log, hook, result, error):
    wp._after_first_write = kill(clean) if hook == "kill" else hook
    d = doc()
    assert wp.create_resub(d, [user(1), user(2)], "s", "t") == result
    assert d.error == error and rows(clean) == []
    text = "Fehler bei create_resub" if result == 0 else "Fehler beim Ausführen der Transaction create_resub"
    assert text in log.text


@pytest.mark.parametrize("hook, error", [
    ("kill", ve.EC_NEEDRECONNECT),
    (failing(OPERATIONAL), ve.EC_CHANGERESUBERROR),
    (failing(RuntimeError("kaputt")), ve.EC_CHANGERESUBERROR),
])
@pytest.mark.parametrize("recipient", [{"user": 2, "group": 10}, {"user": 1}])
def test_change_rolls_back(wp, clean, hook, error, recipient):
    ids = step(clean, 2, 3)
    before = rows(clean)
    wp._after_first_write = kill(clean) if hook == "kill" else hook
    d = resub(ids[0])
    assert wp.change_resub(d, "neu", "neu", status=PROGRESS, **recipient) is False
    assert d.error == error and rows(clean) == before


@pytest.mark.parametrize("hook, error", [
    ("kill", ve.EC_NEEDRECONNECT),
    (failing(OPERATIONAL), ve.EC_DELETERESUBERROR),
    (failing(RuntimeError("kaputt")), ve.EC_DELETERESUBERROR),
])
def test_delete_rolls_back(wp, clean, hook, error):
    ids = step(clean, 2, 3, histid=5, status=DONE)
    clean.execute("INSERT INTO sys_timerhist (histid, timref, userid) VALUES (5, %s, 1)", (ids[0],))
    before = rows(clean)
    wp._after_first_write = kill(clean) if hook == "kill" else hook
    d = resub(ids[1])
    assert wp.delete_resub(d) is None
    assert d.error == error and rows(clean) == before
    assert clean.query("SELECT histid FROM sys_timerhist") == [(5,)]
