"""kvqServerCore module set-up and its small helpers (needs the modules it
imports: velkorn_doc, velkorn_proc, velkorn_xml, velkorn_errors, ...)."""
import os
import re
import threading

import pytest


@pytest.fixture(scope="module")
def core():
    import kvqServerCore
    return kvqServerCore


def test_class_level_state_is_shared_and_distinct(core):
    W = core.VelkornWorkerThread
    locks = ["cachelock", "in_progresslock", "auditprooflock", "annolock", "gridfieldlock",
             "refreshlock", "altertablelock", "classifierlock"]
    assert len({id(getattr(W, n)) for n in locks}) == len(locks)
    assert core.VelkornSocketConnector.authlock is not core.VelkornLoginThread.authlock
    for cls in (core.VelkornLoginThread, W, core.VelkornSocketConnector, core.VelkornQueueCheck,
                core.VelkornDLMCheck):
        assert issubclass(cls, threading.Thread)
    assert W.log.name == "Main.VelkornWorkerThread"
    assert core.VelkornSocketConnector.log.name == "Main.VelkornSocket"
    assert core.thtiflibimported is True and core.thtiflib.Tiff
    assert core.KvqClassifier is None
    assert core.__version__ == "v3.6.2.0"
    assert "set_expired_for_archive" in W.handlers and "reqAuthenticate" not in W.handlers
    assert core.EC_FUNCTIONNOTFOUND == 3


def test_every_served_type_survives_the_type_setter(core):
    import velkorn_doc
    import velkorn_xml
    # what a client may send: the types the worker or the connector answers,
    # and the uploads the connector takes
    served = {r["name"] for r in core.request_types()
              if r["kind"] != "internal" and (r["handler"] != "none" or r["kind"] == "upload")}
    assert {"reqAuthenticate", "reqQueueCount", "reqSearch", "reqPredictClass"} <= served
    lost = []
    for t in sorted(served):
        r = velkorn_doc.kvqReq()
        r.reqtype = t
        sent = velkorn_xml.xml_to_object(velkorn_xml.create_xml_request(reqtype=t).decode("ascii"))
        if r.reqtype != t or sent.reqtype != t:
            lost.append(t)
    assert lost == []
    r = velkorn_doc.kvqReq()
    r.reqtype = "reqedit2"  # still exact names only
    assert r.reqtype is None


def test_the_request_table_and_its_readers_agree(core):
    import velkorn_doc
    rows = core.request_types()
    names = [r["name"] for r in rows]
    W = core.VelkornWorkerThread
    assert len(set(names)) == len(names), "a request type has two rows"
    # the vocabulary holds every row: a type missing there is lost on the way
    assert sorted(set(names) - set(velkorn_doc.REQTYPELIST)) == []
    # and has no request type without a row
    assert sorted(n for n in velkorn_doc.REQTYPELIST if n.startswith("req") and n not in names) == []
    # a worker row is served by the worker's method of its name, and the
    # worker has no request method without its row (it would never be reached)
    worker = {r["name"] for r in rows if r["handler"] == "worker"}
    assert W.handlers == worker
    assert sorted(n for n in worker if not callable(getattr(W, n, None))) == [], "rows without a handler"
    methods = {n for n in dir(W) if re.match(r"req[A-Z]|req(tif|img)", n) and callable(getattr(W, n))}
    assert sorted(methods - worker) == [], "handlers without a row"
    # jobs only the server queues need no session but never come from a client
    internal = [r for r in rows if r["kind"] == "internal"]
    assert internal and all(not r["session"] and not r["name"].startswith("req") for r in internal)
    # the connector answers its own types: none of them is a worker method
    assert sorted(r["name"] for r in rows if r["handler"] == "connector" and hasattr(W, r["name"])) == []


def test_tempdir_is_removed_also_after_an_error(core):
    with core.kvq_tempdir(prefix="kvq_ocr_") as a, core.kvq_tempdir(prefix="kvq_ocr_") as b:
        assert a != b and os.path.isdir(a) and os.path.basename(a).startswith("kvq_ocr_")
    assert not os.path.exists(a) and not os.path.exists(b)
    with pytest.raises(ValueError):
        with core.kvq_tempdir() as c:
            open(os.path.join(c, "f"), "w").close()
            raise ValueError("block failed")
    assert not os.path.exists(c)


def test_myfile_and_replacements(core, tmp_path):
    with pytest.raises(FileNotFoundError):
        core.MyFile(str(tmp_path / "missing"))
    p = tmp_path / "doc.tif"
    p.write_bytes(b"II*\x00")
    h = core.MyFile(str(p))
    assert h.filename == str(p) and h.file.read() == b"II*\x00"
    f = h.file
    del h
    assert f.closed
    assert re.sub(r"%d?", core.repl_percent, "a%b%d") == "a%%b%d"
    assert re.sub(r"\\\\?", core.repl_backslash, "a\\b\\\\c") == "a\\\\b\\\\c"
