// Typed views of the object model: a small C++ face per class that the
// handlers and the processing code touch most, over the Python object itself.
//
//   vk::view::Document doc(obj);
//   py::object id = doc.gdocid();          // reads the property `gdocid`
//   doc.set_title(py::str("Rechnung"));    // `doc.title = ...`
//   if (doc.is_checkout()) ...             // a flag: Python truth, as `if doc.is_checkout:`
//
// Rules:
// - The constructor tables of the classes and the views come from the one
//   list per class below (X(member, "name", default, kind)): the module that
//   builds a class expands its list into the `vk::Attr` table (the default
//   column is spelt there, in the module's scope), the view expands it into
//   its members.  A name added, renamed or removed changes both; a misspelt
//   member is a compile error.
// - A view reads and writes through the ordinary attribute protocol with the
//   interned name, exactly as `obj.name` and `obj.name = v` do in Python:
//   properties (also of subclasses) are honoured, a private value "__x" is
//   reached through its property "x", and `__dict__` order is the
//   constructor's.  A view holds a borrowed handle: keep the object alive.
// - Kinds: `Obj` reads a `py::object` and takes a handle or any C++ value
//   that pybind11 converts (as `obj.attr(name) = value` does); `Bool` a flag as Python truth (with
//   `<member>_object()` for the value itself and `set_<member>(bool)`);
//   `Text` a str as UTF-8 (only where the class keeps the value a str, else
//   a TypeError) with `<member>_object()` and a `py::handle` setter.
// - A missing attribute raises AttributeError, unless the view was made with
//   `Missing::None`: then a value that cannot be read (missing, or its
//   property failing) reads as None, as pybind11's getattr(obj, name, none).
// - Call with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vk/pyutil.h"
#include "vk/settings.h"

// clang-format off
#define VK_BASE_OBJECT_ATTRS(X) \
    X(arcid, "__arcid", Def::None, Obj) \
    X(gdocid, "__gdocid", Def::None, Obj) \
    X(profile, "profile", Def::None, Obj) \
    X(version, "version", version_default, Obj) \
    X(result, "result", Def::False, Obj) \
    X(q_id, "q_id", Def::None, Obj) \
    X(wf_id, "wf_id", Def::None, Obj) \
    X(tim_id, "tim_id", Def::None, Obj) \
    X(tim_ref, "tim_ref", Def::None, Obj) \
    X(prio, "prio", prio_default, Obj) \
    X(debug, "debug", Def::False, Bool) \
    X(userid, "userid", Def::None, Obj) \
    X(groupid, "groupid", Def::None, Obj) \
    X(options, "options", Def::None, Obj) \
    X(required, "required", Def::None, Obj) \
    X(date, "date", Def::None, Obj) \
    X(alarm, "alarm", Def::None, Obj) \
    X(alarm_date, "alarm_date", Def::None, Obj) \
    X(created, "created", Def::None, Obj) \
    X(modified, "modified", Def::False, Bool) \
    X(modified_date, "modified_date", Def::None, Obj) \
    X(modified_userid, "modified_userid", Def::None, Obj) \
    X(error, "error", Def::False, Obj) \
    X(tasks, "tasks", Def::List, Obj) \
    X(attachments, "attachments", Def::List, Obj) \
    X(tempid, "tempid", Def::None, Obj) \
    X(encoding, "__encoding", Def::None, Obj) \
    X(errortext, "__errortext", Def::EmptyText, Text)

#define VK_DOCUMENT_HEAD_ATTRS(X) X(config, "config", Def::None, Obj)

