/*
 * Builds the editor of one additional field from its type and moves values, rights, options and
 * colours between the caller and the controls. The constructors run init for the geometry and then
 * CreateControl, which makes the controls of the type, points `comp` at the main one and `comp2`
 * at the second one where there is one, and binds the events last. Later methods recognise the
 * kind of field by comparing these two pointers with the owning members or by casting them. Value
 * setters raise fIsSettingValue while they write. Colour constants serve as markers that
 * SetControlColor turns into the shared styles of the context.
 */
#include "kvq/gridfield/addfield.h"

#include <algorithm>
#include <cmath>

#include "kvq/datetime.h"
#include "kvq/text.h"

namespace kvq {

using namespace ui;

namespace {

// The characters a text, choice or token field refuses.
const std::u16string kNotAllowed = u"!\\*?`{|}'\u00A0";

// The five grid pictures: our own 1x1 PNG, shown at 24 x 24; only names
// and order matter to the editor.
const char16_t* const kGridPictures[] = {u"add1", u"remove1", u"stamp1", u"arrow1", u"settings1"};

std::u16string tr(std::u16string_view s) { return TranslateShared(s); }

// These three predicates decide both which controls CreateControl makes and which branch SetValue
// takes, so a type added to one of them gets the controls and the value handling together.
bool is_choice(eAddFieldType t) { return t == zfld02_Auswahl || t == zfld11_DLM; }
bool is_date(eAddFieldType t) { return t == zfld01_Datum || t == zfld12_DLMDate; }
bool is_number(eAddFieldType t) {
    return t == zfld06_GanzZahl || t == zfld07_FliessKomma || t == zfld08_Waehrung;
}

// Cuts every character up to and including the blank, so tabs and line breaks go too, while a
// no-break space stays. For text made only of blanks the first loop runs to the end, the second
// stops at once, and the result is empty.
std::u16string trim_controls(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] <= u' ') ++a;
    while (b > a && s[b - 1] <= u' ') --b;
    return std::u16string(s.substr(a, b - a));
}

// Text with every double quote removed and blanks trimmed.
std::u16string unquoted(std::u16string_view s) {
    // The quotes go before the trimming, so an entry written as two quotes, or as quotes around
    // blanks, comes out empty. SetEditmode and Reset use this to find the entries that stand for
    // "no value".
    std::u16string t;
    for (char16_t c : s)
        if (c != u'"') t += c;
    return trim_controls(t);
}

// The ISO date settings: the user's with "-" and "yyyy-mm-dd".
FormatSettings iso_settings() {
    // Starts from a copy of the user's settings, so the number separators stay the user's;
    // SetValue relies on that when it reads numbers with these settings. The exact pattern text
    // matters as well, because set_date compares it to choose the strict reader.
    FormatSettings fs = Locale().User;
    fs.DateSeparator = u'-';
    fs.ShortDateFormat = u"yyyy-mm-dd";
    return fs;
}

// A date in the ISO form: exactly four digits, "-", two, "-", two.
bool read_iso_date(std::u16string_view s, TDateTime& out) {
    // The length is tested first because the fixed positions below reach up to index 9. Only the
    // shape is checked here: "2024-13-01" gets through, and TryEncodeDateTime then decides on the
    // month and day.
    if (s.size() != 10 || s[4] != u'-' || s[7] != u'-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < u'0' || s[i] > u'9') return false;
    // Needs digits in the whole span, which the loop above has established. For "2024-03-15" the
    // three calls give 2024, 3 and 15.
    auto num = [&](size_t a, size_t n) {
        int v = 0;
        for (size_t i = a; i < a + n; ++i) v = v * 10 + (s[i] - u'0');
        return v;
    };
    DateTimeParts p;
    p.Year = num(0, 4);
    p.Month = num(5, 2);
    p.Day = num(8, 2);
    return TryEncodeDateTime(p, out);
}

}  // namespace

TKvqAddfieldComp::TKvqAddfieldComp(Context& ctx, TkvqScrollBox* owner) : ctx_(ctx) {
    // The type stays zfld00_Universal from init, so this constructor ends up with a single text
    // edit. The caption carries its own colon because CreateControl copies fDispname to the label
    // as it is.
    init(owner);
    SetDispname(u"Zusatzfeld:");
    CreateControl(nullptr);
}

TKvqAddfieldComp::TKvqAddfieldComp(Context& ctx, TkvqScrollBox* owner, eAddFieldType type,
                                   std::u16string_view dispname, bool indexing,
                                   const TkvqImageList* imgList)
    : ctx_(ctx) {
    // init resets type, height and the indexing flag, so the arguments are applied after it, and
    // before CreateControl, which reads them for positions and visibility.
    init(owner);
    // The height is provisional for a grid field: create_grid replaces the scaled 200 with 204.
    Height = ctx_.Port.Scale(type == zfld03_MehrfachAuswahl ? 48 : type == zfld13_Grid ? 200 : 45);
    fAddfieldType = type;
    // A grid field has no indexing mode; SetIndexing keeps the same rule by returning at once for
    // this type.
    fIndexing = indexing && type != zfld13_Grid;
    SetDispname(dispname);
    HasBalloonHint = true;
    CreateControl(imgList);
}

TKvqAddfieldComp::~TKvqAddfieldComp() = default;

void TKvqAddfieldComp::init(TkvqScrollBox* owner) {
    fMin = 306;
    Top = Left = 0;
    Height = ctx_.Port.Scale(45);
    Visible = true;
    // The width is read from the scroll box once, here. Without an owner the field takes the
    // minimum of 306.
    Width = owner ? owner->Width : fMin;
    AnchorRight = true;
    fAddfieldType = zfld00_Universal;
    fIndexing = false;
    fIndexingOffset = 0;
    fAddbutton = false;
    fLeft = 10;
    fRight = 40;
    fFieldWidth = 100;
    // The gap between the two halves of a range field. An owner 500 wide gives 460, more than 306,
    // so the gap is 56 and the second half starts at 10 + 56 + 100 = 166. At width 306 the other
    // formula gives 306 - 10 - 40 - 200 + 9 = 65 and a start at 175.
    fSpare = Width - fRight > fMin ? 56 : Width - fLeft - fRight - 2 * fFieldWidth + 9;
}

