#include <gtest/gtest.h>

#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"

using namespace kvq;
using namespace kvq::ui;

namespace {

std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }

class Regional {
public:
    explicit Regional(const char* name) : saved_(Locale()) {
        Locale().System = Locale().User = FormatSettings::FromLocale(name);
    }
    ~Regional() { Locale() = saved_; }

private:
    ClientLocale saved_;
};

Context form_context() {
    Context c;
    c.Styles.EditStyleNormal = std::make_unique<StyleController>();
    c.Styles.EditStyleMandatory = std::make_unique<StyleController>();
    c.Styles.EditStyleMandatory->Color = ColorMandatory;
    c.Styles.EditStyleModified = std::make_unique<StyleController>();
    c.Styles.EditStyleModified->Color = ColorModified;
    c.Styles.EditStyleReadOnly = std::make_unique<StyleController>();
    c.Styles.EditStyleReadOnly->Color = ColorReadOnly;
    c.Styles.EditStyleNotInList = std::make_unique<StyleController>();
    c.Styles.EditStyleNotInList->Color = 0x0000FF;
    return c;
}

// An editor with its events recorded in order.
struct Rig {
    Context ctx = form_context();
    std::unique_ptr<TKvqAddfieldComp> e;
    std::vector<std::string> events;
    explicit Rig(eAddFieldType t) {
        e = std::make_unique<TKvqAddfieldComp>(ctx, nullptr, t, u"F", false, nullptr);
        e->OnModified = [this](TKvqAddfieldComp&) { events.push_back("modified"); };
        e->OnValueSet = [this](const Variant& v, const Variant& h, bool m, bool mh) {
            events.push_back("set " + u8(v.ToString()) + "|" + u8(h.ToString()) + (m ? " M" : "") + (mh ? " MH" : ""));
        };
        e->OnReturnSearch = [this] { events.push_back("search"); };
    }
    Rgb color(Control* c) { return dynamic_cast<Styled*>(c)->Color(); }
};

}  // namespace

TEST(EditorInput, TypedCharacters) {
    Regional r("de_DE.UTF-8");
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
        g.e->EditKeyPress(g.e->comp, key);
        EXPECT_EQ(key, u'@');
    }
    {
        // Ctrl+B moves on; Ctrl+X is swallowed, the upper number edit cuts
        Rig g(zfld06_GanzZahl);
        g.e->comp->Focused = true;
        g.ctx.Port.Keyboard.Ctrl = true;
        char16_t key = u'\x02';
        g.e->EditKeyPress(g.e->comp, key);
        EXPECT_EQ(key, 0);
        EXPECT_EQ(g.e->FocusedControl(), g.e->comp2);
        g.ctx.Port.Keyboard.Ctrl = false;
        g.e->compSpinEditLow->SetText(u"12");
        key = 24;
        g.e->EditKeyPress(g.e->comp, key);
        EXPECT_EQ(key, 0);
        EXPECT_EQ(u8(g.e->compSpinEditLow->Text()), "12");
        g.e->compSpinEditHigh->SetText(u"345");
        g.e->compSpinEditHigh->SelStart = 0;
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
    EXPECT_EQ(g.e->compEdit->SelStart, 3);
    EXPECT_EQ(g.e->Value(), Variant(u"abc"));
    // the cleaned text is a change of its own: the events come twice
    EXPECT_EQ(g.events, (std::vector<std::string>{"modified", "set abc| M", "modified", "set abc| M"}));
    Rig h(zfld00_Universal);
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
        int rights;
        int options;
        const char16_t* old;
        const char16_t* typed;
        bool modified;
        Rgb colour;
    };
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
        Rig g(zfld02_Auswahl);
        g.e->SetItems(u"Rot;Grün");
        g.e->SetEditmode(k.editmode);
        g.e->SetRights(k.rights);
        g.e->SetOptions(k.options);
        g.e->SetValue(Variant(k.old));
        g.e->compComboBox->SetText(k.typed);
        EXPECT_EQ(g.e->Modified(), k.modified) << k.what;
        EXPECT_EQ(g.color(g.e->comp), k.colour) << k.what;
        EXPECT_EQ(g.events.size(), 2u) << k.what;
    }
}

TEST(EditorInput, IntervalMultipleSelectionAndTripleClick) {
    Regional r("de_DE.UTF-8");
    Rig iv(zfld05_Intervall);
    iv.e->TypeKey(iv.e->comp, u'3');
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
    m.e->lstCheckedListbox->Items[0].State = CheckState::Checked;
    m.e->lstCheckedListbox->ClickCheck(1);  // y is checked already among the tokens: removed
    EXPECT_EQ(m.e->Value(), Variant(u"x"));
    m.e->SetValue(Variant(u"x;y"));
    m.events.clear();
    for (char16_t c : std::u16string(u"abc")) m.e->TypeKey(m.e->comp, c);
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
    t.ctx.Port.Ticks = [&now] { return now; };
    t.e->SetValue(Variant(u"eins zwei drei"));
    auto& ed = *t.e->compEdit;
    ed.SelStart = 5;
    ed.SelLength = 4;
    t.e->EditDblClick(&ed);
    now += 600;
    ed.SelStart = 7;
    ed.SelLength = 0;
    t.e->EditClick(&ed);
    EXPECT_EQ(ed.SelLength, 14);
    EXPECT_EQ(t.e->LastDoubleClick(), 0u);
    ed.SelStart = 5;
    ed.SelLength = 4;
    t.e->EditDblClick(&ed);
    ed.SelStart = 12;  // outside the word
    ed.SelLength = 0;
    t.e->EditClick(&ed);
    EXPECT_EQ(ed.SelLength, 0);
    Rig d(zfld01_Datum);
    EXPECT_EQ(d.e->KeepAllowedChars(u"1a.2 b"), u"1.2");
}
