// Rendering requests: reqTif dispatches to reqtiflocal (the worker's own
// engine) or reqtifremote (a converter host from the server's queue), by
// the server's `useremoterenderer` (only the boolean true itself means
// remote).  The whole document goes out as a respTif header and its bytes.
//
// A converter host entry taken from the queue goes back exactly once, on
// every way out; the wait for a free host is bounded (`converter_wait`).
#include "render_req.h"

#include "core.h"
#include "download.h"
#include "handler.h"
#include "storage.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace kvq {

namespace {

// Gives a taken converter host entry back when the scope ends.
class HostEntry {
public:
    // Takes over both references. The queue passed in has to be the one the entry was taken from,
    // since that is where the entry returns.
    HostEntry(py::object queue, py::object entry) : q_(std::move(queue)), e_(std::move(entry)) {}
    // A copy would hold the same entry and put it into the queue a second time.
    HostEntry(const HostEntry&) = delete;
    HostEntry& operator=(const HostEntry&) = delete;
    ~HostEntry() { give_back(); }
    // The entry is moved out before the put, so a later call, or the destructor after an explicit
    // call, stops at the null check. Python errors from the put are swallowed because this also
    // runs in the destructor, where an escaping exception would end the process.
    void give_back() {
        if (!e_) return;
        py::object e = std::move(e_);
        e_ = py::object();
        try {
            q_.attr("put")(e);
        } catch (py::error_already_set&) {
        }
    }
    const py::object& entry() const { return e_; }

private:
    // A null e_ means that the entry has already gone back.
    py::object q_, e_;
};

void dbg(const Handler& h, const char* msg, py::tuple args) {
    // These debug texts go out as written (no translation).
    if (!h.log.enabled(vk::level::DEBUG)) return;
    // The format text comes first and its values after it, so that unpacking the tuple yields the
    // logger's positional arguments.
    py::tuple full(args.size() + 1);
    full[0] = py::str(msg);
    for (std::size_t i = 0; i < args.size(); ++i) full[i + 1] = args[i];
    h.log.debug(*full);
}

// The fields shared by the error answers; a caller may add more before sending, as render_failed
// does with "data".
py::dict error_kw(const Handler& h, const char* type) {
    py::dict kw;
    kw["reqtype"] = type;
    kw["userid"] = 0;
    kw["gdocid"] = h.attr("gdocid");
    return kw;
}

// The refusal of an access test (its failed send is logged as a lost receive).
void refuse(const Handler& h, py::dict kw) {
    py::object data = h.answer(kw);
    py::buffer_info bi = py::reinterpret_borrow<py::buffer>(data).request();
    if (send_once(h.attr("sock"), static_cast<const char*>(bi.ptr), std::size_t(bi.size)) != Sent::Ok)
        h.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Empfangen wird abgebrochen",
                 h.name);
}

// The callers ignore the result: they give up on the request whether or not the error answer got
// through.
bool answer(const Handler& h, py::dict kw) { return send_answer(h.self, h.attr("sock"), h.answer(kw)); }

