/*
 * Plays user input into field editors, such as keys, pastes, clicks and dates, and checks what
 * follows: text, value, modified marks, colours, balloon and the events sent out. A Rig holds an
 * editor for one field type, the context whose Port stands in for keyboard, clipboard, clock and
 * beeper, and the list of events. Items, rights, options and stored value are set first, then the
 * input is played, then the results are read. The German locale is set before an editor exists,
 * because decimal commas and the day.month.year form depend on it.
 */
#include <gtest/gtest.h>

#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"
#include "editor_test_util.h"

using namespace kvq;
using namespace kvq::testutil;
using namespace kvq::ui;

namespace {

}  // namespace

TEST(EditorInput, TypedCharacters) {
    Regional r("de_DE.UTF-8");
    // The test compares the whole balloon text, lead-in and character list together. The last
    // entry is the no-break space U+00A0, which is not the ordinary blank that is typed and
    // accepted below.
    const std::string forbidden = u8(TranslateShared(u"Nicht erlaubte Zeichen: ")) + "!\\*?`{|}'\u00A0";
    {
        Rig g(zfld00_Universal);
        g.e->TypeKey(g.e->comp, u'?');
        EXPECT_EQ(u8(g.e->compEdit->Text()), "");
        EXPECT_EQ(u8(g.e->BalloonHint.Text), forbidden);
        EXPECT_TRUE(g.e->BalloonHint.Shown);
        EXPECT_EQ(g.ctx.Port.Beeps, 1);
        g.e->TypeKey(g.e->comp, u' ');
        EXPECT_EQ(u8(g.e->compEdit->Text()), " ");
        EXPECT_EQ(g.e->Value(), Variant(u" "));
        // An event reads: set, low value, bar, high value, then the marks. Here the low value is
        // one blank, the high value is empty and M says that the low end is modified. The refused
        // question mark has left no event behind.
        EXPECT_EQ(g.events, (std::vector<std::string>{"modified", "set  | M"}));
    }
    {
        // a date takes digits and its separator; AltGr skips that test
        Rig g(zfld01_Datum);
        g.e->TypeKey(g.e->comp, u'x');
        EXPECT_EQ(u8(g.e->BalloonHint.Text), u8(TranslateShared(u"Erlaubte Zeichen: ")) + "0123456789.");
        EXPECT_EQ(u8(g.e->compDateLow->Text()), "");
        g.ctx.Port.Keyboard.Ctrl = g.ctx.Port.Keyboard.AltGr = true;
        char16_t key = u'@';
        // EditKeyPress swallows a key by setting it to 0 in the caller's variable, so a key that
        // comes back unchanged was let through.
        g.e->EditKeyPress(g.e->comp, key);
        EXPECT_EQ(key, u'@');
    }
    {
        // Ctrl+B moves on; Ctrl+X is swallowed, the upper number edit cuts
        Rig g(zfld06_GanzZahl);
        // Focus is put on comp by hand to give the move to comp2 a starting point.
        g.e->comp->Focused = true;
        g.ctx.Port.Keyboard.Ctrl = true;
        char16_t key = u'\x02';
        g.e->EditKeyPress(g.e->comp, key);
        EXPECT_EQ(key, 0);
        EXPECT_EQ(g.e->FocusedControl(), g.e->comp2);
        // Ctrl is released because code 24 is already the control character of Ctrl+X.
        g.ctx.Port.Keyboard.Ctrl = false;
        g.e->compSpinEditLow->SetText(u"12");
        key = 24;
        g.e->EditKeyPress(g.e->comp, key);
        EXPECT_EQ(key, 0);
        EXPECT_EQ(u8(g.e->compSpinEditLow->Text()), "12");
        g.e->compSpinEditHigh->SetText(u"345");
        g.e->compSpinEditHigh->SelStart = 0;
        // The selection covers the first two characters of 345, so the cut moves 34 to the
        // clipboard and leaves 5.
        g.e->compSpinEditHigh->SelLength = 2;
        g.e->TypeKey(g.e->comp2, 24);
        EXPECT_EQ(u8(g.e->compSpinEditHigh->Text()), "5");
        EXPECT_EQ(u8(*g.ctx.Port.Clipboard), "34");
    }
}

