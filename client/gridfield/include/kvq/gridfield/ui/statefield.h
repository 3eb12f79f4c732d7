// The tool-bar item (of the client object model's namespace, which refers to
// it from its state fields) that shows and edits one state field: three states
// cycled by clicks, the image by state, bold for a changed state, grey text
// by rights.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvq/grid_config.h"
#include "kvq/gridfield/ui/controls.h"
#include "kvq/objects.h"

namespace kvq {

using ui::StyleController;
inline constexpr Rgb ColorGrayText = 0x808080;

class TKvqStatefieldComp {
public:
    // An item without click handling; view kind none.
    TKvqStatefieldComp();
    // The item of a state field: caption with "&" doubled, clicks attached.
    TKvqStatefieldComp(int64_t bitmask, std::u16string_view name,
                       const StyleController* textStyle = nullptr);

    TFieldState OldValue() const { return oldValue_; }
    void SetOldValue(TFieldState v);
    TFieldState Value() const { return value_; }
    void SetValue(TFieldState v);  // the first write also takes the old value
    int32_t Rights() const { return rights_; }
    void SetRights(int32_t r);
    bool Modified() const { return modified_; }
    void SetModified(bool m);
    bool EditMode = false;
    TkvqViewKind ViewKind = tvkViewer;

    int64_t Bitmask = 0;
    std::u16string Name;
    int64_t FieldID = 0;
    int32_t IndexColumnID = 0;
    std::u16string Hint;
    std::function<void(TFieldState, bool)> OnValueSet;

    // What the tool bar shows.
    std::u16string Caption;
    int ImageIndex = -1;
    bool Bold = false;
    Rgb FontColor = 0x000000;
    bool Visible = true;
    bool ImageAndText = false;
    int FontSize = 0;
    bool NoAutoHint = false;
    const StyleController* TextStyle = nullptr;  // the shared text style, may be absent

    // A user's click (only when click handling is attached).
    void Click();
    void SetValueAsClick(TFieldState v);
    void Reset();
    void ClearOldValue();
    void ClearValue();

    static inline int DefaultFontSize = 110;

private:
    void apply_colour();
    void apply_image();
    TFieldState oldValue_ = fsNone, value_ = fsNone;
    int32_t rights_ = 0;
    bool modified_ = false;
    bool oldSet_ = false;
    bool clickAttached_ = false;
};

}  // namespace kvq
