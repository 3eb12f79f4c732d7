// Stored paths as the file system sees them (see storedpath.h).
#include "worker/storedpath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "vk/paths.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/text.h"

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
        if (std::optional<std::string> fast =
                entry_ci_ascii(folder, std::string(u, std::size_t(n))))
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

}  // namespace

// Stored paths keep their %NAME% references and may use "\" as separator;
// files are touched expanded, with "/".
std::string expanded(py::handle path) {
    std::string p = py::str(vk::expandvars(path)).cast<std::string>();
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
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

}  // namespace kvq
