"""The memory a rendering job announces before it starts: read from its
document's headers for every input type (the page that costs most, PDF pages
at the engine's resolution, pages beyond the pixel bound left out), honest
against what real jobs hold (the job process's peak and the caller's
growth), and a job process that cannot take more than its share."""
import json
import os
import subprocess
import sys

import pytest

import Renderer
from imagekit import huge_png, pdf_bytes

MiB = 1 << 20
PROGRAM = 16 * MiB          # the job program with its libraries
ROWS = 2 * 3 * 64           # the coders' rows, per pixel of a page's width
MODULES = os.path.dirname(Renderer.__file__)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("Prüfung 文書")
    for dpi in (72, 150):
        (d / ("renderer-%d.cfg" % dpi)).write_text("[renderer]\ntempdir=%s\npdf_dpi=%d\n" % (d, dpi))
    return d


@pytest.fixture(scope="module")
def engines(folder):
    return {dpi: Renderer.Renderer(str(folder / ("renderer-%d.cfg" % dpi))) for dpi in (72, 150)}


def noise(mode, size, seed):
    """An image that compresses badly (the encoders' worst case)."""
    from PIL import Image
    import random
    rnd = random.Random(seed)
    bands = {"RGB": 3, "L": 1, "1": 1}[mode]
    data = bytes(rnd.getrandbits(8) for _ in range(size[0] * size[1] * bands))
    im = Image.frombytes("RGB" if bands == 3 else "L", size, data)
    return im.convert("1") if mode == "1" else im


@pytest.fixture(scope="module")
def docs(folder):
    """Documents of each kind, named with umlauts and other scripts."""
    from PIL import ImageFile
    ImageFile.MAXBLOCK = 1 << 24        # room for a progressive JPEG of noise
    d = folder
    files = {}
    # three bilevel pages (group 4, read through libtiff's RGBA raster), the middle one largest
    pages = [noise("1", s, i) for i, s in enumerate(((100, 100), (1000, 800), (300, 300)))]
    files["drei Seiten.tif"] = d / "drei Seiten.tif"
    pages[0].save(files["drei Seiten.tif"], save_all=True, append_images=pages[1:], compression="group4")
    # plain 8-bit RGB, read straight into the page
    files["Farbe Ä.tif"] = d / "Farbe Ä.tif"
    noise("RGB", (1000, 800), 7).save(files["Farbe Ä.tif"], compression="tiff_lzw")
    files["Bild größer.png"] = d / "Bild größer.png"
    noise("RGB", (1000, 800), 8).save(files["Bild größer.png"])
    photo = noise("RGB", (1000, 800), 9)
    files["Foto 写真.jpg"] = d / "Foto 写真.jpg"
    photo.save(files["Foto 写真.jpg"], quality=90)
    files["Foto progressiv.jpg"] = d / "Foto progressiv.jpg"
    photo.save(files["Foto progressiv.jpg"], quality=90, progressive=True, subsampling=0)
    files["Seiten.pdf"] = d / "Seiten.pdf"
    files["Seiten.pdf"].write_bytes(pdf_bytes(3, 576, 432))   # 8 x 6 inches
    files["riesig.png"] = d / "riesig.png"
    files["riesig.png"].write_bytes(huge_png(16000, 16000))    # beyond the pixel bound
    files["kein Dokument.bin"] = d / "kein Dokument.bin"
    files["kein Dokument.bin"].write_bytes(b"kein Dokument " * 100)
    return files


