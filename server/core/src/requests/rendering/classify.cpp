// Re-OCR, classifier and naming-rule requests (see classify.h).
#include "requests/rendering/classify.h"

#include <string>

#include "core.h"
#include "worker/handler.h"
#include "worker/requests.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"

namespace kvq {

namespace {

// Both overloads set user id 0, so handlers need not set it themselves. This one takes the
// answer's type by name; the other starts from the refusal built for an error kind.
Answer answer_fields(const char* reqtype) { return Answer(reqtype).userid(0); }
Answer answer_fields(ErrorAnswer kind) { return refusal(kind).userid(0); }

// The answer `f`, sent in one call; an error of the send leaves the handler.
void send_unguarded(const Handler& h, const Answer& f) {
    vk::req(h.job).sock().attr("sendall")(h.answer(f));
}

// None and falsy ids such as 0 or an empty text all count as "no document", so callers need a
// single test before they load or gate.
bool has_id(py::handle gdocid) { return !gdocid.is_none() && vk::truthy(gdocid); }

// A new document of the request's profile, loaded at `levels`; none when the
// load reports failure.
py::object load(const Handler& h, py::handle gdocid, std::initializer_list<const char*> levels) {
    // The profile is set before the load. A falsy result becomes None, which callers must test
    // before they touch the document; an exception from the load is not caught here.
    py::object doc = vk::doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(h.profile);
    py::list l;
    for (const char* level : levels) l.append(level);
    py::object ok = vk::proc::load(h.proc(), doc, gdocid, l, {.logid = h.name});
    return vk::truthy(ok) ? doc : py::object(py::none());
}

// Asks the worker anew at each call and may return None, so a handler tests it before calling a
// method on it.
py::object classifier(const Handler& h) { return h.worker().classifier(); }

// "classifier not loaded"; guarded or not as the request has it.
void not_loaded(const Handler& h, bool guarded) {
    Answer f = answer_fields(ErrorAnswer::doc_error);
    f.data("classifier not loaded");
    if (guarded)
        h.send(h.answer(f));
    else
        send_unguarded(h, f);
}

void doc_error(const Handler& h) {
    // The id is added only if the request has one, because req_create_naming_rule also comes here
    // for a request without a document.
    Answer f = answer_fields(ErrorAnswer::doc_error);
    if (has_id(h.req().gdocid())) f.gdocid(h.req().gdocid());
    h.send(h.answer(f));
}

// The read gate; false when it answered `respDenied`.
bool gate(const Handler& h) {
    // On refusal the answer has already been sent, so the caller must return without sending
    // another.
    if (may_read_document(h)) return true;
    Answer f = answer_fields(ErrorAnswer::denied);
    f.gdocid(h.req().gdocid());
    h.send(h.answer(f));
    return false;
}

// Exactly `n` values of `data`, else ValueError.
py::list values(py::handle data, std::size_t n) {
    // A value that is neither list nor tuple becomes an empty list and so fails the length check:
    // the text "abc" with n = 3 raises instead of being split into three letters. A list comes
    // back as the same object, not as a copy, so callers should not change it.
    py::list out = py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data)
                       ? py::list(py::reinterpret_borrow<py::object>(data))
                       : py::list();
    if (py::len(out) != n)
        vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_ValueError),
                       py::str("Trainingsdaten: %d Werte erwartet").attr("__mod__")(n));
    return out;
}

// The class name and message of a caught error.
py::str describe(const py::error_already_set& e) {
    // Gives for example "ValueError: kein Text zum Klassifizieren". An error without a value shows
    // None in place of the message.
    py::object type = py::reinterpret_borrow<py::object>(e.type());
    py::object value = e.value() ? py::reinterpret_borrow<py::object>(e.value()) : py::none();
    return py::str("%s: %s").attr("__mod__")(py::make_tuple(type.attr("__name__"), value));
}

}  // namespace

// ------------------------------------------------------------------ re-OCR

