import logging
import subprocess
import sys

import pytest

import velkorn_doc as vd

LOG_SCRIPT = r"""
import sys, logging
sys.path.insert(0, sys.argv[1])
import velkorn_doc, velkorn_doc as again
logging.getLogger('Main.kvqProc').warning('lost %s', 'file')
velkorn_doc.log.debug('hidden')
own = logging.getLogger('Main.Loud'); own.setLevel(logging.DEBUG); own.debug('shown')
velkorn_doc.addattr(velkorn_doc.VelkornUser(), 'x', 1)
try:
    raise ValueError('boom')
except ValueError:
    velkorn_doc.log.exception('failed')
print('handlers', len(logging.root.handlers), logging.root.level)
"""


def test_log_output_on_stdout():
    moddir = vd.__file__.rsplit("/", 1)[0]
    out = subprocess.run([sys.executable, "-c", LOG_SCRIPT, moddir], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert out[0] == "Main.kvqProc-WARNING:  lost file"
    assert out[1] == "Main.Loud-DEBUG:  shown"
    assert out[2] == "velkorn_doc-ERROR:  failed"
    assert out[3] == "Traceback (most recent call last):"
    assert "ValueError: boom" in out
    assert out[-1] == "handlers 1 30"


def test_my_formatter():
    f = vd.MyFormatter()
    assert isinstance(f, logging.Formatter) and f.encoding == "windows-1250"
    assert f._fmt == "%(message)s" and f.datefmt is None
    rec = logging.LogRecord("n", logging.INFO, "p", 1, "hi %s", ("x",), None)
    tmpl = "%(name)s:%(message)s"
    assert vd.MyFormatter(tmpl).format(rec) == logging.Formatter(tmpl).format(rec)

    class BytesBase(vd.MyFormatter):
        pass
    orig = logging.Formatter.formatException
    try:
        logging.Formatter.formatException = lambda self, ei: b"bad \x81 byte"
        assert vd.MyFormatter().formatException(None) == "bad \ufffd byte"
    finally:
        logging.Formatter.formatException = orig


def test_addattr():
    class Plain:
        @property
        def p(self):
            return self.__dict__.get("_p")

        @p.setter
        def p(self, v):
            self.__dict__["_p"] = v * 2
    o = Plain()
    assert vd.addattr(o, "a", 1) is o and o.a == 1
    assert vd.addattr(o, "p", 2) is o and o.__dict__["_p"] == 4   # not yet in the table: setter runs
    o.__dict__["p2"] = 0
    vd.addattr(o, "p2", 9)
    assert o.p2 == 9
    with pytest.raises(AttributeError):
        vd.addattr(5, "a", 1)
    with pytest.raises(TypeError):
        vd.addattr(Plain, "p", 1)


def test_get_ngrams():
    a = vd.get_ngrams("some text", 2, 4)
    b = vd.get_ngrams(txt="", from_n=5)
    assert a == [] and b == [] and a is not b
    a.append(1)
    assert vd.get_ngrams("x", 1) == []
    with pytest.raises(TypeError):
        vd.get_ngrams("x")


def run(ds, n):
    return [ds.next() for _ in range(n)]


@pytest.mark.parametrize("args, want", [
    ((1, 10), [1, 1, 1.1875]),
    ((1, 10, 3, 0), [1, 3.25, 10.0, 10.0]),
    ((1, 10, 3, -1), [2.5, 4.375, 10.0, 10.0]),
    ((10, 1, 3, 0), [10, 7.75, 1.0, 1.0]),
    ((1, 10, 1, 0), [1, 1, 1]),
    ((1, 10, 2, 2), [1, 1, 1, 10.0, 10.0]),
    ((5, 5, 3, 0), [5, 5.0, 5.0]),
])
def test_dynamic_sleeptime_values(args, want):
    got = run(vd.DynamicSleeptime(*args), len(want))
    assert got == pytest.approx(want)
    assert [type(x) for x in got] == [type(x) for x in want]


def test_dynamic_sleeptime_defaults_reset_and_errors():
    ds = vd.DynamicSleeptime(1, 10)
    vals = run(ds, 27)
    assert vals[9] == pytest.approx(2.6324, abs=1e-4) and vals[19] == pytest.approx(5.4292, abs=1e-4)
    assert vals[24] == pytest.approx(7.9378, abs=1e-4) and vals[25:] == [10.0, 10.0]
    assert ds.min() == 1 and ds._iter_() is ds
    ds.reset()
    assert run(ds, 27) == vals
    assert list(vd.DynamicSleeptime(1, 2).__dict__) == [
        "_DynamicSleeptime__" + n for n in ("delay", "qs", "n", "initmin", "min", "max")]
    assert len(vd.DynamicSleeptime(1, 2)._DynamicSleeptime__qs) == 26
    for bad in (dict(steps=2.0), dict(delay=1.5)):
        with pytest.raises(TypeError):
            vd.DynamicSleeptime(1, 2, **bad)
    broken = vd.DynamicSleeptime("a", "b", 3, 0)
    assert broken.next() == "a"
    with pytest.raises(TypeError):
        broken.next()
    assert broken._DynamicSleeptime__n == 1 and broken._DynamicSleeptime__min == "a"
    assert vd.DynamicSleeptime.version == "v3.6.2"
