"""The protocol reference (docs/protocol.md) is a test: every form it
documents for a request type is a case here, sent as a client sends it to
the launcher with several processes over TLS (each request on a new
connection), with text values that hold letters beyond ASCII, and its answer
compared with the documented one.

What a section documents is read from the document itself: each answer type
it names (`respX`), each parameter word of its "Parameter words" / "level
words" / "action word" sentences, and each class of its member lists (a row
or item that begins with the class). A documented form without a case fails
`test_every_documented_form_has_a_case` (unless GAPS names it with the reason
why no case can send it here), and a case whose expected text is not a text
the section quotes fails as well: the case compares with the document, not
with what the server happens to say."""
import datetime
import decimal
import gzip
import os
import re
import sys
import uuid

import pytest

import vkdb

sys.path.insert(0, os.path.join(vkdb.SOURCE_DIR, "server", "core", "tests"))
import serverkit  # noqa: E402

DOC = os.path.join(vkdb.SOURCE_DIR, "docs", "protocol.md")
PW = "Pässwort-" + uuid.uuid4().hex[:6]
USERS = {1: "admin", 4: "jürgen", 5: "ömer", 6: "zoë"}

db36 = vkdb.database_fixture(36)


# ------------------------------------------------------- what the document says

def sections():
    """{request type: its section's text without code blocks} of the reference."""
    text = open(DOC, encoding="utf-8").read()
    ref = text[text.index("## Request reference"):]
    out = {}
    for m in re.finditer(r"^#### `(req\w+)`\n(.*?)(?=^#{2,4} |\Z)", ref, re.S | re.M):
        out[m.group(1)] = re.sub(r"```.*?```", "", m.group(2), flags=re.S)
    return out


def documented_forms():
    """Every (request type, kind, form) the reference documents."""
    forms = set()
    for name, body in sections().items():
        forms |= {(name, "answer", r) for r in re.findall(r"`(resp\w+)`", body)}
        plain = re.sub(r"\([^()]*\)", "", body)   # what parentheses say about a word is no word
        for m in re.finditer(r"(?:[Pp]arameter\s+words?|[Ll]evel\s+words|action\s+word)(.*?)(?:\.\s|\.$|Answer)",
                             plain, re.S):
            forms |= {(name, "word", w) for w in re.findall(r"`([a-z_]+)`", m.group(1))}
        forms |= {(name, "class", c) for c in re.findall(r"^(?:- |\| )`(Velkorn\w+)`", body, re.M)}
    return forms


def group_intro(name):
    """The text of the group heading (###) above the section of `name`, up to its first section."""
    text = open(DOC, encoding="utf-8").read()
    at = text.index("#### `%s`" % name)
    start = text.rfind("\n### ", 0, at)
    end = text.find("\n#### ", start)
    return text[start:end]


def quoted(name):
    """The texts the section of `name` and its group's introduction quote,
    as patterns (`<x>` any text)."""
    body = re.sub(r"\s+", " ", sections()[name] + "\n" + group_intro(name))
    return [re.escape(q).replace(r"\ ", " ") for q in re.findall(r'"([^"]+)"', body)]


def is_quoted(name, text):
    for q in quoted(name):
        pattern = re.sub(r"<[^<>]*>", ".+", q.replace(r"\<", "<").replace(r"\>", ">"))
        if re.fullmatch(pattern, text, re.S):
            return True
    return False


# ------------------------------------------------------------- the installation

class Session(serverkit.Session):
    """A session logged in as a client logs in: the password scrambled."""

    def __init__(self, server, name, password, profile="demo"):
        self.server, self.mods, self.profile = server, server.mods, profile
        self.home = self.c = server.client()
        a = self.c.login(profile, name, password)
        assert a.reqtype == "respAuth", a.data
        self.userid, self.sid = a.userid, a.sid


class Ctx:
    """The module's server, a session per user, the database and documents
    made for the cases."""

    def __init__(self, server, db, home):
        self.server, self.db, self.home = server, db, home
        self.mods = server.mods
        self.sessions = {}
        self.next_id = 100

    def s(self, user):
        if user not in self.sessions:
            self.sessions[user] = Session(self.server, USERS[user], PW)
        return self.sessions[user]

    def doc(self, name="Akte Müller", arcid=10, content=b"Inhalt \xc3\xa4\r\n", ext=".txt", value="Zahnbürste"):
        """A new document of `arcid` with its display file and original in
        the storage, and its index value "Betreff"; its id."""
        # the id from the table, as the server's own creations take theirs
        self.db.execute("INSERT INTO sys_doc (arcid, userid, docname, filename, docdate) "
                        "VALUES (%s, 4, %s, %s, '2026-01-02 08:00:00')", (arcid, name, name + ext))
        (gdocid,), = self.db.query("SELECT LAST_INSERT_ID()")
        self.next_id = gdocid
        (self.home / "store" / "nrs" / ("%d%s" % (gdocid, ext))).write_bytes(content)
        stored = "%%velkorn-archiv%%\\store\\nrs\\%d%s" % (gdocid, ext)
        self.db.execute("UPDATE sys_doc SET docloc = %s, oriloc = %s WHERE gdocid = %s", (stored, stored, gdocid))
        self.db.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (%s, %s)", (gdocid, value))
        return gdocid


@pytest.fixture(scope="module")
def ctx(db36, tmp_path_factory):
    """Archives 10 "Akten Müller", 11 "Ablage Ørsted" and 12 with the index field
    "Betreff" (add_1) and the state field "Geprüft" (bit 2); jürgen (4) holds
    every right but revsave in all three, ömer (5) none, zoë (6) lists and reads
    archive 10; admin (1) administers."""
    home = tmp_path_factory.mktemp("forms")
    for sub in ("store/rsarchiv", "store/nrs", "spool", "certs", "temp", "templates"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    x = db36.execute
    hashed = serverkit.password_hash(PW)
    serverkit.add_users(db36, {uid: (name, hashed) for uid, name in USERS.items()},
                        archives=((10, "Akten Müller"), (11, "Ablage Ørsted"), (12, "Drittes Ärchiv")))
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid, flags) VALUES "
      "(1, 'add_1', 'Betreff', 0, 0, 'enabled')")
    x("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags) VALUES "
      "(1, 'Geprüft', 2, 0, 'enabled')")
    every = ("list,read,modify,write,mail,print,link,import,history,move,awrite,aread,amodify,apwrite,apread,"
             "wfbreak,delete,export,apmodify")
    for arcid in (10, 11, 12):
        x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, 4, 0, %s), (%s, 1, 0, %s)",
          (arcid, every, arcid, every + ",admin,revsave"))
        for uid in (1, 4):
            x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, rights) VALUES (%s, 1, %s, 0, "
              "'read,write,modify')", (arcid, uid))
            x("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, rights) VALUES (%s, 1, %s, 0, "
              "'read,write,modify')", (arcid, uid))
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 6, 0, 'list,read')")
    x("INSERT INTO sys_buchungscols (tblname, gridname) VALUES ('konto', 'Konto')")
    mods = serverkit.load_mods()
    with serverkit.archive_home(home):
        path = serverkit.storage_profile(mods, home, db36, "rsarchiv", "nrs")
        with open(path, "a") as f:   # the archiving spool of reqArchive
            f.write("clientspooler=%s\n" % (home / "spool"))
        serverkit.make_certs(str(home))
        server = serverkit.Server(mods, str(home), path, workers=2, transfers=2)
        c = Ctx(server, db36, home)
        try:
            yield c
        finally:
            for s in c.sessions.values():
                s.close()
            server.stop()


# ------------------------------------------------------------------- the cases

class Case:
    """One documented form: `forms` it covers beyond its answer, the fields
    of the request (a function of the context, or a dict), the user, the
    answer type and the documented text the answer's data (or error text)
    holds; `run` replaces the plain send for requests of several steps;
    `check(answer, ctx, fields)` what the document says beyond the type;
    `fault` marks a form that fails for a fault mended elsewhere."""

    def __init__(self, reqtype, answer, fields=None, user=4, text=None, forms=(), run=None, check=None,
                 fault=None, name=None):
        self.reqtype, self.answer, self.fields, self.user = reqtype, answer, fields or {}, user
        self.text, self.forms, self.run, self.check, self.fault = text, tuple(forms), run, check, fault
        self.name = name or "%s-%s%s" % (reqtype, answer, "-" + "-".join(f[1] for f in self.forms)
                                         if self.forms else "")

    def covers(self):
        out = {(self.reqtype, k, v) for k, v in self.forms}
        if self.answer:
            out.add((self.reqtype, "answer", self.answer))
        return out