#define VK_DOCUMENT_BODY_ATTRS(X) \
    X(path, "__path", Def::EmptyText, Obj) \
    X(is_checkout, "__is_checkout", Def::False, Bool) \
    X(docid, "_docid", Def::None, Obj) \
    X(tblname, "tblname", Def::None, Obj) \
    X(archive, "archive", Def::None, Obj) \
    X(title, "title", Def::EmptyText, Obj) \
    X(doc_class, "doc_class", Def::None, Obj) \
    X(arcdate, "arcdate", Def::None, Obj) \
    X(expired, "expired", Def::None, Obj) \
    X(expired_setby, "expired_setby", Def::None, Obj) \
    X(expired_userid, "expired_userid", Def::None, Obj) \
    X(expired_modified, "expired_modified", Def::False, Bool) \
    X(basename, "basename", Def::EmptyText, Obj) \
    X(storageid, "storageid", Def::Zero, Obj) \
    X(oriloc, "oriloc", Def::EmptyText, Obj) \
    X(docloc, "docloc", Def::EmptyText, Obj) \
    X(extloc, "extloc", Def::EmptyText, Obj) \
    X(stored_srcloc, "_srcloc", Def::EmptyText, Obj) \
    X(tmploc, "tmploc", Def::EmptyText, Obj) \
    X(ocrxmlpath, "ocrxmlpath", Def::EmptyText, Obj) \
    X(txtloc, "txtloc", Def::EmptyText, Obj) \
    X(outfile, "outfile", Def::EmptyText, Obj) \
    X(ftx, "ftx", new_fulltext, Obj) \
    X(fulltxt, "fulltxt", Def::EmptyText, Obj) \
    X(tags, "tags", Def::List, Obj) \
    X(doctags, "doctags", Def::EmptyText, Obj) \
    X(fieldtxt, "fieldtxt", Def::EmptyText, Obj) \
    X(annotxt, "annotxt", Def::EmptyText, Obj) \
    X(user, "user", Def::EmptyText, Obj) \
    X(status, "status", Def::Zero, Obj) \
    X(states, "states", Def::Dict, Obj) \
    X(in_progress, "in_progress", Def::Zero, Obj) \
    X(in_editmode, "in_editmode", Def::None, Obj) \
    X(in_resub, "in_resub", Def::False, Bool) \
    X(statusdict, "statusdict", odict, Obj) \
    X(statefields, "statefields", odict, Obj) \
    X(statstr, "statstr", Def::None, Obj) \
    X(ocrtype, "ocrtype", Def::None, Obj) \
    X(ocrqf, "ocrqf", Def::None, Obj) \
    X(tagloc, "tagloc", Def::EmptyText, Obj) \
    X(target_date, "target_date", Def::None, Obj) \
    X(editor, "editor", Def::EmptyText, Obj) \
    X(info, "info", Def::EmptyText, Obj) \
    X(timeroptions, "timeroptions", Def::None, Obj) \
    X(origin, "origin", Def::EmptyText, Obj) \
    X(filename, "filename", Def::EmptyText, Obj) \
    X(filetype, "filetype", Def::EmptyText, Obj) \
    X(sha1, "sha1", Def::None, Obj) \
    X(links, "links", Def::List, Obj) \
    X(filter, "filter", Def::List, Obj) \
    X(fields, "fields", odict, Obj) \
    X(fields_arcid, "fields_arcid", Def::None, Obj) \
    X(params, "params", Def::Dict, Obj) \
    X(barcodes, "barcodes", Def::List, Obj) \
    X(history, "history", Def::List, Obj) \
    X(email, "email", Def::None, Obj) \
    X(svn_link, "svn_link", Def::None, Obj) \
    X(svn_version, "svn_version", Def::None, Obj) \
    X(svn_revision, "svn_revision", Def::None, Obj) \
    X(svn_date, "svn_date", Def::None, Obj) \
    X(svn_info, "svn_info", Def::None, Obj) \
    X(svn_history, "svn_history", Def::List, Obj) \
    X(workflows, "workflows", Def::List, Obj) \
    X(checkout_userid, "checkout_userid", Def::None, Obj) \
    X(is_revisionsave, "is_revisionsave", Def::False, Bool) \
    X(is_changeable, "is_changeable", Def::False, Bool) \
    X(importpath, "importpath", Def::None, Obj) \
    X(annotations, "annotations", Def::List, Obj) \
    X(pages, "pages", Def::None, Obj) \
    X(file_size, "file_size", Def::None, Obj) \
    X(file_created, "file_created", Def::None, Obj) \
    X(file_modified, "file_modified", Def::None, Obj) \
    X(rights, "rights", Def::Zero, Obj) \
    X(symbolic_arcid, "symbolic_arcid", Def::None, Obj) \
    X(symlinks, "symlinks", Def::EmptyText, Obj) \
    X(rights_list, "rights_list", Def::List, Obj) \
    X(abo_userid, "abo_userid", Def::None, Obj) \
    X(sap, "sap", Def::List, Obj) \
    X(commentary, "commentary", Def::List, Obj)

#define VK_REQUEST_ATTRS(X) \
    X(reqtype, "__reqtype", Def::None, Obj) \
    X(anno, "__anno", Def::None, Obj) \
    X(data, "__data", Def::None, Obj) \
    X(fields, "__fields", Def::None, Obj) \
    X(resubuser, "resubuser", Def::None, Obj) \
    X(controllerid, "controllerid", Def::None, Obj) \
    X(filename, "filename", Def::None, Obj) \
    X(datalen, "datalen", Def::None, Obj) \
    X(filehash, "filehash", Def::None, Obj) \
    X(filedate, "filedate", Def::None, Obj) \
    X(datatype, "datatype", Def::None, Obj) \
    X(page, "page", Def::Zero, Obj) \
    X(revision, "revision", Def::Zero, Obj) \
    X(annotype, "annotype", Def::None, Obj) \
    X(annouser, "annouser", Def::None, Obj) \
    X(sock, "sock", Def::None, Obj) \
    X(parameter, "parameter", Def::None, Obj) \
    X(history, "history", Def::List, Obj) \
    X(lang, "lang", Def::None, Obj) \
    X(fields_arcid, "fields_arcid", Def::None, Obj) \
    X(symbolic_arcid, "symbolic_arcid", Def::None, Obj) \
    X(in_editmode, "in_editmode", Def::None, Obj) \
    X(selected_cols, "selected_cols", Def::None, Obj) \
    X(need_reconnect, "need_reconnect", Def::False, Bool) \
    X(sessionid, "sessionid", Def::None, Obj)

#define VK_STATEFIELD_ATTRS(X) \
    X(name, "name", Def::None, Obj) \
    X(id, "id", Def::None, Obj) \
    X(arcid, "arcid", Def::None, Obj) \
    X(gdocid, "gdocid", Def::None, Obj) \
    X(value, "__value", Def::None, Obj) \
    X(oldvalue, "__oldvalue", Def::None, Obj) \
    X(bitmask, "__bitmask", Def::None, Obj) \
    X(modified, "modified", Def::False, Bool) \
    X(modified_search, "modified_search", Def::False, Bool) \
    X(addfield, "addfield", Def::None, Obj) \
    X(addfieldid, "addfieldid", Def::None, Obj) \
    X(func, "func", Def::None, Obj) \
    X(stored_function, "_function", Def::None, Obj) \
    X(rights, "rights", Def::None, Obj) \
    X(indexcolumnid, "indexcolumnid", Def::Zero, Obj) \
    X(or_junction, "or_junction", Def::False, Bool) \
    X(history, "history", Def::List, Obj) \
    X(tempid, "tempid", Def::None, Obj) \
    X(flags, "flags", Def::None, Obj)

#define VK_ADDFIELD_HEAD_ATTRS(X) \
    X(name, "name", Def::None, Obj) \
    X(value, "__value", Def::None, Obj) \
    X(valuehigh, "valuehigh", Def::None, Obj) \
    X(oldvalue, "oldvalue", Def::None, Obj) \
    X(negated, "negated", Def::False, Bool) \
    X(or_junction, "or_junction", Def::False, Bool) \
    X(add, "add", Def::None, Obj) \
    X(id, "id", Def::Zero, Obj) \
    X(type, "type", Def::Zero, Obj) \
    X(mode, "mode", Def::Zero, Obj) \
    X(checkprogram, "checkprogram", Def::None, Obj) \
    X(description, "description", Def::None, Obj) \
    X(format, "__format", Def::List, Obj) \
    X(options, "options", Def::Zero, Obj) \
    X(defaultvalue, "defaultvalue", Def::None, Obj) \
    X(items, "items", Def::List, Obj) \
    X(pos, "pos", Def::Zero, Obj) \
    X(modified, "modified", Def::False, Bool) \
    X(modified_search, "modified_search", Def::False, Bool)

