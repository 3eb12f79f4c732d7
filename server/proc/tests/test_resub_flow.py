"""A resubmission entry on its way between users: completion under the group
rules, forwarding, copy and check-back questions, retraction.  Each case
writes a small set of rows, makes one call and compares the rows after it."""
import datetime

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors as ve
from test_resub import conns, wp, log, user, group, kill, failing, OPERATIONAL  # noqa: F401  (fixtures)

EFA, JE, BACK, ASK = 0, 1, 2, 128
PROGRESS, DONE, CHECK, FWD = 2, 4, 8, 16

# 1 anna, 2 bert, 3 carl, 4 dora; group 10 = bert, carl; group 20 = anna, bert, carl
USERS = [(1, "anna"), (2, "bert"), (3, "carl"), (4, "dora")]
GROUPS = [(10, "zehn"), (20, "zwanzig")]
MEMBERS = [(10, 2), (10, 3), (20, 1), (20, 2), (20, 3)]

DATE = datetime.datetime(2030, 1, 1, 10)
ALARM = datetime.datetime(2030, 1, 8, 10)
NEW = "neu"        # a row or history entry the call made
FIRST_NEW = 1000


@pytest.fixture(scope="module")
def wfdb():
    db = vkdb.fresh_database(36, "resubflow")
    cur = db.conn.cursor()
    cur.executemany("INSERT INTO sys_user (userid, username, flags) VALUES (%s, %s, 'enabled')", USERS)
    cur.executemany("INSERT INTO sys_group (groupid, groupname, flags) VALUES (%s, %s, 'enabled')", GROUPS)
    cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", MEMBERS)
    yield db
    db.drop()


class Scenario:
    """Rows (timid, groupid, work, shed, status, options, info, histid) of
    reference 1 (or the one given as ninth value), history entries
    (histid, groupid, userid, shedid, options, prevhist)."""

    def __init__(self, db):
        self.db = db

    def load(self, rows, hists=()):
        self.db.execute("DELETE FROM sys_timer")
        self.db.execute("DELETE FROM sys_timerhist")
        for r in rows:
            timid, groupid, work, shed, status, options, info, histid = r[:8]
            ref = r[8] if len(r) > 8 else 1
            self.db.execute(
                "INSERT INTO sys_timer (timid, timref, gdocid, groupid, userid_work, userid_shed, `status`,"
                " `date`, alarm, options, info, `comment`, wfid, required, histid) VALUES (%s, %s, 500, %s, %s,"
                " %s, %s, %s, %s, %s, %s, 'k', '7', 0, %s)",
                (timid, ref, groupid, work, shed, status, DATE, ALARM, options, info, histid))
        for h in hists:
            histid, groupid, userid, shedid, options, prevhist = h
            self.db.execute("INSERT INTO sys_timerhist (histid, timref, groupid, userid, shedid, options, wfid,"
                            " required, prevhist) VALUES (%s, 1, %s, %s, %s, %s, '7', 0, %s)",
                            (histid, groupid, userid, shedid, options, prevhist))
        # keys the call makes start at FIRST_NEW
        self.db.execute("ALTER TABLE sys_timer AUTO_INCREMENT = %d" % FIRST_NEW)
        self.db.execute("ALTER TABLE sys_timerhist AUTO_INCREMENT = %d" % FIRST_NEW)

    @staticmethod
    def _new(v):
        return NEW if v >= FIRST_NEW else v

    def rows(self):
        got = self.db.query("SELECT timid, groupid, userid_work, userid_shed, `status`, options, info, histid"
                            " FROM sys_timer ORDER BY timid")
        return [(self._new(r[0]),) + r[1:7] + (self._new(r[7]),) for r in got]

    def hists(self):
        got = self.db.query("SELECT histid, groupid, userid, shedid, options, prevhist FROM sys_timerhist"
                            " ORDER BY histid")
        return [(self._new(h[0]),) + h[1:] for h in got]


