// The editor panel of one index field, as a model without display: the
// controls each field kind gets with their places, the properties that
// configure it, and how a value enters it (the grid kind loads its grid).
// It lives in the object model's namespace, whose fields refer to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kvq/common_utils.h"
#include "kvq/gridfield/gridfield.h"
#include "kvq/gridfield/ui/controls.h"
#include "kvq/gridfield/ui/skin.h"

namespace kvq {

class TKvqAddfieldComp : public ui::TkvqPanel, public ui::FieldEditorHost {
public:
    // The text-field editor named "Zusatzfeld:" (no balloon hint).
    TKvqAddfieldComp(ui::Context& ctx, ui::TkvqScrollBox* owner);
    // The editor of a field kind; `owner` and `imgList` may be absent.
    TKvqAddfieldComp(ui::Context& ctx, ui::TkvqScrollBox* owner, eAddFieldType type,
                     std::u16string_view dispname, bool indexing, const ui::TkvqImageList* imgList);
    ~TKvqAddfieldComp() override;

    // ------------------------------------------------------------ controls
    ui::Control* comp = nullptr;
    ui::Control* comp2 = nullptr;
    std::unique_ptr<ui::TkvqLabel> Label1, Label2;
    std::unique_ptr<ui::Control> chkIndexing;
    bool chkIndexingChecked = false;
    std::unique_ptr<ui::TkvqTextEdit> compEdit, edtGridSearch;
    std::unique_ptr<ui::TkvqSpinEdit> compSpinEditLow, compSpinEditHigh;
    std::unique_ptr<ui::TkvqComboBox> compComboBox, cbxGridSearchField, cbxIndexing;
    std::unique_ptr<ui::TkvqDateEdit> compDateLow, compDateHigh;
    std::unique_ptr<ui::TkvqCheckedCombo> compCheckedCombo;
    std::unique_ptr<ui::TkvqCheckedListBox> lstCheckedListbox;
    std::unique_ptr<TkvqGridfield> compGrid;
    std::unique_ptr<ui::TkvqImageList> imglGrid;
    std::unique_ptr<ui::TkvqButton> btnGridAdd, btnGridDelete, btnGridStamp, btnGridExport,
        btnGridConfig, btnIndexing, btnAdd;
    std::unique_ptr<ui::TkvqPopupMenu> compGridPopupConfig;
    std::unique_ptr<ui::TkvqToolBar> tlbNeg;
    // The negation colour item of tlbNeg.
    struct ColorItem {
        bool Visible = true;
        bool Checked = false;
        Rgb Color = ui::ColorNormal;
        std::u16string Hint;
    } cliNeg;
    ui::BalloonRecord BalloonHint;  // what the balloon showed
    bool HasBalloonHint = false;    // only the typed constructor makes one
    int BalloonDelay = 0, BalloonHideAfter = 800;

    // ---------------------------------------------------------- public data
    bool Negate = false;
    int64_t FieldID = 0;
    int32_t IndexTableID = 0;
    std::u16string SearchField;

    std::function<void(TKvqAddfieldComp&)> OnModified, OnComboClick, OnComboDropDown,
        OnComboCloseUp, OnGridExportClick, OnGridStampClick;
    std::function<void(TKvqAddfieldComp&, const std::u16string&)> OnFieldSearch;
    std::function<void(const Variant&, const Variant&, bool, bool)> OnValueSet;
    std::function<void()> OnReturnSearch;

