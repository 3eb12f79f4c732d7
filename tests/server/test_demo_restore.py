"""A backup of the run command's demo installation, made and restored into
another folder with the commands administration.md gives, serves every
document's file from there: the stored paths follow the storage root."""
import os
import shutil
import subprocess
import sys

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "tests", "server"))
sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "tests", "docs"))
sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
from serverkit import load_mods  # noqa: E402
from test_demo_examples import blocks  # noqa: E402
from test_demo_journey import User, mariadb, run_command, run_env, sql  # noqa: E402

# A folder that looks like a clone (the documents' commands run from one),
# its var/ the old installation; the new one lies elsewhere.
CLONE = os.path.join(vkdb.BUILD_DIR, "restoredemo")
OLD = os.path.join(CLONE, "var")
NEW = os.path.join(vkdb.BUILD_DIR, "restoredemo-neu")
PLACEHOLDER = "/srv/velkorn-neu"

# (document name, file, extension): names a user types, files of any bytes
FILES = [
    ("Akte Müller", "Grüße aus Köln\r\n".encode("utf-8"), ".txt"),
    ("Rechnung Zahnbürsten", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", ".pdf"),
    ("会議録 2026", "議事録\n".encode("utf-8"), ".txt"),
    ("Größe 😀 \"zitiert\"", bytes(range(256)), ".bin"),
]


def block(mark):
    (code,) = [c for m, _, c, _ in blocks("administration.md") if m == mark]
    return code


def sh(code, var):
    p = subprocess.run(["sh", "-e", "-c", code], cwd=CLONE, env=run_env(var=var), capture_output=True, text=True,
                       timeout=600)
    assert p.returncode == 0, code + "\n" + p.stdout + p.stderr


def test_a_backup_restored_into_another_folder_serves_every_file():
    mods = load_mods()
    mariadb("stop", var=OLD)
    mariadb("stop", var=NEW)
    shutil.rmtree(CLONE, ignore_errors=True)
    shutil.rmtree(NEW, ignore_errors=True)
    os.makedirs(CLONE)
    for name in ("scripts", "db"):
        os.symlink(os.path.join(vkdb.SOURCE_DIR, name), os.path.join(CLONE, name))

    stored = {}
    with run_command(lambda: None, var=OLD) as (port, password, srv):
        admin = User(mods, port, "admin", password)
        for name, body, ext in FILES:
            new = admin.upload("reqCreateDocument", [body, body], gdocid=0, parameter=[
                "1", name, 1, ["oriloc", len(body), ext, "nrs"], ["docloc", len(body), "_v" + ext, "rs"]])
            assert new.reqtype == "respOK", (name, new.data)
            stored[new.gdocid] = body
        admin.c.close()
        sh(block("backup"), OLD)  # while the server runs

    restore = block("restore").splitlines()
    assert restore[-1] == "scripts/run-server.sh" and PLACEHOLDER in restore[0]
    sh("\n".join(restore[:-1]).replace(PLACEHOLDER, NEW), NEW)
    try:
        moved = sql("SELECT COUNT(*) FROM sys_doc WHERE oriloc LIKE '%s/server/store/%%' "
                    "AND docloc LIKE '%s/server/store/%%'" % (NEW, NEW), var=NEW)
        assert moved.split() == [str(len(stored))], moved
        # nothing of the old installation is left to serve from
        shutil.rmtree(OLD)
        with run_command(lambda: None, var=NEW, fresh=False) as (port, new_password, srv):
            assert new_password is None  # the backup's administrator, with his password
            admin = User(mods, port, "admin", password)
            for gdocid, body in stored.items():
                head, data = admin.fetch("reqOri", gdocid=gdocid)
                assert head.reqtype == "respDoc" and data == body, (gdocid, head.data)
                head = admin.ask("reqDoc", gdocid=gdocid, parameter="base;paths")
                assert head.reqtype == "respDoc", head.data
                assert os.path.isfile(head.data.docloc) and open(head.data.docloc, "rb").read() == body
            admin.c.close()
    finally:
        mariadb("stop", var=NEW)
        mariadb("stop", var=OLD)
