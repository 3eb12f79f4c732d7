"""Storage folders and file names of a document's files, copies of a
duplicated document's files, and the global id of an old-layout document."""
import datetime
import os
import re

import pytest

import velkorn_doc as vd
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)

DAY = datetime.datetime(2024, 3, 7, 10, 11, 12)


MARKER = ".velkorn-storage"


def set_up(*roots):
    """Storage roots as the installation sets them up: the folder and its marker file."""
    for r in roots:
        os.makedirs(r, exist_ok=True)
        open(os.path.join(r, MARKER), "w").close()


@pytest.fixture
def store(profiles, tmp_path):
    """A processing object over one profile without database, its branches in
    tmp_path/rs and tmp_path/nrs (schema 35) or below two storage roots
    (tmp_path/s0 and s1), all of them set up."""
    cons = profiles(("haupt", None, 36))
    main = cons.main
    main.archive_rs, main.archive_nrs = str(tmp_path / "rs"), str(tmp_path / "nrs")
    set_up(*(tmp_path / n for n in ("rs", "nrs", "s0", "s1")))
    proc = p.VelkornDocProcessing(cons, name="W1")
    proc.root = tmp_path
    return proc


def new36(proc, storageid=0, **attrs):
    """A schema-36 document whose storage roots are tmp_path/s0 and s1 and
    whose branches are named rs and nrs."""
    proc.con.main.storages = [str(proc.root / "s0"), str(proc.root / "s1")]
    proc.con.main.archive_rs, proc.con.main.archive_nrs = "rs", "nrs"
    d = vd.VelkornDocument()
    d.date, d.storageid = DAY, storageid
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


def new35(version=35, **attrs):
    d = vd.VelkornDocument()
    d.version, d.date, d.archive, d.tblname = version, DAY, "Rechnungen", "_r1"
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


@pytest.mark.parametrize("version", [3, 35, "3.0"])
def test_arcpath_old_layout(store, version):
    d = new35(version)
    rs = store.create_arcpath(d, True)
    assert rs == str(store.root / "rs" / "Rechnungen_r1" / "032024" / "07") and os.path.isdir(rs)
    d.is_revisionsave = False
    assert store.create_arcpath(d) == str(store.root / "nrs" / "Rechnungen_r1" / "032024" / "07")


def test_arcpath_new_layout_storage_ids_and_flags(store):
    cases = [(0, 0), (1, 1), (5, 0), (None, 0), (-1, 0)]   # storageid -> root used, id afterwards
    for sid, want in cases:
        d = new36(store, sid)
        got = store.create_arcpath(d, True)
        assert got == str(store.root / ("s%d" % want) / "rs" / "2024" / "03" / "07") and os.path.isdir(got)
        assert d.storageid == want
    # the flag given wins over the document's own
    d = new36(store, is_revisionsave=True)
    assert store.create_arcpath(d, False).endswith("/nrs/2024/03/07")
    # undecided: nothing happens, not even the date
    d = new36(store)
    d.is_revisionsave, d.date = None, None
    assert store.create_arcpath(d) is None and d.date is None
    # no date: now
    d = new36(store, date=None)
    got = store.create_arcpath(d, True)
    assert isinstance(d.date, datetime.datetime) and got.endswith(d.date.strftime("/%Y/%m/%d"))


def test_arcpath_other_versions_and_objects(store):
    for version in (40, "36", "35"):
        d = new36(store, version=version)
        assert store.create_arcpath(d, True) == "unknow_version_4_path"
    assert os.listdir(store.root / "s0") == [MARKER]

    class Derived(vd.VelkornDocument):
        pass

    for other in (Derived(), vd.kvqReq()):
        other.is_revisionsave = True
        assert store.create_arcpath(other) is None


def test_arcpath_environment_references(store, monkeypatch):
    monkeypatch.setenv("VK_STORE_TEST", str(store.root / "env"))
    set_up(store.root / "env", store.root / "abs", store.root / "old" / "%VK_STORE_TEST%")
    d = new36(store)
    store.con.main.storages = ["$VK_STORE_TEST"]
    got = store.create_arcpath(d, True)
    assert got == "$VK_STORE_TEST/rs/2024/03/07"
    assert (store.root / "env" / "rs" / "2024" / "03" / "07").is_dir()
    # an absolute branch replaces the storage root
    store.con.main.archive_rs = str(store.root / "abs")
    assert store.create_arcpath(d, True) == str(store.root / "abs" / "2024" / "03" / "07")
    # the old layout keeps the reference unexpanded, also on disk
    store.con.main.archive_rs = str(store.root / "old" / "%VK_STORE_TEST%")
    assert store.create_arcpath(new35(), True) == str(store.root / "old" / "%VK_STORE_TEST%" / "Rechnungen_r1" / "032024" / "07")
    assert (store.root / "old" / "%VK_STORE_TEST%").is_dir()