// Reads the whole file into memory. The file is closed on both ways out, and a read error travels
// on to the caller.
py::object read_file(const std::string& path) {
    py::object f = vk::imported("builtins").attr("open")(path, "rb");
    py::object data;
    try {
        data = f.attr("read")();
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return data;
}

// What the TIFF variants share up to the source file.
struct TifJob {
    py::object doc;
    py::dict annos;  // page -> stream of the chosen layer
    std::string source;  // local path of the source file
    py::object source_text;  // expanded stored path
};

// Fills t for both variants. On false the client has already been sent its error answer, so the
// caller just returns None and must not answer again.
bool prepare(const Handler& h, const char* variant, TifJob& t) {
    dbg(h, (std::string("%s ") + variant).c_str(), py::make_tuple(h.name));
    py::object param = h.attr("parameter");
    dbg(h, (std::string("%s ") + variant + " params %s").c_str(), py::make_tuple(h.name, py::str(param)));
    // A missing or empty parameter becomes an empty dict, so the key lookup below works without a
    // special case.
    py::object params = (!param.is_none() && vk::truthy(param)) ? param : py::object(py::dict());
    py::object rights = h.self.attr("check_docrights")();
    // Checked before the document is loaded: without a known login and the read right, no document
    // data is touched.
    if (!logged_in(h).known || !vk::truthy(rights.attr("read"))) {
        refuse(h, error_kw(h, "respAuthError"));
        return false;
    }
    // Presence and value of the key are kept apart. With "ievlayer" sent as None, the private
    // annotations are still added, but the "iev" level is not loaded and annos stays empty, so the
    // source file goes out unrendered.
    bool has_layer = vk::contains(params, py::str("ievlayer"));
    py::object layer = has_layer ? py::object(params[py::str("ievlayer")]) : py::object(py::none());
    py::list levels;
    levels.append("base");
    levels.append("paths");
    if (!layer.is_none()) levels.append("iev");
    t.doc = h.m.attr("velkorn_doc").attr("VelkornDocument")();
    t.doc.attr("profile") = h.profile;
    py::object ok = h.proc().attr("load")(t.doc, h.attr("gdocid"), levels, py::arg("logid") = h.name);
    if (ok.is_none() || !vk::truthy(ok)) {
        answer(h, error_kw(h, "respDocError"));
        return false;
    }
    // Has to come before the loop below, which picks its streams from the document's annotations
    // as this call leaves them.
    if (has_layer) h.self.attr("add_private_annotations")(t.doc, rights);
    // If two annotations of the layer share a page, the later one replaces the earlier.
    if (!layer.is_none())
        for (py::handle a : t.doc.attr("annotations"))
            if (py::object(a.attr("layer")).equal(layer)) t.annos[a.attr("page")] = a.attr("iev").attr("stream");
    // A non-empty extloc takes precedence over docloc.
    py::object ext = t.doc.attr("extloc");
    py::object loc = (!ext.is_none() && vk::truthy(ext)) ? ext : t.doc.attr("docloc");
    t.source_text = vk::imported("ntpath").attr("expandvars")(loc);
    t.source = local_path(loc);
    return true;
}

// The respTif header and the bytes; true when all went out.
py::object send_tif(const Handler& h, const char* variant, const TifJob& t, py::bytes data) {
    // The same n is announced as datalen and used as the length of the send, so header and bytes
    // agree.
    std::size_t n = std::size_t(py::len(data));
    py::dict kw;
    kw["reqtype"] = "respTif";
    kw["userid"] = 0;
    kw["datalen"] = n;
    kw["filename"] = py::object(t.doc.attr("title")) + py::str(".tif");
    kw["gdocid"] = h.attr("gdocid");
    kw["datatype"] = "tif";
    py::object header = h.answer(kw);
    h.log.tr(vk::level::DEBUG, (std::string("%s ") + variant + " sende xml %s").c_str(), h.name,
             header);
    // The bytes follow only a header that went out.
    if (!send_answer(h.self, h.attr("sock"), header)) return py::none();
    if (!send_pieces(h.self, h.attr("sock"), PyBytes_AS_STRING(data.ptr()), n)) return py::none();
    return py::bool_(true);
}

py::object reqtiflocal(py::object self, py::handle m) {
    Handler h(self, m);
    TifJob t;
    if (!prepare(h, "reqtiflocal", t)) return py::none();
    if (py::len(t.annos) == 0) return send_tif(h, "reqtiflocal", t, read_file(t.source));
    py::object engine = self.attr("renderer");
    py::dict args;
    args["outtype"] = "tif";
    // One argument per annotated page: page 3 becomes "iev_3" with that page's stream.
    for (auto item : t.annos)
        args[py::str("iev_%d").attr("__mod__")(item.first)] = item.second;
    args["myFile"] = m.attr("MyFile")(t.source);
    args["outtypes"] = "tif";
    args["tifoptions"] = "color=color";
    dbg(h, "%s %s", py::make_tuple(h.name, py::str(args)));
    py::object shutil = vk::imported("shutil");
    py::object work = vk::imported("tempfile").attr("mkdtemp")(py::arg("dir") = engine.attr("tempdir"));
    py::object result;
    try {
        result = engine.attr("convert")(h.name, work, **args);
        shutil.attr("rmtree")(work);
    } catch (py::error_already_set&) {
        // Errors are ignored here so that a failing cleanup cannot keep the error answer below
        // from being sent.
        shutil.attr("rmtree")(work, py::arg("ignore_errors") = true);
        answer(h, error_kw(h, "respDocError"));
        return py::none();
    }
    if (!vk::contains(result, py::str("tif"))) {
        answer(h, error_kw(h, "respDocError"));
        return py::none();
    }
    return send_tif(h, "reqtiflocal", t,
                    vk::imported("base64").attr("b64decode")(result[py::str("tif")]));
}

// A free converter host entry, waiting at most the worker's `converter_wait`
// seconds; None when none became free.
py::object take_host(const Handler& h) {
    py::object q = h.srv.attr("converterhosts");
    py::object wait = h.self.attr("converter_wait");
    try {
        // Blocks until an entry arrives or the time is up; the queue then raises Empty, which
        // becomes None. Other errors pass through.
        return q.attr("get")(true, wait);
    } catch (py::error_already_set& e) {
        if (!e.matches(vk::imported("queue").attr("Empty"))) throw;
        return py::none();
    }
}

// The args must match the placeholders of the warning, handler name first.
void render_failed(const Handler& h, const char* warning, py::tuple args) {
    h.log.tr(vk::level::WARNING, warning, *args);
    py::dict kw = error_kw(h, "respDocError");
    kw["data"] = vk::tr("Voransicht konnte nicht gerendert werden.");
    answer(h, kw);
}

py::object reqtifremote(py::object self, py::handle m) {
    Handler h(self, m);
    TifJob t;
    if (!prepare(h, "reqtifremote", t)) return py::none();
    // Decided before a host is taken, so a document without annotations to render occupies none.
    if (py::len(t.annos) == 0) return send_tif(h, "reqtifremote", t, read_file(t.source));
    py::object taken = take_host(h);
    if (taken.is_none()) {
        render_failed(h, "%s Kein Konverter-Host frei, Voransicht konnte nicht gerendert werden.",
                      py::make_tuple(h.name));
        return py::none();
    }
    // Declared outside the block so that the host entry is back in the queue before the send
    // starts: a slow client does not hold up a converter.
    py::object data;
    {
        HostEntry entry(h.srv.attr("converterhosts"), taken);
        py::object host = taken[py::int_(0)], isolated = taken[py::int_(1)];
        py::dict args;
        py::object opened;
        // Only False itself passes the path; any other value, even 0 or None, passes the opened
        // file instead.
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
            // Exceptions outside Exception, such as KeyboardInterrupt, travel on; the entry still
            // goes back during unwinding.
            if (!e.matches(PyExc_Exception)) throw;
            render_failed(h, "%s Voransicht konnte nicht gerendert werden. Fehler %s",
                          py::make_tuple(h.name, py::str(e.value())));
            return py::none();
        }
        if (!vk::contains(result, py::str("tif"))) {
            render_failed(h, "%s Voransicht konnte nicht gerendert werden.", py::make_tuple(h.name));
            return py::none();
        }
        data = vk::imported("base64").attr("b64decode")(result[py::str("tif")]);
    }
    return send_tif(h, "reqtifremote", t, data);
}

py::object dispatch(py::object self, const char* request, const char* remote, const char* local) {
    vk::Logger log(self.attr("log"));
    log.debug(std::string("%s ") + request, self.attr("name"));
    py::object setting = self.attr("kvqserver").attr("useremoterenderer");
    // The method is looked up by name on self, so a subclass's own version is the one called.
    return self.attr(setting.ptr() == Py_True ? remote : local)();
}

}  // namespace

void add_render_requests(vk::ClassBuilder& b, py::handle m) {
    // Five minutes, as a class attribute: take_host reads it through self, so a subclass or a
    // single worker can set another value.
    b.attr("converter_wait", py::float_(300.0));
    b.def("reqTif", [](py::object self) { return dispatch(self, "reqTif", "reqtifremote", "reqtiflocal"); });
    b.def("reqtiflocal", [m](py::object self) { return reqtiflocal(self, m); });
    b.def("reqtifremote", [m](py::object self) { return reqtifremote(self, m); });
}

}  // namespace kvq
