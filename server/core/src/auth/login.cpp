// One login of the login thread: the user's rows, the password or directory
// check, the refusals and their delays, and the session entered.
#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/auth.h"
#include "auth/checkpool.h"
#include "auth/login_common.h"
#include "auth/login_thread.h"
#include "auth/password.h"
#include "answer.h"
#include "core.h"
#include "processes/shared.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq::loginthread {

// One login from its request to its answer.  Touched only with the GIL
// held; the password check it hands to the check threads is C++ alone.
struct LoginState {
    LoginState(py::object self_, py::object userkey_, py::object username_, py::object userpass_,
               py::object sock_, py::object profile_)
        : self(self_),
          log(vk::login_thread(self_).log()),
          name(vk::login_thread(self_).name()),
          srv(vk::login_thread(self_).kvqserver()),
          sock(sock_),
          username(username_),
          userpass(userpass_),
          profile(profile_),
          sid(sock_id(sock_)),
          userkey(userkey_) {}
    LoginState(const LoginState&) = delete;
    LoginState& operator=(const LoginState&) = delete;
    py::object self;
    vk::Logger log;
    py::object name, srv, sock, username, userpass, profile;
    std::string sid;
    bool entered = false;  // the session was entered
    // Carried from the checks before the password to the session entry.
    py::object userkey, pobj, found;
    std::shared_ptr<auth::PasswordCheck> check;
    // A refusal decided before the password check: sent after a check of
    // the same cost (`check`, against a hash no password matches), so that
    // the answer's time does not tell which user names exist.
    py::object refusal;
    // The refusal that only a proven password may learn (the account's
    // state, an ambiguous display name): sent when the check passes, while
    // a failed check answers as for an unknown user.
    py::object proven_refusal;
    // An ambiguous display name: the checks and binds of its further
    // accounts beside `check` and `bind_args` (the first ones); the name is
    // proven when any of them passes.
    bool any_of = false;
    std::vector<std::shared_ptr<auth::PasswordCheck>> more_checks;
    py::list more_binds;
    // A directory user's bind (check_adlogin's arguments; null for other
    // users) and its outcome: (passed, answer), or the failure of the call.
    py::object bind_args, bound;
    std::optional<py::error_already_set> bind_error;
    std::string bind_failure;
    std::shared_ptr<Conn> conn;
    bool counted = false;  // the connector counts this login as its request
    // With several server processes: the address's count of logins in
    // check in the store, held while this login lives.
    std::string shared_check;
    ~LoginState() {
        // The connector reads the connection again once this is done,
        // however the login ended.
        if (counted && conn) conn->end_request();
        if (!shared_check.empty() && kvq::store()) kvq::store()->give(shared_check);
    }
};

// Refused logins per client address.  Each refusal beyond the first few
// holds the refused connection back for a growing time, so that guessing
// from one address gets slow while other addresses are not affected.  With
// several processes the counts are the store's, over all of them (a
// guesser meets the same delays whichever process takes his connection);
// a server of one process keeps them here (private to the process: it is
// the only one).
struct Refusals {
    int count = 0;
    double last = 0;
};
// per-process: a server of one process only (several use the store's records)
std::mutex refusals_mu;
std::unordered_map<std::string, Refusals> refusals;

double delay_of(double count, double free_tries, double base, double most) {
    if (count <= free_tries) return 0;
    return std::min(most, base * std::pow(2.0, std::min(30.0, count - free_tries - 1)));
}

// The network of an address (IPv4 /24, IPv6 /64; an IPv4 address in IPv6
// form as IPv4), the key of its refused addresses; empty for a text that
// is no address.
std::string network_key(const std::string& ip) {
    unsigned char a[16];
    std::string v4 = ip;
    if (v4.rfind("::ffff:", 0) == 0 && v4.find('.') != std::string::npos) v4 = v4.substr(7);
    if (inet_pton(AF_INET, v4.c_str(), a) == 1)
        return "refused-net:" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
               std::to_string(a[2]);
    if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return {};
    constexpr char hex[] = "0123456789abcdef";
    std::string out = "refused-net6:";
    for (int i = 0; i < 8; ++i) {
        out += hex[a[i] >> 4];
        out += hex[a[i] & 15];
    }
    return out;
}

// Addresses of one network refused within the forget time from which on
// every address of the network counts as refused before for the order of
// the password checks (never for the delays, which stay the address's
// own): a flood of wrong logins from many new addresses of a few networks
// then goes behind logins from networks that have not failed, which a
// flood of first logins from new addresses alone cannot tell apart.  Many
// addresses, so that an office whose users mistype a few passwords keeps
// its place in the order.
constexpr long kRefusedOfNetwork = 16;

