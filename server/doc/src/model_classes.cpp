// Creation of the classes of the document object model: name, base, doc
// text and class attributes, in the order of creation.  The operations and
// properties of each class come from model/ (see model/ops.h).
#include <initializer_list>
#include <vector>

#include "doc.h"
#include "model/ops.h"
#include "vk/module.h"

namespace vkdoc {

namespace {

// The operations of a class, its properties last (see model/ops.h).
using Ops = void (*)(vk::ClassBuilder&);

// Passed as the bases of the classes that do not derive from the common base object.
py::object plain() { return py::none(); }
// Takes a new reference, so the one that module start-up keeps for the life of the process is not
// used up. Start-up must have stored the base object before init_model_classes runs.
py::object base_obj() { return py::reinterpret_borrow<py::object>(base_object()); }

// A class logger of its own level that keeps its records to itself.
py::object quiet_logger(const char* name) {
    // A dotted name such as "Main.VelkornStatefield" puts the logger below "Main" in Python's
    // logging tree, so its records would normally reach the handlers there as well.
    py::object lg = vk::class_logger(name);
    // Turning propagation off stops that: records go to handlers attached to this logger itself
    // and no further.
    lg.attr("propagate") = py::int_(0);
    return lg;
}

// Builds the catalogue from which VelkornTask derives the group of a task. A name should stand in
// one group, because the constructor lets the last match win. Since "p" is also the fallback, a
// name missing there still gets the right group but does not appear in show_tasks; a name missing
// from another group is filed under "p".
py::dict task_groups() {
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"r", {"render_by_type",   "ps_to_tif",          "ps_to_txt",         "office_to_tif",
               "pdf_to_tif",       "ps_to_pdf",          "cad_to_pdf",        "tif_to_pdf",
               "jpg_to_tif",       "bmp_to_tif",         "gif_to_tif",        "png_to_tif",
               "eml_to_tif",       "msg_to_tif",         "oo_to_tif",         "xml_to_pdf",
               "doc_to_pdf",       "doc_to_ps",          "doc_to_tif",        "excel_to_pdf",
               "excel_to_ps",      "excel_to_tif",       "powerpoint_to_tif", "powerpoint_to_pdf",
               "powerpoint_to_ps", "odt_to_ps",          "odt_to_tif",        "odt_to_pdf",
               "filter",           "raise_render_error", "html_to_pdf",       "html_to_tif",
               "custom_converter", "autorotate",         "render_to_cache"}},
        {"o",
         {"omp", "cre", "pdf_to_txt", "pdf_to_txt2", "eml_to_txt", "msg_to_txt",
          "raise_ocr_error"}},
        {"w",
         {"check_workflows", "do_workflow", "naming", "sorting", "set_displayname",
          "create_workflow", "create_task", "notify", "send_mail", "load_doc", "copy_doc",
          "move_doc", "raise_workflow_error", "create_workflow_step", "end_workflow_step",
          "end_workflow", "do_setstate_done", "do_change_resub"}},
        {"p",
         {"readbarcodes", "read_zbar", "bcplus", "barcodesplit", "unzip", "run_plugin",
          "run_vbsplugin", "archive", "check_duplicates", "raise_processing_error", "get_fileinfo",
          "extract_attachments"}},
        {"s", {"req_preview", "req_doc", "req_iev", "req_ori"}},
    };
    // The result becomes a class attribute, built once and shared by all tasks. A change to it at
    // run time affects tasks created later, while existing ones keep the group they were given.
    // Insertion order is kept, so the order of the table above is the order in show_tasks.
    py::dict d;
    for (const auto& [key, names] : groups) {
        py::list l;
        // The names become Python strings here, so the membership test in the VelkornTask
        // constructor compares text with text.
        for (const char* n : names) l.append(py::str(n));
        d[py::str(key)] = l;
    }
    return d;
}

}  // namespace

