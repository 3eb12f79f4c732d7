"""What a client may write, through the running server: every writing request
against users with no right, list only, read, modify, delete and move rights,
on a document of the archive they hold these rights in and on one of an
archive where they hold none; a refused request leaves the stored rows as
they were.  Then the forged document record (paths, archive, owner,
check-out holder, file data) and the other holes of the same kind."""
import pytest

import vkdb
from serverkit import add_users, mods_fixture, Server, Session, write_profile

db36 = vkdb.database_fixture(36)

# 10: the users' own archive, 11: another one (no rights row), 12: import target
ARCHIVES = ((10, "Eigen"), (11, "Fremd"), (12, "Ziel"))
RIGHTS = {20: None, 21: "list", 22: "list,read", 23: "list,read,modify", 24: "list,read,delete",
          25: "list,read,move"}
USERS = {1: ("admin", "pw-wr-admin")}
USERS.update({uid: ("u%d" % uid, "pw-wr-%d" % uid) for uid in RIGHTS})
OWN, FOREIGN = 7, 30
APREAD = 16384


mods = mods_fixture()


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    x = db36.execute
    add_users(db36, USERS, archives=ARCHIVES)
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0)")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
      "(1, 'Erledigt', 2, 0, 'enabled')")
    for uid, rights in RIGHTS.items():
        if rights:
            x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, %s, %s)", (uid, rights))
        x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (12, %s, 'import')", (uid,))
        # the field rights allow everything: the document right decides
        for arc in (10, 11):
            x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (%s, 1, %s, 'read,modify')",
              (arc, uid))
            x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, rights) VALUES (%s, 1, %s, 'read,modify')",
              (arc, uid))
    home = tmp_path_factory.mktemp("writerights")
    spool = home / "spool"
    spool.mkdir()
    path = write_profile(mods, str(home), db36)
    with open(path, "a") as f:
        f.write("[Scripts]\nuncclientspooler=%s\n" % spool)
    s = Server(mods, str(home), path, workers=2)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def users(server):
    u = {uid: Session(server, *USERS[uid]) for uid in USERS}
    yield u
    for s in u.values():
        s.close()


TABLES = ("sys_doc", "sys_docidx_0", "sys_doctxt", "sys_com", "sys_docxs", "sys_symlink", "sys_history")


def reset(db):
    for t in TABLES:
        db.execute("DELETE FROM %s" % t)
    db.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docstate_0) VALUES "
               "(7, 10, 23, 'Sieben', 0), (30, 11, 1, 'Dreißig', 0)")
    db.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (7, 'alt'), (30, 'alt')")
    # a save's text refresh, which follows its answer, may have added the row again
    db.execute("INSERT INTO sys_doctxt (gdocid, doctags) VALUES (7, 'alt'), (30, 'alt') "
               "ON DUPLICATE KEY UPDATE doctags = VALUES(doctags)")
    db.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (7, 10), (30, 11)")


def stored(db):
    return (db.query("SELECT gdocid, arcid, userid, docname, checkout, docstate_0, doctags FROM sys_doc "
                     "ORDER BY gdocid"),
            db.query("SELECT gdocid, add_1 FROM sys_docidx_0 ORDER BY gdocid"),
            db.query("SELECT gdocid, doctags FROM sys_doctxt ORDER BY gdocid"),
            db.query("SELECT gdocid, `comment` FROM sys_com ORDER BY gdocid"),
            db.query("SELECT gdocid, userid, rights + 0 FROM sys_docxs ORDER BY gdocid, userid"),
            db.query("SELECT gdocid, arcid FROM sys_symlink ORDER BY gdocid, arcid"))


def record(mods, g):
    d = mods.doc.VelkornDocument(gdocid=g)
    d.profile, d.title, d.modified = "demo", "Neu", True
    return d


def field(mods):
    f = mods.doc.VelkornAddfield()
    f.id, f.name, f.value, f.modified = 1, "Betreff", "neu", True
    return f


def state(mods):
    s = mods.doc.VelkornStatefield()
    s.id, s.name, s.value, s.modified = 1, "Erledigt", True, True
    return s


