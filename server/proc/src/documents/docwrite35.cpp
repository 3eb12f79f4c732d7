// Creating a new document in the per-archive layout: its global id in
// sys_gdocid and its row in the archive's own table.
#include <Python.h>

#include <chrono>
#include <functional>
#include <string>

#include "documents/docproc.h"
#include "documents/docwrite.h"
#include "documents/fields.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

// The archive's own table, bound once and kept in the profile's slot.
py::object archive_table(py::handle con, const std::string& name) {
    py::object cached = py::getattr(con, "arc_tbl", py::none());
    // The slot holds a single table, so calls that alternate between two archives reflect again at
    // each switch. A name that differs from the cached one falls through to the rebind below.
    if (!cached.is_none() && py::str(cached.attr("name")).cast<std::string>() == name)
        return cached;
    // Raising before the reflection leaves the slot with the table it held.
    if (!has_table(con, name)) vk::raise_with(PyExc_KeyError, "no table " + name);
    py::object t = vk::con(con).meta().attr("reflect_table")(name);
    con.attr("arc_tbl") = t;
    return t;
}

namespace {

// No archive given: the profile's archive for undistributed documents, by
// its name; the arcid as it was when the profile names none.
py::object undistributed_archive35(py::handle self, py::handle con, py::handle db, py::object arcid,
                                   py::handle logid, const vk::Logger& log) {
    py::object u = py::getattr(con, "undistributed", py::none());
    // With nothing configured the caller's own value comes back, so None stays None and create35's
    // integer check turns it into ArcidNotFoundError.
    if (!vk::truthy(u)) return arcid;
    try {
        py::object row = arc_row(self, con, db, "ARC_Name", u, "%s error in _doc.create", logid);
        log.debug("%s %s ", logid, py::str(row));
        // Column 0 of the archive row is taken as the archive id. A name that matches no row gives
        // None, which ends the same way as a failed lookup.
        return row.is_none() ? py::object(py::none()) : col(row, 0);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::none();
    }
}

// The archive's row.  It is read before anything is written, so an archive
// id without an archive leaves no global id behind.
py::object archive_of35(py::handle self, py::handle con, py::handle db, py::handle doc,
                        py::handle arcid, py::handle logid, const vk::Logger& log) {
    // Starts as a null handle, which is distinct from Python's None. The check after the try needs
    // both tests: null means the lookup threw, None means it found no row.
    py::object arc;
    try {
        arc = arc_row(self, con, db, "ARC_ID", arcid, "%s error in _doc.create", logid);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "%s error in _doc.create", logid);
    }
    if (!arc || arc.is_none()) {
        // The ids have to go before the next call, because arcid_not_found does not return. The
        // final return is therefore reached with a row in hand.
        drop_ids(doc);
        arcid_not_found(doc, con);
    }
    return arc;
}

// The document's global id row (with the gdocid the caller supplied, if
// any); false when it could not be written.
bool insert_global_id35(py::handle con, py::handle db, py::handle doc, py::handle arcid,
                        py::handle logid, const vk::Logger& log) {
    py::dict cols;
    cols["arc_id"] = arcid;
    py::object supplied = vk::doc(doc).gdocid();
    // The column is named only for a supplied id; otherwise the database assigns one, and
    // lastrowid below carries it back into the document, where the later steps read it.
    if (!supplied.is_none()) cols["gdoc_id"] = supplied;
    py::dict p;
    try {
        py::object r = vk::db::run(db, vk::db::insert(tname(con.attr("sys_gdocid")), cols, p), p);
        vk::doc(doc).set_gdocid(r.attr("lastrowid"));
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "%s error in _doc.create", logid);
        return false;
    }
}

