"""New administration objects through the running server (several
processes, each request on a new connection, TLS): for every class an
object sent with the id 0, with a negative id or with its id as text is
created under a fresh id of its own, which the answer maps from its
temporary id; two new objects sent with the same id never share a row,
and no index field is ever stored under the id 0."""
import pytest

import vkdb
import serverkit
from serverkit import mods_fixture, Server, write_profile

db36 = vkdb.database_fixture(36, scope="function")
PW = "pw-neu-1"

mods = mods_fixture()


@pytest.fixture
def db(db36):
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin')",
                 (PW,))
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, `type`, flags) VALUES "
                 "(10, 0, 'Akten', 'akten', 1, 1)")
    db36.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
                 "(5, 'Geprüft', 32, 0, 'enabled')")
    return db36


@pytest.fixture
def server(mods, db, tmp_path):
    serverkit.make_certs(str(tmp_path))
    s = Server(mods, str(tmp_path), write_profile(mods, str(tmp_path), db), workers=2)
    assert s.tls
    yield s
    s.stop()


def saved(admin, objects):
    a = admin.ask("reqSaveAdmin", data=objects)
    assert a.reqtype == "respSaveAdmin", a.data
    return dict(pair.split(",", 1) for pair in a.parameter.split(";"))


# Three new objects of each class: two with the id 0 (as a number and as a
# text of digits) and one with a negative id, names in several scripts.
NAMES = ["Müller-Überweisung", "Заявка Ёж", "請求書 ß"]
ID_FORMS = [0, "0", -1]


def fields(mods, again=""):
    return [serverkit.changed(mods.doc.VelkornAddfield, id=i, tempid="{f%d}" % n, name=NAMES[n] + again, type=0,
                              flags=1, add="add_0")
            for n, i in enumerate(ID_FORMS)]


def users(mods, again=""):
    return [serverkit.changed(mods.doc.VelkornUser, id=i, tempid="{u%d}" % n, name="nutzer-%d-%s%s" % (n, NAMES[n], again),
                              displayname=NAMES[n] + again, flags=1)
            for n, i in enumerate(ID_FORMS)]


def groups(mods, again=""):
    return [serverkit.changed(mods.doc.VelkornGroup, id=i, tempid="{g%d}" % n, name=NAMES[n] + again, flags=1)
            for n, i in enumerate(ID_FORMS)]


def states(mods, again=""):
    return [serverkit.changed(mods.doc.VelkornStatefield, id=i, tempid="{s%d}" % n, name=NAMES[n] + again, flags=1)
            for n, i in enumerate(ID_FORMS)]


def archives(mods, again=""):
    # top-level archives and repositories: lgrid 0 is the root
    return [serverkit.changed(mods.doc.VelkornArchive, id=i, tempid="{a%d}" % n, lgrid=0, arcname=NAMES[n] + again,
                              type=n % 2, tblname="t%d" % n if n % 2 else None, flags=1)
            for n, i in enumerate(ID_FORMS)]


ROWS = {
    "fields": ("SELECT addfieldid, displayname FROM sys_addfields", fields),
    "users": ("SELECT userid, username FROM sys_user WHERE userid <> 1", users),
    "groups": ("SELECT groupid, groupname FROM sys_group WHERE groupid <> 0", groups),
    "states": ("SELECT stateid, displayname FROM sys_statefields WHERE stateid <> 5", states),
    "archives": ("SELECT arcid, arcname FROM sys_arc WHERE arcid <> 10", archives),
}


@pytest.mark.parametrize("kind", sorted(ROWS))
def test_new_objects_get_ids_of_their_own(server, mods, db, kind):
    sql, make = ROWS[kind]
    admin = serverkit.Session(server, "admin", PW)
    ids = saved(admin, make(mods))
    assert len(ids) == 3
    new = {t: int(v.split(",")[0]) for t, v in ids.items()}
    assert len(set(new.values())) == 3 and min(new.values()) > 0, ids
    rows = dict(db.query(sql))
    # each object under its own id, with its own name: none overwrote another
    assert sorted(rows.items()) == sorted((new[o.tempid], o.name if kind != "archives" else o.arcname)
                                          for o in make(mods)), rows
    if kind == "users":
        assert {r[0] for r in db.query("SELECT userid FROM sys_groupuser WHERE groupid = 0")} >= set(new.values())
    if kind == "fields":
        for t, v in ids.items():
            fid, table = v.split(",")
            assert db.query("SELECT fieldname, indextableid FROM sys_addfields WHERE addfieldid = %s",
                            (fid,)) == [("add_%s" % fid, int(table))]
            assert db.query("SELECT 1 FROM information_schema.columns WHERE TABLE_SCHEMA = DATABASE() AND "
                            "TABLE_NAME = %s AND COLUMN_NAME = %s", ("sys_docidx_" + table, "add_" + fid))
        assert not db.query("SELECT 1 FROM sys_addfields WHERE addfieldid <= 0 OR fieldname = 'add_0'")
    # a second save of the same kind: again new rows, the first ones kept
    more = saved(admin, make(mods, again=" 2"))
    assert not set(int(v.split(",")[0]) for v in more.values()) & set(new.values())
    assert len(db.query(sql)) == 6
    admin.close()