#define VK_ADDFIELD_TAIL_ATTRS(X) \
    X(rights, "rights", Def::None, Obj) \
    X(indextableid, "indextableid", Def::Zero, Obj) \
    X(history, "history", Def::List, Obj) \
    X(values_query, "values_query", Def::None, Obj) \
    X(tempid, "tempid", Def::None, Obj) \
    X(flags, "flags", Def::None, Obj)

#define VK_WORKFLOW_ATTRS(X) \
    X(wf_name, "wf_name", Def::None, Obj) \
    X(wf_type, "wf_type", Def::Zero, Obj) \
    X(wf_pre, "wf_pre", Def::List, Obj) \
    X(wf_origin, "wf_origin", Def::None, Obj) \
    X(usr_counter, "usr_counter", Def::Zero, Obj) \
    X(grp_counter, "grp_counter", Def::Zero, Obj) \
    X(doc_counter, "doc_counter", Def::Zero, Obj) \
    X(status, "status", Def::None, Obj) \
    X(else_tasks, "else_tasks", Def::None, Obj) \
    X(condition, "condition", Def::None, Obj) \
    X(importpath, "importpath", Def::None, Obj) \
    X(wf_prio, "wf_prio", Def::Zero, Obj) \
    X(wf_trigger, "wf_trigger", Def::None, Obj) \
    X(inherited_from, "inherited_from", Def::Zero, Obj) \
    X(inherited_trigger, "inherited_trigger", Def::List, Obj) \
    X(info, "info", Def::EmptyText, Obj) \
    X(comment, "comment", Def::EmptyText, Obj) \
    X(userid_work, "userid_work", Def::None, Obj) \
    X(userid_shed, "userid_shed", Def::None, Obj) \
    X(hist_id, "hist_id", Def::None, Obj) \
    X(groups, "groups", Def::None, Obj) \
    X(users, "users", Def::None, Obj) \
    X(username, "username", Def::EmptyText, Obj) \
    X(groupname, "groupname", Def::EmptyText, Obj)

#define VK_USER_ATTRS(X) \
    X(name, "name", Def::None, Obj) \
    X(id, "id", Def::None, Obj) \
    X(src_userid, "src_userid", Def::None, Obj) \
    X(displayname, "displayname", Def::None, Obj) \
    X(email, "email", Def::None, Obj) \
    X(flags, "flags", Def::None, Obj) \
    X(password, "password", Def::None, Obj) \
    X(profile, "profile", Def::None, Obj) \
    X(rights, "rights", Def::Zero, Obj) \
    X(role, "role", Def::Zero, Obj) \
    X(grouplist, "grouplist", Def::List, Obj) \
    X(employees, "employees", Def::List, Obj) \
    X(tempid, "tempid", Def::None, Obj)

// VelkornSearch, a search expression and the bookmark it is stored as.
#define VK_SEARCH_ATTRS(X) \
    X(profile, "profile", Def::None, Obj) \
    X(selected_cols, "selected_cols", Def::None, Obj) \
    X(order, "order", Def::None, Obj) \
    X(name, "name", Def::None, Obj) \
    X(id, "id", Def::None, Obj) \
    X(date, "date", Def::None, Obj) \
    X(searchtype, "searchtype", Def::None, Obj) \
    X(userid, "userid", Def::None, Obj) \
    X(groupid, "groupid", Def::None, Obj) \
    X(urights, "urights", Def::None, Obj) \
    X(grights, "grights", Def::None, Obj) \
    X(sqlwhere, "sqlwhere", Def::None, Obj) \
    X(sqlwhere_operator, "sqlwhere_operator", Def::None, Obj) \
    X(sqlwhere_only, "sqlwhere_only", Def::False, Bool) \
    X(constructive, "constructive", Def::False, Bool) \
    X(maxvalues, "maxvalues", Def::None, Obj) \
    X(refsearch, "refsearch", Def::None, Obj) \
    X(refsearch_negated, "refsearch_negated", Def::False, Bool) \
    X(searchuserid, "searchuserid", Def::None, Obj) \
    X(searchuser, "searchuser", Def::None, Obj) \
    X(searchuser_negated, "searchuser_negated", Def::False, Bool) \
    X(searchgroupid, "searchgroupid", Def::None, Obj) \
    X(searchgroup, "searchgroup", Def::None, Obj) \
    X(searchgroup_negated, "searchgroup_negated", Def::False, Bool) \
    X(arcid, "arcid", Def::None, Obj) \
    X(gdocid, "gdocid", Def::None, Obj) \
    X(gdocidwithsymlink, "gdocidwithsymlink", Def::False, Bool) \
    X(timref, "timref", Def::None, Obj) \
    X(checkout, "checkout", Def::None, Obj) \
    X(inresub, "inresub", Def::False, Bool) \
    X(inresub_negated, "inresub_negated", Def::False, Bool) \
    X(state, "state", Def::Zero, Obj) \
    X(notstate, "notstate", Def::Zero, Obj) \
    X(searchdate, "searchdate", Def::None, Obj) \
    X(searchdatehigh, "searchdatehigh", Def::None, Obj) \
    X(searchdate_negated, "searchdate_negated", Def::False, Bool) \
    X(ftx_fields, "ftx_fields", Def::None, Obj) \
    X(searchstring, "searchstring", Def::None, Obj) \
    X(searchstring_negated, "searchstring_negated", Def::False, Bool) \
    X(ftx_matchagainst, "ftx_matchagainst", Def::False, Bool) \
    X(ftx_naturalmode, "ftx_naturalmode", Def::False, Bool) \
    X(ftx_booleanmode, "ftx_booleanmode", Def::False, Bool) \
    X(ftx_withqueryexpansion, "ftx_withqueryexpansion", Def::False, Bool) \
    X(count, "count", Def::False, Bool) \
    X(resulttype, "resulttype", Def::None, Obj) \
    X(direction, "direction", Def::None, Obj) \
    X(addfields, "addfields", Def::List, Obj) \
    X(statefields, "statefields", Def::List, Obj) \
    X(user_context, "user_context", Def::None, Obj) \
    X(resubdate, "resubdate", Def::None, Obj) \
    X(resubdate_high, "resubdate_high", Def::None, Obj) \
    X(resubalarm, "resubalarm", Def::None, Obj) \
    X(resubalarm_high, "resubalarm_high", Def::None, Obj) \
    X(resubuserid, "resubuserid", Def::None, Obj) \
    X(resubuserid_negated, "resubuserid_negated", Def::False, Bool) \
    X(resubuserid_list, "resubuserid_list", Def::None, Obj) \
    X(resubcontrollerid, "resubcontrollerid", Def::None, Obj) \
    X(resubcontrollerid_negated, "resubcontrollerid_negated", Def::False, Bool) \
    X(resubstate, "resubstate", Def::None, Obj) \
    X(resubstate_negated, "resubstate_negated", Def::False, Bool) \
    X(resubnotstate, "resubnotstate", Def::None, Obj) \
    X(resubdate_negated, "resubdate_negated", Def::False, Bool) \
    X(resubalarm_negated, "resubalarm_negated", Def::False, Bool) \
    X(docname, "docname", Def::None, Obj) \
    X(docname_negated, "docname_negated", Def::False, Bool) \
    X(filetype, "filetype", Def::None, Obj) \
    X(filetype_negated, "filetype_negated", Def::False, Bool) \
    X(grouplist, "grouplist", Def::List, Obj) \
    X(userlist, "userlist", Def::List, Obj) \
    X(usemodifieddate, "usemodifieddate", Def::None, Obj) \
    X(searchdatetype, "searchdatetype", Def::None, Obj) \
    X(selectedarcid, "selectedarcid", Def::None, Obj) \
    X(verify, "verify", Def::False, Bool) \
    X(debug, "debug", Def::False, Bool) \
    X(abo_userid, "abo_userid", Def::None, Obj) \
    X(guid, "__guid", Def::None, Obj) \
    X(rightsmask, "rightsmask", Def::None, Obj) \
    X(bookmark, "bookmark", Def::None, Obj) \
    X(dont_refresh_dataset, "dont_refresh_dataset", Def::False, Bool) \
    X(dont_inheritate, "dont_inheritate", Def::False, Bool) \
    X(groupby, "groupby", Def::None, Obj) \
    X(selectedcols_inresub, "selectedcols_inresub", Def::False, Bool)

