// Archive and document rights of a user or a group (read_rights).
//
// Rules:
// - The rows that count for a user are his own and those of his groups (a
//   user without groups counts as a member of group 0); for a group, the
//   group's rows; without either, all rows.  No statement serves a user and
//   a group at once.
// - Document rows are added to the archive rows of the document's archive;
//   rows granted to somebody else never widen a user's rights.  A row
//   without rights, or with none set, grants nothing and gives no entry.
// - Unless single entries are asked for, the entries merge into one
//   effective entry (rightsmask.h states how masks merge).
#pragma once

// read_rights itself is a row of vkproc/calls.h.
#include "vkproc/calls.h"
