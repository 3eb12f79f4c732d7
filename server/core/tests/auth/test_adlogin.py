"""Directory login (check_adlogin) against the test directory of
scripts/slapd.sh: plain LDAP, LDAPS and START_TLS, wrong passwords,
unreachable controllers with their retries, names with filter characters,
the discovery of the server's own domain and the trace file."""

import logging
import os
import re
import types

import pytest

import kvqServerCore
import velkorn_proc

SOURCE_DIR = os.environ.get("VK_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
VAR_DIR = os.environ.get("VK_VAR") or os.path.join(SOURCE_DIR, "var")
CA = os.path.join(VAR_DIR, "slapd", "ssl", "ca-cert.pem")
PORT = int(os.environ.get("VK_LDAP_PORT", "53389"))
SPORT = int(os.environ.get("VK_LDAPS_PORT", "53636"))
PASSWORD = os.environ.get("VK_LDAP_USERPW", "Geheim-123")
DOMAIN = "velkorn.test"
PLAIN = "127.0.0.1:%d" % PORT
DEAD = "127.0.0.1:9"

LOGIN = kvqServerCore.VelkornLoginThread
LOGGER = "Main.VelkornLoginThread"


@pytest.fixture(autouse=True)
def fast(monkeypatch):
    monkeypatch.setattr(LOGIN, "ldap_retry_pause", 0.01)
    monkeypatch.setattr(LOGIN, "ldap_timeout", 3.0)


@pytest.fixture
def server(tmp_path):
    (tmp_path / "logs").mkdir()
    return types.SimpleNamespace(con=types.SimpleNamespace(connections={}), ldapdebug=False,
                                 mypath=str(tmp_path))


@pytest.fixture
def thread(server):
    return LOGIN(server)


def profile(domains, controllers, ssl=False, tls=False, cert=CA, ldapfilter=None):
    con = velkorn_proc.VelkornCon()
    con.domains = list(domains)
    con.domaincontrollers = dict(controllers)
    con.use_ldap_ssl = {None: ssl}
    con.use_ldap_tls = {None: tls}
    con.ldap_ssl_port = SPORT
    con.ldap_ssl_cert = cert
    con.ldap_debug = False
    con.ldapfilter = ldapfilter
    return con


def check(thread, con, user, password=PASSWORD, scramble=True):
    sent = con.velencrypt(password) if scramble and password is not None else password
    ok, answer = thread.check_adlogin(user, user.upper(), sent, con, object())
    return ok, (kvqServerCore.xml_to_object(answer.decode()) if answer is not None else None)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


TRANSPORTS = {
    "plain": dict(controllers={DOMAIN: PLAIN}),
    "ldaps": dict(controllers={DOMAIN: "127.0.0.1"}, ssl=True),
    "starttls": dict(controllers={DOMAIN: PLAIN}, tls=True),
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("user", ["alice", "star*user", "paren(x)", "back\\slash", "o'brien"])
def test_bind_over_every_transport(thread, caplog, transport, user):
    caplog.set_level(logging.DEBUG, LOGGER)
    con = profile([DOMAIN], **TRANSPORTS[transport])
    ok, answer = check(thread, con, user)
    assert (ok, answer) == (True, None)
    msgs = messages(caplog)
    assert "Abfrage an Domain erfolgreich %s" % DOMAIN in msgs
    assert any(m.endswith("Anmeldung erfolgreich, Versuch 1") for m in msgs)
    # the profile learns the flags of the domain
    assert DOMAIN in con.use_ldap_ssl and DOMAIN in con.use_ldap_tls
    assert not any(PASSWORD in m for m in msgs)


def test_filter_characters_do_not_widen_the_search(thread, caplog):
    # "*" as a search name would match every entry if it were not escaped;
    # escaped it matches none, and the search still succeeds.
    caplog.set_level(logging.DEBUG, LOGGER)
    con = profile([DOMAIN], {DOMAIN: PLAIN}, ldapfilter="*")
    assert check(thread, con, "alice")[0] is True
    assert "ldapfilter cn=*" in messages(caplog)


@pytest.mark.parametrize("transport", ["plain", "starttls"])
def test_wrong_password_is_one_attempt(thread, caplog, transport):
    caplog.set_level(logging.DEBUG, LOGGER)
    ok, answer = check(thread, profile([DOMAIN], **TRANSPORTS[transport]), "bob", "falsch")
    assert ok is False
    assert (answer.reqtype, answer.data, answer.datatype) == ("respAuthError", "Das Passwort ist falsch.", "text")
    msgs = messages(caplog)
    assert [m for m in msgs if "Versuch" in m] == ["%s Passwort ist falsch, Versuch 1" % thread.name]
    assert not any("falsch" == m for m in msgs)


def test_unknown_principal_counts_as_wrong_password(thread):
    ok, answer = check(thread, profile([DOMAIN], {DOMAIN: PLAIN}), "nobody")
    assert ok is False and answer.data == "Das Passwort ist falsch."


def test_unreachable_controller_five_attempts(thread, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    ok, answer = check(thread, profile([DOMAIN], {DOMAIN: DEAD}), "alice")
    assert ok is False
    assert answer.data == "Der Benutzer konnte nicht authentifiziert werden (LDAP)."
    msgs = messages(caplog)
    tries = [m for m in msgs if "Fehler bei simple_bind_s" in m]
    assert tries == ["%s Fehler bei simple_bind_s, Versuch %d" % (thread.name, i) for i in range(1, 6)]
    assert "Timeout: 5 Versuche bei der Anmeldung eines Users an den LDAP-Server erfolglos!" in msgs
    assert "base_dn: DC=velkorn,DC=test" in msgs


def test_next_domain_after_five_failures(thread, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    con = profile(["dead.test", DOMAIN], {"dead.test": DEAD, DOMAIN: PLAIN})
    assert check(thread, con, "carol") == (True, None)
    assert sum("Fehler bei simple_bind_s" in m for m in messages(caplog)) == 5


def test_start_tls_refused_certificate_ends_the_check(thread, caplog):
    # Without the test CA the controller's certificate is not trusted.
    caplog.set_level(logging.DEBUG, LOGGER)
    con = profile([DOMAIN, "never.test"], {DOMAIN: PLAIN, "never.test": PLAIN}, tls=True, cert="")
    ok, answer = check(thread, con, "alice")
    assert ok is False
    assert answer.data == "Es konnte keine Verbindung zum Domain-Controller aufgebaut werden.\n" + DOMAIN
    recs = [r for r in caplog.records if r.name == LOGGER and r.getMessage() == "Fehler bei START_TLS"]
    assert len(recs) == 1 and recs[0].exc_info is not None
    assert not any("never.test" in m for m in messages(caplog))


def test_missing_ca_file_is_logged_and_ldaps_tried_without(thread, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    missing = "/nonexistent/ca.pem"
    ok, answer = check(thread, profile([DOMAIN], {DOMAIN: "127.0.0.1"}, ssl=True, cert=missing), "alice")
    assert "Konnte SSL-Zertifikat nicht finden %s" % missing in messages(caplog)
    # tried without it: the certificate of the test CA is then refused
    assert ok is False and answer.data == "Der Benutzer konnte nicht authentifiziert werden (LDAP)."


@pytest.mark.parametrize("password", [None, ""])
def test_empty_password_refused_before_any_directory_call(thread, caplog, password):
    caplog.set_level(logging.DEBUG, LOGGER)
    ok, answer = check(thread, profile([DOMAIN], {DOMAIN: DEAD}), "alice", password)
    assert ok is False
    assert answer.data == "Leere Passwörter sind bei AD-Benutzern nicht erlaubt."
    assert not any("Starte" in m for m in messages(caplog))


def test_own_domain_from_the_root_entry(thread, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    con = profile([""], {"": PLAIN})
    assert check(thread, con, "alice") == (True, None)
    assert "Starte LDAP Abfrage an Domain %s Controler %s" % (DOMAIN, PLAIN) in messages(caplog)


def test_own_domain_from_userdnsdomain(thread, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setenv("USERDNSDOMAIN", "VELKORN.TEST")
    con = profile([""], {"": DEAD, DOMAIN: PLAIN})
    assert check(thread, con, "bob") == (True, None)
    assert "Fehler bei Domainabfrage über LDAP" in messages(caplog)


def test_own_domain_not_found(thread, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.delenv("USERDNSDOMAIN", raising=False)
    ok, answer = check(thread, profile([""], {"": DEAD}), "bob")
    assert ok is False and answer.data == "Die Domain konnte nicht ermittelt werden."
    msgs = messages(caplog)
    assert "Konnte Systemvariable USERDNSDOMAIN nicht auflösen" in msgs


def test_plain_bind_warns_once_per_domain(thread, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    domain = "Velkorn.Test"   # a spelling no other test uses
    con = profile([domain], {domain: PLAIN})
    for _ in range(2):
        assert check(thread, con, "alice")[0] is True
    warned = [r for r in caplog.records if r.levelno == logging.WARNING and domain in r.getMessage()]
    assert len(warned) == 1
    caplog.clear()
    assert check(thread, profile([DOMAIN], **TRANSPORTS["starttls"]), "alice")[0] is True
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]


def test_trace_file_without_password(thread, server):
    server.ldapdebug = True
    for _ in range(2):
        assert check(thread, profile([DOMAIN], {DOMAIN: PLAIN}), "alice")[0] is True
    logs = sorted(os.listdir(os.path.join(server.mypath, "logs")))
    assert len(logs) == 2
    assert all(re.fullmatch(r"ldap_\d{20}\.log", n) for n in logs)
    text = open(os.path.join(server.mypath, "logs", logs[0]), encoding="latin-1").read()
    assert "ldap_simple_bind_s(alice@velkorn.test, <hidden>)" in text
    assert PASSWORD not in text
