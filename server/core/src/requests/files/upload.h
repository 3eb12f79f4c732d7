// Reception of a client's file body after `respSendFile`, shared by the
// upload requests (synchronisation, preview, spool upload, document
// creation), and the path helpers their targets need.
//
// Rules:
// - no byte past the announced size is read; each piece is waited for at
//   most `upload_idle_timeout` seconds (class setting of the worker); sizes
//   above `upload_max_size` are refused before the client is asked;
// - no lock is held and the interpreter lock is released while a client is
//   read;
// - an upload connection serves one request and is closed after its final
//   answer (`close_upload`, worker/handler.h).
#pragma once

#include <sys/types.h>

#include <exception>
#include <string>
#include <vector>

#include "worker/handler.h"
#include "worker/storedpath.h"
#include "worker/bind.h"
#include "vk/setting.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Writes `data` completely to `fd`; false on failure (errno set).
    bool write_all(int fd, const char* data, std::size_t n);

    // Copies everything readable from `in` to `out`; false on a read or write
    // failure (errno set). Needs no interpreter lock.
    bool copy_all(int in, int out);

    // The transfer journal: one symbolic link per file that a request has
    // written but that is not yet stored for good, in the folder given at
    // start (`<home>/.transfers`), pointing to the file.  A link "t-..."
    // names a temporary file; "p-<pid>-<n>-<gdocid>-<profile in hex>" a file
    // of a new document renamed into place before the commit of its row,
    // "v-..." (same fields) a new file of an existing document renamed into
    // place before the commit that records its path; "s-<pid>-<n>-<job in
    // hex>" a file of a spool hand-over.  A
    // server that dies leaves its links; the next start removes the
    // temporary files, the placed files whose row does not exist (or does
    // not name them), the spool files of a hand-over without its job file,
    // and the links.  Without a journal folder nothing is noted
    // (set_transfer_journal, worker/bind.h).
    // Notes `target` under the link name `kind`-<pid>-<n>`tail`; returns the
    // link ("" when none could be made: the file is then only not cleaned up
    // after a crash).
    std::string journal_note(const std::string& kind, const std::string& target,
                             const std::string& tail = "");
    void journal_drop(const std::string& link);

    // Links of one request, dropped when it ends (its files are then stored
    // or removed).  A request ended by an exception keeps them: whether its
    // files belong to a row is then for the start-up cleanup to decide (a
    // commit whose answer was lost leaves it open).
    struct JournalNotes {
        std::vector<std::string> links;
        int unwinding = std::uncaught_exceptions();
        JournalNotes() = default;
        ~JournalNotes();
        JournalNotes(const JournalNotes&) = delete;
        JournalNotes& operator=(const JournalNotes&) = delete;
        void add(const std::string& kind, const std::string& target, const std::string& tail = "");
    };

    // A temporary file beside `target` (same folder, so a rename replaces the
    // target in one step); removed unless committed.  Noted in the journal
    // while it exists.
    struct TempFile {
        std::string path;
        int fd = -1;
        std::string noted;  // its link in the transfer journal
        explicit TempFile(const std::string& target);
        ~TempFile();
        TempFile(const TempFile&) = delete;
        TempFile& operator=(const TempFile&) = delete;
        // Closes the file and renames it over `target`; false on failure.
        bool commit(const std::string& target, mode_t mode);
    };

    // A worker class setting (seconds, bytes), `dflt` when unset.
    // A setting read on the worker class of the handler's module.
    template <vk::settings::Type T>
    auto class_setting(const Handler& h, vk::settings::Key<T> key) {
        return vk::setting(h.m.attr("VelkornWorkerThread"), key);
    }
    double upload_idle(const Handler& h);
    double upload_limit(const Handler& h);

    // Reads at most `size` bytes of the body into `fd`, in pieces of at most
    // `piece` bytes, waiting at most `idle` seconds for each.  Returns the
    // count received (short when the client closed, broke off or went
    // silent); `failed` tells a write error (then `what` says which).
    long long receive_body(const Handler& h, long long size, int fd, std::size_t piece, double idle,
                           bool& failed, std::string& what);

    // The last component of a path, split at "\" and "/".
    std::string last_component(const std::string& p);

    // Check-out copies: the folder of the request's document below the
    // installation folder ("checkout/<gdocid>"), and the copy's name (file
    // name, else title, else "Dokument[<gdocid>]", with the original's
    // extension, cleaned for the file system).
    std::string checkout_folder(const Handler& h);
    std::string checkout_name(const Handler& h, py::handle doc);
    // A mark beside the folders ("checkout/.<gdocid>") that a copy was
    // handed out for the document's current check-out: set where a copy is
    // written, dropped where a check-out begins or ends.  A check-in whose
    // whole folder is gone then tells the user's lost work from a check-out
    // whose copy was never fetched.
    std::string copy_mark(const Handler& h);
    void set_copy_mark(const Handler& h);
    void drop_copy_mark(const Handler& h);

}  // namespace )
