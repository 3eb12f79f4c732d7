// The document element of the message parser: the writer of the client's
// documents and the reader of the documents in the server's answers.
#include <atomic>
#include <charconv>

#include "kvq/common_methods.h"
#include "kvq/text.h"
#include "kvq/xml_parser.h"

namespace kvq {

// ------------------------------------------------------ annotation layers

std::vector<TkvqAnnoObj> AnnotationLayerReader::ListObjects(const MemoryStream&) const {
    // The base class knows no layer format and reports no objects, so while it is in use
    // read_annotations leaves ObjList empty.
    return {};
}

namespace {

// Null means that no reader is installed. The pointer is not owned, and the atomic covers the swap
// of the pointer, not the lifetime of the object behind it.
std::atomic<const AnnotationLayerReader*> g_layerReader{nullptr};

// Callers get a usable reference in either case: with nothing installed it is the shared base
// reader, so they need no null check.
const AnnotationLayerReader& layer_reader() {
    static const AnnotationLayerReader none;
    const AnnotationLayerReader* r = g_layerReader.load();
    return r ? *r : none;
}

}  // namespace

// Null brings the base reader back. The object has to outlive its installation and any parse that
// has already fetched it through layer_reader().
void SetAnnotationLayerReader(const AnnotationLayerReader* Reader) { g_layerReader = Reader; }

// ----------------------------------------------------------------- writer

namespace {

// The caller passes the condition because the unset mark differs: for ids such as d.ID it is
// anything up to 0, while for TimID or Alarm 0 is a real value and only negatives are left out.
void put_int_if(XmlNode& e, std::u16string_view name, int64_t v, bool cond) {
    if (cond) AddValue(e, name, u"int", IntToStr(v));
}

// An empty text leaves the element out altogether, so the receiver cannot tell an empty value from
// one that was not sent.
void put_text(XmlNode& e, std::u16string_view name, std::u16string_view typ,
              const std::u16string& v) {
    if (!v.empty()) AddValue(e, name, typ, v);
}

// Tags kept one per line travel as one ";"-separated text; a lone CR stays.
std::u16string joined_tags(const std::u16string& tags) {
    // "a\r\nb\nc" becomes "a;b;c". ReadDocumentNode does not undo this: it stores the doctags text
    // as it arrives.
    std::u16string out;
    out.reserve(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == u'\r' && i + 1 < tags.size() && tags[i + 1] == u'\n') {
            out += u';';
            // Steps over the LF of the pair, which would otherwise add a second ";".
            ++i;
        } else if (tags[i] == u'\n') {
            out += u';';
        } else {
            out += tags[i];
        }
    }
    return out;
}

// A date value of the document as a day count: nothing counts as day 0, a
// text must be a number (XmlError otherwise).
TDateTime day_count(const Variant& v) {
    if (v.Type() == VarType::String) {
        const std::u16string t = v.AsStringRef();
        std::string s;
        // A character beyond ASCII becomes "?", which from_chars does not accept. A bare cast
        // would keep the low byte, so U+0131 would pass as 0x31, the digit "1".
        for (char16_t c : t) s += c < 128 ? char(c) : '?';
        double d = 0;
        // from_chars takes "." as the decimal point whatever the locale, and the test of r.ptr
        // demands that the whole text is used: "45000.5" gives 45000.5, while "45000,5" stops at
        // the comma and throws.
        const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
            throw XmlError("a date that is no number");
        return d;
    }
    return v.AsDouble();
}

// The deletion date's text: the day of a date, or of a text read in the
// user's settings; none for the empty date, an empty text or anything else.
std::u16string expiry_text(const Variant& v) {
    // A Date holding the empty date fails this test and the next one, so it ends at the empty
    // text. So does a plain number, which day_count would have taken as a day.
    if (v.Type() == VarType::Date && !IsEmptyDate(v.AsDouble())) return WireDay(v.AsDouble());
    if (v.Type() == VarType::String && !v.AsStringRef().empty()) {
        TDateTime d;
        // Where day_count wants a bare number, a text here is a date in the user's notation, so
        // the same text can give another day under other settings.
        if (!TryStrToDateTime(v.AsStringRef(), Locale().User, d))
            throw XmlError("a deletion date that does not read");
        return WireDay(d);
    }
    return {};
}

}  // namespace

