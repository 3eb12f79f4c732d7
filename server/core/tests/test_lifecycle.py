"""The lifecycle thread against a test database: its daily schedule under an
injected clock, reconnects, stopping, the expiry run up to the due documents,
and the database maintenance."""
import datetime
import os
import threading

import pytest

import vkdb
from serverkit import load_mods, server_object, set_up_storage, write_profile

db36 = vkdb.database_fixture(36)
D = datetime.datetime


@pytest.fixture(scope="module")
def mods():
    import kvqServerCore  # noqa: F401  (a broken import fails, never skips)
    return load_mods()


class Clock:
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


def profile_file(mods, folder, db, name, check_time="06:00", opted_out=False):
    path = write_profile(mods, folder, db, name=name)
    with open(path, "a") as f:
        f.write("\n[DLM]\ncheck_time=%s\nexpired_dir=%s\ndont_check_expired=%d\n"
                % (check_time, os.path.join(folder, "expired_" + name), int(opted_out)))
    return path


@pytest.fixture
def make_thread(mods, db36, tmp_path):
    """make_thread(cls=None, profiles=(("demo", "06:00", False),)) -> thread
    object (not started) with an injected clock and short waits."""
    made = []

    def make(cls=None, profiles=(("demo", "06:00", False),), now=D(2024, 3, 7, 5, 0)):
        paths = [profile_file(mods, str(tmp_path), db36, *spec) for spec in profiles]
        srv = server_object(mods, str(tmp_path), paths)
        srv.keep_resubs = 30
        t = (cls or mods.core.VelkornDLMCheck)(srv)
        t.clock = Clock(now)
        t.queue_wait = 0.05
        made.append(srv)
        return t

    yield make
    for srv in made:
        for c in srv.con.connections.values():
            c.dispose_engine()


def recorder(mods):
    class Recording(mods.core.VelkornDLMCheck):
        def __init__(self, srv):
            super().__init__(srv)
            self.calls = []

        def maintain_db(self, profile):
            self.calls.append(("maintain", profile))
            super().maintain_db(profile)

        def check_dlm(self, profile):
            self.calls.append(("check", profile))
            super().check_dlm(profile)

    return Recording




def passes(t, *times):
    """Runs one pass at each time; the calls of each pass."""
    out = []
    for when in times:
        t.clock.now = when
        t.calls.clear()
        t.run_pass()
        out.append([c[0] for c in t.calls])
    return out


def test_daily_schedule(mods, make_thread, db36):
    t = make_thread(recorder(mods))
    day2 = D(2024, 3, 8)
    got = passes(t, D(2024, 3, 7, 5, 59, 59, 900000), D(2024, 3, 7, 6, 0), D(2024, 3, 7, 7, 0),
                 day2.replace(hour=0, minute=30), day2.replace(hour=6, minute=1))
    assert got == [[], ["maintain", "check"], [], [], ["maintain", "check"]]
    assert t.maintained == {"demo": True} and t.checked == {"demo": True}
    # a pass that misses the hour after midnight skips no day
    assert passes(t, D(2024, 3, 10, 9, 0)) == [["maintain", "check"]]


def test_check_time_after_midnight_and_opted_out_profile(mods, make_thread):
    t = make_thread(recorder(mods), profiles=(("demo", "00:15", False), ("aus", "06:00", True)))
    got = passes(t, D(2024, 3, 7, 0, 20), D(2024, 3, 7, 0, 40), D(2024, 3, 7, 6, 0), D(2024, 3, 7, 6, 50))
    # each profile once a day: the early one is not repeated within its hour,
    # the opted-out one gets its maintenance once and no expiry run
    assert got == [["maintain", "check"], [], ["maintain", "check"], []]
    assert t.calls == [] and t.checked == {"demo": True, "aus": True}


class LostConnection:
    def __init__(self, mods):
        self.error = mods.proc.sql.OperationalError

    def execute(self, *a, **k):
        raise self.error("server has gone away")

    def close(self):
        pass


