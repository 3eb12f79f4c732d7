/*
 * Tests the message bus between programs of one user, which keeps a socket for each server name in
 * a private folder. The first test runs a server loop in a thread and sends to it from the main
 * thread, checking every field and the answer on the way. The second checks where the folder goes
 * when its usual place is taken by a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kvq/msgbus.h"

using namespace kvq;
namespace fs = std::filesystem;

namespace {

// Moves the bus into a folder of its own through XDG_RUNTIME_DIR. The variable holds for the whole
// process, so tests using this must not run at the same time in one process.
struct RuntimeDir {
    fs::path path;
    RuntimeDir() {
        std::string tmpl = (fs::temp_directory_path() / "kvqbus-XXXXXX").string();
        path = mkdtemp(tmpl.data());
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir() {
        unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(path);
    }
};

}  // namespace

TEST(MessageBus, SendAndAnswer) {
    RuntimeDir rt;
    EXPECT_EQ(BusDir(), rt.path.string() + "/velkorn/");
    struct stat st;
    ASSERT_EQ(stat((rt.path / "velkorn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_FALSE(BusFind("velkorn.Test.V36"));
    EXPECT_FALSE(BusSend("velkorn.Test.V36", BusMessage{}).has_value());

    // a socket left by a program that died does not stop the next one
    {
        BusServer dead;
        ASSERT_TRUE(dead.Listen("velkorn.Test.V36"));
        const std::string sock = BusDir() + "velkorn.Test.V36";
        // A second hard link saves the socket file while the server closes; renaming it back
        // leaves a socket under the server's name with nobody listening.
        const std::string keep = sock + ".keep";
        ASSERT_EQ(link(sock.c_str(), keep.c_str()), 0);
        dead.Close();
        ASSERT_EQ(rename(keep.c_str(), sock.c_str()), 0);
    }
    BusServer server;
    ASSERT_TRUE(server.Listen("velkorn.Test.V36"));
    std::atomic<bool> stop{false};
    // Written by the server thread and read here only after BusSend has returned the answer.
    BusMessage got;
    std::thread serve([&] {
        while (!stop) {
            server.ServeOne([&](const BusMessage& m) {
                got = m;
                return int64_t(-42) - int64_t(m.data.size());
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(BusFind("velkorn.Test.V36"));
    BusMessage m;
    m.msg = WM_COPYDATA;
    m.wParam = 7;
    m.lParam = -3;
    m.dwData = 56813;
    // The explicit length keeps the embedded and trailing zero bytes. Five bytes make the handler
    // answer -42 - 5 = -47.
    m.data = std::string("a\0b\0\0", 5);
    EXPECT_EQ(BusSend("velkorn.Test.V36", m), -47);
    EXPECT_EQ(got.msg, WM_COPYDATA);
    EXPECT_EQ(got.wParam, 7u);
    EXPECT_EQ(got.lParam, -3);
    EXPECT_EQ(got.dwData, 56813u);
    EXPECT_EQ(got.data, m.data);
    m.data.assign(kBusRecordLimit + 1, 'x');
    EXPECT_FALSE(BusSend("velkorn.Test.V36", m).has_value()) << "over the record limit";
    stop = true;
    BusFind("velkorn.Test.V36");  // wakes the server thread
    serve.join();
    EXPECT_NE(RegisterBusMessage("USINGLEINST_ENSURERESTORE"), RegisterBusMessage("OTHER"));
    EXPECT_GE(RegisterBusMessage("USINGLEINST_ENSURERESTORE"), 0xC000u);
}

TEST(MessageBus, RefusesAForeignOrLinkedFolder) {
    RuntimeDir rt;
    // The link leads to a usable folder, so the refusal rests on its being a link.
    fs::create_directory_symlink("/tmp", rt.path / "velkorn");
    // Without TMPDIR the fallback is below /tmp, as the last check expects.
    unsetenv("TMPDIR");
    const std::string dir = BusDir();
    EXPECT_NE(dir, rt.path.string() + "/velkorn/") << "a link is no folder of ours";
    // the fallback below the temporary folder, private to the user
    EXPECT_EQ(dir, "/tmp/velkorn-" + std::to_string(geteuid()) + "/");
}
