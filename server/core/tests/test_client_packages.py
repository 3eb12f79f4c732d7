"""Client programs and updates through the running server: the stored
packages, the database scripts and the viewer zipped on request, the update
list without a session and the update archive of picked files; the profile
file only for a request with a valid session."""
import datetime
import hashlib
import io
import logging
import os
import shutil
import threading
import time
import zipfile

import pytest

import vkdb
from serverkit import add_users, mods_fixture, read_answer, InProcessServer, Session, write_profile

db36 = vkdb.database_fixture(36)

USERS = {1: ("admin", "pw-admin"), 2: ("erna", "pw-erna")}


mods = mods_fixture()


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("clientpkg"))
    add_users(db36, USERS)
    # In-process: the tests change the installation folder, the time zone and the profile's update settings of
    # the server's process.
    s = InProcessServer(mods, folder, write_profile(mods, folder, db36))
    s.home = os.path.join(folder, "install")  # installation folder apart from the server's own
    os.makedirs(s.home)
    s.srv.kvqpath = s.home
    s.folder = folder
    yield s
    s.stop()


@pytest.fixture
def berlin():
    old = os.environ.get("TZ")
    os.environ["TZ"] = "Europe/Berlin"
    time.tzset()
    yield
    if old is None:
        os.environ.pop("TZ")
    else:
        os.environ["TZ"] = old
    time.tzset()


@pytest.fixture
def prof(server):
    """The demo profile object with its update settings cleared afterwards."""
    p = server.srv.con.connections["demo"]
    yield p
    p.update_files, p.update_dirs = [], []


@pytest.fixture
def clean(server):
    """Empty server and installation folders (but for the server's own files)."""
    def wipe(folder, keep):
        for n in os.listdir(folder):
            if n in keep:
                continue
            p = os.path.join(folder, n)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
    wipe(server.home, ())
    wipe(server.folder, ("install", "temp", "logs", "preview", "demo.con"))
    yield server


