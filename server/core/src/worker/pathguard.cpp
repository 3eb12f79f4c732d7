// Containment of file paths (see pathguard.h).
#include "worker/pathguard.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace kvq {

namespace {

std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string real(const std::string& p) {
    std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
    return r ? std::string(r.get()) : std::string();
}

}  // namespace

std::string resolve_path(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    std::string abs = path;
    if (abs[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        abs = std::string(cwd) + "/" + abs;
    }
    // The longest existing head is resolved by the kernel; the rest is
    // appended as it stands.
    std::vector<std::string> parts = components(abs);
    for (std::size_t keep = parts.size() + 1; keep-- > 0;) {
        std::string head = "/";
        for (std::size_t i = 0; i < keep; ++i) head += (i ? "/" : "") + parts[i];
        std::string base = real(head);
        if (base.empty()) continue;
        std::string out = base;
        for (std::size_t i = keep; i < parts.size(); ++i) {
            if (parts[i] == "..") return {};
            if (parts[i] == ".") continue;
            out += (out.back() == '/' ? "" : "/") + parts[i];
            // Something that exists here but did not resolve is a link to
            // nowhere: creating the file would follow it.
            struct stat st;
            if (::lstat(out.c_str(), &st) == 0) return {};
        }
        return out;
    }
    return {};
}

std::string resolve_existing(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/' ||
        path.find('\0') != std::string::npos)
        return {};
    for (std::size_t i = 0; i < path.size();) {
        std::size_t j = path.find('/', i + 1);
        if (j == std::string::npos) j = path.size();
        const std::size_t n = j - i - 1;
        if (n == 0 || (n == 1 && path[i + 1] == '.') ||
            (n == 2 && path.compare(i + 1, 2, "..") == 0))
            return {};
        i = j;
    }
    // resolve_path would hand this very text to the kernel first.
    return real(path);
}

bool inside_root(const std::string& p, const std::string& root) {
    if (p.empty() || root.empty()) return false;
    if (root == "/") return p.size() > 1;
    return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

OpenedFile::OpenedFile(OpenedFile&& o) noexcept
    : fd(o.fd), st(o.st), path(std::move(o.path)), name(std::move(o.name)) {
    o.fd = -1;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
    if (this != &o) {
        close();
        fd = o.fd;
        st = o.st;
        path = std::move(o.path);
        name = std::move(o.name);
        o.fd = -1;
    }
    return *this;
}

void OpenedFile::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

namespace {

// The kernel's name of open descriptor `fd`; empty when it has none that a
// path could reach (a pipe, a file outside the process's root).
std::string descriptor_name(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || std::size_t(n) >= buf.size() || buf[0] != '/') return {};
    buf.resize(std::size_t(n));
    return buf;
}

}  // namespace

void open_regular(const std::string& path, OpenedFile& out, int& err) {
    out.close();
    err = 0;
    if (path.empty() || path.find('\0') != std::string::npos) {
        err = ENOENT;
        return;
    }
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return;
    }
    out.fd = fd;
    out.path = path;
    out.name = descriptor_name(fd);
    // The status after the name: a file removed before it has no links.
    if (out.name.empty() || ::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) ||
        out.st.st_nlink == 0) {
        err = EINVAL;
        out.close();
        return;
    }
    // O_NONBLOCK stays: it does not change reads of a regular file.
}

namespace {

struct Kept {
    std::string resolved;
    dev_t dev;
    ino_t ino;
};

// inventory: resolved storage folders
std::mutex kept_mutex;
std::map<std::string, Kept> kept_folders;

// The folder resolved now, with its identity; nothing when it does not exist
// in the plain absolute form.
bool resolve_folder(const std::string& folder, Kept& k) {
    k.resolved = resolve_existing(folder);
    struct stat st;
    if (k.resolved.empty() || ::stat(k.resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    return true;
}

bool same_directory(const std::string& p, const Kept& k, bool follow) {
    struct stat st;
    const int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    return r == 0 && S_ISDIR(st.st_mode) && st.st_dev == k.dev && st.st_ino == k.ino;
}

}  // namespace

Held inside_kept(const std::string& path, const std::string& folder) {
    // A resolved path that lies below the folder as written passes through
    // it: the folder is then resolved as it stands, nothing to ask.
    if (inside_root(path, folder)) return Held::Inside;
    Kept k;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(kept_mutex);
        auto it = kept_folders.find(folder);
        if (it != kept_folders.end()) {
            k = it->second;
            known = true;
        }
    }
    // The resolution holds while the directory is where it was resolved to
    // (no link there now) and the folder as written still reaches it; else
    // the folder is resolved again.
    if (known && !(same_directory(k.resolved, k, false) && same_directory(folder, k, true))) {
        if (!resolve_folder(folder, k)) {
            std::lock_guard<std::mutex> g(kept_mutex);
            kept_folders.erase(folder);
            return Held::Unknown;
        }
        known = false;
    } else if (!known && !resolve_folder(folder, k)) {
        return Held::Unknown;
    }
    if (!known) {
        std::lock_guard<std::mutex> g(kept_mutex);
        if (kept_folders.size() >= 256) kept_folders.clear();
        kept_folders[folder] = k;
    }
    return inside_root(path, k.resolved) ? Held::Inside : Held::Outside;
}

void forget_kept_folders() {
    std::lock_guard<std::mutex> g(kept_mutex);
    kept_folders.clear();
}

bool path_inside(const std::string& path, const std::vector<std::string>& folders) {
    const std::string p = resolve_path(path);
    if (p.empty()) return false;
    for (const std::string& f : folders)
        if (inside_root(p, resolve_path(f))) return true;
    return false;
}

}  // namespace kvq
