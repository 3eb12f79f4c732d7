#include <gtest/gtest.h>

#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"
#include "editor_test_util.h"

using namespace kvq;
using namespace kvq::testutil;
using namespace kvq::ui;

namespace {

// A grid editor with the columns Nr (numbering), Text and Betrag (currency).
void configure(TKvqAddfieldComp& e, bool footer, bool groupbox) {
    TkvqGridConfig cfg;
    const std::tuple<const char16_t*, TkvqValueType, TkvqColumnType, TkvqSummaryKind> cols[] = {
        {u"Nr", vltInteger, cltAutoIncrement, smtNone},
        {u"Text", vltString, cltEdit, smtNone},
        {u"Betrag", vltCurrency, cltCurrency, smtSum}};
    for (auto [f, v, c, s] : cols) {
        auto col = std::make_unique<TkvqColumnConfig>();
        col->Fieldname = col->Name = f;
        col->ValueType = v;
        col->ColumnType = c;
        col->SummaryType = s;
        cfg.Columns->push_back(std::move(col));
    }
    cfg.ShowSummary = footer;
    cfg.ShowGroupbybox = groupbox;
    e.compGrid->LoadConfig(&cfg, false);
}

std::string rows(int n) {
    std::string t = "Nr;Text;Betrag";
    for (int i = 1; i <= n; ++i) t += "|" + std::to_string(i) + ";t;1";
    return t;
}

}  // namespace

