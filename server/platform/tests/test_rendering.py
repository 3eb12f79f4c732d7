"""The rendering engine (local module and converter host): documents of
every input type to TIFF, PNG and JPEG, failures, annotation streams left
undrawn, and the host round trip with its path and time-out rules."""
import base64
import io
import logging
import os
import socket
import subprocess
import threading

import pytest

import Renderer
import kvqRenderClient
from imagekit import huge_png, pdf_bytes, slow_pdf, tiff_bytes

BUILD = os.environ.get("VK_BUILD_DIR", "build")
PAGETALLY = os.path.join(BUILD, "bin", "pagetally")


class MyFile:
    def __init__(self, path):
        self.filename, self.file = path, open(path, "rb")


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    d = tmp_path_factory.mktemp("engine")
    cfg = d / "renderer.cfg"
    cfg.write_text("[renderer]\ntempdir=%s\npdf_dpi=72\njpeg_quality=90\n" % d)
    return Renderer.Renderer(str(cfg))


@pytest.fixture(scope="module")
def inputs(engine, tmp_path_factory):
    """Documents of each type: 3-page TIFF (page sizes 10x11, 20x21, 30x31),
    2-page PDF, one-page PNG and JPEG made from the TIFF."""
    d = tmp_path_factory.mktemp("inputs")
    tif = d / "three.tif"
    pages = [tiff_bytes(1, 10 * k, 10 * k + 1) for k in (1, 2, 3)]
    tif.write_bytes(merge_tiff(pages))
    pdf = d / "two.pdf"
    pdf.write_bytes(pdf_bytes(2, 144, 72))
    files = {"tif": str(tif), "pdf": str(pdf)}
    for t in ("png", "jpg"):
        out = engine.convert("t", str(d), myFile=MyFile(str(tif)), outtypes=t)
        p = d / ("one." + t)
        p.write_bytes(base64.b64decode(out[t]))
        files[t] = str(p)
    return files


def merge_tiff(pages):
    """One TIFF of the single-page TIFFs `pages` (the writer's own layout)."""
    import struct
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4
    for p in pages:
        base = len(out)
        first = struct.unpack_from("<I", p, 4)[0]
        body = bytearray(p[8:])
        # rebase the strip offset and the directory link of the page
        n = struct.unpack_from("<H", p, first)[0]
        for i in range(n):
            tag, typ, cnt, val = struct.unpack_from("<HHII", p, first + 2 + 12 * i)
            if tag == 273:
                struct.pack_into("<I", body, first - 8 + 2 + 12 * i + 8, val - 8 + base)
        out += body
        struct.pack_into("<I", out, link, first - 8 + base)
        link = first - 8 + base + 2 + 12 * n
        struct.pack_into("<I", out, link, 0)
    return bytes(out)


def size_of(kind, data):
    """(width, height) of a PNG or JPEG."""
    import struct
    if kind == "png":
        return struct.unpack(">II", data[16:24])
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame")


def test_pages_to_images(engine, inputs, tmp_path):
    cases = [  # input, output type, page, size
        ("tif", "png", 0, (10, 11)), ("tif", "png", 2, (30, 31)), ("tif", "jpg", None, (10, 11)),
        ("pdf", "png", 1, (144, 72)), ("pdf", "jpg", None, (144, 72)),
        ("png", "png", 0, (10, 11)), ("jpg", "png", 0, (10, 11)), ("png", "jpeg", None, (10, 11)),
    ]
    for src, out, page, size in cases:
        kw = {"pngoptions": "color=color,page=%d" % page} if page is not None else {}
        r = engine.convert("t", str(tmp_path), myFile=MyFile(inputs[src]), outtypes=out, **kw)
        assert list(r) == [out]
        data = base64.b64decode(r[out])
        assert size_of("png" if out == "png" else "jpg", data) == size, (src, out, page)


def test_whole_documents_to_tiff(engine, inputs, tmp_path):
    for src, pages in (("tif", 3), ("pdf", 2), ("png", 1), ("jpg", 1)):
        r = engine.convert("t", str(tmp_path), outtype="tif", myFile=MyFile(inputs[src]), outtypes="tif",
                           tifoptions="color=color")
        out = tmp_path / ("out-%s.tif" % src)
        out.write_bytes(base64.b64decode(r["tif"]))
        got = subprocess.run([PAGETALLY, str(out)], capture_output=True, text=True).stdout
        assert "Anzahl Seiten:%d" % pages in got, src
        assert b"\x06\x01\x03\x00\x01\x00\x00\x00\x02\x00" in out.read_bytes()  # photometric RGB


