// VelkornBaseCon: one profile file (.con) read once, in the constructor, into
// plain public attributes with their defaults.

#include <Python.h>

#include <string>

#include "baseobj.h"
#include "vk/pyutil.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/module.h"

namespace vkb {

namespace {

// Reads a .con profile through Python's ConfigParser and copies its settings onto a Python object
// as plain attributes. Construction first writes a default for the attributes it manages, then
// locates the file, parses it as cp1252 and hands the parser to one reader function per section.
// The readers share no state except the object itself: later ones rely on what earlier ones
// stored, such as the version and the gpl flag. Python callables come from a process-wide table
// that init_profile_std must fill before a profile is constructed. The class also offers the
// scrambling methods and a GUID test.
const char* const kBaseConDoc =
    "\n"
    "    Velkorn Configurations-Subklasse.\n"
    "    Diese Klasse stellt ein einzelnes Profil zur Verfügung, beim Initialisieren kann der "
    "Name oder der komplette Pfad auf\n"
    "    ein Profil übergeben werden.\n"
    "    con = VelkornCon('velkorn')\n"
    "    Eine Datenbank-Engine wird über die Methode create_db_engine hergestellt, diese wird "
    "in con.engine hinterlegt.\n"
    "    Hier sind auch die Funktionen hinterlegt um User und Gruppen zu lesen, da diese "
    "profilabhängig und nicht\n"
    "    workflow- oder dokumentabhängig sind. Dafür muss aber die DB-Connection übergeben "
    "werden, da diese ja erst zur Laufzeit\n"
    "    erzeugt wird.\n"
    "    Per Default wird das Con-Objekt als Version 35 erstellt, um abwärtskompatibiltät zur "
    "Datenbank 35 zu gewährleisten.\n"
    "    Jede höhere Version (36, 40) muss in der Con-Datei in der Sektion [Server] angegeben "
    "werden.\n"
    "    @version:\n"
    "    ";

// Attribute names that set_defaults presets to None, so that reading one before it is assigned
// gives None and not an AttributeError.
const char* const kTableSlots[] = {
    "sys_queue",     "sys_arc",        "sys_arcxs",        "sys_gdocid",      "sys_doc",
    "sys_docxs",     "sys_doctxt",     "sys_doclifecycle", "arc_tbl",         "sys_doclock",
    "sys_doclink",   "sys_bookmarks",  "sys_statefieldxs", "sys_statefields", "sys_addfieldxs",
    "sys_addfields", "sys_user",       "sys_group",        "sys_groupuser",   "history",
    "sys_history",   "sys_timer",      "sys_timerhist",    "sys_wfd",         "sys_workflow",
    "sys_garbage",   "sys_duplicates", "sys_sap",          "sys_holiday",     "sys_superior",
    "sys_svn",       "sys_abo",        "sys_anno",         "sys_com",
};

// Python helpers fetched once per process.
const ProfileStd& P() { return mod().profile_std; }

// Raises cls(*args) with the caught error as its context, as a raise inside
// an except block would.
[[noreturn]] void raise_from_context(py::handle cls, py::tuple args, py::error_already_set& err) {
    // The new exception is built before the caught one is restored, because Python code must not
    // be called while an error is pending.
    py::object inst = cls(*args);
    err.restore();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // Normalizing makes v a real exception object; the traceback and the context can only be
    // attached to an instance, and a fetched error may still be a bare value.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    // Only t and tb are released above. The reference to v passes to the new exception here, so
    // releasing it as well would free it too early.
    PyException_SetContext(inst.ptr(), v);  // steals v
    PyErr_SetObject(cls.ptr(), inst.ptr());
    throw py::error_already_set();
}

// The parser is created with allow_no_value, so a line holding just a key reads as None. This
// turns such a key into a TypeError naming key and section, instead of a failure further on in
// split or lower.
[[noreturn]] void no_value(const char* section, const char* key) {
    vk::raise_format(PyExc_TypeError, "key '%s' of section [%s] has no value", key, section);
}

// Access to the profile file's reader by the rules of the sections.
class Ini {
public:
    // Holds its own reference to the parser, so reading goes on working whatever happens to the
    // object's config attribute.
    explicit Ini(py::object cfg) : cfg_(std::move(cfg)) {}
    bool section(const char* s) const { return vk::truthy(cfg_.attr("has_section")(s)); }
    // ConfigParser lower-cases option names but compares section names exactly: "Port" and "port"
    // are the same key, while [client] and [Client] are different sections.
    bool has(const char* s, const char* k) const {
        return vk::truthy(cfg_.attr("has_option")(s, k));
    }
    // Gives None for a key without a value; readers that store the result directly pass that None
    // on to the attribute.
    py::object text(const char* s, const char* k) const { return cfg_.attr("get")(s, k); }
    // Text that is processed further: a key without value is a type error.
    py::object text_required(const char* s, const char* k) const {
        py::object v = text(s, k);
        if (v.is_none()) no_value(s, k);
        return v;
    }
    // Conversion errors reach the caller, so a malformed number read this way stops the
    // construction. integer_or is the tolerant variant.
    py::object integer(const char* s, const char* k) const { return cfg_.attr("getint")(s, k); }
    py::object boolean(const char* s, const char* k) const { return cfg_.attr("getboolean")(s, k); }
    // The fallback replaces a value that cannot be converted, including a key without value.
    // Callers test has() first, since an absent key is normally meant to keep the default from
    // set_defaults, which can differ from this fallback.
    py::object integer_or(const char* s, const char* k, py::object fallback) const {
        try {
            return integer(s, k);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            return fallback;
        }
    }
    // Accepts ConfigParser's boolean words (1/0, yes/no, true/false, on/off, in any case); other
    // text ends up as the fallback.
    py::object boolean_or(const char* s, const char* k, bool fallback) const {
        try {
            return boolean(s, k);
        } catch (py::error_already_set& e) {
            vk::recover(e);
            return py::bool_(fallback);
        }
    }
    // ConfigParser returns these names in lower case and adds the keys of a [DEFAULT] section, so
    // readers that loop over a whole section see those as well.
    py::list options(const char* s) const { return cfg_.attr("options")(s); }
    py::object get_key(const char* s, py::handle key) const { return cfg_.attr("get")(s, key); }

private:
    py::object cfg_;
};

// Splits a text at `sep` (str.split).
py::list split(py::handle text, const char* sep) { return text.attr("split")(sep); }

// The existing entry of `folder` whose name equals `name` without regard to
// case (first in sorted order), or an empty object.  Profile names come from
// clients and programs written for a file system that ignores case.
py::object case_insensitive(py::handle folder, py::handle name) {
    py::list entries;
    try {
        // dirname gives an empty string for a bare file name; listing "." makes that mean the
        // current folder.
        entries = P().listdir(vk::truthy(folder) ? folder : py::str(".").ptr());
    } catch (py::error_already_set& e) {
        // A folder that is missing or unreadable counts as having no match, so the search can move
        // on to the next place. Other errors are passed on.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
        return py::object();
    }
    py::str want = name.attr("lower")();
    py::object best;
    for (py::handle entry : entries) {
        if (!PyUnicode_Check(entry.ptr())) continue;
        if (!vk::truthy(entry.attr("lower")().attr("__eq__")(want))) continue;
        // Keeps the smallest name by code point, so the result does not depend on the order of
        // listdir. With "Abc.con" and "abc.con" both matching, "Abc.con" is chosen because "A"
        // sorts before "a".
        if (!best || PyObject_RichCompareBool(entry.ptr(), best.ptr(), Py_LT) == 1)
            best = py::reinterpret_borrow<py::object>(entry);
    }
    if (!best) return best;
    return P().join(folder, best);
}

// `path` when it passes `test`, else a differently cased namesake in the same
// folder that passes it, else an empty object.
py::object lookup(py::handle path, py::handle test) {
    // The exact spelling is tried first, so where two files differ only in case the one that was
    // asked for is used, and the folder is not listed at all.
    if (vk::truthy(test(path))) return py::reinterpret_borrow<py::object>(path);
    py::object alt = case_insensitive(P().dirname(path), P().basename(path));
    if (alt && vk::truthy(test(alt))) return alt;
    return py::object();
}

// Variables are expanded before the path is made absolute; otherwise a value starting with a
// variable would be taken as relative and get the current folder put in front.
py::object abs_expanded(py::handle p) { return P().abspath(expandvars(p)); }

// Locates the profile file for the constructor's argument.
py::object locate(py::handle self, py::handle arg) {
    const ProfileStd& p = P();
    // An argument that already names an existing file is used as it stands, whatever its
    // extension. Only after that is it treated as a profile name.
    if (py::object found = lookup(abs_expanded(arg), p.isfile)) return found;
    py::object candidate;
    {
        py::object name = py::reinterpret_borrow<py::object>(arg);
        // Drops a trailing ".con" in any case so it is not doubled: "Velkorn.CON" loses its last
        // four characters and becomes "Velkorn.con", and plain "Velkorn" gives the same name.
        py::object tail = name[py::slice(-4, PY_SSIZE_T_MAX, 1)];
        if (vk::truthy(tail.attr("lower")().attr("__eq__")(".con")))
            name = name[py::slice(0, -4, 1)];
        py::object file = name + py::str(".con");
        py::object kvqpath = py::getattr(self, "kvqpath");
        py::object mypath = py::getattr(self, "mypath");
        // Search order is kvqpath, mypath, then the parent of mypath. Since join drops the folder
        // when the second part is absolute, a full path given without its extension is also found
        // here.
        candidate = lookup(p.join(kvqpath, file), p.exists);
        if (!candidate) {
            py::object c = p.join(mypath, file);
            py::object abs = p.abspath(c);
            if (vk::truthy(p.exists(abs))) {
                candidate = c;
            } else if (py::object alt = case_insensitive(p.dirname(abs), p.basename(abs));
                       alt && vk::truthy(p.exists(alt))) {
                candidate = alt;
            }
        }
        if (!candidate) {
            py::object c = p.join(p.dirname(mypath), file);
            py::object alt = lookup(c, p.exists);
            // The last candidate is returned even when nothing was found. construct tests it with
            // isfile and reports this path in FindConError.
            candidate = alt ? alt : c;
        }
    }
    return abs_expanded(candidate);
}

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

// ---- sections ----

void read_server(py::handle self, const Ini& ini) {
    const char* S = "Server";
    // A version that is not a number becomes 35. The value matters beyond this section, because
    // read_connection picks the encoding and collation defaults by it.
    if (ini.has(S, "Version")) set(self, "version", ini.integer_or(S, "Version", py::int_(35)));
    if (ini.has(S, "edition")) {
        py::object ed = ini.text_required(S, "edition");
        // A substring test, so an edition such as "Velkorn GPL" counts too. The flag is only
        // switched on here; another edition leaves a gpl=True given to the constructor in force.
        if (PySequence_Contains(ed.attr("lower")().ptr(), py::str("gpl").ptr()) == 1)
            set(self, "gpl", py::bool_(true));
    }
    if (ini.has(S, "Server")) set(self, "kvqserver", ini.text(S, "Server"));
    // Ports wins over Port, and its first entry becomes the main port: "5000;5001" gives the list
    // [5000, 5001] and port 5000. Each piece must be an integer, so a trailing semicolon leaves an
    // empty piece and int() raises.
    if (ini.has(S, "Ports")) {
        py::list ports;
        for (py::handle piece : split(ini.text_required(S, "Ports"), ";"))
            ports.append(P().int_cls(piece));
        set(self, "kvqserverports", ports);
        set(self, "kvqserverport", ports[0]);
    } else if (ini.has(S, "Port")) {
        set(self, "kvqserverport", ini.integer(S, "Port"));
    }
    if (ini.has(S, "Certificate")) set(self, "certificate", ini.text(S, "Certificate"));
    if (ini.has(S, "nossl")) set(self, "nossl", ini.boolean_or(S, "nossl", false));
    if (ini.has(S, "auto_reconnect"))
        set(self, "auto_reconnect", ini.boolean_or(S, "auto_reconnect", false));
    if (ini.has(S, "user_timeout")) {
        py::object t = ini.integer_or(S, "user_timeout", py::int_(90));
        // 60 is the lower limit: "30" is raised to 60, "120" stays, and text that is no number
        // becomes 90.
        if (PyObject_RichCompareBool(t.ptr(), py::int_(60).ptr(), Py_LT) == 1) t = py::int_(60);
        set(self, "user_timeout", t);
    }
    if (ini.has(S, "develop")) set(self, "develop", ini.boolean_or(S, "develop", false));
}

// One entry per position of `domains`: the value at that position, or the
// last one when `values` is shorter.
py::object at_or_last(const py::list& values, size_t i) {
    // `values` must not be empty, or n - 1 would wrap around. Both split_or_none and str.split
    // with a separator return at least one element. For three domains and controllers "x|y" the
    // third domain gets y.
    size_t n = py::len(values);
    return values[i < n ? i : n - 1];
}

// A setting that is None gives a list holding one None, so the result has an entry in either case
// and at_or_last can rely on it.
py::list split_or_none(py::handle text, const char* sep) {
    if (PyUnicode_Check(text.ptr())) return split(text, sep);
    py::list one;
    one.append(py::none());
    return one;
}

// Must run after read_server: decryption depends on the gpl flag, and the encoding defaults depend
// on the version.
void read_connection(py::handle self, const Ini& ini) {
    const char* C = "Connection";
    if (ini.has(C, "server")) set(self, "server", ini.text(C, "server"));
    if (ini.has(C, "Port")) set(self, "port", ini.integer(C, "Port"));
    if (ini.has(C, "DB")) set(self, "db_name", ini.text(C, "DB"));

    // Looked up on the object, so it works with the key profile_key selects for this profile.
    py::object decrypt = py::getattr(self, "veldecrypt");
    const std::pair<const char*, const char*> scrambled[] = {
        {"User", "user"}, {"Pass", "password"}, {"suuser", "suuser"}, {"supass", "supassword"}};
    for (auto [key, attr] : scrambled)
        if (ini.has(C, key)) set(self, attr, decrypt(ini.text(C, key)));

    if (ini.has(C, "Domain")) set(self, "domain", ini.text_required(C, "Domain").attr("lower")());
    // Both spellings fill the same attribute. The one with double l is read last and wins when a
    // file has both.
    for (const char* key : {"domaincontroler", "domaincontroller"})
        if (ini.has(C, key))
            set(self, "domaincontroller", ini.text_required(C, key).attr("lower")());

    if (ini.has(C, "ldapfilter")) set(self, "ldapfilter", ini.text(C, "ldapfilter"));
    // An absent key is treated as empty text, which `on` below turns into False for each domain.
    py::object ldap_ssl = ini.has(C, "ldap_ssl") ? ini.text(C, "ldap_ssl") : py::str("");
    py::object ldap_tls = ini.has(C, "ldap_tls") ? ini.text(C, "ldap_tls") : py::str("");
    if (ini.has(C, "ldap_ssl_port")) set(self, "ldap_ssl_port", ini.integer(C, "ldap_ssl_port"));
    if (ini.has(C, "ldap_ssl_cert")) set(self, "ldap_ssl_cert", ini.text(C, "ldap_ssl_cert"));
    if (ini.has(C, "ldap_debug")) set(self, "ldap_debug", ini.boolean_or(C, "ldap_debug", false));

    set(self, "db_engine", ini.has(C, "db_engine") ? ini.text(C, "db_engine") : py::str("mysql"));
    set(self, "max_row_size",
        ini.has(C, "max_row_size") ? ini.integer(C, "max_row_size") : py::int_(61440));

    // Version 35 means latin1 throughout, other versions utf8. For MySQL the name utf8 becomes
    // utf8mb4, while db_encoding keeps the name as written; an explicit encoding such as "latin1"
    // goes into both attributes unchanged.
    const bool v35 = py::getattr(self, "version").equal(py::int_(35));
    if (ini.has(C, "db_encoding")) {
        py::object enc = ini.text(C, "db_encoding");
        set(self, "db_encoding", enc);
        set(self, "mysql_encoding", enc.equal(py::str("utf8")) ? py::str("utf8mb4") : enc);
    } else {
        set(self, "db_encoding", py::str(v35 ? "latin1" : "utf8"));
        set(self, "mysql_encoding", py::str(v35 ? "latin1" : "utf8mb4"));
    }
    set(self, "db_collation",
        ini.has(C, "db_collation") ? ini.text(C, "db_collation")
                                   : py::str(v35 ? "latin1_german1_ci" : "utf8mb4_unicode_ci"));

    // Without a domain this is [None], so the loop below still runs once and files controller and
    // flags under the key None.
    py::list domains = split_or_none(py::getattr(self, "domain"), "|");
    set(self, "domains", domains);
    py::list controllers = split_or_none(py::getattr(self, "domaincontroller"), "|");
    py::object dcs = py::getattr(self, "domaincontrollers");
    py::list ssl_pieces = split_or_none(ldap_ssl, "|");
    py::list tls_pieces = split_or_none(ldap_tls, "|");
    py::object use_ssl = py::getattr(self, "use_ldap_ssl");
    py::object use_tls = py::getattr(self, "use_ldap_tls");
    // Only the word "true", in any case, switches a flag on. Unlike the boolean settings read
    // through Ini, "1" or "yes" count as off here, and so does "true" with spaces around it.
    auto on = [](py::handle piece) {
        return py::bool_(PyUnicode_Check(piece.ptr()) &&
                         piece.attr("lower")().equal(py::str("true")));
    };
    // Domains decide the number of entries: surplus controllers or flags are ignored, and missing
    // ones repeat the last value. Domain "a|b" with ldap_ssl "true" sets both a and b to True. A
    // domain named twice keeps the values of its last position.
    for (size_t i = 0; i < py::len(domains); ++i) {
        py::object d = domains[i];
        dcs[d] = at_or_last(controllers, i);
        use_ssl[d] = on(at_or_last(ssl_pieces, i));
        use_tls[d] = on(at_or_last(tls_pieces, i));
    }

    if (ini.has(C, "ssl_ca")) set(self, "db_ssl_ca", ini.text(C, "ssl_ca"));
    if (ini.has(C, "ssl_clientcert")) set(self, "db_ssl_clientcert", ini.text(C, "ssl_clientcert"));
    if (ini.has(C, "ssl_clientkey")) set(self, "db_ssl_clientkey", ini.text(C, "ssl_clientkey"));
}

// The port has no fallback, so a value that is not a number ends the construction with the
// conversion error.
void read_archiving(py::handle self, const Ini& ini) {
    if (ini.has("Archiving", "Server")) set(self, "archiveserver", ini.text("Archiving", "Server"));
    if (ini.has("Archiving", "Port")) set(self, "archiveport", ini.integer("Archiving", "Port"));
}

// Text keys of a section copied when present: {key, attribute}.
struct TextKey {
    // Option name in the profile file.
    const char* key;
    // Name of the attribute on the profile object, which may differ from the key.
    const char* attr;
};
void read_texts(py::handle self, const Ini& ini, const char* sec,
                std::initializer_list<TextKey> keys) {
    // Pairs are applied in order, so when two keys share an attribute the later one wins.
    // read_scripts uses this to let "serverprogram" override "serverprogramm".
    for (const auto& k : keys)
        if (ini.has(sec, k.key)) set(self, k.attr, ini.text(sec, k.key));
}
// The first key when present, else the alternative when present.
void read_text_either(py::handle self, const Ini& ini, const char* sec, const char* first,
                      const char* second, const char* attr) {
    // Presence decides, not content: a first key without value stores None and the second key is
    // not looked at.
    if (ini.has(sec, first))
        set(self, attr, ini.text(sec, first));
    else if (ini.has(sec, second))
        set(self, attr, ini.text(sec, second));
}
void read_bools(py::handle self, const Ini& ini, const char* sec,
                std::initializer_list<TextKey> keys) {
    // A value that is no boolean word is stored as False, while an absent key leaves the default,
    // which is None for some of these attributes.
    for (const auto& k : keys)
        if (ini.has(sec, k.key)) set(self, k.attr, ini.boolean_or(sec, k.key, false));
}

// Undoes the base64 layer, then passes the bytes to decryptData. Errors are left to the caller:
// read_scripts lets them end the construction, read_client replaces the value with None.
py::object unprotect(py::handle text) {
    py::object raw = P().b64decode(text);
    return mod().module.attr("dpapi").attr("decryptData")(raw);
}

void read_scripts(py::handle self, const Ini& ini) {
    const char* S = "Scripts";
    const ProfileStd& p = P();
    py::object mypath = py::getattr(self, "mypath");
    read_texts(self, ini, S,
               {{"serverprogramm", "serverprogram"},
                {"serverprogram", "serverprogram"},
                {"clientprogramm", "clientprogram"},
                {"clientprogram", "clientprogram"},
                {"clientspooler", "clientspooler"},
                {"uncclientspooler", "uncclientspooler"}});
    read_text_either(self, ini, S, "archive_rs", "archivverzeichnis", "archive_rs");
    read_text_either(self, ini, S, "archive_nrs", "archivkopie", "archive_nrs");
    if (ini.has(S, "storages")) {
        set(self, "storages", split(ini.text_required(S, "storages"), ";"));
    } else {
        py::list one;
        one.append(py::str("kvqstore0"));
        set(self, "storages", one);
    }
    if (ini.has(S, "queue")) {
        set(self, "queue", ini.text(S, "queue"));
    } else {
        // Depends on serverprogram having been read above. The queue folder goes below it when it
        // is an existing folder, otherwise below mypath.
        py::object sp = py::getattr(self, "serverprogram");
        if (!sp.is_none() && vk::truthy(p.isdir(sp)))
            set(self, "queue", p.join(sp, "queue"));
        else
            set(self, "queue", p.join(mypath, "queue"));
    }
    read_texts(self, ini, S,
               {{"omnipage", "omnipage"},
                {"ghostscript", "ghostscript"},
                {"gsview", "gsview"},
                {"smtpserver", "smtpserver"}});
    // Has to come before the port, whose default follows from it: 587 with TLS and 25 without. The
    // same default replaces an smtpport that is not a number.
    if (ini.has(S, "usetls")) set(self, "usetls", ini.boolean_or(S, "usetls", false));
    py::object fallback_port = py::int_(vk::truthy(py::getattr(self, "usetls")) ? 587 : 25);
    set(self, "smtpport",
        ini.has(S, "smtpport") ? ini.integer_or(S, "smtpport", fallback_port) : fallback_port);
    read_texts(self, ini, S,
               {{"sendername", "sendername"}, {"authuser", "authuser"}, {"authpass", "authpass"}});
    // Read after authpass, so the protected password replaces a plain one when the file has both.
    if (ini.has(S, "auth_cred")) {
        // No fallback: a mail password that cannot be unprotected stops the profile.
        set(self, "authpass", unprotect(ini.text(S, "auth_cred")).attr("decode")("utf-8"));
    }
    read_texts(self, ini, S, {{"smtp_oauth", "smtp_oauth"}});
    read_bools(
        self, ini, S,
        {{"kvq_server_smtp", "kvq_server_smtp"}, {"duplicate_testing", "duplicate_testing"}});
    read_texts(self, ini, S,
               {{"adminmail", "adminmail"},
                {"templates", "templates"},
                {"workflowfile", "workflowfile"},
                {"openofficepath", "openofficepath"}});
    read_text_either(self, ini, S, "undistributed", "unverteilt", "undistributed");
    if (ini.has(S, "undistributed_arcid"))
        set(self, "undistributed_arcid", ini.integer_or(S, "undistributed_arcid", py::none()));
    read_texts(self, ini, S, {{"workflows", "workflows_dir"}});
    // not a setting: the profile's own temp folder, of its file's section
    set(self, "tempdir", ini.has(S, "tempdir") ? ini.text(S, "tempdir") : p.join(mypath, "temp"));
    // An id that is not a number becomes None, the same as if it had not been given.
    for (const char* key : {"garbage_id", "duplicates_id"})
        if (ini.has(S, key)) set(self, key, ini.integer_or(S, key, py::none()));
}

void read_backup(py::handle self, const Ini& ini) {
    const char* B = "Backup";
    read_texts(self, ini, B, {{"backuppath", "backuppath"}, {"sqldatapath", "sqldatapath"}});
    // Some attribute names differ from their keys, for example "backuparchiv" fills backuparchive.
    read_bools(self, ini, B,
               {{"backuparchiv", "backuparchive"},
                {"backupnrsarchiv", "backupnrsarchive"},
                {"backupversion", "backupversion"},
                {"backupworkflows", "backupworkflows"},
                {"backupsvnrepository", "backupsvnrepository"},
                {"backupmysqllog", "backupmysqllog"}});
    // The fallback covers an unreadable number only. If the key is absent, filesize keeps its
    // default None; the same holds for backupinterval and its fallback of 14.
    if (ini.has(B, "filesize"))
        set(self, "filesize", ini.integer_or(B, "filesize", py::int_(1048576)));
    if (ini.has(B, "backupinterval"))
        set(self, "backupinterval", ini.integer_or(B, "backupinterval", py::int_(14)));
    else if (ini.has(B, "backupzeitraum"))
        set(self, "backupinterval", ini.integer_or(B, "backupzeitraum", py::int_(14)));
    read_bools(self, ini, B, {{"Use7zip", "backupuse7zip"}});
}

void read_options(py::handle self, const Ini& ini) {
    const char* O = "Options";
    read_texts(self, ini, O, {{"logdir", "logdir"}});
    read_bools(self, ini, O, {{"savepass", "savepass"}});
    read_texts(self, ini, O,
               {{"manuscanplugin", "manuscanplugin"}, {"importerplugin", "importerplugin"}});
    read_bools(self, ini, O, {{"SvnInfo", "svninfo"}});
    read_texts(self, ini, O, {{"LinkChars", "linkchars"}});
    if (ini.has(O, "regkeyarchived"))
        set(self, "regkeyarchived", ini.integer_or(O, "regkeyarchived", py::int_(0)));
    read_bools(self, ini, O,
               {{"ignorerightsatimport", "ignorerightsatimport"},
                {"usesearch35", "usesearch35"},
                {"usestatus35", "usestatus35"},
                {"resultlist_showinedit", "resultlist_showinedit"}});
}

void read_history_ext(py::handle self, const Ini& ini) {
    const char* H = "History_ext";
    // construct stores the module's HISTORY_MAP object itself, not a copy, so codes added here are
    // seen by each holder of that map. If no map was loaded this is None and setting an item
    // raises.
    py::object map = py::getattr(self, "history_map");
    py::object confile = py::getattr(self, "confile");
    for (py::handle key : ini.options(H)) {
        py::object code = P().int_cls(key);
        // Codes below 900 are refused: 899 raises WrongHistoryIndexError with the profile's path,
        // 900 is accepted. A key that is no integer already fails in int().
        if (PyObject_RichCompareBool(code.ptr(), py::int_(900).ptr(), Py_LT) == 1)
            vk::raise_with(mod().module.attr("WrongHistoryIndexError"), confile);
        py::object text = ini.get_key(H, key);
        if (PyObject_SetItem(map.ptr(), code.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
}

void read_emptydocs(py::handle self, const Ini& ini) {
    py::object docs = py::getattr(self, "emptydocs");
    // The keys arrive in lower case from the parser, so lookups in emptydocs need the lower-case
    // name. Values may contain environment variables.
    for (py::handle key : ini.options("EmptyDocs"))
        docs[key] = expandvars(ini.get_key("EmptyDocs", key));
}

void read_dlm(py::handle self, const Ini& ini) {
    const char* D = "DLM";
    if (ini.has(D, "expired_dir")) set(self, "expired_dir", ini.text(D, "expired_dir"));
    py::object dir = py::getattr(self, "expired_dir");
    // An empty or valueless expired_dir is treated as not set and leads back to the folder below
    // mypath.
    if (dir.is_none() || dir.equal(py::str("")))
        set(self, "expired_dir", P().join(py::getattr(self, "mypath"), "expired"));
    py::object when = P().time_cls(6, 0);
    if (ini.has(D, "check_time")) {
        try {
            py::list parts = split(ini.text_required(D, "check_time"), ":");
            // Takes hour and minute and ignores further parts: "7:30" gives 07:30. A missing
            // minute ("7"), an hour out of range ("25:00") or a key without value raises inside
            // the try, and 06:00 stays.
            when = P().time_cls(P().int_cls(parts[0]), P().int_cls(parts[1]));
        } catch (py::error_already_set& e) {
            vk::recover(e);
        }
    }
    set(self, "check_time", when);
    read_bools(self, ini, D, {{"dont_check_expired", "dont_check_expired"}});
}

void read_updater(py::handle self, const Ini& ini) {
    for (const char* key : {"update_files", "update_dirs"}) {
        if (!ini.has("Updater", key)) continue;
        py::object text = ini.text("Updater", key);
        py::list out;
        if (!text.is_none() && vk::truthy(text))
            for (py::handle part : split(text, ";"))
                if (vk::truthy(part)) out.append(part);
        set(self, key, out);
    }
}

void read_client(py::handle self, const Ini& ini) {
    for (const char* key : {"kvquser", "kvqpass"}) {
        if (!ini.has("client", key)) continue;
        py::object text = ini.text("client", key);
        py::object value = py::none();
        if (!text.is_none()) {
            try {
                // A value that cannot be unprotected becomes None and the profile still loads,
                // unlike auth_cred in read_scripts. The result is stored as decryptData returns
                // it, without decoding.
                value = unprotect(text);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                value = py::none();
            }
        }
        set(self, key, value);
    }
}

// ---- defaults ----

void set_defaults(py::handle self) {
    // Runs before the file is looked for, so the attributes exist on an object built without
    // arguments and for sections a file lacks. Dicts and lists are created anew on each call,
    // because the readers fill some of them in place and instances must not share them.
    const ProfileStd& p = P();
    py::object none = py::none();
    py::object f = py::bool_(false);
    py::object mypath = py::getattr(self, "mypath");
    for (const char* name : {"profile", "confile", "config", "engine", "db", "tables", "meta"})
        set(self, name, none);
    set(self, "server_config", py::dict());
    set(self, "sys_docidx", py::dict());
    for (const char* slot : kTableSlots) set(self, slot, none);
    set(self, "ini", py::dict());
    set(self, "locale", p.getlocale());
    set(self, "localeconv", p.localeconv());
    set(self, "history_map", none);
    set(self, "ssl", none);

    // Server, Connection, Archiving
    set(self, "version", py::int_(35));
    set(self, "gpl", f);
    for (const char* name : {"kvqserver", "kvqserverports", "kvqserverport", "certificate"})
        set(self, name, none);
    set(self, "nossl", f);
    set(self, "auto_reconnect", f);
    set(self, "user_timeout", py::int_(90));
    set(self, "develop", none);
    for (const char* name : {"server", "port", "db_name", "user", "password", "suuser",
                             "supassword", "domain", "domaincontroller", "ldapfilter"})
        set(self, name, none);
    set(self, "ldap_ssl_port", py::int_(636));
    set(self, "ldap_ssl_cert", none);
    set(self, "ldap_debug", f);
    for (const char* name :
         {"db_engine", "max_row_size", "db_encoding", "mysql_encoding", "db_collation"})
        set(self, name, none);
    set(self, "db_ssl_ca", py::str("ca.pem"));
    set(self, "db_ssl_clientcert", py::str("client-cert.pem"));
    set(self, "db_ssl_clientkey", py::str("client-key.pem"));
    set(self, "domains", py::list());
    set(self, "domaincontrollers", py::dict());
    set(self, "use_ldap_ssl", py::dict());
    set(self, "use_ldap_tls", py::dict());
    set(self, "archiveserver", none);
    set(self, "archiveport", none);

    // Scripts, Backup, Options
    for (const char* name : {"serverprogram", "clientprogram", "clientspooler", "uncclientspooler",
                             "archive_rs", "archive_nrs"})
        set(self, name, none);
    set(self, "storages", py::list());
    for (const char* name : {"queue", "omnipage", "ghostscript", "gsview", "smtpserver"})
        set(self, name, none);
    set(self, "usetls", f);
    for (const char* name : {"smtpport", "sendername", "authuser", "authpass", "smtp_oauth"})
        set(self, name, none);
    set(self, "duplicate_testing", f);
    for (const char* name : {"adminmail", "templates", "workflowfile", "openofficepath",
                             // not a setting: the profile's own temp folder
                             "undistributed", "undistributed_arcid", "workflows_dir", "tempdir",
                             "garbage_id", "duplicates_id", "backuppath", "sqldatapath"})
        set(self, name, none);
    for (const char* name : {"backuparchive", "backupnrsarchive", "backupversion",
                             "backupworkflows", "backupsvnrepository", "backupmysqllog"})
        set(self, name, f);
    set(self, "filesize", none);
    set(self, "backupinterval", none);
    set(self, "backupuse7zip", f);
    for (const char* name : {"logdir", "savepass", "manuscanplugin", "importerplugin", "svninfo",
                             "linkchars", "regkeyarchived", "ignorerightsatimport"})
        set(self, name, none);
    for (const char* name : {"usesearch35", "usestatus35", "resultlist_showinedit"})
        set(self, name, f);

    // History_ext, EmptyDocs, DLM, Updater, client
    set(self, "emptydocs", py::dict());
    set(self, "expired_dir", p.join(mypath, "expired"));
    set(self, "check_time", p.time_cls(6, 0));
    set(self, "dont_check_expired", f);
    set(self, "update_files", py::list());
    set(self, "update_dirs", py::list());
    set(self, "kvquser", none);
    set(self, "kvqpass", none);
}

void construct(py::object self, py::args args, py::kwargs kwargs) {
    // log, mypath and kvqpath are class attributes set by init_base_con, which is why they can be
    // read before anything has been stored on the instance.
    vk::Logger log(py::getattr(self, "log"));
    log.debug("Initialisiere ein velkorn_con Object");
    set_defaults(self);

    PyObject* map = PyObject_GetAttrString(mod().module.ptr(), "HISTORY_MAP");
    if (map) {
        set(self, "history_map", map);
        // GetAttrString returned a new reference and the attribute now holds its own, so this one
        // is given back.
        Py_DECREF(map);
    } else {
        // Only a missing HISTORY_MAP is tolerated, with a warning; another error while reading it
        // ends the construction.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        log.warning("keine History_map geladen, Historyeinträge nicht möglich");
    }

    if (py::len(kwargs) > 0) {
        py::object gpl = kwargs["gpl"];  // KeyError 'gpl' when absent
        // Compares with the True object itself, so gpl=1 does not switch the flag on. Set before
        // the file is read, it applies to the decryption in read_connection.
        if (gpl.ptr() == Py_True) set(self, "gpl", py::bool_(true));
    }
    // Without a path the object is complete with its defaults. Positional arguments after the
    // first are not looked at.
    if (py::len(args) == 0) return;

    const ProfileStd& p = P();
    py::object path = locate(self, args[0]);
    // Needed because locate may return a path that does not exist, or a folder, since its later
    // steps test with exists and not with isfile.
    if (!vk::truthy(p.isfile(path))) {
        log.debug("Die Datei %s konnte nicht gefunden werden", path);
        vk::raise_with(mod().module.attr("FindConError"), path);
    }

    py::object cfg;
    try {
        // Interpolation is off so that percent signs, as in %NAME%, stay literal text and do not
        // raise on reading. Keys without value are allowed and come back as None.
        cfg = p.config_parser(py::arg("allow_no_value") = true,
                              py::arg("interpolation") = py::none());
        set(self, "config", cfg);
        read_cp1252(cfg, path);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.error(
            "Die Datei %s konnte nicht gelesen werden. Bitte Aufbau und Encoding (cp1252) prüfen",
            path);
        // Undecodable bytes and syntax errors alike end as ParseConError with the path, and the
        // original error stays attached as its context.
        raise_from_context(mod().module.attr("ParseConError"), py::make_tuple(path), e);
    }

    // The extension is whatever follows the last dot of the file name, also
    // when that dot leads the name (".con" is a profile without a name).
    py::tuple parts = p.basename(path).attr("rpartition")(".");
    // "Haus.Nord.con" splits into "Haus.Nord", "." and "con", giving the profile "haus.nord".
    // Without a dot rpartition puts the whole name into the last part, hence parts[2].
    py::object stem = vk::truthy(parts[1]) ? parts[0] : parts[2];
    set(self, "profile", stem.attr("lower")());
    set(self, "confile", path);

    Ini ini(cfg);
    // Pairs a section name, spelled exactly as in the file, with the function that reads it.
    struct Section {
        const char* name;
        void (*read)(py::handle, const Ini&);
    };
    // The order matters: Server comes before Connection, which needs its version and gpl flag.
    // Keep that when adding a section.
    const Section sections[] = {
        {"Server", read_server},
        {"Connection", read_connection},
        {"Archiving", read_archiving},
        {"Scripts", read_scripts},
        {"Backup", read_backup},
        {"Options", read_options},
        {"History_ext", read_history_ext},
        {"EmptyDocs", read_emptydocs},
        {"DLM", read_dlm},
        {"Updater", read_updater},
        {"client", read_client},
    };
    // A section that is absent is skipped together with the defaults its reader would compute:
    // without [Connection], db_engine stays None and does not become "mysql"; without [Scripts],
    // storages stays empty.
    for (const auto& s : sections)
        if (ini.section(s.name)) s.read(self, ini);

    // The parser is on the object only while the sections are read; afterwards the attributes are
    // the sole source of the settings.
    if (!py::getattr(self, "config").is_none()) set(self, "config", py::none());
}

// The scrambling key of a profile: the module's own for the gpl edition.
std::string profile_key(py::handle self) {
    // The flag is read on each call, so a value scrambled before gpl changes is afterwards
    // unscrambled with a different key.
    return vk::truthy(py::getattr(self, "gpl")) ? mod().own_key : global_key();
}

}  // namespace

// Called once at import, after init_profile_std. The values set as class attributes here are
// shared by the instances, and the constructor reads them through self.
void init_base_con(py::module_& m, py::object log, py::str mypath, py::object kvqpath) {
    vk::ClassBuilder b(m, "VelkornBaseCon");
    b.doc(kBaseConDoc);
    b.attr("count", py::int_(0));
    b.attr("log", log);
    b.attr("mypath", mypath);
    b.attr("kvqpath", kvqpath);
    b.def("__init__", &construct);
    // Static, with the object passed explicitly as self: uses the global key whatever the
    // profile's edition. The method veldecrypt below goes by the gpl flag instead.
    b.def_static(
        "_veldecrypt",
        [](py::object self, py::object key) {
            return unscramble(global_key(), key, self, "_veldecrypt: Could not decrypt key");
        },
        py::arg("self"), py::arg("key"));
    b.def(
        "veldecrypt",
        [](py::object self, py::object key) {
            return unscramble(profile_key(self), key, self, "veldecrypt: Could not decrypt key");
        },
        py::arg("key"));
    b.def_static(
        "_velencrypt",
        [](py::object /*self*/, py::object key) { return scramble(global_key(), key); },
        py::arg("self"), py::arg("key"));
    // Counterpart of veldecrypt: both take the key from profile_key, so text scrambled by one can
    // be read by the other as long as the gpl flag is the same.
    b.def(
        "velencrypt",
        [](py::object self, py::object key) { return scramble(profile_key(self), key); },
        py::arg("key"));
    b.def("read_ini", &read_ini, py::arg("inifile") = py::none());
    b.def(
        "is_guid",
        [](py::object /*self*/, py::object guid) {
            const ProfileStd& p = P();
            // Tests for the exact UUID type; an instance of a subclass is not text either and
            // therefore gives False.
            if (Py_TYPE(guid.ptr()) == (PyTypeObject*)p.uuid_cls.ptr()) return true;
            if (!PyUnicode_Check(guid.ptr())) return false;
            // Lower-cased first because the pattern has only a-f. The search is not anchored, so a
            // GUID in braces or inside longer text also gives True.
            return !p.guid_re.attr("search")(guid.attr("lower")()).is_none();
        },
        py::arg("guid"));
    // The reference is released into the module state without a decrement, so the class stays
    // alive for the rest of the process.
    mod().base_con = b.finish().release();
}

void init_profile_std() {
    ProfileStd& p = mod().profile_std;
    // Hands the reference over as a bare handle that is never decremented, so these objects
    // outlive the local variables and remain valid for P().
    auto keep = [](py::object o) { return o.release(); };
    py::object os = vk::imported("os");
    py::object path = os.attr("path");
    p.abspath = keep(path.attr("abspath"));
    p.isfile = keep(path.attr("isfile"));
    p.isdir = keep(path.attr("isdir"));
    p.exists = keep(path.attr("exists"));
    p.join = keep(path.attr("join"));
    p.dirname = keep(path.attr("dirname"));
    p.basename = keep(path.attr("basename"));
    p.listdir = keep(os.attr("listdir"));
    p.config_parser = keep(vk::imported("configparser").attr("ConfigParser"));
    p.b64decode = keep(vk::imported("base64").attr("b64decode"));
    p.time_cls = keep(vk::imported("datetime").attr("time"));
    py::object loc = vk::imported("locale");
    p.getlocale = keep(loc.attr("getlocale"));
    p.localeconv = keep(loc.attr("localeconv"));
    p.uuid_cls = keep(vk::imported("uuid").attr("UUID"));
    // Written for lower-case input; callers have to lower the text before searching.
    p.guid_re = keep(vk::imported("re").attr("compile")(
        "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    // The int type itself, so that calling it converts by Python's rules: " 7 " gives 7, while an
    // empty string raises ValueError.
    p.int_cls = keep(py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type));
}

}  // namespace vkb
