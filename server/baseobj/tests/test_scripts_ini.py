import copy
import pickle

import pytest

from velkorn_baseobj import VelkornBaseCon, VelkornINIObject

SCRIPTS = """\
; Skripteinstellungen
[Scripts]
Profil = Archiv
an = True
aus = FALSE
leer =
blank = \x20\x20\x20
zahl = 42
null7 = 007
negativ = -1
komma = 1.5
ja = yes
hoch = ²
prozent = 100% ${HOME}
doppelt = eins
doppelt = zwei
ohne
danach
danach = wert
mehrzeilig = erste
  zweite

  dritte

[multiqueue]
Server1 = \\\\host\\queue
[Scripts]
nachtrag = 1
[DEFAULT]
ueberall = d
zahl = 99
"""


@pytest.fixture
def ini_file(tmp_path):
    path = tmp_path / "scripts.ini"
    path.write_bytes(SCRIPTS.replace("\n", "\r\n").encode("cp1252"))
    return path


def test_values_are_converted(ini_file):
    con = VelkornBaseCon()
    assert con.read_ini(str(ini_file)) is True
    assert con.config is None
    assert list(con.ini) == ["scripts", "multiqueue"]
    s = con.ini["scripts"]
    assert isinstance(s, VelkornINIObject)
    expected = {
        "profil": "Archiv", "an": True, "aus": False, "leer": None, "blank": None, "zahl": 42,
        "null7": 7, "negativ": "-1", "komma": "1.5", "ja": "yes", "hoch": "²",
        "prozent": "100% ${HOME}", "doppelt": "eins\nzwei", "ohne": None, "danach": "wert",
        "mehrzeilig": "erste\nzweite\n\ndritte", "nachtrag": 1, "ueberall": "d",
    }
    assert {k: s[k] for k in expected} == expected
    assert list(s) == list(expected)  # own keys in file order, then DEFAULT's
    assert con.ini["multiqueue"].server1 == "\\\\host\\queue"
    assert con.ini["multiqueue"].zahl == 99 and con.ini["multiqueue"].ueberall == "d"
    assert "default" not in con.ini


def test_section_object_answers_every_name():
    o = VelkornINIObject()
    assert o.fehlt is None and o["fehlt"] is None
    assert o.version == "v3.6.2" and o["version"] is None
    assert list(o) == []
    o.__dict__["version"] = 5
    assert o.version == 5 and o["version"] == 5


def test_iteration_fails_when_keys_change():
    o = VelkornINIObject()
    o.a = 1
    it = iter(o)
    next(it)
    o.b = 2
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        next(it)


def test_section_objects_copy_and_pickle(ini_file):
    con = VelkornBaseCon()
    con.read_ini(str(ini_file))
    s = con.ini["scripts"]
    for twin in (copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s))):
        assert type(twin) is VelkornINIObject and twin.__dict__ == s.__dict__


@pytest.mark.parametrize("data", [
    pytest.param(b"key = value\r\n[S]\r\n", id="key-before-section"),
    pytest.param(b"\xef\xbb\xbf[S]\r\na = 1\r\n", id="utf8-bom"),
    pytest.param(b"[S]\r\n= 1\r\n", id="delimiter-without-key"),
    pytest.param(b"[S]\r\na = \x81\r\n", id="undefined-cp1252-byte"),
])
def test_unreadable_file_gives_false_and_keeps_ini(tmp_path, data):
    path = tmp_path / "scripts.ini"
    path.write_bytes(data)
    con = VelkornBaseCon()
    con.ini["alt"] = "bleibt"
    assert con.read_ini(str(path)) is False
    assert con.ini == {"alt": "bleibt"}


def test_missing_file_and_folder(tmp_path):
    con = VelkornBaseCon()
    assert con.read_ini(str(tmp_path / "fehlt.ini")) is False
    assert con.config is None and con.ini == {}
    assert con.read_ini(str(tmp_path)) is True  # a folder: nothing read
    assert con.ini == {}


def test_default_path_is_in_the_installation_folder(folders):
    (folders.inst / "scripts.ini").write_bytes(b"[svn]\r\nsvnpath = C:\\svn\r\n")
    con = VelkornBaseCon()
    assert con.read_ini() is True
    assert con.ini["svn"].svnpath == "C:\\svn"


def test_second_file_adds_and_replaces_sections(tmp_path):
    first, second = tmp_path / "a.ini", tmp_path / "b.ini"
    first.write_bytes(b"[A]\r\nx = 1\r\n[B]\r\ny = 2\r\n")
    second.write_bytes(b"[B]\r\nz = 3\r\n")
    con = VelkornBaseCon()
    con.read_ini(str(first))
    a = con.ini["a"]
    con.read_ini(str(second))
    assert con.ini["a"] is a
    assert con.ini["b"].z == 3 and con.ini["b"].y is None


def test_sections_differing_in_case_the_later_replaces(tmp_path):
    path = tmp_path / "s.ini"
    path.write_bytes(b"[Scripts]\r\na = 1\r\n[SCRIPTS]\r\nb = 2\r\n")
    con = VelkornBaseCon()
    assert con.read_ini(str(path)) is True
    assert list(con.ini["scripts"]) == ["b"]