// Puts `c` into the field at (left, top), `width` wide unless negative.
void TKvqAddfieldComp::place(Control& c, int left, int top, int width) {
    // Children keeps a plain pointer while the member that holds the control owns it. The order of
    // place calls is significant, since CreateControl numbers the tab order from Children.
    c.Owner = this;
    c.Parent = this;
    c.Left = left;
    c.Top = top;
    if (width >= 0) c.Width = width;
    Children.push_back(&c);
}

// The edit style of the field's rights and options: read-only, mandatory or normal.
void TKvqAddfieldComp::style_edit(Styled& s) const {
    // Read-only wins over mandatory when both bits are set. The control borrows the style from the
    // context, so the context has to outlive the field.
    const StyleSet& st = ctx_.Styles;
    s.StyleControllerRef = (fRights & 1)    ? st.EditStyleReadOnly.get()
                           : (fOptions & 1) ? st.EditStyleMandatory.get()
                                            : st.EditStyleNormal.get();
}

void TKvqAddfieldComp::style_label(TkvqLabel& l) const {
    // The label shares the normal edit style and takes just the text colour from the label style,
    // when there is one.
    l.Style = ctx_.Styles.EditStyleNormal.get();
    if (ctx_.Styles.LabelStyle) l.TextColor = ctx_.Styles.LabelStyle->TextColor;
}

// The "bis:" label before the upper bound of a range.
void TKvqAddfieldComp::create_range_label(int x2) {
    Label2 = std::make_unique<TkvqLabel>();
    place(*Label2, x2, 0, -1);
    Label2->Caption = tr(u"bis:");
    Label2->TabStop = false;
}

void TKvqAddfieldComp::create_text_edit(int x0, int top, int width) {
    compEdit = std::make_unique<TkvqTextEdit>();
    place(*compEdit, x0, top, width);
    style_edit(*compEdit);
    comp = compEdit.get();
    SetNotAllowedChar(kNotAllowed);
}

void TKvqAddfieldComp::create_date_range(int x0, int x2, int top) {
    for (auto* e : {&compDateLow, &compDateHigh}) {
        *e = std::make_unique<TkvqDateEdit>();
        (*e)->Settings = Locale().System;
        style_edit(**e);
    }
    // Low edit, label and high edit are placed in this order so that the tab order runs from left
    // to right.
    place(*compDateLow, x0, top, fFieldWidth);
    comp = compDateLow.get();
    create_range_label(x2);
    style_label(*Label2);
    place(*compDateHigh, x2, top, fFieldWidth);
    comp2 = compDateHigh.get();
    // Digits plus the system's date separator, matching the system settings given to both edits
    // above. The member is written directly, so no hint text is put on the controls as
    // SetAllowedChar would do.
    fAllowedChar = std::u16string(u"0123456789") + Locale().System.DateSeparator;
}

void TKvqAddfieldComp::create_choice(int x0, int top, int width) {
    compComboBox = std::make_unique<TkvqComboBox>();
    place(*compComboBox, x0, top, width);
    style_edit(*compComboBox);
    compComboBox->AutoComplete = true;
    compComboBox->IncrementalFiltering = true;
    compComboBox->DropDownRows = 30;
    compComboBox->Fixed = false;
    comp = compComboBox.get();
    SetNotAllowedChar(kNotAllowed);
}

void TKvqAddfieldComp::create_multiple_choice(int x0, int top, int width) {
    compCheckedCombo = std::make_unique<TkvqCheckedCombo>();
    place(*compCheckedCombo, x0, top, width);
    style_edit(*compCheckedCombo);
    comp = compCheckedCombo.get();
    lstCheckedListbox = std::make_unique<TkvqCheckedListBox>();
    // The list starts one pixel above the lower edge of the combo, so their borders overlap. It
    // stays hidden at first.
    place(*lstCheckedListbox, x0, top + ctx_.Port.Scale(compCheckedCombo->Height) - 1, width);
    lstCheckedListbox->Field = this;
    lstCheckedListbox->Visible = false;
    // The check list takes the place of the second control although it has no edit style, so code
    // that colours `comp2` has to cope with a control that cannot be styled.
    comp2 = lstCheckedListbox.get();
    SetNotAllowedChar(kNotAllowed);
}

void TKvqAddfieldComp::create_interval(int x0, int x2, int top) {
    compSpinEditLow = std::make_unique<TkvqSpinEdit>();
    place(*compSpinEditLow, x0, top, fFieldWidth);
    // No minus sign is allowed here, in keeping with the minimum of 0 set below.
    fAllowedChar = u"0123456789";
    style_edit(*compSpinEditLow);
    compSpinEditLow->IsFloat = false;
    compSpinEditLow->MinValue = 0;
    compSpinEditLow->MaxDecimal = 0;
    comp = compSpinEditLow.get();
    compComboBox = std::make_unique<TkvqComboBox>();
    place(*compComboBox, x2, top, fFieldWidth);
    style_edit(*compComboBox);
    // The order is fixed by SetValue, which looks up the last letter of a stored interval in
    // "TWMJ" and uses that position as the item index; "M" selects index 2. Change both together.
    compComboBox->Items = {u"T", u"W", u"M", u"J"};
    compComboBox->DropDownRows = 30;
    compComboBox->Fixed = true;
    compComboBox->ItemHeight = ctx_.Port.Scale(15);
    compComboBox->Height = ctx_.Port.Scale(17);
    compComboBox->ItemIndex = -1;
    // In an interval field the combo box is the second control, whereas in a choice field it is
    // the main one. Methods that test compComboBox therefore also compare it with `comp` or
    // `comp2`.
    comp2 = compComboBox.get();
}

