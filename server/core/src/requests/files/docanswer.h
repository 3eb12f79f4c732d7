// The respDoc answer of a document loaded at "base" and "paths", written
// from the values the load would give (see vk::proc::answer_values) instead
// of through a document object: the same bytes the object path writes.
//
// Rules:
// - the members are written in the order of a new document's members; each
//   member not among `values` keeps what a new document holds;
// - a value of a kind the row writer does not know (or text that is not
//   UTF-8) gives no answer: the caller takes the object path;
// - index fields are written from their definitions, those of kept
//   definitions once per process and then reused.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct RowDoc {
        py::dict values;  // by the document's stored member names
        // The index fields that travel, as (key, field) in their order.
        std::vector<std::pair<py::object, py::object>> fields;
        bool kept = false;  // the fields are kept definitions that never change
    };

    // The names among `values` that the writer takes: gdocid, arcid and
    // encoding as they are stored ("_VelkornBaseObject__gdocid", ...), the
    // others by their names.
    // The document's part of an answer (its data member from the type on, up
    // to its end tag), or none where the object path must write it.  `m` the
    // server module (its create_xml_request).
    std::optional<std::string> row_document(py::handle m, const RowDoc& doc);

    // The bytes create_xml_request writes for `a` with the document
    // `written` (see row_document) as its data, its other members as given;
    // None where the document's place cannot be told apart.
    py::object answer_with(py::handle m, Answer a, const std::string& written);

    // Whether `text` as a member of an answer leaves the document's place
    // to be told apart (see answer_with).
    bool leaves_place(std::string_view text);

    // The reqDoc answer's bytes for request `gdocid`, or None.
    py::object row_answer(py::handle m, py::handle gdocid, const RowDoc& doc);

}  // namespace )