double refusal_delay(py::handle cls, const std::string& ip, bool refused, const vk::Logger& log) {
    const double free_tries = double(vk::setting(cls, vk::settings::login_delay_free));
    const double base = vk::setting(cls, vk::settings::login_delay_base);
    const double most = vk::setting(cls, vk::settings::login_delay_max);
    const double forget = vk::setting(cls, vk::settings::login_delay_forget);
    const double now = steady_now();
    const std::string net = network_key(ip);
    if (kvq::shared::Store* st = kvq::store()) {
        long count;
        bool first_full = false, net_first_full = false;
        {
            py::gil_scoped_release nogil;
            count = st->login_refusal(kvq::refusal_key(ip), refused, now, forget, &first_full);
            // The address's first refusal counts for its network (a good
            // login clears the address, not its network).
            if (refused && count == 1 && !net.empty())
                st->login_refusal(net, true, now, forget, &net_first_full);
        }
        if (first_full || net_first_full)
            log.tr(vk::level::ERROR,
                   "Tabelle der Zähler im gemeinsamen Speicher voll, abgewiesene Anmeldungen "
                   "werden nicht gezählt (Einstellung store_counters)");
        // A full table: the delay of the first refusal beyond the free ones.
        if (count < 0) count = long(free_tries) + 1;
        return delay_of(double(count), free_tries, base, most);
    }
    std::lock_guard<std::mutex> g(refusals_mu);
    if (refusals.size() > 10000)
        for (auto it = refusals.begin(); it != refusals.end();)
            it = now - it->second.last > forget ? refusals.erase(it) : std::next(it);
    if (!refused) {
        refusals.erase(ip);
        return 0;
    }
    auto count_one = [&](const std::string& key) {
        Refusals& r = refusals[key];
        if (now - r.last > forget) r.count = 0;
        r.last = now;
        return ++r.count;
    };
    const int count = count_one(ip);
    if (count == 1 && !net.empty()) count_one(net);
    return delay_of(count, free_tries, base, most);
}

// Whether logins from `ip`, or from kRefusedOfNetwork addresses of its
// network, were refused within the forget time (their password checks come
// after those of other addresses).
bool refused_before(py::handle cls, const std::string& ip) {
    const double forget = vk::setting(cls, vk::settings::login_delay_forget);
    const double now = steady_now();
    const std::string net = network_key(ip);
    if (kvq::shared::Store* st = kvq::store()) {
        py::gil_scoped_release nogil;
        return st->login_refusals(kvq::refusal_key(ip), now, forget) > 0 ||
               (!net.empty() && st->login_refusals(net, now, forget) >= kRefusedOfNetwork);
    }
    std::lock_guard<std::mutex> g(refusals_mu);
    auto counted = [&](const std::string& key) -> long {
        auto it = refusals.find(key);
        return it == refusals.end() || now - it->second.last > forget ? 0 : it->second.count;
    };
    return counted(ip) > 0 || (!net.empty() && counted(net) >= kRefusedOfNetwork);
}

py::object refusal(py::handle self, py::object text) {
    return Answer("respAuthError").data(text).datatype("text").bytes(module_of(self));
}

// The rows of sys_user for the login name (or the user id when no name is
// given), on the thread's connection of the profile.
py::list query_users(LoginState& s, py::object pobj, py::object userid) {
    py::object handle = py::getattr(pobj, "sys_user", py::none());
    if (handle.is_none()) {
        handle = pobj.attr("meta").attr("table")("sys_user");
        pobj.attr("sys_user") = handle;
    }
    std::string cols;
    for (py::handle c : handle.attr("columns")) {
        if (!cols.empty()) cols += ", ";
        std::string n = py::str(vk::user(c).name()).cast<std::string>();
        std::string q;
        for (char ch : n) q += ch == '`' ? std::string("``") : std::string(1, ch);
        cols += "`" + q + "`";
    }
    py::dict params;
    std::string sql = "select " + cols + " from `sys_user` where ";
    if (s.username.is_none()) {
        sql += "`userid` = :userid";
        params["userid"] = userid;
    } else {
        sql += "`username` = :name or `displayname` = :name";
        params["name"] = s.username;
    }
    py::object stmt = sql_module(s.self).attr("text")(sql);
    py::object db = vk::login_thread(s.self).db()[s.profile];
    return db.attr("execute")(stmt, params).attr("fetchall")();
}

// The stored password check of a user who is not a directory user, made
// ready for the check threads.  A stored hash is verified against the
// unscrambled password (and made anew when it has fewer rounds than the
// setting); a value of the old transfer form is accepted when it matches
// exactly and is replaced by a hash at once.  Empty or absent passwords
// never pass: no check then.
std::shared_ptr<auth::PasswordCheck> local_check(LoginState& s, py::object pobj, py::handle row) {
    py::object stored = row[py::str("userpass")];
    if (s.userpass.is_none() || stored.is_none()) return nullptr;
    std::string sent = py::str(s.userpass).cast<std::string>();
    std::string kept = py::str(stored).cast<std::string>();
    if (sent.empty() || kept.empty()) return nullptr;
    auto check = std::make_shared<auth::PasswordCheck>();
    // A hash has at least one iteration; 0 for every other text.
    if (const int iterations = auth::hash_iterations(kept); iterations > 0) {
        try {
            check->clear = py::str(pobj.attr("veldecrypt")(s.userpass)).cast<std::string>();
        } catch (py::error_already_set& e) {
            // Not in the transfer form: no password of this user.
            if (!e.matches(PyExc_ValueError)) throw;
            return nullptr;
        }
        if (check->clear.empty()) return nullptr;
        check->stored = kept;
        const int cost = auth::password_iterations();
        if (iterations < cost) {
            check->rehash = cost;
            // a refusal then costs the decoy's rounds in all, no more
            check->pad = cost - iterations;
        }
        return check;
    }
    if (sent != kept) return nullptr;
    // Old form: rewrite it as a hash of the clear password.
    check->verify = false;
    check->ok = true;
    try {
        check->clear = py::str(pobj.attr("veldecrypt")(s.userpass)).cast<std::string>();
        check->rehash = auth::password_iterations();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.log.trace(vk::level::ERROR, e,
                    "%s Passwort von User %s konnte nicht als Hash gespeichert werden", s.name,
                    row[py::str("userid")]);
    }
    return check;
}