def write(path, data=b"x", mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def local(*fields):
    return time.mktime(fields + (0, 0, -1))


def utc(*fields):
    return datetime.datetime(*fields, tzinfo=datetime.timezone.utc).timestamp()


class Anonymous:
    """A client without a session."""

    def __init__(self, server):
        self.mods, self.c = server.mods, server.client()

    def get(self, reqtype, **kw):
        self.c.send(reqtype=reqtype, profile="demo", **kw)
        return read_answer(self.mods, self.c.sock, timeout=30)

    def close(self):
        self.c.close()


class User(Session):
    def get(self, reqtype, **kw):
        self.send(reqtype, **kw)
        return read_answer(self.mods, self.c.sock, timeout=30)


@pytest.fixture
def admin(server):
    u = User(server, *USERS[1])
    yield u
    u.close()


@pytest.fixture
def anon(server):
    a = Anonymous(server)
    yield a
    a.close()


def entries(data):
    """(name, date_time, compress_type, flag_bits, extra, bytes) of each entry; the archive has no comment."""
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.comment == b""
    return [(i.filename, i.date_time, i.compress_type, i.flag_bits, i.extra, z.read(i)) for i in z.infolist()]


def local_dt(t):
    tm = time.localtime(t)
    return tm[:5] + (tm.tm_sec - tm.tm_sec % 2,)


# ------------------------------------------------------------------ stored packages

def test_stored_packages(server, clean, admin):
    srv = server.srv
    rows = [("reqSendOfflineDB", server.folder, "OfflineDB.zip",
             "Das Offline-Datenbank-Paket konnte auf dem Server nicht gefunden werden."),
            ("reqSendDocLauncher", server.home, "kvqDocLauncher.zip",
             "Der kvqDocLauncher konnte auf dem Server nicht gefunden werden.")]
    for reqtype, folder, name, text in rows:
        path = os.path.join(folder, name)
        head, data = admin.get(reqtype, gdocid=77)
        assert (head.reqtype, head.userid, head.gdocid, head.data, data) == ("respError", 0, 77, text, b"")
        os.makedirs(path)  # a folder at the package path counts as present, then cannot be read
        head, data = admin.get(reqtype)
        assert (head.reqtype, head.datatype, head.data) == ("respDocError", "text", "Fehler beim Lesen der Datei")
        os.rmdir(path)
        write(path, b"")
        head, data = admin.get(reqtype)
        assert (head.reqtype, head.errortext.rstrip("\r\n")) == ("respDocError", "Datei ist leer (0Kb) %s" % path)
        body = os.urandom(70000)
        write(path, body)
        for _ in range(2):  # read from disk each time, never cached
            head, data = admin.get(reqtype, gdocid=5)
            assert (head.reqtype, head.filename, int(head.datalen), head.gdocid) == ("respDoc", name, len(body), 5)
            assert data == body and head.data.profile == "demo"
            assert srv.cache == {} and len(srv.cached) == 0
        head, data = admin.get(reqtype, filehash=hashlib.sha1(body).hexdigest())
        assert (head.reqtype, data) == ("respIsLatest", b"")


def test_a_user_not_logged_in_is_denied(server, clean):
    """The connector knows the session, but the table of logged-in users has
    no entry (the login could not store the user object)."""
    write(os.path.join(server.folder, "OfflineDB.zip"), b"pkg")
    write(os.path.join(server.folder, "SearchEngine_36.sql"))
    write(os.path.join(server.folder, "create_sys_36.sql"))
    u = User(server, *USERS[2])
    table = server.srv.user["demo"]
    saved = table.pop(u.userid)
    try:
        for reqtype in ("reqSendOfflineDB", "reqSendDocLauncher", "reqSendDBSql", "reqSendViewer"):
            head, data = u.get(reqtype, gdocid=9)
            assert (head.reqtype, head.userid, head.gdocid, head.data, data) == ("respDenied", 0, 9, None, b"")
        assert not os.path.exists(os.path.join(server.folder, "DBSql.zip"))
    finally:
        table[u.userid] = saved
        u.close()


# ------------------------------------------------------------------ packages zipped on request

SCRIPTS = "Die Datenbank-Skripte konnten auf dem Server nicht gefunden werden."


def test_database_scripts(server, clean, admin, berlin):
    f = server.folder
    for present in [(), ("SearchEngine_36.sql",), ("create_sys_36.sql",)]:
        for n in ("SearchEngine_36.sql", "create_sys_36.sql"):
            if os.path.exists(os.path.join(f, n)):
                os.remove(os.path.join(f, n))
        for n in present:
            write(os.path.join(f, n))
        head, _ = admin.get("reqSendDBSql", gdocid=3)
        assert (head.reqtype, head.userid, head.gdocid, head.data) == ("respError", 0, 3, SCRIPTS), present
        assert not os.path.exists(os.path.join(f, "DBSql.zip"))
    # an older archive with other entries is replaced, not extended
    with zipfile.ZipFile(os.path.join(f, "DBSql.zip"), "w") as z:
        z.writestr("old.txt", "old")
    a = write(os.path.join(f, "SearchEngine_36.sql"), b"CREATE PROCEDURE x;", local(2024, 7, 1, 12, 0, 3))
    b = write(os.path.join(f, "create_sys_36.sql"), b"CREATE TABLE y;", local(2024, 1, 2, 3, 4, 5))
    got = []
    for _ in range(2):
        head, data = admin.get("reqSendDBSql")
        assert (head.reqtype, head.filename, int(head.datalen)) == ("respDoc", "DBSql.zip", len(data))
        got.append(data)
    assert got[0] == got[1]  # unchanged sources: the same bytes
    assert entries(got[0]) == [
        ("SearchEngine_36.sql", local_dt(os.path.getmtime(a)), zipfile.ZIP_STORED, 0, b"", b"CREATE PROCEDURE x;"),
        ("create_sys_36.sql", local_dt(os.path.getmtime(b)), zipfile.ZIP_STORED, 0, b"", b"CREATE TABLE y;")]
    assert local_dt(os.path.getmtime(a)) == (2024, 7, 1, 12, 0, 2)
    assert open(os.path.join(f, "DBSql.zip"), "rb").read() == got[0]
    assert server.srv.cache == {}


def test_viewer(server, clean, admin, tmp_path):
    h = server.home
    files = {"OculatV3.exe": b"MZ viewer", "midas.dll": b"midas", "libeay32.dll": b"lib",
             "ssleay32.dll": b"ssl", os.path.join("Viewer-Files", "Skins", "velkorn-Archiv.skn"): b"skin"}
    cases = [  # present files, answer type, data
        ((), "respError", "Der OculatV3 konnte auf dem Server nicht gefunden werden."),
        (("midas.dll",), "respError", "Der OculatV3 konnte auf dem Server nicht gefunden werden."),
        (("OculatV3.exe",), "respError", "Die Midas.dll konnte auf dem Server nicht gefunden werden."),
        (("OculatV3.exe", "midas.dll"), "respError", "Allgemeiner Serverfehler"),  # libeay32.dll met while packing
    ]
    for present, reqtype, text in cases:
        for n in files:
            if os.path.exists(os.path.join(h, n)):
                os.remove(os.path.join(h, n))
        for n in present:
            write(os.path.join(h, n), files[n])
        head, data = admin.get("reqSendViewer", gdocid=4)
        assert (head.reqtype, head.data, data) == (reqtype, text, b""), present
    # a failed build leaves nothing: no archive, no build of its own beside it
    assert [n for n in os.listdir(server.folder) if "OculatV3.zip" in n] == []
    for n, body in files.items():
        write(os.path.join(h, n), body)
    head, data = admin.get("reqSendViewer")
    assert (head.reqtype, head.filename) == ("respDoc", "OculatV3.zip")
    names = [e[0] for e in entries(data)]
    assert names == ["OculatV3.exe", "midas.dll", "libeay32.dll", "ssleay32.dll",
                     "Viewer-Files/Skins/velkorn-Archiv.skn"]
    assert all(e[2] == zipfile.ZIP_STORED and e[4] == b"" for e in entries(data))
    zipfile.ZipFile(io.BytesIO(data)).extractall(tmp_path)
    for n, body in files.items():
        assert (tmp_path / n).read_bytes() == body


def test_two_requests_for_one_archive(server, clean):
    h = server.home
    for n in ("OculatV3.exe", "midas.dll", "libeay32.dll", "ssleay32.dll"):
        write(os.path.join(h, n), os.urandom(3 << 20))
    write(os.path.join(h, "Viewer-Files", "Skins", "velkorn-Archiv.skn"), b"skin")
    users = [User(server, *USERS[1]), User(server, *USERS[2])]
    try:
        got = [None, None]

        def run(i):
            got[i] = users[i].get("reqSendViewer")
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for head, data in got:
            assert head.reqtype == "respDoc" and len(data) == int(head.datalen)
            assert len(entries(data)) == 5
        assert got[0][1] == got[1][1]
    finally:
        for u in users:
            u.close()


# ------------------------------------------------------------------ update list

def check(client):
    head, _ = client.get("reqCheckUpdates")
    return head.reqtype, head.data


def test_update_list(server, clean, prof, anon, berlin, caplog):
    h = server.home
    write(os.path.join(h, "Updater.exe"), mtime=utc(2023, 3, 5, 14, 7, 33))
    write(os.path.join(h, "Client", "Viewer.dll"), mtime=utc(2022, 11, 30, 23, 59, 58))
    # no settings (or empty ones): no configuration, whatever files exist
    assert check(anon) == ("respNoUpdateConfiguration", "Keine Client Updates konfiguriert")
    prof.update_files, prof.update_dirs = ["Updater.exe"], ["Client"]
    assert check(anon) == ("respOK", "Updater.exe|2023-03-05 14:07:32;Client\\Viewer.dll|2022-11-30 23:59:58")

    outside = os.path.join(server.folder, "outside")
    write(os.path.join(outside, "o.dll"), mtime=utc(2024, 1, 1, 0, 0, 1))
    write(os.path.join(h, "scripts.ini"), mtime=utc(2024, 7, 14, 8, 15, 31) + 0.9)  # summer: UTC hour, even second
    write(os.path.join(h, "Client", "noext"))
    write(os.path.join(h, "Client", ".hidden.dll"))
    write(os.path.join(h, "Client", "sub.d", "inner.dll"))
    os.utime(os.path.join(h, "Client", "sub.d"), (utc(2021, 5, 5, 5, 5, 5), utc(2021, 5, 5, 5, 5, 5)))
    os.remove(os.path.join(h, "Client", "Viewer.dll"))
    write(os.path.join(h, "updater.exe"), mtime=utc(2020, 2, 2, 2, 2, 2))
    cases = [  # update_files, update_dirs, expected list
        ([], ["Client"], "Updater.exe|2023-03-05 14:07:32;scripts.ini|2024-07-14 08:15:30;"
                         "Client\\sub.d|2021-05-05 05:05:04"),
        (["updater.exe", "Updater.exe", " scripts.ini"], [], "updater.exe|2020-02-02 02:02:02;"
                                                            "Updater.exe|2023-03-05 14:07:32;"
                                                            "scripts.ini|2024-07-14 08:15:30"),
        ([], [outside], "Updater.exe|2023-03-05 14:07:32;scripts.ini|2024-07-14 08:15:30;"
                        "%s/o.dll|2024-01-01 00:00:00" % outside),
        ([], [os.path.join(h, "Client") + "/"], "Updater.exe|2023-03-05 14:07:32;scripts.ini|2024-07-14 08:15:30;"
                                                "Client\\sub.d|2021-05-05 05:05:04"),
        (["scripts.ini"], ["Client", "nowhere"], "scripts.ini|2024-07-14 08:15:30;Updater.exe|2023-03-05 14:07:32;"
                                                 "Client\\sub.d|2021-05-05 05:05:04"),
    ]
    for files, dirs, want in cases:
        prof.update_files, prof.update_dirs = files, dirs
        assert check(anon) == ("respOK", want), (files, dirs)
    assert server.workers[0].collect_update_files("demo")[:3] == ["scripts.ini", "Updater.exe", "demo.con"]
    for n in ("Updater.exe", "updater.exe", "scripts.ini"):
        os.remove(os.path.join(h, n))
    prof.update_files, prof.update_dirs = ["gone.dll"], []
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="Main.VelkornWorkerThread"):
        assert check(anon) == ("respError", "Keine Dateien gefunden")
    missing = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Konnte Datei")]
    assert missing == ["Konnte Datei %s nicht finden" % os.path.join(h, n)
                       for n in ("gone.dll", "Updater.exe", "scripts.ini")]  # no profile file without a session


