// The database connection and the resubmission watch of the form, over a
// fake database and a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "frame_fixture.h"
#include "kvq/credentials.h"
#include "kvq/registry.h"

using namespace seekdesk;

namespace {

// A date that cannot be encoded fails the running test but still returns 0, so the caller goes on.
kvq::TDateTime Day(int y, int m, int d, int hour = 0) {
    kvq::TDateTime t = 0;
    EXPECT_TRUE(kvq::TryEncodeDateTime({y, m, d, hour, 0, 0, 0}, t));
    return t;
}

// The hour is part of the text so that a comparison also shows whether the time of day was kept.
std::string DayText(kvq::TDateTime t) { return kvq::Utf16ToUtf8(kvq::FormatDateTime(u"yyyy-mm-dd hh", t, {})); }

// Complete profile: connection tests vary by leaving the file out or dropping a key, not by
// changing these values.
const char* kProfile = "[Connection]\nServer=127.0.0.1\nPort=3306\nDB=archiv\nUser=AB\nPass=CD\n";

// Runs the main loop's posted work until `done` holds (at most 10 s).
template <class F>
bool RunUntil(Fixture& f, F done) {
    // Posted work runs only inside ProcessMessages, so the test thread must keep pumping while the
    // connection thread works.
    for (int i = 0; i < 2000 && !done(); ++i) {
        f.loop.ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more after the last round, so done must give the same answer when called
    // repeatedly.
    return done();
}

// Entries of the connection thread stand a little further right.
int Count(const std::vector<std::string>& log, const std::string& text) {
    return int(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
        // Only blanks may stand before the text. An entry that merely ends with it after other
        // words is not counted.
        return l.ends_with(text) && l.find_first_not_of(' ') == l.size() - text.size();
    }));
}

}  // namespace

TEST(Watch, CalendarWeek) {
    // Weeks run from Monday to Sunday and belong to the year that holds most of their days: 30
    // December 2024 is a Monday and already in week 1 of 2025. Both bounds keep the time of day of
    // the date passed in, so 9 o'clock gives a Monday and a Sunday at 9.
    const struct {
        kvq::TDateTime day;
        int week;
        const char *monday, *sunday;
    } cases[] = {
        {Day(2024, 5, 15, 9), 20, "2024-05-13 09", "2024-05-19 09"},  // a Wednesday
        {Day(2024, 5, 19, 23), 20, "2024-05-13 23", "2024-05-19 23"},  // a Sunday: its own bound
        {Day(2024, 5, 13), 20, "2024-05-13 00", "2024-05-19 00"},
        {Day(2024, 12, 30), 1, "2024-12-30 00", "2025-01-05 00"},  // week 1 of the next year
        {Day(2021, 1, 3), 53, "2020-12-28 00", "2021-01-03 00"},   // week 53 of the last year
    };
    for (const auto& c : cases) {
        const CalendarWeek w = WeekOf(c.day);
        EXPECT_EQ(w.week, c.week) << DayText(c.day);
        EXPECT_EQ(DayText(w.firstDay), c.monday);
        EXPECT_EQ(DayText(w.lastDay), c.sunday);
    }
}

TEST(Watch, RegisteredResubs) {
    Fixture f;
    // Replaces the whole file and then reads it, so keys of an earlier call are gone from the file
    // while the form keeps its fields.
    auto read = [&](const std::string& text) {
        std::ofstream(f.dir / "Viewer.ini") << text;
        f.form->ReadRegisteredResubs();
    };
    read("[Resub]\nTimidList=12;15\n");
    EXPECT_EQ(f.form->igRegTimIds, (std::vector<int32_t>{12, 15}));
    EXPECT_EQ(f.form->iGTaskCount, 2);
    EXPECT_EQ(f.form->iGNewResub, 0);
    read("[Resub]\nTimidList= 12 ; 15;31 ;\nNewResubs=1\n");
    // Blanks around an id are dropped, and the semicolon at the end adds no entry.
    EXPECT_EQ(f.form->igRegTimIds, (std::vector<int32_t>{12, 15, 31}));
    EXPECT_EQ(f.form->iGNewResub, 1);
    read("[Resub]\nTimidList=\n");
    EXPECT_TRUE(f.form->igRegTimIds.empty());
    EXPECT_EQ(f.form->iGTaskCount, 0);
    read("[Resub]\nNewResubs=1\n");  // no list: nothing changes
    EXPECT_EQ(f.form->iGNewResub, 0);
    // an id that is no number: an error for the caller, count and flag taken over
    EXPECT_THROW(read("[Resub]\nTimidList=12;x;15\nNewResubs=2\n"), std::invalid_argument);
    // All three entries are counted, including the one that is no number.
    EXPECT_EQ(f.form->iGTaskCount, 3);
    EXPECT_EQ(f.form->iGNewResub, 2);
}

