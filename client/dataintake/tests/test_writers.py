"""The shared writers against the test database, through kvq_intake_tool:
state bits with the index values that depend on them, history rows, links,
item lists, field links and grid values."""
import datetime
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_steps import Program, lines, mods  # noqa: E402,F401

import vkdb  # noqa: E402

db36 = vkdb.database_fixture(36)

# Index fields in sys_docidx_0, by id: name, type, column type
FIELDS = {1: ("f_time", 0, "VARCHAR(64)"), 2: ("f_date", 1, "DATE"), 3: ("f_dt", 12, "DATETIME"),
          4: ("f_user", 0, "VARCHAR(64)"), 5: ("f_userdt", 0, "VARCHAR(64)"), 6: ("f_none", 0, "VARCHAR(64)"),
          7: ("f_datetxt", 0, "VARCHAR(64)"), 8: ("f_c1", 0, "VARCHAR(64)"), 9: ("f_hi", 0, "VARCHAR(64)"),
          10: ("f_c3", 0, "VARCHAR(64)"), 11: ("f_p31", 0, "VARCHAR(64)"),
          20: ("Links", 0, "VARCHAR(255)"), 21: ("Liste", 3, "VARCHAR(255)"), 22: ("Wahl", 2, "VARCHAR(255)"),
          23: ("Pos", 14, "VARCHAR(255)"), 24: ("Artikel", 14, "VARCHAR(255)"), 25: ("Menge", 14, "VARCHAR(255)"),
          26: ("Raster", 13, "VARCHAR(255)"), 27: ("Kaputt", 13, "VARCHAR(255)")}
# State fields: id, name, column, bit mask, function, index field (flags 'deleted' for 12)
STATES = [(1, "Geprüft", 0, 2, 1, 1), (2, "Gebucht", 0, 4, 2, 2), (3, "Bezahlt", 0, 8, 3, 3),
          (4, "Benutzer", 0, 16, 4, 4), (5, "Signiert", 0, 32, 5, 5), (6, "Nichts", 0, 64, 0, 6),
          (7, "Datumstext", 0, 128, 2, 7), (8, "Spalte1", 1, 8, 4, 8), (9, "Hoch", 1, -2 ** 63, 4, 9),
          (10, "Spalte3", 3, 1, 4, 10), (11, "Platz31", 3, 2, 4, 11), (12, "Gelöscht", 0, 2, 4, 6)]
GRID = ('<?xml version="1.0" encoding="utf-8"?><VelkornGridConfig><columns typ="list">'
        '<item><name>P</name><fieldname>Pos</fieldname></item>'
        '<item><name>A</name><fieldname>Artikel</fieldname></item>'
        '<item><name>M</name><fieldname>Menge</fieldname></item></columns></VelkornGridConfig>')
DOC = 100
TODAY = datetime.date.today()


@pytest.fixture(scope="module")
def archive(db36):
    db36.execute("ALTER TABLE sys_doc ADD COLUMN docstate_1 BIGINT UNSIGNED NULL DEFAULT 0,"
                 " ADD COLUMN docstate_2 BIGINT UNSIGNED NULL DEFAULT 0,"
                 " ADD COLUMN docstate_3 BIGINT UNSIGNED NULL DEFAULT 0")
    db36.execute("ALTER TABLE sys_docidx_0 " + ", ".join(
        "ADD COLUMN %s %s NULL" % (vkdb.quote_name(n), t) for n, _, t in FIELDS.values()))
    for fid, (name, typ, _) in FIELDS.items():
        db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid, items, values_query)"
                     " VALUES (%s, %s, %s, 0, %s, %s)",
                     (fid, name, typ, {21: "A;c", 22: "A"}.get(fid),
                      {26: GRID, 27: "<kaputt"}.get(fid)))
    for sid, name, col, mask, func, fid in STATES:
        db36.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, addfieldid, `function`,"
                     " indexcolumnid, flags) VALUES (%s, %s, %s, %s, %s, %s, %s)",
                     (sid, name, mask, fid, func, col, "deleted" if sid == 12 else "enabled"))
    # archive 5: positions 0, 1, 2 are Geprüft, Gebucht, Spalte1; 3 to 30
    # fillers without bits; 31 is Platz31
    order = [1, 2, 8] + [100 + k for k in range(3, 31)] + [11]
    for k, sid in enumerate(order):
        if sid >= 100:
            db36.execute("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid)"
                         " VALUES (%s, 'leer', 0, 0)", (sid,))
        db36.execute("INSERT INTO sys_statefieldxs (arcid, fieldid, pos) VALUES (5, %s, %s)", (sid, k * 10))
    return db36


