"""What the reader of a document gets, through the running server (several
processes, TLS, a new connection for every request):

- the field rights of another archive count only where the document is
  shown to him there: a link archive where he may read it.  A fields
  archive that a client names (in any form of its value) adds nothing
  else, on reqDoc (both ways of its answer), reqOri, reqPreview, reqEdit
  and reqEdit2, nor does the archive of reqAddfields, and a save through
  it is refused;
- his own document entries and his groups' open a document to reqDoc,
  reqOri and reqPreview exactly where the search shows its content, also
  for a document he reaches through a link archive; an entry of a deleted
  group neither lists nor opens one, in any way the search reads;
- a search row shows a document's fields as its load does: by its own
  archive's field rights, and through the links the search lists by, by
  those of a link archive where he reads the document."""
import pytest

import serverkit
import vkdb
from serverkit import archive_home, logged_in, mods_fixture, read_raw_answer, Server

db36 = vkdb.database_fixture(36)
mods = mods_fixture()

ADMIN, JUERGEN, OLGA, LINA = 1, 4, 6, 8
USERS = {ADMIN: ("admin", "pw-lr-admin"), JUERGEN: ("jürgen", "pw-lr-juergen"), OLGA: ("ольга", "pw-lr-olga"),
         LINA: ("李娜", "pw-lr-lina")}
ARCHIVES = ((3, "Verträge"), (1, "Ämter & Behörden"), (2, "Архив"), (4, "書類"), (5, "Lager Süd"))
SECRET = "GEHEIM-ALPHA 秘密 Öl"
CUSTOMER = "Müller-Lüdenscheidt"
ORIGINAL = "Brief an Frau Çelik – Grüße 🙂".encode("utf-8") * 20


def stored(name):
    return "%%velkorn-archiv%%\\rsarchiv\\%s" % name


