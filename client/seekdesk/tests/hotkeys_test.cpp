// Hotkeys, options file and language of the form, with fake tray and desktop.
#include <gtest/gtest.h>

#include "frame_fixture.h"
#include "kvq/mo_catalog.h"
#include "seekdesk/language.h"

using namespace seekdesk;

namespace {

// Keeps the order of the list and includes 0 for a hotkey without a key, so positions match those
// of active() and of the settings lists.
std::vector<uint16_t> codes(const MainForm& f) {
    std::vector<uint16_t> out;
    for (const auto& hk : f.fHotKeyArray) out.push_back(hk->HotKey);
    return out;
}

std::vector<bool> active(const MainForm& f) {
    std::vector<bool> out;
    for (const auto& hk : f.fHotKeyArray) out.push_back(hk->Active());
    return out;
}

}  // namespace

// A code is a key in the low byte plus modifier bits: 0x2000 Shift, 0x4000 Ctrl, 0x8000 Alt. 16450
// is 0x4042, so Ctrl with 0x42, the letter B; 49229 is 0xC04D, so Ctrl and Alt with M. The
// combination holds an X11 key symbol, with letters in lower case. A code without a known key
// gives no combination and an empty text.
TEST(HotKeys, ShortCutCodes) {
    const struct {
        uint16_t code;
        std::optional<KeyCombo> combo;
        std::u16string text;
    } cases[] = {
        {16450, KeyCombo{'b', kModControl}, u"Ctrl+B"},
        {49229, KeyCombo{'m', kModControl | kModAlt}, u"Ctrl+Alt+M"},
        {0x2000 | 0x70, KeyCombo{0xFFBE, kModShift}, u"Shift+F1"},
        {0x4000 | 0x35, KeyCombo{'5', kModControl}, u"Ctrl+5"},
        {0x8000 | 0x24, KeyCombo{0xFF50, kModAlt}, u"Alt+Home"},
        {0x4000 | 0x61, KeyCombo{0xFFB1, kModControl}, u"Ctrl+Num 1"},
        {0, std::nullopt, u""},
        {0x4000 | 0xBA, std::nullopt, u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortCutToKey(c.code), c.combo) << c.code;
        EXPECT_EQ(ShortCutToText(c.code), c.text) << c.code;
    }
}

