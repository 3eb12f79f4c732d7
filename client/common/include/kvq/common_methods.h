// Small routines every client program and library shares: text cleaning
// for values and identifiers, the empty-date test, the environment and the
// user name, the credential descrambler, a list search, and the date format
// of SQL date parsing that matches the system's short date.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kvq/datetime.h"
#include "kvq/format_settings.h"

namespace kvq {

// Characters values must not hold (also the editors' default of refused
// characters): ! \ * ? ` { | } ' and the no-break space.
inline constexpr std::u16string_view kValueForbiddenChars = u"!\\*?`{|}'\u00A0";

// Drops every character below 32 except CR and LF, and DEL (127).
std::u16string StripControlChars(std::u16string_view text);
// -693594, or any value whose whole part is -700000.
bool IsEmptyDate(TDateTime value);
// The variable's value; empty when it is missing or unreadable.
std::u16string GetEnvVar(std::u16string_view name);
// Profile values, session ids and passwords in the server's scrambled form
// (see credentials.h) back to text; empty when they do not read.  Never throws.
std::u16string DecodeHexXor(std::u16string_view text, std::u16string_view key);
// The effective user of the process; empty when it cannot be found.
std::u16string GetWindowsUserName();
// For values that go into identifiers and SQL lists.
std::u16string SanitizeIdentifier(std::u16string_view text);
// Without value-forbidden and control characters (the blank stays).
std::u16string RemoveForbiddenChars(std::u16string_view text);
// Without the characters of `chars` and without control characters.
std::u16string RemoveChars(std::u16string_view text, std::u16string_view chars);
// Whether a 32-bit program runs on a 64-bit system: never here.
bool IsWindows64();
// True when an entry contains `text` without regard to case; the first hit ends the search.
bool ListContainsText(const std::vector<std::u16string>& list, std::u16string_view text);

// The MySQL date pattern (%d, %m, %Y and separators) of a short date format.
std::u16string SqlDateFormatFor(const FormatSettings& fs);
// The pattern of the system settings, fixed on first use.
const std::u16string& SqlDateFormat();

}  // namespace kvq
