// velkorn_history: the message templates of the history codes (the tasks of
// vk/history_tasks.h).
//
// A history record stores only its code and up to three values; the text
// shown for it is the template of its code filled with the values.  Every
// template is passed through the module's identity function "_" while the
// table is built, so that message extraction finds it while the table keeps
// the German source text; translation happens only when a history is shown.
// Codes from 900 upwards are added at run time by the profiles, into this
// same dictionary.

#include <pybind11/pybind11.h>

#include <iterator>

#include "vk/history_tasks.h"
#include "vk/module.h"
#include "vk/pyclass.h"

namespace py = pybind11;

VK_MODULE(velkorn_history, m) {
    m.def(
        "_", [](py::object x) { return x; }, py::arg("x"),
        "Markiert einen Text für die Übersetzung und gibt ihn unverändert zurück.");

    // Looked up among the module's names for every text, as the table is
    // built: whatever "_" the module holds marks the texts.
    auto mark = [&m](const char* text) -> py::object { return m.attr("_")(py::str(text)); };
    m.attr("dummy1") = mark("leer");

    constexpr Py_ssize_t n = static_cast<Py_ssize_t>(std::size(vk::kTaskTemplates));
    py::dict table = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(n));
    if (!table) throw py::error_already_set();
    for (const auto& t : vk::kTaskTemplates) table[py::int_(t.code)] = mark(t.text);
    m.attr("HISTORY_MAP") = table;
}