class NoEngine:
    def connect(self):
        raise OSError("unreachable")


def test_lost_connection_repaired_or_not(mods, make_thread, records):
    t = make_thread(recorder(mods), profiles=(("demo", "06:00", False), ("zwei", "06:00", False)),
                    now=D(2024, 3, 7, 6, 0))
    t.db["demo"] = LostConnection(mods)
    t.kvqProcessing.db["main"] = t.db["demo"]
    t.run_pass()
    # repaired: both profiles served in the one pass; the main connection renewed too
    assert t.calls == [("maintain", "demo"), ("check", "demo"), ("maintain", "zwei"), ("check", "zwei")]
    assert mods.proc.sql.is_connection(t.db["demo"]) and t.kvqProcessing.db["main"] is t.db["demo"]
    assert "Keine Datenbankverbindung zu demo, versuche reconnect..." in records.text
    assert "Reconnect erfolgreich" in records.text
    # not repaired: the profile's flags stay down, the other profile still runs
    t.clock.now = D(2024, 3, 8, 6, 0)
    t.calls.clear()
    t.db["demo"] = LostConnection(mods)
    con = t.kvqserver.con.connections["demo"]
    engine, con.engine = con.engine, NoEngine()
    try:
        t.run_pass()
    finally:
        con.engine = engine
    assert t.calls == [("maintain", "zwei"), ("check", "zwei")]
    assert (t.maintained["demo"], t.checked["demo"]) == (False, False)
    assert "Reconnect nicht erfolgreich für demo" in records.text
    failed = [r for r in records.records if r.getMessage().endswith("Reconnect gescheitert")]
    assert failed and failed[0].exc_info


def test_stop_while_waiting_during_a_pass_and_after_an_error(mods, make_thread, records):
    t = make_thread(now=D(2024, 3, 7, 5, 0))
    t.queue_wait = 30
    t.start()
    t.shutdown()
    t.join(20)
    assert not t.is_alive()
    assert "Stopsignal erhalten, Queue leer, beende Thread (2)" in records.text
    assert records.records[-1].getMessage().endswith("stopped")

    class Slow(mods.core.VelkornDLMCheck):
        entered = threading.Event()
        release = threading.Event()
        fail_once = True

        def maintain_db(self, profile):
            Slow.entered.set()
            Slow.release.wait(20)

        def check_dlm(self, profile):
            if Slow.fail_once:
                Slow.fail_once = False
                raise RuntimeError("kaputt")

    t = make_thread(Slow, now=D(2024, 3, 7, 6, 0))
    t.start()
    assert Slow.entered.wait(20)
    t.shutdown()
    Slow.release.set()
    t.join(20)
    assert not t.is_alive()
    # the error escaping the pass is logged with its trace; the stop ends the thread
    err = [r for r in records.records if "Fehler im Durchlauf" in r.getMessage()]
    assert err and err[0].exc_info and "kaputt" in records.text


def test_an_error_in_a_pass_does_not_end_the_thread(mods, make_thread, records):
    runs = []

    class Flaky(mods.core.VelkornDLMCheck):
        def run_pass(self):
            runs.append(1)
            if len(runs) == 1:
                raise ValueError("eins")
            if len(runs) >= 3:
                self.shutdown()

    t = make_thread(Flaky)
    t.start()
    t.join(20)
    assert not t.is_alive() and len(runs) >= 3 and "eins" in records.text


# ---------------------------------------------------------------- expiry run

def expiry_fixture(db):
    for table in ("sys_doc", "sys_config", "sys_history", "sys_arc", "sys_doclifecycle"):
        db.execute("DELETE FROM %s" % table)
    db.execute("INSERT INTO sys_arc (arcid, arcname, duration, `interval`) VALUES (7, 'Belege', 2, 'd'),"
               " (8, 'Andere', 0, 'c')")


def due_recorder(mods):
    class Due(mods.core.VelkornDLMCheck):
        def __init__(self, srv):
            super().__init__(srv)
            self.due = []

        def expire_document(self, profile, con, row, result, expired_dir):
            self.due.append((row[0], expired_dir))

    return Due


