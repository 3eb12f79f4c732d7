"""SeekDesk's database connection and resubmission watch against the test
MariaDB and its real watch procedure, under Xvfb: the user found through
the login file, the search account with the rights of db/search_grants.sql
over verified TLS, the poll every second, the alert as our own window or as
a desktop notification (dunst on a session bus of the test), and a foreign
certificate authority refused."""
import datetime
import json
import os
import subprocess
import sys
import time

import pytest

SOURCE = os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "server", "core", "tests"))
sys.path.insert(0, os.path.dirname(__file__))
import serverkit  # noqa: E402
import vkdb  # noqa: E402
from test_seekdesk import Desk, send  # noqa: E402

db36 = vkdb.database_fixture(36)
TITLE = "Wiedervorlageliste-Änderung - SeekDesk36"
USERS = ("Eva Jäger", "Γεωργία", "Øystein")


@pytest.fixture(scope="module")
def mods():
    return serverkit.load_mods()


@pytest.fixture(scope="module")
def archive(db36):
    """Users Eva Jäger (5), Γεωργία (7) and Øystein (8); Eva stands in for
    Γεωργία today. Open resubmissions this week: 1 (Eva), 3 (Γεωργία), 5
    (Øystein's, not hers); 2 is done."""
    today = datetime.date.today()
    db36.execute("INSERT INTO sys_user (userid, username) VALUES (5, %s), (7, %s), (8, %s)", USERS)
    db36.execute("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (1, 'A', 'a')")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 5, 0, 'list'),"
                 " (1, 7, 0, 'list')")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (1, 1, 5, 'eins')")
    db36.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES (7, 5, %s, %s)",
                 (today - datetime.timedelta(days=1), today + datetime.timedelta(days=1)))
    add_resub(db36, 1, 5)
    add_resub(db36, 2, 5, status=4)
    add_resub(db36, 3, 7)
    add_resub(db36, 5, 8)
    db36.grant_search_account()
    yield db36
    db36.execute("DELETE FROM sys_timer")


def add_resub(db, timid, user, status=0):
    db.execute("INSERT INTO sys_timer (timid, gdocid, userid_work, `status`, `date`) VALUES (%s, 1, %s, %s, %s)",
               (timid, user, status, datetime.date.today()))


def prepare(desk, mods, db, ca=None):
    serverkit.write_profile(mods, str(desk.bin), db,
                            connection="ssl_ca=%s\n" % (ca or os.path.join(vkdb.SSL_DIR, "ca-cert.pem")))
    folder = desk.root / ".config" / "velkorn-archiv"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "mylogin.ini").write_text("[User]\nProfil=demo\nUserName=%s\n" % USERS[0], encoding="utf-8")
    return folder


def lines(desk):
    if not list(desk.tmp.glob("SeekDesk36_*.LOG")):
        return []
    return [l.strip() for l in desk.log_lines()]


def wait_for(what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.1)
    return what()


def alert_windows(desk):
    r = subprocess.run(["xdotool", "search", "--name", "Wiedervorlageliste"], env=desk.env,
                       capture_output=True, text=True, timeout=20)
    return r.stdout.split()


@pytest.fixture
def desk(tmp_path, x_display):
    d = Desk(tmp_path, x_display)
    d.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    yield d
    d.close()


def test_poll_alerts_as_window(desk, mods, archive):
    folder = prepare(desk, mods, archive)
    (folder / "Viewer.ini").write_text("[Resub]\nTimidList=3;1\n")
    desk.start("-time", "1")
    assert wait_for(lambda: "lbDo: False" in lines(desk)), lines(desk)
    log = lines(desk)
    assert "Server:127.0.0.1;Db:%s" % archive.name in log
    assert "bFound: True" in log and not alert_windows(desk)
    assert not any("Error:" in l for l in log)

    # a new resubmission of the user eva stands in for
    add_resub(archive, 4, 7)
    assert wait_for(lambda: "lbDo: True" in lines(desk)), lines(desk)
    assert wait_for(lambda: alert_windows(desk)), "no alert window"
    assert wait_for(lambda: not alert_windows(desk), timeout=10), "the alert stays beyond 5 s"
    # the change alerts once: the next polls are quiet again
    n = lines(desk).count("lbDo: True")
    assert wait_for(lambda: lines(desk).count("lbDo: False") >= 2)
    assert lines(desk).count("lbDo: True") == n

    # new resubmissions flagged in the file: every poll alerts once it is read again
    (folder / "Viewer.ini").write_text("[Resub]\nTimidList=1;3;4\nNewResubs=1\n")
    send(desk.sock(), 0x8000, wparam=1)
    assert wait_for(lambda: lines(desk).count("lbDo: True") >= n + 2)


def test_foreign_authority_refused(desk, mods, archive, tmp_path):
    ca = tmp_path / "other-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Other CA", "-keyout", str(tmp_path / "other.key"), "-out", str(ca)],
                   check=True, capture_output=True)
    prepare(desk, mods, archive, ca=str(ca))
    desk.start("-time", "1")
    assert wait_for(lambda: any(l.startswith("Error:") or "Error:" in l for l in lines(desk))), lines(desk)
    assert wait_for(lambda: alert_windows(desk)), "no alert window"
    time.sleep(1.5)
    assert "Timer1Timer" not in lines(desk)


