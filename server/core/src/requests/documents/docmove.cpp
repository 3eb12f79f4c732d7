// Moving documents to another archive: the document row (or the symbolic
// link that sits in the source archive), its history, deletion date and
// index values for the target, and a ".move" spool file that tells the
// archiving side.
//
// Rules:
// - The source archive the client names must be the document's own archive
//   or one it is linked into; otherwise the entry is refused and nothing of
//   it changes (rights in one archive never move a document of another).
// - Spool files are created exclusively (a taken name gets a new time
//   part); values cannot add lines or keys to them (CR and LF become a
//   blank, characters outside Windows-1252 a "?").
// - One answer per request; no transaction.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "worker/areas.h"
#include "worker/atomic.h"
#include "core.h"
#include "worker/requests.h"
#include "auth/writerights.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/wholefile.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

py::object fmt(const char* tmpl, py::tuple args) { return vk::pformat(vk::tr(tmpl), args); }

// The archives of the profile that are not deleted, read now
// (arcid -> (arcname, defdocname)): an archive that the administrator made
// a moment ago (through any server process, or in the database as
// docs/administration.md shows) takes documents at once.
py::dict archive_list(const Job& j) {
    py::dict out;
    for (py::handle row :
         j.execute("select arcid, arcname, defdocname from sys_arc where (flags & 2) = 0",
                   py::dict())
             .attr("fetchall")())
        out[row[py::int_(0)]] = py::make_tuple(row[py::int_(1)], row[py::int_(2)]);
    return out;
}

// A value as the spool file may hold it.
py::str spool_value(const Job& j, py::handle v) {
    std::string s = v.is_none() ? std::string() : py::str(v).cast<std::string>();
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    py::str u(s);
    py::str safe = u.attr("encode")("cp1252", "replace").attr("decode")("cp1252");
    if (!safe.equal(u)) j.log.warning("%s Zeichen außerhalb von cp1252 als ? geschrieben", j.name);
    return safe;
}

