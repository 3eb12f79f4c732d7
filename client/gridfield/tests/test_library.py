"""The grid-field library the server loads, called as the server calls it
(plain C, UTF-16 texts), against the test database with profile files."""
import ctypes
import os
import subprocess
import sys

import pytest

os.environ["LANG"] = os.environ["LC_ALL"] = "de_DE.UTF-8"  # before the library reads it

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "server", "core", "tests"))
import serverkit  # noqa: E402
import vkdb  # noqa: E402

BUILD = os.environ.get("VK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build")
LIB = os.path.join(BUILD, "bin", "libkvqGridField64.so")

db = vkdb.database_fixture(36)

CONFIG = ('<?xml version="1.0" encoding="utf-8"?><VelkornGridConfig><columns typ="list">'
          '<item><name>Datum</name><fieldname>FIELD_1</fieldname><columntype>1</columntype>'
          '<valuetype>3</valuetype></item>'
          '<item><name>Betrag</name><fieldname>FIELD_2</fieldname><columntype>3</columntype>'
          '<valuetype>4</valuetype></item>'
          '<item><name>Nr</name><fieldname>FIELD_3</fieldname><columntype>6</columntype>'
          '<valuetype>1</valuetype></item></columns></VelkornGridConfig>')
EXAMPLE = "FIELD_1;FIELD_2;FIELD_3|2024-03-01;12,50;5|13.03.2024;7.5;"
NORMAL = "FIELD_1;FIELD_2;FIELD_3|2024-03-01;12,5;5|2024-03-13;7,5;6"


class Text:
    """A NUL-terminated UTF-16 text the library reads."""

    def __init__(self, s):
        self.buf = ctypes.create_string_buffer(s.encode("utf-16-le") + b"\0\0")
        self.ptr = ctypes.cast(self.buf, ctypes.c_void_p).value


def read(ptr):
    out = bytearray()
    i = 0
    while True:
        pair = ctypes.string_at(ptr + i, 2)
        if pair == b"\0\0":
            return out.decode("utf-16-le")
        out += pair
        i += 2


@pytest.fixture(scope="module")
def lib():
    l = ctypes.CDLL(LIB)
    for name in ("GetValue", "GetExport"):
        f = getattr(l, name)
        f.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p]
        f.restype = ctypes.c_void_p
    l.ConnectDB.argtypes = [ctypes.c_void_p]
    l.ConnectDB.restype = ctypes.c_int32
    l.DisconnectDB.restype = ctypes.c_int32
    l.InitializeDXLibrary()
    yield l
    l.DisconnectDB()
    l.FinalizeDXLibrary()


@pytest.fixture(scope="module")
def home(tmp_path_factory, db):
    folder = str(tmp_path_factory.mktemp("gridhome"))
    os.environ["velkorn-archiv"] = folder
    mods = serverkit.load_mods()
    ca = "ssl_ca=%s\n" % os.path.join(vkdb.SSL_DIR, "ca-cert.pem")
    for name in ("A", "C"):
        serverkit.write_profile(mods, folder, db, name=name, connection=ca)
    # B: a password the database refuses
    path = serverkit.write_profile(mods, folder, db, name="B", connection=ca)
    text = open(path).read().replace("Pass=" + mods.base.VelkornBaseCon._velencrypt(None, vkdb.PASSWORD),
                                     "Pass=" + mods.base.VelkornBaseCon._velencrypt(None, "falsch"))
    open(path, "w").write(text)
    # F: a certificate authority the database's certificate is not from
    certs = os.path.join(folder, "certs")
    os.makedirs(certs)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=fremd", "-keyout", os.path.join(certs, "fremd.key"),
                    "-out", os.path.join(certs, "fremd.pem")], check=True, capture_output=True)
    serverkit.write_profile(mods, folder, db, name="F", connection="ssl_ca=fremd.pem\n")
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, values_query) VALUES"
               " (1, 'g1', 13, %s), (2, 'g2', 13, %s), (3, 'g3', 13, ''), (4, 't4', 0, %s)",
               (CONFIG, '<x><stamp_size>12x</stamp_size></x>', CONFIG))
    return folder


def call(lib, name, profile, fid, value):
    p, v = Text(profile), Text(value)
    r = getattr(lib, name)(p.ptr, fid, v.ptr)
    return r, v.ptr, read(r)


def test_connect_load_and_serve(lib, home, db):
    assert lib.ConnectDB(Text("F").ptr) == 2          # foreign authority: refused
    assert lib.ConnectDB(Text("").ptr) == 0           # no profile, no connection
    r, given, _ = call(lib, "GetValue", "A", 1, EXAMPLE)
    assert r == given
    assert lib.ConnectDB(Text("A;A").ptr) == 4         # a name twice, at its second occurrence
    assert lib.ConnectDB(Text("A;B;C").ptr) == 2
    lib.LoadGridfields()
    r, given, text = call(lib, "GetValue", "A", 1, EXAMPLE)
    assert r != given and text == NORMAL
    # C stayed unconnected, B too: their values come back as given
    for profile in ("B", "C", "nowhere"):
        r, given, _ = call(lib, "GetValue", profile, 1, EXAMPLE)
        assert r == given
    # an empty value: the caller's pointer; the next value yields only its rows
    r, given, _ = call(lib, "GetValue", "A", 1, "")
    assert r == given
    assert call(lib, "GetValue", "A", 1, "FIELD_3|9")[2] == "FIELD_1;FIELD_2;FIELD_3|;;9"
    # unreadable and empty configurations: unchanged on every call
    for fid in (2, 3, 99):
        for _ in range(2):
            r, given, _ = call(lib, "GetValue", "A", fid, EXAMPLE)
            assert r == given
    # a defined field that was not loaded is built per call
    db.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, values_query) VALUES"
               " (5, 'g5', 13, %s)", (CONFIG,))
    assert call(lib, "GetValue", "A", 5, EXAMPLE)[2] == NORMAL
    # the export: header, "|", rows as shown; without rows header and "|"
    assert call(lib, "GetExport", "A", 1, "FIELD_1;FIELD_2|2024-03-01;-3")[2] == \
        "FIELD_1;FIELD_2;FIELD_3|2024-03-01;-3;"
    assert call(lib, "GetExport", "A", 1, "FIELD_1")[2] == "FIELD_1;FIELD_2;FIELD_3|"
    # a returned text lives until the next call
    first, _, _ = call(lib, "GetValue", "A", 1, "FIELD_3|1")
    second, _, text = call(lib, "GetValue", "A", 1, "FIELD_3|2")
    assert text == "FIELD_1;FIELD_2;FIELD_3|;;2"
    assert first != second or read(first) == text
    assert lib.DisconnectDB() == 0
    r, given, _ = call(lib, "GetValue", "A", 1, EXAMPLE)
    assert r == given


def test_exports_only(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", LIB], capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if " T " in line}
    assert names == {"InitializeDXLibrary", "FinalizeDXLibrary", "ConnectDB", "DisconnectDB",
                     "LoadGridfields", "GetValue", "GetExport"}
