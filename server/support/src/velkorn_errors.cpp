// velkorn_errors: the shared error codes and the exception classes of the
// server.  The classes are plain Python classes over Exception; the concrete
// ones get an __init__ that stores its arguments as attributes (without
// calling Exception.__init__ -- BaseException.__new__ has already kept the
// positional arguments in `args`) and a __str__ that reads the attributes
// when the text is asked for.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vk/module.h"
#include "vk/pyclass.h"

namespace py = pybind11;

namespace {

// At import, publishes the numbered codes as integers and then builds the exception hierarchy from
// static tables. Each table row names its class, its base, a kind, its parameters and a message
// template, and add_concrete turns the row into a Python class. A dict of the classes made so far
// is shared by the whole build, because bases are looked up there by name; a group class must
// therefore exist before its rows are processed. At run time the generated __init__ passes its
// arguments through bind_args and stores them as attributes, which the generated __str__ later
// reads back by the same names.
const char* const kModuleDoc =
    "Velkorn Exceptions und Fehlercodes\n"
    "\n"
    "Das Modul stellt alle Exceptions und alle Fehlercodes bereit, die die von\n"
    "VelkornBaseObject abgeleiteten Objekte (Dokumente, Workflows) erhalten\n"
    "können. Eine Anwendung kann bei Bedarf alle Namen des Moduls importieren:\n"
    "\n"
    "    from velkorn_errors import *\n"
    "\n"
    "Die übrigen Server-Module laden das Modul automatisch.";

// The position in this array is the published value: EC_OK is 0, EC_NODATABASEENGINE is 1 and
// EC_NEEDRECONNECT is 20. A name inserted or removed in the middle renumbers all that follow, so
// new codes belong at the end.
const char* const kCodes[] = {
    "EC_OK",
    "EC_NODATABASEENGINE",
    "EC_NORECONNECT",
    "EC_FUNCTIONNOTFOUND",
    "EC_WORKERTHREADERROR",
    "EC_SAVEWORKFLOWERROR",
    "EC_WORKFLOWERROR",
    "EC_VERSIONNOTSUPPORTED",
    "EC_NOTIMID",
    "EC_NODOCID",
    "EC_SETSTATEDONEERROR",
    "EC_RESUBISDONE",
    "EC_RESUBINCHECKBACK",
    "EC_FORWARDRESUBERROR",
    "EC_RETURNTOSENDERERROR",
    "EC_DELETERESUBERROR",
    "EC_CREATERESUBERROR",
    "EC_CHANGERESUBERROR",
    "EC_NOUSERORGROUPERROR",
    "EC_NORESUBFOUND",
    "EC_NEEDRECONNECT",
};

// ---- argument binding with Python's own error texts ----

struct Param {
    // Serves both as the keyword accepted by the constructor and as the attribute the value is
    // stored under, so renaming it changes both for Python callers.
    const char* name;
    // An empty string is a real default and differs from nullptr: with "" the argument may be left
    // out, with nullptr its absence raises TypeError.
    const char* def;  // default text, nullptr when required
};

std::string quote_list(const std::vector<std::string>& names) {
    // 'a', 'b' and 'c' -- as CPython words a list of missing arguments.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator depends on the position and the total: two names give 'a' and 'b', three
        // give 'a', 'b', and 'c', with a comma before the "and" only from three names on.
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// bind_args relies on this not returning: after an unexpected keyword it would otherwise go on to
// read out[idx] one past the end.
[[noreturn]] void type_error(const std::string& text) { vk::raise_with(PyExc_TypeError, text); }

// Binds positional and keyword arguments to `params` the way a Python
// function "def __init__(self, <params>[, *rest])" would.  Values land in
// `out` (same order as params); surplus positionals go to `rest` when
// `varargs` is set.
void bind_args(const std::string& qual, const std::vector<Param>& params, bool varargs,
               const py::args& args, const py::kwargs& kwargs, std::vector<py::object>& out,
               py::tuple& rest) {
    const size_t np = params.size();
    const size_t na = args.size();
    // A null object marks a parameter that has not been given yet. Python's None is not null, so
    // an explicit None counts as given and is not replaced by a default.
    out.assign(np, py::object());
    // The counts in the text are one higher than np and na because Python includes self. Two
    // arguments to LoadConError give "takes 2 positional arguments but 3 were given"; two to
    // ConfigfileNotFoundError, whose parameter has a default, give "takes from 1 to 2 positional
    // arguments but 3 were given".
    if (na > np && !varargs) {
        size_t required = 0;
        for (const auto& p : params) required += p.def ? 0 : 1;
        std::string takes;
        if (required == np)
            takes = std::to_string(np + 1) + " positional argument" + (np + 1 == 1 ? "" : "s");
        else
            takes = "from " + std::to_string(required + 1) + " to " + std::to_string(np + 1) +
                    " positional arguments";
        type_error(qual + "() takes " + takes + " but " + std::to_string(na + 1) +
                   (na + 1 == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < std::min(na, np); ++i) out[i] = args[i];
    if (varargs) {
        // The sizes are unsigned, so na - np is formed only when there is a surplus; otherwise it
        // would wrap to a huge length. With one parameter and three arguments, rest holds the last
        // two.
        py::tuple r(na > np ? na - np : 0);
        for (size_t i = np; i < na; ++i) r[i - np] = args[i];
        rest = r;
    }
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        // np is no valid index and so stands for "no such parameter" until a name matches.
        size_t idx = np;
        for (size_t i = 0; i < np; ++i)
            if (key == params[i].name) idx = i;
        if (idx == np) type_error(qual + "() got an unexpected keyword argument '" + key + "'");
        // Catches a parameter already filled by position, as in LoadConError("a", _confile="b").
        // This works only because positionals are placed before the keywords are looked at.
        if (out[idx]) type_error(qual + "() got multiple values for argument '" + key + "'");
        // kwargs only lends its values, so a reference of our own is taken to keep the value in
        // out.
        out[idx] = py::reinterpret_borrow<py::object>(item.second);
    }
    // Absent parameters are gathered first so that one error names them all: DocidNotValidError()
    // reports 2 missing arguments, 'docid' and 'tempname'.
    std::vector<std::string> missing;
    for (size_t i = 0; i < np; ++i) {
        if (out[i]) continue;
        if (params[i].def)
            out[i] = py::str(params[i].def);
        else
            missing.push_back(params[i].name);
    }
    if (!missing.empty())
        type_error(qual + "() missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                   quote_list(missing));
}

// ---- the concrete classes ----

enum class Kind {
    Fixed,    // fixed text, no constructor of its own
    Single,   // one stored value, "template % value"
    Pair,     // two stored values, "template % (a, b)"
    Repr,     // one stored object, its repr goes into the text
    FromDoc,  // values copied from a document object, optional `additional`
};

// The fields of a row must agree with its kind, as nothing checks them: Single, Repr and FromDoc
// use the first entry of params, Pair the first two. The strings must live as long as the process,
// since the generated methods keep the bare pointers.
struct Concrete {
    const char* name;
    const char* base;
    Kind kind;
    std::vector<Param> params;
    // The order is that of the placeholders in text, and the names are also the attributes set on
    // the exception.
    std::vector<const char*> doc_attrs;  // FromDoc: attributes read from _doc
    // Needs one %s per value supplied by the kind: one for Single and Repr, two for Pair, one per
    // doc_attrs entry for FromDoc. Fixed texts are not formatted at all.
    const char* text;
};

}  // namespace

namespace {

// The concrete exception classes under each group, in creation order.
const std::vector<Concrete> kConErrors = {
    {"NoneConError", "VelkornConError", Kind::Fixed, {}, {}, "Empty or invalid VelkornCon-Object"},
    {"NoneConnectionsError",
     "VelkornConError",
     Kind::Fixed,
     {},
     {},
     "Empty or invalid VelkornConnections-Object"},
    {"LoadConError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "Could not load VelkornCon %s"},
    {"FindConError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "Could not find VelkornCon %s"},
    {"ParseConError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "Could not parse VelkornCon %s"},
    {"DatabaseConError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "Could not open database connection VelkornCon %s"},
    {"DatabaseNotConnectedError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "The database is not connected VelkornCon %s"},
    {"DatabaseEngineError",
     "VelkornConError",
     Kind::Single,
     {{"_profile", nullptr}},
     {},
     "The database engine is not created for %s"},
    {"WrongHistoryIndexError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "History_Ext Index below 900 not allowed %s"},
    {"DuplicateHistoryIndexError",
     "VelkornConError",
     Kind::Single,
     {{"_confile", nullptr}},
     {},
     "Duplicate Index for History_Ext %s"},
};
const std::vector<Concrete> kDocumentErrors = {
    {"LoadDocumentFromDatabaseError",
     "VelkornDocumentError",
     Kind::Single,
     {{"gdocid", nullptr}},
     {},
     "Cant load Document from database (%s)"},
    {"NoVelkornDocumentError",
     "VelkornDocumentError",
     Kind::Repr,
     {{"_obj", nullptr}},
     {},
     "Object is not a VelkornDocument %s"},
    {"DocidNotValidError",
     "VelkornDocumentError",
     Kind::Pair,
     {{"docid", nullptr}, {"tempname", nullptr}},
     {},
     "Docid %s is not valid (%s)"},
    {"GdocidNotValidError",
     "VelkornDocumentError",
     Kind::Pair,
     {{"gdocid", nullptr}, {"tempname", nullptr}},
     {},
     "Gdocid %s is not valid (%s)"},
    {"ArcidNotFoundError",
     "VelkornDocumentError",
     Kind::FromDoc,
     {{"_doc", nullptr}},
     {"profile", "arcid", "archive", "tblname"},
     "profile=%s arcid=%s archive=%s tblname=%s"},
    {"CreateDocError",
     "VelkornDocumentError",
     Kind::FromDoc,
     {{"_doc", nullptr}},
     {"profile", "gdocid", "arcid", "archive", "tblname"},
     "profile=%s gdocid=%s arcid=%s archive=%s arc_tblname=%s"},
};
const std::vector<Concrete> kWorkflowErrors = {
    {"WorkflowTypeRequiredError",
     "VelkornWorkflowErrors",
     Kind::Fixed,
     {},
     {},
     "A workflow type is required. 0 = document wf, 1 = user wf"},
    {"WorkflowTriggerRequiredError",
     "VelkornWorkflowErrors",
     Kind::Fixed,
     {},
     {},
     "A workflow wf_trigger is required. 0 = collector, 1 = archiving, 2 = kvqserver, 3 = "
     "viewer"},
    {"WorkflowRequiredError",
     "VelkornWorkflowErrors",
     Kind::Fixed,
     {},
     {},
     "A workflow or list of workflows is required."},
};
// The empty default lets these be raised without an argument; the message then simply ends after
// "Config-File " or "not valid ".
const std::vector<Concrete> kServerErrors = {
    {"ConfigfileNotFoundError",
     "VelkornServerError",
     Kind::Single,
     {{"fname", ""}},
     {},
     "Could not find Config-File %s"},
    {"ConfigfileNotValidError",
     "VelkornServerError",
     Kind::Single,
     {{"fname", ""}},
     {},
     "Config-File is not valid %s"},
};

// One concrete exception class: its __init__ after its kind, its message.
void add_concrete(py::module_& m, py::dict& classes, const Concrete& c) {
    // The base must already be in classes; an unknown name raises KeyError and the import fails.
    vk::ClassBuilder b(m, c.name, py::object(classes[c.base]));
    const std::string qual = std::string(c.name) + ".__init__";
    const char* text = c.text;
    if (c.kind != Kind::Fixed) {
        std::vector<Param> params = c.params;
        std::vector<const char*> doc_attrs = c.doc_attrs;
        const bool varargs = c.kind == Kind::FromDoc;
        const Kind kind = c.kind;
        // Takes raw args and kwargs so that bind_args does the matching and words the errors. The
        // captures are copies, so the method does not depend on the row reference c after this
        // function returns.
        b.def("__init__", [qual, params, doc_attrs, varargs, kind](py::object self, py::args args,
                                                                   py::kwargs kwargs) {
            std::vector<py::object> vals;
            py::tuple rest;
            bind_args(qual, params, varargs, args, kwargs, vals, rest);
            if (kind == Kind::FromDoc) {
                // Copies the values while the exception is being constructed, so later assignments
                // to the document's attributes do not change the message. A document lacking one
                // of them makes the constructor raise AttributeError instead.
                for (const char* a : doc_attrs) self.attr(a) = vals[0].attr(a);
                // Stores the text of the whole tuple, so a single extra argument "x" becomes
                // "('x',)". Without extras the attribute is not set, which is why __str__ tests
                // for it.
                if (!rest.empty()) self.attr("additional") = py::str(rest);
                return;
            }
            for (size_t i = 0; i < params.size(); ++i) self.attr(params[i].name) = vals[i];
        });
    }
    switch (c.kind) {
        case Kind::Fixed: b.def("__str__", [text](py::object) { return py::str(text); }); break;
        case Kind::Single: {
            const char* attr = c.params[0].name;
            b.def("__str__", [text, attr](py::object self) {
                return vk::pformat(py::str(text), self.attr(attr));
            });
            break;
        }
        case Kind::Pair: {
            const char* a0 = c.params[0].name;
            const char* a1 = c.params[1].name;
            b.def("__str__", [text, a0, a1](py::object self) {
                return vk::pformat(py::str(text), py::make_tuple(self.attr(a0), self.attr(a1)));
            });
            break;
        }
        case Kind::Repr: {
            const char* attr = c.params[0].name;
            b.def("__str__", [text, attr](py::object self) {
                // The representation is taken each time the text is asked for, so it shows the
                // object's state at that moment, not at construction.
                py::object r = self.attr(attr).attr("__repr__")();
                return vk::pformat(py::str(text), py::make_tuple(py::str(r)));
            });
            break;
        }
        case Kind::FromDoc: {
            std::vector<const char*> doc_attrs = c.doc_attrs;
            b.def("__str__", [text, doc_attrs](py::object self) {
                py::tuple vals(doc_attrs.size());
                // Reads the copies on the exception, not the document. For example, p1, 7, a and t
                // give "profile=p1 arcid=7 archive=a tblname=t" for ArcidNotFoundError.
                for (size_t i = 0; i < doc_attrs.size(); ++i) vals[i] = self.attr(doc_attrs[i]);
                py::str out = vk::pformat(py::str(text), vals);
                if (py::hasattr(self, "additional")) {
                    py::object add = self.attr("additional");
                    // The attribute can be reassigned from Python, so anything but a non-empty str
                    // is ignored and the message stays as it is. Otherwise the text follows on a
                    // line of its own.
                    if (PyUnicode_Check(add.ptr()) && PyUnicode_GET_LENGTH(add.ptr()) > 0)
                        out = py::reinterpret_steal<py::str>(PyUnicode_Concat(
                            out.ptr(), vk::pformat(py::str("\n%s"), py::make_tuple(add)).ptr()));
                    // PyUnicode_Concat returns null on failure with the Python error set; this
                    // passes that error on instead of returning a null string.
                    if (!out) throw py::error_already_set();
                }
                return out;
            });
            break;
        }
    }
    classes[c.name] = b.finish();
}

}  // namespace

VK_MODULE(velkorn_errors, m) {
    m.doc() = kModuleDoc;
    for (size_t i = 0; i < std::size(kCodes); ++i) m.attr(kCodes[i]) = py::int_(i);

    py::dict classes;
    // A null base means Python's Exception, which is borrowed because the interpreter owns it. Any
    // other base is looked up in classes, so VelkornError has to be created first.
    auto group = [&](const char* name, const char* base, const char* doc) {
        py::object b =
            base ? py::object(classes[base]) : py::reinterpret_borrow<py::object>(PyExc_Exception);
        classes[name] = vk::make_exception(m, name, b, doc);
    };

    group("VelkornError", nullptr, "VelkornError Basis-Klasse ");
    group("VelkornConError", "VelkornError", "Exceptions der VelkornCon Klasse");
    for (const auto& c : kConErrors) add_concrete(m, classes, c);
    group("VelkornDocumentError", "VelkornError", "Exceptions der Document-Klasse");
    for (const auto& c : kDocumentErrors) add_concrete(m, classes, c);
    // No row names this group as its base, so it is followed by no add_concrete loop.
    group("VelkornDatabaseErrors", "VelkornError", "Velkorn DataBase Error Base Klasse");
    group("VelkornWorkflowErrors", "VelkornError", "Velkorn Workflow Error Base Klasse");
    for (const auto& c : kWorkflowErrors) add_concrete(m, classes, c);
    group("VelkornServerError", "VelkornError", "Velkorn Server Error Base Klasse");
    for (const auto& c : kServerErrors) add_concrete(m, classes, c);
}
