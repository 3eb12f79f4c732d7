/*
 * Turns a column configuration and a delimited text into an editable grid, and the grid back into
 * text. LoadConfig builds the view columns and the fields of the memory table and then opens the
 * table; records can be stored only after that, by LoadValueText, AddRecord or the edit handlers.
 * Records go in at the table's cursor, so a loaded text lies in the table backwards and GetValue
 * walks from the last record to the first. The RecID field links table and view: the selection
 * holds its values and sorting falls back on it. The drawing methods just read this state and
 * return colours and texts.
 */
#include "kvq/gridfield/gridfield.h"

#include <algorithm>

#include "kvq/datetime.h"
#include "kvq/log.h"
#include "kvq/text.h"

namespace kvq {

namespace {

// Writing values and parsing them back both go through these settings, so a number written by
// value_text is read with the same conventions. Changing one side alone would break the round
// trip.
const FormatSettings& system_fs() { return Locale().System; }

bool starts_with(std::u16string_view s, std::u16string_view p) {
    return s.substr(0, p.size()) == p;
}

// Maps a configured value type to a table field type. For a type outside the switch, has becomes
// false and the returned Text is only a filler, so callers must look at has first.
FieldType field_type(TkvqValueType t, bool& has) {
    has = true;
    switch (t) {
        case vltString: return FieldType::Text;
        case vltInteger: return FieldType::Integer;
        case vltFloat:
        case vltCurrency: return FieldType::Float;
        case vltDate: return FieldType::Date;
    }
    has = false;
    return FieldType::Text;
}

// Puts the separator between items only, so empty items keep their place: "a", "", "b" with ';'
// gives "a;;b". SplitGridText takes that apart into the same three items.
std::u16string join(const std::vector<std::u16string>& items, char16_t sep) {
    std::u16string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::u16string iso_day(TDateTime d) { return FormatDateTime(u"yyyy-mm-dd", d, system_fs()); }

// The value as the value text writes it.
std::u16string value_text(const Variant& v) {
    switch (v.Type()) {
        case VarType::Unassigned:
        // An empty value becomes an empty cell. On the way back load_cell fills such a cell with
        // the column's default, so a Null in a column with a default does not survive a round
        // trip.
        case VarType::Null: return {};
        case VarType::Date: return iso_day(v.AsDouble());
        case VarType::Double: return FloatToStrGeneral(v.AsDouble(), system_fs());
        default: return v.ToString(system_fs());
    }
}

// Ordering of cell values for sorting and grouping: Null first, numbers
// and dates by value, texts without regard to case.
int compare(const Variant& a, const Variant& b) {
    if (a.IsNullOrUnassigned() || b.IsNullOrUnassigned())
        return int(!a.IsNullOrUnassigned()) - int(!b.IsNullOrUnassigned());
    // One text is enough to compare both sides as lower-case text. "Rom" and "ROM" are equal here,
    // which also puts them under one group heading in GetExport.
    if (a.Type() == VarType::String || b.Type() == VarType::String) {
        const std::u16string x = LowerCase(a.ToString(system_fs())),
                             y = LowerCase(b.ToString(system_fs()));
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    const double x = a.AsDouble(), y = b.AsDouble();
    return x < y ? -1 : (y < x ? 1 : 0);
}

// "yyyy-mm-dd" exactly, as digits.
bool iso_shape(std::u16string_view s) {
    if (s.size() != 10 || s[4] != u'-' || s[7] != u'-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

// Expects digits only and does no check of its own; load_cell calls it after iso_shape has
// accepted the text, with at most four characters, so the int cannot overflow.
int digits_of(std::u16string_view s) {
    int v = 0;
    for (char16_t c : s) v = v * 10 + (c - u'0');
    return v;
}

// Pairs BeginUpdate with EndUpdate through its lifetime, so the view is released on early returns
// and when an exception leaves the block.
struct UpdateBracket {
    TkvqGridView& v;
    explicit UpdateBracket(TkvqGridView& view) : v(view) { v.BeginUpdate(); }
    ~UpdateBracket() { v.EndUpdate(); }
};

}  // namespace

// Splits at each separator and keeps empty items: "a;;b" gives three items and "a;" gives two, the
// last one empty. An empty text gives no items at all rather than one empty item, so an empty row
// has no cells.
std::vector<std::u16string> SplitGridText(std::u16string_view text, char16_t sep) {
    std::vector<std::u16string> out;
    if (text.empty()) return out;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        if (at == std::u16string_view::npos) {
            out.emplace_back(text.substr(from));
            return out;
        }
        out.emplace_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// ------------------------------------------------------------- the view

int TkvqGridView::FindColumn(std::u16string_view identifier) const {
    for (size_t i = 0; i < Columns.size(); ++i)
        if (Columns[i].Identifier == identifier) return static_cast<int>(i);
    return -1;
}

// A negative GroupIndex means the column is not grouped; zero is already the outermost group
// level.
bool TkvqGridView::Grouped() const {
    for (const auto& c : Columns)
        if (c.GroupIndex >= 0) return true;
    return false;
}

// Inserts at the caret and cuts what does not fit. With MaxLength 10 and 8 characters present, an
// input of 5 characters adds its first 2 and moves the caret by 2.
void TextCellEditor::Input(std::u16string_view text) {
    // The text must be kept before the insertion changes it, so that one step can be undone.
    UndoText = Text;
    const size_t room = Text.size() < size_t(MaxLength) ? size_t(MaxLength) - Text.size() : 0;
    const std::u16string in(text.substr(0, room));
    // The caret can lie outside the text if Text was replaced meanwhile; insert would throw for a
    // position past the end.
    Caret = std::clamp(Caret, 0, static_cast<int>(Text.size()));
    Text.insert(size_t(Caret), in);
    Caret += static_cast<int>(in.size());
}

// ------------------------------------------------------- the grid field

TkvqGridfield::TkvqGridfield() {
    // The table is still closed here, which AddField requires. The key field has to exist before
    // the first record, since each record gets its width on insertion.
    DataSet.AddField(u"RecID", FieldType::Integer);
    create_recid_column();
    // The set contains ';' and '|', the two separators of the value text. A cell holding one of
    // them would be split into extra cells or rows when read back.
    FNotAllowChar = u";!\\*?`{|}'\u00A0";
    FMsgNotAllowedChar = TranslateShared(u"Nicht erlaubte Zeichen: ") + FNotAllowChar;
}

void TkvqGridfield::create_recid_column() {
    GridColumn c;
    c.Identifier = c.Caption = c.Field = u"RecID";
    c.ValueKind = vltInteger;
    c.ReadOnly = true;
    c.Visible = false;
    c.Focusable = false;
    // Gives the key column a permanent sort position, so records equal in the other sort keys
    // still come out in the order of their numbers. DisplayOrder places it behind the other sorted
    // columns.
    c.SortIndex = 0;
    View.Columns.insert(View.Columns.begin(), std::move(c));
    View.KeyField = u"RecID";
}

// Expects a closed table holding just the RecID field, as the constructor and ResetColumns leave
// it; adding a field to an open table throws. A null configuration changes nothing and leaves the
// table closed.
void TkvqGridfield::LoadConfig(const TkvqGridConfig* AConfig, bool SkipFormat) {
    if (!AConfig) return;
    FConfig.Reset();
    FConfig.Clone(*AConfig);
    UpdateBracket update(View);
    auto& o = View.Options;
    o.Header = FConfig.ShowHeader;
    o.Footer = FConfig.ShowSummary;
    // The footer takes the room of one row and the group box that of two, the same amounts
    // RowCapacity subtracts.
    if (o.Footer) --VisibleRows;
    o.GroupByBox = FConfig.ShowGroupbybox;
    if (o.GroupByBox) VisibleRows -= 2;
    o.Indicator = FConfig.ShowIndicator;
    o.Popups = FConfig.UsePopups;
    o.ColumnSorting = FConfig.ManualSorting;
    o.OddEvenStyles = FConfig.AlternateRows;
    o.MultiSelect = FConfig.MultiSelect;
    if (int r = View.FindColumn(u"RecID"); r >= 0)
        View.Columns[size_t(r)].Visible = FConfig.ManualSorting;

    for (auto& cp : *FConfig.Columns) {
        // A reference into the grid's own FConfig: names filled in and ReadOnly set below stay
        // there, and GetColumnConfigByFieldName and OnGridAfterInsert later work with them.
        TkvqColumnConfig& c = *cp;
        if (View.FindColumn(c.Name) >= 0 || starts_with(c.Fieldname, u"del_")) continue;
        // The count includes the RecID column, so on a fresh grid a nameless first column becomes
        // Spalte_1 with the field FIELD_1.
        const auto n = static_cast<long long>(View.Columns.size());
        if (c.Name.empty()) c.Name = u"Spalte_" + IntToStr(n);
        if (c.Fieldname.empty()) c.Fieldname = u"FIELD_" + IntToStr(n);
        GridColumn col;
        bool hasField = false;
        const FieldType ft = field_type(c.ValueType, hasField);
        if (hasField) DataSet.AddField(c.Fieldname, ft);
        col.ValueKind = c.ValueType;
        col.Identifier = c.Fieldname;
        col.Caption = c.Name;
        if (c.ColWidth > 0) col.Width = c.ColWidth;
        // A column with an expression gets no Field, so CellValue yields Null for it, and it takes
        // neither input nor focus.
        if (!c.Expression.empty()) {
            col.Expression = c.Expression;
            c.ReadOnly = true;
            col.Focusable = false;
        } else if (hasField) {
            col.Field = c.Fieldname;
        }
        col.Editor = c.ColumnType;
        // List columns stay writable whatever the configuration says, with typing limited to the
        // list entries. That also keeps them in the text GetValue builds without read-only
        // columns.
        const bool list = c.ColumnType == cltList || c.ColumnType == cltDBList;
        col.ReadOnly = list ? false : c.ReadOnly;
        if (list) {
            col.TypingRestrictedToList = true;
            if (c.ColumnType == cltList) col.ListItems = c.ListItems->Items;
        }
        if (c.ColumnType == cltCurrency) {
            col.DisplayFormat = SkipFormat                ? u""
                                : c.DisplayFormat.empty() ? u",0.00 \u20AC;-,0.00 \u20AC"
                                                          : c.DisplayFormat;
            col.RightAligned = true;
        } else if ((c.ColumnType == cltNumber || c.ColumnType == cltFloat) && !SkipFormat) {
            col.DisplayFormat = c.DisplayFormat;
        }
        // Footer and groups get the same summary definition. This has to happen before col is
        // moved into the view below, because the move empties its texts.
        if (c.SummaryType != smtNone) {
            View.FooterSummaryItems.push_back({col.Identifier, c.SummaryType, col.DisplayFormat});
            View.GroupSummaryItems.push_back({col.Identifier, c.SummaryType, col.DisplayFormat});
        }
        View.Columns.push_back(std::move(col));
    }
    // Opening comes last: it drops records and closes the field list, so each field must have been
    // added by now.
    DataSet.Open();
}

Variant TkvqGridfield::CellValue(int record, const GridColumn& column) const {
    // Columns without a field, such as those with an expression, read as Null, so callers need no
    // special case for them. The record number must be valid, otherwise the table's access throws.
    if (column.Field.empty()) return Variant::Null();
    const int fi = DataSet.FindField(column.Field);
    if (fi < 0) return Variant::Null();
    return DataSet.Value(record, fi);
}

// Builds the header and one part per record, for example "NAME;QTY|Bolt;5|Nut;7". LoadValueText
// reads this form, provided the header holds identifiers, because it looks the names up as field
// names.
std::u16string TkvqGridfield::GetValue(bool UseColumnNames, bool WithReadonly,
                                       bool OnlySelection) const {
    std::vector<const GridColumn*> cols;
    std::vector<std::u16string> head;
    for (const auto& c : View.Columns) {
        if (c.IsRecIDColumn() || (!WithReadonly && c.ReadOnly)) continue;
        cols.push_back(&c);
        head.push_back(UseColumnNames ? c.Caption : c.Identifier);
    }
    // Asking for the selection while nothing is selected yields all records, not none.
    const bool bySelection = OnlySelection && !View.SelectedKeys.empty();
    const int key = DataSet.FindField(u"RecID");
    std::vector<std::u16string> lines;
    // Later rows were inserted in front of earlier ones, so walking backwards restores the order
    // of the loaded text.
    for (int r = DataSet.RecordCount() - 1; r >= 0; --r) {
        if (bySelection &&
            !View.SelectedKeys.count(static_cast<int32_t>(DataSet.Value(r, key).AsInt64())))
            continue;
        std::vector<std::u16string> cells;
        for (const GridColumn* c : cols) cells.push_back(value_text(CellValue(r, *c)));
        // With a single column an empty record would leave nothing between two separators, so it
        // is left out. With two columns it still shows as ";".
        if (cells.size() == 1 && cells[0].empty()) continue;
        lines.push_back(join(cells, u';'));
    }
    // A grid without rows gives an empty text instead of a bare header. Only a selection that
    // matches no record returns the header alone.
    if (lines.empty() && !bySelection) return {};
    std::u16string out = join(head, u';');
    for (const auto& l : lines) out += u"|" + l;
    return out;
}

// Returns record numbers in the order shown, without moving the records. The keys are the grouped
// columns by GroupIndex, then the sorted ones by SortIndex, then RecID; grouping has to come first
// so that equal group values lie next to each other.
std::vector<int> TkvqGridfield::DisplayOrder() const {
    std::vector<int> order(size_t(std::max(0, DataSet.RecordCount())));
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::vector<const GridColumn*> keys;
    std::vector<const GridColumn*> grouped, sorted;
    for (const auto& c : View.Columns) {
        if (c.GroupIndex >= 0) grouped.push_back(&c);
        if (c.SortIndex >= 0) sorted.push_back(&c);
    }
    std::sort(grouped.begin(), grouped.end(),
              [](auto* a, auto* b) { return a->GroupIndex < b->GroupIndex; });
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
        // the key column's order comes after every sort the user chose
        if (a->IsRecIDColumn() != b->IsRecIDColumn()) return b->IsRecIDColumn();
        return a->SortIndex < b->SortIndex;
    });
    keys = grouped;
    keys.insert(keys.end(), sorted.begin(), sorted.end());
    // The first key that differs decides. Descending flips the sign, which also moves Null from
    // the front to the end. Records equal in all keys keep their table order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        for (const GridColumn* k : keys) {
            int c = compare(CellValue(a, *k), CellValue(b, *k));
            if (k->SortDescending) c = -c;
            if (c) return c < 0;
        }
        return false;
    });
    return order;
}

// Text as the user sees it: dates in the short system format, numbers through the column's
// pattern. GetValue uses value_text instead, because this form depends on display settings.
std::u16string TkvqGridfield::DisplayText(int record, const GridColumn& column) const {
    const Variant v = CellValue(record, column);
    switch (v.Type()) {
        case VarType::Unassigned:
        case VarType::Null: return {};
        case VarType::Date:
            return FormatDateTime(system_fs().ShortDateFormat, v.AsDouble(), system_fs());
        case VarType::Integer:
        case VarType::Int64:
            // Integers without a pattern are written plainly; floating-point values go through the
            // pattern function even when the pattern is empty.
            if (column.DisplayFormat.empty()) return v.ToString(system_fs());
            return FormatFloatPattern(column.DisplayFormat, v.AsDouble(), system_fs());
        case VarType::Double:
            return FormatFloatPattern(column.DisplayFormat, v.AsDouble(), system_fs());
        default: return v.ToString(system_fs());
    }
}

// Unlike GetValue this follows the display order, includes read-only columns and adds group rows.
// The header stays empty for a selection or a grouped view, so the caller must not count on it.
void TkvqGridfield::GetExport(std::u16string& header, std::u16string& values,
                              bool UseColumnNames) const {
    header.clear();
    values.clear();
    const bool bySelection = View.Options.MultiSelect && !View.SelectedKeys.empty();
    const bool grouped = View.Grouped();
    std::vector<const GridColumn*> cols;
    std::vector<std::u16string> head;
    for (const auto& c : View.Columns) {
        if (c.IsRecIDColumn()) continue;
        cols.push_back(&c);
        // The condition is the whole "or": either the argument or the configuration is enough to
        // use captions.
        head.push_back(UseColumnNames || FConfig.UseColumnNames ? c.Caption : c.Identifier);
    }
    if (!bySelection && !grouped) header = join(head, u';');
    std::vector<const GridColumn*> groupCols;
    for (const auto& c : View.Columns)
        if (c.GroupIndex >= 0) groupCols.push_back(&c);
    std::sort(groupCols.begin(), groupCols.end(),
              [](auto* a, auto* b) { return a->GroupIndex < b->GroupIndex; });
    const int key = DataSet.FindField(u"RecID");
    std::vector<std::u16string> lines;
    // Holds the group values of the last written record, outermost first. Comparing just with the
    // previous record works because DisplayOrder sorts by the same columns in the same order.
    std::vector<Variant> lastGroup;
    bool first = true;
    for (int r : DisplayOrder()) {
        if (bySelection &&
            !View.SelectedKeys.count(static_cast<int32_t>(DataSet.Value(r, key).AsInt64())))
            continue;
        // a group row whenever a grouping value changes
        for (size_t g = 0; g < groupCols.size(); ++g) {
            const Variant v = CellValue(r, *groupCols[g]);
            if (first || g >= lastGroup.size() || compare(v, lastGroup[g]) != 0) {
                // Keeps the levels outside g and renews the rest. With City and Type grouped,
                // going from Rom/A to Rom/B writes only "Type : B", while going from Bonn/B to
                // Rom/B writes "City : Rom" and "Type : B" again, although Type is unchanged.
                lastGroup.resize(g);
                lastGroup.push_back(v);
                lines.push_back(groupCols[g]->Caption + u" : " + DisplayText(r, *groupCols[g]));
                for (size_t h = g + 1; h < groupCols.size(); ++h) {
                    const Variant w = CellValue(r, *groupCols[h]);
                    lastGroup.push_back(w);
                    lines.push_back(groupCols[h]->Caption + u" : " + DisplayText(r, *groupCols[h]));
                }
                break;
            }
        }
        first = false;
        std::vector<std::u16string> cells;
        for (const GridColumn* c : cols) {
            const Variant v = CellValue(r, *c);
            // Dates in cells are written as yyyy-mm-dd, while the group rows above use the short
            // display format.
            cells.push_back(v.Type() == VarType::Date ? iso_day(v.AsDouble()) : DisplayText(r, *c));
        }
        lines.push_back(join(cells, u';'));
    }
    values = join(lines, u'|');
}

// Returns a copy the caller owns, and for an unknown name a default configuration, never null.
// load_cell relies on this when it reads cfg without a check.
std::unique_ptr<TkvqColumnConfig> TkvqGridfield::GetColumnConfigByFieldName(
    std::u16string_view fieldname) const {
    auto out = std::make_unique<TkvqColumnConfig>();
    for (const auto& c : *FConfig.Columns)
        if (c->Fieldname == fieldname) {
            out->Clone(*c);
            break;
        }
    return out;
}

// Brings table and view back to the state after construction, so LoadConfig can run again. The
// table stays closed until then. Summaries, selection and focus refer to columns or records that
// no longer exist and must go with them.
void TkvqGridfield::ResetColumns() {
    UpdateBracket update(View);
    DataSet.Close();
    DataSet.ClearFields();
    View.Columns.clear();
    View.FooterSummaryItems.clear();
    View.GroupSummaryItems.clear();
    View.SelectedKeys.clear();
    View.FocusedColumn = -1;
    DataSet.AddField(u"RecID", FieldType::Integer);
    RecID = 0;
    create_recid_column();
}

// ------------------------------------------------------------- reading

void TkvqGridfield::load_cell(int record, const std::u16string& name, const TkvqColumnConfig* cfg,
                              int fi, const std::u16string& cell, int32_t& counter) {
    // The field is checked only when something is to be stored, so an empty cell without a default
    // under an unknown name passes quietly. The exception ends up in LoadValueText, which skips
    // the cell.
    auto field = [&]() {
        if (fi < 0) throw TableError("kein Feld " + Utf16ToUtf8(name));
        return fi;
    };
    if (!cell.empty()) {
        switch (cfg->ValueType) {
            case vltFloat:
            case vltCurrency: {
                std::u16string t = cell;
                // A comma is looked for first and a dot only if there is none; just the first one
                // found is replaced.
                size_t at = t.find(u',');
                if (at == std::u16string::npos) at = t.find(u'.');
                if (at != std::u16string::npos) t[at] = Locale().User.DecimalSeparator;
                DataSet.SetText(record, field(), t, system_fs());
                break;
            }
            case vltDate:
                // The fixed form written by value_text is read digit by digit, independent of the
                // locale. Other texts are tried with the user's date settings, then by the table
                // with the system's, which throws if that fails too.
                if (iso_shape(cell)) {
                    DateTimeParts p;
                    p.Year = digits_of(std::u16string_view(cell).substr(0, 4));
                    p.Month = digits_of(std::u16string_view(cell).substr(5, 2));
                    p.Day = digits_of(std::u16string_view(cell).substr(8, 2));
                    TDateTime d = 0;
                    // a day that does not exist stays empty
                    if (TryEncodeDateTime(p, d))
                        DataSet.SetValue(record, field(), Variant::FromDate(d));
                } else {
                    TDateTime d = 0;
                    if (TryStrToDateTime(cell, Locale().User, d))
                        DataSet.SetValue(record, field(), Variant::FromDate(d));
                    else
                        DataSet.SetText(record, field(), cell, system_fs());
                }
                break;
            default: DataSet.SetText(record, field(), cell, system_fs());
        }
        // A number in the text moves the counter, so empty cells after it continue from there:
        // "5", "", "" become 5, 6, 7. A cell that failed to store above never gets here and leaves
        // the counter alone.
        if (cfg->ColumnType == cltAutoIncrement) {
            auto n = TextToInt32(cell);
            if (!n) throw TableError("keine Zahl");
            counter = *n;
        }
        return;
    }
    // Reached for empty cells only. A numeric or date default that cannot be parsed is skipped and
    // the cell stays Null.
    if (!cfg->DefaultValue.empty()) {
        const std::u16string& d = cfg->DefaultValue;
        switch (cfg->ValueType) {
            case vltString: DataSet.SetText(record, field(), d, system_fs()); break;
            case vltInteger:
                if (auto v = TextToInt64(d)) DataSet.SetValue(record, field(), Variant(*v));
                break;
            case vltFloat:
            case vltCurrency:
                if (auto v = TextToFloat(d, system_fs()))
                    DataSet.SetValue(record, field(), Variant(*v));
                break;
            case vltDate: {
                TDateTime t = 0;
                if (TryStrToDateTime(d, system_fs(), t))
                    DataSet.SetValue(record, field(), Variant::FromDate(t));
                break;
            }
        }
    }
    // Comes after the default on purpose of order: in an auto-increment column the running number
    // overwrites it.
    if (cfg->ColumnType == cltAutoIncrement) {
        ++counter;
        DataSet.SetValue(record, field(), Variant(static_cast<int64_t>(counter)));
    }
}

// Replaces the records by those in the text. Null or empty input returns before anything is
// touched, so it does not clear the grid. Rows need an open table, since Insert throws otherwise.
void TkvqGridfield::LoadValueText(const Variant& value, bool editMode, bool isSettingValue) {
    if (value.IsNullOrUnassigned()) return;
    const std::u16string text = value.ToString(system_fs());
    if (text.empty()) return;
    const auto rows = SplitGridText(text, u'|');
    if (rows.empty()) return;
    const auto header = SplitGridText(rows[0], u';');
    // Decides what a text with only a header does: "NAME;QTY" is one row, so normally 1 > 0 clears
    // the grid, while in edit mode 1 > 1 is false and the records stay.
    const size_t start = editMode ? 1 : 0;
    if (rows.size() > start) {
        {
            UpdateBracket update(View);
            // Deleting from the end keeps the remaining record numbers valid.
            for (int r = DataSet.RecordCount() - 1; r >= 0; --r) DataSet.Delete(r);
        }
        DataSet.Empty();
        View.SelectedKeys.clear();
        RecID = 0;
        NewHeight = 160;
    }
    UpdateBracket update(View);
    int32_t counter = 0;
    const int key = DataSet.FindField(u"RecID");
    // Column and field of each header name, looked up once per text.
    std::vector<std::unique_ptr<TkvqColumnConfig>> configs;
    std::vector<int> fieldOf;
    for (const auto& name : header) {
        configs.push_back(GetColumnConfigByFieldName(name));
        fieldOf.push_back(DataSet.FindField(name));
    }
    for (size_t k = 1; k < rows.size(); ++k) {
        const int rec = DataSet.Insert();
        // Rows are numbered from 1, matching k because row 0 is the header. RecID keeps the last
        // number, so the next AddRecord goes on with the one after it.
        DataSet.SetValue(rec, key, Variant(static_cast<int64_t>(k)));
        RecID = static_cast<int32_t>(k);
        const auto cells = SplitGridText(rows[k], u';');
        // Only cells present in the row are handled. A row shorter than the header leaves the
        // other fields Null, without their defaults.
        for (size_t n = 0; n < cells.size(); ++n) {
            try {
                // The checked at() matters: a cell beyond the header throws here and is dropped,
                // and the following rows are still read.
                load_cell(rec, header.at(n), configs.at(n).get(), fieldOf.at(n), cells[n], counter);
            } catch (...) {
                // the cell stays as the new record left it
            }
        }
    }
    // Called even when no row was read, and while the update bracket is still open.
    if (OnResizeHeight) OnResizeHeight(*this, Grid.Width, NewHeight, isSettingValue);
}

// ------------------------------------------------------------- editing

int TkvqGridfield::RowCapacity() const {
    return 6 - (View.Options.Footer ? 1 : 0) - (View.Options.GroupByBox ? 2 : 0);
}

void TkvqGridfield::ResetGridHeight() {
    VisibleRows = RowCapacity();
    NewHeight = 160;
}

// The record is inserted at the table's cursor, and the number returned holds until the next
// insertion or deletion shifts it.
int TkvqGridfield::AddRecord() {
    const int rec = DataSet.Insert();
    OnGridAfterInsert(rec);
    return rec;
}

// Expects a fresh, empty record. Numbers it, stores defaults, computes auto-increment values,
// grows the grid and moves the focus. Defaults come before the auto-increment because the latter
// takes them into account.
void TkvqGridfield::OnGridAfterInsert(int record) {
    UpdateBracket update(View);
    ++RecID;
    for (const auto& cp : *FConfig.Columns) {
        const TkvqColumnConfig& c = *cp;
        if (starts_with(c.Fieldname, u"del_")) continue;
        // Columns without a table field have nothing to store and are passed over.
        const int fi = DataSet.FindField(c.Fieldname);
        if (fi < 0) continue;
        if (!c.DefaultValue.empty()) {
            const std::u16string& d = c.DefaultValue;
            try {
                switch (c.ValueType) {
                    case vltString: DataSet.SetText(record, fi, d, system_fs()); break;
                    case vltInteger:
                        if (auto v = TextToInt32(d))
                            DataSet.SetValue(record, fi, Variant(int64_t(*v)));
                        break;
                    case vltFloat:
                    case vltCurrency:
                        if (auto v = TextToFloat(d, system_fs()))
                            DataSet.SetValue(record, fi, Variant(*v));
                        break;
                    case vltDate: {
                        TDateTime t = 0;
                        if (TryStrToDateTime(d, system_fs(), t))
                            DataSet.SetValue(record, fi, Variant::FromDate(t));
                        break;
                    }
                }
            } catch (const TableError&) {
                // a default the field cannot hold is not stored
            }
        }
        bool bound = false;
        for (const auto& col : View.Columns) bound = bound || col.Field == c.Fieldname;
        if (c.ColumnType == cltAutoIncrement && bound) {
            // Takes the largest value in the column plus one, so an empty column starts at 1. The
            // new record is part of the search: with a default of 100 and 7 as the largest older
            // value the result is 101.
            double top = 0;
            for (int r = 0; r < DataSet.RecordCount(); ++r) {
                const Variant& v = DataSet.Value(r, fi);
                if (v.IsNumeric()) top = std::max(top, v.AsDouble());
            }
            try {
                DataSet.SetValue(record, fi, Variant(static_cast<int64_t>(top) + 1));
            } catch (const TableError&) {
            }
        }
    }
    DataSet.SetValue(record, DataSet.FindField(u"RecID"), Variant(static_cast<int64_t>(RecID)));
    // Each record beyond the capacity adds one row of 22. In a plain grid starting at 160 the
    // seventh record raises the height to 182.
    if (DataSet.RecordCount() > RowCapacity()) {
        NewHeight += 22;
        ++VisibleRows;
    }
    // Opens the editor in the first writable column. RecID is read-only and therefore passed over;
    // if no column is writable, focus stays at -1 with no editor.
    View.FocusedColumn = -1;
    View.EditorShown = false;
    for (size_t i = 0; i < View.Columns.size(); ++i)
        if (!View.Columns[i].ReadOnly) {
            View.FocusedColumn = static_cast<int>(i);
            View.EditorShown = true;
            break;
        }
}

void TkvqGridfield::DeleteRecord(int record) {
    const int key = DataSet.FindField(u"RecID");
    // The key must be read before the deletion, because afterwards the same number means another
    // record. RecID is not lowered, so numbers are not given out twice within one load.
    View.SelectedKeys.erase(static_cast<int32_t>(DataSet.Value(record, key).AsInt64()));
    DataSet.Delete(record);
}

// Stores an edited text and reports the change. A rejected text leaves the old cell value, and
// OnValueSet then carries the grid's text with that old value.
void TkvqGridfield::OnGridValueChanged(int record, std::u16string_view identifier,
                                       std::u16string_view text) {
    try {
        const int c = View.FindColumn(identifier);
        if (c < 0) throw TableError("keine Spalte");
        const int fi = DataSet.FindField(View.Columns[size_t(c)].Field);
        if (fi < 0) throw TableError("kein Feld");
        DataSet.SetText(record, fi, text, system_fs());
    } catch (const std::exception&) {
        // the summaries and events follow all the same
    }
    if (View.Options.Footer && !View.FooterSummaryItems.empty()) ++View.SummaryRecalcs;
    if (OnModified) OnModified(true);
    // Passes the whole grid, not the single cell, with identifiers as header and without read-only
    // columns.
    if (OnValueSet) OnValueSet(GetValue(false, false, false), Variant::Null(), true, false);
}

void TkvqGridfield::OnGridChanged(TextCellEditor& editor) {
    std::u16string cleaned;
    int removed = 0;
    for (char16_t c : editor.Text) {
        if (FNotAllowChar.find(c) != std::u16string::npos)
            ++removed;
        else
            cleaned += c;
    }
    // Must come before the test for an empty result: from here on, an empty cleaned text means
    // that each character was forbidden, not that the editor was empty.
    if (removed == 0) return;
    FBalloonHint.Text = FMsgNotAllowedChar;
    FBalloonHint.Shown = true;
    ++FBalloonHint.ShowCount;
    if (!cleaned.empty()) {
        const int caret = editor.Caret;
        editor.Text = cleaned;
        // Moves the caret back by the characters taken out: "a;b" with the caret at 2 becomes "ab"
        // with the caret at 1.
        editor.Caret = std::max(0, caret - removed);
    } else {
        editor.Undo();
        editor.Text.clear();
        editor.Caret = 0;
    }
}

void TkvqGridfield::OnCurrencyChange(CurrencyCellEditor& editor) {
    GlobalLog().Debug(5, u"OnCurrencyChange", u"TkvqGridfield");
    const bool red = NegativeCurrencyRed && editor.Value.IsNumeric() && editor.Value.AsDouble() < 0;
    // Set on each call in both directions, so the text returns to the normal colour once the value
    // is no longer negative. Both styles must have a text colour.
    editor.TextColor = red ? *StyleRed.TextColor : *ContentStyle.TextColor;
}

void TkvqGridfield::OnGridPopup(std::u16string_view identifier) {
    const int c = View.FindColumn(identifier);
    if (c >= 0 && OnGridComboDropDown) OnGridComboDropDown(View.Columns[size_t(c)]);
}

// Like OnGridPopup, an unknown identifier or a missing handler simply means no event.
void TkvqGridfield::OnGridCloseup(std::u16string_view identifier) {
    const int c = View.FindColumn(identifier);
    if (c >= 0 && OnGridComboCloseup) OnGridComboCloseup(View.Columns[size_t(c)]);
}

// ------------------------------------------------------------- drawing

CellDrawing TkvqGridfield::GridCustomDrawCell(int record, int rowIndex,
                                              std::u16string_view identifier) const {
    CellDrawing d;
    if (record < 0) {
        d.LeftToView = true;
        return d;
    }
    d.TextColor = *StyleFree.TextColor;
    d.Brush = *StyleFree.Color;
    try {
        const int key = DataSet.FindField(u"RecID");
        const bool selected =
            !View.SelectedKeys.empty() &&
            View.SelectedKeys.count(static_cast<int32_t>(DataSet.Value(record, key).AsInt64()));
        if (selected) {
            d.Bold = true;
            d.TextColor = *StyleSelected.TextColor;
            d.Brush = *StyleSelected.Color;
        }
        const int c = View.FindColumn(identifier);
        if (c >= 0 && View.Columns[size_t(c)].Editor == cltCurrency) {
            const Variant v = CellValue(record, View.Columns[size_t(c)]);
            if (v.IsNumeric() && v.AsDouble() < 0) d.TextColor = *StyleRed.TextColor;
        }
        // Works on the brush chosen so far, so a selected row is darkened as well. It applies to
        // row indexes 1, 3, 5 and so on.
        if (FConfig.AlternateRows && rowIndex % 2 == 1) d.Brush = DarkenAlternateRow(d.Brush);
    } catch (...) {
        // drawn with what was decided so far
    }
    return d;
}

// Goes by the value and not by the column's editor, so a negative integer also gets StyleRed. The
// result refers to a member of the grid and is valid only as long as the grid.
const GridStyle& TkvqGridfield::GetContentStyle(int record, std::u16string_view identifier) const {
    const int c = View.FindColumn(identifier);
    if (c >= 0 && NegativeCurrencyRed) {
        const Variant v = CellValue(record, View.Columns[size_t(c)]);
        if (v.IsNumeric() && v.AsDouble() < 0) return StyleRed;
    }
    return ContentStyle;
}

// Summarises one column over all records, or over those whose group value equals groupValue. Null
// cells are ignored: 4, Null and 10 give count 2, sum 14, minimum 4, maximum 10 and average 7.
Variant TkvqGridfield::SummaryValue(const GridSummaryItem& item, std::u16string_view groupColumn,
                                    const Variant* groupValue) const {
    const int c = View.FindColumn(item.Column);
    if (c < 0) return Variant::Null();
    // Without a group column, or with an unknown one, g is -1 and the filter below is off, so the
    // result covers all records.
    const int g = groupColumn.empty() ? -1 : View.FindColumn(groupColumn);
    int64_t count = 0;
    double sum = 0, lo = 0, hi = 0;
    for (int r = 0; r < DataSet.RecordCount(); ++r) {
        if (g >= 0 && groupValue &&
            compare(CellValue(r, View.Columns[size_t(g)]), *groupValue) != 0)
            continue;
        const Variant v = CellValue(r, View.Columns[size_t(c)]);
        if (v.IsNullOrUnassigned()) continue;
        const double x = v.AsDouble();
        // The first value sets both bounds; starting from 0 would give a wrong minimum for purely
        // positive values.
        lo = count ? std::min(lo, x) : x;
        hi = count ? std::max(hi, x) : x;
        sum += x;
        ++count;
    }
    switch (item.Kind) {
        // With no values the count is 0, while the other kinds give Null, which also avoids
        // dividing by zero for the average.
        case smtCount: return Variant(count);
        case smtSum: return count ? Variant(sum) : Variant::Null();
        case smtMin: return count ? Variant(lo) : Variant::Null();
        case smtMax: return count ? Variant(hi) : Variant::Null();
        case smtAverage: return count ? Variant(sum / double(count)) : Variant::Null();
        default: return Variant::Null();
    }
}

FooterDrawing TkvqGridfield::GridCustomDrawFooterCell(size_t footerItem) const {
    FooterDrawing d;
    d.Background = *FooterStyle.Color;
    d.TextColor = *FooterStyle.TextColor;
    // An index past the last summary gives a cell with colours and no text.
    if (footerItem >= View.FooterSummaryItems.size()) return d;
    const GridSummaryItem& item = View.FooterSummaryItems[footerItem];
    const Variant v = SummaryValue(item);
    if (v.IsNumeric()) {
        // A count is written plainly, since the item's format comes from the column and would show
        // it as an amount, for instance.
        d.Text = item.Kind == smtCount ? v.ToString(system_fs())
                                       : FormatFloatPattern(item.Format, v.AsDouble(), system_fs());
        if (v.AsDouble() < 0 && NegativeCurrencyRed) d.TextColor = *StyleRed.TextColor;
    }
    return d;
}

GroupDrawing TkvqGridfield::GridCustomDrawGroupCell(std::u16string_view groupColumn,
                                                    const Variant& groupValue, bool rowSelected,
                                                    bool collapsed) const {
    GroupDrawing d;
    const int g = View.FindColumn(groupColumn);
    bool holdsSelected = false;
    if (g >= 0) {
        const int key = DataSet.FindField(u"RecID");
        for (int r = 0; r < DataSet.RecordCount(); ++r)
            if (compare(CellValue(r, View.Columns[size_t(g)]), groupValue) == 0 &&
                View.SelectedKeys.count(static_cast<int32_t>(DataSet.Value(r, key).AsInt64())))
                holdsSelected = true;
    }
    // A collapsed group hides its rows, so its own row takes the selection colour if one of them
    // is selected. An expanded group is coloured only when its own row is selected.
    d.Brush = rowSelected || (holdsSelected && collapsed) ? *StyleSelected.Color : *StyleFree.Color;
    d.TextColor = *StyleFree.TextColor;
    if (g >= 0 && View.Columns[size_t(g)].Editor == cltCurrency && groupValue.IsNumeric() &&
        groupValue.AsDouble() < 0 && NegativeCurrencyRed)
        d.TextColor = *StyleRed.TextColor;
    return d;
}

HeaderDrawing TkvqGridfield::GridCustomDrawColumnHeader(std::u16string_view identifier) const {
    HeaderDrawing d;
    d.TextColor = *HeaderStyle.TextColor;
    d.Background = *HeaderStyle.Color;
    d.FrameColor = HeaderFrameColor;
    // The position is shown only when at least two columns besides RecID are sorted. RecID has a
    // permanent SortIndex and would otherwise count as a second sort.
    int sortedByUser = 0;
    for (const auto& c : View.Columns)
        if (c.SortIndex >= 0 && !c.IsRecIDColumn()) ++sortedByUser;
    const int c = View.FindColumn(identifier);
    if (c >= 0 && sortedByUser > 1 && View.Columns[size_t(c)].SortIndex >= 0 &&
        !View.Columns[size_t(c)].IsRecIDColumn())
        d.SortPositionText = IntToStr(View.Columns[size_t(c)].SortIndex + 1);
    return d;
}

}  // namespace kvq
