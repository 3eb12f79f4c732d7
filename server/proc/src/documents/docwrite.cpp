// Saving a loaded and changed document into its tables, and creating the
// row and global id of a new document, by the layout of the profile.
#include <Python.h>

#include <optional>

#include <chrono>
#include <string>

#include "vkproc/calls.h"
#include "documents/docproc.h"
#include "documents/docwrite.h"
#include "documents/fields.h"
#include "vk/fieldtype.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

// Takes (gdocid, refname) pairs and writes them in one statement, with two bound values per row:
// three pairs give three rows and six values in p. The pair list must not be empty, because a
// values clause without rows is not valid SQL; links() returns before the call in that case.
void insert_links(py::handle db, const std::string& t, const py::list& pairs) {
    py::dict p;
    const std::string values = vk::db::values_rows(
        "r", static_cast<long>(pairs.size()), 2,
        [&](long i, long k) { return py::object(py::tuple(pairs[i])[k]); }, p);
    // Setting gdocid to itself changes nothing, so a pair that meets an existing unique key is
    // passed over instead of failing the whole statement and losing the other pairs with it.
    vk::db::run(db,
                "insert into " + t + " (gdocid, refname) values " + values +
                    " on duplicate key update gdocid = gdocid",
                p);
}

namespace {

vk::Logger plog(py::handle self) { return vk::Logger(vk::processing(self).log()); }

// None, 0 and empty text all count as not set, so an id of 0 is treated like a missing one
// wherever this test is used.
bool is_false(py::handle v) { return v.is_none() || !vk::truthy(v); }

// Profile and connection of a document; an empty profile becomes the main one.
std::pair<py::object, py::object> doc_profile(py::handle self, py::handle doc) {
    // The name is read before the profile is resolved, since the test below must see what the
    // document itself held. When it was empty, the resolved profile's name is put on the document,
    // because the later steps of a save pass the document's profile on to the field, annotation
    // and history writers and must reach the same database.
    py::object name = vk::doc(doc).profile();
    auto pc = profile_of(self, name);
    if (!vk::truthy(name)) vk::doc(doc).set_profile(vk::con(pc.first).profile());
    return pc;
}

// ------------------------------------------------------------------ entries

struct EntryKind {
    // One kind describes how a list of entry objects maps to a table, so save_entries needs no
    // code of its own per kind. The key has two names: for comments the column is commentid while
    // the entry's attribute is id, and both are needed, one for the SQL and one for reading and
    // setting the object.
    const char* list;                                       // document attribute
    const char* cls;                                        // entry class
    const char* id;                                         // id attribute of the entry
    const char* table;                                      // bound table
    const char* key;                                        // key column
    const char* what;                                       // word of the log texts
    // The first name goes into the statement and the second is read from the entry, so swapping
    // them breaks the kinds where they differ, such as contrep and sap_contrep. The gdocid is not
    // listed here because save_entries adds it for each entry itself.
    std::vector<std::pair<const char*, const char*>> cols;  // column, entry attribute
};

const std::vector<EntryKind>& entry_kinds() {
    // Built on the first call and shared by later ones. The order of the kinds is the order in
    // which their entries are stored.
    static const std::vector<EntryKind> kinds = {
        {"svn_history",
         "VelkornSvnField",
         "svn_id",
         "sys_svn",
         "svnid",
         "SVN",
         {{"svn_link", "svn_link"},
          {"svn_version", "svn_version"},
          {"svn_revision", "svn_revision"},
          {"svn_info", "svn_info"},
          {"svn_userid", "svn_userid"},
          {"svn_date", "svn_date"}}},
        {"sap",
         "VelkornSAPField",
         "sap_id",
         "sys_sap",
         "sapid",
         "SAP",
         {{"contrep", "sap_contrep"},
          {"docid", "sap_docid"},
          {"compid", "sap_compid"},
          {"docprot", "sap_docprot"},
          {"docstatus", "sap_docstatus"},
          {"tstampc", "sap_tstampc"},
          {"tstampm", "sap_tstampm"},
          {"content_path", "sap_content_path"},
          {"content_type", "sap_content_type"},
          {"charset", "sap_charset"},
          {"version", "sap_version"}}},
        {"commentary",
         "VelkornCommentary",
         "id",
         "sys_com",
         "commentid",
         "Kommentar",
         {{"userid", "userid"}, {"tstamp", "tstamp"}, {"comment", "comment"}}},
    };
    return kinds;
}

// Stores the entries of the three kinds. An entry is updated only when its
// key is stored for this document; any other entry is inserted and takes
// the key the database generates, so a client's key never reaches another
// document's row.
bool save_entries(py::handle self, py::handle con, py::handle db, py::handle doc,
                  py::handle logid) {
    vk::Logger log = plog(self);
    bool ok = true;
    py::object gdocid = vk::doc(doc).gdocid();
    for (const EntryKind& k : entry_kinds()) {
        py::object list = py::getattr(doc, k.list, py::none());
        // A document whose list is missing or None has nothing to store for this kind, and the
        // rows already in its table stay; entries are never deleted here.
        if (list.is_none()) continue;
        const std::string t = tname(con.attr(k.table));
        const std::string find_msg =
            std::string("%s Fehler beim Suchen eines vorhandenen ") + k.what + "-Eintrages [%s]";
        const std::string write_msg =
            std::string("%s Fehler beim Schreiben eines ") + k.what + "-Eintrages [%s]";
        for (py::handle entry : list) {
            py::object id = entry.attr(k.id);
            bool stored = false;
            // Without an id there is nothing to look up, so the entry goes straight to the insert.
            if (!is_false(id)) {
                py::dict p;
                p["k"] = id;
                p["g"] = gdocid;
                try {
                    // The query asks for key and document together. If entry 12 belongs to another
                    // document, no row comes back, stored stays false, and the entry is inserted
                    // under a new key.
                    stored = !vk::db::run(
                                  db,
                                  vk::db::statement(std::string("select ") + k.key + " from " + t +
                                                        " where " + k.key + " = :k and gdocid = :g",
                                                    p),
                                  vk::db::Fetch::One)
                                  .is_none();
                } catch (py::error_already_set& e) {
                    vk::recover(e);
                    log.exception(e, find_msg.c_str(), logid, id);
                }
            }
            py::dict cols;
            cols["gdocid"] = gdocid;
            for (auto& [c, a] : k.cols) cols[c] = entry.attr(a);
            py::dict p;
            std::string sql;
            if (stored) {
                // The condition repeats the document id next to the key, so the update reaches the
                // same row the lookup found and no row of another document.
                sql = vk::db::update(t, cols, p) + " where " + k.key + " = :k and gdocid = :g";
                p["k"] = id;
                p["g"] = gdocid;
            } else {
                // The client's id is not among the columns, which leaves the key to the database.
                sql = vk::db::insert(t, cols, p);
            }
            try {
                py::object r = vk::db::run(db, sql, p);
                // The generated key goes back onto the entry, so that saving the same document
                // object again finds the row and updates it instead of inserting it a second time.
                if (!stored) entry.attr(k.id) = r.attr("lastrowid");
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, write_msg.c_str(), logid, id);
                // One entry that cannot be written makes the result false, but the loop goes on
                // with the remaining entries and kinds.
                ok = false;
            }
        }
    }
    return ok;
}

