// kvqServerCore: the server core module.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string_view>

#include "core.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/reqtypes.h"
#include "vk/settings.h"

namespace py = pybind11;

VK_MODULE(kvqServerCore, m) {
    m.doc() =
        "Provides all functions of the server, organised in the classes VelkornLoginThread, "
        "VelkornWorkerThread, VelkornSocketConnector, VelkornDLMCheck and VelkornQueueCheck.";
    m.attr("__version__") = vk::build_version;
    // The system's own modules, in this order.
    py::object doc = vk::imported("velkorn_doc");
    py::object proc = vk::imported("velkorn_proc");
    vk::imported("velkorn_configobj");
    vk::imported("velkorn_oauth");
    py::object xml = vk::imported("velkorn_xml");
    py::object errors = vk::imported("velkorn_errors");
    vk::copy_public(m, errors);
    m.attr("velkorn_doc") = doc;
    m.attr("velkorn_proc") = proc;
    m.attr("velkorn_xml") = xml;
    m.attr("kvqReq") = doc.attr("kvqReq");
    m.attr("xml_to_object") = xml.attr("xml_to_object");
    m.attr("create_xml_request") = xml.attr("create_xml_request");
    m.attr("create_request") = xml.attr("create_request");
    // The platform modules: rendering, its client, OCR, hOCR and data protection.
    vk::imported("Renderer");
    m.attr("Renderer") = vk::imported("Renderer");
    m.attr("KvqRenderClient") = vk::imported("kvqRenderClient").attr("KvqRenderClient");
    m.attr("KvqTessOCR") = vk::imported("kvq_tessocr").attr("KvqTessOCR");
    m.attr("KvqHocr") = vk::imported("kvq_hocr").attr("KvqHocr");
    m.attr("dpapi") = vk::imported("dpapi");
    try {
        m.attr("thtiflib") = vk::imported("thtiflib");
        m.attr("thtiflibimported") = py::bool_(true);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        m.attr("thtiflibimported") = py::bool_(false);
    }
    vk::copy_public(m, vk::imported("dateutil.relativedelta"));
    kvq::init_core(m);
    // reqDoc writes the answer of its commonest levels from the rows; the
    // object path answers every request where this is false (set from the
    // environment for a comparison of both through a running server).
    const char* objects = std::getenv("VK_DOC_ANSWER_OBJECTS");
    m.attr("_answer_from_rows") = py::bool_(!(objects && std::string_view(objects) == "1"));
    // The settings table (vk/settings.h) for the launcher's set-up module
    // and the tests: its rows, and one value checked and typed.
    m.def("settings", [] {
        namespace st = vk::settings;
        py::list rows;
        for (const st::Setting& s : st::kTable) {
            py::dict row;
            row["name"] = py::str(s.name.data(), s.name.size());
            row["owner"] = py::str(s.owner.data(), s.owner.size());
            const std::string_view cls = st::owner_class(s.owner);
            row["owner_class"] = py::str(cls.data(), cls.size());
            const std::string_view type = st::type_text(s.type);
            row["type"] = py::str(type.data(), type.size());
            row["default"] = py::str(s.fallback.data(), s.fallback.size());
            row["value"] = vk::setting_value(s.name, s.fallback);
            row["bounds"] = st::bounds_text(s);
            row["meaning"] = py::str(s.meaning.data(), s.meaning.size());
            rows.append(row);
        }
        return rows;
    });
    // The request-type table (vk/reqtypes.h) for the tests: its rows.
    m.def("request_types", [] {
        namespace rt = vk::reqtypes;
        py::list rows;
        for (const rt::RequestType& t : rt::kTable) {
            py::dict row;
            row["name"] = py::str(t.name.data(), t.name.size());
            const std::string_view by = rt::by_text(t.handler), kind = rt::kind_text(t.kind);
            row["handler"] = py::str(by.data(), by.size());
            row["session"] = py::bool_(t.session);
            row["kind"] = py::str(kind.data(), kind.size());
            row["heavy"] = py::bool_(t.heavy);
            rows.append(row);
        }
        return rows;
    });
    m.def(
        "setting_value",
        [](const std::string& name, const std::string& text) {
            return vk::setting_value(name, text);
        },
        py::arg("name"), py::arg("text"));
}
