// The X11 clipboard helpers (rules in oauth_clipboard.h).
#include "oauth_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clipboard.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"

namespace vko {

namespace {

[[noreturn]] void os_error(const std::string& text) { vk::raise_with(PyExc_OSError, text); }

// Xlib ignores the returned value and carries on after the failed request; its default handler
// would print the error and exit.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }
py::str copy_clipboard() {
    velkorn::ClipboardText text;
    std::string failure;
    {
        // Reading can wait for another program, so other Python threads run meanwhile. No Python
        // object may be touched in this block, which is why an error leaves it as a plain string
        // and is raised after the lock is held again.
        py::gil_scoped_release nogil;
        try {
            text = velkorn::ReadClipboard();
        } catch (const velkorn::ClipboardError& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) os_error(failure);
    // Undecodable UTF-8 becomes U+FFFD; Latin-1 has a character for each byte, so there the error
    // mode never comes into play.
    PyObject* s = text.utf8
                      ? PyUnicode_DecodeUTF8(text.bytes.data(), text.bytes.size(), "replace")
                      : PyUnicode_DecodeLatin1(text.bytes.data(), text.bytes.size(), "replace");
    if (!s) throw py::error_already_set();
    // The decoder returned a new reference, which is taken over here without another count.
    return py::reinterpret_steal<py::str>(s);
}

// Serves the selection of one paste until another client takes it over.
struct Owner {
    velkorn::XConn x;
    std::string utf8, latin1;
    // Reported for TIMESTAMP requests; stays CurrentTime when the server's time could not be
    // obtained.
    Time since = CurrentTime;

    // Answers one request in two steps: the data is stored as a property on the requestor's
    // window, then a SelectionNotify names that property. The order matters, since the requestor
    // reads the property once the event arrives.
    void answer(const XSelectionRequestEvent& rq) {
        const Atom targets = x.atom("TARGETS"), utf8_t = x.atom("UTF8_STRING"),
                   text_t = x.atom("TEXT"), plain = x.atom("text/plain;charset=utf-8"),
                   stamp = x.atom("TIMESTAMP");
        // Old clients may send no property; by convention the target's name then serves as the
        // property.
        Atom prop = rq.property == None ? rq.target : rq.property;
        // Texts beyond one request are refused rather than sent in pieces.
        long limit = XExtendedMaxRequestSize(x.d);
        if (!limit) limit = XMaxRequestSize(x.d);
        const size_t max_bytes = static_cast<size_t>(limit) * 4 - 1024;
        if (rq.target == targets) {
            // These are the targets the branches below can answer; a new one needs its branch, its
            // entry here and a higher count in the call.
            Atom list[] = {targets, stamp, utf8_t, text_t, plain, XA_STRING};
            XChangeProperty(x.d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list), 6);
        } else if (rq.target == stamp) {
            // Xlib takes items of format 32 as an array of long, even where long has 64 bits, so a
            // 32-bit variable would be wrong here.
            long t = static_cast<long>(since);
            XChangeProperty(x.d, rq.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
        } else if ((rq.target == utf8_t || rq.target == text_t || rq.target == plain) &&
                   utf8.size() <= max_bytes) {
            // A TEXT request leaves the choice of encoding to the owner, so its property is typed
            // UTF8_STRING.
            XChangeProperty(x.d, rq.requestor, prop, rq.target == plain ? plain : utf8_t, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                            static_cast<int>(utf8.size()));
        } else if (rq.target == XA_STRING && latin1.size() <= max_bytes) {
            XChangeProperty(x.d, rq.requestor, prop, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1.data()),
                            static_cast<int>(latin1.size()));
        } else {
            // None in the event tells the requestor that the conversion was refused, for an
            // unknown target as for a text that is too long.
            prop = None;
        }
        XEvent ev{};
        ev.xselection.type = SelectionNotify;
        ev.xselection.display = rq.display;
        ev.xselection.requestor = rq.requestor;
        ev.xselection.selection = rq.selection;
        ev.xselection.target = rq.target;
        ev.xselection.property = prop;
        ev.xselection.time = rq.time;
        XSendEvent(x.d, rq.requestor, False, NoEventMask, &ev);
        XFlush(x.d);
    }

    void serve() {
        const Atom clip = x.atom("CLIPBOARD");
        while (!x.broken) {
            XEvent ev;
            XNextEvent(x.d, &ev);
            // Tested again because the connection may have broken while XNextEvent waited, and ev
            // may then hold no event.
            if (x.broken) break;
            if (ev.type == SelectionRequest && ev.xselectionrequest.selection == clip)
                answer(ev.xselectionrequest);
            else if (ev.type == SelectionClear && ev.xselectionclear.selection == clip)
                break;
        }
    }
};

// Takes the selection over in the caller's thread, so that a failure can still be raised there,
// and leaves only the serving to a new thread.
void paste_clipboard(py::object obj) {
    if (!PyUnicode_Check(obj.ptr()))
        vk::raise_with(PyExc_TypeError, "paste_clipboard: text must be a str");
    py::str text = obj.cast<py::str>();
    auto owner = std::make_unique<Owner>();
    // Both encodings are made now, while the interpreter lock is held; the serving thread then
    // needs no Python. Characters outside Latin-1 become "?", so "5 €" is served as "5 ?" to a
    // client that asks for STRING.
    owner->utf8 = vk::utf8(text);
    owner->latin1 = py::cast<std::string>(py::bytes(text.attr("encode")("latin-1", "replace")));
    std::string failure;
    {
        py::gil_scoped_release nogil;
        Owner& o = *owner;
        if (!o.x.open()) {
            failure = velkorn::kNoDisplay;
        } else {
            // A real time stamp for the ownership: a property change on our
            // own window reports the server's time.
            const Atom clip = o.x.atom("CLIPBOARD"), prop = o.x.atom("VK_CLIPBOARD");
            // Appending zero bytes leaves the property's content alone but still causes a
            // PropertyNotify.
            XChangeProperty(o.x.d, o.x.w, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
            XEvent ev;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Without the event within five seconds, since keeps CurrentTime and the takeover is
            // tried with that.
            if (o.x.wait(PropertyNotify, &ev, until)) o.since = ev.xproperty.time;
            XSetSelectionOwner(o.x.d, clip, o.x.w, o.since);
            // XSetSelectionOwner reports no result, and the server ignores a request with an
            // outdated time, so the owner is asked for to confirm the takeover.
            if (o.x.broken || XGetSelectionOwner(o.x.d, clip) != o.x.w)
                failure = "the clipboard cannot be written: it could not be taken over";
        }
        if (failure.empty()) {
            // The thread becomes the sole owner of the object and frees it when serve returns.
            // After a failure no thread starts, and the object goes at the end of this function.
            std::thread([o = owner.release()] {
                std::unique_ptr<Owner> keep(o);
                keep->serve();
            }).detach();
        }
    }
    if (!failure.empty()) os_error(failure);
}

}  // namespace

void init_clipboard(py::module_& m) {
    // Has to come before other Xlib calls, since each paste uses Xlib from a thread of its own.
    XInitThreads();
    // Protocol errors of one request (a requestor window gone meanwhile)
    // must not end the process.
    XSetErrorHandler(&ignore_x_error);
    // Both handlers hold for the whole process and replace those set earlier by other users of
    // Xlib.
    XSetIOErrorHandler(&quiet_io_error);
    m.def("copy_clipboard", &copy_clipboard);
    m.def("paste_clipboard", &paste_clipboard, py::arg("text"));
}

}  // namespace vko