// Stores the new hash of a passed check in place of the old value (unless
// that changed meanwhile).
void store_new_hash(LoginState& s, py::handle row, const auth::PasswordCheck& check) {
    py::object userid = row[py::str("userid")];
    const char* failed = "%s Passwort von User %s konnte nicht als Hash gespeichert werden";
    if (!check.error.empty()) {
        py::object cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
        s.log.trace(vk::level::ERROR, py::make_tuple(cls, cls(check.error), py::none()), failed,
                    s.name, userid);
        return;
    }
    try {
        py::object db = vk::login_thread(s.self).db()[s.profile];
        py::dict params;
        params["hash"] = check.new_hash;
        params["userid"] = userid;
        params["old"] = row[py::str("userpass")];
        db.attr("execute")(
            sql_module(s.self).attr("text")("update `sys_user` set `userpass` = :hash where "
                                            "`userid` = :userid and `userpass` = :old"),
            params);
        if (vk::truthy(db.attr("in_transaction")())) db.attr("commit")();
        if (check.verify)
            s.log.log(vk::level::INFO, "%s Passwort-Hash von User %s mit %d Runden neu gespeichert",
                      s.name, userid, check.rehash);
        else
            s.log.log(vk::level::INFO, "%s Passwort von User %s als Hash gespeichert", s.name,
                      userid);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.log.trace(vk::level::ERROR, e, failed, s.name, userid);
    }
}

void send_answer(LoginState& s, py::object answer) {
    try {
        s.sock.attr("sendall")(answer);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.log.trace_tr(vk::level::ERROR, e,
                       "%s Client scheint weg zu sein, Senden wird abgebrochen", s.name);
    }
}

// Every refusal of a login whose password was not proven gets the same
// answer (unknown users, wrong passwords, deleted and disabled accounts,
// ambiguous display names, failed directory binds), so that it does not
// tell which user names exist or in which state they are; the log keeps
// them apart.
constexpr const char* kUnknownOrWrong = "Das Passwort ist falsch.";

py::object password_refused(LoginState& s) {
    py::tuple refused = py::make_tuple(s.name, log_text(s.username), s.sid, peer_address(s.sock));
    s.log.log(vk::level::ERROR, "%s Das Passwort ist falsch. %s <%s> (Client %s)", *refused);
    return refusal(s.self, vk::tr(kUnknownOrWrong));
}

// The bind of a directory user (check_adlogin); holds the GIL but for the
// directory calls.  Its outcome stays in `s`.
void directory_bind(LoginState& s) {
    try {
        s.bound = s.self.attr("check_adlogin")(*s.bind_args);
        // An ambiguous display name: the password may be any of its
        // directory accounts'.
        for (py::handle args : s.more_binds) {
            if (vk::truthy(py::reinterpret_borrow<py::tuple>(s.bound)[0])) break;
            s.bound = s.self.attr("check_adlogin")(*py::reinterpret_borrow<py::tuple>(args));
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.bind_error = std::move(e);
    } catch (const std::exception& e) {
        s.bind_failure = e.what();
    }
}

// A check that costs what a stored password's check costs and never passes.
std::shared_ptr<auth::PasswordCheck> decoy_check(const LoginState& s) {
    auto check = std::make_shared<auth::PasswordCheck>();
    check->clear =
        s.userpass.is_none() ? std::string("-") : py::str(s.userpass).cast<std::string>();
    if (check->clear.empty()) check->clear = "-";
    check->stored = auth::decoy_hash(auth::password_iterations());
    return check;
}

// The rows of sys_user for the login (query_users); a link the database
// closed is opened anew once and the query made again.  False (logged)
// when there is still no answer from the database.
bool users_of(LoginState& s, py::object key_uid, py::list& rows) {
    py::object pobj = s.pobj;
    try {
        rows = query_users(s, pobj, key_uid);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(sql_module(s.self).attr("OperationalError"))) throw;
    }
    s.log.tr(vk::level::WARNING, "Login: keine Verbindung zur Datenbank, versuche reconnect...");
    sleep_s(vk::setting(py::type::of(s.self), vk::settings::reconnect_pause));
    py::dict db = vk::login_thread(s.self).db();
    try {
        py::object conn = pobj.attr("engine").attr("connect")();
        py::object old = db.attr("get")(pobj.attr("profile"), py::none());
        db[pobj.attr("profile")] = conn;
        if (!old.is(conn)) close_quietly(old);
    } catch (py::error_already_set& e2) {
        vk::recover(e2);
        s.log.trace_tr(vk::level::ERROR, e2, "Reconnect gescheitert");
        return false;
    }
    try {
        rows = query_users(s, pobj, key_uid);
    } catch (py::error_already_set& e3) {
        vk::recover(e3);
        s.log.trace_tr(vk::level::ERROR, e3, "Zweite Abfrage gescheitert.");
        return false;
    }
    s.srv.attr("need_reconnect") = py::bool_(true);
    return true;
}