# Pages with one off-centre mark each: (colour, (x, y, w, h)).  Distinct
# channel values and positions show a swapped channel, a flipped page or the
# wrong page.
MARKS = [((200, 30, 90), (4, 3, 10, 8)), ((20, 160, 240), (24, 15, 12, 9)), ((250, 200, 0), (6, 18, 9, 7))]
BLACK = (0, 0, 0)


@pytest.fixture(scope="module")
def marked(tmp_path_factory):
    """Marked documents: 3-page colour TIFF (LZW), 2-page bilevel TIFF
    (group 4, black marks), PNG, JPEG and a 2-page PDF with a mark on page 1
    only.  Each entry: path and the marks of its pages (None: blank page)."""
    from PIL import Image, ImageDraw
    d = tmp_path_factory.mktemp("marked")

    def page(mode, mark):
        im = Image.new(mode, (40, 30), "white")
        if mark:
            (x, y, w, h) = mark[1]
            ImageDraw.Draw(im).rectangle((x, y, x + w - 1, y + h - 1), fill=mark[0] if mode == "RGB" else 0)
        return im

    files = {}
    colour = [page("RGB", m) for m in MARKS]
    colour[0].save(d / "colour.tif", save_all=True, append_images=colour[1:], compression="tiff_lzw")
    files["colour.tif"] = (d / "colour.tif", MARKS)
    bilevel = [page("1", m) for m in MARKS[:2]]
    bilevel[0].save(d / "bilevel.tif", save_all=True, append_images=bilevel[1:], compression="group4")
    files["bilevel.tif"] = (d / "bilevel.tif", [(BLACK, m[1]) for m in MARKS[:2]])
    colour[1].save(d / "one.png")
    files["one.png"] = (d / "one.png", MARKS[1:2])
    colour[2].save(d / "one.jpg", quality=95)
    files["one.jpg"] = (d / "one.jpg", MARKS[2:3])
    (d / "two.pdf").write_bytes(pdf_bytes(2, 40, 30, {1: MARKS[0]}))
    files["two.pdf"] = (d / "two.pdf", [None, MARKS[0]])
    return files


def assert_mark(im, mark, what):
    """The centre of the mark has its colour, the point mirrored through the
    page centre is white; JPEG on either side may be off by a little."""
    im = im.convert("RGB")
    tol = 40 if im.format == "JPEG" or "jpg" in what else 2
    if mark is None:
        assert all(lo >= 255 - tol for lo, _ in im.getextrema()), what
        return
    (x, y, w, h) = mark[1]
    cx, cy = x + w // 2, y + h // 2
    for point, want in (((cx, cy), mark[0]), ((im.width - 1 - cx, im.height - 1 - cy), (255, 255, 255))):
        got = im.getpixel(point)
        assert all(abs(a - b) <= tol for a, b in zip(got, want)), (what, point, got, want)


def test_marks_survive(engine, marked, tmp_path):
    from PIL import Image
    for name, (path, marks) in marked.items():
        for n, mark in enumerate(marks):
            r = engine.convert("t", str(tmp_path), myFile=MyFile(str(path)), outtypes="png",
                               pngoptions="color=color,page=%d" % n)
            with Image.open(io.BytesIO(base64.b64decode(r["png"]))) as im:
                assert im.size == (40, 30), name
                assert_mark(im, mark, "%s page %d to png" % (name, n))
        r = engine.convert("t", str(tmp_path), myFile=MyFile(str(path)), outtypes="jpg")
        with Image.open(io.BytesIO(base64.b64decode(r["jpg"]))) as im:
            assert_mark(im, marks[0], "%s to jpg" % name)
        r = engine.convert("t", str(tmp_path), outtype="tif", myFile=MyFile(str(path)), outtypes="tif",
                           tifoptions="color=color")
        with Image.open(io.BytesIO(base64.b64decode(r["tif"]))) as im:
            assert im.n_frames == len(marks), name
            for n, mark in enumerate(marks):
                im.seek(n)
                assert im.mode == "RGB", name
                assert_mark(im, mark, "%s page %d to tif" % (name, n))


