// velkorn_translate: translation set-up of the server process and a log
// record formatter.
//
// kvqTranslate loads the GNU MO catalogues of one message domain (one per
// language folder of the catalogue folder) through Python's gettext and
// installs the translation function "_" in the builtins; every server module
// looks "_" up there when it words a text.

#include <pybind11/pybind11.h>

#include <string>

#include "vk/pyclass.h"

namespace py = pybind11;

namespace {

// Python's own facilities, fetched once at import.
struct Facilities {
    py::handle gettext, locale, logging, os, os_path, sys, builtins, warnings;
};
Facilities fac;

py::handle keep(const char* name) { return py::object(py::module_::import(name)).release(); }

std::string str(py::handle o) { return py::cast<std::string>(py::str(o)); }

// The host's default locale name (de_DE, ...), as the environment gives it.
py::object default_locale_name() {
    py::object guard = fac.warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object name;
    try {
        fac.warnings.attr("simplefilter")("ignore", py::reinterpret_borrow<py::object>(PyExc_DeprecationWarning));
        name = fac.locale.attr("getdefaultlocale")()[py::int_(0)];
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return name;
}

void kvq_init(py::object self, py::object domain) {
    py::object argv0 = fac.sys.attr("argv")[py::int_(0)];
    py::object path = py::reinterpret_borrow<py::object>(fac.os_path);

    // 1. message domain: the program's file name without its extension
    if (domain.is_none()) {
        std::string base = str(path.attr("basename")(argv0));
        size_t dot = base.rfind('.');
        if (dot != std::string::npos) base.resize(dot);
        domain = py::str(base);
        self.attr("domain") = domain;
    }

    // 2. system language: the default locale name up to its first "_"
    py::object locname = default_locale_name();
    if (locname.is_none())
        throw py::value_error("kvqTranslate: the host reports no default locale name");
    py::object loc = locname.attr("split")("_")[py::int_(0)];

    // 3.
    py::dict trans;
    trans[py::none()] = fac.gettext.attr("NullTranslations")();
    self.attr("trans") = trans;

    // 4. program folder, absolute, symbolic links and relative parts
    // resolved; a folder that does not exist fails here
    py::object progdir = path.attr("realpath")(path.attr("abspath")(path.attr("dirname")(argv0)),
                                               py::arg("strict") = true);
    const std::string prog = str(progdir);
    const std::string cwd = str(fac.os.attr("getcwd")());

    // 5. candidate catalogue folder
    std::string candidate;
    py::object inst = fac.os.attr("environ").attr("get")("velkorn-archiv");
    auto lower = [](std::string s) {
        py::str l = py::str(s).attr("lower")();
        return py::cast<std::string>(l);
    };
    if (!inst.is_none()) {
        candidate = str(inst) + "/bin/locale";
    } else if (lower(prog) == lower(cwd)) {
        if (prog.size() >= 3 && prog.compare(prog.size() - 3, 3, "bin") == 0)
            candidate = prog + "/locale";
        else
            candidate = prog + "/bin/locale";
    } else {
        candidate = "./locale";
    }

    // 6.
    std::string folder = candidate;
    if (!path.attr("exists")(candidate).cast<bool>()) folder = "locale";

    // 7. one catalogue per language folder that holds one of the domain
    if (path.attr("exists")(folder).cast<bool>()) {
        py::str dir(folder);
        for (py::handle entry : fac.os.attr("listdir")(dir)) {
            py::list langs;
            langs.append(entry);
            py::object found = fac.gettext.attr("find")(domain, dir, langs);
            if (found.is_none()) continue;
            trans[entry] = fac.gettext.attr("translation")(domain, dir, langs);
        }
        if (trans.contains(loc)) trans[py::none()] = trans[loc];
    }

    // 8.
    fac.builtins.attr("_") = self.attr("_");
}

py::object kvq_translate(py::object self, py::object x, py::object y) {
    py::object trans = self.attr("trans");
    if (PySequence_Contains(trans.ptr(), y.ptr()) == 1)
        return trans[y].attr("gettext")(x);
    if (PyErr_Occurred()) throw py::error_already_set();
    return x;
}

void kvq_change_language(py::object self, py::object loc) {
    py::object trans = self.attr("trans");
    int has = PySequence_Contains(trans.ptr(), loc.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) trans[py::none()] = trans[loc];
}

}  // namespace

PYBIND11_MODULE(velkorn_translate, m) {
    fac.gettext = keep("gettext");
    fac.locale = keep("locale");
    fac.logging = keep("logging");
    fac.os = keep("os");
    fac.os_path = keep("os.path");
    fac.sys = keep("sys");
    fac.builtins = keep("builtins");
    fac.warnings = keep("warnings");

    {
        vk::ClassBuilder b(m, "kvqTranslate");
        b.def("__init__", &kvq_init, py::arg("domain") = py::none());
        b.def("_", &kvq_translate, py::arg("x"), py::arg("y") = py::none());
        b.def("change_language", &kvq_change_language, py::arg("loc"));
        b.finish();
    }
    {
        py::object base = fac.logging.attr("Formatter");
        vk::ClassBuilder b(m, "MyFormatter", base);
        // The encoding is accepted for the callers' sake; records are
        // formatted exactly as by logging.Formatter.
        b.def("__init__",
              [base](py::object self, py::object fmt, py::object datefmt, py::object) {
                  base.attr("__init__")(self, fmt, datefmt);
              },
              py::arg("fmt") = py::none(), py::arg("datefmt") = py::none(),
              py::arg("encoding") = "windows-1250");
        b.finish();
    }
}
