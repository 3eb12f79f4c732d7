// The controls of the field editors as models without display: what a
// form and the editor rely on (values, properties, events), so that every
// rule runs and is tested without a screen.  Positions are plain pixels;
// events are std::function members fired only when set.  As in the toolkit
// the editors were made for, a change made by program fires the control's
// change event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvq/datetime.h"
#include "kvq/delimited_list.h"
#include "kvq/gridfield/numbers.h"
#include "kvq/variant.h"

namespace kvq::ui {

// ------------------------------------------------------------------ ports

// What the editors ask of the machine, injected per editor context.
struct Ports {
    // Key states at the moment of a key press.
    struct Keys {
        bool Ctrl = false, Alt = false, Shift = false, AltGr = false;
        // letter and editing keys held down
        bool LetterA = false, LetterC = false, LetterV = false, LetterX = false, LetterZ = false;
        bool Delete = false, Backspace = false;
    } Keyboard;
    std::function<uint32_t()> Ticks = [] { return 0u; };
    uint32_t DoubleClickTime = 500;
    int PixelsPerInch = 96;
    std::optional<std::u16string> Clipboard;  // in-process; none: no text
    int MouseX = 0, MouseY = 0;               // the mouse on the screen
    std::function<TDateTime()> Today;         // none: the machine's clock
    int Beeps = 0;
    std::function<std::u16string(std::u16string_view)> Translate = [](std::u16string_view s) {
        return std::u16string(s);
    };
    int Scale(int pixels) const;  // by PixelsPerInch / 96, halves away from zero
};

// A style controller shared by the editors: colours and the styles for
// hot and disabled states; a change notifies its users.
struct StyleController {
    Rgb Color = 0xFFFFFF;
    Rgb TextColor = 0x000000;
    Rgb BorderColor = 0xA0A0A0;
    Rgb HotColor = 0xFFFFFF;
    Rgb DisabledTextColor = 0x808080;
    std::function<void()> OnStyleChanged;
};

// Field colours (Windows order: blue, green, red bytes).
inline constexpr Rgb ColorNormal = 0xFFFFFF;
inline constexpr Rgb ColorMandatory = 0xCAE4FF;
inline constexpr Rgb ColorModified = 0xE1FFE6;
inline constexpr Rgb ColorReadOnly = 0xE0E0E0;
inline constexpr Rgb ColorNegate = 0x1C44C7;

// The shared styles of one library context; each may be absent.
struct StyleSet {
    std::unique_ptr<StyleController> EditStyleNormal, EditStyleMandatory, EditStyleModified,
        EditStyleReadOnly, EditStyleNotInList;
    std::unique_ptr<StyleController> EditStyleNormalNegative, EditStyleMandatoryNegative,
        EditStyleModifiedNegative, EditStyleReadOnlyNegative;
    std::unique_ptr<StyleController> LabelStyle;
};

// One editor context: its ports and its shared styles.  Never process-wide.
struct Context {
    Ports Port;
    StyleSet Styles;
};

// A balloon hint as shown: its text, the control it points at, shown or not.
struct BalloonRecord {
    std::u16string Text;
    const void* Target = nullptr;
    bool Shown = false;
    int Count = 0;
};

// What a control asks of the field editor that owns it.
class FieldEditorHost {
public:
    virtual ~FieldEditorHost() = default;
    virtual std::u16string AllowedCharText() const = 0;
    virtual void ShowBalloonHint(const void* sender, const std::u16string& message) = 0;
    virtual bool IsSettingValue() const = 0;
    virtual void SetListClose(bool v) = 0;
    virtual Context& EditorContext() = 0;
};

// ---------------------------------------------------------------- controls

class Control {
public:
    virtual ~Control() = default;
    std::u16string Name;
    FieldEditorHost* Owner = nullptr;  // a field editor, or none
    Control* Parent = nullptr;
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool AnchorRight = false, AnchorBottom = false;
    bool Visible = true, Enabled = true, TabStop = true, Focused = false;
    int TabOrder = 0;
    std::u16string Hint;
    bool ShowHint = false;
    // The control's origin on the screen: the parents' offsets summed.
    void ClientOrigin(int& x, int& y) const;
};

// The style of an edit: its own colour, or a shared controller.
class Styled {
public:
    StyleController* StyleControllerRef = nullptr;
    Rgb OwnColor = ColorNormal;
    Rgb TextColor = 0x000000;
    Rgb Color() const { return StyleControllerRef ? StyleControllerRef->Color : OwnColor; }
    // The field colours choose a shared controller (any other colour the
    // one for white); without the controller for white the colour goes to
    // the style itself.  A missing controller detaches the style.
    void SetColor(Rgb value, const StyleSet& styles);
};

class TkvqLabel : public Control {
public:
    std::u16string Caption;
    bool AutoSize = true;
    bool ParentColor = false;
    bool Bold = false;
    StyleController* Style = nullptr;
    Rgb TextColor = 0x000000;
};

class TkvqTextEdit : public Control, public Styled {
public:
    bool Modified = false;
    int SelStart = 0, SelLength = 0;
    bool ReadOnly = false;
    std::u16string UndoText;
    std::function<void()> OnChange, OnClick, OnDblClick, OnKeyUp;
    std::function<void(char16_t&)> OnKeyPress;

