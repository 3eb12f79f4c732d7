import base64
import binascii
import contextlib
import datetime
import logging
import os
import pathlib
import pwd
import shutil
import tempfile
import uuid

import pytest

import dpapi
import velkorn_baseobj
import velkorn_history
from velkorn_baseobj import (FindConError, ParseConError, VelkornBaseCon,
                             WrongHistoryIndexError)

from conftest import PROFILES

TABLE_SLOTS = [
    "sys_queue", "sys_arc", "sys_arcxs", "sys_gdocid", "sys_doc", "sys_docxs", "sys_doctxt",
    "sys_doclifecycle", "arc_tbl", "sys_doclock", "sys_doclink", "sys_bookmarks",
    "sys_statefieldxs", "sys_statefields", "sys_addfieldxs", "sys_addfields", "sys_user",
    "sys_group", "sys_groupuser", "history", "sys_history", "sys_timer", "sys_timerhist",
    "sys_wfd", "sys_workflow", "sys_garbage", "sys_duplicates", "sys_sap", "sys_holiday",
    "sys_superior", "sys_svn", "sys_abo", "sys_anno", "sys_com",
]

# Attributes and their values when no file (or no section) sets them.
DEFAULTS = {
    "profile": None, "confile": None, "config": None, "engine": None, "db": None,
    "tables": None, "meta": None, "server_config": {}, "sys_docidx": {}, "ini": {},
    "ssl": None, "version": 35, "gpl": False, "kvqserver": None, "kvqserverports": None,
    "kvqserverport": None, "certificate": None, "nossl": False, "auto_reconnect": False,
    "user_timeout": 90, "develop": None, "server": None, "port": None, "db_name": None,
    "user": None, "password": None, "suuser": None, "supassword": None, "domain": None,
    "domaincontroller": None, "ldapfilter": None, "ldap_ssl_port": 636, "ldap_ssl_cert": None,
    "ldap_debug": False, "db_engine": None, "max_row_size": None, "db_encoding": None,
    "mysql_encoding": None, "db_collation": None, "db_ssl_ca": "ca.pem",
    "db_ssl_clientcert": "client-cert.pem", "db_ssl_clientkey": "client-key.pem",
    "domains": [], "domaincontrollers": {}, "use_ldap_ssl": {}, "use_ldap_tls": {},
    "archiveserver": None, "archiveport": None, "serverprogram": None, "clientprogram": None,
    "clientspooler": None, "uncclientspooler": None, "archive_rs": None, "archive_nrs": None,
    "storages": [], "queue": None, "omnipage": None, "ghostscript": None, "gsview": None,
    "smtpserver": None, "usetls": False, "smtpport": None, "sendername": None,
    "authuser": None, "authpass": None, "smtp_oauth": None, "duplicate_testing": False,
    "adminmail": None, "templates": None, "workflowfile": None, "openofficepath": None,
    "undistributed": None, "undistributed_arcid": None, "workflows_dir": None,
    "tempdir": None, "garbage_id": None, "duplicates_id": None, "backuppath": None,
    "sqldatapath": None, "backuparchive": False, "backupnrsarchive": False,
    "backupversion": False, "backupworkflows": False, "backupsvnrepository": False,
    "backupmysqllog": False, "filesize": None, "backupinterval": None,
    "backupuse7zip": False, "logdir": None, "savepass": None, "manuscanplugin": None,
    "importerplugin": None, "svninfo": None, "linkchars": None, "regkeyarchived": None,
    "ignorerightsatimport": None, "usesearch35": False, "usestatus35": False,
    "resultlist_showinedit": False, "emptydocs": {}, "dont_check_expired": False,
    "update_files": [], "update_dirs": [], "kvquser": None, "kvqpass": None,
    **{slot: None for slot in TABLE_SLOTS},
}


def install(folders, name, target=None):
    """Copies a profile fixture into the installation folder with CR LF line ends."""
    data = open(os.path.join(PROFILES, name), "rb").read().replace(b"\n", b"\r\n")
    path = folders.inst / (target or name)
    path.write_bytes(data)
    return path


def check(con, expected):
    got = {k: getattr(con, k) for k in expected}
    assert got == expected
    for k, v in expected.items():
        if isinstance(v, bool):
            assert getattr(con, k) is v, k


# ---- defaults ----

