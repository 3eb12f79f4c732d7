/*
 * Checks the grid field through its text form: a header of field names, rows split by "|" and
 * cells by ";". Small column tables become a configuration, LoadValueText reads a text into the
 * data set, and GetValue or GetExport writes it out again. The later tests act as the user, adding
 * rows, changing cells and asking how cells are drawn. Each test pins the regional settings before
 * it builds a grid, because reading and writing numbers and dates depend on them. A grid must be
 * configured before text is loaded, and reset before it is configured again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvq/gridfield/gridfield.h"
#include "kvq/text.h"
#include "editor_test_util.h"

using namespace kvq;
using namespace kvq::testutil;

namespace {

// Shorthand for one column, where the defaults describe an editable text column and a test names
// only what differs.
struct Col {
    const char16_t* field;
    TkvqValueType type = vltString;
    TkvqColumnType kind = cltEdit;
    const char16_t* def = u"";
    bool readOnly = false;
    const char16_t* expression = u"";
    // Null takes over the field name; an empty string stays empty, so that the automatic naming
    // can be tested.
    const char16_t* name = nullptr;
    TkvqSummaryKind summary = smtNone;
};

// Keeps the order of the table, which fixes the column order in written texts and the numbers
// given to nameless columns.
TkvqGridConfig config(const std::vector<Col>& cols) {
    TkvqGridConfig g;
    for (const auto& c : cols) {
        auto cc = std::make_unique<TkvqColumnConfig>();
        cc->Fieldname = c.field;
        cc->Name = c.name ? c.name : c.field;
        cc->ValueType = c.type;
        cc->ColumnType = c.kind;
        cc->DefaultValue = c.def;
        cc->ReadOnly = c.readOnly;
        cc->Expression = c.expression;
        cc->SummaryType = c.summary;
        g.Columns->push_back(std::move(cc));
    }
    return g;
}

// The tweak runs when the columns exist but before loading, so it can change single columns as
// well as grid options. The configuration is a local that ends here while tests go on using the
// grid, so LoadConfig must not hold on to the pointer.
std::unique_ptr<TkvqGridfield> grid(const std::vector<Col>& cols, bool skipFormat = false,
                                    std::function<void(TkvqGridConfig&)> tweak = nullptr) {
    auto g = std::make_unique<TkvqGridfield>();
    auto c = config(cols);
    if (tweak) tweak(c);
    g->LoadConfig(&c, skipFormat);
    return g;
}

// Loads outside edit mode, so the old rows are replaced, and writes field names, editable columns
// and all rows.
std::string roundtrip(TkvqGridfield& g, const char16_t* text) {
    g.LoadValueText(Variant(text), false, true);
    return u8(g.GetValue(false, false, false));
}

const std::vector<Col> kExample = {{u"FIELD_1", vltDate, cltDate},
                                   {u"FIELD_2", vltCurrency, cltCurrency},
                                   {u"FIELD_3", vltInteger, cltAutoIncrement}};

}  // namespace

// Shows reading and writing together: "12,50" loses its trailing zero, dates are written year
// first whatever form they came in, and the empty auto-increment cell after 5 becomes 6.
TEST(GridValueText, WorkedExampleInBothLocales) {
    const char16_t* in = u"FIELD_1;FIELD_2;FIELD_3|2024-03-01;12,50;5|13.03.2024;7.5;";
    {
        Regional r("de_DE.UTF-8");
        auto g = grid(kExample);
        EXPECT_EQ(roundtrip(*g, in), "FIELD_1;FIELD_2;FIELD_3|2024-03-01;12,5;5|2024-03-13;7,5;6");
        // Rows are keyed from 1 while loading, so this equals the number of rows read.
        EXPECT_EQ(g->RecID, 2);
    }
    {
        // 13.03.2024 is no date in the US short form: that cell stays empty
        Regional r("en_US.UTF-8");
        auto g = grid(kExample);
        EXPECT_EQ(roundtrip(*g, in), "FIELD_1;FIELD_2;FIELD_3|2024-03-01;12.5;5|;7.5;6");
    }
}

TEST(GridValueText, ReadingRules) {
    Regional r("de_DE.UTF-8");
    struct Case {
        std::vector<Col> cols;
        const char16_t* in;
        const char* out;
    };
    // Short rows are filled up and surplus cells dropped: "x" gives "x;" and "y;z;w" gives "y;z".
    // Cells follow the header and not the position, so "B;Zz;A|1;2;3" puts 3 into A. The K column
    // marks each row, so a refused number or date shows as an empty cell in a row that is still
    // there. "7.5" is read, but "1.234,50" with its thousands separator is not. The long last text
    // is kept uncut.
    const std::vector<Case> cases = {
        {{{u"A"}, {u"B"}}, u"A;B|x|y;z;w", "A;B|x;|y;z"},
        {{{u"A"}}, u"A|x||y", "A|x|y"},              // one column: an empty cell is no row
        {{{u"A"}, {u"B"}}, u"A;B|;|x;y", "A;B|;|x;y"},  // two: a row of bare separators
        {{{u"A"}}, u"A", ""},                         // header alone
        {{{u"A"}, {u"B"}}, u"B;Zz;A|1;2;3", "A;B|3;1"},  // by header, unknown header dropped
        {{{u"N", vltFloat, cltNumber}, {u"K"}}, u"N;K|1.234,50;a|7.5;b|7,5;c|x;d",
         "N;K|;a|7,5;b|7,5;c|;d"},
        {{{u"D", vltDate, cltDate}, {u"K"}},
         u"D;K|2024-13-45;a|2024-02-30;b|2024-02-03;c|03.02.2024;d|gestern;e",
         "D;K|;a|;b|2024-02-03;c|2024-02-03;d|;e"},
        // the writer quotes nothing, so reading splits at the separators only
        {{{u"A"}, {u"B"}}, u"A;B|\"x\";a\"b|\"\";\"", "A;B|\"x\";a\"b|\"\";\""},
        {{{u"A"}}, u"A|0123456789012345678901234567890123456789012345678901234567890",
         "A|0123456789012345678901234567890123456789012345678901234567890"},
    };
    for (const auto& k : cases) {
        auto g = grid(k.cols);
        EXPECT_EQ(roundtrip(*g, k.in), k.out) << u8(k.in);
    }
}

TEST(GridValueText, ColumnsReadOnlyCalculatedListAndDeleted) {
    Regional r("de_DE.UTF-8");
    // One column for each special case: read-only, calculated, read-only list, deleted prefix, and
    // two without a field name.
    auto g = grid({{u"A"},
                   {u"R", vltString, cltEdit, u"", true},
                   {u"C", vltInteger, cltNumber, u"", false, u"A*2"},
                   {u"L", vltString, cltList, u"", true},
                   {u"del_X"},
                   {u""},
                   {u"", vltInteger, cltEdit, u"", false, u"", u""}});
    // "del_" gets no column; nameless columns are numbered in creation order
    std::vector<std::u16string> ids;
    for (const auto& c : g->View.Columns) ids.push_back(c.Identifier);
    // The grid puts its own key column first. "del_X" uses up no number, so the nameless columns
    // are the fifth and sixth.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"RecID", u"A", u"R", u"C", u"L", u"FIELD_5", u"FIELD_6"}));
    // The configuration still contains "del_X", so index 6 is the second nameless column.
    EXPECT_EQ(g->Config().Columns->at(6)->Name, u"Spalte_6");
    EXPECT_TRUE(g->Config().Columns->at(2)->ReadOnly);  // calculated
    g->LoadValueText(Variant(u"A;R;C;L;del_X;FIELD_5|a;r;9;l;x;f"), false, true);
    // Read-only and calculated columns are left out, yet the read-only list column stays.
    EXPECT_EQ(u8(g->GetValue(false, false, false)), "A;L;FIELD_5;FIELD_6|a;l;f;");
    // The second flag brings the left-out columns back. C is empty: the 9 in the text is not taken
    // for a calculated column.
    EXPECT_EQ(u8(g->GetValue(false, true, false)), "A;R;C;L;FIELD_5;FIELD_6|a;r;;l;f;");
    // The first flag writes column names into the header instead of field names.
    EXPECT_EQ(u8(g->GetValue(true, false, false)), "A;L;Spalte_5;Spalte_6|a;l;f;");
    std::u16string h, v;
    g->GetExport(h, v, false);
    EXPECT_EQ(u8(h), "A;R;C;L;FIELD_5;FIELD_6");
    EXPECT_EQ(u8(v), "a;r;;l;f;");
}

TEST(GridValueText, RowOrderOfValueAndExport) {
    Regional r("de_DE.UTF-8");
    auto g = grid({{u"N", vltInteger, cltNumber}, {u"T"}});
    g->LoadValueText(Variant(u"N;T|3;c|1;a|2;b"), false, true);
    // Rows stay in the order they were loaded, not sorted by the number column.
    EXPECT_EQ(u8(g->GetValue(false, false, false)), "N;T|3;c|1;a|2;b");
    std::u16string h, v;
    g->GetExport(h, v, false);
    EXPECT_EQ(u8(v), "3;c|1;a|2;b");
    // reading the written text again gives the same rows in the same order
    const std::u16string once = g->GetValue(false, false, false);
    g->LoadValueText(Variant(once), false, true);
    EXPECT_EQ(g->GetValue(false, false, false), once);
    // only selected rows
    g->View.SelectedKeys = {2};
    EXPECT_EQ(u8(g->GetValue(false, false, true)), "N;T|1;a");
    // no rows: the export still has its header
    auto e = grid({{u"N", vltInteger, cltNumber}, {u"T"}});
    // Both strings still hold the previous export, so this also checks that they are overwritten.
    e->GetExport(h, v, true);
    EXPECT_EQ(u8(h), "N;T");
    EXPECT_EQ(u8(v), "");
    EXPECT_EQ(u8(e->GetValue(false, false, false)), "");
}

TEST(GridValueText, ExportShowsDisplayTexts) {
    Regional r("de_DE.UTF-8");
    // Unlike the value text, the export shows what a cell displays: currency gets thousands
    // separator, two decimals and sign, and the float follows the format set on the third column.
    // Dates keep the year-first form.
    auto g = grid({{u"D", vltDate, cltDate},
                   {u"P", vltCurrency, cltCurrency},
                   {u"F", vltFloat, cltFloat},
                   {u"Q", vltCurrency, cltCurrency}},
                  false, [](TkvqGridConfig& c) { c.Columns->at(2)->DisplayFormat = u"0.00"; });
    g->LoadValueText(Variant(u"D;P;F;Q|2024-03-05;-1234,5;2;1"), false, true);
    std::u16string h, v;
    g->GetExport(h, v, false);
    EXPECT_EQ(u8(v), "2024-03-05;-1.234,50 \u20AC;2,00;1,00 \u20AC");
    // formats skipped: the general number form
    auto s = grid({{u"P", vltCurrency, cltCurrency}}, true);
    s->LoadValueText(Variant(u"P|-1234,5"), false, true);
    s->GetExport(h, v, false);
    EXPECT_EQ(u8(v), "-1234,5");
}

TEST(GridValueText, LoaderRules) {
    Regional r("de_DE.UTF-8");
    // numbering shared across rows: (empty), 7, (empty), (empty)
    auto g = grid({{u"Nr", vltInteger, cltAutoIncrement}, {u"T"}});
    // The counter follows the largest number seen so far: the first empty cell gets 1, the given 7
    // lifts it, and the next two get 8 and 9.
    EXPECT_EQ(roundtrip(*g, u"Nr;T|;a|7;b|;c|;d"), "Nr;T|1;a|7;b|8;c|9;d");
    EXPECT_EQ(g->RecID, 4);
    // integer defaults
    g = grid({{u"I", vltInteger, cltNumber, u"12"}, {u"J", vltInteger, cltNumber, u"abc"}, {u"T"}});
    // A default fills an empty integer cell only if it is an integer itself; "abc" leaves the cell
    // empty.
    EXPECT_EQ(roundtrip(*g, u"I;J;T|;;x"), "I;J;T|12;;x");
    // header only: empties the grid, except in edit mode
    g = grid({{u"T"}});
    g->LoadValueText(Variant(u"T|a|b"), false, true);
    g->LoadValueText(Variant(u"T"), true, true);
    EXPECT_EQ(u8(g->GetValue(false, false, false)), "T|a|b");
    g->LoadValueText(Variant(u"T"), false, true);
    EXPECT_EQ(u8(g->GetValue(false, false, false)), "");
    EXPECT_EQ(g->RecID, 0);
    // null and empty values change nothing
    g->LoadValueText(Variant(u"T|a"), false, true);
    // A marker value: a load that went past the null or empty check would replace it with the
    // computed height.
    g->NewHeight = 222;
    g->LoadValueText(Variant::Null(), false, true);
    g->LoadValueText(Variant(u""), false, true);
    EXPECT_EQ(u8(g->GetValue(false, false, false)), "T|a");
    EXPECT_EQ(g->NewHeight, 222);
    // the height is handed on after reading
    std::vector<std::tuple<int, int, bool>> calls;
    g->OnResizeHeight = [&](TkvqGridfield& f, int32_t w, int32_t h, bool setting) {
        EXPECT_EQ(&f, g.get());
        calls.emplace_back(w, h, setting);
    };
    g->Grid.Width = 480;
    g->LoadValueText(Variant(u"T|b"), false, true);
    // Stops here if the callback did not run exactly once, since the next line reads the first
    // call.
    ASSERT_EQ(calls.size(), 1u);
    // The width is taken from the grid, the height is the one for five visible rows, and the flag
    // marks a change made by loading.
    EXPECT_EQ(calls[0], std::make_tuple(480, 160, true));
}

TEST(GridField, ResetColumnsAndConfigureAgain) {
    Regional r("de_DE.UTF-8");
    auto g = grid({{u"A"}});
    g->LoadValueText(Variant(u"A|x"), false, true);
    auto other = config({{u"B", vltInteger, cltNumber}});
    // Columns are not merged or replaced; a second configuration is refused with an exception
    // until ResetColumns has run.
    EXPECT_THROW(g->LoadConfig(&other, false), TableError);  // still configured
    g->ResetColumns();
    // The configured column is gone and one column remains.
    EXPECT_EQ(g->View.Columns.size(), 1u);
    EXPECT_FALSE(g->DataSet.Active);
    g->LoadConfig(&other, false);
    // Header A belongs to the earlier configuration and is now dropped like any unknown name.
    EXPECT_EQ(roundtrip(*g, u"B;A|5;x"), "B|5");
    auto cc = g->GetColumnConfigByFieldName(u"B");
    EXPECT_EQ(cc->ValueType, vltInteger);
    // A miss does not give null but a column with the default text type, so callers cannot detect
    // it by testing the pointer.
    cc = g->GetColumnConfigByFieldName(u"b");  // exact case only
    EXPECT_EQ(cc->ValueType, vltString);
}

// A new row is filled from the column defaults, which are read by the regional settings, then
// focused for typing.
TEST(GridEditing, RowsAddedByTheUser) {
    Regional r("de_DE.UTF-8");
    auto g = grid({{u"Nr", vltInteger, cltAutoIncrement},
                   {u"T", vltString, cltEdit, u"neu"},
                   {u"P", vltCurrency, cltCurrency, u"1,5"},
                   {u"D", vltDate, cltDate, u"01.02.2024"},
                   {u"X", vltFloat, cltNumber, u"1.5"}},
                  false, [](TkvqGridConfig& c) { c.ShowSummary = true; });
    EXPECT_EQ(g->VisibleRows, 5);
    int rec = g->AddRecord();
    EXPECT_EQ(g->RecID, 1);
    // A reference, so the checks after the second load see the new rows too.
    auto& ds = g->DataSet;
    EXPECT_EQ(ds.Value(rec, ds.FindField(u"Nr")), Variant(int64_t(1)));
    EXPECT_EQ(ds.Value(rec, ds.FindField(u"T")), Variant(u"neu"));
    EXPECT_EQ(ds.Value(rec, ds.FindField(u"P")), Variant(1.5));
    // Defaults are stricter than loaded cells, where "7.5" is accepted under the same settings.
    EXPECT_TRUE(ds.Value(rec, ds.FindField(u"X")).IsNull());  // "1.5" is no number here
    // The data set holds the date as a number, so it is compared through a fixed format.
    EXPECT_EQ(u8(FormatDateTime(u"yyyy-mm-dd", ds.Value(rec, ds.FindField(u"D")).AsDouble(), FormatSettings{})),
              "2024-02-01");
    EXPECT_EQ(ds.Value(rec, ds.FindField(u"RecID")), Variant(int64_t(1)));
    // The focus goes to the first configured column, past the key column, and its editor opens.
    EXPECT_EQ(g->View.Columns[size_t(g->View.FocusedColumn)].Identifier, u"Nr");
    EXPECT_TRUE(g->View.EditorShown);
    // numbering continues after the largest number: 3, 7, 5 -> 8
    g->LoadValueText(Variant(u"Nr|3|7|5"), false, true);
    rec = g->AddRecord();
    EXPECT_EQ(ds.Value(rec, ds.FindField(u"Nr")), Variant(int64_t(8)));
    // Three loaded rows and the added one.
    EXPECT_EQ(g->RecID, 4);
    // the height grows from the 6th row on with the footer shown
    std::vector<int> heights;
    // These are rows 5, 6 and 7. Five fit into 160, and each further row adds 22, giving 182 and
    // 204.
    for (int i = 0; i < 3; ++i) {
        g->AddRecord();
        heights.push_back(g->NewHeight);
    }
    EXPECT_EQ(heights, (std::vector<int>{160, 182, 204}));
    EXPECT_EQ(g->VisibleRows, 7);
    g->ResetGridHeight();
    EXPECT_EQ(g->VisibleRows, 5);
    EXPECT_EQ(g->NewHeight, 160);
}

TEST(GridEditing, ChangedCellsAndRefusedCharacters) {
    Regional r("de_DE.UTF-8");
    auto g = grid({{u"T"}, {u"P", vltCurrency, cltCurrency, u"", false, u"", nullptr, smtSum}},
                  false, [](TkvqGridConfig& c) { c.ShowSummary = true; });
    std::vector<std::string> events;
    g->OnModified = [&](bool m) { events.push_back(m ? "modified" : "unmodified"); };
    g->OnValueSet = [&](const std::u16string& v, const Variant& high, bool a, bool b) {
        // The other arguments are folded into the text: a question mark appears unless the second
        // value is null and the flags are true and false, so plain entries check them as well.
        events.push_back("set " + u8(v) + (high.IsNull() && a && !b ? "" : " ?"));
    };
    // The handlers are already attached, and the list below starts with the edit, so loading
    // raises neither event.
    g->LoadValueText(Variant(u"T;P|a;1"), false, true);
    g->OnGridValueChanged(0, u"P", u"-2,5");
    EXPECT_EQ(events, (std::vector<std::string>{"modified", "set T;P|a;-2,5"}));
    EXPECT_EQ(g->View.SummaryRecalcs, 1);
    // a value the field refuses: not stored, events all the same
    g->OnGridValueChanged(0, u"P", u"zwei");
    EXPECT_EQ(events.back(), "set T;P|a;-2,5");

    // refused characters in a text cell
    TextCellEditor ed;
    ed.Text = u"abcd";
    ed.Caret = 2;
    ed.Input(u";");
    // Takes the refused character out again and puts the caret back where it was before the input.
    g->OnGridChanged(ed);
    EXPECT_EQ(u8(ed.Text), "abcd");
    EXPECT_EQ(ed.Caret, 2);
    EXPECT_TRUE(g->FBalloonHint.Shown);
    EXPECT_EQ(g->FBalloonHint.HideAfterMs, 800);
    // The hint lists the whole refused set, not only what was typed.
    EXPECT_EQ(u8(g->FBalloonHint.Text), u8(TranslateShared(u"Nicht erlaubte Zeichen: ")) +
                                            ";!\\*?`{|}'\u00A0");
    TextCellEditor empty;
    empty.Input(u";|*");
    g->OnGridChanged(empty);
    EXPECT_EQ(u8(empty.Text), "");
    // One hint per change, however many characters were refused.
    EXPECT_EQ(g->FBalloonHint.ShowCount, 2);
    // the cell editor takes 48 characters; stored texts stay whole
    TextCellEditor longer;
    longer.Input(std::u16string(60, u'x'));
    EXPECT_EQ(longer.Text.size(), 48u);

    // currency colours: cells always red below 0, the footer only when asked
    EXPECT_EQ(g->GridCustomDrawCell(0, 0, u"P").TextColor, 0xFF0000u);
    EXPECT_EQ(g->GridCustomDrawCell(0, 0, u"T").TextColor, 0x000000u);
    EXPECT_EQ(u8(g->GridCustomDrawFooterCell(0).Text), "-2,50 \u20AC");
    // The sum is negative too, but the footer stays black until NegativeCurrencyRed is set; the
    // same switch governs the content style and the cell editor.
    EXPECT_EQ(g->GridCustomDrawFooterCell(0).TextColor, 0x000000u);
    // Addresses are compared, because the grid hands out one of its own shared style objects.
    EXPECT_EQ(&g->GetContentStyle(0, u"P"), &g->ContentStyle);
    CurrencyCellEditor ce{Variant(-1.0)};
    g->OnCurrencyChange(ce);
    EXPECT_EQ(ce.TextColor, 0x000000u);
    g->NegativeCurrencyRed = true;
    EXPECT_EQ(g->GridCustomDrawFooterCell(0).TextColor, 0xFF0000u);
    EXPECT_EQ(&g->GetContentStyle(0, u"P"), &g->StyleRed);
    g->OnCurrencyChange(ce);
    EXPECT_EQ(ce.TextColor, 0xFF0000u);
    // With no record behind the cell, drawing is left to the view.
    EXPECT_TRUE(g->GridCustomDrawCell(-1, 0, u"P").LeftToView);
}

TEST(GridEditing, AlternateRowsAndSelection) {
    Regional r("de_DE.UTF-8");
    auto g = grid({{u"T"}}, false, [](TkvqGridConfig& c) { c.AlternateRows = true; });
    g->LoadValueText(Variant(u"T|a|b|c"), false, true);
    EXPECT_EQ(g->GridCustomDrawCell(0, 0, u"T").Brush, 0xFFFFFFu);
    // The stripe follows the displayed row, not the record: record 0 is drawn white in row 0 and
    // grey in row 1.
    EXPECT_EQ(g->GridCustomDrawCell(0, 1, u"T").Brush, 0xEFEFEFu);
    g->StyleFree.Color = 0xE34234;
    // Once a free colour is set, the stripe is derived from it by darkening instead of using the
    // fixed grey.
    EXPECT_EQ(g->GridCustomDrawCell(0, 1, u"T").Brush, DarkenLuminance(0xE34234, 30));
    g->View.SelectedKeys = {1};
    // DisplayOrder turns a displayed position into a record index, which the drawing call expects,
    // while the selection holds keys.
    const int first = g->DisplayOrder()[0];  // RecID 1
    const CellDrawing d = g->GridCustomDrawCell(first, 0, u"T");
    EXPECT_TRUE(d.Bold);
    // Selection wins over the stripe: row 0 would otherwise be white.
    EXPECT_EQ(d.Brush, 0xBDBDBDu);
    // With first at 0 this is record 2, which is not selected.
    EXPECT_FALSE(g->GridCustomDrawCell(1 - first + 1, 2, u"T").Bold);
}
