// Helpers shared by the operations of the login thread class.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

#include "auth/ldapconn.h"
#include "sockets/pysock.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Identity of a socket in log lines.
    inline std::string sock_id(py::handle sock) { return "0x" + hex_id(sock); }

    // The module that defines the class of `self`.
    inline py::object module_of(py::handle self) {
        py::object modname = py::type::of(self).attr("__module__");
        return vk::imported("sys").attr("modules")[modname];
    }

    // Holds a threading.Lock for a scope.
    class PyLockGuard {
    public:
        explicit PyLockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
        ~PyLockGuard() {
            try {
                lock_.attr("release")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("authlock release");
            }
        }
        PyLockGuard(const PyLockGuard&) = delete;
        PyLockGuard& operator=(const PyLockGuard&) = delete;

    private:
        py::object lock_;
    };

    // The directory settings of a profile (and the time-outs of a thread
    // class) that a directory connection needs.
    struct LdapSettings {
        py::object use_ssl, use_tls, dcs;
        long ssl_port;
        std::string cert;
        auth::Options opts;
        double pause;
        LdapSettings(py::handle pobj, py::handle cls);
        // The controller host named for `domain` ("" when none).
        std::string controller(const py::object& domain) const;
        // The CA file of TLS connections ("" for the default trust); a named
        // file that is missing is logged (with `name` in front unless none).
        std::string ca_file(const vk::Logger& log, py::object name) const;
    };

    // A connection to one controller: LDAPS, plain LDAP, or plain LDAP with
    // StartTLS, options set (no network contact before StartTLS).  Without a
    // connection `stage` names the failed step ("LDAPS.Initialize",
    // "LDAP.Initialize", "START_TLS") and `error` its text.
    struct Opened {
        std::shared_ptr<auth::LdapConn> conn;
        std::string stage, error;
    };
    Opened open_controller(const auth::Options& opts, long ssl_port, const std::string& host,
                           bool ssl, bool tls, const std::function<std::string()>& ca_file);

    // The steps of a pass over a profile's domains (bind_in_domains), told to
    // its caller, who logs each in its own words and keeps what it answers.
    struct DomainEvents {
        virtual ~DomainEvents() = default;
        // No domain could be found for an entry: the pass ends.
        virtual void no_domain() = 0;
        virtual void starting(const std::string& domain, const std::string& host, bool ssl,
                              bool tls) = 0;
        // No connection to the domain's controller; true: the pass goes on
        // with the next domain, false: it ends.
        virtual bool no_connection(const std::string& domain, const Opened& op) = 0;
        // One bind attempt (counted from 1) and how it ended.
        virtual void wrong_password(int attempt) = 0;
        virtual void bind_failed(int attempt, const std::string& error) = 0;
        virtual void bound(int attempt) = 0;
        // A domain's connection that the pass does not hand over, after
        // `attempts` attempts that ended (a wrong password ends the count
        // before its own attempt).
        virtual void closing(auth::LdapConn& conn, int attempts) {
            (void)conn;
            (void)attempts;
        }
        // Every attempt at the domain failed without a wrong password.
        virtual void attempts_used(const std::string& base_dn) = 0;
    };

    // The connection of the first entry of `domains` whose controller takes
    // the simple bind of "<user>@<domain>" (or its DN form) with `password`
    // and then a search for `filter` below the domain; five attempts per
    // domain, the settings' pause after each that failed.  A wrong password
    // goes on with the next domain.  `domain` and `attempts` of the result
    // name the domain bound to and the attempts made.
    struct DomainBind {
        std::shared_ptr<auth::LdapConn> conn;
        std::string domain;
        int attempts = 0;
    };
    DomainBind bind_in_domains(
        const vk::Logger& log, py::handle pobj, const LdapSettings& ls, py::handle domains,
        const std::function<std::string()>& ca_file, py::handle name, const std::string& user,
        const std::string& password, const std::string& filter, DomainEvents& events);

    // The server machine's own domain, for a profile that names none: the
    // naming context announced by the controller of the unnamed domain, else
    // the environment's USERDNSDOMAIN (each failure logged); `domain` stays
    // empty when neither gives one.
    struct OwnDomain {
        std::string domain, base_dn, host;
    };
    OwnDomain own_domain(const vk::Logger& log, py::handle pobj, const auth::Options& opts,
                         const std::function<std::string()>& ca_file);

    // The trace file of one directory call ("logs/ldap_<time>.log" in the
    // installation folder) when the server's or the profile's LDAP trace is
    // on; none otherwise.  Bind passwords never reach it.
    std::unique_ptr<auth::TraceFile> open_trace(py::handle srv, py::handle pobj);

    // Domain, base DN and controller host (empty when the profile names
    // none) of one entry of the profile's domain list; the empty entry is the
    // machine's own domain (own_domain).
    OwnDomain domain_target(const vk::Logger& log, py::handle pobj, const LdapSettings& ls,
                            const py::object& entry, const std::function<std::string()>& ca_file);

    // The flag of `domain` in one of the profile's LDAP maps (use_ldap_ssl,
    // use_ldap_tls); a domain without an entry gets the unnamed domain's
    // entry copied in.
    bool domain_flag(py::handle map, const py::object& domain);
    // True the first time a simple bind over an unencrypted connection is
    // made to `domain` (it is then warned about once); GIL held.
    bool first_plain_bind(const std::string& domain);

    py::object check_adlogin(py::object self, py::object username, py::object typedname,
                             py::object password, py::object pobj, py::object sock);

}  // namespace )
