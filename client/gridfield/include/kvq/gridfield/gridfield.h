// The grid field: the table editor of a grid-type index field, as a model
// without display.  An in-memory table typed by the grid configuration, a
// table view over it (columns, data controller, summaries, options), the
// grid value text it reads and writes, and the editing decisions a display
// would act on (cell colours, hints, heights), recorded for the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kvq/grid_config.h"
#include "kvq/gridfield/memtable.h"
#include "kvq/gridfield/numbers.h"
#include "kvq/variant.h"

namespace kvq {

// One column of the table view.
struct GridColumn {
    std::u16string Identifier;  // the field name ("RecID" for the key column)
    std::u16string Caption;
    TkvqColumnType Editor = cltEdit;
    TkvqValueType ValueKind = vltString;
    bool ReadOnly = false;  // the cell editor's read-only state
    bool Visible = true;
    bool Focusable = true;
    std::u16string Field;       // the bound table field; empty when calculated or unbound
    std::u16string Expression;  // calculated columns
    std::u16string DisplayFormat;
    std::vector<std::u16string> ListItems;
    int32_t Width = -1;
    int SortIndex = -1;  // position among the sorting columns, -1 unsorted
    bool SortDescending = false;
    int GroupIndex = -1;  // position among the grouping columns, -1 ungrouped
    bool RightAligned = false;
    bool TypingRestrictedToList = false;
    bool IsRecIDColumn() const { return Identifier == u"RecID"; }
};

struct GridSummaryItem {
    std::u16string Column;  // the column identifier
    TkvqSummaryKind Kind = smtNone;
    std::u16string Format;
};

struct GridViewOptions {
    bool Header = true;
    bool Footer = false;
    bool GroupByBox = false;
    bool Indicator = false;
    bool ColumnSorting = false;
    bool MultiSelect = false;
    bool Popups = false;
    bool OddEvenStyles = false;  // the view's default for alternate rows
};

// The table view with its data controller: records are the table's, in the
// table's order; selection and key are by "RecID".
struct TkvqGridView {
    std::u16string Name = u"SomeViewName";
    GridViewOptions Options;
    std::vector<GridColumn> Columns;
    std::vector<GridSummaryItem> FooterSummaryItems;
    std::vector<GridSummaryItem> GroupSummaryItems;
    std::u16string KeyField = u"RecID";
    int UpdateDepth = 0;
    int UpdatesEnded = 0;  // completed outermost update brackets
    int SummaryRecalcs = 0;
    std::set<int32_t> SelectedKeys;
    int FocusedColumn = -1;  // index into Columns
    bool EditorShown = false;

    int FindColumn(std::u16string_view identifier) const;
    bool Grouped() const;
    void BeginUpdate() { ++UpdateDepth; }
    void EndUpdate() {
        if (UpdateDepth > 0 && --UpdateDepth == 0) ++UpdatesEnded;
    }
};

struct GridControl {
    int32_t Width = 306;
    bool Enabled = true;
};

// A display style: background and text colour, each possibly unset.
struct GridStyle {
    std::optional<Rgb> Color;
    std::optional<Rgb> TextColor;
};

// The decisions of the custom drawing, for a display to act on.
struct CellDrawing {
    bool LeftToView = false;  // the new-item row
    bool Bold = false;
    Rgb TextColor = 0;
    Rgb Brush = 0;
};
struct FooterDrawing {
    std::u16string Text;
    Rgb TextColor = 0;
    Rgb Background = 0;
    bool RightAligned = true;
};
struct GroupDrawing {
    Rgb Brush = 0;
    Rgb TextColor = 0;
};
struct HeaderDrawing {
    Rgb TextColor = 0;
    Rgb Background = 0;
    Rgb FrameColor = 0;               // right line 1 pixel, bottom line 2 pixels
    std::u16string SortPositionText;  // "1", "2" ... when sorted by several columns
};

// The text editor of a cell: text, caret and the one change undo restores.
struct TextCellEditor {
    std::u16string Text;
    int Caret = 0;
    std::u16string UndoText;
    int MaxLength = 48;  // typing and pasting stop here; stored texts are whole
    // A user's input at the caret (the maximum length applies), as typed or
    // pasted: the old text becomes the undo text.
    void Input(std::u16string_view text);
    void Undo() {
        Text = UndoText;
        Caret = static_cast<int>(Text.size());
    }
};

// A currency cell's editor: its value and the text colour it shows.
struct CurrencyCellEditor {
    Variant Value = Variant::Null();
    Rgb TextColor = 0;
};

// A balloon hint as shown: text, shown, delay and hide time.
struct BalloonHint {
    std::u16string Text;
    bool Shown = false;
    int ShowCount = 0;
    int DelayMs = 0;
    int HideAfterMs = 800;
};

class TkvqGridfield {
public:
    TkvqGridfield();

    TkvqGridfield(const TkvqGridfield&) = delete;
    TkvqGridfield& operator=(const TkvqGridfield&) = delete;

    // The configuration copy, filled by LoadConfig.
    TkvqGridConfig& Config() { return FConfig; }
    const TkvqGridConfig& Config() const { return FConfig; }