void TKvqAddfieldComp::create_number_range(int x0, int x2, int top) {
    const eAddFieldType t = fAddfieldType;
    for (auto* e : {&compSpinEditLow, &compSpinEditHigh}) {
        *e = std::make_unique<TkvqSpinEdit>();
        // Both bounds get identical settings. The decimals depend on the type: none for whole
        // numbers, up to 10 for floating numbers and 2 for currency. Only the floating type leaves
        // the edit format empty and uses the display format while editing.
        auto& s = **e;
        style_edit(s);
        s.IsFloat = t != zfld06_GanzZahl;
        s.MaxDecimal = t == zfld06_GanzZahl ? 0 : t == zfld07_FliessKomma ? 10 : 2;
        s.DisplayFormat = t == zfld06_GanzZahl      ? u"0"
                          : t == zfld07_FliessKomma ? u"0.##########"
                                                    : u"0.00";
        s.EditFormat = t == zfld07_FliessKomma ? u"" : s.DisplayFormat;
        s.UseDisplayFormatWhenEditing = t == zfld07_FliessKomma;
    }
    // The signs and both separators are admitted for the fractional types, whatever the locale;
    // whole numbers get just digits and the minus.
    fAllowedChar = t == zfld06_GanzZahl ? u"-0123456789" : u"-0123456789.,";
    place(*compSpinEditLow, x0, top, fFieldWidth);
    comp = compSpinEditLow.get();
    create_range_label(x2);
    Label2->Style = ctx_.Styles.EditStyleNormal.get();
    place(*compSpinEditHigh, x2, top, fFieldWidth);
    comp2 = compSpinEditHigh.get();
}

// The grid field: search column and text, the grid, its five buttons and
// its options menu.
void TKvqAddfieldComp::create_grid(int x0, int top) {
    cbxGridSearchField = std::make_unique<TkvqComboBox>();
    place(*cbxGridSearchField, x0, top, 154);
    cbxGridSearchField->StyleControllerRef = ctx_.Styles.EditStyleNormal.get();
    cbxGridSearchField->Fixed = true;
    edtGridSearch = std::make_unique<TkvqTextEdit>();
    // The text starts 151 to the right of the column box, which is 154 wide, so the two overlap by
    // 3. With a width of 500 and no indexing offset the text is 500 - 40 - 155 = 305 wide.
    place(*edtGridSearch, x0 + 151, top, Width - fRight - fIndexingOffset - 155);
    edtGridSearch->StyleControllerRef = ctx_.Styles.EditStyleNormal.get();
    // The search text acts as the main control of a grid field, so the colours for modified or
    // read-only appear on it and not on the grid.
    comp = edtGridSearch.get();
    compGrid = std::make_unique<TkvqGridfield>();
    compGrid->Grid.Width = Width - fRight - fIndexingOffset - 38;
    compGrid->View.Options.Header = true;
    compGrid->View.Options.GroupByBox = false;
    compGrid->View.Options.Footer = false;
    compGrid->View.Options.ColumnSorting = false;
    // The argument is ignored: any notification from the grid marks the field as modified. The
    // lambda holds `this`, which works because the field owns the grid.
    compGrid->OnModified = [this](bool) { SetModified(true); };
    if (ctx_.Styles.EditStyleNormal)
        compGrid->HeaderFrameColor = ctx_.Styles.EditStyleNormal->BorderColor;
    Height = 204;
    imglGrid = std::make_unique<TkvqImageList>();
    for (const char16_t* n : kGridPictures) imglGrid->Names.push_back(n);
    struct Spec {
        std::unique_ptr<TkvqButton>* b;
        int top;
        const char16_t* hint;
    };
    // The order must match kGridPictures, since the picture index just counts up along this list.
    // The tops are 32 apart, equal to the button height, so the buttons form a column without
    // gaps.
    const Spec specs[] = {{&btnGridAdd, top + 23, u"Zeile hinzufügen"},
                          {&btnGridDelete, top + 55, u"Zeile entfernen"},
                          {&btnGridStamp, top + 87, u"Tabelle als Stempel aufbringen"},
                          {&btnGridExport, top + 119, u"Tabelle als CSV-Datei exportieren"},
                          {&btnGridConfig, top + 151, u"Optionen anpassen (temporär)"}};
    int picture = 0;
    for (const auto& s : specs) {
        *s.b = std::make_unique<TkvqButton>();
        TkvqButton& b = **s.b;
        place(b, Width - fIndexingOffset - 66, s.top, 32);
        b.Height = 32;
        b.TabStop = false;
        b.ShowHint = true;
        b.AnchorRight = true;
        b.Hint = tr(s.hint);
        b.ImageIndex = picture++;
        b.Caption.clear();
        // The look is stored under the address of the button, so this has to come after the button
        // has been created.
        SetButtonColors(b, ctx_.Styles.EditStyleNormal.get());
    }
    compGridPopupConfig = std::make_unique<TkvqPopupMenu>();
    for (const char16_t* c : {u"Titel", u"Summen", u"Gruppieren", u"Indikator", u"Standard-Popup",
                              u"Sortierbar", u"Multiselect", u"Export: verwende Spaltennamen",
                              u"Export: weitere Zusatzfelder", u"Export: verwende Unicode"})
        compGridPopupConfig->Items.push_back(MenuItem{tr(c), false, false, 0, nullptr});
}

// What every kind has: the indexing choice and button, the negation
// toolbar and the add button.
void TKvqAddfieldComp::create_common(int top, const TkvqImageList* imgList) {
    cbxIndexing = std::make_unique<TkvqComboBox>();
    // Lies exactly where the main control sits when indexing is on: at width 500 both start at 30
    // and are 440 wide. Only one of the two is meant to be seen, and Reset swaps back to the main
    // control.
    place(*cbxIndexing, fLeft + 20, top, Width - fRight - 20);
    cbxIndexing->Visible = false;
    cbxIndexing->AnchorRight = true;
    tlbNeg = std::make_unique<TkvqToolBar>();
    place(*tlbNeg, Width - 25, top + ctx_.Port.Scale(1) + 2, 20);
    cliNeg.Hint = tr(u"bei Suche negieren");
    btnIndexing = std::make_unique<TkvqButton>();
    place(*btnIndexing, Width - 31, top + ctx_.Port.Scale(1) - 1, 25);
    btnIndexing->Height = 25;
    hasImages_ = imgList != nullptr;
    // With an image list the button shows a picture from it; without one it needs a caption to be
    // recognisable.
    if (imgList) {
        btnIndexing->ImageIndex = 75;
    } else {
        btnIndexing->Caption = u">";
    }
    // The indexing button and the negation toolbar occupy the same place at the right edge, so
    // exactly one of them is visible. SetIndexing keeps this pairing. The check control must
    // already exist here, which is why CreateControl makes it before calling this method.
    chkIndexing->Visible = btnIndexing->Visible = fIndexing;
    tlbNeg->Visible = cliNeg.Visible = !fIndexing;
    btnAdd = std::make_unique<TkvqButton>();
    place(*btnAdd, Width - 66, -1, 22);
    btnAdd->Height = 22;
    btnAdd->Visible = false;
    btnAdd->Caption = u"+";
    for (Control* c :
         {static_cast<Control*>(tlbNeg.get()), static_cast<Control*>(btnIndexing.get()),
          static_cast<Control*>(btnAdd.get())})
        c->AnchorRight = true;
}

