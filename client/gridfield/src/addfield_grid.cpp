// The index-field editor's token, date close-up and validation handlers, and
// the grid kind's buttons, keys and options menu with the height bookkeeping.
#include <cmath>

#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"

namespace kvq {

using namespace ui;

namespace {

// Cuts every code unit up to and including the space from both ends, so tabs and line breaks go
// too. A blank or empty text gives an empty string: a runs up to b and the second loop has nothing
// left to do.
std::u16string trim_all(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] <= u' ') ++a;
    while (b > a && s[b - 1] <= u' ') --b;
    return std::u16string(s.substr(a, b - a));
}

}  // namespace

// ------------------------------------------------------------------ tokens

void TKvqAddfieldComp::CheckedComboTokenAdd(const std::u16string& token) {
    if (!lstCheckedListbox) return;
    // Ticks just the first entry that matches the token; a token without an entry in the list
    // changes nothing.
    for (auto& e : lstCheckedListbox->Items)
        if (SameText(e.Text, token)) {
            e.State = CheckState::Checked;
            break;
        }
}

void TKvqAddfieldComp::CheckedComboTokenDelete(const std::u16string& token) {
    if (lstCheckedListbox)
        for (auto& e : lstCheckedListbox->Items)
            if (SameText(e.Text, token)) {
                e.State = CheckState::Unchecked;
                break;
            }
    // The token also has to leave the stored value. With "A;B;C" and token "B" the parts become A
    // and C and are joined again as "A;C". Splitting is done without a quote character, so quotes
    // inside an entry stay as they are.
    if (!fValue.empty()) {
        DelimitedList parts(u';', DelimitedList::NoQuote, true);
        parts.SetDelimitedText(trim_all(fValue));
        for (size_t i = 0; i < parts.Items.size(); ++i)
            if (SameText(parts.Items[i], token)) {
                parts.Items.erase(parts.Items.begin() + long(i));
                break;
            }
        std::u16string joined;
        // The separator goes before each part but the first, so deleting the sole token leaves an
        // empty string.
        for (size_t i = 0; i < parts.Items.size(); ++i) joined += (i ? u";" : u"") + parts.Items[i];
        SetValue(Variant(joined));
    }
    // After SetValue, so that the change counts as the user's.
    EditChanged(compCheckedCombo.get());
}

void TKvqAddfieldComp::CheckedComboDrawToken(const std::u16string&, bool hasPredefined,
                                             TokenDrawing& d) {
    // Marks tokens that do not come from the predefined list, and just while editing a multiple
    // choice with option bit 8 set. In other cases d stays untouched and Painted is not set here.
    if (fEditmode && fAddfieldType == zfld03_MehrfachAuswahl && (fOptions & 8) && !hasPredefined) {
        d.Painted = true;
        d.Fill = ColorTokenNotInList;
        d.Frame = ColorTokenBorder;
        d.FontColor = ColorTokenText;
    }
}

// -------------------------------------------------------------------- dates

void TKvqAddfieldComp::DateCloseUp(TkvqDateEdit* sender) {
    if (fIsSettingValue || !sender) return;
    try {
        // Closing the calendar on an empty field still picks a date: the calendar's own, or today
        // when that one is null or empty. The time of day is cut off before the date is stored.
        if (sender->Text().empty()) {
            TDateTime d = sender->CalendarDate;
            if (std::trunc(d) == kNullDate || d == kEmptyDate)
                d = ctx_.Port.Today ? ctx_.Port.Today() : Now();
            sender->SetDate(std::trunc(d));
            fModified = true;
        }
        if (sender == compDateLow.get()) {
            fModified = true;
            if (!DontSetColors) SetControlColor(sender, ColorModified);
        } else if (sender == compDateHigh.get()) {
            // The upper date counts as changed when it has a value, so closing the calendar on an
            // empty upper field gives it back the normal colour.
            FModifiedHigh = !fValueHigh.empty();
            if (!DontSetColors)
                SetControlColor(sender, FModifiedHigh ? ColorModified : ColorNormal);
        }
        sender->DroppedDown = false;
        fire_modified();
        fire_value_set();
        if (OnComboCloseUp) OnComboCloseUp(*this);
    } catch (...) {
    }
}

