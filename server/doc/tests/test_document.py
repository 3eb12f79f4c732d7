import copy
import io
import os
import sys
from collections import OrderedDict

import pytest

import velkorn_doc as vd

BASE = ["_VelkornBaseObject__arcid", "_VelkornBaseObject__gdocid", "profile", "version", "result",
        "q_id", "wf_id", "tim_id", "tim_ref", "prio", "debug", "userid", "groupid", "options",
        "required", "date", "alarm", "alarm_date", "created", "modified", "modified_date",
        "modified_userid", "error", "tasks", "attachments", "tempid",
        "_VelkornBaseObject__encoding", "_VelkornBaseObject__errortext"]
OWN = ["config", "_VelkornDocument__tempname", "_VelkornDocument__path",
       "_VelkornDocument__is_checkout", "_docid", "tblname", "archive", "title", "doc_class",
       "arcdate", "expired", "expired_setby", "expired_userid", "expired_modified", "basename",
       "storageid", "oriloc", "docloc", "extloc", "_srcloc", "tmploc", "ocrxmlpath", "txtloc",
       "outfile", "ftx", "fulltxt", "tags", "doctags", "fieldtxt", "annotxt", "user", "status",
       "states", "in_progress", "in_editmode", "in_resub", "statusdict", "statefields", "statstr",
       "ocrtype", "ocrqf", "tagloc", "target_date", "editor", "info", "timeroptions", "origin",
       "filename", "filetype", "sha1", "links", "filter", "fields", "fields_arcid", "params",
       "barcodes", "history", "email", "svn_link", "svn_version", "svn_revision", "svn_date",
       "svn_info", "svn_history", "workflows", "checkout_userid", "is_revisionsave",
       "is_changeable", "importpath", "annotations", "pages", "file_size", "file_created",
       "file_modified", "rights", "symbolic_arcid", "symlinks", "rights_list", "abo_userid", "sap",
       "commentary", "write_empty_values"]


def test_attribute_table_order_and_write_empty_values_place():
    assert list(vd.VelkornDocument().__dict__) == BASE + OWN
    d = vd.VelkornDocument(write_empty_values=True)
    assert list(d.__dict__) == BASE + ["config", "write_empty_values"] + OWN[1:-1]
    assert d.write_empty_values is True


def test_new_document_defaults():
    d = vd.VelkornDocument()
    assert d.gdocid is None and d.tempname == "" and d.path == "" and d.is_checkout is False
    assert (d.storageid, d.status, d.in_progress, d.rights) == (0, 0, 0, 0)
    assert d.version == 36 and d.prio == 2 and d.write_empty_values is False
    assert str(d) == repr(d) == "VelkornDocument"
    assert type(d.ftx) is vd.VelkornFulltext and d.ftx.pages == 0
    for name in ("statusdict", "statefields", "fields"):
        assert type(getattr(d, name)) is OrderedDict
    assert type(d.states) is dict and type(d.params) is dict
    # every container is the object's own
    other = vd.VelkornDocument()
    for name, value in d.__dict__.items():
        if isinstance(value, (list, dict, vd.VelkornFulltext)):
            assert value is not other.__dict__[name], name


@pytest.mark.parametrize("given, stored", [(4711, 4711), ("4711", None), (True, None), (0, 0)])
def test_gdocid_option_goes_through_the_base_property(given, stored):
    d = vd.VelkornDocument(gdocid=given)
    assert d.gdocid == stored and type(d.gdocid) is type(stored)
    d.gdocid = 99
    assert d.gdocid == (99 if stored is None else stored)


def test_options_and_arguments():
    d = vd.VelkornDocument(tempname=5, unknown="x")
    assert d.tempname == 5 and "unknown" not in d.__dict__
    d.tempname = 7
    assert d.tempname == ""
    d.tempname = "/x/y"
    assert d.tempname == "/x/y"
    with pytest.raises(TypeError):
        vd.VelkornDocument(1)


def test_path_setter(tmp_path, monkeypatch):
    monkeypatch.setenv("VK_DOC_TEST_DIR", str(tmp_path))
    d = vd.VelkornDocument()
    d.path = str(tmp_path / "missing.job")
    assert d.path is None
    for written in ("$VK_DOC_TEST_DIR", "%VK_DOC_TEST_DIR%", "${VK_DOC_TEST_DIR}"):
        d.path = written
        assert d.path == written
    with pytest.raises(TypeError):
        d.path = 5
    assert d.path == "${VK_DOC_TEST_DIR}"
    d.is_checkout = "yes"
    assert d.is_checkout == "yes"


def test_srcloc_delete_and_set_again_moves_to_the_end():
    d = vd.VelkornDocument()
    del d.srcloc
    with pytest.raises(AttributeError):
        d.srcloc
    d.srcloc = "s"
    assert list(d.__dict__)[-2:] == ["write_empty_values", "_srcloc"] and d.srcloc == "s"


