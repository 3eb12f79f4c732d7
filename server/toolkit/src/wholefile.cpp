/*
 * Writes a file so that its final name never shows partly written content. The bytes go to a
 * temporary file beside the target, are synced and closed, and only then get the final name, by
 * rename when replacing or by link when exclusive. The result is 0 or an errno value.
 */
#include "vk/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace vk {

namespace {

// Stays in the target's folder because rename and link cannot cross file systems: "a/b.txt" gives
// "a/.b.txt.", twelve hex digits and ".tmp".
std::string temp_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // per-process: a random source per thread
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (uint64_t v = rng(), i = 0; i < 12; ++i, v >>= 4) token += digits[v & 15];
    return folder + "." + base + "." + token + ".tmp";
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may accept fewer bytes than asked, so the loop goes on with the rest.
        bytes.remove_prefix(size_t(n));
    }
    return 0;
}

}  // namespace

int write_whole_file(const std::string& path, std::string_view bytes, WholeFile how,
                     unsigned mode) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        tmp = temp_name(path);
        fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
        // Only a name clash earns another try with a fresh name.
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int err = 0;
    struct stat st;
    if (how == WholeFile::Replace && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(fd, st.st_mode & 07777);  // best effort: the old file's mode
    if (!err) err = write_all(fd, bytes);
    if (!err && ::fsync(fd) != 0) err = errno;
    // Closes even after a failure, but keeps the earlier error.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) {
        if (how == WholeFile::Exclusive) {
            // link() never replaces: a name taken meanwhile stays its owner's
            if (::link(tmp.c_str(), path.c_str()) != 0) err = errno;
        } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
            err = errno;
        }
    }
    // After a successful link the file has two names, so the temporary one is dropped; a
    // successful rename has already used it up.
    if (err || how == WholeFile::Exclusive) ::unlink(tmp.c_str());
    return err;
}

}  // namespace vk
