"""Workflow definitions (selection, by id or name, saving, inheritance),
holiday substitutes, naming rules and the document-class table."""
import datetime
import os
import pickle

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors as ve
import velkorn_proc as p

W = p.VelkornWorkflowProcessing
COLS = ("wfid, wfname, wftype, wfprio, wftrigger, arcid, gdocid, userid, groupid, importpath, tstamp, created,"
        " wfpre, inherited_from, inherited_trigger")


@pytest.fixture(scope="module")
def wfdb():
    db = vkdb.fresh_database(36, "wfdefs36")
    yield db
    db.drop()


@pytest.fixture
def wp(make_profile, wfdb):
    make_profile("wfd", wfdb.name)
    make_profile("zwei", wfdb.name)
    cs = p.VelkornConnections("wfd", "zwei")
    for c in cs.connections.values():
        c.user, c.password = vkdb.USER, vkdb.PASSWORD
        c.create_db_engine(bind_tables=False)
    cs.connections["wfd"].connect_db()
    w = W(cs)
    yield w
    for k, c in w.db.items():
        if k != "main":
            c.close()
    for c in cs.connections.values():
        c.dispose_engine()


def selects(w):
    return int(w.db["main"].execute("SHOW SESSION STATUS LIKE 'Com_select'").fetchone()[1])


def define(db, *rows):
    db.execute("DELETE FROM sys_wfd")
    db.execute("DELETE FROM sys_workflow")
    for r in rows:
        cols = ", ".join(r)
        db.execute("INSERT INTO sys_wfd (%s) VALUES (%s)" % (cols, ", ".join(["%s"] * len(r))), tuple(r.values()))


# ---------------------------------------------------------------- selection

SEL_ROWS = [
    dict(wfid=1, wfname=b"doc", wftype=0, wftrigger=1, wfprio=1, gdocid=77, arcid=5),
    dict(wfid=2, wfname=b"arc", wftype=0, wftrigger=1, wfprio=5, arcid=5),
    dict(wfid=3, wfname=b"arc9", wftype=0, wftrigger=1, wfprio=9, arcid=5),
    dict(wfid=4, wfname=b"base", wftype=0, wftrigger=1, wfprio=0),
    dict(wfid=5, wfname=b"default", wftype=0, wftrigger=1, wfprio=-2),
    dict(wfid=6, wfname=b"default", wftype=1, wftrigger=2, wfprio=0, userid=42),
    dict(wfid=7, wfname=b"imp", wftype=0, wftrigger=1, wfprio=-1, importpath=b"c:\\in"),
]


@pytest.mark.parametrize("facts, use_default, attempts, ids", [
    (dict(gdocid=77, arcid=5), False, 1, [1]),
    (dict(gdocid=78, arcid=5), False, 2, [3, 2, 1]),       # priority order
    (dict(gdocid=78, arcid=6), False, 3, [3, 2, 1, 4, 7, 5]),  # base alone: the default too
    (dict(gdocid=0, importpath="", arcid=6), False, 2, [3, 2, 1, 4, 7, 5]),  # 0 and empty are no facts
    (dict(importpath="c:\\in"), False, 1, [7]),
    (dict(arcid=6), True, 2, [5]),                          # last attempt: defaults of type and trigger
    (dict(userid=42, arcid=6), True, 1, [6]),               # a user's default, whatever type/trigger
    (dict(date=datetime.datetime(2020, 1, 1), arcid=6), True, 3, [5]),  # dated defaults only after
])
def test_selection(wp, wfdb, facts, use_default, attempts, ids):
    define(wfdb, *SEL_ROWS)
    wfdb.execute("UPDATE sys_wfd SET tstamp = '2021-01-01'")
    before = selects(wp)
    got = wp.get_workflow(None, 0, 1, use_default=use_default, **facts)
    assert selects(wp) - before == attempts
    assert [w.wf_id for w in got] == ids
    assert all(w.profile is None for w in got)


