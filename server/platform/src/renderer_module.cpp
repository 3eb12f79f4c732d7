// Renderer: the local rendering engine of a worker thread.
// Renderer(cfgfile) reads "renderer.cfg" (tempdir, pdf_dpi, jpeg_quality);
// convert(logid, workdir, **kw) renders the document of `myFile` (or the
// path `inputfile`) into the type of `outtypes`/`outtype`: "tif" gives all
// pages as one colour TIFF, "png"/"jpg" one page (`pngoptions`
// "color=color,page=N", page 0 otherwise).  The result maps the type to
// the Base64 text of the whole file.  Annotation layer streams (`iev`,
// `iev_<page>`) are taken and not drawn (their stored format has no reader
// here): a warning names those left out.
// Each job runs in a child process (the program velkorn-render beside this
// module) with its files in `workdir`: `timeout` seconds (default
// `Renderer.timeout`) end it with ValueError "rendering took longer than
// N s", and `max_pixels` (default 2^26) bounds each page it decodes.
// memory_needed(path, **kw) is the memory a job of the same arguments holds
// until its child ends (the child and the document's bytes), read from the
// document's headers before anything is decoded; the child cannot take
// more.  `memory`, when given to convert, is called once the child has
// ended with the bytes the job holds from then on (the document's bytes,
// the Base64 text of the output and the bytes a caller decodes from it),
// before the output is read: false ends the job with ValueError.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "render.h"
#include "vk/module.h"
#include "vk/pyutil.h"

namespace py = pybind11;

namespace {

struct Engine {
    std::string cfgfile, tempdir;
    vkplat::RenderSettings settings;
};

// The job program: velkorn-render in the folder of this module.
const std::string& job_program() {
    static const std::string path = [] {
        Dl_info info{};
        std::string self = ::dladdr(reinterpret_cast<void*>(&job_program), &info) && info.dli_fname
                               ? info.dli_fname
                               : "";
        std::size_t slash = self.rfind('/');
        return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
               "/velkorn-render";
    }();
    return path;
}

py::bytes input_bytes(const py::kwargs& kw) {
    if (kw.contains("myFile") && !kw["myFile"].is_none()) {
        py::object f = kw["myFile"];
        if (py::hasattr(f, "file")) f = f.attr("file");
        f.attr("seek")(0);
        return f.attr("read")();
    }
    if (kw.contains("inputfile") && !kw["inputfile"].is_none()) {
        py::object f = vk::imported("builtins").attr("open")(kw["inputfile"], "rb");
        py::bytes b = f.attr("read")();
        f.attr("close")();
        return b;
    }
    vk::raise_with(PyExc_ValueError, "no input: myFile or inputfile");
}

}  // namespace

// Names of the annotation streams among the arguments (never parsed).
py::list annotation_names(const py::kwargs& kw) {
    py::list names;
    for (auto item : kw) {
        std::string k = py::str(item.first);
        if (k == "iev" || k.rfind("iev_", 0) == 0) names.append(py::str(k));
    }
    return names;
}

// The output type and page of a job's arguments, and its page bound.
struct JobArgs {
    std::string type;
    vkplat::OutType t = vkplat::OutType::Tiff;
    int page = 0;
};

static JobArgs job_args(vkplat::RenderSettings& s, const py::kwargs& kw) {
    py::object ot = py::none();
    if (kw.contains("outtypes"))
        ot = kw["outtypes"];
    else if (kw.contains("outtype"))
        ot = kw["outtype"];
    if (ot.is_none()) vk::raise_with(PyExc_ValueError, "no output type");
    JobArgs a;
    a.type = py::str(ot);
    try {
        a.t = vkplat::out_type(a.type);
        if (a.t == vkplat::OutType::Png && kw.contains("pngoptions"))
            a.page = vkplat::option_page(py::str(kw["pngoptions"]), 0);
    } catch (const std::runtime_error& e) {
        vk::raise_with(PyExc_ValueError, e.what());
    }
    if (kw.contains("max_pixels") && !kw["max_pixels"].is_none())
        s.max_pixels = kw["max_pixels"].cast<std::uint64_t>();
    return a;
}

static py::int_ memory_needed(vkplat::RenderSettings s, py::object path, const py::kwargs& kw) {
    const JobArgs a = job_args(s, kw);
    std::string p = py::str(vk::imported("os").attr("fspath")(path));
    vkplat::JobCost c;
    {
        py::gil_scoped_release nogil;
        c = vkplat::job_cost_of_file(p, a.t, a.page, s);
    }
    return py::int_(c.total());
}

