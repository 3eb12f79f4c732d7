"""The profile key of velkorn_core: built-in default and key file."""
import os
import re
import subprocess
import sys

import pytest

BUILTIN = "3f8a1c9e07d2b64a5e19c73d0b8f26"
MODULE_DIR = os.environ.get("VK_MODULE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build", "modules")


def load(env_extra, drop=("VELKORN_GLOBALKEY_FILE", "velkorn-archiv")):
    """Imports velkorn_core in a fresh interpreter (the key is read at import)."""
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(env_extra)
    code = ("import sys, logging; logging.basicConfig(); sys.path.insert(0, sys.argv[1]); "
            "import velkorn_core as c; print(repr(c.GLOBALKEY))")
    return subprocess.run([sys.executable, "-c", code, MODULE_DIR], env=env,
                          capture_output=True, text=True)


def key_of(result):
    assert result.returncode == 0, result.stderr
    return eval(result.stdout.strip())


def test_in_process_import():
    import velkorn_core
    import importlib
    key = velkorn_core.GLOBALKEY
    assert type(key) is str and re.fullmatch("[0-9a-f]{30}", key)
    again = importlib.import_module("velkorn_core")
    assert again is velkorn_core and again.GLOBALKEY is key


def test_builtin_without_setting():
    assert key_of(load({})) == BUILTIN


def test_builtin_when_installation_has_no_key_file(tmp_path):
    assert key_of(load({"velkorn-archiv": str(tmp_path)})) == BUILTIN


def test_installation_key_file(tmp_path):
    (tmp_path / "etc").mkdir()
    (tmp_path / "etc" / "globalkey").write_text("  0123456789abcdef0123456789abcd\n")
    assert key_of(load({"velkorn-archiv": str(tmp_path)})) == "0123456789abcdef0123456789abcd"


def test_named_key_file_wins(tmp_path):
    (tmp_path / "etc").mkdir()
    (tmp_path / "etc" / "globalkey").write_text("0" * 30)
    own = tmp_path / "own.key"
    own.write_text("a" * 30)
    env = {"velkorn-archiv": str(tmp_path), "VELKORN_GLOBALKEY_FILE": str(own)}
    assert key_of(load(env)) == "a" * 30


def test_named_key_file_missing_warns_and_uses_builtin(tmp_path):
    r = load({"VELKORN_GLOBALKEY_FILE": str(tmp_path / "nope")})
    assert key_of(r) == BUILTIN
    assert "nope" in r.stderr


@pytest.mark.parametrize("content", [
    "0123456789ABCDEF0123456789ABCD",      # upper case
    "0123456789abcdef0123456789abc",       # 29
    "0123456789abcdef0123456789abcde",     # 31
    "0123456789abcdef01234567 89abcd",     # inner blank
    "",
    "0123456789abcdeg0123456789abcd",
])
def test_malformed_key_file_stops_import(tmp_path, content):
    (tmp_path / "etc").mkdir()
    (tmp_path / "etc" / "globalkey").write_text(content)
    r = load({"velkorn-archiv": str(tmp_path)})
    assert r.returncode != 0
    # the import fails with the error itself, not a wrapping ImportError
    assert r.stderr.strip().splitlines()[-1].startswith("ValueError: ")
    assert "30 lower-case hexadecimal" in r.stderr
    # the content of a key file is never shown
    if content.strip():
        assert content.strip() not in r.stderr


def test_unreadable_key_file_stops_import(tmp_path):
    (tmp_path / "etc" / "globalkey").mkdir(parents=True)  # a folder, not a file
    r = load({"velkorn-archiv": str(tmp_path)})
    assert r.returncode != 0 and "cannot be read" in r.stderr
