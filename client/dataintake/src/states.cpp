/*
 * Applies a job's status text to the docstate columns of its document and then updates the index
 * fields that depend on those status bits. WriteStatus splits the text into items, chooses an
 * operation for each and writes through apply, which keeps the job's tracking vectors in step with
 * the database. SetStateDependentFields compares OldStates with StoredStates, stamps fields whose
 * bits were set and empties those whose bits were cleared. OldStates must therefore hold the
 * values from before the first write, and WriteStatus has to run first.
 */
#include <algorithm>

#include "kvq/common_methods.h"
#include "kvq/common_utils.h"
#include "kvq/datetime.h"
#include "kvq/dataintake/writers.h"
#include "kvq/delimited_list.h"
#include "kvq/format_settings.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

using namespace detail;

namespace {

// How a value meets the column. From a column of 5, Assign 2 gives 2, Or 2 gives 7 and AndNot 4
// gives 1.
enum class Op { Assign, Or, AndNot };

// Before the first write the job's tracking follows the columns read.
void start_tracking(ImportJob& job) {
    // A size that differs from OldStates marks a vector not set up yet. Later calls find equal
    // sizes and keep what earlier items recorded, so both public functions can call this.
    const size_t n = job.OldStates.size();
    if (job.NewStates.size() != n) job.NewStates.assign(n, 0);
    if (job.StoredStates.size() != n) job.StoredStates = job.OldStates;
    if (job.StatesChanged.size() != n) job.StatesChanged.assign(n, false);
}

// A state column number: a whole number below the number of columns.
size_t column_index(const ImportJob& job, std::u16string_view text) {
    int64_t v = 0;
    if (!ParseInt64(text, v)) throw not_an_integer(text);
    // ParseInt64 returns numbers above 2^63-1 as negative ones, so the first test refuses these
    // too. With 3 columns, 0 to 2 pass and 3 throws.
    if (v < 0 || static_cast<uint64_t>(v) >= job.OldStates.size())
        throw IntakeError("Statusspalte " + std::to_string(v) + " gibt es nicht");
    return static_cast<size_t>(v);
}

// Sets, ORs or clears bits of one state column; the job tracks the mask
// (NewStates, whatever happened) and the column's real value.
void apply(Intake& intake, ImportJob& job, size_t idx, Op op, int64_t value,
           const std::u16string& line) {
    const std::string col = vksql::quote_ident("docstate_" + std::to_string(idx));
    const std::string expr = op == Op::Assign ? ":v"
                             : op == Op::Or   ? col + " | :v"
                                              : col + " & ~:v";
    intake.Line(line);
    try {
        // the columns are unsigned: the 64 bits go as they are, bit 63 too
        intake.Con().execute(
            "update sys_doc set " + col + " = " + expr + " where gdocid = :gdocid",
            {{"v", static_cast<unsigned long long>(value)}, {"gdocid", job.Gdocid}});
        // Reached only when the update did not throw, so StoredStates mirrors the database and a
        // failed write does not trigger dependent fields later.
        int64_t& stored = job.StoredStates[idx];
        stored = op == Op::Assign ? value : op == Op::Or ? stored | value : stored & ~value;
        job.StatesChanged[idx] = true;
    } catch (const vksql::Error& e) {
        intake.Line(u"Fehler: Beim Schreiben des Status des Dokuments " + Utf8ToUtf16(e.what()));
    }
    // Also after a failed write: a later plain value for this column is then ORed instead of
    // replacing it.
    job.NewStates[idx] |= value;
}

}  // namespace

