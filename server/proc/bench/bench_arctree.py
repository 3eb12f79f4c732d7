"""The archive tree of a user, as every client reads it after login, against a
plain Python reference in the same run.

The database: 200 nodes (a root, 19 stores, 180 archives), 80 index-field and
10 state-field definitions with rights rows in 50 archives, and a user in two
groups who holds rights on 150 archives through his own and his groups' rows.
The reference is a plain Python build of the same reads: the same statements
through velkorn_proc.sql (the missing ancestors a level at a time), each
definition's rights rows grouped by archive once, and for every node the
objects of velkorn_doc built from the rows (a field of its own per node,
with the node's rights entries).  The two
take turns (VK_BENCH_REPEAT times each, default 15) so that both see the
same load of the machine; the line gives the smallest and the median wall
time and CPU time of this thread (which depends less on the machine's other
work; the database's own work is not in it) and how many times faster
read_arctree is, by the smallest and by the median, with the load average.

    VK_MODULE_DIR=<build>/modules VK_DB_PORT=... /usr/bin/python3 server/proc/bench/bench_arctree.py
"""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.environ.get("VK_MODULE_DIR", os.path.join(ROOT, "build", "modules")))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import vkdb  # noqa: E402
import velkorn_baseobj  # noqa: E402
import velkorn_doc as vd  # noqa: E402
import velkorn_proc  # noqa: E402
import velkorn_xml  # noqa: E402
from velkorn_proc import sql  # noqa: E402

USER, GROUPS = 1, (10, 11)
FIELD_ARCHIVES = range(21, 71)        # the 50 archives with field rights


def grid_text():
    g = vd.VelkornGridConfig()
    for i in range(3):
        c = vd.VelkornColumnConfig()
        c.name, c.fieldname = "Spalte %d" % i, "add_g%d" % i
        g.columns.append(c)
    return velkorn_xml.object_to_xml(g)


def fill(db):
    cur = db.conn.cursor()
    arcs = [(1, 0, "Wurzel", 0)] + [(i, 1, "Ablage %d" % i, 0) for i in range(2, 21)] + \
           [(i, 2 + i % 19, "Archiv %d" % i, 1) for i in range(21, 201)]
    cur.executemany("INSERT INTO sys_arc (arcid, lgrid, arcname, `type`, tblname) VALUES (%s, %s, %s, %s, 't')",
                    arcs)
    xs = []
    for a in range(21, 201):
        if a % 6 == 0:
            continue                                   # 30 archives without rights
        xs.append((a, 0, GROUPS[a % 2], "list,read"))
        if a % 3 == 0:
            xs.append((a, USER, 0, "write,mail"))
    cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, %s)", xs)
    cur.execute("INSERT INTO sys_user (userid, username, flags) VALUES (%s, 'anna', 'enabled')", (USER,))
    cur.executemany("INSERT INTO sys_group (groupid, groupname) VALUES (%s, %s)", [(g, "g%d" % g) for g in GROUPS])
    cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (%s, %s)", [(g, USER) for g in GROUPS])
    grid = grid_text()
    fields = [(i, "add_%d" % i, "Feld %d" % i, 13 if i % 20 == 0 else 2, "eins;zwei;drei",
               grid if i % 20 == 0 else None, "Beschreibung") for i in range(1, 81)]
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, values_query,"
                    " description) VALUES (%s, %s, %s, %s, %s, %s, %s)", fields)
    fxs = []
    for f in range(1, 81):
        for a in FIELD_ARCHIVES:
            fxs.append((a, f, 0, GROUPS[(a + f) % 2], f, "read"))
            fxs.append((a, f, 0, 0, f, "read,write"))
            if (a + f) % 4 == 0:
                fxs.append((a, f, USER, 0, f, "modify"))
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)", fxs)
    cur.executemany("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid) VALUES (%s, %s, %s, 0)",
                    [(s, "Status %d" % s, 1 << s) for s in range(1, 11)])
    cur.executemany("INSERT INTO sys_statefieldxs (arcid, fieldid, userid, groupid, pos, rights)"
                    " VALUES (%s, %s, %s, %s, %s, %s)",
                    [(a, s, 0, GROUPS[1], s, "read") for s in range(1, 11) for a in FIELD_ARCHIVES])


# ------------------------------------------------------------------ the reference

def rows(conn, text, **params):
    return conn.execute(sql.Statement(text, params)).fetchall()


def membership(conn, uid):
    return [r[0] for r in rows(conn, "select distinct groupid from sys_groupuser where userid in (:u0) and groupid in"
                                     " (select groupid from sys_group where (flags & 2) = 0)", u0=uid)]


