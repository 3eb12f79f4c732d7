"""The metadata answer (reqDoc) of the levels "base" and "paths", which the
server writes from the rows without building the document, is byte for
byte the answer of the object path: for a table of documents (every kind
of value, empty and NULL ones, special characters, several archives,
links and subscriptions, documents in edit and in open resubmissions) and
users who may read every field, some fields, or fields through their
groups; through launchers of several processes (one with the object path
alone, VK_DOC_ANSWER_OBJECTS=1, each on a database of the same content)
and in-process, where both paths answer from the same database."""
import gzip
import hashlib
import os

import pytest

import imagekit
import vkdb
from serverkit import (StandIn, archive_home, logged_in, mods_fixture, read_raw_answer, release_edits, Server,
                       set_up_storage, InProcessServer, write_profile)

db_rows = vkdb.database_fixture(36)
db_objects = vkdb.database_fixture(36)
mods = mods_fixture()

USERS = {1: ("admin", "pw-da-admin"), 4: ("vera", "pw-da-vera"), 5: ("otto", "pw-da-otto"),
         6: ("ida", "pw-da-ida")}
ORIGINAL_80 = bytes(range(256)) * 40
ODD = "Rechnung <Mai> & \"Ü\" ünd € 😀\r\nzweite\tZeile\x01"


def stored(kind, name):
    return "%%velkorn-archiv%%\\%s\\%s" % (kind, name)


# gdocid -> the row's columns that differ from the plain document
DOCS = {
    70: dict(docname=ODD, filename="Brief <70>", docloc=stored("rsarchiv", "70.tif"),
             oriloc=stored("rsarchiv", "70.DOCX"), pagecount=0, sha1="ab" * 20, checkout=4, editmode=5,
             modified_userid=4, expired="2031-05-06 07:08:09", expired_setby=2, docstate_0=11,
             srcloc="C:\\quelle\\70.docx"),
    71: dict(docname=None, userid=None, docdate=None, filename=None, docloc=stored("rsarchiv", "71.pdf"),
             pagecount=0, docstate_0=None),
    72: dict(userid=0, docloc=stored("nrs", "72.tif"), extloc=stored("nrs", "72-ext.tif"), pagecount=0,
             filetype="tif", docstate_0=8),
    73: dict(docloc=None, pagecount=0),
    74: dict(arcid=11, docloc=stored("rsarchiv", "gone.tif"), pagecount=0, filetype=""),
    75: dict(arcid=12, docname="Ärger mit &amp; und ]]>", pagecount=7, docloc="D:/außen/75.tif",
             srcloc="mit\x00null", checkout=0),
    76: dict(docname="", pagecount=2, docstate_0=3),
    # originals: outside the storage, missing, empty, with a name to escape
    # (edited in the download test)
    77: dict(oriloc="D:/außen/77.docx", docname=ODD),
    78: dict(oriloc=stored("rsarchiv", "78-gone.docx")),
    79: dict(oriloc=stored("nrs", "79.txt"), checkout=5),
    80: dict(oriloc=stored("rsarchiv", "80 Ärger & <x>.pdf"), docname=ODD, sha1="cd" * 20, docstate_0=3,
             modified_userid=5),
}
# a document in an archive nobody may read (for the downloads)
LOCKED = {81: dict(arcid=13, oriloc=stored("rsarchiv", "81.pdf"))}
BASE = dict(arcid=10, userid=4, docdate="2026-01-02 08:00:00", docname="Dokument", filename="Datei",
            filetype=None, docloc=stored("rsarchiv", "x.tif"), oriloc=None, extloc=None, srcloc=None,
            pagecount=1, sha1=None, checkout=None, editmode=0, modified="2026-02-03 04:05:06",
            modified_userid=None, expired=None, expired_setby=None, docstate_0=0)