// Children are added one after another, and an exception ends the work without a sign to the
// caller. Their order therefore decides what survives: a DocDate text that is no number throws
// before its date element is added, and the fields, history and other children after it are left
// out too.
void WriteDocumentNode(XmlDocument& Doc, XmlNode* Node, const TkvqBaseDocument& d, bool InPlace) {
    try {
        // The lists of fields and entries belong to the full document.
        const auto* full = dynamic_cast<const TkvqDocument*>(&d);
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornDocument", InPlace);
        put_int_if(e, u"_VelkornBaseObject__gdocid", d.ID, d.ID > 0);
        if (!IsNullGuid(d.TempID)) AddValue(e, u"tempid", u"str", d.TempID);
        put_int_if(e, u"_VelkornBaseObject__arcid", d.ArcID, d.ArcID > 0);
        put_int_if(e, u"fields_arcid", d.Addfields_Arcid, d.Addfields_Arcid > 0);
        put_text(e, u"docloc", u"unicode", d.DocLoc);
        put_text(e, u"extloc", u"unicode", d.ExtLoc);
        put_text(e, u"oriloc", u"unicode", d.OriLoc);
        put_text(e, u"title", u"unicode", d.DocName);
        put_text(e, u"doctags", u"unicode", joined_tags(d.DocTags));
        put_text(e, u"fulltxt", u"unicode", d.FullTXT);
        put_int_if(e, u"userid", d.UserID, d.UserID > 0);
        put_text(e, u"user", u"unicode", d.UserName);
        put_int_if(e, u"checkout_userid", d.CheckOutUserID, d.CheckOutUserID > 0);
        put_int_if(e, u"doctype", d.DocType, d.DocType > 0);
        put_text(e, u"ocrtype", u"str", d.OcrType);
        put_text(e, u"filetype", u"str", d.FileType);
        put_text(e, u"filter", u"unicode", d.Filter);
        put_text(e, u"archive", u"unicode", d.Name());
        put_text(e, u"filename", u"unicode", d.FileName);
        // ReadDocumentNode compares the flag with exactly "1", so "True", the form used for
        // modified below, would read back as false.
        if (d.HasPreview) AddValue(e, u"haspreview", u"bool", u"1");
        put_int_if(e, u"symbolic_arcid", d.SymbolicArcID, d.SymbolicArcID >= 0);
        put_int_if(e, u"tim_id", d.TimID, d.TimID >= 0);
        put_text(e, u"hassymlinks", u"str", d.HasSymlinks);
        if (!d.DocDate.IsNull())
            AddValue(e, u"date", u"datetime.datetime", WireDateTime(day_count(d.DocDate)));
        if (d.Modified) AddValue(e, u"modified", u"bool", u"True");
        // full is null when d is not a TkvqDocument. Fields, statefields and history are then
        // skipped, while annotations belong to the base class and are still written.
        if (full && full->AddFields && !full->AddFields->empty()) {
            XmlNode& list = AddValue(e, u"fields", u"OrderedDict");
            for (const auto& f : *full->AddFields) {
                XmlNode& item = list.AddElement(u"item");
                // The name attribute is the key of the entry: the field's Name here, the decimal
                // ID for state fields. The reading helpers pick items by typ and take names and
                // ids from child elements instead.
                item.SetAttribute(u"name", f->Name());
                item.SetAttribute(u"tagtyp", u"unicode");
                item.SetAttribute(u"typ", u"VelkornAddfield");
                WriteAddfieldNode(Doc, &item, *f, true, true);
            }
        }
        if (full && full->StateFields && !full->StateFields->empty()) {
            XmlNode& list = AddValue(e, u"statefields", u"OrderedDict");
            for (const auto& f : *full->StateFields) {
                XmlNode& item = list.AddElement(u"item");
                item.SetAttribute(u"name", IntToStr(f->ID));
                item.SetAttribute(u"tagtyp", u"unicode");
                item.SetAttribute(u"typ", u"VelkornStatefield");
                WriteStatefieldNode(Doc, &item, *f, true);
            }
        }
        if (d.Annotations && !d.Annotations->empty()) {
            XmlNode& list = AddValue(e, u"annotations", u"list");
            for (const auto& a : *d.Annotations) {
                XmlNode& item = list.AddElement(u"item");
                item.SetAttribute(u"typ", u"VelkornAnnotation");
                WriteAnnotationNode(Doc, &item, *a, true);
            }
        }
        if (full && full->History && !full->History->empty()) {
            XmlNode& list = AddValue(e, u"history", u"list");
            for (const auto& h : *full->History) {
                XmlNode& item = list.AddElement(u"item");
                item.SetAttribute(u"typ", u"VelkornHistory");
                WriteHistoryNode(Doc, &item, *h, true);
            }
        }
        if (!d.DocLinkList.empty()) {
            std::u16string links;
            // Links named "A" and "B" go out as "A;B"; the other members of a link are not sent.
            // The reader looks for item children under links, so this text form gives it no links.
            for (size_t i = 0; i < d.DocLinkList.size(); ++i) {
                if (i) links += u';';
                links += d.DocLinkList[i].RefName;
            }
            AddValue(e, u"links", u"unicode", links);
        }
        put_text(e, u"info", u"unicode", d.Info);
        put_text(e, u"editor", u"unicode", d.Editor);
        if (!d.TargetDate.IsNull()) {
            AddValue(e, u"target_date", u"datetime.datetime",
                     WireDateTime(day_count(d.TargetDate)));
            // The alarm goes out only together with a target date; timeroptions below does not
            // depend on one.
            put_int_if(e, u"alarm", d.Alarm, d.Alarm >= 0);
        }
        put_int_if(e, u"timeroptions", d.TimerOptions, d.TimerOptions >= 0);
        // Added directly, without a type. ReadDocumentNode looks for the same spelling, so the
        // name has to change in both places or in neither.
        if (d.ImporterDocNameModified) e.AddElement(u"imorterdocname_modified").SetText(u"True");
        // Only Null is tested here, so an empty date still reaches AddValue, with the empty text
        // from expiry_text. The reader takes an empty expired text as no date.
        if (!d.Expired.IsNull())
            AddValue(e, u"expired", u"datetime.datetime", expiry_text(d.Expired));
        put_int_if(e, u"expired_userid", d.Expired_Userid, d.Expired_Userid >= 0);
        put_int_if(e, u"expired_setby", d.Expired_Setby, d.Expired_Setby >= 0);
        if (d.Expired_Modified) AddValue(e, u"expired_modified", u"bool", u"True");
    } catch (...) {
        // the children written so far stay
    }
}

