// Saving a document's metadata: index fields, state fields, annotations and
// the document record, under the field and document rights, with a history
// entry for every change (do_save), and the save request that answers and
// then rebuilds the texts of the documents (reqSave).
//
// What a client sends about a field (its column, index table, bit and state
// word) is replaced by the field's definition before anything is read or
// stored; the document record and annotations are stored only under the
// document's own rights; history entries from the client are written as the
// requesting user and only for documents he may read (handler.h).
//
// A value needs the document right as well as the field right (writerights.h):
// modify, or write where nothing is stored yet.  The document record changes
// only in what a client may edit (title, links, texts, tags): its storage
// paths and file data, archive, owner, check-out holder and expiry keep their
// stored values; moves and expiry have requests of their own.
#include <string>

#include "worker/atomic.h"
#include "worker/dblink.h"
#include "core.h"
#include "requests/documents/edit.h"
#include "worker/handler.h"
#include "auth/writerights.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

constexpr long kFieldWrite = 2, kFieldModify = 4;
constexpr long kApwrite = 8192, kApmodify = 2097152;

bool is_a(py::handle o, const char* cls) { return py::isinstance(o, vk::doc_class(cls)); }
long bits(py::handle v) { return v.is_none() ? 0 : to_int(v).cast<long>(); }

// The members of an ordered table (its values) or of a list.
py::list members(py::handle coll) {
    py::list out;
    if (coll.is_none()) return out;
    py::object items = py::isinstance<py::dict>(coll) ? coll.attr("values")()
                                                      : py::reinterpret_borrow<py::object>(coll);
    for (py::handle i : items) out.append(i);
    return out;
}

struct Save {
    Handler& h;
    py::object uid, gdocid, prof;
    py::list gdocids;
    py::object error = py::str(""), msg = py::str("");
    bool fields_saved = false, annos_saved = false;
    py::object doc_rights;  // of the request's document, read when needed
    py::dict read_ok;       // read right per document, for client history
    py::dict rights_of;     // document rights per document, for values
    // No lock of the server is held across the transaction: saves of other
    // documents run beside it, the same document's wait for its row lock
    // (lock_documents), and a column change of an index table waits for the
    // table's metadata lock until the transaction ends, both no longer than
    // the connection's lock-wait time-out.

    explicit Save(Handler& hh)
        : h(hh),
          uid(hh.req().userid()),
          gdocid(hh.req().gdocid()),
          prof(hh.server().con()[hh.profile]) {}

    void add_error(py::object text) { error = error + text; }
    void add_msg(py::object text) { msg = msg + text; }
    void log_exc(const py::error_already_set& e, const char* text) {
        h.log.trace_tr(vk::level::ERROR, e, text, h.name);
    }
    py::object template_entry(py::handle field) {
        py::object tpl = field.attr("history");
        py::object hist = !tpl.is_none() && vk::truthy(tpl)
                              ? h.m.attr("velkorn_xml").attr("copy_velkornobj")(tpl)
                              : vk::doc_class("VelkornHistory")();
        vk::history(hist).set_userid(uid);  // whatever the client put into the template
        return hist;
    }
    // A history entry that cannot be written fails the save: the change and
    // its history are stored together or not at all.
    void history_for(py::handle entry, py::handle id) {
        py::object ok = vk::proc::write_history(
            h.proc(), {.history = entry, .profile = h.profile, .gdocid = id, .logid = h.name});
        if (!ok.is_none() && !vk::truthy(ok))
            fail(PyExc_RuntimeError, "History-Eintrag fehlgeschlagen");
    }
    void client_history(py::handle entries) {
        py::object ok =
            vk::proc::write_history(h.proc(), {.history = vetted_history(h, entries, read_ok),
                                               .profile = h.profile,
                                               .logid = h.name});
        if (!ok.is_none() && !vk::truthy(ok))
            fail(PyExc_RuntimeError, "History-Eintrag fehlgeschlagen");
    }
    py::object docrights() {
        if (!doc_rights) doc_rights = h.self.attr("check_docrights")();
        return doc_rights;
    }
    // A value of document `id` may be set: the document right of the change.
    bool may_set(py::handle id, bool stored_empty) {
        py::object r = rights_of.attr("get")(id);
        if (r.is_none()) {
            r = h.self.attr("check_docrights")(py::arg("gdocid") = id);
            rights_of[id] = r;
        }
        return may_set_value(r, stored_empty);
    }

