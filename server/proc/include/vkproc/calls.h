// The server core's typed calls into the processing module (velkorn_proc),
// one row each: the one place of a call.  From its row come
// - the declaration of the C++ function `vkp::<name>` (below), which is also
//   the body of the Python method: its definition is in the file named above
//   the row's group, and a definition that does not match the row fails the
//   link;
// - the Python method `<method>` on its owner's class with the row's
//   parameters and defaults (`define_calls`, server/proc/src/api.cpp);
// - its entry in the table core reads (`vk::proc::Api`, filled in api.cpp);
// - the typed call `vk::proc::<name>(proc, ...)` of vkproc/api.h.
//
// X(name, "method", owner, returns, absent, params...)
//   owner    the class that holds the method (vk::proc::Owner)
//   returns  what vkp::<name> returns
//   absent   what a stand-in without the method answers: `raises`
//            (AttributeError) or `none`
//   params   the method's parameters after self, in its order, each
//            (kind, name, "python name", default):
//     pos   by position, given by every caller; no default
//     posd  by position, given by every caller; Python callers may leave it
//           to the method's default
//     opt   by position where given, each after the one before; else the
//           default
//     kw    by keyword: a member of the call's struct (`{.logid = h.name}`),
//           the default where not given
//   Positional ones come first, `pos` before `posd` and `opt`.  A default is
//   spelt in api.cpp's scope (`none`, `empty` for "", `false`, a number, a
//   function of the module); `_` where there is none.
//
// Adding a call: its row here (in its owner's group), its function in the
// file of its concern; nothing else.  A typed call then exists for core and
// the Python method for everyone.
#pragma once

#include <pybind11/pybind11.h>

