/*
 * Copies one monitor's part of the X root window, lets the user mark a rectangle on the frozen
 * copy, and shows modal messages. Monitors are addressed by their position in a list that is read
 * anew on each call; the same index and picture belong together from the copy to FullScreen.
 * FullScreen puts a window over that monitor, grabs the input, runs its own event loop on the
 * shared connection, and hands the cut-out picture to a callback before the window is taken down.
 */
#include "capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvq/text.h"

// After our own headers, as in capture.h.
#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace seekdesk::x11 {

namespace {

// Position of the lowest set bit of a colour mask: 0xFF0000 gives 16, 0x0000FF gives 0. Testing
// the mask itself ends the loop for a zero mask, which has no bit to find.
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

}  // namespace

// The result holds at least one monitor: without RandR, or when it reports none, the whole X
// screen stands in as monitor 0. The other methods use positions in this list as monitor numbers.
std::vector<Monitor> X11Capture::Monitors() const {
    std::vector<Monitor> out;
    int n = 0;
    int ev, err;
    if (XRRQueryExtension(dpy_, &ev, &err)) {
        if (XRRMonitorInfo* m = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n)) {
            for (int i = 0; i < n; ++i) out.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
            XRRFreeMonitors(m);
        }
    }
    if (out.empty()) {
        const int s = DefaultScreen(dpy_);
        out.push_back({0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)});
    }
    return out;
}

// Picks the monitor with the smallest squared distance to the pointer, so a pointer in a gap
// between monitors still yields a valid index.
int X11Capture::MonitorUnderPointer() {
    Window r, c;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    const auto monitors = Monitors();
    int best = 0;
    long bestDist = -1;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& m = monitors[i];
        // Zero means inside, and the last column is x + width - 1. For a monitor at x 0 with width
        // 1920, a pointer at 1925 gives 1925 - 1919 = 6.
        const long dx = rx < m.x ? m.x - rx : rx >= m.x + m.width ? rx - (m.x + m.width - 1) : 0;
        const long dy = ry < m.y ? m.y - ry : ry >= m.y + m.height ? ry - (m.y + m.height - 1) : 0;
        const long d = dx * dx + dy * dy;
        if (bestDist < 0 || d < bestDist) {
            bestDist = d;
            best = int(i);
        }
    }
    return best;
}

double X11Capture::Dpi() {
    const int s = DefaultScreen(dpy_);
    const int mm = DisplayWidthMM(dpy_, s);
    // 1920 pixels over 508 mm give 96.0. A server that reports no physical width gets the same 96.
    return mm > 0 ? DisplayWidth(dpy_, s) * 25.4 / mm : 96.0;
}

void X11Capture::Fail(std::u16string_view text) {
    if (Log) Log->Exception(0, text, u"Tfrm_Main");
}

// Returns false and leaves bmp as it was for an index outside the list or a refused copy; only the
// refused copy is logged.
bool X11Capture::TakeScreenshot(Bitmap24& bmp, int monitor) {
    const auto monitors = Monitors();
    if (monitor < 0 || monitor >= int(monitors.size())) return false;
    const Monitor& m = monitors[size_t(monitor)];
    // a copy the server refuses counts as failed: there is no picture to show
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), m.x, m.y, unsigned(m.width),
                            unsigned(m.height), AllPlanes, ZPixmap);
    if (!img) {
        Fail(u"Fehler bei TakeScreenshot: Screenshot erstellen");
        return false;
    }
    bmp = Bitmap24(m.width, m.height);
    const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask),
              bs = shift_of(img->blue_mask);
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            // XGetPixel takes care of the image's depth and byte order, and the masks then pick
            // the channels. With a red mask of 0xFF0000, the pixel 0x1F4E99 puts 0x1F into d[0].
            const unsigned long p = XGetPixel(img, x, y);
            uint8_t* d = bmp.at(x, y);
            d[0] = uint8_t((p & img->red_mask) >> rs);
            d[1] = uint8_t((p & img->green_mask) >> gs);
            d[2] = uint8_t((p & img->blue_mask) >> bs);
        }
    XDestroyImage(img);
    return true;
}

