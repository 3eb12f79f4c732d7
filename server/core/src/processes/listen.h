// The listening socket of the server: bound by the connector of a server of
// one process, or once by the launcher for all of its server processes.
//
// Rules: pure C++; the socket is non-blocking, close-on-exec, and takes
// SO_REUSEADDR (a restart within TIME_WAIT binds again) but never
// SO_REUSEPORT (a second server on the same port fails to bind).
#pragma once

#include <string>

namespace kvq {

// The descriptor, or -1 with `error` ("[Errno N] text (host:port)") and
// `err` (errno, or the resolver's code) set.  `host` empty binds to all
// IPv4 interfaces.  `backlog` 0 binds without listening: the port is held,
// and a client's connection is refused at once (instead of waiting in a
// handshake that nobody serves) until a server process that can serve
// calls listen() on the inherited descriptor.
int open_listening_socket(const std::string& host, int port, int backlog, std::string& error,
                          int& err);

// The system's longest accept queue.
int max_backlog();

}  // namespace kvq
