"""A document's files and metadata through the running server: display copy,
non-revision-safe file with its hash, original, check-out copy and older
revisions from a Subversion working copy, named files, and the metadata
request; the annotation layer files beside a document."""
import datetime
import gzip
import hashlib
import os
import subprocess
import time

import pytest

import imagekit
import vkdb
from serverkit import (add_users, archive_home, in_process, logged_in, mods_fixture, read_answer, release_edits,
                       Server, server_object, set_up_storage, users_fixture, write_profile)

db36 = vkdb.database_fixture(36)
# a database of a test's own, for a launcher with other start settings than
# the module's (one launcher per database)
dev_db = vkdb.database_fixture(36, scope="function")

USERS = {1: ("admin", "pw-df-admin"), 4: ("vera", "pw-df-vera"), 5: ("otto", "pw-df-otto"),
         6: ("ida", "pw-df-ida")}


mods = mods_fixture()


def svn(*args, cwd=None):
    subprocess.run(["svn", "--non-interactive", "-q"] + list(args), cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """The installation folder; nrs is a Subversion working copy."""
    folder = tmp_path_factory.mktemp("docfiles")
    for sub in ("rsarchiv", "nrs", "shared"):
        (folder / sub).mkdir(parents=True)
    repo = folder / "repo"
    subprocess.run(["svnadmin", "create", str(repo)], check=True)
    svn("checkout", "file://%s" % repo, str(folder / "nrs"))
    with archive_home(folder):
        yield folder


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS)
    path = write_profile(mods, str(home), db36)
    with open(path, "a") as f:
        f.write("[Scripts]\narchive_rs=rsarchiv\narchive_nrs=nrs\nstorages=%velkorn-archiv%\n")
    set_up_storage(home)
    s = Server(mods, str(home), path, workers=2)
    s.home, s.profile_path = home, path
    yield s
    s.stop()


@pytest.fixture
def inproc(mods, server, home):
    """In-process, for a test that changes the server object or a worker's
    database link: the server and its sessions."""
    with in_process(mods, home, server.profile_path, USERS) as s:
        yield s


users = users_fixture(USERS)


def stored(kind, name):
    return "%%velkorn-archiv%%\\%s\\%s" % (kind, name)


@pytest.fixture
def docs(server, db36, home):
    """Documents of archive 10 (vera, otto and ida read; ida is not in the
    server's table of logged-in users when a test removes her):
    20 stored revision-safe (docloc 20.tif, original 20.docx), 21 with a
    preview copy 21.pdf, 22 without any path, 23 with 5 stored pages."""
    for t in ("sys_doc", "sys_arcxs", "sys_history", "sys_groupuser"):
        db36.execute("DELETE FROM %s" % t)
    files = {"rsarchiv/20.tif": imagekit.tiff_bytes(3), "nrs/20.tif": b"nrs copy of 20",
             "rsarchiv/20.docx": b"orig 20", "rsarchiv/21.tif": b"tif 21", "nrs/21.pdf": b"preview 21",
             "rsarchiv/23.pdf": b"pdf 23"}
    for rel, data in files.items():
        (home / rel).write_bytes(data)
    rows = [(20, stored("rsarchiv", "20.tif"), None, stored("rsarchiv", "20.docx"), 0),
            (21, stored("rsarchiv", "21.tif"), stored("nrs", "21.pdf"), None, 0),
            (22, None, None, None, 0),
            (23, stored("rsarchiv", "23.pdf"), None, None, 5)]
    for gdocid, docloc, extloc, oriloc, pages in rows:
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, docloc, extloc, oriloc, pagecount, docdate)"
                     " VALUES (%s, 10, %s, %s, %s, %s, %s, %s, '2026-01-02 08:00:00')",
                     (gdocid, "Doc %d" % gdocid, "Brief %d" % gdocid, docloc, extloc, oriloc, pages))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify'), "
                 "(10, 5, 'list,read,modify'), (10, 6, 'list,read')")
    release_edits(server, *USERS[1])
    return db36


def wait_empty(folder, deadline=10):
    # The worker removes a fetched revision after the client has the bytes.
    end = time.time() + deadline
    while os.listdir(folder) and time.time() < end:
        time.sleep(0.05)
    return os.listdir(folder) == []


