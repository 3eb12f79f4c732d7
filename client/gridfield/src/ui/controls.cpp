/*
 * Holds the behaviour of the field editor's controls: text and number entry, drop-down and check
 * lists, a token edit and a date edit. Their state lies in plain fields such as text, caret and
 * selection, and changes are reported through optional callbacks, with state mostly updated before
 * the call. A typed number key is first offered to a key filter, then inserted as text, parsed
 * into EditValue and finally tidied. Controls with an Owner reach translation, clipboard and hints
 * through it, and are stricter about input than those without.
 */
#include "kvq/gridfield/ui/controls.h"

#include <algorithm>
#include <cmath>

#include "kvq/format_settings.h"
#include "kvq/gridfield/numbers.h"

namespace kvq::ui {

// Sizes are given for 96 pixels per inch: 10 becomes 15 at 144.
int Ports::Scale(int pixels) const {
    return static_cast<int>(std::lround(double(pixels) * PixelsPerInch / 96.0));
}

// Adds up the offsets of the whole parent chain, so the result is relative to whatever holds the
// topmost control.
void Control::ClientOrigin(int& x, int& y) const {
    x = Left;
    y = Top;
    for (const Control* p = Parent; p; p = p->Parent) {
        x += p->Left;
        y += p->Top;
    }
}

void Styled::SetColor(Rgb value, const StyleSet& styles) {
    // Without a normal style the control paints with its own colour. Otherwise the colour value
    // merely selects a style, OwnColor stays as it was, and the pointer is borrowed, so the
    // StyleSet has to outlive its use here.
    if (!styles.EditStyleNormal) {
        StyleControllerRef = nullptr;
        OwnColor = value;
        return;
    }
    switch (value) {
        case ColorMandatory: StyleControllerRef = styles.EditStyleMandatory.get(); break;
        case ColorModified: StyleControllerRef = styles.EditStyleModified.get(); break;
        case ColorReadOnly: StyleControllerRef = styles.EditStyleReadOnly.get(); break;
        default: StyleControllerRef = styles.EditStyleNormal.get(); break;
    }
}

// ------------------------------------------------------------- text edit

void TkvqTextEdit::SetText(std::u16string t) {
    text_ = std::move(t);
    // The caret is limited first because the room left for the selection depends on it. Both are
    // valid for the new text before OnChange runs.
    SelStart = std::min(SelStart, static_cast<int>(text_.size()));
    SelLength = std::min(SelLength, static_cast<int>(text_.size()) - SelStart);
    if (OnChange) OnChange();
}

// Replaces the selection, or inserts at the caret when nothing is selected. An empty s therefore
// deletes the selection.
void TkvqTextEdit::Input(std::u16string_view s) {
    UndoText = text_;
    const int at = std::clamp(SelStart, 0, static_cast<int>(text_.size()));
    const int len = std::clamp(SelLength, 0, static_cast<int>(text_.size()) - at);
    std::u16string t = text_;
    t.replace(size_t(at), size_t(len), s);
    // Set before SetText so that OnChange already sees the caret behind the inserted text.
    SelStart = at + static_cast<int>(s.size());
    SelLength = 0;
    SetText(std::move(t));
}

// Swaps the current and the saved text, so a second call brings the undone text back.
void TkvqTextEdit::Undo() {
    std::u16string t = UndoText;
    UndoText = text_;
    SelStart = static_cast<int>(t.size());
    SelLength = 0;
    SetText(std::move(t));
}

// ------------------------------------------------------------- spin edit

namespace {

char16_t decimal_sep() { return Locale().User.DecimalSeparator; }
char16_t thousand_sep() { return Locale().User.ThousandSeparator; }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::u16string hint_text(FieldEditorHost* owner, std::u16string_view msg) {
    return owner->EditorContext().Port.Translate(msg);
}

// A leading "-" stays; zeros go from the front while a character follows.
std::u16string strip_leading_zeros(const std::u16string& s) {
    std::u16string sign, body = s;
    if (!body.empty() && body[0] == u'-') {
        sign = u"-";
        body.erase(0, 1);
    }
    // Keeps the last character: "007" becomes "7", "000" becomes "0" and "-05" becomes "-5".
    size_t i = 0;
    while (i + 1 < body.size() && body[i] == u'0') ++i;
    return sign + body.substr(i);
}

}  // namespace

TkvqSpinEdit::TkvqSpinEdit() {
    OnValueChanged = nullptr;
    // The control's own handler runs on every text change.
    TkvqTextEdit::OnChange = nullptr;
}

// Gives Null for empty text and for unfinished input such as "-". Integer mode rounds half away
// from zero, so 2.5 reads as 3.
Variant TkvqSpinEdit::ReadValue() const {
    if (text_.empty()) return Variant::Null();
    auto v = TextToFloat(text_, Locale().User);
    if (!v) return Variant::Null();
    if (!IsFloat) return Variant(static_cast<int64_t>(std::llround(*v)));
    return Variant(*v);
}

bool TkvqSpinEdit::CharAccepted(char16_t key) const {
    if (key < u' ') return true;  // control keys
    bool own = is_digit(key) || key == u'-' || key == u'+' || key == decimal_sep() ||
               (IsFloat && (key == u'e' || key == u'E'));
    if (!own) return false;
    // Inside an editor neither a plus nor an exponent can be typed, even when IsFloat is set.
    if (Owner && (key == u'+' || key == u'e' || key == u'E')) return false;
    return true;
}

// Handles keys that need more than plain insertion. Setting key to 0 tells TypeKey that the key is
// used up; a key left unchanged goes on to the character check.
void TkvqSpinEdit::SpinEditKeyPress(char16_t& key, bool isInterval) {
    const std::u16string t = text_;
    const char16_t D = decimal_sep(), G = thousand_sep();
    const size_t dpos = t.find(D);
    // P is the caret position just behind the separator, or 0 if there is none.
    const int P = dpos == std::u16string::npos ? 0 : static_cast<int>(dpos) + 1;
    const int S = SelStart, L = SelLength, M = MaxDecimal;
    const int n = static_cast<int>(t.size());
    // In "1,25" with MaxDecimal 2, P is 2 and n - P is 2, so another decimal is refused. With a
    // selection the digit passes, since it replaces something.
    if (is_digit(key) && P >= 1 && S >= P && L == 0 && n - P >= M) {
        key = 0;
        if (Owner)
            Owner->ShowBalloonHint(this, hint_text(Owner, u"maximale Nachkommastellen erreicht"));
        return;
    }
    // The minus toggles the sign wherever the caret stands. In interval mode it is left to be
    // inserted like other characters.
    if (!isInterval && key == u'-') {
        key = 0;
        if (t.empty()) {
            // The 0 is selected so that the next digit replaces it: "-" then "5" gives "-5". The
            // selection is set again after SetText because an OnChange handler may have moved it.
            SelStart = 1;
            SelLength = 1;
            SetText(u"-0");
            SelStart = 1;
            SelLength = 1;
        } else if (t.find(u'-') == std::u16string::npos) {
            SetText(u"-" + t);
            SelStart = S + 1;
            SelLength = L;
        } else if (S == 0 && L == n) {
            // With everything selected the minus stays and just the number behind it remains
            // selected, ready to be overtyped.
            SelStart = 1;
            SelLength = n - 1;
        } else {
            SetText(t.substr(1));
            // Removing the sign shifts the text left by one; a selection that began at 0 contained
            // the sign and gets shorter instead.
            SelStart = std::max(0, S - 1);
            SelLength = S == 0 ? std::max(0, L - 1) : L;
        }
        return;
    }
    // The thousand separator key acts as a decimal separator key here. If the text already has a
    // separator, the key just moves the caret behind it.
    const bool sepKey = key == D || (G != 0 && key == G);
    if (sepKey && P >= 1) {
        key = 0;
        SelStart = P;
        SelLength = 0;
        return;
    }
    if (sepKey) {
        if (t.empty() || t == u"0") {
            key = 0;
            SetText(std::u16string(u"0") + D);
            SelStart = static_cast<int>(text_.size());
            SelLength = 0;
        } else if (n - S > M) {
            // A separator here would leave more than M decimals, so the caret moves to the first
            // place that fits: in "12345" with M 2 it goes to 3, and a second press is let through
            // to give "123,45".
            key = 0;
            SelStart = n - M;
            SelLength = 0;
        }
    }
}

void TkvqSpinEdit::TypeKey(char16_t key, bool isInterval) {
    SpinEditKeyPress(key, isInterval);
    if (!key) return;
    if (!CharAccepted(key)) {
        if (BeepOnError && Owner) ++Owner->EditorContext().Port.Beeps;
        return;
    }
    if (key == u'\b') {
        // Backspace without a selection marks the character to the left, which the empty Input
        // then removes.
        if (SelLength == 0 && SelStart > 0) {
            --SelStart;
            SelLength = 1;
        }
        Input(u"");
    } else {
        Input(std::u16string(1, key));
    }
    // EditValue is read before the tidying, which reads it again if the text changes.
    // OnValueChanged comes last and so sees the final text and value.
    EditValue = ReadValue();
    SpinEditOnValueChanged();
    if (OnValueChanged) OnValueChanged();
}

// Strips leading zeros from the integer part and keeps the caret at the same digit: "05" with the
// caret at 2 becomes "5" with the caret at 1.
void TkvqSpinEdit::SpinEditOnValueChanged() {
    const char16_t D = decimal_sep();
    const std::u16string t = text_;
    const size_t dpos = t.find(D);
    const int S = SelStart;
    const std::u16string I = dpos == std::u16string::npos ? t : t.substr(0, dpos);
    std::u16string R = dpos == std::u16string::npos ? u"" : t.substr(dpos + 1);
    const std::u16string I2 = strip_leading_zeros(I);
    // A text that starts with the separator keeps it (",5" stays ",5").
    if (dpos != std::u16string::npos) R = std::u16string(1, D) + R;
    const std::u16string out = I2 + R;
    // SetText raises OnChange, so it is skipped when nothing was stripped.
    if (out != t) {
        SetText(out);
        EditValue = ReadValue();
    }
    SelStart = std::max(0, S - static_cast<int>(I.size() - I2.size()));
    SelLength = 0;
}

// A lone minus counts as empty input, and a displayed "0" over empty text becomes Null, so an
// empty field does not turn into zero. In other cases error keeps the caller's value.
void TkvqSpinEdit::SpinEditOnValidate(std::u16string& displayValue, bool& error) {
    if (displayValue == u"-") {
        displayValue.clear();
        error = false;
    }
    if (displayValue == u"0" && text_.empty()) {
        displayValue.clear();
        EditValue = Variant::Null();
        error = false;
    }
}

void TkvqSpinEdit::CheckMinMax() {
    const int S = SelStart;
    try {
        // An empty field stays empty and is not raised to MinValue.
        if (EditValue.IsNullOrUnassigned() || text_.empty()) return;
        const double v = EditValue.AsDouble();
        double to = v;
        if (v > MaxValue)
            to = MaxValue;
        else if (v < MinValue)
            to = MinValue;
        else
            return;
        // OnChange runs inside SetText, before EditValue has the limited value.
        SetText(FloatToStrGeneral(to, Locale().User));
        EditValue = IsFloat ? Variant(to) : Variant(static_cast<int64_t>(to));
        SelStart = std::min(S, static_cast<int>(text_.size()));
    } catch (...) {
    }
}

void TkvqSpinEdit::PasteFromClipboard() {
    const std::optional<std::u16string> clip =
        Owner ? Owner->EditorContext().Port.Clipboard : std::optional<std::u16string>{};
    auto own_paste = [this](const std::u16string& s) {
        // The edit takes only what reads as a number (or nothing).
        const int at = std::clamp(SelStart, 0, static_cast<int>(text_.size()));
        const int len = std::clamp(SelLength, 0, static_cast<int>(text_.size()) - at);
        // The text as it would be after the paste is tested, not the clipboard alone: ",5" fits
        // behind "1" but not behind "1,5".
        std::u16string cand = text_;
        cand.replace(size_t(at), size_t(len), s);
        if (!cand.empty() && cand != u"-" && !TextToFloat(cand, Locale().User)) return;
        Input(s);
        EditValue = ReadValue();
    };
    if (!Owner) {
        if (clip) own_paste(*clip);
        return;
    }
    if (!clip) return;  // no text: nothing pasted, no hint
    const std::u16string old = text_;
    const bool whole = SelStart == 0 && SelLength == static_cast<int>(text_.size());
    const std::u16string allowed = Owner->AllowedCharText();
    // One character outside the allowed set rejects the whole clipboard text; it is not filtered.
    for (char16_t c : *clip)
        if (allowed.find(c) == std::u16string::npos) {
            Owner->ShowBalloonHint(this, hint_text(Owner, u"Erlaubte Zeichen: ") + allowed);
            return;
        }
    own_paste(*clip);
    // Unchanged text is the sign that own_paste refused. Pasting the same number over a full
    // selection also changes nothing, so that case is left out.
    if (text_ == old && !whole)
        Owner->ShowBalloonHint(this, hint_text(Owner, u"Ungültiges Format"));
}

// ------------------------------------------------------------- combo box

void TkvqComboBox::SetText(std::u16string t) {
    // ItemIndex is not touched, so the text may differ from the chosen item.
    text_ = std::move(t);
    if (OnChange) OnChange();
}

void TkvqComboBox::SetItemIndex(int i) {
    // An index out of range means no choice: it is stored as -1 and the text is cleared.
    ItemIndex = i >= 0 && i < static_cast<int>(Items.size()) ? i : -1;
    SetText(ItemIndex >= 0 ? Items[size_t(ItemIndex)] : u"");
}

// ------------------------------------------------------------ check list

void TkvqCheckedListBox::CheckAll(CheckState s) {
    // Disabled items are set too, and OnClickCheck is not raised.
    for (auto& i : Items) i.State = s;
}

std::unique_ptr<DelimitedList> TkvqCheckedListBox::ItemsString() const {
    auto l = std::make_unique<DelimitedList>(u';', u'"', true);
    for (const auto& i : Items) l->Add(i.Text);
    return l;
}

void TkvqCheckedListBox::ClickCheck(int index) {
    // at() throws for an index outside the list.
    auto& it = Items.at(size_t(index));
    if (!it.Enabled) return;
    const CheckState before = it.State;
    // Any state other than Checked becomes Checked. It is stored before the callback, which gets
    // both the old and the new state.
    it.State = before == CheckState::Checked ? CheckState::Unchecked : CheckState::Checked;
    if (OnClickCheck) OnClickCheck(index, before, it.State);
}

void TkvqCheckedListBox::MouseDown(int screenX, int screenY) {
    int x = 0, y = 0;
    ClientOrigin(x, y);
    // Right and bottom edges count as outside.
    const bool inside = screenX >= x && screenX < x + Width && screenY >= y && screenY < y + Height;
    if (!inside) Visible = false;
}

void TkvqCheckedListBox::CancelModeNotice(const Control* cause, bool causeIsEditButton) {
    // A cancel caused by the list itself leaves it open, but Field is told in both cases.
    if (cause != this) Visible = false;
    if (Field) Field->SetListClose(causeIsEditButton);
}

// ------------------------------------------------------------ token edit

void TkvqCheckedCombo::SetEditValue(std::u16string v) {
    value_ = std::move(v);
    if (OnChange) OnChange();
}

// Committed tokens followed by the text still being typed, without a delimiter if either part is
// empty.
std::u16string TkvqCheckedCombo::EditingValue() const {
    if (typed_.empty()) return value_;
    return value_.empty() ? typed_ : value_ + Delimiter + typed_;
}

void TkvqCheckedCombo::Type(std::u16string_view s) {
    typed_ += s;
    CaretPos = static_cast<int>(EditingValue().size());
    if (OnChange) OnChange();
}

void TkvqCheckedCombo::CommitTyped() {
    if (typed_.empty()) return;
    const std::u16string token = typed_;
    // Cleared before the callbacks, otherwise EditingValue would show the token twice while they
    // run.
    typed_.clear();
    value_ = value_.empty() ? token : value_ + Delimiter + token;
    if (OnTokenAdd) OnTokenAdd(token);
    if (OnChange) OnChange();
}

// Removes the first exact match, case included. The delete handler receives the token as given
// even if nothing matched.
void TkvqCheckedCombo::DeleteToken(const std::u16string& token) {
    DelimitedList l(Delimiter, u'"', true);
    l.SetDelimitedText(value_);
    for (size_t i = 0; i < l.Items.size(); ++i)
        if (l.Items[i] == token) {
            l.Items.erase(l.Items.begin() + long(i));
            break;
        }
    value_ = l.DelimitedText();
    // The owner's delete handler reports the change itself.
    if (OnTokenDelete)
        OnTokenDelete(token);
    else if (OnChange)
        OnChange();
}

void TkvqCheckedCombo::CheckedComboCanResize(int& newWidth, int& newHeight, bool& resize) {
    try {
        auto* editor = dynamic_cast<FieldEditorHost*>(Parent);
        if (OnResizeHeight && editor && resize)
            OnResizeHeight(*this, newWidth, newHeight, editor->IsSettingValue());
    } catch (...) {
    }
    // A separate try block, so an exception from the height handler does not keep this one from
    // running.
    try {
        if (OnKvqCanResize) OnKvqCanResize(*this, newWidth, newHeight, resize);
    } catch (...) {
    }
}

// ------------------------------------------------------------- date edit

std::u16string TkvqDateEdit::Text() const {
    if (!Typed.empty()) return Typed;
    // The null date is compared by its day part, so a time of day on it still shows as empty.
    if (std::trunc(Date) == kNullDate || Date == kEmptyDate) return {};
    return FormatDateTime(Settings.ShortDateFormat, Date, Settings);
}

void TkvqDateEdit::SetDate(TDateTime d) {
    Date = d;
    // Typed text takes precedence in Text(), so it has to go before the handlers ask for the new
    // date.
    Typed.clear();
    if (OnChange) OnChange();
    if (OnEditValueChanged) OnEditValueChanged();
}

}  // namespace kvq::ui