def fill(db, home):
    x = db.execute
    for arcid, name in ARCHIVES:
        x("INSERT INTO sys_arc (arcid, arcname, tblname, type) VALUES (%s, %s, %s, 1)", (arcid, name, "t%d" % arcid))
    for uid, (name, pw) in USERS.items():
        x("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)",
          (uid, name, pw, "enabled,admin" if uid == ADMIN else "enabled"))
    x("INSERT INTO sys_group (groupid, groupname, flags) VALUES (7, 'Prüfer', 'enabled'), "
      "(9, 'Außendienst', 'enabled'), (8, 'Gelöscht', 'deleted')")
    x("INSERT INTO sys_groupuser (groupid, userid) VALUES (7, 6), (9, 4), (8, 6)")
    # jürgen: reads and changes archive 3; reads archive 2 through his group,
    # may only list archive 4 and has nothing in archive 1.  ольга may only
    # list archive 3 and has nothing in archive 5.
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (3, 4, 0, 'list,read,modify'), "
      "(2, 0, 9, 'list,read'), (4, 4, 0, 'list'), (3, 6, 0, 'list')")
    # 李娜 may only list archive 4, where she reads add_3 (every field there);
    # she reads 301 of archive 3 by her entry, and add_1 alone there
    x("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (4, 8, 0, 'list')")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL, ADD COLUMN add_3 VARCHAR(255) NULL")
    x("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, indextableid) VALUES "
      "(1, 'add_1', 'Kundennummer', 0, 0), (3, 'add_3', 'Geheimnis Ä', 0, 0)")
    # add_3: nothing in the documents' own archive 3, read (and modify) in
    # every other archive; add_1 in archive 3 for both users
    x("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights) VALUES "
      "(3, 1, 4, 0, 1, 'read'), (3, 1, 6, 0, 1, 'read'), (3, 3, 4, 0, 2, NULL), "
      "(1, 3, 4, 0, 2, 'read,modify'), (2, 3, 4, 0, 2, 'read,modify'), (4, 3, 4, 0, 2, 'read,modify'), "
      "(4, 3, 8, 0, 2, 'read'), (3, 1, 8, 0, 1, 'read')")
    docs = {301: 3, 302: 3, 303: 3, 310: 3, 311: 3, 312: 3, 313: 3, 314: 3, 320: 5, 321: 5, 322: 5, 323: 5}
    for gdocid, arcid in docs.items():
        name = "%d Brief Ü.pdf" % gdocid
        (home / "rsarchiv" / name).write_bytes(ORIGINAL)
        x("INSERT INTO sys_doc (gdocid, arcid, userid, docname, docdate, docloc, oriloc, filename, pagecount) "
          "VALUES (%s, %s, 1, %s, '2026-03-04 05:06:07', %s, %s, %s, 1)",
          (gdocid, arcid, "Akte %d – Straße" % gdocid, stored(name), stored(name), name))
        x("INSERT INTO sys_docidx_0 (gdocid, add_1, add_3) VALUES (%s, %s, %s)",
          (gdocid, "%s %d" % (CUSTOMER, gdocid), SECRET))
        x("INSERT INTO sys_doctxt (gdocid, doctxt, fieldtxt) VALUES (%s, %s, %s)",
          (gdocid, "Inhalt %d: Grüße aus Köln 🙂" % gdocid, "Feld %d ÄÖÜ" % gdocid))
    x("INSERT INTO sys_symlink (gdocid, arcid) VALUES (302, 2), (303, 4), (320, 3), (321, 3)")
    # ольга's document entries: her own (one kept with another archive, as
    # a move leaves it), her group's, one without read, and one on a
    # document of archive 5 that she reaches through archive 3, and one on
    # a document of archive 5 linked nowhere; an entry of her deleted group
    # (on 313 of archive 3, which she lists, and on 322 of archive 5, where
    # she has nothing) and one of another user grant nothing
    x("INSERT INTO sys_docxs (gdocid, arcid, userid, groupid, rights) VALUES "
      "(310, 3, 6, 0, 'list,read'), (311, 3, 0, 7, 'list,read'), (312, 3, 6, 0, 'list'), "
      "(320, 5, 6, 0, 'list,read'), (313, 3, 0, 8, 'list,read'), (313, 3, 4, 0, 'list,read'), "
      "(314, 1, 6, 0, 'read'), (322, 5, 0, 8, 'list,read'), (323, 5, 6, 0, 'list,read'), "
      "(301, 3, 8, 0, 'list,read')")
    # resubmissions for jürgen, which her polls for him see by her rights
    x("INSERT INTO sys_timer (timref, gdocid, groupid, userid_work, userid_shed, `status`, `date`, info) VALUES "
      "(1, 301, 0, 4, 1, 0, '2026-03-04 08:00:00', 'Prüfen – 301'), "
      "(2, 322, 0, 4, 1, 0, '2026-03-04 08:00:00', 'Prüfen – 322'), "
      "(3, 313, 0, 4, 1, 0, '2026-03-04 08:00:00', 'Prüfen – 313')")


@pytest.fixture(scope="module")
def server(mods, tmp_path_factory, db36):
    home = tmp_path_factory.mktemp("readerrights")
    for sub in ("rsarchiv", "nrs"):
        (home / sub).mkdir()
    with archive_home(home):
        fill(db36, home)
        path = serverkit.write_profile(mods, str(home), db36)
        with open(path, "a") as f:
            f.write("[Scripts]\narchive_rs=rsarchiv\narchive_nrs=nrs\nstorages=%velkorn-archiv%\n")
        serverkit.set_up_storage(home)
        serverkit.make_certs(str(home))
        s = Server(mods, str(home), path, workers=2)
        assert s.tls
        try:
            yield s
        finally:
            s.stop()


@pytest.fixture(scope="module")
def users(server):
    with logged_in(server, USERS) as u:
        yield u


def header(raw):
    """The answer's header (the part before a file's bytes)."""
    return raw[:raw.lower().index(b"</kvqreq>") + len(b"</kvqreq>")]


def doc_answer(session, reqtype, gdocid, **kw):
    """(answer type, header bytes) of a request that answers with the
    document (reqDoc, reqOri, reqPreview, reqEdit, reqEdit2)."""
    if reqtype in ("reqOri", "reqPreview"):
        session.send(reqtype, gdocid=gdocid, **kw)
        raw = header(read_raw_answer(session.c.sock))
    else:
        raw = session.raw(reqtype, gdocid=gdocid, **kw)
    kind = session.mods.xml.xml_to_object(raw.decode("utf-8")).reqtype
    if reqtype.startswith("reqEdit"):
        assert session.ask("reqCancel", gdocid=gdocid).reqtype == "respOK"
    return kind, raw


