// Elements of the grid configuration and of the administration objects:
// the grid and column writers with their lenient reader, the user, group,
// archive, rights and field-right writers, and the directory-entry reader.
#include "kvq/guid.h"
#include "kvq/text.h"
#include "kvq/xml_parser.h"

namespace kvq {

namespace {

void add_text(XmlNode& e, std::u16string_view name, std::u16string_view typ,
              const std::u16string& text) {
    AddValue(e, name, typ, text);
}

// Takes int64_t so that ids, 32-bit numbers and the ordinals of the column enumerations all go
// through one function.
void add_int(XmlNode& e, std::u16string_view name, std::u16string_view typ, int64_t v) {
    AddValue(e, name, typ, IntToStr(v));
}

// Writes the element only for true. For these flags a missing element stands for false, unlike
// those written by add_flag().
void add_true(XmlNode& e, std::u16string_view name, bool v) {
    if (v) AddValue(e, name, u"bool", u"True");
}

// Flags of the grid configuration are written both ways: a flag left out reads back as the reader's
// default, which is "on" for some of them.
void add_flag(XmlNode& e, std::u16string_view name, bool v) {
    AddValue(e, name, u"bool", v ? u"True" : u"False");
}

// A null GUID is left out, so the element appears only for an object that carries a temporary id.
void add_tempid(XmlNode& e, const std::u16string& guid) {
    if (!IsNullGuid(guid)) AddValue(e, u"tempid", u"str", guid);
}

}  // namespace

// ---------------------------------------------------- grid configuration

void WriteGridConfigNode(XmlDocument& Doc, XmlNode* Node, const TkvqGridConfig& c, bool InPlace) {
    // Node and InPlace go straight to PlaceElement, which supplies the element to fill. Nothing is
    // caught in this writer or in the column writer, so an exception reaches the caller, unlike in
    // the user, group, rights and archive writers further down.
    XmlNode& e = PlaceElement(Doc, Node, u"VelkornGridConfig", InPlace);
    add_text(e, u"displayname", u"str", c.Displayname);
    add_flag(e, u"showsummary", c.ShowSummary);
    add_flag(e, u"showheader", c.ShowHeader);
    // ReadGridConfig looks for exactly this spelling of the tag. Both sides have to keep it, or
    // the setting falls back to its default when it is read.
    add_flag(e, u"showgoupbybox", c.ShowGroupbybox);
    add_flag(e, u"showindicator", c.ShowIndicator);
    add_flag(e, u"usepopups", c.UsePopups);
    add_flag(e, u"usecolumnnames", c.UseColumnNames);
    add_flag(e, u"export_addfields", c.ExportAddfields);
    add_flag(e, u"export_unicode", c.ExportUnicode);
    add_flag(e, u"manualsorting", c.ManualSorting);
    add_flag(e, u"multiselect", c.MultiSelect);
    add_flag(e, u"stamp_transparent", c.Stamp_Transparent);
    add_text(e, u"stamp_color", u"str", c.Stamp_Color);
    add_int(e, u"stamp_size", u"int", c.Stamp_Size);
    add_text(e, u"searchfield", u"str", c.SearchField);
    // Without columns the list element is left out altogether, and the reader then keeps the
    // column list of a freshly made configuration.
    if (c.Columns && !c.Columns->empty()) {
        XmlNode& cols = AddValue(e, u"columns", u"list");
        for (const auto& col : *c.Columns) {
            XmlNode& item = cols.AddElement(u"item");
            // The item is created and given its class here, then handed to the column writer with
            // InPlace set so that the column's members go into this item.
            item.SetAttribute(u"typ", u"VelkornColumnConfig");
            WriteColumnConfigNode(Doc, &item, *col, true);
        }
    }
}

void WriteColumnConfigNode(XmlDocument& Doc, XmlNode* Node, const TkvqColumnConfig& c,
                           bool InPlace) {
    // The tags written below have to match the names compared in read_column(), which lowercases
    // the tag before it compares. A tag known to only one side is lost without an error, because
    // the reader passes over names it does not know.
    XmlNode& e = PlaceElement(Doc, Node, u"VelkornColumnConfig", InPlace);
    add_text(e, u"name", u"str", c.Name);
    add_text(e, u"fieldname", u"str", c.Fieldname);
    add_int(e, u"columntype", u"int", c.ColumnType);
    add_int(e, u"valuetype", u"int", c.ValueType);
    add_int(e, u"summarytype", u"int", c.SummaryType);
    add_flag(e, u"readonly", c.ReadOnly);
    add_int(e, u"listtype", u"int", c.ListType);
    // -1 (unset) travels as it is, so that it does not come back as 0
    add_int(e, u"listaddfield", u"int", c.ListAddfield);
    // The whole list travels as one text, which the reader splits again with SetDelimitedText().
    // Both sides must use the same delimiter rules. An absent or empty list writes nothing.
    if (c.ListItems && c.ListItems->Count() > 0)
        add_text(e, u"listitems", u"str", c.ListItems->DelimitedText());
    add_text(e, u"defaultvalue", u"str", c.DefaultValue);
    add_text(e, u"expression", u"str", c.Expression);
    add_text(e, u"editformat", u"str", c.EditFormat);
    add_text(e, u"displayformat", u"str", c.DisplayFormat);
    add_int(e, u"colwidth", u"int", c.ColWidth);
}

namespace {

// Only the word "true" counts, in any mix of ASCII case. Everything else, including "1" and an
// empty text, reads as false.
bool flag_of(const std::u16string& v) { return AsciiLower(v) == u"true"; }

// Fills a column; XmlError for a number that does not read or a child
// that holds elements.
void read_column(const XmlNode& node, TkvqColumnConfig& c) {
    // Children may come in any order, and a repeated one overwrites the earlier value. A name
    // without a branch below is ignored, so additional members do not make the column unreadable.
    for (const XmlNode* ch : node.Elements()) {
        const auto v = ch->Value();
        // A child without a value leaves the member at the default its constructor gave it.
        if (!v) continue;
        const std::u16string n = ch->LowerName();
        if (n == u"name")
            c.Name = *v;
        else if (n == u"fieldname")
            c.Fieldname = *v;
        else if (n == u"displayformat")
            c.DisplayFormat = *v;
        else if (n == u"editformat")
            c.EditFormat = *v;
        else if (n == u"expression")
            c.Expression = *v;
        else if (n == u"defaultvalue")
            c.DefaultValue = *v;
        // Ordinals are kept as read, also outside their enumeration.
        else if (n == u"columntype")
            c.ColumnType = static_cast<TkvqColumnType>(ReadInt32(*v));
        else if (n == u"valuetype")
            c.ValueType = static_cast<TkvqValueType>(ReadInt32(*v));
        else if (n == u"summarytype")
            c.SummaryType = static_cast<TkvqSummaryKind>(ReadInt32(*v));
        else if (n == u"listtype")
            c.ListType = static_cast<TkvqListType>(ReadInt32(*v));
        else if (n == u"readonly")
            c.ReadOnly = flag_of(*v);
        else if (n == u"listaddfield")
            c.ListAddfield = ReadInt32(*v);
        else if (n == u"colwidth")
            c.ColWidth = ReadInt32(*v);
        else if (n == u"listitems")
            c.ListItems->SetDelimitedText(*v);
    }
}

}  // namespace

// Gives a complete column or none: when read_column() throws, the half-filled object is destroyed
// on the way out and the caller gets nullptr.
std::unique_ptr<TkvqColumnConfig> ReadColumnConfig(const XmlNode& Node) {
    try {
        auto c = std::make_unique<TkvqColumnConfig>();
        read_column(Node, *c);
        return c;
    } catch (...) {
        return nullptr;
    }
}

// Builds the configuration in a local object and hands it over only when every part has read. A
// bad number in stamp_size, for instance, costs the whole grid and not just that member. The tag
// and class of Node itself are not checked.
std::unique_ptr<TkvqGridConfig> ReadGridConfig(const XmlNode& Node) {
    try {
        auto g = std::make_unique<TkvqGridConfig>();
        for (const XmlNode* ch : Node.Elements()) {
            const std::u16string n = ch->LowerName();
            // Has to come before the call to Value(), because this child holds elements and not a
            // single text.
            if (n == u"columns") {
                // A column that does not read fails the whole configuration:
                // a grid never silently lacks a configured column.
                for (const XmlNode* item : ch->Elements()) {
                    // Every child element becomes a column, whatever its tag or typ. It is
                    // appended after it has been read, so document order is column order.
                    auto col = std::make_unique<TkvqColumnConfig>();
                    read_column(*item, *col);
                    g->Columns->push_back(std::move(col));
                }
                continue;
            }
            const auto v = ch->Value();
            // A setting without a value keeps the default of a new TkvqGridConfig, just like one
            // that is absent. That is why the writer spells out both states of each flag.
            if (!v) continue;
            if (n == u"displayname")
                g->Displayname = *v;
            else if (n == u"showsummary")
                g->ShowSummary = flag_of(*v);
            else if (n == u"showheader")
                g->ShowHeader = flag_of(*v);
            else if (n == u"showgoupbybox")
                g->ShowGroupbybox = flag_of(*v);
            else if (n == u"showindicator")
                g->ShowIndicator = flag_of(*v);
            else if (n == u"usepopups")
                g->UsePopups = flag_of(*v);
            else if (n == u"usecolumnnames")
                g->UseColumnNames = flag_of(*v);
            else if (n == u"export_addfields")
                g->ExportAddfields = flag_of(*v);
            else if (n == u"export_unicode")
                g->ExportUnicode = flag_of(*v);
            else if (n == u"manualsorting")
                g->ManualSorting = flag_of(*v);
            else if (n == u"multiselect")
                g->MultiSelect = flag_of(*v);
            else if (n == u"stamp_transparent")
                g->Stamp_Transparent = flag_of(*v);
            else if (n == u"stamp_size")
                g->Stamp_Size = ReadInt32(*v);
            else if (n == u"stamp_color")
                g->Stamp_Color = *v;
            else if (n == u"searchfield")
                g->SearchField = *v;
        }
        return g;
    } catch (...) {
        return nullptr;
    }
}

// Puts parsing in front of ReadGridConfig. Text that does not parse, a document without a root and
// a configuration that does not read all end in nullptr, so the caller cannot tell them apart.
std::unique_ptr<TkvqGridConfig> ReadGridConfigText(std::u16string_view Text) {
    try {
        auto doc = ParseXml(Text);
        if (!doc->Root) return nullptr;
        return ReadGridConfig(*doc->Root);
    } catch (...) {
        return nullptr;
    }
}

// ------------------------------------------- directory and archive elements

void WriteUserNode(XmlDocument& Doc, XmlNode* Node, const TkvqUser& u, bool InPlace) {
    // An exception ends the writing without a report, here and in the other writers of this
    // section. Children added before it stay in the node.
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornUser", InPlace);
        add_text(e, u"name", u"unicode", u.Name());
        // ReadUserNode has no branch for the password or for "modified", so these two go out but
        // are not read back.
        add_text(e, u"password", u"unicode", u.Password);
        add_text(e, u"displayname", u"unicode", u.DisplayName);
        add_text(e, u"email", u"unicode", u.Email);
        add_true(e, u"modified", u.Modified);
        // Numbers that are 0 are left out, so a missing element and 0 mean the same here. UserID
        // is the member written as "id", and the reader puts that value into both ID and UserID.
        if (u.UserID != 0) add_int(e, u"id", u"int", u.UserID);
        if (u.SrcUserID != 0) add_int(e, u"src_userid", u"int", u.SrcUserID);
        if (u.Rights != 0) add_int(e, u"rights", u"int", u.Rights);
        if (u.Role != 0) add_int(e, u"role", u"long", u.Role);
        if (u.Flags != 0) add_int(e, u"flags", u"int", u.Flags);
        // The list may be absent, so the pointer is tested before Count(). The ids go out as one
        // delimited text, a form that read_id_list() accepts next to a real list.
        if (u.Employees && u.Employees->Count() > 0)
            add_text(e, u"employees", u"str", u.Employees->DelimitedText());
        add_tempid(e, u.TempID);
    } catch (...) {
    }
}

