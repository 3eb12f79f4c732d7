// Conversions and look-ups that handlers and processing code of every module
// need: Python's int(), classes of the object model, translated messages with
// their values, and client text made safe for a log line.
#pragma once

#include <pybind11/pybind11.h>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // int(v) as Python does it (an exact int is itself); its errors propagate.
    py::object to_int(py::handle v);
    // The same, but None raises ValueError(if_none): a reader's missing text
    // where its format puts a number.
    py::object to_int(py::handle v, const char* if_none);
    // The same, None for None and where int() fails with an ordinary error (a
    // client's text that is no number).
    py::object int_or_none(py::handle v);
    // A whole number: an int (also a subclass) is itself, an integer-like
    // object (`__index__`) its index, a text its decimal value (ValueError
    // when it is none); anything else, a float too, raises TypeError(refusal).
    // `Digits::ascii` takes a text only when it is nothing but ASCII digits,
    // at most 18 of them (no sign, blank, line end, underscore or digit of
    // another script, all of which int() accepts), else ValueError(refusal):
    // for ids that become part of a name.
    enum class Digits { python, ascii };
    py::object whole_number(py::handle v, const char* refusal, Digits text = Digits::python);

    // A class (or other name) of velkorn_doc, looked up at the moment of the
    // call, as `velkorn_doc.<name>`.
    py::object doc_class(const char* name);
    py::object doc_class(py::handle name);

    // _(fmt), the translated text alone (not formatted: a "%" in it stays).
    py::str trf(const char* fmt);
    // _(fmt) % args.
    py::str trf(const char* fmt, py::tuple args);
    // _(fmt) % (arg,): one value, also when it is a tuple itself.
    py::str trf_one(const char* fmt, py::handle arg);

    // Client text for a log line: str(text) with control characters escaped and
    // a long text cut (see log_value in logtext.h); None stays None.  A text
    // that a debug line shows whole (a search condition) is given Cut::no.
    enum class Cut { yes, no };
    py::object log_text(py::handle text, Cut cut = Cut::yes);

}  // namespace )