void TKvqAddfieldComp::CreateControl(const TkvqImageList* imgList) {
    // The label takes the row at 0 and the editing controls start below it at this scaled offset.
    const int T = ctx_.Port.Scale(18);
    fIndexingOffset = fIndexing ? 20 : 0;
    const int x0 = fLeft + fIndexingOffset;
    const int fullWidth = Width - fRight - fIndexingOffset;
    const int x2 = fLeft + fSpare + fFieldWidth;

    Label1 = std::make_unique<TkvqLabel>();
    place(*Label1, x0, 0, -1);
    Label1->Caption = fDispname;
    Label1->Height = 26;
    Label1->AutoSize = true;
    Label1->TabStop = false;
    style_label(*Label1);

    chkIndexing = std::make_unique<Control>();
    place(*chkIndexing, fLeft, T - 2, -1);
    chkIndexing->Visible = fIndexing;
    chkIndexingChecked = false;

    // The type tests exclude one another, so at most one of the creators below runs and sets
    // `comp`.
    const eAddFieldType t = fAddfieldType;
    if (t == zfld00_Universal) create_text_edit(x0, T, fullWidth);
    if (is_date(t)) create_date_range(x0, x2, T);
    if (is_choice(t)) create_choice(x0, T, fullWidth);
    if (t == zfld03_MehrfachAuswahl) create_multiple_choice(x0, T, fullWidth);
    if (t == zfld05_Intervall) create_interval(x0, x2, T);
    if (is_number(t)) create_number_range(x0, x2, T);
    if (t == zfld13_Grid) create_grid(x0, T);
    create_common(T, imgList);
    // Fields with one wide main control stretch with the form, while range and interval fields
    // keep their fixed halves. Testing `comp` first matters: if it were null it would equal every
    // owning pointer that is null as well.
    if (comp && (comp == compEdit.get() || comp == compComboBox.get() ||
                 comp == compCheckedCombo.get() || comp == edtGridSearch.get()))
        comp->AnchorRight = true;
    // Runs after the last place call so that the tab order covers all controls in the order they
    // were placed.
    for (size_t i = 0; i < Children.size(); ++i) Children[i]->TabOrder = static_cast<int>(i);
    bind_events();
}

// ------------------------------------------------------------ properties

Styled* TKvqAddfieldComp::styled(Control* x) const { return dynamic_cast<Styled*>(x); }

Rgb TKvqAddfieldComp::BaseColor() const {
    // Read-only needs rights of exactly 1. A value such as 3, which combines bits, goes on to the
    // mandatory test, and apply_rule_r deals with it once a value is known.
    if (fRights == 1) return ColorReadOnly;
    if (fOptions & 1) return ColorMandatory;
    return ColorNormal;
}

// Treats the colour as a marker and hands the control the matching shared style. If that style is
// absent the normal one is used, so a modified field then looks normal; the raw colour is written
// only when there is no normal style either. A null control is accepted, because the cast yields
// null and the method returns.
void TKvqAddfieldComp::SetControlColor(Control* x, Rgb v) {
    try {
        Styled* s = styled(x);
        if (!s) return;  // the check list has no edit style here
        const StyleSet& st = ctx_.Styles;
        if (v == ColorNormal && st.EditStyleNormal)
            s->StyleControllerRef = st.EditStyleNormal.get();
        else if (v == ColorMandatory && st.EditStyleMandatory)
            s->StyleControllerRef = st.EditStyleMandatory.get();
        else if (v == ColorModified && st.EditStyleModified)
            s->StyleControllerRef = st.EditStyleModified.get();
        else if (v == ColorReadOnly && st.EditStyleReadOnly)
            s->StyleControllerRef = st.EditStyleReadOnly.get();
        else if (st.EditStyleNormal)
            s->StyleControllerRef = st.EditStyleNormal.get();
        else
            s->OwnColor = v;
    } catch (...) {
    }
}

// Affects the main control only and does nothing without a normal style. The choice starts at
// normal, and a special style replaces it only when its marker matches and the style exists.
void TKvqAddfieldComp::SetColor(Rgb c) {
    if (!ctx_.Styles.EditStyleNormal) return;
    Styled* s = styled(comp);
    if (!s) return;
    const StyleSet& st = ctx_.Styles;
    StyleController* chosen = st.EditStyleNormal.get();
    if (c == ColorMandatory && st.EditStyleMandatory) chosen = st.EditStyleMandatory.get();
    if (c == ColorModified && st.EditStyleModified) chosen = st.EditStyleModified.get();
    if (c == ColorReadOnly && st.EditStyleReadOnly) chosen = st.EditStyleReadOnly.get();
    s->StyleControllerRef = chosen;
}

void TKvqAddfieldComp::SetButtonColors(TkvqButton& b, const StyleController* s) {
    // Without a style the button keeps whatever look it had, and no entry is made for it.
    if (!s) return;
    ButtonColors c;
    c.Native = false;
    c.Normal = s->Color;
    c.Text = s->TextColor;
    c.Hot = s->HotColor;
    c.HotText = s->TextColor;
    c.Disabled = s->Color;
    c.DisabledText = s->DisabledTextColor;
    // An existing entry is overwritten, so each button has one look however often its colours are
    // set.
    for (auto& [btn, look] : ButtonLooks)
        if (btn == &b) {
            look = c;
            return;
        }
    ButtonLooks.emplace_back(&b, c);
}

// Returns null for a button that was never given colours. The result points into ButtonLooks, so
// use it before another button is added.
const TKvqAddfieldComp::ButtonColors* TKvqAddfieldComp::LookOf(const TkvqButton* b) const {
    for (const auto& [btn, look] : ButtonLooks)
        if (btn == b) return &look;
    return nullptr;
}

