// Directory browsing of the administration client: a bound connection to the
// customer's directory with the credentials a request carries
// (create_adconnection), one level of containers and groups below a path
// (reqADTree) and every user account below a path (reqADUser).
//
// Rules:
// - Every LDAP call runs without the GIL and within the operation time-out
//   (class setting `ldap_timeout`, 10 s); the bind is tried five times per
//   domain, `ldap_retry_pause` (0.5 s) apart.
// - The bind password is never logged and never reaches a trace file.
// - Listings are paged (page size `ldap_sizelimit` of the server object);
//   referrals are followed only to domains of the profile, with a new bind.
// - A page read that failed is read again by starting the same page anew:
//   it either delivers the page or fails within the time-out.
#include <ldap.h>

#include <filesystem>
#include <memory>

#include "auth/ldapconn.h"
#include "auth/login_common.h"
#include "core.h"
#include "worker/requests.h"
#include "vk/model.h"
#include "vk/translate.h"
#include "vk/pyclass.h"
#include "vk/text.h"
#include "vk/setting.h"

namespace kvq {

namespace {

using LdapPtr = std::shared_ptr<auth::LdapConn>;

// None becomes an empty string here. Python's str() would turn it into the text "None", which the
// emptiness checks on user, password and domain would take for a value.
std::string text(py::handle o) {
    return o.is_none() ? std::string() : py::str(o).cast<std::string>();
}

// Builds the triple of type, value and traceback that Python uses for exception info, so that an
// LDAP error caught in C++ can be passed to log.trace like a Python exception. There is no Python
// traceback, hence the None.
py::object exc_of(const std::string& what) {
    py::object cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    return py::make_tuple(cls, cls(what), py::none());
}

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for a negative char, and bytes of UTF-8 text
    // above 127 are negative where char is signed.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What one request keeps open: its trace files and connections.
struct Session {
    std::vector<std::unique_ptr<auth::TraceFile>> traces;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The order is spelled out because the vector's own destructor gives no guarantee of
    // destroying the last element first. Referrals can add further traces to the same session, so
    // more than one may be open.
    ~Session() {
        // newest first: each restores the thread's trace before it
        while (!traces.empty()) traces.pop_back();
    }
};

// ------------------------------------------------------------------ connection

// The directory browsing's words for the steps of its pass over the domains.
struct BrowseEvents : DomainEvents {
    // Held by reference: the logger must outlive this object. In connect_domain both are locals,
    // with the logger declared first.
    const vk::Logger& log;
    py::object name;
    BrowseEvents(const vk::Logger& l, py::object n) : log(l), name(std::move(n)) {}

