// VelkornSocketConnector: the listening socket, the accept/read loop, the
// framing checks of one request and its routing.
//
// One thread runs the loop.  Waiting, accepting, TLS handshakes and reading
// happen without the GIL and without blocking: each connection collects its
// bytes in its own buffer across passes, so a slow or silent client never
// stalls the others.  Complete messages are then handled with the GIL held.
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

namespace kvq {

namespace netloop {

void Engine::loop() {
    std::vector<Event> events;
    for (;;) {
        events.clear();
        // Looked at on every pass: steady traffic must not delay a stop.
        if (vk::connector(self_).stopsignal()) {
            log_.tr(vk::level::INFO,
                    "%s Stopsignal erhalten, keine eingehenden Sockets, beende Thread", name_);
            close_for_stop();
            break;
        }
        bool idle;
        {
            // Passes that bring nothing to handle (a finished request's
            // wake-up, part of a frame, a handshake step) need no GIL; the
            // stop request is still looked at every tenth of a second.
            py::gil_scoped_release nogil;
            hand_over();
            const double until = now_s() + std::min(set_[S::select_timeout], 0.1);
            do {
                idle = io_pass(events);
            } while (!idle && events.empty() && !writer_->has_failed() && now_s() < until);
        }
        handoff_.clear();
        report_failed_sends();
        for (auto& ev : events) {
            // With more events in the pass, a job queued for an earlier
            // one goes to its worker before the next is handled.
            if (&ev != &events.front()) {
                hand_over();
                handoff_.clear();
            }
            try {
                handle(ev);
            } catch (py::error_already_set& err) {
                vk::recover(err);
                general_error(nullptr, vk::Logger::exc_info(err),
                              ev.conn ? entry_of(ev.conn) : nullptr);
            } catch (const std::exception& err) {
                general_error(err.what(), py::none(), ev.conn ? entry_of(ev.conn) : nullptr);
            }
            purge();
        }
        // A failed wait counts as a pass without readable sockets, so a stop
        // request is still honoured while the wait keeps failing.
        bool quiet = idle;
        for (auto& ev : events)
            if (ev.kind != Ev::WaitError) quiet = false;
        try {
            sweep_store();
        } catch (py::error_already_set& err) {
            vk::recover(err);
            general_error(nullptr, vk::Logger::exc_info(err), nullptr);
        }
        if (!events.empty()) {
            last_busy_ = now_s();
            trimmed_ = false;
        } else if (!trimmed_ && set_[S::trim_idle] >= 0 &&
                   now_s() - last_busy_ >= set_[S::trim_idle]) {
            trimmed_ = true;
            py::gil_scoped_release nogil;
            ::malloc_trim(0);
        }
        if (quiet) {
            if (vk::connector(self_).stopsignal()) {
                log_.tr(vk::level::INFO,
                        "%s Stopsignal erhalten, keine eingehenden Sockets, beende Thread", name_);
                close_for_stop();
                break;
            }
            try {
                report_suppressed();
                sweep();
            } catch (py::error_already_set& err) {
                vk::recover(err);
                general_error(nullptr, vk::Logger::exc_info(err), nullptr);
            } catch (const std::exception& err) {
                general_error(err.what(), py::none(), nullptr);
            }
        }
    }
    {
        // The answers still queued are written before the thread ends.
        py::gil_scoped_release nogil;
        writer_->stop();
    }
    report_failed_sends();
    log_.tr(vk::level::DEBUG, "%s stopped", name_);
}

// Closes a connection that never became a client (without the GIL).
static void close_unserved(const std::shared_ptr<Conn>& c) {
    py::gil_scoped_release nogil;
    c->close();
}

// The events of a connection that is no client (yet): accepts, refusals,
// handshakes, and the errors of the listening socket and of the wait.
// False for an event of a client.
bool Engine::connection_event(Event& ev) {
    switch (ev.kind) {
        case Ev::Accepted: add_client(ev.conn); return true;
        case Ev::Refused: {
            py::object s = py::cast(ev.conn);
            log_.tr(vk::level::WARNING, "%s Zuviele Client-Socket Connections %s mit <%s>", name_,
                    ev.conn->peer_ip(), hex_id(s));
            close_unserved(ev.conn);
            return true;
        }
        case Ev::RefusedAddress: {
            log_.tr(vk::level::WARNING, "%s Zuviele Verbindungen von %s, <%s> abgewiesen", name_,
                    ev.conn->peer_ip(), hex_id(py::cast(ev.conn)));
            close_unserved(ev.conn);
            return true;
        }
        case Ev::RefusedFull: {
            if (ev.first)
                log_.tr(vk::level::ERROR,
                        "%s Tabelle der Zähler im gemeinsamen Speicher voll, neue Verbindungen "
                        "werden abgewiesen "
                        "(Einstellung store_counters)",
                        name_);
            close_unserved(ev.conn);
            return true;
        }
        case Ev::HandshakeEvicted: {
            log_.tr(vk::level::INFO,
                    "%s Verbindung zu %s auf <%s> ohne Anmeldung beendet, um Platz zu schaffen",
                    name_, ev.conn->peer_ip(), hex_id(py::cast(ev.conn)));
            close_unserved(ev.conn);
            return true;
        }
        case Ev::HandshakeClosed:
            // A plain connect that ends before any TLS byte (a port check).
            log_.debug("%s Verbindung von %s vor TLS beendet", name_, ev.conn->peer_ip());
            return true;
        case Ev::HandshakeFailed:
            log_.error("Fehler beim Herstellen einer SSL Verbindung (Client Addr %s) %s",
                       ev.conn->peer_ip(), ev.text);
            return true;
        case Ev::AcceptError:
            log_.tr(vk::level::ERROR,
                    "%s !!! Fehler bei der Herstellung einer Client-Socket Verbindung <%s>", name_,
                    listen_ident_);
            log_.debug("%s %s", name_, ev.text);
            return true;
        case Ev::WaitError:
            log_.tr(vk::level::ERROR, "%s !!! Fehler beim Lesen von einem Client-Socket", name_);
            log_.debug("%s %s", name_, ev.text);
            return true;
        default: return false;
    }
}

// The events of a client: its messages, its end, and the ends the
// connector chooses (deadline, room, the unread bytes' budget, a message
// too large).
void Engine::client_event(Entry& e, Event& ev) {
    switch (ev.kind) {
        case Ev::Frame: on_message(e, ev.bytes, false); return;
        case Ev::Closed:
            if (ev.bytes.empty())
                connection_ended(e);
            else
                on_message(e, ev.bytes, true);
            return;
        case Ev::ReadError:
            log_.debug("%s <%s> %s", name_, e.ident, ev.text);
            connection_ended(e);
            return;
        case Ev::Evicted:
        case Ev::Expired: {
            log_.tr(
                vk::level::INFO,
                ev.kind == Ev::Expired
                    ? "%s Verbindung zu %s auf <%s> nach Ablauf der Frist beendet"
                : e.conn->has_session()
                    ? "%s Ruhende angemeldete Verbindung zu %s auf <%s> beendet, um Platz zu "
                      "schaffen"
                    : "%s Verbindung zu %s auf <%s> ohne Anmeldung beendet, um Platz zu schaffen",
                name_, e.conn->peer_ip(), e.ident);
            end_and_shut(e);
            return;
        }
        case Ev::OverBudget: {
            log_.tr(vk::level::WARNING,
                    "%s Zu viele ungelesene Daten aller Clients, Verbindung zu %s auf <%s> wird "
                    "beendet",
                    name_, e.conn->peer_ip(), e.ident);
            end_and_shut(e);
            return;
        }
        case Ev::TooLarge: {
            log_.warning(
                "%s Request von <%s> zu gross (mehr als %s Bytes), Verbindung wird beendet", name_,
                e.ident, e.buf.max_size());
            dump(ev.bytes);
            // The rest of the oversized message would only be read as garbage.
            end_and_shut(e);
            return;
        }
        default: return;
    }
}

// Ends the client and shuts its socket down, so that nothing more is read.
void Engine::end_and_shut(Entry& e) {
    connection_ended(e);
    py::gil_scoped_release nogil;
    e.conn->shutdown(SHUT_RDWR);
}

void Engine::handle(Event& ev) {
    if (connection_event(ev)) return;
    if (Entry* e = entry_of(ev.conn)) client_event(*e, ev);
}

}  // namespace netloop

namespace {

using namespace netloop;

// ---- the class ----

void connector_init(py::object self, py::object kvqserver, py::object port) {
    py::object thread = vk::imported("threading").attr(VK_NAME("Thread"));
    vk::call_base_init(thread, self);
    vk::connector(self).set_stopsignal(false);
    vk::connector(self).set_kvqserver(kvqserver);
    vk::connector(self).set_server(py::none());
    if (py::isinstance<py::str>(port)) port = py::int_(port);
    vk::connector(self).set_port(port);
    vk::connector(self).set_clients(py::list());
    py::object path = vk::imported("os.path");
    py::object crt =
        path.attr(VK_NAME("join"))(vk::server(kvqserver).mypath(), "certs", "kvqServer36.crt");
    py::object key =
        path.attr(VK_NAME("join"))(vk::server(kvqserver).mypath(), "certs", "kvqServer36.key");
    vk::Logger log(vk::connector(self).log());
    if (!vk::truthy(path.attr(VK_NAME("exists"))(crt)) ||
        !vk::truthy(path.attr(VK_NAME("exists"))(key))) {
        log.warning("Zertifikate nicht gefunden, Server arbeitet ohne SSL-Verschlüsselung");
        vk::server(kvqserver).set_nossl(py::bool_(true));
    } else {
        vk::connector(self).set_context(vk::connector(self).tls_context_class()(crt, key));
    }
    vk::connector(self).set_running(false);
    vk::connector(self).set_starting(true);
    log.tr(vk::level::DEBUG, "gestartet %s", vk::connector(self).name());
}

bool connector_open_socket(py::object self) {
    vk::Logger log(vk::connector(self).log());
    py::object kvqserver = vk::connector(self).kvqserver();
    try {
        bool named = vk::truthy(vk::server(kvqserver).use_servername());
        std::string host =
            named ? py::str(vk::server(kvqserver).server()).cast<std::string>() : std::string();
        py::object port = vk::connector(self).port();
        int p = port.cast<int>();
        std::shared_ptr<Listener> l;
        py::object inherited = vk::connector(self).listen_fd();
        if (!inherited.is_none()) {
            // A server of several processes: the launcher bound the port.
            l = std::make_shared<Listener>(inherited.cast<int>());
        } else {
            py::gil_scoped_release nogil;
            l = std::make_shared<Listener>(host, p, max_backlog());
        }
        vk::connector(self).set_server(py::cast(l));
        // The launcher's socket of several processes is the launcher's event.
        const int level = inherited.is_none() ? vk::level::INFO : vk::level::DEBUG;
        if (named)
            log.log(level, "Velkorn-Server Socket erstellt %s:%s", host, port);
        else
            log.log(level, "Velkorn-Server Socket erstellt 0.0.0.0:%s", port);
        vk::connector(self).set_running(true);
        log.tr(vk::level::DEBUG, "Server Socket geöffnet %s",
               py::str(py::make_tuple(l->local_host(), l->local_port())));
    } catch (const NetError& e) {
        log.tr(vk::level::CRITICAL, "Der Server konnte den Socket nicht öffnen: %s", e.what());
        vk::connector(self).set_running(false);
    } catch (py::error_already_set& err) {
        vk::recover(err);
        log.tr(vk::level::CRITICAL,
               "Der Server konnte den Socket nicht öffnen: unbekannter Fehler");
        vk::connector(self).set_running(false);
    } catch (const std::exception&) {
        log.tr(vk::level::CRITICAL,
               "Der Server konnte den Socket nicht öffnen: unbekannter Fehler");
        vk::connector(self).set_running(false);
    }
    vk::connector(self).set_starting(false);
    return vk::connector(self).running();
}

}  // namespace

py::object init_connector(py::module_ m) {
    py::object thread = vk::imported("threading").attr(VK_NAME("Thread"));
    vk::ClassBuilder b(m, "VelkornSocketConnector", thread);
    b.doc(
        "Provides the server with the socket through which clients reach it and over which it "
        "receives requests.");
    // per-process: the connector's own queue
    b.attr("queue", vk::imported("queue").attr(VK_NAME("Queue"))(0));
    b.attr("log", vk::class_logger("Main.VelkornSocket", vk::level::INHERIT));
    // per-process: guards the session dicts, this process's view of the store's sessions
    b.attr("authlock", vk::imported("threading").attr(VK_NAME("Lock"))());
    // The settings of vk/settings.h; tests and the launcher may change them.
    b.settings();
    // The listening socket of a server of several processes (the launcher's);
    // None: the connector binds its own.
    b.attr("listen_fd", py::none());
    b.attr("dump_folder", py::none());
    b.attr("_tls_context_class", m.attr(VK_NAME("TlsContext")));
    b.def("__init__", &connector_init, py::arg("kvqserver"), py::arg("port"));
    b.def("open_socket", &connector_open_socket);
    b.def("shutdown", [](py::object self) { vk::connector(self).set_stopsignal(true); });
    py::handle mh = m;
    b.def("run", [mh](py::object self) {
        if (!self.attr(VK_NAME("open_socket"))().cast<bool>()) return;
        Engine e(self, mh);
        e.loop();
    });
    return b.finish();
}

}  // namespace kvq
