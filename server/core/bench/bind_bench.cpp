// Reference of the login benchmark for directory users: the directory
// exchange of one login, done with bare libldap calls from N threads at
// once, in exchanges per second.  Each exchange is what the server asks of
// the directory for a directory user's login: a new connection (LDAPS when
// the URI says so, certificate checked against the CA file), a simple bind
// with the principal name "user@domain" (and, when the directory takes only
// distinguished names, the lookup of the entry by its principal name and the
// bind with its DN), the test search for the user's cn below the base, and
// the unbind.  With --dn the bind goes straight to the entry's DN (looked up
// once beforehand), as against a directory that takes principal names.
//
//   kvq_bind_bench --uri ldap://127.0.0.1:389 --domain velkorn.test
//                  [--ca FILE] [--clients 16] [--seconds 5] [--dn] USER...
//                  < password
//
// The users' password is the first line of the standard input (not an
// argument, which every process could read).  Prints one line "exchanges N seconds S rate R" (R per
// second); exits 1 when any exchange failed.  Not part of the test run.
#include <lber.h>
#include <ldap.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "auth/ldapconn.h"

namespace {

using kvq::auth::escape_filter_value;

struct Args {
    std::string uri, ca, domain, password;
    int clients = 16;
    double seconds = 5;
    bool dn = false;
    std::vector<std::string> users;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "kvq_bind_bench: %s\nusage: kvq_bind_bench --uri URI --domain DOMAIN "
                 "[--ca FILE] [--clients N] [--seconds S] [--dn] USER... < password\n",
                 why);
    std::exit(2);
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("no value after " + k).c_str());
            return argv[++i];
        };
        if (k == "--uri")
            a.uri = value();
        else if (k == "--ca")
            a.ca = value();
        else if (k == "--domain")
            a.domain = value();
        else if (k == "--clients")
            a.clients = std::atoi(value().c_str());
        else if (k == "--seconds")
            a.seconds = std::atof(value().c_str());
        else if (k == "--dn")
            a.dn = true;
        else if (k.rfind("--", 0) == 0)
            usage(("unknown option " + k).c_str());
        else
            a.users.push_back(k);
    }
    std::getline(std::cin, a.password);
    if (a.uri.empty() || a.domain.empty() || a.users.empty() || a.clients < 1 || a.seconds <= 0)
        usage("--uri, --domain, a user, --clients >= 1 and --seconds > 0 are needed");
    return a;
}

// A connection with the options of the server's directory login.
LDAP* connect_to(const Args& a) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, a.uri.c_str()) != LDAP_SUCCESS) return nullptr;
    int version = 3;
    timeval tv{10, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    if (a.uri.rfind("ldaps:", 0) == 0) {
        if (!a.ca.empty()) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, a.ca.c_str());
        int demand = LDAP_OPT_X_TLS_DEMAND, is_server = 0;
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    }
    return ld;
}

int bind(LDAP* ld, const std::string& who, const std::string& password) {
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    return ldap_sasl_bind_s(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// The DNs of the entries found (no attributes), or the failure's code.
int search(LDAP* ld, const std::string& base, const std::string& filter, int limit,
           std::vector<std::string>* dns) {
    char no_attrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {no_attrs, nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0,
                               nullptr, nullptr, nullptr, limit, &res);
    if (rc == LDAP_SUCCESS && dns)
        for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e))
            if (char* dn = ldap_get_dn(ld, e)) {
                dns->push_back(dn);
                ldap_memfree(dn);
            }
    if (res) ldap_msgfree(res);
    return rc;
}

// One login's exchange; true when the password was taken and the test
// search went through.
bool exchange(const Args& a, const std::string& base, const std::string& user,
              const std::string* dn) {
    LDAP* ld = connect_to(a);
    if (!ld) return false;
    const std::string principal = user + "@" + a.domain;
    int rc = bind(ld, dn ? *dn : principal, a.password);
    if (!dn && rc == LDAP_INVALID_DN_SYNTAX) {
        std::vector<std::string> found;
        rc = search(ld, base, "(userPrincipalName=" + escape_filter_value(principal) + ")", 2,
                    &found);
        if (rc == LDAP_SUCCESS) rc = found.size() == 1 ? bind(ld, found[0], a.password) : -1;
    }
    if (rc == LDAP_SUCCESS)
        rc = search(ld, base, "(cn=" + escape_filter_value(user) + ")", 0, nullptr);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc == LDAP_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    using clk = std::chrono::steady_clock;
    const Args a = parse(argc, argv);
    const std::string base = kvq::auth::base_dn_of_domain(a.domain);

    std::map<std::string, std::string> dns;
    if (a.dn) {
        LDAP* ld = connect_to(a);
        for (const auto& u : a.users) {
            std::vector<std::string> found;
            if (!ld ||
                search(ld, base,
                       "(userPrincipalName=" + escape_filter_value(u + "@" + a.domain) + ")", 2,
                       &found) != LDAP_SUCCESS ||
                found.size() != 1) {
                std::fprintf(stderr, "kvq_bind_bench: no single entry for %s\n", u.c_str());
                return 1;
            }
            dns[u] = found[0];
        }
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }

    std::atomic<long> done{0}, failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    clk::time_point stop_at;
    std::vector<std::thread> threads;
    for (int i = 0; i < a.clients; ++i)
        threads.emplace_back([&, i] {
            const std::string& user = a.users[std::size_t(i) % a.users.size()];
            const std::string* dn = a.dn ? &dns[user] : nullptr;
            // One exchange before the clock, as the benchmark's clients log
            // in once before theirs.
            if (!exchange(a, base, user, dn)) ++failed;
            ++ready;
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            long mine = 0;
            while (clk::now() < stop_at) {
                if (!exchange(a, base, user, dn)) ++failed;
                ++mine;
            }
            done += mine;
        });
    while (ready.load() < a.clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = clk::now();
    stop_at =
        t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(a.seconds));
    go.store(true);
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("exchanges %ld seconds %.3f rate %.1f\n", done.load(), elapsed,
                double(done.load()) / elapsed);
    if (failed) {
        std::fprintf(stderr, "kvq_bind_bench: %ld exchanges failed\n", failed.load());
        return 1;
    }
    return 0;
}
