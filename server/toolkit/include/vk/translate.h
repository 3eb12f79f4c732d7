// The translation function "_" lives in the builtins; it is installed by the
// hosting process at start-up and may be replaced at any time, so it is
// looked up on every call.
#pragma once

#include <pybind11/pybind11.h>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // _(text): the installed translation of `text`; the text itself when no
    // translation function is installed.
    py::object tr(py::handle text);
    py::object tr(const char* text);

    // The translation of one constant text, for a line written on every
    // request: kept while the installed "_" is the object it came from
    // (kvqTranslate installs its function anew when its language changes,
    // and any other function put in its place is another object), else
    // asked again.  GIL held.
    class Translated {
    public:
        explicit Translated(const char* text) : text_(text) {}
        const char* text() const { return text_; }
        py::object get() const;

    private:
        const char* text_;
        mutable py::object fn_, result_;  // the "_" asked last, and its answer
    };

}  // namespace )
