// Symbolic links (a document shown in further archives, with index values
// of its own in each) and document links (documents grouped under a name).
//
// Rules:
// - A symbolic link widens where a document is visible: making one needs
//   the read right on the document and the import right in the link
//   archive, and the main entry is always the document's own archive;
//   removing a row needs the delete right in that row's archive; moving one
//   the move right in the current and the import right in the new archive.
// - Changing a document link needs the modify right on every document whose
//   rows change; a refusal changes nothing.
// - Archive names for the history are looked up before a row changes, so an
//   unknown archive ends the request with nothing changed for that entry.
// - Ids are whole numbers (worker/idtext.h) before they are bound; an entry
//   that holds another number of fields or a field that is no id is
//   answered as such; the link name is bound exactly as sent.
#include <string>

#include "auth/access.h"
#include "worker/atomic.h"
#include "worker/idtext.h"
#include "core.h"
#include "worker/requests.h"
#include "auth/writerights.h"
#include "requests/files/import.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

py::object fmt(const char* tmpl, py::handle value) {
    return vk::pformat(vk::tr(tmpl), py::make_tuple(value));
}

bool doc_right(const Job& j, py::handle gdocid, vk::view::RightFlag flag) {
    return (vk::rights(j.self.attr("check_docrights")(py::arg("gdocid") = gdocid)).*flag)();
}

// The archive's name from the server's archive table; raises KeyError for
// an id that is no archive.
py::object archive_name(const Job& j, py::handle arcid) {
    py::object arc = archive_of(j.self, j.m, j.profile, arcid);
    if (arc.is_none()) vk::raise_with(PyExc_KeyError, py::str(py::repr(arcid)).cast<std::string>());
    return vk::archive(arc).arcname();
}

void history(const Job& j, vk::Task task, py::object gdocids, py::object v1,
             py::object v2 = py::none()) {
    py::object h = vk::doc_class("VelkornHistory")();
    vk::history(h).set_taskid(py::int_(vk::code(task)));
    vk::history(h).set_userid(j.req().userid());
    vk::history(h).set_value1(v1);
    if (!v2.is_none()) vk::history(h).set_value2(v2);
    if (py::isinstance<py::list>(gdocids)) {
        vk::proc::write_history(
            j.proc(), {.history = h, .profile = j.profile, .gdocid = gdocids, .logid = j.name});
    } else {
        vk::history(h).set_gdocid(gdocids);
        vk::proc::write_history(j.proc(), {.history = h, .profile = j.profile, .logid = j.name});
    }
}

void log_exc(const Job& j, py::error_already_set& e, const char* tmpl, py::handle id = py::none()) {
    std::string text = py::str(vk::tr(tmpl)).cast<std::string>();
    if (id.is_none())
        j.log.exception(e, text.c_str(), j.name);
    else
        j.log.exception(e, text.c_str(), j.name, id);
}

void send_answer(const Job& j, Answer a, const char* datatype = nullptr) {
    if (datatype) a.datatype(datatype);
    j.send(a);
}

void send_answer(const Job& j, const char* reqtype, py::object data,
                 const char* datatype = nullptr) {
    send_answer(j, answer_of(reqtype, std::move(data)), datatype);
}

// A refusal (respError) with `text`.
void send_refusal(const Job& j, py::object text, const char* datatype = nullptr) {
    send_answer(j, refusal(std::move(text)), datatype);
}

// respOK with `text`, or the refusal with it.
void send_outcome(const Job& j, bool refused, py::object text) {
    send_answer(j, refused ? refusal(text) : answer_of("respOK", text));
}

// The entries of the request's parameter; none (answered) when it holds
// none.
py::object entries_or_answer(const Job& j, const char* what) {
    py::object entries = id_entries(j.req().parameter());
    if (!entries.is_none() && py::len(entries) > 0) return entries;
    j.log.warning("%s %s ohne Einträge", j.name, what);
    send_refusal(j, no_entries_text(), "text");
    return py::none();
}

}  // namespace

// ------------------------------------------------------------------ symbolic links

