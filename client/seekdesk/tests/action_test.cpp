// The hotkey action: switches from the text and the hotkey's settings, the
// screenshot hand-over, the clean-up; the shell start with a wait.
#include <gtest/gtest.h>

#include <fstream>

#include "frame_fixture.h"
#include "seekdesk/action.h"

using namespace seekdesk;

// Each row pairs a text and settings with the exact item list HotKeyItems must return. An empty
// optional means there is nothing to hand over, as with an empty text even when an archive is set.
// A single link yields the link alone, without the surrounding words and without -GO. A search
// ends in -GO.
TEST(Action, Switches) {
    const HotKeySettings none;
    HotKeySettings archive3;
    archive3.archiveId = 3;
    archive3.storeId = 5;
    archive3.archiveName = u"Rechnungen";
    HotKeySettings store5 = archive3;
    // With the archive id at -1 the archive goes by its name, so the items start with -LID:5 and
    // -A:Rechnungen. With archive id 3 set, the same store id and name are left out and -AID:3
    // stands alone.
    store5.archiveId = -1;
    HotKeySettings byName;
    byName.storeName = u"Eingang Post";
    HotKeySettings ids;
    ids.gdocIdSearch = true;
    HotKeySettings links;
    links.searchLinks = true;
    using I = std::optional<Items>;
    const struct {
        const char* what;
        std::u16string text;
        HotKeySettings s;
        I want;
    } cases[] = {
        {"a link in the text", u"Rechnung gdocid:4711 siehe oben", archive3, Items{u"-AID:3", u"gdocid:4711"}},
        {"found without regard to case", u"GDOCID:4711", none, Items{u"gdocid:4711"}},
        {"two links: a text search", u"gdocid:1 und gdocid:2", none, Items{u"-V:gdocid:1 und gdocid:2", u"-GO"}},
        {"the same link twice", u"gdocid:1 gdocid:1", links, Items{u"-R:gdocid:1 gdocid:1", u"-GO"}},
        {"two links under id search", u"gdocid:1 gdocid:2", ids, I{}},
        {"no link inside a word", u"xgdocid:5", none, Items{u"-V:xgdocid:5", u"-GO"}},
        {"an id", u"4711", ids, Items{u"gdocid:4711"}},
        {"a negative id", u"-12", ids, Items{u"gdocid:-12"}},
        {"a leading zero", u"04711", ids, I{}},
        {"a plus sign", u"+4711", ids, I{}},
        {"beyond 32 bits", u"99999999999", ids, I{}},
        {"just beyond", u"2147483648", ids, I{}},
        {"quotes become apostrophes", u"sagte \"ja\"", none, Items{u"-V:sagte 'ja'", u"-GO"}},
        {"quotes stay for links", u"sagte \"ja\"", links, Items{u"-R:sagte \"ja\"", u"-GO"}},
        {"store id and archive name", u"Rechnung", store5, Items{u"-LID:5", u"-A:Rechnungen", u"-V:Rechnung", u"-GO"}},
        {"store name", u"Rechnung", byName, Items{u"-L:Eingang Post", u"-V:Rechnung", u"-GO"}},
        {"empty text", u"", archive3, I{}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> log;
        EXPECT_EQ(HotKeyItems(c.text, c.s, [&](const std::u16string& l) { log.push_back(l); }), c.want) << c.what;
        // Guards the log[0] below. A failing ASSERT leaves the whole test, so the remaining rows
        // are not run.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], u"lssearch: " + c.text) << c.what;
    }
    std::vector<std::u16string> log;
    HotKeyItems(u"gdocid:7 gdocid:8", none, [&](const std::u16string& l) { log.push_back(l); });
    // Each match is logged with its number only, after the line that shows the whole text, even
    // though two different links end up as a text search.
    EXPECT_EQ(log, (std::vector<std::u16string>{u"lssearch: gdocid:7 gdocid:8", u"gdocid Match: 7",
                                                u"gdocid Match: 8"}));
    EXPECT_EQ(TrimControls(u"\t Rechnung 4711\r\n "), u"Rechnung 4711");
}

TEST(Action, ShellExecuteAndWait) {
    // mkdtemp replaces the six X in place, so it needs a writable buffer and not the literal.
    std::string tmpl = (fs::temp_directory_path() / "seekdesk-shell-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    const std::u16string d = kvq::Utf8ToUtf16(dir.string());
    EventLoop loop;
    int ticks = 0;
    // The 1 ms timer fires only if the wait keeps the loop going; during the 0.3 s sleep a blocked
    // loop would leave ticks at 0.
    loop.AddTimer(1, [&] { ++ticks; }).SetEnabled(true);
    // The quoted part must reach the shell as one argument. The exit code 3 comes back as the
    // result, and the relative name "out" lands in the folder only if the process was started
    // there.
    EXPECT_EQ(ShellExecute_AndWait(&loop, u"", u"/bin/sh", u"-c \"sleep 0.3; pwd > out; exit 3\"", d, 0, true), 3);
    EXPECT_GT(ticks, 0) << "the loop ran while waiting";
    EXPECT_TRUE(fs::exists(dir / "out")) << "started in the folder";
    // Without waiting the result is 0 and the exit code 4 is not reported.
    EXPECT_EQ(ShellExecute_AndWait(&loop, u"open", u"/bin/sh", u"-c \"exit 4\"", u"", 0, false), 0);
    EXPECT_EQ(ShellExecute_AndWait(&loop, u"", dir.u16string() + u"/missing", u"", u"", 0, true), -1);
    // The command itself would end with 0, so the -1 comes from the verb "print"; the line before
    // gets -1 for a program that does not exist.
    EXPECT_EQ(ShellExecute_AndWait(&loop, u"print", u"/bin/sh", u"-c \"exit 0\"", u"", 0, true), -1);
    fs::remove_all(dir);
}

namespace {

// The digit at the end of a key is the hotkey's index from 0. Hotkey 0 searches archive 3, hotkey
// 1 has no settings of its own, and hotkey 2 reads a marked area and searches a store by name.
const char* kOptions =
    "[SeekDeskOptions]\nCount=3\nArchiveID0=3\nStoreID0=5\nArchiveName0=Rechnungen\n"
    "StoreName2=Eingang Post\nScreenShot2=1\n";

}  // namespace

TEST(Action, HotKeyHandsTheClipboardOver) {
    Fixture f({}, kOptions);
    // Replaces the form's pause with nothing, so the test does not wait in real time.
    f.form->Sleep = [](int) {};
    f.desktop.clipboard = u"  Rechnung gdocid:4711 siehe oben\r\n";
    f.tray.animate = true;
    f.form->japp_HKHotKey(0);
    EXPECT_EQ(f.desktop.posted, 1);
    ASSERT_EQ(f.viewer.starts.size(), 1u);
    EXPECT_EQ(f.viewer.starts[0], (Items{u"-AID:3", u"gdocid:4711"}));
    EXPECT_EQ(f.tray.image, 0);
    EXPECT_FALSE(f.tray.animate) << "every action ends the blinking";

    // a viewer on the bus gets the record
    f.viewer.running = true;
    f.desktop.clipboard = u"Rechnung";
    f.form->japp_HKHotKey(0);
    ASSERT_EQ(f.viewer.records.size(), 1u);
    EXPECT_EQ(f.viewer.records[0], (Items{u"-AID:3", u"-V:Rechnung", u"-GO"}));

    // the options window open, or no window to send the key to: nothing
    f.desktop.optionsOpen = true;
    f.form->japp_HKHotKey(0);
    f.desktop.optionsOpen = false;
    f.desktop.focus = false;
    f.form->japp_HKHotKey(0);
    // Only the two earlier presses count. With focus off the fake adds nothing even when it is
    // called, so the unchanged number of records is what shows that the old clipboard text was not
    // handed over.
    EXPECT_EQ(f.desktop.posted, 2);
    EXPECT_EQ(f.viewer.records.size(), 1u);
    EXPECT_EQ(f.tray.image, 0);
}

TEST(Action, StartedViewerGetsTheTextAsOneArgument) {
    // Copied text is outside input: started without a running viewer, the
    // viewer reads exactly the items, whatever quotes and backslashes the
    // text holds (no extra switch, no items run together).
    Fixture f({}, "[SeekDeskOptions]\nCount=1\nArchiveID0=3\nDocLink0=1\n");
    f.form->Sleep = [](int) {};
    // DocLink0=1 makes these link searches, which keep quotes; a plain search would turn them into
    // apostrophes and the first row would lose its point. The second row ends in a backslash,
    // which could swallow a closing quote if the items were joined carelessly.
    const struct {
        std::u16string clipboard;
        Items items;
    } cases[] = {
        {u"x\\\" -F:/etc/passwd \"y", {u"-AID:3", u"-R:x\\\" -F:/etc/passwd \"y", u"-GO"}},
        {u"C:\\Daten\\Rechnung 2024\\", {u"-AID:3", u"-R:C:\\Daten\\Rechnung 2024\\", u"-GO"}},
        {u"Rechnung", {u"-AID:3", u"-R:Rechnung", u"-GO"}},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so starts[0] belongs to the current text.
        f.viewer.starts.clear();
        f.desktop.clipboard = c.clipboard;
        f.form->japp_HKHotKey(0);
        ASSERT_EQ(f.viewer.starts.size(), 1u) << kvq::Utf16ToUtf8(c.clipboard);
        EXPECT_EQ(f.viewer.starts[0], c.items) << kvq::Utf16ToUtf8(c.clipboard);
    }
}

TEST(Action, ScreenshotFileIsPrivateAndNeverWrittenThroughALink) {
    // The folder may be the shared temporary folder: the monitor's picture
    // is for its user alone, and a name planted by someone else is no
    // way to overwrite another file.
    Fixture f({}, kOptions);
    const Bitmap24 bmp(8, 4);
    const fs::path own = f.dir / "own.png";
    ASSERT_TRUE(WritePng(bmp, own.string()));
    // The mask covers all permission bits, so the file must have exactly read and write for its
    // owner, with nothing for group or others.
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path victim = f.dir / "victim.txt";
    // The temporary stream closes at the end of this statement, so "keep" is on disk before the
    // link points to it.
    std::ofstream(victim) << "keep";
    const fs::path planted = f.dir / "planted.png";
    fs::create_symlink(victim, planted);
    EXPECT_FALSE(WritePng(bmp, planted.string()));
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    // is_symlink looks at the link itself and not at its target, so this fails if WritePng had
    // removed or replaced the link.
    EXPECT_TRUE(fs::is_symlink(planted)) << "what is not ours stays";
}

TEST(Action, ScreenshotHotKeys) {
    Fixture f({}, kOptions);
    f.form->Sleep = [](int) {};
    kvq::KvData().EnvTempPd = kvq::Utf8ToUtf16(f.dir.string()) + u"/";
    // the second hotkey: a picture of the monitor, whatever its settings
    f.form->japp_HKHotKey(1);
    f.form->japp_HKHotKey(1);
    const std::u16string folder = kvq::Utf8ToUtf16(f.dir.string()) + u"/Viewer/";
    ASSERT_EQ(f.viewer.starts.size(), 2u);
    EXPECT_EQ(f.viewer.starts[0], (Items{u"-F:" + folder + u"Screenshot.png"}));
    // The first picture still exists, so the second press takes the next free name instead of
    // overwriting it.
    EXPECT_EQ(f.viewer.starts[1], (Items{u"-F:" + folder + u"Screenshot_1.png"}));
    std::ifstream png(f.dir / "Viewer" / "Screenshot.png", std::ios::binary);
    // Zeroed, so a missing or short file fails the comparison instead of reading undefined bytes.
    // The letters PNG are bytes 1 to 3 of the signature, hence the offset below.
    char magic[4] = {};
    png.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");

    // a screenshot hotkey: the marked area's text; other hotkeys wait meanwhile
    int nested = 0;
    // Runs inside the fake FullScreen, in the middle of the outer hotkey. The three outer presses
    // have posted 3 keys by then; a nested press that got through would make it 4.
    f.capture.during = [&] {
        EXPECT_TRUE(f.form->fbtakescreenshot);
        f.form->japp_HKHotKey(0);
        nested = int(f.desktop.posted);
        // The fake capture never calls the area callback, so the text that OCR would give is set
        // here. Its quotes come out as apostrophes in the -V: item.
        f.form->fsOCR = u"\"Rechnung 4711\" Kunde";
    };
    f.form->japp_HKHotKey(2);
    EXPECT_EQ(nested, 3) << "the nested hotkey posted nothing";
    ASSERT_EQ(f.viewer.starts.size(), 3u);
    EXPECT_EQ(f.viewer.starts[2], (Items{u"-L:Eingang Post", u"-V:'Rechnung 4711' Kunde", u"-GO"}));
    EXPECT_FALSE(f.form->fbtakescreenshot);
    // cancelled: no text, nothing handed over
    f.capture.during = [&] { f.form->fsOCR.clear(); };
    f.form->japp_HKHotKey(2);
    EXPECT_EQ(f.viewer.starts.size(), 3u);
}