@pytest.fixture
def sc(wfdb):
    return Scenario(wfdb)


def resub(timid, cls=vd.VelkornWorkflow, **attrs):
    d = cls()
    d.tim_id = timid
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


# ---------------------------------------------------------------- completion

# forwarder anna's waiting row and the two rows of her forward to bert and carl
FORWARD = [(1, 0, 1, 9, DONE | FWD, BACK, "s", 0), (2, 0, 2, 1, 0, BACK, "FW: s", 1),
           (3, 0, 3, 1, 0, BACK, "FW: s", 1)]
FORWARD_HIST = [(1, 0, 1, 9, BACK, 0)]

DONE_CASES = {
    # a single user: done, bit 2 cleared, the other row of the creation goes
    "single user": ([(1, 0, 2, 1, PROGRESS, EFA, "s", 0), (2, 0, 3, 1, 0, EFA, "s", 0),
                     (3, 0, 4, 1, 0, EFA, "x", 7)], [], 1,
                    [(1, 0, 2, 1, DONE, EFA, "s", 0), (3, 0, 4, 1, 0, EFA, "x", 7)], [], False, False),
    "efa group": ([(1, 10, 2, 1, 0, EFA, "s", 0), (2, 10, 3, 1, 0, EFA, "s", 0)], [], 2,
                  [(2, 10, 3, 1, DONE, EFA, "s", 0)], [], True, False),
    # another member waits for the answer to his question: not finished for all
    "je waiting for check-back": ([(1, 20, 1, 9, DONE, JE, "s", 0), (2, 20, 2, 9, DONE | CHECK, JE, "s", 0),
                                   (3, 20, 3, 9, 0, JE, "s", 0), (4, 0, 4, 2, 0, ASK | BACK, "?", 5)], [], 3,
                                  [(1, 20, 1, 9, DONE, JE, "s", 0), (2, 20, 2, 9, DONE | CHECK, JE, "s", 0),
                                   (3, 20, 3, 9, DONE, JE, "s", 0), (4, 0, 4, 2, 0, ASK | BACK, "?", 5)], [],
                                  False, False),
    "already done": ([(1, 0, 2, 1, DONE, EFA, "s", 0), (2, 0, 3, 1, 0, EFA, "s", 0)], [], 1,
                     None, [], None, ve.EC_RESUBISDONE),
    "in check-back": ([(1, 0, 2, 1, CHECK, EFA, "s", 0), (2, 0, 3, 1, 0, EFA, "s", 0)], [], 1,
                      None, [], None, ve.EC_RESUBINCHECKBACK),
    # option 2 without a forward: back to the sender, still open
    "back to the sender": ([(1, 0, 2, 1, PROGRESS, BACK, "s", 0)], [], 1,
                           [(1, 0, 1, 1, 0, BACK, "Erledigt von bert: s", 0)], [], False, False),
    "back, sender is recipient": ([(1, 0, 1, 1, 0, BACK, "s", 0)], [], 1,
                                  [(1, 0, 1, 1, DONE, BACK, "s", 0)], [], True, False),
    "back to a group's sender": ([(1, 10, 2, 1, 0, BACK | ASK, None, 0), (2, 10, 3, 1, 0, BACK | ASK, "s", 0)],
                                 [], 1, [(1, 10, 1, 1, 0, BACK | ASK, "Beantwortet von zehn: ", 0)], [], False,
                                 False),
    # forwarded and returned: the forwarder's row reopens with the values of
    # the history entry; the forward's rows and the entry go
    "returned to the forwarder": (FORWARD, FORWARD_HIST, 2,
                                  [(1, 0, 1, 9, 0, BACK, "Erledigt von bert: FW: s", 0)], [], False, False),
    # the history entry is lost: the row is written with histid 0 and stays
    # open; the rows of the first distribution stay too
    "missing history entry": ([(1, 0, 4, 9, 0, EFA, "x", 0), (2, 0, 2, 1, 0, BACK, "s", 5),
                               (3, 0, 3, 1, 0, BACK, "s", 5)], [], 2,
                              [(1, 0, 4, 9, 0, EFA, "x", 0), (2, 0, 2, 1, 0, BACK, "Erledigt von bert: s", 0),
                               (3, 0, 3, 1, 0, BACK, "s", 5)], [], False, ve.EC_RETURNTOSENDERERROR),
}