# document, arguments, engine's dpi -> pixels of the page that costs most, its
# bytes per pixel, its width, and the document's bytes the libraries keep
# beside the one copy every job reads
PNG0, PNG1 = {"outtypes": "png"}, {"outtypes": "png", "pngoptions": "color=color,page=1"}
TIF = {"outtype": "tif", "outtypes": "tif"}
CASES = [
    ("drei Seiten.tif", TIF, 72, 1000 * 800, 7, 1000, 1),           # every directory: the largest
    ("drei Seiten.tif", PNG1, 72, 1000 * 800, 7, 1000, 1),
    ("drei Seiten.tif", PNG0, 72, 100 * 100, 7, 100, 1),            # only the page drawn
    ("drei Seiten.tif", {"outtypes": "png", "pngoptions": "page=9"}, 72, 0, 0, 0, 1),  # no such page
    ("Farbe Ä.tif", PNG0, 72, 1000 * 800, 3, 1000, 1),
    ("Bild größer.png", {"outtypes": "jpg"}, 72, 1000 * 800, 3, 1000, 0),
    ("Bild größer.png", PNG1, 72, 0, 0, 0, 0),
    ("Foto 写真.jpg", TIF, 72, 1000 * 800, 3, 1000, 0),
    ("Seiten.pdf", TIF, 72, 576 * 432, 9, 576, 1),
    ("Seiten.pdf", PNG1, 150, 1200 * 900, 9, 1200, 1),             # at the engine's resolution
    ("riesig.png", PNG0, 72, 0, 0, 0, 0),                           # refused before it is decoded
    ("kein Dokument.bin", PNG0, 72, 0, 0, 0, 0),                    # fails at once
]


