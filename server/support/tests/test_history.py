"""History templates of velkorn_history."""
import collections
import re

import pytest

import velkorn_history as H

BUILT_IN = (set(range(0, 141)) | set(range(200, 252)) | set(range(300, 312))
            | set(range(400, 418)) | {899})


def fill(template, value1, value2, value3, translate=lambda t: t):
    """How a history reader fills a template: the placeholder count of the
    (translated) text picks the values; "leer" values are translated."""
    text = translate(template)
    values = [translate(v) if v == "leer" else v for v in (value1, value2, value3)]
    n = text.count("%s")
    return text % tuple(values[:n]) if 1 <= n <= 3 else text


def test_identity_function():
    text = "ein Text"
    assert H._(text) is text
    assert H._(x=text) is text
    obj = object()
    assert H._(obj) is obj
    for bad in ((), ("a", "b")):
        with pytest.raises(TypeError):
            H._(*bad)
    with pytest.raises(TypeError):
        H._(y="a")


def test_table_codes():
    assert type(H.HISTORY_MAP) is dict
    assert len(H.HISTORY_MAP) == 224
    assert set(H.HISTORY_MAP) == BUILT_IN
    assert min(H.HISTORY_MAP) == 0 and max(H.HISTORY_MAP) == 899
    for gap in (141, 199, 252, 299, 312, 399, 418, 898, 900):
        assert gap not in H.HISTORY_MAP
    assert all(type(k) is int and type(v) is str for k, v in H.HISTORY_MAP.items())


def test_templates_placeholders():
    counts = collections.Counter(t.count("%s") for t in H.HISTORY_MAP.values())
    assert counts == {0: 35, 1: 52, 2: 78, 3: 59}
    # "%s" is the only format sequence: every template formats cleanly
    for code, t in H.HISTORY_MAP.items():
        assert re.sub("%s", "", t).count("%") == 0, code
    quoted = {c for c, t in H.HISTORY_MAP.items() if '"' in t}
    assert quoted == {204, 215, 216, 217, 218, 219, 225, 227}


@pytest.mark.parametrize("code,text", [
    (0, "%s"),
    (4, "%s"),
    (7, "Dokument archiviert"),
    (12, "Das Dokument wurde überarbeitet (%s)"),
    (17, "Wiedervorlage angelegt: %s Termin: %s, Status: offen"),
    (86, "Neues Lager [%s] angelegt, Standard Dokumentennamenn %s"),
    (118, "Das Löschdatum für das Dokument %s vom %s für das Archiv [%s] wurde erreicht. "
          "Das Dokument wurde gelöscht"),
    (200, "Änderung am Dokument gespeichert"),
    (204, 'Das Dokument wurde abonniert, Kommentar = "%s"'),
    (215, 'Zusatzfeld %s von "%s" nach "%s" geändert'),
    (218, 'Schlagwörter auf "%s" geändert'),
    (241, "Das Dokument wurde per Drag & Drop lokal gespeichert"),
    (417, "Gruppenwiedervorlage %s mit Einer für Alle fertiggesetzt, Optionen = %s"),
    (899, "Letzter vordefinierter Eintrag"),
])
def test_exact_texts(code, text):
    assert H.HISTORY_MAP[code] == text


def test_dummy_and_public_names():
    assert H.dummy1 == "leer"
    ns = {}
    exec("from velkorn_history import *", ns)
    assert {n for n in ns if n != "__builtins__"} == {"dummy1", "HISTORY_MAP"}
    assert ns["HISTORY_MAP"] is H.HISTORY_MAP


@pytest.mark.parametrize("code,values,want", [
    (7, ("a", "b", "c"), "Dokument archiviert"),
    (204, ("wichtig", "", ""), 'Das Dokument wurde abonniert, Kommentar = "wichtig"'),
    (201, ("A", "B", "x"), "Das Dokument wurde von A nach B verschoben"),
    (118, ("12", "2024-01-02", "Rechnungen"),
     "Das Löschdatum für das Dokument 12 vom 2024-01-02 für das Archiv [Rechnungen] wurde "
     "erreicht. Das Dokument wurde gelöscht"),
    (115, ("leer", "", ""), "Das Löschdatum für das Dokument wurde auf empty gesetzt"),
])
def test_fill_rule(code, values, want):
    tr = {"leer": "empty"}.get
    assert fill(H.HISTORY_MAP[code], *values, translate=lambda t: tr(t, t)) == want


def test_every_template_fills_with_three_values():
    for code, t in H.HISTORY_MAP.items():
        out = fill(t, "v1", "v2", "v3")
        assert "%s" not in out, code


def test_profile_additions_are_shared():
    import importlib
    again = importlib.import_module("velkorn_history")
    assert again.HISTORY_MAP is H.HISTORY_MAP
    H.HISTORY_MAP[901] = "Eigener Eintrag %s"
    try:
        assert again.HISTORY_MAP[901] == "Eigener Eintrag %s"
    finally:
        del H.HISTORY_MAP[901]
