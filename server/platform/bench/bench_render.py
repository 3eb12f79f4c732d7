"""Speed of the local rendering engine against Pillow doing the same
conversions, measured in the same run.

The document is a 20-page colour TIFF at 300 dpi (A4, deflate-compressed,
drawn shapes and text on a tinted ground so that pages are neither empty
nor noise).  Two conversions: page 0 to PNG, and the whole file to one
colour TIFF (deflate).  Before timing, both sides' results are decoded and
compared pixel by pixel, so both do the same work.  Printed: the median
time of each side and the ratio engine / Pillow (below 1: the engine is
faster).

Run: cmake --build <build> --target velkorn_render_bench
"""
import base64
import io
import os
import statistics
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("VK_MODULE_DIR") or os.path.join(_HERE, "..", "..", "..", "build", "modules"))

from PIL import Image, ImageDraw  # noqa: E402

import Renderer  # noqa: E402

PAGES, SIZE, DPI = 20, (2480, 3508), 300
RUNS = int(os.environ.get("VK_BENCH_RUNS", "5"))


def make_document(path):
    pages = []
    for n in range(PAGES):
        im = Image.new("RGB", SIZE, (250, 248, 240))
        d = ImageDraw.Draw(im)
        for k in range(40):
            y = 150 + 80 * k
            d.rectangle((200, y, 200 + 40 * ((k * 7 + n) % 50), y + 30), fill=((k * 37) % 200, 60, 120 + n))
            d.text((300, y + 40), "Seite %d Zeile %d Rechnung 4711 Betrag 12,50 EUR" % (n + 1, k), fill=(0, 0, 0))
        d.ellipse((1500, 300 + 50 * n, 2200, 1000 + 50 * n), outline=(200, 0, 0), width=12)
        pages.append(im)
    pages[0].save(path, "TIFF", save_all=True, append_images=pages[1:], compression="tiff_adobe_deflate",
                  dpi=(DPI, DPI))


# ------------------------------------------------------------- reference

def pil_page_png(path):
    with Image.open(path) as im:
        im.seek(0)
        out = io.BytesIO()
        im.convert("RGB").save(out, "PNG")
        return out.getvalue()


def pil_whole_tiff(path):
    with Image.open(path) as im:
        frames = []
        for i in range(im.n_frames):
            im.seek(i)
            frames.append(im.convert("RGB"))
    out = io.BytesIO()
    frames[0].save(out, "TIFF", save_all=True, append_images=frames[1:], compression="tiff_adobe_deflate")
    return out.getvalue()


# ------------------------------------------------------------- engine

class MyFile:
    def __init__(self, path, f):
        self.filename, self.file = path, f


def engine_page_png(engine, path, work):
    with open(path, "rb") as f:
        r = engine.convert("bench", work, myFile=MyFile(path, f), outtypes="png", pngoptions="color=color,page=0")
    return base64.b64decode(r["png"])


def engine_whole_tiff(engine, path, work):
    with open(path, "rb") as f:
        r = engine.convert("bench", work, outtype="tif", myFile=MyFile(path, f), outtypes="tif",
                           tifoptions="color=color")
    return base64.b64decode(r["tif"])


def same_pixels(a, b):
    with Image.open(io.BytesIO(a)) as x, Image.open(io.BytesIO(b)) as y:
        n = getattr(x, "n_frames", 1)
        assert n == getattr(y, "n_frames", 1), "page counts differ"
        for i in range(n):
            x.seek(i)
            y.seek(i)
            assert x.convert("RGB").tobytes() == y.convert("RGB").tobytes(), "page %d differs" % i


def median_time(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "doc.tif")
        make_document(path)
        cfg = os.path.join(d, "renderer.cfg")
        with open(cfg, "w") as f:
            f.write("tempdir=%s\n" % d)
        engine = Renderer.Renderer(cfg)
        print("document: %d pages %dx%d RGB at %d dpi, %.1f MB" % (PAGES, SIZE[0], SIZE[1], DPI,
                                                                   os.path.getsize(path) / 1e6))
        cases = [("page 0 to PNG", lambda: engine_page_png(engine, path, d), lambda: pil_page_png(path)),
                 ("whole file to TIFF", lambda: engine_whole_tiff(engine, path, d), lambda: pil_whole_tiff(path))]
        for name, ours, ref in cases:
            same_pixels(ours(), ref())
            t_ours, t_ref = median_time(ours), median_time(ref)
            print("%-20s engine %.3f s  Pillow %.3f s  ratio %.2f" % (name, t_ours, t_ref, t_ours / t_ref))


if __name__ == "__main__":
    main()