// ----------------------------------------------------------------- reader

namespace {

// The text of a recognised child: empty for none; XmlError for a child
// that holds elements.
std::u16string text_of(const XmlNode& c) { return c.Value().value_or(u""); }

// Makes an unreadable date an exception, which ReadDocumentNode turns into a null result.
// addfield_value calls ReadWireDate itself, because there such a date becomes Null and the
// document goes on.
TDateTime date_of(const std::u16string& v) {
    const auto d = ReadWireDate(v);
    if (!d) throw XmlError("a date that does not read");
    return *d;
}

// Every line break as CR LF.
std::u16string crlf_lines(const std::u16string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone CR counts as a line break here, unlike in joined_tags: "a\rb\nc" becomes
        // "a\r\nb\r\nc". A CR LF pair is one break, so text already in this form does not change.
        if (s[i] == u'\r') {
            out += u"\r\n";
            if (i + 1 < s.size() && s[i + 1] == u'\n') ++i;
        } else if (s[i] == u'\n') {
            out += u"\r\n";
        } else {
            out += s[i];
        }
    }
    return out;
}

// A field's "rights" child is read only as the field-rights list.
bool is_rights_list(const XmlNode& c) {
    const std::u16string* t = c.Attribute(u"typ");
    return t && AsciiLower(*t) == u"velkornfieldrights";
}

