// vk::split / vk::join / vk::lower give what the Python methods give, for
// str, for other objects (their own method or error) and for non-ASCII text.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <string>

#include "vk/text.h"

namespace py = pybind11;

namespace {

// repr of the result, or the name of the error's type.
std::string outcome(const std::function<py::object()>& f) {
    try {
        return py::repr(f()).cast<std::string>();
    } catch (py::error_already_set& e) {
        return py::str(e.type().attr("__name__")).cast<std::string>();
    }
}

TEST(Text, SplitJoinLowerAsPython) {
    struct Case {
        const char* value;  // a Python expression
        const char* sep;
    } cases[] = {
        {"'1;2;;3'", ";"}, {"''", ";"},           {"';'", ";"},
        {"'a b'", " "},    {"'x\\udc80;y'", ";"},  // a lone surrogate splits as any character
        {"b'a;B'", ";"},                           // bytes: its own method
        {"None", ";"},                             // AttributeError as before
        {"'a'", ""},                               // ValueError: empty separator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        py::object v = py::eval(c.value);
        std::string want = outcome([&] { return py::object(v.attr("split")(c.sep)); });
        EXPECT_EQ(outcome([&] { return vk::split(v, c.sep); }), want);
    }
    const char* lowers[] = {"'AbC'", "'ÄÖÜ Straße'", "'İ'", "'ΣΑΣ'", "b'AB'", "None", "''"};
    for (const char* l : lowers) {
        SCOPED_TRACE(l);
        py::object v = py::eval(l);
        std::string want = outcome([&] { return py::object(v.attr("lower")()); });
        EXPECT_EQ(outcome([&] { return vk::lower(v); }), want);
    }
    const char* joins[] = {"['a', 'b']", "('x',)", "[]", "[1]", "iter(['p', 'q'])"};
    for (const char* j : joins) {
        SCOPED_TRACE(j);
        std::string want =
            outcome([&] { return py::object(py::str(";").attr("join")(py::eval(j))); });
        EXPECT_EQ(outcome([&] { return py::object(vk::join(";", py::eval(j))); }), want);
    }
    EXPECT_EQ(vk::ascii_lower("AbÄ-Z"), "abÄ-z");
}

}  // namespace
