"""SeekDesk's hotkey actions in an X11 session of their own (Xvfb), with a
stub viewer program and a stub viewer on the bus: the copied text handed
over with the hotkey's switches, the synthetic Control+B that the window in
front receives, the monitor picture of the second hotkey, a screenshot
hotkey through the OCR of the running server, and the options window that
refuses every action."""
import os
import subprocess
import sys
import time

import pytest

SOURCE = os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "server", "core", "tests"))
sys.path.insert(0, os.path.dirname(__file__))
import serverkit  # noqa: E402
import vkdb  # noqa: E402
from test_seekdesk import GRABCHECK, TAG, WM_COPYDATA, BusStub, Desk, record, taken, CONTROL  # noqa: E402

db36 = vkdb.database_fixture(36)

OPTIONS = ("[SeekDeskOptions]\r\nCount=3\r\nConn=demo\r\n"
           "ArchiveID0=3\r\nStoreID0=5\r\nArchiveName0=Rechnungen\r\n"
           "HotKey2=$C04F\r\nScreenShot2=1\r\nStoreName2=Eingang Post\r\n")


@pytest.fixture(scope="module")
def mods():
    return serverkit.load_mods()


@pytest.fixture
def desk(tmp_path, x_display):
    d = Desk(tmp_path, x_display)
    d.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    d.options.parent.mkdir(parents=True)
    d.options.write_bytes(OPTIONS.encode())
    yield d
    d.close()


def xdotool(desk, *args):
    subprocess.run(["xdotool", *args], env=desk.env, check=True, timeout=20)


def copy_text(desk, text):
    """Puts text on the clipboard (xclip serves it in the background)."""
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), env=desk.env,
                   check=True, timeout=20)


def key_window(desk):
    """A window that has the keyboard focus and prints the keys it gets."""
    w = subprocess.Popen([GRABCHECK, "--keys", "Kasse"], env=desk.env, stdout=subprocess.PIPE, text=True)
    desk.procs.append(w)
    assert w.stdout.readline().strip() == "shown"
    return w


def start(desk):
    desk.start()
    desk.wait_served()
    deadline = time.time() + 10
    while not taken(desk, "b", CONTROL) and time.time() < deadline:
        time.sleep(0.05)


def test_copied_text_to_the_viewer(desk):
    keys = key_window(desk)
    start(desk)
    copy_text(desk, "  Rechnung gdocid:4711 siehe oben\n")
    xdotool(desk, "key", "ctrl+b")
    assert desk.viewer_starts(expect=1) == [["-AID:3", "gdocid:4711"]]
    # the window in front got Control+B as a sent event (the typed Control
    # key itself is no hotkey and reaches it too; the typed B does not)
    b_keys = []
    while len(b_keys) < 2:
        event = keys.stdout.readline().split()
        if event[1] == "b":
            b_keys.append(event)
    assert b_keys == [["press", "b", "4", "sent"], ["release", "b", "4", "sent"]]
    assert any(l == "lssearch: Rechnung gdocid:4711 siehe oben" for l in desk.log_lines())

    # a viewer on the bus: the items as a record
    viewer = BusStub(desk.sock("velkorn.Viewer.V36"), 1)
    try:
        copy_text(desk, 'sagte "ja"')
        xdotool(desk, "key", "ctrl+b")
        deadline = time.time() + 10
        while not viewer.got and time.time() < deadline:
            time.sleep(0.05)
        assert viewer.got == [(WM_COPYDATA, TAG, record(["-AID:3", "-V:sagte 'ja'", "-GO"]))]
    finally:
        viewer.close()

    # the viewer's options window open: no action
    window = subprocess.Popen([GRABCHECK, "--window", "Optionen und Einstellungen - Viewer"],
                              env=desk.env, stdout=subprocess.PIPE, text=True)
    desk.procs.append(window)
    assert window.stdout.readline().strip() == "shown"
    copy_text(desk, "gdocid:1")
    xdotool(desk, "key", "ctrl+b")
    time.sleep(1.5)
    assert desk.viewer_starts() == [["-AID:3", "gdocid:4711"]]
    assert "lssearch: gdocid:1" not in desk.log_lines()


def test_second_hotkey_hands_a_monitor_picture_over(desk):
    key_window(desk)
    start(desk)
    xdotool(desk, "key", "ctrl+alt+m")
    assert desk.viewer_starts(expect=1) == [["-F:%s/Viewer/Screenshot.png" % desk.tmp]]
    xdotool(desk, "key", "ctrl+alt+m")
    assert desk.viewer_starts(expect=2)[1] == ["-F:%s/Viewer/Screenshot_1.png" % desk.tmp]
    with open(desk.tmp / "Viewer" / "Screenshot_1.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_screenshot_hotkey_through_the_servers_ocr(desk, mods, db36, tmp_path):
    folder = tmp_path / "server"
    folder.mkdir()
    profile = serverkit.write_profile(mods, str(folder), db36)
    serverkit.make_certs(str(folder))
    desk.env["VELKORN_SERVER_CA_FILE"] = str(folder / "certs" / "kvqServer36.crt")
    text = subprocess.Popen([GRABCHECK, "--text", "Rechnung 4711"], env=desk.env, stdout=subprocess.PIPE,
                            text=True)
    desk.procs.append(text)
    assert text.stdout.readline().strip() == "shown"
    assert text.stdout.readline().strip() == "drawn"
    key_window(desk)
    server = serverkit.Server(mods, str(folder), profile, workers=1)
    try:
        (desk.bin / "demo.con").write_text("[Server]\nServer=localhost\nPort=%d\n" % server.port)
        start(desk)
        xdotool(desk, "mousemove", "570", "150")
        xdotool(desk, "key", "ctrl+alt+o")
        deadline = time.time() + 10
        while time.time() < deadline:
            r = subprocess.run(["xdotool", "search", "--name", "SeekDesk36 Bereich"], env=desk.env,
                               capture_output=True, text=True)
            if r.stdout.strip():
                break
            time.sleep(0.05)
        time.sleep(0.3)
        for step in (("mousedown", "1"), ("mousemove", "300", "100"), ("mousemove", "30", "30"),
                     ("mouseup", "1")):
            xdotool(desk, *step)
            time.sleep(0.1)
        starts = desk.viewer_starts(expect=1, timeout=40)
        assert len(starts) == 1, starts
        assert starts[0][0] == "-L:Eingang Post" and starts[0][-1] == "-GO", starts
        assert starts[0][1].startswith("-V:") and "4711" in starts[0][1], starts
    finally:
        server.stop()