void WriteGroupNode(XmlDocument& Doc, XmlNode* Node, const TkvqGroup& g, bool InPlace) {
    try {
        // Follows the user writer: zero numbers and empty member lists are left out. The name is
        // written even when it is empty.
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornGroup", InPlace);
        add_text(e, u"name", u"unicode", g.Name());
        add_true(e, u"modified", g.Modified);
        if (g.ID != 0) add_int(e, u"id", u"int", g.ID);
        if (g.Role != 0) add_int(e, u"role", u"long", g.Role);
        if (g.Flags != 0) add_int(e, u"flags", u"int", g.Flags);
        if (g.Members && g.Members->Count() > 0)
            add_text(e, u"members", u"str", g.Members->DelimitedText());
        // Path and mail address are written only when filled, whereas the user writer sends an
        // empty email as well.
        if (!g.ADPath.empty()) add_text(e, u"adpath", u"unicode", g.ADPath);
        if (!g.Email.empty()) add_text(e, u"email", u"unicode", g.Email);
        add_tempid(e, g.TempID);
    } catch (...) {
    }
}

void WriteRightsNode(XmlDocument& Doc, XmlNode* Node, const TkvqRights& r, bool InPlace) {
    try {
        // The tags carry the class name as a prefix. ReadArchiveNode looks for
        // "_velkornrights__rights", the lowercased form of the rights tag below, so the two have
        // to change together.
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornRights", InPlace);
        // The archive id is written whatever its value. The temporary id goes along with it when
        // it is not null and does not replace it.
        add_int(e, u"_VelkornRights__arcid", u"long", r.ArcID);
        if (!IsNullGuid(r.ArcTempID))
            add_text(e, u"_VelkornRights__arctempid", u"str", r.ArcTempID);
        add_int(e, u"_VelkornRights__rights", u"int", r.Rights);
        // A negative id means "not set" and is left out, while 0 is written. This differs from the
        // user and group writers, where 0 is the value that is left out.
        if (r.Userid >= 0) add_int(e, u"_VelkornRights__userid", u"long", r.Userid);
        if (r.Groupid >= 0) add_int(e, u"_VelkornRights__groupid", u"long", r.Groupid);
        // Both states of the two flags are written, through WireBool(), where the user and archive
        // writers mention only a true one.
        AddValue(e, u"modified", u"bool", WireBool(r.Modified));
        AddValue(e, u"deleted", u"bool", WireBool(r.Deleted));
    } catch (...) {
    }
}

