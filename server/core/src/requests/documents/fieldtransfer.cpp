// Index-field values that a document is to carry in another archive (moved,
// linked or duplicated there): written field by field under the requester's
// field rights in that archive, with a history entry per field.
//
// Rules:
// - The column and index table of a field come from the server's own field
//   definition of its id, never from the client's object: the rights are
//   checked for that id, so the value must land in that field's column.
// - Write right: only a field the document has no value for; modify right:
//   any field.
// - A failure of one field is collected as a text; the other fields are
//   still written.
#include <string>

#include "core.h"
#include "worker/requests.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

constexpr long kWrite = 2, kModify = 4;

std::string tr_name(const char* tmpl, py::handle name) {
    return py::str(vk::pformat(vk::tr(tmpl), py::make_tuple(name))).cast<std::string>();
}

// Whether the field `obj` has no value yet in document `gdocid` (a
// writer without the modify right may fill in an empty field only); a
// failed reading notes its error and counts as a value.
bool empty_in_document(Job& j, py::handle obj, py::handle gdocid, std::string& err) {
    try {
        std::string column = py::str(vk::addfield(obj).add()).cast<std::string>();
        std::string table =
            "sys_docidx_" + std::to_string(py::int_(vk::addfield(obj).indextableid()).cast<long>());
        py::dict p;
        p["g"] = gdocid;
        py::object row = j.execute("select " + vk::db::quoted(column) + " from " +
                                       vk::db::quoted(table) + " where gdocid = :g",
                                   p)
                             .attr("fetchone")();
        return row.is_none() || row[py::int_(0)].is_none();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(
            e,
            py::str(vk::tr("%s Fehler bei Abfrage des Zusatzfeldes.")).cast<std::string>().c_str(),
            j.name);
        err += py::str(vk::tr("Fehler bei Abfrage des Zusatzfeldes.")).cast<std::string>();
    }
    return false;
}

// The history of the saved field: the client's own entries when it sent
// some, else the change of its value.
void field_history(Job& j, py::handle obj, py::handle name, const py::list& saveids) {
    py::object proc = j.proc();
    py::object hist = vk::addfield(obj, vk::or_none).history();
    if (!hist.is_none() && vk::truthy(hist)) {
        vk::proc::write_history(
            proc, {.history = hist, .profile = j.profile, .gdocid = saveids, .logid = j.name});
        vk::addfield(obj).set_history(py::list());
    } else {
        py::object h = vk::doc_class("VelkornHistory")();
        vk::history(h).set_userid(j.req().userid());
        py::object old = vk::addfield(obj).oldvalue();
        if (old.is_none()) {
            vk::history(h).set_taskid(py::int_(vk::code(vk::Task::field_set)));
            vk::history(h).set_value1(name);
            vk::history(h).set_value2(vk::addfield(obj).value());
        } else {
            vk::history(h).set_taskid(py::int_(vk::code(vk::Task::field_changed)));
            vk::history(h).set_value1(name);
            vk::history(h).set_value2(old);
            vk::history(h).set_value3(vk::addfield(obj).value());
        }
        vk::proc::write_history(
            proc, {.history = h, .profile = j.profile, .gdocid = saveids, .logid = j.name});
    }
}

py::tuple save_objects(py::object self, py::handle m, py::object arcid, py::object gdocid,
                       py::object error, py::object msg) {
    Job j(self, m);
    j.log.debug("%s save_objects", j.name);
    py::object data = j.req().data();
    if (data.is_none()) return py::make_tuple(error, msg);
    if (!PyList_CheckExact(data.ptr())) {
        py::list one;
        one.append(data);
        data = one;
        vk::req(j.job).set_data(data);
    }
    std::string err = py::str(error).cast<std::string>();
    py::object field_cls = vk::doc_class("VelkornAddfield");
    for (py::handle obj : data) {
        if (!py::isinstance(obj, field_cls) || !vk::addfield(obj).modified()) continue;
        try {
            py::list saveids;
            py::object name = vk::addfield(obj).name();
            long bits = vk::field_right(self.attr("check_addfieldrights")(
                                            vk::addfield(obj).id(), py::arg("arcid") = arcid,
                                            py::arg("gdocid") = gdocid))
                            .rights()
                            .cast<long>();
            // The field's own column and table, by its id.
            py::object def = vk::proc::read_addfield(
                j.prof(), {.db = j.conn, .addid = vk::addfield(obj).id(), .logid = j.name});
            if (def.is_none()) {
                err += tr_name("Das Zusatzfeld %s konnte nicht gespeichert werden.", name);
                continue;
            }
            vk::addfield(obj).set_add(vk::addfield(def).add());
            vk::addfield(obj).set_indextableid(vk::addfield(def).indextableid());
            if (bits & kModify) saveids.append(gdocid);
            if ((bits & kWrite) && empty_in_document(j, obj, gdocid, err) &&
                !saveids.contains(gdocid))
                saveids.append(gdocid);
            if (py::len(saveids) == 0) {
                err += tr_name("Keine Berechtigung auf Zusatzfeld %s.", name);
                continue;
            }
            py::object proc = j.proc();
            if (!vk::truthy(
                    vk::proc::save_addfield(proc, obj, saveids, j.profile, j.req().userid()))) {
                err += tr_name("Das Zusatzfeld %s konnte nicht gespeichert werden.", name);
                continue;
            }
            field_history(j, obj, name, saveids);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.exception(
                e,
                (py::str(vk::tr("%s Es hat einen Fehler beim Speichern der Zusatzfelder gegeben."))
                     .cast<std::string>() +
                 "\n")
                    .c_str(),
                j.name);
            err += py::str(vk::tr("Es hat einen Fehler beim Speichern der Zusatzfelder gegeben."))
                       .cast<std::string>() +
                   "\n";
        }
    }
    return py::make_tuple(py::str(err), msg);
}

}  // namespace

void add_field_transfer(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "save_objects",
        [m](py::object self, py::object arcid, py::object gdocid, py::object error,
            py::object msg) { return save_objects(self, m, arcid, gdocid, error, msg); },
        py::arg("arcid"), py::arg("gdocid"), py::arg("error"), py::arg("msg"));
}

}  // namespace kvq
