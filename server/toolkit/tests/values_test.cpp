// int() conversions and log texts of vk/values.h, against what Python does.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "vk/values.h"

namespace py = pybind11;

namespace {

// The text is Python source, so a str case carries its own quotes: "' 12 '" gives a str and "7" an
// int.
py::object py_eval(const char* expr) { return py::eval(expr); }

// repr instead of str keeps types apart in the comparison: the text '12' keeps its quotes, and
// True does not read as 1.
std::string shown_as(py::handle v) { return py::repr(v).cast<std::string>(); }

// Each row runs both conversions on one value. Where to_int raises, int_or_none must give None;
// everywhere else the two must agree.
TEST(Values, IntConversionsFollowInt) {
    struct Case {
        const char* value;
        const char* to_int;       // repr of vk::to_int, or the error's type name
        const char* int_or_none;  // repr of vk::int_or_none
    } cases[] = {
        {"7", "7", "7"},
        {"' 12 '", "12", "12"},
        {"True", "1", "1"},
        {"3.9", "3", "3"},
        {"'x'", "ValueError", "None"},
        {"None", "TypeError", "None"},
        {"[1]", "TypeError", "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        py::object v = py_eval(c.value);
        std::string got;
        // A Python error ends up in `got` as its type name, so one column can hold either a result
        // or an expected error.
        try {
            got = shown_as(vk::to_int(v));
        } catch (py::error_already_set& e) {
            got = py::str(e.type().attr("__name__")).cast<std::string>();
        }
        EXPECT_EQ(got, c.to_int);
        EXPECT_EQ(shown_as(vk::int_or_none(v)), c.int_or_none);
    }
    // 10**30 does not fit in 64 bits, so a detour through a C++ integer would fail here. The
    // identity check also rules out an equal copy.
    py::object big = py_eval("10**30");
    EXPECT_TRUE(vk::to_int(big).is(big));  // an exact int is itself
}

// The error's type name, or the repr of what `f` returns.
template <class F>
std::string outcome(F f) {
    try {
        return shown_as(f());
    } catch (py::error_already_set& e) {
        return py::str(e.type().attr("__name__")).cast<std::string>();
    }
}

TEST(Values, WholeNumbersAndNumbersThatMustBeThere) {
    // Idx has no __int__, only __index__, which int() falls back on. It goes into globals()
    // because the cases below are evaluated there.
    py::exec("class Idx:\n    def __index__(self): return 4\n", py::globals());
    struct Case {
        const char* value;
        const char* whole;   // vk::whole_number
        const char* needed;  // vk::to_int with a text for None
    } cases[] = {
        {"7", "7", "7"},
        {"True", "True", "1"},  // an int subclass is itself
        {"' 12 '", "12", "12"},
        {"Idx()", "4", "4"},
        {"3.9", "TypeError", "3"},  // no whole number, though int() cuts it
        {"'x'", "ValueError", "ValueError"},
        {"None", "TypeError", "ValueError"},
        {"[1]", "TypeError", "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        py::object v = py::eval(c.value, py::globals());
        EXPECT_EQ(outcome([&] { return vk::whole_number(v, "no whole number"); }), c.whole);
        // With a text given, None becomes a ValueError instead of the TypeError of the
        // one-argument call, while [1] remains a TypeError.
        EXPECT_EQ(outcome([&] { return vk::to_int(v, "number expected"); }), c.needed);
    }
    // The table compares only type names, so the message is checked here. Without ADD_FAILURE a
    // call that returned normally would pass unnoticed.
    try {
        vk::whole_number(py::float_(1.5), "a document id must be a whole number");
        ADD_FAILURE() << "no TypeError";
    } catch (py::error_already_set& e) {
        EXPECT_EQ(py::str(e.value()).cast<std::string>(), "a document id must be a whole number");
    }
    try {
        vk::to_int(py::none(), "Zahl erwartet, kein Text");
        ADD_FAILURE() << "no ValueError";
    } catch (py::error_already_set& e) {
        EXPECT_EQ(py::str(e.value()).cast<std::string>(), "Zahl erwartet, kein Text");
    }
}

TEST(Values, WholeNumbersOfAsciiDigitsOnly) {
    // what int() takes beyond plain digits, refused in a text; ints pass
    struct Case {
        // Doubled backslashes leave the escape to Python: '302\\n' arrives there as 302 and a line
        // feed.
        const char* value;
        const char* shown;
    } cases[] = {
        {"'302'", "302"},
        {"'007'", "7"},
        {"-1", "-1"},
        {"'302\\n'", "ValueError"},
        {"' 301'", "ValueError"},
        {"'305`'", "ValueError"},
        {"'1e3'", "ValueError"},
        {"'-1'", "ValueError"},
        {"'+1'", "ValueError"},
        {"'1_000'", "ValueError"},
        {"'\\u0663\\u0660\\u0663'", "ValueError"},  // Arabic-Indic 303
        {"'\\uff13'", "ValueError"},                     // a full-width 3
        {"''", "ValueError"},
        {"'9' * 19", "ValueError"},
        {"'9' * 18", "999999999999999999"},
        {"2.0", "TypeError"},
        {"None", "TypeError"},
    };
    // Eighteen nines pass and nineteen do not: 9999999999999999999 exceeds the signed 64-bit
    // maximum of 9223372036854775807. The sign is refused only in a text, so the int -1 passes and
    // '-1' fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        py::object v = py::eval(c.value, py::globals());
        EXPECT_EQ(outcome([&] { return vk::whole_number(v, "no id", vk::Digits::ascii); }), c.shown);
    }
}

TEST(Values, IntOrNoneLetsInterruptsThrough) {
    py::exec(R"(
class Stop:
    def __int__(self): raise KeyboardInterrupt
)",
             py::globals());
    py::object stop = py::eval("Stop()", py::globals());
    // KeyboardInterrupt derives from BaseException, not Exception, so turning it into None like a
    // bad value would swallow the user's interrupt.
    EXPECT_THROW(vk::int_or_none(stop), py::error_already_set);
}

TEST(Values, LogTextEscapesControlsAndKeepsNone) {
    EXPECT_TRUE(vk::log_text(py::none()).is_none());
    std::string shown = py::str(vk::log_text(py::str("a\nb\x1b"))).cast<std::string>();
    // Only the absence of the raw characters is checked, which leaves the form of the escape open.
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.substr(0, 1), "a");
    EXPECT_EQ(py::str(vk::log_text(py::int_(5))).cast<std::string>(), "5");  // any object by str()
    // The cast to std::string encodes as UTF-8, which a lone surrogate cannot survive, so log_text
    // must already have replaced it.
    std::string lone = py::str(vk::log_text(py_eval("'x\\udc80'"))).cast<std::string>();
    EXPECT_EQ(lone.substr(0, 1), "x");  // a lone surrogate is no error
}

TEST(Values, LogTextCutsALongTextUnlessToldNot) {
    const std::string line(20000, 'a');
    const std::string cut = py::str(vk::log_text(py::str(line))).cast<std::string>();
    const std::string whole =
        py::str(vk::log_text(py::str(line + "\n"), vk::Cut::no)).cast<std::string>();
    EXPECT_LT(cut.size(), line.size());
    EXPECT_EQ(whole.substr(0, line.size()), line);
    EXPECT_EQ(whole.find('\n'), std::string::npos);  // escaped all the same
    // The result is longer than the 20000 letters, so the line feed was replaced by something
    // visible and not just dropped.
    EXPECT_GT(whole.size(), line.size());
    EXPECT_TRUE(vk::log_text(py::none(), vk::Cut::no).is_none());
}

}  // namespace
