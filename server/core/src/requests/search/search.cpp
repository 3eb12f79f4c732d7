// Searches and stored searches (bookmarks) of the worker: the search
// request with its preparation, the listing, running, saving and deleting
// of bookmarks.
//
// On whose behalf a search runs: the requesting user's.  A search object
// may name another user (`user_context`, a "usercontext" token of a stored
// search, a `userlist`); that stands only for an administrator or for a
// user who stands in for that user today.  Otherwise the requester's own id
// is used and a warning logged.
//
// Which stored searches a user reaches: the user's own rows, the rows of the
// user's groups and the global rows of the users he stands in for; a search
// marked `dont_inheritate` only from the user's own row.  Running follows
// the same rule as listing.  Writing or deleting a row needs the row to be
// the user's own or one of his groups' (an administrator may write any; the
// row of user 0 and group 0 only he).
#include <string>

#include "auth/access.h"
#include "requests/search/searchrights.h"
#include "core.h"
#include "worker/dblink.h"
#include "worker/requests.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {

// The search object's class (it lives as long as its module).
py::handle search_class() {
    py::handle& cls = mod().search_cls;
    if (!cls)
        cls = py::object(vk::imported("velkorn_doc").attr(VK_NAME("VelkornSearch"))).release();
    return cls;
}

// The groups of `userid` as the directory reads them (empty without a user).
py::list user_groups(const Job& j, py::handle userid) {
    py::object user =
        vk::proc::read_user(j.prof(), {.db = j.conn, .userid = userid, .logid = j.name});
    py::list out;
    if (user.is_none()) return out;
    py::object groups = vk::user(user, vk::or_none).grouplist();
    if (!groups.is_none())
        for (py::handle g : groups) out.append(g);
    return out;
}

py::list holiday_list(const Job& j, py::handle userid) {
    py::object got =
        vk::proc::get_holidaylist(j.prof(), {.db = j.conn, .user = userid, .logid = j.name});
    py::list out;
    if (!got.is_none())
        for (py::handle u : got) out.append(u);
    return out;
}

// ------------------------------------------------------------------ on whose behalf

void settle_context(const Job& j, py::handle sobj) {
    py::object requester = vk::int_or_none(j.req().userid());
    if (requester.is_none()) requester = j.req().userid();
    if (j.is_admin(requester)) return;
    // Whom the requester may search for: himself and the users he stands
    // in for.  The substitutes are read only for a search that names
    // someone else (a statement less for the usual search in one's own
    // name); the requester himself is allowed either way.
    py::object substitutes;
    auto allowed = [&](py::handle u) {
        if (u.equal(requester)) return true;
        if (!substitutes) substitutes = holiday_list(j, requester);
        return py::reinterpret_borrow<py::list>(substitutes).contains(u);
    };
    py::object ctx = vk::int_or_none(vk::search(sobj).user_context());
    if (ctx.is_none() || !allowed(ctx)) {
        j.log.warning("%s Suche im Namen von Benutzer %s abgelehnt, es gilt Benutzer %s", j.name,
                      log_text(py::str(vk::search(sobj).user_context())), requester);
        ctx = requester;
    }
    vk::search(sobj).set_user_context(ctx);
    py::object users = vk::search(sobj).userlist();
    if (vk::truthy(users)) {
        py::list kept;
        for (py::handle u : id_list(users)) {
            if (allowed(u))
                kept.append(u);
            else
                j.log.warning("%s Benutzer %s aus der Benutzerliste der Suche entfernt", j.name, u);
        }
        vk::search(sobj).set_userlist(kept);
    }
    py::object groups = vk::search(sobj).grouplist();
    if (vk::truthy(groups)) {
        py::list searching = vk::search(sobj).userlist();
        if (py::len(searching) == 0) searching.append(ctx);
        py::object member = vk::proc::resolve_membership(
            j.prof(), {.db = j.conn, .userid = searching, .logid = j.name});
        py::list kept;
        for (py::handle g : id_list(groups)) {
            if (!member.is_none() && vk::contains(member, g))
                kept.append(g);
            else
                j.log.warning("%s Gruppe %s aus der Gruppenliste der Suche entfernt", j.name, g);
        }
        vk::search(sobj).set_grouplist(kept);
    }
}

// ------------------------------------------------------------------ stored searches

// Whether the requester reaches the row (type, user, group) at all.
bool row_reachable(const Job& j, py::handle requester, py::handle typ, py::handle uid,
                   py::handle gid) {
    if (uid.equal(requester)) return true;
    if (uid.equal(py::int_(0))) return user_groups(j, requester).contains(gid);
    return typ.equal(py::int_(0)) && holiday_list(j, requester).contains(uid);
}