@pytest.mark.parametrize("case", list(DONE_CASES))
def test_setstate_done(wp, sc, case):
    rows, hists, timid, after, hists_after, finished, error = DONE_CASES[case]
    sc.load(rows, hists)
    before = sc.rows()
    d = resub(timid)
    got = wp.setstate_done(d)
    if after is None:
        assert got is None and sc.rows() == before
    else:
        assert got is True and d.result is finished
        assert sc.rows() == after and sc.hists() == hists_after
    assert d.error == error
    assert d.tim_ref == 1


def test_setstate_done_takes_the_read_values(wp, sc):
    sc.load([(1, 10, 2, 1, PROGRESS, BACK, "s", 0), (2, 10, 3, 1, 0, BACK, "s", 0)])
    d = resub(2, tim_ref="", userid=77)
    assert wp.setstate_done(d) is True
    assert (d.tim_ref, d.status, d.groupid, d.userid, d.userid_work, d.userid_shed, d.options, d.info,
            d.comment, d.groupname, d.username, d.date, d.alarm, d.gdocid, d.wf_id, d.hist_id, d.required) == \
        (1, 0, 10, 3, 3, 1, BACK, "s", "k", "zehn", "carl", DATE, ALARM, 500, "7", 0, 0)


def test_setstate_done_each_individually(wp, sc):
    three = [(i, 20, i, 9, 0, JE, "s", 0) for i in (1, 2, 3)]
    sc.load(three)
    for timid in (1, 2):
        d = resub(timid)
        assert wp.setstate_done(d) is True and d.result is False
    assert [r[4] for r in sc.rows()] == [DONE, DONE, 0]
    d = resub(3)
    assert wp.setstate_done(d) is True and d.result is True
    assert sc.rows() == [(3, 20, 3, 9, DONE, JE, "s", 0)]


def test_setstate_done_required_count(wp, sc):
    # two of three have to finish: the second completion ends the
    # distribution and takes the open third row along
    sc.load([(i, 20, i, 9, 0, JE, "s", 0) for i in (1, 2, 3)])
    sc.db.execute("UPDATE sys_timer SET required = 2")
    d = resub(1)
    assert wp.setstate_done(d) is True and d.result is False
    assert [r[4] for r in sc.rows()] == [DONE, 0, 0]
    d = resub(2)
    assert wp.setstate_done(d) is True and d.result is True
    assert sc.rows() == [(2, 20, 2, 9, DONE, JE, "s", 0)]


@pytest.mark.parametrize("date", [DATE, None])
def test_setstate_done_restores_efa_group(wp, sc, date):
    # anna forwarded out of group 20 (one for all) to dora; on return the
    # other members of 20 get their rows back
    sc.load([(1, 20, 1, 9, DONE | FWD, BACK, "s", 0), (2, 0, 4, 1, PROGRESS, BACK, "FW: s", 1)],
            [(1, 20, 1, 9, BACK, 0)])
    sc.db.execute("UPDATE sys_timer SET `date` = %s WHERE timid = 2", (date,))
    assert wp.setstate_done(resub(2)) is True
    text = "Erledigt von dora: FW: s"
    assert sc.rows() == [(1, 20, 1, 9, 0, BACK, text, 0), (NEW, 20, 2, 9, 0, BACK, text, 0),
                         (NEW, 20, 3, 9, 0, BACK, text, 0)]
    new = sc.db.query("SELECT timref, gdocid, `date`, alarm, `comment`, wfid FROM sys_timer WHERE timid > 2")
    assert new == [(1, 500, date, ALARM, "k", "7")] * 2
    assert sc.hists() == []


