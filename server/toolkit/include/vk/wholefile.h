// Files handed to other programs (resubmission end files, job, template and
// command files) appear whole or not at all: the bytes go into a hidden
// temporary file in the target's folder (".<name>.<random>.tmp", so that a
// program watching the folder for its pattern never sees it), are flushed
// to disk and only then get the target's name.  A failure removes the
// temporary file and leaves the folder as it was.
//
// Pure C++ without Python; callers release the GIL around it.
#pragma once

#include <string>
#include <string_view>

namespace vk {

enum class WholeFile {
    Replace,    // an existing file of that name is replaced
    Exclusive,  // an existing file of that name is kept: the call fails with EEXIST
};

// Writes `bytes` to `path` as described above, with `mode` less the umask
// (a replaced file keeps its own mode).  0 on success, else the errno of the
// step that failed (EEXIST for an Exclusive target that exists).
int write_whole_file(const std::string& path, std::string_view bytes,
                     WholeFile how = WholeFile::Replace, unsigned mode = 0666);

}  // namespace vk
