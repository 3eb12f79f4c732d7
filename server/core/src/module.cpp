// kvqServerCore: the server core module.
#include <pybind11/pybind11.h>

#include "core.h"

namespace py = pybind11;

namespace {

// Every public name of `src` into the namespace of `m`.
void copy_public(py::module_ m, py::module_ src) {
    py::object names = py::getattr(src, "__all__", py::none());
    if (names.is_none()) names = py::module_::import("builtins").attr("dir")(src);
    for (auto n : names) {
        std::string s = py::str(n).cast<std::string>();
        if (!s.empty() && s[0] == '_') continue;
        m.attr(s.c_str()) = src.attr(s.c_str());
    }
}

}  // namespace

PYBIND11_MODULE(kvqServerCore, m) {
    m.doc() = "Provides all functions of the server, organised in the classes VelkornLoginThread, "
              "VelkornWorkerThread, VelkornSocketConnector, VelkornDLMCheck and VelkornQueueCheck.";
    m.attr("__version__") = "v3.6.2.0";
    // The system's own modules, in this order.
    py::module_ doc = py::module_::import("velkorn_doc");
    py::module_ proc = py::module_::import("velkorn_proc");
    py::module_::import("velkorn_configobj");
    py::module_::import("velkorn_oauth");
    py::module_ xml = py::module_::import("velkorn_xml");
    py::module_ errors = py::module_::import("velkorn_errors");
    copy_public(m, errors);
    m.attr("velkorn_doc") = doc;
    m.attr("velkorn_proc") = proc;
    m.attr("velkorn_xml") = xml;
    m.attr("kvqReq") = doc.attr("kvqReq");
    m.attr("xml_to_object") = xml.attr("xml_to_object");
    m.attr("create_xml_request") = xml.attr("create_xml_request");
    m.attr("create_request") = xml.attr("create_request");
    // Outside modules (stand-ins of ours until the real ones come).
    py::module_::import("Renderer");
    m.attr("Renderer") = py::module_::import("Renderer");
    m.attr("KvqRenderClient") = py::module_::import("kvqRenderClient").attr("KvqRenderClient");
    m.attr("KvqTessOCR") = py::module_::import("kvq_tessocr").attr("KvqTessOCR");
    m.attr("KvqHocr") = py::module_::import("kvq_hocr").attr("KvqHocr");
    m.attr("dpapi") = py::module_::import("dpapi");
    try {
        m.attr("thtiflib") = py::module_::import("thtiflib");
        m.attr("thtiflibimported") = py::bool_(true);
    } catch (py::error_already_set&) {
        m.attr("thtiflibimported") = py::bool_(false);
    }
    copy_public(m, py::module_::import("dateutil.relativedelta"));
    kvq::define_core(m);
}
