// OCR requests of the worker: where full-text hits stand on a document's
// pages, the stored OCR result itself, the text of a rectangle of an
// archived page and the text of an image a client sends.
//
// Rules:
// - A document's content goes out only past the read gate: the rights are
//   fetched first, then the requester must be logged in (looked up under the
//   login thread's lock) and hold the read right; else `respDenied`.
// - Stored locations have their environment references expanded (%NAME%,
//   $NAME, ${NAME}; unset ones stay) and both separators; the file beside a
//   location swaps the extension of its last component (leading dots do not
//   start one).
// - A request gets exactly one answer: the removal of a temporary folder is
//   logged when it fails, never answered.
// - Every image is read within the worker's `max_image_pixels` and each
//   recognition within its `ocr_timeout`; beyond either the request gets its
//   OCR error and the log one line.
#include <pybind11/stl.h>

#include <string>

#include "vkproc/storepath.h"
#include "core.h"
#include "worker/share.h"
#include "worker/requests.h"
#include "requests/files/storage.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {

namespace sp = vkp::storepath;

std::string local(py::handle location) { return local_path(location); }

std::string beside(const std::string& path, const char* ext) {
    return path.substr(0, path.size() - sp::extension_of(path).size()) + ext;
}

// The file beside a stored location: the extension swapped first, then
// expanded.
std::string stored_beside(py::handle location, const char* ext) {
    return local(py::str(beside(py::str(location).cast<std::string>(), ext)));
}

bool is_file(const std::string& path) {
    return vk::truthy(vk::imported("os.path").attr("isfile")(path));
}

bool empty_text(py::handle v) { return v.is_none() || !vk::truthy(v); }

void answer(const Job& j, ErrorAnswer kind) { j.send(doc_answer(j, kind)); }

void answer(const Job& j, const char* reqtype, py::handle data) {
    j.send(doc_answer(j, reqtype).data(data));
}

void refuse(const Job& j, py::handle text) { j.send(doc_answer(j, ErrorAnswer::error).data(text)); }

// The read gate; false when it answered `respDenied`.
bool may_read(const Job& j) {
    if (may_read_document(j)) return true;
    answer(j, ErrorAnswer::denied);
    return false;
}

// The document at the levels "base" and "paths"; None when it cannot be
// loaded.
py::object load_paths(const Job& j) {
    py::object doc = vk::doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(j.profile);
    py::list levels;
    levels.append("base");
    levels.append("paths");
    py::object ok = vk::proc::load(j.proc(), doc, j.req().gdocid(), levels, {.logid = j.name});
    return vk::truthy(ok) ? doc : py::object(py::none());
}

// The preview when there is one, else the stored file.
std::string image_file(py::handle doc) {
    py::object ext = vk::doc(doc).extloc();
    return local(empty_text(ext) ? vk::doc(doc).docloc() : ext);
}

// (width, height) of each page of a TIFF file; None without the reader or
// for a file it cannot read.
py::object page_sizes(const Job& j, const std::string& infile) {
    try {
        j.log.debug("infile: %s", infile);
        if (!vk::truthy(py::getattr(j.m, "thtiflibimported", py::bool_(false)))) return py::none();
        py::object tif = j.m.attr("thtiflib").attr("Tiff")(infile, py::arg("withmeta") = true);
        py::list out;
        for (py::handle ifd : tif.attr("ifds")) {
            py::object fields = ifd[py::str("fields")];
            out.append(py::make_tuple(py::object(fields[py::str("ImageWidth")])[py::int_(0)],
                                      py::object(fields[py::str("ImageLength")])[py::int_(0)]));
        }
        j.log.debug("resolution: %s", out);
        return out;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::none();
    }
}

// The first candidate that is a regular file, else the first.
std::string result_file(py::handle doc, const std::string& infile, const char* ext) {
    std::string first = beside(infile, ext);
    if (is_file(first)) return first;
    std::string at_doc = stored_beside(vk::doc(doc).docloc(), ext);
    if (is_file(at_doc)) return at_doc;
    py::object extloc = vk::doc(doc).extloc();
    if (!empty_text(extloc)) {
        std::string at_ext = stored_beside(extloc, ext);
        if (is_file(at_ext)) return at_ext;
    }
    return first;
}

}  // namespace

