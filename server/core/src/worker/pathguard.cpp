// Containment of file paths (see pathguard.h).
#include "worker/pathguard.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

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

bool path_inside(const std::string& path, const std::vector<std::string>& folders) {
    const std::string p = resolve_path(path);
    if (p.empty()) return false;
    for (const std::string& f : folders)
        if (inside_root(p, resolve_path(f))) return true;
    return false;
}

}  // namespace kvq