namespace {

// The selection window over one monitor with the frozen picture: an
// override-redirect window under a crosshair, the picture kept in a pixmap
// so that exposure redraws it (`copy` draws it), and the rubber band.
struct AreaWindow {
    // Plain handles without a destructor: open_area_window creates them and close_area_window
    // frees them. The display is only borrowed.
    Display* dpy;
    Window w;
    Cursor cursor;
    Pixmap pix;
    GC copy, band;
};

// The window is created but not yet mapped. Override-redirect keeps the window manager from moving
// or decorating it, so its coordinates match those of the picture of that monitor.
Window area_window(Display* dpy, const Monitor& m, Cursor cursor) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | KeyReleaseMask;
    a.cursor = cursor;
    const Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), m.x, m.y, unsigned(m.width),
                                   unsigned(m.height), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWEventMask | CWCursor, &a);
    XStoreName(dpy, w, "SeekDesk36 Bereich");
    return w;
}

// The picture `bmp` drawn into the window's pixmap (left empty where the
// server makes no image).
void draw_frozen(const AreaWindow& aw, const Bitmap24& bmp) {
    Display* dpy = aw.dpy;
    const int scr = DefaultScreen(dpy);
    XImage* img =
        XCreateImage(dpy, DefaultVisual(dpy, scr), unsigned(DefaultDepth(dpy, scr)), ZPixmap, 0,
                     nullptr, unsigned(bmp.width), unsigned(bmp.height), 32, 0);
    if (!img) return;
    // Allocated with malloc because XDestroyImage frees this buffer together with the image.
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(bmp.height)));
    const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask),
              bs = shift_of(img->blue_mask);
    for (int y = 0; y < bmp.height; ++y)
        for (int x = 0; x < bmp.width; ++x) {
            const uint8_t* p = bmp.at(x, y);
            using ulong = unsigned long;
            XPutPixel(img, x, y, (ulong(p[0]) << rs) | (ulong(p[1]) << gs) | (ulong(p[2]) << bs));
        }
    XPutImage(dpy, aw.pix, aw.copy, img, 0, 0, 0, 0, unsigned(bmp.width), unsigned(bmp.height));
    XDestroyImage(img);
}

// The rubber band: dash-dot-dot in blue, drawn by exclusive-or so that
// drawing it twice restores the picture.
GC rubber_band(Display* dpy, Window w) {
    XGCValues v{};
    v.function = GXxor;
    // Exclusive-or with 0x0000FF flips the low eight bits: 0x1F4E99 turns into 0x1F4E66, and a
    // second pass turns it back.
    v.foreground = 0x0000FF;
    v.line_width = 1;
    v.line_style = LineOnOffDash;
    GC band = XCreateGC(dpy, w, GCFunction | GCForeground | GCLineWidth | GCLineStyle, &v);
    const char dashes[] = {6, 2, 2, 2, 2, 2};
    XSetDashes(dpy, band, 0, dashes, 6);
    return band;
}

// The order matters: the pixmap and both contexts are created for the window, and draw_frozen uses
// pix and copy. The picture is in the pixmap before the window is shown, so the first Expose can
// copy it.
AreaWindow open_area_window(Display* dpy, const Monitor& m, const Bitmap24& bmp) {
    AreaWindow aw{dpy, 0, XCreateFontCursor(dpy, XC_crosshair), 0, nullptr, nullptr};
    aw.w = area_window(dpy, m, aw.cursor);
    aw.pix = XCreatePixmap(dpy, aw.w, unsigned(m.width), unsigned(m.height),
                           unsigned(DefaultDepth(dpy, DefaultScreen(dpy))));
    aw.copy = XCreateGC(dpy, aw.w, 0, nullptr);
    draw_frozen(aw, bmp);
    aw.band = rubber_band(dpy, aw.w);
    return aw;
}

