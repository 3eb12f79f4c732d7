// The texts of a load: cleaning the document's texts and reading the dates
// of grid cells.
#pragma once

#include <string>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // A full text (`full`: tab, line feed and carriage return stay) or a
    // short text (carriage return goes as well) with form feeds as line
    // feeds and control characters dropped.
    py::object cleaned(py::handle text, bool full);

    // "d.m.yyyy" (day and month with one or two digits) as "yyyy-mm-dd";
    // empty when the text is no such date.
    std::string iso_of_german(const std::string& s);

    // Whether the text is a date "yyyy-mm-dd" by its form.
    bool is_iso(const std::string& s);

}  // namespace )
