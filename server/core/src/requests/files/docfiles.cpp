// A document's files and metadata for the clients: the display copy
// (reqPreview), the non-revision-safe file with its hash (reqIEV), the
// original, the holder's check-out copy or an older revision (reqOri), a
// named file (reqFile) and the metadata at the levels the client names
// (reqDoc).
//
// Rules:
// - the read right and the login are checked before anything is loaded;
//   index and state fields without the user's field read right are removed
//   from the document object that travels with a file and from reqDoc's,
//   and its field text holds the values of the fields he reads only;
// - a named file is served only when it is a stored path of a document the
//   user may read, or lies inside a folder of the server's `file_folders`
//   setting; anything else gets the missing-file answer (nothing tells
//   whether it exists) and a warning;
// - older revisions come from the version-control client (revisions.h);
// - the tables of logged-in users and of documents in edit are read under
//   their locks for the look-up only.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/access.h"
#include "requests/files/annotfiles.h"
#include "worker/areas.h"
#include "worker/containment.h"
#include "requests/files/docanswer.h"
#include "requests/files/docfields.h"
#include "requests/files/download.h"
#include "requests/files/revisions.h"
#include "worker/handler.h"
#include "worker/requests.h"
#include "worker/runner.h"
#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "requests/search/fieldtext.h"
#include "vk/db.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/paths.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {

using vk::doc_class;
py::object ospath() { return vk::imported("os.path"); }
// The level list of `parameter`: a text split at ";" (items as they are), a
// list as it is, anything else "base", "paths".
py::list level_list(py::handle param) {
    py::list out;
    if (py::isinstance<py::str>(param)) {
        for (py::handle p : vk::split(param, ";")) out.append(p);
    } else if (py::isinstance<py::list>(param)) {
        for (py::handle p : param) out.append(p);
    } else {
        out.append("base");
        out.append("paths");
    }
    return out;
}

bool contains_item(py::handle list, const char* word) { return vk::contains(list, py::str(word)); }

py::object fields_archive(const Handler& h);

// The parts of the document row's statement for a load at `levels`, which
// the rights check reads along (see document_rights); none where the
// processing object has no such statement or the load reads more than the
// row (it reads them all inside one snapshot).  At the levels the answer
// from the rows serves, the row brings the archive's field definitions
// along (of the fields archive the request names too): the answer then
// takes one statement.
py::object row_statement(const Handler& h, const py::list& levels) {
    try {
        return vk::proc::row_statement(
            h.proc(), h.profile,
            {.level = levels,
             .definitions = py::bool_(vk::truthy(h.m.attr(VK_NAME("_answer_from_rows")))),
             .fields_arcid = fields_archive(h)});
    } catch (py::error_already_set& e) {
        vk::recover(e);  // the load reads the row itself and reports
        return py::none();
    }
}

// load of the processing object, with the row the rights check read along.
py::object load_document(const Handler& h, py::handle doc, const py::list& levels,
                         const DocRights& checked) {
    if (checked.row.is_none())
        return vk::proc::load(h.proc(), doc, h.req().gdocid(), levels, {.logid = h.name});
    return vk::proc::load(h.proc(), doc, h.req().gdocid(), levels,
                          {.logid = h.name, .row = checked.row});
}

py::object in_progress_of(const Handler& h) {
    LockHold hold(h.lock("in_progresslock"));
    py::object table = h.server().in_progress()[h.profile];
    py::object gdocid = h.req().gdocid();
    if (!vk::contains(table, gdocid)) return py::none();
    return table[gdocid];
}

// Whether a field's access entries let one of `users` read it: of its
// entries those apply that name one of `users` (a user entry) or, with user
// 0, one of `groups` (a group entry; the default entry of user and group 0
// when `groups` is [0]); one of them must grant read.
bool may_read(py::handle f, py::handle users, py::handle groups) {
    const py::int_ nobody(0);
    // both kinds of field carry their access entries under one name
    py::object rights = py::getattr(f, VK_NAME("rights"), py::none());
    if (rights.is_none()) return false;
    for (py::handle r : rights) {
        py::object uid = r.attr(VK_NAME("userid")), gid = r.attr(VK_NAME("groupid"));
        const bool applies = (!uid.is_none() && !uid.equal(nobody)) ? vk::contains(users, uid)
                                                                    : vk::contains(groups, gid);
        if (applies && vk::field_right(r).may_read()) return true;
    }
    return false;
}

// Removes the fields that the user may not read (see may_read), and those
// that only the entries of an archive outside `scope` let him read.
void filter_fields(py::object table, py::handle users, py::handle groups, const char* key,
                   bool empty_items, const FieldScope& scope, bool states) {
    py::list snapshot = py::list(table.attr(VK_NAME("values"))());
    for (py::handle f : snapshot) {
        if (empty_items) vk::addfield(f).set_items(py::list());
        if (!may_read(f, users, groups) || !scope.reads(f, states))
            table.attr(VK_NAME("pop"))(f.attr(key), py::none());
    }
}