def fill(db, home):
    x = db.execute
    for arcid, name in ((10, "Akten"), (11, "Fremd"), (12, "Ämter & <Ablage>"), (13, "Gesperrt")):
        x("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (%s, %s, %s, 1)",
          (arcid, name, "t%d" % arcid))
    for uid, (name, pw) in USERS.items():
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)",
          (uid, name, pw, "enabled,admin" if uid == 1 else "enabled"))
    x("INSERT INTO sys_group (groupid, groupname, flags) VALUES (7, 'Buchhaltung', 'enabled')")
    x("INSERT INTO sys_groupuser (groupid, userid) VALUES (7, 6)")
    for arcid in (10, 11, 12):
        x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (%s, 4, 'list,read,modify'), "
          "(%s, 5, 'list,read,modify'), (%s, 6, 'list,read')", (arcid, arcid, arcid))
    # add_30 for everyone (default row), add_31 for vera alone, add_32 with
    # items for the group 7, add_33 only in archive 11 (reached by a link)
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, `mode`, options, "
      "checkprogram, description) VALUES (30, 'add_30', 'Offen', 0, NULL, 0, 0, NULL, NULL), "
      "(31, 'add_31', 'Geheim <&>', 0, NULL, 1, 2, 'prüf.exe', 'nur für Vera'), "
      "(32, 'add_32', 'Auswahl', 2, 'eins;zwei;drei & vier', 0, 0, NULL, ''), "
      "(33, 'add_33', 'Verknüpft', 1, NULL, 0, 0, NULL, NULL)")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
      "(10, 30, 0, 0, 1, 'read'), (11, 30, 0, 0, 1, 'read'), (12, 30, 0, 0, 1, 'read,write'), "
      "(10, 31, 4, 0, 2, 'read,write'), (10, 31, 5, 0, 2, 'write'), (10, 32, 0, 7, 3, 'read'), "
      "(10, 32, 4, 0, 3, 'read'), (11, 33, 0, 0, 4, 'read')")
    # Greek and umlaut names, several rights of users and groups on one
    # field (one without a rights value), and two fields of one position
    # whose display names the collation holds equal (the access rows
    # decide their order)
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, `mode`, options, "
      "checkprogram, values_query, description) VALUES "
      "(34, 'add_34', 'Γραμματεία & Ärger', 2, 'α;β;γ 😀;\"ü\"', 0, 0, 'prüf \\ ω', 'select \"Ω\"', 'Ελληνικά\r\nzwei'), "
      "(35, 'add_35', 'ärger', 0, NULL, 2, 1, NULL, NULL, NULL), "
      "(36, 'add_36', 'Ärger', 0, NULL, 0, 0, NULL, NULL, 'groß')")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
      "(10, 34, 5, 0, 5, 'read,write'), (10, 34, 0, 7, 5, 'read,modify'), (10, 34, 4, 0, 5, 'read'), "
      "(10, 34, 6, 0, 5, NULL), (12, 34, 0, 0, 5, 'read,write,modify'), "
      "(10, 36, 0, 0, 6, 'read'), (10, 35, 0, 0, 6, 'read'), (10, 35, 4, 0, 6, 'write')")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid) VALUES "
      "(40, 'Bezahlt', 1, 0), (41, 'Offen', 2, 0)")
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
      "(10, 40, 4, 0, 1, 'read'), (10, 41, 0, 0, 2, 'read')")
    for gdocid, cols in list(DOCS.items()) + list(LOCKED.items()):
        row = dict(BASE, **cols)
        names = sorted(row)
        x("INSERT INTO sys_doc (gdocid, %s) VALUES (%%s, %s)" % (", ".join(names), ", ".join(["%s"] * len(names))),
          [gdocid] + [row[n] for n in names])
    x("INSERT INTO sys_symlink (gdocid, arcid) VALUES (70, 11), (74, 10)")
    x("INSERT INTO sys_abo (gdocid, userid) VALUES (70, 4), (70, 5), (76, 6)")
    x("INSERT INTO sys_timer (gdocid, userid_work, status, modified) VALUES "
      "(76, 5, 0, '2026-01-01 00:00:00'), (71, 5, 4, '2026-01-01 00:00:00')")


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("docanswer")
    for sub in ("rsarchiv", "nrs"):
        (folder / sub).mkdir(parents=True)
    (folder / "rsarchiv" / "70.tif").write_bytes(imagekit.tiff_bytes(3))
    (folder / "rsarchiv" / "71.pdf").write_bytes(b"not a tiff")
    (folder / "nrs" / "72-ext.tif").write_bytes(imagekit.tiff_bytes(2))
    (folder / "rsarchiv" / "70.DOCX").write_bytes(b"PK original 70" * 50)
    (folder / "nrs" / "79.txt").write_bytes(b"")
    (folder / "rsarchiv" / "80 Ärger & <x>.pdf").write_bytes(ORIGINAL_80)
    (folder / "rsarchiv" / "81.pdf").write_bytes(b"%PDF gesperrt")
    with archive_home(folder):
        yield folder


