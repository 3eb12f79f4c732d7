// int() conversions and log texts of vk/values.h, against what Python does.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "vk/values.h"

namespace py = pybind11;

namespace {

py::object py_eval(const char* expr) { return py::eval(expr); }

std::string shown_as(py::handle v) { return py::repr(v).cast<std::string>(); }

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
        try {
            got = shown_as(vk::to_int(v));
        } catch (py::error_already_set& e) {
            got = py::str(e.type().attr("__name__")).cast<std::string>();
        }
        EXPECT_EQ(got, c.to_int);
        EXPECT_EQ(shown_as(vk::int_or_none(v)), c.int_or_none);
    }
    py::object big = py_eval("10**30");
    EXPECT_TRUE(vk::to_int(big).is(big));  // an exact int is itself
}

TEST(Values, IntOrNoneLetsInterruptsThrough) {
    py::exec(R"(
class Stop:
    def __int__(self): raise KeyboardInterrupt
)",
             py::globals());
    py::object stop = py::eval("Stop()", py::globals());
    EXPECT_THROW(vk::int_or_none(stop), py::error_already_set);
}

TEST(Values, LogTextEscapesControlsAndKeepsNone) {
    EXPECT_TRUE(vk::log_text(py::none()).is_none());
    std::string shown = py::str(vk::log_text(py::str("a\nb\x1b"))).cast<std::string>();
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.substr(0, 1), "a");
    EXPECT_EQ(py::str(vk::log_text(py::int_(5))).cast<std::string>(), "5");  // any object by str()
    std::string lone = py::str(vk::log_text(py_eval("'x\\udc80'"))).cast<std::string>();
    EXPECT_EQ(lone.substr(0, 1), "x");  // a lone surrogate is no error
}

}  // namespace
