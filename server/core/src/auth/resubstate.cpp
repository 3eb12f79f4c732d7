// Rebuild of the open-resubmission flag (bit 1 of docstate_0) of every
// document of a profile from the resubmission rows that are not done.
// Reset and setting run in one transaction, so a failure part-way leaves
// the flags as they were.
#include <algorithm>

#include "auth/login_common.h"
#include "core.h"
#include "vk/model.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"

namespace kvq {

namespace {

// Ids named in one statement at most; longer lists take several.
constexpr long kIdsPerStatement = 1000;

void clear_state(py::object self, py::object profile) {
    vk::Logger log(vk::login_thread(self).log());
    py::object name = vk::login_thread(self).name();
    log.log(vk::level::DEBUG, "%s clear_state", name);
    py::object db = vk::login_thread(self).db()[profile];
    py::object tx = db.attr("begin")();
    auto fail = [&](const py::error_already_set& e, const char* msg) {
        try {
            tx.attr("rollback")();
        } catch (py::error_already_set& r) {
            r.discard_as_unraisable("clear_state rollback");
        }
        log.trace_tr(vk::level::ERROR, e, msg, name);
    };
    py::list ids;
    try {
        vk::db::run(db,
                    "update sys_doc set docstate_0 = docstate_0 & ~1 "
                    "where docstate_0 > 0 and (docstate_0 & 1) = 1",
                    py::dict());
        log.log(vk::level::DEBUG, "%s clear_state zurück gesetzt", name);
        for (py::handle row : vk::db::rows(
                 db, "select distinct gdocid from sys_timer where (status & 4) = 0", py::dict()))
            ids.append(py::reinterpret_borrow<py::object>(row)[py::int_(0)]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        fail(e, "%s Fehler beim Zurücksetzen des Status 1");
        return;
    }
    try {
        long n = static_cast<long>(py::len(ids));
        for (long start = 0; start < n; start += kIdsPerStatement) {
            py::dict p;
            const long end = std::min(n, start + kIdsPerStatement);
            std::string in = vk::db::in_list("g", py::object(ids[py::slice(start, end, 1)]), p);
            vk::db::run(
                db, "update sys_doc set docstate_0 = docstate_0 | 1 where gdocid in (" + in + ")",
                p);
        }
        tx.attr("commit")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        fail(e, "%s Fehler beim Aktualisieren des Status 1");
        return;
    }
    if (py::len(ids) > 0) log.tr(vk::level::DEBUG, "%s Status 1 aktualisiert.", name);
}

}  // namespace

void add_resubmission_rebuild(vk::ClassBuilder& b) {
    b.def("clear_state", &clear_state, py::arg("profile"));
}

}  // namespace kvq