void TKvqAddfieldComp::SetModified(bool v) {
    // Without a main control even the flag stays as it was. Taking the mark away goes back to
    // BaseColor, so a mandatory field becomes mandatory-coloured again, not plain.
    if (!comp) return;
    fModified = v;
    SetControlColor(comp, v ? ColorModified : BaseColor());
}

void TKvqAddfieldComp::SetModifiedHigh(bool v) {
    if (!comp2) return;
    FModifiedHigh = v;
    SetControlColor(comp2, v ? ColorModified : BaseColor());
}

void TKvqAddfieldComp::SetOldValue(const Variant& v) {
    // The first value wins: later calls are ignored until ClearOldValue or ClearValue drops the
    // flag. SetValue fills the old value under the same flag.
    if (fOldValueSet) return;
    fOldValue = value_text(v);
    fOldValueSet = true;
}

void TKvqAddfieldComp::SetOptions(int32_t v) {
    fOptions = v;
    // Only bit 1, mandatory, has an effect on the controls here. Other bits are stored and read
    // later, such as bit 8 in SetValue.
    if (!(v & 1)) return;
    for (Control* c : {comp, comp2}) {
        if (!c || c == lstCheckedListbox.get()) continue;
        // The unit box of an interval field is left out, so only the count shows the mandatory
        // colour.
        if (c == compComboBox.get() && comp2 == c && fAddfieldType == zfld05_Intervall) continue;
        if (dynamic_cast<TkvqDateEdit*>(c))
            SetControlColor(c, ColorMandatory);
        else if (Styled* s = styled(c))
            s->SetColor(ColorMandatory, ctx_.Styles);
    }
}

void TKvqAddfieldComp::SetRights(int32_t v) {
    fRights = v;
    // Rights 1 colours both controls at once. With bit 2 or bit 4 also set, as in 3 or 5, nothing
    // is coloured here; for bit 2 the outcome depends on the content and is decided in
    // apply_rule_r.
    if ((v & 1) && !(v & 2) && !(v & 4)) {
        SetControlColor(comp, ColorReadOnly);
        SetControlColor(comp2, ColorReadOnly);
    }
}

// Doubles each "&" so that the label shows the character instead of taking it as a shortcut mark:
// "A&B" is stored as "A&&B".
void TKvqAddfieldComp::SetDispname(std::u16string_view v) {
    fDispname.clear();
    for (char16_t c : v) {
        fDispname += c;
        if (c == u'&') fDispname += u'&';
    }
    if (!Label1) return;  // during construction only stored
    Label1->Caption = fDispname + u":";
    // The mandatory bit is read at this moment, so SetOptions has to come before SetDispname for
    // the caption to turn bold.
    if (fOptions & 1) Label1->Bold = true;
}

void TKvqAddfieldComp::SetAllowedChar(std::u16string_view v) {
    fAllowedChar = v;
    fMsgAllowedChar = u"Erlaubte Zeichen: " + fAllowedChar;
    auto hint = [this](Control* c) {
        if (!c) return;
        c->Hint = fMsgAllowedChar;
        c->ShowHint = true;
    };
    // Date edits are not in this list and get no hint. Of the second controls only the upper
    // number edit receives one.
    if (comp &&
        (comp == compEdit.get() || comp == compComboBox.get() || comp == compSpinEditLow.get() ||
         comp == compCheckedCombo.get() || comp == edtGridSearch.get()))
        hint(comp);
    if (comp2 && comp2 == compSpinEditHigh.get()) hint(comp2);
}

void TKvqAddfieldComp::SetNotAllowedChar(std::u16string_view v) {
    fNotAllowedChar = v;
    fMsgNotAllowedChar = tr(u"Nicht erlaubte Zeichen: ") + fNotAllowedChar;
}

std::u16string TKvqAddfieldComp::Items() const {
    if (is_choice(fAddfieldType) && compComboBox) {
        std::u16string out;
        for (const auto& i : compComboBox->Items) {
            // Leading empty items are dropped, later ones are kept: "", "a", "", "b" gives "a;;b".
            // The texts are joined without quoting, so an item that contains ";" cannot be told
            // from two items.
            if (out.empty() && i.empty()) continue;
            if (!out.empty()) out += u';';
            out += i;
        }
        return out;
    }
    if (fAddfieldType == zfld03_MehrfachAuswahl && lstCheckedListbox)
        return lstCheckedListbox->ItemsString()->DelimitedText();
    return {};
}

// Hands the caller a list of its own, or null for types without items. Unlike Items, a choice
// field keeps its leading empty entries here.
std::unique_ptr<DelimitedList> TKvqAddfieldComp::Strings() const {
    if (is_choice(fAddfieldType) && compComboBox) {
        auto l = std::make_unique<DelimitedList>(u';', u'"', true);
        l->Items = compComboBox->Items;
        return l;
    }
    if (fAddfieldType == zfld03_MehrfachAuswahl && lstCheckedListbox)
        return lstCheckedListbox->ItemsString();
    return nullptr;
}

void TKvqAddfieldComp::SetItems(std::u16string_view text) {
    // The local guard lowers the flag on every way out, including an exception. It writes false
    // and does not restore the earlier state, so a setter called inside another one leaves the
    // flag lowered for the rest of the outer call.
    fIsSettingValue = true;
    struct Reset {
        bool& f;
        ~Reset() { f = false; }
    } reset{fIsSettingValue};
    DelimitedList l(u';', u'"', true);
    l.SetDelimitedText(text);
    if (is_choice(fAddfieldType) && compComboBox) {
        compComboBox->Items = l.Items;
        // The entries also go into Comboitems, because Reset refills the box from there when the
        // counts differ.
        for (const auto& i : compComboBox->Items) Comboitems.Add(i);
    } else if (fAddfieldType == zfld05_Intervall && compComboBox) {
        compComboBox->Items = l.Items;
    }
}

void TKvqAddfieldComp::SetStrings(const DelimitedList& l) {
    fIsSettingValue = true;
    struct Reset {
        bool& f;
        ~Reset() { f = false; }
    } reset{fIsSettingValue};
    if (is_choice(fAddfieldType) && compComboBox) {
        compComboBox->Items = l.Items;
        for (const auto& i : compComboBox->Items) Comboitems.Add(i);
    } else if (fAddfieldType == zfld03_MehrfachAuswahl && lstCheckedListbox) {
        lstCheckedListbox->Items.clear();
        for (const auto& i : l.Items) lstCheckedListbox->Items.push_back({i});
    }
}