def test_selection_invalid_and_table(wp, wfdb):
    define(wfdb, *SEL_ROWS)
    before = selects(wp)
    for t, tr in [(2, 1), (0, 4), (0, -1), (None, 1), (0, None), ("0", 1)]:
        assert wp.get_workflow(None, t, tr, arcid=5) == []
    assert selects(wp) == before
    wfdb.execute("INSERT INTO sys_workflow (wfid, wfname, wftype, wftrigger) VALUES (50, 'run', 0, 3)")
    assert [w.wf_id for w in wp.get_workflow(None, 0, 3)] == [50]
    assert [w.wf_name for w in wp.get_workflow("wfd", 0, 1, arcid=5)] == ["arc9", "arc", "doc"]


# ---------------------------------------------------------------- by id / name

def test_by_id_name_and_delete(wp, wfdb):
    define(wfdb, dict(wfid=3, wfname=b"a", wfprio=1, wfpre="12;7", inherited_trigger="userid;wf_prio"),
           dict(wfid=5, wfname=b"a", wfprio=4, wfpre=""), dict(wfid=6, wfname=b"b"))
    wfdb.execute("INSERT INTO sys_workflow (wfid, wfname) VALUES (3, 'run')")
    got = wp.get_workflow_by_id(None, [3, "4", 5])
    assert sorted(w.wf_id for w in got) == [3, 5] and {w.profile for w in got} == {"wfd"}
    w3 = [w for w in got if w.wf_id == 3][0]
    assert (w3.wf_pre, w3.inherited_trigger, w3.tasks) == ([12, 7], ["userid", "wf_prio"], [])
    assert [w.wf_pre for w in got if w.wf_id == 5] == [[]]
    assert [w.wf_id for w in wp.get_workflow_by_id(None, wf_name="a")] == [5, 3]
    assert [w.wf_id for w in wp.get_workflow_by_id(None, 6, "a")] == [6]
    assert wp.get_workflow_by_id(None, 3, wf_trigger=3)[0].wf_name == "run"
    before = selects(wp)
    for args in [(["4"],), ("7",), (None, None), (0, None), (None, 5)]:
        assert wp.get_workflow_by_id(None, *args) is None
    assert selects(wp) == before
    assert wp.get_workflow_by_id(None, 99) is None
    assert wp.delete_workflow_by_id(None, 99) is True
    assert wp.delete_workflow_by_id(None) is None and wp.delete_workflow_by_id(None, "3") is None
    assert wp.delete_workflow_by_id(None, wf_name="a") is True
    assert wfdb.query("SELECT wfid FROM sys_wfd") == [(6,)]
    assert wp.delete_workflow_by_id(None, 3, wf_trigger=3) is True
    assert wfdb.query("SELECT COUNT(*) FROM sys_workflow") == [(0,)]


# ---------------------------------------------------------------- saving

def test_save(wp, wfdb):
    define(wfdb)
    w = vd.VelkornWorkflow()
    with pytest.raises(ve.WorkflowRequiredError):
        wp.save_workflow(None, None)
    with pytest.raises(ve.WorkflowTypeRequiredError):
        wp.save_workflow(None, w, None, None)
    with pytest.raises(ve.WorkflowTriggerRequiredError):
        wp.save_workflow(None, w, 0, None)
    w.wf_prio, w.wf_pre, w.userid = 8, [12, 7], 3
    w.tasks = [vd.VelkornTask()]
    wp.save_workflow(None, w, 1, 2, wf_name="neu", arcid=4)
    (r,) = wfdb.query("SELECT " + COLS + " FROM sys_wfd ORDER BY wfid")
    assert (r[1], r[2], r[3], r[4], r[5], r[7], r[12]) == (b"neu", 1, 0, 2, 4, 3, "12;7")
    assert w.wf_id is None   # a new definition does not learn its id
    back = wp.get_workflow_by_id(None, r[0])[0]
    assert (back.userid, back.arcid, len(back.tasks), back.wf_pre) == (3, 4, 1, [12, 7])
    second = vd.VelkornWorkflow()
    wp.save_workflow(None, [second, "x"], 1, 2, wf_name="neu", userid=8)
    # the same name: updated, not added
    assert wfdb.query("SELECT wfid, userid, arcid, wfpre FROM sys_wfd") == [(r[0], 8, None, "")]
    # given id: insert, then update keeping tstamp and created
    o = vd.VelkornWorkflow()
    o.date = datetime.datetime(2020, 5, 1, 10, 0)
    wp.save_workflow_by_id(None, o, 17)
    o.date, o.wf_prio = datetime.datetime(2024, 1, 1), 3
    wp.save_workflow_by_id(None, o, 17)
    assert wfdb.query("SELECT tstamp, wfprio, wftrigger FROM sys_wfd WHERE wfid = 17") == \
        [(datetime.datetime(2020, 5, 1, 10, 0), 3, 0)]
    t3 = vd.VelkornWorkflow()
    t3.wf_trigger = 3
    wp.save_workflow_by_id(None, t3)
    assert wfdb.query("SELECT COUNT(*) FROM sys_workflow") == [(1,)]
    assert wp.save_workflow_by_id(None, "no") is None


