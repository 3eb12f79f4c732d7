"""SeekDesk in an X11 session of its own (Xvfb): one instance per user, the
hand-over of a second start, the bus, the tray icon docked into a small test
tray, the menu and the end of the program."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build")
SEEKDESK = os.path.join(BUILD_DIR, "client", "seekdesk", "seekdesk")
TRAYHOST = os.path.join(BUILD_DIR, "client", "seekdesk", "seekdesk_trayhost")
GRABCHECK = os.path.join(BUILD_DIR, "client", "seekdesk", "seekdesk_grabcheck")
X11_TESTS = os.path.join(BUILD_DIR, "client", "seekdesk", "seekdesk_x11_tests")
CONTROL = 4
CONTROL_ALT = 4 | 8

MAGIC = 0x5642534B
HEAD = struct.Struct("<IIQqQI")
WM_COPYDATA = 0x4A
TAG = 56813

STUB_VIEWER = """#!%s
import json, sys
with open(%r, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def record(items):
    return "".join(i + "\0" for i in items).encode("utf-16-le") + b"\0\0"


class Desk:
    """SeekDesk copied into a folder of its own with a stub viewer program."""

    def __init__(self, root, display):
        self.root = root
        self.bin = root / "bin"
        self.bin.mkdir()
        shutil.copy(SEEKDESK, self.bin / "seekdesk")
        shutil.copytree(os.path.join(BUILD_DIR, "client", "seekdesk", "locale"), self.bin / "locale")
        self.options = root / ".config" / "velkorn-archiv" / "SeekDeskOptions.ini"
        self.viewer_out = root / "viewer-args.jsonl"
        viewer = self.bin / "OculatV3"
        viewer.write_text(STUB_VIEWER % (sys.executable, str(self.viewer_out)))
        viewer.chmod(0o755)
        self.run_dir = root / "run"
        self.run_dir.mkdir(mode=0o700)
        self.tmp = root / "tmp"
        self.tmp.mkdir()
        self.env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=str(self.run_dir),
                        TMPDIR=str(self.tmp), HOME=str(root), LANG="de_DE.UTF-8")
        self.env.pop("LC_ALL", None)
        self.env.pop("LC_TIME", None)
        self.env.pop("XAUTHORITY", None)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.procs = []

    def start(self, *args, env=None):
        p = subprocess.Popen([str(self.bin / "seekdesk"), *args], env=env or self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def run(self, *args, env=None, timeout=20):
        return subprocess.run([str(self.bin / "seekdesk"), *args], env=env or self.env,
                              capture_output=True, timeout=timeout)

    def sock(self, name="velkorn.SeekDesk.V36"):
        return str(self.run_dir / "velkorn" / name)

    def wait_served(self, name="velkorn.SeekDesk.V36"):
        deadline = time.time() + 15
        while time.time() < deadline:
            if os.path.exists(self.sock(name)):
                try:
                    send(self.sock(name), 0x8010)
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("SeekDesk does not serve its bus name")

    def log_lines(self):
        logs = list(self.tmp.glob("SeekDesk36_*.LOG"))
        assert len(logs) == 1, logs
        return [l[68:] if len(l) > 68 else l
                for l in logs[0].read_bytes().decode("cp1252").split("\r\n") if l]

    def wait_log(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text == l for l in self.log_lines()):
                return
            time.sleep(0.05)
        raise AssertionError("no log line %r in %r" % (text, self.log_lines()))

    def viewer_starts(self, expect=None, timeout=10):
        deadline = time.time() + timeout
        while True:
            starts = []
            if self.viewer_out.exists():
                starts = [json.loads(l) for l in self.viewer_out.read_text().splitlines()]
            if expect is None or len(starts) >= expect or time.time() > deadline:
                return starts
            time.sleep(0.05)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)


def send(path, msg, wparam=0, dwdata=0, data=b"", timeout=10):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(HEAD.pack(MAGIC, msg, wparam, 0, dwdata, len(data)) + data)
        answer = b""
        while len(answer) < 8:
            chunk = s.recv(8 - len(answer))
            if not chunk:
                raise ConnectionError("closed without an answer")
            answer += chunk
        return struct.unpack("<q", answer)[0]