def test_expiry_run_markers_recalculation_and_selection(mods, make_thread, db36, records, tmp_path):
    expiry_fixture(db36)
    # archive 7 has a marker: its documents are recalculated (2 days after their date)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, expired) VALUES"
                 " (1, 7, '2024-03-01 10:00', '2030-01-01'),"      # recalculated to 03.03.: due
                 " (2, 7, '2024-03-06 12:00', '2024-01-01'),"      # recalculated to 08.03.: not due
                 " (3, 8, '2024-03-01', '2024-03-07 23:59:00'),"   # today 23:59: due
                 " (4, 8, '2024-03-01', '2024-03-08 00:00:00'),"   # tomorrow midnight: not due
                 " (5, 8, '2024-03-01', NULL)")
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, expired, expired_flags) VALUES"
                 " (6, 9, '2024-03-01', '2024-01-01', 1)")          # flagged, recalculation fails
    db36.execute("INSERT INTO sys_config (name, value) VALUES ('recalculate_Worker-1', '7'), ('other', '8')")
    t = make_thread(due_recorder(mods), now=D(2024, 3, 7, 6, 30))
    t.check_dlm("demo")
    day = os.path.join(str(tmp_path), "expired_demo", "2024_03_07")
    assert sorted(t.due) == [(1, day), (3, day)] and os.path.isdir(day)
    assert db36.query("SELECT name FROM sys_config") == [("other",)]
    hist = db36.query("SELECT gdocid, taskid, userid, value1 FROM sys_history ORDER BY gdocid")
    assert hist == [(1, 115, 1, "03.03.2024"), (2, 115, 1, "08.03.2024")]
    assert db36.query("SELECT expired_flags FROM sys_doc WHERE gdocid = 6") == [(1,)]
    assert "Expired Verzeichnis" in records.text and t.checked["demo"]
    # a second call the same day does nothing; a run after a restart reuses the day folder
    t.due.clear()
    t.check_dlm("demo")
    assert t.due == []
    again = make_thread(due_recorder(mods), now=D(2024, 3, 7, 8, 0))
    records.clear()
    again.check_dlm("demo")
    assert sorted(again.due) == [(1, day), (3, day)] and "Unterverzeichnis angelegt" not in records.text


def test_expiry_run_cleared_date_stop_and_folder_fallback(mods, make_thread, db36, records, tmp_path,
                                                         monkeypatch):
    expiry_fixture(db36)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, expired) VALUES (1, 8, '2024-03-01', '2024-01-01'),"
                 " (3, 9, '2024-03-01', '2024-03-01')")
    db36.execute("INSERT INTO sys_config (name, value) VALUES ('recalculate_W', '8')")
    # a stop request: markers and flags stay for the next day
    t = make_thread(due_recorder(mods), now=D(2024, 3, 7, 6, 30))
    t.stopsignal = True
    t.check_dlm("demo")
    assert db36.query("SELECT count(*) FROM sys_config") == [(1,)] and t.due == []
    assert db36.query("SELECT expired_flags FROM sys_doc ORDER BY gdocid") == [(1,), (None,)]
    # the archive's lifetime "c" clears document 1's date: history "leer";
    # the day folder cannot be made, so the expiry folder itself is used
    t = make_thread(due_recorder(mods), now=D(2024, 3, 7, 6, 30))
    expired = os.path.join(str(tmp_path), "expired_demo")
    real_mkdir = os.mkdir

    def mkdir(path, *a, **k):
        if str(path).endswith("2024_03_07"):
            raise PermissionError(13, "denied", path)
        return real_mkdir(path, *a, **k)

    monkeypatch.setattr(os, "mkdir", mkdir)
    t.check_dlm("demo")
    assert db36.query("SELECT value1 FROM sys_history WHERE gdocid = 1") == [("leer",)]
    assert db36.query("SELECT count(*) FROM sys_config") == [(0,)]
    assert t.due == [(3, expired)]
    failed = [r for r in records.records if "Fehler beim Anlegen des Unterverzeichnis" in r.getMessage()]
    assert failed and failed[0].exc_info and failed[0].getMessage().endswith("2024_03_07")


