// One SMTP delivery over libcurl (see smtp.h for the rules).
#include "requests/workflow/smtp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace kvq {

namespace {

// Takes the command word off a line and upper-cases it, so "mail FROM:<a@b>" gives "MAIL". The cap
// of ten characters still fits STARTTLS, the longest verb out_line compares; an empty line gives
// an empty string, which matches none.
std::string verb_of(const char* data, std::size_t n) {
    std::string v;
    for (std::size_t i = 0; i < n && v.size() < 10; ++i) {
        char ch = data[i];
        if (ch == ' ' || ch == '\r' || ch == '\n') break;
        v += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return v;
}

// Builds the reply code digit by digit: "250-SIZE" goes 2, 25, 250. Continuation lines of a
// multi-line reply therefore yield the same code as the last one. Zero stands for a line without
// three leading digits.
int code_of(const char* data, std::size_t n) {
    if (n < 3) return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(data[i]))) return 0;
        code = code * 10 + (data[i] - '0');
    }
    return code;
}

// Read cursor over the message. It points at the job's string without copying, so the job must
// outlive the transfer.
struct Upload {
    const std::string* data;
    std::size_t pos = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. Ten bytes with room
// for four go out as 4, 4, 2, then 0; an empty message ends on the first call.
size_t read_message(char* buf, size_t size, size_t n, void* user) {
    auto* up = static_cast<Upload*>(user);
    std::size_t left = up->data->size() - up->pos;
    std::size_t take = std::min(left, size * n);
    std::memcpy(buf, up->data->data() + up->pos, take);
    up->pos += take;
    return take;
}

// Sees every line on the wire, keeps only what the trace keeps.
int on_debug(CURL*, curl_infotype type, char* data, size_t n, void* user) {
    // Message text arrives as CURLINFO_DATA_OUT and falls through both tests, so a body line
    // starting with "QUIT" cannot be mistaken for a command.
    auto* trace = static_cast<SmtpTrace*>(user);
    if (type == CURLINFO_HEADER_OUT)
        trace->out_line(data, n);
    else if (type == CURLINFO_HEADER_IN)
        trace->in_line(data, n);
    return 0;
}

struct Gate {
    SmtpTrace* trace;
    bool signin;
};

// Runs once the connection is set up, before MAIL FROM: a sign-in that
// was asked for but did not happen (the server offered none) stops here,
// so nothing goes out unauthenticated.
int before_mail(void* user, char*, char*, int, int) {
    auto* gate = static_cast<Gate*>(user);
    if (gate->signin && !gate->trace->auth_ok) {
        gate->trace->signin_missing = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

void SmtpTrace::out_line(const char* data, std::size_t n) {
    // Lines that follow AUTH (challenge answers) are never looked at.
    if (auth_open) return;
    std::string v = verb_of(data, n);
    if (v == "EHLO" || v == "HELO")
        last = SmtpCmd::Ehlo;
    else if (v == "STARTTLS")
        last = SmtpCmd::StartTls;
    else if (v == "AUTH") {
        last = SmtpCmd::Auth;
        // Stays set until in_line sees a reply other than 334, which is the server asking for
        // another answer.
        auth_open = true;
    } else if (v == "MAIL")
        last = SmtpCmd::Mail;
    else if (v == "RCPT")
        last = SmtpCmd::Rcpt;
    else if (v == "DATA")
        last = SmtpCmd::Data;
    else if (v == "QUIT")
        last = SmtpCmd::Quit;
}

void SmtpTrace::in_line(const char* data, std::size_t n) {
    int code = code_of(data, n);
    std::size_t len = n;
    while (len > 0 && (data[len - 1] == '\r' || data[len - 1] == '\n')) --len;
    // Each reply line overwrites the previous one, without its line end and cut to 512 bytes.
    reply.assign(data, std::min<std::size_t>(len, 512));
    // 334 continues the exchange, 235 means signed in, and any other code ends it unsuccessfully.
    // before_mail later relies on auth_ok.
    if (auth_open && code != 334) {
        auth_open = false;
        auth_ok = code == 235;
    }
    // DATA itself is answered with 354; the 250 comes after the whole message, while last still
    // says Data. From then on the server has taken over the mail.
    if (last == SmtpCmd::Data && code == 250) data_accepted = true;
}

// Names the stage that failed, or returns an empty string for success. An error after the server
// accepted the message, such as a connection lost late, also counts as success, since sending
// again would deliver twice.
std::string smtp_step(int code, const SmtpTrace& trace, const SmtpJob& job) {
    if (code == CURLE_OK || trace.data_accepted) return std::string();
    const char* signin = job.oauth ? "oauth_auth" : "login";
    // Must come before the switches: the abort from before_mail has no case of its own, and last
    // would still be Ehlo, giving "starttls" or "sendmail" instead of the sign-in step.
    if (trace.signin_missing) return signin;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return "connect";
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE: return "starttls";
        case CURLE_LOGIN_DENIED: return signin;
        default: break;
    }
    // Codes such as a timeout do not tell the stage, so the last command sent decides: a timeout
    // after RCPT gives "sendmail", one before any command gives "connect".
    switch (trace.last) {
        case SmtpCmd::None: return "connect";
        case SmtpCmd::Ehlo: return job.starttls ? "starttls" : "sendmail";
        case SmtpCmd::StartTls: return "starttls";
        case SmtpCmd::Auth: return signin;
        default: return "sendmail";
    }
}

// Turns every kind of line end into CRLF: "a\nb\r\nc\rd" becomes four lines all separated by CRLF.
// Text that already has CRLF comes out unchanged.
std::string crlf_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\r') {
            out += "\r\n";
            // Skips the LF of a pair, which would otherwise add a second line end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (ch == '\n') {
            out += "\r\n";
        } else {
            out += ch;
        }
    }
    return out;
}

