"""The launcher as a process: the README's client example logs in against
it with a password whose stored form the launcher made itself, and a port
that is taken ends it with one error line and status 1."""
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
from serverkit import connect, free_port, load_mods, pump, write_profile  # noqa: E402

db36 = vkdb.database_fixture(36)
EXE = os.path.join(vkdb.BUILD_DIR, "bin", "velkorn-server")
PASSWORD = "abcd-efgh-2345-wxyz"


@pytest.fixture(scope="module")
def mods():
    assert os.path.exists(EXE), "launcher not built: " + EXE
    return load_mods()


def readme_client():
    text = open(os.path.join(vkdb.SOURCE_DIR, "README.md"), encoding="utf-8").read()
    m = re.search(r"A complete client.*?```python\n(.*?)```", text, re.S)
    assert m, "no client example in README.md"
    return m.group(1)


def hash_password(clear):
    p = subprocess.run([EXE, "--hash-password"], input=clear + "\n", capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


def db_tls_lines():
    """The [Connection] lines of the test database's TLS files."""
    return "".join("%s=%s\n" % (k, os.path.join(vkdb.SSL_DIR, f)) for k, f in (
        ("ssl_ca", "ca-cert.pem"), ("ssl_clientcert", "client-cert.pem"), ("ssl_clientkey", "client-key.pem")))


@pytest.fixture
def home(mods, db36, tmp_path):
    """An installation folder like the run command's: var/server with the
    profile demo (database TLS files included) and a certificate for
    127.0.0.1."""
    srv = tmp_path / "server"
    (srv / "certs").mkdir(parents=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(srv / "certs" / "kvqServer36.key"), "-out", str(srv / "certs" / "kvqServer36.crt")],
                   check=True, capture_output=True)
    profile = write_profile(mods, str(srv), db36, connection=db_tls_lines())
    db36.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (1, 'admin', %s, 'enabled,admin') "
                 "ON DUPLICATE KEY UPDATE userpass=VALUES(userpass)", (hash_password(PASSWORD),))
    return tmp_path, str(srv), profile


def launch(srv, profile, port, *extra):
    env = dict(os.environ)
    env["velkorn-archiv"] = srv
    return subprocess.Popen([EXE, "--home", srv, "--log-folder", os.path.join(srv, "log"), "--port", str(port),
                             "--workers", "1", *extra, profile], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)


def wait_for_line(p, needle, timeout=60):
    """Output lines of the launcher up to the first holding `needle`."""
    lines, deadline = [], time.time() + timeout
    while time.time() < deadline:
        if select.select([p.stdout], [], [], 0.5)[0]:
            line = p.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            lines.append(line)
            if needle in line:
                return lines
    raise AssertionError("no %r in %s" % (needle, "".join(lines)))


def test_readme_client_logs_in_to_the_running_launcher(home):
    var, srv, profile = home
    port = free_port()
    p = launch(srv, profile, port)
    try:
        lines = wait_for_line(p, "läuft auf")
        assert any("Socket erstellt" in line for line in lines)  # bound before "running"
        # the grid-field library beside the launcher, connected to the profile
        assert any("Grid-Bibliothek geladen" in line for line in lines), "".join(lines)
        assert not any(" WARNING " in line or " ERROR " in line for line in lines), "".join(lines)
        env = dict(os.environ, VK_SERVER_PORT=str(port), VK_VAR=str(var))
        run = [sys.executable, "-c", readme_client()]
        ok = subprocess.run(run + [PASSWORD], env=env, capture_output=True, text=True, timeout=60)
        assert ok.returncode == 0, ok.stderr
        assert "logged in as user 1" in ok.stdout and "reqReadArchives: respArchives" in ok.stdout, ok.stdout
        # the clear password unscrambled, or a wrong one: refused
        bad = subprocess.run(run + ["wrong"], env=env, capture_output=True, text=True, timeout=60)
        assert bad.returncode != 0 and "login refused: Das Passwort ist falsch." in bad.stderr, bad.stderr
    finally:
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
    assert p.returncode == 0, out.decode()


