// thtiflib: the TIFF structure reader of the server core.
// Tiff(path, withmeta=False) reads the file's structure at once and raises
// OSError on a file it cannot read; pagecount() gives the number of pages.
// With withmeta true, `ifds` lists the image directories in file order, each
// {"fields": {tag name: tuple of values}} with the page size (ImageWidth,
// ImageLength) and, where present, the resolution; without it `ifds` is
// empty.
#include <pybind11/pybind11.h>
#include <tiffio.h>

#include "tiffcount.h"
#include "vk/module.h"

namespace py = pybind11;

namespace {

struct Tiff {
    std::string path;
    int pages = 0;
    py::list ifds;
};

struct Dir {
    uint32_t w = 0, h = 0;
    bool has_w = false, has_h = false, has_res = false;
    float xres = 0, yres = 0;
};

// The directories' sizes; false when the file cannot be read.
bool read_dirs(const std::string& path, std::vector<Dir>& out) {
    TIFFErrorHandler old_err = TIFFSetErrorHandler(nullptr);
    TIFFErrorHandler old_warn = TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    bool ok = t != nullptr;
    if (t) {
        do {
            Dir d;
            d.has_w = TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.w) == 1;
            d.has_h = TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.h) == 1;
            d.has_res = TIFFGetField(t, TIFFTAG_XRESOLUTION, &d.xres) == 1 &&
                        TIFFGetField(t, TIFFTAG_YRESOLUTION, &d.yres) == 1;
            out.push_back(d);
        } while (TIFFReadDirectory(t));
        TIFFClose(t);
    }
    TIFFSetErrorHandler(old_err);
    TIFFSetWarningHandler(old_warn);
    return ok;
}

}  // namespace

VK_MODULE(thtiflib, m) {
    m.doc() = "TIFF structure reader (page count, page sizes).";
    py::class_<Tiff>(m, "Tiff")
        .def(py::init([](py::object path, bool withmeta) {
                 auto t = std::make_unique<Tiff>();
                 t->path = py::str(vk::imported("os").attr("fspath")(path)).cast<std::string>();
                 vkplat::TiffCount c;
                 std::vector<Dir> dirs;
                 bool meta_ok = true;
                 {
                     py::gil_scoped_release nogil;
                     c = vkplat::count_tiff_pages(t->path);
                     if (c.ok && withmeta) meta_ok = read_dirs(t->path, dirs);
                 }
                 if (!c.ok || !meta_ok) {
                     py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(
                         c.ok ? "cannot read " + t->path : c.error);
                     PyErr_SetObject(PyExc_OSError, err.ptr());
                     throw py::error_already_set();
                 }
                 t->pages = c.pages;
                 for (const Dir& d : dirs) {
                     py::dict fields;
                     if (d.has_w) fields["ImageWidth"] = py::make_tuple(d.w);
                     if (d.has_h) fields["ImageLength"] = py::make_tuple(d.h);
                     if (d.has_res) {
                         fields["XResolution"] = py::make_tuple(d.xres);
                         fields["YResolution"] = py::make_tuple(d.yres);
                     }
                     py::dict ifd;
                     ifd["fields"] = fields;
                     t->ifds.append(ifd);
                 }
                 return t;
             }),
             py::arg("path"), py::arg("withmeta") = false)
        .def("pagecount", [](const Tiff& t) { return t.pages; })
        .def_readonly("path", &Tiff::path)
        .def_readonly("ifds", &Tiff::ifds);
}
