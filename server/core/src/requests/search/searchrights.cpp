// The rights of what a search shows (see searchrights.h).
#include "requests/search/searchrights.h"

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "requests/search/fieldtext.h"
#include "vk/db.h"
#include "vk/model.h"
#include "worker/dblink.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/text.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

constexpr long kRightList = vk::right_bit::list, kRightRead = vk::right_bit::may_read;
constexpr long kFieldRead = 1;  // field-right bit

const char* const kTexts[] = {"doctxt", "doctags", "fieldtxt", "annotxt"};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = s.find(',', from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// What one item of a column list or of an order names: a full-text column,
// an index field (its name add_<n>), a state column (docstate_<n>), or
// neither.
struct Named {
    enum Kind { Other, Text, Field, State } kind = Other;
    std::string field;  // add_<n>
    std::string text;   // the full-text column's name
    long column = -1;   // the state column's number
    std::string label;  // the result column's name (lower case)
};

Named classify(const std::string& item, bool order) {
    static const std::regex alias(R"(^(.+?)\s+as\s+([a-z_][a-z0-9_]*)$)");
    static const std::regex dir(R"(^(.+?)\s+(asc|desc)$)");
    static const std::regex field(R"(^(add_[0-9]{1,9})(:[0-9]{1,4})?$)");
    Named n;
    std::string s = lower(trim(item)), label;
    std::smatch m;
    if (!order && std::regex_match(s, m, alias)) {
        label = m[2];
        s = trim(m[1]);
    } else if (order && std::regex_match(s, m, dir)) {
        s = trim(m[1]);
    }
    if (std::regex_match(s, m, field)) {
        n.kind = Named::Field;
        n.field = m[1];
        n.label = label.empty() ? n.field : label;
        return n;
    }
    std::string bare = s;
    if (bare.rfind("sd.", 0) == 0 || bare.rfind("dt.", 0) == 0) bare = bare.substr(3);
    static const std::regex state(R"(^docstate_([0-9]{1,4})$)");
    if (s.rfind("dt.", 0) != 0 && std::regex_match(bare, m, state)) {
        n.kind = Named::State;
        n.column = std::stol(m[1]);
        n.label = label.empty() ? bare : label;
        return n;
    }
    for (const char* t : kTexts)
        if (bare == t) {
            n.kind = Named::Text;
            n.text = t;
            n.label = label.empty() ? bare : label;
            return n;
        }
    n.label = label;
    return n;
}

// Whether a condition's value is one: the search procedure takes every
// value but none, a list and a text of blanks (it trims blanks only), so
// a value of tabs or line ends counts here as well.
bool has_value(py::handle v) {
    if (v.is_none() || PyList_Check(v.ptr())) return false;
    return py::str(v).cast<std::string>().find_first_not_of(' ') != std::string::npos;
}

long as_long(py::handle v) {
    if (v.is_none()) return 0;
    return vk::imported("builtins").attr(VK_NAME("int"))(v).cast<long>();
}

}  // namespace

struct SearchRights::State {
    const Job& j;
    py::object self, sobj;
    // What the search names.
    std::vector<std::pair<std::string, Named>> selected;  // each item with what it names
    bool content_filter = false;                          // filters by content
    bool order_content = false;                           // sorts by content
    std::set<std::string> filter_fields, order_fields, select_fields;
    std::set<long> filter_states;  // state fields of the conditions, by id
    // State columns: selected, sorted by, named in the condition; the bits
    // of docstate_0 the search's state and notstate ask for.
    std::set<long> select_states, order_states;
    std::set<long> filter_state_columns;
    long long state_bits = 0;
    // The state fields of the columns named: column -> (field id, its bits).
    std::map<long, std::vector<std::pair<long, long long>>> state_defs;
    bool select_texts = false;
    // The field text: selected; named in the condition, a sort key or a
    // full-text search over it alone or by MATCH (all four texts); a
    // full-text search by pattern over it and other texts (its bits).
    bool select_fieldtxt = false, fieldtxt_filter = false, order_fieldtxt = false;
    long ftx_bits = 0;
    std::optional<FieldTextRights> fieldtxt_rights;
    // The archives fieldtxt_rights holds (none: every archive).
    std::optional<std::set<long>> fieldtxt_archives;
    bool covered_read = false;
    // The rights, read in prepare() when the search names content.
    bool checked = false, reads_all = false;
    py::list users, groups;
    std::map<long, long> arc_rights;                 // archive -> the user's bits
    std::map<std::string, std::set<long>> readable;  // field -> archives he reads it in
    std::optional<std::set<long>> covered;           // the archives searched, none: any
    // The rows' check: columns it added, fields emptied per archive.
    bool need_doc_check = false;
    std::set<std::string> partial_fields, dropped_fields;
    std::string gdocid_label, arcid_label;
    bool added_gdocid = false, added_arcid = false;
    bool masks_states = false;  // a selected state column has fields' bits

    State(const Job& job, py::object s, py::object o)
        : j(job), self(std::move(s)), sobj(std::move(o)) {}

    std::string who(const char* alias, py::dict& p) const {
        std::string a = alias;
        return "(" + a + ".userid in (" + vk::db::in_list("su", users, p) + ") or (" + a +
               ".userid = 0 and " + a + ".groupid in (" + vk::db::in_list("sg", groups, p) + ")))";
    }

    // The searching users: the user list, else the user on whose behalf the
    // search runs.
    py::list searching_users() const {
        py::list ids = id_list(vk::search(sobj).userlist());
        if (py::len(ids) == 0) ids = id_list(py::make_tuple(vk::search(sobj).user_context()));
        if (py::len(ids) == 0) ids.append(-1);  // nobody: no entry is his
        return ids;
    }