def reset(db, old=(0, 0, 0, 0), fields=None):
    for t in ("sys_doc", "sys_docidx_0", "sys_history", "sys_doclink"):
        db.execute("DELETE FROM %s" % t)
    db.execute("INSERT INTO sys_doc (gdocid, arcid, docstate_0, docstate_1, docstate_2, docstate_3)"
               " VALUES (%s, 5, %s, %s, %s, %s)", (DOC, *old))
    if fields:
        names = list(fields)
        db.execute("INSERT INTO sys_docidx_0 (gdocid, %s) VALUES (%s, %s)" % (
            ", ".join(vkdb.quote_name(n) for n in names), DOC, ", ".join(["%s"] * len(names))),
            [fields[n] for n in names])


def states(db):
    return list(db.query("SELECT docstate_0, docstate_1, docstate_2, docstate_3 FROM sys_doc")[0])


def values(db):
    names = [n for n, _, _ in FIELDS.values()][:11]
    rows = db.query("SELECT %s FROM sys_docidx_0" % ", ".join(vkdb.quote_name(n) for n in names))
    return {n: v for n, v in zip(names, rows[0]) if v is not None} if rows else {}


V36 = "Setzte Status (v36) idx:%s state:%s"
V35 = "Setzte Status (v35) idx:%s state:%s"


def test_state_texts(tmp_path, mods, archive):
    p = Program(tmp_path, mods, archive)
    job = p.job("[Document]\nDocID=5.%d\nBenutzer=anna\n" % DOC)
    hi = 2 ** 63
    cases = [
        # state text, old columns, old field values -> columns, lines, field values after
        ("1", (0, 0, 0, 0), {}, [1, 0, 0, 0], [V36 % (0, 1)], {}),
        ("+1", (6, 0, 0, 0), {"f_time": "t"}, [7, 0, 0, 0], [V36 % (0, 1)], {"f_time": "t"}),
        ("#1", (6, 0, 0, 0), {"f_time": "t", "f_date": TODAY}, [1, 0, 0, 0], [V36 % (0, 1)], {}),
        ("4", (0, 0, 0, 0), {}, [4, 0, 0, 0], ["Statusfeld:Gebucht", V35 % (0, 4)], {"f_date": TODAY}),
        # an unprefixed item replaces the column while the job set nothing there
        ("4", (3, 0, 0, 0), {"f_time": "t"}, [4, 0, 0, 0], ["Statusfeld:Gebucht", V35 % (0, 4)],
         {"f_date": TODAY}),
        ("0:4;1:+8", (0, 0, 0, 0), {}, [4, 8, 0, 0], [V36 % (0, 4), V36 % (1, 8)],
         {"f_date": TODAY, "f_c1": "anna"}),
        ("0:4;8", (0, 0, 0, 0), {}, [4, 8, 0, 0], [V36 % (0, 4), "Statusfeld:Spalte1", V35 % (1, 8)],
         {"f_date": TODAY, "f_c1": "anna"}),
        # "-" alone does not make the dependent fields due
        ("-2", (6, 0, 0, 0), {"f_time": "t"}, [4, 0, 0, 0], ["Statusfeld:Geprüft", V35 % (0, 2)],
         {"f_time": "t"}),
        ("0:abc", (0, 0, 0, 0), {}, [0, 0, 0, 0],
         ["Fehler: Status abc ist kein gültiger Integer. Wird übersprungen... "], {}),
        ("0:16;0:32;0:64", (0, 0, 0, 0), {}, [112, 0, 0, 0], [V36 % (0, 16), V36 % (0, 32), V36 % (0, 64)],
         {"f_user": "anna", "f_userdt": "anna *"}),
        # mended: the real new value decides; "#8;-4" clears bit 4 of a column
        # that never had it, so its field is not stamped
        ("#8;-4", (0, 0, 0, 0), {}, [0, 8, 0, 0],
         ["Statusfeld:Spalte1", V35 % (1, 8), "Statusfeld:Gebucht", V35 % (0, 4)], {"f_c1": "anna"}),
        # mended: a column the job never touched keeps its stamped field
        ("0:2", (0, 8, 0, 0), {"f_c1": "bert"}, [2, 8, 0, 0], [V36 % (0, 2)],
         {"f_c1": "bert", "f_time": "*"}),
        # mended: a changed column without dependent fields ends nothing
        ("2:1;3:1", (0, 0, 0, 0), {}, [0, 0, 1, 1], [V36 % (2, 1), V36 % (3, 1)], {"f_c3": "anna"}),
        # mended: bit 63 is bound, stored and compared as it is
        ("1:$8000000000000000", (0, 0, 0, 0), {}, [0, hi, 0, 0], [V36 % (1, "$8000000000000000")],
         {"f_hi": "anna"}),
        ("1:#0", (0, hi, 0, 0), {"f_hi": "x"}, [0, 0, 0, 0], [V36 % (1, 0)], {}),
        # mended: position 31 is bit 32 of the value
        ("4294967296", (0, 0, 0, 0), {}, [0, 0, 0, 2], ["Statusfeld:Platz31", V35 % (3, 2)], {"f_p31": "anna"}),
        ("2147483648", (0, 0, 0, 0), {}, [0, 0, 0, 0], ["Statusfeld:leer", V35 % (0, 0)], {}),
    ]
    for text, old, before, after, out_lines, fields in cases:
        reset(archive, old, before)
        rc, out, rec = p.run(job, "connect", "oldstatus", "status", text, "5", "fields")
        assert rc == 0, (text, out)
        assert lines(out)[1:] == out_lines, text
        assert states(archive) == after, text
        got = values(archive)
        for name, want in fields.items():  # "*": a stamp of the current time
            if isinstance(want, str) and want.endswith("*"):
                assert got.pop(name).startswith(want[:-1]) and want != got.get(name), text
        assert got == {k: v for k, v in fields.items() if not (isinstance(v, str) and v.endswith("*"))}, text
    # an index that is no whole number, or no column: the routine ends
    for text, why in (("x:4", "'x' ist kein gültiger Integerwert"), ("0:1;7:1", "Statusspalte 7 gibt es nicht")):
        reset(archive)
        rc, out, _ = p.run(job, "connect", "oldstatus", "status", text, "5", "fields")
        assert rc == 255
        assert lines(out)[-1] == "Fehler: Folgender Fehler ist aufgetreten: " + why
    assert states(archive) == [1, 0, 0, 0]  # what came before stays


