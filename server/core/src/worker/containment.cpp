// The folders a request may touch, and the one check of every path against
// them (see containment.h).
#include "worker/containment.h"

#include <cerrno>

#include "core.h"
#include "worker/pathguard.h"
#include "worker/storedpath.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/storageroot.h"
#include "vk/text.h"
#include "vk/setting.h"

namespace kvq {

namespace {

bool unset(py::handle v) { return v.is_none() || !vk::truthy(v); }

// A folder of an area as its setting gives it: expanded, with "/"; `lookup`
// when, like a stored path, a name that does not exist as written is looked
// up without regard to case (local_of) before it is resolved.
struct Folder {
    std::string text;
    bool lookup = true;
};

void add_setting(std::vector<Folder>& out, py::handle owner, py::handle name) {
    py::object v = py::getattr(owner, name, py::none());
    if (unset(v)) return;
    out.push_back({expanded(py::str(v))});
}

// Schema 35 keeps its two areas as roots of their own.
bool areas_are_roots(py::handle prof) {
    py::object v = py::getattr(prof, VK_NAME("version"), py::none());
    if (v.is_none()) return false;
    std::string s = py::str(v).cast<std::string>();
    return s == "3" || s == "35" || s == "3.0";
}

// The folders of `areas`, in their order, before the file system is asked.
std::vector<Folder> folder_texts(py::handle srv, py::handle prof, unsigned areas) {
    std::vector<Folder> out;
    if (areas & kStorage) {
        py::object roots = py::getattr(prof, VK_NAME("storages"), py::none());
        if (!unset(roots))
            for (py::handle r : roots)
                if (!unset(r)) out.push_back({expanded(py::str(r))});
        const bool own = areas_are_roots(prof);
        for (py::handle name : {VK_NAME("archive_rs"), VK_NAME("archive_nrs")}) {
            py::object v = py::getattr(prof, name, py::none());
            if (unset(v)) continue;
            // The look-up keeps a path absolute or relative as it is.
            std::string p = expanded(py::str(v));
            if (own || (!p.empty() && p[0] == '/')) out.push_back({std::move(p)});
        }
    }
    if (areas & kCheckout) {
        // where check-out copies are made (filereq.cpp): the installation
        // folder, else the server's own
        py::object base = vk::install_folder(py::none());
        if (base.is_none() || !vk::truthy(base)) base = vk::server(srv).kvqpath();
        out.push_back({expanded(base) + "/checkout", false});
    }
    if (areas & kTemp) {
        add_setting(out, srv, vk::setting_name(vk::settings::tempdir));
        // not a setting: the profile's own temp folder of the same name
        add_setting(out, prof, VK_NAME("tempdir"));
    }
    if (areas & kPreview) add_setting(out, srv, vk::setting_name(vk::settings::httppreviewdir));
    if (areas & kSpool) {
        add_setting(out, prof, VK_NAME("clientspooler"));
        add_setting(out, prof, VK_NAME("uncclientspooler"));
    }
    if (areas & kTemplates) add_setting(out, prof, VK_NAME("templates"));
    if (areas & kExpired) add_setting(out, prof, VK_NAME("expired_dir"));
    if (areas & kFileFolders) {
        py::object v = vk::setting(srv, vk::settings::file_folders);
        if (!unset(v)) {
            py::object items = py::isinstance<py::str>(v) ? vk::split(v, ";") : v;
            for (py::handle f : items) {
                py::object s = py::str(f).attr(VK_NAME("strip"))();
                if (vk::truthy(s)) out.push_back({expanded(s)});
            }
        }
    }
    return out;
}

}  // namespace

bool storage_ready_for(const Handler& h, const std::string& path) {
    py::object prof = vk::server(h.srv).con().attr(VK_NAME("connections"))[h.profile];
    for (const Folder& f : folder_texts(h.srv, prof, kStorage)) {
        std::string root = f.text;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root.empty() || path.compare(0, root.size() + 1, root + "/") != 0) continue;
        if (vk::storage_root_ready(root)) return true;
        h.log.error(
            "%s Die Ablage %s ist nicht eingehängt oder nicht eingerichtet (ohne die Datei %s), es "
            "wird "
            "nichts darin geschrieben",
            h.name, root, vk::kStorageMarker);
        return false;
    }
    return true;
}

namespace {

// Whether resolved path `p` lies below one of `folders` that exist as
// written (or need no look-up); the others are left in `pending`.  Runs
// without the GIL.
bool inside_existing(const std::string& p, const std::vector<Folder>& folders,
                     std::vector<std::size_t>& pending) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const Folder& f = folders[i];
        std::string root = resolve_existing(f.text);
        if (root.empty()) {
            if (f.lookup) {
                pending.push_back(i);
                continue;
            }
            root = resolve_path(f.text);
        }
        if (inside_root(p, root)) return true;
    }
    return false;
}