// ------------------------------------------------------------------ saving (shared tables)

py::object field_text_of(py::handle doc);

// The steps of saving a document of the shared tables; each failure is
// logged and clears `ok`, the later steps still run.
struct Save36 {
    // write36 fills this struct by position, so the order of the members is part of its contract:
    // a member added or moved here must be added or moved in that initializer too. The gdocid is
    // read once at the start and used by all the steps.
    py::object self, doc, logid, con, db, gdocid;
    vk::Logger log;
    // Starts true and is only ever cleared, so a later step that succeeds cannot hide an earlier
    // failure.
    bool ok = true;

    // The document row exists (false: logged, nothing to save).
    bool stored() {
        py::dict p;
        p["g"] = gdocid;
        py::object row;
        try {
            // An update that matches no row is not an error in SQL, so without this query a save
            // of a missing document would look successful and would still add links and texts for
            // it.
            row = vk::db::one(
                db, "select gdocid from " + tname(con.attr("sys_doc")) + " where gdocid = :g", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Fehler bei der Abfrage nach schon vorhandenem Dokument [%d]",
                          logid, gdocid);
            return false;
        }
        if (row.is_none()) {
            log.error(
                "%s Das Dokument [%d] ist nicht in der Datenbank vorhanden, aktualisieren nicht "
                "möglich",
                logid, gdocid);
            return false;
        }
        return true;
    }