    // ----------------------------------------------------------- properties
    Variant Value() const { return Variant(fValue); }
    Variant ValueHigh() const { return Variant(fValueHigh); }
    Variant OldValue() const { return Variant(fOldValue); }
    void SetValue(const Variant& v);
    void SetValueHigh(const Variant& v);
    void SetOldValue(const Variant& v);
    bool Modified() const { return fModified; }
    bool ModifiedHigh() const { return FModifiedHigh; }
    void SetModified(bool v);
    void SetModifiedHigh(bool v);
    bool Editmode() const { return fEditmode; }
    void SetEditmode(bool v);
    int32_t State = 0;
    eAddFieldType AddfieldType() const { return fAddfieldType; }
    void SetAddfieldType(eAddFieldType t) { fAddfieldType = t; }
    std::u16string Items() const;
    void SetItems(std::u16string_view text);
    // Selection kinds: the combo's own items; multiple selection: a new list
    // the caller owns; none otherwise.
    std::unique_ptr<DelimitedList> Strings() const;
    void SetStrings(const DelimitedList& l);
    std::u16string Checkprogram, Fieldname;
    const std::u16string& Dispname() const { return fDispname; }
    void SetDispname(std::u16string_view v);
    bool ListClose() const { return fListClose; }
    int32_t Options() const { return fOptions; }
    void SetOptions(int32_t v);
    int32_t Rights() const { return fRights; }
    void SetRights(int32_t v);
    const std::u16string& AllowedChar() const { return fAllowedChar; }
    void SetAllowedChar(std::u16string_view v);
    const std::u16string& NotAllowedChar() const { return fNotAllowedChar; }
    void SetNotAllowedChar(std::u16string_view v);
    const std::u16string& MsgNotAllowedChar() const { return fMsgNotAllowedChar; }
    const std::u16string& MsgAllowedChar() const { return fMsgAllowedChar; }
    bool DontSetColors = false;
    int32_t IndexingOffset() const { return fIndexingOffset; }
    bool Indexing() const { return fIndexing; }
    void SetIndexing(bool v);
    bool AddButton() const { return fAddbutton; }
    void SetAddButton(bool v);
    bool IsIndexing = false;
    DelimitedList Comboitems{u';', u'"', true};
    int32_t Spare() const { return fSpare; }

    // ----------------------------------------------------------- operations
    void SetCheckedComboValue();
    void ClearValue();
    void ClearOldValue();
    void SetColor(Rgb c);
    void Reset();
    void SetControlColor(ui::Control* x, Rgb v);
    void SetButtonColors(ui::TkvqButton& b, const ui::StyleController* s);
    // The colour a control returns to: read-only, mandatory or normal.
    Rgb BaseColor() const;

    // ------------------------------------------------------- input handlers
    // (bound to the controls at construction; a user's actions reach them
    // through the control models and the helpers below)
    void EditKeyPress(ui::Control* sender, char16_t& key);
    void EditHighKeyPress(ui::Control* sender, char16_t& key);
    void EditChanged(ui::Control* sender);
    void EditHighChanged(ui::Control* sender);
    void EditKeyUp(ui::Control* sender, uint16_t key);
    void EditHighKeyUp(ui::Control* sender, uint16_t key);
    void ComboKeyDown(ui::Control* sender);
    void CheckListClickCheck(int index, ui::CheckState before, ui::CheckState after);
    void IndexingComboChanged();
    void EditDblClick(ui::Control* sender);
    void EditClick(ui::Control* sender);
    void ComboMouseUp(ui::Control* sender);
    void DateResize();
    void IntervalResize();
    void NumberResize();
    void DatePopup(ui::TkvqDateEdit* sender);
    void DateClearClick(ui::TkvqDateEdit* sender);
    void DateEditValueChanged(ui::Control* sender);
    void CheckedComboButtonClick();
    void HideCheckedList();
    // Alt+Up closes the list and focuses the token field; Ctrl+F4 commits
    // the typed entry as Enter would.
    void CheckedListKeyDown(uint16_t key);
    void IndexingButtonClick();
    void NegateClick();
    void LoadGridSearchField();
    void GridSearchFieldChange();
    void EditStyleChanged();
    void ShowIndexingCombo(bool indexing);
    // ------------------------------------------ token, date and grid editing
    // What the token drawing decided; the token field's own drawing follows.
    struct TokenDrawing {
        bool Painted = false;
        Rgb Fill = 0, Frame = 0, FontColor = 0;
        bool Done = false;  // never set here
    };
    static constexpr Rgb ColorTokenNotInList = 0x0000FF;
    static constexpr Rgb ColorTokenBorder = 0x000000;
    static constexpr Rgb ColorTokenText = 0x000000;
    void CheckedComboTokenAdd(const std::u16string& token);
    void CheckedComboTokenDelete(const std::u16string& token);
    void CheckedComboDrawToken(const std::u16string& token, bool hasPredefined, TokenDrawing& d);
    void DateCloseUp(ui::TkvqDateEdit* sender);
    void DateValidate(ui::TkvqDateEdit* sender, std::u16string& display, std::u16string& errorText,
                      bool& error);
    void GridEditing(bool& allow) const { allow = fEditmode; }
    void GridAddButtonClick();
    void GridDeleteButtonClick();
    // A key in a cell editor of column `identifier`; `currency` is the cell
    // editor when it is a currency edit.
    void GridEditKeyDown(std::u16string_view identifier, uint16_t& key,
                         CurrencyCellEditor* currency);
    void GridKeyDown();
    void GridStampButtonClick();
    void GridExportButtonClick();
    void GridConfigButtonClick();
    void GridConfigPopup();
    void GridConfigItemClick(int index);
    void ApplyGridConfig();
    int GridCapacity() const;
    void NotifyHeight();
    // The grid columns offered for the search field, with their names.
    std::vector<std::u16string> GridSearchColumns;
    // "W", "M", "J" for the unit entries 1 to 3, "" for none, else "T".
    std::u16string IntervalUnitLetter() const;
    std::u16string KeepAllowedChars(std::u16string_view text) const;