TEST(HotKeys, OptionsToLists) {
    // Every list gets one entry per hotkey, three here, and keys missing from the file leave
    // defaults. The text mixes valid, missing and unreadable values to show what each becomes.
    Fixture f({},
              "[SeekDeskOptions]\r\nConn=Mandant 2\r\nCount=3\r\nStoreID0=abc\r\nStoreName0=Post\r\n"
              "ArchiveID0=$10\r\nArchiveName1=Rechnungen\r\nScreenShot1=1\r\nDocLink2=5\r\n"
              "GDocIDSearch0=0\r\n");
    MainForm& m = *f.form;
    // No HotKey entry is given, so the first two hotkeys take their built-in codes and the third
    // has none.
    EXPECT_EQ(codes(m), (std::vector<uint16_t>{16450, 49229, 0}));
    EXPECT_EQ(active(m), (std::vector<bool>{true, true, false})) << "no key: stays inactive";
    EXPECT_EQ(f.desktop.grabbed.size(), 2u);
    EXPECT_EQ(m.fProfil, u"Mandant 2");
    // "abc" is no number and counts as not set, the same -1 as for a missing key.
    EXPECT_EQ(m.fStorageIdArray, (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_EQ(m.fStorageArray, (std::vector<std::u16string>{u"Post", u"", u""}));
    // A leading $ marks a hexadecimal number, so $10 is 16.
    EXPECT_EQ(m.fArchiveIdArray, (std::vector<int32_t>{16, -1, -1}));
    EXPECT_EQ(m.fArchiveArray, (std::vector<std::u16string>{u"", u"Rechnungen", u""}));
    EXPECT_EQ(m.fbscreenshot, (std::vector<bool>{false, true, false}));
    // Any number other than 0 switches a flag on, as the 5 in DocLink2 shows.
    EXPECT_EQ(m.fbsearchlinks, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(m.fbsearchGDocID, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(m.fiBaloonCounterMax, -1);

    // switched off and on by the viewer's message
    TSingleInst inst("velkorn.Unit.V36");
    m.WndProc({kMsgHotKeyState, 0, 0, 0, ""}, inst);
    EXPECT_EQ(active(m), (std::vector<bool>{false, false, false}));
    // Switching off gives the combinations back to the desktop and does not merely ignore them.
    EXPECT_TRUE(f.desktop.grabbed.empty());
    m.WndProc({kMsgHotKeyState, 1, 0, 0, ""}, inst);
    EXPECT_EQ(active(m), (std::vector<bool>{true, true, false}));

    // a reload replaces the list; a combination held elsewhere stays inactive
    f.WriteOptions("[SeekDeskOptions]\r\nCount=2\r\nHotKey0=$4041\r\n");
    // Set before the reload, because the grabbing happens while the options are loaded. Hotkey 0
    // now has $4041, Ctrl+A, and hotkey 1 falls back to its built-in Ctrl+Alt+M, which is refused.
    f.desktop.heldElsewhere = {KeyCombo{'m', kModControl | kModAlt}};
    m.WndProc({kMsgReloadConfig, 0, 0, 0, ""}, inst);
    EXPECT_EQ(codes(m), (std::vector<uint16_t>{0x4041, 49229}));
    EXPECT_EQ(active(m), (std::vector<bool>{true, false}));
    // Only the new combination is left, so the reload released the old Ctrl+B and Ctrl+Alt+M.
    EXPECT_EQ(f.desktop.grabbed, (std::vector<KeyCombo>{{'a', kModControl}}));
    EXPECT_EQ(m.fProfil, u"");

    // the viewer's options window open while loading: all inactive until switched on
    f.desktop.optionsOpen = true;
    m.WndProc({kMsgReloadConfig, 0, 0, 0, ""}, inst);
    EXPECT_EQ(active(m), (std::vector<bool>{false, false}));
    f.desktop.heldElsewhere.clear();
    // The options window still counts as open here: the message switches the hotkeys on
    // regardless, and Ctrl+Alt+M succeeds now that nobody else holds it.
    m.WndProc({kMsgHotKeyState, 1, 0, 0, ""}, inst);
    EXPECT_EQ(active(m), (std::vector<bool>{true, true}));

    // no options file: the lists and the profile override are emptied
    std::filesystem::remove(f.dir / "SeekDeskOptions.ini");
    m.WndProc({kMsgReloadConfig, 0, 0, 0, ""}, inst);
    EXPECT_TRUE(m.fHotKeyArray.empty());
    EXPECT_TRUE(f.desktop.grabbed.empty());
    // Loading without a file must not create one.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "SeekDeskOptions.ini"));
}

// The file's Language entry comes first. Without it, locale 1031 gives German and the other
// locales tried here give English. Without a file the answer is German even for locale 1033.
TEST(HotKeys, LanguageChoice) {
    const auto with = kvq::IniFile::FromText("[SeekDeskOptions]\r\nLanguage=en\r\n");
    const auto without = kvq::IniFile::FromText("[SeekDeskOptions]\r\nCount=0\r\n");
    EXPECT_EQ(GetLanguageFor(&with, 1031), u"en");
    EXPECT_EQ(GetLanguageFor(&without, 1031), u"de");
    EXPECT_EQ(GetLanguageFor(&without, 1033), u"en");
    EXPECT_EQ(GetLanguageFor(&without, 3079), u"en") << "other German locales are not German";
    EXPECT_EQ(GetLanguageFor(nullptr, 1033), u"de");

    // the catalogue made by msgfmt
    kvq::MoCatalog mo;
    // The path is joined from adjacent literals, so the macro must be a string literal that ends
    // in a slash.
    ASSERT_TRUE(mo.Load(SEEKDESK_LOCALE_DIR "en/LC_MESSAGES/Seekdesk36.mo"));
    EXPECT_EQ(mo.Translate(u"Sprache"), u"Language");
    EXPECT_EQ(mo.Translate(u"Ihre Wiedervorlageliste hat sich ge\u00e4ndert."),
              u"Your resubmission list has changed.");
    // A text that is not in the catalogue comes back unchanged.
    EXPECT_EQ(mo.Translate(u"unbekannt"), u"unbekannt");
    EXPECT_FALSE(mo.LoadBytes("not a catalogue"));
    // A failed load also drops the entries loaded before, so no old translations remain.
    EXPECT_EQ(mo.Size(), 0u);
}

TEST(HotKeys, LanguageSwitchWritesOnlyItsKey) {
    // The comment line and the mixed line ends are deliberate: a rewrite of the whole file would
    // change them, and the comparisons below would notice.
    const std::string options = "; von den Optionen\r\n[SeekDeskOptions]\r\nCount=2\nConn=P\r\n";
    Fixture f({}, options);  // locale en_US, no "Language": English
    EXPECT_EQ(CurrentLanguage(), u"en");
    // Starting the form already adds the chosen language at the end of the section; everything
    // before it stays byte for byte.
    EXPECT_EQ(f.ReadOptions(), options.substr(0, options.size()) + "Language=en\r\n");
    EXPECT_EQ(f.tray.menu[1].caption, u"Language");
    EXPECT_EQ(f.tray.menu[2].caption, u"German");
    EXPECT_FALSE(f.tray.menu[2].checked);
    EXPECT_TRUE(f.tray.menu[3].checked);
    f.tray.menu[2].action();  // "Deutsch"
    EXPECT_EQ(f.tray.menu[1].caption, u"Sprache");
    EXPECT_TRUE(f.tray.menu[2].checked);
    // The entry is replaced in place and not added a second time.
    EXPECT_EQ(f.ReadOptions(), options + "Language=de\r\n");

    // no options file: switched, nothing written
    Fixture g;
    // The locale is 1033 here as well, but without an options file the language is German.
    EXPECT_EQ(CurrentLanguage(), u"de");
    g.form->mniEnglishClick();
    EXPECT_EQ(g.tray.menu[4].caption, u"Exit");
    EXPECT_EQ(g.tray.menu[1].caption, u"Language");
    EXPECT_FALSE(std::filesystem::exists(g.dir / "SeekDeskOptions.ini"));
    // The current language is shared by the whole process, so it is set back for the tests that
    // follow.
    UseLanguage(u"de");
}

TEST(HotKeys, HintNeedsAUserAndTwoHotKeys) {
    Fixture one({}, "[SeekDeskOptions]\r\nCount=1\r\nLanguage=de\r\n");
    one.form->fUsername = u"mueller";
    one.tray.hint = u"earlier";
    one.form->SetHint();
    // With a single hotkey SetHint leaves the old hint alone, although a user is set.
    EXPECT_EQ(one.tray.hint, u"earlier");
    EXPECT_EQ(one.tray.menu.back().caption, u"[Strg]+c , [Strg]+b");

    Fixture two({}, "[SeekDeskOptions]\r\nCount=2\r\nLanguage=de\r\n");
    two.form->SetHint();
    EXPECT_EQ(two.tray.hint, u"") << "no user yet";
    two.form->fUsername = u"mueller";
    two.form->SetHint();
    // The hint names the copy key and then the first hotkey, Ctrl+B; the second hotkey is needed
    // but not shown.
    EXPECT_EQ(two.tray.hint, u"velkorn SeekDesk36 Tool (STRG+C) + (Ctrl+B) Benutzer:mueller");
    EXPECT_EQ(two.tray.menu.back().caption, u"[STRG+C] + [Ctrl+B]");
    two.form->mniEnglishClick();
    // The switch of language renews the hint and the menu entry by itself. Only the copy key's
    // name is translated; the hotkey's text reads Ctrl+B in both languages.
    EXPECT_EQ(two.tray.hint, u"velkorn SeekDesk36 Tool (CTRL+C) + (Ctrl+B) User:mueller");
    EXPECT_EQ(two.tray.menu.back().caption, u"[CTRL+C] + [Ctrl+B]");
    UseLanguage(u"de");
}