    // State words, each written whole from the document's state fields.
    py::dict state_words() {
        // Maps the number of a state column to its word. The words are built from the fields
        // alone, without reading the stored ones, so a bit that no state field of the document
        // covers is written as 0 in a word that is saved. A column without any usable field is
        // absent and keeps its stored word.
        py::dict status;
        py::object statefields = vk::doc(doc).statefields();
        if (!statefields.is_none()) {
            for (py::handle sf : statefields.attr("values")()) {
                py::object n = vk::statefield(sf).indexcolumnid();
                py::object m = vk::statefield(sf).bitmask();
                // A definition without a bit (mask 0, which the field keeps
                // as none) has no place in the state word.
                if (m.is_none() || !vk::truthy(m)) continue;
                // Several fields share one word, so each one works on what the earlier ones left.
                // With masks 1 (set), 4 (not set) and 2 (set) for the same column, the word goes
                // from 1 to 1 to 3. A first field that is not set starts the word at 0, so that
                // the column is still written.
                py::object old = status.contains(n) ? py::object(status[n]) : py::object();
                if (vk::truthy(vk::statefield(sf).value()))
                    status[n] = old ? py::object(old | m) : m;
                else
                    status[n] = old ? py::object(old & (~m)) : py::object(py::int_(0));
            }
        }
        // The document keeps the same dictionary that is returned for the row's update.
        vk::doc(doc).set_status(status);
        return status;
    }

