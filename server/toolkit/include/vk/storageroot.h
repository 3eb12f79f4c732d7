// The marker file of a storage root.
//
// Rules:
// - a storage root is written to only when it is the folder that was set
//   up: it exists and holds the marker file ".velkorn-storage", which the
//   run command writes when it makes its demo storage and the administrator
//   when he sets up a root (docs/administration.md);
// - a root without it (the bare mount point of an unmounted file system, a
//   folder removed or made anew by hand) gets nothing: no folder, no file;
//   the server never creates the marker nor a root itself.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vk __attribute__((visibility("hidden"))) {

    inline constexpr const char* kStorageMarker = ".velkorn-storage";

    // Whether `root` (a local path as the file system sees it) is a folder
    // with the marker file.
    inline bool storage_root_ready(const std::string& root) {
        struct stat st {};
        if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const std::string marker = root + (root.back() == '/' ? "" : "/") + kStorageMarker;
        return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

}  // namespace )
