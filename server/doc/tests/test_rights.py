import pytest

import velkorn_doc as vd

FLAGS = ["list", "read", "modify", "write", "mail", "docprint", "link", "docimport", "history",
         "move", "awrite", "aread", "amodify", "apwrite", "apread", "workflowbreak", "logread",
         "admin", "delete", "export", "revsave", "apmodify"]


def flags_of(r):
    return [f for f in FLAGS if getattr(r, f)]


def test_new_rights_object():
    a, b = vd.VelkornRights(), vd.VelkornRights()
    keys = list(a.__dict__)
    assert keys[:7] == ["_VelkornRights__" + n for n in
                        ("user", "group", "userid", "groupid", "arcid", "gdocid", "rights")]
    assert keys[7:29] == ["_VelkornRights__" + f for f in FLAGS]
    assert keys[29:] == ["modified", "deleted", "userlist", "grouplist", "arctempid"]
    assert a.rights == 0 and flags_of(a) == []
    assert a.userlist is not b.userlist
    assert str(a) == "VelkornRights Mask None Arcid None Gdocid None User None Group None\n[]"


@pytest.mark.parametrize("value, flags, stored, packed", [
    (3, ["list", "read"], 3, 3),
    (-1, FLAGS, -1, 4194303),
    (4194309, ["list", "modify"], 4194309, 5),
    (True, ["list"], True, 1),
    (0, [], 0, 0),
    (2097152 | 65536, ["logread", "apmodify"], 2162688, 2162688),
])
def test_rights_split(value, flags, stored, packed):
    r = vd.VelkornRights()
    r.read = True
    r.rights = value
    assert flags_of(r) == flags
    assert r._VelkornRights__rights is stored or r._VelkornRights__rights == stored
    assert type(r._VelkornRights__rights) is type(value)
    assert r.rights == packed


@pytest.mark.parametrize("bad", ["3", None, 3.0, [1]])
def test_rights_split_refuses_non_integers_after_clearing(bad):
    r = vd.VelkornRights()
    r.rights = 6
    with pytest.raises(TypeError):
        r.rights = bad
    assert flags_of(r) == [] and r._VelkornRights__rights == 6


def test_rights_setter_without_a_value_clears_the_flags():
    r = vd.VelkornRights()
    r.rights = 6
    with pytest.raises(IndexError):
        r.set_rights()
    assert flags_of(r) == [] and r._VelkornRights__rights == 6


class Odd:
    # refuses AND with the bit of "docprint": the flags after it stay cleared
    def __and__(self, bit):
        if bit == 32:
            raise TypeError("no")
        return bit


def test_rights_split_stops_at_a_refused_bit_and_keeps_a_subclass_clear():
    r = vd.VelkornRights()
    r.rights = -1
    with pytest.raises(TypeError):
        r.rights = Odd()
    assert flags_of(r) == FLAGS[:5] and r._VelkornRights__rights == -1

    class Own(vd.VelkornRights):
        def _clear_rights(self):
            calls.append(self.rights)
            super()._clear_rights()

    calls = []
    o = Own()
    o.rights = 3
    o.rights = 4
    assert calls == [0, 3] and flags_of(o) == ["modify"]


def test_flag_setters_refresh_stored_mask():
    r = vd.VelkornRights()
    r.read = True
    assert r._VelkornRights__rights == 2
    assert str(r).endswith("\n['read']") and "Mask 2 " in str(r)
    r.apmodify = "False"            # any non-empty text is true
    assert r._VelkornRights__rights == 2097154
    r.apmodify = ""
    r.read = 0
    assert r._VelkornRights__rights == 0
    r._VelkornRights__rights = 6
    r._clear_rights()
    assert r.rights == 0 and r._VelkornRights__rights == 6
    with pytest.raises(IndexError):
        r.set_read()


def test_rights_write_once_slots():
    r = vd.VelkornRights()
    for v in (True, 5.0, "5"):
        r.userid = v
    assert r.userid is None
    r.userid, r.userid = 5, 7
    r.arcid = -3
    assert (r.userid, r.arcid, r.groupid) == (5, -3, None)
    u1, u2, g = vd.VelkornUser(), vd.VelkornUser(), vd.VelkornGroup()
    r.user = g
    assert r.user is None
    r.user = u1
    r.user = u2
    r.group = g
    assert r.user is u1 and r.group is g and r.groupid is None

    class SubUser(vd.VelkornUser):
        pass
    q = vd.VelkornRights()
    q.user = SubUser()
    assert q.user is None


def test_rights_merge_as_readers_do():
    merged = vd.VelkornRights()
    for mask in (3, 4):
        part = vd.VelkornRights()
        part.rights = mask
        merged.rights = merged.rights | part.rights
    assert flags_of(merged) == ["list", "read", "modify"] and merged._VelkornRights__rights == 7


# ---- field right ----

def test_new_field_right():
    f = vd.VelkornFieldRight()
    assert list(f.__dict__) == ["_VelkornFieldRight__" + n for n in (
        "userid", "groupid", "user", "group", "arcid", "gdocid", "fieldid", "fieldpos", "rights",
        "read", "write", "modify")] + ["modified", "deleted"]
    assert (f.userid, f.groupid, f.rights, f._VelkornFieldRight__rights) == (0, 0, 0, None)
    assert str(f) == "VelkornFieldRight(rights None arcid None fieldid None user None group None [])"


