// Values of the SQL layer: how a column value reads in Python and how a
// Python parameter is bound.
//
// Reading: NULL is None; integers are int (unsigned ones too); DECIMAL is
// decimal.Decimal; text is str, decoded in the connection's character set
// (utf8* strictly, any other through Python's codec of that name with
// replacement characters, "latin1" meaning cp1252 as the server means it);
// binary is bytes; DATE, DATETIME are date, datetime; TIME is a signed
// timedelta; a SET reads as the set of its member names.
//
// Binding: None is NULL; bool is tested before int; an int beyond the signed
// 64-bit range is bound unsigned; str is encoded in the connection's
// character set (with replacement outside UTF-8); bytes, bytearray and
// memoryview are binary; datetime is tested before date (it is one);
// time and timedelta are TIME; Decimal keeps its digits; a set, list or
// tuple of texts is a SET value joined with ",".  Anything else is a
// TypeError naming its type.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vksql/sql.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The Python codec of a connection's character set.
    struct Codec {
        std::string name = "utf-8";
        bool utf8 = true;
    };
    Codec codec_of(const std::string& charset);

    // Binds the datetime C API and decimal.Decimal; called once before any
    // conversion.
    void init_sql_values();

    py::object to_py(const vksql::Value& v, const Codec& codec);
    vksql::Value from_py(py::handle h, const Codec& codec);

    // The parameters of one execution from a map of names to values (None:
    // no parameters).  A key is a text, else the `name` of a column, else
    // its text form.
    vksql::Params to_params(py::handle params, const Codec& codec);

}  // namespace )
