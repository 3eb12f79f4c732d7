// VelkornDLMCheck: the lifecycle thread.  Once a day per profile, at the
// profile's check time, it tests its connection, maintains the database and
// runs the expiry run, which hands every due document to `expire_document`.
//
// Rules:
// - The thread has its own connection per profile (`db`) and its own
//   processing object sharing that very map, so a reconnect reaches both.
// - A profile's day is done once `maintained` and `checked` are set; both are
//   armed again when the calendar date changes (`rundate`), so neither an
//   opted-out profile nor a check time just after midnight repeats the work,
//   and a pass that misses the hour after midnight skips no day.
// - `clock` (none: the local time) and `queue_wait` are class settings that
//   tests change; every wait releases the GIL (the queue's own wait).
// - An error that escapes a pass is logged with its trace; the thread goes on
//   with its next pass.
// - Statements without values reach the database exactly as written (percent
//   signs included); values always travel as bound parameters.
#include <string>
#include <vector>

#include "core.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/translate.h"
#include "vk/values.h"
#include "vk/db.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

// The package and removal of one due document (expire.cpp).
void add_expire_methods(vk::ClassBuilder& b);

namespace {

// The thread's own date and time decisions come from here, while the ages in maintain_db are
// measured by the database's now(). A test clock moves the first and not the second.
py::object clock_now(py::handle self) {
    py::object c = vk::dlm_check(self).clock();
    if (c.is_none()) return vk::imported("datetime").attr("datetime").attr("now")();
    return c();
}

// A comparison Python cannot do, such as a time with none, gives -1 and is rethrown as the Python
// error, so that it does not pass for "not yet due".
bool ge(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The time of day of `now` is at or after the profile's check time.
bool due_time(py::handle now, py::handle profile) {
    // The bound is inclusive and holds until midnight: with check time 02:00, 01:59 is false,
    // 02:00 and 23:50 are true, and 00:10 of the next day is false again.
    return ge(now.attr("time")(), vk::con(profile).check_time());
}

vk::Logger logger(py::handle self) { return vk::Logger(vk::dlm_check(self).log()); }
py::object tname(py::handle self) { return vk::dlm_check(self).name(); }

// The day's flags by profile: `checked` (the expiry run) and `maintained`.
enum class Day { checked, maintained };
// set_flag writes through the returned object, so this has to be the thread's own dict and not a
// copy.
py::object day_flags(py::handle self, Day which) {
    return which == Day::checked ? vk::dlm_check(self).checked() : vk::dlm_check(self).maintained();
}
void set_flag(py::handle self, Day which, py::handle profile, bool v) {
    day_flags(self, which)[profile] = py::bool_(v);
}
bool flag(py::handle self, Day which, py::handle profile) {
    // Reads by subscript, so a profile without an entry raises KeyError. run_pass avoids this by
    // first testing that `db` holds the profile, since thread_init fills both with the same keys.
    return vk::truthy(day_flags(self, which)[profile]);
}

// The day's work of the profile has begun today.
void mark_day(py::handle self, py::handle profile) {
    // run_pass compares this date with today's; once they differ, it clears both flags and sets
    // the date back to none.
    vk::dlm_check(self).rundate()[profile] = clock_now(self).attr("date")();
}

// ------------------------------------------------------------------ connections

bool reconnect(py::object self, py::object profile) {
    // The new connection is opened and tested before the old one is touched. When either fails,
    // `db` keeps its old entry and false is returned, so a later pass can try again.
    vk::Logger log = logger(self);
    log.debug("%s reconnect", tname(self));
    py::object con = vk::server(vk::dlm_check(self).kvqserver()).con();
    py::object prof = vk::connections(con).connections()[profile];
    py::object c;
    try {
        c = open_autocommit(vk::con(prof).engine());
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.trace(vk::level::ERROR, e,
                  vk::tr("%s Reconnect gescheitert").cast<std::string>().c_str(), tname(self));
        return false;
    }
    // Callers take a true answer to mean that db[profile] is usable, so the new object is tested
    // before it is stored.
    if (!vk::truthy(vk::db::sql().attr("is_connection")(c))) {
        logger(self).tr(vk::level::ERROR, "%s Reconnect gescheitert", tname(self));
        return false;
    }
    py::object db = vk::dlm_check(self).db();
    py::object old = db.attr("get")(profile);
    db[profile] = c;
    // The identity test matters when the engine hands out the same object again: without it the
    // connection just stored would be closed.
    if (!old.is_none() && !old.is(c)) {
        try {
            old.attr("close")();
        } catch (py::error_already_set& e) {
            vk::recover(e);  // the replaced link is dropped anyway
        }
    }
    logger(self).tr(vk::level::WARNING, "%s Reconnect erfolgreich db = %s", tname(self),
                    conn_text(c));
    // The main profile's connection is also reachable as "main" in the processing object. Without
    // this step that entry would still point to the connection closed above.
    if (profile.equal(vk::con(vk::connections(con).main()).profile()))
        vk::processing(vk::dlm_check(self).kvqProcessing()).db()["main"] = c;
    return true;
}

// "select now()"; a lost connection is replaced.  False when it could not be.
bool keep_alive(py::object self, py::object profile) {
    try {
        vk::db::run(vk::dlm_check(self).db()[profile], "select now()").attr("fetchall")();
        return true;
    } catch (py::error_already_set& e) {
        // An OperationalError alone counts as a lost connection. Any other error leaves this
        // method and ends the pass, to be logged in thread_run.
        if (!e.matches(vk::db::sql().attr("OperationalError").ptr())) throw;
    }
    logger(self).tr(vk::level::ERROR, "%s Keine Datenbankverbindung zu %s, versuche reconnect...",
                    tname(self), profile);
    // Called as a Python attribute, so a replacement set on the object or class is used. A success
    // puts a new connection into `db`; callers must therefore read db[profile] after keep_alive,
    // not before.
    if (vk::truthy(self.attr("reconnect")(profile))) return true;
    logger(self).error("%s Reconnect nicht erfolgreich für %s", tname(self), profile);
    return false;
}

// ------------------------------------------------------------------ database maintenance

// Runs `step`; a failing statement is logged with `failure` and false returned.
template <typename F>
bool guarded(py::handle self, const char* failure, F&& step) {
    // Python and database errors arrive as error_already_set and end here; other C++ exceptions
    // pass through. `failure` needs exactly one %s, which takes the thread name.
    try {
        step();
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        logger(self).exception(e, failure, tname(self));
        return false;
    }
}

// Repairs rows whose ids a read found, with one bound update.
void repair_ids(py::object self, py::handle db, const std::string& select, const char* id_col,
                const char* read_failure, const char* found, const std::string& update_head,
                const char* done, const char* update_failure) {
    // Reads first and then updates by id, so that the log can name the rows that were changed. A
    // failed read ends the repair without an update.
    py::list found_rows;
    if (!guarded(self, read_failure, [&] { found_rows = vk::db::rows(db, select); })) return;
    // Also keeps the statement below valid, since an empty "in ()" is a syntax error in MySQL.
    if (found_rows.empty()) return;
    vk::Logger log = logger(self);
    log.warning(found, tname(self));
    py::list ids;
    std::string joined;
    for (py::handle r : found_rows) {
        py::object id = r[py::str(id_col)];
        ids.append(id);
        if (!joined.empty()) joined += ",";
        joined += py::str(id).cast<std::string>();
    }
    py::dict p;
    // in_list returns the placeholders and fills `p` with their values. Ids 4 and 9 give two bound
    // parameters, while `joined` is "4,9" and serves the log line alone.
    std::string sql = update_head + " (" + vk::db::in_list("p", ids, p) + ")";
    if (guarded(self, update_failure, [&] { vk::db::run(db, sql, p); }))
        log.info(done, tname(self), joined);
}

// A select that finds rows, then an update by the same condition.
void clear_by_condition(py::object self, py::handle db, const char* select,
                        const char* read_failure, const char* found, const char* update,
                        const char* done, const char* update_failure) {
    // The rows read here decide only whether there is something to log and update. The update
    // finds its rows by itself, so `select` and `update` must carry the same where clause.
    py::list found_rows;
    if (!guarded(self, read_failure, [&] { found_rows = vk::db::rows(db, select); })) return;
    if (found_rows.empty()) return;
    vk::Logger log = logger(self);
    log.info(found, tname(self));
    if (guarded(self, update_failure, [&] { vk::db::run(db, update); }))
        log.info(done, tname(self));
}

// A stored path compared for sharing: none and the empty text are no path.
bool shared(py::handle a, py::handle b) {
    // Testing `a` for the empty text is enough: a filled `a` can not equal an empty `b`.
    if (a.is_none() || b.is_none() || !vk::truthy(a)) return false;
    return a.equal(b);
}

py::object doc_paths(py::object self, py::handle db, py::handle gdocid) {
    py::dict p;
    p["g"] = gdocid;
    // repair_duplicates reads the columns by position, so their order must stay the same for
    // duplicate and source. None is returned when the document has no row.
    py::list r =
        vk::db::rows(db, "select docloc, extloc, oriloc from sys_doc where gdocid = :g", p);
    (void)self;
    return r.empty() ? py::object(py::none()) : py::object(r[0]);
}

// Removes the copies a failed repair made: the paths that changed on the
// document (the source's files stay untouched).
void remove_copies(py::handle doc, const std::vector<py::object>& before) {
    // This order must match `before`, which the caller fills as docloc, extloc, oriloc.
    static const char* attrs[] = {"docloc", "extloc", "oriloc"};
    py::object expand = vk::imported("ntpath").attr("expandvars");
    py::object os = vk::imported("os");
    for (std::size_t i = 0; i < 3; ++i) {
        py::object now = doc.attr(attrs[i]);
        // With "a.tif", none, "b.pdf" before and "c.tif", none, "b.pdf" now, only c.tif is
        // removed.
        if (!vk::truthy(now) || now.equal(before[i])) continue;
        try {
            os.attr("remove")(expand(now));
        } catch (py::error_already_set& e) {
            // A file that is already gone or can not be removed is passed over, so the remaining
            // paths still get their turn; other errors go to the caller.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

void repair_duplicates(py::object self, py::object profile, py::handle db, py::handle prof) {
    py::list history;
    if (!guarded(self, "%s Fehler beim Prüfen der sys_history", [&] {
            history = vk::db::rows(db, "select * from sys_history where taskid = " +
                                           std::to_string(vk::code(vk::Task::duplicated_from)));
        }))
        return;
    vk::Logger log = logger(self);
    py::object proc = vk::dlm_check(self).kvqProcessing();
    for (py::handle h : history) {
        // In these history rows `gdocid` is the duplicate and `value1` the document it was made
        // from. Both are turned into integers before they are bound as ids.
        py::object dup_id = vk::to_int(h[py::str("gdocid")]);
        py::object src_id = vk::to_int(h[py::str("value1")]);
        py::object dup, src;
        // A read that fails and a document that no longer exists both lead to the next history
        // entry; only the failed read is logged. The same holds for the source below.
        if (!guarded(self, "%s Fehler beim Prüfen der sys_history",
                     [&] { dup = doc_paths(self, db, dup_id); }) ||
            dup.is_none())
            continue;
        if (!guarded(self, "%s Fehler beim Prüfen der sys_history",
                     [&] { src = doc_paths(self, db, src_id); }) ||
            src.is_none())
            continue;
        bool any = false;
        // Paths are compared column by column, docloc with docloc and so on. When none of the
        // three pairs matches there is nothing to separate, so a duplicate corrected earlier is
        // passed over on later days.
        for (int i = 0; i < 3; ++i) any = any || shared(dup[py::int_(i)], src[py::int_(i)]);
        if (!any) continue;
        py::object doc = vk::doc_class("VelkornDocument")();
        vk::doc(doc).set_profile(profile);
        vk::doc(doc).set_gdocid(dup_id);
        py::list levels;
        levels.append("base");
        levels.append("paths");
        vk::proc::load(proc, doc, dup_id, levels);
        // Taken after the load and before duplicate_files changes the paths on `doc`.
        // remove_copies needs these values to tell new copies from files the source still uses.
        std::vector<py::object> before = {vk::doc(doc).docloc(), vk::doc(doc).extloc(),
                                          vk::doc(doc).oriloc()};
        py::tuple res = vk::proc::duplicate_files(proc, prof, doc);
        // The first item tells whether the copying worked, the second holds a message that may be
        // empty. A failure may come after some files were copied, hence the clean-up before the
        // next entry.
        if (!vk::truthy(res[0])) {
            remove_copies(doc, before);
            log.error(
                "%s Es hat einen Fehler bei der Korrektur eines duplizierten Dokuments [%s] "
                "gegeben",
                tname(self), dup_id);
            if (vk::truthy(res[1])) log.error("%s %s", tname(self), res[1]);
            continue;
        }
        // Until this write the stored row still names the shared files; the new paths exist only
        // on `doc`.
        if (!vk::truthy(vk::proc::write(proc, doc)))
            log.error("%s Das duplizierte Dokument konnte nicht gespeichert werden [%s]",
                      tname(self), dup_id);
        else
            log.info("%s Die Pfade eines duplizierten Dokuments wurden korrigiert [%d]",
                     tname(self), dup_id);
    }
}

void maintain_db(py::object self, py::object profile) {
    // Flag and date are set before the first step, so a step failure that `guarded` logs does not
    // by itself bring the work back in the next pass. The steps do not depend on each other's
    // success: each one that fails is logged and the next one runs.
    set_flag(self, Day::maintained, profile, true);
    mark_day(self, profile);
    vk::Logger log = logger(self);
    log.debug("%s maintain_db %s", tname(self), profile);
    py::object kvqserver = vk::dlm_check(self).kvqserver();
    py::object prof = vk::connections(vk::server(kvqserver).con()).connections()[profile];
    // Must be read after run_pass has called keep_alive, which may have replaced the entry.
    py::object db = vk::dlm_check(self).db()[profile];

    // 1. scratch rows older than three days
    if (guarded(self, "%s Fehler beim Bereinigen der tmp_fullsql", [&] {
            vk::db::run(db, "delete from tmp_fullsql where tstamp < now() - interval 3 day");
        }))
        log.info("%s tmp_fullsql bereinigt", tname(self));

    // 2. retention rules with an impossible date
    if (!vk::con(prof, vk::or_none).sys_doclifecycle().is_none())
        repair_ids(self, db, "select * from sys_doclifecycle where `date` < '1900-01-01'", "id",
                   "%s Fehler beim Prüfen der sys_doclifecycle",
                   "%s DB Maintain: Fehlerhafte DLM-Konfiguration gefunden (Datum < 1900)",
                   "update sys_doclifecycle set `date` = null where id in",
                   "%s Fehler der Datumsfelderin der sys_doclifecycle korrigiert. ID [%s]",
                   "%s Fehler beim Korrigieren der sys_doclifecycle");

    // 3. date and number fields are searched exactly
    repair_ids(self, db, "select * from sys_addfields where type in (1,5,6,7,8,12) and mode <> 0",
               "addfieldid", "%s Fehler beim Prüfen der sys_addfields",
               "%s DB Maintain: Fehlerhafte Addfield-Konfiguration gefunden (Suchmethode nicht "
               "'exakt' bei Datums,Interval oder Zahlenfelder)",
               "update sys_addfields set mode = 0 where addfieldid in",
               "%s Fehler der Datumsfelderin der sys_addfields korrigiert. ID [%s]",
               "%s Fehler beim Korrigieren der sys_addfields");

    // 4. done resubmissions older than keep_resubs days
    py::object days = vk::server(kvqserver).keep_resubs();
    // The setting has to be an integer. With none or a text the cast throws, and this step and the
    // ones after it do not run.
    long n = days.cast<long>();
    py::dict p;
    p["days"] = py::int_(n);
    // Shared by the select and the delete, so that both mean the same rows. The bit test accepts
    // status 4, 5 and 6 but not 3 or 8. With keep_resubs 30, a matching row dated 31 days ago is
    // deleted and one dated 29 days ago stays.
    const std::string cond = " where status & 4 = 4 and `date` < now() - interval :days day";
    py::list old;
    if (guarded(self, "%s Fehler beim Prüfen der sys_timer",
                [&] { old = vk::db::rows(db, "select * from sys_timer" + cond, p); }) &&
        !old.empty()) {
        log.info("%s Es wurden %s Wiedervorlagen gefunden, die älter als %d Tage sind.",
                 tname(self), py::len(old), n);
        if (guarded(self, "%s Fehler beim Bereinigen der sys_timer",
                    [&] { vk::db::run(db, "delete from sys_timer" + cond, p); }))
            log.info("%s Wiedervorlagenliste bereinigt.", tname(self));
    }

    // 5., 6. private-annotation rights
    clear_by_condition(
        self, db, "select * from sys_arcxs where rights & 2121728 > 0",
        "%s Fehler beim Prüfen der sys_arcxs",
        "%s Private Anno Berechtigung aus sys_arcxs entfernen.",
        "update sys_arcxs set rights = (rights & ~ 2121728) where rights & 2121728 > 0",
        "%s sys_arcxs bereinigt.", "%s Fehler beim Bereinigen der sys_arcxs");
    // The inverted mask clears just these bits and keeps the rest of `role`. Afterwards the
    // condition no longer matches, so the next day's run finds nothing to update.
    clear_by_condition(self, db, "select * from sys_user where role & 2121728 > 0",
                       "%s Fehler beim Prüfen der sys_user",
                       "%s Private Anno Berechtigung aus sys_user.role entfernen.",
                       "update sys_user set role = (role & ~ 2121728) where role & 2121728 > 0",
                       "%s sys_user.role bereinigt.",
                       "%s Fehler beim Bereinigen der sys_user.role");

    // 7. duplicates that still share a file with their source
    repair_duplicates(self, profile, db, prof);

    // 8. doubled percent signs in bookmarks
    for (;;) {
        // One Replace only halves a run of percent signs, so select and update repeat until no row
        // matches: "a%%%%b" becomes "a%%b", then "a%b", and the third select ends the loop. Both
        // failure branches must break, or a statement that keeps failing would repeat without end.
        py::list found;
        if (!guarded(self, "%s Fehler beim Prüfen der sys_bookmarks", [&] {
                found =
                    vk::db::rows(db, "select * from sys_bookmarks where bookmark rlike '%(%)+'");
            }))
            break;
        if (found.empty()) break;
        log.info("%s Entferne doppelte Prozentzeichen aus Lesezeichen.", tname(self));
        if (!guarded(self, "%s Fehler beim Bereinigen der sys_bookmarks", [&] {
                vk::db::run(
                    db,
                    "update sys_bookmarks set bookmark = Replace(bookmark, '%%', '%') where "
                    "bookmark rlike '%(%)+'");
            }))
            break;
        log.info("%s sys_bookmarks bereinigt.", tname(self));
    }
}

// ------------------------------------------------------------------ daily expiry run

py::object expanded(py::handle path) { return vk::imported("ntpath").attr("expandvars")(path); }

// The steps of one profile's daily expiry run.
struct DlmPass {
    // check_dlm fills the members up to `name` by position, so their order counts. `con` must also
    // stay ahead of `expired_dir`, whose initializer reads it. `db` starts empty and is set only
    // after keep_alive.
    py::object self, profile, con, now;
    vk::Logger log;
    py::object name;
    py::object os = vk::imported("os");
    py::object expired_dir = expanded(vk::con(con).expired_dir());
    py::object db{};

    // Asked between documents, so that a long run can end after the current one instead of working
    // through the whole list.
    bool stopped() const { return vk::dlm_check(self).stopsignal(); }

    // The expiry folder, made when it is missing.
    bool expiry_folder() {
        // os.mkdir makes the last level only, so a missing parent folder makes it fail. False ends
        // the run in check_dlm before any document is touched.
        if (!vk::truthy(os.attr("path").attr("exists")(expired_dir))) {
            log.warning("%s Konnte das Expired Verzeichnis %s nicht finden, wird neu angelegt",
                        name, expired_dir);
            try {
                os.attr("mkdir")(expired_dir);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s Fehler beim Anlegen des Expired Verzeichnis %s", name,
                              expired_dir);
                return false;
            }
        }
        return true;
    }

    // Markers of archive-wide jobs left unfinished: their archives' documents
    // are flagged for recalculation.
    py::list flag_marked_archives() {
        // check_dlm keeps the returned rows and passes them to drop_markers later. A failed read
        // returns an empty list, so no marker is dropped in that run.
        py::list recalc;
        try {
            recalc = vk::db::rows(db, "select * from sys_config where name like 'recalculate_%%'");
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log.exception(
                e, "%s Fehler beim Suchen liegengebliebener Thread-Locks in der sys_config", name);
        }
        for (py::handle row : recalc) {
            py::dict p;
            // A marker's `value` is the archive id. The update sets expired_flags to 1 on that
            // archive's documents, which is the condition recalculate_flagged selects by.
            p["arcid"] = row[py::str("value")];
            try {
                vk::db::run(db, "update sys_doc set expired_flags = 1 where arcid = :arcid", p);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s Fehler beim Setzen des recalculate-Flags", name);
            }
        }
        return recalc;
    }

    // Flagged documents are recalculated before any is selected as due.
    void recalculate_flagged() {
        py::object proc = vk::dlm_check(self).kvqProcessing();
        try {
            // Selects by the flag alone, so documents flagged in some other way are recalculated
            // together with those of the marked archives.
            py::list flagged =
                vk::db::rows(db, "select gdocid from sys_doc where expired_flags = 1");
            if (!flagged.empty()) {
                log.warning("%s DLM: Es müssen %s Dokument(e) neuberechnet werden", name,
                            py::len(flagged));
                for (py::handle row : flagged) {
                    // Leaves only the loop. check_dlm asks stopped() again right after this method
                    // and returns before the markers are dropped.
                    if (stopped()) break;
                    py::object gdocid = row[py::str("gdocid")];
                    py::object ok, expired;
                    try {
                        py::object r = vk::proc::recalculate_expired_date(proc, gdocid, profile);
                        // The answer must be a tuple of two. A tuple of another length raises
                        // TypeError in the next line, while a value that is no tuple makes the
                        // cast throw cast_error, which needs its own handler below.
                        py::tuple pair = r.cast<py::tuple>();
                        if (pair.size() != 2) vk::raise_with(PyExc_TypeError, "not a pair");
                        ok = pair[0];
                        expired = pair[1];
                    } catch (py::error_already_set& e) {
                        vk::recover(e);
                        log.exception(e,
                                      "%s Fehler bei recalculate_expired_date, mache mit nächsteem "
                                      "Eintrag weiter",
                                      name);
                        // One document that fails must not hold up the others, so the loop goes on
                        // and writes no history for it.
                        continue;
                    } catch (const py::cast_error&) {
                        try {
                            // cast_error is a C++ exception without a Python error behind it, and
                            // the logger takes an error_already_set. Raising a TypeError and
                            // catching it at once supplies one.
                            vk::raise_with(PyExc_TypeError,
                                           "recalculate_expired_date gave no pair");
                        } catch (py::error_already_set& e) {
                            vk::recover(e);
                            log.exception(e,
                                          "%s Fehler bei recalculate_expired_date, mache mit "
                                          "nächsteem Eintrag weiter",
                                          name);
                        }
                        continue;
                    }
                    // History is written only for documents whose recalculation reported success.
                    if (!vk::truthy(ok)) continue;
                    try {
                        py::object hist = vk::doc_class("VelkornHistory")();
                        vk::history(hist).set_userid(1);
                        vk::history(hist).set_taskid(py::int_(vk::code(vk::Task::expiry_date_set)));
                        // The entry records the new expiry date as text: 5 March 2024 becomes
                        // "05.03.2024", and a document without an expiry date gets "leer".
                        vk::history(hist).set_value1(expired.is_none()
                                                         ? py::object(py::str("leer"))
                                                         : expired.attr("strftime")("%d.%m.%Y"));
                        vk::proc::write_history(
                            proc,
                            {.history = hist, .profile = profile, .gdocid = gdocid, .logid = name});
                    } catch (py::error_already_set& e) {
                        vk::recover(e);
                        log.exception(
                            e,
                            "%s Fehler beim Erzeugen eines Historieeintrags für %s. Mache "
                            "mit nächstem Eintrag weiter",
                            name, gdocid);
                    }
                }
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            logger(self).trace_tr(vk::level::ERROR, e,
                                  "%s Fehler bei Abfrage des recalculate-Flags.", name);
        }
    }

    // The markers, once their documents are recalculated.
    void drop_markers(const py::list& recalc) {
        // Deletes by the `conid` of the rows read at the start of the run. A marker added while
        // documents were being recalculated is not among them and stays for the next run.
        for (py::handle row : recalc) {
            py::dict p;
            p["conid"] = row[py::str("conid")];
            try {
                vk::db::run(db, "delete from sys_config where conid = :conid", p);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e, "%s Fehler beim Löschen des recalculate-Flags", name);
            }
        }
    }

    // Due documents: the calendar date of their expiry on or before today;
    // each goes into the day folder.  False when a stop request came.
    bool expire_due() {
        py::list due;
        bool selected = true;
        try {
            py::dict p;
            // Only the calendar date counts: a document that expires today at 18:00 is already due
            // at a 02:00 check. Documents still flagged are left out, because their stored date is
            // waiting to be recalculated.
            p["today"] = now.attr("date")();
            due = vk::db::rows(
                db,
                "select gdocid, expired from sys_doc where expired is not null and "
                "cast(expired as date) <= :today and (expired_flags is null or expired_flags = 0)",
                p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            logger(self).trace_tr(vk::level::ERROR, e,
                                  "%s Fehler bei Abfrage der Dokumentenlebensdauer.", name);
            selected = false;
        }
        if (selected && !due.empty()) {
            log.warning("%s DLM: Es müssen %s Dokument(e) gelöscht werden", name, py::len(due));
            // One folder per day: an expiry folder "D:/expired" and 5 March 2024 give
            // "D:/expired/2024_03_05".
            py::object folder = py::str("%s/%s").attr("__mod__")(
                py::make_tuple(expired_dir, now.attr("strftime")("%Y_%m_%d")));
            // The folder may already be there when an earlier run of the same day made it.
            if (!vk::truthy(os.attr("path").attr("exists")(folder))) {
                try {
                    os.attr("mkdir")(folder);
                    log.debug("%s Unterverzeichnis angelegt %s", name, folder);
                } catch (py::error_already_set& e) {
                    vk::recover(e);
                    log.exception(e, "%s Fehler beim Anlegen des Unterverzeichnis %s", name,
                                  folder);
                    // Without a day folder the documents go into the expiry folder itself, which
                    // expiry_folder found or made earlier in this run.
                    folder = expanded(vk::con(con).expired_dir());
                }
            }
            // Begins empty for each run that has due documents, so nothing noted on an earlier day
            // carries over.
            vk::dlm_check(self).set_empty_root_warned(py::set());
            for (py::handle row : due) {
                // False keeps check_dlm from logging the run as completed. Documents not reached
                // keep their rows and match the same select in a later run.
                if (stopped()) return false;
                self.attr("expire_document")(profile, con, row, due, folder);
            }
        }
        return true;
    }
};

void check_dlm(py::object self, py::object profile) {
    vk::Logger log = logger(self);
    py::object name = tname(self);
    log.debug("%s check_dlm %s", name, profile);
    py::object con =
        vk::connections(vk::server(vk::dlm_check(self).kvqserver()).con()).connections()[profile];
    // One reading of the clock serves the due test, the selection of documents and the day
    // folder's name, so these agree even when the run goes past midnight.
    py::object now = clock_now(self);
    if (vk::con(con).dont_check_expired()) {
        // Opted out: the day counts as done all the same.
        if (due_time(now, con)) {
            // run_pass skips a profile only when both flags are set. Without this an opted-out
            // profile would go through maintain_db again in every pass of the day.
            set_flag(self, Day::checked, profile, true);
            mark_day(self, profile);
        }
        return;
    }
    // Tested here as well, because run_pass calls this method when either flag is missing and
    // Python code can call it directly.
    if (!due_time(now, con) || flag(self, Day::checked, profile)) return;
    // Set before the work, so neither an error that escapes nor an expiry folder that can not be
    // made repeats the run in every pass; the next attempt comes with the next date.
    set_flag(self, Day::checked, profile, true);
    mark_day(self, profile);
    log.info("überprüfe Dokumentenlebensdauer für Profil %s", profile);

    DlmPass pass{self, profile, con, now, log, name};
    if (!pass.expiry_folder()) return;
    if (!keep_alive(self, profile)) {
        // No document was touched yet, so the flag is taken back and a later pass tries again.
        // That pass also runs maintain_db once more, since one missing flag is enough for both
        // calls.
        set_flag(self, Day::checked, profile, false);
        return;
    }
    // Read only now, since keep_alive may have put a new connection into the map.
    pass.db = vk::dlm_check(self).db()[profile];
    // The order matters: flag the archives, recalculate their documents, then drop the markers. A
    // stop before the last step leaves the markers in sys_config, and the next run flags the same
    // archives again.
    py::list recalc = pass.flag_marked_archives();
    if (pass.stopped()) return;
    pass.recalculate_flagged();
    if (pass.stopped()) return;
    pass.drop_markers(recalc);
    if (!pass.expire_due()) return;
    log.info("Überprüfung der Dokumentenlebensdauer für Profil %s abgeschlossen", profile);
}

// ------------------------------------------------------------------ the thread

void run_pass(py::object self) {
    // Works in two loops: the first arms the flags of profiles whose last work was on another
    // date, the second does the work of those that are due now.
    py::object con = vk::server(vk::dlm_check(self).kvqserver()).con();
    py::object now = clock_now(self);
    py::object today = now.attr("date")();
    py::object rundate = vk::dlm_check(self).rundate();
    for (py::handle p : vk::connections(con).profiles()) {
        py::object last = rundate.attr("get")(p);
        // None means that no work was done since the flags were last armed. After work on the 3rd
        // at 02:00, the first pass on the 4th clears flags and date; the passes until 02:00 then
        // find none here and change nothing.
        if (last.is_none() || last.equal(today)) continue;
        set_flag(self, Day::checked, p, false);
        set_flag(self, Day::maintained, p, false);
        rundate[p] = py::none();
    }
    for (py::handle p_ : vk::connections(con).profiles()) {
        py::object p = py::reinterpret_borrow<py::object>(p_);
        py::object prof = vk::connections(con).connections()[p];
        // A profile without an engine has no entry in `db`, nor in the flag maps, and is left out
        // before any flag is read.
        if (!vk::dlm_check(self).db().contains(p) || !due_time(now, prof)) continue;
        if (flag(self, Day::maintained, p) && flag(self, Day::checked, p)) continue;
        if (!keep_alive(self, p)) {
            // Both flags are cleared, so the next pass tries this profile again; the other
            // profiles still get their turn in this one.
            set_flag(self, Day::maintained, p, false);
            set_flag(self, Day::checked, p, false);
            continue;
        }
        // Maintenance comes before the expiry run. Both are looked up on the object by name, so a
        // replacement set on the object or class is the one that runs.
        self.attr("maintain_db")(p);
        self.attr("check_dlm")(p);
    }
}

void thread_run(py::object self) {
    py::object empty = vk::imported("queue").attr("Empty");
    for (;;) {
        // Tested before each pass, so a signal that came during the last one ends the thread
        // without starting more work.
        if (vk::dlm_check(self).stopsignal()) break;
        try {
            self.attr("run_pass")();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            logger(self).exception(e, "%s Fehler im Durchlauf der Lebenszyklus-Prüfung",
                                   tname(self));
        }
        py::object item;
        try {
            // This wait is the pause between two passes. When it times out the queue raises Empty
            // and the loop starts the next pass; an item put into the queue ends the pause at
            // once.
            item = vk::dlm_check(self).queue().attr("get")(
                true, vk::setting(self, vk::settings::queue_wait));
        } catch (py::error_already_set& e) {
            if (!e.matches(empty.ptr())) throw;
            if (vk::dlm_check(self).stopsignal()) {
                logger(self).tr(vk::level::INFO,
                                "%s Stopsignal erhalten, Queue leer, beende Thread", tname(self));
                break;
            }
            continue;
        }
        // The type test comes first, so only texts are compared. Any item other than "stop" just
        // starts the next pass early.
        if (PyUnicode_Check(item.ptr()) && item.equal(py::str("stop"))) {
            logger(self).tr(vk::level::INFO,
                            "%s Stopsignal erhalten, Queue leer, beende Thread (2)", tname(self));
            break;
        }
    }
    logger(self).tr(vk::level::DEBUG, "%s stopped", tname(self));
}

void thread_init(py::object self, py::object kvqserver) {
    // Thread's own __init__ has to run before the object is used as a thread; it also sets the
    // name that tname reads further down.
    vk::call_base_init(vk::imported("threading").attr("Thread"), self);
    vk::dlm_check(self).set_queue(vk::imported("queue").attr("Queue")());
    vk::dlm_check(self).set_stopsignal(false);
    vk::dlm_check(self).set_kvqserver(kvqserver);
    // Flags and dates live in memory only. A thread started after the check time therefore does
    // the day's work again, even if another process did it earlier that day.
    py::dict checked, maintained, db, rundate;
    vk::dlm_check(self).set_checked(checked);
    vk::dlm_check(self).set_maintained(maintained);
    vk::dlm_check(self).set_rundate(rundate);
    vk::dlm_check(self).set_db(db);
    vk::dlm_check(self).set_empty_root_warned(py::set());
    py::object con = vk::server(kvqserver).con();
    py::dict connections = vk::connections(con).connections();
    for (auto item : connections) {
        py::object engine = vk::con(item.second, vk::or_none).engine();
        if (engine.is_none()) continue;  // a profile without database has no daily work
        // The connections are opened while the object is being made, not in run(), and nothing
        // catches a failure here: one database that can not be reached makes the constructor
        // raise.
        db[item.first] = open_autocommit(engine);
        checked[item.first] = py::bool_(false);
        maintained[item.first] = py::bool_(false);
        rundate[item.first] = py::none();
    }
    vk::dlm_check(self).set_kvqProcessing(
        vk::imported("velkorn_proc")
            .attr("VelkornDocProcessing")(con, py::arg("_con_db") = db,
                                          py::arg("name") = tname(self)));
}

}  // namespace

py::object init_dlmcheck(py::module_ m) {
    vk::ClassBuilder b(m, "VelkornDLMCheck", vk::imported("threading").attr("Thread"));
    b.doc(
        "Auxiliary thread that checks the document-lifecycle configuration once a day and deletes "
        "the documents that are due.");
    b.attr("log", vk::class_logger("Main.VelkornDLMCheck", vk::level::INHERIT));
    // The longest pause between two passes (queue_wait, vk/settings.h) and
    // the clock (none: the local time); tests change both.
    b.settings();
    b.attr("clock", py::none());
    b.def("__init__", &thread_init, py::arg("kvqserver"));
    b.def("run", &thread_run);
    // These names are part of the control flow: run() calls run_pass through the object, and
    // run_pass calls maintain_db and check_dlm the same way. Renaming one here breaks those calls.
    b.def("run_pass", &run_pass);
    b.def("shutdown", [](py::object self) {
        // The signal is set before the item is queued: a running pass sees it at its next
        // stopped() test, and "stop" then ends the wait without the full queue_wait. The call
        // returns at once; a caller that needs the thread finished must join it.
        vk::dlm_check(self).set_stopsignal(true);
        vk::dlm_check(self).queue().attr("put")("stop");
    });
    b.def("reconnect", &reconnect, py::arg("profile"));
    b.def("maintain_db", &maintain_db, py::arg("profile"));
    b.def("check_dlm", &check_dlm, py::arg("profile"));
    // expire_due calls expire_document through the object, and none of the definitions above
    // provides that name.
    add_expire_methods(b);
    return b.finish();
}

}  // namespace kvq
