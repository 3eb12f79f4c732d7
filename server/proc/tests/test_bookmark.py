"""Stored searches: bookmark XML written from search objects and read back,
in the server's own names and in the client programs' dialect, and hostile
bookmark texts."""
import datetime
import logging
import os

import pytest

import vkdb
import velkorn_doc as vd
import velkorn_proc as p
import velkorn_xml
from xml.etree import ElementTree
from xml.etree.ElementTree import Element, ParseError

LOGGER = "Main.kvqSearchProc"
FAILED = "Fehler bei fill_search_with_node"
DT = datetime.datetime


@pytest.fixture
def sp(make_profile):
    """A processor on a profile without database: the reader and writer need none."""
    make_profile("haupt", "nirgends")
    return p.VelkornSearchProcessing(p.VelkornConnections("haupt"), _con_db={})


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    return caplog


def failures(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.getMessage() == FAILED]


def fav(inner="", attrs=""):
    return "<bookmark><fav %s>%s</fav></bookmark>" % (attrs, inner)


def one(sp, inner="", attrs=""):
    result = sp.read_xml(fav(inner, attrs))
    assert len(result) <= 1
    return result[0] if result else None


# ------------------------------------------------------------------ writing

NEW = ('<bookmark><fav><grouplist typ="list" /><state>0</state><notstate>0</notstate><inresub>False</inresub>'
       '<inresub_negated>False</inresub_negated><constructive>False</constructive></fav></bookmark>')


def test_new_search_golden_text_and_file(sp, tmp_path):
    assert sp.create_xml(vd.VelkornSearch()) == '<?xml version="1.0"?>' + NEW
    target = tmp_path / "b.xml"
    assert sp.write_xmlfile(str(target), [vd.VelkornSearch()]) is True
    # files for clients: the single-quoted declaration, CR LF, no final line end
    assert target.read_bytes() == b"<?xml version='1.0' encoding='us-ascii'?>\r\n" + NEW.encode()


def test_root_name_from_first_search_and_escaping(sp):
    a, b = vd.VelkornSearch(), vd.VelkornSearch()
    a.searchtype, b.searchtype = 1, 3
    a.name = 'M\u00fcller & <S\u00f6hne> "x"\n\ty'
    a.searchstring = "\u20ac <&> \"q\"\n"
    text = sp.create_xml([a, b])
    assert text == (
        '<?xml version="1.0"?><bookmark name="locale">'
        '<fav name_fav="M&#252;ller &amp; &lt;S&#246;hne&gt; &quot;x&quot;&#10;&#09;y"><grouplist typ="list" />'
        '<searchtype>1</searchtype><state>0</state><notstate>0</notstate><inresub>False</inresub>'
        '<inresub_negated>False</inresub_negated><searchstring>&#8364; &lt;&amp;&gt; "q"\n</searchstring>'
        '<constructive>False</constructive></fav>'
        '<fav><grouplist typ="list" /><searchtype>3</searchtype><state>0</state><notstate>0</notstate><inresub>False</inresub>'
        '<inresub_negated>False</inresub_negated><constructive>False</constructive></fav></bookmark>')
    # only the first search names the root
    for first in (None, 6, -1, "1"):
        a.searchtype = first
        assert sp.create_xml([a, b]).startswith('<?xml version="1.0"?><bookmark><fav')


def test_values_and_conditions(sp):
    s = vd.VelkornSearch()
    s.arcid, s.gdocid, s.timref, s.grouplist = [4, 7], 12, [5, 7], [2, 9]
    s.sqlwhere, s.searchstring = "", ""
    s.refsearch_negated, s.searchstring_negated = True, False
    s.selected_cols = ["a", "b"]
    s.date = DT(2024, 3, 5, 6, 7, 8)           # a date-time where text is expected
    s.userid = 3
    s.searchdate = DT(999, 1, 2, 3, 4, 5)
    f = vd.VelkornAddfield()
    f.name, f.add, f.type, f.value = "Nummer", "add_1", 6, 42   # neither text nor date-time
    d = vd.VelkornAddfield()
    d.type, d.value, d.valuehigh, d.negated = 1, DT(2024, 1, 2), datetime.date(2024, 2, 3), True
    st = vd.VelkornStatefield()
    st.name, st.id, st.bitmask, st.value, st.or_junction = "Erledigt", 4, 8, True, True
    s.addfields = [f, st, d]
    s.statefields = [st, f]
    text = sp.create_xml(s)
    assert text == (
        '<?xml version="1.0"?><bookmark><fav date="2024-03-05 06:07:08" userid="3">'
        '<arcid typ="list">4,7</arcid><gdocid>12</gdocid><grouplist typ="list">2,9</grouplist>'
        '<timref typ="list">5,7</timref>'
        '<searchdate>0999-01-02 03:04:05</searchdate><state>0</state><notstate>0</notstate>'
        '<inresub>False</inresub><inresub_negated>False</inresub_negated><searchstring />'
        '<refsearch_negated>True</refsearch_negated><constructive>False</constructive>'
        '<selected_cols>a,b</selected_cols>'
        '<searchfields><VelkornAddfield><displayname>Nummer</displayname><add>add_1</add><type>6</type>'
        '<indextableid>0</indextableid><value>42</value></VelkornAddfield>'
        '<VelkornAddfield><displayname /><add /><type>1</type><indextableid>0</indextableid>'
        '<value>2024-01-02 00:00:00</value><valuehigh>2024-02-03</valuehigh><negated>True</negated>'
        '</VelkornAddfield></searchfields>'
        '<searchfields><VelkornStatefield><name>Erledigt</name><id>4</id><indexcolumnid>0</indexcolumnid>'
        '<bitmask>8</bitmask><value>True</value><or_junction>True</or_junction></VelkornStatefield>'
        '</searchfields></fav></bookmark>')
    only_state = vd.VelkornSearch()
    only_state.addfields = [st]
    assert "<searchfields /></fav>" in sp.create_xml(only_state)