// typ must be given in lower case, since the attribute's value is lowered before the comparison.
// An item without a typ attribute does not match, and the callers pass over it.
bool item_of(const XmlNode& c, std::u16string_view typ) {
    if (c.LowerName() != u"item") return false;
    const std::u16string* t = c.Attribute(u"typ");
    return t && AsciiLower(*t) == typ;
}

// An index field's value by the `typ` of its element; never fails.
Variant addfield_value(const XmlNode& c) {
    try {
        const std::u16string* typ = c.Attribute(u"typ");
        if (!typ) return text_of(c);
        // A list becomes one text: items "a" and "b" give "a;b", and child elements with other
        // names are passed over.
        if (AsciiLower(*typ) == u"list") {
            const auto items = c.Elements();
            if (c.Children.empty()) return text_of(c);
            std::u16string joined;
            bool first = true;
            for (const XmlNode* i : items) {
                if (i->LowerName() != u"item") continue;
                // The flag, not joined.empty(), decides about the separator, so an empty first
                // entry keeps its place: "" and "b" give ";b".
                if (!first) joined += u';';
                joined += text_of(*i);
                first = false;
            }
            return joined;
        }
        // This type name is compared with its case, unlike list and decimal; another spelling
        // falls through to plain text. An empty text, "null" in any case or a date without a
        // reading gives Null.
        if (*typ == u"datetime.datetime") {
            const std::u16string t = text_of(c);
            if (t.empty() || AsciiLower(t) == u"null") return Variant::Null();
            const auto d = ReadWireDate(t);
            return d ? Variant::FromDate(*d) : Variant::Null();
        }
        if (*typ == u"float" || AsciiLower(*typ) == u"decimal") {
            std::u16string t = text_of(c);
            // The number stays a text and takes the user's separator: with a comma set, "3.14"
            // becomes "3,14".
            for (auto& ch : t)
                if (ch == u'.') ch = Locale().User.DecimalSeparator;
            return t;
        }
        return text_of(c);
    } catch (...) {
        // The failure stays inside the field: nested elements make text_of throw, the field then
        // holds the integer 0 and the rest of the document is still read.
        return int32_t(0);
    }
}

// A state value from the usual Boolean words or a number; none otherwise.
std::optional<bool> bool_word(const std::u16string& t) {
    const std::u16string l = AsciiLower(t);
    if (l == u"true") return true;
    if (l == u"false") return false;
    // A number counts as true when it is not zero: "2" gives true, "0" false. When ReadInt64
    // throws, the answer is none, which read_statefields turns into false.
    try {
        return ReadInt64(t) != 0;
    } catch (...) {
    }
    return std::nullopt;
}

