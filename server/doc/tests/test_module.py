import logging
import subprocess
import sys

import pytest

import velkorn_doc as vd

RECORD_CLASSES = ["VelkornEmail", "VelkornAnnotation", "VelkornAttachment", "VelkornFulltext",
                  "VelkornStream", "VelkornRect", "VelkornHistory", "VelkornSvnField",
                  "VelkornSAPField", "VelkornDLM", "VelkornCommentary", "VelkornUser", "VelkornGroup"]
MODEL_CLASSES = ["VelkornDocument", "VelkornStatefield", "VelkornAddfield", "VelkornBarcode",
                 "VelkornArchive", "VelkornWorkflow", "VelkornTask", "VelkornParameter",
                 "VelkornGetField", "VelkornNotification", "VelkornConditionObject",
                 "VelkornConditionSet", "VelkornADEntry", "VelkornDocClass",
                 "VelkornPredictionResult", "VelkornGridConfig", "VelkornColumnConfig"]
# Module names in the order the set-up binds them (classes without their
# standard-library imports).
SETUP_ORDER = (
    ["os", "sys", "logging", "decimal", "io", "OrderedDict", "re", "time", "datetime",
     "velkorn_baseobj", "__version__", "REQTYPELIST", "RIGHT_LIST", "RIGHT_APMODIFY",
     "RESOLVE_ARCRIGHTS", "RIGHT_FIELD_READ", "RESOLVE_FIELDRIGHTS", "ROLE_SEARCH", "RESOLVE_ROLE",
     "RESOLVE_FIELDTYPE", "FLAG_ENABLED", "FLAGS", "DLM_INTERVALS", "log", "ch", "formatter",
     "kvq_strftime", "parse_filename", "parse_string", "ListFiles", "ListBasefiles",
     "GetFirstFile", "GetLastFile", "GetFiFo", "kvqReq", "VelkornSearch", "VelkornRights",
     "VelkornFieldRight", "VelkornFieldRights"]
    + RECORD_CLASSES + MODEL_CLASSES + ["MyFormatter", "addattr", "get_ngrams", "DynamicSleeptime"])


def test_setup_binds_names_in_order():
    names = list(vars(vd))
    pos = [names.index(n) for n in SETUP_ORDER]
    assert pos == sorted(pos)
    assert vd.__version__ == "v3.6.2"


def test_import_fails_without_base_objects(tmp_path):
    import velkorn_doc
    code = ("import sys, traceback; sys.modules['velkorn_baseobj'] = None\n"
            "try:\n    import velkorn_doc\n"
            "except ImportError as e:\n"
            "    print('failed', [f.name for f in traceback.extract_tb(e.__traceback__)][-1])\n"
            "print('velkorn_doc' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": velkorn_doc.__file__.rsplit("/", 1)[0]})
    # The error names the failing module body; the partly filled module is dropped.
    assert out.stdout.split("\n")[:2] == ["failed init velkorn_doc", "False"]


VERSIONED = {"VelkornEmail", "VelkornAnnotation", "VelkornAttachment", "VelkornFulltext",
             "VelkornStream", "VelkornRect", "VelkornDLM", "VelkornCommentary", "VelkornUser",
             "VelkornGroup", "VelkornStatefield", "VelkornAddfield", "VelkornBarcode",
             "VelkornWorkflow", "VelkornTask", "VelkornParameter", "VelkornGetField",
             "VelkornNotification", "VelkornConditionObject", "VelkornConditionSet",
             "VelkornDocClass"}


@pytest.mark.parametrize("name", RECORD_CLASSES + MODEL_CLASSES)
def test_class_base_module_and_version(name):
    cls = getattr(vd, name)
    base = vd.velkorn_baseobj.VelkornBaseObject
    assert cls.__module__ == "velkorn_doc" and cls.__qualname__ == name
    assert cls.__bases__ == ((base,) if name in ("VelkornDocument", "VelkornWorkflow") else (object,))
    if name in VERSIONED:
        assert cls.__dict__["version"] == "v3.6.2"
    else:
        assert "version" not in cls.__dict__


