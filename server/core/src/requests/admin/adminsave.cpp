// The administration save request and the password save request: the frame
// that walks the administration objects, the answer with the new ids, the
// refresh of the cached archive tree and user rights, and what the user
// steps share with the password request (stored password form, client
// account of the profile).
#include "requests/admin/adminsave.h"
#include "processes/shared.h"

#include <cstdio>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "auth/access.h"
#include "worker/atomic.h"
#include "auth/password.h"
#include "core.h"
#include "vk/pyclass.h"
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

// The lock of `key` in the class table `table` of the worker class (one per
// profile, one per profile file); made on first use.
py::object keyed_lock(py::handle m, const char* table, py::handle key) {
    py::object locks = m.attr("VelkornWorkerThread").attr(table);
    py::object fresh;
    if (store()) {
        // One lock for the key in every server process: named by a hash of
        // it that is the same in each of them.
        char name[64];
        std::snprintf(name, sizeof name, "%s:%016zx", table,
                      std::hash<std::string>{}(py::str(key).cast<std::string>()));
        fresh = m.attr("SharedLock")(name);
    } else {
        fresh = vk::imported("threading").attr("Lock")();
    }
    // setdefault is one step under the GIL: every thread gets the same lock.
    return locks.attr("setdefault")(key, fresh);
}

// How a kind's steps are bracketed: in one transaction per object, each
// step its own (an archive's), or as the steps go (a step that changes a
// table definition: the database commits at each such statement, so a
// rollback after it would take back only the rows that mark the outcome).
enum class Tx { object, own, none };

struct Kind {
    const char* cls;
    bool guarded;  // `modified` false: the object is skipped
    void (*steps)(AdminSave&, py::handle);
    Tx tx;
};

// In dispatch order: an object goes to the first class it is an instance of.
const Kind kKinds[] = {
    {"VelkornUser", true, save_user, Tx::object},
    {"VelkornGroup", true, save_group, Tx::object},
    {"VelkornArchive", false, save_archive, Tx::own},
    {"VelkornAddfield", true, save_addfield, Tx::none},
    {"VelkornStatefield", true, save_statefield, Tx::none},
    {"VelkornDLM", true, save_rule, Tx::none},
};

py::list object_list(py::handle data) {
    if (PyList_CheckExact(data.ptr())) return py::reinterpret_borrow<py::list>(data);
    py::list one;
    // The object format carries no empty list: nothing arrives as none.
    if (!data.is_none()) one.append(data);
    return one;
}

// Every user object reachable from `o` through lists, tuples, dict values
// and the attributes of the model's own objects, each once.  The request is
// a parsed tree, so the walk never leaves it for the server's tables.
void users_within(py::handle o, py::handle user_cls, std::unordered_set<PyObject*>& seen,
                  std::vector<py::object>& users) {
    if (o.is_none() || !seen.insert(o.ptr()).second) return;
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        for (py::handle e : o) users_within(e, user_cls, seen, users);
        return;
    }
    if (PyDict_Check(o.ptr())) {
        for (auto kv : py::reinterpret_borrow<py::dict>(o))
            users_within(kv.second, user_cls, seen, users);
        return;
    }
    py::object mod = py::getattr(py::type::handle_of(o), "__module__", py::none());
    if (!PyUnicode_Check(mod.ptr()) || !py::str(mod).cast<std::string>().starts_with("velkorn"))
        return;
    if (py::isinstance(o, user_cls)) users.push_back(py::reinterpret_borrow<py::object>(o));
    PyObject* d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();  // an object without attributes of its own
        return;
    }
    py::object dict = py::reinterpret_steal<py::object>(d);
    for (auto kv : py::reinterpret_borrow<py::dict>(dict))
        users_within(kv.second, user_cls, seen, users);
}