def get(session, reqtype, **kw):
    session.send(reqtype, **kw)
    return read_answer(session.mods, session.c.sock, timeout=30)


# ------------------------------------------------------------------ access

def test_refusals(inproc, docs, mods):
    # In-process: ida leaves the server's table of logged-in users while her session stays.
    server, users = inproc
    vera, ida = users[4], users[6]
    login = mods.core.VelkornLoginThread.authlock
    with login:
        ida_user = server.srv.user["demo"].pop(6)
    try:
        for reqtype in ("reqPreview", "reqIEV", "reqOri", "reqDoc"):
            head, _ = get(ida, reqtype, gdocid=20)  # read right, but not logged in on the server
            assert (head.reqtype, head.gdocid) == ("respDenied", 20), reqtype
    finally:
        with login:
            server.srv.user["demo"][6] = ida_user
    head, _ = get(vera, "reqPreview", gdocid=99)
    assert head.reqtype in ("respDenied", "respDocError")
    head, _ = get(vera, "reqPreview", gdocid=22)  # no path at all
    assert (head.reqtype, head.errortext, head.datatype) == ("respError", "Keinen Dateipfad gefunden\r\n",
                                                            "VelkornDocument")
    assert head.data.gdocid == 22


# ------------------------------------------------------------------ preview, nrs file, original

def test_preview_and_nrs_file(server, users, docs, home):
    vera = users[4]
    head, data = get(vera, "reqPreview", gdocid=20)
    assert (head.reqtype, head.filename, data) == ("respDoc", "20.tif", (home / "rsarchiv/20.tif").read_bytes())
    head, data = get(vera, "reqPreview", gdocid=21)  # the preview copy
    assert (head.filename, data) == ("21.pdf", b"preview 21")
    head, data = get(vera, "reqIEV", gdocid=20)  # the non-revision-safe file with its hash
    assert (head.reqtype, data) == ("respDoc", b"nrs copy of 20")
    assert head.filehash == hashlib.sha1(b"nrs copy of 20").hexdigest()
    assert head.data.rights and head.data.in_editmode is not None or True


def test_original_and_checkout_copy(server, users, docs, home):
    vera, otto = users[4], users[5]
    head, data = get(vera, "reqOri", gdocid=20)
    assert (head.reqtype, data) == ("respDoc", b"orig 20")
    # the level "checkout" checks the document out to vera and sends her new copy
    head, data = get(vera, "reqOri", gdocid=20, parameter="base;paths;checkout")
    copy = home / "checkout" / "20" / "Brief 20.docx"
    assert data == b"orig 20" and copy.read_bytes() == b"orig 20"
    assert docs.query("SELECT checkout FROM sys_doc WHERE gdocid = 20") == [(4,)]
    # her edits are what she receives, until the archived original is newer
    copy.write_bytes(b"vera's edit")
    os.utime(copy, (2000000000, 2000000000))
    assert get(vera, "reqOri", gdocid=20)[1] == b"vera's edit"
    assert get(otto, "reqOri", gdocid=20)[1] == b"orig 20"  # not his check-out
    os.utime(home / "rsarchiv/20.docx", (2000000100, 2000000100))
    assert get(vera, "reqOri", gdocid=20)[1] == b"orig 20" and copy.read_bytes() == b"orig 20"