    // The document's user, by name or id, when only one of them is known.
    void user() {
        // Must run before document_row, which writes the userid found here. A non-empty name with
        // no userid is looked up by name; a userid with the name None is looked up by id. If both
        // are known, or the name is an empty text, no query is made.
        py::object user = vk::doc(doc).user();
        py::object userid = vk::doc(doc).userid();
        std::string where;
        py::dict p;
        if (PyUnicode_Check(user.ptr()) && vk::truthy(user) && is_false(userid)) {
            where = "username = :u";
            p["u"] = user;
        } else if (user.is_none() && !userid.is_none()) {
            where = "userid = :u";
            p["u"] = userid;
        }
        if (where.empty()) return;
        try {
            py::object row =
                vk::db::one(db,
                            "select userid, username from " + tname(con.attr("sys_user")) +
                                " where " + where + " and (flags + 0) & 1",
                            p);
            // Both values are taken from the row, so name and id belong together afterwards. When
            // no row matches, the document keeps what it had and the save goes on; neither this
            // nor a failed query clears ok.
            if (!row.is_none()) {
                vk::doc(doc).set_userid(col(row, 0));
                vk::doc(doc).set_user(col(row, 1));
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Konnte Benutzer nicht finden", logid);
        }
    }

    // The document row.
    void document_row(const py::dict& status, py::handle title,
                      std::chrono::steady_clock::time_point start) {
        py::dict cols;
        // A save that changes the expiry leaves the stored title and extloc alone and writes the
        // expiry columns instead. The optional columns and the state words below are written in
        // both cases.
        const bool expired = vk::doc(doc).expired_modified();
        if (!expired) {
            cols["docname"] =
                vk::truthy(title) ? py::reinterpret_borrow<py::object>(title) : py::str("");
            py::object ext = vk::doc(doc).extloc();
            // An empty extloc is stored as NULL, while an empty title is stored as an empty text.
            cols["extloc"] = vk::truthy(ext) ? ext : py::none();
        }
        // Pairs of column and document attribute, which differ for pagecount (pages) and checkout
        // (checkout_userid).
        static const std::pair<const char*, const char*> opt[] = {{"userid", "userid"},
                                                                  {"arcid", "arcid"},
                                                                  {"docloc", "docloc"},
                                                                  {"oriloc", "oriloc"},
                                                                  {"srcloc", "srcloc"},
                                                                  {"pagecount", "pages"},
                                                                  {"checkout", "checkout_userid"},
                                                                  {"filetype", "filetype"},
                                                                  {"filename", "filename"},
                                                                  {"sha1", "sha1"}};
        for (auto& [c, a] : opt) {
            py::object v = doc.attr(a);
            // Only a value that is set reaches the statement. None, 0 or an empty text leaves the
            // stored column as it is, so this step cannot be used to clear one of these columns.
            if (vk::truthy(v)) cols[c] = v;
        }
        if (expired) {
            cols["expired"] = vk::doc(doc).expired();
            cols["expired_userid"] = vk::doc(doc).modified_userid();
            cols["expired_setby"] = vk::doc(doc).expired_setby();
        }
        // The bound table's own columns decide which words can be written. An unknown column would
        // make the whole update fail, so a word without one is logged and left out while the rest
        // of the row is still saved.
        py::object doc_columns = con.attr("sys_doc").attr("columns");
        for (auto [n, bits] : status) {
            std::string c = "docstate_" + py::str(n).cast<std::string>();
            // Only a state word the bound document table has.
            if (!vk::contains(doc_columns, py::str(c))) {
                log.error("%s Statusspalte %s fehlt", logid, py::str(c));
                ok = false;
                continue;
            }
            cols[py::str(c)] = bits;
        }
        if (py::len(cols) == 0) return;
        // The row needs someone who changed it, so user 1 stands in when the document names
        // nobody. It is set on the document as well, which keeps the object and the row alike.
        if (is_false(vk::doc(doc).modified_userid())) vk::doc(doc).set_modified_userid(py::int_(1));
        cols["modified_userid"] = vk::doc(doc).modified_userid();
        py::dict p;
        std::string sql =
            vk::db::update(tname(con.attr("sys_doc")), cols, p) + " where gdocid = :gdocid";
        p["gdocid"] = gdocid;
        try {
            vk::db::run(db, sql, p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            // The time runs from just before the user lookup to the failure, which helps to tell a
            // statement refused at once from one that waited.
            double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            log.exception(e, "%s Fehler bei Update sys_doc %s", logid, py::float_(secs));
            ok = false;
        }
    }

    // Index fields: the modified ones, with their pending history; their
    // "name=value" texts become tags of the full-text row.
    void index_fields() {
        py::object fields = vk::doc(doc).fields();
        log.debug("Fields count %d", py::len(fields));
        // Runs over the whole document before the first value is read below, so the loop logs and
        // saves the values as this call leaves them.
        if (py::len(fields) > 0) parse_addfields(self, doc);
        // The values are copied into a list first, because the calls in the loop run code that
        // could change the dictionary, and Python does not allow that during iteration.
        for (py::handle f : py::list(fields.attr("values")())) {
            py::object v = vk::addfield(f).value();
            log.debug("Field: %s Value: %s Type: %s Modified: %s", vk::addfield(f).add(), v,
                      py::str(py::type::handle_of(v).attr("__name__")),
                      py::str(vk::addfield(f).modified_object()));
            if (!vk::addfield(f).modified()) continue;
            py::object r = save_addfield(self, py::reinterpret_borrow<py::object>(f), gdocid,
                                         vk::doc(doc).profile(), py::none());
            if (vk::truthy(r)) {
                // The mark is removed only after the field was stored. A field that failed keeps
                // it and is tried again at the next save.
                vk::addfield(f).set_modified(false);
                py::object h = vk::addfield(f).history();
                if (vk::truthy(h)) {
                    // History goes out only for a field whose value was stored, so it does not
                    // record a change the database never took. The list is emptied afterwards, or
                    // the next save would write the same entries again.
                    self.attr("write_history")(py::arg("history") = h,
                                               py::arg("profile") = vk::doc(doc).profile(),
                                               py::arg("gdocid") = gdocid);
                    vk::addfield(f).set_history(py::list());
                }
            } else {
                log.error("%s Das Zusatzfeld %s konnte nicht gespeichert werden", logid,
                          vk::addfield(f).name());
                ok = false;
            }
        }
        py::object tags = vk::doc(doc).tags();
        for (py::handle f : fields.attr("values")())
            if (vk::addfield(f).modified())
                tags.attr("append")(
                    vk::pformat(py::str("%s=%s"),
                                py::make_tuple(vk::addfield(f).name(), vk::addfield(f).value())));
    }

    // Links: new names in one statement; stored names stay.
    void links() {
        const std::string t = tname(con.attr("sys_doclink"));
        py::dict p;
        p["g"] = gdocid;
        py::set known;
        try {
            // The names already stored are collected so that only new ones are inserted. If this
            // query fails, known stays empty and every name is tried; the insert passes over pairs
            // that meet a unique key.
            for (py::handle r :
                 vk::db::rows(db, "select distinct refname from " + t + " where gdocid = :g", p))
                known.add(col(r, 0));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Konnte Doc-Links nicht abfragen", logid);
            ok = false;
        }
        py::list pairs;
        py::object links = vk::doc(doc).links();
        if (!links.is_none()) {
            for (py::handle name : links) {
                // Converted before the comparison, because the stored names are in the database's
                // form and the same form is what gets inserted.
                py::object n = to_db_text(con, name);
                if (!known.contains(n)) pairs.append(py::make_tuple(gdocid, n));
            }
        }
        // Covers both a document without links and one whose links are all stored already.
        if (pairs.empty()) return;
        try {
            insert_links(db, t, pairs);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Konnte Doc-Links nicht speichern", logid);
            ok = false;
        }
    }

    // The full-text row: text, tags, field texts and annotation texts.
    void fulltext() {
        // The four texts are gathered first, and only those with content get a column. An empty
        // text therefore leaves the stored one in place, and a document without any text touches
        // no row at all.
        py::object text = db_fulltext(con, vk::doc(doc).ftx());
        py::object tags = vk::doc(doc).tags();
        py::object tagtext = vk::truthy(tags) ? to_db_text(con, vk::join("\n", tags)) : py::str("");
        py::object fieldtext = field_text_of(doc);
        py::object annotxt = vk::doc(doc).annotxt();
        py::dict cols;
        if (vk::truthy(text)) cols["doctxt"] = text;
        if (vk::truthy(tagtext)) cols["doctags"] = tagtext;
        if (vk::truthy(fieldtext)) cols["fieldtxt"] = fieldtext;
        if (vk::truthy(annotxt)) cols["annotxt"] = annotxt;
        if (py::len(cols) == 0) return;
        py::object txt = con.attr("sys_doctxt");
        const std::string t = tname(txt);
        bool update = true;
        // Only a table bound under this very name is asked whether the document has a row. For a
        // table of another name the update is sent at once, and it has an effect only where the
        // row already exists.
        if (py::str(txt.attr("name")).cast<std::string>() == "sys_doctxt") {
            py::dict p;
            p["g"] = gdocid;
            try {
                update =
                    !vk::db::one(db, "select gdocid from " + t + " where gdocid = :g", p).is_none();
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s [%d] Fehler beim Suchen eines vorhandenen Eintrages", logid,
                              gdocid);
                // Without an answer the insert is tried; if that fails too, the handler below logs
                // it and clears ok.
                update = false;
            }
        }
        py::dict p;
        std::string sql;
        if (update) {
            sql = vk::db::update(t, cols, p) + " where gdocid = :gdocid";
            p["gdocid"] = gdocid;
        } else {
            // Added only for the insert. The update carries the id in its condition, not among the
            // changed columns.
            cols["gdocid"] = gdocid;
            sql = vk::db::insert(t, cols, p);
        }
        try {
            vk::db::run(db, sql, p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(e, "%s Volltext konnte nicht gespeichert werden", logid);
            ok = false;
        }
    }

    // The modified annotations.
    void annotations() {
        py::object annos = vk::doc(doc).annotations();
        if (annos.is_none()) return;
        // Iterates over a copy, since save_annotation is called through the Python object and may
        // change the document's list.
        for (py::handle a : py::list(annos)) {
            // Objects of another class in the list are passed over without a message, and
            // unmodified annotations cost no statement.
            if (!exact(a, "VelkornAnnotation") || !vk::annotation(a).modified()) continue;
            py::object r = self.attr("save_annotation")(a, gdocid, vk::doc(doc).profile(), logid);
            if (!vk::truthy(r)) {
                log.error("%s Annotation konnte nicht gespeichert werden. Profil: %s", logid,
                          vk::doc(doc).profile());
                ok = false;
            }
        }
    }

    // Pending history, written once.
    void history() {
        py::object hist = vk::doc(doc).history();
        if (!vk::truthy(hist)) return;
        self.attr("write_history")(py::arg("history") = hist,
                                   py::arg("profile") = vk::doc(doc).profile(),
                                   py::arg("gdocid") = gdocid);
        // Emptied only after the call returned, so history that raised while being written is
        // still on the document.
        vk::doc(doc).set_history(py::list());
    }
};

// Saves in a fixed order: the row must exist, the state words and the user must be settled before
// the document row is written, and the parts in other tables follow. False can mean that nothing
// was stored or that a single step failed; the steps that worked are not undone here, so a caller
// that wants all or nothing has to handle the transaction itself.
py::object write36(py::object self, py::object doc, py::object logid) {
    if (doc.is_none() || !exact(doc, "VelkornDocument")) return py::bool_(false);
    auto [con, db] = doc_profile(self, doc);
    Save36 s{self, doc, logid, con, db, vk::doc(doc).gdocid(), plog(self)};
    if (!s.stored()) return py::bool_(false);
    py::dict status = s.state_words();
    py::object title = vk::doc(doc).title();
    if (PyUnicode_Check(title.ptr())) title = to_db_text(con, title);
    const auto start = std::chrono::steady_clock::now();
    s.user();
    s.document_row(status, title, start);
    s.index_fields();
    s.links();
    s.fulltext();
    s.annotations();
    s.history();
    if (!save_entries(self, con, db, doc, logid)) s.ok = false;
    return py::bool_(s.ok);
}

// ------------------------------------------------------------------ creating (shared tables)

// No archive given: the profile's archive for undistributed documents, by
// its id or else by its name (the id found is kept on the profile); none
// where the profile names no such archive.
std::optional<py::object> undistributed_archive(py::handle self, py::object con, py::handle db,
                                                py::handle logid, const vk::Logger& log) {
    // Three outcomes matter to create36. An id replaces the missing archive; an empty optional
    // leaves the caller's value as it was; None inside the optional means the named archive was
    // not found or the query failed, and it ends in the ArcidNotFoundError there.
    py::object u_id = py::getattr(con, "undistributed_arcid", py::none());
    py::object u = py::getattr(con, "undistributed", py::none());
    if (vk::truthy(u_id)) return as_int(u_id);
    if (!vk::truthy(u)) return std::nullopt;
    try {
        py::object row = arc_row(self, con, db, "arcname", u, "%s error in _doc.create", logid);
        log.debug("%s", py::str(row));
        if (row.is_none()) return py::none();
        py::object arcid = col(row, 0);
        // The next document created through this profile object returns at the id test above and
        // saves the query by name.
        con.attr("undistributed_arcid") = arcid;
        return arcid;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::none();
    }
}

// The row of the archive, or of the archive for undistributed documents
// when the archive has none (`arcid` then names that one).
py::object archive_row36(py::handle self, py::handle con, py::handle db, py::object& arcid,
                         py::handle logid) {
    py::object row = arc_row(self, con, db, "arcid", arcid, "%s error in _doc.create", logid);
    py::object u_id = py::getattr(con, "undistributed_arcid", py::none());
    // The fallback is tried only when it differs from the archive just looked up, since the same
    // query would give the same empty answer.
    if (row.is_none() && is_int(u_id) && !u_id.equal(arcid)) {
        // Changes the caller's variable. If archive 7 has no row and the undistributed one is 3,
        // the caller continues with 3, and both the new row and the document object name archive
        // 3.
        arcid = u_id;
        row = arc_row(self, con, db, "arcid", arcid, "%s error (2) in _doc.create", logid);
    }
    return row;
}

// The columns of the new document row; a document without a user or date
// gets the first user and the time now.
py::dict document_columns36(py::handle doc, py::handle arcid) {
    const vk::view::Document d(doc);
    // The defaults are set on the document, not just in the columns, so the object agrees with the
    // new row. This must come before the columns are read below, as the creator is also entered as
    // the last one to modify the document.
    if (is_false(d.userid())) d.set_userid(py::int_(1));
    if (d.date().is_none()) d.set_date(now_seconds());
    py::object date = d.date();
    py::dict cols;
    cols["userid"] = d.userid();
    cols["arcid"] = arcid;
    // A datetime is turned into text with whole seconds; a date given in another form is passed to
    // the database unchanged.
    cols["docdate"] = is_datetime(date) ? iso_seconds(date) : date;
    cols["docname"] = d.title();
    cols["modified_userid"] = d.userid();
    cols["filename"] = d.filename();
    cols["filetype"] = d.filetype();
    py::object supplied = d.gdocid();
    // Left out when the caller gave none, so that the database generates the id.
    if (!supplied.is_none()) cols["gdocid"] = supplied;
    return cols;
}

// Writes the document row and takes its gdocid.  A gdocid the caller
// supplied that exists already is taken only when its row belongs to the
// chosen archive.  False (with the document's arcid dropped) on failure.
bool insert_document36(py::handle con, py::handle db, py::handle doc, py::handle arcid,
                       const py::dict& cols, py::handle logid, const vk::Logger& log) {
    py::object supplied = vk::doc(doc).gdocid();
    py::dict p;
    std::string sql = vk::db::insert(tname(con.attr("sys_doc")), cols, p);
    try {
        py::object r = vk::db::run(db, sql, p);
        // For a new document this is the moment it gets its id; the check in create36 and the
        // loading of the field maps depend on it.
        vk::doc(doc).set_gdocid(r.attr("lastrowid"));
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        const bool integrity =
            e.matches(py::reinterpret_borrow<py::module_>(mod().sql).attr("IntegrityError"));
        // Only a broken constraint together with a supplied id can mean that the document already
        // exists. Other errors, and constraint errors without a supplied id, are real failures.
        if (integrity && !supplied.is_none()) {
            py::dict q;
            q["g"] = supplied;
            py::object own = vk::db::run(
                db,
                vk::db::statement(
                    "select arcid from " + tname(con.attr("sys_doc")) + " where gdocid = :g", q),
                vk::db::Fetch::One);
            if (!own.is_none() && col(own, 0).equal(arcid)) {
                log.warning("%s Dokument %s schon vorhanden", logid, supplied);
                // The document keeps the id it came with, and the existing row is left untouched:
                // title, user and date from the columns are not written to it.
                return true;
            }
            log.exception(e, "%s error (3) in _doc.create", logid);
        } else {
            log.exception(e,
                          integrity ? "%s error (3) in _doc.create" : "%s error (4) in _doc.create",
                          logid);
        }
        vk::doc(doc).set_arcid(py::none());
        return false;
    }
}

py::object create36(py::object self, py::object doc, py::object arcid, py::object logid) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    auto [con, db] = doc_profile(self, doc);
    vk::Logger log = plog(self);
    // None, 0 and empty text all ask for the undistributed archive.
    if (is_false(arcid)) {
        if (auto chosen = undistributed_archive(self, con, db, logid, log)) arcid = *chosen;
    }
    // An archive id may come as text, so "12" becomes 12 before the type test below.
    if (PyUnicode_Check(arcid.ptr())) arcid = py::int_(arcid);
    // In Python, bool is a subclass of int, so True would otherwise pass as archive 1.
    if (!is_int(arcid) || PyBool_Check(arcid.ptr())) {
        drop_ids(doc);
        // Called outside the try block below, so the exception reaches the caller instead of being
        // logged and turned into None.
        arcid_not_found(doc, con);
    }
    try {
        vk::doc(doc).set_version(py::int_(36));
        vk::doc(doc).set_encoding(vk::con(con).db_encoding());
        // May change arcid to the undistributed archive, so the document's arcid is set only after
        // this call.
        py::object row = archive_row36(self, con, db, arcid, logid);
        if (row.is_none()) {
            log.error("%s Konnte Arcid %s nicht finden", logid, arcid);
            drop_ids(doc);
            return py::none();
        }
        vk::doc(doc).set_arcid(arcid);
        // The row comes from a "select *" in arc_row, so positions 0, 2 and 10 depend on the
        // column order of sys_arc. A column added in front of them would silently shift the
        // archive name and the storage id.
        vk::doc(doc).set_archive(col(row, 2));
        vk::doc(doc).set_storageid(col(row, 10));
        if (!insert_document36(con, db, doc, arcid, document_columns36(doc, arcid), logid, log))
            return py::none();
        py::object g = vk::doc(doc).gdocid();
        // The state and index field maps are loaded only for a document that has a real, positive
        // id.
        if (is_int(g) && py::int_(g) > py::int_(0)) {
            fill_field_maps(self, con, db, doc, "statefields");
        } else {
            drop_ids(doc);
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "%s error (7) in _doc.create", logid);
        // Whatever fails after the archive was chosen ends here, so the caller gets None and a
        // document that no longer carries ids from the failed attempt.
        drop_ids(doc);
        return py::none();
    }
    log.debug("%s neue gdocid [%s]", logid, vk::doc(doc).gdocid());
    return py::bool_(true);
}

// ------------------------------------------------------------------ field text

void add_text(py::list& out, py::handle v) {
    // The result is joined as text later, so each value must be a string here: text as it is, a
    // datetime in the same whole-second form as the document date, and anything else through
    // str().
    if (PyUnicode_Check(v.ptr()))
        out.append(v);
    else if (is_datetime(v))
        out.append(iso_seconds(v));
    else
        out.append(py::str(v));
}

py::object field_text_of(py::handle doc) {
    py::list out;
    py::object fields = vk::doc(doc).fields();
    if (fields.is_none()) return py::str("");
    for (py::handle f : fields.attr("values")()) {
        py::object v = vk::addfield(f).value();
        // Empty values add no line; this also leaves out a number field holding 0.
        if (!vk::truthy(v)) continue;
        if (equals_int(vk::addfield(f).type(), vk::zfld13_Grid)) {
            // A grid's rows are separated by "|" and its cells by ";". The first part is skipped,
            // so "x|a;b|b;c" gives the lines a, b and c. A value without "|" has one part only and
            // adds nothing.
            py::list parts = vk::split(py::str(v), "|");
            if (py::len(parts) <= 1) continue;
            for (Py_ssize_t i = 1; i < py::ssize_t(py::len(parts)); ++i) {
                py::object part = parts[i];
                if (!vk::truthy(part)) continue;
                // The test looks at everything collected so far, so a cell is also dropped when an
                // earlier field gave the same text. Values of other field types are added without
                // this test.
                for (py::handle cell : vk::split(part, ";"))
                    if (vk::truthy(cell) && !vk::contains(out, cell)) out.append(cell);
            }
        } else if (PyList_Check(v.ptr())) {
            for (py::handle item : v) add_text(out, item);
        } else {
            add_text(out, v);
        }
    }
    return vk::join("\n", out);
}

// ------------------------------------------------------------------ dispatch

}  // namespace

