// Folder listings of the spool and queue folders, and the next free name of
// a first-in-first-out queue folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "doc.h"
#include "vk/module.h"

namespace vkdoc {

namespace {

// os.fsencode takes text, bytes and path objects alike and raises TypeError for anything else. It
// runs Python code, so callers need the GIL here and copy the bytes into a std::string before they
// release it.
py::bytes fs_path(py::handle path) {
    const py::object fsencode = vk::imported("os").attr(VK_NAME("fsencode"));
    return fsencode(path);
}

// A path with an embedded NUL names no file-system entry (as for
// os.path.exists); the C calls would otherwise see only the part before it
// and list some other folder.
bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// Every failure of stat counts as "not there", a refused permission as much as a missing entry. A
// plain file passes as well as a folder.
bool path_exists(py::handle folder) {
    std::string p = fs_path(folder);
    if (has_nul(p)) return false;
    struct stat st;
    int r;
    {
        py::gil_scoped_release nogil;
        r = ::stat(p.c_str(), &st);
    }
    return r == 0;
}

// Names of the entries of `folder` that are not folders, sorted by code point;
// none when the path does not exist.  An existing path that cannot be read
// as a folder raises the OSError of the failing call.
py::object list_folder(py::handle folder) {
    std::string p = fs_path(folder);
    if (has_nul(p)) return py::none();
    // The names are gathered as C++ strings because no Python object may be made while the GIL is
    // released. `err` and `missing` carry the outcome out of that block, and the exceptions are
    // raised after it.
    std::vector<std::string> names;
    int err = 0;
    bool missing = false;
    {
        py::gil_scoped_release nogil;
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) {
            missing = true;
        } else if (DIR* dir = ::opendir(p.c_str())) {
            std::string base = p;
            if (base.empty() || base.back() != '/') base.push_back('/');
            // readdir returns null both at the end and on an error, and only errno tells the two
            // apart. It is therefore cleared before the first call and again after each entry,
            // since the stat of a dangling link leaves an error behind that would look like a
            // failed read.
            errno = 0;
            while (struct dirent* e = ::readdir(dir)) {
                std::string_view n(e->d_name);
                if (n == "." || n == "..") continue;
                bool is_dir = e->d_type == DT_DIR;
                // Some file systems do not report the kind of an entry, and a link reports only
                // that it is one, so both are settled by stat. A link to a folder is left out like
                // a folder; a dangling link fails the stat and stays in the list.
                if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                    struct stat es;
                    is_dir = ::stat((base + e->d_name).c_str(), &es) == 0 && S_ISDIR(es.st_mode);
                }
                if (!is_dir) names.emplace_back(n);
                errno = 0;
            }
            // Saved before closedir, which may set errno itself.
            err = errno;
            ::closedir(dir);
        } else {
            err = errno;
        }
    }
    if (missing) return py::none();
    if (err) {
        // PyErr_SetFromErrnoWithFilenameObject reads errno, which may have changed since the loop,
        // for instance while the GIL was taken back.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, folder.ptr());
        throw py::error_already_set();
    }
    py::list out;
    for (const auto& n : names) {
        // Bytes that do not decode become surrogate escapes instead of an error, so such a name
        // can still be encoded back to the same file name.
        PyObject* s = PyUnicode_DecodeFSDefaultAndSize(n.data(), (Py_ssize_t)n.size());
        if (!s) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(s));
    }
    out.attr("sort")();
    return out;
}

