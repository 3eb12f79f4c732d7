/*
 * Binds the native connection, listener and TLS context to Python and sends answers on client
 * connections. Python's send methods and the worker's answers both end in one send routine, which
 * first tries a short write under the GIL and releases it only for what is left. Failures leave
 * the native layer as C++ exceptions: the Python methods turn them into Python errors, while the
 * worker path reduces them to a small result code and a logged warning. Python objects and C++
 * threads share ownership of a connection, so a native pointer taken from a Python object stays
 * valid during a send.
 */
#include "sockets/pysock.h"
#include "vk/model.h"
#include "vk/module.h"

#include <pybind11/stl.h>
#include <sys/socket.h>

#include <charconv>
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace kvq {

// Needs the GIL, since it creates Python objects. The timeout test comes first because
// TimeoutError derives from NetError; a SlowError therefore also reaches Python as TimeoutError.
void raise_net_error(const NetError& e) {
    if (dynamic_cast<const TimeoutError*>(&e)) {
        PyErr_SetString(PyExc_TimeoutError, e.what());
    } else if (e.code() != 0) {
        // Calling OSError with an errno lets Python pick the matching subclass, so ECONNRESET
        // arrives as ConnectionResetError and handlers can catch it by type.
        py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code(), e.what());
        PyErr_SetObject(PyExc_OSError, err.ptr());
    } else {
        PyErr_SetString(PyExc_OSError, e.what());
    }
    throw py::error_already_set();
}

std::string hex_id(py::handle obj) {
    char buf[32];
    // to_chars writes no terminator, so the string's end comes from r.ptr. A 64-bit address needs
    // at most 16 digits, which fits the buffer; address 0x7f10 gives "7f10".
    auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(obj.ptr()), 16);
    return std::string(buf, r.ptr);
}

// A failed cast is an expected answer here, not an error: send_once uses the null result to choose
// the Python-level sendall.
std::shared_ptr<Conn> conn_of(py::handle obj) {
    try {
        return obj.cast<std::shared_ptr<Conn>>();
    } catch (const py::cast_error&) {
        return nullptr;
    }
}

namespace {

struct ListenHolder {
    std::unique_ptr<Listener> l;
};

// Maps Python's None to -1, the native value for waiting without limit. Negative numbers are
// refused, so a caller cannot select that mode by accident; gettimeout maps -1 back to None.
double timeout_arg(py::handle v) {
    if (v.is_none()) return -1.0;
    double t = v.cast<double>();
    if (t < 0) vk::raise_with(PyExc_ValueError, "Timeout value out of range");
    return t;
}

// Writes all bytes for Python's sendall/send.
void send_from_python(Conn& c, const char* p, std::size_t n) {
    try {
        send_holding_gil(c, p, n);
    } catch (const NetError& e) {
        raise_net_error(e);
    }
}

}  // namespace

// Answers up to this size are first offered to the connection with the GIL
// held: a short answer usually goes out at once, and letting the GIL go and
// taking it again costs more (two hand-offs to other threads) than the write.
constexpr std::size_t kQuickSend = 16384;

// With 1000 bytes of which send_now takes 600, send_all gets the remaining 400; 20000 bytes exceed
// the quick limit and go to send_all whole. The -1 selects the connection's own time-out for each
// stall.
void send_holding_gil(Conn& c, const char* p, std::size_t n, bool more) {
    std::size_t done = n <= kQuickSend ? c.send_now(p, n, more) : 0;
    if (done < n) {
        // Retaken by the destructor even when send_all throws, so callers hold the GIL again in
        // their catch blocks and may raise Python errors there.
        py::gil_scoped_release nogil;
        c.send_all(p + done, n - done, -1, more);
    }
}

