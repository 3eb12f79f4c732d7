"""Speed of velkorn_xml against a straightforward element-tree implementation
of the same format, measured in the same run.

The reference below writes and reads the format with xml.etree.ElementTree
and plain Python; its output is checked to be byte for byte the module's
before anything is timed.  Printed: time per call of both and the ratio.

The machine is often shared: each case is timed in rounds, the module and
the reference in turns, so that a busy spell falls on both alike; the
times are the fastest round of each, the ratio theirs, and beside it the
lowest and the median of the rounds' own ratios.

Run: cmake --build <build> --target velkorn_xml_bench
"""
import datetime as dt
import io
import os
import re
import statistics
import sys
import timeit
import xml.etree.ElementTree as ET
from collections import OrderedDict
from decimal import Decimal

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("VK_MODULE_DIR") or os.path.join(_HERE, "..", "..", "..", "build", "modules"))

import velkorn_doc as D  # noqa: E402
import velkorn_xml as X  # noqa: E402

# ------------------------------------------------------------- reference

CLASSES = {c for c in X.KVQCLASSES if isinstance(c, type)}
BY_NAME = {c.__name__: c for c in CLASSES}
BY_NAME["fav"] = BY_NAME["VelkornSearch"]
_NONPRINT = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def _qual(t):
    return t.__qualname__ if t.__module__ == "builtins" else t.__module__ + "." + t.__qualname__


def _typ(t):
    q = _qual(t)
    return q.split(".")[1] if "." in q else q


def ref_add_element(name, value, short):
    if short and (value is None or (type(value) is list and not value) or (type(value) is str and value == "")):
        return None
    el = ET.Element(name)
    t = type(value)
    el.set("typ", _typ(t))
    if t is list or t is tuple:
        for m in value:
            c = ref_add_element("item", m, short)
            if c is not None:
                el.append(c)
    elif t is set or t is frozenset:
        for m in value:
            c = ref_add_element("item", m, short)
            if c is not None:
                el.append(c)
    elif t is dict or t is OrderedDict:
        for k, v in value.items():
            if isinstance(k, tuple):
                continue
            c = ref_add_element("item", v, short)
            if c is None:
                continue
            c.set("tagtyp", _qual(type(k)))
            c.set("name", k if isinstance(k, str) else str(k))
            el.append(c)
    elif t is io.BytesIO:
        import base64
        el.set("typ", "base64")
        el.text = base64.b64encode(value.getvalue()).decode()
    elif t in CLASSES:
        ref_attributes(el, value, short)
    elif t is str:
        el.text = value
    else:
        el.text = str(value)
    return el


def ref_attributes(root, obj, short):
    for k, v in obj.__dict__.items():
        if v is None:
            continue
        if short:
            if v is False or (type(v) is str and v == "") or (type(v) in (list, dict) and not v):
                continue
        c = ref_add_element(k, v, short)
        if c is not None:
            root.append(c)


def ref_object_to_xml(obj, short=True):
    if type(obj) is list:
        root = ET.Element("objlist", typ="list")
        for m in obj:
            if type(m) in CLASSES:
                root.append(ref_add_element("item", m, short))
    else:
        root = ET.Element(type(obj).__name__)
        ref_attributes(root, obj, short)
    text = ET.tostring(root, encoding="us-ascii").decode("utf-8")
    return _NONPRINT.sub("", '<?xml version="1.0" encoding="us-ascii"?>' + text)


def ref_value(text, typ):
    if text is None:
        return None
    if typ in ("str", "unicode"):
        return text
    if typ in ("int", "long"):
        return int(text)
    if typ in ("datetime", "datetime.datetime"):
        try:
            return dt.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
        except ValueError:
            return None
    if typ == "bool":
        return text == "True"
    if typ == "float":
        return float(text)
    if typ in ("Decimal", "decimal.Decimal"):
        return Decimal(text)
    if typ == "base64":
        import base64
        s = io.BytesIO()
        s.write(base64.b64decode(text))
        return s
    return None


def ref_shell(el):
    tn = el.get("typ", el.tag)
    if tn in BY_NAME:
        return BY_NAME[tn]()
    if tn in ("list", "bookmark"):
        return []
    if tn == "dict":
        return {}
    if tn in ("OrderedDict", "collections.OrderedDict"):
        return OrderedDict()
    if tn in ("set", "frozenset", "tuple"):
        return ()
    if "typ" in el.attrib:
        return ref_value(el.text, el.get("typ"))
    return None


def ref_fill(obj, el):
    tn = el.get("typ", el.tag)
    if tn in ("dict", "OrderedDict", "collections.OrderedDict"):
        for c in el:
            key = ref_value(c.attrib["name"], c.get("tagtyp")) if "tagtyp" in c.attrib else c.tag
            obj[key] = ref_fill(ref_shell(c), c)
    elif tn in ("list", "bookmark"):
        for c in el:
            obj.append(ref_fill(ref_shell(c), c))
    elif tn in ("set", "frozenset", "tuple"):
        side = [ref_fill(ref_shell(c), c) for c in el]
        return {"set": set, "frozenset": frozenset, "tuple": tuple}[tn](side)
    elif tn in BY_NAME:
        d = obj.__dict__
        for c in el:
            d[c.tag] = ref_fill(ref_shell(c), c)
    return obj


def ref_xml_to_object(text):
    root = ET.fromstring(_NONPRINT.sub("", text))
    s = ref_shell(root)
    return None if s is None else ref_fill(s, root)