def test_opted_out_profile_runs_nothing(mods, make_thread, db36, records):
    expiry_fixture(db36)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, expired) VALUES (3, 8, '2024-03-01', '2024-03-01')")
    t = make_thread(due_recorder(mods), profiles=(("aus", "06:00", True),), now=D(2024, 3, 7, 7, 0))
    records.clear()
    t.check_dlm("aus")
    assert t.due == [] and t.checked["aus"] and [r.getMessage() for r in records.records] == [
        "%s check_dlm aus" % t.name]


# ---------------------------------------------------------------- maintenance

def test_maintenance_steps(mods, make_thread, db36, records):
    for table in ("tmp_fullsql", "sys_doclifecycle", "sys_addfields", "sys_timer", "sys_arcxs", "sys_user",
                  "sys_history", "sys_bookmarks"):
        db36.execute("DELETE FROM %s" % table)
    db36.execute("INSERT INTO tmp_fullsql (id, tstamp) VALUES (1, now() - interval 4 day), (2, now() - interval 1 day)")
    db36.execute("INSERT INTO sys_doclifecycle (id, `type`, fieldid, `date`) VALUES (3, 0, 1, '1899-12-31'),"
                 " (4, 0, 1, '1900-01-01'), (5, 0, 1, NULL), (17, 0, 1, '1000-01-01')")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, `mode`) VALUES (1, 'a', 6, 2),"
                 " (2, 'b', 2, 2), (3, 'c', 12, 1)")
    db36.execute("INSERT INTO sys_timer (timid, gdocid, userid_work, status, `date`) VALUES"
                 " (1, 1, 1, 12, now() - interval 31 day), (2, 1, 1, 8, now() - interval 3650 day),"
                 " (3, 1, 1, 4, now() - interval 29 day)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (1, 1, 'read,apwrite'), (1, 2, 'read')")
    db36.execute("INSERT INTO sys_user (userid, username, role) VALUES (50, 'a', 'apread'), (51, 'b', 'list')"
                 " ON DUPLICATE KEY UPDATE role = VALUES(role)")
    db36.execute("INSERT INTO sys_bookmarks (bookmarkid, `type`, userid, bookmark) VALUES (1, 1, 1, 'a%%b'),"
                 " (2, 2, 1, 'a%%%b'), (3, 3, 1, 'a%%%%b'), (4, 4, 1, '%a%b%')")
    t = make_thread()
    t.maintain_db("demo")
    assert t.maintained["demo"] is True
    q = db36.query
    assert q("SELECT id FROM tmp_fullsql") == [(2,)]
    assert q("SELECT id, `date` IS NULL FROM sys_doclifecycle ORDER BY id") == [(3, 1), (4, 0), (5, 1), (17, 1)]
    assert q("SELECT addfieldid, `mode` FROM sys_addfields ORDER BY addfieldid") == [(1, 0), (2, 2), (3, 0)]
    assert q("SELECT timid FROM sys_timer ORDER BY timid") == [(2,), (3,)]
    assert q("SELECT userid, rights+0 FROM sys_arcxs ORDER BY userid") == [(1, 2), (2, 2)]
    assert q("SELECT userid, role+0 FROM sys_user WHERE userid IN (50, 51) ORDER BY userid") == [(50, 0), (51, 1)]
    assert q("SELECT bookmark FROM sys_bookmarks ORDER BY bookmarkid") == [("a%b",), ("a%b",), ("a%b",), ("%a%b%",)]
    text = records.text
    assert "korrigiert. ID [3,17]" in text and "korrigiert. ID [1,3]" in text
    assert "Es wurden 1 Wiedervorlagen gefunden, die älter als 30 Tage sind." in text
    assert text.count("sys_bookmarks bereinigt.") == 2