// This helper and its siblings append to lists of d without testing the pointers, so a new
// TkvqDocument must come with its lists created. They roll nothing back on an exception, because
// ReadDocumentNode then drops the whole document.
void read_annotations(const XmlNode& n, TkvqDocument& d) {
    for (const XmlNode* item : n.Elements()) {
        if (!item_of(*item, u"velkornannotation")) continue;
        auto a = std::make_unique<TkvqAnnotation>();
        a->Page = 0;
        a->Layer = 0;
        for (const XmlNode* c : item->Elements()) {
            const std::u16string name = c->LowerName();
            if (name == u"filepath")
                a->FilePath = text_of(*c);
            else if (name == u"page")
                a->Page = ReadInt32(text_of(*c));
            else if (name == u"layer")
                a->Layer = ReadInt32(text_of(*c));
            else if (name == u"rights")
                a->Rights = ReadInt32(text_of(*c));
            else if (name == u"iev") {
                for (const XmlNode* s : c->Elements()) {
                    if (s->LowerName() != u"stream") continue;
                    // Made at the first stream child, so an annotation without one keeps a null
                    // AnnoStream; further stream children are decoded into the same object.
                    if (!a->AnnoStream) a->AnnoStream = std::make_unique<MemoryStream>();
                    Base64ToStream(text_of(*s), *a->AnnoStream);
                }
            }
        }
        // Runs after the loop because the layer child may follow iev; a test inside the loop could
        // see the default 0 instead of the value sent. Annotations on other layers keep their
        // decoded stream but get no object list.
        if (a->AnnoStream && a->AnnoStream->Size() > 0 && a->Layer == 0) {
            for (TkvqAnnoObj& o : layer_reader().ListObjects(*a->AnnoStream)) {
                // Whatever edit marks and names the layer reader set are cleared, so an object
                // just loaded does not count as changed.
                o.Modified = false;
                o.NewText.clear();
                o.Name.clear();
                o.ModifiedType = 0;
                a->ObjList.push_back(std::move(o));
            }
        }
        d.Annotations->push_back(std::move(a));
    }
}

void read_addfields(const XmlNode& n, TkvqDocument& d) {
    for (const XmlNode* item : n.Elements()) {
        if (!item_of(*item, u"velkornaddfield")) continue;
        // The field joins the list first and is filled in place. f stays valid while the list
        // grows, since the list holds pointers to the fields and not the fields themselves.
        d.AddFields->push_back(std::make_unique<TkvqAddField>());
        TkvqAddField& f = *d.AddFields->back();
        f.Typ = 0;
        f.IndexTableID = 0;
        for (const XmlNode* c : item->Elements()) {
            const std::u16string name = c->LowerName();
            // The child called name carries the display name; the text for SetName comes from the
            // child called add.
            if (name == u"name")
                f.DisplayName = text_of(*c);
            else if (name == u"id")
                f.ID = ReadInt64(text_of(*c));
            else if (name == u"add")
                f.SetName(text_of(*c));
            else if (name == u"mode")
                f.Mode = ReadInt32(text_of(*c));
            else if (name == u"options")
                f.Options = ReadInt32(text_of(*c));
            else if (name == u"indextableid")
                f.IndexTableID = ReadInt32(text_of(*c));
            else if (name == u"_velkornaddfield__value")
                f.Value = addfield_value(*c);
            else if (name == u"type")
                f.Typ = ReadInt32(text_of(*c));
            else if (name == u"rights" && is_rights_list(*c))
                f.FieldRights = ReadFieldRightsNode(*c);
        }
    }
}

void read_statefields(const XmlNode& n, TkvqDocument& d) {
    for (const XmlNode* item : n.Elements()) {
        if (!item_of(*item, u"velkornstatefield")) continue;
        d.StateFields->push_back(std::make_unique<TkvqStateField>());
        TkvqStateField& f = *d.StateFields->back();
        // Stays false unless the value child has a text that bool_word takes as true.
        f.Value = false;
        for (const XmlNode* c : item->Elements()) {
            const std::u16string name = c->LowerName();
            if (name == u"id")
                f.ID = ReadInt64(text_of(*c));
            else if (name == u"name")
                f.DisplayName = text_of(*c);
            else if (name == u"_velkornstatefield__bitmask")
                f.Bitmask = ReadInt64(text_of(*c));
            else if (name == u"_velkornstatefield__value") {
                // A value with nested elements is tolerated: the exception leaves t empty and
                // Value at false. An exception from id or the bitmask is not caught here and fails
                // the document.
                std::u16string t;
                try {
                    t = text_of(*c);
                } catch (...) {
                }
                if (!t.empty()) f.Value = bool_word(t).value_or(false);
            } else if (name == u"indexcolumnid")
                f.IndexColumnID = ReadInt32(text_of(*c));
            else if (name == u"addfieldid")
                f.AddfieldID = ReadInt32(text_of(*c));
            else if (name == u"function")
                f.Func = ReadInt32(text_of(*c));
            else if (name == u"rights" && is_rights_list(*c))
                f.FieldRights = ReadFieldRightsNode(*c);
        }
    }
}

