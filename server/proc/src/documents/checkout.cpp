// Check-out and check-in of a document, the edit-mode mark and the list of
// documents in edit mode.
//
// Two users must never both win the same document: the test whether it is
// free and the write are one statement (a conditional update decided by its
// changed rows, or an insert that the unique key on the document refuses);
// the holder is read for the warning only after a refusal.
#include <string>
#include <tuple>

#include "vkproc/calls.h"
#include "dbread.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "proc.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/values.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"

namespace vkp {

namespace {

using vk::to_int;

// A result without a rowcount, or with None in it, counts as 0 changed rows, so checkout36 treats
// it as a refusal and not as a win.
long affected(py::handle result) {
    py::object n = py::getattr(result, "rowcount", py::none());
    return n.is_none() ? 0 : n.cast<long>();
}

// Without a bound sys_doc on the profile the plain quoted table name is used, so the statements
// can still be built.
std::string doc_table(py::handle con) {
    return py::getattr(con, "sys_doc", py::none()).is_none() ? std::string("`sys_doc`")
                                                             : bound_name(con, "sys_doc");
}

// Passes a None row through as None, so a fetch that found nothing can be nested in the call
// without a test of its own.
py::object first(py::handle row) {
    return row.is_none() ? py::none()
                         : py::object(py::reinterpret_borrow<py::object>(row)[py::int_(0)]);
}

// Null and 0 both mean free. The checkout and editmode columns hold the id of the user who has the
// document, and this test reads either one.
bool held(py::handle v) { return !v.is_none() && vk::truthy(v); }

// The profile of the object and the acting user (the object's own when none
// is passed); false when no user is known.
bool prepare(py::handle self, py::handle doc, py::object& userid, py::object& con, py::object& db) {
    // con and db are filled through the references even when the result is false. userid is
    // overwritten in the caller's variable, so what is bound, compared and logged afterwards is
    // the id settled here.
    std::tie(con, db) = profile_of(self, vk::doc(doc).profile());
    if (userid.is_none()) userid = vk::doc(doc).userid();
    return !userid.is_none();
}

// ------------------------------------------------------------------ check-out

py::object checkout36(py::object self, py::object doc, py::object userid) {
    // Claims the document with one conditional update on sys_doc. A check-out by the same user
    // counts as taken too: if user 7 already holds the document, a second call by 7 matches no row
    // and returns false.
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object con, db;
    if (!prepare(self, doc, userid, con, db)) return py::bool_(false);
    vk::Logger log(vk::processing(self).log());
    const std::string t = doc_table(con);
    py::dict p;
    p["g"] = vk::doc(doc).gdocid();
    p["u"] = userid;
    py::object st = vk::db::statement(
        "update " + t +
            " set checkout = :u where gdocid = :g and (checkout is null or checkout = 0)",
        p);
    log.debug("%s", stmt_text(st));
    py::object r = vk::db::retried(con, db, st);
    // No changed row means that the document is held or that its row does not exist. In the second
    // case the select finds nothing and the warning shows None as the holder.
    if (affected(r) != 1) {
        py::object row = vk::db::retried(
            con, db, vk::db::statement("select checkout from " + t + " where gdocid = :g", p),
            vk::db::Fetch::One);
        log.warning("Dokument [%s] ist schon ausgecheckt von User (%s)", vk::doc(doc).gdocid(),
                    first(row));
        return py::bool_(false);
    }
    log.debug("Dokument [%s] ausgecheckt von User (%i)", vk::doc(doc).gdocid(), userid);
    // The object is marked only after the database accepted the claim, so a refused call leaves
    // its check-out state as it was.
    vk::doc(doc).set_is_checkout_object(py::bool_(true));
    vk::doc(doc).set_checkout_userid(userid);
    return py::bool_(true);
}

// The older layout keeps check-outs as rows of sys_doclock, one per held document. There is no row
// to update for a free document, so the insert itself is the test and an IntegrityError is the
// refusal.
py::object checkout35(py::object self, py::object doc, py::object userid) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object con, db;
    if (!prepare(self, doc, userid, con, db)) return py::bool_(false);
    vk::Logger log(vk::processing(self).log());
    // The lock table is bound on the profile before its name is asked for on the next line; keep
    // this order.
    bind_lazily(con, "sys_doclock", "sys_doclock");
    const std::string t = bound_name(con, "sys_doclock");
    py::dict p;
    p["g"] = vk::doc(doc).gdocid();
    p["a"] = vk::doc(doc).arcid();
    // A document object without a _docid member gets null in doc_id instead of raising an error.
    p["d"] = py::getattr(doc, "_docid", py::none());
    p["u"] = userid;
    py::object st = vk::db::statement(
        "insert into " + t + " (gdoc_id, arc_id, doc_id, usr_id) values (:g, :a, :d, :u)", p);
    log.debug("%s", stmt_text(st));
    py::object r;
    py::object dup = py::reinterpret_borrow<py::module_>(mod().sql).attr("IntegrityError");
    // Reads the holder for the warning and gives the false that the caller returns. It uses p by
    // reference, so the gdocid bound for the insert serves this select too.
    auto refused = [&]() {
        py::object row = vk::db::retried(
            con, db, vk::db::statement("select usr_id from " + t + " where gdoc_id = :g", p),
            vk::db::Fetch::One);
        log.warning("Dokument [%s] ist schon ausgecheckt von %s", vk::doc(doc).gdocid(),
                    first(row));
        return py::bool_(false);
    };
    // A duplicate is no failure to try again: it ends the first attempt as
    // it ends the second.
    try {
        r = vk::db::retried(con, db, st, vk::db::Fetch::None, [&](py::error_already_set& e) {
            // The bare throw passes on the exception being handled at that moment, which takes it
            // out of the retry helper and into the catch below. Other errors return from here and
            // leave the helper to go on.
            if (e.matches(dup)) throw;
        });
    } catch (py::error_already_set& e) {
        if (e.matches(dup)) return refused();
        throw;
    }
    log.debug("Dokument [%s] ausgecheckt, doclock_id = %s", vk::doc(doc).gdocid(),
              py::getattr(r, "lastrowid", py::none()));
    vk::doc(doc).set_is_checkout_object(py::bool_(true));
    vk::doc(doc).set_checkout_userid(userid);
    return py::none();
}

// ------------------------------------------------------------------ check-in

py::object checkin_common(py::object self, py::object doc, py::object userid, bool v36) {
    // Serves both layouts: with v36 the holder is a column of sys_doc that is set to null,
    // otherwise a row of sys_doclock that is deleted. The steps are the same: read the holder,
    // refuse if nobody or somebody else has the document, then release it.
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object con, db;
    if (!prepare(self, doc, userid, con, db)) return py::bool_(false);
    vk::Logger log(vk::processing(self).log());
    py::object gdocid = vk::doc(doc).gdocid();
    py::dict p;
    p["g"] = gdocid;
    std::string t, read;
    if (v36) {
        t = doc_table(con);
        read = "select checkout from " + t + " where gdocid = :g";
    } else {
        bind_lazily(con, "sys_doclock", "sys_doclock");
        t = bound_name(con, "sys_doclock");
        read = "select usr_id from " + t + " where gdoc_id = :g";
    }
    py::object holder =
        first(vk::db::retried(con, db, vk::db::statement(read, p), vk::db::Fetch::One));
    if (!held(holder)) {
        log.warning("Dokument [%s] nicht ausgecheckt", gdocid);
        return py::bool_(false);
    }
    // The user id is turned into a number before comparing, since a Python 7 does not equal the
    // text "7" and the holder would otherwise look like another user.
    if (!holder.equal(to_int(userid))) {
        log.warning("Dokument [%s] von einem anderen User (%s) ausgecheckt", gdocid, holder);
        return py::bool_(false);
    }
    p["u"] = userid;
    // The user is part of the condition again, although the holder was just compared: if the lock
    // passes to another user between the read and this write, the statement matches nothing and
    // that user's lock stays.
    py::object st =
        v36 ? vk::db::statement(
                  "update " + t + " set checkout = null where gdocid = :g and checkout = :u", p)
            : vk::db::statement("delete from " + t + " where gdoc_id = :g and usr_id = :u", p);
    log.debug("%s", stmt_text(st));
    try {
        vk::db::retried(con, db, st);
        log.debug("Dokument [%s] wurde von %s eingecheckt", gdocid, userid);
        // These two lines undo what a check-out set on the object. They come after the statement,
        // so a database error leaves the object marked as checked out.
        vk::doc(doc).set_is_checkout_object(py::bool_(false));
        vk::doc(doc).set_checkout_userid(py::none());
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Dokument [%s] konnte nicht eingeckt werden", gdocid);
        return py::bool_(false);
    }
}

// Chooses the implementation by schema and calls it by name on the object, so the methods must be
// registered under exactly these names. Schema 36 leads to checkout_v36, an old schema to
// checkout_v3, and anything else to checkout_v4, which does nothing and returns None.
py::object dispatch_checkout(py::object self, py::object doc, py::object userid, bool out) {
    if (vk::doc(doc).gdocid().is_none()) return py::bool_(false);
    vk::Logger(vk::processing(self).log())
        .debug(out ? "checkout userid = %s" : "checkin userid = %s", userid);
    py::object v = vk::processing(self).version();
    const char* which = old_schema(v) ? "3" : schema36(v) ? "36" : "4";
    std::string name = doc_priv(std::string(out ? "checkout_v" : "checkin_v") + which);
    return self.attr(name.c_str())(doc, userid);
}

// ------------------------------------------------------------------ edit mode

std::string joined(py::handle ids) {
    std::string out;
    for (py::handle i : ids) {
        if (!out.empty()) out += ",";
        out += py::str(i).cast<std::string>();
    }
    return out;
}

// Builds a new list, so turning the ids into texts leaves the elements of the caller's list as
// they are.
py::list id_texts(py::handle ids) {
    py::list out;
    for (py::handle i : ids) out.append(py::str(i));
    return out;
}

// Marks the document, and on request a list of others, for one user. Only the document itself
// decides between success and refusal: another listed document that somebody else holds is passed
// over by the editmode = 0 condition and causes no error.
py::object set_editmode36(py::object self, py::object doc, py::object userid, py::object docids) {
    if (!exact(doc, "VelkornDocument")) return py::none();
    py::object con, db;
    if (!prepare(self, doc, userid, con, db)) return py::bool_(false);
    vk::Logger log(vk::processing(self).log());
    py::object gdocid = vk::doc(doc).gdocid();
    py::list ids;
    if (docids.is_none()) {
        ids.append(gdocid);
    } else {
        // The document's own id is added to the caller's list object itself, so the caller sees
        // the longer list afterwards.
        docids.attr("append")(gdocid);
        ids = id_texts(docids);
    }
    const std::string t = doc_table(con);
    py::dict p;
    p["u"] = userid;
    p["g"] = gdocid;
    // in_list puts the id values into p while it writes their placeholders, so p has to be the
    // dict that is later bound with this statement.
    std::string sql = "update " + t + " set editmode = :u where gdocid in (" +
                      vk::db::in_list("i", ids, p) + ") and editmode = 0";
    auto refuse = [&](py::handle holder) {
        log.warning("Dokument [%s] ist schon im Editmode von User (%s)", gdocid, holder);
        return py::bool_(false);
    };
    py::object holder;
    try {
        // An early read outside the transaction: a document that another user already holds is
        // refused before anything is written. No row comes back for a free document, and the
        // holder is then None.
        holder = first(vk::db::run(db, vk::db::statement("select editmode from " + t +
                                                             " where gdocid = :g and editmode <> 0",
                                                         p))
                           .attr("fetchone")());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler bei Abfrage des Editmodes");
        return py::bool_(false);
    }
    // The user's own mark is no obstacle. When user 7 marks a document again that 7 already holds,
    // the update skips it and the check below still finds 7.
    if (held(holder) && !holder.equal(to_int(userid))) return refuse(holder);
    try {
        // Marking and the test that the document itself is now the user's
        // form one transaction: a mark another user wrote in between is a
        // refusal and nothing of the list stays marked.
        py::object tx = db.attr("begin")();
        try {
            vk::db::run(db, vk::db::statement(sql, p));
            // The read with "for update" locks the row until the transaction ends, so the holder
            // seen here cannot change before the commit. Example: 7 marks documents 10 and 11, but
            // 9 took 10 after the first read; the update marks only 11, this read finds 9, and the
            // rollback frees 11 again.
            holder = first(vk::db::run(db, vk::db::statement("select editmode from " + t +
                                                                 " where gdocid = :g for update",
                                                             p))
                               .attr("fetchone")());
        } catch (...) {
            // Rolls back on every kind of exception and passes it on, so no transaction stays open
            // on the link; Python errors are then logged by the outer catch.
            tx.attr("rollback")();
            throw;
        }
        if (held(holder) && !holder.equal(to_int(userid))) {
            tx.attr("rollback")();
            return refuse(holder);
        }
        tx.attr("commit")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler bei Setzen des Editmodes");
        return py::bool_(false);
    }
    log.debug("Dokument [%s] in Editmode von User (%i)", py::str(joined(ids)), userid);
    return py::bool_(true);
}

// Clears edit marks, either all of one user or those of the given documents. Besides a document it
// accepts a request object of class kvqReq. None means a wrong class or that no listed document
// exists, false a missing user, another holder or a failed final update.
py::object unset_editmode36(py::object self, py::object doc, py::object userid,
                            py::object unset_all, py::object docids) {
    if (!exact(doc, "VelkornDocument") && !exact(doc, "kvqReq")) return py::none();
    py::object con, db;
    if (!prepare(self, doc, userid, con, db)) return py::bool_(false);
    vk::Logger log(vk::processing(self).log());
    py::object gdocid = vk::doc(doc).gdocid();
    py::list ids;
    if (docids.is_none()) {
        ids.append(gdocid);
    } else if (PyLong_CheckExact(docids.ptr())) {
        ids.append(docids);
    } else {
        if (!vk::contains(docids, gdocid)) docids.attr("append")(gdocid);
        ids = id_texts(docids);
    }
    const std::string t = doc_table(con);
    py::dict p;
    p["u"] = userid;
    // This branch goes by the user alone and ignores the ids collected above, so it works without
    // a gdocid and leaves marks of other users in place.
    if (vk::truthy(unset_all)) {
        py::object st =
            vk::db::statement("update " + t + " set editmode = 0 where editmode = :u", p);
        log.debug("%s", stmt_text(st));
        vk::db::retried(con, db, st);
        log.debug("Alle Dokumente von Userid %i zurückgesetzt", userid);
        return py::bool_(true);
    }
    const std::string in = vk::db::in_list("i", ids, p);
    // One row is fetched and only its holder is compared, whichever row the server returns first.
    // If user 7 passes 10, 11 and 12, with 11 held by 9, and the row returned is that of 10, the
    // update below clears 10 and 12, keeps 11 and returns true.
    py::object row = vk::db::retried(
        con, db,
        vk::db::statement("select editmode from " + t + " where gdocid in (" + in + ")", p),
        vk::db::Fetch::One);
    if (row.is_none()) return py::none();
    py::object holder = first(row);
    if (held(holder) && !holder.equal(to_int(userid))) {
        log.warning("Dokument [%s] von einem anderen User (%i) in Editmode", py::str(joined(ids)),
                    holder);
        return py::bool_(false);
    }
    // Marks of other users stay: only free rows and the user's own are cleared.
    py::object st =
        vk::db::statement("update " + t + " set editmode = 0 where gdocid in (" + in +
                              ") and (editmode = 0 or editmode is null or editmode = :u)",
                          p);
    log.debug("%s", stmt_text(st));
    try {
        vk::db::retried(con, db, st);
        log.debug("Editmode von Dokument [%s] wurde von %s zurückgesetzt", py::str(joined(ids)),
                  userid);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Editmode von Dokument [%s] konnte nicht zurückgesetzt werden",
                      py::str(joined(ids)));
        return py::bool_(false);
    }
}

