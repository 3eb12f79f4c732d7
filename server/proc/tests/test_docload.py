"""Loading documents (both layouts), history, annotation layers and expiry
dates against the real database."""
import datetime
import threading

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)
from test_fields import grid_xml
from test_users import Flaky

D = datetime.datetime


def grid_with_date():
    g = vd.VelkornGridConfig()
    for name, field, ctype in (("A", "add_ga", 0), ("B", "add_gb", 1)):
        c = vd.VelkornColumnConfig()
        c.name, c.fieldname, c.columntype = name, field, ctype
        g.columns.append(c)
    import velkorn_xml
    return velkorn_xml.object_to_xml(g)


@pytest.fixture(scope="module")
def lib36():
    db = vkdb.fresh_database(36, "docload36")
    x = db.execute
    x("INSERT INTO sys_arc (arcid, arcname, tblname, storageid, duration, `interval`) VALUES"
      " (100, 'Rechnungen', 'rech', 3, 1, 'm'), (101, 'Ohne', 'ohne', 0, NULL, NULL)")
    x("INSERT INTO sys_user (userid, username, flags) VALUES (5, 'anna', 'enabled'), (1, 'admin', 'enabled')")
    x("ALTER TABLE sys_doc ADD COLUMN docstate_1 BIGINT UNSIGNED NULL DEFAULT 0,"
      " ADD COLUMN docstate_3 BIGINT UNSIGNED NULL DEFAULT 0")
    x("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_ga VARCHAR(4096) NULL,"
      " ADD COLUMN add_3 BIGINT NULL")
    x("ALTER TABLE sys_docidx_1 ADD COLUMN add_2 DATETIME NULL, ADD COLUMN add_gb VARCHAR(4096) NULL,"
      " ADD COLUMN add_5 VARCHAR(255) NULL")
    fields = [(1, "add_1", "Art", 11, "Kurz;Lang", None, 0), (2, "add_2", "Frist", 12, None, None, 1),
              (3, "add_3", "Tabelle", 13, None, grid_with_date(), 0), (4, "add_4", "Fehlt", 0, None, None, 0),
              (5, "add_5", "Leer", 0, None, None, 1)]
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, values_query,"
                    " indextableid) VALUES (%s, %s, %s, %s, %s, %s, %s)", fields)
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (100, %s, %s, 'read')",
                    [(f[0], f[0]) for f in fields])
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES"
      " (1, 'Erledigt', 2, 0, 'enabled')")
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, pos, rights) VALUES (100, 1, 1, 'read')")
    yield db
    db.drop()


def add_doc(db, gdocid, **cols):
    cols = dict(dict(arcid=100, userid=5, docdate=D(2023, 1, 31), docname="Rechnung"), **cols)
    for t in ("sys_doc", "sys_docidx_0", "sys_docidx_1"):
        db.execute("DELETE FROM %s WHERE gdocid = %%s" % t, (gdocid,))
    names = ", ".join("`%s`" % k for k in cols)
    db.execute("INSERT INTO sys_doc (gdocid, %s) VALUES (%%s, %s)" % (names, ", ".join(["%s"] * len(cols))),
               [gdocid] + list(cols.values()))


@pytest.fixture
def proc(profiles, lib36):
    cons = profiles(("haupt", lib36.name, 36))
    cons.main.bind_tables()
    cons.main.archive_rs = "RevSafe"
    return p.VelkornDocProcessing(cons, name="W1")


# ------------------------------------------------------------------ dispatch and level words

@pytest.mark.parametrize("version,loader", [(3, "35"), (35, "35"), ("3.0", "35"), (36, "36"), (40, None),
                                            (37, None), ("36", None), (35.0, "35")])
def test_dispatch_on_the_schema_version(proc, version, loader, monkeypatch):
    proc.version = version
    doc = vd.VelkornDocument()
    flaky = Flaky(proc.db["main"], times=0)
    proc.db["main"] = flaky
    result = proc.load(doc, 999999, ["base"])
    assert result is None
    if loader is None:
        assert flaky.statements == []
    elif loader == "36":
        assert "sys_doc" in flaky.statements[0]
    else:
        assert "sys_gdocid" in flaky.statements[0]


@pytest.mark.parametrize("level,base,text,links,items", [
    ("base;text", True, True, False, True),
    ("textfields", False, True, False, True),
    (["complete", "no_items"], True, True, True, True),
    ("completely", True, True, True, True),
    (["base", "no_items"], True, False, False, False),
])
def test_level_words(proc, lib36, level, base, text, links, items):
    add_doc(lib36, 1001)
    try:
        lib36.execute("INSERT INTO sys_doctxt (gdocid, doctxt, doctags) VALUES (1001, 'voll', 'a\\nb')")
        lib36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (1001, 'L1')")
        doc = vd.VelkornDocument()
        assert proc.load(doc, 1001, level) is True
        assert (doc.arcid == 100) is base
        assert (doc.tags == ["a", "b"]) is text
        assert (doc.links == ["L1"]) is links
        if base:
            assert (doc.fields["add_1"].items == ["Kurz", "Lang"]) is items
    finally:
        for t in ("sys_doc", "sys_doctxt", "sys_doclink"):
            lib36.execute("DELETE FROM %s WHERE gdocid = 1001" % t)


def test_default_levels_stay_the_default(proc, lib36):
    add_doc(lib36, 1002)
    lib36.execute("INSERT INTO sys_timer (gdocid, userid_work, `status`) VALUES (1002, 5, 0)")
    lib36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (1002, 'L2')")
    for level in ([], None, "", False):
        doc = vd.VelkornDocument()
        assert proc.load(doc, 1002, level) is True
        assert (doc.links, doc.workflows, doc.arcid) == (["L2"], [], 100)
    complete = vd.VelkornDocument()
    assert proc.load(complete, 1002, "complete") is True and len(complete.workflows) == 1
    doc = vd.VelkornDocument()
    assert proc.load(doc, 1002) is True
    assert doc.workflows == [] and doc.links == ["L2"]      # the shared default gained no word
    doc = vd.VelkornDocument()
    doc.profile = "fremd"
    with pytest.raises(KeyError):
        proc.load(doc, 1002)
    with pytest.raises(TypeError):
        proc.load(vd.VelkornDocument(), 1002, 5)