// The document's row in its archive's table, and its docid in the global
// id row.  A document without a user is the system's, without a date now.
void insert_archive_row35(py::handle con, py::handle db, py::handle doc, py::handle logid,
                          const vk::Logger& log) {
    const vk::view::Document d(doc);
    const auto start = std::chrono::steady_clock::now();
    // Needs the document's tblname, which create35 copies from the archive row just before this
    // call. The timing around it shows in the log whether the table was already bound or had to be
    // reflected.
    py::object table = archive_table(con, table_name("arc_", d.tblname()));
    log.debug(
        "%s %s arc_tbl %s", logid,
        py::float_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()),
        table.attr("name"));
    py::object user = d.user();
    // Only an empty text becomes "System"; a user that is not a text is left as it is. Both
    // defaults are set on the document first, so the values bound below are the ones the document
    // shows afterwards.
    if (PyUnicode_Check(user.ptr()) && PyUnicode_GET_LENGTH(user.ptr()) == 0)
        d.set_user(py::str("System"));
    if (d.date().is_none()) d.set_date(now_seconds());
    py::dict p;
    p["u"] = d.user();
    p["t"] = d.date();
    p["g"] = d.gdocid();
    p["n"] = d.title();
    py::object st =
        vk::db::statement("insert into " + tname(table) +
                              " (USR_NAME, TStamp, gdoc_id, DISP_NAME) values (:u, :t, :g, :n)",
                          p);
    log.debug("%s %s", logid, st.attr("text"));
    auto failed = [&](py::error_already_set& e) {
        log.exception(e, "%s error in _doc.create", logid);
    };
    py::object r = vk::db::retried(con, db, st, vk::db::Fetch::None, failed);
    // The archive table numbers its own rows, so the docid exists only once the insert has run.
    d.set_docid(r.attr("lastrowid"));
    py::object docid = d.docid();
    // The two rows refer to each other, which takes two steps: the archive row needs the global
    // id, and the global row can get its doc_id only now. With gdocid 501 and docid 77, the row
    // 501 gets doc_id 77. A docid that is not a positive integer skips the update.
    if (is_int(docid) && py::int_(docid) > py::int_(0)) {
        py::dict q;
        q["d"] = docid;
        q["g"] = d.gdocid();
        py::object up = vk::db::statement(
            "update " + tname(con.attr("sys_gdocid")) + " set doc_id = :d where gdoc_id = :g", q);
        vk::db::retried(con, db, up, vk::db::Fetch::None, failed);
    }
}

}  // namespace

// Finds the archive first, then writes the global id row, then the archive row, then fills the
// field maps; each step uses what the one before left on the document. Returns None for an object
// of another class or when the global id could not be written, and raises ArcidNotFoundError when
// no archive is found or a later step throws.
py::object create35(py::object self, py::object doc, py::object arcid, py::object logid) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object name = vk::doc(doc).profile();
    auto [con, db] = profile_of(self, name);
    // A document without a profile gets the one that profile_of resolved, so it names the
    // connection actually used.
    if (!vk::truthy(name)) vk::doc(doc).set_profile(vk::con(con).profile());
    vk::Logger log(vk::processing(self).log());
    // Has to come before the insert and the later update, which both read con.sys_gdocid for the
    // table name.
    bind_lazily(con, "sys_gdocid", "sys_gdocid");
    if (arcid.is_none() || !vk::truthy(arcid))
        arcid = undistributed_archive35(self, con, db, arcid, logid, log);
    // Python's bool is a subclass of int, so without the second test True would pass as archive 1.
    if (!is_int(arcid) || PyBool_Check(arcid.ptr())) {
        drop_ids(doc);
        arcid_not_found(doc, con);
    }
    py::object arc = archive_of35(self, con, db, doc, arcid, logid, log);
    if (!insert_global_id35(con, db, doc, arcid, logid, log)) return py::none();
    try {
        py::object g = vk::doc(doc).gdocid();
        if (is_int(g) && py::int_(g) > py::int_(0)) {
            vk::doc(doc).set_encoding(vk::con(con).db_encoding());
            self.attr("arcid") = arcid;
            vk::doc(doc).set_arcid(arcid);
            // Column 3 of the archive row is the stem of its table names and column 2 the
            // archive's name. Both go to the processing object as well as to the document, and the
            // document's stem must be in place before insert_archive_row35 builds the table name
            // from it.
            self.attr("tblname") = col(arc, 3);
            vk::doc(doc).set_tblname(col(arc, 3));
            self.attr("archive") = col(arc, 2);
            vk::doc(doc).set_archive(col(arc, 2));
            insert_archive_row35(con, db, doc, logid, log);
            fill_field_maps(self, con, db, doc, "statusdict");
        } else {
            drop_ids(doc);
        }
    } catch (py::error_already_set& e) {
        // Whatever was thrown, even a KeyError for a missing arc_ table, reaches the caller as
        // ArcidNotFoundError; the real cause goes to the log.
        vk::recover(e);
        log.exception(e, "%s error in _doc.create", logid);
        drop_ids(doc);
        arcid_not_found(doc, con);
    }
    log.debug("%s neue gdocid [%s]", logid, vk::doc(doc).gdocid());
    return py::bool_(true);
}