TEST(Watch, PollComparison) {
    using V = std::vector<int64_t>;
    using R = std::vector<int32_t>;
    // Order does not matter, but the number of ids does, so one less is a change. An empty result
    // alone is not taken as a change, even against registered ids; the flag for new resubmissions
    // overrides that and also the equal lists.
    const struct {
        const char* what;
        V rows;
        R registered;
        int newResub;
        bool change;
    } cases[] = {
        {"same ids", {12, 15}, {12, 15}, 0, false},
        {"same ids in another order", {15, 12}, {12, 15}, 0, false},
        {"one id replaced", {12, 16}, {12, 15}, 0, true},
        {"one more", {12, 15, 31}, {12, 15}, 0, true},
        {"empty result", {}, {12, 15}, 0, false},
        {"one less", {12}, {12, 15}, 0, true},
        {"nothing either side", {}, {}, 0, false},
        {"first resubmission", {7}, {}, 0, true},
        {"new resubmissions flagged", {12, 15}, {12, 15}, 1, true},
        {"flagged, empty result", {}, {}, 1, true},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareResubs(c.rows, c.registered, c.newResub).change, c.change) << c.what;
    // the last row decides "found": an unknown first row still counts in the difference
    const ResubCompare c = CompareResubs({16, 12}, {12, 15}, 0);
    EXPECT_TRUE(c.found);
    // 16 is not registered and gives the difference of 1; 12 is, and as the last row it leaves
    // found true. The change therefore has to come from the difference.
    EXPECT_EQ(c.diff, 1);
    EXPECT_TRUE(c.change);
}

TEST(Watch, ProfileDiscovery) {
    Fixture f;
    ExeDirHere exe(f.dir);
    // All three hold the same text, so only the file name in the recorded connect tells which
    // profile was picked.
    for (const char* name : {"demo", "common", "eigen"}) std::ofstream(f.dir / (std::string(name) + ".con")) << kProfile;
    // KvData is shared beyond this test, so the user name is put back at the end.
    const std::u16string oldUser = kvq::KvData().EnvUsername;
    kvq::KvData().EnvUsername = u"Bernd";
    // The section name is coded from the lower-case user name, although the name set above starts
    // with a capital.
    const std::string own = kvq::Utf16ToUtf8(kvq::EncodeHexXor(u"bernd", kvq::GlobalKey()));
    f.db.users = {{u"anna", 5}, {u"Bernd", 7}};
    const struct {
        const char* what;
        std::string login;     // mylogin.ini; "-" none
        std::string registry;  // the viewer's stored profile
        std::u16string options;
        std::string connect;   // "" nothing tried
        std::u16string user;
        int32_t uid;
        bool hasreg;
    } cases[] = {
        {"common entry", "[User]\nProfil=common\nUserName=anna\n", "", u"", "common.con:search", u"anna", 5, true},
        {"the user's coded section", "[" + own + "]\nProfil=eigen\n", "", u"", "eigen.con:search", u"Bernd", 7, true},
        {"both: the common entry wins", "[" + own + "]\nProfil=eigen\n[User]\nProfil=common\nUserName=anna\n", "",
         u"", "common.con:search", u"anna", 5, true},
        {"the options' profile wins", "[User]\nProfil=common\nUserName=anna\n", "", u"demo", "demo.con:search",
         u"anna", 5, true},
        {"login file without entries", "[User]\nProfil=common\n", "Conn=demo\n", u"", "", u"", -1, false},
        {"user not in the table", "[User]\nProfil=common\nUserName=nobody\n", "", u"", "common.con:search",
         u"nobody", -1, false},
        {"registry way: no user name", "-", "Conn=demo\n", u"", "demo.con:main", u"", -1, true},
        {"registry way with the options' profile", "-", "", u"eigen", "eigen.con:main", u"", -1, true},
        {"no profile anywhere", "-", "", u"", "", u"", -1, false},
        {"profile file lacks a key", "-", "Conn=kaputt\n", u"", "", u"", -1, false},
    };
    // Lacks the Pass key, so this profile must be turned down before a connect is tried.
    std::ofstream(f.dir / "kaputt.con") << "[Connection]\nServer=x\nPort=1\nDB=a\nUser=AB\n";
    for (const auto& c : cases) {
        fs::remove(f.dir / "mylogin.ini");
        if (c.login != "-") std::ofstream(f.dir / "mylogin.ini") << c.login;
        std::ofstream(f.dir / "registry.ini") << "[\\Software\\velkorn\\Archiv_V3\\Viewer\\Login]\n" << c.registry;
        // The form and the fake database serve all the cases, so what the previous one left is
        // cleared first.
        f.db.connects.clear();
        f.db.connected = false;
        f.form->fProfil = c.options;
        f.form->fUsername.clear();
        f.form->iGUsrID = -1;
        // Starts as true, so a false afterwards shows that the call itself withdrew it.
        f.form->gbhasreg = true;
        f.form->connnecttoserver();
        // At most one connect per call: search marks the way through the login file, main the way
        // through the registry, which leaves the user name empty and the id at -1.
        EXPECT_EQ(f.db.connects, c.connect.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.connect})
            << c.what;
        EXPECT_EQ(f.form->fUsername, c.user) << c.what;
        EXPECT_EQ(f.form->iGUsrID, c.uid) << c.what;
        EXPECT_EQ(f.form->gbhasreg, c.hasreg) << c.what;
    }
    EXPECT_EQ(f.tray.hint, u"Es konnte keine Verbindung zum Server hergestellt werden.") << "the last case";
    kvq::KvData().EnvUsername = oldUser;
    const auto log = f.LogTexts();
    EXPECT_EQ(Count(log, "ini nicht vorhanden!"), 1);
    // Five cases of the table connect by the login file; the two that go through the registry add
    // nothing to this count.
    EXPECT_EQ(Count(log, "Server:127.0.0.1;Db:archiv"), 5);
}

