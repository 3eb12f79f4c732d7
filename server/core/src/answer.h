// The one builder of the server's answers: an answer's members by name, the
// error answers by their kind, and the bytes of create_xml_request.
//
// Rules: every answer the core sends (a handler's, the worker's, the
// connector's own) is an `Answer`; nothing else spells an error answer's type
// or sets an answer's `reqtype` by key (scripts/check_rules.py, rule
// `answer-by-key`).  A member is passed to create_xml_request only when it was
// set, so an answer carries exactly the keywords its builder gave: a member
// left unset takes the keyword's default (`reqtype` "", `userid` 0, the others
// not written).  A new error answer type is one value of `ErrorAnswer` with its
// name in `error_type`, and its entry in the vocabulary (velkorn_doc).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

// create_xml_request's keywords, in the order of its parameters.
// clang-format off
#define KVQ_ANSWER_MEMBERS(X) \
    X(reqtype) X(profile) X(userid) X(arcid) X(data) X(datatype) X(datalen) X(gdocid) \
    X(filename) X(filehash) X(filedate) X(parameter) X(lang) X(tim_id) X(in_editmode) \
    X(selected_cols) X(shortxml) X(fields_arcid) X(errortext) X(revision) X(sessionid)
    // clang-format on

    // The error answers: a request refused (respError), the right missing
    // (respDenied), the document not there or not readable (respDocError), a
    // document's or the administration's save refused.
    enum class ErrorAnswer { error, denied, doc_error, save_error, save_admin_error };
    const char* error_type(ErrorAnswer kind);

    // A member's value: a Python object as it is, anything else converted.
    template <class T>
    py::object answer_value(T && v) {
        using V = std::decay_t<T>;
        if constexpr (std::is_base_of_v<py::handle, V>)
            return py::reinterpret_borrow<py::object>(v);
        else if constexpr (std::is_convertible_v<T, py::object>)
            return py::object(std::forward<T>(v));
        else
            return py::cast(std::forward<T>(v));
    }

    // An answer's members, set by name (`.data(text).gdocid(g)`) and read
    // back by name (`a.data()`, None when unset).  A setter takes a Python
    // object or anything py::cast converts (a text, a number).
    class Answer {
    public:
        explicit Answer(const char* reqtype) { reqtype_(reqtype); }
        explicit Answer(py::object reqtype) { reqtype_(std::move(reqtype)); }

#define KVQ_ANSWER_MEMBER(n)                                 \
    template <class T>                                       \
    Answer& n(T&& v) {                                       \
        return put(k_##n, answer_value(std::forward<T>(v))); \
    }                                                        \
    py::object n() const { return get(k_##n); }              \
    bool has_##n() const { return bool(v_[k_##n]); }
        KVQ_ANSWER_MEMBERS(KVQ_ANSWER_MEMBER)
#undef KVQ_ANSWER_MEMBER

        // The members by their place in KVQ_ANSWER_MEMBERS (null when unset),
        // for a writer that takes them one by one.
        py::handle member(int k) const { return v_[k]; }
        Answer& set_member(int k, py::object v) { return put(Key(k), std::move(v)); }

        // The set members as create_xml_request's keywords.
        py::dict keywords() const;
        // create_xml_request(**keywords()) of the core module `m`.
        py::object bytes(py::handle m) const;

        // A member's place (`Answer::k_gdocid`).
#define KVQ_ANSWER_KEY(n) k_##n,
        enum Key { KVQ_ANSWER_MEMBERS(KVQ_ANSWER_KEY) k_count };
#undef KVQ_ANSWER_KEY

    private:
        template <class T>
        void reqtype_(T&& v) {
            put(k_reqtype, answer_value(std::forward<T>(v)));
        }
        Answer& put(Key k, py::object v) {
            v_[k] = std::move(v);
            return *this;
        }
        py::object get(Key k) const { return v_[k] ? v_[k] : py::object(py::none()); }
        py::object v_[k_count];
    };

    // An answer of type `reqtype` with `data` when given.
    inline Answer answer_of(const char* reqtype, py::object data = py::object()) {
        Answer a(reqtype);
        if (data) a.data(std::move(data));
        return a;
    }
    // An error answer of `kind` with `text` as its data when given.
    inline Answer refusal(py::object text = py::object(), ErrorAnswer kind = ErrorAnswer::error) {
        Answer a(error_type(kind));
        if (text) a.data(std::move(text));
        return a;
    }
    inline Answer refusal(ErrorAnswer kind) { return refusal(py::object(), kind); }

}  // namespace )
