// Shared helpers of the workflow processing class: the resubmission
// operations in workflow.cpp and resub_flow.cpp use them alike.
#pragma once

#include <functional>
#include <string>

#include "vk/log.h"
#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    namespace wf {

    inline constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";
    // option bits
    inline constexpr long kJE = 1;          // every member finishes on his own row
    inline constexpr long kBack = 2;        // back to where it came from when done
    inline constexpr long kQuestion = 128;  // a check-back question
    inline constexpr long kSubscription = 256;
    // status bits
    inline constexpr long kInProgress = 2;
    inline constexpr long kDone = 4;
    inline constexpr long kCheckBack = 8;   // the row's user waits for an answer
    inline constexpr long kForwarded = 16;  // the row's user waits for a forward's return

    py::module_ docmod();
    py::object code(const char* name);
    vk::Logger logger(py::handle self);
    bool exact(py::handle v, const char* cls);
    bool instance_of(py::handle v, const char* cls);
    bool resub_object(py::handle d);
    bool equals(py::handle a, long b);
    bool old_schema(py::handle v);
    long long as_ll(py::handle v);
    bool empty_ref(py::handle v);

    // Profile object and connection of a profile name (none or empty: main).
    struct Target {
        py::object prof, db;
    };
    Target choose(py::handle self, py::handle profile);

    py::object timer_table(py::handle prof);
    // One multi-row INSERT of `rows` (maps of the same columns) into the bound table.
    py::object insert_rows(py::handle db, py::handle table, const py::list& rows);
    py::object seconds_text(py::object when);
    void after_first_write(py::handle self, py::handle db);

    struct Failure {
        const char* operational;  // log text of an operational database error
        const char* other;        // log text of any other failure
        const char* code;         // error code of both, unless the link was lost
    };
    enum class Outcome { Committed, Operational, Other };
    Outcome in_transaction(py::handle self, py::handle db, py::handle doc, const Failure& f,
                           const std::function<void()>& writes);

    }  // namespace wf

    // Adds completion, forwarding, copy and retraction to the class being built.
    void add_resub_flow(vk::ClassBuilder & b);
    // Adds the workflow definitions, holiday substitutes, naming rules and
    // document classes.
    void add_workflow_definitions(vk::ClassBuilder & b);

}  // namespace )
