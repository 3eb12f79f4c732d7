// Index-field and state-field elements of the message parser.
#include "kvq/common_methods.h"
#include "kvq/common_utils.h"
#include "kvq/text.h"
#include "kvq/xml_parser.h"

namespace kvq {

namespace {

// This test steers the wire type, the text form and the search for an empty field together, so a
// type added here changes all of them at once.
bool is_date_type(int typ) { return typ == zfld01_Datum || typ == zfld12_DLMDate; }
bool is_float_type(int typ) { return typ == zfld07_FliessKomma || typ == zfld08_Waehrung; }

// The `typ` of an index field's values, by its field type.
std::u16string_view value_kind(int typ) {
    if (is_date_type(typ)) return u"datetime.datetime";
    if (typ == 6) return u"int";
    if (is_float_type(typ)) return u"float";
    // What is left of 0 to 14 is plain text. 6 lies in that range too and is caught above, so
    // moving this test up would send whole numbers as "str". 9, 10 and a number outside the range,
    // such as the -1 from FieldTypeFromText, go out as "unicode".
    if (typ >= 0 && typ <= 14 && typ != 9 && typ != 10) return u"str";
    return u"unicode";
}

// Takes the text by value and changes that copy, so the caller's string stays as it was.
std::u16string replace_all(std::u16string s, char16_t from, char16_t to) {
    for (auto& c : s)
        if (c == from) c = to;
    return s;
}

// A date value, or a date typed in the user's settings, as the day's wire
// form; none for anything else (and for a text that is no date).
std::optional<std::u16string> date_text(const Variant& v) {
    if (v.Type() == VarType::Date) {
        // An empty date counts as no value: the caller then leaves the child without text.
        if (IsEmptyDate(v.AsDouble())) return std::nullopt;
        // The day alone goes out. 5 March 2024, 14:30 becomes "2024-03-05 00:00:00", since WireDay
        // writes a fixed time.
        return WireDay(v.AsDouble());
    }
    if (v.Type() == VarType::String && !v.AsStringRef().empty()) {
        TDateTime d;
        // Typed text is read by the user's locale, not as the wire form. Text that does not parse
        // falls through to nullopt.
        if (TryStrToDateTime(v.AsStringRef(), Locale().User, d)) return WireDay(d);
    }
    return std::nullopt;
}

// The text of a set value by the field type; none leaves the child empty.
std::optional<std::u16string> value_text(int typ, const Variant& v) {
    if (is_date_type(typ)) return date_text(v);
    // The wire form has a point as decimal mark, so "12,5" becomes "12.5". read_field_value does
    // the reverse.
    if (is_float_type(typ)) return replace_all(v.ToString(), u',', u'.');
    return v.ToString();
}

// Decides whether the value child gets its text. Null and unassigned do not; strings of type 5
// have a further test below.
bool has_value(const TkvqAddField& f) {
    if (f.Value.IsNullOrUnassigned()) return false;
    if (f.Typ == 5 && f.Value.Type() == VarType::String) {
        const std::u16string& s = f.Value.AsStringRef();
        // The test looks at the text without its last character: "0d" leaves "0" and "d" leaves
        // nothing, so both count as no value, while "10d" leaves "10" and counts. The check for an
        // empty string keeps size() - 1 from wrapping round.
        const std::u16string_view head =
            std::u16string_view(s).substr(0, s.empty() ? 0 : s.size() - 1);
        if (head.empty() || head == u"0") return false;
    }
    return true;
}

// An empty text gives no child at all, so the reader leaves its member at the default.
void add_if(XmlNode& e, std::u16string_view name, std::u16string_view typ,
            const std::u16string& text) {
    if (!text.empty()) AddValue(e, name, typ, text);
}

// skip is the value that needs no child: -1 for the settings of an add field, 0 for those of a
// state field. The parameters are 64 bits wide, so a 32-bit member passes without loss.
void add_int_unless(XmlNode& e, std::u16string_view name, int64_t v, int64_t skip) {
    if (v != skip) AddValue(e, name, u"int", IntToStr(v));
}

// Only true is written; a missing child is the one sign of false.
void add_flag(XmlNode& e, std::u16string_view name, bool v) {
    if (v) AddValue(e, name, u"bool", u"True");
}

void add_tempid(XmlNode& e, const std::u16string& guid) {
    if (!IsNullGuid(guid)) AddValue(e, u"tempid", u"str", guid);
}

// A value, high value or old value child into its target.
void read_field_value(const XmlNode& c, const std::u16string& text, Variant& target) {
    // Without a "typ" there is no hint for a conversion, so the text is taken over as a string.
    const std::u16string* typ = c.Attribute(u"typ");
    if (!typ) {
        target = text;
        return;
    }
    const std::u16string t = AsciiLower(*typ);
    if (t == u"datetime.datetime") {
        // "null" in whatever case becomes Null, not Unassigned. WriteAddfieldNode sends "NULL" for
        // just that state when the search was modified, so the two agree.
        if (AsciiLower(text) == u"null") {
            target = Variant::Null();
            return;
        }
        // Text that ReadWireDate refuses ends as Null as well and throws nothing, so a bad date
        // does not cost the whole field.
        const auto d = ReadWireDate(text);
        target = d ? Variant::FromDate(*d) : Variant::Null();
    } else if (t == u"float") {
        // The number stays a string in the user's notation: "12.5" is held as "12,5" where the
        // locale has a decimal comma. value_text turns commas back into points on writing.
        target = replace_all(text, u'.', Locale().User.DecimalSeparator);
    } else {
        target = text;
    }
}

}  // namespace

// Names are compared with their case, so "Date" finds nothing. Plain numbers from 0 to 14 are
// taken as well: "7" gives 7, while "15", "07" and an unknown word give -1.
int32_t FieldTypeFromText(std::u16string_view Text) {
    static constexpr std::pair<std::u16string_view, int32_t> kNames[] = {
        {u"edit", 0},         {u"date", 1},          {u"combo", 2},
        {u"comboChecked", 3}, {u"interval-spin", 5}, {u"zahl", 6}};
    for (const auto& [name, v] : kNames)
        if (Text == name) return v;
    // These checks have to pass before ReadInt32 is called, because it throws on text that is no
    // number. In ReadAddfieldNode such a throw would drop the whole field instead of giving type
    // -1.
    if (!Text.empty() && Text.size() <= 2 &&
        Text.find_first_not_of(u"0123456789") == std::u16string_view::npos &&
        !(Text.size() == 2 && Text[0] == u'0')) {
        const int v = ReadInt32(Text);
        if (v <= 14) return v;
    }
    return -1;
}

// Node and InPlace go to PlaceElement, which picks or creates the element to fill. The catch holds
// back whatever is thrown, so the caller gets no sign of it, and children added up to then stay in
// the document.
void WriteAddfieldNode(XmlDocument& Doc, XmlNode* Node, const TkvqAddField& Field, bool InPlace,
                       bool WithItems) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornAddfield", InPlace);
        const int typ = Field.Typ;
        const std::u16string_view kind = value_kind(typ);