// The fields archive a request names, as a number (see client_archive).
py::object fields_archive(const Handler& h) { return client_archive(h.req().fields_arcid()); }

// The bits of the state words that state fields own, by column: from the
// rights check's "column:mask" list, or read when it did not bring one.
std::map<long, long long> owned_state_bits(const Handler& h, py::handle known) {
    std::map<long, long long> owned;
    if (known && PyUnicode_Check(known.ptr())) {
        const std::string text = py::str(known).cast<std::string>();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find(',', at);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(at, end - at);
            const std::size_t colon = item.find(':');
            owned[std::stol(item.substr(0, colon))] |= std::stoll(item.substr(colon + 1));
            at = end + 1;
        }
        return owned;
    }
    py::object rows =
        vk::db::rows(h.conn,
                     "select indexcolumnid, bitmask from sys_statefields where bitmask <> 0 "
                     "and not find_in_set('deleted', coalesce(flags, ''))",
                     py::dict());
    for (py::handle r : rows) {
        const long column = py::int_(r[py::int_(0)]).cast<long>();
        owned[column] |= py::int_(r[py::int_(1)]).cast<long long>();
    }
    return owned;
}

// The state words keep the bits of `kept` (those of the state fields he
// may read) and the bits no state field owns; the bits of every other state
// field are cleared.
void mask_words(const Handler& h, py::handle words, std::map<long, long long>& kept,
                py::handle known) {
    for (auto& [column, bits] : owned_state_bits(h, known)) {
        const long long clear = bits & ~kept[column];
        py::int_ key(column);
        if (!clear || !words.contains(key)) continue;
        py::object v = words[key];
        if (!v.is_none()) words[key] = v & py::int_(~clear);
    }
}

// The document's state words keep the bits of the state fields he may read
// (those left in `statefields`), see mask_words.
void mask_state_words(const Handler& h, py::object doc, py::handle known) {
    py::object words = vk::doc(doc, vk::or_none).states();
    if (words.is_none() || !PyDict_Check(words.ptr()) || py::len(words) == 0) return;
    std::map<long, long long> kept;
    for (py::handle f : vk::doc(doc).statefields().attr(VK_NAME("values"))()) {
        const vk::view::Statefield field = vk::statefield(f, vk::or_none);
        py::object mask = field.bitmask(), column = field.indexcolumnid();
        if (!mask.is_none() && !column.is_none())
            kept[column.cast<long>()] |= mask.cast<long long>();
    }
    mask_words(h, words, kept, known);
}

// Whose field rights count for the user: his own entries, those of the
// users he substitutes today, the resubmission recipient's, and their
// groups'.  The substitutes are those the rights check has just found
// (`known`, read again when it did not tell).
std::pair<py::list, py::list> readers(const Handler& h, py::handle prof, const DocRights& checked) {
    py::object rights = checked.rights;
    const py::list& known = checked.users;
    py::list users;
    if (py::len(known) > 0) {
        users = py::list(known);
    } else {
        py::object got = vk::proc::get_holidaylist(
            prof, {.db = h.conn, .user = h.req().userid(), .logid = h.name});
        if (!got.is_none())
            for (py::handle u : got) users.append(u);
    }
    py::list groups;
    if (py::len(users) > 1) {
        py::object g =
            vk::proc::resolve_membership(prof, {.db = h.conn, .userid = users, .logid = h.name});
        if (!g.is_none())
            for (py::handle x : g) groups.append(x);
    } else {
        for (py::handle x : rights.attr(VK_NAME("grouplist"))) groups.append(x);
    }
    if (py::len(groups) == 0) groups.append(0);
    py::object resub = h.req().resubuser();
    if (vk::truthy(resub)) users.append(resub);
    return {users, groups};
}

// The field text of a loaded document made of the fields he may read in
// its archive, where he does not read them all (see fieldtext.h).
void readable_field_text(const Handler& h, py::handle prof, py::handle doc, py::handle users,
                         py::handle groups) {
    const vk::view::Document d = vk::doc(doc, vk::or_none);
    if (!vk::truthy(d.fieldtxt())) return;
    py::object arcid = vk::int_or_none(d.arcid()), gdocid = vk::int_or_none(d.gdocid());
    if (arcid.is_none() || gdocid.is_none()) {
        d.set_fieldtxt(py::str(""));  // nothing tells which fields are his
        return;
    }
    const long arc = arcid.cast<long>();
    FieldTextRights rights = read_field_text_rights(h.conn, {arc}, users, groups);
    if (rights.whole(arc)) return;
    auto texts = readable_field_texts(h.conn, prof, {{gdocid.cast<long>(), arc}}, rights);
    d.set_fieldtxt(texts.begin()->second);
}

}  // namespace

