"""Index-field values written for a document in another archive
(save_objects of the worker): field rights write and modify, the column
taken from the server's field definition, history entries, and the texts
of failing fields."""
import pytest

import vkdb
from serverkit import mods_fixture, server_object, write_profile

db36 = vkdb.database_fixture(36)


mods = mods_fixture()


@pytest.fixture(scope="module")
def columns(db36):
    db36.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_3 VARCHAR(100) NULL, ADD COLUMN add_4 VARCHAR(100) NULL")
    yield


@pytest.fixture
def worker(mods, db36, columns, tmp_path):
    for t in ("sys_doc", "sys_addfields", "sys_addfieldxs", "sys_docidx_0", "sys_history", "sys_user"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, flags) VALUES (4, 'vera', 'enabled')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (100, 20), (101, 20)")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) "
                 "VALUES (3, 'add_3', 'Kunde', 0, 0, 'enabled'), (4, 'add_4', 'Nummer', 0, 0, 'enabled')")
    # vera may fill field 3 and change field 4 in archive 20
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES "
                 "(20, 3, 4, 0, 'write'), (20, 4, 4, 0, 'modify')")
    srv = server_object(mods, str(tmp_path), write_profile(mods, str(tmp_path), db36))
    return mods.core.VelkornWorkerThread(srv)


def field(mods, fid, value, oldvalue=None, add=None, name=None, modified=True):
    f = mods.doc.VelkornAddfield()
    f.id = fid
    f.add = add or "add_%d" % fid
    f.indextableid = 0
    f.name = name or {3: "Kunde", 4: "Nummer"}.get(fid, "Feld %d" % fid)
    f.value = value
    f.oldvalue = oldvalue
    f.modified = modified
    return f


def run(mods, worker, data, gdocid=100):
    job = mods.xml.create_request(reqtype="reqMoveDoc", profile="demo", userid=4)
    job.data = data
    worker._job = job
    return worker.save_objects(20, gdocid, "vorher;", "hinweis"), job


def stored(db, gdocid=100):
    rows = db.query("SELECT add_3, add_4 FROM sys_docidx_0 WHERE gdocid = %s", (gdocid,))
    return rows[0] if rows else None


def history(db):
    return db.query("SELECT gdocid, userid, taskid, value1, value2, value3 FROM sys_history ORDER BY historyid")


def test_rights_and_history(mods, worker, db36):
    # write right, no value yet: written, task 227; modify right over a value: written, task 215
    (err, msg), job = run(mods, worker, [field(mods, 3, "Meier"), field(mods, 4, "7", oldvalue="6")])
    assert (err, msg) == ("vorher;", "hinweis")
    assert stored(db36) == ("Meier", "7")
    assert history(db36) == [(100, 4, 227, "Kunde", "Meier", ""), (100, 4, 215, "Nummer", "6", "7")]
    # write right over a stored value: refused; unchanged fields and other objects pass silently
    (err, _), _ = run(mods, worker, [field(mods, 3, "Schulz", oldvalue="Meier"), field(mods, 4, "x", modified=False),
                                     mods.doc.VelkornStatefield()])
    assert err == "vorher;Keine Berechtigung auf Zusatzfeld Kunde."
    assert stored(db36) == ("Meier", "7")
    # a single object becomes a one-element list; no data leaves the texts as they are
    (_, _), job = run(mods, worker, field(mods, 4, "8", oldvalue="7"))
    assert isinstance(job.data, list) and stored(db36) == ("Meier", "8")
    assert run(mods, worker, None)[0] == ("vorher;", "hinweis")


def test_column_from_the_definition_and_failures(mods, worker, db36):
    # the client names field 4's column for field 3: the value goes to field 3's column
    (err, _), _ = run(mods, worker, [field(mods, 3, "Meier", add="add_4")], gdocid=101)
    assert err == "vorher;" and stored(db36, 101) == ("Meier", None)
    # attached history is written instead of the standard entry, and consumed
    h = mods.doc.VelkornHistory()
    h.taskid, h.userid, h.value1 = 300, 4, "eigen"
    f = field(mods, 4, "9", oldvalue="8")
    f.history = [h]
    run(mods, worker, [f], gdocid=101)
    assert f.history == [] and history(db36)[-1][:4] == (101, 4, 300, "eigen")
    # two failing fields: their texts one after the other
    (err, _), _ = run(mods, worker, [field(mods, 99, "x", name="Fehlt"), field(mods, 3, "y", oldvalue="Meier")],
                      gdocid=101)
    assert err == "vorher;Das Zusatzfeld Fehlt konnte nicht gespeichert werden.Keine Berechtigung auf Zusatzfeld Kunde."
