// Rights a user holds through another user: those of the schedulers of a
// resubmission he works on (read_resubright), and those granted to him on a
// document by another user (read_docrights).  Schema 36 only.
//
// Rules:
// - read_resubright merges the document rights of every scheduler of the
//   user's open resubmissions of the document into one rights object (empty
//   when the schedulers hold none; none without a resubmission).
// - read_docrights lists one entry per grant that grants something, to the
//   user or, given a source user, from him.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Adds read_resubright and read_docrights to the profile class.
    void add_grant_methods(vk::ClassBuilder & con_class);

}  // namespace )
