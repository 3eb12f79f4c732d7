// Storage areas and folder settings of a profile (see areas.h).
#include "areas.h"

#include <vector>

#include "../../proc/src/storearea.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace kvq {

namespace sa = vkp::storearea;

namespace {

// A missing attribute, None, a value that is not text and an empty text all give nullopt, so
// callers have one case to test.
std::optional<std::string> setting(py::handle prof, const char* name) {
    py::object v = py::getattr(prof, name, py::none());
    if (v.is_none() || !PyUnicode_Check(v.ptr())) return std::nullopt;
    std::string s = py::str(v).cast<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// Environment references (%NAME%, $NAME) expanded, "\" as "/".
std::string expand(const std::string& path) {
    // ntpath's expandvars takes both %NAME% and $NAME on every platform; an unknown name stays as
    // written.
    std::string p =
        py::str(vk::imported("ntpath").attr("expandvars")(py::str(path))).cast<std::string>();
    // Done after the expansion, so backslashes that come from a variable's value are turned too.
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// Expanded, made absolute and normalised (no "..").
std::string local_abs(const std::string& path) {
    py::object ospath = vk::imported("os").attr("path");
    // Expansion comes first: abspath would take a leading "%ROOT%" for a relative name and put the
    // working directory before it.
    return py::str(ospath.attr("abspath")(py::str(expand(path)))).cast<std::string>();
}

}  // namespace

bool in_rs_area(py::handle prof, py::handle path) {
    if (path.is_none() || !PyUnicode_Check(path.ptr())) return false;
    std::optional<std::string> rs = setting(prof, "archive_rs");
    return rs && sa::in_area(py::str(path).cast<std::string>(), *rs);
}

std::optional<std::string> rs_to_nrs(py::handle prof, py::handle path) {
    if (path.is_none() || !PyUnicode_Check(path.ptr())) return std::nullopt;
    std::optional<std::string> rs = setting(prof, "archive_rs"), nrs = setting(prof, "archive_nrs");
    if (!rs || !nrs) return std::nullopt;
    return sa::switch_area(py::str(path).cast<std::string>(), *rs, *nrs);
}

bool in_storage(py::handle prof, const std::string& folder) {
    std::vector<std::string> roots;
    py::object version = py::getattr(prof, "version", py::none());
    // Compared as text, so 35 and "35" count alike; a profile without a version takes the older
    // branch with its two archive settings.
    bool schema36 = !version.is_none() && py::str(version).cast<std::string>() != "35" &&
                    py::str(version).cast<std::string>() != "3" &&
                    py::str(version).cast<std::string>() != "3.0";
    if (schema36) {
        py::object storages = py::getattr(prof, "storages", py::none());
        if (!storages.is_none())
            for (py::handle r : storages)
                if (!r.is_none()) roots.push_back(py::str(r).cast<std::string>());
    } else {
        for (const char* name : {"archive_rs", "archive_nrs"})
            if (std::optional<std::string> r = setting(prof, name)) roots.push_back(*r);
    }
    // Both sides are normalised before the comparison: "/srv/a/../b" becomes "/srv/b" and so does
    // not count as below "/srv/a".
    const std::string at = local_abs(folder);
    for (const std::string& r : roots)
        if (!r.empty() && sa::below(at, local_abs(r))) return true;
    return false;
}

std::optional<std::string> profile_folder(py::handle prof, const char* name) {
    std::optional<std::string> v = setting(prof, name);
    if (!v) return std::nullopt;
    // Unlike local_abs, this leaves a relative folder relative and keeps any "..".
    return expand(*v);
}

py::object unset_folder_text(py::handle prof, const char* name) {
    // The text is translated before the names are filled in, so the lookup sees the constant
    // wording.
    return vk::pformat(vk::tr("Im Profil %s ist kein Ordner %s eingestellt."),
                       py::make_tuple(py::getattr(prof, "profile", py::none()), py::str(name)));
}

}  // namespace kvq
