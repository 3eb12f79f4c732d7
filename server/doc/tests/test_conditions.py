import datetime
import logging
from decimal import Decimal

import pytest

import velkorn_doc as vd

CS = vd.VelkornConditionSet
CO = vd.VelkornConditionObject


def doc(**attrs):
    d = vd.VelkornDocument()
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


def with_field(name, value):
    d = doc()
    f = vd.VelkornAddfield()
    f.value = value
    d.fields[name] = f
    return d


# ---- condition sets: setters ----

@pytest.mark.parametrize("typ, op, value, stored", [
    ("FIELD", "IS", "abc", ("field", "is", "abc")),
    ("index", "like", "x", ("ftx", "=", "x")),
    ("field", "contains", 5, ("field", "=", 5)),
    ("ftx", "counts_less", 5.0, ("ftx", "<", 5.0)),
    ("ftx", "counts", 3, ("ftx", "=", 3)),
    ("ftx", "counts", "3", ("ftx", "counts", "3")),
    ("ftx", "counts_more", "3", ("ftx", "counts_more", "3")),
    ("field", "counts_more", "3", ("field", ">", "3")),
    ("document", "counts", "3", ("document", "=", "3")),
    ("field", "isnot", 1, ("field", "<>", 1)),
    ("field", "containsnot", 1.5, ("field", "<>", 1.5)),
    ("field", "contains", True, ("field", "contains", True)),
    ("field", "contains", Decimal(5), ("field", "contains", Decimal(5))),
    ("status", ">", "x", ("status", "<>", "x")),
    ("status", "<=", True, ("status", "<>", True)),
    ("status", "contains", True, ("status", "=", True)),
    ("status", "matching", "x", ("status", "matching", "x")),
    ("workflow", "Counts_Less", "2", ("workflow", "<", "2")),
    (None, None, 5, (None, None, 5)),
    (None, "is", 5, (None, "=", 5)),
])
def test_operator_normalisation(typ, op, value, stored):
    s = CS("p", typ, op, value)
    assert (s.type, s.operator, s.value) == stored
    assert type(s.value) is type(stored[2])


def test_setting_type_or_operator_after_value_does_not_normalise():
    s = CS("p", "field", "=", 5)
    s.operator = "contains"
    s.type = "status"
    assert s.operator == "contains"


def test_attribute_table_and_text_form():
    s = CS("Name", "field", "=", [1, "a"], True)
    assert list(s.__dict__) == ["ignorecase", "_VelkornConditionSet__param",
                                "_VelkornConditionSet__typ", "_VelkornConditionSet__operator",
                                "_VelkornConditionSet__value", "tolerant"]
    assert str(s) == "condition: Name (field) = [1, 'a']"
    assert str(CS()) == "condition: None (None) None None"


def test_param_and_value_with_ignorecase():
    s = CS("Kunde", "field", "IS", "ABC", ignorecase=True)
    assert (s.param, s.value) == ("kunde", "abc")
    s.value = ["ABC"]
    assert s.value == ["ABC"]
    assert CS(None, ignorecase=True).param == "none" and CS(None).param == "None"
    assert CS(12).param == "12"


def test_type_and_operator_must_be_text():
    s = CS("p", "field", "=", 1)
    for prop in ("type", "operator"):
        with pytest.raises(AttributeError):
            setattr(s, prop, 5)
    assert (s.type, s.operator) == ("field", "=")


# ---- condition sets: evaluation ----

@pytest.mark.parametrize("text, op, value, result", [
    ("Rechnung", "matching", "Re", True),
    ("Die Rechnung", "matching", "Re", False),
    ("Die Rechnung", "notmatching", "Re", True),
    ("Rechnung 2020", "contains", "2020", True),
    ("Rechnung 2020", "containsnot", "2020", False),
    ("abc", "=", "abc", True),
    ("abc", "<", "abd", True),
    ("abc", "<>", "abc", False),
    ("a x a x a", "counts", "3", True),
    ("a x a x a", "counts", " 3 ", True),
    ("a x a x a", "counts_more", "2", True),
    ("a x a x a", "counts_less", "3", False),
    ("3", "counts", 3, False),            # operator became "=": the whole text against 3
])
def test_fulltext_sets(text, op, value, result):
    d = doc()
    d.ftx.text = text
    assert CS("a", "ftx", op, value, tolerant="T").execute(d) is result
    assert CS("a", "ftx", op, value, tolerant="T").execute(doc(ftx=text)) is result