def test_item_filtering_and_file_safety(sp, tmp_path):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()

    class Derived(vd.VelkornSearch):
        pass

    s = vd.VelkornSearch()
    items = [s, "text", 5, Derived()]
    assert sp.create_xml(items).count("<fav>") == 1 and len(items) == 4
    target = tmp_path / "keep.xml"
    target.write_bytes(b"old")
    assert sp.create_xml(["x", Derived()]) is False
    assert sp.write_xmlfile(str(target), ["x", 3]) is False
    assert sp.write_xmlfile("", s) is False and sp.write_xmlfile(None, s) is False
    # a value that fails while building: the old file stays, no temporary is left
    bad = vd.VelkornSearch()
    bad.addfields = [object()]
    with pytest.raises(AttributeError):
        sp.write_xmlfile(str(target), bad)
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["keep.xml"]
    with pytest.raises(FileNotFoundError):
        sp.write_xmlfile(str(tmp_path / "missing" / "b.xml"), s)
    os.chmod(target, 0o640)
    assert sp.write_xmlfile(str(target), s) is True
    assert target.read_bytes().endswith(NEW.encode()) and os.listdir(tmp_path) == ["keep.xml"]
    assert os.stat(target).st_mode & 0o777 == 0o640


def test_round_trip(sp, tmp_path):
    s = vd.VelkornSearch()
    s.name, s.id, s.searchtype = "R\u00fcck", "17", 2
    s.arcid, s.gdocid, s.timref = [4, 7], [100, 200], [5]
    s.searchdate, s.searchdatehigh = DT(2024, 1, 1, 8, 0, 0), DT(2024, 12, 31, 23, 59, 59)
    s.resubalarm = DT(2023, 5, 6, 7, 8, 9)
    s.inresub, s.sqlwhere, s.maxvalues = True, "docname like 'a%'", 200
    s.selected_cols = ["docname", "gdocid"]
    st1, st2 = vd.VelkornStatefield(), vd.VelkornStatefield()
    st1.name, st1.id, st1.bitmask, st1.value = "Offen", 3, 2, True
    st2.name, st2.id, st2.bitmask, st2.value, st2.indexcolumnid = "Zu", 5, 4, False, 2
    f = vd.VelkornAddfield()
    f.name, f.add, f.type, f.value, f.valuehigh, f.id = "Datum", "add_2", 1, DT(2024, 2, 3), DT(2024, 2, 9), 9
    f2 = vd.VelkornAddfield()
    f2.name, f2.add, f2.type, f2.value = "Name", "add_3", 0, "O'Brien"
    bare = vd.VelkornStatefield()
    bare.id = 6                                 # no value, no bit mask: empty elements
    s.addfields, s.statefields = [f, f2], [st1, st2, bare]
    path = tmp_path / "rt.xml"
    for back in (sp.read_xml(sp.create_xml(s)), (sp.write_xmlfile(str(path), s) and sp.read_xmlfile(str(path)))):
        (r,) = back
        assert (r.name, r.id, r.searchtype, r.arcid, r.gdocid, r.timref) == (
            "R\u00fcck", "17", 2, [4, 7], [100, 200], [5])
        assert (r.searchdate, r.searchdatehigh, r.resubalarm) == (s.searchdate, s.searchdatehigh, s.resubalarm)
        assert (r.inresub, r.sqlwhere, r.maxvalues, r.selected_cols) == (True, s.sqlwhere, 200, s.selected_cols)
        assert [(x.name, x.id, x.bitmask, x.value, x.indexcolumnid) for x in r.statefields] == [
            ("Offen", 3, 2, True, 0), ("Zu", 5, 4, False, 2), (None, 6, None, None, 0)]
        # the index fields are written without id: each one is read back
        assert [(g.name, g.add, g.type, g.value, g.valuehigh, g.modified_search) for g in r.addfields] == [
            ("Datum", "add_2", 1, f.value, f.valuehigh, True), ("Name", "add_3", 0, "O'Brien", None, True)]