    // The searching users and their groups ([0] for none).
    void read_users() {
        users = searching_users();
        py::object g = vk::proc::resolve_membership(
            j.prof(), {.db = j.conn, .userid = users, .logid = j.name});
        groups = py::list();
        if (!g.is_none())
            for (py::handle x : g) groups.append(x);
        if (py::len(groups) == 0) groups.append(0);
    }

    // The membership test of the groups the searching users belong to,
    // as the profile's group resolution reads them (groups not deleted; no
    // group: the default entries of group 0), for the entries of `alias`.
    // The groups are tested row by row, as in the document check: a derived
    // table of the group list would be written to a temporary table.
    static std::string who_by_membership(const char* alias, const std::string& ids) {
        const std::string a = alias;
        const std::string member =
            "select 1 from sys_groupuser gu where gu.userid in (" + ids +
            ") and gu.groupid in (select groupid from sys_group where (flags & 2) = 0)";
        return "(" + a + ".userid in (" + ids + ") or (" + a + ".userid = 0 and (exists(" + member +
               " and gu.groupid = " + a + ".groupid) or (" + a + ".groupid = 0 and not exists(" +
               member + ")))))";
    }

    // The users' groups, their archive rights and the rights on `fields`
    // (with `field_texts`, the rights on every field of every archive as
    // read_field_text_rights reads them) in one statement, read as
    // read_users, read_archive_rights and read_field_rights read them one
    // by one.  False (nothing read) where
    // the profile's own group resolution would not answer so: a stand-in
    // in the profile's place (vk::proc::own_object), another layout, or a
    // statement that failed.
    bool read_rights_at_once(const std::set<std::string>& fields, bool field_texts) {
        if (!vk::proc::own_object(j.prof(), vk::proc::api().resolve_membership)) return false;
        py::object version = py::getattr(j.prof(), VK_NAME("version"), py::none());
        if (!PyLong_CheckExact(version.ptr()) || !version.equal(py::int_(36))) return false;
        py::list ids = searching_users();
        py::dict p;
        const std::string in = vk::db::in_list("su", ids, p);
        std::string sql =
            "select 0, xs.arcid, null, bit_or(xs.rights + 0) from sys_arcxs xs where " +
            who_by_membership("xs", in) +
            " group by xs.arcid"
            " union all select distinct 2, gu.groupid, null, null from sys_groupuser gu"
            " where gu.userid in (" +
            in + ") and gu.groupid in (select groupid from sys_group where (flags & 2) = 0)";
        if (!fields.empty()) {
            py::list names;
            for (const std::string& f : fields) names.append(py::str(f));
            sql +=
                " union all select 1, x.arcid, f.fieldname, bit_or(x.rights + 0) from "
                "sys_addfieldxs x join sys_addfields f on f.addfieldid = x.fieldid where "
                "f.fieldname in (" +
                vk::db::in_list("sf", names, p) + ") and " + who_by_membership("x", in) +
                " group by x.arcid, f.fieldname";
        }
        if (field_texts)
            sql += " union all select 3, x.arcid, f.fieldname, bit_or(case when " +
                   who_by_membership("x", in) +
                   " then x.rights + 0 else 0 end) from sys_addfieldxs x join sys_addfields f on "
                   "f.addfieldid = x.fieldid group by x.arcid, f.fieldname";
        py::object rows;
        try {
            rows = vk::db::rows(j.conn, sql, p);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            if (lost_link(e, j.conn)) throw;
            return false;  // the statements one by one decide and log as before
        }
        users = ids;
        groups = py::list();
        for (const std::string& f : fields) readable[f];
        if (field_texts) fieldtxt_rights.emplace();
        for (py::handle row : rows) {
            const long kind = as_long(row[py::int_(0)]);
            if (kind == 3) {
                const long arc = as_long(row[py::int_(1)]);
                const std::string name = lower(py::str(row[py::int_(2)]).cast<std::string>());
                fieldtxt_rights->fields[arc].insert(name);
                if (as_long(row[py::int_(3)]) & kFieldRead)
                    fieldtxt_rights->readable[arc].insert(name);
            } else if (kind == 0)
                arc_rights[as_long(row[py::int_(1)])] = as_long(row[py::int_(3)]);
            else if (kind == 2)
                groups.append(row[py::int_(1)]);
            else if (as_long(row[py::int_(3)]) & kFieldRead)
                readable[lower(py::str(row[py::int_(2)]).cast<std::string>())].insert(
                    as_long(row[py::int_(1)]));
        }
        if (py::len(groups) == 0) groups.append(0);
        return true;
    }

    void read_archive_rights() {
        py::dict p;
        std::string sql = "select xs.arcid, bit_or(xs.rights + 0) from sys_arcxs xs where " +
                          who("xs", p) + " group by xs.arcid";
        for (py::handle row : vk::db::rows(j.conn, sql, p))
            arc_rights[as_long(row[py::int_(0)])] = as_long(row[py::int_(1)]);
    }

    void read_field_rights(const std::set<std::string>& fields) {
        py::list names;
        for (const std::string& f : fields) names.append(py::str(f));
        py::dict p;
        std::string sql =
            "select x.arcid, f.fieldname, bit_or(x.rights + 0) from sys_addfieldxs x join "
            "sys_addfields f on f.addfieldid = x.fieldid where f.fieldname in (" +
            vk::db::in_list("sf", names, p) + ") and " + who("x", p) +
            " group by x.arcid, f.fieldname";
        for (const std::string& f : fields) readable[f];
        for (py::handle row : vk::db::rows(j.conn, sql, p))
            if (as_long(row[py::int_(2)]) & kFieldRead)
                readable[lower(py::str(row[py::int_(1)]).cast<std::string>())].insert(
                    as_long(row[py::int_(0)]));
    }

