// Merging of rights masks: how the rights of several rows make one set.
//
// A rights mask is the set of rights of one rights row, one bit per right, as
// the database keeps it (a SET column read as its number, so at most 64
// rights).
//
// Rules:
// - Rights only add up.  The effective mask of a user or group is the union
//   (bitwise OR) of the masks of every row that applies: the user's own rows
//   and those of each of his groups, archive rows and the document's own rows
//   alike, and the rows of those he stands in for or works for.  No row takes
//   away a right another grants: a user's own row does not replace his
//   groups' rows, nor does a document row replace the archive rows.
// - A row without a mask (NULL) grants nothing; no rows give the empty mask.
// - Every bit is kept, also bits above the named rights.
// - The order of the rows does not matter.
#pragma once

#include <cstdint>
#include <optional>

namespace vkp::rights {

using Mask = std::uint64_t;
// The mask of one row; none for a row without a mask.
using RowMask = std::optional<Mask>;

// `have` with the rights of one more row.
constexpr Mask merge(Mask have, RowMask row) { return row ? have | *row : have; }

// The effective mask of `rows` (any range of RowMask or Mask).
template <typename Rows>
constexpr Mask merge_all(const Rows& rows) {
    Mask have = 0;
    for (const auto& row : rows) have = merge(have, RowMask(row));
    return have;
}

}  // namespace vkp::rights
