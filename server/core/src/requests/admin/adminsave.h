// The administration save (`reqSaveAdmin`): one request carries the users,
// groups, archives, index fields, state fields and lifecycle rules that the
// administration client changed.  The frame (adminsave.cpp) checks the
// administrator flag, walks the objects and hands each to the steps of its
// kind; the steps share the request's state in `AdminSave`.
//
// Adding a kind of object: write its steps as `void save_<kind>(AdminSave&,
// py::handle elem)` in a file of its own and name it in the kind table of
// adminsave.cpp.
//
// Rules of every step:
// - a failed statement that the step handles is reported through `failed`
//   (logged with its trace, its translated text appended to `error`); the
//   step then goes on as its rules say; anything else ends the request;
// - values reach SQL only as bound parameters; table and column names only
//   from the server's own definitions, through `quoted`;
// - new ids are allocated while the profile's administration lock is held
//   (the frame holds it from the first read until the answer is sent), so
//   two saves of one profile never take the same id;
// - a history entry is written only after the statement it describes;
// - the rows of one user, of one group and of each of an archive's record,
//   rights and assignments are written in a transaction of their own
//   (`own_transaction`): a step that reported a failure keeps none of them.
//   Steps that change a table's definition (fields, states) and the rules
//   that go with them cannot be taken back by the database; they change the
//   definition first and write the rows that describe it after.  An index
//   field's type change: the column first (a refusal leaves the row as it
//   is), then its definition row, lifecycle rows and history in one
//   transaction; when that fails the column is put back to the old type;
// - ids that the client sends (of users, groups, archives, fields, state
//   fields and of the entries of an archive's rights) are whole
//   numbers or texts of ASCII digits only; anything else refuses the save
//   before anything is written.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "worker/requests.h"
#include "worker/bind.h"
#include "vk/history_tasks.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    struct AdminSave : Job {
        AdminSave(py::object s, py::handle module);
        py::object con;              // the profile object of the request's profile
        py::dict guids;              // temporary id → what the client learns (insertion order)
        py::dict repos;              // replaced repository id → stored id
        py::list error;              // translated texts of handled failures
        py::list recalc_arcids;      // archives whose retention dates need recalculating
        py::list changed_dlmfields;  // lifecycle rules to recalculate for
        py::list saved_arcids;       // final ids of the archive rows this request wrote
        py::object requester;        // the requesting user's id

        // A handled failure: "%s %s" (thread, text) with the trace at error
        // level, the text appended to `error`.
        void failed(const py::error_already_set& e, py::object text);
        // The same without a failing statement (logged at error level).
        void refused(py::object text);
        // First row of a statement (none when it yields no row).
        py::object first(const std::string& sql, const py::dict& p) const;
        // One entry of the administration history (document 0, the requester).
        void history(vk::Task task, py::object v1, py::object v2 = py::str(""),
                     py::object v3 = py::str("")) const;
    };

    // Runs `step(a, elem)` in a transaction of its own: committed when the
    // step reported no failure and every statement went through, otherwise
    // rolled back, with a text in `error` when the step had reported none.
    // True when the step's rows are stored.
    bool own_transaction(AdminSave & a, py::handle elem, void (*step)(AdminSave&, py::handle));

    // Names of the set bits of `value` in the ordered name table `table`
    // (FLAGS, FLAGS_GROUP, ...), joined by ","; a key 0 is always named.
    py::object flag_names(py::handle table, py::handle value);
    // RESOLVE_ROLE's name of a role value, else its decimal text.
    py::object role_text(py::handle role);
    // A stored row for comparison: floats truncated to integers, then NULL as 0.
    py::list normalised(py::handle row);

    // Passwords: the stored form of a password that the client sends in the
    // scrambled transfer form (a salted hash of the clear text, made with the
    // GIL released).  Raises ValueError when it cannot be unscrambled or is
    // empty once unscrambled; `clear` receives the clear text.
    py::object stored_password(py::handle prof, py::handle scrambled, py::object & clear);
    // The client account's password follows a change of its user's password:
    // the profile object's `kvqpass`, and in the profile file (when it exists
    // and has a section "client") the key "kvqpass", rewritten through a
    // temporary file in the same folder renamed over it, under one lock per
    // profile file.
    void update_client_account(const Handler& h, py::handle prof, py::handle clear);

    // Steps of each kind of administration object.
    void save_user(AdminSave & a, py::handle elem);
    void save_group(AdminSave & a, py::handle elem);
    void save_addfield(AdminSave & a, py::handle elem);
    // The search procedures of the index fields (sp_search_fields) follow
    // the definitions a save wrote; run outside any transaction (each of its
    // statements commits).  A failure is logged: the search then builds its
    // statements as text, with the same answers.
    void refresh_search_fields(AdminSave & a);
    void save_archive(AdminSave & a, py::handle elem);
    void save_statefield(AdminSave & a, py::handle elem);
    void save_rule(AdminSave & a, py::handle elem);  // a lifecycle rule

    // The priority after the highest in the lifecycle table (1 when it has
    // none above 0); none when the query failed, which is reported through
    // `failed`.
    py::object next_lifecycle_prio(AdminSave & a);

    // The integer that "%i" makes of `v` (a float truncated; a text or none
    // raises TypeError, which ends the request).
    py::object pct_int(py::handle v);

    // Index fields (also the worker methods get_max_addfieldid and
    // create_new_addfield): the next free field id, from the columns of the
    // profile's index tables and the highest stored id (a failed query adds
    // its text to `error`); and a field's column in the first index table
    // with room (a further table when none has), its definition row, its
    // `indextableid` — call with `altertablelock` held.  Returns `error` with
    // one text per handled failure.  A field's id names its column
    // (add_<id>), which the search procedures know by at most nine digits:
    // when the next id would pass kMaxFieldId, max_addfield_id adds its
    // refusal to `error` and returns 0 (no field id).
    inline constexpr long long kMaxFieldId = 999999999;
    long long max_addfield_id(const Handler& h, py::handle con, py::list error);
    // A new column for the field `elem` (in an index table with room, or a
    // new one), then its definition row's table (`with_definition`; a new
    // field's save writes the row itself, after the column).
    py::list create_addfield_column(const Handler& h, py::handle elem, py::handle con,
                                    py::list error, bool with_definition = true);
    // Tells the other server processes that the columns of `profile`'s index
    // tables or state columns changed (after the change; nothing in a
    // server of one process).
    void columns_changed(py::handle profile);
    // The profile's description of sys_doc read afresh, through a metadata
    // of its own.
    void rebind_documents(py::handle con);

}  // namespace )
