// Request and answer type names, archive- and field-right bits, roles, and the
// field, flag and option vocabularies of the administration data.
#include "doc.h"

#include <string_view>
#include <utility>

#include "vk/reqtypes.h"

namespace vkdoc {

namespace {

// The answer types of REQTYPELIST; its request
// types come from the table of vk/reqtypes.h.
const char* const kAnswerTypes[] = {
    // answers
    "respSendReady",
    "respSendError",
    "respSendComplete",
    "respAuth",
    "respAuthError",
    "respDoc",
    "respOK",
    "respError",
    "respNotAvailable",
    "respDocError",
    "respMySQLError",
    "respIevCheck",
    "respMoveError",
    "respGetHoliday",
    "respIsLatest",
    "respArchives",
    "respUsers",
    "respGroups",
    "respAddfields",
    "respImg",
    "respImgError",
    "respSendFile",
    "respTif",
    "respTifError",
    "respSearch",
    "respEditDenied",
    "respSaveDenied",
    "respSaveError",
    "respCancelDenied",
    "respAccess",
    "respDenied",
    "respHistory",
    "respShareLayerDenied",
    "respPending",
    "respResetDLMError",
    "respFtxPos",
    "respFtxPosError",
    "respSaveAdmin",
    "respSaveAdminError",
    "respLastModified",
    "respGetBookmarks",
    "respOcrXml",
    "respLoadAccountingData",
    "respGetClasses",
    "respAddClassDoc",
    "respClassify",
    "respRemoveClassDoc",
    "respAddNamingRule",
    "respAutoname",
    "respCreateNamingRule",
    "respDocOcrError",
    "respImgOcrError",
    "respOcr",
    "respDuplicateError",
    "respNoUpdateConfiguration",
    "respAccessable",
    "respSqlMapper",
    "respGetCheckouts",
};
// The first of the names that are neither requests nor answers; the jobs
// only the server queues (internal rows) follow it.
const char* const kOtherTypes[] = {"shutdownServer"};

// One right seen three ways: the name of the module constant, its value in a mask, and the label
// its RESOLVE_ table gives for that value. The constants and the labels are both bound from the
// same rows, so a right added here turns up in both.
struct Bit {
    const char* constant;
    long value;
    const char* text;
};

// Each value is a single bit, running from 1 << 0 to 1 << 21 without a gap, so rights combine by
// OR. The row order is also the order of RESOLVE_ARCRIGHTS. A label need not follow its constant:
// RIGHT_WORKFLOWBREAK resolves to "wfbreak".
const Bit kArcRights[] = {
    {"RIGHT_LIST", 1, "list"},
    {"RIGHT_READ", 2, "read"},
    {"RIGHT_MODIFY", 4, "modify"},
    {"RIGHT_WRITE", 8, "write"},
    {"RIGHT_MAIL", 16, "mail"},
    {"RIGHT_PRINT", 32, "print"},
    {"RIGHT_LINK", 64, "link"},
    {"RIGHT_IMPORT", 128, "import"},
    {"RIGHT_HISTORY", 256, "history"},
    {"RIGHT_MOVE", 512, "move"},
    {"RIGHT_AWRITE", 1024, "awrite"},
    {"RIGHT_AREAD", 2048, "aread"},
    {"RIGHT_AMODIFY", 4096, "amodify"},
    {"RIGHT_APWRITE", 8192, "apwrite"},
    {"RIGHT_APREAD", 16384, "apread"},
    {"RIGHT_WORKFLOWBREAK", 32768, "wfbreak"},
    {"RIGHT_LOGREAD", 65536, "logread"},
    {"RIGHT_ADMIN", 131072, "admin"},
    {"RIGHT_DELETE", 262144, "delete"},
    {"RIGHT_EXPORT", 524288, "export"},
    {"RIGHT_REVSAVE", 1048576, "revsave"},
    {"RIGHT_APMODIFY", 2097152, "apmodify"},
};

// These bits have a numbering of their own and are no subset of kArcRights: 2 means write here but
// read there. A mask has to be resolved with the table of its own kind.
const Bit kFieldRights[] = {
    {"RIGHT_FIELD_READ", 1, "read"},
    {"RIGHT_FIELD_WRITE", 2, "write"},
    {"RIGHT_FIELD_MODIFY", 4, "modify"},
};

py::object ordered_dict() { return module_attr("OrderedDict")(); }

// Reads a constant back from the module, so it has to be bound before the call. An absent name
// raises AttributeError, and a value that does not convert to long fails the cast.
long mod_long(py::module_& m, const char* name) { return m.attr(name).cast<long>(); }

// Returns the finished dict and leaves the binding to the caller, unlike bind_filled. Rows keep
// their written order; a key given twice would keep its first place and take the last value.
template <typename K, typename V>
py::dict dict_of(std::initializer_list<std::pair<K, V>> rows) {
    py::dict d;
    for (const auto& [k, v] : rows) d[py::cast(k)] = py::cast(v);
    return d;
}

// Binds an empty dict first, then fills it row by row.
template <typename V>
void bind_filled(py::module_& m, const char* name, std::initializer_list<std::pair<long, V>> rows) {
    py::dict d;
    // The module and d refer to one dict object, so the rows stored below show under the bound
    // name without a second assignment. If a conversion throws midway, the module keeps the rows
    // stored so far.
    m.attr(name) = d;
    for (const auto& [k, v] : rows) d[py::int_(k)] = py::cast(v);
}

}  // namespace

void init_reqtypes(py::module_& m) {
    namespace rt = vk::reqtypes;
    py::list l;
    // The length goes along because a string_view need not end in a null byte. The plain C strings
    // of the two arrays above convert to string_view on the call.
    auto add = [&l](std::string_view n) { l.append(py::str(n.data(), n.size())); };
    // Takes the table in its own order but leaves out the internal rows; the last loop picks up
    // exactly those, so each row enters the list once. A new kind other than internal would land
    // in this first stretch.
    for (const rt::RequestType& t : rt::kTable)
        if (t.kind != rt::Kind::internal) add(t.name);
    for (const char* n : kAnswerTypes) add(n);
    for (const char* n : kOtherTypes) add(n);
    for (const rt::RequestType& t : rt::kTable)
        if (t.kind == rt::Kind::internal) add(t.name);
    m.attr("REQTYPELIST") = l;
}

// Has to run before init_roles, which looks these constants up in the module by name.
void init_arc_right_bits(py::module_& m) {
    for (const auto& b : kArcRights) m.attr(b.constant) = py::int_(b.value);
    py::object table = ordered_dict();
    // Bound while still empty; the loop below fills the same object, so the module sees each label
    // as it is stored.
    m.attr("RESOLVE_ARCRIGHTS") = table;
    for (const auto& b : kArcRights) table[py::int_(b.value)] = py::str(b.text);
}

// Kept apart from the archive rights because the numbers overlap: key 2 gives "write" here and
// "read" in RESOLVE_ARCRIGHTS. No role draws on these constants.
void init_field_right_bits(py::module_& m) {
    for (const auto& b : kFieldRights) m.attr(b.constant) = py::int_(b.value);
    py::object table = ordered_dict();
    m.attr("RESOLVE_FIELDRIGHTS") = table;
    for (const auto& b : kFieldRights) table[py::int_(b.value)] = py::str(b.text);
}

void init_roles(py::module_& m) {
    // Each role builds on the value the role before it holds in the module.
    auto role = [&](const char* name, std::initializer_list<const char*> parts) {
        long v = 0;
        // Parts are looked up by name, so rights and earlier roles mix freely in one list. OR
        // makes a bit that is named twice harmless, where a sum would carry into the next bit.
        for (const char* p : parts) v |= mod_long(m, p);
        m.attr(name) = py::int_(v);
    };
    // RIGHT_LIST 1, RIGHT_READ 2 and RIGHT_AREAD 2048 give 2051. ROLE_IMPORT then adds 4, 128, 64
    // and 1024 to reach 3271. The calls must stay in this order, since each later one reads the
    // role before it.
    role("ROLE_SEARCH", {"RIGHT_LIST", "RIGHT_READ", "RIGHT_AREAD"});
    role("ROLE_IMPORT",
         {"ROLE_SEARCH", "RIGHT_MODIFY", "RIGHT_IMPORT", "RIGHT_LINK", "RIGHT_AWRITE"});
    role("ROLE_STANDARD", {"ROLE_IMPORT", "RIGHT_WRITE", "RIGHT_MAIL", "RIGHT_PRINT",
                           "RIGHT_HISTORY", "RIGHT_APWRITE", "RIGHT_APREAD"});
    role("ROLE_POWER", {"ROLE_STANDARD", "RIGHT_MOVE", "RIGHT_REVSAVE", "RIGHT_WORKFLOWBREAK",
                        "RIGHT_DELETE", "RIGHT_EXPORT"});
    // Not the full mask: RIGHT_LOGREAD and RIGHT_APMODIFY are in none of the role lists.
    role("ROLE_ADMIN", {"ROLE_POWER", "RIGHT_ADMIN", "RIGHT_AMODIFY"});
    py::dict names;
    const std::pair<const char*, const char*> rows[] = {{"ROLE_SEARCH", "Recherche"},
                                                        {"ROLE_IMPORT", "Importer"},
                                                        {"ROLE_STANDARD", "Standard"},
                                                        {"ROLE_POWER", "Erweitert"},
                                                        {"ROLE_ADMIN", "Admin"}};
    // Keyed by the value of the role, not its name, so 2051 gives "Recherche". That needs five
    // different values, which holds because each role adds bits the one before it lacks. Only an
    // exact match resolves; a mask with one more right has no entry.
    for (const auto& [c, t] : rows) names[m.attr(c)] = py::str(t);
    m.attr("RESOLVE_ROLE") = names;
}

void init_vocabularies(py::module_& m) {
    using R = std::pair<long, const char*>;
    // The keys skip 9 and 10. FIELD_SIZES and FIELD_TYPES below use the same set of keys, so a new
    // field type needs a row in all three.
    m.attr("RESOLVE_FIELDTYPE") = dict_of<long, const char*>(
        {R{0, "Universal"}, R{1, "Datum"}, R{2, "Auswahl"}, R{3, "Mehrfachauswahl"}, R{4, "Hidden"},
         R{5, "Interval"}, R{6, "Ganzzahl"}, R{7, "Fließkomma"}, R{8, "Währung"},
         R{11, "Document Lifecycle"}, R{12, "DLM Datum"}, R{13, "Grid Feld"},
         R{14, "Grid Spalte"}});
    m.attr("RESOLVE_SEARCHMODE") = dict_of<long, const char*>(
        {R{0, "Exakt"}, R{1, "Wortende"}, R{2, "Wortanfang"}, R{3, "Wortbestandteil"}});
    m.attr("RESOLVE_FUNCTION") = dict_of<long, const char*>(
        {R{1, "Uhrzeit"}, R{2, "Datum"}, R{3, "Zeitstempel"}, R{4, "Benutzer"},
         R{5, "Benutzer + Zeitstempel"}, R{6, "Document Lifecycle"}});
    // The keys are single bits, so a combined value such as 5 has no row of its own and must be
    // split into 1 and 4 before the lookup.
    m.attr("RESOLVE_ARC_OPTIONS") = dict_of<long, const char*>(
        {R{1, "Titelpflicht"}, R{2, "Titel wie Archivbezeichnung"}, R{4, "Plugin aktiv"}});

    const std::pair<const char*, long> flags[] = {
        {"FLAG_ENABLED", 1}, {"FLAG_DELETED", 2},   {"FLAG_FROM_AD", 4},
        {"FLAG_ADMIN", 8},   {"FLAG_SUPERIOR", 16}, {"FLAG_MUST_CHANGE_PASSWORD", 32}};
    for (const auto& [n, v] : flags) m.attr(n) = py::int_(v);

    // The labels for the FLAG_ constants above, with the same values. The group and field tables
    // below agree on 1 and 2, but 4 is "from_ad" for groups and "dlm" for fields, so the table has
    // to fit the kind of object.
    bind_filled<const char*>(m, "FLAGS",
                             {{1, "enabled"},
                              {2, "deleted"},
                              {4, "from_ad"},
                              {8, "admin"},
                              {16, "superior"},
                              {32, "must_change_pass"}});
    bind_filled<const char*>(m, "FLAGS_GROUP", {{1, "enabled"}, {2, "deleted"}, {4, "from_ad"}});
    bind_filled<const char*>(m, "FLAGS_FIELD", {{1, "enabled"}, {2, "deleted"}, {4, "dlm"}});
    // Row 0 stands for no option set. A bit test never finds it, so it takes a direct lookup of
    // the whole value.
    bind_filled<const char*>(
        m, "FIELD_OPTIONS",
        {{0, "leer"}, {1, "Pflicht"}, {2, "Verknüpfung"}, {4, "Dateiname"}, {8, "Strict"}});
    m.attr("FIELD_SIZES") = dict_of<long, long>({{0, 1022},
                                                 {1, 8},
                                                 {2, 1022},
                                                 {3, 4098},
                                                 {4, 1022},
                                                 {5, 38},
                                                 {6, 8},
                                                 {7, 8},
                                                 {8, 8},
                                                 {11, 1022},
                                                 {12, 8},
                                                 {13, 8},
                                                 {14, 16386}});
    // Types with the same column declaration also have the same entry in FIELD_SIZES: VARCHAR(255)
    // goes with 1022, DateTime and BIGINT with 8.
    m.attr("FIELD_TYPES") = dict_of<long, const char*>(
        {R{0, "VARCHAR(255)"}, R{1, "DateTime"}, R{2, "VARCHAR(255)"}, R{3, "VARCHAR(1024)"},
         R{4, "VARCHAR(255)"}, R{5, "VARCHAR(12)"}, R{6, "BIGINT"}, R{7, "DOUBLE"},
         R{8, "DECIMAL(15, 2)"}, R{11, "VARCHAR(255)"}, R{12, "DateTime"}, R{13, "BIGINT"},
         R{14, "VARCHAR(4096)"}});
    // Bits again, with a row for 0 and none for 16 or 32, so code that splits a value must cope
    // with a bit that has no label.
    bind_filled<const char*>(m, "RESUB_OPTIONS",
                             {{0, "Einer für Alle"},
                              {1, "Jeder einzeln"},
                              {2, "Nach Erledigung zurück"},
                              {4, "Erinnerungsmail senden"},
                              {8, "deprecated"},
                              {64, "Benachrichtigung versenden"},
                              {128, "Wiedervorlage in Rückfrage"},
                              {256, "Abonnement"}});
    using S = std::pair<const char*, const char*>;
    // The one table of this function with text for keys; a lookup by number finds nothing.
    m.attr("DLM_INTERVALS") = dict_of<const char*, const char*>(
        {S{"", "unkonfiguriert"}, S{"d", "Tag(e)"}, S{"w", "Woche(n)"}, S{"m", "Monat(e)"},
         S{"y", "Jahr(e)"}, S{"c", "Nie (leeren)"}});
}

}  // namespace vkdoc