// Lists all documents of the profile that are in edit mode, not just the given one; the id is only
// stored on the object. The result goes into in_editmode as comma-separated text, and the return
// value is None on every path.
py::object get_ineditmode(py::object self, py::object doc, py::object gdocid, py::object) {
    if (vk::truthy(gdocid) && !(PyLong_Check(gdocid.ptr()) && gdocid.equal(py::int_(0)))) {
        vk::doc(doc).set_gdocid(PyLong_Check(gdocid.ptr()) ? gdocid : to_int(gdocid));
    } else if (vk::doc(doc).gdocid().is_none()) {
        return py::none();
    }
    py::object profile = vk::doc(doc).profile();
    py::object con, db;
    if (vk::truthy(profile)) {
        con = vk::processing(self).con()[profile];
        db = vk::processing(self).db()[profile];
    } else {
        // Without a profile the main connection is used and its profile is written to the object,
        // so later calls with the same object find it set. The get call gives None for a missing
        // main link, which ends the method below.
        con = vk::connections(vk::processing(self).con()).main();
        db = py::getattr(vk::processing(self).db(), "get")("main");
        vk::doc(doc).set_profile(vk::con(con).profile());
    }
    if (db.is_none()) return py::none();
    py::object st = vk::db::statement(
        "select gdocid from " + doc_table(con) + " where editmode <> 0", py::dict());
    try {
        py::list out;
        for (py::handle row : vk::db::run(db, st).attr("fetchall")())
            out.append(py::str(first(row)));
        // Set only after all rows were read: an error on the way is logged and leaves the former
        // value, while no marked document at all gives an empty text.
        vk::doc(doc).set_in_editmode(vk::join(",", out));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        vk::Logger(vk::processing(self).log())
            .exception(e, "Fehler bei der Datenbankabfrage %s", stmt_text(st));
    }
    return py::none();
}

}  // namespace