// So many accounts of one display name are tried with the password of an
// ambiguous login; a name shared by more gets the common refusal.
constexpr std::size_t kMostSharedNames = 5;

// An ambiguous display name: its text is told to a client whose password
// is the one of any of the accounts that may log in under that name (each
// checked, a directory account by its bind); any other gets the common
// refusal after a check of at least the decoy's cost.
py::object refuse_ambiguous(LoginState& s, py::list rows, py::object typed_lower,
                            py::tuple refused) {
    s.proven_refusal = refusal(
        s.self, vk::tr("Der Anzeigename ist nicht eindeutig. Bitte melden Sie sich über den "
                       "eindeutigen Benutzernamen an."));
    s.any_of = true;
    std::size_t tried = 0;
    for (py::handle row : rows) {
        py::object flags = row[py::str("flags")];
        if (has_flag(flags, "deleted") || !has_flag(flags, "enabled")) continue;
        if (!typed_lower.equal(lower(row[py::str("displayname")]))) continue;
        if (++tried > kMostSharedNames) {
            s.log.log(vk::level::ERROR,
                      "%s Der Anzeigename gehört mehr als %d Konten %s <%s> (Client %s)", s.name,
                      int(kMostSharedNames), refused[1], s.sid, refused[3]);
            s.proven_refusal = py::object();
            s.any_of = false;
            s.check.reset();
            s.more_checks.clear();
            s.bind_args = py::object();
            s.more_binds = py::list();
            s.refusal = refusal(s.self, vk::tr(kUnknownOrWrong));
            s.check = decoy_check(s);
            return py::none();
        }
        if (has_flag(flags, "from_ad")) {
            py::tuple args =
                py::make_tuple(row[py::str("username")], s.username, s.userpass, s.pobj, s.sock);
            if (s.bind_args)
                s.more_binds.append(args);
            else
                s.bind_args = args;
            continue;
        }
        if (auto check = local_check(s, s.pobj, row)) {
            if (s.check)
                s.more_checks.push_back(std::move(check));
            else
                s.check = std::move(check);
        }
    }
    // No account to check the password against: no password is proven.
    if (!s.check && !s.bind_args) {
        s.any_of = false;
        s.proven_refusal = py::object();
        s.refusal = password_refused(s);
        s.check = decoy_check(s);
    }
    return py::none();
}

// Steps of the login up to the password check; returns the answer when
// the login ends before it (refusals, directory users' failed binds), none
// when the session is to be entered after `s.check` (if any) has run.
py::object login_prepare(LoginState& s) {
    py::object srv = s.srv;
    py::object self = s.self;
    py::object userkey = s.userkey;
    py::object pobj = vk::server(srv).con().attr("connections")[s.profile];
    s.pobj = pobj;
    py::object key_uid = userkey[py::int_(0)];
    auto refuse = [&](const char* text) { return refusal(self, vk::tr(text)); };
    // Refusals about the user come after a check of a password's cost.
    auto refuse_later = [&](py::object answer) {
        s.refusal = std::move(answer);
        s.check = decoy_check(s);
        return py::object(py::none());
    };

    py::list rows;
    if (!users_of(s, key_uid, rows)) return refuse("Keine Verbindung zur Datenbank.");
    py::object shown_name = log_text(s.username);
    py::tuple vals = py::make_tuple(s.name, shown_name, s.sid);
    // Refusals name the client's address, so that an administrator can tell
    // a mistyped password from a guessing client.
    py::tuple refused = py::make_tuple(s.name, shown_name, s.sid, peer_address(s.sock));
    if (py::len(rows) == 0) {
        s.log.log(vk::level::ERROR, "%s Der Benutzer ist nicht vorhanden. %s <%s> (Client %s)",
                  *refused);
        return refuse_later(refuse(kUnknownOrWrong));
    }
    s.log.log(vk::level::DEBUG, "%s Eintrag gefunden %s <%s>", *vals);
    bool deleted = false, disabled = false, from_ad = false, ambiguous = false;
    py::object found = py::none();
    py::object row_name = py::none();
    py::object last = py::none();  // the last row examined
    py::object typed_lower = lower(s.username);
    for (py::handle row : rows) {
        last = py::reinterpret_borrow<py::object>(row);
        py::object flags = row[py::str("flags")];
        row_name = row[py::str("username")];
        from_ad = has_flag(flags, "from_ad");
        deleted = has_flag(flags, "deleted");
        disabled = !has_flag(flags, "enabled");
        if (deleted || disabled) continue;
        if (s.username.is_none()) {
            if (py::int_(row[py::str("userid")]).equal(py::int_(key_uid))) {
                found = py::reinterpret_borrow<py::object>(row);
                break;
            }
            continue;
        }
        if (typed_lower.equal(lower(row_name))) {
            found = py::reinterpret_borrow<py::object>(row);
            break;
        }
        if (typed_lower.equal(lower(row[py::str("displayname")]))) {
            if (py::len(rows) > 1) {
                ambiguous = true;
                break;
            }
            found = py::reinterpret_borrow<py::object>(row);
            break;
        }
    }
    // The account's state and an ambiguous name are told only to a client
    // that proves the password of the row examined last; any other gets the
    // answer of a wrong password, after a check of the same cost.
    auto refuse_proven = [&](const char* text) {
        s.proven_refusal = refuse(text);
        if (from_ad) {
            s.bind_args = py::make_tuple(row_name, s.username, s.userpass, pobj, s.sock);
            return py::object(py::none());
        }
        s.check = local_check(s, pobj, last);
        if (!s.check) return refuse_later(password_refused(s));
        return py::object(py::none());
    };
    if (deleted) {
        s.log.log(vk::level::DEBUG, "%s Der Benutzer wurde gelöscht %s <%s> (Client %s)", *refused);
        return refuse_proven("Der Benutzer wurde gelöscht.");
    }
    if (disabled) {
        s.log.log(vk::level::DEBUG, "%s Der Benutzer wurde deaktiviert %s <%s> (Client %s)",
                  *refused);
        return refuse_proven("Der Benutzer wurde deaktiviert.");
    }
    if (ambiguous) {
        s.log.log(
            vk::level::ERROR,
            "%s Der Anzeigename ist nicht eindeutig. Bitte melden Sie sich über den eindeutigen "
            "Benutzernamen an. "
            "%s <%s> (Client %s)",
            *refused);
        return refuse_ambiguous(s, rows, typed_lower, refused);
    }
    if (found.is_none()) {
        s.log.log(vk::level::ERROR, "%s Der Benutzer ist nicht vorhanden. %s <%s> (Client %s)",
                  *refused);
        return refuse_later(refuse(kUnknownOrWrong));
    }
    s.found = found;
    if (from_ad) {
        s.bind_args = py::make_tuple(row_name, s.username, s.userpass, pobj, s.sock);
        return py::none();
    }
    s.check = local_check(s, pobj, found);
    if (!s.check) return refuse_later(password_refused(s));
    return py::none();
}

