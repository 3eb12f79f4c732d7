// Small steps of the import program: list splitting, numbers, the path map
// and the test for files other programs still hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kvq/dataintake/intake.h"
#include "kvq/text.h"

// POSIX leaves it to the program to declare this; posix_spawnp below hands it to the child.
extern char** environ;

using namespace kvq;
using namespace kvq::intake;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> u8(const std::vector<std::u16string>& v) {
    std::vector<std::string> r;
    for (const auto& s : v) r.push_back(Utf16ToUtf8(s));
    return r;
}

// Folder that lives as long as the object, so it is also removed when an ASSERT leaves the test
// early.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/kvq-intake-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code form keeps remove_all from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace

TEST(IntakeSupport, SplitText) {
    struct Case {
        const char16_t* text;
        bool trim;
        std::vector<std::string> items;
    };
    // A separator at the end closes the last item and opens no new one: "a; b;;c;" gives four
    // items, and ";" gives one empty item. In " ; " a blank follows the separator, so there is a
    // second item, which trimming then empties.
    const std::vector<Case> cases = {
        {u"a; b;;c;", true, {"a", "b", "", "c"}},
        {u" ; ", true, {"", ""}},
        {u"", true, {}},
        {u"a; b ", false, {"a", " b "}},
        {u";", false, {""}},
        {u"\tx\n;y", true, {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(u8(SplitText(c.text, u';', c.trim)), c.items) << Utf16ToUtf8(c.text);
    // A count beyond the text's length returns the whole text.
    EXPECT_EQ(Utf16ToUtf8(LeftChars(u"abc", 10)), "abc");
    EXPECT_EQ(Utf16ToUtf8(LeftChars(u"abcdef", 0)), "");
    EXPECT_EQ(Utf16ToUtf8(LeftChars(u"abcdef", 2)), "ab");
}

TEST(IntakeSupport, WholeNumbers) {
    // Unsigned values above INT64_MAX are taken by their bits: 18446744073709551615 has all 64 set
    // and reads as -1, and 9223372036854775808 becomes INT64_MIN.
    const std::vector<std::pair<const char16_t*, int64_t>> good = {
        {u"345", 345},
        {u"  -12", -12},
        {u"+7", 7},
        {u"$ff", 255},
        {u"0x10", 16},
        {u"9223372036854775807", INT64_MAX},
        {u"-9223372036854775808", INT64_MIN},
        {u"18446744073709551615", -1},  // an unsigned state column's 64 bits
        {u"9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, value] : good) {
        int64_t v = 0;
        EXPECT_TRUE(ParseInt64(text, v)) << Utf16ToUtf8(text);
        EXPECT_EQ(v, value) << Utf16ToUtf8(text);
    }
    // Leading blanks are accepted, trailing ones are not. 18446744073709551616 needs a 65th bit,
    // and a negative number may not go below INT64_MIN.
    for (const char16_t* bad : {u"", u"12x", u"x", u"1.5", u"12 ", u"18446744073709551616", u"-",
                                u"0x", u"-9223372036854775809"}) {
        int64_t v = 0;
        EXPECT_FALSE(ParseInt64(bad, v)) << Utf16ToUtf8(bad);
    }
    const std::u16string version = GetProgramVersion();
    // Three dots, that is four parts.
    EXPECT_EQ(std::count(version.begin(), version.end(), u'.'), 3) << Utf16ToUtf8(version);
}

TEST(IntakeSupport, PathMap) {
    TempDir t;
    fs::create_directories(t.path + "/scans/Eingang/Mai");
    std::ofstream(t.path + "/scans/Eingang/Mai/Brief.TIF") << "x";
    fs::create_directories(t.path + "/share/a");
    // One target ends in a slash and the others do not; the results below must have exactly one
    // slash at the joint either way. The two Archiv prefixes overlap on purpose.
    std::ofstream(t.path + "/pathmap.ini") << "[PathMap]\r\nC:=" << t.path << "/scans/\r\n\\\\Server\\Archiv="
                                           << t.path << "/share\r\n\\\\Server\\Archiv\\a=" << t.path
                                           << "/scans\r\n";
    // A link inside a mapped folder that points outside it, for the cases where the text of the
    // path alone looks allowed.
    fs::create_symlink("/etc", t.path + "/scans/out");
    const PathMap map = PathMap::Load(t.path);
    // An empty result means "not allowed or not mapped". A path that names no file still resolves
    // if it lies under a mapped folder, so a result does not prove that the file exists.
    const std::vector<std::pair<const char16_t*, std::string>> cases = {
        {u"C:\\Eingang\\Mai\\Brief.TIF", t.path + "/scans/Eingang/Mai/Brief.TIF"},
        {u"c:\\eingang\\MAI\\brief.tif", t.path + "/scans/Eingang/Mai/Brief.TIF"},  // each part by case
        {u"C:/Eingang//Mai/./Brief.TIF", t.path + "/scans/Eingang/Mai/Brief.TIF"},
        {u"C:\\Eingang\\Juni\\x.tif", t.path + "/scans/Eingang/Juni/x.tif"},       // names no file
        {u"\\\\server\\ARCHIV\\b", t.path + "/share/b"},
        {u"\\\\Server\\Archiv\\A\\Eingang", t.path + "/scans/Eingang"},             // the longer prefix
        {u"\\\\Server\\Archive\\x", ""},                                            // not at a boundary
        {u"D:\\x", ""},                                                             // unmapped drive
        {u"\\\\other\\share\\x", ""},
        {u"C:\\Eingang\\..\\..\\etc\\passwd", ""},                                  // never above the map
        {u"/srv/x/y.tif", ""},                                                      // local, outside the map
        {u"C:\\out\\shadow", ""},                                                   // a link that leads out
        {u"", ""},
    };
    for (const auto& [path, local] : cases) EXPECT_EQ(map.Resolve(path), local) << Utf16ToUtf8(path);
    // A folder without pathmap.ini gives an empty map that resolves nothing.
    EXPECT_EQ(PathMap::Load(t.path + "/none").Resolve(u"C:\\x"), "");
    // local paths inside a mapped folder stay as they are
    const std::u16string inside = Utf8ToUtf16(t.path + "/share/a");
    EXPECT_EQ(map.Resolve(inside), t.path + "/share/a");
    // This file exists and the path starts with a mapped folder, but the .. step leads out of it.
    EXPECT_EQ(map.Resolve(Utf8ToUtf16(t.path + "/share/../pathmap.ini")), "");
    EXPECT_EQ(map.Resolve(Utf8ToUtf16(t.path + "/scans/out/passwd")), "");
}

// A child that holds the file open for reading only: not free until it ends.
TEST(IntakeSupport, FileHeldByAnotherProcess) {
    TempDir t;
    const std::string file = t.path + "/job.job";
    std::ofstream(file) << "[Version]\r\nVersion=36\r\n";
    EXPECT_TRUE(IsFileFree(file));
    EXPECT_FALSE(IsFileFree(t.path + "/none"));
    EXPECT_FALSE(IsFileFree(t.path));  // a folder is no file
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets the file as its standard input, opened before sleep starts, and so holds it
    // without touching it.
    posix_spawn_file_actions_addopen(&fa, 0, file.c_str(), O_RDONLY, 0);
    // Writable arrays, because argv takes pointers to non-const char.
    char sleep_[] = "sleep", secs[] = "30";
    char* argv[] = {sleep_, secs, nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, 0 on success.
    ASSERT_EQ(posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    bool held = false;
    // The child may need a moment to open the file, so this asks again every 10 ms, for about 5
    // seconds at most.
    for (int i = 0; i < 500 && !held; ++i) {
        held = !IsFileFree(file);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held);
    ::kill(pid, SIGKILL);
    // The signal does not wait for the child's end, waitpid does. After it the child's descriptors
    // are closed, so the last check cannot come too early.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(IsFileFree(file));
}