// Index and state fields the user may read (see readers).  The item lists
// of index fields go with a document that travels with a file (`with_items`
// false).
void visible_fields(const Handler& h, py::handle prof, py::object doc, const DocRights& checked,
                    bool with_items) {
    auto [users, groups] = readers(h, prof, checked);
    const vk::view::Document d = vk::doc(doc, vk::or_none);
    const FieldScope scope = field_scope(h.self, h.req().gdocid(), d.arcid(), d.fields_arcid(),
                                         d.symlinks(), users, groups, true);
    filter_fields(vk::doc(doc).fields(), users, groups, "add", !with_items, scope, false);
    filter_fields(vk::doc(doc).statefields(), users, groups, "name", false, scope, true);
    mask_state_words(h, doc, checked.state_masks);
    readable_field_text(h, prof, doc, users, groups);
}

namespace {

// ------------------------------------------------------------------ check-out copy

// The holder's copy in the check-out folder, made or refreshed from the
// archived original; empty when the folder or the copy failed.
std::string checkout_copy(const Handler& h, py::object doc, py::object filepath) {
    std::string folder = checkout_folder(h);
    py::object os = vk::imported("os");
    if (!vk::truthy(ospath().attr(VK_NAME("isdir"))(folder))) {
        try {
            os.attr(VK_NAME("makedirs"))(folder);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            h.log.trace_tr(vk::level::ERROR, e, "%s Konnte Verzeichnis %s nicht anlegen", h.name,
                           folder);
            return "";
        }
    }
    std::string copy = folder + "/" + checkout_name(h, doc);
    std::string original = local_path(filepath);
    if (!local_allowed(h, original, kStorage, "reqOri")) return "";
    try {
        bool write = true;
        if (vk::truthy(ospath().attr(VK_NAME("exists"))(copy))) {
            write = ospath().attr(VK_NAME("getmtime"))(original) >
                    ospath().attr(VK_NAME("getmtime"))(copy);
        }
        if (write) vk::imported("shutil").attr(VK_NAME("copyfile"))(original, copy);
        set_copy_mark(h);
    } catch (py::error_already_set& e) {
        // An original that cannot be examined while the copy exists is no
        // copy failure: it leaves the request.
        vk::recover(e);
        if (vk::truthy(ospath().attr(VK_NAME("exists"))(copy)) &&
            !vk::truthy(ospath().attr(VK_NAME("exists"))(original)))
            throw;
        h.log.trace_tr(vk::level::ERROR, e,
                       "%s Konnte Datei %s  nicht ins Verzeichnis %s nicht kopieren", h.name,
                       original, folder);
        return "";
    }
    return copy;
}

// ------------------------------------------------------------------ file requests

bool send_kw(const Handler& h, const Answer& a) {
    return send_answer(h.self, h.req().sock(), h.answer(a));
}

// The rights check of a file request; false when it was answered (not
// logged in, no read right).
bool file_rights(const Handler& h, const py::list& levels, DocRights& checked) {
    // As for a load: the documents in edit and the document row come with
    // the rights check.
    checked = document_rights(h.self, py::none(), py::none(), inedit_from_timer(h.self),
                              row_statement(h, levels));
    if (!logged_in(h).known || !vk::rights(checked.rights).may_read()) {
        send_kw(h, doc_answer(h, ErrorAnswer::denied)
                       .data(vk::tr("Keine Berechtigung auf das Dokument.")));
        return false;
    }
    return true;
}

// The document of a file request (see file_rights), loaded with what
// travels with its file (the holder of the edit, the documents in edit, the
// private annotations for "iev", the rights and only the fields he may
// read); none when the request was answered (the load failed).
py::object document_for_file(const Handler& h, py::handle prof, const py::list& levels,
                             const DocRights& checked) {
    py::object rights = checked.rights;
    py::object doc = doc_class(VK_NAME("VelkornDocument"))();
    const vk::view::Document d = vk::doc(doc);
    d.set_profile(h.profile);
    py::object arcid = fields_archive(h);
    if (!arcid.is_none()) d.set_fields_arcid(arcid);
    py::object ok = load_document(h, doc, levels, checked);
    if (ok.is_none() || !vk::truthy(ok)) {
        send_kw(h, doc_answer(h, ErrorAnswer::doc_error));
        return py::none();
    }
    h.log.tr(vk::level::DEBUG, "%s Dokument geladen [%s]", h.name, h.req().gdocid());
    py::object holder = in_progress_of(h);
    if (!holder.is_none()) d.set_in_progress(holder);
    d.set_in_editmode(checked.in_edit ? checked.in_edit
                                      : py::object(h.self.attr(VK_NAME("get_inedit"))()));
    if (contains_item(levels, "iev")) h.self.attr(VK_NAME("add_private_annotations"))(doc, rights);
    d.set_rights(rights.attr(VK_NAME("rights")));
    visible_fields(h, prof, doc, checked);
    return doc;
}

// The file a request names, chosen for its type; `done` when the request
// was answered on the way (a refused path, a revision that could not be had).
struct FileChoice {
    py::object filepath = py::none(), filehash = py::none();
    bool dontcache = false;
    bool done = false;
    Revision fetched;
    OpenedFile opened;  // the file checked, when it could be opened for it
};

// The display file of reqPreview.
void choose_preview(py::handle doc, FileChoice& f) {
    const vk::view::Document d = vk::doc(doc);
    py::object ext = d.extloc();
    f.filepath = !vk::truthy(ext) ? py::object(d.docloc()) : ext;
}

// The non-revision-safe file of reqIEV, with its hash; false when the
// path was refused (and answered).
bool choose_iev(const Handler& h, py::handle doc, FileChoice& f) {
    const vk::view::Document d = vk::doc(doc);
    py::object ext = d.extloc();
    f.filepath = !vk::truthy(ext) ? h.self.attr(VK_NAME("create_nrs_filepath"))(d.docloc()) : ext;
    if (vk::truthy(f.filepath) && !stored_allowed(h, f.filepath, kStorage, "reqIEV")) {
        send_answer(h.self, h.req().sock(), missing_file_answer(h.m, doc));
        return false;
    }
    f.filehash = h.self.attr(VK_NAME("get_filehash"))(f.filepath);
    return true;
}

// The original of reqOri: the current one (the holder's check-out copy for
// him), or an older revision fetched from version control.
void choose_original(const Handler& h, py::handle prof, py::object doc, const py::list& levels,
                     FileChoice& f) {
    f.dontcache = true;
    long long revision = 0;
    py::object rev_obj = h.req().revision();
    const bool current = rev_obj.is_none() || (revision_number(rev_obj, revision) && revision == 0);
    const vk::view::Document d = vk::doc(doc);
    if (!current) {
        // Without version control no older revision can be had: the
        // version error, never the current original in its place.
        f.fetched = fetch_revision_of(h, prof, doc);
        if (f.fetched.outcome == Revision::Retrieved) {
            f.filepath = py::str(f.fetched.path);
            return;
        }
        py::object answer =
            h.answer(doc_answer(h, ErrorAnswer::error)
                         .datatype("text")
                         .data(vk::tr(vk::pformat(
                             py::str("Version %s des Dokuments konnte nicht geöffnet werden"),
                             py::make_tuple(h.req().version())))));
        h.log.warning("%s response: %s", h.name, answer);
        send_answer(h.self, h.req().sock(), answer);
        f.done = true;
        return;
    }
    f.filepath = d.oriloc();
    if (!vk::truthy(f.filepath)) return;
    if (contains_item(levels, "checkout")) vk::proc::checkout(h.proc(), doc, h.req().userid());
    if (d.is_checkout() && py::object(d.checkout_userid()).equal(h.req().userid())) {
        std::string copy = checkout_copy(h, doc, f.filepath);
        f.filepath = copy.empty() ? py::object(py::none()) : py::object(py::str(copy));
    }
}

// Whether the chosen path may go out; else the request is answered here.
bool file_may_go(const Handler& h, py::handle doc, FileChoice& f, const std::string& type) {
    if (!vk::truthy(f.filepath)) {
        py::object answer = h.answer(refusal()
                                         .datatype("VelkornDocument")
                                         .data(doc)
                                         .errortext(vk::tr("Keinen Dateipfad gefunden")));
        h.log.warning("%s response: %s", h.name, answer);
        send_answer(h.self, h.req().sock(), answer);
        return false;
    }
    // Stored rows are no proof: only files of the storage, the holder's
    // check-out copy and a fetched revision go out; the file checked is the
    // file sent.
    if (!open_stored_allowed(h, f.filepath, kStorage | kCheckout | kTemp, type.c_str(), f.opened)) {
        send_answer(h.self, h.req().sock(), missing_file_answer(h.m, doc));
        return false;
    }
    return true;
}

// The file to the client; a file that went out whole is audited as read,
// and a fetched revision's folder goes.
void deliver(const Handler& h, py::object doc, FileChoice& f, py::handle rights,
             const std::string* written = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const bool sent = f.opened.fd >= 0
                          ? send_opened_file(h.self, doc, f.filepath, std::move(f.opened),
                                             f.filehash, f.dontcache, h.m, written)
                          : h.self
                                .attr(VK_NAME("send_file_to_client"))(doc, f.filepath, f.filehash,
                                                                      py::bool_(f.dontcache))
                                .is(py::handle(Py_True));
    if (!sent) {
        h.log.tr(vk::level::DEBUG, "%s Senden fehlgeschlagen oder abgebrochen", h.name);
        return;
    }
    h.self.attr(VK_NAME("check_logread"))(rights);
    if (h.log.enabled(vk::level::DEBUG))
        h.log.tr(vk::level::DEBUG, "%s Daten wurden erfolgreich versendet in %f", h.name,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (f.fetched.outcome != Revision::Retrieved) return;
    try {
        vk::imported("shutil").attr(VK_NAME("rmtree"))(f.fetched.folder);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Konnte SVN Datei nicht löschen %s", h.name,
                       f.fetched.path);
    }
}

bool original_from_rows(const Handler& h, const py::list& levels, const DocRights& checked);

void send_file(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s send_file", h.name);
    std::string type = py::str(h.req().reqtype()).cast<std::string>();
    if (type != "reqPreview" && type != "reqIEV" && type != "reqOri") return;
    py::object prof = h.server().con().attr(VK_NAME("connections"))[h.profile];
    py::list levels = level_list(h.req().parameter());
    DocRights checked;
    if (!file_rights(h, levels, checked)) return;
    if (type == "reqOri" && original_from_rows(h, levels, checked)) {
        h.log.tr(vk::level::DEBUG, "%s Request fertig verarbeitet", h.name);
        return;
    }
    py::object doc = document_for_file(h, prof, levels, checked);
    if (doc.is_none()) return;
    FileChoice f;
    if (type == "reqPreview") {
        choose_preview(doc, f);
    } else if (type == "reqIEV") {
        if (!choose_iev(h, doc, f)) return;  // a refused path is answered
    } else {
        choose_original(h, prof, doc, levels, f);
    }
    if (!f.done && file_may_go(h, doc, f, type)) deliver(h, doc, f, checked.rights);
    h.log.tr(vk::level::DEBUG, "%s Request fertig verarbeitet", h.name);
}

// ------------------------------------------------------------------ named files

// The folders of the `file_folders` setting (";"-separated), resolved.
std::vector<std::string> file_folders(const Handler& h) {
    std::vector<std::string> out;
    py::object v = vk::setting(h.srv, vk::settings::file_folders);
    if (!vk::truthy(v)) return out;
    py::object items = py::isinstance<py::str>(v) ? vk::split(v, ";") : v;
    for (py::handle f : items) {
        std::string s = py::str(f).attr(VK_NAME("strip"))().cast<std::string>();
        if (s.empty()) continue;
        out.push_back(
            py::str(ospath().attr(VK_NAME("realpath"))(expanded(py::str(s)))).cast<std::string>());
    }
    return out;
}

bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Whether the file `name` of a shared folder may go out. The name is the
// client's own text, so nothing is opened before its resolution lies in a
// folder; the file is then opened and held in `out` where it is a regular
// file whose opened name still lies there (a path swapped in between is
// refused), else it goes by the resolution as before.
bool in_file_folders(const std::vector<std::string>& folders, py::handle name, OpenedFile& out) {
    const std::string text = expanded(name);
    std::string real = py::str(ospath().attr(VK_NAME("realpath"))(text)).cast<std::string>();
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return inside(real, f); }))
        return false;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        open_regular(text, out, err);
    }
    if (out.fd < 0) return true;
    for (const std::string& f : folders)
        if (inside(out.name, f)) return true;
    out.close();
    return false;
}

