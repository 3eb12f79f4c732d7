// The X11 hotkey adapter against a real X server (run by the test suite
// under Xvfb with DISPLAY set).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "../x11/desktop.h"
#include "seekdesk/viewer.h"

// After our own headers, as in desktop.h.
#include <X11/Xutil.h>

using namespace seekdesk;

namespace {

void run(const Items& args) {
    const pid_t pid = SpawnProgram(u"/usr/bin/xdotool", args, u"");
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The key presses that reach this connection within a second.
int presses(Display* dpy, x11::X11Desktop& d, const KeyCombo& combo) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress && d.Matches(combo, ev.xkey)) ++n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
}

struct Conn {
    Display* dpy = XOpenDisplay(nullptr);
    ~Conn() {
        if (dpy) XCloseDisplay(dpy);
    }
};

}  // namespace

TEST(X11Desktop, HotKeysFireAndTheirCombinationIsOurs) {
    Conn a, b;
    ASSERT_TRUE(a.dpy && b.dpy) << "needs DISPLAY";
    x11::X11Desktop mine(a.dpy), other(b.dpy);
    const KeyCombo ctrlB{'b', kModControl};
    ASSERT_TRUE(mine.Grab(ctrlB));
    run({u"key", u"ctrl+b"});
    EXPECT_EQ(presses(a.dpy, mine, ctrlB), 1);
    // Caps Lock does not defeat it
    run({u"key", u"Caps_Lock"});
    run({u"key", u"ctrl+b"});
    EXPECT_EQ(presses(a.dpy, mine, ctrlB), 1);
    run({u"key", u"Caps_Lock"});
    // another client cannot have it, and gets it once we give it back
    EXPECT_FALSE(other.Grab(ctrlB));
    mine.Ungrab(ctrlB);
    XSync(a.dpy, False);
    EXPECT_TRUE(other.Grab(ctrlB));
    EXPECT_FALSE(mine.Grab(ctrlB));
    other.Ungrab(ctrlB);
}

TEST(X11Desktop, OptionsWindowOfTheViewer) {
    Conn a, b;
    ASSERT_TRUE(a.dpy && b.dpy);
    x11::X11Desktop d(a.dpy);
    EXPECT_FALSE(d.OptionsDialogOpen());
    const Window w = XCreateSimpleWindow(b.dpy, DefaultRootWindow(b.dpy), 0, 0, 50, 50, 0, 0, 0);
    XStoreName(b.dpy, w, "Optionen und Einstellungen - Viewer");
    XSync(b.dpy, False);
    EXPECT_FALSE(d.OptionsDialogOpen()) << "not shown";
    XMapWindow(b.dpy, w);
    XSync(b.dpy, False);
    EXPECT_TRUE(d.OptionsDialogOpen());
    XStoreName(b.dpy, w, "optionen und einstellungen");
    XSync(b.dpy, False);
    EXPECT_FALSE(d.OptionsDialogOpen()) << "letter case counts";
    XDestroyWindow(b.dpy, w);
    XSync(b.dpy, False);
}
