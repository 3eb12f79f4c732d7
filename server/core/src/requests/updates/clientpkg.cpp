// Client programs and updates: the two packages kept ready on the server,
// the database scripts and the viewer packed into ZIP archives on request,
// the update list of a profile and the archive of the update files a client
// picks from it.
//
// The update list and the update archive need no session.  The profile file
// (".con", with the database account) is left out of both unless the
// request carries a session the connector found valid (`has_session`, set by
// the connector on every queued request, never taken from a client) of an
// administrator or of the profile's update account.
//
// Update names keep the clients' form: below the installation folder
// relative with "\" between their parts, other names absolute.  They are
// mapped to paths here ("\" to "/" for relative names).
//
// Each archive packed on request is built under a name of its own (hidden,
// beside its place) and renamed into place whole, then sent: every worker of
// every process may pack and send at once, and no reader ever opens an
// archive while it is being written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "core.h"
#include "worker/requests.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "requests/updates/zipstore.h"

namespace kvq {

namespace {

namespace zs = zipstore;

// ------------------------------------------------------------------ shared

// Bytes of a path text as the file system takes them.
std::string fs_path(py::handle text) {
    return py::bytes(vk::imported("os").attr("fsencode")(text)).cast<std::string>();
}

// Status of `path`: false when nothing is there; other failures raise.
bool status(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

bool exists(const std::string& path) {
    struct stat st;
    return status(path, st);
}

std::string folder_of(const Job& j, const char* attr) { return fs_path(j.srv.attr(attr)); }

// The answer is built first, outside the guard; its send is guarded.
void send_answer(const Job& j, const Answer& a) { j.send(j.answer(a)); }

void deny(const Job& j) { send_answer(j, doc_answer(j, ErrorAnswer::denied)); }

void missing(const Job& j, const char* text) {
    send_answer(j, doc_answer(j, ErrorAnswer::error).data(vk::tr(text)));
}

// The requester among the profile's logged-in users: one lookup with the GIL
// held, so atomic against the login thread's changes.  A profile without a
// table raises (the dispatch answers).
bool user_logged_in(const Job& j) {
    return vk::contains(j.server().user()[j.profile], j.req().userid());
}

// The download step: a new document of the request's profile, never cached.
void deliver(const Job& j, const std::string& path) {
    py::object doc = vk::doc_class("VelkornDocument")();
    vk::doc(doc).set_profile(j.profile);
    j.self.attr("send_file_to_client")(doc, vk::imported("os").attr("fsdecode")(py::bytes(path)),
                                       py::arg("dontcache") = true);
}

// ------------------------------------------------------------------ stored packages

struct Stored {
    const char* reqtype;
    const char* file;
    const char* folder;  // attribute of the server object
    const char* missing;
};

const Stored kOfflineDB{"reqSendOfflineDB", "OfflineDB.zip", "mypath",
                        "Das Offline-Datenbank-Paket konnte auf dem Server nicht gefunden werden."};
const Stored kDocLauncher{"reqSendDocLauncher", "kvqDocLauncher.zip", "kvqpath",
                          "Der kvqDocLauncher konnte auf dem Server nicht gefunden werden."};

void stored_package(py::object self, py::handle m, const Stored& p) {
    Job j(std::move(self), m);
    j.log.debug((std::string("%s ") + p.reqtype).c_str(), j.name);
    if (!user_logged_in(j)) return deny(j);
    std::string path = folder_of(j, p.folder) + "/" + p.file;
    if (!exists(path)) return missing(j, p.missing);
    deliver(j, path);
}

// ------------------------------------------------------------------ packages zipped on request

struct Member {
    const char* source;   // below the package's source folder
    const char* entry;    // its name in the archive
    const char* missing;  // tested before packing, with this message; null: not tested
};

struct Zipped {
    const char* reqtype;
    const char* archive;  // in the server's own folder
    const char* sources;  // attribute of the server object
    std::vector<Member> members;
};

const char* const kScriptsMissing =
    "Die Datenbank-Skripte konnten auf dem Server nicht gefunden werden.";
const Zipped kDBSql{"reqSendDBSql",
                    "DBSql.zip",
                    "mypath",
                    {{"SearchEngine_36.sql", "SearchEngine_36.sql", kScriptsMissing},
                     {"create_sys_36.sql", "create_sys_36.sql", kScriptsMissing}}};
const Zipped kViewer{
    "reqSendViewer",
    "OculatV3.zip",
    "kvqpath",
    {{"OculatV3.exe", "OculatV3.exe", "Der OculatV3 konnte auf dem Server nicht gefunden werden."},
     {"midas.dll", "midas.dll", "Die Midas.dll konnte auf dem Server nicht gefunden werden."},
     {"libeay32.dll", "libeay32.dll", nullptr},
     {"ssleay32.dll", "ssleay32.dll", nullptr},
     {"Viewer-Files/Skins/velkorn-Archiv.skn", "Viewer-Files/Skins/velkorn-Archiv.skn", nullptr}}};

// A hidden name of its own beside `archive` for one build.
std::string build_name(const std::string& archive) {
    const std::size_t slash = archive.rfind('/');
    std::random_device rd;
    char token[17];
    std::snprintf(token, sizeof token, "%08x%08x", rd(), rd());
    return archive.substr(0, slash + 1) + "." + archive.substr(slash + 1) + "." + token + ".tmp";
}

// Packs the members in order, each with its local modification time, into a
// file of its own that takes the archive's name only once it is whole; a
// failure removes it and leaves the archive as it was.  The error text comes
// back, empty when all went well.
std::string pack(const std::string& archive, const std::string& sources,
                 const std::vector<Member>& members) {
    const std::string part = build_name(archive);
    try {
        zs::Writer w(part);
        for (const Member& mb : members) {
            std::string src = sources + "/" + mb.source;
            struct stat st;
            if (::stat(src.c_str(), &st) != 0) throw std::runtime_error("cannot read " + src);
            bool dst = false;
            w.add(mb.entry, src, zs::local_even(st.st_mtime, dst));
        }
        w.finish();
        if (::rename(part.c_str(), archive.c_str()) != 0)
            throw std::runtime_error("cannot rename " + part + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        ::unlink(part.c_str());
        return e.what();
    }
    return {};
}

void zipped_package(py::object self, py::handle m, const Zipped& p) {
    Job j(std::move(self), m);
    j.log.debug((std::string("%s ") + p.reqtype).c_str(), j.name);
    if (!user_logged_in(j)) return deny(j);
    const std::string sources = folder_of(j, p.sources);
    for (const Member& mb : p.members)
        if (mb.missing && !exists(sources + "/" + mb.source)) return missing(j, mb.missing);
    const std::string archive = fs_path(j.server().mypath()) + "/" + p.archive;
    std::string error;
    {
        py::gil_scoped_release nogil;
        error = pack(archive, sources, p.members);
    }
    if (!error.empty()) vk::raise_with(PyExc_OSError, error);
    deliver(j, archive);
}

// ------------------------------------------------------------------ update list

bool absolute(const std::string& name) { return !name.empty() && name[0] == '/'; }

std::string without_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string slashes(std::string s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

// The path of an update name: an absolute name as it stands, a relative one
// below the installation folder.
std::string update_path(const std::string& home, const std::string& name) {
    if (absolute(name)) return name;
    return home + "/" + slashes(name, '\\', '/');
}

// A configured update folder: its path, and what goes before the names of
// its entries in the list ("" when the folder is the installation folder).
struct UpdateDir {
    std::string path, prefix;
};

UpdateDir update_dir(const std::string& home, const std::string& configured) {
    std::string norm = slashes(configured, '\\', '/');
    if (absolute(norm)) {
        norm = without_trailing_slashes(norm);
        if (norm == home) return {norm, ""};
        if (norm.rfind(home + "/", 0) == 0)
            return {norm, slashes(norm.substr(home.size() + 1), '/', '\\') + "\\"};
        return {norm, norm + "/"};
    }
    std::string rel, listed;
    std::size_t start = 0;
    while (start <= norm.size()) {
        std::size_t end = norm.find('/', start);
        if (end == std::string::npos) end = norm.size();
        if (end > start) {
            rel += "/" + norm.substr(start, end - start);
            listed += norm.substr(start, end - start) + "\\";
        }
        start = end + 1;
    }
    return {home + rel, listed};
}

bool is_profile_file(py::handle name) {
    return vk::truthy(vk::lower(name).attr("endswith")(".con"));
}

// The update names of `profile` (see collect_update_files).
py::list collect_update_files(py::object self, py::object profile) {
    py::object srv = vk::worker(self).kvqserver();
    py::object prof = vk::connections(vk::server(srv).con()).connections()[profile];
    py::object files = vk::con(prof, vk::or_none).update_files();
    py::object dirs = vk::con(prof, vk::or_none).update_dirs();
    py::list out;
    if (!vk::truthy(files) && !vk::truthy(dirs)) return out;
    if (vk::truthy(files))
        for (py::handle f : files) out.append(f);
    py::object con_name = py::str("%s.con").attr("__mod__")(profile);
    for (py::object d :
         {py::object(py::str("Updater.exe")), py::object(py::str("scripts.ini")), con_name})
        if (!vk::contains(out, d)) out.append(d);
    if (!vk::truthy(dirs)) return out;
    const std::string home = without_trailing_slashes(fs_path(vk::server(srv).kvqpath()));
    py::object os = vk::imported("os");
    for (py::handle d : dirs) {
        UpdateDir ud = update_dir(home, fs_path(d));
        struct stat st;
        if (::stat(ud.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        py::list names;
        try {
            names = os.attr("listdir")(os.attr("fsdecode")(py::bytes(ud.path)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;  // a folder that cannot be read offers nothing
        }
        py::object prefix = os.attr("fsdecode")(py::bytes(ud.prefix));
        for (py::handle n : names) {
            std::string name = fs_path(n);
            if (name.empty() || name[0] == '.' || name.find('.') == std::string::npos) continue;
            out.append(prefix + py::reinterpret_borrow<py::object>(n));
        }
    }
    return out;
}

bool has_session(const Job& j) { return j.req().has_session(); }

// Whether the requester may have the profile file with the database
// account: a valid session of an administrator, or of the profile's update
// account (`kvquser` of its section `client`).
bool may_get_profile_file(const Job& j) {
    if (!has_session(j)) return false;
    if (logged_in(j).admin) return true;
    py::object prof = vk::connections(j.server().con()).connections()[j.profile];
    py::object account = vk::con(prof, vk::or_none).kvquser();
    if (account.is_none() || !vk::truthy(account)) return false;
    py::object user;
    {
        LockHold hold(vk::login_thread(j.m.attr(VK_NAME("VelkornLoginThread"))).authlock());
        py::object u = j.server().user()[j.profile].attr("get")(j.req().userid());
        if (!u.is_none()) user = vk::user(u, vk::or_none).name();
    }
    if (!user || user.is_none()) return false;
    if (py::isinstance<py::bytes>(account)) account = account.attr("decode")("utf-8", "replace");
    return vk::lower(py::str(account)).equal(vk::lower(py::str(user)));
}

// The names a request may see: the profile file only for the accounts
// above.
py::list permitted_names(const Job& j) {
    py::list all = collect_update_files(j.self, j.profile);
    if (may_get_profile_file(j)) return all;
    py::list out;
    for (py::handle n : all)
        if (!is_profile_file(n)) out.append(n);
    return out;
}

void send_two(const Job& j, Answer a) { send_answer(j, a); }

void send_two(const Job& j, const char* reqtype, py::object data) {
    send_two(j, answer_of(reqtype, std::move(data)));
}

// A refusal (respError) with `text`.
void refuse_two(const Job& j, py::object text) { send_two(j, refusal(std::move(text))); }

}  // namespace

void req_check_updates(py::object self, py::handle m) {
    Job j(std::move(self), m);
    j.log.debug("%s reqCheckUpdates", j.name);
    py::object prof = vk::connections(j.server().con()).connections()[j.profile];
    if (!vk::truthy(vk::con(prof, vk::or_none).update_files()) &&
        !vk::truthy(vk::con(prof, vk::or_none).update_dirs()))
        return send_two(j, "respNoUpdateConfiguration",
                        vk::tr("Keine Client Updates konfiguriert"));
    const std::string home = without_trailing_slashes(fs_path(j.server().kvqpath()));
    py::object os = vk::imported("os");
    py::list entries;
    for (py::handle name : permitted_names(j)) {
        std::string path = update_path(home, fs_path(name));
        py::object shown = os.attr("fsdecode")(py::bytes(path));
        struct stat st;
        if (!status(path, st)) {
            j.log.warning("Konnte Datei %s nicht finden", shown);
            continue;
        }
        try {
            std::string when;
            try {
                when = zs::text(zs::utc_even(st.st_mtime));
            } catch (const std::exception& e) {
                fail(PyExc_ValueError, e.what());
            }
            entries.append(py::str("%s|%s").attr("__mod__")(py::make_tuple(name, when)));
        } catch (py::error_already_set& e) {
            vk::recover(e);
            j.log.exception(e, "Konnte Datei %s nicht prüfen", shown);
        }
    }
    if (py::len(entries) == 0) return refuse_two(j, vk::tr("Keine Dateien gefunden"));
    send_two(j, "respOK", vk::join(";", entries));
}

namespace {

// ------------------------------------------------------------------ update archive

bool now_in_dst() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    return localtime_r(&now, &tm) && tm.tm_isdst > 0;
}

}  // namespace

void req_send_updates(py::object self, py::handle m) {
    Job j(std::move(self), m);
    j.log.debug("%s reqSendUpdates", j.name);
    py::object param = j.req().parameter();
    // The object format carries no empty text: a request without names
    // asks for none, as an empty parameter does (an archive without
    // entries).  Any other kind of parameter names no file.
    if (param.is_none()) param = py::str("");
    if (!py::isinstance<py::str>(param))
        return refuse_two(j, vk::tr("Die Update-Dateien werden als Text übergeben: Namen durch ; "
                                    "getrennt"));
    py::list wanted = vk::split(param, ";");
    py::object os = vk::imported("os");
    Scratch tmp(j, "updates-", os.attr("path").attr("join")(j.server().mypath(), "temp"));
    const std::string archive = fs_path(tmp.path) + "/Updates.zip";
    try {
        py::object permitted = vk::imported("builtins").attr("set")(permitted_names(j));
        const std::string home = without_trailing_slashes(fs_path(j.server().kvqpath()));
        std::unique_ptr<zs::Writer> w;
        std::string error;
        auto run = [&](auto&& step) {
            {
                py::gil_scoped_release nogil;
                try {
                    step();
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            if (!error.empty()) vk::raise_with(PyExc_OSError, error);
        };
        run([&] { w = std::make_unique<zs::Writer>(archive); });
        for (py::handle name : wanted) {
            if (!vk::contains(permitted, name)) continue;
            std::string path = update_path(home, fs_path(name));
            struct stat st;
            if (!status(path, st)) continue;
            bool now_dst = vk::truthy(j.self.attr("dst_now")());
            zs::Stamp original, when;
            bool file_dst = false;
            run([&] { when = zs::update_stamp(st.st_mtime, now_dst, original, file_dst); });
            j.log.debug("%s Original: %s | %s %s", j.name, name, zs::text(original), int(file_dst));
            j.log.debug("%s Packe Update.zip: %s | %s %s", j.name, name, zs::text(when),
                        int(file_dst));
            std::string entry = slashes(
                py::str(name).attr("encode")("utf-8", "surrogateescape").cast<std::string>(), '\\',
                '/');
            run([&] { w->add(entry, path, when); });
        }
        run([&] { w->finish(); });
    } catch (py::error_already_set& e) {
        vk::recover(e);
        j.log.exception(e, "Fehler beim Erstellen der Update.zip Datei");
        tmp.remove();
        return refuse_two(j, vk::tr("Die Update.zip Datei konnte nicht erstellt werden"));
    }
    deliver(j, archive);
}

void req_send_offline_db(py::object self, py::handle m) {
    stored_package(std::move(self), m, kOfflineDB);
}
void req_send_doc_launcher(py::object self, py::handle m) {
    stored_package(std::move(self), m, kDocLauncher);
}
void req_send_db_sql(py::object self, py::handle m) { zipped_package(std::move(self), m, kDBSql); }
void req_send_viewer(py::object self, py::handle m) { zipped_package(std::move(self), m, kViewer); }

void add_client_packages(vk::ClassBuilder& b, py::handle) {
    // Whether the server's local time is in daylight-saving time now (the
    // update archive's time stamps depend on it; tests replace it).
    b.def_static("dst_now", [] { return now_in_dst(); });
    b.def("collect_update_files", &collect_update_files, py::arg("profile"));
}

}  // namespace kvq
