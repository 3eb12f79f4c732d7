// Small text and row helpers the import steps share (not part of the
// library's interface).
#pragma once

#include <string>
#include <string_view>

#include "kvq/dataintake/import.h"
#include "kvq/dataintake/job.h"
#include "kvq/dataintake/writers.h"
#include "kvq/text.h"
#include "vksql/sql.h"

namespace kvq::intake::detail {

inline std::string u8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Without blanks and control characters at both ends.
inline std::u16string trimmed(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return std::u16string(s.substr(b, e - b));
}

inline std::u16string without(std::u16string_view s, char16_t c) {
    std::u16string r;
    for (char16_t x : s)
        if (x != c) r += x;
    return r;
}

// A tag line as it is stored: the job reading's doubled backslashes made
// single again, blanks at both ends and every ";" (the separator of the
// tag lists other programs write) removed.  The value is bound, so nothing
// is escaped.
inline std::u16string stored_tag(std::u16string_view line) {
    return without(trimmed(SingleBackslashes(line)), u';');
}

// The document's title as stored from the job's Titel: the archive's
// default title `defname` for the generic "Dokument"/"Document" (where the
// archive has one), else the Titel without ";" and blanks at both ends.
inline std::u16string stored_title(const ImportJob& job, const std::u16string& defname) {
    return (job.Titel == u"Dokument" || job.Titel == u"Document") && !defname.empty()
               ? defname
               : trimmed(without(job.Titel, u';'));
}

// The job's full text as stored: its lines with single backslashes, CR LF
// after each, cut to what the server takes; empty when the job has none.
inline std::u16string stored_fulltext(Intake& intake, const ImportJob& job) {
    if (job.Volltext.empty()) return std::u16string();
    std::u16string all;
    for (const auto& l : job.FulltextLines) all += SingleBackslashes(l) + u"\r\n";
    return trim_vtx_for_mysql(intake, all);
}

// A value the job leaves empty is no value: NULL, else the text.
inline vksql::Value text_or_null(std::u16string_view s) {
    return s.empty() ? vksql::Value() : vksql::Value(u8(s));
}

// The stored file of a document with an archive-link id (its source, else
// its original) and the content type that the archive link names for it.
struct LinkedFile {
    std::u16string path;
    std::u16string type;  // empty unless TIFF or PDF
};
inline LinkedFile linked_file(const ImportJob& job) {
    LinkedFile f{SingleBackslashes(job.Quelle.empty() ? job.Orginal : job.Quelle), u""};
    const std::u16string tail = LowerCase(RightChars(f.path, 3));
    if (tail == u"tif") f.type = u"image/tiff";
    if (tail == u"pdf") f.type = u"application/pdf";
    return f;
}

// The error for a text that should have been a whole number.
IntakeError not_an_integer(std::u16string_view text);

// The job's DocID ("archive.document") split at its first "." into Arcid
// and Gdocid; parts that are no whole numbers are an IntakeError.
void split_doc_id(ImportJob& job);

// Writes `value` (an SQL expression over `params`, which name :gdocid) into
// one column of a sys_docidx_N table: an update of the document's row, an
// insert while it has none.  `last` follows the statement being run.
void write_index_column(vksql::Connection& con, const std::string& table, const std::string& column,
                        const std::string& value, const vksql::Params& params, int64_t gdocid,
                        std::string& last);

// A column value as text: numbers in decimal, dates "yyyy-mm-dd", NULL empty.
std::u16string text_of(const vksql::Value& v);

// Whether the connection's database has the table.
bool has_table(vksql::Connection& con, const char* name);

// The job's index values written into their index tables (the grid fields
// split first), each prepared by `prepare`, with field links and item
// lists; a failed write names the field after `failure` ("Fehler beim
// Insert von ").  Returns the field text (the plain values, CR LF between).
using Preparer = PreparedValue (*)(std::u16string_view, int, int, std::u16string_view);
std::u16string write_field_values(Intake& intake, ImportJob& job, Preparer prepare,
                                  std::u16string_view failure, std::string& last);

}  // namespace kvq::intake::detail
