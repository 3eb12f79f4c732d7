// The listening socket (see listen.h).
#include "processes/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvq {

// Settles an IPv4 address first, then creates the socket, binds it and, with a positive backlog,
// listens. An empty host means the wildcard address, a dotted address is parsed directly, and
// other text goes to the resolver. A failure returns -1 with both outputs filled.
int open_listening_socket(const std::string& host, int port, int backlog, std::string& error,
                          int& err) {
    auto failed = [&](const std::string& what, int e) {
        err = e;
        error = "[Errno " + std::to_string(e) + "] " + std::strerror(e) +
                (what.empty() ? "" : " (" + what + ")");
        return -1;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (host.empty()) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            // The resolver's codes are not errno values, hence gai_strerror here instead of the
            // `failed` helper.
            err = rc;
            error = std::string("[Errno ") + std::to_string(rc) + "] " + gai_strerror(rc);
            return -1;
        }
        // The hints admit IPv4 results only, so this cast holds; the first address of the list is
        // taken.
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket", errno);
    // Without it a restart within the TIME_WAIT period cannot bind again.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0)) {
        // errno is saved before close(), which may overwrite it.
        int e = errno;
        ::close(fd);
        // The address belongs in the message: "in use" alone does not say which.
        return failed((host.empty() ? std::string("0.0.0.0") : host) + ":" + std::to_string(port),
                      e);
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    return fd;
}

int max_backlog() {
    int n = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &n) != 1) n = 0;
        std::fclose(f);
    }
    // A file that cannot be opened or parsed, or a value of zero or less, ends in the compile-time
    // constant.
    return n > 0 ? n : SOMAXCONN;
}

}  // namespace kvq