# every criterion the writer writes, alone, read back as it was set
CRITERIA = [
    ("searchstring", "Rechnung"), ("searchstring_negated", True), ("ftx_fields", 2),
    ("searchdate", DT(2024, 1, 2, 3, 4, 5)), ("searchdatehigh", DT(2024, 2, 3)), ("searchdate_negated", True),
    ("resubdate", DT(2024, 3, 4)), ("resubdate_high", DT(2024, 3, 5)), ("resubdate_negated", True),
    ("resubalarm", DT(2024, 4, 4)), ("resubalarm_high", DT(2024, 4, 5)), ("resubalarm_negated", True),
    ("grouplist", [3]), ("grouplist", [3, 4]), ("grouplist", []),
    ("arcid", [4]), ("arcid", 4), ("arcid", [4, 5]), ("gdocid", [100]), ("timref", [7]), ("timref", []),
    ("sqlwhere", "docname like 'x%'"), ("sqlwhere_only", True), ("sqlwhere_operator", "or"),
    ("state", 2), ("notstate", 4), ("inresub", True), ("inresub_negated", True), ("count", True),
    ("ftx_matchagainst", True), ("ftx_booleanmode", True), ("ftx_naturalmode", True),
    ("ftx_withqueryexpansion", True), ("refsearch", "r"), ("refsearch_negated", True),
    ("searchuserid", 3), ("searchuser", "anna"), ("searchuser_negated", True), ("searchgroupid", 2),
    ("searchgroup", "Team"), ("searchgroup_negated", True), ("constructive", True),
    ("direction", "desc"), ("order", "docname"), ("docname", "Beleg"), ("docname_negated", True),
    ("filetype", ".pdf"), ("filetype_negated", True), ("resubcontrollerid", 5), ("resubcontrollerid_negated", True),
    ("resubuserid", 6), ("resubuserid_negated", True), ("resubuserid_list", "1,2"), ("resubstate", 1),
    ("resubnotstate", 2), ("resubstate_negated", True), ("selectedarcid", 9), ("verify", True), ("debug", True),
    ("guid", "g-1"), ("maxvalues", 30), ("searchtype", 3), ("gdocidwithsymlink", True),
    ("searchdatetype", 8), ("usemodifieddate", True), ("groupby", "arcid"), ("rightsmask", 6),
    ("dont_refresh_dataset", True), ("dont_inheritate", True),
]


@pytest.mark.parametrize("attr, value", CRITERIA)
def test_every_criterion_reads_back(sp, log, attr, value):
    s = vd.VelkornSearch()
    setattr(s, attr, value)
    (r,) = sp.read_xml(sp.create_xml(s))
    assert getattr(r, attr) == value and type(getattr(r, attr)) is type(value)
    assert not failures(log)


def test_empty_written_group_list_stands_for_the_own_group(sp, log):
    s = one(sp, '<grouplist typ="list"/>', 'groupid="4"')
    assert (s.groupid, s.grouplist) == (4, [4]) and not failures(log)


def test_state_field_without_id_reads_back(sp, log):
    st = vd.VelkornStatefield()
    st.name, st.bitmask, st.value = "Offen", 2, True
    s = vd.VelkornSearch()
    s.statefields = [st]
    (r,) = sp.read_xml(sp.create_xml(s))
    assert [(x.name, x.id, x.bitmask, x.value) for x in r.statefields] == [("Offen", None, 2, True)]
    assert not failures(log)


# ------------------------------------------------------------------ reading

FORMS = [
    # (inner xml of a fav, attribute, expected value; FAIL: the fav is not read)
    ("<searchtype> 3 </searchtype>", "searchtype", 3),
    ("<searchtype>-2</searchtype>", "searchtype", -2),
    ("<searchtype>drei</searchtype>", "searchtype", "FAIL"),
    ("<searchtype/>", "searchtype", "FAIL"),
    ("<arcid>4,7</arcid>", "arcid", [4, 7]),
    ("<arcid>4</arcid>", "arcid", 4),
    ("<arcid>4;7</arcid>", "arcid", "FAIL"),
    ("<arcid>4,</arcid>", "arcid", "FAIL"),
    ("<inresub>True</inresub>", "inresub", True),
    ("<inresub>False</inresub>", "inresub", False),
    ("<inresub>true</inresub>", "inresub", False),
    ("<searchuser_negated>False</searchuser_negated>", "searchuser_negated", True),
    ("<refsearch/>", "refsearch", None),
    ("<ftx>a &amp; b</ftx>", "searchstring", "a & b"),
    ("<resubdatehigh>2024-03-05 10:11:12</resubdatehigh>", "resubdate_high", DT(2024, 3, 5, 10, 11, 12)),
    ("<searchdate>05.03.2024</searchdate><state>2</state>", "searchdate", None),
    ("<searchdate>05.03.2024</searchdate><state>2</state>", "state", 2),
    ("<maxvalues>Alle</maxvalues>", "maxvalues", 0),
    ("<maxvalues>ALL</maxvalues>", "maxvalues", 0),
    ("<maxvalues>200</maxvalues>", "maxvalues", 200),
    ("<maxvalues>viele</maxvalues>", "maxvalues", 50),
    ("<maxvalues/>", "maxvalues", "FAIL"),
    ("<checkout>-1</checkout>", "checkout", None),
    ("<checkout>2</checkout>", "checkout", "2"),
    ("<selected_cols>a,b</selected_cols>", "selected_cols", ["a", "b"]),
    ("<selected_cols/>", "selected_cols", None),
    ("<guid>g1</guid><guid>g2</guid>", "guid", "g1"),
    ("<x><y><state>4</state></y></x>", "state", 4),
    # the names the writer writes
    ("<searchstring>s</searchstring>", "searchstring", "s"),
    ("<searchstring_negated>True</searchstring_negated>", "searchstring_negated", True),
    ("<searchdate_negated>True</searchdate_negated>", "searchdate_negated", True),
    ("<resubdate_high>2024-01-01 00:00:00</resubdate_high>", "resubdate_high", DT(2024, 1, 1)),
    ("<grouplist>1</grouplist>", "grouplist", [1]),
    ("<grouplist typ=\"list\">1,2</grouplist>", "grouplist", [1, 2]),
    ("<grouplist/>", "grouplist", []),
    # a list the writer marked stays a list with one member or none
    ("<arcid typ=\"list\">4</arcid>", "arcid", [4]),
    ("<timref typ=\"list\"/>", "timref", []),
    ("<gdocid typ=\"list\">4,x</gdocid>", "gdocid", "FAIL"),
]


