/*
 * Keeps the additional index fields consistent around the writing of their values: it renews
 * document links, extends selection lists and spreads a grid value over its column fields.
 * Definitions come from sys_addfields by field name, and names and values travel in the job's
 * parallel lists ZusFeld and ZusWert. SplitGridFields has to run before the values are written,
 * since it appends and fills entries. CreateFieldLink has to run before its field is overwritten,
 * since it reads the old value from the index table.
 */
#include "kvq/common_utils.h"
#include "kvq/dataintake/writers.h"
#include "kvq/delimited_list.h"
#include "kvq/text.h"
#include "kvq/xml_parser.h"
#include "helpers.h"

namespace kvq::intake {

using namespace detail;

namespace {

// Serves both levels of a grid value: "|" cuts it into rows, ";" cuts a row into cells.
std::vector<std::u16string> split(std::u16string_view text, char16_t delimiter) {
    DelimitedList l(delimiter, DelimitedList::QuotationMark, true);
    l.SetDelimitedText(text);
    return l.Items;
}

// A cell added to a column's value: ";" joins, an empty first cell is ";".
void add_cell(std::u16string& value, const std::u16string& cell) {
    // An empty value means that no cell has been added yet, so an empty first cell has to leave a
    // ";" behind. Later empty cells keep their place: "a", "" and "b" give "a;;b".
    if (value.empty())
        value = cell.empty() ? u";" : cell;
    else
        value += u";" + cell;
}

}  // namespace

// Drops the links of the stored value if it differs from the new one, then links the new one. A
// cleared field comes with an empty value, which differs from any stored text, so its old links
// go. Errors end in a log line and the caller carries on with the field.
void CreateFieldLink(Intake& intake, ImportJob& job, std::u16string_view field,
                     std::u16string_view value) {
    try {
        auto& con = intake.Con();
        if (job.Gdocid > 0) {
            auto def = con.execute(
                "select indextableid, fieldname from sys_addfields where fieldname = :f",
                {{"f", u8(field)}});
            if (!def.rows.empty()) {
                // Identifiers cannot be bound as parameters, so table and column are taken from
                // the definition row and quoted.
                const std::string table =
                    vksql::quote_ident("sys_docidx_" + std::to_string(def.rows[0][0].as_int()));
                auto old = con.execute("select " + vksql::quote_ident(def.rows[0][1].str()) +
                                           " from " + table + " where gdocid = :gdocid",
                                       {{"gdocid", job.Gdocid}});
                if (!old.rows.empty()) {
                    const std::u16string stored = text_of(old.rows[0][0]);
                    if (!stored.empty() && stored != value)
                        DeleteDocLinks(intake, stored, job.Gdocid);
                }
            }
        }
        InsertDocLinks(intake, job, value, job.Gdocid);
    } catch (const std::exception& e) {
        intake.Line(u"Fehler beim Erzeugen einer Zusatzfeldverknüpfung" + Utf8ToUtf16(e.what()));
    }
}

// Adds values that the field's selection list lacks. An undefined field or a job without a
// document changes nothing.
void AddFieldItems(Intake& intake, ImportJob& job, std::u16string_view field,
                   std::u16string_view value, int32_t type) {
    if (job.Gdocid <= 0) return;
    try {
        auto& con = intake.Con();
        auto def =
            con.execute("select items from sys_addfields where fieldname = :f", {{"f", u8(field)}});
        if (def.rows.empty()) return;
        DelimitedList items(u';', DelimitedList::QuotationMark, true);
        items.SetDelimitedText(text_of(def.rows[0][0]));
        // For the two single-choice types the whole value is one entry, even with a ";" in it; for
        // others "a;b" is two entries.
        const std::vector<std::u16string> values =
            type == zfld02_Auswahl || type == zfld11_DLM
                ? std::vector<std::u16string>{std::u16string(value)}
                : split(value, u';');
        for (const auto& v : values) {
            // The list in memory grows with each Add, so a value given twice is added once.
            if (items.IndexOf(v) >= 0) continue;
            items.Add(v);
            con.execute("update sys_addfields set items = :items where fieldname = :f",
                        {{"items", u8(items.DelimitedText())}, {"f", u8(field)}});
        }
    } catch (const std::exception& e) {
        intake.Line(u"Fehler beim Hinzufügen eines Wertes zur Auswahl des Feldes " +
                    std::u16string(field) + u": " + Utf8ToUtf16(e.what()));
    }
}

void SplitGridFields(Intake& intake, ImportJob& job) {
    auto& con = intake.Con();
    // The count is taken before columns are appended, so the loop visits only the job's own
    // entries and never an appended column.
    const size_t own = job.ZusFeld.size();
    for (size_t i = 0; i < own; ++i) {
        const std::u16string value = trimmed(job.ZusWert[i]);
        if (value.empty()) continue;
        auto def =
            con.execute("select `type`, values_query from sys_addfields where fieldname = :f",
                        {{"f", u8(job.ZusFeld[i])}});
        // Only a field of type 13 with a configuration in values_query is split; other entries
        // stay as they are.
        if (def.rows.empty() || def.rows[0][0].as_int() != 13 || def.rows[0][1].is_null() ||
            def.rows[0][1].str().empty())
            continue;
        try {
            // the configuration read without document types or entities
            auto config = ReadGridConfigText(Utf8ToUtf16(def.rows[0][1].str()));
            if (!config) throw IntakeError("unreadable grid configuration");
            // A name can occur more than once, and each occurrence gets the cell. Positions stay
            // valid while entries are only appended.
            auto entries_named = [&](const std::u16string& name) {
                std::vector<size_t> at;
                for (size_t k = 0; k < job.ZusFeld.size(); ++k)
                    if (job.ZusFeld[k] == name) at.push_back(k);
                return at;
            };
            // Each configured column needs an entry before cells are handed out, because a cell
            // whose header has no entry is dropped.
            for (const auto& column : *config->Columns) {
                if (entries_named(column->Fieldname).empty()) {
                    job.ZusFeld.push_back(column->Fieldname);
                    job.ZusWert.push_back({});
                }
            }
            if (value != u"#delete#") {
                // The first row names the columns. "A;B|1;2|3;4" gives field A the value "1;3" and
                // field B the value "2;4".
                const auto rows = split(value, u'|');
                const auto header =
                    rows.empty() ? std::vector<std::u16string>{} : split(rows[0], u';');
                for (size_t r = 1; r < rows.size(); ++r) {
                    if (rows[r].empty()) continue;
                    const auto cells = split(rows[r], u';');
                    // Checked before any cell of the row is added, because cells[j] below is read
                    // up to the header's length. Surplus cells are ignored.
                    if (cells.size() < header.size())
                        throw IntakeError("row " + std::to_string(r) +
                                          " has fewer cells than the header");
                    for (size_t j = 0; j < header.size(); ++j)
                        for (size_t k : entries_named(header[j]))
                            add_cell(job.ZusWert[k], cells[j]);
                }
            } else {
                for (const auto& column : *config->Columns)
                    for (size_t k : entries_named(column->Fieldname)) job.ZusWert[k] = u"#delete#";
            }
            // An empty value makes write_field_values skip the grid field itself. After an
            // exception this line is not reached and the grid text stays in the entry.
            job.ZusWert[i].clear();
        } catch (const std::exception&) {
            intake.Line(u"Es hat einen Fehler beim Lesen des Gridfeldes " + job.ZusFeld[i] +
                        u" gegeben");
        }
    }
}

}  // namespace kvq::intake
