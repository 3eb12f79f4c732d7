// The parts of the resubmission requests (resub.h): resub.cpp the
// resubmissions themselves, wfend.cpp the workflow end files,
// subscriptions.cpp the document subscriptions, absences.cpp the
// absences; and what they share.  Internal to requests/workflow/.
#pragma once

#include <pybind11/pybind11.h>

#include "core.h"
#include "worker/handler.h"
#include "requests/files/upload.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/values.h"
#include "vk/module.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq::resub {

using vk::doc_class;
using vk::trf;

inline bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

inline py::object none() { return py::none(); }

// One history entry of the requesting user; an unset value stays as a new
// entry has it.
inline void history(const Handler& h, py::handle gdocid, vk::Task task, py::object v1,
                    py::object v2 = py::object(), py::object v3 = py::object()) {
    py::object e = doc_class("VelkornHistory")();
    vk::history(e).set_gdocid(gdocid);
    vk::history(e).set_userid(h.req().userid());
    vk::history(e).set_taskid(py::int_(vk::code(task)));
    if (v1) vk::history(e).set_value1(v1);
    if (v2) vk::history(e).set_value2(v2);
    if (v3) vk::history(e).set_value3(v3);
    vk::proc::write_history(h.proc(), {.history = e, .profile = h.profile, .logid = h.name});
}

// Debug dumps name the request's document, 0 without an integer id.
inline py::str dump_file(const Handler& h, const char* stem) {
    py::object g = h.req().gdocid();
    return py::str(std::string(stem) + "_%i.xml").attr("__mod__")(is_int(g) ? g : py::int_(0));
}

// Sends the answer; with the develop flag it is also logged and dumped.
inline void send_answer(const Handler& h, py::handle bytes, const char* stem) {
    if (!h.send(bytes) || !h.develop()) return;
    try {
        h.log.debug("%s %s", h.name, bytes);
        py::object f = vk::imported("builtins").attr("open")(dump_file(h, stem), "wb");
        f.attr("write")(bytes);
        f.attr("close")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                 h.name);
    }
}

inline Answer fields(const char* reqtype) { return Answer(reqtype); }

inline Answer error_fields(py::object data) { return refusal(std::move(data)).userid(0); }

// The workflow end files (wfend.cpp).
bool wfend_text(const Handler& h, py::object wf, bool cancel, py::object& folder, py::bytes& text);
bool publish_wfend(const Handler& h, py::object folder, const TempFile& file);
bool write_wfendfile(py::object self, py::object wf, py::object cancel_obj, py::handle m);
void add_wfend(vk::ClassBuilder& b, py::handle m);

// check_abo (subscriptions.cpp).
void add_subscriptions(vk::ClassBuilder& b, py::handle m);

}  // namespace kvq::resub
