"""Mail: the SMTP transport against a real SMTP server on loopback, the
resubmission notice, and the link and administrator mail requests through
the running server."""
import base64
import email
import email.policy
import json
import logging
import os
import types

import pytest

import serverkit
import vkdb
from serverkit import mods_fixture, Server, server_object, write_profile
from smtpsink import PASSWORD, USER, Silent, Sink, TokenEndpoint, certs  # noqa: F401 (fixture)

db36 = vkdb.database_fixture(36)

SECRET, REFRESH = "cs-" + "S" * 20, "rt-" + "R" * 20


mods = mods_fixture()


@pytest.fixture
def env(monkeypatch, tmp_path, certs):
    monkeypatch.setenv("VELKORN_SMTP_CAFILE", certs.ca)
    monkeypatch.setenv("VELKORN_DPAPI_KEY_FILE", str(tmp_path / "dpapi.key"))


@pytest.fixture(scope="module")
def worker(mods, db36, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("mailworker"))
    path = write_profile(mods, folder, db36)
    w = mods.core.VelkornWorkerThread(server_object(mods, folder, path))
    w.smtp_timeout = 15  # generous: the machine may be busy
    return w


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def raw_header(raw, name):
    """A header as it stands in the message (unfolded, not decoded)."""
    return email.message_from_bytes(raw)[name]


def plain_msg():
    from email.mime.text import MIMEText
    m = MIMEText("Hallo", "plain", "utf-8")
    m["Subject"] = "Test"
    return m


def seal_oauth(mods, path, **over):
    conf = dict(client_id="cid-1", client_secret=SECRET, refresh_token=REFRESH, tenant_id="t", provider="google")
    conf.update(over)
    with open(path, "wb") as f:
        f.write(mods.core.dpapi.cryptData(json.dumps(conf).encode()))


# ------------------------------------------------------------------ transport

TRANSPORT = [
    # name, sink options, profile settings, oauth file place, expected step
    ("oauth, usetls off", {}, dict(smtp_oauth="o.bin", authuser=USER), "mypath", ""),
    ("password with STARTTLS though usetls off", {}, dict(authuser=USER, authpass=PASSWORD), None, ""),
    ("no STARTTLS offered", dict(tls=False, auth_plain=True), dict(usetls=True, authuser=USER, authpass=PASSWORD),
     None, "starttls"),
    ("usetls without sign-in", {}, dict(usetls=True), None, ""),
    ("oauth file in kvqpath", {}, dict(smtp_oauth="o.bin", authuser=USER), "kvqpath", ""),
    ("oauth file nowhere", {}, dict(smtp_oauth="o.bin", authuser=USER), None, "oauth_conf"),
    ("xoauth2 refused with 334", dict(xoauth_reply="334"), dict(smtp_oauth="o.bin", authuser=USER), "mypath",
     "oauth_auth"),
    ("xoauth2 refused with 535", dict(xoauth_reply="535"), dict(smtp_oauth="o.bin", authuser=USER), "mypath",
     "oauth_auth"),
    ("wrong password", {}, dict(authuser=USER, authpass="nope"), None, "login"),
    ("one of two recipients refused", dict(refuse={"gone@example.org"}), {}, None, ""),
    ("all recipients refused", dict(refuse={"gone@example.org", "to@example.org"}), {}, None, "sendmail"),
    ("QUIT dropped after delivery", dict(drop_after_data=True), {}, None, ""),
]


