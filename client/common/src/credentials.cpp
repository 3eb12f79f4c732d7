/*
 * Scrambles text into hexadecimal digits by XOR with a repeating key, and decodes such digits into
 * text. Both directions read the key through key_bytes, but the encoder throws on a bad key or
 * text where the decoder returns nullopt. The bytes are either one per character or, after the
 * prefix FF FE, little-endian UTF-16; the decoder tells the two apart by that prefix alone.
 */
#include "kvq/credentials.h"

#include <cstdint>
#include <vector>

#include "kvq/text.h"
#include "velkorn/globalkey.h"

namespace kvq {

namespace {

int hexval(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Refusing an empty key guarantees at least one byte, which the callers rely on when they take an
// index modulo the key size. "1f0A" gives the bytes 1F and 0A.
std::optional<std::vector<uint8_t>> key_bytes(std::u16string_view key) {
    if (key.empty() || key.size() % 2) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(key.size() / 2);
    for (size_t i = 0; i < key.size(); i += 2) {
        const int hi = hexval(key[i]), lo = hexval(key[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

bool high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// The key is loaded and converted on the first call only, and the reference stays valid until the
// program ends.
const std::u16string& GlobalKey() {
    static const std::u16string key = Utf8ToUtf16(velkorn::load_global_key().key);
    return key;
}

std::u16string EncodeHexXor(std::u16string_view text, std::u16string_view keytext) {
    const auto key = key_bytes(keytext);
    if (!key)
        throw std::invalid_argument(
            "the scrambling key must be an even number of hexadecimal digits");
    std::vector<uint8_t> form;
    bool wide = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Skipping the low half loses nothing for the width test below, since c still holds the
        // high half, which is above 0xFF.
        if (high(c) && i + 1 < text.size() && low(text[i + 1])) {
            ++i;
        } else if (high(c) || low(c)) {
            throw std::invalid_argument("the text holds an unpaired surrogate");
        }
        if (c > 0xFF) wide = true;
    }
    if (wide) {
        form.reserve(2 + 2 * text.size());
        form.push_back(0xFF);
        form.push_back(0xFE);
        for (char16_t c : text) {
            form.push_back(uint8_t(c & 0xFF));
            form.push_back(uint8_t(c >> 8));
        }
    } else {
        form.assign(text.begin(), text.end());
    }
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string out(form.size() * 2, u'\0');
    for (size_t j = 0; j < form.size(); ++j) {
        // The key starts over when it is used up. "A" is 0x41, and with the key byte 1F it becomes
        // 0x5E, written as "5E".
        const uint8_t v = form[j] ^ (*key)[j % key->size()];
        out[2 * j] = digits[v >> 4];
        out[2 * j + 1] = digits[v & 15];
    }
    return out;
}

std::optional<std::u16string> TryDecodeHexXor(std::u16string_view text,
                                              std::u16string_view keytext) {
    const auto key = key_bytes(keytext);
    if (!key) return std::nullopt;
    // Rounds up, so an odd last digit gets a byte of its own: "5E7" is read as 5E and 07.
    std::vector<uint8_t> buf((text.size() + 1) / 2);
    for (size_t j = 0; j < buf.size(); ++j) {
        int t = hexval(text[2 * j]);
        if (2 * j + 1 < text.size()) {
            const int lo = hexval(text[2 * j + 1]);
            t = (t < 0 || lo < 0) ? -1 : t * 16 + lo;
        }
        if (t < 0) return std::nullopt;
        buf[j] = uint8_t(t ^ (*key)[j % key->size()]);
    }
    std::u16string out;
    if (buf.size() >= 2 && buf[0] == 0xFF && buf[1] == 0xFE) {
        if (buf.size() % 2) return std::nullopt;
        // The size is even and at least 2 here, so the subtraction cannot wrap.
        out.reserve(buf.size() / 2 - 1);
        for (size_t i = 2; i < buf.size(); i += 2) out += char16_t(buf[i] | (buf[i + 1] << 8));
        // Applies the encoder's rule: a surrogate without its partner makes the whole text
        // invalid.
        for (size_t i = 0; i < out.size(); ++i) {
            if (high(out[i]) && i + 1 < out.size() && low(out[i + 1]))
                ++i;
            else if (high(out[i]) || low(out[i]))
                return std::nullopt;
        }
        return out;
    }
    out.reserve(buf.size());
    for (uint8_t b : buf) {
        const int c = velkorn::cp1252_to_unicode(b);
        // A negative result means the byte has no character, and the whole decoding fails rather
        // than dropping it.
        if (c < 0) return std::nullopt;
        out += char16_t(c);
    }
    return out;
}

}  // namespace kvq
