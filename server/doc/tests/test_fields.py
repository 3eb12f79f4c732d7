import datetime
import gc
import logging
from decimal import Decimal

import pytest

import velkorn_doc as vd


def field(*format):
    f = vd.VelkornAddfield()
    for entry in format:
        f.format = entry
    return f


# ---- state fields ----

def test_statefield_table_and_text_form():
    s = vd.VelkornStatefield()
    assert list(s.__dict__) == [
        "name", "id", "arcid", "gdocid", "_VelkornStatefield__value",
        "_VelkornStatefield__oldvalue", "_VelkornStatefield__bitmask", "modified",
        "modified_search", "addfield", "addfieldid", "func", "_function", "rights",
        "indexcolumnid", "or_junction", "history", "tempid", "flags"]
    assert str(s) == "VelkornStatefield(None=None Mask None)"
    s.name, s.value, s.bitmask = "Erledigt", True, 4
    assert str(s) == "VelkornStatefield(Erledigt=True Mask 4)"
    assert s.history is not vd.VelkornStatefield().history


def test_statefield_value_and_modified():
    s = vd.VelkornStatefield()
    s.value = 1                        # not a boolean: ignored
    assert s.value is None and s.modified is False
    s.value = True
    assert (s.value, s.oldvalue, s.modified) == (True, True, True)
    s.value = False
    assert (s.value, s.oldvalue, s.modified) == (False, True, True)
    s.value = True
    assert (s.value, s.oldvalue, s.modified) == (True, True, False)
    s.oldvalue = False                 # old value is set once
    assert s.oldvalue is True
    s.set_value()
    assert s.value is True


def test_statefield_oldvalue_first():
    s = vd.VelkornStatefield()
    s.oldvalue = "x"
    assert s.oldvalue is None
    s.oldvalue = False
    s.value = True
    assert (s.value, s.oldvalue, s.modified) == (True, False, True)


@pytest.mark.parametrize("first, second, stored", [
    (0, 4, 4), (True, 4, 4), (4, 8, 4), (4, 0, 4), (4.0, 2, 2), (None, 2, 2), ("4", None, None),
])
def test_statefield_bitmask_is_set_once(first, second, stored):
    s = vd.VelkornStatefield()
    s.bitmask = first
    if second is not None:
        s.bitmask = second
    assert s.bitmask == stored


def test_statefield_function_and_missing_values():
    s = vd.VelkornStatefield()
    s.function = "f"
    assert s.function == "f" and s.func == "f" and s._function is None
    with pytest.raises(IndexError):
        s.set_bitmask()
    with pytest.raises(IndexError):
        s.set_function()
    s.set_oldvalue()


# ---- index fields ----

def test_addfield_table_count_and_text_form():
    before = vd.VelkornAddfield.count
    f = vd.VelkornAddfield("latin-1")
    assert vd.VelkornAddfield.count == before + 1
    assert list(f.__dict__) == [
        "name", "_VelkornAddfield__value", "valuehigh", "oldvalue", "negated", "or_junction", "add",
        "id", "type", "mode", "checkprogram", "description", "_VelkornAddfield__format", "options",
        "defaultvalue", "items", "pos", "modified", "modified_search", "_encoding", "rights",
        "indextableid", "history", "values_query", "tempid", "flags"]
    assert f._encoding == "latin-1" and f.format == [] and f.format is f._VelkornAddfield__format
    assert str(f) == "VelkornAddfield(, Type:0)"
    f.name, f.add, f.type = "Kunde", "kunde", 1
    f.value = ["A", "B"]
    assert str(f) == "VelkornAddfield(Name:Kunde, Value:['A', 'B'], Field:kunde, Type:1)"
    f.type = None
    assert str(f) == "VelkornAddfield(Name:Kunde, Value:['A', 'B'], Field:kunde)"
    f.type = "1"
    with pytest.raises(TypeError):
        str(f)