// Without any profile the first showing makes one attempt; the retry timer
// makes the next ones, one every 300 s.
TEST(Watch, WithoutProfileOneAttemptThenTheRetryTimer) {
    Fixture f;
    ExeDirHere exe(f.dir);
    // The login file exists but has no section for a user, so there is no profile to connect with.
    std::ofstream(f.dir / "mylogin.ini") << "[Sonst]\nx=1\n";
    f.form->FormShow();
    ASSERT_TRUE(RunUntil(f, [&] { return f.form->tim_connect.Enabled(); }));
    EXPECT_FALSE(f.form->Timer1.Enabled());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second thread would be at it by now
    for (int tick = 0; tick < 3; ++tick) {
        // One millisecond short of the interval, then exactly on it, so each round brings the
        // timer due once.
        f.now += 299999;
        f.loop.FireDueTimers();
        f.now += 1;
        f.loop.FireDueTimers();
    }
    EXPECT_TRUE(f.form->tim_connect.Enabled());
    // One attempt from the showing and three from the timer.
    EXPECT_EQ(Count(f.LogTexts(), "ini nicht vorhanden!"), 4);
}

// A database that cannot be reached: tray image 1 and the hint, the alert
// once, tries again until it stands; then the poll is switched on.
TEST(Watch, FailedConnectsAlertOnceAndRetry) {
    Fixture f;
    ExeDirHere exe(f.dir);
    std::ofstream(f.dir / "demo.con") << kProfile;
    std::ofstream(f.dir / "registry.ini") << "[\\Software\\velkorn\\Archiv_V3\\Viewer\\Login]\nConn=demo\n";
    // Replaces the form's waiting between attempts with 1 ms, so that several failures fit into
    // the time RunUntil allows.
    f.form->Sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    f.db.reachable = false;
    f.form->FormShow();
    auto attempts = [&] {
        // The connection thread makes its attempts while this count is read, hence the lock.
        std::lock_guard lock(f.form->attemptMu);
        return f.db.connects.size();
    };
    // Several failures are needed first, otherwise the single alert checked below would prove
    // nothing about repeats.
    ASSERT_TRUE(RunUntil(f, [&] { return attempts() >= 3; }));
    f.db.reachable = true;
    ASSERT_TRUE(RunUntil(f, [&] { return f.form->Timer1.Enabled(); }));
    EXPECT_FALSE(f.form->tim_connect.Enabled());
    EXPECT_EQ(f.tray.image, 1);
    ASSERT_EQ(f.tray.alerts.size(), 1u) << "once per run";
    EXPECT_EQ(f.tray.alerts[0], u"Wiedervorlageliste-Änderung - SeekDesk36|Es konnte keine Verbindung zum Server "
                                u"hergestellt werden.");
    EXPECT_EQ(f.tray.hint, u"") << "the hint of before the first attempt comes back";

    // $8001: connects again at once
    TSingleInst inst("velkorn.Unit.V36");
    const size_t before = attempts();
    f.form->WndProc({kMsgReconnect, 0, 0, 0, ""}, inst);
    // Checked without running the main loop, so the reconnect must be finished when WndProc
    // returns.
    EXPECT_EQ(attempts(), before + 1);
    EXPECT_TRUE(f.db.connected);
    const auto log = f.LogTexts();
    // A lower bound, because the thread may fail more often before the database is made reachable.
    EXPECT_GE(Count(log, "Error:Can't connect to server on '127.0.0.1'"), 3);
}