// A user who logs in again on a connection that holds an earlier session
// of his, which no other connection of any process holds, has replaced
// it: that session ends, so that logging in again and again on one
// connection neither fills the user's bound of sessions nor the store.
// A session that other connections hold too stays.  Called with the
// authentication lock held; true when one ended.
bool retire_superseded(LoginState& s, py::object sessions, py::object uid) {
    kvq::shared::Store* st = kvq::store();
    if (!st) return false;
    for (py::handle kh : sessions) {
        py::object key = py::reinterpret_borrow<py::object>(kh);
        if (!py::object(key[py::int_(0)]).equal(uid)) continue;
        py::object socks = sessions[key];
        if (py::len(socks) != 1 || !py::object(socks[py::int_(0)]).is(s.sock)) continue;
        auto skey = kvq::session_key(s.profile, key);
        if (!skey) continue;
        auto state = st->find(*skey);
        if (state && state->connections > 1) continue;  // another process's connection uses it too
        st->end(*skey);
        st->release(*skey, kvq::wall_now(), true);
        sessions.attr("__delitem__")(key);
        vk::server(s.srv).active_user()[s.profile].attr("pop")(key, py::none());
        s.log.log(vk::level::INFO,
                  "%s Frühere Sitzung von User %s auf derselben Verbindung beendet <%s>", s.name,
                  uid, s.sid);
        return true;
    }
    return false;
}

// The refusal of a login for want of room in the processes' store.
py::object store_full(LoginState& s, const char* table) {
    s.log.log(vk::level::WARNING,
              "%s Tabelle %s im gemeinsamen Speicher voll, Anmeldung <%s> abgewiesen", s.name,
              table, s.sid);
    return refusal(s.self, vk::tr("Der Server ist ausgelastet, bitte später erneut versuchen."));
}

// One user holds at most so many logged-in connections (connections, not
// sessions: one connection may hold several), so that idle logins do not
// take every place of the server.  Null when the login's connection fits
// (`took`: its count was taken in the store now), else the refusal.  Called
// with the authentication lock held.
py::object take_connection(LoginState& s, py::handle sessions, py::handle uid,
                           const CountedConn& counted, bool& took) {
    const double most =
        double(vk::setting(py::type::of(s.self), vk::settings::max_connections_per_user));
    if (most <= 0) return py::object();
    kvq::shared::Store* st = kvq::store();
    bool refused = false;
    if (st) {
        // Over all processes: the connections counted in the store.
        if (!counted_conns().count(counted)) {
            const kvq::shared::Got got = st->take_count(
                user_count_key(std::get<0>(counted), std::get<1>(counted)), long(most));
            if (kvq::shared::full(got))
                return store_full(s, vk::settings::store_counters.row().name.data());
            refused = got == kvq::shared::Got::Cap;
            took = !refused;
        }
    } else {
        py::set held;
        for (auto item : sessions.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object owner = kv[0], socks = kv[1];
            if (!py::int_(owner[py::int_(0)]).equal(uid)) continue;
            for (auto sock : socks) held.add(sock);
        }
        refused = !held.contains(s.sock) && double(py::len(held)) >= most;
    }
    if (!refused) return py::object();
    s.log.log(vk::level::WARNING,
              "%s Zu viele angemeldete Verbindungen von User %s (höchstens %s), <%s> abgewiesen",
              s.name, uid, long(most), s.sid);
    return refusal(s.self, vk::tr("Zu viele angemeldete Verbindungen dieses Benutzers."));
}

