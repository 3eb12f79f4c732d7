// A job file becomes a document: the new-document insert with its index
// values, texts, annotation files, SAP records, history and links, and the
// hand-over to users and groups as a resubmission.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kvq/dataintake/intake.h"

namespace kvq::intake {

// What the import reads of one annotation file (the page's vector layer):
// the texts of its objects in order.  Throws when the bytes are no layer.
// The layer format is not readable here yet: the default lists no object,
// so rows are stored byte for byte and the annotation text stays empty.
using AnnotationLayerReader = std::function<std::vector<std::u16string>(const std::string& bytes)>;
AnnotationLayerReader DefaultAnnotationLayerReader();

struct AnnotationResult {
    std::u16string Text;  // the objects' texts, CR LF between them
};

// Stores the page annotation files beside the new document (".iev", named
// after the document's copy, else after its file in the other archive
// area) as layer-0 rows of sys_annotations.
AnnotationResult ImportAnnotationFiles(
    Intake& intake, ImportJob& job,
    const AnnotationLayerReader& reader = DefaultAnnotationLayerReader());

// Hands the job's document over as a resubmission to the users and groups
// of `Bearbeiter`; sets exit codes 6, 7 and 12 itself.
void InsertTask(Intake& intake, ImportJob& job);

// The job as a new document; false when it did not run to its end (the
// main routine then sets exit code 9).
bool InsertNewDocument(Intake& intake, ImportJob& job,
                       const AnnotationLayerReader& reader = DefaultAnnotationLayerReader());

// Applies the job to the existing document DocID ("archive.document");
// false when it refused the job or stopped on an error (the main routine
// then sets exit code 8).  A DocID whose parts are no whole numbers is an
// IntakeError.
bool UpdateSQL(Intake& intake, ImportJob& job);

// One prepared index value of the new-document insert.
struct PreparedValue {
    bool Clear = false;      // stored as NULL
    bool Date = false;       // stored as str_to_date(Stored, Pattern)
    std::u16string Stored;   // the value (the date text for a date field)
    std::u16string Pattern;  // of a date field
    std::u16string Plain;    // the plain value: empty when cleared
};
// The preparation table of the insert for a field of `type` and `options`
// with the item list `items`.
PreparedValue PrepareInsertValue(std::u16string_view value, int type, int options,
                                 std::u16string_view items);

// The update's preparation: the value cleaned as an identifier first.
PreparedValue PrepareUpdateValue(std::u16string_view value, int type, int options,
                                 std::u16string_view items);

// Texts of a document where the server reads them: its sys_doctxt row
// (inserted when missing) when that table exists, else the four columns of
// sys_doc.  Empty texts are stored as NULL.
void WriteDocumentTexts(Intake& intake, int64_t gdocid, const std::u16string& fulltext,
                        const std::u16string& tags, const std::u16string& fieldtext,
                        const std::u16string& annotext);

}  // namespace kvq::intake
