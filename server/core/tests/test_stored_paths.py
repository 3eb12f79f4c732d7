"""Stored paths that leave the storage reach nothing: a database row
poisoned to name the profile file (or any file outside the profile's
storage roots) is neither read, served, overwritten nor removed by any
request, whatever way it leaves (absolute, "..", a symbolic link, a sibling
folder that shares the root's name as a prefix)."""
import os

import pytest

import vkdb
from serverkit import (add_users, home_fixture, logged_in, mods_fixture, read_answer, Server, Session, storage_profile,
                       upload, write_profile)

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-sp-admin"), 4: ("vera", "pw-sp-vera")}


mods = mods_fixture()
home = home_fixture("stored", "store/RSarchiv", "store/NRSablage", "store2", "spool")


# The storage roots of further profiles of the same database, written in
# another letter case than on disk or reached through a link
# ("alias-store" leads to "store").
ROOTS = ("store", "STORE", "alias-store", "ALIAS-store", "store2", "STORE2", "store/RSarchiv")


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS)
    (home / "alias-store").symlink_to(home / "store")
    paths = [storage_profile(mods, home, db36, "RSarchiv", "NRSablage")]
    for n, root in enumerate(ROOTS):
        paths.append(write_profile(mods, str(home), db36, name="root%d" % n))
        with open(paths[-1], "a") as f:
            f.write("[Scripts]\narchive_rs=RSarchiv\narchive_nrs=NRSablage\nstorages=%s\n" % (home / root))
    s = Server(mods, str(home), paths, workers=2)
    yield s
    s.stop()


@pytest.fixture
def users(server):
    """Logged in anew for each test: what they held in edit ends with them."""
    with logged_in(server, USERS) as u:
        yield u


def secrets(home):
    """Files outside the storage, and the stored forms that lead to them."""
    profile = home / "demo.con"
    sibling = home / "store2" / "other.docx"
    sibling.write_bytes(b"sibling secret")
    link = home / "store" / "NRSablage" / "link.docx"
    if not link.is_symlink():
        link.symlink_to(profile)
    return {
        "absolute": (str(profile), profile),
        "dotdot": ("%velkorn-archiv%\\store\\NRSablage\\..\\..\\demo.con", profile),
        "symlink": ("%velkorn-archiv%\\store\\NRSablage\\link.docx", profile),
        "sibling": ("%velkorn-archiv%\\store2\\other.docx", sibling),
    }


@pytest.fixture
def doc(server, db36, home):
    """Document 7 of archive 10 with a file inside the storage, vera may do
    everything with it; the test poisons one of its columns."""
    for t in ("sys_doc", "sys_arcxs", "sys_history"):
        db36.execute("DELETE FROM %s" % t)
    (home / "store" / "NRSablage" / "7.docx").write_bytes(b"orig 7")
    stored = GOOD
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc, docdate) VALUES "
                 "(7, 10, 'Doc 7', 'Brief 7', %s, %s, '2026-01-02 08:00:00')", (stored, stored))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES "
                 "(10, 4, 'list,read,modify,delete,revsave'), (10, 1, 'list,read,modify,delete,admin,revsave')")
    return db36


GOOD = "%velkorn-archiv%\\store\\NRSablage\\7.docx"


def snapshot(path):
    return path.read_bytes(), path.stat().st_mtime_ns


def fetch(user, reqtype, **kw):
    user.send(reqtype, **kw)
    return read_answer(user.mods, user.c.sock, timeout=30)


def checked_out(db, home, column, stored):
    db.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 7")
    folder = home / "checkout" / "7"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "Brief 7.docx").write_bytes(b"forged content")