void TKvqAddfieldComp::SetEditmode(bool v) {
    fEditmode = v;
    if (fAddfieldType == zfld13_Grid && compGrid) {
        // Searching and editing exclude each other in a grid field: the search controls work
        // outside edit mode, and the add, delete and stamp buttons inside it.
        edtGridSearch->Enabled = !v;
        edtGridSearch->TabStop = cbxGridSearchField->TabStop = !v;
        btnGridAdd->Enabled = btnGridDelete->Enabled = btnGridStamp->Enabled = v;
        // An empty active grid gets a first row so that there is something to type into.
        if (v && compGrid->DataSet.RecordCount() == 0 && compGrid->DataSet.Active)
            compGrid->DataSet.Insert();
        // Moves the focus along with the mode: from the search text to column 1, or to no column
        // when there is at most one, and back to the search text when edit mode ends.
        if (v && edtGridSearch->Focused) {
            edtGridSearch->Focused = false;
            compGrid->View.FocusedColumn = compGrid->View.Columns.size() > 1 ? 1 : -1;
        } else if (!v && compGrid->View.FocusedColumn >= 0) {
            compGrid->View.FocusedColumn = -1;
            edtGridSearch->Focused = true;
        }
    } else if (fAddfieldType == zfld03_MehrfachAuswahl && lstCheckedListbox) {
        for (auto& e : lstCheckedListbox->Items) {
            // Entries that are blank once unquoted stand for an empty value. Edit mode unchecks
            // and disables them; leaving it enables them again but does not bring the check mark
            // back.
            if (!unquoted(e.Text).empty()) continue;
            if (v && e.State == CheckState::Checked) e.State = CheckState::Unchecked;
            e.Enabled = !v;
        }
    }
}

void TKvqAddfieldComp::SetIndexing(bool v) {
    if (fAddfieldType == zfld13_Grid) return;
    fIndexing = v;
    int D;
    if (v) {
        fIndexingOffset = 20;
        chkIndexing->Visible = btnIndexing->Visible = true;
        tlbNeg->Visible = cliNeg.Visible = false;
        D = 20;
    } else {
        fIndexingOffset = 0;
        chkIndexing->Visible = btnIndexing->Visible = false;
        tlbNeg->Visible = cliNeg.Visible = true;
        // The width moves by this amount from its present value on every call, 20 narrower for
        // true and 20 wider for false, whatever the former state was. The left edge, in contrast,
        // is computed afresh.
        D = -20;
    }
    if (comp &&
        (comp == compEdit.get() || comp == compComboBox.get() || comp == compCheckedCombo.get())) {
        comp->Left = fLeft + fIndexingOffset;
        comp->Width -= D;
    } else if (comp && (comp == compSpinEditLow.get() || comp == compDateLow.get())) {
        comp->Left = fLeft + fIndexingOffset;
    }
    Label1->Left = fLeft + fIndexingOffset;
}

void TKvqAddfieldComp::SetAddButton(bool v) {
    fAddbutton = v;
    btnAdd->Visible = v;
    btnAdd->TabStop = v;
    // For fields other than the text field only the button appears. The text edit gives up 24 to
    // make room for the button, which is 22 wide.
    if (!compEdit) return;
    if (v)
        compEdit->Width -= 24;
    else
        compEdit->Width = Width - fRight - fIndexingOffset + 5;
}

void TKvqAddfieldComp::ShowBalloonHint(const void* sender, const std::u16string& message) {
    // Text and target are recorded in any case; only Shown and Count depend on the balloon.
    BalloonHint.Text = message;
    BalloonHint.Target = sender;
    if (!HasBalloonHint) return;  // the plain constructor makes no balloon
    BalloonHint.Shown = true;
    ++BalloonHint.Count;
}

// ------------------------------------------------------------------ values

std::u16string TKvqAddfieldComp::value_text(const Variant& v) const {
    return v.ToString(Locale().System);
}

// Colours the controls read-only when rights are exactly 1, or when bit 2 is set and the main
// control already holds text. With rights 2 an empty field keeps its style, while one showing
// "abc" turns read-only. It reads the text from the control, so call it after the value has been
// written there.
void TKvqAddfieldComp::apply_rule_r(std::initializer_list<Control*> controls) {
    std::u16string mainText;
    if (auto* e = dynamic_cast<TkvqTextEdit*>(comp)) mainText = e->Text();
    if (auto* c = dynamic_cast<TkvqComboBox*>(comp)) mainText = c->Text();
    if (auto* t = dynamic_cast<TkvqCheckedCombo*>(comp)) mainText = t->EditValue();
    if (fRights == 1 || ((fRights & 2) && !mainText.empty()))
        for (Control* c : controls)
            if (Styled* s = styled(c)) s->SetColor(ColorReadOnly, ctx_.Styles);
}

void TKvqAddfieldComp::set_date(TkvqDateEdit& e, const Variant& v, const FormatSettings& fs,
                                std::u16string& target) {
    if (v.Type() == VarType::Date) {
        // A real date value loses its time of day: 45000.75 becomes 45000. The target text is not
        // touched on this path.
        e.SetDate(std::trunc(v.AsDouble()));
        return;
    }
    const std::u16string text = value_text(v);
    // Only the part before the first blank is read, so "2024-03-15 10:30" yields "2024-03-15".
    // Without a blank the search returns npos and the whole text is taken.
    const std::u16string part = text.substr(0, text.find(u' '));
    TDateTime d = 0;
    const bool iso = fs.ShortDateFormat == u"yyyy-mm-dd";
    const bool ok = !part.empty() && (iso ? read_iso_date(part, d) : TryStrToDateTime(part, fs, d));
    // Day number 0 counts as no date. The target takes the edit's own text only after a successful
    // read; otherwise it keeps the text it was given while the edit shows no date.
    if (ok && d != 0) {
        e.SetDate(d);
        target = e.Text();
    } else {
        e.SetDate(kNullDate);
    }
}