// The one check: `text` is an expanded path, `stored` when it still takes
// the look-up of a stored path.  The answer is that of
// path_inside(local_of(text), area_folders(...)); a path and folders that
// exist as written are resolved by the kernel in one step each, without
// the look-up's own stat and folder listings, and the folders are compared
// only until one holds the path.
bool allowed(const Handler& h, const std::string& text, bool stored, unsigned areas,
             const char* what, Refusal refusal = Refusal::logged) {
    py::object prof = vk::server(h.srv).con().attr(VK_NAME("connections"))[h.profile];
    const std::vector<Folder> folders = folder_texts(h.srv, prof, areas);
    std::string local = text, p;
    std::vector<std::size_t> pending;
    bool ok = false;
    {
        py::gil_scoped_release nogil;
        p = resolve_existing(text);
        if (p.empty() && !stored) p = resolve_path(text);
        if (!p.empty()) ok = inside_existing(p, folders, pending);
    }
    if (!ok && p.empty() && stored) {
        // A stored path that does not exist as written.
        local = local_of(text);
        py::gil_scoped_release nogil;
        p = resolve_path(local);
        if (!p.empty()) ok = inside_existing(p, folders, pending);
    }
    if (!ok && !p.empty() && !pending.empty()) {
        std::vector<std::string> rest;
        for (std::size_t i : pending) rest.push_back(local_of(folders[i].text));
        py::gil_scoped_release nogil;
        for (const std::string& r : rest)
            if (inside_root(p, resolve_path(r))) {
                ok = true;
                break;
            }
    }
    if (!ok && refusal == Refusal::logged)
        h.log.warning("%s %s: Pfad %s liegt außerhalb der Ablage, nicht verwendet", h.name,
                      py::str(what), log_text(py::str(local)));
    return ok;
}

}  // namespace

std::vector<std::string> area_folders(py::handle srv, py::handle prof, unsigned areas) {
    std::vector<std::string> out;
    for (Folder& f : folder_texts(srv, prof, areas))
        out.push_back(f.lookup ? local_of(std::move(f.text)) : std::move(f.text));
    return out;
}

bool local_allowed(const Handler& h, const std::string& path, unsigned areas, const char* what) {
    return allowed(h, path, false, areas, what);
}

bool stored_allowed(const Handler& h, py::handle stored, unsigned areas, const char* what) {
    if (unset(stored) || !py::isinstance<py::str>(stored)) {
        h.log.warning("%s %s: kein gültiger Pfad %s", h.name, py::str(what), log_text(stored));
        return false;
    }
    return allowed(h, expanded(stored), true, areas, what);
}

namespace {

// Whether the open file's name lies inside one of `folders`: by the kept
// resolutions, and where a folder does not exist as written, by its
// resolution as allowed() makes it.
bool name_inside(const std::string& name, const std::vector<Folder>& folders) {
    std::vector<std::size_t> unknown;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const Held held = inside_kept(name, folders[i].text);
            if (held == Held::Inside) return true;
            if (held == Held::Unknown) unknown.push_back(i);
        }
    }
    for (std::size_t i : unknown) {
        const std::string folder = folders[i].lookup ? local_of(folders[i].text) : folders[i].text;
        py::gil_scoped_release nogil;
        if (inside_root(name, resolve_path(folder))) return true;
    }
    return false;
}

}  // namespace

bool open_stored_allowed(const Handler& h, py::handle stored, unsigned areas, const char* what,
                         OpenedFile& out, Refusal refusal) {
    out.close();
    if (unset(stored) || !py::isinstance<py::str>(stored))
        return refusal == Refusal::logged && stored_allowed(h, stored, areas, what);
    const std::string text = expanded(stored);
    int err = 0;
    {
        py::gil_scoped_release nogil;
        open_regular(text, out, err);
    }
    if (out.fd < 0 && (err == ENOENT || err == ENOTDIR)) {
        // As the clients' file system finds it.
        std::string local = local_of(text);
        py::gil_scoped_release nogil;
        if (local != text) open_regular(local, out, err);
    }
    if (out.fd >= 0) {
        // The storage first: it holds nearly every file that goes out, and
        // the other areas' settings need not be read for it.
        py::object prof = vk::server(h.srv).con().attr(VK_NAME("connections"))[h.profile];
        const unsigned first = areas & kStorage;
        if (first && name_inside(out.name, folder_texts(h.srv, prof, first))) return true;
        if ((areas & ~first) && name_inside(out.name, folder_texts(h.srv, prof, areas & ~first)))
            return true;
    }
    // Not opened, or outside: the path's own check decides and logs.
    out.close();
    return allowed(h, text, true, areas, what, refusal);
}

bool document_paths_allowed(const Handler& h, py::handle doc, const char* what) {
    for (py::handle name :
         {VK_NAME("oriloc"), VK_NAME("docloc"), VK_NAME("extloc"), VK_NAME("srcloc")}) {
        py::object v = py::getattr(doc, name, py::none());
        if (unset(v)) continue;
        if (!stored_allowed(h, v, kStorage, what)) return false;
    }
    return true;
}

}  // namespace kvq
