import pytest

import velkorn_xml as X


@pytest.mark.parametrize("value", [3.5, 5, None, b"&amp;", ["&amp;"], object()])
def test_unescape_refuses_values_that_are_not_text(value):
    # used to read the value's memory as a text and crash the process
    with pytest.raises(TypeError):
        X._unescape(value)
