// Searching a folder for files by a mask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvq {

// Appends folder + "/" + name of every file matching `mask` ("*" and "?",
// letter case ignored) to `list`; with `recurse`, the files of subfolders
// first, depth first (links to folders are not followed).  With
// `checkExtension`, a file must also have the mask's extension exactly (up
// to case).  Folders that cannot be read add nothing.
void FindFilesRecursive(std::vector<std::u16string>& list, std::u16string_view folder,
                        std::u16string_view mask, bool recurse, bool checkExtension);

// Whether `name` matches the file mask, without regard to case; "*.*" and
// "*" match every name.
bool MatchesFileMask(std::u16string_view name, std::u16string_view mask);

// The entry `name` of `folder` (joined with "/"): the exact name when it
// exists, else the first entry whose name is the same without regard to
// case; empty when there is none.  With `filesOnly`, only regular files
// count (links followed).
std::string FindEntryNoCase(const std::string& folder, const std::string& name,
                            bool filesOnly = false);

}  // namespace kvq
