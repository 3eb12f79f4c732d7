// The workflow end files of resubmissions: their text, placed under a fresh
// name in the profile's folder, whole or not at all.
#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "worker/atomic.h"
#include "core.h"
#include "requests/workflow/resub_parts.h"
#include "worker/handler.h"
#include "requests/files/upload.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/wholefile.h"
#include "vk/db.h"
#include "vk/text.h"
#include "vkproc/api.h"

namespace kvq::resub {

namespace {

// A value of a line, on one line: CR and LF would start lines of their own.
py::str one_line(py::handle v) {
    // Each character is replaced on its own, so "a\r\nb" becomes "a  b" with two blanks. The value
    // goes through str() first, so numbers are accepted too.
    return py::str(v).attr("replace")("\r", " ").attr("replace")("\n", " ");
}

// Gives the callers a real list whose length they can print: a dict yields its values, None an
// empty list, any other iterable its items.
py::list values_of(py::handle collection) {
    if (py::isinstance<py::dict>(collection)) return py::list(collection.attr("values")());
    return collection.is_none() ? py::list()
                                : py::list(py::reinterpret_borrow<py::object>(collection));
}

// Places a hand-over file under a fresh name in `folder`: `place(full)`
// creates it exclusively and returns 0, EEXIST for a name another worker
// took (formed again) or another errno.
template <class Place>
bool place_wfend(const Handler& h, py::object folder, Place place) {
    py::object path = vk::imported("os.path");
    py::object clock = h.worker().clock();
    std::string suffix = py::str(h.name).cast<std::string>();
    // Drops the first seven bytes of the handler's name: "abcdefg12" gives "12", and a name of
    // seven bytes or fewer gives no suffix.
    suffix = suffix.size() > 7 ? suffix.substr(7) : std::string();
    // Declared outside the try so that the log line can name the file last attempted; it is still
    // empty if the failure came before a name was formed.
    py::object filename = py::str("");
    try {
        for (;;) {
            // The clock is read again in each round, and %f adds microseconds, so a name that was
            // taken is followed by a different one. 14:07:09 and 250 microseconds ends in
            // "140709000250".
            filename = py::str(clock().attr("strftime")("%d%m%Y%H%M%S%f")) + py::str(suffix) +
                       py::str(".wfend");
            const std::string full =
                py::str(path.attr("join")(folder, filename)).cast<std::string>();
            int err;
            {
                // `place` may wait on a slow file system, so other Python threads run meanwhile.
                // It must not touch Python objects, which is why the path was turned into a
                // std::string before.
                py::gil_scoped_release nogil;
                err = place(full);
            }
            // The retry has no limit; the loop ends with a free name or with another error.
            if (err == EEXIST) continue;
            if (err) {
                // PyErr_SetFromErrnoWithFilename reads errno, which taking the GIL back may have
                // changed, so the returned value is restored first. Throwing brings this failure
                // to the same log line as a Python error above.
                errno = err;
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, full.c_str());
                throw py::error_already_set();
            }
            break;
        }
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Schreiben der WFEnd-Datei %s", h.name,
                       filename);
        return false;
    }
    h.log.debug("%s write_wfendfile done...", h.name);
    return true;
}

}  // namespace