void req_reocr(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("%s reqReOCR", h.name);
    // The parameter is a ";" list: svninfo, user name, then the document ids. "a;b;12;15" gives
    // svninfo "a", user name "b" and the ids 12 and 15. Both pops shorten the list, so the loop
    // below sees ids alone; with fewer than two parts the second pop raises IndexError.
    py::list params = vk::split(h.req().parameter(), ";");
    py::object svninfo = params.attr("pop")(0);
    py::object username = params.attr("pop")(0);
    // The answer for a request that names no ids. Otherwise each pass of the loop replaces `xml`,
    // and the client gets the outcome of the last id: if 12 fails and 15 succeeds, the answer is
    // the one for 15, and the failure of 12 stands in the log.
    Answer first = answer_fields(ErrorAnswer::error);
    first.data("Fehler bei Dokument aktualisieren.");
    py::object xml = h.answer(first);
    for (py::handle id : params) {
        py::object gdocid = py::reinterpret_borrow<py::object>(id);
        py::object num = vk::to_int(gdocid);
        // A document the requester may not read is treated as one that
        // cannot be loaded: no command file, no history, no notices.
        py::object doc = may_read_document(h, num) ? load(h, num, {"paths"}) : py::object();
        // A refused document is a null object and a failed load is None. Both are tested, so the
        // requester gets the same message for either.
        if (!doc || doc.is_none()) {
            h.log.tr(vk::level::ERROR, "%s Dokument [%s] konnte nicht geladen werden", h.name,
                     log_text(gdocid));
            Answer f = answer_fields(ErrorAnswer::error);
            f.data(py::str("Dokument [%s] konnte nicht geladen werden.")
                       .attr("__mod__")(py::make_tuple(gdocid)));
            xml = h.answer(f);
            continue;
        }
        py::tuple r = self.attr("write_reocr_file")(doc, username, svninfo, gdocid);
        // The answer is taken over before the success flag is tested, so that a failed write also
        // reports its own answer. History and `check_abo` follow only on success.
        xml = r[1];
        if (!vk::truthy(r[0])) continue;
        py::object entry = vk::doc_class("VelkornHistory")();
        vk::history(entry).set_gdocid(gdocid);
        vk::history(entry).set_taskid(py::int_(vk::code(vk::Task::reprocessing)));
        vk::history(entry).set_userid(h.req().userid());
        vk::proc::write_history(h.proc(),
                                {.history = entry, .profile = h.profile, .logid = h.name});
        self.attr("check_abo")(gdocid);
    }
    h.send(xml);
}

// ------------------------------------------------------------------ classifier

void req_get_classes(py::object self, py::handle m) {
    Job h(self, m);
    if (classifier(h).is_none()) return not_loaded(h, false);
    py::object classes = classifier(h).attr("get_classes")();
    // Written in the full form: an empty list keeps its data element.
    py::object a = m.attr("kvqReq")();
    vk::req(a).set_reqtype("respGetClasses");
    vk::req(a).set_userid(0);
    vk::req(a).set_data(classes);
    h.send_object(a, false);
}

void req_remove_classdoc(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("reqRemoveClassDoc");
    if (classifier(h).is_none()) return not_loaded(h, true);
    py::object gdocid = h.req().gdocid();
    if (!has_id(gdocid)) return;
    {
        // The block ends the lock before the answer is sent, so a slow client does not hold up
        // other training.
        LockHold hold(h.lock("classifierlock"));
        try {
            classifier(h).attr("remove_classdoc")(gdocid);
        } catch (py::error_already_set& e) {
            // A failed removal is only logged; the client still gets `respRemoveClassDoc`.
            vk::recover(e);
            h.log.error("Fehler bei reqRemoveClassDoc:");
            h.log.error("%s", py::str(e.value() ? py::handle(e.value()) : py::handle(Py_None)));
        }
    }
    h.send(h.answer(answer_fields("respRemoveClassDoc")));
}

