"""Archives, their rights and their field assignments saved through the
running server: new ids handed back, repositories whose id was replaced and
the archives below them, the lifetime columns with the expiry job, archive
rights and the index-field and state-field assignments with positions,
field rights, history and the archives queued for recalculation (seen by
what their jobs write when a worker of some process has run them)."""
import datetime
import time

import pytest

import vkdb
import serverkit
from serverkit import expiry_job_history, load_mods, mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36, scope="function")
PW = "pw-arc-1"


mods = mods_fixture()


@pytest.fixture
def db(db36):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin'),"
                 " (4, 'vera', %s, 'enabled')", (PW, PW))
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, `type`, flags) VALUES "
                 "(10, 0, 'Akten', 'akten', 1, 1), (11, 0, 'Alt', 'alt', 1, 1), (12, 0, 'Lager', NULL, 0, 1), "
                 "(6, 7, 'Waise', 'w', 1, 1)")   # left below a repository 7 that is gone
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`) VALUES "
                 "(7, 'add_7', 'Frist', 11), (8, 'add_8', 'Nummer', 0)")
    db36.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
                 "(5, 'Geprueft', 32, 0, 'enabled,dlm'), (6, 'Gelesen', 64, 0, 'enabled')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 4, 0, 1)")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (10, 8, 4, 0, 1, 1)")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)
    yield s
    s.stop()


def archive(mods, **kw):
    return serverkit.changed(mods.doc.VelkornArchive, **kw)


def history(db, after=0):
    """The saves' own entries (the jobs' left out), those after the entry `after`."""
    return db.query("SELECT taskid, value1, value2, value3 FROM sys_history WHERE gdocid = 0 AND taskid NOT IN %s "
                    "AND historyid > %%s ORDER BY historyid" % (serverkit.EXPIRY_JOB_TASKS,), (after,))


def lifetime_jobs(db, count):
    """The archives of the lifetime jobs run, once `count` have ended."""
    return sorted(int(r[3]) for r in expiry_job_history(db, count) if r[0] == 131)


def expired(db, gdocid):
    return db.query("SELECT expired FROM sys_doc WHERE gdocid = %s", (gdocid,))[0][0]


def arc_rows(db):
    return {r[0]: r[1:] for r in db.query(
        "SELECT arcid, lgrid, arcname, tblname, flags, backpic, `type`, options, defdocname, duration, `interval` "
        "FROM sys_arc")}


# ------------------------------------------------------------------ archive records

def test_archives_new_changed_and_deleted(server, mods, db):
    # documents whose end of life shows the lifetime each job was given
    db.execute("INSERT INTO sys_doc (gdocid, arcid, docdate) VALUES (501, 10, '2030-01-31'), (502, 20, '2030-01-31')")
    admin = serverkit.Session(server, "admin", PW)
    data = [
        # lgrid, name, flags, letterhead, options, title and a first lifetime
        archive(mods, id=10, lgrid=12, arcname="Akten 2", flags=5, backpic="kopf", options=1, defdocname="Titel",
                duration=3, interval="m", tblname="anders", type=1),
        # a new repository whose client id the server replaces: the archive
        # below it in the same request follows it, the stored row below 7 stays
        archive(mods, id=7, tempid="{r}", lgrid=0, arcname="Neues Lager", flags=1, type=0),
        archive(mods, id=-1, tempid="{a}", lgrid=7, arcname="Neu", tblname="neu", flags=1, type=1, options=3,
                duration=0),
        archive(mods, id=20, lgrid=12, arcname="Zwanzig", tblname="zw", type=1, duration=2, interval="y"),
        # deleted; type and table name of a stored archive never change (the
        # sent type still picks the task ids)
        archive(mods, id=11, lgrid=0, arcname="Alt", flags=3, type=0, tblname="x"),
        archive(mods, id=30, lgrid=30, arcname="Schleife", type=1),             # under itself
        archive(mods, id=10, modified=False, arcname="nicht gespeichert"),
    ]
    a = admin.ask("reqSaveAdmin", data=data)
    assert a.reqtype == "respSaveAdminError"
    assert a.data == "Für das Archiv [30] sind inkonsistente Daten geliefert worden. Speichern nicht möglich."
    assert a.parameter == "{r},13;{a},14"
    rows = arc_rows(db)
    assert rows[10] == (12, "Akten 2", "akten", 5, "kopf", 1, 1, "Titel", 3, "m")   # tblname kept
    assert rows[13] == (0, "Neues Lager", None, 1, None, 0, 0, None, None, None)
    assert rows[14] == (13, "Neu", "neu", 1, None, 1, 3, None, 0, None)
    assert rows[20] == (12, "Zwanzig", "zw", 0, None, 1, 0, None, 2, "y")
    assert rows[11] == (0, "Alt", "alt", 2, None, 1, 0, None, None, None)
    assert rows[6][0] == 7 and 30 not in rows
    assert history(db) == [
        (67, "10", "0", "12"), (65, "10", "Akten", "Akten 2"), (69, "10", "enabled", "enabled,from_ad"),
        (71, "10", "0", "kopf"), (73, "10", "", "Titelpflicht"), (75, "10", "leer", "Titel"),
        (113, "10", "3 m", "Titel"),                      # value3 as the entry before left it
        (78, "13", "Neues Lager", "0"), (80, "13", "enabled", "None"),
        (77, "14", "Neu", "7"), (79, "14", "enabled", "None"), (83, "14", "3", "None"), (113, "14", "0 ", "None"),
        (77, "20", "Zwanzig", "12"), (113, "20", "2 y", "12"),
        (70, "11", "enabled", "deleted"),
    ]
    assert lifetime_jobs(db, 2) == [10, 20]
    assert expired(db, 501) == datetime.datetime(2030, 4, 30) and expired(db, 502) == datetime.datetime(2032, 1, 31)


def test_lifetime_changes(server, mods, db):
    db.execute("UPDATE sys_arc SET duration = 3, `interval` = 'm', defdocname = 'T', backpic = 'b' WHERE arcid = 10")
    db.execute("INSERT INTO sys_doc (gdocid, arcid, docdate) VALUES (501, 10, '2030-01-31')")
    admin = serverkit.Session(server, "admin", PW)
    same = dict(id=10, lgrid=0, arcname="Akten", flags=1, backpic="b", options=0, defdocname="T", type=1)
    # the last column: the end of life of document 501 once the jobs so far have run
    cases = [
        # sent as stored: no history, no job
        (dict(duration=3, interval="m"), [], (3, "m"), 0, None),
        (dict(duration=6, interval="m"), [(114, "10", "3 m", "6 m")], (6, "m"), 1, datetime.datetime(2030, 7, 31)),
        # nothing sent: the columns stay
        (dict(), [], (6, "m"), 1, datetime.datetime(2030, 7, 31)),
        (dict(interval="y"), [], (6, "y"), 1, datetime.datetime(2030, 7, 31)),
        # a duration of 0 clears the unit unless one is sent (the job is given none: no end)
        (dict(duration=0), [(114, "10", "6 y", "0 ")], (0, None), 2, None),
        # stored 0 / NULL: 113, and an interval of none differs from the NULL
        (dict(duration=4), [(113, "10", "4 ", "")], (4, None), 3, None),
        (dict(duration=4), [(114, "10", "4 0", "4 ")], (4, None), 4, None),
    ]
    for sent, hist, stored, njobs, end in cases:
        mark = db.query("SELECT COALESCE(MAX(historyid), 0) FROM sys_history")[0][0]
        a = admin.ask("reqSaveAdmin", data=archive(mods, **same, **sent))
        assert a.reqtype == "respSaveAdmin", sent
        assert history(db, mark) == hist, sent
        assert db.query("SELECT duration, `interval` FROM sys_arc WHERE arcid = 10") == [stored], sent
        assert lifetime_jobs(db, njobs) == [10] * njobs, sent
        assert expired(db, 501) == end, sent
    time.sleep(1)   # no further job comes late
    assert lifetime_jobs(db, 4) == [10] * 4


def test_first_archive_of_an_empty_table(server, mods, db):
    db.execute("DELETE FROM sys_arc")
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=[
        archive(mods, id=-1, tempid="{x}", arcname="Erstes", type=0),
        archive(mods, id=-2, tempid="{y}", lgrid=-1, arcname="Zweites", type=0),
        # 0 is the root: nothing moves under a repository whose client id was 0
        archive(mods, id=0, tempid="{z}", lgrid=2, arcname="Drittes", type=0),
        archive(mods, id=-3, lgrid=0, arcname="Viertes", tblname="v", type=1)])
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{x},1;{y},2;{z},3")
    rows = arc_rows(db)
    assert [rows[i][0] for i in (1, 2, 3, 4)] == [0, 1, 2, 0]
    assert rows[4][2] == "v", rows


# ------------------------------------------------------------------ rights and assignments

def right(mods, **kw):
    return serverkit.changed(mods.doc.VelkornRights, **kw)


def field_right(mods, **kw):
    return serverkit.changed(mods.doc.VelkornFieldRight, **kw)


def with_rights(cls, fid, *entries):
    f = cls()
    f.id = fid
    rights = load_mods().doc.VelkornFieldRights()
    for e in entries:
        rights.add(e)
    f.rights = rights
    return f


def test_rights_and_field_assignments(server, mods, db):
    d = mods.doc
    admin = serverkit.Session(server, "admin", PW)
    new = archive(mods, id=-1, tempid="{n}", lgrid=12, arcname="Neu", tblname="neu", type=1, modified_user=True,
                  modified_statefields=True)
    new.rights_list = [right(mods, arcid=-1, userid=5, rights=2)]
    # a field right of a new archive comes without its negative archive id
    new.statefields = [with_rights(d.VelkornStatefield, 5, field_right(mods, fieldid=5, userid=4, rights=1))]
    old = archive(mods, id=10, modified=False, modified_user=True, modified_addfields=True,
                  modified_statefields=True)
    old.rights_list = [
        right(mods, arcid=10, userid=4, deleted=True),
        right(mods, arcid=10),                                     # neither user nor group: group 0
        right(mods, arcid=10, groupid=3, rights=3),
        right(mods, arcid=10, userid=7, rights=1, modified=False),
        right(mods, arcid=10, userid=4, deleted=True, modified=False),
    ]
    old.addfields = [
        with_rights(d.VelkornAddfield, 7, field_right(mods, arcid=10, fieldid=7, userid=5, fieldpos=2, rights=3),
                    field_right(mods, arcid=10, fieldid=7, rights=0)),
        with_rights(d.VelkornAddfield, 8, field_right(mods, arcid=10, fieldid=8, userid=4, deleted=True),
                    field_right(mods, arcid=10, fieldid=8, userid=9, rights=1, modified=False)),
    ]
    old.statefields = [
        with_rights(d.VelkornStatefield, 5, field_right(mods, arcid=10, fieldid=5, groupid=3, fieldpos=1, rights=7)),
        with_rights(d.VelkornStatefield, 6, field_right(mods, arcid=10, fieldid=6, userid=4, fieldpos=4, rights=1)),
    ]
    # an archive whose flag is off keeps its rows, even for entries marked modified
    untouched = archive(mods, id=11, modified=False)
    untouched.rights_list = [right(mods, arcid=11, userid=4, rights=1)]
    untouched.addfields = [with_rights(d.VelkornAddfield, 8, field_right(mods, arcid=11, fieldid=8, userid=4))]
    # a failing insert of a lifecycle field still queues its archive
    failing = archive(mods, id=6, modified=False, modified_addfields=True)
    failing.addfields = [with_rights(d.VelkornAddfield, 7, field_right(mods, arcid=6, fieldid=7, userid=4,
                                                                      fieldpos=2 ** 40, rights=1))]
    a = admin.ask("reqSaveAdmin", data=[old, new, untouched, failing])
    assert a.reqtype == "respSaveAdminError" and a.parameter == "{n},13"
    assert a.data == "Fehler beim Ändern eines Zusatzfeld-Berechtigungsatzes"
    assert sorted(db.query("SELECT arcid, userid, groupid, rights + 0 FROM sys_arcxs")) == [
        (10, 0, 0, 0), (10, 0, 3, 3), (13, 5, 0, 2)]
    assert sorted(db.query("SELECT arcid, fieldid, userid, groupid, pos, rights + 0 FROM sys_addfieldxs")) == [
        (10, 7, 0, 0, 0, 0), (10, 7, 5, 0, 2, 3)]
    assert sorted(db.query("SELECT arcid, fieldid, userid, groupid, pos, rights + 0 FROM sys_statefieldxs")) == [
        (10, 5, 0, 3, 1, 7), (10, 6, 4, 0, 4, 1), (13, 5, 4, 0, 0, 1)]
    assert [h for h in history(db) if h[0] not in (77,)] == [
        (93, "10", "4", ""), (88, "10", "0", ""), (88, "10", "3", "list,read"),
        (89, "10.7", "5", "read,write"), (90, "10.7", "0", ""), (93, "10", "4", ""),
        (92, "10.5", "3", "read,write,modify"), (91, "10.6", "4", "read"),
        (87, "13", "5", "read"), (91, "13.5", "4", "read"),
    ]
    # the archives of lifecycle fields, each once, in the order first met
    rows = expiry_job_history(db, 1)
    assert [r[:3] for r in rows if r[0] == 128] == [(128, 1, "3")]
    assert [r[2] for r in rows if r[0] == 130] == ["10", "13", "6"]   # none has documents
    assert [r[0] for r in rows] == [128, 130, 130, 130, 129]


def test_no_job_without_lifecycle_fields(server, mods, db):
    d = mods.doc
    admin = serverkit.Session(server, "admin", PW)
    arc = archive(mods, id=10, modified=False, modified_addfields=True, modified_statefields=True)
    arc.addfields = [with_rights(d.VelkornAddfield, 8, field_right(mods, arcid=10, fieldid=8, userid=4, rights=1))]
    arc.statefields = [with_rights(d.VelkornStatefield, 6, field_right(mods, arcid=10, fieldid=6, userid=4))]
    a = admin.ask("reqSaveAdmin", data=arc)
    assert a.reqtype == "respSaveAdmin"
    assert db.query("SELECT pos, rights + 0 FROM sys_addfieldxs WHERE fieldid = 8 AND userid = 4") == [(0, 1)]
    time.sleep(1)
    assert expiry_job_history(db) == []
