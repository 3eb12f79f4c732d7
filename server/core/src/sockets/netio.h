// Sockets of the server: the listening socket, client connections (plain or
// TLS) and the TLS server context.  Pure C++ over POSIX sockets and OpenSSL;
// callers release the GIL around every call that may wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>
#include "processes/listen.h"

#include <sys/epoll.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kvq {

class NetError : public std::runtime_error {
public:
    NetError(const std::string& what, int err = 0) : std::runtime_error(what), errno_(err) {}
    int code() const { return errno_; }

private:
    int errno_;
};

class TimeoutError : public NetError {
public:
    using NetError::NetError;
};

// A transfer that fell below its minimum rate (see Conn::begin_pace).
class SlowError : public TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// Text of the pending OpenSSL errors (empties the error queue).
std::string ssl_error_text();

// Server-side TLS context: certificate chain and key from files, TLS 1.2
// at least, no client certificate asked for.
class TlsContext {
public:
    // Throws NetError with OpenSSL's text when a file cannot be used.
    TlsContext(const std::string& cert_file, const std::string& key_file);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// IPv4 TCP listening socket (non-blocking; accepted sockets are non-blocking).
class Listener {
public:
    // Throws NetError (with errno) when creating, binding or listening fails;
    // `host` empty binds to all IPv4 interfaces.
    Listener(const std::string& host, int port, int backlog);
    // Takes over a bound, listening socket (of the launcher).
    explicit Listener(int fd);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    std::string local_host() const;
    int local_port() const;
    void close();

    // One pending connection, or -1 when none is waiting.  Sets the peer
    // address text.  Throws NetError on other failures.
    int accept_one(std::string& peer_ip, int& peer_port);

private:
    int fd_ = -1;
};

// Wakes a poll() from another thread (an eventfd).
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    void wake();
    void drain();

private:
    int fd_ = -1;
};

// The connector's wait: an epoll set whose registrations stay from one pass
// to the next, so a wait costs what the ready descriptors cost, not what
// every connection costs.  `id` comes back with each event.  A one-shot
// registration reports once (also a hang-up or an error) and then nothing
// until arm() registers interest again.
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    // Throws NetError when the descriptor cannot be added.
    void add(int fd, std::uint32_t events, std::uint64_t id);
    // False when the descriptor is no longer in the set (closed meanwhile).
    bool modify(int fd, std::uint32_t events, std::uint64_t id);
    void remove(int fd);
    // Ready events into `out` (cleared first); -1 with errno on failure.
    int wait(int timeout_ms, std::size_t max_events);
    struct Ready {
        std::uint64_t id;
        std::uint32_t events;
    };
    const std::vector<Ready>& ready() const { return ready_; }

private:
    int fd_ = -1;
    std::vector<Ready> ready_;
    std::vector<epoll_event> raw_;
};

