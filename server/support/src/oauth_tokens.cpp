// OAuth2 access tokens and the XOAUTH2 string (rules in oauth_tokens.h).
#include "oauth_tokens.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"

namespace vko {

namespace {

// The tenant is appended directly, so this base, like a setting that replaces it, must end in "/".
constexpr const char* kMicrosoftAuthority = "https://login.microsoftonline.com/";
constexpr const char* kOutlookScope = "https://outlook.office.com/.default";
constexpr const char* kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
constexpr long kConnectTimeout = 30;   // seconds
// Covers the whole request, the connection phase included.
constexpr long kRequestTimeout = 120;  // seconds

// A variable that is set but empty counts as not set and gives the default.
std::string setting(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(def);
}

// Goes through str(), so other types are accepted: 12 becomes "12", and None becomes "None" rather
// than an empty text.
std::string text_of(py::handle o) { return vk::utf8(py::str(o)); }

// Exact, case-sensitive comparison of a Python value with an ASCII name;
// anything that is not that text (another type included) differs.
bool is_name(py::handle o, const char* name) {
    // The type check has to come first, as the comparison may only be given a str.
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), name) == 0;
}

struct Form {
    CURL* curl;
    std::string body;
    // Appends one pair to the body. The value is percent-encoded, so "a b&c" becomes "a%20b%26c"
    // and cannot start a new field; the key goes in as it is and must need no encoding.
    void add(const char* key, const std::string& value) {
        // For length 0 curl measures the text itself with strlen, which gives 0 again for an empty
        // string.
        char* esc = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
        if (!esc) throw std::bad_alloc();
        if (!body.empty()) body += '&';
        body.append(key).append("=").append(esc);
        curl_free(esc);
    }
};

// curl calls this once for each piece of the reply, so the pieces are appended. A return value
// other than the size received would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    out->append(data, size * n);
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Replaces every occurrence of the secrets in `text` before it is logged.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        // The minimum length also makes the loop end. The search resumes at the inserted "***",
        // and a secret of four or more characters shortens the text with each replacement; an
        // empty one would match at the same place for ever, as would "***".
        if (s.size() < 4) continue;
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p))
            text.replace(p, s.size(), "***");
    }
    return text;
}

