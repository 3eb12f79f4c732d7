"""Reader of hOCR files as tesseract writes them: the pages ("ocr_page") and
their words ("ocrx_word", each with its "bbox x0 y0 x1 y1" in the title).

    KvqHocr(path, parse_word_pos=True).get_wordpos("word")
        -> {"word": {page: [{"tl": (x0, y0), "br": (x1, y1)}, ...]}}

Pages count from 1; a page's hits are ordered by their top.  A word matches
every word of the file that holds it, letter case ignored.  The answer
gives every key (an empty list where a word has no hits).

The file is parsed with expat: a document type without an internal subset
is accepted (the XHTML one tesseract writes), nothing external is loaded, a
declared entity fails the read.
"""
import re
from xml.parsers import expat

_BBOX = re.compile(r"\bbbox\s+(-?\d+)\s+(-?\d+)\s+(-?\d+)\s+(-?\d+)")


class HocrError(ValueError):
    pass


class _Hits(dict):
    """Answers every key: an empty list where nothing was found."""

    def __missing__(self, key):
        return []


# per-process: one recognised file, read per request
class KvqHocr:
    def __init__(self, path, parse_word_pos=False):
        self.path = path
        self.pages = []          # per page: list of (text, (x0, y0, x1, y1))
        if parse_word_pos:
            self._read(path)

    def _read(self, path):
        pages = self.pages
        stack = []               # per open element: (is page, is word)
        word = []

        def start(name, attrs):
            classes = attrs.get("class", "").split()
            is_page = "ocr_page" in classes
            is_word = "ocrx_word" in classes
            if is_page:
                pages.append([])
            if is_word:
                m = _BBOX.search(attrs.get("title", ""))
                word.append([[], tuple(int(v) for v in m.groups()) if m else None])
            stack.append(is_word)

        def end(name):
            if stack.pop() and word:
                text, box = word.pop()
                if box is not None and pages:
                    pages[-1].append(("".join(text).strip(), box))

        def chars(data):
            if word:
                word[-1][0].append(data)

        def doctype(name, sysid, pubid, has_internal_subset):
            if has_internal_subset:
                raise HocrError("hOCR with an internal document type subset")

        def entity(*args):
            raise HocrError("hOCR declares entities")

        p = expat.ParserCreate()
        p.StartElementHandler = start
        p.EndElementHandler = end
        p.CharacterDataHandler = chars
        p.StartDoctypeDeclHandler = doctype
        p.EntityDeclHandler = entity
        p.ExternalEntityRefHandler = lambda *a: False
        p.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
        with open(path, "rb") as f:
            p.ParseFile(f)

    def get_wordpos(self, word):
        wanted = word.lower()
        found = {}
        for number, words in enumerate(self.pages, 1):
            hits = [{"tl": (b[0], b[1]), "br": (b[2], b[3])}
                    for text, b in words if wanted in text.lower()]
            if hits:
                found[number] = sorted(hits, key=lambda h: h["tl"][1])
        answer = _Hits()
        if found:
            answer[word] = found
        return answer