// Whether `name` (as sent) may be served to the requesting user; `out`
// holds the file checked when it could be opened for the check.
bool may_serve(const Handler& h, py::handle name, OpenedFile& out) {
    if (!py::isinstance<py::str>(name) || !vk::truthy(name)) return false;
    if (!logged_in(h).known) return false;
    py::dict p;
    p["p"] = name;
    py::object rows = h.execute(
        "select gdocid from sys_doc where docloc = :p or extloc = :p or oriloc = :p or srcloc = :p",
        p);
    for (py::handle row : rows.attr(VK_NAME("fetchall"))())
        if (vk::rights(
                h.self.attr(VK_NAME("check_docrights"))(py::arg("gdocid") = row[py::int_(0)]))
                .may_read())
            return open_stored_allowed(h, name, kStorage, "reqFile", out);
    std::vector<std::string> folders = file_folders(h);
    if (folders.empty()) return false;
    return in_file_folders(folders, name, out);
}

}  // namespace

void req_file(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqFile", h.name);
    py::object name = h.req().filename();
    py::object doc = doc_class(VK_NAME("VelkornDocument"))();
    vk::doc(doc).set_gdocid(-1);
    vk::req(h.job).set_gdocid(-1);
    OpenedFile file;
    if (!may_serve(h, name, file)) {
        h.log.warning(
            "%s reqFile: Datei %s wird nicht ausgeliefert (kein Dokumentpfad, keine freigegebene "
            "Ablage)",
            h.name, vk::imported("builtins").attr(VK_NAME("ascii"))(name));
        send_answer(self, h.req().sock(), missing_file_answer(m, doc));
        return;
    }
    if (file.fd >= 0)
        send_opened_file(self, doc, name, std::move(file), py::none(), false, m);
    else
        self.attr(VK_NAME("send_file_to_client"))(doc, name, py::none());
}

