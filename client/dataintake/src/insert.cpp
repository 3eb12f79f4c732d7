/*
 * Archives a job as a new document. InsertNewDocument finds the archive, inserts the sys_doc row,
 * writes the additional fields and then completes the document with status, texts, archive-link
 * rows, history, links and task. The row has to come first, because its generated id goes into
 * job.Gdocid and the later steps are keyed by it. PrepareInsertValue is passed to
 * write_field_values as the rule for turning job text into stored text. Nothing here removes the
 * row again when a later step fails.
 */
#include <algorithm>

#include "kvq/common_methods.h"
#include "kvq/common_utils.h"
#include "kvq/dataintake/import.h"
#include "kvq/dataintake/writers.h"
#include "kvq/delimited_list.h"
#include "kvq/format_settings.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

using namespace detail;

namespace {

// A whole or decimal number in the process's number format.
bool is_number(std::u16string_view t, const FormatSettings& fs) {
    // Digits are counted on both sides of the separator together, so with a decimal comma ",5" and
    // "5," both pass while a lone sign or comma does not.
    size_t i = 0, digits = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, ++digits;
    // Only the locale's own separator is accepted: with a decimal comma "1,5" passes, while "1.5"
    // stops at the point and fails at the end.
    if (i < t.size() && t[i] == fs.DecimalSeparator) {
        ++i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, ++digits;
    }
    if (digits == 0) return false;
    // An exponent needs at least one digit: "1e-3" passes, "1e" does not.
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
        size_t exp = 0;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, ++exp;
        if (exp == 0) return false;
    }
    // Anything left over, such as the unit in "12 kg", means the text is no number.
    return i == t.size();
}

// Uses the same list settings as AddFieldItems, so entries written there are split the same way
// here.
DelimitedList item_list(std::u16string_view text) {
    DelimitedList l(u';', DelimitedList::QuotationMark, true);
    l.SetDelimitedText(text);
    return l;
}

}  // namespace

// Chooses by field type how the job's text is cleaned, checked and cut. Clear makes
// write_field_values store NULL. The selection types reach their own branches only with a fixed
// list; without one they take the general branch at the end.
PreparedValue PrepareInsertValue(std::u16string_view value, int type, int options,
                                 std::u16string_view items) {
    PreparedValue p;
    // Bit 8 restricts the value to the entries in `items`.
    const bool fixed = (options & 8) != 0;
    // Keeps the result consistent: a cleared value has empty Stored and Plain, any other has Plain
    // equal to Stored.
    auto finish = [&p] {
        if (p.Clear) p.Stored.clear();
        p.Plain = p.Clear ? std::u16string() : p.Stored;
    };
    if (type == zfld01_Datum || type == zfld12_DLMDate) {
        const std::u16string v = trimmed(NormalizeValue(value));
        p.Clear = v.empty() || v == u"#delete#";
        if (!p.Clear) {
            p.Date = true;
            // Ten characters hold a full date, so "31.12.2024 10:00" becomes "31.12.2024". The
            // pattern is detected on this cut text because str_to_date gets exactly the two
            // together.
            p.Stored = LeftChars(v, 10);
            p.Pattern = DetectDateFormat(p.Stored, SqlDateFormatFor(Locale().System));
        }
    } else if (type == zfld06_GanzZahl || type == zfld07_FliessKomma || type == zfld08_Waehrung) {
        const std::u16string v = trimmed(NormalizeValue(value));
        std::u16string number = without(trimmed(v), u';');
        // SQL expects a decimal point. With a decimal comma "1,5" becomes "1.5"; a text that is no
        // number in the locale's format keeps its commas.
        if (number.find(u',') != std::u16string::npos && is_number(number, Locale().System))
            std::replace(number.begin(), number.end(), u',', u'.');
        p.Clear = v.empty() || v == u"#delete#";
        p.Stored = number;
    } else if ((type == zfld02_Auswahl || type == zfld11_DLM) && fixed) {
        const std::u16string entry = LeftChars(trimmed(NormalizeValue(value)), 255);
        // A text outside the fixed list clears the field instead of raising an error: with the
        // items "red;blue", "green" ends as NULL.
        p.Clear = entry == u"#delete#" || item_list(items).IndexOf(entry) < 0;
        p.Stored = entry;
    } else if (type == zfld03_MehrfachAuswahl && fixed) {
        const DelimitedList list = item_list(items);
        std::u16string joined;
        // Keeps the listed entries in the job's order: with the items "a;b;c", the value "c;x;a"
        // becomes "c;a". The cut to 1024 comes before the split, so the last entry can be
        // shortened and then no longer match.
        for (const auto& e : item_list(LeftChars(trimmed(NormalizeValue(value)), 1024)).Items)
            if (list.IndexOf(e) >= 0) joined += (joined.empty() ? u"" : u";") + e;
        joined = LeftChars(joined, 1024);
        // When no entry is in the list, nothing is left and the field is cleared.
        p.Clear = joined.empty() || joined == u"#delete#";
        p.Stored = joined;
    } else if (type == zfld14_GridColumn) {
        const std::u16string v = LeftChars(trimmed(NormalizeValue(value)), 4096);
        p.Clear = v == u"#delete#";
        // The "#delete#" test sees up to 4096 characters, but no more than 1024 are stored.
        p.Stored = LeftChars(v, 1024);
    } else {
        const std::u16string v = LeftChars(trimmed(SanitizeIdentifier(value)), 255);
        p.Clear = v == u"#delete#";
        // These two types keep 12 characters, the other types of this branch up to 255.
        p.Stored = type == zfld04_NichtDefiniert || type == zfld05_Intervall ? LeftChars(v, 12) : v;
    }
    finish();
    return p;
}

