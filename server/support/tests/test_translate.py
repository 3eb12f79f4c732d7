"""Translation set-up (kvqTranslate) and MyFormatter of velkorn_translate."""
import builtins
import logging
import subprocess
import sys

import pytest

import velkorn_translate as T

_MISSING = object()


@pytest.fixture(autouse=True)
def clean(monkeypatch):
    """Keeps the builtins "_" and the locale environment of each test apart."""
    saved = builtins.__dict__.get("_", _MISSING)
    for var in ("LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE", "velkorn-archiv"):
        monkeypatch.delenv(var, raising=False)
    yield
    if saved is _MISSING:
        builtins.__dict__.pop("_", None)
    else:
        builtins._ = saved


def set_locale(monkeypatch, name):
    monkeypatch.setenv("LC_ALL", name)


def catalogue(folder, lang, domain, messages):
    """Compiles a small .po file into <folder>/<lang>/LC_MESSAGES/<domain>.mo."""
    target = folder / lang / "LC_MESSAGES"
    target.mkdir(parents=True, exist_ok=True)
    po = target / (domain + ".po")
    lines = ['msgid ""', 'msgstr ""', '"Content-Type: text/plain; charset=UTF-8\\n"', ""]
    for msgid, msgstr in messages.items():
        lines += [f'msgid "{msgid}"', f'msgstr "{msgstr}"', ""]
    po.write_text("\n".join(lines), encoding="utf-8")
    subprocess.run(["msgfmt", "-o", str(target / (domain + ".mo")), str(po)], check=True)
    po.unlink()


def program(monkeypatch, folder, name="tool.exe"):
    folder.mkdir(parents=True, exist_ok=True)
    monkeypatch.setattr(sys, "argv", [str(folder / name)])


@pytest.fixture
def two_languages(archiv_dir, monkeypatch):
    loc = archiv_dir / "bin" / "locale"
    catalogue(loc, "de", "tool", {"Hallo": "Hallo (de)", "Dokument archiviert": "Dokument archiviert"})
    catalogue(loc, "en", "tool", {"Hallo": "Hello", "Dokument archiviert": "Document archived"})
    catalogue(loc, "en", "other", {"Hallo": "Hi from other"})
    (loc / "README").write_text("not a language")
    (loc / "it").mkdir()  # a language folder without a catalogue of the domain
    program(monkeypatch, archiv_dir / "bin")
    return loc


def test_languages_and_system_default(two_languages, monkeypatch):
    set_locale(monkeypatch, "de_DE.UTF-8")
    k = T.kvqTranslate()
    assert k.domain == "tool"
    assert set(k.trans) == {None, "de", "en"}
    assert k.trans[None] is k.trans["de"]
    assert _("Hallo") == "Hallo (de)"  # noqa: F821 (installed in builtins)
    assert _("Hallo", "en") == "Hello"  # noqa: F821
    assert _(x="Dokument archiviert", y="en") == "Document archived"  # noqa: F821
    assert _("Hallo", "fr") == "Hallo"  # noqa: F821
    assert _("Unbekannt") == "Unbekannt"  # noqa: F821
    assert builtins._.__self__ is k


def test_language_switch(two_languages, monkeypatch):
    set_locale(monkeypatch, "fr_FR.UTF-8")
    k = T.kvqTranslate()
    null = k.trans[None]
    assert _("Hallo") == "Hallo" and _("Hallo", "en") == "Hello"  # noqa: F821
    for key in ("xx", None):
        k.change_language(key)
        assert k.trans[None] is null
    assert _("Hallo") == "Hallo"  # noqa: F821
    k.change_language("de")
    assert _("Hallo") == "Hallo (de)"  # noqa: F821
    k.change_language("en")
    assert _("Hallo") == "Hello"  # noqa: F821
    assert k.trans["de"] is not k.trans["en"]


def test_language_switch_installs_the_function_anew(two_languages, monkeypatch):
    # The server keeps the translation of its line of every request for the
    # installed "_" object: a switch must give it another object, and must
    # leave a function that someone else installed in its place alone.
    set_locale(monkeypatch, "de_DE.UTF-8")
    k = T.kvqTranslate()
    before = builtins._
    k.change_language("en")
    assert builtins._ is not before and builtins._.__self__ is k
    assert _("Hallo") == "Hello"  # noqa: F821
    unchanged = builtins._
    k.change_language("xx")       # no such language: nothing changes
    assert builtins._ is unchanged

    def other(text, lang=None):
        return text
    builtins._ = other
    k.change_language("de")
    assert builtins._ is other


def test_given_domain(two_languages, monkeypatch):
    set_locale(monkeypatch, "en_GB")
    k = T.kvqTranslate("other")
    assert "domain" not in vars(k)
    assert set(k.trans) == {None, "en"}
    assert _("Hallo") == "Hi from other"  # noqa: F821


def test_second_object_takes_over(two_languages, monkeypatch):
    set_locale(monkeypatch, "fr_FR")
    first = T.kvqTranslate()
    second = T.kvqTranslate()
    first.change_language("en")
    assert _("Hallo") == "Hallo"  # noqa: F821
    second.change_language("de")
    assert _("Hallo") == "Hallo (de)"  # noqa: F821


