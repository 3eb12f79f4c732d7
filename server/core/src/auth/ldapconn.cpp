/*
 * Wraps a libldap handle for blocking directory work: set-up, binds, plain and paged searches, and
 * closing. A connection is constructed, given its options, optionally prepared for TLS, and then
 * used for binds and searches until unbind or the destructor releases the handle. Most failures
 * are thrown as LdapError, while the bind methods return the LDAP code so that callers can tell a
 * refused password from other errors. Calls write to a trace file that belongs to the current
 * thread, if one is open. Small helpers convert between domain names and base DNs and escape
 * filter values.
 */
#include "auth/ldapconn.h"

#include <lber.h>
#include <ldap.h>

#include <cctype>
#include <cmath>
#include <mutex>

namespace kvq::auth {

namespace {

// per-process: the directory trace of a thread's connection (ldapdebug)
thread_local std::FILE* t_trace = nullptr;
// per-process: the directory library's trace set-up of this process
std::mutex g_trace_mu;
// Number of live TraceFile objects, guarded by g_trace_mu. libldap's debug level is global to the
// process, so the first trace switches it on and the last one switches it off.
int g_tracers = 0;

// Called by the library with the text alone, so the target file has to come from the thread-local
// pointer. Output from threads without a trace is dropped, even though the global level makes the
// library produce it. Flushing each text keeps the trace complete if the process dies.
void print_fn(const char* text) {
    if (t_trace) {
        std::fputs(text, t_trace);
        std::fflush(t_trace);
    }
}

// Splits seconds into whole seconds and rounded microseconds: 2.5 gives tv_sec 2 and tv_usec
// 500000.
timeval to_tv(double s) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>(std::lround((s - double(tv.tv_sec)) * 1e6));
    return tv;
}

// libldap knows the schemes only in lower case.
std::string lower_scheme(const std::string& uri) {
    std::string out = uri;
    std::size_t end = out.find("://");
    if (end == std::string::npos) return out;
    for (std::size_t i = 0; i < end; ++i)
        out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

}  // namespace

// Replaces the characters with a meaning in LDAP filters, and the zero byte, by a backslash and
// two hex digits: "(" is 0x28 and becomes "\28". Other bytes pass unchanged, so UTF-8 names stay
// intact.
std::string escape_filter_value(std::string_view value) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Each label between dots becomes one DC part. For "corp.example" the first pass finds the dot at
// 4 and writes "DC=corp", the second starts at 5, finds no further dot, adds ",DC=example" and
// ends.
std::string base_dn_of_domain(std::string_view domain) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = domain.find('.', start);
        if (!out.empty()) out += ',';
        out += "DC=";
        out += domain.substr(start,
                             dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Reverses base_dn_of_domain and puts the result in lower case: "DC=Corp,DC=Example" gives
// "corp.example". The first three characters of each part are cut off without a look at the
// attribute type, so the input must consist of DC parts.
std::string domain_of_naming_context(std::string_view nc) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t comma = nc.find(',', start);
        std::string_view part = nc.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!first) out += '.';
        first = false;
        if (part.size() > 3)
            for (char ch : part.substr(3))
                out += char(std::tolower(static_cast<unsigned char>(ch)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Directs this thread's trace to a new file and remembers the previous target, so that traces can
// be nested. If the file cannot be opened, it throws before any shared state has changed. The
// level takes effect only for the first live trace of the process; later ones share it.
TraceFile::TraceFile(const std::string& path, int level) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw std::runtime_error("cannot create trace file " + path);
    prev_ = t_trace;
    t_trace = f_;
    std::lock_guard<std::mutex> lk(g_trace_mu);
    if (g_tracers++ == 0) {
        ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void*>(&print_fn));
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    }
}

// Must run on the constructing thread, with nested traces destroyed in reverse order, because the
// saved pointer is put back into that thread's variable. The print function stays installed; with
// the level at 0 it gets no debug output.
TraceFile::~TraceFile() {
    {
        std::lock_guard<std::mutex> lk(g_trace_mu);
        if (--g_tracers == 0) {
            int off = 0;
            ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &off);
        }
    }
    // Restored before the file is closed, so that no later trace line goes to a closed file.
    t_trace = prev_;
    std::fclose(f_);
}