namespace {

std::string own_table(py::handle con, const char* prefix, py::handle stem) {
    const std::string name = table_name(prefix, stem);
    // The name becomes part of the statement text and cannot be a bound parameter, so it must name
    // an existing table before it is quoted.
    if (!has_table(con, name)) vk::raise_with(PyExc_KeyError, "no table " + name);
    return vk::db::quoted(name);
}

}  // namespace

// The steps of saving a document of the 3.5 tables.
struct Save35 {
    py::object self, doc, con, db, logid;
    vk::Logger log;
    // Initialized from doc, so it must stay declared after it. write35's braces supply the six
    // members above and leave this one to its default, read once for the whole save.
    py::object stem = vk::doc(doc).tblname();

    // State word: bit 0 in progress, bit k the k-th state of the archive.
    unsigned long long state_word() {
        py::object statusdict = vk::doc(doc).statusdict();
        unsigned long long word = vk::truthy(vk::doc(doc).in_progress()) ? 1 : 0;
        // The order by sts_id fixes which bit belongs to which state; another order would change
        // the meaning of stored words.
        py::object rows = vk::db::retried(
            con, db,
            vk::db::statement("select * from " + own_table(con, "sts_", stem) + " order by sts_id"),
            vk::db::Fetch::All);
        // Starts at 1 because bit 0 is taken, and advances for unset states too. For a document in
        // progress with the second and third states set, the word is 1 + 4 + 8 = 13.
        int k = 1;
        for (py::handle r : rows) {
            py::object n = col(r, 1);
            if (!statusdict.is_none() && vk::contains(statusdict, n) && vk::truthy(statusdict[n]))
                word |= 1ULL << k;
            ++k;
        }
        vk::doc(doc).set_status(py::int_(word));
        return word;
    }

    // The document's user, by name or id, when only one of them is known.
    void user() {
        py::object user = vk::doc(doc).user();
        py::object userid = vk::doc(doc).userid();
        std::string where;
        py::dict p;
        // A query runs only when exactly one side is missing. With both set, both None, or an
        // empty name and no id, the document keeps what it has.
        if (vk::truthy(user) && userid.is_none()) {
            where = "usr_name = :u";
            p["u"] = user;
        } else if (user.is_none() && !userid.is_none()) {
            where = "usr_id = :u";
            p["u"] = userid;
        }
        if (where.empty()) return;
        // find_in_set matches a whole entry of the comma-separated Flags, so only enabled users
        // are found. Without a match the document stays unchanged and row() stores what it held.
        py::object row =
            vk::db::retried(con, db,
                            vk::db::statement("select usr_id, usr_name from `sys_usr` where " +
                                                  where + " and find_in_set('enabled', Flags) > 0",
                                              p),
                            vk::db::Fetch::One);
        if (!row.is_none()) {
            vk::doc(doc).set_userid(col(row, 0));
            vk::doc(doc).set_user(col(row, 1));
        }
    }