// Builds the form, posts it without the interpreter lock, then sorts the outcome: no transfer, no
// JSON, no JSON object, no access token, or the pair of tokens.
py::tuple get_access_token(py::object provider, py::object client_id, py::object client_secret,
                           py::object tenant_id, py::object refresh_token) {
    py::tuple none_pair = py::make_tuple(py::none(), py::none());
    std::string prov;
    if (is_name(provider, "microsoft"))
        prov = "microsoft";
    else if (is_name(provider, "google"))
        prov = "google";
    else
        return none_pair;

    // The deleter closes the handle on each way out, exceptions included; form only borrows it.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("velkorn_oauth: libcurl could not be initialised");
    Form form{curl.get(), {}};
    std::string url;
    const std::string refresh = text_of(refresh_token);
    const std::string secret = text_of(client_secret);
    std::vector<std::string> secrets{refresh, secret};
    form.add("grant_type", "refresh_token");
    form.add("client_id", text_of(client_id));
    if (prov == "microsoft") {
        url = setting("VELKORN_OAUTH_MICROSOFT_AUTHORITY", kMicrosoftAuthority) +
              text_of(tenant_id) + "/oauth2/v2.0/token";
        form.add("scope", kOutlookScope);
    } else {
        url = setting("VELKORN_OAUTH_GOOGLE_TOKEN_URL", kGoogleTokenUrl);
        form.add("client_secret", secret);
    }
    form.add("refresh_token", refresh);

    std::string answer;
    long status = 0;
    CURLcode rc;
    char errbuf[CURL_ERROR_SIZE] = {0};
    {
        // The request may take up to kRequestTimeout, so other Python threads run meanwhile; the
        // block uses C++ data only.
        py::gil_scoped_release nogil;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Limits the request to these schemes, whatever address the settings name.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // curl keeps the pointer and does not copy the body, so form must stay unchanged until the
        // transfer has ended.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
        // Keeps curl from using signals for its timeouts, which would disturb a process with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeout);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        // An HTTP error status is no failure here: a 400 still gives CURLE_OK, and its JSON body
        // goes on to the checks below.
        rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    // Every text below names the endpoint, never the form (it holds the
    // refresh token and, for Google, the client secret).
    if (rc != CURLE_OK) {
        // curl's buffer holds the more detailed text but can stay empty; the general text for the
        // code then takes its place.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        vk::raise_with(PyExc_ConnectionError, ("OAuth2-Token-Anfrage an " + url +
                                               " fehlgeschlagen: " + scrub(why, secrets)));
    }

    const py::object loads = vk::imported("json").attr(VK_NAME("loads"));
    py::object reply;
    try {
        // Passed as bytes, so json detects the encoding itself. An empty body or undecodable bytes
        // fail here too and end in the RuntimeError below.
        reply = loads(py::bytes(answer));
    } catch (py::error_already_set&) {
        throw std::runtime_error("OAuth2-Token-Endpunkt " + url + " antwortete mit HTTP " +
                                 std::to_string(status) + " ohne JSON-Antwort");
    }
    if (!PyDict_Check(reply.ptr()))
        throw std::runtime_error("OAuth2-Token-Endpunkt " + url + " antwortete mit HTTP " +
                                 std::to_string(status) + " ohne Token-Antwort");
    py::dict d = reply.cast<py::dict>();
    // The key decides, not the HTTP status, which serves only for the messages.
    if (!d.contains("access_token")) {
        vk::Logger log("Main.velkorn_oauth");
        auto field = [&](const char* k) {
            // A field the endpoint did not send shows as "-". The texts come from outside and
            // might repeat what was sent, so they are scrubbed as well.
            return d.contains(k) ? scrub(text_of(d[k]), secrets) : std::string("-");
        };
        log.warning("OAuth2-Token für Anbieter %s nicht erhalten (HTTP %s): %s %s", prov, status,
                    field("error"), field("error_description"));
        return none_pair;
    }
    py::object refreshed =
        d.contains("refresh_token") ? py::object(d["refresh_token"]) : py::object(py::none());
    return py::make_tuple(d["access_token"], refreshed);
}

// ---------------------------------------------------------------- XOAUTH2

py::object generate_oauth2_string(py::object username, py::object access_token,
                                  py::object as_base64) {
    // The literal is split after \x01 on purpose: a hexadecimal escape takes in all hex digits
    // that follow, so "\x01auth" would begin with the character 0x1A and lose its "a".
    py::str text = py::str("user=") + py::str(username) +
                   py::str(
                       "\x01"
                       "auth=Bearer ") +
                   py::str(access_token) + py::str("\x01\x01");
    py::bytes raw(vk::utf8(text));
    // The raw form is returned as bytes, the base64 form below as str.
    if (!vk::truthy(as_base64)) return raw;
    const py::object b64encode = vk::imported("base64").attr(VK_NAME("b64encode"));
    return b64encode(raw).attr("decode")("ascii");
}

}  // namespace

void init_tokens(py::module_& m) {
    // Done once at module setup, before any handle exists; curl_easy_init would otherwise do it on
    // first use, possibly in several threads at once.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("velkorn_oauth: libcurl could not be initialised");
    m.def("get_access_token", &get_access_token, py::arg("oauth2_provider"),
          py::arg("oauth2_client_id"), py::arg("oauth2_client_secret"), py::arg("oauth2_tenant_id"),
          py::arg("oauth2_refresh_token"));
    m.def("generate_oauth2_string", &generate_oauth2_string, py::arg("username"),
          py::arg("access_token"), py::arg("as_base64") = true);
}

}  // namespace vko
