// The folders a request may read, write, remove or serve files in, and the
// one check every such path passes: the profile's storage roots (each root
// of `storages`; `archive_rs` and `archive_nrs` themselves where they are
// roots: in schema 35, or given as absolute paths) and the request's own
// folders (check-out, temporary, preview, spool, template, expiry-package
// and shared file folders).  Stored paths from the database are checked
// the same way as paths from a client, so a row that names a file
// elsewhere reaches nothing.
//
// Rules:
// - paths are expanded as the file system sees them (storage.h) and then
//   resolved (pathguard.h): symbolic links followed, ".." removed;
// - a refused path is logged as a warning (escaped) and never touched; the
//   caller answers with its refusal or error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "worker/handler.h"
#include "worker/pathguard.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    enum Area : unsigned {
        kStorage = 1u << 0,      // the profile's storage roots
        kCheckout = 1u << 1,     // <velkorn-archiv>/checkout
        kTemp = 1u << 2,         // the server's and the profile's `tempdir`
        kPreview = 1u << 3,      // the server's `httppreviewdir`
        kSpool = 1u << 4,        // `clientspooler`, `uncclientspooler`
        kTemplates = 1u << 5,    // `templates`
        kExpired = 1u << 6,      // `expired_dir`
        kFileFolders = 1u << 7,  // the server's `file_folders`
    };

    // The local folders of `areas` for profile object `prof` of server `srv`
    // (unset settings are left out).
    std::vector<std::string> area_folders(py::handle srv, py::handle prof, unsigned areas);

    // Whether the file at local path `path` lies inside `areas` of the
    // request's profile; a refusal is logged with `what` (the request).
    bool local_allowed(const Handler& h, const std::string& path, unsigned areas, const char* what);

    // The same for a stored path (a str as stored: %NAME% references,
    // "\" separators); None or "" is never allowed.
    bool stored_allowed(const Handler& h, py::handle stored, unsigned areas, const char* what);

    // Whether a refusal is logged: `quiet` for a way that is only tried and
    // that leaves a refusal to the way that answers (which logs it).
    enum class Refusal { logged, quiet };

    // stored_allowed for a file that is to be read: the file is opened and
    // the name of the file opened is checked (the folders' resolutions are
    // kept, see inside_kept), so what is read through `out` is what was
    // checked, whatever replaces the path meanwhile.  False (logged as
    // stored_allowed logs, unless `quiet`) when refused; true with `out.fd`
    // -1 when the file could not be opened as a regular file and
    // stored_allowed lets the path pass: the caller takes the path's own way.
    bool open_stored_allowed(const Handler& h, py::handle stored, unsigned areas, const char* what,
                             OpenedFile& out, Refusal refusal = Refusal::logged);

    // Whether the storage root that holds the local path `path` (by its
    // text) is the one that was set up (vk/storageroot.h); logged when not.
    // A path below no root is left to the containment check.
    bool storage_ready_for(const Handler& h, const std::string& path);

    // Every non-empty stored path of document `doc` among `oriloc`, `docloc`,
    // `extloc` and `srcloc` lies in the storage.
    bool document_paths_allowed(const Handler& h, py::handle doc, const char* what);

}  // namespace )