    // State fields are kept in `readable` as "state:<id>".
    static std::string state_key(long id) { return "state:" + std::to_string(id); }

    void read_state_rights(const std::set<long>& ids) {
        py::list list;
        for (long id : ids) {
            list.append(id);
            readable[state_key(id)];
        }
        py::dict p;
        std::string sql =
            "select x.arcid, x.fieldid, bit_or(x.rights + 0) from sys_statefieldxs x "
            "where x.fieldid in (" +
            vk::db::in_list("st", list, p) + ") and " + who("x", p) +
            " group by x.arcid, x.fieldid";
        for (py::handle row : vk::db::rows(j.conn, sql, p))
            if (as_long(row[py::int_(2)]) & kFieldRead)
                readable[state_key(as_long(row[py::int_(1)]))].insert(as_long(row[py::int_(0)]));
    }

    // The archives the search covers (see the search processor's archive
    // resolution); none when it names none.
    void read_covered() {
        covered_read = true;
        py::object arcid = vk::search(sobj).arcid();
        if (arcid.is_none() || (PyUnicode_Check(arcid.ptr()) && trim(py::str(arcid)).empty())) {
            covered.reset();
            return;
        }
        py::list ids;
        if (PyLong_Check(arcid.ptr()) && !PyBool_Check(arcid.ptr())) {
            ids = id_list(vk::proc::resolve_arcids(self.attr(VK_NAME("SearchProc")), sobj));
            if (py::len(ids) == 0) ids.append(arcid);
        } else {
            ids = id_list(arcid);
        }
        std::set<long> out;
        for (py::handle a : ids) out.insert(a.cast<long>());
        covered = out;
    }

    // The archives a field is read in, of those the search covers; when it
    // covers any archive, those the user may list.
    std::set<long> covered_or_listed() const {
        if (covered) return *covered;
        std::set<long> out;
        for (auto [a, bits] : arc_rights)
            if (bits & kRightList) out.insert(a);
        return out;
    }

    bool reads_everywhere(const std::string& f) const {
        const std::set<long>& r = readable.at(f);
        for (long a : covered_or_listed())
            if (!r.contains(a)) return false;
        return true;
    }

    bool reads_somewhere(const std::string& f) const {
        const std::set<long>& r = readable.at(f);
        for (long a : covered_or_listed())
            if (r.contains(a)) return true;
        return false;
    }

    void survey() {
        py::object cols = vk::search(sobj).selected_cols();
        if (PyUnicode_Check(cols.ptr()))
            for (const std::string& item : split(cols.cast<std::string>())) {
                Named n = classify(item, false);
                selected.emplace_back(item, n);
                if (n.kind == Named::Field) select_fields.insert(n.field);
                if (n.kind == Named::Text) select_texts = true;
                if (n.kind == Named::Text && n.text == "fieldtxt") select_fieldtxt = true;
                if (n.kind == Named::State) select_states.insert(n.column);
            }
        py::object order = vk::search(sobj).order();
        if (PyUnicode_Check(order.ptr()))
            for (const std::string& item : split(order.cast<std::string>())) {
                Named n = order_item(item);
                if (n.kind != Named::Other) order_content = true;
                if (n.kind == Named::Field) order_fields.insert(n.field);
                if (n.kind == Named::State) order_states.insert(n.column);
                if (n.kind == Named::Text && n.text == "fieldtxt") order_fieldtxt = true;
            }
        py::object where = vk::search(sobj).sqlwhere();
        if (PyUnicode_Check(where.ptr())) {
            const std::string w = lower(where.cast<std::string>());
            static const std::regex text(R"(\b(doctxt|doctags|fieldtxt|annotxt)\b)");
            static const std::regex field(R"(\b(add_[0-9]{1,9})\b)");
            if (std::regex_search(w, text)) content_filter = true;
            static const std::regex fieldtxt(R"(\bfieldtxt\b)");
            if (std::regex_search(w, fieldtxt)) fieldtxt_filter = true;
            for (std::sregex_iterator i(w.begin(), w.end(), field), e; i != e; ++i) {
                filter_fields.insert((*i)[1]);
                content_filter = true;
            }
            // The condition compares a state column as a whole (it knows no
            // bit operators): it counts as one on every state field of it.
            static const std::regex state(R"(\bdocstate_([0-9]{1,4})\b)");
            for (std::sregex_iterator i(w.begin(), w.end(), state), e; i != e; ++i) {
                filter_state_columns.insert(std::stol((*i)[1]));
                content_filter = true;
            }
        }
        py::object fields = vk::search(sobj).addfields();
        if (!fields.is_none())
            for (py::handle f : fields) {
                const vk::view::Addfield field(f, vk::or_none);
                py::object add = field.add();
                if (add.is_none()) continue;
                if (!has_value(field.value()) && !has_value(field.valuehigh())) continue;
                filter_fields.insert(lower(trim(py::str(add).cast<std::string>())));
                content_filter = true;
            }
        py::object states = vk::search(sobj).statefields();
        if (!states.is_none())
            for (py::handle f : states) {
                const vk::view::Statefield state(f, vk::or_none);
                py::object id = state.id();
                if (id.is_none() || state.value().is_none()) continue;
                filter_states.insert(as_long(id));
                content_filter = true;
            }
        if (has_value(vk::search(sobj).searchstring())) {
            content_filter = true;
            // the procedure's reading of the texts searched: MATCH over all
            // four, else the bits of ftx_fields (none: all four)
            if (vk::search(sobj).ftx_matchagainst()) {
                fieldtxt_filter = true;
            } else {
                py::object bits = vk::int_or_none(vk::search(sobj).ftx_fields());
                ftx_bits = bits.is_none() ? 0 : py::int_(bits & py::int_(15)).cast<long>();
                if (ftx_bits == 0) ftx_bits = 15;
                if (ftx_bits == 4) fieldtxt_filter = true;
                if (!(ftx_bits & 4) || ftx_bits == 4) ftx_bits = 0;  // nothing to take out
            }
        }
        for (const char* bits : {"state", "notstate"}) {
            py::object v = py::getattr(sobj, bits, py::none());
            if (!v.is_none() && vk::truthy(v)) state_bits |= as_long(v);
        }
    }