// Creates the record classes, none of which derives from the base object. They differ only in
// name, doc text, operations and whether they carry a version, so a flag is enough here where
// init_model_classes needs a list of attributes.
void init_record_classes(py::module_& m) {
    auto make = [&](const char* name, const char* doc, bool version, Ops ops) {
        vk::ClassBuilder b(m, name, plain());
        b.doc(doc);
        // The history, version-control and SAP entries pass false and get no version attribute
        // from here.
        if (version) b.attr("version", version_text());
        ops(b);  // the class is bound in the module only once its namespace is complete
        b.finish();
    };
    make("VelkornEmail",
         "An e-mail message as the processing of eml and msg mails needs it: all header "
         "data, the bodies and the list of attachments (VelkornAttachment).",
         true, ops::VelkornEmail);
    make("VelkornAnnotation",
         "One annotation of a document; its data are held in two forms, iev and svg.", true,
         ops::VelkornAnnotation);
    make("VelkornAttachment", "One mail attachment; its content is as a rule base64-encoded.", true,
         ops::VelkornAttachment);
    make("VelkornFulltext",
         "The full text of a document, kept page by page with a form feed between pages; "
         "pages by index and iteration, the whole text through `text`; Unicode, UTF-8 by default.",
         true, ops::VelkornFulltext);
    make("VelkornStream",
         "An in-memory byte stream (`stream`) with an identifier and its current size; "
         "destroying the object closes the stream.",
         true, ops::VelkornStream);
    make("VelkornRect",
         "An area of a page image: origin top left; top, bottom, left, right, width and "
         "height; rotate in degrees clockwise; dpi of the values (none: no conversion).",
         true, ops::VelkornRect);
    make("VelkornHistory",
         "One history entry: task id and user id, optionally the document id and one to "
         "three values; document id 0 marks an administrator entry.",
         false, ops::VelkornHistory);
    make("VelkornSvnField",
         "One version-control entry of a document; set once at the start, except the "
         "version-control information, which may be corrected.",
         false, ops::VelkornSvnField);
    make("VelkornSAPField", "One SAP entry of a document; its values are set once, at the start.",
         false, ops::VelkornSAPField);
    make("VelkornDLM", "One document lifecycle (retention) entry.", true, ops::VelkornDLM);
    make("VelkornCommentary", "One comment entry.", true, ops::VelkornCommentary);
    make("VelkornUser", "A user.", true, ops::VelkornUser);
    make("VelkornGroup", "A group.", true, ops::VelkornGroup);
}

