// Rendering requests: reqTif dispatches to reqtiflocal (the worker's own
// engine) or reqtifremote (a converter host from the server's queue), by
// the server's `useremoterenderer` (only the boolean true itself means
// remote).  The whole document goes out as a respTif header and its bytes.
//
// A converter host entry taken from the queue goes back exactly once, on
// every way out; the wait for a free host is bounded (`converter_wait`).
// The worker's own engine renders each job in a child process that ends at
// the worker's `render_timeout` and decodes no page beyond
// `max_image_pixels`; either answers the request's rendering error.  Its
// memory counts against `job_memory` with the recognitions of all
// processes: known from the document's headers before the job starts and
// held until its answer is out (the output's share once the child has ended
// and its size is known); a job that does not fit is refused at once with
// the request's rendering error and a WARNING line.  Converter hosts render
// elsewhere and are not counted.
#include "requests/rendering/render.h"

#include <unistd.h>

#include <cstdint>

#include "worker/containment.h"
#include "worker/share.h"
#include "core.h"
#include "requests/files/download.h"
#include "worker/handler.h"
#include "requests/files/storage.h"
#include "vk/log.h"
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

// Gives a taken converter host entry back when the scope ends.
class HostEntry {
public:
    HostEntry(py::object queue, py::object entry) : q_(std::move(queue)), e_(std::move(entry)) {}
    HostEntry(const HostEntry&) = delete;
    HostEntry& operator=(const HostEntry&) = delete;
    ~HostEntry() { give_back(); }
    void give_back() {
        if (!e_) return;
        py::object e = std::move(e_);
        e_ = py::object();
        try {
            q_.attr("put")(e);
        } catch (py::error_already_set&) {
            // no rethrow: give_back() runs in the destructor
        }
    }
    const py::object& entry() const { return e_; }

private:
    py::object q_, e_;
};

void dbg(const Handler& h, const char* msg, py::tuple args) {
    // These debug texts go out as written (no translation).
    if (!h.log.enabled(vk::level::DEBUG)) return;
    py::tuple full(args.size() + 1);
    full[0] = py::str(msg);
    for (std::size_t i = 0; i < args.size(); ++i) full[i + 1] = args[i];
    h.log.debug(*full);
}

// The refusal of an access test (its failed send is logged as a lost receive).
void refuse(const Handler& h, const Answer& a) {
    py::object data = h.answer(a);
    py::buffer_info bi = py::reinterpret_borrow<py::buffer>(data).request();
    if (send_once(h.req().sock(), static_cast<const char*>(bi.ptr), std::size_t(bi.size)) !=
        Sent::Ok)
        h.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Empfangen wird abgebrochen",
                 h.name);
}

bool answer(const Handler& h, const Answer& a) {
    return send_answer(h.self, h.req().sock(), h.answer(a));
}

void memory_refused(const Handler& h) {
    h.log.tr(vk::level::WARNING, "%s Speicher der Aufträge (job_memory) belegt, Rendern abgewiesen",
             h.name);
}

// One job of the worker's own engine on the document at `source`, within
// the worker's bounds: its memory is taken into `memory` (which the caller
// keeps until the answer is out) before it starts, and a job that would
// take the jobs of all processes beyond `job_memory` fails at once.
py::object convert_local(const Handler& h, py::handle engine, py::handle work, py::dict& args,
                         const std::string& source, JobMemory& memory) {
    args["timeout"] = py::float_(vk::setting(h.self, vk::settings::render_timeout));
    args["max_pixels"] = py::int_(vk::setting(h.self, vk::settings::max_image_pixels));
    const auto need = engine.attr("memory_needed")(source, **args).cast<std::uint64_t>();
    if (!memory.take(h.self, need)) {
        memory_refused(h);
        vk::raise_with(PyExc_RuntimeError,
                       "rendering: the memory of the jobs at a time (job_memory) is taken, " +
                           std::to_string(need) + " bytes refused");
    }
    // Once the child has ended: what the rest of the job holds instead.
    args["memory"] = py::cpp_function([&h, &memory](std::uint64_t bytes) {
        if (memory.resize(h.self, bytes)) return true;
        memory_refused(h);
        return false;
    });
    return engine.attr("convert")(h.name, work, **args);
}

// What the TIFF variants share up to the source file.
struct TifJob {
    py::object doc;
    py::dict annos;          // page -> stream of the chosen layer
    std::string source;      // local path of the source file
    py::object source_text;  // expanded stored path
};

