"""State that outlives a request, seen from users of a server of several
processes: documents in edit and their database marks across sessions that
were used on every process, the bounds of the table of documents in edit
over all users, packages zipped on request while many users fetch them, and
index fields whose definition needs its column."""
import io
import os
import threading
import time
import zipfile

import pytest

import vkdb
from serverkit import (add_users, changed, home_fixture, mods_fixture, read_answer, Server, Session,
                       storage_profile)

db36 = vkdb.database_fixture(36)

# 1: the administrator; the others ordinary users with umlauts and other scripts in their names
NAMES = ["jürgen", "zoë", "Ωmega", "łucja", "سارا", "ивана", "李雷", "søren", "ğül", "Ärne", "núria", "ξένια",
         "þóra", "mañana", "čeněk", "ümit"]
USERS = {1: ("admin", "pw-ps-admin")}
USERS.update({10 + i: (n, "pw-%d-ä" % i) for i, n in enumerate(NAMES)})
USERS[30] = ("Gäßt-ratend", "pw-richtig-ö")

BUSY = "Der Server ist ausgelastet, bitte später erneut versuchen."
TOTAL = 24   # max_edits_total of the server below
FEW = 8      # a user holding fewer may take the last eighth of the total

mods = mods_fixture()
home = home_fixture("procstate", "store/rs", "store/nrs", "spool")


def wait_for(what, deadline=20):
    end = time.time() + deadline
    while True:
        got = what()
        if got or time.time() > end:
            return got
        time.sleep(0.1)


@pytest.fixture(scope="module")
def server(mods, db36, home):
    add_users(db36, USERS, archives=((10, "Akten"),))
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES " +
                 ", ".join("(10, %d, 'list,read,modify,move,import')" % uid for uid in USERS))
    db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES " +
                 ", ".join("(%d, 10, 'Akte %d – ünï')" % (g, g) for g in range(100, 700)))
    # an index field whose definition lost its column (a save of an earlier
    # version ended between the two): the start hides it
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags)"
                 " VALUES (77, 'add_77', 'Ohne Spalte – ö', 0, 1, 'enabled')")
    s = Server(mods, str(home), storage_profile(mods, home, db36, "rs", "nrs"), workers=3, transfers=4,
               settings=("max_edits_total=%d" % TOTAL, "store_sweep_interval=0.5", "login_delay_free=2",
                         "login_delay_base=0.4", "login_delay_max=2"))
    yield s
    s.stop()


def on_every_process(server, session, reqtype, **kw):
    """The answers to `reqtype` of `session` on twice as many connections as
    there are processes, all held open until the last has its answer (new
    connections go to the process with the fewest, so each serves some)."""
    clients = [server.client() for _ in range(2 * server.processes)]
    try:
        out = []
        for c in clients:
            req = server.mods.xml.create_request(profile="demo", userid=session.userid, sessionid=session.sid, **kw)
            req._kvqReq__reqtype = reqtype
            c.send_obj(req)
            out.append(c.answer(timeout=60))
        return out
    finally:
        for c in clients:
            c.close()


def marks(db):
    return {g: u for g, u in db.query("SELECT gdocid, editmode FROM sys_doc WHERE editmode <> 0")}


# ------------------------------------------------------------------ sessions ended elsewhere

def test_a_later_session_frees_its_documents_whatever_process_knew_the_earlier_one(server, db36):
    name, pw = USERS[10]
    # the first session is used on every process, then ends
    first = Session(server, name, pw)
    assert {a.reqtype for a in on_every_process(server, first, "reqDoc", gdocid=100)} == {"respDoc"}
    first.close()
    # the second takes documents in edit (with and without a database mark) and ends
    second = Session(server, name, pw)
    assert second.ask("reqEdit2", gdocid=101).reqtype == "respAccess"
    assert second.ask("reqEdit", gdocid=102).reqtype == "respAccess"
    assert marks(db36).get(101) == second.userid
    second.close()
    # the mark ends with the session, and the documents are free on every process
    assert wait_for(lambda: 101 not in marks(db36)), marks(db36)
    other = Session(server, *USERS[11])
    try:
        def free_everywhere():
            got = [a.reqtype for g in (101, 102) for a in on_every_process(server, other, "reqEdit", gdocid=g)]
            return set(got) == {"respAccess"} or None
        assert wait_for(free_everywhere, deadline=10)
        assert other.ask("reqCancel", parameter="102", gdocid=101).reqtype == "respOK"
    finally:
        other.close()


# ------------------------------------------------------------------ refused logins

def test_wrong_passwords_meet_growing_delays_whichever_process_takes_them(server):
    name, pw = USERS[30]

    def login(password):
        c = server.client()
        try:
            c.send(reqtype="reqAuthenticate", profile="demo", parameter=name, data=password)
            return c.answer(timeout=60).reqtype
        finally:
            c.close()
    start = time.monotonic()
    # each on a new connection, so that the processes take them in turn
    assert [login("falsch-%d-ß" % i) for i in range(5)] == ["respAuthError"] * 5
    # free tries 2, then holds of 0.4 and 0.8 s before the next connection is read
    assert time.monotonic() - start >= 1.2
    # the sixth refusal holds the address for 2 s (3.2 beyond the bound)
    # from its decision, which comes after it was sent: the right password
    # sent next is answered no sooner, whatever the client's own delays (the
    # fifth's hold of 1.6 s alone would let it through earlier), and clears
    # the count
    sixth = time.monotonic()
    assert login("falsch-5-ß") == "respAuthError"
    assert time.monotonic() - start >= 2.8
    assert login(pw) == "respAuth"
    assert time.monotonic() - sixth >= 1.9


# ------------------------------------------------------------------ the table of documents in edit