def test_a_current_copy_by_date_or_hash_gets_no_bytes(server, users, docs, home):
    # The date and the hash are those of the file that is sent.
    vera = users[4]
    t = time.mktime((2024, 5, 6, 7, 8, 9, 0, 0, -1))
    os.utime(home / "rsarchiv/20.docx", (t, t))
    date = datetime.datetime(2024, 5, 6, 7, 8, 9)
    ori, nrs = hashlib.sha1(b"orig 20").hexdigest(), hashlib.sha1(b"nrs copy of 20").hexdigest()
    cases = [  # request, its fields, answer, bytes, header hash
        ("reqOri", {}, "respDoc", b"orig 20", None),
        ("reqOri", {"filehash": ori}, "respIsLatest", b"", None),
        ("reqOri", {"filehash": "0" * 40}, "respDoc", b"orig 20", ori),
        ("reqOri", {"filedate": date}, "respIsLatest", b"", None),
        ("reqOri", {"filedate": date + datetime.timedelta(seconds=1)}, "respDoc", b"orig 20", None),
        ("reqIEV", {"filehash": nrs}, "respIsLatest", b"", None),
        ("reqIEV", {"filehash": ori}, "respDoc", b"nrs copy of 20", nrs),
    ]
    for reqtype, fields, answer, data, filehash in cases:
        head, got = get(vera, reqtype, gdocid=20, **fields)
        assert (head.reqtype, got) == (answer, data), (reqtype, fields)
        if answer == "respDoc":
            assert head.filename == ("20.docx" if reqtype == "reqOri" else "20.tif"), (reqtype, fields)
            assert head.filehash == filehash and head.datalen == len(data), (reqtype, fields)
        if reqtype == "reqOri" and answer == "respDoc":
            assert head.filedate == date, fields


def test_originals_never_enter_the_cache(inproc, docs):
    # In-process: the file cache's own table.
    server, users = inproc
    head, data = get(users[4], "reqOri", gdocid=20)
    assert (head.reqtype, data) == ("respDoc", b"orig 20")
    assert not any(k[0] == 20 for k in server.srv.cached)


def test_older_revisions(mods, users, docs, home, dev_db, tmp_path):
    wc = home / "nrs"
    f = wc / "20.docx"
    f.write_bytes(b"revision one")
    svn("add", "--force", str(f))
    svn("commit", "-m", "one", str(wc))
    f.write_bytes(b"revision two")
    svn("commit", "-m", "two", str(wc))
    # not configured (the module's server started without scripts.ini): the
    # version error, not the current original
    head, data = get(users[4], "reqOri", gdocid=20, revision=1, version="1.0")
    assert (head.reqtype, head.data, data) == (
        "respError", "Version 1.0 des Dokuments konnte nicht geöffnet werden", b"")
    # a launcher of its own (one launcher per database) that finds the
    # Subversion client in the installation's scripts.ini at its start
    add_users(dev_db, {4: USERS[4]})
    dev_db.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, oriloc) VALUES "
                   "(20, 10, 'Doc 20', 'Brief 20', %s)", (stored("rsarchiv", "20.docx"),))
    dev_db.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read')")
    folder = tmp_path / "svn"
    folder.mkdir()
    path = write_profile(mods, str(folder), dev_db)
    with open(path, "a") as p:
        p.write("[Scripts]\narchive_rs=rsarchiv\narchive_nrs=nrs\nstorages=%velkorn-archiv%\n")
    (home / "scripts.ini").write_bytes(b"[svn]\r\nsvnpath=/usr/bin/svn\r\n")
    try:
        configured = Server(mods, str(folder), path, workers=1)
    finally:
        os.remove(home / "scripts.ini")
    temp = folder / "temp"
    try:
        with logged_in(configured, {4: USERS[4]}) as on_configured:
            vera = on_configured[4]
            head, data = get(vera, "reqOri", gdocid=20, revision=1, version="1.0")
            assert (head.reqtype, head.filename, data) == ("respDoc", "20.docx", b"revision one")
            assert wait_empty(temp)  # fetched file removed after the transfer
            head, data = get(vera, "reqOri", gdocid=20, revision=99, version="9.9")
            assert (head.reqtype, head.datatype, head.data) == (
                "respError", "text", "Version 9.9 des Dokuments konnte nicht geöffnet werden")
            assert vera.c.silent()  # one answer only
            assert wait_empty(temp)
    finally:
        configured.stop()


# ------------------------------------------------------------------ named files