void req_create_symlink(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqCreateSymbolicLink", j.name);
    py::object entries = entries_or_answer(j, "reqCreateSymbolicLink");
    if (entries.is_none()) return;
    py::object error = py::str(""), msg = py::str("");
    for (py::handle entry : entries) {
        py::object f = id_fields(entry, 3, 0b111);
        if (f.is_none()) {
            j.log.warning("%s reqCreateSymbolicLink: ungültiger Eintrag %s", j.name,
                          log_text(py::str(entry)));
            error = error + bad_entry_text(entry, "Dokument-ID, Archiv-ID und Linkarchiv-ID");
            continue;
        }
        py::list sent = vk::split(entry, ",");
        py::object id = sent[0], own = sent[1];
        auto add = [&](const char* tmpl) { error = error + fmt(tmpl, id); };
        py::object g = f[py::int_(0)], own_arc = f[py::int_(1)], link_arc = f[py::int_(2)];
        EntryTx entry_tx(j);
        py::dict p;
        p["g"] = g;
        py::object home = py::none();
        for (py::handle r : vk::db::rows(j.conn, "select arcid from sys_doc where gdocid = :g", p))
            home = r[py::int_(0)];
        if (home.is_none() || !doc_right(j, g, &vk::view::Rights::may_read)) {
            add("Keine Berechtigung auf das Dokument [%s]");
            continue;
        }
        // The main entry is the document's own archive, never another one.
        if (!to_int(home).equal(own_arc)) {
            error = error + vk::pformat(vk::tr("Das Dokument [%s] liegt nicht im Archiv [%s]"),
                                        py::make_tuple(id, own));
            continue;
        }
        if (!may_import(j, link_arc)) {
            error = error + vk::tr("Sie haben kein Importrecht im Ziellarchiv");
            continue;
        }
        py::object link_name = archive_name(j, link_arc);
        // The link row of the document in `arc`: whether it is there, and
        // its insert; a failure is logged and answered under `failed`.
        auto present = [&](py::handle arc, bool& there) {
            p["a"] = arc;
            try {
                there = py::len(vk::db::rows(j.conn, kLinkRow, p)) > 0;
                return true;
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log_exc(j, e, "%s Fehler beim Prüfen der Symbolic Links [%s]", id);
                add("Fehler beim Prüfen der Symbolic Links [%s]");
                return false;
            }
        };
        auto insert = [&](const char* logged, const char* failed) {
            try {
                j.execute(kInsertLink, p);
                return true;
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log_exc(j, e, logged, id);
                add(failed);
                return false;
            }
        };
        bool there = false;
        if (!present(own_arc, there)) continue;
        // The main entry of the document's own archive comes first.
        if (!there)
            insert("%s Fehler beim Erstellen des Symbolic Links [%s] (Haupteintrag)",
                   "Fehler beim Erstellen des Symbolic Links [%s] (Haupteintrag)");
        if (!present(link_arc, there)) continue;
        if (there) {
            add("Der Symbolic Link ist in diesem Archiv schon vorhanden. [%s]");
            continue;
        }
        if (!insert("%s Fehler beim Erstellen des Symbolic Links [%s]",
                    "Fehler beim Erstellen des Symbolic Links [%s]"))
            continue;
        history(j, vk::Task::symlink_created, g, link_name);
        // The field value transfer takes the request's data (one object or a list).
        py::tuple back = self.attr("save_objects")(link_arc, g, error, msg);
        error = back[0];
        msg = back[1];
        if (!entry_tx.tx.commit()) add("Fehler beim Erstellen des Symbolic Links [%s]");
    }
    if (vk::truthy(error))
        send_refusal(j, error, "text");
    else
        send_answer(j, "respOK", vk::tr("Symbolic Link erzeugt."));
}

