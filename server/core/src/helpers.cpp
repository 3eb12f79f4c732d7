// Small module-level helpers: the scoped temporary folder, the open-file
// holder and two replacement callbacks.
#include <pybind11/eval.h>

#include "core.h"
#include "vk/pyclass.h"

namespace kvq {

namespace {
// Shares its name with the State accessor of core.h; the argument is what selects this one.
py::object mod(const char* name) { return py::module_::import(name); }
}  // namespace

void define_helpers(py::module_ m) {
    // A callback for a regex replacement: a lone "%" is doubled, while any other match comes back
    // unchanged, so the pattern may match more than the percent sign.
    m.def("repl_percent", [](py::object match) -> py::object {
        py::object t = match.attr("group")(0);
        if (py::str(t).cast<std::string>() == "%") return py::str("%%");
        return t;
    });
    m.def("repl_backslash", [](py::object match) -> py::object {
        py::object t = match.attr("group")(0);
        if (py::str(t).cast<std::string>() == "\\") return py::str("\\\\");
        return t;
    });
    // kvq_tempdir is tempfile.TemporaryDirectory's context manager, yielding
    // the folder's path and removing the folder when the block ends.
    py::object contextlib = mod("contextlib");
    py::object tempfile = mod("tempfile");
    py::object shutil = mod("shutil");
    // This dict becomes the globals of the Python source below. The generator looks up the
    // underscore names there whenever it runs, so they must stay in it.
    py::dict ns;
    ns["__builtins__"] = mod("builtins");
    ns["_contextlib"] = contextlib;
    ns["_tempfile"] = tempfile;
    ns["_shutil"] = shutil;
    ns["__name__"] = m.attr("__name__");
    py::exec(R"(
@_contextlib.contextmanager
def kvq_tempdir(suffix=None, prefix=None, dir=None):
    path = _tempfile.mkdtemp(suffix, prefix, dir)
    try:
        yield path
    finally:
        _shutil.rmtree(path)
)", ns);
    m.attr("kvq_tempdir") = ns["kvq_tempdir"];

    vk::ClassBuilder f(m, "MyFile");
    f.doc("Holder of an open file.");
    f.def("__init__", [](py::object self, py::object filename) {
        // The reference is released on purpose: a static object would drop it at process exit,
        // when the interpreter may be gone.
        static py::handle open = py::object(mod("builtins").attr("open")).release();
        self.attr("file") = open(filename, "rb");
        self.attr("filename") = filename;
    }, py::arg("filename"));
    f.def("__del__", [](py::object self) {
        // When open() failed in __init__, `file` was never set; the default keeps the destructor
        // from raising.
        py::object fh = py::getattr(self, "file", py::none());
        if (!fh.is_none()) fh.attr("close")();
    });
    f.finish();
}

}  // namespace kvq
