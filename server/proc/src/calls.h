// The functions behind the server core's typed calls (vkproc/api.h): each
// is also the body of the Python method of the same name, so both run the
// same code.  Defined in the file named beside each.
#pragma once

#include <pybind11/pybind11.h>

#include "documents/fields.h"
#include "vk/pyclass.h"

namespace vkp __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // documents/docload.cpp
    py::object load(py::object self, py::object doc, py::object gdocid, py::object level,
                    py::object orderbyname, py::object logid, py::object gridcolumns,
                    py::object row);
    // Like all functions here it works on Python objects, so a C++ caller must hold the GIL.
    py::object row_statement(py::object self, py::object profile, py::object base,
                             py::object level);
    // documents/docvalues.cpp
    py::object answer_values(py::object self, py::object profile, py::object given,
                             py::object gdocid, py::object level, py::object fields_arcid,
                             py::object logid);
    // documents/docwrite.cpp
    py::object write(py::object self, py::object doc, py::object logid);
    // There are no default arguments in these declarations: a C++ caller passes each one, even
    // those a Python caller might leave out. Arguments are taken by value, each holding its own
    // reference, so the caller's objects stay valid.
    py::object create(py::object self, py::object doc, py::object arcid, py::object logid);
    // documents/history.cpp
    py::object write_history(py::object self, py::object doc, py::object msg, py::object userid,
                             py::object taskid, py::object history, py::object profile,
                             py::object gdocid, py::object logid);
    // The order differs from write_history: gdocid comes second here, before userid and taskid,
    // but near the end there. All are py::object, so swapped arguments compile without a warning.
    py::object read_history(py::object self, py::object doc, py::object gdocid, py::object userid,
                            py::object taskid, py::object profile, py::object params);
    // documents/storage.cpp
    py::tuple duplicate_files(py::object self, py::object con, py::object doc, py::object error,
                              py::object right_src, py::object gdocid_src);
    py::object create_arcpath(py::object self, py::object doc, py::object is_revisionsave);
    // Same signature as create_tempname, so the compiler cannot tell a mix-up of the two.
    py::object create_basename(py::object self, py::object doc);
    py::object create_tempname(py::object self, py::object doc);
    // documents/retention.cpp
    py::object recalculate_expired_date(py::object self, py::object gdocid, py::object profile);
    // arcid comes before gdocid here and in set_standard_expired_date, while
    // recalculate_expired_date takes gdocid first and no arcid.
    py::object reset_expired_date(py::object self, py::object arcid, py::object gdocid,
                                  py::object profile);
    py::object set_standard_expired_date(py::object self, py::object arcid, py::object gdocid,
                                         py::object profile);
    // documents/fieldsave.cpp
    py::object refresh_fieldtxt(py::object self, py::object doc, py::object gdocid,
                                py::object profile);
    // Field first, then the documents, in the plural; refresh_fieldtxt above takes one doc and one
    // gdocid instead.
    py::object save_addfield(py::object self, py::object field, py::object gdocids,
                             py::object profile, py::object userid);
    // Takes the arguments of save_addfield in the same order, with oldvalues added at the end.
    py::object save_statefield(py::object self, py::object field, py::object gdocids,
                               py::object profile, py::object userid, py::object oldvalues);
    // documents/annotations.cpp
    py::object save_annotation(py::object self, py::object anno, py::object gdocid,
                               py::object profile, py::object logid);
    // The result is declared as a plain object, so check what it is before using it as a list.
    py::object get_annotations(py::object self, py::object gdocid, py::object profile,
                               py::object userids, py::object logid);
    // jobs/jobfile.cpp
    py::object write_to_file(py::object self, py::object doc, py::object jobname,
                             py::object usestatus35);
    // Shares self, doc and jobname with write_to_file, but has no usestatus35.
    py::object read_from_file(py::object self, py::object doc, py::object jobname);
    // `filename` and `fpath` are separate arguments with the profile and the doc between them;
    // keep the order in mind when calling.
    py::object create_new_template(py::object self, py::object arcid, py::object filename,
                                   py::object profile, py::object doc, py::object fpath);
    // documents/checkout.cpp
    py::object checkout(py::object self, py::object doc, py::object userid);
    py::object checkin(py::object self, py::object doc, py::object userid);
    // Starts like checkout and checkin with doc and userid, and takes docids besides.
    py::object set_editmode(py::object self, py::object doc, py::object userid, py::object docids);
    // workflow/resub_flow.cpp
    py::object forward_resub(py::object self, py::object doc, py::object recipients,
                             py::object options, py::object required);
    py::object setstate_done(py::object self, py::object doc);
    // workflow/workflow.cpp
    py::object create_resub(py::object self, py::object doc, py::object recipients,
                            py::object subject, py::object text, py::object options,
                            py::object wf_ids, py::object controller, py::object date,
                            py::object alarm, py::object required, py::object delta);
    // The only function of this group with a declared flag as its result; create_resub and
    // delete_resub return a plain object that the caller has to examine. It also takes user and
    // group as two arguments, where create_resub has recipients.
    py::bool_ change_resub(py::object self, py::object doc, py::object subject, py::object text,
                           py::object user, py::object group, py::object controller,
                           py::object date, py::object alarm, py::object status);
    py::object delete_resub(py::object self, py::object doc);
    // search/search.cpp
    py::object search(py::object self, py::object fav, py::object max_bytes);
    // Declared to return a text, whereas search may return any object.
    py::str resolve_arcids(py::object self, py::object fav);
    // bookmarks/read.cpp
    namespace bookmark {
    // In the same nested namespace as the writing functions, so C++ callers name it
    // bookmark::read_xml.
    py::object read_xml(py::object self, py::object xmlstr);
    }

    // The profile's connection (VelkornCon):
    // rights/rights.cpp
    py::object read_rights(py::object self, py::object db, py::object arcid, py::object gdocid,
                           py::object group, py::object user, py::object single_rights,
                           py::object doc_rights, py::object grouplist, py::object logid);
    // rights/grants.cpp
    py::list read_docrights(py::object self, py::object db, py::object gdocid, py::object user,
                            py::object src_userid, py::object logid);
    // rights/users.cpp
    py::object read_user(py::object self, py::object db, py::object name, py::object userid,
                         py::object logid);
    // Takes neither a name nor an id, unlike read_user; the list type lets a caller loop over the
    // result directly.
    py::list read_users(py::object self, py::object db, py::object logid);
    py::list resolve_membership(py::object self, py::object db, py::object userid,
                                py::object logid);
    // rights/groups.cpp
    py::object read_group(py::object self, py::object db, py::object name, py::object groupid,
                          py::object get_objects, py::object logid);
    py::list read_groups(py::object self, py::object db, py::object logid);
    // Has no db and no logid, unlike its neighbours: a caller cannot hand it a connection, only
    // the group.
    py::list resolve_group(py::object self, py::object group);
    // profile/holidays.cpp
    py::list get_holidaylist(py::object self, py::object db, py::object user, py::object start,
                             py::object end, py::object logid);
    // profile/arctree.cpp: read_arctree, declared in documents/fields.h
    // documents/fields.cpp
    py::list read_addfields(py::object self, py::object db, py::object arcid, py::object userid,
                            py::object groupid, py::object logid, py::object no_fielditems);
    // addid comes before name here, the reverse of read_user and read_group, where the name is
    // first. Swapped arguments would still compile.
    py::object read_addfield(py::object self, py::object db, py::object addid, py::object name,
                             py::object logid);
    // sql/con.cpp: the methods _makeconstr and _makeconargs
    py::object makeconstr(py::object self, py::object user, py::object password, py::object server,
                          py::object port, py::object db_name, py::object encoding,
                          py::object collation, py::object dbadmin);
    // Takes nothing but the object, so unlike makeconstr a caller cannot pass a user, server or
    // password for one call. The Python methods of this pair carry a leading underscore that the
    // C++ names lack.
    py::object makeconargs(py::object self);

    // Publishes the table of these functions as velkorn_proc._api; called
    // once the processing classes exist (api.cpp).
    void publish_api(py::module_ & m);

}  // namespace )