void WriteFieldRightNode(XmlDocument& Doc, XmlNode* Node, const TkvqFieldRight& r, bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornFieldRight", InPlace);
        // Here the archive id is optional too, unlike in WriteRightsNode. Each of the ids, and the
        // field position, appears only from 0 upwards; the rights value is the one number written
        // in every case.
        if (r.ArcID >= 0) add_int(e, u"_VelkornFieldRight__arcid", u"long", r.ArcID);
        add_int(e, u"_VelkornFieldRight__rights", u"int", r.Rights);
        if (r.FieldID >= 0) add_int(e, u"_VelkornFieldRight__fieldid", u"long", r.FieldID);
        if (r.Fieldpos >= 0) add_int(e, u"_VelkornFieldRight__fieldpos", u"long", r.Fieldpos);
        if (r.Userid >= 0) add_int(e, u"_VelkornFieldRight__userid", u"long", r.Userid);
        if (r.Groupid >= 0) add_int(e, u"_VelkornFieldRight__groupid", u"long", r.Groupid);
        AddValue(e, u"modified", u"bool", WireBool(r.Modified));
        AddValue(e, u"deleted", u"bool", WireBool(r.Deleted));
    } catch (...) {
    }
}

namespace {

// Null entries in the list are passed over, so callers may hand in lists with gaps.
bool any_modified(const OwnedList<TkvqFieldRight>& list) {
    for (const auto& r : list)
        if (r && r->Modified) return true;
    return false;
}

// "addfields" / "statefields": one item per field with a changed right,
// holding only the changed rights.
void write_field_rights(XmlDocument& Doc, XmlNode& e, std::u16string_view name,
                        std::u16string_view itemTyp,
                        const std::vector<TkvqFieldRightList>& fields) {
    // Looks through all fields before anything is created, because an unchanged archive must not
    // get an empty list element.
    bool any = false;
    for (const auto& f : fields) any = any || any_modified(f.Rights);
    if (!any) return;
    XmlNode& list = AddValue(e, name, u"list");
    for (const auto& f : fields) {
        if (!any_modified(f.Rights)) continue;
        XmlNode& item = list.AddElement(u"item");
        item.SetAttribute(u"typ", std::u16string(itemTyp));
        AddValue(item, u"id", u"long", f.FieldID);
        // The result nests as item, rights, _rights, item: the outer item is the field with its
        // id, and each inner item is one changed right. With three fields of which one has two
        // changed rights, the list holds one item with two inner items.
        XmlNode& rights = AddValue(item, u"rights", u"VelkornFieldRights");
        XmlNode& inner = AddValue(rights, u"_rights", u"list");
        for (const auto& r : f.Rights) {
            // Repeats the test of any_modified() for the single right, since a field gets here as
            // soon as one of its rights has changed.
            if (!r || !r->Modified) continue;
            XmlNode& ri = inner.AddElement(u"item");
            ri.SetAttribute(u"typ", u"VelkornFieldRight");
            WriteFieldRightNode(Doc, &ri, *r, true);
        }
    }
}

}  // namespace

