import io

import pytest

import velkorn_doc as vd

FF = "\f"


def ftx(*pages, encoding=None):
    f = vd.VelkornFulltext()
    if encoding:
        f.encoding = encoding
    for p in pages:
        f.append(p)
    return f


def texts(f):
    return [f[i] for i in range(len(f))]


def test_new_object():
    f = vd.VelkornFulltext()
    assert list(f.__dict__) == ["_ftx", "_VelkornFulltext__text", "_VelkornFulltext__encoding"]
    assert f.text == "" and f.pages == len(f) == 0 and f.is_empty and not f
    assert list(f) == [] and f.count("a") == 0 and f.find_all("a") == []
    assert f.encoding == "utf-8"


@pytest.mark.parametrize("value, pages", [
    ("a" + FF + "b" + FF, ["a", "b", ""]),
    ("", [""]),
    ("one page", ["one page"]),
    (FF, ["", ""]),
])
def test_text_splits_at_form_feeds_and_reads_back(value, pages):
    f = vd.VelkornFulltext()
    f.text = value
    assert texts(f) == pages and list(f) == pages and f.text == value
    for s in f._ftx:
        assert type(s) is io.BytesIO and s.tell() == len(s.getvalue())
    assert f.is_empty == all(p == "" for p in pages)


def test_text_set_adds_to_existing_pages():
    f = vd.VelkornFulltext()
    f.text = "a"
    f.text = "b" + FF + "c"
    assert texts(f) == ["a", "b", "c"]


@pytest.mark.parametrize("op, args, pages", [
    ("append", ("x" + FF + "y",), ["a", "b", "x", "y"]),
    ("setitem", (0, "x" + FF + "y"), ["x", "y", "b"]),
    ("setitem", (1, "z"), ["a", "z"]),
    ("insert", (0, "x" + FF + "y"), ["x", "y", "a", "b"]),
    ("insert", (2, "end"), ["a", "b", "end"]),
    ("delete", (0,), ["b"]),
    ("delitem", (1,), ["a"]),
])
def test_page_operations(op, args, pages):
    f = ftx("a", "b")
    if op == "setitem":
        f[args[0]] = args[1]
    elif op == "delitem":
        del f[args[0]]
    else:
        getattr(f, op)(*args)
    assert texts(f) == pages


def test_deleted_page_stream_is_closed_and_clear_closes_all():
    f = ftx("a", "b", "c")
    first = f._ftx[0]
    f.delete(0)
    assert first.closed
    rest = list(f._ftx)
    f.clear()
    assert all(s.closed for s in rest) and f.pages == 0 and f._ftx is not rest


@pytest.mark.parametrize("call", [
    lambda f: f[2], lambda f: f[-1], lambda f: f.delete(2), lambda f: f.insert(3, "x"),
    lambda f: f.__setitem__(2, "x"), lambda f: f.insert(-1, "x"),
])
def test_index_out_of_range(call):
    f = ftx("a", "b")
    with pytest.raises(IndexError) as e:
        call(f)
    assert str(e.value) == "" and texts(f) == ["a", "b"]


@pytest.mark.parametrize("index", [True, 1.0, "1", slice(0, 1), None])
def test_index_of_wrong_type(index):
    f = ftx("a", "b")
    for call in (lambda: f[index], lambda: f.delete(index), lambda: f.insert(index, "x"),
                 lambda: f.__setitem__(index, "x")):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == ""
    assert texts(f) == ["a", "b"]


@pytest.mark.parametrize("value", [5, b"bytes", None])
def test_non_text_values_change_nothing(value):
    f = ftx("a")
    for call in (lambda: f.append(value), lambda: f.insert(0, value),
                 lambda: f.__setitem__(0, value)):
        with pytest.raises((TypeError, AttributeError)):
            call()
    assert texts(f) == ["a"]


def test_encoding_replaces_unencodable_characters_and_is_fixed_by_the_pages():
    f = ftx("Grüße € 1", encoding="latin-1")
    assert f[0] == "Grüße ? 1" and f._ftx[0].getvalue() == "Grüße ? 1".encode("latin-1")
    f.encoding = "utf-8"
    assert f.encoding == "latin-1"
    f.clear()
    f.encoding = "utf-8"
    assert f.encoding == "utf-8"


def test_unknown_encoding_fails_writes_before_storing():
    f = vd.VelkornFulltext()
    f.encoding = "no-such-codec"
    with pytest.raises(LookupError):
        f.text = "a"
    assert f.pages == 0


def test_undecodable_page_fails_reads_but_is_skipped_by_iteration():
    f = ftx("a", "b", "c")
    f._ftx[1] = io.BytesIO(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        f[1]
    with pytest.raises(UnicodeDecodeError):
        f.text
    with pytest.raises(UnicodeDecodeError):
        f.count("a")
    assert list(f) == ["a", "c"]
    f._ftx[1].close()
    assert list(f) == ["a", "c"]


@pytest.mark.parametrize("pages, value, count, found", [
    (["aaaa"], "aa", 2, [(0, 0), (0, 1)]),
    (["aaa"], "aa", 1, [(0, 0)]),
    (["abc"], "", 4, [(0, 0), (0, 1), (0, 2), (0, 3)]),
    (["xa", "ax", "Ab"], "a", 2, [(0, 1), (1, 0)]),
    (["a" + "b", "b"], "ab", 1, [(0, 0)]),            # never across pages
    (["Rechnung Rechnung", "", "Rechnung"], "Rechnung", 3, [(0, 0), (0, 9), (2, 0)]),
])
def test_count_and_find_all(pages, value, count, found):
    f = ftx(*pages)
    assert f.count(value) == count and f.find_all(value) == found


def test_count_of_non_text():
    with pytest.raises(TypeError):
        ftx("a").count(5)
    with pytest.raises(TypeError):
        ftx("a").find_all(None)
    assert vd.VelkornFulltext().count(5) == 0


def test_is_empty_follows_stream_positions():
    f = ftx("", "")
    assert f.is_empty
    f.append("x")
    assert not f.is_empty