# ---------------------------------------------------------------- inheritance

def task(name):
    t = vd.VelkornTask()
    t.name = name
    return t


def test_inheritance_chain(wp, wfdb):
    define(wfdb)
    a = vd.VelkornWorkflow()
    a.wf_name, a.userid, a.arcid = "A", 1, 1
    a.tasks = [task("t1"), task("t2")]
    a.tasks[1].inherit_id = "second"
    a.else_tasks = task("e")
    wp.save_workflow_by_id(None, a)
    aid = wfdb.query("SELECT wfid FROM sys_wfd WHERE wfname = 'A'")[0][0]
    b = wp.inherit_from(None, aid, None)
    assert (b.wf_id, b.wf_name, b.inherited_from) == (None, None, aid)
    assert len(b.inherited_trigger) == 12 and b.inherited_trigger[3] == "_VelkornBaseObject__arcid"
    assert all(t.inherited for t in b.tasks) and b.else_tasks.inherited
    b.wf_name = "B"
    # B changes its user condition and its copy of t2
    b.userid = 2
    b.inherited_trigger.remove("userid")
    b.tasks[1].name, b.tasks[1].inherited, b.tasks[1].inherit_id = "own", False, "mine"
    wp.save_workflow_by_id(None, b)
    bid = wfdb.query("SELECT wfid FROM sys_wfd WHERE wfname = 'B'")[0][0]
    c = wp.inherit_from(None, None, "B")
    c.wf_name = "C"
    wp.save_workflow_by_id(None, c)
    cid = wfdb.query("SELECT wfid FROM sys_wfd WHERE wfname = 'C'")[0][0]
    assert wp._search_childs(None, aid) == [bid, cid] and wp._search_childs(None, None) == []
    # A changes user, archive and both tasks, plus gains a task
    a = wp.get_workflow_by_id(None, aid)[0]
    a.userid, a.arcid = 10, 20
    a.tasks[0].name, a.tasks[1].name = "t1'", "t2'"
    a.tasks.append(task("new"))
    a.else_tasks.name = "e'"
    wp.inherit_to_childs(None, a)
    b, c = wp.get_workflow_by_id(None, bid)[0], wp.get_workflow_by_id(None, cid)[0]
    assert (b.userid, b.arcid, [t.name for t in b.tasks], b.else_tasks.name) == (2, 20, ["t1'", "own"], "e'")
    # C still inherits the user condition: it takes A's, though B changed it
    assert (c.userid, c.arcid, [t.name for t in c.tasks]) == (10, 20, ["t1'", "own"])
    # a cycle ends; an unknown stored name is ignored; an unreadable child is skipped
    wfdb.execute("UPDATE sys_wfd SET inherited_from = %s, inherited_trigger = 'wf_prio;wf_name' WHERE wfid = %s",
                  (cid, aid))
    assert wp._search_childs(None, aid) == [bid, cid]
    a.wf_prio, a.wf_name = 7, "X"
    wp.inherit_to_childs(None, a)
    assert wfdb.query("SELECT wfid, wfname, wfprio FROM sys_wfd ORDER BY wfid") == \
        [(aid, b"A", 0), (bid, b"B", 7), (cid, b"C", 7)]
    assert wp.inherit_to_childs(None, "x") is None and wp.inherit_from(None, 999) is None


