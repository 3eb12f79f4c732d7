// check_adlogin: the password of a directory user proven by a simple bind
// against a domain controller (LDAPS, plain LDAP or LDAP with START_TLS),
// followed by a test search.
#include <ldap.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "auth/ldapconn.h"
#include "auth/login_common.h"
#include "answer.h"
#include "core.h"
#include "sockets/pysock.h"
#include "vk/model.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/text.h"
#include "vk/setting.h"

namespace kvq {

namespace {

// Upper bound of the bind loop in bind_in_domains, counted anew for each domain. The message in
// attempts_used spells this number out, so the two have to change together.
constexpr int kAttempts = 5;
constexpr int kTraceLevel = 9;  // trace and connections; no packet dumps

// Builds the (type, value, traceback) triple that Python's sys.exc_info() would give, so that a
// C++ error text can go to log.trace. The traceback is None, since no Python exception was raised.
py::object runtime_exc(const std::string& text) {
    py::object cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    return py::make_tuple(cls, cls(text), py::none());
}

// Python's None becomes an empty string, not the text "None"; callers test with empty() for a
// missing setting.
std::string text_of(py::handle o) {
    return o.is_none() ? std::string() : py::str(o).cast<std::string>();
}

}  // namespace

// Finds the domain when none is configured. The controller stored under the empty name is asked
// for its naming context, for example "DC=corp,DC=example", from which the domain "corp.example"
// is derived. If that fails, the environment variable USERDNSDOMAIN supplies the name and the base
// DN is built from it. When both fail, domain and base_dn stay empty, and bind_in_domains ends its
// pass on that.
OwnDomain own_domain(const vk::Logger& log, py::handle pobj, const auth::Options& opts,
                     const std::function<std::string()>& ca_file) {
    OwnDomain out;
    py::object use_ssl = py::getattr(pobj, "use_ldap_ssl", py::none());
    py::object dcs = py::getattr(pobj, "domaincontrollers", py::dict());
    const long ssl_port = py::getattr(pobj, "ldap_ssl_port", py::int_(636)).cast<long>();
    auto controller_of = [&](const py::object& domain) {
        return text_of(dcs.attr("get")(domain, py::none()));
    };
    // The naming context that the controller announces in its root entry.
    const bool ssl =
        !use_ssl.is_none() &&
        vk::truthy(use_ssl.attr("get")(py::str(""), use_ssl.attr("get")(py::none(), false)));
    // Read while the GIL is still held, because the settings are Python objects. An empty result
    // leaves the choice of server to libldap.
    std::string dc = controller_of(py::str(""));
    Opened op = open_controller(opts, ssl_port, dc, ssl, false, ca_file);
    std::string failure = op.error;
    if (op.conn) {
        // The searches block on the network, so the GIL is released until the end of this block.
        // Nothing inside may touch Python objects; errors are therefore kept as text in failure
        // and logged only after the GIL is back.
        py::gil_scoped_release nogil;
        auth::LdapConn& c = *op.conn;
        try {
            auto found = c.search("", LDAP_SCOPE_BASE, "(objectClass=*)", "defaultNamingContext");
            // Not every directory announces a default naming context. The second query takes the
            // first of the general naming contexts instead.
            if (found.empty() || found[0].values.empty())
                found = c.search("", LDAP_SCOPE_BASE, "(objectClass=*)", "namingContexts");
            if (found.empty() || found[0].values.empty())
                throw auth::LdapError(LDAP_NO_SUCH_ATTRIBUTE, "root DSE without a naming context");
            out.base_dn = found[0].values[0];
            // The naming context is already read at this point. Without this inner catch, an error
            // while closing would reach the outer handler, which clears base_dn and throws the
            // answer away.
            try {
                c.unbind();
            } catch (const auth::LdapError&) {
            }
        } catch (const auth::LdapError& e) {
            out.base_dn.clear();
            failure = e.what();
        }
    }
    if (!failure.empty())
        log.trace(vk::level::ERROR, runtime_exc(failure), "Fehler bei Domainabfrage über LDAP");
    if (!out.base_dn.empty()) {
        out.domain = auth::domain_of_naming_context(out.base_dn);
    } else {
        // Reached both when no connection came about and when the search failed. The name is put
        // in lower case, as domain_of_naming_context does, so that both routes give the same
        // spelling for the lookup of the controller below.
        py::object env = vk::imported("os").attr("environ").attr("get")("USERDNSDOMAIN");
        if (!env.is_none()) {
            out.domain = py::str(vk::lower(env)).cast<std::string>();
            out.base_dn = auth::base_dn_of_domain(out.domain);
        } else {
            log.log(vk::level::ERROR, "Konnte Systemvariable USERDNSDOMAIN nicht auflösen");
        }
    }
    // A controller configured for the domain just found takes precedence over the one that
    // answered the query. If both are empty, bind_in_domains uses the domain name itself as the
    // host.
    out.host = controller_of(py::str(out.domain));
    if (out.host.empty()) out.host = dc;
    return out;
}

// Reads all settings from the Python objects once, so the GIL must be held here. Missing
// attributes get defaults: None for the SSL and TLS maps, an empty dict of controllers, port 636
// and no certificate path. One setting serves as both the operation and the network timeout.
LdapSettings::LdapSettings(py::handle pobj, py::handle cls)
    : use_ssl(py::getattr(pobj, "use_ldap_ssl", py::none())),
      use_tls(py::getattr(pobj, "use_ldap_tls", py::none())),
      dcs(py::getattr(pobj, "domaincontrollers", py::dict())),
      ssl_port(py::getattr(pobj, "ldap_ssl_port", py::int_(636)).cast<long>()),
      cert(text_of(py::getattr(pobj, "ldap_ssl_cert", py::none()))),
      pause(vk::setting(cls, vk::settings::ldap_retry_pause)) {
    opts.timeout = vk::setting(cls, vk::settings::ldap_timeout);
    opts.network_timeout = opts.timeout;
}

// Turns one entry of the domain list into a target. An entry that is None or empty stands for the
// domain to be discovered by own_domain; a named one such as "corp.example" needs no query and
// gets the base DN "DC=corp,DC=example". The host may stay empty if no controller is configured.
OwnDomain domain_target(const vk::Logger& log, py::handle pobj, const LdapSettings& ls,
                        const py::object& entry, const std::function<std::string()>& ca_file) {
    std::string domain = text_of(entry);
    if (domain.empty()) return own_domain(log, pobj, ls.opts, ca_file);
    OwnDomain out;
    out.domain = domain;
    out.base_dn = auth::base_dn_of_domain(domain);
    out.host = ls.controller(entry);
    return out;
}

std::string LdapSettings::controller(const py::object& domain) const {
    return text_of(dcs.attr("get")(domain, py::none()));
}

// Returns an empty path both when no certificate is configured and when the configured file does
// not exist; only the second case is logged. With an empty path require_tls sets no CA file but
// still demands a valid server certificate.
std::string LdapSettings::ca_file(const vk::Logger& log, py::object name) const {
    if (cert.empty()) return {};
    if (std::filesystem::exists(cert)) return cert;
    if (name.is_none())
        log.log(vk::level::ERROR, "Konnte SSL-Zertifikat nicht finden %s", cert);
    else
        log.log(vk::level::ERROR, "%s Konnte SSL-Zertifikat nicht finden %s", name, cert);
    return {};
}

// Prepares a connection and reports failure in the result instead of throwing: on success conn is
// set and stage is empty, on an LdapError conn stays null, error holds the text and stage names
// the step that failed. The GIL must be held on entry.
Opened open_controller(const auth::Options& opts, long ssl_port, const std::string& host, bool ssl,
                       bool tls, const std::function<std::string()>& ca_file) {
    Opened out;
    // Has to run before the GIL is released, since the callback may write to the Python log. It is
    // called only if the connection is to use TLS in one of its two forms.
    std::string ca = ssl || tls ? ca_file() : std::string();
    // No controller named: libldap's own default.
    const std::string uri = host.empty() ? std::string()
                            : ssl        ? "LDAPS://" + host + ":" + std::to_string(ssl_port)
                                         : "LDAP://" + host;
    // From here on only C++ and libldap are used. START_TLS waits for the server's reply, and
    // other Python threads can run meanwhile.
    py::gil_scoped_release nogil;
    try {
        out.stage = ssl ? "LDAPS.Initialize" : "LDAP.Initialize";
        auto c = std::make_shared<auth::LdapConn>(uri);
        c->set_options(opts);
        if (ssl) {
            c->require_tls(ca);
        } else if (tls) {
            // The TLS options must be in place before the handshake that start_tls begins. If
            // either call throws, the local pointer c is dropped and no half-prepared connection
            // gets out.
            out.stage = "START_TLS";
            c->require_tls(ca);
            c->start_tls();
        }
        // libldap connects only at the first operation. With LDAPS or plain LDAP an unreachable
        // host therefore still gets this far and shows up later as a failed bind or search; with
        // START_TLS it already fails above.
        out.conn = c;
        out.stage.clear();
    } catch (const auth::LdapError& e) {
        out.error = e.what();
    }
    return out;
}

// Returns null if neither the server setting nor the object's flag asks for a trace. Otherwise the
// trace lasts as long as the returned object, which must be destroyed on the thread that created
// it.
std::unique_ptr<auth::TraceFile> open_trace(py::handle srv, py::handle pobj) {
    if (!vk::setting(srv, vk::settings::ldapdebug) != 0 &&
        !vk::truthy(py::getattr(pobj, "ldap_debug", py::none())))
        return nullptr;
    // The stamp goes down to microseconds, because TraceFile opens its file for writing from
    // scratch and an equal name would overwrite another check's trace.
    py::object now = vk::imported("datetime").attr("datetime").attr("now")();
    std::string stamp = py::str(now.attr("strftime")("%Y%m%d%H%M%S%f")).cast<std::string>();
    std::filesystem::path path = std::filesystem::path(text_of(vk::server(srv).mypath())) / "logs" /
                                 ("ldap_" + stamp + ".log");
    return std::make_unique<auth::TraceFile>(path.string(), kTraceLevel);
}

// True only if the domain was not yet in the module's set, so the warning about an unencrypted
// bind is not repeated at every login. Called with the GIL held.
bool first_plain_bind(const std::string& domain) {
    return mod().plain_bind_warned.insert(domain).second;
}

// Looks up a per-domain switch. For a domain without its own entry the value under None is taken,
// then the one under the empty string, then False, and the result is written back into the
// caller's map. A later change of the default thus no longer affects a domain already looked up.
bool domain_flag(py::handle map, const py::object& domain) {
    if (map.is_none()) return false;
    py::object m = py::reinterpret_borrow<py::object>(map);
    if (!vk::contains(m, domain)) {
        // one dict operation each, under the GIL: safe for all threads
        py::object dflt = m.attr("get")(py::none(), m.attr("get")(py::str(""), py::bool_(false)));
        m[domain] = dflt;
    }
    return vk::truthy(m[domain]);
}

// Tries the domains in order until one accepts the password, reporting each step to events. On
// success the connection is returned still open and the caller has to close it; an empty result
// means failure. The GIL must be held on entry and is released around each network call and pause.
DomainBind bind_in_domains(const vk::Logger& log, py::handle pobj, const LdapSettings& ls,
                           py::handle domains, const std::function<std::string()>& ca_file,
                           py::handle name, const std::string& user, const std::string& password,
                           const std::string& filter, DomainEvents& events) {
    for (py::handle entry : domains) {
        OwnDomain target =
            domain_target(log, pobj, ls, py::reinterpret_borrow<py::object>(entry), ca_file);
        const std::string domain = target.domain, base_dn = target.base_dn;
        // An undetermined domain ends the whole pass, so entries after it are not tried.
        if (domain.empty()) {
            events.no_domain();
            return {};
        }
        py::str pydomain(domain);
        const bool ssl = domain_flag(ls.use_ssl, pydomain);
        const bool tls = domain_flag(ls.use_tls, pydomain);
        // Without a configured controller the domain name itself serves as the host name, which
        // relies on DNS resolving it to a controller.
        const std::string host = target.host.empty() ? domain : target.host;
        events.starting(domain, host, ssl, tls);
        Opened op = open_controller(ls.opts, ls.ssl_port, host, ssl, tls, ca_file);
        if (!op.conn) {
            // The events object decides whether an unusable controller is skipped or ends the
            // pass. LoginEvents returns false, so a login stops here.
            if (events.no_connection(domain, op)) continue;
            return {};
        }
        if (!ssl && !tls && first_plain_bind(domain))
            log.log(vk::level::WARNING,
                    "%s Anmeldung an Domain %s über eine unverschlüsselte Verbindung: das Passwort "
                    "wird im Klartext übertragen",
                    name, domain);
        const std::string principal = user + "@" + domain;
        int attempt = 0;
        bool bound = false, refused = false;
        // Repeats only after errors other than a refusal. A bind that fails twice and then
        // succeeds leaves attempt at 3, the number returned to the caller.
        while (attempt < kAttempts && !bound) {
            int rc = LDAP_SUCCESS;
            std::string err;
            {
                py::gil_scoped_release nogil;
                // A directory that takes only distinguished names as bind
                // names is bound with the DN of the principal name.
                rc = op.conn->bind_principal(principal, base_dn, password, err);
                // Taken from the bind alone, before the search can overwrite rc. A search error
                // after a good bind therefore counts as a passing fault and is retried, not
                // reported as a wrong password.
                refused = rc == LDAP_INVALID_CREDENTIALS;
                if (rc == LDAP_SUCCESS) {
                    try {
                        // The test search only has to run without an LDAP error; the entries it
                        // finds are not looked at.
                        op.conn->search(base_dn, LDAP_SCOPE_SUBTREE, filter);
                    } catch (const auth::LdapError& e) {
                        rc = e.code();
                        err = e.what();
                    }
                }
            }
            // A refusal is final for this domain: another try would send the same password again
            // and could count towards an account lockout. The following domains are still tried.
            if (refused) {
                events.wrong_password(attempt + 1);
                break;
            }
            if (rc == LDAP_SUCCESS) {
                events.bound(attempt + 1);
                bound = true;
            } else {
                events.bind_failed(attempt + 1, err);
                // The GIL is released for the pause, so that a slow directory does not hold up the
                // other Python threads.
                py::gil_scoped_release nogil;
                std::this_thread::sleep_for(std::chrono::duration<double>(ls.pause));
            }
            ++attempt;
        }
        if (bound) return {op.conn, domain, attempt};
        events.closing(*op.conn, attempt);
        // After a refusal wrong_password has already recorded the answer, and attempts_used would
        // replace it with the general one.
        if (!refused) events.attempts_used(base_dn);
    }
    return {};
}

namespace {

// The login check's words for the steps of its pass over the domains, and
// the refusal it answers.
struct LoginEvents : DomainEvents {
    const vk::Logger& log;
    py::object name, username;
    std::string sid;
    // None means that nothing has been recorded yet. Each failing domain overwrites the previous
    // text, so the user sees the reason of the last one.
    py::object refusal = py::none();
    LoginEvents(const vk::Logger& l, py::object n, py::object u, std::string s)
        : log(l), name(std::move(n)), username(std::move(u)), sid(std::move(s)) {}