// VelkornArchive, a row of the archive table.
#define VK_ARCHIVE_ATTRS(X) \
    X(arcname, "arcname", Def::None, Obj) \
    X(id, "id", Def::Zero, Obj) \
    X(lgrid, "lgrid", Def::Zero, Obj) \
    X(tblname, "tblname", Def::None, Obj) \
    X(flags, "flags", Def::Zero, Obj) \
    X(backpic, "backpic", Def::None, Obj) \
    X(icon, "icon", Def::Zero, Obj) \
    X(type, "type", Def::Zero, Obj) \
    X(options, "options", Def::Zero, Obj) \
    X(defdocname, "defdocname", Def::None, Obj) \
    X(storageid, "storageid", Def::Zero, Obj) \
    X(rights, "rights", Def::None, Obj) \
    X(addfields, "addfields", Def::List, Obj) \
    X(statefields, "statefields", Def::List, Obj) \
    X(modified, "modified", Def::False, Bool) \
    X(modified_user, "modified_user", Def::False, Bool) \
    X(modified_addfields, "modified_addfields", Def::False, Bool) \
    X(modified_statefields, "modified_statefields", Def::False, Bool) \
    X(tempid, "tempid", Def::None, Obj) \
    X(duration, "duration", Def::None, Obj) \
    X(interval, "interval", Def::None, Obj)

// VelkornGroup.
#define VK_GROUP_ATTRS(X) \
    X(name, "name", Def::None, Obj) \
    X(id, "id", Def::None, Obj) \
    X(members, "members", Def::List, Obj) \
    X(profile, "profile", Def::None, Obj) \
    X(rights, "rights", Def::Zero, Obj) \
    X(role, "role", Def::Zero, Obj) \
    X(flags, "flags", Def::None, Obj) \
    X(adpath, "adpath", Def::None, Obj) \
    X(email, "email", Def::None, Obj) \
    X(tempid, "tempid", Def::None, Obj)

// VelkornHistory, one history entry.  Its constructor sets the values from its
// arguments, so this list has no default column; `gdocid` (set once, as a
// whole number), `date` and `msg` are properties over "_gdocid", "_date" and
// "_msg".
#define VK_HISTORY_ATTRS(X) \
    X(gdocid, "gdocid", -, Obj) \
    X(taskid, "taskid", -, Obj) \
    X(userid, "userid", -, Obj) \
    X(date, "date", -, Obj) \
    X(msg, "msg", -, Obj) \
    X(value1, "value1", -, Obj) \
    X(value2, "value2", -, Obj) \
    X(value3, "value3", -, Obj) \
    X(username, "username", -, Obj) \
    X(stored_gdocid, "_gdocid", -, Obj) \
    X(stored_date, "_date", -, Obj) \
    X(stored_msg, "_msg", -, Obj)

// VelkornAnnotation, one annotation of a document.
#define VK_ANNOTATION_ATTRS(X) \
    X(text, "text", Def::None, Obj) \
    X(layer, "layer", Def::Zero, Obj) \
    X(page, "page", Def::Zero, Obj) \
    X(authorid, "authorid", Def::None, Obj) \
    X(created, "created", Def::None, Obj) \
    X(modified_date, "modified_date", Def::None, Obj) \
    X(iev, "iev", Def::None, Obj) \
    X(filepath, "filepath", Def::None, Obj) \
    X(svg, "svg", Def::None, Obj) \
    X(modified, "modified", Def::False, Bool) \
    X(rights, "rights", Def::Zero, Obj) \
    X(history, "history", Def::List, Obj)