namespace {

// ------------------------------------------------------------------ metadata

// Whether the levels are "base" alone or with "paths" and "no_items" (the
// default: "base" and "paths"), with a known gdocid and archive of the
// fields, which the answer from the rows serves.
bool rows_serve(const Handler& h, py::handle m, py::handle param, const py::list& levels,
                py::handle fields_arcid) {
    if (!vk::truthy(m.attr(VK_NAME("_answer_from_rows")))) return false;
    if (!param.is_none() && !py::isinstance<py::str>(param) && !py::isinstance<py::list>(param))
        return false;
    bool base = false;
    for (py::handle l : levels) {
        if (!PyUnicode_Check(l.ptr())) return false;
        const std::string_view w = py::str(l).cast<std::string_view>();
        base |= w == "base";
        if (w != "base" && w != "paths" && w != "no_items") return false;
    }
    return base && PyLong_CheckExact(h.req().gdocid().ptr()) &&
           (!vk::truthy(fields_arcid) || PyLong_CheckExact(fields_arcid.ptr()));
}

// The document of a load at `levels` (see rows_serve) from the row the
// rights check read along, with everything the object path does to its
// document: reqDoc's (see req_doc) with `count_pages`, else that of a
// document that travels with its file (see document_for_file, which loads
// the fields with their items and then empties them: `levels` must have
// "no_items").  False where the object path must answer.
bool document_from_rows(const Handler& h, const DocRights& checked, const py::list& levels,
                        py::handle fields_arcid, bool count_pages, RowDoc& doc) {
    py::object got =
        vk::proc::answer_values(h.proc(), h.profile, checked.row, h.req().gdocid(), levels,
                                {.fields_arcid = fields_arcid, .logid = h.name});
    if (got.is_none()) return false;
    doc.values = got[py::int_(0)];
    doc.kept = vk::truthy(got[py::int_(2)]);
    py::dict& v = doc.values;
    v[VK_NAME("_VelkornBaseObject__gdocid")] = h.req().gdocid();
    v[VK_NAME("profile")] = h.profile;
    if (vk::truthy(fields_arcid)) v[VK_NAME("fields_arcid")] = fields_arcid;
    v[VK_NAME("rights")] = vk::rights(checked.rights).rights();
    auto [users, groups] =
        readers(h, h.server().con().attr(VK_NAME("connections"))[h.profile], checked);
    const FieldScope scope = field_scope(
        h.self, h.req().gdocid(), v.attr(VK_NAME("get"))(vk::mangle("VelkornBaseObject", "arcid")),
        fields_arcid, v.attr(VK_NAME("get"))("symlinks"), users, groups, false);
    for (auto [key, field] : py::reinterpret_borrow<py::dict>(got[py::int_(1)]))
        if (may_read(field, users, groups) && scope.reads(field, false))
            doc.fields.emplace_back(py::reinterpret_borrow<py::object>(key),
                                    py::reinterpret_borrow<py::object>(field));
    std::map<long, long long> none_kept;  // no state fields at these levels
    py::object words = v[VK_NAME("states")];
    if (py::len(words) > 0) mask_words(h, words, none_kept, checked.state_masks);
    v[VK_NAME("in_editmode")] =
        checked.in_edit ? checked.in_edit : py::object(h.self.attr(VK_NAME("get_inedit"))());
    if (count_pages && !vk::truthy(v[VK_NAME("pages")])) {
        // from the row's paths, whatever the levels (as the object path reads them)
        py::dict paths = got[py::int_(3)];
        py::object ext = paths[VK_NAME("extloc")];
        py::object loc = !vk::truthy(ext) ? py::object(paths[VK_NAME("docloc")]) : ext;
        if (!vk::truthy(loc)) return false;  // the object path reads the row again
        const std::string file = local_path(loc);
        v[VK_NAME("pages")] = !file.empty() && local_allowed(h, file, kStorage, "reqDoc")
                                  ? file_pages(h.self, file)
                                  : py::object(py::int_(1));
    }
    py::object holder = in_progress_of(h);
    if (!holder.is_none()) v[VK_NAME("in_progress")] = holder;
    return true;
}

// reqOri's current original, its header's document written from the rows
// (see document_from_rows), where they give all it takes: not in develop
// mode, the levels "base" and "paths" (with "no_items" at most), the current
// revision, an original of the storage that is there, not empty and not the
// holder's check-out copy.  False when nothing was sent: the object path
// answers (and tells what is missing or refused).
bool original_from_rows(const Handler& h, const py::list& levels, const DocRights& checked) {
    py::object arcid = fields_archive(h);
    if (h.develop() || !contains_item(levels, "paths") ||
        !rows_serve(h, h.m, h.req().parameter(), levels, arcid))
        return false;
    long long revision = 0;
    py::object rev = h.req().revision();
    if (!rev.is_none() && !(revision_number(rev, revision) && revision == 0)) return false;
    py::list loaded(levels);
    if (!contains_item(levels, "no_items")) loaded.append("no_items");
    RowDoc doc;
    std::optional<std::string> written;
    try {
        if (!document_from_rows(h, checked, loaded, arcid, false, doc)) return false;
        written = row_document(h.m, doc);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "%s reqOri: Dokument aus den Zeilen nicht geschrieben", h.name);
        return false;
    }
    FileChoice f;
    f.dontcache = true;
    f.filepath = doc.values.attr(VK_NAME("get"))("oriloc");
    if (!written || !vk::truthy(f.filepath) || !PyUnicode_CheckExact(f.filepath.ptr()) ||
        !leaves_place(py::str(f.filepath).cast<std::string_view>()))
        return false;
    if (vk::truthy(doc.values.attr(VK_NAME("get"))("_VelkornDocument__is_checkout")) &&
        py::object(doc.values.attr(VK_NAME("get"))("checkout_userid")).equal(h.req().userid()))
        return false;
    // A refusal is the object path's to log and answer, as it checks the
    // same path.
    if (!open_stored_allowed(h, f.filepath, kStorage | kCheckout | kTemp, "reqOri", f.opened,
                             Refusal::quiet) ||
        f.opened.fd < 0 || f.opened.st.st_size == 0)
        return false;
    deliver(h, py::none(), f, checked.rights, &*written);
    return true;
}