    void no_connection_line(const std::string& domain) const {
        log.log(vk::level::ERROR,
                "%s Es konnte keine Verbindung zum Domain-Controller aufgebaut werden.\n%s", name,
                domain);
    }
    // Without a domain to name, the second line of the message stays empty.
    void no_domain() override { no_connection_line(""); }
    void starting(const std::string& domain, const std::string& host, bool ssl, bool tls) override {
        log.log(vk::level::DEBUG,
                ssl ? "%s Starte LDAPS Abfrage an Domain %s Controler %s"
                    : "%s Starte LDAP Abfrage an Domain %s Controler %s",
                name, domain, host);
        if (tls) log.log(vk::level::DEBUG, "%s Verwende LDAP mit TLS", name);
    }
    bool no_connection(const std::string& domain, const Opened& op) override {
        log.trace(vk::level::ERROR, exc_of(op.error), ("%s Fehler bei " + op.stage).c_str(), name);
        // a plain connection that cannot be set up: the next domain
        if (op.stage == "LDAP.Initialize") return true;
        no_connection_line(domain);
        return false;
    }
    void wrong_password(int) override { log.log(vk::level::ERROR, "%s Passwort ist falsch", name); }
    void bind_failed(int attempt, const std::string& error) override {
        log.log(vk::level::ERROR, "Fehler bei simple_bind_s, Versuch %d", attempt);
        log.log(vk::level::ERROR, "%s %s", name, error);
    }
    void bound(int) override {}
    void attempts_used(const std::string& base_dn) override {
        log.log(vk::level::ERROR,
                "%s Timeout: 5 Versuche bei der Anmeldung eines Users an den LDAP-Server "
                "erfolglos!",
                name);
        log.log(vk::level::ERROR, "%s base_dn: %s", name, base_dn);
    }
};

// Binds with the given credentials to mydomain alone when one is given, otherwise to the domains
// of the profile. The result may be null, so each caller tests it. It serves the first connection
// of a request, the new bind for a referral and create_adconnection.
LdapPtr connect_domain(py::object self, Session& ses, const std::string& username,
                       const std::string& userpass, py::object mydomain) {
    vk::Logger log(vk::worker(self).log());
    py::object name = vk::worker(self).name();
    py::object cls = py::type::of(self);
    py::object srv = vk::worker(self).kvqserver();
    log.log(vk::level::DEBUG, "%s Anmeldung am AD", name);
    py::object pobj =
        vk::server(srv).con().attr("connections")[vk::req(vk::worker(self).job()).profile()];
    // The trace is handed to the session before the bind starts and stays there after this
    // function returns, so it is not closed until the session ends.
    if (auto t = open_trace(srv, pobj)) ses.traces.push_back(std::move(t));

    py::list domains;
    if (!mydomain.is_none() && vk::truthy(mydomain))
        domains.append(vk::lower(mydomain));
    else
        domains = py::list(py::getattr(pobj, "domains", py::list()));
    LdapSettings ls(pobj, cls);
    auto ca_file = [&]() { return ls.ca_file(log, name); };
    BrowseEvents events(log, name);
    // The name is escaped because characters such as "*" or ")" have a meaning in an LDAP filter
    // and would otherwise change what the filter matches.
    const std::string filter = "(cn=" + auth::escape_filter_value(username) + ")";
    return bind_in_domains(log, pobj, ls, domains, ca_file, name, username, userpass, filter,
                           events)
        .conn;
}

// The Python face of a connection: an opaque object that keeps it bound.
py::object wrap(const LdapPtr& c) {
    if (!c) return py::none();
    // The capsule owns a heap copy of the shared pointer, so the connection stays open at least as
    // long as Python holds the object. The name must be the same here and in the destructor, since
    // PyCapsule_GetPointer returns null for a capsule of another name.
    return py::capsule(new LdapPtr(c), "velkorn.ldapconn", [](PyObject* cap) {
        delete static_cast<LdapPtr*>(PyCapsule_GetPointer(cap, "velkorn.ldapconn"));
    });
}

// ------------------------------------------------------------------ one request

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Attribute names are compared without regard to case, as LDAP treats them: a search may ask for
// "samaccountname" and the lookup for "sAMAccountName". The pointer leads into the given list and
// is valid only while that entry lives unchanged.
const std::vector<std::string>* find_attr(const Attrs& a, const char* name) {
    for (const auto& [k, v] : a)
        if (lower(k) == lower(name)) return &v;
    return nullptr;
}

// Active Directory lists the classes from the general to the specific, so the last value tells the
// kind of object. With top, person, organizationalPerson, user the result is "user"; a computer
// account has "computer" after these and so does not count as a user.
std::string last_class(const Attrs& a) {
    const auto* oc = find_attr(a, "objectClass");
    return oc && !oc->empty() ? oc->back() : std::string();
}

py::object attr_map(const Attrs& a) {
    py::dict d;
    for (const auto& [k, v] : a) {
        py::list vals;
        // Values stay bytes because an attribute may hold binary data that cannot be decoded as
        // text.
        for (const auto& x : v) vals.append(py::bytes(x));
        d[py::str(k)] = vals;
    }
    return d;
}

// Decoding is strict: bytes that are not valid UTF-8 raise a Python exception instead of being
// replaced.
py::str utf8(const std::string& s) { return py::str(py::bytes(s).attr("decode")("utf-8")); }

// The state of one request. open_request fills it, pass_loop and probe use the connection and
// raise the flags, and send_decision turns the flags into the answer at the end.
struct Request {
    py::object self;
    vk::Logger log;
    py::object name, pobj;
    // Declared before conn: members are destroyed in reverse order, so the request gives up its
    // connection before the trace files are closed.
    Session ses;
    std::string user, pass;
    LdapPtr conn;
    // The flags do not stop the request by themselves. They are collected while the listing runs,
    // and any one still set at the end makes send_decision refuse instead of sending the entries.
    bool referall = false, error = false, no_object = false;
    // Counts over the whole request and is not reset by a successful page, so the member searches
    // of a user listing share one allowance of errors.
    int error_cnt = 0;
    int referral_hops = 0;  // referrals followed; a chain of them ends
    py::list error_no_object;
    int page_size = 1000;

