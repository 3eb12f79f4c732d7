"""Loading one document, as nearly every request handler does first, against
the bare cost of its statements in the same run.

The document: 40 index fields in two index tables (one of them a grid field
of three columns), 8 state fields, 3 links, 10 KB of full text and 50
history rows. It is loaded at ["base", "paths", "fields"] and at "complete".
The reference runs exactly the statements the load ran (recorded once)
through velkorn_proc.sql on the same connection, fetching all rows and
building no objects; the ratio says what the objects and the logic cost on
top of the database round trips.

    VK_MODULE_DIR=<build>/modules VK_DB_PORT=... /usr/bin/python3 server/proc/bench/bench_load.py
"""
import datetime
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

GDOCID, ARC = 4711, 100


def grid_text():
    g = vd.VelkornGridConfig()
    for i in range(3):
        c = vd.VelkornColumnConfig()
        c.name, c.fieldname, c.columntype = "Spalte %d" % i, "add_g%d" % i, 1 if i == 2 else 0
        g.columns.append(c)
    return velkorn_xml.object_to_xml(g)


def fill(db):
    x = db.execute
    cur = db.conn.cursor()
    x("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (%s, 'Rechnungen', 'rech')", (ARC,))
    x("INSERT INTO sys_user (userid, username, flags) VALUES (5, 'anna', 'enabled')")
    x("CREATE TABLE sys_docidx_1 LIKE sys_docidx_0")
    for s in range(1, 8):
        x("ALTER TABLE sys_doc ADD COLUMN docstate_%d BIGINT UNSIGNED NULL DEFAULT 0" % s)
    fields, values = [], {0: {}, 1: {}}
    for i in range(1, 41):
        table = i % 2
        if i == 40:
            fields.append((i, "add_%d" % i, "Tabelle", 13, None, grid_text(), 0))
            continue
        fields.append((i, "add_%d" % i, "Feld %d" % i, 2 if i % 5 == 0 else 0, "eins;zwei;drei", None, table))
        x("ALTER TABLE sys_docidx_%d ADD COLUMN add_%d VARCHAR(255) NULL" % (table, i))
        values[table]["add_%d" % i] = "Wert %d" % i
    for g in range(3):
        x("ALTER TABLE sys_docidx_1 ADD COLUMN add_g%d VARCHAR(1024) NULL" % g)
    values[1].update(add_g0="1;2;3;4", add_g1="a;b;c;d", add_g2="1.2.2020;2020-02-03;3.4.2021;")
    x("ALTER TABLE sys_docidx_0 ADD COLUMN add_40 BIGINT NULL")
    cur.executemany("INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, values_query,"
                    " indextableid) VALUES (%s, %s, %s, %s, %s, %s, %s)", fields)
    cur.executemany("INSERT INTO sys_addfieldxs (arcid, fieldid, pos, rights) VALUES (%s, %s, %s, 'read,write')",
                    [(ARC, f[0], f[0]) for f in fields])
    cur.executemany("INSERT INTO sys_statefields (stateid, displayname, bitmask, indexcolumnid, flags)"
                    " VALUES (%s, %s, %s, %s, 'enabled')", [(s, "Status %d" % s, 1 << s, s % 8) for s in range(1, 9)])
    cur.executemany("INSERT INTO sys_statefieldxs (arcid, fieldid, pos, rights) VALUES (%s, %s, %s, 'read')",
                    [(ARC, s, s) for s in range(1, 9)])
    x("INSERT INTO sys_doc (gdocid, arcid, userid, docdate, docname, docloc, oriloc, docstate_0) VALUES"
      " (%s, %s, 5, %s, 'Rechnung', 'C:\\\\Archiv\\\\rech\\\\4711.pdf', '', 6)",
      (GDOCID, ARC, datetime.datetime(2023, 1, 31)))
    for table, cols in values.items():
        names = ", ".join(cols)
        x("INSERT INTO sys_docidx_%d (gdocid, %s) VALUES (%%s, %s)" % (table, names, ", ".join(["%s"] * len(cols))),
          [GDOCID] + list(cols.values()))
    text = ("Seite eins mit Text.\n" * 250)[:5000] + "\f" + ("Seite zwei mit Text.\n" * 250)[:5000]
    x("INSERT INTO sys_doctxt (gdocid, doctxt, doctags, fieldtxt) VALUES (%s, %s, 'a\\nb\\nc', 'Wert 1')",
      (GDOCID, text))
    cur.executemany("INSERT INTO sys_doclink (gdocid, refname) VALUES (%s, %s)",
                    [(GDOCID, "Akte %d" % i) for i in range(3)])
    cur.executemany("INSERT INTO sys_history (gdocid, userid, tstamp, taskid, value1) VALUES (%s, 5, %s, %s, %s)",
                    [(GDOCID, datetime.datetime(2022, 1, 1) + datetime.timedelta(hours=i), 100 + i, "Wert %d" % i)
                     for i in range(50)])


