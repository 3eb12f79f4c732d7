// The level words of a document load, shared by the loaders of both table
// layouts.
#pragma once

#include <initializer_list>
#include <utility>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    enum Level {
        L_BASE,
        L_PATHS,
        L_FIELDS,
        L_TEXT,
        L_FTX,
        L_LINKS,
        L_IEV,
        L_HISTORY,
        L_SVN,
        L_SAP,
        L_WORKFLOW,
        L_COMMENTARY,
        L_NO_ITEMS,
        kLevelCount
    };

    // The words a level holds: for a list its elements, for a text every word
    // it contains anywhere; each tested once.
    unsigned level_bits(py::handle level);

    // Attributes of a record from the columns of a row, by position; an empty
    // column keeps the record's own default.
    void fill(py::handle obj, py::handle row,
              std::initializer_list<std::pair<const char*, long>> map);

    // gdocid is written once; a loader that is told to load another document
    // resets it through the property first.
    void replace_gdocid(py::handle doc, py::handle id);

    // The connection and database link of a load: those of the document's
    // profile, or of the main profile, which the document then names.
    std::pair<py::object, py::object> profile_link(py::handle self, py::handle doc);

    // The loader of the old per-archive layout.
    py::object load35(py::object self, py::object doc, py::object gdocid, py::object level,
                      py::object logid);

    // The levels a load reads when none are given (the method's default).
    py::list default_levels();
}  // namespace )
