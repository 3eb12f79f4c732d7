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
