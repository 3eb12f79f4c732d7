/*
 * Keeps an icon window docked in the desktop's system tray, with a tooltip, a popup menu and a
 * fallback alert window, all drawn by hand with Xlib and Xft. X events come in through
 * HandleEvents and are sorted by window in Handle; drawing is repeated from stored members on each
 * Expose. A window member of 0 means that the window does not exist. Clicks that lead to longer
 * work are posted to the event loop, while OnPopup and OnKey are called directly. Docking is
 * repeated whenever a new tray announces itself.
 */
#include "tray.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kvq/text.h"
#include "notify.h"

// After our own headers, as in tray.h.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace seekdesk::x11 {

namespace {

constexpr int kIconSize = 22;
// Row height for both drawing and hit testing: DrawMenu and the ButtonPress case in Handle must
// use the same value.
constexpr int kItemHeight = 22;
constexpr long kDockRequest = 0;  // SYSTEM_TRAY_REQUEST_DOCK
// Compared with the server's event times, which count milliseconds.
constexpr Time kDoubleClickMs = 400;

}  // namespace

X11Tray::X11Tray(Display* dpy, EventLoop& loop)
    : dpy_(dpy),
      loop_(loop),
      screen_(DefaultScreen(dpy)),
      root_(RootWindow(dpy, screen_)),
      blink_(loop.AddTimer(500,
                           [this] {
                               blinkShown_ = !blinkShown_;
                               DrawIcon();
                           })),
      alertTimer_(loop.AddTimer(5000, [this] { CloseAlert(); })) {
    // For screen 0 this is _NET_SYSTEM_TRAY_S0. The tray is whichever window owns the selection of
    // that name.
    const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_);
    trayAtom_ = XInternAtom(dpy_, sel.c_str(), False);
    opcodeAtom_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    managerAtom_ = XInternAtom(dpy_, "MANAGER", False);
    xembedInfoAtom_ = XInternAtom(dpy_, "_XEMBED_INFO", False);
    // a tray that starts later announces itself to the root window
    XSelectInput(dpy_, root_, StructureNotifyMask);
    XSetWindowAttributes a{};
    a.background_pixel = 0xE8E8E8;
    a.event_mask =
        ExposureMask | ButtonPressMask | EnterWindowMask | LeaveWindowMask | StructureNotifyMask;
    // The icon is not mapped here; the tray embeds and maps it, guided by the _XEMBED_INFO
    // property set below.
    icon_ = XCreateWindow(dpy_, root_, 0, 0, kIconSize, kIconSize, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &a);
    XStoreName(dpy_, icon_, "SeekDesk36");
    XClassHint cls{const_cast<char*>("seekdesk"), const_cast<char*>("SeekDesk")};
    XSetClassHint(dpy_, icon_, &cls);
    // An array of long, because Xlib takes format-32 data in that type whatever its size.
    const long info[2] = {0, 1};  // version 0, mapped
    XChangeProperty(dpy_, icon_, xembedInfoAtom_, xembedInfoAtom_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.base_width = kIconSize;
    hints.min_height = hints.base_height = kIconSize;
    XSetWMNormalHints(dpy_, icon_, &hints);
    // Either font may be null if it cannot be opened, so it is tested before use; Text falls back
    // from the bold font to the normal one.
    font_ = XftFontOpenName(dpy_, screen_, "DejaVu Sans-9");
    bold_ = XftFontOpenName(dpy_, screen_, "DejaVu Sans-9:bold");
    Visual* vis = DefaultVisual(dpy_, screen_);
    Colormap cmap = DefaultColormap(dpy_, screen_);
    XftColorAllocName(dpy_, vis, cmap, "black", &fg_);
    XftColorAllocName(dpy_, vis, cmap, "gray45", &fgDim_);
}

X11Tray::~X11Tray() {
    Visual* vis = DefaultVisual(dpy_, screen_);
    Colormap cmap = DefaultColormap(dpy_, screen_);
    XftColorFree(dpy_, vis, cmap, &fg_);
    XftColorFree(dpy_, vis, cmap, &fgDim_);
    if (font_) XftFontClose(dpy_, font_);
    if (bold_) XftFontClose(dpy_, bold_);
    for (Window w : {menuWin_, tip_, icon_, alert_})
        if (w) XDestroyWindow(dpy_, w);
    XFlush(dpy_);
}

void X11Tray::Show() { Dock(); }

