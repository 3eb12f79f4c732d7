// ZIP archives of stored (uncompressed) entries for the client packages and
// update archives, and the time stamps their entries carry.  Pure C++.
//
// Rules of the format written here: compression method 0 with CRC-32 and
// sizes in the local header (no data descriptor), MS-DOS date and time, the
// entry name as given (callers put "/" between its parts), general purpose
// bit 11 only for a name that is not ASCII, no folder entries, no extra
// fields, no comments, entries in the order added.  The same sources with
// the same times give the same bytes.  No ZIP64: a file of 4 GiB or more, an
// archive that would pass 4 GiB, more than 65535 entries and a time before
// 1980 (or after 2107) fail the build.
//
// Failures throw std::runtime_error with a text that names the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace kvq::zipstore {

// A broken-down time of an entry (month 1-12, day 1-31, hour 0-23).
struct Stamp {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const Stamp&) const = default;
};

// "%04d-%02d-%02d %02d:%02d:%02d" of `s`.
std::string text(const Stamp& s);

// Calendar time of `t` in UTC, fractions dropped, an odd second one less.
Stamp utc_even(std::time_t t);

// Local calendar time of `t` (process time zone) as `utc_even` does it;
// `dst` gets whether `t` lies in daylight-saving time.
Stamp local_even(std::time_t t, bool& dst);

// `s` moved by `seconds` as a time (the date follows across midnight,
// month and year ends).
Stamp shifted(const Stamp& s, long seconds);

// The time stamp of an update entry: the local time of `mtime` with even
// seconds, moved one hour back when `mtime` lies in daylight-saving time and
// now does not (`now_dst`), one hour forward in the opposite case.
// `original` gets the stamp before the move, `file_dst` the file's flag.
Stamp update_stamp(std::time_t mtime, bool now_dst, Stamp& original, bool& file_dst);

// Writes one archive.  The file is created or emptied when the writer is
// made.  `finish` writes the central directory; a writer dropped without it
// finishes the archive with the entries added so far (errors swallowed), so
// that a failed build leaves a whole archive of its first entries.
class Writer {
public:
    explicit Writer(const std::string& path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Adds the regular file `source` under `name`.  A folder, an unreadable
    // file or a bad time fails, and the archive is left as it was before.
    void add(const std::string& name, const std::string& source, const Stamp& when);
    void finish();
    std::size_t entries() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvq::zipstore
