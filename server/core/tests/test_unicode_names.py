"""Names in any script through the running server: a document's check-out
copy is named after the document (umlauts, CJK, emoji, characters the file
system forbids, leading dots, very long and empty names), fetched, synced
and checked in again; a synchronisation under another file name stores
what was sent; a check-out whose copy is missing can be freed.  Each runs
on a server started as the tests run and on one started without any
locale in its environment, as the packaged service runs."""
import os

import pytest

import vkdb
from serverkit import (add_users, home_fixture, mods_fixture, read_answer, release_edits, Server, storage_profile,
                       upload, users_fixture)

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-un-admin"), 4: ("vera", "pw-un-vera"), 5: ("otto", "pw-un-otto")}

mods = mods_fixture()
home = home_fixture("names", "store/rsarchiv", "store/nrs", "spool")

NO_LOCALE = {"LANG": None, "LC_ALL": None, "LC_CTYPE": None, "LANGUAGE": None, "LC_MESSAGES": None}


@pytest.fixture(scope="module", params=["as_tests_run", "without_locale"])
def server(request, mods, db36, home):
    if request.param == "as_tests_run":
        add_users(db36, USERS)
    env = NO_LOCALE if request.param == "without_locale" else None
    s = Server(mods, str(home), storage_profile(mods, home, db36, "rsarchiv", "nrs"), workers=2, transfers=2,
               env=env)
    yield s
    s.stop()


users = users_fixture(USERS)

# The folder of the originals has a name of its own (in Windows-1252, the
# code page of the command file that names it).
FOLDER = "Müller Größe"

# gdocid, file name, title, extension of the original -> name of the check-out copy
DOCS = [
    (31, "Akte Müller", "x", ".txt", "Akte Müller.txt"),
    (32, None, "Rechnung Zahnbürsten", ".pdf", "Rechnung Zahnbürsten.pdf"),   # the title when no file name
    (33, "Scan Größe", None, ".tif", "Scan Größe.tif"),
    (34, "請求書 2026年", None, ".pdf", "請求書 2026年.pdf"),
    (35, "Urlaub 🏖️ 🎉", None, ".docx", "Urlaub 🏖️ 🎉.docx"),
    (36, 'Akte: "A/B" <1>? \\ | * &', None, ".txt", "Akte AB 1    .txt"),
    (37, ".versteckt", None, ".txt", "versteckt.txt"),
    (38, "Ä" * 150, None, ".txt", "Ä" * 125 + ".txt"),                        # 255 bytes at most
    (39, "", "", ".txt", "Dokument[39].txt"),
]


def original(home, gdocid, ext):
    return home / "store" / "nrs" / FOLDER / ("%d%s" % (gdocid, ext))


@pytest.fixture
def docs(server, db36, home):
    """The documents of DOCS in archive 10 (vera and otto change them, admin
    administers); originals hold "orig <id> ü"; nothing checked out."""
    for t in ("sys_doc", "sys_arcxs", "sys_history"):
        db36.execute("DELETE FROM %s" % t)
    (home / "store" / "nrs" / FOLDER).mkdir(parents=True, exist_ok=True)
    for gdocid, filename, title, ext, _ in DOCS:
        original(home, gdocid, ext).write_bytes(("orig %d ü" % gdocid).encode())
        stored = "%%velkorn-archiv%%\\store\\nrs\\%s\\%d%s" % (FOLDER, gdocid, ext)
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, filename, oriloc, docloc, docdate) VALUES "
                     "(%s, 10, %s, %s, %s, %s, '2026-01-02 08:00:00')", (gdocid, title, filename, stored, stored))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 4, 'list,read,modify'), "
                 "(10, 5, 'list,read,modify'), (10, 1, 'list,read,modify,admin')")
    co = home / "checkout"
    if co.exists():
        for d in co.iterdir():
            if not d.is_dir():  # the mark of a copy handed out
                d.unlink()
                continue
            for f in d.iterdir():
                f.unlink()
            d.rmdir()
    for k in (home / "spool").iterdir():
        k.unlink()
    release_edits(server, *USERS[1])
    return db36


def fetch(user, reqtype, **kw):
    user.send(reqtype, **kw)
    return read_answer(user.mods, user.c.sock, timeout=30)


def holder(db, gdocid):
    return db.query("SELECT checkout FROM sys_doc WHERE gdocid = %s", (gdocid,))[0][0]


