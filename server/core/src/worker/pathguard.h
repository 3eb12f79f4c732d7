// Containment of file paths: whether a path, once resolved, lies inside one
// of a set of folders.  Pure C++ (no interpreter), so that the rule is one
// and can be tested on its own.
//
// Rules:
// - a path is resolved as the kernel would open it: made absolute against
//   the working folder, symbolic links of its existing part followed,
//   "." and ".." of that part removed; a part that does not exist yet may
//   not hold ".." (it could not be resolved, and would climb once created);
// - folders are resolved the same way (a folder may not exist yet);
// - "inside" means below a folder by whole components: /store2/x is not
//   inside /store; the folder itself is not inside itself (no request
//   reads, writes or removes a storage root as a file);
// - comparison is byte for byte: on this system names differ by case;
// - an empty path, an empty folder, or one that cannot be resolved is never
//   inside anything.
#pragma once

#include <string>
#include <vector>

namespace kvq __attribute__((visibility("hidden"))) {

    // `path` resolved as above; empty when it cannot be resolved.
    std::string resolve_path(const std::string& path);

    // Whether `path` lies inside one of `folders` (both resolved here).
    bool path_inside(const std::string& path, const std::vector<std::string>& folders);

    // `path` resolved in one step when it is absolute in its plain form (no
    // empty, "." or ".." component, no "/" at its end) and exists: then it
    // is what resolve_path gives.  Empty otherwise (the caller takes the
    // general way).
    std::string resolve_existing(const std::string& path);

    // Whether resolved path `path` lies below resolved folder `root` (an
    // empty one holds nothing).
    bool inside_root(const std::string& path, const std::string& root);

}  // namespace )