// Runs from Show and again for each announcement of a tray. Without a tray it warns at most once
// and returns; the MANAGER message then brings it back here.
void X11Tray::Dock() {
    manager_ = XGetSelectionOwner(dpy_, trayAtom_);
    if (!manager_) {
        if (!warned_ && OnWarning)
            OnWarning(
                u"Kein Infobereich (System Tray) gefunden; das Symbol erscheint, sobald einer "
                u"startet");
        warned_ = true;
        return;
    }
    // learn when the tray goes away, to dock again into the next one
    XSelectInput(dpy_, manager_, StructureNotifyMask);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = manager_;
    ev.xclient.message_type = opcodeAtom_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kDockRequest;
    ev.xclient.data.l[2] = long(icon_);
    // With an empty event mask, the message goes to the client that created the manager window,
    // whatever that client has selected.
    XSendEvent(dpy_, manager_, False, NoEventMask, &ev);
    XFlush(dpy_);
}

// While the icon blinks, the index is only stored; DrawIcon shows it once blinking is switched
// off.
void X11Tray::SetImageIndex(int index) {
    image_ = index;
    blinkShown_ = false;
    DrawIcon();
}

void X11Tray::SetAnimate(bool on) {
    // A repeated call with the same state must not disturb the running blink, so it leaves phase
    // and timer alone.
    if (on == blink_.Enabled()) return;
    blink_.SetEnabled(on);
    blinkShown_ = false;
    DrawIcon();
}

// Only stored: ShowTip measures the text when the pointer next enters the icon.
void X11Tray::SetHint(const std::u16string& hint) { hint_ = hint; }

void X11Tray::SetMenu(std::vector<MenuEntry> entries) {
    menu_ = std::move(entries);
    if (menuWin_) DrawMenu();
}

// Reads the keyboard state at this moment, independent of any event being handled.
bool X11Tray::ControlAndShiftDown() {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    auto down = [&](KeySym sym) {
        const KeyCode kc = XKeysymToKeycode(dpy_, sym);
        // The map holds one bit per keycode, 256 in 32 bytes: keycode 37 is bit 5 of byte 4.
        // Keycode 0 means that the layout has no such key.
        return kc && (keys[kc / 8] & (1 << (kc % 8)));
    };
    return (down(XK_Control_L) || down(XK_Control_R)) && (down(XK_Shift_L) || down(XK_Shift_R));
}

void X11Tray::DrawIcon() {
    if (!icon_) return;
    // image 0 "seekdesk": a magnifier outline; image 1 "seekdesk_filled": filled
    const int shown = blink_.Enabled() ? (blinkShown_ ? 1 : 0) : image_;
    GC gc = XCreateGC(dpy_, icon_, 0, nullptr);
    XSetForeground(dpy_, gc, 0xE8E8E8);
    XFillRectangle(dpy_, icon_, gc, 0, 0, kIconSize, kIconSize);
    XSetLineAttributes(dpy_, gc, 2, LineSolid, CapRound, JoinRound);
    XSetForeground(dpy_, gc, shown == 1 ? 0xE07000 : 0x1F4E99);
    // Xlib counts angles in 64ths of a degree, so 360 * 64 is a full circle. The filling is drawn
    // before the outline, which then lies on top.
    if (shown == 1) XFillArc(dpy_, icon_, gc, 3, 3, 12, 12, 0, 360 * 64);
    XDrawArc(dpy_, icon_, gc, 3, 3, 12, 12, 0, 360 * 64);
    XDrawLine(dpy_, icon_, gc, 14, 14, 19, 19);
    XFreeGC(dpy_, gc);
    XFlush(dpy_);
}

// Returns an unmapped window at (0, 0), which the caller has to move, map and later destroy.
// Override-redirect keeps the window manager from placing or framing it.
Window X11Tray::MakePopup(int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xFFFFF0;
    a.border_pixel = 0x808080;
    a.event_mask = ExposureMask | ButtonPressMask | KeyPressMask;
    return XCreateWindow(dpy_, root_, 0, 0, w, h, 1, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
}

void X11Tray::Text(XftDraw* draw, int x, int y, const std::u16string& text, XftFont* font) {
    if (!font) font = font_;
    if (!font) return;
    const std::string utf8 = kvq::Utf16ToUtf8(text);
    // y is the top of the line, while Xft expects the baseline, which lies lower by the font's
    // ascent.
    XftDrawStringUtf8(draw, &fg_, font, x, y + font->ascent,
                      reinterpret_cast<const FcChar8*>(utf8.data()), int(utf8.size()));
}

// The notification service comes first; the own window is used only if that shows nothing. Closing
// the previous alert leaves at most one window and stops its timer, so the new one gets its full
// time.
void X11Tray::ShowAlert(const std::u16string& caption, const std::u16string& text) {
    if (DesktopNotify(caption, text)) return;
    CloseAlert();
    // Kept as members because the text is drawn later, when the Expose event arrives.
    alertCaption_ = caption;
    alertText_ = text;
    int w = 320;
    for (const auto& [f, t] : {std::pair{bold_, &caption}, std::pair{font_, &text}})
        if (f) {
            XGlyphInfo gi;
            const std::string utf8 = kvq::Utf16ToUtf8(*t);
            XftTextExtentsUtf8(dpy_, f, reinterpret_cast<const FcChar8*>(utf8.data()),
                               int(utf8.size()), &gi);
            w = std::max(w, gi.xOff + 24);
        }
    const int h = 2 * kItemHeight + 24;
    alert_ = MakePopup(w, h);
    const std::string title = kvq::Utf16ToUtf8(caption);
    Xutf8SetWMProperties(dpy_, alert_, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr,
                         nullptr);
    // Lower right corner: on a 1920 by 1080 screen, a window of 320 by 68 goes to (1584, 964).
    XMoveWindow(dpy_, alert_, DisplayWidth(dpy_, screen_) - w - 16,
                DisplayHeight(dpy_, screen_) - h - 48);
    XMapRaised(dpy_, alert_);
    XFlush(dpy_);
    alertTimer_.SetEnabled(true);  // shown for 5 seconds from now
}

void X11Tray::DrawAlert() {
    XftDraw* draw =
        XftDrawCreate(dpy_, alert_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_));
    Text(draw, 12, 10, alertCaption_, bold_);
    Text(draw, 12, 10 + kItemHeight + 4, alertText_);
    XftDrawDestroy(draw);
}