@pytest.mark.parametrize("ftx, op, value", [
    (None, "=", "x"),
    (["x"], "=", "x"),
    ("abc", "counts", "three"),
    ("abc", "<", 5),
    ("abc", "contains", None),
    ("abc", "matching", "("),
    ("abc", "counts", "3.0"),
])
def test_fulltext_sets_without_a_test_answer_tolerant(ftx, op, value):
    for tolerant in (True, False, "T"):
        assert CS("a", "ftx", op, value, tolerant=tolerant).execute(doc(ftx=ftx)) is tolerant


def test_fulltext_contains_with_ignorecase_looks_for_the_lowered_value():
    d = doc(ftx="ABC abc")
    assert CS("x", "ftx", "contains", "ABC", ignorecase=True).execute(d) is True
    assert CS("x", "ftx", "contains", "ABC", ignorecase=True).execute(doc(ftx="ABC")) is False


@pytest.mark.parametrize("x, op, value, result", [
    (["Rechnung 2020", "Gutschrift"], "contains", "2020", True),
    (["Rechnung 2020", "Gutschrift"], "containsnot", "2020", False),
    (["Rechnung 2020", "Gutschrift"], "contains", "2021", False),
    (["Rechnung 2020", "Gutschrift"], "containsnot", "2021", True),
    ("Rechnung", "contains", "ech", True),
    ("b", "=", ["a", "b"], True),
    ("c", "is", ["a", "b"], False),
    ("c", "<>", ["a", "b"], True),
    ("a", "contains", ["a", "b"], True),
    ("a", "containsnot", ["a", "b"], False),
    ("1", "=", 1, False),
    (1.0, "=", 1, True),
    (Decimal("2.5"), ">", 2, True),
    (datetime.date(2024, 1, 2), ">=", datetime.date(2024, 1, 2), True),
    ("b", "=", ("a", "b"), False),         # a tuple is not a value list
])
def test_field_sets(x, op, value, result):
    d = with_field("Kunde", "x")
    d.fields["Kunde"]._VelkornAddfield__value = x
    assert CS("Kunde", "field", op, value, tolerant="T").execute(d) is result


@pytest.mark.parametrize("x, op, value", [
    (5, "contains", "5"),
    ("a", "<", 5),
    (datetime.date(2024, 1, 2), ">", datetime.datetime(2024, 1, 2)),
    ("a", "matching", "a"),
    ([5, "a"], "contains", None),
])
def test_field_sets_that_cannot_compare_answer_tolerant(x, op, value):
    d = with_field("f", "x")
    d.fields["f"]._VelkornAddfield__value = x
    assert CS("f", "field", op, value, tolerant="T").execute(d) == "T"


def test_missing_field_answers_tolerant():
    assert CS("nope", "field", "=", "x", tolerant=True).execute(doc()) is True
    assert CS("nope", "field", "=", "x").execute(doc()) is False


@pytest.mark.parametrize("version, holder", [(36, "statefields"), (35, "statusdict"),
                                             (3, "statusdict"), ("3.0", "statusdict")])
def test_status_sets(version, holder):
    d = doc(version=version)
    s = vd.VelkornStatefield()
    s.value = True
    getattr(d, holder)["Erledigt"] = s
    assert CS("Erledigt", "status", "is", True, tolerant="T").execute(d) is True
    assert CS("Erledigt", "status", "<>", True, tolerant="T").execute(d) is False
    assert CS("Offen", "status", "=", True, tolerant="T").execute(d) == "T"
    odd = CS("Erledigt", "status", "=", True, tolerant="T")
    odd.__dict__["_VelkornConditionSet__operator"] = "contains"     # as XML may store it
    assert odd.execute(d) == "T"


def test_status_set_of_an_unknown_version_answers_tolerant():
    d = doc(version=40)
    d.statefields["x"] = vd.VelkornStatefield()
    assert CS("x", "status", "=", None, tolerant="T").execute(d) == "T"


