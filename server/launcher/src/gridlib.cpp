// The grid-field library of the server object (see gridlib.h).
#include "gridlib.h"

#include <unistd.h>

#include <cstddef>

namespace launcher {

namespace {

// Encodes as little-endian without a byte order mark and joins each pair low byte first, so the
// result does not depend on the machine. "surrogatepass" lets a lone surrogate through instead of
// raising.
std::u16string to_u16(py::handle s) {
    py::bytes b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-16-le", "surrogatepass"));
    if (!b) throw py::error_already_set();
    std::string raw = b;
    std::u16string out(raw.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = char16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8));
    return out;
}

py::str from_u16(const std::u16string& s) {
    // The null byte order means native order, which is how char16_t lies in memory.
    PyObject* o = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(s.data()),
                                        Py_ssize_t(s.size() * 2), "surrogatepass", nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

}  // namespace

void attach_grid_library(const Options& o, GridLibrary& grid, py::object srv, py::object log) {
    // Only process 0 logs at the given level; the others log the same text as debug.
    const bool speaks = o.process_index == 0;
    auto say = [&](const char* level, const char* text, auto... args) {
        log.attr(speaks ? level : "debug")(text, args...);
    };
    std::string libpath = o.gridfield_library;
    // A configured path wins; otherwise the program's folder is tried before the installed one. If
    // neither has a readable library, srv gets no grid functions.
    for (const std::string& dir : {exe_folder(), installed_dir()}) {
        if (libpath.empty() && ::access((dir + "/libkvqGridField64.so").c_str(), R_OK) == 0)
            libpath = dir + "/libkvqGridField64.so";
    }
    if (!libpath.empty()) {
        std::string err = grid.open(libpath);
        if (!err.empty()) {
            say("error", "Grid-Bibliothek %s nicht geladen: %s", libpath, err);
        } else {
            // Joined before the GIL is released, because it works on Python objects.
            std::u16string names =
                to_u16(py::str(";").attr("join")(srv.attr("con").attr("connections")));
            int code;
            {
                py::gil_scoped_release nogil;
                grid.initialize();
                code = grid.connect(names);
                grid.load();
            }
            // Only a warning: both functions are still attached.
            if (code != 0) say("warning", "Grid-Bibliothek: ConnectDB ergab %s", code);
            // The functions keep this bare pointer, so `grid` has to outlive them.
            GridLibrary* lib = &grid;
            srv.attr("gridfunc") = py::cpp_function(
                [lib](py::object profile, py::object id, py::object value) -> py::object {
                    // Returns before `id` is cast, so `id` may be anything here.
                    if (value.is_none() || profile.is_none()) return value;
                    std::u16string p = to_u16(py::str(profile)), v = to_u16(py::str(value));
                    const int32_t fid = id.cast<int32_t>();
                    std::u16string r;
                    {
                        py::gil_scoped_release nogil;
                        r = lib->value(p, fid, v);
                    }
                    return from_u16(r);
                });
            srv.attr("gridload") = py::cpp_function([lib]() {
                py::gil_scoped_release nogil;
                lib->load();
            });
            say("info", "Grid-Bibliothek geladen: %s", libpath);
        }
    }
}

}  // namespace launcher