# ------------------------------------------------------------------ schema 36: base, paths, fields

def test_base_and_paths(proc, lib36, logs):
    add_doc(lib36, 2001, userid=None, docloc="C:\\Daten\\revsafe\\x\0y.pdf", oriloc="", filename="a\0b",
            checkout=7, docstate_0=4, docstate_1=None, docstate_3=9, expired=D(2030, 1, 1), expired_setby=3)
    add_doc(lib36, 2002, userid=42, docloc="/srv/revsafex/y", filetype=None, arcid=101, checkout=0)
    lib36.execute("INSERT INTO sys_timer (gdocid, userid_work, `status`) VALUES (2001, 5, 0), (2002, 5, 4)")
    lib36.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (2001, 3), (2001, 12)")
    lib36.execute("INSERT INTO sys_abo (gdocid, userid) VALUES (2001, 5), (2001, 9)")
    doc = vd.VelkornDocument()
    doc.gdocid = 17            # a loader replaces an id already set
    assert proc.load(doc, "2001", ["base", "paths"]) is True
    assert doc.gdocid == 2001 and doc.profile == "haupt"
    assert (doc.userid, doc.user, doc.title, doc.archive, doc.storageid) == (0, "System", "Rechnung", "Rechnungen", 3)
    assert (doc.is_revisionsave, doc.is_checkout, doc.checkout_userid) == (True, True, 7)
    assert doc.states == {0: 5, 1: 0} and doc.in_resub is True      # state words stop at the gap
    assert (doc.symlinks, doc.abo_userid) == ("3;12", "5;9")
    assert (doc.expired, doc.expired_setby) == (D(2030, 1, 1), 3)
    assert (doc.docloc, doc.filename, doc.filetype) == ("C:\\Daten\\revsafe\\xy.pdf", "a\0b", ".pdf")
    assert list(doc.fields)[:1] == ["add_1"]
    other = vd.VelkornDocument()
    assert proc.load(other, 2002, ["base", "paths"]) is True
    assert (other.user, other.is_revisionsave, other.in_resub, other.is_checkout, other.filetype) == \
        (None, False, False, False, "")
    # the write-once rule still holds for every other assignment
    other.gdocid = 5
    assert other.gdocid == 2002
    assert proc.load(vd.VelkornDocument(), 999) is None
    assert "W1" not in logs.text and "kein Dokument mit der ID [999] gefunden" in logs.text


def test_row_read_along_by_another_statement(proc, lib36):
    # A caller (the rights check) reads the document row within its own
    # statement; the load takes it only when it is of its shape and of the
    # document asked for, and then gives the same document without reading
    # the row again.
    add_doc(lib36, 2005, docloc="C:\\Daten\\revsafe\\a.pdf", checkout=7, docstate_0=1, expired=D(2030, 1, 1))
    add_doc(lib36, 2006, arcid=101, docname="Andere")
    lib36.execute("DELETE FROM sys_symlink WHERE gdocid = 2005")  # a second run
    lib36.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (2005, 3)")
    import velkorn_xml
    assert proc.row_statement("", base=True) == proc.row_statement("haupt")
    token, columns, joins = proc.row_statement("haupt")
    assert proc.row_statement("haupt", base=False)[0] != token
    # a load of more than the row and its values reads every row itself, in
    # one snapshot; the values' statement reads the row along and compares
    assert proc.row_statement("haupt", level=["base", "paths"]) == proc.row_statement("haupt")
    assert proc.row_statement("haupt", level=["base", "paths", "fields"]) == proc.row_statement("haupt")
    assert proc.row_statement("haupt", level=["paths"]) == proc.row_statement("haupt", base=False)
    for level in (["fields"], ["paths", "fields"], [], ["complete"], ["paths", "links"], ["base", "fields", "text"]):
        assert proc.row_statement("haupt", level=level) is None, level

    def row_of(gdocid):
        st = "select 1, %s from sys_doc d%s where d.gdocid = :g" % (columns, joins)
        return tuple(proc.db["main"].execute(st, {"g": gdocid}).fetchone())[1:]

    def loaded(row=None):
        doc = vd.VelkornDocument()
        flaky = Flaky(proc.db["main"], times=0)
        proc.db["main"], real = flaky, proc.db["main"]
        try:
            assert proc.load(doc, 2005, ["base", "paths"], row=row) is True
        finally:
            proc.db["main"] = real
        return doc, [st for st in flaky.statements if "d.docdate" in st]

    plain, statements = loaded()
    assert len(statements) == 1
    want = velkorn_xml.object_to_xml(plain)
    along, statements = loaded((token, row_of(2005)))
    assert statements == [] and velkorn_xml.object_to_xml(along) == want
    assert along.symlinks == "3" and along.is_checkout is True and len(along.fields) == 5
    # another document's row, another shape, a row cut short: read again
    for row in ((token, row_of(2006)), (token + 1000, row_of(2005)), (token, row_of(2005)[:-1]), ("x", None)):
        doc, statements = loaded(row)
        assert len(statements) == 1 and velkorn_xml.object_to_xml(doc) == want
    # a row given to a load of more levels is not taken: read with the rest
    stale = list(row_of(2005))
    stale[4] = "Vorher"
    doc = vd.VelkornDocument()
    assert proc.load(doc, 2005, ["base", "paths", "text"], row=(token, tuple(stale))) is True
    assert doc.title == plain.title != "Vorher"


