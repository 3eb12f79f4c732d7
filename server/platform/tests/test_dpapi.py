import os
import stat
import subprocess
import sys

import pytest

import dpapi


@pytest.fixture
def keyfile(archiv_dir, monkeypatch):
    monkeypatch.delenv("VELKORN_DPAPI_KEY_FILE", raising=False)
    return archiv_dir / "etc" / "dpapi.key"


@pytest.mark.parametrize("plain", [b"", b"geheim", "Grüße €".encode("utf-8"), bytes(range(256)) * 40])
def test_round_trip_and_form(keyfile, plain):
    sealed = dpapi.cryptData(plain)
    assert len(sealed) == 1 + 12 + len(plain) + 16
    assert sealed[0] == 1
    assert plain == b"" or plain not in sealed
    assert dpapi.decryptData(sealed) == plain
    assert dpapi.cryptData(plain) != sealed  # fresh nonce every time


def test_key_file_created_once_with_owner_only_mode(keyfile):
    assert not keyfile.exists()
    sealed = dpapi.cryptData(b"x")
    key = keyfile.read_bytes()
    assert len(key) == 32
    assert stat.S_IMODE(keyfile.stat().st_mode) == 0o600
    dpapi.cryptData(b"y")
    assert keyfile.read_bytes() == key
    assert dpapi.decryptData(bytearray(sealed)) == b"x"  # any bytes-like input
    assert dpapi.decryptData(memoryview(sealed)) == b"x"


def test_explicit_key_file_setting(keyfile, tmp_path, monkeypatch):
    other = tmp_path / "own.key"
    monkeypatch.setenv("VELKORN_DPAPI_KEY_FILE", str(other))
    sealed = dpapi.cryptData(b"x")
    assert other.exists() and not keyfile.exists()
    assert dpapi.decryptData(sealed) == b"x"


def _flip(data, pos):
    b = bytearray(data)
    b[pos] ^= 0x01
    return bytes(b)


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda s: _flip(s, 0), id="version"),
        pytest.param(lambda s: _flip(s, 5), id="nonce"),
        pytest.param(lambda s: _flip(s, 14), id="ciphertext"),
        pytest.param(lambda s: _flip(s, len(s) - 1), id="tag"),
        pytest.param(lambda s: s[:-1], id="truncated"),
        pytest.param(lambda s: s[:28], id="too-short"),
        pytest.param(lambda s: b"", id="empty"),
        pytest.param(lambda s: s + b"\0", id="extended"),
    ],
)
def test_tampered_data_is_refused(keyfile, damage):
    sealed = dpapi.cryptData(b"secret text")
    with pytest.raises(ValueError):
        dpapi.decryptData(damage(sealed))


def test_foreign_installation_cannot_unprotect(keyfile, tmp_path, monkeypatch):
    sealed = dpapi.cryptData(b"secret")
    monkeypatch.setenv("VELKORN_DPAPI_KEY_FILE", str(tmp_path / "foreign.key"))
    with pytest.raises(ValueError):
        dpapi.decryptData(sealed)


@pytest.mark.parametrize("content", [b"", b"short", b"x" * 33])
def test_malformed_key_file_fails(keyfile, content):
    keyfile.parent.mkdir()
    keyfile.write_bytes(content)
    with pytest.raises(ValueError, match="32 bytes"):
        dpapi.cryptData(b"x")


def test_without_any_key_setting(no_archiv, monkeypatch):
    monkeypatch.delenv("VELKORN_DPAPI_KEY_FILE", raising=False)
    with pytest.raises(OSError):
        dpapi.cryptData(b"x")


def test_text_is_not_accepted(keyfile):
    with pytest.raises(TypeError):
        dpapi.cryptData("text")
    with pytest.raises(TypeError):
        dpapi.decryptData(None)


def test_processes_starting_together_share_one_key(keyfile):
    # Several processes create the key file at the same time: all must end
    # up sealing under the one key that stays on disk.
    code = "import sys, dpapi; sys.stdout.write(dpapi.cryptData(b'same').hex())"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [
        subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env)
        for _ in range(8)
    ]
    outs = [p.communicate()[0] for p in procs]
    assert all(p.returncode == 0 for p in procs)
    for out in outs:
        assert dpapi.decryptData(bytes.fromhex(out.decode())) == b"same"
    assert [p.name for p in keyfile.parent.iterdir()] == ["dpapi.key"]