py::object checkout(py::object self, py::object doc, py::object userid) {
    return dispatch_checkout(self, doc, userid, true);
}

py::object checkin(py::object self, py::object doc, py::object userid) {
    return dispatch_checkout(self, doc, userid, false);
}

// A document without an id is refused before the schema is looked at. The call then goes by name
// to the variant for the schema, as for check-out.
py::object set_editmode(py::object self, py::object doc, py::object userid, py::object docids) {
    if (vk::doc(doc).gdocid().is_none()) return py::bool_(false);
    vk::Logger(vk::processing(self).log()).debug("set_editmode userid = %s", userid);
    const std::string n =
        doc_priv(schema36(vk::processing(self).version()) ? "set_editmode_v36" : "set_editmode_v4");
    return self.attr(n.c_str())(doc, userid, docids);
}

// Registers the methods that the dispatching functions look up by name at run time. A name changed
// here but not there still compiles and fails only when the method is called.
void add_checkout_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    b.def_private("checkout_v36", &checkout36, py::arg("_doc"), py::arg("userid"));
    b.def_private("checkout_v3", &checkout35, py::arg("_doc"), py::arg("userid"));
    b.def_private(
        "checkin_v36",
        [](py::object self, py::object doc, py::object userid) {
            return checkin_common(self, doc, userid, true);
        },
        py::arg("_doc"), py::arg("userid"));
    b.def_private(
        "checkin_v3",
        [](py::object self, py::object doc, py::object userid) {
            return checkin_common(self, doc, userid, false);
        },
        py::arg("_doc"), py::arg("userid"));
    // The variants for other schemas exist so that the lookup by name succeeds; they touch no data
    // and return None.
    for (const char* n : {"checkout_v4", "checkin_v4"})
        b.def_private(
            n, [](py::object, py::object, py::object) { return py::none(); }, py::arg("_doc"),
            py::arg("userid"));

    b.def(
        "unset_editmode",
        [](py::object self, py::object doc, py::object userid, py::object unset_all,
           py::object docids) -> py::object {
            // A missing gdocid is accepted only together with unset_all, because that path selects
            // rows by user and not by document.
            if (py::getattr(doc, "gdocid", py::none()).is_none() && !vk::truthy(unset_all))
                return py::bool_(false);
            vk::Logger(vk::processing(self).log()).debug("unset_editmode userid = %s", userid);
            const std::string n =
                doc_priv(schema36(vk::processing(self).version()) ? "unset_editmode_v36"
                                                                  : "unset_editmode_v4");
            return self.attr(n.c_str())(doc, userid, unset_all, docids);
        },
        py::arg("_doc"), py::arg("userid") = none, py::arg("unset_all") = false,
        py::arg("docids") = none);
    b.def_private("set_editmode_v36", &set_editmode36, py::arg("_doc"), py::arg("userid"),
                  py::arg("docids"));
    b.def_private(
        "set_editmode_v4",
        [](py::object, py::object, py::object, py::object) { return py::none(); }, py::arg("_doc"),
        py::arg("userid"), py::arg("docids"));
    b.def_private("unset_editmode_v36", &unset_editmode36, py::arg("_doc"), py::arg("userid"),
                  py::arg("unset_all"), py::arg("docids"));
    b.def_private(
        "unset_editmode_v4",
        [](py::object, py::object, py::object, py::object, py::object) { return py::none(); },
        py::arg("_doc"), py::arg("userid"), py::arg("unset_all"), py::arg("docids"));
    b.def("get_ineditmode", &get_ineditmode, py::arg("_doc"), py::arg("_gdocid") = none,
          py::arg("logid") = py::str(""));
}

}  // namespace vkp
