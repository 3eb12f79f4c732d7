// The one log output the server modules configure themselves (a handler on
// standard output at the root logger), the formatter variant MyFormatter,
// and the attribute and n-gram helpers.
#include "doc.h"
#include "vk/log.h"
#include "vk/module.h"

namespace vkdoc {

// Works on the root logger and so on the logging of the whole process. It must run once only: each
// run adds another handler, and every line would then be printed once per handler.
void init_logging(py::module_& m) {
    py::object logging = vk::imported("logging");
    m.attr("log") = logging.attr("getLogger")(m.attr("__name__"));
    py::object ch = logging.attr("StreamHandler")(vk::imported("sys").attr("stdout"));
    m.attr("ch") = ch;
    // The handler lets everything from DEBUG up through; what limits the output is the WARNING
    // level of the root logger. A logger given its own lower level is therefore printed without
    // any change to the handler.
    ch.attr("setLevel")(logging.attr("DEBUG"));
    py::object formatter = logging.attr("Formatter")("%(name)s-%(levelname)s:  %(message)s");
    m.attr("formatter") = formatter;
    ch.attr("setFormatter")(formatter);
    logging.attr("root").attr("addHandler")(ch);
    logging.attr("root").attr("setLevel")(logging.attr("WARNING"));
}

void init_my_formatter(py::module_& m) {
    // The overrides capture the base class and call its methods with `self` passed in. A look-up
    // through `self` would find the override again and never end.
    py::object base = vk::imported("logging").attr("Formatter");
    vk::ClassBuilder b(m, "MyFormatter", base);
    b.doc(
        "Formatter that always hands back text, also where the base formatting "
        "yields raw bytes.");
    b.def(
        "__init__",
        [base](py::object self, py::object fmt, py::object datefmt, py::object encoding) {
            vk::call_base_init(base, self, py::make_tuple(fmt, datefmt));
            set(self, "encoding", encoding);
        },
        py::arg("fmt") = py::none(), py::arg("datefmt") = py::none(),
        py::arg("encoding") = "windows-1250");
    b.def(
        "formatException",
        [base](py::object self, py::object ei) {
            py::object r = base.attr("formatException")(self, ei);
            // Bytes that do not decode are replaced, so reporting one exception cannot raise
            // another. The decoding in `format` below is strict instead.
            if (PyBytes_Check(r.ptr())) return r.attr("decode")("windows-1250", "replace");
            return r;
        },
        py::arg("ei"));
    b.def(
        "format",
        [base](py::object self, py::object record) {
            py::object r = base.attr("format")(self, record);
            if (PyBytes_Check(r.ptr())) return r.attr("decode")("utf8");
            return r;
        },
        py::arg("record"));
    b.finish();
}

void init_helpers(py::module_& m) {
    m.def(
        "addattr",
        [](py::object clsname, py::object attr, py::object value) {
            // `log` is looked up at each call, so a logger bound to that name later is used.
            vk::Logger log(module_attr("log"));
            log.debug("--------- addattr");
            py::object table = get(clsname, "__dict__");
            log.debug("%s", table);
            // A new name goes through the ordinary attribute protocol. A name already in the table
            // is overwritten there directly, which for an instance passes by `__setattr__` and
            // properties.
            int has = PySequence_Contains(table.ptr(), attr.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) {
                if (PyObject_SetAttr(clsname.ptr(), attr.ptr(), value.ptr()) != 0)
                    throw py::error_already_set();
            } else if (PyObject_SetItem(table.ptr(), attr.ptr(), value.ptr()) != 0) {
                throw py::error_already_set();
            }
            return clsname;
        },
        py::arg("clsname"), py::arg("attr"), py::arg("value"),
        "Gives an object an attribute with a value, whether it has it already or not.");
    m.def(
        "get_ngrams", [](py::object, py::object, py::object) { return py::list(); }, py::arg("txt"),
        py::arg("from_n"), py::arg("to_n") = py::none(),
        "N-grams of a text for the document classification (none are computed).");
}

}  // namespace vkdoc
