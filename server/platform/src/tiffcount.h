// Page count of a TIFF file with libtiff: the number of image directories.
// Shared by the in-process reader module and the page-count program.
#pragma once

#include <string>

namespace vkplat {

struct TiffCount {
    bool ok = false;
    int pages = 0;
    std::string error;  // libtiff's message when !ok
};

// Opens `path` read-only and counts its image directories; a file that
// libtiff cannot open, or whose first directory it cannot read, fails.
TiffCount count_tiff_pages(const std::string& path);

}  // namespace vkplat
