// Delivery of file contents to a client: a response header that announces
// the byte count in `datalen`, then exactly that many raw bytes in pieces of
// at most the server's `split_size` (read anew for every piece).  Every
// header and error answer goes out in one send.  Sends let the GIL go
// whenever they wait (a short answer is offered at once with it held), and
// on a plain connection the pieces of a file go from the file to the socket
// without a copy through the process (sendfile); a header held back for the
// file's first piece (MSG_MORE) wakes the client once for both.
//
// A piece that cannot be read (a file that shrank, a read error) leaves the
// client with fewer bytes than announced: it would take the next answer for
// file content, so its connection is shut down.
//
// The file cache (server object's `cache` and `cached`, guarded by the
// worker's `cachelock`) keeps whole small files; the lock is held for one
// lookup, piece read, removal or insertion at a time, never during a send
// or a file read.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "sockets/pysock.h"
#include "vk/pyclass.h"
#include "worker/bind.h"
#include "worker/pathguard.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The answer for a file the server cannot find (respError with the
    // document object); also what a refused named file gets, so that a
    // refusal does not tell whether the file exists.
    py::object missing_file_answer(py::handle m, py::handle doc);

    // send_file_to_client for a file opened and checked before (see
    // open_stored_allowed): the bytes come from that descriptor.  True when
    // the file went out whole.  With `written` (see row_document, the
    // document's part that has its place in the header) the header carries
    // that in place of `doc`, which is then none: the file must not be empty.
    bool send_opened_file(py::object self, py::object doc, py::object filepath, OpenedFile file,
                          py::object filehash, bool dontcache, py::handle m,
                          const std::string* written = nullptr);

    // The sending loop over bytes in memory (rendered images): pieces of the
    // server's `split_size`; false after a failed send (logged).
    bool send_pieces(py::handle self, py::handle sock, const char* data, std::size_t n);

}  // namespace )
