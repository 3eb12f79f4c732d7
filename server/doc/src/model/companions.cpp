// Companion records of documents and requests: mails, attachments,
// annotations, memory streams, page areas, history entries.
#include "ops_common.h"

namespace vkdoc::ops {

namespace {

const Init kEmail[] = {
    {"subject", mk::none},
    {"sender", mk::none},
    {"recipient", mk::none},
    {"cc", mk::none},
    {"bcc", mk::none},
    {"date", mk::none},
    {"delivery_date", mk::none},
    {"email_content_type", mk::none},
    {"text_body", mk::none},
    {"text_charset", mk::none},
    {"text_transfer_encoding", mk::none},
    {"html_body", mk::none},
    {"html_charset", mk::none},
    {"html_transfer_encoding", mk::none},
    {"messageid", mk::none},
    {"rawheader", mk::none},
};

const Init kAttachment[] = {
    {"attachment", mk::none}, {"content_type", mk::none}, {"name", mk::none},
    {"content_id", mk::none}, {"filename", mk::none},     {"content_encoding", mk::none},
    {"inline", mk::no},       {"from_email", mk::none},
};

const Init kAnnotation[] = {
    {"text", mk::none},     {"layer", mk::zero},    {"page", mk::zero},
    {"authorid", mk::none}, {"created", mk::none},  {"modified_date", mk::none},
    {"iev", mk::none},      {"filepath", mk::none}, {"svg", mk::none},
    {"modified", mk::no},   {"rights", mk::zero},   {"history", mk::list},
};

const Init kRect[] = {
    {"top", mk::none},   {"bottom", mk::none}, {"left", mk::none},   {"right", mk::none},
    {"width", mk::none}, {"height", mk::none}, {"rotate", mk::none}, {"dpi", mk::none},
    {"page", mk::none},  {"layer", mk::none},
};

py::object new_stream() { return module_attr("io").attr("BytesIO")(); }

const Init kStream[] = {
    {"identifier", mk::text},
    {"stream", new_stream},
    {"_VelkornStream__size", mk::zero},
};

}  // namespace

void VelkornEmail(vk::ClassBuilder& b) { table_ctor(b, kEmail); }
void VelkornAttachment(vk::ClassBuilder& b) { table_ctor(b, kAttachment); }
void VelkornAnnotation(vk::ClassBuilder& b) { table_ctor(b, kAnnotation); }
void VelkornRect(vk::ClassBuilder& b) { table_ctor(b, kRect); }

void VelkornStream(vk::ClassBuilder& b) {
    table_ctor(b, kStream);
    // The record owns its stream; a failing close is dropped.
    b.def("__del__", [](py::object self) {
        try {
            get(self, "stream").attr("close")();
        } catch (py::error_already_set&) {
        }
    });
    // The size of the content; the stream's position is kept.
    b.def("_get_size", [](py::object self) {
        py::object s = get(self, "stream");
        py::object pos = s.attr("tell")();
        set(self, "_VelkornStream__size", s.attr("seek")(0, 2));
        s.attr("seek")(pos);
        return get(self, "_VelkornStream__size");
    });
}

void VelkornHistory(vk::ClassBuilder& b) {
    b.def(
        "__init__",
        [](py::object self, py::object gdocid, py::object taskid, py::object userid,
           py::object value1, py::object value2, py::object value3, py::object username) {
            set(self, "_gdocid", gdocid);
            set(self, "taskid", taskid);
            set(self, "userid", userid);
            set(self, "_date", py::none());
            set(self, "_msg", py::none());
            set(self, "value1", value1);
            set(self, "value2", value2);
            set(self, "value3", value3);
            set(self, "username", username);
        },
        py::arg("gdocid") = py::none(), py::arg("taskid") = py::none(),
        py::arg("userid") = py::none(), py::arg("value1") = "", py::arg("value2") = "",
        py::arg("value3") = "", py::arg("username") = py::none());
    getter(b, "_get_gdocid", "_gdocid");
    // Set once, as a whole number.
    b.def(
        "_set_gdocid",
        [](py::object self, py::object value) {
            if (!get(self, "_gdocid").is_none()) return;
            PyObject* n = PyNumber_Long(value.ptr());
            if (!n) throw py::error_already_set();
            set(self, "_gdocid", py::reinterpret_steal<py::object>(n));
        },
        py::arg("value"));
    getter(b, "_get_date", "_date");
    getter(b, "_get_msg", "_msg");
}

}  // namespace vkdoc::ops