@pytest.mark.parametrize("lang,short", [("de_DE.UTF-8", "%d.%m.%Y"), ("en_US.UTF-8", None)])
def test_stamps_follow_the_settings(tmp_path, mods, archive, lang, short):
    """The date and date-time stamps reach date fields as dates and text
    fields in the settings' short date, under either settings."""
    p = Program(tmp_path, mods, archive)
    job = p.job("[Document]\nDocID=5.%d\nBenutzer=anna\n" % DOC)
    reset(archive)
    env = dict(os.environ, LANG=lang, LC_ALL=lang)
    rc, out, _ = p.run(job, "connect", "oldstatus", "status", "0:4;0:8;0:128;0:2", "5", "fields", env=env)
    assert rc == 0, out
    got = values(archive)
    assert got["f_date"] == TODAY
    assert got["f_dt"].date() == TODAY and got["f_dt"].time() != datetime.time(0)
    if short:
        assert got["f_datetxt"] == TODAY.strftime(short)
    else:
        assert str(TODAY.year % 100) in got["f_datetxt"] and "/" in got["f_datetxt"]


def test_history_rows(tmp_path, mods, archive):
    p = Program(tmp_path, mods, archive)
    reset(archive)
    long300, exact = "x" * 300, "y" * 255
    cases = [(-1, 4, " Rechnung;2024 ", "a;b", (-1, 4, "Rechnung2024", "ab")),
             (DOC, 8, "it's", "", (DOC, 8, "it's", "")),
             (DOC, 4, long300, "", (DOC, 4, "x" * 249 + " {...}", "")),
             (DOC, 4, exact, "", (DOC, 4, exact, ""))]
    for gdocid, task, v1, v2, row in cases:
        archive.execute("DELETE FROM sys_history")
        rc, out, _ = p.run(p.job(""), "connect", "gdocid", str(gdocid), "history", str(task), v1, v2)
        assert rc == 0 and len(lines(out)) == 1
        assert archive.query("SELECT gdocid, taskid, value1, value2, userid FROM sys_history") == [row + (1,)]
        stamp = archive.query("SELECT tstamp FROM sys_history")[0][0]
        assert abs((datetime.datetime.now() - stamp).total_seconds()) < 60
    archive.execute("DELETE FROM sys_history")
    rc, out, _ = p.run(p.job(""), "connect", "gdocid", "0", "history", "4", "x", "")
    assert lines(out)[1:] == ["Fehler: WriteHistory - Es kann kein Eintrag für Docid 0 erzeugt werden!"]
    assert archive.query("SELECT COUNT(*) FROM sys_history") == [(0,)]