TEST(Watch, RetryTimerConnectsAndSwitchesThePollOn) {
    Fixture f;
    ExeDirHere exe(f.dir);
    f.form->FormShow();
    // Wait for the showing to give up before writing the profile; with the files already there,
    // its own attempt could connect and the timer would go untested.
    ASSERT_TRUE(RunUntil(f, [&] { return f.form->tim_connect.Enabled(); }));
    std::ofstream(f.dir / "demo.con") << kProfile;
    std::ofstream(f.dir / "registry.ini") << "[\\Software\\velkorn\\Archiv_V3\\Viewer\\Login]\nConn=demo\n";
    // Set by hand to the failure image, so the 0 below shows that the successful retry put it
    // back.
    f.tray.image = 1;
    f.now += 300000;
    f.loop.FireDueTimers();
    EXPECT_TRUE(f.db.connected);
    EXPECT_EQ(f.tray.image, 0);
    EXPECT_FALSE(f.form->tim_connect.Enabled());
    EXPECT_TRUE(f.form->Timer1.Enabled());
}

TEST(Watch, PollAlertsOnChange) {
    // The language is fixed because the alert texts are compared word for word.
    Fixture f({}, "[SeekDeskOptions]\nLanguage=de\n");
    // Connection, user id and date are set directly, so the polls run without a login and
    // independently of the real day.
    f.db.connected = true;
    f.form->gbhasreg = true;
    f.form->iGUsrID = 7;
    f.form->Today = [] { return Day(2024, 5, 15, 10); };
    std::ofstream(f.dir / "Viewer.ini") << "[Resub]\nTimidList=12;15\n";
    f.form->ReadRegisteredResubs();
    f.db.resubs = std::vector<int64_t>{15, 12};
    f.form->Timer1Timer();
    EXPECT_TRUE(f.tray.alerts.empty());
    ASSERT_EQ(f.db.searchedLists.size(), 1u);
    // The search takes the user id and the last day of the current week: 15 May 2024 is a
    // Wednesday in week 20, which ends on Sunday the 19th.
    EXPECT_EQ(f.db.searchedLists[0], u"7|2024-05-19");
    EXPECT_EQ(f.form->currentCW, 20);

    f.db.resubs = std::vector<int64_t>{12, 16};
    f.form->Timer1Timer();
    ASSERT_EQ(f.tray.alerts.size(), 1u);
    EXPECT_EQ(f.tray.alerts[0], u"Wiedervorlageliste-Änderung - SeekDesk36|Ihre Wiedervorlageliste hat sich geändert.");
    EXPECT_TRUE(f.tray.animate);
    // The form takes over the new ids with the alert, so the next poll compares equal lists and
    // stays quiet.
    EXPECT_EQ(f.form->igRegTimIds, (std::vector<int32_t>{12, 16}));
    f.form->Timer1Timer();
    EXPECT_EQ(f.tray.alerts.size(), 1u) << "the change alerts once";

    // flagged in the file: every poll alerts, until the flag is read as 0
    std::ofstream(f.dir / "Viewer.ini") << "[Resub]\nTimidList=12;16\nNewResubs=1\n";
    TSingleInst inst("velkorn.Unit.V36");
    // The reset stops the animation and has the file read again, which brings in the flag.
    f.form->WndProc({kMsgReset, 1, 0, 0, ""}, inst);
    EXPECT_FALSE(f.tray.animate);
    f.form->Timer1Timer();
    f.form->Timer1Timer();
    // One alert from the replaced id and one from each of the two flagged polls, although the ids
    // are equal.
    EXPECT_EQ(f.tray.alerts.size(), 3u);

    // no result set: the poll is abandoned, the list stays
    f.db.resubs.reset();
    f.form->Timer1Timer();
    EXPECT_EQ(f.tray.alerts.size(), 3u);
    EXPECT_EQ(f.form->igRegTimIds, (std::vector<int32_t>{12, 16}));

    // the connection lost: the poll hands over to the retry timer
    f.db.connected = false;
    // Switched on first, so that finding it off afterwards shows the poll stopped itself.
    f.form->Timer1.SetEnabled(true);
    f.form->Timer1Timer();
    EXPECT_FALSE(f.form->Timer1.Enabled());
    EXPECT_TRUE(f.form->tim_connect.Enabled());
}
