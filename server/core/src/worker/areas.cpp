// Storage areas and folder settings of a profile (see areas.h).
#include "worker/areas.h"

#include <vector>

#include "vkproc/storearea.h"
#include "worker/containment.h"
#include "worker/pathguard.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace kvq {

namespace sa = vkp::storearea;

namespace {

// A missing attribute, None, a value that is not a string and an empty string all count as not
// set, so callers have one case to test.
std::optional<std::string> setting(py::handle prof, const char* name) {
    py::object v = py::getattr(prof, name, py::none());
    if (v.is_none() || !PyUnicode_Check(v.ptr())) return std::nullopt;
    std::string s = py::str(v).cast<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// Environment references (%NAME%, $NAME) expanded, "\" as "/".
std::string expand(const std::string& path) {
    // ntpath is used so that %NAME% is expanded on every platform; unknown names stay as written.
    // Slashes are converted afterwards, which also covers backslashes from a variable's value.
    std::string p = py::str(vk::imported("ntpath").attr(VK_NAME("expandvars"))(py::str(path)))
                        .cast<std::string>();
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// Expanded, made absolute and normalised (no "..").
std::string local_abs(const std::string& path) {
    py::object ospath = vk::imported("os").attr(VK_NAME("path"));
    // Works on the text alone: a relative path is joined to the current directory and
    // "/data/a/../b" becomes "/data/b", but symbolic links are not resolved.
    return py::str(ospath.attr(VK_NAME("abspath"))(py::str(expand(path)))).cast<std::string>();
}

}  // namespace

bool in_rs_area(py::handle prof, py::handle path) {
    if (path.is_none() || !PyUnicode_Check(path.ptr())) return false;
    std::optional<std::string> rs = setting(prof, "archive_rs");
    // The setting is passed as stored, without expand(); with no archive_rs the result is false.
    return rs && sa::in_area(py::str(path).cast<std::string>(), *rs);
}

std::optional<std::string> rs_to_nrs(py::handle prof, py::handle path) {
    if (path.is_none() || !PyUnicode_Check(path.ptr())) return std::nullopt;
    std::optional<std::string> rs = setting(prof, "archive_rs"), nrs = setting(prof, "archive_nrs");
    // Both areas must be set, because the path is moved from one to the other.
    if (!rs || !nrs) return std::nullopt;
    return sa::switch_area(py::str(path).cast<std::string>(), *rs, *nrs);
}

bool in_storage(py::handle prof, const std::string& folder) {
    // The storage roots and the check of every other request (containment.h).
    return path_inside(local_abs(folder), area_folders(py::none(), prof, kStorage));
}

std::optional<std::string> profile_folder(py::handle prof, const char* name) {
    std::optional<std::string> v = setting(prof, name);
    if (!v) return std::nullopt;
    // Only expanded, not made absolute: a relative setting stays relative.
    return expand(*v);
}

py::object unset_folder_text(py::handle prof, const char* name) {
    // The text is translated before its placeholders are filled, so the template has to stay the
    // same as the translation key.
    return vk::pformat(
        vk::tr("Im Profil %s ist kein Ordner %s eingestellt."),
        py::make_tuple(py::getattr(prof, VK_NAME("profile"), py::none()), py::str(name)));
}

}  // namespace kvq
