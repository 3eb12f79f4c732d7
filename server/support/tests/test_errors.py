"""Error codes and exception classes of velkorn_errors."""
import importlib

import pytest

import velkorn_errors as E

CODES = [
    "EC_OK", "EC_NODATABASEENGINE", "EC_NORECONNECT", "EC_FUNCTIONNOTFOUND",
    "EC_WORKERTHREADERROR", "EC_SAVEWORKFLOWERROR", "EC_WORKFLOWERROR",
    "EC_VERSIONNOTSUPPORTED", "EC_NOTIMID", "EC_NODOCID", "EC_SETSTATEDONEERROR",
    "EC_RESUBISDONE", "EC_RESUBINCHECKBACK", "EC_FORWARDRESUBERROR",
    "EC_RETURNTOSENDERERROR", "EC_DELETERESUBERROR", "EC_CREATERESUBERROR",
    "EC_CHANGERESUBERROR", "EC_NOUSERORGROUPERROR", "EC_NORESUBFOUND", "EC_NEEDRECONNECT",
]

# class name -> (direct base, docstring or None), in module order.
HIERARCHY = {
    "VelkornError": (Exception, "VelkornError Basis-Klasse "),
    "VelkornConError": ("VelkornError", "Exceptions der VelkornCon Klasse"),
    "NoneConError": ("VelkornConError", None),
    "NoneConnectionsError": ("VelkornConError", None),
    "LoadConError": ("VelkornConError", None),
    "FindConError": ("VelkornConError", None),
    "ParseConError": ("VelkornConError", None),
    "DatabaseConError": ("VelkornConError", None),
    "DatabaseNotConnectedError": ("VelkornConError", None),
    "DatabaseEngineError": ("VelkornConError", None),
    "WrongHistoryIndexError": ("VelkornConError", None),
    "DuplicateHistoryIndexError": ("VelkornConError", None),
    "VelkornDocumentError": ("VelkornError", "Exceptions der Document-Klasse"),
    "LoadDocumentFromDatabaseError": ("VelkornDocumentError", None),
    "NoVelkornDocumentError": ("VelkornDocumentError", None),
    "DocidNotValidError": ("VelkornDocumentError", None),
    "GdocidNotValidError": ("VelkornDocumentError", None),
    "ArcidNotFoundError": ("VelkornDocumentError", None),
    "CreateDocError": ("VelkornDocumentError", None),
    "VelkornDatabaseErrors": ("VelkornError", "Velkorn DataBase Error Base Klasse"),
    "VelkornWorkflowErrors": ("VelkornError", "Velkorn Workflow Error Base Klasse"),
    "WorkflowTypeRequiredError": ("VelkornWorkflowErrors", None),
    "WorkflowTriggerRequiredError": ("VelkornWorkflowErrors", None),
    "WorkflowRequiredError": ("VelkornWorkflowErrors", None),
    "VelkornServerError": ("VelkornError", "Velkorn Server Error Base Klasse"),
    "ConfigfileNotFoundError": ("VelkornServerError", None),
    "ConfigfileNotValidError": ("VelkornServerError", None),
}


class Doc:
    def __init__(self, **kw):
        self.__dict__.update(kw)


DOC = Doc(profile="prof", gdocid=77, arcid=3, archive="Rechnungen", tblname="arc_3")

