/*
 * Checks vk::write_whole_file on a real folder by the error number it returns, the bytes in the
 * target and the names left beside it. Each test holds a Folder, which creates a directory and
 * removes it with its content at scope end. The cases of the first test run in order on one
 * target, so each starts from what the one before left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vk/wholefile.h"

namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart. Two Folders alive at once in one process would share
// the path, and the first to go would delete it for both.
struct Folder {
    fs::path dir = fs::temp_directory_path() / ("vk_whole_" + std::to_string(::getpid()));
    Folder() { fs::create_directories(dir); }
    ~Folder() { fs::remove_all(dir); }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted for comparing.
        std::sort(n.begin(), n.end());
        return n;
    }
};

// A file that cannot be opened reads as empty, so only the check of the names tells an empty
// target from a missing one.
std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(WholeFile, WritesReplacesOrKeepsAndLeavesNoTemporaryFile) {
    Folder f;
    const std::string target = (f.dir / "a.wfend").string();
    struct Case {
        const char* what;
        vk::WholeFile how;
        std::string bytes;
        int err;
        std::string after;
    };
    // The explicit length 9 keeps the zero byte: 4 + 1 + 4 bytes, where a plain literal would end
    // after "drei".
    const std::vector<Case> cases = {
        {"new file", vk::WholeFile::Exclusive, "eins\r\n", 0, "eins\r\n"},
        {"exclusive keeps the existing one", vk::WholeFile::Exclusive, "zwei", EEXIST, "eins\r\n"},
        {"replace", vk::WholeFile::Replace, std::string("drei\0vier", 9), 0, std::string("drei\0vier", 9)},
        {"empty", vk::WholeFile::Replace, "", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vk::write_whole_file(target, c.bytes, c.how), c.err) << c.what;
        EXPECT_EQ(content(target), c.after) << c.what;
        EXPECT_EQ(f.names(), std::vector<std::string>{"a.wfend"}) << c.what;
    }
}

TEST(WholeFile, ReplacedFileKeepsItsModeAndFailuresLeaveNothing) {
    Folder f;
    const std::string target = (f.dir / "job.job").string();
    ASSERT_EQ(vk::write_whole_file(target, "a"), 0);
    ::chmod(target.c_str(), 0640);
    ASSERT_EQ(vk::write_whole_file(target, "b"), 0);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // a folder that does not exist, and a target that is a folder
    EXPECT_EQ(vk::write_whole_file((f.dir / "fehlt" / "x").string(), "x"), ENOENT);
    fs::create_directory(f.dir / "ordner");
    EXPECT_NE(vk::write_whole_file((f.dir / "ordner").string(), "x"), 0);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"job.job", "ordner"}));
    EXPECT_EQ(content(target), "b");
}
