// Companion records of documents and requests: mails, attachments,
// annotations, memory streams, page areas, history entries.
#include "ops_common.h"

namespace vkdoc::ops {

namespace {

const Attr kEmail[] = {
    {"subject", Def::None},
    {"sender", Def::None},
    {"recipient", Def::None},
    {"cc", Def::None},
    {"bcc", Def::None},
    {"date", Def::None},
    {"delivery_date", Def::None},
    {"email_content_type", Def::None},
    {"text_body", Def::None},
    {"text_charset", Def::None},
    {"text_transfer_encoding", Def::None},
    {"html_body", Def::None},
    {"html_charset", Def::None},
    {"html_transfer_encoding", Def::None},
    {"messageid", Def::None},
    {"rawheader", Def::None},
};

// `inline` starts as False instead of None, so it reads as a flag from the beginning.
const Attr kAttachment[] = {
    {"attachment", Def::None}, {"content_type", Def::None}, {"name", Def::None},
    {"content_id", Def::None}, {"filename", Def::None},     {"content_encoding", Def::None},
    {"inline", Def::False},    {"from_email", Def::None},
};

// The rows come from the macro list, so an annotation attribute is added or removed there and not
// here.
const Attr kAnnotation[] = {VK_ANNOTATION_ATTRS(VK_ATTR_ROW)};

const Attr kRect[] = {
    {"top", Def::None},   {"bottom", Def::None}, {"left", Def::None},   {"right", Def::None},
    {"width", Def::None}, {"height", Def::None}, {"rotate", Def::None}, {"dpi", Def::None},
    {"page", Def::None},  {"layer", Def::None},
};

// A function instead of a fixed value, because one stream shared by several records would mix
// their contents.
py::object new_stream() { return module_attr("io").attr("BytesIO")(); }

const Attr kStream[] = {
    {"identifier", Def::EmptyText},
    {"stream", new_stream},
    {"__size", Def::Zero},
};

}  // namespace

// The four classes from here on are plain records: a constructor made from the table, with no
// method or property added.
void VelkornEmail(vk::ClassBuilder& b) { table_ctor(b, kEmail); }
void VelkornAttachment(vk::ClassBuilder& b) { table_ctor(b, kAttachment); }
void VelkornAnnotation(vk::ClassBuilder& b) { table_ctor(b, kAnnotation); }
void VelkornRect(vk::ClassBuilder& b) { table_ctor(b, kRect); }

void VelkornStream(vk::ClassBuilder& b) {
    table_ctor(b, kStream);
    // The record owns its stream; a failing close is dropped.
    b.def("__del__", [](py::object self) {
        // The look-up stands inside the try as well, since `stream` may be missing or replaced by
        // something without `close`. An error raised in a finaliser could not reach a caller
        // anyway.
        try {
            get(self, "stream").attr("close")();
        } catch (py::error_already_set& e) {
            vk::recover(e);
        }
    });
    // The size of the content; the stream's position is kept.
    const vk::Accessor get_size =
        b.accessor("_get_size", [size = vk::intern(b.priv("size").c_str())](py::object self) {
            py::object s = get(self, "stream");
            // seek(0, 2) moves to the end and returns the offset there, which is the size. For 10
            // bytes read up to position 4 it gives 10, and the second seek goes back to 4. The
            // size is measured anew on every read, so writes to the stream need no bookkeeping.
            py::object pos = s.attr("tell")();
            set(self, size, s.attr("seek")(0, 2));
            s.attr("seek")(pos);
            return get(self, size);
        });
    b.properties({{"size", get_size}});
}

void VelkornHistory(vk::ClassBuilder& b) {
    // Shared by both constructors so that they set the same attributes in the same order. It
    // writes `_gdocid` directly, so a value given to the constructor is stored as it comes,
    // without the conversion in `_set_gdocid`.
    auto init = [](py::handle self, py::handle gdocid, py::handle taskid, py::handle userid,
                   py::handle value1, py::handle value2, py::handle value3, py::handle username) {
        set(self, VK_NAME("_gdocid"), gdocid);
        set(self, VK_NAME("taskid"), taskid);
        set(self, VK_NAME("userid"), userid);
        set(self, VK_NAME("_date"), py::none());
        set(self, VK_NAME("_msg"), py::none());
        set(self, VK_NAME("value1"), value1);
        set(self, VK_NAME("value2"), value2);
        set(self, VK_NAME("value3"), value3);
        set(self, VK_NAME("username"), username);
    };
    b.def(
        "__init__",
        [init](py::object self, py::object gdocid, py::object taskid, py::object userid,
               py::object value1, py::object value2, py::object value3, py::object username) {
            init(self, gdocid, taskid, userid, value1, value2, value3, username);
        },
        py::arg("gdocid") = py::none(), py::arg("taskid") = py::none(),
        py::arg("userid") = py::none(), py::arg("value1") = "", py::arg("value2") = "",
        py::arg("value3") = "", py::arg("username") = py::none());
    // A document read from the wire makes one per history entry: after the
    // first, such an entry starts as a copy of the first one's dict.
    b.def_self_or_full("__init__",
                       [init, empty = py::str(""), snapshot = vk::Snapshot()](py::handle self) {
                           // Asked before init() fills the instance. Only an instance that was
                           // untouched may take or supply the copy, or attributes set beforehand,
                           // for instance by a subclass, would be lost or spread to later entries.
                           const bool plain = vk::Snapshot::untouched(self);
                           if (plain && snapshot.apply(self)) return;
                           py::handle none = Py_None;
                           // These values must stay equal to the argument defaults of the full
                           // constructor above, or an entry would depend on which of the two made
                           // it.
                           init(self, none, none, none, empty, empty, empty, none);
                           if (plain) snapshot.take(self, {});
                       });
    const vk::Accessor get_gdocid = getter(b, "_get_gdocid", "_gdocid");
    // Set once, as a whole number.
    const vk::Accessor set_gdocid = b.accessor(
        "_set_gdocid",
        [](py::object self, py::object value) {
            // A second value is dropped without an error. The test is for None, so 0 counts as
            // set: after "17" is stored as 17, assigning 18 changes nothing.
            if (!get(self, "_gdocid").is_none()) return;
            // Converts as int() does: "17" gives 17 and 17.9 is cut to 17. None or a text that is
            // no number raises, and the attribute stays unset.
            PyObject* n = PyNumber_Long(value.ptr());
            if (!n) throw py::error_already_set();
            set(self, "_gdocid", py::reinterpret_steal<py::object>(n));
        },
        py::arg("value"));
    // `date` and `msg` get no setter; code that fills them writes `_date` and `_msg`.
    const vk::Accessor get_date = getter(b, "_get_date", "_date");
    const vk::Accessor get_msg = getter(b, "_get_msg", "_msg");
    b.properties({{"gdocid", get_gdocid, set_gdocid}, {"date", get_date}, {"msg", get_msg}});
}

}  // namespace vkdoc::ops