// The move file of the loaded document `doc` as a configuration: the
// archive, the document and its files, its last revision and its index
// fields.
py::object move_file_config(Job& j, py::handle doc) {
    py::object cfg =
        vk::imported("velkorn_configobj").attr("ConfigObj")(py::arg("encoding") = "cp1252");
    auto section = [&](const char* name) {
        cfg[py::str(name)] = py::dict();
        return py::object(cfg[py::str(name)]);
    };
    auto put = [&](py::object sec, const std::string& key, py::handle v) {
        sec[py::str(key)] = spool_value(j, v);
    };
    put(section("Version"), "Version", py::str("3.0"));
    py::object arc = section("Archiv");
    put(arc, "Profil", j.profile);
    py::object arcid = vk::doc(doc).arcid();
    try {
        put(arc, "Name", py::tuple(archive_list(j)[arcid])[0]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.warning("Arcid nicht in der Archivliste vorhanden.");
    }
    put(arc, "Tabelle", arcid);
    py::object d = section("Document");
    put(d, "DOCID", py::str("%s.%s").attr("__mod__")(py::make_tuple(arcid, vk::doc(doc).gdocid())));
    put(d, "gdoc_id", vk::doc(doc).gdocid());
    put(d, "Orginal", vk::doc(doc).docloc());
    put(d, "Kopie", vk::doc(doc).extloc());
    put(d, "Quelle", vk::doc(doc).docloc());
    py::object svn = section("SVN");
    py::object hist = py::getattr(doc, "svn_history", py::list());
    py::object last =
        (!hist.is_none() && py::len(hist) > 0) ? py::object(hist[py::int_(-1)]) : py::none();
    for (const char* k : {"svn_link", "svn_version", "svn_revision"}) {
        std::string key = std::string("SVN_") + char(std::toupper(k[4])) + (k + 5);
        put(svn, key, last.is_none() ? py::object(py::str("")) : py::getattr(last, k, py::none()));
    }
    py::object z = section("Zusatzfelder");
    py::object fields = py::getattr(doc, "fields", py::dict());
    put(z, "Felder", py::int_(py::len(fields)));
    py::object field_cls = vk::doc_class("VelkornAddfield");
    long n = 0;
    for (py::handle f : fields.attr("values")()) {
        if (!py::isinstance(f, field_cls)) continue;
        ++n;
        put(z, "Felder", py::int_(n));
        put(z, "ZusTitel" + std::to_string(n), vk::addfield(f).name());
        put(z, "ZusFeld" + std::to_string(n), vk::addfield(f).add());
        put(z, "ZusWert" + std::to_string(n), vk::addfield(f).value());
    }
    return cfg;
}

// Writes `bytes` as a new move file of the spool folder `folder`, named
// after `stem` and the clock's microseconds (a name taken is tried again).
// The program that reads the spool folder sees the file whole or not at
// all, and a failed write leaves nothing behind (vk/wholefile.h).
void write_new_move_file(const std::string& folder, const std::string& stem,
                         const std::string& bytes) {
    for (;;) {
        py::object micro =
            vk::imported("datetime").attr("datetime").attr("now")().attr("microsecond");
        std::string part =
            py::str(py::repr(py::float_(micro.cast<double>() / 1000.0))).cast<std::string>();
        std::string path = folder + "/" + stem + part + ".move";
        int err;
        {
            py::gil_scoped_release nogil;
            err = vk::write_whole_file(path, bytes, vk::WholeFile::Exclusive, 0644);
        }
        if (err == EEXIST) continue;
        if (err) throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
        return;
    }
}

bool write_movefile(py::object self, py::handle m, py::object gdocid) {
    Job j(self, m);
    j.log.debug("%s write_movefile", j.name);
    py::object doc = vk::doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(j.profile);
    py::list levels;
    for (const char* l : {"base", "paths", "fields", "svn"}) levels.append(l);
    if (!vk::truthy(vk::proc::load(j.proc(), doc, gdocid, levels, {.logid = j.name}))) {
        j.log.error("Das Dokument %s konnte nicht geladen werden.", gdocid);
        return false;
    }
    try {
        py::object cfg = move_file_config(j, doc);
        std::optional<std::string> spool = profile_folder(j.prof(), "uncclientspooler");
        if (!spool) {
            j.log.error("%s %s", j.name, unset_folder_text(j.prof(), "uncclientspooler"));
            return false;
        }
        const std::string folder = *spool;
        std::string loc = vk::str_text(vk::doc(doc).docloc(), vk::NoneAs::empty);
        std::string name = loc.substr(
            loc.find_last_of("\\/") == std::string::npos ? 0 : loc.find_last_of("\\/") + 1);
        std::string stem =
            name.rfind('.') == std::string::npos ? name : name.substr(0, name.rfind('.'));
        py::list lines = cfg.attr("write")();
        std::string bytes;
        for (py::handle l : lines) bytes += l.cast<std::string>() + "\r\n";
        write_new_move_file(folder, stem, bytes);
        return true;
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(e, "Fehler beim Schreiben der Move-Datei [%s]", gdocid);
    } catch (const std::exception& e) {
        j.log.error("Fehler beim Schreiben der Move-Datei [%s] %s", gdocid, py::str(e.what()));
    }
    return false;
}

// The steps of reqMoveDoc for its entries "gdocid,source,target".  An entry
// that fails adds its line to `error` and the next one follows.
struct MoveDocs {
    py::object self;
    py::handle m;
    Job& j;
    py::dict archives;
    py::object error = py::str(""), msg = py::str("");

    void append(const char* tmpl, py::tuple args) { error = error + fmt(tmpl, args); }

    void history(vk::Task task, py::object v1, py::object v2, py::object gdocid, bool by_arg) {
        py::object h = vk::doc_class("VelkornHistory")();
        vk::history(h).set_userid(j.req().userid());
        vk::history(h).set_taskid(py::int_(vk::code(task)));
        vk::history(h).set_value1(v1);
        if (!v2.is_none()) vk::history(h).set_value2(v2);
        if (by_arg) {
            vk::proc::write_history(
                j.proc(), {.history = h, .profile = j.profile, .gdocid = gdocid, .logid = j.name});
        } else {
            vk::history(h).set_gdocid(gdocid);
            vk::proc::write_history(j.proc(),
                                    {.history = h, .profile = j.profile, .logid = j.name});
        }
    }

    void log_failure(py::error_already_set& e, const char* logged, py::handle id) {
        j.log.exception(e, py::str(vk::tr(logged)).cast<std::string>().c_str(), j.name, id);
    }

    // The document lives in the named source: its own archive or a link there.
    bool in_source(py::handle gdocid, py::handle src) {
        py::dict q;
        q["g"] = gdocid;
        q["a"] = src;
        py::object own = vk::db::one(j.conn, "select arcid from sys_doc where gdocid = :g", q);
        if (!own.is_none() && py::object(own[py::int_(0)]).equal(src)) return true;
        return py::len(vk::db::rows(
                   j.conn, "select gdocid from sys_symlink where gdocid = :g and arcid = :a", q)) >
               0;
    }

    // The document row into the target (with the target's default name),
    // its histories and its expiry date; false when the entry ends here.
    bool move_row(py::list parts, py::object gdocid, py::object src, py::object dst) {
        if (!archives.contains(dst)) {
            append(
                "Zielarchiv [%s] nicht vorhanden. Dokument [%s] konnte nicht verschoben werden\n",
                py::make_tuple(parts[2], parts[0]));
            return false;
        }
        py::object target_def = py::tuple(archives[dst])[1];
        py::object old_title = py::none(), defname = py::none();
        try {
            py::dict u;
            u["g"] = gdocid;
            u["s"] = src;
            u["a"] = dst;
            if (vk::truthy(target_def)) {
                defname = target_def;
                py::object doc = vk::doc_class("VelkornDocument")();
                vk::doc(doc).set_profile(j.profile);
                py::list lv;
                lv.append("base");
                vk::proc::load(j.proc(), doc, gdocid, lv, {.logid = j.name});
                old_title = vk::doc(doc).title();
                u["n"] = defname;
                j.execute(
                    "update sys_doc set arcid = :a, docname = :n where gdocid = :g and arcid = :s",
                    u);
            } else {
                j.execute("update sys_doc set arcid = :a where gdocid = :g and arcid = :s", u);
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_failure(e, "%s Fehler beim  Verschieben des Dokuments [%s]\n", parts[0]);
            append("Fehler beim  Verschieben des Dokuments [%s]\n", py::make_tuple(parts[0]));
            return false;
        }
        history(vk::Task::moved, py::tuple(archives[src])[0], py::tuple(archives[dst])[0], gdocid,
                false);
        if (!defname.is_none()) history(vk::Task::title_changed, old_title, defname, gdocid, false);
        py::tuple rec = vk::proc::recalculate_expired_date(j.proc(), gdocid, j.profile);
        if (vk::truthy(rec[0])) {
            py::object date = rec[1];
            py::object v = date.is_none() ? py::object(py::str("leer"))
                                          : py::object(date.attr("strftime")("%d.%m.%Y"));
            py::list ids;
            ids.append(gdocid);
            history(vk::Task::expiry_date_set, v, py::none(), ids, true);
        }
        return true;
    }

    // A link of the document in the source moves to the target.
    bool move_link(py::list parts, py::object gdocid, py::object src, py::object dst) {
        try {
            py::dict q;
            q["g"] = gdocid;
            q["a"] = src;
            if (py::len(vk::db::rows(j.conn, kLinkRow, q)) == 1) {
                q["d"] = dst;
                try {
                    j.execute("update sys_symlink set arcid = :d where gdocid = :g and arcid = :a",
                              q);
                } catch (py::error_already_set& e) {
                    vk::recover(e);
                    log_failure(e, "%s Fehler beim  Verschieben des Dokuments(Symlink) [%s]",
                                parts[0]);
                    append("Fehler beim  Verschieben des Dokuments(Symlink) [%s]\n",
                           py::make_tuple(parts[0]));
                    return false;
                }
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_failure(e, "%s Fehler beim Prüfen der Symbolic Links [%s]", parts[0]);
            append("Fehler beim Prüfen der Symbolic Links [%s]\n", py::make_tuple(parts[0]));
            return false;
        }
        return true;
    }

    // One entry; false when the request is refused as a whole (answered).
    bool entry(py::handle text) {
        py::object f = id_fields(text, 3, 0b111);
        if (f.is_none()) {
            j.log.warning("%s reqMoveDoc: ungültiger Eintrag %s", j.name, log_text(py::str(text)));
            error = error + bad_entry_text(text, "Dokument-ID, Quellarchiv-ID und Zielarchiv-ID");
            return true;
        }
        py::list parts = vk::split(text, ",");
        py::object gdocid = f[py::int_(0)], src = f[py::int_(1)], dst = f[py::int_(2)];
        // No rights row in an archive is no right there (writerights.h).
        if (!may_move_from(j, src)) {
            error = vk::tr("Sie haben kein Verschiebenrecht im Quellarchiv");
        } else if (!may_import(j, dst)) {
            error = vk::tr("Sie haben kein Importrecht im Ziellarchiv");
        }
        if (vk::truthy(error)) {
            j.send(refusal(error).datatype("text"));
            return false;
        }
        if (!in_source(gdocid, src)) {
            append("Das Dokument [%s] liegt nicht im Archiv [%s]\n",
                   py::make_tuple(parts[0], parts[1]));
            return true;
        }
        // The entry's rows, history and field values in one transaction,
        // committed before the move file tells other programs of it.
        EntryTx entry_tx(j);
        bool checked = true;
        try {
            py::dict p;
            p["g"] = gdocid;
            p["a"] = dst;
            if (py::len(vk::db::rows(j.conn, kLinkRow, p)) > 0) {
                append(
                    "Das Dokument ist als Symbolic Link in diesem Archiv schon vorhanden. [%s]\n",
                    py::make_tuple(parts[0]));
                return true;
            }
        } catch (py::error_already_set& e) {
            vk::recover(e);
            log_failure(e, "%s Fehler beim Prüfen der Symbolic Links [%s]", parts[0]);
            append("Fehler beim Prüfen der Symbolic Links [%s]\n", py::make_tuple(parts[0]));
            checked = false;
        }
        if (checked && !move_row(parts, gdocid, src, dst)) return true;
        if (!move_link(parts, gdocid, src, dst)) return true;
        py::tuple back = self.attr("save_objects")(dst, gdocid, error, msg);
        error = back[0];
        msg = back[1];
        if (!entry_tx.tx.commit()) {
            append("Fehler beim  Verschieben des Dokuments [%s]\n", py::make_tuple(parts[0]));
            return true;
        }
        after_move(gdocid);
        return true;
    }

    // The move is done once it is committed: the move file and the field
    // texts follow, and a failure of theirs (a database gone right after
    // the commit) is logged, never answered as a move that failed.
    void after_move(py::object gdocid) {
        try {
            if (!vk::truthy(self.attr("write_movefile")(gdocid)))
                j.log.error("Es konnte kein Move-File geschrieben werden.");
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.exception(e, "%s Es konnte kein Move-File geschrieben werden [%s]", j.name,
                            gdocid);
        }
        try {
            if (!vk::truthy(
                    vk::proc::refresh_fieldtxt(j.proc(), {.gdocid = gdocid, .profile = j.profile})))
                j.log.tr(vk::level::ERROR, "%s fieldtxt konnte nicht aktualisiert werden [%i]",
                         j.name, gdocid);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.exception(e, "%s fieldtxt konnte nicht aktualisiert werden [%s]", j.name, gdocid);
        }
    }
};

}  // namespace

void req_move_doc(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqMoveDoc");
    if (!profile_folder(j.prof(), "uncclientspooler")) {
        // Each move is announced by a file in that folder: none is moved
        // without it.
        j.log.error("%s %s", j.name, unset_folder_text(j.prof(), "uncclientspooler"));
        j.send(refusal(unset_folder_text(j.prof(), "uncclientspooler")).datatype("text"));
        return;
    }
    py::object entries = id_entries(j.req().parameter());
    if (entries.is_none() || py::len(entries) == 0) {
        j.log.warning("%s reqMoveDoc ohne Einträge", j.name);
        j.send(refusal(no_entries_text()).datatype("text"));
        return;
    }
    py::object data = j.req().data();
    if (!data.is_none() && !PyList_CheckExact(data.ptr())) {
        py::list one;
        one.append(data);
        vk::req(j.job).set_data(one);
    }
    MoveDocs mv{self, m, j, archive_list(j)};
    for (py::handle entry : entries)
        if (!mv.entry(entry)) return;
    if (vk::truthy(mv.error))
        j.send(refusal(mv.error).datatype("text"));
    else
        j.send(answer_of("respOK", vk::tr("Dokument verschoben.")));
}

void add_move_requests(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "write_movefile",
        [m](py::object self, py::object gdocid) { return write_movefile(self, m, gdocid); },
        py::arg("gdocid"));
}

}  // namespace kvq