    const std::u16string& Text() const { return text_; }
    // By program or by the user: the change event follows.
    void SetText(std::u16string t);
    // The user's typing or paste at the selection; the old text is the undo
    // text.
    void Input(std::u16string_view s);
    void Undo();
    std::u16string EditingText() const { return text_; }

protected:
    std::u16string text_;
};

class TkvqSpinEdit : public TkvqTextEdit {
public:
    TkvqSpinEdit();
    bool IsFloat = false;  // value type: float, else integer
    double MinValue = -999999999999999.0;
    double MaxValue = 999999999999999.0;
    int32_t MaxDecimal = 0;
    bool NegativeCurrencyRed = false;
    std::u16string DisplayFormat, EditFormat;
    bool UseDisplayFormatWhenEditing = false;
    bool BeepOnEnter = false, BeepOnError = false;
    Variant EditValue = Variant::Null();  // Null: empty
    std::function<void()> OnValueChanged;

    // The key rules of a number field; `key` 0 means swallowed.
    void SpinEditKeyPress(char16_t& key, bool isInterval);
    // Whether the character check of the control lets `key` through.
    bool CharAccepted(char16_t key) const;
    // The user's typing: the key rules, the character check, then the
    // text, the value and the value-changed rule.
    void TypeKey(char16_t key, bool isInterval = false);
    void SpinEditOnValueChanged();
    // The validation of a display value ("-" and "0" with an empty inner
    // text become empty).
    void SpinEditOnValidate(std::u16string& displayValue, bool& error);
    void CheckMinMax();
    void PasteFromClipboard();
    // The value the editing text reads as (Null for none).
    Variant ReadValue() const;
};

class TkvqComboBox : public Control, public Styled {
public:
    std::vector<std::u16string> Items;
    int ItemIndex = -1;
    int SelStart = 0, SelLength = 0;
    std::u16string UndoText;
    bool Fixed = false;  // drop-down list style: only items
    std::unique_ptr<DelimitedList> StoredItems = std::make_unique<DelimitedList>(u';', u'"', true);
    bool SkipChange = false;
    bool AutoComplete = false, AutoDropDown = false;
    bool IncrementalFiltering = false;
    int DropDownRows = 8, ItemHeight = 0;
    bool DroppedDown = false;
    std::function<void()> OnChange, OnDblClick, OnMouseUp;
    std::function<void(int&)> OnKeyDown;
    std::function<void(char16_t&)> OnKeyPress;
    std::function<void(int&)> OnKeyUp;

    const std::u16string& Text() const { return text_; }
    void SetText(std::u16string t);
    void SetItemIndex(int i);
    // Copies the list into the stored one.
    void SetStoredItems(const DelimitedList& l) { StoredItems->Items = l.Items; }

private:
    std::u16string text_;
};

enum class CheckState { Unchecked, Checked, Grayed };

struct CheckItem {
    std::u16string Text;
    CheckState State = CheckState::Unchecked;
    bool Enabled = true;
};

class TkvqCheckedListBox : public Control {
public:
    std::vector<CheckItem> Items;
    FieldEditorHost* Field = nullptr;
    bool PopupOpen = false;
    std::function<void(TkvqCheckedListBox&)> OnDropDown, OnCloseUp;
    std::function<void(int index, CheckState before, CheckState after)> OnClickCheck;
    std::function<void()> OnExit;