def recv_exactly(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class BusStub:
    """A program on the bus: answers every message with `answer` and keeps
    what it got."""

    def __init__(self, path, answer):
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        self.got = []
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        self.srv.listen(8)
        self.answer = answer
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            with c:
                head = recv_exactly(c, HEAD.size)
                if head is None:
                    continue  # a look-up only: connected and gone
                _, msg, wparam, _, dwdata, size = HEAD.unpack(head)
                data = recv_exactly(c, size)
                self.got.append((msg, dwdata, data))
                c.sendall(struct.pack("<q", self.answer))

    def close(self):
        self.srv.close()


@pytest.fixture
def desk(tmp_path, x_display):
    d = Desk(tmp_path, x_display)
    yield d
    d.close()


@pytest.fixture
def tray(x_display):
    env = dict(os.environ, DISPLAY=x_display)
    env.pop("XAUTHORITY", None)
    host = subprocess.Popen([TRAYHOST], env=env, stdout=subprocess.PIPE, text=True)
    assert host.stdout.readline().strip() == "ready"
    yield host
    host.kill()
    host.wait(timeout=10)


def xdotool(desk, *args):
    subprocess.run(["xdotool", *args], env=desk.env, check=True, timeout=20)


def test_second_starts_hand_over(desk):
    first = desk.start()
    desk.wait_served()
    # the start line may follow the bus name by a moment on a loaded machine
    deadline = time.time() + 15
    while len(desk.log_lines()) < 2 and time.time() < deadline:
        time.sleep(0.05)
    lines = desk.log_lines()
    assert lines[0].endswith("   INFO: -  +++ STARTLogLevel: 0")
    assert lines[1].startswith("SeekDesk gestartet version:3.")

    # without arguments: the first comes to the front, the viewer is not started
    r = desk.run()
    assert r.returncode == 0
    desk.wait_log("RestoreApplication")
    assert desk.viewer_starts() == []

    # with arguments: the first takes them (answer 1), the viewer gets the rest
    r = desk.run("x", "-debug", "-time", "30", "-l:Mein Profil")
    assert r.returncode == 0
    assert desk.viewer_starts(expect=1) == [["x", "-l:Mein Profil"]]
    assert first.poll() is None

    # a viewer on the bus gets the text cut at its blanks, as a record
    viewer = BusStub(desk.sock("velkorn.Viewer.V36"), 1)
    try:
        assert desk.run("-V:Rechnung", "-GO").returncode == 0
        assert viewer.got == [(WM_COPYDATA, TAG, record(["-V:Rechnung", "-GO"]))]
    finally:
        viewer.close()

    # the first instance answers the numbered messages with 0, the record with 1
    assert send(desk.sock(), WM_COPYDATA, dwdata=TAG, data=record(["a"])) == 1
    assert send(desk.sock(), WM_COPYDATA, dwdata=1, data=record(["a"])) == 0
    assert send(desk.sock(), 0x8001) == 0
    desk.wait_log("Tfrm_Main.OnReconnect")

    # SIGTERM ends it at once
    first.send_signal(signal.SIGTERM)
    assert first.wait(timeout=5) == -signal.SIGTERM


def test_refused_hand_over_starts_a_full_instance(desk):
    stub = BusStub(desk.sock(), 0)
    try:
        second = desk.start("x")
        desk_version(desk)
        assert second.poll() is None
        assert stub.got and stub.got[0][:2] == (WM_COPYDATA, TAG)
        assert desk.viewer_starts(expect=1) == [["x"]]
    finally:
        stub.close()


def desk_version(desk):
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            lines = desk.log_lines()
        except AssertionError:
            lines = []
        for l in lines:
            if l.startswith("SeekDesk gestartet version:"):
                return l
        time.sleep(0.05)
    raise AssertionError("no start entry")


def test_another_users_client_is_refused(desk):
    if os.geteuid() != 0:
        pytest.fail("run as root: the test needs a second user id")
    # a runtime folder the other user can reach (pytest's own is private)
    import pathlib
    import tempfile
    desk.run_dir = pathlib.Path(tempfile.mkdtemp(prefix="seekdesk-run-"))
    desk.env["XDG_RUNTIME_DIR"] = str(desk.run_dir)
    desk.start()
    desk.wait_served()
    # open the folder to everybody, so only the peer check stands in the way
    os.chmod(desk.run_dir, 0o755)
    os.chmod(desk.run_dir / "velkorn", 0o755)
    os.chmod(desk.sock(), 0o777)
    probe = ("import socket,struct,sys\n"
             "s=socket.socket(socket.AF_UNIX);s.settimeout(5);s.connect(sys.argv[1])\n"
             "try:\n"
             "    s.sendall(struct.pack('<IIQqQI',%d,0x8001,0,0,0,0))\n"
             "    print(len(s.recv(8)))\n"
             "except (BrokenPipeError, ConnectionResetError):\n"
             "    print(0)\n" % MAGIC)
    r = subprocess.run([sys.executable, "-c", probe, desk.sock()], capture_output=True, text=True,
                       preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)), timeout=20)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0", "closed without an answer"
    assert "Tfrm_Main.OnReconnect" not in desk.log_lines()
    assert send(desk.sock(), 0x8001) == 0
    desk.close()
    shutil.rmtree(desk.run_dir)


