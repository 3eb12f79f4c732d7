// Request handlers of the worker thread beyond the access checks: searches
// and stored searches, the catalogue reads, the history read and the SQL
// mapper.  Shared here: the view of one request that every handler takes,
// and the rules every answer follows.
//
// Rules of every handler:
// - an answer goes out in one call on the request's socket; a failed send is
//   one warning and ends the handler (nothing is retried);
// - no answer carries a password;
// - the table of logged-in users (`kvqserver.user`) is read under the login
//   thread's `authlock`, the edit lock table under `in_progresslock`, each
//   for the look-up only, never across a statement or a send;
// - values from the request reach SQL only as bound parameters.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "worker/handler.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The link row of a document (":g") in an archive (":a"), and its insert.
    inline constexpr const char* kLinkRow =
        "select gdocid, arcid from sys_symlink where gdocid = :g and arcid = :a";
    inline constexpr const char* kInsertLink =
        "insert into sys_symlink (gdocid, arcid) values (:g, :a)";

    // One request on one worker: the shared handler view and what these
    // handlers look up besides.
    struct Job : Handler {
        Job(py::object s, py::handle module) : Handler(std::move(s), module) {}
        // The profile connection object of the request's profile.
        py::object prof() const;
        // Sends bytes, or a text as UTF-8, in one call.
        void send_text(py::handle answer) const;
        // A new answer object written with object_to_xml (its defaults unless
        // `shortxml` is false) and sent.
        void send_object(py::handle answer, bool shortxml = true) const;
        // The logged-in user object of `userid` (None when not logged in),
        // looked up under the login thread's lock.
        py::object logged_in_user(py::handle userid) const;
        bool is_admin(py::handle userid) const;
    };

    // A temporary folder of one request (in `dir`, the system's temporary
    // folder when none), removed on every path (at the latest when the
    // request ends); a failed removal is logged, never raised, so that a
    // request keeps its one answer.
    struct Scratch {
        const Job& j;
        py::object path;
        Scratch(const Job& job, const char* prefix, py::object dir = py::none());
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        std::string file(const std::string& name) const;
        void remove();
    };

    // `token` is in `param`: containment in a text, membership in a list.
    bool has_token(py::handle param, const char* token);
    // A text split at ";", a list as it is, anything else no tokens.
    py::list tokens_of(py::handle param);
    // _(text, lang) of the installed translation function.
    py::object tr_lang(const char* text, py::handle lang);
    py::object tr_lang(py::handle text, py::handle lang);
    // Sets `password` of each user object (also members of groups and users
    // inside field rights) to None.
    void drop_passwords(py::handle items);

}  // namespace )
