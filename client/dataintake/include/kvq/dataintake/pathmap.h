// Where the Windows paths of job files and stored documents lie on this
// machine.  pathmap.ini in the program's folder, section "PathMap", maps a
// Windows prefix (a drive "C:" or a share "\\server\share") to a local
// folder:
//
//     [PathMap]
//     C:=/srv/scans
//     \\fileserver\archiv=/mnt/archiv
//
// The rest of the path follows with "\" read as "/", each component looked
// up exactly, then without regard to case.  Local paths stay as they are
// when they lie in a mapped folder; a path under no mapped prefix or folder
// names no file, nor does one that a symbolic link leads out of its folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvq::intake {

class PathMap {
public:
    PathMap() = default;
    // The map of `<folder>/pathmap.ini`; empty without that file.
    static PathMap Load(const std::string& folder);

    void Add(std::u16string prefix, std::string folder);
    // The local path of a path as a job or the database holds it; empty when
    // it names no local file.  Components that do not exist are kept as
    // written, so the result then names no file either.  Only paths inside
    // a mapped folder are named: a local path elsewhere, or one that leaves
    // its folder through a symbolic link, gives an empty result.
    std::string Resolve(std::u16string_view path) const;

private:
    std::vector<std::pair<std::u16string, std::string>> entries_;  // prefix with "/", folder
};

}  // namespace kvq::intake
