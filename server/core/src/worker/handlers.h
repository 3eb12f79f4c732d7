// The worker's request handlers: every request type that vk/reqtypes.h gives
// to the worker has one row in the table of worker/handlers.cpp, which names
// the C++ function that serves it.  The worker binds each row as the
// method of the row's name on VelkornWorkerThread (tests and the handlers
// themselves call and replace those methods by name) and dispatches a
// request through that method.
//
// A handler takes the worker thread `self` (its current request is
// `self.kvqReq`) and the core module `m`; it sends its answer itself and
// raises only what the worker's loop answers generally.  The functions are
// declared here, grouped by the file that defines them, so that the table
// names them without including a header of requests/.  No Python is
// called in this header.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "vk/pyclass.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    using HandlerFn = void (*)(py::object self, py::handle m);

    struct HandlerRow {
        // The request type, as in vk/reqtypes.h; a literal, so data() ends
        // in a null and has one address for the life of the process.
        std::string_view name;
        HandlerFn run;
    };

    // The row of the request type `name`; nullptr for a type the worker
    // does not serve.  Case counts.
    const HandlerRow* find_handler(std::string_view name);
    // Binds every row as the method of its name (worker/handlers.cpp).
    void bind_handlers(vk::ClassBuilder & b, py::handle m);
    // The handler table in the order of vk/reqtypes.h.
    const HandlerRow* handlers_begin();
    const HandlerRow* handlers_end();

    // requests/search/accessable.cpp, requests/admin/directory.cpp
    void req_accessable(py::object self, py::handle m);
    void req_ad_tree(py::object self, py::handle m);
    void req_ad_user(py::object self, py::handle m);

    // requests/admin: adminsave.cpp, admin_fields.cpp
    void req_save_admin(py::object self, py::handle m);
    void req_save_password(py::object self, py::handle m);
    void req_reset_addfields(py::object self, py::handle m);

    // requests/documents: docedits.cpp
    void req_last_modified(py::object self, py::handle m);
    void req_share_layer(py::object self, py::handle m);
    void req_addfields(py::object self, py::handle m);
    void req_add_tag(py::object self, py::handle m);
    void req_save_tags(py::object self, py::handle m);
    void req_save_docname(py::object self, py::handle m);
    void req_create_commentary(py::object self, py::handle m);
    void req_modify_commentary(py::object self, py::handle m);
    void req_delete_commentary(py::object self, py::handle m);
    void req_save_accounting(py::object self, py::handle m);
    void req_load_accounting(py::object self, py::handle m);
    // edit.cpp (`second`: reqEdit2's mark in the database), save.cpp
    void req_edit(py::object self, py::handle m, bool second);
    void req_cancel(py::object self, py::handle m);
    void req_save_history(py::object self, py::handle m);
    void req_save(py::object self, py::handle m);
    // docdelete.cpp, docmove.cpp, duplicate.cpp
    void req_delete_doc(py::object self, py::handle m);
    void req_move_doc(py::object self, py::handle m);
    void req_duplicate_doc(py::object self, py::handle m);
    // links.cpp
    void req_create_symlink(py::object self, py::handle m);
    void req_delete_symlink(py::object self, py::handle m);
    void req_move_symlink(py::object self, py::handle m);
    void req_create_new_link(py::object self, py::handle m);
    void req_remove_link(py::object self, py::handle m);
    void req_delete_link(py::object self, py::handle m);

    // requests/files: docfiles.cpp (`type`: reqPreview, reqIEV or reqOri)
    void send_file_of(py::object self, py::handle m, const char* type);
    void req_file(py::object self, py::handle m);
    void req_doc(py::object self, py::handle m);
    // checkout.cpp
    void req_checkout(py::object self, py::handle m);
    void req_get_checkouts(py::object self, py::handle m);
    void req_checkin(py::object self, py::handle m);
    void req_syncdoc(py::object self, py::handle m);
    void req_save_preview(py::object self, py::handle m);
    void req_reset_preview(py::object self, py::handle m);
    void req_audit_proof(py::object self, py::handle m);
    // import.cpp, clientupload.cpp
    void req_write_template(py::object self, py::handle m);
    void req_create_empty_doc(py::object self, py::handle m);
    void req_archive(py::object self, py::handle m);
    void req_create_document(py::object self, py::handle m);

    // requests/rendering: render.cpp (the variants return whether the
    // file went out; `remote`: the remote renderer)
    void req_tif(py::object self, py::handle m);
    void req_img(py::object self, py::handle m);
    py::object reqtiflocal(py::object self, py::handle m);
    py::object reqtifremote(py::object self, py::handle m);
    py::object reqimg(py::object self, py::handle m, bool remote);
    // ocr.cpp (`tray`: the text alone, without a session)
    void req_ftx_pos(py::object self, py::handle m);
    void req_ocr_xml(py::object self, py::handle m);
    void req_doc_ocr(py::object self, py::handle m);
    void image_ocr(py::object self, py::handle m, bool tray);
    // classify.cpp
    void req_reocr(py::object self, py::handle m);
    void req_get_classes(py::object self, py::handle m);
    void req_remove_classdoc(py::object self, py::handle m);
    void req_add_classdoc(py::object self, py::handle m);
    void req_classify(py::object self, py::handle m);
    void req_add_naming_rule(py::object self, py::handle m);
    void req_autoname(py::object self, py::handle m);
    void req_create_naming_rule(py::object self, py::handle m);

    // requests/search: search.cpp
    void req_search(py::object self, py::handle m);
    void req_get_bookmarks(py::object self, py::handle m);
    void req_execute_bookmark(py::object self, py::handle m);
    void req_save_bookmarks(py::object self, py::handle m);
    void req_delete_global_bookmark(py::object self, py::handle m);
    // catalogue.cpp (`groups`: the groups, else the users)
    void req_read_archives(py::object self, py::handle m);
    void req_read_addfields(py::object self, py::handle m);
    void req_read_directory(py::object self, py::handle m, bool groups);
    void req_history(py::object self, py::handle m);
    void req_sql_mapper(py::object self, py::handle m);

    // requests/updates/clientpkg.cpp
    void req_send_offline_db(py::object self, py::handle m);
    void req_send_doc_launcher(py::object self, py::handle m);
    void req_send_db_sql(py::object self, py::handle m);
    void req_send_viewer(py::object self, py::handle m);
    void req_check_updates(py::object self, py::handle m);
    void req_send_updates(py::object self, py::handle m);

    // requests/workflow: resub.cpp, mail.cpp
    void req_save_resub(py::object self, py::handle m);
    void req_delete_resub(py::object self, py::handle m);
    void req_linkmail(py::object self, py::handle m);
    void req_smtpmail(py::object self, py::handle m);
    namespace resub {
    // subscriptions.cpp, absences.cpp
    void req_doc_abo(py::object self, py::handle m);
    void req_delete_abo(py::object self, py::handle m);
    void req_save_holiday(py::object self, py::handle m);
    void req_modify_holiday(py::object self, py::handle m);
    void req_delete_holiday(py::object self, py::handle m);
    void req_get_holiday(py::object self, py::handle m);
    }  // namespace resub

    // lifecycle/expiry_requests.cpp; the last two are the jobs only the
    // server queues
    void req_calculate(py::object self, py::handle m);
    void req_reset(py::object self, py::handle m);
    void set_expired_for_archive(py::object self, py::handle m);
    void recalculate_for_archives(py::object self, py::handle m);

}  // namespace )
