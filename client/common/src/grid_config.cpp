/*
 * Copies grid and column settings and sets a grid back to its starting state. The grid's Clone
 * makes a new column for each source column and fills it through the column's Clone, so the two
 * grids share no column objects.
 */
#include "kvq/grid_config.h"

namespace kvq {

void TkvqColumnConfig::Clone(const TkvqColumnConfig& Source) {
    Name = Source.Name;
    Fieldname = Source.Fieldname;
    ColumnType = Source.ColumnType;
    ValueType = Source.ValueType;
    SummaryType = Source.SummaryType;
    ReadOnly = Source.ReadOnly;
    DisplayFormat = Source.DisplayFormat;
    EditFormat = Source.EditFormat;
    Expression = Source.Expression;
    DefaultValue = Source.DefaultValue;
    ListType = Source.ListType;
    // Through the comma text, which quotes blanks, commas and empty items,
    // so every item comes across as it was; the list keeps its ";".
    if (!ListItems) ListItems = NewStrictList();
    // The items travel as text, so source and target never share a list. A source without a list
    // still leaves the target with a list object, not a null one.
    ListItems->SetCommaText(Source.ListItems ? Source.ListItems->CommaText() : u"");
    ListAddfield = Source.ListAddfield;
    ListQuery = Source.ListQuery;
    ColWidth = Source.ColWidth;
}

void TkvqGridConfig::Reset() {
    Displayname.clear();
    ShowHeader = true;
    ShowSummary = false;
    ShowGroupbybox = false;
    ShowIndicator = false;
    UsePopups = false;
    UseColumnNames = false;
    ExportAddfields = false;
    ExportUnicode = false;
    ManualSorting = false;
    Stamp_Transparent = false;
    Stamp_Size = 100;
    Stamp_Color = u"#000000";
    SearchField.clear();
    // Only the content goes; the list object stays for the next columns.
    if (Columns) Columns->clear();
}

void TkvqGridConfig::Clone(const TkvqGridConfig& Source) {
    Displayname = Source.Displayname;
    ShowSummary = Source.ShowSummary;
    ShowHeader = Source.ShowHeader;
    ShowGroupbybox = Source.ShowGroupbybox;
    ShowIndicator = Source.ShowIndicator;
    UsePopups = Source.UsePopups;
    UseColumnNames = Source.UseColumnNames;
    ExportAddfields = Source.ExportAddfields;
    ExportUnicode = Source.ExportUnicode;
    ManualSorting = Source.ManualSorting;
    AlternateRows = Source.AlternateRows;
    MultiSelect = Source.MultiSelect;
    Stamp_Transparent = Source.Stamp_Transparent;
    Stamp_Size = Source.Stamp_Size;
    Stamp_Color = Source.Stamp_Color;
    SearchField = Source.SearchField;
    // Columns are added behind those already present, so a target that is to match the source must
    // start with none, as after Reset.
    if (!Columns) Columns = std::make_unique<OwnedList<TkvqColumnConfig>>();
    if (Source.Columns)
        for (const auto& c : *Source.Columns) {
            auto col = std::make_unique<TkvqColumnConfig>();
            // A null source column becomes a default one, which keeps the later columns at the
            // same distance from each other.
            if (c) col->Clone(*c);
            Columns->push_back(std::move(col));
        }
}

}  // namespace kvq
