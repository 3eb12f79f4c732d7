// The folders a request may touch, and the one check of every path against
// them (see containment.h).
#include "worker/containment.h"

#include "core.h"
#include "worker/pathguard.h"
#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "vk/module.h"
#include "vk/pyutil.h"

namespace kvq {

namespace {

bool unset(py::handle v) { return v.is_none() || !vk::truthy(v); }

void add_setting(std::vector<std::string>& out, py::handle owner, py::handle name) {
    py::object v = py::getattr(owner, name, py::none());
    if (unset(v)) return;
    out.push_back(local_path(py::str(v)));
}

// Schema 35 keeps its two areas as roots of their own.
bool areas_are_roots(py::handle prof) {
    py::object v = py::getattr(prof, VK_NAME("version"), py::none());
    if (v.is_none()) return false;
    std::string s = py::str(v).cast<std::string>();
    return s == "3" || s == "35" || s == "3.0";
}

}  // namespace

std::vector<std::string> area_folders(py::handle srv, py::handle prof, unsigned areas) {
    std::vector<std::string> out;
    if (areas & kStorage) {
        py::object roots = py::getattr(prof, VK_NAME("storages"), py::none());
        if (!unset(roots))
            for (py::handle r : roots)
                if (!unset(r)) out.push_back(local_path(py::str(r)));
        const bool own = areas_are_roots(prof);
        for (py::handle name : {VK_NAME("archive_rs"), VK_NAME("archive_nrs")}) {
            py::object v = py::getattr(prof, name, py::none());
            if (unset(v)) continue;
            std::string p = local_path(py::str(v));
            if (own || (!p.empty() && p[0] == '/')) out.push_back(p);
        }
    }
    if (areas & kCheckout) {
        // where check-out copies are made (filereq.cpp): the installation
        // folder, else the server's own
        py::object base = vk::install_folder(py::none());
        if (base.is_none() || !vk::truthy(base)) base = srv.attr(VK_NAME("kvqpath"));
        out.push_back(expanded(base) + "/checkout");
    }
    if (areas & kTemp) {
        add_setting(out, srv, VK_NAME("tempdir"));
        add_setting(out, prof, VK_NAME("tempdir"));
    }
    if (areas & kPreview) add_setting(out, srv, VK_NAME("httppreviewdir"));
    if (areas & kSpool) {
        add_setting(out, prof, VK_NAME("clientspooler"));
        add_setting(out, prof, VK_NAME("uncclientspooler"));
    }
    if (areas & kTemplates) add_setting(out, prof, VK_NAME("templates"));
    if (areas & kExpired) add_setting(out, prof, VK_NAME("expired_dir"));
    if (areas & kFileFolders) {
        py::object v = py::getattr(srv, VK_NAME("file_folders"), py::none());
        if (!unset(v)) {
            py::object items = py::isinstance<py::str>(v) ? v.attr(VK_NAME("split"))(";") : v;
            for (py::handle f : items) {
                py::object s = py::str(f).attr(VK_NAME("strip"))();
                if (vk::truthy(s)) out.push_back(local_path(s));
            }
        }
    }
    return out;
}

bool local_allowed(const Handler& h, const std::string& path, unsigned areas, const char* what) {
    py::object prof = h.srv.attr(VK_NAME("con")).attr(VK_NAME("connections"))[h.profile];
    std::vector<std::string> folders = area_folders(h.srv, prof, areas);
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = path_inside(path, folders);
    }
    if (!ok)
        h.log.warning("%s %s: Pfad %s liegt außerhalb der Ablage, nicht verwendet", h.name,
                      py::str(what), log_text(py::str(path)));
    return ok;
}

bool stored_allowed(const Handler& h, py::handle stored, unsigned areas, const char* what) {
    if (unset(stored) || !py::isinstance<py::str>(stored)) {
        h.log.warning("%s %s: kein gültiger Pfad %s", h.name, py::str(what), log_text(stored));
        return false;
    }
    return local_allowed(h, local_path(stored), areas, what);
}

bool document_paths_allowed(const Handler& h, py::handle doc, const char* what) {
    for (py::handle name : {VK_NAME("oriloc"), VK_NAME("docloc"), VK_NAME("extloc"), VK_NAME("srcloc")}) {
        py::object v = py::getattr(doc, name, py::none());
        if (unset(v)) continue;
        if (!stored_allowed(h, v, kStorage, what)) return false;
    }
    return true;
}

}  // namespace kvq