class Meddling:
    """The load's connection; before the statement that reads the index
    values, `meddle` commits a change on another connection (a save or a
    deletion between the load's statements).  Counts the transactions the
    load opens."""

    def __init__(self, real, meddle):
        self.real, self.meddle, self.begun, self.statements = real, meddle, 0, []

    def execute(self, st, *args, **kwargs):
        self.statements.append(str(st))
        if self.meddle and "sys_docidx_0`.`add_1" in str(st):
            meddle, self.meddle = self.meddle, None
            meddle()
        return self.real.execute(st, *args, **kwargs)

    def begin(self):
        self.begun += 1
        return self.real.begin()

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_row_and_values_come_from_one_state_of_the_document(proc, lib36, logs):
    # The row and the index values are read by two statements without a
    # transaction; a save or deletion committed between them makes the load
    # read all again in one snapshot, never a row of before with values of
    # after (or a row without its values).
    def fresh():
        # a fixed change time: by default the row takes the clock's second,
        # and a row read before a second fresh() would then differ from it
        add_doc(lib36, 2010, docname="Vorher", modified=D(2023, 1, 31, 9, 0))
        lib36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (2010, 'alt')")
        lib36.execute("DELETE FROM sys_symlink WHERE gdocid = 2010")
        lib36.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (2010, 3)")

    def save():
        # the link goes too: what the first pass set from it must not stay
        lib36.execute("UPDATE sys_doc SET docname = 'Nachher' WHERE gdocid = 2010")
        lib36.execute("UPDATE sys_docidx_0 SET add_1 = 'neu' WHERE gdocid = 2010")
        lib36.execute("DELETE FROM sys_symlink WHERE gdocid = 2010")

    def delete():
        for t in ("sys_doc", "sys_docidx_0"):
            lib36.execute("DELETE FROM %s WHERE gdocid = 2010" % t)

    token, columns, joins = proc.row_statement("haupt")
    levels = ["base", "paths", "fields"]
    real = proc.db["main"]
    for meddle, want, begun in ((None, ("Vorher", "alt", "3"), 0), (save, ("Nachher", "neu", ""), 1),
                                (delete, None, 1)):
        fresh()
        row = tuple(real.execute("select %s from sys_doc d%s where d.gdocid = :g" % (columns, joins),
                                 {"g": 2010}).fetchone())
        for given in (None, (token, row)):
            fresh()
            proc.db["main"] = proc.db["haupt"] = conn = Meddling(real, meddle)
            doc = vd.VelkornDocument()
            try:
                ok = proc.load(doc, 2010, levels, row=given)
            finally:
                proc.db["main"] = proc.db["haupt"] = real
            case = (meddle and meddle.__name__, given is not None)
            if want is None:
                assert ok is None, case
                assert "kein Dokument mit der ID [2010] gefunden" in logs.text
            else:
                assert ok is True, case
                assert (doc.title, doc.fields["add_1"].value, doc.symlinks) == want, case
            assert conn.begun == begun, case
            # the row is read by the values' statement (a given row not again), once
            # more in the snapshot
            reads = [st for st in conn.statements if "d.docdate" in st]
            assert len(reads) == (1 if given else 2) + begun, case


def test_links_and_subscriptions_beyond_the_servers_text_limit(proc, lib36):
    add_doc(lib36, 2003)
    lib36.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (2003, 3), (2003, 12), (2003, 40)")
    lib36.execute("INSERT INTO sys_abo (gdocid, userid) VALUES (2003, 5), (2003, 9), (2003, 11)")
    con = proc.db["main"]
    con.execute(p.sql.Statement("SET SESSION group_concat_max_len = 4", {}))
    try:
        doc = vd.VelkornDocument()
        assert proc.load(doc, 2003, ["base"]) is True
    finally:
        con.execute(p.sql.Statement("SET SESSION group_concat_max_len = DEFAULT", {}))
    assert (doc.symlinks, doc.abo_userid) == ("3;12;40", "5;9;11")


def test_field_values_and_grid(proc, lib36, logs):
    add_doc(lib36, 3001)
    lib36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_ga, add_3) VALUES (3001, 'Kurz', '1;2;3', 77)")
    lib36.execute("INSERT INTO sys_docidx_1 (gdocid, add_2, add_gb, add_5) VALUES"
                  " (3001, '2024-02-29', '3.4.2021;2021-04-03;31.02.2021', NULL)")
    lib36.execute("UPDATE sys_doc SET docstate_0 = 2 WHERE gdocid = 3001")
    calls = []

    def record(profile, fid, text):
        calls.append((profile, fid, text, lock.locked()))
        return "G:" + text

    lock = threading.Lock()
    proc.gridfunc, proc.gridfieldlock = record, lock
    doc = vd.VelkornDocument()
    doc.fields = None
    assert proc.load(doc, 3001, ["base", "fields"], logid="L") is True
    text = "add_ga;add_gb|1;2021-04-03|2;2021-04-03|3;31.02.2021"
    f = doc.fields
    assert (f["add_1"].value, f["add_2"].value, f["add_5"].value) == ("Kurz", D(2024, 2, 29), None)
    assert (f["add_3"].value, f["add_3"].oldvalue) == ("G:" + text, text)
    assert calls == [("haupt", 3, text, True)] and not lock.locked()
    assert "31.02.2021" in logs.text and doc.statefields["Erledigt"].value is True

    def boom(*a):
        raise RuntimeError("dll")

    proc.gridfunc = boom
    doc = vd.VelkornDocument()
    assert proc.load(doc, 3001, ["base", "fields"], logid="L") is True
    assert doc.fields["add_3"].value == doc.fields["add_3"].oldvalue == text
    assert "L Fehler bei kvqGridField64.dll Aufruf" in logs.text
    assert lock.acquire(blocking=False)
    lock.release()


