// The connector's read side: the bytes of one connection collected into
// frames, a frame checked, refused (logged and dumped in bounds) or read
// into its request object.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "net/connector_loop.h"
#include "net/framing.h"
#include "logtext.h"
#include "sockets/netio.h"
#include "sockets/pysock.h"
#include "worker/share.h"
#include "processes/shared.h"
#include "worker/jobqueue.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"

namespace kvq::netloop {

void Engine::read_client(Entry& e, std::vector<Event>& events) {
    char piece[kReadPiece];
    // Until the connection has logged in only a small request is taken.
    e.buf.set_max_size(e.conn->has_session() ? set_.size(S::max_request_size)
                                             : std::min(set_.size(S::max_login_request_size),
                                                        set_.size(S::max_request_size)));
    // `buffered_` counts every client's unfinished bytes; this one's are
    // taken out while it reads and put back as they stand at the end.
    buffered_ -= std::min(buffered_, e.buf.size());
    struct Recount {
        Engine* en;
        Entry& e;
        ~Recount() { en->buffered_ += e.buf.size(); }
    } recount{this, e};
    for (int i = 0; i < kPiecesPerPass; ++i) {
        long n;
        try {
            n = e.conn->read_some(piece, sizeof piece);
        } catch (const NetError& err) {
            e.buf.take();  // what was read so far is dropped with the connection
            events.push_back({Ev::ReadError, e.conn, {}, err.what()});
            return;
        }
        if (n < 0) return;
        double now = now_s();
        if (n == 0) {
            events.push_back({Ev::Closed, e.conn, e.buf.take(), {}});
            return;
        }
        if (e.buf.empty()) e.first_byte = now;
        e.last_read = now;
        if (buffered_ + e.buf.size() + std::size_t(n) > set_.size(S::max_buffered_bytes)) {
            // All connections together may hold only so much unfinished
            // input: the one that goes beyond it is ended.
            events.push_back({Ev::OverBudget, e.conn, e.buf.take(), {}});
            return;
        }
        switch (e.buf.append(piece, std::size_t(n))) {
            case FrameBuffer::State::Complete:
                e.since = now;
                e.first_byte = 0;
                events.push_back({Ev::Frame, e.conn, e.buf.take(), {}});
                return;
            case FrameBuffer::State::TooLarge:
                events.push_back({Ev::TooLarge, e.conn, e.buf.take(), {}});
                return;
            case FrameBuffer::State::Invalid:
                // Not text (a TLS client on a plain server, say): the
                // connection ends now rather than when the peer gives up.
                e.buf.take();
                events.push_back({Ev::ReadError, e.conn, {}, "received bytes are not valid UTF-8"});
                return;
            case FrameBuffer::State::Incomplete: break;
        }
    }
}

void Engine::on_message(Entry& e, const std::string& bytes, bool peer_closed) {
    PyObject* t = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
    if (!t) {
        PyErr_Clear();
        connection_ended(e);
        return;
    }
    py::object text = py::reinterpret_steal<py::object>(t);
    FrameCheck c = check_frame(bytes);
    if (!c.accepted()) {
        reject(e, bytes, c);
        if (peer_closed) connection_ended(e);
        return;
    }
    accepted(e, text, bytes);
}

void Engine::reject(Entry& e, const std::string& bytes, const FrameCheck& c) {
    // Once per connection and a bounded number per window for all of them:
    // a client repeating bad frames must not fill the log.
    if (!e.reject_logged && log_.enabled(vk::level::WARNING)) {
        if (within(reject_log_, kRejectLogWindow)) {
            e.reject_logged = true;
            std::string shown = frame_for_log(bytes, set_.size(S::max_logged_frame));
            log_.tr(vk::level::WARNING, "%s verwerfe unbekannten Request %s auf %s", name_,
                    py::reinterpret_steal<py::str>(
                        PyUnicode_DecodeUTF8(shown.data(), Py_ssize_t(shown.size()), "replace")),
                    py::repr(e.pysock));
            if (log_.enabled(vk::level::DEBUG))
                for (bool b : {c.bare, c.dquote, c.squote, c.end}) log_.debug(b ? "True" : "False");
        }
    }
    dump(bytes);
}

void Engine::report_suppressed() {
    shared::Store* st = store();
    long n =
        st ? st->window_skipped(kRejectLogWindow, now_s()) : reject_log_.skipped_before(now_s());
    if (n > 0)
        log_.tr(vk::level::WARNING, "%s %s weitere verworfene Requests nicht protokolliert", name_,
                n);
}

void Engine::dump(const std::string& bytes) {
    // With several processes the bound holds for all of them together.
    if (!within(dump_limit_, kDumpWindow)) return;
    py::object folder = py::getattr(self_, VK_NAME("dump_folder"), py::none());
    if (folder.is_none()) folder = vk::server(kvqserver_, vk::or_none).logpath();
    if (folder.is_none()) folder = vk::imported("os").attr(VK_NAME("getcwd"))();
    py::object stamp = datetime_now().attr(VK_NAME("strftime"))("%Y%m%d%H%M%S%f");
    std::string path = vk::imported("os.path")
                           .attr(VK_NAME("join"))(
                               folder, py::str("unknown_%s.dat").attr(VK_NAME("__mod__"))(stamp))
                           .cast<std::string>();
    bool ok = false;
    {
        py::gil_scoped_release nogil;
        // Without the session id and login data, readable by the service only.
        std::string kept = cut_for_dump(bytes, set_.size(S::max_dump_bytes));
        ::unlink(path.c_str());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::size_t off = 0;
            while (off < kept.size()) {
                ssize_t w = ::write(fd, kept.data() + off, kept.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                off += std::size_t(w);
            }
            ok = off == kept.size();
            int err = errno;
            if (::close(fd) != 0 && ok)
                ok = false;
            else
                errno = err;
        }
    }
    if (!ok) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

void Engine::accepted(Entry& e, py::object text, const std::string& bytes) {
    log_.tr(vk::level::INFO, request_line_, name_, e.ident);
    py::object req;
    try {
        req = xml_to_object_(text);
    } catch (py::error_already_set& err) {
        // A request the reader refuses (XML that is not well-formed, a value
        // that is not of its `typ`) is answered with the reader's reason, so
        // that its sender learns what to mend; the log has it as well.
        vk::recover(err);
        py::object reason = py::str(err.value());
        if (py::len(reason) > 400)
            reason = py::object(reason[py::slice(0, 400, 1)]) + py::str("...");
        // logged as refused frames are: once per connection, a bounded
        // number per window for all of them
        if (!e.reject_logged && log_.enabled(vk::level::WARNING) &&
            within(reject_log_, kRejectLogWindow)) {
            e.reject_logged = true;
            log_.tr(vk::level::WARNING, "%s Anfrage von <%s> nicht lesbar: %s", name_, e.ident,
                    log_text(reason));
        }
        answer(e, refusal(vk::pformat(vk::tr("Anfrage nicht lesbar: %s"), py::make_tuple(reason))));
        return;
    }
    py::object userid = vk::req(req).userid();
    py::object userkey = py::make_tuple(userid, vk::req(req).sessionid());
    if (vk::truthy(vk::server(kvqserver_).develop())) log_.info("%s userid %s", name_, userid);
    py::delattr(req, k_.sessionid);
    // Set by the server only, never by a client.
    if (py::hasattr(req, k_.need_reconnect)) vk::req(req).set_need_reconnect(false);
    bool warn = log_.enabled(vk::level::WARNING);
    bool dbg = log_.enabled(vk::level::DEBUG);
    bool is_req = py::isinstance(req, kvqreq_);
    if ((!is_req && warn) || dbg) {
        std::string shown = frame_for_log(bytes, set_.size(S::max_logged_frame));
        py::object shortened = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(shown.data(), Py_ssize_t(shown.size()), "replace"));
        if (!is_req)
            log_.tr(vk::level::WARNING, "%s Ankommende Nachricht kein velkorn Request Object! %s",
                    name_, shortened);
        if (dbg) {
            py::object rt = vk::req(req, vk::or_none).reqtype();
            if (!rt.is_none() && py::str(rt).cast<std::string>() == "reqAuthenticate")
                log_.debug("%s reqAuthenticate %s %s", name_, log_text(vk::req(req).profile()),
                           log_text(vk::req(req).parameter()));
            else
                log_.debug("%s <%s> %s", name_, e.ident, shortened);
        }
    }
    route(req, e, userkey);
}

}  // namespace kvq::netloop
