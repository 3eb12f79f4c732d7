// Prints "taken" when another client holds the key combination (a key name
// and a modifier mask of X11), else "free".  With "--window TITLE": shows a
// window of that title until killed; "--text TEXT" shows the text in a large
// font; "--keys TITLE" takes the keyboard focus and prints every key event
// ("press b 4 sent": key, modifier state, sent by a client or typed).
#include <X11/Xutil.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool g_taken = false;
// One line for the test that waits on it.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}
int note(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_taken = true;
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    if (std::string(argv[1]) == "--keys") {
        const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 300, 200, 100, 0, 0, 0xFFFFFF);
        XStoreName(dpy, w, argv[2]);
        XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(dpy, w);
        for (;;) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
        XSync(dpy, False);
        say("shown");
        for (;;) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != KeyPress && ev.type != KeyRelease) continue;
            const char* name = XKeysymToString(XLookupKeysym(&ev.xkey, 0));
            std::printf("%s %s %u %s\n", ev.type == KeyPress ? "press" : "release", name ? name : "?",
                        ev.xkey.state, ev.xkey.send_event ? "sent" : "typed");
            std::fflush(stdout);
        }
    }
    if (std::string(argv[1]) == "--window" || std::string(argv[1]) == "--text") {
        const bool text = std::string(argv[1]) == "--text";
        const Window w = text ? XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 20, 20, 560, 140, 0, 0,
                                                    0xFFFFFF)
                              : XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 80, 40, 0, 0, 0);
        if (text) {
            XSetWindowAttributes a{};
            a.override_redirect = True;
            XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &a);
            XSelectInput(dpy, w, ExposureMask);
        }
        XStoreName(dpy, w, argv[2]);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        say("shown");
        for (;;) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (text && ev.type == Expose && ev.xexpose.count == 0) {
                // the words in a large font, black on white
                const int s = DefaultScreen(dpy);
                XftFont* f = XftFontOpenName(dpy, s, "DejaVu Sans-40");
                XftColor black;
                XftColorAllocName(dpy, DefaultVisual(dpy, s), DefaultColormap(dpy, s), "black", &black);
                XftDraw* d = XftDrawCreate(dpy, w, DefaultVisual(dpy, s), DefaultColormap(dpy, s));
                XftDrawStringUtf8(d, &black, f, 30, 90, reinterpret_cast<const FcChar8*>(argv[2]),
                                  int(std::strlen(argv[2])));
                XftDrawDestroy(d);
                XftFontClose(dpy, f);
                XFlush(dpy);
                say("drawn");
            }
        }
    }
    const KeyCode kc = XKeysymToKeycode(dpy, XStringToKeysym(argv[1]));
    const unsigned mods = unsigned(std::strtoul(argv[2], nullptr, 0));
    XSetErrorHandler(note);
    XGrabKey(dpy, kc, mods, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    std::printf("%s\n", g_taken ? "taken" : "free");
    XCloseDisplay(dpy);
    return 0;
}
