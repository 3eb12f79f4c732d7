"""OAuth2 tokens and the XOAUTH2 string of velkorn_oauth.

The token endpoints are replaced by a small token server on loopback: it
stands for the identity providers outside the system."""
import base64
import http.server
import json
import logging
import socket
import threading
import urllib.parse

import pytest

import velkorn_oauth as O

REFRESH = "rt-SECRET-0123456789"
SECRET = "cs-SECRET-abcdefghij"


class TokenServer:
    def __init__(self):
        self.requests = []
        self.replies = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"])).decode()
                outer.requests.append({
                    "path": self.path,
                    "type": self.headers["Content-Type"],
                    "form": dict(urllib.parse.parse_qsl(body, keep_blank_values=True)),
                })
                status, payload = outer.replies.pop(0) if outer.replies else (200, {})
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def tokens(monkeypatch):
    srv = TokenServer()
    monkeypatch.setenv("VELKORN_OAUTH_MICROSOFT_AUTHORITY", srv.url + "/")
    monkeypatch.setenv("VELKORN_OAUTH_GOOGLE_TOKEN_URL", srv.url + "/google/token")
    yield srv
    srv.close()


def test_microsoft_grant(tokens):
    tokens.replies.append((200, {"access_token": "AT1", "refresh_token": "RT2", "token_type": "Bearer"}))
    got = O.get_access_token("microsoft", "client-1", SECRET, "tenant-1", REFRESH)
    assert got == ("AT1", "RT2")
    (req,) = tokens.requests
    assert req["path"] == "/tenant-1/oauth2/v2.0/token"
    assert req["type"] == "application/x-www-form-urlencoded"
    assert req["form"] == {"grant_type": "refresh_token", "client_id": "client-1",
                           "refresh_token": REFRESH,
                           "scope": "https://outlook.office.com/.default"}


def test_google_grant_by_name(tokens):
    tokens.replies.append((200, {"access_token": "AT-g", "expires_in": 3599}))
    got = O.get_access_token(oauth2_provider="google", oauth2_client_id="id&=+ ü",
                             oauth2_client_secret=SECRET, oauth2_tenant_id=None,
                             oauth2_refresh_token=REFRESH)
    assert got == ("AT-g", None)
    (req,) = tokens.requests
    assert req["path"] == "/google/token"
    assert req["form"] == {"grant_type": "refresh_token", "client_id": "id&=+ ü",
                           "client_secret": SECRET, "refresh_token": REFRESH}


def test_tenant_in_text_form(tokens):
    tokens.replies.append((200, {"access_token": "A"}))
    O.get_access_token("microsoft", "c", None, 42, REFRESH)
    assert tokens.requests[0]["path"] == "/42/oauth2/v2.0/token"


@pytest.mark.parametrize("status,answer", [
    (400, {"error": "invalid_grant", "error_description": "refresh token %s expired" % REFRESH}),
    (401, {"error": "invalid_client", "error_description": "bad secret " + SECRET}),
    (200, {"refresh_token": "RT-only"}),
])
@pytest.mark.parametrize("provider", ["microsoft", "google"])
def test_refused_refresh(tokens, caplog, provider, status, answer):
    tokens.replies.append((status, answer))
    with caplog.at_level(logging.WARNING, logger="Main.velkorn_oauth"):
        assert O.get_access_token(provider, "c", SECRET, "t", REFRESH) == (None, None)
    (rec,) = [r for r in caplog.records if r.name == "Main.velkorn_oauth"]
    assert rec.levelno == logging.WARNING
    text = rec.getMessage()
    assert provider in text
    assert REFRESH not in text and SECRET not in text
    if "error" in answer:
        assert answer["error"] in text


@pytest.mark.parametrize("provider", ["Microsoft", "GOOGLE", "outlook", "", None, 1,
                                      "google\udcff"])
def test_unknown_provider_sends_nothing(tokens, caplog, provider):
    with caplog.at_level(logging.DEBUG):
        assert O.get_access_token(provider, "c", SECRET, "t", REFRESH) == (None, None)
    assert tokens.requests == []
    assert not caplog.records


def test_unreachable_endpoint_raises(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("VELKORN_OAUTH_GOOGLE_TOKEN_URL", "http://127.0.0.1:%d/token" % port)
    with pytest.raises(OSError) as info:
        O.get_access_token("google", "c", SECRET, "t", REFRESH)
    assert "127.0.0.1" in str(info.value)
    assert REFRESH not in str(info.value) and SECRET not in str(info.value)


@pytest.mark.parametrize("payload", [b"<html>Bad Gateway</html>", b"[1, 2]"])
def test_answer_without_token_object_raises(tokens, payload):
    tokens.replies.append((502, payload))
    with pytest.raises(RuntimeError) as info:
        O.get_access_token("microsoft", "c", SECRET, "t", REFRESH)
    assert "502" in str(info.value) and REFRESH not in str(info.value)


def test_arguments_are_required():
    with pytest.raises(TypeError):
        O.get_access_token("google", "c", "s", "t")


# ---- XOAUTH2

@pytest.mark.parametrize("user,token,raw", [
    ("someone@example.org", "ya29.tok", b"user=someone@example.org\x01auth=Bearer ya29.tok\x01\x01"),
    ("", "t", b"user=\x01auth=Bearer t\x01\x01"),
    ("jürgen@bäcker.de", "T", "user=jürgen@bäcker.de\x01auth=Bearer T\x01\x01".encode("utf-8")),
    (None, 5, b"user=None\x01auth=Bearer 5\x01\x01"),
    (7, 1.5, b"user=7\x01auth=Bearer 1.5\x01\x01"),
    ("ab", "c", b"user=ab\x01auth=Bearer c\x01\x01"),    # Base64 padding cases:
    ("abc", "c", b"user=abc\x01auth=Bearer c\x01\x01"),  # lengths differ by one
    ("abcd", "c", b"user=abcd\x01auth=Bearer c\x01\x01"),
])
def test_xoauth2_string(user, token, raw):
    assert O.generate_oauth2_string(user, token, False) == raw
    assert O.generate_oauth2_string(user, token, as_base64=0) == raw
    encoded = O.generate_oauth2_string(user, token)
    assert type(encoded) is str
    assert encoded == base64.b64encode(raw).decode("ascii")
    assert base64.b64decode(encoded, validate=True) == raw
    assert O.generate_oauth2_string(username=user, access_token=token, as_base64="yes") == encoded


def test_text_without_utf8_form_fails_as_python_does():
    for call in (lambda: O.generate_oauth2_string("user\udcff", "t"),
                 lambda: O.generate_oauth2_string("u", "t\ud800", False)):
        with pytest.raises(UnicodeEncodeError):
            call()
