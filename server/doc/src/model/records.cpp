// Directory, classification and auxiliary records: plain attribute tables,
// with a text form for users and groups.
#include "ops_common.h"

namespace vkdoc::ops {

namespace {

const Attr kDLM[] = {
    {"id", Def::None},   {"name", Def::None},     {"type", Def::None},      {"fieldid", Def::None},
    {"item", Def::None}, {"duration", Def::None}, {"interval", Def::None},  {"date", Def::None},
    {"prio", Def::None}, {"mode", Def::None},     {"modified", Def::False}, {"flags", Def::None},
};
const Attr kCommentary[] = {
    {"id", Def::None},     {"gdocid", Def::None},  {"userid", Def::None},
    {"tstamp", Def::None}, {"comment", Def::None}, {"modified", Def::False},
};
const Attr kUser[] = {
    {"name", Def::None},        {"id", Def::None},        {"src_userid", Def::None},
    {"displayname", Def::None}, {"email", Def::None},     {"flags", Def::None},
    {"password", Def::None},    {"profile", Def::None},   {"rights", Def::Zero},
    {"role", Def::Zero},        {"grouplist", Def::List}, {"employees", Def::List},
    {"tempid", Def::None},
};
const Attr kGroup[] = {
    {"name", Def::None},   {"id", Def::None},     {"members", Def::List}, {"profile", Def::None},
    {"rights", Def::Zero}, {"role", Def::Zero},   {"flags", Def::None},   {"adpath", Def::None},
    {"email", Def::None},  {"tempid", Def::None},
};

template <size_t N>
void table_init(vk::ClassBuilder& b, const Attr (&attrs)[N]) {
    b.def_self("__init__", [table = Defaults(attrs)](py::handle self) { table.apply(self); });
}

const Init kBarcode[] = {
    {"barcode", mk::none},    {"keybarcode", mk::no},  {"filebarcode", mk::no},
    {"stackbarcode", mk::no}, {"dropbarcode", mk::no}, {"page", mk::none},
    {"type", mk::none},
};
const Init kArchive[] = {
    {"arcname", mk::none},
    {"id", mk::zero},
    {"lgrid", mk::zero},
    {"tblname", mk::none},
    {"flags", mk::zero},
    {"backpic", mk::none},
    {"icon", mk::zero},
    {"type", mk::zero},
    {"options", mk::zero},
    {"defdocname", mk::none},
    {"storageid", mk::zero},
    {"rights", mk::none},
    {"addfields", mk::list},
    {"statefields", mk::list},
    {"modified", mk::no},
    {"modified_user", mk::no},
    {"modified_addfields", mk::no},
    {"modified_statefields", mk::no},
    {"tempid", mk::none},
    {"duration", mk::none},
    {"interval", mk::none},
};
const Init kADEntry[] = {
    {"adclass", mk::none},        {"adpath", mk::none}, {"displayname", mk::none},
    {"samaccountname", mk::none}, {"mail", mk::none},   {"useraccountcontrol", mk::zero},
    {"has_user", mk::no},
};
const Init kDocClass[] = {
    {"classname", mk::none},
    {"classid", mk::none},
    {"ngrams", mk::dict},
    {"classdocs", mk::list},
};
const Init kPredictionResult[] = {
    {"classid", mk::none},
    {"page", mk::none},
    {"guid", mk::none},
};
py::object stamp_size() { return py::int_(100); }
py::object stamp_color() { return py::str("#000000"); }
const Init kGridConfig[] = {
    {"displayname", mk::none},     {"showsummary", mk::no},      {"showheader", mk::no},
    {"showgoupbybox", mk::no},     {"showindicator", mk::no},    {"usepopups", mk::no},
    {"usecolumnnames", mk::no},    {"export_addfields", mk::no}, {"export_unicode", mk::no},
    {"manualsorting", mk::no},     {"alternate_rows", mk::no},   {"multiselect", mk::no},
    {"stamp_transparent", mk::no}, {"stamp_size", stamp_size},   {"stamp_color", stamp_color},
    {"searchfield", mk::none},     {"columns", mk::list},
};
const Init kColumnConfig[] = {
    {"name", mk::none},          {"columntype", mk::zero}, {"valuetype", mk::zero},
    {"summarytype", mk::zero},   {"fieldname", mk::none},  {"readonly", mk::no},
    {"displayformat", mk::none}, {"editformat", mk::none}, {"expression", mk::none},
    {"defaultvalue", mk::none},  {"listtype", mk::zero},   {"listitems", mk::none},
    {"listaddfield", mk::zero},  {"listquery", mk::none},  {"colwidth", mk::zero},
};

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
        py::object tail =
            PyUnicode_Check(members.ptr())
                ? members
                : py::str(",").attr("join")(
                      py::module_::import("builtins")
                          .attr("map")(py::module_::import("builtins").attr("str"), members));
        return vk::pformat(py::str("VelkornGroup(%s%s)"), py::make_tuple(get(self, "name"), tail));
    });
}

void VelkornBarcode(vk::ClassBuilder& b) { table_ctor(b, kBarcode); }
void VelkornArchive(vk::ClassBuilder& b) { table_ctor(b, kArchive); }
void VelkornADEntry(vk::ClassBuilder& b) { table_ctor(b, kADEntry); }
void VelkornDocClass(vk::ClassBuilder& b) { table_ctor(b, kDocClass); }
void VelkornPredictionResult(vk::ClassBuilder& b) { table_ctor(b, kPredictionResult); }
void VelkornGridConfig(vk::ClassBuilder& b) { table_ctor(b, kGridConfig); }
void VelkornColumnConfig(vk::ClassBuilder& b) { table_ctor(b, kColumnConfig); }

}  // namespace vkdoc::ops
