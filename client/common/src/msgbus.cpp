/*
 * Carries framed messages between processes of one user over Unix stream sockets, with one socket
 * file per class name in a private directory. A sender connects, writes one frame and waits for an
 * eight-byte answer; the server accepts one connection per call, runs the handler and replies on
 * the same connection. Both ends compare the peer's user id with their own before exchanging data.
 * A starting server needs the start lock before it listens, because listening removes a socket
 * file already there.
 */
#include "kvq/msgbus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvq {

namespace {

// Frame: magic, message number, wParam, lParam, tag, record length, record.
constexpr uint32_t kMagic = 0x5642534Bu;  // "KSBV"
#pragma pack(push, 1)
// Packed to 36 bytes (4+4+8+8+8+4) and sent as raw memory in host byte order, so both programs
// must be built with the same layout.
struct FrameHead {
    uint32_t magic;
    uint32_t msg;
    uint64_t wParam;
    int64_t lParam;
    uint64_t dwData;
    uint32_t size;
};
#pragma pack(pop)

using Clock = std::chrono::steady_clock;

// Uses lstat so that a link is judged as a link and not by its target. EEXIST from mkdir is
// accepted because another process may have just made the folder; the second lstat then judges
// what is there. Mode 0755 gives 055 under the mask and is refused, 0700 gives 0.
bool own_private_dir(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::lstat(dir.c_str(), &st) != 0) return false;
    }
    // another user's folder or a link planted in a shared folder is refused
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool socket_path(std::string_view className, sockaddr_un& addr, std::string& path) {
    const std::string dir = BusDir();
    if (dir.empty() || className.empty() || className.find('/') != std::string_view::npos)
        return false;
    path = dir + std::string(className);
    // The terminating zero must fit as well: with the 108 bytes Linux has here, the longest path
    // is 107.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

int connect_to(std::string_view className) {
    sockaddr_un addr;
    std::string path;
    if (!socket_path(className, addr, path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peer_is_me(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads or writes exactly n bytes before the deadline.
bool io_all(int fd, char* buf, size_t n, Clock::time_point deadline, bool writing) {
    size_t done = 0;
    while (done < n) {
        // The time left is worked out anew each round, so partial transfers and interruptions
        // share one deadline: of 2000 ms with 500 spent, poll gets 1500.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, short(writing ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // process.
        const ssize_t k = writing ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL)
                                  : ::recv(fd, buf + done, n - done, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return false;
        done += size_t(k);
    }
    return true;
}

}  // namespace

// The number depends on the name alone, so separate processes agree on it without a shared table.
// It lies in 0xC000 to 0xFFFF; the empty name gives 0xDDC5. Two names can fall on the same number.
uint32_t RegisterBusMessage(std::string_view name) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return 0xC000u + (h % 0x4000u);
}

// Returns the directory with a trailing slash, ready for a file name, or an empty string when no
// private one can be had. Each process works it out from its own environment, so sender and server
// meet only if both get the same result.
std::string BusDir() {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
        struct stat st;
        if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            const std::string dir = std::string(rt) + "/velkorn";
            if (own_private_dir(dir)) return dir + "/";
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    const std::string dir = base + "/velkorn-" + std::to_string(::geteuid());
    return own_private_dir(dir) ? dir + "/" : std::string();
}

// The probe sends nothing; ServeOne sees the closed connection at its first read and drops it
// without calling the handler.
bool BusFind(std::string_view className) {
    const int fd = connect_to(className);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<int64_t> BusSend(std::string_view className, const BusMessage& m,
                               std::chrono::milliseconds timeout) {
    if (m.data.size() > kBusRecordLimit) return std::nullopt;
    const int fd = connect_to(className);
    if (fd < 0) return std::nullopt;
    // One deadline covers sending and waiting for the answer. An empty result does not prove that
    // the handler never ran, as the answer may just have come too late.
    const auto deadline = Clock::now() + timeout;
    FrameHead h{kMagic, m.msg, m.wParam, m.lParam, m.dwData, uint32_t(m.data.size())};
    std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
    frame += m.data;
    int64_t answer = 0;
    const bool ok = io_all(fd, frame.data(), frame.size(), deadline, true) &&
                    io_all(fd, reinterpret_cast<char*>(&answer), sizeof answer, deadline, false);
    ::close(fd);
    if (!ok) return std::nullopt;
    return answer;
}

BusServer::~BusServer() { Close(); }

bool BusServer::Listen(std::string_view className) {
    Close();
    sockaddr_un addr;
    if (!socket_path(className, addr, path_)) return false;
    // a socket left by an instance that died; the start lock keeps a living
    // one from being removed
    struct stat st;
    // Only a socket is removed; a file of another kind stays and makes bind fail.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
        // Without this, Close would later unlink a file that this server did not create.
        path_.clear();
        return false;
    }
    ::chmod(path_.c_str(), 0600);
    return true;
}

void BusServer::ServeOne(const Handler& handler, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return;
    // The listening socket does not block, so the call returns at once when nobody waits.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    const auto deadline = Clock::now() + timeout;
    FrameHead h{};
    BusMessage m;
    // The size is checked before the record is allocated, so a wrong header cannot ask for more
    // than the limit.
    if (peer_is_me(c) && io_all(c, reinterpret_cast<char*>(&h), sizeof h, deadline, false) &&
        h.magic == kMagic && h.size <= kBusRecordLimit) {
        m.msg = h.msg;
        m.wParam = h.wParam;
        m.lParam = h.lParam;
        m.dwData = h.dwData;
        m.data.resize(h.size);
        if (io_all(c, m.data.data(), m.data.size(), deadline, false)) {
            int64_t answer = handler(m);
            // The handler's own running time counts against the deadline; once that has passed, no
            // answer goes out.
            io_all(c, reinterpret_cast<char*>(&answer), sizeof answer, deadline, true);
        }
    }
    ::close(c);
}

void BusServer::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

BusStartLock::BusStartLock(std::string_view className) {
    const std::string dir = BusDir();
    if (dir.empty()) return;
    const std::string path = dir + std::string(className) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Waits until the other holder lets go. The kernel drops the lock when its holder dies, so a
    // lock file left behind does not block a later start.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

BusStartLock::~BusStartLock() { Release(); }

void BusStartLock::Release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace kvq
