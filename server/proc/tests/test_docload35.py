"""Loading documents and their history from the old per-archive layout."""
import datetime

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)
from test_users import Flaky

D = datetime.datetime


@pytest.fixture(scope="module")
def lib35():
    db = vkdb.fresh_database(35, "docload35", archives35=("a1", "a2"))
    x = db.execute
    x("DROP TABLE arc_a2")
    x("INSERT INTO sys_arc (ARC_ID, ARC_Name, ARC_TBLName) VALUES (1, 'Eins', 'a1'), (2, 'Zwei', 'a2')")
    x("ALTER TABLE arc_a1 ADD COLUMN kunde VARCHAR(255) NULL, ADD COLUMN menge INT NULL")
    x("INSERT INTO cfg_a1 (CFG_ID, Disp_Name, Feld_Name, Typ, Werte, Pos) VALUES"
      " (1, 'Kunde', 'kunde', 2, 'x;y', 1), (2, 'Menge', 'menge', 6, NULL, 2), (3, 'Fehlt', 'fehlt', 0, NULL, 3)")
    x("INSERT INTO sts_a1 (sts_id, sts_Name) VALUES (3, 'Drei'), (1, 'Eins'), (2, 'Zwei')")
    x("INSERT INTO sys_usr (usr_id, usr_name, usr_pass, Flags) VALUES (4, 'vera', 'pw', 'enabled')")
    x("INSERT INTO sys_gdocid (gdoc_id, arc_id, doc_id) VALUES (500, 1, 50), (501, 1, 51), (502, 2, 1)")
    x("INSERT INTO arc_a1 (DOC_ID, gdoc_id, USR_NAME, USR_ID, DISP_NAME, DOC_LOC, DOC_TXT, DOC_STATE, TStamp,"
      " kunde, menge) VALUES (50, 500, 'vera', 0, 'Brief', 'x\\\\y.tif', 'Text', 5, '2020-05-06', 'Meier', 0)")
    x("INSERT INTO slw_a1 (doc_id, DOC_SLW) VALUES (50, 'k1'), (50, 'k2'), (50, 'k1')")
    x("INSERT INTO sys_doclnk (arc_id, doc_id, ref_name) VALUES (1, 50, 'L')")
    x("INSERT INTO sys_doclock (gdoc_id, arc_id, doc_id, usr_id) VALUES (500, 1, 50, 4)")
    x("INSERT INTO com_a1 (doc_id, USR_ID, TStamp, COM_TXT) VALUES (50, 4, '2020-01-01', 'alt'),"
      " (50, 4, '2021-01-01', 'neu')")
    x("INSERT INTO sys_svn (GDOC_ID, SVN_LINK, SVN_VERSION) VALUES (500, 'v2', 2), (500, 'v1', 1)")
    x("INSERT INTO sys_sap (gdoc_id, contrep, `version`) VALUES (500, 'R', '3')")
    x("INSERT INTO hst_a1 (DOC_ID, USR_ID, TStamp, Task, Task_Info) VALUES (50, 4, '2020-01-01', 1, 'eins'),"
      " (50, 4, '2021-01-01', 2, 'zwei')")
    yield db
    db.drop()


@pytest.fixture
def proc(profiles, lib35):
    cons = profiles(("alt", lib35.name, 35))
    cons.main.bind_tables()
    return p.VelkornDocProcessing(cons, name="W3")