    TkvqMemTable DataSet;
    TkvqGridView View;
    GridControl Grid;
    GridStyle StyleOdd{0xCFCFCF, std::nullopt};
    GridStyle StyleBlack{std::nullopt, 0x000000};
    GridStyle StyleRed{std::nullopt, 0xFF0000};
    GridStyle StyleFree{0xFFFFFF, 0x000000};
    GridStyle StyleSelected{0xBDBDBD, 0x000000};
    GridStyle ContentStyle{0xFFFFFF, 0x000000};  // the view's content style
    GridStyle FooterStyle{0xF0F0F0, 0x000000};
    GridStyle HeaderStyle{0xF0F0F0, 0x000000};
    Rgb HeaderFrameColor = 0xA0A0A0;  // the shared edit style's border colour
    BalloonHint FBalloonHint;
    std::u16string FNotAllowChar;
    std::u16string FMsgNotAllowedChar;
    bool NegativeCurrencyRed = false;
    bool ColumnModified = false;
    int32_t RecID = 0;
    int32_t VisibleRows = 6;
    int32_t NewHeight = 160;

    std::function<void(bool)> OnModified;
    std::function<void(const std::u16string&, const Variant&, bool, bool)> OnValueSet;
    std::function<void(const GridColumn&)> OnGridComboDropDown;
    std::function<void(const GridColumn&)> OnGridComboCloseup;
    // The grid field, the grid's width, the height it asks for, and whether
    // the value is being set by program.
    std::function<void(TkvqGridfield&, int32_t, int32_t, bool)> OnResizeHeight;

    // Copies the configuration and builds columns and fields; the table is
    // then open (without records).  Raises TableError when the table is
    // open already (configured and not reset).
    void LoadConfig(const TkvqGridConfig* AConfig, bool SkipFormat);
    // The grid value text: header, then one line per record from the last
    // record to the first; empty without a row line.
    std::u16string GetValue(bool UseColumnNames, bool WithReadonly, bool OnlySelection) const;
    // The view's rows as shown (display texts, dates "yyyy-MM-dd").
    void GetExport(std::u16string& header, std::u16string& values, bool UseColumnNames) const;
    // A copy of the first configured column of that exact field name, or a
    // column with the defaults.
    std::unique_ptr<TkvqColumnConfig> GetColumnConfigByFieldName(
        std::u16string_view fieldname) const;
    void ResetColumns();

    // Reads a grid value text into the table: the null and empty texts
    // change nothing; the records are replaced unless `editMode` and the
    // text has no row line.  Cells that do not convert stay empty; the
    // number counter is shared by the numbering columns.  Raises OnResizeHeight
    // (with `isSettingValue`) after the last row.
    void LoadValueText(const Variant& value, bool editMode, bool isSettingValue);

    // ------------------------------------------------ editing by a user
    // A new record from the view (before the current one), with defaults,
    // numbers and the height bookkeeping.  Its index.
    int AddRecord();
    void OnGridAfterInsert(int record);
    void DeleteRecord(int record);
    // A cell editor's new value (a text for the column's field).
    void OnGridValueChanged(int record, std::u16string_view identifier, std::u16string_view text);
    void OnGridChanged(TextCellEditor& editor);
    void OnCurrencyChange(CurrencyCellEditor& editor);
    void OnGridPopup(std::u16string_view identifier);
    void OnGridCloseup(std::u16string_view identifier);
    void GridColumnChanged() { ColumnModified = true; }
    void ResetGridHeight();
    // Rows the grid shows before it grows: 6, less 1 with the footer, less
    // 2 with the group-by box.
    int RowCapacity() const;

    // ------------------------------------------------ display decisions
    // Record indices in display order ("RecID" ascending unless sorted or
    // grouped otherwise).
    std::vector<int> DisplayOrder() const;
    // `record` -1: the new-item row.  `rowIndex` counts display rows from 0.
    CellDrawing GridCustomDrawCell(int record, int rowIndex, std::u16string_view identifier) const;
    const GridStyle& GetContentStyle(int record, std::u16string_view identifier) const;
    // A summary value over all records, or over the records whose grouped
    // column `groupColumn` holds `groupValue`.
    Variant SummaryValue(const GridSummaryItem& item, std::u16string_view groupColumn = {},
                         const Variant* groupValue = nullptr) const;
    FooterDrawing GridCustomDrawFooterCell(size_t footerItem) const;
    GroupDrawing GridCustomDrawGroupCell(std::u16string_view groupColumn, const Variant& groupValue,
                                         bool rowSelected, bool collapsed) const;
    HeaderDrawing GridCustomDrawColumnHeader(std::u16string_view identifier) const;
    // The text a cell shows (display format applied).
    std::u16string DisplayText(int record, const GridColumn& column) const;
    // The value of a record in a column's bound field (Null without one).
    Variant CellValue(int record, const GridColumn& column) const;

private:
    void create_recid_column();
    void load_cell(int record, const std::u16string& name, const TkvqColumnConfig* cfg, int fi,
                   const std::u16string& cell, int32_t& counter);
    TkvqGridConfig FConfig;
};

// Splits a grid value text at `sep` only (the writer quotes nothing): an
// empty text holds no item, a separator at the end adds an empty item.
std::vector<std::u16string> SplitGridText(std::u16string_view text, char16_t sep);

}  // namespace kvq
