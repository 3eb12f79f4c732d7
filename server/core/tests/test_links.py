"""Symbolic links and document links through the running server: the rows of
sys_symlink and sys_doclink before and after each request, the answers, the
history, and the rights that making, moving and removing links need."""
import pytest

import vkdb
from serverkit import add_users, mods_fixture, Server, users_fixture, write_profile

db36 = vkdb.database_fixture(36)

USERS = {4: ("vera", "pw-ln-vera"), 5: ("ida", "pw-ln-ida")}
ARCHIVES = ((10, "Akten"), (11, "Fremd"), (12, "Dritte"), (13, "Vierte"), (14, "Geheim"))
NAME = "Ak\"te\\ 100%"


mods = mods_fixture()


@pytest.fixture(scope="module")
def server(mods, db36, tmp_path_factory):
    home = tmp_path_factory.mktemp("links")
    add_users(db36, USERS, archives=ARCHIVES)
    db36.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    db36.execute("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
                 "(1, 'add_1', 'Betreff', 0, 0)")
    # vera: everything in 10 and 11, import and delete in 12 (no move), only reading in 13,
    # import in 99 (an archive the server does not know); ida: only reading in 10
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES "
                 "(10, 4, 'list,read,modify,import,move,delete'), (11, 4, 'list,read,modify,import,move,delete'), "
                 "(12, 4, 'list,read,import,delete'), (13, 4, 'list,read'), (99, 4, 'import'), "
                 "(10, 5, 'list,read')")
    for gdocid, arcid in ((1, 10), (2, 10), (3, 10), (4, 14)):
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname) VALUES (%s, %s, %s)", (gdocid, arcid, "D%d" % gdocid))
    s = Server(mods, str(home), write_profile(mods, str(home), db36), workers=1)
    yield s
    s.stop()


users = users_fixture(USERS)


def state(db, symlinks=(), doclinks=()):
    for t in ("sys_symlink", "sys_doclink", "sys_history"):
        db.execute("DELETE FROM %s" % t)
    for g, a in symlinks:
        db.execute("INSERT INTO sys_symlink (gdocid, arcid) VALUES (%s, %s)", (g, a))
    for g, n in doclinks:
        db.execute("INSERT INTO sys_doclink (gdocid, refname) VALUES (%s, %s)", (g, n))


def symlinks(db):
    return sorted(db.query("SELECT gdocid, arcid FROM sys_symlink"))


def doclinks(db):
    return sorted(db.query("SELECT gdocid, refname FROM sys_doclink"))


def history(db):
    return db.query("SELECT gdocid, taskid, userid, value1, value2 FROM sys_history ORDER BY historyid")


A, L, M = 10, 11, 12

