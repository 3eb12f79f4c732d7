// Small edits of one document's data: last change, sharing the private
// annotation layer, index values, tags, names, comments and accounting rows.
//
// Every read needs the read right and every write the modify right on the
// document's own id (writerights.h); comments pass the annotation gate, and
// sharing one's private layer needs the read right on the document.
// A document's tag text is read and written back under a lock of that
// document, so two additions at the same time both survive.
// A writing request's statements are one transaction: a request answered
// with an error has changed nothing.
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <vector>

#include "worker/atomic.h"
#include "core.h"
#include "requests/documents/edit.h"
#include "worker/handler.h"
#include "auth/writerights.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

// A mask of three bits, 2097152 + 16384 + 8192. req_share_layer uses it twice: inverted, to clear
// these bits in a stored grant, and directly, to cut a requested grant down to them.
constexpr long kLayerRights = 2121728;  // private read, write and modify
// Tested against the rights number in req_commentary: with this bit set, a modification is no
// longer limited to the user's own comments.
constexpr long kAmodify = 4096;

// Gives the quoted name of a table bound to the profile, ready to be put into SQL text. A profile
// without that table raises a LookupError here, so no statement is built around a missing name.
std::string bound(py::handle prof, const char* table) {
    py::object t = py::getattr(prof, table, py::none());
    if (t.is_none()) fail(PyExc_LookupError, std::string("Tabelle nicht gebunden: ") + table);
    return vk::db::quoted(t.attr("name"));
}

py::object profile_obj(const Handler& h) { return h.server().con()[h.profile]; }

// Asks for the rights on exactly this document and applies the one check that `right` points to,
// for example &Rights::may_read. Handlers that only read use this; those that write go through
// may_change or allows instead.
bool may(const Handler& h, py::handle gdocid, vk::view::RightFlag right) {
    py::object r = h.self.attr("check_docrights")(py::arg("gdocid") = gdocid);
    return (vk::rights(r).*right)();
}

void deny(const Handler& h, py::handle gdocid) {
    h.send(refusal(ErrorAnswer::denied).userid(0).gdocid(gdocid));
}

void answer(const Handler& h, const char* reqtype, py::object data) {
    h.send(answer_of(reqtype, std::move(data)));
}

// A refusal (respError) with `text`.
void send_refusal(const Handler& h, py::object text) { h.send(refusal(std::move(text))); }

// `text` must hold exactly one %s, which is filled with the handler's name.
void log_exc(const Handler& h, const py::error_already_set& e, const char* text) {
    h.log.trace_tr(vk::level::ERROR, e, text, h.name);
}

// The lock of a document's tag text (one of a fixed set, chosen by profile
// and document).
py::object tag_lock(const Handler& h, py::handle gdocid) {
    py::object locks = h.lock("doctaglocks");
    // The same choice in every server process (Python's text hash differs
    // from process to process).
    const std::size_t hv = std::hash<std::string>{}(py::str(h.profile).cast<std::string>()) ^
                           (std::size_t(to_int(gdocid).cast<long long>()) * 0x9e3779b97f4a7c15ull);
    // The multiplier is odd and there are 64 locks, so within one profile 64 consecutive ids get
    // 64 different locks. Before the profile's hash is mixed in, ids 1, 2 and 3 give 21, 42 and
    // 63; id 65 gives 21 again and shares the lock of id 1. Sharing only costs waiting time.
    return locks[py::int_(hv % py::len(locks))];
}

// A document's tags live in one place, the profile's text table (sys_doctxt,
// or sys_doc where a database has none): the loader and the search read them
// there.  A document without a text row gets one.
void store_tags(const Handler& h, py::handle prof, py::handle gdocid, py::handle text) {
    const std::string table = bound(prof, "sys_doctxt");
    py::dict p;
    p["t"] = text;
    p["g"] = gdocid;
    // Only a real text table may get a new row. Where the binding leads to sys_doc, an insert for
    // an unknown id would create a bare document, so there the text is only updated, and an id
    // without a row changes nothing.
    if (py::str(vk::con(prof).sys_doctxt().attr("name")).cast<std::string>() == "sys_doctxt")
        h.execute("insert into " + table +
                      " (gdocid, doctags) values (:g, :t) on duplicate key update doctags = :t",
                  p);
    else
        h.execute("update " + table + " set doctags = :t where gdocid = :g", p);
}

}  // namespace

// ------------------------------------------------------------------ last change

