/*
 * Carries the server's byte traffic: accepts IPv4 connections, moves bytes over plain or TLS
 * sockets and lets a loop wait for many descriptors. An accepted descriptor goes into a Conn,
 * which closes it; for TLS, start_tls() and repeated handshake_step() calls come before the first
 * read or write. The locked read and write helpers report which event they lack, and the waiting
 * calls poll for it while holding the connection's mutex, within a time-out and, after
 * begin_pace(), a minimum rate. Address holds are a process-wide table on the same steady clock as
 * the pace.
 */
#include "sockets/netio.h"
#include "processes/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kvq {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Forms texts such as "[Errno 32] Broken pipe (send)". The number is passed by value, so building
// the strings cannot change it.
[[noreturn]] void throw_errno(const std::string& what, int e) {
    throw NetError("[Errno " + std::to_string(e) + "] " + errno_text(e) +
                       (what.empty() ? "" : " (" + what + ")"),
                   e);
}

}  // namespace

// Empties the calling thread's OpenSSL error queue, joining the entries with "; ". A second call
// right after finds nothing and returns "TLS error".
std::string ssl_error_text() {
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string("TLS error") : out;
}

// ---- TlsContext ----

TlsContext::TlsContext(const std::string& cert_file, const std::string& key_file) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw NetError(ssl_error_text());
    // A constructor that throws gets no destructor call, so the context is freed here. The text is
    // collected first, while the queue still holds the cause.
    auto fail = [this]() {
        std::string t = ssl_error_text();
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        throw NetError(t);
    };
    if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) fail();
    // TLS 1.2 only with forward secrecy and authenticated encryption:
    // ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 (no static RSA
    // key exchange, no CBC suites).  TLS 1.3 keeps its own suites, which
    // are all of that kind.
    if (SSL_CTX_set_cipher_list(ctx_, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL") != 1) fail();
    SSL_CTX_set_options(ctx_, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1) fail();
    if (SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) fail();
    // Catches a key that does not belong to the certificate at start-up instead of at the first
    // handshake.
    if (SSL_CTX_check_private_key(ctx_) != 1) fail();
    // Trusted authorities for client authentication; no client certificate
    // is asked for, so a failure here changes nothing.
    SSL_CTX_set_default_verify_paths(ctx_);
    ERR_clear_error();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A client that drops the connection without close_notify is a closed
    // connection, not a protocol error.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    // Partial writes let SSL_write return after one record, which the sending loops count on. The
    // moving buffer allows a retry from another address, as long as the bytes are the same.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

// ---- Listener ----

Listener::Listener(const std::string& host, int port, int backlog) {
    if (port < 0 || port > 65535) throw std::out_of_range("port must be 0-65535");
    std::string error;
    int err = 0;
    fd_ = open_listening_socket(host, port, backlog, error, err);
    if (fd_ < 0) throw NetError(error, err);
}

// Takes ownership: the destructor closes the inherited descriptor.
Listener::Listener(int fd) : fd_(fd) {
    // Inherited from the launcher: non-blocking already, but the connector
    // must not wait in accept whatever the launcher did.
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

Listener::~Listener() { close(); }

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Returns an empty text when the socket cannot be asked, for instance after close().
std::string Listener::local_host() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0) return "";
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// Asks the socket, so a listener opened with port 0 reports the port the kernel chose; -1 means
// failure.
int Listener::local_port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0) return -1;
    return ntohs(a.sin_port);
}

// Returns -1 when there is nothing to take now, including a client that left while queued; the
// caller waits for the listener again. Other errors, such as running out of descriptors, throw.
int Listener::accept_one(std::string& peer_ip, int& peer_port) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR) return -1;
        throw_errno("accept", e);
    }
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    peer_ip = buf;
    peer_port = ntohs(a.sin_port);
    int one = 1;
    // Answers are small and written in one piece: no Nagle delay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- Conn ----

Conn::Conn(int fd, std::string peer_ip, int peer_port)
    : fd_(fd), peer_ip_(std::move(peer_ip)), peer_port_(peer_port) {}

Conn::~Conn() { close(); }

// Takes no lock, so it has to run before another thread uses the connection. SSL_set_fd leaves the
// descriptor's ownership with Conn, and close() closes it separately.
void Conn::start_tls(SSL_CTX* ctx) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_) throw NetError(ssl_error_text());
    SSL_set_fd(ssl_, fd_);
    SSL_set_accept_state(ssl_);
}