// The login's connection in the session table: a new session's list, or
// added to the list of the session logged in again.
void add_connection(LoginState& s, py::handle sessions, py::handle key, py::handle uid,
                    bool new_session, bool new_connection) {
    if (new_session) {
        py::list socks;
        socks.append(s.sock);
        sessions[key] = socks;
        return;
    }
    s.log.tr(vk::level::DEBUG, "Neuanmeldung von %s", uid);
    py::object socks = sessions[key];
    if (!new_connection) return;
    socks.attr("append")(s.sock);
    s.log.tr(
        vk::level::DEBUG, "%s Verbindung hinzugefügt %s %s", s.name, uid,
        py::str(py::list(
            vk::imported("builtins")
                .attr("map")(py::cpp_function([](py::handle o) { return sock_id(o); }), socks))));
}

// A directory bind that failed for want of the directory: logged, and
// answered as a wrong password (an error of its own would tell a directory
// account, and so an existing name, from an unknown one).  True when the
// bind could not be made.
bool bind_broken(LoginState& s) {
    if (!s.bound && !s.bind_error && s.bind_failure.empty()) directory_bind(s);
    if (s.bind_error) {
        s.log.trace(vk::level::ERROR, *s.bind_error, "%s Anmeldung am Verzeichnis gescheitert",
                    s.name);
        return true;
    }
    if (!s.bind_failure.empty()) {
        py::object cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
        s.log.trace(vk::level::ERROR, py::make_tuple(cls, cls(py::str(s.bind_failure)), py::none()),
                    "%s Anmeldung am Verzeichnis gescheitert", s.name);
        return true;
    }
    return false;
}

// The outcome of an ambiguous display name's checks: its text when any
// of them passed, else the common refusal.  Nothing is stored.
py::object ambiguous_outcome(LoginState& s) {
    bool proven = false;
    if (s.bind_args && !bind_broken(s))
        proven = vk::truthy(py::reinterpret_borrow<py::tuple>(s.bound)[0]);
    if (s.check && s.check->ok) proven = true;
    for (const auto& c : s.more_checks)
        if (c->ok) proven = true;
    s.check.reset();
    s.more_checks.clear();
    return proven ? s.proven_refusal : password_refused(s);
}

// The outcome of the directory bind and the password check: a refusal to
// send, or nothing (null) when the user may log in.
py::object check_outcome(LoginState& s) {
    if (s.refusal) return s.refusal;
    if (s.any_of) return ambiguous_outcome(s);
    if (s.bind_args) {
        if (bind_broken(s)) return refusal(s.self, vk::tr(kUnknownOrWrong));
        py::tuple res = py::reinterpret_borrow<py::tuple>(s.bound);
        // check_adlogin has logged why; the client learns no more than
        // from a wrong password (its other texts would tell a directory
        // user, and so an existing name, from an unknown one).
        if (!vk::truthy(res[0])) return refusal(s.self, vk::tr(kUnknownOrWrong));
    }
    if (s.check) {
        if (!s.check->ok) {
            if (!s.check->error.empty()) throw std::runtime_error(s.check->error);
            return password_refused(s);
        }
        // An account that may not log in keeps its stored value as it is.
        if (!s.proven_refusal && (!s.check->new_hash.empty() || !s.check->error.empty()))
            store_new_hash(s, s.found, *s.check);
        s.check.reset();
    }
    if (s.proven_refusal) return s.proven_refusal;
    return {};
}

// The session `key` in the store of the processes: the sessions a new
// login supersedes retired, then the session entered within the bounds of
// the store and of the user.  A refusal to send, or nothing when it is in.
py::object enter_in_store(LoginState& s, kvq::shared::Store& st, py::object sessions,
                          py::object uid, py::handle key, bool new_session, bool new_connection,
                          bool reconnect) {
    auto skey = kvq::session_key(s.profile, key);
    const double timeout =
        reconnect ? py::float_(s.pobj.attr("user_timeout")).cast<double>() : -1.0;
    const long per_user =
        long(vk::setting(py::type::of(s.self), vk::settings::max_sessions_per_user));
    if (new_session)
        while (retire_superseded(s, sessions, uid)) {
        }
    const kvq::shared::Got got = skey ? st.enter_session(*skey, kvq::wall_now(), timeout,
                                                         new_connection, new_session ? per_user : 0)
                                      : kvq::shared::Got::Full;
    if (got == kvq::shared::Got::Ok) return {};
    if (got == kvq::shared::Got::FullFirst)
        s.log.tr(vk::level::ERROR,
                 "Tabelle der Sitzungen im gemeinsamen Speicher voll, Anmeldungen "
                 "werden abgewiesen "
                 "(Einstellung store_sessions)");
    if (kvq::shared::full(got))
        return store_full(s, vk::settings::store_sessions.row().name.data());
    s.log.log(vk::level::WARNING,
              "%s Zu viele Sitzungen von User %s (höchstens %s), <%s> abgewiesen", s.name, uid,
              per_user, s.sid);
    return refusal(s.self, vk::tr("Zu viele Sitzungen dieses Benutzers."));
}