def launcher(mods, home, db, name, objects):
    folder = home / name
    folder.mkdir()
    for sub in ("rsarchiv", "nrs"):
        os.symlink(home / sub, folder / sub)
    path = write_profile(mods, str(folder), db)
    with open(path, "a") as f:
        f.write("[Scripts]\narchive_rs=rsarchiv\narchive_nrs=nrs\nstorages=%velkorn-archiv%\n")
    set_up_storage(folder)
    before = os.environ.get("VK_DOC_ANSWER_OBJECTS")
    os.environ["VK_DOC_ANSWER_OBJECTS"] = "1" if objects else "0"
    try:
        s = Server(mods, str(folder), path, workers=2)
    finally:
        if before is None:
            del os.environ["VK_DOC_ANSWER_OBJECTS"]
        else:
            os.environ["VK_DOC_ANSWER_OBJECTS"] = before
    s.profile_path = path
    return s


@pytest.fixture(scope="module")
def servers(mods, home, db_rows, db_objects):
    fill(db_rows, home)
    fill(db_objects, home)
    rows = launcher(mods, home, db_rows, "rows", False)
    try:
        objects = launcher(mods, home, db_objects, "objects", True)
        try:
            yield rows, objects
        finally:
            objects.stop()
    finally:
        rows.stop()


# the level lists the rows serve, as clients send them
LEVELS = [None, "base;paths", "paths;base", ["base", "paths"], ["paths", "base", "base"], "base",
          "base;no_items", ["no_items", "base", "paths"]]
# and some the object path keeps
OTHERS = ["paths", "base;paths;fields", "base;paths;iev", "base;paths;asjson", "base;paths;gzip", "complete",
          "base;paths;xbase"]


def answers(sessions, requests):
    """The answers' bytes (a gzip member's content: its header holds the time)."""
    def one(uid, gdocid, level, fa):
        raw = sessions[uid].raw("reqDoc", gdocid=gdocid, parameter=level, **({"fields_arcid": fa} if fa else {}))
        return gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw
    return {(uid, gdocid, repr(level), repr(fa)): one(uid, gdocid, level, fa)
            for uid in (4, 5, 6) for gdocid, level, fa in requests}


def requests():
    out = [(g, level, None) for g in list(DOCS) + [99] for level in LEVELS]
    out += [(70, "base;paths", 11), (74, None, 12)]
    return out + [(70, level, None) for level in OTHERS]


def both_launchers(servers, edited, ask):
    """ask(sessions) on the rows' launcher and on the objects', while otto
    edits the document `edited` (its in_progress) on each."""
    try:
        with logged_in(servers[0], USERS) as on_rows, logged_in(servers[1], USERS) as on_objects:
            for users in (on_rows, on_objects):
                assert users[5].ask("reqEdit", gdocid=edited).reqtype == "respAccess"
            return ask(on_rows), ask(on_objects)
    finally:
        for s in servers:
            release_edits(s, *USERS[1])


