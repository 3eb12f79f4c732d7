/*
 * Models a clickable field with the states none, set and unset, and derives its image, font colour
 * and bold face from value and rights. The first value loaded becomes the old value against which
 * clicks are compared until it is cleared.
 */
#include "kvq/gridfield/ui/statefield.h"

namespace kvq {

TKvqStatefieldComp::TKvqStatefieldComp() : ViewKind(tvkNone) {}

TKvqStatefieldComp::TKvqStatefieldComp(int64_t bitmask, std::u16string_view name,
                                       const StyleController* textStyle)
    : Bitmask(bitmask), TextStyle(textStyle) {
    for (char16_t c : name) {
        Caption += c;
        // Doubled so that captions show the ampersand instead of treating it as a shortcut mark.
        if (c == u'&') Caption += u'&';
    }
    Visible = true;
    clickAttached_ = true;
    oldSet_ = false;
    EditMode = false;
    ImageAndText = true;
    FontSize = DefaultFontSize;
    NoAutoHint = true;
}

void TKvqStatefieldComp::apply_colour() {
    // Grey means rights of exactly 1, or bit 2 with a value already set.
    const bool grey = rights_ == 1 || ((rights_ & 2) && value_ == fsSet);
    if (grey)
        FontColor = ColorGrayText;
    else if (TextStyle)
        FontColor = TextStyle->TextColor;
}

void TKvqStatefieldComp::apply_image() {
    ImageIndex = value_ == fsNone ? 174 : value_ == fsSet ? 173 : 172;
}

void TKvqStatefieldComp::SetOldValue(TFieldState v) {
    // The first old value wins until ClearOldValue or ClearValue.
    if (oldSet_) return;
    oldValue_ = v;
    oldSet_ = true;
}

void TKvqStatefieldComp::SetValue(TFieldState v) {
    if (!oldSet_) {
        oldValue_ = v;
        oldSet_ = true;
    }
    value_ = v;
    apply_colour();
    apply_image();
}

void TKvqStatefieldComp::SetRights(int32_t r) {
    rights_ = r;
    apply_colour();
}

void TKvqStatefieldComp::SetModified(bool m) {
    modified_ = m;
    Bold = m;
}

void TKvqStatefieldComp::Click() {
    if (!clickAttached_) return;
    if (ViewKind == tvkImporter && rights_ == 1) return;
    value_ = value_ == fsNone ? fsSet : value_ == fsSet ? fsUnset : fsNone;
    Bold = value_ != oldValue_;
    // Bit 4 allows any change, bit 2 only where the old value was not set. In edit mode without
    // either, the value still cycles but modified_ stays as it was.
    const bool mayModify = (rights_ & 4) || ((rights_ & 2) && oldValue_ != fsSet);
    if (!EditMode || mayModify) modified_ = value_ != oldValue_;
    apply_image();
    if (OnValueSet) OnValueSet(value_, modified_);
}

void TKvqStatefieldComp::SetValueAsClick(TFieldState v) {
    // An old value of none counts as set, so choosing fsSet is no modification.
    if (oldValue_ == fsNone) oldValue_ = fsSet;
    value_ = v;
    if ((rights_ & 4) || ((rights_ & 2) && oldValue_ != fsSet)) modified_ = v != oldValue_;
    Bold = true;
    apply_image();
    if (OnValueSet) OnValueSet(value_, modified_);
}

void TKvqStatefieldComp::Reset() {
    value_ = oldValue_;
    Bold = false;
    apply_image();
}

void TKvqStatefieldComp::ClearOldValue() {
    oldValue_ = fsNone;
    oldSet_ = false;
}

void TKvqStatefieldComp::ClearValue() {
    value_ = oldValue_ = fsNone;
    oldSet_ = false;
    modified_ = false;
    Bold = false;
    // The same image apply_image picks for fsNone.
    ImageIndex = 174;
}

}  // namespace kvq
