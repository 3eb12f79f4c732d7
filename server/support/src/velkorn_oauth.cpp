// velkorn_oauth: OAuth2 access tokens for the mail login (SASL XOAUTH2) and
// the desktop clipboard helpers.
//
// Tokens: every call posts one refresh-token grant (RFC 6749, section 6) to
// the provider's token endpoint with libcurl; nothing is cached.  The
// endpoints are the providers' public ones and can be moved by settings:
//   VELKORN_OAUTH_MICROSOFT_AUTHORITY  base of the Microsoft authority; the
//       tenant is appended, then "/oauth2/v2.0/token"
//       (default "https://login.microsoftonline.com/")
//   VELKORN_OAUTH_GOOGLE_TOKEN_URL     Google's token endpoint
//       (default "https://oauth2.googleapis.com/token")
// Neither tokens nor the client secret ever reach a log or an error text.
//
// Clipboard: the X11 CLIPBOARD selection.  Pasting makes a background
// thread of this process the selection owner; it serves requests for the
// text until another program takes the clipboard over (the text is gone
// when the process ends, as with any X client without a clipboard manager).

#include <pybind11/pybind11.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- tokens

constexpr const char* kMicrosoftAuthority = "https://login.microsoftonline.com/";
constexpr const char* kOutlookScope = "https://outlook.office.com/.default";
constexpr const char* kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
constexpr long kConnectTimeout = 30;   // seconds
constexpr long kRequestTimeout = 120;  // seconds

std::string setting(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(def);
}

// UTF-8 bytes of a text; a text that has none (lone surrogates) fails with
// Python's own UnicodeEncodeError.
std::string utf8_of(py::handle text) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string text_of(py::handle o) { return utf8_of(py::str(o)); }

// Exact, case-sensitive comparison of a Python value with an ASCII name;
// anything that is not that text (another type included) differs.
bool is_name(py::handle o, const char* name) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), name) == 0;
}

