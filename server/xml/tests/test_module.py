import threading

import pytest

import velkorn_con as C
import velkorn_doc as D
import velkorn_xml as X
from xmlhelp import DECL

CLASS_ORDER = [
    "VelkornFulltext", "VelkornDocument", "VelkornAddfield", "kvqReq", "VelkornWorkflow",
    "VelkornCon", "VelkornConnections", "VelkornEmail", "VelkornAttachment", "VelkornAnnotation",
    "VelkornTask", "VelkornParameter", "VelkornStream", "VelkornRect", "VelkornHistory",
    "VelkornConditionObject", "VelkornConditionSet", "VelkornDLM", "VelkornUser", "VelkornGroup",
    "VelkornBarcode", "VelkornSvnField", "VelkornNotification", "VelkornGetField", "VelkornDocClass",
    "VelkornRights", "VelkornSearch", "VelkornStatefield", "VelkornArchive", "VelkornFieldRight",
    "VelkornFieldRights", "VelkornADEntry", "VelkornPredictionResult", "VelkornGridConfig",
    "VelkornColumnConfig"]
NAME_ORDER = [
    "VelkornCon", "VelkornConnections", "VelkornFulltext", "VelkornEmail", "VelkornAttachment",
    "VelkornAnnotation", "VelkornWorkflow", "VelkornTask", "VelkornParameter", "VelkornConditionObject",
    "VelkornConditionSet", "VelkornHistory", "VelkornDocument", "VelkornAddfield", "kvqReq",
    "VelkornStream", "VelkornRect", "VelkornUser", "VelkornGroup", "VelkornBarcode", "VelkornSvnField",
    "VelkornNotification", "VelkornGetField", "VelkornDocClass", "VelkornRights", "VelkornSearch",
    "VelkornStatefield", "VelkornArchive", "VelkornFieldRight", "VelkornFieldRights", "VelkornDLM",
    "VelkornADEntry", "VelkornPredictionResult", "VelkornGridConfig", "VelkornColumnConfig"]


def test_class_registry():
    k = X.KVQCLASSES
    assert len(k) == 71 and k[35:70] == NAME_ORDER and k[70] == "fav"
    assert [c.__name__ for c in k[:35]] == CLASS_ORDER
    assert k[5] is C.VelkornCon and k[6] is C.VelkornConnections
    assert all(k[i] is getattr(D, n) for i, n in enumerate(CLASS_ORDER) if not n.startswith("VelkornCon"))
    assert D.VelkornDocument in k and "VelkornDocument" in k
    assert D.VelkornDocument() not in k and "velkorndocument" not in k
    assert "VelkornSAPField" not in k and getattr(D, "VelkornCommentary", None) not in k


def test_profile_classes_are_written_as_objects():
    class Sub(C.VelkornCon):
        pass

    o = C.VelkornCon()
    o.__dict__.clear()
    o.name = "p"
    assert X.object_to_xml(o) == DECL + '<VelkornCon><name typ="str">p</name></VelkornCon>'
    assert X.object_to_xml(Sub.__new__(Sub)) is None


def test_module_constants_and_locks():
    assert X.SHORTXML is True
    for name in ("lock", "lock2", "lock3", "lock4"):
        assert type(getattr(X, name)) is type(threading.Lock())
    assert len({id(X.lock), id(X.lock2), id(X.lock3), id(X.lock4)}) == 4
    assert X.eTree.__name__ == "xml.etree.ElementTree"


def test_shortxml_default_is_fixed_at_set_up(monkeypatch):
    monkeypatch.setattr(X, "SHORTXML", False)
    r = D.kvqReq()
    assert "<result" not in X.object_to_xml(r)
    assert b"<result" not in X.create_xml_request()


def test_writer_lock_and_with_lock():
    X.lock2.acquire()
    try:
        # without the lock the writer runs; a read is not held up by a write
        assert X.object_to_xml(D.kvqReq(), with_lock=False).startswith(DECL)
        assert X.xml_to_object('<x typ="int">1</x>') == 1
        done = []
        t = threading.Thread(target=lambda: done.append(X.object_to_xml(D.kvqReq())))
        t.start()
        t.join(0.2)
        assert not done
    finally:
        X.lock2.release()
    t.join(5)
    assert done and done[0].startswith(DECL)


FRAME_HEAD = DECL + "<kvqReq>"
DEFAULTS = '<version typ="int">36</version><prio typ="int">2</prio><userid typ="int">0</userid>'
PAGE = '<page typ="int">0</page><revision typ="int">0</revision>'


