/*
 * Streams source files uncompressed into a ZIP archive and computes the time stamps of its
 * entries. Writer::add appends a local header and the data, then patches CRC and sizes back into
 * that header, while the matching directory record grows in memory. Writer::finish puts those
 * records and the end record behind the data, after which add refuses. Offset and count advance
 * only once an entry is fully written; a failed add cuts the file back to where the entry began.
 */
#include "requests/updates/zipstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kvq::zipstore {

namespace {

using Err = std::runtime_error;

std::string sys_text(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

Stamp from_tm(const std::tm& tm) {
    Stamp s;
    s.year = tm.tm_year + 1900;
    s.month = tm.tm_mon + 1;
    s.day = tm.tm_mday;
    s.hour = tm.tm_hour;
    s.minute = tm.tm_min;
    // ZIP times count in two-second units, so an odd second is rounded down here and the stamp
    // equals what a reader gets back: 59 becomes 58.
    s.second = tm.tm_sec - tm.tm_sec % 2;
    return s;
}

// Low byte first whatever the byte order of the machine: put32 of 0x04034b50 gives the bytes 50 4b
// 03 04.
void put16(std::string& b, unsigned v) {
    b += char(v & 0xff);
    b += char((v >> 8) & 0xff);
}
void put32(std::string& b, std::uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

bool ascii(const std::string& name) {
    for (unsigned char c : name)
        if (c >= 0x80) return false;
    return true;
}

// Writes all of `data` at `off` (or at the end for -1).
void write_all(int fd, const char* data, std::size_t n, off_t off, const std::string& path) {
    while (n > 0) {
        // write moves the file position and pwrite leaves it alone, so patching a header does not
        // disturb the appending that follows. Either may take only part of the data, hence the
        // loop.
        ssize_t w = off < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw Err(sys_text("cannot write", path, w < 0 ? errno : EIO));
        data += w;
        n -= std::size_t(w);
        if (off >= 0) off += w;
    }
}

constexpr std::uint64_t kLimit = 0xffffffffull;  // no ZIP64

}  // namespace

std::string text(const Stamp& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", s.year, s.month, s.day, s.hour,
                  s.minute, s.second);
    return buf;
}

Stamp utc_even(std::time_t t) {
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) throw Err("time out of range");
    return from_tm(tm);
}

Stamp local_even(std::time_t t, bool& dst) {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) throw Err("time out of range");
    dst = tm.tm_isdst > 0;
    return from_tm(tm);
}

// timegm normalises the fields, so 2024-03-01 00:30:00 moved by -3600 gives 2024-02-29 23:30:00.
Stamp shifted(const Stamp& s, long seconds) {
    std::tm tm{};
    tm.tm_year = s.year - 1900;
    tm.tm_mon = s.month - 1;
    tm.tm_mday = s.day;
    tm.tm_hour = s.hour;
    tm.tm_min = s.minute;
    tm.tm_sec = s.second;
    // As UTC: no daylight-saving rule of the zone takes part in the move.
    std::time_t t = timegm(&tm) + seconds;
    return utc_even(t);
}

Stamp update_stamp(std::time_t mtime, bool now_dst, Stamp& original, bool& file_dst) {
    original = local_even(mtime, file_dst);
    // A July file stamped 14:00 gets 13:00 when it is now winter time. With equal flags the stamp
    // stays.
    if (!now_dst && file_dst) return shifted(original, -3600);
    if (now_dst && !file_dst) return shifted(original, 3600);
    return original;
}

struct Writer::Impl {
    std::string path;
    int fd = -1;
    // Directory records of the entries, kept in memory because they belong behind the last entry's
    // data.
    std::string central;
    std::size_t count = 0;
    std::uint64_t offset = 0;  // where the next local header goes
    // Set by finish before it writes, or by add when a failed entry could not be removed; from
    // then on add throws and finish does nothing.
    bool finished = false;
};

Writer::Writer(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (impl_->fd < 0) throw Err(sys_text("cannot create", path, errno));
}

Writer::~Writer() {
    if (!impl_->finished) {
        try {
            finish();
        } catch (...) {
        }
    }
    if (impl_->fd >= 0) ::close(impl_->fd);
}

std::size_t Writer::entries() const { return impl_->count; }