// Writes the four texts together. An empty one is stored as NULL and replaces what was there, so a
// caller must pass every text that is to be kept.
void WriteDocumentTexts(Intake& intake, int64_t gdocid, const std::u16string& fulltext,
                        const std::u16string& tags, const std::u16string& fieldtext,
                        const std::u16string& annotext) {
    auto& con = intake.Con();
    const vksql::Params params = {{"vtx", text_or_null(fulltext)},
                                  {"tags", text_or_null(tags)},
                                  {"field", text_or_null(fieldtext)},
                                  {"anno", text_or_null(annotext)},
                                  {"gdocid", std::to_string(gdocid)}};
    // With sys_doctxt the statement creates or overwrites the document's row, which relies on a
    // unique key on gdocid. Without that table the texts go into sys_doc, whose row has to exist
    // already.
    if (has_table(con, "sys_doctxt"))
        // where the server searches and shows them
        con.execute(
            "insert into sys_doctxt (gdocid, doctxt, doctags, fieldtxt, annotxt)"
            " values (:gdocid, :vtx, :tags, :field, :anno) on duplicate key update"
            " doctxt = values(doctxt), doctags = values(doctags), fieldtxt = values(fieldtxt),"
            " annotxt = values(annotxt)",
            params);
    else
        con.execute(
            "update sys_doc set doctxt = :vtx, doctags = :tags, fieldtxt = :field, annotxt = :anno"
            " where gdocid = :gdocid",
            params);
}

// The archive-link rows (header and data) of a new document that has an
// archive-link id.
void insert_sap_rows(Intake& intake, ImportJob& job, vksql::Connection& con) {
    if (job.SapId.empty()) return;
    const LinkedFile file = linked_file(job);
    const std::u16string& path = file.path;
    const std::u16string& type = file.type;
    // Both rows share these values; tstamp fills the creation and the modification column alike.
    const vksql::Params common = {{"gdocid", job.Gdocid},
                                  {"contrep", u8(job.contrep)},
                                  {"docid", u8(job.SapId)},
                                  {"docprot", u8(job.sdocprot)},
                                  {"tstamp", u8(job.compdatec)}};
    const char* head =
        "insert into sys_sap (gdocid, contrep, docid, compid, docprot, docstatus, tstampc, "
        "tstampm)"
        " values (:gdocid, :contrep, :docid, 'header', :docprot, 'online', :tstamp, "
        ":tstamp)";
    const char* data =
        "insert into sys_sap (gdocid, contrep, docid, compid, docprot, docstatus, tstampc, "
        "tstampm,"
        " content_path, content_type) values (:gdocid, :contrep, :docid, 'data', :docprot, "
        "'online',"
        " :tstamp, :tstamp, :path, :type)";
    // A copy is extended, because the header statement has no placeholders for path and type.
    vksql::Params dataParams = common;
    dataParams.emplace_back("path", u8(path));
    dataParams.emplace_back("type", u8(type));
    // Each insert has its own try block, so a failed header row is logged and the data row is
    // still attempted.
    for (const auto& [sql, params] : {std::pair{head, common}, std::pair{data, dataParams}}) {
        try {
            con.execute(sql, params);
        } catch (const vksql::Error& e) {
            intake.Line(u"Fehler bei InsertSQL (Insert into Sys_SAP): " + Utf8ToUtf16(e.what()));
        }
    }
    // Uses StatStr, so this function has to run before complete_document clears it. The entry is
    // written even after a failed insert above.
    WriteHistory(intake, job, 19, job.StatStr, u"");
}