def test_rows_answer_as_the_objects_through_launchers(servers):
    got, want = both_launchers(servers, 72, lambda users: answers(users, requests()))
    assert got.keys() == want.keys()
    differ = [k for k in want if got[k] != want[k]]
    assert not differ, [(k, got[k], want[k]) for k in differ[:3]]
    # the table reaches what it means to: hidden fields, links, pages counted
    assert b"add_31" in want[(4, 70, "None", "None")] and b"add_31" not in want[(5, 70, "None", "None")]
    assert b"add_32" in want[(6, 70, "None", "None")] and b"add_33" in want[(4, 70, "None", "None")]
    assert b'<pages typ="int">3</pages>' in want[(4, 70, "None", "None")]
    assert b'<in_progress typ="int">5</in_progress>' in want[(4, 72, "None", "None")]
    assert want[(4, 99, "None", "None")] == got[(4, 99, "None", "None")] and b"respDenied" in want[(4, 99, "None", "None")]


def loads_spared(gdocid, level):
    """The object path's loads for a request the rows answer: one, and a
    second for a page count from the file without the level "paths"."""
    counted = not dict(BASE, **DOCS[gdocid])["pagecount"]
    return 2 if counted and level is not None and "paths" not in level else 1


def counting_loads(mods, rows):
    """An in-process server on the rows' launcher's profile, and the list
    its workers' processing objects note each load in."""
    s = InProcessServer(mods, rows.folder, rows.profile_path, workers=2)
    loads = []
    for w in s.workers:
        proc = w.kvqProcessing
        w.kvqProcessing = StandIn(
            proc, load=(lambda f: lambda *a, **kw: loads.append(a[1]) or f(*a, **kw))(proc.load))
    return s, loads


def test_rows_answer_as_the_objects_in_process(mods, servers, db_rows):
    # In-process: one database, the path switched between two requests, and
    # the loads counted on the workers' processing objects.
    s, loads = counting_loads(mods, servers[0])
    try:
        with logged_in(s, USERS) as users:
            count = {}
            for flag in (True, False):
                mods.core._answer_from_rows = flag
                del loads[:]
                if flag:
                    got = answers(users, requests())
                else:
                    want = answers(users, requests())
                count[flag] = len(loads)
            # a changed row, and lists of links and subscriptions that the
            # database cuts short (the load reads them again)
            db_rows.execute("UPDATE sys_doc SET docstate_0 = 1 WHERE gdocid = 76")
            links = [w.db["demo"] for w in s.workers]
            for limit in ("DEFAULT", "2", "DEFAULT"):
                for db in links:
                    db.execute("SET SESSION group_concat_max_len = %s" % limit)
                for gdocid in (76, 70):
                    one = {}
                    for flag in (True, False):
                        mods.core._answer_from_rows = flag
                        one[flag] = users[4].raw("reqDoc", gdocid=gdocid)
                    assert one[True] == one[False], (limit, gdocid)
                    assert gdocid != 70 or b"<symlinks typ=\"str\">11</symlinks>" in one[True]
    finally:
        mods.core._answer_from_rows = True
        s.stop()
    differ = [k for k in want if got[k] != want[k]]
    assert not differ, [(k, got[k], want[k]) for k in differ[:3]]
    # each request of the levels the rows serve took no load, where the
    # object path took one (two for a page count without the paths), but
    # for 73 (without a path its pages come from a second load) and 99
    # (denied)
    spared = sum(loads_spared(g, level) for g, level, _ in requests() if level in LEVELS and g not in (73, 99))
    assert count[False] - count[True] == 3 * spared


# reqOri: the levels and fields of the downloads; those the rows serve first
ORI_LEVELS = [None, "base;paths", ["paths", "base"], "base;paths;no_items"]
ORI_OTHERS = ["base", "base;paths;iev", "base;paths;fields", "complete"]
ORI_FIELDS = [{"revision": 0}, {"revision": "0"}, {"fields_arcid": 11}, {"filehash": "0" * 40},
              {"filehash": hashlib.sha1(ORIGINAL_80).hexdigest()}, {"revision": 1}, {"revision": "x"}]