def test_arcpath_existing_failing_and_unsafe(store, logs):
    # a file at the path counts as there
    folder = store.root / "rs" / "Rechnungen_r1" / "032024"
    folder.mkdir(parents=True)
    (folder / "07").write_text("x")
    assert store.create_arcpath(new35(), True) == str(folder / "07") and not logs.records
    # a file in place of a parent folder: none and the warning
    (store.root / "nrs" / "Rechnungen_r1").write_text("x")
    assert store.create_arcpath(new35(), False) is None
    assert logs.records[-1].getMessage() == "Konnte Verzeichnis %s nicht erstellen" % (
        store.root / "nrs" / "Rechnungen_r1" / "032024" / "07")
    # names from the archive that are not one plain folder name
    for archive, tblname in [("..", ""), ("", ".."), ("a/", "b"), ("x\\", "y"), ("", "/tmp"), ("a\0", "b")]:
        logs.clear()
        assert store.create_arcpath(new35(archive=archive, tblname=tblname), True) is None
        assert logs.records[0].getMessage().startswith("Konnte Verzeichnis")
    assert sorted(os.listdir(store.root / "rs")) == [MARKER, "Rechnungen_r1"]
    with pytest.raises(TypeError):
        store.create_arcpath(new35(archive=None), True)


def test_basename(store):
    d = new36(store)
    assert store.create_basename(d) is True and re.fullmatch(r"\d{17}", d.basename)
    before = datetime.datetime.now().strftime("%Y%m%d%H")
    assert d.basename[:10] in (before, datetime.datetime.now().strftime("%Y%m%d%H"))
    for gdocid, tail in [(255, "_ff"), (16, "_10"), (0, "")]:
        d = new36(store, gdocid=gdocid)
        store.create_basename(d)
        assert re.fullmatch(r"\d{17}" + tail, d.basename)
    d = new36(store, version=40, basename="keep")
    assert store.create_basename(d) is False and d.basename == "keep"
    assert store.create_basename(vd.kvqReq()) is None


def test_tempname(store):
    d = new36(store, storageid=5, gdocid=255)
    assert store.create_tempname(d) is True and d.storageid == 0
    folder = str(store.root / "s0" / "nrs" / "2024" / "03" / "07")
    assert os.path.isdir(folder) and d.tempname == folder + "/" + d.basename
    assert d.basename.endswith("_ff")
    d.basename = "fest"
    assert store.create_tempname(d) is True and d.tempname == folder + "/fest"   # basename kept
    store.con.main.archive_nrs = str(store.root / "nrs")
    d = new35("3.0", basename="alt")
    assert store.create_tempname(d) is True
    assert d.tempname == str(store.root / "nrs" / "Rechnungen_r1" / "032024" / "07" / "alt")
    d = new36(store, version=40, tempname="vorher")
    assert store.create_tempname(d) is False and d.tempname == "vorher" and d.date == DAY
    # a base name that is not a plain name, or a folder that cannot be made
    for bad in ("..", "../../etc", "a\\b"):
        d = new36(store, basename=bad, tempname="vorher")
        assert store.create_tempname(d) is False and d.tempname == ""
    (store.root / "s1" / "nrs").write_text("x")
    d = new36(store, storageid=1)
    assert store.create_tempname(d) is False and d.tempname == ""
    assert store.create_tempname(vd.kvqReq()) is None


def test_free_file_names(store, monkeypatch):
    d = new36(store, basename="b")
    first = store._create_file(d, "pdf")
    assert first == d.tempname + ".pdf" and store._create_file(d, ".pdf") == first
    taken = []
    for want in ("b.pdf", "b_0.pdf", "b_1.pdf"):
        name = store._create_file(d, "pdf")
        assert os.path.basename(name) == want
        open(name, "w").close()
        taken.append(name)
    for bad in ("", "../x", "a/b", ".", "..", "x\0"):
        assert store._create_file(d, bad) == ""
    assert store._create_file(new36(store, version=40), "pdf") == ""
    assert store._create_file(vd.kvqReq(), "pdf") == ""
    # a temporary name already set is used as it stands, folder or not
    d = new36(store, basename="b", tempname="/nirgends/b")
    assert store._create_file(d, "txt") == "/nirgends/b.txt"
    # references are expanded for the test only
    monkeypatch.setenv("VK_STORE_TEST", os.path.dirname(taken[0]))
    d = new36(store, basename="b", tempname="$VK_STORE_TEST/b")
    assert store._create_file(d, "pdf") == "$VK_STORE_TEST/b_2.pdf"
    store.create_outfile(d, "pdf")
    assert d.outfile == "$VK_STORE_TEST/b_2.pdf"


