// The revision-safe copy of documents (reqAuditProof): each document's
// files copied into the revision-safe area of its archive, its paths and
// history written in one transaction; a document that fails leaves its
// files and row as they were, and the next one follows.

#include <unistd.h>

#include <string>
#include <vector>

#include "worker/areas.h"
#include "worker/atomic.h"
#include "worker/containment.h"
#include "core.h"
#include "worker/handler.h"
#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

// Why document `id` is not made revision-safe (a message with its id), or
// null: it loads, the user holds the right in its archive, it does not
// lie in the revision-safe area yet, and its paths lie in the storage.
const char* audit_refusal(const Handler& h, py::handle prof, py::handle doc, py::handle id) {
    vk::doc(doc).set_profile(h.profile);
    py::object loaded =
        vk::proc::load(h.proc(), doc, id, py::make_tuple("base", "paths"), {.logid = h.name});
    if (loaded.is_none() || !vk::truthy(loaded))
        return "Das Dokument [%s] konnte nicht geladen werden.\n";
    py::object rights = vk::proc::read_rights(
        prof, {.db = h.conn, .arcid = vk::doc(doc).arcid(), .user = h.req().userid()});
    if (rights.is_none() || py::len(rights) == 0 || !vk::rights(rights[py::int_(0)]).revsave())
        return "Keine Berechtigung, das Dokument [%s] revisionssicher abzulegen.\n";
    py::object probe = vk::doc(doc).oriloc();
    if (probe.is_none() || !vk::truthy(probe)) probe = vk::doc(doc).docloc();
    if (in_rs_area(prof, probe)) return "Das Dokument [%s] liegt bereits revisionssicher.\n";
    if (!document_paths_allowed(h, doc, "reqAuditProof"))
        return "Der Dateipfad des Dokuments [%s] liegt außerhalb der Ablage.\n";
    return nullptr;
}

// The document's files copied into `folder` (a free name for each), its
// paths changed to the copies; the copies are noted and listed.
void copy_files(const Handler& h, py::handle doc, py::handle folder, const std::string& tail,
                JournalNotes& notes, std::vector<std::string>& copies) {
    for (const char* field : {"oriloc", "docloc"}) {
        py::object old = doc.attr(field);
        if (old.is_none() || !vk::truthy(old)) continue;
        std::string last = last_component(py::str(old).cast<std::string>());
        std::size_t dot = last.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : last.substr(dot);
        py::object target = folder + py::str("/" + last);
        while (vk::truthy(vk::imported("os.path").attr("exists")(expanded(target)))) {
            vk::proc::create_basename(h.proc(), doc);
            target = folder + py::str("/") + py::object(vk::doc(doc).basename()) + py::str(ext);
        }
        const std::string copy = expanded(target);
        notes.add("v", copy, tail);
        copies.push_back(copy);
        vk::imported("shutil").attr("copy")(expanded(old), copy);
        doc.attr(field) = target;
    }
}

// One document's new paths and history in one transaction; its copies are
// noted in the transfer journal until the commit (the next start removes
// them when the row does not name them) and removed when the document
// fails.  The message of a failure, or null.
const char* make_revision_safe(const Handler& h, py::handle doc, py::handle id, py::handle folder) {
    Atomic tx(h);
    const std::string tail =
        "-" + py::str(id).cast<std::string>() + "-" +
        py::str(py::str(h.profile).attr("encode")("utf-8").attr("hex")()).cast<std::string>();
    JournalNotes notes;
    std::vector<std::string> copies;
    auto undo = [&] {
        tx.rollback();
        for (const std::string& f : copies) ::unlink(f.c_str());
    };
    try {
        copy_files(h, doc, folder, tail, notes, copies);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim reqAuditProof %s", h.name, id);
        undo();
        return "Fehler beim revisionssicheren Ablegen des Dokuments [%s].\n";
    }
    const char* unsaved =
        "Die geänderten Pfade konnte nicht in der Datenbank gespeichert werden [%s]";
    py::object ok = vk::proc::write(h.proc(), doc, {.logid = h.name});
    if (ok.is_none() || !vk::truthy(ok)) {
        undo();
        return unsaved;
    }
    py::object e = vk::imported("velkorn_doc").attr("VelkornHistory")();
    vk::history(e).set_gdocid(to_int(id));
    vk::history(e).set_taskid(py::int_(vk::code(vk::Task::stored_audit_proof_again)));
    vk::history(e).set_userid(h.req().userid());
    vk::proc::write_history(h.proc(), {.history = e, .profile = h.profile, .logid = h.name});
    if (!tx.commit()) {
        undo();
        return unsaved;
    }
    return nullptr;
}

}  // namespace

void req_audit_proof(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqAuditProof", h.name);
    py::object prof = h.server().con().attr("connections")[h.profile];
    py::object text = py::str("");
    auto add = [&](const char* fmt, py::handle id) {
        text = text + vk::pformat(vk::tr(fmt), py::make_tuple(id));
    };
    py::object param = h.req().parameter();
    py::list ids = param.is_none() ? py::list() : py::list(vk::split(param, ";"));
    for (py::handle id : ids) {
        py::object doc = vk::imported("velkorn_doc").attr("VelkornDocument")();
        if (const char* refused = audit_refusal(h, prof, doc, id)) {
            add(refused, id);
            continue;
        }
        LockHold hold(h.lock("auditprooflock"));
        py::object folder = vk::proc::create_arcpath(h.proc(), doc, py::bool_(true));
        if (folder.is_none() || !vk::truthy(folder)) {
            add("Es konnte für das Dokument [%s] kein Pfad angelegt werden.\n", id);
            continue;
        }
        if (const char* failed = make_revision_safe(h, doc, id, folder)) add(failed, id);
    }
    if (vk::truthy(text))
        h.send(refusal(text).userid(0).datatype("text"));
    else
        h.send(answer_of("respOK", vk::tr("Dokument revisionssicher abgelegt.")).userid(0));
}

}  // namespace kvq
