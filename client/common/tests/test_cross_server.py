"""The client's credential codec against the server's scrambling: the same
key (built-in or from a key file) and the same text in both directions."""
import json
import os
import subprocess
import sys

import pytest

MODULE_DIR = os.environ.get("VK_MODULE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build", "modules")
BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build")
TOOL = os.path.join(BUILD_DIR, "client", "common", "kvq_hexxor")

TEXTS = [
    "",
    "admin",
    "Grüße aus Köln, Maß",          # umlauts and sharp s: one byte each
    "Preis 5 €",                     # euro sign: marked UTF-16 form
    "smile \U0001F600 please",       # above U+FFFF: a surrogate pair
    "a password well beyond fifteen bytes, so the key wraps",
    "ÄÖÜäöüß" * 5,
]
# Single bytes 0x80..0x9F read back through code page 1252 on both sides.
CP1252_TEXTS = ["\x80\x8a\x9f", "x\x99y"]

SERVER = r"""
import json, logging, sys, types
import velkorn_baseobj
con = velkorn_baseobj.VelkornBaseCon
me = types.SimpleNamespace(log=logging.getLogger("cross"))
req = json.load(sys.stdin)
out = {"enc": [con._velencrypt(me, t) for t in req["enc"]],
       "dec": [con._veldecrypt(me, s) for s in req["dec"]]}
json.dump(out, sys.stdout)
"""


def environment(extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VELKORN_GLOBALKEY_FILE", "velkorn-archiv")}
    env["PYTHONPATH"] = MODULE_DIR
    env.update(extra)
    return env


def server(env, enc=(), dec=()):
    r = subprocess.run([sys.executable, "-c", SERVER], env=env, capture_output=True, text=True,
                       input=json.dumps({"enc": list(enc), "dec": list(dec)}))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def client(env, lines):
    r = subprocess.run([TOOL], env=env, capture_output=True, text=True,
                       input="".join(line + "\n" for line in lines))
    assert r.returncode == 0, r.stderr
    return r.stdout.split("\n")[:len(lines)]


def client_encode(env, texts):
    return client(env, ["E " + t.encode("utf-16-le").hex() for t in texts])


def client_decode(env, scrambled):
    out = client(env, ["D " + s for s in scrambled])
    return [None if o == "!" else bytes.fromhex(o).decode("utf-16-le") for o in out]


@pytest.fixture(params=["built-in", "named key file", "installation key file"])
def env(request, tmp_path):
    key = "00112233445566778899aabbccddee"
    if request.param == "built-in":
        return environment({})
    if request.param == "named key file":
        path = tmp_path / "own.key"
        path.write_text(key + "\n")
        return environment({"VELKORN_GLOBALKEY_FILE": str(path)})
    (tmp_path / "etc").mkdir()
    (tmp_path / "etc" / "globalkey").write_text(key)
    return environment({"velkorn-archiv": str(tmp_path)})


def test_client_reads_what_the_server_scrambles(env):
    scrambled = server(env, enc=TEXTS)["enc"]
    assert client_decode(env, scrambled) == TEXTS
    # upper- or lower-case digits alike
    assert client_decode(env, [s.lower() for s in scrambled]) == TEXTS


def test_client_scrambles_exactly_as_the_server(env):
    mine = client_encode(env, TEXTS + CP1252_TEXTS)
    assert mine == server(env, enc=TEXTS + CP1252_TEXTS)["enc"]
    back = server(env, dec=mine)["dec"]
    assert back[:len(TEXTS)] == TEXTS
    # 0x80..0x9F come back as code page 1252 has them, on both sides
    assert back[len(TEXTS):] == client_decode(env, mine[len(TEXTS):])
    assert back[len(TEXTS)] == "\u20ac\u0160\u0178"


def test_a_key_file_replaces_the_built_in_key_on_both_sides(tmp_path):
    path = tmp_path / "own.key"
    path.write_text("00112233445566778899aabbccddee")
    builtin, own = environment({}), environment({"VELKORN_GLOBALKEY_FILE": str(path)})
    with_file = server(own, enc=["admin"])["enc"]
    assert with_file != server(builtin, enc=["admin"])["enc"]
    assert client_encode(own, ["admin"]) == with_file
    assert client_decode(builtin, with_file) != ["admin"]


def test_both_sides_refuse_an_undefined_code_page_byte(env):
    # a scrambled byte that unscrambles to 0x81: the server gives None, the client no text
    scrambled = server(env, enc=["\x81"])["enc"]
    assert server(env, dec=scrambled)["dec"] == [None]
    assert client_decode(env, scrambled) == [None]


def test_unusable_key_file_stops_the_client(tmp_path):
    path = tmp_path / "bad.key"
    path.write_text("not a key")
    r = subprocess.run([TOOL], env=environment({"VELKORN_GLOBALKEY_FILE": str(path)}),
                       input="E 6100\n", capture_output=True, text=True)
    assert r.returncode != 0
    assert "30 lower-case hexadecimal" in r.stderr and "not a key" not in r.stderr