void req_last_modified(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqLastModified", h.name);
    py::object gdocid = h.req().gdocid();
    if (!vk::truthy(gdocid)) return send_refusal(h, py::str("Keine Gdocid übergeben"));
    py::object row;
    try {
        py::dict p;
        p["g"] = gdocid;
        row = h.execute("select modified, modified_userid from sys_doc where gdocid = :g", p)
                  .attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler bei der Abfrage der sys_doc: %s", h.name,
                       py::str(e.value()));
        return send_refusal(h, py::str("Fehler bei der Abfrage der sys_doc"));
    }
    if (row.is_none())
        return send_refusal(h, py::str("Kein Dokument für die Gdocid %s").attr("__mod__")(gdocid));
    // The right is checked only after the row was found, so an id without a document gets its own
    // message and not the denial.
    if (!may(h, gdocid, &vk::view::Rights::may_read)) return deny(h, gdocid);
    py::object resp = m.attr("velkorn_xml")
                          .attr("create_request")(py::arg("reqtype") = "respLastModified",
                                                  py::arg("userid") = h.req().userid(),
                                                  py::arg("gdocid") = gdocid);
    vk::req(resp).set_modified_date(row[py::int_(0)]);
    vk::req(resp).set_modified_userid(row[py::int_(1)]);
    // The answer is serialized here and sent as encoded bytes, unlike the other handlers, which
    // hand an answer object to send.
    py::object text = m.attr("velkorn_xml").attr("object_to_xml")(resp, py::arg("shortxml") = true);
    h.send(text.attr("encode")());
}

// ------------------------------------------------------------------ layer sharing

void req_share_layer(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.tr(vk::level::DEBUG, "%s reqShareLayer", h.name);
    py::object data = h.req().data();
    py::list items;
    if (py::isinstance<py::list>(data))
        items = py::reinterpret_borrow<py::list>(data);
    else if (!data.is_none())  // an empty list may arrive as no value
        items.append(data);
    // Both start as the success answer. The lambda `run` holds them by reference and turns them
    // into a refusal when a statement fails; the loop then stops at that entry.
    bool refused = false;
    py::object text = vk::tr("reqShareLayer ausgeführt");
    // The grants are rows of the document's rights: only its reader shares
    // a layer on it.
    py::object gdocid = h.req().gdocid();
    if (gdocid.is_none() || !may(h, to_int(gdocid), &vk::view::Rights::may_read))
        return deny(h, gdocid);
    for (py::handle el : items) {
        py::dict p;
        p["g"] = to_int(h.req().gdocid());
        // The source of the grant is the requesting user, not something the entry can name, so a
        // request shares no layer but the sender's own.
        p["s"] = to_int(h.req().userid());
        p["u"] = to_int(el.attr("id"));
        // The withdrawal clears the layer bits, the grant adds those given.
        auto run = [&](const char* rights, const char* update, const char* failure) {
            try {
                h.execute(std::string("insert into sys_docxs (gdocid, src_userid, userid, groupid, "
                                      "rights) values (:g, :s, :u, 0, ") +
                              rights + ") on duplicate key update rights = (rights + 0) " + update,
                          p);
                return true;
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log_exc(h, e, "%s Fehler beim Freigeben eines Layers");
                refused = true;
                text = vk::tr(failure);
                return false;
            }
        };
        const std::string clear = "& ~" + std::to_string(kLayerRights);
        // The clearing always comes first, so the layer bits afterwards are exactly those of this
        // entry and not a union with an earlier grant. A stored 2121729 becomes 1, the bit outside
        // the mask staying. If a user is listed twice, the later entry decides.
        if (!run("0", clear.c_str(), "Fehler beim Freigeben eines Layers (1)")) break;
        py::object rights = to_int(el.attr("rights"));
        // Zero or a negative number means withdrawal, which the first statement has already done.
        if (!(rights > py::int_(0))) continue;
        // Bits outside the layer mask are dropped, so this request cannot hand out other rights on
        // the document: 8193 is cut to 8192. Added to a stored 1, that gives 8193.
        p["r"] = rights & py::int_(kLayerRights);
        if (!run(":r", "| :r", "Fehler beim Freigeben eines Layers (2)")) break;
    }
    py::object out = h.answer(refused ? refusal(text) : answer_of("respOK", text));
    if (h.develop()) h.log.debug("%s %s", h.name, out);
    h.send(out);
}