def test_tray_icon_menu_and_double_click(desk, tray):
    viewer = BusStub(desk.sock("velkorn.Viewer.V36"), 1)
    try:
        p = desk.start()
        assert tray.stdout.readline().startswith("docked 0x")
        desk.wait_served()
        # the icon sits at (4, 4) of the test tray, 22 pixels wide
        xdotool(desk, "mousemove", "15", "15", "click", "--repeat", "2", "--delay", "80", "1")
        deadline = time.time() + 10
        while not viewer.got and time.time() < deadline:
            time.sleep(0.05)
        assert viewer.got == [(WM_COPYDATA, TAG, record(["", "-W:"]))]
        # right button: the menu opens at the pointer, 22 pixels a line:
        # Viewer, Sprache, Deutsch, Englisch, Exit, the hotkey caption
        xdotool(desk, "click", "3")
        time.sleep(0.3)
        xdotool(desk, "mousemove", "40", str(15 + 4 * 22 + 11), "click", "1")
        assert p.wait(timeout=10) == 0
    finally:
        viewer.close()


def test_starts_late_tray_and_no_display(desk, x_display):
    p = desk.start()
    desk.wait_served()
    env = dict(os.environ, DISPLAY=x_display)
    env.pop("XAUTHORITY", None)
    host = subprocess.Popen([TRAYHOST], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert host.stdout.readline().strip() == "ready"
        assert host.stdout.readline().startswith("docked 0x")
    finally:
        host.kill()
        host.wait()
    assert any(l.startswith("Kein Infobereich") for l in desk.log_lines())
    p.kill()
    p.wait()

    env = dict(desk.env)
    env.pop("DISPLAY")
    r = desk.run(env=env)
    assert r.returncode == 1
    assert "SeekDesk braucht eine X11-Sitzung (DISPLAY)" in desk.log_lines()


def test_x11_adapter(x_display):
    env = dict(os.environ, DISPLAY=x_display)
    env.pop("XAUTHORITY", None)
    r = subprocess.run([X11_TESTS], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


def taken(desk, key, mods):
    r = subprocess.run([GRABCHECK, key, str(mods)], env=desk.env, capture_output=True, text=True,
                       timeout=20, check=True)
    return r.stdout.strip() == "taken"


def grabs(desk):
    return [taken(desk, k, m) for k, m in
            (("b", CONTROL), ("m", CONTROL_ALT), ("d", CONTROL), ("e", CONTROL), ("f", CONTROL))]


def test_hotkeys_follow_the_options_file(desk):
    desk.options.parent.mkdir(parents=True)
    desk.options.write_bytes(b"[SeekDeskOptions]\r\nCount=5\r\nHotKey2=$4044\r\n"
                             b"HotKey3=$4045\r\nHotKey4=$4046\r\n")
    desk.start()
    desk.wait_served()
    assert grabs(desk) == [True] * 5
    # the start wrote the language the locale chose into the existing file
    assert desk.options.read_bytes().endswith(b"HotKey4=$4046\r\nLanguage=de\r\n")
    send(desk.sock(), 0x8002, wparam=0)
    assert grabs(desk) == [False] * 5
    send(desk.sock(), 0x8002, wparam=1)
    assert grabs(desk) == [True] * 5
    # the file lost two of five: three remain
    desk.options.write_bytes(b"[SeekDeskOptions]\r\nCount=3\r\nHotKey2=$4044\r\n")
    send(desk.sock(), 0x8003)
    assert grabs(desk) == [True, True, True, False, False]
    # loaded while the viewer's options window is open: inactive until switched on
    window = subprocess.Popen([GRABCHECK, "--window", "Optionen und Einstellungen - Viewer"],
                              env=desk.env, stdout=subprocess.PIPE, text=True)
    try:
        assert window.stdout.readline().strip() == "shown"
        send(desk.sock(), 0x8003)
        assert grabs(desk) == [False] * 5
        send(desk.sock(), 0x8002, wparam=1)
        assert grabs(desk) == [True, True, True, False, False]
    finally:
        window.kill()
        window.wait()


def test_menu_switches_the_language(desk, tray):
    desk.options.parent.mkdir(parents=True)
    desk.options.write_bytes(b"[SeekDeskOptions]\r\nCount=0\r\n")
    p = desk.start()
    assert tray.stdout.readline().startswith("docked 0x")
    desk.wait_served()
    assert desk.options.read_bytes() == b"[SeekDeskOptions]\r\nCount=0\r\nLanguage=de\r\n"
    xdotool(desk, "mousemove", "15", "15", "click", "3")
    time.sleep(0.3)
    xdotool(desk, "mousemove", "40", str(15 + 3 * 22 + 11), "click", "1")  # "Englisch"
    deadline = time.time() + 10
    while b"Language=en" not in desk.options.read_bytes() and time.time() < deadline:
        time.sleep(0.05)
    assert desk.options.read_bytes() == b"[SeekDeskOptions]\r\nCount=0\r\nLanguage=en\r\n"
    assert p.poll() is None
