// The row writer against what the object writer writes for the same values
// (the expected texts are the object writer's output).
#include "requests/files/rowxml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvq::rowxml::DateTime;
using kvq::rowxml::Value;

TEST(RowXml, MembersAsTheObjectWriterWritesThem) {
    const DateTime when{2026, 1, 2, 3, 4, 5, 0}, micro{987, 11, 30, 23, 59, 1, 450};
    struct Case {
        Value v;
        const char* want;
    } cases[] = {
        {Value::none(), ""},
        {Value::boolean(false), ""},
        {Value::boolean(true), "<m typ=\"bool\">True</m>"},
        {Value::integer(0), "<m typ=\"int\">0</m>"},
        {Value::integer(-9223372036854775807LL - 1), "<m typ=\"int\">-9223372036854775808</m>"},
        {Value::text(""), ""},
        {Value::text("a<b>&\"c\""), "<m typ=\"str\">a&lt;b&gt;&amp;\"c\"</m>"},
        // CR as a reference, tab and LF as they are, other controls removed
        {Value::text("x\r\n\ty\x01\x1f\x7f"), "<m typ=\"str\">x&#13;\n\ty</m>"},
        // everything above U+007F as a decimal reference, C1 controls too
        {Value::text("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x85"),
         "<m typ=\"str\">&#252;&#8364;&#128512;&#133;</m>"},
        {Value::datetime(when), "<m typ=\"datetime\">2026-01-02 03:04:05</m>"},
        {Value::datetime(micro), "<m typ=\"datetime\">0987-11-30 23:59:01.000450</m>"},
        {Value::date(when), "<m typ=\"date\">2026-01-02</m>"},
    };
    for (const Case& c : cases) {
        std::string out = "<";
        EXPECT_TRUE(kvq::rowxml::member(out, "m", c.v));
        EXPECT_EQ(out, std::string("<") + c.want) << c.want;
    }
}

TEST(RowXml, TextThatIsNotUtf8IsRefusedAndWritesNothing) {
    for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        std::string out = "kept";
        EXPECT_FALSE(kvq::rowxml::member(out, "m", Value::text(bad))) << bad;
        EXPECT_EQ(out, "kept");
    }
}

TEST(RowXml, IntegerDictionaryInItsOrderOrNothing) {
    std::string out;
    kvq::rowxml::int_dict(out, "states", {});
    EXPECT_EQ(out, "");
    kvq::rowxml::int_dict(out, "states", {{1, 0}, {0, 11}});
    EXPECT_EQ(out,
              "<states typ=\"dict\"><item typ=\"int\" tagtyp=\"int\" name=\"1\">0</item>"
              "<item typ=\"int\" tagtyp=\"int\" name=\"0\">11</item></states>");
}

}  // namespace
