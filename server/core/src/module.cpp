// kvqServerCore: the server core module.
#include <pybind11/pybind11.h>

#include "core.h"
#include "vk/module.h"

namespace py = pybind11;

VK_MODULE(kvqServerCore, m) {
    m.doc() =
        "Provides all functions of the server, organised in the classes VelkornLoginThread, "
        "VelkornWorkerThread, VelkornSocketConnector, VelkornDLMCheck and VelkornQueueCheck.";
    m.attr("__version__") = vk::build_version;
    // The system's own modules, in this order.
    py::module_ doc = py::module_::import("velkorn_doc");
    py::module_ proc = py::module_::import("velkorn_proc");
    py::module_::import("velkorn_configobj");
    py::module_::import("velkorn_oauth");
    py::module_ xml = py::module_::import("velkorn_xml");
    py::module_ errors = py::module_::import("velkorn_errors");
    vk::copy_public(m, errors);
    m.attr("velkorn_doc") = doc;
    m.attr("velkorn_proc") = proc;
    m.attr("velkorn_xml") = xml;
    m.attr("kvqReq") = doc.attr("kvqReq");
    m.attr("xml_to_object") = xml.attr("xml_to_object");
    m.attr("create_xml_request") = xml.attr("create_xml_request");
    m.attr("create_request") = xml.attr("create_request");
    // The platform modules: rendering, its client, OCR, hOCR and data protection.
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
    vk::copy_public(m, vk::imported("dateutil.relativedelta"));
    kvq::init_core(m);
}
