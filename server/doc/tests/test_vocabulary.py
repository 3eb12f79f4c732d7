import collections

import pytest

import velkorn_doc as vd


def names(mask, table):
    return ",".join(t for k, t in table.items() if mask & k == k)


@pytest.mark.parametrize("mask, text, role", [
    (2051, "list,read,aread", "Recherche"),
    (2050, "read,aread", "2050"),
    (0, "", "0"),
    (4194303, None, "4194303"),
    (2031615, None, "Admin"),
])
def test_arc_rights_naming(mask, text, role):
    if text is not None:
        assert names(mask, vd.RESOLVE_ARCRIGHTS) == text
    assert str(vd.RESOLVE_ROLE.get(mask, mask)) == role


def test_bits_and_roles():
    assert type(vd.RESOLVE_ARCRIGHTS) is collections.OrderedDict
    assert list(vd.RESOLVE_ARCRIGHTS) == [1 << i for i in range(22)]
    assert vd.RESOLVE_ARCRIGHTS[32768] == "wfbreak" and vd.RIGHT_WORKFLOWBREAK == 32768
    roles = [vd.ROLE_SEARCH, vd.ROLE_IMPORT, vd.ROLE_STANDARD, vd.ROLE_POWER, vd.ROLE_ADMIN]
    assert roles == [2051, 3271, 28159, 1896447, 2031615]
    assert list(vd.RESOLVE_ROLE) == roles
    admin_names = names(vd.ROLE_ADMIN, vd.RESOLVE_ARCRIGHTS).split(",")
    assert len(admin_names) == 20 and "logread" not in admin_names and "apmodify" not in admin_names
    assert vd.ROLE_STANDARD & ~2121728 == 3583
    assert list(vd.RESOLVE_FIELDRIGHTS.items()) == [(1, "read"), (2, "write"), (4, "modify")]


def test_field_vocabularies():
    assert vd.FIELD_TYPES[8] == "DECIMAL(15, 2)" and vd.FIELD_TYPES[1] == vd.FIELD_TYPES[12] == "DateTime"
    for t in (vd.RESOLVE_FIELDTYPE, vd.FIELD_TYPES, vd.FIELD_SIZES):
        assert list(t) == [0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14]
    assert vd.FIELD_SIZES[14] == 16386 and vd.FIELD_SIZES[5] == 38
    assert vd.RESOLVE_FIELDTYPE[7] == "Fließkomma" and vd.RESOLVE_FIELDTYPE[8] == "Währung"
    assert names(41, vd.FLAGS) == "enabled,admin,must_change_pass" and names(0, vd.FLAGS) == ""
    assert names(5, vd.FLAGS_GROUP) == "enabled,from_ad" and names(5, vd.FLAGS_FIELD) == "enabled,dlm"
    assert [vd.FLAG_ENABLED, vd.FLAG_MUST_CHANGE_PASSWORD] == [1, 32]
    assert list(vd.RESUB_OPTIONS) == [0, 1, 2, 4, 8, 64, 128, 256]
    assert vd.FIELD_OPTIONS[2] == "Verknüpfung"
    assert list(vd.DLM_INTERVALS.items())[0] == ("", "unkonfiguriert") and "x" not in vd.DLM_INTERVALS
    assert 0 not in vd.RESOLVE_FUNCTION and vd.RESOLVE_FUNCTION[5] == "Benutzer + Zeitstempel"
