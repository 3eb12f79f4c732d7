// The calls the server core makes into the processing module (velkorn_proc),
// as C++ calls with typed parameters instead of Python method look-ups.
//
//   if (!vk::truthy(vk::proc::load(h.proc(), doc, gdocid, levels, h.name))) ...
//   vk::proc::write_history(h.proc(), entry, h.profile, h.name);
//   py::object rows = vk::proc::search(vk::worker(self).SearchProc(), sobj);
//
// Rules:
// - `proc` is the processing object the call belongs to: the worker's
//   kvqProcessing (VelkornDocProcessing) for the document calls, its
//   kvqWorkflow (VelkornWorkflowProcessing) for the resubmission calls, its
//   SearchProc (VelkornSearchProcessing) for `search`, `resolve_arcids` and
//   `read_xml`; for the directory, rights and definition readers the
//   profile's connection object (VelkornCon, an entry of the server's
//   VelkornConnections).
// - Each call runs the same C++ function as the Python method of the same
//   name (named beside its entry below), with that method's defaults for
//   every parameter the call does not take.  It returns what the method
//   returns and raises what it raises (py::error_already_set; a C++ error
//   inside arrives as the Python error the method would raise).
// - The hook for stand-ins: where `proc`'s attribute of the method's name
//   is not the module's own method (replaced on the instance or on its
//   class, or `proc` is an object of another class), the call goes by name
//   with the arguments given here, the leading ones by position and those
//   marked "by keyword" by their keyword, so a test may replace a method
//   or the whole object as before.
// - The table behind the calls (Api) is published once by velkorn_proc at
//   its import as the capsule `velkorn_proc._api` and read once here: it is
//   constant, the same in every thread and process, and holds no state of
//   any request.
// - GIL held.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "vk/module.h"
#include "vk/pyutil.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace proc {
    namespace py = pybind11;

    // ------------------------------------------------------------------ the table

    namespace detail {
    template <std::size_t, typename T>
    using Same = T;
    template <typename Seq>
    struct FnOf;
    template <std::size_t... I>
    struct FnOf<std::index_sequence<I...>> {
        using type = PyObject* (*)(PyObject* self, Same<I, PyObject*>...);
    };
    }  // namespace detail

    // The C++ function of a method with `N` parameters after self: every
    // argument borrowed, in the method's order; a new reference, or null with
    // the Python error set.
    template <std::size_t N>
    using Fn = typename detail::FnOf<std::make_index_sequence<N>>::type;

    // Which processing class holds the method.
    enum class Owner { documents, workflow, search, con };

    template <std::size_t N>
    struct Entry {
        Fn<N> call;
        const char* text;  // the method's name
        Owner owner;
        // Set at import: the name interned, and the object the class holds
        // under it (the method a call by name would find).
        PyObject* name = nullptr;
        PyObject* own = nullptr;
    };

    // One entry per call, each filled with the function of its name (the
    // file beside it, below server/proc/src).
    struct Api {
        std::size_t size;  // sizeof(Api) where it was filled (checked on reading)
        // VelkornDocProcessing
        Entry<7> load;                       // documents/docload.cpp
        Entry<3> row_statement;              // documents/docload.cpp
        Entry<6> answer_values;              // documents/docvalues.cpp
        Entry<2> write;                      // documents/docwrite.cpp
        Entry<3> create;                     // documents/docwrite.cpp
        Entry<8> write_history;              // documents/history.cpp
        Entry<6> read_history;               // documents/history.cpp
        Entry<5> duplicate_files;            // documents/storage.cpp
        Entry<2> recalculate_expired_date;   // documents/retention.cpp
        Entry<3> reset_expired_date;         // documents/retention.cpp
        Entry<3> set_standard_expired_date;  // documents/retention.cpp
        Entry<3> refresh_fieldtxt;           // documents/fieldsave.cpp
        Entry<4> save_addfield;              // documents/fieldsave.cpp
        Entry<5> save_statefield;            // documents/fieldsave.cpp
        Entry<4> save_annotation;            // documents/annotations.cpp
        Entry<4> get_annotations;            // documents/annotations.cpp
        Entry<2> create_arcpath;             // documents/storage.cpp
        Entry<1> create_basename;            // documents/storage.cpp
        Entry<1> create_tempname;            // documents/storage.cpp
        Entry<3> write_to_file;              // jobs/jobfile.cpp
        Entry<2> read_from_file;             // jobs/jobfile.cpp
        Entry<5> create_new_template;        // jobs/jobfile.cpp
        Entry<2> checkout;                   // documents/checkout.cpp
        Entry<2> checkin;                    // documents/checkout.cpp
        Entry<3> set_editmode;               // documents/checkout.cpp
        // VelkornWorkflowProcessing
        Entry<4> forward_resub;  // workflow/resub_flow.cpp
        Entry<11> create_resub;  // workflow/workflow.cpp
        Entry<9> change_resub;   // workflow/workflow.cpp
        Entry<1> delete_resub;   // workflow/workflow.cpp
        Entry<1> setstate_done;  // workflow/resub_flow.cpp
        // VelkornSearchProcessing
        Entry<2> search;          // search/search.cpp
        Entry<1> resolve_arcids;  // search/search.cpp
        Entry<1> read_xml;        // bookmarks/read.cpp (bookmark::read_xml)
        // VelkornCon
        Entry<9> read_rights;         // rights/rights.cpp
        Entry<5> read_docrights;      // rights/grants.cpp
        Entry<4> read_user;           // rights/users.cpp
        Entry<2> read_users;          // rights/users.cpp
        Entry<3> resolve_membership;  // rights/users.cpp
        Entry<5> read_group;          // rights/groups.cpp
        Entry<2> read_groups;         // rights/groups.cpp
        Entry<1> resolve_group;       // rights/groups.cpp
        Entry<5> get_holidaylist;     // profile/holidays.cpp
        Entry<8> read_arctree;        // profile/arctree.cpp
        Entry<6> read_addfields;      // documents/fields.cpp
        Entry<4> read_addfield;       // documents/fields.cpp
        Entry<8> makeconstr;          // sql/con.cpp (the method _makeconstr)
        Entry<0> makeconargs;         // sql/con.cpp (the method _makeconargs)
    };
    inline constexpr const char* kApiCapsule = "velkorn_proc._api";

    // Calls `f` with every entry of `api` (an Api or a const Api), in the
    // order of the table.
    template <typename A, typename F>
    void for_each_entry(A& api, F&& f) {
        f(api.load), f(api.row_statement), f(api.answer_values), f(api.write), f(api.create),
            f(api.write_history), f(api.read_history), f(api.duplicate_files),
            f(api.recalculate_expired_date), f(api.reset_expired_date),
            f(api.set_standard_expired_date), f(api.refresh_fieldtxt), f(api.save_addfield),
            f(api.save_statefield), f(api.save_annotation), f(api.get_annotations),
            f(api.create_arcpath), f(api.create_basename), f(api.create_tempname),
            f(api.write_to_file), f(api.read_from_file), f(api.create_new_template),
            f(api.checkout), f(api.checkin), f(api.set_editmode), f(api.forward_resub),
            f(api.create_resub), f(api.change_resub), f(api.delete_resub), f(api.setstate_done),
            f(api.search), f(api.resolve_arcids), f(api.read_xml), f(api.read_rights),
            f(api.read_docrights), f(api.read_user), f(api.read_users), f(api.resolve_membership),
            f(api.read_group), f(api.read_groups), f(api.resolve_group), f(api.get_holidaylist),
            f(api.read_arctree), f(api.read_addfields), f(api.read_addfield), f(api.makeconstr),
            f(api.makeconargs);
    }

    // The table, read from velkorn_proc on first use: a pointer to a plain
    // C++ table that lives as long as the process.  The GIL guards the
    // pointer; two threads that both find it unread (the import may let the
    // GIL go) read the same table.
    inline const Api& api() {
        static const Api* table = nullptr;
        if (!table) {
            py::object cap = vk::imported("velkorn_proc").attr(VK_NAME("_api"));
            auto* t = static_cast<const Api*>(PyCapsule_GetPointer(cap.ptr(), kApiCapsule));
            if (!t) throw py::error_already_set();
            if (t->size != sizeof(Api)) {
                PyErr_SetString(PyExc_ImportError,
                                "velkorn_proc._api does not match the server core");
                throw py::error_already_set();
            }
            table = t;
        }
        return *table;
    }

    namespace detail {
    // Whether `proc`'s attribute `e.name` is the module's own method: the
    // type's (after its bases), none of the instance's own, and found by the
    // usual look-up (not a class's own __getattribute__).
    template <std::size_t N>
    bool own(py::handle proc, const Entry<N>& e) {
        PyTypeObject* t = Py_TYPE(proc.ptr());
        if (t->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(t, e.name) != e.own)
            return false;
        PyObject* d = PyObject_GenericGetDict(proc.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        PyObject* found = PyDict_GetItemWithError(d, e.name);
        Py_DECREF(d);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return !found;
    }
    inline py::object result(PyObject* r) {
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    // `h`, or the method's default `d` where the caller gave none.
    inline PyObject* given(py::handle h, PyObject* d) { return h ? h.ptr() : d; }
    inline PyObject* empty_text() { return VK_NAME("").ptr(); }
    inline PyObject* flag(bool b) { return b ? Py_True : Py_False; }
    // The keywords of a call by name, those the caller gave.
    inline py::dict keywords(std::initializer_list<std::pair<const char*, py::handle>> kw) {
        py::dict d;
        for (const auto& [k, v] : kw)
            if (v) d[k] = v;
        return d;
    }
    // The leading arguments of a call by name: those up to the first the
    // caller did not give.
    inline py::tuple leading(std::initializer_list<py::handle> args) {
        py::list out;
        for (py::handle a : args) {
            if (!a) break;
            out.append(a);
        }
        return py::tuple(out);
    }
    template <std::size_t N, typename... A>
    py::object by_name(py::handle proc, const Entry<N>& e, A&&... args) {
        return proc.attr(py::handle(e.name))(std::forward<A>(args)...);
    }
    // A call that hands the method all its arguments, by position.
    template <std::size_t N, typename... A>
    py::object positional(py::handle proc, const Entry<N>& e, A... args) {
        static_assert(sizeof...(A) == N, "every argument of the method");
        if (own(proc, e)) return result(e.call(proc.ptr(), py::handle(args).ptr()...));
        return by_name(proc, e, py::handle(args)...);
    }
    // One keyword argument of a method every argument of which has a
    // default: its name, the value the caller gave (null: none) and the
    // method's default.
    struct Kw {
        const char* name;
        py::handle given;
        PyObject* fallback;
    };
    template <std::size_t N, std::size_t... I>
    py::object keyword_call(py::handle self, const Entry<N>& e, const Kw (&kw)[N],
                            std::index_sequence<I...>) {
        if (own(self, e)) return result(e.call(self.ptr(), given(kw[I].given, kw[I].fallback)...));
        py::dict d;
        for (const Kw& k : kw)
            if (k.given) d[k.name] = k.given;
        return by_name(self, e, **d);
    }
    // A call that hands the method the arguments the caller gave by keyword
    // (and no others), its defaults for the rest.
    template <std::size_t N>
    py::object keyword_call(py::handle self, const Entry<N>& e, const Kw (&kw)[N]) {
        return keyword_call(self, e, kw, std::make_index_sequence<N>());
    }
    }  // namespace detail

    // ------------------------------------------------------------------ documents

    // Reads document `gdocid` into `doc` (a VelkornDocument) at `level` (a
    // list or tuple of level names, a ";"-list in a text, "complete" for all;
    // none, as not given, for the default levels), `row`: the document's row
    // as the rights check read it (optional).  True when it was read; None
    // (logged) when it does not exist or its row could not be read, and
    // where the profile has no link or its layout no loader; a failure after
    // the row is logged and raised (LoadDocumentFromDatabaseError).  `logid`,
    // `row` by keyword.
    inline py::object load(py::handle proc, py::handle doc, py::handle gdocid,
                           py::handle level = {}, py::handle logid = {}, py::handle row = {}) {
        const auto& e = api().load;
        if (detail::own(proc, e))
            return detail::result(e.call(
                proc.ptr(), doc.ptr(), gdocid.ptr(), detail::given(level, Py_None), Py_False,
                detail::given(logid, detail::empty_text()), Py_False, detail::given(row, Py_None)));
        return detail::by_name(proc, e, *detail::leading({doc, gdocid, level}),
                               **detail::keywords({{"logid", logid}, {"row", row}}));
    }

    // The parts of the document row's statement of `profile` for a load at
    // `level`, which a caller reads in a statement of its own over
    // "sys_doc d" and hands to load as `row`: (shape, columns, joins); None
    // where the layout has none or the load needs more than the row.  A
    // stand-in without the method answers None.  `level` by keyword.
    inline py::object row_statement(py::handle proc, py::handle profile, py::handle level) {
        const auto& e = api().row_statement;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), profile.ptr(), Py_True, level.ptr()));
        py::object f = py::getattr(proc, e.name, py::none());
        if (f.is_none()) return f;
        return f(profile, py::arg("level") = level);
    }

    // What a load of document `gdocid` at `level` (a list of "base" with
    // "paths" or "no_items" or both) would give from `row` (the row the rights
    // check read along, see row_statement), for a caller that writes the
    // answer itself: (values by the document's stored names, the index-field
    // definitions, whether these are kept objects that must not change, the
    // row's path values), or None where the load must run (other levels,
    // another layout, no such row, a list the database cut short).  A
    // stand-in without the method answers None.  `fields_arcid`, `logid` by
    // keyword.
    inline py::object answer_values(py::handle proc, py::handle profile, py::handle row,
                                    py::handle gdocid, py::handle level, py::handle fields_arcid,
                                    py::handle logid) {
        const auto& e = api().answer_values;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), profile.ptr(), row.ptr(), gdocid.ptr(),
                                         level.ptr(), fields_arcid.ptr(), logid.ptr()));
        py::object f = py::getattr(proc, e.name, py::none());
        if (f.is_none()) return f;
        return f(profile, row, gdocid, level, py::arg("fields_arcid") = fields_arcid,
                 py::arg("logid") = logid);
    }

    // Saves the loaded, changed `doc` into its tables.  True when saved,
    // False when not (logged); None where the layout has no writer.  `logid`
    // by keyword.
    inline py::object write(py::handle proc, py::handle doc, py::handle logid = {}) {
        const auto& e = api().write;
        if (detail::own(proc, e))
            return detail::result(
                e.call(proc.ptr(), doc.ptr(), detail::given(logid, detail::empty_text())));
        return detail::by_name(proc, e, doc, **detail::keywords({{"logid", logid}}));
    }

    // Creates the row and global id of the new document `doc` in archive
    // `arcid`; `doc` then carries its id.  True when created, None when not
    // (logged).
    inline py::object create(py::handle proc, py::handle doc, py::handle arcid) {
        const auto& e = api().create;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), doc.ptr(), arcid.ptr(), detail::empty_text()));
        return detail::by_name(proc, e, doc, arcid);
    }

    // Writes the history entry or list of entries `history` of profile
    // `profile`, for document id or list of ids `gdocid` where given (else
    // each entry's own).  The method's result.  Every argument by keyword.
    inline py::object write_history(py::handle proc, py::handle history, py::handle profile,
                                    py::handle logid, py::handle gdocid = {}) {
        const auto& e = api().write_history;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), Py_None, Py_None, Py_None, Py_None,
                                         history.ptr(), profile.ptr(),
                                         detail::given(gdocid, Py_None), logid.ptr()));
        return detail::by_name(proc, e,
                               **detail::keywords({{"history", history},
                                                   {"profile", profile},
                                                   {"gdocid", gdocid},
                                                   {"logid", logid}}));
    }

    // The history entries of document `gdocid` of `profile` that `params`
    // (a dict of the search's conditions, or none) select.  Every argument
    // by keyword.
    inline py::object read_history(py::handle proc, py::handle gdocid, py::handle profile,
                                   py::handle params) {
        const auto& e = api().read_history;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), Py_None, gdocid.ptr(), Py_None, Py_None,
                                         profile.ptr(), params.ptr()));
        return detail::by_name(
            proc, e,
            **detail::keywords({{"gdocid", gdocid}, {"profile", profile}, {"params", params}}));
    }

    // Copies the stored files of the source document into `doc`'s storage
    // (connections `con`; `error`, `right_src`, `gdocid_src` as the method
    // takes them, each optional after the one before).  A tuple (ok, ...).
    inline py::object duplicate_files(py::handle proc, py::handle con, py::handle doc,
                                      py::handle error = {}, py::handle right_src = {},
                                      py::handle gdocid_src = {}) {
        const auto& e = api().duplicate_files;
        if (detail::own(proc, e))
            return detail::result(
                e.call(proc.ptr(), con.ptr(), doc.ptr(), detail::given(error, Py_None),
                       detail::given(right_src, Py_None), detail::given(gdocid_src, Py_None)));
        return detail::by_name(proc, e, *detail::leading({con, doc, error, right_src, gdocid_src}));
    }

    // The expiry date of document `gdocid` of `profile` computed anew from
    // its archive's rule and stored.  A pair (ok, date).
    inline py::object recalculate_expired_date(py::handle proc, py::handle gdocid,
                                               py::handle profile) {
        return detail::positional(proc, api().recalculate_expired_date, gdocid, profile);
    }

    // Clears the stored expiry of document `gdocid` and computes it anew.  A
    // pair (ok, date).
    inline py::object reset_expired_date(py::handle proc, py::handle arcid, py::handle gdocid,
                                         py::handle profile) {
        return detail::positional(proc, api().reset_expired_date, arcid, gdocid, profile);
    }

    // Stores the standard expiry of archive `arcid` for the new document
    // `gdocid`.  A pair (ok, date).
    inline py::object set_standard_expired_date(py::handle proc, py::handle arcid,
                                                py::handle gdocid, py::handle profile) {
        return detail::positional(proc, api().set_standard_expired_date, arcid, gdocid, profile);
    }

    // Builds the field text of document `gdocid` anew from its stored
    // values.  True-ish when written.  Both by keyword.
    inline py::object refresh_fieldtxt(py::handle proc, py::handle gdocid, py::handle profile) {
        const auto& e = api().refresh_fieldtxt;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), Py_None, gdocid.ptr(), profile.ptr()));
        return detail::by_name(proc, e,
                               **detail::keywords({{"gdocid", gdocid}, {"profile", profile}}));
    }

    // Stores the changed index field `field` (a VelkornAddfield) for the
    // documents `gdocids`.  False for anything else or an unchanged field.
    inline py::object save_addfield(py::handle proc, py::handle field, py::handle gdocids,
                                    py::handle profile, py::handle userid) {
        return detail::positional(proc, api().save_addfield, field, gdocids, profile, userid);
    }

    // Stores the changed state field `field` (a VelkornStatefield) for the
    // documents `gdocids`, `oldvalues` their values before.  False for
    // anything else or an unchanged field.
    inline py::object save_statefield(py::handle proc, py::handle field, py::handle gdocids,
                                      py::handle profile, py::handle userid, py::handle oldvalues) {
        return detail::positional(proc, api().save_statefield, field, gdocids, profile, userid,
                                  oldvalues);
    }

    // Stores the changed annotation `anno` of document `gdocid`.  False for
    // anything else or an unchanged one.  `logid` by keyword.
    inline py::object save_annotation(py::handle proc, py::handle anno, py::handle gdocid,
                                      py::handle profile, py::handle logid) {
        const auto& e = api().save_annotation;
        if (detail::own(proc, e))
            return detail::result(
                e.call(proc.ptr(), anno.ptr(), gdocid.ptr(), profile.ptr(), logid.ptr()));
        return detail::by_name(proc, e, anno, gdocid, profile,
                               **detail::keywords({{"logid", logid}}));
    }

    // The annotations of document `gdocid` (of the users `userids` where
    // given); None where the profile keeps none.  `gdocid` by position, the
    // rest by keyword.
    inline py::object get_annotations(py::handle proc, py::handle gdocid, py::handle profile,
                                      py::handle logid, py::handle userids = {}) {
        const auto& e = api().get_annotations;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), gdocid.ptr(), profile.ptr(),
                                         detail::given(userids, Py_None), logid.ptr()));
        return detail::by_name(
            proc, e, gdocid,
            **detail::keywords({{"profile", profile}, {"userids", userids}, {"logid", logid}}));
    }

    // The storage folder of `doc` in the revision-safe (`revision_safe`) or
    // the other area, made where missing.  Its path, or None when it cannot
    // be made.
    inline py::object create_arcpath(py::handle proc, py::handle doc, bool revision_safe) {
        const auto& e = api().create_arcpath;
        if (detail::own(proc, e))
            return detail::result(e.call(proc.ptr(), doc.ptr(), detail::flag(revision_safe)));
        return detail::by_name(proc, e, doc, py::bool_(revision_safe));
    }

    // Gives `doc` the base name of its stored files.
    inline py::object create_basename(py::handle proc, py::handle doc) {
        return detail::positional(proc, api().create_basename, doc);
    }

    // Gives `doc` a temporary file name of its own.
    inline py::object create_tempname(py::handle proc, py::handle doc) {
        return detail::positional(proc, api().create_tempname, doc);
    }

    // Writes `doc` as the job file `jobname` (`usestatus35`: the older
    // state words).  True when written.
    inline py::object write_to_file(py::handle proc, py::handle doc, py::handle jobname,
                                    py::handle usestatus35) {
        return detail::positional(proc, api().write_to_file, doc, jobname, usestatus35);
    }

    // Reads the job file `jobname` into `doc`.
    inline py::object read_from_file(py::handle proc, py::handle doc, py::handle jobname) {
        return detail::positional(proc, api().read_from_file, doc, jobname);
    }

    // Writes the template file `filename` of archive `arcid` (with `doc`'s
    // values).  True-ish when written.  Every argument by keyword.
    inline py::object create_new_template(py::handle proc, py::handle arcid, py::handle filename,
                                          py::handle profile, py::handle doc) {
        const auto& e = api().create_new_template;
        if (detail::own(proc, e))
            return detail::result(
                e.call(proc.ptr(), arcid.ptr(), filename.ptr(), profile.ptr(), doc.ptr(), Py_None));
        return detail::by_name(
            proc, e,
            **detail::keywords(
                {{"arcid", arcid}, {"filename", filename}, {"doc", doc}, {"profile", profile}}));
    }

    // Marks `doc` checked out by / checked in from user `userid`.
    inline py::object checkout(py::handle proc, py::handle doc, py::handle userid) {
        return detail::positional(proc, api().checkout, doc, userid);
    }
    inline py::object checkin(py::handle proc, py::handle doc, py::handle userid) {
        return detail::positional(proc, api().checkin, doc, userid);
    }

    // Marks `doc` (and the documents `docids`) as edited by user `userid`.
    // False for a document without id.
    inline py::object set_editmode(py::handle proc, py::handle doc, py::handle userid,
                                   py::handle docids) {
        return detail::positional(proc, api().set_editmode, doc, userid, docids);
    }

    // ------------------------------------------------------------------ resubmissions

    // Forwards the resubmission `wf` to `recipients`.  The method's result.
    inline py::object forward_resub(py::handle proc, py::handle wf, py::handle recipients,
                                    py::handle options) {
        const auto& e = api().forward_resub;
        if (detail::own(proc, e))
            return detail::result(
                e.call(proc.ptr(), wf.ptr(), recipients.ptr(), options.ptr(), Py_None));
        return detail::by_name(proc, e, wf, recipients, options);
    }

    // Creates the resubmission of `wf` for `recipients` (`options`: the
    // method's flags; `wf_ids`, `controller`, `date`, `alarm` optional, each
    // after the one before).  Its id, or 0 with `wf`'s error set.
    inline py::object create_resub(py::handle proc, py::handle wf, py::handle recipients,
                                   py::handle subject, py::handle text, py::handle options,
                                   py::handle wf_ids = {}, py::handle controller = {},
                                   py::handle date = {}, py::handle alarm = {}) {
        const auto& e = api().create_resub;
        if (detail::own(proc, e)) {
            const py::int_ delta(7);  // the method's default number of days
            return detail::result(e.call(
                proc.ptr(), wf.ptr(), recipients.ptr(), subject.ptr(), text.ptr(), options.ptr(),
                detail::given(wf_ids, Py_None), detail::given(controller, Py_None),
                detail::given(date, Py_None), detail::given(alarm, Py_None), Py_None, delta.ptr()));
        }
        return detail::by_name(proc, e,
                               *detail::leading({wf, recipients, subject, text, options, wf_ids,
                                                 controller, date, alarm}));
    }

    // Changes the resubmission `wf`.  True when changed.
    inline py::object change_resub(py::handle proc, py::handle wf, py::handle subject,
                                   py::handle text, py::handle user, py::handle group,
                                   py::handle controller, py::handle date, py::handle alarm,
                                   py::handle status) {
        return detail::positional(proc, api().change_resub, wf, subject, text, user, group,
                                  controller, date, alarm, status);
    }

    // Deletes the resubmission `wf` / sets it done.  The method's result.
    inline py::object delete_resub(py::handle proc, py::handle wf) {
        return detail::positional(proc, api().delete_resub, wf);
    }
    inline py::object setstate_done(py::handle proc, py::handle wf) {
        return detail::positional(proc, api().setstate_done, wf);
    }

    // ------------------------------------------------------------------ search

    // Runs the search expression `fav` (a VelkornSearch) through the
    // procedure sp_search; rows beyond the processor's max_answer_bytes are
    // not read.  A pair (rows, column names).
    inline py::object search(py::handle proc, py::handle fav) {
        const auto& e = api().search;
        if (detail::own(proc, e)) return detail::result(e.call(proc.ptr(), fav.ptr(), Py_None));
        return detail::by_name(proc, e, fav);
    }

    // The archive ids the search expression `fav` covers with the archives
    // below them, as a ","-list.
    inline py::object resolve_arcids(py::handle proc, py::handle fav) {
        return detail::positional(proc, api().resolve_arcids, fav);
    }

    // The bookmark (or list of them) the XML text or bytes `xml` holds; None
    // for an empty one.  Raises for XML it cannot read.
    inline py::object read_xml(py::handle proc, py::handle xml) {
        return detail::positional(proc, api().read_xml, xml);
    }

    // ------------------------------------------------------------------ the profile's connection

    // These calls take their arguments as the methods do, by keyword: a
    // struct per call with the method's parameters in their order, each
    // given or not (every member starts as not given), so that
    //   vk::proc::read_rights(prof, {.db = conn, .arcid = arcid, .user = uid})
    // passes db, arcid and user as the call by name did and leaves the
    // method its defaults for the rest.  `db` is the link to read through
    // (none: the profile's own, under its lock); `logid` the request's name
    // that prefixes a log line.  A statement that fails again on its second
    // attempt is logged and its error raised (vk::db::retried).

    struct ReadRightsArgs {
        py::handle db{}, arcid{}, gdocid{}, group{}, user{}, single_rights{}, doc_rights{},
            grouplist{}, logid{};
    };
    // The rights entries (VelkornRights) of `user` (an id or a VelkornUser,
    // counted with `grouplist` or else its groups) or of `group` on archive
    // `arcid` (an id, a text or a list of ids) or document `gdocid`
    // (`doc_rights`: the document's own entries added to its archive's),
    // merged into one effective entry unless `single_rights`.  A list,
    // empty without a link or without any id; None for a layout the readers
    // do not serve.
    inline py::object read_rights(py::handle con, const ReadRightsArgs& a) {
        return detail::keyword_call(con, api().read_rights,
                                    {{"db", a.db, Py_None},
                                     {"arcid", a.arcid, Py_None},
                                     {"gdocid", a.gdocid, Py_None},
                                     {"group", a.group, Py_None},
                                     {"user", a.user, Py_None},
                                     {"single_rights", a.single_rights, Py_False},
                                     {"doc_rights", a.doc_rights, Py_False},
                                     {"grouplist", a.grouplist, Py_None},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    struct ReadDocrightsArgs {
        py::handle db{}, gdocid{}, user{}, src_userid{}, logid{};
    };
    // The grants between users on document `gdocid` (VelkornRights, the
    // granting user in `user.src_userid`): one per grant that grants
    // something, to `user` or, given `src_userid`, from that user.  A list.
    inline py::object read_docrights(py::handle con, const ReadDocrightsArgs& a) {
        return detail::keyword_call(con, api().read_docrights,
                                    {{"db", a.db, Py_None},
                                     {"gdocid", a.gdocid, Py_None},
                                     {"user", a.user, Py_None},
                                     {"src_userid", a.src_userid, Py_None},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    struct ReadUserArgs {
        py::handle db{}, name{}, userid{}, logid{};
    };
    // The enabled user (VelkornUser, with its groups and, for a superior,
    // its staff) of id `userid`, else of name `name`; None when there is
    // none.
    inline py::object read_user(py::handle con, const ReadUserArgs& a) {
        return detail::keyword_call(con, api().read_user,
                                    {{"db", a.db, Py_None},
                                     {"name", a.name, Py_None},
                                     {"userid", a.userid, Py_None},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    struct ReadUsersArgs {
        py::handle db{}, logid{};
    };
    // Every user not deleted.  A list.
    inline py::object read_users(py::handle con, const ReadUsersArgs& a) {
        return detail::keyword_call(
            con, api().read_users,
            {{"db", a.db, Py_None}, {"logid", a.logid, detail::empty_text()}});
    }

    struct ResolveMembershipArgs {
        py::handle db{}, userid{}, logid{};
    };
    // The ids of the groups the user `userid` (an id or a list of them)
    // belongs to.  A list, empty for none.
    inline py::object resolve_membership(py::handle con, const ResolveMembershipArgs& a) {
        return detail::keyword_call(con, api().resolve_membership,
                                    {{"db", a.db, Py_None},
                                     {"userid", a.userid, Py_None},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    struct ReadGroupArgs {
        py::handle db{}, name{}, groupid{}, get_objects{}, logid{};
    };
    // The group (VelkornGroup with its members; `get_objects`: as user
    // objects) of id `groupid`, else of name `name`; None when there is none.
    inline py::object read_group(py::handle con, const ReadGroupArgs& a) {
        return detail::keyword_call(con, api().read_group,
                                    {{"db", a.db, Py_None},
                                     {"name", a.name, Py_None},
                                     {"groupid", a.groupid, Py_None},
                                     {"get_objects", a.get_objects, Py_False},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    struct ReadGroupsArgs {
        py::handle db{}, logid{};
    };
    // Every group.  A list.
    inline py::object read_groups(py::handle con, const ReadGroupsArgs& a) {
        return detail::keyword_call(
            con, api().read_groups,
            {{"db", a.db, Py_None}, {"logid", a.logid, detail::empty_text()}});
    }

    // The ids of the users in group `group` (an id or a VelkornGroup, read
    // through the profile's own link), member groups expanded.  A list;
    // ValueError for an id without a group, TypeError for anything else.
    inline py::object resolve_group(py::handle con, py::handle group) {
        return detail::positional(con, api().resolve_group, group);
    }

    struct GetHolidaylistArgs {
        py::handle db{}, user{}, start{}, end{}, logid{};
    };
    // `user` (an id or a VelkornUser) first, then everyone it stands in for
    // over `start`..`end` (each none: today), depth first.  A list, empty
    // without a user or a link.
    inline py::object get_holidaylist(py::handle con, const GetHolidaylistArgs& a) {
        return detail::keyword_call(con, api().get_holidaylist,
                                    {{"db", a.db, Py_None},
                                     {"user", a.user, Py_None},
                                     {"start", a.start, Py_None},
                                     {"end", a.end, Py_None},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    struct ReadArctreeArgs {
        py::handle db{}, rootid{}, user{}, right{}, no_addfields{}, no_statefields{}, logid{},
            no_fielditems{};
    };
    // The archives (VelkornArchive) below `rootid` that `user` sees with
    // the right `right`, with their fields unless `no_addfields` /
    // `no_statefields` / `no_fielditems` leave them out.  A list.
    inline py::object read_arctree(py::handle con, const ReadArctreeArgs& a) {
        return detail::keyword_call(con, api().read_arctree,
                                    {{"db", a.db, Py_None},
                                     {"rootid", a.rootid, Py_None},
                                     {"user", a.user, Py_None},
                                     {"right", a.right, Py_None},
                                     {"no_addfields", a.no_addfields, Py_False},
                                     {"no_statefields", a.no_statefields, Py_False},
                                     {"logid", a.logid, detail::empty_text()},
                                     {"no_fielditems", a.no_fielditems, Py_False}});
    }

    struct ReadAddfieldsArgs {
        py::handle db{}, arcid{}, userid{}, groupid{}, logid{}, no_fielditems{};
    };
    // The index-field definitions (VelkornAddfield) of archive `arcid` (all
    // without one) with the rights of `userid` / `groupid`, and their items
    // unless `no_fielditems`.  A list.
    inline py::object read_addfields(py::handle con, const ReadAddfieldsArgs& a) {
        return detail::keyword_call(con, api().read_addfields,
                                    {{"db", a.db, Py_None},
                                     {"arcid", a.arcid, Py_None},
                                     {"userid", a.userid, Py_None},
                                     {"groupid", a.groupid, Py_None},
                                     {"logid", a.logid, detail::empty_text()},
                                     {"no_fielditems", a.no_fielditems, Py_False}});
    }

    struct ReadAddfieldArgs {
        py::handle db{}, addid{}, name{}, logid{};
    };
    // The index-field definition of id `addid`, else of name `name`; None
    // when there is none.
    inline py::object read_addfield(py::handle con, const ReadAddfieldArgs& a) {
        return detail::keyword_call(con, api().read_addfield,
                                    {{"db", a.db, Py_None},
                                     {"addid", a.addid, Py_None},
                                     {"name", a.name, Py_None},
                                     {"logid", a.logid, detail::empty_text()}});
    }

    // The database URL of the profile for the account `user` / `password`
    // (the method `_makeconstr`, with its defaults for the rest).
    inline py::object makeconstr(py::handle con, py::handle user, py::handle password) {
        const auto& e = api().makeconstr;
        if (detail::own(con, e))
            return detail::result(e.call(con.ptr(), user.ptr(), password.ptr(), Py_None, Py_None,
                                         Py_None, Py_None, Py_None, Py_False));
        return detail::by_name(con, e, user, password);
    }

    // The driver's connect arguments of the profile (TLS files and the
    // like; the method `_makeconargs`).  A dict.
    inline py::object makeconargs(py::handle con) {
        return detail::positional(con, api().makeconargs);
    }

    }  // namespace proc
}  // namespace )