# ---------------------------------------------------------------- forwarding

FORWARD_CASES = {
    # one user, JE row, no subject given: "FW: ", forwarder becomes sender
    "user": ([(1, 0, 2, 1, PROGRESS, JE, "s", 0), (2, 0, 3, 1, 0, JE, "s", 0)], [user(4)], {}, True,
             [(1, 0, 2, 1, PROGRESS | DONE | FWD, JE, "s", 0), (2, 0, 3, 1, 0, JE, "s", 0),
              (NEW, 0, 4, 2, 0, JE, "FW: s", NEW)]),
    # users first (group 0), then each group; the EFA siblings go, whatever their group
    "group, efa siblings": ([(1, 10, 2, 1, 0, EFA, None, 0), (2, 10, 3, 1, 0, EFA, "s", 0),
                             (3, 0, 4, 1, 0, EFA, "s", 0), (4, 0, 4, 1, 0, EFA, "s", 6)],
                            [group(10, user(2), user(3)), user(4), "x"], {"options": JE}, True,
                            [(1, 10, 2, 1, DONE | FWD, EFA, None, 0), (4, 0, 4, 1, 0, EFA, "s", 6),
                             (NEW, 0, 4, 2, 0, JE, "FW: ", NEW), (NEW, 10, 2, 2, 0, JE, "FW: ", NEW),
                             (NEW, 10, 3, 2, 0, JE, "FW: ", NEW)]),
    # nobody to forward to: the history entry alone, the row stays open
    "empty group": ([(1, 0, 2, 1, 0, JE, "s", 0)], [group(10)], {}, False, [(1, 0, 2, 1, 0, JE, "s", 0)]),
    # a question: always one for all and back; the asker waits in check-back
    "check-back question": ([(1, 0, 2, 1, 0, JE, "s", 0)], user(3), {"options": ASK | JE}, True,
                            [(1, 0, 2, 1, DONE | CHECK, JE, "s", 0), (NEW, 0, 3, 2, 0, ASK | BACK, "FW: s", NEW)]),
    "option 2 kept": ([(1, 0, 2, 1, 0, BACK | JE, "s", 0)], [user(3)], {"options": 64 | JE}, True,
                      [(1, 0, 2, 1, DONE | FWD, BACK | JE, "s", 0), (NEW, 0, 3, 2, 0, 64 | BACK | JE, "FW: s", NEW)]),
    # one for all while another member of the group waits for an answer
    "efa refused while a sibling waits": ([(1, 10, 2, 1, 0, EFA, "s", 0), (2, 10, 3, 1, CHECK, EFA, "s", 0)],
                                          [user(4)], {}, False, None),
}


@pytest.mark.parametrize("case", list(FORWARD_CASES))
def test_forward(wp, sc, case):
    rows, recipients, kwargs, result, after = FORWARD_CASES[case]
    sc.load(rows)
    before = sc.rows()
    d = resub(1, info=None, comment=None)
    assert wp.forward_resub(d, recipients, **kwargs) is result
    if after is None:
        assert sc.rows() == before and sc.hists() == [] and d.error is False
        return
    assert sc.rows() == after
    assert sc.hists() == [(NEW, rows[0][1], rows[0][2], rows[0][3], rows[0][5], 0)]
    assert d.result is False and d.error is False


def test_forward_subject_and_refusals(wp, sc):
    sc.load([(1, 0, 2, 1, 0, JE, "s", 0), (2, 0, 3, 1, 0, ASK, "s", 0), (3, 0, 3, 1, CHECK, EFA, "s", 0, 3)])
    d = resub(1, info="eigener", comment="kommentar")
    assert wp.forward_resub(d, [user(4)], required=2) is True
    assert sc.db.query("SELECT info, `comment`, required FROM sys_timer WHERE timid > 3") == [
        ("eigener", "kommentar", 2)]
    for timid in (2, 3):        # a question, and a row that waits for an answer
        d = resub(timid)
        assert wp.forward_resub(d, [user(4)]) is False and d.error == ve.EC_RESUBINCHECKBACK
    assert wp.forward_resub(vd.VelkornUser(), [user(4)]) is False
    assert wp.forward_resub(resub(None), [user(4)]) is False
    assert wp.forward_resub(resub(1, version=35), [user(4)]) is False