// Makes one attempt without waiting: on WantRead or WantWrite the caller polls for that event and
// calls again. `error` is filled only for Failed.
Conn::Step Conn::handshake_step(std::string& error) {
    std::lock_guard<std::timed_mutex> g(mu_);
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return Step::Done;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    // The peer closed before the handshake was done (a port check, a plain
    // client that gave up): an ended connection, not a TLS fault.
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        ERR_clear_error();
        return Step::Closed;
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        error = errno ? errno_text(errno) : std::string("EOF occurred in violation of protocol");
    else
        error = ssl_error_text();
    return Step::Failed;
}

// The caller holds mu_. Returns the byte count, 0 at the end of the stream, or -1 when `want`
// names the event to wait for.
long Conn::read_locked(char* buf, std::size_t n, short& want) {
    want = POLLIN;
    // Tested before ssl_, because close() resets both and a closed TLS connection would otherwise
    // be taken for a plain one.
    if (fd_ < 0) throw NetError("connection closed", EBADF);
    if (!ssl_) {
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (r >= 0) return long(r);
            int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) return -1;
            throw_errno("recv", e);
        }
    }
    ERR_clear_error();
    // SSL_read takes an int, so a larger request is cut to 2^30 bytes; the caller gets a short
    // read.
    int r = SSL_read(ssl_, buf, int(n > 1 << 30 ? 1 << 30 : n));
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    switch (e) {
        case SSL_ERROR_WANT_READ: return -1;
        // TLS may have to send protocol data before it can read on, so a reader can end up waiting
        // for POLLOUT.
        case SSL_ERROR_WANT_WRITE: want = POLLOUT; return -1;
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                if (errno == 0) return 0;  // EOF without close_notify
                throw_errno("recv", errno);
            }
            [[fallthrough]];
        default: throw NetError(ssl_error_text());
    }
}

// Never waits: -1 means either no data yet or another thread holding the connection.
long Conn::read_some(char* buf, std::size_t n) {
    std::unique_lock<std::timed_mutex> g(mu_, std::try_to_lock);
    if (!g.owns_lock()) return -1;
    short want;
    return read_locked(buf, n, want);
}

// True also when poll reports an error or hang-up; the read or write that follows brings out the
// cause. A negative time-out waits without limit, and 0.25 becomes 250 ms. A signal restarts the
// full time.
bool Conn::wait(short events, double timeout) {
    pollfd p{fd_, events, 0};
    int ms = timeout < 0 ? -1 : int(timeout * 1000.0 + 0.5);
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw_errno("poll", errno);
    }
}

bool Conn::paced_wait(short events, double timeout, bool sending) {
    if (!pace_on_) return wait(events, timeout);
    double now = steady_now();
    // The clock starts at the first wait, not in begin_pace(), so a transfer that never has to
    // wait is never measured.
    if (pace_start_ == 0) pace_start_ = now;
    // Each byte moved extends the deadline. With a grace of 10 s, a rate of 1000 and 5000 bytes
    // moved, it lies 15 s after the start; at 12 s, 3 s are left. A time-out of 2 s then applies
    // as usual, while one of 20 s is cut to 3 s and ends in SlowError.
    double left = pace_start_ + pace_grace_ + double(paced_bytes_) / pace_rate_ - now;
    if (timeout >= 0 && timeout <= left) return wait(events, timeout);
    if (left > 0 && wait(events, left)) return true;
    pace_broken_ = true;
    // A half-sent answer spoils the stream; a reader answers first.
    if (sending && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    throw SlowError("transfer below its minimum rate", ETIMEDOUT);
}

void Conn::begin_pace(double grace, double min_rate) {
    std::lock_guard<std::timed_mutex> g(mu_);
    // A rate of zero or less switches pacing off, which also keeps paced_wait() from dividing by
    // zero.
    pace_on_ = min_rate > 0;
    pace_broken_ = false;
    pace_start_ = 0;
    pace_grace_ = grace;
    pace_rate_ = min_rate;
    paced_bytes_ = 0;
}

// Tells whether the minimum rate was missed since begin_pace(), even if the SlowError was caught
// on the way.
bool Conn::end_pace() {
    std::lock_guard<std::timed_mutex> g(mu_);
    pace_on_ = false;
    return pace_broken_;
}

long Conn::recv(char* buf, std::size_t n) {
    std::lock_guard<std::timed_mutex> g(mu_);
    double t = timeout_.load();
    for (;;) {
        // The mutex stays held during the wait, so other readers and senders are kept out. A
        // wake-up may bring only part of a TLS record; the loop then waits again with the full
        // time-out.
        short want;
        long r = read_locked(buf, n, want);
        if (r >= 0) {
            paced_bytes_ += r;
            return r;
        }
        if (!paced_wait(want, t, false)) throw TimeoutError("timed out", ETIMEDOUT);
    }
}

// The caller holds mu_ and passes n > 0. Here 0 means "would block", unlike read_locked(), where
// it means the end of the stream.
long Conn::write_locked(const char* data, std::size_t n, short& want, bool more) {
    want = POLLOUT;
    if (!ssl_) {
        for (;;) {
            // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end
            // the process. MSG_MORE lets the kernel hold back a partial segment for the data that
            // follows; the TLS path ignores `more`.
            ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (r > 0) return long(r);
            int e = errno;
            if (e == EINTR) continue;
            if (e != EAGAIN && e != EWOULDBLOCK) throw_errno("send", e);
            return 0;
        }
    }
    ERR_clear_error();
    std::size_t chunk = n > (1u << 30) ? (1u << 30) : n;
    int r = SSL_write(ssl_, data, int(chunk));
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ)
        want = POLLIN;
    else if (e != SSL_ERROR_WANT_WRITE) {
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno) throw_errno("send", errno);
        throw NetError(ssl_error_text());
    }
    return 0;
}