SECRET_XML = SECRET.split(" ")[0].encode()
CUSTOMER_XML = "M&#252;ller-L&#252;denscheidt".encode()

# the ways a client gets a document with its fields (with their values, or
# the definitions alone), and what each answers
FIELDS = {"parameter": "base;paths;fields"}
WAYS = [("reqDoc", {}, False), ("reqDoc", FIELDS, True), ("reqDoc", {"parameter": "complete"}, True),
        ("reqOri", {}, False), ("reqOri", FIELDS, True), ("reqPreview", {}, False), ("reqPreview", FIELDS, True),
        ("reqEdit", {}, True), ("reqEdit2", {}, True)]
READING = [w for w in WAYS if not w[0].startswith("reqEdit")]
ANSWERS = {"reqDoc": "respDoc", "reqOri": "respDoc", "reqPreview": "respDoc", "reqEdit": "respAccess",
           "reqEdit2": "respAccess"}

# (document, fields_arcid, whether jürgen gets add_3): add_3 he may read only
# in archives 1, 2 and 4; 302 is linked into 2 (which he reads), 303 into 4
# (which he may only list)
FIELDS_ARCHIVE = [
    (301, None, False),
    (301, 3, False),      # the own archive
    (301, 1, False),      # another archive, the document not linked there
    (301, 2, False),      # a readable archive, but not one of this document's
    (302, None, True),    # linked into 2 and read there
    (302, 2, True),
    (302, 1, True),       # the foreign archive adds nothing, the link still counts
    (303, None, False),   # linked into 4, which he may not read
    (303, 4, False),
    (303, 1, False),
]


@pytest.mark.parametrize("gdocid,fields_arcid,sees", FIELDS_ARCHIVE)
def test_other_archives_field_rights_count_only_where_he_reads_the_document(users, gdocid, fields_arcid, sees):
    kw = {} if fields_arcid is None else {"fields_arcid": fields_arcid}
    for reqtype, extra, values in WAYS:
        kind, raw = doc_answer(users[JUERGEN], reqtype, gdocid, **dict(kw, **extra))
        assert kind == ANSWERS[reqtype], (reqtype, extra, raw[:300])
        # the field of the own archive travels, the other one only where it counts
        assert b"add_1" in raw and (CUSTOMER_XML in raw) == values, (reqtype, extra)
        assert (b"add_3" in raw, SECRET_XML in raw) == (sees, sees and values), (reqtype, extra)


# the forms a fields archive may arrive in: the number, its text, and
# values that are none
@pytest.mark.parametrize("form", [1, "1", " 1 ", True, 1.0, "1;2", [1], {"a": 1}, -1, "", "1 0", "١"])
def test_a_fields_archive_in_any_form_adds_no_foreign_field(users, form):
    for reqtype, extra, _ in WAYS:
        kind, raw = doc_answer(users[JUERGEN], reqtype, 301, fields_arcid=form, **extra)
        assert kind == ANSWERS[reqtype], (reqtype, extra, raw[:300])
        assert b"add_1" in raw and b"add_3" not in raw and SECRET_XML not in raw, (reqtype, extra)


@pytest.mark.parametrize("form", [2, "2", " 2"])
def test_a_link_archive_counts_in_the_forms_of_a_number(users, form):
    for reqtype, extra, values in WAYS:
        kind, raw = doc_answer(users[JUERGEN], reqtype, 302, fields_arcid=form, **extra)
        assert kind == ANSWERS[reqtype] and b"add_3" in raw and (SECRET_XML in raw) == values, (reqtype, extra)


@pytest.mark.parametrize("gdocid,arcid", [(g, a) for g, a, _ in FIELDS_ARCHIVE])
def test_index_values_of_an_archive_only_where_he_reads_the_document(users, gdocid, arcid):
    # reqAddfields takes the definitions of one archive, named in `arcid`:
    # only a link archive he reads gives add_3; a field he may not read
    # (his entry in archive 3 grants nothing) comes without its value
    sees = (gdocid, arcid) == (302, 2)
    a = users[JUERGEN].ask("reqAddfields", gdocid=gdocid, **({} if arcid is None else {"arcid": arcid}))
    assert a.reqtype == "respOK", a.data
    values = {f.add: f.value for f in a.data}
    assert values.get("add_3") == (SECRET if sees else None), values
    assert values.get("add_1", "%s %d" % (CUSTOMER, gdocid)) == "%s %d" % (CUSTOMER, gdocid)