    // Referral resolution: the domains of the profile whose "dc=" form is
    // the referral's; `op` repeats the operation on a new connection.
    template <typename Op>
    bool resolve(const auth::LdapError& e, Op op, LdapPtr* replace) {
        // False tells the caller that nobody took over the operation. Here the server named no
        // target; at the end of the function no domain of the profile matched or worked.
        if (e.referrals().empty()) return false;
        // The URL cut after its DN: the part from its first "dc=" is the
        // domain's DN form.
        std::string url = e.referrals().front();
        // Only the first referral is looked at. Lower case on both sides makes the later
        // comparison independent of case, and without a "?" the whole text is kept.
        std::string info = lower(url.substr(0, url.find('?')));
        std::size_t at = info.find("dc=");
        // A referral to "CN=Users,DC=sub,DC=example,DC=com" leaves "dc=sub,dc=example,dc=com".
        // Without any "dc=" the result is empty and matches no domain, because the form built
        // below has at least one part.
        info = at == std::string::npos ? std::string() : info.substr(at);
        for (py::handle d : py::getattr(pobj, "domains", py::list())) {
            std::string dom = lower(text(d));
            if (dom.empty()) continue;
            std::string form;
            std::size_t start = 0;
            // Turns the dotted name into its DN form, one label per turn: "example.com" gives
            // "dc=example" first, then finds no further dot and ends with "dc=example,dc=com".
            while (true) {
                std::size_t dot = dom.find('.', start);
                if (!form.empty()) form += ',';
                form += "dc=" + dom.substr(start, dot == std::string::npos ? std::string::npos
                                                                           : dot - start);
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
            log.log(vk::level::DEBUG, "%s domain_dn %s -> referall %s", name, form, info);
            // The whole form has to be equal, so a referral to a subdomain is not followed by way
            // of its parent domain.
            if (form != info) continue;
            LdapPtr other = connect_domain(self, ses, user, pass, py::str(text(d)));
            if (!other) continue;
            try {
                op(other);
            } catch (const auth::LdapError& err) {
                log.trace(vk::level::ERROR, exc_of(err.what()),
                          "%s Fehler beim Ummelden an andere Domain (Referall) %s", name, text(d));
                continue;
            }
            // A paged search passes the request's own connection here, so its next pages and all
            // later searches go to the new server. A probe passes null, and the request stays on
            // the connection it had.
            if (replace) *replace = other;
            return true;
        }
        return false;
    }

    void count_error(bool& stop) {
        // Does nothing while the error flag is down, so a caller has to raise it first for the
        // failure to count.
        if (!error) return;
        // The count is raised before the test: errors one to nine let the loop go on, the tenth
        // makes 10 > 9 true and sets stop.
        if (++error_cnt > 9) {
            log.log(vk::level::ERROR, "Es hat zehn Fehler in der Abfrageschleife gegeben...");
            stop = true;
        }
    }
};

// A paged search on the request's current connection.
struct Paged {
    Request& r;
    std::string base, filter;
    int scope;
    std::vector<std::string> attrs;
    std::string cookie;
    int msgid = -1;
    // Points to the request's connection variable instead of holding a copy, so that a connection
    // swapped in by a referral is used from the next call on.
    LdapPtr* conn;