// Enters the session of user `uid` under authlock: the session the client
// named or a new one, its connection counted, the session in the store and
// in this process's tables.  A refusal to send, or nothing (null) with
// `sessionid` set.
py::object enter_session(LoginState& s, py::object uid, py::object user, py::object& sessionid) {
    py::object srv = s.srv;
    py::object pobj = s.pobj;
    py::object key_sid = s.userkey[py::int_(1)];
    PyLockGuard g(vk::login_thread(py::type::of(s.self)).authlock());
    py::object sessions = vk::server(srv).authuser()[s.profile];
    kvq::shared::Store* st = kvq::store();
    const std::string prof = py::str(s.profile).cast<std::string>();
    const CountedConn counted{prof, uid.cast<long long>(), s.sock.ptr()};
    bool took = false;  // this login took the connection's count in the store
    if (py::object refused = take_connection(s, sessions, uid, counted, took)) return refused;
    py::object key = py::make_tuple(uid, key_sid);
    const bool new_session = !vk::contains(sessions, key);
    if (new_session) {
        sessionid = vk::imported("uuid").attr("uuid4")().attr("hex");
        key = py::make_tuple(uid, sessionid);
    } else {
        sessionid = key_sid;
    }
    const bool new_connection = new_session || !vk::contains(py::object(sessions[key]), s.sock);
    py::object addr = s.sock.attr("getpeername")()[py::int_(0)];
    // A session lives past its last connection (until its time-out) only
    // when the profile says so; local clients' sessions have an activity
    // time all the same, for the sweep of time-outs.
    const bool reconnect = vk::truthy(pobj.attr("auto_reconnect"));
    const bool timed = reconnect || (!addr.equal(py::str("127.0.0.1")) &&
                                     !addr.equal(py::getattr(srv, "server_ip", py::none())));
    if (st) {
        py::object refused =
            enter_in_store(s, *st, sessions, uid, key, new_session, new_connection, reconnect);
        if (refused) {
            if (took) st->give(user_count_key(prof, std::get<1>(counted)));
            return refused;
        }
        if (took) counted_conns().insert(counted);
    }
    add_connection(s, sessions, key, uid, new_session, new_connection);
    if (!user.is_none())
        vk::server(srv).user()[s.profile][uid] = user;
    else
        s.log.tr(vk::level::WARNING,
                 "Achtung, es konnte kein Userobjekt für ID %s hinterlegt werden", uid);
    s.log.tr(vk::level::DEBUG, "Verbindung authentifiziert %s %s <%s>", uid, addr, s.sid);
    if (vk::truthy(vk::server(srv, vk::or_none).develop())) s.log.info(uid);
    if (timed) vk::server(srv).active_user()[s.profile][key] = datetime_now();
    return {};
}

// The steps after the password check: a refusal, or the session entered;
// returns the answer to send.
py::object login_finish(LoginState& s) {
    if (py::object refused = check_outcome(s)) return refused;
    py::object self = s.self;
    py::object uid = py::int_(s.found[py::str("userid")]);
    py::object user = vk::proc::read_user(
        s.pobj, {.db = vk::login_thread(self).db()[s.profile], .userid = uid, .logid = s.name});
    py::object sessionid;
    if (py::object refused = enter_session(s, uid, user, sessionid)) return refused;
    s.entered = true;
    if (auto conn = conn_of(s.sock)) conn->set_session(true);
    py::object answer = Answer("respAuth")
                            .userid(uid)
                            .data("")
                            .sessionid(s.pobj.attr("velencrypt")(sessionid))
                            .bytes(module_of(self));
    s.log.tr(vk::level::INFO, "Angemeldete Verbindungen: %i",
             py::len(vk::server(s.srv).authuser()[s.profile]));
    self.attr("read_userrights")(uid, s.profile);
    return answer;
}

py::object general_failure(LoginState& s) {
    return Answer("respAuthError")
        .data(vk::tr("Allgemeiner Fehler bei der Anmeldung."))
        .bytes(module_of(s.self));
}

// A step of the login; a failure in it ends the login with the general
// failure answer.
py::object guarded(LoginState& s, py::object (*step)(LoginState&)) {
    try {
        return step(s);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        s.log.trace_tr(vk::level::ERROR, e, "Allgemeiner Fehler bei der Anmeldung.");
    } catch (const std::exception& e) {
        // C++ failures (for example a trace file that cannot be created).
        py::object cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
        s.log.trace_tr(vk::level::ERROR, py::make_tuple(cls, cls(e.what()), py::none()),
                       "Allgemeiner Fehler bei der Anmeldung.");
    }
    return general_failure(s);
}

// The login of one request; nullptr when nobody waits for its answer any
// more.  `counted`: the connector counts it as the connection's request.
std::shared_ptr<LoginState> new_login(py::object self, py::object userkey, py::object username,
                                      py::object userpass, py::object sock, py::object profile,
                                      bool counted) {
    auto s = std::make_shared<LoginState>(self, userkey, username, userpass, sock, profile);
    s->conn = conn_of(sock);
    s->counted = counted;
    s->log.log(vk::level::DEBUG, "%s login %s <%s>", s->name, log_text(username), s->sid);
    if (s->conn && (s->conn->closed() || s->conn->peer_gone())) {
        s->log.log(vk::level::DEBUG, "%s login <%s>: Verbindung schon beendet", s->name, s->sid);
        return nullptr;
    }
    return s;
}

