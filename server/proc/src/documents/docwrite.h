// Pieces the writers of documents and field values share.
#pragma once

#include <string>

#include "dbread.h"
#include "vk/pyclass.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // A bound table's name quoted for statement text.
    std::string tname(py::handle table);
    // A column name from a stored definition, quoted for statement text.
    std::string colq(py::handle name);
    // Inserts the (gdocid, refname) pairs of `pairs` into the link table `t`
    // in one statement; a pair listed twice or stored meanwhile stays one row.
    void insert_links(py::handle db, const std::string& t, const py::list& pairs);

    // `text` as the database's character set can hold it: encoded in the
    // profile's `db_encoding` without the characters it cannot represent, then
    // decoded back. "latin1" stands for the system's code page, cp1252, as in
    // the SQL layer.
    py::object to_db_text(py::handle con, py::handle text);
    // The full text of a document's `ftx` (a text, or a VelkornFulltext whose
    // text is brought to the database's character set when it was read in
    // another); "" for anything else.
    py::object db_fulltext(py::handle con, py::handle ftx);

    // A new history entry of the user for the task with up to two values.
    py::object history_of(py::handle userid, vk::Task task, py::handle value1,
                          py::handle value2 = py::none());
    // Writes one entry for one document or a list of them through write_history.
    void put_history(py::handle self, py::handle entry, py::handle profile, py::handle gdocid);

    // The integer value of a document id (a whole number; anything else raises).
    inline py::object as_int(py::handle v) {
        return vk::whole_number(v, "a document id must be a whole number");
    }
    // A datetime value (instance of datetime.datetime).
    bool is_datetime(py::handle v);
    // "YYYY-MM-DD HH:MM:SS" of a datetime, fractions cut off.
    py::object iso_seconds(py::handle dt);

    void add_placeholder_methods(vk::ClassBuilder &
                                 b);               // parse_txt, parse_addfields, parse_sqlstring
    void add_write_methods(vk::ClassBuilder & b);  // write, create and their variants

    py::object save_addfield(py::object self, py::object field, py::object gdocids,
                             py::object profile, py::object userid);
    py::object parse_addfields(py::object self, py::object doc);
    // A document that was not created keeps no archive, and no id unless one
    // was supplied or generated (the id property takes a value only once).
    inline void drop_ids(py::handle doc) {
        vk::doc(doc).set_gdocid(py::none());
        vk::doc(doc).set_arcid(py::none());
    }
    // The current local date-time to the second.
    py::object now_seconds();
    // ArcidNotFoundError for the document, naming the profile's undistributed archive.
    [[noreturn]] void arcid_not_found(py::handle doc, py::handle con);
    // A new document's field definitions into `fields` and its state fields into
    // `states_attr` ("statefields" or "statusdict"), each only when empty.
    void fill_field_maps(py::handle self, py::handle con, py::handle db, py::handle doc,
                         const char* states_attr);
    // Saving a document in the per-archive layout.
    py::object write35(py::object self, py::object doc, py::object logid);
    // Creating a document in the per-archive layout.
    py::object create35(py::object self, py::object doc, py::object arcid, py::object logid);
    // The per-archive table `name` (arc_...), reflected once and kept as the
    // profile's `arc_tbl`; an operation keeps the returned table for all its
    // statements instead of reading the shared slot again.
    py::object archive_table(py::handle con, const std::string& name);
    py::object arc_row(py::handle self, py::handle con, py::handle db, const char* column,
                       py::handle value, const char* msg, py::handle logid);

}  // namespace )