namespace {

// ------------------------------------------------------------------ index values

// The archive whose field definitions count for the document: the named one
// when the document lives in it (its own, or one it is linked into where
// the user may read it: a request through that link would be admitted),
// else its own.
py::object field_archive(const Handler& h, py::handle gdocid, py::object named) {
    py::dict p;
    p["g"] = gdocid;
    py::object own = h.execute("select arcid from sys_doc where gdocid = :g", p).attr("fetchone")();
    // Without a document row there is no archive of its own to compare with, so the named one is
    // returned unchecked, even when it is None.
    if (own.is_none()) return named;
    py::object arc = own[py::int_(0)];
    if (named.is_none()) return arc;
    py::object n;
    try {
        // A named archive that is no number falls back to the document's own archive instead of
        // failing the request.
        n = to_int(named);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return arc;
    }
    if (n.equal(arc)) return arc;
    for (py::handle r :
         h.execute("select arcid from sys_symlink where gdocid = :g", p).attr("fetchall")())
        if (py::object(r[py::int_(0)]).equal(n))
            return vk::rights(h.self.attr("check_docrights")(py::arg("gdocid") = gdocid,
                                                             py::arg("arcid") = n))
                           .may_read()
                       ? n
                       : arc;
    return arc;
}

// Whether one of a field's access entries (the user's own and his groups',
// as the definitions were read for him) grants read: only then its value
// travels.
bool readable(py::handle field) {
    py::object rights = vk::addfield(field).rights();
    if (rights.is_none()) return false;
    for (py::handle r : rights)
        if (vk::field_right(r).may_read()) return true;
    return false;
}

}  // namespace

// Loads the field definitions for the user, then builds one select over sys_doc and the index
// tables these fields need, and writes the values found into the definitions. The answer is the
// list of definitions itself, so a field without a value still appears in it.
void req_addfields(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.tr(vk::level::DEBUG, "%s reqAddfields", h.name);
    py::object prof = profile_obj(h);
    py::object gdocid = h.req().gdocid();
    if (!may(h, gdocid, &vk::view::Rights::may_read)) return deny(h, gdocid);
    auto refuse = [&](const py::error_already_set& e) {
        if (h.log.enabled(vk::level::ERROR))
            h.log.exception(e, "Zusatzfelder konnten nicht geladen werden");
        h.send(
            refusal(vk::tr("Zusatzfelder konnten nicht geladen werden")).userid(0).gdocid(gdocid));
    };
    py::object fields;
    try {
        fields = vk::proc::read_addfields(prof, {.db = h.conn,
                                                 .arcid = field_archive(h, gdocid, h.req().arcid()),
                                                 .userid = h.req().userid()});
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return refuse(e);
    }
    std::vector<std::string> cols, tables;
    py::dict pos;  // column name -> position in the row
    std::string sql = "select sys_doc.gdocid";
    for (py::handle f : fields) {
        py::object table = vk::con(prof).sys_docidx()[vk::addfield(f).indextableid()];
        py::object add = vk::addfield(f).add();
        // A field enters the statement only if its index table really has the column and the user
        // may read it. The first condition keeps the select valid when a definition names a column
        // that does not exist.
        if (add.is_none() || !vk::contains(table.attr("c"), add) || !readable(f)) continue;
        if (!pos.contains(add)) {
            // Position 0 of the row is gdocid, so the first column, added while `cols` is still
            // empty, gets 1. A column name that comes up again is not selected a second time; its
            // fields share the position.
            pos[add] = py::int_(cols.size() + 1);
            cols.push_back(vk::db::quoted(table.attr("name")) + "." + vk::db::quoted(add));
        }
        std::string t = vk::db::quoted(table.attr("name"));
        bool seen = false;
        // Each index table is joined once, however many fields lie in it; MySQL rejects the same
        // table name joined twice without an alias.
        for (const auto& x : tables) seen = seen || x == t;
        if (!seen) tables.push_back(t);
    }
    for (const auto& c : cols) sql += ", " + c;
    sql += " from sys_doc";
    // A left join keeps the document's row when an index table has no row for it; its columns then
    // come back as NULL. An inner join would lose the values of all the other tables too.
    for (const auto& t : tables) sql += " left join " + t + " on sys_doc.gdocid = " + t + ".gdocid";
    sql += " where sys_doc.gdocid = :g";
    py::object row;
    try {
        py::dict p;
        p["g"] = gdocid;
        row = h.execute(sql, p).attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return refuse(e);
    }
    if (!row.is_none())
        for (py::handle f : fields) {
            py::object at = pos.attr("get")(vk::addfield(f).add());
            if (at.is_none()) continue;
            py::object v = row[at];
            // NULL, 0 and empty text are skipped, and the field keeps whatever its definition
            // brought along.
            if (v.is_none() || !vk::truthy(v)) continue;
            // Old and current value start out equal, both being what is stored.
            vk::addfield(f).set_oldvalue(v);
            vk::addfield(f).set_value(v);
        }
    h.send(answer_of("respOK", fields));
}