// VelkornDLM, one document lifecycle (retention) rule.
#define VK_DLM_ATTRS(X) \
    X(id, "id", Def::None, Obj) \
    X(name, "name", Def::None, Obj) \
    X(type, "type", Def::None, Obj) \
    X(fieldid, "fieldid", Def::None, Obj) \
    X(item, "item", Def::None, Obj) \
    X(duration, "duration", Def::None, Obj) \
    X(interval, "interval", Def::None, Obj) \
    X(date, "date", Def::None, Obj) \
    X(prio, "prio", Def::None, Obj) \
    X(mode, "mode", Def::None, Obj) \
    X(modified, "modified", Def::False, Bool) \
    X(flags, "flags", Def::None, Obj)

// VelkornADEntry, an entry of the directory service.
#define VK_AD_ENTRY_ATTRS(X) \
    X(adclass, "adclass", Def::None, Obj) \
    X(adpath, "adpath", Def::None, Obj) \
    X(displayname, "displayname", Def::None, Obj) \
    X(samaccountname, "samaccountname", Def::None, Obj) \
    X(mail, "mail", Def::None, Obj) \
    X(useraccountcontrol, "useraccountcontrol", Def::Zero, Obj) \
    X(has_user, "has_user", Def::False, Bool)

// Names the constructor sets outside its tables, and properties over them
// (no default column: the constructor spells them).
#define VK_DOCUMENT_MORE_ATTRS(X) \
    X(tempname, "__tempname", -, Text) \
    X(write_empty_values, "write_empty_values", -, Obj) \
    X(srcloc, "srcloc", -, Obj)

// What the connector notes on a request it routes, and what a search's answer
// notes when its rows were cut (not set by the constructor).
#define VK_REQUEST_MORE_ATTRS(X) \
    X(has_session, "has_session", -, Bool) \
    X(truncated, "truncated", -, Bool)

// What the profile's readers note on an archive from its row: its state flags
// as the row has them (not set by the constructor).
#define VK_ARCHIVE_MORE_ATTRS(X) X(enabled, "enabled", -, Obj)

// What the search request notes on a search whose rows it cut (not set by the
// constructor).
#define VK_SEARCH_MORE_ATTRS(X) X(search_cut, "_search_cut", -, Bool)

// What the worker notes on the server object: the outages of the database
// links, by profile (made on first use).
#define VK_SERVER_MORE_ATTRS(X) X(db_outages, "db_outages", -, Obj) /* inventory: the outage of a profile's database */

// What the search request tells the search processor before each search, and
// what the processor notes after it (not set by its constructor).
#define VK_PROCESSING_MORE_ATTRS(X) \
    X(max_answer_bytes, "max_answer_bytes", -, Obj) /* per-process: the current request */ \
    X(truncated, "truncated", -, Bool) /* per-process: the current request */

#define VK_ADDFIELD_MORE_ATTRS(X) \
    X(encoding, "_encoding", -, Obj)

// What the bookmark reader keeps as read from a stored search's entry whose
// class has no member of that name (not set by the constructors): on a
// state field the index field's type, negation and field name, on an index
// field a state field's bit mask.
#define VK_STATEFIELD_MORE_ATTRS(X) \
    X(type, "type", -, Obj) \
    X(negated, "negated", -, Bool) \
    X(add, "add", -, Obj)
#define VK_ADDFIELD_BOOKMARK_ATTRS(X) X(bitmask, "bitmask", -, Obj)

// The server object (the connector that the workers and the login thread
// reach as `kvqserver`): the tables it shares with the request handlers.
// Its constructor sets them one by one, so this list has no default column.
#define VK_SERVER_ATTRS(X) \
    X(con, "con", -, Obj) /* inventory: profile settings */ \
    X(user, "user", -, Obj) /* inventory: user records */ \
    X(authuser, "authuser", -, Obj) /* inventory: sessions */ \
    X(active_user, "active_user", -, Obj) /* inventory: sessions */ \
    X(userrights, "userrights", -, Obj) /* inventory: user records */ \
    X(in_progress, "in_progress", -, Obj) /* inventory: documents in edit */ \
    X(archives, "archives", -, Obj) /* inventory: archive table */ \
    X(kvqpath, "kvqpath", -, Obj) /* per-process: a setting */ \
    X(mypath, "mypath", -, Obj) /* per-process: a setting */ \
    X(converterhosts, "converterhosts", -, Obj) /* per-process: a setting */ \
    X(requestqueue, "requestqueue", -, Obj) /* per-process: this process's jobs */ \
    X(server, "server", -, Obj) /* per-process: a handle given at start */ \
    X(use_servername, "use_servername", -, Obj) /* per-process: a setting */ \
    X(nossl, "nossl", -, Obj) /* per-process: a setting */ \
    X(develop, "develop", -, Obj) /* per-process: a setting */ \
    X(useremoterenderer, "useremoterenderer", -, Obj) /* per-process: a setting */ \
    X(gridfunc, "gridfunc", -, Obj) /* inventory: the grid-field library's */ \
    X(logpath, "logpath", -, Obj) /* per-process: a setting */ \
    X(cache, "cache", -, Obj) /* inventory: file cache */ \
    X(cached, "cached", -, Obj) /* inventory: file cache */ \
    X(queue_counts, "queue_counts", -, Obj) /* inventory: queue counts text */ \
    X(resultqueue, "resultqueue", -, Obj) /* per-process: this process's jobs */ \
    X(transferqueue, "transferqueue", -, Obj) /* per-process: this process's jobs */ \
    X(keep_resubs, "keep_resubs", -, Obj) /* per-process: a setting */ \
    X(installation, "installation", -, Obj) /* per-process: a handle given at start */ \
    X(kvqLogin, "kvqLogin", -, Obj) /* per-process: this process's login thread */ \
    X(gridload, "gridload", -, Obj) /* inventory: the grid-field library's */ \
    X(get_annotext, "get_annotext", -, Obj) /* per-process: a handle given at start */

