/*
 * Brings an existing document into line with an import job. UpdateSQL drives the steps: it checks
 * that the document exists, gathers title and tags, then writes the sys_doc row, status, index
 * fields, texts, history, archive-link rows and document links. Values the job leaves empty mostly
 * keep what is stored. Failed writes of the texts and of the archive-link rows are logged and
 * passed over, while other exceptions inside UpdateSQL's try block end the update with false. The
 * order matters, since some steps read or change job fields that later ones use.
 */
#include <algorithm>

#include "kvq/common_methods.h"
#include "kvq/common_utils.h"
#include "kvq/datetime.h"
#include "kvq/dataintake/import.h"
#include "kvq/dataintake/writers.h"
#include "kvq/delimited_list.h"
#include "kvq/format_settings.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

using namespace detail;

PreparedValue PrepareUpdateValue(std::u16string_view value, int type, int options,
                                 std::u16string_view items) {
    // the update cleans with SanitizeIdentifier where the insert normalises;
    // grid columns are normalised by both
    if (type == zfld14_GridColumn) {
        PreparedValue p;
        // Trimmed before the comparison, so " #delete# " clears the column as well. Other text is
        // cut to 1024 UTF-16 units; type, options and items play no part for this kind.
        const std::u16string v = trimmed(NormalizeValue(value));
        p.Clear = v == u"#delete#";
        p.Stored = p.Clear ? u"" : v.substr(0, 1024);
        p.Plain = p.Stored;
        return p;
    }
    // For a plain text field "it's|x" becomes "itsx" here, before the insert's rules see it.
    const std::u16string clean = trimmed(SanitizeIdentifier(value));
    // SanitizeIdentifier leaves nothing NormalizeValue would still take away
    // for these kinds, so the insert's rules apply to the cleaned text
    return PrepareInsertValue(clean, type, options, items);
}

// The archive-link rows of a document that has an archive-link id: the
// header and data rows updated when they exist, else inserted.
void update_sap_rows(Intake& intake, ImportJob& job, vksql::Connection& con) {
    if (job.SapId.empty()) return;
    const LinkedFile file = linked_file(job);
    const std::u16string& path = file.path;
    const std::u16string& ctype = file.type;
    auto count = con.execute("select count(*) from sys_sap where gdocid = :g", {{"g", job.Gdocid}});
    // Logs a failed statement and returns, so a failing header write does not keep the data row
    // from being tried, and the history entry follows either way. The count query above is not
    // covered: its exception goes to UpdateSQL.
    auto attempt = [&](const char16_t* what, const std::string& sql, const vksql::Params& p) {
        try {
            con.execute(sql, p);
        } catch (const vksql::Error& e) {
            intake.Line(std::u16string(what) + Utf8ToUtf16(e.what()));
        }
    };
    if (count.rows[0][0].as_int() > 0) {
        // Has no compid condition, so it changes the header and the data row alike; the statement
        // after it sets the path on the data row alone. The creation stamp tstampc is left as it
        // was.
        attempt(u"Fehler bei UpdateSQL (Update Sys_SAP, Header): ",
                "update sys_sap set contrep = :contrep, docid = :docid, docprot = :docprot, "
                "tstampm = :now"
                " where gdocid = :g",
                {{"contrep", u8(job.contrep)},
                 {"docid", u8(job.SapId)},
                 {"docprot", u8(job.sdocprot)},
                 {"now", u8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now(), FormatSettings{}))},
                 {"g", job.Gdocid}});
        attempt(u"Fehler bei UpdateSQL (Update Sys_SAP, Data): ",
                "update sys_sap set content_path = :path where gdocid = :g and compid = 'data'",
                {{"path", u8(path)}, {"g", job.Gdocid}});
        WriteHistory(intake, job, 21, u"", u"");
    } else {
        // One parameter list serves both inserts, though the header statement names neither :path
        // nor :type. Both time stamps start from compdatec, unlike the update, which sets tstampm
        // to the current time.
        const vksql::Params common = {{"g", job.Gdocid},         {"contrep", u8(job.contrep)},
                                      {"docid", u8(job.SapId)},  {"docprot", u8(job.sdocprot)},
                                      {"ts", u8(job.compdatec)}, {"path", u8(path)},
                                      {"type", u8(ctype)}};
        attempt(u"Fehler bei UpdateSQL (Insert into Sys_SAP, Header): ",
                "insert into sys_sap (gdocid, contrep, docid, compid, docprot, docstatus, "
                "tstampc, tstampm)"
                " values (:g, :contrep, :docid, 'header', :docprot, 'online', :ts, :ts)",
                common);
        attempt(u"Fehler bei UpdateSQL (Insert into Sys_SAP, Data): ",
                "insert into sys_sap (gdocid, contrep, docid, compid, docprot, docstatus, "
                "tstampc, tstampm,"
                " content_path, content_type) values (:g, :contrep, :docid, 'data', "
                ":docprot, 'online', :ts,"
                " :ts, :path, :type)",
                common);
        WriteHistory(intake, job, 19, u"", u"");
    }
}