def test_failures(engine, inputs, tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"not a document at all")
    cases = [
        dict(myFile=MyFile(inputs["tif"]), outtypes="png", pngoptions="color=color,page=3"),
        dict(myFile=MyFile(inputs["pdf"]), outtypes="png", pngoptions="color=color,page=2"),
        dict(myFile=MyFile(inputs["png"]), outtypes="png", pngoptions="color=color,page=1"),
        dict(myFile=MyFile(str(junk)), outtypes="png"),
        dict(myFile=MyFile(inputs["tif"]), outtypes="gif"),
    ]
    for kw in cases:
        with pytest.raises(ValueError):
            engine.convert("t", str(tmp_path), **kw)


def huge_jpeg(w, h):
    """A small JPEG whose frame header announces w x h pixels."""
    import struct
    from PIL import Image
    buf = io.BytesIO()
    Image.new("RGB", (8, 8)).save(buf, "JPEG")
    data = bytearray(buf.getvalue())
    i = 2
    while data[i + 1] not in (0xC0, 0xC2):
        i += 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
    struct.pack_into(">HH", data, i + 5, h, w)
    return bytes(data)


@pytest.mark.parametrize("kind, make", [
    ("png", lambda: huge_png(16000, 16000)),
    ("jpg", lambda: huge_jpeg(16000, 16000)),
    ("pdf", lambda: pdf_bytes(1, 14400, 14400)),      # 200 inches square at the engine's 72 dpi
])
def test_huge_images_are_refused_before_decoding(engine, tmp_path, kind, make):
    import resource
    src = tmp_path / ("huge." + kind)
    src.write_bytes(make())
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="size"):
        engine.convert("t", str(tmp_path), myFile=MyFile(str(src)), outtypes="png")
    # the refusal took no memory for the pixels (16000 x 16000 RGB would be 730 MiB),
    # neither here nor in the job's process
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100 * 1024
    assert resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss < 100 * 1024


def job_programs():
    """Job programs this process has started and not reaped."""
    found = []
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as f:
            for pid in f.read().split():
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as c:
                        if b"--render-job" in c.read():
                            found.append(pid)
                except OSError:
                    pass
    return found


def test_jobs_end_at_their_deadline_and_within_their_pixel_bound(engine, inputs, tmp_path):
    src = tmp_path / "slow.pdf"
    src.write_bytes(slow_pdf())
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(ValueError, match="rendering took longer than 0.5 s"):
        engine.convert("t", str(work), myFile=MyFile(str(src)), outtypes="png", timeout=0.5)
    # the job's process is gone and its files with it; the engine goes on
    assert job_programs() == [] and os.listdir(work) == []
    assert base64.b64decode(engine.convert("t", str(work), myFile=MyFile(inputs["pdf"]), outtypes="png")["png"])
    # the engine's own default applies without a time-out of the call
    old, Renderer.Renderer.timeout = Renderer.Renderer.timeout, 0.5
    try:
        with pytest.raises(ValueError, match="longer than"):
            engine.convert("t", str(work), myFile=MyFile(str(src)), outtypes="tif")
    finally:
        Renderer.Renderer.timeout = old
    # the pixel bound of the call: page 3 of the TIFF has 30 x 31 pixels, on every output
    for out, kw in [("png", {"pngoptions": "color=color,page=2"}), ("tif", {})]:
        with pytest.raises(ValueError, match="size"):
            engine.convert("t", str(work), myFile=MyFile(inputs["tif"]), outtypes=out, max_pixels=929, **kw)
        assert engine.convert("t", str(work), myFile=MyFile(inputs["tif"]), outtypes=out, max_pixels=930, **kw)


def test_annotations_are_not_drawn(engine, inputs, tmp_path, caplog):
    plain = engine.convert("t", str(tmp_path), myFile=MyFile(inputs["tif"]), outtypes="png")
    with caplog.at_level(logging.WARNING):
        marked = engine.convert("w1", str(tmp_path), myFile=MyFile(inputs["tif"]), outtypes="png",
                                iev=io.BytesIO(b"\x00layer"))
    assert marked == plain
    assert "w1 Anmerkungen werden nicht eingezeichnet: iev" in caplog.text


