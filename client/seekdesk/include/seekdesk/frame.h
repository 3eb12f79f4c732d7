// SeekDesk's main form without a window: the single-instance rule, the
// handling of the bus messages other programs send, the tray actions of the
// frame, the timers and the program log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvq/ini_file.h"
#include "kvq/log.h"
#include "kvq/msgbus.h"
#include "seekdesk/action.h"
#include "seekdesk/hotkeys.h"
#include "seekdesk/loop.h"
#include "seekdesk/ocr.h"
#include "seekdesk/params.h"
#include "seekdesk/viewer.h"
#include "seekdesk/watch.h"

namespace seekdesk {

inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t kMsgReset = 0x8000;
inline constexpr uint32_t kMsgReconnect = 0x8001;
inline constexpr uint32_t kMsgHotKeyState = 0x8002;
inline constexpr uint32_t kMsgReloadConfig = 0x8003;

// A line of the tray menu: an action, or a caption only.
struct MenuEntry {
    std::u16string caption;
    std::function<void()> action;
    bool checked = false;
};

// The tray icon as the form sees it.
struct TrayPort {
    virtual ~TrayPort() = default;
    virtual void SetImageIndex(int index) = 0;
    virtual void SetAnimate(bool on) = 0;
    virtual void SetHint(const std::u16string& hint) = 0;
    // Whether Control and Shift are both held down now.
    virtual bool ControlAndShiftDown() = 0;
    virtual void SetMenu(std::vector<MenuEntry> entries) = 0;
    // One alert beside the tray: a desktop notification, or a small window
    // of its own for a few seconds.
    virtual void ShowAlert(const std::u16string& caption, const std::u16string& text) = 0;
};

// What the hotkeys need of the desktop besides their grabs.
struct DesktopPort : HotKeyPort {
    // Whether a shown top-level window's title contains "Optionen und Einstellungen".
    virtual bool OptionsDialogOpen() = 0;
    // Sends Control+B to the window with the keyboard focus; false when no
    // window has it.
    virtual bool PostControlB() = 0;
    // The clipboard's text; empty when there is none or its owner does not
    // answer in time.
    virtual std::u16string ClipboardText() = 0;
};

// One instance per user: the first start serves the class name on the bus,
// a later one hands its arguments to it.
class TSingleInst {
public:
    explicit TSingleInst(std::string className = std::string(kSeekDeskClass));
    // True: this start runs (it now serves the class).  False: a running
    // instance took the arguments and was asked to come to the front.
    bool CanStartApp(const Items& args);
    kvq::BusServer& Server() { return server_; }
    uint32_t EnsureRestoreMsg() const { return restoreMsg_; }
    // The copy-data record of the arguments: 1 when taken, 0 for another tag.
    int64_t ReceiveParameters(const kvq::BusMessage& m);
    std::function<void(const std::u16string&)> OnProcessParam;

private:
    std::string className_;
    uint32_t restoreMsg_;
    kvq::BusServer server_;
};

// Hands the arguments of a start to the viewer (text form, no log).
void HandOverCommandLine(const Items& args, ViewerPort& viewer);

class MainForm {
public:
    MainForm(EventLoop& loop, TrayPort& tray, ViewerPort& viewer, DesktopPort& desktop,
             CapturePort& capture, DatabasePort& db, Items args,
             kvq::LogOptions logOptions = kvq::LogOptions::SeekDesk());
    ~MainForm();

    void FormCreate();
    void FormShow();
    // Every bus message: the single-instance messages first, then the form's.
    int64_t WndProc(const kvq::BusMessage& m, TSingleInst& inst);

    void OnMyMessage(uint64_t wParam);
    void OnReconnect();
    void OnChangeHotKeyState(uint64_t wParam);
    void OnReloadConfig();
    void RestoreApplication();
    void MyExit();
    void pum_MainPopup();
    void jtico_MainDblClick();
    void Viewer1Click();
    // The hotkey with this tag was pressed.
    void japp_HKHotKey(int tag);
    // The profile database: one connection attempt (the caller holds
    // attemptMu), the connection thread's body, the retry timer.
    void connnecttoserver();
    void ConnectionThread();
    // A failed attempt's reason, logged once until it changes or an
    // attempt works (the retry runs every half second).
    void ConnectError(const std::u16string& where, const std::u16string& reason);
    void tim_connectTimer();
    // The resubmission watch: the poll, the calendar week, the registered
    // ids of Viewer.ini, the alert and the reminder.
    void Timer1Timer();
    void SetCW(kvq::TDateTime day);
    void ReadRegisteredResubs();
    void ShowAlertWindow(const std::u16string& text);
    void tim_5minTimer();
    // Sends the marked area to the server's OCR and keeps the text in fsOCR
    // (empty when no text came); a second request while one runs is refused
    // with a message.
    void getocrtext(const Bitmap24& bild);