static py::dict render_call(vkplat::RenderSettings s, const py::kwargs& kw, py::handle logid,
                            py::handle workdir, double timeout) {
    const JobArgs a = job_args(s, kw);
    const std::string& type = a.type;
    if (kw.contains("timeout") && !kw["timeout"].is_none()) timeout = kw["timeout"].cast<double>();
    py::object memory = kw.contains("memory") ? py::object(kw["memory"]) : py::object(py::none());
    std::string folder = py::str(vk::imported("os").attr("fspath")(workdir));
    std::string data = input_bytes(kw);
    // The output goes from its file straight into the Base64 text that is
    // returned, made once its size is known and the job's memory allows it.
    PyObject* text = nullptr;
    std::string error;
    {
        py::gil_scoped_release nogil;
        try {
            vkplat::render_in_child(
                job_program(), folder, data, a.t, a.page, s, timeout, [&](const std::string& out) {
                    struct stat st {};
                    if (::stat(out.c_str(), &st) != 0)
                        throw std::runtime_error("cannot read " + out);
                    const auto n = std::uint64_t(st.st_size);
                    const std::uint64_t held = data.size() + vkplat::output_cost(n);
                    {
                        py::gil_scoped_acquire gil;
                        std::string refused;
                        if (!memory.is_none()) {
                            try {
                                if (!vk::truthy(memory(py::int_(held))))
                                    refused = "rendering: its output of " + std::to_string(n) +
                                              " bytes does not fit the memory of the jobs";
                            } catch (py::error_already_set& e) {
                                // no rethrow: a Python error cannot cross the frames
                                // without the GIL; it ends the job with its text
                                refused = e.what();
                            }
                        }
                        if (!refused.empty()) throw std::runtime_error(refused);
                        text = PyUnicode_New(Py_ssize_t(4 * ((n + 2) / 3)), 127);
                        if (!text) {
                            PyErr_Clear();
                            throw std::runtime_error("rendering: no memory for its output");
                        }
                    }
                    // A new text nobody else holds: filled without the GIL.
                    vkplat::base64_of_file(out, n,
                                           reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text)));
                });
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) {
        Py_XDECREF(text);
        vk::raise_with(PyExc_ValueError, error);
    }
    py::str out = py::reinterpret_steal<py::str>(text);
    py::list left = annotation_names(kw);
    if (py::len(left) > 0)
        vk::imported("logging")
            .attr("getLogger")("Main.Renderer")
            .attr("warning")("%s Anmerkungen werden nicht eingezeichnet: %s", logid,
                             py::str(", ").attr("join")(left));
    py::dict result;
    result[py::str(type)] = out;
    return result;
}

VK_MODULE(Renderer, m) {
    m.doc() = "Local rendering engine (TIFF, PNG, JPEG, PDF into TIFF, PNG or JPEG).";
    py::class_<Engine> cls(m, "Renderer");
    cls.def(py::init([](py::object cfgfile) {
                auto e = std::make_unique<Engine>();
                e->cfgfile = py::str(vk::imported("os").attr("fspath")(cfgfile));
                try {
                    e->settings = vkplat::read_render_config(e->cfgfile, e->tempdir);
                } catch (const std::runtime_error& err) {
                    vk::raise_with(PyExc_OSError, err.what());
                }
                py::object os = vk::imported("os");
                if (e->tempdir.empty())
                    e->tempdir = py::str(vk::imported("tempfile").attr("gettempdir")());
                if (!os.attr("path").attr("isdir")(e->tempdir).cast<bool>() ||
                    !os.attr("access")(e->tempdir, os.attr("W_OK")).cast<bool>()) {
                    vk::raise_with(PyExc_OSError, ("tempdir is no writable folder: " + e->tempdir));
                }
                return e;
            }),
            py::arg("cfgfile"))
        .def_readonly("cfgfile", &Engine::cfgfile)
        // not a setting: the renderer's own work folder of its configuration
        .def_readonly("tempdir", &Engine::tempdir)
        .def_property_readonly("pdf_dpi", [](const Engine& e) { return e.settings.pdf_dpi; })
        .def_property_readonly("jpeg_quality",
                               [](const Engine& e) { return e.settings.jpeg_quality; })
        .def("convert",
             [cls](Engine& e, py::object logid, py::object workdir, py::kwargs kw) {
                 return render_call(e.settings, kw, logid, workdir,
                                    cls.attr("timeout").cast<double>());
             })
        .def(
            "memory_needed",
            [](Engine& e, py::object path, py::kwargs kw) {
                return memory_needed(e.settings, path, kw);
            },
            py::arg("path"));
    // Seconds of one job unless the call gives its own.
    cls.attr("timeout") = py::float_(120.0);
    // The page count of the file at `path` (TIFF, PDF, PNG, JPEG); raises
    // ValueError for a file of another kind or a damaged one.
    m.def(
        "page_count",
        [](py::object path) {
            std::string p = py::str(vk::imported("os").attr("fspath")(path));
            std::string error;
            int n = -1;
            {
                py::gil_scoped_release nogil;
                try {
                    std::ifstream f(p, std::ios::binary);
                    if (!f) throw std::runtime_error("cannot read " + p);
                    std::string data((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
                    n = vkplat::page_count(data, vkplat::RenderSettings{});
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            if (n < 0) vk::raise_with(PyExc_ValueError, error);
            return n;
        },
        py::arg("path"));
}