SYMLINK_CASES = [  # rows before, request, parameter -> rows after, answer, history (gdocid, task, value1, value2)
    ([], "reqCreateSymbolicLink", "1,10,11",
     [(1, A), (1, L)], ("respOK", "Symbolic Link erzeugt."), [(1, 228, "Fremd", "")]),
    ([(1, A), (1, L)], "reqCreateSymbolicLink", "1,10,12",
     [(1, A), (1, L), (1, M)], ("respOK", "Symbolic Link erzeugt."), [(1, 228, "Dritte", "")]),
    # the link archive is the own archive: the main entry is made, the link refused
    ([], "reqCreateSymbolicLink", "1,10,10",
     [(1, A)], ("respError", "Der Symbolic Link ist in diesem Archiv schon vorhanden. [1]"), []),
    # one failing and one good entry: the good one is made
    ([], "reqCreateSymbolicLink", "x,10,11;2,10,11",
     [(2, A), (2, L)], ("respError", "Ungültiger Eintrag [x,10,11]: erwartet werden Dokument-ID, Archiv-ID und "
                                     "Linkarchiv-ID als ganze Zahlen größer 0, durch Komma getrennt\n"),
     [(2, 228, "Fremd", "")]),
    # rights: the document unreadable, the own archive forged, no import right in the link archive
    ([], "reqCreateSymbolicLink", "4,14,11;1,11,12;1,10,13",
     [], ("respError", "Keine Berechtigung auf das Dokument [4]Das Dokument [1] liegt nicht im Archiv [11]"
                       "Sie haben kein Importrecht im Ziellarchiv"), []),
    ([(1, A), (1, L), (1, M)], "reqDeleteSymbolicLink", "1,11",
     [(1, A), (1, M)], ("respOK", "Symbolic Link gelöscht [1]"), [(1, 251, "Fremd", "")]),
    ([(1, A), (1, L)], "reqDeleteSymbolicLink", "1,11",
     [], ("respOK", "Symbolic Link gelöscht (Haupteintrag) [1]"), [(1, 251, "Fremd", "")]),
    # the own archive named while links exist: removed like a link
    ([(1, A), (1, L), (1, M)], "reqDeleteSymbolicLink", "1,10",
     [(1, L), (1, M)], ("respOK", "Symbolic Link gelöscht [1]"), [(1, 251, "Akten", "")]),
    # three entries, the second without a row: the third is not handled
    ([(1, A), (1, L), (2, A), (2, L)], "reqDeleteSymbolicLink", "1,11;2,12;2,11",
     [(2, A), (2, L)], ("respError", "Symbolic Link nicht in diesem Archiv vorhanden [2]"), [(1, 251, "Fremd", "")]),
    # no delete right in the row's archive
    ([(1, A), (1, 13)], "reqDeleteSymbolicLink", "1,13",
     [(1, A), (1, 13)], ("respError", "Keine Berechtigung auf das Dokument [1]"), []),
    ([(1, A), (1, L)], "reqMoveSymlink", "1,11,12",
     [(1, A), (1, M)], ("respOK", "Symbolic Link verschoben [1]\n"), [(1, 221, "Fremd", "Dritte")]),
    ([(1, A), (1, L)], "reqMoveSymlink", "1,11,10",
     [(1, A), (1, L)], ("respError", "Symbolic Link in diesem Archiv schon vorhanden [1]\n"), []),
    ([(1, A), (1, L), (2, A), (2, L)], "reqMoveSymlink", "1,11,12;2,11,10",
     [(1, A), (1, M), (2, A), (2, L)],
     ("respError", "Symbolic Link verschoben [1]\nSymbolic Link in diesem Archiv schon vorhanden [2]\n"),
     [(1, 221, "Fremd", "Dritte")]),
    ([(1, A), (1, L), (2, A), (2, L)], "reqMoveSymlink", "2,11,10;1,11,12",
     [(1, A), (1, M), (2, A), (2, L)],
     ("respError", "Symbolic Link in diesem Archiv schon vorhanden [2]\nSymbolic Link verschoben [1]\n"),
     [(1, 221, "Fremd", "Dritte")]),
    # the current archive has no row: nothing moves, so no success and no history
    ([(1, A)], "reqMoveSymlink", "1,11,12",
     [(1, A)], ("respError", "Symbolic Link nicht vorhanden [1]\n"), []),
    # rights: no move right in the current archive, no import right in the new one
    ([(1, A), (1, M), (2, A), (2, L)], "reqMoveSymlink", "1,12,11;2,11,13",
     [(1, A), (1, M), (2, A), (2, L)],
     ("respError", "Sie haben kein Verschiebenrecht im Quellarchiv\nSie haben kein Importrecht im Ziellarchiv\n"), []),
]


def test_symbolic_links(server, users, db36):
    vera = users[4]
    for before, reqtype, parameter, after, answer, hist in SYMLINK_CASES:
        state(db36, symlinks=before)
        a = vera.ask(reqtype, parameter=parameter)
        assert (a.reqtype, a.data) == answer, (reqtype, parameter)
        assert symlinks(db36) == sorted(after), (reqtype, parameter)
        assert history(db36) == [(g, t, 4, v1, v2) for g, t, v1, v2 in hist], (reqtype, parameter)