// reqDoc's answer from the rows (see document_from_rows): its bytes, or
// None where the object path must answer.
py::object answer_from_rows(const Handler& h, py::handle m, const DocRights& checked,
                            const py::list& levels, py::handle fields_arcid) {
    RowDoc doc;
    if (!document_from_rows(h, checked, levels, fields_arcid, true, doc)) return py::none();
    return row_answer(m, h.req().gdocid(), doc);
}

// reqDoc's rights check, which also brings the documents in edit where
// get_inedit would read them from the database, and the document row the
// load reads (a statement less for each); false when the request was
// answered (not logged in, no read right).
bool doc_rights(const Handler& h, const py::list& levels, DocRights& checked) {
    checked = document_rights(h.self, py::none(), py::none(), inedit_from_timer(h.self),
                              row_statement(h, levels));
    if (logged_in(h).known && vk::rights(checked.rights).may_read()) return true;
    send_kw(h, doc_answer(h, ErrorAnswer::denied));
    return false;
}

// reqDoc answered from the rows where they serve its levels (see
// rows_serve); false when the object path must answer.
bool sent_from_rows(const Handler& h, py::handle param, const py::list& levels,
                    const DocRights& checked) {
    py::object arcid = fields_archive(h);
    if (!rows_serve(h, h.m, param, levels, arcid)) return false;
    py::object answer = py::none();
    try {
        answer = answer_from_rows(h, h.m, checked, levels, arcid);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "%s reqDoc: Antwort aus den Zeilen nicht geschrieben", h.name);
    }
    if (answer.is_none()) return false;
    h.log.tr(vk::level::DEBUG, "%s reqdoc sende xml", h.name);
    send_answer(h.self, h.req().sock(), answer);
    return true;
}

