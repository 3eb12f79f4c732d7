"""Re-filing a document into another archive and moving it there with its
metadata, in both table layouts."""
import datetime

import pytest

import velkorn_doc as vd
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)


@pytest.fixture
def old(profiles, db35):
    """Schema 35: archives 1 Alpha (a1) and 2 Beta (b2, default name), one
    document in Alpha with keywords, history, comments and rows that point
    at it."""
    q = db35.execute
    for t in ("arc", "slw", "hst", "com", "cfg", "sts"):
        q("DROP TABLE IF EXISTS %s_b2" % t)
        q("CREATE TABLE %s_b2 LIKE %s_a1" % (t, t))
        q("DELETE FROM %s_a1" % t)
    for t in ("sys_arc", "sys_gdocid", "sys_svn", "sys_doclnk", "sys_timer", "sys_docxs"):
        q("DELETE FROM %s" % t)
    q("ALTER TABLE arc_a1 ADD COLUMN IF NOT EXISTS kunde VARCHAR(255), ADD COLUMN IF NOT EXISTS alt VARCHAR(255)")
    q("ALTER TABLE arc_b2 ADD COLUMN IF NOT EXISTS kunde VARCHAR(255), ADD COLUMN IF NOT EXISTS links VARCHAR(255)")
    q("INSERT INTO sys_arc (ARC_ID, ARC_Name, ARC_TBLName) VALUES (1, 'Alpha', 'a1')")
    q("INSERT INTO sys_arc (ARC_ID, ARC_Name, ARC_TBLName, DefDocname) VALUES (2, 'Beta', 'b2', 'Standard')")
    q("INSERT INTO cfg_a1 (CFG_ID, Disp_Name, Feld_Name, Typ) VALUES (1, 'Kunde', 'kunde', 0), (2, 'Alt', 'alt', 0)")
    q("INSERT INTO cfg_b2 (CFG_ID, Disp_Name, Feld_Name, Typ, Optionen) VALUES (1, 'Kunde', 'kunde', 0, 0),"
      " (2, 'Links', 'links', 0, 2)")
    q("INSERT INTO arc_a1 (DOC_ID, gdoc_id, DISP_NAME) VALUES (40, 900, 'Dokument')")
    q("INSERT INTO sys_gdocid (gdoc_id, arc_id, doc_id) VALUES (900, 1, 40)")
    q("INSERT INTO slw_a1 (doc_id, DOC_SLW) VALUES (40, 'rot'), (40, 'blau'), (41, 'fremd')")
    q("INSERT INTO hst_a1 (DOC_ID, USR_ID, Task, Task_Info) VALUES (40, 3, 5, 'alt')")
    q("INSERT INTO com_a1 (doc_id, DISP_NAME, COM_TXT) VALUES (40, 'x', 'Notiz')")
    q("INSERT INTO sys_svn (GDOC_ID, arc_id, doc_id) VALUES (900, 1, 40)")
    q("INSERT INTO sys_doclnk (arc_id, doc_id, ref_name) VALUES (1, 40, 'r')")
    q("INSERT INTO sys_timer (arc_id, doc_id) VALUES (1, 40)")
    q("INSERT INTO sys_docxs (arc_id, doc_id, usr_id) VALUES (1, 40, 3)")
    cons = profiles(("alt", db35.name, 35))
    cons.main.bind_tables()
    return p.VelkornDocProcessing(cons, name="W")


def doc35(proc):
    d = vd.VelkornDocument()
    d.version = 35
    assert proc.load(d, 900)
    return d


def test_move_old_layout(old, db35):
    d = doc35(old)
    d.fields["kunde"].value = "Meier"
    d.fields["alt"].value = "weg"
    assert old.move(d, 2) is True
    q = db35.query
    (new,), = q("SELECT doc_id FROM sys_gdocid WHERE gdoc_id = 900 AND arc_id = 2")
    assert d._docid == new and (d.arcid, d.archive, d.tblname) == (2, "Beta", "b2")
    assert d.params["alt"] == "weg" and d.fields["kunde"].value == "Meier"
    assert q("SELECT count(*) FROM arc_a1") == [(0,)]
    assert q("SELECT DISP_NAME FROM arc_b2 WHERE DOC_ID = %s", (new,)) == [("Standard",)]
    for t in ("sys_svn", "sys_doclnk", "sys_timer", "sys_docxs"):
        assert q("SELECT DISTINCT arc_id, doc_id FROM %s" % t) == [(2, new)], t
    # the write stores the document's keywords and the copy adds the old rows
    assert {r[0] for r in q("SELECT DOC_SLW FROM slw_b2 WHERE doc_id = %s", (new,))} == {"blau", "rot"}
    assert q("SELECT doc_id FROM slw_a1") == [(41,)] and q("SELECT count(*) FROM hst_a1") == [(0,)]
    assert q("SELECT COM_TXT FROM com_b2 WHERE doc_id = %s", (new,)) == [("Notiz",)]
    assert q("SELECT USR_ID, Task, Task_Info FROM hst_b2 WHERE DOC_ID = %s ORDER BY hst_id", (new,)) == [
        (3, 5, "alt"), (1, 11, "Dokument [900] aus Archiv Alpha nach Beta verschoben")]


