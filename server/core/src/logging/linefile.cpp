/*
 * Builds log lines and appends them to a size-limited file that other processes may write and
 * rename at the same time. A caller takes the time from Stamps::at or stamp, passes it to line,
 * adds the line end itself and hands the text to LogFile::write. Each write compares the path with
 * the file held, reopens it if they differ, goes through rotate when the limit is near, and
 * appends with write_all. A mutex orders the threads that share a LogFile, while the lock file
 * orders the processes that rotate.
 */
#include "logging/linefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace kvq::lines {

std::string stamp(std::int64_t sec, long nsec) {
    std::time_t t = std::time_t(sec);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return with_millis(std::string(buf, n), nsec);
}

std::string with_millis(std::string out, long nsec) {
    // Cut, not rounded: 7999999 ns gives ",007". nsec must lie between 0 and 999999999, or the
    // characters below are no digits.
    const long ms = nsec / 1000000;
    out += ',';
    out += char('0' + ms / 100);
    out += char('0' + ms / 10 % 10);
    out += char('0' + ms % 10);
    return out;
}

std::string line(std::string_view stamp, std::string_view levelname, std::string_view tag,
                 std::string_view name, std::string_view message, int journal_priority) {
    std::string out;
    // The 24 covers the level padded to eight and four spaces, with room left for the caller's
    // line end.
    out.reserve(stamp.size() + tag.size() + name.size() + message.size() + 24);
    // This form ignores stamp and levelname, so the caller may pass an empty stamp.
    if (journal_priority >= 0) {
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, journal_priority);
        out += '<';
        out.append(buf, r.ptr);
        out += '>';
    } else {
        out += stamp;
        out += ' ';
        out += levelname;
        // "INFO" gets four spaces and "CRITICAL" none; a longer name is not cut.
        for (std::size_t i = levelname.size(); i < 8; ++i) out += ' ';
        out += ' ';
    }
    out += tag;
    out += ' ';
    out += name;
    out += ' ';
    out += message;
    return out;
}

bool write_all(int fd, std::string_view text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, or the loop could spin without progress. Whatever
        // was written before a failure stays in the file.
        if (w <= 0) return false;
        off += std::size_t(w);
    }
    return true;
}

std::string Stamps::at(std::int64_t sec, long nsec) {
    std::string whole;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The empty test covers the first call, since sec_ starts at 0 and could equal sec. A
        // clock set back is converted anew as well.
        if (sec != sec_ || seconds_.empty()) {
            std::time_t t = std::time_t(sec);
            std::tm tm{};
            ::localtime_r(&t, &tm);
            char buf[64];
            seconds_.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
            sec_ = sec;
        }
        // Copied under the lock, so that the milliseconds can be appended outside it.
        whole = seconds_;
    }
    return with_millis(std::move(whole), nsec);
}

namespace {
// "/var/log/a.log" gives "/var/log/.a.log.lock" and "a.log" gives ".a.log.lock". Writers exclude
// each other only if they all derive the same name.
std::string lock_path_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "." + path + ".lock";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

// Opens nothing; the first write does. lock_path_ is built from path_, so path_ must stay declared
// before it.
LogFile::LogFile(std::string path, long long max_bytes, int backups)
    : path_(std::move(path)),
      lock_path_(lock_path_of(path_)),
      max_bytes_(max_bytes),
      backups_(backups) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LogFile::open() {
    if (fd_ >= 0) ::close(fd_);
    // O_APPEND puts each write at the current end of the file, even after other processes have
    // added lines.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    // An inode number is unique only within its device, so both are kept to recognise the file.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

long long LogFile::current() {
    struct stat st;
    return current(::stat(path_.c_str(), &st) == 0 ? &st : nullptr);
}

long long LogFile::current(const struct stat* at_path) {
    const struct stat* st = at_path;
    // The path still names the file held, so its stat already gives the size. Otherwise, or with
    // nothing at the path, the file is opened or created and measured through its own descriptor.
    if (fd_ >= 0 && st && st->st_ino == ino_ && st->st_dev == dev_) return st->st_size;
    if (!open()) return -1;
    struct stat own;
    return ::fstat(fd_, &own) == 0 ? own.st_size : -1;
}

void LogFile::rotate() {
    const int lock = ::open(lock_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // Without the lock nothing is renamed, and the caller goes on appending to the file it holds.
    if (lock < 0) return;
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Rotated by another writer while this one waited: write on.
    if (current() >= max_bytes_ && backups_ > 0) {
        // From the highest number down, so that no file is overwritten before it has moved. With
        // three backups, .2 replaces .3, then .1 becomes .2.
        for (int i = backups_ - 1; i > 0; --i) {
            const std::string from = path_ + "." + std::to_string(i);
            const std::string to = path_ + "." + std::to_string(i + 1);
            if (exists(from)) {
                if (exists(to)) ::unlink(to.c_str());
                ::rename(from.c_str(), to.c_str());
            }
        }
        const std::string first = path_ + ".1";
        if (exists(first)) ::unlink(first.c_str());
        if (exists(path_)) ::rename(path_.c_str(), first.c_str());
        // After the rename the descriptor still points to what is now name.1, so the path is
        // opened anew for the next line.
        open();
    }
    ::close(lock);
}

bool LogFile::write(std::string_view text) {
    // Held for the whole call, because current, open and rotate change fd_, dev_ and ino_ without
    // locking themselves.
    std::lock_guard<std::mutex> g(mu_);
    // One look at the path per line: whether it is the file held, its size,
    // and whether it is a regular file at all (a device or a pipe is not
    // rotated).
    struct stat st;
    const bool there = ::stat(path_.c_str(), &st) == 0;
    const bool regular = !there || S_ISREG(st.st_mode);
    const long long size = current(there ? &st : nullptr);
    if (size < 0) return false;
    // A max_bytes_ of 0 or less turns rotation off.
    if (regular && max_bytes_ > 0 && size + (long long)text.size() >= max_bytes_) rotate();
    // Tested again because the reopening in rotate may have failed and left fd_ at -1; the next
    // write then tries to open once more.
    return fd_ >= 0 && write_all(fd_, text);
}

}  // namespace kvq::lines
