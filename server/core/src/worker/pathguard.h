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

#include <sys/stat.h>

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

    // A regular file opened for reading, its status and its name: the
    // kernel's resolved path of the file at the moment it was opened (what
    // resolve_path gives for the path it was opened by).  Checking the name
    // and reading through the same descriptor leaves no moment in which
    // the file checked and the file read could be told apart.
    struct OpenedFile {
        int fd = -1;
        struct stat st {};
        std::string path;  // the path it was opened by
        std::string name;  // the resolved path of the open file
        OpenedFile() = default;
        OpenedFile(OpenedFile&& o) noexcept;
        OpenedFile& operator=(OpenedFile&& o) noexcept;
        OpenedFile(const OpenedFile&) = delete;
        OpenedFile& operator=(const OpenedFile&) = delete;
        ~OpenedFile() { close(); }
        void close();
    };

    // Opens `path` (symbolic links followed, as any open).  Nothing is held
    // (`fd` -1) when it cannot be opened (`err` then tells why), is no
    // regular file, or has no name (removed meanwhile, or no /proc).
    void open_regular(const std::string& path, OpenedFile& out, int& err);

    // Whether resolved path `path` lies below `folder` as written: by the
    // text where the folder is itself resolved, else by the folder's
    // resolution kept for the process while the folder still reaches the
    // same directory (a stat and an lstat instead of a resolution per use).
    // Unknown when the folder does not exist in the plain absolute form
    // resolve_existing takes: the caller resolves it its own way.
    enum class Held { Inside, Outside, Unknown };
    Held inside_kept(const std::string& path, const std::string& folder);

    // Forgets the kept resolutions (tests).
    void forget_kept_folders();

}  // namespace )
