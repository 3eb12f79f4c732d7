"""Writes the fuzzer's seed corpus: the writer's output for realistic
objects (request frames, documents, lists) and the differential test's
cases.  Run with the built modules on the path:

  VK_MODULE_DIR=<build>/modules /usr/bin/python3 server/xml/fuzz/make_seeds.py
"""
import datetime as dt
import hashlib
import io
import os
import sys
from collections import OrderedDict
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.environ.get("VK_MODULE_DIR", ""), os.path.join(HERE, "..", "tests")]

import velkorn_doc as D  # noqa: E402
import velkorn_xml as X  # noqa: E402
from test_reader_untrusted_input import SCANNED  # noqa: E402


def docs():
    req = D.kvqReq()
    req.reqtype = "getDocument"
    req.parameter = {"docid": 4711, "name": "Gr\u00f6\u00dfe <5> & \"mehr\"", 1.5: Decimal("2.50")}
    yield X.object_to_xml(req)
    yield X.object_to_xml(req, shortxml=False)
    yield X.object_to_xml(req, encoding="utf-8")
    yield X.create_xml_request(reqtype="respOK", revision=3, sessionid="s").decode()
    d1, d2 = D.VelkornStream.__new__(D.VelkornStream), D.VelkornStream.__new__(D.VelkornStream)
    d1.n, d2.n = 1, "zwei\tdrei\nvier"
    yield X.create_xml_request(data=[d1, d2]).decode()
    doc = D.VelkornDocument()
    yield X.object_to_xml(doc)
    yield X.object_to_xml(doc, shortxml=False)
    rect = D.VelkornRect.__new__(D.VelkornRect)
    rect.__dict__.update(
        text="\U0001F600 a]]b \u20ac", when=dt.datetime(2013, 1, 31, 14, 42, 42), big=10**30,
        f=1e-05, s={1, 2}, fs=frozenset({"x"}), t=(1, (2,)), od=OrderedDict([("z", 1), ("a", 2)]),
        raw=io.BytesIO(b"\x00abc\xff"), nested=[[[["deep"]]]], none=None, flag=True)
    yield X.object_to_xml(rect)
    yield X.object_to_xml(rect, encoding="utf-8", shortxml=False)
    yield X.object_to_xml([1, "a", [2.5], {"k": None}])
    yield X.object_to_xml([])


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for text in [d for d in docs() if d] + SCANNED:
        if isinstance(text, bytes):
            text = text.decode("utf-8")
        data = text.encode("utf-8")
        name = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
