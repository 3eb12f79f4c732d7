// Number and colour helpers of the grid field: text to number in given
// regional settings, the display formats the grid uses, and the darkening of
// alternate rows in the hue-luminance-saturation model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvq/format_settings.h"

namespace kvq {

// A whole number: optional blanks, an optional sign, decimal digits; none
// for anything else or a value outside 32 (64) bits.
std::optional<int32_t> TextToInt32(std::u16string_view text);
std::optional<int64_t> TextToInt64(std::u16string_view text);
// A floating number with `fs`'s decimal separator (no grouping), an optional
// exponent "E[+-]digits"; blanks around are allowed.
std::optional<double> TextToFloat(std::u16string_view text, const FormatSettings& fs);

// A number by a display pattern: up to three sections ("positive;negative;
// zero"), "0" digit, "#" optional digit, "." the decimal separator, ","
// anywhere before it for grouping, "E+00"-free; other characters and text in
// quotes stand as they are.  A negative value formatted by its own section
// shows no minus sign of its own.  An empty pattern gives the general form.
std::u16string FormatFloatPattern(std::u16string_view pattern, double value,
                                  const FormatSettings& fs);

// RGB colours as 0xRRGGBB.
using Rgb = uint32_t;
// The colour with its luminance (0..240 scale of the HLS model) lowered by
// `steps`, not below 0.
Rgb DarkenLuminance(Rgb colour, int steps);
// The alternate-row darkening: 30 steps for E34234, 55 for FFFF65, 15
// otherwise.
Rgb DarkenAlternateRow(Rgb colour);

}  // namespace kvq