def test_without_argument_every_default_and_no_file(folders):
    con = VelkornBaseCon()
    check(con, DEFAULTS)
    assert con.history_map is velkorn_history.HISTORY_MAP
    assert con.expired_dir == os.path.join(str(folders.prog), "expired")
    assert con.check_time == datetime.time(6, 0)
    assert not hasattr(con, "kvq_server_smtp")
    assert isinstance(con.locale, tuple) and len(con.locale) == 2
    assert isinstance(con.localeconv, dict) and "decimal_point" in con.localeconv
    assert con.server_config is not VelkornBaseCon().server_config


def test_empty_file_keeps_defaults(write_con, folders):
    write_con("leer.con", "")
    con = VelkornBaseCon("leer")
    check(con, {**DEFAULTS, "profile": "leer",
                "confile": str(folders.inst / "leer.con")})


def test_sections_without_keys_derive_their_defaults(folders):
    install(folders, "sections_only.con", "Profil.con")
    con = VelkornBaseCon("Profil")
    prog = str(folders.prog)
    check(con, {
        "profile": "profil", "version": 35, "gpl": False, "user_timeout": 90, "develop": None,
        "db_engine": "mysql", "max_row_size": 61440, "db_encoding": "latin1",
        "mysql_encoding": "latin1", "db_collation": "latin1_german1_ci",
        "domains": [None], "domaincontrollers": {None: None},
        "use_ldap_ssl": {None: False}, "use_ldap_tls": {None: False},
        "storages": ["kvqstore0"], "queue": os.path.join(prog, "queue"),
        "tempdir": os.path.join(prog, "temp"), "usetls": False, "smtpport": 25,
        "expired_dir": os.path.join(prog, "expired"), "check_time": datetime.time(6, 0),
        "filesize": None, "backupinterval": None, "savepass": None,
        "emptydocs": {}, "update_files": [], "update_dirs": [], "kvquser": None,
        "config": None,
    })
    assert not hasattr(con, "kvq_server_smtp")


@pytest.mark.parametrize("version, expected", [
    ("35", ("latin1", "latin1", "latin1_german1_ci")),
    ("36", ("utf8", "utf8mb4", "utf8mb4_unicode_ci")),
    ("40", ("utf8", "utf8mb4", "utf8mb4_unicode_ci")),
])
def test_encoding_defaults_follow_the_version(write_con, version, expected):
    write_con("p.con", f"[Server]\nVersion = {version}\n[Connection]\n")
    con = VelkornBaseCon("p")
    assert (con.db_encoding, con.mysql_encoding, con.db_collation) == expected


@pytest.mark.parametrize("value, expected", [("utf8", "utf8mb4"), ("UTF8", "UTF8"),
                                             ("latin1", "latin1")])
def test_mysql_encoding_of_a_given_encoding(write_con, value, expected):
    write_con("p.con", f"[Connection]\ndb_encoding = {value}\n")
    con = VelkornBaseCon("p")
    assert (con.db_encoding, con.mysql_encoding) == (value, expected)


# ---- fallbacks ----

def test_fallbacks_replace_malformed_values(folders):
    install(folders, "fallbacks.con")
    con = VelkornBaseCon("fallbacks")
    check(con, {
        "version": 35, "nossl": False, "auto_reconnect": False, "user_timeout": 60,
        "develop": False, "ldap_debug": False, "usetls": False, "smtpport": 25,
        "undistributed_arcid": None, "garbage_id": None, "duplicates_id": 12,
        "duplicate_testing": True, "kvq_server_smtp": False, "backuparchive": True,
        "backupnrsarchive": False, "filesize": 1048576, "backupinterval": 14,
        "backupuse7zip": True, "savepass": False, "svninfo": False, "regkeyarchived": 0,
        "usesearch35": True, "check_time": datetime.time(6, 0), "dont_check_expired": False,
    })


@pytest.mark.parametrize("section, expected", [
    ("usetls = yes\nsmtpport = x", 587),
    ("usetls = yes", 587),
    ("usetls = yes\nsmtpport = 465", 465),
    ("usetls = no", 25),
    ("smtpport", 25),
])
def test_smtp_port_follows_tls(write_con, section, expected):
    write_con("p.con", "[Scripts]\n" + section + "\n")
    assert VelkornBaseCon("p").smtpport == expected


@pytest.mark.parametrize("value, expected", [
    ("22:15", (22, 15)), ("7:05:30", (7, 5)), (" 7 : 5", (7, 5)), ("+7:-0", (7, 0)),
    ("24:00", (6, 0)), ("7", (6, 0)), ("sieben", (6, 0)), ("12:60", (6, 0)), ("", (6, 0)),
])
def test_check_time(write_con, value, expected):
    write_con("p.con", f"[DLM]\ncheck_time = {value}\n")
    assert VelkornBaseCon("p").check_time == datetime.time(*expected)


