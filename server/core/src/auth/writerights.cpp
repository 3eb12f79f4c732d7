// The rule of writerights.h over the worker's rights checks.
#include "auth/writerights.h"

#include "vk/pyutil.h"

namespace kvq {

namespace {

// A flag of `rights` (none, or an object without it: false).
bool flag(py::handle rights, vk::view::RightFlag right) {
    // The none test comes first, so a missing row ends as false before any right is read from it.
    return !rights.is_none() && (vk::rights(rights, vk::or_none).*right)();
}

}  // namespace

bool allows(py::handle rights, Change change) {
    switch (change) {
        case Change::Modify: return flag(rights, &vk::view::Rights::may_modify);
        // Either right is enough: whoever may modify may also fill a value that is not stored yet.
        case Change::Fill:
            return flag(rights, &vk::view::Rights::may_modify) ||
                   flag(rights, &vk::view::Rights::may_write);
        case Change::Annotate:
            return flag(rights, &vk::view::Rights::awrite) ||
                   flag(rights, &vk::view::Rights::amodify);
        case Change::Delete: return flag(rights, &vk::view::Rights::may_delete);
        case Change::Move: return flag(rights, &vk::view::Rights::move);
    }
    // Reached only by a value outside the enumerators, which is refused.
    return false;
}

bool may_change(const Handler& h, py::handle gdocid, Change change) {
    // Without a document id there is nothing to ask check_docrights about, so the answer is no.
    if (gdocid.is_none()) return false;
    return allows(h.self.attr("check_docrights")(py::arg("gdocid") = gdocid), change);
}

bool may_set_value(py::handle rights, bool stored_empty) {
    // With the write right alone, an empty stored value may be set and a filled one may not.
    return allows(rights, stored_empty ? Change::Fill : Change::Modify);
}

bool may_import(const Handler& h, py::handle arcid) {
    // The target archive alone is asked here; the source is may_move_from's part of a move.
    return !arcid.is_none() && arc_right(h, arcid, &vk::view::Rights::docimport);
}

bool may_move_from(const Handler& h, py::handle arcid) {
    return !arcid.is_none() && arc_right(h, arcid, &vk::view::Rights::move);
}

}  // namespace kvq