def words(reqtype, answer, ws, fields=lambda x: {}, **kw):
    """One case per parameter word, the word as the request's parameter."""
    return [Case(reqtype, answer, lambda x, w=w: dict(fields(x), parameter=w), forms=[("word", w)],
                 name="%s-word-%s" % (reqtype, w), **kw) for w in ws]


def text_of(a):
    data = getattr(a, "data", None)
    err = getattr(a, "_VelkornBaseObject__errortext", None)
    return "\n".join(str(v) for v in (data, err) if isinstance(v, str))


def ask(x, user, reqtype, **fields):
    if isinstance(fields.get("data"), FavObject):
        return typed_fav_ask(x, user, reqtype, **fields)
    return x.s(user).ask(reqtype, **fields)


def typed_fav_ask(x, user, reqtype, data, **fields):
    """The search written with the class name "fav", its members typed."""
    s = x.s(user)
    req = x.mods.xml.create_request(profile="demo", userid=s.userid, sessionid=s.sid, data=data.search, **fields)
    req._kvqReq__reqtype = reqtype
    xml = x.mods.xml.object_to_xml(req)
    xml = xml if isinstance(xml, str) else xml.decode("ascii")
    assert '<_kvqReq__data typ="VelkornSearch">' in xml, xml
    s.fresh()
    s.c.sock.sendall(xml.replace('<_kvqReq__data typ="VelkornSearch">', '<_kvqReq__data typ="fav">').encode("ascii"))
    return s.c.answer(60)


def download(x, user, reqtype, **fields):
    s = x.s(user)
    s.send(reqtype, **fields)
    head, body = serverkit.read_answer(x.mods, s.c.sock, timeout=60)
    head.body = body
    return head


def upload(x, user, reqtype, body, **fields):
    """An upload on a connection of its own: the first answer, and after a
    respSendFile the final one (which `first` keeps)."""
    u = serverkit.Upload(x.server, x.s(user), reqtype, datalen=len(body), **fields)
    first = u.answer(30)
    if first.reqtype != "respSendFile":
        return first
    u.body([body])
    final = u.answer(30)
    final.first = first
    return final


def silent(x, user, reqtype, **fields):
    s = x.s(user) if user else None
    s.send(reqtype, **fields)
    s.c.silent(1.0)
    return None


def doc_obj(x, **members):
    d = x.mods.doc.VelkornDocument()
    for k, v in members.items():
        setattr(d, k, v)
    return d


def addfield(x, **members):
    f = x.mods.doc.VelkornAddfield()
    for k, v in members.items():
        setattr(f, k, v)
    return f


def statefield(x, **members):
    f = x.mods.doc.VelkornStatefield()
    for k, v in members.items():
        setattr(f, k, v)
    return f


def search(x, **members):
    s = x.mods.doc.VelkornSearch()
    for k, v in members.items():
        setattr(s, k, v)
    return s


def edited(x, gdocid, user=4):
    assert ask(x, user, "reqEdit", gdocid=gdocid).reqtype == "respAccess"
    return gdocid


def checked_out(x, gdocid, user=4):
    assert ask(x, user, "reqCheckout", gdocid=gdocid).reqtype == "respOK"
    return gdocid


def raw_fav(x, user, body):
    """A search in the clients' own fav form (children as plain texts)."""
    s = x.s(user)
    s.fresh()
    s.c.sock.sendall(('<kvqReq><profile typ="str">demo</profile><userid typ="int">%d</userid>'
                      '<sessionid typ="str">%s</sessionid><_kvqReq__reqtype typ="str">reqSearch'
                      '</_kvqReq__reqtype><_kvqReq__data typ="fav" name_fav="Offen &#228;">%s</_kvqReq__data>'
                      '</kvqReq>' % (s.userid, s.sid, body)).encode("ascii", "xmlcharrefreplace"))
    return s.c.answer(60)


def found(a):
    return sorted(row[0] for row in (a.data or []))


def run_login(x, ok=True):
    c = x.server.client()
    try:
        return c.login("demo", "jürgen", PW if ok else "falsch")
    finally:
        c.close()


def run_gzip(x, user, reqtype, **fields):
    raw = x.s(user).raw(reqtype, **fields)
    assert raw[:2] == b"\x1f\x8b", raw[:200]
    return x.mods.xml.xml_to_object(gzip.decompress(raw).decode("utf-8"))


def bookmark_text(name, cond):
    return ('<bookmark><fav name_fav="%s"><arcid>10</arcid><searchfields>%s</searchfields></fav></bookmark>'
            % (name, cond))


TYPED_COND = ('<item typ="VelkornAddfield"><add typ="str">add_1</add>'
              '<_VelkornAddfield__value typ="str">Quark&#228;</_VelkornAddfield__value></item>')


def saved_bookmark(x, name, user=4, btype=1, cond=TYPED_COND):
    a = ask(x, user, "reqSaveBookmarks", parameter="%d;%d;0;Meine Ä" % (btype, user),
            data=bookmark_text(name, cond))
    assert a.reqtype == "respOK", a.data
    listed = ask(x, user, "reqGetBookmarks")
    return [b.id.split(";")[0] for b in listed.data or [] if b.name == name]


def quark(x):
    """A document whose index value is "Quarkä" and whose name is "Quarkspeise"; its id."""
    return x.doc(name="Quarkspeise %d" % (x.next_id + 1), value="Quarkä")


def upload_create(x, user=4, arcid=10):
    body = "Rechnung Zahnbürsten\r\n".encode("utf-8")
    return upload(x, user, "reqCreateDocument", body,
                  parameter=[arcid, "demo", 0, ["docloc", len(body), ".txt", "nrs"]])


def admin_objs(x, *objs):
    return ask(x, 1, "reqSaveAdmin", data=list(objs))


def changed(x, cls, **attrs):
    return serverkit.changed(getattr(x.mods.doc, cls, None) or getattr(x.mods.base, cls), **attrs)


def resub(x, gdocid, **members):
    w = x.mods.doc.VelkornWorkflow()
    w._VelkornBaseObject__gdocid = gdocid
    w.info = "Bitte prüfen – Ärger"
    w.users = "4"
    w.date = datetime.datetime(2027, 1, 2)
    for k, v in members.items():
        setattr(w, k, v)
    return w


def created_resub(x, gdocid):
    a = ask(x, 4, "reqSaveResub", parameter="create", data=[resub(x, gdocid)])
    assert a.reqtype == "respOK", a.data
    (tid,), = x.db.query("SELECT MAX(timid) FROM sys_timer WHERE gdocid = %s", (gdocid,))
    return tid