# ---------------------------------------------------------------- data

def blank(cls):
    return cls.__new__(cls)


def make_document():
    base = dt.datetime(2013, 1, 31, 14, 42, 42)
    doc = D.VelkornDocument()
    doc.gdocid = 123456
    doc.arcid = 7
    doc.profile = "Archiv1"
    doc.created = base
    doc.modified_date = base + dt.timedelta(days=3)
    fields = OrderedDict()
    for i in range(40):
        f = blank(D.VelkornAddfield)
        f.__dict__.update(
            fieldid=1000 + i, fieldpos=i, name="Feld %d" % i, caption="Beschriftung \u00e4 %d" % i,
            fieldtype=i % 5, value=["Wert %d" % i, 17 * i, Decimal("%d.50" % i), base, 3.25 * i][i % 5],
            required=bool(i % 3), readonly=False, length=255, mask="", lookup=None,
            validated=True, format="%d.%m.%Y")
        fields[f.name] = f
    doc.__dict__["fields"] = fields
    ft = blank(D.VelkornFulltext)
    page = ("Sehr geehrte Damen und Herren, anbei erhalten Sie die Rechnung Nr. 4711 "
            "\u00fcber 1.234,56 \u20ac zahlbar bis 28.02.2013 <netto> & brutto.\n") * 30
    ft.__dict__.update(gdocid=123456, pages=[page for _ in range(4)], language="deu", confidence=0.93)
    doc.__dict__["fulltext"] = ft
    history = []
    for i in range(50):
        h = blank(D.VelkornHistory)
        h.__dict__.update(id=i, gdocid=123456, userid=5, user="mmuster", date=base + dt.timedelta(hours=i),
                          action=i % 7, text="Dokument ge\u00e4ndert: Feld %d" % i, revision=i // 10)
        history.append(h)
    doc.__dict__["history"] = history
    return doc


def make_request():
    r = X.create_request("reqSearch", "Archiv1", 5, arcid=7, sessionid="0f3a9c0e-55aa-4c1e-9d1b",
                         parameter={"maxvalues": 1000, "order": "created", "asjson": False,
                                    "since": dt.datetime(2013, 1, 1)})
    return r


def make_result_list():
    out = []
    for i in range(1000):
        s = blank(D.VelkornStream)
        s.__dict__.update(id=i, name="Datei_%04d.pdf" % i, size=1024 * i, page=i % 12,
                          created=dt.datetime(2013, 1, 31, 14, 42, 42))
        out.append(s)
    return out


# --------------------------------------------------------------- timing

ROUNDS = int(os.environ.get("VK_BENCH_ROUNDS", "15"))


def in_turns(ours, ref, number):
    """Time per call of `ours` and `ref`, timed in turns, `ROUNDS` rounds
    of `number` calls each (the collector off while timing, as timeit has
    it): the fastest round of each and the rounds' own ratios, ref / ours."""
    t_o, t_r = [], []
    for _ in range(ROUNDS):
        t_o.append(timeit.timeit(ours, number=number) / number)
        t_r.append(timeit.timeit(ref, number=number) / number)
    return min(t_o), min(t_r), sorted(r / o for o, r in zip(t_o, t_r))


def line(what, t_o, t_r, ratios):
    print("  %-6s velkorn_xml %9.1f us  element tree %9.1f us  ratio %5.1fx  (rounds %.1f / %.1f)"
          % (what, t_o * 1e6, t_r * 1e6, t_r / t_o, ratios[0], statistics.median(ratios)))


def main():
    doc_resp = X.create_request("respDoc", "Archiv1", 5, data=make_document())
    cases = [("request frame", make_request(), 1000),
             ("document (40 fields, 4 pages, 50 history)", doc_resp, 20),
             ("list of 1000 small objects", X.create_request("respSearch", "Archiv1", 5,
                                                             data=make_result_list()), 5)]
    worst_w = float("inf")
    reads = []
    for name, obj, number in cases:
        ours = X.object_to_xml(obj)
        ref = ref_object_to_xml(obj)
        if ours != ref:
            i = next(i for i, (a, b) in enumerate(zip(ours, ref)) if a != b)
            raise SystemExit("%s: output differs at %d: %r / %r" % (name, i, ours[i - 40:i + 40], ref[i - 40:i + 40]))
        back_ours, back_ref = X.xml_to_object(ours), ref_xml_to_object(ours)
        if X.object_to_xml(back_ours) != X.object_to_xml(back_ref):
            raise SystemExit("%s: read results differ" % name)
        tw_o, tw_r, w_rounds = in_turns(lambda: X.object_to_xml(obj), lambda: ref_object_to_xml(obj), number)
        tr_o, tr_r, r_rounds = in_turns(lambda: X.xml_to_object(ours), lambda: ref_xml_to_object(ours), number)
        worst_w = min(worst_w, tw_r / tw_o)
        reads.append(tr_r / tr_o)
        print("%-44s %7d bytes" % (name, len(ours)))
        line("write:", tw_o, tw_r, w_rounds)
        line("read:", tr_o, tr_r, r_rounds)
    print("load average %s; %d rounds in turns" % (" ".join("%.1f" % x for x in os.getloadavg()), ROUNDS))
    print("lowest write ratio %.1fx (goal 20x); read: request %.1fx (goal 10x), document %.1fx (goal 8x)"
          % (worst_w, reads[0], reads[1]))


if __name__ == "__main__":
    main()
