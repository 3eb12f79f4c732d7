"""Builders of OCR engine result documents for the tests."""
import velkorn_xml as X

NS = X.OcrXmlParser.DOCUMENT_NS
XSI = X.OcrXmlParser.XSI_NS
ENGINE_TAG = '<document xmlns="%s" xmlns:xsi="%s">' % (NS, XSI)

# The upright page used throughout: 100 x 160 pixels, 500 x 800 page units.
SOURCE = '<source sizex="100" sizey="160" orientation="0" dpix="300" dpiy="300"/>'
THEO = '<theoreticalPage width="500" height="800"/>'
BOX = 'l="123" t="456" r="234" b="567"'


def wd(text, box=BOX):
    return "<wd %s>%s</wd>" % (box, text)


def page(body, source=SOURCE, theo=THEO):
    return "<page><description>p</description>%s%s%s</page>" % (source, theo, body)


def document(*pages, ns=True):
    head = ENGINE_TAG if ns else "<document>"
    return head + "".join(pages) + "</document>"


def write(path, text, encoding="utf-16"):
    path.write_bytes(text.encode(encoding))
    return str(path)