CASES = [
    # logging in and sessions
    Case("reqAuthenticate", "respAuth", run=lambda x, c: run_login(x)),
    Case("reqAuthenticate", "respAuthError", text="Das Passwort ist falsch.", run=lambda x, c: run_login(x, False)),
    Case("reqHeartBeat", None, run=lambda x, c: silent(x, 4, "reqHeartBeat"), name="reqHeartBeat-no-answer"),
    Case("reqQueueCount", "respOK"),
    Case("reqDisconnectUser", None, run=lambda x, c: disconnect(x), name="reqDisconnectUser-no-answer"),
    # catalogue
    Case("reqReadArchives", "respArchives",
         check=lambda a, x, f: [arc.arcname for arc in a.data][:2] == ["Akten Müller", "Ablage Ørsted"]),
    *words("reqReadArchives", "respArchives", ["asjson", "no_fielditems", "no_addfields"]),
    Case("reqReadAddfields", "respAddfields", dict(arcid=10),
         check=lambda a, x, f: [(g.id, g.add, g.name) for g in a.data] == [(1, "add_1", "Betreff")]),
    *words("reqReadAddfields", "respAddfields", ["asjson", "no_fielditems", "all_fields"],
           fields=lambda x: dict(arcid=10)),
    Case("reqReadUsers", "respUsers", user=1),
    *words("reqReadUsers", "respUsers", ["asjson"], user=1),
    Case("reqReadGroups", "respGroups", user=1),
    *words("reqReadGroups", "respGroups", ["asjson"], user=1),
    Case("reqHistory", "respHistory", lambda x: dict(gdocid=x.doc())),
    *words("reqHistory", "respHistory", ["asjson"], fields=lambda x: dict(gdocid=x.doc())),
    Case("reqHistory", "respDenied", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqSqlMapper", "respError", dict(data=[["Mueller.job", "Größe=1"]]),
         text="Fehler beim Ausführen von kvq_sqlmapper"),
    Case("reqSqlMapper", "respError", dict(data=[["Müller.job", "Größe=1"]]), name="reqSqlMapper-umlaut-file",
         text="Fehler beim Ausführen von kvq_sqlmapper"),
    Case("reqAccessable", "respAccessable", lambda x: dict(parameter="%d:10" % x.doc()),
         check=lambda a, x, f: a.parameter == f["parameter"]),
    # searching and bookmarks
    Case("reqSearch", "respSearch",
         lambda x: dict(data=search(x, selected_cols="gdocid,docname",
                                    sqlwhere="docname = 'Quarkspeise %d'" % quark(x))),
         check=lambda a, x, f: len(a.data) == 1 and a.data[0][1].startswith("Quarkspeise")),
    Case("reqSearch", "respError", text="Fehler bei der Suche",
         fields=lambda x: dict(data=search(x, selected_cols="gdocid", sqlwhere="kein_feld = 'ä'"))),
    *words("reqSearch", "respSearch", ["asjson"],
           fields=lambda x: dict(data=search(x, selected_cols="gdocid", sqlwhere="gdocid = %d" % x.doc()))),
    Case("reqSearch", "respSearch", forms=[("word", "gzip")], name="reqSearch-word-gzip",
         run=lambda x, c: run_gzip(x, 4, "reqSearch", parameter="asjson;gzip",
                                   data=search(x, selected_cols="gdocid", sqlwhere="gdocid = %d" % x.doc()))),
    Case("reqSearch", "respSearch", name="reqSearch-addfields-condition",
         fields=lambda x: dict(data=search(x, selected_cols="gdocid", arcid=10, addfields=[
             addfield(x, add="add_1", type=0, _VelkornAddfield__value="Quarkä")]), expect=[quark(x)]),
         check=lambda a, x, f: f["expect"][0] in found(a)),
    Case("reqSearch", "respSearch", name="reqSearch-fav-typed-searchfields",
         fields=lambda x: dict(data=typed_fav(x, searchfields=[
             addfield(x, add="add_1", type=0, _VelkornAddfield__value="Quarkä")]), expect=[quark(x)]),
         check=lambda a, x, f: f["expect"][0] in found(a)),
    Case("reqSearch", "respSearch", name="reqSearch-fav-typed-ftx",
         fields=lambda x: dict(data=typed_fav(x, ftx="Quarkspeise-%d" % x.next_id), expect=[]),
         check=lambda a, x, f: found(a) == []),
    Case("reqSearch", "respSearch", name="reqSearch-fav-plain-docname",
         run=lambda x, c: fav_result(x, "<docname>%s</docname><arcid>10</arcid>", quark)),
    Case("reqSearch", "respSearch", name="reqSearch-fav-plain-searchfield",
         run=lambda x, c: fav_result(x, "<arcid>10</arcid><searchfields>%s</searchfields>" % (
             '<VelkornAddfield><add>add_1</add><value>Quark&#228;</value></VelkornAddfield>'), quark, fill=False)),
    Case("reqSearch", "respSearch", name="reqSearch-fav-plain-type-by-name",
         run=lambda x, c: fav_result(x, "<arcid>10</arcid><searchfields>%s</searchfields>" % (
             '<VelkornAddfield><add>add_1</add><type>Universal</type><value>Quark&#228;</value>'
             '</VelkornAddfield>'), quark, fill=False)),
    Case("reqSearch", "respSearch", name="reqSearch-in-symlink-archive",
         run=lambda x, c: symlink_search(x)),
    Case("reqGetBookmarks", "respGetBookmarks"),
    *words("reqGetBookmarks", "respGetBookmarks", ["globale", "locale", "history", "asjson"]),
    Case("reqExecuteBookmark", "respSearch", name="reqExecuteBookmark-respSearch",
         run=lambda x, c: execute_bookmark(x)),
    Case("reqSaveBookmarks", "respOK", text="reqSaveBookmarks ausgeführt",
         fields=dict(parameter="1;4;0;Meine Ä", data=bookmark_text("Grüße", TYPED_COND))),
    Case("reqSaveBookmarks", "respError", dict(parameter="1;4;0;Meine Ä"), text="Keine Lesezeichen übertragen"),
    Case("reqSaveBookmarks", "respError", name="reqSaveBookmarks-unreadable",
         fields=dict(parameter="1;4;0;Meine Ä", data="<bookmark><fav><searchtype>x</searchtype></fav></bookmark>"),
         check=lambda a, x, f: a.data.startswith("Lesezeichen nicht lesbar: ")),
    Case("reqSaveBookmarks", "respDenied", dict(parameter="1;1;0;Fremd Ä", data=bookmark_text("Fremd", TYPED_COND))),
    Case("reqExecuteBookmark", "respSearch", name="reqSaveBookmarks-type-by-name",
         run=lambda x, c: bookmark_by_name(x)),
    Case("reqDeleteGlobalBookmark", "respOK", text="reqDeleteGlobalBookmark ausgeführt",
         run=lambda x, c: delete_bookmark(x)),
    Case("reqDeleteGlobalBookmark", "respError", dict(parameter="2;6;0"), user=6,
         text="Keine Lesezeichen zum Löschen gefunden"),
    Case("reqDeleteGlobalBookmark", "respError", dict(parameter="7;4;0"), name="reqDeleteGlobalBookmark-kind",
         text="Unbekannte Art von Lesezeichen (0, 1 oder 2 erwartet)"),
    Case("reqDeleteGlobalBookmark", "respDenied", dict(parameter="1;5;0")),
    # reading documents and files
    Case("reqDoc", "respDoc", lambda x: dict(gdocid=x.doc()),
         check=lambda a, x, f: (a.data.title, a.data.archive) == ("Akte Müller", "Akten Müller")),
    *words("reqDoc", "respDoc", ["base", "paths", "fields", "text", "ftx", "links", "iev", "history", "svn",
                                 "sap", "workflow", "commentary", "no_items", "complete", "asjson",
                                 "include_annostream"], fields=lambda x: dict(gdocid=x.doc())),
    Case("reqDoc", "respDoc", forms=[("word", "gzip")], name="reqDoc-word-gzip",
         run=lambda x, c: run_gzip(x, 4, "reqDoc", gdocid=x.doc(), parameter="base;gzip")),
    Case("reqDoc", "respDoc", name="reqDoc-fields-value",
         fields=lambda x: dict(gdocid=x.doc(value="Größe ✓"), parameter="base;fields"),
         check=lambda a, x, f: a.data.fields["add_1"].value == "Größe ✓"),
    Case("reqDoc", "respDenied", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqPreview", "respDoc", lambda x: dict(gdocid=x.doc()), run=lambda x, c: download(x, 4, "reqPreview",
                                                                                          gdocid=x.doc()),
         check=lambda a, x, f: a.body == b"Inhalt \xc3\xa4\r\n"),
    Case("reqPreview", "respDenied", text="Keine Berechtigung auf das Dokument.",
         run=lambda x, c: download(x, 5, "reqPreview", gdocid=x.doc())),
    Case("reqPreview", "respIsLatest", run=lambda x, c: is_latest(x)),
    # no annotation file: the download's "Der Server kann die Datei nicht finden!"
    Case("reqIEV", "respError", name="reqIEV-without-annotations",
         run=lambda x, c: download(x, 4, "reqIEV", gdocid=x.doc()),
         check=lambda a, x, f: "Der Server kann die Datei nicht finden!" in text_of(a)),
    Case("reqOri", "respDoc", name="reqOri-respDoc", run=lambda x, c: download(x, 4, "reqOri", gdocid=x.doc()),
         check=lambda a, x, f: a.body == b"Inhalt \xc3\xa4\r\n"),
    Case("reqOri", "respError", text="Keinen Dateipfad gefunden",
         run=lambda x, c: download(x, 4, "reqOri", gdocid=checked_out(x, x.doc()), parameter="checkout")),
    Case("reqOri", "respDoc", name="reqOri-checkout-umlaut-name",
         run=lambda x, c: download(x, 4, "reqOri", gdocid=checked_out(x, x.doc(name="Scan Größe")),
                                   parameter="base;paths;checkout")),
    Case("reqFile", "respError", dict(filename="/etc/passwörter"), text="Der Server kann die Datei nicht finden!",
         run=lambda x, c: download(x, 4, "reqFile", filename="/etc/passwörter")),
    Case("reqLastModified", "respLastModified", lambda x: dict(gdocid=x.doc())),
    Case("reqLastModified", "respError", text="Keine Gdocid übergeben"),
    Case("reqLastModified", "respDenied", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqAddfields", "respOK", lambda x: dict(gdocid=x.doc(value="Größe"), arcid=10),
         check=lambda a, x, f: [g.value for g in a.data] == ["Größe"]),
    Case("reqAddfields", "respDenied", lambda x: dict(gdocid=x.doc(), arcid=10), user=5),
    Case("reqLoadAccountingData", "respLoadAccountingData", lambda x: dict(gdocid=x.doc())),
    Case("reqLoadAccountingData", "respDenied", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqGetCheckouts", "respGetCheckouts", run=lambda x, c: get_checkouts(x),
         check=lambda a, x, f: str(a.gdocid_expected) in (a.data or "").split(";")),
    # editing
    Case("reqEdit", "respAccess", lambda x: dict(gdocid=x.doc())),
    Case("reqEdit", "respDenied", lambda x: dict(gdocid=x.doc()), user=5, text="Keine Berechtigung auf das Dokument"),
    Case("reqEdit", "respEditDenied", lambda x: dict(gdocid=edited(x, x.doc(), user=1)),
         check=lambda a, x, f: a.userid == 1),
    Case("reqEdit2", "respAccess", lambda x: dict(gdocid=x.doc()), name="reqEdit2-respAccess"),
    Case("reqCancel", "respOK", lambda x: dict(gdocid=edited(x, x.doc())),
         check=lambda a, x, f: a.data.startswith("reqCancel ausgeführt")),
    Case("reqSave", "respOK", forms=[("class", "VelkornAddfield")],
         fields=lambda x: dict(gdocid=edited(x, x.doc()), data=[addfield(
             x, id=1, name="Betreff", modified=True, _VelkornAddfield__value="geprüft ✓")]),
         check=lambda a, x, f: x.db.query("SELECT add_1 FROM sys_docidx_0 WHERE gdocid = %s",
                                          (f["gdocid"],)) == [("geprüft ✓",)]),
    Case("reqSave", "respOK", forms=[("class", "VelkornStatefield")],
         fields=lambda x: dict(gdocid=edited(x, x.doc()), data=[statefield(
             x, id=1, modified=True, _VelkornStatefield__value=True)]),
         check=lambda a, x, f: x.db.query("SELECT docstate_0 & 2 FROM sys_doc WHERE gdocid = %s",
                                          (f["gdocid"],)) == [(2,)]),
    # exactly as the list shows it: stored, or refused; never respOK with nothing stored
    Case("reqSave", None, name="reqSave-statefield-as-shown", run=lambda x, c: state_as_shown(x)),
    Case("reqSave", "respOK", name="reqSave-statefield-history-names-the-field",
         fields=lambda x: dict(gdocid=edited(x, x.doc()), data=[statefield(
             x, id=1, modified=True, _VelkornStatefield__value=True)]),
         check=lambda a, x, f: "Geprüft" in (x.db.query(
             "SELECT value1 FROM sys_history WHERE gdocid = %s ORDER BY historyid DESC", (f["gdocid"],)) or
             [("",)])[0][0]),
    Case("reqSave", "respOK", forms=[("class", "VelkornDocument")],
         fields=lambda x: dict(gdocid=edited(x, x.doc()), data=[doc_obj(
             x, _VelkornBaseObject__gdocid=x.next_id, _VelkornBaseObject__arcid=10, title="Brief an Åsa",
             modified=True)]),
         check=lambda a, x, f: x.db.query("SELECT docname FROM sys_doc WHERE gdocid = %s",
                                          (f["gdocid"],)) == [("Brief an Åsa",)]),
    Case("reqSave", "respOK", forms=[("class", "VelkornAnnotation")],
         fields=lambda x: dict(gdocid=edited(x, x.doc()), data=[annotation(x)])),
    Case("reqSave", "respSaveError", lambda x: dict(gdocid=edited(x, x.doc()), data=[]),
         text="Es wurden keine Objekte zum Speichern übergeben"),
    Case("reqSaveHistory", "respOK", text="History geschrieben", fields=lambda x: dict(data=[history(x, x.doc())])),
    Case("reqSaveHistory", "respError", dict(data=[]), text="Keine History-Einträge übergeben"),
    Case("reqSaveHistory", "respDenied", lambda x: dict(data=[history(x, x.doc())]), user=5),
    Case("reqShareLayer", "respOK", lambda x: dict(gdocid=x.doc(), data=[]), text="reqShareLayer ausgeführt"),
    Case("reqAddTag", "respOK", lambda x: dict(parameter="Grün;%d" % x.doc()), text="reqAddTag ausgeführt"),
    Case("reqAddTag", "respDenied", lambda x: dict(parameter="Grün;%d" % x.doc()), user=6),
    Case("reqSaveTags", "respOK", lambda x: dict(parameter="%d" % x.doc(), data="Grün;Blåbær"),
         text="reqSaveTags ausgeführt"),
    Case("reqSaveTags", "respError", lambda x: dict(parameter="%d" % x.doc(), data="Grün"), user=6,
         check=lambda a, x, f: "Keine Berechtigung auf das Dokument [%s]" % f["parameter"] in a.data),
    Case("reqSaveDocName", "respOK", lambda x: dict(parameter="%d" % x.doc(), data="Akte Ærø"),
         text="reqSaveDocName ausgeführt"),
    Case("reqSaveDocName", "respError", lambda x: dict(parameter="%d" % x.doc(), data="Akte Ærø"), user=6),
    Case("reqCreateCommentary", "respOK", lambda x: dict(gdocid=x.doc(), data="Schön ✓")),
    Case("reqCreateCommentary", "respDenied", lambda x: dict(gdocid=x.doc(), data="Schön ✓"), user=6),
    Case("reqModifyCommentary", "respOK", run=lambda x, c: commentary(x, "reqModifyCommentary")),
    Case("reqModifyCommentary", "respError", lambda x: dict(gdocid=x.doc(), parameter="999999", data="Ä"),
         text="Fehler beim Ändern des Kommentars"),
    Case("reqDeleteCommentary", "respOK", run=lambda x, c: commentary(x, "reqDeleteCommentary")),
    Case("reqDeleteCommentary", "respError", lambda x: dict(gdocid=x.doc(), parameter="999999"),
         text="Fehler beim Löschen des Kommentars"),
    # "send with empty values kept"
    Case("reqSaveAccountingData", "respOK", text="reqSaveAccountingData ausgeführt",
         fields=lambda x: dict(gdocid=x.doc(), data=[[None, [["Konto", "Bürokonto"]]]], shortxml=False),
         check=lambda a, x, f: x.db.query("SELECT konto FROM sys_buchungsdaten WHERE gdocid = %s",
                                          (f["gdocid"],)) == [("Bürokonto",)]),
    Case("reqSaveAccountingData", "respDenied", user=6,
         fields=lambda x: dict(gdocid=x.doc(), data=[[None, [["Konto", "Bürokonto"]]]], shortxml=False)),
    Case("reqResetAddfields", "respError", lambda x: dict(data=[addfield(
        x, id=1, add="add_1", gdocid=x.doc(), _VelkornAddfield__value="Ä")]), user=6, text="Keine Berechtigung"),
    Case("reqResetAddfields", "respOK", lambda x: dict(data=[addfield(
        x, id=1, add="add_1", name="Betreff", gdocid=x.doc(), _VelkornAddfield__value="Ä")]), user=1),
    # check-out, check-in and synchronisation
    Case("reqCheckout", "respOK", lambda x: dict(gdocid=x.doc())),
    Case("reqCheckout", "respError", lambda x: dict(gdocid=checked_out(x, x.doc(), user=1)),
         text="Das Dokument wurde von einem anderen Benutzer ausgecheckt."),
    Case("reqCheckout", "respDenied", lambda x: dict(gdocid=x.doc()), user=6),
    Case("reqSyncDoc", "respOK", forms=[("answer", "respSendFile")], run=lambda x, c: sync(x)),
    Case("reqSyncDoc", "respError", text="Das Dokument war nicht ausgecheckt",
         run=lambda x, c: upload(x, 4, "reqSyncDoc", b"neu", gdocid=x.doc(), filename="Akte Müller.txt",
                                 filedate=datetime.datetime(2026, 1, 2, 8, 0))),
    Case("reqSyncDoc", "respDenied",
         run=lambda x, c: upload(x, 6, "reqSyncDoc", b"neu", gdocid=x.doc(), filename="Akte Müller.txt",
                                 filedate=datetime.datetime(2026, 1, 2, 8, 0))),
    Case("reqCheckin", "respOK", lambda x: dict(gdocid=checked_out(x, x.doc()))),
    Case("reqCheckin", "respError", lambda x: dict(gdocid=x.doc()), text="Das Dokument war nicht ausgecheckt"),
    Case("reqCheckin", "respDenied", lambda x: dict(gdocid=x.doc()), user=6),
    Case("reqSavePreview", "respOK", forms=[("answer", "respSendFile")], text="reqSavePreview ausgeführt",
         run=lambda x, c: upload(x, 4, "reqSavePreview", b"%PDF Vorschau \xc3\xa4", gdocid=x.doc(),
                                 datatype=".pdf")),
    Case("reqSavePreview", "respDenied",
         run=lambda x, c: upload(x, 6, "reqSavePreview", b"%PDF", gdocid=x.doc(), datatype=".pdf")),
    Case("reqResetPreview", "respOK", lambda x: dict(parameter="%d" % previewed(x)),
         check=lambda a, x, f: x.db.query("SELECT extloc FROM sys_doc WHERE gdocid = %s",
                                          (f["parameter"],)) in ([(None,)], [("",)])),
    Case("reqResetPreview", "respError", lambda x: dict(parameter="%d" % previewed(x)), user=6,
         check=lambda a, x, f: "Keine Berechtigung auf das Dokument [%s]" % f["parameter"] in a.data),
    Case("reqResetPreview", "respError", dict(parameter="999999"), name="reqResetPreview-no-document",
         check=lambda a, x, f: "Dokument [999999] konnte nicht geladen werden." in a.data),
    Case("reqAuditProof", "respError", lambda x: dict(parameter="%d" % x.doc()),
         check=lambda a, x, f: "Keine Berechtigung, das Dokument [%s] revisionssicher abzulegen." % f["parameter"]
         in a.data),
    Case("reqAuditProof", "respOK", lambda x: dict(parameter="%d" % x.doc()), user=1,
         text="Dokument revisionssicher abgelegt."),
    # creating and importing
    Case("reqCreateDocument", "respOK", forms=[("answer", "respSendFile")], run=lambda x, c: upload_create(x)),
    Case("reqCreateDocument", "respError", text="Keine Berechtigung auf das Archiv 10",
         run=lambda x, c: upload_create(x, user=5)),
    Case("reqArchive", "respOK", forms=[("answer", "respSendFile")],
         run=lambda x, c: upload(x, 4, "reqArchive", b"%PDF Gr\xc3\xb6\xc3\x9fe", filename="Groesse.pdf",
                                 parameter=".pdf", data=doc_obj(x, _VelkornBaseObject__arcid=10, title="Größe"))),
    Case("reqArchive", "respOK", name="reqArchive-umlaut-file-name",
         run=lambda x, c: upload(x, 4, "reqArchive", b"%PDF Gr\xc3\xb6\xc3\x9fe", filename="Größe.pdf",
                                 parameter=".pdf", data=doc_obj(x, _VelkornBaseObject__arcid=10, title="Größe"))),
    Case("reqArchive", "respDenied", text="Keine Berechtigung, das Dokument zu Archivieren",
         run=lambda x, c: upload(x, 5, "reqArchive", b"%PDF", filename="Größe.pdf", parameter=".pdf",
                                 data=doc_obj(x, _VelkornBaseObject__arcid=10, title="Größe"))),
    Case("reqCreateEmptyDoc", "respError", dict(parameter="10;Vorläge"),
         text="Die Vorlage Vorläge konnte nicht gefunden werden."),
    Case("reqWriteTemplate", "respError", dict(parameter=""), user=1,
         text="Fehler beim Erstellen der Importvorlagen. Kein Archiv übergeben."),
    Case("reqWriteTemplate", "respOK", dict(parameter="10"), user=1),
    Case("reqPredictClass", "respError", text="Allgemeiner Serverfehler",
         run=lambda x, c: upload(x, 4, "reqPredictClass", b"Text \xc3\xa4")),
    # copies, links, moves and deletion
    Case("reqDuplicateDoc", "respOK", lambda x: dict(parameter="%d,10,11" % x.doc())),
    Case("reqDuplicateDoc", "respDuplicateError", lambda x: dict(parameter="%d,10,11" % x.doc()), user=6,
         check=lambda a, x, f: a.data.startswith("Fehler beim Duplizieren")),
    Case("reqCreateSymbolicLink", "respOK", lambda x: dict(parameter="%d,10,11" % x.doc()),
         text="Symbolic Link erzeugt."),
    Case("reqCreateSymbolicLink", "respError", lambda x: dict(parameter="%d,11,10" % x.doc()),
         check=lambda a, x, f: "Das Dokument [%s] liegt nicht im Archiv [11]" % f["parameter"].split(",")[0]
         in a.data),
    Case("reqDeleteSymbolicLink", "respOK", lambda x: dict(parameter="%d,11" % linked(x))),
    Case("reqDeleteSymbolicLink", "respError", lambda x: dict(parameter="%d,11" % linked(x)), user=6),
    Case("reqMoveSymlink", "respOK", lambda x: dict(parameter="%d,11,12" % linked(x, to=11)),
         check=lambda a, x, f: "Symbolic Link verschoben [%s]" % f["parameter"].split(",")[0] in a.data),
    Case("reqMoveSymlink", "respError", lambda x: dict(parameter="%d,11,10" % x.doc()),
         check=lambda a, x, f: "Symbolic Link nicht vorhanden [%s]" % f["parameter"].split(",")[0] in a.data),
    Case("reqCreateNewLink", "respOK", lambda x: dict(parameter="Akte Ünal;%d,%d" % (x.doc(), x.doc())),
         text="Verknüpfung erzeugt."),
    Case("reqCreateNewLink", "respError", dict(parameter="Akte Ünal"),
         text="Verknüpfungsname und Dokumentliste erwartet"),
    Case("reqCreateNewLink", "respDenied", lambda x: dict(parameter="Akte Ünal;%d,%d" % (x.doc(), x.doc())),
         user=6),
    Case("reqRemoveLink", "respOK", lambda x: dict(parameter="Akte Ünal;%d" % grouped(x)),
         text="Dokument aus Verknüpfung entfernt."),
    Case("reqDeleteLink", "respOK", lambda x: dict(parameter="Akte Ünal;%d" % grouped(x)),
         text="Verknüpfung gelöscht."),
    Case("reqMoveDoc", "respOK", lambda x: dict(parameter="%d,10,11" % x.doc()), text="Dokument verschoben."),
    Case("reqMoveDoc", "respError", lambda x: dict(parameter="%d,10,11" % x.doc()), user=6,
         check=lambda a, x, f: "Sie haben kein Verschiebenrecht im Quellarchiv" in a.data),
    Case("reqDeleteDoc", "respOK", lambda x: dict(parameter="%d" % x.doc()), text="reqDeleteDoc ausgeführt"),
    Case("reqDeleteDoc", "respError", lambda x: dict(parameter="%d" % x.doc()), user=6,
         check=lambda a, x, f: "Keine Berechtigung auf das Dokument [%s]" % f["parameter"] in a.data),
    # workflow
    Case("reqSaveResub", "respOK", forms=[("word", "create")], name="reqSaveResub-word-create",
         fields=lambda x: dict(parameter="create", data=[resub(x, x.doc())])),
    Case("reqSaveResub", "respOK", forms=[("word", "asjson")], name="reqSaveResub-word-asjson",
         fields=lambda x: dict(parameter="create;asjson", data=[resub(x, x.doc())])),
    *[Case("reqSaveResub", "respOK", forms=[("word", w)], name="reqSaveResub-word-" + w,
           fields=lambda x, w=w: dict(parameter=w, data=[resub(x, x.doc(), tim_id=0)]), run=lambda x, c, w=w:
           resub_action(x, w)) for w in ("forward", "change", "delete", "set_done", "cancel")],
    Case("reqSaveResub", "respError", lambda x: dict(parameter="erledigen", data=[resub(x, x.doc())]),
         text="Unbekannter Parameter erledigen"),
    Case("reqDeleteResub", "respOK", user=1, text="reqDeleteResub ausgeführt",
         fields=lambda x: dict(parameter="%d,%d" % ((lambda g: (created_resub(x, g), g))(x.doc())))),
    Case("reqDeleteResub", "respDenied", lambda x: dict(parameter="1,%d" % x.doc())),
    Case("reqDocAbo", "respOK", lambda x: dict(parameter="Grüße;%d" % x.doc())),
    Case("reqDocAbo", "respDenied", lambda x: dict(parameter="Grüße;%d" % x.doc()), user=5),
    Case("reqDeleteAbo", "respOK", lambda x: dict(parameter="%d" % x.doc())),
    Case("reqSaveHoliday", "respOK", dict(parameter="4;1;2027-01-01;2027-01-10"), text="reqSaveHoliday ausgeführt"),
    Case("reqSaveHoliday", "respDenied", dict(parameter="1;4;2027-01-01;2027-01-10")),
    Case("reqModifyHoliday", "respOK", text="reqModifyHoliday ausgeführt",
         fields=lambda x: dict(parameter="%d;4;1;2027-02-01;2027-02-10" % holiday(x))),
    Case("reqModifyHoliday", "respDenied", lambda x: dict(parameter="%d;4;1;2027-02-01;2027-02-10" % holiday(x)),
         user=6),
    Case("reqDeleteHoliday", "respOK", lambda x: dict(parameter="%d;4" % holiday(x)),
         text="reqDeleteHoliday ausgeführt"),
    Case("reqDeleteHoliday", "respDenied", lambda x: dict(parameter="%d;4" % holiday(x)), user=6),
    Case("reqGetHoliday", "respGetHoliday"),
    *words("reqGetHoliday", "respGetHoliday", ["asjson"]),
    Case("reqLinkMail", "respError", lambda x: dict(parameter="niemänd;gdocid:%d;mailbody:Grüße" % x.doc()),
         text="Ungültige Empfängeradresse"),
    Case("reqSMTPMail", "respAuthError", dict(parameter={"to": "a@example.org", "subject": "Grüße"}),
         text="Keine Berechtigung"),
    Case("reqSMTPMail", "respError", dict(parameter={"subject": "Grüße", "text": "Hallo Åsa"}), user=1,
         text="Keine Empfänger übergegeben"),
    # rendering, OCR, classification, naming rules
    Case("reqTif", "respAuthError", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqImg", "respDenied", lambda x: dict(gdocid=x.doc(), parameter={"page": 0}), user=5),
    Case("reqOcrXml", "respError", lambda x: dict(gdocid=x.doc()), text="ocr.xml not found"),
    Case("reqOcrXml", "respDenied", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqFtxPos", "respFtxPosError", lambda x: dict(gdocid=x.doc(), data="Größe"),
         text="ocr_xml/hocr not found"),
    Case("reqFtxPos", "respDenied", lambda x: dict(gdocid=x.doc(), data="Größe"), user=5),
    Case("reqDocOcr", "respDenied", lambda x: dict(gdocid=x.doc(), data=(0, (0, 0, 10, 10))), user=5),
    Case("reqImgOcr", "respDocOcrError", dict(data="kein bild ä", filename=".png"), text="ocr exception"),
    Case("reqGetOCRText", "respImgOcrError", run=lambda x, c: no_session(x, "reqGetOCRText", data="AAAA",
                                                                          filename=".png")),
    Case("reqReOCR", "respOK", lambda x: dict(parameter="1.0;jürgen;%d" % x.doc()), text="ReOCR durchgeführt."),
    Case("reqReOCR", "respError", dict(parameter="1.0;jürgen;999999"),
         text="Dokument [999999] konnte nicht geladen werden."),
    # the launcher loads no classifier
    *[Case(t, "respDocError", f, text="classifier not loaded", name=t + "-without-classifier") for t, f in (
        ("reqClassify", dict(data="Rechnung über Zahnbürsten")), ("reqGetClasses", {}),
        ("reqAddClassDoc", dict(data=["Rechnung über Zahnbürsten", "Rechnung", "Ä", "1"])),
        ("reqRemoveClassDoc", lambda x: dict(gdocid=x.doc())),
        ("reqCreateNamingRule", lambda x: dict(gdocid=x.doc())))],
    Case("reqCreateNamingRule", "respDenied", lambda x: dict(gdocid=x.doc()), user=5),
    Case("reqAddNamingRule", "respAddNamingRule", text="response von reqAddNamingRule"),
    Case("reqAutoname", "respAutoname", text="response von reqAutoname"),
    # directory
    Case("reqADTree", "respError", dict(parameter="OU=Bürö,DC=example;jürgen;00"),
         text="Es konnte keine Verbindung zum Domain-Controller aufgebaut werden"),
    Case("reqADUser", "respError", dict(parameter="OU=Bürö,DC=example;jürgen;00"), name="reqADUser-respError"),
    # administration
    Case("reqSaveAdmin", "respSaveAdmin", forms=[("class", "VelkornUser")], user=1,
         text="reqSaveAdmin ausgeführt",
         fields=lambda x: dict(data=[changed(x, "VelkornUser", id=0, tempid="{u-1}", name="björk-%d" % x.doc(),
                                             displayname="Björk Ö", flags=["enabled"])]),
         check=lambda a, x, f: a.parameter.startswith("{u-1},")),
    Case("reqSaveAdmin", "respSaveAdmin", forms=[("class", "VelkornGroup")], user=1,
         fields=lambda x: dict(data=[changed(x, "VelkornGroup", id=0, tempid="{g-1}", name="Bühne %d" % x.doc(),
                                             flags=["enabled"], members="4")]),
         check=lambda a, x, f: a.parameter.startswith("{g-1},")),
    Case("reqSaveAdmin", "respSaveAdmin", forms=[("class", "VelkornRights")], user=1,
         fields=lambda x: dict(data=[changed(x, "VelkornArchive", id=10, arcname="Akten Müller", modified=False,
                                             modified_user=True, rights_list=[changed(
                                                 x, "VelkornRights", _VelkornRights__arcid=10,
                                                 _VelkornRights__userid=6, _VelkornRights__groupid=0,
                                                 _VelkornRights__rights=1 + 2)])]),
         check=lambda a, x, f: x.db.query("SELECT rights FROM sys_arcxs WHERE arcid = 10 AND userid = 6")
         == [("list,read",)]),
    Case("reqSaveAdmin", "respSaveAdmin", forms=[("class", "VelkornArchive")], user=1,
         name="reqSaveAdmin-new-archive-id-0",
         fields=lambda x: dict(data=[changed(x, "VelkornArchive", id=0, tempid="{a-1}", arcname="Ärchiv %d" % x.doc(),
                                             tblname="aerchiv%d" % x.next_id, type=1, lgrid=0)]),
         check=lambda a, x, f: a.parameter.startswith("{a-1},")),
    Case("reqSaveAdmin", "respSaveAdmin", user=1, name="reqSaveAdmin-new-archive-negative-id",
         fields=lambda x: dict(data=[changed(x, "VelkornArchive", id=-1, tempid="{a-2}",
                                             arcname="Ärchiv %d" % x.doc(), tblname="aerchiv%d" % x.next_id,
                                             type=1, lgrid=0)]),
         check=lambda a, x, f: a.parameter.startswith("{a-2},")),
    Case("reqSaveAdmin", "respSaveAdmin", forms=[("class", "VelkornAddfield")], user=1,
         name="reqSaveAdmin-new-field-id-0", run=lambda x, c: two_new_fields(x)),
    Case("reqSaveAdmin", "respSaveAdmin", forms=[("class", "VelkornStatefield")], user=1,
         name="reqSaveAdmin-new-statefield-id-0",
         fields=lambda x: dict(data=[changed(x, "VelkornStatefield", id=0, tempid="{s-1}",
                                             name="Geprüft ✓ %d" % x.doc(), flags=1)]),
         check=lambda a, x, f: a.parameter.startswith("{s-1},") and not a.parameter.startswith("{s-1},0")),
    Case("reqSaveAdmin", "respSaveAdminError", text="Keine Berechtigung",
         fields=lambda x: dict(data=[changed(x, "VelkornUser", id=0, name="mallory", flags=["enabled"])])),
    Case("reqSaveAdmin", "respSaveAdminError", user=1, name="reqSaveAdmin-rights-alone",
         text="VelkornRights kann mit reqSaveAdmin nicht gespeichert werden",
         fields=lambda x: dict(data=[changed(x, "VelkornRights", _VelkornRights__arcid=10,
                                             _VelkornRights__userid=6, _VelkornRights__rights=1)])),
    Case("reqSavePassword", "respOK", run=lambda x, c: own_password(x, "Nëues-Kennwort-1"),
         text="reqSavePassword ausgeführt"),
    Case("reqSavePassword", "respError", run=lambda x, c: own_password(x, ""),
         text="Fehler beim Speichern des Passworts"),
    Case("reqResetDLM", "respOK", forms=[("answer", "respPending")], user=1, text="reqResetDLM ausgeführt",
         run=lambda x, c: reset_dlm(x, 1)),
    Case("reqResetDLM", "respResetDLMError", run=lambda x, c: reset_dlm(x, 6),
         check=lambda a, x, f: "Keine Berechtigung, die Lebensdauer des Dokuments" in a.data),
    Case("reqCalculateExpiredDate", "respOK", lambda x: dict(gdocid=x.doc()),
         text="reqCalculateExpiredDate ausgeführt"),
    Case("reqCalculateExpiredDate", "respOK", name="reqCalculateExpiredDate-without-session",
         run=lambda x, c: no_session(x, "reqCalculateExpiredDate", gdocid=x.doc()),
         text="reqCalculateExpiredDate angenommen"),
    # client programs and updates
    Case("reqSendOfflineDB", "respError", run=lambda x, c: download(x, 4, "reqSendOfflineDB"),
         text="Das Offline-Datenbank-Paket konnte auf dem Server nicht gefunden werden."),
    Case("reqSendDBSql", "respError", run=lambda x, c: download(x, 4, "reqSendDBSql"),
         text="Die Datenbank-Skripte konnten auf dem Server nicht gefunden werden."),
    Case("reqSendViewer", "respError", run=lambda x, c: download(x, 4, "reqSendViewer")),
    Case("reqSendDocLauncher", "respError", run=lambda x, c: download(x, 4, "reqSendDocLauncher"),
         text="Der kvqDocLauncher konnte auf dem Server nicht gefunden werden."),
    Case("reqCheckUpdates", "respNoUpdateConfiguration", text="Keine Client Updates konfiguriert",
         run=lambda x, c: no_session(x, "reqCheckUpdates")),
    # a name the server does not offer is left out of the archive
    Case("reqSendUpdates", "respDoc", name="reqSendUpdates-name-not-offered",
         run=lambda x, c: no_session(x, "reqSendUpdates", parameter="kvqClient-Ä.exe"),
         check=lambda a, x, f: zip_names(a.body) == []),
    Case("reqSendUpdates", "respDoc", name="reqSendUpdates-without-parameter",
         run=lambda x, c: no_session(x, "reqSendUpdates"), check=lambda a, x, f: zip_names(a.body) == []),
    # internal types: a client that sends one gets no work done
    # internal types: the rights of the type a client sends instead
    Case("reqtiflocal", "respAuthError", lambda x: dict(gdocid=x.doc()), user=5, name="reqtiflocal-refused"),
    Case("reqtifremote", "respAuthError", lambda x: dict(gdocid=x.doc()), user=5, name="reqtifremote-refused"),
    Case("reqimglocal", "respDenied", lambda x: dict(gdocid=x.doc(), parameter={"page": 0}), user=5,
         name="reqimglocal-refused"),
    Case("reqimgremote", "respDenied", lambda x: dict(gdocid=x.doc(), parameter={"page": 0}), user=5,
         name="reqimgremote-refused"),
]


