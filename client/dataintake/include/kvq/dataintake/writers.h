// The writers both import paths share: history rows, the full text cut to
// what one statement of the database server carries, document links kept
// in step with a list of names, state bits with the index values that
// depend on them, field links, item lists and grid values split into the
// fields that store their columns.  Every value is bound; table and column
// names come from the definition rows only, quoted.  Statements run one by
// one without a transaction: what a failed later step leaves stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvq/dataintake/intake.h"

namespace kvq::intake {

// ---------------------------------------------------------------- history and links

// One history row of the job's document (user 1, local time); the first
// value cut to 249 characters and " {...}" when longer than 255, both
// without surrounding blanks and ";".  Document 0 gets none.
void WriteHistory(Intake& intake, const ImportJob& job, int32_t taskid, std::u16string_view value1,
                  std::u16string_view value2);

// Room left in one statement for the statement itself and its other values.
inline constexpr int64_t kFulltextMargin = 64 * 1024;
// The full text cut at a character boundary so that its UTF-8 form stays
// below the server's max_allowed_packet less kFulltextMargin (`limit` > 0
// stands in for the server's value).
std::u16string trim_vtx_for_mysql(Intake& intake, std::u16string_view text, int64_t limit = 0);

// Link names of a link text: ";" separates, blanks around names go, a ";"
// at the start of a name belongs to it ("A;;B" gives "A" and ";B").
std::vector<std::u16string> SplitDocLinks(std::u16string_view text);
// Adds the links the document lacks, each with its history row 13 (after
// row 4 of StatStr, which is then cleared); DocID becomes the id.  Errors
// pass to the caller.
void InsertDocLinks(Intake& intake, ImportJob& job, std::u16string_view links, int64_t gdocid);
void DeleteDocLinks(Intake& intake, std::u16string_view links, int64_t gdocid);
// The last `count` characters.
std::u16string RightChars(std::u16string_view text, uint16_t count);

// ---------------------------------------------------------------- state bits

// Applies the state text (items "[index:][+|-|#]value", see the program's
// README) to the document's state columns.  An index that is no whole
// number below the number of state columns is an IntakeError.
void WriteStatus(Intake& intake, ImportJob& job, std::u16string_view status, int32_t arcid);
// Stamps the index fields of the state fields whose bits the job set and
// empties those of bits it cleared, in the columns the job changed.
void SetStateDependentFields(Intake& intake, ImportJob& job);

// ---------------------------------------------------------------- index fields

// The links of a linking field follow its value: those of the stored value
// go when it differs, those of the new value are added.
void CreateFieldLink(Intake& intake, ImportJob& job, std::u16string_view field,
                     std::u16string_view value);
// Appends the values the field's item list lacks (one entry for the types 2
// and 11, else the value split at ";").
void AddFieldItems(Intake& intake, ImportJob& job, std::u16string_view field,
                   std::u16string_view value, int32_t type);
// Grid values of the job split into the fields of their columns; the grid
// field itself becomes empty.
void SplitGridFields(Intake& intake, ImportJob& job);

}  // namespace kvq::intake