void TKvqAddfieldComp::SetValue(const Variant& v) {
    fIsSettingValue = true;
    struct Reset {
        bool& f;
        ~Reset() { f = false; }
    } reset{fIsSettingValue};
    const FormatSettings iso = iso_settings();
    const std::u16string text = value_text(v);
    fValue = text;
    // The first value after construction or clearing also becomes the old value, the one that
    // Reset returns to.
    if (!fOldValueSet) {
        fOldValue = text;
        fOldValueSet = true;
    }
    const eAddFieldType t = fAddfieldType;
    if (t == zfld00_Universal && compEdit) {
        compEdit->SetText(text);
        apply_rule_r({compEdit.get()});
    } else if (is_date(t) && compDateLow) {
        set_date(*compDateLow, v, iso, fValue);
    } else if (is_choice(t) && compComboBox) {
        // With option bit 8 the text has to be one of the items, and selection goes by index.
        // Without it any text is shown as it stands.
        if (fOptions & 8) {
            DelimitedList l(u';', u'"', true);
            l.Items = compComboBox->Items;
            compComboBox->SetItemIndex(l.IndexOf(text));
        } else {
            compComboBox->SetText(text);
        }
        apply_rule_r({compComboBox.get()});
    } else if (t == zfld03_MehrfachAuswahl && compCheckedCombo) {
        compCheckedCombo->SetEditValue(text);
        apply_rule_r({compCheckedCombo.get()});
        // All marks are removed first, so that the list reflects the new value alone and nothing
        // from the previous one.
        lstCheckedListbox->CheckAll(CheckState::Unchecked);
        DelimitedList parts(u';', u' ', true);
        parts.SetDelimitedText(text);
        // The special entry's text is empty here (nothing sets it), so an
        // entry with an empty text is the one disabled.
        for (auto& e : lstCheckedListbox->Items) {
            if (parts.IndexOf(e.Text) >= 0) e.State = CheckState::Checked;
            if (e.Text.empty()) e.Enabled = false;
        }
    } else if (t == zfld05_Intervall && compSpinEditLow) {
        // Clears the unit first, so a count without a known unit does not keep the one shown
        // before.
        compComboBox->SetItemIndex(-1);
        // A stored count without a unit keeps its last digit: only a
        // letter is cut off, and only T, W, M and J choose a unit.
        std::u16string count = text;
        if (!count.empty()) {
            const char16_t last = count.back();
            const char16_t* units = u"TWMJ";
            // "12M" selects index 2 and leaves "12". "12X" and "12m" lose their letter too but
            // select no unit, because only the four capitals match. "12" stays whole.
            for (int i = 0; i < 4; ++i)
                if (last == units[i]) compComboBox->SetItemIndex(i);
            const bool letter = (last >= u'A' && last <= u'Z') || (last >= u'a' && last <= u'z');
            if (letter) count.pop_back();
        }
        compSpinEditLow->SetText(count);
        compSpinEditLow->EditValue = compSpinEditLow->ReadValue();
        apply_rule_r({compComboBox.get(), compSpinEditLow.get()});
    } else if (is_number(t) && compSpinEditLow) {
        auto& e = *compSpinEditLow;
        if (trim_controls(text).empty()) {
            e.SetText(u"");
            e.EditValue = Variant::Null();
        } else if (auto n = TextToFloat(text, iso)) {
            // The number is read with the user's separators and shown with the system's. fValue
            // keeps the text as it was passed in, not this formatted form.
            e.SetText(FormatFloatPattern(e.DisplayFormat, *n, Locale().System));
            // A whole-number field stores the rounded value, with halves going away from zero: 2.5
            // becomes 3 and -2.5 becomes -3.
            e.EditValue = e.IsFloat ? Variant(*n) : Variant(static_cast<int64_t>(std::llround(*n)));
        } else {
            e.SetText(text);
            // Text that cannot be read as a number stays visible, but the numeric value is null
            // unless the variant itself is numeric.
            e.EditValue = v.IsNumeric() ? v : Variant::Null();
        }
        // The same condition as in apply_rule_r. It is needed again below, so that a field just
        // coloured read-only by that rule is not switched to a negative style.
        const bool ruleR = fRights == 1 || ((fRights & 2) && !e.Text().empty());
        apply_rule_r({compSpinEditHigh.get(), compSpinEditLow.get()});
        if (!ruleR && t == zfld08_Waehrung && e.NegativeCurrencyRed && e.EditValue.IsNumeric() &&
            e.EditValue.AsDouble() < 0) {
            const StyleSet& st = ctx_.Styles;
            // Each style has a twin for negative amounts, and the current style decides which is
            // taken, the normal twin being the default. The null tests matter: a control without a
            // style would otherwise match a style that is absent from the set.
            StyleController* cur = e.StyleControllerRef;
            StyleController* twin = st.EditStyleNormalNegative.get();
            if (cur && cur == st.EditStyleModified.get()) twin = st.EditStyleModifiedNegative.get();
            if (cur && cur == st.EditStyleMandatory.get())
                twin = st.EditStyleMandatoryNegative.get();
            if (cur && cur == st.EditStyleReadOnly.get()) twin = st.EditStyleReadOnlyNegative.get();
            e.StyleControllerRef = twin;
        }
    } else if (t == zfld13_Grid && compGrid) {
        compGrid->LoadValueText(v, fEditmode, fIsSettingValue);
    }
}

void TKvqAddfieldComp::SetValueHigh(const Variant& v) {
    // The text is stored for every type, but only a date range puts it into its upper control
    // here.
    fValueHigh = value_text(v);
    if (is_date(fAddfieldType) && compDateHigh)
        set_date(*compDateHigh, v, Locale().System, fValueHigh);
}

// The reverse of the multiple-choice branch in SetValue: it collects the checked entries, in list
// order, into the value and the combo. With the first and third of "A", "B", "C" checked the value
// becomes "A;C".
void TKvqAddfieldComp::SetCheckedComboValue() {
    fValue.clear();
    if (!lstCheckedListbox) return;
    for (auto& e : lstCheckedListbox->Items) {
        if (e.State != CheckState::Checked) continue;
        // In edit mode the entry of two quotes cannot be chosen; its mark is taken off and it adds
        // nothing to the value.
        if (fEditmode && e.Text == u"\"\"") {
            e.State = CheckState::Unchecked;
            continue;
        }
        if (!fValue.empty()) fValue += u';';
        fValue += e.Text;
    }
    if (compCheckedCombo) {
        compCheckedCombo->SetEditValue(fValue);
        compCheckedCombo->CaretPos = static_cast<int>(fValue.size());
    }
}

