// Regional format settings of date, time and number texts, taken from a
// named locale without touching the process locale (in the server process
// that locale belongs to the server).
#pragma once

#include <string>

namespace kvq {

struct FormatSettings {
    char16_t DecimalSeparator = u'.';
    char16_t ThousandSeparator = 0;  // 0: the locale groups no digits
    char16_t DateSeparator = u'/';
    char16_t TimeSeparator = u':';
    // Patterns in the notation of FormatDateTime (d, m, yyyy, h, n, s, AMPM).
    std::u16string ShortDateFormat = u"mm/dd/yy";
    std::u16string LongTimeFormat = u"hh:nn:ss";
    std::u16string TimeAMString = u"AM";
    std::u16string TimePMString = u"PM";

    // Settings of a locale name as newlocale takes it ("de_DE.UTF-8"; the
    // empty name is the environment's locale).  Throws std::runtime_error
    // when the locale is not installed.
    static FormatSettings FromLocale(const std::string& name);
};

// The settings of the process: `System` (the program-wide settings, by
// which date and number texts are formatted and parsed) and `User` (where a
// caller asks for the user's own form).  Both start as the environment's
// locale; tests and programs may set either.
struct ClientLocale {
    FormatSettings System;
    FormatSettings User;
};
ClientLocale& Locale();

// A date or time pattern of the C library (nl_langinfo, strftime) in the
// notation of FormatDateTime; `ampm` expands %r.
std::u16string PosixToDelphiPattern(const std::string& posix, const std::string& ampm = {});

}  // namespace kvq