def test_taken_port_is_one_error_line_and_status_1(home):
    var, srv, profile = home
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        p = launch(srv, profile, port)
        out, _ = p.communicate(timeout=60)
    out = out.decode("utf-8", "replace")
    assert p.returncode == 1, out
    errors = [line for line in out.splitlines() if re.search(r" (ERROR|CRITICAL) ", line)]
    assert len(errors) == 1, out
    assert "Address already in use" in errors[0] and "127.0.0.1:%d" % port in errors[0]
    assert "läuft" not in out and "Server beendet" not in out, out


def test_unloadable_grid_library_is_one_error_line(home):
    var, srv, profile = home
    port = free_port()
    p = launch(srv, profile, port, "--gridfield-library", os.path.join(srv, "fehlt.so"))
    try:
        lines = wait_for_line(p, "läuft auf")
        errors = [line for line in lines if " ERROR " in line]
        assert len(errors) == 1 and "Grid-Bibliothek" in errors[0] and "fehlt.so" in errors[0], "".join(lines)
    finally:
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
    assert p.returncode == 0, out.decode()


def test_hash_password_needs_a_password_on_stdin(mods):
    p = subprocess.run([EXE, "--hash-password"], input="", capture_output=True, text=True, timeout=60)
    assert p.returncode == 2 and "no password" in p.stderr
    assert hash_password("x") != hash_password("x")  # salted


GRID = ('<VelkornGridConfig><columns typ="list">'
        '<item typ="VelkornColumnConfig"><name typ="str">Artikel</name><fieldname typ="str">add_41</fieldname>'
        '</item>%s</columns></VelkornGridConfig>')
# the second column's default fills its empty cells: the library's work on
# the stored text, which shows that the value went through it
SECOND = ('<item typ="VelkornColumnConfig"><name typ="str">Menge</name><fieldname typ="str">add_42</fieldname>'
          '<defaultvalue typ="str">1</defaultvalue></item>')
SESSION_TOOL = os.path.join(vkdb.BUILD_DIR, "client", "common", "kvq_session_tool")