    // A user's typing, paste and key release in a control of this editor.
    void TypeKey(ui::Control* control, char16_t key);
    void Paste(ui::Control* control);
    void KeyUp(ui::Control* control, uint16_t key);
    ui::Control* FocusedControl() const;
    uint32_t LastDoubleClick() const { return fLastDoubleClick; }
    std::u16string ParentName;  // the name of the container holding the panel

    // ------------------------------------------------- FieldEditorHost
    std::u16string AllowedCharText() const override { return fAllowedChar; }
    void ShowBalloonHint(const void* sender, const std::u16string& message) override;
    bool IsSettingValue() const override { return fIsSettingValue; }
    void SetListClose(bool v) override { fListClose = v; }
    ui::Context& EditorContext() override { return ctx_; }

    // Colours of a grid button as set by SetButtonColors.
    struct ButtonColors {
        bool Native = true;
        Rgb Normal = 0, Text = 0, Hot = 0, HotText = 0, Disabled = 0, DisabledText = 0;
    };
    std::vector<std::pair<const ui::TkvqButton*, ButtonColors>> ButtonLooks;
    const ButtonColors* LookOf(const ui::TkvqButton* b) const;

private:
    void init(ui::TkvqScrollBox* owner);
    void CreateControl(const ui::TkvqImageList* imgList);
    // The steps of CreateControl: placing and styling, then the controls of
    // each field kind, then those every kind has.
    void place(ui::Control& c, int left, int top, int width);
    void style_edit(ui::Styled& s) const;
    void style_label(ui::TkvqLabel& l) const;
    void create_range_label(int x2);
    void create_text_edit(int x0, int top, int width);
    void create_date_range(int x0, int x2, int top);
    void create_choice(int x0, int top, int width);
    void create_multiple_choice(int x0, int top, int width);
    void create_interval(int x0, int x2, int top);
    void create_number_range(int x0, int x2, int top);
    void create_grid(int x0, int top);
    void create_common(int top, const ui::TkvqImageList* imgList);
    void apply_rule_r(std::initializer_list<ui::Control*> controls);
    ui::Styled* styled(ui::Control* x) const;
    std::u16string value_text(const Variant& v) const;
    void set_date(ui::TkvqDateEdit& e, const Variant& v, const FormatSettings& fs,
                  std::u16string& target);

    ui::Context& ctx_;
    bool fModified = false, FModifiedHigh = false;
    bool fIndexing = false, fAddbutton = false;
    int32_t fIndexingOffset = 0, fLeft = 10, fRight = 40, fMin = 306, fSpare = 0, fFieldWidth = 100;
    bool fIsSettingValue = false, fOldValueSet = false;
    std::u16string fValue, fValueHigh, fOldValue;
    eAddFieldType fAddfieldType = zfld00_Universal;
    std::u16string fDispname;
    bool fListClose = false;
    int32_t fOptions = 0, fRights = 0;
    std::u16string fAllowedChar, fNotAllowedChar, fMsgAllowedChar, fMsgNotAllowedChar;
    bool fEditmode = false;
    uint32_t fLastDoubleClick = 0;
    bool fdteSearchDisable = false;
    bool hasImages_ = false;
    int fSelStart = 0, fSelLength = 0;
    bool fIgnoreClick = false;
    void bind_events();
    void mark_and_report();
    bool forbidden_cleanup(ui::Control* c, std::u16string& target, ui::Control* sender);
    bool allowed_cleanup(ui::Control* c, std::u16string& target, ui::Control* sender);
    void fire_modified();
    void fire_value_set();
    void focus_next(ui::Control* from);
};

}  // namespace kvq
