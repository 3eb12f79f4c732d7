/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, formats integers, compares and searches
 * without regard to case, and fetches translated messages. Hand-written loops do the strict
 * conversions, while ICU does the lenient decoding and the case mapping, with a second call where
 * the first buffer is too small. A translation travels from UTF-16 to UTF-8, through gettext and
 * back to UTF-16. The only state kept between calls is the one-time binding of the message domain.
 */
#include "kvq/text.h"

#include <libintl.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <mutex>
#include <vector>

#include "velkorn/globalkey.h"

#ifndef KVQ_LOCALE_DIR
#define KVQ_LOCALE_DIR "/usr/local/share/locale"
#endif

namespace kvq {

namespace {

// The result carries no length and need not end in a null, so callers pass the size of the view
// along with it.
const UChar* uc(std::u16string_view s) { return reinterpret_cast<const UChar*>(s.data()); }

// Folding can lengthen text (one sharp s becomes "ss"), hence the 8 spare units. If they are not
// enough, ICU returns the needed length in n and the second call uses exactly that size. On
// failure the text comes back unfolded.
std::u16string fold(std::u16string_view s) {
    if (s.empty()) return {};
    UErrorCode err = U_ZERO_ERROR;
    std::u16string out(s.size() + 8, u'\0');
    int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), uc(s),
                              int32_t(s.size()), U_FOLD_CASE_DEFAULT, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        err = U_ZERO_ERROR;
        out.assign(size_t(n), u'\0');
        n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), n, uc(s), int32_t(s.size()),
                          U_FOLD_CASE_DEFAULT, &err);
    }
    if (U_FAILURE(err)) return std::u16string(s);
    out.resize(size_t(n));
    return out;
}

}  // namespace

std::optional<std::u16string> TryUtf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    while (i < n) {
        uint32_t c = p[i];
        int extra;
        uint32_t min;
        if (c < 0x80) {
            extra = 0;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F;
            extra = 1;
            // min is the smallest code point that needs this sequence length. The bytes C0 80
            // decode to 0, which is below 0x80, so the overlong form is refused further down.
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F;
            extra = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07;
            extra = 3;
            min = 0x10000;
        } else
            return std::nullopt;
        // The last continuation byte sits at i + extra and must lie inside the text. For E2 82
        // alone, 0 + 2 >= 2 refuses it before the loop could read past the end.
        if (i + size_t(extra) >= n && extra) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            uint32_t b = p[i + size_t(k)];
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give D83D and the lower ten,
            // 0x200, give DE00.
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        i += size_t(extra) + 1;
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    // Well-formed text takes the strict path; ICU is needed only for malformed input, where it
    // puts U+FFFD in place of bad sequences.
    if (auto strict = TryUtf8ToUtf16(text)) return *strict;
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8WithSub(nullptr, 0, &n, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &err);
    std::u16string out(size_t(n), u'\0');
    // The sizing call with no buffer reports an overflow by design. The code has to be cleared,
    // because ICU functions return at once when they are handed a failure.
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), n, nullptr, text.data(),
                         int32_t(text.size()), 0xFFFD, nullptr, &err);
    return U_FAILURE(err) ? std::u16string() : out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split in TryUtf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i consumes the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so U+FFFD is written
            // instead.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string AnsiToUtf16(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        const int c = velkorn::cp1252_to_unicode(b);
        // A negative result means the table has no character for the byte. It then keeps its own
        // number, so the output has one unit per input byte.
        out[i] = c < 0 ? char16_t(b) : char16_t(c);
    }
    return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        int b = velkorn::unicode_to_cp1252(c);
        // Windows-1252 leaves these five values undefined. They pass through as bytes, the
        // counterpart of the fallback in AnsiToUtf16.
        if (b < 0 && (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D)) b = c;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            ++i;  // one '?' for the whole character
        out.push_back(b < 0 ? '?' : char(b));
    }
    return out;
}

std::u16string IntToStr(long long v, int width) {
    std::u16string s;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // does not fit the signed type.
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        s.insert(s.begin(), char16_t(u'0' + u % 10));
        u /= 10;
    } while (u);
    // width counts digits without the sign, which is added afterwards: -5 with width 3 becomes
    // "-005".
    if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), u'0');
    if (v < 0) s.insert(s.begin(), u'-');
    return s;
}

std::u16string AsciiLower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return out;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
    UErrorCode err = U_ZERO_ERROR;
    // An ICU error counts as "not the same", even if the comparison returned 0.
    return u_strCaseCompare(uc(a), int32_t(a.size()), uc(b), int32_t(b.size()), U_FOLD_CASE_DEFAULT,
                            &err) == 0 &&
           U_SUCCESS(err);
}

bool ContainsText(std::u16string_view in, std::u16string_view text) {
    // find() would report an empty text at position 0, so without this test it would be contained
    // in everything.
    if (text.empty()) return false;
    return fold(in).find(fold(text)) != std::u16string::npos;
}

std::u16string LowerCase(std::u16string_view text) {
    if (text.empty()) return {};
    UErrorCode err = U_ZERO_ERROR;
    std::u16string out(text.size() + 8, u'\0');
    // Same grow-and-retry scheme as in fold(), with the unchanged text as the result on failure.
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), uc(text),
                             int32_t(text.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        err = U_ZERO_ERROR;
        out.assign(size_t(n), u'\0');
        n = u_strToLower(reinterpret_cast<UChar*>(out.data()), n, uc(text), int32_t(text.size()),
                         "", &err);
    }
    if (U_FAILURE(err)) return std::u16string(text);
    out.resize(size_t(n));
    return out;
}

std::u16string TranslateShared(std::u16string_view msgid) {
    static constexpr const char* kDomain = "Shared36";
    static std::once_flag once;
    // Concurrent first callers wait here until both bindings are done, so no lookup runs before
    // the codeset is set. UTF-8 is what the conversion of the result below expects.
    std::call_once(once, [] {
        bindtextdomain(kDomain, KVQ_LOCALE_DIR);
        bind_textdomain_codeset(kDomain, "UTF-8");
    });
    const std::string id = Utf16ToUtf8(msgid);
    // dgettext returns the id itself when there is no translation, so an untranslated message
    // shows its own text.
    return Utf8ToUtf16(dgettext(kDomain, id.c_str()));
}

}  // namespace kvq