@pytest.mark.parametrize("value, expected", [("30", 60), ("60", 60), ("-5", 60),
                                             ("3600", 3600), ("lang", 90)])
def test_user_timeout(write_con, value, expected):
    write_con("p.con", f"[Server]\nuser_timeout = {value}\n")
    assert VelkornBaseCon("p").user_timeout == expected


# ---- derived values and alternatives ----

def test_derived_values(folders, monkeypatch):
    monkeypatch.setenv("VK_TEST_TEMPLATES", "/srv/vorlagen")
    monkeypatch.delenv("VK_TEST_UNSET_VARIABLE", raising=False)
    install(folders, "derived.con")
    con = VelkornBaseCon("derived")
    check(con, {
        "version": 36, "gpl": True, "kvqserver": "archiv.example",
        "kvqserverports": [50001, 50002], "kvqserverport": 50001,
        "certificate": "server.pem", "nossl": True, "user_timeout": 120, "develop": False,
        "server": "db.example", "port": 3306, "db_name": "velkorn",
        "domain": "firma|extern|firma", "domaincontroller": "dc1.firma|dc2",
        "domains": ["firma", "extern", "firma"],
        "domaincontrollers": {"firma": "dc2", "extern": "dc2"},
        "use_ldap_ssl": {"firma": False, "extern": False},
        "use_ldap_tls": {"firma": True, "extern": True},
        "ldapfilter": "(objectClass=user)", "ldap_ssl_port": 6360, "ldap_ssl_cert": "ca.crt",
        "db_engine": "mariadb", "max_row_size": 8126, "db_encoding": "utf8",
        "mysql_encoding": "utf8mb4", "db_collation": "utf8mb4_unicode_ci",
        "db_ssl_ca": "my-ca.pem", "db_ssl_clientcert": "my-cert.pem",
        "db_ssl_clientkey": "my-key.pem", "archiveserver": "arch.example", "archiveport": 7000,
        "serverprogram": "/does/not/exist", "clientprogram": "one", "archive_rs": "/rs",
        "archive_nrs": "/nrs", "storages": ["kvqstore0", " kvqstore1", ""],
        "queue": os.path.join(str(folders.prog), "queue"), "smtpserver": "mail.example",
        "usetls": True, "smtpport": 587, "authpass": "plain", "undistributed": "Posteingang",
        "undistributed_arcid": 17, "workflows_dir": "wf", "tempdir": "",
        "adminmail": "a@example.com\nb@example.com", "smtp_oauth": "oauth.json",
        "backupinterval": 3, "filesize": 2048, "linkchars": ";#",
        "logdir": "50% voll ${NOT_EXPANDED}",
        "emptydocs": {"brief": "/srv/vorlagen/brief.docx",
                      "leer": "%VK_TEST_UNSET_VARIABLE%/leer.docx"},
        "expired_dir": os.path.join(str(folders.prog), "expired"),
        "check_time": datetime.time(7, 5), "update_files": ["a.exe", "b.dll", " c.ini"],
        "update_dirs": [],
    })


def test_domain_rules(write_con):
    write_con("p.con", "[Connection]\ndomaincontroller = DC\nldap_ssl = true\n")
    con = VelkornBaseCon("p")
    assert (con.domains, con.domaincontrollers, con.use_ldap_ssl, con.use_ldap_tls) == (
        [None], {None: "dc"}, {None: True}, {None: False})
    write_con("q.con", "[Connection]\nDomain = a|b\nldap_ssl\nldap_tls = false|TRUE\n")
    con = VelkornBaseCon("q")
    assert con.domaincontrollers == {"a": None, "b": None}
    assert con.use_ldap_ssl == {"a": False, "b": False}
    assert con.use_ldap_tls == {"a": False, "b": True}


def test_queue_below_an_existing_server_program_folder(write_con, tmp_path):
    prog = tmp_path / "server program"
    prog.mkdir()
    write_con("p.con", f"[Scripts]\nserverprogram = {prog}\n")
    assert VelkornBaseCon("p").queue == os.path.join(str(prog), "queue")


def test_port_alone_and_ports_list(write_con):
    write_con("p.con", "[Server]\nPort = 50003\n")
    con = VelkornBaseCon("p")
    assert (con.kvqserverport, con.kvqserverports) == (50003, None)