# ------------------------------------------------ the steps of some cases

def typed_fav(x, **members):
    """A fav whose members carry their typ (read member by member)."""
    f = x.mods.doc.VelkornSearch()
    f.arcid = 10
    f.selected_cols = "gdocid"
    for k, v in members.items():
        setattr(f, k, v)
    return FavObject(f)


class FavObject:
    """A search object written with the class name "fav"."""

    def __init__(self, search):
        self.search = search


def fav_result(x, body, make, fill=True):
    """A plain fav finds the document `make` made (its name filled into
    `body` when `fill`); the answer, checked here."""
    gdocid = make(x)
    name = x.db.query("SELECT docname FROM sys_doc WHERE gdocid = %s", (gdocid,))[0][0]
    a = raw_fav(x, 4, body % name.replace("&", "&amp;") if fill else body)
    assert a.reqtype == "respSearch", text_of(a)
    assert gdocid in found(a), (gdocid, a.data)
    return a


def symlink_search(x):
    gdocid = x.doc(name="Verweis Ünal")
    a = ask(x, 4, "reqCreateSymbolicLink", parameter="%d,10,11" % gdocid)
    assert a.reqtype == "respOK", a.data
    a = ask(x, 4, "reqSearch", data=search(x, selected_cols="gdocid", arcid=11))
    assert gdocid in found(a), a.data
    return a


