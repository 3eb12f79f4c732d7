import logging
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from cpp_harness import Running, make_certs, make_server, own_folder, read_answer, req  # noqa: E402

folder = own_folder()
make_certs(folder)
srv = make_server(folder)
r = Running(srv, handshake_timeout=0.5)
try:
    assert srv.nossl is False and hasattr(r.conn, "context")
    # a stalled handshake does not hold the others, and times out
    stalled = socket.create_connection(("127.0.0.1", r.port))
    c = r.client(tls=True)
    assert c.version() in ("TLSv1.2", "TLSv1.3"), c.version()
    c.sendall(req(reqtype="reqQueueCount"))
    assert "respOK" in read_answer(c)
    r.wait_for(lambda: any("SSL Verbindung" in m and "timed out" in m for m in r.records.messages()), "handshake time-out")
    stalled.close()
    # a connect that ends before any TLS byte (a port check) is no TLS error
    socket.create_connection(("127.0.0.1", r.port)).close()
    c.sendall(req(reqtype="reqQueueCount"))
    assert "respOK" in read_answer(c)
    r.wait_for(lambda: any("vor TLS beendet" in m for m in r.records.messages()), "quiet end")
    assert not any("TLS error" in m for m in r.records.messages(logging.ERROR))
    # TLS 1.2 clients are served; older ones are refused
    c12 = r.client(tls=True, maximum_version=ssl.TLSVersion.TLSv1_2)
    assert c12.version() == "TLSv1.2"
    c12.sendall(req(reqtype="reqQueueCount"))
    assert "respOK" in read_answer(c12)
    try:
        old = r.client(tls=True, minimum_version=ssl.TLSVersion.TLSv1, maximum_version=ssl.TLSVersion.TLSv1_1)
    except (ssl.SSLError, OSError):
        pass
    else:
        raise AssertionError("TLS 1.1 accepted: %s" % old.version())
    # a plain client on the TLS server: refused with the client's address
    p = socket.create_connection(("127.0.0.1", r.port))
    p.sendall(req(reqtype="reqQueueCount"))
    r.wait_for(lambda: any("Fehler beim Herstellen einer SSL Verbindung (Client Addr 127.0.0.1)" in m
                           for m in r.records.messages(logging.ERROR) if "timed out" not in m), "plain client refused")
    p.close()
    # a split TLS message with a large body is read whole
    body = "x" * 50000
    msg = req(reqtype="reqGetOCRText", data=body)
    c.sendall(msg[:20000])
    time.sleep(0.05)
    c.sendall(msg[20000:])
    job = srv.requestqueue.get(timeout=5)
    job.sock.end_request()  # as a worker does
    assert job.data == body
    # the worker side writes on the same connection
    job.sock.sendall(b"<kvqReq><reqtype>respOK</reqtype></kvqReq>")
    assert "respOK" in read_answer(c)
    assert len(r.conn.clients) == 2
    c.close()
    c12.close()
    r.wait_for(lambda: len(r.conn.clients) == 0, "TLS clients ended")
finally:
    r.stop()

# certificate files present but unusable: the constructor raises
bad = own_folder()
os.makedirs(os.path.join(bad, "certs"))
for n in ("kvqServer36.crt", "kvqServer36.key"):
    with open(os.path.join(bad, "certs", n), "w") as f:
        f.write("not a certificate")
import kvq_t  # noqa: E402
try:
    kvq_t.VelkornSocketConnector(make_server(bad), 1)
except ssl.SSLError:
    pass
else:
    raise AssertionError("unusable certificate accepted")

