import pytest

import velkorn_doc as vd


def field(*format):
    f = vd.VelkornAddfield()
    for entry in format:
        f.format = entry
    return f


# Formatting the stored value works on a copy of the stored list: the list the
# caller handed over is never edited, an empty result leaves the stored value
# as it was, and a failing format leaves the unformatted value stored.
@pytest.mark.parametrize("given, format, stored, error", [
    (["a ", "b "], [], ["a", "b"], None),
    (["", ""], ["dropemptystrings"], ["", ""], None),
    (["a b", 5], ["deletespaces"], ["a b", 5], TypeError),
    (["a.b", "c d"], ["deletedots", "cutstring(1:2:3)"], ["a.b", "c d"], ValueError),
])
def test_stored_list_is_formatted_as_a_copy(given, format, stored, error):
    f = field(*format)
    value = list(given)
    if error:
        with pytest.raises(error):
            f.value = value
    else:
        f.value = value
    assert value == given
    assert f.value == stored


# A field without format entries takes the short way; it must end where a
# format entry that changes nothing ends: texts stripped, the first none
# gone, a list of one value its value, nothing left keeping the old value.
@pytest.mark.parametrize("value", [
    " a ", "\tä\n", "", 7, None, [None], [" a ", None, 3, None, " b"], ["x"], [], [" ", " "],
    [5, "  "], True,
])
def test_no_format_entries_format_as_an_entry_that_changes_nothing(value):
    plain, other = field(), field("nothing")
    for f in (plain, other):
        f.value = "vorher"
        f.value = list(value) if isinstance(value, list) else value
    assert (plain.value, plain.modified) == (other.value, other.modified)
    assert plain.formatvalue(list(value) if isinstance(value, list) else value) == \
        other.formatvalue(list(value) if isinstance(value, list) else value)
