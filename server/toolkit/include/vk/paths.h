// Environment references in stored paths, expanded the way the clients'
// path rules expand them (%NAME%, $NAME, ${NAME}; '...' quotes, %% and $$).
//
// Rules:
// - the result is exactly that of the standard library's ntpath.expandvars
//   for the same text, with the names looked up in os.environ (so a change
//   made there by Python code is seen at once); unknown names stay as
//   written;
// - a text without '%' and '$' comes back as it is, without any Python call;
// - anything that is no plain str (bytes, path objects, str subclasses, a
//   text without UTF-8 form) is handed to ntpath.expandvars itself.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // ntpath.expandvars(path).  Call with the GIL held.
    py::object expandvars(py::handle path);

    // The value of a name: none for an unknown name; no answer at all when
    // the value cannot be given as UTF-8 (the caller then asks Python).
    using EnvLookup = std::function<std::optional<std::optional<std::string>>(std::string_view)>;

    // The expansion of the UTF-8 text `path` with names looked up through
    // `lookup` (plain C++); nullopt when a lookup gave no answer.
    std::optional<std::string> expand_text(std::string_view path, const EnvLookup& lookup);

}  // namespace )
