"""Small image files for tests: TIFF and PDF files of any number of pages
and PNG files that announce more than they hold, written by hand (no
imaging library needed)."""
import struct
import zlib


def tiff_bytes(pages, width=1, height=1):
    """A little-endian, uncompressed bilevel TIFF with `pages` white pages."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4  # where the offset of the next directory goes
    row = (width + 7) // 8
    for _ in range(pages):
        strip = len(out)
        out += b"\x00" * (row * height)
        if len(out) % 2:
            out += b"\x00"
        struct.pack_into("<I", out, link, len(out))
        entries = [(256, 3, width), (257, 3, height), (258, 3, 1), (259, 3, 1), (262, 3, 0),
                   (273, 4, strip), (278, 3, height), (279, 4, row * height)]
        out += struct.pack("<H", len(entries))
        for tag, typ, val in entries:
            if typ == 3:
                out += struct.pack("<HHIHH", tag, typ, 1, val, 0)
            else:
                out += struct.pack("<HHII", tag, typ, 1, val)
        link = len(out)
        out += b"\x00\x00\x00\x00"
    return bytes(out)


def pdf_objects(objs):
    """A PDF file of the object bodies `objs` (object 1 the catalog)."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def slow_pdf(depth=8, fan=16):
    """A PDF of one small page that takes hours to draw: forms nested
    `depth` deep, each drawing the next `fan` times (fan ** depth
    rectangles) in a few hundred bytes."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Contents 4 0 R "
            b"/Resources << /XObject << /F 5 0 R >> >> >>"]

    def stream(body, extra=b""):
        return b"<< /Length %d%s >>\nstream\n" % (len(body), extra) + body + b"\nendstream"
    objs.append(stream(b"/F Do"))
    for level in range(depth):
        last = level == depth - 1
        body = b"0 0 1 1 re f" if last else b" ".join([b"/F Do"] * fan)
        res = b"" if last else b" /Resources << /XObject << /F %d 0 R >> >>" % (len(objs) + 2)
        objs.append(stream(body, b" /Type /XObject /Subtype /Form /BBox [0 0 72 72]" + res))
    return pdf_objects(objs)


def pdf_bytes(pages, width=72, height=100, marks=None):
    """A PDF of `pages` pages of width x height points, empty unless
    `marks[i]` gives page i a filled rectangle ((r, g, b), (x, y, w, h)) in
    points from the top left corner, colour components 0..255."""
    marks = marks or {}
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b""]
    kids = []
    for i in range(pages):
        page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d]" % (width, height)
        if i in marks:
            (r, g, b), (x, y, w, h) = marks[i]
            draw = ("%.4f %.4f %.4f rg %d %d %d %d re f" % (r / 255, g / 255, b / 255, x, height - y - h, w, h)).encode()
            objs.append(b"<< /Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream")
            page += " /Contents %d 0 R" % len(objs)
        objs.append((page + " >>").encode())
        kids.append("%d 0 R" % len(objs))
    objs[1] = ("<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), pages)).encode()
    return pdf_objects(objs)


def huge_png(w, h):
    """A PNG announcing w x h pixels, with the data of a few rows only."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00" * (3 * w + 1) * 4)) + chunk(b"IEND", b""))