bool prepare(const Handler& h, const char* variant, TifJob& t) {
    dbg(h, (std::string("%s ") + variant).c_str(), py::make_tuple(h.name));
    py::object param = h.req().parameter();
    dbg(h, (std::string("%s ") + variant + " params %s").c_str(),
        py::make_tuple(h.name, py::str(param)));
    py::object params = (!param.is_none() && vk::truthy(param)) ? param : py::object(py::dict());
    py::object rights = h.self.attr("check_docrights")();
    if (!logged_in(h).known || !vk::rights(rights).may_read()) {
        refuse(h, doc_answer(h, "respAuthError"));
        return false;
    }
    bool has_layer = vk::contains(params, py::str("ievlayer"));
    py::object layer = has_layer ? py::object(params[py::str("ievlayer")]) : py::object(py::none());
    py::list levels;
    levels.append("base");
    levels.append("paths");
    if (!layer.is_none()) levels.append("iev");
    t.doc = vk::doc_class("VelkornDocument")();
    vk::doc(t.doc).set_profile(h.profile);
    py::object ok = vk::proc::load(h.proc(), t.doc, h.req().gdocid(), levels, {.logid = h.name});
    if (ok.is_none() || !vk::truthy(ok)) {
        answer(h, doc_answer(h, ErrorAnswer::doc_error));
        return false;
    }
    if (has_layer) h.self.attr("add_private_annotations")(t.doc, rights);
    if (!layer.is_none())
        for (py::handle a : vk::doc(t.doc).annotations())
            if (py::object(vk::annotation(a).layer()).equal(layer))
                t.annos[vk::annotation(a).page()] = vk::annotation(a).iev().attr("stream");
    py::object ext = vk::doc(t.doc).extloc();
    py::object loc = (!ext.is_none() && vk::truthy(ext)) ? ext : vk::doc(t.doc).docloc();
    t.source_text = vk::imported("ntpath").attr("expandvars")(loc);
    t.source = local_path(loc);
    // Only files of the storage are rendered for a client.
    if (!local_allowed(h, t.source, kStorage, "render")) {
        answer(h, doc_answer(h, ErrorAnswer::doc_error));
        return false;
    }
    return true;
}

// Sent as stored: no annotation to burn in and the file a TIFF already (by
// its first bytes, whatever its name).
bool as_stored(const TifJob& t) {
    return py::len(t.annos) == 0 && is_tiff_magic(file_magic(t.source));
}

// The respTif header and the bytes; true when all went out.
py::object send_tif(const Handler& h, const char* variant, const TifJob& t, py::bytes data) {
    std::size_t n = std::size_t(py::len(data));
    py::object header =
        h.answer(Answer("respTif")
                     .userid(0)
                     .datalen(n)
                     .filename(file_name_of(vk::doc(t.doc).title(), py::str(".tif")))
                     .gdocid(h.req().gdocid())
                     .datatype("tif"));
    h.log.tr(vk::level::DEBUG, (std::string("%s ") + variant + " sende xml %s").c_str(), h.name,
             header);
    if (!send_answer(h.self, h.req().sock(), header)) return py::none();
    if (!send_pieces(h.self, h.req().sock(), PyBytes_AS_STRING(data.ptr()), n)) return py::none();
    return py::bool_(true);
}

}  // namespace

py::object reqtiflocal(py::object self, py::handle m) {
    Handler h(self, m);
    TifJob t;
    if (!prepare(h, "reqtiflocal", t)) return py::none();
    if (as_stored(t)) return send_tif(h, "reqtiflocal", t, read_file(t.source));
    py::object engine = vk::worker(self).renderer();
    py::dict args;
    args["outtype"] = "tif";
    for (auto item : t.annos) args[py::str("iev_%d").attr("__mod__")(item.first)] = item.second;
    args["myFile"] = m.attr("MyFile")(t.source);
    args["outtypes"] = "tif";
    args["tifoptions"] = "color=color";
    dbg(h, "%s %s", py::make_tuple(h.name, py::str(args)));
    py::object shutil = vk::imported("shutil");
    // not a setting: the rendering engine's own work folder
    py::object own_folder = engine.attr("tempdir");
    py::object work = vk::imported("tempfile").attr("mkdtemp")(py::arg("dir") = own_folder);
    py::object result;
    JobMemory memory;
    try {
        result = convert_local(h, engine, work, args, t.source, memory);
        shutil.attr("rmtree")(work);
    } catch (py::error_already_set& e) {
        shutil.attr("rmtree")(work, py::arg("ignore_errors") = true);
        vk::recover(e);
        h.log.tr(vk::level::WARNING, "%s Voransicht konnte nicht gerendert werden. Fehler %s",
                 *py::make_tuple(h.name, log_text(py::str(e.value()))));
        answer(h, doc_answer(h, ErrorAnswer::doc_error));
        return py::none();
    }
    if (!vk::contains(result, py::str("tif"))) {
        answer(h, doc_answer(h, ErrorAnswer::doc_error));
        return py::none();
    }
    py::bytes data = vk::imported("base64").attr("b64decode")(result[py::str("tif")]);
    result = py::object();  // the text goes before the bytes are sent
    return send_tif(h, "reqtiflocal", t, data);
}