namespace {

// The job's archive, by its table name (Arcid -1) or its id: its id, name
// and table are taken into the job, and `defname` is the title a document
// "Dokument" gets.  False (said, with the exit code) when there is none: a
// document in no archive would be invisible to everyone.
bool find_archive(Intake& intake, ImportJob& job, std::string& last, std::u16string& defname) {
    // ReadImportJob sets Arcid to -1 when the job gives no usable number, and then the table name
    // decides.
    last = job.Arcid == -1 ? "select arcid, arcname, tblname, defdocname, options from sys_arc "
                             "where tblname = :t"
                           : "select arcid, arcname, tblname, defdocname, options from sys_arc "
                             "where arcid = :a";
    auto arc = intake.Con().execute(last, {{"t", u8(job.Tabelle)}, {"a", job.Arcid}});
    if (arc.rows.empty()) {
        intake.Line(job.Arcid != -1 ? u"Fehler: Das Archiv mit der ArcID " + IntToStr(job.Arcid) +
                                          u" existiert nicht. Es wurde nichts archiviert."
                    : !job.Tabelle.empty()
                        ? u"Fehler: Das Archiv mit dem Tabellennamen <" + job.Tabelle +
                              u"> existiert nicht. Es wurde nichts archiviert."
                        : u"Fehler: Die Jobdatei nennt kein Archiv (Arcid oder Tabelle). Es wurde "
                          u"nichts archiviert.");
        intake.ExitCode = kExitNoArchive;
        return false;
    }
    const auto& r = arc.rows[0];
    // From here on the job carries the archive's own id, name and table, whichever of them the job
    // file named.
    job.Arcid = static_cast<int32_t>(r[0].as_int());
    job.Name = text_of(r[1]);
    job.Tabelle = text_of(r[2]);
    defname = text_of(r[3]);
    // With option bit 2 the archive's name replaces the default title and also becomes a keyword.
    // The keyword has to be added before write_texts collects the lines.
    if (!r[4].is_null() && (r[4].as_int() & 2)) {
        defname = job.Name;
        job.KeywordLines.push_back(job.Name);
    }
    return true;
}

// The document's row in sys_doc with what the job gives of it; its id goes
// into the job.  False (said) when the row could not be written.
bool insert_document_row(Intake& intake, ImportJob& job, const std::u16string& defname,
                         std::string& last) {
    // Columns and values are matched by position, so both lists must grow together. Optional
    // columns are named only when the job has a value, which leaves the others to the table's
    // defaults.
    std::vector<std::string> cols = {"arcid", "userid"};
    std::vector<std::string> vals = {":arcid", ":userid"};
    vksql::Params params = {{"arcid", job.Arcid}, {"userid", job.userid}};
    // The column name doubles as the placeholder: "sha1" yields the column sha1, the value :sha1
    // and a parameter of that name. A column must therefore be added only once.
    auto add = [&](const char* col, vksql::Value v) {
        cols.push_back(col);
        vals.push_back(std::string(":") + col);
        params.emplace_back(col, std::move(v));
    };
    if (!job.Titel.empty()) add("docname", u8(stored_title(job, defname)));
    // The job holds paths with doubled backslashes; as a bound value the path needs them single.
    if (!job.Orginal.empty()) add("docloc", u8(SingleBackslashes(job.Orginal)));
    if (!job.Kopie.empty()) add("extloc", u8(SingleBackslashes(job.Kopie)));
    if (!job.Quelle.empty()) add("oriloc", u8(SingleBackslashes(job.Quelle)));
    if (job.Datum.empty()) {
        // now() has to stand in the SQL as an expression; bound through `add` it would be plain
        // text.
        cols.push_back("docdate");
        vals.push_back("now()");
    } else {
        add("docdate", u8(job.Datum));
    }
    if (!job.FileType.empty()) add("filetype", u8(LeftChars(job.FileType, 15)));
    if (!job.SHA1.empty()) add("sha1", u8(job.SHA1));
    add("modified_userid", job.userid);
    add("pagecount", job.pages);
    std::string sql = "insert into sys_doc (";
    // A comma precedes each entry but the first, in both loops.
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + vksql::quote_ident(cols[i]);
    sql += ") values (";
    for (size_t i = 0; i < vals.size(); ++i) sql += (i ? ", " : "") + vals[i];
    sql += ")";
    last = sql;
    try {
        // The generated key becomes the document id that fields, texts, history and links use.
        job.Gdocid = static_cast<int64_t>(intake.Con().execute(sql, params).insert_id);
    } catch (const vksql::Error& e) {
        intake.Line(u"Fehler: Beim Einfügen in die Archiv tabelle! " + Utf8ToUtf16(e.what()));
        intake.Line(u"Fehler: SQL-Command! " + Utf8ToUtf16(sql));
        // With id 0, checks such as the one in AddFieldItems see that there is no document.
        job.Gdocid = 0;
        return false;
    }
    return true;
}

// The new document's texts: the full text, its keywords, the field values'
// text `fieldtext` and the text of the annotation files it imports.
void write_texts(Intake& intake, ImportJob& job, const AnnotationLayerReader& reader,
                 const std::u16string& fieldtext) {
    const std::u16string fulltext = stored_fulltext(intake, job);
    std::u16string tags;
    // Empty lines are skipped, so "a", "" and "b" give "a" and "b" with one line feed between
    // them.
    for (const auto& l : job.KeywordLines)
        if (!l.empty()) tags += (tags.empty() ? u"" : u"\n") + stored_tag(l);
    // Runs before the test for empty texts, because it imports the annotation files besides
    // returning their text.
    const std::u16string annotext = ImportAnnotationFiles(intake, job, reader).Text;
    if (fulltext.empty() && tags.empty() && fieldtext.empty() && annotext.empty()) return;
    // A database error here costs the document its texts, but the steps after write_texts still
    // run.
    try {
        WriteDocumentTexts(intake, job.Gdocid, fulltext, tags, fieldtext, annotext);
    } catch (const vksql::Error& e) {
        intake.Line(u"Fehler: Beim Einfügen in die Volltext-Tabelle! " + Utf8ToUtf16(e.what()));
    }
}

// What follows the new document's row and values: its state, texts,
// archive-link rows, history, links, task and state-dependent fields.
void complete_document(Intake& intake, ImportJob& job, const AnnotationLayerReader& reader,
                       const std::u16string& fieldtext) {
    // The order matters for StatStr: the archive-link rows and history entry 4 use it, and it is
    // cleared before links, task and state-dependent fields are handled.
    if (!job.Status.empty()) WriteStatus(intake, job, job.Status, job.Arcid);
    write_texts(intake, job, reader, fieldtext);
    insert_sap_rows(intake, job, intake.Con());
    if (!job.StatStr.empty()) WriteHistory(intake, job, 4, job.StatStr, u"");
    WriteHistory(intake, job, 8, job.Name, u"");
    job.StatStr.clear();
    for (const auto& ref : job.Referenz) InsertDocLinks(intake, job, ref, job.Gdocid);
    if (!job.Termin.empty()) InsertTask(intake, job);
    SetStateDependentFields(intake, job);
}

}  // namespace

