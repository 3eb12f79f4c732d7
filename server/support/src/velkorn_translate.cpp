// velkorn_translate: translation set-up of the server process and a log
// record formatter.
//
// kvqTranslate loads the GNU MO catalogues of one message domain (one per
// language folder of the catalogue folder) through Python's gettext and
// installs the translation function "_" in the builtins; every server module
// looks "_" up there when it words a text.

#include <pybind11/pybind11.h>

#include <string>

#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"

namespace py = pybind11;

namespace {

// Python's own facilities, fetched once at import.
struct Facilities {
    py::handle gettext, locale, logging, os, os_path, sys, builtins, warnings;
};
// per-process: the module's handles, set at import
Facilities& fac = vk::module_state<Facilities>();

// The host's default locale name (de_DE, ...), as the environment gives it.
py::object default_locale_name() {
    py::object guard = fac.warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object name;
    try {
        fac.warnings.attr("simplefilter")(
            "ignore", py::reinterpret_borrow<py::object>(PyExc_DeprecationWarning));
        name = fac.locale.attr("getdefaultlocale")()[py::int_(0)];
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return name;
}

void kvq_init(py::object self, py::object domain) {
    // Paths stay Python texts throughout: a folder name that is not valid
    // UTF-8 reaches us with surrogate escapes and must still work.
    py::object argv0 = fac.sys.attr("argv")[py::int_(0)];
    py::object path = py::reinterpret_borrow<py::object>(fac.os_path);

    // 1. message domain: the program's file name without its extension
    if (domain.is_none()) {
        py::object base = path.attr("basename")(argv0);
        long dot = base.attr("rfind")(".").cast<long>();
        if (dot >= 0) base = base[py::slice(py::int_(0), py::int_(dot), py::none())];
        domain = base;
        self.attr("domain") = domain;
    }

    // 2. system language: the default locale name up to its first "_"
    py::object locname = default_locale_name();
    if (locname.is_none())
        vk::raise_with(PyExc_ValueError, "kvqTranslate: the host reports no default locale name");
    py::object loc = locname.attr("split")("_")[py::int_(0)];

    // 3. the catalogue table; None stands for the current language and
    // starts as the untranslated texts
    py::dict trans;
    trans[py::none()] = fac.gettext.attr("NullTranslations")();
    self.attr("trans") = trans;

    // 4. program folder, absolute, symbolic links and relative parts
    // resolved; a folder that does not exist fails here
    py::object prog = path.attr("realpath")(path.attr("abspath")(path.attr("dirname")(argv0)),
                                            py::arg("strict") = true);
    py::object cwd = fac.os.attr("getcwd")();

    // 5. candidate catalogue folder
    py::object candidate;
    py::object inst = vk::install_folder(py::none());
    if (!inst.is_none()) {
        candidate = py::str(inst) + py::str("/bin/locale");
    } else if (prog.attr("lower")().equal(cwd.attr("lower")())) {
        if (prog.attr("endswith")("bin").cast<bool>())
            candidate = prog + py::str("/locale");
        else
            candidate = prog + py::str("/bin/locale");
    } else {
        candidate = py::str("./locale");
    }

    // 6. a candidate that does not exist gives way to "locale" below the
    // working folder
    py::object folder = candidate;
    if (!path.attr("exists")(candidate).cast<bool>()) folder = py::str("locale");

    // 7. one catalogue per language folder that holds one of the domain
    if (path.attr("exists")(folder).cast<bool>()) {
        for (py::handle entry : fac.os.attr("listdir")(folder)) {
            py::list langs;
            langs.append(entry);
            py::object found = fac.gettext.attr("find")(domain, folder, langs);
            if (found.is_none()) continue;
            trans[entry] = fac.gettext.attr("translation")(domain, folder, langs);
        }
        if (trans.contains(loc)) trans[py::none()] = trans[loc];
    }

    // 8. install the translation function for every module
    fac.builtins.attr("_") = self.attr("_");
}

py::object kvq_translate(py::object self, py::object x, py::object y) {
    py::object trans = self.attr("trans");
    if (vk::contains(trans, y)) return trans[y].attr("gettext")(x);
    return x;
}

void kvq_change_language(py::object self, py::object loc) {
    py::object trans = self.attr("trans");
    if (!vk::contains(trans, loc)) return;
    trans[py::none()] = trans[loc];
    // The installed function anew, when it is this object's: a translation
    // kept for the object that "_" was (vk::Translated) is asked again.
    py::object now = py::getattr(fac.builtins, "_", py::none());
    py::object mine = self.attr("_");
    if (!now.is_none() && now.equal(mine)) fac.builtins.attr("_") = mine;
}

}  // namespace

VK_MODULE(velkorn_translate, m) {
    fac.gettext = vk::imported("gettext");
    fac.locale = vk::imported("locale");
    fac.logging = vk::imported("logging");
    fac.os = vk::imported("os");
    fac.os_path = vk::imported("os.path");
    fac.sys = vk::imported("sys");
    fac.builtins = vk::imported("builtins");
    fac.warnings = vk::imported("warnings");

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
        b.def(
            "__init__",
            [base](py::object self, py::object fmt, py::object datefmt, py::object) {
                base.attr("__init__")(self, fmt, datefmt);
            },
            py::arg("fmt") = py::none(), py::arg("datefmt") = py::none(),
            py::arg("encoding") = "windows-1250");
        b.finish();
    }
}