def test_scratch_files_only_ours_are_removed(store, logs):
    d = new36(store)
    store.create_tmploc(d, "tif")
    first = d.tmploc
    assert first.endswith(".tif")
    open(first, "w").close()
    store.create_tmploc(d, "png")          # the scratch file we named is removed
    assert not os.path.exists(first) and d.tmploc.endswith(".png")
    open(d.tmploc, "w").close()
    second = d.tmploc
    store.create_tmploc(d, "")             # only removes
    assert not os.path.exists(second) and d.tmploc == ""
    # a scratch name a client put on a document is never removed
    victim = store.root / "fremd.txt"
    victim.write_text("keep")
    other = new36(store, tmploc=str(victim))
    logs.clear()
    store.create_tmploc(other, "tif")
    assert victim.read_text() == "keep" and other.tmploc.endswith(".tif")
    assert [r.getMessage() for r in logs.records] == ["Konnte bestehenden tmploc nicht löschen"]
    # the new name is ours: the document's end removes it
    path = other.tmploc
    open(path, "w").close()
    del other
    assert not os.path.exists(path)


def duplicate_setup(store, day=7, **paths):
    """Source files below tmp_path/src (revision-safe) or nrs/src; copies go
    to the folders of the given day of March 2024."""
    d = new36(store, gdocid=4711, basename="alt", date=DAY.replace(day=day))
    store.con.main.archive_nrs = "nrs"
    for attr, rel in paths.items():
        if rel is None:
            setattr(d, attr, "")
            continue
        f = store.root / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        if not f.name.startswith("missing"):
            f.write_bytes(attr.encode() * 3)
        setattr(d, attr, str(f))
    return d


def test_duplicate_files_areas_and_rights(store, logs):
    d = duplicate_setup(store, docloc="NRS/a/doc.pdf", extloc="src/x/doc.TIF", oriloc="src/y/ori.docx")
    ok, err = store.duplicate_files(store.con.main, d, "vorher\n")
    assert (ok, err) == (True, "vorher\n") and re.fullmatch(r"\d{17}_1267", d.basename)
    rs = str(store.root / "s0" / "rs" / "2024" / "03" / "07")
    nrs = str(store.root / "s0" / "nrs" / "2024" / "03" / "07")
    # the area test ignores case and position; the copy keeps its extension
    assert d.docloc == "%s/%s.pdf" % (nrs, d.basename) and d.extloc == "%s/%s.TIF" % (rs, d.basename)
    assert d.oriloc == "%s/%s.docx" % (rs, d.basename)
    assert open(d.docloc, "rb").read() == b"doclocdoclocdocloc"
    # rights without write or modify: the source file is left out
    rights = vd.VelkornRights()
    d = duplicate_setup(store, 8, docloc="src/b/doc.pdf", oriloc="src/b/ori.docx")
    assert store.duplicate_files(store.con.main, d, None, [rights]) == (True, "")
    assert d.oriloc is None and os.listdir(os.path.dirname(d.docloc)) == [os.path.basename(d.docloc)]
    # nothing to copy: no folder, new base name, no source
    d = duplicate_setup(store, docloc=None)
    d.oriloc = ""
    for sub in os.listdir(store.root / "s0"):
        os.rename(store.root / "s0" / sub, store.root / ("old_" + sub))
    assert store.duplicate_files(store.con.main, d) == (True, "") and d.oriloc is None
    assert os.listdir(store.root / "s0") == []