void Writer::add(const std::string& name, const std::string& source, const Stamp& when) {
    Impl& z = *impl_;
    if (z.finished) throw Err("archive already finished");
    if (name.empty() || name.size() > 0xffff) throw Err("bad entry name");
    if (z.count >= 0xffff) throw Err("too many entries for a ZIP archive");
    // The year has seven bits counted from 1980, so 1980 + 127 = 2107 is the last.
    if (when.year < 1980 || when.year > 2107)
        throw Err("time " + text(when) + " of " + source + " does not fit a ZIP entry");
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw Err(sys_text("cannot open", source, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) throw Err(sys_text("cannot read", source, errno));
    if (!S_ISREG(st.st_mode)) throw Err(source + " is not a file");
    if (std::uint64_t(st.st_size) >= kLimit) throw Err(source + " is too large for a ZIP archive");

    // 13:45:30 packs to 26624 + 1440 + 15 = 28079, and 2024-03-01 to 22528 + 96 + 1 = 22625.
    const unsigned dtime = unsigned(when.hour << 11 | when.minute << 5 | when.second / 2);
    const unsigned ddate = unsigned((when.year - 1980) << 9 | when.month << 5 | when.day);
    // Bit 11 declares the name to be UTF-8; its bytes are written unconverted, so callers must
    // pass UTF-8.
    const unsigned flags = ascii(name) ? 0 : 0x0800;
    const std::uint64_t start = z.offset;
    std::string head;
    put32(head, 0x04034b50);
    put16(head, 10);  // version needed: 1.0, stored
    put16(head, flags);
    put16(head, 0);  // stored
    put16(head, dtime);
    put16(head, ddate);
    put32(head, 0);  // CRC-32 and sizes, filled in below
    put32(head, 0);
    put32(head, 0);
    put16(head, unsigned(name.size()));
    put16(head, 0);  // no extra field
    head += name;
    // On a throw the catch block truncates to start and also seeks there, because truncation
    // leaves the file position where it was and the next write would open a gap.
    try {
        if (start + head.size() >= kLimit) throw Err("archive too large for ZIP");
        write_all(z.fd, head.data(), head.size(), -1, z.path);
        uLong crc = crc32(0L, Z_NULL, 0);
        std::uint64_t size = 0;
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t r = ::read(in, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw Err(sys_text("cannot read", source, errno));
            if (r == 0) break;
            size += std::uint64_t(r);
            // Counted again while reading, since the source may grow after fstat.
            if (size >= kLimit || start + head.size() + size >= kLimit)
                throw Err(source + " is too large for a ZIP archive");
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), uInt(r));
            write_all(z.fd, buf.data(), std::size_t(r), -1, z.path);
        }
        std::string sums;
        put32(sums, std::uint32_t(crc));
        put32(sums, std::uint32_t(size));
        put32(sums, std::uint32_t(size));
        // The CRC field sits 14 bytes into the header: 4 for the signature and 2 each for version,
        // flags, method, time and date.
        write_all(z.fd, sums.data(), sums.size(), off_t(start + 14), z.path);

        std::string& c = z.central;
        put32(c, 0x02014b50);
        put16(c, 20);  // made by: 2.0, MS-DOS attributes
        put16(c, 10);
        put16(c, flags);
        put16(c, 0);
        put16(c, dtime);
        put16(c, ddate);
        c += sums;
        put16(c, unsigned(name.size()));
        put16(c, 0);  // extra
        put16(c, 0);  // comment
        put16(c, 0);  // disk
        put16(c, 0);  // internal attributes
        put32(c, 0);  // external attributes
        put32(c, std::uint32_t(start));
        c += name;
        z.offset = start + head.size() + size;
        ++z.count;
    } catch (...) {
        // Back to the archive before this entry.
        if (::ftruncate(z.fd, off_t(start)) != 0 || ::lseek(z.fd, off_t(start), SEEK_SET) < 0) {
            z.finished = true;  // nothing more can be made whole
        }
        throw;
    }
}

void Writer::finish() {
    Impl& z = *impl_;
    if (z.finished) return;
    // Set before the writing, so that the destructor does not try a second time after a failure
    // here.
    z.finished = true;
    if (z.offset + z.central.size() >= kLimit) throw Err("archive too large for ZIP");
    std::string end = z.central;
    put32(end, 0x06054b50);
    put16(end, 0);  // this disk
    put16(end, 0);  // disk of the central directory
    put16(end, unsigned(z.count));
    put16(end, unsigned(z.count));
    put32(end, std::uint32_t(z.central.size()));
    put32(end, std::uint32_t(z.offset));
    put16(end, 0);  // no comment
    write_all(z.fd, end.data(), end.size(), -1, z.path);
    int fd = z.fd;
    // Cleared before close, so the destructor cannot close the number again even when close
    // reports an error.
    z.fd = -1;
    if (::close(fd) != 0) throw Err(sys_text("cannot write", z.path, errno));
}

}  // namespace kvq::zipstore