def test_grid_with_missing_column_and_gridcolumns(proc, lib36):
    add_doc(lib36, 3002)
    lib36.execute("INSERT INTO sys_docidx_0 (gdocid, add_ga) VALUES (3002, '1;2')")
    doc = vd.VelkornDocument()
    assert proc.load(doc, 3002, ["base", "fields"], with_gridcolumns=True) is True
    assert doc.fields["add_3"].value == "add_ga;add_gb|1;|2;"
    assert doc.fields["add_ga"].type == 14 and doc.fields["add_ga"].value == "1;2"
    add_doc(lib36, 3003)
    doc = vd.VelkornDocument()
    proc.load(doc, 3003, ["base", "fields"])
    assert doc.fields["add_3"].value == "add_ga;add_gb"


def test_definitions_built_again_or_copied_give_the_same_document(proc, lib36):
    """A load copies the definitions it built for the same definition rows
    before: the copy writes the same bytes as the first build, shares
    nothing a caller may change, and a changed row is seen at once."""
    import gc
    import velkorn_xml
    x = lib36.execute
    x("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (102, 'Kopien', 'kop')")
    cur = lib36.conn.cursor()
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, description)"
                    " VALUES (%s, %s, %s, %s, %s, %s)",
                    [(20, "add_20", 'Größe <&> "x"', 11, "ä;<b>;&amp;;", "Zeile\r\nzwei\t"),
                     (21, "add_21", "Leer", 0, "", None)])
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES"
                    " (102, %s, %s, %s, %s, %s)",
                    [(20, 0, 0, 1, "read,write"), (20, 5, 0, 1, "read"), (1, 0, 0, 2, "read"),
                     (3, 0, 0, 3, "read"), (21, 0, 7, 4, "")])
    try:
        add_doc(lib36, 3010, arcid=102)
        x("INSERT INTO sys_docidx_0 (gdocid, add_1, add_ga) VALUES (3010, 'Kurz', 'ü;<;&')")
        x("INSERT INTO sys_docidx_1 (gdocid, add_gb) VALUES (3010, '1.2.2020;;3.4.2021')")
        for level, gridcolumns in ((["base", "paths", "fields"], False), (["base", "no_items"], False),
                                   (["base", "fields"], True)):
            def change(doc):
                # what a caller does with the document it got
                f = doc.fields["add_20"]
                f.items.append("neu")
                f.rights.add(vd.VelkornFieldRight())
                f.rights._rights[0].userid = 99
                f.value = "geändert"
                doc.fields["add_3"].values_query.columns.append(vd.VelkornColumnConfig())
                doc.fields.pop("add_1", None)

            first = vd.VelkornDocument()
            assert proc.load(first, 3010, level, with_gridcolumns=gridcolumns) is True
            built = velkorn_xml.object_to_xml(first)
            change(first)
            for _ in range(2):
                again = vd.VelkornDocument()
                assert proc.load(again, 3010, level, with_gridcolumns=gridcolumns) is True
                assert velkorn_xml.object_to_xml(again) == built
                change(again)
        x("UPDATE sys_addfields SET displayname = 'Neu' WHERE addfieldid = 20")
        doc = vd.VelkornDocument()
        proc.load(doc, 3010, ["base"])
        assert doc.fields["add_20"].name == "Neu"
        # copies count as live fields while they live, and no longer after
        del first, again, doc
        gc.collect()
        before = vd.VelkornAddfield.count
        docs = [vd.VelkornDocument() for _ in range(3)]
        for d in docs:
            proc.load(d, 3010, ["base"])
        assert vd.VelkornAddfield.count == before + 3 * len(docs[0].fields)
        del docs, d
        gc.collect()
        assert vd.VelkornAddfield.count == before
    finally:
        x("DELETE FROM sys_addfieldxs WHERE arcid = 102")
        x("DELETE FROM sys_addfields WHERE addfieldid IN (20, 21)")
        x("DELETE FROM sys_arc WHERE arcid = 102")


def test_failures_of_the_current_layout(proc, lib36, logs):
    add_doc(lib36, 3004)
    proc.db["main"] = Flaky(proc.db["main"], times=2, marker="sys_docidx")
    with pytest.raises(velkorn_errors.LoadDocumentFromDatabaseError) as e:
        proc.load(vd.VelkornDocument(), 3004, ["base", "fields"], logid="L")
    assert e.value.gdocid == 3004
    assert "L Das Dokument [3004] konnte nicht geladen werden" in logs.text
    with pytest.raises(ValueError):
        proc.load(vd.VelkornDocument(), "x1", ["base"])


# ------------------------------------------------------------------ texts, links, records

def reference_clean(text, keep_cr):
    drop = [*range(0, 9), 11, 12, *range(14, 32), *range(127, 160)] + ([] if keep_cr else [13])
    return text.replace("\f", "\n").translate(dict.fromkeys(drop))


@pytest.mark.parametrize("text", [
    "plain ascii, nothing to drop",
    "\fS1\fS2\x01\t\r\n\x0b\x1f\x7f end",
    "Größe ü\x85\x9f\xa0é\r\f",
    "€ und \u2028 und \ufffd\x00\x0c",
    "emoji 😀\f\x9c and 𝄞\r\n",
    "".join(chr(c) for c in range(0, 400)),
])
def test_texts_are_cleaned_as_by_translate(proc, lib36, text):
    add_doc(lib36, 4002)
    lib36.execute("DELETE FROM sys_doctxt WHERE gdocid = 4002")
    lib36.execute("INSERT INTO sys_doctxt (gdocid, doctxt, doctags, fieldtxt, annotxt) VALUES"
                  " (4002, %s, %s, %s, %s)", (text, text, text, text))
    doc = vd.VelkornDocument()
    assert proc.load(doc, 4002, ["base", "text"]) is True
    assert doc.fulltxt == reference_clean(text, True)
    assert doc.doctags == doc.fieldtxt == doc.annotxt == reference_clean(text, False)


