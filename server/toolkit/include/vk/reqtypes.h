// The request types of the server: one table that the connector (what it
// answers itself, which requests need a session, which connections it hands
// over), the bounds of transfers and heavy jobs (worker/share.h), the worker
// (its handler table, the jobs only the server queues), the XML reader (a
// type a client may not send) and the vocabulary of velkorn_doc
// (REQTYPELIST) all read.  Tests hold it against the worker's methods and
// docs/protocol.md.
//
// Adding a request type is one row here: its name; who answers it (the
// worker's method of that name, the connector itself, or nobody: a name of
// the vocabulary that no one serves); whether the connector wants a session
// for it; its kind; whether it is heavy work (recognition, rendering) that
// runs on the transfer workers and is bounded per user.  A worker row needs
// its row in the core's handler table (server/core/src/worker/handlers.cpp),
// which names the C++ function that serves it; the build fails without it.
//
// Kinds:
// - plain: the request and its answer, on the session's connection;
// - upload: a body follows the request; the connector hands the connection
//   over to the worker for good and tells the login thread to forget it;
// - download: the answer carries a file; the transfer workers serve it, at
//   most a few per user and each at a minimum rate (uploads likewise);
// - internal: a job only the server itself queues, never taken from a
//   client (the XML reader drops it, the worker refuses it with a socket).
// No Python in this header.
#pragma once

#include <string_view>