        // This child is added even without a value and is then empty, whereas "valuehigh" and
        // "oldvalue" are left out when unset. The text is filled in through the returned
        // reference.
        XmlNode& v = AddValue(e, u"_VelkornAddfield__value", kind);
        if (has_value(Field)) {
            if (auto t = value_text(typ, Field.Value)) v.SetText(*t);
        } else if (Field.Value.IsNull() && Field.ModifiedSearch &&
                   (is_date_type(typ) || typ == zfld05_Intervall || typ == zfld06_GanzZahl ||
                    is_float_type(typ))) {
            // A search for an empty field.
            v.SetText(u"NULL");
        }
        if (!Field.ValueHigh.IsNullOrUnassigned()) {
            XmlNode& h = AddValue(e, u"valuehigh", kind);
            if (auto t = value_text(typ, Field.ValueHigh)) h.SetText(*t);
        }
        if (!Field.OldValue.IsNullOrUnassigned()) {
            XmlNode& o = AddValue(e, u"oldvalue", kind);
            const Variant& ov = Field.OldValue;
            // Old dates held as text take a path of their own. If there is a blank, the part
            // before it is copied unparsed: "2024-03-05 00:00:00" gives "2024-03-05". Without a
            // blank the text goes through date_text and comes out with the zero time.
            if (is_date_type(typ)) {
                if (ov.Type() == VarType::String && !ov.AsStringRef().empty()) {
                    const std::u16string& s = ov.AsStringRef();
                    const size_t blank = s.find(u' ');
                    if (blank != std::u16string::npos)
                        o.SetText(s.substr(0, blank));
                    else if (auto t = date_text(ov))
                        o.SetText(*t);
                } else if (auto t = date_text(ov)) {
                    o.SetText(*t);
                }
            } else if (auto t = value_text(typ, ov)) {
                o.SetText(*t);
            }
        }
        AddValue(e, u"add", u"unicode", Field.Name());
        // The bare number goes out. FieldTypeFromText reads 0 to 14 back as they are; another
        // number comes back as -1.
        AddValue(e, u"type", u"int", IntToStr(typ));
        AddValue(e, u"indextableid", u"int", IntToStr(Field.IndexTableID));
        add_flag(e, u"negated", Field.Negate);
        add_flag(e, u"or_junction", Field.Or_Junction);
        add_if(e, u"name", u"unicode", Field.DisplayName);
        add_if(e, u"checkprogram", u"unicode", Field.Checkprogram);
        add_if(e, u"values_query", u"unicode", Field.ValuesQuery);
        add_if(e, u"description", u"unicode", Field.Description());
        AddValue(e, u"id", u"long", IntToStr(Field.ID));
        add_if(e, u"defaultvalue", kind, Field.DefaultValue);
        add_int_unless(e, u"controltype", Field.ControlType, -1);
        // WithItems governs both the ControlItems text and the joined list, so a caller can leave
        // out the two together.
        if (WithItems) {
            add_if(e, u"controlitems", u"unicode", Field.ControlItems);
            if (Field.Items && Field.Items->Count() > 0) {
                // The entries are joined through a local list, so ";" is the separator here
                // whatever settings Field.Items itself has.
                DelimitedList items(u';', DelimitedList::QuotationMark, true);
                items.Items = Field.Items->Items;
                AddValue(e, u"items", u"unicode", RemoveForbiddenChars(items.DelimitedText()));
            }
        }
        // For these members -1 is left out, so a 0 is still written.
        add_int_unless(e, u"size", Field.Size, -1);
        add_int_unless(e, u"mode", Field.Mode, -1);
        add_int_unless(e, u"options", Field.Options, -1);
        add_int_unless(e, u"flags", Field.Flags, -1);
        add_flag(e, u"enabled", Field.Enabled);
        add_flag(e, u"modified_search", Field.ModifiedSearch);
        add_flag(e, u"modified", Field.Modified);
        add_tempid(e, Field.TempID);
    } catch (...) {
    }
}

