"""Saving documents and index-field values, creating documents, and the
placeholders of field values, against the real database (shared tables)."""
import datetime
import decimal
import logging

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)
from test_users import Flaky

D = datetime.datetime


def grid_xml():
    g = vd.VelkornGridConfig()
    for name, field in (("A", "add_ga"), ("B", "add_gb"), ("C", None), ("Z", "add_nowhere")):
        c = vd.VelkornColumnConfig()
        c.name, c.fieldname, c.columntype = name, field, 0
        g.columns.append(c)
    import velkorn_xml
    return velkorn_xml.object_to_xml(g)


# id, fieldname, displayname, type, options, items, values_query, indextableid
FIELDS = [(1, "add_1", "Nummer", 0, 0, None, None, 0),
          (2, "add_2", "Art", 2, 0, "A;B", None, 0),
          (3, "add_3", "Arten", 3, 0, "A;B", None, 0),
          (4, "add_4", "Streng", 2, 8, "A;B", None, 0),
          (5, "add_5", "Tabelle", 13, 0, None, None, 0),
          (6, "add_6", "Link", 0, 2, None, None, 1),
          (7, "add_7", "Datum", 1, 0, None, None, 1),
          (8, "add_8", "Frist", 12, 0, None, None, 1),
          (9, "add_9", "Betrag", 8, 0, None, None, 1)]


def build(db):
    x = db.execute
    x("INSERT INTO sys_arc (arcid, arcname, tblname, storageid) VALUES"
      " (100, 'Rechnungen', 'rech', 3), (101, 'Eingang', 'ein', 4), (102, 'Andere', 'and', 0)")
    x("INSERT INTO sys_user (userid, username, flags) VALUES (5, 'anna', 'enabled'), (6, 'bert', ''),"
      " (1, 'admin', 'enabled')")
    x("ALTER TABLE sys_doc ADD COLUMN docstate_1 BIGINT UNSIGNED NULL DEFAULT 0")
    x("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_2 VARCHAR(255) NULL,"
      " ADD COLUMN add_3 VARCHAR(1024) NULL, ADD COLUMN add_4 VARCHAR(255) NULL, ADD COLUMN add_5 BIGINT NULL,"
      " ADD COLUMN add_ga VARCHAR(4096) NULL")
    x("ALTER TABLE sys_docidx_1 ADD COLUMN add_6 VARCHAR(255) NULL, ADD COLUMN add_7 DATETIME NULL,"
      " ADD COLUMN add_8 DATETIME NULL, ADD COLUMN add_9 DECIMAL(15,2) NULL, ADD COLUMN add_gb VARCHAR(4096) NULL")
    rows = [f[:6] + ((grid_xml() if f[0] == 5 else None), f[7]) for f in FIELDS]
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, options, items,"
                    " values_query, indextableid) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", rows)
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (100, %s, %s, 'read')",
                    [(f[0], f[0]) for f in FIELDS])
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES"
      " (1, 'Erledigt', 2, 0, 'enabled')")
    x("INSERT INTO sys_statefieldxs (arcid, fieldid, pos, rights) VALUES (100, 1, 1, 'read')")


@pytest.fixture(scope="module")
def w36():
    db = vkdb.fresh_database(36, "docwrite36")
    build(db)
    yield db
    db.drop()


@pytest.fixture(scope="module")
def w36_notxt():
    db = vkdb.fresh_database(36, "docwrite36n", doctxt=False)
    build(db)
    yield db
    db.drop()


def add_doc(db, gdocid, **cols):
    cols = dict(dict(arcid=100, userid=5, docdate=D(2023, 1, 31), docname="Rechnung"), **cols)
    for t in ("sys_doc", "sys_docidx_0", "sys_docidx_1", "sys_doclink", "sys_com", "sys_svn", "sys_history"):
        db.execute("DELETE FROM %s WHERE gdocid = %%s" % t, (gdocid,))
    if "sys_doctxt" in db.tables():
        db.execute("DELETE FROM sys_doctxt WHERE gdocid = %s", (gdocid,))
    names = ", ".join("`%s`" % k for k in cols)
    db.execute("INSERT INTO sys_doc (gdocid, %s) VALUES (%%s, %s)" % (names, ", ".join(["%s"] * len(cols))),
               [gdocid] + list(cols.values()))


def make_proc(profiles, db):
    cons = profiles(("haupt", db.name, 36))
    cons.main.bind_tables()
    return p.VelkornDocProcessing(cons, name="W1")