# ---------------------------------------------------------------- copy

def test_copy_plain(wp, sc):
    # with a history entry each group gets its own copy of it
    sc.load([(1, 0, 2, 1, PROGRESS, JE, "s", 1)], [(1, 0, 1, 9, EFA, 0)])
    d = resub(1)
    assert wp.copy_resub(d, [group(10, user(2), user(3)), user(4)], options=BACK) is True
    assert sc.rows() == [(1, 0, 2, 1, PROGRESS, JE, "s", 1), (NEW, 0, 4, 1, PROGRESS, BACK, "s", NEW),
                         (NEW, 10, 2, 1, PROGRESS, BACK, "s", NEW), (NEW, 10, 3, 1, PROGRESS, BACK, "s", NEW)]
    hists = sc.db.query("SELECT histid FROM sys_timerhist ORDER BY histid")
    new = sc.db.query("SELECT histid FROM sys_timer WHERE timid > 1 ORDER BY timid")
    assert new == [hists[1], hists[2], hists[2]]
    assert sc.hists() == [(1, 0, 1, 9, EFA, 0)] + [(NEW, 0, 1, 9, EFA, 0)] * 2
    assert (d.status, d.options, d.groupid, d.result) == (PROGRESS, JE, 0, False)
    # without a history entry no copy is made
    sc.load([(1, 0, 2, 1, 0, EFA, "s", 0)])
    assert wp.copy_resub(resub(1), [user(3)]) is True
    assert sc.rows() == [(1, 0, 2, 1, 0, EFA, "s", 0), (NEW, 0, 3, 1, 0, EFA, "s", 0)] and sc.hists() == []


def test_copy_check_back_asks_only_the_first(wp, sc):
    sc.load([(1, 0, 2, 1, 0, BACK, None, 0)])
    assert wp.copy_resub(resub(1), ["x", group(10, user(2), user(3)), user(4)], callback=True) is True
    assert sc.rows() == [(1, 0, 2, 1, CHECK, BACK, None, NEW), (NEW, 10, 2, 1, 0, ASK, "Rückfrage: ", NEW),
                         (NEW, 10, 3, 1, 0, ASK, "Rückfrage: ", NEW)]
    assert sc.hists() == [(NEW, 0, 2, 1, BACK | ASK, 0)]


def test_copy_check_back_without_members_asks_nobody(wp, sc):
    sc.load([(1, 0, 2, 1, 0, EFA, "s", 0)])
    d = resub(1)
    assert wp.copy_resub(d, [group(10)], callback=True) is True
    assert sc.rows() == [(1, 0, 2, 1, 0, EFA, "s", 0)] and sc.hists() == [] and d.status == 0


def test_copy_refusals(wp, sc):
    sc.load([(1, 0, 2, 1, 0, EFA, "s", 0)])
    for d in (vd.VelkornUser(), resub(None), resub(1, version="3.0"), resub(99)):
        assert wp.copy_resub(d, [user(3)]) is None
    assert len(sc.rows()) == 1


# ---------------------------------------------------------------- retraction

QUESTION = [(1, 0, 2, 1, CHECK, EFA, "s", 1), (2, 0, 3, 1, 0, ASK, "Rückfrage: s", 1)]
QUESTION_HIST = [(1, 0, 2, 1, ASK, 0)]

