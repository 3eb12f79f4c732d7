#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "worker/pathguard.h"

namespace {

namespace fs = std::filesystem;

// A scratch tree:  store/ (a.tif, sub/, out -> ../secret, loop -> sub,
// dangling -> ../nowhere), store2/b.tif, secret, Store/ (another case).
class PathGuard : public ::testing::Test {
protected:
    fs::path top;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pathguard.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        top = fs::canonical(tmpl);
        fs::create_directories(top / "store" / "sub");
        fs::create_directories(top / "store2");
        fs::create_directories(top / "Store");
        std::ofstream(top / "store" / "a.tif") << "a";
        std::ofstream(top / "store2" / "b.tif") << "b";
        std::ofstream(top / "secret") << "s";
        fs::create_symlink("../secret", top / "store" / "out");
        fs::create_symlink("sub", top / "store" / "loop");
        fs::create_symlink("../nowhere", top / "store" / "dangling");
        fs::create_symlink(top / "store", top / "alias");
    }
    void TearDown() override { fs::remove_all(top); }
    std::string at(const std::string& rel) const { return (top / rel).string(); }
};

TEST_F(PathGuard, InsideByWholeResolvedComponents) {
    struct Case {
        std::string path;
        bool inside;
    };
    const std::string root = at("store");
    const Case cases[] = {
        {at("store/a.tif"), true},
        {at("store/sub/new.tif"), true},         // not there yet: created inside
        {at("store/new/deeper/x.tif"), true},    // folders made on the way
        {at("store/./a.tif"), true},
        {at("store/sub/../a.tif"), true},        // ".." that stays inside
        {at("store/loop/x.tif"), true},          // a link that points inside
        {at("alias/a.tif"), true},               // the root reached through a link
        {at("store/../secret"), false},
        {at("store/sub/../../secret"), false},
        {at("store/new/../../secret"), false},   // ".." behind a missing folder
        {at("store/out"), false},                // a link that points out
        {at("store/dangling"), false},           // a link to nowhere (a write follows it)
        {at("store2/b.tif"), false},             // a sibling that shares the prefix
        {at("Store/a.tif"), false},              // another case is another folder
        {at("store"), false},                    // the root is no file inside itself
        {at("store/"), false},
        {"/etc/passwd", false},
        {"", false},
        {std::string("x\0y", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(kvq::path_inside(c.path, {root}), c.inside) << c.path;
}

TEST_F(PathGuard, RelativePathsAndFolders) {
    const fs::path old = fs::current_path();
    fs::current_path(top);
    struct Case {
        std::string path, folder;
        bool inside;
    };
    const Case cases[] = {
        {"store/a.tif", "store", true},
        {"store/a.tif", at("store"), true},
        {at("store/a.tif"), "store", true},
        {"store/../secret", "store", false},
        {"secret", "store", false},
        {"a.tif", "store", false},
        {"store/a.tif", "", false},              // an unset folder holds nothing
        {"store/x/y.tif", "store/x", true},      // a folder that is made later
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvq::path_inside(c.path, {c.folder}), c.inside) << c.path << " in " << c.folder;
    fs::current_path(old);
}

TEST_F(PathGuard, OneStepResolutionIsTheGeneralOne) {
    // Where the one-step resolution answers, it answers as resolve_path;
    // every other form is left to resolve_path.
    struct Case {
        std::string path;
        bool one_step;
    };
    const Case cases[] = {
        {at("store/a.tif"), true},
        {at("alias/a.tif"), true},       // through a link to the root
        {at("store/out"), true},         // a link that points out resolves out
        {at("store/loop"), true},
        {at("store"), true},
        {at("store/sub/new.tif"), false},  // not there yet
        {at("store/dangling"), false},
        {at("store/"), false},
        {at("store//a.tif"), false},
        {at("store/./a.tif"), false},
        {at("store/sub/../a.tif"), false},
        {"store/a.tif", false},          // relative
        {"/", false},
        {"", false},
        {std::string("/x\0y", 4), false},
    };
    for (const auto& c : cases) {
        const std::string one = kvq::resolve_existing(c.path);
        EXPECT_EQ(!one.empty(), c.one_step) << c.path;
        if (!one.empty()) {
            EXPECT_EQ(one, kvq::resolve_path(c.path)) << c.path;
        }
    }
    EXPECT_EQ(kvq::resolve_existing(at("alias/a.tif")), at("store/a.tif"));
    EXPECT_EQ(kvq::resolve_existing(at("store/out")), at("secret"));
}

TEST_F(PathGuard, AnyOfSeveralFolders) {
    EXPECT_TRUE(kvq::path_inside(at("store2/b.tif"), {at("store"), at("store2")}));
    EXPECT_FALSE(kvq::path_inside(at("secret"), {at("store"), at("store2"), ""}));
    EXPECT_FALSE(kvq::path_inside(at("store/a.tif"), {}));
}

}  // namespace