@pytest.fixture
def proc(profiles, w36):
    return make_proc(profiles, w36)


@pytest.fixture
def logs(caplog):
    lg = logging.getLogger("Main.kvqProc")
    old = lg.level
    lg.setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    yield caplog
    lg.setLevel(old)


def field(fid, value, **kw):
    f = vd.VelkornAddfield()
    f.id = fid
    f.name = kw.pop("name", "F%d" % fid)
    known = FIELDS[fid - 1] if fid <= len(FIELDS) else (fid, "add_%d" % fid, "", 0, 0, None, None, 0)
    f.add = kw.pop("add", known[1])
    f.indextableid = kw.pop("indextableid", known[7])
    f.value = value
    f.modified = kw.pop("modified", True)
    for k, v in kw.items():
        setattr(f, k, v)
    return f


def one(db, sql, *args):
    rows = db.query(sql, args)
    return rows[0][0] if rows else None


def history(db, gdocid):
    return [tuple(r) for r in db.query("SELECT taskid, value1 FROM sys_history WHERE gdocid = %s ORDER BY historyid",
                                       (gdocid,))]


# ------------------------------------------------------------------ placeholders

def test_placeholders_fill_from_fields_and_attributes(proc):
    doc = vd.VelkornDocument()
    doc.fields["Number"] = field(1, "4711")
    doc.fields["title"] = field(1, "vom Feld")
    doc.title = "vom Dokument"
    doc.basename = "scan01"
    cases = [("No. %number%", "No. 4711"), ("%Number%/%NUMBER%", "4711/4711"), ("%title%", "vom Feld"),
             ("%basename%-%storageid%", "scan01-0"), ("%is_checkout% %arcdate%", "False None"),
             ("%gdocid% %nix%", "%gdocid% %nix%"), ("100%%", "100%%"), ("50% off %name%", "50% off %name%"),
             ("%num\nber%", "%num\nber%"), ("one % only", "one % only"), (None, "")]
    for txt, want in cases:
        assert proc.parse_txt(doc, txt) == want, txt
    assert proc.parse_txt(object(), "%Number%") == "%Number%"


def test_placeholder_values_that_are_not_one_text(proc):
    doc = vd.VelkornDocument()
    doc.fields["L"] = field(1, ["a", "b"])
    doc.fields["N"] = field(1, 7)
    doc.fields["T"] = field(7, D(2024, 3, 5, 8, 9, 10))
    doc.fields["F"] = field(9, decimal.Decimal("1.50"))
    assert proc.parse_txt(doc, "%L%|%N%|%T%") == "a;b|7|2024-03-05 08:09:10"
    with pytest.raises(TypeError):
        proc.parse_txt(doc, "%F% EUR")


def test_parse_addfields_and_sql_literals(proc):
    doc = vd.VelkornDocument()
    doc.fields["a"] = field(1, ["a %x%", 5, "b"])
    doc.fields["b"] = field(1, "nur % eins")
    doc.fields["x"] = field(1, "X")
    assert proc.parse_addfields(doc) is None
    assert doc.fields["a"].value == ["a X", 5, "b"]
    assert doc.fields["b"].value == "nur % eins"
    for raw, want in (("O'Brien", "O\\'Brien"), ("C:\\temp", "C:\\\\temp"), ("100%", "100%%"),
                      ("\\'", "\\\\\\'"), ("plain", "plain")):
        assert proc.parse_sqlstring(raw) == want
        assert p.VelkornDocProcessing.parse_sqlstring(string=raw) == want


# ------------------------------------------------------------------ save_addfield

def test_stored_values(proc, w36):
    cases = [("   ", None), ("", None), ([], None), (None, None), (False, None), (0, "0"),
             (" x ", "x"), (["a", "b"], "a;b"), (D(2024, 3, 5, 8, 9, 10, 123456), "2024-03-05 08:09:10")]
    for i, (value, want) in enumerate(cases):
        g = 500 + i
        add_doc(w36, g)
        assert proc.save_addfield(field(1, value), g) is True
        assert one(w36, "SELECT add_1 FROM sys_docidx_0 WHERE gdocid = %s", g) == want, value