void X11Tray::CloseAlert() {
    alertTimer_.SetEnabled(false);
    if (alert_) XDestroyWindow(dpy_, alert_);
    alert_ = 0;
    XFlush(dpy_);
}

void X11Tray::ShowTip(bool on) {
    // Hiding only unmaps the window. It is replaced at the next showing, because its width depends
    // on the hint.
    if (!on || hint_.empty()) {
        if (tip_) XUnmapWindow(dpy_, tip_);
        XFlush(dpy_);
        return;
    }
    int rx, ry, wx, wy;
    unsigned mask;
    Window r, c;
    XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
    int w = 200;
    if (font_) {
        XGlyphInfo gi;
        const std::string utf8 = kvq::Utf16ToUtf8(hint_);
        XftTextExtentsUtf8(dpy_, font_, reinterpret_cast<const FcChar8*>(utf8.data()),
                           int(utf8.size()), &gi);
        w = gi.xOff + 8;
    }
    if (tip_) XDestroyWindow(dpy_, tip_);
    tip_ = MakePopup(w, kItemHeight);
    // The offset keeps the tip from opening under the pointer, where it would cause a LeaveNotify
    // on the icon and hide itself again.
    XMoveWindow(dpy_, tip_, rx + 12, ry + 16);
    XMapRaised(dpy_, tip_);
    XFlush(dpy_);
}

// Measures the current entries, so they must be set before the call; Handle runs OnPopup first for
// this.
void X11Tray::OpenMenu(int x, int y) {
    CloseMenu();
    menuW_ = 160;
    if (font_)
        for (const auto& item : menu_) {
            XGlyphInfo gi;
            const std::string utf8 = kvq::Utf16ToUtf8(item.caption);
            XftTextExtentsUtf8(dpy_, font_, reinterpret_cast<const FcChar8*>(utf8.data()),
                               int(utf8.size()), &gi);
            menuW_ = std::max(menuW_, gi.xOff + 24);
        }
    const int h = int(menu_.size()) * kItemHeight;
    // keep the menu on the screen
    const int sw = DisplayWidth(dpy_, screen_), sh = DisplayHeight(dpy_, screen_);
    // With a screen width of 1920 and a menu width of 160, x = 1900 moves back to 1758.
    if (x + menuW_ > sw) x = sw - menuW_ - 2;
    if (y + h > sh) y = sh - h - 2;
    menuWin_ = MakePopup(menuW_, h);
    XStoreName(dpy_, menuWin_, "SeekDesk36 Menu");
    XMoveWindow(dpy_, menuWin_, x, y);
    XMapRaised(dpy_, menuWin_);
    // The grabs below need a viewable window, so the mapping has to reach the server first.
    XSync(dpy_, False);
    // a click elsewhere closes the menu
    XGrabPointer(dpy_, menuWin_, True, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                 CurrentTime);
    XGrabKeyboard(dpy_, menuWin_, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    DrawMenu();
}

// Resetting menuWin_ to 0 is what sends later clicks in Handle back to the icon branch.
void X11Tray::CloseMenu() {
    if (!menuWin_) return;
    XUngrabPointer(dpy_, CurrentTime);
    XUngrabKeyboard(dpy_, CurrentTime);
    XDestroyWindow(dpy_, menuWin_);
    menuWin_ = 0;
    XFlush(dpy_);
}

void X11Tray::DrawMenu() {
    if (!menuWin_) return;
    XftDraw* draw =
        XftDrawCreate(dpy_, menuWin_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_));
    XClearWindow(dpy_, menuWin_);
    for (size_t i = 0; i < menu_.size(); ++i) {
        if (!font_) break;
        const std::string utf8 =
            kvq::Utf16ToUtf8((menu_[i].checked ? u"\u2713 " : u"") + menu_[i].caption);
        // An entry without an action is a caption: drawn dimmed here and not clickable in Handle.
        XftDrawStringUtf8(draw, menu_[i].action ? &fg_ : &fgDim_, font_, 12,
                          int(i) * kItemHeight + (kItemHeight - font_->height) / 2 + font_->ascent,
                          reinterpret_cast<const FcChar8*>(utf8.data()), int(utf8.size()));
    }
    XftDrawDestroy(draw);
    XFlush(dpy_);
}