namespace {

// Whether the job's document exists (said when not): rows written for an
// id without a document would attach to whatever document receives that id
// later.
bool document_exists(Intake& intake, ImportJob& job) {
    // Id 0 is refused without asking the server. Both refusals make UpdateSQL return before it has
    // written anything, history included.
    if (job.Gdocid == 0) {
        intake.Line(u"Fehler: Es kann kein Dokument mit gdocid 0 aktualisiert werden.");
        return false;
    }
    if (!intake.Con()
             .execute("select gdocid from sys_doc where gdocid = :g", {{"g", job.Gdocid}})
             .rows.empty())
        return true;
    intake.Line(u"Fehler: Das Dokument " + job.DocID +
                u" existiert nicht. Es wurde nichts geändert.");
    intake.ExitCode = kExitNoDocument;
    return false;
}

// The title a document "Dokument" gets in the job's archive (its default
// title, or its name for an archive that names its documents so, which is
// then a keyword too).
std::u16string default_title(vksql::Connection& con, ImportJob& job) {
    auto arc = con.execute("select arcname, defdocname, options from sys_arc where arcid = :a",
                           {{"a", job.Arcid}});
    if (arc.rows.empty()) return std::u16string();
    std::u16string defname = text_of(arc.rows[0][1]);
    // Bit 2 of the options picks the archive's name: 2 and 3 have it, 1 and 4 do not. NULL options
    // count as not set, so defdocname stays the title.
    if (!arc.rows[0][2].is_null() && (arc.rows[0][2].as_int() & 2)) {
        defname = text_of(arc.rows[0][0]);
        job.KeywordLines.push_back(defname);
    }
    return defname;
}

// The document's first resubmission's reference as the job's WfID (0 for
// none).
void read_workflow(vksql::Connection& con, ImportJob& job) {
    // Ordering by timid picks the earliest row. InsertTask stores the timid of an entry's first
    // row as its timref, so this normally finds the same kind of value that it puts into WfID.
    auto tim = con.execute("select timref from sys_timer where gdocid = :g order by timid limit 1",
                           {{"g", job.Gdocid}});
    job.WfID = tim.rows.empty() || tim.rows[0][0].is_null()
                   ? 0
                   : static_cast<int32_t>(tim.rows[0][0].as_int());
}

// The stored tags, from where the server keeps them, with the job's
// keywords that are not among them yet; "\n" between.
std::u16string merged_tags(vksql::Connection& con, const ImportJob& job, bool textTable) {
    DelimitedList tagList(u'\n', DelimitedList::QuotationMark, true);
    auto stored = con.execute(textTable ? "select doctags from sys_doctxt where gdocid = :g"
                                        : "select doctags from sys_doc where gdocid = :g",
                              {{"g", job.Gdocid}});
    if (!stored.rows.empty()) tagList.SetDelimitedText(text_of(stored.rows[0][0]));
    for (const auto& line : job.KeywordLines) {
        if (line.empty()) continue;
        // Brought into stored form first, so that the search compares like with like. Each added
        // tag is found by the next search, so a keyword the job repeats goes in once: stored A and
        // B with keywords B, C, C give A, B, C.
        const std::u16string tag = stored_tag(line);
        if (tagList.IndexOf(tag) < 0) tagList.Add(tag);
    }
    // An empty text makes update_texts leave the tags column alone.
    return tagList.Count() > 0 ? tagList.DelimitedText() : std::u16string();
}

// The document's row in sys_doc: the columns the job gives, the editor and
// the page count.
void update_document_row(vksql::Connection& con, const ImportJob& job,
                         const std::u16string& defname) {
    std::vector<std::string> sets;
    vksql::Params params = {{"gdocid", std::to_string(job.Gdocid)}};
    // Adds the assignment and its parameter together, using the column name for both, so the two
    // lists cannot drift apart.
    auto set = [&](const char* col, vksql::Value value) {
        sets.push_back(vksql::quote_ident(col) + " = :" + col);
        params.emplace_back(col, std::move(value));
    };
    // From here on an empty job field adds no assignment, and the stored value stays.
    if (!job.Titel.empty()) set("docname", u8(stored_title(job, defname)));
    if (!job.Orginal.empty()) set("docloc", u8(SingleBackslashes(job.Orginal)));
    if (!job.Kopie.empty()) set("extloc", u8(SingleBackslashes(job.Kopie)));
    if (!job.Quelle.empty()) set("oriloc", u8(SingleBackslashes(job.Quelle)));
    if (!job.Benutzer.empty()) set("userid", job.userid);
    if (!job.Datum.empty()) set("docdate", u8(job.Datum));
    if (!job.FileType.empty()) set("filetype", u8(job.FileType.substr(0, 15)));
    if (!job.SHA1.empty()) set("sha1", u8(job.SHA1));
    set("modified_userid", job.userid);
    set("pagecount", job.pages);
    std::string sql = "update sys_doc set ";
    // The list is never empty, as modified_userid and pagecount are set unconditionally; the
    // statement is therefore valid even for a job that gives no other column.
    for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
    con.execute(sql + " where gdocid = :gdocid", params);
}

// The texts that are not empty, each into its column where the server
// reads them; a failed write is said and the others are still written.
void update_texts(Intake& intake, const ImportJob& job, bool textTable,
                  const std::u16string& fulltext, const std::u16string& tags,
                  const std::u16string& fieldtext) {
    // Refers to the caller's strings instead of copying them, since the full text can be large;
    // the table lives no longer than this call.
    const struct {
        const std::u16string& text;
        const char* column;
        const char16_t* what;
    } texts[] = {{fulltext, "doctxt", u"Volltext"},
                 {tags, "doctags", u"Schlagworte"},
                 {fieldtext, "fieldtxt", u"Zusatzfelder"}};
    for (const auto& t : texts) {
        // Skipping keeps the stored text: an update without full text does not wipe the old one.
        if (t.text.empty()) continue;
        try {
            const std::string col = t.column;
            // The document may have no row in sys_doctxt yet. The first text then creates it, and
            // the next ones meet the duplicate key and change just their own column. The column
            // name is joined into the SQL, which works because it comes from the fixed table
            // above.
            if (textTable)
                intake.Con().execute("insert into sys_doctxt (gdocid, " + col +
                                         ") values (:gdocid, :v)"
                                         " on duplicate key update " +
                                         col + " = values(" + col + ")",
                                     {{"gdocid", std::to_string(job.Gdocid)}, {"v", u8(t.text)}});
            else
                intake.Con().execute("update sys_doc set " + col + " = :v where gdocid = :gdocid",
                                     {{"gdocid", std::to_string(job.Gdocid)}, {"v", u8(t.text)}});
        } catch (const vksql::Error& e) {
            intake.Line(u"Fehler: Beim Update in der Volltext-Tabelle! (" + std::u16string(t.what) +
                        u")" + Utf8ToUtf16(e.what()));
        }
    }
}

}  // namespace