def test_rows_inserted_and_updated_in_one_pass(proc, w36):
    for g in (510, 511, 512):
        add_doc(w36, g)
    w36.execute("INSERT INTO sys_docidx_0 (gdocid, add_2) VALUES (511, 'alt')")
    flaky = Flaky(proc.db["main"], times=0)
    proc.db["main"] = flaky
    assert proc.save_addfield(field(1, "neu"), [510, 511, 512]) is True
    idx = [s for s in flaky.statements if "sys_docidx_0" in s]
    assert [s.split()[0] for s in idx] == ["select", "insert", "update"]
    rows = w36.query("SELECT gdocid, add_1, add_2 FROM sys_docidx_0 WHERE gdocid IN (510, 511, 512) ORDER BY gdocid")
    assert [tuple(r) for r in rows] == [(510, "neu", None), (511, "neu", "alt"), (512, "neu", None)]


def test_refusals(proc, w36, profiles):
    add_doc(w36, 520)
    flaky = Flaky(proc.db["main"], times=0)
    proc.db["main"] = flaky
    assert proc.save_addfield(field(1, "x", modified=False), 520) is False
    assert proc.save_addfield(vd.VelkornStatefield(), 520) is False
    assert flaky.statements == []
    assert proc.save_addfield(field(99, "x"), 520) is False   # no definition
    cons = profiles(("alt", w36.name, 35))
    old = p.VelkornDocProcessing(cons, name="W2")
    assert old.save_addfield(field(1, "x"), 520) is None


def test_column_and_table_come_from_the_definition(proc, w36):
    """A client naming a field it may write together with another field's
    column and table writes only the defined column."""
    add_doc(w36, 530)
    w36.execute("INSERT INTO sys_docidx_1 (gdocid, add_6) VALUES (530, 'secret')")
    f = field(1, "harmlos", add="add_6", indextableid=1, type=0, options=2)
    assert proc.save_addfield(f, 530) is True
    assert one(w36, "SELECT add_6 FROM sys_docidx_1 WHERE gdocid = 530") == "secret"
    assert one(w36, "SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 530") == "harmlos"
    assert (f.add, f.indextableid, f.options) == ("add_1", 0, 0)


def test_grid_values_spread_into_their_columns(proc, w36, logs):
    cases = [("add_ga;add_gb;C;X|1;2;3;9|;;;|;x;;", "1;", "2;x"), ("add_ga;add_gb", None, None), (None, None, None)]
    for value, ga, gb in cases:
        add_doc(w36, 540)
        assert proc.save_addfield(field(5, value), [540]) is True
        assert one(w36, "SELECT add_ga FROM sys_docidx_0 WHERE gdocid = 540") == ga
        assert one(w36, "SELECT add_gb FROM sys_docidx_1 WHERE gdocid = 540") == gb
        assert one(w36, "SELECT add_5 FROM sys_docidx_0 WHERE gdocid = 540") is None
    assert "die Spalte add_nowhere nicht gefunden" in logs.text
    with pytest.raises(IndexError):
        proc.save_addfield(field(5, "add_ga|1;2"), 540)


def test_selection_items_grow(proc, w36):
    add_doc(w36, 550)
    cases = [(2, "C", "A;B;C"), (2, "B", "A;B;C"), (3, ["B", "D"], "A;B;D"), (4, "C", "A;B")]
    for fid, value, want in cases:
        assert proc.save_addfield(field(fid, value), 550) is True
        assert one(w36, "SELECT items FROM sys_addfields WHERE addfieldid = %s", fid) == want


def test_links_follow_the_link_field(proc, w36):
    for g in (560, 561):
        add_doc(w36, g)
    w36.execute("INSERT INTO sys_docidx_1 (gdocid, add_6) VALUES (560, 'a;b')")
    w36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (560, 'a'), (560, 'b'), (561, 'c')")
    assert proc.save_addfield(field(6, "b;c", userid=None), [560, 561], userid=5) is True
    links = w36.query("SELECT gdocid, refname FROM sys_doclink WHERE gdocid IN (560, 561) ORDER BY gdocid, refname")
    assert [tuple(r) for r in links] == [(560, "b"), (560, "c"), (561, "b"), (561, "c")]
    assert history(w36, 560) == [(237, "a"), (236, "c")]
    assert history(w36, 561) == [(236, "b")]
    # Clearing removes every old link with its own record.
    assert proc.save_addfield(field(6, None), [560]) is True
    assert one(w36, "SELECT COUNT(*) FROM sys_doclink WHERE gdocid = 560") == 0
    assert history(w36, 560)[-2:] == [(237, "b"), (237, "c")]


