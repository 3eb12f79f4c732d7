// The worker's handler table: one row per request type that vk/reqtypes.h
// gives to the worker, naming the function that serves it ("go to
// definition" on a row leads to the handler).  A row whose function serves
// several types carries the call that tells them apart.
#include "worker/handlers.h"

#include <algorithm>
#include <array>
#include <string>

#include "vk/reqtypes.h"

namespace kvq {

namespace {

// In the order of vk/reqtypes.h.
// clang-format off
constexpr HandlerRow kHandlers[] = {
    {"reqDoc", &req_doc},
    {"reqOri", [](py::object s, py::handle m) { send_file_of(s, m, "reqOri"); }},
    {"reqDuplicateDoc", &req_duplicate_doc},
    {"reqMoveDoc", &req_move_doc},
    {"reqPreview", [](py::object s, py::handle m) { send_file_of(s, m, "reqPreview"); }},
    {"reqIEV", [](py::object s, py::handle m) { send_file_of(s, m, "reqIEV"); }},
    {"reqFile", &req_file},
    {"reqReadArchives", &req_read_archives},
    {"reqReadUsers", [](py::object s, py::handle m) { req_read_directory(s, m, false); }},
    {"reqReadGroups", [](py::object s, py::handle m) { req_read_directory(s, m, true); }},
    {"reqCreateCommentary", &req_create_commentary},
    {"reqModifyCommentary", &req_modify_commentary},
    {"reqDeleteCommentary", &req_delete_commentary},
    {"reqReadAddfields", &req_read_addfields},
    {"reqImg", &req_img},
    {"reqSyncDoc", &req_syncdoc},
    {"reqCheckin", &req_checkin},
    {"reqCheckout", &req_checkout},
    {"reqTif", &req_tif},
    {"reqSearch", &req_search},
    {"reqSavePreview", &req_save_preview},
    {"reqEdit", [](py::object s, py::handle m) { req_edit(s, m, false); }},
    {"reqSave", &req_save},
    {"reqCancel", &req_cancel},
    {"reqHistory", &req_history},
    {"reqFtxPos", &req_ftx_pos},
    {"reqShareLayer", &req_share_layer},
    {"reqSaveResub", &req_save_resub},
    {"reqSaveAdmin", &req_save_admin},
    {"reqSaveHoliday", &resub::req_save_holiday},
    {"reqGetHoliday", &resub::req_get_holiday},
    {"reqModifyHoliday", &resub::req_modify_holiday},
    {"reqDeleteHoliday", &resub::req_delete_holiday},
    {"reqLastModified", &req_last_modified},
    {"reqArchive", &req_archive},
    {"reqSaveHistory", &req_save_history},
    {"reqGetBookmarks", &req_get_bookmarks},
    {"reqExecuteBookmark", &req_execute_bookmark},
    {"reqOcrXml", &req_ocr_xml},
    {"reqRemoveLink", &req_remove_link},
    {"reqDeleteLink", &req_delete_link},
    {"reqResetDLM", &req_reset},
    {"reqCreateDocument", &req_create_document},
    {"reqLoadAccountingData", &req_load_accounting},
    {"reqGetClasses", &req_get_classes},
    {"reqAddClassDoc", &req_add_classdoc},
    {"reqClassify", &req_classify},
    {"reqRemoveClassDoc", &req_remove_classdoc},
    {"reqAddNamingRule", &req_add_naming_rule},
    {"reqAutoname", &req_autoname},
    {"reqGetOCRText", [](py::object s, py::handle m) { image_ocr(s, m, true); }},
    {"reqDocOcr", &req_doc_ocr},
    {"reqImgOcr", [](py::object s, py::handle m) { image_ocr(s, m, false); }},
    {"reqCheckUpdates", &req_check_updates},
    {"reqSendUpdates", &req_send_updates},
    {"reqAccessable", &req_accessable},
    {"reqResetAddfields", &req_reset_addfields},
    {"reqSqlMapper", &req_sql_mapper},
    {"reqGetCheckouts", &req_get_checkouts},
    {"reqSendViewer", &req_send_viewer},
    {"reqSendOfflineDB", &req_send_offline_db},
    {"reqSendDBSql", &req_send_db_sql},
    {"reqSendDocLauncher", &req_send_doc_launcher},
    {"reqSMTPMail", &req_smtpmail},
    {"reqSaveDocName", &req_save_docname},
    {"reqSaveBookmarks", &req_save_bookmarks},
    {"reqDeleteGlobalBookmark", &req_delete_global_bookmark},
    {"reqEdit2", [](py::object s, py::handle m) { req_edit(s, m, true); }},
    {"reqAddfields", &req_addfields},
    {"reqAddTag", &req_add_tag},
    {"reqSaveAccountingData", &req_save_accounting},
    {"reqSaveTags", &req_save_tags},
    {"reqAuditProof", &req_audit_proof},
    {"reqResetPreview", &req_reset_preview},
    {"reqWriteTemplate", &req_write_template},
    {"reqCreateEmptyDoc", &req_create_empty_doc},
    {"reqCreateSymbolicLink", &req_create_symlink},
    {"reqDeleteSymbolicLink", &req_delete_symlink},
    {"reqDeleteDoc", &req_delete_doc},
    {"reqCreateNewLink", &req_create_new_link},
    {"reqMoveSymlink", &req_move_symlink},
    {"reqDeleteResub", &req_delete_resub},
    {"reqDocAbo", &resub::req_doc_abo},
    {"reqDeleteAbo", &resub::req_delete_abo},
    {"reqLinkMail", &req_linkmail},
    {"reqCalculateExpiredDate", &req_calculate},
    {"reqtiflocal", [](py::object s, py::handle m) { reqtiflocal(s, m); }},
    {"reqtifremote", [](py::object s, py::handle m) { reqtifremote(s, m); }},
    {"reqimglocal", [](py::object s, py::handle m) { reqimg(s, m, false); }},
    {"reqimgremote", [](py::object s, py::handle m) { reqimg(s, m, true); }},
    {"reqCreateNamingRule", &req_create_naming_rule},
    {"reqReOCR", &req_reocr},
    {"reqADTree", &req_ad_tree},
    {"reqADUser", &req_ad_user},
    {"reqSavePassword", &req_save_password},
    {"set_expired_for_archive", &set_expired_for_archive},
    {"recalculate_expired_for_archives", &recalculate_for_archives},
};
// clang-format on

namespace rt = vk::reqtypes;

// A plain scan that can run at compile time. It answers whether a name occurs, not how often;
// table_agrees finds repeated rows by its count.
constexpr bool has_row(std::string_view name) {
    for (const HandlerRow& h : kHandlers)
        if (h.name == name) return true;
    return false;
}

// Every worker row of vk/reqtypes.h has exactly one handler, and every
// handler serves a worker row.
constexpr bool table_agrees() {
    // The check has three parts: each worker row finds a handler, each handler finds a worker row,
    // and the two counts match. The count is what catches a repeated handler: worker rows A, B, C
    // and handlers A, B, C, A pass both loops, but 3 is not 4. This relies on the names in
    // `rt::kTable` being distinct.
    std::size_t worker_rows = 0;
    for (const rt::RequestType& t : rt::kTable) {
        // Request types served elsewhere need no row here and are not counted.
        if (t.handler != rt::By::worker) continue;
        ++worker_rows;
        if (!has_row(t.name)) return false;
    }
    for (const HandlerRow& h : kHandlers) {
        const rt::RequestType* t = rt::find(h.name);
        // The null test comes first, because a name unknown to vk/reqtypes.h gives no row to look
        // into. A row without a function is refused here as well, so bind_handlers and the users
        // of find_handler can call `run` without testing it.
        if (!t || t->handler != rt::By::worker || !h.run) return false;
    }
    return worker_rows == std::size(kHandlers);
}
// Evaluated by the compiler: a type added to or removed from one table alone stops the build,
// instead of failing when a client sends that request. Change both places together.
static_assert(table_agrees(), "the handler table and the worker rows of vk/reqtypes.h differ");

}  // namespace

// Together with handlers_end this gives the half-open range of rows in table order, not in the
// sorted order that find_handler uses. The rows are constants, so the pointers stay valid for the
// whole run of the program.
const HandlerRow* handlers_begin() { return std::begin(kHandlers); }
const HandlerRow* handlers_end() { return std::end(kHandlers); }

// Returns a pointer into `kHandlers`, which the caller must not free, or nullptr for a name
// without a row. The match is exact, including upper and lower case.
const HandlerRow* find_handler(std::string_view name) {
    // The rows by name, sorted once: a request's lookup is a binary search.
    static const std::array<const HandlerRow*, std::size(kHandlers)> by_name = [] {
        // Filled on the first call; C++ lets other threads that arrive meanwhile wait until a
        // static local is initialised. After that the array is just read, so lookups need no lock.
        // It holds pointers, so the rows themselves are neither copied nor moved.
        std::array<const HandlerRow*, std::size(kHandlers)> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = &kHandlers[i];
        // The order is by character code, so capitals come before small letters:
        // "reqWriteTemplate" sorts before "reqimglocal". The search below must compare in the same
        // way, or it would miss rows that exist.
        std::sort(a.begin(), a.end(), [](auto* x, auto* y) { return x->name < y->name; });
        return a;
    }();
    // Finds the first row whose name is not less than `name`, which need not be a match.
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [](const HandlerRow* r, std::string_view n) { return r->name < n; });
    // For "reqDocX" the search stops at "reqDuplicateDoc", the next name in order, and the
    // comparison turns that into nullptr. A name after "set_expired_for_archive" ends at `end()`,
    // which must be tested before the pointer is read.
    return it != by_name.end() && (*it)->name == name ? *it : nullptr;
}

// Turns each row into a method of the class being built, under the request type's name, so a
// worker object can be asked for its handler by that name. `m` is kept as a plain handle without a
// reference of its own, so the module has to outlive the methods.
void bind_handlers(vk::ClassBuilder& b, py::handle m) {
    // Plain C methods of self alone: no argument handling of pybind11 on
    // the way from the worker's dispatch to the handler.
    for (const HandlerRow& h : kHandlers)
        b.def_self(std::string(h.name).c_str(), [run = h.run, m](py::handle self) {
            // `self` arrives as a borrowed handle. Borrowing it into a `py::object` adds a
            // reference, which keeps the worker alive while its handler runs.
            run(py::reinterpret_borrow<py::object>(self), m);
        });
}

}  // namespace kvq
