/*
 * Checks the strict parsing of decimal ids and the splitting of id lists, both from tables or
 * literals without shared state. An id is accepted only from 1 up to the largest signed 64-bit
 * number, and each refusal must name its own fault.
 */
#include <gtest/gtest.h>

#include <string>

#include "worker/idtext.h"

namespace {

using kvq::IdFault;

struct Case {
    // The value is compared only when the fault is ok; elsewhere the 0 is a filler.
    const char* text;
    long long value;
    IdFault fault;
};

TEST(IdText, WholeNumbersFromOneToTheColumnsBound) {
    // Spaces and tabs around the digits are dropped, but a newline is not. A minus sign needs
    // digits after it, and -0 counts as zero, not as negative.
    const Case cases[] = {
        {"7", 7, IdFault::ok},
        {" 12\t", 12, IdFault::ok},
        {"007", 7, IdFault::ok},
        {"9223372036854775807", 9223372036854775807LL, IdFault::ok},
        {"9223372036854775808", 0, IdFault::too_large},
        {"99999999999999999999999999", 0, IdFault::too_large},
        {"", 0, IdFault::empty},
        {"   ", 0, IdFault::empty},
        {"0", 0, IdFault::zero},
        {"-0", 0, IdFault::zero},
        {"-5", 0, IdFault::negative},
        {"-99999999999999999999", 0, IdFault::negative},
        {"+5", 0, IdFault::not_decimal},
        {"-", 0, IdFault::not_decimal},
        {"1_000", 0, IdFault::not_decimal},
        {"1.0", 0, IdFault::not_decimal},
        {"1e3", 0, IdFault::not_decimal},
        {"0x10", 0, IdFault::not_decimal},
        {"1 2", 0, IdFault::not_decimal},
        {"\xd9\xa3", 0, IdFault::not_decimal},  // ARABIC-INDIC DIGIT THREE: int() takes it, no id
        {"12\n", 0, IdFault::not_decimal},
        {"Akte-7", 0, IdFault::not_decimal},
    };
    for (const Case& c : cases) {
        kvq::ParsedId id = kvq::parse_id(c.text);
        EXPECT_EQ(id.fault, c.fault) << '"' << c.text << '"';
        EXPECT_EQ(bool(id), c.fault == IdFault::ok) << c.text;
        if (c.fault == IdFault::ok) {
            EXPECT_EQ(id.value, c.value) << c.text;
        }
    }
}

TEST(IdText, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(kvq::split_at("", ';'), V{""});
    // n separators give n + 1 pieces, so ",," gives three empty ones. The outer parentheses keep
    // the macro from splitting the braced list at its commas.
    EXPECT_EQ(kvq::split_at("1,2,3", ','), (V{"1", "2", "3"}));
    EXPECT_EQ(kvq::split_at("1,10,11;", ';'), (V{"1,10,11", ""}));
    EXPECT_EQ(kvq::split_at(",,", ','), (V{"", "", ""}));
}

}  // namespace