// The version of the processing object, not of the document, selects the layout. None means that
// neither layout matched and nothing was tried, which differs from the False of a failed save.
py::object write(py::object self, py::object doc, py::object logid) {
    py::object v = vk::processing(self).version();
    if (old_schema(v)) return write35(self, doc, logid);
    if (schema36(v)) return write36(self, doc, logid);
    return py::none();
}

// Chooses the layout as write does. With the shared tables the result is True or None, or an
// exception when no archive can be determined.
py::object create(py::object self, py::object doc, py::object arcid, py::object logid) {
    py::object v = vk::processing(self).version();
    if (old_schema(v)) return create35(self, doc, arcid, logid);
    if (schema36(v)) return create36(self, doc, arcid, logid);
    return py::none();
}

// The archive row whose column has the value, retried once through the
// profile after a failure logged with msg.
py::object arc_row(py::handle self, py::handle con, py::handle db, const char* column,
                   py::handle value, const char* msg, py::handle logid) {
    // The value is bound, but the column name is put into the statement as it is, so it must be a
    // fixed name from the code, such as "arcid" or "arcname" here.
    py::dict p;
    p["v"] = value;
    py::object st = vk::db::statement(
        "select * from " + tname(con.attr("sys_arc")) + " where " + column + " = :v", p);
    return vk::db::retried(con, db, st, vk::db::Fetch::One,
                           [&](py::error_already_set& e) { plog(self).exception(e, msg, logid); });
}

