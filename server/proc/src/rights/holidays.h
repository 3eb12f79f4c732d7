// Holiday substitutes: who a user stands in for over a period.
//
// Rules:
// - An absence counts when it overlaps the period and lasts at least to its
//   end.  The old schemas (version 3, 35, "3.0") keep absences in
//   sys_holyday, schema 36 in sys_holiday.
// - get_holidaylist lists the user first (as given: object or id), then
//   everyone he stands in for, depth first: each user found is followed at
//   once by those for whom he in turn stands in.  Without a period the day
//   of the call is taken.
// - Only users read_user finds are listed and followed; a user already
//   listed is neither listed again nor followed, so a cycle of substitutes
//   ends.
#pragma once

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Adds get_holidaylist and _add_holidayuser to the profile class.
    void add_holiday_methods(vk::ClassBuilder & con_class);

}  // namespace )