def test_old_layout_failures_keep_what_they_must(old, db35, logs):
    q = db35.execute
    # the new row cannot be inserted: the old row stays where it was
    q("ALTER TABLE arc_b2 ADD COLUMN pflicht INT NOT NULL")
    d = doc35(old)
    with pytest.raises(Exception):
        old.sortto(d, 2)
    assert db35.query("SELECT DOC_ID FROM arc_a1") == [(40,)]
    assert db35.query("SELECT arc_id, doc_id FROM sys_gdocid") == [(1, 40)]
    q("ALTER TABLE arc_b2 DROP COLUMN pflicht")
    # copying the history fails: nothing is deleted from the source, the rest still runs
    q("RENAME TABLE hst_b2 TO hst_b2_weg")
    try:
        d = doc35(old)
        assert old.move(d, "Be%") is True
    finally:
        q("RENAME TABLE hst_b2_weg TO hst_b2")
    assert db35.query("SELECT count(*) FROM slw_a1 WHERE doc_id = 40") == [(2,)]
    assert db35.query("SELECT count(*) FROM com_b2") == [(0,)]
    assert "Fehler beim Verschieben der Metadaten Fehler beim Übertragen der History" in logs.text
    assert db35.query("SELECT DISP_NAME FROM arc_b2") == [("Standard",)]
    # no archive matches: a warning, nothing else
    d = doc35(old)
    assert old.move(d, "Gamma") is None and "Dokument konnte nicht umgelagert werden" in logs.text


def test_sortto_old_layout_without_row_or_global_id(old, db35):
    d = doc35(old)
    d._docid = 0
    assert old.sortto(d, 2) is True and d._docid == 0
    assert db35.query("SELECT arc_id, doc_id FROM sys_gdocid") == [(2, 0)]
    assert db35.query("SELECT count(*) FROM arc_a1") == [(1,)]


@pytest.fixture
def new(profiles, db36):
    q = db36.execute
    for t in ("sys_arc", "sys_doc", "sys_doclink", "sys_addfields", "sys_addfieldxs"):
        q("DELETE FROM %s" % t)
    q("INSERT INTO sys_arc (arcid, arcname, defdocname) VALUES (1, 'Alpha', NULL), (2, 'Beta', 'Standard'),"
      " (3, '12', NULL)")
    q("INSERT INTO sys_doc (gdocid, arcid, docname, docdate) VALUES (5, 1, 'Dokument', '2024-03-01'),"
      " (6, 1, 'Eigener Name', '2024-03-01')")
    q("INSERT INTO sys_doclink (gdocid, refname) VALUES (5, 'A')")
    # a link field (option 2) stored in the index table 0
    q("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, options, indextableid)"
      " VALUES (9, 'add_l', 'Links', 0, 2, 0)")
    q("ALTER TABLE sys_docidx_0 ADD COLUMN IF NOT EXISTS add_l VARCHAR(255)")
    cons = profiles(("haupt", db36.name, 36))
    cons.main.bind_tables()
    return p.VelkornDocProcessing(cons, name="W")


def doc36(proc, gdocid):
    d = vd.VelkornDocument()
    assert proc.load(d, gdocid)
    return d


def test_sortto_and_move_new_layout(new, db36):
    q = db36.query
    d = doc36(new, 6)
    assert new.sortto(d, 4) is None                        # an id that no archive has
    assert new.sortto(d, "12") is True and d.arcid == 3     # digits as a name
    assert new.sortto(d, 3) is True                        # already there: nothing written
    assert q("SELECT arcid FROM sys_doc WHERE gdocid = 6") == [(3,)]
    d = doc36(new, 5)
    link = vd.VelkornAddfield()
    link.name, link.add, link.options, link.id, link.value = "Links", "add_l", 2, 9, "A;B;"
    d.fields["add_l"] = link
    assert new.move(d, "Bet%") is True
    assert q("SELECT arcid, docname FROM sys_doc WHERE gdocid = 5") == [(2, "Standard")]
    # links: the pair that exists is kept once; the empty piece gives an empty name
    assert sorted(r[0] for r in q("SELECT refname FROM sys_doclink WHERE gdocid = 5")) == ["", "A", "B"]
    assert new.move(d, 2) is True and new.move(d, "Gamma") is None and new.move(d, None) is None
    d = doc36(new, 6)
    assert new.move(d, 2) is True and q("SELECT docname FROM sys_doc WHERE gdocid = 6") == [("Eigener Name",)]


@pytest.mark.parametrize("version", [40, "36"])
def test_other_versions_do_nothing(new, db36, version):
    d = doc36(new, 5)
    new.version = version
    assert new.sortto(d, 2) is None and new.move(d, 2) is None
    assert db36.query("SELECT arcid FROM sys_doc WHERE gdocid = 5") == [(1,)]
    assert new.move(vd.kvqReq(), 2) is None