    void index_field(py::object f);
    void state_field(py::object f);
    void annotation(py::object a);
    void document(py::object d);
    void keep_stored_members(py::object d, py::object id);
};

// ------------------------------------------------------------------ index fields

void Save::index_field(py::object f) {
    // The definition names column and table.
    py::dict p;
    p["id"] = vk::addfield(f).id();
    py::object def = h.execute(
                          "select fieldname, indextableid, displayname from sys_addfields where "
                          "addfieldid = :id",
                          p)
                         .attr("fetchone")();
    if (def.is_none())
        fail(PyExc_ValueError,
             "Zusatzfeld ohne Definition: " + py::str(vk::addfield(f).id()).cast<std::string>());
    vk::addfield(f).set_add(def[py::int_(0)]);
    vk::addfield(f).set_indextableid(def[py::int_(1)]);
    // The history and the texts name the field; a client that sent no
    // name gets the definition's.
    if (vk::addfield(f).name().is_none()) vk::addfield(f).set_name(def[py::int_(2)]);
    py::object name = vk::addfield(f).name();
    py::object shown = name.is_none() ? py::object(vk::addfield(f).add()) : name;

    py::dict old;
    bool old_read = true;
    try {
        py::object table = vk::con(prof).sys_docidx()[to_int(vk::addfield(f).indextableid())];
        if (!vk::contains(table.attr("c"), vk::addfield(f).add()))
            fail(PyExc_ValueError, "Spalte nicht in der Indextabelle");
        py::dict q;
        std::string sql = "select gdocid, " + vk::db::quoted(vk::addfield(f).add()) + " from " +
                          vk::db::quoted(table.attr("name")) + " where gdocid in (" +
                          vk::db::in_list("i", gdocids, q) + ")";
        for (py::handle row : h.execute(sql, q).attr("fetchall")())
            old[py::object(row[py::int_(0)])] = row[py::int_(1)];
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log_exc(e, "%s Fehler bei Abfrage des Oldvalues des/der Zusatzfeldes/r.");
        add_error(vk::tr("Fehler bei Abfrage des Oldvalues des/der Zusatzfeldes/r."));
        old_read = false;
    }
    py::list saveids;
    for (py::handle id : gdocids) {
        py::object right =
            h.self.attr("check_addfieldrights")(vk::addfield(f).id(), py::arg("gdocid") = id);
        long r = bits(vk::field_right(right).rights());
        // The write right only fills a value that is known to be missing.
        const bool empty = old_read && (!old.contains(id) || py::object(old[id]).is_none());
        bool admit = (r & kFieldModify) != 0 || ((r & kFieldWrite) && empty);
        if (admit) admit = may_set(id, empty);
        if (admit && !saveids.contains(id)) saveids.append(id);
    }
    if (py::len(saveids) == 0) {
        add_error(vk::trf_one("Keine Berechtigung auf Zusatzfeld %s.", shown));
        return;
    }
    py::object stored = vk::proc::save_addfield(h.proc(), f, saveids, h.profile, uid);
    if (!vk::truthy(stored)) {
        add_error(vk::trf_one("Das Zusatzfeld %s konnte nicht gespeichert werden.", shown));
        return;
    }
    fields_saved = true;
    if (py::len(saveids) < py::len(gdocids))
        add_msg(vk::tr("Es konnten nicht alle Zusatzfelder gespeichert werden."));
    py::object value = vk::addfield(f).value();
    for (py::handle id : saveids) {
        py::object hist = template_entry(f);
        py::object oldvalue = old_read ? old.attr("get")(id) : py::none();
        if (old_read && oldvalue.equal(value)) continue;
        vk::history(hist).set_value1(name);
        if (oldvalue.is_none()) {  // also when the stored value could not be read
            vk::history(hist).set_taskid(py::int_(vk::code(vk::Task::field_set)));
            vk::history(hist).set_value2(value);
        } else if (value.is_none()) {
            vk::history(hist).set_taskid(py::int_(vk::code(vk::Task::field_cleared)));
        } else {
            vk::history(hist).set_taskid(py::int_(vk::code(vk::Task::field_changed)));
            vk::history(hist).set_value2(oldvalue);
            vk::history(hist).set_value3(value);
        }
        history_for(hist, id);
    }
    vk::addfield(f).set_history(py::list());
}

