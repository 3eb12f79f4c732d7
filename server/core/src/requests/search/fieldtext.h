// A document's field text (`fieldtxt`, every index value of the document,
// one piece a line) as a user may see it: made of the fields he may read in
// the document's archive only.
//
// Rules:
// - the fields of an archive are those with an access entry there; a user
//   reads one there when an entry that applies to him grants read (user
//   entries of the users, group entries of their groups, the default entry
//   of user and group 0 for users without a group: `groups` is [0] then);
// - where he reads every field of the archive, the stored text is his to
//   see as it is; elsewhere it is made again from the index rows of the
//   document as the save makes it (tables in the profile's order, their
//   columns in table order, a date as dd.mm.yyyy, any other value split at
//   ";", every piece once, joined by line feeds), with the columns of the
//   fields he reads there only;
// - reading costs one statement for the rights of the archives asked and,
//   only for documents of archives he does not read whole, one per index
//   table and thousand documents.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "worker/requests.h"

namespace kvq {

struct FieldTextRights {
    // archive -> the fields with an entry there / those he reads there
    std::map<long, std::set<std::string>> fields, readable;

    // He reads every field of the archive.
    bool whole(long arcid) const;
};

// The field rights of `users` (and their `groups`) in `archives`.
FieldTextRights read_field_text_rights(py::handle db, const std::set<long>& archives,
                                       py::handle users, py::handle groups);

// The field texts of `docs` (document -> its archive) of archives he does not
// read whole, made of the fields he reads there (see above); a document
// without index rows gets the empty text.
std::map<long, py::object> readable_field_texts(py::handle db, py::handle prof,
                                                const std::map<long, long>& docs,
                                                const FieldTextRights& rights);

}  // namespace kvq
