// Directory, classification and auxiliary records: plain attribute tables,
// with a text form for users and groups.
#include "ops.h"

namespace vkdoc::ops {

namespace {

const Attr kDLM[] = {
    {"id", Def::None},     {"name", Def::None}, {"type", Def::None},     {"fieldid", Def::None},
    {"item", Def::None},   {"duration", Def::None}, {"interval", Def::None}, {"date", Def::None},
    {"prio", Def::None},   {"mode", Def::None}, {"modified", Def::False}, {"flags", Def::None},
};
const Attr kCommentary[] = {
    {"id", Def::None},     {"gdocid", Def::None},  {"userid", Def::None},
    {"tstamp", Def::None}, {"comment", Def::None}, {"modified", Def::False},
};
const Attr kUser[] = {
    {"name", Def::None},     {"id", Def::None},     {"src_userid", Def::None},
    {"displayname", Def::None}, {"email", Def::None}, {"flags", Def::None},
    {"password", Def::None}, {"profile", Def::None}, {"rights", Def::Zero},
    {"role", Def::Zero},     {"grouplist", Def::List}, {"employees", Def::List},
    {"tempid", Def::None},
};
const Attr kGroup[] = {
    {"name", Def::None},  {"id", Def::None},    {"members", Def::List}, {"profile", Def::None},
    {"rights", Def::Zero}, {"role", Def::Zero}, {"flags", Def::None},   {"adpath", Def::None},
    {"email", Def::None}, {"tempid", Def::None},
};

template <size_t N>
void table_init(vk::ClassBuilder& b, const Attr (&attrs)[N]) {
    b.def("__init__", [&attrs](py::object self) { set_defaults(self, attrs); });
}

void empty_init(vk::ClassBuilder& b) {
    b.def("__init__", [](py::object) {});
}

}  // namespace

void VelkornDLM(vk::ClassBuilder& b) { table_init(b, kDLM); }
void VelkornCommentary(vk::ClassBuilder& b) { table_init(b, kCommentary); }

void VelkornUser(vk::ClassBuilder& b) {
    table_init(b, kUser);
    b.def("__str__", [](py::object self) {
        return py::str("VelkornUser([{}] {})").format(get(self, "id"), get(self, "name"));
    });
}

void VelkornGroup(vk::ClassBuilder& b) {
    table_init(b, kGroup);
    b.def("__str__", [](py::object self) {
        py::object members = get(self, "members");
        py::object tail = PyUnicode_Check(members.ptr())
                              ? members
                              : py::str(",").attr("join")(py::module_::import("builtins").attr("map")(
                                    py::module_::import("builtins").attr("str"), members));
        return vk::pformat(py::str("VelkornGroup(%s%s)"), py::make_tuple(get(self, "name"), tail));
    });
}

void VelkornBarcode(vk::ClassBuilder& b) { empty_init(b); }
void VelkornArchive(vk::ClassBuilder& b) { empty_init(b); }
void VelkornADEntry(vk::ClassBuilder& b) { empty_init(b); }
void VelkornDocClass(vk::ClassBuilder& b) { empty_init(b); }
void VelkornPredictionResult(vk::ClassBuilder& b) { empty_init(b); }
void VelkornGridConfig(vk::ClassBuilder& b) { empty_init(b); }
void VelkornColumnConfig(vk::ClassBuilder& b) { empty_init(b); }

}  // namespace vkdoc::ops