def test_links(tmp_path, mods, archive):
    p = Program(tmp_path, mods, archive)
    reset(archive)
    archive.execute("ALTER TABLE sys_doclink AUTO_INCREMENT = 2147483000")
    archive.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (%s, 'A')", (DOC,))
    job = p.job("[Document]\nStatStr=Import\n", name="state.job")
    links = lambda: archive.query("SELECT refname, reflink = CAST(refid AS CHAR) FROM sys_doclink"  # noqa: E731
                                  " WHERE gdocid = %s ORDER BY refid", (DOC,))
    rc, out, rec = p.run(job, "connect", "gdocid", str(DOC), "links", "A;B", str(DOC))
    assert rc == 0 and len(lines(out)) == 1
    assert links() == [("A", None), ("B", 1)]
    assert (rec["DocID"], rec["StatStr"]) == (str(DOC), "")
    assert archive.query("SELECT taskid, value1 FROM sys_history WHERE gdocid = %s ORDER BY historyid",
                         (DOC,)) == [(4, "Import"), (13, "B")]
    # again: nothing new
    archive.execute("DELETE FROM sys_history")
    rc, out, rec = p.run(p.job(""), "connect", "links", "A;B", str(DOC))
    assert links() == [("A", None), ("B", 1)]
    assert archive.query("SELECT COUNT(*) FROM sys_history") == [(0,)]
    # an empty link text still writes the state history, once
    rc, out, rec = p.run(job, "connect", "gdocid", str(DOC), "links", "", str(DOC))
    assert archive.query("SELECT taskid, value1 FROM sys_history") == [(4, "Import")]
    # ids above 2^31 (the key of this table is 32 bits; the next one is past it)
    archive.execute("ALTER TABLE sys_doclink MODIFY refid BIGINT NOT NULL AUTO_INCREMENT")
    archive.execute("ALTER TABLE sys_doclink AUTO_INCREMENT = 3000000000")
    p.run(p.job(""), "connect", "links", "C", str(DOC))
    assert archive.query("SELECT refid, reflink FROM sys_doclink WHERE refname = 'C'") == \
        [(3000000000, "3000000000")]
    rc, out, _ = p.run(p.job(""), "connect", "dellinks", "B; C", str(DOC))
    assert rc == 0
    assert links() == [("A", None)]


def test_field_items_and_links(tmp_path, mods, archive):
    p = Program(tmp_path, mods, archive)
    reset(archive, fields={"Links": "A;B"})
    items = lambda fid: archive.query("SELECT items FROM sys_addfields WHERE addfieldid = %s", (fid,))[0][0]  # noqa
    rc, out, _ = p.run(p.job(""), "connect", "gdocid", str(DOC), "items", "Liste", "b;a", "3",
                       "items", "Wahl", "x;y", "2")
    assert rc == 0 and len(lines(out)) == 1
    assert (items(21), items(22)) == ("A;c;b", 'A;"x;y"')
    # no document yet: nothing
    p.run(p.job(""), "connect", "items", "Liste", "neu", "3")
    assert items(21) == "A;c;b"

    for name in ("A", "B"):
        archive.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (%s, %s)", (DOC, name))
    before = archive.query("SELECT refid FROM sys_doclink WHERE refname = 'B'")
    rc, out, _ = p.run(p.job(""), "connect", "gdocid", str(DOC), "fieldlink", "Links", "B;C")
    assert rc == 0 and len(lines(out)) == 1
    assert [r[0] for r in archive.query("SELECT refname FROM sys_doclink ORDER BY refname")] == ["B", "C"]
    assert archive.query("SELECT refid FROM sys_doclink WHERE refname = 'B'") != before  # a new row
    # the stored value equals the new one: nothing removed, nothing added
    archive.execute("UPDATE sys_docidx_0 SET Links = 'B;C'")
    archive.execute("DELETE FROM sys_history")
    rc, out, _ = p.run(p.job(""), "connect", "gdocid", str(DOC), "fieldlink", "Links", "B;C")
    assert [r[0] for r in archive.query("SELECT refname FROM sys_doclink ORDER BY refname")] == ["B", "C"]
    assert archive.query("SELECT COUNT(*) FROM sys_history") == [(0,)]
    # a failing statement: its line, nothing else
    archive.execute("RENAME TABLE sys_doclink TO sys_doclink_away")
    try:
        rc, out, _ = p.run(p.job(""), "connect", "gdocid", str(DOC), "fieldlink", "Links", "D")
        assert rc == 0
        assert lines(out)[-1].startswith("Fehler beim Erzeugen einer Zusatzfeldverknüpfung")
    finally:
        archive.execute("RENAME TABLE sys_doclink_away TO sys_doclink")


