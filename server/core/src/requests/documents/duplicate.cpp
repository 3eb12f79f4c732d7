// Duplicates of documents in the same or another archive: a new document
// with copies of the source's files, its index and state values, full text
// and (on request) annotations, and the index values the client sends.
//
// Rules:
// - The source archive is the loaded document's own: its rights and the
//   same-archive test never come from the archive id the client names
//   (archive ids compared as integers).
// - A failing entry does not stop the others; one answer.  Each entry is
//   all or nothing: its row, values and history in one transaction, its
//   copied files noted in the transfer journal until the commit and removed
//   when the entry fails.
#include <unistd.h>

#include <string>
#include <vector>

#include "worker/atomic.h"
#include "worker/containment.h"
#include "core.h"
#include "worker/requests.h"
#include "requests/files/upload.h"
#include "auth/writerights.h"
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

// The document's file paths that a duplicate copies.
const char* const kFileAttrs[] = {"docloc", "extloc", "oriloc"};

std::string file_of(py::handle doc, const char* attr) {
    py::object v = doc.attr(attr);
    return vk::truthy(v) ? py::str(v).cast<std::string>() : std::string();
}

// Marks every entry of a list or map as modified, so that it is written.
void mark_modified(py::handle items) {
    if (items.is_none()) return;
    py::object values = py::isinstance<py::dict>(items) ? py::object(items.attr("values")())
                                                        : py::reinterpret_borrow<py::object>(items);
    for (py::handle v : values) v.attr("modified") = py::bool_(true);
}

// What one reqDuplicateDoc gathers over its entries.
struct Dup {
    py::object error = py::str("");
    py::list ids;
    bool is_public = false;
    py::list levels;
    py::object doc_cls;
    void append(py::object msg) { error = error + msg; }
};

// The source document `src_id`, loaded, when the requester may duplicate it
// into `target_arc` (`src_rights`: his rights in its own archive); None,
// with the reason noted, when not.
py::object duplicable_source(Job& j, Dup& d, py::handle src_id, py::handle target_arc,
                             py::object& src_rights) {
    py::object doc = d.doc_cls();
    vk::doc(doc).set_profile(j.profile);
    if (!vk::truthy(vk::proc::load(j.proc(), doc, to_int(src_id), d.levels, {.logid = j.name}))) {
        d.append(
            py::str("Das Dokument [%s] konnte nicht geladen werden\n").attr("__mod__")(src_id));
        return py::none();
    }
    // A duplicate shows the source's content: its reader only, also
    // inside one archive.
    if (!may_read_document(j, to_int(src_id))) {
        d.append(
            py::str(vk::tr("Keine Berechtigung auf das Dokument [%s]\n")).attr("__mod__")(src_id));
        return py::none();
    }
    // Its files are copied: only files of the storage.
    if (!document_paths_allowed(j, doc, "reqDuplicateDoc")) {
        d.append(py::str(vk::tr("Der Dateipfad des Dokuments [%s] liegt außerhalb der Ablage.\n"))
                     .attr("__mod__")(src_id));
        return py::none();
    }
    // The document's own archive, not the one the client names.
    py::object src_arc = to_int(vk::doc(doc).arcid());
    src_rights = j.self.attr("check_arcright")(src_arc);
    if (!src_arc.equal(target_arc) && !first_right(src_rights, &vk::view::Rights::move)) {
        d.append(vk::tr("Sie haben kein Verschiebenrecht im Quellarchiv\n"));
        return py::none();
    }
    if (!may_import(j, target_arc)) {
        d.append(vk::tr("Sie haben kein Importrecht im Zielarchiv\n"));
        return py::none();
    }
    return doc;
}

// The loaded document `doc` turned into the new document `made`: its id and
// archive, every field, state field and (public duplicate) annotation
// marked to be written, its full text as text.
void become_duplicate(const Dup& d, py::object doc, py::handle made, py::handle src_rights) {
    py::object new_id = vk::doc(made).gdocid();
    // The id is write-once: released first, so that everything below
    // writes the duplicate, never the source.
    py::delattr(doc, "gdocid");
    vk::doc(doc).set_gdocid(new_id);
    if (!py::object(vk::doc(doc).gdocid()).equal(new_id))
        fail(PyExc_RuntimeError, "Dokument-ID nicht übernommen");
    vk::doc(doc).set_arcid(vk::doc(made).arcid());
    mark_modified(vk::doc(doc).fields());
    mark_modified(vk::doc(doc).statefields());
    if (d.is_public && (first_right(src_rights, &vk::view::Rights::aread) ||
                        first_right(src_rights, &vk::view::Rights::awrite) ||
                        first_right(src_rights, &vk::view::Rights::amodify)))
        mark_modified(vk::doc(doc).annotations());
    py::object fulltext = vk::doc(doc).fulltxt();
    if (vk::truthy(fulltext)) vk::doc(doc).ftx().attr("text") = fulltext;
}

