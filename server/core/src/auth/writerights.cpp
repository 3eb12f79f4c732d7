// The rule of writerights.h over the worker's rights checks.
#include "auth/writerights.h"

#include "vk/pyutil.h"

namespace kvq {

namespace {

bool flag(py::handle rights, const char* name) {
    return !rights.is_none() && vk::truthy(py::getattr(rights, name, py::none()));
}

}  // namespace

bool allows(py::handle rights, Change change) {
    switch (change) {
        case Change::Modify: return flag(rights, "modify");
        case Change::Fill: return flag(rights, "modify") || flag(rights, "write");
        case Change::Annotate: return flag(rights, "awrite") || flag(rights, "amodify");
        case Change::Delete: return flag(rights, "delete");
        case Change::Move: return flag(rights, "move");
    }
    return false;
}

bool may_change(const Handler& h, py::handle gdocid, Change change) {
    if (gdocid.is_none()) return false;
    return allows(h.self.attr("check_docrights")(py::arg("gdocid") = gdocid), change);
}

bool may_set_value(py::handle rights, bool stored_empty) {
    return allows(rights, stored_empty ? Change::Fill : Change::Modify);
}

bool may_import(const Handler& h, py::handle arcid) {
    return !arcid.is_none() && arc_right(h, arcid, "docimport");
}

bool may_move_from(const Handler& h, py::handle arcid) {
    return !arcid.is_none() && arc_right(h, arcid, "move");
}

}  // namespace kvq