    bool names_states() const {
        return !select_states.empty() || !order_states.empty() || !filter_state_columns.empty() ||
               state_bits != 0;
    }

    // The state fields that own bits of the columns the search names
    // (bits no field owns are the documents' own marks).
    void read_state_defs() {
        std::set<long> columns = select_states;
        columns.insert(order_states.begin(), order_states.end());
        columns.insert(filter_state_columns.begin(), filter_state_columns.end());
        if (state_bits != 0) columns.insert(0);
        py::list list;
        for (long c : columns) list.append(c);
        py::dict p;
        std::string sql =
            "select stateid, bitmask, indexcolumnid from sys_statefields where indexcolumnid in (" +
            vk::db::in_list("sc", list, p) +
            ") and bitmask <> 0 and not find_in_set('deleted', coalesce(flags, ''))";
        for (py::handle row : vk::db::rows(j.conn, sql, p))
            state_defs[as_long(row[py::int_(2)])].emplace_back(as_long(row[py::int_(0)]),
                                                               as_long(row[py::int_(1)]));
    }

    // Whether he reads every state field of a column in every archive searched.
    bool reads_column_everywhere(long column) const {
        auto it = state_defs.find(column);
        if (it == state_defs.end()) return true;
        for (auto& [id, bits] : it->second)
            if (!reads_everywhere(state_key(id))) return false;
        return true;
    }

    // The search finds only documents the user may read.
    void ask_read_right() {
        py::object mask = vk::search(sobj).rightsmask();
        long m = mask.is_none() ? -1 : as_long(mask);
        vk::search(sobj).set_rightsmask(py::int_(m >= 0 ? (m | kRightRead) : kRightRead));
        reads_all = true;
    }

    // An order item: what it names, also as the alias of a selected column.
    Named order_item(const std::string& item) const {
        Named n = classify(item, true);
        if (n.kind != Named::Other) return n;
        const std::string key = lower(trim(item));
        for (auto& [text, sel] : selected)
            if (sel.kind != Named::Other && !sel.label.empty() &&
                (key == sel.label || key.rfind(sel.label + " ", 0) == 0))
                return sel;
        return n;
    }

    void prepare() {
        survey();
        const bool fields = !filter_fields.empty() || !order_fields.empty() ||
                            !select_fields.empty() || !filter_states.empty() || names_states();
        if (!content_filter && !order_content && !fields && !select_texts) return;
        checked = true;
        // The fields named so far; state filters add none of them.
        std::set<std::string> all;
        if (fields) {
            all = filter_fields;
            all.insert(order_fields.begin(), order_fields.end());
            all.insert(select_fields.begin(), select_fields.end());
        }
        const bool at_once = read_rights_at_once(
            all, select_fieldtxt || fieldtxt_filter || order_fieldtxt || ftx_bits != 0);
        if (!at_once) {
            read_users();
            read_archive_rights();
        }
        std::set<long> state_ids = filter_states;
        if (names_states()) state_filters(state_ids);
        // what he may not read decides no hit
        if (content_filter) ask_read_right();
        if (fields) {
            if (!at_once && !all.empty()) read_field_rights(all);
            if (!state_ids.empty()) read_state_rights(state_ids);
            for (long id : filter_states) filter_fields.insert(state_key(id));
            read_covered();
        }
        if (!filter_fields.empty()) limit_to_readable_archives();
        if (select_fieldtxt || fieldtxt_filter || order_fieldtxt || ftx_bits) field_text_rules();
        if (order_content) readable_order();
        // The selected columns: fields read nowhere go, the rows' check
        // gets the columns it needs.
        if (!selected.empty() && (select_texts || !select_fields.empty() || !select_states.empty()))
            readable_columns();
    }

    // The state fields of the columns named; a condition on a column, or on
    // bits of a field, filters by that field.
    void state_filters(std::set<long>& state_ids) {
        read_state_defs();
        for (auto& [column, defs] : state_defs)
            for (auto& [id, bits] : defs) {
                state_ids.insert(id);
                if (filter_state_columns.contains(column) || (column == 0 && (bits & state_bits))) {
                    filter_states.insert(id);
                    content_filter = true;
                }
            }
    }

    // The search keeps to the archives where the user reads every field
    // of its conditions.
    void limit_to_readable_archives() {
        std::set<long> keep = covered_or_listed();
        for (const std::string& f : filter_fields) {
            std::set<long> in;
            for (long a : keep)
                if (readable[f].contains(a)) in.insert(a);
            keep = in;
        }
        if (covered && keep == *covered) return;
        j.log.debug("%s Suche auf die Archive mit Leserecht der Felder beschränkt", j.name);
        py::list ids;
        for (long a : keep) ids.append(a);
        if (ids.empty()) ids.append(0);  // no archive: no hit
        vk::search(sobj).set_arcid(ids);
        covered = keep;
    }