bool has_line_break(const std::string& text) {
    // The explicit length 3 brings the NUL into the search set; built from the bare literal, the
    // string would stop before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Accepts one bare address, optionally in one pair of angle brackets: "<a@b>" passes, "a@b@c",
// "@b" and "a@" do not. The length limit applies after spaces and brackets are removed. Bytes
// above 0x7f pass.
bool plain_address(const std::string& address) {
    std::string a = trim(address);
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    if (a.empty() || a.size() > 254) return false;
    std::size_t at = a.find('@');
    if (at == 0 || at == std::string::npos || at + 1 == a.size() ||
        a.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char c : a)
        if (c <= 0x20 || c == 0x7f || std::strchr("<>()[],;:\\\"", c)) return false;
    return true;
}

// Runs one delivery and blocks until it ends. Failed deliveries come back as a step with detail;
// exceptions are left for failed allocations and a handle that cannot be created.
SmtpOutcome smtp_send(const SmtpJob& job) {
    SmtpOutcome out;
    SmtpTrace trace;
    Gate gate{&trace, job.oauth || !job.user.empty()};
    Upload up{&job.message};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, ListDeleter> rcpt;
    for (const auto& r : job.rcpt) {
        curl_slist* l = curl_slist_append(rcpt.get(), trim(r).c_str());
        if (!l) throw std::bad_alloc();
        // Append returns the head of the same list, so ownership is released first; a plain reset
        // would free the list just extended. If append fails, the old list is still owned and gets
        // freed.
        rcpt.release();
        rcpt.reset(l);
    }
    std::string host = job.host;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes
    // "[::1]".
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string url = "smtp://" + host + ":" + std::to_string(job.port);
    const std::string from = trim(job.from);
    // At least one second, because libcurl reads 0 as its default or as no limit.
    const long timeout = job.timeout_s > 0 ? job.timeout_s : 1;
    CURLcode rc;
    {
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) throw std::runtime_error("libcurl could not be initialised");
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
        // Keeps libcurl from using signals for timeouts, which would affect the whole
        // multi-threaded process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
        curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
        // Together with the next option, ends a transfer that stays below one byte per second for
        // the timeout, so a long message may take longer as long as it moves.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        // CURLUSESSL_ALL makes the transfer fail when TLS cannot be had, instead of carrying on in
        // plain text.
        curl_easy_setopt(c, CURLOPT_USE_SSL,
                         static_cast<long>(job.starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!job.cafile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, job.cafile.c_str());
        if (job.oauth) {
            curl_easy_setopt(c, CURLOPT_USERNAME, job.user.c_str());
            curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, job.bearer.c_str());
            // Pins the mechanism, so libcurl does not choose another one the server offers.
            curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
            curl_easy_setopt(c, CURLOPT_SASL_IR, 1L);
        } else if (!job.user.empty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, job.user.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, job.password.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
        // libcurl keeps the pointer and does not copy the list, so rcpt has to outlive the
        // transfer.
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
        // A refused recipient does not stop the mail as long as at least one other is accepted.
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_message);
        curl_easy_setopt(c, CURLOPT_READDATA, &up);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.message.size()));
        // Without verbose mode libcurl never calls on_debug, and the trace that smtp_step and
        // before_mail depend on would stay empty.
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &on_debug);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &before_mail);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &gate);
        rc = curl_easy_perform(c);
        // The handle's cleanup sends QUIT and closes; its outcome changes
        // nothing (the trace still sees it).
    }
    out.step = smtp_step(rc, trace, job);
    // Prefers libcurl's specific message and falls back to the general text for the code when the
    // buffer was left empty.
    if (!out.step.empty()) out.detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    out.reply = trace.reply;
    return out;
}

}  // namespace kvq
