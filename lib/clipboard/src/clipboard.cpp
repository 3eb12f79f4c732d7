/*
 * Fetches the clipboard text by asking its owner to convert the selection into a property on a
 * private window, then reading that property. ReadClipboard drives the exchange and sleeps in
 * XConn::wait until the expected event or a deadline. Failures are collected as text and thrown at
 * one place near the end, after a lost connection has had its say.
 */
#include "clipboard.h"

#include <X11/Xatom.h>
#include <poll.h>

namespace velkorn {

namespace {

// Replaces Xlib's default of ending the process. The flag is the connection's own `broken`, so an
// XConn must stay at its address while the display is open.
void io_error_exit(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

}  // namespace

bool XConn::open() {
    d = XOpenDisplay(nullptr);
    if (!d) return false;
    XSetIOErrorExitHandler(d, &io_error_exit, &broken);
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Needed for the PropertyNotify events of a transfer in pieces; SelectionNotify arrives
    // without any mask.
    XSelectInput(d, w, PropertyChangeMask);
    return true;
}

XConn::~XConn() {
    if (!d || broken) return;  // a broken display is left alone
    if (w) XDestroyWindow(d, w);
    XCloseDisplay(d);
}

// Takes only events of the wanted type and leaves others queued. After a timeout or an interrupted
// poll it goes round again and works out the time left anew.
bool XConn::wait(int type, XEvent* ev, std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (broken) return false;
        if (XCheckTypedWindowEvent(d, w, type, ev)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
        XPending(d);
    }
}

ClipboardText ReadClipboard(std::chrono::milliseconds wait) {
    ClipboardText out;
    std::string failure;
    XConn x;
    if (!x.open()) throw ClipboardError(kNoDisplay);
    const Atom clip = x.atom("CLIPBOARD"), prop = x.atom("VK_CLIPBOARD"), incr = x.atom("INCR");
    const Atom wanted[] = {x.atom("UTF8_STRING"), XA_STRING};
    // One deadline covers both forms: if refusing UTF8_STRING takes 3 of 5 seconds, STRING has 2
    // left.
    auto until = std::chrono::steady_clock::now() + wait;
    bool got = false;
    if (XGetSelectionOwner(x.d, clip) == None) failure = "the clipboard holds no text";
    for (Atom target : wanted) {
        if (!failure.empty() || got) break;
        XConvertSelection(x.d, clip, target, prop, x.w, CurrentTime);
        XFlush(x.d);
        XEvent ev;
        bool answered = false;
        while (x.wait(SelectionNotify, &ev, until))
            if (ev.xselection.selection == clip) {
                answered = true;
                break;
            }
        if (!answered) {
            failure = "the clipboard cannot be read: its owner does not answer";
            break;
        }
        // The owner refuses this form by naming no property.
        if (ev.xselection.property == None) continue;  // try the next form
        out.utf8 = target != XA_STRING;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* buf = nullptr;
        // The True deletes the property once read; in a transfer in pieces that deletion asks the
        // owner for the next piece.
        XGetWindowProperty(x.d, x.w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &n,
                           &after, &buf);
        if (type == incr) {
            // Large texts arrive in pieces, each announced by a new value of
            // the property; an empty piece ends them.
            if (buf) XFree(buf);
            XFlush(x.d);
            for (;;) {
                XEvent pe;
                bool more = false;
                // The deadline is fixed, so the 25 seconds cover the whole transfer, not one
                // piece: with the default wait, 30 seconds from the start.
                while (x.wait(PropertyNotify, &pe, until + std::chrono::seconds(25)))
                    if (pe.xproperty.atom == prop && pe.xproperty.state == PropertyNewValue) {
                        more = true;
                        break;
                    }
                if (!more) {
                    failure = "the clipboard cannot be read: the transfer stopped";
                    break;
                }
                unsigned char* piece = nullptr;
                XGetWindowProperty(x.d, x.w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type,
                                   &format, &n, &after, &piece);
                XFlush(x.d);
                // An event from before the first piece (the INCR announcement
                // itself) finds no property: wait on.
                if (type == None) {
                    if (piece) XFree(piece);
                    continue;
                }
                // n counts items of `format` bits: 12 items of format 8 are 12 bytes.
                size_t len = piece ? n * (format / 8) : 0;
                if (piece) {
                    out.bytes.append(reinterpret_cast<char*>(piece), len);
                    XFree(piece);
                }
                if (len == 0) break;
            }
        } else if (buf) {
            out.bytes.assign(reinterpret_cast<char*>(buf), n * (format / 8));
            XFree(buf);
        }
        // A stopped transfer has set `failure`, so its partial text is not returned; an empty text
        // still counts as read.
        got = failure.empty();
    }
    if (failure.empty() && !got) failure = "the clipboard holds no text";
    // Comes last because a broken connection also makes wait return false, which would otherwise
    // be blamed on the owner.
    if (x.broken) failure = "the clipboard cannot be read: the X connection broke";
    if (!failure.empty()) throw ClipboardError(failure);
    return out;
}

}  // namespace velkorn