def test_worked_example_frame():
    want = (DECL + '<kvqReq><profile typ="str">Archiv1</profile><version typ="int">36</version>'
            '<prio typ="int">2</prio><userid typ="int">5</userid>'
            '<_VelkornBaseObject__errortext typ="str">Gespeichert&#13;\n</_VelkornBaseObject__errortext>'
            '<_kvqReq__reqtype typ="str">respOK</_kvqReq__reqtype>' + PAGE + "</kvqReq>")
    got = X.create_xml_request("respOK", "Archiv1", 5, errortext="Gespeichert")
    assert type(got) is bytes and got == want.encode()
    long = X.create_xml_request(reqtype="respOK", profile="Archiv1", userid=5, errortext="Gespeichert",
                                shortxml=False).decode()
    assert long == (DECL + '<kvqReq><profile typ="str">Archiv1</profile><version typ="int">36</version>'
                    '<result typ="bool">False</result><prio typ="int">2</prio><debug typ="bool">False</debug>'
                    '<userid typ="int">5</userid><modified typ="bool">False</modified>'
                    '<error typ="bool">False</error><tasks typ="list" /><attachments typ="list" />'
                    '<_VelkornBaseObject__errortext typ="str">Gespeichert&#13;\n</_VelkornBaseObject__errortext>'
                    '<_kvqReq__reqtype typ="str">respOK</_kvqReq__reqtype>' + PAGE +
                    '<history typ="list" /><need_reconnect typ="bool">False</need_reconnect></kvqReq>')


@pytest.mark.parametrize("kwargs,inner", [
    ({}, DEFAULTS + PAGE),
    ({"reqtype": "RESPOK"}, DEFAULTS + PAGE),
    ({"arcid": 0, "datalen": 0, "in_editmode": False, "data": []}, DEFAULTS + PAGE),
    ({"gdocid": "1234"}, DEFAULTS + PAGE),
    ({"gdocid": 1234, "arcid": "7"}, '<_VelkornBaseObject__gdocid typ="int">1234</_VelkornBaseObject__gdocid>'
     + DEFAULTS + PAGE),
    ({"errortext": "Fehler"}, DEFAULTS + '<_VelkornBaseObject__errortext typ="str">Fehler&#13;\n'
     '</_VelkornBaseObject__errortext>' + PAGE),
    ({"reqtype": "respError", "revision": 3, "sessionid": "s"},
     DEFAULTS + '<_kvqReq__reqtype typ="str">respError</_kvqReq__reqtype><page typ="int">0</page>'
     '<revision typ="int">3</revision><sessionid typ="str">s</sessionid>'),
])
def test_frames(kwargs, inner):
    assert X.create_xml_request(**kwargs).decode() == FRAME_HEAD + inner + "</kvqReq>"


NAMES = ("reqtype", "profile", "userid", "arcid", "data", "datatype", "datalen", "gdocid", "filename",
         "filehash", "filedate", "parameter", "lang", "tim_id", "in_editmode", "selected_cols", "shortxml",
         "fields_arcid", "errortext", "revision", "sessionid")
DEFAULT_VALUES = ("", None, 0) + (None,) * 13 + (True,) + (None,) * 4


@pytest.mark.parametrize("kwargs", [
    {"reqtype": "respError", "userid": 0, "gdocid": 12, "data": "Fehler \u00fc \u20ac \x01", "datatype": "text"},
    {"reqtype": "respOK", "data": {"a": [1, 2.5, None]}, "parameter": "json", "shortxml": False},
    {"shortxml": 0, "lang": "de", "tim_id": 3, "in_editmode": True, "selected_cols": ["a"]},
    {"".join(["reqt", "ype"]): "respAuth", "sessionid": "abc", "revision": 2},  # names not interned
])
def test_keyword_calls_write_what_the_full_call_writes(kwargs):
    # Keywords only take the short way; all values given positionally take
    # pybind11's: both write the same bytes and make the same request.
    values = [kwargs.get(n, d) for n, d in zip(NAMES, DEFAULT_VALUES)]
    assert X.create_xml_request(**kwargs) == X.create_xml_request(*values)
    made = [X.object_to_xml(X.create_request(**kwargs)), X.object_to_xml(X.create_request(*values))]
    assert made[0] == made[1]


def test_frame_with_documents_and_create_request():
    d1, d2 = D.VelkornStream.__new__(D.VelkornStream), D.VelkornStream.__new__(D.VelkornStream)
    d1.n, d2.n = 1, 2
    frame = X.create_xml_request(data=[d1, d2]).decode()
    assert ('<_kvqReq__data typ="list"><item typ="VelkornStream"><n typ="int">1</n></item>'
            '<item typ="VelkornStream"><n typ="int">2</n></item></_kvqReq__data>') in frame
    r = X.create_request("respOK", shortxml=False, parameter={"a": 1})
    assert type(r) is D.kvqReq and r.reqtype == "respOK" and r.parameter == {"a": 1} and r.userid == 0


def test_reader_follows_changes_of_the_class_registry(monkeypatch):
    class Extra(D.VelkornRect):
        pass

    text = '<Extra><v typ="int">1</v></Extra>'
    assert X.xml_to_object(text) is None
    monkeypatch.setattr(X, "KVQCLASSES", list(X.KVQCLASSES))
    X.KVQCLASSES += [Extra, "Extra"]
    got = X.xml_to_object(text)
    assert type(got) is Extra and got.v == 1
    X.KVQCLASSES[X.KVQCLASSES.index(Extra)] = D.VelkornRect  # same length, one entry replaced
    assert X.xml_to_object(text) is None
