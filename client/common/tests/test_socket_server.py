"""The client connection against the running server: plain and TLS with the
server's certificate checked, a request that needs no session (area OCR
with the real engine)."""
import base64
import io
import json
import os
import subprocess
import sys

import pytest
from PIL import Image, ImageDraw, ImageFont

SOURCE = os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "server", "core", "tests"))
import serverkit  # noqa: E402
import vkdb  # noqa: E402

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(SOURCE, "build")
TOOL = os.path.join(BUILD_DIR, "client", "common", "kvq_socket_tool")
db36 = vkdb.database_fixture(36)


@pytest.fixture(scope="module")
def mods():
    return serverkit.load_mods()


def image_file(path):
    im = Image.new("L", (600, 150), 255)
    ImageDraw.Draw(im).text((30, 30), "Lieferschein",
                            font=ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 40),
                            fill=0)
    buf = io.BytesIO()
    im.save(buf, "TIFF", compression="tiff_lzw")
    path.write_text(base64.b64encode(buf.getvalue()).decode())
    return str(path)


def ask(typ, port, cert, *fields):
    r = subprocess.run([TOOL, typ, "localhost", str(port), cert, *fields], capture_output=True, text=True,
                       timeout=120)
    return r.returncode, json.loads(r.stdout) if r.returncode == 0 else None


@pytest.mark.parametrize("tls", [False, True])
def test_ocr_request_through_the_connection(tmp_path, mods, db36, tls):
    folder = tmp_path / "server"
    folder.mkdir()
    profile = serverkit.write_profile(mods, str(folder), db36)
    if tls:
        serverkit.make_certs(str(folder))
    server = serverkit.Server(mods, str(folder), profile, workers=1)
    try:
        assert server.tls == tls
        image = image_file(tmp_path / "image.b64")
        cert = str(folder / "certs" / "kvqServer36.crt") if tls else ""
        rc, answer = ask("0" if tls else "1", server.port, cert, "reqtype=reqGetOCRText", "profile=demo",
                         "filename=.tif", "data=@" + image)
        assert rc == 0
        assert answer["reqtype"] == "respOcr"
        assert "Lieferschein" in answer["data"]
        if tls:
            # a certificate the client does not trust: no connection at all
            other = tmp_path / "other"
            serverkit.make_certs(str(other))
            rc, _ = ask("0", server.port, str(other / "certs" / "kvqServer36.crt"), "reqtype=reqGetOCRText")
            assert rc == 2
    finally:
        server.stop()