def grantee(mods):
    u = mods.doc.VelkornUser()
    u.id, u.rights = 22, APREAD
    return u


def arc(g):
    return 10 if g == OWN else 11


# request name -> (the right it needs on the document, its fields for document g)
REQUESTS = {
    "reqSave record": ("modify", lambda m, g: dict(gdocid=g, data=[record(m, g)])),
    "reqSave index value": ("modify", lambda m, g: dict(gdocid=g, data=[field(m)])),
    "reqSave state": ("modify", lambda m, g: dict(gdocid=g, data=[state(m)])),
    "reqSaveDocName": ("modify", lambda m, g: dict(parameter=str(g), data="Neu")),
    "reqSaveTags": ("modify", lambda m, g: dict(parameter=str(g), data="neu")),
    "reqAddTag": ("modify", lambda m, g: dict(parameter="neu;%d" % g)),
    "reqCreateCommentary": ("annotate", lambda m, g: dict(gdocid=g, data="Kommentar")),
    "reqShareLayer": ("read", lambda m, g: dict(gdocid=g, data=[grantee(m)])),
    "reqCreateSymbolicLink": ("read", lambda m, g: dict(parameter="%d,%d,12" % (g, arc(g)))),
    "reqMoveSymlink": ("move", lambda m, g: dict(parameter="%d,%d,12" % (g, arc(g)))),
    "reqMoveDoc": ("move", lambda m, g: dict(parameter="%d,%d,12" % (g, arc(g)))),
    "reqDeleteDoc": ("delete", lambda m, g: dict(parameter=str(g))),
}


def allowed(need, uid, g):
    rights = (RIGHTS[uid] or "").split(",") if g == OWN else []
    return need in rights


@pytest.mark.parametrize("name", list(REQUESTS))
def test_rights_matrix(server, users, db36, name):
    need, fields = REQUESTS[name]
    reqtype = name.split()[0]
    for uid in RIGHTS:
        for g in (OWN, FOREIGN):
            reset(db36)
            before = stored(db36)
            a = users[uid].ask(reqtype, **fields(server.mods, g))
            case = (name, RIGHTS[uid], g, a.reqtype, a.data)
            if allowed(need, uid, g):
                assert a.reqtype == "respOK", case
                assert stored(db36) != before, case
            else:
                assert a.reqtype != "respOK", case
                assert stored(db36) == before, case


# ------------------------------------------------------------------ the forged record

PATHS = ("oriloc", "docloc", "extloc", "srcloc")


def test_forged_record_keeps_server_owned_members(server, users, db36, tmp_path):
    """A user who may change his document sends its record back with the paths
    of a foreign file, another archive, owner and check-out holder, forged file
    data and expiry, history for a foreign document: only the title changes."""
    mods, changer = server.mods, users[23]
    reset(db36)
    secret = tmp_path / "secret.con"
    secret.write_text("Pass=geheim\n")
    db36.execute("UPDATE sys_doc SET oriloc = '/store/7.pdf', docloc = '/store/7.tif', extloc = NULL, "
                 "filename = '7.pdf', filetype = 'pdf', sha1 = 'aa', pagecount = 2, expired = '2040-01-01' "
                 "WHERE gdocid = 7")
    cols = "arcid, userid, checkout, oriloc, docloc, extloc, srcloc, filename, filetype, sha1, pagecount, expired"
    kept = db36.query("SELECT %s FROM sys_doc WHERE gdocid = 7" % cols)
    d = changer.ask("reqEdit", gdocid=7).data
    assert changer.ask("reqCancel", gdocid=7).reqtype == "respOK"
    for p in PATHS:
        setattr(d, p, str(secret))
    d.arcid = 11
    d._VelkornBaseObject__arcid = 11
    d.userid, d.user, d.checkout_userid = 1, "admin", 1
    d.filename, d.filetype, d.sha1, d.pages = "secret.con", "con", "bb", 99
    d.expired, d.expired_modified, d.expired_setby = None, True, 0
    entry = mods.doc.VelkornHistory()
    entry.gdocid, entry.taskid, entry.userid, entry.value1 = 30, 900, 1, "fremd"
    d.history = [entry]
    d.title, d.modified = "Neuer Titel", True
    a = changer.ask("reqSave", gdocid=7, data=[d])
    assert (a.reqtype, a.data or "") == ("respOK", "")
    assert db36.query("SELECT %s FROM sys_doc WHERE gdocid = 7" % cols) == kept
    assert db36.query("SELECT docname, modified_userid FROM sys_doc WHERE gdocid = 7") == [("Neuer Titel", 23)]
    assert db36.query("SELECT gdocid FROM sys_history WHERE taskid = 900") == []


