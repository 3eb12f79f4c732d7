"""Check-out and check-in in both table layouts, the edit-mode mark and the
list of documents in edit mode; concurrent claims of one document."""
import threading

import pytest

import velkorn_doc as vd
import velkorn_proc as p
from test_docproc import profiles  # noqa: F401  (fixture)


@pytest.fixture
def cons36(profiles, db36):
    db36.execute("DELETE FROM sys_doc")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, checkout, editmode) VALUES (1, 1, NULL, 0), (2, 1, 0, 0),"
                  " (3, 1, 7, 0), (4, 1, NULL, 0), (5, 1, NULL, 0)")
    return profiles(("haupt", db36.name, 36))


@pytest.fixture
def cons35(profiles, db35):
    db35.execute("DELETE FROM sys_doclock")
    cons = profiles(("alt", db35.name, 35))
    cons.main.bind_tables()
    return cons


def doc(gdocid, profile=None, arcid=1):
    d = vd.VelkornDocument()
    d.gdocid, d.profile, d.arcid = gdocid, profile, arcid
    return d


def holder36(db, gdocid, col="checkout"):
    return db.query("SELECT %s FROM sys_doc WHERE gdocid = %%s" % col, (gdocid,))[0][0]


def test_checkout_and_checkin_v36(cons36, db36, caplog):
    proc = p.VelkornDocProcessing(cons36, name="W")
    assert proc.checkout(vd.VelkornDocument(), 4) is False
    d = doc(1)
    assert proc.checkout(d) is False                       # no user anywhere
    assert proc.checkout(d, 4) is True and (d.is_checkout, d.checkout_userid) == (True, 4)
    again = doc(1)
    assert proc.checkout(again, 4) is False and not again.is_checkout    # also the holder himself
    assert "ist schon ausgecheckt von User (4)" in caplog.text
    assert proc.checkout(doc(2), 5) is True                # 0 counts as free
    assert proc.checkin(doc(1), 5) is False and holder36(db36, 1) == 4
    assert "von einem anderen User (4) ausgecheckt" in caplog.text
    assert proc.checkin(d, "4") is True and (d.is_checkout, d.checkout_userid) == (False, None)
    assert holder36(db36, 1) is None
    assert proc.checkin(doc(1), 4) is False                 # not checked out
    r = vd.kvqReq()
    r.gdocid = 3
    assert proc.checkout(r, 4) is None and proc.checkin(r, 7) is None and holder36(db36, 3) == 7


def test_checkout_and_checkin_v35(cons35, db35, caplog):
    proc = p.VelkornDocProcessing(cons35, name="W")
    d = doc(900)
    assert proc.checkout(d, 4) is None and (d.is_checkout, d.checkout_userid) == (True, 4)
    assert db35.query("SELECT gdoc_id, usr_id FROM sys_doclock") == [(900, 4)]
    other = doc(900)
    assert proc.checkout(other, 5) is False and not other.is_checkout
    assert "ist schon ausgecheckt von 4" in caplog.text
    assert proc.checkin(doc(900), 5) is False
    assert proc.checkin(d, 4) is True and db35.query("SELECT * FROM sys_doclock") == []
    assert proc.checkin(doc(900), 4) is False


@pytest.mark.parametrize("schema", [36, 35])
def test_eight_threads_one_winner(schema, request):
    cons = request.getfixturevalue("cons%d" % schema)
    procs = [p.VelkornDocProcessing(cons, name="W%d" % i) for i in range(8)]
    gate = threading.Barrier(8)
    results = [None] * 8

    def claim(i):
        d = doc(4)
        gate.wait()
        procs[i].checkout(d, 100 + i)
        results[i] = d.is_checkout

    threads = [threading.Thread(target=claim, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count(True) == 1


def test_edit_mode(cons36, db36, caplog):
    proc = p.VelkornDocProcessing(cons36, name="W")
    em = lambda g: holder36(db36, g, "editmode")  # noqa: E731
    db36.execute("UPDATE sys_doc SET editmode = 9 WHERE gdocid = 5")
    ids = [4, "5"]
    assert proc.set_editmode(doc(1), 4, ids) is True
    assert ids == [4, "5", 1] and (em(1), em(4), em(5)) == (4, 4, 9)   # another user's mark stays
    assert proc.set_editmode(doc(1), 4) is True                          # own mark again
    assert proc.set_editmode(doc(5), 4, [2]) is False and em(2) == 0     # held by 9: nothing written
    assert "ist schon im Editmode von User (9)" in caplog.text
    req = vd.kvqReq()
    req.gdocid = 1
    assert proc.set_editmode(req, 4) is None
    # release: other users' marks stay, also in a list
    assert proc.unset_editmode(doc(1), 4, docids=[4, 5]) is True
    assert (em(1), em(4), em(5)) == (0, 0, 9)
    assert proc.unset_editmode(doc(5), 4) is False and em(5) == 9
    assert proc.unset_editmode(doc(998), 4, docids=[999]) is None
    db36.execute("UPDATE sys_doc SET editmode = 4 WHERE gdocid IN (1, 2, 3)")
    assert proc.unset_editmode(doc(1), "4", docids=2) is True and (em(1), em(2)) == (4, 0)
    req.gdocid, req.userid, req.profile = None, 4, None
    assert proc.unset_editmode(req, unset_all=True) is True
    assert [em(g) for g in (1, 2, 3, 4, 5)] == [0, 0, 0, 0, 9]
    assert proc.unset_editmode(doc(None), 4) is False
    # the list of documents in edit mode
    db36.execute("UPDATE sys_doc SET editmode = 6 WHERE gdocid = 2")
    d = doc(None)
    assert proc.get_ineditmode(d, 0) is None and d.in_editmode is None
    proc.get_ineditmode(d, "4711")
    assert d.gdocid == 4711 and sorted(d.in_editmode.split(",")) == ["2", "5"]
    assert d.profile == "haupt"
    db36.execute("UPDATE sys_doc SET editmode = 0")
    proc.get_ineditmode(d)
    assert d.in_editmode == ""


def test_edit_mode_old_layout(cons35):
    proc = p.VelkornDocProcessing(cons35, name="W")
    assert proc.set_editmode(doc(1), 4) is None and proc.unset_editmode(doc(1), 4) is None
