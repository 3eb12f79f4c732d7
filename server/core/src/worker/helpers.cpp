// Small module-level helpers: the scoped temporary folder, the open-file
// holder and two replacement callbacks.
#include <pybind11/eval.h>

#include "core.h"
#include "vk/module.h"
#include "vk/pyutil.h"

namespace kvq {

// Cuts names to file-name length for C++ callers and gives a Python module two match callbacks, a
// temporary-folder context manager and a class that holds a file open. The file_name_of overloads
// leave the cutting to velkorn_doc's parse_filename, with None counted as an empty name;
// init_helpers sets up the rest.
py::str file_name_of(py::handle name, std::size_t room) {
    py::str text = name.is_none() ? py::str("") : py::str(name);
    return py::str(vk::imported("velkorn_doc").attr(VK_NAME("parse_filename"))(text, room));
}

// Room is counted in UTF-8 bytes, not characters: a suffix "ä.pdf" asks for 6. The suffix is
// joined on afterwards, so parse_filename never alters it.
py::str file_name_of(py::handle name, const py::str& suffix) {
    return file_name_of(name, vk::utf8(suffix).size()) + suffix;
}

void init_helpers(py::module_ m) {
    m.def("repl_percent", [](py::object match) -> py::object {
        py::object t = match.attr(VK_NAME("group"))(0);
        // Doubles a match that is exactly one percent sign; a longer one such as "%s" comes back
        // unchanged.
        if (py::str(t).cast<std::string>() == "%") return py::str("%%");
        return t;
    });
    m.def("repl_backslash", [](py::object match) -> py::object {
        py::object t = match.attr(VK_NAME("group"))(0);
        if (py::str(t).cast<std::string>() == "\\") return py::str("\\\\");
        return t;
    });
    // kvq_tempdir is tempfile.TemporaryDirectory's context manager, yielding
    // the folder's path and removing the folder when the block ends.
    py::object contextlib = vk::imported("contextlib");
    py::object tempfile = vk::imported("tempfile");
    py::object shutil = vk::imported("shutil");
    // This dict stays the function's globals after exec, so the modules it uses must be in here.
    py::dict ns;
    ns["__builtins__"] = vk::imported("builtins");
    ns["_contextlib"] = contextlib;
    ns["_tempfile"] = tempfile;
    ns["_shutil"] = shutil;
    ns["__name__"] = m.attr(VK_NAME("__name__"));
    py::exec(R"(
@_contextlib.contextmanager
def kvq_tempdir(suffix=None, prefix=None, dir=None):
    path = _tempfile.mkdtemp(suffix, prefix, dir)
    try:
        yield path
    finally:
        _shutil.rmtree(path)
)",
             ns);
    m.attr(VK_NAME("kvq_tempdir")) = ns["kvq_tempdir"];

    vk::ClassBuilder f(m, "MyFile");
    f.doc("Holder of an open file.");
    f.def(
        "__init__",
        [](py::object self, py::object filename) {
            const py::object open = vk::imported("builtins").attr(VK_NAME("open"));
            self.attr(VK_NAME("file")) = open(filename, "rb");
            self.attr(VK_NAME("filename")) = filename;
        },
        py::arg("filename"));
    f.def("__del__", [](py::object self) {
        // When open() raised in __init__, the object has no file attribute, yet __del__ still
        // runs.
        py::object fh = py::getattr(self, VK_NAME("file"), py::none());
        if (!fh.is_none()) fh.attr(VK_NAME("close"))();
    });
    f.finish();
}

}  // namespace kvq
