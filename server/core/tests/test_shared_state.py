"""What one server process changes, every other one serves at once: each
kind of state that a process keeps read (server/README.md, "State shared
between processes") changed through one connection and read back through
connections that every process of the launcher serves."""
import pytest

import imagekit
import vkdb
from serverkit import (add_users, changed, home_fixture, mods_fixture, read_answer, Server, Session,
                       storage_profile, upload)

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-ss-admin"), 4: ("vera", "pw-ss-vera")}

mods = mods_fixture()
home = home_fixture("shared", "store/rs", "store/nrs", "spool")


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS, archives=((10, "Akten"),))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify,move,import'), "
                 "(10, 1, 'list,read,modify,move,import')")
    # the rights of the field that the administrator is going to add (the first id)
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 1, 4, 'read,modify')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 10, 'Sieben')")
    # each worker's own rendering engine: its previews lie in the one preview folder of all processes
    s = Server(mods, str(home), storage_profile(mods, home, db36, "rs", "nrs"), workers=2, remote_renderer=False)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def users(server):
    u = {uid: Session(server, *USERS[uid]) for uid in USERS}
    yield u
    for s in u.values():
        s.close()


def on_every_process(server, session, reqtype, read=None, **kw):
    """The answers to `reqtype` of `session` on twice as many connections as
    there are processes, all held open until the last has its answer, so
    that each process serves some (new connections go to the process with
    the fewest)."""
    clients = [server.client() for _ in range(2 * server.processes)]
    try:
        out = []
        for c in clients:
            req = server.mods.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid, **kw)
            req._kvqReq__reqtype = reqtype
            c.send_obj(req)
            out.append(read(c) if read else c.answer(timeout=60))
        return out
    finally:
        for c in clients:
            c.close()


def test_an_index_field_the_administrator_adds_is_saved_and_read_on_every_process(server, users, db36, mods):
    admin, vera = users[1], users[4]
    # every process has read the document (and so the index tables) before
    assert {a.reqtype for a in on_every_process(server, vera, "reqDoc", gdocid=7, parameter="base;fields")} == \
        {"respDoc"}
    new = changed(mods.doc.VelkornAddfield, id=-1, tempid="{f}", name="Kunde", type=0, flags=1)
    a = admin.ask("reqSaveAdmin", data=[new])
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{f},1,0"), a.data
    for i in range(2 * server.processes):
        # a save on one connection, its reading on the next
        f = mods.doc.VelkornAddfield()
        f.id, f.name, f.value, f.modified = 1, "Kunde", "Kunde %d" % i, True
        a = vera.ask("reqSave", gdocid=7, data=[f])
        assert a.reqtype == "respOK", (i, a.data)
        doc = vera.ask("reqDoc", gdocid=7, parameter="base;fields").data
        assert {f.id: f.value for f in doc.fields.values()}[1] == "Kunde %d" % i
    # read on every process at once
    answers = on_every_process(server, vera, "reqDoc", gdocid=7, parameter="base;fields")
    assert [{f.id: f.value for f in a.data.fields.values()}.get(1) for a in answers] == \
        ["Kunde %d" % (2 * server.processes - 1)] * len(answers)
    # a definition's change (its name) is read by every process: definitions are read per request
    a = admin.ask("reqSaveAdmin", data=[changed(mods.doc.VelkornAddfield, id=1, name="Kundin", type=0, flags=1)])
    assert a.reqtype == "respSaveAdmin", a.data
    answers = on_every_process(server, vera, "reqDoc", gdocid=7, parameter="base;fields")
    assert [{f.id: f.name for f in a.data.fields.values()}.get(1) for a in answers] == ["Kundin"] * len(answers)