// Walks the children once and matches lower-cased names; unknown ones are ignored. When a plain
// child is repeated, the later one wins. A number that ReadInt32 or ReadInt64 refuses throws to
// the outer catch, and the caller gets nullptr instead of a half-filled field.
std::unique_ptr<TkvqAddField> ReadAddfieldNode(const XmlNode& Node) {
    try {
        auto f = std::make_unique<TkvqAddField>();
        bool shown = false;  // a "displayname" was read
        for (const XmlNode* c : Node.Elements()) {
            const std::u16string name = c->LowerName();
            const std::u16string* typ = c->Attribute(u"typ");
            const std::u16string t = typ ? AsciiLower(*typ) : std::u16string();
            // Lists and sets hold elements instead of one text, so they are handled before Value()
            // is called below, where they would be skipped.
            if (name == u"items" && t == u"list") {
                for (const XmlNode* item : c->Elements())
                    if (auto v = item->Value()) f->Items->Add(*v);
                continue;
            }
            if (name == u"flags" && t == u"set") {
                // The set becomes one number and is not combined bit by bit: with both "enabled"
                // and "deleted" present the later one decides, giving 1 or 2 and never 3.
                for (const XmlNode* item : c->Elements()) {
                    const auto v = item->Value();
                    const std::u16string l = v ? AsciiLower(*v) : std::u16string();
                    if (l == u"enabled")
                        f->Flags = 1;
                    else if (l == u"deleted")
                        f->Flags = 2;
                }
                continue;
            }
            if (name == u"rights") continue;
            std::optional<std::u16string> value;
            try {
                value = c->Value();
            } catch (const XmlError&) {
                continue;  // no single text: skipped
            }
            if (!value) continue;
            const std::u16string& v = *value;
            if (name == u"add")
                f->SetName(v);
            else if (name == u"type")
                f->Typ = FieldTypeFromText(v);
            else if (name == u"_velkornaddfield__value" || name == u"value" || name == u"valueug")
                read_field_value(*c, v, f->Value);
            else if (name == u"valuehigh" || name == u"valueog")
                read_field_value(*c, v, f->ValueHigh);
            else if (name == u"oldvalue")
                read_field_value(*c, v, f->OldValue);
            else if (name == u"negbtn")
                f->Negate = v == u"0";
            else if (name == u"negated")
                f->Negate = ReadBool(v);
            else if (name == u"displayname") {
                f->DisplayName = v;
                // From now on a "name" child is ignored. If "name" came first it has just been
                // overwritten, so "displayname" wins in either order.
                shown = true;
            } else if (name == u"name" && !shown)
                // the server's field definitions name the field here
                f->DisplayName = v;
            else if (name == u"id")
                f->ID = ReadInt64(v);
            else if (name == u"defaultvalue")
                f->DefaultValue = v;
            else if (name == u"indextableid")
                f->IndexTableID = ReadInt32(v);
            else if (name == u"controltype")
                f->ControlType = ReadInt32(v);
            else if (name == u"enabled")
                f->Enabled = ReadBool(v);
            else if (name == u"controlitems")
                f->ControlItems = v;
            else if (name == u"size")
                f->Size = ReadInt32(v);
            else if (name == u"mode")
                f->Mode = ReadInt32(v);
            else if (name == u"options")
                f->Options = ReadInt32(v);
            else if (name == u"modified_search")
                f->ModifiedSearch = ReadBool(v);
            else if (name == u"modified")
                f->Modified = ReadBool(v);
            else if (name == u"checkprogram")
                f->Checkprogram = v;
        }
        return f;
    } catch (...) {
        return nullptr;
    }
}

