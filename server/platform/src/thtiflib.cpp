// thtiflib: the TIFF structure reader that the server core uses to count
// pages inside its own process.  Tiff(path, withmeta=False) reads the file's
// structure at once and raises OSError on a file it cannot read;
// pagecount() gives the number of pages.  Tag metadata is not read.
#include <pybind11/pybind11.h>

#include "tiffcount.h"

namespace py = pybind11;

namespace {

struct Tiff {
    std::string path;
    int pages = 0;
};

}  // namespace

PYBIND11_MODULE(thtiflib, m) {
    m.doc() = "TIFF structure reader (page count).";
    py::class_<Tiff>(m, "Tiff")
        .def(py::init([](py::object path, bool withmeta) {
                 (void)withmeta;  // the structure is all this reader gives
                 auto t = std::make_unique<Tiff>();
                 t->path = py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
                 vkplat::TiffCount c;
                 {
                     py::gil_scoped_release nogil;
                     c = vkplat::count_tiff_pages(t->path);
                 }
                 if (!c.ok) {
                     py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(c.error);
                     PyErr_SetObject(PyExc_OSError, err.ptr());
                     throw py::error_already_set();
                 }
                 t->pages = c.pages;
                 return t;
             }),
             py::arg("path"), py::arg("withmeta") = false)
        .def("pagecount", [](const Tiff& t) { return t.pages; })
        .def_readonly("path", &Tiff::path);
}