@pytest.mark.parametrize("inner, attr, expected", FORMS)
def test_value_forms(sp, log, inner, attr, expected):
    s = one(sp, inner)
    if expected == "FAIL":
        assert s is None and len(failures(log)) == 1
    else:
        assert getattr(s, attr) == expected and not failures(log)


def test_one_bad_fav_is_left_out(sp, log):
    text = ('<bookmark><fav name_fav="a"/><fav name_fav="b"><state>x</state></fav>'
            '<fav name_fav="c" userid="u"/><fav name_fav="d"/></bookmark>')
    assert [s.name for s in sp.read_xml(text)] == ["a", "d"]
    assert len(failures(log)) == 2
    assert all(r.exc_info for r in failures(log))
    assert sp.read_xml("<bookmark><fav><state>x</state></fav></bookmark>") == []


CLIENT = [
    ("<Benutzer>hans</Benutzer>", {"searchuser": "hans", "searchuser_negated": False}),
    ("<notBenutzer>hans</notBenutzer>", {"searchuser": "hans", "searchuser_negated": True}),
    ("<datevom>45000</datevom><datebis>45000,5</datebis>",
     {"searchdate": DT(2023, 3, 15), "searchdatehigh": DT(2023, 3, 15, 12), "searchdate_negated": False}),
    ("<notdatevom>45000</notdatevom>", {"searchdate": DT(2023, 3, 15), "searchdate_negated": True}),
    ("<iStat>3</iStat><niStat>4</niStat>", {"state": 3, "notstate": 4}),
    ("<slw>w</slw><notslw>True</notslw>", {"searchstring": "w", "searchstring_negated": True}),
    ("<Gbadvusrsrc>0</Gbadvusrsrc>", {"constructive": True}),
    ("<Gbadvusrsrc>1</Gbadvusrsrc>", {"constructive": False}),
    ("<iCheckout>-1</iCheckout>", {"checkout": True}),
    ("<iCheckout>0</iCheckout>", {"checkout": False}),
    ("<maxvalues>alle</maxvalues>", {"maxvalues": 0}),
    # a client name and an own name for one attribute: the later one wins
    ("<Benutzer>a</Benutzer><searchuser>b</searchuser>", {"searchuser": "b"}),
    ("<searchuser>b</searchuser><Benutzer>a</Benutzer>", {"searchuser": "a"}),
]


@pytest.mark.parametrize("inner, expected", CLIENT)
def test_client_dialect(sp, log, inner, expected):
    s = one(sp, inner)
    assert {k: getattr(s, k) for k in expected} == expected and not failures(log)


def test_client_fields(sp, log):
    inner = ('<zusatzname><zusatzname text="add_1"><type>date</type><valueUG>05.03.2024</valueUG>'
             '<valueOG>06.03.2024</valueOG><NegBtn>0</NegBtn></zusatzname>'
             '<zusatzname text="add_2"><valueUG>05.03.2024</valueUG><type>date</type><NegBtn>1</NegBtn>'
             '</zusatzname></zusatzname>')
    s = one(sp, inner)
    first, second = s.addfields[-2:]
    assert (first.add, first.type, first.value, first.valuehigh, first.negated) == (
        "add_1", 1, DT(2024, 3, 5), DT(2024, 3, 6), True)
    # the value met before the type stays text
    assert (second.add, second.type, second.value, second.negated) == ("add_2", 1, "05.03.2024", False)
    # a client date that does not parse fails the fav; an own-form one gives no value
    assert one(sp, "<zusatzname><zusatzname><type>date</type><valueUG>2024-03-05</valueUG></zusatzname>"
                   "</zusatzname>") is None
    s = one(sp, "<searchfields><VelkornAddfield><type>1</type><value>05.03.2024</value></VelkornAddfield>"
                "</searchfields>")
    assert s.addfields[0].value is None
    assert len(failures(log)) == 1
    assert one(sp, "<zusatzname><type>Date</type></zusatzname>") is None