    // The field text holds the values of every index field: a search by it
    // (its condition, a MATCH over the texts, a pattern search over it
    // alone) keeps to the archives where he reads every field, a pattern
    // search over it and other texts leaves it out where he does not, and
    // a selected one is made of the fields he reads (finish).
    void field_text_rules() {
        if (!covered_read) read_covered();
        if (!fieldtxt_rights) {
            fieldtxt_archives = covered_or_listed();
            fieldtxt_rights = read_field_text_rights(j.conn, *fieldtxt_archives, users, groups);
        }
        if (fieldtxt_filter) {
            std::set<long> keep;
            for (long a : covered_or_listed())
                if (fieldtxt_rights->whole(a)) keep.insert(a);
            if (!covered || keep != *covered) {
                j.log.debug(
                    "%s Suche im Feldtext auf die Archive mit Leserecht aller Felder "
                    "beschränkt",
                    j.name);
                py::list ids;
                for (long a : keep) ids.append(a);
                if (ids.empty()) ids.append(0);  // no archive: no hit
                vk::search(sobj).set_arcid(ids);
                covered = keep;
            }
        } else if (ftx_bits && !fields_whole_everywhere()) {
            j.log.debug("%s Volltextsuche ohne Feldtext", j.name);
            vk::search(sobj).set_ftx_fields(py::int_(ftx_bits & ~4L));
        }
    }

    // A search that lists documents through the archives they are linked
    // into shows a document's fields also by the rights of those archives,
    // where he reads the document there (as its load does): every link in
    // a search by links (`gdocidwithsymlink`), the links into the searched
    // archives in a search of named archives, which finds a document
    // through them.
    bool links_count() const { return vk::search(sobj).gdocidwithsymlink() || covered.has_value(); }
    bool link_counts(long arc) const {
        return vk::search(sobj).gdocidwithsymlink() || !covered || covered->contains(arc);
    }

    // The archives each of `ids` is linked into.
    std::map<long, std::vector<long>> links_of(const std::vector<long>& ids) {
        std::map<long, std::vector<long>> out;
        for (std::size_t from = 0; from < ids.size(); from += 1000) {
            py::list part;
            for (std::size_t i = from; i < ids.size() && i < from + 1000; ++i) part.append(ids[i]);
            py::dict p;
            std::string sql = "select s.gdocid, s.arcid from sys_symlink s where s.gdocid in (" +
                              vk::db::in_list("sl", part, p) + ")";
            for (py::handle row : vk::db::rows(j.conn, sql, p))
                out[as_long(row[py::int_(0)])].push_back(as_long(row[py::int_(1)]));
        }
        return out;
    }

    bool fields_whole_everywhere() const {
        if (!fieldtxt_rights) return false;
        for (long a : covered_or_listed())
            if (!fieldtxt_rights->whole(a)) return false;
        return true;
    }

    // A sort key on content stays only where it cannot tell anything the
    // user may not read: he reads every document of every archive the
    // search covers (and the field in each of them); then the search keeps
    // to documents he may read.
    void readable_order() {
        if (!covered_read) read_covered();
        bool reads_documents = true;
        for (long a : covered_or_listed()) {
            auto it = arc_rights.find(a);
            if (it == arc_rights.end() || !(it->second & kRightRead)) reads_documents = false;
        }
        std::string kept;
        bool kept_content = false;
        for (const std::string& item :
             split(py::str(vk::search(sobj).order()).cast<std::string>())) {
            Named n = order_item(item);
            if (n.kind != Named::Other) {
                if (!reads_documents || (n.kind == Named::Field && !reads_everywhere(n.field)) ||
                    (n.kind == Named::State && !reads_column_everywhere(n.column)) ||
                    (n.kind == Named::Text && n.text == "fieldtxt" && !fields_whole_everywhere())) {
                    j.log.warning("%s Sortierung nach %s ohne Leserecht entfernt", j.name,
                                  log_text(py::str(item)));
                    continue;
                }
                kept_content = true;
            }
            kept += (kept.empty() ? "" : ",") + item;
        }
        vk::search(sobj).set_order(kept.empty() ? py::object(py::none())
                                                : py::object(py::str(kept)));
        if (kept_content) ask_read_right();
    }

    // The selected columns without the fields read nowhere, with the
    // columns the rows' check needs.
    void readable_columns() {
        std::string cols;
        bool any_content = false;
        for (auto& [item, n] : selected) {
            if (n.kind == Named::Field) {
                // (in a search of any archive, a row of an archive he does
                // not list may still show a field he reads there)
                if (!reads_somewhere(n.field) && (covered || readable.at(n.field).empty())) {
                    dropped_fields.insert(n.field);
                    continue;
                }
                // a search of any archive may give rows of archives he
                // does not list (reached through a link or a document
                // entry): each row is judged by its own archive (and its
                // links); a search of named archives gives only theirs
                if (!covered || !reads_everywhere(n.field)) partial_fields.insert(n.label);
            }
            // a state column without fields' bits is no content
            if (n.kind == Named::State ? state_defs.contains(n.column) : n.kind != Named::Other)
                any_content = true;
            if (n.kind == Named::State && state_defs.contains(n.column)) masks_states = true;
            cols += (cols.empty() ? "" : ",") + item;
            const std::string l = n.label.empty() ? lower(trim(item)) : n.label;
            if (l == "gdocid" || l == "sd.gdocid") gdocid_label = "gdocid";
            if (l == "arcid" || l == "sd.arcid") arcid_label = "arcid";
        }
        if (!dropped_fields.empty())
            j.log.warning("%s Felder ohne Leserecht aus der Suche entfernt", j.name);
        need_doc_check = any_content && !reads_all;
        const bool own_fieldtxt = select_fieldtxt && fieldtxt_rights.has_value();
        if (!covered_read) read_covered();
        const bool by_links = !partial_fields.empty() && links_count();
        if (need_doc_check || !partial_fields.empty() || masks_states || own_fieldtxt) {
            if (arcid_label.empty()) {
                cols += ",sd.arcid AS vk_rights_arcid";
                arcid_label = "vk_rights_arcid";
                added_arcid = true;
            }
            if ((need_doc_check || own_fieldtxt || by_links) && gdocid_label.empty()) {
                cols += ",sd.gdocid AS vk_rights_gdocid";
                gdocid_label = "vk_rights_gdocid";
                added_gdocid = true;
            }
        }
        vk::search(sobj).set_selected_cols(py::str(cols));
    }