// ------------------------------------------------------------------ tags

void req_add_tag(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.tr(vk::level::DEBUG, "%s reqAddTag", h.name);
    // The parameter is the tag followed by the document ids, as in "urgent;12;15". A tag can
    // therefore contain no semicolon.
    py::list tokens = vk::split(h.req().parameter(), ";");
    py::object tag = tokens[0];
    py::object prof = profile_obj(h);
    py::list ids;
    // All ids are converted before the loop below starts, so a piece that is no number raises
    // before any document has been touched.
    for (std::size_t i = 1; i < py::len(tokens); ++i) ids.append(to_int(tokens[i]));
    auto refuse = [&](py::handle id, py::object text) {
        h.send(refusal(text).userid(0).gdocid(id));
    };
    // The documents in order, up to the first that is refused; each one's
    // tags in a transaction of its own with its row locked first.
    for (py::handle id : ids) {
        if (!may_change(h, id, Change::Modify)) return deny(h, id);
        Atomic tx(h);
        py::list one;
        one.append(id);
        if (!try_lock_documents(h, one)) return refuse(id, busy_text());
        // Declared after `tx` and still in scope at the commit below, so the next holder of the
        // lock loads tags that are already committed.
        LockHold hold(tag_lock(h, id));
        py::object doc = vk::doc_class("VelkornDocument")();
        vk::doc(doc).set_profile(h.profile);
        // The tags are loaded only now, with the lock held. Loaded earlier, they could lack a tag
        // that another request has just stored, and writing them back would delete it.
        py::object ok = vk::proc::load(h.proc(), doc, id, py::str("base;text"), {.logid = h.name});
        if (ok.is_none() || !vk::truthy(ok))
            return refuse(id, vk::tr("Dokument konnte nicht geladen werden"));
        py::list tags = vk::doc(doc).tags();
        // The document already has the tag: nothing is written, and the transaction ends without a
        // commit.
        if (tags.contains(tag)) continue;
        tags.append(tag);
        py::object text = db_text(prof, vk::join("\n", tags));
        try {
            store_tags(h, prof, id, text);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(h, e, "%s Fehler beim Speichern eines Schlagwortes");
            return refuse(id, vk::tr("Fehler beim Speichern eines Schlagwortes"));
        }
        if (!tx.commit()) return refuse(id, vk::tr("Fehler beim Speichern eines Schlagwortes"));
    }
    answer(h, "respOK", vk::tr("reqAddTag ausgeführt"));
}

