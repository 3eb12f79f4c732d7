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
#include "vk/model.h"

namespace kvq {

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool ascii(std::string_view s) {
    for (unsigned char ch : s)
        if (ch >= 0x80 || ch == 0) return false;
    return true;
}

char lower_ascii(char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; }

bool equal_lower(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// entry_ci for a folder whose names are all ASCII, read without the
// interpreter: there Python's lower() is the ASCII one and its order that
// of the bytes.  No value when a name is not ASCII (a letter such as the
// Kelvin sign lowers to an ASCII one), so that Python's rules decide.
std::optional<std::string> entry_ci_ascii(const std::string& dir, const std::string& name) {
    if (!ascii(name) || dir.find('\0') != std::string::npos) return std::nullopt;
    py::gil_scoped_release nogil;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return std::string();  // os.listdir fails with an OSError: nothing found
    std::string best;
    bool found = false;
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        if (!ascii(n)) return std::nullopt;
        if (equal_lower(n, name) && (!found || n < best)) {
            best.assign(n);
            found = true;
        }
    }
    if (errno != 0) return std::nullopt;  // a read error: Python's own way reports it
    return best;
}

// The entry of folder `dir` named `name` without regard to case (the first
// in sorted order), or an empty text.
std::string entry_ci(const std::string& dir, py::handle name) {
    const std::string folder = dir.empty() ? std::string("/") : dir;
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(name.ptr(), &n)) {
        if (std::optional<std::string> fast = entry_ci_ascii(folder, std::string(u, std::size_t(n))))
            return *fast;
    } else {
        PyErr_Clear();
    }
    py::list names;
    try {
        names = vk::imported("os").attr(VK_NAME("listdir"))(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    py::object want = vk::lower(name);
    py::object best;
    for (py::handle n : names) {
        if (!vk::lower(n).equal(want)) continue;
        if (!best || PyObject_RichCompareBool(n.ptr(), best.ptr(), Py_LT) == 1)
            best = py::reinterpret_borrow<py::object>(n);
    }
    return best ? best.cast<std::string>() : std::string();
}

bool is_sep(char ch) { return ch == '\\' || ch == '/'; }

// `path` without separators at its end (a root keeps one).
std::string strip_seps(std::string p) {
    while (p.size() > 1 && is_sep(p.back())) p.pop_back();
    return p;
}

py::object nrs_filepath(py::object self, py::object docloc) {
    if (py::isinstance<py::str>(docloc) && py::len(docloc) == 0) return py::none();
    py::object job = self.attr(VK_NAME("_job"));
    py::object prof = self.attr(VK_NAME("kvqserver")).attr(VK_NAME("con")).attr(VK_NAME("connections"))[vk::req(job).profile()];
    py::object nrs = prof.attr(VK_NAME("archive_nrs"));
    if (nrs.is_none()) vk::raise_with(PyExc_ValueError, "archive_nrs has no value");
    std::string nrs_l = vk::lower(py::str(nrs)).cast<std::string>();
    std::string loc_l = vk::lower(py::str(docloc)).cast<std::string>();
    if (nrs_l.find_first_of("\\/") != std::string::npos) {
        // A root path: the revision-safe root is exchanged for it.
        py::object rs = py::getattr(prof, VK_NAME("archive_rs"), py::none());
        if (rs.is_none() || py::len(rs) == 0) return py::str(loc_l);
        std::string root = strip_seps(vk::lower(py::str(rs)).cast<std::string>());
        if (loc_l.size() < root.size()) return py::str(loc_l);
        for (std::size_t i = 0; i < root.size(); ++i) {
            char a = loc_l[i], b = root[i];
            if (!(a == b || (is_sep(a) && is_sep(b)))) return py::str(loc_l);
        }
        if (loc_l.size() > root.size() && !is_sep(loc_l[root.size()]) && !is_sep(root.back()))
            return py::str(loc_l);
        std::string head = strip_seps(nrs_l), rest = loc_l.substr(root.size());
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
    std::size_t at = folder.rfind("\\\\", 0) == 0 ? 3 : 1;
    if (el.size() <= at)
        vk::raise_with(PyExc_IndexError, "no folder to exchange in " + py::str(docloc).cast<std::string>());
    el[at] = nrs_l;
    std::string out;
    for (std::size_t i = 0; i < el.size(); ++i) out += (i ? "\\" : "") + el[i];
    if (out.empty() || !is_sep(out.back())) out += '\\';
    return py::str(out + file);
}

// Whether the profile of the request lists the documents in edit from the
// server's table (else get_inedit reads the open resubmissions).
bool inedit_from_table(py::handle self, py::handle profile) {
    py::object srv = self.attr(VK_NAME("kvqserver"));
    py::object prof = vk::server(srv).con().attr(VK_NAME("connections"))[profile];
    return vk::truthy(py::getattr(prof, VK_NAME("resultlist_showinedit"), py::bool_(false)));
}

py::object get_inedit(py::object self) {
    py::object job = self.attr(VK_NAME("_job"));
    py::object profile = vk::req(job).profile();
    py::object srv = self.attr(VK_NAME("kvqserver"));
    py::list ids;
    if (inedit_from_table(self, profile)) {
        py::object lock = self.attr(VK_NAME("in_progresslock"));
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
            py::object rows = vk::db::rows(self.attr(VK_NAME("db"))[profile], "select distinct(gdocid) from sys_timer where status & 4 = 0 order by gdocid");
            for (py::handle r : rows) ids.append(r[py::int_(0)]);
        } catch (py::error_already_set& err) {
            vk::recover(err);
            vk::Logger log(self.attr(VK_NAME("log")));
            log.trace_tr(vk::level::ERROR, err, "Fehler bei Abfrage der Wiedervorlage");
            return py::str("");
        }
    }
    py::list texts;
    for (py::handle id : ids) texts.append(py::str(id));
    return vk::join(",", texts);
}

py::object pagetally(py::object self, py::object tifpath, py::handle m) {
    vk::Logger log(self.attr(VK_NAME("log")));
    py::object name = self.attr(VK_NAME("name"));
    log.tr(vk::level::DEBUG, "%s pagetally called with path %s:", name, tifpath);
    if (vk::truthy(m.attr(VK_NAME("thtiflibimported")))) {
        try {
            auto t0 = std::chrono::steady_clock::now();
            py::object n = m.attr(VK_NAME("thtiflib"))
                               .attr(VK_NAME("Tiff"))(tifpath, py::arg("withmeta") = false)
                               .attr(VK_NAME("pagecount"))();
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            log.tr(vk::level::DEBUG,
                   "%s thtiflib lade tif + Seitenanzahl ermitteln (%d Seiten) - %.09f Sek.", name,
                   n, secs);
            return n;
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.tr(vk::level::WARNING,
                   "%s pagetally: thtiflib konnte %s nicht parsen. Versuche nun pagetally.exe",
                   name, tifpath);
        }
    }
    log.tr(vk::level::DEBUG, "%s pagetally: thtiflib nicht verfügbar, versuche nun pagetally.exe",
           name);
    py::object osp = vk::imported("os.path");
    py::object prog = osp.attr(VK_NAME("join"))(self.attr(VK_NAME("kvqserver")).attr(VK_NAME("kvqpath")), "pagetally.exe");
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
    py::tuple r = self.attr(VK_NAME("_timeoutprocess"))(args, self.attr(VK_NAME("pagetally_timeout")));
    log.tr(vk::level::DEBUG, "%s pagetally.exe Ergebnis: timeout: %s, returncode: %s, std-data: %s",
           name, r[0], r[1], r[2]);
    py::object rc = r[1];
    if (r[0].ptr() != Py_False || !rc.equal(py::int_(0))) return py::none();
    py::list found = vk::imported("re").attr(VK_NAME("findall"))("Anzahl Seiten:(\\d*)", r[2][py::int_(0)]);
    if (py::len(found) == 0) return py::none();
    try {
        py::object n = vk::imported("builtins").attr(VK_NAME("int"))(found[0]);
        log.tr(vk::level::DEBUG, "%s pagetally.exe Ergebnis: %d Seiten", name, n);
        return n;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError)) throw;
        log.tr(vk::level::ERROR, "%s Fehler beim Parsen der Ausgabe von pagetally.exe", name);
        return py::none();
    }
}

}  // namespace

