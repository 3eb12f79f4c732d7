/*
 * Drives the edit controls, state items, skin registry and scroll box directly, with no window or
 * message loop: each test fills public fields, calls the handler that a key, click or message
 * would reach, and compares text, caret and recorded events. Controls that ask their editor for
 * something are given a stub host, which answers from plain fields and records hints. Where many
 * inputs share one rule, a table is walked with a fresh control per row. Tests on numbers pin
 * German settings before the first control is built, as the expected texts use a decimal comma.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "kvq/gridfield/ui/controls.h"
#include "kvq/gridfield/ui/skin.h"
#include "kvq/gridfield/ui/statefield.h"
#include "kvq/text.h"
#include "editor_test_util.h"

using namespace kvq;
using namespace kvq::testutil;
using namespace kvq::ui;
using kvq::TKvqStatefieldComp;

namespace {

// A field editor as the controls see it: allowed characters, hints, flags.
class Host : public Control, public FieldEditorHost {
public:
    // Has no plus sign and no E, so an edit owned by this host refuses them. The paste hint quotes
    // this text word for word.
    std::u16string Allowed = u"0123456789,-";
    std::vector<std::string> Hints;
    // Answers IsSettingValue; the token test expects it to come out as the last argument of
    // OnResizeHeight.
    bool Setting = false;
    bool ListClose = false;
    // Its Port.Clipboard is where the paste test puts the clipboard text.
    Context Ctx;
    std::u16string AllowedCharText() const override { return Allowed; }
    void ShowBalloonHint(const void*, const std::u16string& m) override { Hints.push_back(u8(m)); }
    bool IsSettingValue() const override { return Setting; }
    void SetListClose(bool v) override { ListClose = v; }
    Context& EditorContext() override { return Ctx; }
};

// The selection is a start counted from 0 and a length; length 0 is a bare caret.
struct Spin {
    const char16_t* text;
    int selStart, selLength;
};

}  // namespace

// The handler only filters digits: a key that passes leaves the text as it was, since inserting is
// the next step's job. Signs and misplaced separators it handles itself, changing text or caret
// and then consuming the key.
TEST(SpinEdit, KeyRules) {
    Regional r("de_DE.UTF-8");
    Host host;
    struct Case {
        const char* what;
        Spin before;
        char16_t key;
        bool interval;
        int maxDec;
        const char* text;  // after
        int selStart, selLength;
        bool passed;  // the key reaches the editor
        bool hint;
    };
    // Signs move the selection with its characters: "12" with the 2 selected at 1 becomes "-12"
    // with the selection at 2. A separator may not leave more than maxDec digits behind it: in
    // "12345" at caret 1 four digits would follow, so the caret only jumps to 3, where two follow;
    // at caret 4 one follows and the key passes. A digit behind two full decimals is refused with
    // a hint, but passes when it replaces a selected one.
    const Case cases[] = {
        {"digit past the decimals", {u"1,25", 4, 0}, u'7', false, 2, "1,25", 4, 0, false, true},
        {"digit before the separator", {u"1,25", 1, 0}, u'7', false, 2, "1,25", 1, 0, true, false},
        {"digit over a selection", {u"1,25", 3, 1}, u'7', false, 2, "1,25", 3, 1, true, false},
        {"minus into nothing", {u"", 0, 0}, u'-', false, 2, "-0", 1, 1, false, false},
        {"minus adds the sign", {u"12", 1, 1}, u'-', false, 2, "-12", 2, 1, false, false},
        {"minus with all selected", {u"-12", 0, 3}, u'-', false, 2, "-12", 1, 2, false, false},
        {"minus removes the sign", {u"-12", 2, 1}, u'-', false, 2, "12", 1, 1, false, false},
        {"minus at the start", {u"-12", 0, 2}, u'-', false, 2, "12", 0, 1, false, false},
        {"minus in an interval", {u"12", 2, 0}, u'-', true, 0, "12", 2, 0, true, false},
        {"separator again", {u"1,5", 0, 0}, u',', false, 2, "1,5", 2, 0, false, false},
        {"thousands key too", {u"1,5", 0, 0}, u'.', false, 2, "1,5", 2, 0, false, false},
        {"separator into nothing", {u"", 0, 0}, u',', false, 2, "0,", 2, 0, false, false},
        {"separator after 0", {u"0", 1, 0}, u',', false, 2, "0,", 2, 0, false, false},
        {"separator too far left", {u"12345", 1, 0}, u',', false, 2, "12345", 3, 0, false, false},
        {"separator in place", {u"12345", 4, 0}, u',', false, 2, "12345", 4, 0, true, false},
    };
    for (const auto& k : cases) {
        TkvqSpinEdit e;
        e.Owner = &host;
        e.MaxDecimal = k.maxDec;
        e.SetText(k.before.text);
        e.SelStart = k.before.selStart;
        e.SelLength = k.before.selLength;
        // The host outlives the single case, so an old hint would be counted again without this.
        host.Hints.clear();
        // The handler takes the key by reference and may overwrite it, so it gets a copy and the
        // table stays constant.
        char16_t key = k.key;
        e.SpinEditKeyPress(key, k.interval);
        EXPECT_EQ(u8(e.Text()), k.text) << k.what;
        EXPECT_EQ(e.SelStart, k.selStart) << k.what;
        EXPECT_EQ(e.SelLength, k.selLength) << k.what;
        // A key set to 0 has been consumed.
        EXPECT_EQ(key != 0, k.passed) << k.what;
        EXPECT_EQ(host.Hints.size(), k.hint ? 1u : 0u) << k.what;
        if (k.hint) {
            EXPECT_EQ(host.Hints[0], "maximale Nachkommastellen erreicht");
        }
    }
    // the character check: +, E and e only without a field editor
    TkvqSpinEdit plain;
    plain.IsFloat = true;
    TkvqSpinEdit owned;
    owned.IsFloat = true;
    owned.Owner = &host;
    for (char16_t c : {u'+', u'E', u'e'}) {
        EXPECT_TRUE(plain.CharAccepted(c));
        EXPECT_FALSE(owned.CharAccepted(c));
    }
    EXPECT_FALSE(owned.CharAccepted(u'x'));
}

// Covers the steps after a key was let in: tidying the text, validating the display text, and
// limiting the size of the number.
TEST(SpinEdit, ValueChangedValidateAndLimits) {
    Regional r("de_DE.UTF-8");
    struct Case {
        const char16_t* text;
        int caret;
        const char* out;
        int outCaret;
    };
    // Leading zeros go, and the caret moves left by as many as were removed before it: "0012,50"
    // at 4 gives "12,50" at 2. The last zero of "000" stays. ",5" and "-0" stay untouched, so a
    // number can be typed through these halfway forms.
    const Case cases[] = {
        {u"007", 3, "7", 1},  {u"-007", 4, "-7", 2}, {u"000", 3, "0", 1},
        {u"0012,50", 4, "12,50", 2}, {u",5", 2, ",5", 2}, {u"-0", 2, "-0", 2},
    };
    for (const auto& k : cases) {
        TkvqSpinEdit e;
        e.IsFloat = true;
        e.SetText(k.text);
        e.SelStart = k.caret;
        e.SpinEditOnValueChanged();
        EXPECT_EQ(u8(e.Text()), k.out) << u8(k.text);
        EXPECT_EQ(e.SelStart, k.outCaret) << u8(k.text);
    }
    // typing runs the rules: 0, 0, 7 gives 7
    TkvqSpinEdit t;
    for (char16_t c : {u'0', u'0', u'7'}) t.TypeKey(c);
    EXPECT_EQ(u8(t.Text()), "7");
    // The edit value follows each typed key and holds a number, not the text.
    EXPECT_EQ(t.EditValue, Variant(int64_t(7)));

    TkvqSpinEdit v;
    // Text and error flag are both in and out: a lone minus is emptied and the error withdrawn.
    std::u16string disp = u"-";
    bool err = true;
    v.SpinEditOnValidate(disp, err);
    EXPECT_EQ(disp, u"");
    EXPECT_FALSE(err);
    disp = std::u16string(1, u'0');
    err = true;
    // Zero counts as no entry here: the display text is emptied and the value becomes null instead
    // of 0.
    v.EditValue = Variant(int64_t(0));
    v.SpinEditOnValidate(disp, err);
    EXPECT_EQ(disp, u"");
    EXPECT_TRUE(v.EditValue.IsNull());

    TkvqSpinEdit big;
    big.SetText(u"99999999999999999");
    // SetText is followed by an explicit read so that the value matches the text before the limit
    // is checked. Seventeen nines are cut to the limit of fifteen, with the same limit below zero,
    // and the caret stays at 5.
    big.EditValue = big.ReadValue();
    big.SelStart = 5;
    big.CheckMinMax();
    EXPECT_EQ(u8(big.Text()), "999999999999999");
    EXPECT_EQ(big.SelStart, 5);
    big.SetText(u"-99999999999999999");
    big.EditValue = big.ReadValue();
    big.CheckMinMax();
    EXPECT_EQ(u8(big.Text()), "-999999999999999");
}

TEST(SpinEdit, Paste) {
    Regional r("de_DE.UTF-8");
    Host host;
    struct Case {
        // Without a value there is no text on the clipboard, and pasting then does nothing, not
        // even a hint.
        std::optional<std::u16string> clip;
        const char16_t* text;
        bool whole;
        const char* out;
        const char* hint;  // "" none
    };
    // Two checks with separate hints: "1a" fails on a character that is not allowed, while "1-2"
    // has only allowed characters but is no number. In both cases the old text stays, even when
    // all of it was selected.
    const Case cases[] = {
        {u"12,5", u"", false, "12,5", ""},
        {u"1a", u"7", false, "7", "Erlaubte Zeichen: 0123456789,-"},
        {u"1-2", u"7", false, "7", "Ungültiges Format"},
        {u"1-2", u"7", true, "7", ""},  // everything was selected: no hint
        {std::nullopt, u"7", false, "7", ""},
    };
    for (const auto& k : cases) {
        TkvqSpinEdit e;
        e.IsFloat = true;
        e.Owner = &host;
        e.SetText(k.text);
        // Unless the whole text is selected, the caret stands behind the last character.
        e.SelStart = k.whole ? 0 : static_cast<int>(e.Text().size());
        e.SelLength = k.whole ? static_cast<int>(e.Text().size()) : 0;
        host.Ctx.Port.Clipboard = k.clip;
        host.Hints.clear();
        e.PasteFromClipboard();
        EXPECT_EQ(u8(e.Text()), k.out);
        if (*k.hint) {
            // Stops the test on a wrong count, because the next line reads the first hint.
            ASSERT_EQ(host.Hints.size(), 1u);
            EXPECT_EQ(host.Hints[0], k.hint);
        } else {
            // The streamed hint is evaluated only when the check fails, that is when there is one,
            // so an empty list is not indexed.
            EXPECT_TRUE(host.Hints.empty()) << host.Hints[0];
        }
    }
}

TEST(Controls, ColoursListsAndTokens) {
    // the colour chooses a shared controller
    StyleSet styles;
    // The edit only points at a controller that the style set owns. Declared after the set, it is
    // destroyed first.
    TkvqTextEdit e;
    e.SetColor(ColorMandatory, styles);  // no controller for white: own colour
    EXPECT_EQ(e.Color(), ColorMandatory);
    EXPECT_EQ(e.StyleControllerRef, nullptr);
    styles.EditStyleNormal = std::make_unique<StyleController>();
    styles.EditStyleModified = std::make_unique<StyleController>();
    styles.EditStyleModified->Color = ColorModified;
    e.SetColor(ColorModified, styles);
    EXPECT_EQ(e.StyleControllerRef, styles.EditStyleModified.get());
    // A colour that belongs to no special style falls back to the normal controller. The read-only
    // colour below is a known one, so its missing controller gives null and not this fallback.
    e.SetColor(0x123456, styles);
    EXPECT_EQ(e.StyleControllerRef, styles.EditStyleNormal.get());
    e.SetColor(ColorReadOnly, styles);  // missing: detached
    EXPECT_EQ(e.StyleControllerRef, nullptr);

    // check list: all, texts, clicks beside a wide list
    Host host;
    host.Left = 10;
    host.Top = 20;
    TkvqCheckedListBox l;
    l.CheckAll(CheckState::Checked);  // empty: nothing
    l.Items = {{u"a"}, {u"b;c"}};
    l.CheckAll(CheckState::Grayed);
    EXPECT_EQ(l.Items[1].State, CheckState::Grayed);
    // An item containing the separator is quoted, so "b;c" remains one entry.
    EXPECT_EQ(u8(l.ItemsString()->DelimitedText()), "a;\"b;c\"");
    l.Parent = &host;
    l.Field = &host;
    l.Left = 5;
    l.Top = 5;
    l.Width = 400;
    l.Height = 40;
    // The click is given in coordinates outside the parent: host 10,20 plus list 5,5 puts the
    // corner at 15,25. With width 400, x 414 is the last column inside and 415 already closes the
    // list.
    l.MouseDown(15 + 399, 25 + 39);
    EXPECT_TRUE(l.Visible);
    l.MouseDown(15 + 400, 30);
    EXPECT_FALSE(l.Visible);
    l.Visible = true;
    TkvqButton b;
    // Hides the list and passes the flag on to the host through SetListClose; the second call
    // shows that false is passed on too.
    l.CancelModeNotice(&b, true);
    EXPECT_FALSE(l.Visible);
    EXPECT_TRUE(host.ListClose);
    l.CancelModeNotice(&b, false);
    EXPECT_FALSE(host.ListClose);

    // token edit: typed and committed entries, deleting, resizing
    TkvqCheckedCombo t;
    t.Parent = &host;
    std::vector<std::string> ev;
    t.OnTokenAdd = [&](const std::u16string& s) { ev.push_back("add " + u8(s)); };
    t.OnTokenDelete = [&](const std::u16string& s) { ev.push_back("del " + u8(s)); };
    t.OnResizeHeight = [&](Control&, int, int h, bool setting) {
        std::string line = "resize ";
        line += std::to_string(h);
        if (setting) line += " setting";
        ev.push_back(line);
    };
    // Setting the value raises no add events: the first recorded entry is the typed token.
    t.SetEditValue(u"x;y");
    t.Type(u"abc");
    // Text still being typed appears in the editing value only; CommitTyped turns it into a token
    // and reports it.
    EXPECT_EQ(u8(t.EditingValue()), "x;y;abc");
    EXPECT_EQ(u8(t.EditValue()), "x;y");
    t.CommitTyped();
    t.DeleteToken(u"y");
    EXPECT_EQ(u8(t.EditValue()), "x;abc");
    host.Setting = true;
    int w = 100, h = 42;
    bool resize = true;
    t.CheckedComboCanResize(w, h, resize);
    EXPECT_EQ(ev, (std::vector<std::string>{"add abc", "del y", "resize 42 setting"}));
}

// A click moves the state from none to set, to unset and back to none. Kind of view, rights and
// edit mode decide whether it may, and whether the result counts as modified.
TEST(StateFieldItem, ClicksRightsAndOldValue) {
    StyleController text;
    text.TextColor = 0x112233;
    struct Case {
        const char* what;
        TkvqViewKind view;
        int rights;
        bool editMode;
        TFieldState loaded;
        int clicks;
        TFieldState value;
        bool modified;
        bool bold;
    };
    // Rights 1 block the click in the importer but not in the viewer. Bold and modified are
    // separate: with rights 2 in edit mode, going from set to unset is bold but not modified,
    // whereas rights 6 give both.
    const Case cases[] = {
        {"three clicks back", tvkViewer, 6, false, fsNone, 3, fsNone, false, false},
        {"one click", tvkViewer, 6, false, fsNone, 1, fsSet, true, true},
        {"importer read only", tvkImporter, 1, false, fsNone, 1, fsNone, false, false},
        {"viewer read only cycles", tvkViewer, 1, false, fsNone, 1, fsSet, true, true},
        {"edit mode rights 2 from set", tvkViewer, 2, true, fsSet, 1, fsUnset, false, true},
        {"edit mode rights 6 from set", tvkViewer, 6, true, fsSet, 1, fsUnset, true, true},
        {"edit mode rights 2 from none", tvkViewer, 2, true, fsNone, 1, fsSet, true, true},
    };
    for (const auto& k : cases) {
        TKvqStatefieldComp s(4, u"Erledigt", &text);
        s.ViewKind = k.view;
        s.SetRights(k.rights);
        s.EditMode = k.editMode;
        s.SetValue(k.loaded);  // the first write is the old value too
        std::vector<std::pair<TFieldState, bool>> ev;
        // Attached after loading, so only clicks are counted.
        s.OnValueSet = [&](TFieldState v, bool m) { ev.emplace_back(v, m); };
        for (int i = 0; i < k.clicks; ++i) s.Click();
        EXPECT_EQ(s.Value(), k.value) << k.what;
        EXPECT_EQ(s.Modified(), k.modified) << k.what;
        EXPECT_EQ(s.Bold, k.bold) << k.what;
        // One event per click, also for clicks that end at the old value; a read-only importer
        // item raises none.
        EXPECT_EQ(ev.size(), k.view == tvkImporter && k.rights == 1 ? 0u : size_t(k.clicks)) << k.what;
    }
    TKvqStatefieldComp s(1, u"A & B", &text);
    EXPECT_EQ(u8(s.Caption), "A && B");
    EXPECT_EQ(s.ViewKind, tvkViewer);
    // The old value can be written once; ClearOldValue opens it for the next write.
    s.SetOldValue(fsSet);
    s.SetOldValue(fsUnset);  // ignored
    EXPECT_EQ(s.OldValue(), fsSet);
    s.ClearOldValue();
    s.SetOldValue(fsUnset);
    EXPECT_EQ(s.OldValue(), fsUnset);
    // greying: rights 1, or 2 with the state set
    s.SetValue(fsSet);
    // Grey depends on rights and state together, so it must be worked out again when either
    // changes: unset brings back the text colour of the style.
    s.SetRights(2);
    EXPECT_EQ(s.FontColor, ColorGrayText);
    EXPECT_EQ(s.ImageIndex, 173);
    s.SetValue(fsUnset);
    EXPECT_EQ(s.FontColor, 0x112233u);
    EXPECT_EQ(s.ImageIndex, 172);
    // the plain item has no click handling
    TKvqStatefieldComp plain;
    EXPECT_EQ(plain.ViewKind, tvkNone);
    plain.Click();
    EXPECT_EQ(plain.Value(), fsNone);
    EXPECT_EQ(plain.ImageIndex, -1);
}

TEST(SkinAndScrollBox, RegistryTabLinesAndEvents) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kvqskin_" + std::to_string(getpid()));
    // A directory with the skin extension, which must not be taken for a skin.
    fs::create_directories(dir / "Viewer-files" / "Skins" / "sub.skn");
    for (const char* f : {"Blau.skn", "X.SKN", "notes.txt"})
        std::ofstream(dir / "Viewer-files" / "Skins" / f) << "skin";
    SkinRegistry reg;
    reg.RegisterAtStart(dir.string());
    std::vector<std::string> names;
    for (const auto& s : reg.Skins) names.push_back(u8(s.Name));
    // Aluminum is listed without any file. X.SKN is left out, so the extension counts in lower
    // case only.
    EXPECT_EQ(names, (std::vector<std::string>{"Aluminum", "Blau"}));
    std::ofstream(dir / "Viewer-files" / "Skins" / "velkorn-Archiv.skn") << "skin";
    reg.RegisterAtStart(dir.string());  // once only
    EXPECT_EQ(reg.Skins.size(), 2u);
    SkinRegistry again;
    again.RegisterAtStart(dir.string());
    names.clear();
    for (const auto& s : again.Skins) names.push_back(u8(s.Name));
    // The new file is listed ahead of Blau, and its entry carries no file path.
    EXPECT_EQ(names, (std::vector<std::string>{"Aluminum", "velkorn-Archiv", "Blau"}));
    EXPECT_TRUE(again.Skins[1].File.empty());
    fs::remove_all(dir);

    // Left, top, right, bottom. Only the hot-tracked tab gets lines here: the first is inset by 2
    // on both sides (12 to 108), the third spans the full 10 to 110.
    const SkinRect r{10, 20, 110, 40};
    EXPECT_TRUE(PaintBackgroundLines(r, SkinComponent::Tab, SkinState::Normal).empty());
    EXPECT_TRUE(PaintBackgroundLines(r, SkinComponent::Tab, SkinState::Disabled).empty());
    EXPECT_TRUE(PaintBackgroundLines(r, SkinComponent::Button, SkinState::HotTrack).empty());
    auto lines = PaintBackgroundLines(r, SkinComponent::Tab, SkinState::HotTrack);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ((std::vector<int>{lines[0].Y, lines[0].FromX, lines[0].ToX}), (std::vector<int>{20, 12, 108}));
    EXPECT_EQ(lines[0].Color, 0x1E4B8Fu);
    EXPECT_EQ((std::vector<int>{lines[2].Y, lines[2].FromX, lines[2].ToX}), (std::vector<int>{22, 10, 110}));
    EXPECT_EQ(lines[2].Color, 0x1975FFu);

    TkvqScrollBox box;
    // Small letters record the handler during scrolling, capitals the one after it. Code 8 calls
    // only the latter, codes 5 and 0 only the former.
    std::vector<std::string> ev;
    box.OnScrollVert = [&](TkvqScrollBox&) { ev.push_back("v"); };
    box.AfterScrollVert = [&](TkvqScrollBox&) { ev.push_back("V"); };
    box.OnScrollHorz = [&](TkvqScrollBox&) { ev.push_back("h"); };
    box.AfterScrollHorz = [&](TkvqScrollBox&) { ev.push_back("H"); };
    for (int code : {5, 5, 5, 8}) box.WMVScroll(code);
    for (int code : {0, 8}) box.WMHScroll(code);
    EXPECT_EQ(ev, (std::vector<std::string>{"v", "v", "v", "V", "h", "H"}));
}