def test_edition_never_clears_gpl_from_the_keyword(write_con):
    write_con("p.con", "[Server]\nedition = standard\n")
    assert VelkornBaseCon("p", gpl=True).gpl is True
    assert VelkornBaseCon("p", gpl=1).gpl is False
    assert VelkornBaseCon("p", gpl="yes", other=1).gpl is False
    write_con("q.con", "[Server]\nedition = xGpLx\n")
    assert VelkornBaseCon("q").gpl is True


def test_keyword_options_without_gpl_fail():
    with pytest.raises(KeyError, match="gpl"):
        VelkornBaseCon(other=1)


def test_scrambled_account_is_unscrambled_with_the_editions_key(write_con, key_module):
    helper = VelkornBaseCon()
    user, password = helper.velencrypt("archiv"), helper.velencrypt("Gehéim€")
    write_con("p.con", f"[Connection]\nUser = {user}\nPass = {password.lower()}\n"
                       f"suuser = {user}\nsupass = {password}\n")
    con = VelkornBaseCon("p")
    assert (con.user, con.password, con.suuser, con.supassword) == (
        "archiv", "Gehéim€", "archiv", "Gehéim€")
    gpl_helper = VelkornBaseCon(gpl=True)
    write_con("g.con", "[Server]\nedition = GPL\n[Connection]\nUser = %s\n"
              % gpl_helper.velencrypt("archiv"))
    assert VelkornBaseCon("g").user == "archiv"


def test_undecodable_scrambled_value_gives_none_and_an_error_entry(write_con, key_module, caplog):
    write_con("p.con", "[Connection]\nUser = 80\nPass = %s\n" % VelkornBaseCon().velencrypt("ok"))
    caplog.set_level(logging.ERROR, logger="Main.VelkornBaseCon")
    con = VelkornBaseCon("p")
    assert (con.user, con.password) == (None, "ok")
    assert [r.getMessage() for r in caplog.records] == ["veldecrypt: Could not decrypt key"]


# ---- malformed values fail the construction ----

@pytest.mark.parametrize("text, exc", [
    ("[Server]\nPorts = 50001;\n", ValueError),
    ("[Server]\nPorts = 1;x\n", ValueError),
    ("[Server]\nPort = x\n", ValueError),
    ("[Server]\nPort\n", TypeError),
    ("[Server]\nedition\n", TypeError),
    ("[Server]\nPorts\n", TypeError),
    ("[Connection]\nPort = 33o6\n", ValueError),
    ("[Connection]\nldap_ssl_port = x\n", ValueError),
    ("[Connection]\nmax_row_size = 1.5\n", ValueError),
    ("[Connection]\nDomain\n", TypeError),
    ("[Connection]\ndomaincontroler\n", TypeError),
    ("[Connection]\nUser = 4G\n", ValueError),
    ("[Connection]\nPass\n", TypeError),
    ("[Archiving]\nPort = x\n", ValueError),
    ("[Scripts]\nauth_cred = abc\n", binascii.Error),
    ("[Scripts]\nauth_cred = %s\n" % base64.b64encode(b"not protected").decode(), ValueError),
    ("[EmptyDocs]\nbrief\n", TypeError),
    ("[History_ext]\nabc = text\n", ValueError),
    ("[History_ext]\n899 = text\n", WrongHistoryIndexError),
    ("[History_ext]\n-950 = text\n", WrongHistoryIndexError),
])
def test_malformed_value_fails_construction(write_con, archiv_dir, history_map, text, exc):
    path = write_con("p.con", text)
    with pytest.raises(exc) as info:
        VelkornBaseCon("p")
    if exc is WrongHistoryIndexError:
        assert str(info.value) == "History_Ext Index below 900 not allowed %s" % path


@pytest.mark.parametrize("data", [
    pytest.param(b"[Server]\r\nVersion = 36\r\nversion = 35\r\n", id="duplicate-key-any-case"),
    pytest.param(b"[Server]\r\n[Server]\r\n", id="duplicate-section"),
    pytest.param(b"\xef\xbb\xbf[Server]\r\n", id="utf8-bom"),
    pytest.param(b"[Server]\r\nServer = a\x81b\r\n", id="undefined-cp1252-byte"),
    pytest.param(b"Version = 36\r\n[Server]\r\n", id="key-before-section"),
    pytest.param(b"[Server\r\n", id="broken-header"),
    pytest.param(b"[Server]\r\n= 36\r\n", id="delimiter-without-key"),
])
def test_unreadable_file_raises_parse_error(write_con, folders, caplog, data):
    path = write_con("kaputt.con", data)
    caplog.set_level(logging.ERROR, logger="Main.VelkornBaseCon")
    with pytest.raises(ParseConError) as info:
        VelkornBaseCon("kaputt")
    assert str(info.value) == "Could not parse VelkornCon %s" % path
    assert info.value._confile == str(path)
    assert caplog.records[-1].getMessage() == (
        "Die Datei %s konnte nicht gelesen werden. Bitte Aufbau und Encoding (cp1252) prüfen"
        % path)


