// Deletion of documents that are not stored revision-safe: their files, their
// rows in the document tables and one administrator history entry each.
//
// Rules:
// - A document is refused, with a text, when the user lacks the delete
//   right, when it is stored revision-safe (flag, or a location in the
//   profile's revision-safe area, by whole path components), in edit,
//   checked out, on an open resubmission, or when the resubmissions cannot
//   be read; the other documents of the request are still deleted.
// - Once a document passes the checks its deletion runs to the end: every
//   file and every table, each step by itself (no transaction).
// - One answer per request.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "worker/areas.h"
#include "worker/atomic.h"
#include "requests/files/upload.h"
#include "worker/containment.h"
#include "core.h"
#include "worker/requests.h"
#include "auth/writerights.h"
#include "requests/files/storage.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

// The template through the translation function, the id filled in.
std::string tr_id(const char* tmpl, py::handle id) {
    return py::str(vk::pformat(vk::tr(tmpl), py::make_tuple(id))).cast<std::string>();
}

bool in_edit(const Job& j, py::handle gdocid) {
    LockHold hold(j.lock("in_progresslock"));
    py::object table = j.server().in_progress().attr("get")(j.profile, py::dict());
    // The table is keyed by integer ids.
    for (py::handle k : table)
        if (py::int_(py::reinterpret_borrow<py::object>(k)).equal(gdocid)) return true;
    return false;
}

// Count of open resubmissions of the document; -1 when it cannot be read.
long open_resubmissions(const Job& j, py::handle gdocid) {
    py::dict p;
    p["g"] = gdocid;
    try {
        py::object row = j.execute(
                              "select count(*) from sys_timer where gdocid = :g and groupid = 0 "
                              "and (coalesce(status, 0) & 4) = 0",
                              p)
                             .attr("fetchone")();
        return row[py::int_(0)].cast<long>();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(
            e, py::str(vk::tr("%s Fehler beim Abfragen der sys_timer")).cast<std::string>().c_str(),
            j.name);
        return -1;
    }
}

void delete_rows(const Job& j, py::handle gdocid, py::object pobj, bool& success) {
    std::vector<std::string> tables = {"sys_doc", "sys_history", "sys_annotations", "sys_doclink",
                                       "sys_symlink"};
    py::object idx = vk::con(pobj, vk::or_none).sys_docidx();
    if (!idx.is_none())
        for (py::handle key : idx)
            tables.push_back(vk::str_text(py::object(idx[key]).attr("name"), vk::NoneAs::empty));
    for (const auto& t : tables) {
        py::dict p;
        p["g"] = gdocid;
        std::string quoted = "`";
        for (char c : t) quoted += c == '`' ? std::string("``") : std::string(1, c);
        quoted += "`";
        try {
            j.execute("delete from " + quoted + " where gdocid = :g", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.exception(e, "%s Fehler beim Löschen des Dokuments aus der %s", j.name, t);
            success = false;
        }
    }
}

// The document's files, with the error each one's removal reports.
const char* const kKinds[][2] = {
    {"oriloc", "Fehler beim Löschen der Datei (Originaldatei) [%s]\n"},
    {"docloc", "Fehler beim Löschen der Datei (Voransicht) [%s]\n"},
    {"extloc", "Fehler beim Löschen der Datei (Voransichtskopie) [%s]\n"}};

// Why the loaded document `doc` may not be deleted (the template of the
// error, for its id); nullptr when it may.
const char* refusal_of(const Job& j, py::handle doc, py::handle gdocid, py::handle pobj) {
    py::object rights = j.self.attr("check_docrights")(py::arg("gdocid") = gdocid);
    if (!allows(rights, Change::Delete)) return "Keine Berechtigung auf das Dokument [%s]\n";
    if (vk::doc(doc).is_revisionsave()) return "Dokument [%s] liegt revisionssicher.\n";
    if (in_edit(j, gdocid)) return "Dokument [%s] ist in Bearbeitung.\n";
    if (vk::doc(doc).is_checkout()) return "Dokument [%s] ist ausgecheckt.\n";
    long open = open_resubmissions(j, gdocid);
    // Unknown resubmissions keep the document.
    if (open < 0) return "Fehler beim Abfragen der sys_timer [%s]\n";
    if (open > 0) return "Dokument [%s] liegt auf Wiedervorlage.";
    for (const auto& k : kKinds)
        if (in_rs_area(pobj, doc.attr(k[0]))) return "Dokument [%s] liegt revisionssicher.";
    if (!document_paths_allowed(j, doc, "reqDeleteDoc"))
        return "Der Dateipfad des Dokuments [%s] liegt außerhalb der Ablage.\n";
    return nullptr;
}

// The document's rows and the history entry of its deletion, in one
// transaction; false when any of it failed (and nothing was deleted).
bool delete_in_database(const Job& j, py::handle id, py::handle gdocid, py::object pobj) {
    Atomic tx(j);
    bool rows_ok = true;
    delete_rows(j, gdocid, pobj, rows_ok);
    py::object entry = vk::doc_class("VelkornHistory")();
    vk::history(entry).set_gdocid(0);
    vk::history(entry).set_userid(j.req().userid());
    vk::history(entry).set_taskid(py::int_(vk::code(vk::Task::nrs_document_deleted)));
    vk::history(entry).set_value1(id);
    vk::history(entry).set_value2(py::str(j.req().userid()));
    py::object written = vk::proc::write_history(
        j.proc(), {.history = entry, .profile = j.profile, .logid = j.name});
    if (!rows_ok || (!written.is_none() && !vk::truthy(written)) || !tx.commit()) {
        tx.rollback();
        return false;
    }
    return true;
}

// Removes the files of the deleted document; false when one stays.
bool remove_files(const Job& j, py::handle doc, py::handle id, std::string& err) {
    bool removed = true;
    for (const auto& k : kKinds) {
        py::object loc = doc.attr(k[0]);
        if (vk::str_text(loc, vk::NoneAs::empty).empty()) continue;
        std::string path = local_path(loc);
        // By its bytes, as it was stored: a name of any script is removed
        // whatever the interpreter's file-system encoding.
        int failed = 0;
        {
            py::gil_scoped_release nogil;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::unlink(path.c_str()) != 0)
                failed = errno;
        }
        if (failed == 0 || failed == ENOENT) {
            j.log.warning("%s Datei gelöscht %s", j.name, path);
        } else {
            j.log.error("%s Fehler beim Löschen der Datei %s: %s", j.name, path,
                        std::strerror(failed));
            err += tr_id(k[1], id);
            removed = false;
        }
    }
    return removed;
}

