"""The Debian package: built by CPack from this build, its metadata and
contents, its unit file verified by systemd-analyze, and, as root on a
machine without the package, installed with dpkg, set up by velkorn-setup
against the tests' MariaDB, run exactly as the unit runs it (the check
first, then the launcher as the account velkorn, ready over a notify
socket, logging in the journal's form), logged in to, stopped, purged."""
import fcntl
import os
import pwd
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

import vkdb

sys.path.insert(0, os.path.dirname(__file__))
from test_launcher import readme_client  # noqa: E402
from serverkit import free_port  # noqa: E402

UNIT = "usr/lib/systemd/system/velkorn-server@.service"
PROFILE = "pkgtest"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    p = subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                        os.path.join(vkdb.BUILD_DIR, "CPackConfig.cmake")],
                       capture_output=True, text=True, timeout=900)
    assert p.returncode == 0, p.stdout + p.stderr
    (deb,) = [f for f in os.listdir(out) if f.endswith(".deb")]
    return str(out / deb)


def deb(*args):
    p = subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return p.stdout


def test_metadata_names_derived_and_run_time_dependencies_and_the_maintainer_scripts(package):
    info = deb("--info", package)
    field = lambda name: re.search(r"^ %s: (.*)$" % name, info, re.M).group(1)
    assert field("Package") == "velkorn-server" and re.fullmatch(r"\d+\.\d+\.\d+\.\d+-\d+", field("Version"))
    depends = [d.split()[0] for d in field("Depends").split(", ")]
    # from dpkg-shlibdeps (the libraries the programs and modules link) ...
    for lib in ("libc6", "libpython3.11", "libssl3", "libmariadb3", "libtesseract5", "libstdc++6"):
        assert lib in depends, (lib, depends)
    # ... and what only the run time needs
    for name in ("python3", "python3-dateutil", "python3-configobj", "tesseract-ocr-deu", "adduser",
                 "mariadb-client"):
        assert name in depends, (name, depends)
    for script in ("postinst", "prerm", "postrm"):
        assert re.search(r"^ +\d+ bytes, +\d+ lines +\* +%s +#!/bin/sh$" % script, info, re.M), info


def test_contents_are_the_install_rules_below_usr(package):
    listing = deb("--contents", package)
    entries = {line.split()[5]: line.split()[0] for line in listing.splitlines()}
    for path in ("./usr/bin/velkorn-server", "./usr/bin/pagetally", "./usr/bin/imagesieve4", "./usr/sbin/velkorn-setup",
                 "./usr/lib/velkorn/libkvqGridField64.so", "./usr/lib/velkorn/modules/velkorn-render",
                 "./" + UNIT, "./usr/share/velkorn/db/schema36.sql", "./usr/share/velkorn/db/sp_search.sql",
                 "./usr/share/velkorn/db/sp_search_watch.sql", "./usr/share/velkorn/db/search_grants.sql",
                 "./usr/share/velkorn/db/indexes36.sql", "./usr/share/velkorn/empty.tif",
                 "./usr/share/locale/en/LC_MESSAGES/Seekdesk36.mo",
                 "./usr/share/doc/velkorn-server/administration.md",
                 "./usr/share/doc/velkorn-server/copyright", "./usr/share/velkorn/db/relocate_storage.sql", "./usr/include/kvq/socket_connection.h"):
        assert path in entries, path
    assert any(p.startswith("./usr/lib/velkorn/modules/kvqServerCore.") for p in entries)
    # nothing outside /usr (the folders of installations are made by
    # postinst and velkorn-setup), no file where the system has its own
    assert all(p.startswith("./usr/") or p == "./usr/" for p in entries), sorted(entries)[:5]
    assert "./usr/bin/locale/" not in entries
    for path in ("./usr/bin/velkorn-server", "./usr/sbin/velkorn-setup"):
        assert entries[path] == "-rwxr-xr-x"