    // The documents among `ids` whose own access entries give the user the
    // read right (their archives' entries do not).
    std::set<long> readable_documents(const std::vector<long>& ids) {
        std::set<long> out;
        for (std::size_t from = 0; from < ids.size(); from += 1000) {
            py::list part;
            for (std::size_t i = from; i < ids.size() && i < from + 1000; ++i) part.append(ids[i]);
            py::dict p;
            std::string sql = "select x.gdocid from sys_docxs x where x.gdocid in (" +
                              vk::db::in_list("sd", part, p) + ") and " + who("x", p) +
                              " group by x.gdocid having (bit_or(x.rights + 0) & " +
                              std::to_string(kRightRead) + ") <> 0";
            for (py::handle row : vk::db::rows(j.conn, sql, p))
                out.insert(as_long(row[py::int_(0)]));
        }
        return out;
    }

    py::object finish(py::object result) {
        if (!checked) return result;
        py::object rows = result[py::int_(0)], names = result[py::int_(1)];
        if (rows.is_none() || names.is_none() || !PyList_Check(names.ptr())) return result;
        std::vector<std::string> labels;
        for (py::handle n : names) labels.push_back(lower(py::str(n).cast<std::string>()));
        auto index_of = [&](const std::string& l) -> long {
            for (std::size_t i = 0; i < labels.size(); ++i)
                if (labels[i] == l) return long(i);
            return -1;
        };
        const long g = gdocid_label.empty() ? -1 : index_of(gdocid_label);
        const long a = arcid_label.empty() ? -1 : index_of(arcid_label);
        std::vector<long> content;
        std::vector<std::pair<long, const std::set<long>*>> partial;  // column, archives read in
        std::vector<std::pair<long, long>> states;                    // column, state column
        std::vector<long> fieldtxt;  // the field text's columns, made of what he reads
        for (auto& [item, n] : selected) {
            if (n.kind == Named::Other || dropped_fields.contains(n.field)) continue;
            long i = index_of(n.label);
            if (i < 0) continue;
            if (n.kind == Named::Text && n.text == "fieldtxt" && fieldtxt_rights && g >= 0 &&
                a >= 0)
                fieldtxt.push_back(i);
            if (n.kind == Named::State) {
                if (state_defs.contains(n.column)) states.emplace_back(i, n.column);
                continue;
            }
            content.push_back(i);
            if (partial_fields.contains(n.label)) partial.emplace_back(i, &readable[n.field]);
        }
        std::vector<bool> drop(labels.size(), false);
        if (added_gdocid && g >= 0) drop[std::size_t(g)] = true;
        if (added_arcid && a >= 0) drop[std::size_t(a)] = true;
        const bool dropping = (added_gdocid && g >= 0) || (added_arcid && a >= 0);
        if (content.empty() && states.empty() && !dropping) return result;
        auto doc_readable = [&](py::handle r, long arcv, const std::set<long>& doc_read) {
            if (!need_doc_check) return true;
            auto it = arc_rights.find(arcv);
            if (it != arc_rights.end() && (it->second & kRightRead)) return true;
            if (g < 0) return false;
            py::object id = r[py::int_(g)];
            return !id.is_none() && doc_read.contains(as_long(id));
        };
        auto arc_of = [&](py::handle r) -> long {
            if (a < 0) return -1;
            py::object arc = r[py::int_(a)];
            return arc.is_none() ? -1 : as_long(arc);
        };
        // Documents whose archive does not grant the read right: their own
        // entries may.
        std::set<long> doc_read;
        if (need_doc_check && g >= 0) {
            std::vector<long> ask;
            for (py::handle r : rows) {
                py::object arc = a >= 0 ? py::object(r[py::int_(a)]) : py::object(py::none());
                auto it = arc.is_none() ? arc_rights.end() : arc_rights.find(as_long(arc));
                if (it == arc_rights.end() || !(it->second & kRightRead)) {
                    py::object id = r[py::int_(g)];
                    if (!id.is_none()) ask.push_back(as_long(id));
                }
            }
            if (!ask.empty()) doc_read = readable_documents(ask);
            // and those a searched archive shows through a link where he
            // reads its documents (the search found them there)
            std::vector<long> linked;
            if (covered)
                for (long id : ask)
                    if (!doc_read.contains(id)) linked.push_back(id);
            if (!linked.empty())
                for (auto& [doc, arcs] : links_of(linked))
                    for (long l : arcs) {
                        auto it = arc_rights.find(l);
                        if (covered->contains(l) && it != arc_rights.end() &&
                            (it->second & kRightRead)) {
                            doc_read.insert(doc);
                            break;
                        }
                    }
        }
        // Where a field he does not read in a row's own archive may still be
        // his through an archive the document is linked into: the links of
        // those rows, and the ones he reads the document in (his rights
        // there, or the document's own entries).
        std::map<long, std::set<long>> reading_links;  // document -> archives
        if (!partial.empty() && g >= 0 && links_count()) {
            std::vector<long> ask;
            for (py::handle r : rows) {
                const long arcv = arc_of(r);
                py::object id = r[py::int_(g)];
                if (id.is_none() || !doc_readable(r, arcv, doc_read)) continue;
                for (auto& [i, in] : partial)
                    if (!in->contains(arcv)) {
                        ask.push_back(as_long(id));
                        break;
                    }
            }
            if (!ask.empty()) {
                const std::map<long, std::vector<long>> links = links_of(ask);
                std::vector<long> entries;  // documents whose entries decide
                for (auto& [doc, arcs] : links)
                    for (long l : arcs) {
                        if (!link_counts(l)) continue;
                        auto it = arc_rights.find(l);
                        if (it == arc_rights.end() || !(it->second & kRightRead)) {
                            if (!doc_read.contains(doc)) entries.push_back(doc);
                            break;
                        }
                    }
                const std::set<long> by_entries =
                    entries.empty() ? std::set<long>() : readable_documents(entries);
                for (auto& [doc, arcs] : links)
                    for (long l : arcs) {
                        if (!link_counts(l)) continue;
                        auto it = arc_rights.find(l);
                        if ((it != arc_rights.end() && (it->second & kRightRead)) ||
                            doc_read.contains(doc) || by_entries.contains(doc))
                            reading_links[doc].insert(l);
                    }
            }
        }
        // The field texts of the rows he reads, of archives he does not read
        // whole: made of the fields he reads there.
        std::map<long, py::object> texts;
        if (!fieldtxt.empty() && fieldtxt_archives) {
            // the rights of the rows' archives the search did not cover
            std::set<long> missing;
            for (py::handle r : rows) {
                const long arcv = arc_of(r);
                if (arcv >= 0 && !fieldtxt_archives->contains(arcv)) missing.insert(arcv);
            }
            if (!missing.empty()) {
                FieldTextRights more = read_field_text_rights(j.conn, missing, users, groups);
                for (auto& [arc, names] : more.fields) fieldtxt_rights->fields[arc] = names;
                for (auto& [arc, names] : more.readable) fieldtxt_rights->readable[arc] = names;
                fieldtxt_archives->insert(missing.begin(), missing.end());
            }
        }
        if (!fieldtxt.empty()) {
            std::map<long, long> docs;
            for (py::handle r : rows) {
                const long arcv = arc_of(r);
                py::object id = r[py::int_(g)];
                if (id.is_none() || fieldtxt_rights->whole(arcv) ||
                    !doc_readable(r, arcv, doc_read))
                    continue;
                docs[as_long(id)] = arcv;
            }
            if (!docs.empty())
                texts = readable_field_texts(j.conn, j.prof(), docs, *fieldtxt_rights);
        }
        py::list out;
        for (py::handle r : rows) {
            py::list vals(py::reinterpret_borrow<py::object>(r));
            auto at = [&](long i) { return vals[static_cast<std::size_t>(i)]; };
            const long arcv = arc_of(r);
            const bool doc_ok = doc_readable(r, arcv, doc_read);
            if (!doc_ok)
                for (long i : content) at(i) = py::none();
            if (doc_ok && !texts.empty()) {
                py::object id = at(g);
                auto t = id.is_none() ? texts.end() : texts.find(as_long(id));
                // (the procedure leaves such a text out itself)
                if (t != texts.end())
                    for (long i : fieldtxt) at(i) = t->second;
            }
            const std::set<long>* links = nullptr;
            if (!reading_links.empty() && g >= 0) {
                py::object id = at(g);
                auto l = id.is_none() ? reading_links.end() : reading_links.find(as_long(id));
                if (l != reading_links.end()) links = &l->second;
            }
            for (auto& [i, in] : partial) {
                if (in->contains(arcv)) continue;
                bool through_link = false;
                if (links)
                    for (long l : *links)
                        if (in->contains(l)) through_link = true;
                if (!through_link) at(i) = py::none();
            }
            // a state column keeps the bits of the fields he reads here,
            // and the bits no field owns
            for (auto& [i, column] : states) {
                py::object v = at(i);
                if (v.is_none()) continue;
                long long hidden = 0;
                for (auto& [id, bits] : state_defs.at(column))
                    if (!doc_ok || !readable[state_key(id)].contains(arcv)) hidden |= bits;
                if (hidden) at(i) = v & py::int_(~hidden);
            }
            py::list kept;
            for (std::size_t i = 0; i < labels.size(); ++i)
                if (!drop[i]) kept.append(vals[i]);
            out.append(py::tuple(kept));
        }
        py::list kept_names;
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (!drop[i]) kept_names.append(py::reinterpret_borrow<py::list>(names)[i]);
        return py::make_tuple(out, kept_names);
    }
};

