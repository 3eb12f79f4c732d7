// The desktop clipboard helpers: the X11 CLIPBOARD selection as text.
//
// copy_clipboard reads the selection (UTF-8 where offered, else Latin-1;
// undecodable bytes become replacement characters).  paste_clipboard makes
// a background thread of this process the selection owner; it serves
// requests for the text until another program takes the clipboard over
// (the text is gone when the process ends, as with any X client without a
// clipboard manager).  A text larger than one X request is refused to the
// requestor rather than sent in pieces.  No display, or a clipboard that
// cannot be read or taken over, raises OSError; X protocol errors of one
// request (a requestor window gone meanwhile) never end the process.
#pragma once

#include <pybind11/pybind11.h>

namespace vko __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Sets up Xlib for threads and its error handlers and adds
    // copy_clipboard and paste_clipboard to `m`.
    void init_clipboard(py::module_ & m);

}  // namespace )
