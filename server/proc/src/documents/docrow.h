// The document row of a load: the statement that reads a document's row
// of sys_doc with its archive and owner, and the positions of its columns.
#pragma once

#include <string>
#include <utility>

#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The document row's statement of one profile: the columns of sys_doc that
    // the levels read, by position, with the archive and the owner's name.
    // With the base level the same statement also brings the document's open
    // resubmissions, symbolic links and subscriptions (subqueries), so the row
    // and these facts come from one read.
    struct RowShape {
        py::object doc_table, abo_table;  // keep the tables alive while the entry is used
        std::string sql;
        // The select list of the row's columns and the joins after "sys_doc d".
        std::string select, joins;
        // The same statement in parts, for a caller that reads the row within
        // a statement of its own (see row_statement); `token` names the shape.
        py::object token, columns, tables;
        // With the base level: the columns that bring the archive's field
        // definitions along after the row's (see definitions_columns), and
        // the token of a row read with them.
        std::string definitions;
        py::object definitions_token;
        long width = 0;  // columns of the row
        int states = 0;
        bool expired = false;
        bool facts = false;  // the subquery columns follow the state words
        bool abo = false;
    };

    enum DocCol {
        D_GDOCID,
        D_ARCID,
        D_USERID,
        D_PAGES,
        D_NAME,
        D_DATE,
        D_MODIFIED,
        D_MODIFIED_USERID,
        D_EDITMODE,
        D_DOCLOC,
        D_ORILOC,
        D_EXTLOC,
        D_SRCLOC,
        D_FILENAME,
        D_FILETYPE,
        D_CHECKOUT,
        D_SHA1,
        A_ARCID,
        A_NAME,
        A_TBLNAME,
        A_STORAGEID,
        U_USERNAME,
        D_EXPIRED,
        D_EXPIRED_SETBY,  // the last two only when sys_doc has them
    };

    // The row's statement of a profile's connection, made once per table set
    // and kept for the process's life; `facts` adds the base level's
    // subqueries. Call with the GIL held.
    const RowShape& row_shape(py::handle con, bool facts);

    // A table's name quoted for a statement.
    std::string name_of(py::handle table);

    // The values of the document row read by a statement of the caller's (see
    // row_statement): `given` is (shape token, values); the values when they
    // are of `shape` and the row of document `id`, null otherwise.  A row
    // read with the field definitions gives its own columns alone; with
    // `definitions`, those columns' values (the definition rows' fingerprint
    // or none, the database's limit of joined texts).
    py::object prefetched_row(py::handle given, const RowShape& shape, py::handle id,
                              std::pair<py::object, py::object>* definitions = nullptr);

    // Columns after a document row (of "sys_doc d" joined with its archive
    // as "a") that bring the fingerprint of the definition rows of the
    // archive's index fields as the field reader reads them for the
    // document's own archive and the archive a client names (bound as :fa,
    // none for no other): the rows' hashes in its order as one text (none
    // without rows), and the limit of joined texts that tells a whole text
    // from one cut short.
    extern const char* const kDefinitionColumns;
    // The columns of one definition row (sys_addfieldxs x joined with
    // sys_addfields f), and the order that makes rows of equal position and
    // display name follow one another alike in every statement.
    extern const char* const kDefinitionRow;
    extern const char* const kDefinitionTies;
    // The hash of one definition row, as the fingerprint joins them.
    extern const char* const kDefinitionHash;

    // A stored path's text without NUL characters (anything else as it is).
    py::object without_nul(py::object v);

    // ".ext" of the last component of a path (split at both separators), ""
    // without one.
    py::object extension(py::handle path);

}  // namespace )
