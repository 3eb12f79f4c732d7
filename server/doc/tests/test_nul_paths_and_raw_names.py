import pytest

import velkorn_doc as vd


@pytest.fixture
def nul_path(tmp_path):
    # The part before the NUL is a real folder holding a file: a listing must
    # not fall back to it.
    (tmp_path / "temp00004.job").write_text("")
    (tmp_path / "sub").mkdir()
    return str(tmp_path) + "\0/sub"


@pytest.mark.parametrize("call", [
    lambda p: vd.ListFiles(p),
    lambda p: vd.ListFiles(p, "job"),
    lambda p: vd.ListBasefiles(p),
    lambda p: vd.ListBasefiles(p, "temp"),
    lambda p: vd.GetFirstFile(p),
    lambda p: vd.GetLastFile(p, "job"),
])
def test_path_with_nul_names_no_folder(nul_path, call):
    assert call(nul_path) is None


def test_queue_name_in_path_with_nul_starts_at_one(nul_path, monkeypatch):
    monkeypatch.setattr(vd, "FIFO_PAUSE", 0.0)
    assert vd.GetFiFo(nul_path, "temp").endswith("temp00001")


def test_collection_text_form_keeps_names_that_are_not_utf8():
    # Names read from the file system or a directory with surrogateescape.
    user = vd.VelkornUser()
    user.name = "M\udcfcller"
    right = vd.VelkornFieldRight()
    right.user = user
    rights = vd.VelkornFieldRights()
    rights.add([right, vd.VelkornFieldRight()])
    assert str(rights) == "VelkornFieldRights(%s, %s)" % (right, rights[1])
    assert "M\udcfcller" in str(rights)