// Version and workflow entries: the record readers' rules, but an entry
// that does not read fails the document.
template <class T, std::unique_ptr<T> (*Read)(const XmlNode&)>
void read_entries(const XmlNode& n, std::u16string_view typ, OwnedList<T>& list) {
    for (const XmlNode* item : n.Elements()) {
        if (!item_of(*item, typ)) continue;
        auto entry = Read(*item);
        // Read reports a failure by returning null. Throwing keeps null entries out of the list
        // and makes ReadDocumentNode give up the document.
        if (!entry) throw XmlError("an entry that does not read");
        list.push_back(std::move(entry));
    }
}

}  // namespace

// Walks from the node through _rights to its item children. The result is a list, perhaps an empty
// one, and not null. If the third item throws, the first two are returned, so a caller cannot tell
// a shortened list from a complete one.
std::unique_ptr<OwnedList<TkvqFieldRight>> ReadFieldRightsNode(const XmlNode& Node) {
    auto list = std::make_unique<OwnedList<TkvqFieldRight>>();
    try {
        for (const XmlNode* r : Node.Elements()) {
            if (r->LowerName() != u"_rights") continue;
            for (const XmlNode* item : r->Elements()) {
                if (item->LowerName() != u"item") continue;
                // Set anew for each item, so a part that was not sent counts as 0 and does not
                // inherit the number of the item before.
                int32_t rights = 0, user = 0, group = 0;
                for (const XmlNode* c : item->Elements()) {
                    const std::u16string name = c->LowerName();
                    if (name == u"_velkornfieldright__rights")
                        rights = ReadInt32(text_of(*c));
                    else if (name == u"_velkornfieldright__userid")
                        user = ReadInt32(text_of(*c));
                    else if (name == u"_velkornfieldright__groupid")
                        group = ReadInt32(text_of(*c));
                }
                // Made after the item's children have been read, so an item that throws halfway
                // leaves no entry behind.
                auto right = std::make_unique<TkvqFieldRight>();
                right->Rights = rights;
                right->Userid = user;
                right->Groupid = group;
                list->push_back(std::move(right));
            }
        }
    } catch (...) {
        // the rights read so far are the result
    }
    return list;
}