@pytest.mark.parametrize("value, format, stored", [
    ("  it's  ", [], "it's"),
    (["O'Brien", " d'Arc "], [], ["O'Brien", "d'Arc"]),
    (["x ", "y"], [], ["x", "y"]),
    (["b", "a", "b"], ["dropdoublet"], ["a", "b"]),
    (["", "x", ""], ["dropemptystrings"], "x"),
    ("a b\tc", ["deletespaces"], "abc"),
    ("1.234,5:6;7", ["deletedots"], "1234567"),
    ("A-B/C\\D|E", ["deletedashes"], "ABCDE"),
    ("(a)[b]{c}", ["deleteparanthese"], "abc"),
    ("12.345,67 EUR", ["numeric"], "12.345,67"),
    ("x²٣y", ["numeric"], "²٣"),
    ("ABCDEFG", ["cutstring(2:5)"], "CDE"),
    ("ABCDEFG", ["cutstring(:-2)"], "ABCDE"),
    ("ABCDEFG", ["cutstring(3:)"], "DEFG"),
    ("ABCDEFG", ["cutstring(x:2)"], "AB"),
    ("ABCDEFG", ["cutstring(-2:)"], "ABCDEFG"),
    ("ABCDEFG", ["cutstring(0:-0)"], ""),
    ("ABCDEFG", ["cutstring(9:)"], ""),
    ("ABCDEFG", ["cutstring(1:)", "cutstring(1:)"], "CDEFG"),
    (5, ["numeric"], 5),
    ("   ", [], ""),
    ("   ", ["dropemptystrings"], "   "),
    (None, [], None),
    ([], ["numeric"], []),
    (["x"], [], "x"),
    (True, [], True),
    ([1, 2.5, Decimal("3"), datetime.datetime(2024, 1, 2)], ["numeric", "deletespaces"],
     [1, 2.5, Decimal("3"), datetime.datetime(2024, 1, 2)]),
    ([None, None, "a"], [], [None, "a"]),
    (["a", "continue"], ["continue-not", "other", ["dropdoublet"]], ["a", "continue"]),
    # an option word the steps do not know is no failure: the known ones still run
    ("a", ["numeric", "x"], ""),
    # a later run of the steps catches the doublet an earlier deletion made
    (["a b", "ab", "c"], ["deletespaces", "dropdoublet"], ["ab", "c"]),
])
def test_formatvalue_examples(value, format, stored):
    f = field(*format)
    f.value = value
    assert f.value == stored and type(f.value) is type(stored)


@pytest.mark.parametrize("value, format, error", [
    (["a", 5], ["deletespaces"], TypeError),
    ([1, "a"], ["deletedots"], TypeError),
    (["a", None, None], ["numeric"], TypeError),
    ([datetime.date(2024, 1, 1)], ["deletedashes"], TypeError),
    ([True], ["deleteparanthese"], TypeError),
    ([1, 2], ["cutstring(0:1)"], TypeError),
    ("abc", ["cutstring"], ValueError),
    ("abc", ["cutstring(1:2:3)"], ValueError),
    ("abc", [5], TypeError),
])
def test_formatvalue_failures_keep_the_unformatted_value(value, format, error):
    f = field(*format)
    f.oldvalue = "old"
    with pytest.raises(error):
        f.value = value
    assert f.value == value and f.modified is True


def test_formatvalue_without_options_passes_lists_of_numbers():
    f = field()
    f.value = ["a", 5]
    assert f.value == ["a", 5]


def test_formatvalue_with_an_argument_leaves_the_stored_value():
    f = field("deletespaces")
    f.value = "a b"
    given = [" x y ", "z"]
    assert f.formatvalue(given) is given and given == ["xy", "z"]
    assert f.formatvalue(" p q ") == "pq" and f.formatvalue("  ") == ""
    assert field("dropemptystrings").formatvalue("  ") is None
    assert f.value == "ab" and f.formatvalue() is None


def test_set_value_marks_modified_against_oldvalue():
    f = field()
    f.oldvalue = "a"
    f.value = "a"
    assert f.modified is False
    f.value = "b"
    assert f.modified is True
    f.set_value()
    assert f.value == "b"