def in_clause(prefix, values, params):
    names = []
    for i, v in enumerate(values):
        params["%s%d" % (prefix, i)] = v
        names.append(":%s%d" % (prefix, i))
    return ", ".join(names)


def field_rights(conn, table, uid):
    groups = membership(conn, uid)
    params = {"uid": uid}
    text = "select xsid, arcid, fieldid, userid, groupid, pos, rights+0 from %s where fieldid <> 0" % table
    if groups:
        text += " and (userid = :uid or (userid = 0 and groupid in (%s)))" % in_clause("g", groups, params)
    else:
        text += " and userid = :uid and groupid = 0"
    by_field = {}
    for r in rows(conn, text, **params):
        by_field.setdefault(r[2], []).append(r)
    return by_field


def make_right(r):
    e = vd.VelkornFieldRight()
    e.rights = r[6] or 0
    e.arcid, e.fieldpos, e.userid, e.groupid = r[1], r[5], r[3], r[4]
    return e


def by_arc(rights_rows):
    """A definition's rights rows grouped by archive, in their order."""
    out = {}
    for x in rights_rows:
        out.setdefault(x[1], []).append(x)
    return out


def ref_addfields(conn, uid):
    """(make, rights rows by archive) per index field the user has rights on;
    make() builds the field from its row."""
    by_field = field_rights(conn, "sys_addfieldxs", uid)
    out, names = [], set()
    for r in rows(conn, "select addfieldid, fieldname, displayname, `type`, items, `mode`, options, checkprogram,"
                        " values_query, flags+0, indextableid, description from sys_addfields order by addfieldid"):
        if r[1] in names or r[0] not in by_field:
            continue

        def make(r=r):
            f = vd.VelkornAddfield()
            f.name, f.add, f.type, f.id, f.checkprogram, f.description, f.mode, f.options, f.values_query = \
                r[2], r[1], r[3], r[0], r[7], r[11], r[6], r[5], r[8]
            if f.type == 13:
                f.values_query = velkorn_xml.xml_to_object(f.values_query) if f.values_query else None
            f.indextableid = r[10]
            if r[4]:
                f.items.extend(r[4].split(";"))
            f.flags = r[9]
            return f
        names.add(r[1])
        out.append((make, by_arc(by_field[r[0]])))
    return out


def ref_statefields(conn, uid):
    by_field = field_rights(conn, "sys_statefieldxs", uid)
    out = []
    for r in rows(conn, "select stateid, displayname, bitmask, addfieldid, `function`, indexcolumnid"
                        " from sys_statefields order by stateid"):
        if r[0] not in by_field:
            continue

        def make(r=r):
            f = vd.VelkornStatefield()
            f.name, f.id, f.bitmask, f.addfieldid, f.func, f.indexcolumnid = r[1], r[0], r[2], r[3], r[4], r[5]
            return f
        out.append((make, by_arc(by_field[r[0]])))
    return out


def node(r, rights, uid):
    a = vd.VelkornArchive()
    a.id, a.lgrid, a.arcname, a.tblname, a.flags, a.enabled = r[0], r[4], r[5], r[6], r[7], r[7]
    a.backpic, a.icon, a.type, a.options, a.defdocname, a.storageid = r[8], r[9], r[10], r[11], r[12], r[13]
    a.rights = vd.VelkornRights()
    a.rights.rights = rights
    a.rights.userid = uid
    return a