// One client connection: owns its descriptor (and TLS session); closes them
// when destroyed.  Reads (connector thread) and writes (worker threads) are
// serialised per connection.
// per-process: one connection, which lives in one process from accept to close
class Conn {
public:
    Conn(int fd, std::string peer_ip, int peer_port);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return fd_; }
    bool tls() const { return ssl_ != nullptr; }
    const std::string& peer_ip() const { return peer_ip_; }
    int peer_port() const { return peer_port_; }
    bool closed() const { return fd_ < 0; }

    // TLS: attach a server session and run the handshake in steps.
    void start_tls(SSL_CTX* ctx);
    enum class Step { Done, WantRead, WantWrite, Failed, Closed };
    Step handshake_step(std::string& error);

    // Non-blocking read of at most n bytes: >0 bytes read, 0 the peer closed,
    // -1 nothing available now (also when a writer holds the connection).
    // Throws NetError on a failure of the connection.
    long read_some(char* buf, std::size_t n);

    // Blocking read with the connection's time-out: at least one byte, or 0
    // when the peer closed.  Throws TimeoutError / NetError.
    long recv(char* buf, std::size_t n);

    // Writes all bytes, waiting for the peer at most `timeout` seconds per
    // stall (negative: the connection's time-out).  Throws on failure; a
    // peer that reads nothing for that long is disconnected, since the
    // half-written answer has spoilt the stream anyway.
    // `more`: further bytes follow at once (a plain connection holds this
    // piece back to go out with them, so the peer is woken once).
    void send_all(const char* data, std::size_t n, double timeout = -1, bool more = false);

    // Sends up to `n` bytes of the open file `file` from `offset` as
    // send_all sends bytes (plain connections only), without copying them
    // through this process.  Returns the bytes sent: fewer when the file
    // ended first, or when reading it failed (`read_error` is its errno
    // then; EINVAL with nothing sent: the file cannot be sent this way).
    // Throws as send_all for failures of the connection.
    std::size_t send_file(int file, long long offset, std::size_t n, int& read_error);

    // Writes what the connection takes at once, without waiting for the
    // peer or for another writer: the number of bytes written (from the
    // start of `data`; 0 when nothing could be written).  The rest is then
    // written with send_all.  Throws NetError when the connection failed.
    std::size_t send_now(const char* data, std::size_t n, bool more = false);

    // Time-out of recv/send_all in seconds; negative: wait without limit.
    void set_timeout(double t) { timeout_.store(t); }
    double timeout() const { return timeout_.load(); }

    // A writer is busy on the connection (the connector does not read then).
    bool busy() const { return writers_.load() > 0; }

    // The connection belongs to a logged-in session (set by the login
    // thread); it then may send large requests and stay idle longer.
    void set_session(bool on) { session_.store(on); }
    bool has_session() const { return session_.load(); }

    // A request of this connection is queued or being served (by the login
    // thread or a worker): the connector reads nothing more from it until
    // that is done, so one client never has more than one request in the
    // queues.  Clients wait for each answer anyway.
    //
    // The connector goes on waiting for the connection's bytes meanwhile,
    // so that the client's next request wakes it directly; only when bytes
    // (or the peer's close) arrived before the request was done does it
    // park the connection, and then the end of the request wakes it.  One
    // of the two always sees the other: the connector parks before it looks
    // at the pending count again, the request's end lowers the count before
    // it looks at the park (both sequentially consistent).
    void begin_request() { pending_.fetch_add(1); }
    void end_request() {
        if (auto w = end_request_later()) w->wake();  // the connector reads it again now
    }
    // end_request() for a caller about to let the GIL go: the request is
    // done at once, and the waker the caller must wake is returned (null:
    // none to wake).  Woken after the GIL is free, the connector finds it
    // free when it handles the next request, instead of waiting for it.
    std::shared_ptr<Waker> end_request_later() {
        int v = pending_.load();
        while (v > 0 && !pending_.compare_exchange_weak(v, v - 1)) {
        }
        if (v == 1 && (parked_.load() || hold_until_.load() > 0)) return waker_;
        return nullptr;
    }
    void set_waker(std::shared_ptr<Waker> w) { waker_ = std::move(w); }
    bool request_pending() const { return pending_.load() > 0; }

    // The answer of a request is owned here: the bytes written on the
    // connection so far, and that count when the request last asked the
    // client for more (respSendFile, whose body the handler reads next).
    // Bytes written after both marks are the request's answer, whole or
    // begun: the worker never adds an answer of its own then.
    unsigned long long sent() const { return sent_.load(); }
    void mark_asked() { asked_at_.store(sent_.load()); }
    bool answered_since(unsigned long long mark) const {
        const unsigned long long now = sent_.load();
        return now > mark && now > asked_at_.load();
    }
    // The connector's park (see begin_request); only it sets and clears it.
    void set_parked(bool on) { parked_.store(on); }
    bool parked() const { return parked_.load(); }

    // After a refused login the connector leaves the connection unread
    // until this time (seconds of the steady clock).
    void hold_until(double t) { hold_until_.store(t); }
    double held_until() const { return hold_until_.load(); }

    // True when the peer has closed or reset the connection (tested
    // without waiting).
    bool peer_gone() const;

    // Minimum rate of a transfer: from the first read or send after this
    // call, the bytes moved must keep up with `min_rate` bytes per second
    // once `grace` seconds have passed.  A read or send that would wait
    // beyond that throws SlowError (a send shuts the connection down
    // first); the per-stall time-out applies as well.
    void begin_pace(double grace, double min_rate);
    // Ends the pace; true when the transfer fell below it.
    bool end_pace();

    void shutdown(int how);
    void close();
    // Runs once, when the connection closes or when the connector lets it
    // go (its count per address, held in the processes' store, goes with
    // it, even while a finished job still holds the connection).
    void on_close(std::function<void()> f) { on_close_ = std::move(f); }
    void run_close_hook();

private:
    // Waits until the descriptor is ready for `events`; false at time-out.
    bool wait(short events, double timeout);
    // wait() of a read or send under the pace (lock held): throws SlowError
    // when the pace's due time passes first (a send shuts the connection
    // down then).
    bool paced_wait(short events, double timeout, bool sending);
    long read_locked(char* buf, std::size_t n, short& want);
    // One non-blocking write: bytes written, or 0 with `want` set to what
    // the connection waits for.
    long write_locked(const char* data, std::size_t n, short& want, bool more = false);
    // Takes the connection for a writer (send_all's waiting rule).
    void lock_for_send(std::unique_lock<std::timed_mutex>& g, double& timeout);

    std::atomic<int> fd_;
    SSL* ssl_ = nullptr;
    std::string peer_ip_;
    int peer_port_;
    std::timed_mutex mu_;
    std::atomic<int> writers_{0};
    std::atomic<double> timeout_{-1.0};
    std::atomic<bool> session_{false};
    std::function<void()> on_close_;
    std::atomic<bool> hook_ran_{false};
    std::atomic<int> pending_{0};
    std::atomic<unsigned long long> sent_{0}, asked_at_{0};
    std::atomic<bool> parked_{false};
    std::shared_ptr<Waker> waker_;
    std::atomic<double> hold_until_{0.0};
    // The pace (guarded by mu_).
    bool pace_on_ = false, pace_broken_ = false;
    double pace_start_ = 0, pace_grace_ = 0, pace_rate_ = 0;
    long long paced_bytes_ = 0;
};

// Seconds of the steady clock (the time base of Conn::hold_until).
double steady_now();

// Client addresses held back after refused logins: until when (steady
// clock) a new connection from the address is left unread.  Shared by the
// login thread, which sets it, and the connector, which applies it, in a
// server of one process (with several, the processes' store holds them:
// `Store::hold_address`).
void hold_address(const std::string& ip, double until);
double address_held_until(const std::string& ip);

}  // namespace kvq