# ---------------------------------------------------------------- substitutes

def holidays(db, rows, table="sys_holiday", cols="userid_src, userid_dst, `start`, `end`"):
    db.execute("DELETE FROM %s" % table)
    for r in rows:
        db.execute("INSERT INTO %s (%s) VALUES (%%s, %%s, %%s, %%s)" % (table, cols), r)


ON = ("2026-01-01", "2026-12-31")


@pytest.mark.parametrize("rows, user, expected", [
    ([], 5, [5]),
    ([(7, 5) + ON, (9, 7) + ON], 5, [5, 7, 9]),
    ([(7, 5) + ON, (8, 5) + ON, (9, 7) + ON], 5, [5, 7, 9, 8]),
    ([(7, 5) + ON, (5, 7) + ON], 7, [7, 5]),
    ([(7, 5, "2026-01-01", "2026-06-01"), (8, 5, "2026-07-01", "2026-12-31")], 5, [5]),  # window edges
    ([(0, 5) + ON, (0, 0) + ON, (9, 0) + ON], 5, [5, 9]),   # user 0 for itself ends
])
def test_holidaylist(wp, wfdb, rows, user, expected):
    holidays(wfdb, rows)
    start, end = datetime.datetime(2026, 6, 10), datetime.datetime(2026, 6, 20)
    assert wp.get_holidaylist(None, user, start, end) == expected


def test_holidaydict(wp, wfdb):
    wfdb.execute("DELETE FROM sys_user")
    for uid, name, flags in [(5, "fuenf", 1), (7, "sieben", 1), (9, "neun", 0)]:
        wfdb.execute("INSERT INTO sys_user (userid, username, flags) VALUES (%s, %s, %s)", (uid, name, flags))
    holidays(wfdb, [(7, 5) + ON, (9, 7) + ON])
    t = datetime.datetime(2026, 6, 10)
    assert wp.get_holidaydict(None, t, t) == {}   # 7's list ends with 9, not enabled; so does 5's
    holidays(wfdb, [(7, 5) + ON])
    assert wp.get_holidaydict(None, t, t) == {5: (7, "sieben"), 7: (7, "sieben")}
    assert wp.get_holidaylist(None) == []


def test_holidays_old_schema(make_profile, db35):
    make_profile("alt", db35.name, version=35)
    cs = p.VelkornConnections("alt")
    con = cs.connections["alt"]
    con.user, con.password = vkdb.USER, vkdb.PASSWORD
    con.create_db_engine(bind_tables=False)
    w = W(cs)
    try:
        holidays(db35, [(7, 5) + ON], "sys_holyday", "usr_id_src, usr_id_dst, `START`, `END`")
        t = datetime.datetime(2026, 6, 10)
        assert w.get_holidaylist(None, 5, t, t) == [5, 7]
    finally:
        w.db["alt"].close()
        con.dispose_engine()


# ---------------------------------------------------------------- naming rules

def gf(*refs):
    g = vd.VelkornGetField()
    g.ref_docs = list(refs) if refs else None
    g.name = "n"
    return g