def test_retention_field_records_the_new_date(proc, w36):
    add_doc(w36, 570)
    add_doc(w36, 571)
    answers = {570: (True, D(2030, 1, 2)), 571: (True, None)}
    calls = []

    def calc(f, gdocid, profile=None, userid=None):
        calls.append(gdocid)
        return answers[gdocid]
    proc.calculate_expired_date = calc
    assert proc.save_addfield(field(8, D(2030, 1, 2)), [570, 571], userid=5) is True
    assert calls == [570, 571]
    assert history(w36, 570) == [(115, "02.01.2030")]
    assert history(w36, 571) == [(115, "leer")]


# ------------------------------------------------------------------ dispatch

@pytest.mark.parametrize("version,variant", [(36, True), (40, False), (37, False), ("36", False)])
def test_dispatch(proc, version, variant):
    proc.version = version
    flaky = Flaky(proc.db["main"], times=0)
    proc.db["main"] = flaky
    doc = vd.VelkornDocument()
    doc.gdocid = 999999
    r = proc.write(doc)
    c = proc.create(vd.VelkornDocument(), 100)
    if variant:
        assert r is False and flaky.statements
    else:
        assert r is None and c is None and flaky.statements == []


# ------------------------------------------------------------------ write (shared tables)

def loaded(proc, gdocid):
    doc = vd.VelkornDocument()
    assert proc.load(doc, gdocid, ["base", "fields", "links", "text"])
    return doc


def test_write_row_map(proc, w36):
    cases = [  # expired_modified, modified_userid, extloc -> checks
        (False, 0, "", dict(docname="Neu", extloc=None, modified_userid=1, expired=None)),
        (True, 0, "", dict(docname="Rechnung", extloc="alt.pdf", modified_userid=1, expired=D(2031, 1, 1),
                           expired_userid=0)),
        (False, 7, "x.pdf", dict(docname="Neu", extloc="x.pdf", modified_userid=7)),
    ]
    for expired_modified, muid, ext, want in cases:
        add_doc(w36, 600, extloc="alt.pdf", checkout=5, docstate_0=7, docstate_1=9)
        doc = loaded(proc, 600)
        doc.title = "Neu"
        doc.extloc = ext
        doc.expired_modified = expired_modified
        doc.expired = D(2031, 1, 1)
        doc.modified_userid = muid
        doc.checkout_userid = 0
        assert proc.write(doc) is True
        row = dict(zip(w36.columns("sys_doc"), w36.query("SELECT * FROM sys_doc WHERE gdocid = 600")[0]))
        for k, v in want.items():
            assert row[k] == v, (expired_modified, k)
        assert row["checkout"] == 5   # a save never clears a check-out
        assert doc.modified_userid == (muid or 1)


def test_write_state_words_whole(proc, w36):
    add_doc(w36, 610, docstate_0=12, docstate_1=9)
    doc = loaded(proc, 610)
    doc.statefields = {}
    for name, col, mask, value in (("a", 0, 1, True), ("b", 0, 2, False)):
        s = vd.VelkornStatefield()
        s.name, s.indexcolumnid, s.bitmask, s.value = name, col, mask, value
        doc.statefields[name] = s
    assert proc.write(doc) is True
    assert doc.status == {0: 1}
    assert tuple(w36.query("SELECT docstate_0, docstate_1 FROM sys_doc WHERE gdocid = 610")[0]) == (1, 9)


def test_write_user_lookup(proc, w36):
    cases = [("anna", 0, (5, "anna")), ("bert", 0, (0, "bert")), (None, 5, (5, "anna")), ("", 6, (6, ""))]
    for user, uid, want in cases:
        add_doc(w36, 620)
        doc = loaded(proc, 620)
        doc.user, doc.userid = user, uid
        assert proc.write(doc) is True
        assert (doc.userid, doc.user) == want


