// What the worker's request handlers share: the current job and its profile,
// the answer and its send, development copies, the id lists of `parameter`,
// the logged-in user, and the vetting of history entries that clients send.
//
// Rules: a handler sends exactly one answer (a failed send is a warning, never
// a second answer; once it has written, the worker adds none even when the
// handler raises afterwards); an intermediate answer (respSendFile,
// respPending) goes through ask(), since the final answer still follows it; shared tables of the
// server object are touched only while their lock is held, and never across a statement, a load or
// a send.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "answer.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/values.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The worker, its current job and the job's profile connection.
    struct Handler {
        py::object self, job, name, profile, srv;
        // Replaced by the transaction whose commit lost its link (atomic.h),
        // so that the rest of the request runs on a fresh one.
        mutable py::object conn;
        py::handle m;  // the core module
        vk::Logger log;
        Handler(py::object worker, py::handle module);
        py::object attr(const char* a) const { return py::getattr(job, vk::name(a), py::none()); }
        py::object attr(py::handle a) const { return py::getattr(job, a, py::none()); }
        // The job as a request, a name it lacks read as None (as attr()).
        vk::view::Request req() const { return vk::view::Request(job, vk::view::Missing::None); }
        vk::view::Server server() const { return vk::view::Server(srv); }
        vk::view::Worker worker() const { return vk::view::Worker(self); }
        py::object proc() const { return self.attr("kvqProcessing"); }
        // The class lock `name` of the worker class.
        py::object lock(const char* lockname) const;
        bool develop() const;
        // A statement of the processing's SQL layer with bound values.
        py::object stmt(const std::string& sql, const py::dict& params) const;
        py::object execute(const std::string& sql, const py::dict& params) const;
        // An answer's bytes (answer.h): `a` as built, or one of `reqtype`
        // with `data` when given.
        py::object answer(const Answer& a) const { return a.bytes(m); }
        py::object answer(const char* reqtype, py::object data = py::object()) const {
            return answer_of(reqtype, std::move(data)).bytes(m);
        }
        // The bytes of a refusal (respError) with `text`, or of the error
        // answer `kind`.
        py::object refuse(py::object text) const { return refusal(std::move(text)).bytes(m); }
        py::object refuse(ErrorAnswer kind, py::object text = py::object()) const {
            return refusal(std::move(text), kind).bytes(m);
        }
        // Sends the answer in one call; a client gone is a warning.  True when sent.
        bool send(py::handle bytes) const;
        bool send(const Answer& a) const { return send(answer(a)); }
        // send() of an intermediate answer (respSendFile, which asks the
        // client for a body; respPending): the request's final answer is
        // still due.
        bool ask(py::handle bytes) const;
        // Development copies in the working folder: the request as text, an
        // answer as bytes ("%s_%i.xml" of `stem` and the request's gdocid).
        void dump_request(const char* stem) const;
        void dump_answer(const char* stem, py::handle bytes) const;
        // Logs the translated "%s <what>" with the thread's name at debug level.
        void enter(const char* what) const;
    };

    // Holds a threading.Lock for a scope (acquire waits without the GIL).
    class LockHold {
    public:
        explicit LockHold(py::object lock);
        ~LockHold();
        LockHold(const LockHold&) = delete;
        LockHold& operator=(const LockHold&) = delete;

    private:
        py::object lock_;
        bool store_lock_ = false;
    };

    // An answer about the request's document: `reqtype`, `userid` 0 and the
    // request's `gdocid`.
    Answer doc_answer(const Handler& h, const char* reqtype);
    Answer doc_answer(const Handler& h, ErrorAnswer kind);

    // int(v), and None where it fails (vk/values.h).
    using vk::int_or_none;
    using vk::to_int;
    // Raises `type` with `text` as a Python error (caught like any other).
    [[noreturn]] void fail(PyObject * type, const std::string& text);
    // Text as the profile's database can hold it (characters its encoding
    // cannot represent are dropped).
    py::object db_text(py::handle prof, py::object text);

    // Further documents of a request: a text split at ";" (every piece a
    // decimal integer, else ValueError), a list converted item by item,
    // anything else none.
    py::list further_ids(py::handle parameter);

    // Entries of ids in a parameter text ("7,10,11;8,10,11", worker/idtext.h).
    // The entries of `parameter` split at ";", blank ones left out; none when
    // it is no text (a list, a number, nothing sent).
    py::object id_entries(py::handle parameter);
    // One entry's `n` fields split at ",": those whose bit is set in `used`
    // as ints, the others as sent; none when the entry has another number of
    // fields or a used field is no id.
    py::object id_fields(py::handle entry, std::size_t n, unsigned used);
    // The answer's line for an entry that id_fields refused: the entry as a
    // log line shows it, and what the request expects there (translated).
    py::object bad_entry_text(py::handle entry, const char* expected);
    // The answer's text for a parameter that holds no entry.
    py::object no_entries_text();

    // The requesting user in the table of logged-in users (under authlock):
    // whether he is there, and whether he is an administrator.
    struct LoggedIn {
        bool known = false;
        bool admin = false;
    };
    LoggedIn logged_in(const Handler& h);

    // The read gate of a document's content: the requester holds the read
    // right on `gdocid` (the request's own when none) and is logged in (looked
    // up under the login thread's lock).
    bool may_read_document(const Handler& h, py::handle gdocid = py::none());

    // Whether the first entry of a rights list (check_arcright's answer)
    // carries `flag`; false for none or an empty list.
    bool first_right(py::handle rights, vk::view::RightFlag flag);
    // The same for the requester's rights in archive `arcid`.
    bool arc_right(const Handler& h, py::handle arcid, vk::view::RightFlag flag);

    // History entries that a client sent (one entry, a list, or anything
    // else): every entry is written as the requesting user, only for a
    // document he may read, and an entry of the administrator history
    // (document 0) only for an administrator.  Other entries are dropped with
    // a warning and counted in `refused` when given.  Objects that are no
    // history entries pass unchanged (the history writer skips them).
    // `read_ok` caches rights per document id.
    py::list vetted_history(const Handler& h, py::handle entries, py::dict& read_ok,
                            long* refused = nullptr);
    // An entry's document id from every member a client may send it in: the
    // stored `_gdocid`, or `gdocid` (the property's name, which the XML
    // reader keeps as a member of its own beside the property); a text is
    // taken as its whole number.  The id is then the entry's stored one (and
    // the other member gone); None when the entry names no document or names
    // it by something that is no whole number.
    py::object history_gdocid(py::handle entry);

    // Ends the upload connection after its final answer: shuts down the write
    // side, drains surplus bytes for a moment, closes.
    void close_upload(const Handler& h);

}  // namespace )
