// kvqRenderClient: the client of a converter host ("host:port").
// KvqRenderClient(host).convert(**kw) sends one request (see convproto.h):
// the output type and options, the file (`myFile`) or only its path
// (`inputfile`), and the annotation streams (`ievdict`, `ievstream`); it
// returns the host's map of type to Base64 text, or raises RuntimeError
// with the host's error text.  A stalled host fails after `timeout` seconds.
#include <netdb.h>
#include <pybind11/pybind11.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "convproto.h"
#include "vk/module.h"

namespace py = pybind11;
using nlohmann::json;

namespace {

// Largest answer taken from a host (the Base64 text of a rendering).
constexpr std::size_t kMaxAnswer = std::size_t(1) << 30;

struct Client {
    std::string host;
};

// Unwraps step by step: an object with `stream` is replaced by that attribute, then `getvalue`
// gives the whole buffer wherever its position stands, and only otherwise is the object rewound
// and read.
std::string stream_bytes(py::handle s) {
    py::object o = py::reinterpret_borrow<py::object>(s);
    if (py::hasattr(o, "stream")) o = o.attr("stream");
    if (py::hasattr(o, "getvalue")) return py::bytes(o.attr("getvalue")());
    if (py::hasattr(o, "read")) {
        o.attr("seek")(0);
        return py::bytes(o.attr("read")());
    }
    // Only a bytes object passes here; pybind11 raises TypeError for other types.
    return py::bytes(o);
}

// Returns a connected socket that the caller must close, or -1 with `err` filled. It runs without
// the GIL, so it must not touch Python objects.
int connect_to(const std::string& hostport, double timeout, std::string& err) {
    // The last colon separates the port, so "::1:8080" gives host "::1" and port "8080".
    std::size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) {
        err = "host value without port: " + hostport;
        return -1;
    }
    std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); r != 0) {
        err = std::string("cannot resolve ") + hostport + ": " + gai_strerror(r);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (timeout >= 0) {  // bounds the connect too
            // Splits the seconds for timeval: 2.5 becomes 2 s and 500000 us. The limit applies to
            // each address tried, and a negative timeout sets none.
            timeval tv{time_t(timeout), suseconds_t((timeout - double(time_t(timeout))) * 1e6)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        // Without this reset, a failed last address would return a closed descriptor as if
        // connected.
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) err = "cannot connect to " + hostport;
    return fd;
}

py::dict convert(const Client& c, double timeout, const py::kwargs& kw) {
    json head;
    head["outtype"] =
        kw.contains("outtype") ? py::str(kw["outtype"]).cast<std::string>() : std::string();
    for (const char* opt : {"pngoptions", "tifoptions"})
        if (kw.contains(opt)) head[opt] = py::str(kw[opt]).cast<std::string>();
    std::string file;
    // Both keys are always present; null marks the way of input not used. An empty uploaded file
    // has size 0, not null.
    head["inputfile"] = nullptr;
    head["file"] = nullptr;
    // A path wins when both inputs are given; `myFile` is then not read and no file bytes follow
    // the header.
    if (kw.contains("inputfile") && !kw["inputfile"].is_none()) {
        head["inputfile"] = py::str(kw["inputfile"]).cast<std::string>();
    } else if (kw.contains("myFile") && !kw["myFile"].is_none()) {
        py::object f = kw["myFile"];
        if (py::hasattr(f, "file")) f = f.attr("file");
        file = py::bytes(f.attr("read")());
        head["file"] = file.size();
    } else {
        vk::raise_with(PyExc_ValueError, "no input: myFile or inputfile");
    }
    std::vector<std::string> streams;
    json names = json::array();
    if (kw.contains("ievdict") && !kw["ievdict"].is_none()) {
        for (auto item : py::dict(kw["ievdict"])) {
            streams.push_back(stream_bytes(item.second));
            // Each entry is a pair of name and byte count, such as ["iev_0", 20], in the same
            // order as `streams`.
            names.push_back(
                {"iev_" + py::str(item.first).cast<std::string>(), streams.back().size()});
        }
    }
    if (kw.contains("ievstream") && !kw["ievstream"].is_none()) {
        streams.push_back(stream_bytes(kw["ievstream"]));
        names.push_back({"iev", streams.back().size()});
    }
    head["streams"] = names;
    if (!streams.empty())
        vk::imported("logging")
            .attr("getLogger")("Main.KvqRenderClient")
            .attr("warning")("%s Anmerkungen werden nicht eingezeichnet: %s", c.host,
                             py::str(names.dump()));
    // From here the request is held in C++ strings only, which lets the exchange below run without
    // the GIL.
    std::string text = head.dump(), answer, err;
    bool ok = false;
    {
        py::gil_scoped_release nogil;
        int fd = connect_to(c.host, timeout, err);
        if (fd >= 0) {
            // The file and streams follow the header with no lengths between them, so their order
            // must match it: a file of 1000 bytes and one stream of 20 make 1020 bytes. The first
            // failure skips all later steps.
            ok = vkplat::send_frame(fd, text, timeout) &&
                 vkplat::send_all(fd, file.data(), file.size(), timeout);
            for (const std::string& s : streams)
                ok = ok && vkplat::send_all(fd, s.data(), s.size(), timeout);
            ok = ok && vkplat::recv_frame(fd, answer, kMaxAnswer, timeout);
            if (!ok) err = "converter host " + c.host + " did not answer";
            ::close(fd);
        }
    }
    // Thrown only after the GIL is held again; pybind11 turns it into RuntimeError.
    if (!ok) throw std::runtime_error(err);
    // With exceptions off, malformed JSON yields a discarded value, tested next.
    json a = json::parse(answer, nullptr, false);
    if (a.is_discarded() || !a.is_object())
        throw std::runtime_error("converter host sent no valid answer");
    if (a.contains("error"))
        throw std::runtime_error(a["error"].is_string() ? a["error"].get<std::string>() : "error");
    py::dict out;
    // Values that are not strings are dropped, and an answer without a `result` object gives an
    // empty dict.
    if (a.contains("result") && a["result"].is_object())
        for (auto& [k, v] : a["result"].items())
            if (v.is_string()) out[py::str(k)] = py::str(v.get<std::string>());
    return out;
}

}  // namespace

VK_MODULE(kvqRenderClient, m) {
    m.doc() = "Client of the converter hosts.";
    py::class_<Client> cls(m, "KvqRenderClient");
    cls.def(py::init([](py::object host) { return Client{py::str(host).cast<std::string>()}; }),
            py::arg("host"))
        .def_readonly("host", &Client::host)
        .def("convert", [cls](const Client& c, py::kwargs kw) {
            // Read from the class at each call, so a changed `KvqRenderClient.timeout` also holds
            // for existing clients. None becomes -1, meaning no limit.
            py::object t = cls.attr("timeout");
            return convert(c, t.is_none() ? -1.0 : t.cast<double>(), kw);
        });
    cls.attr("timeout") = py::float_(600.0);
}