// The hand-over file's folder and text for one resubmission; false (logged)
// when the document cannot be loaded or no folder is set.
bool wfend_text(const Handler& h, py::object wf, bool cancel, py::object& folder, py::bytes& text) {
    // Results come back through `folder` and `text`, which count only when the function returns
    // true; `folder` may already be set when a later step fails.
    py::object wfprof = vk::workflow(wf, vk::or_none).profile();
    // The resubmission's own profile selects the entry; without one, the request's profile does.
    py::object con = h.server().con()[vk::truthy(wfprof) ? wfprof : h.profile];
    py::object doc = doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(h.profile);
    py::object g = vk::workflow(wf).gdocid();
    py::list levels;
    for (const char* l : {"base", "paths", "fields"}) levels.append(l);
    if (!vk::truthy(vk::proc::load(h.proc(), doc, g, levels, {.logid = h.name}))) {
        h.log.error("Das Dokument %s konnte nicht geladen werden.", g);
        return false;
    }
    folder = vk::con(con, vk::or_none).uncclientspooler();
    if (folder.is_none() || !vk::truthy(folder)) {
        h.log.error(
            "Es konnte kein Name für die Wfend-Datei gefunden werden (UNCclientspoolerpfad "
            "erreichbar?)");
        return false;
    }
    try {
        auto line = [](const char* fmt, py::tuple args) {
            return py::str(fmt).attr("__mod__")(args);
        };
        py::list lines;
        lines.append(line("%s.%s", py::make_tuple(vk::doc(doc).arcid(), vk::doc(doc).gdocid())));
        lines.append(one_line(vk::workflow(wf).tim_ref()));
        lines.append(line("Archivname=%s", py::make_tuple(one_line(vk::doc(doc).archive()))));
        lines.append(line("Dokumenttitel:=%s", py::make_tuple(one_line(vk::doc(doc).title()))));
        lines.append(line("DocLoc:=%s", py::make_tuple(one_line(vk::doc(doc).docloc()))));
        lines.append(
            line("userid:=%s", py::make_tuple(one_line(vk::workflow(wf, vk::or_none).userid()))));
        py::list fieldlist = values_of(vk::doc(doc, vk::or_none).fields());
        lines.append(line("Zusatzfelder=%i", py::make_tuple(py::len(fieldlist))));
        for (py::handle f : fieldlist) {
            py::object type = vk::addfield(f).type();
            // The integer test has to come first, because casting another kind of object to long
            // would throw and give up the whole text. Only types 0 to 3 get a line.
            if (!is_int(type) || type.cast<long>() < 0 || type.cast<long>() > 3) continue;
            py::object value = vk::addfield(f).value();
            // None and an empty text both give the name with nothing after ":=", so the word
            // "None" never appears as a value.
            if (value.is_none() || !vk::truthy(value))
                lines.append(line("%s:=", py::make_tuple(one_line(vk::addfield(f).name()))));
            else
                lines.append(line(
                    "%s:=%s", py::make_tuple(one_line(vk::addfield(f).name()), one_line(value))));
        }
        py::list states = values_of(vk::doc(doc, vk::or_none).statefields());
        // The two extra are the fixed lines "Ausgecheckt" and "in Bearbeitung" that follow: three
        // state fields give 5.
        lines.append(line("Zusatzstatus=%i", py::make_tuple(py::len(states) + 2)));
        lines.append(line("Ausgecheckt=%i", py::make_tuple(vk::doc(doc).is_checkout() ? 1 : 0)));
        py::object words = vk::doc(doc).states();
        // Only the lowest bit of the first state word counts: 5 gives 1, 4 gives 0, and a document
        // without state words gives 0.
        long first = py::len(words) > 0 ? words[py::int_(0)].cast<long>() : 0;
        lines.append(line("in Bearbeitung=%i", py::make_tuple((first & 1) ? 1 : 0)));
        // A state that is set is written as its bitmask, not as 1: bitmask 8 gives "name=8" when
        // set and "name=0" otherwise.
        for (py::handle s : states)
            lines.append(line("%s=%i", py::make_tuple(one_line(vk::statefield(s).name()),
                                                      vk::truthy(vk::statefield(s).value())
                                                          ? py::object(vk::statefield(s).bitmask())
                                                          : py::object(py::int_(0)))));
        // After the join the text ends in an empty line, "Abbruch" and a final CR LF. Without a
        // cancellation there is no line end after the last state.
        if (cancel) {
            lines.append(py::str(""));
            lines.append(py::str("Abbruch"));
            lines.append(py::str(""));
        }
        // Characters outside the code page become "?" before the file exists.
        text = vk::join("\r\n", lines).attr("encode")("cp1252", "replace");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        h.log.trace_tr(vk::level::ERROR, e, "%s Fehler beim Erzeugen der WFEnd-Datei %s", h.name,
                       py::str(""));
        return false;
    }
    return true;
}

// The temporary file gets its own name by a link (which never replaces a
// file another worker placed); the temporary name goes with `file`.
bool publish_wfend(const Handler& h, py::object folder, const TempFile& file) {
    // Done on the open descriptor before the link, so the file already has its final mode when its
    // lasting name appears.
    if (::fchmod(file.fd, 0644) != 0) return false;
    // A link needs both names on one file system; across two it fails with EXDEV, which is logged
    // and returned as false. EEXIST leads to another name.
    return place_wfend(h, folder, [&](const std::string& full) {
        return ::link(file.path.c_str(), full.c_str()) == 0 ? 0 : errno;
    });
}

// The text is complete before a file name is tried, so a document that cannot be loaded leaves no
// file behind.
bool write_wfendfile(py::object self, py::object wf, py::object cancel_obj, py::handle m) {
    Handler h(self, m);
    const bool cancel = vk::truthy(cancel_obj);
    h.log.debug("%s write_wfendfile cancel = %s", h.name, py::bool_(cancel));
    py::object folder;
    py::bytes text;
    if (!wfend_text(h, wf, cancel, folder, text)) return false;
    // A view into the bytes object, not a copy. `text` stays alive until place_wfend() returns and
    // bytes objects do not change, so the view can be read while the GIL is released.
    const std::string_view bytes(PyBytes_AS_STRING(text.ptr()),
                                 size_t(PyBytes_GET_SIZE(text.ptr())));
    // whole or not at all: the spooler may pick the file up at once
    return place_wfend(h, folder, [&](const std::string& full) {
        return vk::write_whole_file(full, bytes, vk::WholeFile::Exclusive);
    });
}

// `cancel` is taken as any Python object and judged by its truth value, so 1 or a non-empty text
// works like True. As the lambda holds `m` without a reference, the module must outlive the
// method.
void add_wfend(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "write_wfendfile",
        [m](py::object self, py::object wf, py::object cancel) {
            return write_wfendfile(self, wf, cancel, m);
        },
        py::arg("wf"), py::arg("cancel") = false);
}

}  // namespace kvq::resub
