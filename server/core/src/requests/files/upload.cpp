// Reception of client file bodies and the upload connection (see upload.h).
#include "requests/files/upload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sockets/pysock.h"
#include "vk/module.h"
#include "vk/paths.h"

namespace kvq {

// Writes `data` completely to `fd`; false on failure (errno set).
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= std::size_t(w);
    }
    return true;
}

bool copy_all(int in, int out) {
    std::string buf(1 << 16, '\0');
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, buf.data(), std::size_t(n))) return false;
    }
}

namespace {

struct Journal {
    std::mutex mu;
    std::string folder;
    unsigned long long next = 0;
};

Journal& journal() {
    // per-process: the journal's folder and a counter of names that carry the process id
    static Journal j;
    return j;
}

}  // namespace

void set_transfer_journal(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    Journal& j = journal();
    std::lock_guard<std::mutex> hold(j.mu);
    j.folder = folder;
}

std::string journal_note(const std::string& kind, const std::string& target,
                         const std::string& tail) {
    Journal& j = journal();
    std::string link;
    {
        std::lock_guard<std::mutex> hold(j.mu);
        if (j.folder.empty()) return {};
        link = j.folder + "/" + kind + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(++j.next) + tail;
    }
    // The target as an absolute path: the journal is read from another
    // working folder at start.
    std::string to = target;
    if (!to.empty() && to[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd) {
            to = std::string(cwd) + "/" + to;
            std::free(cwd);
        }
    }
    return ::symlink(to.c_str(), link.c_str()) == 0 ? link : std::string();
}

void journal_drop(const std::string& link) {
    if (!link.empty()) ::unlink(link.c_str());
}

JournalNotes::~JournalNotes() {
    if (std::uncaught_exceptions() > unwinding) return;
    for (const std::string& l : links) journal_drop(l);
}

void JournalNotes::add(const std::string& kind, const std::string& target,
                       const std::string& tail) {
    links.push_back(journal_note(kind, target, tail));
}

TempFile::TempFile(const std::string& target) {
    // The name is noted before the file exists: a crash at any point leaves
    // nothing the next start does not know of.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string folder = target.substr(0, target.find_last_of('/') + 1);
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder + ".upload-";
        for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof kChars - 1)];
        std::string note = journal_note("t", name);
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            path = name;
            noted = note;
            return;
        }
        const int err = errno;
        journal_drop(note);
        errno = err;
        if (err != EEXIST) return;
    }
}

TempFile::~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    journal_drop(noted);
}

bool TempFile::commit(const std::string& target, mode_t mode) {
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return false;
    int r = ::close(fd);
    fd = -1;
    if (r != 0 || ::rename(path.c_str(), target.c_str()) != 0) return false;
    path.clear();
    journal_drop(noted);
    noted.clear();
    return true;
}

double upload_idle(const Handler& h) { return class_setting(h, vk::settings::upload_idle_timeout); }

double upload_limit(const Handler& h) {
    return double(class_setting(h, vk::settings::upload_max_size));
}

// Reads at most `size` bytes of the body into `fd`, in pieces of at most
// `piece` bytes, waiting at most `idle` seconds for each.  Returns the count
// received (short when the client closed, broke off or went silent);
// `failed` tells a write error (then `what` says which).
long long receive_body(const Handler& h, long long size, int fd, std::size_t piece, double idle,
                       bool& failed, std::string& what) {
    failed = false;
    long long got = 0;
    auto conn = conn_of(vk::req(h.job).sock());
    if (!conn) {
        failed = true;
        what = "keine Verbindung";
        return 0;
    }
    double before = conn->timeout();
    conn->set_timeout(idle);
    std::string buf(piece, '\0');
    {
        py::gil_scoped_release nogil;
        while (got < size) {
            std::size_t want = std::size_t(std::min<long long>((long long)piece, size - got));
            long n;
            try {
                n = conn->recv(buf.data(), want);
            } catch (const NetError& e) {
                // A client that stops sending (time-out) or breaks off: short.
                what = e.what();
                break;
            }
            if (n <= 0) break;  // the client closed (or went silent): short
            if (!write_all(fd, buf.data(), std::size_t(n))) {
                failed = true;
                what = std::strerror(errno);
                break;
            }
            got += n;
        }
    }
    conn->set_timeout(before);
    return got;
}

// The last component of a path, split at "\" and "/".
std::string last_component(const std::string& p) {
    std::size_t at = p.find_last_of("\\/");
    return at == std::string::npos ? p : p.substr(at + 1);
}

}  // namespace kvq