void trace_line(const std::string& line) {
    if (!t_trace) return;
    std::fputs(line.c_str(), t_trace);
    std::fputc('\n', t_trace);
    std::fflush(t_trace);
}

// Creates the handle without contacting the server; a wrong host name shows only at the first
// operation. An empty URI is passed as null, which selects the library's configured default.
LdapConn::LdapConn(const std::string& uri) : uri_(uri) {
    std::string u = lower_scheme(uri);
    int rc = ldap_initialize(&ld_, u.empty() ? nullptr : u.c_str());
    trace_line("ldap_initialize(" + uri + ") = " + std::to_string(rc));
    if (rc != LDAP_SUCCESS) {
        ld_ = nullptr;
        throw LdapError(rc, "ldap_initialize(" + uri + "): " + ldap_err2string(rc));
    }
}

// Releases the handle if unbind has not done so already. The result is ignored, since a destructor
// should not throw.
LdapConn::~LdapConn() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// Joins the call, the library's text, the code and, if there is one, the server's diagnostic
// message, as in "simple_bind_s: Invalid credentials (49); ...". Needs to run before another
// operation on the handle replaces that message.
std::string LdapConn::error_text(int rc, const char* call) const {
    std::string text =
        std::string(call) + ": " + ldap_err2string(rc) + " (" + std::to_string(rc) + ")";
    char* diag = nullptr;
    if (ld_ && ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
        diag) {
        if (*diag) text += std::string("; ") + diag;
        ldap_memfree(diag);
    }
    return text;
}

// Meant to run before the first operation, because the protocol version and network timeout must
// be known when the connection is made. The first option that libldap rejects ends the set-up with
// an exception.
void LdapConn::set_options(const Options& o) {
    auto check = [&](int rc, const char* what) {
        trace_line(std::string("ldap_set_option(") + what + ") = " + std::to_string(rc));
        if (rc != LDAP_OPT_SUCCESS)
            throw LdapError(rc, std::string("ldap_set_option(") + what + ") failed");
    };
    int version = o.protocol_version;
    check(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version), "PROTOCOL_VERSION");
    // This option takes the constants themselves, not the address of an int as the protocol
    // version does.
    check(ldap_set_option(ld_, LDAP_OPT_REFERRALS, o.referrals ? LDAP_OPT_ON : LDAP_OPT_OFF),
          "REFERRALS");
    timeval tv = to_tv(o.timeout);
    // Kept in seconds as well, because read_page hands its own limit to ldap_result.
    timeout_ = o.timeout;
    check(ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &tv), "TIMEOUT");
    timeval ntv = to_tv(o.network_timeout);
    check(ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &ntv), "NETWORK_TIMEOUT");
}

// Makes a valid server certificate a condition of the handshake, for LDAPS as well as START_TLS.
// Must be called before the first operation or start_tls; it does not encrypt anything by itself.
void LdapConn::require_tls(const std::string& ca_file) {
    auto check = [&](int rc, const char* what) {
        trace_line(std::string("ldap_set_option(") + what + ") = " + std::to_string(rc));
        if (rc != LDAP_OPT_SUCCESS)
            throw LdapError(rc, std::string("ldap_set_option(") + what + ") failed");
    };
    if (!ca_file.empty())
        check(ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str()), "X_TLS_CACERTFILE");
    int demand = LDAP_OPT_X_TLS_DEMAND;
    check(ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand), "X_TLS_REQUIRE_CERT");
    // Has to come last: it builds a new TLS context from the options set so far, and settings made
    // afterwards would not be part of it. The value 0 asks for a client context.
    int is_server = 0;
    check(ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &is_server), "X_TLS_NEWCTX");
}

