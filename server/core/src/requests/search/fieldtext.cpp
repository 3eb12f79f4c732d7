// The field text a user may see (see fieldtext.h).
#include "requests/search/fieldtext.h"

#include "vk/db.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/text.h"

namespace kvq {

namespace {

// A database null counts as 0. Going through Python's int() also accepts numbers that arrive as
// text or Decimal.
long as_long(py::handle v) {
    if (v.is_none()) return 0;
    return vk::imported("builtins").attr(VK_NAME("int"))(v).cast<long>();
}

// Lowers ASCII letters only and leaves other UTF-8 bytes alone. Field names and column names both
// pass through here, so they can be compared directly.
std::string lower_text(py::handle v) {
    std::string s = py::str(v).cast<std::string>();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

py::list listed(py::handle v, long none) {
    py::list out;
    if (!v.is_none())
        for (py::handle x : v) out.append(x);
    if (py::len(out) == 0) out.append(none);
    return out;
}

}  // namespace

bool FieldTextRights::whole(long arcid) const {
    // A single field missing from the readable set is enough for false: with fields {a, b} and
    // readable {a}, the answer turns on b.
    auto f = fields.find(arcid);
    if (f == fields.end()) return true;  // an archive without fields
    auto r = readable.find(arcid);
    for (const std::string& name : f->second)
        if (r == readable.end() || !r->second.contains(name)) return false;
    return true;
}

FieldTextRights read_field_text_rights(py::handle db, const std::set<long>& archives,
                                       py::handle users, py::handle groups) {
    FieldTextRights out;
    if (archives.empty()) return out;
    py::list arcs;
    for (long a : archives) arcs.append(a);
    py::dict p;
    const std::string who = "(x.userid in (" + vk::db::in_list("fu", listed(users, -1), p) +
                            ") or (x.userid = 0 and x.groupid in (" +
                            vk::db::in_list("fg", listed(groups, 0), p) + ")))";
    // Entries that do not apply to the user count as 0 instead of being filtered out, so their
    // fields still appear in the result and whole() can notice them. bit_or joins the entries that
    // do apply: 0 from the user and 1 from a group give 1.
    const std::string sql =
        "select x.arcid, f.fieldname, bit_or(case when " + who +
        " then x.rights + 0 else 0 end) from sys_addfieldxs x join sys_addfields f on "
        "f.addfieldid = x.fieldid where x.arcid in (" +
        vk::db::in_list("fa", arcs, p) + ") group by x.arcid, f.fieldname";
    for (py::handle row : vk::db::rows(db, sql, p)) {
        const long arc = as_long(row[py::int_(0)]);
        const std::string name = lower_text(row[py::int_(1)]);
        out.fields[arc].insert(name);
        // Bit 1 decides about reading. A sum of 6 puts the name into `fields` only, a sum of 7
        // into both sets.
        if (as_long(row[py::int_(2)]) & 1) out.readable[arc].insert(name);
    }
    return out;
}

// Documents of archives the user reads whole are absent from the result, so the caller must take
// their stored text. Every other document gets an entry.
std::map<long, py::object> readable_field_texts(py::handle db, py::handle prof,
                                                const std::map<long, long>& docs,
                                                const FieldTextRights& rights) {
    std::vector<long> ids;
    std::set<std::string> wanted;  // the columns read in any of the archives
    for (auto [g, a] : docs) {
        if (rights.whole(a)) continue;
        ids.push_back(g);
        auto r = rights.readable.find(a);
        if (r != rights.readable.end()) wanted.insert(r->second.begin(), r->second.end());
    }
    std::map<long, py::object> pieces;  // document -> its pieces (a list)
    // Created up front, so that a document without any index row still ends with an empty text.
    for (long g : ids) pieces[g] = py::list();
    if (ids.empty() || wanted.empty()) {
        std::map<long, py::object> out;
        for (long g : ids) out[g] = py::str("");
        return out;
    }
    std::map<long, py::set> seen;
    py::object datetime = vk::imported("datetime").attr(VK_NAME("datetime"));
    for (auto [n, table] : py::reinterpret_borrow<py::dict>(vk::con(prof).sys_docidx())) {
        // the columns of the fields he reads somewhere, in the table's order
        std::vector<std::string> cols;
        std::string list;
        for (py::handle k : table.attr("c").attr("keys")()) {
            const std::string name = lower_text(k);
            if (!wanted.contains(name)) continue;
            // `cols` and `list` grow together; the reading of the rows below relies on their equal
            // order.
            cols.push_back(name);
            list += ", " + vk::db::quoted(py::str(k));
        }
        if (cols.empty()) continue;
        const std::string tname = vk::db::quoted(py::str(table.attr("name")));
        // Keeps the id lists of the statements short: 2500 documents take three statements per
        // table, with 1000, 1000 and 500 ids.
        for (std::size_t from = 0; from < ids.size(); from += 1000) {
            py::list part;
            for (std::size_t i = from; i < ids.size() && i < from + 1000; ++i) part.append(ids[i]);
            py::dict p;
            const std::string sql = "select gdocid" + list + " from " + tname +
                                    " where gdocid in (" + vk::db::in_list("tg", part, p) + ")";
            for (py::handle row : vk::db::rows(db, sql, p)) {
                const long g = as_long(row[py::int_(0)]);
                auto d = docs.find(g);
                if (d == docs.end() || !pieces.contains(g)) continue;
                auto r = rights.readable.find(d->second);
                if (r == rights.readable.end()) continue;
                const std::set<std::string>& reads = r->second;
                py::list mine = py::reinterpret_borrow<py::list>(pieces[g]);
                // Kept per document and across the tables, so a value found in two tables appears
                // once, at its first place.
                py::set& once = seen[g];
                auto add = [&](py::handle piece) {
                    if (once.contains(piece)) return;
                    once.add(piece);
                    mine.append(piece);
                };
                for (std::size_t c = 0; c < cols.size(); ++c) {
                    // The statement reads the columns wanted in any archive, so each row must be
                    // narrowed again. If the user reads a in one archive and b in another, a row
                    // holds both, but only the one for its own archive is used.
                    if (!reads.contains(cols[c])) continue;
                    // Column 0 is the document id, so the value of cols[c] is at c + 1.
                    py::object v = row[py::int_(c + 1)];
                    if (v.is_none()) continue;
                    if (PyObject_IsInstance(v.ptr(), datetime.ptr()) == 1) {
                        add(v.attr(VK_NAME("strftime"))("%d.%m.%Y"));
                        continue;
                    }
                    for (py::handle piece : vk::split(py::str(v), ";"))
                        if (PyUnicode_GET_LENGTH(piece.ptr()) > 0) add(piece);
                }
            }
        }
    }
    std::map<long, py::object> out;
    for (auto& [g, list] : pieces) out[g] = vk::join("\n", list);
    return out;
}

}  // namespace kvq
