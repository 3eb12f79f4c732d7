"""The server core's lines written beside logging: the same lines, in the
same files and rotation, and logging's own way whenever anything else
listens."""
import os
import re
import subprocess
import sys

import pytest

STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ")

# Runs in a process of its own: sets logging up as a server process does,
# then writes lines from the core (a connector made without certificates
# logs a WARNING and a DEBUG line) and the same WARNING from Python.
SCRIPT = r'''
import logging, os, sys, types
import velkorn_server, kvqServerCore as core
folder, journal, extra, rounds, size = sys.argv[1], sys.argv[2] == "1", sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
velkorn_server.setup_logging("DEBUG", os.path.join(folder, "log"), log_max_bytes=size, log_backups=200,
                             tag="P3", journal=journal)
if extra == "handler":
    logging.getLogger("Main").addHandler(logging.NullHandler())
elif extra == "filter":
    logging.getLogger().handlers[0].addFilter(lambda r: True)
made = []
plain = logging.getLogRecordFactory()
def factory(*a, **k):
    made.append(1)
    return plain(*a, **k)
logging.setLogRecordFactory(factory)
srv = types.SimpleNamespace(mypath=folder, nossl=None)
for i in range(rounds):
    core.VelkornSocketConnector(srv, "1").name
    logging.getLogger("Main.VelkornSocket").warning("Python %d – Zertifikate für Ärzte", i)
logging.setLogRecordFactory(plain)
logging.getLogger("Main.VelkornSocket").warning("Zertifikate nicht gefunden, Server arbeitet ohne SSL-Verschlüsselung")
print("records %d" % len(made), file=sys.stderr)
'''


def run(tmp_path, journal=False, extra="", rounds=1, size=1 << 20):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), "1" if journal else "0", extra, str(rounds),
                        str(size)], env=env, capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr.decode("utf-8", "replace")
    console = p.stderr.decode("utf-8").splitlines()
    records = int(console.pop().split()[1])
    return console, records


def log_lines(tmp_path):
    folder = tmp_path / "log"
    return {f.name: f.read_bytes().decode("utf-8").splitlines()
            for f in folder.iterdir() if f.name.startswith("velkorn-server.log")}


@pytest.mark.parametrize("journal", [False, True])
def test_core_lines_are_byte_for_byte_the_lines_logging_writes(tmp_path, journal):
    console, records = run(tmp_path, journal=journal)
    # the core's two lines made no record: they went beside logging
    assert records == 1, records
    ours, debug, python = console[0], console[1], console[-1]
    assert "Zertifikate nicht gefunden" in ours and "gestartet" in debug
    if journal:
        assert ours == python == ("<4>P3 Main.VelkornSocket Zertifikate nicht gefunden, Server arbeitet ohne "
                                  "SSL-Verschlüsselung")
        assert debug.startswith("<7>P3 Main.VelkornSocket gestartet ")
        assert not (tmp_path / "log" / "velkorn-server.log").exists()
        return
    assert STAMP.match(ours) and STAMP.match(debug), (ours, debug)
    assert STAMP.sub("", ours) == STAMP.sub("", python) == \
        "WARNING  P3 Main.VelkornSocket Zertifikate nicht gefunden, Server arbeitet ohne SSL-Verschlüsselung"
    assert STAMP.sub("", debug).startswith("DEBUG    P3 Main.VelkornSocket gestartet ")
    # the file has the console's lines, in their order
    assert log_lines(tmp_path)["velkorn-server.log"] == console


@pytest.mark.parametrize("extra", ["handler", "filter"])
def test_anything_else_listening_takes_logging_s_way(tmp_path, extra):
    console, records = run(tmp_path, extra=extra)
    assert records == 3, records     # the core's lines became records as well
    assert sum("Zertifikate nicht gefunden" in x for x in console) == 2
    assert log_lines(tmp_path)["velkorn-server.log"] == console


def test_core_and_python_lines_rotate_one_log_together(tmp_path):
    size = 2000
    console, _ = run(tmp_path, rounds=60, size=size)
    files = log_lines(tmp_path)
    assert len(files) > 5, sorted(files)
    written = [x for lines in files.values() for x in lines]
    # every line once, none lost to a file the other writer had rotated away
    assert sorted(written) == sorted(console)
    longest = max(len(x.encode("utf-8")) + 1 for x in written)
    for name, lines in files.items():
        n = sum(len(x.encode("utf-8")) + 1 for x in lines)
        assert n < size + longest, (name, n)
        if name != "velkorn-server.log":
            assert n >= size - longest, (name, n)