def test_write_fields_links_texts_and_history(proc, w36, logs):
    add_doc(w36, 630)
    w36.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (630, 'alt')")
    doc = loaded(proc, 630)
    doc.fields = {}
    doc.fields["add_1"] = field(1, "Nr %add_2%")
    doc.fields["add_2"] = field(2, "B", modified=False)
    doc.fields["add_1"].history = [vd.VelkornHistory(), vd.VelkornHistory()]
    for h in doc.fields["add_1"].history:
        h.taskid, h.userid, h.value1 = 114, 5, "x"
    doc.fields["kaputt"] = field(99, "v", name="Kaputt")
    doc.fields["grid"] = field(5, "H|a;b||b;c", modified=False, type=13)
    doc.fields["when"] = field(7, D(2024, 3, 5, 8, 9, 10, 5), modified=False)
    doc.links = ["alt", "neu", "neu"]
    doc.ftx = "Volltext"
    dh = vd.VelkornHistory()
    dh.taskid, dh.userid = 100, 5
    doc.history = [dh]
    assert proc.write(doc) is False
    assert one(w36, "SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 630") == "Nr B"
    assert doc.fields["add_1"].modified is False and doc.fields["add_1"].history == []
    assert doc.fields["kaputt"].modified is True
    assert "Das Zusatzfeld Kaputt konnte nicht gespeichert werden" in logs.text
    assert [r[0] for r in w36.query("SELECT refname FROM sys_doclink WHERE gdocid = 630 ORDER BY refname")] == \
        ["alt", "neu"]
    txt = w36.query("SELECT doctxt, doctags, fieldtxt FROM sys_doctxt WHERE gdocid = 630")[0]
    assert txt[0] == "Volltext"
    assert "Kaputt=v" in txt[1].split("\n")
    assert txt[2].split("\n") == ["Nr B", "B", "v", "a", "b", "c", "2024-03-05 08:09:10"]
    assert [t for t, _ in history(w36, 630)] == [114, 114, 100]
    assert doc.history == []
    # A second save writes no history again and updates the text row.
    doc.ftx = "Zwei"
    proc.write(doc)
    assert [t for t, _ in history(w36, 630)] == [114, 114, 100]
    assert one(w36, "SELECT doctxt FROM sys_doctxt WHERE gdocid = 630") == "Zwei"
    assert one(w36, "SELECT COUNT(*) FROM sys_doctxt WHERE gdocid = 630") == 1


def test_write_text_without_own_text_table(profiles, w36_notxt):
    proc = make_proc(profiles, w36_notxt)
    add_doc(w36_notxt, 640)
    doc = loaded(proc, 640)
    doc.ftx = "Text"
    doc.tags = []
    assert proc.write(doc) is True
    assert one(w36_notxt, "SELECT doctxt FROM sys_doc WHERE gdocid = 640") == "Text"


def test_write_missing_document(proc, w36, logs):
    doc = vd.VelkornDocument()
    doc.gdocid = 987654
    flaky = Flaky(proc.db["main"], times=0)
    proc.db["main"] = flaky
    assert proc.write(doc) is False
    assert len(flaky.statements) == 1
    assert "ist nicht in der Datenbank vorhanden" in logs.text


def test_entries_stay_with_their_document(proc, w36):
    add_doc(w36, 650)
    add_doc(w36, 651)
    w36.execute("INSERT INTO sys_com (commentid, gdocid, userid, comment) VALUES (9001, 651, 6, 'fremd')")
    doc = loaded(proc, 650)
    mine, foreign, unknown = vd.VelkornCommentary(), vd.VelkornCommentary(), vd.VelkornCommentary()
    for c, cid, text in ((mine, None, "neu"), (foreign, 9001, "gekapert"), (unknown, 9555, "erfunden")):
        c.id, c.userid, c.tstamp, c.comment = cid, 5, D(2024, 1, 1), text
    doc.commentary = [mine, foreign, unknown]
    svn = vd.VelkornSvnField()
    svn.svn_link = "repo/x"
    doc.svn_history = [svn]
    assert proc.write(doc) is True
    assert one(w36, "SELECT comment FROM sys_com WHERE commentid = 9001") == "fremd"
    assert one(w36, "SELECT gdocid FROM sys_com WHERE commentid = 9001") == 651
    assert one(w36, "SELECT COUNT(*) FROM sys_com WHERE commentid = 9555") == 0
    assert foreign.id != 9001 and unknown.id != 9555 and mine.id
    assert one(w36, "SELECT COUNT(*) FROM sys_com WHERE gdocid = 650") == 3
    assert one(w36, "SELECT svn_link FROM sys_svn WHERE svnid = %s", svn.svn_id) == "repo/x"
    # A second save updates the rows it made.
    mine.comment = "geändert"
    assert proc.write(doc) is True
    assert one(w36, "SELECT COUNT(*) FROM sys_com WHERE gdocid = 650") == 3
    assert one(w36, "SELECT comment FROM sys_com WHERE commentid = %s", mine.id) == "geändert"


# ------------------------------------------------------------------ create (shared tables)