void X11Tray::HandleEvents() {
    // XPending also flushes pending output and does not block, so the loop ends as soon as the
    // queue is empty.
    while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        Handle(ev);
    }
}

void X11Tray::Handle(XEvent& ev) {
    switch (ev.type) {
        case Expose:
            // Waits for the last Expose of a run, since each window is redrawn as a whole.
            if (ev.xexpose.count != 0) break;
            if (ev.xexpose.window == icon_) DrawIcon();
            if (ev.xexpose.window == menuWin_) DrawMenu();
            if (ev.xexpose.window == alert_ && alert_) DrawAlert();
            if (ev.xexpose.window == tip_ && tip_) {
                XftDraw* draw = XftDrawCreate(dpy_, tip_, DefaultVisual(dpy_, screen_),
                                              DefaultColormap(dpy_, screen_));
                Text(draw, 4, (kItemHeight - (font_ ? font_->height : 0)) / 2, hint_);
                XftDrawDestroy(draw);
            }
            break;
        case EnterNotify:
            if (ev.xcrossing.window == icon_) ShowTip(true);
            break;
        case LeaveNotify:
            if (ev.xcrossing.window == icon_) ShowTip(false);
            break;
        case ButtonPress:
            if (menuWin_) {
                const XButtonEvent& b = ev.xbutton;
                // Because of the grab, clicks on other programs are also reported to menuWin_,
                // with positions outside it. The bounds are therefore checked as well as the
                // window, which also keeps the index below in range.
                const bool inside = b.window == menuWin_ && b.x >= 0 && b.y >= 0 && b.x < menuW_ &&
                                    b.y < int(menu_.size()) * kItemHeight;
                std::function<void()> action;
                // At 22 pixels a row, y = 50 gives entry 2. The action is copied, so it no longer
                // depends on menu_ when it runs later.
                if (inside) action = menu_[size_t(b.y / kItemHeight)].action;
                if (inside && !action) break;  // a caption: the menu stays
                CloseMenu();
                // outside the event handling, so the action may run the loop
                if (action) loop_.Post(action);
                break;
            }
            if (ev.xbutton.window != icon_) break;
            ShowTip(false);
            if (ev.xbutton.button == Button1) {
                // Clicks at 10000 and 10300 are 300 ms apart and make a double click. lastClick_
                // then returns to 0, meaning no first click, so a third click starts a new pair.
                if (lastClick_ && ev.xbutton.time - lastClick_ <= kDoubleClickMs) {
                    lastClick_ = 0;
                    if (OnDblClick) loop_.Post(OnDblClick);
                } else {
                    lastClick_ = ev.xbutton.time;
                }
            } else if (ev.xbutton.button == Button3) {
                if (OnPopup) OnPopup();
                OpenMenu(ev.xbutton.x_root, ev.xbutton.y_root);
            }
            break;
        case KeyPress:
            // Keys for the open menu stay here and only Escape acts. Other key presses, such as
            // grabbed hotkeys on the root window, go to OnKey.
            if (menuWin_ && ev.xkey.window == menuWin_) {
                if (XLookupKeysym(&ev.xkey, 0) == XK_Escape) CloseMenu();
            } else if (OnKey) {
                OnKey(ev.xkey);
            }
            break;
        case ClientMessage:
            // MANAGER messages announce owners of other selections too, so the selection atom in
            // l[1] has to be this screen's tray.
            if (ev.xclient.message_type == managerAtom_ && Atom(ev.xclient.data.l[1]) == trayAtom_)
                Dock();
            break;
        case DestroyNotify:
            // Only forgets the old tray; docking again waits for the next one to announce itself.
            if (manager_ && ev.xdestroywindow.window == manager_) manager_ = 0;
            break;
        default: break;
    }
}

}  // namespace seekdesk::x11