namespace {

// A free converter host entry, waiting at most the worker's `converter_wait`
// seconds; None when none became free.
py::object take_host(const Handler& h) {
    py::object q = h.server().converterhosts();
    py::object wait = py::float_(vk::setting(h.self, vk::settings::converter_wait));
    try {
        return q.attr("get")(true, wait);
    } catch (py::error_already_set& e) {
        if (!e.matches(vk::imported("queue").attr("Empty"))) throw;
        return py::none();
    }
}

void render_failed(const Handler& h, const char* warning, py::tuple args) {
    h.log.tr(vk::level::WARNING, warning, *args);
    answer(h, doc_answer(h, ErrorAnswer::doc_error)
                  .data(vk::tr("Voransicht konnte nicht gerendert werden.")));
}

}  // namespace

py::object reqtifremote(py::object self, py::handle m) {
    Handler h(self, m);
    TifJob t;
    if (!prepare(h, "reqtifremote", t)) return py::none();
    if (as_stored(t)) return send_tif(h, "reqtifremote", t, read_file(t.source));
    py::object taken = take_host(h);
    if (taken.is_none()) {
        render_failed(h, "%s Kein Konverter-Host frei, Voransicht konnte nicht gerendert werden.",
                      py::make_tuple(h.name));
        return py::none();
    }
    py::object data;
    {
        HostEntry entry(h.server().converterhosts(), taken);
        py::object host = taken[py::int_(0)], isolated = taken[py::int_(1)];
        py::dict args;
        py::object opened;
        if (isolated.ptr() == Py_False)
            args["inputfile"] = py::str(t.source);
        else
            args["myFile"] = opened = vk::imported("builtins").attr("open")(t.source, "rb");
        args["outtype"] = "tif";
        args["ievdict"] = t.annos;
        py::object result;
        try {
            result = m.attr("KvqRenderClient")(host).attr("convert")(**args);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            render_failed(h, "%s Voransicht konnte nicht gerendert werden. Fehler %s",
                          py::make_tuple(h.name, py::str(e.value())));
            return py::none();
        }
        if (!vk::contains(result, py::str("tif"))) {
            render_failed(h, "%s Voransicht konnte nicht gerendert werden.",
                          py::make_tuple(h.name));
            return py::none();
        }
        data = vk::imported("base64").attr("b64decode")(result[py::str("tif")]);
    }
    return send_tif(h, "reqtifremote", t, data);
}

namespace {

// ------------------------------------------------------------------ page images

// An image type: 1 to 10 ASCII letters and digits (it names the preview
// file and the engine's output).
bool valid_imgtype(py::handle t) {
    if (!py::isinstance<py::str>(t)) return false;
    std::string s = py::str(t);
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The preview folder of a stored document path: the root, the profile and
// the last three folder names of the path; empty when a name is "." or ".."
// or the folder would lie outside the root.
std::string preview_folder(const Handler& h, const std::string& stored) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = stored.find_first_of("\\/", start);
        if (p == std::string::npos) break;
        if (p > start) parts.push_back(stored.substr(start, p - start));
        start = p + 1;
    }
    std::size_t from = parts.size() > 3 ? parts.size() - 3 : 0;
    py::object osp = vk::imported("os.path");
    py::object root = vk::setting(h.srv, vk::settings::httppreviewdir);
    py::object folder = osp.attr("join")(root, h.profile);
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (parts[i] == "." || parts[i] == "..") return {};
        folder = osp.attr("join")(folder, parts[i]);
    }
    std::string real = py::str(osp.attr("realpath")(folder));
    std::string base = py::str(osp.attr("realpath")(root));
    if (real.size() <= base.size() || real.compare(0, base.size(), base) != 0 ||
        real[base.size()] != '/')
        return {};
    return py::str(folder);
}

