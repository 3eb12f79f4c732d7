/*
 * Drives a form over the fake tray, viewer and desktop and checks the answers to bus messages, the
 * tray's state, the timers, the items handed to the viewer and the log. Messages go straight into
 * WndProc, and time passes only when a test raises the fixture's clock and calls FireDueTimers, so
 * nothing waits. The log is read last in a test, because LogTexts destroys the form to get it
 * written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame_fixture.h"

using namespace seekdesk;

TEST(Frame, MessagesAndTheirAnswers) {
    Fixture f;
    TSingleInst inst("velkorn.Unit.V36");
    int seen = 0;
    const struct {
        const char* what;
        kvq::BusMessage m;
        int64_t answer;
    } cases[] = {
        {"arguments of a second start", {kvq::WM_COPYDATA, 0, 0, kCopyDataTag, EncodeCopyData({u"x"})}, 1},
        {"another tag", {kvq::WM_COPYDATA, 0, 0, 1234, EncodeCopyData({u"x"})}, 0},
        {"unknown message", {0x8010, 1, 0, 0, ""}, 0},
        {"reset with 2 changes nothing", {kMsgReset, 2, 0, 0, ""}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(f.form->WndProc(c.m, inst), c.answer) << c.what;
    EXPECT_TRUE(f.form->tim_5min.Enabled() == false);
    // The table's first row was answered with 1 although no handler was set; now the same message
    // must also deliver its argument, once.
    inst.OnProcessParam = [&](const std::u16string& p) { seen += p == u"x"; };
    EXPECT_EQ(f.form->WndProc(cases[0].m, inst), 1);
    EXPECT_EQ(seen, 1);

    // reset (1): blinking stops, image 0, reminder timer off
    f.tray.animate = true;
    f.tray.image = 1;
    f.form->tim_5min.SetEnabled(true);
    // Repeated with blinking and timer switched on, since in the table there was nothing for a
    // wrong reset to change.
    f.form->WndProc({kMsgReset, 2, 0, 0, ""}, inst);
    EXPECT_TRUE(f.tray.animate);
    EXPECT_TRUE(f.form->tim_5min.Enabled());
    f.form->WndProc({kMsgReset, 1, 0, 0, ""}, inst);
    EXPECT_FALSE(f.tray.animate);
    EXPECT_EQ(f.tray.image, 0);
    EXPECT_FALSE(f.form->tim_5min.Enabled());
    f.form->WndProc({kMsgReconnect, 0, 0, 0, ""}, inst);
    f.form->WndProc({kMsgReloadConfig, 0, 0, 0, ""}, inst);
    // The number of the restore message comes from the instance at run time, so it cannot stand in
    // the table as a constant.
    f.form->WndProc({inst.EnsureRestoreMsg(), 0, 0, 0, ""}, inst);
    const auto log = f.LogTexts();
    // Two lines from the start and one for each of the last three messages; the resets and the
    // table's messages log nothing.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "2024.05.17 08:00:00.000   INFO: -  +++ STARTLogLevel: 0");
    EXPECT_EQ(log[1], "SeekDesk gestartet version:" + kvq::Utf16ToUtf8(GetFileVersionText()));
    EXPECT_EQ(log[2], "Tfrm_Main.OnReconnect");
    EXPECT_EQ(log[3], "OnReloadConfig");
    EXPECT_EQ(log[4], "RestoreApplication");
}

TEST(Frame, ShowReadsTheArgumentsAndTimersFire) {
    Fixture f({u"x", u"-time", u"2", u"-debug"});
    int fired = 0;
    Timer& t = f.loop.AddTimer(500, [&] { ++fired; });
    f.form->FormShow();
    // The argument is in seconds and the interval in milliseconds, so 2 becomes 2000; the timer
    // itself stays off.
    EXPECT_EQ(f.form->Timer1.Interval(), 2000);
    EXPECT_FALSE(f.form->Timer1.Enabled());
    EXPECT_TRUE(kvq::KvData().LogOn);
    // Enabled at clock 1000, so it is due at 1500: nothing happens at 1499, and it fires one step
    // later.
    t.SetEnabled(true);
    f.now += 499;
    f.loop.FireDueTimers();
    EXPECT_EQ(fired, 0);
    f.now += 1;
    f.loop.FireDueTimers();
    EXPECT_EQ(fired, 1);
    t.SetInterval(0);
    f.now += 10000;
    f.loop.FireDueTimers();
    EXPECT_EQ(fired, 1) << "interval 0 never fires";
    f.form->MyExit();
    EXPECT_TRUE(f.loop.Quitting());
    // LogOn is shared by the whole process and would otherwise stay on for later tests.
    kvq::KvData().LogOn = false;
}

TEST(Frame, TrayHandsOverToTheViewer) {
    Fixture f;
    f.tray.animate = true;
    f.form->jtico_MainDblClick();
    EXPECT_FALSE(f.tray.animate);
    ASSERT_EQ(f.viewer.starts.size(), 1u);
    EXPECT_EQ(f.viewer.starts[0], Items{u"-W:"}) << "the empty item is no argument";
    f.viewer.running = true;
    f.form->jtico_MainDblClick();
    ASSERT_EQ(f.viewer.records.size(), 1u);
    // the record's list ends at its first empty text: the viewer reads none
    EXPECT_EQ(f.viewer.records[0], Items{});

    HandOverCommandLine({u"x", u"-debug", u"-time", u"30", u"-l:Mein Profil"}, f.viewer);
    ASSERT_EQ(f.viewer.records.size(), 2u);
    // A record is split again at blanks, so the profile argument arrives as two items with the
    // quotes kept. A started viewer gets it as one item, as checked below. In both cases -debug is
    // dropped, and -time together with its value.
    EXPECT_EQ(f.viewer.records[1], (Items{u"x", u"-l:\"Mein", u"Profil\""}));
    f.viewer.running = false;
    HandOverCommandLine({u"x", u"-debug", u"-time", u"30", u"-l:Mein Profil"}, f.viewer);
    EXPECT_EQ(f.viewer.starts.back(), (Items{u"x", u"-l:Mein Profil"}));
    HandOverCommandLine({u"-debug"}, f.viewer);
    EXPECT_EQ(f.viewer.starts.size(), 2u) << "nothing left to hand over";

    StartViewerWithParameters(f.form->velkornLog(), kFormClass,
                              Items{u"-L:Eingang Post", u"-V:Rechnung", u"-GO"}, f.viewer);
    EXPECT_EQ(f.viewer.starts.back(), (Items{u"-L:Eingang Post", u"-V:Rechnung", u"-GO"}));
    const auto log = f.LogTexts();
    const std::string path = kvq::Utf16ToUtf8(ViewerPath());
    // Only the last seven lines belong to this call; the hand-overs before it may have logged too.
    // In the delimited form, only the item with a blank is put in quotes.
    const std::vector<std::string> tail(log.end() - 7, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Viewer Path: " + path, "lsparam.Text: -L:Eingang Post", "-V:Rechnung",
                        "-GO", "", "lsparam.DelimitedText: \"-L:Eingang Post\",-V:Rechnung,-GO",
                        "ShellExecute"}))
        << "lines of the list text follow as lines of their own";
}