# Each request on document 7 after `column` was pointed outside the storage:
# (request, column, preparation, how it is sent)
CASES = [
    ("reqOri", "oriloc", None, "fetch"),
    ("reqOri+checkout", "oriloc", None, "fetch"),
    ("reqPreview", "docloc", None, "fetch"),
    ("reqIEV", "extloc", None, "fetch"),
    ("reqFile", "oriloc", None, "fetch"),
    ("reqDeleteDoc", "oriloc", None, "ask"),
    ("reqDeleteDoc", "extloc", None, "ask"),
    ("reqCheckout", "oriloc", None, "ask"),
    ("reqCheckin", "oriloc", checked_out, "ask"),
    ("reqSyncDoc", "oriloc", "checkout", "upload"),
    ("reqSavePreview", "extloc", None, "upload"),
    ("reqResetPreview", "extloc", None, "ask"),
    ("reqAuditProof", "oriloc", None, "ask"),
    ("reqDuplicateDoc", "oriloc", None, "ask"),
]


@pytest.mark.parametrize("way", ["absolute", "dotdot", "symlink", "sibling"])
def test_poisoned_rows_reach_nothing_outside(server, users, doc, home, way):
    vera = users[4]
    stored, target = secrets(home)[way]
    before = snapshot(target)
    secret = before[0]
    for request, column, prepare, how in CASES:
        doc.execute("UPDATE sys_doc SET oriloc = %s, docloc = %s, extloc = NULL, checkout = NULL WHERE gdocid = 7",
                    (GOOD, GOOD))
        doc.execute("UPDATE sys_doc SET %s = %%s WHERE gdocid = 7" % column, (stored,))
        if prepare is checked_out:
            checked_out(doc, home, column, stored)
        elif prepare == "checkout":
            doc.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 7")
        reqtype = request.split("+")[0]
        what = (way, request, column)
        if how == "fetch":
            kw = {"gdocid": 7}
            if request == "reqOri+checkout":
                doc.execute("UPDATE sys_doc SET checkout = 4 WHERE gdocid = 7")
            if reqtype == "reqFile":
                kw = {"filename": stored}
            head, data = fetch(vera, reqtype, **kw)
            assert head.reqtype == "respError" and secret not in data, what
        elif how == "ask":
            kw = {"gdocid": 7} if reqtype in ("reqCheckout", "reqCheckin") else {"parameter": "7"}
            if reqtype == "reqDuplicateDoc":
                kw = {"parameter": "7,10,10"}
            a = vera.ask(reqtype, **kw)
            assert a.reqtype in ("respError", "respDuplicateError"), (what, a.reqtype)
            assert "außerhalb der Ablage" in a.data, (what, a.data)
        else:
            first, final, _ = upload(server, vera, [b"forged content"], reqtype=reqtype,
                                     parameter="checkin" if reqtype == "reqSyncDoc" else None,
                                     filename="Brief 7.docx" if reqtype == "reqSyncDoc" else None)
            assert first is None and final.reqtype == "respError", what
            assert "außerhalb der Ablage" in final.data, (what, final.data)
        assert snapshot(target) == before, what
        # the row stays as it was: not deleted, not checked out by the refusal
        (row,) = doc.query("SELECT %s FROM sys_doc WHERE gdocid = 7" % column)
        assert row == (stored,), what
    # nothing was copied into the storage or a check-out folder either
    for root, _, files in os.walk(home / "store"):
        for name in files:
            p = os.path.join(root, name)
            if not os.path.islink(p):
                assert open(p, "rb").read() != secret, p
    assert doc.query("SELECT checkout FROM sys_doc WHERE gdocid = 7 AND checkout IS NOT NULL AND checkout <> 4") == []


@pytest.mark.parametrize("way", ["absolute", "dotdot", "symlink", "sibling"])
def test_a_refused_original_is_logged_once(server, users, doc, home, way):
    # At the default levels reqOri tries the document's rows first and then
    # its object; whichever meets the refused path, the log has one warning
    # for the request, as at levels that go to the object at once.
    vera = users[4]
    stored, _ = secrets(home)[way]
    doc.execute("UPDATE sys_doc SET oriloc = %s WHERE gdocid = 7", (stored,))
    for parameter in (None, "base;paths;no_items", "base;paths;fields"):
        what = (way, parameter)
        start = len(server.log())
        kw = {} if parameter is None else {"parameter": parameter}
        head, data = fetch(vera, "reqOri", gdocid=7, **kw)
        assert head.reqtype == "respError" and data == b"", what
        warned = [line for line in server.log()[start:].splitlines()
                  if "reqOri: Pfad" in line and "außerhalb der Ablage" in line]
        assert len(warned) == 1, (what, warned)