def test_document_set_finds_private_names_and_keeps_them():
    d = doc()
    d.gdocid = 4711
    s = CS("gdocid", "document", "=", 4711)
    assert s.execute(d) is True and s.param == "_VelkornBaseObject__gdocid"
    assert s.execute(d) is True
    t = CS("tempname", "document", "=", "")
    assert t.execute(d) is True and t.param == "_VelkornDocument__tempname"
    u = CS("gdocid", "document", "=", 4711, tolerant="T", ignorecase=True)
    assert u.execute(d) == "T" and u.param == "_velkornbaseobject__gdocid"
    assert CS("nothing", "document", "=", 1, tolerant="T").execute(d) == "T"


@pytest.mark.parametrize("value, result", [("9", "T"), (9, True), (0, False), ([0, 1], "T")])
def test_document_set_on_a_number(value, result):
    assert CS("storageid", "document", "<", value, tolerant="T").execute(doc()) == result


def test_workflow_counter_every_third_time():
    w = vd.VelkornWorkflow()
    s = CS("doc_counter", "workflow", "=", "3")
    assert [s.execute(w) for _ in range(6)] == [False, False, True, False, False, True]
    assert w.doc_counter == 0
    bad = CS("usr_counter", "workflow", "is", "x", tolerant="T")
    assert bad.execute(w) == "T" and w.usr_counter == 0


def test_workflow_sets_and_the_forced_type():
    w = vd.VelkornWorkflow()
    w.wf_name = "Rechnung"
    s = CS("wf_name", "field", "contains", "Rech", tolerant="T")
    assert s.execute(w) is True and s.type == "workflow"
    assert CS("grp_counter", "workflow", ">", 0).execute(w) is False
    assert CS("missing", "workflow", "=", 1, tolerant="T").execute(w) == "T"
    # a workflow set against a document reads the document's table
    assert CS("title", "workflow", "=", "").execute(doc()) is True


@pytest.mark.parametrize("target", [{}, None, "doc", vd.VelkornTask()])
def test_execute_needs_a_document_or_workflow(target):
    s = CS("p", "field", "=", 1)
    for obj in (s, CO("and", s)):
        with pytest.raises(TypeError, match="^No VelkornDocument / VelkornWorkflow$"):
            obj.execute(target)
    assert s.type == "field"

    class Derived(vd.VelkornDocument):
        pass
    with pytest.raises(TypeError):
        s.execute(Derived())


# ---- condition trees ----

class Counted(CS):
    """A condition set that notes each evaluation in `calls`."""
    calls = None

    def execute(self, d):
        self.calls.append(self.answer)
        return CS.execute(self, d)


class Probe:
    """Condition sets with fixed answers, evaluated against one workflow:
    doc_counter = 1 always holds (and resets the counter), wf_name = "never"
    never does."""

    def __init__(self):
        self.wf = vd.VelkornWorkflow()
        self.calls = []

    def set(self, answer):
        s = (Counted("doc_counter", "workflow", "=", 1) if answer
             else Counted("wf_name", "workflow", "=", "never"))
        s.calls, s.answer = self.calls, answer
        return s


@pytest.fixture
def probe():
    return Probe()


@pytest.mark.parametrize("junc, answer, result", [
    ("and", True, True), ("and", False, False), ("not", True, False), ("not", False, True),
    ("or", False, True), ("or", True, True),
])
def test_single_set_tree(probe, junc, answer, result):
    assert CO(junc, probe.set(answer)).execute(probe.wf) is result


@pytest.mark.parametrize("items, result", [
    # the first element's junction is not used
    ([("not", True), ("and", True)], True),
    ([("and", True), ("not", True)], False),
    ([("and", True), ("not", False)], True),
    # strictly left to right, no precedence: (s1 or s2) and s3
    ([("and", False), ("or", True), ("and", False)], False),
    ([("and", False), ("or", True), ("and", True)], True),
    ([("and", True), ("and", False), ("or", True)], True),
])
def test_list_joins_left_to_right(probe, items, result):
    tree = CO("and", [CO(j, probe.set(a)) for j, a in items])
    assert tree.execute(probe.wf) is result
    assert probe.calls == [a for _, a in items]       # every set, once, in order


