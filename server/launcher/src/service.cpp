// The service manager (see service.h).
#include "service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace launcher {

bool stderr_is_journal() {
    const char* js = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    // The variable holds device and inode as "dev:ino"; anything else counts as no journal.
    if (!js || std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    // The variable is inherited even when standard error was redirected, so the open file itself
    // is compared.
    return ::fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void notify_service_manager(const char* state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::strlen(path);
    // A name that would leave no room for the terminator is dropped without a message.
    if (n >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, n);
    // An abstract name starts with a null byte and is measured by length, hence the exact address
    // size passed to sendto.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr),
                   socklen_t(offsetof(sockaddr_un, sun_path) + n));
    ::close(fd);
}

}  // namespace launcher
