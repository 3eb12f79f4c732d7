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
    # what a client may send: the worker's requests and those the connector serves
    served = {t for t in core.VelkornWorkerThread.handlers if t.startswith("req")} | {
        "reqAuthenticate", "reqHeartBeat", "reqQueueCount", "reqDisconnectUser", "reqPredictClass"}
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


def test_every_handler_is_a_known_request_type(core):
    import velkorn_doc
    # the vocabulary keeps its own list of names: a handler missing there
    # serves requests that lose their type on the way
    missing = sorted(set(core.VelkornWorkerThread.handlers) - set(velkorn_doc.REQTYPELIST))
    assert missing == []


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