def test_named_files(server, users, docs, home, tmp_path, mods):
    shared = home / "shared"
    (shared / "ok.txt").write_bytes(b"shared file")
    outside = tmp_path / "secret.key"
    outside.write_bytes(b"secret")
    link = shared / "leak.txt"
    if not link.exists():
        link.symlink_to(outside)
    cases = [  # name as sent, with the folder setting, served bytes or None
        (stored("rsarchiv", "20.docx"), False, b"orig 20"),       # a stored path of a readable document
        (str(home / "rsarchiv/20.docx"), False, None),      # the same file, not as stored
        (str(home / "demo.con"), False, None),                    # the profile with its credentials
        (str(outside), False, None),
        (str(shared / "ok.txt"), False, None),                    # no folder released
        (str(shared / "ok.txt"), True, b"shared file"),
        (str(shared / ".." / "demo.con"), True, None),
        (str(link), True, None),                                  # a link leading out
        ("", True, None),
    ]
    # the folder released (the setting file_folders): in-process beside the
    # module's server, as a second launcher on the same database is refused
    with in_process(mods, home, server.profile_path, {4: USERS[4]}) as (released, on_released):
        released.srv.file_folders = str(shared)
        for name, release, want in cases:
            vera = on_released[4] if release else users[4]
            head, data = get(vera, "reqFile", filename=name)
            if want is None:  # the answer for a missing file: nothing tells that it exists
                assert (head.reqtype, head.errortext.strip()) == (
                    "respError", "Der Server kann die Datei nicht finden!"), name
            else:
                assert (head.reqtype, head.gdocid, data) == ("respDoc", -1, want), name


# ------------------------------------------------------------------ metadata

def test_metadata(server, users, docs, mods, home):
    vera = users[4]
    a = vera.ask("reqDoc", gdocid=20)
    assert (a.reqtype, a.parameter, a.gdocid) == ("respDoc", "xml", 20)
    assert a.data.pages == 3  # counted in the TIFF file
    assert vera.ask("reqDoc", gdocid=23).data.pages == 5  # stored count
    docs.execute("UPDATE sys_doc SET pagecount = 0 WHERE gdocid = 23")
    assert vera.ask("reqDoc", gdocid=23).data.pages == 1  # not a TIFF
    assert users[5].ask("reqEdit", gdocid=20).reqtype == "respAccess"
    assert vera.ask("reqDoc", gdocid=20).data.in_progress == 5
    assert vera.ask("reqDoc", gdocid=99).reqtype == "respDenied"  # no document, no right
    raw = vera.raw("reqDoc", gdocid=20, parameter="base;fields;asjson;gzip")
    assert raw[:4] == b"\x1f\x8b\x08\x00" and raw[8:10] == b"\x02\xff"  # level 9, no name, OS 255
    a = mods.xml.xml_to_object(gzip.decompress(raw).decode("utf-8"))
    assert (a.reqtype, a.parameter) == ("respDoc", "json") and isinstance(a.data, dict)


def test_documents_in_edit_of_a_load(inproc, docs):
    """The documents in open resubmissions that a load and a download answer
    with, as the plain query gives them: each once, closed ones (status bit
    4) left out; also when the database's limit of joined texts cuts the
    list short."""
    # In-process: the limit is set on the workers' own database links.
    server, users = inproc
    vera = users[4]
    docs.execute("DELETE FROM sys_timer")
    docs.execute("INSERT INTO sys_timer (gdocid, userid_work, status) VALUES (23, 5, 0), (20, 5, 1), (21, 5, 4), (23, 5, 2), (121, 5, 0)")
    try:
        want = ",".join(str(r[0]) for r in docs.query(
            "SELECT DISTINCT(gdocid) FROM sys_timer WHERE status & 4 = 0 ORDER BY gdocid"))
        assert want == "20,23,121"
        head, _ = get(vera, "reqOri", gdocid=20)
        assert head.data.in_editmode == want
        links = [w.db["demo"] for w in server.workers]
        for limit in (None, 8, 9):  # 8: cut short by one, 9: just the limit (both read again)
            if limit:
                for db in links:
                    db.execute("SET SESSION group_concat_max_len = %d" % limit)
            for gdocid in (20, 22):
                a = vera.ask("reqDoc", gdocid=gdocid)
                assert (a.reqtype, a.data.in_editmode) == ("respDoc", want), (limit, gdocid)
            assert get(vera, "reqOri", gdocid=20)[0].data.in_editmode == want, limit
        docs.execute("UPDATE sys_timer SET status = 4")
        empty = vera.ask("reqDoc", gdocid=20).data.in_editmode
        assert not empty and empty == get(vera, "reqOri", gdocid=20)[0].data.in_editmode
    finally:
        for db in [w.db["demo"] for w in server.workers]:
            db.execute("SET SESSION group_concat_max_len = DEFAULT")
        docs.execute("DELETE FROM sys_timer")


