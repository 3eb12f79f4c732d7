// Date-times of the client side: a day count from 30 December 1899 with the
// time of day as fraction.  For days before that date the whole part is the
// day and the magnitude of the fraction the time (-1.25 is 29 December 1899,
// 06:00).  Valid days run from 1 January 0001 (-693593) to 31 December 9999.
#pragma once

#include <string>

#include "kvq/format_settings.h"

namespace kvq {

using TDateTime = double;

inline constexpr TDateTime kEmptyDate = -693594.0;  // the day before 1 January 0001
inline constexpr TDateTime kNullDate = -700000.0;   // empty value of the date controls
inline constexpr int kMinDay = -693593;
inline constexpr int kMaxDay = 2958465;

struct DateTimeParts {
    int Year = 0, Month = 0, Day = 0;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// False for a day outside 0001-01-01 .. 9999-12-31 or a time outside the day.
bool TryEncodeDateTime(const DateTimeParts& parts, TDateTime& out);
// False for a value whose day lies outside the valid range.
bool TryDecodeDateTime(TDateTime value, DateTimeParts& out);

// Patterns as the client programs write them: d dd m mm yy yyyy h hh n nn s
// ss z zzz, AMPM / AM/PM / A/P (12-hour clock), "/" the date separator, ":"
// the time separator, text in '...' or "..." as it stands; "m" right after
// an hour means minutes.  A value outside the valid days gives the empty text.
std::u16string FormatDateTime(std::u16string_view pattern, TDateTime value,
                              const FormatSettings& fs);
// The current local date and time.
TDateTime Now();
// A date typed in `fs`'s short date order and date separator (day and
// month alone take the current year; two-digit years fall within 50 years
// of now), optionally followed by a time (hours, minutes, seconds,
// milliseconds, AM/PM) with ":" or the settings' time separator.
bool TryStrToDateTime(std::u16string_view text, const FormatSettings& fs, TDateTime& out);

// Short date, and the long time unless it is midnight.
std::u16string DateTimeToStr(TDateTime value, const FormatSettings& fs);

// The general number form: at most 15 significant digits, trailing zeros
// dropped, the settings' decimal separator, no grouping; fixed-point when at
// most 15 digits stand before the separator and the magnitude is at least
// 0.00001 (or the value is 0), otherwise d.dddE[-]x.
std::u16string FloatToStrGeneral(double value, const FormatSettings& fs);

}  // namespace kvq