// Shown, with pointer and keyboard grabbed (the pointer tried for a while:
// another client may still hold it).
void show_and_grab(const AreaWindow& aw) {
    // X refuses a grab on a window that is not viewable, so the map request is sent and synced
    // before the first try.
    XMapRaised(aw.dpy, aw.w);
    XSync(aw.dpy, False);
    for (int i = 0; i < 100; ++i) {
        // With owner_events False, positions arrive relative to this window and can be used
        // directly in the picture. Each failed try is followed by one round trip to the server;
        // after 100 tries the code goes on without the pointer grab.
        if (XGrabPointer(aw.dpy, aw.w, False,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, aw.cursor, CurrentTime) == GrabSuccess)
            break;
        XSync(aw.dpy, False);
    }
    XGrabKeyboard(aw.dpy, aw.w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
}

// The modal form's own loop until it closes: a drag marks an area (given
// to `onArea` when large enough), Escape calls `onEsc`.
void select_area(const AreaWindow& aw, const Bitmap24& bmp,
                 const std::function<void(const Bitmap24&)>& onArea,
                 const std::function<void()>& onEsc) {
    Display* dpy = aw.dpy;
    bool doSelect = false, open = true;
    int selX = 0, selY = 0, selX1 = 0, selY1 = 0;
    // Xlib wants the upper left corner and a positive size whichever way the user drags: from
    // (300, 200) to (100, 50), the band is drawn at (100, 50), 200 wide and 150 high.
    auto rect = [&] {
        XDrawRectangle(dpy, aw.w, aw.band, std::min(selX, selX1), std::min(selY, selY1),
                       unsigned(std::abs(selX1 - selX)), unsigned(std::abs(selY1 - selY)));
    };
    while (open) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
            case Expose:
                if (ev.xexpose.window == aw.w)
                    XCopyArea(dpy, aw.pix, aw.w, aw.copy, ev.xexpose.x, ev.xexpose.y,
                              unsigned(ev.xexpose.width), unsigned(ev.xexpose.height), ev.xexpose.x,
                              ev.xexpose.y);
                break;
            case ButtonPress:
                doSelect = true;
                selX = selX1 = ev.xbutton.x;
                selY = selY1 = ev.xbutton.y;
                break;
            case MotionNotify:
                if (!doSelect || !(ev.xmotion.state & Button1Mask)) break;
                // The first call removes the outline by drawing it again at the old corner, the
                // second draws it at the new one. The corner must therefore not change without a
                // call on each side.
                rect();
                selX1 = ev.xmotion.x;
                selY1 = ev.xmotion.y;
                rect();
                break;
            case ButtonRelease: {
                if (!doSelect) break;
                rect();
                const Area area = NormalizeArea(selX, selY, ev.xbutton.x, ev.xbutton.y);
                doSelect = false;
                XFlush(dpy);
                // An area that is not large enough closes the form too, with neither callback
                // called. onArea runs while the window and the grabs are still in place.
                if (area.LargeEnough())
                    onArea(bmp.Cut(area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0));
                open = false;
                break;
            }
            case KeyRelease:
            case KeyPress:
                if (XLookupKeysym(&ev.xkey, 0) == XK_Escape) {
                    onEsc();
                    open = false;
                }
                break;
            default: break;
        }
    }
}

// Undoes open_area_window and show_and_grab. The final sync waits for the server, so the window is
// gone when FullScreen returns.
void close_area_window(const AreaWindow& aw) {
    XUngrabPointer(aw.dpy, CurrentTime);
    XUngrabKeyboard(aw.dpy, CurrentTime);
    XFreeGC(aw.dpy, aw.band);
    XFreeGC(aw.dpy, aw.copy);
    XFreePixmap(aw.dpy, aw.pix);
    XDestroyWindow(aw.dpy, aw.w);
    XFreeCursor(aw.dpy, aw.cursor);
    XSync(aw.dpy, False);
}

}  // namespace

