"""The installed system: `cmake --install` into a prefix gives a launcher
that serves from the installed modules, and the documents' example client
program builds against the installed client library (find_package) and
lists an archive's index fields through that launcher."""
import os
import shutil
import signal
import subprocess
import sys

import pytest

import vkdb

sys.path.insert(0, os.path.dirname(__file__))
from test_launcher import PASSWORD, home, launch, mods, wait_for_line  # noqa: E402,F401
from serverkit import free_port  # noqa: E402

db36 = vkdb.database_fixture(36)
EXAMPLE = os.path.join(vkdb.SOURCE_DIR, "docs", "examples", "client")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("install")
    p = subprocess.run(["cmake", "--install", vkdb.BUILD_DIR, "--prefix", str(root / "velkorn")],
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    return root / "velkorn"


def test_install_puts_programs_modules_and_client_library_into_the_prefix(prefix):
    for path in ("bin/velkorn-server", "bin/dataintake", "bin/seekdesk", "bin/pagetally",
                 "share/locale/en/LC_MESSAGES/Seekdesk36.mo", "lib/velkorn/libkvqGridField64.so",
                 "lib/velkorn/modules/velkorn-render",   # the renderer's job program, beside its module
                 "include/kvq/socket_connection.h", "include/vksql/sql.h",
                 "lib/cmake/VelkornClient/VelkornClientConfig.cmake"):
        assert (prefix / path).exists(), path
    modules = os.listdir(prefix / "lib" / "velkorn" / "modules")
    for name in ("kvqServerCore", "velkorn_baseobj", "velkorn_doc", "velkorn_proc", "velkorn_xml", "velkorn_server"):
        assert any(m.startswith(name + ".") for m in modules), (name, modules)
    assert not any(os.path.isdir(prefix / "lib" / "velkorn" / "modules" / m) for m in modules)


def test_example_client_built_against_the_installed_library_talks_to_the_installed_launcher(prefix, home, db36,
                                                                                              tmp_path):
    build = tmp_path / "example"
    for step in (["cmake", "-S", EXAMPLE, "-B", str(build), "-G", "Ninja", "-DCMAKE_PREFIX_PATH=%s" % prefix],
                 ["cmake", "--build", str(build)]):
        p = subprocess.run(step, capture_output=True, text=True, timeout=600)
        assert p.returncode == 0, p.stdout + p.stderr
    var, srv, profile = home
    db36.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, type) VALUES (10, 0, 'Akten', 'akten', 1)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 1, 0, 'list,read')")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, flags) VALUES "
                 "(3, 'add_3', 'Kunde', 0, 'enabled')")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (10, 3, 1, 0, 'read')")
    port = free_port()
    env = dict(os.environ)
    env.pop("VK_MODULE_DIR", None)  # the installed launcher finds its own modules
    env["velkorn-archiv"] = srv
    exe = str(prefix / "bin" / "velkorn-server")
    p = subprocess.Popen([exe, "--home", srv, "--log-folder", os.path.join(srv, "log"), "--port", str(port),
                          "--workers", "1", profile], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        lines = wait_for_line(p, "läuft auf")
        assert any(str(prefix / "lib" / "velkorn" / "modules") in line or "Grid-Bibliothek geladen" in line
                   for line in lines), "".join(lines)
        cert = os.path.join(srv, "certs", "kvqServer36.crt")
        run = [str(build / "fields"), "127.0.0.1", str(port), cert, "demo", "admin", "10"]
        ok = subprocess.run(run, input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
        assert ok.returncode == 0, ok.stdout + ok.stderr
        assert ok.stdout.splitlines() == ["3\tadd_3"], ok.stdout + ok.stderr
        bad = subprocess.run(run, input="wrong\n", capture_output=True, text=True, timeout=60)
        assert bad.returncode == 3 and "Das Passwort ist falsch." in bad.stderr, bad.stderr
        # a certificate file that is not there, and one that does not sign the
        # server's: exit 2, and the reason said
        other = os.path.join(srv, "other.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=other", "-keyout", os.path.join(srv, "other.key"), "-out", other],
                       check=True, capture_output=True)
        for ca, reason in ((os.path.join(srv, "missing.crt"), "cannot read the certificate file"),
                           (other, "certificate")):
            wrong = subprocess.run(run[:3] + [ca] + run[4:], input=PASSWORD + "\n", capture_output=True,
                                   text=True, timeout=60)
            assert wrong.returncode == 2 and "no connection to 127.0.0.1:%d: " % port in wrong.stderr, wrong.stderr
            assert reason in wrong.stderr, wrong.stderr
    finally:
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
    assert p.returncode == 0, out.decode()
