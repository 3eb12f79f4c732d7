// The annotation layer files beside a document's non-revision-safe file
// (found case-insensitively, as the clients' file systems name them), the
// annotations stored for a document, and the development layers.
#include "requests/files/annotfiles.h"

#include "auth/access.h"
#include "requests/files/storage.h"
#include "worker/bind.h"
#include "worker/storedpath.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/values.h"
#include "vk/text.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

py::object ospath() { return vk::imported("os.path"); }
using vk::doc_class;

py::list get_annotations(py::object self, py::object filepath) {
    const vk::view::Worker w = vk::worker(self);
    vk::Logger log(w.log());
    py::object name = w.name();
    log.tr(vk::level::DEBUG, "%s get_annotations filepath: %s", name, filepath);
    py::list out;
    py::object nrs = self.attr(VK_NAME("create_nrs_filepath"))(filepath);
    // Without a non-revision-safe path there is nowhere to look, so the result is an empty list.
    if (!vk::truthy(nrs)) return out;
    std::string full = py::str(vk::lower(py::str(expanded(nrs)))).cast<std::string>();
    std::size_t cut = full.rfind('/');
    std::string folder = cut == std::string::npos ? std::string() : full.substr(0, cut);
    std::string file = cut == std::string::npos ? full : full.substr(cut + 1);
    // Only the last extension is cut: "plan.v2.tif" gives the base "plan.v2".
    std::size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    // The clients' file systems ignore case: the folder is found
    // case-insensitively, names are compared in lower case.
    std::string where = local_path(py::str(folder.empty() ? std::string(".") : folder));
    py::object os = vk::imported("os");
    // listdir would raise on a missing folder; here it just means no layers.
    if (!vk::truthy(ospath().attr(VK_NAME("isdir"))(where))) return out;
    py::object fnmatch = vk::imported("fnmatch").attr(VK_NAME("fnmatchcase"));
    py::str pattern(base + "*.iev");
    for (py::handle n : os.attr(VK_NAME("listdir"))(where)) {
        py::object lname = vk::lower(n);
        if (!vk::truthy(fnmatch(lname, pattern))) continue;
        // The name as listed on disk opens the file; the lower-case path below is only what the
        // annotation reports as its filepath.
        py::object found = py::str(where + "/") + py::str(n);
        log.tr(vk::level::DEBUG, "%s get_annotations iev gefunden: %s", name, found);
        py::object lower = py::str(folder + "/") + lname;
        py::object a = doc_class(VK_NAME("VelkornAnnotation"))();
        a.attr(VK_NAME("filepath")) = lower;
        // With base "plan", "Plan_2_1.iev" becomes "2_1", that is page 2, layer 1. The pattern
        // also lets "plan2_1_1.iev" through, but its first piece "plan2" is no number, so the
        // catch below skips it.
        py::object rest = lname.attr(VK_NAME("replace"))(py::str(base + "_"), "")
                              .attr(VK_NAME("replace"))(".iev", "");
        py::object pieces = vk::split(rest, "_");
        try {
            a.attr(VK_NAME("page")) = py::int_(pieces[py::int_(0)]);
            a.attr(VK_NAME("layer")) = py::int_(pieces[py::int_(1)]);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.tr(vk::level::WARNING, "%s Kann Annotation Dateiname %s nicht parsen", name, lower);
            continue;
        }
        log.tr(vk::level::DEBUG, "%s get_annotations layer %d, Seite %d", name,
               a.attr(VK_NAME("layer")), a.attr(VK_NAME("page")));
        // A matching entry that is no regular file is still returned, but gets no stream here.
        if (vk::truthy(ospath().attr(VK_NAME("isfile"))(found))) {
            py::object s = doc_class(VK_NAME("VelkornStream"))();
            a.attr(VK_NAME("iev")) = s;
            s.attr(VK_NAME("stream"))
                .attr(VK_NAME("write"))(read_file(py::str(found).cast<std::string>()));
        }
        out.append(a);
    }
    return out;
}

py::object load_annotations(py::object self, py::object doc) {
    vk::Logger log(self.attr(VK_NAME("log")));
    log.tr(vk::level::DEBUG, "%s load_annotations [%i]", self.attr(VK_NAME("name")),
           vk::doc(doc).gdocid());
    // A job without a profile attribute passes None instead of raising.
    return vk::proc::get_annotations(
        self.attr(VK_NAME("kvqProcessing")), vk::doc(doc).gdocid(),
        {.profile = py::getattr(self.attr(VK_NAME("_job")), "profile", py::none()),
         .logid = self.attr(VK_NAME("name"))});
}

}  // namespace

py::list development_svgs(const Handler& h) {
    py::list out;
    py::object mypath = h.server().mypath();
    std::string prefix = py::str(h.req().gdocid()).cast<std::string>();
    py::object names = vk::imported("os").attr(VK_NAME("listdir"))(mypath);
    py::object now = vk::imported("datetime").attr(VK_NAME("datetime")).attr(VK_NAME("now"));
    for (py::handle n : names) {
        std::string lower = vk::lower(py::str(n)).cast<std::string>();
        // The length test comes first: it keeps size() - 4 from wrapping below zero and stops the
        // prefix and ".svg" from overlapping.
        if (lower.size() < prefix.size() + 4 || lower.compare(0, prefix.size(), prefix) != 0 ||
            lower.compare(lower.size() - 4, 4, ".svg") != 0)
            continue;
        py::object path = ospath().attr(VK_NAME("join"))(mypath, n);
        // "12_3_1.svg" splits into "12", "3" and "1": layer 3, page 1. Unlike in get_annotations,
        // a name that does not parse raises to the caller.
        py::object parts = vk::split(ospath().attr(VK_NAME("splitext"))(n)[py::int_(0)], "_");
        py::object a = doc_class(VK_NAME("VelkornAnnotation"))();
        a.attr(VK_NAME("layer")) = py::int_(parts[py::int_(1)]);
        a.attr(VK_NAME("page")) = py::int_(parts[py::int_(2)]);
        a.attr(VK_NAME("modified_date")) = now();
        py::object f = vk::imported("builtins")
                           .attr(VK_NAME("open"))(path, "r", py::arg("encoding") = "cp1252");
        // The file is closed on both paths; a failed read is rethrown and ends the whole listing.
        try {
            a.attr(VK_NAME("svg")) = f.attr(VK_NAME("read"))();
        } catch (py::error_already_set&) {
            f.attr(VK_NAME("close"))();
            throw;
        }
        f.attr(VK_NAME("close"))();
        out.append(a);
    }
    return out;
}

void add_annotation_files(vk::ClassBuilder& b) {
    b.def("get_annotations", &get_annotations, py::arg("filepath"));
    b.def("load_annotations", &load_annotations, py::arg("doc"));
}

}  // namespace kvq