void TKvqAddfieldComp::ClearOldValue() {
    fOldValue.clear();
    // The next SetValue or SetOldValue supplies a new old value.
    fOldValueSet = false;
}

void TKvqAddfieldComp::ClearValue() {
    fIsSettingValue = true;
    struct Reset {
        bool& f;
        ~Reset() { f = false; }
    } reset{fIsSettingValue};
    fValue.clear();
    fOldValue.clear();
    // Since the old value is forgotten as well, the next SetValue sets a new starting point,
    // whereas Reset goes back to the existing one.
    fOldValueSet = fModified = FModifiedHigh = false;
    if (auto* e = dynamic_cast<TkvqTextEdit*>(comp)) e->SetText(u"");
    if (auto* c = dynamic_cast<TkvqComboBox*>(comp)) {
        c->SetText(u"");
        c->ItemIndex = -1;
    }
    if (auto* t = dynamic_cast<TkvqCheckedCombo*>(comp)) t->SetEditValue(u"");
    if (auto* d = dynamic_cast<TkvqDateEdit*>(comp)) {
        d->SetDate(kNullDate);
        if (auto* d2 = dynamic_cast<TkvqDateEdit*>(comp2)) d2->SetDate(kNullDate);
    }
    if (auto* c2 = dynamic_cast<TkvqComboBox*>(comp2)) {
        c2->SetText(fValueHigh);
        if (fValueHigh.empty()) c2->ItemIndex = -1;
    }
    if (auto* s2 = dynamic_cast<TkvqSpinEdit*>(comp2)) {
        s2->SetText(u"");
        s2->EditValue = Variant::Null();
    }
    if (compGrid && compGrid->DataSet.Active) {
        try {
            compGrid->View.BeginUpdate();
            // Deletes from the last row to the first, so the indexes of the rows still to go do
            // not shift.
            for (int r = compGrid->DataSet.RecordCount() - 1; r >= 0; --r)
                compGrid->DataSet.Delete(r);
            compGrid->View.EndUpdate();
            compGrid->RecID = 0;
            compGrid->NewHeight = 160;
        } catch (...) {
        }
    }
    SetControlColor(comp, BaseColor());
    if (comp2) SetControlColor(comp2, BaseColor());
}

void TKvqAddfieldComp::Reset() {
    fIsSettingValue = true;
    struct Guard {
        bool& f;
        ~Guard() { f = false; }
    } guard{fIsSettingValue};
    // The old value itself is kept, so a second Reset leads to the same value.
    fValue = fOldValue;
    fValueHigh.clear();
    fModified = false;
    Negate = false;
    if (comp) {
        chkIndexingChecked = false;
        cliNeg.Checked = false;
        cliNeg.Color = ColorNormal;
        // If the indexing box has taken the place of the main control, the two are swapped back.
        if (IsIndexing && cbxIndexing) {
            cbxIndexing->Visible = false;
            comp->Visible = true;
            IsIndexing = false;
        }
    }
    // The rows of a grid field are not touched by Reset; only its flags and colours are.
    if (fAddfieldType != zfld13_Grid) {
        // Spin edits are excluded because they have their own step below, which leaves them empty.
        if (auto* e = dynamic_cast<TkvqTextEdit*>(comp); e && !dynamic_cast<TkvqSpinEdit*>(comp))
            e->SetText(fValue);
        if (comp && comp == compComboBox.get()) {
            auto& c = *compComboBox;
            // Raised while items and text are replaced one after the other, and lowered again once
            // the box is consistent.
            c.SkipChange = true;
            // one bulk assignment when the counts differ
            if (c.Items.size() != c.StoredItems->Count() || c.Items.size() != Comboitems.Count()) {
                c.StoredItems->Items = Comboitems.Items;
                c.Items = c.StoredItems->Items;
            }
            c.SetText(fValue);
            if (fValue.empty()) c.ItemIndex = -1;
            c.SkipChange = false;
        }
        if (comp2 && comp2 == compComboBox.get()) {
            compComboBox->SetText(fValueHigh);
            compComboBox->ItemIndex = -1;
        }
        if (auto* s = dynamic_cast<TkvqSpinEdit*>(comp)) {
            s->SetText(fValue);
            s->EditValue = Variant::Null();
            s->SetText(u"");  // a null value shows nothing
        }
        if (auto* s2 = dynamic_cast<TkvqSpinEdit*>(comp2)) {
            s2->SetText(fValueHigh);
            s2->EditValue = Variant::Null();
        }
        if (comp && comp == compCheckedCombo.get()) {
            compCheckedCombo->SetEditValue(fValue);
            try {
                if (lstCheckedListbox) {
                    lstCheckedListbox->Visible = false;
                    lstCheckedListbox->Items.clear();
                    compCheckedCombo->PredefinedTokens.clear();
                    for (const auto& i : Comboitems.Items) {
                        // Every entry comes back unchecked, and in edit mode those that are blank
                        // after unquoting come back disabled, the same rule as in SetEditmode.
                        lstCheckedListbox->Items.push_back(
                            {i, CheckState::Unchecked, !(fEditmode && unquoted(i).empty())});
                        compCheckedCombo->PredefinedTokens.push_back(i);
                    }
                }
            } catch (...) {
            }
        }
        if (comp && comp == compDateLow.get()) {
            // SetValue raises the flag itself and leaves it lowered when it returns, so it is
            // raised again afterwards for the remaining steps. fValueHigh is empty by now, which
            // makes SetValueHigh clear the upper date.
            fIsSettingValue = false;
            SetValue(Variant(fValue));
            SetValueHigh(Variant(fValueHigh));
            fIsSettingValue = true;
        }
    }
    // Comes last, so that the colour of a modified field, or a style set by SetValue above, gives
    // way to the base colour.
    SetControlColor(comp, BaseColor());
    if (comp2) SetControlColor(comp2, BaseColor());
}

}  // namespace kvq
