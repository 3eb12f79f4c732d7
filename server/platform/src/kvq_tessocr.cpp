// kvq_tessocr: the OCR engine of one worker thread, over libtesseract with
// German and English, loaded on first use.
//
// Rules: one engine serves one call at a time (its own lock, taken without
// the GIL); the recognition runs without the GIL; every failure raises
// RuntimeError.  Page orientation comes from tesseract's orientation
// detection (language data "osd"), which runs on an engine of its own.
// Bounds: no image beyond `max_pixels` (pixels.h) is read, and the
// recognition ends after `timeout` seconds (default `KvqTessOCR.timeout`)
// with the error "recognition failed or took longer than N s".
#include <leptonica/allheaders.h>
#include <pybind11/pybind11.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include "pixels.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace py = pybind11;

namespace {

constexpr const char* kLanguages = "deu+eng";

struct Engine {
    std::mutex mu;
    std::unique_ptr<tesseract::TessBaseAPI> text, osd;
};

struct PixHolder {
    Pix* pix = nullptr;
    ~PixHolder() {
        if (pix) pixDestroy(&pix);
    }
};

// Recognises the image at `path`; `error` names what failed.
bool recognise(Engine& e, const std::string& path, bool upright, double timeout,
               std::uint64_t max_pixels, std::string& out, std::string& error) {
    std::lock_guard<std::mutex> hold(e.mu);
    if (!e.text) {
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        if (api->Init(nullptr, kLanguages) != 0) {
            error = std::string("OCR engine: language data ") + kLanguages + " not found";
            return false;
        }
        e.text = std::move(api);
    }
    PixHolder img;
    // The image's size from its header first: a small file may announce a
    // huge picture.
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) == 0 &&
        vkplat::too_many_pixels(w, h, max_pixels)) {
        error = "OCR engine: image too large (" + std::to_string(w) + " x " + std::to_string(h) +
                " pixels)";
        return false;
    }
    img.pix = pixRead(path.c_str());
    if (!img.pix) {
        error = "OCR engine: cannot read the image " + path;
        return false;
    }
    if (upright) {
        if (!e.osd) {
            auto api = std::make_unique<tesseract::TessBaseAPI>();
            if (api->Init(nullptr, "osd") == 0) e.osd = std::move(api);
        }
        int degrees = 0;
        float oconf = 0, sconf = 0;
        const char* script = nullptr;
        // Too little text for a decision leaves the page as it is.
        if (e.osd) {
            e.osd->SetImage(img.pix);
            if (e.osd->DetectOrientationScript(&degrees, &oconf, &script, &sconf) &&
                degrees % 360 != 0) {
                // `degrees` is the page's clockwise turn: turn it back.
                Pix* turned = pixRotateOrth(img.pix, (4 - (degrees / 90) % 4) % 4);
                if (turned) {
                    pixDestroy(&img.pix);
                    img.pix = turned;
                }
            }
            e.osd->Clear();
        }
    }
    e.text->SetImage(img.pix);
    // One recognition may take this long at most; then the job fails.
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(int(std::clamp(timeout * 1000.0, 1.0, 2.0e9)));
    if (e.text->Recognize(&monitor) != 0) {
        e.text->Clear();
        char secs[32];
        auto [end, ec] = std::to_chars(secs, secs + sizeof secs, timeout);
        (void)ec;
        error = "OCR engine: recognition failed or took longer than " + std::string(secs, end) +
                " s for " + path;
        return false;
    }
    char* txt = e.text->GetUTF8Text();
    e.text->Clear();
    if (!txt) {
        error = "OCR engine: recognition failed for " + path;
        return false;
    }
    out.assign(txt);
    delete[] txt;
    return true;
}

Engine& engine_of(py::handle self) {
    py::object cap = self.attr("_KvqTessOCR__engine");
    return *static_cast<Engine*>(py::reinterpret_borrow<py::capsule>(cap).get_pointer());
}

py::object ocr(py::object self, py::object path, py::object outformat, bool addorientation,
               py::object numproc, py::object timeout, py::object max_pixels) {
    (void)numproc;  // tesseract keeps its own thread use
    if (timeout.is_none()) timeout = self.attr("timeout");
    const double secs = timeout.cast<double>();
    const std::uint64_t limit =
        max_pixels.is_none() ? vkplat::kMaxImagePixels : max_pixels.cast<std::uint64_t>();
    std::string file = py::str(vk::imported("os").attr("fspath")(path)).cast<std::string>();
    std::string text, error;
    bool ok;
    Engine& e = engine_of(self);
    {
        py::gil_scoped_release nogil;
        ok = recognise(e, file, addorientation, secs, limit, text, error);
    }
    if (!ok) throw std::runtime_error(error);
    py::str result(text);
    if (!outformat.is_none() && vk::contains(outformat, py::str("txt"))) {
        py::dict d;
        d["txt"] = result;
        return d;
    }
    return result;
}

// The pixels of the image at `path` from its header (None when it cannot be
// read), before anything is decoded.
py::object image_pixels(py::object, py::object path) {
    std::string file = py::str(vk::imported("os").attr("fspath")(path)).cast<std::string>();
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = pixReadHeader(file.c_str(), &format, &w, &h, &bps, &spp, &cmap);
    }
    if (rc != 0 || w <= 0 || h <= 0) return py::none();
    return py::int_(std::uint64_t(w) * std::uint64_t(h));
}

}  // namespace

VK_MODULE(kvq_tessocr, m) {
    m.doc() = "OCR-Engine eines Workers (Tesseract, Deutsch und Englisch).";
    // Failures reach the caller as errors, not as lines on standard error.
    setMsgSeverity(L_SEVERITY_NONE);
    vk::ClassBuilder b(m, "KvqTessOCR");
    b.doc(
        "OCR engine of one worker: ocr(path, outformat=None, addorientation=False, numproc=1, "
        "timeout=None, "
        "max_pixels=None).");
    b.def(
        "__init__",
        [](py::object self, py::object logid, py::object logger) {
            self.attr("logid") = logid;
            self.attr("log") = logger;
            self.attr("_KvqTessOCR__engine") =
                py::capsule(new Engine, [](void* p) { delete static_cast<Engine*>(p); });
        },
        py::arg("logid") = py::none(), py::arg("logger") = py::none());
    b.def("ocr", &ocr, py::arg("path"), py::arg("outformat") = py::none(),
          py::arg("addorientation") = false, py::arg("numproc") = 1,
          py::arg("timeout") = py::none(), py::arg("max_pixels") = py::none());
    b.def("image_pixels", &image_pixels, py::arg("path"));
    // Seconds of one recognition unless the call gives its own.
    b.attr("timeout", py::float_(120.0));
    m.attr("KvqTessOCR") = b.finish();
}