def test_config_errors(tmp_path):
    with pytest.raises(OSError):
        Renderer.Renderer(str(tmp_path / "missing.cfg"))
    bad = tmp_path / "bad.cfg"
    bad.write_text("tempdir=%s\n" % (tmp_path / "nowhere"))
    with pytest.raises(OSError):
        Renderer.Renderer(str(bad))


# ------------------------------------------------------------------ converter host

@pytest.fixture(scope="module")
def host(inputs, tmp_path_factory):
    d = tmp_path_factory.mktemp("host")
    cfg = d / "renderer.cfg"
    cfg.write_text("pdf_dpi=72\n")
    root = os.path.dirname(inputs["tif"])
    p = subprocess.Popen([os.path.join(BUILD, "bin", "velkorn-converter"), "--port", "0", "--config", str(cfg),
                          "--root", root, "--timeout", "5"], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("listening on "), line
    yield line.split()[-1]
    p.terminate()
    p.wait()


def test_host_round_trip(engine, host, inputs, tmp_path):
    local = engine.convert("t", str(tmp_path), myFile=MyFile(inputs["pdf"]), outtypes="png",
                           pngoptions="color=color,page=1")
    c = kvqRenderClient.KvqRenderClient(host)
    isolated = c.convert(myFile=open(inputs["pdf"], "rb"), outtype="png", pngoptions="color=color,page=1")
    shared = c.convert(inputfile=inputs["pdf"], outtype="png", pngoptions="color=color,page=1")
    assert isolated == shared == local
    r = c.convert(inputfile=inputs["tif"], outtype="tif", ievdict={0: io.BytesIO(b"a"), 2: io.BytesIO(b"b")})
    assert base64.b64decode(r["tif"])[:4] == b"II*\x00"
    for kw, text in [(dict(inputfile="/etc/passwd", outtype="png"), "outside"),
                     (dict(inputfile=inputs["tif"], outtype="png", pngoptions="color=color,page=9"), "no such page")]:
        with pytest.raises(RuntimeError, match=text):
            c.convert(**kw)


def test_host_jobs_are_bounded(inputs, tmp_path):
    root = os.path.dirname(inputs["tif"])
    (tmp_path / "slow.pdf").write_bytes(slow_pdf())
    cfg = tmp_path / "renderer.cfg"
    cfg.write_text("tempdir=%s\n" % tmp_path)
    p = subprocess.Popen([os.path.join(BUILD, "bin", "velkorn-converter"), "--port", "0", "--config", str(cfg),
                          "--root", root, "--root", str(tmp_path), "--render-timeout", "0.5", "--max-pixels", "22500",
                          "--workers", "1"], stdout=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        assert line.startswith("listening on "), line
        c = kvqRenderClient.KvqRenderClient(line.split()[-1])
        with pytest.raises(RuntimeError, match="rendering took longer than 0.5 s"):
            c.convert(inputfile=str(tmp_path / "slow.pdf"), outtype="png")
        # the slow page has 150 x 150 pixels at the host's 150 dpi, the PDF's 300 x 150
        with pytest.raises(RuntimeError, match="size"):
            c.convert(inputfile=inputs["pdf"], outtype="png")
        # its one worker is free again; no job folder is left behind
        assert base64.b64decode(c.convert(inputfile=inputs["tif"], outtype="png")["png"])[:4] == b"\x89PNG"
        assert sorted(os.listdir(tmp_path)) == ["renderer.cfg", "slow.pdf"]
    finally:
        p.terminate()
        p.wait()


def test_host_down_or_silent(monkeypatch):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    down = "127.0.0.1:%d" % free.getsockname()[1]
    free.close()
    silent = socket.create_server(("127.0.0.1", 0))
    monkeypatch.setattr(kvqRenderClient.KvqRenderClient, "timeout", 0.5)
    for host in (down, "127.0.0.1:%d" % silent.getsockname()[1]):
        with pytest.raises(RuntimeError):
            kvqRenderClient.KvqRenderClient(host).convert(myFile=io.BytesIO(b"x"), outtype="png")
    silent.close()