def test_profile_file_needs_a_session(server, clean, prof, anon, admin, berlin):
    h = server.home
    write(os.path.join(h, "demo.con"), b"[Connection]\nPass=secret\n", mtime=utc(2024, 2, 2, 2, 2, 2))
    write(os.path.join(h, "Updater.exe"), mtime=utc(2024, 2, 2, 2, 2, 2))
    write(os.path.join(h, "cfg", "OTHER.CON"), mtime=utc(2024, 2, 2, 2, 2, 2))
    prof.update_files, prof.update_dirs = ["Updater.exe"], ["cfg"]
    assert check(anon) == ("respOK", "Updater.exe|2024-02-02 02:02:02")
    assert check(admin) == ("respOK", "Updater.exe|2024-02-02 02:02:02;demo.con|2024-02-02 02:02:02;"
                                      "cfg\\OTHER.CON|2024-02-02 02:02:02")
    wanted = "demo.con;Updater.exe;cfg\\OTHER.CON"
    head, data = anon.get("reqSendUpdates", parameter=wanted)
    assert [e[0] for e in entries(data)] == ["Updater.exe"]
    # a session id that is not the user's own counts as none
    forged = Anonymous(server)
    try:
        head, data = forged.get("reqSendUpdates", parameter=wanted, userid=admin.userid, sessionid="0" * 32)
        assert [e[0] for e in entries(data)] == ["Updater.exe"]
    finally:
        forged.close()
    head, data = admin.get("reqSendUpdates", parameter=wanted)
    assert [e[0] for e in entries(data)] == ["demo.con", "Updater.exe", "cfg/OTHER.CON"]
    assert entries(data)[0][5] == b"[Connection]\nPass=secret\n"