// clang-format off
#define VK_PROC_CALLS(X) \
    /* ---- VelkornDocProcessing */ \
    /* documents/docload.cpp */ \
    X(load, "load", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, gdocid, "_gdocid", none), (opt, level, "level", default_levels()), \
      (kw, orderfieldsbyname, "orderfieldsbyname", false), (kw, logid, "logid", empty), \
      (kw, with_gridcolumns, "with_gridcolumns", false), (kw, row, "row", none)) \
    X(row_statement, "row_statement", documents, py::object, none, (pos, profile, "profile", _), \
      (kw, base, "base", true), (kw, level, "level", none), \
      (kw, definitions, "definitions", false), (kw, fields_arcid, "fields_arcid", none)) \
    /* documents/docvalues.cpp */ \
    X(answer_values, "answer_values", documents, py::object, none, (pos, profile, "profile", _), \
      (pos, row, "row", _), (pos, gdocid, "gdocid", _), (pos, level, "level", _), \
      (kw, fields_arcid, "fields_arcid", none), (kw, logid, "logid", empty)) \
    /* documents/docwrite.cpp */ \
    X(write, "write", documents, py::object, raises, (pos, doc, "_doc", _), \
      (kw, logid, "logid", empty)) \
    X(create, "create", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, arcid, "arcid", none), (kw, logid, "logid", empty)) \
    /* documents/history.cpp */ \
    X(write_history, "write_history", documents, py::object, raises, (kw, doc, "_doc", none), \
      (kw, msg, "msg", none), (kw, userid, "userid", none), (kw, taskid, "taskid", none), \
      (kw, history, "history", none), (kw, profile, "profile", none), \
      (kw, gdocid, "gdocid", none), (kw, logid, "logid", empty)) \
    X(read_history, "read_history", documents, py::object, raises, (kw, doc, "_doc", none), \
      (kw, gdocid, "gdocid", none), (kw, userid, "userid", none), (kw, taskid, "taskid", none), \
      (kw, profile, "profile", none), (kw, params, "params", none)) \
    /* documents/storage.cpp */ \
    X(duplicate_files, "duplicate_files", documents, py::tuple, raises, (pos, con, "_con", _), \
      (pos, doc, "_doc", _), (opt, error, "_error", none), (opt, right_src, "_right_src", none), \
      (opt, gdocid_src, "_gdocid_src", none)) \
    X(create_arcpath, "create_arcpath", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, is_revisionsave, "is_revisionsave", none)) \
    X(create_basename, "create_basename", documents, py::object, raises, (pos, doc, "_doc", _)) \
    X(create_tempname, "create_tempname", documents, py::object, raises, (pos, doc, "_doc", _)) \
    /* documents/retention.cpp */ \
    X(recalculate_expired_date, "recalculate_expired_date", documents, py::object, raises, \
      (pos, gdocid, "gdocid", _), (posd, profile, "profile", none)) \
    X(reset_expired_date, "reset_expired_date", documents, py::object, raises, \
      (pos, arcid, "arcid", _), (pos, gdocid, "gdocid", _), (pos, profile, "profile", _)) \
    X(set_standard_expired_date, "set_standard_expired_date", documents, py::object, raises, \
      (pos, arcid, "arcid", _), (pos, gdocid, "gdocid", _), (pos, profile, "profile", _)) \
    /* documents/fieldsave.cpp */ \
    X(refresh_fieldtxt, "refresh_fieldtxt", documents, py::object, raises, \
      (kw, doc, "_doc", none), (kw, gdocid, "gdocid", none), (kw, profile, "profile", none)) \
    X(save_addfield, "save_addfield", documents, py::object, raises, (pos, field, "field", _), \
      (pos, gdocids, "gdocids", _), (posd, profile, "profile", none), \
      (posd, userid, "userid", none)) \
    X(save_statefield, "save_statefield", documents, py::object, raises, \
      (pos, field, "field", _), (pos, gdocids, "gdocids", _), (posd, profile, "profile", none), \
      (posd, userid, "userid", none), (posd, oldvalues, "oldvalues", none)) \
    /* documents/annotations.cpp */ \
    X(save_annotation, "save_annotation", documents, py::object, raises, (pos, anno, "anno", _), \
      (pos, gdocid, "gdocid", _), (posd, profile, "profile", none), (kw, logid, "logid", empty)) \
    X(get_annotations, "get_annotations", documents, py::object, raises, \
      (pos, gdocid, "gdocid", _), (kw, profile, "profile", none), \
      (kw, userids, "userids", none), (kw, logid, "logid", empty)) \
    /* jobs/jobfile.cpp */ \
    X(write_to_file, "write_to_file", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, jobname, "jobname", none), (posd, usestatus35, "usestatus35", false)) \
    X(read_from_file, "read_from_file", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, jobname, "jobname", none)) \
    X(create_new_template, "create_new_template", documents, py::object, raises, \
      (kw, arcid, "arcid", none), (kw, filename, "filename", none), \
      (kw, profile, "profile", none), (kw, doc, "doc", none), (kw, fpath, "fpath", none)) \
    /* documents/checkout.cpp */ \
    X(checkout, "checkout", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, userid, "userid", none)) \
    X(checkin, "checkin", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, userid, "userid", none)) \
    X(set_editmode, "set_editmode", documents, py::object, raises, (pos, doc, "_doc", _), \
      (posd, userid, "userid", none), (posd, docids, "docids", none)) \
    /* ---- VelkornWorkflowProcessing */ \
    /* workflow/resub_flow.cpp */ \
    X(forward_resub, "forward_resub", workflow, py::object, raises, (pos, doc, "_doc", _), \
      (pos, recipients, "recipients", _), (posd, options, "options", none), \
      (kw, required, "required", none)) \
    X(setstate_done, "setstate_done", workflow, py::object, raises, (pos, doc, "_doc", _)) \
    /* workflow/workflow.cpp */ \
    X(create_resub, "create_resub", workflow, py::object, raises, (pos, doc, "_doc", _), \
      (pos, recipients, "recipients", _), (pos, subject, "subject", _), (pos, text, "text", _), \
      (posd, options, "options", 0), (opt, wf_ids, "wf_ids", none), \
      (opt, controller, "controller", none), (opt, date, "date", none), \
      (opt, alarm, "alarm", none), (kw, required, "required", none), (kw, delta, "delta", 7)) \
    X(change_resub, "change_resub", workflow, py::bool_, raises, (pos, doc, "_doc", _), \
      (posd, subject, "subject", none), (posd, text, "text", none), (posd, user, "user", none), \
      (posd, group, "group", none), (posd, controller, "controller", none), \
      (posd, date, "date", none), (posd, alarm, "alarm", none), (posd, status, "status", none)) \
    X(delete_resub, "delete_resub", workflow, py::object, raises, (pos, doc, "_doc", _)) \
    /* ---- VelkornSearchProcessing */ \
    /* search/search.cpp */ \
    X(search, "search", search, py::object, raises, (pos, fav, "fav", _), \
      (kw, max_bytes, "max_bytes", none)) \
    X(resolve_arcids, "resolve_arcids", search, py::str, raises, (pos, fav, "fav", _)) \
    /* bookmarks/read.cpp */ \
    X(read_xml, "read_xml", search, py::object, raises, (pos, xmlstr, "xmlstr", _)) \
    /* ---- VelkornCon, the profile's connection */ \
    /* rights/rights.cpp */ \
    X(read_rights, "read_rights", con, py::object, raises, (kw, db, "db", none), \
      (kw, arcid, "arcid", none), (kw, gdocid, "gdocid", none), (kw, group, "group", none), \
      (kw, user, "user", none), (kw, single_rights, "single_rights", false), \
      (kw, doc_rights, "doc_rights", false), (kw, grouplist, "grouplist", none), \
      (kw, logid, "logid", empty)) \
    /* rights/grants.cpp */ \
    X(read_docrights, "read_docrights", con, py::list, raises, (kw, db, "db", none), \
      (kw, gdocid, "gdocid", none), (kw, user, "user", none), \
      (kw, src_userid, "src_userid", none), (kw, logid, "logid", empty)) \
    /* rights/users.cpp */ \
    X(read_user, "read_user", con, py::object, raises, (kw, db, "db", none), \
      (kw, name, "name", none), (kw, userid, "userid", none), (kw, logid, "logid", empty)) \
    X(read_users, "read_users", con, py::list, raises, (kw, db, "db", none), \
      (kw, logid, "logid", empty)) \
    X(resolve_membership, "resolve_membership", con, py::list, raises, (kw, db, "db", none), \
      (kw, userid, "userid", none), (kw, logid, "logid", empty)) \
    /* rights/groups.cpp */ \
    X(read_group, "read_group", con, py::object, raises, (kw, db, "db", none), \
      (kw, name, "name", none), (kw, groupid, "groupid", none), \
      (kw, get_objects, "get_objects", false), (kw, logid, "logid", empty)) \
    X(read_groups, "read_groups", con, py::list, raises, (kw, db, "db", none), \
      (kw, logid, "logid", empty)) \
    X(resolve_group, "resolve_group", con, py::list, raises, (pos, group, "group", _)) \
    /* profile/holidays.cpp */ \
    X(get_holidaylist, "get_holidaylist", con, py::list, raises, (kw, db, "db", none), \
      (kw, user, "user", none), (kw, start, "start", none), (kw, end, "end", none), \
      (kw, logid, "logid", empty)) \
    /* profile/arctree.cpp */ \
    X(read_arctree, "read_arctree", con, py::object, raises, (kw, db, "db", none), \
      (kw, rootid, "rootid", none), (kw, user, "user", none), (kw, right, "right", none), \
      (kw, no_addfields, "no_addfields", false), (kw, no_statefields, "no_statefields", false), \
      (kw, logid, "logid", empty), (kw, no_fielditems, "no_fielditems", false)) \
    /* documents/fields.cpp */ \
    X(read_addfields, "read_addfields", con, py::list, raises, (kw, db, "db", none), \
      (kw, arcid, "arcid", none), (kw, userid, "userid", none), (kw, groupid, "groupid", none), \
      (kw, logid, "logid", empty), (kw, no_fielditems, "no_fielditems", false)) \
    X(read_addfield, "read_addfield", con, py::object, raises, (kw, db, "db", none), \
      (kw, addid, "addid", none), (kw, name, "name", none), (kw, logid, "logid", empty)) \
    /* sql/con.cpp */ \
    X(makeconstr, "_makeconstr", con, py::object, raises, (posd, user, "user", none), \
      (posd, password, "password", none), (kw, server, "server", none), \
      (kw, port, "port", none), (kw, db_name, "db_name", none), \
      (kw, encoding, "encoding", none), (kw, collation, "collation", none), \
      (kw, dbadmin, "dbadmin", false)) \
    X(makeconargs, "_makeconargs", con, py::object, raises)