void TKvqAddfieldComp::DateValidate(TkvqDateEdit* sender, std::u16string& display, std::u16string&,
                                    bool& error) {
    // Does something just when the edit has already reported an error. The input is then dropped
    // instead of refused: error is cleared, the date emptied, and the hint names the allowed
    // characters.
    if (!error || !sender) return;
    error = false;
    sender->Date = kNullDate;
    sender->Typed.clear();
    // Read after Date and Typed are reset, otherwise the rejected input would be shown again.
    display = sender->Text();
    ShowBalloonHint(sender,
                    ctx_.Port.Translate(TranslateShared(u"Erlaubte Zeichen: ")) + fAllowedChar);
}

// --------------------------------------------------------------------- grid

int TKvqAddfieldComp::GridCapacity() const { return compGrid ? compGrid->RowCapacity() : 6; }

// Hands the current NewHeight to the listener, so callers must finish their height bookkeeping
// first. fIsSettingValue goes along as the last argument, which tells a change during value
// setting from one by the user.
void TKvqAddfieldComp::NotifyHeight() {
    if (compGrid && compGrid->OnResizeHeight)
        compGrid->OnResizeHeight(*compGrid, compGrid->Grid.Width, compGrid->NewHeight,
                                 fIsSettingValue);
}

void TKvqAddfieldComp::GridAddButtonClick() {
    if (!fEditmode || !compGrid || !compGrid->DataSet.Active) return;
    compGrid->AddRecord();
    NotifyHeight();
    // Puts the focus on the first visible column of the grid. Resetting to -1 first means that no
    // column is focused when none is visible.
    compGrid->View.FocusedColumn = -1;
    for (size_t i = 0; i < compGrid->View.Columns.size(); ++i)
        if (compGrid->View.Columns[i].Visible) {
            compGrid->View.FocusedColumn = static_cast<int>(i);
            break;
        }
    fModified = true;
}

void TKvqAddfieldComp::GridDeleteButtonClick() {
    if (!fEditmode || !compGrid || !compGrid->DataSet.Active ||
        compGrid->DataSet.RecordCount() == 0)
        return;
    // A negative Current, meaning no current row, is taken as row 0; the check above guarantees at
    // least one record.
    const int cur = std::max(0, compGrid->DataSet.Current);
    compGrid->DeleteRecord(cur);
    fModified = true;
    // Compares the count left after deleting. With a capacity of 6, going from 8 to 7 records
    // takes one row step of 22 off the height, while going from 7 to 6 returns to the base of 160
    // and the full capacity.
    if (compGrid->DataSet.RecordCount() > GridCapacity()) {
        compGrid->NewHeight -= 22;
        --compGrid->VisibleRows;
    } else {
        compGrid->NewHeight = 160;
        compGrid->VisibleRows = GridCapacity();
    }
    NotifyHeight();
}

void TKvqAddfieldComp::GridEditKeyDown(std::u16string_view identifier, uint16_t& key,
                                       CurrencyCellEditor* currency) {
    constexpr uint16_t kEnterKey = 13, kMinusKey = 189;
    if (!compGrid) return;
    const auto& cols = compGrid->View.Columns;
    // Finds the last column that can be edited and focused. If there is none, last stays 0 and the
    // first column takes that role.
    size_t last = 0;
    for (size_t i = 0; i < cols.size(); ++i)
        if (!cols[i].ReadOnly && cols[i].Focusable) last = i;
    const bool inLast = !cols.empty() && cols[last].Identifier == identifier;
    // Enter in the last editable column appends a record, so rows can be typed one after another.
    // The key is zeroed to mark it as handled.
    if (inLast && key == kEnterKey) {
        try {
            compGrid->AddRecord();
        } catch (...) {
            // the key is consumed and the height told all the same
        }
        key = 0;
        NotifyHeight();
    }
    // Minus flips the sign of the whole amount wherever the caret stands: 12.5 becomes -12.5, and
    // a second press makes it 12.5 again.
    if (currency && key == kMinusKey && currency->Value.IsNumeric())
        currency->Value = Variant(currency->Value.AsDouble() * -1);
}

void TKvqAddfieldComp::GridKeyDown() {
    if (compGrid && compGrid->View.Options.Footer && !compGrid->View.FooterSummaryItems.empty())
        ++compGrid->View.SummaryRecalcs;
}

void TKvqAddfieldComp::GridStampButtonClick() {
    if (fEditmode && OnGridStampClick) OnGridStampClick(*this);
}