def test_load_base(proc):
    doc = vd.VelkornDocument()
    doc.gdocid = 9
    doc.version = None
    doc.tags.append("k2")
    assert proc.load(doc, 500, ["base"]) is True
    assert (doc.gdocid, doc.profile, doc.arcid, doc._docid, doc.archive, doc.tblname) == (500, "alt", 1, 50, "Eins", "a1")
    assert (doc.user, doc.userid, doc.title, doc.docloc, doc.extloc, doc.ftx.text) == \
        ("vera", 4, "Brief", "x\\y.tif", "", "Text")
    assert doc.date == D(2020, 5, 6) and doc.version == 35
    # state bits: 1 in progress, then 2, 4, 8 for the state fields in sts_id order
    assert doc.in_progress is True and dict(doc.statusdict) == {"Eins": False, "Zwei": True, "Drei": False}
    assert (doc.fields["kunde"].value, doc.fields["kunde"].items) == ("Meier", ["x", "y"])
    assert doc.fields["menge"].value in (None, "")          # 0 keeps the definition's value
    assert (doc.tags, doc.links) == (["k2", "k1"], ["L"])
    assert (doc.is_checkout, doc.checkout_userid) == (True, 4)
    assert (doc.sap, doc.history, doc.svn_history, doc.commentary) == ([], [], [], [])
    assert proc.con.main.arc_tbl.name == "arc_a1"


def test_load_levels_and_failures(proc, lib35, logs):
    doc = vd.VelkornDocument()
    assert proc.load(doc, 500, ["sap", "history", "svn", "commentary"]) is True
    assert [s.svn_link for s in doc.svn_history] == ["v1", "v2"]
    assert [(s.sap_contrep, s.sap_version, s.gdocid) for s in doc.sap] == [("R", "3", 500)]
    assert [c.comment for c in doc.commentary] == ["neu", "alt"]
    assert [(h.taskid, h.value1, h.gdocid, h.username) for h in doc.history] == [(4, "zwei", 500, None),
                                                                                  (4, "eins", 500, None)]
    # a text id is ignored: the object's own id is used
    doc = vd.VelkornDocument()
    doc.gdocid = 500
    assert proc.load(doc, "501", ["base"]) is True and doc.gdocid == 500
    assert proc.load(vd.VelkornDocument(), 777) is None
    assert "kein Dokument mit der ID [777] gefunden" in logs.text
    assert proc.load(vd.VelkornDocument(), 501) is None             # no archive row
    logs.clear()
    assert proc.load(vd.VelkornDocument(), 502) is None             # archive table missing
    assert "Allgemeiner Fehler beim Laden des Dokuments [502]" in logs.text
    logs.clear()
    proc.db["main"] = Flaky(proc.db["main"], times=1, marker="com_a1")
    assert proc.load(vd.VelkornDocument(), 500, ["commentary"]) is True
    assert "konnte Kommentare nicht lesen [50]" in logs.text


def test_state_null_fails(proc, lib35, logs):
    lib35.execute("INSERT INTO sys_gdocid (gdoc_id, arc_id, doc_id) VALUES (503, 1, 53)")
    lib35.execute("INSERT INTO arc_a1 (DOC_ID, gdoc_id, DOC_STATE) VALUES (53, 503, 0)")
    lib35.execute("ALTER TABLE arc_a1 MODIFY DOC_STATE INT NULL")
    lib35.execute("UPDATE arc_a1 SET DOC_STATE = NULL WHERE DOC_ID = 53")
    assert proc.load(vd.VelkornDocument(), 503) is None
    assert "Allgemeiner Fehler beim Laden des Dokuments [503]" in logs.text


def test_history_old_layout(proc, lib35):
    doc = vd.VelkornDocument()
    assert proc.load(doc, 500, ["base"]) is True
    assert proc.write_history(_doc=doc, msg="geschrieben", taskid=7) is True
    assert lib35.query("SELECT USR_ID, Task, Task_Info FROM hst_a1 WHERE Task = 7") == [(4, 7, "geschrieben")]
    doc.userid = 0
    assert proc.write_history(_doc=doc, msg=None) is True
    assert lib35.query("SELECT USR_ID, Task, Task_Info FROM hst_a1 WHERE Task = 0") == [(0, 0, None)]
    assert proc.write_history(_doc="kein Dokument", msg="x") is None
    assert proc.write_history(history=vd.VelkornHistory(taskid=1, gdocid=5)) is None
    assert [h.value1 for h in proc.read_history(doc, taskid=7)] == ["geschrieben"]
    assert proc.read_history("kein Dokument") is None
    proc.version = 40
    assert proc.write_history(_doc=doc, msg="x") is None and proc.read_history(doc) is None