// The login thread: what its constructor sets and its class attributes.
#define VK_LOGIN_THREAD_ATTRS(X) \
    X(name, "name", -, Obj) /* per-process: the thread's own */ \
    X(log, "log", -, Obj) /* per-process: the thread's own */ \
    X(stopsignal, "stopsignal", -, Bool) /* per-process: the thread's own */ \
    X(kvqserver, "kvqserver", -, Obj) /* per-process: a handle given at start */ \
    X(job, "_job", -, Obj) /* per-process: the current request */ \
    X(db, "db", -, Obj) /* per-process: the thread's database link */ \
    X(queue, "queue", -, Obj) /* per-process: the thread's own */ \
    X(authlock, "authlock", -, Obj) /* inventory: sessions */

// The worker thread: what its constructor sets and the class attributes its
// handlers read.
#define VK_WORKER_ATTRS(X) \
    X(name, "name", -, Obj) /* per-process: the thread's own */ \
    X(log, "log", -, Obj) /* per-process: the thread's own */ \
    X(stopsignal, "stopsignal", -, Bool) /* per-process: the thread's own */ \
    X(kvqserver, "kvqserver", -, Obj) /* per-process: a handle given at start */ \
    X(classifier, "classifier", -, Obj) /* inventory: the classifier */ \
    X(running, "running", -, Bool) /* per-process: the thread's own */ \
    X(starting, "starting", -, Bool) /* per-process: the thread's own */ \
    X(timeout, "timeout", -, Obj) /* per-process: a setting */ \
    X(job, "_job", -, Obj) /* per-process: the current request */ \
    X(db, "db", -, Obj) /* per-process: the thread's database link */ \
    X(search_db, "search_db", -, Obj) /* per-process: the thread's database link */ \
    X(search_engine, "search_engine", -, Obj) /* per-process: the thread's database link */ \
    X(kvqocr, "kvqocr", -, Obj) /* per-process: the thread's own */ \
    X(kvqProcessing, "kvqProcessing", -, Obj) /* per-process: the thread's own */ \
    X(kvqWorkflow, "kvqWorkflow", -, Obj) /* per-process: the thread's own */ \
    X(SearchProc, "SearchProc", -, Obj) /* per-process: the thread's own */ \
    X(queue, "queue", -, Obj) /* per-process: this process's jobs */ \
    X(handlers, "handlers", -, Obj) /* per-process: a constant of the code */ \
    X(generations, "generations", -, Obj) /* per-process: the generations this process has read */ \
    X(clock, "clock", -, Obj) /* per-process: a setting */ \
    X(worker_queue_wait, VK_SETTING_TEXT(worker_queue_wait), -, Obj) /* per-process: a setting */ \
    X(grown, "grown", -, Bool) /* per-process: the thread's own (a transfer worker started beyond the base) */ \
    X(task_operations, "task_operations", -, Obj) /* per-process: a constant of the code */ \
    X(renderer, "renderer", -, Obj) /* per-process: a handle given at start */ \
    X(annotext_missing_noted, "annotext_missing_noted", -, Bool) /* per-process: logged once per process */ \
    X(cachelock, "cachelock", -, Obj) /* inventory: file cache */ \
    X(in_progresslock, "in_progresslock", -, Obj) /* inventory: locks around */ \
    X(auditprooflock, "auditprooflock", -, Obj) /* inventory: locks around */ \
    X(annolock, "annolock", -, Obj) /* inventory: locks around */ \
    X(gridfieldlock, "gridfieldlock", -, Obj) /* inventory: locks around */ \
    X(refreshlock, "refreshlock", -, Obj) /* inventory: locks around */ \
    X(altertablelock, "altertablelock", -, Obj) /* inventory: locks around */ \
    X(classifierlock, "classifierlock", -, Obj) /* inventory: the classifier */ \
    X(generationlock, "generationlock", -, Obj) /* per-process: guards this process's reading of rule 2 */ \
    X(calc_expiry_addresses, "calc_expiry_addresses", -, Obj) /* per-process: a setting */ \
    X(expiry_job_pause, VK_SETTING_TEXT(expiry_job_pause), -, Obj) /* per-process: a setting */ \
    X(edit_mark_times, "edit_mark_times", -, Obj) /* inventory: edit-mark times */

// The processing objects of velkorn_proc (documents, searches, workflows):
// the class attributes every one has and what their constructors set.
#define VK_PROCESSING_ATTRS(X) \
    X(log, "log", -, Obj) /* per-process: the thread's own */ \
    X(version, "version", -, Obj) /* per-process: a constant of the code */ \
    X(con, "con", -, Obj) /* inventory: profile settings */ \
    X(db, "db", -, Obj) /* per-process: the thread's database link */ \
    X(name, "name", -, Obj) /* per-process: the thread's own */ \
    X(gridfieldlock, "gridfieldlock", -, Obj) /* inventory: locks around */ \
    X(gridfunc, "gridfunc", -, Obj) /* inventory: the grid-field library's */ \
    X(job, "_job", -, Obj) /* per-process: the current request */

// What only one of them has: the search processor's tables of the field
// and search types (set by its constructor), the workflow processor's
// document classes with their lock and row type (class attributes) and its
// program folder.
#define VK_PROCESSING_OWN_ATTRS(X) \
    X(addfieldtypes, "_addfieldtypes", -, Obj) /* per-process: a constant of the code */ \
    X(searchtypes, "_searchtypes", -, Obj) /* per-process: a constant of the code */ \
    X(doc_classes, "doc_classes", -, Obj) /* inventory: the classifier */ \
    X(doc_class_lock, "doc_class_lock", -, Obj) /* inventory: the classifier */ \
    X(classdoctupel, "classdoctupel", -, Obj) /* per-process: a constant of the code */ \
    X(mypath, "mypath", -, Obj) /* per-process: a setting */