void X11Capture::FullScreen(const Bitmap24& bmp, int monitor,
                            const std::function<void(const Bitmap24&)>& onArea,
                            const std::function<void()>& onEsc) {
    // FullScreen blocks until the selection ends. bmp has to be the picture of this same monitor:
    // window and pixmap take their size from the monitor, while the cut-out is taken from bmp. If
    // the index is no longer in the list, neither callback is called.
    const auto monitors = Monitors();
    if (monitor < 0 || monitor >= int(monitors.size())) {
        Fail(u"FullScreen");
        return;
    }
    const AreaWindow aw = open_area_window(dpy_, monitors[size_t(monitor)], bmp);
    show_and_grab(aw);
    select_area(aw, bmp, onArea, onEsc);
    close_area_window(aw);
}

void X11Capture::ShowMessage(const std::u16string& text) {
    const int scr = DefaultScreen(dpy_);
    const int width = 460, height = 110;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xF0F0F0;
    a.border_pixel = 0x808080;
    a.event_mask = ExposureMask | ButtonPressMask | KeyPressMask;
    const Window w = XCreateWindow(
        dpy_, DefaultRootWindow(dpy_), (DisplayWidth(dpy_, scr) - width) / 2,
        (DisplayHeight(dpy_, scr) - height) / 2, width, height, 1, CopyFromParent, InputOutput,
        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
    XStoreName(dpy_, w, "SeekDesk36");
    XftFont* font = XftFontOpenName(dpy_, scr, "DejaVu Sans-9");
    XftColor fg;
    XftColorAllocName(dpy_, DefaultVisual(dpy_, scr), DefaultColormap(dpy_, scr), "black", &fg);
    XMapRaised(dpy_, w);
    // The window manager gives an override-redirect window no focus, so the keys arrive only
    // through the grab.
    XGrabKeyboard(dpy_, w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    // the OK button: a frame in the lower middle
    const int bx = width / 2 - 40, by = height - 36, bw = 80, bh = 26;
    for (bool open = true; open;) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == Expose && ev.xexpose.count == 0 && font) {
            XftDraw* d =
                XftDrawCreate(dpy_, w, DefaultVisual(dpy_, scr), DefaultColormap(dpy_, scr));
            int y = 12;
            size_t start = 0;
            // i runs one past the last character so that a last line without a line end is drawn
            // too. For "ab\ncd", i = 2 draws "ab" and sets start to 3, and i = 5 draws "cd".
            for (size_t i = 0; i <= text.size(); ++i)
                if (i == text.size() || text[i] == u'\r' || text[i] == u'\n') {
                    const std::string line = kvq::Utf16ToUtf8(text.substr(start, i - start));
                    XftDrawStringUtf8(d, &fg, font, 12, y + font->ascent,
                                      reinterpret_cast<const FcChar8*>(line.data()),
                                      int(line.size()));
                    y += font->height + 2;
                    start = i + 1;
                }
            GC gc = XCreateGC(dpy_, w, 0, nullptr);
            XDrawRectangle(dpy_, w, gc, bx, by, bw, bh);
            XFreeGC(dpy_, gc);
            XftDrawStringUtf8(d, &fg, font, bx + 30, by + (bh - font->height) / 2 + font->ascent,
                              reinterpret_cast<const FcChar8*>("OK"), 2);
            XftDrawDestroy(d);
        } else if (ev.type == ButtonPress && ev.xbutton.window == w) {
            // With bx = 190 and by = 74, the button covers x 190 to 269 and y 74 to 99. A press
            // elsewhere in the window leaves the message open.
            open = !(ev.xbutton.x >= bx && ev.xbutton.x < bx + bw && ev.xbutton.y >= by &&
                     ev.xbutton.y < by + bh);
        } else if (ev.type == KeyPress) {
            const KeySym k = XLookupKeysym(&ev.xkey, 0);
            open = !(k == XK_Return || k == XK_KP_Enter || k == XK_Escape || k == XK_space);
        }
    }
    XUngrabKeyboard(dpy_, CurrentTime);
    XftColorFree(dpy_, DefaultVisual(dpy_, scr), DefaultColormap(dpy_, scr), &fg);
    if (font) XftFontClose(dpy_, font);
    XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
}

}  // namespace seekdesk::x11