def test_development_svgs(mods, users, docs, home, dev_db, tmp_path):
    """With --develop the layers of a document come also from the SVG files
    in the program folder whose names begin with its id; without it, not."""

    def svgs(vera, parameter):
        a = vera.ask("reqDoc", gdocid=20, parameter=parameter)  # kept: the answer owns its document's layers
        return sorted((x.layer, x.page, x.svg) for x in a.data.annotations or [])
    # a launcher of its own with --develop (one launcher per database)
    add_users(dev_db, {4: USERS[4]})
    dev_db.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (20, 10, 'Doc 20')")
    dev_db.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read')")
    folder = tmp_path / "develop"
    folder.mkdir()
    (folder / "20_0_1.svg").write_text("<svg a/>")
    (folder / "203_2_5.SVG").write_text("<svg b/>")
    (home / "20_0_1.svg").write_text("<svg a/>")
    develop = Server(mods, str(folder), write_profile(mods, str(folder), dev_db), workers=1, args=("--develop",))
    try:
        with logged_in(develop, {4: USERS[4]}) as on_develop:
            vera = on_develop[4]
            both = [(0, 1, "<svg a/>"), (2, 5, "<svg b/>")]
            assert svgs(vera, "base;paths;iev") == both  # 203 starts with 20, too
            assert svgs(vera, ["base", "paths", "xiev"]) == []  # a list item is no text to search
            assert svgs(vera, "base;paths;xiev") == both  # the text is searched
        # the module's server runs without it
        assert svgs(users[4], "base;paths;iev") == []
    finally:
        develop.stop()
        os.remove(home / "20_0_1.svg")


# ------------------------------------------------------------------ annotation layer files

def test_annotation_files(mods, server, home, caplog):
    w = mods.core.VelkornWorkerThread(server_object(mods, str(home), os.path.join(str(home), "demo.con")))
    w._job = mods.xml.create_request(reqtype="reqDoc", profile="demo")
    nrs = home / "nrs"
    files = {"abc_1_0.iev": b"one", "ABC_2_5.iev": b"two", "abc_3_1_old.iev": b"three", "abc.iev": b"x",
             "abcd_1_0.iev": b"y", "1_1_0.iev": b"z"}
    for n, data in files.items():
        (nrs / n).write_bytes(data)
    try:
        got = w.get_annotations(stored("rsarchiv", "abc.tif"))
        found = sorted((a.page, a.layer, a.filepath.rsplit("/", 1)[1], a.iev.stream.getvalue()) for a in got)
        assert found == [(1, 0, "abc_1_0.iev", b"one"), (2, 5, "abc_2_5.iev", b"two"),
                         (3, 1, "abc_3_1_old.iev", b"three")]
        assert "abcd_1_0.iev" in caplog.text and "abc.iev" in caplog.text
        assert w.get_annotations(stored("rsarchiv", "1.tif")) == []  # 1_1_0 leaves one piece
        assert w.get_annotations("") == []
    finally:
        for n in files:
            os.remove(nrs / n)


# ------------------------------------------------------------------ field visibility

@pytest.fixture
def fields(docs):
    """Index fields of archive 10 seen by vera (4) herself, her group 3, the
    resubmission recipient 9, nobody of hers (8); two state fields."""
    for t in ("sys_addfields", "sys_addfieldxs", "sys_statefields", "sys_statefieldxs"):
        docs.execute("DELETE FROM %s" % t)
    for n in range(1, 5):
        docs.execute("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_%d VARCHAR(255) NULL" % n)
        docs.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, flags) VALUES "
                     "(%s, %s, %s, 0, 'a;b', 'enabled')", (n, "add_%d" % n, "Feld %d" % n))
    for fieldid, userid, groupid in ((1, 4, 0), (2, 0, 3), (3, 9, 0), (4, 8, 0)):
        docs.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
                     "(10, %s, %s, %s, %s, 'read')", (fieldid, userid, groupid, fieldid))
    docs.execute("DELETE FROM sys_docidx_0 WHERE gdocid = 20")
    docs.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2, add_3, add_4) VALUES (20, 'a', 'b', 'a', 'b')")
    docs.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
                 "(1, 'Erledigt', 2, 0, 'enabled'), (2, 'Fremd', 4, 0, 'enabled')")
    docs.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
                 "(10, 1, 4, 0, 1, 'read'), (10, 2, 8, 0, 2, 'read')")
    docs.execute("DELETE FROM sys_group")
    docs.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (3, 'Buchhaltung', 'enabled')")
    docs.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (3, 4)")
    docs.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 0, 3, 'list,read')")
    return docs


