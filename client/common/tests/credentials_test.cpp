/*
 * Pins the scrambled form of credentials in both directions. Text becomes bytes, one per character
 * while every character fits in Latin-1, otherwise UTF-16LE after the mark FF FE. Each byte is
 * then combined by XOR with the next key byte, the key starting over at its end, and written as
 * two hex digits. Encoding throws on input it cannot write, while decoding answers bad input with
 * empty text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kvq/common_methods.h"
#include "kvq/credentials.h"

using namespace kvq;

namespace {

// A 30-digit key whose bytes are 01 02 ... 0F: byte j is scrambled with j mod 15 + 1.
const std::u16string kKey = u"0102030405060708090a0b0c0d0e0f";

}  // namespace

TEST(Credentials, ByteFormAndKeyPositions) {
    const struct {
        const char* what;
        std::u16string plain;
        std::u16string scrambled;
    } cases[] = {
        {"empty", u"", u""},
        {"ASCII", u"ab", u"6060"},
        // 16 bytes: byte 15 takes key byte 0 again, byte 16 key byte 1
        {"key repeats after 15 bytes", u"AAAAAAAAAAAAAAAAA", u"4043424544474649484B4A4D4C4F4E4043"},
        {"Latin-1 in one byte", u"ßä", u"DEE6"},
        {"euro sign: marked UTF-16LE", u"€", u"FEFCAF24"},
        {"surrogate pair", u"\U0001F600", u"FEFC3EDC05D8"},
    };
    // Traced for "ab": 61 xor 01 and 62 xor 02 both give 60, hence 6060. The euro sign becomes FF
    // FE AC 20, and the key bytes 01 to 04 turn that into FEFCAF24.
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeHexXor(c.plain, kKey), c.scrambled) << c.what;
        EXPECT_EQ(DecodeHexXor(c.scrambled, kKey), c.plain) << c.what;
    }
    // U+0080..U+009F stay single bytes and read back through code page 1252
    EXPECT_EQ(EncodeHexXor(u"\u0080\u0099", kKey), u"819B");
    EXPECT_EQ(DecodeHexXor(u"819B", kKey), u"€™");
}

TEST(Credentials, DecodeNeverRaises) {
    const struct {
        const char* what;
        std::u16string scrambled;
        std::u16string key;
        std::u16string plain;
    } cases[] = {
        {"lower-case digits", u"6060", kKey, u"ab"},
        {"lone last digit makes a byte", u"606", kKey, u"a\u0004"},
        {"FF FE then one letter", u"FEFC43", u"0102", u""},  // odd UTF-16 length
        {"FF FE then UTF-16 of one letter", u"FEFC6202", u"0102", u"c"},
        {"non-hex pair", u"60G0", kKey, u""},
        {"empty key", u"6060", u"", u""},
        {"odd key", u"6060", u"012", u""},
        {"non-hex key", u"6060", u"0x", u""},
        {"undefined code page byte 0x81", u"80", u"01", u""},
        {"code page byte 0x80 is the euro sign", u"81", u"01", u"€"},
        {"unpaired surrogate after FF FE", u"FEFC01DA", u"0102", u""},
    };
    // In "606" the lone last digit stands for the byte 06, and 06 xor 02 gives 04. In FEFC01DA the
    // bytes after the mark become 00 D8, a high surrogate without its partner, so the whole text
    // is dropped.
    for (const auto& c : cases) EXPECT_EQ(DecodeHexXor(c.scrambled, c.key), c.plain) << c.what;
}

TEST(Credentials, EncodeRefusesWhatItCannotWrite) {
    EXPECT_THROW(EncodeHexXor(std::u16string(1, char16_t(0xDC00)), kKey), std::invalid_argument);
    EXPECT_THROW(EncodeHexXor(u"a", u"0"), std::invalid_argument);
    try {
        EncodeHexXor(u"secret", u"zz");
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The message may end up in a log, so it must repeat neither the text nor the key.
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("zz"), std::string::npos);
    }
}

TEST(Credentials, GlobalKeyIsThirtyDigits) {
    const std::u16string& k = GlobalKey();
    EXPECT_EQ(k.size(), 30u);
    // The euro sign forces the UTF-16 form: 2 mark bytes and 14 for the seven characters make 16,
    // one more than the 15 key bytes, so the key wraps round here too.
    EXPECT_EQ(DecodeHexXor(EncodeHexXor(u"Grüße €", k), k), u"Grüße €");
}