@pytest.mark.parametrize("name,sinkopts,settings,place,want", TRANSPORT, ids=[c[0] for c in TRANSPORT])
def test_transport(mods, worker, certs, env, tmp_path, name, sinkopts, settings, place, want):
    sinkopts = dict(sinkopts)
    handler_opts = {k: sinkopts.pop(k) for k in ("refuse", "xoauth_reply", "drop_after_data") if k in sinkopts}
    mypath, kvqpath = tmp_path / "my", tmp_path / "kvq"
    mypath.mkdir()
    kvqpath.mkdir()
    worker.kvqserver.mypath, worker.kvqserver.kvqpath = str(mypath), str(kvqpath)
    if place:
        seal_oauth(mods, str(tmp_path / place[:-4] / "o.bin"))
    with Sink(certs, **sinkopts) as sink, TokenEndpoint() as tokens:
        for k, v in handler_opts.items():
            setattr(sink.handler, k, v)
        os.environ["VELKORN_OAUTH_GOOGLE_TOKEN_URL"] = tokens.url
        try:
            con = types.SimpleNamespace(smtpserver="localhost", smtpport=sink.port, usetls=False, authuser=None,
                                        authpass=None, sendername="Archiv <archiv@example.org>", smtp_oauth=None)
            for k, v in settings.items():
                setattr(con, k, v)
            got = worker.send_smtpmail(con, ["gone@example.org", "to@example.org"], plain_msg())
        finally:
            del os.environ["VELKORN_OAUTH_GOOGLE_TOKEN_URL"]
        assert got == want
        cmds = sink.commands
        if want:
            assert sink.messages == [] and ("MAIL" in cmds) == (want == "sendmail")
        else:
            [m] = sink.messages
            assert m.rcpt == [r for r in ["gone@example.org", "to@example.org"] if r not in sink.handler.refuse]
            assert parse(m.data)["Subject"] == "Test"
            # every sign-in and every usetls profile runs under TLS
            assert m.tls == bool(settings)
            assert m.mail_from == (settings.get("authuser") or "archiv@example.org")
        if settings.get("authpass"):
            assert ("AUTH PLAIN" in cmds or "AUTH LOGIN" in cmds) == (want in ("", "login"))
        if "STARTTLS" in cmds:
            auth = [c for c in cmds if c.startswith("AUTH")]
            assert not auth or cmds.index("STARTTLS") < cmds.index(auth[0])
        if place and want != "oauth_conf":
            assert cmds.count("AUTH XOAUTH2") == 1
            # the initial response is exactly the sign-in string of the token
            import velkorn_oauth
            assert sink.handler.xoauth == [velkorn_oauth.generate_oauth2_string(USER, tokens.token, False)]
            assert "client_secret=" + SECRET in tokens.forms[0]


def test_transport_failures_before_the_mail_server(mods, worker, certs, env, tmp_path, caplog, monkeypatch):
    worker.kvqserver.mypath, worker.kvqserver.kvqpath = str(tmp_path), str(tmp_path / "kvq")
    base = dict(smtpport=25, usetls=False, authuser=None, authpass=None, sendername="a@b.c", smtp_oauth=None)
    con = types.SimpleNamespace(smtpserver="nonexistent.invalid", **base)
    assert worker.send_smtpmail(con, ["x@example.org"], plain_msg()) == "connect"
    with Silent() as silent:
        con = types.SimpleNamespace(smtpserver="127.0.0.1", **dict(base, smtpport=silent.port))
        worker.smtp_timeout = 1
        try:
            assert worker.send_smtpmail(con, ["x@example.org"], plain_msg()) == "connect"
        finally:
            worker.smtp_timeout = 15
    # the OAuth file missing: the error names the installation folder's path
    caplog.clear()
    con = types.SimpleNamespace(smtpserver="127.0.0.1", **dict(base, smtp_oauth="none.bin"))
    assert worker.send_smtpmail(con, ["x@example.org"], plain_msg()) == "oauth_conf"
    assert os.path.join(str(tmp_path / "kvq"), "none.bin") in caplog.text
    # a certificate that the trusted CAs do not vouch for fails STARTTLS
    monkeypatch.delenv("VELKORN_SMTP_CAFILE")
    with Sink(certs) as sink:
        con = types.SimpleNamespace(smtpserver="localhost", **dict(base, smtpport=sink.port, authuser=USER,
                                                                   authpass=PASSWORD))
        assert worker.send_smtpmail(con, ["x@example.org"], plain_msg()) == "starttls"
        assert "AUTH PLAIN" not in sink.commands and "AUTH LOGIN" not in sink.commands