class Equal:
    """A value that equals anything, none included: comparing it runs code."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


@pytest.mark.parametrize("value", [
    " a ", "a", "", " ", "\u00a0x\u2003", "x\n", "\ty", "a b", 5, 0, -1.5, True, False, None,
    Decimal("1.50"), datetime.date(2024, 1, 2), b" a ", ["a ", None, " b"], [None], [],
    ("a ",), Equal(),
])
def test_a_value_under_an_empty_format_list_is_stored_as_the_steps_leave_it(value):
    """A field without format entries stores a value as the full steps do
    (an option word the steps do not know changes nothing): a text without
    the white space at its ends, other values as they are; oldvalue and
    modified alike."""
    for old in (None, value, "a"):
        plain, stepped = field(), field("unknown")
        for f in (plain, stepped):
            f.oldvalue = old
            f.value = value
        assert plain.value == stepped.value and type(plain.value) is type(stepped.value)
        assert (plain.modified, plain.oldvalue) == (stepped.modified, stepped.oldvalue)
        assert list(vars(plain)) == list(vars(stepped))
    if isinstance(value, str):
        assert plain.value == value.strip() and plain.oldvalue == "a"
        assert (plain.value is value) == (value == value.strip())


def test_continue_collects_values():
    f = field("continue")
    f.value = "a"
    assert f.value == "a"
    f.value = "b"
    assert f.value == ["a", "b"]
    f.value = ["c", "d"]
    f.value = ("e", "f")
    assert f.value == ["a", "b", "c", "d", ("e", "f")]
    g = field("continue", "dropdoublet")
    for v in ("x", "y", "x"):
        g.value = v
    assert g.value == ["y", "x"]


def test_continue_keeps_the_extended_list_when_formatting_fails():
    f = field("continue", "numeric")
    f.value = "1"
    with pytest.raises(TypeError):
        f.value = 5
    assert f.value == ["1", 5]


def test_format_list_only_grows_and_clear_keeps_it():
    f = vd.VelkornAddfield()
    f.format = "numeric"
    f.format = "numeric"
    f.format = None
    f.set_format("deletespaces", None, "cutstring(0:2)")
    assert f.format == ["numeric", "numeric", "deletespaces", "cutstring(0:2)"]
    f.set_format()
    f.value = "1 2 3"
    f.oldvalue = "x"
    f.clear()
    assert (f.value, f.oldvalue, f.modified) == (None, None, False)
    f.value = "a 9 8 7"
    assert f.value == "98"
    f.format = 5
    with pytest.raises(TypeError):
        f.value = "1"


def test_debug_records(caplog):
    f = field("dropdoublet", "dropemptystrings", "deletedashes")
    f.log.setLevel(logging.DEBUG)
    f.log.addHandler(caplog.handler)
    try:
        f.value = ["a", "a", "", "b/-"]
    finally:
        f.log.removeHandler(caplog.handler)
        f.log.setLevel(logging.WARNING)
    msgs = [r.getMessage() for r in caplog.records]
    # the steps run once per text position: 4, then 2 after the removals
    assert msgs[:4] == ["Dubletten entfernen", "leerstring entfernen", "slash entfernen",
                        "dash entfernen"]
    assert f.value == ["a", "b"]


def test_count_rises_and_falls_with_instances():
    before = vd.VelkornAddfield.count
    a, b = vd.VelkornAddfield(), vd.VelkornAddfield()
    del a
    assert vd.VelkornAddfield.count == before + 1
    del b


class _OwnDel(vd.VelkornAddfield):
    gone = []

    def __del__(self):
        _OwnDel.gone.append(self.name)
        super().__del__()


class _Inherited(vd.VelkornAddfield):
    pass


def _in_a_cycle():
    f = vd.VelkornAddfield()
    f.history.append(f)
    return [f]


@pytest.mark.parametrize("make", [
    lambda: [vd.VelkornAddfield()],
    lambda: [vd.VelkornAddfield() for _ in range(40)],
    lambda: [_OwnDel(), _OwnDel()],
    lambda: [_Inherited()],
    _in_a_cycle,
], ids=["one", "many", "own __del__", "inherited __del__", "cycle"])
def test_count_falls_as_each_field_goes(make):
    """Each field counts itself out when it goes: not while another
    reference keeps it, and through a subclass's own __del__ or the
    collector of cycles alike."""
    gc.collect()
    before, gone = vd.VelkornAddfield.count, len(_OwnDel.gone)
    held = make()
    own = sum(isinstance(f, _OwnDel) for f in held)
    assert vd.VelkornAddfield.count == before + len(held)
    kept = held[0]
    del held
    gc.collect()
    assert vd.VelkornAddfield.count == before + 1
    del kept
    gc.collect()
    assert vd.VelkornAddfield.count == before
    assert len(_OwnDel.gone) == gone + own


def test_a_replaced_del_is_what_a_drop_runs(monkeypatch):
    """A __del__ put on the class runs instead of the count; the class's
    own method counts out on an explicit call as on a drop, and any count
    the class holds goes on from its value."""
    calls = []
    own = vd.VelkornAddfield.__del__
    gc.collect()
    before = vd.VelkornAddfield.count
    monkeypatch.setattr(vd.VelkornAddfield, "__del__", lambda self: calls.append(self.name))
    f = vd.VelkornAddfield()
    f.name = "weg"
    del f
    assert calls == ["weg"] and vd.VelkornAddfield.count == before + 1
    monkeypatch.undo()
    assert vd.VelkornAddfield.__del__ is own
    g = vd.VelkornAddfield()
    own(g)
    assert vd.VelkornAddfield.count == before + 1
    del g
    # g counted out twice, f not at all
    assert vd.VelkornAddfield.count == before
    monkeypatch.setattr(vd.VelkornAddfield, "count", 10 ** 20)
    h = vd.VelkornAddfield()
    del h
    assert vd.VelkornAddfield.count == 10 ** 20
    # without a count to change, a drop raises nothing
    h = vd.VelkornAddfield()
    monkeypatch.delattr(vd.VelkornAddfield, "count")
    del h
    assert not hasattr(vd.VelkornAddfield, "count")
    monkeypatch.undo()
