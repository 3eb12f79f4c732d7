"""The memory of the workers' own renderings under `job_memory`, through the
running server (several processes, TLS): a small page renders, a document
whose headers announce more than the bound is refused at once with the
request's rendering error and the server goes on, and jobs on several
processes together never hold more than the bound (counted in the store of
the processes: while one job holds it, the others are refused wherever they
run)."""
import io
import re
import threading
import time

import pytest
from PIL import Image

import vkdb
from imagekit import huge_png, pdf_bytes, slow_pdf
from serverkit import (Server, Session, add_users, home_fixture, make_certs, mods_fixture, read_answer,
                       set_up_storage, write_profile)

db36 = vkdb.database_fixture(36)
mods = mods_fixture()
home = home_fixture("rendermemory", "store/Bilder Ärger")
USERS = {1: ("admin", "pw-rm-admin")}
REFUSED = "Speicher der Aufträge (job_memory) belegt, Rendern abgewiesen"
TIMED_OUT = "Fehler beim Erstellen der Voransicht: rendering took longer than 3 s"
# One job of a few pixels takes 17 MiB (the job program and its document),
# so 32 MiB hold one job at a time and refuse a page of 9 million pixels.
SETTINGS = ("job_memory=33554432", "render_timeout=3", "max_jobs_per_user=16")


def small_png():
    out = io.BytesIO()
    Image.new("RGB", (64, 48), (200, 30, 90)).save(out, "PNG")
    return out.getvalue()


DOCS = {  # gdocid: (title, file name, bytes)
    30: ("Übersicht klein", "Übersicht klein.png", small_png()),
    31: ("Größer als erlaubt 大きい", "Größer.png", huge_png(3000, 3000)),     # 9 Mpx in a few bytes
    32: ("Langsam 遅い", "Langsam 遅い.pdf", slow_pdf()),                     # a small page drawn for hours
    33: ("Breit Ökonomie", "Breit Ökonomie.pdf", pdf_bytes(1, 2000, 2000)),  # 4 Mpx at 72 dpi
}


@pytest.fixture(scope="module")
def server(mods, db36, home):
    (home / "renderer.cfg").write_text("[renderer]\ntempdir=%s\npdf_dpi=72\n" % (home / "store"))
    make_certs(str(home))
    add_users(db36, USERS)
    db36.execute("DELETE FROM sys_doc")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, rights) VALUES (10, 1, 'list,read,modify')")
    folder = home / "store" / "Bilder Ärger"
    for gdocid, (title, name, data) in DOCS.items():
        (folder / name).write_bytes(data)
        db36.execute("INSERT INTO sys_doc (gdocid, arcid, docname, docloc) VALUES (%s, 10, %s, %s)",
                     (gdocid, title, "%velkorn-archiv%\\store\\Bilder Ärger\\" + name))
    set_up_storage(home / "store")
    path = write_profile(mods, str(home), db36)
    with open(path, "a") as f:
        f.write("[Scripts]\nstorages=%s\n" % (home / "store"))
    s = Server(mods, str(home), path, workers=2, remote_renderer=False, settings=SETTINGS)
    assert s.tls
    yield s
    s.stop()


@pytest.fixture(scope="module")
def admin(server):
    s = Session(server, *USERS[1])
    yield s
    s.close()


def ask(session, reqtype, gdocid, **kw):
    session.send(reqtype, gdocid=gdocid, **kw)
    return read_answer(session.mods, session.c.sock, timeout=60)


def lines(log, text):
    """The processes (their tags) of the log lines that say `text`, in order."""
    return re.findall(r" (P\d+) [^\n]*" + re.escape(text), log)


def test_a_job_beyond_the_bound_is_refused_at_once_and_the_server_goes_on(server, admin):
    start_of_log = len(server.log())
    cases = [  # request, document, parameter, answer, its data
        ("reqImg", 30, None, "respImg", b"\x89PNG"),
        ("reqImg", 31, {"page": 0, "imgtype": "png", "forcerendering": True}, "respDocError", None),
        ("reqimglocal", 31, {"imgtype": "jpg"}, "respDocError", None),
        ("reqTif", 33, None, "respDocError", b""),
        ("reqtiflocal", 33, {"ievlayer": 0}, "respDocError", b""),
        ("reqImg", 30, {"page": 0, "imgtype": "jpg", "forcerendering": True}, "respImg", b"\xff\xd8\xff"),
        ("reqTif", 30, {"ievlayer": None}, "respTif", b"II*\x00"),     # a PNG goes out as a TIFF
        ("reqImg", 33, {"page": 0, "forcerendering": True}, "respDocError", None),
    ]
    for reqtype, gdocid, param, want, data in cases:
        kw = {"parameter": param} if param is not None else {}
        start = time.time()
        head, got = ask(admin, reqtype, gdocid, **kw)
        took = time.time() - start
        assert head.reqtype == want, (reqtype, gdocid, param, head.reqtype, head.data)
        if data is not None:
            assert got[:len(data)] == data and (not data or int(head.datalen) == len(got)), (reqtype, gdocid)
        if want == "respDocError":
            assert took < 2, (reqtype, gdocid, took)   # refused before a job started, not after 3 s
    log = server.log()[start_of_log:]
    assert len(lines(log, REFUSED)) == 5, log[-3000:]
    assert "rendering took longer" not in log
    # the server goes on: the memory was given back
    head, _ = ask(admin, "reqImg", 30, parameter={"page": 0, "forcerendering": True})
    assert head.reqtype == "respImg"


def test_jobs_on_several_processes_together_stay_within_the_bound(server, admin):
    """Four slow renderings at once on connections that each process serves:
    the one that started holds the bound until its time-out, the others are
    refused at once wherever they run; then a new job fits again."""
    start_of_log = len(server.log())
    clients = [server.client() for _ in range(server.processes)]
    try:
        sent = time.time()
        for c in clients:
            req = server.mods.xml.create_request(profile="demo", userid=admin.userid, sessionid=admin.sid, gdocid=32,
                                          parameter={"page": 0, "forcerendering": True})
            req._kvqReq__reqtype = "reqImg"
            c.send_obj(req)
        answers = []

        def read(c):   # each answer's time as it comes, whichever comes first
            head, _ = read_answer(server.mods, c.sock, timeout=60)
            answers.append((time.time() - sent, head.reqtype))
        readers = [threading.Thread(target=read, args=(c,)) for c in clients]
        for t in readers:
            t.start()
        for t in readers:
            t.join(90)
    finally:
        for c in clients:
            c.close()
    assert [a for _, a in answers] == ["respDocError"] * len(clients), answers
    log = server.log()[start_of_log:]
    refused, slow = lines(log, REFUSED), lines(log, TIMED_OUT)
    assert (len(refused), len(slow)) == (len(clients) - 1, 1), (answers, log[-3000:])
    assert len(set(refused) | set(slow)) >= 2, (refused, slow)   # the bound held across processes
    quick = sorted(t for t, _ in answers)[:-1]
    assert max(quick) < 2.5, answers                          # refused at once, not after the slow one
    head, _ = ask(admin, "reqImg", 30, parameter={"page": 0, "forcerendering": True})
    assert head.reqtype == "respImg"
