// Shared pieces of the worker's request handlers (see handler.h).
#include "worker/handler.h"

#include "processes/shared.h"

#include <sys/socket.h>

#include <chrono>

#include "core.h"
#include "sockets/pysock.h"
#include "worker/idtext.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"

namespace kvq {

namespace {}  // namespace

// Members are set in the order the struct declares them, so `job` already holds the worker's job
// when `profile` is read from it. `conn` stays empty until the body runs.
Handler::Handler(py::object worker, py::handle module)
    : self(worker),
      job(vk::worker(worker).job()),
      name(vk::worker(worker).name()),
      profile(vk::req(job, vk::or_none).profile()),
      srv(vk::worker(worker).kvqserver()),
      m(module),
      log(vk::worker(worker).log()) {
    // The worker's own link table is asked for the job's profile. If `get` raises, the constructor
    // ends with that error and no Handler exists.
    py::object db = vk::worker(worker).db();
    conn = db.attr(VK_NAME("get"))(profile);
}

// The lock is read from the worker class, not from `self`, so worker threads that ask for the same
// name wait on one lock.
py::object Handler::lock(const char* lockname) const {
    return m.attr(VK_NAME("VelkornWorkerThread")).attr(vk::name(lockname));
}

bool Handler::develop() const { return vk::truthy(vk::server(srv, vk::or_none).develop()); }

py::object Handler::stmt(const std::string& sql, const py::dict& params) const {
    return vk::db::statement(sql, params);
}

py::object Handler::execute(const std::string& sql, const py::dict& params) const {
    return vk::db::run(conn, sql, params);
}

// Failures of the connection become a warning and `false`, not an exception. The read of the job's
// socket lies inside the `try` too, so a failure there ends the same way.
bool Handler::send(py::handle bytes) const {
    try {
        py::object sock = vk::req(job).sock();
        // The server's own connection is written directly, as its sendall
        // would (anything else goes through its sendall).
        std::shared_ptr<Conn> c = PyBytes_CheckExact(bytes.ptr()) ? conn_of(sock) : nullptr;
        // The macros read the buffer of the bytes object without a copy or a type check. That is
        // why `c` is set for exact `bytes` alone; a subclass or another buffer type takes
        // `sendall`.
        if (c)
            send_holding_gil(*c, PyBytes_AS_STRING(bytes.ptr()),
                             std::size_t(PyBytes_GET_SIZE(bytes.ptr())));
        else
            sock.attr(VK_NAME("sendall"))(bytes);
        return true;
    } catch (const NetError&) {
    } catch (py::error_already_set& e) {
        vk::recover(e);
    }
    // Reached from both catch blocks: a `NetError` of the direct write and a Python error of
    // `sendall` give the same warning.
    log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen", name);
    return false;
}

bool Handler::ask(py::handle bytes) const {
    if (!send(bytes)) return false;
    // The mark is set after the send succeeded, so a client that is gone leaves the connection
    // unmarked. A socket that is not the server's own has no mark to set.
    if (auto c = conn_of(vk::req(job).sock())) c->mark_asked();
    return true;
}

// Python's `%` operator fills in the id: stem "reqDoc" and gdocid 42 give "reqDoc_42.xml". A
// gdocid of None raises a TypeError, and a `%` in `stem` would itself be read as a format.
void Handler::dump_request(const char* stem) const {
    py::object file =
        py::str(std::string(stem) + "_%i.xml").attr(VK_NAME("__mod__"))(req().gdocid());
    m.attr(VK_NAME("velkorn_xml")).attr(VK_NAME("object_to_xmlfile"))(job, file);
}

void Handler::dump_answer(const char* stem, py::handle bytes) const {
    py::object file =
        py::str(std::string(stem) + "_%i.xml").attr(VK_NAME("__mod__"))(req().gdocid());
    // Mode "wb" replaces an earlier copy for the same stem and gdocid.
    py::object f = vk::imported("builtins").attr(VK_NAME("open"))(file, "wb");
    try {
        f.attr(VK_NAME("write"))(bytes);
    } catch (...) {
        // Closing here keeps a failed write from leaving the file open; the write's error then
        // goes on to the caller.
        f.attr(VK_NAME("close"))();
        throw;
    }
    f.attr(VK_NAME("close"))();
}

void Handler::enter(const char* what) const {
    // The prefix is joined before translation, so the lookup key is the whole "%s <what>" text,
    // not `what` alone.
    log.tr(vk::level::DEBUG, (std::string("%s ") + what).c_str(), name);
}

void fail(PyObject* type, const std::string& text) { vk::raise_with(type, text); }

py::object db_text(py::handle prof, py::object text) {
    py::object enc = py::getattr(prof, VK_NAME("db_encoding"), py::none());
    // An unset or empty encoding leaves the text as it is.
    if (enc.is_none() || !vk::truthy(enc)) return text;
    // The round trip drops what the encoding lacks: with "latin-1", "Preis 5 €" comes back as
    // "Preis 5 ".
    return text.attr(VK_NAME("encode"))(enc, "ignore").attr(VK_NAME("decode"))(enc, "ignore");
}

// The lock's methods are called without making a bound method first.
LockHold::LockHold(py::object lock) : lock_(std::move(lock)) {
    // The store's locks of several processes directly, any other lock
    // through its method.
    if ((store_lock_ = acquire_store_lock(lock_))) return;
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VK_NAME("acquire").ptr());
    // Throwing from the constructor means the destructor does not run, so a lock that was not
    // acquired is not released.
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

LockHold::~LockHold() {
    // `store_lock_` remembers which way the lock was taken. If the direct release reports false,
    // the lock's own `release` is called instead.
    if (store_lock_ && release_store_lock(lock_)) return;
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VK_NAME("release").ptr());
    if (r) {
        Py_DECREF(r);
        return;
    }
    // A destructor must not throw, perhaps during the unwinding of another error. The pending
    // Python error is taken over here and reported as unraisable.
    py::error_already_set e;
    e.discard_as_unraisable("lock release");
}

