// The client objects as JSON, so that test tools can show tests what the
// message parser read (the reader's values, not the wire form).
#pragma once

#include <nlohmann/json.hpp>

#include "kvq/request_xml.h"
#include "kvq/text.h"

namespace objjson {

using namespace kvq;
using nlohmann::ordered_json;

// nlohmann::json keeps its strings as UTF-8 and by default throws when it dumps text that is not
// valid UTF-8, so the UTF-16 texts of the objects are converted here before they enter a value.
inline std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The result has one of three shapes, which a test has to expect: the integer 0 for a zero date,
// the wire text for a date that decodes, and the bare number for one that does not.
inline ordered_json date_json(TDateTime t) {
    // Tested before decoding, so that a zero date shows as 0 and not as a formatted calendar day.
    if (t == 0) return 0;
    DateTimeParts p;
    // A value the decoder refuses goes out as its raw number, so a test still sees what was read
    // instead of an error or a made-up date.
    if (!TryDecodeDateTime(t, p)) return t;
    return u8(WireDateTime(t));
}

// Null becomes JSON null and a date becomes an object with the single key "date", so neither can
// be mistaken for text. The remaining kinds go out as strings, which means that the integer 5 and
// the text "5" look alike here; request_json adds the kind beside the value for that reason.
inline ordered_json variant_json(const Variant& v) {
    if (v.IsNull()) return nullptr;
    if (v.Type() == VarType::Date) return ordered_json{{"date", date_json(v.AsDouble())}};
    return u8(v.ToString(FormatSettings{}));
}

// The JSON of each client class; to_json picks by the object's class.
inline ordered_json to_json(const TkvqBaseObject& o);

// AddFields goes out as a count, so a test can check how many fields a search has but not what
// they hold.
inline ordered_json search_json(const TkvqSearch* s) {
    // nlohmann reads a braced list as an object if each entry is a two-element list starting with
    // a string; one entry of another shape would turn the whole result into an array. ordered_json
    // keeps the keys in the order written, so a new key changes the dumped text at its position.
    // The other builders rest on the same rule.
    return {{"class", "Search"},
            {"ID", s->ID},
            {"Name", u8(s->Name())},
            {"SearchString", variant_json(s->SearchString)},
            {"AddFields", s->AddFields.size()}};
}

// Serves single fields, the fields of a document and those of an archive. It leaves out the field
// rights, which field_with_rights appends for archives.
inline ordered_json addfield_json(const TkvqAddField* f) {
    ordered_json j;
    j = {{"class", "AddField"},
         {"ID", f->ID},
         {"Name", u8(f->Name())},
         {"Typ", f->Typ},
         {"Value", variant_json(f->Value)},
         {"ValueHigh", variant_json(f->ValueHigh)},
         {"OldValue", variant_json(f->OldValue)},
         {"Negate", f->Negate},
         {"DisplayName", u8(f->DisplayName)},
         {"IndexTableID", f->IndexTableID},
         {"Mode", f->Mode},
         {"Options", f->Options},
         {"Modified", f->Modified},
         {"ModifiedSearch", f->ModifiedSearch},
         {"Flags", f->Flags}};
    // Starts as an explicit array, because a default-made value is null: a field without items
    // then shows [] and not null.
    ordered_json items = ordered_json::array();
    for (const auto& i : f->Items->Items) items.push_back(u8(i));
    j["Items"] = items;
    return j;
}

// Like addfield_json, this writes no field rights; in an archive they are added afterwards by
// field_with_rights.
inline ordered_json statefield_json(const TkvqStateField* s) {
    ordered_json j;
    j = {{"class", "StateField"},
         {"ID", s->ID},
         {"Typ", s->Typ},
         {"DisplayName", u8(s->DisplayName)},
         {"Bitmask", s->Bitmask},
         {"Value", variant_json(s->Value)},
         {"Negate", s->Negate},
         {"IndexColumnID", s->IndexColumnID},
         {"AddfieldID", s->AddfieldID},
         {"Func", s->Func}};
    return j;
}

inline ordered_json history_json(const TkvqHistory* h) {
    ordered_json j;
    j = {{"class", "History"},        {"Msg", u8(h->Msg)},       {"Value1", u8(h->Value1)},
         {"Value2", u8(h->Value2)},   {"Value3", u8(h->Value3)}, {"UserName", u8(h->UserName)},
         {"Taskid", h->Taskid},       {"Gdocid", h->Gdocid},     {"Userid", h->Userid},
         {"Date", date_json(h->Date)}};
    return j;
}

// The three dates each pass through date_json, so within one workflow some may be the number 0
// while others are wire text.
inline ordered_json workflow_json(const TkvqWorkflow* w) {
    ordered_json j;
    j = {{"class", "Workflow"},
         {"Info", u8(w->Info)},
         {"Comment", u8(w->Comment)},
         {"TimID", w->TimID},
         {"TimRef", w->TimRef},
         {"Gdocid", w->Gdocid},
         {"Status", w->Status},
         {"Options", w->Options},
         {"UseridWork", w->UseridWork},
         {"UseridShed", w->UseridShed},
         {"GroupID", w->GroupID},
         {"Date", date_json(w->Date)},
         {"AlarmDate", date_json(w->AlarmDate)},
         {"ModifiedDate", date_json(w->ModifiedDate)}};
    return j;
}

// Date is compared with kEmptyDate before it reaches date_json, which knows just zero as a special
// case. The marker therefore shows as the text "empty", apart from the number 0. Wrapping that
// text in ordered_json gives both arms of the conditional the same type.
inline ordered_json dlm_json(const TkvqDLM* d) {
    ordered_json j;
    j = {{"class", "DLM"},
         {"ID", d->ID},
         {"Typ", d->Typ},
         {"Fieldid", d->Fieldid},
         {"Prio", d->Prio},
         {"Mode", d->Mode},
         {"Item", u8(d->Item)},
         {"Interval", u8(d->Interval)},
         {"Date", d->Date == kEmptyDate ? ordered_json("empty") : date_json(d->Date)}};
    return j;
}

inline ordered_json predictionresult_json(const TkvqPredictionResult* p) {
    ordered_json j;
    j = {{"class", "PredictionResult"},
         {"GUID", u8(p->GUID)},
         {"Page", p->Page},
         {"ClassID", p->ClassID}};
    return j;
}

inline ordered_json svnfield_json(const TkvqSvnField* v) {
    ordered_json j;
    j = {{"class", "SvnField"},     {"ID", v->ID},
         {"Gdocid", v->Gdocid},     {"Info", u8(v->Info)},
         {"Userid", v->Userid},     {"Version", v->Version},
         {"Revision", v->Revision}, {"Date", date_json(v->Date)}};
    return j;
}

// Writes the settings of the grid first and then one object per column. Columns and the ListItems
// of each column are dereferenced without a test, so both have to exist, though they may be empty.
inline ordered_json gridconfig_json(const TkvqGridConfig* g) {
    ordered_json j;
    j = {{"class", "GridConfig"},
         {"Displayname", u8(g->Displayname)},
         {"ShowHeader", g->ShowHeader},
         {"ShowSummary", g->ShowSummary},
         {"ShowGroupbybox", g->ShowGroupbybox},
         {"ShowIndicator", g->ShowIndicator},
         {"UsePopups", g->UsePopups},
         {"UseColumnNames", g->UseColumnNames},
         {"ExportAddfields", g->ExportAddfields},
         {"ExportUnicode", g->ExportUnicode},
         {"ManualSorting", g->ManualSorting},
         {"AlternateRows", g->AlternateRows},
         {"MultiSelect", g->MultiSelect},
         {"Stamp_Transparent", g->Stamp_Transparent},
         {"Stamp_Size", g->Stamp_Size},
         {"Stamp_Color", u8(g->Stamp_Color)},
         {"SearchField", u8(g->SearchField)}};
    ordered_json cols = ordered_json::array();
    for (const auto& c : *g->Columns) {
        ordered_json items = ordered_json::array();
        for (const auto& i : c->ListItems->Items) items.push_back(u8(i));
        // The kinds of a column are cast to int, so tests compare numbers and renumbering one of
        // those types changes the expected JSON.
        cols.push_back({{"Name", u8(c->Name)},
                        {"Fieldname", u8(c->Fieldname)},
                        {"ColumnType", int(c->ColumnType)},
                        {"ValueType", int(c->ValueType)},
                        {"SummaryType", int(c->SummaryType)},
                        {"ReadOnly", c->ReadOnly},
                        {"ListType", int(c->ListType)},
                        {"ListAddfield", c->ListAddfield},
                        {"ListItems", items},
                        {"ListQuery", u8(c->ListQuery)},
                        {"DefaultValue", u8(c->DefaultValue)},
                        {"Expression", u8(c->Expression)},
                        {"EditFormat", u8(c->EditFormat)},
                        {"DisplayFormat", u8(c->DisplayFormat)},
                        {"ColWidth", c->ColWidth}});
    }
    j["Columns"] = cols;
    return j;
}

// Links, AddFields and StateFields are written entry by entry, while annotations, workflows and
// versions appear as counts. A test that needs the contents of those three has to serialize the
// entries itself through to_json or the matching builder.
inline ordered_json document_json(const TkvqDocument* d) {
    ordered_json j;
    // Expired can show three states: the text "unassigned", JSON null, or the text of its value.
    // The unassigned state is tested here because variant_json has no branch of its own for it.
    j = {{"class", "Document"},
         {"ID", d->ID},
         {"TempID", u8(d->TempID)},
         {"ArcID", d->ArcID},
         {"Addfields_Arcid", d->Addfields_Arcid},
         {"DocName", u8(d->DocName)},
         {"DocLoc", u8(d->DocLoc)},
         {"ExtLoc", u8(d->ExtLoc)},
         {"FileName", u8(d->FileName)},
         {"FileType", u8(d->FileType)},
         {"DocTags", u8(d->DocTags)},
         {"FullTXT", u8(d->FullTXT)},
         {"UserID", d->UserID},
         {"CheckOutUserID", d->CheckOutUserID},
         {"EditmodeUserID", d->EditmodeUserID},
         {"InEditIDs", u8(d->InEditIDs)},
         {"Rights", d->Rights},
         {"SymbolicArcID", d->SymbolicArcID},
         {"TimID", d->TimID},
         {"HasPreview", d->HasPreview},
         {"DocDate", variant_json(d->DocDate)},
         {"ModifiedDate", variant_json(d->ModifiedDate)},
         {"Expired", d->Expired.IsUnassigned() ? ordered_json("unassigned")
                                                : variant_json(d->Expired)},
         {"Expired_Setby", d->Expired_Setby},
         {"Expired_Userid", d->Expired_Userid}};
    ordered_json links = ordered_json::array();
    for (const auto& l : d->DocLinkList) links.push_back(u8(l.RefName));
    j["Links"] = links;
    ordered_json fields = ordered_json::array();
    // Goes back through to_json, which is why that function is declared ahead of the builders.
    for (const auto& f : *d->AddFields) fields.push_back(to_json(*f));
    j["AddFields"] = fields;
    ordered_json states = ordered_json::array();
    for (const auto& f : *d->StateFields) states.push_back(to_json(*f));
    j["StateFields"] = states;
    // A document without an annotation list counts as 0 here, the same as one with an empty list.
    // Workflows and SvnHistory have no such test and must be present.
    j["Annotations"] = d->Annotations ? d->Annotations->size() : 0;
    j["Workflows"] = d->Workflows->size();
    j["SvnHistory"] = d->SvnHistory->size();
    return j;
}

// FileDate follows the rule of dlm_json: kEmptyDate becomes "empty", and other dates go through
// date_json. UnreadData is passed on as a list of texts, so a test can assert what the reader left
// over.
inline ordered_json request_json(const TkvqRequest* r) {
    ordered_json j;
    j = {{"class", "Request"},
         {"ReqType", u8(r->ReqType)},
         {"ID", r->ID},
         {"Gdocid", r->Gdocid},
         {"UserID", r->UserID},
         {"DataLen", r->DataLen},
         {"FileName", u8(r->FileName)},
         {"FileHash", u8(r->FileHash)},
         {"FileDate", r->FileDate == kEmptyDate ? ordered_json("empty") : date_json(r->FileDate)},
         {"Parameter", u8(r->Parameter)},
         {"DataType", u8(r->DataType)},
         {"DataString", u8(r->DataString)},
         {"Version", r->Version},
         {"Revision", r->Revision}};
    ordered_json unread = ordered_json::array();
    for (const auto& c : r->UnreadData) unread.push_back(u8(c));
    j["UnreadData"] = unread;
    ordered_json cols = ordered_json::array(), rows = ordered_json::array();
    for (const auto& c : r->SearchColumns) cols.push_back(u8(c));
    // Rows keep their order and each becomes an array of [kind, value] pairs, matched to
    // SearchColumns by position and not by name. An integer 5 gives ["int", "5"], a null gives
    // ["null", null], and types without a name of their own count as "text".
    for (const auto& row : r->SearchRows) {
        ordered_json values = ordered_json::array();
        for (const auto& v : row) {
            // the value with its kind, so that a test sees what a client gets
            const char* kind = v.IsNull()                        ? "null"
                               : v.Type() == VarType::Int64      ? "int"
                               : v.Type() == VarType::Double     ? "float"
                               : v.Type() == VarType::Date       ? "date"
                               : v.Type() == VarType::Boolean    ? "bool"
                                                                 : "text";
            values.push_back({kind, variant_json(v)});
        }
        rows.push_back(values);
    }
    j["SearchColumns"] = cols;
    j["SearchRows"] = rows;
    j["Truncated"] = r->Truncated;
    j["InEditMode"] = u8(r->InEditMode);
    return j;
}

// Each entry of WordList becomes a page number with its rectangles, and a rectangle is four bare
// numbers in the order top, left, bottom, right. Expected values in tests have to follow that
// order, as no keys name the numbers.
inline ordered_json ftxpos_json(const TkvqFtxPos* h) {
    ordered_json j;
    ordered_json pages = ordered_json::array();
    for (const auto& wp : *h->WordList) {
        ordered_json rects = ordered_json::array();
        for (const auto& c : wp->Coordinates)
            rects.push_back(ordered_json::array({c.Top, c.Left, c.Bottom, c.Right}));
        pages.push_back({{"Page", wp->Page}, {"Coordinates", rects}});
    }
    // Assigned last because the finished pages are part of the literal; this also keeps "class" as
    // the first key.
    j = {{"class", "FtxPos"}, {"Word", u8(h->Word)}, {"Color", h->Color}, {"WordList", pages}};
    return j;
}

inline ordered_json adentry_json(const TkvqADEntry* a) {
    ordered_json j;
    j = {{"class", "ADEntry"},
         {"ADClass", u8(a->ADClass)},
         {"ADPath", u8(a->ADPath)},
         {"DisplayName", u8(a->DisplayName)},
         {"SamAccountname", u8(a->SamAccountname)},
         {"HasUser", a->HasUser}};
    return j;
}

// A field's JSON with its field rights as [user, group, rights] triples.
inline ordered_json field_with_rights(ordered_json j, const TkvqBaseField& f) {
    // Stays an empty array when the field has no rights list, so a missing list and an empty one
    // look the same.
    ordered_json rights = ordered_json::array();
    if (f.FieldRights)
        for (const auto& r : *f.FieldRights) rights.push_back({r->Userid, r->Groupid, r->Rights});
    j["FieldRights"] = rights;
    return j;
}

// Handles users, groups and archives, and returns null for any other object. to_json relies on
// that null to go on with its own tests, so a branch added here must return a non-null value.
inline ordered_json catalogue_json(const TkvqBaseObject& o) {
    if (auto* u = dynamic_cast<const TkvqUser*>(&o))
        return {{"class", "User"},        {"ID", u->UserID},   {"Name", u8(u->Name())},
                {"DisplayName", u8(u->DisplayName)}, {"Email", u8(u->Email)}, {"Flags", u->Flags},
                {"Role", u->Role}};
    if (auto* g = dynamic_cast<const TkvqGroup*>(&o))
        return {{"class", "Group"},  {"ID", g->ID},       {"Name", u8(g->Name())},
                {"Flags", g->Flags}, {"Members", u8(g->Members->DelimitedText())}};
    if (auto* a = dynamic_cast<const TkvqArchive*>(&o)) {
        ordered_json j = {{"class", "Archive"}, {"ID", a->ID},       {"Name", u8(a->Name())},
                          {"Typ", a->Typ},      {"Lgrid", a->Lgrid}, {"Flags", a->Flags},
                          {"Rights", a->Rights}};
        ordered_json fields = ordered_json::array(), states = ordered_json::array();
        // Field rights are added here and not in document_json, so the same kind of field has the
        // key "FieldRights" inside an archive but not inside a document.
        for (const auto& f : a->Addfields) fields.push_back(field_with_rights(addfield_json(f.get()), *f));
        for (const auto& f : a->Statefields)
            states.push_back(field_with_rights(statefield_json(f.get()), *f));
        j["Addfields"] = fields;
        j["Statefields"] = states;
        return j;
    }
    // Empty braces make a default value, which is null, and not an empty object; an empty object
    // would end the search in to_json.
    return {};
}

// Tries the classes one after another and takes the first cast that succeeds. dynamic_cast also
// accepts derived classes, so a class that derives from a listed one has to be tested before its
// base, or it is written as the base.
inline ordered_json to_json(const TkvqBaseObject& o) {
    if (auto j = catalogue_json(o); !j.is_null()) return j;
    if (auto* s = dynamic_cast<const TkvqSearch*>(&o)) return search_json(s);
    if (auto* f = dynamic_cast<const TkvqAddField*>(&o)) return addfield_json(f);
    if (auto* s = dynamic_cast<const TkvqStateField*>(&o)) return statefield_json(s);
    if (auto* h = dynamic_cast<const TkvqHistory*>(&o)) return history_json(h);
    if (auto* w = dynamic_cast<const TkvqWorkflow*>(&o)) return workflow_json(w);
    if (auto* d = dynamic_cast<const TkvqDLM*>(&o)) return dlm_json(d);
    if (auto* p = dynamic_cast<const TkvqPredictionResult*>(&o)) return predictionresult_json(p);
    if (auto* v = dynamic_cast<const TkvqSvnField*>(&o)) return svnfield_json(v);
    if (auto* g = dynamic_cast<const TkvqGridConfig*>(&o)) return gridconfig_json(g);
    if (auto* d = dynamic_cast<const TkvqDocument*>(&o)) return document_json(d);
    if (auto* r = dynamic_cast<const TkvqRequest*>(&o)) return request_json(r);
    if (auto* h = dynamic_cast<const TkvqFtxPos*>(&o)) return ftxpos_json(h);
    if (auto* a = dynamic_cast<const TkvqADEntry*>(&o)) return adentry_json(a);
    // An object of a class not listed above still gives a valid result, so a test sees "other"
    // where a builder is needed.
    return {{"class", "other"}};
}

}  // namespace objjson