    void CheckAll(CheckState s);
    // The texts of all entries, ";" strict.
    std::unique_ptr<DelimitedList> ItemsString() const;
    // A user's click on an entry's check box.
    void ClickCheck(int index);
    // A left button press at a screen point: outside the control hides it.
    void MouseDown(int screenX, int screenY);
    void CancelMode() { Visible = false; }
    // The cancel-mode notice naming its cause: another control hides the
    // list; an edit button of the toolbar sets the field's ListClose.
    void CancelModeNotice(const Control* cause, bool causeIsEditButton);
};

class TkvqCheckedCombo : public Control, public Styled {
public:
    TkvqCheckedCombo() { Height = 21; }
    std::vector<std::u16string> PredefinedTokens;
    char16_t Delimiter = u';';
    bool SkipSearchByReturn = false;
    bool PostOnFocusLeave = true, ImmediatePost = true;
    bool HasButton = true;
    int CaretPos = 0;
    bool BroughtToFront = false;
    std::function<void(const std::u16string&)> OnTokenAdd;
    std::function<void(const std::u16string&)> OnTokenDelete;
    std::function<void()> OnButtonClick, OnChange;
    std::function<void(Control&, int&, int&, bool&)> OnKvqCanResize;
    std::function<void(Control&, int, int, bool)> OnResizeHeight;

    // Committed entries joined by the delimiter.
    const std::u16string& EditValue() const { return value_; }
    void SetEditValue(std::u16string v);
    // Committed entries plus the typed text.
    std::u16string EditingValue() const;
    const std::u16string& TypedText() const { return typed_; }
    void Type(std::u16string_view s);
    // Enter: the typed text becomes an entry.
    void CommitTyped();
    void DeleteToken(const std::u16string& token);
    // The whole text by program: committed entries, nothing typed.
    void SetText(std::u16string t) {
        typed_.clear();
        SetEditValue(std::move(t));
    }
    void CheckedComboCanResize(int& newWidth, int& newHeight, bool& resize);

private:
    std::u16string value_, typed_;
};

// A date edit: a day count, -700000 for none, shown in `Settings`.
class TkvqDateEdit : public Control, public Styled {
public:
    TDateTime Date = kNullDate;
    FormatSettings Settings;
    std::u16string Typed;  // what the user typed, while typing
    int SelStart = 0;
    bool DroppedDown = false;
    TDateTime CalendarDate = kNullDate;  // the open calendar's date
    std::function<void()> OnChange, OnCloseUp, OnEditValueChanged;
    std::u16string Text() const;
    void SetDate(TDateTime d);
};

class TkvqButton : public Control {
public:
    std::u16string Caption;
    int ImageIndex = -1;
    std::function<void()> OnClick;
    void Click() {
        if (OnClick) OnClick();
    }
};

class TkvqPanel : public Control {
public:
    std::vector<Control*> Children;
    std::u16string Caption;
    bool Bold = false;
};

struct MenuItem {
    std::u16string Caption;
    bool Checked = false;
    bool AutoCheck = false;
    int Tag = 0;
    std::function<void()> OnClick;
};

class TkvqPopupMenu {
public:
    std::vector<MenuItem> Items;
    bool Shown = false;
    int X = 0, Y = 0;
    std::function<void()> OnPopup;
    void Popup(int x, int y) {
        X = x;
        Y = y;
        if (OnPopup) OnPopup();
        Shown = true;
    }
};

class TkvqImageList {
public:
    std::vector<std::u16string> Names;
    int Count() const { return static_cast<int>(Names.size()); }
};

// A tool bar with items of its own kind (the state-field item).
class TkvqToolBar : public Control {
public:
    const TkvqImageList* Images = nullptr;
};

}  // namespace kvq::ui
