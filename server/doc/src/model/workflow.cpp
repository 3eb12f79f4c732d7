// Workflows, tasks and their parameter sets, GetField rules, notifications.
#include "ops_common.h"

namespace vkdoc::ops {

namespace {

const Attr kWorkflow[] = {VK_WORKFLOW_ATTRS(VK_ATTR_ROW)};

// None means "not given", and the text form of VelkornParameter relies on it: it leaves out
// parameters that are None. The names in kParameterLines must also stand in this table, because
// the text form reads them from the object without checking that they exist. A shown parameter
// with a default of False or Zero would appear in the text of an untouched set.
const Attr kParameter[] = {
    // general
    {"page", Def::None},
    {"pages", Def::None},
    {"timeout", Def::None},
    {"timeout_per_page", Def::None},
    {"set_displayname", Def::None},
    {"gdocid", Def::None},
    {"source", Def::None},
    {"destination", Def::None},
    {"ocrtype", Def::None},
    {"ocrmasks", Def::None},
    {"ocrpages", Def::None},
    {"ocrparams", Def::None},
    {"pdftype", Def::None},
    {"keybarcodes", Def::None},
    {"extract_text", Def::None},
    {"sortto", Def::None},
    {"getfield", Def::None},
    {"mswordupdatefields", Def::None},
    {"orientation", Def::None},
    // image options
    {"img_resolution", Def::None},
    {"img_compression", Def::None},
    {"img_comprate", Def::None},
    {"img_dpix", Def::None},
    {"img_dpiy", Def::None},
    {"img_colordepth", Def::None},
    {"img_bw_threshold", Def::None},
    {"img_rotate", Def::None},
    {"img_turn", Def::None},
    {"img_setfilter", Def::None},
    {"img_removepix", Def::None},
    {"img_contrast", Def::None},
    {"img_brightness", Def::None},
    {"img_skew", Def::None},
    {"img_white", Def::None},
    {"img_size", Def::None},
    {"img_width", Def::None},
    {"img_height", Def::None},
    {"img_nonproportional", Def::False},
    {"img_split", Def::False},
    {"img_merge_anno", Def::None},
    {"img_merge_layer", Def::None},
    {"img_negative", Def::False},
    {"img_outpath", Def::None},
    {"img_createatlas", Def::False},
    {"img_autocrop", Def::False},
    {"img_removegreen", Def::None},
    {"img_removered", Def::None},
    {"img_removeblue", Def::None},
    {"img_format", Def::None},
    {"img_noise", Def::False},
    {"img_sharpen", Def::False},
    {"img_dither", Def::False},
    {"img_cutleft", Def::None},
    {"img_cutright", Def::None},
    {"img_cuttop", Def::None},
    {"img_cutbottom", Def::None},
    {"img_cropleft", Def::None},
    {"img_cropright", Def::None},
    {"img_croptop", Def::None},
    {"img_cropbottom", Def::None},
    // archive unpacking
    {"zip_deleteafterdecomp", Def::False},
    {"zip_extractrecursive", Def::False},
    {"zip_blacklistext", Def::List},
    {"zip_whitelistext", Def::List},
    {"zip_acceptnoext", Def::False},
    {"zip_dontcreatelinks", Def::False},
    {"zip_linkmask", Def::None},
    // tags
    {"tags_add_barcode", Def::False},
    {"tags_add_fields", Def::False},
    {"tags_add_title", Def::False},
    {"tags_add_filename", Def::False},
    // mail extraction
    {"email_dontcreatelinks", Def::False},
    {"email_linkmask", Def::None},
    {"email_attachments_dontextract", Def::False},
    {"email_attachments_inline_dontextract", Def::False},
    {"email_attachments_changeable", Def::False},
    {"email_attachments_archive", Def::None},
    {"email_attachments_whitelist", Def::None},
    {"email_attachments_blacklist", Def::None},
    {"email_attachments_acceptnoextension", Def::False},
    {"email_attachments_dontusefilename", Def::False},
    {"email_attachments_renametotelvano", Def::False},
    {"email_ftxaddrawheader", Def::False},
    // barcode split
    {"barcodesplit_dontcreatelinks", Def::False},
    {"barcodesplit_linkmask", Def::None},
    {"barcodesplit_config", Def::List},
    // barcode reading (the names are spelled as the stored sets spell them)
    {"bc_typ", Def::List},
    {"bc_typ2", Def::List},
    {"bc_checksum", Def::List},
    {"bc_orientation", Def::List},
    {"bc_lenght", Def::None},
    {"bc_lenght_from", Def::None},
    {"bc_length_to", Def::None},
    {"bc_light_margin", Def::None},
    {"bc_read_multiple", Def::None},
    {"bc_scan_distance", Def::None},
    {"bc_scan_distbarcode", Def::None},
    {"bc_minheight", Def::None},
    {"bc_maxheight", Def::None},
    {"bc_percent", Def::None},
    {"bc_maxnoval", Def::None},
    {"bc_tolerance", Def::None},
    // workflow and resubmission creation
    {"wf_id", Def::None},
    {"wf_name", Def::None},
    {"wf_type", Def::None},
    {"wf_trigger", Def::None},
    {"wf_options", Def::Zero},
    {"wf_recipient", Def::List},
    {"wf_controller", Def::None},
    {"wf_info", Def::None},
    {"wf_required", Def::None},
    {"wf_info_ext", Def::None},
    {"wf_date", Def::None},
    {"wf_alarm", Def::None},
    {"wf_delta", Def::None},
    // script plug-in, custom converter
    {"vbs_plugin", Def::None},
    {"cc_converter", Def::None},
    {"cc_args", Def::None},
    {"cc_ext", Def::None},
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

// Options that carry a value start as None, while the plain switches, such as mask_use_cre and
// nodeletedashes, start as False.
const Attr kGetField[] = {
    {"addfield", Def::None},
    {"addfieldid", Def::None},
    {"searchbarcode", Def::None},
    {"id", Def::None},
    {"name", Def::None},
    {"ref_docs", Def::None},
    {"searchpattern", Def::None},
    {"using", Def::None},
    {"mask", Def::None},
    {"mask_use_cre", Def::False},
    {"resultindex", Def::None},
    {"makedate", Def::None},
    {"numeric", Def::None},
    {"decimal", Def::None},
    {"formatstring", Def::None},
    {"linkstring", Def::None},
    {"displayname", Def::None},
    {"addtag", Def::None},
    {"pages", Def::None},
    {"cutleft", Def::None},
    {"cutright", Def::None},
    {"getleft", Def::None},
    {"getright", Def::None},
    {"nodeletedashes", Def::False},
    {"nodeletespaces", Def::False},
    {"nodeletedots", Def::False},
    {"warning", Def::None},
    {"set_continue", Def::False},
    {"set_writeable", Def::False},
};

// The four switches start as False, so a new notification asks for neither a resubmission nor a
// mail until its creator turns one on.
const Attr kNotification[] = {
    {"id", Def::None},
    {"name", Def::None},
    {"subject", Def::None},
    {"text", Def::None},
    {"html", Def::None},
    {"recipient", Def::None},
    {"create_resub", Def::False},
    {"send_mail", Def::False},
    {"attach_document", Def::False},
    {"attach_link", Def::False},
};

// Year to milliseconds, 17 digits, local time.
py::object time_stamp() {
    // The datetime module is read from this module's attributes at call time, so module start-up
    // must have bound it before the first task is created.
    py::object now = module_attr("datetime").attr("datetime").attr("now")();
    // %f writes six digits of microseconds, which makes 20 characters: 8 for the date, 6 for the
    // time and 6 for the fraction.
    py::str full = now.attr("strftime")("%Y%m%d%H%M%S%f");
    // The slice [:-3] drops the last three digits and so cuts to milliseconds without rounding: a
    // time of 14:07:09.123456 ends in "140709123". Two calls within the same millisecond give the
    // same text.
    return full[py::slice(py::none(), py::int_(-3), py::none())];
}

}  // namespace

void VelkornWorkflow(vk::ClassBuilder& b) {
    // Borrowing takes a reference of its own, which the constructor below keeps in its closure.
    // The base object must already be set when this runs, and it must be the base with which the
    // class is created.
    py::object base = py::reinterpret_borrow<py::object>(base_object());
    // The defaults are prepared once, when the class is built, and the closure applies them to
    // every new workflow.
    b.def_self("__init__", [base, table = Defaults(kWorkflow)](py::handle self) {
        // Python does not run a base constructor by itself once a class defines its own. It runs
        // before the table, so where both set the same attribute the value from kWorkflow stays.
        vk::call_base_init(base, self);
        table.apply(self);
    });
    b.def("__str__", [](py::object self) {
        return vk::pformat(py::str("Velkorn Workflow [%s] %s"),
                           py::make_tuple(get(self, "wf_id"), get(self, "wf_name")));
    });
}

void VelkornTask(vk::ClassBuilder& b) {
    // The attributes are set by hand instead of from a table because several depend on the call:
    // the group follows from the task name, inherit_id from the clock, and params is a new
    // VelkornParameter for each task. That class is looked up by name when a task is created, so
    // it may be built after VelkornTask, but must be in the module before the first task.
    b.def(
        "__init__",
        [](py::object self, py::object task) {
            set(self, "inherit", py::none());
            set(self, "group", py::none());
            set(self, "task", task);
            // The function group from the catalogue; names outside it are "p".
            py::object groups = get(py::type::handle_of(self), "groups");
            // The groups are read through the object's type, so a subclass can bring its own. The
            // borrow is unchecked, so the attribute must be a real dict. The loop runs on after a
            // match, which means that the last group wins if a name stands in two: "notify" gives
            // "w" and "unzip" gives "p".
            for (auto [key, names] : py::reinterpret_borrow<py::dict>(groups))
                if (contains(names, task)) set(self, "group", key);
            // This works because group was set to None above and a match replaces it. A task of
            // None, the default argument, matches no name in the standard groups and ends up here
            // too.
            if (get(self, "group").is_none()) set(self, "group", py::str("p"));
            set(self, "id", py::none());
            set(self, "name", py::none());
            set(self, "params", module_attr("VelkornParameter")());
            // These exist from the start so that later reads find None instead of raising
            // AttributeError.
            for (const char* n : {"condition", "else_tasks", "message", "warning"})
                set(self, n, py::none());
            set(self, "on_error_resume_next", py::bool_(false));
            set(self, "inherited", py::bool_(false));
            set(self, "inherit_id", time_stamp());
        },
        py::arg("_task") = py::none());
    // Shows the group before the task name, so a task "omp" reads "o: omp".
    b.def("__str__", [](py::object self) {
        py::object task = get(self, "task");
        // A task of None is replaced by a fixed text. The explicit py::object gives both branches
        // of the conditional the same type, without which it would not compile.
        return vk::pformat(
            py::str("%s: %s"),
            py::make_tuple(get(self, "group"), task.is_none() ? py::object(py::str("")) : task));
    });
    // Returns the catalogue as text and prints nothing. The groups come in the order of the
    // dictionary, r, o, w, p, s for the standard one, and each takes two lines: a heading with the
    // key, then its names in Python's list notation.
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
    // The lines follow the order of kParameterLines, not the order in which values were set, and
    // use its labels: page 3 and img_dpix 300 give "page=3" and "dpix=300", each with a line feed.
    // The listed parameters all start as None, so an untouched set gives an empty text.
    b.def("__str__", [](py::object self) {
        py::list lines;
        for (const auto& [name, line] : kParameterLines) {
            py::object v = get(self, name);
            // Only None is left out; a value of 0, False or an empty list was set on purpose and
            // is shown.
            if (!v.is_none()) lines.append(fmt1(line, v));
        }
        return py::str("").attr("join")(lines);
    });
}

void VelkornGetField(vk::ClassBuilder& b) { table_ctor(b, kGetField); }
void VelkornNotification(vk::ClassBuilder& b) { table_ctor(b, kNotification); }

}  // namespace vkdoc::ops