@contextlib.contextmanager
def unprivileged():
    """Runs the block as an unprivileged user when the test runs as root, who opens every file."""
    if os.geteuid() != 0:
        yield
        return
    nobody = pwd.getpwnam("nobody")
    os.setegid(nobody.pw_gid)
    os.seteuid(nobody.pw_uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


def test_unopenable_file_raises_parse_error(write_con, monkeypatch):
    # The file is found but cannot be opened; its folder lets any user pass
    # (the test's own temporary folders admit their owner only).
    with tempfile.TemporaryDirectory() as inst:
        os.chmod(inst, 0o711)
        monkeypatch.setattr(VelkornBaseCon, "kvqpath", inst)
        path = write_con("p.con", "[Server]\n", folder=pathlib.Path(inst))
        path.chmod(0)
        with unprivileged(), pytest.raises(ParseConError):
            VelkornBaseCon("p")


def test_file_is_read_as_windows_1252(write_con):
    write_con("p.con", "[Scripts]\nundistributed = Eingänge €\nsendername = Müller\n")
    con = VelkornBaseCon("p")
    assert (con.undistributed, con.sendername) == ("Eingänge €", "Müller")


def test_section_names_match_case_and_key_names_do_not(write_con):
    write_con("p.con", "[server]\nVersion = 36\n[Server]\nVERSION = 40\n[DEFAULT]\nnossl = 1\n")
    con = VelkornBaseCon("p")
    assert (con.version, con.nossl) == (40, True)


# ---- locating the profile file ----

@pytest.mark.parametrize("arg", ["Archiv", "archiv", "Archiv.con", "ARCHIV.CON", "archiv.Con"])
def test_profile_names_find_the_file_in_the_installation_folder(write_con, folders, arg):
    path = write_con("Archiv.con", "[Server]\nVersion = 36\n")
    con = VelkornBaseCon(arg)
    assert (con.profile, con.confile, con.version) == ("archiv", str(path), 36)


def test_exact_name_wins_over_other_cases(write_con, folders):
    write_con("ARCHIV.con", "[Server]\nVersion = 40\n")
    exact = write_con("archiv.con", "[Server]\nVersion = 36\n")
    assert VelkornBaseCon("archiv").confile == str(exact)


@pytest.mark.parametrize("name, profile", [
    ("Mein.Profil.ini", "mein.profil"),
    ("Archiv", "archiv"),
    (".con", ""),  # the extension starts at the last dot, also a leading one
    ("..Con", "."),
])
def test_full_path_is_used_unchanged(write_con, tmp_path, folders, name, profile):
    other = tmp_path / "elsewhere"
    other.mkdir()
    path = write_con(name, "[Server]\nVersion = 36\n", folder=other)
    con = VelkornBaseCon(str(path))
    assert (con.profile, con.confile) == (profile, str(path))


def test_environment_references_in_the_argument(write_con, folders, monkeypatch):
    path = write_con("env.con", "")
    monkeypatch.setenv("VK_TEST_DIR", str(folders.inst))
    for arg in ("%VK_TEST_DIR%/env.con", "$VK_TEST_DIR/env.con", "${VK_TEST_DIR}/env.con"):
        assert VelkornBaseCon(arg).confile == str(path)


def test_program_folder_then_its_parent(write_con, folders):
    in_prog = write_con("p1.con", "", folder=folders.prog)
    in_parent = write_con("p2.con", "", folder=folders.parent)
    assert VelkornBaseCon("p1").confile == str(in_prog)
    assert VelkornBaseCon("P2").confile == str(in_parent)


def test_missing_profile_names_the_last_path_tried(folders, caplog):
    caplog.set_level(logging.DEBUG, logger="Main.VelkornBaseCon")
    with pytest.raises(FindConError) as info:
        VelkornBaseCon("fehlt")
    last = str(folders.parent / "fehlt.con")
    assert str(info.value) == "Could not find VelkornCon %s" % last
    assert "Die Datei %s konnte nicht gefunden werden" % last in caplog.text


def test_folder_named_like_the_profile_ends_the_search(write_con, folders):
    (folders.inst / "ordner.con").mkdir()
    write_con("ordner.con", "", folder=folders.prog)
    with pytest.raises(FindConError) as info:
        VelkornBaseCon("ordner")
    assert info.value._confile == str(folders.inst / "ordner.con")


def test_debug_message_and_missing_history_table(folders, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="Main.VelkornBaseCon")
    monkeypatch.delattr(velkorn_baseobj, "HISTORY_MAP")
    con = VelkornBaseCon()
    assert con.history_map is None
    assert [r.getMessage() for r in caplog.records] == [
        "Initialisiere ein velkorn_con Object",
        "keine History_map geladen, Historyeinträge nicht möglich"]


def test_history_ext_without_history_table_fails(write_con, monkeypatch):
    monkeypatch.delattr(velkorn_baseobj, "HISTORY_MAP")
    write_con("p.con", "[History_ext]\n950 = x\n")
    with pytest.raises(TypeError):
        VelkornBaseCon("p")


# ---- History_ext codes ----

def test_history_codes_extend_the_shared_table(write_con, history_map):
    write_con("a.con", "[History_ext]\n900 = Dokument %s geprüft\n0950 = Text A\n951\n")
    write_con("b.con", "[History_ext]\n950 = Text B\n")
    a = VelkornBaseCon("a")
    assert history_map[900] == "Dokument %s geprüft" and history_map[950] == "Text A"
    assert 951 in history_map and history_map[951] is None
    b = VelkornBaseCon("b")
    assert a.history_map is b.history_map is history_map is velkorn_baseobj.HISTORY_MAP
    assert a.history_map[950] == "Text B"


def test_history_entries_before_a_failing_code_stay(write_con, history_map):
    write_con("p.con", "[History_ext]\n901 = bleibt\n12 = zu klein\n")
    with pytest.raises(WrongHistoryIndexError):
        VelkornBaseCon("p")
    assert history_map[901] == "bleibt"
    assert history_map[12] != "zu klein"


# ---- protected values ----

def protect(text):
    return base64.b64encode(dpapi.cryptData(text.encode("utf-8"))).decode("ascii")


def test_protected_values(write_con, archiv_dir):
    user, password, mail = protect("admin"), protect("Pässwort"), protect("Mäil€")
    # Characters outside the Base64 alphabet are skipped.
    spaced = " ".join(password[i:i + 8] for i in range(0, len(password), 8))
    write_con("p.con", f"[Scripts]\nauthpass = alt\nauth_cred = {mail}\n"
                       f"[client]\nkvquser = {user}\nkvqpass = {spaced}\n")
    con = VelkornBaseCon("p")
    assert con.authpass == "Mäil€"
    assert (con.kvquser, con.kvqpass) == (b"admin", "Pässwort".encode("utf-8"))


@pytest.mark.parametrize("value", ["", "kein base64!", "abc", base64.b64encode(b"xyz").decode()])
def test_unreadable_client_credentials_give_none(write_con, archiv_dir, value):
    write_con("p.con", f"[client]\nkvquser = {value}\nkvqpass\n")
    con = VelkornBaseCon("p")
    assert (con.kvquser, con.kvqpass) == (None, None)


def test_undecodable_mail_password_fails(write_con, archiv_dir):
    cred = base64.b64encode(dpapi.cryptData(b"\xff\xfe\xfd")).decode()
    write_con("p.con", f"[Scripts]\nauth_cred = {cred}\n")
    with pytest.raises(UnicodeDecodeError):
        VelkornBaseCon("p")


# ---- is_guid ----

@pytest.mark.parametrize("value, expected", [
    (uuid.UUID(int=5), True),
    ("{6F9619FF-8B86-D011-B42D-00C04FC964FF}", True),
    ("id=6f9619ff-8b86-d011-b42d-00c04fc964ff;", True),
    ("6F9619FF8B86D011B42D00C04FC964FF", False),
    ("6f9619ff-8b86-d011-b42d-00c04fc964f", False),
    (12345, False),
    (None, False),
    (b"6f9619ff-8b86-d011-b42d-00c04fc964ff", False),
])
def test_is_guid(value, expected):
    assert VelkornBaseCon().is_guid(value) is expected