// ------------------------------------------------------------------ state fields

void Save::state_field(py::object f) {
    py::dict p;
    p["id"] = vk::statefield(f).id();
    py::object def;
    try {
        def = h.execute(
                   "select bitmask, indexcolumnid, displayname from sys_statefields where "
                   "stateid = :id",
                   p)
                  .attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log_exc(e, "%s Fehler bei Abfrage der Bitmaske des Statusfeldes.");
        add_error(vk::tr("Fehler bei Abfrage der Bitmaske des Statusfeldes."));
        return;
    }
    if (def.is_none())
        fail(PyExc_ValueError,
             "Statusfeld ohne Definition: " + py::str(vk::statefield(f).id()).cast<std::string>());
    // The definition names bit and state word, whatever the client sent.
    vk::statefield(f).set_bitmask(to_int(def[py::int_(0)]));
    vk::statefield(f).set_indexcolumnid(to_int(def[py::int_(1)]));
    // The history and the texts name the field; a client that sent no
    // name gets the definition's.
    if (vk::statefield(f).name().is_none()) vk::statefield(f).set_name(def[py::int_(2)]);
    py::object mask = vk::statefield(f).bitmask();
    if (!vk::truthy(mask)) return;
    py::dict old;
    bool old_read = true;
    try {
        py::dict q;
        std::string col =
            "`docstate_" + std::to_string(bits(vk::statefield(f).indexcolumnid())) + "`";
        std::string sql = "select gdocid, " + col + " from sys_doc where gdocid in (" +
                          vk::db::in_list("i", gdocids, q) + ")";
        for (py::handle row : h.execute(sql, q).attr("fetchall")()) {
            py::object word = row[py::int_(1)];
            py::object w = word.is_none() ? py::object(py::int_(0)) : to_int(word);
            old[py::object(row[py::int_(0)])] = py::bool_((w & mask).equal(mask));
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log_exc(e, "%s Fehler bei Abfrage des Statusfeldes.");
        add_error(vk::tr("Fehler bei Abfrage des Statusfeldes."));
        old = py::dict();
        old_read = false;
    }
    py::list saveids;
    for (py::handle id : gdocids) {
        py::object right =
            h.self.attr("check_statefieldrights")(vk::statefield(f).id(), py::arg("gdocid") = id);
        long r = bits(vk::field_right(right).rights());
        const bool empty = old_read && (!old.contains(id) || !vk::truthy(old[id]));
        bool admit = (r & kFieldModify) != 0 || ((r & kFieldWrite) && empty);
        if (admit) admit = may_set(id, empty);
        if (admit && !saveids.contains(id)) saveids.append(id);
    }
    py::object name = vk::statefield(f).name();
    if (py::len(saveids) == 0) {
        // The store would change no document.
        add_error(vk::trf_one("Keine Berechtigung auf Statusfeld %s.", name));
        return;
    }
    py::object stored = vk::proc::save_statefield(h.proc(), f, saveids, h.profile, uid, old);
    if (!vk::truthy(stored)) {
        add_error(vk::trf_one("Das Statusfeld %s konnte nicht gespeichert werden.", name));
        return;
    }
    if (py::len(saveids) < py::len(gdocids))
        add_msg(vk::tr("Es konnten nicht alle Statusfelder gespeichert werden."));
    py::object value = vk::statefield(f).value();
    const bool now_set = !value.is_none() && vk::truthy(value);
    for (py::handle id : saveids) {
        py::object hist = template_entry(f);
        py::object was = old.attr("get")(id, py::bool_(false));
        if (was.equal(value)) continue;
        vk::history(hist).set_taskid(py::int_(vk::code(vk::Task::state_changed)));
        vk::history(hist).set_value1(name);
        vk::history(hist).set_value2(vk::tr(vk::truthy(was) ? "gesetzt" : "nicht gesetzt"));
        vk::history(hist).set_value3(vk::tr(now_set ? "gesetzt" : "nicht gesetzt"));
        history_for(hist, id);
    }
    vk::statefield(f).set_history(py::list());
}

// ------------------------------------------------------------------ annotations

void Save::annotation(py::object a) {
    py::object layer_v = vk::annotation(a).layer();
    py::object layer = layer_v.is_none() ? py::object(py::int_(0)) : to_int(layer_v);
    bool allowed;
    if (layer.equal(py::int_(0))) {
        allowed = allows(docrights(), Change::Annotate);
    } else if (layer.equal(to_int(uid))) {
        allowed = true;  // one's own private layer
    } else {
        allowed = false;
        py::object grants = vk::proc::read_docrights(
            prof, {.db = h.conn, .gdocid = gdocid, .user = uid, .logid = h.name});
        if (!grants.is_none())
            for (py::handle g : grants) {
                py::object user = vk::rights(g, vk::or_none).user();
                if (user.is_none() || !to_int(vk::user(user).src_userid()).equal(layer)) continue;
                if (bits(vk::rights(g).rights()) & (kApwrite | kApmodify)) allowed = true;
            }
    }
    if (!allowed) {
        add_error(vk::tr("Keine Berechtigung auf das Dokument"));
        return;
    }
    py::object stored =
        vk::proc::save_annotation(h.proc(), a, gdocid, h.profile, {.logid = h.name});
    if (!vk::truthy(stored)) {
        add_error(vk::tr("Die Annotation konnte nicht gespeichert werden"));
        return;
    }
    annos_saved = true;
    py::object hist = vk::annotation(a).history();
    if (!hist.is_none() && vk::truthy(hist) && layer.equal(py::int_(0))) client_history(hist);
    vk::annotation(a).set_history(py::list());
}

// ------------------------------------------------------------------ document record

void Save::document(py::object d) {
    py::object own = vk::doc(d).gdocid();
    py::object dprof = vk::doc(d).profile();
    bool allowed = !own.is_none() && gdocids.contains(to_int(own)) &&
                   (dprof.is_none() || !vk::truthy(dprof) || dprof.equal(h.profile));
    if (allowed) allowed = may_change(h, to_int(own), Change::Modify);
    if (!allowed) {
        add_error(vk::tr("Keine Berechtigung auf das Dokument"));
        return;
    }
    if (dprof.is_none() || !vk::truthy(dprof)) vk::doc(d).set_profile(h.profile);
    keep_stored_members(d, to_int(own));
    vk::doc(d).set_modified_userid(uid);
    // The record's history is vetted like every entry a client sends: the
    // store would write it as it came.
    py::object hist = vk::doc(d).history();
    vk::doc(d).set_history(py::list());
    py::object stored = vk::proc::write(h.proc(), d, {.logid = h.name});
    if (!vk::truthy(stored)) {
        vk::doc(d).set_history(hist);
        add_error(vk::tr("Das Dokument konnte nicht gespeichert werden"));
        return;
    }
    client_history(hist);
}

// The server-owned members of a client's document record get the values
// stored for the document, so that the store writes them back unchanged:
// what the client put there is never taken.  Version-control and
// archive-link entries are the server's; comments have requests of their own.
void Save::keep_stored_members(py::object d, py::object id) {
    py::dict p;
    p["g"] = id;
    py::object row = h.execute(
                          "select userid, arcid, docloc, oriloc, srcloc, extloc, pagecount, "
                          "checkout, filetype, filename, sha1 from sys_doc where gdocid = :g",
                          p)
                         .attr("fetchone")();
    if (row.is_none()) fail(PyExc_LookupError, "Dokument nicht vorhanden");
    static const char* const members[] = {"userid",   "arcid",    "docloc", "oriloc",
                                          "srcloc",   "extloc",   "pages",  "checkout_userid",
                                          "filetype", "filename", "sha1"};
    int i = 0;
    for (const char* name : members) {
        py::object v = row[py::int_(i++)];
        if (std::string(name) == "arcid") {
            // The archive id is kept under the base's private name.
            static const std::string key = vk::mangle("VelkornBaseObject", "arcid");
            d.attr(key.c_str()) = v;
        } else {
            d.attr(name) = v;
        }
    }
    vk::doc(d).set_user(py::str(""));  // no look-up of an owner by name
    vk::doc(d).set_expired_modified(false);
    for (const char* entries : {"svn_history", "sap", "commentary"}) d.attr(entries) = py::list();
}

// Saves the objects sent, each by the step of its class; a document's
// changed members after all objects sent.  A step that fails notes its
// error and the others go on.
void save_sent(Save& s, py::list objs) {
    // A document's changed members are saved after all objects sent.
    py::list start(objs);
    for (py::handle o : start) {
        if (!is_a(o, "VelkornDocument")) continue;
        for (const char* coll : {"fields", "statefields", "annotations"})
            for (py::handle x : members(o.attr(coll)))
                if (vk::truthy(x.attr("modified"))) objs.append(x);
        py::object odict = vk::imported("collections").attr("OrderedDict");
        vk::doc(o).set_fields(odict());
        vk::doc(o).set_statefields(odict());
        vk::doc(o).set_annotations(py::list());
    }
    struct Step {
        const char* cls;
        void (Save::*run)(py::object);
        const char* log;
        const char* text;
    };
    static const Step steps[] = {
        {"VelkornAddfield", &Save::index_field,
         "%s Es hat einen Fehler beim Speichern der Zusatzfelder gegeben.\n",
         "Es hat einen Fehler beim Speichern der Zusatzfelder gegeben.\n"},
        {"VelkornStatefield", &Save::state_field,
         "%s Es hat einen Fehler beim Speichern der Statusfelder gegeben\n",
         "Es hat einen Fehler beim Speichern der Statusfelder gegeben\n"},
        {"VelkornAnnotation", &Save::annotation,
         "%s Es hat einen Fehler beim Speichern der Annotations gegeben\n",
         "Es hat einen Fehler beim Speichern der Annotations gegeben\n"},
        {"VelkornDocument", &Save::document,
         "%s Es hat einen Fehler beim Speichern des Dokuments gegeben\n",
         "Es hat einen Fehler beim Speichern des Dokuments gegeben\n"},
    };
    bool any = false;
    for (std::size_t i = 0; i < py::len(objs); ++i) {
        py::object o = objs[i];
        for (const Step& st : steps) {
            if (!is_a(o, st.cls)) continue;
            try {
                if (!vk::truthy(o.attr("modified"))) continue;
                any = true;
                (s.*st.run)(o);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                s.log_exc(e, st.log);
                s.add_error(vk::tr(st.text));
            }
        }
    }
    // Only objects marked `modified` are saved: a save in which none is
    // would store nothing, and says so instead of answering success.
    if (!any)
        s.add_error(
            vk::tr("Keines der übergebenen Objekte ist als geändert (modified) markiert\n"));
}

// The field texts of the saved documents, after their values; the first
// that cannot be written notes the error and ends the refresh.
void refresh_field_texts(Handler& h, Save& s) {
    for (py::handle id : s.gdocids) {
        py::object ok = vk::proc::refresh_fieldtxt(h.proc(), {.gdocid = id, .profile = h.profile});
        if (ok.is_none() || vk::truthy(ok)) continue;
        h.log.tr(vk::level::ERROR, "%s fieldtxt konnte nicht aktualisiert werden [%i]", h.name, id);
        s.add_error(vk::tr("Es hat einen Fehler beim Speichern der Zusatzfelder gegeben.\n"));
        break;
    }
}

py::tuple do_save(py::object self, py::handle m, py::object docids_in) {
    Handler h(self, m);
    Save s(h);
    s.gdocids.append(s.gdocid);
    if (!docids_in.is_none())
        for (py::handle id : docids_in) s.gdocids.append(id);
    py::object data = h.req().data();
    if (!py::isinstance<py::list>(data)) {
        // No data at all is no object to save, as an empty list is.
        py::list one;
        if (!data.is_none()) one.append(data);
        data = one;
        vk::req(h.job).set_data(data);
    }
    py::list objs = py::reinterpret_borrow<py::list>(data);
    // All changes of the request, their history and the field texts in one
    // transaction; the documents' rows are locked first, so that a second
    // save of the same document waits and its history names the values this
    // one stored.
    Atomic tx(h);
    const bool busy = py::len(objs) > 0 && !try_lock_documents(h, s.gdocids);
    if (busy) {
        s.add_error(busy_text());
    } else if (py::len(objs) == 0) {
        s.add_error(vk::tr("Es wurden keine Objekte zum Speichern übergeben\n"));
    } else {
        save_sent(s, objs);
    }
    py::object hist = h.req().history();
    if (!busy && !hist.is_none()) {
        try {
            s.client_history(hist);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            s.log_exc(e, "%s Es hat einen Fehler beim Speichern der Historie gegeben\n");
            s.add_error(vk::tr("Es hat einen Fehler beim Speichern der Historie gegeben\n"));
        }
        vk::req(h.job).set_history(py::list());
    }
    // The field texts follow the stored values in the same transaction, so
    // that a save whose full text over field values would stay stale is not
    // stored at all (nor answered as a success).
    if (!vk::truthy(s.error) && s.fields_saved) refresh_field_texts(h, s);
    if (!vk::truthy(s.error) && !tx.commit()) {
        // A step failed although it carried on, or the commit did not go through.
        s.add_error(tx.lock_conflict() ? busy_text()
                                       : vk::tr("Das Dokument konnte nicht gespeichert werden"));
    }
    if (vk::truthy(s.error)) {
        if (tx.lock_conflict() && !busy) s.error = busy_text();
        tx.rollback();
        s.fields_saved = s.annos_saved = false;
        // A link lost on the way made every step after it fail: the cause
        // is said, not the step that met it first.
        try {
            if (!link_usable(h.conn)) s.error = no_database_text();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            s.error = no_database_text();
        }
    }
    return py::make_tuple(s.gdocids, s.error, s.msg, py::bool_(s.fields_saved),
                          py::bool_(s.annos_saved));
}

// ------------------------------------------------------------------ the request

void refresh_annotext(Handler& h, py::handle con, py::handle id) {
    py::object lib = vk::server(h.srv, vk::or_none).get_annotext();
    LockHold hold(h.lock("annolock"));
    py::object text;
    try {
        const vk::view::Con c(con);
        text = lib(c.server(), c.port(), c.db_name(), c.user(), c.password(), to_int(id));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // The library's error may carry the account it was given: only its kind is logged.
        h.log.tr(vk::level::ERROR, "%s Fehler beim Aktualisieren des Annotextes für %i", h.name,
                 to_int(id));
        h.log.error("%s %s", h.name, py::str(py::type::handle_of(e.value()).attr("__name__")));
        return;
    }
    py::object value = vk::truthy(text) ? db_text(con, text) : py::none();
    try {
        py::object table = vk::con(con).sys_doctxt();
        if (table.is_none()) fail(PyExc_ValueError, "keine Tabelle sys_doctxt");
        py::dict p;
        p["a"] = value;
        p["g"] = id;
        h.execute(
            "update " + vk::db::quoted(table.attr("name")) + " set annotxt = :a where gdocid = :g",
            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Schreiben des Annotextes für %s",
                       h.name, id);
    }
}

}  // namespace