def new_doc(**kw):
    d = vd.VelkornDocument()
    d.title, d.filename, d.filetype = "Neu", "a.pdf", "pdf"
    for k, v in kw.items():
        setattr(d, k, v)
    return d


def test_create_archive_choice(proc, w36):
    con = proc.con.main
    cases = [  # arcid, undistributed, undistributed_arcid -> archive
        (100, None, None, 100), ("101", None, None, 101), (None, None, 101, 101), (None, "Eingang", None, 101),
        (77, None, 102, 102)]
    for arcid, und, und_id, want in cases:
        con.undistributed, con.undistributed_arcid = und, und_id
        doc = new_doc(userid=0, date=D(2024, 3, 5, 8, 9, 10, 123456))
        assert proc.create(doc, arcid) is True
        row = w36.query("SELECT arcid, userid, modified_userid, docdate FROM sys_doc WHERE gdocid = %s", (doc.gdocid,))
        assert tuple(row[0]) == (want, 1, 1, D(2024, 3, 5, 8, 9, 10)), arcid
        assert doc.arcid == want and doc.userid == 1 and doc.date.microsecond == 123456
        if want == 100:
            assert "add_1" in doc.fields and "Erledigt" in doc.statefields
    assert con.undistributed_arcid == 102
    con.undistributed, con.undistributed_arcid = "Fehlt", None
    with pytest.raises(velkorn_errors.ArcidNotFoundError):
        proc.create(new_doc())
    doc = new_doc()
    assert proc.create(doc, 77) is None and doc.arcid is None


def test_create_with_supplied_id(proc, w36, logs):
    add_doc(w36, 700, arcid=100)
    doc = new_doc(gdocid=700)
    assert proc.create(doc, 100) is True
    assert doc.gdocid == 700 and "schon vorhanden" in logs.text
    assert one(w36, "SELECT docname FROM sys_doc WHERE gdocid = 700") == "Rechnung"
    # An existing document of another archive is not taken over.
    doc = new_doc(gdocid=700)
    assert proc.create(doc, 101) is None
    assert doc.arcid is None and "error (3)" in logs.text
    doc = new_doc(gdocid=701)
    w36.execute("DELETE FROM sys_doc WHERE gdocid = 701")
    assert proc.create(doc, 100) is True
    assert one(w36, "SELECT arcid FROM sys_doc WHERE gdocid = 701") == 100
    assert not isinstance(proc.create(type("Sub", (vd.VelkornDocument,), {})(), 100), bool)


# ------------------------------------------------------------------ state fields

@pytest.fixture
def states(w36):
    w36.execute("DELETE FROM sys_statefields WHERE stateid >= 10")
    rows = [(10 + f, "S%d" % f, 4, 1, 1, f, "enabled") for f in (1, 2, 3, 4, 5, 9)]
    rows.append((20, "Ohne Feld", 8, 1, 0, 0, "enabled,dlm"))
    rows.append((21, "Feld fehlt", 8, 1, 77, 1, "enabled"))
    cur = w36.conn.cursor()
    cur.executemany("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, addfieldid,"
                    " `function`, flags) VALUES (%s, %s, %s, %s, %s, %s, %s)", rows)
    return w36


def state(sid, value, **kw):
    s = vd.VelkornStatefield()
    s.id, s.value = sid, value
    s.modified = True
    for k, v in kw.items():
        setattr(s, k, v)
    return s


