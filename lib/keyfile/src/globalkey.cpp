/*
 * Picks the scrambling key and converts between code page 1252 and UTF-16 units. load_global_key
 * settles on one path from the environment, read_key_file trims and checks the content, and the
 * built-in key remains when no file is found. A file that is present but unusable raises an error
 * instead of falling back.
 */
#include "velkorn/globalkey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velkorn {

namespace {

// Default of installations without a key file; profiles written before the
// key became a setting were scrambled with it.
constexpr const char* kBuiltinKey = "3f8a1c9e07d2b64a5e19c73d0b8f26";

// The key from `path`; false when the file does not exist.
bool read_key_file(const std::string& path, std::string& key) {
    std::string data;
    int err = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = errno;
    } else {
        char buf[256];
        size_t n;
        // Keeps at most 4096 bytes, 16 full chunks, however long the file is.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < 4096)
            data.append(buf, n);
        // Falls back to EIO so that a failed read never passes for a short file.
        if (std::ferror(f)) err = errno ? errno : EIO;
        std::fclose(f);
    }
    // ENOTDIR, a path running through a non-directory, also counts as absent; other errors, such
    // as denied access, throw.
    if (err == ENOENT || err == ENOTDIR) return false;
    if (err) throw KeyFileError("the key file " + path + " cannot be read: " + std::strerror(err));
    const char* ws = " \t\r\n\f\v";
    size_t b = data.find_first_not_of(ws);
    size_t e = data.find_last_not_of(ws);
    // Trimming lets a key end in a newline; a file of blanks gives an empty key, which the length
    // check refuses.
    key = b == std::string::npos ? std::string() : data.substr(b, e - b + 1);
    // The content is a secret: the message never shows it.
    if (!well_formed_global_key(key))
        throw KeyFileError("the key file " + path +
                           " does not hold a key of 30 lower-case hexadecimal characters");
    return true;
}

}  // namespace

bool well_formed_global_key(const std::string& key) {
    if (key.size() != kGlobalKeyLength) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

GlobalKey load_global_key(const std::function<const char*(const char*)>& getenv) {
    // Unset and empty variables are treated alike.
    auto env = [&](const char* name) {
        const char* v = getenv ? getenv(name) : std::getenv(name);
        return v ? std::string(v) : std::string();
    };
    std::string path = env("VELKORN_GLOBALKEY_FILE");
    const bool named = !path.empty();
    if (!named) {
        std::string inst = env("velkorn-archiv");
        if (!inst.empty()) {
            while (inst.size() > 1 && inst.back() == '/') inst.pop_back();
            // "/opt/x//" has become "/opt/x" here; a lone "/" is kept.
            path = inst + "/etc/globalkey";
        }
    }
    GlobalKey out{kBuiltinKey, {}, {}};
    if (!path.empty()) {
        std::string from_file;
        if (read_key_file(path, from_file)) {
            out.key = from_file;
            out.path = path;
        } else if (named) {
            // Only a file named explicitly is reported as missing; the built-in key still applies,
            // and the installation folder is not tried.
            out.missing = path;
        }
    }
    return out;
}

namespace {
// Indexed by byte minus 0x80; 0 marks an undefined byte.
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};
}  // namespace

int cp1252_to_unicode(std::uint8_t b) {
    if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80] ? int(kCp1252High[b - 0x80]) : -1;
    return int(b);
}

int unicode_to_cp1252(char16_t c) {
    // 0x80 to 0x9F must not pass through: as characters they are absent from the table and give
    // -1.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return int(c);
    // The index gives the byte back: 0x0152 stands at 12, so it becomes 0x8C.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] && kCp1252High[i] == c) return 0x80 + i;
    return -1;
}

}  // namespace velkorn
