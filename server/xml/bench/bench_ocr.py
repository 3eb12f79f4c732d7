"""Speed of the OCR result reader against the same work done with
xml.etree.ElementTree and plain Python, measured in the same run.

The work is what one hit-positions request does: read a 30-page result file
(about 300 words a page, UTF-16) with the page sizes of the image and look
up ten words in the map form.  The reference's page tables and answers are
checked equal to the module's before anything is timed.  Printed: time per
request of both and the ratio.

Run: cmake --build <build> --target velkorn_xml_ocr_bench
"""
import os
import random
import sys
import tempfile
import timeit
import xml.etree.ElementTree as ET

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("VK_MODULE_DIR") or os.path.join(_HERE, "..", "..", "..", "build", "modules"))

import velkorn_xml as X  # noqa: E402

NS = X.OcrXmlParser.DOCUMENT_NS
XSI = X.OcrXmlParser.XSI_NS
PAGES, WORDS_PER_PAGE, WORDS_PER_LINE = 30, 300, 10
QUERIES = ["rechnung", "Betrag", "und", "GmbH", "straße", "2024", "kunde", "x", "Datum", "nummer"]
VOCAB = ["Rechnung", "Betrag", "und", "der", "die", "GmbH", "Straße", "Kundennummer", "Datum", "2024",
         "Summe", "Netto", "Brutto", "Mehrwertsteuer", "Zahlung", "innerhalb", "Tagen", "Kunde",
         "Lieferung", "Artikel", "Menge", "Preis", "EUR", "Seite", "von", "Bank", "IBAN", "Grüße"]


def generate(path):
    rnd = random.Random(7)
    out = ['<document xmlns="%s" xmlns:xsi="%s">' % (NS, XSI)]
    for p in range(PAGES):
        orient = ("0", "90", "180", "270")[p % 4]
        sx, sy = (2480, 3508) if orient in ("0", "180") else (3508, 2480)
        out.append('<page><description>Seite %d</description><source sizex="%d" sizey="%d" dpix="300" '
                   'dpiy="300" orientation="%s"/><theoreticalPage width="11906" height="16838"/>'
                   '<section l="500" t="500" r="11000" b="16000"><column l="500" t="500" r="11000" b="16000">'
                   % (p + 1, sx, sy, orient))
        for line in range(WORDS_PER_PAGE // WORDS_PER_LINE):
            top = 600 + line * 500
            out.append('<para l="500" t="%d" r="11000" b="%d"><ln l="500" t="%d" r="11000" b="%d">'
                       % (top, top + 400, top, top + 400))
            x = 500
            for _ in range(WORDS_PER_LINE):
                w = rnd.choice(VOCAB)
                width = 90 * len(w)
                out.append('<wd l="%d" t="%d" r="%d" b="%d"><char l="%d">%s</char></wd> '
                           % (x, top, x + width, top + 380, x, w) if rnd.random() < 0.1 else
                           '<wd l="%d.5" t="%d" r="%d" b="%d">%s</wd> ' % (x, top, x + width, top + 380, w))
                x += width + 100
            out.append("</ln></para>")
        out.append("</column></section></page>")
    out.append("</document>")
    with open(path, "wb") as f:
        f.write("".join(out).encode("utf-16"))


# ------------------------------------------------------------- reference

def ref_calcrepos(box, orientation, sizex, sizey):
    (l, t), (r, b) = box
    if orientation == "0":
        return box
    if orientation == "270":
        return [(sizex - b, l), (sizex - t, r)]
    if orientation == "90":
        return [(t, sizey - r), (b, sizey - l)]
    if orientation == "180":
        return [(sizex - r, sizey - b), (sizex - l, sizey - t)]
    return None


def ref_read(path, resolution):
    tree = ET.parse(path)
    pages = tree.findall("{%s}page" % NS) or tree.findall("page")
    result = {}
    for n, page in enumerate(pages):
        try:
            resx, resy = resolution[n]
        except Exception:
            resx = resy = None
        e = {"sections": [], "orientation": "0", "columns": [], "tables": [], "paras": [], "lns": [],
             "words": {}, "size": None, "dpi": None, "theoreticalsize": None, "factor": None}
        result[n + 1] = e

        def box(el):
            f = e["factor"]
            a = el.attrib
            return [(int(float(a["l"]) * f[0]), int(float(a["t"]) * f[1])),
                    (int(float(a["r"]) * f[0]), int(float(a["b"]) * f[1]))]

        for el in page.iter():
            tag = el.tag
            if tag.endswith("source"):
                e["size"] = [resx, resy] if resx is not None and resy is not None else [int(el.get("sizex")), int(el.get("sizey"))]
                e["dpi"] = [int(el.get("dpix")), int(el.get("dpiy"))]
                e["orientation"] = el.get("orientation", e["orientation"])
            elif tag.endswith("theoreticalPage"):
                w, h = int(el.get("width")), int(el.get("height"))
                if e["orientation"] in ("90", "270"):
                    e["theoreticalsize"] = [h, w]
                    e["factor"] = [e["size"][1] / w, e["size"][0] / h]
                else:
                    e["theoreticalsize"] = [w, h]
                    e["factor"] = [e["size"][0] / w, e["size"][1] / h]
            elif tag.endswith("wd"):
                text = el.text or "".join(c.text for c in el)
                text = text.strip()
                if not text:
                    continue
                e["words"].setdefault(text, []).append(
                    ref_calcrepos(box(el), e["orientation"], e["size"][0], e["size"][1]))
            else:
                for suffix, key in (("section", "sections"), ("column", "columns"), ("table", "tables"),
                                    ("para", "paras"), ("ln", "lns")):
                    if tag.endswith(suffix):
                        e[key].append(box(el))
                        break
    return result


def ref_word_pos(pages, word):
    q = word.strip().lower()
    out = {}
    for n, e in pages.items():
        for text, positions in e["words"].items():
            if text and q in text.lower():
                out.setdefault(n, []).extend({"tl": p[0], "br": p[1]} for p in positions)
    for entries in out.values():
        entries.sort(key=lambda i: i["tl"][1])
    return out


def reference(path, resolution):
    pages = ref_read(path, resolution)
    return pages, {w: ref_word_pos(pages, w) for w in QUERIES}


def module(path, resolution):
    p = X.OcrXmlParser()
    p.readfile(path, resolution=resolution)
    return p.pages, {w: p.getWordPos(w, returndict=True) for w in QUERIES}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.ocr_xml")
        generate(path)
        resolution = [(1240, 1754) if i % 4 in (0, 2) else (1754, 1240) for i in range(PAGES)]
        ref, mine = reference(path, resolution), module(path, resolution)
        assert ref == mine, "reference and module disagree"
        words = sum(len(v) for e in mine[0].values() for v in e["words"].values())
        hits = sum(len(v) for m in mine[1].values() for v in m.values())
        print("file: %d pages, %d words, %d bytes; %d queries, %d hits"
              % (PAGES, words, os.path.getsize(path), len(QUERIES), hits))
        number = 20
        t_ref = min(timeit.repeat(lambda: reference(path, resolution), number=number, repeat=5)) / number
        t_mod = min(timeit.repeat(lambda: module(path, resolution), number=number, repeat=5)) / number
        print("ElementTree + Python: %8.3f ms per request" % (t_ref * 1e3))
        print("velkorn_xml:          %8.3f ms per request" % (t_mod * 1e3))
        print("ratio: %.1fx" % (t_ref / t_mod))


if __name__ == "__main__":
    main()
