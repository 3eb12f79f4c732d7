// Prints "taken" when another client holds the key combination (a key name
// and a modifier mask of X11), else "free".  With "--window TITLE": shows a
// window of that title until killed.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
bool g_taken = false;
int note(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_taken = true;
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    if (std::string(argv[1]) == "--window") {
        const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 80, 40, 0, 0, 0);
        XStoreName(dpy, w, argv[2]);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        std::printf("shown\n");
        std::fflush(stdout);
        for (;;) {
            XEvent ev;
            XNextEvent(dpy, &ev);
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