def test_poll_alerts_as_notification(desk, mods, archive):
    folder = prepare(desk, mods, archive)
    (folder / "Viewer.ini").write_text("[Resub]\nTimidList=1\n")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=%s" % (desk.root / "bus")],
                           stdout=subprocess.PIPE, text=True)
    try:
        desk.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        dunst = subprocess.Popen(["dunst"], env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desk.procs.append(dunst)
        # the service is there once dunst owns its name (asking earlier would
        # start another one through the bus)
        owned = ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
        assert wait_for(lambda: "true" in subprocess.run(owned, env=desk.env, capture_output=True,
                                                          text=True).stdout)
        desk.start("-time", "1")
        assert wait_for(lambda: "lbDo: True" in lines(desk)), lines(desk)

        def history():
            r = subprocess.run(["dunstctl", "history"], env=desk.env, capture_output=True, text=True)
            shown = subprocess.run(["dunstctl", "count", "displayed"], env=desk.env, capture_output=True,
                                   text=True)
            return ("SeekDesk36" in r.stdout) or (shown.stdout.strip() not in ("", "0"))

        assert wait_for(history), "no notification"
        assert not alert_windows(desk)
    finally:
        bus.terminate()
        bus.wait(timeout=10)


def test_long_search_password(desk, mods, archive):
    """The scrambled search account reads back whatever its length (the
    viewer-era decoding broke from the 17th character on)."""
    user, password = "vk_sd_long", "Ein-sehr-langes-Kennwort-42!"
    for host in ("localhost", "127.0.0.1"):
        archive.execute("CREATE USER IF NOT EXISTS %s@%s IDENTIFIED BY %s", (user, host, password))
    archive.grant_search_account(user)
    try:
        prepare(desk, mods, archive)
        enc = mods.base.VelkornBaseCon._velencrypt
        con = desk.bin / "demo.con"
        text = con.read_text()
        for key, value in (("suuser", user), ("supass", password)):
            text = "\n".join(key + "=" + enc(None, value) if l.startswith(key + "=") else l
                             for l in text.split("\n"))
        con.write_text(text)
        desk.start("-time", "1")
        assert wait_for(lambda: any(l.startswith("lbDo: ") for l in lines(desk))), lines(desk)
        assert not any("Error:" in l for l in lines(desk))
    finally:
        for host in ("localhost", "127.0.0.1"):
            archive.execute("DROP USER IF EXISTS %s@%s", (user, host))


def search_account(desk, mods, archive, user, password):
    """An account with the search account's rights on the archive, in
    SeekDesk's profile."""
    for host in ("localhost", "127.0.0.1"):
        archive.execute("CREATE USER IF NOT EXISTS %s@%s IDENTIFIED BY %s", (user, host, password))
    archive.grant_search_account(user)
    enc = mods.base.VelkornBaseCon._velencrypt
    con = desk.bin / "demo.con"
    text = con.read_text()
    for key, value in (("suuser", user), ("supass", password)):
        text = "\n".join(key + "=" + enc(None, value) if l.startswith(key + "=") else l for l in text.split("\n"))
    con.write_text(text)


@pytest.mark.parametrize("revoke,failing,retried", [
    ("SELECT (userid, username) ON `{db}`.`sys_user`",
     "SELECT userid, username FROM sys_user WHERE username = :username", True),
    ("EXECUTE ON PROCEDURE `{db}`.`sp_search_watch`", "CALL sp_search_watch(:userid, :day)", False),
])
def test_the_watch_works_with_the_search_accounts_rights(desk, mods, archive, revoke, failing, retried):
    """With the rights that the demo and the installation steps give the
    search account the watch polls; without one of them its log names the
    statement and the database's message once. A connection attempt is
    tried again every half second until the right is there again; a failed
    poll hands over to the retry timer (every 5 minutes)."""
    user, password = "vk_sd_grants", "pw-sd-grants"
    folder = prepare(desk, mods, archive)
    (folder / "Viewer.ini").write_text("[Resub]\nTimidList=3;1\n")
    try:
        search_account(desk, mods, archive, user, password)
        for host in ("localhost", "127.0.0.1"):
            archive.execute("REVOKE %s FROM %%s@%%s" % revoke.format(db=archive.name), (user, host))
        desk.start("-time", "1")
        assert wait_for(lambda: any(failing in l and "denied" in l for l in lines(desk))), lines(desk)
        time.sleep(2)  # tried again every half second, logged once
        assert sum(failing in l for l in lines(desk)) == 1, lines(desk)
        assert not any(l.startswith("lbDo: ") for l in lines(desk))
        if not retried:
            return
        archive.grant_search_account(user)
        assert wait_for(lambda: "lbDo: False" in lines(desk), timeout=30), "\n".join(lines(desk))
        assert "bFound: True" in lines(desk)
    finally:
        for host in ("localhost", "127.0.0.1"):
            archive.execute("DROP USER IF EXISTS %s@%s", (user, host))
