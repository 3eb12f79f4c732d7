"""A real SMTP server on loopback for the mail tests (aiosmtpd), with
STARTTLS under a test CA, AUTH PLAIN/LOGIN, an XOAUTH2 mechanism that
records the decoded initial response, and a fake OAuth2 token endpoint.

    ca = make_ca(folder)                          # ca.crt, server.crt/.key
    with Sink(ca, tls=True, auth=True) as s:      # s.port, s.messages, s.commands
        ...
"""
import asyncio
import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import threading
import types

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

from serverkit import free_port

USER, PASSWORD = "mailer@example.org", "pw-Sm7!x"


def make_ca(folder):
    """A CA and a server certificate for localhost / 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Velkorn Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt")
    return types.SimpleNamespace(ca=os.path.join(folder, "ca.crt"), cert=os.path.join(folder, "server.crt"),
                                 key=os.path.join(folder, "server.key"))


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """The test CA of a test module (import the fixture by name)."""
    return make_ca(str(tmp_path_factory.mktemp("ca")))


class Handler:
    def __init__(self):
        self.messages, self.commands, self.xoauth = [], [], []
        self.refuse = set()
        self.xoauth_reply = "235"   # "235", "334" (error challenge, then 535) or "535"
        self.drop_after_data = False

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse or address in ("", "<>"):  # a null recipient, as real servers refuse it
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(types.SimpleNamespace(
            mail_from=envelope.mail_from, rcpt=list(envelope.rcpt_tos), data=envelope.original_content,
            login=session.login_data, tls=server._tls_protocol is not None))
        if self.drop_after_data:
            asyncio.get_running_loop().call_soon(server.transport.abort)
        return "250 OK"

    async def auth_XOAUTH2(self, server, args):
        self.xoauth.append(base64.b64decode(args[1]) if len(args) > 1 else None)
        if self.xoauth_reply == "235":
            return AuthResult(success=True, auth_data="xoauth2")
        if self.xoauth_reply == "334":
            err = base64.b64encode(b'{"status":"401","schemes":"Bearer"}')
            await server.challenge_auth(err, encode_to_b64=False)
        return AuthResult(success=False, handled=False)


class RecordingSMTP(SMTP):
    """Notes every command verb the client sends."""

    async def smtp_EHLO(self, arg):
        self.event_handler.commands.append("EHLO")
        return await super().smtp_EHLO(arg)

    async def smtp_STARTTLS(self, arg):
        self.event_handler.commands.append("STARTTLS")
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self.event_handler.commands.append("AUTH " + (arg or "").split(" ")[0])
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.event_handler.commands.append("MAIL")
        return await super().smtp_MAIL(arg)

    async def smtp_QUIT(self, arg):
        self.event_handler.commands.append("QUIT")
        return await super().smtp_QUIT(arg)


def password_check(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
    return AuthResult(success=ok, auth_data=auth_data.login if ok else None)


class _Controller(Controller):
    def factory(self):
        return RecordingSMTP(self.handler, **self.SMTP_kwargs)


class Sink:
    """The server; `tls` offers STARTTLS, `auth_plain` allows AUTH without TLS."""

    def __init__(self, certs, tls=True, auth_plain=False):
        self.handler = Handler()
        self.port = free_port()
        kw = dict(authenticator=password_check, auth_require_tls=not auth_plain)
        if tls:
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(certs.cert, certs.key)
            kw["tls_context"] = ctx
        self.controller = _Controller(self.handler, hostname="127.0.0.1", port=self.port,
                                      server_hostname="sink.test", **kw)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()

    @property
    def messages(self):
        return self.handler.messages

    @property
    def commands(self):
        return self.handler.commands


class Silent:
    """Accepts connections and never greets."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


class TokenEndpoint:
    """The provider's token endpoint: answers every refresh-token grant with
    `token`; the posted forms are kept in `forms`."""

    def __init__(self, token="at-" + "Q" * 24):
        self.token, self.forms = token, []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0))
                outer.forms.append(self.rfile.read(n).decode())
                body = json.dumps({"access_token": outer.token, "refresh_token": "rt-new"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d/token" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