// Creates the remaining classes, which need more freedom than the record classes: a base, a list
// of class attributes of their own, and possibly no doc text. A new class is added as one more
// call of make, with its operations function from model/.
void init_model_classes(py::module_& m) {
    // Class attributes are set in the order the class lists them.
    using Attrs = std::initializer_list<std::pair<const char*, py::object (*)()>>;
    // The attribute values come as functions and are called while the class is being built, so
    // each class gets the result of its own call. The list behind Attrs lives only until the call
    // of make ends, so nothing may hold on to it.
    auto make = [&](const char* name, py::object bases, const char* doc, Attrs attrs, Ops ops) {
        vk::ClassBuilder b(m, name, bases);
        // VelkornColumnConfig passes a null pointer and is created without a doc text.
        if (doc) b.doc(doc);
        for (const auto& [attr, value] : attrs) b.attr(attr, value());
        ops(b);  // the class is bound in the module only once its namespace is complete
        b.finish();
    };
    // The plus sign turns the lambda into a plain function pointer, the type that Attrs stores.
    // This works only for lambdas that capture nothing.
    auto version = +[]() { return version_text(); };
    // The conversion to py::object is needed: without it the lambda would return py::int_, and its
    // pointer would not fit the type in Attrs.
    auto zero = +[]() { return py::object(py::int_(0)); };

    make("VelkornDocument", base_obj(),
         "The representation of one document: a carrier of data (attributes and "
         "properties) rather than of operations.",
         {}, ops::VelkornDocument);
    // The logger comes first and the version last, since the attributes are set in the order
    // written here. The count starts at 0 on the class, not on an instance.
    make("VelkornStatefield", plain(),
         "One state field of a document (form used from version 3.6 on); a document keeps "
         "its state fields as a mapping from name to instance.",
         {{"log", +[]() { return quiet_logger("Main.VelkornStatefield"); }},
          {"count", zero},
          {"version", version}},
         ops::VelkornStatefield);
    make("VelkornAddfield", plain(),
         "One additional (index) field of a document with its value list and format "
         "options; a document keeps them as a mapping from field name to instance.",
         {{"log", +[]() { return quiet_logger("Main.VelkornAddfield"); }},
          {"count", zero},
          {"version", version}},
         ops::VelkornAddfield);
    make("VelkornBarcode", plain(),
         "Barcode access: the result of one barcode read, or barcode settings handed on; "
         "GetField rules of the naming step map found barcodes into fields and other targets.",
         {{"version", version}}, ops::VelkornBarcode);
    make("VelkornArchive", plain(), "The information of one archive.", {}, ops::VelkornArchive);
    // The base given here must be the one whose constructor VelkornWorkflow runs in its own
    // __init__; both come from base_object(), so change them together.
    make("VelkornWorkflow", base_obj(),
         "One workflow instance (a workflow definition or a resubmission entry).",
         {{"version", version}}, ops::VelkornWorkflow);
    // The attribute must be called "groups", the name under which the constructor and show_tasks
    // read the catalogue from the type.
    make("VelkornTask", plain(),
         "One processing step: tasks chain into task lists, belong to one function group, "
         "take their parameters from a VelkornParameter and can inherit from another task.",
         {{"groups", +[]() { return py::object(task_groups()); }}, {"version", version}},
         ops::VelkornTask);
    make("VelkornParameter", plain(), "The parameter set of a task.", {{"version", version}},
         ops::VelkornParameter);
    make("VelkornGetField", plain(),
         "One GetField rule of the naming step: how an index value is taken from text or "
         "from a barcode, expressed through the regular expression of its search pattern.",
         {{"version", version}}, ops::VelkornGetField);
    make("VelkornNotification", plain(),
         "One notification raised by a task; equal notifications of one task are merged; "
         "it can create a resubmission, an e-mail, or both.",
         {{"version", version}}, ops::VelkornNotification);
    make("VelkornConditionObject", plain(),
         "One node of a condition tree: a junction (and, or, not) over a condition set, a "
         "node or a list of nodes, so that conditions nest.",
         {{"version", version},
          {"log",
           +[]() {
               // Asks for the inherited level and, unlike quiet_logger, leaves propagation as
               // class_logger set it. The logger name differs from the class name, so logging
               // settings must use the name written here. The py::object conversion fixes the
               // return type that Attrs needs.
               return py::object(vk::class_logger("Main.kvqConditionObject", vk::level::INHERIT));
           }}},
         ops::VelkornConditionObject);
    make("VelkornConditionSet", plain(),
         "One test of a condition tree: operand with its type, operator and test value, and "
         "whether a failing test is tolerated.",
         {{"version", version}}, ops::VelkornConditionSet);
    make("VelkornADEntry", plain(), "One directory-service entry handed to a client.", {},
         ops::VelkornADEntry);
    make("VelkornDocClass", plain(),
         "One document class: all that is needed to define it and to test a document against it.",
         {{"version", version}}, ops::VelkornDocClass);
    make("VelkornPredictionResult", plain(),
         "One result of the document classification, in its transfer form.", {},
         ops::VelkornPredictionResult);
    make("VelkornGridConfig", plain(), "The definition of a grid additional field.", {},
         ops::VelkornGridConfig);
    make("VelkornColumnConfig", plain(), nullptr, {}, ops::VelkornColumnConfig);
}

}  // namespace vkdoc