TEST(EditorTokensAndDates, Handlers) {
    Regional r("de_DE.UTF-8");
    for (const char16_t* token : {u"beta", u"BETA"}) {
        Rig m(zfld03_MehrfachAuswahl);
        DelimitedList l(u';', u'"', true);
        l.Items = {u"Alpha", u"beta", u"Gamma"};
        m.e->SetStrings(l);
        m.e->SetValue(Variant(u"Alpha;beta;Gamma"));
        EXPECT_EQ(m.e->lstCheckedListbox->Items[1].State, CheckState::Checked);
        m.e->compCheckedCombo->DeleteToken(token);
        EXPECT_EQ(m.e->lstCheckedListbox->Items[1].State, CheckState::Unchecked);
        EXPECT_EQ(m.e->Value(), Variant(u"Alpha;Gamma")) << u8(token);
        EXPECT_EQ(m.events, (std::vector<std::string>{"modified", "set Alpha;Gamma| M"})) << u8(token);
    }
    {
        Rig m(zfld03_MehrfachAuswahl);
        DelimitedList l(u';', u'"', true);
        l.Items = {u"Alpha"};
        m.e->SetStrings(l);
        m.e->lstCheckedListbox->Items[0].State = CheckState::Checked;
        m.e->CheckedComboTokenDelete(u"alpha");
        EXPECT_EQ(m.e->lstCheckedListbox->Items[0].State, CheckState::Unchecked);
        EXPECT_EQ(m.events.size(), 2u);  // the change handler ran
        // tokens typed by hand: red only in edit mode with the strict list
        TKvqAddfieldComp::TokenDrawing d;
        m.e->CheckedComboDrawToken(u"x", false, d);
        EXPECT_FALSE(d.Painted);
        m.e->SetOptions(8);
        m.e->SetEditmode(true);
        m.e->CheckedComboDrawToken(u"Alpha", true, d);
        EXPECT_FALSE(d.Painted);
        m.e->CheckedComboDrawToken(u"x", false, d);
        EXPECT_TRUE(d.Painted);
        EXPECT_EQ(d.Fill, 0x0000FFu);
        EXPECT_EQ(d.Frame, 0x000000u);
        EXPECT_FALSE(d.Done);
    }
    // closing the lower calendar on an empty edit takes the calendar's date
    Rig d(zfld01_Datum);
    TDateTime day = 0;
    TryEncodeDateTime({2024, 5, 6, 0, 0, 0, 0}, day);
    d.e->compDateLow->CalendarDate = day + 0.5;
    d.e->compDateLow->OnCloseUp();
    EXPECT_EQ(u8(d.e->compDateLow->Text()), "06.05.2024");
    EXPECT_TRUE(d.e->Modified());
    EXPECT_EQ(d.color(d.e->comp), ColorModified);
    ASSERT_GE(d.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(d.events.end() - 3, d.events.end()),
              (std::vector<std::string>{"modified", "set 06.05.2024| M", "closeup"}));
    // the upper one with ValueHigh empty: not modified, normal colour
    Rig h(zfld01_Datum);
    h.e->compDateHigh->Date = day;
    h.e->compDateHigh->OnCloseUp();
    EXPECT_FALSE(h.e->ModifiedHigh());
    EXPECT_EQ(h.color(h.e->comp2), ColorNormal);
    // an invalid date is cleared with a hint, no error of its own
    std::u16string display = u"31.02.", text;
    bool error = true;
    h.e->compDateLow->Typed = u"31.02.";
    h.e->DateValidate(h.e->compDateLow.get(), display, text, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(display, u"");
    EXPECT_EQ(u8(h.e->BalloonHint.Text), u8(TranslateShared(u"Erlaubte Zeichen: ")) + "0123456789.");
    // grid cells only in edit mode
    Rig g(zfld13_Grid);
    bool allow = true;
    g.e->GridEditing(allow);
    EXPECT_FALSE(allow);
    g.e->SetEditmode(true);
    g.e->GridEditing(allow);
    EXPECT_TRUE(allow);
}

TEST(EditorGrid, ButtonsKeysAndHeights) {
    Regional r("de_DE.UTF-8");
    struct Case {
        bool footer, groupbox;
        int rowsBefore;
        int height;
        int visible;
    };
    // deleting down to the capacity or below: 160 and the capacity
    for (const Case& k : {Case{false, false, 7, 160, 6}, Case{true, true, 4, 160, 3},
                          Case{false, false, 9, 160 - 22, 6 - 1}}) {
        Rig g(zfld13_Grid);
        configure(*g.e, k.footer, k.groupbox);
        g.e->SetValue(Variant(Utf8ToUtf16(rows(k.rowsBefore))));
        g.e->SetEditmode(true);
        std::vector<int> told;
        g.e->compGrid->OnResizeHeight = [&](TkvqGridfield&, int32_t, int32_t h, bool) { told.push_back(h); };
        g.e->btnGridDelete->Click();
        EXPECT_EQ(g.e->compGrid->NewHeight, k.height) << k.rowsBefore;
        EXPECT_EQ(g.e->compGrid->VisibleRows, k.visible) << k.rowsBefore;
        EXPECT_EQ(told.size(), 1u);
        EXPECT_TRUE(g.e->Modified());
    }
    Rig g(zfld13_Grid);
    configure(*g.e, true, false);
    g.e->SetValue(Variant(Utf8ToUtf16(rows(2))));
    // outside edit mode the buttons do nothing, export fires, stamp does not
    g.e->btnGridAdd->Click();
    EXPECT_EQ(g.e->compGrid->DataSet.RecordCount(), 2);
    g.e->btnGridStamp->Click();
    g.e->btnGridExport->Click();
    EXPECT_EQ(g.events, (std::vector<std::string>{"export"}));
    g.e->SetEditmode(true);
    g.e->btnGridStamp->Click();
    EXPECT_EQ(g.events.back(), "stamp");
    g.e->btnGridAdd->Click();
    EXPECT_EQ(g.e->compGrid->DataSet.RecordCount(), 3);
    // Enter in the last editable column appends, elsewhere not
    int told = 0;
    g.e->compGrid->OnResizeHeight = [&](TkvqGridfield&, int32_t, int32_t, bool) { ++told; };
    uint16_t key = 13;
    g.e->GridEditKeyDown(u"Text", key, nullptr);
    EXPECT_EQ(key, 13);
    EXPECT_EQ(g.e->compGrid->DataSet.RecordCount(), 3);
    g.e->GridEditKeyDown(u"Betrag", key, nullptr);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(g.e->compGrid->DataSet.RecordCount(), 4);
    EXPECT_EQ(told, 1);
    // the main keyboard's minus negates a currency cell
    CurrencyCellEditor cell{Variant(12.5)};
    key = 189;
    g.e->GridEditKeyDown(u"Betrag", key, &cell);
    EXPECT_EQ(cell.Value, Variant(-12.5));
    // sums recalculated on a key with the footer shown
    const int before = g.e->compGrid->View.SummaryRecalcs;
    g.e->GridKeyDown();
    EXPECT_EQ(g.e->compGrid->View.SummaryRecalcs, before + 1);
}

TEST(EditorGrid, OptionsMenu) {
    Regional r("de_DE.UTF-8");
    Rig g(zfld13_Grid);
    configure(*g.e, false, false);
    g.e->SetValue(Variant(Utf8ToUtf16(rows(6))));
    g.ctx.Port.MouseX = 300;
    g.ctx.Port.MouseY = 200;
    g.e->btnGridConfig->Click();
    auto& menu = *g.e->compGridPopupConfig;
    EXPECT_TRUE(menu.Shown);
    EXPECT_EQ(menu.X, 300);
    std::vector<bool> marks;
    for (const auto& i : menu.Items) marks.push_back(i.Checked);
    EXPECT_EQ(marks, (std::vector<bool>{true, false, false, false, false, false, false, false, false, false}));
    // "Summen" on with enough records: one row less, 22 pixels more
    menu.Items[1].OnClick();
    EXPECT_TRUE(g.e->compGrid->View.Options.Footer);
    EXPECT_EQ(g.e->compGrid->VisibleRows, 5);
    EXPECT_EQ(g.e->compGrid->NewHeight, 182);
    // "Gruppieren" on then off with at most C rows: back to 160
    Rig s(zfld13_Grid);
    configure(*s.e, false, false);
    s.e->SetValue(Variant(Utf8ToUtf16(rows(2))));
    s.e->compGridPopupConfig->Items[2].OnClick();
    s.e->compGrid->View.Columns[2].GroupIndex = 0;
    s.e->compGrid->View.Columns[2].Visible = false;
    s.e->compGridPopupConfig->Items[2].OnClick();
    EXPECT_EQ(s.e->compGrid->NewHeight, 160);
    EXPECT_EQ(s.e->compGrid->View.Columns[2].GroupIndex, -1);
    EXPECT_TRUE(s.e->compGrid->View.Columns[2].Visible);
    // "Sortierbar" shows and hides RecID
    s.e->compGridPopupConfig->Items[5].OnClick();
    EXPECT_TRUE(s.e->compGrid->View.Columns[0].Visible);
    s.e->compGridPopupConfig->Items[5].OnClick();
    EXPECT_FALSE(s.e->compGrid->View.Columns[0].Visible);
    // the export marks go to the open editor's configuration only
    s.e->compGridPopupConfig->Items[7].OnClick();
    EXPECT_TRUE(s.e->compGrid->Config().UseColumnNames);
    s.e->btnGridConfig->Click();
    EXPECT_TRUE(s.e->compGridPopupConfig->Items[7].Checked);
}
