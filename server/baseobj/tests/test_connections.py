import logging

import pytest

import velkorn_con
from velkorn_baseobj import (DatabaseConError, DatabaseEngineError, FindConError,
                             VelkornBaseCon, VelkornBaseConnections)


@pytest.fixture
def profiles(write_con):
    write_con("Archiv.con", "[Server]\nVersion = 36\n")
    write_con("zweit.con", "[Server]\nVersion = 40\n")
    return write_con


def test_empty_set():
    s = VelkornBaseConnections()
    assert (s.connections, s.main, s.profiles) == ({}, None, [])
    assert list(s.__dict__) == ["connections", "main", "profiles"]
    assert s["x"] is None and list(s) == [] and s.read_ini() is True


def test_names_keys_and_main(profiles, folders):
    s = VelkornBaseConnections("Archiv", "ZWEIT")
    assert s.profiles == ["archiv", "zweit"]
    assert [p.version for p in s] == [36, 40]
    assert all(type(p) is VelkornBaseCon for p in s)
    assert s.main is s["archiv"] and s["zweit"].version == 40
    assert s["Archiv"] is s.main  # exact keys only; anything else is main
    assert s["unbekannt"] is s.main


def test_list_argument_and_paths(profiles, folders):
    path = str(folders.inst / "Archiv.con")
    s = VelkornBaseConnections(["zweit", path], "ignoriert")
    assert s.profiles == ["zweit", "archiv"]
    assert s["archiv"].confile == path
    with pytest.raises(TypeError):
        VelkornBaseConnections(("zweit",))  # only a list is taken apart


def test_key_of_a_name_that_is_no_file(profiles):
    s = VelkornBaseConnections("Archiv.con")
    assert s.profiles == ["archiv.con"]
    assert s.main.profile == "archiv"
    assert s["archiv"] is s.main


def test_same_key_twice(profiles):
    s = VelkornBaseConnections("Archiv", "archiv")
    first = s.main
    assert s.profiles == ["archiv", "archiv"]
    assert s.connections["archiv"] is not first
    assert list(s) == [s.connections["archiv"]] * 2


def test_keyword_options_reach_every_profile(profiles):
    s = VelkornBaseConnections("Archiv", "zweit", gpl=True)
    assert [p.gpl for p in s] == [True, True]
    with pytest.raises(KeyError):
        VelkornBaseConnections("Archiv", other=1)


def test_missing_profile_fails_the_set(profiles):
    with pytest.raises(FindConError):
        VelkornBaseConnections("Archiv", "fehlt")


def test_iteration_skips_failed_fetches_and_sees_later_keys(profiles):
    s = VelkornBaseConnections("Archiv")
    s.profiles.insert(0, "weg")
    it = iter(s)
    assert next(it) is s.main
    s.profiles.append("archiv")
    assert next(it) is s.main
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_swallows_thrown_exceptions(profiles):
    s = VelkornBaseConnections("Archiv", "zweit")
    it = iter(s)
    assert next(it).version == 36
    assert it.throw(ValueError("x")).version == 40   # swallowed, walk goes on
    with pytest.raises(StopIteration):
        it.throw(ValueError)
    it = iter(s)
    next(it)
    with pytest.raises(KeyboardInterrupt):
        it.throw(KeyboardInterrupt)
    with pytest.raises(StopIteration):
        next(it)
    fresh = iter(s)
    with pytest.raises(ValueError):
        fresh.throw(ValueError)  # not started: nothing catches it
    closed = iter(s)
    next(closed)
    closed.close()
    with pytest.raises(StopIteration):
        next(closed)
    assert next(iter(s)) is s.main and iter(s) is not iter(s)


class EngineCon(VelkornBaseCon):
    engines = []
    fail = False

    def create_db_engine(self):
        if EngineCon.fail:
            raise DatabaseConError(self.confile)
        EngineCon.engines.append(self)
        self.engine = "engine"


class EngineSet(VelkornBaseConnections):
    conclass = EngineCon