    void start() {
        // The local copy keeps the connection alive during the call. It is declared before the GIL
        // release, so it is given up only after the GIL has been taken again.
        LdapPtr c = *conn;
        py::gil_scoped_release nogil;
        msgid = c->start_paged(base, scope, filter, attrs, r.page_size, cookie);
    }
    // The page; a search whose message was used up by a failed read is
    // started anew first.
    auth::LdapPage read() {
        LdapPtr c = *conn;
        py::gil_scoped_release nogil;
        if (msgid < 0) msgid = c->start_paged(base, scope, filter, attrs, r.page_size, cookie);
        int id = msgid;
        // Cleared before the read because read_page may throw. The next read then sees -1 and
        // starts the search again with the unchanged cookie, which is the same page.
        msgid = -1;
        return c->read_page(id);
    }
};

// Runs the pass loop of one paged search; `on_page` takes each page.
// Returns how it ended for the caller's flag handling.
template <typename OnPage>
void pass_loop(Request& r, Paged& p, const std::string& shown_base, const char* referral_tag,
               const std::string& referral_filter, const std::vector<std::string>& referral_attrs,
               bool member, OnPage on_page) {
    int passes = 0;
    for (;;) {
        if (!member) {
            ++passes;
            r.log.log(vk::level::DEBUG, "Pages %i", passes);
        } else {
            r.log.log(vk::level::DEBUG, "Abfrage Member %s", shown_base);
        }
        auth::LdapPage page;
        try {
            page = p.read();
        } catch (const auth::LdapError& e) {
            bool stop = false;
            if (e.code() == LDAP_REFERRAL) {
                r.log.log(vk::level::ERROR,
                          (std::string("%s Abfrage von %s ergab REFERRAL ") + referral_tag).c_str(),
                          r.name, shown_base);
                r.referall = true;
                // The count covers the whole request, so servers that refer to each other cannot
                // keep it busy forever: ten referrals are followed, the eleventh is treated as
                // unresolved without a new bind.
                bool ok = ++r.referral_hops <= 10 &&
                          r.resolve(
                              e,
                              [&](const LdapPtr& other) {
                                  // Only this call runs without the GIL; resolve itself logs and
                                  // handles Python objects and needs it.
                                  py::gil_scoped_release nogil;
                                  // Setting the message id here means that the next read()
                                  // collects the search already running on the new connection
                                  // instead of starting another. If start_paged throws, the id
                                  // stays -1 and resolve tries the next domain.
                                  p.msgid =
                                      other->start_paged(p.base, p.scope, referral_filter,
                                                         referral_attrs, r.page_size, p.cookie);
                              },
                              &r.conn);
                if (ok) {
                    r.referall = false;
                    // Changed only after the switch has worked. Later pages and restarts have to
                    // ask for the same filter and attributes as the search that the referral
                    // started.
                    p.filter = referral_filter;
                    p.attrs = referral_attrs;
                    continue;
                }
                if (e.referrals().empty()) {
                    // counted even with the error flag down, so that it ends
                    bool was = r.error;
                    r.error = true;
                    r.count_error(stop);
                    r.error = was;
                    if (stop) return;
                    continue;
                }
                // The server named a target that could not be used, so repeating the query would
                // not help. The referral flag is still up, and send_decision reports it ahead of
                // the general error.
                r.error = true;
                return;
            }
            if (e.code() == LDAP_NO_SUCH_OBJECT) {
                r.log.log(vk::level::ERROR, "%s Das Object %s konnte nicht gefunden werden", r.name,
                          shown_base);
                // This ends only the one search. The caller goes on, and the path is collected so
                // that the final refusal can name every object that was missing.
                r.no_object = true;
                r.error_no_object.append(shown_base);
                return;
            }
            r.log.trace(vk::level::ERROR, exc_of(e.what()), "%s Unbekannter Fehler %s", r.name,
                        shown_base);
            // Any other failure, a time-out included, is taken as passing: the loop reads the same
            // page again until it arrives or the request has used up its errors.
            r.error = true;
            r.count_error(stop);
            if (stop) return;
            continue;
        }
        // A page that arrived after failed attempts takes the error back, so that a failure
        // overcome by repetition does not lead to a refusal.
        r.error = false;
        on_page(page);
        // The cookie is tested as well because an empty one asks for the first page, and the
        // listing would begin again from the start.
        if (!page.more || page.cookie.empty()) return;
        p.cookie = page.cookie;
        p.start();
    }
}

// Outcome of a probe search (entries; sizeLimitExceeded as one fake entry).
std::vector<auth::LdapEntry> probe(Request& r, const std::string& adpath, const std::string& filter,
                                   const std::vector<std::string>& attrs, const char* tag,
                                   const char* size_tag, const std::string& path, bool& stop) {
    // The search covers the whole subtree, so a user deep below a container counts for it although
    // the tree itself is listed one level at a time.
    auto run = [&](const LdapPtr& c) {
        py::gil_scoped_release nogil;
        return c->search_entries(adpath, LDAP_SCOPE_SUBTREE, filter, attrs);
    };
    try {
        return run(r.conn);
    } catch (const auth::LdapError& e) {
        if (e.code() == LDAP_REFERRAL) {
            r.log.log(vk::level::ERROR,
                      (std::string("%s Abfrage von %s ergab REFERRAL ") + tag).c_str(), r.name,
                      path);
            r.referall = true;
            std::vector<auth::LdapEntry> found;
            if (r.resolve(
                    e, [&](const LdapPtr& other) { found = run(other); }, nullptr))
                r.referall = false;
            // Empty when no domain took over. The caller sees this as "nothing found", and the
            // raised referral flag carries the failure to the answer.
            return found;
        }
        if (e.code() == LDAP_NO_SUCH_OBJECT) {
            r.log.log(vk::level::ERROR, "%s Das Object %s konnte nicht gefunden werden", r.name,
                      adpath);
            r.no_object = true;
            r.error_no_object.append(adpath);
            // Tells req_ad_tree to leave its loop. The no_object flag is already set, so the
            // entries built so far are not sent.
            stop = true;
            return {};
        }
        if (e.code() == LDAP_SIZELIMIT_EXCEEDED) {
            r.log.log(vk::level::ERROR, size_tag, r.name);
            auth::LdapEntry fake;
            // Running into the size limit proves that matching entries exist, which is all the
            // caller wants to know. The made-up entry only has to pass the caller's test on class
            // and member.
            fake.dn = adpath;
            // The kind of the made-up entry is read from the log text: "(2)" in size_tag stands
            // for the group probe, anything else for the user probe. Changing the number in a
            // caller's text changes the result.
            bool group = std::string(size_tag).find("(2)") != std::string::npos;
            fake.attrs.push_back({"objectClass", {group ? "group" : "user"}});
            if (group) fake.attrs.push_back({"member", {adpath}});
            return {fake};
        }
        r.log.trace(vk::level::ERROR, exc_of(e.what()), "%s Unbekannter Fehler %s", r.name, path);
        r.error = true;
        return {};
    }
}

// The paged listing of `path`: every raw entry of all pages.
std::vector<auth::LdapEntry> list_path(Request& r, const std::string& path, int scope,
                                       const std::vector<std::string>& attrs,
                                       const std::string& ref_filter,
                                       const std::vector<std::string>& ref_attrs) {
    r.log.log(vk::level::DEBUG, "Ldap-Abfrage ldappath %s", path);
    // The empty cookie asks for the first page, and -1 means that no search is running yet;
    // start() sets the message id.
    Paged p{r, path, "objectClass=*", scope, attrs, "", -1, &r.conn};
    p.start();
    std::vector<auth::LdapEntry> res;
    pass_loop(r, p, path, "(1)", ref_filter, ref_attrs, false, [&](auth::LdapPage& page) {
        // Moving the entries out is fine because pass_loop afterwards looks only at the page's
        // more flag and cookie. When the listing breaks off, the entries of the earlier pages are
        // still returned and the flags tell the failure.
        for (auto& e : page.entries) res.push_back(std::move(e));
        r.log.log(vk::level::DEBUG, "Ldap-Abfrage Ergebnisse: %i", res.size());
    });
    r.log.log(vk::level::DEBUG, "Abfrageschleife beendet");
    return res;
}

// The entries worth building: a DN, attributes and an object class.
bool listed(const Request& r, const auth::LdapEntry& e) {
    // A reference is a pointer to another server that arrives among the results, not an object of
    // the directory, so there is nothing to build from it.
    if (e.reference || e.dn.empty() || e.attrs.empty()) return false;
    r.log.log(vk::level::DEBUG, "LDAP DN %s Attribute %s", e.dn, attr_map(e.attrs));
    return find_attr(e.attrs, "objectClass") != nullptr;
}

py::object ad_entry(py::handle m) { return m.attr("velkorn_doc").attr("VelkornADEntry")(); }

void send_decision(Job& j, Request& r, py::list result) {
    Answer a("respOK");
    // The order decides which text the client sees when several flags are up: an unresolved
    // referral first, then the general error, then missing objects. An unresolved referral in a
    // paged search also sets the error flag, so testing error first would hide the real reason.
    if (r.referall) {
        const char* t =
            "Im abgefragten AD-Objekt befinden sich umgeleitete Objekte, die nicht "
            "aufgelöst werden können (REFERALLS)";
        r.log.log(vk::level::ERROR, (std::string("%s ") + t).c_str(), r.name);
        a = refusal(py::str(t));
    } else if (r.error) {
        r.log.log(vk::level::ERROR, "%s Allgemeiner Fehler bei der AD-Abfrage", r.name);
        a = refusal(py::str("Allgemeiner Fehler bei der AD-Abfrage"));
    } else if (r.no_object) {
        r.log.log(vk::level::ERROR, "%s AD Objekt konnte nicht gefunden werdenn", r.name);
        a = refusal(py::len(r.error_no_object) == 1
                        ? py::str("Es konnte ein AD Objekt nicht gefunden werden:\n%s")
                              .attr("__mod__")(py::make_tuple(r.error_no_object[0]))
                        : py::str("Es konnten mehrere AD Objekte nicht gefunden werden:\n%s")
                              .attr("__mod__")(vk::join(",", r.error_no_object)));
    } else {
        r.log.log(vk::level::DEBUG, "Sende Response OK, Ergebnisse in data %i", py::len(result));
        a.data(result);
    }
    j.send(a);
}

// Parameters and connection; false when the request has been answered.
bool open_request(Job& j, Request& r, std::string& path, const char* what) {
    r.self = j.self;
    r.log = j.log;
    r.name = j.name;
    r.log.log(vk::level::DEBUG, (std::string("%s ") + what).c_str(), r.name);
    r.pobj = j.prof();
    py::list parts = vk::split(j.req().parameter(), ";");
    // The parameter is path, user and encrypted password, separated by ";". Any other number of
    // parts raises a ValueError before a connection is tried.
    if (py::len(parts) != 3)
        vk::raise_with(PyExc_ValueError,
                       std::string(what) + ": Parameter ohne Pfad, Benutzer und Passwort");
    path = text(parts[0]);
    r.user = text(parts[1]);
    r.pass = text(r.pobj.attr("veldecrypt")(parts[2]));
    r.page_size = int(vk::setting(j.srv, vk::settings::ldap_sizelimit));
    // An empty password would bind anonymously under the user's name, and
    // the directory would answer as if he had logged in.
    if (!r.user.empty() && !r.pass.empty())
        r.conn = connect_domain(j.self, r.ses, r.user, r.pass, py::none());
    // Reached both when the bind failed and when user or password was empty, since conn is then
    // still null. The refusal is sent here, so a caller that gets false must return without
    // sending.
    if (!r.conn) {
        j.send(
            refusal(vk::tr("Es konnte keine Verbindung zum Domain-Controller aufgebaut werden")));
        return false;
    }
    return true;
}

}  // namespace

void req_ad_tree(py::object self, py::handle m) {
    Job j(self, m);
    Request r;
    std::string path;
    if (!open_request(j, r, path, "reqADTree")) return;
    py::list result;
    // Without a path the credentials are still checked by the bind, and the answer is an empty
    // list.
    if (!path.empty()) {
        std::vector<std::string> attrs = {"displayname", "objectClass", "name"};
        auto res = list_path(r, path, LDAP_SCOPE_ONELEVEL, attrs, "objectClass=*", attrs);
        for (const auto& e : res) {
            // User accounts are left out because the tree shows only where users can be found;
            // reqADUser delivers the accounts.
            if (!listed(r, e) || last_class(e.attrs) == "user") continue;
            py::object entry = ad_entry(m);
            // The DN serves as a fallback for the display name and is replaced below when the
            // entry has a name.
            vk::ad_entry(entry).set_displayname(utf8(e.dn));
            vk::ad_entry(entry).set_adpath(utf8(e.dn));
            vk::ad_entry(entry).set_adclass(utf8(last_class(e.attrs)));
            if (const auto* n = find_attr(e.attrs, "name"); n && !n->empty())
                vk::ad_entry(entry).set_displayname(utf8(n->front()));
            bool stop = false;
            auto users = probe(r, e.dn, "(objectClass=user)", {"displayname", "objectClass"}, "(2)",
                               "%s sizelimit_exceeded (1)", path, stop);
            if (stop) break;
            bool has_user = false;
            // The class is checked again because the filter objectClass=user also matches computer
            // accounts, whose class is derived from user. A container with nothing but computers
            // is therefore not marked.
            for (const auto& u : users)
                if (last_class(u.attrs) == "user") has_user = true;
            // The second search is needed only when no user was found. A group with at least one
            // member also marks the container, since reqADUser resolves the members of groups.
            if (!has_user) {
                r.log.log(vk::level::DEBUG, "Abfrage Gruppen Objekte adpath %s", e.dn);
                auto groups =
                    probe(r, e.dn, "(objectClass=group)", {"displayname", "objectClass", "member"},
                          "(3)", "%s sizelimit_exceeded (2)", path, stop);
                if (stop) break;
                for (const auto& g : groups)
                    if (last_class(g.attrs) == "group" && find_attr(g.attrs, "member"))
                        has_user = true;
            }
            if (has_user) vk::ad_entry(entry).set_has_user(true);
            result.append(entry);
        }
    }
    send_decision(j, r, result);
}

namespace {

void add_user(py::handle m, py::list result, const auth::LdapEntry& e) {
    std::string dn = e.dn;
    // The same account can turn up directly below the path and again as a member of several
    // groups; the first find stays. The whole result is searched for each account, so the cost
    // grows with the square of the number of users.
    for (py::handle x : result)
        if (text(vk::ad_entry(x).adpath()) == dn) return;
    py::object entry = ad_entry(m);
    vk::ad_entry(entry).set_adpath(utf8(dn));
    const auto* dname = find_attr(e.attrs, "displayName");
    vk::ad_entry(entry).set_displayname(utf8(dname && !dname->empty() ? dname->front() : dn));
    vk::ad_entry(entry).set_adclass(utf8(last_class(e.attrs)));
    if (const auto* v = find_attr(e.attrs, "sAMAccountName"); v && !v->empty())
        vk::ad_entry(entry).set_samaccountname(utf8(v->front()));
    if (const auto* v = find_attr(e.attrs, "mail"); v && !v->empty())
        vk::ad_entry(entry).set_mail(utf8(v->front()));
    if (const auto* v = find_attr(e.attrs, "userAccountControl"); v && !v->empty())
        vk::ad_entry(entry).set_useraccountcontrol(utf8(v->front()));
    result.append(entry);
}

}  // namespace

// Lists the whole subtree first and then goes through the entries: users are taken as they are,
// and for a group each member is looked up by its DN, because a member may lie outside the path.
void req_ad_user(py::object self, py::handle m) {
    Job j(self, m);
    Request r;
    std::string path;
    if (!open_request(j, r, path, "reqADUser")) return;
    py::list result;
    if (!path.empty()) {
        std::vector<std::string> attrs = {"samaccountname", "objectClass", "member",
                                          "displayName",    "mail",        "userAccountControl"};
        std::vector<std::string> ref_attrs = {"sAMAccountName",     "displayName", "mail",
                                              "userAccountControl", "objectClass", "member"};
        auto res = list_path(r, path, LDAP_SCOPE_SUBTREE, attrs, "(objectClass=*)", ref_attrs);
        for (const auto& e : res) {
            if (!listed(r, e)) continue;
            std::string cls = last_class(e.attrs);
            if (cls == "user") {
                add_user(m, result, e);
            } else if (cls == "group") {
                const auto* members = find_attr(e.attrs, "member");
                if (!members) continue;
                std::string cookie2;
                for (const auto& raw : *members) {
                    std::string member = text(utf8(raw));
                    std::vector<std::string> member_ref = {"sAMAccountName", "displayName", "mail",
                                                           "userAccountControl", "objectClass"};
                    // Each member gets a search of its own with an empty cookie, rooted at the
                    // member's DN. It uses r.conn, so a referral followed for one member also
                    // moves the members after it to the new connection.
                    Paged p2{r,       member, "objectClass=*", LDAP_SCOPE_SUBTREE, attrs,
                             cookie2, -1,     &r.conn};
                    p2.start();
                    pass_loop(r, p2, member, "(2)", "(objectClass=user)", member_ref, true,
                              [&](auth::LdapPage& page) {
                                  // Only the first entry of a page is considered, and only if it
                                  // is a user. A member that is itself a group is not resolved
                                  // further, so groups that contain each other cannot cause a
                                  // loop.
                                  if (!page.entries.empty() && !page.entries[0].reference &&
                                      last_class(page.entries[0].attrs) == "user")
                                      add_user(m, result, page.entries[0]);
                              });
                }
            }
        }
    }
    send_decision(j, r, result);
}

void add_directory_requests(vk::ClassBuilder& b, py::handle) {
    b.setting(vk::settings::ldap_timeout).setting(vk::settings::ldap_retry_pause);
    b.def(
        "create_adconnection",
        [](py::object self, py::object username, py::object userpass, py::object mydomain) {
            // Lives for this call only: the trace is closed on return, while the capsule keeps the
            // connection bound. Python receives None when no bind succeeded.
            Session ses;
            LdapPtr c = connect_domain(self, ses, text(username), text(userpass), mydomain);
            return wrap(c);
        },
        py::arg("username"), py::arg("userpass"), py::arg("mydomain") = py::none());
}

}  // namespace kvq