// Writes a preview beside its final name and renames it into place, so no
// reader sees half a file.
void write_preview(const std::string& path, py::handle data) {
    std::string tmp = path + ".part" + std::to_string(::getpid()) + "_" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(&tmp) & 0xffffff);
    py::object f = vk::imported("builtins").attr("open")(tmp, "wb");
    try {
        f.attr("write")(data);
        f.attr("close")();
        vk::imported("os").attr("replace")(tmp, path);
    } catch (py::error_already_set&) {
        f.attr("close")();
        vk::imported("os").attr("unlink")(tmp);
        throw;
    }
}

long long mtime(const std::string& path) {
    return py::int_(vk::imported("os.path").attr("getmtime")(path)).cast<long long>();
}

// In nanoseconds: a source written anew within the second its preview was
// made is still newer.
long long mtime_ns(const std::string& path) {
    return py::int_(vk::imported("os").attr("stat")(path).attr("st_mtime_ns")).cast<long long>();
}

// The steps of a preview request (reqimglocal / reqimgremote).  A step that
// answers the client itself (a refusal, an error) gives false.
struct ImgJob {
    py::object self;
    py::handle m;
    Handler& h;
    bool remote;
    const char* v;  // the request's name in log lines
    py::object param{}, force{}, page{}, layer{}, imgtype{}, rights{}, doc{}, osp{}, pages{};
    py::object selected = py::none();
    std::string type{}, stored{}, source{}, folder{}, preview{};
    bool render = false;
    py::object data{};
    JobMemory memory{};  // of a rendering here, until the answer is out

    std::string text(const char* rest) const { return std::string("%s ") + v + rest; }