def test_the_unit_file_passes_systemd_analyze_verify(package, tmp_path):
    root = tmp_path / "root"
    deb("-x", package, str(root))
    units = tmp_path / "units"
    units.mkdir()
    shutil.copy(root / UNIT, units / "velkorn-server@.service")
    p = subprocess.run(["systemd-analyze", "verify", str(units / ("velkorn-server@%s.service" % PROFILE))],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and not p.stderr.strip(), p.stdout + p.stderr
    text = (root / UNIT).read_text()
    for line in ("Type=notify", "Restart=on-failure", "NoNewPrivileges=yes", "PrivateTmp=yes",
                 "ProtectSystem=strict", "User=velkorn",
                 "ReadWritePaths=/var/lib/velkorn/%i /var/log/velkorn/%i /etc/velkorn/%i"):
        assert re.search(r"^%s$" % re.escape(line), text, re.M), line
    assert re.search(r"^ExecStartPre=.*velkorn-server --check ", text, re.M)
    doc = re.search(r"^Documentation=file://(\S+)$", text, re.M).group(1)
    assert (root / doc.lstrip("/")).is_file(), doc


def unit_commands(text, profile):
    """ExecStartPre and ExecStart of the unit for an instance, with the
    environment the unit gives them (its EnvironmentFile included)."""
    env = {}
    cmds = {}
    for line in text.replace("%i", profile).splitlines():
        key, _, value = line.partition("=")
        if key == "Environment":
            name, _, v = value.partition("=")
            env[name] = v
        elif key == "EnvironmentFile":
            path = value.lstrip("-")
            if os.path.exists(path):
                for l in open(path):
                    if "=" in l and not l.startswith("#"):
                        name, _, v = l.strip().partition("=")
                        env[name] = shlex.split(v)[0] if v else ""
        elif key in ("ExecStartPre", "ExecStart"):
            cmds[key] = value
    expand = lambda cmd: [w for part in shlex.split(cmd)
                          for w in (env.get(part[1:], "").split() if part.startswith("$") else [part])]
    return env, expand(cmds["ExecStartPre"]), expand(cmds["ExecStart"])


def as_velkorn(cmd):
    return ["setpriv", "--reuid=velkorn", "--regid=velkorn", "--init-groups", "--"] + cmd


def sql(*statements):
    import MySQLdb
    c = MySQLdb.connect(host=vkdb.HOST, port=vkdb.PORT, user=vkdb.USER, password=vkdb.PASSWORD)
    try:
        for s in statements:
            c.cursor().execute(s)
        c.commit()
    finally:
        c.close()


def query(statement):
    """The one value of a query."""
    import MySQLdb
    c = MySQLdb.connect(host=vkdb.HOST, port=vkdb.PORT, user=vkdb.USER, password=vkdb.PASSWORD)
    try:
        cur = c.cursor()
        cur.execute(statement)
        return cur.fetchone()[0]
    finally:
        c.close()


# The search account's rights on its database: SeekDesk's watch (the
# procedure) and the user table's ids and names.
WATCH_GRANTS = [r"GRANT EXECUTE ON PROCEDURE `{db}`\.`sp_search_watch` TO `{user}`@`{host}`",
                r"GRANT SELECT \(`user(id|name)`, `user(id|name)`\) ON `{db}`\.`sys_user` TO `{user}`@`{host}`"]


def search_grants(db, user):
    """The search account's rights on its database at each of its hosts,
    matched against WATCH_GRANTS: the patterns that matched, or the text
    that none did."""
    import MySQLdb
    c = MySQLdb.connect(host=vkdb.HOST, port=vkdb.PORT, user=vkdb.USER, password=vkdb.PASSWORD)
    out = []
    try:
        cur = c.cursor()
        for host in ("localhost", "127.0.0.1"):
            cur.execute("SHOW GRANTS FOR %s@%s", (user + "_search", host))
            for (g,) in cur.fetchall():
                if g.startswith("GRANT USAGE ON *.*"):
                    continue
                found = [w for w in WATCH_GRANTS
                         if re.fullmatch(w.format(db=re.escape(db), user=re.escape(user + "_search"),
                                                  host=re.escape(host)), g)]
                out.append(found[0] if found else g)
    finally:
        c.close()
    return sorted(out)


@pytest.fixture
def installed(package):
    """The package installed with dpkg (and purged afterwards), where the
    test may: as root, on a machine that has neither the package nor the
    account; one test run at a time on the machine."""
    if os.geteuid() != 0 or not shutil.which("dpkg"):
        pytest.skip("installing a package needs root and dpkg")
    with open("/tmp/velkorn-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if subprocess.run(["dpkg-query", "-W", "velkorn-server"], capture_output=True).returncode == 0:
            pytest.skip("velkorn-server is installed on this machine; the test leaves it alone")
        had_account = True
        try:
            pwd.getpwnam("velkorn")
        except KeyError:
            had_account = False
        try:
            p = subprocess.run(["dpkg", "-i", package], capture_output=True, text=True, timeout=600)
            assert p.returncode == 0, p.stdout + p.stderr
            yield package
            # remove keeps configuration and data; purge (below) takes them
            removed = subprocess.run(["dpkg", "--remove", "velkorn-server"], capture_output=True, text=True,
                                     timeout=600)
            assert removed.returncode == 0, removed.stdout + removed.stderr
            assert os.path.exists("/etc/velkorn/%s/%s.con" % (PROFILE, PROFILE))
            assert os.path.isdir("/var/lib/velkorn/%s/store" % PROFILE)
            assert not os.path.exists("/usr/bin/velkorn-server")
        finally:
            purge = subprocess.run(["dpkg", "--purge", "velkorn-server"], capture_output=True, text=True,
                                   timeout=600)
            if not had_account:
                subprocess.run(["deluser", "--system", "--quiet", "velkorn"], capture_output=True)
                subprocess.run(["delgroup", "--system", "--quiet", "velkorn"], capture_output=True)
        assert purge.returncode == 0, purge.stdout + purge.stderr
        for folder in ("/etc/velkorn", "/var/lib/velkorn", "/var/log/velkorn", "/usr/lib/velkorn"):
            assert not os.path.exists(folder), (folder, purge.stderr)


def mode(path):
    st = os.stat(path)
    return pwd.getpwuid(st.st_uid).pw_name, oct(st.st_mode & 0o7777)


def test_installed_package_sets_up_runs_as_its_unit_serves_and_purges(installed, tmp_path):
    assert pwd.getpwnam("velkorn").pw_shell.endswith("nologin")
    for folder in ("/etc/velkorn", "/var/lib/velkorn", "/var/log/velkorn"):
        assert mode(folder) == ("velkorn", "0o750"), folder
    db = "vkt_pkg_%d" % os.getpid()
    user = "vkt_pkg_%d" % os.getpid()
    port = free_port()
    try:
        env = dict(os.environ, VK_DB_ADMIN_PASSWORD=vkdb.PASSWORD)
        db_options = ["--db-host", vkdb.HOST, "--db-port", str(vkdb.PORT), "--db-admin-user", vkdb.USER]
        # A set-up that cannot finish says in one line what to do and leaves
        # nothing behind: checked before it makes anything, or undone.
        fake = tmp_path / "fake"
        fake.mkdir()
        (fake / "openssl").write_text("#!/bin/sh\nexit 1\n")
        (fake / "mariadb").write_text('#!/bin/sh\ncase "$*" in *--database=*) cat >/dev/null; '
                                      'echo "ERROR 1064 (42000): refused here" >&2; exit 1 ;; esac\n'
                                      'exec /usr/bin/mariadb "$@"\n')
        for f in fake.iterdir():
            f.chmod(0o755)
        taken = "vkt_pkg_taken_%d" % os.getpid()
        sql("CREATE DATABASE `%s`" % taken)
        with_fake = dict(env, PATH="%s:%s" % (fake, env["PATH"]))
        mine = db_options + ["--db-name", db, "--db-user", user]
        failing = [  # (what, options, environment, what the line says)
            ("no database server", ["--db-host", "127.0.0.1", "--db-port", str(free_port()), "--db-admin-user",
                                    vkdb.USER], env, "no MariaDB answers on 127.0.0.1:"),
            *([("no local MariaDB", [], env, "local socket: start it")]
              if not os.path.exists("/run/mysqld/mysqld.sock") else []),
            ("the database exists", db_options + ["--db-name", taken], env, "database %s exists already" % taken),
            ("no certificate", mine, with_fake, "openssl failed"),
            ("the schema refused", mine, with_fake, "the schema could not be loaded"),
        ]
        for what, options, run_with, says in failing:
            if what == "the schema refused":
                (fake / "openssl").unlink()  # on to the database, which then refuses
            p = subprocess.run(["velkorn-setup", *options, "--port", str(port), PROFILE], env=run_with,
                               capture_output=True, text=True, timeout=300)
            # (the database's own refusal and the note of a certificate made come before it)
            lines = [l for l in p.stderr.splitlines()
                     if not l.startswith(("ERROR 1064", "velkorn-setup: self-signed certificate"))]
            assert p.returncode == 1 and len(lines) == 1 and says in lines[0], (what, p.stderr)
            for folder in ("/etc/velkorn/" + PROFILE, "/var/lib/velkorn/" + PROFILE, "/var/log/velkorn/" + PROFILE):
                assert not os.path.exists(folder), (what, folder)
            assert query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '%s'" % db) == 0
            assert query("SELECT COUNT(*) FROM mysql.user WHERE user LIKE '%s%%'" % user) == 0, what
        sql("DROP DATABASE `%s`" % taken)
        setup = subprocess.run(["velkorn-setup", *mine, "--port", str(port), "--processes", "2", PROFILE],
                               env=env, capture_output=True, text=True, timeout=300)
        assert setup.returncode == 0, setup.stdout + setup.stderr
        password = re.search(r"user admin, password (\S+) \(shown only now", setup.stderr).group(1)
        # the storage it laid out is one the server writes into
        assert mode("/var/lib/velkorn/%s/store/.velkorn-storage" % PROFILE)[0] == "velkorn"
        conf = "/etc/velkorn/" + PROFILE
        assert mode(conf) == ("velkorn", "0o700")
        assert mode(conf + "/%s.con" % PROFILE) == ("velkorn", "0o600")
        assert mode(conf + "/certs/kvqServer36.key") == ("velkorn", "0o600")
        assert mode("/var/lib/velkorn/" + PROFILE) == ("velkorn", "0o700")
        # the search account may run SeekDesk's watch and find its user, nothing else
        assert search_grants(db, user) == sorted(WATCH_GRANTS * 2), search_grants(db, user)
        # a second set-up of the profile is refused; nothing is overwritten
        again = subprocess.run(["velkorn-setup", "--no-database", PROFILE], capture_output=True, text=True)
        assert again.returncode == 1 and "exists already" in again.stderr

        # each warning of the set-up once; the database's CA taken, as the
        # grid-field library needs TLS to the database
        assert setup.stderr.count("Schlüsseldatei") <= 1, setup.stderr
        assert re.search(r"^ssl_ca=db-ca\.pem$", open(conf + "/%s.con" % PROFILE, encoding="cp1252").read(), re.M)

        unit_env, check, start = unit_commands(open("/" + UNIT).read(), PROFILE)
        # the unit's environment only: no locale but the unit's own
        run_env = {k: v for k, v in os.environ.items() if not k.startswith(("VK_", "LANG", "LC_"))}
        run_env.update(unit_env)
        ok = subprocess.run(as_velkorn(check), env=run_env, capture_output=True, text=True, timeout=120,
                            cwd="/var/lib/velkorn/" + PROFILE)
        assert ok.returncode == 0 and "configuration usable" in ok.stdout, ok.stdout + ok.stderr
        # A profile that does not parse: the check's lines in the start's
        # words, with and without a locale (the unit's or none at all).
        con_file = conf + "/%s.con" % PROFILE
        kept = open(con_file, "rb").read()
        try:
            with open(con_file, "ab") as f:
                f.write("\n[Server]\nSchlüssel=zweimal\n".encode("cp1252"))  # a section twice
            for check_env in (run_env, {k: v for k, v in run_env.items() if k != "LANG"}):
                bad = subprocess.run(as_velkorn(check), env=check_env, capture_output=True, timeout=120,
                                     cwd="/var/lib/velkorn/" + PROFILE)
                err = bad.stderr.decode("utf-8")
                assert bad.returncode == 1, err
                assert "Logging error" not in err and "Traceback" not in err, err
                assert all(line.startswith("velkorn-server: ") for line in err.splitlines()), err
                assert "konnte nicht gelesen werden" in err and "profile does not parse" in err, err
        finally:
            with open(con_file, "wb") as f:
                f.write(kept)

        # The launcher as the unit starts it: its readiness and its stop on
        # the notify socket, its lines in the journal's form.
        # (in a folder the account velkorn may reach, as systemd's socket is)
        sockdir = tempfile.mkdtemp(prefix="velkorn-notify-")
        os.chmod(sockdir, 0o755)
        path = os.path.join(sockdir, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(path)
        os.chmod(path, 0o777)
        r, w = os.pipe()
        st = os.fstat(w)
        run_env.update(NOTIFY_SOCKET=path, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        p = subprocess.Popen(as_velkorn(start), env=run_env, stdout=w, stderr=w, cwd="/var/lib/velkorn/" + PROFILE)
        os.close(w)
        out = b""
        try:
            notify.settimeout(120)
            assert notify.recv(256) == b"READY=1"
            client = readme_client().replace('profile="demo"', 'profile="%s"' % PROFILE).replace(
                'CERT = os.path.join(os.environ.get("VK_VAR", "var"), "server", "certs", "kvqServer36.crt")',
                'CERT = %r' % (conf + "/certs/kvqServer36.crt"))
            login = subprocess.run([sys.executable, "-c", client, password], capture_output=True, text=True,
                                   timeout=60, env=dict(os.environ, VK_SERVER_PORT=str(port)))
            assert login.returncode == 0 and "logged in as user 1" in login.stdout, login.stdout + login.stderr
            p.send_signal(signal.SIGTERM)
            assert notify.recv(256) == b"STOPPING=1"
            assert p.wait(60) == 0
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            while select.select([r], [], [], 0)[0]:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                out += chunk
            os.close(r)
            notify.close()
            shutil.rmtree(sockdir, ignore_errors=True)
        lines = out.decode("utf-8", "replace").splitlines()
        # no time stamp of its own, the level as the journal's priority, the process named
        assert any(re.fullmatch(r"<6>L Main Velkorn-Server läuft auf 0\.0\.0\.0:%d, alle 2 Serverprozesse laufen"
                                % port, line) for line in lines), lines
        assert lines and all(re.match(r"<[2-7]>(L|P\d+) ", line) for line in lines if line.strip()), lines
        # the grid-field library reached the database with the profile the
        # set-up wrote; nothing warns about the environment
        assert any("Grid-Bibliothek geladen" in line for line in lines), lines
        assert not any("ConnectDB ergab" in line or "Keine Übersetzung" in line for line in lines), lines
        assert not os.path.exists("/var/log/velkorn/%s/velkorn-server.log" % PROFILE)  # the journal has it

        # An upgrade (the package installed over itself runs the same
        # maintainer scripts): the installation stays and still checks out;
        # the database takes the new search procedure and indexes.
        up = subprocess.run(["dpkg", "-i", installed], capture_output=True, text=True, timeout=600)
        assert up.returncode == 0, up.stdout + up.stderr
        ok = subprocess.run(as_velkorn(check), env=run_env, capture_output=True, text=True, timeout=120,
                            cwd="/var/lib/velkorn/" + PROFILE)
        assert ok.returncode == 0, ok.stdout + ok.stderr
        # (an installation of an earlier version: its search account ran the
        # search and read the resubmissions; the update takes that back)
        sql("GRANT EXECUTE ON PROCEDURE `%s`.sp_search TO '%s_search'@'127.0.0.1'" % (db, user),
            "GRANT SELECT ON `%s`.sys_timer TO '%s_search'@'127.0.0.1'" % (db, user))
        update = subprocess.run(["velkorn-setup", "--db-host", vkdb.HOST, "--db-port", str(vkdb.PORT),
                                 "--db-admin-user", vkdb.USER, "--update-database", PROFILE], env=env,
                                capture_output=True, text=True, timeout=300)
        assert update.returncode == 0 and "brought up to date" in update.stderr, update.stdout + update.stderr
        assert search_grants(db, user) == sorted(WATCH_GRANTS * 2), search_grants(db, user)
    finally:
        sql("DROP DATABASE IF EXISTS `%s`" % db, "DROP DATABASE IF EXISTS `vkt_pkg_taken_%d`" % os.getpid(),
            *["DROP USER IF EXISTS '%s'@'%s'" % (u, h) for u in (user, user + "_search")
              for h in ("localhost", "127.0.0.1", "%")])