// ------------------------------------------------------------------ hit positions

void req_ftx_pos(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqFtxPos");
    if (!may_read(j)) return;
    py::object doc = load_paths(j);
    if (doc.is_none()) return answer(j, ErrorAnswer::doc_error);
    std::string infile = image_file(doc);
    py::object resolution = page_sizes(j, infile);
    std::string xmlfile = result_file(doc, infile, ".ocr_xml");
    std::string hocrfile = result_file(doc, infile, ".hocr");
    py::object data = j.req().data();
    py::dict posdata;
    bool text = PyUnicode_Check(data.ptr()), list = PyList_Check(data.ptr());
    py::list words;
    if (text)
        words = vk::split(data, " ");
    else if (list)
        words = data;
    const char* shown = text ? "%s 1 %s wordpos for %s" : "%s 2 %s wordpos for %s";
    if (is_file(xmlfile)) {
        j.log.debug("ocr_xml-file: %s", xmlfile);
        py::object parser = m.attr("velkorn_xml").attr("OcrXmlParser")();
        parser.attr("readfile")(xmlfile, py::arg("resolution") = resolution);
        for (py::handle w : words) {
            py::object word = w.attr("strip")();
            j.log.debug(shown, j.name, "xml", text ? py::reinterpret_borrow<py::object>(w) : word);
            posdata[w] = parser.attr("getWordPos")(word, py::arg("exact") = false,
                                                   py::arg("ignorecase") = true,
                                                   py::arg("returndict") = true);
        }
        if (!text && !list)
            j.log.debug("%s ftxpos request data type %s", j.name,
                        py::type::handle_of(data).attr("__name__"));
        j.log.debug("%s positions (ocr_xml): %s", j.name, posdata);
        return answer(j, "respFtxPos", posdata);
    }
    if (is_file(hocrfile)) {
        j.log.debug("hocr-file: %s", hocrfile);
        py::object reader = m.attr("KvqHocr")(hocrfile, py::arg("parse_word_pos") = true);
        for (py::handle w : words) {
            py::object word = w.attr("strip")();
            j.log.debug(shown, j.name, "hocr", text ? py::reinterpret_borrow<py::object>(w) : word);
            py::object entry = reader.attr("get_wordpos")(word)[w];
            if (py::len(entry) >= 1) posdata[w] = entry;
        }
        j.log.debug("%s positions (hocr): %s", j.name, posdata);
        return answer(j, "respFtxPos", posdata);
    }
    answer(j, "respFtxPosError", py::str("ocr_xml/hocr not found"));
}

namespace {

// ------------------------------------------------------------------ result download

// UTF-16 by its byte-order mark, little-endian without one.
py::object utf16_text(const std::string& path) {
    std::string bytes =
        vk::imported("pathlib").attr("Path")(path).attr("read_bytes")().cast<std::string>();
    const char* codec = "utf-16-le";
    std::size_t skip = 0;
    if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
        skip = 2;
    } else if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
        codec = "utf-16-be";
        skip = 2;
    }
    return py::bytes(bytes.data() + skip, bytes.size() - skip).attr("decode")(codec);
}

}  // namespace

void req_ocr_xml(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqOcrXml");
    if (!may_read(j)) return;
    py::object doc = load_paths(j);
    if (doc.is_none()) return answer(j, ErrorAnswer::doc_error);
    std::string infile = image_file(doc);
    page_sizes(j, infile);  // for the debug line only
    std::string xmlfile = beside(infile, ".ocr_xml");
    if (!is_file(xmlfile)) xmlfile = stored_beside(vk::doc(doc).docloc(), ".ocr_xml");
    if (!is_file(xmlfile)) return refuse(j, py::str("ocr.xml not found"));
    answer(j, "respOcrXml", utf16_text(xmlfile));
}

