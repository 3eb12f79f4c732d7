"""Page counts of TIFF files (reader in the process, page-count program),
stored paths mapped into the non-revision-safe area, and the documents
that clients mark as in edit."""
import logging
import os
import shutil
import stat

import pytest

import vkdb
from imagekit import tiff_bytes
from serverkit import mods_fixture, server_object, write_profile

db36 = vkdb.database_fixture(36)


mods = mods_fixture()


def make_worker(mods, folder, db, scripts=""):
    path = write_profile(mods, folder, db)
    if scripts:
        with open(path, "a") as f:
            f.write("\n[Scripts]\n%s\n" % scripts)
    w = mods.core.VelkornWorkerThread(server_object(mods, folder, path))
    w._job = mods.xml.create_request(reqtype="reqTest", profile="demo", userid=1)
    return w


@pytest.fixture(scope="module")
def worker(mods, db36, tmp_path_factory):
    return make_worker(mods, str(tmp_path_factory.mktemp("helpers")), db36, "archive_nrs=Archiv_NRS")


# ------------------------------------------------------------------ page counts

def program(folder, body):
    path = os.path.join(folder, "pagetally.exe")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, stat.S_IRWXU)


class BrokenReader:
    class Tiff:
        def __init__(self, *a, **kw):
            raise ValueError("not a TIFF")


def test_page_count(mods, worker, tmp_path, monkeypatch, caplog):
    core = mods.core
    folder = str(tmp_path)
    worker.kvqserver.kvqpath = folder
    worker.pagetally_timeout = 0.5
    tif = os.path.join(folder, "three.tif")
    with open(tif, "wb") as f:
        f.write(tiff_bytes(3))
    real = os.path.join(os.environ.get("VK_BUILD_DIR", "build"), "bin", "pagetally")
    cases = [  # reader (real / none / broken), program body (None: no program), path, count, log text
        ("real", None, tif, 3, "thtiflib lade tif"),
        ("broken", 'echo "Anzahl Seiten:12"', tif, 12, "thtiflib konnte"),
        ("none", 'echo "Anzahl Seiten:12"\necho "Anzahl Seiten:13"', tif, 12, "12 Seiten"),
        ("none", None, tif, None, "pagetally.exe nicht gefunden"),
        ("none", 'echo "Anzahl Seiten:12"', tif + ".missing", None, "nicht gefunden"),
        ("none", 'echo "Anzahl Seiten:12"; exit 1', tif, None, "returncode: 1"),
        ("none", "sleep 5", tif, None, "process timeout"),
        ("none", "echo banner only", tif, None, "returncode: 0"),
        ("none", 'echo "Anzahl Seiten:x7"', tif, None, "Fehler beim Parsen"),
        ("none", "real", tif, 3, "3 Seiten"),
        ("real", 'echo "Anzahl Seiten:9"', os.path.join(folder, "no.tif"), 9, "thtiflib konnte"),
    ]
    for reader, body, path, count, text in cases:
        if reader == "real":
            monkeypatch.setattr(core, "thtiflibimported", True)
            monkeypatch.setattr(core, "thtiflib", __import__("thtiflib"), raising=False)
        elif reader == "broken":
            monkeypatch.setattr(core, "thtiflibimported", True)
            monkeypatch.setattr(core, "thtiflib", BrokenReader, raising=False)
        else:
            monkeypatch.setattr(core, "thtiflibimported", False)
        prog = os.path.join(folder, "pagetally.exe")
        if os.path.exists(prog):
            os.remove(prog)
        if body == "real":
            shutil.copy(real, prog)
        elif body is not None:
            program(folder, body)
        if path.endswith("no.tif"):
            with open(path, "wb") as f:
                f.write(b"no tiff at all")
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            assert worker.pagetally(path) == count, (reader, body)
        assert text in caplog.text, (reader, body, caplog.text)


def test_page_count_program_by_itself(tmp_path):
    import subprocess
    real = os.path.join(os.environ.get("VK_BUILD_DIR", "build"), "bin", "pagetally")
    tif = tmp_path / "two.tif"
    tif.write_bytes(tiff_bytes(2))
    bad = tmp_path / "bad.tif"
    bad.write_bytes(b"II*\x00garbage")
    for path, code, line in [(tif, 0, "Anzahl Seiten:2"), (tmp_path / "none.tif", 1, "Anzahl Seiten:0"),
                             (bad, 255, "Allgemeiner Anwendungsfehler: ")]:
        r = subprocess.run([real, str(path)], capture_output=True, text=True)
        assert r.returncode == code and line in r.stdout, r.stdout