    void no_domain() override {
        log.log(vk::level::ERROR, "%s Die Domain konnte nicht ermittelt werden. %s <%s>", name,
                log_text(username), sid);
        refusal = vk::tr("Die Domain konnte nicht ermittelt werden.");
    }
    void starting(const std::string& domain, const std::string& host, bool ssl, bool tls) override {
        log.log(vk::level::DEBUG,
                ssl ? "Starte LDAPS Abfrage an Domain %s Controler %s"
                    : "Starte LDAP Abfrage an Domain %s Controler %s",
                domain, host);
        if (tls) log.log(vk::level::DEBUG, "Verwende LDAP mit TLS");
    }
    bool no_connection(const std::string& domain, const Opened& op) override {
        log.trace(vk::level::ERROR, runtime_exc(op.error), ("Fehler bei " + op.stage).c_str());
        log.log(vk::level::ERROR,
                "%s Es konnte keine Verbindung zum Domain-Controller aufgebaut werden. %s %s <%s>",
                name, domain, log_text(username), sid);
        refusal = vk::tr("Es konnte keine Verbindung zum Domain-Controller aufgebaut werden.\n%s")
                      .attr("__mod__")(domain);
        return false;
    }
    void wrong_password(int attempt) override {
        log.log(vk::level::ERROR, "%s Passwort ist falsch, Versuch %d", name, attempt);
        refusal = vk::tr("Das Passwort ist falsch.");
    }
    void bind_failed(int attempt, const std::string& error) override {
        log.log(vk::level::ERROR, "%s Fehler bei simple_bind_s, Versuch %d", name, attempt);
        log.log(vk::level::ERROR, "%s", error);
    }
    void bound(int attempt) override {
        log.log(vk::level::INFO, "%s Anmeldung erfolgreich, Versuch %d", name, attempt);
    }
    void closing(auth::LdapConn& conn, int attempts) override {
        // When unbind throws, unwinding destroys nogil before the handler starts, so the GIL is
        // held again for the log call. The error is only logged: closing does not change the
        // outcome of the login.
        try {
            py::gil_scoped_release nogil;
            conn.unbind();
        } catch (const auth::LdapError& e) {
            log.trace(vk::level::ERROR, runtime_exc(e.what()), "Fehler bei unbind_s() Versuch %d",
                      attempts + 1);
        }
    }
    void attempts_used(const std::string& base_dn) override {
        log.log(vk::level::ERROR,
                "Timeout: 5 Versuche bei der Anmeldung eines Users an den LDAP-Server erfolglos!");
        log.log(vk::level::ERROR, "base_dn: %s", base_dn);
        refusal = vk::tr("Der Benutzer konnte nicht authentifiziert werden (LDAP).");
    }
};

}  // namespace

// Returns (True, None) if a domain accepted the password, otherwise (False, answer bytes) with the
// refusal text for the client.
py::object check_adlogin(py::object self, py::object username, py::object typedname,
                         py::object password, py::object pobj, py::object sock) {
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    py::object cls = py::type::of(self);
    std::string sid = sock_id(sock);
    auto refuse = [&](py::object text) {
        return py::make_tuple(
            false, Answer("respAuthError").data(text).datatype("text").bytes(module_of(self)));
    };

    std::string clear;
    if (!password.is_none()) clear = py::str(pobj.attr("veldecrypt")(password)).cast<std::string>();
    // An LDAP simple bind with a name but an empty password is an unauthenticated bind, which a
    // server may answer with success. It would then look like a proven password, so it has to be
    // refused before any bind. The check covers a password that is empty only after decryption.
    if (password.is_none() || clear.empty()) {
        log.log(vk::level::ERROR,
                "%s Leere Passwörter sind bei AD-Benutzern nicht erlaubt. %s <%s>", name,
                log_text(typedname), sid);
        return refuse(vk::tr("Leere Passwörter sind bei AD-Benutzern nicht erlaubt."));
    }
    log.log(vk::level::DEBUG, "%s Anmeldung am AD %s <%s>", name, log_text(typedname), sid);

    py::object srv = vk::login_thread(self).kvqserver();
    // Opened before the first connection, so that its set-up is traced too, and reset only after
    // the last unbind.
    std::unique_ptr<auth::TraceFile> trace = open_trace(srv, pobj);

    py::object ldapfilter = py::getattr(pobj, "ldapfilter", py::none());
    py::object search_name = ldapfilter.is_none() ? username : ldapfilter;
    log.log(vk::level::DEBUG, "ldapfilter cn=%s", log_text(search_name));
    // Escaping makes the name match literally: "a*b" becomes "(cn=a\2ab)" and is not a wildcard. A
    // configured ldapfilter replaces the user name as the value of cn; it is not a complete filter
    // expression.
    const std::string filter = "(cn=" + auth::escape_filter_value(text_of(search_name)) + ")";

    LdapSettings ls(pobj, cls);
    // The CA file of this check's TLS connections (empty: default trust).
    auto ca_file = [&]() { return ls.ca_file(log, py::none()); };
    LoginEvents events(log, name, username, sid);
    DomainBind b = bind_in_domains(log, pobj, ls, py::getattr(pobj, "domains", py::list()), ca_file,
                                   name, text_of(username), clear, filter, events);
    if (b.conn) {
        // The bind proved the password; the connection is not kept.
        events.closing(*b.conn, b.attempts);
        log.log(vk::level::DEBUG, "Abfrage an Domain erfolgreich %s", b.domain);
    }
    trace.reset();
    if (b.conn) return py::make_tuple(true, py::none());
    // An empty list of domains triggers no event, so no refusal was recorded and the general text
    // is used.
    if (events.refusal.is_none())
        events.refusal = vk::tr("Der Benutzer konnte nicht authentifiziert werden (LDAP).");
    return refuse(events.refusal);
}

}  // namespace kvq