def test_a_save_through_an_archive_he_may_not_read_is_refused(users, db36):
    def save(gdocid, fields_arcid, value):
        f = users[JUERGEN].mods.doc.VelkornAddfield()
        f.id, f.name, f.add, f.indextableid, f.value, f.modified = 3, "Geheimnis Ä", "add_3", 0, value, True
        return users[JUERGEN].ask("reqSave", gdocid=gdocid, data=[f], fields_arcid=fields_arcid)

    def stored(gdocid):
        return db36.query("SELECT add_3 FROM sys_docidx_0 WHERE gdocid = %s", (gdocid,))[0][0]

    try:
        for gdocid, fields_arcid in ((301, 1), (301, "1"), (303, 4), (303, 1)):
            a = save(gdocid, fields_arcid, "überschrieben")
            assert a.reqtype == "respSaveError" and "Geheimnis" in a.data, (gdocid, fields_arcid, a.data)
            assert stored(gdocid) == SECRET
        # where the document is shown to him, the archive's field rights hold
        a = save(302, 2, "neu – ändert sich")
        assert (a.reqtype, a.data or "") == ("respOK", "")
        assert stored(302) == "neu – ändert sich"
    finally:
        db36.execute("UPDATE sys_docidx_0 SET add_3 = %s", (SECRET,))


# ------------------------------------------------------------------ document entries

# (document, symbolic archive, whether ольга reads it): she may only list
# archive 3 and has nothing in archive 5, where 320 and 321 live (both
# linked into archive 3)
ENTRIES = [
    (310, None, True),     # her own entry list+read
    (311, None, True),     # her group's entry
    (312, None, False),    # her entry without read
    (313, None, False),    # entries of a deleted group and of another user
    (314, None, True),     # her entry, kept with another archive
    (320, None, True),     # her entry on a document of archive 5
    (320, 3, True),        # the same, reached through the link archive 3
    (321, None, False),    # only listed through the link
    (321, 3, False),
    (323, None, True),     # her entry on a document of archive 5 linked nowhere:
                           # archive 3's field rights are not its
]


def search_rows(session):
    s = session.mods.doc.VelkornSearch()
    s.selected_cols = "gdocid,doctxt,fieldtxt,add_1"
    s.gdocidwithsymlink = 1
    s.order = "gdocid"
    a = session.ask("reqSearch", data=s)
    assert a.reqtype == "respSearch", a.data
    names = a.selected_cols.split(",")
    return {r[0]: dict(zip(names, r)) for r in a.data or []}


def test_document_entries_open_what_the_search_shows(users):
    rows = search_rows(users[OLGA])
    # every document is listed: through archive 3, a link into it, or an entry
    assert sorted(rows) == [301, 302, 303, 310, 311, 312, 313, 314, 320, 321, 323]
    for gdocid, symbolic, reads in ENTRIES:
        row = rows[gdocid]
        shown = row.get("doctxt") == "Inhalt %d: Grüße aus Köln 🙂" % gdocid
        # the field text is hers only where she reads the document, and then
        # made of the fields she reads (never of archive 3's secret field)
        fieldtxt = row.get("fieldtxt")
        assert shown == reads and (fieldtxt is not None) == reads, (gdocid, row)
        assert SECRET not in (fieldtxt or ""), (gdocid, row)
        kw = {} if symbolic is None else {"symbolic_arcid": symbolic}
        for reqtype, extra, values in READING:
            kind, raw = doc_answer(users[OLGA], reqtype, gdocid, **dict(kw, **extra))
            assert kind == ("respDoc" if reads else "respDenied"), (gdocid, symbolic, reqtype, extra)
            # the field: where the search shows its value, the document carries it
            if reads and values:
                assert (CUSTOMER_XML in raw) == bool(row.get("add_1")), (gdocid, reqtype, extra, row)
    # the field right of archive 3 counts for 320 too: it is linked there and
    # she reads it (by her entry)
    assert [rows[g].get("add_1") for g in (310, 320)] == ["%s 310" % CUSTOMER, "%s 320" % CUSTOMER]


def test_document_entries_grant_no_more_than_their_bits(users):
    # the entries hold list and read: no change through them
    for gdocid in (310, 311, 320):
        a = users[OLGA].ask("reqEdit", gdocid=gdocid)
        assert a.reqtype == "respDenied", gdocid