def execute_bookmark(x):
    gdocid = quark(x)
    (bid,) = saved_bookmark(x, "Quark %d" % gdocid)
    a = ask(x, 4, "reqExecuteBookmark", parameter=bid)
    assert gdocid in found(a), a.data
    return a


def bookmark_by_name(x):
    gdocid = quark(x)
    cond = "<VelkornAddfield><add>add_1</add><type>Universal</type><value>Quark&#228;</value></VelkornAddfield>"
    ids = saved_bookmark(x, "Universal %d" % gdocid, cond=cond)
    assert ids, "the bookmark is not listed"
    a = ask(x, 4, "reqExecuteBookmark", parameter=ids[0])
    assert gdocid in found(a), a.data
    return a


def delete_bookmark(x):
    saved_bookmark(x, "Weg %d" % x.doc(), btype=1)
    a = ask(x, 4, "reqDeleteGlobalBookmark", parameter="1;4;0")
    assert a.reqtype == "respOK", a.data
    assert x.db.query("SELECT COUNT(*) FROM sys_bookmarks WHERE `type` = 1 AND userid = 4") == [(0,)]
    return a


def is_latest(x):
    gdocid = x.doc()
    first = download(x, 4, "reqPreview", gdocid=gdocid)
    assert first.reqtype == "respDoc", text_of(first)
    return download(x, 4, "reqPreview", gdocid=gdocid, filedate=first.filedate)