// Upgrades the plain connection. It has to come before the bind, or the password would already
// have crossed the network unencrypted.
void LdapConn::start_tls() {
    int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    trace_line("ldap_start_tls_s() = " + std::to_string(rc));
    if (rc != LDAP_SUCCESS) throw LdapError(rc, error_text(rc, "ldap_start_tls_s"));
}

// Returns the LDAP code and fills error only on failure. The password is passed with its length,
// and the trace line shows a placeholder in its place.
int LdapConn::simple_bind(const std::string& dn, const std::string& password, std::string& error) {
    berval cred;
    cred.bv_val = const_cast<char*>(password.data());
    cred.bv_len = password.size();
    int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    trace_line("ldap_simple_bind_s(" + dn + ", <hidden>) = " + std::to_string(rc));
    if (rc != LDAP_SUCCESS) error = error_text(rc, "simple_bind_s");
    return rc;
}

// With a null attr it asks for no attributes, so entries carry only their DN; otherwise the values
// of that one attribute are read. Any result code but success throws, including an exceeded size
// limit, and entries received until then are discarded.
std::vector<LdapConn::Entry> LdapConn::search(const std::string& base, int scope,
                                              const std::string& filter, const char* attr,
                                              int sizelimit) {
    char* attrs_some[] = {const_cast<char*>(attr), nullptr};
    char no_attrs[] = LDAP_NO_ATTRS;
    char* attrs_none[] = {no_attrs, nullptr};
    LDAPMessage* res = nullptr;
    int rc =
        ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), attr ? attrs_some : attrs_none,
                          0, nullptr, nullptr, nullptr, sizelimit, &res);
    trace_line("ldap_search_ext_s(" + base + ", " + std::to_string(scope) + ", " + filter +
               ") = " + std::to_string(rc));
    std::vector<Entry> out;
    if (rc != LDAP_SUCCESS) {
        // libldap can hand back a result chain along with an error code, and it has to be freed on
        // this path too.
        if (res) ldap_msgfree(res);
        throw LdapError(rc, error_text(rc, "search_s"));
    }
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
        Entry en;
        if (char* dn = ldap_get_dn(ld_, e)) {
            en.dn = dn;
            ldap_memfree(dn);
        }
        if (attr) {
            if (berval** vals = ldap_get_values_len(ld_, e, attr)) {
                // Values are copied by length, because directory values may be binary and contain
                // zero bytes.
                for (int i = 0; vals[i]; ++i)
                    en.values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
                ldap_value_free_len(vals);
            }
        }
        out.push_back(std::move(en));
    }
    ldap_msgfree(res);
    return out;
}

int LdapConn::bind_principal(const std::string& principal, const std::string& base_dn,
                             const std::string& password, std::string& error) {
    int rc = simple_bind(principal, password, error);
    if (rc != LDAP_INVALID_DN_SYNTAX) return rc;
    try {
        // The failed bind leaves the connection anonymous, so the directory must allow this search
        // without a login. A limit of 2 is enough to notice that a name is not unique; if the
        // server reports the limit as exceeded, that code is returned by the handler below.
        auto found =
            search(base_dn, LDAP_SCOPE_SUBTREE,
                   "(userPrincipalName=" + escape_filter_value(principal) + ")", nullptr, 2);
        if (found.size() != 1) {
            error = "no single entry with the principal name " + principal;
            // No match or two matches count as a refusal, so that bind_in_domains does not repeat
            // the attempt.
            return LDAP_INVALID_CREDENTIALS;
        }
        return simple_bind(found[0].dn, password, error);
    } catch (const LdapError& e) {
        error = e.what();
        return e.code();
    }
}