# Where the catalogues are found.  Each place gets its own translation, so
# the loaded text tells which folder was chosen.
@pytest.mark.parametrize("env,progdir,cwd,expected", [
    # installation folder known: <inst>/bin/locale
    ("inst", "app/bin", "elsewhere", "inst/bin/locale"),
    # installation folder known but without bin/locale: ./locale
    ("empty-inst", "app/bin", "elsewhere", "elsewhere/locale"),
    # program folder is the working folder and ends in bin: <bin>/locale
    (None, "app/bin", "app/bin", "app/bin/locale"),
    # program folder is the working folder, not ending in bin: <prog>/bin/locale
    (None, "app", "app", "app/bin/locale"),
    # program started from another folder: ./locale
    (None, "app/bin", "elsewhere", "elsewhere/locale"),
])
def test_catalogue_folder_rules(tmp_path, monkeypatch, env, progdir, cwd, expected):
    set_locale(monkeypatch, "de_DE")
    places = ["inst/bin/locale", "app/bin/locale", "app/bin/bin/locale", "elsewhere/locale"]
    for place in places:
        catalogue(tmp_path / place, "de", "tool", {"Hallo": place})
    (tmp_path / "empty-inst" / "bin").mkdir(parents=True)
    if env:
        monkeypatch.setenv("velkorn-archiv", str(tmp_path / env))
    program(monkeypatch, tmp_path / progdir)
    (tmp_path / cwd).mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(tmp_path / cwd)
    T.kvqTranslate()
    assert _("Hallo") == expected  # noqa: F821


def test_folder_name_that_is_not_utf8(tmp_path, monkeypatch):
    # such a name reaches Python with surrogate escapes
    set_locale(monkeypatch, "de_DE")
    progdir = tmp_path / "app\udcff" / "bin"
    catalogue(progdir / "locale", "de", "tool", {"Hallo": "gefunden"})
    program(monkeypatch, progdir)
    monkeypatch.chdir(progdir)
    T.kvqTranslate()
    assert _("Hallo") == "gefunden"  # noqa: F821


def test_relative_program_path(tmp_path, monkeypatch):
    set_locale(monkeypatch, "de_DE")
    catalogue(tmp_path / "bin" / "locale", "de", "tool", {"Hallo": "relativ"})
    monkeypatch.chdir(tmp_path / "bin")
    monkeypatch.setattr(sys, "argv", ["tool"])
    k = T.kvqTranslate()
    assert k.domain == "tool" and _("Hallo") == "relativ"  # noqa: F821


def test_no_catalogues_gives_identity(tmp_path, monkeypatch):
    set_locale(monkeypatch, "de_DE")
    program(monkeypatch, tmp_path / "app" / "bin")
    monkeypatch.chdir(tmp_path)
    k = T.kvqTranslate()
    assert list(k.trans) == [None]
    text = "Dokument archiviert"
    assert _(text) is text  # noqa: F821


def failing_setups(tmp_path, monkeypatch, case):
    set_locale(monkeypatch, "de_DE")
    program(monkeypatch, tmp_path / "app" / "bin")
    monkeypatch.chdir(tmp_path)
    if case == "program folder missing":
        monkeypatch.setattr(sys, "argv", [str(tmp_path / "gone" / "tool.exe")])
        return OSError
    if case == "catalogue folder is a file":
        monkeypatch.setenv("velkorn-archiv", str(tmp_path / "inst"))
        (tmp_path / "inst" / "bin").mkdir(parents=True)
        (tmp_path / "inst" / "bin" / "locale").write_text("x")
        return OSError
    if case == "damaged catalogue":
        catalogue(tmp_path / "locale", "de", "tool", {"Hallo": "x"})
        (tmp_path / "locale" / "de" / "LC_MESSAGES" / "tool.mo").write_bytes(b"\0garbage")
        return OSError
    if case == "no default locale":
        return Exception
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["program folder missing", "catalogue folder is a file",
                                  "damaged catalogue", "no default locale"])
def test_failures_leave_previous_function(tmp_path, monkeypatch, case):
    if case == "no default locale":
        for var in ("LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"):
            monkeypatch.delenv(var, raising=False)
    earlier = lambda x, y=None: "earlier"  # noqa: E731
    builtins._ = earlier
    error = failing_setups(tmp_path, monkeypatch, case)
    if case == "no default locale":
        monkeypatch.delenv("LC_ALL")
    with pytest.raises(error):
        T.kvqTranslate()
    assert builtins._ is earlier


@pytest.mark.parametrize("fmt,datefmt", [
    (None, None),
    ("%(asctime)s %(levelname)-8s %(name)s: %(message)s", "%d.%m.%Y %H:%M"),
])
def test_formatter_is_the_standard_one(fmt, datefmt):
    try:
        raise ValueError("kaputt")
    except ValueError:
        exc = sys.exc_info()
    record = logging.LogRecord("Main.Test", logging.ERROR, __file__, 1, "Wert %s", ("ä",), exc)
    mine = T.MyFormatter(fmt, datefmt, encoding="utf-8")
    assert isinstance(mine, logging.Formatter)
    assert mine.format(record) == logging.Formatter(fmt, datefmt).format(record)
    assert T.MyFormatter(fmt=fmt, datefmt=datefmt).format(record) == mine.format(record)


def test_module_content():
    assert T.kvqTranslate.__bases__ == (object,)
    assert T.MyFormatter.__bases__ == (logging.Formatter,)
    assert T.kvqTranslate.__module__ == "velkorn_translate"