namespace {
// Counts a writer on the connection while it exists.
struct Busy {
    std::atomic<int>& w;
    explicit Busy(std::atomic<int>& x) : w(x) { ++w; }
    ~Busy() { --w; }
};
}  // namespace

// `timeout` is a reference: a negative value is replaced by the connection's own, which the caller
// then uses for its later waits as well.
void Conn::lock_for_send(std::unique_lock<std::timed_mutex>& g, double& timeout) {
    // With a time-out (the connector's own answers) a writer busy on the
    // connection is waited for only that long.
    if (timeout < 0) timeout = timeout_.load();
    if (timeout < 0)
        g.lock();
    else if (!g.try_lock_for(std::chrono::duration<double>(timeout)))
        throw TimeoutError("timed out", ETIMEDOUT);
    // Tested only once the lock is held, since close() may have run while this thread waited for
    // it.
    if (fd_ < 0) throw NetError("connection closed", EBADF);
}

void Conn::send_all(const char* data, std::size_t n, double timeout, bool more) {
    // Counted before the lock is taken, so writers_ includes senders still waiting for their turn.
    Busy busy(writers_);
    std::unique_lock<std::timed_mutex> g(mu_, std::defer_lock);
    lock_for_send(g, timeout);
    std::size_t off = 0;
    while (off < n) {
        short want;
        long r = write_locked(data + off, n - off, want, more);
        if (r > 0) {
            off += std::size_t(r);
            paced_bytes_ += r;
            sent_ += (unsigned long long)r;
            continue;
        }
        if (!paced_wait(want, timeout, true)) {
            // Part of the data may be out, so nothing more may follow it. shutdown() instead of
            // close() keeps the descriptor number from being reused while others still refer to
            // it; Conn::shutdown() would lock mu_ a second time.
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
            throw TimeoutError("timed out", ETIMEDOUT);
        }
    }
}

namespace {
// Failures of sendfile that belong to the connection, not to the file.
bool connection_errno(int e) {
    switch (e) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ETIMEDOUT:
        case ECONNABORTED:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ESHUTDOWN: return true;
        default: return false;
    }
}
}  // namespace

// Returns the bytes sent. Fewer than `n` with read_error 0 means that the file was shorter than
// expected.
std::size_t Conn::send_file(int file, long long offset, std::size_t n, int& read_error) {
    read_error = 0;
    Busy busy(writers_);
    std::unique_lock<std::timed_mutex> g(mu_, std::defer_lock);
    double timeout = -1;
    lock_for_send(g, timeout);
    // sendfile would put the file on the wire unencrypted, past the TLS layer, so it is refused
    // before a byte is sent.
    if (ssl_) {
        read_error = EINVAL;
        return 0;
    }
    std::size_t off = 0;
    while (off < n) {
        // The descriptor is non-blocking (accept_one): a full socket
        // buffer returns EAGAIN and is waited for as send_all waits.
        off_t at = off_t(offset + (long long)off);
        // With an explicit offset the file's own position stays unmoved, so it does not matter to
        // others using the descriptor. Offset 1000 with 300 bytes sent continues at 1300.
        ssize_t r = ::sendfile(fd_, file, &at, n - off);
        if (r > 0) {
            off += std::size_t(r);
            paced_bytes_ += r;
            sent_ += (unsigned long long)r;
            continue;
        }
        if (r == 0) break;  // the file ended
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (!paced_wait(POLLOUT, timeout, true)) {
                if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
                throw TimeoutError("timed out", ETIMEDOUT);
            }
            continue;
        }
        if (connection_errno(e)) throw_errno("send", e);
        read_error = e;
        break;
    }
    return off;
}