namespace {

// ------------------------------------------------------------------ area and image OCR

// What a recognition holds per pixel of its image, about: the image as read
// (up to 4 bytes), the engine's grey and black-and-white copies and a page
// turned upright.
constexpr std::uint64_t kOcrBytesPerPixel = 12;

// The worker's OCR engine on `path`, within the worker's bounds: its image's
// memory is known from the header before it is read, and a recognition that
// would take the jobs of all processes beyond `job_memory` fails at once.
py::object run_ocr(const Job& j, const std::string& path, py::object outformat, bool upright) {
    py::object engine = vk::worker(j.self).kvqocr();
    py::object pixels = py::getattr(engine, "image_pixels", py::none());
    if (!pixels.is_none()) pixels = pixels(path);
    JobMemory memory;
    if (!pixels.is_none() &&
        !memory.take(j.self, pixels.cast<std::uint64_t>() * kOcrBytesPerPixel)) {
        j.log.tr(vk::level::WARNING,
                 "%s Speicher der Aufträge (job_memory) belegt, Texterkennung abgewiesen", j.name);
        vk::raise_with(PyExc_RuntimeError,
                       "OCR engine: the memory of the jobs at a time (job_memory) is taken, " +
                           std::to_string(pixels.cast<std::uint64_t>()) + " pixels refused");
    }
    return engine.attr("ocr")(
        path, py::arg("outformat") = outformat, py::arg("addorientation") = upright,
        py::arg("numproc") = 1,
        py::arg("timeout") = py::float_(vk::setting(j.self, vk::settings::ocr_timeout)),
        py::arg("max_pixels") = py::int_(vk::setting(j.self, vk::settings::max_image_pixels)));
}

py::object ocr_text(const Job& j, const std::string& path, bool& ok, const char* fmt) {
    try {
        ok = true;
        if (fmt) {
            py::list out;
            out.append(fmt);
            return run_ocr(j, path, out, false);
        }
        return run_ocr(j, path, py::none(), true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.tr(vk::level::ERROR, "%s ocr exception: %s", j.name, py::str(e.value()));
        ok = false;
        return py::none();
    }
}

}  // namespace

void req_doc_ocr(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqDocOcr");
    if (!may_read(j)) return;
    py::object doc = load_paths(j);
    if (doc.is_none()) return (void)j.send(doc_answer(j, "respDocOcrError"));
    std::string source = image_file(doc);
    std::string program = local(py::str(
        sp::join({py::str(vk::install_folder(py::str("%velkorn-archiv%"))).cast<std::string>(),
                  "imagesieve4"})));
    py::object data = j.req().data();
    if (py::len(data) != 3)
        vk::raise_with(PyExc_ValueError, "reqDocOcr: data is no page and two corners");
    py::object page = data[py::int_(0)];
    py::object tl = data[py::int_(1)], br = data[py::int_(2)];
    if (py::len(tl) != 2 || py::len(br) != 2)
        vk::raise_with(PyExc_ValueError, "reqDocOcr: a corner is no pair of numbers");
    auto num = [](py::handle v) {
        return vk::pformat(py::str("%d"), py::make_tuple(v)).cast<std::string>();
    };
    py::object x0 = tl[py::int_(0)], y0 = tl[py::int_(1)];
    Scratch scratch(j, "kvq_ocr_");
    std::string cut = scratch.file("temp.tif");
    std::vector<std::string> argv = {
        program,
        "-in=" + source,
        "-page=" + num(page),
        "-cutleft=" + num(x0),
        "-cuttop=" + num(y0),
        "-cutwidth=" + num(py::object(br[py::int_(0)]) - x0),
        "-cutheight=" + num(py::object(br[py::int_(1)]) - y0),
        "-out=" + cut,
        "-savepage=" + num(page),
        "-maxpixels=" + num(py::int_(vk::setting(self, vk::settings::max_image_pixels)))};
    if (j.log.enabled(vk::level::DEBUG)) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        j.log.debug("%s", line);
    }
    py::tuple run = self.attr("_timeoutprocess")(
        py::cast(argv), py::float_(vk::setting(self, vk::settings::filter_timeout)));
    py::object timed_out = run[0], rc = run[1], output = run[2];
    // The folder goes before the answer, so that a client that has its
    // answer finds nothing left behind.
    auto finish = [&](const char* reqtype, py::handle data) {
        scratch.remove();
        answer(j, reqtype, data);
    };
    if (vk::truthy(timed_out) || !rc.equal(py::int_(0))) {
        // A run that timed out has no exit code: shown as -1.
        py::object text =
            vk::pformat(py::str("error on reqDocOcr ImageSieve4!, timeout/rc/output: %s/%d/%s"),
                        py::make_tuple(timed_out, rc.is_none() ? py::object(py::int_(-1)) : rc,
                                       py::str(output)));
        j.log.error("%s", text);
        return finish("respDocOcrError", text);
    }
    if (!is_file(cut)) {
        const char* text = "error on reqDocOcr ImageSieve4, outputfile not found.";
        j.log.error("%s", text);
        return finish("respDocOcrError", py::str(text));
    }
    bool ok;
    py::object result = ocr_text(j, cut, ok, "txt");
    if (!ok) return finish("respDocOcrError", py::str("ocr exception"));
    finish("respOcr", result[py::str("txt")]);
}

