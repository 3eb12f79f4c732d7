// Python faces of the native sockets: ClientSocket (a client connection as
// the handlers see it: sendall/send/recv/getpeername/settimeout/close ...),
// ListenSocket and TlsContext.  Each is a small native object that closes
// itself when its last Python holder drops it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "net/netio.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    void register_socket_types(py::module_ m);

    // Python error for a failed socket operation (TimeoutError, OSError).
    [[noreturn]] void raise_net_error(const NetError& e);

    // Hexadecimal identity of a Python object (as id() in hex, no prefix).
    std::string hex_id(py::handle obj);

    // The native connection behind a ClientSocket object (null when `obj` is
    // not one).
    std::shared_ptr<Conn> conn_of(py::handle obj);

    // Writes all `n` bytes for a thread that holds the GIL, which is let go
    // only to wait: an answer of up to 16 KiB is first offered to the
    // connection with the GIL held (it usually goes out at once, and letting
    // the GIL go and taking it again costs more than the write).  Throws
    // NetError as Conn::send_all does.
    void send_holding_gil(Conn & c, const char* p, std::size_t n);

}  // namespace )
