/*
 * Registers hotkeys with the X server as key grabs on the root window, recognises them again in
 * key events, and answers a few questions about the desktop: clipboard text, focus window, titles
 * of shown windows. Key combinations are turned into keycodes at each use, and Grab, Ungrab and
 * Matches must treat the lock keys alike for a hotkey to work under any lock state. Grab learns of
 * a refusal only through the process-wide X error handler, which it replaces for the length of its
 * requests.
 */
#include "desktop.h"

#include <chrono>

#include "clipboard.h"
#include "kvq/text.h"

#include <string>
#include <vector>

// After our own headers, as in desktop.h.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace seekdesk::x11 {

namespace {

// Shared by note_error and Grab, because an X error handler is a plain function without a context
// argument. Grab clears it before each attempt.
bool g_failed = false;

int note_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_failed = true;
    return 0;
}

std::string title_of(Display* dpy, Window w) {
    // The UTF-8 title is preferred; the older WM_NAME is read only if it yields nothing. A window
    // with neither gives an empty string.
    const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, netName, 0, 4096, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data && type == utf8) {
        title.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) title = name;
        if (name) XFree(name);
    }
    return title;
}

}  // namespace

unsigned X11Desktop::NumLockMask() const {
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    const KeyCode numlock = XKeysymToKeycode(dpy_, XK_Num_Lock);
    // The map has eight rows of max_keypermod keycodes, and row m stands for modifier bit 1 << m.
    // Num Lock found in row 4 gives 16, which is Mod2Mask, also the fallback.
    for (int m = 0; map && numlock && m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
    if (map) XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

bool X11Desktop::Grab(const KeyCombo& combo) {
    const KeyCode kc = XKeysymToKeycode(dpy_, combo.keysym);
    if (!kc) return false;
    const unsigned num = NumLockMask();
    // a Windows hotkey ignores the lock keys: grab with each of them too
    const unsigned locks[] = {0, LockMask, num, LockMask | num};
    // Errors of earlier requests are delivered here, to the old handler, and so are not mistaken
    // for a refused grab.
    XSync(dpy_, False);
    g_failed = false;
    auto* old = XSetErrorHandler(note_error);
    for (unsigned l : locks)
        XGrabKey(dpy_, kc, combo.mods | l, root_, True, GrabModeAsync, GrabModeAsync);
    // XGrabKey returns before the server has answered. This sync brings its errors in while
    // note_error is still installed.
    XSync(dpy_, False);
    XSetErrorHandler(old);
    if (g_failed) {
        // another program holds it: give back what we got
        for (unsigned l : locks) XUngrabKey(dpy_, kc, combo.mods | l, root_);
        XSync(dpy_, False);
        return false;
    }
    return true;
}

void X11Desktop::Ungrab(const KeyCombo& combo) {
    const KeyCode kc = XKeysymToKeycode(dpy_, combo.keysym);
    if (!kc) return;
    const unsigned num = NumLockMask();
    for (unsigned l : {0u, unsigned(LockMask), num, unsigned(LockMask) | num})
        XUngrabKey(dpy_, kc, combo.mods | l, root_);
    XFlush(dpy_);
}

bool X11Desktop::Matches(const KeyCombo& combo, const XKeyEvent& ev) const {
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask;
    // Only Shift, Control and Mod1 are compared, so combo.mods may hold no other bits. A state of
    // 21 (Control, Shift, Num Lock) is reduced to 5.
    return ev.keycode == XKeysymToKeycode(dpy_, combo.keysym) &&
           (ev.state & relevant) == combo.mods;
}

bool X11Desktop::PostControlB() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == PointerRoot) {
        // the keyboard goes where the pointer is: the deepest window there
        focus = 0;
        Window r, child = root_;
        int rx, ry, wx, wy;
        unsigned mask;
        // Each step asks for the child under the pointer and goes down into it. If root has none
        // there, focus stays 0 and nothing is sent.
        for (Window w = root_;
             XQueryPointer(dpy_, w, &r, &child, &rx, &ry, &wx, &wy, &mask) && child; w = child)
            focus = child;
    }
    if (focus == None || focus == root_) return false;
    XKeyEvent ev{};
    ev.display = dpy_;
    ev.window = focus;
    ev.root = root_;
    ev.subwindow = None;
    ev.time = CurrentTime;
    ev.same_screen = True;
    ev.state = ControlMask;
    ev.keycode = XKeysymToKeycode(dpy_, XK_b);
    ev.type = KeyPress;
    // With propagate True, the event moves up to an ancestor if the focus window does not select
    // key events. A result of true means sent, not acted upon.
    XSendEvent(dpy_, focus, True, KeyPressMask, reinterpret_cast<XEvent*>(&ev));
    ev.type = KeyRelease;
    XSendEvent(dpy_, focus, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&ev));
    XFlush(dpy_);
    return true;
}

std::u16string X11Desktop::ClipboardText() {
    try {
        const velkorn::ClipboardText t = velkorn::ReadClipboard(std::chrono::seconds(5));
        if (t.utf8) return kvq::Utf8ToUtf16(t.bytes);
        std::u16string out;
        // Each byte becomes the code point of the same value, as in Latin-1: 0xE4 gives U+00E4.
        // unsigned char keeps bytes above 0x7F from turning negative.
        for (unsigned char c : t.bytes) out += char16_t(c);
        return out;
    } catch (const std::exception&) {
        return {};  // none, or its owner does not answer: nothing to search
    }
}

bool X11Desktop::OptionsDialogOpen() {
    try {
        std::vector<Window> windows;
        const Atom stacking = XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False);
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, root_, stacking, 0, 65536, False, XA_WINDOW, &type, &format,
                               &n, &after, &data) == Success &&
            data && type == XA_WINDOW && format == 32) {
            // Xlib delivers format-32 data as an array of long, even where long has 64 bits.
            const auto* w = reinterpret_cast<const unsigned long*>(data);
            windows.assign(w, w + n);
        }
        if (data) XFree(data);
        // Without a window manager that keeps this list, the direct children of the root window
        // are searched instead.
        if (windows.empty()) {
            Window r, parent, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(dpy_, root_, &r, &parent, &children, &count) && children)
                windows.assign(children, children + count);
            if (children) XFree(children);
        }
        for (Window w : windows) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) continue;
            if (title_of(dpy_, w).find("Optionen und Einstellungen") != std::string::npos)
                return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace seekdesk::x11
