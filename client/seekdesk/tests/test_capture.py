"""The marked screen area through the server's OCR, under Xvfb: a window
showing "Rechnung 4711", the monitor frozen and an area dragged over the
words with xdotool; a click without dragging and Esc send nothing; a server
that is not there gives an empty text."""
import os
import select
import socket
import subprocess
import sys
import time

import pytest

SOURCE = os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "server", "core", "tests"))
import serverkit  # noqa: E402
import vkdb  # noqa: E402

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(SOURCE, "build")
TOOL = os.path.join(BUILD_DIR, "client", "seekdesk", "seekdesk_capture_tool")
WINDOW = os.path.join(BUILD_DIR, "client", "seekdesk", "seekdesk_grabcheck")
db36 = vkdb.database_fixture(36)

# from the lower right to the upper left, over the words
DRAG = (("mousemove", "570", "150"), ("mousedown", "1"), ("mousemove", "300", "100"),
        ("mousemove", "30", "30"), ("mouseup", "1"))


@pytest.fixture(scope="module")
def mods():
    return serverkit.load_mods()


def capture(env, folder, profile, *moves):
    """Runs the capture and the xdotool steps; the tool's last line."""
    args = [TOOL, str(folder)] + ([profile] if profile else [])
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "frozen"
        time.sleep(0.3)
        for m in moves:
            subprocess.run(["xdotool", *m], env=env, check=True, timeout=20)
            time.sleep(0.1)
        out = p.stdout.read().strip()
        assert p.wait(timeout=60) == 0
    finally:
        p.kill()
        p.wait()
    return out


def test_area_ocr(tmp_path, mods, db36, x_display):
    folder = tmp_path / "server"
    folder.mkdir()
    profile = serverkit.write_profile(mods, str(folder), db36)
    serverkit.make_certs(str(folder))
    desk = tmp_path / "desk"
    desk.mkdir()
    env = dict(os.environ, DISPLAY=x_display, XDG_CONFIG_HOME=str(tmp_path / "config"),
               VELKORN_SERVER_CA_FILE=str(folder / "certs" / "kvqServer36.crt"))
    env.pop("XAUTHORITY", None)
    window = subprocess.Popen([WINDOW, "--text", "Rechnung 4711"], env=env, stdout=subprocess.PIPE, text=True)
    server = serverkit.Server(mods, str(folder), profile, workers=1)
    try:
        assert window.stdout.readline().strip() == "shown"
        assert window.stdout.readline().strip() == "drawn"
        (desk / "demo.con").write_text("[Server]\nServer=localhost\nPort=%d\n" % server.port)
        out = capture(env, desk, "demo", *DRAG)
        assert out.startswith("OCR:") and "4711" in out, out
        # no profile name of its own: the registry store's "Conn", made on first use
        registry = tmp_path / "config" / "velkorn-archiv" / "registry.ini"
        assert registry.read_bytes() == b"[\\Software\\velkorn\\Archiv_V3\\Viewer\\Login]\r\n"
        assert capture(env, desk, "", *DRAG) == "OCR:", "no profile: nothing sent"
        registry.write_bytes(registry.read_bytes() + b"Conn=demo\r\n")
        out = capture(env, desk, "", *DRAG)
        assert out.startswith("OCR:") and "4711" in out, out
    finally:
        server.stop()

    # a click and Esc send nothing: the profile's port is a bare listener
    # that must see no connection
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        (desk / "demo.con").write_text("[Server]\nPort=%d\nNoSSL=1\n" % listener.getsockname()[1])
        assert capture(env, desk, "demo", ("mousemove", "100", "100"), ("click", "1")) == "NONE"
        assert capture(env, desk, "demo", ("mousemove", "100", "100"), ("mousedown", "1"),
                       ("mousemove", "110", "140"), ("mouseup", "1")) == "NONE", "10 pixels wide"
        assert capture(env, desk, "demo", ("key", "Escape")) == "ESC"
        assert select.select([listener], [], [], 0.2)[0] == []
    # no server: an empty text once the connect fails
    (desk / "demo.con").write_text("[Server]\nPort=%d\n" % serverkit.free_port())
    assert capture(env, desk, "demo", *DRAG) == "OCR:"
    window.kill()
    window.wait()
