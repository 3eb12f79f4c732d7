/*
 * Checks field editors from the program's side: the controls, sizes and captions that construction
 * yields for each listed field type, the effect of the property setters on layout and colour, and
 * the way values go in and come out. The editors are built on a Context that supplies styles and
 * pixel density. SetValue spreads a string over the controls of the type and Value reads it back,
 * while the first value set is kept as the old value until that is cleared. Some setters adjust
 * the present widths, so the number and order of calls decide the figures expected here.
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

TEST(AddfieldEditor, ConstructionPerFieldType) {
    Regional r("de_DE.UTF-8");
    Context ctx = library_context();
    struct Case {
        eAddFieldType type;
        const char* comp;   // class of comp, "" none
        const char* comp2;  // class of comp2, "" none
        int height;
    };
    // The first cast that fits wins, so a class derived from another one in this chain has to be
    // asked for before its base. A control of an unlisted class gives "?", which fails the
    // comparison, whereas "" is kept for a missing control.
    auto kind = [](Control* c) -> std::string {
        if (!c) return "";
        if (dynamic_cast<TkvqSpinEdit*>(c)) return "spin";
        if (dynamic_cast<TkvqTextEdit*>(c)) return "text";
        if (dynamic_cast<TkvqComboBox*>(c)) return "combo";
        if (dynamic_cast<TkvqDateEdit*>(c)) return "date";
        if (dynamic_cast<TkvqCheckedCombo*>(c)) return "tokens";
        if (dynamic_cast<TkvqCheckedListBox*>(c)) return "checklist";
        return "?";
    };
    // Ranges have two controls of the same kind, an interval pairs a count with a unit, and
    // multiple selection pairs the tokens with a check list. Types without an input control still
    // have the ordinary height of 45.
    const Case cases[] = {
        {zfld00_Universal, "text", "", 45},        {zfld01_Datum, "date", "date", 45},
        {zfld02_Auswahl, "combo", "", 45},         {zfld03_MehrfachAuswahl, "tokens", "checklist", 48},
        {zfld04_NichtDefiniert, "", "", 45},       {zfld05_Intervall, "spin", "combo", 45},
        {zfld06_GanzZahl, "spin", "spin", 45},     {zfld07_FliessKomma, "spin", "spin", 45},
        {zfld08_Waehrung, "spin", "spin", 45},     {zfld09_Status, "", "", 45},
        {zfld10_Document, "", "", 45},             {zfld11_DLM, "combo", "", 45},
        {zfld12_DLMDate, "date", "date", 45},      {zfld13_Grid, "text", "", 204},
        {zfld14_GridColumn, "", "", 45},
    };
    for (const auto& k : cases) {
        TKvqAddfieldComp e(ctx, nullptr, k.type, u"Feld", false, nullptr);
        EXPECT_EQ(kind(e.comp), k.comp) << k.type;
        EXPECT_EQ(kind(e.comp2), k.comp2) << k.type;
        EXPECT_EQ(e.Height, k.height) << k.type;
        EXPECT_EQ(e.Width, 306);
        EXPECT_EQ(e.Spare(), 65);
        // These helpers exist for every type, also for those without comp, so code that uses them
        // need not ask for the type first.
        EXPECT_TRUE(e.Label1 && e.cbxIndexing && e.btnAdd && e.btnIndexing && e.tlbNeg);
        EXPECT_EQ(u8(e.Label1->Caption), "Feld");  // stored during construction, no colon
        EXPECT_TRUE(e.tlbNeg->Visible);
        EXPECT_FALSE(e.btnIndexing->Visible);
        // The interval is left out on purpose, since its second control is a unit combo and not
        // the upper end of a range.
        if (std::string(k.comp2) == "spin" || std::string(k.comp2) == "date") {
            EXPECT_EQ(e.comp->Left, 10) << k.type;
            EXPECT_EQ(e.comp2->Left, 175) << k.type;
            EXPECT_EQ(u8(e.Label2->Caption), "bis:");
        }
        // Without an input control the getters still have to answer: Items with an empty text and
        // Strings with nothing.
        if (!*k.comp) {
            EXPECT_EQ(u8(e.Items()), "");
            EXPECT_FALSE(e.Strings());
        }
    }
    // inside a scroll box 500 wide, and with indexing
    TkvqScrollBox box;
    TKvqAddfieldComp wide(ctx, &box, zfld06_GanzZahl, u"Zahl", false, nullptr);
    // The width comes from the parent; the editors without one fall back to 306.
    EXPECT_EQ(wide.Width, 500);
    EXPECT_EQ(wide.Spare(), 56);
    // Both layouts place comp2 at 110 plus Spare: 110 + 65 = 175 without a parent and 110 + 56 =
    // 166 in the wide box.
    EXPECT_EQ(wide.comp2->Left, 166);
    TKvqAddfieldComp plain(ctx, nullptr, zfld00_Universal, u"T", false, nullptr);
    TKvqAddfieldComp indexed(ctx, nullptr, zfld00_Universal, u"T", true, nullptr);
    // Indexing takes 20 from the left side only: the control starts 20 further right and is 20
    // narrower, so its right edge stays where it was.
    EXPECT_EQ(indexed.comp->Left, plain.comp->Left + 20);
    EXPECT_EQ(indexed.comp->Width, plain.comp->Width - 20);
    EXPECT_EQ(plain.comp->Width, 306 - 40);
    EXPECT_TRUE(indexed.btnIndexing->Visible);
    EXPECT_FALSE(indexed.tlbNeg->Visible);
    TKvqAddfieldComp gridIndexed(ctx, nullptr, zfld13_Grid, u"G", true, nullptr);
    // A grid does not take up the indexing flag, even when it is passed to the constructor.
    EXPECT_FALSE(gridIndexed.Indexing());
    EXPECT_EQ(gridIndexed.comp->Left, 10 + 151);
    // the grid: buttons, hints, pictures, menu
    const int T = 18;
    // Positions are noted relative to T, which lets the table show the spacing: from 23 to 151
    // each button sits 32 below the one before.
    std::vector<std::pair<int, std::string>> buttons;
    for (auto* b : {&gridIndexed.btnGridAdd, &gridIndexed.btnGridDelete, &gridIndexed.btnGridStamp,
                    &gridIndexed.btnGridExport, &gridIndexed.btnGridConfig})
        buttons.emplace_back((*b)->Top - T, u8((*b)->Hint));
    EXPECT_EQ(buttons, (std::vector<std::pair<int, std::string>>{
                           {23, "Zeile hinzufügen"},
                           {55, "Zeile entfernen"},
                           {87, "Tabelle als Stempel aufbringen"},
                           {119, "Tabelle als CSV-Datei exportieren"},
                           {151, "Optionen anpassen (temporär)"}}));
    EXPECT_EQ(gridIndexed.imglGrid->Names,
              (std::vector<std::u16string>{u"add1", u"remove1", u"stamp1", u"arrow1", u"settings1"}));
    // This has to be an ASSERT, because the next line reads entry 5 and must not run on a shorter
    // menu.
    ASSERT_EQ(gridIndexed.compGridPopupConfig->Items.size(), 10u);
    EXPECT_EQ(u8(gridIndexed.compGridPopupConfig->Items[5].Caption), "Sortierbar");
    EXPECT_FALSE(gridIndexed.LookOf(gridIndexed.btnGridAdd.get())->Native);
    // the plain constructor: a text field "Zusatzfeld:" without balloon
    TKvqAddfieldComp bare(ctx, nullptr);
    EXPECT_EQ(bare.AddfieldType(), zfld00_Universal);
    EXPECT_EQ(u8(bare.Dispname()), "Zusatzfeld:");
    EXPECT_FALSE(bare.HasBalloonHint);
    // Without a balloon the call must do nothing, and Shown stays false.
    bare.ShowBalloonHint(bare.comp, u"x");
    EXPECT_FALSE(bare.BalloonHint.Shown);
    // scaling at 120 pixels per inch: halves away from zero
    Context big = library_context();
    // The density has to be set before the editor is built, as the sizes are scaled during
    // construction. The factor is 1.25: the height 48 becomes 60, and the top 18 becomes 22.5 and
    // is rounded to 23.
    big.Port.PixelsPerInch = 120;
    TKvqAddfieldComp scaled(big, nullptr, zfld03_MehrfachAuswahl, u"M", false, nullptr);
    EXPECT_EQ(scaled.Height, 60);
    EXPECT_EQ(scaled.comp->Top, 23);  // 22.5
}

TEST(AddfieldEditor, Properties) {
    Regional r("de_DE.UTF-8");
    // The colour checks need the form's context, since the library's has only the normal style, as
    // the end of this test shows.
    Context ctx = form_context();
    TKvqAddfieldComp e(ctx, nullptr, zfld00_Universal, u"A", false, nullptr);
    e.SetOptions(1);
    e.SetDispname(u"Soll & Haben");
    // A single ampersand in a caption marks an access key, so it is doubled to be shown as a
    // character. Dispname returns the doubled form too, and the label adds a colon.
    EXPECT_EQ(u8(e.Dispname()), "Soll && Haben");
    EXPECT_EQ(u8(e.Label1->Caption), "Soll && Haben:");
    EXPECT_TRUE(e.Label1->Bold);
    // rights 1 greys, 3/5/7 do not
    for (int rights : {3, 5, 7, 1}) {
        TKvqAddfieldComp d(ctx, nullptr, zfld01_Datum, u"D", false, nullptr);
        d.SetRights(rights);
        // True only if both ends are grey, so for rights 3, 5 and 7 the check says no more than
        // that the two are not grey together.
        const bool grey = dynamic_cast<Styled*>(d.comp)->Color() == ColorReadOnly &&
                          dynamic_cast<Styled*>(d.comp2)->Color() == ColorReadOnly;
        EXPECT_EQ(grey, rights == 1) << rights;
    }
    // option 1 colours both dates
    TKvqAddfieldComp d(ctx, nullptr, zfld01_Datum, u"D", false, nullptr);
    d.SetOptions(1);
    EXPECT_EQ(dynamic_cast<Styled*>(d.comp)->Color(), ColorMandatory);
    EXPECT_EQ(dynamic_cast<Styled*>(d.comp2)->Color(), ColorMandatory);
    d.SetOptions(0);
    // Taking the option back does not repaint: the mandatory colour stays until something else
    // sets a colour.
    EXPECT_EQ(dynamic_cast<Styled*>(d.comp)->Color(), ColorMandatory);
    // indexing twice narrows by 40; the add button by 24
    TKvqAddfieldComp t(ctx, nullptr, zfld00_Universal, u"T", false, nullptr);
    const int w = t.comp->Width;
    t.SetIndexing(true);
    // The setter does not ask whether indexing is on already. Each call takes another 20 off the
    // width, while IndexingOffset stays at 20.
    t.SetIndexing(true);
    EXPECT_EQ(t.comp->Width, w - 40);
    EXPECT_EQ(t.IndexingOffset(), 20);
    t.SetAddButton(true);
    EXPECT_EQ(t.comp->Width, w - 64);
    EXPECT_TRUE(t.btnAdd->Visible && t.btnAdd->TabStop);
    t.SetAddButton(false);
    // Switching the button off works the width out anew instead of giving back the 24: 306 - 40 -
    // 20 + 5 = 251, with the indexing offset taken off once although it was set twice.
    EXPECT_EQ(t.comp->Width, 306 - 40 - 20 + 5);
    // items: strict, blanks do not split
    TKvqAddfieldComp c(ctx, nullptr, zfld02_Auswahl, u"C", false, nullptr);
    c.SetItems(u"a;b c;d");
    EXPECT_EQ(c.compComboBox->Items, (std::vector<std::u16string>{u"a", u"b c", u"d"}));
    EXPECT_EQ(c.Comboitems.Count(), 3u);
    c.SetItems(u";;x;y");
    EXPECT_EQ(u8(c.Items()), "x;y");  // leading empty items vanish
    TKvqAddfieldComp m(ctx, nullptr, zfld03_MehrfachAuswahl, u"M", false, nullptr);
    DelimitedList l(u';', u'"', true);
    // Items that contain the delimiter or a quote are quoted on output. The third one consists of
    // two quotes; each is doubled and the whole is enclosed, which makes six.
    l.Items = {u"a;b", u"c", u"\"\""};
    m.SetStrings(l);
    EXPECT_EQ(u8(m.Items()), "\"a;b\";c;\"\"\"\"\"\"");
    // Checked beforehand to show that edit mode clears it. The entry made of two quotes is
    // unchecked and disabled there, while an ordinary entry stays enabled.
    m.lstCheckedListbox->Items[2].State = CheckState::Checked;
    m.SetEditmode(true);
    EXPECT_EQ(m.lstCheckedListbox->Items[2].State, CheckState::Unchecked);
    EXPECT_FALSE(m.lstCheckedListbox->Items[2].Enabled);
    EXPECT_TRUE(m.lstCheckedListbox->Items[0].Enabled);
    // old value once; Modified without comp does nothing
    e.SetOldValue(Variant(u"x"));
    e.SetOldValue(Variant(u"y"));
    EXPECT_EQ(e.OldValue(), Variant(u"x"));
    TKvqAddfieldComp none(ctx, nullptr, zfld09_Status, u"S", false, nullptr);
    none.SetModified(true);
    EXPECT_FALSE(none.Modified());
    // grid edit mode: buttons and an empty row
    TKvqAddfieldComp g(ctx, nullptr, zfld13_Grid, u"G", false, nullptr);
    TkvqGridConfig cfg;
    cfg.Columns->push_back(std::make_unique<TkvqColumnConfig>());
    // The configuration is loaded first, so the grid has a column when edit mode adds the empty
    // row.
    g.compGrid->LoadConfig(&cfg, false);
    g.SetEditmode(true);
    EXPECT_TRUE(g.btnGridAdd->Enabled && g.btnGridDelete->Enabled && g.btnGridStamp->Enabled);
    EXPECT_FALSE(g.edtGridSearch->Enabled);
    EXPECT_EQ(g.compGrid->DataSet.RecordCount(), 1);
    // only the normal style in the library: every colour shows it
    Context lib = library_context();
    TKvqAddfieldComp only(lib, nullptr, zfld00_Universal, u"T", false, nullptr);
    only.SetColor(ColorModified);
    EXPECT_EQ(dynamic_cast<Styled*>(only.comp)->StyleControllerRef, lib.Styles.EditStyleNormal.get());
    only.SetModified(true);
    EXPECT_EQ(dynamic_cast<Styled*>(only.comp)->StyleControllerRef, lib.Styles.EditStyleNormal.get());
}

TEST(AddfieldEditor, ValuesPerKind) {
    Regional r("de_DE.UTF-8");
    Context ctx = form_context();
    // dates: ISO in, display text out; other forms left as text
    TKvqAddfieldComp d(ctx, nullptr, zfld01_Datum, u"D", false, nullptr);
    d.SetValue(Variant(u"2024-03-07 13:45:00"));
    EXPECT_EQ(u8(d.compDateLow->Text()), "07.03.2024");
    EXPECT_EQ(d.Value(), Variant(u"07.03.2024"));
    d.SetValue(Variant(u"07.03.2024"));
    EXPECT_EQ(u8(d.compDateLow->Text()), "");
    // The edit is empty because this form is not read as a date here, yet Value still returns the
    // text it was given.
    EXPECT_EQ(d.Value(), Variant(u"07.03.2024"));
    d.SetValueHigh(Variant(u"07.03.2024"));  // the high end reads the system form
    EXPECT_EQ(u8(d.compDateHigh->Text()), "07.03.2024");
    // This is day zero of TDateTime and counts as no date, so the edit stays empty.
    d.SetValue(Variant(u"1899-12-30"));
    EXPECT_EQ(u8(d.compDateLow->Text()), "");
    // Several values have been set since, but the old value is still the first one. Only after the
    // clearing below does the next SetValue store a new one.
    EXPECT_EQ(d.OldValue(), Variant(u"2024-03-07 13:45:00"));
    d.ClearOldValue();
    d.SetValue(Variant(u"2024-01-02"));
    EXPECT_EQ(d.OldValue(), Variant(u"2024-01-02"));
    // intervals: a unit letter only, and the count keeps its digits
    struct Iv {
        const char16_t* in;
        int unit;
        const char* count;
    };
    // W is entry 1 of the unit list. A missing letter or a small w selects no unit, giving -1, but
    // the digits before it are kept.
    for (const Iv& k : {Iv{u"14W", 1, "14"}, Iv{u"14", -1, "14"}, Iv{u"3w", -1, "3"}, Iv{u"", -1, ""}}) {
        TKvqAddfieldComp i(ctx, nullptr, zfld05_Intervall, u"I", false, nullptr);
        i.SetValue(Variant(k.in));
        EXPECT_EQ(i.compComboBox->ItemIndex, k.unit) << u8(k.in);
        EXPECT_EQ(u8(i.compSpinEditLow->Text()), k.count) << u8(k.in);
    }
    // multiple selection
    TKvqAddfieldComp m(ctx, nullptr, zfld03_MehrfachAuswahl, u"M", false, nullptr);
    DelimitedList l(u';', u'"', true);
    l.Items = {u"Alpha", u"beta", u"Gamma"};
    m.SetStrings(l);
    // Gamma is checked first to show that SetValue also unchecks what the new value does not name.
    m.lstCheckedListbox->Items[2].State = CheckState::Checked;
    m.SetValue(Variant(u"alpha;BETA"));
    EXPECT_EQ(m.lstCheckedListbox->Items[0].State, CheckState::Checked);
    EXPECT_EQ(m.lstCheckedListbox->Items[1].State, CheckState::Checked);
    EXPECT_EQ(m.lstCheckedListbox->Items[2].State, CheckState::Unchecked);
    m.lstCheckedListbox->Items[1].State = CheckState::Unchecked;
    m.lstCheckedListbox->Items[2].State = CheckState::Checked;
    // Changed check marks reach the value through this call. It collects the texts from the list,
    // which is why the result says Alpha although alpha was set.
    m.SetCheckedComboValue();
    EXPECT_EQ(m.Value(), Variant(u"Alpha;Gamma"));
    EXPECT_EQ(u8(m.compCheckedCombo->EditValue()), "Alpha;Gamma");
    // numbers in the user's decimal form, shown in the edit's format
    TKvqAddfieldComp n(ctx, nullptr, zfld08_Waehrung, u"N", false, nullptr);
    n.compSpinEditLow->NegativeCurrencyRed = true;
    // The style is added after n was built and is still found, so the editor looks it up when the
    // value is set.
    ctx.Styles.EditStyleNormalNegative = std::make_unique<StyleController>();
    n.SetValue(Variant(u"12,5"));
    EXPECT_EQ(u8(n.compSpinEditLow->Text()), "12,50");
    EXPECT_EQ(n.compSpinEditLow->EditValue, Variant(12.5));
    n.SetValue(Variant(u"-5"));
    EXPECT_EQ(n.compSpinEditLow->StyleControllerRef, ctx.Styles.EditStyleNormalNegative.get());
    // rule R: rights 1 always, rights 2 with text
    TKvqAddfieldComp u(ctx, nullptr, zfld00_Universal, u"U", false, nullptr);
    u.SetRights(2);
    // The empty value comes first because write rights grey a field only once it holds text; with
    // x the colour changes.
    u.SetValue(Variant(u""));
    EXPECT_EQ(dynamic_cast<Styled*>(u.comp)->Color(), ColorNormal);
    u.SetValue(Variant(u"x"));
    EXPECT_EQ(dynamic_cast<Styled*>(u.comp)->Color(), ColorReadOnly);
    // strict choice list: index by value, else nothing selected
    TKvqAddfieldComp c(ctx, nullptr, zfld02_Auswahl, u"C", false, nullptr);
    c.SetItems(u"Rot;Grün");
    c.SetOptions(8);
    c.SetValue(Variant(u"grün"));
    EXPECT_EQ(c.compComboBox->ItemIndex, 1);
    c.SetValue(Variant(u"Blau"));
    EXPECT_EQ(c.compComboBox->ItemIndex, -1);
    // clearing a number range and an interval
    TKvqAddfieldComp z(ctx, nullptr, zfld06_GanzZahl, u"Z", false, nullptr);
    z.SetValue(Variant(u"5"));
    // The upper end is filled through its edit, so that ClearValue has both ends to empty.
    z.compSpinEditHigh->SetText(u"9");
    z.ClearValue();
    EXPECT_EQ(u8(z.compSpinEditLow->Text()), "");
    EXPECT_EQ(u8(z.compSpinEditHigh->Text()), "");
    // ClearValue makes the old value empty as well; the 5 set before is gone.
    EXPECT_EQ(z.OldValue(), Variant(u""));
    // reset: the number edit shows nothing, the interval unit is cleared
    z.SetValue(Variant(u"7"));
    z.Reset();
    EXPECT_EQ(u8(z.compSpinEditLow->Text()), "");
    // Unlike ClearValue, Reset empties only what is shown, and Value still returns 7.
    EXPECT_EQ(z.Value(), Variant(u"7"));
    TKvqAddfieldComp iv(ctx, nullptr, zfld05_Intervall, u"I", false, nullptr);
    iv.SetValue(Variant(u"3M"));
    iv.Reset();
    EXPECT_EQ(iv.compComboBox->ItemIndex, -1);
    // The flag must be down again after Reset, or later changes would still pass for the program's
    // own.
    EXPECT_FALSE(iv.IsSettingValue());
}

TEST(AddfieldEditor, GridValueLoading) {
    Regional r("de_DE.UTF-8");
    Context ctx = library_context();
    TKvqAddfieldComp g(ctx, nullptr, zfld13_Grid, u"", false, nullptr);
    TkvqGridConfig cfg;
    // The field names have to match the header of the values loaded below.
    for (auto [f, vt, ct] : {std::tuple{u"Pos", vltInteger, cltAutoIncrement},
                             std::tuple{u"Amount", vltCurrency, cltCurrency}}) {
        auto c = std::make_unique<TkvqColumnConfig>();
        c->Fieldname = f;
        c->Name = f;
        c->ValueType = vt;
        c->ColumnType = ct;
        cfg.Columns->push_back(std::move(c));
    }
    g.compGrid->LoadConfig(&cfg, false);
    std::vector<bool> resized;
    // The last argument tells whether the height changes while a value is being set. The handler
    // stays in place to the end, so later calls have their height checked too.
    g.compGrid->OnResizeHeight = [&](TkvqGridfield&, int32_t, int32_t h, bool setting) {
        EXPECT_EQ(h, 160);
        resized.push_back(setting);
    };
    // The first part names the columns, bars separate the rows and semicolons the cells. Amounts
    // are read with comma or point and come back with the German comma and no trailing zero: 2,50
    // as 2,5 and 3.75 as 3,75.
    g.SetValue(Variant(u"Pos;Amount|1;2,50|2;3.75"));
    EXPECT_EQ(resized, (std::vector<bool>{true}));
    EXPECT_FALSE(g.IsSettingValue());
    EXPECT_EQ(u8(g.compGrid->GetValue(false, false, false)), "Pos;Amount|1;2,5|2;3,75");
    EXPECT_EQ(g.compGrid->RecID, 2);
    // the header alone: empties outside edit mode, keeps the rows in it
    g.SetEditmode(true);
    g.SetValue(Variant(u"Pos;Amount"));
    EXPECT_EQ(u8(g.compGrid->GetValue(false, false, false)), "Pos;Amount|1;2,5|2;3,75");
    g.SetEditmode(false);
    g.SetValue(Variant(u"Pos;Amount"));
    EXPECT_EQ(u8(g.compGrid->GetValue(false, false, false)), "");
    // clearing the value empties the grid
    g.SetValue(Variant(u"Pos;Amount|;1"));
    g.ClearValue();
    EXPECT_EQ(g.compGrid->DataSet.RecordCount(), 0);
    // An empty grid still asks for the height of 160 that it had with two rows.
    EXPECT_EQ(g.compGrid->NewHeight, 160);
}