def test_profile_file_only_for_administrator_or_update_account(server, clean, prof, berlin):
    # The profile file holds the database account: a plain user's session
    # is not enough, the profile's update account (client/kvquser) is.
    h = server.home
    write(os.path.join(h, "demo.con"), b"[Connection]\nPass=secret\n", mtime=utc(2024, 2, 2, 2, 2, 2))
    write(os.path.join(h, "Updater.exe"), mtime=utc(2024, 2, 2, 2, 2, 2))
    prof.update_files, prof.update_dirs = ["Updater.exe"], []
    erna = User(server, *USERS[2])
    try:
        for account, offered in ((None, False), (b"admin", False), (b"ERNA", True)):
            prof.kvquser = account
            head, data = erna.get("reqCheckUpdates")
            assert ("demo.con|" in head.data) == offered, account
            head, data = erna.get("reqSendUpdates", parameter="demo.con;Updater.exe")
            names = [e[0] for e in entries(data)]
            assert names == (["demo.con", "Updater.exe"] if offered else ["Updater.exe"]), account
            assert (b"Pass=secret" in data) == offered, account
    finally:
        prof.kvquser = None
        erna.close()


# ------------------------------------------------------------------ update archive

def temp_left(server):
    """The request folders left in "temp", once the handler had time to end
    (it removes its folder after the last byte went out)."""
    temp = os.path.join(server.folder, "temp")
    deadline = time.time() + 10
    while os.listdir(temp) and time.time() < deadline:
        time.sleep(0.02)
    return os.listdir(temp)


