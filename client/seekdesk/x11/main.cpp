// SeekDesk: the tray search program of a user's X11 session.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kvq/common_utils.h"
#include "kvq/text.h"
#include "capture.h"
#include "desktop.h"
#include "seekdesk/frame.h"
#include "tray.h"

namespace {

// _Exit runs no destructors or exit handlers, which could otherwise make requests on the dead
// connection.
int on_io_error(Display*) {
    // the X session is gone: end at once, as at the end of a session
    std::_Exit(0);
}

// Xlib's default handler would end the process on an error. With this one, a refused XGetImage
// simply returns null, which TakeScreenshot checks. X11Desktop::Grab replaces it for a moment.
int on_x_error(Display*, XErrorEvent*) {
    // a tray that vanished between two requests: nothing to do about it
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace seekdesk;
    Items args;
    for (int i = 1; i < argc; ++i) args.push_back(kvq::Utf8ToUtf16(argv[i]));

    const char* display = std::getenv("DISPLAY");
    Display* dpy = display && *display ? XOpenDisplay(nullptr) : nullptr;
    if (!dpy) {
        kvq::TkvqLog log(kvq::LogOptions::SeekDesk());
        log.Init(kvq::KvData().EnvTempPd, u"", 0, u"SeekDesk36", false);
        log.Error(0, u"SeekDesk braucht eine X11-Sitzung (DISPLAY)", kFormClass);
        std::fprintf(stderr, "seekdesk: no X11 session (DISPLAY)\n");
        return 1;
    }
    XSetIOErrorHandler(on_io_error);
    XSetErrorHandler(on_x_error);

    SystemViewerPort viewer;
    TSingleInst inst;
    if (!inst.CanStartApp(args)) {
        HandOverCommandLine(args, viewer);
        XCloseDisplay(dpy);
        return 0;
    }

    // Locals are destroyed in reverse order, so the form goes before the tray, the ports and the
    // loop it was given.
    EventLoop loop;
    x11::X11Tray tray(dpy, loop);
    x11::X11Desktop desktop(dpy);
    x11::X11Capture capture(dpy);
    const auto db = MakeProfileDatabasePort(kvq::Utf16ToUtf8(kvq::KvData().ExeDir));
    MainForm form(loop, tray, viewer, desktop, capture, *db, args);
    form.FormCreate();
    // Until this line X11Capture::Fail drops its messages. The log comes from the form, which
    // itself needs capture to be built.
    capture.Log = form.velkornLog();
    tray.OnDblClick = [&form] { form.jtico_MainDblClick(); };
    tray.OnPopup = [&form] { form.pum_MainPopup(); };
    tray.OnWarning = [&form](const std::u16string& text) {
        form.velkornLog()->Warning(0, text, kFormClass);
    };
    // Grabbed keys arrive as events on the root window, and the tray passes them on here. The
    // first active hotkey that matches wins.
    tray.OnKey = [&form, &desktop](const XKeyEvent& ev) {
        for (const auto& hk : form.fHotKeyArray) {
            const auto combo = hk->Combo();
            if (hk->Active() && combo && desktop.Matches(*combo, ev)) {
                form.japp_HKHotKey(hk->Tag);
                return;
            }
        }
    };
    if (inst.Server().Fd() >= 0)
        loop.Watch(inst.Server().Fd(), [&] {
            inst.Server().ServeOne([&](const kvq::BusMessage& m) { return form.WndProc(m, inst); });
        });
    loop.Watch(ConnectionNumber(dpy), [&tray] { tray.HandleEvents(); });
    // Waiting for a reply, Xlib may read events into its own queue, and the socket then stays
    // quiet although events are pending. Draining before each wait keeps them from lying there.
    loop.BeforeWait = [&tray] { tray.HandleEvents(); };

    HandOverCommandLine(args, viewer);
    // Comes after OnWarning is set, since docking may report a missing tray.
    tray.Show();
    form.FormShow();
    loop.Run();
    return 0;
}