def test_grid_value_through_the_library_and_its_reload_after_an_admin_save(home, db36, mods):
    """A document's grid field comes out of the grid-field library the
    launcher loaded; an administrator's change of the grid's columns reaches
    every server process (and its library) before the next document is read."""
    var, srv, profile = home
    x = db36.execute
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_40 BIGINT NULL, ADD COLUMN add_41 VARCHAR(4096) NULL, "
      "ADD COLUMN add_42 VARCHAR(4096) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, flags, values_query) VALUES "
      "(40, 'add_40', 'Posten', 13, 'enabled', %s), (41, 'add_41', 'Artikel', 14, 'enabled', NULL), "
      "(42, 'add_42', 'Menge', 14, 'enabled', NULL)", (GRID % "",))
    x("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (10, 'Akten', 'akten', 1)")
    x("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 1, 'list,read,modify,admin')")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (10, 40, 1, 'read,modify'), "
      "(10, 41, 1, 'read,modify'), (10, 42, 1, 'read,modify')")
    x("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (7, 10, 'Posten')")
    x("INSERT INTO sys_docidx_0 (gdocid, add_41, add_42) VALUES (7, 'Stift;Heft;Tinte', '3;;5')")
    port = free_port()
    processes = 4
    p = launch(srv, profile, port, "--processes", str(processes))
    try:
        wait_for_line(p, "Serverprozesse laufen")

        def grid_columns():
            login = connect(mods, port, tls=True, timeout=30)
            a = login.login("demo", "admin", PASSWORD)
            assert a.reqtype == "respAuth", a.data
            clients = [connect(mods, port, tls=True, timeout=30) for _ in range(2 * processes)]
            columns = []
            for c in clients:
                req = mods.xml.create_request(profile="demo", userid=a.userid, sessionid=a.sid, gdocid=7,
                                              parameter="base;fields")
                req._kvqReq__reqtype = "reqDoc"
                c.send_obj(req)
                doc = c.answer(timeout=60).data
                columns.append({f.id: f.value for f in doc.fields.values()}[40].split("|")[0])
            for c in clients + [login]:
                c.close()
            return columns

        assert grid_columns() == ["add_41"] * 2 * processes
        grid = {"addfield": 40, "add": "add_40", "name": "Posten", "type": 13, "flags": 1,
                "values_query": GRID % SECOND}
        commands = [{"op": "login", "profile": "demo", "user": "admin", "password": PASSWORD},
                    {"op": "req", "reqtype": "reqDoc", "gdocid": 7, "parameter": "base;fields"},
                    {"op": "req", "reqtype": "reqSaveAdmin", "objects": [grid]},
                    {"op": "req", "reqtype": "reqDoc", "gdocid": 7, "parameter": "base;fields"}]
        r = subprocess.run([SESSION_TOOL, "0", "localhost", str(port), os.path.join(srv, "certs", "kvqServer36.crt")],
                           input="".join(json.dumps(c) + "\n" for c in commands), capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        logged, before, saved, after = [json.loads(line) for line in r.stdout.splitlines()]
        assert logged["response"]["ReqType"] == "respAuth"
        assert saved["response"]["ReqType"] == "respSaveAdmin", saved

        def grid_value(answer):
            (doc,) = answer["objects"]
            values = {f["ID"]: f["Value"] for f in doc["AddFields"]}
            assert 40 in values, doc
            return values[40]
        # one column before, both after the save: the library read the new configuration
        assert grid_value(before).split("|")[0] == "add_41", grid_value(before)
        assert grid_value(after).split("|")[0] == "add_41;add_42", grid_value(after)
        assert sorted(grid_value(after).split("|")[1:]) == ["Heft;1", "Stift;3", "Tinte;5"]
        # every process's library has the new columns: connections held open
        # until each has its answer land on all of them
        assert grid_columns() == ["add_41;add_42"] * 2 * processes
    finally:
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
    assert p.returncode == 0, out.decode()


@pytest.mark.parametrize("arg, expected", [
    ("nosuch", "profile nosuch not found (looked for {srv}/nosuch.con, {srv}/nosuch.con)"),
    ("{srv}/nosuch.con", "profile {srv}/nosuch.con not found (looked for {srv}/nosuch.con)"),
    ("{srv}/certs", "profile {srv}/certs not found (looked for {srv}/certs)"),
    ("{srv}/broken.con", "{srv}/broken.con"),
])
def test_a_profile_that_cannot_be_used_is_one_error_line(home, arg, expected):
    var, srv, profile = home
    with open(os.path.join(srv, "broken.con"), "wb") as f:
        f.write(b"\xff\xfe[Connection\x00")
    p = launch(srv, arg.format(srv=srv), free_port())
    out, _ = p.communicate(timeout=60)
    out = out.decode("utf-8", "replace")
    assert p.returncode == 1, out
    # the launcher's line; a file that does not parse also has the profile
    # reader's log line, which names the file as well
    lines = [line for line in out.splitlines() if line.strip()]
    assert lines and lines[-1].startswith("velkorn-server: ") and len(lines) <= 2, out
    assert all(expected.format(srv=srv) in line for line in lines), out
    assert "Traceback" not in out and "At:" not in out


def test_a_profile_named_without_path_is_found_in_the_installation_folder(home):
    var, srv, profile = home
    # a program folder of its own, without the profile: only the
    # installation folder has it
    other = os.path.join(var, "program")
    os.makedirs(other)
    p = launch(srv, "demo", free_port(), "--home", other)
    try:
        lines = wait_for_line(p, "läuft auf")
        assert not any(" ERROR " in line for line in lines), "".join(lines)
    finally:
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=30)


def forward(listener, target_port, stop):
    """Relays every connection on `listener` to the database's port."""
    import threading

    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        upstream = socket.create_connection((vkdb.HOST, target_port))
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


