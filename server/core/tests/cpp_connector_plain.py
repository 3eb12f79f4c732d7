import datetime
import glob
import logging
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from cpp_harness import Profile, Running, make_server, no_answer, own_folder, read_answer, req  # noqa: E402

folder = own_folder()
srv = make_server(folder, Profile("demo"), Profile("other"))
r = Running(srv, max_request_size=4096, max_dump_files=2)
assert srv.nossl is True
assert any("Zertifikate nicht gefunden" in m for m in r.records.messages(logging.WARNING))
try:
    key = (7, "S1")
    srv.authuser["demo"][key] = []
    srv.active_user["demo"][key] = None
    c = r.client()

    # queue loads: answered for an unknown session, sorted by name
    srv.queue_counts["demo"].update({"Queueserver 01": 4, "Hauptserver": 2})
    c.sendall(req(reqtype="reqQueueCount", profile="DEMO"))
    a = read_answer(c)
    assert "<reqtype>respOK</reqtype>" in a and "<data>Hauptserver: 2;Queueserver 01: 4</data>" in a, a
    # answers are reused per text: new counts give the new text, old ones the old text again
    for counts, text in (({"Queueserver 01": 0}, "Hauptserver: 2;Queueserver 01: 0"),
                         ({"Queueserver 02": 1}, "Hauptserver: 2;Queueserver 01: 0;Queueserver 02: 1"),
                         ({"Queueserver 01": 4}, "Hauptserver: 2;Queueserver 01: 4;Queueserver 02: 1")):
        srv.queue_counts["demo"].update(counts)
        c.sendall(req(reqtype="reqQueueCount"))
        a = read_answer(c)
        assert "<data>%s</data>" % text in a, a
    del srv.queue_counts["demo"]["Queueserver 02"]
    c.sendall(req(reqtype="reqQueueCount"))
    assert "<data>Hauptserver: 2;Queueserver 01: 4</data>" in read_answer(c)

    # an unknown profile is refused, also for session-free types
    for t in ("reqAuthenticate", "reqHeartBeat", "reqGetOCRText"):
        c.sendall(req(reqtype=t, profile="nowhere"))
        a = read_answer(c)
        assert "respAuthError" in a and "Profil nowhere an diesem Server" in a, a

    # session-free: queued with its socket, no session id travels on
    c.sendall(req(reqtype="reqGetOCRText", userid=1, sessionid="X"))
    job = srv.requestqueue.get(timeout=5)
    job.sock.end_request()  # as a worker does
    assert job.reqtype == "reqGetOCRText" and job.profile == "demo" and job.sock is r.conn.clients[0]
    assert not hasattr(job, "sessionid")

    # ... but not when it carries tasks: a task needs a session
    c.sendall(req(reqtype="reqGetOCRText", userid=1, sessionid="X", tasks=["tasks_to_queue"]))
    a = read_answer(c)
    assert "respAuthError" in a and "Userid 1 nicht an Profil demo authentifiziert" in a, a
    assert srv.requestqueue.empty()

    # a wrong session id is refused; the right one is queued and refreshed
    c.sendall(req(reqtype="reqSearch", userid=7, sessionid="WRONG"))
    assert "Userid 7 nicht an Profil demo" in read_answer(c)
    c.sendall(req(reqtype="reqSearch", userid=7, sessionid="S1"))
    job = srv.requestqueue.get(timeout=5)
    job.sock.end_request()  # as a worker does
    assert job.reqtype == "reqSearch" and job.userid == 7
    assert isinstance(srv.active_user["demo"][key], datetime.datetime)
    logged = "\n".join(r.records.messages())
    assert "S1" not in logged and "WRONG" not in logged, "session id in the log"


    # heartbeat refreshes, is not answered; disconnect clears and drops
    srv.active_user["demo"][key] = None
    c.sendall(req(reqtype="reqHeartBeat", userid=7, sessionid="S1"))
    no_answer(c)
    assert srv.active_user["demo"][key] is not None

    # reqAuthenticate: new session -> login command; known on same socket -> respAuth
    c.sendall(req(reqtype="reqAuthenticate", parameter="admin", data="secret-pw", userid=0, sessionid="N"))
    r.wait_for(lambda: not srv.kvqLogin.queue.empty(), "login command")
    cmd, arg = srv.kvqLogin.queue.get()
    assert cmd == "login" and arg[0] == (0, "N") and arg[1:3] == ("admin", "secret-pw") and arg[4] == "demo"
    arg[3].end_request()  # this stand-in login thread has answered
    srv.authuser["demo"][key].append(arg[3])
    c.sendall(req(reqtype="reqAuthenticate", parameter="admin", data="secret-pw", userid=7, sessionid="S1"))
    a = read_answer(c)
    assert "respAuth<" in a and "Neuanmeldung erfolgreich" in a and "<userid>7</userid>" in a, a
    assert "secret-pw" not in "\n".join(r.records.messages()), "password in the log"

    # framing: a message split in pieces, with a two-byte character split
    msg = req(reqtype="reqGetOCRText", data="Gr\u00fc\u00dfe")
    cut = msg.index(b"\xc3") + 1
    for piece in (msg[:cut], msg[cut:-4], msg[-4:]):
        c.sendall(piece)
        time.sleep(0.05)
    job = srv.requestqueue.get(timeout=5)
    job.sock.end_request()  # as a worker does
    assert job.data == "Gr\u00fc\u00dfe", job.data

    # framing: refused frames are not answered, dumped (bounded), socket kept
    for bad in (b"<?xml version='1.0' encoding='utf-8'?><kvqReq></kvqReq>", b"hello</kvqreq>", b"x</kvqReq>"):
        c.sendall(bad)
        no_answer(c, 0.2)
    assert len(glob.glob(os.path.join(folder, "unknown_*.dat"))) == 2
    assert len(r.conn.clients) == 1
    c.sendall(req(reqtype="reqQueueCount"))
    assert "respOK" in read_answer(c)

    # a frame that passes the checks but does not parse: the reader's reason
    c.sendall(b"<kvqReq><a></kvqReq>")
    a = read_answer(c)
    assert "respError" in a and "Anfrage nicht lesbar: mismatched tag" in a, a

    # upload hand-over (also of the upload nobody serves): queued, socket
    # leaves clients, clear_authlist after it
    for upload in ("reqArchive", "reqPredictClass"):
        u = r.client()
        r.wait_for(lambda: len(r.conn.clients) == 2, "second client")
        u.sendall(req(reqtype=upload, userid=7, sessionid="S1"))
        job = srv.requestqueue.get(timeout=5)
        job.sock.end_request()  # as a worker does
        assert job.reqtype == upload
        r.wait_for(lambda: len(r.conn.clients) == 1, "upload socket handed over")
        r.wait_for(lambda: not srv.kvqLogin.queue.empty(), "clear_authlist")
        cmd, arg = srv.kvqLogin.queue.get()
        assert cmd == "clear_authlist" and arg is job.sock
        job.sock.sendall(b"worker answer")
        assert u.recv(100) == b"worker answer"
        u.close()

    # an oversized request ends the connection
    big = r.client()
    r.wait_for(lambda: len(r.conn.clients) == 2, "third client")
    big.sendall(b"<kvqReq>" + b"x" * 5000)
    r.wait_for(lambda: len(r.conn.clients) == 1, "oversized client dropped")
    big.close()

    # invalid UTF-8: treated as a connection that ended
    bad = r.client()
    r.wait_for(lambda: len(r.conn.clients) == 2, "client")
    bad.sendall(b"<kvqReq>\xff\xfe</kvqReq>")
    r.wait_for(lambda: len(r.conn.clients) == 1, "invalid text dropped")
    bad.close()

    # bytes that can never become text (a TLS client on this plain server)
    # end the connection at once instead of waiting for an end tag
    hello = r.client()
    r.wait_for(lambda: len(r.conn.clients) == 2, "client")
    hello.sendall(b"\x16\x03\x01\x02\x31\x01\x01\x02\xfc\x03\x03")
    r.wait_for(lambda: len(r.conn.clients) == 1, "binary client dropped", timeout=2)
    hello.close()

    # a silent client does not stall the others
    silent = r.client()
    silent.sendall(b"<kvqReq><reqtype>")
    c.sendall(req(reqtype="reqQueueCount"))
    assert "respOK" in read_answer(c)
    silent.close()

    # a peer that closes: ended, clear_authlist queued
    while not srv.kvqLogin.queue.empty():
        srv.kvqLogin.queue.get()
    r.wait_for(lambda: len(r.conn.clients) == 1, "silent client gone")
    c.sendall(req(reqtype="reqDisconnectUser", userid=7, sessionid="S1"))
    r.wait_for(lambda: len(r.conn.clients) == 0, "disconnect drops the socket")
    assert srv.active_user["demo"][key] is None
    cmd, arg = srv.kvqLogin.queue.get(timeout=5)
    assert cmd == "clear_authlist"
    c.close()
    assert any("beendet" in m for m in r.records.messages(logging.INFO))
