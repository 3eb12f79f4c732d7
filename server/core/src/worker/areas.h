// Storage areas and folder settings of a profile, for the request handlers.
//
// Rules:
// - Whether a stored path lies in the revision-safe area, and its place in
//   the other area, follow one rule (vkproc/storearea.h): whole path
//   components of `archive_rs`/`archive_nrs`, without regard to case.
// - A folder a request creates for a document file lies below one of the
//   profile's storage roots (`storages` in schema 36, the area roots in
//   schema 35), after expansion and made absolute; anything else is refused.
// - A folder setting a request writes into (`uncclientspooler`, `queue`,
//   `templates`, ...) must be set: without it the request names the setting
//   in its error answer and writes nothing (never a file below "/" or the
//   working folder).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // True when stored path `path` lies in the revision-safe area of profile
    // object `prof` (false for none, an empty path or a profile without
    // `archive_rs`).
    bool in_rs_area(py::handle prof, py::handle path);

    // Stored path `path` of the revision-safe area moved into the other one;
    // no value when it does not lie in the revision-safe area or the profile
    // has no `archive_nrs`.
    std::optional<std::string> rs_to_nrs(py::handle prof, py::handle path);

    // True when folder `folder` (a stored or local path) lies below one of
    // the storage roots of profile object `prof`.
    bool in_storage(py::handle prof, const std::string& folder);

    // The folder of setting `name` of profile object `prof`, expanded; no
    // value when the profile leaves it unset or empty.
    std::optional<std::string> profile_folder(py::handle prof, const char* name);

    // The error text of an unset folder setting: names the setting and the
    // profile.
    py::object unset_folder_text(py::handle prof, const char* name);

}  // namespace )