def test_index_value_needs_the_document_right(server, users, db36):
    """The field right alone (given to every user on both archives) does not
    open a document: a user without any right there changes nothing."""
    reset(db36)
    for uid in (20, 22):
        a = users[uid].ask("reqSave", gdocid=FOREIGN, parameter=str(OWN), data=[field(server.mods)])
        assert (a.reqtype, a.data) == ("respSaveError", "Keine Berechtigung auf Zusatzfeld Betreff."), uid
    assert db36.query("SELECT gdocid, add_1 FROM sys_docidx_0 ORDER BY gdocid") == [(7, "alt"), (30, "alt")]
    # with the modify right on one of the two: saved there only, reported as partial
    a = users[23].ask("reqSave", gdocid=OWN, parameter=str(FOREIGN), data=[field(server.mods)])
    assert (a.reqtype, a.data) == ("respOK", "Es konnten nicht alle Zusatzfelder gespeichert werden.")
    assert db36.query("SELECT gdocid, add_1 FROM sys_docidx_0 ORDER BY gdocid") == [(7, "neu"), (30, "alt")]


def test_write_right_fills_only_empty_values(server, users, db36):
    reset(db36)
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (11, 21, 'list,read,write')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (31, 11, 'leer')")
    try:
        a = users[21].ask("reqSave", gdocid=31, parameter=str(FOREIGN), data=[field(server.mods)])
        assert (a.reqtype, a.data) == ("respOK", "Es konnten nicht alle Zusatzfelder gespeichert werden.")
        assert db36.query("SELECT gdocid, add_1 FROM sys_docidx_0 ORDER BY gdocid") == [
            (7, "alt"), (30, "alt"), (31, "neu")]
    finally:
        db36.execute("DELETE FROM sys_arcxs WHERE userid = 21 AND arcid = 11")


def test_moves_without_rights_rows_are_refused(server, users, db36):
    """No rights row in the source archive: the refusal, not a server error."""
    reset(db36)
    nobody = users[20]
    for reqtype, param, text in (
            ("reqMoveDoc", "30,11,12", "Sie haben kein Verschiebenrecht im Quellarchiv"),
            ("reqMoveSymlink", "30,11,12", "Sie haben kein Verschiebenrecht im Quellarchiv\n"),
            ("reqDeleteSymbolicLink", "30,11", "Keine Berechtigung auf das Dokument [30]")):
        a = nobody.ask(reqtype, parameter=param)
        assert (a.reqtype, a.data) == ("respError", text), reqtype
    assert stored(db36)[5] == [(7, 10), (30, 11)]


def test_duplicate_inside_one_archive_needs_the_read_right(server, users, db36):
    reset(db36)
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (11, 21, 'list,import')")
    try:
        a = users[21].ask("reqDuplicateDoc", parameter="30,11,11")
        assert a.reqtype == "respDuplicateError" and "Keine Berechtigung auf das Dokument [30]" in a.data
        assert db36.query("SELECT gdocid FROM sys_doc ORDER BY gdocid") == [(7,), (30,)]
    finally:
        db36.execute("DELETE FROM sys_arcxs WHERE userid = 21 AND arcid = 11")


def test_share_layer_needs_the_read_right(server, users, db36):
    reset(db36)
    a = users[21].ask("reqShareLayer", gdocid=OWN, data=[grantee(server.mods)])
    assert (a.reqtype, a.gdocid) == ("respDenied", OWN)
    assert db36.query("SELECT count(*) FROM sys_docxs") == [(0,)]