// Items are separated by ";" and read [column:][+|-|#]number. "2:+4" ORs 4 into docstate_2, "2:-4"
// clears that bit and "2:#4" makes the column exactly 4. Without a column the number selects state
// fields of the archive arcid, except for 1. An unreadable number is reported and skipped, while a
// bad column number throws and ends the whole call.
void WriteStatus(Intake& intake, ImportJob& job, std::u16string_view status, int32_t arcid) {
    start_tracking(job);
    DelimitedList items(u';', u'"', false);
    items.SetDelimitedText(status);
    for (const std::u16string& item : items.Items) {
        if (item.empty()) continue;
        bool explicitIndex = false;
        std::u16string index = u"0", value = item;
        if (const size_t colon = item.find(u':'); colon != std::u16string::npos) {
            index = item.substr(0, colon);
            value = item.substr(colon + 1);
            explicitIndex = true;
        }
        if (value.empty()) continue;
        Op op;
        // The sign is an operator here, not part of the number: "-4" clears bit 2 and does not
        // store a negative value. Signed items leave StateFieldsDue as it is, so they do not by
        // themselves cause the dependent fields to be updated.
        if (value[0] == u'+' || value[0] == u'-') {
            op = value[0] == u'+' ? Op::Or : Op::AndNot;
            value.erase(0, 1);
        } else if (value[0] == u'#') {
            op = Op::Assign;
            value.erase(0, 1);
            job.StateFieldsDue = true;
        } else {
            // replaces the column only while the job has set nothing there
            op = job.NewStates[column_index(job, index)] == 0 ? Op::Assign : Op::Or;
            job.StateFieldsDue = true;
        }
        int64_t v = 0;
        if (!ParseInt64(value, v)) {
            intake.Line(u"Fehler: Status " + value +
                        u" ist kein gültiger Integer. Wird übersprungen... ");
            continue;
        }
        // A bare 1 goes straight to column 0, since bit 0 selects no state field in the lookup
        // below.
        if (explicitIndex || value == u"1") {
            apply(intake, job, column_index(job, index), op, v,
                  u"Setzte Status (v36) idx:" + index + u" state:" + value);
            continue;
        }
        // positions: bit k + 1 names the k-th state field of the archive
        auto rows = intake.Con().execute(
            "select sf.indexcolumnid, sf.bitmask, sf.displayname from sys_statefieldxs x"
            " left join sys_statefields sf on sf.stateid = x.fieldid where x.arcid = :arcid"
            " group by x.fieldid, x.pos, x.xsid order by x.pos",
            {{"arcid", arcid}});
        for (size_t k = 0; k < rows.rows.size(); ++k) {
            // A value of 4 has bit 2 set and so picks the row with k = 1, the second by pos.
            // Shifting by 64 or more is undefined, so rows from k = 63 on get mask 0 and are
            // passed over.
            const uint64_t mask = k + 1 < 64 ? uint64_t(1) << (k + 1) : 0;
            if ((static_cast<uint64_t>(v) & mask) == 0) continue;
            const auto& row = rows.rows[k];
            const std::u16string column = text_of(row[0]);
            const int64_t bits = row[1].is_null() ? 0 : row[1].as_int();
            intake.Line(u"Statusfeld:" + text_of(row[2]));
            apply(intake, job, column_index(job, column.empty() ? u"0" : column), op, bits,
                  u"Setzte Status (v35) idx:" + column + u" state:" + IntToStr(bits));
            // Otherwise the next field in the same column would wipe out the bits just written.
            if (op == Op::Assign) op = Op::Or;
        }
    }
}