def download(session, **kw):
    """A download's bytes: the header, then the `datalen` bytes that follow it."""
    session.send("reqOri", **kw)
    return read_raw_answer(session.c.sock)


def ori_requests():
    out = [(g, {"parameter": level}) for g in (70, 71, 72, 75, 77, 78, 79, 80, 81, 99)
           for level in ORI_LEVELS + ORI_OTHERS]
    return out + [(g, fields) for g in (70, 80) for fields in ORI_FIELDS]


def downloads(sessions):
    return {(uid, gdocid, repr(kw)): download(sessions[uid], gdocid=gdocid, **kw)
            for uid in (4, 5, 6) for gdocid, kw in ori_requests()}


def test_original_from_rows_as_from_objects_through_launchers(servers):
    got, want = both_launchers(servers, 80, downloads)
    assert got.keys() == want.keys()
    differ = [k for k in want if got[k] != want[k]]
    assert not differ, [(k, got[k][:3000], want[k][:3000]) for k in differ[:2]]
    # the table reaches what it means to: the original with its escaped
    # name and the editor, its bytes, hidden fields, refusals of each kind
    plain = want[(5, 80, repr({"parameter": None}))]
    assert b">respDoc</_kvqReq__reqtype>" in plain and plain.endswith(ORIGINAL_80)
    assert b"<in_progress typ=\"int\">5</in_progress>" in plain
    assert b"<filename typ=\"str\">80 &#196;rger &amp; &lt;x&gt;.pdf</filename>" in plain
    assert b"add_31" in want[(4, 80, repr({"parameter": None}))] and b"add_31" not in plain
    assert b"eins" not in want[(6, 80, repr({"parameter": None}))]
    assert want[(4, 70, repr({"parameter": None}))].endswith(b"PK original 70" * 50)
    assert b"respIsLatest" in want[(4, 80, repr(ORI_FIELDS[4]))]
    for gdocid, kind in ((71, b"Keinen Dateipfad"), (77, b"nicht finden"), (78, b"nicht finden"),
                         (79, b"Datei ist leer"), (81, b"respDenied")):
        assert kind in want[(5, gdocid, repr({"parameter": None}))], gdocid


def test_original_from_rows_takes_no_load(mods, servers):
    # In-process: the same downloads with the rows path and without, and
    # the loads counted: the rows serve the current original of 80 and 70
    # (but to vera, who holds 70's check-out) without one.
    s, loads = counting_loads(mods, servers[0])
    served = [(70, 5), (70, 6), (80, 4), (80, 5), (80, 6)]
    try:
        with logged_in(s, USERS) as users:
            got = {}
            for flag in (True, False):
                mods.core._answer_from_rows = flag
                del loads[:]
                got[flag] = [download(users[uid], gdocid=g, parameter=level)
                             for g, uid in served + [(70, 4), (78, 5)] for level in ORI_LEVELS]
                got[flag, "loads"] = len(loads)
    finally:
        mods.core._answer_from_rows = True
        s.stop()
    assert got[True] == got[False]
    assert got[False, "loads"] - got[True, "loads"] == len(served) * len(ORI_LEVELS)


def statements(links):
    """The statements the workers' database links ran so far (the server's
    are prepared ones; the status look-up is none)."""
    return sum(int(db.execute("SHOW SESSION STATUS LIKE 'Com_stmt_execute'").fetchone()[1]) for db in links)


