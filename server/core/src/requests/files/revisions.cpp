// Older revisions of a document's original (see revisions.h).
#include "requests/files/revisions.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "worker/areas.h"
#include "worker/containment.h"
#include "worker/runner.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/paths.h"
#include "vk/pyutil.h"
#include "vk/text.h"
#include "vk/setting.h"

namespace kvq {

// Conversion goes through Python's int(), so the text "12" gives 12. None or "abc" raises, which
// turns into false with `out` left as it was.
bool revision_number(py::handle v, long long& out) {
    // In Python a bool is also an int, so without this test True would be read as revision 1.
    if (py::isinstance<py::bool_>(v)) return false;
    try {
        out = py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>();
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return false;
    }
}

namespace {

// A folder counts as well as a file here; whatever makes stat fail counts as not there.
bool exists_stored(py::handle path) {
    struct stat st;
    return ::stat(local_path(path).c_str(), &st) == 0;
}

// Stricter than exists_stored: a folder at that path is refused, because the client is to print
// one file.
bool is_file_stored(py::handle path) {
    struct stat st;
    return ::stat(local_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The version-control client of the profile's "svn" section, expanded;
// none (logged) when it is not set or not there.
py::object svn_client(const Handler& h, py::handle prof) {
    py::object ini = py::getattr(prof, VK_NAME("ini"), py::none());
    py::object svnpath = py::none();
    if (!ini.is_none() && vk::contains(ini, py::str("svn")))
        svnpath = ini["svn"].attr(VK_NAME("svnpath"));
    // The empty test comes first so that expandvars is not handed a missing setting. Existence is
    // tested on the expanded path, the same one that is returned.
    if (!vk::truthy(svnpath) ||
        !vk::truthy(vk::imported("os.path").attr(VK_NAME("exists"))(vk::expandvars(svnpath)))) {
        h.log.error(
            "%s Es wurde eine Dateiversion angefodert, aber die SVN-Konfiguration ist fehlerhaft.",
            h.name);
        return py::none();
    }
    return vk::expandvars(svnpath);
}

// The working copy of the document's original: at the original's place in
// the other area, or beside the display file with the original's
// extension; the original's own path where the areas are not told apart.
py::object revision_source(const Handler& h, py::handle prof, py::handle doc) {
    const vk::view::Document d = vk::doc(doc);
    py::object ori = d.oriloc();
    // A missing location is read as an empty text. The path is lowercased here, while `ori` itself
    // keeps its case for the extension taken from it below.
    py::object source = vk::lower(vk::expandvars(ori.is_none() ? py::str("") : py::str(ori)));
    std::optional<std::string> other = rs_to_nrs(prof, ori);
    if (!other) return source;
    source = vk::expandvars(py::str(*other));
    // The mapped path wins only if something is there; otherwise the place beside the display file
    // is tried.
    if (exists_stored(source)) return source;
    py::object ext = d.extloc();
    py::object alt = !vk::truthy(ext) ? py::object(d.docloc()) : ext;
    py::object lower = vk::lower(vk::expandvars(alt.is_none() ? py::str("") : py::str(alt)));
    py::object ntpath = vk::imported("ntpath");
    // With a display file d:\a\Plan.pdf and an original x\PLAN.DWG the result is d:\a\plan.DWG:
    // the stem comes from the lowercased path, the extension from the original as written.
    py::object stem = ntpath.attr(VK_NAME("splitext"))(lower)[py::int_(0)];
    py::object ori_ext = ntpath.attr(VK_NAME("splitext"))(ori)[py::int_(1)];
    source = stem + ori_ext;
    // A missing path is only logged and still returned; fetch_revision_of then stops at its own
    // file test.
    if (!exists_stored(source))
        h.log.error("%s Es konnte kein Ursprungspfad für die Version in NRS gefunden werden %s",
                    h.name, source);
    return source;
}

// Runs the client for revision `rev` of `source` into a folder of its own
// below `tempdir` (two requests for files of one name never share an
// output file); the folder goes again unless the revision was retrieved.
Revision run_revision(const Handler& h, const std::string& svn, py::handle source, long long rev) {
    Revision r;
    std::string src = local_path(source);
    // For document 17 and revision 5 the name begins with svn_17_5_, and mkdtemp adds a part that
    // makes it unique.
    py::object folder =
        vk::imported("tempfile")
            .attr(VK_NAME("mkdtemp"))(
                py::arg("prefix") =
                    py::str("svn_{}_{}_").attr(VK_NAME("format"))(h.req().gdocid(), rev),
                py::arg("dir") = vk::setting(h.srv, vk::settings::tempdir));
    r.folder = folder.cast<std::string>();
    r.path = r.folder + "/" + last_component(py::str(source).cast<std::string>());
    // This shell-like line is for the log only. The client gets its arguments as a vector, and its
    // output is collected in memory and written to `r.path` below.
    h.log.debug(
        "%s svn-args %s", h.name,
        py::str("\"{}\" cat -r {} \"{}\" > \"{}\"").attr(VK_NAME("format"))(svn, rev, src, r.path));
    RunResult run;
    // The limit is a whole number of tenths of the setting: 2.5 becomes 25, and further decimals
    // are cut off.
    long limit = long(vk::setting(h.self, vk::settings::revision_timeout) * 10.0);
    {
        // Other Python threads go on while the client runs. Only C++ values may be used in this
        // block, which is why `svn` and `src` were made strings before.
        py::gil_scoped_release nogil;
        run = run_program({svn, "cat", "-r", std::to_string(rev), src}, limit);
    }
    if (run.timed_out) h.log.error("%s Timeout beim Aufruf von svn.bat", h.name);
    if (!run.timed_out && run.exit_code == 0) {
        // Binary mode keeps the document's bytes exactly as the client printed them.
        py::object f = vk::imported("builtins").attr(VK_NAME("open"))(r.path, "wb");
        try {
            f.attr(VK_NAME("write"))(py::bytes(run.out));
        } catch (py::error_already_set&) {
            f.attr(VK_NAME("close"))();
            throw;
        }
        f.attr(VK_NAME("close"))();
        r.outcome = Revision::Retrieved;
    } else {
        // The error output explains a failure best; the normal output stands in when that is
        // empty.
        std::string said = run.err.empty() ? run.out : run.err;
        py::object text = said.empty()
                              ? py::object(py::str("(keine Ausgabe erhalten"))
                              : py::object(py::bytes(said).attr(VK_NAME("decode"))("cp1252"));
        h.log.error("%s Fehler beim Aufruf von svn.bat %s", h.name, text);
    }
    // The exit code means nothing after a time-out, so None is logged then.
    h.log.tr(vk::level::DEBUG, "%s svn.exe rc = %s", h.name,
             run.timed_out ? py::object(py::none()) : py::object(py::int_(run.exit_code)));
    // `path` and `folder` keep their texts after the removal, so callers must go by `outcome`. A
    // removal that fails is logged and does not change the result.
    if (r.outcome != Revision::Retrieved) {
        try {
            vk::imported("shutil").attr(VK_NAME("rmtree"))(r.folder);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.exception(e, "%s Konnte SVN Datei nicht löschen %s", h.name, r.folder);
        }
    }
    return r;
}

}  // namespace

// The checks run from the configuration to the file, the storage rule and the number, and the
// client starts only after all of them. Each early return but the first leaves `outcome` at its
// default, Failed.
Revision fetch_revision_of(const Handler& h, py::handle prof, py::object doc) {
    Revision r;
    py::object svnpath = svn_client(h, prof);
    if (svnpath.is_none()) {
        r.outcome = Revision::NotConfigured;
        return r;
    }
    py::object source = revision_source(h, prof, doc);
    if (!is_file_stored(source)) {
        h.log.error("%s Pfad auf Ursprungsdatei falsch oder nicht vorhanden %s", h.name, source);
        return r;
    }
    // This must stay ahead of run_revision: the client would read whatever path it is given.
    if (!stored_allowed(h, source, kStorage, "reqOri")) return r;
    long long rev = 0;
    py::object revision = h.req().revision();
    if (!revision_number(revision, rev)) {
        h.log.error("%s Revision ist keine Zahl %s", h.name, revision);
        return r;
    }
    return run_revision(h, local_path(svnpath), source, rev);
}

py::object fetch_revision(py::object self, py::object prof, py::object doc, py::handle m) {
    Handler h(self, m);
    Revision r = fetch_revision_of(h, prof, doc);
    // Indexed by Revision::Outcome, so the order must match the enum: 0 notconfigured, 1
    // retrieved, 2 failed. A new outcome needs its name here.
    const char* names[] = {"notconfigured", "retrieved", "failed"};
    return py::make_tuple(names[r.outcome], r.outcome == Revision::Retrieved
                                                ? py::object(py::str(r.path))
                                                : py::object(py::none()));
}

}  // namespace kvq
