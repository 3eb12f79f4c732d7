/*
 * Tests how lists of texts are joined into one string and split again. DelimitedText follows the
 * delimiter, quote character and strict flag of the list, while CommaText has fixed rules of its
 * own. Round trips check writer and reader together, and further tables feed the readers text in
 * forms that the writer would not choose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvq/delimited_list.h"

using kvq::DelimitedList;
using Items = std::vector<std::u16string>;

namespace {

struct Case {
    const char* what;
    char16_t quote;
    bool strict;
    // Items go in and must come back unchanged, with text as the exact form between. An item is
    // quoted when it contains the delimiter or the quote character, and quotes inside it are
    // doubled. A single empty item is written as a quoted nothing, because bare empty text already
    // means an empty list; two empty items need no quotes, as the delimiter shows them.
    Items items;
    std::u16string text;
};

// Item lists of the grid configuration (";" strict, quotation mark) and the
// other quote characters the client uses; every row both ways.
const Case kRoundTrip[] = {
    {"two items", u'"', true, {u"a", u"b"}, u"a;b"},
    {"item with delimiter", u'"', true, {u"a", u"b;c"}, u"a;\"b;c\""},
    {"quotation mark alone", u'"', true, {u"\""}, u"\"\"\"\""},
    {"one empty item", u'"', true, {u""}, u"\"\""},
    {"two empty items", u'"', true, {u"", u""}, u";"},
    {"blanks stay bare", u'"', true, {u" a b ", u"c"}, u" a b ;c"},
    {"empty list", u'"', true, {}, u""},
    {"trailing empty item", u'"', true, {u"a", u""}, u"a;"},
    {"inner empty item", u'"', true, {u"a", u"", u"b"}, u"a;;b"},
    {"apostrophe", u'\'', true, {u"it's", u"x;y", u"\"q\""}, u"'it''s';'x;y';\"q\""},
    {"blank quote", u' ', true, {u"a b", u"c"}, u" a  b ;c"},
    {"no quote", 0, true, {u"\"a\"", u"b"}, u"\"a\";b"},
};

}  // namespace

TEST(DelimitedList, WritesAndReadsBack) {
    for (const auto& c : kRoundTrip) {
        DelimitedList l(u';', c.quote, c.strict);
        l.Items = c.items;
        EXPECT_EQ(l.DelimitedText(), c.text) << c.what;
        // A fresh list reads the text, so its items can come from the parser alone.
        DelimitedList r(u';', c.quote, c.strict);
        r.SetDelimitedText(c.text);
        EXPECT_EQ(r.Items, c.items) << c.what;
    }
}

// A closing quote ends the item even without a delimiter after it. With a blank as the quote
// character, " b c;d" opens at the first blank and closes at the second, so c starts a new item,
// whereas a doubled blank inside quotes stands for one blank.
TEST(DelimitedList, ReadsWhatNoWriterMakes) {
    const struct {
        const char* what;
        char16_t quote;
        std::u16string text;
        Items items;
    } cases[] = {
        {"text after the closing quote is an item", u'"', u"\"a\"b;c", {u"a", u"b", u"c"}},
        {"unclosed quote runs to the end", u'"', u"x;\"a;b", {u"x", u"a;b"}},
        {"quote inside an item is plain", u'"', u"a\"b;c", {u"a\"b", u"c"}},
        {"lone delimiter", u'"', u";", {u"", u""}},
        {"blank quote: doubled blank inside", u' ', u"a; b  c ;d", {u"a", u"b c", u"d"}},
        {"blank quote: single blank ends the item", u' ', u" b c;d", {u"b", u"c", u"d"}},
        {"no quote: quotes are text", 0, u"\"a;b\"", {u"\"a", u"b\""}},
    };
    for (const auto& c : cases) {
        DelimitedList l(u';', c.quote, true);
        l.SetDelimitedText(c.text);
        EXPECT_EQ(l.Items, c.items) << c.what;
    }
}

TEST(DelimitedList, CommaTextQuotesBlanksCommasQuotesAndEmptyItems) {
    DelimitedList l(u';', u'\'', true);  // the list's own settings do not count
    l.Items = {u"a b", u"c,d", u"e\"f", u"", u"g", u"tab\there"};
    // Blanks, commas, quotation marks, tabs and empty items call for quotes here; only g stays
    // bare. With the list's own settings the separator would be a semicolon and the quote an
    // apostrophe.
    const std::u16string text = u"\"a b\",\"c,d\",\"e\"\"f\",\"\",g,\"tab\there\"";
    EXPECT_EQ(l.CommaText(), text);
    DelimitedList r;
    r.SetCommaText(text);
    EXPECT_EQ(r.Items, l.Items);
    EXPECT_EQ(r.CommaText(), text);
}

// Blanks separate items just as commas do, but a run of blanks, or blanks beside a comma, make no
// empty item: "  a b ,c" gives three items. Two commas in a row and a comma at the end do make
// one.
TEST(DelimitedList, CommaTextSplitsAtBlanksOutsideQuotes) {
    const struct {
        std::u16string text;
        Items items;
    } cases[] = {
        {u"1,2,3", {u"1", u"2", u"3"}},
        {u"  a b ,c", {u"a", u"b", u"c"}},
        {u"a, b", {u"a", u"b"}},
        {u"a,,b", {u"a", u"", u"b"}},
        {u"a,", {u"a", u""}},
        {u"\"\"", {u""}},
        {u"", {}},
    };
    for (const auto& c : cases) {
        DelimitedList l;
        l.SetCommaText(c.text);
        EXPECT_EQ(l.Items, c.items) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(DelimitedList, IndexOfIgnoresCase) {
    DelimitedList l;
    l.Items = {u"Straße", u"ÄRGER"};
    // Matching ä with Ä needs case folding beyond ASCII. Positions count from 0, and -1 means not
    // found.
    EXPECT_EQ(l.IndexOf(u"ärger"), 1);
    EXPECT_EQ(l.IndexOf(u"x"), -1);
}