py::list id_list(py::handle v) {
    py::list out;
    if (v.is_none()) return out;
    py::object items = PyUnicode_Check(v.ptr()) ? py::object(vk::split(v, ","))
                                                : py::reinterpret_borrow<py::object>(v);
    for (py::handle x : items) {
        try {
            out.append(vk::imported("builtins").attr(VK_NAME("int"))(x));
        } catch (py::error_already_set& e) {
            vk::recover(e);
        }
    }
    return out;
}

namespace {

// The object's own members (none for an object without them).
py::object own_members(py::handle obj) {
    PyObject** d = _PyObject_GetDictPtr(obj.ptr());
    if (!d || !*d) return py::none();
    return py::reinterpret_borrow<py::object>(*d);
}

// A value slot that holds nothing: None or the empty text.
bool holds_nothing(py::handle v) {
    return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0);
}

// The value of an entry in its private member `key`: the plain member
// `value` moves there when the private one holds nothing, and goes in any
// case.  `key` is held by the caller.
void settle_value(py::handle members, const py::object& key) {
    py::dict d = py::reinterpret_borrow<py::dict>(members);
    if (!d.contains(VK_NAME("value"))) return;
    py::object plain = d[VK_NAME("value")];
    if (!d.contains(key) || holds_nothing(d[key])) d[key] = plain;
    PyDict_DelItem(d.ptr(), VK_NAME("value").ptr());
}

