/*
 * Moves length-prefixed JSON frames and raw bytes over a socket. The frame calls rest on send_all
 * and recv_exact, which poll for readiness and repeat until the full count has passed. After a
 * false, part of the data may already have moved, so the connection cannot carry another frame.
 */
#include "convproto.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace vkplat {

namespace {

// A timeout of 0.5 polls for 500 ms. An error or hangup also counts as ready, and the send or recv
// that follows then reports it.
bool wait(int fd, short ev, double timeout) {
    if (timeout < 0) return true;
    pollfd p{fd, ev, 0};
    int r;
    do r = ::poll(&p, 1, int(timeout * 1000));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

bool send_all(int fd, const char* p, std::size_t n, double timeout) {
    while (n > 0) {
        if (!wait(fd, POLLOUT, timeout)) return false;
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= std::size_t(k);
    }
    return true;
}

bool recv_exact(int fd, char* p, std::size_t n, double timeout) {
    while (n > 0) {
        if (!wait(fd, POLLIN, timeout)) return false;
        ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= std::size_t(k);
    }
    return true;
}

bool send_frame(int fd, const std::string& json, double timeout) {
    unsigned char len[4] = {(unsigned char)(json.size() >> 24), (unsigned char)(json.size() >> 16),
                            (unsigned char)(json.size() >> 8), (unsigned char)json.size()};
    return send_all(fd, reinterpret_cast<char*>(len), 4, timeout) &&
           send_all(fd, json.data(), json.size(), timeout);
}

bool recv_frame(int fd, std::string& json, std::size_t max, double timeout) {
    unsigned char len[4];
    if (!recv_exact(fd, reinterpret_cast<char*>(len), 4, timeout)) return false;
    std::size_t n = (std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) |
                    (std::size_t(len[2]) << 8) | len[3];
    // Tested before the text is sized, so the peer's length alone cannot cause a large allocation.
    if (n > max) return false;
    json.assign(n, '\0');
    return recv_exact(fd, json.data(), n, timeout);
}

}  // namespace vkplat
