"""The clipboard helpers of velkorn_oauth: the X11 CLIPBOARD selection as text,
read and served by this process."""
import os
import shutil
import subprocess
import sys

import pytest

import velkorn_oauth as O


def test_clipboard_without_display(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    for call in (O.copy_clipboard, lambda: O.paste_clipboard("x")):
        with pytest.raises(OSError) as info:
            call()
        assert "clipboard cannot be opened" in str(info.value)


def test_paste_needs_text():
    with pytest.raises(TypeError):
        O.paste_clipboard(b"bytes")


CLIPBOARD_SCRIPT = r"""
import subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import velkorn_oauth as O

def xclip(*args, data=None):
    # xclip -i leaves a child serving the selection: its output is not read
    out = subprocess.DEVNULL if data is not None else subprocess.PIPE
    return subprocess.run(["xclip", "-selection", "clipboard"] + list(args), input=data,
                          stdout=out, stderr=out, timeout=10, check=True).stdout

def xclip_in(data):
    # xclip's parent exits before its child's claim on the selection reaches
    # the X server: wait until the clipboard serves the new text
    xclip("-i", data=data)
    deadline = time.monotonic() + 10
    while xclip("-o") != data:
        assert time.monotonic() < deadline, "xclip did not take the clipboard"
        time.sleep(0.02)

try:
    O.copy_clipboard()
    raise SystemExit("empty clipboard gave a text")
except OSError:
    pass
text = "Grüße – ünïcödé €\nzweite Zeile"
O.paste_clipboard(text)
assert O.copy_clipboard() == text
assert xclip("-o").decode("utf-8") == text
assert xclip("-o", "-t", "STRING") == text.encode("latin-1", "replace")
O.paste_clipboard("zweites")
assert xclip("-o") == b"zweites"
xclip_in("von xclip ß".encode("utf-8"))
assert O.copy_clipboard() == "von xclip ß"
big = "0123456789" * 50000
xclip_in(big.encode())
assert O.copy_clipboard() == big
O.paste_clipboard(big)
assert xclip("-o").decode() == big
print("clipboard ok")
"""


@pytest.mark.skipif(not shutil.which("xclip"), reason="needs xclip")
def test_clipboard_under_xvfb(x_display):
    module_dir = os.path.dirname(O.__file__)
    env = dict(os.environ, DISPLAY=x_display)
    env.pop("XAUTHORITY", None)
    r = subprocess.run([sys.executable, "-c", CLIPBOARD_SCRIPT, module_dir],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "clipboard ok" in r.stdout