TEST(EditorInput, PastesAreCleaned) {
    Regional r("de_DE.UTF-8");
    Rig g(zfld00_Universal);
    g.ctx.Port.Clipboard = u"ab*c";
    g.e->Paste(g.e->comp);
    EXPECT_EQ(u8(g.e->compEdit->Text()), "abc");
    // Four characters were pasted and the star was taken out, so the caret belongs behind the
    // third one and not at 4.
    EXPECT_EQ(g.e->compEdit->SelStart, 3);
    EXPECT_EQ(g.e->Value(), Variant(u"abc"));
    // the cleaned text is a change of its own: the events come twice
    EXPECT_EQ(g.events, (std::vector<std::string>{"modified", "set abc| M", "modified", "set abc| M"}));
    Rig h(zfld00_Universal);
    // Nothing of this text survives the cleaning: the value is an empty string, and the balloon
    // still has to appear.
    h.ctx.Port.Clipboard = u"***";
    h.e->Paste(h.e->comp);
    EXPECT_EQ(u8(h.e->compEdit->Text()), "");
    EXPECT_EQ(h.e->Value(), Variant(u""));
    EXPECT_TRUE(h.e->BalloonHint.Shown);
}

TEST(EditorInput, MarkingByModeRightsAndList) {
    Regional r("de_DE.UTF-8");
    struct Case {
        const char* what;
        bool editmode;
        // In the rows 1 means read, 2 write and 4 modify; option 1 makes the field mandatory and
        // option 8 ties it strictly to its list.
        int rights;
        int options;
        const char16_t* old;
        const char16_t* typed;
        bool modified;
        Rgb colour;
    };
    // With the items Rot and Grün a strict field has three outcomes: ROT equals an item apart from
    // case and is marked modified, ro is only part of an item and stays unmarked in the normal
    // colour, and blau is found in no item and gets a colour of its own.
    const Case cases[] = {
        {"search, a value", false, 0, 0, u"", u"x", true, ColorModified},
        {"search, cleared", false, 0, 0, u"", u"", false, ColorNormal},
        {"search, cleared, mandatory", false, 0, 1, u"", u"", false, ColorMandatory},
        // the value set by program greys a read-only field and, with write
        // rights, one that holds a value
        {"edit, read only", true, 1, 0, u"", u"x", false, ColorReadOnly},
        {"edit, write, stored value", true, 2, 0, u"alt", u"x", false, ColorReadOnly},
        {"edit, write, no stored value", true, 2, 0, u"", u"x", true, ColorModified},
        {"edit, modify", true, 4, 0, u"alt", u"x", true, ColorModified},
        {"strict, equal ignoring case", true, 4, 8, u"", u"ROT", true, ColorModified},
        {"strict, a part only", true, 4, 8, u"", u"ro", false, ColorNormal},
        {"strict, nowhere", true, 4, 8, u"", u"blau", false, 0x0000FF},
    };
    for (const auto& k : cases) {
        // A new rig for each row keeps the colour, marks and events of one row out of the next.
        Rig g(zfld02_Auswahl);
        g.e->SetItems(u"Rot;Grün");
        g.e->SetEditmode(k.editmode);
        g.e->SetRights(k.rights);
        g.e->SetOptions(k.options);
        // Edit mode and rights have to be in place before this call, because it decides on
        // greying: with write rights and the stored value alt the field turns read only, and the x
        // typed afterwards does not lift that.
        g.e->SetValue(Variant(k.old));
        g.e->compComboBox->SetText(k.typed);
        EXPECT_EQ(g.e->Modified(), k.modified) << k.what;
        EXPECT_EQ(g.color(g.e->comp), k.colour) << k.what;
        // SetValue and the typed text together give two events, also in the rows where nothing is
        // marked as modified.
        EXPECT_EQ(g.events.size(), 2u) << k.what;
    }
}