bool inedit_from_timer(py::object self) {
    return !inedit_from_table(self, self.attr(VK_NAME("_job")).attr(VK_NAME("profile")));
}

std::string local_path(py::handle path) { return local_of(expanded(path)); }

std::string local_of(std::string p) {
    if (p.empty() || exists(p)) return p;
    // Folder by folder: each part as written, else a namesake in another case.
    std::string out;
    std::size_t i = 0;
    if (p[0] == '/') {
        out = "/";
        i = 1;
    }
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty()) {
            std::string cand = out + (out.empty() || out.back() == '/' ? "" : "/") + part;
            if (!exists(cand)) {
                std::string alt = entry_ci(out.empty() ? std::string(".") : out, py::str(part));
                if (alt.empty()) return p;
                cand = out + (out.empty() || out.back() == '/' ? "" : "/") + alt;
            }
            out = cand;
        }
        i = j + 1;
    }
    return out;
}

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
        py::gil_scoped_release nogil;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            n = std::fread(head, 1, 4, f);
            std::fclose(f);
        }
    }
    return std::string(head, n);
}

bool is_tiff_magic(const std::string& magic) {
    return magic == std::string_view("II*\0", 4) || magic == std::string_view("MM\0*", 4);
}

py::object file_pages(py::handle worker, const std::string& path) {
    if (!vk::truthy(vk::imported("os.path").attr(VK_NAME("isfile"))(path))) return py::none();
    const std::string magic = file_magic(path);
    if (is_tiff_magic(magic)) return worker.attr(VK_NAME("pagetally"))(py::str(path));
    if (magic == "%PDF") {
        try {
            return vk::imported("Renderer").attr(VK_NAME("page_count"))(py::str(path));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            vk::Logger(worker.attr(VK_NAME("log")))
                .tr(vk::level::WARNING, "%s Seitenzahl von %s nicht lesbar: %s", worker.attr(VK_NAME("name")),
                    py::str(path), py::str(e.value()));
            return py::none();
        }
    }
    return py::int_(1);
}

void add_storage(vk::ClassBuilder& b, py::handle m) {
    b.attr("pagetally_timeout", py::int_(120));
    b.def("create_nrs_filepath", &nrs_filepath, py::arg("docloc"));
    b.def("get_inedit", &get_inedit);
    b.def(
        "pagetally", [m](py::object self, py::object tifpath) { return pagetally(self, tifpath, m); },
        py::arg("tifpath"));
}

void init_storage(py::module_ m) {
    m.def(
        "find_path", [](py::object path) { return py::str(local_path(path)); }, py::arg("path"),
        "Local path of a stored path: variables expanded, \"\\\" as \"/\", names looked up "
        "without regard to case when they do not exist as written.");
}

}  // namespace kvq
