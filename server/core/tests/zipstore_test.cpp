// Stored ZIP archives and the time stamps of their entries.
#include "requests/updates/zipstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using kvq::zipstore::Stamp;

namespace {

// The expected stamps are Berlin times, so the zone is fixed for each test and put back
// afterwards. TZ belongs to the whole process, and other tests would otherwise inherit it.
struct ZipStamps : ::testing::Test {
    std::string old;
    bool had = false;
    void SetUp() override {
        // The comma joins both assignments under the if. The value is copied because setenv may
        // invalidate the pointer from getenv; had tells an unset TZ from an empty one.
        if (const char* tz = std::getenv("TZ")) had = true, old = tz;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Turns a wall-clock time into a time_t in the process's zone, so it depends on the TZ set by the
// fixture.
std::time_t local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    // A negative value lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A file from summer stamped in winter moves back an hour, one from winter stamped in summer moves
// forward, and equal states leave the hour alone. Odd seconds drop to the even one below: 10:15:31
// in July becomes 09:15:30 when now_dst is false.
TEST_F(ZipStamps, UpdateStampsMoveByTheDaylightSavingStateOfNow) {
    struct Case {
        std::time_t mtime;
        bool now_dst;
        Stamp want;
        bool file_dst;
    } cases[] = {
        {local(2023, 7, 14, 10, 15, 31), false, {2023, 7, 14, 9, 15, 30}, true},    // packed in January
        {local(2023, 7, 14, 10, 15, 31), true, {2023, 7, 14, 10, 15, 30}, true},    // packed in August
        {local(2023, 8, 1, 0, 20, 10), false, {2023, 7, 31, 23, 20, 10}, true},     // back across midnight
        {local(2023, 1, 10, 14, 7, 33), false, {2023, 1, 10, 14, 7, 32}, false},    // winter in winter
        {local(2023, 2, 1, 23, 40, 0), true, {2023, 2, 2, 0, 40, 0}, false},        // forward across midnight
        {local(2023, 12, 31, 23, 30, 1), true, {2024, 1, 1, 0, 30, 0}, false},      // and across the year
    };
    for (const Case& c : cases) {
        Stamp original;
        bool dst = false;
        // original and dst are filled in by the call; dst reports the state at the file's own
        // time, not that of now.
        Stamp got = kvq::zipstore::update_stamp(c.mtime, c.now_dst, original, dst);
        EXPECT_EQ(kvq::zipstore::text(got), kvq::zipstore::text(c.want));
        EXPECT_EQ(dst, c.file_dst);
        EXPECT_EQ(original.second % 2, 0);
    }
}

TEST_F(ZipStamps, UtcTimesDropFractionsAndOddSeconds) {
    EXPECT_EQ(kvq::zipstore::text(kvq::zipstore::utc_even(1678025253)), "2023-03-05 14:07:32");  // :33 UTC
    // Already even, so it stays as it is.
    EXPECT_EQ(kvq::zipstore::text(kvq::zipstore::utc_even(1669852798)), "2022-11-30 23:59:58");
    // a summer time is listed with the UTC hour
    EXPECT_EQ(kvq::zipstore::text(kvq::zipstore::utc_even(local(2023, 7, 14, 10, 15, 31))), "2023-07-14 08:15:30");
}

struct ZipWriter : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // mkdtemp replaces the X's in place, which is why this is a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zipstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so it shows up as a
        // test failure with its path.
        std::error_code ec;
        fs::remove_all(dir, ec);
        EXPECT_FALSE(ec) << dir << ": " << ec.message();
    }
    std::string file(const std::string& name, const std::string& data) {
        // The temporary stream closes at the end of this statement, so the data is on disk before
        // the path is handed out.
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    }
    std::string bytes(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// ZIP fields are little-endian. The casts to unsigned char keep bytes from 0x80 upwards from being
// sign-extended.
unsigned u16(const std::string& b, std::size_t at) {
    return unsigned(static_cast<unsigned char>(b[at])) | unsigned(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

TEST_F(ZipWriter, StoredEntriesWithTheirHeaders) {
    // 70000 does not fit in 16 bits, so the second entry shows that the sizes use their full
    // 32-bit fields.
    std::string a = file("a.txt", "hello"), b = file("b.bin", std::string(70000, 'x'));
    Stamp t{2022, 11, 30, 23, 59, 58};
    auto build = [&](const std::string& out) {
        kvq::zipstore::Writer w((dir / out).string());
        w.add("a.txt", a, t);
        w.add("Viewer-Files/Skins/grün.skn", b, t);
        w.finish();
    };
    build("one.zip");
    build("two.zip");
    std::string z = bytes("one.zip");
    EXPECT_EQ(z, bytes("two.zip"));  // the same sources give the same bytes

    // first local header: version 10, no flags, stored, DOS time and date, CRC, sizes, no extra
    EXPECT_EQ(u32(z, 0), 0x04034b50u);
    EXPECT_EQ(u16(z, 4), 10u);
    EXPECT_EQ(u16(z, 6), 0u);
    EXPECT_EQ(u16(z, 8), 0u);
    // DOS time packs hour, minute and half the seconds: 58 is stored as 29.
    EXPECT_EQ(u16(z, 10), unsigned(23 << 11 | 59 << 5 | 29));
    // The DOS year counts from 1980, so 2022 is stored as 42.
    EXPECT_EQ(u16(z, 12), unsigned(42 << 9 | 11 << 5 | 30));
    EXPECT_EQ(u32(z, 14), std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>("hello"), 5)));
    // Stored data is not compressed, so both size fields hold the same 5.
    EXPECT_EQ(u32(z, 18), 5u);
    EXPECT_EQ(u32(z, 22), 5u);
    EXPECT_EQ(u16(z, 28), 0u);
    EXPECT_EQ(z.substr(30, 5), "a.txt");
    // The data follows the 30-byte header and the 5-byte name, which puts the second entry at 30 +
    // 5 + 5 = 40.
    EXPECT_EQ(z.substr(35, 5), "hello");
    // second entry: a name that is not ASCII carries bit 11
    EXPECT_EQ(u16(z, 40 + 6), 0x0800u);
    EXPECT_EQ(u32(z, 40 + 22), 70000u);
    // end record: two entries, no comment, the archive ends there
    std::size_t end = z.size() - 22;
    EXPECT_EQ(u32(z, end), 0x06054b50u);
    EXPECT_EQ(u16(z, end + 10), 2u);
    EXPECT_EQ(u16(z, end + 20), 0u);
    // Offset plus size of the central directory must lead exactly to the end record, with no gap
    // between them.
    EXPECT_EQ(u32(z, end + 16) + u32(z, end + 12), end);
}

TEST_F(ZipWriter, AFailedEntryLeavesTheEntriesBeforeIt) {
    std::string a = file("a.txt", "hello");
    fs::create_directory(dir / "sub.d");
    const std::string out = (dir / "part.zip").string();
    // The first two fail on their source; the third has a readable source and fails only on its
    // date, which DOS time cannot express.
    struct Bad {
        std::string source;
        Stamp when;
    } bad[] = {
        {(dir / "sub.d").string(), {2020, 1, 1, 0, 0, 0}},   // a folder
        {(dir / "missing").string(), {2020, 1, 1, 0, 0, 0}}, // nothing there
        {a, {1979, 12, 31, 23, 59, 58}},                      // before 1980
    };
    for (const Bad& b : bad) {
        {
            kvq::zipstore::Writer w(out);
            w.add("a.txt", a, {2020, 1, 1, 0, 0, 0});
            EXPECT_THROW(w.add("x", b.source, b.when), std::runtime_error) << b.source;
            // The refused entry is not counted.
            EXPECT_EQ(w.entries(), 1u);
        }  // dropped without finish: closed with its first entry
        std::string z = bytes("part.zip");
        // Local header, name and data of the first entry, then its central header with the name,
        // then the end record: 113 bytes. A remnant of the failed entry would make the file
        // longer.
        ASSERT_EQ(z.size(), 30u + 5 + 5 + 46 + 5 + 22) << b.source;
        EXPECT_EQ(u16(z, z.size() - 22 + 10), 1u);
    }
}

TEST_F(ZipWriter, AnEmptyArchiveIsItsEndRecord) {
    {
        kvq::zipstore::Writer w((dir / "e.zip").string());
        w.finish();
    }
    std::string z = bytes("e.zip");
    // The end record without a comment is 22 bytes, and nothing comes before it.
    ASSERT_EQ(z.size(), 22u);
    EXPECT_EQ(u32(z, 0), 0x06054b50u);
}

}  // namespace
