"""The launcher's set-up module: settings of --set and converter hosts."""
import pytest

import kvqServerCore as core
import velkorn_server


@pytest.mark.parametrize("pairs, name, value", [
    (["split_size=1000"], "split_size", 1000),
    (["cache_maxlen=0"], "cache_maxlen", 0),
    (["tempdir="], "tempdir", None),
    (["file_folders=/a;/b"], "file_folders", "/a;/b"),
    (["shutdown_timeout=2.5"], "shutdown_timeout", 2.5),
    ([], "log_backups", 10),
])
def test_own_settings_take_their_values(pairs, name, value):
    assert velkorn_server.apply_settings(pairs)[name] == value


@pytest.mark.parametrize("pair", [
    "split_size=0", "split_size=1.5", "cache_size=none", "ldap_sizelimit=-3",
    "cache_maxlen=-1", "no_such_setting=1", "split_size=abc",
])
def test_bad_settings_are_refused(pair):
    with pytest.raises(ValueError):
        velkorn_server.apply_settings([pair])


def test_a_thread_setting_becomes_the_class_attribute(monkeypatch):
    monkeypatch.setattr(core.VelkornWorkerThread, "upload_idle_timeout",
                        core.VelkornWorkerThread.upload_idle_timeout)
    velkorn_server.apply_settings(["upload_idle_timeout=7"])
    assert core.VelkornWorkerThread.upload_idle_timeout == 7


def test_converter_hosts_keep_their_order_and_isolation():
    q = velkorn_server.converter_hosts(["a:1", "b:2, Isolated", "c:3,other"])
    assert [q.get_nowait() for _ in range(3)] == [("a:1", False), ("b:2", True), ("c:3", False)]
    assert q.empty()


# The settings table (vk/settings.h) against docs/administration.md: its
# section "Settings of the server program" shows every row as it is, and
# every setting the other sections name for --set is a row.
import os
import re

DOC = os.path.join(os.environ.get("VK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", ".."),
                   "docs", "administration.md")


def doc_text():
    with open(DOC, encoding="utf-8") as f:
        return f.read()


def section(text, title):
    m = re.search(r"^## %s\n(.*?)(?=^## )" % re.escape(title), text, re.S | re.M)
    assert m, "no section %r in administration.md" % title
    return m.group(1)


def row_text(r):
    return "| `%s` | %s | %s | %s | %s | %s |" % (r["name"], r["owner"], r["type"], r["default"], r["bounds"],
                                                r["meaning"])


def test_the_documented_table_is_the_settings_table():
    documented = [line for line in section(doc_text(), "Settings of the server program").splitlines()
                  if line.startswith("| `")]
    expected = [row_text(r) for r in core.settings()]
    missing = [line for line in expected if line not in documented]
    extra = [line for line in documented if line not in expected]
    assert not missing and not extra, (
        "docs/administration.md, 'Settings of the server program', differs from vk/settings.h:\n"
        "rows to write there:\n  %s\nrows without a setting:\n  %s" % ("\n  ".join(missing), "\n  ".join(extra)))
    assert documented == expected, "rows in another order than vk/settings.h"


def test_every_setting_the_documents_name_for_set_is_a_row():
    text = doc_text()
    names = set(re.findall(r"--set ([a-z_]+)=", text))
    # tables of sections that give their settings as --set NAME=VALUE: the
    # names in the first cell of each row
    for title in ("File delivery settings", "Upload settings", "Limits against hostile clients"):
        body = section(text, title)
        assert "--set NAME=VALUE" in body, title
        for line in body.splitlines():
            if line.startswith("| `"):
                names.update(re.findall(r"`([a-z_]+)`", line.split("|")[1]))
    rows = {r["name"] for r in core.settings()}
    assert names and not names - rows, "documented for --set but not in vk/settings.h: %s" % sorted(names - rows)


def test_each_owner_class_starts_with_the_tables_default():
    owners = velkorn_server.setting_owners()
    wrong = [(r["name"], getattr(owners[r["owner_class"]], r["name"], "(none)"), r["value"])
             for r in core.settings() if r["owner_class"]
             if getattr(owners[r["owner_class"]], r["name"], object()) != r["value"]]
    assert not wrong, "class attributes that differ from their row (set again after b.settings()?): %s" % wrong


@pytest.mark.parametrize("pair, reason", [
    ("first_byte_timeout=abc", "setting first_byte_timeout: not a number: abc"),
    ("split_size=0", "setting split_size: must be at least 1: 0"),
    ("ldapdebug=2", "setting ldapdebug: must be at most 1: 2"),
    ("render_timeout=0", "setting render_timeout: must be above 0: 0"),
    ("cache_size=none", "setting cache_size: none is not allowed"),
    ("max_clients=1e3", "setting max_clients: not a whole number: 1e3"),
    ("client_timeout=nan", "setting client_timeout: not a number: nan"),
    ("queue=1", "unknown setting queue"),   # a class attribute, but no setting
])
def test_a_bad_value_has_its_one_line_reason(pair, reason):
    with pytest.raises(ValueError) as e:
        velkorn_server.apply_settings([pair])
    assert str(e.value) == reason


def test_values_take_the_type_of_their_row():
    own = velkorn_server.apply_settings(["tempdir=", "httppreviewdir=/x", "split_size=7"])
    assert own["tempdir"] is None and own["httppreviewdir"] == "/x" and own["split_size"] == 7
    try:
        velkorn_server.apply_settings(["idle_timeout=none", "queue_wait=5", "max_clients=9"])
        assert core.VelkornSocketConnector.idle_timeout is None
        assert core.VelkornDLMCheck.queue_wait == 5.0 and isinstance(core.VelkornDLMCheck.queue_wait, float)
        assert core.VelkornSocketConnector.max_clients == 9
        assert core.VelkornWorkerThread.worker_queue_wait == 1.0  # the lifecycle's setting, not the workers'
    finally:
        velkorn_server.apply_settings(["queue_wait=50", "max_clients=501"])


# The time-outs and pauses that tests shorten are rows like any other: --set
# reaches the class that reads them, and a class that reads a row it does
# not own (the workers' directory requests) starts with the row's default.
@pytest.mark.parametrize("pair, owner, value", [
    ("select_timeout=0.2", "VelkornSocketConnector", 0.2),
    ("wait_timeout=0.3", "VelkornLoginThread", 0.3),
    ("ldap_timeout=4", "VelkornLoginThread", 4.0),
    ("smtp_timeout=7.5", "VelkornWorkerThread", 7.5),
    ("checkout_lock_wait=1", "VelkornWorkerThread", 1),
    ("pagetally_timeout=9", "VelkornWorkerThread", 9),
    ("svn_timeout=3", "VelkornDLMCheck", 3.0),
    ("pass_seconds=0.25", "VelkornQueueCheck", 0.25),
    ("pool_recycle=60", "VelkornCon", 60.0),
    ("retry_pause=0", "VelkornCon", 0.0),
])
def test_time_outs_are_settings_of_their_class(monkeypatch, pair, owner, value):
    cls = velkorn_server.setting_owners()[owner]
    name = pair.partition("=")[0]
    monkeypatch.setattr(cls, name, getattr(cls, name))
    velkorn_server.apply_settings([pair])
    got = getattr(cls, name)
    assert got == value and type(got) is type(value)


def test_the_workers_directory_time_outs_start_as_the_logins():
    rows = {r["name"]: r["value"] for r in core.settings()}
    for name in ("ldap_timeout", "ldap_retry_pause"):
        assert getattr(core.VelkornWorkerThread, name) == rows[name] == getattr(core.VelkornLoginThread, name)