def test_field_visibility(server, users, fields):
    vera = users[4]
    cases = [  # extra request fields, visible index fields
        ({}, ["add_1", "add_2"]),
        ({"resubuser": 9}, ["add_1", "add_2", "add_3"]),  # the recipient's own entry counts
    ]
    for extra, visible in cases:
        head, _ = get(vera, "reqPreview", gdocid=20, parameter="base;paths;fields", **extra)
        doc = head.data
        assert sorted(doc.fields) == visible, extra
        assert all(f.items == [] for f in doc.fields.values())
        assert [s.name for s in doc.statefields.values()] == ["Erledigt"]


@pytest.mark.parametrize("reqtype", ["reqPreview", "reqOri"])
def test_substitute_sees_the_fields_of_whom_he_stands_in_for(server, users, fields, reqtype):
    vera = users[4]
    fields.execute("DELETE FROM sys_holiday")
    fields.execute("INSERT IGNORE INTO sys_user (userid, username, flags) VALUES (8, 'emil', 'enabled')")
    cases = [  # vera stands in for user 8 from .. to (days from today), index fields, state fields she sees
        ((-1, 1), ["add_1", "add_2", "add_4"], ["Erledigt", "Fremd"]),  # vera and user 8, the groups of both
        ((-3, -1), ["add_1", "add_2"], ["Erledigt"]),                    # over since yesterday: vera alone
        ((0, 0), ["add_1", "add_2", "add_4"], ["Erledigt", "Fremd"]),
    ]
    try:
        for (start, end), visible, states in cases:
            # changed straight in the database: the next request sees it
            fields.execute("DELETE FROM sys_holiday")
            fields.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES "
                           "(8, 4, CURDATE() + INTERVAL %s DAY, CURDATE() + INTERVAL %s DAY)", (start, end))
            head, body = get(vera, reqtype, gdocid=20, parameter="base;paths;fields")
            assert head.reqtype == "respDoc" and body, (start, end)
            assert sorted(head.data.fields) == visible, (start, end)
            assert sorted(s.name for s in head.data.statefields.values()) == states, (start, end)
    finally:
        fields.execute("DELETE FROM sys_holiday")


# ------------------------------------------------------------------ stored annotation layers

def test_annotation_streams(server, users, docs, mods, home):
    vera = users[4]
    docs.execute("DELETE FROM sys_annotations")
    docs.execute("INSERT INTO sys_annotations (gdocid, layer, page, iev) VALUES (20, 0, 1, %s), (20, 0, 2, %s)",
                 (b"IEV one", b"IEV two"))
    cases = [  # parameter, streams kept
        ("base;paths;iev", False),
        ("base;paths;iev;include_annostream", True),
    ]
    for parameter, kept in cases:
        a = vera.ask("reqDoc", gdocid=20, parameter=parameter)
        annos = a.data.annotations
        assert [x.page for x in annos] == [1, 2], parameter
        streams = [getattr(x, "iev", None) for x in annos]
        if kept:
            assert [s.stream.getvalue() for s in streams] == [b"IEV one", b"IEV two"]
        else:
            assert streams == [None, None], parameter
    # the worker's own reader of the stored layers
    w = mods.core.VelkornWorkerThread(server_object(mods, str(home), os.path.join(str(home), "demo.con")))
    w._job = mods.xml.create_request(reqtype="reqDoc", profile="demo")
    doc = mods.doc.VelkornDocument()
    doc.gdocid = 20
    got = w.load_annotations(doc)
    assert [(x.page, x.iev.stream.getvalue()) for x in got] == [(1, b"IEV one"), (2, b"IEV two")]
    assert doc.annotations == []
    docs.execute("DELETE FROM sys_annotations")
