// The worker's database links between requests and the outage log (rules in
// dblink.h).
#include "worker/dblink.h"

#include "processes/shared.h"
#include "processes/sharedstore.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace kvq {

namespace {

// The server object's map profile -> reason of the running outage.  Touched
// with the GIL held only.
py::dict outages(py::handle srv) {
    py::object d = vk::server(srv, vk::or_none).db_outages();
    if (d.is_none() || !py::isinstance<py::dict>(d)) {
        d = py::dict();
        vk::server(srv).set_db_outages(d);
    }
    return py::reinterpret_borrow<py::dict>(d);
}

std::string outage_key(py::handle profile) {
    return "outage:" + py::str(profile).cast<std::string>();
}

}  // namespace

py::object no_database_text() { return vk::tr("Keine Verbindung zur Datenbank."); }

bool link_usable(py::handle conn) {
    if (vk::truthy(py::getattr(conn, VK_NAME("invalidated"), py::bool_(false)))) return false;
    py::object alive = py::getattr(conn, VK_NAME("alive"), py::none());
    if (alive.is_none()) return true;
    return vk::truthy(alive());
}

bool lost_link(const py::error_already_set& e, py::handle conn) {
    py::object no = py::getattr(e.value(), VK_NAME("errno"), py::none());
    if (PyLong_Check(no.ptr())) {
        const long code = no.cast<long>();
        // CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR, CR_SERVER_GONE_ERROR,
        // CR_SERVER_LOST, CR_SERVER_LOST_EXTENDED
        if (code == 2002 || code == 2003 || code == 2006 || code == 2013 || code == 2055)
            return true;
    }
    if (!conn || conn.is_none()) return false;
    try {
        return !link_usable(conn);
    } catch (py::error_already_set& e2) {
        vk::recover(e2);
        return true;
    }
}

// With several server processes, the process that notes an outage first
// holds its mark in the store ("outage:" and the profile) until it finds
// the database again: it alone logs the outage and its end, the others
// note both at debug level.  The map's value is the reason and whether
// this process holds the mark.
bool note_outage(py::handle srv, py::handle profile, py::handle reason, py::handle logger) {
    py::dict map = outages(srv);
    vk::Logger log{py::reinterpret_borrow<py::object>(logger)};
    if (map.contains(profile)) {
        log.debug("Datenbank des Profils %s weiterhin nicht erreichbar: %s", profile, reason);
        return false;
    }
    shared::Store* st = store();
    const bool first = !st || st->take(outage_key(profile), 1);
    map[profile] = py::make_tuple(reason, py::bool_(first));
    if (first)
        log.tr(vk::level::ERROR, "Keine Verbindung zur Datenbank des Profils %s: %s", profile,
               reason);
    else
        log.debug("Datenbank des Profils %s nicht erreichbar (schon gemeldet): %s", profile,
                  reason);
    return true;
}

void note_reachable(py::handle srv, py::handle profile, py::handle logger) {
    py::dict map = outages(srv);
    if (!map.contains(profile)) return;
    const bool first = vk::truthy(py::reinterpret_borrow<py::tuple>(map[profile])[1]);
    if (PyDict_DelItem(map.ptr(), profile.ptr()) != 0) PyErr_Clear();
    vk::Logger log{py::reinterpret_borrow<py::object>(logger)};
    if (!first) {
        log.debug("Verbindung zur Datenbank des Profils %s wieder hergestellt", profile);
        return;
    }
    if (shared::Store* st = store()) st->give(outage_key(profile));
    log.tr(vk::level::WARNING, "Verbindung zur Datenbank des Profils %s wieder hergestellt",
           profile);
}

bool in_outage(py::handle srv, py::handle profile) { return outages(srv).contains(profile); }

}  // namespace kvq