def test_the_estimate_of_each_kind_of_document(engines, docs):
    for name, kw, dpi, pixels, per_pixel, width, beside in CASES:
        size = os.path.getsize(docs[name])
        got = engines[dpi].memory_needed(str(docs[name]), **kw)
        page = pixels * per_pixel + (width * ROWS if pixels else 0)
        want = PROGRAM + (2 + beside) * size + page * 5 // 4
        # a TIFF read through the raster adds a strip of its raw bytes (1 bit per pixel here)
        strip = (pixels // 8 + width) * 5 // 4 if per_pixel == 7 else 0
        assert want <= got <= want + strip + 1, (name, kw, got - want)
    # a progressive JPEG is decoded through the coefficients of the whole image
    baseline = engines[72].memory_needed(str(docs["Foto 写真.jpg"]), outtypes="png")
    progressive = engines[72].memory_needed(str(docs["Foto progressiv.jpg"]), outtypes="png")
    grown = progressive - baseline - 2 * (os.path.getsize(docs["Foto progressiv.jpg"]) -
                                          os.path.getsize(docs["Foto 写真.jpg"]))
    assert abs(grown - 3 * 1000 * 800 * 2 * 5 // 4) <= 1, grown
    # the pixel bound is the caller's
    assert engines[72].memory_needed(str(docs["Farbe Ä.tif"]), max_pixels=1000, **PNG0) == \
        PROGRAM + 3 * os.path.getsize(docs["Farbe Ä.tif"])
    with pytest.raises(ValueError):
        engines[72].memory_needed(str(docs["Farbe Ä.tif"]), outtypes="gif")


MEASURE = r"""
import base64, json, os, sys, time, subprocess
import Renderer
cfg, path, kw, program = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
engine = Renderer.Renderer(cfg)
def status(key, pid="self"):
    try:
        for line in open("/proc/%s/status" % pid):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0
class MyFile:
    def __init__(self, p):
        self.file = open(p, "rb")
estimate = engine.memory_needed(path, **kw)
# The job program's own peak: its resident high-water mark, read while it
# runs (a child's peak as its parent's rusage tells it includes the parent's
# size at the start), under the data limit the engine gives it.
out = os.path.join(os.path.dirname(cfg), "measure.out")
page = "1" if "page=1" in kw.get("pngoptions", "") else "0"
args = [program, "--render-job", path, out, kw["outtypes"], page, str(engine.pdf_dpi), "85", str(1 << 26),
        str(estimate - os.path.getsize(path))]
p = subprocess.Popen(args)
child = 0
while p.poll() is None:
    child = max(child, status("VmHWM:", p.pid))
    time.sleep(0.001)
assert p.returncode == 0, p.returncode
held = []
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")            # the peak resident size from here
before = status("VmRSS:")
r = engine.convert("m", os.path.dirname(cfg), myFile=MyFile(path), memory=lambda n: held.append(n) or True, **kw)
data = base64.b64decode(r[kw["outtypes"]])   # as the server decodes it
print(json.dumps(dict(estimate=estimate, held=held[0], out=len(data), parent=status("VmHWM:") - before,
                      child=child)))
"""


def measured(folder, path, kw, dpi=150):
    out = subprocess.run([sys.executable, "-c", MEASURE, str(folder / ("renderer-%d.cfg" % dpi)), str(path),
                          json.dumps(kw), os.path.join(MODULES, "velkorn-render")],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=MODULES))
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_real_jobs_stay_within_their_estimate(folder, docs):
    """Large pages of each kind: the job process's peak lies within what was
    announced for it, the caller's growth within the announced or the held
    bytes, and the estimate is no more than about twice the real peak."""
    from PIL import Image, ImageFile
    ImageFile.MAXBLOCK = 1 << 24
    big = {}
    a4 = (2480, 3508)                                   # A4 at 300 dpi
    for name, mode, kw in (("A4 bitonal.tif", "1", {"compression": "group4"}),
                           ("A4 farbig.tif", "RGB", {"compression": "tiff_lzw"}),
                           ("A4 Seite.png", "RGB", {}), ("A4 Foto.jpg", "RGB", {"quality": 90}),
                           ("A4 progressiv.jpg", "RGB", {"quality": 90, "progressive": True})):
        im = Image.linear_gradient("L").resize(a4).convert(mode)   # a page that compresses as scans do
        big[name] = folder / name
        im.save(big[name], **kw)
    big["A4 Seiten.pdf"] = folder / "A4 Seiten.pdf"
    big["A4 Seiten.pdf"].write_bytes(pdf_bytes(2, 595, 842, {1: ((200, 30, 90), (50, 50, 400, 600))}))
    figures = []
    for name, path in sorted(big.items()):
        for kw in ({"outtypes": "png"}, {"outtypes": "jpg"}, {"outtype": "tif", "outtypes": "tif"}):
            m = measured(folder, path, kw)
            child_share = m["estimate"] - os.path.getsize(path)
            figures.append("%s %s: estimate %.1f MiB, child %.1f MiB, parent %.1f MiB, held after %.1f MiB"
                           % (name, kw["outtypes"], m["estimate"] / MiB, m["child"] / MiB, m["parent"] / MiB,
                              m["held"] / MiB))
            assert m["child"] <= child_share, figures[-1]
            assert m["parent"] <= max(m["estimate"], m["held"]) + 2 * MiB, figures[-1]
            assert m["estimate"] <= 2 * (m["child"] + m["parent"]) + PROGRAM, figures[-1]
    print("\n".join(figures))


def test_the_job_process_cannot_take_more_than_its_share(folder, docs, engines, tmp_path):
    """The job program bounds its own data by the share it is given: a page
    that needs more fails, with a text that says so; with its estimate it
    renders."""
    program = os.path.join(MODULES, "velkorn-render")
    src = str(docs["Bild größer.png"])
    out = tmp_path / "Ausgabe.png"
    base = [program, "--render-job", src, str(out), "png", "0", "72", "85", str(1 << 26)]
    small = subprocess.run(base + [str(1 * MiB)], capture_output=True, text=True)
    assert small.returncode == 1 and "more memory than its estimate" in small.stderr, small.stderr
    share = engines[72].memory_needed(src, outtypes="png") - os.path.getsize(src)
    for args in (base + [str(share)], base):           # its share; no bound (the converter host's old form)
        ok = subprocess.run(args, capture_output=True, text=True)
        assert ok.returncode == 0 and out.read_bytes()[:4] == b"\x89PNG", ok.stderr