def test_symbolic_link_values_and_unknown_archives(server, users, db36):
    vera, mods = users[4], server.mods
    db36.execute("DELETE FROM sys_addfieldxs")
    db36.execute("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, rights) VALUES (11, 1, 4, 'read,modify')")

    def field(value):
        f = mods.doc.VelkornAddfield()
        f.id, f.name, f.value, f.modified = 1, "Betreff", value, True
        return [f]

    # values for the link archive are stored under the field rights there
    state(db36)
    a = vera.ask("reqCreateSymbolicLink", parameter="1,10,11", data=field("im Link"))
    assert (a.reqtype, a.data) == ("respOK", "Symbolic Link erzeugt.")
    assert db36.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = 1") == [("im Link",)]
    # the move reports values it could not store (no field right in 12) instead of dropping them
    a = vera.ask("reqMoveSymlink", parameter="1,11,12", data=field("weg"))
    assert (a.reqtype, a.data) == ("respError", "Symbolic Link verschoben [1]\nKeine Berechtigung auf Zusatzfeld Betreff.")
    assert symlinks(db36) == [(1, A), (1, M)]
    # an archive the server does not know: the general error, and no row changed
    for reqtype, parameter in (("reqCreateSymbolicLink", "2,10,99"), ("reqMoveSymlink", "1,11,99")):
        before = symlinks(db36)
        a = vera.ask(reqtype, parameter=parameter)
        assert (a.reqtype, a.data) == ("respError", "Allgemeiner Serverfehler"), reqtype
        assert symlinks(db36) == before, reqtype


DOCLINK_CASES = [  # rows before, request, parameter -> rows after, answer, history (task, documents)
    ([], "reqCreateNewLink", NAME + ";1,2",
     [(1, NAME), (2, NAME)], ("respOK", "Verknüpfung erzeugt."), [(213, 1), (213, 2)]),
    ([(1, NAME), (2, NAME)], "reqCreateNewLink", NAME + "; 2 , 3",
     [(1, NAME), (2, NAME), (3, NAME)], ("respOK", "Verknüpfung erzeugt."), [(213, 3)]),
    ([(1, NAME), (3, NAME)], "reqCreateNewLink", NAME + ";1,3",
     [(1, NAME), (3, NAME)], ("respError", "Dokument(e) schon in Verknüpfung"), []),
    # a listed document that is not in the link still gets its entry; other links stay
    ([(1, NAME), (2, NAME), (2, "Andere")], "reqRemoveLink", NAME + ";2,3",
     [(1, NAME), (2, "Andere")], ("respOK", "Dokument aus Verknüpfung entfernt."), [(214, 2), (214, 3)]),
    ([(1, NAME)], "reqRemoveLink", NAME + ";",
     [(1, NAME)], ("respError", "Ungültige Dokument-ID []: erwartet wird eine ganze Zahl größer 0"), []),
    ([(1, NAME), (3, NAME), (3, "Andere")], "reqDeleteLink", NAME,
     [(3, "Andere")], ("respOK", "Verknüpfung gelöscht."), [(212, 1), (212, 3)]),
    ([], "reqDeleteLink", "a;b", [], ("respOK", "Verknüpfung gelöscht."), [(212, 0)]),
]


def test_document_links(server, users, db36):
    vera = users[4]
    for before, reqtype, parameter, after, answer, hist in DOCLINK_CASES:
        state(db36, doclinks=before)
        a = vera.ask(reqtype, parameter=parameter)
        assert (a.reqtype, a.data) == answer, (reqtype, parameter)
        assert doclinks(db36) == sorted(after), (reqtype, parameter)
        name = "a;b" if reqtype == "reqDeleteLink" and not before else NAME
        assert history(db36) == [(g, t, 4, name, "") for t, g in hist], (reqtype, parameter)
    # no list of documents, or a piece that is no id: said as such, nothing changed
    state(db36, doclinks=[(1, NAME)])
    for reqtype, parameter, text in (
            ("reqCreateNewLink", NAME, "Verknüpfungsname und Dokumentliste erwartet"),
            ("reqCreateNewLink", NAME + ";2,x", "Ungültige Dokument-ID [x]: erwartet wird eine ganze Zahl größer 0"),
            ("reqRemoveLink", NAME + ";1,-1", "Ungültige Dokument-ID [-1]: erwartet wird eine ganze Zahl größer 0"),
            ("reqCreateNewLink", [NAME, "2"], "Verknüpfungsname und Dokumentliste erwartet")):
        a = vera.ask(reqtype, parameter=parameter)
        assert (a.reqtype, a.data) == ("respError", text), parameter
        assert doclinks(db36) == [(1, NAME)] and history(db36) == []