def test_reader_module():
    import thtiflib
    with pytest.raises(OSError):
        thtiflib.Tiff("/nonexistent/x.tif", withmeta=False)


# ------------------------------------------------------------------ non-revision-safe paths

def test_nrs_paths(mods, worker):
    cases = [
        (r"d:\Archiv_RS\Y1\07\Doc.TIF", r"d:\archiv_nrs\y1\07\doc.tif"),
        (r"\\Srv01\Archiv_RS\Y1\Doc.tif", r"\\srv01\archiv_nrs\y1\doc.tif"),
        (r"d:\Doc.tif", r"d:\archiv_nrs\doc.tif"),
        (r"\\Srv\Share\Doc.tif", r"\\srv\archiv_nrs\doc.tif"),
        ("", None),
    ]
    for docloc, want in cases:
        assert worker.create_nrs_filepath(docloc) == want, docloc
    for bad in ("Doc.tif", "d:/a/b/Doc.tif"):
        with pytest.raises(Exception):
            worker.create_nrs_filepath(bad)


def test_nrs_root_path(mods, db36, tmp_path):
    # an area given as a root path takes the place of the revision-safe root
    w = make_worker(mods, str(tmp_path), db36, "archive_rs=%velkorn-archiv%\\Archive_RS\narchive_nrs=/srv/Archive_NRS")
    cases = [
        ("%velkorn-archiv%\\Archive_RS\\Y1\\Doc.TIF", "/srv/archive_nrs\\y1\\doc.tif"),
        ("%VELKORN-ARCHIV%/archive_rs/Doc.tif", "/srv/archive_nrs/doc.tif"),
        ("%velkorn-archiv%\\Archive_RSX\\Doc.tif", "%velkorn-archiv%\\archive_rsx\\doc.tif"),  # not the root
        ("d:\\Other\\Doc.tif", "d:\\other\\doc.tif"),
    ]
    for docloc, want in cases:
        assert w.create_nrs_filepath(docloc) == want, docloc


def test_find_path_ignores_case_only_when_needed(mods, tmp_path):
    (tmp_path / "Nrs" / "Y1").mkdir(parents=True)
    (tmp_path / "Nrs" / "Y1" / "Doc.TIF").write_bytes(b"d")
    (tmp_path / "Nrs" / "Y1" / "doc.tif").write_bytes(b"e")
    find = mods.core.find_path
    base = str(tmp_path)
    assert find(base + "\\nrs\\y1\\DOC.tif") == base + "/Nrs/Y1/Doc.TIF"   # first in sorted order
    assert find(base + "/Nrs/Y1/doc.tif") == base + "/Nrs/Y1/doc.tif"      # exact name first
    assert find(base + "/nrs/none.tif") == base + "/nrs/none.tif"          # nothing found: as written


def test_find_path_matches_names_by_pythons_lower_case(mods, tmp_path):
    # Folders of ASCII names and folders with others: the same rules, those
    # of str.lower() and of str order (a Kelvin sign lowers to "k").
    for folder, names in {"A": ["Store", "STORE", "other"], "K": ["\u212aelvin"],
                          "M": ["\u00c4rger", "\u00e4rger"], "B": ["data", "\u00dcbung"]}.items():
        for n in names:
            (tmp_path / folder / n).mkdir(parents=True)
    (tmp_path / "A" / "STORE" / "f.TIF").write_bytes(b"f")
    find = mods.core.find_path
    base = str(tmp_path)
    for asked, found in [("A/store", "A/STORE"), ("a/OTHER", "A/other"), ("a/store/F.tif", "A/STORE/f.TIF"),
                         ("K/kelvin", "K/\u212aelvin"), ("M/\u00c4RGER", "M/\u00c4rger"), ("B/DATA", "B/data"),
                         ("B/\u00fcbung", "B/\u00dcbung"), ("a/none", "a/none"), ("a/store/none", "a/store/none")]:
        assert find(base + "/" + asked) == base + "/" + found, asked