// Sets the same tags on several documents. Unlike req_add_tag it replaces them without reading the
// old ones. The parameter carries the ids, the data the tags, both separated by semicolons.
void req_save_tags(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqSaveTags", h.name);
    py::object prof = profile_obj(h);
    py::list pieces = vk::split(h.req().parameter(), ";");
    py::object data = h.req().data();
    py::list tags;
    py::object text = py::str("");
    if (!data.is_none()) {
        tags = vk::split(data, ";");
        // Tags are stored one per line, while the history entry below joins them with commas:
        // "a;b" is stored as a, newline, b and logged as "a,b".
        text = db_text(prof, vk::join("\n", tags));
    }
    py::object problems = py::str("");
    py::list ids;
    for (py::handle piece : pieces) {
        if (may_change(h, piece, Change::Modify)) {
            ids.append(piece);
        } else {
            problems = problems + vk::pformat(vk::tr("Keine Berechtigung auf das Dokument [%s]\n"),
                                              py::make_tuple(piece));
        }
    }
    if (py::len(ids) > 0) {
        auto refuse = [&](py::object text) { h.send(refusal(text).userid(0)); };
        // The tags of every document and their history entry in one
        // transaction: all documents get the new tags or none does.
        Atomic tx(h);
        // Row locks and store_tags work with the converted ids; the history call further down gets
        // the pieces as they were sent.
        py::list numbers;
        for (py::handle id : ids) numbers.append(to_int(id));
        if (!try_lock_documents(h, numbers)) return refuse(busy_text());
        try {
            for (py::handle id : numbers) {
                // Held for one document at a time. Two ids of the same request may map to the same
                // lock, and a threading.Lock cannot be taken twice by one thread, so keeping the
                // locks over the whole loop could block the request on itself.
                LockHold hold(tag_lock(h, id));
                store_tags(h, prof, id, text);
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(h, e, "%s Fehler beim Speichern eines Schlagwortes");
            return refuse(vk::tr("Fehler beim Speichern eines Schlagwortes"));
        }
        py::object entry = vk::doc_class("VelkornHistory")();
        vk::history(entry).set_userid(h.req().userid());
        vk::history(entry).set_taskid(py::int_(vk::code(vk::Task::tags_changed)));
        vk::history(entry).set_value1(vk::join(",", tags));
        // One call with the list of ids covers the history of every document in the request,
        // inside the transaction that stored the tags.
        vk::proc::write_history(
            h.proc(), {.history = entry, .profile = h.profile, .gdocid = ids, .logid = h.name});
        if (!tx.commit()) return refuse(vk::tr("Fehler beim Speichern eines Schlagwortes"));
    }
    if (vk::truthy(problems))
        h.send(refusal(problems).userid(0));
    else
        h.send(answer_of("respOK", vk::tr("reqSaveTags ausgeführt")));
}

namespace {

// ------------------------------------------------------------------ names

// The problems of a request, for its answer; the log names the worker
// beside them, the answer does not.
struct Problems {
    const Handler& h;
    py::object text = py::str("");
    void add(const char* fmt, py::tuple args = py::tuple()) {
        // Without arguments the translated text is taken as it is, so a percent sign in it needs
        // no doubling. With arguments the number of placeholders has to match the tuple.
        py::object line = args.empty() ? vk::tr(fmt) : vk::pformat(vk::tr(fmt), args);
        text = text + line;
        h.log.error("%s %s", h.name, line);
    }
};

// Document `id` gets the title `name`: the row, its history entry, and the
// title added to its tags (`doctxt`: the profile's text table).
void rename_document(Handler& h, Problems& pr, py::handle id, py::object name, py::handle prof,
                     const std::string& doctxt) {
    py::dict p;
    p["g"] = id;
    p["n"] = name;
    py::object row;
    try {
        row = h.execute("select docname from sys_doc where gdocid = :g", p).attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // A failed query is treated like a missing document; both lead to the one message below
        // and leave title and tags alone.
        row = py::none();
    }
    if (row.is_none()) {
        pr.add("Fehler beim Abfragen des alten Dokumententitels [%s]\n", py::make_tuple(id));
        return;
    }
    py::object old = row[py::int_(0)];
    // An unchanged title ends the work here, so saving it again adds neither a history entry nor
    // another tag. A document whose title is NULL goes on and gets the new one.
    if (!old.is_none() && old.equal(name)) return;
    try {
        h.execute("update sys_doc set docname = :n where gdocid = :g", p);
        py::object entry = vk::doc_class("VelkornHistory")();
        vk::history(entry).set_gdocid(id);
        vk::history(entry).set_taskid(py::int_(vk::code(vk::Task::title_changed)));
        vk::history(entry).set_userid(h.req().userid());
        vk::history(entry).set_value1(old);
        vk::history(entry).set_value2(name);
        vk::proc::write_history(h.proc(),
                                {.history = entry, .profile = h.profile, .logid = h.name});
    } catch (py::error_already_set& e) {
        vk::recover(e);
        pr.add("Fehler beim Setzen des Dokumententitels [%s]\n", py::make_tuple(id));
    }
    // Covers the read and the write of the tag text below, up to the end of the function. Without
    // it, a tag stored between the two would be overwritten by the older text.
    LockHold hold(tag_lock(h, id));
    py::object tagrow;
    try {
        tagrow =
            h.execute("select doctags from " + doctxt + " where gdocid = :g", p).attr("fetchone")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        pr.add("Fehler beim Abfragen der Schlagworte [%s]\n", py::make_tuple(id));
        return;
    }
    py::object tags = tagrow.is_none() ? py::object(py::none()) : py::object(tagrow[py::int_(0)]);
    // The title is appended as a line of its own: tags "a" and title "b" give a, line break, b.
    // Missing or empty tags give the title alone, without a leading line break. The previous title
    // is not taken out of the tags.
    py::object text = tags.is_none() || !vk::truthy(tags)
                          ? py::object(name)
                          : py::object(tags + py::str("\r\n") + name);
    try {
        store_tags(h, prof, id, text);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        pr.add("Fehler beim Hinzufügen des Dokumententitels zu den Schlagworten [%s]\n",
               py::make_tuple(id));
    }
}

}  // namespace

void req_save_docname(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqSaveDocName", h.name);
    py::object prof = profile_obj(h);
    Problems pr{h};
    py::object param = h.req().parameter();
    py::object name = h.req().data();
    if (param.is_none() || !vk::truthy(param)) {
        pr.add("Keine Gdocid(s) übergeben\n");
    } else {
        // A piece that is no document id names no document the user may
        // change: it gets the refusal of one, not a server error.
        py::list pieces = vk::split(param, ";"), shown;
        for (py::handle piece : pieces) {
            py::object id = int_or_none(piece);
            shown.append(id.is_none() ? log_text(piece) : id);
        }
        if (name.is_none() || !vk::truthy(name)) {
            pr.add("Kein Dokumententitel übergeben %s\n", py::make_tuple(shown));
        } else {
            // Looked up before the transaction and the row locks, so an unbound table raises while
            // nothing is held.
            const std::string doctxt = bound(prof, "sys_doctxt");
            py::list allowed;
            for (py::handle piece : pieces) {
                py::object id = int_or_none(piece);
                if (!id.is_none() && may_change(h, id, Change::Modify))
                    allowed.append(id);
                else
                    pr.add("Keine Berechtigung auf das Dokument [%s]\n",
                           py::make_tuple(id.is_none() ? log_text(piece) : id));
            }
            // Names, their history and the tag texts of all documents in one
            // transaction: a step that fails takes back every document's.
            Atomic tx(h);
            if (!try_lock_documents(h, allowed)) {
                pr.add("%s\n", py::make_tuple(busy_text()));
                // With the list emptied, the renaming loop and the commit below are both skipped,
                // and the busy message is the outcome for these documents.
                allowed = py::list();
            }
            for (py::handle id : allowed) rename_document(h, pr, id, name, prof, doctxt);
            if (py::len(allowed) > 0 && !tx.commit())
                pr.add("Fehler beim Setzen des Dokumententitels [%s]\n", py::make_tuple(allowed));
        }
    }
    if (vk::truthy(pr.text))
        send_refusal(h, pr.text);
    else
        answer(h, "respOK", vk::tr("reqSaveDocName ausgeführt"));
}

namespace {

// ------------------------------------------------------------------ comments

enum class Com { Create, Modify, Delete };

// The common path of the three comment requests: check the rights, choose the statement by `kind`,
// then run it together with its history entry. The answer starts as a success and is replaced as a
// whole if any step inside the try fails.
void req_commentary(py::object self, py::handle m, Com kind) {
    Handler h(self, m);
    static const char* const names[] = {"reqCreateCommentary", "reqModifyCommentary",
                                        "reqDeleteCommentary"};
    static const char* const failed[] = {"Fehler beim Speichern des Kommentars",
                                         "Fehler beim Ändern des Kommentars",
                                         "Fehler beim Löschen des Kommentars"};
    static const long tasks[] = {309, 310, 311};
    const int k = static_cast<int>(kind);
    h.log.debug((std::string("%s ") + names[k]).c_str(), h.name);
    py::object rights = self.attr("check_docrights")();
    const long bits = to_int(vk::rights(rights).rights()).cast<long>();
    // An unknown user is refused even if the rights would allow annotating, because userid goes
    // into the comment row and the history as the author.
    if (!logged_in(h).known || !allows(rights, Change::Annotate)) return deny(h, h.req().gdocid());
    py::object prof = profile_obj(h);
    py::dict p;
    p["g"] = h.req().gdocid();
    p["u"] = h.req().userid();
    std::string sql;
    if (kind != Com::Delete) {
        py::object text = h.req().data();
        // Raised before the transaction begins, so a comment without text leaves nothing to take
        // back.
        if (!py::isinstance<py::str>(text)) fail(PyExc_TypeError, "Kommentar ohne Text");
        p["t"] = text;
    }
    const std::string table = kind == Com::Delete ? "sys_com" : bound(prof, "sys_com");
    if (kind == Com::Create) {
        sql = "insert into " + table + " (gdocid, userid, `comment`) values (:g, :u, :t)";
    } else if (kind == Com::Modify) {
        // The id is bound together with gdocid in the statement, so a comment id belonging to
        // another document matches no row.
        p["c"] = to_int(h.req().parameter());
        // Another author's comment needs the modify right on annotations.
        sql = "update " + table + " set `comment` = :t where commentid = :c and gdocid = :g";
        if (!(bits & kAmodify)) sql += " and userid = :u";
    } else {
        // Deleting is always limited to the user's own comments; the modify bit that widens the
        // update above plays no part here.
        sql = "delete from sys_com where commentid = :c and userid = :u and gdocid = :g";
    }
    Answer a("respOK");
    // The comment and its history entry in one transaction.
    Atomic tx(h);
    try {
        // Converted inside the try, so a parameter that is no number ends in the catch below like
        // a failed delete.
        if (kind == Com::Delete) p["c"] = to_int(h.req().parameter());
        py::object r = h.execute(sql, p);
        // No affected row means that the id, the document or the author did not match; this is
        // turned into an error so that no history entry is written for it. An insert is exempt,
        // and a result without a rowcount counts as zero.
        if (kind != Com::Create && py::getattr(r, "rowcount", py::int_(0)).cast<long>() == 0)
            fail(PyExc_LookupError, "kein Kommentar geändert");
        a.data(vk::tr((std::string(names[k]) + " ausgeführt").c_str()));
        py::object entry = vk::doc_class("VelkornHistory")();
        vk::history(entry).set_gdocid(h.req().gdocid());
        vk::history(entry).set_taskid(py::int_(tasks[k]));
        vk::history(entry).set_userid(h.req().userid());
        vk::proc::write_history(h.proc(),
                                {.history = entry, .profile = h.profile, .logid = h.name});
        if (!tx.commit()) fail(PyExc_RuntimeError, "Kommentar nicht gespeichert");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // Rolled back before logging and answering, so neither the comment nor its history entry
        // remains when the refusal goes out.
        tx.rollback();
        log_exc(h, e, (std::string("%s ") + failed[k]).c_str());
        a = refusal(vk::tr(failed[k]));
    }
    h.send(a);
}

// ------------------------------------------------------------------ accounting rows

// Grid name to column, for the columns that sys_buchungsdaten really has.
struct ColumnMap {
    py::dict forward;  // column -> grid name (first position, last name)
    py::dict reverse;  // grid name -> column (later row wins)
};

// Reads both maps afresh for each request. Example: the rows (c1, A), (c2, B), (c1, C) give
// forward c1 to C and c2 to B, with c1 still first, and reverse A to c1, B to c2, C to c1. Saving
// thus accepts either name of c1, loading shows only C.
ColumnMap read_columns(const Handler& h) {
    ColumnMap out;
    py::set real;
    for (py::handle r :
         h.execute("select column_name from information_schema.columns where table_schema = "
                   "database() and table_name = 'sys_buchungsdaten'",
                   py::dict())
             .attr("fetchall")())
        real.add(py::str(r[py::int_(0)]));
    for (py::handle r : h.execute("select tblname, gridname from sys_buchungscols", py::dict())
                            .attr("fetchall")()) {
        py::object col = r[py::int_(0)], grid = r[py::int_(1)];
        // Column names from sys_buchungscols end up in SQL text, so only those the table really
        // has are let through. The comparison is case-sensitive: a name in other capitals is left
        // out.
        if (col.is_none() || !real.contains(py::str(col))) continue;
        out.forward[col] = grid;
        out.reverse[grid] = col;
    }
    return out;
}

}  // namespace

void req_save_accounting(py::object self, py::handle m) {
    Handler h(self, m);
    py::object gdocid = h.req().gdocid();
    if (!vk::truthy(gdocid)) return;
    if (!may_change(h, gdocid, Change::Modify)) return deny(h, gdocid);
    ColumnMap cols = read_columns(h);
    py::object g = to_int(gdocid);
    // Every entry is checked before the first statement.
    struct Row {
        py::object id;
        std::vector<py::object> columns, values;
    };
    std::vector<Row> rows;
    py::object data = h.req().data();
    if (!py::isinstance<py::list>(data)) fail(PyExc_TypeError, "Buchungsdaten: keine Liste");
    for (py::handle entry : data) {
        // An entry has the form (row id, cells), and each cell is (grid name, value). The wrong
        // shape raises here, before the transaction is opened.
        if (!(py::isinstance<py::list>(entry) || py::isinstance<py::tuple>(entry)) ||
            py::len(entry) != 2)
            fail(PyExc_ValueError, "Buchungsdaten: Eintrag ohne Zeilen-Id und Zellen");
        Row row;
        row.id = entry[py::int_(0)];
        py::object cells = entry[py::int_(1)];
        if (!(py::isinstance<py::list>(cells) || py::isinstance<py::tuple>(cells)) ||
            py::len(cells) == 0)
            fail(PyExc_ValueError, "Buchungsdaten: Zeile ohne Zellen");
        for (py::handle cell : cells) {
            // A string has a length too, so "ab" would pass as name "a" and value "b"; it is
            // therefore excluded by type. Elements after the second are ignored.
            if (py::isinstance<py::str>(cell) || py::len(cell) < 2)
                fail(PyExc_ValueError, "Buchungsdaten: Zelle ohne Name und Wert");
            py::object col = cols.reverse.attr("get")(cell[py::int_(0)]);
            if (col.is_none())
                fail(PyExc_KeyError, "Buchungsdaten: unbekannte Spalte " +
                                         py::str(cell[py::int_(0)]).cast<std::string>());
            // A later cell of the same column replaces the earlier value.
            bool found = false;
            // Compares columns, not grid names, since two grid names can lead to the same column.
            // MySQL rejects an insert that names a column twice.
            for (std::size_t i = 0; i < row.columns.size(); ++i)
                if (row.columns[i].equal(col)) {
                    row.values[i] = cell[py::int_(1)];
                    found = true;
                }
            if (!found) {
                row.columns.push_back(col);
                row.values.push_back(cell[py::int_(1)]);
            }
        }
        rows.push_back(std::move(row));
    }
    // Every row of the request in one transaction: a statement that fails
    // takes back the rows before it.
    Atomic tx(h);
    for (const Row& row : rows) {
        py::dict p;
        p["g"] = g;
        std::string sql;
        // For two cells in columns x and y the insert lists gdocid, x and y with the marks :g, :v0
        // and :v1. The values themselves are always bound; only column names checked by
        // read_columns stand in the text.
        if (row.id.is_none()) {
            std::string names = "`gdocid`", marks = ":g";
            for (std::size_t i = 0; i < row.columns.size(); ++i) {
                names += ", " + vk::db::quoted(row.columns[i]);
                marks += ", :v" + std::to_string(i);
                p[py::str("v" + std::to_string(i))] = row.values[i];
            }
            sql = "insert into sys_buchungsdaten (" + names + ") values (" + marks + ")";
        } else {
            std::string sets;
            for (std::size_t i = 0; i < row.columns.size(); ++i) {
                sets +=
                    (i ? ", " : "") + vk::db::quoted(row.columns[i]) + " = :v" + std::to_string(i);
                p[py::str("v" + std::to_string(i))] = row.values[i];
            }
            p["id"] = row.id;
            // The condition on gdocid ties the row to the document whose modify right was checked;
            // a row id from another document matches nothing.
            sql = "update sys_buchungsdaten set " + sets +
                  " where idsys_buchungsdaten = :id and gdocid = :g";
        }
        h.execute(sql, p);
    }
    if (!tx.commit()) fail(PyExc_RuntimeError, "Buchungsdaten nicht gespeichert");
    answer(h, "respOK", vk::tr("reqSaveAccountingData ausgeführt"));
}

// Answers with a dict from row id to another dict from grid name to value. A document without
// accounting rows gets an empty dict.
void req_load_accounting(py::object self, py::handle m) {
    Handler h(self, m);
    py::object gdocid = h.req().gdocid();
    if (!may(h, gdocid, &vk::view::Rights::may_read)) return deny(h, gdocid);
    ColumnMap cols = read_columns(h);
    std::string sql = "select idsys_buchungsdaten";
    py::list grids;
    // The select list and `grids` are filled in the same pass, so the name at position i belongs
    // to the column at i + 1.
    for (auto item : cols.forward) {
        sql += ", " + vk::db::quoted(item.first);
        grids.append(item.second);
    }
    sql += " from sys_buchungsdaten where gdocid = :gdocid";
    py::dict p;
    p["gdocid"] = gdocid;
    py::dict out;
    for (py::handle r : h.execute(sql, p).attr("fetchall")()) {
        py::dict values;
        // Column 0 is the row id, hence the shift by one. If two columns carry the same grid name,
        // the later one's value is kept.
        for (std::size_t i = 0; i < py::len(grids); ++i) values[grids[i]] = r[py::int_(i + 1)];
        out[py::object(r[py::int_(0)])] = values;
    }
    h.send(answer_of("respLoadAccountingData", out).gdocid(gdocid));
}

void req_create_commentary(py::object self, py::handle m) { req_commentary(self, m, Com::Create); }
void req_modify_commentary(py::object self, py::handle m) { req_commentary(self, m, Com::Modify); }
void req_delete_commentary(py::object self, py::handle m) { req_commentary(self, m, Com::Delete); }

// Creates the locks once, when the class is built. The attribute name has to match the one
// tag_lock asks for, and the tuple keeps their number fixed: the lock is chosen modulo that
// number, so changing it while running would give one document two different locks.
void add_document_edits(vk::ClassBuilder& b, py::handle) {
    py::list locks;
    py::object lock = vk::imported("threading").attr("Lock");
    for (int i = 0; i < 64; ++i) locks.append(lock());
    b.attr("doctaglocks", py::tuple(locks));
}

}  // namespace kvq