// Python's own `+`: it joins texts and also adds the whole numbers of get_fifo, without overflow.
// Mixed kinds raise TypeError.
py::object concat(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object compile_icase(py::handle pattern) {
    const py::object re = vk::imported("re");
    return re.attr("compile")(pattern, re.attr("IGNORECASE"));
}

// Keeps the names in which `regex` finds a match.
py::list select(py::handle names, py::handle regex) {
    py::object search = regex.attr("search");
    py::list out;
    for (py::handle n : names)
        if (!search(n).is_none()) out.append(n);
    return out;
}

py::object list_files(py::handle folder, const py::args& extension) {
    py::object names = list_folder(folder);
    if (names.is_none() || extension.empty()) return names;
    // The extension goes in as a pattern, not as literal text. `\w*` may match nothing, so only
    // the end of the name decides: with "txt", "a.TXT" is kept and "a.txt.bak" is not. Further
    // arguments are ignored.
    py::object regex = compile_icase(concat(concat(py::str("\\w*"), extension[0]), py::str("$")));
    return select(names, regex);
}

py::object list_basefiles(py::handle folder, const py::args& basename) {
    py::object names = list_folder(folder);
    if (names.is_none() || basename.empty()) return names;
    // The added "." asks for one more character: "in" keeps "in7" and "main.txt" but not a file
    // named just "in". An empty outcome becomes None here, while list_files hands back an empty
    // list.
    py::list kept = select(names, compile_icase(concat(basename[0], py::str("."))));
    if (kept.empty()) return py::none();
    return kept;
}

py::object pick_file(py::handle folder, const py::args& extension, bool last) {
    if (!path_exists(folder)) return py::none();
    py::object names = list_files(folder, extension);
    if (names.is_none() || py::len(names) == 0) return py::none();
    // This relies on the sorted order of list_folder: index 0 is the lowest name, -1 the highest.
    // The empty list is caught above because indexing it would raise IndexError.
    return names[py::int_(last ? -1 : 0)];
}

// ---- queue names ----

py::object splitext_root(py::handle name) {
    // Only the last extension goes: "in00041.txt" gives "in00041", "a.tar.gz" gives "a.tar".
    const py::object splitext = vk::imported("os").attr(VK_NAME("path")).attr(VK_NAME("splitext"));
    return splitext(name)[py::int_(0)];
}

py::object path_join(py::handle a, py::handle b) {
    const py::object join = vk::imported("os").attr(VK_NAME("path")).attr(VK_NAME("join"));
    return join(a, b);
}

// Removes "_0", "-archiv" and "-temp" wherever they stand, each only while the
// name does not begin with it.
py::object strip_suffixes(py::object name) {
    for (const char* t : {"_0", "-archiv", "-temp"})
        if (!name.attr("startswith")(t).cast<bool>()) name = name.attr("replace")(t, "");
    return name;
}

// The number that the last `width` characters of `name` spell, or none.
py::object trailing_number(py::handle name, Py_ssize_t width) {
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < width) return py::none();
    py::object tail = name[py::slice(n - width, n, 1)];
    // int() alone would also accept a sign, blanks or underscores, so "+0041" has to be refused
    // here. With width 5, "in00041" gives 41.
    if (!tail.attr("isdecimal")().cast<bool>()) return py::none();
    return py::int_(tail);
}

// zfill pads but never cuts: 42 at width 5 gives "00042", while 100000 keeps its six digits.
py::str number_text(py::handle number, Py_ssize_t width) {
    return py::str(number).attr("zfill")(width);
}

// Read from the module on every call, so a value assigned to the module attribute counts from the
// next GetFiFo on. The fallback serves when the attribute has been deleted.
double setting(const char* name, double fallback) {
    py::object m = py::reinterpret_borrow<py::object>(module());
    if (!py::hasattr(m, name)) return fallback;
    return py::float_(m.attr(name)).cast<double>();
}