// clang-format on

// ------------------------------------------------------------------ expanding the parameters

// VK_PROC_EACH(M, params...): M(kind, name, "python name", default) for each
// parameter, in order (up to 12).
#define VK_PROC_APPLY(M, p) M p
#define VK_PROC_E1(M, p) VK_PROC_APPLY(M, p)
#define VK_PROC_E2(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E1(M, __VA_ARGS__)
#define VK_PROC_E3(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E2(M, __VA_ARGS__)
#define VK_PROC_E4(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E3(M, __VA_ARGS__)
#define VK_PROC_E5(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E4(M, __VA_ARGS__)
#define VK_PROC_E6(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E5(M, __VA_ARGS__)
#define VK_PROC_E7(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E6(M, __VA_ARGS__)
#define VK_PROC_E8(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E7(M, __VA_ARGS__)
#define VK_PROC_E9(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E8(M, __VA_ARGS__)
#define VK_PROC_E10(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E9(M, __VA_ARGS__)
#define VK_PROC_E11(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E10(M, __VA_ARGS__)
#define VK_PROC_E12(M, p, ...) VK_PROC_APPLY(M, p) VK_PROC_E11(M, __VA_ARGS__)
#define VK_PROC_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
#define VK_PROC_EACH(M, ...)                                                                \
    __VA_OPT__(VK_PROC_PICK(__VA_ARGS__, VK_PROC_E12, VK_PROC_E11, VK_PROC_E10, VK_PROC_E9, \
                            VK_PROC_E8, VK_PROC_E7, VK_PROC_E6, VK_PROC_E5, VK_PROC_E4,     \
                            VK_PROC_E3, VK_PROC_E2, VK_PROC_E1, ~)(M, __VA_ARGS__))

// A parameter's C++ parameter of vkp::<name>.
#define VK_PROC_DECL_PARAM(kind, c, pyname, d) , py::object c

namespace vk::proc {
// Which processing class holds a method.
enum class Owner { documents, workflow, search, con };
}  // namespace vk::proc

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

#define VK_PROC_DECLARE(name, method, owner, returns, absent, ...) \
    returns name(py::object self VK_PROC_EACH(VK_PROC_DECL_PARAM, __VA_ARGS__));
    VK_PROC_CALLS(VK_PROC_DECLARE)
#undef VK_PROC_DECLARE
}  // namespace )
