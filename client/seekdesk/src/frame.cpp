/*
 * Keeps a tray program to one running instance and turns its hotkeys, menu and incoming messages
 * into viewer starts, OCR requests and reconnects. A second start passes its arguments to the
 * running one, whose WndProc spreads messages over the handlers. FormCreate has to come before
 * FormShow, because it creates the log that later handlers use without a check; FormShow then
 * starts the connection thread. Hotkey settings lie in parallel arrays sharing one index, filled
 * together by LoadHotKeys and read by japp_HKHotKey. Tray texts depend on the language, so a
 * change of language rebuilds menu and hint.
 */
#include "seekdesk/frame.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kvq/common_methods.h"
#include "kvq/common_utils.h"
#include "kvq/registry.h"
#include "kvq/text.h"
#include "seekdesk/language.h"

namespace seekdesk {

TSingleInst::TSingleInst(std::string className)
    : className_(std::move(className)), restoreMsg_(kvq::RegisterBusMessage(kRestoreMessage)) {}

// False means a running instance has taken over and this process should end; true means this
// process now listens under className_ itself.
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
            // 1 is the answer ReceiveParameters gives for a known tag. With another answer the
            // arguments would be lost, so this process then carries on as the instance.
            handed = kvq::BusSend(className_, m) == 1;
        }
        if (handed) {
            kvq::BusMessage restore;
            restore.msg = restoreMsg_;
            kvq::BusSend(className_, restore);
            return false;
        }
    }
    // Still under the start lock, so a start waiting for it finds this listener with BusFind.
    server_.Listen(className_);
    return true;
}

int64_t TSingleInst::ReceiveParameters(const kvq::BusMessage& m) {
    // 0 tells the sender that the data was not taken. With the right tag the answer is 1 even when
    // no OnProcessParam is set.
    if (m.dwData != kCopyDataTag) return 0;
    if (OnProcessParam)
        for (const auto& item : DecodeCopyData(m.data)) OnProcessParam(item);
    return 1;
}

// Runs without a log, hence the nullptr, and lets no exception out. Arguments that yield an empty
// text start no viewer.
void HandOverCommandLine(const Items& args, ViewerPort& viewer) {
    try {
        const std::u16string text = HandOverText(args);
        if (!text.empty()) StartViewerWithParameters(nullptr, u"SeekDesk36", text, viewer);
    } catch (...) {
    }
}

// The intervals are in milliseconds: polling every 3 minutes (FormShow may change that), retry and
// repeated alert every 5. The timers are made from the parameter loop, as they stand ahead of
// loop_ in the list.
MainForm::MainForm(EventLoop& loop, TrayPort& tray, ViewerPort& viewer, DesktopPort& desktop,
                   CapturePort& capture, DatabasePort& db, Items args, kvq::LogOptions logOptions)
    : Timer1(loop.AddTimer(180000, [this] { Timer1Timer(); })),
      tim_connect(loop.AddTimer(300000, [this] { tim_connectTimer(); })),
      tim_5min(loop.AddTimer(300000, [this] { tim_5minTimer(); })),
      loop_(loop),
      tray_(tray),
      viewer_(viewer),
      desktop_(desktop),
      capture_(capture),
      db_(db),
      args_(std::move(args)),
      logOptions_(std::move(logOptions)) {}

MainForm::~MainForm() {
    // Set before the join, as the thread's loop ends on it. The join can last as long as the
    // attempt in progress, and is required: destroying a std::thread that is still joinable
    // terminates the program.
    ending_ = true;
    if (twvlcheck_.joinable()) twvlcheck_.join();
}

void MainForm::FormCreate() {
    // Comes before the log exists, which is why the language methods check velkornLog_ before they
    // use it.
    InitLanguage();
    kvq::TKvData& kv = kvq::KvData();
    kv.LogPath = kv.EnvTemp;
    bShowalert = false;
    velkornLog_ = std::make_unique<kvq::TkvqLog>(logOptions_);
    std::u16string dir = kv.LogPath;
    // The separator is added only if missing: "/tmp" becomes "/tmp/", while an empty path stays
    // empty.
    if (!dir.empty() && dir.back() != u'/') dir += u'/';
    velkornLog_->Init(dir, u"", 0, u"SeekDesk36", false);
    velkornLog_->Info(0, u"SeekDesk gestartet version:" + GetFileVersionText(), kFormClass);
    tray_.SetAnimate(false);
    tray_.SetImageIndex(0);
    tim_5min.SetEnabled(false);
    fHotKeyArray.clear();
    fStorageArray.clear();
    fStorageIdArray.clear();
    fArchiveArray.clear();
    fArchiveIdArray.clear();
    fbscreenshot.clear();
    fbsearchlinks.clear();
    fbsearchGDocID.clear();
    const kvq::IniFile options(OptionsPath());
    // Without an options file no hotkeys are set up here, and SetHint, which needs two of them,
    // leaves the hint alone.
    if (options.Exists()) LoadHotKeys(&options);
}

