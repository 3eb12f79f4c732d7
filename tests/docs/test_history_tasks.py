"""The history tasks have one list, vk/history_tasks.h: the table of
protocol.md and the server's own table of entry texts (velkorn_history)
say the same codes, names and texts, so that a task added, renamed or
reworded in one place and not the other fails here."""
import os
import re

import vkdb

HEADER = os.path.join(vkdb.SOURCE_DIR, "server", "toolkit", "include", "vk", "history_tasks.h")
PROTOCOL = os.path.join(vkdb.SOURCE_DIR, "docs", "protocol.md")


def listed():
    text = open(HEADER, encoding="utf-8").read()
    return [(int(code), name, bytes(t, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8"))
            for name, code, t in re.findall(r'X\((\w+), (\d+), "((?:[^"\\]|\\.)*)"\)', text)]


def documented():
    text = open(PROTOCOL, encoding="utf-8").read()
    section = text[text.index("\n## History tasks\n"):]
    rows = re.findall(r"^\| (\d+) \| `(\w+)` \| (.*) \|$", section, re.M)
    return [(int(code), name, t.replace("\\|", "|")) for code, name, t in rows]


def test_the_document_lists_every_task_as_the_code_does():
    tasks = listed()
    assert len(tasks) > 200 and len({c for c, _, _ in tasks}) == len(tasks)
    assert documented() == tasks


def test_the_server_writes_the_listed_texts():
    import velkorn_history
    own = {c: t for c, t in velkorn_history.HISTORY_MAP.items() if c < 900}
    assert own == {c: t for c, _, t in listed()}