// Local time without a time zone. The microseconds are cut off, not rounded, so the document's
// date has whole seconds.
py::object now_seconds() {
    const py::object dt = vk::imported("datetime").attr(VK_NAME("datetime"));
    return dt.attr("now")().attr("replace")(py::arg("microsecond") = 0);
}

void arcid_not_found(py::handle doc, py::handle con) {
    // The message names the profile's undistributed archive, because that was the last one tried;
    // it reads "None" where the profile has none.
    py::object text =
        vk::pformat(py::str("Konnte Arcid von %s nicht ermitteln"),
                    py::make_tuple(py::str(py::getattr(con, "undistributed", py::none()))));
    vk::raise_with(err("ArcidNotFoundError"), doc, text);
}

void fill_field_maps(py::handle self, py::handle con, py::handle db, py::handle doc,
                     const char* states_attr) {
    // The readers take owning objects while this function gets handles, so each argument is
    // wrapped with a reference of its own.
    auto o = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    // Only an empty map is loaded. Fields the caller has already put on the document, perhaps with
    // values, are kept.
    if (!vk::truthy(vk::doc(doc).fields()))
        vk::doc(doc).set_fields(get_addfields(o(self), o(con), o(db), o(doc), py::none(),
                                              py::none(), py::bool_(false), py::bool_(false),
                                              py::str(""), py::bool_(false)));
    // The attribute is chosen by name, so a caller can have the state fields stored under a name
    // other than "statefields".
    if (!vk::truthy(doc.attr(states_attr)))
        doc.attr(states_attr) = get_statefields(o(self), o(con), o(db), o(doc), py::none(),
                                                py::none(), py::bool_(false));
}

void add_write_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    const py::str empty("");
    b.def_private("write_v36", &write36, py::arg("_doc"), py::arg("logid") = empty);
    // The archive defaults to None, which create36 takes as a request for the undistributed
    // archive.
    b.def_private("create_v36", &create36, py::arg("_doc"), py::arg("_arcid") = none,
                  py::arg("logid") = empty);
    b.def_private("write_v3", &write35, py::arg("_doc"), py::arg("logid") = empty);
    b.def_private("create_v3", &create35, py::arg("_doc"), py::arg("_arcid") = none,
                  py::arg("logid") = empty);
    // The two v4 methods accept the same arguments as the others but store nothing and return
    // None, the same answer that write and create give for a version they do not serve.
    b.def_private(
        "write_v4", [](py::object, py::object, py::object) { return py::none(); }, py::arg("_doc"),
        py::arg("logid") = empty);
    b.def_private(
        "create_v4", [](py::object, py::object, py::object, py::object) { return py::none(); },
        py::arg("_doc"), py::arg("_arcid") = none, py::arg("logid") = empty);
}

}  // namespace vkp