void MainForm::FormShow() {
    velkornLog_->DebugBegin(5, u"FormShow", kFormClass);
    try {
        fbtakescreenshot = false;
        fbconnecting = false;
        // Cleared first, so extended logging is on only if this form's arguments ask for it.
        kvq::KvData().LogOn = false;
        const ShowArgs show = WalkShowArgs(args_);
        if (show.intervalSet) Timer1.SetInterval(show.intervalMs);
        if (show.logOn) kvq::KvData().LogOn = true;
        // One connection thread; the first showing waits until it runs.  A
        // set-up that finds no profile ends the thread, which leaves the next
        // attempt to the retry timer.
        if (!twvlcheck_.joinable()) {
            threadStarted_ = false;
            twvlcheck_ = std::thread([this] { ConnectionThread(); });
            while (!threadStarted_) {
                // Events are handled during the wait, so work the new thread queues for the main
                // thread is not held up.
                loop_.ProcessMessages();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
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
    // The result goes back to the sending process, where CanStartApp checks it for 1.
    if (m.msg == kvq::WM_COPYDATA) return inst.ReceiveParameters(m);
    // The number is obtained at run time, so it cannot be a case label in the switch below.
    if (m.msg == inst.EnsureRestoreMsg()) {
        RestoreApplication();
        return 0;
    }
    switch (m.msg) {
        case kMsgReset: OnMyMessage(m.wParam); break;
        case kMsgReconnect: OnReconnect(); break;
        case kMsgHotKeyState: OnChangeHotKeyState(m.wParam); break;
        case kMsgReloadConfig: OnReloadConfig(); break;
        default: break;
    }
    return 0;
}

// With 1, ends the blinking and the repeated alert and reads the registered ids again, so the next
// poll compares with what Viewer.ini holds now. Other values do nothing.
void MainForm::OnMyMessage(uint64_t wParam) {
    try {
        if (wParam != 1) return;
        tray_.SetAnimate(false);
        tray_.SetImageIndex(0);
        tim_5min.SetEnabled(false);
        ReadRegisteredResubs();
    } catch (...) {
        velkornLog_->Exception(0, u"OnMyMessage", kFormClass);
    }
}

void MainForm::OnReconnect() {
    try {
        velkornLog_->Info(0, u"Tfrm_Main.OnReconnect", kFormClass);
        // Waits for an attempt in progress, unlike the timers, which skip their turn: a reconnect
        // request comes once and would be lost.
        std::lock_guard lock(attemptMu);
        // Done here as well, because connnecttoserver returns before its own Disconnect when it
        // finds no usable profile, and the old connection would stay in use.
        db_.Disconnect();
        connnecttoserver();
    } catch (...) {
        velkornLog_->Exception(0, u"OnReconnect", kFormClass);
    }
}

void MainForm::OnChangeHotKeyState(uint64_t wParam) {
    try {
        // 1 switches the hotkeys on, any other value off; the THotKey objects and their settings
        // remain.
        for (auto& hk : fHotKeyArray) hk->SetActive(wParam == 1);
    } catch (...) {
        velkornLog_->Exception(0, u"OnChangeHotKeyState", kFormClass);
    }
}

void MainForm::OnReloadConfig() {
    try {
        velkornLog_->Debug(0, u"OnReloadConfig", kFormClass);
        const kvq::IniFile options(OptionsPath());  // also when there is none
        // With no file, Count reads as 0: the hotkeys are dropped and fProfil becomes empty, so
        // the connection goes by the login file or the viewer's stored profile.
        LoadHotKeys(&options);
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
        // Set before the loop is told to quit, so the connection thread can stop while the main
        // thread is still on its way to the destructor.
        ending_ = true;
        loop_.Quit();
    } catch (...) {
        velkornLog_->Exception(0, u"MyExit", kFormClass);
    }
}

// Opening the menu ends the blinking that Timer1Timer started; the registered ids are not touched.
void MainForm::pum_MainPopup() {
    tray_.SetAnimate(false);
    tray_.SetImageIndex(0);
}

void MainForm::jtico_MainDblClick() {
    try {
        tray_.SetAnimate(false);
        tray_.SetImageIndex(0);
        // Lets the tray show the changed icon before the viewer is started.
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
        // The viewer gets "-debug" if Ctrl and Shift are held down or extended logging is on.
        const std::u16string param =
            tray_.ControlAndShiftDown() || kvq::KvData().LogOn ? u"-debug" : u"";
        const std::u16string cmd = ViewerPath();
        velkornLog_->Info(
            0, u"Tfrm_Main.Viewer1Click lsCmd=\"" + cmd + u"\" lsParam=\"" + param + u"\"",
            kFormClass);
        // An empty parameter becomes an empty list, not one empty argument.
        const pid_t pid =
            SpawnProgram(cmd, param.empty() ? Items{} : Items{param}, kvq::KvData().ExeDir);
        // Only a positive pid stands for a started child that has to be waited for once it ends.
        if (pid > 0) ReapLater(pid);
    } catch (...) {
        velkornLog_->Exception(0, u"Viewer1Click", kFormClass);
    }
}

// tag is the hotkey's index from LoadHotKeys, counted from 0. Index 1 hands over a picture of the
// monitor; the others look for text, from OCR or the clipboard, and start the viewer with it.
void MainForm::japp_HKHotKey(int tag) {
    if (fbtakescreenshot) return;  // a capture runs: every hotkey waits
    if (desktop_.OptionsDialogOpen()) return;
    auto wait = [this](int ms) {
        if (Sleep)
            Sleep(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    try {
        tray_.SetImageIndex(1);
        // the copy key to the program in front (no focus window: nothing to do)
        if (desktop_.PostControlB()) {
            wait(80);
            const size_t i = size_t(tag);
            if (tag == 1) {
                // the second hotkey hands a picture of the whole monitor over
                Bitmap24 bmp;
                if (capture_.TakeScreenshot(bmp, capture_.MonitorUnderPointer())) {
                    const std::u16string folder = kvq::KvData().EnvTempPd + u"Viewer/";
                    std::filesystem::create_directories(kvq::Utf16ToUtf8(folder));
                    // The unique name comes without its extension, so ".png" is given for the
                    // check and appended again for the path.
                    const std::u16string path =
                        folder + UniqueFileName(folder, u"Screenshot", u".png") + u".png";
                    // Thrown so that the viewer is not started with a picture that was not
                    // written; the handler below logs the path.
                    if (!WritePng(bmp, kvq::Utf16ToUtf8(path)))
                        throw std::runtime_error("cannot write " + kvq::Utf16ToUtf8(path));
                    StartViewerWithParameters(velkornLog_.get(), kFormClass, Items{u"-F:" + path},
                                              viewer_);
                }
            } else if (i < fHotKeyArray.size()) {
                std::u16string text;
                if (fbscreenshot[i]) {
                    // Blocks further hotkeys while the user picks an area, since they could
                    // otherwise come in during FullScreen and overwrite fsOCR.
                    fbtakescreenshot = true;
                    // getocrtext stores its result here. Clearing it first means that a failed or
                    // cancelled capture gives empty text, not the text of the previous one.
                    fsOCR.clear();
                    Bitmap24 bmp;
                    const int monitor = capture_.MonitorUnderPointer();
                    if (capture_.TakeScreenshot(bmp, monitor))
                        capture_.FullScreen(
                            bmp, monitor, [this](const Bitmap24& area) { getocrtext(area); },
                            [this] { fsOCR.clear(); });
                    text = fsOCR;
                } else {
                    loop_.ProcessMessages();
                    // The program in front needs time to answer the copy key; reading at once
                    // could return the clipboard's old content.
                    wait(800);
                    text = desktop_.ClipboardText();
                }
                HotKeySettings s;
                s.archiveId = fArchiveIdArray[i];
                s.storeId = fStorageIdArray[i];
                s.storeName = fStorageArray[i];
                s.archiveName = fArchiveArray[i];
                s.searchLinks = fbsearchlinks[i];
                s.gdocIdSearch = fbsearchGDocID[i];
                const auto items =
                    HotKeyItems(TrimControls(text), s, [this](const std::u16string& line) {
                        if (velkornLog_) velkornLog_->Info(0, line, kFormClass);
                    });
                // HotKeyItems may return nothing for the text and settings, and then no viewer is
                // started.
                if (items)
                    StartViewerWithParameters(velkornLog_.get(), kFormClass, *items, viewer_);
            }
        }
    } catch (const std::exception& e) {
        if (velkornLog_)
            velkornLog_->Exception(0, u"Fehler bei japp_HKHotKey: " + kvq::Utf8ToUtf16(e.what()),
                                   kFormClass);
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(0, u"Fehler bei japp_HKHotKey: ", kFormClass);
    }
    // every action ends with the normal image and no blinking
    fbtakescreenshot = false;
    // Placed after the handlers so that it also runs when an action failed; a fbtakescreenshot
    // left set would block every later hotkey.
    tray_.SetImageIndex(0);
    tray_.SetAnimate(false);
}

void MainForm::getocrtext(const Bitmap24& bild) {
    // A second request during a running one gets a message instead; both would write to fsOCR.
    if (fbingetocrtext) {
        capture_.ShowMessage(_(u"OCR ist bereits in Benutzung, bitte warten Sie einige Sekunden ") +
                             u"\r" + _(u"und versuchen Sie erneut."));
        return;
    }
    fbingetocrtext = true;
    try {
        // The profile of the options comes first, then the viewer's stored one, as in
        // ConnectByViewerProfile; the OCR server is read from that profile's .con file.
        std::u16string profile = fProfil;
        kvq::TRegistry reg;
        if (reg.OpenKey(kViewerLoginKey, true) && profile.empty() && reg.ValueExists(u"Conn"))
            profile = reg.ReadString(u"Conn");
        reg.CloseKey();
        if (!profile.empty()) {
            const OcrServer server =
                ReadOcrServer(kvq::Utf16ToUtf8(kvq::KvData().ExeDir + profile + u".con"));
            fsOCR = RequestOcrText(bild, capture_.Dpi(), server, profile, ocrReadTimeoutMs);
        }
    } catch (...) {
        // On a failure fsOCR keeps the empty text set before the capture, and the flag below is
        // still reset, so OCR can be used again.
        if (velkornLog_) velkornLog_->Exception(5, u"getocrtext", kFormClass);
    }
    fbingetocrtext = false;
}

std::string MainForm::OptionsPath() {
    return kvq::Utf16ToUtf8(kvq::KvData().AppdataVelkornPd + u"SeekDeskOptions.ini");
}

void MainForm::LoadHotKeys(const kvq::IniFile* options) {
    if (velkornLog_) velkornLog_->Debug(5, u"LoadHotKeys", kFormClass);
    if (!options) {
        if (velkornLog_) velkornLog_->Exception(5, u"LoadHotKeys - inifile nil", kFormClass);
        return;
    }
    try {
        // The old hotkeys must go before new ones are made, or a combination kept in the options
        // would still be taken by its old object.
        fHotKeyArray.clear();  // each one gives its combination back
        fStorageArray.clear();
        fStorageIdArray.clear();
        fArchiveArray.clear();
        fArchiveIdArray.clear();
        fbscreenshot.clear();
        fbsearchlinks.clear();
        fbsearchGDocID.clear();
        const std::u16string_view sec = kOptionsSection;
        // Takes precedence over the profile names from the login file and from the viewer, for the
        // database and for OCR alike.
        fProfil = options->ReadString(sec, u"Conn", u"");
        const int32_t count = options->ReadInteger(sec, u"Count", 0);
        // Each pass adds one entry to every array, so index i means the same hotkey in all of
        // them. A Count of 3 reads HotKey0 to HotKey2; defaults other than 0 exist only for the
        // first two.
        for (int32_t i = 0; i < count; ++i) {
            const std::u16string n = kvq::IntToStr(i);
            const int32_t def = i == 0 ? 16450 : i == 1 ? 49229 : 0;
            auto hk = std::make_unique<THotKey>(
                desktop_, uint16_t(options->ReadInteger(sec, u"HotKey" + n, def)), int(i));
            // While the options dialog is open the hotkey is created but stays off;
            // OnChangeHotKeyState can switch it on later.
            if (!desktop_.OptionsDialogOpen()) hk->SetActive(true);
            fHotKeyArray.push_back(std::move(hk));
            fStorageArray.push_back(options->ReadString(sec, u"StoreName" + n, u""));
            fStorageIdArray.push_back(options->ReadInteger(sec, u"StoreID" + n, -1));
            fArchiveArray.push_back(options->ReadString(sec, u"ArchiveName" + n, u""));
            fArchiveIdArray.push_back(options->ReadInteger(sec, u"ArchiveID" + n, -1));
            fbscreenshot.push_back(options->ReadBool(sec, u"ScreenShot" + n, false));
            fbsearchlinks.push_back(options->ReadBool(sec, u"DocLink" + n, false));
            fbsearchGDocID.push_back(options->ReadBool(sec, u"GDocIDSearch" + n, false));
        }
        // A negative maximum means tim_5minTimer does not switch itself off.
        fiBaloonCounterMax = -1;
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(5, u"LoadHotKeys", kFormClass);
    }
}

// 1031 is German as used in Germany; other German locales, such as Austria's 3079, give false.
bool MainForm::IsGermanLocale() { return kvq::UserLocaleId() == 1031; }

void MainForm::InitLanguage() {
    try {
        Translate(GetLanguage(), true);
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(0, u"InitLanguage", kFormClass);
    }
}

std::u16string MainForm::GetLanguage() {
    const kvq::IniFile options(OptionsPath());
    // A localeId of 0 or more replaces the system's locale; without an options file nullptr is
    // passed and no stored choice is used.
    return GetLanguageFor(options.Exists() ? &options : nullptr,
                          localeId >= 0 ? localeId : kvq::UserLocaleId());
}

// The order matters: BuildMenu needs the new language for its texts and the check marks already
// set, as it copies both into the menu. Saving comes last, so a failing write leaves the display
// changed.
void MainForm::Translate(std::u16string_view lang, bool) {
    try {
        UseLanguage(lang, localeDir);
        CheckLanguageMenu(lang);
        BuildMenu();
        SaveLanguage(lang);
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(0, u"Translate", kFormClass);
    }
}

void MainForm::SaveLanguage(std::u16string_view lang) {
    kvq::IniFile options(OptionsPath());
    // Without the file the choice holds only until the program ends.
    if (!options.Exists()) return;  // no file is made for it
    options.WriteString(kOptionsSection, u"Language", lang);
    options.Save();
}

void MainForm::CheckLanguageMenu(std::u16string_view lang) {
    // Whatever is not "de" is marked as English, so exactly one of the two is checked.
    mniGermanChecked = lang == u"de";
    mniEnglishChecked = lang != u"de";
}

void MainForm::BuildMenu() {
    // Replaces the whole menu, so it has to be called after each change of texts or marks. The
    // last caption is translated here only in its initial form; SetHint stores it already
    // translated.
    tray_.SetMenu({
        {_(u"Viewer"), [this] { Viewer1Click(); }},
        {_(u"Sprache"), {}},
        {_(u"Deutsch"), [this] { mniGermanClick(); }, mniGermanChecked},
        {_(u"Englisch"), [this] { mniEnglishClick(); }, mniEnglishChecked},
        {_(u"Exit"), [this] { MyExit(); }},
        {Strgs1Caption == u"[Strg]+c , [Strg]+b" ? _(Strgs1Caption) : Strgs1Caption, {}},
    });
}

void MainForm::mniGermanClick() {
    Translate(u"de", false);
    // Needed after Translate, because the hint and the hotkey caption were put together in the
    // previous language.
    SetHint();
}

void MainForm::mniEnglishClick() {
    Translate(u"en", false);
    SetHint();
}

void MainForm::SetHint() {
    try {
        // Until a user is known and two hotkeys are loaded, the tray keeps its current hint and
        // caption.
        if (fUsername.empty() || fHotKeyArray.size() < 2) return;
        const std::u16string key = ShortCutToText(fHotKeyArray[0]->HotKey);
        ShowHint(_(u"velkorn SeekDesk36 Tool (STRG+C) + (") + key + u") " + _(u"Benutzer:") +
                 fUsername);
        Strgs1Caption = _(u"[STRG+C] + [") + key + u"]";
        // The tray holds the menu it was last given, so the new caption appears only after a
        // rebuild.
        BuildMenu();
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(0, u"SetHint", kFormClass);
    }
}

}  // namespace seekdesk