def test_field_entries(sp, log):
    states = "".join("<VelkornStatefield><id>%d</id><_VelkornStatefield__value>%s</_VelkornStatefield__value>"
                     "<_VelkornStatefield__bitmask>%d</_VelkornStatefield__bitmask></VelkornStatefield>"
                     % (i, v, 1 << i) for i, v in ((1, "TRUE"), (2, "false"), (3, "ja")))
    s = one(sp, "<searchfields>%s</searchfields>" % states)
    assert [(x.id, x.value, x.bitmask, x.modified_search) for x in s.statefields] == [
        (1, True, 2, True), (2, False, 4, True), (3, False, 8, True)]
    adds = "".join("<VelkornAddfield><add>a%d</add></VelkornAddfield>" % i for i in range(3))
    s = one(sp, "<searchfields>%s</searchfields>" % adds)
    assert [x.add for x in s.addfields] == ["a0", "a1", "a2"] and s.statefields == []
    s = one(sp, "<searchfields/>")
    assert [x.id for x in s.statefields] == [None] and s.addfields == []
    s = one(sp, "<zusatzname/>")
    assert [x.id for x in s.addfields] == [0] and s.statefields == []
    # a value element in a state field's own-form entry still fails
    assert one(sp, "<searchfields><VelkornStatefield><id>1</id><valuehigh>x</valuehigh>"
                   "</VelkornStatefield></searchfields>") is None
    assert len(failures(log)) == 1


@pytest.mark.parametrize("text, expected", [
    ("0", DT(1899, 12, 30)),
    ("45000", DT(2023, 3, 15)),
    ("45000,5", DT(2023, 3, 15, 12)),
    ("2,75", DT(1900, 1, 1, 18)),
    ("-1,25", DT(1899, 12, 29, 6)),
    (" 7 ,", DT(1900, 1, 6)),
    ("0,0000057870370", DT(1899, 12, 30, 0, 0, 0)),     # 0.49999 s
    ("0,0000173611111", DT(1899, 12, 30, 0, 0, 1)),     # 1.49999.. s
    ("0,00001736111112", DT(1899, 12, 30, 0, 0, 2)),    # just over 1.5 s
])
def test_day_numbers(sp, text, expected):
    assert sp._convert_client_datefloat(text) == expected


@pytest.mark.parametrize("text", ["1,2,3", "45000.5", "", "x", "1,5e3", "1,-5", "1, 5"])
def test_day_numbers_refused(sp, text):
    with pytest.raises(ValueError):
        sp._convert_client_datefloat(text)


def test_folders_order_and_searchtype(sp):
    text = ('<bookmark><fav name_fav="A"/><folder name="Lokale Suchen"><fav name_fav="B"/>'
            '<folder name="VERLAUF-x"><fav name_fav="C"/></folder></folder><fav name_fav="D"/>'
            '<folder name="Globale"><fav name_fav="E"><searchtype>5</searchtype></fav></folder>'
            '<folder name="sonst"><fav name_fav="F"/></folder><other><fav name_fav="X"/></other></bookmark>')
    got = [(s.name, s.searchtype) for s in sp.read_xml(text)]
    assert got == [("C", 3), ("B", 1), ("E", 5), ("F", 1), ("A", None), ("D", None)]
    named = text.replace("<bookmark>", '<bookmark name="globale">')
    assert [s.searchtype for s in sp.read_xml(named)][-2:] == [2, 2]
    assert sp.read_xml("<bookmark><other/></bookmark>") is None
    assert sp.read_xml("") is None and sp.read_xml(b"") is None and sp.read_xml(None) is None
    start = ["s"]
    assert sp.read_xmlroot(Element("r"), None, None, None, None, start) is None
    root = Element("r")
    root.append(Element("fav"))
    got = sp.read_xmlroot(root, None, None, None, None, start)
    assert got[0] == "s" and len(got) == 2 and start == ["s"]
    assert sp.fill_search_with_node("<fav/>") is None


def test_read_xmlfile_filters(sp, tmp_path, monkeypatch):
    path = tmp_path / "lz.xml"
    path.write_text(
        '<?xml version="1.0" encoding="windows-1252"?>\r\n<root>'
        '<fav id="7" name_fav="eins" userid="1" groupid="5"/><fav name_fav="zwei" userlist="2,3"/>'
        '<fav id="8" name_fav="eins" userid="2"/><fav id="9" name_fav="dr\u00e4i" userid="3" groupid="6"/>'
        '<folder><fav id="1" name_fav="innen" userid="9"/></folder></root>', encoding="cp1252")
    monkeypatch.setenv("LZDIR", str(tmp_path))

    def names(**kw):
        r = sp.read_xmlfile("$LZDIR/lz.xml", **kw)
        return r if r is None else [s.name for s in r]

    assert names() == ["innen", "eins", "zwei", "eins", "dr\u00e4i"]
    assert names(favid=7) == ["innen", "eins", "zwei"]
    assert names(favid="8", name="eins") == ["innen", "eins"]
    assert names(favid="8") == ["innen", "zwei", "eins"]
    assert names(name=5) == names()          # a name that is no text is no filter
    assert names(favid=7.0) == names()
    # the folder's search has user 9 and still passes the user filter
    assert names(userid=2) == ["innen", "eins"]
    assert names(userid=[1, 3]) == ["innen", "eins", "dr\u00e4i"]
    assert names(groupid=6) == ["innen", "dr\u00e4i"]
    assert names(name="keiner") == ["innen"]
    assert sp.read_xmlfile("") is None and sp.read_xmlfile(str(tmp_path / "nichts.xml")) is None
    assert sp.read_xmlfile("$UNSET_LZ_VAR/lz.xml") is None
    (tmp_path / "leer.xml").write_text("<root><x/></root>")
    assert sp.read_xmlfile(str(tmp_path / "leer.xml")) is None
    (tmp_path / "kaputt.xml").write_text("<root><fav></root>")
    with pytest.raises(ParseError):
        sp.read_xmlfile(str(tmp_path / "kaputt.xml"))


