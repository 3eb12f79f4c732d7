// The index-field editor's reactions to a user: key checks with hints and
// beeps, cleaning of pasted text, values into Value and ValueHigh, the
// changed marks and colours, the owner's events, the check list, the
// indexing list, triple clicks and the placing of range controls.
#include <algorithm>
#include <cmath>

#include "kvq/common_methods.h"
#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"

namespace kvq {

using namespace ui;

namespace {

// Character codes as a key press delivers them; a Ctrl combination arrives as the letter's place
// in the alphabet, so Ctrl+X is 24.
constexpr char16_t kBackspace = 8, kEnter = 13, kCtrlX = 24, kEscape = 27, kCtrlC = 3, kCtrlV = 22;
// Key codes for the key-up handlers, not characters: 46 is Delete here but would be a full stop as
// a character, so the two sets must not be mixed.
constexpr uint16_t kVkBack = 8, kVkDelete = 46;

// Reads the text by the first control class that fits. A checked combo gives its editing value,
// which can differ from its committed EditValue. Null and other controls give an empty string.
std::u16string text_of(Control* c) {
    if (auto* e = dynamic_cast<TkvqTextEdit*>(c)) return e->Text();
    if (auto* b = dynamic_cast<TkvqComboBox*>(c)) return b->Text();
    if (auto* t = dynamic_cast<TkvqCheckedCombo*>(c)) return t->EditingValue();
    if (auto* d = dynamic_cast<TkvqDateEdit*>(c)) return d->Text();
    return {};
}

int caret_of(Control* c) {
    if (auto* e = dynamic_cast<TkvqTextEdit*>(c)) return e->SelStart;
    if (auto* b = dynamic_cast<TkvqComboBox*>(c)) return b->SelStart;
    if (auto* t = dynamic_cast<TkvqCheckedCombo*>(c)) return t->CaretPos;
    if (auto* d = dynamic_cast<TkvqDateEdit*>(c)) return d->SelStart;
    return 0;
}

// Negative positions become 0, which lets the clean-up code subtract removed characters without a
// check of its own. The upper end is not limited here.
void set_caret(Control* c, int p) {
    p = std::max(0, p);
    if (auto* e = dynamic_cast<TkvqTextEdit*>(c)) {
        e->SelStart = p;
        e->SelLength = 0;
    } else if (auto* b = dynamic_cast<TkvqComboBox*>(c)) {
        b->SelStart = p;
        b->SelLength = 0;
    } else if (auto* t = dynamic_cast<TkvqCheckedCombo*>(c)) {
        t->CaretPos = p;
    } else if (auto* d = dynamic_cast<TkvqDateEdit*>(c)) {
        d->SelStart = p;
    }
}

void set_text(Control* c, const std::u16string& t) {
    if (auto* e = dynamic_cast<TkvqTextEdit*>(c)) return e->SetText(t);
    if (auto* b = dynamic_cast<TkvqComboBox*>(c)) return b->SetText(t);
    if (auto* k = dynamic_cast<TkvqCheckedCombo*>(c)) return k->SetText(t);
    if (auto* d = dynamic_cast<TkvqDateEdit*>(c)) {
        // The date edit gets its typed text directly, so OnChange is raised by hand. That leads
        // back into the change handlers, which find the cleaned text and stop there.
        d->Typed = t;
        if (d->OnChange) d->OnChange();
    }
}

// Takes back the last input in the way each control allows: a text edit by its own Undo, a combo
// box by the UndoText that TypeKey and Paste save, a checked combo by its committed entries. A
// date edit just loses what was typed.
void undo(Control* c) {
    if (auto* e = dynamic_cast<TkvqTextEdit*>(c)) return e->Undo();
    if (auto* b = dynamic_cast<TkvqComboBox*>(c)) return b->SetText(b->UndoText);
    if (auto* k = dynamic_cast<TkvqCheckedCombo*>(c)) return k->SetText(k->EditValue());
    if (auto* d = dynamic_cast<TkvqDateEdit*>(c)) {
        d->Typed.clear();
        if (d->OnChange) d->OnChange();
    }
}

// These three groups steer the change handlers; types of one group share the same clean-up and
// value rules.
bool is_choice(eAddFieldType t) { return t == zfld02_Auswahl || t == zfld11_DLM; }
bool is_date(eAddFieldType t) { return t == zfld01_Datum || t == zfld12_DLMDate; }
bool is_number(eAddFieldType t) {
    return t == zfld06_GanzZahl || t == zfld07_FliessKomma || t == zfld08_Waehrung;
}

}  // namespace

// Connects the controls to the handlers. Controls that do not exist are skipped, so this has to
// run after they are created, and comp must be set by then because the combo box is wired
// according to it.
void TKvqAddfieldComp::bind_events() {
    if (compEdit) compEdit->OnChange = [this] { EditChanged(compEdit.get()); };
    if (edtGridSearch) edtGridSearch->OnChange = [this] { EditChanged(edtGridSearch.get()); };
    if (compCheckedCombo)
        compCheckedCombo->OnChange = [this] { EditChanged(compCheckedCombo.get()); };
    if (lstCheckedListbox)
        lstCheckedListbox->OnClickCheck = [this](int i, CheckState a, CheckState b) {
            CheckListClickCheck(i, a, b);
        };
    if (compDateLow) {
        // A date edit reports in two ways: OnChange follows the text and leads to the character
        // clean-up, while OnEditValueChanged follows the date and keeps the range in order.
        compDateLow->OnChange = [this] { EditChanged(compDateLow.get()); };
        compDateLow->OnEditValueChanged = [this] { DateEditValueChanged(compDateLow.get()); };
    }
    if (compDateHigh) {
        compDateHigh->OnChange = [this] { EditHighChanged(compDateHigh.get()); };
        compDateHigh->OnEditValueChanged = [this] { DateEditValueChanged(compDateHigh.get()); };
    }
    if (compCheckedCombo) {
        compCheckedCombo->OnButtonClick = [this] { CheckedComboButtonClick(); };
        compCheckedCombo->OnTokenAdd = [this](const std::u16string& t) { CheckedComboTokenAdd(t); };
        compCheckedCombo->OnTokenDelete = [this](const std::u16string& t) {
            CheckedComboTokenDelete(t);
        };
    }
    if (compDateLow) compDateLow->OnCloseUp = [this] { DateCloseUp(compDateLow.get()); };
    if (compDateHigh) compDateHigh->OnCloseUp = [this] { DateCloseUp(compDateHigh.get()); };
    if (btnGridAdd) btnGridAdd->OnClick = [this] { GridAddButtonClick(); };
    if (btnGridDelete) btnGridDelete->OnClick = [this] { GridDeleteButtonClick(); };
    if (btnGridStamp) btnGridStamp->OnClick = [this] { GridStampButtonClick(); };
    if (btnGridExport) btnGridExport->OnClick = [this] { GridExportButtonClick(); };
    if (btnGridConfig) btnGridConfig->OnClick = [this] { GridConfigButtonClick(); };
    if (compGridPopupConfig) compGridPopupConfig->OnPopup = [this] { GridConfigPopup(); };
    // Each entry keeps its own index by value, and that index is the position ApplyGridConfig
    // reads. Entries added after this loop have no handler.
    if (compGridPopupConfig)
        for (size_t i = 0; i < compGridPopupConfig->Items.size(); ++i)
            compGridPopupConfig->Items[i].OnClick = [this, i] {
                GridConfigItemClick(static_cast<int>(i));
            };
    if (btnIndexing) btnIndexing->OnClick = [this] { IndexingButtonClick(); };
    if (cbxGridSearchField) cbxGridSearchField->OnChange = [this] { GridSearchFieldChange(); };
    if (compSpinEditLow) compSpinEditLow->OnChange = [this] { EditChanged(compSpinEditLow.get()); };
    if (compSpinEditHigh)
        compSpinEditHigh->OnChange = [this] { EditHighChanged(compSpinEditHigh.get()); };
    if (compComboBox) {
        // The combo box plays two parts. As comp it is the main field; otherwise it holds the unit
        // of an interval, and its changes belong to the upper value.
        if (comp == compComboBox.get())
            compComboBox->OnChange = [this] { EditChanged(compComboBox.get()); };
        else
            compComboBox->OnChange = [this] { EditHighChanged(compComboBox.get()); };
    }
    if (cbxIndexing) cbxIndexing->OnChange = [this] { IndexingComboChanged(); };
}

void TKvqAddfieldComp::fire_modified() {
    if (OnModified) OnModified(*this);
}

// Sends both values with both changed marks as they stand, so handlers must have updated all four
// before calling.
void TKvqAddfieldComp::fire_value_set() {
    if (OnValueSet) OnValueSet(Variant(fValue), Variant(fValueHigh), fModified, FModifiedHigh);
}

// Moves the focus to the next child in tab order. With tab orders 0, 1 and 2 the last one wraps
// round to 0, and a control that is not in the list also leads to the first.
void TKvqAddfieldComp::focus_next(Control* from) {
    std::vector<Control*> order;
    for (Control* c : Children)
        if (c->TabStop && c->Visible && c->Enabled) order.push_back(c);
    // The stable sort keeps children with equal TabOrder in the order of Children.
    std::stable_sort(order.begin(), order.end(),
                     [](Control* a, Control* b) { return a->TabOrder < b->TabOrder; });
    // Leaves before any focus is cleared, so the current focus survives when no child can take it.
    if (order.empty()) return;
    for (Control* c : Children) c->Focused = false;
    auto it = std::find(order.begin(), order.end(), from);
    Control* next =
        it == order.end() || std::next(it) == order.end() ? order.front() : *std::next(it);
    next->Focused = true;
}

Control* TKvqAddfieldComp::FocusedControl() const {
    for (Control* c : Children)
        if (c->Focused) return c;
    return nullptr;
}

// Gives the letter that is appended to an interval's number. No selection gives an empty string;
// index 0 and any index beyond 3 fall to "T".
std::u16string TKvqAddfieldComp::IntervalUnitLetter() const {
    if (!compComboBox) return {};
    switch (compComboBox->ItemIndex) {
        case -1: return {};
        case 1: return u"W";
        case 2: return u"M";
        case 3: return u"J";
        default: return u"T";
    }
}

// Drops every character that is missing from fAllowedChar. With an empty fAllowedChar nothing
// remains, and allowed_cleanup takes an empty result as a reason not to act.
std::u16string TKvqAddfieldComp::KeepAllowedChars(std::u16string_view text) const {
    std::u16string out;
    for (char16_t c : text)
        if (fAllowedChar.find(c) != std::u16string::npos) out += c;
    return out;
}

// ------------------------------------------------------------------ keys

void TKvqAddfieldComp::EditKeyPress(Control* sender, char16_t& key) {
    // Decides whether a key may reach the control; setting key to 0 swallows it, and TypeKey then
    // stops. The order of the tests matters, since the early ones catch keys that later ones would
    // treat differently.
    if (fIsSettingValue) return;
    Ports& port = ctx_.Port;
    // A spin edit judges the key first and is told whether it belongs to an interval. If it
    // swallows the key, the general rules are skipped.
    if (auto* spin = dynamic_cast<TkvqSpinEdit*>(sender)) {
        spin->SpinEditKeyPress(key, fAddfieldType == zfld05_Intervall);
        if (!key) return;
    }
    if (key == 0) return;
    // Has to come before the general Ctrl test, which would otherwise take Ctrl+Backspace as a
    // request to move the focus.
    if (key == kBackspace && port.Keyboard.Ctrl) {
        key = 0;
        return;
    }
    if (key == kEnter) {
        if (sender == compCheckedCombo.get()) {
            // EditChanged sets SkipSearchByReturn while an entry is typed but not committed. The
            // first Enter then commits that entry, and the next one starts the search because the
            // flag is reset below.
            if (!compCheckedCombo->SkipSearchByReturn) {
                if (OnReturnSearch) OnReturnSearch();
            } else {
                compCheckedCombo->CommitTyped();
            }
            compCheckedCombo->SkipSearchByReturn = false;
        }
        key = 0;
        return;
    }
    if (key == kCtrlX || key == kEscape) {
        key = 0;
        return;
    }
    const Ports::Keys& k = port.Keyboard;
    // Ctrl with anything but A, C, V, X or Z moves on to the next control. AltGr is excepted
    // because Windows reports it together with Ctrl, and characters typed with it must still
    // arrive.
    if (k.Ctrl && !k.LetterA && !k.LetterC && !k.LetterV && !k.LetterX && !k.LetterZ && !k.AltGr) {
        key = 0;
        focus_next(sender);
        return;
    }
    // An empty fAllowedChar means no restriction. With "0123456789" allowed, the letter "a" brings
    // the hint, a beep and a swallowed key; editing keys and Ctrl combinations pass.
    if (!fAllowedChar.empty() && !k.Ctrl && !k.Delete && !k.Backspace &&
        fAllowedChar.find(key) == std::u16string::npos && key != kBackspace) {
        ShowBalloonHint(sender,
                        port.Translate(TranslateShared(u"Erlaubte Zeichen: ")) + fAllowedChar);
        ++port.Beeps;
        key = 0;
        return;
    }
    // Checked in addition to the allowed list, so a character found in both lists is still
    // refused.
    if (!fNotAllowedChar.empty() && fNotAllowedChar.find(key) != std::u16string::npos) {
        ShowBalloonHint(sender, fMsgNotAllowedChar);
        ++port.Beeps;
        key = 0;
    }
}

void TKvqAddfieldComp::EditHighKeyPress(Control* sender, char16_t& key) {
    // The counterpart of EditKeyPress for the upper control. It counts no beeps, Enter is just
    // swallowed, and the clipboard keys of a spin edit are carried out here.
    if (fIsSettingValue) return;
    auto* spin = dynamic_cast<TkvqSpinEdit*>(sender);
    if (spin) {
        spin->SpinEditKeyPress(key, false);
        if (!key) return;
    }
    if (spin && (key == kCtrlC || key == kCtrlV || key == kCtrlX)) {
        Ports& port = ctx_.Port;
        const int a = spin->SelStart, n = spin->SelLength;
        // The selection is copied before Input replaces it with nothing; the other way round,
        // cutting would put an empty or wrong text on the clipboard.
        if (key == kCtrlC || key == kCtrlX)
            port.Clipboard = spin->Text().substr(size_t(a), size_t(n));
        if (key == kCtrlX) spin->Input(u"");
        if (key == kCtrlV) spin->PasteFromClipboard();
        // The clipboard work is done at this point, so the key must not reach the control as a
        // character as well.
        key = 0;
        return;
    }
    if (key == kEscape || key == kEnter) {
        key = 0;
        return;
    }
    const Ports::Keys& k = ctx_.Port.Keyboard;
    // As in EditKeyPress, this precedes the Ctrl test so that Ctrl+Backspace does not move the
    // focus.
    if (key == kBackspace && k.Ctrl) {
        key = 0;
        return;
    }
    if (k.Ctrl && !k.LetterA && !k.LetterC && !k.LetterV && !k.LetterX && !k.LetterZ && !k.AltGr) {
        key = 0;
        focus_next(sender);
        return;
    }
    if (!fAllowedChar.empty() && !k.Ctrl && !k.Delete && !k.Backspace && key != kBackspace &&
        fAllowedChar.find(key) == std::u16string::npos) {
        ShowBalloonHint(sender,
                        ctx_.Port.Translate(TranslateShared(u"Erlaubte Zeichen: ")) + fAllowedChar);
        key = 0;
        return;
    }
    if (!fNotAllowedChar.empty() && fNotAllowedChar.find(key) != std::u16string::npos) {
        ShowBalloonHint(sender, fMsgNotAllowedChar);
        key = 0;
    }
}

// Runs one key through the press handler and, if it survives, enters it into the control. The
// upper handler is used just for the spin edit that serves as comp2; other controls go through
// EditKeyPress.
void TKvqAddfieldComp::TypeKey(Control* control, char16_t key) {
    const bool high = control == comp2 && control == compSpinEditHigh.get();
    if (high)
        EditHighKeyPress(control, key);
    else
        EditKeyPress(control, key);
    if (!key) return;
    if (auto* spin = dynamic_cast<TkvqSpinEdit*>(control)) {
        if (!spin->CharAccepted(key)) return;
        if (key == kBackspace) {
            // Backspace without a selection first selects the character before the caret, then
            // replaces it with nothing. At position 0 there is nothing to select.
            if (spin->SelLength == 0 && spin->SelStart > 0) {
                --spin->SelStart;
                spin->SelLength = 1;
            }
            spin->Input(u"");
        } else {
            spin->Input(std::u16string(1, key));
        }
        // EditValue is refreshed from the text before the change is reported, because EditChanged
        // and EditHighChanged build the stored number from EditValue.
        spin->EditValue = spin->ReadValue();
        spin->SpinEditOnValueChanged();
        return;
    }
    if (auto* e = dynamic_cast<TkvqTextEdit*>(control)) {
        if (key == kBackspace) {
            if (e->SelLength == 0 && e->SelStart > 0) {
                --e->SelStart;
                e->SelLength = 1;
            }
            e->Input(u"");
        } else {
            e->Input(std::u16string(1, key));
        }
        return;
    }
    if (auto* t = dynamic_cast<TkvqCheckedCombo*>(control)) return t->Type(std::u16string(1, key));
    if (auto* b = dynamic_cast<TkvqComboBox*>(control)) {
        // Saved before the text changes, so that undo can return to it if the clean-up leaves
        // nothing.
        b->UndoText = b->Text();
        std::u16string s = b->Text();
        // The caret may lie outside the text, for example after the text became shorter; clamping
        // keeps insert within its valid range.
        s.insert(size_t(std::clamp(b->SelStart, 0, int(s.size()))), 1, key);
        ++b->SelStart;
        return b->SetText(s);
    }
    if (auto* d = dynamic_cast<TkvqDateEdit*>(control)) {
        // A date edit takes the character at the end of its text and moves the caret behind it,
        // whatever the caret was before.
        d->Typed = d->Text() + key;
        d->SelStart = static_cast<int>(d->Typed.size());
        if (d->OnChange) d->OnChange();
    }
}

void TKvqAddfieldComp::Paste(Control* control) {
    // Works on a copy, and an absent clipboard ends the call. The pasted text is not filtered
    // here; EditChanged cleans it when the control reports the change.
    const auto clip = ctx_.Port.Clipboard;
    if (!clip) return;
    if (auto* spin = dynamic_cast<TkvqSpinEdit*>(control)) return spin->PasteFromClipboard();
    if (auto* e = dynamic_cast<TkvqTextEdit*>(control)) return e->Input(*clip);
    if (auto* t = dynamic_cast<TkvqCheckedCombo*>(control)) return t->Type(*clip);
    if (auto* b = dynamic_cast<TkvqComboBox*>(control)) {
        b->UndoText = b->Text();
        std::u16string s = b->Text();
        s.insert(size_t(std::clamp(b->SelStart, 0, int(s.size()))), *clip);
        // With "abc", the caret at 2 and "XY" pasted, the text becomes "abXYc" and the caret goes
        // to 4, behind the pasted part.
        b->SelStart += static_cast<int>(clip->size());
        return b->SetText(s);
    }
}

void TKvqAddfieldComp::KeyUp(Control* control, uint16_t key) {
    if (control == comp2)
        EditHighKeyUp(control, key);
    else
        EditKeyUp(control, key);
}

void TKvqAddfieldComp::EditKeyUp(Control*, uint16_t key) {
    if (fIsSettingValue) return;
    // Deleting is marked here on key-up, without looking at the rights or at whether the text
    // really changed.
    if (key == kVkBack || key == kVkDelete) {
        fModified = true;
        if (!DontSetColors) SetControlColor(comp, ColorModified);
    } else if (fAddfieldType == zfld03_MehrfachAuswahl && (fOptions & 8) && compCheckedCombo &&
               compCheckedCombo->Enabled) {
        for (Control* c : Children) c->Focused = false;
        compCheckedCombo->Focused = true;
    }
}

void TKvqAddfieldComp::EditHighKeyUp(Control*, uint16_t key) {
    if (fIsSettingValue) return;
    // Covers an upper value that was emptied by hand: for numbers EditHighChanged clears
    // fValueHigh without setting the mark, so it is set here.
    if ((key == kVkBack || key == kVkDelete) && fValueHigh.empty()) {
        FModifiedHigh = true;
        if (!DontSetColors) SetControlColor(comp2, ColorModified);
    }
}

void TKvqAddfieldComp::ComboKeyDown(Control* sender) {
    if (auto* b = dynamic_cast<TkvqComboBox*>(sender)) b->DroppedDown = true;
}

// -------------------------------------------------------------- changes

bool TKvqAddfieldComp::forbidden_cleanup(Control* c, std::u16string& target, Control* sender) {
    // Removes forbidden characters from c and returns whether there were any. On false the caller
    // stores the raw text itself; on true it must leave target alone.
    const std::u16string t = text_of(c);
    const std::u16string r = RemoveForbiddenChars(t);
    if (r == t) return false;
    if (!r.empty()) {
        target = r;
        const int p = caret_of(c);
        set_text(c, r);
        ShowBalloonHint(sender, fMsgNotAllowedChar);
        // Moves the caret left by the number of removed characters: with 2 of 5 characters gone
        // and the caret at 4, it lands at 2.
        set_caret(c, p - static_cast<int>(t.size() - r.size()));
    } else {
        // Nothing usable is left, so the input is taken back. A choice combo returns to fValue,
        // the last value accepted, with the caret at the end; other controls use undo.
        if (is_choice(fAddfieldType) && c == compComboBox.get()) {
            set_text(c, fValue);
            set_caret(c, static_cast<int>(fValue.size()));
        } else {
            undo(c);
        }
        ShowBalloonHint(sender, fMsgNotAllowedChar);
    }
    return true;
}

bool TKvqAddfieldComp::allowed_cleanup(Control* c, std::u16string& target, Control* sender) {
    const std::u16string t = text_of(c);
    const std::u16string a = KeepAllowedChars(t);
    // Text without a single allowed character also counts as not handled, so it is not emptied
    // here and the caller goes on to forbidden_cleanup.
    if (a == t || a.empty()) return false;
    target = a;
    const int p = caret_of(c);
    set_text(c, a);
    ShowBalloonHint(sender,
                    ctx_.Port.Translate(TranslateShared(u"Erlaubte Zeichen: ")) + fAllowedChar);
    // With digits and the full stop allowed, "12x.05" becomes "12.05"; one character is gone, so a
    // caret at 3 moves to 2.
    set_caret(c, p - static_cast<int>(t.size() - a.size()));
    return true;
}

void TKvqAddfieldComp::EditChanged(Control* sender) {
    // Values set by the program also raise change events. Without this test they would be marked
    // as the user's changes and reported to the owner.
    if (fIsSettingValue) return;
    if (auto* spin = dynamic_cast<TkvqSpinEdit*>(sender)) spin->CheckMinMax();
    const eAddFieldType t = fAddfieldType;
    if (t == zfld00_Universal) {
        if (!forbidden_cleanup(comp, fValue, sender)) fValue = text_of(comp);
    } else if (is_date(t)) {
        // The allowed list is tried first and the forbidden one just when the first changed
        // nothing. The raw text is taken if neither had to clean.
        if (!allowed_cleanup(comp, fValue, sender) && !forbidden_cleanup(comp, fValue, sender))
            fValue = text_of(comp);
    } else if (is_choice(t)) {
        if (!forbidden_cleanup(comp, fValue, sender)) fValue = text_of(comp);
    } else if (t == zfld03_MehrfachAuswahl) {
        auto& tk = *compCheckedCombo;
        if (!forbidden_cleanup(comp, fValue, sender)) {
            // E: the committed entries; T: the entry being typed (the
            // committed ones when nothing is typed).
            const std::u16string E = tk.EditValue();
            const std::u16string T = tk.TypedText().empty() ? E : tk.TypedText();
            auto blank = [](const std::u16string& s) {
                return s.find_first_not_of(u' ') == std::u16string::npos;
            };
            // Joins the committed entries with the one being typed unless it is already among
            // them. "A;B" with "C" typed gives "A;B;C", while "B" typed leaves "A;B". If one side
            // is blank the other is used alone.
            DelimitedList entries(u';', u'"', true);
            entries.SetDelimitedText(E);
            if (blank(T) && !blank(E))
                fValue = E;
            else if (blank(E) && !blank(T))
                fValue = T;
            else if (!blank(T) && T != E && entries.IndexOf(T) < 0 &&
                     std::find(entries.Items.begin(), entries.Items.end(), T) ==
                         entries.Items.end())
                fValue = E + u";" + T;
            else
                fValue = E;
        }
        // Tells the next Enter to commit the typed entry instead of starting the search.
        if (tk.EditingValue() != tk.EditValue()) tk.SkipSearchByReturn = true;
    } else if (t == zfld05_Intervall) {
        if (!compSpinEditLow->Text().empty()) {
            // A number without a unit would be incomplete, so the first unit is chosen. Number and
            // unit make up one value, which is why both changed marks are set.
            if (compComboBox->ItemIndex < 0) {
                compComboBox->ItemIndex = 0;
                compComboBox->SetText(u"T");
            }
            fModified = FModifiedHigh = true;
        }
        if (FModifiedHigh) {
            SetControlColor(comp, ColorModified);
            SetControlColor(comp2, ColorModified);
        }
        // The stored interval is the number followed by the unit letter, for example "3" and "W"
        // as "3W".
        fValue = compSpinEditLow->Text() + IntervalUnitLetter();
    } else if (t == zfld13_Grid) {
        fValue = edtGridSearch->Text();
    } else if (is_number(t)) {
        auto& e = *compSpinEditLow;
        // An empty text with a null or zero value means no value at all. Otherwise the number is
        // stored in the system locale's form, not the user's; the bare text serves when there is
        // no numeric value yet.
        if (e.Text().empty() && (e.EditValue.IsNullOrUnassigned() || e.EditValue.AsDouble() == 0))
            fValue.clear();
        else
            fValue =
                e.EditValue.IsNullOrUnassigned() ? e.Text() : e.EditValue.ToString(Locale().System);
    }
    mark_and_report();
}

// Sets the changed mark and colour from mode, rights and options, then informs the owner. In edit
// mode right 1 alone forbids a change, bit 2 allows filling a value that was empty, and bit 4
// allows any change. If no case applies, fModified keeps its former state.
void TKvqAddfieldComp::mark_and_report() {
    const eAddFieldType t = fAddfieldType;
    const bool textKind = t == zfld00_Universal || is_choice(t) || t == zfld03_MehrfachAuswahl;
    if (t == zfld05_Intervall) {
        // marked above
    } else if (textKind && fValue.empty() && !fEditmode) {
        fModified = false;
        if (!DontSetColors) SetControlColor(comp, BaseColor());
    } else if (fEditmode) {
        if (fRights == 1) {
            fModified = false;
        } else if ((fOptions & 8) && !fValue.empty() && is_choice(t)) {
            // With option bit 8 a choice counts as changed just when the value is one of
            // Comboitems. A value outside the list gets its own style, so the user sees that it is
            // not accepted yet.
            fModified = Comboitems.IndexOf(fValue) >= 0;
            if (!DontSetColors) {
                if (ListContainsText(Comboitems.Items, fValue)) {
                    SetControlColor(comp, ColorNormal);
                } else if (Styled* s = dynamic_cast<Styled*>(comp)) {
                    s->StyleControllerRef = ctx_.Styles.EditStyleNotInList.get();
                }
            }
        } else if ((fRights & 2) && fOldValue.empty()) {
            fModified = true;
        } else if (fRights & 4) {
            fModified = true;
        }
        // Comes after the list check on purpose: a valid choice first gets the normal colour and
        // then the changed one.
        if (fModified && !DontSetColors) SetControlColor(comp, ColorModified);
    } else {
        fModified = true;
        if (!DontSetColors) SetControlColor(comp, ColorModified);
    }
    // Stripped before the events go out, so the owner receives the same text that is stored.
    fValue = StripControlChars(fValue);
    fire_modified();
    fire_value_set();
}

void TKvqAddfieldComp::EditHighChanged(Control* sender) {
    if (fIsSettingValue) return;
    const eAddFieldType t = fAddfieldType;
    if (is_date(t)) {
        if (!allowed_cleanup(comp2, fValueHigh, sender) &&
            !forbidden_cleanup(comp2, fValueHigh, sender))
            fValueHigh = text_of(comp2);
    } else if (t == zfld05_Intervall) {
        if (compComboBox->ItemIndex < 0) {
            // Choosing the default unit raises the change event again. The flag makes that nested
            // call return at once.
            fIsSettingValue = true;
            compComboBox->SetItemIndex(0);
            fIsSettingValue = false;
            FModifiedHigh = true;
        }
        SetControlColor(comp2, ColorModified);
        const std::u16string unit = IntervalUnitLetter();
        // The unit is part of the lower value, so a new unit changes fValue too. With "5" and "M"
        // fValue becomes "5M" and fValueHigh holds just "M".
        fValue = compSpinEditLow->Text() + unit;
        fValueHigh = unit;
        if ((!unit.empty() && fValue != fOldValue) || fEditmode) fModified = true;
        fire_value_set();
        if (!unit.empty() && fValue != fOldValue) {
            SetControlColor(comp, ColorModified);
            SetControlColor(comp2, ColorModified);
            fModified = FModifiedHigh = true;
        }
    } else if (is_number(t)) {
        auto& e = *compSpinEditHigh;
        // The same rule as for the lower number, except that the changed mark is set for a
        // non-empty value alone.
        if (e.Text().empty() && (e.EditValue.IsNullOrUnassigned() || e.EditValue.AsDouble() == 0)) {
            fValueHigh.clear();
        } else {
            fValueHigh =
                e.EditValue.IsNullOrUnassigned() ? e.Text() : e.EditValue.ToString(Locale().System);
            FModifiedHigh = true;
            if (!DontSetColors) SetControlColor(comp2, ColorModified);
        }
    }
    fValueHigh = StripControlChars(fValueHigh);
    fire_modified();
    if (fEditmode) fire_value_set();
}

// ------------------------------------------------------------ check list

void TKvqAddfieldComp::CheckListClickCheck(int index, CheckState, CheckState after) {
    try {
        // An index outside the list makes at throw, and the catch below turns that into a click
        // without effect.
        const std::u16string text = lstCheckedListbox->Items.at(size_t(index)).Text;
        DelimitedList l(u';', u'\'', true);
        l.SetDelimitedText(compCheckedCombo->EditingValue());
        auto at = std::find(l.Items.begin(), l.Items.end(), text);
        if (after == CheckState::Checked && at == l.Items.end())
            l.Items.push_back(text);
        else if (at != l.Items.end())
            l.Items.erase(at);
        // SetValue writes the new list into the field; EditChanged then treats it as input by the
        // user, with marks, colours and events.
        SetValue(Variant(l.DelimitedText()));
        EditChanged(lstCheckedListbox.get());
    } catch (...) {
    }
}

// --------------------------------------------------------- indexing list

void TKvqAddfieldComp::IndexingComboChanged() {
    // The counterpart of mark_and_report for the indexing list, with its own colours. It sends
    // OnValueSet but not OnModified.
    fValue = cbxIndexing->Text();
    if (fEditmode) {
        if (fValue != fOldValue) {
            // With right bit 2 an old value may not be replaced: fRights 2, old value "A" and new
            // text "B" give the read-only colour and no changed mark.
            if (fRights == 1 || ((fRights & 2) && !fOldValue.empty())) {
                SetControlColor(cbxIndexing.get(), ColorReadOnly);
                fModified = false;
            } else {
                SetControlColor(cbxIndexing.get(), ColorModified);
                fModified = true;
            }
        } else {
            fModified = false;
            SetControlColor(cbxIndexing.get(), ColorNormal);
        }
    } else if (!fValue.empty()) {
        fModified = fRights != 1;
        SetControlColor(cbxIndexing.get(), fRights == 1 ? ColorReadOnly : ColorModified);
    } else {
        fModified = false;
        SetControlColor(cbxIndexing.get(), fRights == 1 ? ColorReadOnly : ColorNormal);
    }
    fire_value_set();
}

// ---------------------------------------------------------- triple click

void TKvqAddfieldComp::EditDblClick(Control* sender) {
    try {
        // A spin edit selects its whole text on the double click itself, so it needs no third
        // click.
        if (auto* spin = dynamic_cast<TkvqSpinEdit*>(sender)) {
            spin->SelStart = 0;
            spin->SelLength = static_cast<int>(spin->Text().size());
            return;
        }
        // Remembers time and selection of the double click; EditClick and ComboMouseUp compare the
        // next click with them.
        fLastDoubleClick = ctx_.Port.Ticks();
        if (auto* e = dynamic_cast<TkvqTextEdit*>(sender)) {
            fSelStart = e->SelStart;
            fSelLength = e->SelLength;
        } else if (auto* b = dynamic_cast<TkvqComboBox*>(sender)) {
            fSelStart = b->SelStart;
            fSelLength = b->SelLength;
            // The mouse button is released once more at the end of the double click. ComboMouseUp
            // uses this flag to pass over that release and wait for the real third click.
            fIgnoreClick = true;
        }
    } catch (...) {
    }
}

void TKvqAddfieldComp::EditClick(Control* sender) {
    try {
        auto* e = dynamic_cast<TkvqTextEdit*>(sender);
        if (!e) return;
        const uint32_t now = ctx_.Port.Ticks();
        // A third click counts within one and a half double-click times, so 750 ticks for a
        // setting of 500. The caret must also lie inside the word the double click selected, and
        // the text must not be fully selected already.
        if (now < fLastDoubleClick + ctx_.Port.DoubleClickTime * 3 / 2 &&
            e->SelLength < static_cast<int>(e->Text().size()) && e->SelStart >= fSelStart &&
            e->SelStart <= fSelStart + fSelLength) {
            e->SelStart = 0;
            e->SelLength = static_cast<int>(e->Text().size());
            // Ends the sequence, so that a further click places the caret as usual.
            fLastDoubleClick = 0;
        }
    } catch (...) {
    }
}

void TKvqAddfieldComp::ComboMouseUp(Control* sender) {
    try {
        auto* b = dynamic_cast<TkvqComboBox*>(sender);
        if (!b) return;
        const uint32_t now = ctx_.Port.Ticks();
        if (now < fLastDoubleClick + ctx_.Port.DoubleClickTime * 3 / 2 &&
            b->SelLength < static_cast<int>(b->Text().size()) && b->SelStart >= fSelStart &&
            b->SelStart <= fSelStart + fSelLength) {
            // The first release within the time span belongs to the double click and just clears
            // the flag; the next one selects everything.
            if (fIgnoreClick) {
                fIgnoreClick = false;
            } else {
                b->SelStart = 0;
                b->SelLength = static_cast<int>(b->Text().size());
                fLastDoubleClick = 0;
            }
        }
    } catch (...) {
    }
}

// --------------------------------------------------------------- resizing

void TKvqAddfieldComp::DateResize() {
    if (!compDateHigh) return;
    fRight = ParentName == u"scrbxStandard" ? 36 : 40;
    // Places the upper date from the right edge. With Width 400, a box of 100, fRight 40 and fLeft
    // 10 it starts at 270, and the label follows it.
    compDateHigh->Left = Width - compDateHigh->Width - fRight + fLeft;
    if (Label2) Label2->Left = compDateHigh->Left;
}

void TKvqAddfieldComp::IntervalResize() {
    if (!compComboBox) return;
    // The spare room is what remains between two fields of equal width. With Width 400, fLeft 10,
    // fRight 40 and fFieldWidth 100 it is 159, which puts the combo box at 269.
    fSpare = Width - fLeft - fRight - 2 * fFieldWidth + 9;
    compComboBox->Left = fLeft + fSpare + fFieldWidth;
}

void TKvqAddfieldComp::NumberResize() {
    if (!compSpinEditHigh) return;
    // The same sum as in IntervalResize, so number ranges and intervals line up; a change to one
    // should be made to both.
    fSpare = Width - fLeft - fRight - 2 * fFieldWidth + 9;
    compSpinEditHigh->Left = fLeft + fSpare + fFieldWidth;
    if (Label2) Label2->Left = compSpinEditHigh->Left;
}

// ------------------------------------------------------------- date list

void TKvqAddfieldComp::DatePopup(TkvqDateEdit* sender) {
    if (sender) sender->DroppedDown = true;
    if (OnComboDropDown) OnComboDropDown(*this);
}

void TKvqAddfieldComp::DateClearClick(TkvqDateEdit* sender) {
    try {
        if (!sender) return;
        sender->DroppedDown = false;
        if (sender == compDateLow.get()) {
            fValue.clear();
            if (fOldValue.empty()) {
                fModified = false;
                SetControlColor(sender, ColorNormal);
            } else {
                // Removing an existing date counts as a change just in edit mode and with right
                // bit 4.
                fModified = (fRights & 4) && fEditmode;
                if (!DontSetColors) SetControlColor(sender, ColorModified);
            }
        } else {
            fValueHigh.clear();
            if (fOldValue.empty()) {
                FModifiedHigh = false;
                if (!DontSetColors) SetControlColor(sender, ColorNormal);
            } else {
                fModified = true;
                if (!DontSetColors) SetControlColor(sender, ColorModified);
            }
        }
        // The flag silences the change handlers while the date is emptied. They would otherwise
        // judge the empty date again and overwrite the marks and colours set above.
        fIsSettingValue = true;
        sender->SetDate(kNullDate);
        fIsSettingValue = false;
        fire_modified();
        fire_value_set();
    } catch (...) {
        // If SetDate throws, the flag must still be released, or the field would ignore all
        // further input.
        fIsSettingValue = false;
    }
}

// ------------------------------------------------------------ date range

void TKvqAddfieldComp::DateEditValueChanged(Control* sender) {
    // Adjusting the other end of the range raises this event again. fdteSearchDisable stops that
    // second run, and the guard releases it on every way out, exceptions included.
    if (fdteSearchDisable || fIsSettingValue) return;
    fdteSearchDisable = true;
    struct Guard {
        bool& f;
        ~Guard() { f = false; }
    } guard{fdteSearchDisable};
    auto empty_date = [](TDateTime d) { return d == kEmptyDate || std::trunc(d) == kNullDate; };
    auto& lo = *compDateLow;
    auto& hi = *compDateHigh;
    if (sender == comp) {
        if (lo.Date == kEmptyDate) lo.SetDate(kNullDate);
        // The date just edited wins: a lower date of 10 May pulls an upper one of 3 May up to 10
        // May. This happens just when both are filled and the upper one was changed by the user.
        if (lo.Date > hi.Date && !lo.Text().empty() && !hi.Text().empty() && FModifiedHigh)
            hi.SetDate(lo.Date);
        fValue = lo.Text();
        // Emptying the lower date outside edit mode counts as a change, but a read-only or
        // mandatory field shows its own colour and stays unmarked.
        if (fValue.empty() && !fEditmode) {
            fModified = true;
            if (!DontSetColors) {
                if (fRights == 1) {
                    SetControlColor(&lo, ColorReadOnly);
                    fModified = false;
                } else if (fOptions & 1) {
                    SetControlColor(&lo, ColorMandatory);
                    fModified = false;
                } else {
                    SetControlColor(&lo, ColorModified);
                }
            }
        } else if (fEditmode) {
            if (fRights == 1)
                fModified = false;
            else if ((fRights & 2) && fOldValue.empty())
                fModified = true;
            else if (fRights & 4)
                fModified = true;
            if (!DontSetColors && fModified) SetControlColor(&lo, ColorModified);
        } else {
            fModified = true;
            if (!DontSetColors) SetControlColor(&lo, ColorModified);
        }
    } else if (sender == comp2) {
        if (hi.Date == kEmptyDate) hi.SetDate(kNullDate);
        // The mirror case: an upper date before the lower one pulls the lower one down, provided
        // that the lower one carries the changed mark.
        if (!empty_date(hi.Date) && hi.Date < lo.Date && !hi.Text().empty() && fModified)
            lo.SetDate(hi.Date);
        fValueHigh = hi.Text();
        if (!fValueHigh.empty()) {
            if (!DontSetColors) SetControlColor(&hi, ColorModified);
            FModifiedHigh = true;
        } else {
            FModifiedHigh = false;
            if (!DontSetColors) SetControlColor(&hi, BaseColor());
        }
    }
    fire_modified();
    fire_value_set();
}

// ------------------------------------------------------------ check list

void TKvqAddfieldComp::CheckedComboButtonClick() {
    // An owner that handles the click replaces the built-in list completely.
    if (OnComboClick) {
        OnComboClick(*this);
        return;
    }
    if (!lstCheckedListbox || !compCheckedCombo) return;
    auto& list = *lstCheckedListbox;
    auto& token = *compCheckedCombo;
    // the token field's corner, on the screen and back in the list parent's terms
    int sx = 0, sy = 0;
    token.ClientOrigin(sx, sy);
    int px = 0, py = 0;
    if (list.Parent) list.Parent->ClientOrigin(px, py);
    list.Width = token.Width;
    list.Height = 160;
    // The token field's screen position minus that of the list's parent gives coordinates within
    // the parent. With 300 and 100 the list starts at 200, less the scaled offset. A list without
    // a parent is placed in screen terms.
    list.Left = sx - px - ctx_.Port.Scale(2);
    list.Top = sy - py + ctx_.Port.Scale(19);
    // fListClose asks for one forced close and is used up by it; without it each click toggles the
    // list.
    if (fListClose) {
        list.Visible = false;
        token.CaretPos = static_cast<int>(token.EditingValue().size());
        fListClose = false;
    } else {
        list.Visible = !list.Visible;
    }
    if (list.Visible) {
        // PopupOpen and the focus are set before OnDropDown is raised, so its handler finds the
        // list already open.
        list.PopupOpen = true;
        for (Control* c : Children) c->Focused = false;
        list.Focused = true;
        if (list.OnDropDown) list.OnDropDown(list);
    } else {
        list.PopupOpen = false;
        if (list.OnCloseUp) list.OnCloseUp(list);
    }
}

void TKvqAddfieldComp::HideCheckedList() {
    if (comp2 && comp2->Visible) comp2->Visible = false;
}

void TKvqAddfieldComp::CheckedListKeyDown(uint16_t key) {
    constexpr uint16_t kUp = 38, kF4 = 115;
    const Ports::Keys& k = ctx_.Port.Keyboard;
    // Alt+Up closes the list and gives the focus back to the main control. Ctrl+F4 commits the
    // typed entry and leaves the list as it is.
    if (k.Alt && key == kUp) {
        HideCheckedList();
        for (Control* c : Children) c->Focused = false;
        if (comp) comp->Focused = true;
    } else if (k.Ctrl && key == kF4 && compCheckedCombo) {
        compCheckedCombo->CommitTyped();
    }
}

// ---------------------------------------------------------------- indexing

void TKvqAddfieldComp::ShowIndexingCombo(bool indexing) {
    IsIndexing = indexing;
    const bool known =
        comp && (dynamic_cast<TkvqTextEdit*>(comp) || dynamic_cast<TkvqComboBox*>(comp) ||
                 dynamic_cast<TkvqCheckedCombo*>(comp) || dynamic_cast<TkvqDateEdit*>(comp));
    if (indexing) {
        if (known) {
            comp->Visible = false;
            // A date edit hands over its own date in the ISO form, which
            // SetValue reads back; its display form would empty it.
            if (auto* d = dynamic_cast<TkvqDateEdit*>(comp)) {
                // An empty date has to be passed on as an empty string, since formatting the null
                // date would produce a real-looking day.
                const bool none = d->Date == kEmptyDate || std::trunc(d->Date) == kNullDate;
                SetValue(Variant(none ? std::u16string()
                                      : FormatDateTime(u"yyyy-mm-dd", d->Date, Locale().User)));
            } else {
                SetValue(Variant(text_of(comp)));
            }
        }
        if (Label2) Label2->Visible = false;
        cbxIndexing->Visible = true;
        // The button shows its direction by an image when images are there and by an arrow caption
        // otherwise.
        if (hasImages_)
            btnIndexing->ImageIndex = 74;
        else
            btnIndexing->Caption = u"<";
    } else {
        if (known) comp->Visible = true;
        cbxIndexing->Visible = false;
        if (hasImages_)
            btnIndexing->ImageIndex = 75;
        else
            btnIndexing->Caption = u">";
        if (Label2) Label2->Visible = true;
    }
}

void TKvqAddfieldComp::IndexingButtonClick() {
    const bool on = !IsIndexing;
    if (on) {
        // Emptied first, so that the test further down can tell whether the item list or
        // OnFieldSearch has filled in a text.
        cbxIndexing->SetText(u"");
        ShowIndexingCombo(true);
        if (fOptions & 8) {
            if (compComboBox && comp == compComboBox.get()) compComboBox->Fixed = true;
            cbxIndexing->Items = Comboitems.Items;
            DelimitedList l(u';', u'"', true);
            l.Items = cbxIndexing->Items;
            // ShowIndexingCombo has just passed the field's text to SetValue, so fValue is up to
            // date for this search. If it is not found the index is -1 and the text stays empty.
            const int i = l.IndexOf(fValue);
            cbxIndexing->ItemIndex = i;
            if (i >= 0) cbxIndexing->SetText(cbxIndexing->Items[size_t(i)]);
        } else if (OnFieldSearch) {
            OnFieldSearch(*this, u"");
        }
        // Nothing was found, so the list starts with the field's own text, and the value, mark and
        // colour are worked out from it.
        if (cbxIndexing->Text().empty() && comp) {
            std::u16string shown = text_of(comp);
            if (auto* s = dynamic_cast<TkvqSpinEdit*>(comp)) shown = s->Text();
            cbxIndexing->SetText(shown);
            IndexingComboChanged();
        }
    } else {
        ShowIndexingCombo(false);
        std::u16string text = cbxIndexing->Text();
        // a date chosen in the user's form goes back as ISO text
        if (dynamic_cast<TkvqDateEdit*>(comp)) {
            TDateTime d = 0;
            // A text that is no date in the user's locale goes back unchanged. With a German
            // locale "03.05.2024" becomes "2024-05-03".
            if (TryStrToDateTime(text, Locale().User, d))
                text = FormatDateTime(u"yyyy-mm-dd", d, Locale().User);
        }
        SetValue(Variant(text));
        try {
            if (Styled* s = dynamic_cast<Styled*>(cbxIndexing.get()))
                SetControlColor(comp, s->Color());
        } catch (...) {
        }
    }
}

void TKvqAddfieldComp::NegateClick() {
    // The colour is the switch here and Negate is derived from it, so code that recolours cliNeg
    // must keep the two in step.
    cliNeg.Color = cliNeg.Color == ColorNormal ? ColorNegate : ColorNormal;
    Negate = cliNeg.Color == ColorNegate;
}

// ------------------------------------------------------------ grid search

void TKvqAddfieldComp::LoadGridSearchField() {
    if (!cbxGridSearchField || !compGrid) return;
    // Fills two parallel lists, captions for the user and identifiers for the search. Both must
    // grow together, because the chosen index is used for either.
    cbxGridSearchField->Items.clear();
    GridSearchColumns.clear();
    for (const auto& c : compGrid->View.Columns) {
        // Columns that cannot be searched are left out: read-only ones, the record number, and
        // those whose identifier starts with "del_".
        if (c.ReadOnly || c.Identifier == u"RecID" || c.Identifier.rfind(u"del_", 0) == 0) continue;
        cbxGridSearchField->Items.push_back(c.Caption);
        GridSearchColumns.push_back(c.Identifier);
    }
    int chosen = -1;
    for (size_t i = 0; i < GridSearchColumns.size(); ++i)
        if (GridSearchColumns[i] == compGrid->Config().SearchField) {
            chosen = static_cast<int>(i);
            break;
        }
    // Without a match for the configured field the first column is taken. If no column qualifies,
    // SearchField keeps its value.
    if (chosen < 0 && !GridSearchColumns.empty()) chosen = 0;
    if (chosen >= 0) {
        cbxGridSearchField->SetItemIndex(chosen);
        SearchField = GridSearchColumns[size_t(chosen)];
    }
}

void TKvqAddfieldComp::GridSearchFieldChange() {
    const int i = cbxGridSearchField ? cbxGridSearchField->ItemIndex : -1;
    // No selection, or an index beyond the list, leaves the former search field in force.
    if (i >= 0 && size_t(i) < GridSearchColumns.size()) SearchField = GridSearchColumns[size_t(i)];
}

void TKvqAddfieldComp::EditStyleChanged() {
    try {
        // Gives the grid buttons that exist the colours of the normal edit style; the others are
        // skipped, and a failure here is ignored because it concerns looks alone.
        for (auto* b : {&btnGridAdd, &btnGridDelete, &btnGridStamp, &btnGridExport, &btnGridConfig})
            if (*b) SetButtonColors(**b, ctx_.Styles.EditStyleNormal.get());
    } catch (...) {
    }
}

}  // namespace kvq