struct Form {
    CURL* curl;
    std::string body;
    void add(const char* key, const std::string& value) {
        char* esc = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
        if (!esc) throw std::bad_alloc();
        if (!body.empty()) body += '&';
        body.append(key).append("=").append(esc);
        curl_free(esc);
    }
};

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
        if (s.size() < 4) continue;
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p))
            text.replace(p, s.size(), "***");
    }
    return text;
}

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
        py::gil_scoped_release nogil;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeout);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    // Every text below names the endpoint, never the form (it holds the
    // refresh token and, for Google, the client secret).
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        PyErr_SetString(
            PyExc_ConnectionError,
            ("OAuth2-Token-Anfrage an " + url + " fehlgeschlagen: " + scrub(why, secrets)).c_str());
        throw py::error_already_set();
    }

    static py::handle loads = py::object(py::module_::import("json").attr("loads")).release();
    py::object reply;
    try {
        reply = loads(py::bytes(answer));
    } catch (py::error_already_set&) {
        throw std::runtime_error("OAuth2-Token-Endpunkt " + url + " antwortete mit HTTP " +
                                 std::to_string(status) + " ohne JSON-Antwort");
    }
    if (!PyDict_Check(reply.ptr()))
        throw std::runtime_error("OAuth2-Token-Endpunkt " + url + " antwortete mit HTTP " +
                                 std::to_string(status) + " ohne Token-Antwort");
    py::dict d = reply.cast<py::dict>();
    if (!d.contains("access_token")) {
        vk::Logger log("Main.velkorn_oauth");
        auto field = [&](const char* k) {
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
    py::str text = py::str("user=") + py::str(username) +
                   py::str(
                       "\x01"
                       "auth=Bearer ") +
                   py::str(access_token) + py::str("\x01\x01");
    py::bytes raw(utf8_of(text));
    if (!vk::truthy(as_base64)) return raw;
    static py::handle b64encode =
        py::object(py::module_::import("base64").attr("b64encode")).release();
    return b64encode(raw).attr("decode")("ascii");
}

// ---------------------------------------------------------------- clipboard

[[noreturn]] void os_error(const std::string& text) {
    PyErr_SetString(PyExc_OSError, text.c_str());
    throw py::error_already_set();
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }
py::str copy_clipboard() {
    velkorn::ClipboardText text;
    std::string failure;
    {
        py::gil_scoped_release nogil;
        try {
            text = velkorn::ReadClipboard();
        } catch (const velkorn::ClipboardError& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) os_error(failure);
    PyObject* s = text.utf8 ? PyUnicode_DecodeUTF8(text.bytes.data(), text.bytes.size(), "replace")
                            : PyUnicode_DecodeLatin1(text.bytes.data(), text.bytes.size(), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Serves the selection of one paste until another client takes it over.
struct Owner {
    velkorn::XConn x;
    std::string utf8, latin1;
    Time since = CurrentTime;

    void answer(const XSelectionRequestEvent& rq) {
        const Atom targets = x.atom("TARGETS"), utf8_t = x.atom("UTF8_STRING"),
                   text_t = x.atom("TEXT"), plain = x.atom("text/plain;charset=utf-8"),
                   stamp = x.atom("TIMESTAMP");
        Atom prop = rq.property == None ? rq.target : rq.property;
        // Texts beyond one request are refused rather than sent in pieces.
        long limit = XExtendedMaxRequestSize(x.d);
        if (!limit) limit = XMaxRequestSize(x.d);
        const size_t max_bytes = static_cast<size_t>(limit) * 4 - 1024;
        if (rq.target == targets) {
            Atom list[] = {targets, stamp, utf8_t, text_t, plain, XA_STRING};
            XChangeProperty(x.d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list), 6);
        } else if (rq.target == stamp) {
            long t = static_cast<long>(since);
            XChangeProperty(x.d, rq.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
        } else if ((rq.target == utf8_t || rq.target == text_t || rq.target == plain) &&
                   utf8.size() <= max_bytes) {
            XChangeProperty(x.d, rq.requestor, prop, rq.target == plain ? plain : utf8_t, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                            static_cast<int>(utf8.size()));
        } else if (rq.target == XA_STRING && latin1.size() <= max_bytes) {
            XChangeProperty(x.d, rq.requestor, prop, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1.data()),
                            static_cast<int>(latin1.size()));
        } else {
            prop = None;
        }
        XEvent ev{};
        ev.xselection.type = SelectionNotify;
        ev.xselection.display = rq.display;
        ev.xselection.requestor = rq.requestor;
        ev.xselection.selection = rq.selection;
        ev.xselection.target = rq.target;
        ev.xselection.property = prop;
        ev.xselection.time = rq.time;
        XSendEvent(x.d, rq.requestor, False, NoEventMask, &ev);
        XFlush(x.d);
    }

    void serve() {
        const Atom clip = x.atom("CLIPBOARD");
        while (!x.broken) {
            XEvent ev;
            XNextEvent(x.d, &ev);
            if (x.broken) break;
            if (ev.type == SelectionRequest && ev.xselectionrequest.selection == clip)
                answer(ev.xselectionrequest);
            else if (ev.type == SelectionClear && ev.xselectionclear.selection == clip)
                break;
        }
    }
};

void paste_clipboard(py::object obj) {
    if (!PyUnicode_Check(obj.ptr())) throw py::type_error("paste_clipboard: text must be a str");
    py::str text = obj.cast<py::str>();
    auto owner = std::make_unique<Owner>();
    owner->utf8 = utf8_of(text);
    owner->latin1 = py::cast<std::string>(py::bytes(text.attr("encode")("latin-1", "replace")));
    std::string failure;
    {
        py::gil_scoped_release nogil;
        Owner& o = *owner;
        if (!o.x.open()) {
            failure = velkorn::kNoDisplay;
        } else {
            // A real time stamp for the ownership: a property change on our
            // own window reports the server's time.
            const Atom clip = o.x.atom("CLIPBOARD"), prop = o.x.atom("VK_CLIPBOARD");
            XChangeProperty(o.x.d, o.x.w, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
            XEvent ev;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            if (o.x.wait(PropertyNotify, &ev, until)) o.since = ev.xproperty.time;
            XSetSelectionOwner(o.x.d, clip, o.x.w, o.since);
            if (o.x.broken || XGetSelectionOwner(o.x.d, clip) != o.x.w)
                failure = "the clipboard cannot be written: it could not be taken over";
        }
        if (failure.empty()) {
            std::thread([o = owner.release()] {
                std::unique_ptr<Owner> keep(o);
                keep->serve();
            }).detach();
        }
    }
    if (!failure.empty()) os_error(failure);
}

}  // namespace

VK_MODULE(velkorn_oauth, m) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("velkorn_oauth: libcurl could not be initialised");
    XInitThreads();
    // Protocol errors of one request (a requestor window gone meanwhile)
    // must not end the process.
    XSetErrorHandler(&ignore_x_error);
    XSetIOErrorHandler(&quiet_io_error);

    m.def("get_access_token", &get_access_token, py::arg("oauth2_provider"),
          py::arg("oauth2_client_id"), py::arg("oauth2_client_secret"), py::arg("oauth2_tenant_id"),
          py::arg("oauth2_refresh_token"));
    m.def("generate_oauth2_string", &generate_oauth2_string, py::arg("username"),
          py::arg("access_token"), py::arg("as_base64") = true);
    m.def("copy_clipboard", &copy_clipboard);
    m.def("paste_clipboard", &paste_clipboard, py::arg("text"));
}
