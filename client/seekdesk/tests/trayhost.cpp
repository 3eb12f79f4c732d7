// A minimal system tray for the tests: takes the tray selection of screen 0,
// announces itself, and docks every icon that asks, printing "docked <id>".
#include <X11/Xlib.h>

#include <cstdio>

int main() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    const Window root = DefaultRootWindow(dpy);
    XSetWindowAttributes a{};
    // Keeps a window manager from framing or moving the host window.
    a.override_redirect = True;
    a.background_pixel = 0x303030;
    const Window host = XCreateWindow(dpy, root, 0, 0, 200, 30, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(dpy, host);
    const Atom sel = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
    const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    // Ownership is taken before the announcement, so a client that reacts to MANAGER already finds
    // the owner.
    XSetSelectionOwner(dpy, sel, host, CurrentTime);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = long(sel);
    ev.xclient.data.l[2] = long(host);
    // Clients waiting for a tray listen on the root window with this mask; the data names the
    // selection and its new owner.
    XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
    XSync(dpy, False);
    std::printf("ready\n");
    // Through a pipe stdout is buffered in blocks, so without the flush a waiting reader would not
    // see the line.
    std::fflush(stdout);
    int slot = 0;
    for (;;) {
        XNextEvent(dpy, &ev);
        // Opcode 0 is the dock request, with the icon's window in l[2]; other events are skipped.
        if (ev.type != ClientMessage || ev.xclient.message_type != opcode ||
            ev.xclient.data.l[1] != 0)
            continue;
        const Window icon = Window(ev.xclient.data.l[2]);
        // Slots are 26 pixels apart: x is 4, 30, 56.
        XReparentWindow(dpy, icon, host, 4 + 26 * slot++, 4);
        XMapWindow(dpy, icon);
        XSync(dpy, False);
        std::printf("docked 0x%lx\n", icon);
        std::fflush(stdout);
    }
}