// reqDoc's document loaded at `levels` with what travels with it: the
// private annotations for "iev", the rights, only the fields he may read
// (their item lists do travel, for those he may) and the documents in edit.
// None when the request was answered (the load failed); a parameter that is
// neither a text nor a list raises TypeError.
py::object loaded_document(const Handler& h, py::handle param, const py::list& levels,
                           const DocRights& checked) {
    py::object doc = doc_class(VK_NAME("VelkornDocument"))();
    const vk::view::Document d = vk::doc(doc);
    d.set_profile(h.profile);
    py::object arcid = fields_archive(h);
    if (!arcid.is_none()) d.set_fields_arcid(arcid);
    if (!param.is_none() && !py::isinstance<py::str>(param) && !py::isinstance<py::list>(param))
        vk::raise_with(PyExc_TypeError, "reqDoc: parameter is neither a text nor a list");
    if (h.log.enabled(vk::level::DEBUG))
        h.log.debug("%s reqdoc params %s", h.name, py::str(py::handle(levels)));
    py::object ok = load_document(h, doc, levels, checked);
    if (ok.is_none() || !vk::truthy(ok)) {
        send_kw(h, doc_answer(h, ErrorAnswer::doc_error));
        return py::none();
    }
    if (!param.is_none() && has_token(param, "iev"))
        h.self.attr(VK_NAME("add_private_annotations"))(doc, checked.rights);
    d.set_rights(vk::rights(checked.rights).rights());
    visible_fields(h, h.server().con().attr(VK_NAME("connections"))[h.profile], doc, checked, true);
    d.set_in_editmode(checked.in_edit ? checked.in_edit
                                      : py::object(h.self.attr(VK_NAME("get_inedit"))()));
    return doc;
}