namespace vk::reqtypes {

enum class By : unsigned char { worker, connector, none };
enum class Kind : unsigned char { plain, upload, download, internal };

struct RequestType {
    std::string_view name;
    By handler;
    bool session;  // the connector queues it only for a session of the profile
    Kind kind;
    bool heavy;
};

// In the vocabulary's order (REQTYPELIST lists the request types first, the
// internal ones last).
// clang-format off
inline constexpr RequestType kTable[] = {
    // name                              handler         session kind          heavy
    {"reqSendPreview",                     By::none,       true,  Kind::plain,    false},
    {"reqSendIev",                         By::none,       true,  Kind::plain,    false},
    {"reqSendOri",                         By::none,       true,  Kind::plain,    false},
    {"reqAuthenticate",                    By::connector,  false, Kind::plain,    false},
    {"reqDoc",                             By::worker,     true,  Kind::plain,    false},
    {"reqDocTH",                           By::none,       true,  Kind::plain,    false},
    {"reqOri",                             By::worker,     true,  Kind::download, false},
    {"reqOriTH",                           By::none,       true,  Kind::plain,    false},
    {"reqIev",                             By::none,       true,  Kind::plain,    false},
    {"reqIevCheck",                        By::none,       true,  Kind::plain,    false},
    {"reqIevTH",                           By::none,       true,  Kind::plain,    false},
    {"reqPrevies",                         By::none,       true,  Kind::plain,    false},
    {"reqPreviewTH",                       By::none,       true,  Kind::plain,    false},
    {"reqQueuecount",                      By::none,       true,  Kind::plain,    false},
    {"reqDuplicateDoc",                    By::worker,     true,  Kind::plain,    false},
    {"reqResetOriginal",                   By::none,       true,  Kind::plain,    false},
    {"reqMoveDoc",                         By::worker,     true,  Kind::plain,    false},
    {"reqIevDelete",                       By::none,       true,  Kind::plain,    false},
    {"reqAdminUpdate",                     By::none,       true,  Kind::plain,    false},
    {"reqSetLogLevel",                     By::none,       true,  Kind::plain,    false},
    {"reqStartSocketLog",                  By::none,       true,  Kind::plain,    false},
    {"reqStopSocketLog",                   By::none,       true,  Kind::plain,    false},
    {"reqPreview",                         By::worker,     true,  Kind::download, false},
    {"reqIEV",                             By::worker,     true,  Kind::download, false},
    {"reqFile",                            By::worker,     true,  Kind::download, false},
    {"reqReadArchives",                    By::worker,     true,  Kind::plain,    false},
    {"reqReadUsers",                       By::worker,     true,  Kind::plain,    false},
    {"reqReadGroups",                      By::worker,     true,  Kind::plain,    false},
    {"reqCreateCommentary",                By::worker,     true,  Kind::plain,    false},
    {"reqModifyCommentary",                By::worker,     true,  Kind::plain,    false},
    {"reqDeleteCommentary",                By::worker,     true,  Kind::plain,    false},
    {"reqReadAddfields",                   By::worker,     true,  Kind::plain,    false},
    {"reqImg",                             By::worker,     true,  Kind::download, true},
    {"reqSyncDoc",                         By::worker,     true,  Kind::upload,   false},
    {"reqCheckin",                         By::worker,     true,  Kind::plain,    false},
    {"reqCheckout",                        By::worker,     true,  Kind::plain,    false},
    {"reqTif",                             By::worker,     true,  Kind::download, true},
    {"reqSearch",                          By::worker,     true,  Kind::plain,    false},
    {"reqSavePreview",                     By::worker,     true,  Kind::upload,   false},
    {"reqEdit",                            By::worker,     true,  Kind::plain,    false},
    {"reqSave",                            By::worker,     true,  Kind::plain,    false},
    {"reqCancel",                          By::worker,     true,  Kind::plain,    false},
    {"reqHistory",                         By::worker,     true,  Kind::plain,    false},
    {"reqFtxPos",                          By::worker,     true,  Kind::plain,    false},
    {"reqShareLayer",                      By::worker,     true,  Kind::plain,    false},
    {"reqSaveResub",                       By::worker,     true,  Kind::plain,    false},
    {"reqSaveAdmin",                       By::worker,     true,  Kind::plain,    false},
    {"reqSaveHoliday",                     By::worker,     true,  Kind::plain,    false},
    {"reqGetHoliday",                      By::worker,     true,  Kind::plain,    false},
    {"reqModifyHoliday",                   By::worker,     true,  Kind::plain,    false},
    {"reqDeleteHoliday",                   By::worker,     true,  Kind::plain,    false},
    {"reqLastModified",                    By::worker,     true,  Kind::plain,    false},
    {"reqArchive",                         By::worker,     true,  Kind::upload,   false},
    {"reqSaveHistory",                     By::worker,     true,  Kind::plain,    false},
    {"reqGetBookmarks",                    By::worker,     true,  Kind::plain,    false},
    {"reqExecuteBookmark",                 By::worker,     true,  Kind::plain,    false},
    {"reqOcrXml",                          By::worker,     true,  Kind::plain,    false},
    {"reqRemoveLink",                      By::worker,     true,  Kind::plain,    false},
    {"reqDeleteLink",                      By::worker,     true,  Kind::plain,    false},
    {"reqResetDLM",                        By::worker,     true,  Kind::plain,    false},
    {"reqCreateDocument",                  By::worker,     true,  Kind::upload,   false},
    {"reqLoadAccountingData",              By::worker,     true,  Kind::plain,    false},
    {"reqGetClasses",                      By::worker,     true,  Kind::plain,    false},
    {"reqAddClassDoc",                     By::worker,     true,  Kind::plain,    false},
    {"reqClassify",                        By::worker,     true,  Kind::plain,    false},
    {"reqRemoveClassDoc",                  By::worker,     true,  Kind::plain,    false},
    {"reqAddNamingRule",                   By::worker,     true,  Kind::plain,    false},
    {"reqAutoname",                        By::worker,     true,  Kind::plain,    false},
    {"reqDisconnectUser",                  By::connector,  false, Kind::plain,    false},
    {"reqHeartBeat",                       By::connector,  false, Kind::plain,    false},
    {"reqGetOCRText",                      By::worker,     false, Kind::plain,    true},
    {"reqDocOcr",                          By::worker,     true,  Kind::plain,    true},
    {"reqImgOcr",                          By::worker,     true,  Kind::plain,    true},
    {"reqCheckUpdates",                    By::worker,     false, Kind::plain,    false},
    {"reqSendUpdates",                     By::worker,     false, Kind::download, false},
    {"reqServerInfo",                      By::none,       true,  Kind::plain,    false},
    {"reqUserInfo",                        By::none,       true,  Kind::plain,    false},
    {"reqAccessable",                      By::worker,     true,  Kind::plain,    false},
    {"reqReloadConfig",                    By::none,       true,  Kind::plain,    false},
    {"reqLoggedonUser",                    By::none,       true,  Kind::plain,    false},
    {"reqLogoutUser",                      By::none,       true,  Kind::plain,    false},
    {"reqResetAddfields",                  By::worker,     true,  Kind::plain,    false},
    {"reqQueueCount",                      By::connector,  false, Kind::plain,    false},
    {"reqPredictClass",                    By::none,       true,  Kind::upload,   false},
    {"reqAddClass",                        By::none,       true,  Kind::plain,    false},
    {"reqTrainClass",                      By::none,       true,  Kind::plain,    false},
    {"reqCheckTraining",                   By::none,       true,  Kind::plain,    false},
    {"reqSqlMapper",                       By::worker,     true,  Kind::plain,    false},
    {"reqGetCheckouts",                    By::worker,     true,  Kind::plain,    false},
    {"reqSendViewer",                      By::worker,     true,  Kind::download, false},
    {"reqSendOfflineDB",                   By::worker,     true,  Kind::download, false},
    {"reqSendDBSql",                       By::worker,     true,  Kind::download, false},
    {"reqSendDocLauncher",                 By::worker,     true,  Kind::download, false},
    {"reqSMTPMail",                        By::worker,     true,  Kind::plain,    false},
    {"reqSaveDocName",                     By::worker,     true,  Kind::plain,    false},
    {"reqSaveBookmarks",                   By::worker,     true,  Kind::plain,    false},
    {"reqDeleteGlobalBookmark",            By::worker,     true,  Kind::plain,    false},
    {"reqEdit2",                           By::worker,     true,  Kind::plain,    false},
    {"reqAddfields",                       By::worker,     true,  Kind::plain,    false},
    {"reqAddTag",                          By::worker,     true,  Kind::plain,    false},
    {"reqSaveAccountingData",              By::worker,     true,  Kind::plain,    false},
    {"reqSaveTags",                        By::worker,     true,  Kind::plain,    false},
    {"reqAuditProof",                      By::worker,     true,  Kind::plain,    false},
    {"reqResetPreview",                    By::worker,     true,  Kind::plain,    false},
    {"reqWriteTemplate",                   By::worker,     true,  Kind::plain,    false},
    {"reqCreateEmptyDoc",                  By::worker,     true,  Kind::plain,    false},
    {"reqCreateSymbolicLink",              By::worker,     true,  Kind::plain,    false},
    {"reqDeleteSymbolicLink",              By::worker,     true,  Kind::plain,    false},
    {"reqDeleteDoc",                       By::worker,     true,  Kind::plain,    false},
    {"reqCreateNewLink",                   By::worker,     true,  Kind::plain,    false},
    {"reqMoveSymlink",                     By::worker,     true,  Kind::plain,    false},
    {"reqDeleteResub",                     By::worker,     true,  Kind::plain,    false},
    {"reqDocAbo",                          By::worker,     true,  Kind::plain,    false},
    {"reqDeleteAbo",                       By::worker,     true,  Kind::plain,    false},
    {"reqLinkMail",                        By::worker,     true,  Kind::plain,    false},
    {"reqCalculateExpiredDate",            By::worker,     false, Kind::plain,    false},
    {"reqtiflocal",                        By::worker,     true,  Kind::download, true},
    {"reqtifremote",                       By::worker,     true,  Kind::download, true},
    {"reqimglocal",                        By::worker,     true,  Kind::download, true},
    {"reqimgremote",                       By::worker,     true,  Kind::download, true},
    {"reqCreateNamingRule",                By::worker,     true,  Kind::plain,    false},
    {"reqReOCR",                           By::worker,     true,  Kind::plain,    true},
    {"reqADTree",                          By::worker,     true,  Kind::plain,    false},
    {"reqADUser",                          By::worker,     true,  Kind::plain,    false},
    {"reqSavePassword",                    By::worker,     true,  Kind::plain,    false},
    {"set_expired_for_archive",            By::worker,     false, Kind::internal, false},
    {"recalculate_expired_for_archives",   By::worker,     false, Kind::internal, false},
};
// clang-format on

// The row of `name`; nullptr for a name that is none.  Case counts.
constexpr const RequestType* find(std::string_view name) {
    for (const RequestType& t : kTable)
        if (t.name == name) return &t;
    return nullptr;
}

// What the readers ask of a row; false for no row (a type that is none).
// A type the worker serves without a session (when the request carries no
// tasks: a task always needs one).
constexpr bool session_free(const RequestType* t) {
    return t && t->handler == By::worker && !t->session && t->kind != Kind::internal;
}
constexpr bool is_upload(const RequestType* t) { return t && t->kind == Kind::upload; }
constexpr bool is_internal(const RequestType* t) { return t && t->kind == Kind::internal; }
// Moves a file body between client and server.
constexpr bool is_transfer(const RequestType* t) {
    return t && (t->kind == Kind::upload || t->kind == Kind::download);
}
constexpr bool is_heavy(const RequestType* t) { return t && t->heavy; }

constexpr std::string_view by_text(By b) {
    return b == By::worker ? "worker" : b == By::connector ? "connector" : "none";
}
constexpr std::string_view kind_text(Kind k) {
    return k == Kind::plain      ? "plain"
           : k == Kind::upload   ? "upload"
           : k == Kind::download ? "download"
                                 : "internal";
}

}  // namespace vk::reqtypes
