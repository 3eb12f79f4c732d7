import os
import threading
import time

import pytest

import velkorn_doc as vd


@pytest.fixture(autouse=True)
def fast_pause(monkeypatch):
    monkeypatch.setattr(vd, "FIFO_PAUSE", 0.0)


def folder_with(tmp_path, *names):
    d = tmp_path / "q"
    d.mkdir()
    for n in names:
        (d / n).write_text("")
    return d


def test_listings_of_empty_and_missing_folders(tmp_path):
    d = folder_with(tmp_path)
    (d / "sub").mkdir()
    (d / "sub" / "inner.job").write_text("")
    assert vd.ListFiles(str(d)) == []
    assert vd.GetFirstFile(str(d)) is None and vd.GetLastFile(str(d)) is None
    assert vd.ListBasefiles(str(d)) == [] and vd.ListBasefiles(str(d), "temp") is None
    missing = str(tmp_path / "nope")
    assert vd.ListFiles(missing) is None and vd.ListBasefiles(missing) is None
    assert vd.GetFirstFile(missing) is None


def test_listing_a_file_fails_with_os_error(tmp_path):
    f = tmp_path / "plain"
    f.write_text("")
    with pytest.raises(NotADirectoryError):
        vd.ListFiles(str(f))


@pytest.mark.parametrize("args, want", [
    ((), ["B.job", "a.job", "b.job", "myjob", "t.job.bak", "x.tif"]),
    (("",), ["B.job", "a.job", "b.job", "myjob", "t.job.bak", "x.tif"]),
    (("job",), ["B.job", "a.job", "b.job", "myjob"]),
    (("JOB",), ["B.job", "a.job", "b.job", "myjob"]),
    (("job", "tif"), ["B.job", "a.job", "b.job", "myjob"]),
    (("job|tif",), ["B.job", "a.job", "b.job", "myjob", "t.job.bak", "x.tif"]),
])
def test_list_files_patterns(tmp_path, args, want):
    d = folder_with(tmp_path, "b.job", "B.job", "a.job", "myjob", "t.job.bak", "x.tif")
    assert vd.ListFiles(str(d), *args) == want


def test_basefiles_and_first_last(tmp_path):
    d = folder_with(tmp_path, "temp00002.job", "temp00001.job", "temp00007_0.tif", "temp00007")
    assert vd.ListBasefiles(str(d), "TEMP00007") == ["temp00007_0.tif"]
    assert vd.ListBasefiles(str(d), "nomatch") is None
    assert vd.GetFirstFile(str(d), "job") == "temp00001.job"
    assert vd.GetLastFile(str(d)) == "temp00007_0.tif"
    assert vd.GetLastFile(str(d), "job") == "temp00002.job"
    with pytest.raises(TypeError):
        vd.ListFiles(str(d), 5)


@pytest.mark.parametrize("names, base, width, want", [
    ([], "temp", None, "temp00001"),
    (["temp00001.job", "temp00002.job"], "temp", None, "temp00003"),
    (["temp00001.job", "temp00002.job"], "TEMP", None, "temp00003"),
    (["temp00004.job", "upload.txt"], "temp", None, "temp00005"),
    (["readme.txt"], "temp", None, "temp00001"),
    (["temp00012-archiv.job"], "temp", None, "temp00013"),
    (["temp00007_0.tif"], "temp", None, "temp00008"),
    (["temp00007-temp.tif"], "temp", None, "temp00008"),
    (["x_012345_0.tif"], "temp", None, "temp12346"),
    (["_012345_0.tif", "_00temp00041.job"], "temp", None, "temp00042"),
    (["temp00012.job"], "temp", 7, "temp0000001"),
    (["temp99999.job"], "temp", None, "prio100000"),
    (["temp999.job"], "temp", 3, "prio00001"),
    (["prio99999.job"], "prio", None, "prio100000"),
])
def test_getfifo(tmp_path, names, base, width, want):
    d = folder_with(tmp_path, *names)
    args = (str(d), base) + ((width,) if width is not None else ())
    assert vd.GetFiFo(*args) == os.path.join(str(d), want)


def test_getfifo_missing_folder_and_keywords(tmp_path):
    assert vd.GetFiFo(fifopath=str(tmp_path / "x"), basename="Job") == str(tmp_path / "x" / "job00001")
    with pytest.raises(TypeError):
        vd.GetFiFo(str(tmp_path), "temp", len_index=3)


@pytest.mark.parametrize("width, err", [(0, ValueError), (-2, ValueError), (2.5, TypeError), ("5", TypeError)])
def test_getfifo_refuses_bad_width(tmp_path, width, err):
    d = folder_with(tmp_path, "temp00001.job")
    with pytest.raises(err):
        vd.GetFiFo(str(d), "temp", width)


def test_getfifo_restarts_when_name_taken_during_pause(tmp_path, monkeypatch):
    d = folder_with(tmp_path, "temp00002.job")
    monkeypatch.setattr(vd, "FIFO_PAUSE", 0.3)
    t = threading.Timer(0.1, lambda: (d / "temp00003.job").write_text(""))
    t.start()
    start = time.monotonic()
    try:
        assert vd.GetFiFo(str(d), "temp") == os.path.join(str(d), "temp00004")
    finally:
        t.join()
    assert time.monotonic() - start >= 0.6  # two pauses: one per attempt


def test_getfifo_pause_releases_the_gil(tmp_path, monkeypatch):
    d = folder_with(tmp_path, "temp00001.job")
    monkeypatch.setattr(vd, "FIFO_PAUSE", 0.3)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)
    t = threading.Thread(target=spin)
    t.start()
    try:
        vd.GetFiFo(str(d), "temp")
    finally:
        stop.set()
        t.join()
    assert len(ticks) >= 10


def test_getfifo_gives_up_on_a_name_that_keeps_colliding(tmp_path, monkeypatch):
    # "atemp00003" sorts before the last name, so every attempt computes the
    # same candidate and finds it taken.
    d = folder_with(tmp_path, "atemp00003", "temp00002.job")
    monkeypatch.setattr(vd, "FIFO_MAX_RESTARTS", 5)
    with pytest.raises(FileExistsError, match="temp"):
        vd.GetFiFo(str(d), "temp")