PROPS = {
    "VelkornFulltext": {"encoding": "sg", "text": "sg", "is_empty": "g", "pages": "g"},
    "VelkornStream": {"size": "g"},
    "VelkornHistory": {"gdocid": "sg", "date": "g", "msg": "g"},
    "VelkornSvnField": {"gdocid": "sg", "svn_id": "sgd", "svn_date": "sg", "svn_version": "sg",
                        "svn_revision": "sg", "svn_userid": "sg", "svn_link": "sg"},
    "VelkornSAPField": {p: ("sgd" if p in ("sap_id", "sap_content_path") else "sg") for p in (
        "gdocid", "sap_id", "sap_contrep", "sap_docid", "sap_compid", "sap_docprot",
        "sap_docstatus", "sap_tstampc", "sap_tstampm", "sap_content_path", "sap_content_type",
        "sap_charset", "sap_version")},
    "VelkornDocument": {"srcloc": "sgd", "tempname": "sg", "path": "sg", "is_checkout": "sg"},
    "VelkornStatefield": {"value": "sg", "oldvalue": "sg", "bitmask": "sg", "function": "sg"},
    "VelkornAddfield": {"value": "sg", "format": "sg"},
    "VelkornConditionObject": {"junc": "sg", "item": "sg"},
    "VelkornConditionSet": {"param": "sg", "type": "sg", "operator": "sg", "value": "sg"},
}


@pytest.mark.parametrize("name", sorted(PROPS))
def test_properties(name):
    cls = getattr(vd, name)
    props = [k for k, v in cls.__dict__.items() if isinstance(v, property)]
    assert props == list(PROPS[name])
    for p, kinds in PROPS[name].items():
        prop = cls.__dict__[p]
        assert (prop.fset is not None) == ("s" in kinds), p
        assert (prop.fdel is not None) == ("d" in kinds), p
    if name == "VelkornDocument":
        assert cls.srcloc.__doc__ == "i am the sourcelocation"
        assert "_get_con" in cls.__dict__ and "con" not in cls.__dict__


def test_document_srcloc_and_workflow_version():
    d = vd.VelkornDocument(x=1)
    d.srcloc = "here"
    assert d._srcloc == "here" and "srcloc" not in d.__dict__
    del d.srcloc
    assert "_srcloc" not in d.__dict__
    with pytest.raises(AttributeError):
        del d.tempname
    w = vd.VelkornWorkflow()
    assert w.version == 36 and vd.VelkornWorkflow.version == "v3.6.2"
    with pytest.raises(AttributeError):
        vd.VelkornHistory().date = 1


def test_constructor_defaults():
    vd.VelkornHistory()
    vd.VelkornHistory(1, 2, 3, "a", "b", "c", "u")
    with pytest.raises(TypeError):
        vd.VelkornHistory(1, 2, 3, 4, 5, 6, 7, 8)
    vd.VelkornConditionSet(param="p", type="t", operator="=", value=1, tolerant=True, ignorecase=True)
    vd.VelkornConditionObject("and", None)
    vd.VelkornTask(_task="filter")
    for name in ("VelkornEmail", "VelkornUser", "VelkornRect"):
        with pytest.raises(TypeError):
            getattr(vd, name)(1)


def test_addfield_count_follows_live_instances():
    before = vd.VelkornAddfield.count
    a = vd.VelkornAddfield()
    b = vd.VelkornAddfield(_encoding="latin-1")
    assert vd.VelkornAddfield.count == before + 2
    del a, b
    assert vd.VelkornAddfield.count == before
    vd.VelkornStatefield()
    assert vd.VelkornStatefield.count == 0


def test_task_groups_and_parameter_class_name():
    groups = vd.VelkornTask.groups
    assert list(groups) == ["r", "o", "w", "p", "s"]
    assert [len(v) for v in groups.values()] == [35, 7, 18, 12, 4]
    assert "filter" in groups["r"] and "archive" in groups["p"]
    assert vd.VelkornTask().show_tasks().startswith("Funktionsgruppe: r \n['render_by_type', ")
    p = vd.VelkornParameter()
    assert p.__class__() == "VelkornParameter" and type(p) is vd.VelkornParameter


def test_class_loggers():
    for name, cls in (("Main.VelkornStatefield", vd.VelkornStatefield),
                      ("Main.VelkornAddfield", vd.VelkornAddfield)):
        lg = cls.__dict__["log"]
        assert lg is logging.getLogger(name)
        assert lg.level == logging.WARNING and lg.propagate == 0
    lg = vd.VelkornConditionObject.log
    assert lg.name == "Main.kvqConditionObject" and lg.level == logging.NOTSET and lg.propagate


def test_user_and_group_text_forms():
    u = vd.VelkornUser()
    u.id, u.name = 4, "anna"
    assert str(u) == "VelkornUser([4] anna)" and bool(u)
    g = vd.VelkornGroup()
    g.name = "Buch"
    g.members = [1, "b"]
    assert str(g) == "VelkornGroup(Buch1,b)"
    g.members = "x;y"
    assert str(g) == "VelkornGroup(Buchx;y)"


def test_model_operations_are_built():
    # No operation of the model is a placeholder any more.
    assert vd.VelkornStream().size == 0
    f = vd.VelkornFulltext()
    f.append("x")
    assert f.text == "x"