def test_texts_links_and_records(proc, lib36):
    add_doc(lib36, 4001)
    lib36.execute("INSERT INTO sys_doctxt (gdocid, doctxt, doctags, fieldtxt, annotxt) VALUES"
                  " (4001, %s, %s, %s, '')", ("S1\fS2\x01\t\r", "a\r\nb\n\nc\x7f", "f\r\x02"))
    lib36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (4001, 'X'), (4001, 'Y')")
    lib36.execute("INSERT INTO sys_com (gdocid, userid, tstamp, `comment`) VALUES"
                  " (4001, 5, '2020-01-01', 'alt'), (4001, 5, '2021-01-01', 'neu')")
    lib36.execute("INSERT INTO sys_timer (gdocid, userid_work, `status`, info) VALUES (4001, 5, 1, 'offen'),"
                  " (4001, 5, 5, 'fertig')")
    lib36.execute("INSERT INTO sys_svn (gdocid, svn_link, svn_version) VALUES (4001, 'l2', 2), (4001, 'l1', 1)")
    lib36.execute("INSERT INTO sys_sap (gdocid, contrep, `version`) VALUES (4001, 'R', '1')")
    doc = vd.VelkornDocument()
    doc.tags.append("b")
    assert proc.load(doc, 4001, ["text", "links"]) is True
    assert doc.fulltxt == "S1\nS2\t\r"
    assert (doc.doctags, doc.tags, doc.fieldtxt, doc.annotxt) == ("a\nb\n\nc", ["b", "a", "", "c"], "f", "")
    proc.load(doc, 4001, ["links"])
    assert doc.links == ["X", "Y"]
    doc = vd.VelkornDocument()
    assert proc.load(doc, 4001, "complete") is True
    assert doc.ftx.text == "S1\fS2\x01\t\r" and doc.fulltxt == ""
    assert [c.comment for c in doc.commentary] == ["neu", "alt"]
    assert [w.info for w in doc.workflows] == ["offen"] and doc.workflows[0].gdocid == 4001
    assert [s.svn_link for s in doc.svn_history] == ["l1", "l2"]
    assert [(s.sap_contrep, s.sap_version, s.gdocid) for s in doc.sap] == [("R", "1", 4001)]
    proc.load(doc, 4001, ["commentary"])
    assert len(doc.commentary) == 4         # appended, not replaced


# ------------------------------------------------------------------ history

def test_write_history(proc, lib36, logs):
    add_doc(lib36, 5001)
    add_doc(lib36, 5002)
    long = "x" * 70000
    e1 = vd.VelkornHistory(taskid=10, value1=["a", "b"], value2=5, value3=long)
    e2 = vd.VelkornHistory(gdocid=5001)            # no taskid
    e3 = vd.VelkornHistory(gdocid=0, taskid=11, userid=5)
    entries = [e2, e1, "kein Eintrag"]
    assert proc.write_history(history=entries, gdocid="5001;5002", logid="L") is False
    assert len(entries) == 3
    assert (e1.userid, e1.value1, e1.value2, len(e1.value3)) == (1, "a;b", "5", 70000)
    rows = lib36.query("SELECT gdocid, userid, taskid, value1, value2, CHAR_LENGTH(value3) FROM sys_history"
                       " WHERE taskid = 10 ORDER BY gdocid")
    assert rows == [(5001, 1, 10, "a;b", "5", 65536), (5002, 1, 10, "a;b", "5", 65536)]
    assert lib36.query("SELECT modified_userid FROM sys_doc WHERE gdocid IN (5001, 5002)") == [(1,), (1,)]
    assert "L Fehler beim Schreiben eines History-Eintrags: keine taskid [5001]" in logs.text
    assert proc.write_history(history=e3) is True
    assert lib36.query("SELECT count(*) FROM sys_history WHERE taskid = 11 AND gdocid = 0") == [(1,)]
    assert proc.write_history(history=vd.VelkornHistory(taskid=1), logid="L") is False
    assert proc.write_history(history=[]) is True
    with pytest.raises(ValueError):
        proc.write_history(history=vd.VelkornHistory(taskid=1), gdocid="5001;")


def test_read_history(proc, lib36):
    add_doc(lib36, 6001)
    rows = [(6001, 5, D(2022, 1, 1, 10), 1), (6001, 5, D(2022, 1, 2), 2), (6001, 5, D(2022, 1, 2), 3),
            (6001, 99, D(2022, 1, 3), 4), (0, 5, D(2022, 1, 1), 5), (7, 5, D(2022, 1, 1), 6)]
    cur = lib36.conn.cursor()
    cur.executemany("INSERT INTO sys_history (gdocid, userid, tstamp, taskid, value1) VALUES (%s, %s, %s, %s, 'v')",
                    rows)
    doc = vd.VelkornDocument()
    doc.gdocid = 6001
    got = proc.read_history(doc)
    assert [h.taskid for h in got] == [3, 2, 1]        # newest first, inner join drops user 99
    assert doc.history == got and got[0].username == "anna" and got[0].date == D(2022, 1, 2)
    assert [h.taskid for h in proc.read_history(gdocid=6001, params={"limit": "1", "offset": "1"})] == [2]
    admin = proc.read_history()
    assert 5 in [h.taskid for h in admin] and {h.gdocid for h in admin} == {0}
    assert [h.taskid for h in proc.read_history(gdocid=6001, params={
        "datefrom": D(2022, 1, 1, 10), "dateto": D(2022, 1, 2)})] == [3, 2, 1]
    assert {h.gdocid for h in proc.read_history(params={"gdocid_neg": "0", "limit": 1000})} >= {6001, 7}
    assert proc.read_history(gdocid=6001, taskid=2)[0].taskid == 2
    with pytest.raises(ValueError):
        proc.read_history(gdocid=6001, params={"limit": "viele"})
    empty = vd.VelkornDocument()
    empty.gdocid = 6999
    empty.history = ["alt"]
    assert proc.read_history(empty) == [] and empty.history == ["alt"]


