// A small C++ face of libldap for the directory login: one connection with
// the options the login needs, START_TLS, simple bind, searches and unbind,
// plus the RFC 4515 escaping of filter values and an optional trace file.
// Nothing here touches Python; callers release the GIL around every call
// that may wait.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

namespace kvq::auth {

// Failure of an LDAP call: the result code of libldap and its text.
class LdapError : public std::runtime_error {
public:
    LdapError(int code, const std::string& what, std::vector<std::string> referrals = {})
        : std::runtime_error(what), code_(code), referrals_(std::move(referrals)) {}
    int code() const { return code_; }
    // The referral URLs of a referral result (code 10).
    const std::vector<std::string>& referrals() const { return referrals_; }

private:
    int code_;
    std::vector<std::string> referrals_;
};

// An entry with its attributes (values as bytes); a continuation reference
// has no DN and no attributes.
struct LdapEntry {
    std::string dn;
    bool reference = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};

// One page of a paged search (RFC 2696): its entries and the cookie of the
// next page (`more` false when the server sent no paged-results control).
struct LdapPage {
    std::vector<LdapEntry> entries;
    bool more = false;
    std::string cookie;
};

// The value escaped for use inside a search filter (RFC 4515): "*", "(",
// ")", "\" and NUL become "\2a", "\28", "\29", "\5c", "\00".
std::string escape_filter_value(std::string_view value);

// "DC=a,DC=b" for the domain "a.b".
std::string base_dn_of_domain(std::string_view domain);

// "a.b" for the naming context "DC=A,DC=B": lower case, split at ",", the
// first three characters of every part dropped, joined with ".".
std::string domain_of_naming_context(std::string_view nc);

// Routes libldap's own trace (and the lines of LdapConn) into a file for as
// long as the object lives, for the calling thread only.  Bind passwords
// are never written: LdapConn writes "<hidden>" in their place and the
// library level used does not dump packets.
class TraceFile {
public:
    TraceFile(const std::string& path, int level);  // throws std::runtime_error
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

private:
    std::FILE* f_;
    std::FILE* prev_;
};

// Writes one line to the calling thread's trace file, if there is one.
void trace_line(const std::string& line);

struct Options {
    int protocol_version = 3;
    bool referrals = false;
    double timeout = 10;          // operation time-out, seconds
    double network_timeout = 10;  // connect time-out, seconds
};

class LdapConn {
public:
    // Creates the connection object for `uri` (no network contact yet).
    // An empty `uri` takes the default of the library's configuration.
    explicit LdapConn(const std::string& uri);
    ~LdapConn();
    LdapConn(const LdapConn&) = delete;
    LdapConn& operator=(const LdapConn&) = delete;

    const std::string& uri() const { return uri_; }

    void set_options(const Options& o);
    // TLS of this connection only: CA file (may be empty: the library's
    // default trust), server certificate demanded and checked.
    void require_tls(const std::string& ca_file);
    void start_tls();

    // Simple bind; returns the result code (0 on success, 49 for invalid
    // credentials ...).  `error` receives the text of a failure.
    int simple_bind(const std::string& dn, const std::string& password, std::string& error);

    // Search; throws LdapError on failure.  Returns the DNs of the entries
    // and the values of `attr` (when given) of each.
    struct Entry {
        std::string dn;
        std::vector<std::string> values;
    };
    std::vector<Entry> search(const std::string& base, int scope, const std::string& filter,
                              const char* attr = nullptr, int sizelimit = 0);

    // Simple bind with a principal name ("user@domain"); a directory that
    // takes only distinguished names (invalid DN syntax) is bound with the
    // DN of the one entry below `base_dn` whose userPrincipalName is the
    // name.  Returns the result code like simple_bind.
    int bind_principal(const std::string& principal, const std::string& base_dn,
                       const std::string& password, std::string& error);

    // Search with all of `attrs` (empty: all attributes) and every entry's
    // attributes; throws LdapError (sizeLimitExceeded, referral with its
    // URLs, noSuchObject ... by code).
    std::vector<LdapEntry> search_entries(const std::string& base, int scope,
                                          const std::string& filter,
                                          const std::vector<std::string>& attrs);

    // A paged search started without waiting (page size and the cookie of
    // the page wanted, "" for the first); returns its message id.
    int start_paged(const std::string& base, int scope, const std::string& filter,
                    const std::vector<std::string>& attrs, int page_size,
                    const std::string& cookie);
    // The page of a started search, waited for at most the operation
    // time-out; throws LdapError as search_entries does (a time-out as
    // LDAP_TIMEOUT).  The message id is used up either way.
    LdapPage read_page(int msgid);

    // Unbinds and frees the connection; throws LdapError when the unbind
    // reports a failure.  Later calls do nothing.
    void unbind();

    // True once TLS is active on the connection.
    bool encrypted() const;

private:
    std::string error_text(int rc, const char* call) const;
    // Entries and the outcome of a search result chain; throws on failure.
    LdapPage collect(LDAPMessage* res, const char* call);

    LDAP* ld_ = nullptr;
    double timeout_ = 10;
    std::string uri_;
};

}  // namespace kvq::auth