# ------------------------------------------------------------------ hostile input

LAUGHS = ('<?xml version="1.0"?><!DOCTYPE b [<!ENTITY a "aaaaaaaaaa">'
          + "".join('<!ENTITY a%d "%s">' % (i, ("&a%d;" % (i - 1) if i else "&a;") * 10) for i in range(9))
          + ']><bookmark><fav name_fav="&a8;"/></bookmark>')
HOSTILE = {
    "entity expansion": LAUGHS,
    "external entity": '<!DOCTYPE b [<!ENTITY x SYSTEM "file:///etc/passwd">]><bookmark><fav name_fav="&x;"/>'
                       '</bookmark>',
    "doctype": '<!DOCTYPE bookmark SYSTEM "http://127.0.0.1:9/b.dtd"><bookmark><fav/></bookmark>',
    "undeclared entity": '<bookmark><fav name_fav="&x;"/></bookmark>',
    "nested folders": "<bookmark>" + "<folder>" * 100000 + "<fav/>" + "</folder>" * 100000 + "</bookmark>",
    "not xml": "<bookmark><fav></bookmark>",
}


@pytest.mark.parametrize("kind", sorted(HOSTILE))
def test_hostile_text_and_file(sp, tmp_path, kind):
    doc = HOSTILE[kind]
    for data in (doc, doc.encode()):
        with pytest.raises(ParseError):
            sp.read_xml(data)
    path = tmp_path / "h.xml"
    path.write_text(doc)
    with pytest.raises(ParseError):
        sp.read_xmlfile(str(path))


def test_size_limit(sp, tmp_path, monkeypatch):
    doc = "<bookmark><fav name_fav='%s'/></bookmark>" % ("x" * 5000)
    assert len(sp.read_xml(doc)) == 1
    monkeypatch.setattr(velkorn_xml, "XML_MAX_SIZE", 4096)
    path = tmp_path / "gross.xml"
    path.write_text(doc)
    for call in (lambda: sp.read_xml(doc), lambda: sp.read_xml(doc.encode()),
                 lambda: sp.read_xmlfile(str(path))):
        with pytest.raises(ParseError, match="too large"):
            call()


def test_deep_tree_built_elsewhere(sp):
    root = top = Element("bookmark")
    for _ in range(2000):
        child = Element("folder")
        top.append(child)
        top = child
    top.append(Element("fav"))
    with pytest.raises(RecursionError):
        sp.read_xmlroot(root, None, None, None, None, None)


# ------------------------------------------------------------------ names looked up

USERS = [(1, "anna", "enabled"), (2, "bert", "enabled"), (3, "carl", "")]
GROUPS = [(10, "zehn", "enabled")]


@pytest.fixture
def dirsp(make_profile):
    db = vkdb.fresh_database(36, "bookm36")
    db.conn.cursor().executemany(
        "INSERT INTO sys_user (userid, username, flags) VALUES (%s, %s, %s)", USERS)
    db.conn.cursor().executemany("INSERT INTO sys_group (groupid, groupname, flags) VALUES (%s, %s, %s)", GROUPS)
    make_profile("haupt", db.name)
    s = p.VelkornConnections("haupt")
    s.main.user, s.main.password = vkdb.USER, vkdb.PASSWORD
    s.main.create_db_engine(bind_tables=False)
    s.main.connect_db()
    yield p.VelkornSearchProcessing(s, _con_db={})
    s.main.dispose_engine()
    db.drop()


def test_rights_names(dirsp, log):
    s = one(dirsp, "", 'urights=" anna , nobody,bert " grights="zehn, keine" userid="5" userlist="8"')
    assert (s.urights, s.userid, s.userlist) == (["anna", "nobody", "bert"], [1, 2], [8])
    assert (s.grights, s.groupid, s.grouplist) == (["zehn", "keine"], [10], [])
    # disabled and unknown users: no id, and a user filter skips the search
    s = one(dirsp, "", 'urights="carl, niemand" userid="3"')
    assert (s.urights, s.userid, s.userlist) == (["carl", "niemand"], None, [3])
    root = ElementTree.fromstring(fav("", 'urights="niemand"'))
    assert dirsp.read_xmlroot(root, None, None, [3], None, None) == []
    assert not failures(log)


# ------------------------------------------------------------------ a search sent in the fav form