std::string class_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

}  // namespace

std::string settle_texts(py::handle sobj) {
    for (const char* name : {"selected_cols", "order", "sqlwhere", "searchstring"}) {
        py::object v = py::getattr(sobj, name, py::none());
        PyObject* o = v.ptr();
        if (v.is_none() || PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) continue;
        if (!PyList_Check(o) && !PyTuple_Check(o) && !PyAnySet_Check(o))
            return std::string(name) + ": " + class_name(v) + " ist kein Text";
        std::string joined;
        for (py::handle item : v) {
            if (!PyUnicode_Check(item.ptr()))
                return std::string(name) + ": " + class_name(item) + " ist kein Text";
            if (!joined.empty()) joined += ',';
            joined += py::str(item).cast<std::string>();
        }
        py::setattr(sobj, name, py::str(joined));
    }
    return {};
}

std::string settle_conditions(const Job& j, py::handle sobj) {
    if (std::string refused = settle_texts(sobj); !refused.empty()) return refused;
    py::object docmod = vk::imported("velkorn_doc");
    py::object addfield_cls = docmod.attr(VK_NAME("VelkornAddfield")),
               statefield_cls = docmod.attr(VK_NAME("VelkornStatefield"));
    const vk::view::Search search(sobj);
    py::object fields = search.addfields(), states = search.statefields();
    for (auto [list, name] : {std::pair{fields, "addfields"}, std::pair{states, "statefields"}})
        if (!list.is_none() && !PyList_Check(list.ptr()))
            return std::string(name) + ": " + class_name(list) + " ist keine Liste";
    if (!fields.is_none()) {
        const py::object value = py::str(vk::mangle("VelkornAddfield", "value")),
                         high = py::str(vk::mangle("VelkornAddfield", "valuehigh"));
        for (py::handle f : fields) {
            if (!py::isinstance(f, addfield_cls))
                return "addfields: " + class_name(f) + " ist kein VelkornAddfield";
            // A type named as text (its name, "Universal", or its number)
            // is read as the bookmark reader reads it.
            py::object type = vk::addfield(f, vk::or_none).type();
            if (PyUnicode_Check(type.ptr())) {
                py::dict types =
                    vk::processing(j.self.attr(VK_NAME("SearchProc")), vk::or_none).addfieldtypes();
                if (!types.contains(type))
                    return "addfields: unbekannter Feldtyp " + py::repr(type).cast<std::string>();
                vk::addfield(f).set_type(types[type]);
            }
            py::object d = own_members(f);
            if (d.is_none()) continue;
            settle_value(d, value);
            // nobody reads a private upper value: it goes, so that no
            // reader can come to take it
            if (PyDict_Contains(d.ptr(), high.ptr()) == 1) PyDict_DelItem(d.ptr(), high.ptr());
        }
    }
    if (!states.is_none()) {
        const py::object value = py::str(vk::mangle("VelkornStatefield", "value")),
                         mask = py::str(vk::mangle("VelkornStatefield", "bitmask"));
        for (py::handle f : states) {
            if (!py::isinstance(f, statefield_cls))
                return "statefields: " + class_name(f) + " ist kein VelkornStatefield";
            py::object d = own_members(f);
            if (d.is_none()) continue;
            settle_value(d, value);
            // the bits and the column a condition tests are the definition's
            py::dict members = py::reinterpret_borrow<py::dict>(d);
            members[mask] = py::none();
            if (members.contains(VK_NAME("bitmask")))
                PyDict_DelItem(members.ptr(), VK_NAME("bitmask").ptr());
            const vk::view::Statefield state(f, vk::or_none);
            state.set_indexcolumnid(py::int_(0));
            py::object id = vk::int_or_none(state.id());
            py::object row = py::none();
            if (!id.is_none()) {
                py::dict p;
                p["k"] = id;
                row = vk::db::one(j.conn,
                                  "select bitmask, indexcolumnid from sys_statefields where "
                                  "stateid = :k",
                                  p);
            }
            if (!row.is_none()) {
                state.set_bitmask(vk::int_or_none(row[py::int_(0)]));
                state.set_indexcolumnid(vk::int_or_none(row[py::int_(1)]));
            } else if (!state.value().is_none()) {
                return "statefields: Statusfeld " + py::str(state.id()).cast<std::string>() +
                       " ist unbekannt";
            }
        }
    }
    return {};
}

SearchRights::SearchRights(const Job& j, py::object self, py::object sobj)
    : s_(std::make_unique<State>(j, std::move(self), std::move(sobj))) {}
SearchRights::~SearchRights() = default;
void SearchRights::prepare() { s_->prepare(); }
py::object SearchRights::finish(py::object result) { return s_->finish(std::move(result)); }

}  // namespace kvq
