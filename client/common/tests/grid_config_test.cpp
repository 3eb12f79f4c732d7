/*
 * Pins the starting values, Reset and Clone of the grid configuration and its columns. setAll and
 * column() fill objects with values unlike the fresh ones, so that a field which Reset or Clone
 * passes over shows up as a difference. A grid owns its columns through unique pointers, and
 * cloning has to create new ones. Grid cloning adds to the columns already there, which is why an
 * exact copy needs Reset first and Clone second.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvq/grid_config.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::ExpectRows;
using objtest::Show;

namespace {

// Columns and the root's fields are left alone, so a test adds columns itself. ShowHeader is the
// one switch set to false, because a new grid starts with it on.
void setAll(TkvqGridConfig& g) {
    g.Displayname = u"Positions";
    g.ShowHeader = false;
    g.ShowSummary = g.ShowGroupbybox = g.ShowIndicator = g.UsePopups = g.UseColumnNames = true;
    g.ExportAddfields = g.ExportUnicode = g.ManualSorting = g.AlternateRows = true;
    g.MultiSelect = g.Stamp_Transparent = true;
    g.Stamp_Size = 50;
    g.Stamp_Color = u"#FF0000";
    g.SearchField = u"Nr";
}

// The caller receives ownership and moves it into a grid. Only Name and the Fieldname built from
// it vary, "a" giving "a_f", so columns can be told apart by name.
std::unique_ptr<TkvqColumnConfig> column(const char16_t* name) {
    auto c = std::make_unique<TkvqColumnConfig>();
    c->Name = name;
    c->Fieldname = std::u16string(name) + u"_f";
    c->ColumnType = cltList;
    c->ValueType = vltCurrency;
    c->SummaryType = smtAverage;
    c->ReadOnly = true;
    c->DisplayFormat = u"0.00";
    c->EditFormat = u"0";
    c->Expression = u"a*b";
    c->DefaultValue = u"1";
    c->ListType = lstItems;
    // Items with a blank, a comma, no text and quotation marks are those that would suffer if a
    // copy went through delimited text and the quoting were wrong.
    c->ListItems->Items = {u"a b", u"c,d", u"", u"\"q\""};
    c->ListAddfield = 4;
    c->ListQuery = u"select 1";
    c->ColWidth = 80;
    return c;
}

std::vector<objtest::Row> columnRows(const TkvqColumnConfig& c) {
    // The third entry of a row, the expected text, stays empty because expectSameColumn compares
    // only the got parts of two such tables. A new column field needs a row here, or the clone
    // test will not notice when it is lost.
    return {{"Name", Show(c.Name), ""},
            {"Fieldname", Show(c.Fieldname), ""},
            {"ColumnType", Show(c.ColumnType), ""},
            {"ValueType", Show(c.ValueType), ""},
            {"SummaryType", Show(c.SummaryType), ""},
            {"ReadOnly", Show(c.ReadOnly), ""},
            {"DisplayFormat", Show(c.DisplayFormat), ""},
            {"EditFormat", Show(c.EditFormat), ""},
            {"Expression", Show(c.Expression), ""},
            {"DefaultValue", Show(c.DefaultValue), ""},
            {"ListType", Show(c.ListType), ""},
            {"ListAddfield", Show(c.ListAddfield), ""},
            {"ListQuery", Show(c.ListQuery), ""},
            {"ColWidth", Show(c.ColWidth), ""},
            {"ListItems", Show(c.ListItems->DelimitedText()) + std::to_string(c.ListItems->Count()),
             ""}};
}

// Two columns hold the same values.
void expectSameColumn(const TkvqColumnConfig& got, const TkvqColumnConfig& want) {
    // Both tables come from the same function, so equal positions mean the same field.
    auto g = columnRows(got), w = columnRows(want);
    for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].got, w[i].got) << g[i].field;
    // Comparing item by item also catches lists that differ but happen to join into the same text.
    EXPECT_EQ(got.ListItems->Items, want.ListItems->Items);
}

}  // namespace

// The root's fields start at 0 in a new object, not at the -1 that the root's own Reset gives
// them.
TEST(GridConfig, NewValues) {
    const TkvqGridConfig g;
    ExpectRows("grid", {{"ShowHeader", Show(g.ShowHeader), "true"},
                        {"ShowSummary", Show(g.ShowSummary), "false"},
                        {"AlternateRows", Show(g.AlternateRows), "false"},
                        {"MultiSelect", Show(g.MultiSelect), "false"},
                        {"Stamp_Transparent", Show(g.Stamp_Transparent), "false"},
                        {"Stamp_Size", Show(g.Stamp_Size), "100"},
                        {"Stamp_Color", Show(g.Stamp_Color), Show(u"#000000")},
                        {"Columns", Show(g.Columns->size() == 0), "true"},
                        {"root ID", Show(g.ID), "0"},
                        {"root Typ", Show(g.Typ), "0"},
                        {"root ErrorCode", Show(g.ErrorCode()), "0"},
                        {"root SortingPos", Show(g.SortingPos), "0"}});
    const TkvqColumnConfig c;
    ExpectRows("column",
               {{"ListAddfield", Show(c.ListAddfield), "-1"},
                {"ColWidth", Show(c.ColWidth), "-1"},
                {"ColumnType", Show(c.ColumnType), Show(int(cltEdit))},
                {"ValueType", Show(c.ValueType), Show(int(vltString))},
                {"SummaryType", Show(c.SummaryType), Show(int(smtNone))},
                {"ListType", Show(c.ListType), Show(int(lstNone))},
                {"ListItems strict ;",
                 Show(c.ListItems->StrictDelimiter && c.ListItems->Delimiter == u';'), "true"},
                {"root ID", Show(c.ID), "0"},
                {"root Status", Show(c.Status()), "0"}});
    // These pin enumerator numbers; a new enumerator placed before either of them would shift its
    // value and fail here.
    EXPECT_EQ(int(tvkNone), 8);
    EXPECT_EQ(int(cltFloat), 7);
}

// Everything goes back to the values of a new grid except AlternateRows and MultiSelect, which
// keep what was set before. The columns are emptied as well.
TEST(GridConfig, ResetKeepsAlternateRowsAndMultiSelect) {
    TkvqGridConfig g;
    setAll(g);
    g.Columns->push_back(column(u"a"));
    g.Reset();
    const TkvqGridConfig fresh;
    EXPECT_TRUE(g.AlternateRows);
    EXPECT_TRUE(g.MultiSelect);
    g.AlternateRows = g.MultiSelect = false;
    EXPECT_EQ(g.Displayname, fresh.Displayname);
    // The first entry names std::pair so that the plain braces after it can take the same type.
    for (auto [got, want] : {std::pair{g.ShowHeader, true},
                             {g.ShowSummary, false},
                             {g.ShowGroupbybox, false},
                             {g.ShowIndicator, false},
                             {g.UsePopups, false},
                             {g.UseColumnNames, false},
                             {g.ExportAddfields, false},
                             {g.ExportUnicode, false},
                             {g.ManualSorting, false},
                             {g.Stamp_Transparent, false}})
        EXPECT_EQ(got, want);
    EXPECT_EQ(g.Stamp_Size, 100);
    EXPECT_EQ(g.Stamp_Color, u"#000000");
    EXPECT_EQ(g.SearchField, u"");
    EXPECT_TRUE(g.Columns->empty());
}

TEST(GridConfig, ResetThroughTheRootIsTheRootsReset) {
    TkvqGridConfig g;
    setAll(g);
    g.Columns->push_back(column(u"a"));
    // The static type of the reference picks the method. Through the root type the root's Reset
    // runs, setting ID and Status to -1 and leaving the grid's fields and columns untouched.
    // Making Reset virtual would change this result.
    TkvqBaseObject& root = g;
    root.Reset();
    EXPECT_EQ(g.ID, -1);  // the root's values
    EXPECT_EQ(g.Status(), -1);
    EXPECT_EQ(g.Displayname, u"Positions");  // the grid's own stay
    EXPECT_FALSE(g.ShowHeader);
    EXPECT_EQ(g.Columns->size(), 1u);
}

TEST(GridConfig, CloneAppendsColumnsAndResetThenCloneCopiesExactly) {
    TkvqGridConfig s;
    setAll(s);
    for (auto n : {u"a", u"b", u"c"}) s.Columns->push_back(column(n));

    TkvqGridConfig t;
    t.Columns->push_back(column(u"x"));
    t.Columns->push_back(column(u"y"));
    // Plain fields are overwritten, but columns are appended: x and y stay in front and a, b, c
    // follow, which makes five with c at index 4.
    t.Clone(s);
    ASSERT_EQ(t.Columns->size(), 5u);
    EXPECT_EQ(t.Columns->at(0)->Name, u"x");
    EXPECT_EQ(t.Columns->at(4)->Name, u"c");
    EXPECT_EQ(t.Displayname, u"Positions");
    EXPECT_TRUE(t.AlternateRows);
    EXPECT_EQ(t.Stamp_Size, 50);

    // Without this Reset the second Clone would add to the five columns already there and give
    // eight.
    t.Reset();
    t.Clone(s);
    ASSERT_EQ(t.Columns->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Different addresses with equal contents show that the columns were copied and not
        // shared.
        EXPECT_NE(t.Columns->at(i).get(), s.Columns->at(i).get());
        expectSameColumn(*t.Columns->at(i), *s.Columns->at(i));
    }
    // The item list inside a column must be a copy too: the clone grows to five items while the
    // source keeps its four.
    t.Columns->at(0)->ListItems->Add(u"more");
    EXPECT_EQ(s.Columns->at(0)->ListItems->Count(), 4u);
}

// Unlike the columns of a grid, list items are replaced, so "old" has to vanish even when the
// source list is empty. The rows tell apart no item, one empty item and two empty items, which a
// careless trip through text could merge.
TEST(ColumnConfig, CloneKeepsListItemsOneForOne) {
    const std::vector<std::vector<std::u16string>> lists = {
        {u"a b", u"c,d", u""}, {u""}, {}, {u"\"q\"", u"x;y"}, {u"", u""}};
    for (const auto& items : lists) {
        TkvqColumnConfig s;
        s.ListItems->Items = items;
        TkvqColumnConfig t;
        t.ListItems->Items = {u"old"};
        t.Clone(s);
        EXPECT_EQ(t.ListItems->Items, items) << items.size();
        EXPECT_EQ(t.ListItems->Delimiter, u';');
        EXPECT_TRUE(t.ListItems->StrictDelimiter);
    }
    // No root value travels.
    TkvqColumnConfig s;
    // ID and Status belong to the root. The clone keeps its own zeros and takes over neither 5 nor
    // 3.
    s.ID = 5;
    s.SetStatus(3);
    TkvqColumnConfig t;
    t.Clone(s);
    EXPECT_EQ(t.ID, 0);
    EXPECT_EQ(t.Status(), 0);
}
