// The main of a GoogleTest program whose cases run in one interpreter that
// finds the built modules (VK_MODULE_DIR first on sys.path).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter guard;
    pybind11::module_::import("sys").attr("path").attr("insert")(0, VK_MODULE_DIR);
    return RUN_ALL_TESTS();
}