@pytest.mark.parametrize("processes", [1, 3])
def test_server_started_before_its_database_waits_for_it(home, processes):
    import threading
    var, srv, profile = home
    db_port = free_port()
    with open(profile) as f:
        text = f.read()
    with open(profile, "w") as f:
        f.write(re.sub(r"(?m)^Port=\d+$", "Port=%d" % db_port, text))
    port = free_port()
    p = launch(srv, profile, port, "--processes", str(processes))
    stop = threading.Event()
    relay = None
    try:
        lines = wait_for_line(p, "der Server wartet auf sie")
        assert p.poll() is None and not any("läuft auf" in line for line in lines)
        # a few retries later: still the one line, from one process (the
        # launcher's lock holder, or the only server process), with the
        # first failure's reason; no line of the failed attempts
        deadline = time.time() + 3.5
        while time.time() < deadline:
            if select.select([p.stdout], [], [], 0.2)[0]:
                lines.append(p.stdout.readline().decode("utf-8", "replace"))
        waits = [line for line in lines if "Datenbank" in line or " ERROR " in line]
        assert len(waits) == 1 and re.search(r" (P0|L) Main Datenbank nicht erreichbar \(Profil demo\), der Server "
                                             r"wartet auf sie: \S", waits[0]), "".join(lines)
        # the database appears on its port: the server starts and serves
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", db_port))
        listener.listen(16)
        relay = threading.Thread(target=forward, args=(listener, vkdb.PORT, stop), daemon=True)
        relay.start()
        wait_for_line(p, "läuft auf", timeout=120)
        env = dict(os.environ, VK_SERVER_PORT=str(port), VK_VAR=str(var))
        ok = subprocess.run([sys.executable, "-c", readme_client(), PASSWORD], env=env, capture_output=True,
                            text=True, timeout=60)
        assert ok.returncode == 0 and "logged in as user 1" in ok.stdout, ok.stderr
    finally:
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=60)
        stop.set()
        if relay:
            relay.join(5)
    assert p.returncode == 0


def start_and_stop(srv, profile):
    """One start of the launcher (its start-up clean-up included) and its stop."""
    p = launch(srv, profile, free_port())
    try:
        wait_for_line(p, "läuft auf")
    finally:
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=60)


def test_start_removes_leftovers_of_broken_transfers(home):
    var, srv, profile = home
    temp = os.path.join(srv, "temp")
    os.makedirs(temp, exist_ok=True)
    old = time.time() - 3 * 3600
    files = {  # name -> removed at start
        ".upload-a1b2c3": True,
        "fast18122026101010123456Thread-2.job": True,
        "fast18122026101010123456Thread-2.slw": True,
        "fast18122026101010123456Thread-2.pdf": True,
        "renderer-scratch.png": False,        # not a transfer's file
    }
    for name in files:
        path = os.path.join(temp, name)
        with open(path, "wb") as f:
            f.write(b"x")
        os.utime(path, (old, old))
    fresh = os.path.join(temp, ".upload-fresh1")   # may belong to a transfer running now
    open(fresh, "wb").close()
    start_and_stop(srv, profile)
    for name, removed in files.items():
        assert os.path.exists(os.path.join(temp, name)) != removed, name
    assert os.path.exists(fresh)


