// Line protocol over stdin/stdout with the installation's key:
//   "E <UTF-16LE bytes in hex>"  ->  the scrambled text, or "!" when it fails
//   "D <scrambled text>"         ->  the text as UTF-16LE bytes in hex, or "!"
// (an empty text is an empty line).
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "kvq/credentials.h"
#include "kvq/text.h"

namespace {

std::u16string from_hex_utf16le(const std::string& hex) {
    std::u16string out;
    for (size_t i = 0; i + 3 < hex.size(); i += 4) {
        auto byte = [&](size_t k) { return std::stoi(hex.substr(k, 2), nullptr, 16); };
        out += char16_t(byte(i) | (byte(i + 2) << 8));
    }
    return out;
}

std::string to_hex_utf16le(const std::u16string& text) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (char16_t c : text)
        for (int b : {c & 0xFF, c >> 8}) {
            out += d[b >> 4];
            out += d[b & 15];
        }
    return out;
}

}  // namespace

int main() {
    try {
        const std::u16string& key = kvq::GlobalKey();
        std::string line;
        while (std::getline(std::cin, line)) {
            const std::string arg = line.size() > 2 ? line.substr(2) : std::string();
            if (line[0] == 'E') {
                try {
                    std::cout << kvq::Utf16ToUtf8(kvq::EncodeHexXor(from_hex_utf16le(arg), key));
                } catch (const std::invalid_argument&) {
                    std::cout << '!';
                }
            } else {
                auto r = kvq::TryDecodeHexXor(kvq::Utf8ToUtf16(arg), key);
                std::cout << (r ? to_hex_utf16le(*r) : std::string("!"));
            }
            std::cout << '\n' << std::flush;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvq_hexxor: %s\n", e.what());
        return 2;
    }
    return 0;
}