def test_checkout_copy_named_after_the_document(server, users, docs, home):
    vera = users[4]
    for i, (gdocid, _, _, ext, name) in enumerate(DOCS):
        # both ways of checking out: the request of its own, or the fetch that asks for it
        if i % 2 == 0:
            a = vera.ask("reqCheckout", gdocid=gdocid)
            assert (a.reqtype, a.data) == ("respOK", "reqCheckout ausgeführt"), name
        head, data = fetch(vera, "reqOri", gdocid=gdocid, parameter="base;paths;checkout")
        assert (head.reqtype, head.filename, data) == ("respDoc", name, ("orig %d ü" % gdocid).encode()), (
            name, getattr(head, "errortext", None))
        copy = home / "checkout" / str(gdocid) / name
        assert copy.read_bytes() == data and holder(docs, gdocid) == 4
        # the client sends the file back under the name it received, then checks it in
        changed = ("geändert %d 你好 🎉" % gdocid).encode()
        _, final, _ = upload(server, vera, [changed], gdocid=gdocid, filename=head.filename)
        assert (final.reqtype, final.data) == ("respOK", "reqSyncDoc ausgeführt"), name
        head, data = fetch(vera, "reqOri", gdocid=gdocid)
        assert (head.reqtype, head.filename, data) == ("respDoc", name, changed)
        a = vera.ask("reqCheckin", gdocid=gdocid)
        assert (a.reqtype, a.data) == ("respOK", "ReOCR durchgeführt."), name
        assert original(home, gdocid, ext).read_bytes() == changed and not copy.exists()
        assert holder(docs, gdocid) is None
        # the command file names the original whole
        (kom,) = (home / "spool").iterdir()
        assert "\r\nori_loc=%s\r\n" % original(home, gdocid, ext) in kom.read_bytes().decode("cp1252")
        kom.unlink()
    assert "nicht kopieren" not in server.log()


@pytest.mark.parametrize("sent_as, parameter", [
    ("Kopie von Akte Müller (2).txt", None),
    ("C:\\Users\\Zoë\\Desktop\\akte müller.TXT", "checkin"),
    ("請求書.txt", "4;;vera;checkin"),
])
def test_sync_under_another_name_stores_what_was_sent(server, users, docs, home, sent_as, parameter):
    vera = users[4]
    head, _ = fetch(vera, "reqOri", gdocid=31, parameter="base;paths;checkout")
    assert head.filename == "Akte Müller.txt"
    sent = ("Änderung an %s" % sent_as).encode()
    extra = {"parameter": parameter} if parameter else {}
    _, final, _ = upload(server, vera, [sent], gdocid=31, filename=sent_as, **extra)
    if parameter:
        assert (final.reqtype, final.data) == ("respOK", "ReOCR durchgeführt.")
    else:
        assert (final.reqtype, final.data) == ("respOK", "reqSyncDoc ausgeführt")
        a = vera.ask("reqCheckin", gdocid=31)
        assert (a.reqtype, a.data) == ("respOK", "ReOCR durchgeführt.")
    assert original(home, 31, ".txt").read_bytes() == sent
    assert holder(docs, 31) is None
    # nothing but the check-out copy was ever written into the folder
    assert not (home / "checkout" / "31").exists()


LOST = "Eingecheckt; die ausgecheckte Datei fehlte, es wurde nichts Neues gespeichert, das Original bleibt unverändert"


@pytest.mark.parametrize("who, parameter", [(1, "4"), (1, None), (1, "4;rev;admin")])
def test_checkout_with_a_lost_copy_can_be_freed(server, users, docs, home, who, parameter):
    """The copy removed (or never written by a failed step): the holder's
    check-in keeps it checked out (nothing of his work would be stored), an
    administrator's check-in releases the document, keeps its original and
    says that nothing new was stored; the document can be checked out and
    fetched again."""
    vera, otto = users[4], users[5]
    gdocid, ext, name = 33, ".tif", "Scan Größe.tif"
    head, _ = fetch(vera, "reqOri", gdocid=gdocid, parameter="base;paths;checkout")
    assert head.reqtype == "respDoc"
    (home / "checkout" / str(gdocid) / name).unlink()
    a = vera.ask("reqCheckin", gdocid=gdocid)
    assert (a.reqtype, a.data) == ("respError", "Die ausgecheckte Datei fehlt, das Dokument bleibt ausgecheckt")
    assert holder(docs, gdocid) == 4
    a = users[who].ask("reqCheckin", gdocid=gdocid, **({"parameter": parameter} if parameter else {}))
    assert (a.reqtype, a.data, a.gdocid) == ("respOK", LOST, gdocid)
    assert holder(docs, gdocid) is None
    assert original(home, gdocid, ext).read_bytes() == b"orig 33 \xc3\xbc"
    assert docs.query("SELECT taskid, userid FROM sys_history WHERE gdocid = %s", (gdocid,)) == [(203, who)]
    assert not os.listdir(home / "spool")
    head, data = fetch(otto, "reqOri", gdocid=gdocid, parameter="base;paths;checkout")
    assert (head.reqtype, head.filename, data) == ("respDoc", name, b"orig 33 \xc3\xbc")
    assert holder(docs, gdocid) == 5
