// Directory, classification and auxiliary records: plain attribute tables,
// with a text form for users and groups.
#include "ops_common.h"
#include "vk/module.h"

namespace vkdoc::ops {

namespace {

// The rows come from a list macro that applies VK_ATTR_ROW to its entries, so attributes of this
// record are added or changed in that macro, not here.
const Attr kDLM[] = {VK_DLM_ATTRS(VK_ATTR_ROW)};
const Attr kCommentary[] = {
    {"id", Def::None},     {"gdocid", Def::None},  {"userid", Def::None},
    {"tstamp", Def::None}, {"comment", Def::None}, {"modified", Def::False},
};
const Attr kUser[] = {VK_USER_ATTRS(VK_ATTR_ROW)};
const Attr kGroup[] = {VK_GROUP_ATTRS(VK_ATTR_ROW)};

const Attr kBarcode[] = {
    {"barcode", Def::None},       {"keybarcode", Def::False},  {"filebarcode", Def::False},
    {"stackbarcode", Def::False}, {"dropbarcode", Def::False}, {"page", Def::None},
    {"type", Def::None},
};
const Attr kArchive[] = {VK_ARCHIVE_ATTRS(VK_ATTR_ROW)};
const Attr kADEntry[] = {VK_AD_ENTRY_ATTRS(VK_ATTR_ROW)};
const Attr kDocClass[] = {
    {"classname", Def::None},
    {"classid", Def::None},
    {"ngrams", Def::Dict},
    {"classdocs", Def::List},
};
const Attr kPredictionResult[] = {
    {"classid", Def::None},
    {"page", Def::None},
    {"guid", Def::None},
};
// A default can also be a function of its own, as for the stamp size and colour. The table then
// holds a function address, and the Python object is created when that function runs, not while
// the static tables are set up.
py::object stamp_size() { return py::int_(100); }
py::object stamp_color() { return py::str("#000000"); }
// The first column is the attribute name as Python code sees it, spelling included. Renaming a row
// such as showgoupbybox takes the attribute away from code that reads it under that name.
const Attr kGridConfig[] = {
    {"displayname", Def::None},
    {"showsummary", Def::False},
    {"showheader", Def::False},
    {"showgoupbybox", Def::False},
    {"showindicator", Def::False},
    {"usepopups", Def::False},
    {"usecolumnnames", Def::False},
    {"export_addfields", Def::False},
    {"export_unicode", Def::False},
    {"manualsorting", Def::False},
    {"alternate_rows", Def::False},
    {"multiselect", Def::False},
    {"stamp_transparent", Def::False},
    {"stamp_size", stamp_size},
    {"stamp_color", stamp_color},
    {"searchfield", Def::None},
    {"columns", Def::List},
};
const Attr kColumnConfig[] = {
    {"name", Def::None},          {"columntype", Def::Zero}, {"valuetype", Def::Zero},
    {"summarytype", Def::Zero},   {"fieldname", Def::None},  {"readonly", Def::False},
    {"displayformat", Def::None}, {"editformat", Def::None}, {"expression", Def::None},
    {"defaultvalue", Def::None},  {"listtype", Def::Zero},   {"listitems", Def::None},
    {"listaddfield", Def::Zero},  {"listquery", Def::None},  {"colwidth", Def::Zero},
};

}  // namespace

void VelkornDLM(vk::ClassBuilder& b) { table_ctor(b, kDLM); }
void VelkornCommentary(vk::ClassBuilder& b) { table_ctor(b, kCommentary); }

void VelkornUser(vk::ClassBuilder& b) {
    table_ctor(b, kUser);
    // Goes through Python's str.format, so neither value has to be text: id 7 and name "abc" give
    // "VelkornUser([7] abc)", and an id still at None shows as "None".
    b.def("__str__", [](py::object self) {
        return py::str("VelkornUser([{}] {})").format(get(self, "id"), get(self, "name"));
    });
}

void VelkornGroup(vk::ClassBuilder& b) {
    table_ctor(b, kGroup);
    b.def("__str__", [](py::object self) {
        py::object members = get(self, "members");
        // Members may be text or an iterable. Text is tested for first because a string is itself
        // iterable and would otherwise be split into letters, "ab" becoming "a,b". The items of an
        // iterable pass through the built-in str before the join, since join accepts text only:
        // the list [1, 2] becomes "1,2".
        py::object tail =
            PyUnicode_Check(members.ptr())
                ? members
                : py::str(",").attr("join")(
                      vk::imported("builtins")
                          .attr("map")(vk::imported("builtins").attr("str"), members));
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
