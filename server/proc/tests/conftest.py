import logging
import os
import textwrap

import pytest

import vkdb
import velkorn_baseobj
import velkorn_proc
from velkorn_proc import sql


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """Installation and program folders of the profile classes for one test."""
    inst = tmp_path / "inst"
    prog = tmp_path / "prog"
    inst.mkdir()
    prog.mkdir()
    Con = velkorn_baseobj.VelkornBaseCon
    monkeypatch.setattr(Con, "kvqpath", str(inst))
    monkeypatch.setattr(Con, "mypath", str(prog))
    monkeypatch.setattr(velkorn_proc.VelkornCon, "retry_pause", 0.01)
    monkeypatch.chdir(tmp_path)
    return inst


@pytest.fixture
def make_profile(folders):
    """make_profile(name, db, version=36, **connection) -> VelkornCon with the
    test account set (the profile file keeps User/Pass scrambled)."""

    def make(name, db, version=36, user=vkdb.USER, password=vkdb.PASSWORD, **conn):
        lines = ["[Server]", "Version = %s" % version, "[Connection]",
                 "server = %s" % vkdb.HOST, "Port = %d" % vkdb.PORT, "DB = %s" % db]
        lines += ["%s = %s" % kv for kv in conn.items()]
        (folders / (name + ".con")).write_bytes("\r\n".join(lines).encode("cp1252") + b"\r\n")
        con = velkorn_proc.VelkornCon(name)
        con.user, con.password = user, password
        return con

    return make


@pytest.fixture(scope="module")
def db36():
    db = vkdb.fresh_database(36, "proc36")
    yield db
    db.drop()


@pytest.fixture(scope="module")
def db35():
    db = vkdb.fresh_database(35, "proc35")
    yield db
    db.drop()


@pytest.fixture
def scratch():
    """An empty database for tables of a single test."""
    vkdb.ensure_server()
    name = vkdb.unique_name("procx")
    c = vkdb.connect()
    c.cursor().execute("CREATE DATABASE %s CHARACTER SET utf8mb4" % vkdb.quote_name(name))
    c.close()
    db = vkdb.Database(name, 36)
    yield db
    db.drop()


@pytest.fixture
def conn(scratch, url_for):
    """A connection of its own engine on the scratch database."""
    e = sql.create_engine(url_for(scratch.name), pool_size=2, max_overflow=1)
    c = e.connect()
    yield c
    c.close()
    e.dispose()


@pytest.fixture
def records(caplog):
    """Log records of the module's loggers (their own thresholds lowered)."""
    names = ["Main.VelkornCon", "Main.VelkornConnections"]
    old = {n: logging.getLogger(n).level for n in names}
    for n in names:
        logging.getLogger(n).setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    yield caplog
    for n, lvl in old.items():
        logging.getLogger(n).setLevel(lvl)


@pytest.fixture
def url_for():
    return _url_for


def _url_for(db, user=vkdb.USER, password=vkdb.PASSWORD):
    return "mysql+native://%s:%s@%s:%d/%s?charset=utf8mb4&collation=utf8mb4_unicode_ci" % (
        user, password, vkdb.HOST, vkdb.PORT, db)


@pytest.fixture
def logs(caplog):
    """Log records of the processing objects' logger, debug lines included."""
    lg = logging.getLogger("Main.kvqProc")
    old = lg.level
    lg.setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    yield caplog
    lg.setLevel(old)
