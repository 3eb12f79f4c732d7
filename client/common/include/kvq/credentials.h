// The scrambled form of profile credentials, session ids and passwords that
// the server writes and reads: the byte form of a text (one byte per
// character while every character lies up to U+00FF, else the bytes FF FE
// and the UTF-16LE code units) combined by exclusive-or with the key, byte j
// with key byte j mod (key digits / 2), written as upper-case hexadecimal
// digit pairs.  Neither values nor keys ever appear in an error text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kvq {

// The installation's key: the key file of the server's rule
// (VELKORN_GLOBALKEY_FILE, else <velkorn-archiv>/etc/globalkey), else the
// built-in key.  Read once per process; a key file that is there but
// unusable throws velkorn::KeyFileError (a std::runtime_error).
const std::u16string& GlobalKey();

// Scrambles `text` with `key` (hexadecimal digits, an even number).  Throws
// std::invalid_argument for an unusable key or a text with an unpaired
// surrogate.
std::u16string EncodeHexXor(std::u16string_view text, std::u16string_view key);

// Unscrambles; nullopt when a pair or the key is not hexadecimal, the key is
// empty or odd, or the bytes are no text (an undefined byte of code page
// 1252, an odd UTF-16 length or an unpaired surrogate after FF FE).  A lone
// last digit makes a byte of its own.
std::optional<std::u16string> TryDecodeHexXor(std::u16string_view text, std::u16string_view key);

}  // namespace kvq