void register_socket_types(py::module_ m) {
    // The shared_ptr holder is what lets conn_of hand out shared ownership. No constructor is
    // bound, so Python code cannot create a ClientSocket itself.
    py::class_<Conn, std::shared_ptr<Conn>>(m, "ClientSocket", py::module_local(),
                                            "A client connection of the server (plain TCP or TLS).")
        .def("sendall",
             [](Conn& c, py::buffer data) {
                 // The buffer view must live until the send returns: it keeps the exporter's
                 // memory in place while the GIL is released.
                 py::buffer_info bi = data.request();
                 send_from_python(c, static_cast<const char*>(bi.ptr),
                                  std::size_t(bi.size * bi.itemsize));
             })
        .def("send",
             [](Conn& c, py::buffer data) {
                 py::buffer_info bi = data.request();
                 std::size_t n = std::size_t(bi.size * bi.itemsize);
                 send_from_python(c, static_cast<const char*>(bi.ptr), n);
                 // Never a partial count: everything was written or an exception was raised, so a
                 // caller's loop over send ends after one round.
                 return n;
             })
        .def(
            "recv",
            [](Conn& c, long bufsize) {
                if (bufsize < 0) vk::raise_with(PyExc_ValueError, "negative buffersize in recv");
                // The bytes are read into a private buffer because no Python object may be touched
                // while the GIL is released.
                std::string buf(std::size_t(bufsize), '\0');
                long n = 0;
                // A size of 0 returns empty bytes without touching the connection; for larger
                // sizes, empty bytes mean that the peer closed.
                if (bufsize > 0) {
                    try {
                        py::gil_scoped_release nogil;
                        n = c.recv(buf.data(), buf.size());
                    } catch (const NetError& e) {
                        raise_net_error(e);
                    }
                }
                return py::bytes(buf.data(), std::size_t(n));
            },
            py::arg("bufsize"))
        .def("getpeername", [](Conn& c) { return py::make_tuple(c.peer_ip(), c.peer_port()); })
        .def("fileno", [](Conn& c) { return c.fd(); })
        .def("settimeout", [](Conn& c, py::object t) { c.set_timeout(timeout_arg(t)); })
        .def("gettimeout",
             [](Conn& c) -> py::object {
                 double t = c.timeout();
                 if (t < 0) return py::none();
                 return py::float_(t);
             })
        .def("shutdown",
             [](Conn& c, int how) {
                 py::gil_scoped_release nogil;
                 c.shutdown(how);
             })
        .def("close",
             [](Conn& c) {
                 py::gil_scoped_release nogil;
                 c.close();
             })
        .def_property_readonly("tls", &Conn::tls)
        // The request of this connection that a thread took is done (the
        // login thread and the workers do this themselves).
        .def("end_request", [](Conn& c) { c.end_request(); })
        .def("__repr__", [](py::handle self) {
            auto c = self.cast<std::shared_ptr<Conn>>();
            std::string s = "<kvqServerCore.ClientSocket fd=" + std::to_string(c->fd()) +
                            (c->tls() ? ", tls" : "") + ", raddr=('" + c->peer_ip() + "', " +
                            std::to_string(c->peer_port()) + ")>";
            return s;
        });
    m.attr(VK_NAME("SHUT_RD")) = py::int_(int(SHUT_RD));
    m.attr(VK_NAME("SHUT_WR")) = py::int_(int(SHUT_WR));
    m.attr(VK_NAME("SHUT_RDWR")) = py::int_(int(SHUT_RDWR));

    py::class_<Listener, std::shared_ptr<Listener>>(m, "ListenSocket", py::module_local(),
                                                    "The listening socket of the connector.")
        .def("getsockname",
             [](Listener& l) { return py::make_tuple(l.local_host(), l.local_port()); })
        .def("fileno", &Listener::fd)
        .def("close", &Listener::close)
        .def("__repr__", [](Listener& l) {
            return "<kvqServerCore.ListenSocket fd=" + std::to_string(l.fd()) + ", laddr=('" +
                   l.local_host() + "', " + std::to_string(l.local_port()) + ")>";
        });

    py::class_<TlsContext, std::shared_ptr<TlsContext>>(
        m, "TlsContext", py::module_local(), "Server-side TLS context (TLS 1.2 at least).")
        .def(py::init([](const std::string& cert, const std::string& key) {
                 try {
                     return std::make_shared<TlsContext>(cert, key);
                 } catch (const NetError& e) {
                     // Raised as ssl.SSLError, so Python code can handle a bad certificate or key
                     // file as it does with the standard ssl module.
                     const py::object sslerr = vk::imported("ssl").attr(VK_NAME("SSLError"));
                     PyErr_SetObject(sslerr.ptr(), sslerr(e.what()).ptr());
                     throw py::error_already_set();
                 }
             }),
             py::arg("certfile"), py::arg("keyfile"));
}

// Connection failures become a Sent value, with the derived TimeoutError caught before NetError.
// On the native path no Python exception is created for them.
Sent send_once(py::handle sock, const char* data, std::size_t n, bool more) {
    if (auto conn = conn_of(sock)) {
        try {
            send_holding_gil(*conn, data, n, more);
            return Sent::Ok;
        } catch (const TimeoutError&) {
            return Sent::Timeout;
        } catch (const NetError&) {
            return Sent::Gone;
        }
    }
    try {
        // For any other socket-like object the data is copied into a bytes object, and `more` has
        // no effect.
        sock.attr(VK_NAME("sendall"))(py::bytes(data, n));
        return Sent::Ok;
    } catch (py::error_already_set& err) {
        // Python's TimeoutError is a subclass of OSError, so it has to be tested first. Errors of
        // other kinds pass on to the caller.
        if (err.matches(PyExc_TimeoutError)) return Sent::Timeout;
        if (err.matches(PyExc_OSError)) return Sent::Gone;
        throw;
    }
}

bool send_answer(py::handle self, py::handle sock, py::handle data) {
    Sent s;
    // Exact bytes objects are read directly; other types, including subclasses of bytes, go
    // through the buffer protocol, and an object without it raises.
    if (PyBytes_CheckExact(data.ptr())) {
        s = send_once(sock, PyBytes_AS_STRING(data.ptr()),
                      std::size_t(PyBytes_GET_SIZE(data.ptr())));
    } else {
        py::buffer_info bi = py::reinterpret_borrow<py::buffer>(data).request();
        s = send_once(sock, static_cast<const char*>(bi.ptr), std::size_t(bi.size * bi.itemsize));
    }
    // Timeout and Gone look the same to the caller: both log the warning and return false.
    if (s == Sent::Ok) return true;
    vk::Logger(vk::worker(self).log())
        .tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
            vk::worker(self).name());
    return false;
}

}  // namespace kvq