def test_duplicate_repair(mods, make_thread, db36, records, tmp_path):
    for table in ("sys_doc", "sys_history", "sys_arc"):
        db36.execute("DELETE FROM %s" % table)
    src = tmp_path / "src"
    src.mkdir()
    for n in ("a.pdf", "a.tif", "b.pdf", "c.pdf", "c.tif"):
        (src / n).write_text(n)
    s = str(src)
    db36.execute("INSERT INTO sys_arc (arcid, arcname) VALUES (1, 'A')")
    rows = [  # gdocid, docloc, extloc, oriloc
        (10, s + "/a.pdf", s + "/a.tif", ""), (11, s + "/a.pdf", s + "/a.tif", ""),   # shares: repaired
        (20, s + "/b.pdf", "", ""), (21, s + "/b2.pdf", "", ""),                       # empty on both: not shared
        (30, s + "/c.pdf", s + "/missing.tif", ""), (31, s + "/c.pdf", s + "/missing.tif", ""),  # repair fails
    ]
    for g, d, e, o in rows:
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, docloc, extloc, oriloc) VALUES"
                     " (%s, 1, '2024-03-07', %s, %s, %s)", (g, d, e, o))
    db36.execute("INSERT INTO sys_history (gdocid, taskid, value1) VALUES (11, 239, '10'), (21, 239, '20'),"
                 " (31, 239, '30'), (99, 239, '10')")
    t = make_thread()
    prof = t.kvqserver.con.connections["demo"]
    prof.storages, prof.archive_rs, prof.archive_nrs = [str(set_up_storage(tmp_path / "store"))], "rs", "nrs"
    t.maintain_db("demo")
    q = db36.query
    (d11, e11, o11), = q("SELECT docloc, extloc, oriloc FROM sys_doc WHERE gdocid = 11")
    assert d11.startswith(str(tmp_path / "store" / "rs")) and open(d11).read() == "a.pdf"
    assert e11.endswith(".tif") and open(e11).read() == "a.tif" and not o11
    assert q("SELECT docloc FROM sys_doc WHERE gdocid = 21") == [(s + "/b2.pdf",)]
    # the failed repair saved nothing and left no copies behind
    assert q("SELECT docloc FROM sys_doc WHERE gdocid = 31") == [(s + "/c.pdf",)]
    stored = {os.path.join(r, f) for r, _, fs in os.walk(str(tmp_path / "store")) for f in fs
              if f != ".velkorn-storage"}
    assert stored == {d11, e11}
    assert "Es hat einen Fehler bei der Korrektur eines duplizierten Dokuments [31] gegeben" in records.text
    assert "Die Pfade eines duplizierten Dokuments wurden korrigiert [11]" in records.text
    # the next run finds nothing shared any more
    records.clear()
    t.maintain_db("demo")
    assert "korrigiert [11]" not in records.text


def test_a_recalculation_without_a_pair_skips_only_its_document(mods, make_thread, db36, records):
    expiry_fixture(db36)
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docdate, expired, expired_flags) VALUES"
                 " (6, 7, '2024-03-01', '2024-01-01', 1), (7, 7, '2024-03-01', '2024-01-01', 1),"
                 " (8, 7, '2024-03-01', '2024-01-01', 1)")
    t = make_thread(due_recorder(mods), now=D(2024, 3, 7, 6, 30))
    real = t.kvqProcessing

    class Odd:
        def __getattr__(self, name):
            return getattr(real, name)

        def recalculate_expired_date(self, gdocid, profile):
            if gdocid == 6:
                return (True, None, 1)      # three values
            if gdocid == 7:
                return "no pair"
            return real.recalculate_expired_date(gdocid, profile)

    t.kvqProcessing = Odd()
    t.check_dlm("demo")
    assert records.text.count("Fehler bei recalculate_expired_date") == 2
    assert db36.query("SELECT gdocid FROM sys_history WHERE taskid = 115") == [(8,)]
