import os
import subprocess
import sys
import textwrap
import types

import pytest

import velkorn_baseobj
import velkorn_history

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILES = os.path.join(HERE, "profiles")


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """Installation and program folders of the profile class for one test."""
    inst = tmp_path / "inst"
    prog = tmp_path / "prog" / "bin"
    inst.mkdir()
    prog.mkdir(parents=True)
    Con = velkorn_baseobj.VelkornBaseCon
    monkeypatch.setattr(Con, "kvqpath", str(inst))
    monkeypatch.setattr(Con, "mypath", str(prog))
    return types.SimpleNamespace(inst=inst, prog=prog, parent=prog.parent)


@pytest.fixture
def write_con(folders):
    """Writes a profile file (CR LF line ends, Windows-1252) into the installation folder."""

    def write(name, text, folder=None, encoding="cp1252"):
        path = (folder or folders.inst) / name
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            data = textwrap.dedent(text).lstrip("\n").replace("\n", "\r\n")
            path.write_bytes(data.encode(encoding))
        return path

    return write


@pytest.fixture
def history_map():
    """The process-wide template table, restored after the test."""
    saved = dict(velkorn_history.HISTORY_MAP)
    yield velkorn_history.HISTORY_MAP
    velkorn_history.HISTORY_MAP.clear()
    velkorn_history.HISTORY_MAP.update(saved)


@pytest.fixture
def key_module(monkeypatch):
    """Replaces the key module by one whose GLOBALKEY the test sets."""
    fake = types.ModuleType("fake_key_module")
    fake.GLOBALKEY = "0102030405"
    monkeypatch.setattr(velkorn_baseobj, "velkorn_base", fake)
    return fake


def run_python(code, cwd=None, env=None, extra_path=()):
    """Runs code in a fresh interpreter with the built modules on sys.path."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([*extra_path, *sys.path])
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=full_env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout
