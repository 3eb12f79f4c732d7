// The server's log lines written without the interpreter's logging: the
// line as the launcher's formatter makes it, and the size-rotated log file
// that several processes (and the process's own Python handler) write.
// Pure C++.
//
// Rules:
// - A line is byte for byte what `LineFormatter("%(asctime)s
//   %(levelname)-8s <tag> %(name)s %(message)s")` makes of the record (the
//   journal's form: "<priority><tag> %(name)s %(message)s"), the time in
//   local time with milliseconds as logging's formatTime writes it.
// - The file follows the shared log's protocol (the launcher's
//   SharedRotatingFileHandler): before each line the file at the path is
//   looked at; one that is not the file held any more (rotated by someone
//   else) is opened anew; a line that would reach the size rotates the
//   files under the lock file beside the log (".<name>.lock", flock), after
//   a second look under the lock, renaming name.N-1 → name.N … name →
//   name.1 as logging's RotatingFileHandler does.  Each line is one append.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kvq::lines {

// "2026-12-28 15:25:13,123": `sec` and `nsec` of the wall clock in local time.
std::string stamp(std::int64_t sec, long nsec);
// `whole` (a stamp's seconds) with ",mmm" of `nsec` appended.
std::string with_millis(std::string whole, long nsec);

// stamp() for a writer of many lines: the local time of the last second
// asked is kept (one conversion per second instead of one per line).
// Thread-safe.
class Stamps {
public:
    std::string at(std::int64_t sec, long nsec);

private:
    std::mutex mu_;
    std::int64_t sec_ = 0;
    std::string seconds_;
};

// The line of a record, without the line end.  `journal_priority` < 0:
// the file's and console's form with the time stamp.
std::string line(std::string_view stamp, std::string_view levelname, std::string_view tag,
                 std::string_view name, std::string_view message, int journal_priority = -1);

class LogFile {
public:
    LogFile(std::string path, long long max_bytes, int backups);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // Appends `text` (whole lines with their ends), rotating first when it
    // would reach the size.  False when the file cannot be written.
    bool write(std::string_view text);
    const std::string& path() const { return path_; }

private:
    long long current();  // the size of the file at the path, opened anew if needed
    // The same with the path's stat already made (null: nothing there).
    long long current(const struct stat* at_path);
    bool open();
    void rotate();

    std::string path_, lock_path_;
    long long max_bytes_;
    int backups_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::mutex mu_;
};

// Writes all of `text` to `fd` (retrying short writes); false on failure.
bool write_all(int fd, std::string_view text);

}  // namespace kvq::lines