// Development copy of the request in the working folder, without the
// passwords of the users it carries, at any depth (rights lists, group
// members, ...).  The values are put back afterwards: the save needs them.
void dump_without_passwords(AdminSave& a) {
    py::object user_cls = vk::doc_class("VelkornUser");
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> users;
    users_within(a.job, user_cls, seen, users);
    std::vector<std::pair<py::object, py::object>> kept;
    auto restore = [&] {
        for (auto& [e, pw] : kept) vk::user(e).set_password(pw);
    };
    try {
        for (py::object& e : users) {
            py::object pw = vk::user(e, vk::or_none).password();
            if (pw.is_none()) continue;
            kept.emplace_back(e, pw);
            vk::user(e).set_password(py::none());
        }
        a.m.attr("velkorn_xml").attr("object_to_xmlfile")(a.job, "reqSaveAdmin.xml");
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// The bit of each flag name of users, groups and fields (the names that
// the catalogue requests give, as in "enabled", "admin").
long flag_bit(py::handle name) {
    py::object doc = vk::imported("velkorn_doc");
    for (const char* table : {"FLAGS", "FLAGS_GROUP", "FLAGS_FIELD"})
        for (auto [bit, text] : py::dict(doc.attr(table)))
            if (py::reinterpret_borrow<py::object>(text).equal(name)) return bit.cast<long>();
    return -1;
}

// Flags as a number, also in the form the catalogue requests give them (a
// list of names, or their text joined by ","); empty when `flags` is one.
// The refusal's text names the name no table knows.
std::string flag_number(py::handle elem, py::object& out) {
    py::object flags = py::getattr(elem, "flags", py::none());
    py::list names;
    if (PyList_Check(flags.ptr()) || PyTuple_Check(flags.ptr()) || PyAnySet_Check(flags.ptr())) {
        names = py::list(flags);
    } else if (PyUnicode_Check(flags.ptr())) {
        py::object text = flags.attr("strip")();
        if (!vk::truthy(text) || vk::truthy(text.attr("lstrip")("-").attr("isdigit")())) return {};
        for (py::handle n : vk::split(text, ","))
            if (vk::truthy(n.attr("strip")())) names.append(n.attr("strip")());
    } else {
        return {};  // a number, or none
    }
    long bits = 0;
    for (py::handle n : names) {
        long b = flag_bit(n);
        if (b < 0) return py::str(n).cast<std::string>();
        bits |= b;
    }
    out = py::int_(bits);
    return {};
}

void normalise_flags(py::handle elem) {
    py::object flags = py::getattr(elem, "flags", py::none());
    py::object named;
    if (flag_number(elem, named).empty() && named) flags = named;
    if (flags.is_none()) flags = py::int_(0);
    py::object f = to_int(flags);
    if (vk::truthy(f & py::int_(2))) f = f & py::int_(~1L);
    elem.attr("flags") = f;
}

// Archives saved in this request below a repository whose id was replaced
// follow it.  Only those: a stored row may carry the replaced id as its own,
// and what stands under it stays where it is.  A repository never moves
// under itself.
void move_under_replaced_repositories(AdminSave& a) {
    if (py::len(a.saved_arcids) == 0) return;
    py::list arcids;
    for (py::handle v : a.saved_arcids) arcids.append(pct_int(v));
    py::dict ids;
    std::string in = vk::db::in_list("s", arcids, ids);
    for (auto [oldid, newid] : a.repos) {
        py::dict p = ids.attr("copy")();
        p["n"] = pct_int(newid);
        p["o"] = pct_int(oldid);
        // 0 is the root of the tree, never a repository's id.
        if (p["o"].cast<long long>() == 0) continue;
        try {
            a.execute(
                "update sys_arc set lgrid = :n where lgrid = :o and arcid <> :n and arcid in (" +
                    in + ")",
                p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.failed(e, vk::tr("Fehler beim Aktualisieren der lgrid neu angelegter Archive"));
        }
    }
}

py::object guids_text(const py::dict& guids) {
    if (py::len(guids) == 0) return guids;
    std::string out;
    for (auto [k, v] : guids) {
        if (!out.empty()) out += ";";
        out += py::str(k).cast<std::string>() + "," + py::str(v).cast<std::string>();
    }
    return py::str(out);
}

// Archives of the rules recorded for recalculation, each once.
void collect_rule_archives(AdminSave& a) {
    for (py::handle rule : a.changed_dlmfields) {
        py::object type = vk::dlm(rule, vk::or_none).type();
        bool state = !type.is_none() && type.equal(py::int_(0));
        py::dict p;
        p["f"] = vk::dlm(rule, vk::or_none).fieldid();
        py::object rows;
        try {
            rows =
                a.execute(state ? "select distinct arcid from sys_statefieldxs where fieldid = :f"
                                : "select distinct arcid from sys_addfieldxs where fieldid = :f",
                          p)
                    .attr("fetchall")();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            a.log.exception(e, "Fehler bei der Abfrage der Archive für ein DLM Feld");
            continue;
        }
        for (py::handle r : rows) {
            py::object arcid = r[py::int_(0)];
            if (!vk::contains(a.recalc_arcids, arcid)) a.recalc_arcids.append(arcid);
        }
    }
}

void refresh_caches(AdminSave& a) {
    // The archive tree.
    a.log.tr(vk::level::INFO, "lese Archivkonfiguration für %s", a.profile);
    {
        LockHold hold(a.lock("refreshlock"));
        py::object clock = vk::imported("time").attr("perf_counter");
        py::object t0 = a.develop() ? clock() : py::none();
        py::object tree = vk::proc::read_arctree(a.con, {.db = a.conn});
        if (!t0.is_none()) a.log.info("Process time: %s", py::str(clock() - t0));
        if (!py::hasattr(a.srv, "archives")) a.server().set_archives(py::dict());
        py::object archives = a.server().archives();
        if (!vk::contains(archives, a.profile)) archives[a.profile] = py::dict();
        py::object table = archives[a.profile];
        if (!tree.is_none())
            for (py::handle arc : tree) table[py::object(vk::archive(arc).id())] = arc;
    }
    // The cached rights of every user who has some.
    a.log.tr(vk::level::INFO, "Lese Benutzerberechtigungen für %s", a.profile);
    py::list users = py::list(a.server().userrights()[a.profile].attr("keys")());
    py::object login = vk::server(a.srv).kvqLogin();
    for (py::handle uid : users)
        login.attr("read_userrights")(uid, a.profile, py::arg("db") = a.conn);
    // Retention dates: one job for all archives concerned.
    collect_rule_archives(a);
    if (py::len(a.recalc_arcids) == 0) return;
    py::object job = a.m.attr("kvqReq")();
    vk::req(job).set_reqtype("recalculate_expired_for_archives");
    vk::req(job).set_profile(a.profile);
    vk::req(job).set_parameter(a.recalc_arcids);
    vk::req(job).set_userid(a.requester);
    a.server().requestqueue().attr("put")(job);
}

void answer_admin(const AdminSave& a, Answer r, py::object parameter) {
    a.send(r.gdocid(a.req().gdocid()).parameter(parameter));
}

// An id member of a kind of object and the highest value it may take.
struct IdMember {
    const char* name;
    long long max = 2147483647;  // the id columns are INT
};

// The id members of each kind as the steps read them.  A field's id names
// its column (add_<id>), which the search procedures know by at most nine
// digits.
struct IdMembers {
    const char* cls;
    std::vector<IdMember> members;
};
const IdMembers kIdMembers[] = {
    {"VelkornUser", {{"id"}}},
    {"VelkornGroup", {{"id"}}},
    {"VelkornArchive", {{"id"}, {"lgrid"}}},
    {"VelkornAddfield", {{"id", kMaxFieldId}, {"indextableid"}}},
    {"VelkornStatefield", {{"id"}, {"addfieldid"}}},
    // lifecycle rules keep the reading of their ids that their step has
};
// The entries of an archive's rights and assignments.
const IdMember kEntryIds[] = {{"userid"}, {"groupid"}, {"arcid"}, {"fieldid"}};

// Ids arrive as whole numbers, or as a text of nothing but ASCII digits,
// which becomes its number on the object: the steps build column and table
// names from them, and int() would take a blank, a line end or digits of
// other scripts as well.  None stays (a new object).  Anything else, and a
// number beyond what the member holds, is refused with its text appended.
void check_id(py::handle o, const IdMember& m, py::list& refused) {
    py::object v = py::getattr(o, m.name, py::none());
    if (v.is_none()) return;
    py::object n;
    try {
        n = vk::whole_number(v, "no id", vk::Digits::ascii);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (n && n >= py::int_(-2147483648LL) && n <= py::int_(m.max)) {
        if (!PyLong_CheckExact(v.ptr())) o.attr(m.name) = py::int_(n);
        return;
    }
    refused.append(vk::pformat(vk::tr("Ungültige Kennung %s eines %s: %s (nur ganze Zahlen)"),
                               py::make_tuple(m.name, py::type::handle_of(o).attr("__name__"),
                                              vk::log_text(py::repr(v)))));
}

void check_ids(py::handle elem, py::list& refused) {
    for (const IdMembers& k : kIdMembers) {
        if (!py::isinstance(elem, vk::doc_class(k.cls))) continue;
        for (const IdMember& m : k.members) check_id(elem, m, refused);
        break;
    }
    if (!py::isinstance(elem, vk::doc_class("VelkornArchive"))) return;
    auto entries = [&](py::handle list) {
        if (!PyList_Check(list.ptr())) return;
        for (py::handle e : list)
            for (const IdMember& m : kEntryIds) check_id(e, m, refused);
    };
    entries(py::getattr(elem, "rights_list", py::none()));
    for (const char* fields : {"addfields", "statefields"}) {
        py::object list = py::getattr(elem, fields, py::none());
        if (!PyList_Check(list.ptr())) continue;
        for (py::handle f : list) entries(py::getattr(f, "rights", py::none()));
    }
}

// Objects the save cannot store, refused before anything is written:
// nothing would be done for them.  Their texts.
py::list refused_objects(py::list data, const std::vector<py::object>& classes) {
    py::list refused;
    for (py::handle elem : data) {
        bool known = false;
        for (const py::object& c : classes) known = known || py::isinstance(elem, c);
        if (!known) {
            // first value: the class of the element
            refused.append(vk::pformat(vk::tr("%s kann mit reqSaveAdmin nicht gespeichert werden"),
                                       py::make_tuple(py::type::handle_of(elem).attr("__name__"))));
            continue;
        }
        check_ids(elem, refused);
        py::object unused;
        std::string bad = flag_number(elem, unused);
        if (!bad.empty())
            refused.append(
                vk::pformat(vk::tr("Unbekanntes Kennzeichen %s"), py::make_tuple(py::str(bad))));
    }
    return refused;
}

// The kinds of configuration a save may have changed.
struct Changed {
    bool archives = false, fields = false;
};

// Every object by the steps of its kind.
Changed save_objects(AdminSave& a, py::list data, const std::vector<py::object>& classes) {
    Changed changed;
    for (py::handle elem : data) {
        a.log.debug("%s element %s", a.name, elem);
        normalise_flags(elem);
        for (std::size_t i = 0; i < classes.size(); ++i) {
            if (!py::isinstance(elem, classes[i])) continue;
            changed.archives = changed.archives || kKinds[i].steps == save_archive;
            changed.fields = changed.fields || kKinds[i].steps == save_addfield;
            // The object writer leaves out a false flag, so a missing one is false.
            if (kKinds[i].guarded && !vk::truthy(py::getattr(elem, "modified", py::bool_(false))))
                break;
            if (kKinds[i].tx == Tx::object)
                own_transaction(a, elem, kKinds[i].steps);
            else
                kKinds[i].steps(a, elem);
            break;
        }
    }
    return changed;
}

// The other server processes (and the other workers of this one) read
// rights, archives and grid columns again at their next request; bumped
// before the answer, so that a request the client sends after it never
// sees the configuration of before.  Every save may change rights (users,
// groups, an archive's or a field's rights); the index tables' columns are
// bumped where they change.
void announce_changes(const AdminSave& a, const Changed& changed) {
    shared::Store* st = store();
    if (!st) return;
    const std::string prof = py::str(a.profile).cast<std::string>();
    st->bump_generation(prof, shared::kRightsGeneration);
    if (changed.archives) st->bump_generation(prof, shared::kArchivesGeneration);
    if (changed.fields) st->bump_generation(prof, shared::kGridGeneration);
}

// The answer with the new objects' ids; false when the client has gone.
bool answer_save(AdminSave& a) {
    try {
        Answer r = py::len(a.error) == 0
                       ? answer_of("respSaveAdmin", vk::tr("reqSaveAdmin ausgeführt"))
                       : refusal(vk::join("\n", a.error), ErrorAnswer::save_admin_error);
        r.gdocid(a.req().gdocid()).parameter(guids_text(a.guids));
        vk::req(a.job).sock().attr("sendall")(a.answer(r));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                 a.name);
        return false;
    }
    return true;
}

}  // namespace

void req_save_admin(py::object self, py::handle m) {
    AdminSave a(std::move(self), m);
    a.log.debug("%s reqSaveAdmin", a.name);
    if (!logged_in(a).admin) {
        answer_admin(a, refusal(py::str("Keine Berechtigung"), ErrorAnswer::save_admin_error),
                     py::dict());
        return;
    }
    {
        // Two saves of one profile never allocate the same id: the lock is
        // held from the first read until the answer has gone out.
        LockHold profile_lock(keyed_lock(m, "adminsavelocks", a.profile));
        a.con = a.prof();
        py::list data = object_list(a.req().data());
        if (a.develop()) dump_without_passwords(a);
        py::object doc = vk::imported("velkorn_doc");
        std::vector<py::object> classes;
        for (const Kind& k : kKinds) classes.push_back(doc.attr(k.cls));
        py::list refused = refused_objects(data, classes);
        if (py::len(refused) > 0) {
            a.log.warning("%s reqSaveAdmin abgewiesen: %s", a.name, vk::join("; ", refused));
            answer_admin(a, refusal(vk::join("\n", refused), ErrorAnswer::save_admin_error),
                         py::dict());
            return;
        }
        const Changed changed = save_objects(a, data, classes);
        move_under_replaced_repositories(a);
        if (changed.fields) refresh_search_fields(a);
        announce_changes(a, changed);
        if (!answer_save(a)) return;
    }
    refresh_caches(a);
}

// ------------------------------------------------------------------ password request

void req_save_password(py::object self, py::handle m) {
    Job j(std::move(self), m);
    j.log.debug("%s reqSavePassword", j.name);
    py::object prof = j.prof();
    py::object param = j.req().parameter();
    if (param.is_none()) param = py::str("");  // an empty text arrives as none
    py::object scrambled = vk::split(param, ";")[py::int_(0)];
    py::object uid = j.req().userid();
    auto refuse = [&](const py::error_already_set* e) {
        // The answer names no worker; the log line does.
        py::object text = vk::tr("Fehler beim Speichern des Passworts");
        if (e)
            j.log.trace(vk::level::ERROR, *e, "%s %s", j.name, text);
        else
            j.log.error("%s %s", j.name, text);
        j.send(refusal(text).userid(0));
    };
    py::object clear = py::none(), stored;
    try {
        stored = stored_password(prof, scrambled, clear);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return refuse(nullptr);  // empty or unreadable: never stored
    }
    // The password, the flag and the history entry in one transaction.
    Atomic tx(j);
    try {
        py::dict p;
        p["pw"] = stored;
        p["u"] = uid;
        j.execute("update sys_user set userpass = :pw where userid = :u", p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return refuse(&e);
    }
    try {
        py::dict p;
        p["u"] = to_int(uid);
        j.execute("update sys_user set flags = flags & ~32 where userid = :u", p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.trace(vk::level::ERROR, e, "%s",
                    vk::trf_one("%s Fehler beim Zurücksetzen der must_change_password Eigenschaft",
                                j.name));
    }
    py::object entry =
        vk::imported("velkorn_doc")
            .attr("VelkornHistory")(py::arg("gdocid") = 0,
                                    py::arg("taskid") = vk::code(vk::Task::user_password_changed),
                                    py::arg("userid") = uid, py::arg("value1") = py::str(uid),
                                    py::arg("value2") = py::none(), py::arg("value3") = py::none());
    vk::proc::write_history(j.proc(), {.history = entry, .profile = j.profile, .logid = j.name});
    if (!tx.commit()) return refuse(nullptr);
    py::object out = j.answer("respOK", vk::tr("reqSavePassword ausgeführt"));
    try {
        py::object account = vk::con(prof, vk::or_none).kvquser();
        if (!account.is_none()) {
            py::object lower = vk::lower(account.attr("decode")("utf-8"));
            j.log.debug(lower);
            py::object user = j.logged_in_user(uid);
            if (user.is_none()) vk::raise_with(PyExc_KeyError, uid);
            if (vk::lower(py::str(vk::user(user).name())).equal(lower))
                update_client_account(j, prof, clear);
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.trace(vk::level::ERROR, e, "%s",
                    vk::pformat(vk::tr("%s Konnte client kvquser [%s] Eintrag im Profil nicht "
                                       "aktualisieren"),
                                py::make_tuple(j.name, j.profile)));
    }
    j.send(out);
}

// ------------------------------------------------------------------ shared

AdminSave::AdminSave(py::object s, py::handle module)
    : Job(std::move(s), module), con(py::none()), requester(attr("userid")) {}

bool own_transaction(AdminSave& a, py::handle elem, void (*step)(AdminSave&, py::handle)) {
    const std::size_t before = py::len(a.error);
    Atomic tx(a);
    step(a, elem);
    if (py::len(a.error) != before) {
        tx.rollback();
        return false;
    }
    if (tx.commit()) return true;
    // A statement failed that the step did not see (a history entry, say).
    a.refused(vk::tr("Fehler beim Speichern der Administrationsdaten"));
    return false;
}

void AdminSave::failed(const py::error_already_set& e, py::object text) {
    log.exception(e, "%s %s", name, text);
    error.append(text);
}

void AdminSave::refused(py::object text) {
    log.error("%s %s", name, text);
    error.append(text);
}

py::object AdminSave::first(const std::string& sql, const py::dict& p) const {
    return execute(sql, p).attr("fetchone")();
}

void AdminSave::history(vk::Task task, py::object v1, py::object v2, py::object v3) const {
    py::object entry =
        vk::imported("velkorn_doc")
            .attr("VelkornHistory")(py::arg("gdocid") = 0, py::arg("taskid") = vk::code(task),
                                    py::arg("userid") = requester, py::arg("value1") = v1,
                                    py::arg("value2") = v2, py::arg("value3") = v3);
    vk::proc::write_history(proc(), {.history = entry, .profile = profile, .logid = name});
}

py::object next_lifecycle_prio(AdminSave& a) {
    py::object top;
    try {
        py::object row = a.first("select max(prio) from sys_doclifecycle", py::dict());
        top = row.is_none() ? py::none() : py::object(row[py::int_(0)]);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        a.failed(e, vk::tr("Fehler beim Ermitteln der höchsten Prio in der DLM-Tabelle"));
        return py::none();
    }
    long long n = top.is_none() ? 0 : to_int(top).cast<long long>();
    return py::int_(n != 0 ? n + 1 : 1);
}

py::object flag_names(py::handle table, py::handle value) {
    py::object v = to_int(value);
    py::list names;
    for (auto [k, name] : table.cast<py::dict>()) {
        py::object key = py::reinterpret_borrow<py::object>(k);
        if ((v & key).equal(key)) names.append(name);
    }
    return vk::join(",", names);
}

py::object role_text(py::handle role) {
    py::object names = vk::imported("velkorn_doc").attr("RESOLVE_ROLE");
    py::object r = py::reinterpret_borrow<py::object>(role);
    try {
        if (vk::contains(names, r)) return names[r];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an unhashable value has no name
    }
    return py::str(r);
}

py::list normalised(py::handle row) {
    py::list out;
    for (py::handle v : row) {
        if (PyFloat_Check(v.ptr()))
            out.append(to_int(v));
        else if (v.is_none())
            out.append(py::int_(0));
        else
            out.append(v);
    }
    return out;
}

py::object stored_password(py::handle prof, py::handle scrambled, py::object& clear) {
    if (scrambled.is_none() || !PyUnicode_Check(scrambled.ptr()) || py::len(scrambled) == 0)
        fail(PyExc_ValueError, "kein Passwort");
    py::object plain = prof.attr("veldecrypt")(scrambled);
    if (plain.is_none() || !PyUnicode_Check(plain.ptr()) || py::len(plain) == 0)
        fail(PyExc_ValueError, "Passwort nicht lesbar");
    clear = plain;
    std::string text = plain.cast<std::string>();
    std::string hashed;
    {
        py::gil_scoped_release nogil;
        hashed = auth::hash_password(text);
    }
    return py::str(hashed);
}

void update_client_account(const Handler& h, py::handle prof, py::handle clear) {
    py::object pass = py::reinterpret_borrow<py::object>(clear).attr("encode")("utf-8");
    py::object confile = vk::con(prof).confile();
    py::object os = vk::imported("os");
    py::object path = os.attr("path");
    // Object and file change in the same order for every writer.
    LockHold hold(keyed_lock(h.m, "profilefilelocks", path.attr("realpath")(confile)));
    vk::con(prof).set_kvqpass(pass);
    if (!vk::truthy(path.attr("exists")(confile))) return;
    py::object cfg =
        vk::imported("velkorn_configobj")
            .attr("ConfigObj")(py::arg("infile") = confile, py::arg("encoding") = "cp1252",
                               py::arg("write_empty_values") = true);
    if (!vk::contains(cfg, py::str("client"))) return;
    py::object sealed = h.m.attr("dpapi").attr("cryptData")(pass);
    cfg[py::str("client")][py::str("kvqpass")] =
        vk::imported("base64").attr("b64encode")(sealed).attr("decode")("ascii");
    // A new file beside the old one, renamed over it: a crash leaves either.
    py::object tmp =
        vk::imported("tempfile")
            .attr("mkstemp")(py::arg("dir") = path.attr("dirname")(path.attr("abspath")(confile)),
                             py::arg("prefix") = py::str(".") + path.attr("basename")(confile),
                             py::arg("suffix") = ".tmp");
    py::object fd = tmp[py::int_(0)], name = tmp[py::int_(1)];
    try {
        py::object f = os.attr("fdopen")(fd, "wb");
        try {
            cfg.attr("write")(f);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        os.attr("chmod")(
            name, vk::imported("stat").attr("S_IMODE")(os.attr("stat")(confile).attr("st_mode")));
        os.attr("replace")(name, confile);
    } catch (...) {
        try {
            os.attr("unlink")(name);
        } catch (py::error_already_set& e) {
            vk::recover(e);  // the failure that goes on is the write's
        }
        throw;
    }
}

void add_admin_requests(vk::ClassBuilder& b, py::handle m) {
    // inventory: locks around database and storage changes
    b.attr("adminsavelocks", py::dict());
    // inventory: locks around database and storage changes
    b.attr("profilefilelocks", py::dict());
    b.def(
        "get_max_addfieldid",
        [m](py::object self, py::object con, py::list error) {
            return max_addfield_id(Handler(std::move(self), m), con, error);
        },
        py::arg("_con"), py::arg("error"));
    b.def(
        "create_new_addfield",
        [m](py::object self, py::object elem, py::object con, py::list error) {
            return create_addfield_column(Handler(std::move(self), m), elem, con, error);
        },
        py::arg("elem"), py::arg("_con"), py::arg("error"));
}

}  // namespace kvq
