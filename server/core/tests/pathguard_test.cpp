#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Whether `path` opens as a regular file whose name lies inside `root`.
struct Opened {
    bool opened, inside;
};

Opened open_inside(const std::string& path, const std::string& root) {
    kvq::OpenedFile f;
    int err = 0;
    kvq::open_regular(path, f, err);
    if (f.fd < 0) return {false, false};
    return {true, kvq::inside_kept(f.name, root) == kvq::Held::Inside};
}

TEST_F(PathGuard, TheOpenedFileIsWhatIsChecked) {
    ASSERT_EQ(::mkfifo(at("store/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        Opened want;
    };
    const Case cases[] = {
        {at("store/a.tif"), {true, true}},
        {at("alias/a.tif"), {true, true}},         // through a link to the root
        {at("store/sub/../a.tif"), {true, true}},  // ".." that stays inside
        {at("store/out"), {true, false}},          // a link that points out
        {at("store/../secret"), {true, false}},
        {at("store/sub/../../secret"), {true, false}},
        {at("store2/b.tif"), {true, false}},  // a sibling sharing the prefix
        {at("Store/a.tif"), {false, false}},  // another case: not there
        {at("store/dangling"), {false, false}},
        {at("store/loop/x.tif"), {false, false}},
        {at("store"), {false, false}},       // a folder is no file
        {at("store/fifo"), {false, false}},  // nor is a pipe (and no wait)
        {"", {false, false}},
        {std::string("/x\0y", 4), {false, false}},
    };
    for (const std::string& root : {at("store"), at("alias")}) {
        kvq::forget_kept_folders();
        for (const auto& c : cases) {
            const Opened got = open_inside(c.path, root);
            EXPECT_EQ(got.opened, c.want.opened) << c.path << " in " << root;
            EXPECT_EQ(got.inside, c.want.inside) << c.path << " in " << root;
        }
    }
}

TEST_F(PathGuard, AFileReplacedAfterTheCheckIsNotRead) {
    kvq::OpenedFile f;
    int err = 0;
    kvq::open_regular(at("store/a.tif"), f, err);
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(kvq::inside_kept(f.name, at("store")), kvq::Held::Inside);
    // The path now leads out of the storage: what is read is still the
    // file that was checked.
    fs::remove(top / "store" / "a.tif");
    fs::create_symlink("../secret", top / "store" / "a.tif");
    char buf[8] = {};
    ASSERT_EQ(::pread(f.fd, buf, sizeof buf, 0), 1);
    EXPECT_EQ(std::string(buf), "a");
    EXPECT_EQ(f.name, at("store/a.tif"));
    // Opened anew, the path is the secret outside.
    EXPECT_EQ(open_inside(at("store/a.tif"), at("store")).inside, false);
}

TEST_F(PathGuard, AKeptFolderFollowsWhereItLeadsNow) {
    kvq::forget_kept_folders();
    const std::string a = at("store/a.tif"), b = at("store2/b.tif");
    struct Step {
        const char* what;
        void (*change)(const fs::path& top);
        bool a_inside, b_inside;
    };
    const Step steps[] = {
        {"link to store", nullptr, true, false},
        {"link to store2",
         [](const fs::path& t) {
             fs::remove(t / "alias");
             fs::create_symlink(t / "store2", t / "alias");
         },
         false, true},
        {"store2 moved, another folder in its place",
         [](const fs::path& t) {
             fs::rename(t / "store2", t / "store2-old");
             fs::create_directories(t / "store2");
         },
         false, true},
        {"link to nowhere",
         [](const fs::path& t) {
             fs::remove(t / "alias");
             fs::create_symlink(t / "nowhere", t / "alias");
         },
         false, false},
    };
    for (const Step& s : steps) {
        if (s.change) s.change(top);
        // b first: a kept resolution that says "outside" is checked as well
        EXPECT_EQ(kvq::inside_kept(b, at("alias")) == kvq::Held::Inside, s.b_inside) << s.what;
        EXPECT_EQ(kvq::inside_kept(a, at("alias")) == kvq::Held::Inside, s.a_inside) << s.what;
        // the folder that moved away holds nothing of the setting
        EXPECT_NE(kvq::inside_kept(at("store2-old/b.tif"), at("alias")), kvq::Held::Inside)
            << s.what;
    }
    EXPECT_EQ(kvq::inside_kept(a, at("alias")), kvq::Held::Unknown);
}

}  // namespace
