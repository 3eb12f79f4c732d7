#include <gtest/gtest.h>

#include <string>

#include "logtext.h"

namespace {

TEST(LogEscape, HostileTexts) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"admin", "admin"},
        {"M\xc3\xbcller", "M\xc3\xbcller"},  // letters outside ASCII stay
        {"DOMAIN\\user", "DOMAIN\\user"},    // so does the backslash
        {"x\n2026-12-18 00:00:00 INFO forged", "x\\n2026-12-18 00:00:00 INFO forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},                // terminal escapes, DEL
        {"nel\xc2\x85line", "nel\\u0085line"},                   // C1 controls
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},  // Unicode line breaks
        {"bad\xff\xfe", "bad\\xff\\xfe"},                        // not UTF-8
        {"cut\xc3", "cut\\xc3"},                                 // a character cut off
        {"over\xc0\x8a", "over\\xc0\\x8a"},                      // an overlong line feed
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(kvq::log_escape(c.in), c.out) << c.in;
}

TEST(LogValue, LongValuesAreCutOnACharacter) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"123456789", 8, "12345678... (9 Bytes)"},
        {"1234567\xc3\xbc", 8, "1234567... (9 Bytes)"},  // not inside the two bytes of a letter
        {"line\nline\nline", 10, "line\\nline\\n... (14 Bytes)"},  // escaped after the cut
        {std::string(1 << 20, 'x'), 4, "xxxx... (1048576 Bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(kvq::log_value(c.in, c.limit), c.out) << c.in.substr(0, 20);
}

TEST(CutSecrets, SessionIdsAndCredentials) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // the session id goes in every request
        {"<kvqReq><userid typ=\"int\">7</userid><sessionid typ=\"str\">S1</sessionid><x/></kvqReq>",
         "<kvqReq><userid typ=\"int\">7</userid><x/></kvqReq>"},
        {"<kvqReq><sessionid typ=\"none\"/><a/></kvqReq>", "<kvqReq><a/></kvqReq>"},
        {"<a><sessionid>1</sessionid><sessionid>2</sessionid></a>", "<a></a>"},
        // an element of a similar name stays
        {"<a><sessionids>x</sessionids></a>", "<a><sessionids>x</sessionids></a>"},
        // login and password requests: the wire names of password and user data
        {"<kvqReq><_kvqReq__reqtype>reqAuthenticate</_kvqReq__reqtype><parameter "
         "typ=\"str\">admin</parameter>"
         "<_kvqReq__data typ=\"str\">SCRAMBLED</_kvqReq__data></kvqReq>",
         "<kvqReq><_kvqReq__reqtype>reqAuthenticate</_kvqReq__reqtype></kvqReq>"},
        {"<kvqReq><data>old</data><_kvqReq__reqtype>reqSavePassword</_kvqReq__reqtype>"
         "<parameter typ=\"list\"><i>new</i></parameter></kvqReq>",
         "<kvqReq><_kvqReq__reqtype>reqSavePassword</_kvqReq__reqtype></kvqReq>"},
        // directory requests: the parameter carries the bind password
        {"<kvqReq><_kvqReq__reqtype>reqADTree</_kvqReq__reqtype>"
         "<parameter typ=\"str\">ou=x;alice;SCRAMBLED</parameter></kvqReq>",
         "<kvqReq><_kvqReq__reqtype>reqADTree</_kvqReq__reqtype></kvqReq>"},
        {"<kvqReq><_kvqReq__parameter>ou=x;alice;SCRAMBLED</_kvqReq__parameter>"
         "<_kvqReq__reqtype>reqADUser</_kvqReq__reqtype></kvqReq>",
         "<kvqReq><_kvqReq__reqtype>reqADUser</_kvqReq__reqtype></kvqReq>"},
        // user objects of an administration save: the password only
        {"<kvqReq><_kvqReq__reqtype>reqSaveAdmin</_kvqReq__reqtype><_kvqReq__data typ=\"list\">"
         "<item typ=\"VelkornUser\"><name>u</name><password typ=\"str\">SCRAMBLED</password>"
         "<passwords>x</passwords></item></_kvqReq__data></kvqReq>",
         "<kvqReq><_kvqReq__reqtype>reqSaveAdmin</_kvqReq__reqtype><_kvqReq__data typ=\"list\">"
         "<item typ=\"VelkornUser\"><name>u</name><passwords>x</passwords></item></_kvqReq__data>"
         "</kvqReq>"},
        // other requests keep their data
        {"<kvqReq><_kvqReq__reqtype>reqSearch</_kvqReq__reqtype><_kvqReq__data>q</_kvqReq__data></"
         "kvqReq>",
         "<kvqReq><_kvqReq__reqtype>reqSearch</_kvqReq__reqtype><_kvqReq__data>q</_kvqReq__data></"
         "kvqReq>"},
        // no end: nothing after the start can be shown
        {"<kvqReq><sessionid>S1 and the rest", "<kvqReq>"},
        {"<kvqReq><sessionid", "<kvqReq>"},
        {"<kvqReq>reqAuthenticate<_kvqReq__data>pw</_kvqReq__dat", "<kvqReq>reqAuthenticate"},
    };
    for (const auto& c : cases) EXPECT_EQ(kvq::cut_secrets(c.in, 1 << 20), c.out) << c.in;
}

TEST(CutSecrets, DumpsLoseEverySessionIdText) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<kvqReq><sessionid>S1</sessionid><x>1</x></kvqReq>", "<kvqReq><x>1</x></kvqReq>"},
        // damaged element names: cut from the element on
        {"<kvqReq><a>1</a><sessionid x='1'>S1</sessionid></kvqReq>", "<kvqReq><a>1</a></kvqReq>"},
        {"<kvqReq><a>1</a><SessionID>S1</SessionID></kvqReq>", "<kvqReq><a>1</a>"},
        {"<kvqReq><a>1</a><_kvqReq__sessionidx>S1</_kvqReq__sessionidx></kvqReq>", "<kvqReq><a>1</a>"},
        {"<kvqReq><a>1</a><sessionid>S1</sessionidd></kvqReq>", "<kvqReq><a>1</a>"},
        {"<kvqReq><a>1</a><sesionid>S1</sessionid></kvqReq>", "<kvqReq><a>1</a>"},
        {"sessionid=S1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kvq::cut_for_dump(c.in, 1 << 20), c.out) << c.in;
}

TEST(CutSecrets, ShortensFirstOnACharacterBoundary) {
    // the password lies beyond the limit, the request type too: still cut
    std::string login = "<kvqReq><_kvqReq__data>" + std::string(100, 'p') +
                        "</_kvqReq__data>reqAuthenticate</kvqReq>";
    EXPECT_EQ(kvq::cut_secrets(login, 40), "<kvqReq>");
    EXPECT_EQ(kvq::cut_secrets("ab\xc3\xbc", 3), "ab");
    EXPECT_EQ(kvq::frame_for_log("<a>\r\n</a>", 100), "<a>\\r\\n</a>");
    EXPECT_EQ(kvq::frame_for_log("0123456789", 4), "0123...");
}

}  // namespace
