// Access checks of the worker thread (rights on documents, fields and
// archives, read audit, private annotation layers).
#pragma once

#include <pybind11/pybind11.h>

#include <set>
#include <string>

#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The worker's current job and its profile as the checks read them.
    struct AccessCtx {
        py::object self, job, name, profile, conn, prof;
        vk::Logger log;
        explicit AccessCtx(py::object s)
            : self(s),
              job(vk::worker(s).job()),
              name(vk::worker(s).name()),
              profile(vk::req(job).profile()),
              conn(vk::worker(s).db()[profile]),
              prof(vk::server(vk::worker(s).kvqserver()).con()[profile]),
              log(vk::worker(s).log()) {}
        py::object attr(const char* a) const { return py::getattr(job, vk::name(a), py::none()); }
        py::object attr(py::handle a) const { return py::getattr(job, a, py::none()); }
        // The job as a request, a name it lacks read as None (as attr()).
        vk::view::Request req() const { return vk::req(job, vk::or_none); }
    };

    // check_docrights of the worker, and the users the check found the
    // caller standing in for today: the holiday reader's answer for him (he
    // first), or empty when the check ended before it knew them or the
    // request names its user in another form than an integer.
    //
    // With `with_inedit` the check's own statement also reads what
    // get_inedit gives when it reads the open resubmissions (its profile
    // does not list the server's table): `in_edit` is that text then, or
    // null when the check did not read it (another layout, a named archive,
    // no document row, a failed statement, a list longer than the
    // database's limit of joined texts).
    //
    // With `row_statement` (what the processing object's row_statement
    // gives) the check's own statement also reads the document row that the
    // load would read next: `row` is (shape, values) for the load's `row`
    // then, or none when the check did not read it.  A fourth part of
    // `row_statement` holds the values its columns bind.
    struct DocRights {
        py::object rights;
        py::list users;
        py::object in_edit;
        py::object row = py::none();
        // With the documents in edit: the bits of the state words that
        // state fields own, "column:mask" joined by "," (null when the
        // check did not read them).
        py::object state_masks;
    };
    DocRights document_rights(py::object worker, py::object gdocid = py::none(),
                              py::object arcid = py::none(), bool with_inedit = false,
                              py::handle row_statement = py::none());

    // A client's archive id (fields_arcid, symbolic_arcid) as a number: a
    // whole number above 0, or the text of one (blanks around it allowed);
    // none for anything else (none, 0, a truth value, a list, a fraction).
    py::object client_archive(py::handle v);

    // The field rights that count for the reader of a document: a load
    // merges the access entries of the document's own archive, of the
    // fields archive a client named and of the archives it is linked into.
    // Another archive's entries count only where the document is shown
    // there (a link archive) and the reader may read it there (a request
    // that reached it through that archive would be admitted); the own
    // archive's always count.  `whole` when every merged
    // archive counts (the entries decide alone); else `add` and `state`
    // hold the ids of the index and state fields that `users` (or, with
    // user 0, `groups`) may read in the archives that count, read only
    // then.  A failed read raises.
    struct FieldScope {
        bool whole = true;
        std::set<long> add, state;
        // Whether the scope lets the field with this `id` through.
        bool reads(py::handle field, bool state) const;
    };
    FieldScope field_scope(py::object worker, py::handle gdocid, py::handle own,
                           py::handle fields_arcid, py::handle symlinks, py::handle users,
                           py::handle groups, bool states);

}  // namespace )