def test_add_builds_the_sets_profile_class_with_its_engine(profiles):
    s = EngineSet("Archiv")
    s.add("zweit")
    assert s.profiles == ["archiv", "zweit"]
    added = s["zweit"]
    assert type(added) is EngineCon and added.engine == "engine" and added in EngineCon.engines
    assert s.main is s["archiv"]
    s.add("zweit")
    assert s.profiles == ["archiv", "zweit"]
    s.add("Archiv")  # not a key yet ("archiv" is)
    assert s.profiles == ["archiv", "zweit", "Archiv"]


def test_add_stores_nothing_when_the_engine_fails(profiles, monkeypatch):
    monkeypatch.setattr(EngineCon, "fail", True)
    s = EngineSet()
    with pytest.raises(DatabaseConError):
        s.add("zweit")
    assert (s.connections, s.profiles, s.main) == ({}, [], None)


def test_add_on_a_set_without_engines(profiles):
    for s in (VelkornBaseConnections(), velkorn_con.VelkornConnections()):
        with pytest.raises(DatabaseEngineError):
            s.add("zweit")
        assert s.connections == {} and s.profiles == []
    with pytest.raises(FindConError):
        EngineSet().add("fehlt")


def test_read_ini_over_all_profiles(profiles, folders, monkeypatch):
    s = VelkornBaseConnections("Archiv", "zweit")
    assert s.read_ini() is False  # no scripts.ini yet
    (folders.inst / "scripts.ini").write_bytes(b"[multiqueue]\r\nq = 1\r\n")
    assert s.read_ini() is True
    assert [p.ini["multiqueue"].q for p in s] == [1, 1]
    calls = []
    monkeypatch.setattr(s.main, "read_ini", lambda: calls.append("a") or False, raising=False)
    monkeypatch.setattr(s["zweit"], "read_ini", lambda: calls.append("z") or True, raising=False)
    assert s.read_ini() is False and calls == ["a", "z"]


# ---- velkorn_con ----

def test_con_module_classes():
    assert velkorn_con.__version__ == "v3.6.2"
    assert velkorn_con.__doc__.splitlines()[1] == "als einfache Repräsentation eines Profils.."
    Con, Set = velkorn_con.VelkornCon, velkorn_con.VelkornConnections
    assert Con.__bases__ == (VelkornBaseCon,) and Set.__bases__ == (VelkornBaseConnections,)
    assert Con.__doc__ == VelkornBaseCon.__doc__ and Con.count == 0
    assert Con.log.name == "Main.VelkornCon" and Con.log.level == logging.WARNING
    assert Set.log.name == "Main.VelkornConnections" and Set.log.level == logging.WARNING
    assert Set.version == "v3.6.2"
    assert "  VelkornConnections[Profil]." in Set.__doc__
    assert Set.__doc__.endswith("\n    @version:\n    ")


def test_con_without_arguments_logs_twice(caplog):
    caplog.set_level(logging.DEBUG, logger="Main.VelkornCon")
    con = velkorn_con.VelkornCon()
    assert con.profile is None and con.version == 35
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("Main.VelkornCon", "Initialisiere ein velkorn_con Object")] * 2


def test_con_reads_its_profile_from_its_own_folders(write_con, folders, monkeypatch):
    write_con("eigen.con", "[Server]\nVersion = 36\n")
    monkeypatch.setattr(velkorn_con.VelkornCon, "kvqpath", str(folders.inst))
    assert velkorn_con.VelkornCon("eigen").version == 36


@pytest.mark.parametrize("make", [lambda: velkorn_con.VelkornCon(gpl=True),
                                  lambda: velkorn_con.VelkornConnections(gpl=True)])
def test_con_classes_refuse_keywords(make, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(TypeError, match="unexpected keyword argument 'gpl'"):
        make()
    assert caplog.records == []


def test_con_set_members_are_base_profiles(profiles):
    s = velkorn_con.VelkornConnections("Archiv", "zweit")
    assert [type(p) for p in s] == [VelkornBaseCon, VelkornBaseCon]
    assert s.profiles == ["archiv", "zweit"]
    empty = velkorn_con.VelkornConnections()
    assert (empty.connections, empty.main, empty.profiles) == ({}, None, [])