def test_loads_that_alternate_between_definition_sets_and_the_count_of_live_fields(proc, lib36):
    """Loads that alternate between two archives get each archive's own
    fields every time, as objects of their own; the live fields are
    counted right after loads, after drops and after loads that fail once
    their definitions were copied."""
    import gc
    x = lib36.execute
    x("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (103, 'Andere', 'and')")
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES (103, 3, 0, 0, 1, 'read')")
    real = proc.db["main"]
    try:
        add_doc(lib36, 3020)
        add_doc(lib36, 3021, arcid=103)
        for gdocid in (3020, 3021):
            # the first loads of each set also keep a set to copy from
            proc.load(vd.VelkornDocument(), gdocid, ["base", "paths", "fields"])
        gc.collect()
        before = vd.VelkornAddfield.count
        names, seen = {}, []
        for gdocid in (3020, 3021, 3020, 3021, 3021, 3020):
            doc = vd.VelkornDocument()
            assert proc.load(doc, gdocid, ["base", "paths", "fields"]) is True
            names.setdefault(gdocid, list(doc.fields))
            assert list(doc.fields) == names[gdocid]
            assert all(f.rights is not g.rights for g in seen for f in doc.fields.values())
            seen.extend(doc.fields.values())
            assert vd.VelkornAddfield.count == before + len(seen)
        assert names[3021] == ["add_3"] and len(names[3020]) > 1
        del doc, seen
        gc.collect()
        assert vd.VelkornAddfield.count == before
        # the state fields' statement fails after the definitions were copied
        proc.db["main"] = Flaky(real, times=4, marker="sys_statefieldxs")
        for gdocid in (3020, 3021):
            with pytest.raises(velkorn_errors.LoadDocumentFromDatabaseError):
                proc.load(vd.VelkornDocument(), gdocid, ["base", "paths", "fields"])
        gc.collect()
        assert vd.VelkornAddfield.count == before
    finally:
        proc.db["main"] = real
        x("DELETE FROM sys_addfieldxs WHERE arcid = 103")
        x("DELETE FROM sys_arc WHERE arcid = 103")


def test_state_fields_of_loads_in_turns_are_each_documents_own(proc, lib36):
    """State fields read from the same definition rows as the load before
    still take each document's states, archive and id, share no container
    with another load's, and a changed definition row is seen at once."""
    x = lib36.execute
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES"
      " (2, 'Geprüft', 4, 0, 'enabled'), (3, 'Gelöscht', 8, 0, 'enabled,deleted')")
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, pos, rights) VALUES (100, 2, 2, 'read,write'),"
      " (100, 3, 3, 'read'), (101, 1, 1, 'read')")
    x("INSERT IGNORE INTO sys_arc (arcid, arcname, tblname) VALUES (101, 'Zweites', 'zwei')")
    try:
        add_doc(lib36, 6201, docstate_0=2)
        add_doc(lib36, 6202, docstate_0=4)
        add_doc(lib36, 6203, docstate_0=6, arcid=101)
        level = ["base", "paths", "fields"]
        want = {6201: {"Erledigt": True, "Geprüft": False}, 6202: {"Erledigt": False, "Geprüft": True},
                6203: {"Erledigt": True}}
        seen = []
        for gdocid in (6201, 6202, 6201, 6203, 6202, 6202):
            doc = vd.VelkornDocument()
            assert proc.load(doc, gdocid, level) is True
            got = doc.statefields
            assert {k: f.value for k, f in got.items()} == want[gdocid]
            assert {(f.gdocid, f.arcid, f.oldvalue, f.modified) for f in got.values()} == \
                {(gdocid, doc.arcid, v, False) for v in want[gdocid].values()}
            assert [(r.userid, r.read) for r in got["Erledigt"].rights] == [(0, True)]
            for f in got.values():
                assert all(f.rights is not g.rights and f.history is not g.history and
                           f.rights._rights[0] is not g.rights._rights[0] for g in seen)
                f.history.append("x")
                f.rights._rights[0].userid = 99
            seen.extend(got.values())
        x("UPDATE sys_statefields SET displayname = 'Neu' WHERE stateid = 2")
        doc = vd.VelkornDocument()
        proc.load(doc, 6202, level)
        assert list(doc.statefields) == ["Erledigt", "Neu"] and doc.statefields["Neu"].value is True
    finally:
        x("DELETE FROM sys_statefieldxs WHERE fieldid IN (2, 3) OR arcid = 101")
        x("DELETE FROM sys_statefields WHERE stateid IN (2, 3)")


def test_a_field_class_changed_after_start_serves_later_loads(proc, lib36, monkeypatch):
    """Fields copied from kept definitions take their values through the
    class's `value` as it is at the time of the load, also when it was
    replaced after definitions were kept, and only then."""
    add_doc(lib36, 3022)
    lib36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (3022, ' Kurz ')")
    level = ["base", "paths", "fields"]
    written = []
    value = vd.VelkornAddfield.value

    def write(self, v):
        written.append((self.add, v))
        value.fset(self, v)

    def loaded():
        doc = vd.VelkornDocument()
        assert proc.load(doc, 3022, level) is True
        return doc.fields["add_1"]

    first = loaded()
    assert (first.value, first.oldvalue, first.modified, written) == ("Kurz", " Kurz ", False, [])
    monkeypatch.setattr(vd.VelkornAddfield, "value", property(value.fget, write))
    monkeypatch.setattr(vd.VelkornAddfield, "probe", 1, raising=False)
    f = loaded()
    assert ("add_1", " Kurz ") in written and f.probe == 1
    assert (f.value, f.oldvalue, f.modified) == ("Kurz", " Kurz ", False)
    assert list(vars(f)) == list(vars(first))
    monkeypatch.undo()
    written.clear()
    assert loaded().value == "Kurz" and written == []