// The path of the document's file: the non-revision-safe file, else the
// display copy.
py::object file_location(const vk::view::Document& d) {
    py::object ext = d.extloc();
    return !vk::truthy(ext) ? py::object(d.docloc()) : ext;
}

// The page count, where the document has none, from its file, whatever the
// levels asked for: without "paths" the document carries no path, so it is
// read for the count.  1 where the file cannot be counted or may not be read.
void count_pages(const Handler& h, py::handle doc) {
    const vk::view::Document d = vk::doc(doc);
    if (h.log.enabled(vk::level::DEBUG)) {
        py::object loc = file_location(d);
        h.log.debug("%s reqdoc filepath %s", h.name,
                    vk::expandvars(loc.is_none() ? py::str("") : py::str(loc)));
        h.log.debug("%s reqdoc doc.extloc %s", h.name, d.extloc());
        h.log.debug("%s reqdoc doc.docloc %s", h.name, d.docloc());
    }
    py::object pages = d.pages();
    if (!pages.is_none() && vk::truthy(pages)) return;
    py::object counted = py::reinterpret_borrow<py::object>(doc);
    if (!vk::truthy(d.docloc()) && !vk::truthy(d.extloc())) {
        counted = doc_class(VK_NAME("VelkornDocument"))();
        vk::doc(counted).set_profile(h.profile);
        py::list both;
        both.append("base");
        both.append("paths");
        if (!vk::truthy(
                vk::proc::load(h.proc(), counted, h.req().gdocid(), both, {.logid = h.name})))
            counted = py::reinterpret_borrow<py::object>(doc);
    }
    py::object loc = file_location(vk::doc(counted));
    const std::string file = loc.is_none() ? std::string() : local_path(loc);
    d.set_pages(!file.empty() && local_allowed(h, file, kStorage, "reqDoc")
                    ? file_pages(h.self, file)
                    : py::object(py::int_(1)));
}

// The annotations of an "iev" load: without their layer files unless
// "include_annostream" asks for them, and in develop mode with the
// development layers of the server's folder.
void iev_annotations(const Handler& h, py::handle doc, py::handle param) {
    h.log.debug("%s reqdoc iev lookup", h.name);
    if (param.is_none() || !has_token(param, "iev")) return;
    if (!has_token(param, "include_annostream"))
        for (py::handle a : vk::doc(doc).annotations())
            if (py::hasattr(a, "iev")) py::delattr(a, "iev");
    if (h.develop()) {
        py::list annos = vk::doc(doc).annotations();
        for (py::handle a : development_svgs(h)) annos.append(a);
    }
}

// respDoc with the document as XML, or as its dict for "asjson"; compressed
// for "gzip".
py::object doc_reply(const Handler& h, py::handle doc, const py::list& levels) {
    Answer a = Answer("respDoc").gdocid(h.req().gdocid()).datatype("VelkornDocument");
    if (contains_item(levels, "asjson")) {
        a.data(h.m.attr(VK_NAME("velkorn_xml")).attr(VK_NAME("obj_to_dict"))(doc))
            .parameter("json")
            .shortxml(false);
    } else {
        a.data(doc).parameter("xml");
    }
    py::object answer = h.answer(a);
    h.log.debug("%s reqdoc gzip", h.name);
    if (contains_item(levels, "gzip"))
        answer =
            vk::imported("gzip").attr(VK_NAME("compress"))(answer, py::arg("compresslevel") = 9);
    return answer;
}

}  // namespace

void req_doc(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqDoc", h.name);
    py::object param = h.req().parameter();
    py::list levels = level_list(param);
    DocRights checked;
    if (!doc_rights(h, levels, checked) || sent_from_rows(h, param, levels, checked)) return;
    py::object doc = loaded_document(h, param, levels, checked);
    if (doc.is_none()) return;
    count_pages(h, doc);
    iev_annotations(h, doc, param);
    py::object holder = in_progress_of(h);
    if (!holder.is_none()) vk::doc(doc).set_in_progress(holder);
    py::object answer = doc_reply(h, doc, levels);
    h.log.tr(vk::level::DEBUG, "%s reqdoc sende xml", h.name);
    send_answer(self, h.req().sock(), answer);
}

// reqPreview, reqIEV and reqOri (`type`): the file of that kind.
void send_file_of(py::object self, py::handle m, const char* type) {
    const vk::view::Worker w = vk::worker(self);
    vk::Logger(w.log()).debug(py::str(std::string("%s ") + type), w.name());
    send_file(self, m);
}

void add_document_files(vk::ClassBuilder& b, py::handle m) {
    b.def("send_file", [m](py::object self) { send_file(self, m); });
    b.def(
        "fetch_revision",
        [m](py::object self, py::object prof, py::object doc) {
            return fetch_revision(self, prof, doc, m);
        },
        py::arg("prof"), py::arg("doc"));
    add_annotation_files(b);
}

}  // namespace kvq