py::object read_bookmark_text(const Job& j, py::handle text, const char* failure) {
    if (text.is_none()) return py::none();
    try {
        py::object raw = PyUnicode_Check(text.ptr())
                             ? py::object(text.attr(VK_NAME("encode"))("utf-8"))
                             : py::reinterpret_borrow<py::object>(text);
        return vk::proc::read_xml(j.self.attr(VK_NAME("SearchProc")), raw);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // A broken stored search is read at every listing: logged once per
        // start (the texts seen are kept by their hash, a bounded number;
        // the GIL guards the set).
        auto& seen = mod().broken_searches_logged;
        Py_hash_t h = py::hash(text);
        const bool first = seen.size() < 4096 && seen.insert(h).second;
        if (first) j.log.exception(e, failure, log_text(py::str(text)));
        return py::none();
    }
}

py::object guid_text(py::handle v) {
    if (v.is_none()) return py::none();
    return vk::lower(py::str(v));
}

py::object load_bookmark(py::object self, py::handle m, py::object profile, py::object typ,
                         py::object userid, py::object groupid, py::object index, py::object guid) {
    Job j(self, m);
    j.log.debug("load_bookmark %s %s %s %s %s", profile, typ, userid, groupid, index);
    py::object requester = vk::int_or_none(j.req().userid());
    py::object t = vk::int_or_none(typ), u = vk::int_or_none(userid), g = vk::int_or_none(groupid);
    if (t.is_none() || u.is_none() || g.is_none() || requester.is_none() ||
        !row_reachable(j, requester, t, u, g)) {
        j.log.warning("%s Lesezeichen %s,%s,%s ist für Benutzer %s nicht sichtbar", j.name,
                      log_text(py::str(typ)), log_text(py::str(userid)), log_text(py::str(groupid)),
                      requester);
        return py::none();
    }
    py::dict p;
    p["t"] = t;
    p["u"] = u;
    p["g"] = g;
    py::object rows;
    try {
        rows = vk::db::rows(vk::worker(self).db()[profile],
                            "select bookmark from sys_bookmarks where `type` = :t "
                            "and userid = :u and groupid = :g",
                            p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(
            e, py::str(vk::tr("%s Fehler beim Lesen der Lesezeichen")).cast<std::string>().c_str(),
            j.name);
        return py::none();
    }
    bool by_guid = !guid.is_none() && PyUnicode_Check(guid.ptr()) && vk::truthy(guid);
    py::object wanted = by_guid ? guid_text(guid) : py::object(py::none());
    py::object found = py::none();
    for (py::handle row : rows) {
        py::object searches =
            read_bookmark_text(j, row[py::int_(0)], "Fehler beim Lesen des Lesezeichens %s");
        if (searches.is_none() || py::len(searches) == 0) continue;
        if (by_guid) {
            for (py::handle s : searches) {
                py::object sg = vk::search(s).guid();
                if (vk::truthy(sg) && guid_text(sg).equal(wanted)) {
                    found = py::reinterpret_borrow<py::object>(s);
                    break;
                }
            }
        } else if (guid.is_none() && PyLong_Check(index.ptr())) {
            long i = index.cast<long>();
            if (i >= 0 && i < long(py::len(searches))) found = searches[py::int_(i)];
        }
        if (!found.is_none()) break;
    }
    if (found.is_none()) return found;
    // Searches that stay with their owner are not run by anybody else.
    if (!u.equal(requester) && vk::search(found).dont_inheritate()) {
        j.log.warning("%s Lesezeichen %s,%s,%s wird nicht vererbt", j.name, t, u, g);
        return py::none();
    }
    vk::search(found).set_user_context(j.req().userid());
    if (vk::search(found).arcid().is_none())
        vk::search(found).set_arcid(vk::search(found).selectedarcid());
    vk::search(found).set_order("docdate");
    vk::search(found).set_direction("desc");
    py::object cols = vk::search(found).selected_cols();
    if (cols.is_none()) {
        py::list l;
        for (const char* c : {"gdocid", "docname", "su.username", "docdate"}) l.append(c);
        vk::search(found).set_selected_cols(l);
    } else {
        auto add = [&](const char* c) {
            if (!vk::contains(cols, py::str(c))) cols.attr(VK_NAME("append"))(c);
        };
        add("gdocid");
        add("docname");
        if (!vk::contains(cols, py::str("su.username")) && !vk::contains(cols, py::str("username")))
            cols.attr(VK_NAME("append"))("su.username");
        add("docdate");
    }
    return found;
}

// ------------------------------------------------------------------ search

py::object first_value(const Job& j, const char* sql, py::handle key) {
    py::dict p;
    p["k"] = key;
    return vk::db::one(j.conn, sql, p);
}

// Set when the search of the thread's current request ran and failed (no
// rows because the search call failed, not because there were none).
// per-process: the current request of the thread only
thread_local bool t_search_failed = false;

// The steps of a search request's preparation and run: the columns the
// answer needs, a stored search's condition, the user's name in the
// condition, the order and the capped search (the state fields' masks are
// their definitions', set by settle_conditions before).
struct SearchRun {
    py::object self;
    Job& j;
    py::object sobj;
    py::object cols{};
    bool is_list = false;

    bool holds(py::handle c) const { return vk::contains(cols, c); }

    // The selected columns as a list (gdocid when none); editmode is the
    // server's own.
    void columns() {
        cols = vk::search(sobj).selected_cols();
        if (cols.is_none()) {
            py::list l;
            l.append("gdocid");
            cols = l;
        } else if (PyUnicode_Check(cols.ptr())) {
            cols = vk::split(cols, ",");
        }
        is_list = PyList_Check(cols.ptr());
        if (is_list && holds(py::str("editmode"))) cols.attr(VK_NAME("remove"))("editmode");
    }

    // A stored search named by the request: its condition and columns;
    // false for a stored search that is not constructive (no search).
    bool bookmark() {
        py::object bookmark = vk::search(sobj).bookmark();
        if (!bookmark.is_none()) {
            py::list parts = vk::split(py::str(bookmark), ",");
            if (py::len(parts) != 4)
                vk::raise_with(PyExc_ValueError, "Lesezeichen-ID hat nicht vier Teile");
            py::object index = parts[3], guid = py::none();
            if (vk::truthy(vk::server(vk::worker(self).kvqserver())
                               .con()
                               .attr(VK_NAME("main"))
                               .attr(VK_NAME("is_guid"))(index)))
                guid = index;
            else
                index = vk::imported("builtins").attr(VK_NAME("int"))(index);
            py::object stored = self.attr(VK_NAME("load_bookmark"))(j.profile, parts[0], parts[1],
                                                                    parts[2], index, guid);
            if (!stored.is_none()) {
                if (!vk::search(stored).constructive()) return false;
                for (const char* a : {"sqlwhere", "arcid", "selectedarcid"})
                    sobj.attr(a) = stored.attr(a);
                // the stored condition is read in the one form as well
                if (std::string refused = settle_texts(sobj); !refused.empty())
                    vk::raise_with(PyExc_ValueError, refused);
                py::object more = vk::search(stored).selected_cols();
                if (PyUnicode_Check(more.ptr())) more = vk::split(more, ",");
                if (is_list && !more.is_none())
                    for (py::handle c : more)
                        if (!holds(c)) cols.attr(VK_NAME("append"))(c);
            }
        }
        return true;
    }

    // "%username%" in the condition: the logged-in user's name as the content
    // of a quoted text.
    void user_name(py::object where) {
        if (PyUnicode_Check(where.ptr()) && vk::contains(where, py::str("%username%"))) {
            py::object user = j.logged_in_user(j.req().userid());
            if (!user.is_none()) {
                // The name is the content of a quoted text of the condition:
                // it may end neither the text nor act as a pattern.
                std::string name = py::str(vk::user(user).name()).cast<std::string>();
                std::string esc, like;
                for (char ch : name) {
                    if (ch == '\\' || ch == '"' || ch == '\'') esc += '\\';
                    esc += ch;
                }
                for (char ch : esc) {
                    if (ch == '%' || ch == '_') like += '\\';
                    like += ch;
                }
                std::string w = where.cast<std::string>();
                bool like_form = vk::lower(py::str(where))
                                     .attr(VK_NAME("__contains__"))("like \"%username%\"")
                                     .cast<bool>();
                std::string put = like_form ? "%" + like + "%" : esc;
                where = py::str(where).attr(VK_NAME("replace"))("%username%", put);
                vk::search(sobj).set_sqlwhere(where);
            }
        }
    }

    // Columns the condition names (texts, index fields with their tables).
    void condition_columns(py::object where) {
        for (const char* c : {"doctxt", "doctags", "annotxt", "fieldtxt", "sg.groupid"})
            if (vk::contains(where, py::str(c)) && is_list && !holds(py::str(c)))
                cols.attr(VK_NAME("append"))(c);
        py::object matches = vk::imported("re").attr(VK_NAME("findall"))(R"(add_\d+)", where);
        for (py::handle f : matches) {
            if (!is_list || holds(f)) continue;
            py::object row;
            try {
                row = first_value(j, "select indextableid from sys_addfields where fieldname = :k",
                                  f);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                j.log.exception(e, "Fehler beim Abfragen der indextableid");
                continue;
            }
            if (row.is_none()) continue;
            py::object with_table =
                py::str("%s:%s").attr(VK_NAME("__mod__"))(py::make_tuple(f, row[py::int_(0)]));
            if (!holds(f) && !holds(with_table)) cols.attr(VK_NAME("append"))(with_table);
        }
    }

    // The order's columns, the direction and the date kind.
    void order() {
        py::object order = vk::search(sobj).order();
        if (vk::truthy(order)) {
            for (py::handle piece : vk::split(py::str(order), ",")) {
                py::object col = py::reinterpret_borrow<py::object>(piece).attr(
                    VK_NAME("partition"))(" ")[py::int_(0)];
                if (is_list && !holds(col)) cols.attr(VK_NAME("append"))(col);
            }
        }
        // An empty order keeps the direction: the search takes it as the default.
        py::object direction = vk::search(sobj).direction();
        if (vk::truthy(direction) && vk::truthy(order) &&
            !vk::contains(py::str(order), py::str(direction))) {
            vk::search(sobj).set_order(py::str(order) + py::str(" ") + py::str(direction));
            vk::search(sobj).set_direction(py::none());
        }
        if (!vk::truthy(vk::search(sobj).searchdatetype()))
            vk::search(sobj).set_searchdatetype(vk::truthy(vk::search(sobj).usemodifieddate()) ? 8
                                                                                               : 4);
        if (is_list) vk::search(sobj).set_selected_cols(vk::join(",", cols));
    }

    // The search, capped at the server's row cap and byte cap.
    py::object search() {
        vk::search(sobj).set_debug(true);
        // The server's row cap: a search asks the database for one row more
        // than the cap (whatever the client asked for beyond it), so that the
        // answer can say that it was cut.
        const long cap =
            long(vk::setting(py::type::handle_of(self), vk::settings::max_search_rows));
        py::object asked = vk::search(sobj).maxvalues();
        bool capped = false;
        if (cap > 0) {
            long want = 0;
            if (PyLong_Check(asked.ptr())) {
                int overflow = 0;
                want = PyLong_AsLongAndOverflow(asked.ptr(), &overflow);
                if (overflow) want = overflow > 0 ? cap + 1 : 0;
            }
            if (want <= 0 || want > cap) {
                vk::search(sobj).set_maxvalues(py::int_(cap + 1));
                capped = true;
            }
        }
        // The answer's bytes are bounded as well: rows beyond the setting
        // are not even read into the answer (the cut says so as the row
        // cap's does).
        py::object proc = vk::worker(self).SearchProc();
        const long long budget =
            vk::setting(py::type::handle_of(self), vk::settings::max_search_bytes);
        vk::processing(proc).set_max_answer_bytes(budget > 0 ? py::object(py::int_(budget))
                                                             : py::object(py::none()));
        // The processing module's `search` (proc/src/search/search.cpp).
        py::object result = vk::proc::search(proc, sobj);
        if (capped) vk::search(sobj).set_maxvalues(asked);
        py::object rows = result[py::int_(0)], names = result[py::int_(1)];
        vk::search(sobj).set_search_cut(false);
        if (capped && !rows.is_none() && py::len(rows) > std::size_t(cap)) {
            rows = rows[py::slice(0, cap, 1)];
            vk::search(sobj).set_search_cut(true);
            j.log.warning("%s Suchergebnis auf %s Zeilen gekürzt", j.name, cap);
        }
        if (!rows.is_none() && vk::processing(proc, vk::or_none).truncated()) {
            vk::search(sobj).set_search_cut(true);
            j.log.warning("%s Suchergebnis auf %s Bytes gekürzt (%s Zeilen)", j.name, budget,
                          py::len(rows));
        }
        if (rows.is_none()) {
            t_search_failed = true;
            j.log.warning("Fehler bei der Suche");
        } else
            j.log.debug("Resultcount %s, selected_cols %s", py::len(rows), names);
        return py::make_tuple(rows, names);
    }
};

py::object do_search(py::object self, py::handle m, py::object sobj) {
    Job j(self, m);
    SearchRun s{self, j, sobj};
    s.columns();
    if (!s.bookmark()) return py::make_tuple(py::none(), "");
    py::object where = vk::search(sobj).sqlwhere();
    if (!where.is_none() && vk::truthy(where)) {
        s.user_name(where);
        s.condition_columns(vk::search(sobj).sqlwhere());
    }
    s.order();
    SearchRights rights(j, self, sobj);
    rights.prepare();
    return rights.finish(s.search());
}

py::object edit_list(const Job& j) {
    py::list keys;
    {
        // the table itself, for the copy only
        LockHold hold(j.lock("in_progresslock"));
        py::object table = j.server().in_progress()[j.profile];
        for (py::handle k : table) keys.append(py::str(k));
    }
    return vk::join(",", keys);
}

// A search in the fav form whose members carry their `typ` is read member
// by member, so its field conditions arrive as a member `searchfields` that
// the search object does not know: its entries go to `addfields` and
// `statefields`.  Returns the text of the refusal for an entry of any other
// class, empty when all is well.
std::string fold_searchfields(py::handle sobj) {
    py::dict own = py::reinterpret_borrow<py::dict>(sobj.attr(VK_NAME("__dict__")));
    if (!own.contains("searchfields")) return {};
    py::object given = own.attr(VK_NAME("pop"))("searchfields");
    py::list entries;
    if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr()))
        entries = py::list(given);
    else if (!given.is_none())
        entries.append(given);
    py::object docmod = vk::imported("velkorn_doc");
    py::object addfield = docmod.attr("VelkornAddfield"),
               statefield = docmod.attr("VelkornStatefield");
    for (const char* list : {"addfields", "statefields"}) {
        py::object given_list = py::getattr(sobj, list, py::none());
        if (given_list.is_none() && !entries.empty())
            sobj.attr(list) = py::list();
        else if (!given_list.is_none() && !PyList_Check(given_list.ptr()))
            return std::string(list) + ": " +
                   py::str(py::type::handle_of(given_list).attr("__name__")).cast<std::string>() +
                   " ist keine Liste";
    }
    for (py::handle e : entries) {
        const char* list = py::isinstance(e, statefield) ? "statefields"
                           : py::isinstance(e, addfield) ? "addfields"
                                                         : nullptr;
        if (!list)
            return "searchfields: " +
                   py::str(py::type::handle_of(e).attr("__name__")).cast<std::string>() +
                   " ist kein VelkornAddfield oder VelkornStatefield";
        if (py::isinstance(e, statefield))
            vk::statefield(e).set_modified_search(true);
        else
            vk::addfield(e).set_modified_search(true);
        sobj.attr(list).attr(VK_NAME("append"))(e);
    }
    return {};
}

}  // namespace

