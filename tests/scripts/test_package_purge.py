"""The package's postrm on purge, run on a tree laid out as velkorn-setup
lays out installations (its three folders named by the same settings):
configuration and logs go, documents never do. An installation whose
storage holds files keeps its storage (and whatever else still holds
files); what can be made again and the folders left empty go; the kept
folders are named with the command that removes them by hand."""
import os
import subprocess

import pytest

import vkdb

POSTRM = os.path.join(vkdb.SOURCE_DIR, "packaging", "debian", "postrm")
FOLDERS = ("store", "store/rs", "store/nrs", "spool", "queue", "temp", "preview", "templates", "checkout",
           "expired", "client")
DOC = "store/rs/0001/Rechnung Müller – 東京 ☃.tif"


def installation(root, profile, files=()):
    """One installation as velkorn-setup makes it, with `files` (paths below
    the installation folder) holding something."""
    etc, lib = root / "etc" / profile, root / "lib" / profile
    (etc / "certs").mkdir(parents=True)
    (etc / ("%s.con" % profile)).write_text("[Connection]\n")
    (root / "log" / profile).mkdir(parents=True)
    (root / "log" / profile / "dump-1.xml").write_text("<x/>")
    for d in FOLDERS:
        (lib / d).mkdir(parents=True)
    (lib / "store" / ".velkorn-storage").write_text("velkorn storage root\n")
    (lib / "renderer.cfg").write_text("[renderer]\n")
    (lib / "temp" / "t1.tmp").write_text("x")
    (lib / "preview" / "p.png").write_bytes(b"\x89PNG")
    os.symlink(etc / "certs", lib / "certs")
    os.symlink(etc, lib / "etc")
    os.symlink(etc / ("%s.con" % profile), lib / ("%s.con" % profile))
    # the clients' search script is written by the set-up, not linked
    (lib / "SearchEngine_36.sql").write_text("CREATE PROCEDURE sp_search_watch ...;\n")
    for f in files:
        (lib / f).parent.mkdir(parents=True, exist_ok=True)
        (lib / f).write_bytes(b"II*\x00document")
    return lib


def postrm(root, action):
    env = dict(os.environ, VK_SETUP_ETC=str(root / "etc"), VK_SETUP_LIB=str(root / "lib"),
               VK_SETUP_LOG=str(root / "log"))
    return subprocess.run(["sh", POSTRM, action], env=env, capture_output=True, text=True, timeout=60)


def tree(path):
    """Every entry below `path`, as paths relative to it."""
    out = set()
    for base, dirs, files in os.walk(path):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(base, n), path))
    return out


@pytest.mark.parametrize("files, kept", [
    # a document in the revision-safe area: the storage stays with its marker
    ([DOC], {"store", "store/rs", "store/rs/0001", DOC, "store/.velkorn-storage"}),
    # one in the other area
    (["store/nrs/a/b.pdf"], {"store", "store/nrs", "store/nrs/a", "store/nrs/a/b.pdf", "store/.velkorn-storage"}),
    # no document, but a job in the queue and a checked-out copy: those stay, the empty storage goes
    (["queue/job_ä.xml", "checkout/4711.tif"], {"queue", "queue/job_ä.xml", "checkout", "checkout/4711.tif"}),
    # nothing that holds files: the installation goes whole
    ([], set()),
])
def test_purge_keeps_what_holds_files(tmp_path, files, kept):
    inst = installation(tmp_path, "demo", files)
    p = postrm(tmp_path, "purge")
    assert p.returncode == 0, p.stderr
    assert not (tmp_path / "etc").exists() and not (tmp_path / "log").exists()
    if kept:
        assert tree(inst) == kept
        assert str(inst) in p.stderr and "rm -rf %s" % (tmp_path / "lib") in p.stderr, p.stderr
        assert ("its storage" in p.stderr) == any(f.startswith("store/") for f in files), p.stderr
    else:
        assert not (tmp_path / "lib").exists() and p.stderr == ""


def test_purge_of_several_installations_and_remove(tmp_path):
    full = installation(tmp_path, "akten", [DOC])
    empty = installation(tmp_path, "übung", [])
    # remove takes nothing
    before = tree(tmp_path)
    p = postrm(tmp_path, "remove")
    assert p.returncode == 0 and tree(tmp_path) == before
    p = postrm(tmp_path, "purge")
    assert p.returncode == 0, p.stderr
    assert not empty.exists()
    assert (full / DOC).read_bytes() == b"II*\x00document"
    assert tree(tmp_path) == {"lib", "lib/akten"} | {"lib/akten/" + e for e in tree(full)}
    # purged again (the kept folders still there): nothing more goes, no failure
    p = postrm(tmp_path, "purge")
    assert p.returncode == 0 and (full / DOC).exists() and str(full) in p.stderr
