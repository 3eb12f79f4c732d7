// Freezing a monitor and marking an area on it: the monitors (RandR), the
// copy of one monitor, the selection window over it, and a small message
// window.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The whole form first: its headers must come before Xlib's macros.
#include "seekdesk/frame.h"

// After our own headers: Xlib's macros clash with names there.
#include <X11/Xlib.h>

namespace seekdesk::x11 {

struct Monitor {
    int x, y, width, height;
};

// The monitors from RandR, the copy of the root window over one of them,
// an override-redirect window with the frozen picture (pointer and keyboard
// grabbed while it stands) and a small message window.
class X11Capture : public CapturePort {
public:
    explicit X11Capture(Display* dpy) : dpy_(dpy) {}
    std::vector<Monitor> Monitors() const;
    int MonitorUnderPointer() override;
    double Dpi() override;
    bool TakeScreenshot(Bitmap24& bmp, int monitor) override;
    void FullScreen(const Bitmap24& bmp, int monitor,
                    const std::function<void(const Bitmap24&)>& onArea,
                    const std::function<void()>& onEsc) override;
    void ShowMessage(const std::u16string& text) override;
    // Where failures are logged (none: not logged).
    kvq::TkvqLog* Log = nullptr;

private:
    void Fail(std::u16string_view text);
    Display* dpy_;
};

}  // namespace seekdesk::x11