def test_field_definitions_changed_beside_the_server_are_read_on_every_process(server, users, db36):
    """Each process keeps the field objects it built from a set of definition
    rows; the rows themselves are read by every load, so a definition or
    access row changed by anybody is served at once by every process."""
    vera = users[4]
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items)"
                 " VALUES (50, 'add_50', 'Alt', 11, 'a;b')")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 50, 4, 'read')")

    def seen():
        answers = on_every_process(server, vera, "reqDoc", gdocid=7, parameter="base;fields")
        assert {a.reqtype for a in answers} == {"respDoc"}
        return {(f.name, tuple(f.items)) if f else None
                for f in (a.data.fields.get("add_50") for a in answers)}

    try:
        # twice: the second time every process copies what it built the first
        assert seen() == seen() == {("Alt", ("a", "b"))}
        db36.execute("UPDATE sys_addfields SET displayname = 'Neu', items = 'a;b;c' WHERE addfieldid = 50")
        assert seen() == {("Neu", ("a", "b", "c"))}
        db36.execute("UPDATE sys_addfieldxs SET rights = '' WHERE fieldid = 50")
        assert seen() == {None}
    finally:
        db36.execute("DELETE FROM sys_addfieldxs WHERE fieldid = 50")
        db36.execute("DELETE FROM sys_addfields WHERE addfieldid = 50")


def test_a_state_field_in_a_new_column_is_saved_and_read_on_every_process(server, users, db36, mods):
    admin, vera = users[1], users[4]
    db36.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, rights) VALUES (10, 100, 4, 'read,modify')")
    # every process has read the document (and so the document table) before
    on_every_process(server, vera, "reqDoc", gdocid=7, parameter="base;fields")
    new = changed(mods.doc.VelkornStatefield, id=100, tempid="{s}", name="Geprüft", flags=1)
    a = admin.ask("reqSaveAdmin", data=[new])
    assert (a.reqtype, a.parameter) == ("respSaveAdmin", "{s},100,1"), a.data   # a new column docstate_1
    for i in range(2 * server.processes):
        s = mods.doc.VelkornStatefield()
        s.id, s.name, s.value, s.modified = 100, "Geprüft", i % 2 == 0, True
        a = vera.ask("reqSave", gdocid=7, data=[s])
        assert a.reqtype == "respOK", (i, a.data)
        doc = vera.ask("reqDoc", gdocid=7, parameter="base;fields").data
        assert doc.statefields["Geprüft"].value is (i % 2 == 0), i


def test_a_replaced_preview_is_served_new_on_every_process(server, users, db36, home, mods):
    vera = users[4]

    def save_preview(body):
        first, final, _ = upload(server, vera, [body], gdocid=7, filename=None, reqtype="reqSavePreview",
                                 datatype=".pdf")
        assert (final.reqtype, final.data) == ("respOK", "reqSavePreview ausgeführt")

    def preview(c):
        return read_answer(mods, c.sock, timeout=30)[1]

    save_preview(b"PDF-old")
    # every process has the old preview in its file cache
    assert on_every_process(server, vera, "reqPreview", preview, gdocid=7) == [b"PDF-old"] * (2 * server.processes)
    save_preview(b"PDF-new")                                    # the same size
    assert on_every_process(server, vera, "reqPreview", preview, gdocid=7) == [b"PDF-new"] * (2 * server.processes)


def test_a_page_image_follows_its_replaced_source_on_every_process(server, users, db36, home):
    vera = users[4]
    (home / "store" / "rs" / "8.tif").write_bytes(imagekit.tiff_bytes(1, 1, 1))
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc) VALUES (8, 10, 'Acht', %s)",
                 ("%velkorn-archiv%\\store\\rs\\8.tif",))

    def display_file(size):
        """A new display file (a page of `size` pixels square) through one connection."""
        first, final, _ = upload(server, vera, [imagekit.tiff_bytes(1, size, size)], gdocid=8, filename=None,
                                 reqtype="reqSavePreview", datatype=".tif")
        assert (final.reqtype, final.data) == ("respOK", "reqSavePreview ausgeführt")

    def image(c):
        head, data = read_answer(server.mods, c.sock, timeout=60)
        assert head.reqtype == "respImg", head.data
        return data

    def images():
        return set(on_every_process(server, vera, "reqImg", image, gdocid=8, parameter={"page": 0}))

    display_file(2)
    before = images()
    assert len(before) == 1                      # one preview, made once and served by every process
    display_file(3)                              # the same file written anew
    after = images()
    assert len(after) == 1 and after != before