def test_secrets_never_logged(mods, worker, certs, env, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    worker.kvqserver.mypath = worker.kvqserver.kvqpath = str(tmp_path)
    seal_oauth(mods, str(tmp_path / "o.bin"))
    import velkorn_oauth
    for reply in ("235", "535"):
        with Sink(certs) as sink, TokenEndpoint() as tokens:
            sink.handler.xoauth_reply = reply
            os.environ["VELKORN_OAUTH_GOOGLE_TOKEN_URL"] = tokens.url
            try:
                con = types.SimpleNamespace(smtpserver="localhost", smtpport=sink.port, usetls=False, authuser=USER,
                                            authpass=PASSWORD, sendername=None, smtp_oauth="o.bin")
                worker.send_smtpmail(con, ["x@example.org"], plain_msg())
                con.smtp_oauth, con.authpass = None, PASSWORD + "x"
                assert worker.send_smtpmail(con, ["x@example.org"], plain_msg()) == "login"
            finally:
                del os.environ["VELKORN_OAUTH_GOOGLE_TOKEN_URL"]
        sasl = velkorn_oauth.generate_oauth2_string(USER, tokens.token)
        for secret in (SECRET, REFRESH, tokens.token, sasl, PASSWORD, base64.b64encode(PASSWORD.encode()).decode()):
            assert secret not in caplog.text
    assert "fetching tokens from google" in caplog.text
    assert "Nicht authentifiziert: 535" in caplog.text


# ------------------------------------------------------------------ resubmission notice

def test_notice_mail(mods, worker, certs, env, tmp_path):
    worker._job = mods.xml.create_request(reqtype="reqSaveResub", profile="demo", userid=1)
    con = worker.kvqserver.con["demo"]
    wf = mods.doc.VelkornWorkflow()
    wf._VelkornBaseObject__gdocid = [5, 7]  # as a resubmission of several documents arrives
    wf.info = "X"
    u = lambda mail: types.SimpleNamespace(email=mail)  # noqa: E731
    with Sink(certs) as sink:
        con.smtpserver, con.smtpport, con.sendername, con.authuser, con.authpass = (
            "localhost", sink.port, "archiv@example.org", USER, PASSWORD)
        for usetls, sender in ((False, "archiv@example.org"), (True, USER)):
            con.usetls = usetls
            recips = [u("a@example.org"), u(""), u("g@example.org"), u("a@example.org")]
            assert worker.send_wfmail(wf, recips, "Sie haben eine neue Wiedervorlage") is True
            m = sink.messages[-1]
            assert m.rcpt == ["a@example.org", "g@example.org", "a@example.org"]
            msg = parse(m.data)
            assert msg.get_content_type() == "multipart/multipart"
            assert [k for k in msg.keys() if k in ("Subject", "From", "To")] == ["Subject", "From", "To"]
            assert msg["Subject"] == "velkorn Archiv: Sie haben eine neue Wiedervorlage"
            assert msg["From"] == sender
            assert msg["To"] == "a@example.org, g@example.org, a@example.org"
            text, html = msg.get_payload()
            assert (text.get_content_type(), html.get_content_type()) == ("text/plain", "text/html")
            assert text.get_content() == ("Das Dokument kann über gdocid:5 geöffnet werden\n"
                                          "Das Dokument kann über gdocid:7 geöffnet werden\n")
            frags = [
                '<META HTTP-EQUIV="Content-Type" CONTENT="text/html;charset=iso-8859-1">',
                '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.0 Transitional//EN">',
                "<HTML><HEAD>",
                '<META http-equiv=Content-Type content="text/html; charset=iso-8859-1">',
                '<META content="velkorn Archiv V3" name=GENERATOR>',
                "<STYLE></STYLE></HEAD><BODY bgColor=#ffffff>",
                "<DIV><FONT face=Arial size=2>",
                "Info: X<BR><BR>",
                "Klicken Sie auf den nachstehenden Link, um das Dokument im velkorn-Archiv Viewer zu öffnen: ",
                "<A href=gdocid:5>Zum Dokument</A></FONT>&nbsp;<BR></DIV>",
                "<A href=gdocid:7>Zum Dokument</A></FONT>&nbsp;<BR></DIV>",
                "<DIV><STRONG><FONT face=Arial><EM>velkorn-<FONT color=#ff6600 >Archiv</FONT></STRONG> "
                "Dokumentenmanagement</EM></FONT><BR></BODY></HTML>",
            ]
            assert html.get_content() == "".join(frags)
        # one id, no info: one line, one link, no info fragment
        wf = mods.doc.VelkornWorkflow()
        wf.gdocid = 9
        assert worker.send_wfmail(wf, [u("a@example.org")], "S") is True
        html = parse(sink.messages[-1].data).get_payload()[1].get_content()
        assert "Info:" not in html and html.count("gdocid:9") == 1
        # nobody with an address: no connection at all
        sink.commands.clear()
        assert worker.send_wfmail(wf, [u(""), u(None)], "S") is False
        assert sink.commands == []
        # a failing transport
        con.smtpport = Silent().port
        assert worker.send_wfmail(wf, [u("a@example.org")], "S") is False


# ------------------------------------------------------------------ through the server

ADMIN_PW, VERA_PW = "pw-mail-a", "pw-mail-v"


@pytest.fixture
def server(mods, db36, certs, env, tmp_path):
    for t in ("sys_doc", "sys_arcxs", "sys_docxs", "sys_history", "sys_user", "sys_timer", "sys_holiday",
              "sys_symlink", "sys_groupuser"):
        db36.execute("DELETE FROM %s" % t)
    db36.execute("INSERT INTO sys_user (userid, username, userpass, usermail, displayname, flags) VALUES "
                 "(1, 'admin', %s, 'admin@example.org', 'Admin', 'enabled,admin'), "
                 "(2, 'vera', %s, 'vera@example.org', 'Müller, Vera', 'enabled')", (ADMIN_PW, VERA_PW))
    db36.execute("INSERT INTO sys_doc (gdocid, arcid) VALUES (100, 10), (101, 10), (102, 11)")
    db36.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (10, 2, 0, 'read')")
    sink = Sink(certs).__enter__()
    silent = Silent()
    folder = str(tmp_path)
    # the profile of the tests, "stumm" with a mail server that never greets,
    # "sicher" with TLS to the mail server switched on
    paths = []
    for name, port, tls in (("demo", sink.port, "false"), ("stumm", silent.port, "false"),
                            ("sicher", sink.port, "true")):
        paths.append(write_profile(mods, folder, db36, name=name))
        with open(paths[-1], "a") as f:
            f.write("[Scripts]\nsmtpserver=localhost\nsmtpport=%d\nusetls=%s\nauthuser=%s\nauthpass=%s\n"
                    "sendername=Archiv <archiv@example.org>\n" % (port, tls, USER, PASSWORD))
    s = Server(mods, folder, paths, workers=1, settings=("linkmail_max_recipients=3",))
    s.sink = sink
    s.db = db36
    yield s
    s.stop()
    silent.__exit__()
    sink.__exit__()


def session(server, name, pw, profile="demo"):
    return serverkit.session(server, name, pw, profile)


def history(server, task):
    return server.db.query("SELECT gdocid, userid, value1 FROM sys_history WHERE taskid = %s ORDER BY historyid",
                           (task,))


def test_admin_mail(server, mods):
    sink = server.sink
    vera = session(server, "vera", VERA_PW)
    r = vera("reqSMTPMail", parameter="to:a@example.org;subject:x")
    assert (r.reqtype, r.data) == ("respAuthError", "Keine Berechtigung")
    admin = session(server, "admin", ADMIN_PW)
    b79 = base64.b64encode(b"z" * 59).decode()[:79]
    b78 = b79[:78]
    cases = [
        # parameter, data, expected (From, To, envelope), bodies, attachments (name, payload)
        ("subject:Hallo;to:a@example.org, b@example.org;text:Text;html:<b>H</b>;sender:Ädmin;from:adm@example.org",
         "base64:%s|filename:a.txt;filename:b.txt;base64:QU JD|filename:c.txt" % b78,
         ("Ädmin <adm@example.org>", "a@example.org,  b@example.org",
          ["a@example.org", "b@example.org"]),
         ["Text", "<b>H</b>"], [("a.txt", b78)]),
        (["to:x@example.org", "mailbody:M", "recp:c@example.org", "From:evil@example.org", "subject:S;T"],
         ["base64:%s" % b79, "filename:grün.bin"],
         ('"%s" <archiv@example.org>' % USER, "c@example.org", ["c@example.org"]),
         ["M"], [("grün.bin", b78 + "\r\n" + b79[78:])]),  # CR LF: as on the wire
        ({"mailbody": "M", "text": "T", "to": "x@example.org", "recp": "d@example.org", "displayname": "D",
          "sender": "E", "sendermail": "s@example.org"}, [{"base64": "QUJD", "filename": "m.txt"}, "filename:x"],
         ("D <s@example.org>", "d@example.org", ["d@example.org"]), ["T"], [("m.txt", "QUJD")]),
        # any script in the texts; an attachment's name is a file name, never a path
        ("to:e@example.org;subject:請求書 Größe 📄;text:Grüße 你好 🎉;sender:Zoë 李",
         [{"base64": "QUJD", "filename": "..\\..\\Ordner/Rechnung: 請求書 <1> 📄.pdf"}],
         ("Zoë 李 <archiv@example.org>", "e@example.org", ["e@example.org"]), ["Grüße 你好 🎉"],
         [("OrdnerRechnung 請求書 1 📄.pdf", "QUJD")]),
    ]
    for param, data, (frm, to, rcpt), bodies, atts in cases:
        r = admin("reqSMTPMail", parameter=param, data=data)
        assert (r.reqtype, r.data) == ("respOK", "reqSMTPMail ausgeführt"), param
        m = sink.messages[-1]
        msg = parse(m.data)
        assert (msg["From"], raw_header(m.data, "To"), m.rcpt) == (frm, to, rcpt), param
        parts = msg.get_payload()
        assert [p.get_content() for p in parts[:len(bodies)]] == bodies
        got = [(p.get_filename(), p.get_payload()) for p in parts[len(bodies):]]
        assert got == atts, param
        for p in parts[len(bodies):]:
            assert "content-disposition" in p.keys() and p["Content-Transfer-Encoding"] == "base64"
    assert history(server, 140) == [(0, 1, "a@example.org, b@example.org"), (0, 1, "c@example.org"),
                                    (0, 1, "d@example.org"), (0, 1, "e@example.org")]
    assert msg["Subject"] == "請求書 Größe 📄"
    assert msg.get_content_type() == "multipart/multipart"
    # no recipient; an empty one reaches the server and fails there
    r = admin("reqSMTPMail", parameter="subject:x")
    assert (r.reqtype, r.data) == ("respError", "Keine Empfänger übergegeben")
    r = admin("reqSMTPMail", parameter="to:")
    assert (r.reqtype, r.data, r.userid) == ("respError", "(Fehler bei sendmail)", 0)
    # line breaks that would add headers or commands: refused before connecting
    sink.commands.clear()
    for param, data in (("to:a@example.org\nRCPT TO:<evil@example.org>", None),
                        ("to:a@example.org;subject:x\nBcc: evil@example.org", None),
                        ("to:a@example.org;sender:A\nBcc: evil@example.org", None),
                        ("to:a@example.org", "base64:QUJD|filename:a\nBcc: x")):
        r = admin("reqSMTPMail", parameter=param, data=data)
        assert r.reqtype == "respError" and "Zeilenumbruch" in r.data, param
    assert sink.commands == []
    # the failed step is named in the answer, and no history follows
    r = session(server, "admin", ADMIN_PW, "stumm")("reqSMTPMail", parameter="to:a@example.org")
    assert (r.reqtype, r.data, r.userid) == ("respError", "(Fehler bei connect)", 0)
    assert len(history(server, 140)) == 4


def test_link_mail(server, mods):
    sink = server.sink
    vera = session(server, "vera", VERA_PW)
    param = "a@example.org;mailbody:Hallo\\nWelt;gdocid:100, 101;b@example.org"
    r = vera("reqLinkMail", parameter=param)
    assert (r.reqtype, r.data) == ("respOK", "reqLinkMail ausgeführt")
    m = sink.messages[-1]
    msg = parse(m.data)
    assert m.rcpt == ["a@example.org", "b@example.org"]
    assert msg["Subject"] == "velkorn-Archiv Dokument"
    assert msg["From"] == '"Müller, Vera" <vera@example.org>'
    assert "=?utf-8?" in m.data.decode().split("\nFrom: ")[1].split("\n")[0]
    text, html = msg.get_payload()
    assert text.get_content() == ("Das Dokument kann über gdocid:100 geöffnet werden\n"
                                  "Das Dokument kann über gdocid: 101 geöffnet werden\n"
                                  "Kurzmitteilung:\nHallo\nWelt")
    h = html.get_content()
    assert h.endswith("<A href=gdocid:100>Zum Dokument</A></FONT>&nbsp;<BR></DIV>"
                      "<A href=gdocid: 101>Zum Dokument</A></FONT>&nbsp;<BR></DIV>"
                      "<BR><DIV><STRONG><FONT face=Arial size=2>Kurzmitteilung:</STRONG><BR>Hallo<BR>Welt"
                      "</FONT><BR><BR></DIV></BODY></HTML>")
    assert "Info:" not in h
    assert history(server, 233) == [(100, 2, "a@example.org,b@example.org"), (101, 2, "a@example.org,b@example.org")]
    # with usetls: the subject names the user, From is the sign-in user
    r = session(server, "vera", VERA_PW, "sicher")(
        "reqLinkMail", parameter="gdocid:100;gdocid:101;c@example.org;mailbody:x;mailbody:")
    assert r.reqtype == "respOK"
    msg = parse(sink.messages[-1].data)
    assert (msg["Subject"], msg["From"]) == ("velkorn-Archiv Dokument von Müller, Vera", USER)
    assert msg.get_payload()[0].get_content() == "Das Dokument kann über gdocid:101 geöffnet werden\n"
    # documents the user may not read: no mail, no history
    sent, hist = len(sink.messages), len(history(server, 233))
    for ids, denied in (("100,102", 102), ("x", "x"), ("100,", "")):
        r = vera("reqLinkMail", parameter="a@example.org;gdocid:" + ids)
        assert (r.reqtype, r.userid) == ("respDenied", 0), ids
    r = vera("reqLinkMail", parameter="a@example.org\nBcc: evil@example.org;gdocid:100")
    assert r.reqtype == "respError" and "Zeilenumbruch" in r.data
    assert (len(sink.messages), len(history(server, 233))) == (sent, hist)
    # a failed step: the answer names it and the last document
    r = session(server, "vera", VERA_PW, "stumm")("reqLinkMail", parameter="a@example.org;gdocid:101,100")
    assert (r.reqtype, r.data, r.userid, str(r.gdocid)) == ("respError", "(Fehler bei connect)", 0, "100")
    assert len(history(server, 233)) == hist


def test_link_mail_bounds(server, mods):
    # A link mail needs a readable document, a bounded list of plain
    # addresses, and carries the user's text as text in the HTML part.
    sink = server.sink
    vera = session(server, "vera", VERA_PW)
    assert mods.core.VelkornWorkerThread.linkmail_max_recipients == 50   # the server's is set to 3
    sent = len(sink.messages)
    cases = [  # parameter -> answer, text in the answer
        ("a@example.org;mailbody:Werbung", "respDenied", "Keine Berechtigung"),      # no document
        ("a@example.org;b@example.org;c@example.org;d@example.org;gdocid:100", "respError",
         "Zu viele Empfänger (höchstens 3)"),
        ("c@x> NOTIFY=SUCCESS;gdocid:100", "respError", "Ungültige Empfängeradresse"),
        ("<c@x> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;a@b;gdocid:100", "respError", "Ungültige Empfängeradresse"),
        ("Vera <v@example.org>;gdocid:100", "respError", "Ungültige Empfängeradresse"),
    ]
    for param, reqtype, text in cases:
        r = vera("reqLinkMail", parameter=param)
        assert (r.reqtype, r.data) == (reqtype, text), param
    assert len(sink.messages) == sent and not any("NOTIFY" in c for c in sink.commands)
    r = vera("reqLinkMail", parameter="a@example.org;b@example.org;<c@example.org>;gdocid:100;"
                                      "mailbody:<script>alert(1)</script> & <b>fett</b>\\nZeile")
    assert r.reqtype == "respOK", r.data
    m = sink.messages[-1]
    assert m.rcpt == ["a@example.org", "b@example.org", "c@example.org"]
    text, html = parse(m.data).get_payload()
    assert text.get_content().endswith("<script>alert(1)</script> & <b>fett</b>\nZeile")
    h = html.get_content()
    assert "<script>" not in h and "<b>" not in h
    assert "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;b&gt;fett&lt;/b&gt;<BR>Zeile" in h


def test_notice_mail_info_is_text(mods, worker, certs, env):
    worker._job = mods.xml.create_request(reqtype="reqSaveResub", profile="demo", userid=1)
    con = worker.kvqserver.con["demo"]
    wf = mods.doc.VelkornWorkflow()
    wf.gdocid = 5
    wf.info = '<a href="http://x">hier</a> & "mehr"'
    with Sink(certs) as sink:
        con.smtpserver, con.smtpport, con.sendername, con.authuser, con.authpass, con.usetls = (
            "localhost", sink.port, "archiv@example.org", USER, PASSWORD, False)
        assert worker.send_wfmail(wf, [types.SimpleNamespace(email="a@example.org")], "S") is True
        html = parse(sink.messages[-1].data).get_payload()[1].get_content()
        assert "Info: &lt;a href=&quot;http://x&quot;&gt;hier&lt;/a&gt; &amp; &quot;mehr&quot;<BR><BR>" in html
        assert "<a href" not in html