def test_naming(wp, wfdb):
    wfdb.execute("DELETE FROM sys_naming")
    assert wp.save_naming(None, None, None, gf()) is None and wp.save_naming(None, None, "t") is None
    i1 = wp.save_naming(None, None, "t", gf(12, 40))
    i2 = wp.save_naming(None, 0, "t", [gf(12), gf(12, 40)])
    i3 = wp.save_naming(None, None, "u", gf(1), ref_docs=[3, 4])
    i4 = wp.save_naming(None, None, "v", gf())
    assert wfdb.query("SELECT namingid, ref_docs FROM sys_naming ORDER BY namingid") == \
        [(i1, "12;40"), (i2, "12;12;40"), (i3, "3;4"), (i4, None)]
    assert [g.ref_docs for g in wp.get_naming(None, i2)] == [[12, 12, 40]] * 2
    assert [g.ref_docs for g in wp.get_naming(None, None, "u")] == [[3, 4]]
    assert [g.ref_docs for g in wp.get_naming(None, i4)] == [None]
    # same title: each row's list reaches its own objects only
    assert [g.ref_docs for g in wp.get_naming(None, None, "t")] == [[12, 40], [12, 12, 40], [12, 12, 40]]
    assert wp.save_naming(None, i4, None, gf(9)) == i4
    assert wfdb.query("SELECT title, ref_docs FROM sys_naming WHERE namingid = %s", (i4,)) == [(None, "9")]
    assert wp.get_naming(None) == [] and wp.get_naming(None, 999, "t") == []


# ---------------------------------------------------------------- document classes

class MakesFile:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_doc_classes(wp, wfdb, tmp_path):
    wfdb.execute("DELETE FROM sys_classes")
    wfdb.execute("DELETE FROM sys_classdocs")
    W.doc_classes.clear()
    q = "Kl'a\"sse"
    cid = wp._add_class(None, q)
    e = W.doc_classes[q]
    assert (e.classid, e.classname, e.ngrams, e.classdocs) == (cid, q, {}, [])
    assert wp._add_classdoc(None, q, 900, "Text ✓") is True
    assert wp._add_classdoc(None, "fehlt", 1, "x") is None
    assert wfdb.query("SELECT doctupel FROM sys_classdocs") == [(b"\x80\x04\x5d\x94\x2e",)]
    (doc,) = W.doc_classes[q].classdocs
    assert (doc.gdocid, doc.doctext) == (900, "Text ✓")
    wfdb.execute("INSERT INTO sys_classes (classname, naming_rules) VALUES (%s, %s)",
                 (b"mit", pickle.dumps({"a": [1, (2, b"x")], "s": {1}}, protocol=3)))
    W.doc_classes.clear()
    assert wp.read_docclasses(None) is None
    assert W.doc_classes[q].ngrams is None and W.doc_classes[q].classdocs == [doc]
    assert W.doc_classes["mit"].ngrams == {"a": [1, (2, b"x")], "s": {1}}
    # a crafted row is refused and runs nothing
    target = tmp_path / "made"
    wfdb.execute("UPDATE sys_classes SET naming_rules = %s WHERE classname = 'mit'",
                 (pickle.dumps(MakesFile(str(target))),))
    with pytest.raises(pickle.UnpicklingError):
        wp.read_docclasses(None)
    wfdb.execute("UPDATE sys_classdocs SET doctupel = %s", (pickle.dumps(MakesFile(str(target))),))
    with pytest.raises(pickle.UnpicklingError):
        wp.create_classrules(None, q)
    assert wp._add_classdoc(None, q, 901, "y") is None
    assert not os.path.exists(target)
    assert wp._remove_classdoc(None, doc.id) is True and W.doc_classes[q].classdocs[-1].gdocid == 901
    assert wp._remove_classdoc(None, None) is None and wp._remove_classdoc(None, 99999) is None
    assert wp._remove_class(None, q) is True and q not in W.doc_classes
    assert wfdb.query("SELECT COUNT(*) FROM sys_classdocs") == [(0,)]
    del W.doc_classes["mit"]
    assert wp._remove_class(None, "mit") is None   # no entry: rows gone, none returned
    assert wfdb.query("SELECT COUNT(*) FROM sys_classes") == [(0,)]
    assert wp.update_docclasses(None, {}) is None and wp.classify() is None and wp._calculate() is None
    with pytest.raises(KeyError):
        wp.read_docclasses("nirgends")