namespace {

// NULL-terminated attribute list (empty: all attributes).
struct AttrList {
    // Points into the caller's strings without copying them, so the vector given to the
    // constructor must stay alive and unchanged while the list is in use.
    std::vector<char*> ptrs;
    explicit AttrList(const std::vector<std::string>& attrs) {
        for (const auto& a : attrs) ptrs.push_back(const_cast<char*>(a.c_str()));
        ptrs.push_back(nullptr);
    }
    // A list with only the terminator becomes null, which libldap reads as a request for all user
    // attributes.
    char** get() { return ptrs.size() > 1 ? ptrs.data() : nullptr; }
};

}  // namespace

// Takes ownership of res and frees it before returning or throwing an LDAP error. Entries and
// references are gathered in the order received, and the final result message supplies the code,
// the referral URLs and the paging cookie. If the code is not success, the gathered entries are
// lost and the exception carries the URLs.
LdapPage LdapConn::collect(LDAPMessage* res, const char* call) {
    LdapPage page;
    int code = LDAP_SUCCESS;
    std::string diag;
    std::vector<std::string> refs;
    for (LDAPMessage* msg = ldap_first_message(ld_, res); msg; msg = ldap_next_message(ld_, msg)) {
        int type = ldap_msgtype(msg);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            LdapEntry en;
            if (char* dn = ldap_get_dn(ld_, msg)) {
                en.dn = dn;
                ldap_memfree(dn);
            }
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(ld_, msg, &ber); a;
                 a = ldap_next_attribute(ld_, msg, ber)) {
                std::vector<std::string> vals;
                if (berval** v = ldap_get_values_len(ld_, msg, a)) {
                    for (int i = 0; v[i]; ++i) vals.emplace_back(v[i]->bv_val, v[i]->bv_len);
                    ldap_value_free_len(v);
                }
                en.attrs.emplace_back(a, std::move(vals));
                ldap_memfree(a);
            }
            // The 0 leaves the underlying buffer alone, since it belongs to the message and goes
            // with res.
            if (ber) ber_free(ber, 0);
            page.entries.push_back(std::move(en));
        } else if (type == LDAP_RES_SEARCH_REFERENCE) {
            LdapEntry en;
            // A reference is kept as an entry without DN or attributes, so callers have to check
            // this flag before they use an entry.
            en.reference = true;
            page.entries.push_back(std::move(en));
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            char* matched = nullptr;
            char* text = nullptr;
            char** urls = nullptr;
            LDAPControl** ctrls = nullptr;
            int rc = ldap_parse_result(ld_, msg, &code, &matched, &text, &urls, &ctrls, 0);
            // If the result message cannot be parsed, the parse error takes the place of the
            // server's code and is thrown below.
            if (rc != LDAP_SUCCESS) code = rc;
            if (text) diag = text;
            for (int i = 0; urls && urls[i]; ++i) refs.emplace_back(urls[i]);
            if (LDAPControl* pc = ctrls
                                      ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, nullptr)
                                      : nullptr) {
                ber_int_t count = 0;
                berval cookie{0, nullptr};
                if (ldap_parse_pageresponse_control(ld_, pc, &count, &cookie) == LDAP_SUCCESS) {
                    // Set whenever the paging control can be read, also on the last page. There
                    // the server sends an empty cookie, so the cookie shows whether another page
                    // follows.
                    page.more = true;
                    if (cookie.bv_val) page.cookie.assign(cookie.bv_val, cookie.bv_len);
                    ber_memfree(cookie.bv_val);
                }
            }
            if (matched) ldap_memfree(matched);
            if (text) ldap_memfree(text);
            if (urls) ber_memvfree(reinterpret_cast<void**>(urls));
            if (ctrls) ldap_controls_free(ctrls);
        }
    }
    ldap_msgfree(res);
    trace_line(std::string(call) + " = " + std::to_string(code) + ", " +
               std::to_string(page.entries.size()) + " entries");
    if (code != LDAP_SUCCESS) {
        std::string what =
            std::string(call) + ": " + ldap_err2string(code) + " (" + std::to_string(code) + ")";
        if (!diag.empty()) what += "; " + diag;
        throw LdapError(code, what, std::move(refs));
    }
    return page;
}