def bad(entry, expected):
    return ("Ungültiger Eintrag [%s]: erwartet werden %s als ganze Zahlen größer 0, durch Komma getrennt\n"
            % (entry, expected))


NONE_GIVEN = "Kein Eintrag übergeben: der Parameter muss Einträge als Text enthalten, durch Semikolon getrennt\n"
CREATE, DELETE, MOVE = ("Dokument-ID, Archiv-ID und Linkarchiv-ID", "Dokument-ID und Archiv-ID",
                        "Dokument-ID, Archiv-ID und Zielarchiv-ID")
MALFORMED = [  # request, parameter, the answer's text (each entry's line, in order)
    ("reqCreateSymbolicLink", "Ärger,10,11", bad("Ärger,10,11", CREATE)),
    ("reqCreateSymbolicLink", "1,10", bad("1,10", CREATE)),
    ("reqCreateSymbolicLink", "1,10,11,12", bad("1,10,11,12", CREATE)),
    ("reqCreateSymbolicLink", "1,,11", bad("1,,11", CREATE)),
    ("reqCreateSymbolicLink", "-1,10,11;1,10,-11", bad("-1,10,11", CREATE) + bad("1,10,-11", CREATE)),
    ("reqCreateSymbolicLink", "99999999999999999999,10,11", bad("99999999999999999999,10,11", CREATE)),
    ("reqCreateSymbolicLink", "1,10,9223372036854775808", bad("1,10,9223372036854775808", CREATE)),
    ("reqCreateSymbolicLink", "1,10,1e3;0,10,11", bad("1,10,1e3", CREATE) + bad("0,10,11", CREATE)),
    ("reqCreateSymbolicLink", "١,10,11", bad("١,10,11", CREATE)),    # a digit int() takes, no id
    ("reqCreateSymbolicLink", "", NONE_GIVEN),
    ("reqCreateSymbolicLink", " ; ", NONE_GIVEN),
    ("reqCreateSymbolicLink", ["1,10,11"], NONE_GIVEN),                # a list, no text
    ("reqDeleteSymbolicLink", "1", bad("1", DELETE)),
    ("reqDeleteSymbolicLink", "1,x11", bad("1,x11", DELETE)),
    ("reqDeleteSymbolicLink", "1,11;1,x", bad("1,x", DELETE)),           # nothing goes before the bad one
    ("reqDeleteSymbolicLink", "1,11;", None),                         # a trailing ";" is no entry
    ("reqDeleteSymbolicLink", "", NONE_GIVEN),
    ("reqMoveSymlink", "1,11,x;1,y,12", bad("1,11,x", MOVE) + bad("1,y,12", MOVE)),
    ("reqMoveSymlink", "1,11,12,", bad("1,11,12,", MOVE)),
    ("reqMoveSymlink", "1,11,-12", bad("1,11,-12", MOVE)),
    ("reqMoveSymlink", "", NONE_GIVEN),
]


@pytest.mark.parametrize("reqtype, parameter, text", MALFORMED)
def test_malformed_entries_are_answered_as_such(server, users, db36, reqtype, parameter, text):
    vera = users[4]
    state(db36, symlinks=[(1, A), (1, L)])
    a = vera.ask(reqtype, parameter=parameter)
    if text is None:   # the entries before it are handled
        assert (a.reqtype, a.data) == ("respOK", "Symbolic Link gelöscht (Haupteintrag) [1]")
        return
    assert (a.reqtype, a.data) == ("respError", text)
    assert symlinks(db36) == [(1, A), (1, L)] and history(db36) == []


def test_document_link_rights(server, users, db36):
    ida = users[5]
    state(db36, doclinks=[(1, "N"), (2, "N")])
    # ida only reads: no document of hers changes, whichever request
    for reqtype, parameter in (("reqCreateNewLink", "N;3"), ("reqCreateNewLink", "M;1"),
                               ("reqRemoveLink", "N;1"), ("reqDeleteLink", "N")):
        a = ida.ask(reqtype, parameter=parameter)
        assert a.reqtype == "respDenied" and a.data.startswith("Keine Berechtigung auf das Dokument ["), reqtype
        assert doclinks(db36) == [(1, "N"), (2, "N")] and history(db36) == [], reqtype