def edit(session, first, count):
    """reqEdit2 of `first` and the `count` documents after it: the answer,
    and the documents it granted."""
    a = session.ask("reqEdit2", gdocid=first, parameter=";".join(str(first + k) for k in range(1, count + 1)))
    granted = set()
    if a.reqtype == "respAccess":
        granted = {first} | {int(g) for g in (a.parameter or "").split(";") if g}
    return a, granted


def test_the_documents_in_edit_of_all_users_are_bounded_with_room_for_those_holding_few(server, db36):
    users = [Session(server, *USERS[uid]) for uid in range(12, 20)]
    try:
        held = {}
        refused = []
        # two users taking many: the second stops in the last eighth, which is kept for those holding few
        for i, u in enumerate(users[:2]):
            a, granted = edit(u, 200 + 20 * i, 14)
            assert a.reqtype == "respAccess", a.data
            held[u.userid] = granted
        assert len(held[users[1].userid]) == FEW
        assert TOTAL - TOTAL // 8 <= sum(map(len, held.values())) < TOTAL
        # a user who holds few still gets a document, and the others in turn until the total
        for i, u in enumerate(users[2:]):
            a, granted = edit(u, 400 + 20 * i, 4)
            if a.reqtype == "respAccess":
                held[u.userid] = granted
            else:
                assert (a.reqtype, a.data) == ("respError", BUSY)
                refused.append(u.userid)
        assert len(held[users[2].userid]) >= 1
        assert sum(map(len, held.values())) == TOTAL
        assert refused, "every request within the total"
        # every database mark is one of a granted document, none of a refused request
        want = {g: uid for uid, docs in held.items() for g in docs}
        assert marks(db36) == want
        # a plain reqEdit is refused cleanly as well
        a = users[-1].ask("reqEdit", gdocid=690)
        assert (a.reqtype, a.data) == ("respError", BUSY)
    finally:
        for u in users:
            u.close()
    # every mark ends with its holder's session; the table is free again
    assert wait_for(lambda: not marks(db36)), marks(db36)
    # and a refused user's session ended with its connection, on every process
    gone = next(u for u in users if u.userid == refused[0])

    def ended():
        return {a.reqtype for a in on_every_process(server, gone, "reqDoc", gdocid=100)} == {"respAuthError"}
    assert wait_for(ended)
    again = Session(server, *USERS[12])
    try:
        a, granted = edit(again, 600, 14)
        assert a.reqtype == "respAccess" and len(granted) == 15, a.data
        assert again.ask("reqCancel", gdocid=600, parameter=";".join(str(g) for g in granted)).reqtype == "respOK"
    finally:
        again.close()


# ------------------------------------------------------------------ packages zipped on request

def test_many_users_fetching_a_zipped_package_at_once_each_get_a_whole_archive(server):
    sources = {"SearchEngine_36.sql": ("-- Suchprozeduren ä ß\n" * 12000).encode("utf-8"),
               "create_sys_36.sql": ("-- Tabellen Ω 李\n" * 9000).encode("utf-8")}
    for n, body in sources.items():
        with open(os.path.join(server.folder, n), "wb") as f:
            f.write(body)
    sessions = [Session(server, *USERS[uid]) for uid in sorted(USERS) if 10 <= uid < 26]
    bad = []

    def fetch(s):
        for _ in range(6):
            try:
                s.send("reqSendDBSql")
                head, data = read_answer(server.mods, s.c.sock, timeout=60)
                assert head.reqtype == "respDoc", head.data
                assert len(data) == int(head.datalen)
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    assert z.testzip() is None
                    assert {i.filename: z.read(i) for i in z.infolist()} == sources
            except Exception as err:   # noqa: BLE001 - every broken body is counted
                bad.append(repr(err)[:200])
    try:
        threads = [threading.Thread(target=fetch, args=(s,)) for s in sessions]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        assert len(sessions) == 16 and bad == []
        # no build of its own is left beside the archive
        assert [n for n in os.listdir(server.folder) if n.startswith(".DBSql.zip")] == []
    finally:
        for s in sessions:
            s.close()


# ------------------------------------------------------------------ index fields and their columns

def test_a_new_index_field_has_its_column_before_its_definition(server, db36, mods):
    # a definition row can only be written once its column is there
    db36.execute(
        "CREATE TRIGGER column_first BEFORE INSERT ON sys_addfields FOR EACH ROW BEGIN "
        "IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = database() "
        "AND table_name = concat('sys_docidx_', NEW.indextableid) AND column_name = NEW.fieldname) THEN "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'definition before its column'; END IF; END")
    admin = Session(server, *USERS[1])
    try:
        new = changed(mods.doc.VelkornAddfield, id=-1, tempid="{k}", name="Kundennummer – ü", type=0, flags=1)
        a = admin.ask("reqSaveAdmin", data=[new])
        assert a.reqtype == "respSaveAdmin", a.data
        fid, table = (int(x) for x in a.parameter.split(",")[1:3])
        (name, k), = db36.query("SELECT fieldname, indextableid FROM sys_addfields WHERE addfieldid = %s", (fid,))
        assert k == table and db36.query(
            "SELECT 1 FROM information_schema.columns WHERE table_schema = database() AND table_name = %s"
            " AND column_name = %s", ("sys_docidx_%d" % k, name))
    finally:
        admin.close()
        db36.execute("DROP TRIGGER column_first")


def test_a_definition_without_its_column_is_hidden_at_start(server, db36):
    (flags,), = db36.query("SELECT flags + 0 FROM sys_addfields WHERE addfieldid = 77")
    assert flags & 2
    assert "Zusatzfeld 77 (add_77) des Profils demo hat keine Spalte" in server.log()