py::object get_fifo(py::object fifopath, py::object basename, const py::args& len_index) {
    py::object base = basename.attr("lower")();
    Py_ssize_t width = 5;
    if (!len_index.empty()) {
        py::handle w = len_index[0];
        if (!PyLong_Check(w.ptr()))
            vk::raise_with(PyExc_TypeError,
                           "GetFiFo: the width of the number must be a whole number");
        width = w.cast<Py_ssize_t>();
        if (width < 1)
            vk::raise_with(PyExc_ValueError, "GetFiFo: the width of the number must be at least 1");
    }
    const double pause = setting("FIFO_PAUSE", 0.1);
    const long max_tries = (long)setting("FIFO_MAX_RESTARTS", 100);
    const py::args none_args;

    // A colliding candidate, or an overflow of the width, starts the search
    // again; the number of starts is bounded so that a name that keeps
    // colliding cannot hold the caller for ever.
    for (long attempt = 0; attempt <= max_tries; ++attempt) {
        // The highest number of the width, 99999 for 5. It is worked out on every start because
        // the switch to "prio" below can change the width, and as a Python number so that a large
        // width does not overflow.
        py::object highest = concat(py::int_(10).attr("__pow__")(width), py::int_(-1));
        py::object last = pick_file(fifopath, none_args, true);
        if (last.is_none())
            return path_join(fifopath, concat(base, number_text(py::int_(1), width)));

        py::object name = splitext_root(last);
        py::object names = py::list();
        Py_ssize_t back = 1;
        py::object number;
        // Walks back from the last name of the folder, whatever its base name, until one ends in a
        // number. The full listing is fetched only if the last name has none. `back` is 1 for that
        // name, so the next one tried is names[-2].
        for (;;) {
            name = strip_suffixes(name);
            number = trailing_number(name, width);
            if (!number.is_none()) break;
            if (py::len(names) == 0) {
                py::object listed = list_files(fifopath, none_args);
                if (!listed.is_none()) names = listed;
            }
            ++back;
            Py_ssize_t count = (Py_ssize_t)py::len(names);
            // When the names run out, a text of zeros stands in. It yields the number 0, which
            // ends the loop and makes 1 the next number.
            if (back <= count)
                name = splitext_root(names[py::int_(-back)]);
            else
                name = py::str(std::string((size_t)width, '0'));
        }

        // At the highest number the queue moves on to the base name "prio" with width 5 and starts
        // again. "prio" itself is exempt, or it would come back here on every start.
        if (number.attr("__ge__")(highest).cast<bool>() && !base.equal(py::str("prio"))) {
            base = py::str("prio");
            width = 5;
            continue;
        }
        py::str text = number_text(concat(number, py::int_(1)), width);
        if (pause > 0) {
            // The GIL is released so that other Python threads run during the pause, and a file
            // being added by someone else can show up in the listing below.
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        }
        py::object fresh = list_files(fifopath, none_args);
        if (!fresh.is_none() && py::len(fresh) > 0) {
            // The match may stand anywhere and ignores case, so "IN00042-temp.txt" also marks
            // "in00042" as taken.
            py::object regex = compile_icase(concat(base.attr("lower")(), text));
            if (py::len(select(fresh, regex)) > 0) {
                base = base.attr("lower")();
                continue;  // taken meanwhile: start again
            }
        }
        // Only the path is handed back; no file is created here.
        return path_join(fifopath, concat(base, text));
    }
    vk::raise_format(PyExc_FileExistsError,
                     "GetFiFo: no free name for '%U' in %R after %ld attempts", base.ptr(),
                     fifopath.ptr(), max_tries + 1);
}

}  // namespace

void init_folder_functions(py::module_& m) {
    m.def("ListFiles", &list_files, py::arg("folder"),
          "Names of the files directly in `folder` (sorted), or of those ending in "
          "the pattern given as first further argument; None when the folder is missing.");
    m.def("ListBasefiles", &list_basefiles, py::arg("folder"),
          "Names of the files directly in `folder`, or of those holding the base "
          "pattern followed by at least one character; None when nothing matches.");
    m.def(
        "GetFirstFile",
        [](py::object folder, py::args extension) { return pick_file(folder, extension, false); },
        py::arg("folder"), "First name of ListFiles, or None.");
    m.def(
        "GetLastFile",
        [](py::object folder, py::args extension) { return pick_file(folder, extension, true); },
        py::arg("folder"), "Last name of ListFiles, or None.");
    // Pause before the collision check, and the bound on restarts of GetFiFo.
    m.attr("FIFO_PAUSE") = py::float_(0.1);
    // The bound counts restarts, not starts: 100 allows 101 attempts. Both values equal the
    // fallbacks that get_fifo passes to setting().
    m.attr("FIFO_MAX_RESTARTS") = py::int_(100);
    m.def("GetFiFo", &get_fifo, py::arg("fifopath"), py::arg("basename"),
          "Path of the next file of a queue folder: the folder joined with the "
          "lower-cased base name and the next number, zero-padded to the width "
          "(first further argument, default 5).");
}

}  // namespace vkdoc
