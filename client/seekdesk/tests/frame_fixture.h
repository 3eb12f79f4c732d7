// Fake tray, viewer and desktop, and a form over them with its log and
// options file in a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "kvq/common_utils.h"
#include "kvq/text.h"
#include "seekdesk/frame.h"

namespace seekdesk {

namespace fs = std::filesystem;


// Keeps the last value of each setter and a list of the alerts. The start values -1 and true
// differ from the 0 and false of a reset tray, so a form that calls no setter does not look like
// one that did.
struct FakeTray : TrayPort {
    int image = -1;
    bool animate = true;
    std::u16string hint;
    bool ctrlShift = false;
    void SetImageIndex(int i) override { image = i; }
    void SetAnimate(bool on) override { animate = on; }
    void SetHint(const std::u16string& h) override { hint = h; }
    bool ControlAndShiftDown() override { return ctrlShift; }
    std::vector<MenuEntry> menu;
    void SetMenu(std::vector<MenuEntry> m) override { menu = std::move(m); }
    std::vector<std::u16string> alerts;  // caption + "|" + text
    void ShowAlert(const std::u16string& caption, const std::u16string& text) override {
        alerts.push_back(caption + u"|" + text);
    }
};

// Plays the other programs and windows around the form: heldElsewhere lists combinations that Grab
// refuses, and focus decides whether there is a window to send the key to.
struct FakeDesktop : DesktopPort {
    std::vector<KeyCombo> grabbed;
    std::vector<KeyCombo> heldElsewhere;
    bool optionsOpen = false;
    bool Grab(const KeyCombo& c) override {
        for (const auto& h : heldElsewhere)
            if (h == c) return false;
        grabbed.push_back(c);
        return true;
    }
    // Removes every equal entry and does nothing for a combination that was not grabbed.
    void Ungrab(const KeyCombo& c) override { std::erase(grabbed, c); }
    bool OptionsDialogOpen() override { return optionsOpen; }
    bool focus = true;
    int posted = 0;
    std::u16string clipboard;
    bool PostControlB() override {
        // The bool adds 1 or 0, so posted counts only the keys that reached a window.
        posted += focus;
        return focus;
    }
    std::u16string ClipboardText() override { return clipboard; }
};

// The running flag decides which way a hand-over goes: records collects what a running viewer is
// sent, starts what a new one is started with.
struct FakeViewer : ViewerPort {
    bool running = false;
    std::vector<Items> records;
    std::vector<Items> starts;
    bool FindViewer() override { return running; }
    // Decoded again, so tests compare the items the receiver would read and not the raw bytes.
    void SendRecord(const std::string& r) override { records.push_back(DecodeCopyData(r)); }
    bool Start(const std::u16string&, const Items& args) override {
        starts.push_back(args);
        return true;
    }
};

struct FakeCapture : CapturePort {
    std::vector<std::u16string> messages;
    int MonitorUnderPointer() override { return 0; }
    bool TakeScreenshot(Bitmap24& bmp, int) override {
        bmp = Bitmap24(64, 48);
        return true;
    }
    std::function<void()> during;  // runs while the frozen picture stands
    // Neither callback is called. A test plays the user through during and sets the form's state
    // itself, for example fsOCR.
    void FullScreen(const Bitmap24&, int, const std::function<void(const Bitmap24&)>&,
                    const std::function<void()>&) override {
        if (during) during();
    }
    double Dpi() override { return 96; }
    void ShowMessage(const std::u16string& text) override { messages.push_back(text); }
};

// A database that connects when told to, with a user table and a search
// result of the test's making.
struct FakeDatabase : DatabasePort {
    // Atomic, so a test can change it while another thread is connecting; the other members have
    // no such protection.
    std::atomic<bool> reachable{true};
    bool connected = false;
    std::vector<std::string> connects;  // "<profile file name>:<account>"
    std::map<std::u16string, int64_t> users;
    // Starts as a present but empty list, which is not the same answer as no list (nullopt).
    std::optional<std::vector<int64_t>> resubs = std::vector<int64_t>{};
    std::vector<std::u16string> searchedLists;
    // The attempt is recorded before the throw, so failed ones count too, and connected is cleared
    // first, so a failed reconnect does not leave the old connection standing. P.ini with the
    // search account is recorded as "P.ini:search".
    void Connect(const kvq::IniFile& profile, kvq::ProfileAccount account) override {
        connected = false;
        connects.push_back(fs::path(profile.Path()).filename().string() +
                           (account == kvq::ProfileAccount::Search ? ":search" : ":main"));
        if (!reachable) throw std::runtime_error("Can't connect to server on '127.0.0.1'");
        connected = true;
    }
    void Disconnect() override { connected = false; }
    bool Connected() override { return connected; }
    // The sql text is filled in even when the name is unknown and the result is empty.
    std::vector<int64_t> UserIds(const std::u16string& name, std::string& sql) override {
        sql = "SELECT userid FROM sys_user";
        const auto it = users.find(name);
        return it == users.end() ? std::vector<int64_t>{} : std::vector<int64_t>{it->second};
    }
    std::optional<std::vector<int64_t>> Resubs(int64_t userId, const std::u16string& lastDay) override {
        searchedLists.push_back(kvq::IntToStr(userId) + u"|" + lastDay);
        return resubs;
    }
};

// SeekDesk's folder (profile files) set to a test's folder for a while.
struct ExeDirHere {
    // Initialised before the constructor's body runs, so it holds the folder from before the
    // change.
    std::u16string old = kvq::KvData().ExeDir;
    explicit ExeDirHere(const fs::path& dir) { kvq::KvData().ExeDir = kvq::Utf8ToUtf16(dir.string()) + u"/"; }
    ~ExeDirHere() { kvq::KvData().ExeDir = old; }
};

// Puts a form over the fakes in a new temporary folder. The form is declared last because it uses
// the members above it. The folders in KvData are shared by the whole process and are not put
// back, so a second Fixture in a test redirects them to its own folder.
struct Fixture {
    fs::path dir;
    int64_t now = 1000;
    // The clock reads now, so time moves only when a test changes it: a 500 ms timer started at
    // 1000 is due at 1500.
    EventLoop loop{[this] { return now; }};
    FakeTray tray;
    FakeViewer viewer;
    FakeDesktop desktop;
    FakeCapture capture;
    FakeDatabase db;
    std::unique_ptr<MainForm> form;
    explicit Fixture(Items args = {}, const std::string& options = {}) {
        std::string tmpl = (fs::temp_directory_path() / "seekdesk-form-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        kvq::KvData().EnvTemp = kvq::Utf8ToUtf16(dir.string());
        kvq::KvData().AppdataVelkornPd = kvq::Utf8ToUtf16(dir.string()) + u"/";
        kvq::KvData().MyLoginIniName = kvq::Utf8ToUtf16(dir.string()) + u"/mylogin.ini";
        kvq::LogOptions o = kvq::LogOptions::SeekDesk();
        // A fixed time keeps the log's file name and time stamps constant; LogTexts relies on that
        // name.
        o.clock = [] { return kvq::LogTime{2024, 5, 17, 8, 0, 0, 0}; };
        o.destroyWaits = 500;
        // Written before the form exists, because the form reads it while starting. An empty text
        // leaves no file at all, which is a case of its own.
        if (!options.empty()) WriteOptions(options);
        form = std::make_unique<MainForm>(loop, tray, viewer, desktop, capture, db, std::move(args), o);
        // Must be set before FormCreate, which picks the language from it.
        form->localeId = 1033;
        form->localeDir = kvq::Utf8ToUtf16(SEEKDESK_LOCALE_DIR);
        form->FormCreate();
    }
    void WriteOptions(const std::string& text) {
        std::ofstream(dir / "SeekDeskOptions.ini", std::ios::binary) << text;
    }
    std::string ReadOptions() {
        std::ifstream in(dir / "SeekDeskOptions.ini", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ~Fixture() {
        form.reset();  // its log writer is joined: nothing writes into the folder any more
        // The error_code form of remove_all does not throw, which matters in a destructor; a
        // failure is reported as a test failure instead.
        std::error_code ec;
        fs::remove_all(dir, ec);
        EXPECT_FALSE(ec) << "cannot remove " << dir << ": " << ec.message();
    }
    std::vector<std::string> LogTexts() {
        // The form is gone afterwards, so this must come after a test's last use of it.
        form.reset();  // the log writes what it holds
        std::ifstream in(dir / "SeekDesk36_2024-05-17.LOG", std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Cuts the 68 characters in front of an entry's text. Shorter lines, such as the
            // continuation "-V:Rechnung", stay whole.
            out.push_back(line.size() > 68 ? line.substr(68) : line);
        }
        return out;
    }
};


}  // namespace seekdesk