def test_duplicate_files_failures(store, logs):
    # missing preview: flag false, no line; the source is still copied
    d = duplicate_setup(store, docloc="src/missing.pdf", oriloc="src/o.pdf")
    old = d.docloc
    ok, err = store.duplicate_files(store.con.main, d, "")
    assert (ok, err, d.docloc) == (False, "", old) and d.oriloc.endswith(d.basename + ".pdf")
    assert "Pfad nicht vorhanden %s" % old in logs.text
    # a copy that fails (a folder in place of the file) names the source id
    d = duplicate_setup(store, 8, docloc="src/c/doc.pdf", extloc="src/c/ext.pdf")
    os.remove(d.extloc)
    os.mkdir(d.extloc)
    ok, err = store.duplicate_files(store.con.main, d, "x\n", None, 99)
    assert not ok and err == "x\nDie Voransichtskopie des Dokuments [99] konnte nicht kopiert werden\n"
    assert d.extloc == str(store.root / "src/c/ext.pdf") and d.docloc.endswith(d.basename + ".pdf")
    rec = [r for r in logs.records if r.getMessage().startswith("Die Datei konnte nicht kopiert")][-1]
    assert rec.exc_info is not None
    assert os.listdir(os.path.dirname(d.docloc)) == [os.path.basename(d.docloc)]   # no partial copy
    # no folder for an area: a failed copy of that file, the others go on
    d = duplicate_setup(store, docloc="src/e/doc.pdf", extloc="nrs/e/ext.pdf")
    (store.root / "s0").rename(store.root / "s0_old")
    (store.root / "s0").write_text("kein Ordner")
    ok, err = store.duplicate_files(store.con.main, d)
    assert not ok and err == ("Die Voransicht des Dokuments [4711] konnte nicht kopiert werden\n"
                              "Die Voransichtskopie des Dokuments [4711] konnte nicht kopiert werden\n")


def test_duplicate_files_same_extension_get_two_files(store, monkeypatch):
    d = duplicate_setup(store, docloc="src/a/doc.pdf", extloc="src/b/copy.pdf")
    monkeypatch.setenv("VK_STORE_TEST", str(store.root))
    d.extloc = "$VK_STORE_TEST/src/b/copy.pdf"
    ok, _ = store.duplicate_files(store.con.main, d)
    assert ok and d.docloc != d.extloc
    assert d.docloc.endswith(d.basename + ".pdf") and d.extloc.endswith(d.basename + "_0.pdf")
    assert open(d.docloc, "rb").read() == b"doclocdoclocdocloc"
    assert open(d.extloc, "rb").read() == b"extlocextlocextloc"
    # an existing file of the new name is never overwritten
    d2 = duplicate_setup(store, docloc="src/a/doc.pdf")
    folder = store.create_arcpath(d2, True)
    with open(os.path.join(folder, "fixed.pdf"), "w") as f:
        f.write("keep")
    monkeypatch.setattr(p.VelkornDocProcessing, "create_basename",
                        lambda self, doc: setattr(doc, "basename", "fixed") or True)
    assert store.duplicate_files(store.con.main, d2)[0]
    assert open(os.path.join(folder, "fixed.pdf")).read() == "keep"
    assert d2.docloc == os.path.join(folder, "fixed_0.pdf")


def test_gdocid_by_docid(profiles, db35):
    db35.execute("DELETE FROM sys_gdocid")
    db35.execute("INSERT INTO sys_gdocid (gdoc_id, arc_id, doc_id) VALUES (9001, 3, 17)")
    cons = profiles(("alt", db35.name, 35))
    proc = p.VelkornDocProcessing(cons, name="W")
    assert proc.gdocid_by_docid(3, 17) == 9001 and proc.gdocid_by_docid(arcid=3, docid=18) is None
    for version, want in [(3, 9001), (30, 9001), (3.0, 9001), ("3.5", 9001), ("35", None), (36, None), (40, None)]:
        proc.version = version
        assert proc.gdocid_by_docid(3, 17) == want, version


@pytest.mark.parametrize("state", ["missing", "bare", "file"])
def test_a_root_that_was_not_set_up_gets_nothing(store, logs, state):
    """A storage root removed, or an unmounted file system's bare mount
    point (no marker file): no folder is made, none of the root itself."""
    root = store.root / "s9"
    if state == "bare":
        root.mkdir()
    elif state == "file":
        root.mkdir()
        (root / MARKER).mkdir()   # not a file
    d = new36(store)
    store.con.main.storages = [str(root)]
    assert store.create_arcpath(d, True) is None
    assert store.create_tempname(d) is False and d.tempname == ""
    assert (sorted(os.listdir(root)) if root.exists() else None) == {"missing": None, "bare": [],
                                                                    "file": [MARKER]}[state]
    assert "nicht eingehängt oder nicht eingerichtet" in logs.records[-1].getMessage()
    # once set up, the same document gets its folder
    if state == "file":
        (root / MARKER).rmdir()
    set_up(root)
    assert store.create_arcpath(d, True) == str(root / "rs" / "2024" / "03" / "07")