TEST(EditorInput, IntervalMultipleSelectionAndTripleClick) {
    Regional r("de_DE.UTF-8");
    Rig iv(zfld05_Intervall);
    iv.e->TypeKey(iv.e->comp, u'3');
    // The low value joins the count and the unit letter, so typing 3 reads 3T until another unit
    // is chosen. Item 2 of the unit list turns it into 3M, and the high value is then the letter
    // alone.
    EXPECT_EQ(iv.e->Value(), Variant(u"3T"));
    iv.e->compComboBox->SetItemIndex(2);
    EXPECT_EQ(iv.e->Value(), Variant(u"3M"));
    EXPECT_EQ(iv.e->ValueHigh(), Variant(u"M"));
    EXPECT_EQ(iv.e->IntervalUnitLetter(), u"M");
    EXPECT_TRUE(iv.e->Modified() && iv.e->ModifiedHigh());

    Rig m(zfld03_MehrfachAuswahl);
    DelimitedList l(u';', u'"', true);
    l.Items = {u"x", u"y", u"z"};
    m.e->SetStrings(l);
    m.e->SetValue(Variant(u"x;y"));
    // The state is written directly here; the click on y in the next line is what runs the handler
    // and turns x;y into x.
    m.e->lstCheckedListbox->Items[0].State = CheckState::Checked;
    m.e->lstCheckedListbox->ClickCheck(1);  // y is checked already among the tokens: removed
    EXPECT_EQ(m.e->Value(), Variant(u"x"));
    m.e->SetValue(Variant(u"x;y"));
    // The list is emptied so that the search counts below cover only the typing and the two
    // Returns.
    m.events.clear();
    for (char16_t c : std::u16string(u"abc")) m.e->TypeKey(m.e->comp, c);
    // The unfinished entry already belongs to the value, before a Return has completed it.
    EXPECT_EQ(m.e->Value(), Variant(u"x;y;abc"));
    EXPECT_TRUE(m.e->compCheckedCombo->SkipSearchByReturn);
    m.e->TypeKey(m.e->comp, u'\r');  // completes the entry, no search
    EXPECT_EQ(u8(m.e->compCheckedCombo->EditValue()), "x;y;abc");
    EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "search"), 0);
    m.e->TypeKey(m.e->comp, u'\r');
    EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "search"), 1);

    // a third click within 1.5 double-click times inside the word selects all
    Rig t(zfld00_Universal);
    uint32_t now = 1000;
    // The lambda refers to now, so raising the variable later moves the editor's clock without
    // waiting.
    t.ctx.Port.Ticks = [&now] { return now; };
    t.e->SetValue(Variant(u"eins zwei drei"));
    auto& ed = *t.e->compEdit;
    // In "eins zwei drei" the word zwei starts at 5 and is 4 long; this is the selection a double
    // click on it leaves.
    ed.SelStart = 5;
    ed.SelLength = 4;
    t.e->EditDblClick(&ed);
    now += 600;
    // Position 7 lies inside the word, which runs from 5 up to 9, so this counts as the third
    // click. The 14 expected below is the length of the whole text.
    ed.SelStart = 7;
    ed.SelLength = 0;
    t.e->EditClick(&ed);
    EXPECT_EQ(ed.SelLength, 14);
    // The remembered time goes back to 0 once the triple click is used up, so a fourth click
    // starts from nothing.
    EXPECT_EQ(t.e->LastDoubleClick(), 0u);
    ed.SelStart = 5;
    ed.SelLength = 4;
    t.e->EditDblClick(&ed);
    // The clock has not moved since the second double click, so only the position can keep this
    // click from selecting everything.
    ed.SelStart = 12;  // outside the word
    ed.SelLength = 0;
    t.e->EditClick(&ed);
    EXPECT_EQ(ed.SelLength, 0);
    Rig d(zfld01_Datum);
    EXPECT_EQ(d.e->KeepAllowedChars(u"1a.2 b"), u"1.2");
}

