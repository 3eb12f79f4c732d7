"""Storing index values, as the field-saving request does for a selection of
documents, and saving a changed document, against the bare cost of their
statements in the same run.

save_addfield stores one field for 1,000 documents (one existence query, one
update of the existing rows). write saves the document of bench_load.py with all 40 index fields
changed over two index tables (one a grid field of three columns). The
reference runs exactly the statements that the call ran (recorded once)
through velkorn_proc.sql on the same connection; the ratio says what the
logic costs on top of the database round trips.

    VK_MODULE_DIR=<build>/modules VK_DB_PORT=... /usr/bin/python3 server/proc/bench/bench_docwrite.py
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_load import GDOCID, Recorder, bench_profile, fill, timed, vd, vkdb  # noqa: E402


def replay(conn, statements):
    def run():
        for st in statements:
            r = conn.execute(st)
            if r.returns_rows:
                r.fetchall()
    return run


def main():
    repeat = int(os.environ.get("VK_BENCH_REPEAT", "50"))
    db = vkdb.fresh_database(36, "bench_docwrite")
    folder = tempfile.mkdtemp()
    try:
        fill(db)
        ids = list(range(10000, 11000))
        cons, con, conn, proc = bench_profile(db, folder)

        field = vd.VelkornAddfield()
        field.id, field.name, field.value, field.modified = 1, "Feld 1", "Neu", True
        assert proc.save_addfield(field, ids) is True     # rows made; later calls update them
        recorder = Recorder(conn)
        proc.db["main"] = recorder
        assert proc.save_addfield(field, ids) is True
        statements = recorder.statements
        proc.db["main"] = conn

        def ours_field():
            proc.save_addfield(field, ids)

        ours_t, ref_t = timed(ours_field, repeat), timed(replay(conn, statements), repeat)
        print("save_addfield 1000 documents: %d statements, %.3f ms, statements alone %.3f ms, ratio %.2f"
              % (len(statements), ours_t * 1000, ref_t * 1000, ours_t / ref_t))

        doc = vd.VelkornDocument()
        assert proc.load(doc, GDOCID, ["base", "paths", "fields"]) is True
        for i, f in enumerate(doc.fields.values()):
            if f.type != 13:
                f.value = "Wert %d neu" % i

        def changed():
            for f in doc.fields.values():
                f.modified = True

        changed()
        recorder = Recorder(conn)
        proc.db["main"] = proc.db["bench"] = recorder
        assert proc.write(doc) is True
        statements = recorder.statements
        proc.db["main"] = proc.db["bench"] = conn

        def ours_write():
            changed()
            proc.write(doc)

        ours_t, ref_t = timed(ours_write, repeat), timed(replay(conn, statements), repeat)
        print("write 40 changed fields: %d statements, %.3f ms, statements alone %.3f ms, ratio %.2f"
              % (len(statements), ours_t * 1000, ref_t * 1000, ours_t / ref_t))
        conn.close()
        con.dispose_engine()
    finally:
        db.drop()


if __name__ == "__main__":
    main()