void TKvqAddfieldComp::GridExportButtonClick() {
    if (OnGridExportClick) OnGridExportClick(*this);
}

void TKvqAddfieldComp::GridConfigButtonClick() {
    if (compGridPopupConfig) compGridPopupConfig->Popup(ctx_.Port.MouseX, ctx_.Port.MouseY);
}

void TKvqAddfieldComp::GridConfigPopup() {
    if (!compGridPopupConfig || !compGrid) return;
    auto& it = compGridPopupConfig->Items;
    const auto& o = compGrid->View.Options;
    // The order of these marks is the order of the menu entries, and ApplyGridConfig reads the
    // same positions back. A new option has to be added at the same index in both places.
    const bool marks[] = {o.Header,
                          o.Footer,
                          o.GroupByBox,
                          o.Indicator,
                          o.Popups,
                          o.ColumnSorting,
                          o.MultiSelect,
                          compGrid->Config().UseColumnNames,
                          compGrid->Config().ExportAddfields,
                          compGrid->Config().ExportUnicode};
    for (size_t i = 0; i < it.size() && i < 10; ++i) it[i].Checked = marks[i];
}

void TKvqAddfieldComp::GridConfigItemClick(int index) {
    if (!compGridPopupConfig || index < 0 || size_t(index) >= compGridPopupConfig->Items.size())
        return;
    // The tick is flipped first because ApplyGridConfig takes the menu ticks as the wanted state.
    compGridPopupConfig->Items[size_t(index)].Checked =
        !compGridPopupConfig->Items[size_t(index)].Checked;
    ApplyGridConfig();
}

void TKvqAddfieldComp::ApplyGridConfig() {
    // Copies the menu ticks into the view options and the grid configuration, then adjusts height
    // and visible rows. Entries 0 to 9 are read without a bounds test, so the menu must hold at
    // least ten.
    if (!compGrid || !compGridPopupConfig) return;
    auto& g = *compGrid;
    auto& o = g.View.Options;
    const auto& it = compGridPopupConfig->Items;
    // Both comparisons must come before the options are overwritten below, or no change would be
    // seen.
    const bool footerChanged = it[1].Checked != o.Footer;
    const bool groupChanged = it[2].Checked != o.GroupByBox;
    o.Header = it[0].Checked;
    o.Footer = it[1].Checked;
    o.GroupByBox = it[2].Checked;
    o.Indicator = it[3].Checked;
    o.Popups = it[4].Checked;
    o.ColumnSorting = it[5].Checked;
    if (int rec = g.View.FindColumn(u"RecID"); rec >= 0)
        g.View.Columns[size_t(rec)].Visible = it[5].Checked;
    o.MultiSelect = it[6].Checked;
    g.Config().UseColumnNames = it[7].Checked;
    g.Config().ExportAddfields = it[8].Checked;
    g.Config().ExportUnicode = it[9].Checked;
    const int C = GridCapacity();
    const int records = g.DataSet.RecordCount();
    if (footerChanged) {
        if (o.Footer) {
            --g.VisibleRows;
            if (records >= g.VisibleRows) g.NewHeight += 22;
        } else {
            ++g.VisibleRows;
            if (records >= C) g.NewHeight -= 22;
        }
    }
    if (groupChanged) {
        // The group box takes the room of two rows. Growth is limited to the rows that exceed the
        // capacity: with a capacity of 6, 7 records give 22 and 9 records give 44.
        const int excess = records - C;
        if (o.GroupByBox) {
            g.VisibleRows -= 2;
            if (excess > 0) g.NewHeight += excess == 1 ? 22 : 44;
        } else {
            g.VisibleRows += 2;
            if (excess > 0) {
                g.NewHeight -= excess == 1 ? 22 : 44;
            } else {
                // With no excess rows left the size goes back to its base values, which also
                // replaces what the footer step above worked out.
                g.NewHeight = 160;
                g.VisibleRows = C;
            }
        }
    }
    if ((footerChanged || groupChanged) && records > 0) NotifyHeight();
    // Without the group box the user could not ungroup, so grouped columns are released and made
    // visible again.
    if (groupChanged && !o.GroupByBox)
        for (auto& c : g.View.Columns)
            if (c.GroupIndex >= 0) {
                c.GroupIndex = -1;
                c.Visible = true;
            }
}

}  // namespace kvq