def test_start_completes_or_removes_what_ended_requests_left(home, db36):
    """Check-out copies of checked-in documents, a check-in cut between its
    copy and its commit, a deletion cut between its commit and its files,
    and hidden temporaries of command files in the spool."""
    var, srv, profile = home
    unc = os.path.join(srv, "unc")
    store = os.path.join(srv, "store", "nrs")
    journal = os.path.join(srv, ".transfers")
    for d in (unc, store, journal):
        os.makedirs(d, exist_ok=True)
    with open(profile, "a") as f:
        f.write("[Scripts]\nuncclientspooler=%s\nstorages=%s\n" % (unc, os.path.join(srv, "store")))
    hexed = "demo".encode().hex()

    def stored_file(gdocid, content):
        path = os.path.join(store, "%d.pdf" % gdocid)
        with open(path, "wb") as f:
            f.write(content)
        return path, "%%velkorn-archiv%%\\store\\nrs\\%d.pdf" % gdocid

    def copy(gdocid, content):
        folder = os.path.join(srv, "checkout", str(gdocid))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "Brief %d.pdf" % gdocid)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def note(kind, n, gdocid, target):
        os.symlink(target, os.path.join(journal, "%s-999999-%d-%d-%s" % (kind, n, gdocid, hexed)))

    # (gdocid, checked out by, original bytes, copy bytes, journal note of a check-in)
    cases = {31: (None, b"o31", b"c31", False),  # checked in: the copy goes
             32: (1, b"o32", b"c32", False),     # still checked out: kept
             33: (1, b"c33", b"c33", True),      # copy went back, commit lost: completed
             34: (1, b"o34", b"c34", True)}      # copy did not go back: the check-out stays
    copies = {}
    for n, (gdocid, (holder, ori, cp, noted)) in enumerate(cases.items()):
        _, stored = stored_file(gdocid, ori)
        db36.execute("REPLACE INTO sys_doc (gdocid, arcid, filename, oriloc, checkout) VALUES (%s, 10, %s, %s, %s)",
                     (gdocid, "Brief %d" % gdocid, stored, holder))
        copies[gdocid] = copy(gdocid, cp)
        if noted:
            note("k", n, gdocid, copies[gdocid])
    gone, _ = stored_file(35, b"deleted")          # its deletion's commit went through
    kept, stored36 = stored_file(36, b"kept")      # its deletion did not
    db36.execute("DELETE FROM sys_doc WHERE gdocid = 35")
    db36.execute("REPLACE INTO sys_doc (gdocid, arcid, oriloc) VALUES (36, 10, %s)", (stored36,))
    note("v", 10, 35, gone)
    note("v", 11, 36, kept)
    old = time.time() - 3 * 3600
    spool = {".20261227101010123Thread-2.kom.a1b2c3.tmp": True, "20261227101010123Thread-2.kom": False}
    for name in spool:
        path = os.path.join(unc, name)
        open(path, "wb").close()
        os.utime(path, (old, old))
    start_and_stop(srv, profile)
    try:
        held = dict(db36.query("SELECT gdocid, checkout FROM sys_doc WHERE gdocid IN (31, 32, 33, 34)"))
        assert held == {31: None, 32: 1, 33: None, 34: 1}
        assert {g: os.path.exists(c) for g, c in copies.items()} == {31: False, 32: True, 33: False, 34: True}
        assert not os.path.exists(gone) and os.path.exists(kept)
        assert os.listdir(journal) == []
        for name, removed in spool.items():
            assert os.path.exists(os.path.join(unc, name)) != removed, name
    finally:
        db36.execute("DELETE FROM sys_doc WHERE gdocid BETWEEN 31 AND 36")


@pytest.mark.parametrize("args, expected", [
    (["--set", "max_image_pixels=0"], "setting max_image_pixels: must be at least 1: 0"),
    (["--set", "max_image_pixels=1.5"], "setting max_image_pixels: not a whole number: 1.5"),
    (["--set", "render_timeout=0"], "setting render_timeout: must be above 0: 0"),
    (["--set", "ocr_timeout=none"], "setting ocr_timeout: none is not allowed"),
    (["--set", "first_byte_timeout=abc"], "setting first_byte_timeout: not a number: abc"),
    (["--set", "no_such_setting=1"], "unknown setting no_such_setting"),
    (["--log-level", "LOUD"], "unknown log level LOUD"),
    (["--processes", "abc"], "--processes: not a whole number from 1 to 32: abc"),
    (["--processes", "4", "--set", "split_size=0"], "setting split_size: must be at least 1: 0"),
    (["--processes", "4", "--log-level", "LOUD"], "unknown log level LOUD"),
])
def test_a_bad_value_is_named_in_one_line_before_any_process_starts(home, args, expected):
    var, srv, profile = home
    p = launch(srv, profile, free_port(), *args)
    out, _ = p.communicate(timeout=60)
    out = out.decode("utf-8", "replace")
    assert p.returncode == 2 and out == "velkorn-server: %s\n" % expected, out