py::list further_ids(py::handle parameter) {
    py::list out;
    if (py::isinstance<py::str>(parameter)) {
        // Blank pieces are not skipped here, unlike in id_entries. An error from `to_int` leaves
        // the function, so the caller gets no partial list.
        for (py::handle piece : vk::split(parameter, ";")) out.append(to_int(piece));
    } else if (py::isinstance<py::list>(parameter)) {
        for (py::handle item : parameter) out.append(to_int(item));
    }
    return out;
}

// "7,10,11; ;8,10,11" gives two entries. The strip serves the test alone; entries keep their own
// spaces. A text such as ";" gives an empty list, which callers can tell from the None of a
// parameter that is no text.
py::object id_entries(py::handle parameter) {
    if (!PyUnicode_Check(parameter.ptr())) return py::none();
    py::list out;
    for (py::handle e : vk::split(parameter, ";"))
        if (vk::truthy(py::str(e).attr(VK_NAME("strip"))())) out.append(e);
    return out;
}

// Bit i of `used` stands for field i, counted from 0: with `n` 3 and `used` 5 (binary 101),
// "7,10,11" becomes [7, "10", 11]. `n` must not exceed the bits of an unsigned.
py::object id_fields(py::handle entry, std::size_t n, unsigned used) {
    const std::string text = py::str(entry).cast<std::string>();
    // The parts are views into `text`, which therefore has to live until the loop is done.
    const std::vector<std::string_view> parts = split_at(text, ',');
    if (parts.size() != n) return py::none();
    py::list out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(used & (1u << i))) {
            out.append(py::str(std::string(parts[i])));
            continue;
        }
        const ParsedId id = parse_id(parts[i]);
        // One bad used field refuses the whole entry; the fields converted so far are discarded.
        if (!id) return py::none();
        out.append(py::int_(id.value));
    }
    return out;
}

py::object bad_entry_text(py::handle entry, const char* expected) {
    // The sentence is translated before the values go in, so text from the client is not part of
    // the lookup key.
    return vk::pformat(vk::tr("Ungültiger Eintrag [%s]: erwartet werden %s als ganze Zahlen "
                              "größer 0, durch Komma getrennt\n"),
                       py::make_tuple(log_text(py::str(entry)), vk::tr(expected)));
}

py::object no_entries_text() {
    return vk::tr(
        "Kein Eintrag übergeben: der Parameter muss Einträge als Text enthalten, "
        "durch Semikolon getrennt\n");
}

Answer doc_answer(const Handler& h, const char* reqtype) {
    return Answer(reqtype).userid(0).gdocid(h.req().gdocid());
}

Answer doc_answer(const Handler& h, ErrorAnswer kind) { return doc_answer(h, error_type(kind)); }

LoggedIn logged_in(const Handler& h) {
    LoggedIn out;
    // Held until return, because the user's flags are read from the shared entry as well as the
    // table itself.
    LockHold hold(vk::login_thread(h.m.attr(VK_NAME("VelkornLoginThread"))).authlock());
    py::object table = vk::server(h.srv).user()[h.profile];
    py::object user = table.attr(VK_NAME("get"))(h.req().userid());
    if (user.is_none()) return out;
    out.known = true;
    py::object flags = vk::user(user, vk::or_none).flags();
    out.admin = !flags.is_none() && vk::truthy(flags) && vk::contains(flags, VK_NAME("admin"));
    return out;
}

bool may_read_document(const Handler& h, py::handle gdocid) {
    // The rights are fetched before the lock is taken, as shared tables must not stay locked
    // across a load. Without a `gdocid` the argument is left out, so check_docrights uses its own
    // default.
    py::object rights = gdocid.is_none()
                            ? h.self.attr(VK_NAME("check_docrights"))()
                            : h.self.attr(VK_NAME("check_docrights"))(py::arg("gdocid") = gdocid);
    bool known;
    {
        // The inner block frees the lock before the rights are evaluated.
        LockHold hold(vk::login_thread(h.m.attr(VK_NAME("VelkornLoginThread"))).authlock());
        known = vk::contains(vk::server(h.srv).user()[h.profile], h.req().userid());
    }
    return known && vk::rights(rights).may_read();
}