def test_update_archive(server, clean, prof, anon, berlin, monkeypatch):
    h = server.home
    summer = local(2023, 7, 14, 10, 15, 31)
    write(os.path.join(h, "Updater.exe"), b"upd", summer)
    write(os.path.join(h, "Client", "Viewer.dll"), b"viewer", local(2023, 8, 1, 0, 20, 10))
    write(os.path.join(h, "Client", "Grün.dll"), b"gruen", local(2023, 1, 10, 14, 7, 33))
    write(os.path.join(h, "Client", "Feb.dll"), b"feb", local(2023, 2, 1, 23, 40, 0))
    outside = os.path.join(server.folder, "outside")
    write(os.path.join(outside, "o.dll"), b"out", local(2023, 1, 10, 14, 7, 33))
    prof.update_files, prof.update_dirs = ["Updater.exe"], ["Client", outside]
    W = server.mods.core.VelkornWorkerThread
    cases = [  # daylight-saving now, wanted names, expected entries (name, time)
        (False, "Updater.exe;Client\\Viewer.dll;updater.exe;Updater.exe ;;nowhere.dll;Updater.exe",
         [("Updater.exe", (2023, 7, 14, 9, 15, 30)), ("Client/Viewer.dll", (2023, 7, 31, 23, 20, 10)),
          ("Updater.exe", (2023, 7, 14, 9, 15, 30))]),
        (True, "Updater.exe;Client\\Feb.dll;Client\\Grün.dll",
         [("Updater.exe", (2023, 7, 14, 10, 15, 30)), ("Client/Feb.dll", (2023, 2, 2, 0, 40, 0)),
          ("Client/Grün.dll", (2023, 1, 10, 15, 7, 32))]),
        (False, "Client\\Grün.dll;%s/o.dll" % outside,
         [("Client/Grün.dll", (2023, 1, 10, 14, 7, 32)), (outside + "/o.dll", (2023, 1, 10, 14, 7, 32))]),
        (False, "nowhere.dll;;Client", []),
    ]
    for dst, wanted, want in cases:
        monkeypatch.setattr(W, "dst_now", staticmethod(lambda dst=dst: dst))
        head, data = anon.get("reqSendUpdates", parameter=wanted, gdocid=6)
        assert (head.reqtype, head.filename, int(head.datalen)) == ("respDoc", "Updates.zip", len(data))
        got = entries(data)
        assert [(e[0], e[1]) for e in got] == want, wanted
        assert all(e[2] == zipfile.ZIP_STORED and e[4] == b"" for e in got)
        assert [e[3] for e in got] == [0x800 if not e[0].isascii() else 0 for e in got]
        assert temp_left(server) == []
    assert len(data) == 22  # no entries: only the end record
    prof.update_files, prof.update_dirs = [], []
    head, data = anon.get("reqSendUpdates", parameter="Updater.exe")
    assert (head.reqtype, len(data)) == ("respDoc", 22)
    prof.update_files, prof.update_dirs = ["Updater.exe"], ["Client", outside]
    # no parameter (an empty one arrives as none) names no file, as the empty
    # parameter does: an archive without entries
    head, data = anon.get("reqSendUpdates", gdocid=6)
    assert (head.reqtype, head.filename, len(data)) == ("respDoc", "Updates.zip", 22)

    # a permitted name that is a folder fails the whole archive
    os.makedirs(os.path.join(h, "Client", "Sub.d"))
    head, data = anon.get("reqSendUpdates", parameter="Updater.exe;Client\\Sub.d", gdocid=6)
    assert (head.reqtype, head.data, head.userid, head.gdocid, data) == (
        "respError", "Die Update.zip Datei konnte nicht erstellt werden", 0, None, b"")  # no gdocid echoed
    assert temp_left(server) == []


def test_update_archives_at_once(server, clean, prof, berlin):
    h = server.home
    for n in ("a.dll", "b.dll"):
        write(os.path.join(h, "Client", n), os.urandom(2 << 20))
    prof.update_files, prof.update_dirs = [], ["Client"]
    clients = [Anonymous(server), Anonymous(server)]
    got = [None, None]
    try:
        def run(i):
            got[i] = clients[i].get("reqSendUpdates", parameter=("Client\\a.dll", "Client\\b.dll")[i])
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert [[e[0] for e in entries(data)] for _, data in got] == [["Client/a.dll"], ["Client/b.dll"]]
        assert temp_left(server) == []
    finally:
        for c in clients:
            c.close()