    // The archive table's row: paths, title, user, text, state word and the
    // index fields the table has columns for.
    void row(py::handle table, unsigned long long word) {
        py::object text = db_fulltext(con, vk::doc(doc).ftx());
        py::object title = vk::doc(doc).title();
        if (PyUnicode_Check(title.ptr())) title = to_db_text(con, title);
        // Must run before the columns are collected, since it may fill in the user name and id
        // read just below.
        user();
        py::dict cols;
        cols["USR_NAME"] = vk::doc(doc).user();
        cols["DOC_LOC"] = vk::doc(doc).docloc();
        cols["EXT_LOC"] = vk::doc(doc).extloc();
        cols["ORI_LOC"] = vk::doc(doc).oriloc();
        cols["DISP_NAME"] = title;
        cols["USR_ID"] = vk::doc(doc).userid();
        cols["DOC_TXT"] = text;
        cols["DOC_STATE"] = py::int_(word);
        cols["SHA1"] = vk::doc(doc).sha1();
        // Without an archive date the column is left out of the update instead of being set to
        // null.
        if (!vk::doc(doc).arcdate().is_none()) cols["TStamp"] = vk::doc(doc).arcdate();
        py::object fields = vk::doc(doc).fields();
        // Runs ahead of the loop so that the field values are read after parsing.
        if (vk::truthy(fields)) parse_addfields(self, doc);
        // Field column names end up in the statement text, so each one used is checked against the
        // reflected columns. An unknown name raises before the update runs, and nothing of the row
        // is written.
        py::object columns = table.attr("columns");
        for (auto [key, f] : py::reinterpret_borrow<py::dict>(fields)) {
            py::object v = vk::addfield(f).value();
            py::object add = vk::addfield(f).add();
            log.debug("%s %s %s %s ", logid, key, v, add);
            // Values such as "", 0 or an empty list are left out too, so the column keeps its
            // stored content.
            if (add.is_none() || v.is_none() || !vk::truthy(v)) continue;
            // Only a column the archive's table has.
            if (!vk::contains(columns, add))
                vk::raise_with(PyExc_KeyError, "no column " + py::str(add).cast<std::string>());
            // A list is stored as one text: the values a and b become "a;b". A field whose column
            // is spelled like one set above replaces that value.
            cols[add] = PyList_Check(v.ptr()) ? py::object(vk::join(";", v)) : v;
        }
        py::dict p;
        std::string sql = vk::db::update(tname(table), cols, p) + " where DOC_ID = :d";
        // Added to the same dict that update received, so one set of parameters serves both the
        // assignments and the where clause.
        p["d"] = vk::doc(doc).docid();
        py::object st = vk::db::statement(sql, p);
        log.debug("%s %s ", logid, st.attr("text"));
        vk::db::retried(con, db, st);
    }

    // New values of `items` (links or tags) that `stored` does not hold yet,
    // each once.
    static py::list new_values(py::handle items, py::set& stored,
                               const std::function<py::object(py::handle)>& as_stored) {
        py::list out;
        if (items.is_none()) return out;
        for (py::handle item : items) {
            // Converted before the comparison, because `stored` holds values as the database
            // returns them.
            py::object v = as_stored(item);
            if (stored.contains(v)) continue;
            // Adding each accepted value also removes repeats within `items`: with a stored and a,
            // b, b given, the result is b alone. The caller's set grows along with it.
            stored.add(v);
            out.append(v);
        }
        return out;
    }