// True means that the row exists and the completing steps raised no exception; single values can
// still have been refused. False does not prove that no row was written, since the completion can
// fail after the insert.
bool InsertNewDocument(Intake& intake, ImportJob& job, const AnnotationLayerReader& reader) {
    // Starts without state information from earlier use of the job object.
    job.OldState0 = 0;
    job.OldState0Bit0 = false;
    job.StateFieldsDue = false;
    std::u16string fieldtext;
    std::string last;  // the statement a failure names
    bool created = false;
    try {
        std::u16string defname;
        if (!find_archive(intake, job, last, defname) ||
            !insert_document_row(intake, job, defname, last))
            return false;
        // Separates the two outcomes in the handler below: before this point there is no document,
        // after it the row stays.
        created = true;
        if (job.Felder > 0)
            fieldtext = write_field_values(intake, job, PrepareInsertValue,
                                           u"Fehler beim Insert von ", last);
    } catch (const std::exception& e) {
        intake.Line(u"Error in Insertsql: " + Utf8ToUtf16(e.what()));
        intake.Line(u"SQL Befehl: " + Utf8ToUtf16(last));
        // When only the field values failed, the document is still completed. The field text is
        // then empty, because the assignment never took place.
        if (!created) return false;
    }
    try {
        complete_document(intake, job, reader, fieldtext);
        return true;
    } catch (const std::exception& e) {
        intake.Line(u"Allgemeiner Fehler: " + Utf8ToUtf16(e.what()));
        return false;
    }
}

}  // namespace kvq::intake