# the tray program's resubmission poll, as its search library sends it
POLL_COLS = ("gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,tmr.groupid,userid_shed,userid_work,"
             " IF (tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work, sushed.username as user_shed,"
             " status, tmr.options")


def search(session, **members):
    s = session.mods.doc.VelkornSearch()
    for k, v in members.items():
        setattr(s, k, v)
    a = session.ask("reqSearch", data=s)
    assert a.reqtype == "respSearch", a.data
    return sorted({r[0] for r in a.data or []})


def field(session, value):
    f = session.mods.doc.VelkornAddfield()
    f.add, f.value = "add_1", value
    return [f]


def test_a_deleted_groups_document_entry_neither_lists_nor_opens(users):
    olga = users[OLGA]
    # every way the procedure reads a search: the usual search, the general
    # reading, an index value that must hold (the field's own procedure),
    # and the tray program's poll; 322 she could list and 313 read by the
    # entry of her deleted group alone
    forms = [
        (dict(selected_cols="gdocid,docname,docdate"), 322, 310),
        (dict(selected_cols="gdocid,docname,docdate", order="gdocid"), 322, 310),
        (dict(selected_cols="gdocid,doctxt,add_1", gdocidwithsymlink=1), 322, 310),
        (dict(selected_cols="gdocid,docname,docdate", addfields=field(olga, "%s 313" % CUSTOMER)), 313, None),
        (dict(selected_cols="gdocid,docname,docdate", addfields=field(olga, "%s 310" % CUSTOMER)), None, 310),
        (dict(selected_cols="gdocid,docname,docdate", rightsmask=2), 313, 310),
        (dict(searchtype=4, selected_cols=POLL_COLS, resubuserid_list="4"), 322, 301),
    ]
    wrong = []
    for i, (members, hidden, shown) in enumerate(forms):
        got = search(olga, **members)
        if hidden in got or (shown is not None and shown not in got):
            wrong.append((i, got))
    assert not wrong, [forms[i][0] for i, _ in wrong]
    for reqtype, extra, _ in READING:
        kind, raw = doc_answer(olga, reqtype, 322, **extra)
        assert kind == "respDenied", (reqtype, extra, raw[:300])


# (document, what jürgen's search through links shows of add_3): 301 lives in
# archive 3 alone, 302 is linked into archive 2 (which he reads), 303 into 4
# (which he may only list); he reads add_3 in 2 and 4, not in 3
LINKED = [(301, False), (302, True), (303, False)]


@pytest.mark.parametrize("links", [1, 0])
def test_a_search_row_shows_the_fields_its_load_shows(users, links):
    s = users[JUERGEN].mods.doc.VelkornSearch()
    s.selected_cols = "gdocid,add_3,add_1"
    s.gdocidwithsymlink = links
    s.order = "gdocid"
    a = users[JUERGEN].ask("reqSearch", data=s)
    assert a.reqtype == "respSearch", a.data
    rows = {r[0]: r for r in a.data or []}
    for gdocid, sees in LINKED:
        _, raw = doc_answer(users[JUERGEN], "reqDoc", gdocid, **FIELDS)
        assert (SECRET_XML in raw) == sees, gdocid
        shown = rows[gdocid][1] == SECRET
        # through links the row shows what the load shows; a search that
        # does not list by links judges by the document's own archive alone
        assert shown == (sees and bool(links)), (gdocid, links, rows[gdocid])
        assert rows[gdocid][2] == "%s %d" % (CUSTOMER, gdocid)


def test_a_rows_field_text_is_made_by_its_own_archive(users):
    # 李娜 reads every field of the one archive she lists; 301 of archive 3
    # comes by her entry, and its field text is what its load gives her
    a = users[LINA].ask("reqDoc", gdocid=301, parameter="base;text")
    assert (a.reqtype, a.data.fieldtxt) == ("respDoc", "%s 301" % CUSTOMER)
    s = users[LINA].mods.doc.VelkornSearch()
    s.selected_cols = "gdocid,fieldtxt,add_1,add_3"
    r = users[LINA].ask("reqSearch", data=s)
    assert r.reqtype == "respSearch", r.data
    assert [tuple(row) for row in r.data] == [(301, "%s 301" % CUSTOMER, "%s 301" % CUSTOMER, None)]