void req_add_classdoc(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("reqAddClassDoc");
    if (classifier(h).is_none()) return not_loaded(h, true);
    py::object gdocid = h.req().gdocid();
    py::object data = h.req().data();
    py::object id, text;
    py::list v;
    // Training takes one of two forms. With a document id, the text comes from the stored document
    // and the data holds three values. Without one, the data holds four, the text first: [t, a, b,
    // c] gives text t and the values a, b, c.
    if (has_id(gdocid)) {
        if (!gate(h)) return;
        py::object doc = load(h, gdocid, {"text"});
        if (doc.is_none()) return doc_error(h);
        id = vk::doc(doc).gdocid();
        text = vk::doc(doc).fulltxt();
        v = values(data, 3);
    } else if (!data.is_none() && vk::truthy(data)) {
        py::list all = values(data, 4);
        text = all[0];
        v = py::list(all[py::slice(1, 4, 1)]);
        id = gdocid;
    } else {
        vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_ValueError),
                       py::str("reqAddClassDoc ohne Dokument und ohne Daten"));
    }
    {
        // Gate, load and value checks are done by now, so the lock covers little more than the
        // training itself. Unlike in the removal, an error here leaves the handler: the lock is
        // released on the way out and no `respAddClassDoc` is sent.
        LockHold hold(h.lock("classifierlock"));
        py::object db = vk::worker(self).db()[h.profile];
        classifier(h).attr("add_class_doc")(id, text, v[0], v[1], v[2], py::arg("db") = db);
    }
    h.send(h.answer(answer_fields("respAddClassDoc")));
}

void req_classify(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("reqClassify");
    if (classifier(h).is_none()) return not_loaded(h, false);
    py::object gdocid = h.req().gdocid();
    py::object text = py::none();
    if (has_id(gdocid)) {
        if (!gate(h)) return;
        py::object doc = load(h, gdocid, {"text"});
        if (doc.is_none()) return doc_error(h);
        text = vk::doc(doc).fulltxt();
    } else {
        py::object data = h.req().data();
        if (!data.is_none() && vk::truthy(data)) text = data;
    }
    Answer f("respClassify");
    try {
        // Raised inside the try on purpose: a request without id and data, or a document whose
        // full text is None, thus gets the error answer like a failed classification.
        if (text.is_none())
            vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_ValueError),
                           py::str("kein Text zum Klassifizieren"));
        py::object result = classifier(h).attr("classify")(text);
        f = answer_fields("respClassify");
        f.data(result);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.exception(e, "Fehler bei reqClassify");
        // Replaces the whole answer, so nothing set before the error remains in it. The send
        // stands after the try, so a failing send is not taken for a classification error and
        // answered again.
        f = answer_fields(ErrorAnswer::error);
        f.data(describe(e));
    }
    h.send(h.answer(f));
}

namespace {

// ------------------------------------------------------------------ naming rules

void acknowledge(py::object self, py::handle m, const char* reqtype, const char* text) {
    Handler h(self, m);
    // The loaded document is not used further; the load only decides between the document error
    // and the acknowledgement. A request without an id is acknowledged without loading.
    if (has_id(h.req().gdocid()) && load(h, h.req().gdocid(), {"fields", "text"}).is_none())
        return doc_error(h);
    Answer f = answer_fields(reqtype);
    f.data(text);
    h.send(h.answer(f));
}

}  // namespace

void req_create_naming_rule(py::object self, py::handle m) {
    Handler h(self, m);
    h.log.debug("reqCreateNamingRule");
    // The id is tested first because the gate and the load both work on the request's document.
    if (!has_id(h.req().gdocid())) return doc_error(h);
    if (!gate(h)) return;
    // Without a classifier (the launcher loads none) the answer the other
    // classifier requests give, not the general error.
    if (classifier(h).is_none()) return not_loaded(h, false);
    py::object doc = load(h, h.req().gdocid(), {"base", "text", "fields"});
    if (doc.is_none()) return doc_error(h);
    py::object rules =
        classifier(h).attr("create_naming_rules")(vk::doc(doc).fulltxt(), vk::doc(doc).fields());
    Answer f = answer_fields("respCreateNamingRule");
    // The rules travel as JSON text. Rules that cannot be serialised raise here, before anything
    // has been sent.
    f.data(vk::imported("json").attr("dumps")(rules));
    send_unguarded(h, f);
}

// reqAddNamingRule and reqAutoname: acknowledged, nothing more (naming rules
// are made by reqCreateNamingRule).
void req_add_naming_rule(py::object self, py::handle m) {
    acknowledge(self, m, "respAddNamingRule", "response von reqAddNamingRule");
}
void req_autoname(py::object self, py::handle m) {
    acknowledge(self, m, "respAutoname", "response von reqAutoname");
}

}  // namespace kvq