namespace {

[[noreturn]] void unreadable(const char* why) { vk::raise_with(PyExc_ValueError, why); }

// The image bytes and file type of an image request; false when the job
// data cannot be read (answered).
bool image_of(const Job& j, bool pair_allowed, py::object& bytes, py::object& ftype) {
    try {
        py::object data = j.req().data();
        py::object b64 = data;
        ftype = j.req().filename();
        if (pair_allowed && PyTuple_Check(data.ptr())) {
            if (py::len(data) != 2) unreadable("data is no pair of image and file type");
            b64 = data[py::int_(0)];
            ftype = data[py::int_(1)];
        }
        bytes = vk::imported("base64").attr("b64decode")(b64);
        if (PyUnicode_Check(ftype.ptr()) &&
            (vk::contains(ftype, py::str("/")) || vk::contains(ftype, py::str("\\"))))
            unreadable("file type with a path separator");
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.tr(vk::level::ERROR, "%s reqImgOcr exception parsing job.data: %s", j.name,
                 py::str(e.value()));
        answer(j, "respDocOcrError", py::str("ocr exception"));
        return false;
    }
}

}  // namespace

void image_ocr(py::object self, py::handle m, bool tray) {
    Job j(self, m);
    j.enter(tray ? "reqGetOCRText" : "reqImgOcr");
    py::object bytes, ftype;
    if (!image_of(j, !tray, bytes, ftype)) return;
    Scratch scratch(j, "kvq_img_ocr_");
    if (!PyUnicode_Check(ftype.ptr()))
        vk::raise_with(PyExc_TypeError, "reqImgOcr: file type is no text");
    std::string path = scratch.file("temp-ocr" + ftype.cast<std::string>());
    vk::imported("pathlib").attr("Path")(path).attr("write_bytes")(bytes);
    bool ok;
    py::object result;
    if (tray) {
        try {
            py::list out;
            out.append("txt");
            result = run_ocr(j, path, out, false);
            ok = true;
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.tr(vk::level::ERROR, "%s ocr exception: %s", j.name, py::str(e.value()));
            ok = false;
        }
        bool has_txt = ok && PyDict_Check(result.ptr()) && vk::contains(result, py::str("txt"));
        scratch.remove();
        if (has_txt)
            answer(j, "respOcr", result[py::str("txt")]);
        else
            answer(j, "respImgOcrError", py::str("Fehler bei Bereichs-OCR"));
    } else {
        result = ocr_text(j, path, ok, nullptr);
        scratch.remove();
        if (ok)
            answer(j, "respOcr", result);
        else
            answer(j, "respImgOcrError", py::str("ocr exception"));
    }
}

}  // namespace kvq