    // The parameters (page 0, layer 0 and "png" unless given), the read
    // right and the image type.
    bool prepare() {
        dbg(h, text("").c_str(), py::make_tuple(h.name));
        param = h.req().parameter();
        dbg(h, text(" params %s").c_str(), py::make_tuple(h.name, py::str(param)));
        if (param.is_none() || (py::isinstance<py::str>(param) && py::len(param) == 0)) {
            param = py::dict();
            vk::req(h.job).set_parameter(param);
        }
        param.attr("setdefault")("page", 0);
        param.attr("setdefault")("ievlayer", 0);
        param.attr("setdefault")("imgtype", "png");
        force = param.attr("get")("forcerendering", false);
        page = param[py::str("page")];
        layer = param[py::str("ievlayer")];
        imgtype = param[py::str("imgtype")];
        rights = self.attr("check_docrights")();
        if (!logged_in(h).known || !vk::rights(rights).may_read()) {
            refuse(h, doc_answer(h, ErrorAnswer::denied));
            return false;
        }
        if (!valid_imgtype(imgtype)) {
            h.log.tr(vk::level::WARNING, "%s Unzulässiger Bildtyp %s",
                     *py::make_tuple(h.name, log_text(py::repr(imgtype))));
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        type = py::str(imgtype);
        return true;
    }

    // The document with its paths (and annotations of the layer), its
    // stored file and the folder of its previews.
    bool load() {
        py::list levels;
        levels.append("base");
        levels.append("paths");
        if (!layer.is_none()) levels.append("iev");
        doc = vk::doc_class("VelkornDocument")();
        vk::doc(doc).set_profile(h.profile);
        py::object ok = vk::proc::load(h.proc(), doc, h.req().gdocid(), levels, {.logid = h.name});
        if (ok.is_none() || !vk::truthy(ok)) {
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        self.attr("add_private_annotations")(doc, rights);
        py::object ext = vk::doc(doc).extloc();
        py::object loc = (!ext.is_none() && vk::truthy(ext)) ? ext : vk::doc(doc).docloc();
        stored = py::str(vk::imported("ntpath").attr("expandvars")(loc));
        source = local_path(loc);
        osp = vk::imported("os.path");
        if (!local_allowed(h, source, kStorage, "render") ||
            (!remote && !vk::truthy(osp.attr("isfile")(source)))) {
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        folder = preview_folder(h, stored);
        if (folder.empty()) {
            h.log.tr(vk::level::WARNING, "%s Unzulässiger Ordner der Voransicht für %s",
                     *py::make_tuple(h.name, py::str(stored)));
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        vk::imported("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
        return true;
    }

    // The page count: the stored one, else counted from the file (a TIFF,
    // a PDF; one page for any other file).
    bool page_of_document() {
        pages = vk::doc(doc).pages();
        if (pages.is_none() || !vk::truthy(pages)) {
            pages = file_pages(self, source);
            if (pages.is_none()) {
                h.log.tr(vk::level::ERROR, "%s Anzahl der Seiten konnte nicht ermittelt werden.",
                         *py::make_tuple(h.name));
                answer(h, doc_answer(h, ErrorAnswer::doc_error)
                              .data("Anzahl der Seiten konnte nicht ermittelt werden."));
                return false;
            }
            vk::doc(doc).set_pages(pages);
        }
        if ((page + py::int_(1)) > pages || page < py::int_(0)) {
            h.log.tr(remote ? vk::level::DEBUG : vk::level::ERROR,
                     "%s Nicht vorhandene Seite angefordert.", *py::make_tuple(h.name));
            answer(h, doc_answer(h, ErrorAnswer::doc_error).data("no such page"));
            return false;
        }
        return true;
    }

    // The preview file of the page (and annotation layer), and whether it
    // must be rendered: missing, older than the stored file or than the
    // layer's annotation, or asked for.
    void preview_state() {
        if (!layer.is_none())
            for (py::handle a : vk::doc(doc).annotations())
                if (py::object(vk::annotation(a).page()).equal(page) &&
                    py::object(vk::annotation(a).layer()).equal(layer))
                    selected = py::reinterpret_borrow<py::object>(a);
        py::object name =
            py::str("%s_%s_%s.%s")
                .attr("__mod__")(py::make_tuple(
                    h.req().gdocid(), page,
                    selected.is_none() ? py::object(py::str("None")) : layer, imgtype));
        preview = py::str(osp.attr("join")(folder, name));
        if (!vk::truthy(osp.attr("exists")(preview))) {
            h.log.tr(vk::level::DEBUG,
                     text(" Voransicht nicht vorhanden, erzeuge neue Voransicht.").c_str(),
                     *py::make_tuple(h.name));
            render = true;
            return;
        }
        long long pt = mtime(preview);
        if (mtime_ns(source) > mtime_ns(preview)) {
            h.log.tr(vk::level::DEBUG,
                     text(" Archiv-Tif ist neuer als Voransicht, erzeuge neue Voransicht.").c_str(),
                     *py::make_tuple(h.name));
            render = true;
        }
        if (!selected.is_none()) {
            py::object md = vk::annotation(selected).modified_date();
            py::object dt = vk::imported("datetime").attr("datetime");
            if (!md.is_none() &&
                md.attr("replace")(py::arg("microsecond") = 0) > dt.attr("fromtimestamp")(pt)) {
                h.log.tr(
                    vk::level::DEBUG,
                    text(" Annotation ist neuer als Voransicht, erzeuge neue Voransicht.").c_str(),
                    *py::make_tuple(h.name));
                render = true;
            }
        }
        if (force.ptr() == Py_True) render = true;
    }

    // The preview that is there and current.
    bool cached() {
        h.log.tr(vk::level::DEBUG,
                 remote ? "%s reqimgremote Voransicht ist vorhanden und aktuell."
                        : "%s reqImg Voransicht ist vorhanden und aktuell.",
                 *py::make_tuple(h.name));
        if (remote) {
            data = read_file(preview);
            return true;
        }
        try {
            data = read_file(preview);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        return true;
    }

    // A new preview by the worker's own rendering engine.
    bool render_here() {
        py::object engine = vk::worker(self).renderer();
        py::dict args;
        args["myFile"] = m.attr("MyFile")(source);
        args["outtypes"] = imgtype;
        if (type == "png")
            args["pngoptions"] = py::str("color=color,page=%s").attr("__mod__")(page);
        if (!selected.is_none()) {
            py::object st = vk::annotation(selected).iev().attr("stream");
            st.attr("seek")(0);
            args["iev"] = st;
        }
        dbg(h, "%s reqimglocal convert args: %s", py::make_tuple(h.name, py::str(args)));
        py::object shutil = vk::imported("shutil");
        // not a setting: the rendering engine's own work folder
        py::object own_folder = engine.attr("tempdir");
        py::object work = vk::imported("tempfile").attr("mkdtemp")(py::arg("dir") = own_folder);
        py::object result;
        try {
            try {
                result = convert_local(h, engine, work, args, source, memory);
            } catch (py::error_already_set&) {
                shutil.attr("rmtree")(work, py::arg("ignore_errors") = true);
                throw;
            }
            shutil.attr("rmtree")(work);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            py::object tb =
                vk::imported("traceback").attr("format_exception")(*vk::Logger::exc_info(e));
            h.log.tr(vk::level::ERROR, "%s Fehler beim Erstellen der Voransicht: %s, %s",
                     *py::make_tuple(h.name, py::str(e.value()), vk::join("", tb)));
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        if (!vk::contains(result, imgtype)) {
            answer(h, doc_answer(h, ErrorAnswer::doc_error));
            return false;
        }
        data = vk::imported("base64").attr("b64decode")(result[imgtype]);
        result = py::object();  // the text goes before the bytes are sent
        write_preview(preview, data);
        return true;
    }

    // A new preview by a converter host (the first free one).
    bool render_on_host() {
        py::object taken = take_host(h);
        if (taken.is_none()) {
            render_failed(h,
                          "%s Kein Konverter-Host frei, Voransicht konnte nicht gerendert werden.",
                          py::make_tuple(h.name));
            return false;
        }
        HostEntry entry(h.server().converterhosts(), taken);
        py::object host = taken[py::int_(0)], isolated = taken[py::int_(1)];
        dbg(h, "%s reqimgremote nutzt Server %s (isolated: %s) um neue Voransicht zu erstellen",
            py::make_tuple(h.name, py::str(host), py::str(isolated)));
        py::object client = m.attr("KvqRenderClient")(host);
        py::dict args;
        if (isolated.ptr() == Py_False)
            args["inputfile"] = py::str(source);
        else
            args["myFile"] = vk::imported("builtins").attr("open")(source, "rb");
        args["outtype"] = imgtype;
        if (type == "png")
            args["pngoptions"] = py::str("color=color,page=%s").attr("__mod__")(page);
        if (!selected.is_none()) {
            py::object st = vk::annotation(selected).iev().attr("stream");
            st.attr("seek")(0);
            args["ievstream"] = st;
        }
        dbg(h, "%s reqimgremote convert args: %s", py::make_tuple(h.name, py::str(args)));
        py::object result;
        try {
            result = client.attr("convert")(**args);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            render_failed(h, "%s Voransicht konnte nicht gerendert werden.",
                          py::make_tuple(h.name));
            return false;
        }
        if (!vk::contains(result, imgtype)) {
            render_failed(h, "%s Voransicht konnte nicht gerendert werden.",
                          py::make_tuple(h.name));
            return false;
        }
        data = vk::imported("base64").attr("b64decode")(result[imgtype]);
        write_preview(preview, data);
        return true;
    }

    // The answer with the image.
    py::object send() {
        std::size_t n = std::size_t(py::len(data));
        Answer a =
            Answer("respImg")
                .userid(0)
                .datalen(n)
                .filename(file_name_of(vk::doc(doc).title(), py::str(".") + py::str(imgtype)))
                .gdocid(h.req().gdocid())
                .datatype(imgtype);
        if (!send_answer(self, h.req().sock(), h.answer(a))) return py::none();
        if (!send_pieces(self, h.req().sock(), PyBytes_AS_STRING(data.ptr()), n)) return py::none();
        self.attr("check_logread")(rights);
        return py::bool_(true);
    }
};

}  // namespace

py::object reqimg(py::object self, py::handle m, bool remote) {
    Handler h(self, m);
    ImgJob j{self, m, h, remote, remote ? "reqimgremote" : "reqimglocal"};
    if (!j.prepare() || !j.load() || !j.page_of_document()) return py::none();
    j.preview_state();
    const bool ok = !j.render ? j.cached() : !remote ? j.render_here() : j.render_on_host();
    if (!ok) return py::none();
    return j.send();
}

namespace {

py::object dispatch(py::object self, const char* request, const char* remote, const char* local) {
    vk::Logger log(vk::worker(self).log());
    log.debug(std::string("%s ") + request, vk::worker(self).name());
    py::object setting = vk::server(vk::worker(self).kvqserver()).useremoterenderer();
    return self.attr(setting.ptr() == Py_True ? remote : local)();
}

}  // namespace

// reqTif and reqImg: the local or the remote variant, as the server's
// setting chooses.
void req_tif(py::object self, py::handle) {
    dispatch(self, "reqTif", "reqtifremote", "reqtiflocal");
}
void req_img(py::object self, py::handle) {
    dispatch(self, "reqImg", "reqimgremote", "reqimglocal");
}

}  // namespace kvq