RETRACT_CASES = {
    # bert hands a forward back: his row becomes anna's again, carl's goes
    "forward by a recipient": (FORWARD, FORWARD_HIST, 2, True,
                               [(1, 0, 1, 9, DONE | FWD, BACK, "s", 0), (2, 0, 1, 9, 0, BACK, "Zurück: FW: s", 0)]),
    "question by the asked": (QUESTION, QUESTION_HIST, 2, True, [(1, 0, 2, 1, 0, EFA, "Zurück: Rückfrage: s", 0)]),
    "question by the asker": (QUESTION, QUESTION_HIST, 1, True, [(1, 0, 2, 1, 0, EFA, "Zurück: s", 0)]),
    # never forwarded: back to the sender; one for all takes the group's
    # other rows of its distribution, each individually none
    "never forwarded efa": ([(1, 10, 2, 1, 0, EFA, None, 0), (2, 10, 3, 1, 0, EFA, "s", 0),
                             (3, 10, 3, 1, 0, EFA, "s", 4), (4, 0, 4, 1, 0, EFA, "s", 0)], [], 1, True,
                            [(1, 10, 1, 1, 0, EFA, "Zurück: ", 0), (3, 10, 3, 1, 0, EFA, "s", 4),
                             (4, 0, 4, 1, 0, EFA, "s", 0)]),
    "never forwarded je": ([(1, 10, 2, 1, 0, JE, "s", 0), (2, 10, 3, 1, 0, JE, "s", 0)], [], 1, True,
                           [(1, 10, 1, 1, 0, JE, "Zurück: s", 0), (2, 10, 3, 1, 0, JE, "s", 0)]),
    "recipient is sender": ([(1, 0, 1, 1, 0, EFA, "s", 0), (2, 0, 3, 1, 0, EFA, "s", 0)], [], 1, None, None),
    # a lost history entry: handled as never forwarded
    "lost history entry": ([(1, 0, 2, 1, CHECK, JE, "s", 8)], [], 1, True, [(1, 0, 1, 1, CHECK, JE, "Zurück: s", 8)]),
    "no such row": ([(1, 0, 2, 1, 0, EFA, "s", 0)], [], 99, None, None),
}


@pytest.mark.parametrize("case", list(RETRACT_CASES))
def test_retract(wp, sc, case):
    rows, hists, timid, result, after = RETRACT_CASES[case]
    sc.load(rows, hists)
    before = sc.rows()
    d = resub(timid, cls=vd.VelkornDocument)
    assert wp.retract_resub(d) is result
    assert sc.rows() == (before if after is None else after)
    if after is not None:
        assert sc.hists() == [] and d.tim_ref == 1 and d.groupid == rows[timid - 1][1]
    assert d.result is False and d.error is False


# ---------------------------------------------------------------- both forms of a question

def ask_by_forward(wp):
    return wp.forward_resub(resub(1, info="Rückfrage: s", comment=None), [user(3)], options=ASK)


def ask_by_copy(wp):
    return wp.copy_resub(resub(1), [user(3)], callback=True)


@pytest.mark.parametrize("ask", [ask_by_forward, ask_by_copy])
@pytest.mark.parametrize("answer, subject", [
    (lambda wp, q: wp.setstate_done(resub(q)), "Beantwortet von carl: Rückfrage: s"),
    (lambda wp, q: wp.retract_resub(resub(q)), "Zurück: Rückfrage: s"),
    (lambda wp, q: wp.retract_resub(resub(1)), "Zurück: s"),          # taken back by the asker
])
@pytest.mark.parametrize("earlier", [0, 4])
def test_question_either_form(wp, sc, ask, answer, subject, earlier):
    # with `earlier` the asker's row came by a forward of its own (entry 4),
    # which taking the question back leaves alone
    hist = [(4, 0, 1, 9, BACK, 0)] if earlier else []
    other = [(2, 0, 9, 1, DONE | FWD, BACK, "v", 0)] if earlier else []
    sc.load([(1, 0, 2, 1, 0, EFA, "s", earlier)] + other, hist)
    assert ask(wp) is True
    question = sc.db.query("SELECT timid FROM sys_timer WHERE userid_work = 3")[0][0]
    # the asker's row waits and cannot be completed meanwhile
    d = resub(1)
    assert wp.setstate_done(d) is None and d.error in (ve.EC_RESUBINCHECKBACK, ve.EC_RESUBISDONE)
    assert answer(wp, question) is True
    assert sc.rows() == [(1, 0, 2, 1, 0, EFA, subject, earlier)] + other and sc.hists() == hist


