// The key of the profile-value scrambling and where it comes from.  Plain
// C++, linked by the server's key module and by the client library, so that
// server and clients always read the same key.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace velkorn {

// Digits of a key: 30 lower-case hexadecimal characters.
inline constexpr std::size_t kGlobalKeyLength = 30;

// A key file that exists but cannot be read or holds no well-formed key.
// The text names the file, never its content.
class KeyFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GlobalKey {
    std::string key;      // the 30 digits
    std::string path;     // the key file read, or empty for the built-in key
    std::string missing;  // a key file named by the environment but absent
};

// Reads the environment through `getenv` (std::getenv when empty):
//   - VELKORN_GLOBALKEY_FILE names the key file, else
//   - <velkorn-archiv>/etc/globalkey when the installation folder is known.
// Without a key file the built-in key applies, so values scrambled with it
// keep reading.  Throws KeyFileError for a file that is there but unusable:
// scrambling with any other key would silently corrupt stored credentials.
GlobalKey load_global_key(const std::function<const char*(const char*)>& getenv = {});

bool well_formed_global_key(const std::string& key);

// Code page 1252 ("ANSI" of the Windows clients): the character of a byte,
// or -1 for the five bytes it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
int cp1252_to_unicode(std::uint8_t byte);
// The byte of a character, or -1 when code page 1252 has none.
int unicode_to_cp1252(char16_t c);

}  // namespace velkorn