void req_search(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqSearch");
    py::object sobj = j.req().data();
    if (!sobj.ptr() || Py_TYPE(sobj.ptr()) != reinterpret_cast<PyTypeObject*>(search_class().ptr()))
        return;
    std::string refused = fold_searchfields(sobj);
    if (refused.empty()) refused = settle_conditions(j, sobj);
    if (!refused.empty()) {
        j.send(refusal(py::str(refused)));
        return;
    }
    vk::search(sobj).set_profile(j.profile);
    if (!vk::truthy(vk::search(sobj).user_context()))
        vk::search(sobj).set_user_context(j.req().userid());
    if (!vk::truthy(vk::search(sobj).userid())) vk::search(sobj).set_userid(j.req().userid());
    settle_context(j, sobj);
    t_search_failed = false;
    py::object result = do_search(self, m, sobj);
    py::object rows = result[py::int_(0)], names = result[py::int_(1)];
    py::object param = j.req().parameter();
    if (t_search_failed) {
        // A failed search is no empty result: the client is told, and told
        // plainly when the database could not be reached.
        t_search_failed = false;
        bool no_db = in_outage(j.srv, j.profile) || !link_usable(j.conn);
        Answer a = refusal(no_db ? no_database_text() : vk::tr("Fehler bei der Suche"));
        if (has_token(param, "asjson")) a.parameter("json");
        j.send(a);
        return;
    }
    bool asjson = has_token(param, "asjson");
    py::object xmlmod = m.attr(VK_NAME("velkorn_xml"));
    py::object data = rows;
    if (asjson)
        data = rows.is_none() ? py::object(py::dict())
                              : py::object(xmlmod.attr(VK_NAME("obj_to_dict"))(rows));
    py::object cols = (names.is_none() || !vk::truthy(names)) ? py::object(py::str(""))
                                                              : py::object(vk::join(",", names));
    // From here the answer's request alone holds the rows (or their JSON
    // form), and its writer lets each row go once written: a large result
    // and its answer are not held whole at once.
    rows = py::none();
    result = py::none();
    py::object req;
    {
        Answer a = answer_of("respSearch", std::move(data))
                       .parameter(asjson ? "json" : "xml")
                       .in_editmode(edit_list(j))
                       .selected_cols(cols);
        req = xmlmod.attr(VK_NAME("create_request"))(**a.keywords());
    }
    // A cut result says so in an attribute of its own (written only then).
    if (vk::search(sobj, vk::or_none).search_cut()) vk::req(req).set_truncated(true);
    py::object given = vk::req(req, vk::or_none).data();
    py::object answer = xmlmod.attr(VK_NAME("_request_bytes"))(
        req, false, PyList_CheckExact(given.ptr()) ? given : py::object(py::none()));
    given = py::none();
    req = py::none();
    if (asjson && has_token(param, "gzip"))
        answer =
            vk::imported("gzip").attr(VK_NAME("compress"))(answer, py::arg("compresslevel") = 9);
    if (j.develop()) {
        // Replaced whole, so the file always holds one whole answer.
        py::object os = vk::imported("os");
        std::string tmp = "respSearch.xml." + py::str(vk::worker(self).name()).cast<std::string>();
        py::object f = vk::imported("builtins").attr(VK_NAME("open"))(tmp, "wb");
        f.attr(VK_NAME("write"))(answer);
        f.attr(VK_NAME("close"))();
        os.attr(VK_NAME("replace"))(tmp, "respSearch.xml");
    }
    j.send(answer);
}