def test_new_archive_tree_in_one_save(server, mods, db):
    """A new repository with its new archive below it, the archive's rights
    given in the same save: the entries name the new archive by 0 or its
    negative id, the archive its repository by the negative id."""
    doc = mods.doc
    admin = serverkit.Session(server, "admin", PW)
    grant = serverkit.changed(doc.VelkornRights, _VelkornRights__arcid=0, _VelkornRights__userid=1,
                              _VelkornRights__groupid=0, _VelkornRights__rights=1 + 2 + 131072)
    grant2 = serverkit.changed(doc.VelkornRights, _VelkornRights__arcid=-7, _VelkornRights__userid=0,
                               _VelkornRights__groupid=0, _VelkornRights__rights=1)
    repo = serverkit.changed(doc.VelkornArchive, id=-5, tempid="{lager}", lgrid=0, arcname="Lager Süd", type=0,
                             flags=1)
    arc = serverkit.changed(doc.VelkornArchive, id=-7, tempid="{akte}", lgrid=-5, arcname="Akten Äpfel",
                            tblname="aepfel", type=1, flags=1, modified_user=True, rights_list=[grant, grant2])
    top = serverkit.changed(doc.VelkornArchive, id=0, tempid="{oben}", lgrid=0, arcname="Oben Ö", tblname="oben",
                            type=1, flags=1)
    ids = saved(admin, [repo, arc, top])
    lager, akte, oben = int(ids["{lager}"]), int(ids["{akte}"]), int(ids["{oben}"])
    assert db.query("SELECT arcid, lgrid, arcname FROM sys_arc WHERE arcid IN (%s, %s, %s) ORDER BY arcid",
                    (lager, akte, oben)) == sorted([(lager, 0, "Lager Süd"), (akte, lager, "Akten Äpfel"),
                                                    (oben, 0, "Oben Ö")])
    assert sorted(db.query("SELECT arcid, userid, groupid, rights + 0 FROM sys_arcxs")) == [
        (akte, 0, 0, 1), (akte, 1, 0, 1 + 2 + 131072)]
    # the administrator reads his new archive once he has granted himself the rights
    a = admin.ask("reqReadArchives", parameter="no_addfields")
    assert akte in [x.id for x in a.data], [x.id for x in a.data]
    admin.close()


def test_new_lifecycle_rules_by_id_0_and_negative(server, mods, db):
    """Lifecycle rules take their row's id (no tempid comes back): rules
    sent with 0 and with a negative id are each a row of their own."""
    admin = serverkit.Session(server, "admin", PW)
    rules = [serverkit.changed(mods.doc.VelkornDLM, id=i, type=1, fieldid=7, item=item, duration=3, interval="m",
                               prio=2)
             for i, item in ((0, "Müll Ä"), (0, "Σ Akten"), (-4, "請求"))]
    a = admin.ask("reqSaveAdmin", data=rules)
    assert a.reqtype == "respSaveAdmin", a.data
    rows = db.query("SELECT id, item FROM sys_doclifecycle WHERE fieldid = 7 ORDER BY item")
    assert sorted(r[1] for r in rows) == sorted(["Müll Ä", "Σ Akten", "請求"])
    assert len({r[0] for r in rows}) == 3 and min(r[0] for r in rows) > 0
    admin.close()


def test_an_existing_archive_under_itself_stays_refused(server, mods, db):
    admin = serverkit.Session(server, "admin", PW)
    a = admin.ask("reqSaveAdmin", data=[serverkit.changed(mods.doc.VelkornArchive, id=10, lgrid=10,
                                                          arcname="Akten")])
    assert a.reqtype == "respSaveAdminError"
    assert a.data == "Für das Archiv [10] sind inkonsistente Daten geliefert worden. Speichern nicht möglich."
    assert db.query("SELECT lgrid FROM sys_arc WHERE arcid = 10") == [(0,)]
    admin.close()