@pytest.mark.parametrize("attrs, text, debug", [
    ({"gdocid": 4711, "archive": "Rechnungen", "profile": "main"},
     "VelkornDocument [4711] Archive: Rechnungen (main)", "VelkornDocument [4711]"),
    ({"gdocid": 0, "q_id": 0, "archive": "", "profile": ""}, "VelkornDocument", "VelkornDocument"),
    ({"q_id": 12, "archive": 3}, "VelkornDocument Archive: 3", "VelkornDocument q_id:12"),
])
def test_text_and_debug_forms(attrs, text, debug):
    d = vd.VelkornDocument(gdocid=attrs.pop("gdocid", None))
    for k, v in attrs.items():
        setattr(d, k, v)
    assert str(d) == text and repr(d) == debug


# ---- destruction ----

@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def test_destruction_closes_pages_and_empties_shared_lists(unraisable):
    d = vd.VelkornDocument()
    d.ftx.text = "abc\fdef"
    streams = list(d.ftx._ftx)
    streams[0].seek(1)
    shared = {name: getattr(d, name) for name in ("rights_list", "annotations", "history",
                                                   "commentary")}
    for l in shared.values():
        l.append(1)
    tags = d.tags
    tags.append("kept")
    del d
    assert all(s.closed for s in streams)
    assert all(l == [] for l in shared.values()) and tags == ["kept"]
    assert unraisable == []


def test_destruction_of_a_derived_fulltext_leaves_its_streams(unraisable):
    class Derived(vd.VelkornFulltext):
        pass
    d = vd.VelkornDocument()
    d.ftx = Derived()
    d.ftx.append("x")
    s = d.ftx._ftx[0]
    del d
    assert not s.closed and unraisable == []


def test_failing_step_ends_the_clean_up_silently(unraisable):
    d = vd.VelkornDocument()
    d.ftx._ftx = None                       # step 1 fails
    hist = d.history
    hist.append(1)
    del d
    assert hist == [1] and unraisable == []


@pytest.fixture
def scratch(tmp_path):
    folder = tmp_path / "scratch"
    folder.mkdir()
    f = folder / "20240305140709123_ff.tif"
    f.write_bytes(b"x")
    return folder, f


def test_client_tmploc_is_never_removed(scratch, unraisable):
    # What a client's XML or a copy can set: tmploc naming any file.
    folder, f = scratch
    d = vd.VelkornDocument()
    d.__dict__["tmploc"] = str(f)
    del d
    assert f.exists() and unraisable == []


def test_owned_tmploc_is_removed_and_copies_remove_nothing(scratch, monkeypatch, unraisable):
    folder, f = scratch
    monkeypatch.setenv("VK_DOC_SCRATCH", str(folder))
    d = vd.VelkornDocument()
    d.tmploc = "%VK_DOC_SCRATCH%/" + f.name
    vd.own_tmploc(d, "$VK_DOC_SCRATCH")
    twin = copy.copy(d)
    rebuilt = vd.VelkornDocument()
    rebuilt.__dict__.update(d.__dict__)
    del twin, rebuilt
    assert f.exists()
    del d
    assert not f.exists() and unraisable == []


def test_owned_tmploc_changed_afterwards_is_not_removed(scratch, tmp_path):
    folder, f = scratch
    other = folder / "other.tif"
    other.write_bytes(b"y")
    d = vd.VelkornDocument()
    d.tmploc = str(f)
    vd.own_tmploc(d, str(folder))
    d.tmploc = str(other)
    del d
    assert f.exists() and other.exists()


@pytest.mark.parametrize("kind", ["missing", "folder", "empty"])
def test_owned_tmploc_that_is_no_file_reports_nothing(scratch, kind, unraisable):
    folder, f = scratch
    target = {"missing": folder / "gone.tif", "folder": folder / "sub", "empty": None}[kind]
    if kind == "folder":
        target.mkdir()
    d = vd.VelkornDocument()
    d.tmploc = str(f)
    vd.own_tmploc(d, str(folder))
    d.tmploc = str(target) if target else ""
    del d
    assert unraisable == [] and (kind != "folder" or target.is_dir())


def test_own_tmploc_refuses_files_outside_the_folder(scratch, tmp_path):
    folder, f = scratch
    outside = tmp_path / "victim.txt"
    outside.write_text("keep")
    (folder / "link.txt").symlink_to(outside)
    d = vd.VelkornDocument()
    for path in (str(outside), str(folder / ".." / "victim.txt"), str(folder / "link.txt"),
                 str(folder)):
        d.tmploc = path
        with pytest.raises(ValueError):
            vd.own_tmploc(d, str(folder))
    d.tmploc = ""
    with pytest.raises(ValueError):
        vd.own_tmploc(d, str(folder))
    d.tmploc = str(f)
    with pytest.raises(ValueError):
        vd.own_tmploc(d, "")
    with pytest.raises(TypeError):
        vd.own_tmploc(object(), str(folder))
    del d
    assert outside.read_text() == "keep" and f.exists()


def test_owned_file_replaced_by_a_link_out_of_the_folder_is_kept(scratch, tmp_path):
    folder, f = scratch
    outside = tmp_path / "victim.txt"
    outside.write_text("keep")
    d = vd.VelkornDocument()
    d.tmploc = str(f)
    vd.own_tmploc(d, str(folder))
    f.unlink()
    f.symlink_to(outside)
    del d
    assert outside.read_text() == "keep"