void WriteArchiveNode(XmlDocument& Doc, XmlNode* Node, const TkvqArchive& a, bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornArchive", InPlace);
        // The archive's own numbers and texts are written even when they are 0 or empty, unlike in
        // the user writer. Only the flags, the temporary id and the lists of rights depend on
        // their content.
        add_int(e, u"id", u"long", a.ID);
        add_int(e, u"lgrid", u"long", a.Lgrid);
        add_int(e, u"flags", u"int", a.Flags);
        add_int(e, u"type", u"int", a.Typ);
        add_int(e, u"options", u"int", a.Options);
        add_int(e, u"storageid", u"int", a.StorageID);
        add_int(e, u"rights", u"long", a.Rights);
        add_text(e, u"backpic", u"unicode", a.BackPic);
        add_text(e, u"defdocname", u"unicode", a.DefDocName);
        add_text(e, u"arcname", u"unicode", a.Name());
        add_text(e, u"tblname", u"str", a.TblName);
        add_int(e, u"duration", u"int", a.Duration);
        add_text(e, u"interval", u"str", a.Interval);
        add_true(e, u"modified", a.Modified);
        add_true(e, u"modified_user", a.ModifiedUser);
        add_true(e, u"modified_addfields", a.ModifiedAddfields);
        add_true(e, u"modified_statefields", a.ModifiedStatefields);
        // Searches both lists first so that "rights_list" is created only when it will get at
        // least one item.
        bool changed = false;
        for (const auto* l : {&a.RightsListA, &a.RightsListB})
            for (const auto& r : *l) changed = changed || (r && r->Modified);
        if (changed) {
            XmlNode& list = AddValue(e, u"rights_list", u"list");
            // The changed entries of both lists go into the same element, those of RightsListA
            // first. Nothing in the output tells which list an entry came from.
            for (const auto* l : {&a.RightsListA, &a.RightsListB})
                for (const auto& r : *l) {
                    if (!r || !r->Modified) continue;
                    XmlNode& item = list.AddElement(u"item");
                    item.SetAttribute(u"typ", u"VelkornRights");
                    WriteRightsNode(Doc, &item, *r, true);
                }
        }
        // The two calls differ only in the list's tag and in the class given to its items;
        // unchanged fields are dropped inside the helper.
        write_field_rights(Doc, e, u"addfields", u"VelkornAddfield", a.AddfieldRights);
        write_field_rights(Doc, e, u"statefields", u"VelkornStatefield", a.StatefieldRights);
        add_tempid(e, a.TempID);
    } catch (...) {
    }
}

