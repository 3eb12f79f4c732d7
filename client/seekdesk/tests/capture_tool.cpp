// Freezes the monitor under the pointer and waits for an area to be marked;
// the area goes through the form's OCR request.  Prints "frozen" once the
// picture stands, then "OCR:" and the form's OCR text, or "ESC" (Esc
// pressed, the text emptied).
// capture_tool FOLDER [PROFILE]: FOLDER stands for SeekDesk's folder (the
// profile files); without PROFILE the registry store's "Conn" names it.
#include <cstdio>
#include <string>

#include "capture.h"
#include "kvq/common_utils.h"
#include "kvq/text.h"

namespace {

struct NoTray : seekdesk::TrayPort {
    void SetImageIndex(int) override {}
    void SetAnimate(bool) override {}
    void SetHint(const std::u16string&) override {}
    bool ControlAndShiftDown() override { return false; }
    void SetMenu(std::vector<seekdesk::MenuEntry>) override {}
    void ShowAlert(const std::u16string&, const std::u16string&) override {}
};
struct NoViewer : seekdesk::ViewerPort {
    bool FindViewer() override { return false; }
    void SendRecord(const std::string&) override {}
    bool Start(const std::u16string&, const seekdesk::Items&) override { return false; }
};
struct NoDesktop : seekdesk::DesktopPort {
    bool Grab(const seekdesk::KeyCombo&) override { return false; }
    void Ungrab(const seekdesk::KeyCombo&) override {}
    bool OptionsDialogOpen() override { return false; }
    bool PostControlB() override { return false; }
    std::u16string ClipboardText() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    kvq::KvData().ExeDir = kvq::Utf8ToUtf16(argv[1]) + u"/";
    seekdesk::EventLoop loop;
    NoTray tray;
    NoViewer viewer;
    NoDesktop desktop;
    seekdesk::x11::X11Capture cap(dpy);
    auto db = seekdesk::MakeProfileDatabasePort(argv[1]);
    seekdesk::MainForm form(loop, tray, viewer, desktop, cap, *db, {});
    form.fProfil = argc == 3 ? kvq::Utf8ToUtf16(argv[2]) : u"";
    form.ocrReadTimeoutMs = 30000;
    seekdesk::Bitmap24 bmp;
    const int monitor = cap.MonitorUnderPointer();
    if (!cap.TakeScreenshot(bmp, monitor)) return 3;
    std::printf("frozen\n");
    std::fflush(stdout);
    std::string result = "NONE";
    cap.FullScreen(
        bmp, monitor,
        [&](const seekdesk::Bitmap24& area) {
            form.getocrtext(area);
            result = "OCR:" + kvq::Utf16ToUtf8(form.fsOCR);
        },
        [&] {
            form.fsOCR.clear();
            result = "ESC";
        });
    std::printf("%s\n", result.c_str());
    XCloseDisplay(dpy);
    return 0;
}