void req_save(py::object self, py::handle m) {
    Handler h(self, m);
    h.enter("reqSave");
    py::object con = h.server().con()[h.profile];
    if (h.develop()) h.dump_request("reqSave");
    py::list docids;
    py::object gdocid = h.req().gdocid();
    for (py::handle id : further_ids(h.req().parameter()))
        if (!id.equal(gdocid)) docids.append(id);
    py::tuple r = self.attr("do_save")(py::arg("docids_in") = docids);
    py::object gdocids = r[0], error = r[1], msg = r[2];
    Answer a = refusal(error, ErrorAnswer::save_error);
    if (vk::truthy(error)) {
        h.log.error("%s %s", h.name, error);
    } else {
        a = answer_of("respOK", msg);
        end_edit_marks(h, py::reinterpret_borrow<py::list>(gdocids));
    }
    py::object answer = h.answer(a.datatype("text"));
    if (h.develop()) {
        h.log.debug("%s %s", h.name, answer);
        h.dump_answer("respSave", answer);
    }
    if (!h.send(answer)) return;
    // Follow-up work: the client has its answer and never gets a second one.
    try {
        if (py::hasattr(self, "check_abo"))
            self.attr("check_abo")(gdocids);
        else
            h.log.debug("%s Abonnements werden nicht geprüft", h.name);
        if (vk::truthy(r[4]) && !vk::server(h.srv, vk::or_none).get_annotext().is_none())
            for (py::handle id : gdocids) refresh_annotext(h, con, id);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "Fehler in WorkerThread %s", h.name);
    }
}

void add_save_request(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "do_save",
        [m](py::object self, py::object docids_in) { return do_save(self, m, docids_in); },
        py::arg("docids_in") = py::none());
}

}  // namespace kvq
