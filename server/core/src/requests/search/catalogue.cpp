// Catalogue reads of the worker (archive tree, field definitions, users,
// groups), the history read and the outside SQL mapper, and the view of one
// request that all request handlers share.
//
// The SQL mapper is an outside program in the installation folder.  It runs
// from an argument vector in a process group of its own, bounded by the
// worker's `sqlmapper_timeout` (seconds): on time-out the whole group is
// killed and the client gets the error answer.  Its job files live in a
// temporary folder that goes on every path.
#include <pybind11/stl.h>

#include <string>
#include <system_error>
#include <vector>

#include "core.h"
#include "worker/requests.h"
#include "worker/runner.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {}  // namespace

// ------------------------------------------------------------------ shared view of a request

py::object Job::prof() const { return vk::server(srv).con()[profile]; }

// Text is encoded as UTF-8 before it goes to send(); any other object is passed on as it is.
void Job::send_text(py::handle answer) const {
    py::object data = py::reinterpret_borrow<py::object>(answer);
    if (PyUnicode_Check(data.ptr())) {
        PyObject* b = PyUnicode_AsUTF8String(data.ptr());
        // Text that has no UTF-8 form, such as a lone surrogate, gives null with the Python error
        // set, and that error is what gets thrown.
        if (!b) throw py::error_already_set();
        // The encoder returns a new reference, so it is taken over here; borrowing it would leak
        // the bytes.
        data = py::reinterpret_steal<py::object>(b);
    }
    send(data);
}

void Job::send_object(py::handle answer, bool shortxml) const {
    // The short form leaves the argument out and so relies on the default of object_to_xml; only
    // the long form names it.
    py::object xml = m.attr(VK_NAME("velkorn_xml")).attr(VK_NAME("object_to_xml"));
    send_text(shortxml ? xml(answer) : xml(answer, py::arg("shortxml") = false));
}

py::object Job::logged_in_user(py::handle userid) const {
    // Held until the return value has been built, so the lookup is covered; what the caller then
    // does with the user object is not.
    LockHold hold(vk::login_thread(m.attr(VK_NAME("VelkornLoginThread"))).authlock());
    return vk::server(srv).user()[profile].attr(VK_NAME("get"))(userid);
}

// Judged by the flags of the logged-in user object, so somebody who is not logged in is no
// administrator here, and neither is a user without flags.
bool Job::is_admin(py::handle userid) const {
    py::object user = logged_in_user(userid);
    if (user.is_none()) return false;
    py::object flags = vk::user(user, vk::or_none).flags();
    return !flags.is_none() && vk::contains(flags, VK_NAME("admin"));
}

