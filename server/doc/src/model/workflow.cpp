// Workflows, tasks and their parameter sets, GetField rules, notifications.
#include "ops_common.h"

namespace vkdoc::ops {

namespace {

const Init kWorkflow[] = {
    {"wf_name", mk::none},     {"wf_type", mk::zero},        {"wf_pre", mk::list},
    {"wf_origin", mk::none},   {"usr_counter", mk::zero},    {"grp_counter", mk::zero},
    {"doc_counter", mk::zero}, {"status", mk::none},         {"else_tasks", mk::none},
    {"condition", mk::none},   {"importpath", mk::none},     {"wf_prio", mk::zero},
    {"wf_trigger", mk::none},  {"inherited_from", mk::zero}, {"inherited_trigger", mk::list},
    {"info", mk::text},        {"comment", mk::text},        {"userid_work", mk::none},
    {"userid_shed", mk::none}, {"hist_id", mk::none},        {"groups", mk::none},
    {"users", mk::none},       {"username", mk::text},       {"groupname", mk::text},
};

const Init kParameter[] = {
    // general
    {"page", mk::none},
    {"pages", mk::none},
    {"timeout", mk::none},
    {"timeout_per_page", mk::none},
    {"set_displayname", mk::none},
    {"gdocid", mk::none},
    {"source", mk::none},
    {"destination", mk::none},
    {"ocrtype", mk::none},
    {"ocrmasks", mk::none},
    {"ocrpages", mk::none},
    {"ocrparams", mk::none},
    {"pdftype", mk::none},
    {"keybarcodes", mk::none},
    {"extract_text", mk::none},
    {"sortto", mk::none},
    {"getfield", mk::none},
    {"mswordupdatefields", mk::none},
    {"orientation", mk::none},
    // image options
    {"img_resolution", mk::none},
    {"img_compression", mk::none},
    {"img_comprate", mk::none},
    {"img_dpix", mk::none},
    {"img_dpiy", mk::none},
    {"img_colordepth", mk::none},
    {"img_bw_threshold", mk::none},
    {"img_rotate", mk::none},
    {"img_turn", mk::none},
    {"img_setfilter", mk::none},
    {"img_removepix", mk::none},
    {"img_contrast", mk::none},
    {"img_brightness", mk::none},
    {"img_skew", mk::none},
    {"img_white", mk::none},
    {"img_size", mk::none},
    {"img_width", mk::none},
    {"img_height", mk::none},
    {"img_nonproportional", mk::no},
    {"img_split", mk::no},
    {"img_merge_anno", mk::none},
    {"img_merge_layer", mk::none},
    {"img_negative", mk::no},
    {"img_outpath", mk::none},
    {"img_createatlas", mk::no},
    {"img_autocrop", mk::no},
    {"img_removegreen", mk::none},
    {"img_removered", mk::none},
    {"img_removeblue", mk::none},
    {"img_format", mk::none},
    {"img_noise", mk::no},
    {"img_sharpen", mk::no},
    {"img_dither", mk::no},
    {"img_cutleft", mk::none},
    {"img_cutright", mk::none},
    {"img_cuttop", mk::none},
    {"img_cutbottom", mk::none},
    {"img_cropleft", mk::none},
    {"img_cropright", mk::none},
    {"img_croptop", mk::none},
    {"img_cropbottom", mk::none},
    // archive unpacking
    {"zip_deleteafterdecomp", mk::no},
    {"zip_extractrecursive", mk::no},
    {"zip_blacklistext", mk::list},
    {"zip_whitelistext", mk::list},
    {"zip_acceptnoext", mk::no},
    {"zip_dontcreatelinks", mk::no},
    {"zip_linkmask", mk::none},
    // tags
    {"tags_add_barcode", mk::no},
    {"tags_add_fields", mk::no},
    {"tags_add_title", mk::no},
    {"tags_add_filename", mk::no},
    // mail extraction
    {"email_dontcreatelinks", mk::no},
    {"email_linkmask", mk::none},
    {"email_attachments_dontextract", mk::no},
    {"email_attachments_inline_dontextract", mk::no},
    {"email_attachments_changeable", mk::no},
    {"email_attachments_archive", mk::none},
    {"email_attachments_whitelist", mk::none},
    {"email_attachments_blacklist", mk::none},
    {"email_attachments_acceptnoextension", mk::no},
    {"email_attachments_dontusefilename", mk::no},
    {"email_attachments_renametotelvano", mk::no},
    {"email_ftxaddrawheader", mk::no},
    // barcode split
    {"barcodesplit_dontcreatelinks", mk::no},
    {"barcodesplit_linkmask", mk::none},
    {"barcodesplit_config", mk::list},
    // barcode reading (the names are spelled as the stored sets spell them)
    {"bc_typ", mk::list},
    {"bc_typ2", mk::list},
    {"bc_checksum", mk::list},
    {"bc_orientation", mk::list},
    {"bc_lenght", mk::none},
    {"bc_lenght_from", mk::none},
    {"bc_length_to", mk::none},
    {"bc_light_margin", mk::none},
    {"bc_read_multiple", mk::none},
    {"bc_scan_distance", mk::none},
    {"bc_scan_distbarcode", mk::none},
    {"bc_minheight", mk::none},
    {"bc_maxheight", mk::none},
    {"bc_percent", mk::none},
    {"bc_maxnoval", mk::none},
    {"bc_tolerance", mk::none},
    // workflow and resubmission creation
    {"wf_id", mk::none},
    {"wf_name", mk::none},
    {"wf_type", mk::none},
    {"wf_trigger", mk::none},
    {"wf_options", mk::zero},
    {"wf_recipient", mk::list},
    {"wf_controller", mk::none},
    {"wf_info", mk::none},
    {"wf_required", mk::none},
    {"wf_info_ext", mk::none},
    {"wf_date", mk::none},
    {"wf_alarm", mk::none},
    {"wf_delta", mk::none},
    // script plug-in, custom converter
    {"vbs_plugin", mk::none},
    {"cc_converter", mk::none},
    {"cc_args", mk::none},
    {"cc_ext", mk::none},
};

// The parameters that the text form shows, with their lines.
const std::pair<const char*, const char*> kParameterLines[] = {
    {"page", "page=%s\n"},
    {"pages", "pages=%s\n"},
    {"img_resolution", "resolution=%s\n"},
    {"img_compression", "compression=%s\n"},
    {"img_dpix", "dpix=%s\n"},
    {"img_dpiy", "dpiy=%s\n"},
    {"img_colordepth", "colordepth=%s\n"},
    {"ocrtype", "ocrtype=%s\n"},
    {"ocrmasks", "ocrmasks=%s\n"},
    {"ocrpages", "ocrpages=%s\n"},
    {"keybarcodes", "keybarcodes=%s\n"},
    {"source", "source=%s\n"},
    {"destination", "destination=%s\n"},
    {"extract_text", "extract_text=%s\n"},
    {"sortto", "sortto=%s\n"},
    {"getfield", "getfield=%s\n"},
};

const Init kGetField[] = {
    {"addfield", mk::none},      {"addfieldid", mk::none},
    {"searchbarcode", mk::none}, {"id", mk::none},
    {"name", mk::none},          {"ref_docs", mk::none},
    {"searchpattern", mk::none}, {"using", mk::none},
    {"mask", mk::none},          {"mask_use_cre", mk::no},
    {"resultindex", mk::none},   {"makedate", mk::none},
    {"numeric", mk::none},       {"decimal", mk::none},
    {"formatstring", mk::none},  {"linkstring", mk::none},
    {"displayname", mk::none},   {"addtag", mk::none},
    {"pages", mk::none},         {"cutleft", mk::none},
    {"cutright", mk::none},      {"getleft", mk::none},
    {"getright", mk::none},      {"nodeletedashes", mk::no},
    {"nodeletespaces", mk::no},  {"nodeletedots", mk::no},
    {"warning", mk::none},       {"set_continue", mk::no},
    {"set_writeable", mk::no},
};

const Init kNotification[] = {
    {"id", mk::none},         {"name", mk::none},    {"subject", mk::none},
    {"text", mk::none},       {"html", mk::none},    {"recipient", mk::none},
    {"create_resub", mk::no}, {"send_mail", mk::no}, {"attach_document", mk::no},
    {"attach_link", mk::no},
};

// Year to milliseconds, 17 digits, local time.
py::object time_stamp() {
    py::object now = module_attr("datetime").attr("datetime").attr("now")();
    py::str full = now.attr("strftime")("%Y%m%d%H%M%S%f");
    return full[py::slice(py::none(), py::int_(-3), py::none())];
}

}  // namespace

void VelkornWorkflow(vk::ClassBuilder& b) {
    py::object base = py::reinterpret_borrow<py::object>(base_object());
    b.def_self("__init__", [base, table = defaults(kWorkflow)](py::handle self) {
        vk::call_base_init(base, self);
        table.apply(self);
    });
    b.def("__str__", [](py::object self) {
        return vk::pformat(py::str("Velkorn Workflow [%s] %s"),
                           py::make_tuple(get(self, "wf_id"), get(self, "wf_name")));
    });
}

void VelkornTask(vk::ClassBuilder& b) {
    b.def(
        "__init__",
        [](py::object self, py::object task) {
            set(self, "inherit", py::none());
            set(self, "group", py::none());
            set(self, "task", task);
            // The function group from the catalogue; names outside it are "p".
            py::object groups = get(py::type::handle_of(self), "groups");
            for (auto [key, names] : py::reinterpret_borrow<py::dict>(groups))
                if (contains(names, task)) set(self, "group", key);
            if (get(self, "group").is_none()) set(self, "group", py::str("p"));
            set(self, "id", py::none());
            set(self, "name", py::none());
            set(self, "params", module_attr("VelkornParameter")());
            for (const char* n : {"condition", "else_tasks", "message", "warning"})
                set(self, n, py::none());
            set(self, "on_error_resume_next", py::bool_(false));
            set(self, "inherited", py::bool_(false));
            set(self, "inherit_id", time_stamp());
        },
        py::arg("_task") = py::none());
    b.def("__str__", [](py::object self) {
        py::object task = get(self, "task");
        return vk::pformat(
            py::str("%s: %s"),
            py::make_tuple(get(self, "group"), task.is_none() ? py::object(py::str("")) : task));
    });
    b.def("show_tasks", [](py::object self) {
        py::dict groups = get(py::type::handle_of(self), "groups");
        py::list parts;
        for (auto [key, names] : groups) {
            parts.append(fmt1("Funktionsgruppe: %s \n", key));
            parts.append(fmt1("%s\n", names));
        }
        return py::str("").attr("join")(parts);
    });
}

void VelkornParameter(vk::ClassBuilder& b) {
    table_ctor(b, kParameter);
    // Stands where the class would be looked up: the element and type name of
    // a parameter set is always "VelkornParameter".
    b.def("__class__", [](py::object) { return py::str("VelkornParameter"); });
    b.def("__str__", [](py::object self) {
        py::list lines;
        for (const auto& [name, line] : kParameterLines) {
            py::object v = get(self, name);
            if (!v.is_none()) lines.append(fmt1(line, v));
        }
        return py::str("").attr("join")(lines);
    });
}

void VelkornGetField(vk::ClassBuilder& b) { table_ctor(b, kGetField); }
void VelkornNotification(vk::ClassBuilder& b) { table_ctor(b, kNotification); }

}  // namespace vkdoc::ops
