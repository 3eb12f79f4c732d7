#pragma once

#include <string>
#include <string_view>

namespace kvq {

// The zero GUID stands for "no GUID".
inline constexpr std::u16string_view kNullGuid = u"{00000000-0000-0000-0000-000000000000}";

// A new random (version 4) GUID, braced and upper-case.
std::u16string NewGuid();
bool IsNullGuid(std::u16string_view guid);
// The braced text form (hexadecimal digits in either case) in the
// upper-case form of `NewGuid`; false for anything else.
bool TryStringToGuid(std::u16string_view text, std::u16string& out);

}  // namespace kvq
