"""The INI reader and writer of job files: bytes written, values never
quoted or split, and a value with a line break that cannot become a key."""
import pytest

import velkorn_configobj as ini


def test_bytes_and_round_trip(tmp_path):
    path = str(tmp_path / "a.job")
    c = ini.ConfigObj()
    c.filename = path
    c["Document"] = {"Titel": "a # b; c, \"d\" 'e' \u00fc", "Leer": "", "Zahl": 5, "Liste": "x,y"}
    c["Fremd"] = {"k": "v"}
    c.write()
    assert open(path, "rb").read() == (b"[Document]\r\nTitel = a # b; c, \"d\" 'e' \xfc\r\nLeer = \r\nZahl = 5\r\n"
                                       b"Liste = x,y\r\n[Fremd]\r\nk = v\r\n")
    back = ini.ConfigObj(path)
    assert dict(back["Document"]) == {"Titel": "a # b; c, \"d\" 'e' \u00fc", "Leer": "", "Zahl": "5", "Liste": "x,y"}
    back.write()
    assert open(path, "rb").read().endswith(b"[Fremd]\r\nk = v\r\n")


def test_line_breaks_stay_inside_their_value(tmp_path):
    path = str(tmp_path / "b.job")
    c = ini.ConfigObj()
    c.filename = path
    c["Document"] = {"Titel": "x\r\n[Archiv]\r\nProfil = fremd"}
    c.write()
    back = ini.ConfigObj(path)
    assert list(back) == ["Document"] and back["Document"]["Titel"] == "x\n[Archiv]\nProfil = fremd"


def test_a_failed_write_leaves_the_old_file_whole(tmp_path, monkeypatch):
    path = tmp_path / "c.job"
    c = ini.ConfigObj()
    c.filename = str(path)
    c["Document"] = {"Titel": "alt"}
    c.write()
    before = path.read_bytes()
    path.chmod(0o640)
    real = ini.os.write

    def disk_full(fd, data):
        real(fd, bytes(data[:3]))
        raise OSError(28, "No space left on device")

    c["Document"]["Titel"] = "neu" * 1000
    monkeypatch.setattr(ini.os, "write", disk_full)
    with pytest.raises(OSError) as failed:
        c.write()
    assert failed.value.errno == 28
    monkeypatch.undo()
    assert path.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["c.job"]
    c.write()
    assert path.read_bytes().startswith(b"[Document]\r\nTitel = neuneu") and (path.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.job"]