// An unset value has no child at all here, unlike in WriteAddfieldNode. DisplayName goes out
// twice, as "name" and as "displayname"; ReadStatefieldNode puts both into the same member.
void WriteStatefieldNode(XmlDocument& Doc, XmlNode* Node, const TkvqStateField& Field,
                         bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornStatefield", InPlace);
        if (!Field.Value.IsNullOrUnassigned())
            AddValue(e, u"_VelkornStatefield__value", u"bool", Field.Value.ToString());
        if (!Field.OldValue.IsNullOrUnassigned())
            AddValue(e, u"_VelkornStatefield__oldvalue", u"bool", Field.OldValue.ToString());
        AddValue(e, u"name", u"unicode", Field.DisplayName);
        AddValue(e, u"id", u"int", IntToStr(Field.ID));
        AddValue(e, u"indexcolumnid", u"int", IntToStr(Field.IndexColumnID));
        AddValue(e, u"_VelkornStatefield__bitmask", u"int", IntToStr(Field.Bitmask));
        AddValue(e, u"displayname", u"unicode", Field.DisplayName);
        add_flag(e, u"negated", Field.Negate);
        add_flag(e, u"or_junction", Field.Or_Junction);
        add_if(e, u"defaultvalue", u"bool", Field.DefaultValue);
        // Here 0 is the value left out, where add fields use -1.
        add_int_unless(e, u"addfieldid", Field.AddfieldID, 0);
        add_int_unless(e, u"func", Field.Func, 0);
        add_int_unless(e, u"flags", Field.Flags, 0);
        add_flag(e, u"enabled", Field.Enabled);
        add_flag(e, u"modified_search", Field.ModifiedSearch);
        add_flag(e, u"modified", Field.Modified);
        add_tempid(e, Field.TempID);
    } catch (...) {
    }
}

// Stricter than ReadAddfieldNode: one child without a single text ends the whole field. The
// nullptr makes ReadObjectNode add nothing to its list.
std::unique_ptr<TkvqStateField> ReadStatefieldNode(const XmlNode& Node) {
    try {
        auto f = std::make_unique<TkvqStateField>();
        for (const XmlNode* c : Node.Elements()) {
            f->Typ = 9;
            const std::u16string name = c->LowerName();
            // Must stay ahead of Value(), which throws on element children; no inner catch here
            // would limit that to the one child.
            if (name == u"rights") continue;
            const auto value = c->Value();  // element children: the field is dropped
            if (!value) continue;
            const std::u16string& v = *value;
            if (name == u"name" || name == u"displayname")
                f->DisplayName = v;
            else if (name == u"bitmask" || name == u"_velkornstatefield__bitmask") {
                // "None" in whatever case leaves Bitmask at its default. Without this test
                // ReadInt64 would throw on the word and the field would be lost.
                if (AsciiLower(v) != u"none") f->Bitmask = ReadInt64(v);
            } else if (name == u"value" || name == u"_velkornstatefield__value")
                f->Value = v;
            else if (name == u"oldvalue")
                f->OldValue = v;
            else if (name == u"negbtn")
                f->Negate = v == u"1";
            else if (name == u"negated")
                f->Negate = ReadBool(v);
            else if (name == u"id")
                f->ID = ReadInt64(v);
            else if (name == u"defaultvalue")
                f->DefaultValue = v;
            else if (name == u"indexcolumnid")
                f->IndexColumnID = ReadInt32(v);
            else if (name == u"enabled")
                f->Enabled = ReadBool(v);
            else if (name == u"addfieldid")
                f->AddfieldID = ReadInt32(v);
            else if (name == u"func")
                f->Func = ReadInt32(v);
        }
        return f;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kvq