def attrs_of(s):
    d = dict(vars(s))
    for k in ("addfields", "statefields"):
        d[k] = [sorted((n, v) for n, v in vars(f).items()) for f in d[k]]
    return d


@pytest.mark.parametrize("inner, attrs", [
    ("<ftx>alpha</ftx><ftx_fields>1</ftx_fields><searchdate>2024-03-05  07:08:09</searchdate>"
     "<resubalarmhigh>2024-04-02  00:00:00</resubalarmhigh><groupby>arcid</groupby><rightsmask>3</rightsmask>"
     "<arcid>3,4</arcid><docname>O'Brien</docname><maxvalues>all</maxvalues>", 'name_fav="n" id="4" userid="7"'),
    # the client's field entries carry a typ on every value, the value before the type
    ('<searchfields><VelkornAddfield><_VelkornAddfield__value typ="datetime.datetime">2024-01-31  00:00:00'
     '</_VelkornAddfield__value><add typ="unicode">add_1</add><type typ="int">1</type><id typ="long">10</id>'
     '</VelkornAddfield><VelkornAddfield><_VelkornAddfield__value typ="unicode">x</_VelkornAddfield__value>'
     '<id typ="long">11</id></VelkornAddfield><VelkornStatefield><_VelkornStatefield__value typ="bool">True'
     '</_VelkornStatefield__value><id typ="int">2</id><_VelkornStatefield__bitmask typ="int">4'
     '</_VelkornStatefield__bitmask></VelkornStatefield></searchfields>', ""),
    ("<Benutzer>anna</Benutzer><iStat>2</iStat><datevom>45000,5</datevom>", ""),
])
def test_sent_fav_reads_as_the_stored_bookmark(sp, inner, attrs):
    stored = one(sp, inner, attrs)
    sent = velkorn_xml.xml_to_object("<fav %s>%s</fav>" % (attrs, inner))
    req = velkorn_xml.xml_to_object('<kvqReq><_kvqReq__data typ="fav" %s>%s</_kvqReq__data></kvqReq>'
                                    % (attrs, inner))
    assert stored is not None
    assert attrs_of(sent) == attrs_of(stored) == attrs_of(req.data)


def test_sent_fav_fields_and_forms():
    s = velkorn_xml.xml_to_object(
        '<fav><searchfields><VelkornAddfield><_VelkornAddfield__value typ="datetime.datetime">'
        '2024-01-31  00:00:00</_VelkornAddfield__value><type typ="int">1</type><id typ="long">10</id>'
        '</VelkornAddfield><VelkornAddfield><id typ="long">11</id></VelkornAddfield></searchfields>'
        '<searchdate>2024-03-05  07:08:09</searchdate><arcid>3,4</arcid><gdocid>5</gdocid></fav>')
    # several entries without text ids all kept, each value of its field's kind
    assert [(f.id, f.type, f.value, f.modified_search) for f in s.addfields] == [
        (10, 1, DT(2024, 1, 31), True), (11, 0, None, True)]
    assert (s.searchdate, s.arcid, s.gdocid) == (DT(2024, 3, 5, 7, 8, 9), [3, 4], 5)
    # a fav whose values carry their typ is read by the same names: the full
    # text of `ftx` is the search's full text (the last of the names wins, as
    # in the plain form), and no member of the bookmark's name is left over
    own = velkorn_xml.xml_to_object('<fav><searchstring typ="str">x</searchstring><ftx typ="str">y</ftx></fav>')
    assert own.searchstring == "y" and "ftx" not in vars(own)
    # a fav the bookmark reader cannot read makes the message unreadable, not an empty search
    with pytest.raises(ValueError):
        velkorn_xml.xml_to_object("<fav><searchtype>drei</searchtype></fav>")