# (class, args, kwargs, expected str, expected stored attributes)
CASES = [
    ("NoneConError", (), {}, "Empty or invalid VelkornCon-Object", {}),
    ("NoneConError", (1, "x"), {}, "Empty or invalid VelkornCon-Object", {}),
    ("NoneConnectionsError", (), {}, "Empty or invalid VelkornConnections-Object", {}),
    ("LoadConError", ("/i/a.con",), {}, "Could not load VelkornCon /i/a.con", {"_confile": "/i/a.con"}),
    ("FindConError", ("/i/a.con",), {}, "Could not find VelkornCon /i/a.con", {"_confile": "/i/a.con"}),
    ("ParseConError", ("/i/a.con",), {}, "Could not parse VelkornCon /i/a.con", {"_confile": "/i/a.con"}),
    ("DatabaseConError", ("/i/a.con",), {},
     "Could not open database connection VelkornCon /i/a.con", {"_confile": "/i/a.con"}),
    ("DatabaseNotConnectedError", ("main",), {},
     "The database is not connected VelkornCon main", {"_confile": "main"}),
    ("DatabaseEngineError", (None,), {}, "The database engine is not created for None", {"_profile": None}),
    ("WrongHistoryIndexError", ("/i/a.con",), {},
     "History_Ext Index below 900 not allowed /i/a.con", {"_confile": "/i/a.con"}),
    ("DuplicateHistoryIndexError", ("/i/a.con",), {},
     "Duplicate Index for History_Ext /i/a.con", {"_confile": "/i/a.con"}),
    ("LoadDocumentFromDatabaseError", (42,), {}, "Cant load Document from database (42)", {"gdocid": 42}),
    ("NoVelkornDocumentError", (5,), {}, "Object is not a VelkornDocument 5", {"_obj": 5}),
    ("NoVelkornDocumentError", ("abc",), {}, "Object is not a VelkornDocument 'abc'", {"_obj": "abc"}),
    ("DocidNotValidError", (5, "t1"), {}, "Docid 5 is not valid (t1)", {"docid": 5, "tempname": "t1"}),
    ("GdocidNotValidError", (5, "t1"), {}, "Gdocid 5 is not valid (t1)", {"gdocid": 5, "tempname": "t1"}),
    ("ArcidNotFoundError", (DOC,), {}, "profile=prof arcid=3 archive=Rechnungen tblname=arc_3",
     {"profile": "prof", "arcid": 3, "archive": "Rechnungen", "tblname": "arc_3"}),
    ("ArcidNotFoundError", (DOC, "abc"), {},
     "profile=prof arcid=3 archive=Rechnungen tblname=arc_3\n('abc',)",
     {"profile": "prof", "arcid": 3, "archive": "Rechnungen", "tblname": "arc_3",
      "additional": "('abc',)"}),
    ("CreateDocError", (DOC,), {},
     "profile=prof gdocid=77 arcid=3 archive=Rechnungen arc_tblname=arc_3",
     {"profile": "prof", "gdocid": 77, "arcid": 3, "archive": "Rechnungen", "tblname": "arc_3"}),
    ("CreateDocError", (DOC, "a", 2), {},
     "profile=prof gdocid=77 arcid=3 archive=Rechnungen arc_tblname=arc_3\n('a', 2)",
     {"profile": "prof", "gdocid": 77, "arcid": 3, "archive": "Rechnungen", "tblname": "arc_3",
      "additional": "('a', 2)"}),
    ("WorkflowTypeRequiredError", (), {},
     "A workflow type is required. 0 = document wf, 1 = user wf", {}),
    ("WorkflowTriggerRequiredError", (), {},
     "A workflow wf_trigger is required. 0 = collector, 1 = archiving, 2 = kvqserver, 3 = viewer", {}),
    ("WorkflowRequiredError", ("ignored",), {}, "A workflow or list of workflows is required.", {}),
    ("ConfigfileNotFoundError", (), {}, "Could not find Config-File ", {"fname": ""}),
    ("ConfigfileNotFoundError", ("/x.ini",), {}, "Could not find Config-File /x.ini", {"fname": "/x.ini"}),
    ("ConfigfileNotValidError", (), {"fname": "a.ini"}, "Config-File is not valid a.ini", {"fname": "a.ini"}),
    ("LoadConError", (), {"_confile": "k"}, "Could not load VelkornCon k", {"_confile": "k"}),
    ("DocidNotValidError", (), {"tempname": "n", "docid": 1}, "Docid 1 is not valid (n)",
     {"docid": 1, "tempname": "n"}),
    # the group bases keep Exception's own text
    ("VelkornError", (), {}, "", {}),
    ("VelkornError", ("x",), {}, "x", {}),
    ("VelkornConError", ("a", 1), {}, "('a', 1)", {}),
    ("VelkornDatabaseErrors", (3,), {}, "3", {}),
]


def test_codes_are_0_to_20_in_order():
    public = [n for n in vars(E) if n.startswith("EC_")]
    assert public == CODES
    assert [getattr(E, n) for n in CODES] == list(range(21))
    assert all(type(getattr(E, n)) is int for n in CODES)


def test_module_holds_exactly_the_codes_and_classes():
    public = [n for n in vars(E) if not n.startswith("_")]
    assert public == CODES + list(HIERARCHY)
    ns = {}
    exec("from velkorn_errors import *", ns)
    assert {n for n in ns if n != "__builtins__"} == set(public)
    assert len(public) == 48
    assert "Fehlercodes" in E.__doc__