namespace {

// ------------------------------------------------------------------ bookmark requests

const char* const kKinds[] = {"globale", "locale", "history"};

}  // namespace

void req_get_bookmarks(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqGetBookmarks");
    py::object param = j.req().parameter();
    // Without a parameter: every kind the user sees.
    if (param.is_none() || !vk::truthy(param)) param = py::str("globale;locale;history");
    py::list tokens = vk::split(param, ";");
    py::object uid = j.req().userid();
    py::object user = vk::proc::read_user(j.prof(), {.db = j.conn, .userid = uid, .logid = j.name});
    py::object groups = vk::user(user).grouplist();
    py::list result;
    for (long kind = 0; kind < 3; ++kind) {
        if (!tokens.contains(py::str(kKinds[kind]))) continue;
        py::list users;
        if (kind == 0)
            users = holiday_list(j, uid);
        else
            users.append(uid);
        py::dict p;
        p["t"] = kind;
        std::string sql =
            "select `type`, userid, groupid, bookmark from sys_bookmarks where `type` = :t and "
            "(userid in (" +
            vk::db::in_list("u", users, p) + ")";
        if (!groups.is_none() && py::len(groups) > 0)
            sql += " or (userid = 0 and groupid in (" + vk::db::in_list("g", groups, p) + "))";
        sql += ")";
        py::object rows;
        try {
            rows = vk::db::rows(j.conn, sql, p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.exception(
                e,
                py::str(vk::tr("%s Fehler beim Lesen der Lesezeichen")).cast<std::string>().c_str(),
                j.name);
            // A list missing one kind would pass for the whole one.
            const bool no_db = in_outage(j.srv, j.profile) || !link_usable(j.conn);
            Answer a =
                refusal(no_db ? no_database_text() : vk::tr("Fehler beim Lesen der Lesezeichen"));
            if (tokens.contains(py::str("asjson"))) a.parameter("json");
            j.send(a);
            return;
        }
        for (py::handle row : rows) {
            py::object searches =
                read_bookmark_text(j, row[py::int_(3)], "Fehler beim Lesen des lesezeichens %s");
            if (searches.is_none()) continue;
            long pos = 0;
            for (py::handle s : searches) {
                long here = pos++;
                if (!py::object(row[py::int_(1)]).equal(uid) && vk::search(s).dont_inheritate())
                    continue;
                vk::search(s).set_id(vk::pformat(
                    py::str("%s,%s,%s,%s;%s;%s"),
                    py::make_tuple(row[py::int_(0)], row[py::int_(1)], row[py::int_(2)], here,
                                   vk::search(s).constructive() ? "constructive" : "strict",
                                   vk::search(s).selectedarcid())));
                result.append(s);
            }
        }
    }
    Answer a("respGetBookmarks");
    if (tokens.contains(py::str("asjson"))) {
        py::list entries;
        for (py::handle s : result)
            entries.append(vk::pformat(py::str("%s;%s"),
                                       py::make_tuple(vk::search(s).name(), vk::search(s).id())));
        a.data(m.attr(VK_NAME("velkorn_xml")).attr(VK_NAME("obj_to_dict"))(entries))
            .parameter("json");
    } else {
        a.data(result);
    }
    j.send(a);
}

namespace {

py::object error_answer(const Job& j, const char* text) { return j.refuse(vk::tr(text)); }

}  // namespace

void req_execute_bookmark(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqExecuteBookmark");
    // An empty text travels as no value: both name no stored search.
    py::object param = j.req().parameter();
    if (param.is_none()) param = py::str("");
    py::list tokens = vk::split(param, ";");
    py::list parts = vk::split(tokens[py::int_(0)], ",");
    py::object index = py::none(), guid = py::none();
    bool valid = py::len(parts) == 4;
    if (valid) {
        py::object last = parts[3];
        if (vk::truthy(vk::server(vk::worker(self).kvqserver())
                           .con()
                           .attr(VK_NAME("main"))
                           .attr(VK_NAME("is_guid"))(last))) {
            guid = index = last;
        } else {
            index = vk::int_or_none(last);
            valid = !index.is_none();
        }
    }
    if (!valid) {
        j.log.error("Keine gültige ID des Lesezeichens übermittelt.");
        j.send(error_answer(j, "Keine gültige ID des Lesezeichens übermittelt."));
        return;
    }
    py::object stored =
        self.attr(VK_NAME("load_bookmark"))(j.profile, parts[0], parts[1], parts[2], index, guid);
    if (stored.is_none()) {
        j.log.warning("Kein Lesezeichen für diese ID gefunden %s,%s,%s,%s", log_text(parts[0]),
                      log_text(parts[1]), log_text(parts[2]), log_text(py::str(index)));
        j.send(error_answer(j, "Lesezeichen konnte nicht gefunden werden."));
        return;
    }
    if (py::len(tokens) > 1) {
        vk::search(stored).set_debug_object(py::bool_(tokens.contains(py::str("debug"))));
        for (py::handle t : tokens) {
            std::string s = py::str(t).cast<std::string>();
            if (s.compare(0, 11, "usercontext") != 0) continue;
            vk::search(stored).set_user_context(
                vk::imported("builtins")
                    .attr(VK_NAME("int"))(py::str(s.size() > 12 ? s.substr(12) : "")));
            break;
        }
    }
    vk::req(j.job).set_data(stored);
    self.attr(VK_NAME("reqSearch"))();
}

namespace {

// A row the requester may write: his own, or one of his groups'; an
// administrator writes any.  The row of user 0 and group 0 is read by every
// user without a group: only an administrator writes it.
bool may_write(const Job& j, py::handle uid, py::handle gid) {
    py::object requester = vk::int_or_none(j.req().userid());
    if (requester.is_none()) return false;
    if (j.is_admin(requester)) return true;
    if (uid.equal(py::int_(0))) {
        if (gid.equal(py::int_(0))) return false;
        return user_groups(j, requester).contains(gid);
    }
    return uid.equal(requester);
}

void denied(const Job& j, py::handle uid, py::handle gid) {
    j.log.warning("%s Benutzer %s darf die Lesezeichen von %s,%s nicht ändern", j.name,
                  j.req().userid(), uid, gid);
    j.send(refusal(ErrorAnswer::denied));
}

}  // namespace

namespace {

// The searches of a bookmark text as the listing finds them (a bare fav, or
// the favs of the root and of its folders at any depth), each read by the
// bookmark reader; the first it cannot read raises its reason.
void read_favs_of(py::handle reader, py::handle node, int depth) {
    if (depth > 256) vk::raise_with(PyExc_ValueError, "Lesezeichenordner zu tief verschachtelt");
    for (py::handle child : node) {
        py::object tag = child.attr(VK_NAME("tag"));
        if (!PyUnicode_Check(tag.ptr())) continue;
        std::string t = tag.cast<std::string>();
        if (t == "fav")
            reader(child);
        else if (t == "folder")
            read_favs_of(reader, child, depth + 1);
    }
}

void read_every_fav(py::handle m, py::handle text) {
    py::object xml = m.attr(VK_NAME("velkorn_xml"));
    py::object reader = xml.attr(VK_NAME("FAV_READER"));
    if (reader.is_none()) return;
    py::object root = xml.attr(VK_NAME("fromstring"))(text);
    if (py::str(root.attr(VK_NAME("tag"))).cast<std::string>() == "fav")
        reader(root);
    else
        read_favs_of(reader, root, 1);
}

}  // namespace

void req_save_bookmarks(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqSaveBookmarks");
    py::object data = j.req().data();
    if (data.is_none() || (PyUnicode_Check(data.ptr()) && !vk::truthy(data))) {
        j.send(error_answer(j, "Keine Lesezeichen übertragen"));
        return;
    }
    // The text is kept as the client wrote it; an element the request
    // carried as objects has lost what the bookmark reader would read.
    if (!PyUnicode_Check(data.ptr())) {
        j.log.warning("%s Lesezeichen nicht als Text übertragen", j.name);
        j.send(error_answer(j, "Lesezeichen müssen als Text übertragen werden"));
        return;
    }
    // Stored only when the bookmark reader reads it, every search of it: a
    // text it cannot read would be stored and never listed, and the row's
    // other searches with it.
    try {
        vk::proc::read_xml(j.self.attr(VK_NAME("SearchProc")),
                           data.attr(VK_NAME("encode"))("utf-8"));
        read_every_fav(m, data);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.warning("%s Lesezeichen nicht lesbar: %s", j.name, log_text(py::str(e.value())));
        j.send(refusal(vk::pformat(vk::tr("Lesezeichen nicht lesbar: %s"),
                                   py::make_tuple(py::str(e.value())))));
        return;
    }
    py::list parts = vk::split(j.req().parameter(), ";");
    if (py::len(parts) != 4)
        vk::raise_with(PyExc_ValueError,
                       "reqSaveBookmarks: Parameter ohne Art, Benutzer, Gruppe und Name");
    py::object to_int = vk::imported("builtins").attr(VK_NAME("int"));
    py::object t = to_int(parts[0]), u = to_int(parts[1]), g = to_int(parts[2]);
    if (!may_write(j, u, g)) return denied(j, u, g);
    py::dict p;
    p["t"] = t;
    p["u"] = u;
    p["g"] = g;
    p["n"] = parts[3];
    p["b"] = data;
    py::object answer;
    try {
        vk::db::run(j.conn,
                    "insert into sys_bookmarks (`type`, userid, groupid, `name`, bookmark) values "
                    "(:t, :u, :g, :n, :b) on duplicate key update bookmark = values(bookmark), "
                    "`name` = values(`name`)",
                    p);
        answer = j.answer("respOK", vk::tr("reqSaveBookmarks ausgeführt"));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(
            e,
            py::str(vk::tr("%s Fehler beim Speichern der Lesezeichen")).cast<std::string>().c_str(),
            j.name);
        answer = error_answer(j, "Fehler beim Speichern der Lesezeichen");
    }
    j.send(answer);
}

void req_delete_global_bookmark(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqDeleteGlobalBookmark");
    py::list parts = vk::split(j.req().parameter(), ";");
    if (py::len(parts) != 3)
        vk::raise_with(PyExc_ValueError,
                       "reqDeleteGlobalBookmark: Parameter ohne Art, Benutzer und Gruppe");
    py::object to_int = vk::imported("builtins").attr(VK_NAME("int"));
    py::object t = to_int(parts[0]), u = to_int(parts[1]), g = to_int(parts[2]);
    if (!may_write(j, u, g)) return denied(j, u, g);
    // The row of the kind named (0 global, 1 local, 2 history), as a save
    // names it; another number names no row.
    const long kind = t.cast<long>();
    if (kind < 0 || kind > 2) {
        j.send(error_answer(j, "Unbekannte Art von Lesezeichen (0, 1 oder 2 erwartet)"));
        return;
    }
    py::dict p;
    p["t"] = t;
    p["u"] = u;
    p["g"] = g;
    py::object answer;
    try {
        py::object r = j.execute(
            "delete from sys_bookmarks where `type` = :t and userid = :u and groupid = :g", p);
        // A delete that found no row says so: the client's list is not what
        // the server holds.
        if (py::getattr(r, "rowcount", py::int_(0)).cast<long>() == 0)
            answer = j.refuse(vk::tr("Keine Lesezeichen zum Löschen gefunden"));
        else
            answer = j.answer("respOK", vk::tr("reqDeleteGlobalBookmark ausgeführt"));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(
            e,
            py::str(vk::tr("%s Fehler beim Löschen des Lesezeichens")).cast<std::string>().c_str(),
            j.name);
        answer = error_answer(j, "Fehler beim Löschen des Lesezeichens");
    }
    j.send(answer);
}

void add_search_requests(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "do_search", [m](py::object self, py::object sobj) { return do_search(self, m, sobj); },
        py::arg("sobj"));
    b.def(
        "load_bookmark",
        [m](py::object self, py::object profile, py::object typ, py::object userid,
            py::object groupid, py::object index, py::object guid) {
            return load_bookmark(self, m, profile, typ, userid, groupid, index, guid);
        },
        py::arg("profile"), py::arg("typ"), py::arg("userid"), py::arg("groupid"), py::arg("index"),
        py::arg("guid"));
}

}  // namespace kvq