# Every member of the fav form, as a client may send it: the plain text, the
# same text with typ "str", and (where the member has one) a value of its own
# kind.  Each form reads into the same search.
FAV_MEMBERS = [
    # member, plain text, typed value (typ, text) or None
    ("arcid", "3", ("int", "3")), ("arcid", "3,4", ("list", '<item typ="int">3</item><item typ="int">4</item>')),
    ("gdocid", "7,8", ("list", '<item typ="int">7</item><item typ="int">8</item>')),
    ("timref", "5", ("int", "5")), ("searchtype", "2", ("int", "2")), ("iStat", "4", ("int", "4")),
    ("state", "6", ("int", "6")), ("niStat", "8", ("int", "8")), ("notstate", "8", ("int", "8")),
    ("ftx_fields", "4", ("int", "4")), ("searchdatetype", "1", ("int", "1")),
    ("searchuserid", "3", ("int", "3")), ("searchgroupid", "2", ("int", "2")), ("resubstate", "1", ("int", "1")),
    ("resubnotstate", "2", ("int", "2")), ("resubcontrollerid", "9", ("int", "9")),
    ("resubuserid", "9", ("int", "9")), ("selectedarcid", "3", ("int", "3")), ("rightsmask", "3", ("int", "3")),
    ("grouplist", "1,2", ("list", '<item typ="int">1</item><item typ="int">2</item>')),
    ("grouplist", "5", ("int", "5")),
] + [(flag, "True", ("bool", "True")) for flag in (
    "gdocidwithsymlink", "notslw", "tags_negated", "ftx_negated", "searchstring_negated", "searchdate_negated",
    "inresub", "inresub_negated", "count", "ftx_matchagainst", "ftx_booleanmode", "ftx_naturalmode",
    "ftx_withqueryexpansion", "refsearch_negated", "usemodifieddate", "searchgroup_negated", "constructive",
    "sqlwhere_only", "resubdate_negated", "resubalarm_negated", "resubstate_negated", "resubcontrollerid_negated",
    "resubuserid_negated", "docname_negated", "filetype_negated", "verify", "debug", "dont_refresh_dataset",
    "dont_inheritate")] + [(text, "Quarkspeise Müller 請求", None) for text in (
    "sqlwhere", "slw", "tags", "vtx", "ftx", "searchstring", "refsearch", "Benutzer", "searchuser", "searchgroup",
    "sqlwhere_operator", "resubuserid_list", "resulttype", "direction", "order", "docname", "filetype", "guid",
    "groupby", "notBenutzer")] + [
    (d, "2026-01-02 03:04:05", ("datetime", "2026-01-02 03:04:05")) for d in (
        "searchdate", "searchdatehigh", "resubdate", "resubdatehigh", "resubdate_high", "resubalarm",
        "resubalarmhigh", "resubalarm_high")] + [
    ("datevom", "45000,5", ("float", "45000.5")), ("datebis", "45000", ("int", "45000")),
    ("notdatevom", "45001,25", ("float", "45001.25")),
    ("Gbadvusrsrc", "0", ("int", "0")), ("Gbadvusrsrc", "1", ("int", "1")),
    ("iCheckout", "-1", ("int", "-1")), ("iCheckout", "0", ("int", "0")),
    ("checkout", "-1", ("int", "-1")), ("checkout", "anna", None),
    ("maxvalues", "25", ("int", "25")), ("maxvalues", "alle", None),
    ("searchuser_negated", "True", ("bool", "True")),
    ("selected_cols", "gdocid,docname", ("list", '<item typ="str">gdocid</item><item typ="str">docname</item>')),
]


# values that mean the member's default
KEEP_DEFAULT = {("Gbadvusrsrc", "1"), ("checkout", "-1"), ("iCheckout", "0")}


def sent(members):
    return velkorn_xml.xml_to_object('<kvqReq><_kvqReq__data typ="fav">%s</_kvqReq__data></kvqReq>' % members).data


@pytest.mark.parametrize("member, text, typed", FAV_MEMBERS, ids=lambda v: v if isinstance(v, str) else "")
def test_each_fav_member_reads_alike_in_every_form(member, text, typed):
    from xml.sax.saxutils import escape
    plain = sent("<%s>%s</%s>" % (member, escape(text), member))
    # with a typed neighbour the fav is read in its typed form: the plain
    # member still counts as in the plain form
    forms = [sent('<%s>%s</%s><ftx_fields typ="NoneType">None</ftx_fields>' % (member, escape(text), member)),
             sent('<%s typ="str">%s</%s>' % (member, escape(text), member))]
    if typed:
        forms.append(sent('<%s typ="%s">%s</%s>' % (member, typed[0], typed[1], member)))
    want = attrs_of(plain)
    if (member, text) not in KEEP_DEFAULT:
        assert want != attrs_of(vd.VelkornSearch()), member   # the member changed the search
    for s in forms:
        assert attrs_of(s) == want, member


@pytest.mark.parametrize("members, reason", [
    ('<arcid typ="datetime">2026-01-02 03:04:05</arcid>', "arcid: eine ganze Zahl oder eine Liste"),
    ('<state typ="float">2.5</state>', "state: eine ganze Zahl"),
    ('<ftx typ="int">5</ftx>', "ftx: Text erwartet"),
    ('<count typ="int">1</count>', "count: True oder False"),
    ('<searchdate typ="int">3</searchdate>', "searchdate: ein Datum"),
    ('<gdocid typ="list"><item typ="str">x</item></gdocid>', "gdocid: eine Liste ganzer Zahlen"),
    ('<searchfields typ="list"><item typ="VelkornUser"></item></searchfields>', "VelkornUser is no VelkornAddfield"),
])
def test_a_typed_member_of_another_kind_is_refused(members, reason):
    with pytest.raises(ValueError, match=reason):
        sent(members)


def test_typed_field_conditions_and_own_members():
    s = sent('<searchfields typ="list"><item typ="VelkornAddfield"><add typ="str">add_1</add>'
             '<_VelkornAddfield__value typ="str">Müller</_VelkornAddfield__value></item>'
             '<item typ="VelkornStatefield"><id typ="int">2</id></item></searchfields>'
             '<user_context typ="int">4</user_context><ftx typ="NoneType">None</ftx>')
    assert [(f.add, f.value, f.modified_search) for f in s.addfields] == [("add_1", "Müller", True)]
    assert [(f.id, f.modified_search) for f in s.statefields] == [(2, True)]
    assert s.user_context == 4 and s.searchstring is None and "searchfields" not in vars(s)
