// Python faces of the native sockets: ClientSocket (a client connection as
// the handlers see it: sendall/send/recv/getpeername/settimeout/close ...),
// ListenSocket and TlsContext.  Each is a small native object that closes
// itself when its last Python holder drops it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "sockets/netio.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    void register_socket_types(py::module_ m);

    // Python error for a failed socket operation (TimeoutError, OSError).
    [[noreturn]] void raise_net_error(const NetError& e);

    // Hexadecimal identity of a Python object (as id() in hex, no prefix).
    std::string hex_id(py::handle obj);

    // Writes all bytes to `c`; the caller holds the GIL, which is let go only
    // to wait (a short piece is offered at once).  `more` as in
    // Conn::send_all.  Throws NetError / TimeoutError.
    void send_holding_gil(Conn & c, const char* p, std::size_t n, bool more = false);

    // The native connection behind a ClientSocket object (null when `obj` is
    // not one).
    std::shared_ptr<Conn> conn_of(py::handle obj);

    enum class Sent { Ok, Timeout, Gone };

    // One send call of `n` bytes on a client connection.  `more`: the
    // caller sends further bytes right after (see Conn::send_all).
    Sent send_once(py::handle sock, const char* data, std::size_t n, bool more = false);

    // Sends one answer of the worker `self` on its job's connection; a failed
    // send is logged with the "Client scheint weg zu sein" warning.
    bool send_answer(py::handle self, py::handle sock, py::handle data);

}  // namespace )
