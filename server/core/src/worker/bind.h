// What the worker calls of the request groups besides their request
// handlers (those are rows of worker/handlers.cpp): the function of each
// group that binds its other methods and class attributes onto the worker
// class, and the few start-up and refresh steps that a group owns.  Declared here,
// below the groups, so that the worker names no header of requests/; each
// is defined in its group's folder (the comment says which).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // do_save, the tag locks, write_reocr_file (requests/documents, files).
    void add_edit_requests(vk::ClassBuilder & b, py::handle m);
    // send_file_to_client, get_filehash, cache_remove of the worker
    // (requests/files/download.cpp).
    void add_download(vk::ClassBuilder & b, py::handle m);
    // create_nrs_filepath, get_inedit, pagetally of the worker; find_path of
    // the module (requests/files/storage.cpp).
    void add_storage(vk::ClassBuilder & b, py::handle m);
    void init_storage(py::module_ m);
    // requests/workflow.
    void add_mail(vk::ClassBuilder & b, py::handle m);
    void add_resub(vk::ClassBuilder & b, py::handle m);
    // requests/admin.
    void add_admin_requests(vk::ClassBuilder & b, py::handle m);
    void add_search_requests(vk::ClassBuilder & b, py::handle m);
    // Expiry dates on request and the archive-wide expiry jobs (dlmreq.cpp).
    void add_dlm_requests(vk::ClassBuilder & b, py::handle m);
    void add_directory_requests(vk::ClassBuilder & b, py::handle m);
    // The access checks of the worker: check_docrights and its kin, the read
    // audit, the private annotation layers (auth/access.cpp).
    void add_access_checks(vk::ClassBuilder & b, py::handle m);
    // save_objects: index-field values written for a document in another archive.
    void add_field_transfer(vk::ClassBuilder & b, py::handle m);
    void add_move_requests(vk::ClassBuilder & b, py::handle m);
    // Client packages, the update list and the update archive (clientpkg.cpp).
    void add_client_packages(vk::ClassBuilder & b, py::handle m);
    // reqPreview, reqIEV, reqOri, reqFile, reqDoc, older revisions and the
    // annotation layer files beside a document (docfiles.cpp).
    void add_document_files(vk::ClassBuilder & b, py::handle m);
    // get_annotations and load_annotations (annotfiles.cpp), added by it.
    void add_annotation_files(vk::ClassBuilder & b);

    // Fills the server object's archive table (per profile, by archive id) once
    // at start-up, with the worker `self`'s connections, under refreshlock
    // (requests/files/import.cpp).
    void fill_archives(py::object self, py::handle m);
    // The descriptions of the profile `con`'s tables whose columns the
    // administration changes, read again from the database `db` (tables and
    // columns that another server process made or changed): every
    // sys_docidx_N table afresh in `con.sys_docidx` (tables gone from it
    // removed) and sys_doc with its state columns.  Call with
    // `altertablelock` held (requests/admin/admin_fields.cpp).
    void reload_columns(py::handle con, py::handle db);
    // The folder of the transfer journal (requests/files/upload.h says what
    // it holds).
    void set_transfer_journal(const std::string& folder);

}  // namespace )
