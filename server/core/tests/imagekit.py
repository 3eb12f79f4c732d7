"""Small image files for tests: TIFF files of any number of pages, written
by hand (no imaging library needed)."""
import struct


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