def test_an_archive_the_administrator_creates_takes_documents_on_every_process(server, users, db36, mods):
    admin = users[1]

    def moves_everywhere(new):
        there, back = "7,10,%d" % new, "7,%d,10" % new
        moves = on_every_process(server, admin, "reqMoveDoc", parameter=there)
        # the first move takes it there; each later one finds it there
        # already, never a missing target archive
        assert all(m.data != "Zielarchiv [%d] nicht vorhanden." % new for m in moves), [m.data for m in moves]
        assert db36.query("SELECT arcid FROM sys_doc WHERE gdocid = 7") == [(new,)]
        for _ in range(server.processes):
            assert admin.ask("reqMoveDoc", parameter=back).reqtype == "respOK"
            assert admin.ask("reqMoveDoc", parameter=there).reqtype == "respOK"
        assert admin.ask("reqMoveDoc", parameter=back).reqtype == "respOK"

    # every process has read the archive table before the new archives
    on_every_process(server, admin, "reqReadArchives")
    # made by the administration save, its rights given in the database
    arc = changed(mods.doc.VelkornArchive, id=-1, tempid="{a}", lgrid=0, arcname="Neu", tblname="neu", flags=1,
                  type=1)
    a = admin.ask("reqSaveAdmin", data=[arc])
    assert a.reqtype == "respSaveAdmin", a.data
    new = int(a.parameter.split(",")[1])
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (%s, 1, 'list,read,modify,move,import')",
                 (new,))
    moves_everywhere(new)
    # made in the database alone, as docs/administration.md shows
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, flags, type) VALUES (77, 0, 'Erledigt', "
                 "'erledigt', 1, 1)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (77, 1, 'list,read,modify,move,import')")
    moves_everywhere(77)


def test_a_user_made_administrator_is_one_on_every_process(server, users, db36, mods):
    admin, vera = users[1], users[4]

    def vera_administers():
        answers = on_every_process(server, vera, "reqSaveAdmin", data=[])
        return {a.reqtype for a in answers}

    # every process has vera's user read as she is now
    assert vera_administers() == {"respSaveAdminError"}
    a = admin.ask("reqSaveAdmin", data=[changed(mods.doc.VelkornUser, id=4, name="vera", flags=1 | 8)])
    assert a.reqtype == "respSaveAdmin", a.data
    assert vera_administers() == {"respSaveAdmin"}
    a = admin.ask("reqSaveAdmin", data=[changed(mods.doc.VelkornUser, id=4, name="vera", flags=1)])
    assert a.reqtype == "respSaveAdmin", a.data
    assert vera_administers() == {"respSaveAdminError"}


def test_a_field_whose_type_the_administrator_changes_reads_right_on_every_process(server, users, db36, mods):
    """Each process keeps the statement that reads a document's index
    fields; the administrator's type change alters the column under it on
    one process, and the kept statements of every other one follow it."""
    admin, vera = users[1], users[4]
    new = changed(mods.doc.VelkornAddfield, id=-1, tempid="{m}", name="Menge", type=0, flags=1)
    a = admin.ask("reqSaveAdmin", data=[new])
    assert a.reqtype == "respSaveAdmin", a.data
    fid = int(a.parameter.split(",")[1])
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, %s, 4, 'read,modify')",
                 (fid,))
    f = mods.doc.VelkornAddfield()
    f.id, f.name, f.value, f.modified = fid, "Menge", "42", True
    assert vera.ask("reqSave", gdocid=7, data=[f]).reqtype == "respOK"

    def values():
        answers = on_every_process(server, vera, "reqDoc", gdocid=7, parameter="base;fields")
        return [{f.id: f.value for f in a.data.fields.values()}.get(fid) for a in answers]

    assert values() == ["42"] * (2 * server.processes)      # kept by every process now
    a = admin.ask("reqSaveAdmin", data=[changed(mods.doc.VelkornAddfield, id=fid, name="Menge", type=6, flags=1)])
    assert a.reqtype == "respSaveAdmin", a.data
    assert db36.query("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                      "TABLE_NAME = 'sys_docidx_0' AND COLUMN_NAME = %s", ("add_%d" % fid,)) == [("bigint",)]
    assert values() == [42] * (2 * server.processes)
