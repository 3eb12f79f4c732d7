"""Console lines as scripts read them: UTF-8, CR LF, also through a pipe."""
import os
import signal
import subprocess

BUILD_DIR = os.environ.get("VK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "build")
TOOL = os.path.join(BUILD_DIR, "client", "common", "kvq_console_tool")
LINES = ["DocID:1.345", "Fehler: Größe über 5 €", ""]
WANT = "".join(line + "\r\n" for line in LINES).encode("utf-8")


def test_redirected_to_a_file(tmp_path):
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        rc = subprocess.run([TOOL, *LINES], stdout=f).returncode
    assert rc == 0
    assert out.read_bytes() == WANT


def test_through_a_pipe():
    run = subprocess.run([TOOL, *LINES], stdout=subprocess.PIPE)
    assert run.returncode == 0
    assert run.stdout == WANT


def test_write_error_reaches_the_caller(tmp_path):
    # a pipe whose reader is gone: the writer learns it (SIGPIPE ignored)
    r, w = os.pipe()
    os.close(r)
    run = subprocess.run([TOOL, "x"], stdout=w,
                         preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    os.close(w)
    assert run.returncode == 3