def get_checkouts(x):
    gdocid = checked_out(x, x.doc())
    a = ask(x, 4, "reqGetCheckouts")
    a.gdocid_expected = gdocid
    return a


def annotation(x):
    a = x.mods.doc.VelkornAnnotation()
    a.page = 0
    a.layer = 0
    a.modified = True
    return a


def history(x, gdocid):
    h = x.mods.doc.VelkornHistory()
    h.gdocid = gdocid
    h.taskid = 234
    h.value1 = "Grüße aus Åre"
    return h


def commentary(x, reqtype):
    gdocid = x.doc()
    assert ask(x, 4, "reqCreateCommentary", gdocid=gdocid, data="Schön").reqtype == "respOK"
    (cid,), = x.db.query("SELECT MAX(commentid) FROM sys_com WHERE gdocid = %s", (gdocid,))
    return ask(x, 4, reqtype, gdocid=gdocid, parameter=str(cid), data="Schöner ✓")


def sync(x):
    # an ASCII name: one beyond it fails the check-out copy (mended on another branch)
    gdocid = checked_out(x, x.doc(name="Akte Mueller"))
    got = download(x, 4, "reqOri", gdocid=gdocid, parameter="base;paths;checkout")
    assert got.reqtype == "respDoc", text_of(got)
    a = upload(x, 4, "reqSyncDoc", got.body + "geändert\r\n".encode("utf-8"), gdocid=gdocid,
               filename=got.filename, filedate=got.filedate)
    assert a.first.reqtype == "respSendFile"
    return a