// Deletes the document `id` when the requester may; adds why not to `err`.
// False when its deletion failed.
bool delete_one(const Job& j, py::handle id, py::object pobj, std::string& err) {
    py::object gdocid = to_int(id);
    py::object doc = vk::doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(j.profile);
    py::list levels;
    levels.append("base");
    levels.append("paths");
    if (!vk::truthy(vk::proc::load(j.proc(), doc, gdocid, levels, {.logid = j.name}))) {
        j.log.tr(vk::level::ERROR, "%s Dokument [%s] konnte nicht geladen werden", j.name, id);
        // The client learns of it: nothing was deleted for this id.
        err += tr_id("Dokument [%s] konnte nicht geladen werden.\n", id);
        return true;
    }
    if (const char* refused = refusal_of(j, doc, gdocid, pobj)) {
        err += tr_id(refused, id);
        return true;
    }
    // The rows and the history entry go in one transaction, the files
    // only after its commit: a deletion that fails leaves the document
    // whole, and a document is never half gone.
    // Each file is noted until it is gone: after a crash between the
    // commit and the removal, the next start removes a file whose row
    // no longer names it.
    JournalNotes notes;
    const std::string tail =
        "-" + vk::str_text(gdocid, vk::NoneAs::empty) + "-" +
        vk::str_text(py::str(j.profile).attr("encode")("utf-8").attr("hex")(), vk::NoneAs::empty);
    for (const auto& k : kKinds) {
        py::object loc = doc.attr(k[0]);
        if (!vk::str_text(loc, vk::NoneAs::empty).empty()) notes.add("v", local_path(loc), tail);
    }
    if (!delete_in_database(j, id, gdocid, pobj)) {
        err += tr_id("Dokument [%s] konnte nicht gelöscht werden.\n", id);
        return false;
    }
    return remove_files(j, doc, id, err);
}

}  // namespace

void req_delete_doc(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqDeleteDoc");
    py::object pobj = j.prof();
    std::string err;
    bool success = true;
    for (py::handle id : vk::split(j.req().parameter(), ";"))
        if (!delete_one(j, id, pobj, err)) success = false;
    if (success && err.empty())
        j.send(answer_of("respOK", vk::tr("reqDeleteDoc ausgeführt")).userid(0));
    else
        j.send(refusal(py::str(err)).userid(0));
}

}  // namespace kvq
