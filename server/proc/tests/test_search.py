"""The search processor: construction, the archives a search may cover and
the search call through sp_search (here a recording procedure of the same
parameter list)."""
import datetime
import json
import logging
import os
import re

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_errors as ve
import velkorn_proc as p

LOGGER = "Main.kvqSearchProc"


def parameter_list():
    """The parameters of the real sp_search: (name, declared type)."""
    text = open(os.path.join(vkdb.DB_DIR, "sp_search.sql"), encoding="utf-8").read()
    body = text[text.index("CREATE PROCEDURE sp_search("):text.index("READS SQL DATA", text.index("CREATE PROCEDURE sp_search("))]
    return re.findall(r"IN (prm_\w+) (\w+)", body)


PARAMS = parameter_list()
NAMES = [n for n, _ in PARAMS]


@pytest.fixture
def log(caplog):
    logging.getLogger(LOGGER).setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    yield caplog
    logging.getLogger(LOGGER).setLevel(logging.WARNING)


def entries(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def profiles(scratch, make_profile):
    """A profile set of two profiles on the scratch database, with engines."""
    vkdb.load_sql_file(scratch.name, os.path.join(vkdb.DB_DIR, "schema36.sql"))
    make_profile("haupt", scratch.name)
    make_profile("zweit", scratch.name)
    s = p.VelkornConnections("haupt", "zweit")
    for c in s.connections.values():
        c.user, c.password = vkdb.USER, vkdb.PASSWORD
    s.create_db_engine(pool_size=2, bind_tables=False)
    yield s
    for c in s.connections.values():
        if c.engine is not None:
            c.engine.dispose()


# ------------------------------------------------------------------ construction

def test_constructor_cases(profiles):
    with pytest.raises(ve.NoneConnectionsError, match="Empty or invalid VelkornConnections-Object"):
        p.VelkornSearchProcessing(object())
    with pytest.raises(ve.NoneConnectionsError):
        p.VelkornSearchProcessing(_con=None, _con_db={})

    # a map handed in is the processor's own, "main" added to it
    mine = {"haupt": profiles.main.engine.connect()}
    sp = p.VelkornSearchProcessing(profiles, mine, "Worker-1")
    assert sp.db is mine and mine["main"] is mine["haupt"]
    assert (sp.con, sp.version, sp.name) == (profiles, 36, "Worker-1")
    assert list(vars(sp)) == ["con", "version", "name", "db", "_addfieldtypes", "_searchtypes"]
    empty = {}
    assert p.VelkornSearchProcessing(profiles, _con_db=empty).db is empty and empty == {}

    # without a map: one new connection per profile with an engine
    profiles.connections["zweit"].engine.dispose()
    profiles.connections["zweit"].engine = None
    sp = p.VelkornSearchProcessing(profiles, "not a map")
    assert sorted(sp.db) == ["haupt", "main"] and sp.db["main"] is sp.db["haupt"]
    assert p.sql.is_connection(sp.db["haupt"]) and sp.name is None
    profiles.main.engine, keep = None, profiles.main.engine
    try:
        assert p.VelkornSearchProcessing(profiles).db == {}
    finally:
        profiles.main.engine = keep

    t = sp._addfieldtypes
    assert (t["comboChecked"], t["combo"], t["10"], t["zahl"]) == (3, 2, 10, 6)
    # the client programs' names and the numbers 0-10 first, then each field
    # type's own name and any number not yet there, so that a condition may
    # name its type as the catalogue does
    assert list(t)[:17] == ["edit", "date", "comboChecked", "combo", "interval-spin", "zahl"] + [
        str(i) for i in range(11)]
    assert (t["Universal"], t["Fließkomma"], t["Grid Spalte"], t["14"]) == (0, 7, 14, 14)
    assert "Combo" not in t and "universal" not in t and 10 not in t and len(t) == 34
    assert sp._searchtypes == {0: "search", 1: "locale", 2: "globale", 3: "history", 4: "resub",
                               5: "addfields"}


def test_connection_without_database_link_fails(profiles):
    class Fake:
        def connect(self):
            return "no connection"

        def dispose(self):
            pass

    profiles.connections["zweit"].engine = Fake()
    profiles.connections["zweit"].confile = "/x/zweit.con"
    with pytest.raises(ve.DatabaseConError, match="/x/zweit.con"):
        p.VelkornSearchProcessing(profiles)


# ------------------------------------------------------------------ visible archives

# users: 1 in group 10, 2 in group 11, 3 without groups, 4 in groups 0 and 10
MEMBERS = [(10, 1), (11, 2), (0, 4), (10, 4)]
# nodes: (arcid, lgrid, type); 1 root store, 4 and 6 stores below it,
# 20 and 21 stores that are each other's parent
NODES = [(1, 0, 0), (2, 1, 1), (3, 1, 1), (4, 1, 0), (5, 4, 1), (6, 1, 0), (7, 0, 1),
         (8, 1, 1), (9, 1, 1), (20, 21, 0), (21, 20, 0), (22, 20, 1)]
# access entries: (arcid, userid, groupid, rights)
ENTRIES = [(1, 0, 10, "list"), (1, 0, 11, "read"), (1, 0, 0, "list"),
           (2, 0, 10, "list"),                        # group 10
           (3, 1, 0, "list"), (3, 2, 0, "read"),      # user 1's own; user 2 without list
           (4, 0, 10, "list"), (4, 0, 11, None),      # a store with two entries
           (5, 0, 11, "list"),                        # group 11, below store 4
           (6, 0, 10, "read"),                        # a store with nothing visible below
           (7, 2, 0, "list,read"),                    # only user 2's entry
           (8, 0, 0, "list"),                         # group 0
           (20, 0, 10, "list"), (21, 0, 10, "list"), (22, 0, 10, "list")]


@pytest.fixture
def tree(profiles, scratch):
    scratch.conn.cursor().executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", MEMBERS)
    scratch.conn.cursor().executemany(
        "INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (%s, %s, 'n', %s)", NODES)
    scratch.conn.cursor().executemany(
        "INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", ENTRIES)
    return p.VelkornSearchProcessing(profiles, {"haupt": profiles.main.engine.connect()})


def fav(**attrs):
    f = vd.VelkornSearch()
    f.profile = "haupt"
    for k, v in attrs.items():
        setattr(f, k, v)
    return f


@pytest.mark.parametrize("user,arcid,expected", [
    (1, 1, "2,3"),      # group 10 and the user's own entry; nothing visible below 4 or 6
    (2, 1, "4,5"),      # group 11 below store 4: the store is listed after its content
    (4, 1, "2,8"),      # groups 0 and 10
    (3, 1, "8"),        # no groups: group 0 entries only
    (1, 3, "3"), (2, 3, ""),                  # an archive needs the list right
    (2, 7, "7"),
    (1, 7, ""),         # another user's entry makes nothing visible
    (3, 7, ""),
    (1, 99, ""),        # no such node
    (1, 5, ""), (2, 5, "5"),
    (0, 1, "8"),        # user id 0 is nobody: no group's entry is its own (it has group 0)
])
def test_visible_archives(tree, user, arcid, expected, log):
    f = fav(arcid=arcid, user_context=user)
    assert tree.resolve_arcids(f) == expected
    assert f.arcid == arcid and entries(log, logging.ERROR) == []


def test_recursion_walks_rows_given_and_ends_at_cycles(tree, scratch):
    rows = profiles_rows(tree)
    assert tree._recurse_arcids(rows, 1, 1, [10]) == [2, 3]
    assert tree._recurse_arcids(rows, 1, 2, [11]) == [5, 4]
    with pytest.raises(ValueError, match="Zyklus"):
        tree._recurse_arcids(rows, 20, 1, [10])
    with pytest.raises(ValueError, match="Zyklus"):
        tree.resolve_arcids(fav(arcid=21, user_context=1))


def profiles_rows(sp):
    return sp.db["haupt"].engine.execute(
        "select * from sys_arc as a left join sys_arcxs as xs on a.arcid = xs.arcid").fetchall()


def test_failed_reads_are_logged_and_give_nothing(tree, log):
    f = fav(arcid=1, user_context=1, profile="nirgends")
    assert tree.resolve_arcids(f) == ""
    assert entries(log, logging.ERROR) == ["Fehler bei der Gruppenauflösung für die Suche"] * 2


# ------------------------------------------------------------------ the search call

def recording_procedure(db):
    """sp_search of the real parameter list that stores its arguments as a
    JSON array in sp_search_calls and returns the rows of sp_search_result.
    prm_docname 'fail' makes it fail, 'noset' return no result set, 'kill'
    end its own connection, 'open' leave a transaction with a new row open."""
    decl = ",\n".join("IN %s %s" % (n, t) for n, t in PARAMS)
    # (an integer variable would go into the array as a text)
    args = ", ".join(n + "+0" if t.upper() in ("INT", "BIGINT", "SMALLINT") else n for n, t in PARAMS)
    db.execute("CREATE TABLE sp_search_calls (id INT AUTO_INCREMENT PRIMARY KEY, args LONGTEXT)")
    db.execute("CREATE TABLE sp_search_result (gdocid BIGINT, docname VARCHAR(64))")
    db.execute("DROP PROCEDURE IF EXISTS sp_search")
    db.execute("CREATE PROCEDURE sp_search(%s) BEGIN"
               " INSERT INTO sp_search_calls (args) VALUES (JSON_ARRAY(%s));"
               " IF prm_docname = 'fail' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kaputt'; END IF;"
               " IF prm_docname = 'kill' THEN KILL CONNECTION_ID(); END IF;"
               " IF prm_docname = 'open' THEN START TRANSACTION;"
               " INSERT INTO sp_search_result VALUES (99, 'offen'); END IF;"
               " IF prm_docname = 'noset' THEN DO 1; ELSE"
               " SELECT gdocid, docname FROM sp_search_result ORDER BY gdocid; END IF; END" % (decl, args))


@pytest.fixture
def recorder(tree, scratch):
    recording_procedure(scratch)
    return tree


def last_call(db):
    rows = db.query("SELECT args FROM sp_search_calls ORDER BY id DESC LIMIT 1")
    return dict(zip(NAMES, json.loads(rows[0][0]))) if rows else None


def test_passed_values(recorder, scratch, log):
    scratch.execute("INSERT INTO sp_search_result VALUES (1, 'a'), (2, NULL)")
    field = vd.VelkornAddfield()
    field.name, field.items, field.history = "Feld", ["x"], ["h"]
    field.rights = vd.VelkornFieldRights()
    state = vd.VelkornStatefield()
    state.name, state.history, state.rights = "Status", ["h"], "r"
    f = fav(arcid=1, user_context=2, searchdate=datetime.date(2024, 3, 5),
            resubalarm_high=datetime.datetime(987, 1, 2, 3, 4), sqlwhere="docname like 'x%'",
            sqlwhere_operator="or", grouplist=[1, 2], addfields=[field], statefields=[state],
            inresub=True, maxvalues=50, searchstring="wort", debug=True, rightsmask=3)
    assert f.profile == "haupt"
    f.profile = None
    rows, cols = recorder.search(f)
    assert (rows, cols) == ([(1, "a"), (2, None)], ["gdocid", "docname"])
    got = last_call(scratch)
    assert len(got) == 77
    assert got["prm_version"] == 36 and got["prm_xmlpath"] == ""
    assert got["prm_arcid"] == "4,5" and f.arcid == 1
    assert got["prm_userid"] == 2 and got["prm_userlist"] == "2" and f.userlist == [2]
    assert got["prm_grouplist"] == "1,2" and f.grouplist == "1,2"
    assert got["prm_searchdate"] == "2024-03-05" and got["prm_searchdate_high"] is None
    assert got["prm_resubalarm_high"] == "0987-01-02"
    assert (got["prm_sqlwhere"], got["prm_sqlwhere_operator"]) == ("docname like 'x%'", "or")
    assert (got["prm_resub"], got["prm_limit"], got["prm_ftx"], got["prm_debug"]) == (1, 50, "wort", 1)
    assert got["prm_rightsmask"] == 3 and got["prm_usesearch35"] == 0
    assert all(got[n] == 0 for n in ["prm_grouptype", "prm_usertype", "prm_root", "prm_mandant",
                                     "prm_store", "prm_archive", "prm_recordarchive", "prm_dmsadmin"])
    assert f.profile == "haupt"
    # the field lists lose their item lists, rights and histories
    assert "Feld" in got["prm_addfield_xml"] and "items" not in got["prm_addfield_xml"]
    assert "history" not in got["prm_stsfield_xml"] and "Status" in got["prm_stsfield_xml"]
    assert not hasattr(field, "items") and not hasattr(field, "rights") and not hasattr(field, "history")
    assert not hasattr(state, "rights") and state.name == "Status"
    debug = entries(log, logging.DEBUG)
    assert debug[0].startswith("Suchobjekt: ") and "docname like 'x%'" in debug


@pytest.mark.parametrize("attrs,expected", [
    (dict(arcid=[3, 12, 5]), {"prm_arcid": "3,12,5"}),
    (dict(arcid={7}), {"prm_arcid": "7"}),
    (dict(arcid="9,1"), {"prm_arcid": "9,1"}),
    (dict(arcid=None), {"prm_arcid": None}),
    # an archive the user may not list narrows the search to itself
    (dict(arcid=7), {"prm_arcid": "7"}),
    (dict(userlist=[4, 9]), {"prm_userlist": "4,9", "prm_userid": 1}),
    (dict(grouplist=[]), {"prm_grouplist": None}),
    (dict(sqlwhere="None", sqlwhere_operator="and"), {"prm_sqlwhere": None, "prm_sqlwhere_operator": None}),
    (dict(sqlwhere="", sqlwhere_operator="and"), {"prm_sqlwhere": "", "prm_sqlwhere_operator": "and"}),
    (dict(), {"prm_addfield_xml": p.kvqxml.object_to_xml([], encoding="utf-8", shortxml=False),
              "prm_searchdate": None, "prm_state": 0}),
])
def test_passed_value_cases(recorder, scratch, attrs, expected):
    f = fav(user_context=1, **attrs)
    rows, cols = recorder.search(f)
    assert rows == [] and cols == ["gdocid", "docname"]
    got = last_call(scratch)
    assert {k: got[k] for k in expected} == expected


def test_not_a_search_or_another_schema_gives_the_failure_pair(recorder, scratch):
    class Derived(vd.VelkornSearch):
        pass

    d = Derived()
    d.profile = "haupt"
    assert recorder.search(d) == (None, "")
    recorder.version = 35
    assert recorder.search(fav(user_context=1)) == (None, "")
    assert last_call(scratch) is None


@pytest.mark.parametrize("attrs,profile", [
    (dict(docname="fail"), "haupt"),          # the procedure fails
    (dict(docname="noset"), "haupt"),         # no result set
    (dict(), "nirgends"),                     # no connection for the profile
])
def test_failures_end_in_the_failure_pair(recorder, attrs, profile, log):
    f = fav(user_context=1, arcid="1", **attrs)
    f.profile = profile
    assert recorder.search(f) == (None, "")
    errors = [r for r in log.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Fehler bei der Suche sp_search %s" % f]
    assert errors[0].exc_info is not None


def test_database_down(recorder, url_for, log):
    dead = p.sql.create_engine(url_for("x").replace(":%d/" % vkdb.PORT, ":1/"), connect_timeout=2)

    class Link:
        engine = dead

    recorder.db["haupt"] = Link()
    assert recorder.search(fav(user_context=1, arcid="1")) == (None, "")
    errors = entries(log, logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("Fehler bei der Suche sp_search ")
    assert not any("commit" in m for m in entries(log))


def test_pool_keeps_its_connections_after_failing_calls(recorder, scratch):
    engine = recorder.db["haupt"].engine
    for _ in range(100):
        assert recorder.search(fav(user_context=1, arcid="1", docname="fail")) == (None, "")
    assert engine.status()["checked_out"] == 1   # the processor's own open connection
    assert recorder.search(fav(user_context=1, arcid="1"))[1] == ["gdocid", "docname"]


def test_condition_text_is_logged_escaped_and_passed_unchanged(recorder, scratch, log):
    recorder.search(fav(user_context=1, sqlwhere="a = 1\nFehler bei der Suche", sqlwhere_operator="and"))
    assert last_call(scratch)["prm_sqlwhere"] == "a = 1\nFehler bei der Suche"
    assert "a = 1\\nFehler bei der Suche" in entries(log, logging.DEBUG)


@pytest.fixture
def real(profiles, url_for):
    """A processor whose connection is the application account's (as the
    server's are) on a database with the real sp_search: archive 1 with an
    entry of user 1, archive 2 with one of user 2."""
    db = vkdb.fresh_database(36, "search_real")
    db.execute("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`) VALUES (1, 0, 'A', 1), (2, 0, 'B', 1)")
    db.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 1, 0, 'list'), (2, 2, 0, 'list')")
    db.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (1, 1, 'eins'), (2, 1, 'zwei'), (3, 2, 'drei')")
    engine = p.sql.create_engine(url_for(db.name, vkdb.USER, vkdb.PASSWORD), pool_size=2)
    yield p.VelkornSearchProcessing(profiles, {"haupt": engine.connect()})
    engine.dispose()
    db.drop()


@pytest.mark.parametrize("attrs,expected", [
    (dict(user_context=1, arcid=1), ([(1, "eins"), (2, "zwei")], ["gdocid", "docname"])),
    (dict(user_context=2, arcid=1), ([], ["gdocid", "docname"])),     # not the user's archive
    (dict(user_context=2, arcid=None), ([(3, "drei")], ["gdocid", "docname"])),
    (dict(user_context=1, sqlwhere="docname = 'zwei'", sqlwhere_operator="and"), ([(2, "zwei")], ["gdocid", "docname"])),
    (dict(user_context=1, sqlwhere="docname = 'zwei'; DELETE FROM sys_doc", sqlwhere_operator="and"), (None, "")),
])
def test_search_through_the_real_procedure(real, attrs, expected, log):
    assert real.search(fav(selected_cols="gdocid,docname", **attrs)) == expected
    assert (expected[0] is None) == bool(entries(log, logging.ERROR))


def test_a_transaction_the_call_left_open_is_committed(recorder, scratch, log):
    engine = recorder.db["haupt"].engine
    assert recorder.search(fav(user_context=1, arcid="1", docname="open")) == ([(99, "offen")], ["gdocid", "docname"])
    assert scratch.query("SELECT gdocid FROM sp_search_result") == [(99,)]
    assert engine.status()["checked_out"] == 1
    assert not entries(log, logging.ERROR)


def test_failed_call_whose_commit_fails_too(recorder, log):
    engine = recorder.db["haupt"].engine
    f = fav(user_context=1, arcid="1", docname="kill")
    assert recorder.search(f) == (None, "")
    assert entries(log, logging.ERROR) == ["Fehler bei connection.commit (1)",
                                           "Fehler bei der Suche sp_search %s" % f]
    assert engine.status()["checked_out"] == 1
    assert recorder.search(fav(user_context=1, arcid="1"))[1] == ["gdocid", "docname"]


# ------------------------------------------------------------------ the values themselves

class RecordingEngine:
    """An engine of another kind: reads go to the real one, a driver
    connection's cursor keeps the values of each procedure call as the
    processor hands them over and answers with one row."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def execute(self, *args, **kw):
        return self.real.execute(*args, **kw)

    def raw_connection(self):
        engine = self

        class Cursor:
            description = [("gdocid",) + (None,) * 6, ("docname",) + (None,) * 6]
            truncated = False

            def callproc(self, name, values, max_bytes=None):
                engine.calls.append((name, values))

            def fetchall(self):
                return [(1, "a")]

            def close(self):
                pass

        class Connection:
            invalidated, autocommit = False, True

            def cursor(self):
                return Cursor()

            def in_transaction(self):
                return False

            def close(self):
                pass

        return Connection()


def value_cases():
    """(title, search object's members, the 77 values the processor hands
    to the call with the two field lists' XML left out), the values as the
    processor made them before it called its own SQL layer directly."""
    field = vd.VelkornAddfield()
    field.add, field.value, field.items = "add_1", "K0000042", ["x"]
    state = vd.VelkornStatefield()
    state.name, state.history, state.rights = "Status", ["h"], "r"
    return [
        ("defaults", dict(),
         [None, 36, None, None, None, None, 1, None, None, False, False, None, None, None, False, False, False,
          False, False, None, None, None, 'XML', 'XML', '', False, None, None, False, None, 0, 0, None, None,
          False, None, False, None, False, None, None, None, None, None, None, None, False, None, False, False,
          False, 0, 0, 0, 0, 0, 0, 0, 0, None, False, None, None, None, False, False, False, None, False, None,
          False, None, '1', False, None, None, False]),
        ("one indexed value", dict(arcid="10", addfields=[field], selected_cols="gdocid,docname,docdate"),
         [None, 36, '10', None, None, None, 1, None, None, False, False, None, None, None, False, False, False,
          False, False, None, None, 'gdocid,docname,docdate', 'XML', 'XML', '', False, None, None, False, None,
          0, 0, None, None, False, None, False, None, False, None, None, None, None, None, None, None, False,
          None, False, False, False, 0, 0, 0, 0, 0, 0, 0, 0, None, False, None, None, None, False, False,
          False, None, False, None, False, None, '1', False, None, None, False]),
        ("lists, dates and flags",
         dict(arcid=1, user_context=2, userlist=[4, 9], grouplist=[1, 2], searchdate=datetime.date(2024, 3, 5),
              resubalarm_high=datetime.datetime(987, 1, 2, 3, 4), sqlwhere="None", sqlwhere_operator="and",
              statefields=[state], inresub=True, maxvalues=50, debug=True, rightsmask=3, searchstring="wort",
              order="docdate", direction="desc", count=True, gdocid=7),
         [None, 36, '4,5', 'docdate', 'desc', 50, 2, None, None, False, False, None, None, 'wort', False,
          False, False, False, False, None, None, None, 'XML', 'XML', '', True, '2024-03-05', None, False,
          None, 0, 0, None, None, False, 7, False, None, False, None, None, None, None, '0987-01-02', None,
          None, False, None, False, False, False, 0, 0, 0, 0, 0, 0, 0, 0, None, False, '1,2', None, None,
          False, True, False, None, True, None, False, None, '4,9', False, 3, None, False]),
        ("archive list and condition",
         dict(arcid=[3, 12, 5], sqlwhere="docname like 'x%'", sqlwhere_operator="or",
              resubdate=datetime.date(2024, 1, 31), searchtype=4, resubuserid_list="1,2", docname="Akte"),
         [4, 36, '3,12,5', None, None, None, 1, None, None, False, False, "docname like 'x%'", 'or', None,
          False, False, False, False, False, None, None, None, 'XML', 'XML', '', False, None, None, False,
          None, 0, 0, None, None, False, None, False, None, False, None, '2024-01-31', None, None, None, None,
          None, False, None, False, False, False, 0, 0, 0, 0, 0, 0, 0, 0, 'Akte', False, None, None, None,
          False, False, False, '1,2', False, None, False, None, '1', False, None, None, False]),
    ]


XML_SLOTS = (NAMES.index("prm_addfield_xml"), NAMES.index("prm_stsfield_xml"))


@pytest.mark.parametrize("title,attrs,expected", value_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_the_values_of_the_call_keep_their_order_and_types(tree, title, attrs, expected):
    """Each of the 77 values, its type too, for a connection of another kind
    (through its cursor): the field lists' XML is object_to_xml's text of the
    stripped lists (none for an empty list)."""
    engine = RecordingEngine(tree.db["haupt"].engine)

    class Link:
        pass

    Link.engine = engine
    tree.db["haupt"] = Link()
    f = fav(**dict(dict(user_context=1), **attrs))
    assert tree.search(f) == ([(1, "a")], ["gdocid", "docname"])
    [(name, values)] = engine.calls
    assert name == "sp_search" and len(values) == 77
    xml = [p.kvqxml.object_to_xml(v, encoding="utf-8", shortxml=False) for v in (f.addfields, f.statefields)]
    assert [values[i] for i in XML_SLOTS] == xml
    assert [x is None for x in xml] == [not f.addfields, not f.statefields]

    def typed(vs):
        return [(NAMES[i], type(v), v) for i, v in enumerate(vs) if i not in XML_SLOTS]

    assert typed(values) == typed(expected)


def test_a_member_that_the_class_computes_is_read_as_the_class_gives_it(tree):
    """A member that a property of the class gives, or its own
    __getattribute__, is the value of the look-up, not the value in the
    object's dict; before and after, the plain class reads the dict."""
    engine = RecordingEngine(tree.db["haupt"].engine)

    class Link:
        pass

    Link.engine = engine
    tree.db["haupt"] = Link()
    cls = vd.VelkornSearch
    limit, order = NAMES.index("prm_limit"), NAMES.index("prm_order")

    def values():
        f = fav(user_context=1)
        f.__dict__["maxvalues"] = 7
        assert tree.search(f) == ([(1, "a")], ["gdocid", "docname"])
        return engine.calls[-1][1][limit], engine.calls[-1][1][order]

    got = [values()]
    cls.maxvalues = property(lambda self: 50, lambda self, v: None)
    try:
        got.append(values())
    finally:
        del cls.maxvalues
    cls.__getattribute__ = lambda self, name: "docdate" if name == "order" else object.__getattribute__(self, name)
    try:
        got.append(values())
    finally:
        del cls.__getattribute__
    got.append(values())
    assert got == [(7, None), (50, None), (7, "docdate"), (7, None)]