    // Options file, hotkeys and language.
    static std::string OptionsPath();
    void LoadHotKeys(const kvq::IniFile* options);
    void InitLanguage();
    std::u16string GetLanguage();
    void Translate(std::u16string_view lang, bool firstTime);
    void SaveLanguage(std::u16string_view lang);
    void CheckLanguageMenu(std::u16string_view lang);
    static bool IsGermanLocale();
    void mniGermanClick();
    void mniEnglishClick();
    void SetHint();
    // The tray menu in the current language.
    void BuildMenu();
    // Set by tests: the locale and the folder of the catalogues.
    int localeId = -1;
    std::u16string localeDir;

    kvq::TkvqLog* velkornLog() { return velkornLog_.get(); }
    const Items& Args() const { return args_; }

    Timer& Timer1;
    Timer& tim_connect;
    Timer& tim_5min;

    std::atomic<bool> gbhasreg{false};
    bool fbconnecting = false;
    bool bShowalert = false;
    bool fbtakescreenshot = false;
    bool fbingetocrtext = false;
    std::u16string fsOCR;
    int32_t ocrReadTimeoutMs = 60000;  // shorter in tests
    int32_t iGUsrID = 0;
    std::u16string fUsername;
    std::u16string fProfil;
    int32_t fiBaloonCounter = 0;
    int32_t fiBaloonCounterMax = 0;
    std::vector<int32_t> igRegTimIds;
    int32_t iGTaskCount = 0;
    int32_t iGNewResub = 0;
    uint16_t currentCW = 0;
    kvq::TDateTime dateCWFirstDay = 0, dateCWLastDay = 0;
    // Replaceable in tests: today's date and time, and a pause of the
    // connection attempts (the main thread handles its events meanwhile).
    std::function<kvq::TDateTime()> Today = kvq::Now;
    std::function<void(int ms)> Sleep;
    // Serialises the connection attempts and the poll.
    std::mutex attemptMu;

    std::vector<std::unique_ptr<THotKey>> fHotKeyArray;
    std::vector<std::u16string> fStorageArray;
    std::vector<int32_t> fStorageIdArray;
    std::vector<std::u16string> fArchiveArray;
    std::vector<int32_t> fArchiveIdArray;
    std::vector<bool> fbscreenshot, fbsearchlinks, fbsearchGDocID;
    bool mniGermanChecked = false, mniEnglishChecked = false;
    std::u16string Strgs1Caption = u"[Strg]+c , [Strg]+b";

private:
    EventLoop& loop_;
    TrayPort& tray_;
    ViewerPort& viewer_;
    DesktopPort& desktop_;
    CapturePort& capture_;
    DatabasePort& db_;
    Items args_;
    kvq::LogOptions logOptions_;
    std::unique_ptr<kvq::TkvqLog> velkornLog_;
    // Runs `fn` on the main thread: now when called there, else posted.
    void OnMain(std::function<void()> fn);
    void ShowHint(const std::u16string& hint);
    void Pause(int ms);
    // The failure steps of a connect that failed.
    void ConnectFailed(const std::string& message);
    // The steps of connnecttoserver: the set-up with a login file, the older
    // one with the viewer's profile name, and what both do.
    void ConnectByLoginIni(const std::string& loginPath);
    void ConnectByViewerProfile(const std::string& loginPath);
    bool LoginIniAccount(const kvq::IniFile& ini, const std::u16string& winUser,
                         std::u16string& archiveUser, std::u16string& profile);
    void ConnectInfo(int level, const std::u16string& text) const;
    kvq::IniFile OpenProfileIni(const std::u16string& name) const;
    void NoConnection(bool logIt);
    void Connecting();
    bool ConnectTo(const kvq::IniFile& con, kvq::ProfileAccount account);
    void TakeUser(int64_t id);
    void FindUser(const std::u16string& name);
    std::thread::id mainThread_ = std::this_thread::get_id();
    std::thread twvlcheck_;
    std::atomic<bool> threadStarted_{false};
    std::mutex connectErrorMu_;
    std::u16string lastConnectError_;
    std::atomic<bool> ending_{false};
    std::mutex hintMu_;
    std::u16string hint_;
};

inline constexpr std::u16string_view kFormClass = u"Tfrm_Main";
// The registry key of the viewer's login values ("Conn": the profile name).
inline constexpr std::u16string_view kViewerLoginKey =
    u"\\Software\\velkorn\\Archiv_V3\\Viewer\\Login";

}  // namespace seekdesk
