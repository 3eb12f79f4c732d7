"""The protocol reference (docs/protocol.md) and the server agree: every
request type a client can send has its section, and every documented one is
a row of the request-type table (vk/reqtypes.h) that somebody serves."""
import os
import re

import pytest

import vkdb

DOC = os.path.join(vkdb.SOURCE_DIR, "docs", "protocol.md")


@pytest.fixture(scope="module")
def rows():
    import kvqServerCore
    return {r["name"]: r for r in kvqServerCore.request_types()}


def documented():
    text = open(DOC, encoding="utf-8").read()
    return re.findall(r"^#{3,4} `(req\w+)`", text, re.M)


def section(name):
    text = open(DOC, encoding="utf-8").read()
    m = re.search(r"^#{3,4} `%s`\n(.*?)(?=^#)" % re.escape(name), text, re.S | re.M)
    return m.group(1) if m else ""


def test_every_served_request_type_is_documented_once(rows):
    names = documented()
    served = {n for n, r in rows.items() if r["handler"] != "none" and r["kind"] != "internal"}
    assert sorted(served - set(names)) == [], "served but not documented"
    assert sorted(set(names) - set(rows)) == [], "documented but no row of vk/reqtypes.h"
    assert sorted(n for n in set(names) if names.count(n) > 1) == [], "documented twice"


def test_a_documented_type_that_nobody_serves_says_so(rows):
    # the connector takes such a type (an upload hands its connection over),
    # and the client learns from its section that no answer but an error comes
    unserved = [n for n in documented() if rows[n]["handler"] == "none"]
    assert unserved, "the reference documents no unserved type any more: drop this test"
    for n in unserved:
        assert "no handler serves it" in section(n), n