def test_files_inside_the_storage_still_served(server, users, doc, home):
    # The refusal is no blanket: the same requests on the document's own
    # files work, also through ".." that stays inside.
    vera = users[4]
    doc.execute("UPDATE sys_doc SET oriloc = %s WHERE gdocid = 7",
                ("%velkorn-archiv%\\store\\RSarchiv\\..\\NRSablage\\7.docx",))
    head, data = fetch(vera, "reqOri", gdocid=7)
    assert (head.reqtype, data) == ("respDoc", b"orig 7")
    head, data = fetch(vera, "reqFile", filename="%velkorn-archiv%\\store\\RSarchiv\\..\\NRSablage\\7.docx")
    assert (head.reqtype, data) == ("respDoc", b"orig 7")
    a = vera.ask("reqCheckout", gdocid=7)
    assert a.reqtype == "respOK", a.data


def test_roots_and_paths_in_another_case_or_through_a_link(server, doc, home):
    # A stored path or a storage root written in another letter case than
    # on disk, or a root reached through a link, is found as the clients'
    # file system finds it; a root that names another folder still refuses.
    cases = [
        # (storage root, stored path, served)
        ("store", "%velkorn-archiv%\\STORE\\nrsablage\\7.DOCX", True),
        ("store", "%velkorn-archiv%\\store\\NRSablage\\\\7.docx", True),
        ("STORE", GOOD, True),
        ("alias-store", GOOD, True),
        ("ALIAS-store", GOOD, True),
        ("store2", GOOD, False),
        ("STORE2", GOOD, False),
        ("store/RSarchiv", GOOD, False),
    ]
    for root, stored, served in cases:
        vera = Session(server, *USERS[4], profile="root%d" % ROOTS.index(root))
        try:
            doc.execute("UPDATE sys_doc SET oriloc = %s WHERE gdocid = 7", (stored,))
            head, data = fetch(vera, "reqOri", gdocid=7)
            if served:
                assert (head.reqtype, data) == ("respDoc", b"orig 7"), (root, stored)
            else:
                assert head.reqtype == "respError" and data == b"", (root, stored)
        finally:
            vera.close()


def test_a_root_reached_through_a_link_is_followed_where_it_leads_now(server, doc, home):
    # The server keeps its storage roots resolved; a root whose link is
    # pointed elsewhere while it runs holds the new place, not the old.
    link = home / "alias-store"
    (home / "store2" / "NRSablage").mkdir(exist_ok=True)
    (home / "store2" / "NRSablage" / "7.docx").write_bytes(b"store2 7")
    stages = [
        # (where the link leads, stored path, answer)
        (home / "store", GOOD, b"orig 7"),
        (home / "store2", GOOD, None),
        (home / "store2", "%velkorn-archiv%\\store2\\NRSablage\\7.docx", b"store2 7"),
        (home / "store", "%velkorn-archiv%\\store2\\NRSablage\\7.docx", None),
        (home / "store", GOOD, b"orig 7"),
    ]
    try:
        for target, stored, served in stages:
            link.unlink()
            link.symlink_to(target)
            doc.execute("UPDATE sys_doc SET oriloc = %s WHERE gdocid = 7", (stored,))
            # several connections: the requests reach several processes and workers
            for _ in range(4):
                vera = Session(server, *USERS[4], profile="root%d" % ROOTS.index("alias-store"))
                try:
                    head, data = fetch(vera, "reqOri", gdocid=7)
                finally:
                    vera.close()
                if served is None:
                    assert head.reqtype == "respError" and data == b"", (target, stored)
                else:
                    assert (head.reqtype, data) == ("respDoc", served), (target, stored)
    finally:
        link.unlink()
        link.symlink_to(home / "store")