// Sends what fits without waiting and returns that count: 65000 taken of 100000 leaves the caller
// to send on from byte 65000. It returns 0 when another thread holds the connection. Over TLS the
// next write has to begin with the same unsent bytes.
std::size_t Conn::send_now(const char* data, std::size_t n, bool more) {
    Busy busy(writers_);
    std::unique_lock<std::timed_mutex> g(mu_, std::try_to_lock);
    if (!g.owns_lock()) return 0;
    if (fd_ < 0) throw NetError("connection closed", EBADF);
    std::size_t off = 0;
    while (off < n) {
        short want;
        long r = write_locked(data + off, n - off, want, more);
        if (r <= 0) break;
        off += std::size_t(r);
        paced_bytes_ += r;  // moved bytes count for a transfer's pace, as in send_all
        sent_ += (unsigned long long)r;
    }
    return off;
}

// Takes no lock, so it can be asked while a sender waits under mu_; the descriptor is loaded once
// for that reason. A peer that closed only its sending side counts as gone too.
bool Conn::peer_gone() const {
    int fd = fd_.load();
    if (fd < 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw_errno("eventfd", errno);
}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
}

// The result can be ignored: a write fails with EAGAIN only when the counter is full, and then the
// descriptor is readable anyway.
void Waker::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}

// One read resets the counter, however many wake() calls came before it.
void Waker::drain() {
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
}

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) throw_errno("epoll_create1", errno);
}

Poller::~Poller() {
    if (fd_ >= 0) ::close(fd_);
}

void Poller::add(int fd, std::uint32_t events, std::uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) throw_errno("epoll_ctl", errno);
}

// Reports failure instead of throwing as add() does, for instance for a descriptor that is no
// longer registered.
bool Poller::modify(int fd, std::uint32_t events, std::uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Poller::remove(int fd) {
    epoll_event ev{};
    ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &ev);
}

int Poller::wait(int timeout_ms, std::size_t max_events) {
    ready_.clear();
    // epoll_wait rejects a count of zero, so at least one event is asked for. The buffer only
    // grows and is reused between calls.
    max_events = std::max<std::size_t>(max_events, 1);
    if (raw_.size() < max_events) raw_.resize(max_events);
    epoll_event* evs = raw_.data();
    const int n = ::epoll_wait(fd_, evs, int(max_events), timeout_ms);
    // On an error n is -1, the loop does not run and ready_ stays empty; errno is left for the
    // caller.
    for (int i = 0; i < n; ++i) ready_.push_back({evs[i].data.u64, evs[i].events});
    return n;
}

namespace {
// per-process: a server of one process only (several use the store's records)
std::mutex holds_mu;
std::unordered_map<std::string, double> holds;
}  // namespace

// `until` is a time of steady_now(), not of the wall clock; one that is not in the future lifts
// the hold. Expired entries are swept out only above 10000 addresses, so small tables are not
// scanned each time.
void hold_address(const std::string& ip, double until) {
    std::lock_guard<std::mutex> g(holds_mu);
    double now = steady_now();
    if (holds.size() > 10000)
        for (auto it = holds.begin(); it != holds.end();)
            it = it->second < now ? holds.erase(it) : std::next(it);
    if (until <= now)
        holds.erase(ip);
    else
        holds[ip] = until;
}

// Returns 0 for an unknown address. An expired entry may still be there, so the caller has to
// compare the result with steady_now().
double address_held_until(const std::string& ip) {
    std::lock_guard<std::mutex> g(holds_mu);
    auto it = holds.find(ip);
    return it == holds.end() ? 0.0 : it->second;
}

// Unaffected by changes of the system time; the values serve only for comparison with each other.
double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Conn::shutdown(int how) {
    std::lock_guard<std::timed_mutex> g(mu_);
    if (fd_ >= 0) ::shutdown(fd_, how);
}

void Conn::run_close_hook() {
    // The exchange lets the hook run once even though the destructor calls close() again. Without
    // a hook the flag stays unset.
    if (!on_close_ || hook_ran_.exchange(true)) return;
    on_close_();
}

// The TLS end comes first because close_notify still needs the open descriptor. The hook runs with
// mu_ held, so it must not call a method of this connection that takes the lock.
void Conn::close() {
    std::lock_guard<std::timed_mutex> g(mu_);
    if (ssl_) {
        // OpenSSL treats SSL_shutdown during an unfinished handshake as an error, so it is left
        // out then.
        if (fd_ >= 0 && SSL_is_init_finished(ssl_)) {
            ERR_clear_error();
            SSL_shutdown(ssl_);  // one non-blocking close_notify, no wait for the answer
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (fd_ >= 0) ::close(fd_);
    // Readers and senders that were waiting for the mutex see -1 and throw "connection closed"
    // instead of using a number the system may have given away again.
    fd_ = -1;
    run_close_hook();
}

}  // namespace kvq