def _record_setattr(events):
    def __setattr__(self, name, value):
        if name in ("oldvalue", "value"):
            events.append((self.__dict__.get("add"), name))
        object.__setattr__(self, name, value)
    return {"__setattr__": __setattr__}


def _record_data(name):
    def change(events):
        def put(self, v):
            events.append((self.__dict__.get("add"), name))
            self.__dict__[name] = v
        return {name: property(lambda self: self.__dict__[name], put)}
    return change


@pytest.mark.parametrize("change", [
    lambda events: {}, _record_setattr, _record_data("oldvalue"), _record_data("modified"),
    _record_data("_VelkornAddfield__value"),
], ids=["plain", "__setattr__", "oldvalue", "modified", "stored value"])
def test_values_are_stored_as_the_field_class_takes_them(proc, lib36, monkeypatch, change):
    """A loaded value goes into each field as `oldvalue` and `value` writes
    do, with the members in their order, whatever the class does with
    those writes: its own __setattr__ or a descriptor over one of the
    members they touch is run for every field."""
    add_doc(lib36, 3023)
    lib36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (3023, ' Kurz ')")
    lib36.execute("INSERT INTO sys_docidx_1 (gdocid, add_2, add_5) VALUES (3023, '2024-02-03 04:05:06', 'x')")
    level = ["base", "paths", "fields"]
    doc = vd.VelkornDocument()
    assert proc.load(doc, 3023, level) is True
    order = {k: list(vars(f)) for k, f in doc.fields.items()}
    events = []
    for name, member in change(events).items():
        monkeypatch.setattr(vd.VelkornAddfield, name, member, raising=False)
    # what the two writes do with each value under the changed class
    written = []
    for k, v in (("add_1", " Kurz "), ("add_2", D(2024, 2, 3, 4, 5, 6)), ("add_5", "x")):
        g = vd.VelkornAddfield()
        g.add = k
        events.clear()
        g.oldvalue = v
        g.value = v
        written += events
    assert written or change(events) == {}
    for _ in range(2):
        events.clear()
        doc = vd.VelkornDocument()
        assert proc.load(doc, 3023, level) is True
        got = {k: (f.value, f.oldvalue, f.modified) for k, f in doc.fields.items() if k != "add_3"}
        assert got == {"add_1": ("Kurz", " Kurz ", False), "add_2": (D(2024, 2, 3, 4, 5, 6),) * 2 + (False,),
                       "add_4": (None, None, False), "add_5": ("x", "x", False)}
        assert {k: list(vars(f)) for k, f in doc.fields.items()} == order
        mine = [e for e in events if e[0] in ("add_1", "add_2", "add_5")]
        assert mine == written


def test_state_fields_and_history_entries_are_as_their_classes_make_them(proc, lib36):
    """State fields and history entries of a load start as copies of an
    object their class made: each has the class's members in its order and
    containers of its own, also once the class has been changed."""
    add_doc(lib36, 6101, docstate_0=2)
    lib36.execute("INSERT INTO sys_history (gdocid, userid, tstamp, taskid, value1) VALUES"
                  " (6101, 5, '2022-01-01', 1, 'a'), (6101, 5, '2022-01-02', 2, 'b')")
    state_keys = list(vars(vd.VelkornStatefield())) + ["pos"]
    entry_keys = list(vars(vd.VelkornHistory()))

    def loaded():
        doc = vd.VelkornDocument()
        assert proc.load(doc, 6101, ["base", "paths", "fields", "history"]) is True
        return doc

    try:
        for changed in (False, True):
            if changed:
                vd.VelkornStatefield.probe = vd.VelkornHistory.probe = 1
            one, two = loaded(), loaded()
            f, g = one.statefields["Erledigt"], two.statefields["Erledigt"]
            assert list(vars(f)) == state_keys
            assert (f.value, f.oldvalue, f.modified, f.bitmask, f.pos, f.gdocid) == (True, True, False, 2, 1, 6101)
            f.history.append("x")
            assert g.history == [] and loaded().statefields["Erledigt"].history == []
            assert [h.taskid for h in one.history] == [2, 1]
            assert [list(vars(h)) for h in one.history] == [entry_keys] * 2
            assert (one.history[0].value1, one.history[0].username, one.history[0].gdocid) == ("b", "anna", 6101)
    finally:
        for cls in (vd.VelkornStatefield, vd.VelkornHistory):
            cls.__dict__.get("probe") is None or delattr(cls, "probe")


# ------------------------------------------------------------------ annotations

def anno(layer, page, data, text=None):
    a = vd.VelkornAnnotation()
    a.layer, a.page, a.modified, a.text = layer, page, True, text
    if data is not None:
        a.iev = vd.VelkornStream()
        a.iev.stream.write(data)
    return a


def test_annotation_layers(proc, lib36):
    add_doc(lib36, 7001)
    assert proc.save_annotation(anno(0, 2, b"p2", "Notiz"), 7001) is True
    assert proc.save_annotation(anno(0, 1, b""), 7001, profile="") is True
    assert proc.save_annotation(anno(7, 1, b"mine"), 7001) is True
    assert proc.save_annotation(anno(0, 2, b"neu"), 7001) is True          # replaces
    assert lib36.query("SELECT annotxt FROM sys_doctxt WHERE gdocid = 7001") == [("Notiz",)]
    got = proc.get_annotations(7001)
    assert [(a.layer, a.page, a.iev.stream.getvalue()) for a in got] == [(0, 1, b""), (0, 2, b"neu")]
    assert [a.layer for a in proc.get_annotations(7001, userids=[7])] == [7]
    assert proc.save_annotation(anno(0, 2, None, "weg"), 7001) is True    # deletes, text still written
    assert [a.page for a in proc.get_annotations(7001, userids=[])] == [1]
    assert lib36.query("SELECT annotxt FROM sys_doctxt WHERE gdocid = 7001") == [("weg",)]
    unmodified = anno(0, 1, b"x")
    unmodified.modified = False
    assert proc.save_annotation(unmodified, 7001) is False
    assert proc.save_annotation("nein", 7001) is False
    proc.con.main.version = 35
    try:
        assert proc.save_annotation(anno(0, 1, b"x"), 7001) is None
        assert proc.get_annotations(7001) is None
    finally:
        proc.con.main.version = 36


