import datetime as dt

import pytest

import velkorn_doc as vd


class SubDate(dt.date):
    pass


@pytest.mark.parametrize("value, fmt, want", [
    (dt.date(1850, 3, 7), "%d.%m.%Y", "07.03.1850"),
    (dt.date(5, 1, 1), "%Y", "0005"),
    (dt.datetime(2021, 3, 4, 5, 6, 7, 89), "%Y-%m-%d %H:%M:%S.%f", "2021-03-04 05:06:07.000089"),
    (dt.date(2021, 3, 4), "%Y-%m-%d %H:%M:%S.%f", "2021-03-04 00:00:00.000000"),
    (dt.datetime(2021, 3, 4, tzinfo=dt.timezone.utc), "%H%z", "00%z"),
    (None, "%d.%m.%Y", "%d.%m.%Y"),
    ("2021-03-04", "%d.%m.%Y", "%d.%m.%Y"),
    (SubDate(2021, 3, 4), "%Y", "%Y"),
    (dt.date(2021, 1, 2), "%y %b %A", "%y %b %A"),
    (dt.date(2021, 1, 2), "%%Y", "%2021"),
    (dt.date(2021, 1, 2), "plain", "plain"),
])
def test_kvq_strftime(value, fmt, want):
    assert vd.kvq_strftime(value, fmt) == want


def test_kvq_strftime_errors():
    with pytest.raises((AttributeError, TypeError)):
        vd.kvq_strftime(dt.date.today(), 5)
    assert vd.kvq_strftime(None, 5) == 5
    with pytest.raises(TypeError):
        vd.kvq_strftime(dt.date.today())


@pytest.mark.parametrize("value, want", [
    ('a\\b/c:d*e?f"g<h>i|j&k', "abcdefghijk"),
    ("x\ty\nz", "x\ty\nz"),
    ("cr\r\x85\x7f\x00end", "crend"),
    ("Rechnung März 2021.pdf", "Rechnung März 2021.pdf"),
    # Names that would address the folder itself or its parent get a placeholder.
    ("", "unbenannt"),
    ("/\\", "unbenannt"),
    ("..", "unbenannt"),
    ("./", "unbenannt"),
    (None, None),
    (42, 42),
    (b"a/b", b"a/b"),
])
def test_parse_filename(value, want):
    assert vd.parse_filename(value) == want


@pytest.mark.parametrize("value, want", [
    ('a\\b/c:"&', 'a\\b/c:"&'),
    ("a\rb\x1fc\td\n", "abc\td\n"),
    ("", ""),
    (None, None),
    (3, 3),
])
def test_parse_string(value, want):
    assert vd.parse_string(value) == want