def reference(conn, uid):
    u = rows(conn, "select userid, username, userpass, usermail, flags, displayname, `role` +0 from sys_user"
                   " where userid = :key and (flags & 1) = 1", key=uid)[0]
    groups = membership(conn, u[0]) or [0]
    params = {"uid": uid}
    text = ("select x.arcid, x.userid, x.groupid, x.rights+0, a.lgrid, a.arcname, a.tblname, a.flags, a.backpic,"
            " a.icon, a.`type`, a.options, a.defdocname, a.storageid from sys_arcxs x"
            " left join sys_arc a on x.arcid = a.arcid where (x.userid = :uid or (x.userid = 0 and x.groupid in (%s)))"
            " and (a.flags & 2) = 0 order by x.arcid" % in_clause("g", groups, params))
    out, by_id = [], {}
    for r in rows(conn, text, **params):
        rights = r[3] or 0
        if r[0] in by_id:
            by_id[r[0]].rights.rights = by_id[r[0]].rights.rights | rights
            continue
        by_id[r[0]] = node(r, rights, uid)
        out.append(by_id[r[0]])
    # the ancestors, read a level at a time, then connected nearest first
    found, asked = {}, set()
    level = [a.lgrid for a in out if a.lgrid and a.lgrid not in by_id]
    while level:
        level = [x for x in dict.fromkeys(level) if x not in asked and x not in by_id]
        asked.update(level)
        if not level:
            break
        params = {}
        text = ("select arcid, lgrid, arcname, tblname, flags, backpic, icon, `type`, options, defdocname, storageid"
                " from sys_arc where arcid in (%s)" % in_clause("a", level, params))
        level = []
        for r in rows(conn, text, **params):
            a = node((r[0], 0, 0, 0) + tuple(r[1:]), 0, None)
            a.rights = vd.VelkornRights()
            found[a.id] = a
            level.append(a.lgrid)
    i = 0
    while i < len(out):
        parent = out[i].lgrid
        while parent and parent not in by_id and parent in found:
            a = found[parent]
            out.append(a)
            by_id[a.id] = a
            parent = a.lgrid
        i += 1
    for defs, target in ((ref_addfields(conn, uid), "addfields"), (ref_statefields(conn, uid), "statefields")):
        for a in out:
            for make, arcs in defs:
                mine = arcs.get(a.id)
                if not mine:
                    continue
                c = make()
                c.rights = vd.VelkornFieldRights()
                c.rights.add([make_right(x) for x in mine])
                c.pos = mine[0][5]
                getattr(a, target).append(c)
    return out


# ------------------------------------------------------------------ run

def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def runs(fn, calls, count=3):
    """Time per call of `count` runs of `calls` calls: (fastest, median)."""
    fn()                                        # warm
    per = []
    for _ in range(count):
        t = time.perf_counter()
        for _ in range(calls):
            fn()
        per.append((time.perf_counter() - t) / calls)
    return min(per), statistics.median(per)


def shape(tree):
    return [(a.id, a.rights.rights, [(f.add, f.pos, len(f.rights)) for f in a.addfields],
             [(f.name, f.pos, len(f.rights)) for f in a.statefields]) for a in tree]


def in_turns(fns, repeat):
    """Wall and thread CPU times (ms) of each function, called in turns."""
    times = [([], []) for _ in fns]
    results = [None] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            w, c = time.perf_counter(), time.thread_time()
            results[i] = fn()
            times[i][1].append((time.thread_time() - c) * 1000)
            times[i][0].append((time.perf_counter() - w) * 1000)
    return times, results


def main():
    repeat = int(os.environ.get("VK_BENCH_REPEAT", "15"))
    db = vkdb.fresh_database(36, "bench_arctree")
    folder = tempfile.mkdtemp()
    try:
        fill(db)
        velkorn_baseobj.VelkornBaseCon.kvqpath = folder
        velkorn_baseobj.VelkornBaseCon.mypath = folder
        with open(os.path.join(folder, "bench.con"), "wb") as f:
            f.write(("[Server]\r\nVersion = 36\r\n[Connection]\r\nserver = %s\r\nPort = %d\r\nDB = %s\r\n"
                     % (vkdb.HOST, vkdb.PORT, db.name)).encode("cp1252"))
        con = velkorn_proc.VelkornCon("bench")
        con.user, con.password = vkdb.USER, vkdb.PASSWORD
        con.create_db_engine(bind_tables=False)
        conn = con.engine.connect()
        ours_fn, ref_fn = (lambda: con.read_arctree(conn, user=USER)), (lambda: reference(conn, USER))
        ours_fn(), ref_fn()  # warm-up: the statements' plans, the classes' first use
        ((ours_w, ours_c), (ref_w, ref_c)), (ours, ref) = in_turns((ours_fn, ref_fn), repeat)
        assert shape(ours) == shape(ref), "the reference builds another tree"
        copies = sum(len(a.addfields) + len(a.statefields) for a in ours)
        med = statistics.median
        print("read_arctree: %d nodes, %d field copies; load average %s"
              % (len(ours), copies, " ".join("%.1f" % x for x in os.getloadavg())))
        for what, o, r in (("wall", ours_w, ref_w), ("cpu", ours_c, ref_c)):
            print("  %-4s ms min / median: read_arctree %.1f / %.1f, reference %.1f / %.1f: %.1fx / %.1fx faster"
                  % (what, min(o), med(o), min(r), med(r), min(r) / min(o), med(r) / med(o)))
        conn.close()
        con.dispose_engine()
    finally:
        db.drop()


if __name__ == "__main__":
    main()