    // Links: new names in one statement; a name listed twice is stored once.
    void links() {
        // Docids are numbered per archive table, so two archives can both have a docid 7; the
        // archive id is needed to tell their links apart.
        py::dict p;
        p["a"] = vk::doc(doc).arcid();
        p["d"] = vk::doc(doc).docid();
        py::set known;
        for (py::handle r :
             vk::db::retried(con, db,
                             vk::db::statement(
                                 "select distinct ref_name from `sys_doclnk` where arc_id = :a and"
                                 " doc_id = :d",
                                 p),
                             vk::db::Fetch::All))
            known.add(col(r, 0));
        // Names that differ only in characters the database cannot hold become equal here and give
        // one row.
        py::list names = new_values(vk::doc(doc).links(), known,
                                    [&](py::handle n) { return to_db_text(con, n); });
        // An insert with an empty values list is not valid SQL.
        if (names.empty()) return;
        py::dict q;
        // The callback supplies the value for row i and column k. Two new names give two rows of
        // three values, with archive id and docid repeated in both.
        const std::string values = vk::db::values_rows(
            "r", static_cast<long>(names.size()), 3,
            [&](long i, long k) {
                return k == 0   ? vk::doc(doc).arcid()
                       : k == 1 ? vk::doc(doc).docid()
                                : py::object(names[i]);
            },
            q);
        py::object st = vk::db::statement(
            "insert into `sys_doclnk` (arc_id, doc_id, ref_name) values " + values, q);
        vk::db::retried(con, db, st);
        log.debug("%s %s ", logid, st.attr("text"));
    }

    // Key words: the new ones in one statement.
    void tags() {
        // This table belongs to one archive, so the docid alone identifies the document, unlike in
        // links().
        const std::string slw = own_table(con, "slw_", stem);
        py::dict p;
        p["d"] = vk::doc(doc).docid();
        py::set known;
        for (py::handle r : vk::db::retried(
                 con, db, vk::db::statement("select DOC_SLW from " + slw + " where doc_id = :d", p),
                 vk::db::Fetch::All))
            known.add(col(r, 0));
        // Tags are compared and stored as given, without the character set conversion that links
        // get.
        py::list tags = new_values(vk::doc(doc).tags(), known, [](py::handle t) {
            return py::reinterpret_borrow<py::object>(t);
        });
        if (tags.empty()) return;
        py::dict q;
        const std::string values = vk::db::values_rows(
            "t", static_cast<long>(tags.size()), 2,
            [&](long i, long k) { return k == 0 ? vk::doc(doc).docid() : py::object(tags[i]); }, q);
        py::object st =
            vk::db::statement("insert into " + slw + " (doc_id, DOC_SLW) values " + values, q);
        vk::db::retried(con, db, st);
        log.debug("%s %s ", logid, st.attr("text"));
    }
};

// Returns None without writing anything for an object of another class or a document without a
// global id. Unlike create35 it catches nothing, so an error in one step reaches the caller and
// the following steps do not run.
py::object write35(py::object self, py::object doc, py::object logid) {
    if (doc.is_none() || !exact(doc, "VelkornDocument")) return py::none();
    py::object pname = vk::doc(doc).profile();
    auto [con, db] = profile_of(self, pname);
    if (!vk::truthy(pname)) vk::doc(doc).set_profile(vk::con(con).profile());
    py::object gdocid = vk::doc(doc).gdocid();
    if (gdocid.is_none() || !vk::truthy(gdocid)) return py::none();
    Save35 s{self, doc, con, db, logid, vk::Logger(vk::processing(self).log())};
    // Comes first because row() stores the word. It also means that a missing sts_ table raises
    // before anything is written.
    const unsigned long long word = s.state_word();
    const auto start = std::chrono::steady_clock::now();
    py::object table = archive_table(con, table_name("arc_", s.stem));
    s.log.debug(
        "%s %s", logid,
        py::float_(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    s.row(table, word);
    // Links and tags are only added: an entry taken off the document keeps its stored row.
    s.links();
    s.tags();
    return py::bool_(true);
}

}  // namespace vkp
