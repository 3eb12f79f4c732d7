// The tray icon on an X11 desktop: docked into the freedesktop system tray
// (XEmbed), two images, blinking, a tooltip and a small pop-up menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "seekdesk/frame.h"
#include "seekdesk/loop.h"

// After our own headers: Xlib's macros (None, Bool, Status) clash with names there.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

namespace seekdesk::x11 {

class X11Tray : public TrayPort {
public:
    X11Tray(Display* dpy, EventLoop& loop);
    ~X11Tray() override;

    void SetImageIndex(int index) override;
    void SetAnimate(bool on) override;
    void SetHint(const std::u16string& hint) override;
    bool ControlAndShiftDown() override;

    void SetMenu(std::vector<MenuEntry> entries) override;
    // A desktop notification when a service answers, else a small window of
    // ours at the lower right for 5 seconds (a new alert replaces it).
    void ShowAlert(const std::u16string& caption, const std::u16string& text) override;
    // Docks into the tray, or waits for one to appear.
    void Show();
    // Handles every event Xlib holds.
    void HandleEvents();

    std::function<void()> OnDblClick;
    std::function<void()> OnPopup;
    std::function<void(const std::u16string&)> OnWarning;
    // Key presses of the grabbed hotkeys.
    std::function<void(const XKeyEvent&)> OnKey;

private:
    void Dock();
    void DrawIcon();
    void ShowTip(bool on);
    void OpenMenu(int x, int y);
    void CloseMenu();
    void DrawMenu();
    void Handle(XEvent& ev);
    Window MakePopup(int w, int h);
    void Text(XftDraw* draw, int x, int y, const std::u16string& text, XftFont* font = nullptr);
    void DrawAlert();
    void CloseAlert();

    Display* dpy_;
    EventLoop& loop_;
    int screen_;
    Window root_, icon_ = 0, tip_ = 0, menuWin_ = 0, manager_ = 0;
    Atom trayAtom_, opcodeAtom_, managerAtom_, xembedInfoAtom_;
    XftFont* font_ = nullptr;
    XftColor fg_{}, fgDim_{};
    int image_ = -1;
    bool blinkShown_ = false;
    Timer& blink_;
    std::u16string hint_;
    std::vector<MenuEntry> menu_;
    int menuW_ = 0;
    Time lastClick_ = 0;
    bool warned_ = false;
    Window alert_ = 0;
    XftFont* bold_ = nullptr;
    std::u16string alertCaption_, alertText_;
    Timer& alertTimer_;
};

}  // namespace seekdesk::x11