// The folder is created on construction, with a unique name behind the prefix. A `dir` of None
// lets Python choose its default temporary directory.
Scratch::Scratch(const Job& job, const char* prefix, py::object dir)
    : j(job),
      path(vk::imported("tempfile")
               .attr("mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = dir)) {}

std::string Scratch::file(const std::string& name) const {
    return path.cast<std::string>() + "/" + name;
}

// May be called more than once: handlers call it before they answer, and the destructor calls it
// again for the paths that left early.
void Scratch::remove() {
    if (path.is_none()) return;
    py::object p = path;
    // Cleared before the deletion, so a failed attempt is logged once and not repeated by the
    // destructor. Anything that needs the path must copy it before this call.
    path = py::none();
    try {
        vk::imported("shutil").attr("rmtree")(p);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(e, "%s temporary folder %s could not be removed", j.name, p);
    }
}

// An exception leaving a destructor ends the process, so whatever remove() still lets through
// stops here.
Scratch::~Scratch() {
    try {
        remove();
    } catch (...) {
    }
}

bool has_token(py::handle param, const char* token) {
    // None and empty parameters are settled first, so the membership test only sees a parameter
    // with content.
    if (param.is_none() || !vk::truthy(param)) return false;
    return vk::contains(param, py::str(token));
}

// A list comes back as the same object, not as a copy: a caller that removes tokens from it
// changes the request's own parameter. Text gives a new list, and any other type counts as no
// tokens.
py::list tokens_of(py::handle param) {
    if (PyUnicode_Check(param.ptr())) return vk::split(param, ";");
    if (PyList_Check(param.ptr())) return py::reinterpret_borrow<py::list>(param);
    return py::list();
}

// Uses the translation function installed as `_` in Python's builtins. Where none is installed,
// the text comes back untranslated.
py::object tr_lang(py::handle text, py::handle lang) {
    py::object builtins = vk::imported("builtins");
    if (!py::hasattr(builtins, "_")) return py::reinterpret_borrow<py::object>(text);
    py::object fn = builtins.attr("_");
    try {
        // The language is tried first. A TypeError is taken as a sign that the function accepts
        // the text only; every other error goes on to the caller.
        return fn(text, lang);
    } catch (py::error_already_set& e) {
        // A translation function without a language argument.
        if (!e.matches(PyExc_TypeError)) throw;
        return fn(text);
    }
}

py::object tr_lang(const char* text, py::handle lang) { return tr_lang(py::str(text), lang); }

// Clears the passwords in the objects themselves, so it has to run before an answer is built from
// them. Lists of fields are walked by recursion: for an archive, the call for its `addfields`
// treats each field as an item and so reaches the users in that field's rights.
void drop_passwords(py::handle items) {
    if (items.is_none()) return;
    py::object user_cls = vk::imported("velkorn_doc").attr("VelkornUser");
    auto clear = [&](py::handle o) {
        // The type test lets callers pass whatever they find: members given as plain ids, or
        // rights without a user, are skipped.
        if (!o.is_none() && py::isinstance(o, user_cls)) vk::user(o).set_password(py::none());
    };
    for (py::handle it : items) {
        clear(it);
        // group members given as user objects
        py::object members = py::getattr(it, "members", py::none());
        if (!members.is_none() && py::isinstance<py::list>(members))
            for (py::handle u : members) clear(u);
        // users inside the field rights of a field definition
        py::object rights = py::getattr(it, "rights", py::none());
        if (!rights.is_none() && py::isinstance<py::list>(rights))
            for (py::handle r : rights) clear(py::getattr(r, "user", py::none()));
        py::object fields = py::getattr(it, "addfields", py::none());
        if (!fields.is_none() && py::isinstance<py::list>(fields)) drop_passwords(fields);
        fields = py::getattr(it, "statefields", py::none());
        if (!fields.is_none() && py::isinstance<py::list>(fields)) drop_passwords(fields);
    }
}

namespace {

// An empty request object that serves as the answer. The handlers fill in data, parameter and
// profile and then pass it to send_object(), unlike the handlers that use answer_of().
py::object new_answer(const Job& j, const char* reqtype) {
    py::object a = j.m.attr("kvqReq")();
    vk::req(a).set_reqtype(reqtype);
    return a;
}

py::object to_dict(const Job& j, py::handle obj) {
    return j.m.attr("velkorn_xml").attr("obj_to_dict")(obj);
}

}  // namespace

// ------------------------------------------------------------------ archive tree and fields

void req_read_archives(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqReadArchives");
    bool asjson = false, no_addfields = false, no_fielditems = false;
    py::object rootid = py::int_(0);
    py::object param = j.req().parameter();
    if (!param.is_none() && vk::truthy(param)) {
        j.log.tr(vk::level::DEBUG, "%s reqReadArchives params: %s", j.name, param);
        if (!PyList_Check(param.ptr())) {
            // Text such as "12;asjson;no_addfields" becomes a list, which is also stored back into
            // the job's request. It yields the root id "12", still as text, and sets two of the
            // three flags.
            param = vk::split(param, ";");
            vk::req(j.job).set_parameter(param);
        }
        // The first place belongs to the root id, so flags come after it. Without any parameter
        // the root id stays 0.
        rootid = param[py::int_(0)];
        asjson = vk::contains(param, py::str("asjson"));
        no_addfields = vk::contains(param, py::str("no_addfields"));
        no_fielditems = vk::contains(param, py::str("no_fielditems"));
    }
    j.log.tr(vk::level::DEBUG, "%s asjson: %s no_addfields: %s", j.name, py::bool_(asjson),
             py::bool_(no_addfields));
    // The request's data field carries the right that the tree is read for, not content.
    py::object tree = vk::proc::read_arctree(j.prof(), {.db = j.conn,
                                                        .rootid = rootid,
                                                        .user = j.req().userid(),
                                                        .right = j.req().data(),
                                                        .no_addfields = py::bool_(no_addfields),
                                                        .logid = j.name,
                                                        .no_fielditems = py::bool_(no_fielditems)});
    // Done before the two output forms part, so that neither the XML nor the JSON carries a
    // password.
    drop_passwords(tree);
    py::object answer = new_answer(j, "respArchives");
    if (!asjson) {
        vk::req(answer).set_data(tree);
        vk::req(answer).set_parameter("xml");
    } else {
        py::list data;
        vk::req(answer).set_data(data);
        for (py::handle arc : tree) {
            data.append(to_dict(j, arc));
            vk::req(answer).set_parameter("json");
        }
    }
    vk::req(answer).set_profile(j.profile);
    j.send_object(answer);
}

void req_read_addfields(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqReadAddfields");
    py::object param = j.req().parameter();
    j.log.tr(vk::level::DEBUG, "%s reqReadAddfields job parameter: %s", j.name, param);
    bool no_fielditems = has_token(param, "no_fielditems");
    bool all_fields = has_token(param, "all_fields");
    bool asjson = has_token(param, "asjson");
    // With `all_fields` the reader gets None in place of the requester's id; otherwise the fields
    // are read for the requester.
    py::object fields = vk::proc::read_addfields(
        j.prof(), {.db = j.conn,
                   .arcid = j.req().arcid(),
                   .userid = all_fields ? py::object(py::none()) : j.req().userid(),
                   .logid = j.name,
                   .no_fielditems = py::bool_(no_fielditems)});
    drop_passwords(fields);
    py::object answer = new_answer(j, "respAddfields");
    if (asjson) {
        py::object clock = vk::imported("time").attr("process_time");
        py::object start = clock();
        // Measured in processor time of the whole process, so waiting does not count, but work of
        // other threads in the meantime does.
        vk::req(answer).set_data(to_dict(j, fields));
        j.log.debug("process time object_to_dict %s", clock() - start);
        vk::req(answer).set_parameter("json");
    } else {
        vk::req(answer).set_data(fields);
        vk::req(answer).set_parameter("xml");
    }
    vk::req(answer).set_profile(j.profile);
    j.send_object(answer);
}

// ------------------------------------------------------------------ users and groups

void req_read_directory(py::object self, py::handle m, bool groups) {
    Job j(self, m);
    j.enter(groups ? "%s reqReadGroups" : "%s reqReadUsers");
    py::object items = groups ? vk::proc::read_groups(j.prof(), {.db = j.conn})
                              : vk::proc::read_users(j.prof(), {.db = j.conn, .logid = j.name});
    py::object answer = new_answer(j, groups ? "respGroups" : "respUsers");
    bool asjson = has_token(j.req().parameter(), "asjson");
    // Also reaches users inside groups, since groups may list their members as user objects.
    drop_passwords(items);
    if (asjson) {
        vk::req(answer).set_data(to_dict(j, items));
        vk::req(answer).set_parameter("json");
    } else {
        vk::req(answer).set_data(items);
        vk::req(answer).set_parameter("xml");
    }
    vk::req(answer).set_profile(j.profile);
    // Users are written in the short XML form and groups in the long one.
    j.send_object(answer, !groups);
}

namespace {

// ------------------------------------------------------------------ history

long count_placeholders(const std::string& s) {
    long n = 0;
    // Each search starts behind the last hit. In "%s -> %s" the hits are at 0 and 6, and the
    // search from 8 finds nothing, so the result is 2.
    for (std::size_t at = s.find("%s"); at != std::string::npos; at = s.find("%s", at + 2)) ++n;
    return n;
}

}  // namespace

// Serves two cases: with a document id the requester needs the history right on that document, and
// without one the history is open to administrators only. The remaining tokens of the parameter
// become filters for the reader, and each entry found gets its message text in the requester's
// language.
void req_history(py::object self, py::handle m) {
    Job j(self, m);
    if (j.log.enabled(vk::level::DEBUG)) j.log.debug("%s reqHistory", j.name);
    py::object gdocid = j.req().gdocid();
    py::object userid = j.req().userid();
    bool document = !gdocid.is_none();
    if (!document) {
        py::object user;
        {
            // Ends with the inner block, so the login lock is free again before the flags are
            // judged and an answer is sent.
            LockHold hold(vk::login_thread(m.attr(VK_NAME("VelkornLoginThread"))).authlock());
            user = j.server().user()[j.profile][userid];
        }
        if (!vk::contains(vk::user(user).flags(), py::str("admin"))) {
            j.send(refusal(ErrorAnswer::denied));
            return;
        }
    } else {
        py::object rights = self.attr("check_docrights")();
        // Both conditions must hold: the requester is still logged in, and the rights include the
        // history.
        if (j.logged_in_user(userid).is_none() || !vk::rights(rights).history()) {
            j.send(refusal(ErrorAnswer::denied).userid(0).gdocid(gdocid));
            return;
        }
    }
    py::list tokens = tokens_of(j.req().parameter());
    // The plain words must go before the loop below, which accepts only "key:value". Only one
    // occurrence is removed, so a repeated word is left over and raises there.
    if (tokens.contains(py::str("base"))) tokens.attr("remove")("base");
    bool asjson = false;
    if (tokens.contains(py::str("asjson"))) {
        asjson = true;
        tokens.attr("remove")("asjson");
    }
    py::dict params;
    for (py::handle t : tokens) {
        py::list kv = vk::split(t, ":");
        // A value that itself contains ":" gives more than two parts and is refused as well. When
        // a key is repeated, the last value counts.
        if (py::len(kv) != 2)
            vk::raise_with(PyExc_ValueError, "reqHistory: Filter ohne Schlüssel und Wert");
        params[kv[0]] = kv[1];
    }
    if (document) {
        // The rights were checked for the request's document, so a filter must not name another
        // one. The default of None keeps pop() from raising when the key is absent.
        params.attr("pop")("gdocid", py::none());
        params.attr("pop")("gdocid_neg", py::none());
    }
    py::object history = vk::proc::read_history(
        self.attr("kvqProcessing"), {.gdocid = gdocid, .profile = j.profile, .params = params});
    py::object map = j.prof().attr("history_map");
    py::object lang = j.req().lang();
    py::str leer("leer");
    for (py::handle h : history) {
        const vk::view::History entry(h);
        py::object task = entry.taskid();
        // Without a message for its task, an entry stays as it was read, and its values are not
        // translated either.
        if (!vk::contains(map, task)) continue;
        py::object msg = tr_lang(py::object(map[task]), lang);
        py::object values[] = {entry.value1(), entry.value2(), entry.value3()};
        // The assignment inside the call changes the entry and the local copy together, so the
        // message below shows the translated word too.
        if (values[0].equal(leer)) entry.set_value1(values[0] = tr_lang("leer", lang));
        if (values[1].equal(leer)) entry.set_value2(values[1] = tr_lang("leer", lang));
        if (values[2].equal(leer)) entry.set_value3(values[2] = tr_lang("leer", lang));
        // Counted in the translated message, since that is the text the values are put into.
        long n = count_placeholders(py::str(msg).cast<std::string>());
        if (n >= 1 && n <= 3) {
            // Python's % formatting needs exactly as many values as placeholders, so a message
            // with two gets value1 and value2 only. With none, or more than three, the message
            // stays unformatted.
            py::tuple vals(n);
            for (long i = 0; i < n; ++i) vals[i] = values[i];
            msg = vk::pformat(msg, vals);
        }
        entry.set_stored_msg(msg);
    }
    py::object answer =
        asjson ? j.answer(
                     answer_of("respHistory", to_dict(j, history)).gdocid(gdocid).parameter("json"))
               : j.answer(answer_of("respHistory", history).gdocid(gdocid));
    j.send(answer);
}

namespace {

// ------------------------------------------------------------------ SQL mapper

constexpr const char* kMapperProgram = "kvq_sqlmapper_x64.exe";
constexpr const char* kMapperConfig = "kvq_sqlmapper_x64.ini";

// The last component of a client's file name: after the last "\" or "/" and
// after a drive letter.  Empty, "." and ".." name no file of the folder.
std::string job_file_name(const std::string& remote) {
    // Without a separator the search returns npos, and adding 1 wraps to 0, so the whole name is
    // kept. "C:\jobs\a.txt" gives "a.txt".
    std::string base = remote.substr(remote.find_last_of("\\/") + 1);
    // Handles a drive letter without a separator: "C:a.txt" gives "a.txt", while "C:" becomes
    // empty and is refused below. The cast is needed because isalpha() is undefined for negative
    // char values.
    if (base.size() >= 2 && base[1] == ':' && std::isalpha(static_cast<unsigned char>(base[0])))
        base = base.substr(2);
    if (base.empty() || base == "." || base == "..")
        vk::raise_with(PyExc_ValueError, "reqSqlMapper: ungültiger Name einer Auftragsdatei");
    return base;
}

// A missing path and a folder both give false, without an exception.
bool regular_file(py::handle path) {
    return vk::truthy(vk::imported("os.path").attr("isfile")(path));
}

// Runs the mapper; true when it ended with status 0.
bool run_mapper(const Job& j, const std::vector<std::string>& cmd) {
    // Read while the GIL is still held, because the wait below must not touch Python objects.
    double limit = vk::setting(j.self, vk::settings::sqlmapper_timeout);
    RunResult r;
    try {
        // Lets the worker's other Python threads run while the mapper works. The guard ends with
        // the try block, so the GIL is held again when the handlers below write to the log.
        py::gil_scoped_release nogil;
        // The limit is handed over as a count of tenths together with the step of 0.1 seconds: 2.5
        // seconds become 25. Fractions below a tenth are cut off.
        r = run_program(cmd, long(limit * 10.0), 0.1, true);
    } catch (const std::system_error& e) {
        j.log.tr(vk::level::ERROR, "%s error running sqlmapper", j.name);
        j.log.error("%s", py::str(e.what()));
        return false;
    }
    // Looked at before the exit status, so a run that was stopped is logged as a time-out and not
    // by its status.
    if (r.timed_out) {
        j.log.tr(vk::level::ERROR, "%s error running sqlmapper", j.name);
        j.log.error("%s", py::str("timeout after %s s").attr("__mod__")(py::float_(limit)));
        return false;
    }
    if (r.exit_code != 0) {
        j.log.tr(vk::level::ERROR, "%s error running sqlmapper", j.name);
        j.log.error("%s", py::str("exit status %d").attr("__mod__")(py::int_(r.exit_code)));
        return false;
    }
    return true;
}

}  // namespace

// Writes the client's job files into a scratch folder, runs the mapper over it and sends the same
// files back as the mapper left them. Only files the client sent are returned; others the mapper
// may create vanish with the folder.
void req_sql_mapper(py::object self, py::handle m) {
    Job j(self, m);
    j.enter("reqSqlMapper");
    py::object jobs = j.req().data();
    py::object param = j.req().parameter();
    // Used unless the parameter names a section of its own.
    py::object section = py::str("all");
    if (!param.is_none() && vk::truthy(param) && vk::contains(param, py::str("section")))
        section = param[py::str("section")];
    py::object os_path = vk::imported("os.path");
    // Declared before the first file is written, so its destructor also clears the folder when one
    // of the checks below raises.
    Scratch scratch(j, "kvq_sqlmapper_");
    py::object tempdir = scratch.path;
    py::list jobfiles;
    j.enter("saving jobfiles");
    py::object path_cls = vk::imported("pathlib").attr("Path");
    if (!jobs.is_none()) {
        for (py::handle pair : jobs) {
            py::object remote = pair[py::int_(0)];
            py::object content = pair[py::int_(1)];
            if (!PyUnicode_Check(content.ptr()))
                vk::raise_with(PyExc_TypeError,
                               "reqSqlMapper: Inhalt einer Auftragsdatei ist kein Text");
            // Only the last component of the client's name is used, which keeps the file in the
            // scratch folder. Names that differ just in their folders, such as "a\x.txt" and
            // "b\x.txt", therefore share one local file.
            py::object local =
                os_path.attr("join")(tempdir, job_file_name(py::str(remote).cast<std::string>()));
            // Text files for the mapper: Windows code page and line ends.
            path_cls(local).attr("write_text")(content, py::arg("encoding") = "cp1252",
                                               py::arg("newline") = "\r\n");
            // The client's own name is kept beside the local path, since the answer must name the
            // file as the client did.
            jobfiles.append(py::make_tuple(local, remote));
        }
    }
    py::object folder = vk::install_folder(py::str("%velkorn-archiv%"));
    py::object program = os_path.attr("join")(folder, kMapperProgram);
    py::object config = os_path.attr("join")(folder, kMapperConfig);
    bool ok = false;
    // If either file is missing, `ok` stays false and the client gets the same error answer as for
    // a failed run.
    if (regular_file(program) && regular_file(config)) {
        j.enter("found kvq_sqlmapper_x64.exe and kvq_sqlmapper_x64.ini");
        std::vector<std::string> cmd = {program.cast<std::string>(),
                                        "-c",
                                        "servervp",
                                        "-s",
                                        py::str(section).cast<std::string>(),
                                        "--jobdir",
                                        tempdir.cast<std::string>(),
                                        "--config",
                                        config.cast<std::string>()};
        if (j.log.enabled(vk::level::DEBUG)) {
            std::string line = "%s running command: ";
            for (std::size_t i = 0; i < cmd.size(); ++i) line += (i ? " \"" : "\"") + cmd[i] + "\"";
            j.log.debug(vk::tr(py::str(line)), j.name);
        }
        ok = run_mapper(j, cmd);
    } else {
        j.log.tr(vk::level::ERROR,
                 "%s kvq_sqlmapper_x64.exe and/or kvq_sqlmapper_x64.ini not found", j.name);
    }
    if (!ok) {
        // Removed before sending, so the folder does not outlast a slow or broken connection. The
        // destructor then finds nothing left to do.
        scratch.remove();
        j.send(j.answer(
            refusal(vk::tr("Fehler beim Ausführen von kvq_sqlmapper")).userid(0).gdocid(0)));
        return;
    }
    j.enter("reading jobfiles");
    py::list result;
    for (py::handle pair : jobfiles) {
        // any line end read as LF
        py::object text =
            path_cls(pair[py::int_(0)])
                .attr("read_text")(py::arg("encoding") = "cp1252", py::arg("errors") = "replace");
        // Pairs the client's name with the new text, in the order the files arrived.
        result.append(py::make_tuple(pair[py::int_(1)], text));
    }
    j.enter("returning jobfiles");
    scratch.remove();
    j.send(answer_of("respSqlMapper", result));
}

}  // namespace kvq