std::vector<LdapEntry> LdapConn::search_entries(const std::string& base, int scope,
                                                const std::string& filter,
                                                const std::vector<std::string>& attrs) {
    AttrList al(attrs);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), al.get(), 0, nullptr,
                               nullptr, nullptr, 0, &res);
    trace_line("ldap_search_ext_s(" + base + ", " + std::to_string(scope) + ", " + filter +
               ") = " + std::to_string(rc));
    // An error code alone is not thrown here: if a result came with it, collect reads the code
    // from the message and can add the diagnostic text and the referral URLs.
    if (!res) throw LdapError(rc, error_text(rc, "search_s"));
    return collect(res, "search_s").entries;
}

// Sends the request for one page and returns its message id for read_page, without waiting. The
// first call passes an empty cookie, each later one the cookie of the page before, with the same
// base, scope and filter.
int LdapConn::start_paged(const std::string& base, int scope, const std::string& filter,
                          const std::vector<std::string>& attrs, int page_size,
                          const std::string& cookie) {
    berval ck{static_cast<ber_len_t>(cookie.size()), const_cast<char*>(cookie.data())};
    LDAPControl* pc = nullptr;
    // The 1 marks the control as critical: a server that cannot page must refuse the search
    // instead of ignoring the control.
    int rc = ldap_create_page_control(ld_, ber_int_t(page_size), &ck, 1, &pc);
    if (rc != LDAP_SUCCESS) throw LdapError(rc, error_text(rc, "create_page_control"));
    LDAPControl* ctrls[] = {pc, nullptr};
    AttrList al(attrs);
    int msgid = 0;
    rc = ldap_search_ext(ld_, base.c_str(), scope, filter.c_str(), al.get(), 0, ctrls, nullptr,
                         nullptr, 0, &msgid);
    // The request has been encoded by now, so the control can go whether or not sending succeeded.
    ldap_control_free(pc);
    trace_line("ldap_search_ext(" + base + ", " + std::to_string(scope) + ", " + filter +
               ", paged) = " + std::to_string(rc));
    if (rc != LDAP_SUCCESS) throw LdapError(rc, error_text(rc, "search_ext"));
    return msgid;
}

// Waits until all messages of the page have arrived, at most for the timeout given to set_options.
LdapPage LdapConn::read_page(int msgid) {
    timeval tv = to_tv(timeout_);
    LDAPMessage* res = nullptr;
    int rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &res);
    if (rc == 0) {
        // Tells the server and libldap to drop the request, so that late replies do not pile up on
        // the handle.
        ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
        trace_line("ldap_result(" + std::to_string(msgid) + ") timed out");
        throw LdapError(LDAP_TIMEOUT, "result: timed out");
    }
    if (rc < 0) {
        // ldap_result returns only -1 on failure; the real code has to be fetched from the handle,
        // with LDAP_OTHER as the fallback.
        int err = LDAP_OTHER;
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &err);
        if (res) ldap_msgfree(res);
        throw LdapError(err, error_text(err, "result"));
    }
    return collect(res, "result");
}

// Ends the connection and reports an error, unlike the destructor. A second call does nothing, but
// other operations must not follow, since the handle is gone.
void LdapConn::unbind() {
    if (!ld_) return;
    int rc = ldap_unbind_ext_s(ld_, nullptr, nullptr);
    // libldap frees the handle whatever the return code, so it is cleared before the possible
    // throw; the destructor would otherwise free it again. The message below therefore does
    // without error_text.
    ld_ = nullptr;
    trace_line("ldap_unbind_ext_s() = " + std::to_string(rc));
    if (rc != LDAP_SUCCESS) throw LdapError(rc, std::string("unbind_s: ") + ldap_err2string(rc));
}

// False after unbind, and also before the TLS handshake: require_tls alone does not make it true.
bool LdapConn::encrypted() const { return ld_ && ldap_tls_inplace(ld_); }

}  // namespace kvq::auth