class Recorder:
    """The connection of a load, keeping the statements it runs."""

    def __init__(self, real):
        self.real, self.statements = real, []

    def execute(self, st, *args, **kwargs):
        self.statements.append(st)
        return self.real.execute(st, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.real, name)


def timed(fns, repeat):
    """The median time of each of `fns`, called in turns (on a shared
    machine a load that comes and goes then weighs on both alike)."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, own in zip(fns, times):
            t = time.perf_counter()
            fn()
            own.append(time.perf_counter() - t)
    return [statistics.median(own) for own in times]


def bench_profile(db, folder):
    """The profile "bench" on the database, its connection and a processing
    object on it."""
    velkorn_baseobj.VelkornBaseCon.kvqpath = folder
    velkorn_baseobj.VelkornBaseCon.mypath = folder
    with open(os.path.join(folder, "bench.con"), "wb") as f:
        f.write(("[Server]\r\nVersion = 36\r\n[Connection]\r\nserver = %s\r\nPort = %d\r\nDB = %s\r\n"
                 % (vkdb.HOST, vkdb.PORT, db.name)).encode("cp1252"))
    cons = velkorn_proc.VelkornConnections("bench")
    con = cons.main
    con.user, con.password = vkdb.USER, vkdb.PASSWORD
    con.create_db_engine()
    conn = con.engine.connect()
    return cons, con, conn, velkorn_proc.VelkornDocProcessing(cons, _con_db={"bench": conn}, name="B")


def main():
    repeat = int(os.environ.get("VK_BENCH_REPEAT", "200"))
    db = vkdb.fresh_database(36, "bench_load")
    folder = tempfile.mkdtemp()
    try:
        fill(db)
        cons, con, conn, proc = bench_profile(db, folder)
        for level in (["base", "paths", "fields"], "complete"):
            recorder = Recorder(conn)
            # The document names its profile once loaded, and the later
            # steps read through that profile's entry: both are recorded.
            proc.db["main"] = proc.db["bench"] = recorder
            doc = vd.VelkornDocument()
            assert proc.load(doc, GDOCID, level) is True
            assert len(doc.fields) == 40 and doc.fields["add_40"].value.startswith("add_g0;add_g1;add_g2|")
            statements = recorder.statements
            proc.db["main"] = proc.db["bench"] = conn

            def ours():
                proc.load(vd.VelkornDocument(), GDOCID, level)

            def reference():
                for st in statements:
                    r = conn.execute(st)
                    if r.returns_rows:
                        r.fetchall()

            ours()
            reference()
            ours_t, ref_t = timed((ours, reference), repeat)
            print("load %s: %d statements, %.3f ms, statements alone %.3f ms, ratio %.2f"
                  % (level, len(statements), ours_t * 1000, ref_t * 1000, ours_t / ref_t))
        conn.close()
        con.dispose_engine()
    finally:
        db.drop()


if __name__ == "__main__":
    main()