def test_find_path_expands_references_like_ntpath(mods, monkeypatch):
    # Stored paths hold %NAME%, $NAME and ${NAME}; the server expands them
    # itself and must give the standard library's answer for every text.
    import ntpath
    import random
    monkeypatch.setenv("VK_EXP_A", "Archiv")
    monkeypatch.setenv("vk-exp-b", "sub\\dir")
    monkeypatch.setenv("VK_EXP_PCT", "%VK_EXP_A%$VK_EXP_A")  # values are not expanded again
    monkeypatch.setenv("VK_EXP_UML", "Bücher")
    monkeypatch.delenv("VK_EXP_NONE", raising=False)
    find = mods.core.find_path
    root = "/vk-no-such-root-%d/" % os.getpid()   # nothing on disk: the text as expanded

    def want(text):
        return ntpath.expandvars(text).replace("\\", "/")

    cases = ["plain\\file.tif", "%VK_EXP_A%\\x", "%vk-exp-b%/y", "$VK_EXP_A/z", "${VK_EXP_A}z",
             "${vk-exp-b}", "$vk-exp-b.tif", "%VK_EXP_NONE%", "$VK_EXP_NONE", "${VK_EXP_NONE}",
             "%%", "%%VK_EXP_A%%", "$$VK_EXP_A", "50%", "%VK_EXP_A", "a%b%c", "$", "x$", "${", "${VK_EXP_A",
             "'%VK_EXP_A%'", "'unclosed %VK_EXP_A%", "it's $VK_EXP_A and '$VK_EXP_A'", "%VK_EXP_PCT%",
             "%VK_EXP_UML%/é/$VK_EXP_UML", "ü%VK_EXP_A%ü", "$VK_EXP_A$VK_EXP_A", "%%%", "$$$", "$%VK_EXP_A%",
             "%$VK_EXP_A%", "${}", "%%VK_EXP_A%", "$-x", "$_VK"]
    for c in cases:
        assert find(root + c) == want(root + c), c
    rnd = random.Random(7)
    pieces = ["%", "$", "{", "}", "'", "\\", "/", "VK_EXP_A", "vk-exp-b", "VK_EXP_NONE", "a", "-", "é", "%%", "$$"]
    for _ in range(3000):
        text = root + "".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 8)))
        assert find(text) == want(text), text
    # A change made through os.environ counts from the next path on.
    monkeypatch.setenv("VK_EXP_A", "Anders")
    assert find(root + "%VK_EXP_A%") == root + "Anders"
    # A mapping put in the place of os.environ is asked as ntpath asks it.
    monkeypatch.setattr(os, "environ", {"VK_EXP_A": "Eigene", "vk-exp-b": "x"})
    for c in ["%VK_EXP_A%\\x", "$vk-exp-b", "${VK_EXP_UML}", "%VK_EXP_NONE%"]:
        assert find(root + c) == want(root + c), c


# ------------------------------------------------------------------ documents in edit

def test_inedit(mods, db36, tmp_path, caplog):
    db36.execute("DELETE FROM sys_timer")
    db36.execute("INSERT INTO sys_timer (timid, gdocid, userid_work, status) VALUES (1, 7, 1, 0), (2, 7, 1, 1), (3, 9, 1, 2), (4, 5, 1, 4)")
    w = make_worker(mods, str(tmp_path), db36)
    assert sorted(w.get_inedit().split(",")) == ["7", "9"]
    w.kvqserver.in_progress["demo"].update({17: 3, 4: 3})
    assert sorted(w.get_inedit().split(",")) == ["7", "9"]  # the setting is off
    w.kvqserver.con.connections["demo"].resultlist_showinedit = True
    assert w.get_inedit() == "17,4"
    w.kvqserver.in_progress["demo"].clear()
    assert w.get_inedit() == ""
    w.kvqserver.con.connections["demo"].resultlist_showinedit = False
    db36.execute("DELETE FROM sys_timer")
    assert w.get_inedit() == ""

    class Broken:
        def execute(self, *a):
            raise RuntimeError("db gone")
    w.db["demo"] = Broken()
    with caplog.at_level(logging.ERROR):
        assert w.get_inedit() == ""
    assert "Fehler bei Abfrage der Wiedervorlage" in caplog.text