def check(srv, *args, target=None):
    env = dict(os.environ)
    env["velkorn-archiv"] = srv
    p = subprocess.run([EXE, "--check", "--home", srv, "--log-folder", os.path.join(srv, "log"), *args,
                        target or os.path.join(srv, "demo.con")], env=env, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def add_to_profile(path, section, lines):
    with open(path, "a") as f:
        f.write("\n[%s]\n%s\n" % (section, lines))


def break_key_mode(srv):
    os.chmod(os.path.join(srv, "certs", "kvqServer36.key"), 0o644)


def break_profile(key, value):
    def apply(srv):
        path = os.path.join(srv, "demo.con")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), text))
    return apply


def write(rel, data, mode=0o600):
    def apply(srv):
        path = os.path.join(srv, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(data)
        os.chmod(path, mode)
    return apply


def scripts(lines):
    return lambda srv: add_to_profile(os.path.join(srv, "demo.con"), "Scripts", lines.format(srv=srv))


@pytest.mark.parametrize("broken, expected", [
    (break_key_mode, "key file {srv}/certs/kvqServer36.key may be read by others (mode 0644; it must be 0600)"),
    (lambda srv: os.remove(os.path.join(srv, "certs", "kvqServer36.key")),
     "key file {srv}/certs/kvqServer36.key is missing"),
    (write("certs/kvqServer36.crt", "not a certificate\n", 0o644),
     "certificate {srv}/certs/kvqServer36.crt and key {srv}/certs/kvqServer36.key do not load"),
    (write("etc/globalkey", "0123456789abcdef0123456789abcdef\n"),
     "ValueError: velkorn_core: the key file {srv}/etc/globalkey does not hold a key of 30 lower-case"),
    # (the built-in key, so that the profile's values still read)
    (write("etc/globalkey", "3f8a1c9e07d2b64a5e19c73d0b8f26\n", 0o640),
     "key file {srv}/etc/globalkey may be read by others (mode 0640; it must be 0600)"),
    (write("etc/dpapi.key", "x" * 32, 0o644), "key file {srv}/etc/dpapi.key may be read by others (mode 0644"),
    (scripts("storages={srv}/gone\nqueue={srv}"), "profile demo: storage {srv}/gone does not exist"),
    (lambda srv: (write("spool", "a file")(srv), scripts("clientspooler={srv}/spool\nuncclientspooler={srv}\nqueue={srv}\nstorages={srv}")(srv)),
     "profile demo: clientspooler {srv}/spool is not a folder"),
    (break_profile("Port", "1"), "profile demo: database "),
    (break_profile("DB", "information_schema"), "profile demo: database information_schema has no usable schema"),
])
def test_check_names_each_broken_item_in_one_line(home, broken, expected):
    var, srv, profile = home
    assert check(srv) == (0, "velkorn-server: configuration usable %s\n" % os.path.realpath(profile), ""), check(srv)
    broken(srv)
    rc, out, err = check(srv)
    expected = expected.format(srv=srv)
    problems = err.splitlines()
    assert rc == 1 and out == "", (out, err)
    assert len(problems) == 1 and problems[0].startswith("velkorn-server: " + expected), problems
    if "not reachable" in err or expected.endswith("database "):
        assert "not reachable" in problems[0]


def test_check_of_a_missing_profile_or_a_bad_setting_is_one_line(home):
    var, srv, profile = home
    assert check(srv, target="nosuch")[0] == 1 and "profile nosuch not found" in check(srv, target="nosuch")[2]
    assert check(srv, "--set", "client_timeout=soon") == (
        2, "", "velkorn-server: setting client_timeout: not a number: soon\n")