// Does nothing unless a plain or "#" item set StateFieldsDue. A database error at one field is
// reported and the loop goes on with the next, so the status itself stays written.
void SetStateDependentFields(Intake& intake, ImportJob& job) {
    if (!job.StateFieldsDue) return;
    start_tracking(job);
    const FormatSettings& fs = Locale().System;
    const std::u16string datePattern = SqlDateFormatFor(fs);
    // the short date the pattern reads, whatever the settings call short
    std::u16string dateForm;
    // "%d.%m.%Y" becomes "dd.mm.yyyy". The text formatted with this form is read back by
    // str_to_date with datePattern, so the two must agree.
    for (char16_t c : datePattern)
        dateForm += c == u'd'   ? u"dd"
                    : c == u'm' ? u"mm"
                    : c == u'Y' ? u"yyyy"
                    : c == u'%' ? u""
                                : std::u16string(1, c);
    auto& con = intake.Con();
    auto fields = [&](size_t i) {
        return con.execute(
            "select sf.bitmask, sf.`function`, af.indextableid, af.fieldname, af.`type`"
            " from sys_statefields sf left join sys_addfields af on af.addfieldid = sf.addfieldid"
            " where (ifnull(sf.flags + 0, 0) & 2) = 0 and sf.indexcolumnid = :col order by "
            "sf.stateid",
            {{"col", static_cast<long long>(i)}});
    };
    for (size_t i = 0; i < job.OldStates.size(); ++i) {
        if (!job.StatesChanged[i]) continue;  // a column the job never touched keeps its fields
        // Unsigned, so that bit 63 compares like the others. From 5 to 6 the changed bits are 3,
        // of which 2 was set and 1 was cleared.
        const uint64_t oldv = job.OldStates[i], newv = job.StoredStates[i];
        const uint64_t changed = oldv ^ newv;
        if (changed == 0) continue;
        const uint64_t set = newv & changed, cleared = oldv & changed;
        // the writes below touch only index tables, never the rows read here
        const auto list = fields(i);
        if (set != 0) {
            for (const auto& row : list.rows) {
                // One newly set bit of the field's mask is enough. The left join leaves table and
                // column null for a state without an index field, which has nothing to stamp.
                if ((set & static_cast<uint64_t>(row[0].as_int())) == 0) continue;
                if (row[2].is_null() || row[3].is_null()) continue;
                const int64_t function = row[1].is_null() ? 0 : row[1].as_int();
                const int64_t type = row[4].is_null() ? 0 : row[4].as_int();
                const TDateTime now = Now();
                // A date function on a date column goes through str_to_date; on a column of
                // another type the same function stores text in the user's format.
                const bool dateField = (function == 2 || function == 3) &&
                                       (type == zfld01_Datum || type == zfld12_DLMDate);
                std::u16string stamp;
                switch (function) {
                    case 1: stamp = FormatDateTime(fs.LongTimeFormat, now, fs); break;
                    case 2:
                        stamp = FormatDateTime(dateField ? dateForm : fs.ShortDateFormat, now, fs);
                        break;
                    case 3:
                        stamp = dateField ? FormatDateTime(dateForm + u" hh:nn:ss", now, fs)
                                          : DateTimeToStr(now, fs);
                        break;
                    case 4: stamp = job.Benutzer; break;
                    case 5: stamp = job.Benutzer + u" " + DateTimeToStr(now, fs); break;
                    default: break;
                }
                // An unknown function, or a user name function without a name, leaves the field's
                // present value alone.
                if (stamp.empty()) continue;
                const std::string table =
                    vksql::quote_ident("sys_docidx_" + std::to_string(row[2].as_int()));
                const std::string column = vksql::quote_ident(row[3].str());
                vksql::Params params = {{"v", u8(stamp)}, {"gdocid", job.Gdocid}};
                std::string value = ":v";
                if (dateField) {
                    value = "str_to_date(:v, :p)";
                    // :p is added just for date fields, whose expression uses it. Function 3 also
                    // carries a time, so its pattern needs the part that matches " hh:nn:ss".
                    params.emplace_back("p",
                                        u8(datePattern + (function == 3 ? u" %H:%i:%s" : u"")));
                }
                try {
                    std::string last;
                    write_index_column(con, table, column, value, params, job.Gdocid, last);
                } catch (const vksql::Error& e) {
                    intake.Line(u"Fehler beim Setzen der statusabhängigen Zusatzfelder" +
                                Utf8ToUtf16(e.what()));
                }
            }
        }
        if (cleared != 0) {
            for (const auto& row : list.rows) {
                if ((cleared & static_cast<uint64_t>(row[0].as_int())) == 0) continue;
                // A field with no function gets no stamp above, so its value is not this code's to
                // remove.
                if (row[1].is_null() || row[1].as_int() == 0 || row[2].is_null() ||
                    row[3].is_null())
                    continue;
                try {
                    con.execute(
                        "update " +
                            vksql::quote_ident("sys_docidx_" + std::to_string(row[2].as_int())) +
                            " set " + vksql::quote_ident(row[3].str()) +
                            " = NULL where gdocid = :gdocid",
                        {{"gdocid", job.Gdocid}});
                } catch (const vksql::Error& e) {
                    intake.Line(u"Fehler beim Leeren der statusabhängigen Zusatzfelder" +
                                Utf8ToUtf16(e.what()));
                }
            }
        }
    }
}

}  // namespace kvq::intake