finally:
    r.stop()
assert any("Stopsignal erhalten" in m for m in r.records.messages(logging.INFO))

# --- a request that comes while the connection's previous one is served ---
# It waits for that one and is read once it is done, however its bytes
# arrived (whole, or its end after that); a connection that closes meanwhile
# is ended after its request.  The loop waits long here: only the end of the
# request can wake it in time.
srv = make_server(folder, Profile("demo"))
key = (7, "S1")
srv.authuser["demo"][key] = []
srv.active_user["demo"][key] = None
r = Running(srv, select_timeout=30)
try:
    c = r.client()
    for held in (0, 9):
        c.sendall(req(reqtype="reqSearch", userid=7, sessionid="S1", gdocid=1))
        first = srv.requestqueue.get(timeout=10)
        nxt = req(reqtype="reqSearch", userid=7, sessionid="S1", gdocid=2)
        c.sendall(nxt[:len(nxt) - held])
        time.sleep(0.3)
        assert srv.requestqueue.empty()
        first.sock.end_request()
        if held:
            for piece in (nxt[-held:-4], nxt[-4:]):
                time.sleep(0.1)
                c.sendall(piece)
        second = srv.requestqueue.get(timeout=10)
        second.sock.end_request()
        assert (first.gdocid, second.gdocid) == (1, 2)
    gone = r.client()
    r.wait_for(lambda: len(r.conn.clients) == 2, "second client")
    gone.sendall(req(reqtype="reqSearch", userid=7, sessionid="S1"))
    job = srv.requestqueue.get(timeout=10)
    gone.close()
    time.sleep(0.3)
    assert len(r.conn.clients) == 2
    job.sock.end_request()
    r.wait_for(lambda: len(r.conn.clients) == 1, "closed client ended after its request", timeout=10)
    cmd, arg = srv.kvqLogin.queue.get(timeout=10)
    assert cmd == "clear_authlist" and arg is job.sock
    c.close()