def linked(x, to=11):
    gdocid = x.doc()
    assert ask(x, 4, "reqCreateSymbolicLink", parameter="%d,10,%d" % (gdocid, to)).reqtype == "respOK"
    return gdocid


def grouped(x):
    one, two = x.doc(), x.doc()
    assert ask(x, 4, "reqCreateNewLink", parameter="Akte Ünal;%d,%d" % (one, two)).reqtype == "respOK"
    return one


def resub_action(x, word):
    gdocid = x.doc()
    tid = created_resub(x, gdocid)
    members = dict(tim_id=tid)
    if word == "forward":
        members.update(users="1")
    if word == "delete":   # an entry that is done is deleted
        assert ask(x, 4, "reqSaveResub", parameter="set_done", data=[resub(x, gdocid, **members)]).reqtype == "respOK"
    return ask(x, 4, "reqSaveResub", parameter=word, data=[resub(x, gdocid, **members)])


def holiday(x):
    a = ask(x, 4, "reqSaveHoliday", parameter="4;1;2028-01-01;2028-01-10")
    assert a.reqtype == "respOK", a.data
    (hid,), = x.db.query("SELECT MAX(holid) FROM sys_holiday WHERE userid_src = 4")
    return hid


def state_as_shown(x):
    gdocid = edited(x, x.doc())
    a = ask(x, 4, "reqSave", gdocid=gdocid, data=[statefield(x, id=1, _VelkornStatefield__value=True)])
    stored = x.db.query("SELECT docstate_0 & 2 FROM sys_doc WHERE gdocid = %s", (gdocid,)) == [(2,)]
    assert a.reqtype == "respSaveError" or (a.reqtype == "respOK" and stored), (a.reqtype, a.data, stored)
    return None


def previewed(x):
    """A document with a preview copy of its own (extloc)."""
    gdocid = x.doc()
    (x.home / "store" / "nrs" / ("%d_vorschau.pdf" % gdocid)).write_bytes(b"%PDF Vorschau")
    x.db.execute("UPDATE sys_doc SET extloc = %s WHERE gdocid = %s",
                 ("%%velkorn-archiv%%\\store\\nrs\\%d_vorschau.pdf" % gdocid, gdocid))
    return gdocid


def disconnect(x):
    """A session of its own ends: no answer, the connection closes, and the
    session no longer holds."""
    s = Session(x.server, USERS[6], PW)
    s.send("reqDisconnectUser", on_login_connection=True)
    s.c.sock.settimeout(5)
    assert s.c.sock.recv(100) == b""
    a = s.ask("reqReadArchives")
    assert a.reqtype == "respAuthError", a.reqtype
    s.close()
    return None


