#include "seekdesk/frame.h"

#include <cstdlib>

#include "kvq/common_utils.h"
#include "kvq/text.h"

namespace seekdesk {

TSingleInst::TSingleInst(std::string className)
    : className_(std::move(className)), restoreMsg_(kvq::RegisterBusMessage(kRestoreMessage)) {}

bool TSingleInst::CanStartApp(const Items& args) {
    // two starts at the same moment: the second waits until the first serves
    kvq::BusStartLock lock(className_);
    if (kvq::BusFind(className_)) {
        bool handed = true;
        if (!args.empty()) {
            kvq::BusMessage m;
            m.msg = kvq::WM_COPYDATA;
            m.dwData = kCopyDataTag;
            m.data = EncodeCopyData(args);
            handed = kvq::BusSend(className_, m) == 1;
        }
        if (handed) {
            kvq::BusMessage restore;
            restore.msg = restoreMsg_;
            kvq::BusSend(className_, restore);
            return false;
        }
    }
    server_.Listen(className_);
    return true;
}

int64_t TSingleInst::ReceiveParameters(const kvq::BusMessage& m) {
    if (m.dwData != kCopyDataTag) return 0;
    if (OnProcessParam)
        for (const auto& item : DecodeCopyData(m.data)) OnProcessParam(item);
    return 1;
}

void HandOverCommandLine(const Items& args, ViewerPort& viewer) {
    try {
        const std::u16string text = HandOverText(args);
        if (!text.empty()) StartViewerWithParameters(nullptr, u"SeekDesk36", text, viewer);
    } catch (...) {
    }
}

MainForm::MainForm(EventLoop& loop, TrayPort& tray, ViewerPort& viewer, Items args,
                   kvq::LogOptions logOptions)
    : Timer1(loop.AddTimer(180000, [] {})),
      tim_connect(loop.AddTimer(300000, [] {})),
      tim_5min(loop.AddTimer(300000, [] {})),
      loop_(loop),
      tray_(tray),
      viewer_(viewer),
      args_(std::move(args)),
      logOptions_(std::move(logOptions)) {}

MainForm::~MainForm() = default;

void MainForm::FormCreate() {
    kvq::TKvData& kv = kvq::KvData();
    kv.LogPath = kv.EnvTemp;
    bShowalert = false;
    velkornLog_ = std::make_unique<kvq::TkvqLog>(logOptions_);
    std::u16string dir = kv.LogPath;
    if (!dir.empty() && dir.back() != u'/') dir += u'/';
    velkornLog_->Init(dir, u"", 0, u"SeekDesk36", false);
    velkornLog_->Info(0, u"SeekDesk gestartet version:" + GetFileVersionText(), kFormClass);
    tray_.SetAnimate(false);
    tray_.SetImageIndex(0);
    tim_5min.SetEnabled(false);
    FSearchObj = std::make_unique<kvq::TkvqSearch>();
}

void MainForm::FormShow() {
    velkornLog_->DebugBegin(5, u"FormShow", kFormClass);
    try {
        fbtakescreenshot = false;
        fbconnecting = false;
        kvq::KvData().LogOn = false;
        const ShowArgs show = WalkShowArgs(args_);
        if (show.intervalSet) Timer1.SetInterval(show.intervalMs);
        if (show.logOn) kvq::KvData().LogOn = true;
    } catch (...) {
        velkornLog_->Exception(0, u"FormShow", kFormClass);
    }
    velkornLog_->DebugEnd(5, u"FormShow", kFormClass);
}

int64_t MainForm::WndProc(const kvq::BusMessage& m, TSingleInst& inst) {
    if (m.msg == WM_ENDSESSION) {
        // the session ends: no clean-up, as for a log-off
        if (m.wParam & 0xFFFF) std::_Exit(0);
        return 0;
    }
    if (m.msg == kvq::WM_COPYDATA) return inst.ReceiveParameters(m);
    if (m.msg == inst.EnsureRestoreMsg()) {
        RestoreApplication();
        return 0;
    }
    switch (m.msg) {
        case kMsgReset:
            OnMyMessage(m.wParam);
            break;
        case kMsgReconnect:
            OnReconnect();
            break;
        case kMsgHotKeyState:
            OnChangeHotKeyState(m.wParam);
            break;
        case kMsgReloadConfig:
            OnReloadConfig();
            break;
        default:
            break;
    }
    return 0;
}

void MainForm::OnMyMessage(uint64_t wParam) {
    try {
        if (wParam != 1) return;
        tray_.SetAnimate(false);
        tray_.SetImageIndex(0);
        tim_5min.SetEnabled(false);
    } catch (...) {
        velkornLog_->Exception(0, u"OnMyMessage", kFormClass);
    }
}

void MainForm::OnReconnect() {
    try {
        velkornLog_->Info(0, u"Tfrm_Main.OnReconnect", kFormClass);
    } catch (...) {
        velkornLog_->Exception(0, u"OnReconnect", kFormClass);
    }
}

void MainForm::OnChangeHotKeyState(uint64_t) {}

void MainForm::OnReloadConfig() {
    try {
        velkornLog_->Debug(0, u"OnReloadConfig", kFormClass);
    } catch (...) {
        velkornLog_->Exception(0, u"OnReloadConfig", kFormClass);
    }
}

void MainForm::RestoreApplication() {
    // no window to bring forward: the tray icon is all there is
    velkornLog_->Info(0, u"RestoreApplication", kFormClass);
}

void MainForm::MyExit() {
    try {
        Timer1.SetEnabled(false);
        tim_connect.SetEnabled(false);
        tim_5min.SetEnabled(false);
        loop_.Quit();
    } catch (...) {
        velkornLog_->Exception(0, u"MyExit", kFormClass);
    }
}

void MainForm::pum_MainPopup() {
    tray_.SetAnimate(false);
    tray_.SetImageIndex(0);
}

void MainForm::jtico_MainDblClick() {
    try {
        tray_.SetAnimate(false);
        tray_.SetImageIndex(0);
        loop_.ProcessMessages();
        StartViewerWithParameters(velkornLog_.get(), kFormClass, std::u16string_view(u" -W:"),
                                  viewer_);
    } catch (...) {
        velkornLog_->Exception(5, u"jtico_MainDblClick", kFormClass);
    }
}

void MainForm::Viewer1Click() {
    try {
        tray_.SetAnimate(false);
        loop_.ProcessMessages();
        const std::u16string param =
            tray_.ControlAndShiftDown() || kvq::KvData().LogOn ? u"-debug" : u"";
        const std::u16string cmd = ViewerPath();
        velkornLog_->Info(0,
                          u"Tfrm_Main.Viewer1Click lsCmd=\"" + cmd + u"\" lsParam=\"" + param +
                              u"\"",
                          kFormClass);
        const pid_t pid =
            SpawnProgram(cmd, param.empty() ? Items{} : Items{param}, kvq::KvData().ExeDir);
        if (pid > 0) ReapLater(pid);
    } catch (...) {
        velkornLog_->Exception(0, u"Viewer1Click", kFormClass);
    }
}

}  // namespace seekdesk
