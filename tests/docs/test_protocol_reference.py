"""The protocol reference (docs/protocol.md) and the server agree: every
request type a client can send has its section, and every documented one is
served."""
import os
import re

import pytest

import vkdb

DOC = os.path.join(vkdb.SOURCE_DIR, "docs", "protocol.md")
# Served by the connector itself, before any worker.
CONNECTOR = {"reqAuthenticate", "reqHeartBeat", "reqQueueCount", "reqDisconnectUser", "reqPredictClass"}


@pytest.fixture(scope="module")
def served():
    import kvqServerCore
    return {t for t in kvqServerCore.VelkornWorkerThread.handlers if t.startswith("req")} | CONNECTOR


def documented():
    text = open(DOC, encoding="utf-8").read()
    return re.findall(r"^#{3,4} `(req\w+)`", text, re.M)


def test_every_served_request_type_is_documented_once(served):
    names = documented()
    assert sorted(served - set(names)) == [], "served but not documented"
    assert sorted(set(names) - served) == [], "documented but not served"
    assert sorted(n for n in set(names) if names.count(n) > 1) == [], "documented twice"
