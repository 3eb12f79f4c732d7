// Texts of the client side are UTF-16 (lengths, positions and cuts count
// UTF-16 units); UTF-8 is used only where texts meet XML, the database or the
// operating system, and "ANSI" is code page 1252.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvq {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Strict: nullopt for invalid UTF-8.
std::optional<std::u16string> TryUtf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Code page 1252.  Reading maps its five undefined bytes to the control
// characters of the same code, as Windows does; writing gives '?' for a
// character the code page does not hold.
std::u16string AnsiToUtf16(std::string_view bytes);
std::string Utf16ToAnsi(std::u16string_view text);

// Decimal digits, "-" for negative values, zero-padded to `minDigits`.
std::u16string IntToStr(long long value, int minDigits = 0);

// Element and attribute names: only A-Z are lowered.
std::u16string AsciiLower(std::u16string_view text);
// Case-blind comparisons of values (full Unicode case folding).
bool SameText(std::u16string_view a, std::u16string_view b);
// True when `text` occurs in `in` without regard to case; an empty `text`
// occurs nowhere.
bool ContainsText(std::u16string_view in, std::u16string_view text);
// Lower case by the Unicode rules.
std::u16string LowerCase(std::u16string_view text);

// Shared texts of the client units, translated in the text domain "Shared36".
std::u16string TranslateShared(std::u16string_view msgid);

}  // namespace kvq