def test_nested_example(probe):
    # (s1 and s2) or (s3 or s4)
    def build(s1, s2, s3, s4):
        t5 = CO("and", [CO("and", probe.set(s1)), CO("and", probe.set(s2))])
        t6 = CO("or", [CO("and", probe.set(s3)), CO("or", probe.set(s4))])
        return CO("or", [t5, t6])
    for answers in ((True, True, False, False), (True, False, False, False),
                    (False, False, False, True), (False, True, True, False)):
        probe.calls.clear()
        a = answers
        assert build(*a).execute(probe.wf) is ((a[0] and a[1]) or (a[2] or a[3]))
        assert probe.calls == list(a)


def test_tree_is_used_up_by_its_first_evaluation(probe):
    t1, t2 = CO("and", probe.set(True)), CO("and", probe.set(False))
    tree = CO("and", [t1, t2])
    first = tree.execute(probe.wf)
    assert first is False and t1.item is True and t2.item is False
    assert tree.execute(doc()) is first and probe.calls == [True, False]


def test_workflow_counter_moves_once_per_fresh_tree():
    w = vd.VelkornWorkflow()
    tree = CO("and", CS("usr_counter", "workflow", "=", "5"))
    assert tree.execute(w) is False and w.usr_counter == 1
    assert tree.execute(w) is False and w.usr_counter == 1
    fresh = [CO("and", CS("usr_counter", "workflow", "=", "5")) for _ in range(4)]
    assert [t.execute(w) for t in fresh] == [False, False, False, True] and w.usr_counter == 0


def test_no_short_circuit(probe):
    tree = CO("and", [CO("and", probe.set(False)), CO("and", probe.set(True))])
    assert tree.execute(probe.wf) is False and probe.calls == [False, True]


@pytest.mark.parametrize("junc, stored", [("OR", "or"), ("Not", "not"), ("xor", "and"),
                                          (None, "and"), ("", "and")])
def test_junction_setter(junc, stored):
    assert CO(junc).junc == stored


def test_item_setter():
    s = CS("p")
    t = CO("and", s)
    assert t.item is s
    kept = CO("and", [CO(), "text", 5, s, None])
    assert len(kept.item) == 2 and type(kept.item[0]) is CO and kept.item[1] is s
    for ignored in (None, CO(), "x", 5):
        t.item = ignored
        assert t.item is s
    with pytest.raises(AttributeError):
        CO("and").item
    with pytest.raises(AttributeError):
        CO(5)


@pytest.mark.parametrize("tree", [
    lambda: CO("and"),                                   # no item
    lambda: CO("and", []),                               # nothing to join
    lambda: CO("and", [CS("title", "document", "=", "")]),   # a set directly in the list
    lambda: CO("and", [CO("or", [])]),                   # first element yields nothing
])
def test_tree_errors_reach_the_caller(tree):
    with pytest.raises(Exception) as e:
        tree().execute(doc())
    assert not isinstance(e.value, TypeError) or "No VelkornDocument" not in str(e.value)


def test_single_tree_item_from_xml_fails():
    t = CO("and")
    t.__dict__["_VelkornConditionObject__item"] = CO("and", True)
    with pytest.raises(RuntimeError):
        t.execute(doc())


def test_interpret_of_other_values_is_false():
    assert CO()._interpret("x") is False and CO()._resolve(5, doc()) is False


def test_text_forms():
    s = CS("title", "document", "=", "")
    assert str(CO("or", s)) == "(or , condition: title (document) = )"
    assert str(CO("not", True)) == "(not , True)"
    assert str(CO("and", [CO()])).startswith("(and , [<velkorn_doc.VelkornConditionObject")


def test_debug_log(caplog):
    s = CS("title", "document", "=", "")
    with caplog.at_level(logging.DEBUG, logger="Main.kvqConditionObject"):
        assert CO("and", s).execute(doc()) is True
    text = str(s)
    assert [r.getMessage() for r in caplog.records if r.name == "Main.kvqConditionObject"] == [
        "execute set " + text, "executed set " + text, "return True", "result: True",
        "-" * 23]