bool first_right(py::handle rights, vk::view::RightFlag flag) {
    // The length is tested before index 0 is read, since an empty list would raise there. Later
    // entries are not looked at.
    return !rights.is_none() && py::len(rights) > 0 && (vk::rights(rights[py::int_(0)]).*flag)();
}

bool arc_right(const Handler& h, py::handle arcid, vk::view::RightFlag flag) {
    return first_right(h.self.attr(VK_NAME("check_arcright"))(arcid), flag);
}

py::object history_gdocid(py::handle entry) {
    // Working on the instance's `__dict__` goes round the `gdocid` property, so a plain member of
    // that name can be seen and removed.
    py::dict d = py::reinterpret_borrow<py::dict>(entry.attr(VK_NAME("__dict__")));
    py::object stored = d.attr(VK_NAME("get"))(VK_NAME("_gdocid"), py::none());
    py::object named = d.attr(VK_NAME("pop"))(VK_NAME("gdocid"), py::none());
    // The stored member wins: `_gdocid` 5 beside `gdocid` 9 gives 5. The other one was popped
    // above in either case, so no second id remains.
    py::object given = stored.is_none() ? named : stored;
    // A flag is no document id, though int() takes it.
    py::object id =
        given.is_none() || PyBool_Check(given.ptr()) ? py::object(py::none()) : int_or_none(given);
    // Written back even when None, so the id checked by vetted_history is the one the entry keeps.
    d[VK_NAME("_gdocid")] = id;
    return id;
}

py::list vetted_history(const Handler& h, py::handle entries, py::dict& read_ok, long* refused) {
    py::list out;
    if (entries.is_none()) return out;
    py::list items;
    if (py::isinstance<py::list>(entries) || py::isinstance<py::tuple>(entries)) {
        for (py::handle e : entries) items.append(e);
    } else {
        items.append(entries);
    }
    py::object hist_cls = vk::doc_class("VelkornHistory");
    py::object uid = h.req().userid();
    // -1 means not asked yet, 0 no, 1 yes. The login lock is thus taken at most once per call, and
    // not at all without an entry for document 0.
    int admin = -1;  // looked up once, when needed
    for (py::handle e : items) {
        if (!py::isinstance(e, hist_cls)) {
            out.append(e);
            continue;
        }
        // Overwrites whatever user the client named, in the entry itself, before any check of
        // rights.
        vk::history(e).set_userid(uid);
        py::object g = history_gdocid(e);
        if (g.is_none()) {  // the writer reports and skips it
            out.append(e);
            continue;
        }
        bool allowed;
        if (g.equal(py::int_(0))) {
            if (admin < 0) admin = logged_in(h).admin ? 1 : 0;
            allowed = admin == 1;
        } else {
            py::object cached = read_ok.attr(VK_NAME("get"))(g);
            // None means not looked up yet. A refusal is kept as False, so further entries for
            // that document cost no second rights check. The caller owns the dict and can pass it
            // to several calls.
            if (cached.is_none()) {
                py::object r = h.self.attr(VK_NAME("check_docrights"))(py::arg("gdocid") = g);
                cached = py::bool_(vk::rights(r).may_read());
                read_ok[g] = cached;
            }
            allowed = vk::truthy(cached);
        }
        if (allowed) {
            out.append(e);
        } else {
            // Adds to the caller's count without resetting it.
            if (refused) ++*refused;
            h.log.warning("%s History-Eintrag %s für Dokument [%s] ohne Berechtigung verworfen",
                          h.name, vk::history(e).taskid(), g);
        }
    }
    return out;
}

// The upload connection serves one request: closed after its final answer.
// Bytes the client sent beyond its body are drained for a moment first (at
// most 1 MiB within half a second), so that closing does not reset the connection before the
// client has read the answer.
void close_upload(const Handler& h) {
    py::object sock = vk::req(h.job).sock();
    if (auto conn = conn_of(sock)) {
        // The drain may block, so other Python threads run meanwhile; no Python object may be
        // touched until this block ends.
        py::gil_scoped_release nogil;
        try {
            // Ending the write side first tells the client that the answer is complete while its
            // surplus bytes are still being read.
            conn->shutdown(SHUT_WR);
            conn->set_timeout(0.2);
            char scratch[16384];
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            for (std::size_t total = 0;
                 total < (1u << 20) && std::chrono::steady_clock::now() < until;) {
                // Both limits are tested before each read, so the total can pass 1 MiB by at most
                // 16383 bytes, one buffer less one.
                long n = conn->recv(scratch, sizeof scratch);
                if (n <= 0) break;
                total += std::size_t(n);
            }
        } catch (const NetError&) {
        }
    }
    try {
        // Runs with the GIL held again, and also when the drain ended in a `NetError`. A failing
        // close does not reach the caller, whose answer has already been dealt with.
        sock.attr("close")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
    }
}

}  // namespace kvq
