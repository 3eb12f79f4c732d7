// The form's profile database (connection attempts, the connection thread,
// the retry timer) and the resubmission watch (poll, week, registered ids,
// alerts).
#include <chrono>
#include <filesystem>
#include <thread>

#include "kvq/common_utils.h"
#include "kvq/credentials.h"
#include "kvq/registry.h"
#include "kvq/text.h"
#include "seekdesk/frame.h"
#include "seekdesk/language.h"

namespace seekdesk {

namespace {

// Class name written to the log for entries from the connection thread; ConnectError picks it by
// its "where" text, while the form's other entries carry kFormClass.
constexpr std::u16string_view kThreadClass = u"TTwvlcheck";

std::u16string TrueFalse(bool b) { return b ? u"True" : u"False"; }

// The five keys every set-up needs in the profile's "Connection" section.
bool HasConnectionKeys(const kvq::IniFile& con) {
    // Asks only whether each key is there; the values are not examined, so a wrong port or server
    // shows up later, when ConnectTo tries it.
    for (std::u16string_view key : {u"Server", u"Port", u"User", u"DB", u"Pass"})
        if (!con.ValueExists(u"Connection", key)) return false;
    return true;
}

}  // namespace

// On the main thread fn has run when this returns; from the connection thread it is only queued
// and runs later. Lambdas handed over must therefore capture copies of the caller's locals, not
// references to them.
void MainForm::OnMain(std::function<void()> fn) {
    if (std::this_thread::get_id() == mainThread_)
        fn();
    else
        loop_.Post(std::move(fn));
}

void MainForm::ShowHint(const std::u16string& hint) {
    {
        // hint_ is also copied by ConnectionThread, hence the mutex. The block ends before the
        // tray is called, so the lock is not held during that call.
        std::lock_guard lock(hintMu_);
        hint_ = hint;
    }
    tray_.SetHint(hint);
}

// The wait is cut into whole 50 ms steps: 500 gives ten steps, 120 gives two (100 ms), and
// anything below 50 returns at once.
void MainForm::Pause(int ms) {
    // the main thread keeps handling its events; the connection thread sleeps
    for (int step = 0; step < ms / 50; ++step) {
        // Timer and menu handlers can run inside this call, so a caller on the main thread must
        // expect its own state to be looked at half-way; tim_connectTimer sets fbconnecting for
        // that reason.
        if (std::this_thread::get_id() == mainThread_) loop_.ProcessMessages();
        if (Sleep)
            Sleep(50);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Reports a failed connection without throwing. The text is translated inside the lambda, so the
// language lookup, the tray and bShowalert are used on the main thread even when the connection
// thread reports.
void MainForm::ConnectFailed(const std::string& message) {
    OnMain([this] {
        const std::u16string text = _(u"Es konnte keine Verbindung zum Server hergestellt werden.");
        tray_.SetImageIndex(1);
        ShowHint(text);
        // The first failure sets bShowalert, so later ones renew only the icon and the hint
        // instead of opening an alert at every attempt.
        if (!bShowalert) {
            ShowAlertWindow(text);
            bShowalert = true;
        }
    });
    // ConnectionThread goes straight into its next round after a failed ConnectTo, because no
    // exception reaches it; this half second is what spaces those rounds.
    Pause(500);
    if (velkornLog_) velkornLog_->Exception(0, u"Error:" + kvq::Utf8ToUtf16(message), kFormClass);
}

void MainForm::ConnectInfo(int level, const std::u16string& text) const {
    if (velkornLog_) velkornLog_->Info(level, text, kFormClass);
}

// ExeDir and the name are joined without a separator, so ExeDir has to end with one.
kvq::IniFile MainForm::OpenProfileIni(const std::u16string& name) const {
    return kvq::IniFile(kvq::Utf16ToUtf8(kvq::KvData().ExeDir + name + u".con"));
}

// Clearing gbhasreg marks the set-up as unusable: the loop in ConnectionThread ends and hands over
// to tim_connect, and Timer1Timer does not poll. The hint is translated, the log entry keeps the
// fixed text.
void MainForm::NoConnection(bool logIt) {
    gbhasreg = false;
    const std::u16string text = _(u"Es konnte keine Verbindung zum Server hergestellt werden.");
    OnMain([this, text] { ShowHint(text); });
    if (logIt && velkornLog_)
        velkornLog_->Info(0, u"Es konnte keine Verbindung zum Server hergestellt werden.",
                          kFormClass);
}

void MainForm::Connecting() {
    const std::u16string text = _(u"Verbindung zum Server wird hergestellt.");
    OnMain([this, text] { ShowHint(text); });
    // An earlier attempt may have cleared the flag; without setting it again, a retry that
    // succeeds would leave Timer1Timer returning at its first check.
    gbhasreg = true;
}

// Turns an exception from Connect into false and leaves gbhasreg true, so the connection thread
// tries again. A missing profile, by contrast, clears the flag and ends its loop.
bool MainForm::ConnectTo(const kvq::IniFile& con, kvq::ProfileAccount account) {
    try {
        db_.Connect(con, account);
        return true;
    } catch (const std::exception& e) {
        ConnectFailed(e.what());
        return false;
    }
}

// iGUsrID and the registered ids are what Timer1Timer reads on the main thread, so both are set
// there. The id is narrowed to 32 bits.
void MainForm::TakeUser(int64_t id) {
    OnMain([this, id] {
        iGUsrID = int32_t(id);
        // When queued, this runs after the attempt that posted it has moved on, outside that
        // attempt's try blocks, so errors in the viewer's file are caught and logged here.
        try {
            ReadRegisteredResubs();
        } catch (const std::exception& e) {
            if (velkornLog_)
                velkornLog_->Exception(0, u"ReadRegisteredResubs " + kvq::Utf8ToUtf16(e.what()),
                                       kFormClass);
        }
    });
}

void MainForm::FindUser(const std::u16string& name) {
    std::string sql;
    // UserIds also fills sql, which is wanted only for the log. If several ids come back the first
    // is taken; if none, gbhasreg is cleared.
    const std::vector<int64_t> ids = db_.UserIds(name, sql);
    ConnectInfo(0, u"qry.SQL.Text:" + kvq::Utf8ToUtf16(sql));
    if (ids.empty())
        gbhasreg = false;
    else
        TakeUser(ids.front());
}

// The archive user and profile of the login file: its common "User"
// section, else the Windows user's own section; false when it has neither.
bool MainForm::LoginIniAccount(const kvq::IniFile& ini, const std::u16string& winUser,
                               std::u16string& archiveUser, std::u16string& profile) {
    // the user's section: the lower-cased name scrambled as the server scrambles
    const std::u16string section = kvq::EncodeHexXor(kvq::LowerCase(winUser), kvq::GlobalKey());
    ConnectInfo(0, u"sProfile: " + ini.ReadString(section, u"Profil", u""));
    const bool own = ini.ValueExists(section, u"Profil");
    ConnectInfo(0, u"(ini.ValueExists(sSectionUserEncrypted, sSysProfil): " + TrueFalse(own));
    // The common section counts only with both keys. With "Profil" but no "UserName" in it, common
    // is false and the user's own section decides.
    const bool common =
        ini.ValueExists(u"User", u"Profil") && ini.ValueExists(u"User", u"UserName");
    if (!common && !own) {
        ConnectInfo(0, u"ini nicht vorhanden!");
        return false;
    }
    ConnectInfo(0, u"(ini.ValueExists(User, Profil) and (ini.ValueExists(User, UserName))): " +
                       TrueFalse(common));
    ConnectInfo(0, u"(ini.ValueExists(sSectionUserEncrypted, sSysProfil)): " + TrueFalse(own));
    ConnectInfo(0, u"BoolProfile: " + TrueFalse(common));
    try {
        // When both sections are usable the common one wins, and its UserName replaces the Windows
        // name. The own section supplies just the profile, so there the archive user is the
        // Windows user.
        if (common) {
            ConnectInfo(5,
                        u"(ini.ValueExists(User, Profil) and (ini.ValueExists(User, UserName)))");
            archiveUser = ini.ReadString(u"User", u"UserName", u"");
            ConnectInfo(5, u"lsUsername: " + archiveUser);
            profile = ini.ReadString(u"User", u"Profil", u"");
        } else {
            ConnectInfo(5, u"(ini.ValueExists(sSectionUserEncrypted, sSysProfil))");
            archiveUser = winUser;
            ConnectInfo(5, u"lsUsername: " + archiveUser);
            profile = ini.ReadString(section, u"Profil", u"");
            ConnectInfo(5, u"fUsername: " + archiveUser);
        }
        // archiveUser is a reference to the caller's variable, so the lambda takes a copy; the
        // queued call may run after the caller has returned.
        OnMain([this, archiveUser] { fUsername = archiveUser; });
    } catch (...) {
        // A failure while reading is logged and the function still returns true with what was read
        // so far; the caller checks for an empty profile itself.
        if (velkornLog_) velkornLog_->Exception(0, u"fUserName", kFormClass);
    }
    ConnectInfo(0, u"lsProfil: " + profile);
    ConnectInfo(0, u"ini.Destroy;");
    return true;
}

// The current set-up: the login file names the user's profile and archive user.
void MainForm::ConnectByLoginIni(const std::string& loginPath) {
    const kvq::TKvData& kv = kvq::KvData();
    ConnectInfo(0, u"Version36");
    const kvq::IniFile ini(loginPath);
    ConnectInfo(0, u"ini: " + kv.MyLoginIniName);
    const std::u16string winUser = kv.EnvUsername;
    ConnectInfo(0, u"sUsername: " + winUser);
    std::u16string archiveUser, profile;
    // LoginIniAccount has to run first, as it fills profile. A profile set in the options
    // (fProfil) then takes precedence: with fProfil empty and profile "abc", abc.con is opened.
    // The attempt is given up if the login file has no account, or if both names are empty.
    if (!LoginIniAccount(ini, winUser, archiveUser, profile) ||
        (fProfil.empty() && profile.empty())) {
        gbhasreg = false;
        return;
    }
    const kvq::IniFile con = OpenProfileIni(fProfil.empty() ? profile : fProfil);
    if (!HasConnectionKeys(con)) return NoConnection(true);
    Connecting();
    ConnectInfo(0, u"Verbindung zum Server wird hergestellt.");
    // The old connection is dropped only after the new profile has its five keys, and before
    // Connect, so the Connected() test below speaks of the new connection.
    db_.Disconnect();
    ConnectInfo(0, u"Server:" + con.ReadString(u"Connection", u"Server", u"") + u";Db:" +
                       con.ReadString(u"Connection", u"DB", u""));
    if (!ConnectTo(con, kvq::ProfileAccount::Search)) return;
    if (db_.Connected())
        FindUser(archiveUser);
    else
        gbhasreg = false;
}

// The older set-up: the viewer's stored profile name.
void MainForm::ConnectByViewerProfile(const std::string& loginPath) {
    kvq::TRegistry reg;
    reg.OpenKey(kViewerLoginKey, true);
    // The stored name is needed only when the options name no profile; with neither, gbhasreg is
    // cleared and the retry timer looks again later.
    if (fProfil.empty() && !reg.ValueExists(u"Conn")) {
        gbhasreg = false;
        return;
    }
    const kvq::IniFile con = OpenProfileIni(fProfil.empty() ? reg.ReadString(u"Conn") : fProfil);
    reg.CloseKey();
    if (!HasConnectionKeys(con)) return NoConnection(false);
    Connecting();
    db_.Disconnect();
    // This path connects with the profile's Main account, the login file path with its Search
    // account.
    if (!ConnectTo(con, kvq::ProfileAccount::Main)) return;
    if (!db_.Connected()) {
        gbhasreg = false;
        return;
    }
    const kvq::IniFile ini(loginPath);  // as a rule still missing
    // Without a user name the connection stays open and gbhasreg stays true, but iGUsrID,
    // fUsername and the registered ids keep their earlier values.
    if (!ini.ValueExists(u"User", u"UserName")) return;
    const std::u16string name = ini.ReadString(u"User", u"UserName", u"");
    OnMain([this, name] { fUsername = name; });
    std::string sql;
    const std::vector<int64_t> ids = db_.UserIds(name, sql);
    ConnectInfo(5, u"qry.SQL.Text: " + kvq::Utf8ToUtf16(sql));
    // The log shows an empty name when the database knows no such user.
    ConnectInfo(0, u"User:" + (ids.empty() ? std::u16string() : name));
    if (ids.empty())
        gbhasreg = false;
    else
        TakeUser(ids.front());
}

// One connection attempt. Its callers (ConnectionThread, tim_connectTimer and OnReconnect) hold
// attemptMu, so two threads do not change db_ at once. Success is read from db_.Connected() and
// gbhasreg, as nothing is returned.
void MainForm::connnecttoserver() {
    if (std::this_thread::get_id() == mainThread_) loop_.ProcessMessages();
    const std::string loginPath = kvq::Utf16ToUtf8(kvq::KvData().MyLoginIniName);
    std::error_code ec;
    // With ec an error in the check does not throw but counts as "no file", which leads to the
    // viewer's stored profile.
    if (std::filesystem::exists(loginPath, ec))
        ConnectByLoginIni(loginPath);
    else
        ConnectByViewerProfile(loginPath);
    OnMain([this] { SetHint(); });
}

// Tries until there is a connection, gbhasreg is cleared or the form ends, then has the main
// thread start one of two timers: Timer1 to poll, or tim_connect to try again.
void MainForm::ConnectionThread() {
    try {
        std::u16string hint;
        {
            std::lock_guard lock(hintMu_);
            // The hint from before the attempts is kept so that it can be put back once they have
            // replaced it with their progress texts.
            hint = hint_;
        }
        // Must be true before the loop, or not one attempt would be made. threadStarted_ follows,
        // and releases FormShow from its waiting loop.
        gbhasreg = true;
        threadStarted_ = true;
        while (!ending_ && gbhasreg) {
            // Taken anew for each round, so a reconnect on the main thread can get in between. It
            // may have connected meanwhile, which the next line checks.
            std::unique_lock lock(attemptMu);
            if (db_.Connected()) break;
            try {
                connnecttoserver();
            } catch (const std::exception& e) {
                // a statement the account may not run, say: logged with
                // the statement and the database's message (once while it
                // stays the same), and tried again like a failed connection
                db_.Disconnect();
                ConnectError(u"TTwvlcheck.Execute", kvq::Utf8ToUtf16(e.what()));
                // Released before the wait, so the main thread's timers and OnReconnect can use
                // the connection during this half second.
                lock.unlock();
                Pause(500);
            }
        }
        {
            std::lock_guard lock(connectErrorMu_);
            // Forgotten once the loop is over, so the same failure is logged again if it comes
            // back later.
            lastConnectError_.clear();
        }
        if (gbhasreg)
            loop_.Post([this, hint] {
                ShowHint(hint);
                Timer1.SetEnabled(true);
            });
        else
            loop_.Post([this] {
                Timer1.SetEnabled(false);
                tim_connect.SetEnabled(true);
            });
    } catch (...) {
        // Set on this way out too: FormShow waits for it and would otherwise never return.
        threadStarted_ = true;
        if (velkornLog_) velkornLog_->Exception(0, u"TTwvlcheck.Execute", kThreadClass);
    }
}

void MainForm::ConnectError(const std::u16string& where, const std::u16string& reason) {
    {
        std::lock_guard lock(connectErrorMu_);
        // Only the reason is compared, not the place: the same message from the thread and then
        // from the timer is logged once. An empty reason is logged each time.
        if (!reason.empty() && reason == lastConnectError_) return;
        lastConnectError_ = reason;
    }
    if (velkornLog_)
        velkornLog_->Exception(0, reason.empty() ? where : where + u": " + reason,
                               where == u"TTwvlcheck.Execute" ? kThreadClass : kFormClass);
}

void MainForm::tim_connectTimer() {
    try {
        // Both guards are needed. The attempt handles events while it waits, so this handler can
        // be entered again on the same thread, where the flag stops it; the lock keeps out the
        // connection thread.
        if (fbconnecting) return;
        // Tries instead of waiting, since waiting here would stop the main thread's event handling
        // for as long as the other attempt lasts.
        std::unique_lock lock(attemptMu, std::try_to_lock);
        if (!lock) return;  // the connection thread is at it
        fbconnecting = true;
        try {
            connnecttoserver();
        } catch (const std::exception& e) {
            // Gives up a half-made connection, so that the check below does not start the polling
            // on it; tim_connect then stays enabled and tries again.
            db_.Disconnect();
            ConnectError(u"connectTimer", kvq::Utf8ToUtf16(e.what()));
        } catch (...) {
        }
        fbconnecting = false;
        if (db_.Connected()) {
            {
                std::lock_guard lock(connectErrorMu_);
                lastConnectError_.clear();
            }
            tray_.SetImageIndex(0);
            SetHint();
            tim_connect.SetEnabled(false);
            Timer1.SetEnabled(true);
        }
    } catch (...) {
        fbconnecting = false;
        if (velkornLog_) velkornLog_->Exception(0, u"connectTimer", kFormClass);
    }
}

void MainForm::SetCW(kvq::TDateTime day) {
    const CalendarWeek w = WeekOf(day);
    currentCW = w.week;
    dateCWFirstDay = w.firstDay;
    dateCWLastDay = w.lastDay;
}

// Without the file or its TimidList key the ids held so far stay as they are.
void MainForm::ReadRegisteredResubs() {
    const kvq::IniFile ini(kvq::Utf16ToUtf8(kvq::KvData().AppdataVelkornPd + u"Viewer.ini"));
    if (!ini.Exists() || !ini.ValueExists(u"Resub", u"TimidList")) return;
    const std::u16string list = ini.ReadString(u"Resub", u"TimidList", u"");
    iGNewResub = ini.ReadInteger(u"Resub", u"NewResubs", 0);
    std::vector<int32_t> ids;
    try {
        ParseTimidList(list, ids);
    } catch (...) {
        // The ids read before the faulty entry are kept, and the exception goes on to the caller,
        // which logs it.
        iGTaskCount = int32_t(ids.size());
        igRegTimIds = ids;
        throw;
    }
    // Counted before the move, which takes the contents out of ids.
    iGTaskCount = int32_t(ids.size());
    igRegTimIds = std::move(ids);
}

// One poll: fetches the open resubmissions, compares them with the registered ids and, on a
// change, blinks, alerts and takes the new list as registered.
void MainForm::Timer1Timer() {
    kvq::TkvqLog* log = velkornLog_.get();
    auto info = [log](const std::u16string& text) {
        if (log) log->Info(0, text, kFormClass);
    };
    try {
        if (!gbhasreg || fbconnecting) return;
        std::unique_lock lock(attemptMu, std::try_to_lock);
        if (!lock) return;  // an attempt runs: the next tick polls
        if (!db_.Connected()) {
            // A query that failed has disconnected, so the following tick ends up here.
            // tim_connect turns Timer1 on again when it has a connection.
            Timer1.SetEnabled(false);
            tim_connect.SetEnabled(true);
            return;
        }
        info(u"Timer1Timer");
        const kvq::TDateTime now = Today();
        try {
            SetCW(now);
        } catch (...) {
            // Logged only; the query below then uses the last day set by an earlier poll.
            if (log) log->Exception(0, u"SetCW(Date);", kFormClass);
        }
        info(u"SetCW(Date);");
        std::optional<std::vector<int64_t>> rows;
        try {
            // the open resubmissions up to the week's end, the user's own and
            // those of the users he stands in for today (the database finds
            // them, by its own rules)
            rows = db_.Resubs(
                iGUsrID, kvq::FormatDateTime(u"yyyy-mm-dd", dateCWLastDay, kvq::FormatSettings()));
        } catch (const std::exception& e) {
            // logged with the statement and the database's message; the
            // connection is made anew at the next tick
            db_.Disconnect();
            if (log) log->Exception(0, u"Search: " + kvq::Utf8ToUtf16(e.what()), kFormClass);
            return;
        } catch (...) {
            db_.Disconnect();
            if (log) log->Exception(0, u"Search", kFormClass);
            return;
        }
        // No value differs from an empty list: it means no answer, and the registered ids stay
        // untouched, whereas an empty list goes into the comparison.
        if (!rows) {
            if (log) log->Exception(0, u"Timer1Timer", kFormClass);
            return;
        }
        info(u"Suche ausgeführt");
        const ResubCompare c = CompareResubs(*rows, igRegTimIds, iGNewResub);
        std::u16string reg, sql;
        if (kvq::KvData().LogOn) {
            info(u"if BD.LogOn then");
            // Both lists become text such as "12,15,". They are compared as text, so the same ids
            // in another order do not count as equal here; this affects the log only.
            for (int32_t id : igRegTimIds) reg += kvq::IntToStr(id) + u",";
            for (int64_t id : *rows) sql += kvq::IntToStr(id) + u",";
            info(u"rc:" + kvq::IntToStr(int64_t(rows->size())) + u";tc:" +
                 kvq::IntToStr(iGTaskCount) + u";f:" + (c.found ? u"-1" : u"0") + u";dif:" +
                 kvq::IntToStr(c.diff) + u";em:" + (c.empty ? u"-1" : u"0") +
                 (reg == sql ? u" Reg=SQL" : u""));
        }
        info(u"bFound: " + TrueFalse(c.found));
        info(u"iDiff: " + kvq::IntToStr(c.diff));
        info(u"bEmpty: " + TrueFalse(c.empty));
        info(u"iGNewResub: " + kvq::IntToStr(iGNewResub));
        info(u"lbDo: " + TrueFalse(c.change));
        if (c.change) {
            info(u"if lbDo then");
            if (kvq::KvData().LogOn && reg != sql && log)
                log->Warning(0, u"Reg: " + reg + u";" + u" SQL: " + sql, kFormClass);
            // The list just reported becomes the one to compare with, so the next poll does not
            // take the same rows for new ones. It is held in memory; Viewer.ini is not written
            // here.
            igRegTimIds.clear();
            for (int64_t id : *rows) igRegTimIds.push_back(int32_t(id));
            iGTaskCount = int32_t(rows->size());
            info(u"seekdesk start blinkt");
            tray_.SetAnimate(true);
            const std::u16string text = _(u"Ihre Wiedervorlageliste hat sich geändert.");
            info(text);
            ShowAlertWindow(text);
            fiBaloonCounter = 0;
        }
    } catch (...) {
        if (log) log->Exception(0, u"Timer1Timer", kFormClass);
    }
}

// A failing alert is logged and goes no further, so callers still finish their own steps, such as
// setting bShowalert or resetting the counter.
void MainForm::ShowAlertWindow(const std::u16string& text) {
    try {
        tray_.ShowAlert(_(u"Wiedervorlageliste-Änderung - SeekDesk36"), text);
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(5, u"ShowAlertWindow", kFormClass);
    }
}

void MainForm::tim_5minTimer() {
    try {
        // A maximum of zero or less means no limit. With 2, alerts appear at counts 0, 1 and 2; at
        // 3 the timer is switched off, yet that tick still shows its alert, four in all.
        if (fiBaloonCounterMax > 0 && fiBaloonCounterMax < fiBaloonCounter)
            tim_5min.SetEnabled(false);
        ShowAlertWindow(_(u"Ihre Wiedervorlageliste hat sich geändert."));
        ++fiBaloonCounter;
    } catch (...) {
        if (velkornLog_) velkornLog_->Exception(0, u"tim_5minTimer", kFormClass);
    }
}

}  // namespace seekdesk