TEST(EditorHandlers, DateRange) {
    Regional r("de_DE.UTF-8");
    // Use it with real calendar dates only, since the result of TryEncodeDateTime is not looked
    // at.
    auto day = [](int y, int m, int d) {
        TDateTime t = 0;
        TryEncodeDateTime({y, m, d, 0, 0, 0, 0}, t);
        return t;
    };
    Rig g(zfld01_Datum);
    // the upper date follows the lower only when the user set it
    g.e->compDateHigh->SetDate(day(2024, 3, 1));
    EXPECT_TRUE(g.e->ModifiedHigh());
    // The upper end stands at 1 March, before the new lower date, and is pulled up to 10 March.
    // The event below therefore shows the same date twice, with M and MH for the two marked ends.
    g.e->compDateLow->SetDate(day(2024, 3, 10));
    EXPECT_EQ(u8(g.e->compDateHigh->Text()), "10.03.2024");
    EXPECT_EQ(g.events.back(), "set 10.03.2024|10.03.2024 M MH");
    Rig h(zfld01_Datum);
    h.e->compDateLow->SetDate(day(2024, 3, 10));
    EXPECT_EQ(u8(h.e->compDateHigh->Text()), "");
    // clearing the lower date in search mode: ordinary, mandatory, read only
    struct Case {
        int rights, options;
        bool modified;
        Rgb colour;
    };
    for (const Case& k : {Case{0, 0, true, ColorModified}, Case{0, 1, false, ColorMandatory},
                          Case{1, 0, false, ColorReadOnly}}) {
        Rig c(zfld01_Datum);
        c.e->SetRights(k.rights);
        c.e->SetOptions(k.options);
        c.e->compDateLow->SetDate(day(2024, 1, 1));
        // A date is set first so that the clearing is a real change. It counts as modified only in
        // the ordinary case; a mandatory or read-only field shows its own colour instead.
        c.e->compDateLow->SetDate(kNullDate);
        EXPECT_EQ(c.e->Modified(), k.modified) << k.rights << "/" << k.options;
        EXPECT_EQ(c.color(c.e->comp), k.colour) << k.rights << "/" << k.options;
    }
    // edit mode: rights 3 without stored value marks, rights 1 does not
    for (int rights : {3, 1}) {
        Rig c(zfld01_Datum);
        c.e->SetEditmode(true);
        c.e->SetRights(rights);
        c.e->compDateLow->SetDate(day(2024, 1, 1));
        EXPECT_EQ(c.e->Modified(), rights == 3);
    }
    // the day before 0001-01-01 becomes the null date
    Rig n(zfld01_Datum);
    n.e->compDateLow->SetDate(kEmptyDate);
    EXPECT_EQ(n.e->compDateLow->Date, kNullDate);
}