// The lifecycle thread (VelkornDLMCheck): what its constructor sets and its
// class attributes.
#define VK_DLM_CHECK_ATTRS(X) \
    X(name, "name", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(log, "log", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(stopsignal, "stopsignal", -, Bool) /* per-process: the lifecycle thread runs in the first process only */ \
    X(kvqserver, "kvqserver", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(queue, "queue", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(clock, "clock", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(checked, "checked", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(maintained, "maintained", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(rundate, "rundate", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(db, "db", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(empty_root_warned, "empty_root_warned", -, Obj) /* per-process: the lifecycle thread runs in the first process only */ \
    X(kvqProcessing, "kvqProcessing", -, Obj) /* per-process: the lifecycle thread runs in the first process only */

// The queue folder thread (VelkornQueueCheck).
#define VK_QUEUE_CHECK_ATTRS(X) \
    X(name, "name", -, Obj) /* per-process: the queue check runs in the first process only */ \
    X(log, "log", -, Obj) /* per-process: the queue check runs in the first process only */ \
    X(stopsignal, "stopsignal", -, Bool) /* per-process: the queue check runs in the first process only */ \
    X(kvqserver, "kvqserver", -, Obj) /* per-process: the queue check runs in the first process only */ \
    X(pass_seconds, VK_SETTING_TEXT(pass_seconds), -, Obj) /* per-process: the queue check runs in the first process only */

// The socket connector thread: what its constructor sets and its class
// attributes.
#define VK_CONNECTOR_ATTRS(X) \
    X(name, "name", -, Obj) /* per-process: the thread's own */ \
    X(log, "log", -, Obj) /* per-process: the thread's own */ \
    X(stopsignal, "stopsignal", -, Bool) /* per-process: the thread's own */ \
    X(kvqserver, "kvqserver", -, Obj) /* per-process: a handle given at start */ \
    X(server, "server", -, Obj) /* per-process: a handle given at start */ \
    X(port, "port", -, Obj) /* per-process: a setting */ \
    X(clients, "clients", -, Obj) /* per-process: this process's connections */ \
    X(context, "context", -, Obj) /* per-process: a setting */ \
    X(running, "running", -, Bool) /* per-process: the thread's own */ \
    X(starting, "starting", -, Bool) /* per-process: the thread's own */ \
    X(queue, "queue", -, Obj) /* per-process: the thread's own */ \
    X(authlock, "authlock", -, Obj) /* inventory: sessions */ \
    X(listen_fd, "listen_fd", -, Obj) /* per-process: the port all processes share */ \
    X(dump_folder, "dump_folder", -, Obj) /* per-process: a setting */ \
    X(tls_context_class, "_tls_context_class", -, Obj) /* per-process: a handle given at start */

// One row of a list as an entry of its `vk::Attr` table.
#define VK_ATTR_ROW(member, name, def, kind) {name, def},

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    namespace view {

    // The name a view reads: a private value "__x" through its property "x".
    constexpr const char* public_name(const char* n) {
        return n[0] == '_' && n[1] == '_' ? n + 2 : n;
    }

    enum class Missing { Raise, None };

    class View {
    public:
        explicit View(py::handle obj, Missing missing = Missing::Raise)
            : self_(obj), missing_(missing) {}
        py::handle object() const { return self_; }

    protected:
        py::object read(py::handle name) const {
            if (missing_ == Missing::None) {
                // A missing attribute makes no AttributeError on the way
                // (its message alone costs more than the look-up).
                PyObject* r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
                const int found = PyObject_GetOptionalAttr(self_.ptr(), name.ptr(), &r);
#else
                const int found = _PyObject_LookupAttr(self_.ptr(), name.ptr(), &r);
#endif
                if (found > 0) return py::reinterpret_steal<py::object>(r);
                if (found < 0) PyErr_Clear();
                return py::none();
            }
            PyObject* r = PyObject_GetAttr(self_.ptr(), name.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        // A C++ value as `obj.attr(name) = value` takes it.
        template <class T>
        static py::object value_of(T&& v) {
            if constexpr (std::is_convertible_v<T&&, py::object>)
                return py::object(std::forward<T>(v));
            else
                return py::cast(std::forward<T>(v));
        }
        void write(py::handle name, py::handle value) const {
            if (PyObject_SetAttr(self_.ptr(), name.ptr(), value.ptr()) != 0)
                throw py::error_already_set();
        }

    private:
        py::handle self_;
        Missing missing_;
    };

    }  // namespace view
}  // namespace )

#define VK_VIEW_NAME_(name) VK_NAME(::vk::view::public_name(name))
#define VK_VIEW_Obj(member, name)                                                                  \
    py::object member() const { return read(VK_VIEW_NAME_(name)); }                                \
    void set_##member(py::handle v) const { write(VK_VIEW_NAME_(name), v); }                       \
    template <class T, std::enable_if_t<!std::is_base_of_v<py::handle, std::decay_t<T>>, int> = 0> \
    void set_##member(T&& v) const {                                                               \
        write(VK_VIEW_NAME_(name), value_of(std::forward<T>(v)));                                  \
    }
#define VK_VIEW_Bool(member, name)                                           \
    bool member() const { return ::vk::truthy(read(VK_VIEW_NAME_(name))); }  \
    py::object member##_object() const { return read(VK_VIEW_NAME_(name)); } \
    template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>   \
    void set_##member(B v) const {                                           \
        write(VK_VIEW_NAME_(name), v ? Py_True : Py_False);                  \
    }                                                                        \
    void set_##member##_object(py::handle v) const { write(VK_VIEW_NAME_(name), v); }
#define VK_VIEW_Text(member, name)                                               \
    std::string member() const { return ::vk::utf8(read(VK_VIEW_NAME_(name))); } \
    py::object member##_object() const { return read(VK_VIEW_NAME_(name)); }     \
    void set_##member(std::string_view v) const {                                \
        write(VK_VIEW_NAME_(name), py::str(v.data(), v.size()));                 \
    }                                                                            \
    void set_##member(py::handle v) const { write(VK_VIEW_NAME_(name), v); }
#define VK_VIEW_MEMBER(member, name, def, kind) VK_VIEW_##kind(member, name)
// The public names of a list, in order (for tests and checks).
#define VK_VIEW_LISTED(member, name, def, kind) ::vk::view::public_name(name),

namespace vk __attribute__((visibility("hidden"))) {
    namespace view {

    // VelkornBaseObject and every class over it.
    class BaseObject : public View {
    public:
        using View::View;
        VK_BASE_OBJECT_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornDocument.
    class Document : public BaseObject {
    public:
        using BaseObject::BaseObject;
        VK_DOCUMENT_HEAD_ATTRS(VK_VIEW_MEMBER)
        VK_DOCUMENT_BODY_ATTRS(VK_VIEW_MEMBER)
        VK_DOCUMENT_MORE_ATTRS(VK_VIEW_MEMBER)
    };

    // kvqReq, the request and answer of the protocol.
    class Request : public BaseObject {
    public:
        using BaseObject::BaseObject;
        VK_REQUEST_ATTRS(VK_VIEW_MEMBER)
        VK_REQUEST_MORE_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornWorkflow.
    class Workflow : public BaseObject {
    public:
        using BaseObject::BaseObject;
        VK_WORKFLOW_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornStatefield, a state field of a document.
    class Statefield : public View {
    public:
        using View::View;
        VK_STATEFIELD_ATTRS(VK_VIEW_MEMBER)
        VK_STATEFIELD_MORE_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornAddfield, an index field of a document or a search.
    class Addfield : public View {
    public:
        using View::View;
        VK_ADDFIELD_HEAD_ATTRS(VK_VIEW_MEMBER)
        VK_ADDFIELD_MORE_ATTRS(VK_VIEW_MEMBER)
        VK_ADDFIELD_TAIL_ATTRS(VK_VIEW_MEMBER)
        VK_ADDFIELD_BOOKMARK_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornUser.
    class User : public View {
    public:
        using View::View;
        VK_USER_ATTRS(VK_VIEW_MEMBER)
    };

    // The server object.
    class Server : public View {
    public:
        using View::View;
        VK_SERVER_ATTRS(VK_VIEW_MEMBER)
        VK_SERVER_MORE_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornSearch, a search expression or a bookmark.
    class Search : public View {
    public:
        using View::View;
        VK_SEARCH_ATTRS(VK_VIEW_MEMBER)
        VK_SEARCH_MORE_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornArchive.
    class Archive : public View {
    public:
        using View::View;
        VK_ARCHIVE_ATTRS(VK_VIEW_MEMBER)
        VK_ARCHIVE_MORE_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornGroup.
    class Group : public View {
    public:
        using View::View;
        VK_GROUP_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornHistory.
    class History : public View {
    public:
        using View::View;
        VK_HISTORY_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornAnnotation.
    class Annotation : public View {
    public:
        using View::View;
        VK_ANNOTATION_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornDLM.
    class Dlm : public View {
    public:
        using View::View;
        VK_DLM_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornADEntry.
    class AdEntry : public View {
    public:
        using View::View;
        VK_AD_ENTRY_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornDLMCheck.
    class DlmCheck : public View {
    public:
        using View::View;
        VK_DLM_CHECK_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornQueueCheck.
    class QueueCheck : public View {
    public:
        using View::View;
        VK_QUEUE_CHECK_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornLoginThread.
    class LoginThread : public View {
    public:
        using View::View;
        VK_LOGIN_THREAD_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornWorkerThread.
    class Worker : public View {
    public:
        using View::View;
        VK_WORKER_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornDocProcessing, VelkornSearchProcessing, VelkornWorkflowProcessing.
    class Processing : public View {
    public:
        using View::View;
        VK_PROCESSING_ATTRS(VK_VIEW_MEMBER)
        VK_PROCESSING_MORE_ATTRS(VK_VIEW_MEMBER)
        VK_PROCESSING_OWN_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornSocketConnector.
    class Connector : public View {
    public:
        using View::View;
        VK_CONNECTOR_ATTRS(VK_VIEW_MEMBER)
    };


    }  // namespace view

    // The view of an object as its class: vk::doc(obj).gdocid();
    // vk::doc(obj, vk::or_none).title() reads a missing name as None.
    inline constexpr view::Missing or_none = view::Missing::None;
    inline view::Document doc(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Document(o, missing);
    }
    inline view::Request req(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Request(o, missing);
    }
    inline view::Workflow workflow(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Workflow(o, missing);
    }
    inline view::Statefield statefield(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Statefield(o, missing);
    }
    inline view::Addfield addfield(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Addfield(o, missing);
    }
    inline view::User user(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::User(o, missing);
    }
    inline view::Server server(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Server(o, missing);
    }
    inline view::Search search(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Search(o, missing);
    }
    inline view::Archive archive(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Archive(o, missing);
    }
    inline view::Group group(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Group(o, missing);
    }
    inline view::History history(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::History(o, missing);
    }
    inline view::Annotation annotation(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Annotation(o, missing);
    }
    inline view::Dlm dlm(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Dlm(o, missing);
    }
    inline view::AdEntry ad_entry(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::AdEntry(o, missing);
    }
    inline view::DlmCheck dlm_check(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::DlmCheck(o, missing);
    }
    inline view::QueueCheck queue_check(py::handle o,
                                        view::Missing missing = view::Missing::Raise) {
        return view::QueueCheck(o, missing);
    }
    inline view::LoginThread login_thread(py::handle o,
                                          view::Missing missing = view::Missing::Raise) {
        return view::LoginThread(o, missing);
    }
    inline view::Worker worker(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Worker(o, missing);
    }
    inline view::Processing processing(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Processing(o, missing);
    }
    inline view::Connector connector(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Connector(o, missing);
    }

}  // namespace )

#include "vk/model_profiles.h"  // IWYU pragma: export