# ------------------------------------------------------------------ retention

@pytest.fixture
def rules(lib36):
    def put(*rows):
        lib36.execute("DELETE FROM sys_doclifecycle")
        cur = lib36.conn.cursor()
        cur.executemany("INSERT INTO sys_doclifecycle (`type`, fieldid, item, duration, `interval`, `date`, prio)"
                        " VALUES (%s, %s, %s, %s, %s, %s, %s)", rows)
    yield put
    lib36.execute("DELETE FROM sys_doclifecycle")


def expiry(db, gdocid):
    return db.query("SELECT expired, expired_setby, expired_userid, expired_flags FROM sys_doc WHERE gdocid = %s",
                    (gdocid,))[0]


@pytest.mark.parametrize("rows,result,setby", [
    # prio order decides, whatever the order of creation
    ([(2, 2, None, 1, "d", None, 5), (1, 1, "Kurz", 2, "w", None, 3)], D(2023, 2, 14), 3),
    ([(1, 1, "Kurz", 1, "m", None, 4)], D(2023, 2, 28), 4),            # month step clamps
    ([(2, 2, None, 1, "y", None, 4)], D(2025, 2, 28), 4),              # from the field's 29 February
    ([(1, 1, "Kurz", 1, "c", None, 4)], None, 4),
    ([(1, 1, "Kurz", 1, "m", D(2040, 5, 5), 4)], D(2040, 5, 5), 4),   # a fixed date wins
    ([(1, 1, "kurz", 1, "d", None, 4)], D(2023, 2, 28), None),          # exact match only: standard date
    ([(1, 1, "Kurz", None, None, None, 2), (2, 9, None, 1, "d", None, 3)], D(2023, 2, 28), None),   # mended
    ([], D(2023, 2, 28), None),
])
def test_recalculation(proc, lib36, rules, rows, result, setby):
    add_doc(lib36, 8001, expired_flags=1)
    lib36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (8001, 'Kurz')")
    lib36.execute("INSERT INTO sys_docidx_1 (gdocid, add_2) VALUES (8001, '2024-02-29')")
    rules(*rows)
    assert proc.recalculate_expired_date(8001) == (True, result)
    assert expiry(lib36, 8001) == (result, setby, 1, None)


def test_calculation_and_pins(proc, lib36, rules):
    add_doc(lib36, 8101, expired_setby=5, expired=D(2030, 1, 1), expired_userid=3)
    add_doc(lib36, 8102, expired_setby=0, expired=D(2031, 1, 1), expired_flags=1)
    rules((2, 2, None, 2, "w", None, 5), (1, 1, "Lang", 1, "d", None, 3))
    f = vd.VelkornAddfield()
    f.id, f.type, f.value = 2, 12, D(2024, 1, 1)
    assert proc.calculate_expired_date(f, 8101) == (True, D(2024, 1, 15))    # same prio applies again
    assert expiry(lib36, 8101) == (D(2024, 1, 15), 5, 3, None)
    sel = vd.VelkornAddfield()
    sel.id, sel.type, sel.value = 1, 11, "Lang"
    assert proc.calculate_expired_date(sel, 8101, userid=9) == (True, D(2023, 2, 1))
    assert proc.calculate_expired_date(f, 8101) == (False, D(2023, 2, 1))    # weaker rule
    assert proc.calculate_expired_date(f, 8102) == (False, D(2031, 1, 1))
    assert proc.recalculate_expired_date(8102) == (False, None)
    assert expiry(lib36, 8102) == (D(2031, 1, 1), 0, None, None)
    assert proc.reset_expired_date(None, 8102, None)[0] is True
    assert expiry(lib36, 8102)[1] is None
    assert proc.calculate_expired_date(f, 99999) == (False, None)


@pytest.mark.parametrize("duration,code,result", [(1, "m", D(2023, 2, 28)), (2, "w", D(2023, 2, 14)),
                                                 (3, "d", D(2023, 2, 3)), (0, "y", None), (1, "c", None),
                                                 (None, None, None)])
def test_standard_date(proc, lib36, duration, code, result):
    add_doc(lib36, 8201, arcid=101)
    lib36.execute("UPDATE sys_arc SET duration = %s, `interval` = %s WHERE arcid = 101", (duration, code))
    assert proc.set_standard_expired_date(101, 8201, "") == (True, result)
    assert expiry(lib36, 8201) == (result, None, 1, None)
    assert proc.set_standard_expired_date(0, 8201, None) == (False, None)
    assert proc.set_standard_expired_date(555, 8201, None) == (False, None)


def test_calendar_keeps_dates_without_time(proc, lib36, rules):
    add_doc(lib36, 8301)
    lib36.execute("ALTER TABLE sys_docidx_1 ADD COLUMN add_9 DATE NULL")
    lib36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid) VALUES (9, 'add_9', 12, 1)")
    lib36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (100, 9, 9, 'read')")
    try:
        proc.con.main.bind_tables()
        lib36.execute("INSERT INTO sys_docidx_1 (gdocid, add_9) VALUES (8301, '2024-02-29')")
        rules((2, 9, None, 1, "y", None, 1))
        assert proc.recalculate_expired_date(8301) == (True, datetime.date(2025, 2, 28))
    finally:
        lib36.execute("DELETE FROM sys_addfieldxs WHERE fieldid = 9")
        lib36.execute("DELETE FROM sys_addfields WHERE addfieldid = 9")