TEST(EditorHandlers, CheckListIndexingNegationAndGridSearch) {
    Regional r("de_DE.UTF-8");
    Rig m(zfld03_MehrfachAuswahl);
    int clicks = 0;
    m.e->compCheckedCombo->OnButtonClick();
    EXPECT_TRUE(m.e->lstCheckedListbox->Visible);
    EXPECT_EQ(m.e->lstCheckedListbox->Top, 18 + 19);
    m.ctx.Port.Keyboard.Alt = true;
    m.e->CheckedListKeyDown(38);  // Alt+Up
    EXPECT_FALSE(m.e->lstCheckedListbox->Visible);
    EXPECT_EQ(m.e->FocusedControl(), m.e->comp);
    m.ctx.Port.Keyboard.Alt = false;
    m.e->compCheckedCombo->OnButtonClick();
    // The button works as a toggle: the first click opens the list, the second closes it.
    m.e->compCheckedCombo->OnButtonClick();
    EXPECT_FALSE(m.e->lstCheckedListbox->Visible);
    // With a handler in place the click goes to the owner and the list stays closed.
    m.e->OnComboClick = [&](TKvqAddfieldComp&) { ++clicks; };
    m.e->compCheckedCombo->OnButtonClick();
    EXPECT_FALSE(m.e->lstCheckedListbox->Visible);
    EXPECT_EQ(clicks, 1);

    // indexing on a strict list: the item is chosen, the list fixed
    Rig s(zfld02_Auswahl);
    s.e->SetIndexing(true);
    s.e->SetItems(u"eins;zwei");
    s.e->SetOptions(8);
    s.e->SetValue(Variant(u"zwei"));
    s.e->btnIndexing->Click();
    EXPECT_TRUE(s.e->IsIndexing);
    EXPECT_EQ(s.e->cbxIndexing->ItemIndex, 1);
    EXPECT_TRUE(s.e->compComboBox->Fixed);
    EXPECT_EQ(u8(s.e->btnIndexing->Caption), "<");
    // A choice made while indexing reaches the field with the second click on the button, which
    // also turns the caption back.
    s.e->cbxIndexing->SetItemIndex(0);
    s.e->btnIndexing->Click();
    EXPECT_EQ(s.e->Value(), Variant(u"eins"));
    EXPECT_EQ(u8(s.e->btnIndexing->Caption), ">");
    // another field asks its owner with an empty text
    Rig t(zfld00_Universal);
    std::vector<std::u16string> asked;
    t.e->OnFieldSearch = [&](TKvqAddfieldComp&, const std::u16string& q) { asked.push_back(q); };
    t.e->btnIndexing->Click();
    EXPECT_EQ(asked, (std::vector<std::u16string>{u""}));

    // a number field showing 12,50: the shown text is the value, the edit holds 12.5
    Rig n(zfld08_Waehrung);
    n.e->SetValue(Variant(u"12,5"));
    n.e->ShowIndexingCombo(true);
    EXPECT_EQ(n.e->Value(), Variant(u"12,50"));
    EXPECT_EQ(n.e->compSpinEditLow->EditValue, Variant(12.5));
    // Only the lower edit and the label between the two give way to the indexing combo; the upper
    // edit stays visible.
    EXPECT_FALSE(n.e->comp->Visible);
    EXPECT_FALSE(n.e->Label2->Visible);
    EXPECT_TRUE(n.e->comp2->Visible);
    // a date keeps its date both ways under a day.month.year display
    Rig d(zfld01_Datum);
    d.e->SetValue(Variant(u"2024-03-07"));
    d.e->btnIndexing->Click();
    EXPECT_EQ(u8(d.e->compDateLow->Text()), "07.03.2024");
    EXPECT_EQ(u8(d.e->cbxIndexing->Text()), "07.03.2024");
    d.e->btnIndexing->Click();
    EXPECT_EQ(u8(d.e->compDateLow->Text()), "07.03.2024");
    // with an image list: pictures 74 and 75
    TkvqImageList images;
    TKvqAddfieldComp pic(d.ctx, nullptr, zfld00_Universal, u"P", true, &images);
    pic.ShowIndexingCombo(true);
    EXPECT_EQ(pic.btnIndexing->ImageIndex, 74);
    pic.ShowIndexingCombo(false);
    EXPECT_EQ(pic.btnIndexing->ImageIndex, 75);

    // negation toggles
    Rig neg(zfld00_Universal);
    neg.e->NegateClick();
    EXPECT_TRUE(neg.e->Negate);
    neg.e->NegateClick();
    EXPECT_FALSE(neg.e->Negate);

    // the grid's search column: RecID and del_ left out, B configured
    Rig g(zfld13_Grid);
    TkvqGridConfig cfg;
    for (const char16_t* f : {u"del_X", u"A", u"B"}) {
        auto c = std::make_unique<TkvqColumnConfig>();
        c->Fieldname = f;
        // The combo box shows Name while SearchField holds Fieldname, and the prefix keeps the two
        // apart in the checks below.
        c->Name = std::u16string(u"Spalte ") + f;
        cfg.Columns->push_back(std::move(c));
    }
    cfg.SearchField = u"B";
    g.e->compGrid->LoadConfig(&cfg, false);
    g.e->LoadGridSearchField();
    EXPECT_EQ(g.e->cbxGridSearchField->Items, (std::vector<std::u16string>{u"Spalte A", u"Spalte B"}));
    EXPECT_EQ(g.e->SearchField, u"B");
    // This changes the configuration held by the grid. A search field that matches no column falls
    // back to the first one offered, here A.
    g.e->compGrid->Config().SearchField = u"nichts";
    g.e->LoadGridSearchField();
    EXPECT_EQ(g.e->SearchField, u"A");
    g.e->cbxGridSearchField->SetItemIndex(1);
    EXPECT_EQ(g.e->SearchField, u"B");
}