@pytest.mark.parametrize("name", list(HIERARCHY))
def test_hierarchy_and_docs(name):
    cls = getattr(E, name)
    base, doc = HIERARCHY[name]
    base = getattr(E, base) if isinstance(base, str) else base
    assert isinstance(cls, type)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "velkorn_errors" and cls.__name__ == name
    assert cls.__doc__ == doc
    assert issubclass(cls, E.VelkornError) and issubclass(cls, Exception)
    # the database connection errors belong to the profile group, and the
    # database group stays empty
    assert not (issubclass(cls, E.VelkornDatabaseErrors) and cls is not E.VelkornDatabaseErrors)


@pytest.mark.parametrize("name,args,kwargs,text,attrs", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_construct_str_args(name, args, kwargs, text, attrs):
    cls = getattr(E, name)
    exc = cls(*args, **kwargs)
    assert str(exc) == text
    # BaseException.__new__ keeps the positional arguments even though the
    # constructors never call the base __init__
    assert exc.args == args
    assert exc.__dict__ == attrs
    with pytest.raises(getattr(E, HIERARCHY[name][0]) if isinstance(HIERARCHY[name][0], str)
                       else Exception) as info:
        raise exc
    assert info.value is exc


def test_text_reads_attributes_at_conversion_time():
    exc = E.FindConError("/a.con")
    exc._confile = "/b.con"
    assert str(exc) == "Could not find VelkornCon /b.con"
    exc = E.ArcidNotFoundError(DOC, "x")
    exc.additional = ""
    assert str(exc) == "profile=prof arcid=3 archive=Rechnungen tblname=arc_3"
    # values are copied at construction, later document changes do not show
    doc = Doc(profile="p", arcid=1, archive="a", tblname="t")
    exc = E.ArcidNotFoundError(doc)
    doc.arcid = 99
    assert "arcid=1" in str(exc)


def test_raised_as_class_without_arguments():
    for name in ("WorkflowRequiredError", "WorkflowTypeRequiredError", "NoneConError"):
        with pytest.raises(E.VelkornError) as info:
            raise getattr(E, name)
        assert info.value.args == ()
        assert str(info.value) == str(getattr(E, name)())


def test_group_catches_members_only():
    with pytest.raises(E.VelkornConError):
        raise E.DatabaseConError("/a.con")
    try:
        raise E.DatabaseConError("/a.con")
    except E.VelkornDatabaseErrors:
        pytest.fail("database connection errors are not in the database group")
    except E.VelkornError:
        pass


@pytest.mark.parametrize("call,message", [
    (lambda: E.DocidNotValidError(1), "DocidNotValidError.__init__() missing 1 required positional argument: 'tempname'"),
    (lambda: E.GdocidNotValidError(), "GdocidNotValidError.__init__() missing 2 required positional arguments: 'gdocid' and 'tempname'"),
    (lambda: E.FindConError(), "FindConError.__init__() missing 1 required positional argument: '_confile'"),
    (lambda: E.FindConError("a", "b"), "FindConError.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: E.ConfigfileNotFoundError("a", "b"), "ConfigfileNotFoundError.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: E.LoadConError(confile="a"), "LoadConError.__init__() got an unexpected keyword argument 'confile'"),
    (lambda: E.LoadConError("a", _confile="b"), "LoadConError.__init__() got multiple values for argument '_confile'"),
    (lambda: E.ArcidNotFoundError(), "ArcidNotFoundError.__init__() missing 1 required positional argument: '_doc'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_document_without_attribute_fails_construction():
    with pytest.raises(AttributeError):
        E.CreateDocError(Doc(profile="p", arcid=1, archive="a", tblname="t"))  # no gdocid


def test_failing_value_text_propagates():
    class Bad:
        def __str__(self):
            raise RuntimeError("boom")

        def __repr__(self):
            raise RuntimeError("boom")

    for exc in (E.FindConError(Bad()), E.NoVelkornDocumentError(Bad())):
        with pytest.raises(RuntimeError):
            str(exc)


def test_same_objects_on_reimport():
    again = importlib.import_module("velkorn_errors")
    assert again is E and again.FindConError is E.FindConError