namespace {

// Flags as the server writes them: a list of names (users, groups), a
// name text (archives: "enabled", or several joined by ","), or a number.
int32_t read_flags(const XmlNode& n) {
    // "from_ad" and "dlm" share the value 4, so the number alone does not tell which name was
    // read. Names are stored in lower case because bit() lowercases its argument before comparing.
    static const std::pair<std::u16string_view, int32_t> kBits[] = {
        {u"enabled", 1}, {u"deleted", 2},   {u"from_ad", 4},          {u"dlm", 4},
        {u"admin", 8},   {u"superior", 16}, {u"must_change_pass", 32}};
    auto bit = [&](std::u16string_view name) {
        const std::u16string l = AsciiLower(name);
        for (const auto& [k, b] : kBits)
            if (k == l) return b;
        // An unknown name is an error and not a flag to skip. The exception reaches the reader of
        // the user, group or archive, which then returns nullptr.
        throw XmlError("unknown flag " + Utf16ToUtf8(l));
    };
    const std::u16string* typ = n.Attribute(u"typ");
    int32_t out = 0;
    // In the list form each item holds one name: "enabled" and "admin" give 1 | 8 = 9. Items
    // without a value add nothing.
    if (typ && AsciiLower(*typ) == u"list") {
        for (const XmlNode* item : n.Elements())
            if (auto v = item->Value()) out |= bit(*v);
        return out;
    }
    const auto v = n.Value();
    // A missing or empty text means no flags. The test also makes sure that there is a first
    // character to look at below.
    if (!v || v->empty()) return 0;
    // The first character decides: a digit or a minus sign makes the whole text a number, anything
    // else a series of names.
    if (((*v)[0] >= u'0' && (*v)[0] <= u'9') || (*v)[0] == u'-') return ReadInt32(*v);
    // "enabled,deleted" gives 1 | 2 = 3. Empty parts are skipped, so a doubled or trailing comma
    // does no harm, but blanks are not trimmed: " deleted" would be an unknown flag.
    std::u16string_view rest = *v;
    while (!rest.empty()) {
        const size_t comma = rest.find(u',');
        const std::u16string_view part = rest.substr(0, comma);
        if (!part.empty()) out |= bit(part);
        // Must leave before remove_prefix(): npos + 1 wraps to 0, which would remove nothing and
        // repeat the last part forever.
        if (comma == std::u16string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// A list of ids (items of a list) or a text of ids joined by ";".
void read_id_list(const XmlNode& n, DelimitedList& into) {
    const std::u16string* typ = n.Attribute(u"typ");
    if (typ && AsciiLower(*typ) == u"list") {
        // Add() appends, so the list is emptied first; the ids read replace what was there. A
        // child that is neither a list nor has a value leaves the list as it is.
        into.Clear();
        for (const XmlNode* item : n.Elements())
            if (auto v = item->Value()) into.Add(*v);
    } else if (auto v = n.Value()) {
        into.SetDelimitedText(*v);
    }
}

}  // namespace

// Returns a complete user or nullptr, as the grid readers do. Tags are compared in lower case, and
// names without a branch are ignored.
std::unique_ptr<TkvqUser> ReadUserNode(const XmlNode& Node) {
    try {
        auto u = std::make_unique<TkvqUser>();
        for (const XmlNode* ch : Node.Elements()) {
            const std::u16string n = ch->LowerName();
            // Flags and employees may arrive as lists of elements, so they are taken before the
            // call to Value(), which is meant for children holding a single text.
            if (n == u"flags") {
                u->Flags = read_flags(*ch);
                continue;
            }
            if (n == u"employees") {
                read_id_list(*ch, *u->Employees);
                continue;
            }
            const auto v = ch->Value();
            if (!v) continue;
            // The "id" branch sets ID and UserID to the same number, so the two agree after
            // reading; WriteUserNode sends UserID.
            if (n == u"name")
                u->SetName(*v);
            else if (n == u"id")
                u->ID = u->UserID = ReadInt64(*v);
            else if (n == u"displayname")
                u->DisplayName = *v;
            else if (n == u"email")
                u->Email = *v;
            else if (n == u"role")
                u->Role = ReadInt64(*v);
            else if (n == u"rights")
                u->Rights = ReadInt32(*v);
            else if (n == u"src_userid")
                u->SrcUserID = ReadInt64(*v);
            else if (n == u"tempid")
                u->TempID = *v;
        }
        return u;
    } catch (...) {
        return nullptr;
    }
}

// Works like ReadUserNode, with "flags" and "members" as the two children that may be lists. One
// flag or number that does not read gives up the whole group.
std::unique_ptr<TkvqGroup> ReadGroupNode(const XmlNode& Node) {
    try {
        auto g = std::make_unique<TkvqGroup>();
        for (const XmlNode* ch : Node.Elements()) {
            const std::u16string n = ch->LowerName();
            if (n == u"flags") {
                g->Flags = read_flags(*ch);
                continue;
            }
            if (n == u"members") {
                read_id_list(*ch, *g->Members);
                continue;
            }
            const auto v = ch->Value();
            if (!v) continue;
            if (n == u"name")
                g->SetName(*v);
            else if (n == u"id")
                g->ID = ReadInt64(*v);
            else if (n == u"role")
                g->Role = ReadInt64(*v);
            else if (n == u"adpath")
                g->ADPath = *v;
            else if (n == u"email")
                g->Email = *v;
            else if (n == u"tempid")
                g->TempID = *v;
        }
        return g;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The typed items of an archive's "addfields" / "statefields" list, each
// with its field rights; a field that does not read fails the archive
// (its reader never leaves a half-read object behind).
template <class T, std::unique_ptr<T> (*Read)(const XmlNode&)>
void read_archive_fields(const XmlNode& n, std::u16string_view typ, OwnedList<T>& into) {
    // Read is a template argument, so this loop serves both additional fields and state fields
    // with their own reader. The typ passed in has to be in lower case, because only the attribute
    // is lowercased before the comparison.
    for (const XmlNode* item : n.Elements()) {
        const std::u16string* t = item->Attribute(u"typ");
        // The tag, the presence of typ and its value are checked before reading, and !t comes
        // before *t because the attribute may be missing. One wrong item rejects the list.
        if (item->LowerName() != u"item" || !t || AsciiLower(*t) != typ)
            throw XmlError("an archive's field of another class");
        auto f = Read(*item);
        // The field readers report failure with a null pointer. Turning it into an exception
        // carries the failure up to ReadArchiveNode, which then drops the archive.
        if (!f) throw XmlError("an archive's field that does not read");
        // The rights are attached here in a separate pass over the item's children, after the
        // field itself has been read. If there are several such children, the last one counts.
        for (const XmlNode* c : item->Elements())
            if (c->LowerName() == u"rights") f->FieldRights = ReadFieldRightsNode(*c);
        into.push_back(std::move(f));
    }
}

// The members the archive reader reads as one value each.
bool archive_value(std::u16string_view n) {
    // Has to list the same names as the chain of comparisons in ReadArchiveNode. A name added only
    // there would be passed over when its child holds elements, instead of failing the archive.
    static const std::u16string_view kValues[] = {
        u"arcname", u"name",       u"id",        u"lgrid",    u"type",     u"tblname", u"backpic",
        u"options", u"defdocname", u"storageid", u"duration", u"interval", u"tempid"};
    for (auto k : kValues)
        if (k == n) return true;
    return false;
}

}  // namespace

// Children fall into three groups: lists and flags with readers of their own, known single values,
// and the rest, which is ignored. An exception from any of them discards the archive and gives
// nullptr.
std::unique_ptr<TkvqArchive> ReadArchiveNode(const XmlNode& Node) {
    try {
        auto a = std::make_unique<TkvqArchive>();
        for (const XmlNode* ch : Node.Elements()) {
            const std::u16string n = ch->LowerName();
            // The field lists come first because their children hold elements. They are strict:
            // one bad field fails the archive, where an unknown member is simply skipped.
            if (n == u"addfields") {
                read_archive_fields<TkvqAddField, ReadAddfieldNode>(*ch, u"velkornaddfield",
                                                                    a->Addfields);
                continue;
            }
            if (n == u"statefields") {
                read_archive_fields<TkvqStateField, ReadStatefieldNode>(*ch, u"velkornstatefield",
                                                                        a->Statefields);
                continue;
            }
            if (n == u"flags") {
                a->Flags = read_flags(*ch);
                continue;
            }
            // Accepts both an object, whose one relevant child is picked out, and the plain number
            // that WriteArchiveNode writes.
            if (n == u"rights") {
                // the user's rights in the archive: a VelkornRights object
                for (const XmlNode* r : ch->Elements())
                    if (r->LowerName() == u"_velkornrights__rights")
                        if (auto v = r->Value()) a->Rights = ReadInt64(*v);
                // The plain form is tried only when there are no child elements. An object without
                // the expected child leaves Rights at its default.
                if (ch->Elements().empty())
                    if (auto v = ch->Value()) a->Rights = ReadInt64(*v);
                continue;
            }
            // a member this reader does not know that holds an object or a
            // list is passed by; the members it knows are single values
            if (!ch->Elements().empty() && !archive_value(n)) continue;
            // A known member that wrongly holds elements gets this far on purpose, so that the
            // error raised for it fails the archive instead of being overlooked.
            const auto v = ch->Value();
            if (!v) continue;
            // Both tags set the name, and the later one in the document wins. The writer uses
            // "arcname".
            if (n == u"arcname" || n == u"name")
                a->SetName(*v);
            else if (n == u"id")
                a->ID = ReadInt64(*v);
            else if (n == u"lgrid")
                a->Lgrid = ReadInt64(*v);
            else if (n == u"type")
                a->Typ = ReadInt32(*v);
            else if (n == u"tblname")
                a->TblName = *v;
            else if (n == u"backpic")
                a->BackPic = *v;
            else if (n == u"options")
                a->Options = ReadInt32(*v);
            else if (n == u"defdocname")
                a->DefDocName = *v;
            else if (n == u"storageid")
                a->StorageID = ReadInt32(*v);
            else if (n == u"duration")
                a->Duration = ReadInt32(*v);
            else if (n == u"interval")
                a->Interval = *v;
            else if (n == u"tempid")
                a->TempID = *v;
        }
        return a;
    } catch (...) {
        return nullptr;
    }
}

// Each member is a single value, so no child needs handling of its own. A bad number in
// "useraccountcontrol" gives nullptr for the whole entry.
std::unique_ptr<TkvqADEntry> ReadADEntryNode(const XmlNode& Node) {
    try {
        auto a = std::make_unique<TkvqADEntry>();
        for (const XmlNode* ch : Node.Elements()) {
            // The value is fetched before the name is looked at, so a child that holds elements
            // fails the entry even if its name is unknown. ReadArchiveNode passes over such a
            // child.
            const auto v = ch->Value();
            if (!v) continue;
            const std::u16string n = ch->LowerName();
            if (n == u"adclass")
                a->ADClass = *v;
            else if (n == u"adpath")
                a->ADPath = *v;
            else if (n == u"displayname")
                a->DisplayName = *v;
            else if (n == u"samaccountname")
                a->SamAccountname = *v;
            else if (n == u"mail")
                a->Mail = *v;
            else if (n == u"useraccountcontrol")
                a->UserAccountControl = ReadInt32(*v);
            else if (n == u"has_user")
                a->HasUser = flag_of(*v);
        }
        return a;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kvq
