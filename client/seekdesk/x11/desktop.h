// Global hotkeys as key grabs on the root window, and the look for the
// viewer's options window among the shown top-level windows.
#pragma once

#include "seekdesk/frame.h"

// After our own headers: Xlib's macros clash with names there.
#include <X11/Xlib.h>

namespace seekdesk::x11 {

class X11Desktop : public DesktopPort {
public:
    explicit X11Desktop(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {}
    bool Grab(const KeyCombo& combo) override;
    void Ungrab(const KeyCombo& combo) override;
    bool OptionsDialogOpen() override;
    // A synthetic key press and release (sent events, so no grab takes them),
    // to the focus window or, when the focus follows the pointer, to the
    // window under it.
    bool PostControlB() override;
    std::u16string ClipboardText() override;
    // Whether a key press is this combination (Caps Lock and Num Lock aside).
    bool Matches(const KeyCombo& combo, const XKeyEvent& ev) const;

private:
    unsigned NumLockMask() const;
    Display* dpy_;
    Window root_;
};

}  // namespace seekdesk::x11
