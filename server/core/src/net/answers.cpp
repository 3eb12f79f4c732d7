// The connector's own answers: written on the answer writer's thread, in
// the order of each connection; the general error answer of the loop.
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
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/text.h"

namespace kvq::netloop {

void Engine::answer(Entry& e, const Answer& a) {
    py::object data = create_xml_request_(**a.keywords());
    send_answer(e, data);
}

py::object Engine::count_answer(const std::string& text) {
    auto it = count_answers_.find(text);
    if (it != count_answers_.end()) return it->second;
    py::object data = create_xml_request_(**Answer(k_.respOK).data(py::str(text)).keywords());
    // Only finished bytes are kept; anything else goes its usual way (and
    // fails in the send as it would without the cache).
    if (PyBytes_CheckExact(data.ptr())) {
        // A handful of distinct texts per profile at a time; a long-running
        // server only has to forget the old ones now and then.
        if (count_answers_.size() >= 256) count_answers_.clear();
        count_answers_.emplace(text, data);
    }
    return data;
}

void Engine::send_answer(Entry& e, py::handle data) {
    std::string bytes;
    if (PyBytes_CheckExact(data.ptr())) {
        bytes.assign(PyBytes_AS_STRING(data.ptr()), std::size_t(PyBytes_GET_SIZE(data.ptr())));
    } else {
        py::buffer buf = py::reinterpret_borrow<py::object>(data);
        py::buffer_info bi = buf.request();
        bytes.assign(static_cast<const char*>(bi.ptr), std::size_t(bi.size * bi.itemsize));
    }
    writer_->post(e.conn, std::move(bytes));
}

void Engine::report_failed_sends() {
    for (long n = writer_->take_failed(); n > 0; --n)
        log_.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                name_);
}

void Engine::general_error(const char* what, py::object exc_info, Entry* e) {
    py::object text = what ? py::str(what) : py::str(exc_info[py::int_(1)]);
    // exc_info None logs no trace
    log_.trace_tr(vk::level::ERROR, exc_info,
                  "%s Allgemeiner Fehler im SocketConnector-Mainloop: %s", name_, text);
    if (!exc_info.is_none() && log_.enabled(vk::level::DEBUG)) {
        py::object tb = vk::join(
            "", vk::imported("traceback")
                    .attr(VK_NAME("format_exception"))(exc_info[py::int_(0)], exc_info[py::int_(1)],
                                                       exc_info[py::int_(2)]));
        log_.tr(vk::level::DEBUG, "%s traceback: %s", name_, tb);
    }
    if (!e) return;
    try {
        answer(*e, refusal(vk::tr("Allgemeiner Fehler im SocketConnector-Mainloop.")));
    } catch (py::error_already_set& err) {
        vk::recover(err);
        log_.exception(err, "%s answer failed", name_);
    }
}

}  // namespace kvq::netloop
