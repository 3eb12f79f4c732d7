// The X11 CLIPBOARD selection read as text, through a connection to the X
// server of its own (so it never disturbs the caller's event queue).  Plain
// C++, linked by the server's clipboard helpers and by the tray program.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace velkorn {

// One connection to the X server with a small window for selection
// transfers; a broken connection sets `broken` instead of ending the process.
struct XConn {
    Display* d = nullptr;
    Window w = 0;
    bool broken = false;

    bool open();
    Atom atom(const char* name) { return XInternAtom(d, name, False); }
    ~XConn();
    // Next event of `type` for our window, waiting at most until `until`.
    bool wait(int type, XEvent* ev, std::chrono::steady_clock::time_point until);
};

// A clipboard that cannot be read: no display, no text, an owner that does
// not answer in time, a transfer that stops.
class ClipboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClipboardText {
    std::string bytes;  // UTF-8 when `utf8`, else Latin-1
    bool utf8 = true;
};

inline constexpr const char* kNoDisplay =
    "the clipboard cannot be opened: no X display is reachable";

// Asks for UTF8_STRING, then STRING; waits at most `wait` for the owner's
// answer (a transfer in pieces gets 25 seconds more).  Throws ClipboardError.
ClipboardText ReadClipboard(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace velkorn