// The history entries of both documents: the duplicate names its source,
// the source its duplicate.
void duplicate_history(Job& j, py::handle new_id, py::handle src_id) {
    auto history = [&](py::object gdocid, vk::Task task, py::handle value) {
        py::object h = vk::doc_class("VelkornHistory")();
        vk::history(h).set_gdocid(gdocid);
        vk::history(h).set_userid(j.req().userid());
        vk::history(h).set_taskid(py::int_(vk::code(task)));
        vk::history(h).set_value1(value);
        vk::proc::write_history(j.proc(), {.history = h, .profile = j.profile, .logid = j.name});
    };
    history(py::reinterpret_borrow<py::object>(new_id), vk::Task::duplicated_from, src_id);
    history(to_int(src_id), vk::Task::duplicated_to, new_id);
}

// One entry "source,…,target archive": the duplicate made, its files
// copied and the rows written in one transaction; all of it undone on a
// failure, which is noted.
void duplicate_entry(Job& j, Dup& d, py::handle entry) {
    // The source archive is the document's own (see above): what the client
    // sends there is not read.
    py::object f = id_fields(entry, 3, 0b101);
    if (f.is_none()) {
        j.log.warning("%s reqDuplicateDoc: ungültiger Eintrag %s", j.name,
                      log_text(py::str(entry)));
        d.append(bad_entry_text(entry, "Dokument-ID, Quellarchiv-ID und Zielarchiv-ID"));
        return;
    }
    py::object src_id = vk::split(entry, ",")[py::int_(0)];
    py::object target_arc = f[py::int_(2)];
    py::object src_rights;
    py::object doc = duplicable_source(j, d, src_id, target_arc, src_rights);
    if (doc.is_none()) return;
    Atomic tx(j);
    py::object made = d.doc_cls();
    vk::doc(made).set_profile(vk::doc(doc).profile());
    if (!vk::truthy(vk::proc::create(j.proc(), made, target_arc))) {
        d.append(vk::tr("Es konnte kein neues Dokument erzeugt werden\n"));
        return;
    }
    py::object new_id = vk::doc(made).gdocid();
    become_duplicate(d, doc, made, src_rights);
    std::vector<std::string> before;
    for (const char* a : kFileAttrs) before.push_back(file_of(doc, a));
    py::tuple copied =
        vk::proc::duplicate_files(j.proc(), j.prof(), doc, d.error, src_rights, src_id);
    d.error = copied[1];
    // The copies belong to a row not yet committed: after a crash the
    // next start removes them when the row is not there.
    const std::string tail =
        "-" + py::str(new_id).cast<std::string>() + "-" +
        py::str(py::str(j.profile).attr("encode")("utf-8").attr("hex")()).cast<std::string>();
    JournalNotes notes;
    std::vector<std::string> copies;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string now = file_of(doc, kFileAttrs[i]);
        if (now.empty() || now == before[i]) continue;
        copies.push_back(expanded(py::str(now)));
        notes.add("p", copies.back(), tail);
    }
    bool written =
        vk::truthy(copied[0]) && vk::truthy(vk::proc::write(j.proc(), doc, {.logid = j.name}));
    if (!written) {
        d.append(py::str("Das duplizierte Dokument [%s] konnte nicht gespeichert werden\n")
                     .attr("__mod__")(new_id));
    } else {
        d.ids.append(py::str(new_id));
        duplicate_history(j, new_id, src_id);
    }
    py::tuple back = j.self.attr("save_objects")(target_arc, new_id, d.error, py::str(""));
    d.error = back[0];
    if (written && tx.commit()) return;
    tx.rollback();
    for (const std::string& f : copies) ::unlink(f.c_str());
    if (written) {
        d.ids.attr("remove")(py::str(new_id));
        d.append(py::str("Das duplizierte Dokument [%s] konnte nicht gespeichert werden\n")
                     .attr("__mod__")(new_id));
    }
}

}  // namespace

void req_duplicate_doc(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqDuplicateDoc", j.name);
    py::object given = id_entries(j.req().parameter());
    Dup d;
    py::list entries = given.is_none() ? py::list() : py::list(given);
    if (entries.contains(py::str("public"))) {
        d.is_public = true;
        entries.attr("remove")("public");
    }
    if (entries.empty()) {
        j.log.warning("%s reqDuplicateDoc ohne Einträge", j.name);
        j.send(answer_of("respDuplicateError", vk::pformat(vk::tr("Fehler beim Duplizieren\n%s"),
                                                           py::make_tuple(no_entries_text()))));
        return;
    }
    for (const char* l : {"base", "paths", "text", "fields", "iev", "links"}) d.levels.append(l);
    d.doc_cls = vk::doc_class("VelkornDocument");
    for (py::handle entry : entries) duplicate_entry(j, d, entry);
    if (vk::truthy(d.error))
        j.send(answer_of("respDuplicateError", vk::pformat(vk::tr("Fehler beim Duplizieren\n%s"),
                                                           py::make_tuple(d.error))));
    else
        j.send(answer_of("respOK", vk::join(";", d.ids)));
}

}  // namespace kvq
