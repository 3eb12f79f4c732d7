import logging

import pytest

import velkorn_baseobj
import velkorn_core
from velkorn_baseobj import VelkornBaseCon

KEY = "0102030405"
MSG = "veldecrypt: Could not decrypt key"


def xor_hex(data, key=KEY):
    kb = bytes.fromhex(key)
    return "".join("%02X" % (b ^ kb[i % len(kb)]) for i, b in enumerate(data))


def reference(text, key):
    """Byte form xor key, written as upper-case hexadecimal."""
    if any(ord(c) > 0xFF for c in text):
        return xor_hex(b"\xff\xfe" + text.encode("utf-16-le"), key)
    return xor_hex(text.encode("latin-1"), key)


@pytest.fixture
def con(key_module):
    return VelkornBaseCon()


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


@pytest.mark.parametrize(
    "text, digits",
    [
        ("", 0),
        ("A", 2),
        ("Grüße aus Köln", 28),            # single-byte form up to U+00FF
        ("ÿ\xa0", 4),
        ("10 €", 4 + 4 * 4),               # marked UTF-16 form
        ("😀", 4 + 4 * 2),                 # surrogate pair
        ("a😀€b", 4 + 4 * 5),
        ("x" * 40, 80),                    # key repeats
    ],
)
def test_scramble_forms_and_round_trip(con, text, digits):
    s = con.velencrypt(text)
    assert len(s) == digits
    assert s == s.upper() and s == reference(text, KEY)
    assert con.veldecrypt(s) == text
    assert con.veldecrypt(s.lower()) == text
    assert VelkornBaseCon._veldecrypt(con, key=s) == text
    assert con._velencrypt(con, text) == s


def test_known_value_and_key_cycle_of_thirty_digits(key_module):
    key_module.GLOBALKEY = "3f8a1c9e07d2b64a5e19c73d0b8f26"
    con = VelkornBaseCon()
    assert con.velencrypt("A") == "%02X" % (0x41 ^ 0x3F)
    s = con.velencrypt("\0" * 17)
    assert s[30:32] == s[0:2] == "3F" and s[32:34] == s[2:4] == "8A"


@pytest.mark.parametrize(
    "scrambled, plain",
    [
        ("", ""),
        ("4", ""),            # one digit: nothing
        ("40", "A"),          # 0x40 ^ 0x01
        ("404", "A"),         # a last odd digit is ignored
        ("4a", "K"),
        ("4A", "K"),
        (reference("\x80", KEY), "€"),      # U+0080..U+009F come back through cp1252
        (reference("\x9f", KEY), "Ÿ"),
        (reference("\x8a\x8c", KEY), "ŠŒ"),
    ],
)
def test_unscramble_values(con, scrambled, plain):
    assert con.veldecrypt(scrambled) == plain


@pytest.mark.parametrize(
    "raw",
    [pytest.param(xor_hex(bytes([b])), id="cp1252-undefined-%02x" % b)
     for b in (0x81, 0x8D, 0x8F, 0x90, 0x9D)]
    + [
        pytest.param(xor_hex(b"\xff\xfeA"), id="marker-odd"),
        pytest.param(xor_hex(b"\xff\xfe\x00\xd8"), id="unpaired-surrogate"),
    ],
)
def test_undecodable_bytes_log_and_give_none(con, raw, caplog):
    caplog.set_level(logging.ERROR, logger="Main.VelkornBaseCon")
    assert con.veldecrypt(raw) is None
    assert errors(caplog) == [MSG]
    caplog.clear()
    assert VelkornBaseCon._veldecrypt(con, raw) is None
    assert errors(caplog) == ["_veldecrypt: Could not decrypt key"]
    assert KEY not in caplog.text and raw not in caplog.text


def test_underscore_member_logs_on_the_given_object(key_module, caplog):
    class Holder:
        log = logging.getLogger("Main.ScrambleTest")

    caplog.set_level(logging.ERROR, logger="Main.ScrambleTest")
    assert VelkornBaseCon._veldecrypt(Holder(), reference("\x81", KEY)) is None
    assert [r.name for r in caplog.records] == ["Main.ScrambleTest"]


@pytest.mark.parametrize("raw", ["G1", "4G", "zz", "4-"])
def test_bad_hex_digit_raises_value_error_without_log(con, raw, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError):
        con.veldecrypt("40" + raw)
    assert caplog.records == []


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c: c.veldecrypt(None), TypeError),
        (lambda c: c.velencrypt(None), AttributeError),
        (lambda c: c.velencrypt("a\udc80b"), UnicodeEncodeError),
        (lambda c: VelkornBaseCon._velencrypt("x"), TypeError),  # two arguments needed
        (lambda c: VelkornBaseCon._veldecrypt("x"), TypeError),
    ],
)
def test_argument_errors_reach_the_caller(con, call, exc):
    with pytest.raises(exc):
        call(con)


def test_key_is_read_from_the_key_module_at_every_call(key_module):
    con = VelkornBaseCon()
    first = con.velencrypt("abc")
    key_module.GLOBALKEY = "a0b0c0"
    assert con.velencrypt("abc") == reference("abc", "a0b0c0") != first
    assert VelkornBaseCon._velencrypt(None, "abc") == reference("abc", "a0b0c0")


def test_gpl_edition_uses_the_modules_own_key(key_module):
    own = velkorn_core.GLOBALKEY
    con = VelkornBaseCon(gpl=True)
    assert con.gpl is True
    s = con.velencrypt("Geheim€")
    assert s == reference("Geheim€", own)
    assert con.veldecrypt(s) == "Geheim€"
    assert con._velencrypt(con, "Geheim") == reference("Geheim", KEY)
    plain = VelkornBaseCon()
    assert plain.velencrypt("Geheim") == plain._velencrypt(plain, "Geheim") == reference("Geheim", KEY)


def test_gpl_is_tested_for_truth_at_every_call(key_module):
    con = VelkornBaseCon()
    con.gpl = 1
    assert con.velencrypt("x") == reference("x", velkorn_core.GLOBALKEY)
    con.gpl = []
    assert con.velencrypt("x") == reference("x", KEY)


@pytest.mark.parametrize("bad", ["", "123", "0g", 5])
def test_malformed_key_is_refused_without_showing_it(key_module, bad):
    key_module.GLOBALKEY = bad
    with pytest.raises((ValueError, TypeError)) as info:
        VelkornBaseCon().velencrypt("x")
    assert bad == "" or str(bad) not in str(info.value)


def test_round_trip_over_many_texts(con):
    samples = ["".join(chr(c) for c in range(start, start + 50))
               for start in (0x20, 0xA0, 0x100, 0x3000, 0xFF00)]
    samples += ["\U0001F600" * 7, "ä" * 31, "\u00ff\u0100"]
    for t in samples:
        assert con.veldecrypt(con.velencrypt(t)) == t
        assert VelkornBaseCon._veldecrypt(con, VelkornBaseCon._velencrypt(con, t)) == t