# ---------------------------------------------------------------- the reference comes from the row

def test_reference_of_the_row_counts(wp, sc, log):
    # two resubmissions: 1 (rows 1, 2) and 3 (rows 3, 4)
    two = [(1, 0, 2, 1, 0, EFA, "s", 0), (2, 0, 3, 1, 0, EFA, "s", 0),
           (3, 0, 2, 1, 0, EFA, "t", 0, 3), (4, 0, 3, 1, 0, EFA, "t", 0, 3)]
    sc.load(two)
    d = resub(1, tim_ref=3)
    assert wp.setstate_done(d) is True and d.tim_ref == 1
    assert [r[0] for r in sc.rows()] == [1, 3, 4]
    assert "Referenz 3 passt nicht zur Wiedervorlage 1, es wird 1 verwendet" in log.text
    sc.load(two)
    d = resub(1, tim_ref=3, info=None, comment=None)
    assert wp.forward_resub(d, [user(4)]) is True and d.tim_ref == 1
    assert [r[0] for r in sc.rows()] == [1, 3, 4, NEW]
    sc.load(two)
    assert wp.copy_resub(resub(3, tim_ref=1), [user(4)]) is True
    assert sc.db.query("SELECT timref, info FROM sys_timer WHERE timid > 4") == [(3, "t")]
    # a row that does not exist is refused
    d = resub(99, tim_ref=1)
    assert wp.setstate_done(d) is None and d.error == ve.EC_SETSTATEDONEERROR
    assert wp.forward_resub(resub(99, tim_ref=1), [user(4)]) is False
    assert wp.copy_resub(resub(99, tim_ref=1), [user(4)]) is None
    assert wp.retract_resub(resub(99, tim_ref=1)) is None


# ---------------------------------------------------------------- failures inside the transaction

@pytest.mark.parametrize("hook", ["kill", failing(OPERATIONAL), failing(RuntimeError("kaputt"))])
@pytest.mark.parametrize("call, code", [
    (lambda wp, d: wp.setstate_done(d), ve.EC_SETSTATEDONEERROR),
    (lambda wp, d: wp.forward_resub(d, [user(4), group(10, user(2))]), ve.EC_FORWARDRESUBERROR),
])
def test_rolled_back(wp, sc, hook, call, code):
    sc.load(FORWARD, FORWARD_HIST)
    before, hists = sc.rows(), sc.hists()
    wp._after_first_write = kill(sc.db) if hook == "kill" else hook
    d = resub(2, info=None, comment=None)
    assert call(wp, d) is None
    assert d.error == (ve.EC_NEEDRECONNECT if hook == "kill" else code)
    assert sc.rows() == before and sc.hists() == hists


def test_question_to_a_group_each_individually(wp, sc):
    # the asker's row shares the question's distribution but is no member
    # of it: once both asked members are done, the answer goes back
    sc.load([(1, 0, 2, 1, 0, EFA, "s", 0)])
    assert wp.copy_resub(resub(1), [group(10, user(2), user(3))], options=JE, callback=True) is True
    first, second = [r[0] for r in sc.db.query("SELECT timid FROM sys_timer WHERE timid > 1 ORDER BY timid")]
    d = resub(first)
    assert wp.setstate_done(d) is True and d.result is False
    assert sc.rows()[1][4:7] == (DONE, JE | ASK, "Erledigt von bert: Rückfrage: s")
    d = resub(second)
    assert wp.setstate_done(d) is True and d.result is False
    assert sc.rows() == [(1, 0, 2, 1, 0, EFA, "Erledigt von zehn: Rückfrage: s", 0)] and sc.hists() == []