finally:
    r.conn.shutdown()
    r.wake()  # wakes the loop to see the stop
    r.stop()

# --- client limit and the idle-session sweep ---
srv = make_server(folder, Profile("demo", auto_reconnect=True, user_timeout=60), Profile("keep", user_timeout=0))
old = datetime.datetime.now() - datetime.timedelta(seconds=120)
for p in ("demo", "keep"):
    for k in ((1, "a"), (2, "b")):
        srv.authuser[p][k] = []
        srv.active_user[p][k] = old
r = Running(srv, max_clients=2)
try:
    cs = [r.client() for _ in range(2)]
    r.wait_for(lambda: len(r.conn.clients) == 2, "two clients")
    # full: the longest-waiting connection without a session makes room
    cs.append(r.client())
    cs[0].settimeout(5)
    assert cs[0].recv(10) == b""
    r.wait_for(lambda: any("um Platz zu schaffen" in m for m in r.records.messages()), "eviction")
    # connections whose requests are being served are not evicted: refused
    for c in cs[1:]:
        c.sendall(req(reqtype="reqGetOCRText"))
    jobs = [srv.requestqueue.get(timeout=5) for _ in range(2)]
    extra = r.client()
    r.wait_for(lambda: any("Zuviele Client-Socket" in m for m in r.records.messages()), "refusal")
    assert extra.recv(10) == b""
    assert len(r.conn.clients) == 2
    for job in jobs:
        job.sock.end_request()
    # one session per idle pass, only where auto_reconnect is on
    r.wait_for(lambda: all(v is None for v in srv.active_user["demo"].values()), "sweep")
    cmds = []
    while len(cmds) < 2:
        cmd = srv.kvqLogin.queue.get(timeout=5)
        if cmd[0] == "remove_userkey":
            cmds.append(cmd)
    assert cmds == [("remove_userkey", ("demo", (1, "a"))), ("remove_userkey", ("demo", (2, "b")))], cmds
    assert all(v == old for v in srv.active_user["keep"].values())
    for s in cs:
        s.close()
finally:
    r.stop()

# --- a port in use: open_socket fails, run returns at once ---
import kvq_t  # noqa: E402
import socket  # noqa: E402
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen(1)
try:
    c2 = kvq_t.VelkornSocketConnector(make_server(folder), busy.getsockname()[1])
    c2.start()
    c2.join(5)
    assert not c2.is_alive() and c2.running is False and c2.starting is False
finally:
    busy.close()