// Returns false when the document is missing or a step in the try block throws; the steps after
// that one are then not run. An exception from the lines before the try block reaches the caller.
bool UpdateSQL(Intake& intake, ImportJob& job) {
    split_doc_id(job);
    if (!document_exists(intake, job)) return false;
    if (!job.StatStr.empty()) WriteHistory(intake, job, 4, job.StatStr, u"");
    try {
        auto& con = intake.Con();
        // Decides once where the three texts live, so that merged_tags reads from the same table
        // that update_texts writes to.
        const bool textTable = has_table(con, "sys_doctxt");
        // Has to run before merged_tags: it may add the archive's name to KeywordLines, which
        // would otherwise miss the tags.
        const std::u16string defname = default_title(con, job);
        read_workflow(con, job);
        // Reads the stored tags before update_texts replaces the column; without them the job's
        // keywords would displace the old ones.
        const std::u16string tags = merged_tags(con, job, textTable);
        update_document_row(con, job, defname);
        if (!job.Status.empty()) WriteStatus(intake, job, job.Status, job.Arcid);
        const std::u16string fulltext = stored_fulltext(intake, job);
        std::u16string fieldtext;
        // Without index fields fieldtext stays empty, and update_texts leaves fieldtxt untouched.
        // PrepareUpdateValue is handed over as the preparation step, which is how the update's own
        // cleaning gets into the writing of fields.
        if (job.Felder > 0) {
            std::string last;
            fieldtext = write_field_values(intake, job, PrepareUpdateValue,
                                           u"Fehler beim Update von ", last);
        }
        update_texts(intake, job, textTable, fulltext, tags, fieldtext);
        WriteHistory(intake, job, 20, job.StatStr, u"");
        // Cleared before the links are written, because InsertDocLinks would otherwise record the
        // text once more under task 4.
        job.StatStr.clear();
        update_sap_rows(intake, job, con);
        for (const auto& ref : job.Referenz) InsertDocLinks(intake, job, ref, job.Gdocid);
        SetStateDependentFields(intake, job);
        return true;
    } catch (const std::exception& e) {
        intake.Line(u"Error in Updatesql " + Utf8ToUtf16(e.what()));
        return false;
    }
}

}  // namespace kvq::intake