def test_load_and_download_take_one_statement(mods, servers):
    # In-process: the statements of each request on the workers' links,
    # with the rows path and with the object path; the answers alike.
    # (A member of a group has a statement more for his field rights, so
    # the requests are those of others.)
    s = InProcessServer(mods, servers[0].folder, servers[0].profile_path, workers=2)
    try:
        with logged_in(s, USERS) as users:
            links = [w.db["demo"] for w in s.workers]
            ran, got = {}, {}
            # the second round: the definitions' sets each process keeps
            # are known (the first read of a set takes a statement more)
            for flag in (True, True, False):
                mods.core._answer_from_rows = flag
                for uid, gdocid, kind, kw in [(4, 80, "reqDoc", {}), (5, 80, "reqDoc", {"parameter": "base;no_items"}),
                                              (4, 76, "reqDoc", {"fields_arcid": 12}), (4, 80, "reqOri", {}),
                                              (5, 80, "reqOri", {"fields_arcid": 12})]:
                    before = statements(links)
                    if kind == "reqOri":
                        answer = download(users[uid], gdocid=gdocid, **kw)
                    else:
                        answer = users[uid].raw(kind, gdocid=gdocid, **kw)
                    ran[flag, uid, kind, repr(kw)] = statements(links) - before
                    got[flag, uid, kind, repr(kw)] = answer
    finally:
        mods.core._answer_from_rows = True
        s.stop()
    for (flag, *key), answer in got.items():
        if flag:
            assert answer == got[(False, *key)], key
            # (a fields archive of the client's has its field rights read)
            assert ran[(True, *key)] == (1 if "fields_arcid" not in key[2] else 2), (key, ran)
            assert ran[(False, *key)] > ran[(True, *key)], (key, ran)
    assert shows(got[True, 4, "reqDoc", "{}"], "Γραμματεία & Ärger".replace("&", "&amp;"))


def shows(answer, text):
    """Whether the answer holds the text (as UTF-8 or as character references)."""
    return text.encode() in answer or text.encode("ascii", "xmlcharrefreplace") in answer


def change_definitions(dbs, step):
    """A field's definition and access rows changed as another process (or
    an administrator's tool) changes them, on each database."""
    for db in dbs:
        if step == 1:
            db.execute("UPDATE sys_addfields SET displayname = 'Ωμέγα ändert', items = 'neu;ΝΈΟ' WHERE addfieldid = 34")
            db.execute("UPDATE sys_addfieldxs SET rights = NULL WHERE fieldid = 34 AND userid = 4")
            db.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) "
                       "VALUES (10, 31, 0, 7, 2, 'read')")
        else:
            db.execute("UPDATE sys_addfields SET displayname = 'Γραμματεία & Ärger', "
                       "items = 'α;β;γ 😀;\"ü\"' WHERE addfieldid = 34")
            db.execute("UPDATE sys_addfieldxs SET rights = 'read' WHERE fieldid = 34 AND userid = 4")
            db.execute("DELETE FROM sys_addfieldxs WHERE fieldid = 31 AND groupid = 7")


def test_changed_definitions_answer_at_once_on_every_process(servers, db_rows, db_objects):
    # Through the launchers (each request on a new connection, so on any of
    # the processes): the definitions each process kept give way to the
    # changed rows at the next request, and come back with the rows.
    def ask(users):
        return {(uid, g, kind, n): (download(users[uid], gdocid=g) if kind == "reqOri" else
                                    users[uid].raw(kind, gdocid=g, parameter="base;paths"))
                for uid in (4, 5, 6) for g in (70, 80) for kind in ("reqDoc", "reqOri") for n in range(3)}
    seen = []
    try:
        for step in (0, 1, 2):
            if step:
                change_definitions((db_rows, db_objects), step)
            got, want = both_launchers(servers, 72, ask)
            assert got == want, step
            seen.append(want)
    finally:
        change_definitions((db_rows, db_objects), 2)
    assert seen[0] == seen[2] and seen[0] != seen[1]
    for n in range(3):
        assert all(shows(seen[1][uid, 80, kind, n], "Ωμέγα ändert") for uid in (5, 6) for kind in ("reqDoc", "reqOri"))
        # vera's field right gone, the group's new read right shows a field
        # to its member ida
        assert not shows(seen[1][4, 80, "reqDoc", n], "Ωμέγα") and shows(seen[0][4, 80, "reqDoc", n], "Γραμματεία")
        assert b"add_31" in seen[1][6, 80, "reqDoc", n] and b"add_31" not in seen[0][6, 80, "reqDoc", n]
