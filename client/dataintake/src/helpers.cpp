/*
 * Carries the steps that turn a job's ids and additional field values into database rows.
 * write_field_values drives the rest: it splits grids, looks up each definition, has the value
 * prepared, updates links and lists, and hands the result to write_index_column. The string `last`
 * is shared by reference through these calls, so a caller that catches an exception can name the
 * statement. A database error while one value is written is logged and the next field follows;
 * other exceptions leave the loop.
 */
#include "helpers.h"

#include <cstdio>

#include "kvq/common_utils.h"
#include "kvq/dataintake/writers.h"

namespace kvq::intake::detail {

std::u16string text_of(const vksql::Value& v) {
    switch (v.kind()) {
        case vksql::Kind::Null: return {};
        case vksql::Kind::Int: return IntToStr(v.as_int());
        case vksql::Kind::UInt: return Utf8ToUtf16(std::to_string(v.as_uint()));
        case vksql::Kind::Date:
        // Both kinds give the date alone, such as 2024-03-07; a time of day is dropped.
        case vksql::Kind::DateTime: {
            const auto& t = v.dt();
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
            return Utf8ToUtf16(buf);
        }
        default: return Utf8ToUtf16(v.str());
    }
}

// The name goes into the statement unescaped, so pass fixed names only. In a LIKE pattern "_"
// matches any single character.
bool has_table(vksql::Connection& con, const char* name) {
    return !con.execute(std::string("SHOW TABLES LIKE '") + name + "'").rows.empty();
}

IntakeError not_an_integer(std::u16string_view text) {
    return IntakeError("'" + u8(text) + "' ist kein gültiger Integerwert");
}

// "12.345" gives Arcid 12 and Gdocid 345. Without a dot the archive part is empty and the whole
// text is the document part.
void split_doc_id(ImportJob& job) {
    const size_t dot = job.DocID.find(u'.');
    const std::u16string arc = dot == std::u16string::npos ? u"" : job.DocID.substr(0, dot);
    const std::u16string doc = dot == std::u16string::npos ? job.DocID : job.DocID.substr(dot + 1);
    int64_t v = 0;
    // The range is checked before the cast to 32 bits. Arcid is set before the document part is
    // parsed, so a later throw leaves it changed.
    if (!ParseInt64(arc, v) || v < INT32_MIN || v > INT32_MAX) throw not_an_integer(arc);
    job.Arcid = static_cast<int32_t>(v);
    if (!ParseInt64(doc, v)) throw not_an_integer(doc);
    job.Gdocid = v;
}

void write_index_column(vksql::Connection& con, const std::string& table, const std::string& column,
                        const std::string& value, const vksql::Params& params, int64_t gdocid,
                        std::string& last) {
    // Looks for the row first, because MySQL can report no affected rows for an update that leaves
    // the value the same. `last` is set before each call so that it names the statement that
    // failed.
    last = "select gdocid from " + table + " where gdocid = :gdocid";
    if (con.execute(last, {{"gdocid", gdocid}}).rows.empty())
        last = "insert into " + table + " (gdocid, " + column + ") values (:gdocid, " + value + ")";
    else
        last = "update " + table + " set " + column + " = " + value + " where gdocid = :gdocid";
    con.execute(last, params);
}

std::u16string write_field_values(Intake& intake, ImportJob& job, Preparer prepare,
                                  std::u16string_view failure, std::string& last) {
    auto& con = intake.Con();
    std::u16string fieldtext;
    // Must come first: it can append entries, and the loop below reads the grown size.
    SplitGridFields(intake, job);
    for (size_t i = 0; i < job.ZusFeld.size(); ++i) {
        // To empty a stored value the job has to say "#delete#"; a blank one means no change.
        if (trimmed(job.ZusWert[i]).empty()) continue;  // its stored value stays
        const std::u16string name = job.ZusFeld[i];
        last =
            "select indextableid, `type`, options, items, fieldname from sys_addfields where "
            "fieldname = :f";
        auto def = con.execute(last, {{"f", u8(name)}});
        // An undefined field passes through preparation with type and options 0, and is refused
        // inside the try block below, so it is reported like a failed write.
        const bool known = !def.rows.empty();
        const int type = known ? static_cast<int>(def.rows[0][1].as_int()) : 0;
        const int options = known ? static_cast<int>(def.rows[0][2].as_int()) : 0;
        const PreparedValue pv =
            prepare(job.ZusWert[i], type, options, known ? text_of(def.rows[0][3]) : u"");
        job.ZusWert[i] = pv.Stored;
        // Has to precede write_index_column, which overwrites the value whose links are to be
        // removed.
        if (options & 2) CreateFieldLink(intake, job, name, pv.Plain);
        // Option bit 8 marks a fixed list, which must not grow through imported values.
        if ((type == zfld02_Auswahl || type == zfld03_MehrfachAuswahl || type == zfld11_DLM) &&
            !(options & 8) && !pv.Clear)
            AddFieldItems(intake, job, name, pv.Plain, type);
        bool stored = true;
        try {
            if (!known)
                throw vksql::Error(vksql::ErrorKind::Programming, 0,
                                   "Zusatzfeld ist nicht definiert");
            // table and column from the definition row only
            const std::string table =
                vksql::quote_ident("sys_docidx_" + std::to_string(def.rows[0][0].as_int()));
            const std::string column = vksql::quote_ident(def.rows[0][4].str());
            vksql::Params p = {{"gdocid", job.Gdocid}};
            std::string value = "NULL";
            if (!pv.Clear) {
                // Only placeholders enter the SQL text. The pattern is bound only for dates, where
                // str_to_date needs it.
                value = pv.Date ? "str_to_date(:v, :p)" : ":v";
                p.emplace_back("v", u8(pv.Stored));
                if (pv.Date) p.emplace_back("p", u8(pv.Pattern));
            }
            write_index_column(con, table, column, value, p, job.Gdocid, last);
        } catch (const vksql::Error& e) {
            intake.Line(std::u16string(failure) + name + u" = " + (pv.Clear ? u"NULL" : pv.Stored) +
                        u": " + Utf8ToUtf16(e.what()));
            // the job was not done as given: the exit code says so, and the
            // field text holds only what was stored
            intake.ValueRefused = true;
            stored = false;
        }
        // Refused and cleared values stay out; "a" and "b" give "a", CR LF, "b".
        if (stored && !pv.Clear) fieldtext += (fieldtext.empty() ? u"" : u"\r\n") + pv.Plain;
    }
    return fieldtext;
}

}  // namespace kvq::intake::detail