def test_grid_values(tmp_path, mods, archive):
    p = Program(tmp_path, mods, archive)
    cases = [
        # fields of the job -> names and values after the split, console lines
        ([("Raster", "Pos;Artikel|2;Stift|1;Block")],
         [("Raster", ""), ("Pos", "2;1"), ("Artikel", "Stift;Block"), ("Menge", "")], []),
        ([("Raster", "Pos;Artikel|;Stift|1;Block"), ("Titel", "x")],
         [("Raster", ""), ("Titel", "x"), ("Pos", ";;1"), ("Artikel", "Stift;Block"), ("Menge", "")], []),
        ([("Pos", "9"), ("Raster", "Pos;Fremd|1;x||2;y")],
         [("Pos", "9;1;2"), ("Raster", ""), ("Artikel", ""), ("Menge", "")], []),
        ([("Raster", " #delete# ")],
         [("Raster", ""), ("Pos", "#delete#"), ("Artikel", "#delete#"), ("Menge", "#delete#")], []),
        # a short row: the message, the grid keeps its value, filled cells stay
        ([("Raster", "Pos;Artikel|1;Stift|2")],
         [("Raster", "Pos;Artikel|1;Stift|2"), ("Pos", "1"), ("Artikel", "Stift"), ("Menge", "")],
         ["Es hat einen Fehler beim Lesen des Gridfeldes Raster gegeben"]),
        ([("Kaputt", "Pos|1"), ("Liste", "a"), ("Raster", "  ")],
         [("Kaputt", "Pos|1"), ("Liste", "a"), ("Raster", "")],
         ["Es hat einen Fehler beim Lesen des Gridfeldes Kaputt gegeben"]),
    ]
    for given, after, out_lines in cases:
        body = "[Zusatzfelder]\nFelder=%d\n" % len(given) + "".join(
            "ZusFeld%d=%s\nZusWert%d=%s\n" % (i + 1, n, i + 1, v) for i, (n, v) in enumerate(given))
        rc, out, rec = p.run(p.job(body), "connect", "gdocid", str(DOC), "grid")
        assert rc == 0, out
        assert lines(out)[1:] == out_lines, given
        assert list(zip(rec["ZusFeld"], rec["ZusWert"])) == after, given


def test_full_text_limit_of_the_server(tmp_path, mods, archive):
    """The server's own max_allowed_packet is read (no fallback line); a text
    below it stays whole, also with multi-byte characters."""
    p = Program(tmp_path, mods, archive)
    limit = int(archive.query("SHOW VARIABLES LIKE 'max_allowed_packet'")[0][1])
    text = "Grüße € 𝄞\n" * 1000
    (tmp_path / "t.txt").write_text(text, encoding="utf-8")
    rc, out, rec = p.run(p.job(""), "connect", "trim", "0", str(tmp_path / "t.txt"))
    assert rc == 0 and lines(out)[1:] == []
    assert rec["trimmed"] == text and limit > len(text.encode("utf-8"))
    # an injected limit just above the text's bytes plus the margin cuts it
    size = len(text.encode("utf-8"))
    rc, out, rec = p.run(p.job(""), "connect", "trim", str(size + size // 3), str(tmp_path / "t.txt"))
    cut = rec["trimmed"]
    assert text.startswith(cut) and len(cut.encode("utf-8")) < size + size // 3 - (size + size // 3) // 4