void req_delete_symlink(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqDeleteSymbolicLink", j.name);
    py::object entries = entries_or_answer(j, "reqDeleteSymbolicLink");
    if (entries.is_none()) return;
    // Every entry is read before the first link goes: a malformed one
    // refuses the request with nothing deleted.
    for (py::handle entry : entries)
        if (id_fields(entry, 2, 0b11).is_none()) {
            j.log.warning("%s reqDeleteSymbolicLink: ungültiger Eintrag %s", j.name,
                          log_text(py::str(entry)));
            send_refusal(j, bad_entry_text(entry, "Dokument-ID und Archiv-ID"));
            return;
        }
    bool refused = false;
    py::object text = py::none();
    for (py::handle entry : entries) {
        py::object f = id_fields(entry, 2, 0b11);
        py::object id = vk::split(entry, ",")[py::int_(0)];
        auto refuse = [&](const char* tmpl) {
            refused = true;
            text = fmt(tmpl, id);
        };
        py::object g = f[py::int_(0)], a = f[py::int_(1)];
        if (!arc_right(j, a, &vk::view::Rights::may_delete)) {
            refuse("Keine Berechtigung auf das Dokument [%s]");
            break;
        }
        py::object name = archive_name(j, a);
        EntryTx entry_tx(j);
        py::dict p;
        p["g"] = g;
        p["a"] = a;
        try {
            if (py::len(vk::db::rows(j.conn, kLinkRow, p)) == 0) {
                refuse("Symbolic Link nicht in diesem Archiv vorhanden [%s]");
                break;
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(j, e, "%s Fehler beim Prüfen der Symbolic Links");
            refuse("Fehler beim Prüfen der Symbolic Links [%s]");
            break;
        }
        try {
            j.execute("delete from sys_symlink where gdocid = :g and arcid = :a", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(j, e, "%s Fehler beim Löschen des Symbolic Links");
            refuse("Fehler beim Löschen des Symbolic Links [%s]");
            break;
        }
        refused = false;
        text = fmt("Symbolic Link gelöscht [%s]", id);
        history(j, vk::Task::symlink_removed, g, name);
        py::object left;
        try {
            left = vk::db::rows(j.conn, "select gdocid from sys_symlink where gdocid = :g", p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(j, e, "%s Fehler beim Prüfen der Symbolic Links (Haupteintrag)");
            refuse("Fehler beim Prüfen der Symbolic Links (Haupteintrag) [%s]");
            break;
        }
        if (py::len(left) == 1) {
            try {
                j.execute("delete from sys_symlink where gdocid = :g", p);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log_exc(j, e, "%s Fehler beim Löschen des Symbolic Links (Haupteintrag)");
                refuse("Fehler beim Löschen des Symbolic Links (Haupteintrag) [%s]");
                break;
            }
            text = fmt("Symbolic Link gelöscht (Haupteintrag) [%s]", id);
        }
        if (!entry_tx.tx.commit()) {
            refuse("Fehler beim Löschen des Symbolic Links [%s]");
            break;
        }
    }
    send_outcome(j, refused, text);
}

void req_move_symlink(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqMoveSymlink", j.name);
    py::object entries = entries_or_answer(j, "reqMoveSymlink");
    if (entries.is_none()) return;
    py::object text = py::str(""), transfer = py::str("");
    bool refused = false;
    for (py::handle entry : entries) {
        py::object f = id_fields(entry, 3, 0b111);
        if (f.is_none()) {
            j.log.warning("%s reqMoveSymlink: ungültiger Eintrag %s", j.name,
                          log_text(py::str(entry)));
            text = text + bad_entry_text(entry, "Dokument-ID, Archiv-ID und Zielarchiv-ID");
            refused = true;
            continue;
        }
        py::list sent = vk::split(entry, ",");
        py::object id = sent[0], cur = sent[1];
        auto line = [&](const char* tmpl) {
            text = text + fmt(tmpl, id);
            refused = true;
        };
        py::object g = f[py::int_(0)], from = f[py::int_(1)], to = f[py::int_(2)];
        if (!may_move_from(j, from)) {
            text = text + vk::tr("Sie haben kein Verschiebenrecht im Quellarchiv") + py::str("\n");
            refused = true;
            continue;
        }
        if (!may_import(j, to)) {
            text = text + vk::tr("Sie haben kein Importrecht im Ziellarchiv") + py::str("\n");
            refused = true;
            continue;
        }
        py::object from_name = archive_name(j, from), to_name = archive_name(j, to);
        EntryTx entry_tx(j);
        py::dict p;
        p["g"] = g;
        p["a"] = to;
        try {
            if (py::len(vk::db::rows(j.conn, kLinkRow, p)) > 0) {
                line("Symbolic Link in diesem Archiv schon vorhanden [%s]\n");
                continue;
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(j, e, "%s Fehler beim Prüfen der Symbolic Links [%s]", id);
            line("Fehler beim Prüfen der Symbolic Links [%s]\n");
            continue;
        }
        p["c"] = from;
        try {
            py::object r =
                j.execute("update sys_symlink set arcid = :a where gdocid = :g and arcid = :c", p);
            // A link that is not there is not moved: no success, no history.
            if (py::getattr(r, "rowcount", py::int_(0)).cast<long>() == 0) {
                j.log.warning("%s Symbolic Link [%s] im Archiv %s nicht vorhanden", j.name,
                              log_text(id), log_text(cur));
                line("Symbolic Link nicht vorhanden [%s]\n");
                continue;
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_exc(j, e, "%s Fehler beim  Verschieben des Symbolic Link [%s]", id);
            line("Fehler beim  Verschieben des Symbolic Link [%s]\n");
            continue;
        }
        text = text + fmt("Symbolic Link verschoben [%s]\n", id);
        history(j, vk::Task::symlink_moved, g, from_name, to_name);
        py::tuple back = self.attr("save_objects")(to, g, transfer, text);
        transfer = back[0];
        text = back[1];
        if (!entry_tx.tx.commit()) line("Fehler beim  Verschieben des Symbolic Link [%s]\n");
    }
    // Field values that could not be stored are reported, not lost.
    if (vk::truthy(transfer)) {
        text = text + transfer;
        refused = true;
    }
    send_outcome(j, refused, text);
}

namespace {

// ------------------------------------------------------------------ document links

// "name;ids": the name exactly as sent and the ids, or the refusal's
// text (no text, not two parts, a piece that is no id).
struct LinkAndIds {
    py::object name;
    py::list ids;
    py::object refusal;
};
LinkAndIds link_and_ids(const Job& j) {
    py::object param = j.req().parameter();
    LinkAndIds out;
    if (!PyUnicode_Check(param.ptr())) {
        out.refusal = vk::tr("Verknüpfungsname und Dokumentliste erwartet");
        return out;
    }
    py::list parts = vk::split(param, ";");
    if (py::len(parts) != 2) {
        out.refusal = vk::tr("Verknüpfungsname und Dokumentliste erwartet");
        return out;
    }
    out.name = parts[0];
    py::list ids;
    for (py::handle piece : vk::split(py::object(parts[1]), ",")) {
        const ParsedId id = parse_id(py::str(piece).cast<std::string>());
        if (!id) {
            out.refusal = vk::pformat(vk::tr("Ungültige Dokument-ID [%s]: erwartet wird eine "
                                             "ganze Zahl größer 0"),
                                      py::make_tuple(log_text(py::str(piece))));
            return out;
        }
        ids.append(py::int_(id.value));
    }
    out.ids = ids;
    return out;
}

// Deletes the rows of link `name` for `ids` in one statement; a failure is
// logged with `logtext` and gives false.
bool delete_rows(const Job& j, py::handle name, py::list ids, const char* logtext) {
    py::dict p;
    p["n"] = name;
    std::string in = vk::db::in_list("g", ids, p);
    try {
        j.execute("delete from sys_doclink where refname = :n and gdocid in (" + in + ")", p);
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log_exc(j, e, logtext);
        return false;
    }
}

// The first of `ids` on which the requester lacks the modify right (none when he has it on all).
py::object lacking_modify(const Job& j, py::list ids) {
    for (py::handle id : ids)
        if (!may_change(j, id, Change::Modify)) return py::reinterpret_borrow<py::object>(id);
    return py::none();
}

void deny(const Job& j, py::handle id) {
    j.log.warning("%s Verknüpfung: keine Berechtigung auf das Dokument [%s]", j.name, id);
    send_answer(j,
                refusal(fmt("Keine Berechtigung auf das Dokument [%s]", id), ErrorAnswer::denied));
}

}  // namespace

void req_create_new_link(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqCreateNewLink", j.name);
    auto [name, entries, bad] = link_and_ids(j);
    if (bad) return send_refusal(j, bad);
    const char* failed = "Fehler beim Erstellen der Verknüpfung";
    py::list present;
    try {
        py::dict p;
        p["n"] = name;
        for (py::handle r :
             vk::db::rows(j.conn, "select gdocid from sys_doclink where refname = :n", p))
            present.append(r[py::int_(0)]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log_exc(j, e, "%s Fehler beim Erstellen der Verknüpfung");
        return send_refusal(j, vk::tr(failed));
    }
    py::list kept;
    for (py::handle id : entries)
        if (!present.contains(id)) kept.append(id);
    if (py::len(kept) == 0) return send_refusal(j, vk::tr("Dokument(e) schon in Verknüpfung"));
    py::object refused = lacking_modify(j, kept);
    if (!refused.is_none()) return deny(j, refused);
    // The rows and their history entry in one transaction.
    Atomic tx(j);
    py::dict p;
    const std::string values = vk::db::values_rows(
        "g", static_cast<long>(py::len(kept)), 2,
        [&](long i, long k) {
            return k == 0 ? py::object(kept[i]) : py::reinterpret_borrow<py::object>(name);
        },
        p);
    try {
        j.execute("insert into sys_doclink (gdocid, refname) values " + values +
                      " on duplicate key update refname = values(refname)",
                  p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log_exc(j, e, "%s Fehler beim Erstellen der Verknüpfung");
        return send_refusal(j, vk::tr(failed));
    }
    history(j, vk::Task::added_to_link, kept, name);
    if (!tx.commit()) return send_refusal(j, vk::tr(failed));
    send_answer(j, "respOK", vk::tr("Verknüpfung erzeugt."));
}

void req_remove_link(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqRemoveLink", j.name);
    auto [name, ids, bad] = link_and_ids(j);
    if (bad) return send_refusal(j, bad);
    const char* failed = "Fehler beim Entfernen eines Dokuments aus einer Verknüpfung";
    py::object refused = lacking_modify(j, ids);
    if (!refused.is_none()) return deny(j, refused);
    Atomic tx(j);
    if (!delete_rows(j, name, ids,
                     "%s Fehler beim Entfernen eines Dokuments aus einer Verknüpfung"))
        return send_refusal(j, vk::tr(failed));
    history(j, vk::Task::removed_from_link, ids, name);
    if (!tx.commit()) return send_refusal(j, vk::tr(failed));
    send_answer(j, "respOK", vk::tr("Dokument aus Verknüpfung entfernt."));
}

void req_delete_link(py::object self, py::handle m) {
    Job j(self, m);
    j.log.debug("%s reqDeleteLink", j.name);
    py::object name = j.req().parameter();
    const char* failed = "Fehler beim Löschen einer Verknüpfung";
    py::dict p;
    p["n"] = name;
    py::list docs;
    try {
        for (py::handle r : vk::db::rows(
                 j.conn, "select gdocid from sys_doclink where refname = :n group by gdocid", p))
            docs.append(r[py::int_(0)]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // Without the list the rights cannot be checked: nothing is deleted.
        log_exc(j, e, "%s Fehler beim Lesen einer Verknüpfung");
        return send_refusal(j, vk::tr(failed));
    }
    py::object refused = lacking_modify(j, docs);
    if (!refused.is_none()) return deny(j, refused);
    Atomic tx(j);
    if (py::len(docs) > 0) {
        // Only the rows whose documents were checked.
        if (!delete_rows(j, name, docs, "%s Fehler beim Löschen einer Verknüpfung"))
            return send_refusal(j, vk::tr(failed));
    } else {
        docs.append(py::int_(0));
    }
    history(j, vk::Task::link_deleted, docs, name);
    if (!tx.commit()) return send_refusal(j, vk::tr(failed));
    send_answer(j, "respOK", vk::tr("Verknüpfung gelöscht."));
}

}  // namespace kvq
