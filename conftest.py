# Shared pytest set-up: the built server modules live in one folder that the
# launcher and the tests put on sys.path.
import os
import subprocess
import sys

import pytest

_ROOT = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.environ.get("VK_MODULE_DIR") or os.path.join(_ROOT, "build", "modules")
if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)
# Python helpers shared by the tests (database access and the like).
_TESTS = os.path.join(_ROOT, "tests")
if _TESTS not in sys.path:
    sys.path.insert(1, _TESTS)

ARCHIV_VAR = "velkorn-archiv"


@pytest.fixture
def archiv_dir(tmp_path, monkeypatch):
    """An installation folder named by the velkorn-archiv variable."""
    inst = tmp_path / "inst"
    (inst / "bin").mkdir(parents=True)
    monkeypatch.setenv(ARCHIV_VAR, str(inst))
    return inst


@pytest.fixture
def no_archiv(monkeypatch):
    monkeypatch.delenv(ARCHIV_VAR, raising=False)


@pytest.fixture
def x_display():
    """An X server of the test's own (Xvfb) for desktop programs and the
    clipboard; -displayfd lets it pick a free display number itself, so
    parallel runs on one machine do not collide."""
    read_end, write_end = os.pipe()
    # -noreset: a server without clients would otherwise reset and refuse
    # connections for a moment, as no desktop with a window manager does
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                               "-screen", "0", "640x480x24"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        yield ":" + number
    finally:
        server.terminate()
        server.wait(timeout=30)
