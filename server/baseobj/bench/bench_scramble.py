"""Scrambling of session ids and passwords: the module's members against the
same work written with the Python standard library, in one run.

    VK_MODULE_DIR=<build>/modules /usr/bin/python3 server/baseobj/bench/bench_scramble.py
"""
import os
import sys
import timeit
import uuid

sys.path.insert(0, os.environ.get("VK_MODULE_DIR", "build/modules"))
import velkorn_baseobj  # noqa: E402


def key_byte(key, j):
    p = (2 * j) % len(key)
    return int(key[p:p + 2], 16)


def py_encrypt(key, text):
    data = text.encode("utf-16-le")
    if list(filter(lambda b: b > 0, data[1::2])):
        data = b"\xff\xfe" + data
    else:
        data = data[0::2]
    return "".join("{:02x}".format(b ^ key_byte(key, j)) for j, b in enumerate(data)).upper()


def py_decrypt(key, text):
    buf = bytearray()
    for i in range(len(text) // 2):
        buf.append(int(text[2 * i:2 * i + 2], 16) ^ key_byte(key, i))
    if buf[:2] == b"\xff\xfe":
        return buf[2:].decode("utf-16-le")
    return buf.decode("cp1252")


def main():
    con = velkorn_baseobj.VelkornBaseCon()
    key = velkorn_baseobj.velkorn_base.GLOBALKEY
    samples = [str(uuid.uuid4()) for _ in range(200)] + ["Pässwort€%d" % i for i in range(50)]
    scrambled = [con.velencrypt(s) for s in samples]
    assert scrambled == [py_encrypt(key, s) for s in samples]
    assert [con.veldecrypt(s) for s in scrambled] == [py_decrypt(key, s) for s in scrambled]

    def ratio(fast, slow):
        t_fast = min(timeit.repeat(fast, number=20, repeat=5))
        t_slow = min(timeit.repeat(slow, number=20, repeat=5))
        return t_slow / t_fast

    enc = ratio(lambda: [con.velencrypt(s) for s in samples],
                lambda: [py_encrypt(key, s) for s in samples])
    dec = ratio(lambda: [con.veldecrypt(s) for s in scrambled],
                lambda: [py_decrypt(key, s) for s in scrambled])
    print("velencrypt: %.1fx faster than the standard-library reference" % enc)
    print("veldecrypt: %.1fx faster than the standard-library reference" % dec)


if __name__ == "__main__":
    main()
