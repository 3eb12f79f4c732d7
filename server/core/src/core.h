// Building blocks of kvqServerCore shared by the module and its C++ tests.
// Each builder creates one class in module `m`; names the classes need at
// run time (xml_to_object, create_xml_request, kvqReq, VelkornLoginThread,
// the processing classes) are looked up in `m` when they are used.
#pragma once

#include <pybind11/pybind11.h>

#include <set>
#include <unordered_set>
#include <string>

#include "vk/module.h"
#include "vk/values.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct RowAnswers;  // requests/files/docanswer.cpp

    // What later calls of the module read or change (see vk/module.h); GIL held.
    struct State {
        // per-process: warnings this process logged once
        std::set<std::string> plain_bind_warned;  // domains warned about once (first_plain_bind)
        // per-process: searches this process logged once
        std::unordered_set<Py_hash_t>
            broken_searches_logged;  // stored searches logged once (by hash)
        py::handle search_cls;       // velkorn_doc.VelkornSearch, looked up at the first search
        py::handle job_queue_type;   // JobQueue (worker/jobqueue.h), made with the module
        py::handle outcome_unknown_type;  // OutcomeUnknown (worker/atomic.h), made with the module
        RowAnswers* row_answers = nullptr;  // reqDoc's row writer: made at its first answer, kept
        // Expiry recalculations queued by answers without a session and not
        // run yet (GIL held).
        // per-process: it bounds this process's own job queue.
        long deferred_expiry = 0;
    };
    inline State& mod() { return vk::module_state<State>(); }

    py::object init_connector(py::module_ m);
    py::object init_worker(py::module_ m);
    py::object init_queuecheck(py::module_ m);
    py::object init_dlmcheck(py::module_ m);
    // The answer text of reqQueueCount for the queue counts of a profile
    // ("name: count" in name order, joined by ";").
    std::string queue_count_text(py::handle counts);
    void init_helpers(py::module_ m);
    void init_line_writer(py::module_ m);  // use_line_writer (logging/linesink.cpp)  // MyFile,
                                           // kvq_tempdir, repl_percent, repl_backslash

    // A new connection of `engine` that commits every statement by itself.
    py::object open_autocommit(py::handle engine);
    // "<Class 0x...>" of a connection for log lines (never its URL).
    py::object conn_text(py::handle c);

    // The file name made from a name (a document's name or title, a user's
    // input, a stored value): velkorn_doc.parse_filename, the one rule for
    // every file, attachment and header file name the server makes.
    // `room` bytes are left for what the caller appends to it.
    py::str file_name_of(py::handle name, std::size_t room = 0);
    // The same followed by `suffix`, a text the server made (".tif", a time
    // and ".job"): the name is cut to leave room for it.
    py::str file_name_of(py::handle name, const py::str& suffix);

    // Client text for a log line (vk/values.h).
    using vk::log_text;

    // Steps of the module set-up after the imports: socket types, helpers and
    // the thread classes, in the module's order.
    void init_core(py::module_ m);

}  // namespace )
