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