@pytest.mark.parametrize("value, flags, stored, packed", [
    ({"read", "write"}, (True, True, False), 2, 3),
    ("readwrite", (True, True, False), 2, 3),
    ({"modify", "other"}, (False, False, True), 4, 4),
    ("", (False, False, False), 0, 0),
    (set(), (False, False, False), 0, 0),
    (12, (False, False, True), 12, 4),
    (-1, (True, True, True), -1, 7),
    (True, (True, False, False), True, 1),
    (6, (False, True, True), 6, 6),
])
def test_field_right_split(value, flags, stored, packed):
    f = vd.VelkornFieldRight()
    f.rights = value
    assert (f.read, f.write, f.modify) == flags
    assert f._VelkornFieldRight__rights == stored
    assert type(f._VelkornFieldRight__rights) is type(stored)
    assert f.rights == packed


@pytest.mark.parametrize("bad", [["read"], None, 2.0, ("read",), frozenset({"read"})])
def test_field_right_split_refuses(bad):
    f = vd.VelkornFieldRight()
    f.rights = 7
    with pytest.raises(TypeError):
        f.rights = bad
    assert (f.read, f.write, f.modify, f._VelkornFieldRight__rights) == (False, False, False, 0)


def test_field_right_flags_and_text():
    f = vd.VelkornFieldRight()
    f.rights = 5
    f.write = True
    assert f._VelkornFieldRight__rights == 7
    f.arcid = 12
    assert str(f) == ("VelkornFieldRight(rights 7 arcid 12 fieldid None user None group None "
                      "['read', 'modify', 'write'])")
    u = vd.VelkornUser()
    u.name = "anna"
    f.user = u
    assert "user anna group None" in str(f)
    g = vd.VelkornFieldRight()
    g.rights = {"write", "read"}
    assert str(g).endswith("['read', 'write'])")


def test_field_right_write_once():
    f = vd.VelkornFieldRight()
    f.arcid, f.arcid = 3, 4
    assert f.arcid == 3
    g = vd.VelkornFieldRight()
    for v in (True, "3", 3.0):
        g.arcid = v
    assert g.arcid is None
    f.userid = 0
    f.userid = 5
    f.userid = 6
    assert f.userid == 5
    h = vd.VelkornFieldRight()
    h._VelkornFieldRight__userid = None
    h.userid = 0
    assert h.userid == 0
    h.userid = 5
    assert h.userid == 5
    h.user = vd.VelkornGroup()
    assert h.user is None


# ---- collection ----

def right(arcid, userid=None, groupid=None, user_obj_id=None):
    r = vd.VelkornFieldRight()
    r.arcid = arcid
    if userid is not None:
        r.userid = userid
    if groupid is not None:
        r.groupid = groupid
    if user_obj_id is not None:
        u = vd.VelkornUser()
        u.id = user_obj_id
        r.user = u
    return r


@pytest.fixture
def four():
    r1, r2, r3, r4 = right(7, userid=5), right(7, user_obj_id=5), right(7, groupid=9), right(8, userid=5)
    c = vd.VelkornFieldRights()
    for r in (r1, r2, r3, r4):
        c.add(r)
    return c, (r1, r2, r3, r4)


@pytest.mark.parametrize("kwargs, want", [
    (dict(arcid=7, userid=5), [0, 1]),
    (dict(arcid=7, userid=5, groupid=9), [0, 1]),
    (dict(arcid=7, groupid=9), [2]),
    (dict(arcid=7), [0, 1, 2]),
    (dict(arcid=8), [3]),
    (dict(arcid=7, userid=6), []),
])
def test_get_right(four, kwargs, want):
    c, rs = four
    got = c.get_right(**kwargs)
    assert type(got) is list and got == [rs[i] for i in want]


def test_get_right_without_archive_is_the_held_list(four):
    c, rs = four
    assert c.get_right() is c._rights and len(c) == 4
    assert vd.VelkornFieldRights().get_right(7, 5) == []


def test_collection_add_and_index_rules():
    c = vd.VelkornFieldRights()
    assert str(c) == "VelkornFieldRights()"
    a, b = vd.VelkornFieldRight(), vd.VelkornFieldRight()
    c.add([a, "x", None, b, [a]])
    c.add((a,))
    assert list(c) == [a, b]
    c.add(a)
    assert c[2] is a
    c[3] = b              # the length itself is accepted, the value appended
    c[0] = a              # never replaces
    assert len(c) == 5 and c[4] is a and c[0] is a
    for bad, err in ((6, IndexError), (-1, IndexError), (True, TypeError), ("1", TypeError)):
        with pytest.raises(err):
            c[bad] = a
    for bad, err in ((5, IndexError), (-1, IndexError), (1.0, TypeError)):
        with pytest.raises(err):
            c[bad]
    del c[1]
    assert len(c) == 4 and [x is a for x in c] == [True, True, False, True]
    assert str(c).startswith("VelkornFieldRights(VelkornFieldRight(rights None")


def test_a_dropped_collection_lets_go_of_its_rights_or_runs_a_replaced_del(monkeypatch):
    """Going away, a collection empties its list, shared or not, as its
    __del__ does; a __del__ put on the class, or a subclass's, runs
    instead."""
    a = vd.VelkornFieldRight()
    c = vd.VelkornFieldRights()
    c.add(a)
    held = c._rights
    vd.VelkornFieldRights.__del__(c)
    assert len(c) == 0 and held == [a] and c._rights is not held
    del c
    seen = []

    class Own(vd.VelkornFieldRights):
        def __del__(self):
            seen.append(("own", len(self)))

    o = Own()
    o.add(a)
    del o
    monkeypatch.setattr(vd.VelkornFieldRights, "__del__", lambda self: seen.append(("class", len(self))))
    c = vd.VelkornFieldRights()
    c.add([a, vd.VelkornFieldRight()])
    del c
    assert seen == [("own", 1), ("class", 2)]
