// Stored paths on this machine, the mapping into the non-revision-safe area,
// the list of documents marked in edit, and page counts of TIFF files.
#include "requests/files/storage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core.h"
#include "requests/files/upload.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/paths.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/setting.h"

namespace kvq {

namespace {

bool is_sep(char ch) { return ch == '\\' || ch == '/'; }

// `path` without separators at its end (a root keeps one).
std::string strip_seps(std::string p) {
    while (p.size() > 1 && is_sep(p.back())) p.pop_back();
    return p;
}

// Maps a location into the other area in one of two ways. An `archive_nrs` with a separator is a
// root path that replaces the `archive_rs` root; one without is a folder name that replaces a
// single component. The result is lowercased; an empty location gives None.
py::object nrs_filepath(py::object self, py::object docloc) {
    if (py::isinstance<py::str>(docloc) && py::len(docloc) == 0) return py::none();
    py::object job = vk::worker(self).job();
    py::object prof = vk::server(vk::worker(self).kvqserver())
                          .con()
                          .attr(VK_NAME("connections"))[vk::req(job).profile()];
    py::object nrs = prof.attr(VK_NAME("archive_nrs"));
    if (nrs.is_none()) vk::raise_with(PyExc_ValueError, "archive_nrs has no value");
    std::string nrs_l = vk::lower(py::str(nrs)).cast<std::string>();
    std::string loc_l = vk::lower(py::str(docloc)).cast<std::string>();
    if (nrs_l.find_first_of("\\/") != std::string::npos) {
        // A root path: the revision-safe root is exchanged for it.
        py::object rs = py::getattr(prof, VK_NAME("archive_rs"), py::none());
        // With no root to exchange, the location comes back unchanged but for its case.
        if (rs.is_none() || py::len(rs) == 0) return py::str(loc_l);
        std::string root = strip_seps(vk::lower(py::str(rs)).cast<std::string>());
        if (loc_l.size() < root.size()) return py::str(loc_l);
        // Both separators count as equal, so the root d:/rs also matches d:\rs\a.
        for (std::size_t i = 0; i < root.size(); ++i) {
            char a = loc_l[i], b = root[i];
            if (!(a == b || (is_sep(a) && is_sep(b)))) return py::str(loc_l);
        }
        // The root must end where a component ends: d:\rs must not match d:\rs2\1.tif.
        if (loc_l.size() > root.size() && !is_sep(loc_l[root.size()]) && !is_sep(root.back()))
            return py::str(loc_l);
        // With roots d:\rs and e:\nrs\, D:\RS\A\1.tif splits into the head e:\nrs and the rest
        // \a\1.tif, giving e:\nrs\a\1.tif.
        std::string head = strip_seps(nrs_l), rest = loc_l.substr(root.size());
        // A root that is a lone separator has taken the separator before the rest with it, so one
        // is put back here. The next line handles the opposite case, where head and rest would
        // both supply one.
        if (is_sep(root.back()) && !is_sep(head.back())) head += '\\';
        if (!rest.empty() && is_sep(rest.front()) && is_sep(head.back())) rest.erase(0, 1);
        return py::str(head + rest);
    }
    py::tuple parts = vk::imported("ntpath").attr(VK_NAME("split"))(loc_l);
    std::string folder = parts[0].cast<std::string>(), file = parts[1].cast<std::string>();
    std::vector<std::string> el;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = folder.find('\\', start);
        el.push_back(folder.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    // In \\srv\share\dir the pieces are two empty ones, srv, share and dir, so index 3 is the
    // share. In d:\rs\a index 1 is rs, the first folder below the drive.
    std::size_t at = folder.rfind("\\\\", 0) == 0 ? 3 : 1;
    // A bare file name such as 1.tif has an empty folder part, which gives one piece and nothing
    // at index 1.
    if (el.size() <= at)
        vk::raise_with(PyExc_IndexError,
                       "no folder to exchange in " + py::str(docloc).cast<std::string>());
    el[at] = nrs_l;
    std::string out;
    for (std::size_t i = 0; i < el.size(); ++i) out += (i ? "\\" : "") + el[i];
    // ntpath.split dropped the separator before the file name. With the folder name nrs,
    // d:\rs\a\1.tif ends up as d:\nrs\a\1.tif.
    if (out.empty() || !is_sep(out.back())) out += '\\';
    return py::str(out + file);
}

// Whether the profile of the request lists the documents in edit from the
// server's table (else get_inedit reads the open resubmissions).
bool inedit_from_table(py::handle self, py::handle profile) {
    // get_inedit and inedit_from_timer both ask here, so they agree on the source. A profile
    // without the attribute counts as false.
    py::object srv = vk::worker(self).kvqserver();
    py::object prof = vk::server(srv).con().attr(VK_NAME("connections"))[profile];
    return vk::truthy(py::getattr(prof, VK_NAME("resultlist_showinedit"), py::bool_(false)));
}

// Answers the document ids as one text, such as 3,17. A failed query is logged and answers an
// empty text, so the caller cannot tell it from an empty list.
py::object get_inedit(py::object self) {
    py::object job = vk::worker(self).job();
    py::object profile = vk::req(job).profile();
    py::object srv = vk::worker(self).kvqserver();
    py::list ids;
    if (inedit_from_table(self, profile)) {
        // The table is read under the worker's lock. The error path has to release it too, or the
        // next thread to acquire it would wait forever.
        py::object lock = vk::worker(self).in_progresslock();
        lock.attr(VK_NAME("acquire"))();
        try {
            ids = py::list(vk::server(srv).in_progress()[profile]);
        } catch (py::error_already_set&) {
            lock.attr(VK_NAME("release"))();
            throw;
        }
        lock.attr(VK_NAME("release"))();
    } else {
        try {
            // A document may have several rows, hence the distinct; rows with the bit of value 4
            // set in `status` are left out.
            py::object rows = vk::db::rows(
                vk::worker(self).db()[profile],
                "select distinct(gdocid) from sys_timer where status & 4 = 0 order by gdocid");
            for (py::handle r : rows) ids.append(r[py::int_(0)]);
        } catch (py::error_already_set& err) {
            vk::recover(err);
            vk::Logger log(vk::worker(self).log());
            log.trace_tr(vk::level::ERROR, err, "Fehler bei Abfrage der Wiedervorlage");
            return py::str("");
        }
    }
    py::list texts;
    for (py::handle id : ids) texts.append(py::str(id));
    return vk::join(",", texts);
}

// Counts with the Python library when the module has it, and otherwise, or when the library
// raises, with the external program. None means that neither way gave a count.
py::object pagetally(py::object self, py::object tifpath, py::handle m) {
    vk::Logger log(vk::worker(self).log());
    py::object name = vk::worker(self).name();
    log.tr(vk::level::DEBUG, "%s pagetally called with path %s:", name, tifpath);
    if (vk::truthy(m.attr(VK_NAME("thtiflibimported")))) {
        try {
            auto t0 = std::chrono::steady_clock::now();
            py::object n = m.attr(VK_NAME("thtiflib"))
                               .attr(VK_NAME("Tiff"))(tifpath, py::arg("withmeta") = false)
                               .attr(VK_NAME("pagecount"))();
            double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            log.tr(vk::level::DEBUG,
                   "%s thtiflib lade tif + Seitenanzahl ermitteln (%d Seiten) - %.09f Sek.", name,
                   n, secs);
            return n;
        } catch (py::error_already_set& e) {
            // An error of the library is not final: it is logged as a warning and control falls
            // through to the program.
            vk::recover(e);
            log.tr(vk::level::WARNING,
                   "%s pagetally: thtiflib konnte %s nicht parsen. Versuche nun pagetally.exe",
                   name, tifpath);
        }
    }
    log.tr(vk::level::DEBUG, "%s pagetally: thtiflib nicht verfügbar, versuche nun pagetally.exe",
           name);
    py::object osp = vk::imported("os.path");
    py::object prog = osp.attr(VK_NAME("join"))(vk::server(vk::worker(self).kvqserver()).kvqpath(),
                                                "pagetally.exe");
    // Both files are tested before the start, so that a missing program and a missing image are
    // logged as different causes.
    if (!vk::truthy(osp.attr(VK_NAME("isfile"))(prog))) {
        log.tr(vk::level::WARNING, "%s pagetally.exe nicht gefunden", name);
        return py::none();
    }
    if (!vk::truthy(osp.attr(VK_NAME("isfile"))(tifpath))) {
        log.tr(vk::level::WARNING, "%s pagetally: %s nicht gefunden", name, tifpath);
        return py::none();
    }
    py::list args;
    args.append(prog);
    args.append(tifpath);
    log.tr(vk::level::DEBUG, "%s pagetally.exe Argumente: %s", name, args);
    // The answer holds the time-out flag, the return code and the output data, in that order.
    py::tuple r = self.attr(VK_NAME("_timeoutprocess"))(
        args, vk::setting_value(self, vk::settings::pagetally_timeout));
    log.tr(vk::level::DEBUG, "%s pagetally.exe Ergebnis: timeout: %s, returncode: %s, std-data: %s",
           name, r[0], r[1], r[2]);
    py::object rc = r[1];
    // The flag must be the object False itself, and the code must equal 0; whatever else comes
    // back gives no count.
    if (r[0].ptr() != Py_False || !rc.equal(py::int_(0))) return py::none();
    // The output "Anzahl Seiten:12" yields the text 12. The pattern also matches when no digit
    // follows the colon, and then yields an empty text.
    py::list found =
        vk::imported("re").attr(VK_NAME("findall"))("Anzahl Seiten:(\\d*)", r[2][py::int_(0)]);
    if (py::len(found) == 0) return py::none();
    try {
        py::object n = vk::imported("builtins").attr(VK_NAME("int"))(found[0]);
        log.tr(vk::level::DEBUG, "%s pagetally.exe Ergebnis: %d Seiten", name, n);
        return n;
    } catch (py::error_already_set& err) {
        // int() of that empty text raises ValueError, which means no count; other errors go on to
        // the caller.
        if (!err.matches(PyExc_ValueError)) throw;
        log.tr(vk::level::ERROR, "%s Fehler beim Parsen der Ausgabe von pagetally.exe", name);
        return py::none();
    }
}

}  // namespace

bool inedit_from_timer(py::object self) {
    return !inedit_from_table(self, vk::req(vk::worker(self).job()).profile());
}

// The file is closed on both paths, also when reading fails. The whole content is held in memory
// at once.
py::object read_file(const std::string& path) {
    py::object f = vk::imported("builtins").attr(VK_NAME("open"))(path, "rb");
    py::object data;
    try {
        data = f.attr(VK_NAME("read"))();
    } catch (py::error_already_set&) {
        f.attr(VK_NAME("close"))();
        throw;
    }
    f.attr(VK_NAME("close"))();
    return data;
}

std::string file_magic(const std::string& path) {
    char head[4] = {0};
    std::size_t n = 0;
    {
        // Opening and reading may block on slow storage, so other Python threads run meanwhile; no
        // Python object is touched in this block.
        py::gil_scoped_release nogil;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            n = std::fread(head, 1, 4, f);
            std::fclose(f);
        }
    }
    // Built with its length because the bytes may include zeros. A file that cannot be opened
    // gives an empty string, which matches no magic.
    return std::string(head, n);
}

bool is_tiff_magic(const std::string& magic) {
    // The explicit length 4 is needed: both marks contain a zero byte, at which a plain literal
    // would end, leaving "MM" for the second.
    return magic == std::string_view("II*\0", 4) || magic == std::string_view("MM\0*", 4);
}

py::object file_pages(py::handle worker, const std::string& path) {
    if (!vk::truthy(vk::imported("os.path").attr(VK_NAME("isfile"))(path))) return py::none();
    const std::string magic = file_magic(path);
    // Called through the Python object, so the method bound in add_storage does the counting and
    // its None is passed on.
    if (is_tiff_magic(magic)) return worker.attr(VK_NAME("pagetally"))(py::str(path));
    if (magic == "%PDF") {
        try {
            return vk::imported("Renderer").attr(VK_NAME("page_count"))(py::str(path));
        } catch (py::error_already_set& e) {
            // Only a ValueError is taken as a PDF whose pages cannot be counted; other errors
            // reach the caller.
            if (!e.matches(PyExc_ValueError)) throw;
            vk::Logger(vk::worker(worker).log())
                .tr(vk::level::WARNING, "%s Seitenzahl von %s nicht lesbar: %s",
                    vk::worker(worker).name(), py::str(path), py::str(e.value()));
            return py::none();
        }
    }
    // An empty file also ends here and counts as one page.
    return py::int_(1);
}

void add_storage(vk::ClassBuilder& b, py::handle m) {
    b.def("create_nrs_filepath", &nrs_filepath, py::arg("docloc"));
    b.def("get_inedit", &get_inedit);
    b.def(
        "pagetally",
        [m](py::object self, py::object tifpath) { return pagetally(self, tifpath, m); },
        py::arg("tifpath"));
}

void init_storage(py::module_ m) {
    m.def(
        "find_path", [](py::object path) { return py::str(local_path(path)); }, py::arg("path"),
        "Local path of a stored path: variables expanded, \"\\\" as \"/\", names looked up "
        "without regard to case when they do not exist as written.");
}

}  // namespace kvq