// Sends the answer; a refusal holds the connection (and new ones from its
// address) back for a while.
void complete(LoginState& s, py::object answer) {
    double delay =
        s.conn ? refusal_delay(py::type::of(s.self), s.conn->peer_ip(), !s.entered, s.log) : 0;
    send_answer(s, answer);
    if (s.conn) {
        const double now = steady_now();
        double until = delay > 0 ? now + delay : 0;
        if (delay > 0) s.conn->hold_until(until);
        if (kvq::shared::Store* st = kvq::store()) {
            const double forget =
                vk::setting(py::type::of(s.self), vk::settings::login_delay_forget);
            py::gil_scoped_release nogil;
            st->hold_address(kvq::refusal_key(s.conn->peer_ip()), until, now, forget);
        } else {
            hold_address(s.conn->peer_ip(), until);
        }
    }
}

// The login as a direct call: the password check runs on the calling
// thread.
void login(py::object self, py::object userkey, py::object username, py::object userpass,
           py::object sock, py::object profile, py::object /*lang*/) {
    auto s = new_login(self, userkey, username, userpass, sock, profile, false);
    if (!s) return;
    py::object answer = guarded(*s, login_prepare);
    if (answer.is_none()) {
        if (s->check && s->check->has_work()) {
            py::gil_scoped_release nogil;
            s->check->run();
            for (const auto& c : s->more_checks) c->run();
        }
        answer = guarded(*s, login_finish);
    }
    complete(*s, answer);
}

// A login from the queue: its password check goes to the check threads,
// and the login thread goes on with the next command.  The check's end
// comes back through the queue ("login_checked"), so that the session is
// entered on this thread as before; the connector sends this connection
// nothing else meanwhile, so its answers keep their order.
void login_queued(py::object self, py::handle job, auth::CheckPool& pool, py::object queue) {
    py::tuple a = py::reinterpret_steal<py::tuple>(PySequence_Tuple(job.ptr()));
    if (!a) throw py::error_already_set();
    if (a.size() != 6) {
        if (a.size() > 3)
            if (auto conn = conn_of(a[3])) conn->end_request();
        vk::raise_with(PyExc_TypeError, "login() takes 6 arguments");
    }
    auto s = new_login(self, a[0], a[1], a[2], a[3], a[4], true);
    if (!s) return;
    // The checks of one address wait in a line of their own and are taken
    // in turn with the other addresses' (a flood from one address delays
    // its own logins only); so many of an address may wait, more are
    // refused.  With several server processes they count over all of them.
    const std::string lane = s->conn ? s->conn->peer_ip() : std::string();
    const double most =
        double(vk::setting(py::type::of(self), vk::settings::max_checks_per_address));
    bool refused = most > 0 && double(pool.pending(lane)) >= most;
    if (!refused && most > 0 && kvq::store()) {
        const kvq::shared::Got got = kvq::store()->take_count("checks:" + lane, long(most));
        if (got == kvq::shared::Got::Ok) {
            s->shared_check = "checks:" + lane;
        } else if (kvq::shared::full(got)) {
            if (got == kvq::shared::Got::FullFirst)
                s->log.tr(vk::level::ERROR,
                          "Tabelle der Zähler im gemeinsamen Speicher voll, Anmeldungen werden "
                          "abgewiesen "
                          "(Einstellung store_counters)");
            complete(*s,
                     refusal(self,
                             vk::tr("Der Server ist ausgelastet, bitte später erneut versuchen.")));
            return;
        } else {
            refused = true;
        }
    }
    if (refused) {
        s->log.log(vk::level::WARNING, "%s Zu viele Anmeldungen von %s in Prüfung, <%s> abgewiesen",
                   s->name, lane, s->sid);
        complete(
            *s,
            refusal(
                self,
                vk::tr("Zu viele Anmeldungen von dieser Adresse, bitte später erneut versuchen.")));
        return;
    }
    py::object answer = guarded(*s, login_prepare);
    const bool directory = bool(s->bind_args);
    if (answer.is_none() && (directory || (s->check && s->check->has_work()))) {
        std::shared_ptr<auth::PasswordCheck> check = s->check;
        std::vector<std::shared_ptr<auth::PasswordCheck>> more = s->more_checks;
        // True when done with; false when it belongs to another login
        // thread that still runs (the queue is the class's).
        py::object resume = py::cpp_function([s](py::object thread) {
            if (!thread.is(s->self)) return !vk::truthy(s->self.attr("is_alive")());
            complete(*s, guarded(*s, login_finish));
            return true;
        });
        // A directory user's bind runs on the check thread too (with the GIL
        // but for the directory calls), so that a slow directory server
        // holds no other login.
        PyObject* b =
            directory ? py::cpp_function([s]() { directory_bind(*s); }).release().ptr() : nullptr;
        PyObject* r = resume.release().ptr();
        PyObject* q = queue.release().ptr();
        const bool suspect = refused_before(py::type::of(self), lane);
        pool.submit(
            lane,
            [check, more] {
                if (check) check->run();
                for (const auto& c : more) c->run();
            },
            [b, r, q](bool ran) {
                py::gil_scoped_acquire gil;
                py::object bind = py::reinterpret_steal<py::object>(b);
                py::object resume = py::reinterpret_steal<py::object>(r);
                py::object queue = py::reinterpret_steal<py::object>(q);
                if (!ran) return;  // the login thread has stopped
                try {
                    if (bind) bind();
                    queue.attr("put")(
                        py::make_tuple(py::str("login_checked"), py::make_tuple(resume)));
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("login check");
                }
            },
            suspect);
        return;
    }
    if (answer.is_none()) answer = guarded(*s, login_finish);
    complete(*s, answer);
}

}  // namespace kvq::loginthread