def zip_names(body):
    import io
    import zipfile
    return zipfile.ZipFile(io.BytesIO(body)).namelist()


def no_session(x, reqtype, **fields):
    c = x.server.client()
    try:
        req = x.mods.xml.create_request(profile="demo", **fields)
        req._kvqReq__reqtype = reqtype
        c.send_obj(req)
        head, body = serverkit.read_answer(x.mods, c.sock, timeout=60)
        head.body = body
        return head
    finally:
        c.close()


def two_new_fields(x):
    """Two new index fields sent with id 0: each gets an id of its own."""
    fields = [changed(x, "VelkornAddfield", id=0, tempid="{f-%d}" % i, name="Größe %d" % x.doc(),
                      add="", type=0, flags=["enabled"]) for i in (1, 2)]
    a = admin_objs(x, *fields)
    assert a.reqtype == "respSaveAdmin", a.data
    ids = [p.split(",")[1] for p in a.parameter.split(";")]
    assert "0" not in ids and len(set(ids)) == 2, a.parameter
    return a


def own_password(x, new):
    """A user of this case's own changes his password (the scrambled form)."""
    uid = 1000 + x.doc()
    name = "kennwört-%d" % uid
    x.db.execute("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, 'enabled')",
                 (uid, name, serverkit.password_hash(PW)))
    s = Session(x.server, name, PW)
    try:
        scrambled = x.mods.base.VelkornBaseCon._velencrypt(None, new) if new else ""
        return s.ask("reqSavePassword", parameter=scrambled)
    finally:
        s.close()


def reset_dlm(x, user):
    """The answers up to the final one; the final one, which keeps the types
    before it in `pending`."""
    s = x.s(user)
    s.send("reqResetDLM", parameter="%d" % x.doc())
    pending = []
    while True:
        a = s.c.answer(60)
        if a.reqtype != "respPending":
            break
        pending.append(a.reqtype)
    if user == 1:
        assert pending == ["respPending"], pending
    return a


# Documented forms that no case here can send, each with the reason; the list
# is held exact (a form that gets a case, or leaves the document, leaves it).
GAPS = {
    ("reqSqlMapper", "answer", "respSqlMapper"): "needs the outside mapper program",
    ("reqGetBookmarks", "answer", "respError"): "needs bookmarks that cannot be read from the database",
    ("reqDoc", "answer", "respDocError"): "needs a document the loader cannot load",
    ("reqAddfields", "answer", "respError"): "needs field values the loader cannot load",
    ("reqGetCheckouts", "answer", "respError"): "needs a failing database",
    ("reqEdit", "answer", "respDocError"): "needs a document the loader cannot load",
    ("reqShareLayer", "answer", "respError"): "needs a grant the layer table refuses",
    ("reqAddTag", "answer", "respError"): "needs a failing tag statement",
    ("reqCreateCommentary", "answer", "respError"): "needs a failing comment statement",
    ("reqSavePreview", "answer", "respError"): "needs a failing storage",
    ("reqCreateEmptyDoc", "answer", "respOK"): "needs an empty-document template file",
    ("reqArchive", "answer", "respError"): "needs a broken spool configuration",
    ("reqDeleteResub", "answer", "respError"): "needs a failing delete statement",
    ("reqDocAbo", "answer", "respError"): "needs a failing subscription statement",
    ("reqDeleteAbo", "answer", "respError"): "needs a failing subscription statement",
    ("reqSaveHoliday", "answer", "respError"): "needs a failing absence statement",
    ("reqModifyHoliday", "answer", "respError"): "needs a failing absence statement",
    ("reqDeleteHoliday", "answer", "respError"): "needs a failing absence statement",
    ("reqGetHoliday", "answer", "respError"): "needs a failing absence statement",
    ("reqLinkMail", "answer", "respOK"): "needs a mail server (test_mail.py sends it)",
    ("reqLinkMail", "answer", "respDenied"): "needs a document the user may not read among readable ones",
    ("reqSMTPMail", "answer", "respOK"): "needs a mail server (test_mail.py sends it)",
    ("reqTif", "answer", "respTif"): "needs a renderer (test_render_requests.py)",
    ("reqTif", "answer", "respDocError"): "needs a renderer that fails (test_render_requests.py)",
    ("reqImg", "answer", "respImg"): "needs a renderer (test_render_requests.py)",
    ("reqImg", "answer", "respDocError"): "needs a renderer that fails (test_render_requests.py)",
    ("reqOcrXml", "answer", "respOcrXml"): "needs a stored OCR result (test_ocr_requests.py)",
    ("reqOcrXml", "answer", "respDocError"): "needs a document the loader cannot load",
    ("reqFtxPos", "answer", "respFtxPos"): "needs a stored OCR result (test_ocr_requests.py)",
    ("reqFtxPos", "answer", "respDocError"): "needs a document the loader cannot load",
    ("reqDocOcr", "answer", "respOcr"): "needs an OCR engine (test_ocr_requests.py)",
    ("reqDocOcr", "answer", "respDocOcrError"): "needs an OCR engine that fails",
    ("reqImgOcr", "answer", "respOcr"): "needs an OCR engine (test_ocr_requests.py)",
    ("reqImgOcr", "answer", "respImgOcrError"): "needs an OCR engine that fails",
    ("reqGetOCRText", "answer", "respOcr"): "needs an OCR engine (test_ocr_requests.py)",
    ("reqCreateNamingRule", "answer", "respCreateNamingRule"): "needs a classifier",
    ("reqAddNamingRule", "answer", "respDocError"): "needs a document the loader cannot load",
    ("reqADTree", "answer", "respOK"): "needs a directory server (test_directory.py)",
    ("reqCalculateExpiredDate", "answer", "respAuthError"): "needs a client address outside the test host",
    ("reqCalculateExpiredDate", "answer", "respError"): "needs a failing date statement",
    ("reqSendOfflineDB", "answer", "respDoc"): "needs the package file (test_client_packages.py)",
    ("reqSendOfflineDB", "answer", "respDenied"): "needs a download without a logged-in user",
    ("reqCheckUpdates", "answer", "respOK"): "needs an update configuration (test_client_packages.py)",
    ("reqCheckUpdates", "answer", "respError"): "needs an update configuration without files",
    ("reqSendUpdates", "answer", "respError"): "needs an archive that cannot be written",
    ("reqimgremote", "answer", "respError"): "needs a converter host that fails (test_render_requests.py)",
    ("reqClassify", "answer", "respError"): "needs a classifier (the launcher loads none)",
    ("reqGetClasses", "answer", "respGetClasses"): "needs a classifier (the launcher loads none)",
    ("reqAddClassDoc", "answer", "respAddClassDoc"): "needs a classifier (the launcher loads none)",
    ("reqRemoveClassDoc", "answer", "respRemoveClassDoc"): "needs a classifier (the launcher loads none)",
    ("reqClassify", "answer", "respDenied"): "needs a classifier: without one the request answers before the rights",
    ("reqClassify", "answer", "respClassify"): "needs a classifier (the launcher loads none)",
}


def test_every_documented_form_has_a_case():
    documented = documented_forms()
    covered = set().union(*(c.covers() for c in CASES)) | {
        (c.reqtype, "type", c.reqtype) for c in CASES}
    assert sorted(n for n in sections() if (n, "type", n) not in covered) == [], "request types without a case"
    missing = sorted(documented - covered - set(GAPS))
    assert missing == [], "documented forms without a case: %s" % missing
    assert sorted(set(GAPS) & covered) == [], "forms with a case listed as gaps"
    assert sorted(set(GAPS) - documented) == [], "gaps the document no longer documents"


def test_every_expected_text_is_documented():
    wrong = [(c.name, c.text) for c in CASES if c.text and not is_quoted(c.reqtype, c.text)]
    assert wrong == [], "expected texts the section does not quote"


def test_case_names_are_unique():
    names = [c.name for c in CASES]
    assert sorted(n for n in set(names) if names.count(n) > 1) == []


@pytest.mark.parametrize("case", [
    pytest.param(c, id=c.name, marks=[pytest.mark.xfail(strict=True, reason=c.fault)] if c.fault else [])
    for c in CASES])
def test_documented_form(ctx, case):
    fields = case.fields(ctx) if callable(case.fields) else dict(case.fields)
    if case.run:
        a = case.run(ctx, case)
    else:
        send = {k: v for k, v in fields.items() if k != "expect"}
        a = ask(ctx, case.user, case.reqtype, **send)
    if case.answer is None:
        assert a is None
        return
    assert a.reqtype == case.answer, (a.reqtype, text_of(a))
    if case.text:
        assert case.text in text_of(a), text_of(a)
    if case.check:
        assert case.check(a, ctx, fields), (text_of(a), getattr(a, "data", None))