@pytest.mark.parametrize("func,pattern", [(1, r"\d\d:\d\d:\d\d"), (2, r"\d\d\.\d\d\.\d{4}"),
                                          (3, r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d"), (4, r"anna"),
                                          (5, r"anna \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d"), (9, None)])
def test_state_switch_fills_the_linked_field(proc, states, func, pattern):
    import re
    add_doc(states, 800, docstate_1=3)
    s = state(10 + func, True, bitmask=1, indexcolumnid=0)
    assert proc.save_statefield(s, 800, userid=5) is True
    assert (s.bitmask, s.indexcolumnid, s.func) == (4, 1, func)
    assert one(states, "SELECT docstate_1 FROM sys_doc WHERE gdocid = 800") == 7
    value = one(states, "SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 800")
    if pattern is None:
        assert value is None and history(states, 800) == []
        return
    assert re.fullmatch(pattern, value)
    assert history(states, 800) == [(225, "Nummer")]
    assert proc.save_statefield(state(10 + func, False), [800], userid=5) is True
    assert one(states, "SELECT docstate_1 FROM sys_doc WHERE gdocid = 800") == 3
    assert one(states, "SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 800") is None
    assert history(states, 800)[-1] == (226, "Nummer")


def test_state_old_values_forms(proc, states):
    for g in (810, 811):
        add_doc(states, g)
    states.execute("UPDATE sys_doc SET docstate_1 = 4 WHERE gdocid = 811")
    filled = {}
    assert proc.save_statefield(state(13, True), [810, 811], None, 5, filled) is True
    assert filled == {810: False, 811: True}
    assert one(states, "SELECT COUNT(*) FROM sys_docidx_0 WHERE gdocid = 811") == 0   # already on: skipped
    given = {810: True}
    states.execute("UPDATE sys_doc SET docstate_1 = 0 WHERE gdocid = 810")
    states.execute("DELETE FROM sys_docidx_0 WHERE gdocid = 810")
    assert proc.save_statefield(state(13, True), 810, None, 5, given) is True
    assert given == {810: True}
    assert one(states, "SELECT COUNT(*) FROM sys_docidx_0 WHERE gdocid = 810") == 0


def test_state_refusals(proc, states, logs):
    add_doc(states, 820, docstate_1=0)
    flaky = Flaky(proc.db["main"], times=1, marker="sys_statefields")
    proc.db["main"] = flaky
    cases = [(state(None, True, bitmask=4, indexcolumnid=1), False), (state(13, True), False),
             (state(999, True), False), (state(13, True, modified=False), False)]
    for s, want in cases:
        assert proc.save_statefield(s, 820) is want
    assert one(states, "SELECT docstate_1 FROM sys_doc WHERE gdocid = 820") == 0
    assert "Fehler bei Abfrage des Statusfeldes." in logs.text
    # No linked field, a missing linked definition: the bits are still switched.
    calls = []
    proc.calculate_expired_date = lambda f, g, profile=None, userid=None: calls.append(g) or (False, None)
    assert proc.save_statefield(state(20, True), 820) is True
    assert calls == [820]
    assert proc.save_statefield(state(21, False), 820) is True
    assert "Fehler bei Abfrage der sys_addfields" in logs.text
    assert one(states, "SELECT docstate_1 FROM sys_doc WHERE gdocid = 820") == 0


# ------------------------------------------------------------------ field text

def test_refresh_fieldtxt(proc, w36):
    add_doc(w36, 830)
    w36.execute("INSERT INTO sys_docidx_0 (gdocid, add_1, add_2) VALUES (830, 'A;B;;A', 'B')")
    w36.execute("INSERT INTO sys_docidx_1 (gdocid, add_7, add_9, add_6) VALUES (830, '2024-03-05 14:10:00', 12.5,"
                " 'A')")
    w36.execute("INSERT INTO sys_doctxt (gdocid, doctxt, fieldtxt) VALUES (830, 'bleibt', 'alt')")
    assert proc.refresh_fieldtxt(None, None) is None
    assert proc.refresh_fieldtxt(gdocid=830, profile="") is True
    assert tuple(w36.query("SELECT doctxt, fieldtxt FROM sys_doctxt WHERE gdocid = 830")[0]) == \
        ("bleibt", "A\nB\n05.03.2024\n12.50")
    add_doc(w36, 831)
    doc = vd.VelkornDocument()
    doc.gdocid = 831
    assert proc.refresh_fieldtxt(doc, gdocid=830) is True
    assert one(w36, "SELECT fieldtxt FROM sys_doctxt WHERE gdocid = 831") == ""
    proc.db["main"] = Flaky(proc.db["main"], times=1, marker="sys_docidx_1")
    assert proc.refresh_fieldtxt(gdocid=830) is False


# ------------------------------------------------------------------ create (per-archive tables)

@pytest.fixture(scope="module")
def w35():
    db = vkdb.fresh_database(35, "docwrite35", archives35=("a1", "a12"))
    db.execute("INSERT INTO sys_arc (ARC_ID, ARC_Name, ARC_TBLName) VALUES (1, 'Eins', 'a1'), (2, 'Eingang', 'a12')")
    db.execute("ALTER TABLE arc_a1 ADD COLUMN Feld_1 VARCHAR(255) NULL, ADD COLUMN Feld_2 VARCHAR(255) NULL")
    db.execute("INSERT INTO sts_a1 (sts_id, sts_Name) VALUES (3, 'A'), (7, 'B'), (9, 'C')")
    db.execute("INSERT INTO sys_usr (usr_id, usr_name, Flags) VALUES (12, 'anna', 'enabled'), (13, 'bert', '')")
    yield db
    db.drop()


@pytest.fixture
def proc35(profiles, w35):
    cons = profiles(("alt", w35.name, 35))
    cons.main.bind_tables()
    return p.VelkornDocProcessing(cons, name="W3")


def test_create_per_archive(proc35, w35):
    con = proc35.con.main
    con.undistributed = "Eingang"
    cases = [(1, "a1", "anna", "anna"), (None, "a12", "", "System"), (2, "a12", None, None), (1, "a1", "x", "x")]
    for arcid, stem, user, stored in cases:
        doc = new_doc(user=user)
        assert proc35.create(doc, arcid) is True
        row = w35.query("SELECT gdoc_id, USR_NAME, DISP_NAME FROM arc_%s WHERE DOC_ID = %%s" % stem, (doc._docid,))
        assert tuple(row[0]) == (doc.gdocid, stored, "Neu")
        assert tuple(w35.query("SELECT arc_id, doc_id FROM sys_gdocid WHERE gdoc_id = %s", (doc.gdocid,))[0]) == \
            (doc.arcid, doc._docid)
        assert doc.tblname == stem and proc35.tblname == stem and doc.statefields == {}
        assert con.arc_tbl.name == "arc_" + stem


def test_create_per_archive_refusals(proc35, w35):
    before = one(w35, "SELECT COUNT(*) FROM sys_gdocid")
    # A missing archive leaves no global id behind; texts are not taken as ids.
    for arcid in (77, "1"):
        doc = new_doc()
        with pytest.raises(velkorn_errors.ArcidNotFoundError):
            proc35.create(doc, arcid)
        assert doc.gdocid is None and doc.arcid is None
    assert one(w35, "SELECT COUNT(*) FROM sys_gdocid") == before
    doc = new_doc()
    assert proc35.create(doc, 1) is True
    again = new_doc(gdocid=doc.gdocid)
    assert proc35.create(again, 1) is None
    assert one(w35, "SELECT COUNT(*) FROM arc_a1 WHERE gdoc_id = %s", doc.gdocid) == 1


def test_write_per_archive(proc35, w35):
    doc = new_doc(user="anna")
    assert proc35.create(doc, 1) is True
    w35.execute("INSERT INTO sys_doclnk (arc_id, doc_id, ref_name) VALUES (1, %s, 'alt')", (doc._docid,))
    w35.execute("INSERT INTO slw_a1 (doc_id, DOC_SLW) VALUES (%s, 'k1')", (doc._docid,))
    doc.user, doc.userid = "anna", None
    doc.in_progress = True
    doc.statusdict = {"B": True, "C": False, "D": True}
    doc.title = "Rechnung \u20ac \u0416"
    doc.ftx = None
    doc.fields = {"Nr": field(1, ["a", "b"], add="Feld_1"), "Leer": field(1, "", add="Feld_2")}
    doc.links = ["alt", "neu", "neu"]
    doc.tags = ["k1", "k2"]
    assert proc35.write(doc) is True
    row = w35.query("SELECT DOC_STATE, USR_ID, DISP_NAME, DOC_TXT, Feld_1, Feld_2 FROM arc_a1 WHERE DOC_ID = %s",
                    (doc._docid,))[0]
    assert tuple(row) == (5, 12, "Rechnung \u20ac ", "", "a;b", None)
    assert doc.status == 5 and doc.title == "Rechnung \u20ac \u0416"
    assert sorted(r[0] for r in w35.query("SELECT ref_name FROM sys_doclnk WHERE doc_id = %s", (doc._docid,))) == \
        ["alt", "neu"]
    assert sorted(r[0] for r in w35.query("SELECT DOC_SLW FROM slw_a1 WHERE doc_id = %s", (doc._docid,))) == \
        ["k1", "k2"]
    doc.in_progress, doc.statusdict = False, {}
    doc.fields = {"X": field(1, "x", add="Nope")}
    with pytest.raises(KeyError):
        proc35.write(doc)
    assert one(w35, "SELECT DOC_STATE FROM arc_a1 WHERE DOC_ID = %s", doc._docid) == 5
    doc.fields = {}
    assert proc35.write(doc) is True
    assert one(w35, "SELECT DOC_STATE FROM arc_a1 WHERE DOC_ID = %s", doc._docid) == 0
    empty = vd.VelkornDocument()
    assert proc35.write(empty) is None and empty.profile == "alt"