// Walks the children once and returns a filled document or null; unlike the writer it keeps no
// partial result. Children may come in any order, but repeats matter: a title after a docname
// replaces it, while list entries add up. Names that match no branch are ignored.
std::unique_ptr<TkvqDocument> ReadDocumentNode(const XmlNode& Node) {
    try {
        auto d = std::make_unique<TkvqDocument>();
        // An answer without a date child keeps the moment of reading as its date.
        d->DocDate = Variant::FromDate(Now());
        for (const XmlNode* c : Node.Elements()) {
            const std::u16string name = c->LowerName();
            // Names arrive lowered, so a literal in this chain has to be all lower case or its
            // branch cannot match.
            if (name == u"_velkornbaseobject__gdocid")
                d->ID = ReadInt64(text_of(*c));
            else if (name == u"tempid") {
                // A text that is no GUID fails the whole document instead of leaving TempID unset.
                if (!TryStringToGuid(text_of(*c), d->TempID)) throw XmlError("not a GUID");
            } else if (name == u"_velkornbaseobject__arcid")
                d->ArcID = ReadInt64(text_of(*c));
            else if (name == u"fields_arcid")
                d->Addfields_Arcid = int32_t(ReadInt64(text_of(*c)));
            else if (name == u"docname" || name == u"title")
                d->DocName = text_of(*c);
            else if (name == u"docloc")
                d->DocLoc = text_of(*c);
            else if (name == u"extloc")
                d->ExtLoc = text_of(*c);
            else if (name == u"oriloc")
                d->OriLoc = text_of(*c);
            else if (name == u"is_revisionsave")
                d->RevSave = ReadBool(text_of(*c));
            else if (name == u"doctags")
                d->DocTags = text_of(*c);
            else if (name == u"fulltxt")
                d->FullTXT = crlf_lines(text_of(*c));
            else if (name == u"checkout_userid")
                d->CheckOutUserID = ReadInt64(text_of(*c));
            else if (name == u"in_progress")
                d->EditmodeUserID = ReadInt64(text_of(*c));
            else if (name == u"doctype")
                d->DocType = ReadInt32(text_of(*c));
            else if (name == u"filetype")
                d->FileType = text_of(*c);
            else if (name == u"filename")
                d->FileName = text_of(*c);
            else if (name == u"haspreview")
                d->HasPreview = text_of(*c) == u"1";
            else if (name == u"symarcid" || name == u"symbolic_arcid")
                d->SymbolicArcID = ReadInt64(text_of(*c));
            else if (name == u"symlinks" || name == u"hassymlinks")
                d->HasSymlinks = text_of(*c);
            else if (name == u"date")
                d->DocDate = Variant::FromDate(date_of(text_of(*c)));
            else if (name == u"modified_date")
                d->ModifiedDate = Variant::FromDate(date_of(text_of(*c)));
            else if (name == u"expired") {
                // An empty text leaves Expired untouched. The date and modified_date branches have
                // no such exception and hand even an empty text to date_of.
                const std::u16string t = text_of(*c);
                if (!t.empty()) d->Expired = Variant::FromDate(date_of(t));
            } else if (name == u"expired_setby")
                d->Expired_Setby = ReadInt32(text_of(*c));
            else if (name == u"expired_modified")
                d->Expired_Modified = ReadBool(text_of(*c));
            else if (name == u"expired_userid")
                d->Expired_Userid = ReadInt32(text_of(*c));
            else if (name == u"rights")
                d->Rights = ReadInt64(text_of(*c));
            else if (name == u"userid")
                d->UserID = ReadInt64(text_of(*c));
            else if (name == u"abo_userid")
                d->AboUserid->SetDelimitedText(text_of(*c));
            else if (name == u"in_editmode")
                d->InEditIDs = text_of(*c);
            else if (name == u"tim_id")
                d->TimID = ReadInt64(text_of(*c));
            else if (name == u"imorterdocname_modified")
                d->ImporterDocNameModified = ReadBool(text_of(*c));
            else if (name == u"links") {
                // An item carries just the link's text; the other three members are given as -1.
                for (const XmlNode* item : c->Elements())
                    if (item->LowerName() == u"item")
                        d->DocLinkList.push_back(TDocLink{-1, text_of(*item), -1, -1});
            } else if (name == u"annotations")
                read_annotations(*c, *d);
            else if (name == u"fields")
                read_addfields(*c, *d);
            else if (name == u"statefields")
                read_statefields(*c, *d);
            else if (name == u"svn_history")
                read_entries<TkvqSvnField, ReadSvnHistoryNode>(*c, u"velkornsvnfield",
                                                               *d->SvnHistory);
            else if (name == u"workflows")
                read_entries<TkvqWorkflow, ReadWorkflowNode>(*c, u"velkornworkflow", *d->Workflows);
        }
        return d;
    } catch (...) {
        // The reason for the failure is lost here, so callers can test for null but not tell a bad
        // date from a bad entry.
        return nullptr;
    }
}

}  // namespace kvq
