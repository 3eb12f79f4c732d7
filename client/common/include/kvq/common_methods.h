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

// The pattern of STR_TO_DATE matching a date inside `value`: d.m.yyyy,
// d/m/yyyy (month first under locale 1033) or yyyy-mm-dd; else `fallback`.
std::u16string DetectDateFormat(std::u16string_view value, std::u16string_view fallback);
std::u16string DetectDateFormat(std::u16string_view value, std::u16string_view fallback,
                                int localeId);
// Windows locale id of a POSIX locale name ("de_DE.UTF-8" 1031, "en_US" 1033);
// 1033 for names the table does not hold.
int LocaleIdOf(std::string_view posixName);
// The user's locale id (LC_ALL, else LC_TIME, else LANG), fixed on first use.
int UserLocaleId();

// Profile values scrambled as hexadecimal pairs, byte k XOR the key pair at
// digit position (2k+1) mod length (0 counting as 1).  Empty for an odd
// length, a non-hexadecimal digit or an empty key.  FF FE in front marks
// UTF-16LE, other bytes are code page 1252.
std::u16string DecodeHexXorCyclic(std::u16string_view text, std::u16string_view key);

// Trimmed (codes 0-32 at both ends), semicolons removed, "\" doubled.
std::u16string CleanTextForSql(std::u16string_view text);
// Trimmed, semicolons removed, "'" as "\'".
std::u16string EscapeQuotesForSql(std::u16string_view text);
// Trimmed; quotes, backquote, backslash, ! * ? { } and the no-break space
// removed; runs of hyphens made one.
std::u16string NormalizeValue(std::u16string_view text);

// Whether standard output goes to a file, a pipe or a socket.
bool GetStdOutType();
// One line on standard output, UTF-8 with CR LF, flushed.  Redirected
// output that cannot be written throws std::system_error.
void WriteConsoleText(std::u16string_view text);
// %NAME% replaced by the variable's value (the exact name first, then any
// letter case); undefined references stay; trailing codes 0-32 removed.
std::u16string ExpandEnvVars(std::u16string_view text);

// The MySQL date pattern (%d, %m, %Y and separators) of a short date format.
std::u16string SqlDateFormatFor(const FormatSettings& fs);
// The pattern of the system settings, fixed on first use.
const std::u16string& SqlDateFormat();

}  // namespace kvq
