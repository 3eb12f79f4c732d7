/*
 * Translates requests between objects and the XML exchanged with the server, including search
 * rows, full-text hits and word positions. A codec supplies the tables that pair classes with
 * writers and type names with readers, and the import program gets a smaller one than the client.
 * On reading, simple fields land in the request, while data objects go into a list the caller
 * passes in. A failed write keeps what it has produced; a failed read returns null, though the
 * list may already have grown.
 */
#include "kvq/request_xml.h"

#include <charconv>

#include "kvq/admin_objects.h"
#include "kvq/text.h"

namespace kvq {

namespace {

// Matches classes derived from T too, so a chain of such tests must try a derived class before its
// base.
template <class T>
bool is(const TkvqBaseObject& o) {
    return dynamic_cast<const T*>(&o) != nullptr;
}

// Zero and negative numbers are left out, so the receiver can't tell them from a field that was
// never set.
void add_int(XmlNode& e, std::u16string_view name, int64_t v) {
    if (v > 0) AddValue(e, name, u"int", IntToStr(v));
}

void add_text(XmlNode& e, std::u16string_view name, std::u16string_view typ,
              const std::u16string& v) {
    if (!v.empty()) AddValue(e, name, typ, v);
}

// The cast in this and the next two writers is unchecked. It holds because each table row pairs
// the writer with the is<> test for the same class.
void write_request(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                   const WriteArgs& a) {
    WriteRequestNode(d, n, static_cast<const TkvqRequest&>(o), in, a);
}
void write_user(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteUserNode(d, n, static_cast<const TkvqUser&>(o), in);
}
void write_group(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteGroupNode(d, n, static_cast<const TkvqGroup&>(o), in);
}

std::unique_ptr<TkvqBaseObject> read_request(const XmlNode& n, OwnedList<TkvqBaseObject>& list,
                                             const XmlCodec& codec) {
    return ReadRequestNode(n, list, codec);
}

XmlCodec make_import() {
    XmlCodec c;
    c.Writers = {
        {u"VelkornUser", is<TkvqUser>, write_user},
        {u"VelkornGroup", is<TkvqGroup>, write_group},
        {u"kvqReq", is<TkvqRequest>, write_request},
    };
    // Names for reading are in lower case because ReadRequestNode lowers the typ attribute before
    // it compares; the names for writing keep their capitals.
    c.Readers = {{u"kvqreq", u"kvqreq", read_request}};
    // The import program reads requests in a reply's list, and no documents.
    c.DataItems = c.Readers;
    c.RemoveCrLf = true;
    return c;
}

// One embedded object, written into the data element itself.  A search is
// written whole in its "fav" form, which the server reads as a search; a
// request is only named, a grid configuration not even that.
void write_one(XmlDocument& d, XmlNode& data, const TkvqBaseObject& o) {
    if (is<TkvqBaseSearch>(o)) {
        data.SetAttribute(u"typ", u"fav");
        WriteSearchNode(d, &data, static_cast<const TkvqBaseSearch&>(o), -1, true);
        return;
    }
    if (is<TkvqRequest>(o)) {
        data.SetAttribute(u"typ", u"kvqReq");
        return;
    }
    if (is<TkvqGridConfig>(o)) return;
    // Looked up in the full table whichever codec the request itself is written with. An object
    // without a row leaves the data element without a typ.
    const ClassTagRow* row = XmlCodec::Full().WriterFor(o);
    if (!row) return;
    data.SetAttribute(u"typ", std::u16string(row->Tag));
    row->Write(d, &data, o, true, WriteArgs{true, 0, nullptr});
}

// The text of a child that holds at most one text; XmlError otherwise.
std::u16string text_of(const XmlNode& c) { return c.Value().value_or(u""); }

// One value of a search row: XmlError for a number or date that does not
// read, so that a row is never shown with a wrong value.
Variant row_value(const XmlNode& v) {
    const std::u16string* typ = v.Attribute(u"typ");
    // A value without a typ counts as text.
    const std::u16string t = typ ? AsciiLower(*typ) : u"str";
    if (t == u"nonetype" || t == u"none") return Variant::Null();
    // A value that has child elements is taken as empty text before the type is looked at.
    const std::u16string text = v.Elements().empty() ? v.Value().value_or(u"") : u"";
    if (t == u"int" || t == u"long") return Variant(ReadInt64(text));
    if (t == u"bool") return Variant(ReadBool(text));
    if (t == u"float") {
        double d = 0;
        const std::string a = Utf16ToUtf8(text);
        // from_chars ignores the locale, and the test of the end pointer refuses leftovers: "1.5x"
        // and "1,5" both stop early and throw.
        const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), d);
        if (ec != std::errc() || end != a.data() + a.size())
            throw XmlError("a floating number that does not read");
        return Variant(d);
    }
    if (t == u"datetime" || t == u"datetime.datetime" || t == u"date") {
        const auto d = ReadWireDate(text);
        if (!d) throw XmlError("a date that does not read");
        return Variant::FromDate(*d);
    }
    return Variant(text);
}

// The rows of a search reply: a list of lists (or tuples) of values.
bool read_rows(const XmlNode& data, TkvqRequest& r) {
    // Two passes: the first only checks that every entry is a list or tuple, so a false result
    // leaves the request untouched and the caller can treat the data as a list of objects. An
    // empty list gives false too.
    const auto rows = data.Elements();
    for (const XmlNode* row : rows) {
        const std::u16string* typ = row->Attribute(u"typ");
        const std::u16string t = typ ? AsciiLower(*typ) : u"";
        if (row->LowerName() != u"item" || (t != u"list" && t != u"tuple")) return false;
    }
    for (const XmlNode* row : rows) {
        std::vector<Variant> values;
        // A value that does not read throws through to ReadRequestNode, which then gives up the
        // whole request.
        for (const XmlNode* v : row->Elements()) values.push_back(row_value(*v));
        r.SearchRows.push_back(std::move(values));
    }
    return !rows.empty();
}

// The full-text hits of a reply: one hit object per page of every word.
void read_hits(const XmlNode& data, OwnedList<TkvqBaseObject>& list) {
    const auto words = data.Elements();
    for (size_t pos = 0; pos < words.size(); ++pos) {
        const XmlNode& w = *words[pos];
        const std::u16string* typ = w.Attribute(u"typ");
        if (w.LowerName() != u"item" || !typ || AsciiLower(*typ) != u"dict") continue;
        const std::u16string* name = w.Attribute(u"name");
        for (const XmlNode* page : w.Elements()) {
            auto hit = std::make_unique<TkvqFtxPos>();
            hit->Word = name ? *name : std::u16string();
            // The colour follows the entry's place in the reply, skipped entries included, so all
            // pages of a word share one colour.
            hit->Color = WordColor(int32_t(pos));
            // A page whose positions do not read still yields a hit, with its word and colour but
            // no positions.
            if (auto wp = ReadWordPosNode(*page)) hit->WordList->push_back(std::move(wp));
            list.push_back(std::move(hit));
        }
    }
}

}  // namespace

void WriteRequestNode(XmlDocument& Doc, XmlNode* Node, const TkvqRequest& r, bool InPlace,
                      const WriteArgs& Args) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"kvqReq", InPlace);
        add_text(e, u"_kvqReq__reqtype", u"str", r.ReqType);
        add_text(e, u"profile", u"unicode", r.Profile);
        add_int(e, u"prio", r.Prio);
        add_int(e, u"_VelkornBaseObject__gdocid", r.Gdocid);
        add_int(e, u"_VelkornBaseObject__arcid", r.Arcid);
        add_int(e, u"fields_arcid", r.Addfields_Arcid);
        add_int(e, u"symbolic_arcid", r.SymbolicArcID);
        add_int(e, u"resubuser", r.ResubUserID);
        add_int(e, u"version", r.Version);
        add_int(e, u"revision", r.Revision);
        add_int(e, u"userid", r.UserID);
        add_int(e, u"tim_id", r.TimID);
        add_int(e, u"datalen", r.DataLen);
        add_text(e, u"filename", u"unicode", r.FileName);
        add_text(e, u"filehash", u"str", r.FileHash);
        add_text(e, u"parameter", u"unicode", r.Parameter);
        // Uses the same element name as the plain parameter above; the reader tells the two apart
        // by typ "list".
        if (r.ParameterList && !r.ParameterList->empty()) {
            XmlNode& list = AddValue(e, u"parameter", u"list");
            for (const auto& p : *r.ParameterList) AddValue(list, u"item", u"str", p);
        }
        add_text(e, u"lang", u"str", r.Lang);
        if (r.FileDate != kEmptyDate) {
            const std::u16string wire = WireDateTime(r.FileDate);
            if (!wire.empty()) AddValue(e, u"filedate", u"datetime.datetime", wire);
        }
        add_text(e, u"sessionid", u"str", r.Sessionid);
        add_text(e, u"datatype", u"unicode", r.DataType);
        // Text takes precedence: if DataString is set, the objects in Data are not written.
        if (!r.DataString.empty()) {
            AddValue(e, u"_kvqReq__data", u"unicode", r.DataString);
        } else if (r.Data && !r.Data->empty()) {
            XmlNode& data = e.AddElement(u"_kvqReq__data");
            // A single object is written into the data element itself, two or more as a list of
            // items. A lone null pointer leaves the element empty.
            if (r.Data->size() == 1) {
                if (r.Data->front()) write_one(Doc, data, *r.Data->front());
            } else {
                // the writer's own rows: a nested request in the import
                // program's, every client class otherwise
                const XmlCodec& codec = Args.Codec ? *Args.Codec : XmlCodec::Full();
                WriteObjectList(Doc, &data, *r.Data, false, Args.WithItems, codec);
            }
        }
    } catch (...) {
        // what was written so far stays
    }
}

std::unique_ptr<TkvqRequest> ReadRequestNode(const XmlNode& Node, OwnedList<TkvqBaseObject>& List,
                                             const XmlCodec& Codec) {
    try {
        auto r = std::make_unique<TkvqRequest>();
        for (const XmlNode* c : Node.Elements()) {
            // Elements are matched in lower case, and those without a branch below are skipped;
            // profile and prio, for example, are written by WriteRequestNode but not read back.
            const std::u16string name = c->LowerName();
            const std::u16string* typ = c->Attribute(u"typ");
            const std::u16string t = typ ? AsciiLower(*typ) : u"";
            if (name == u"_kvqreq__reqtype")
                r->ReqType = text_of(*c);
            else if (name == u"filename")
                r->FileName = text_of(*c);
            else if (name == u"filehash")
                r->FileHash = text_of(*c);
            else if (name == u"filedate") {
                // Keeps 19 characters, the length of YYYY-MM-DD HH:MM:SS, so a fraction of a
                // second after them never reaches the date reader.
                const auto d = ReadWireDate(text_of(*c).substr(0, 19));
                if (!d) throw XmlError("a file date that does not read");
                r->FileDate = *d;
            } else if (name == u"_velkornbaseobject__gdocid") {
                r->Gdocid = ReadInt64(text_of(*c));
                // The document's number also serves as the object's own ID.
                r->ID = r->Gdocid;
            } else if (name == u"fields_arcid")
                r->Addfields_Arcid = ReadInt32(text_of(*c));
            else if (name == u"datalen")
                r->DataLen = ReadInt64(text_of(*c));
            else if (name == u"revision")
                r->Revision = ReadInt32(text_of(*c));
            else if (name == u"version")
                r->Version = ReadInt32(text_of(*c));
            else if (name == u"userid")
                r->UserID = ReadInt64(text_of(*c));
            else if (name == u"parameter" && t == u"list") {
                r->ParameterList = std::make_unique<std::vector<std::u16string>>();
                for (const XmlNode* item : c->Elements())
                    r->ParameterList->push_back(text_of(*item));
            } else if (name == u"parameter")
                r->Parameter = text_of(*c);
            else if (name == u"datatype")
                r->DataType = text_of(*c);
            else if (name == u"lang")
                r->Lang = text_of(*c);
            else if (name == u"sessionid")
                r->Sessionid = text_of(*c);
            else if (name == u"_velkornbaseobject__errortext")
                r->DataString = text_of(*c);
            else if (name == u"selected_cols") {
                // Splits at commas and trims blanks: "a, b ,c" gives a, b and c. An empty name
                // between two commas is kept, while a comma at the end adds none.
                r->SearchColumns.clear();
                const std::u16string cols = text_of(*c);
                std::u16string_view rest = cols;
                while (!rest.empty()) {
                    const size_t comma = rest.find(u',');
                    std::u16string_view col = rest.substr(0, comma);
                    while (!col.empty() && col.front() == u' ') col.remove_prefix(1);
                    while (!col.empty() && col.back() == u' ') col.remove_suffix(1);
                    r->SearchColumns.emplace_back(col);
                    if (comma == std::u16string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
            } else if (name == u"truncated")
                r->Truncated = ReadBool(text_of(*c));
            else if (name == u"in_editmode")
                r->InEditMode = text_of(*c);
            else if (name == u"_kvqreq__data" && typ) {
                // The typ decides what the data is. For a list the order of the branches matters:
                // read_rows tries first, and only when it declines are the entries read as
                // objects.
                if (t == u"velkorndocument") {
                    // A codec that reads no documents passes over this one without a note in
                    // UnreadData.
                    if (Codec.ReadsDocuments)
                        if (auto d = ReadDocumentNode(*c)) List.push_back(std::move(d));
                } else if (t == u"list" && read_rows(*c, *r)) {
                    // a search's rows
                } else if (t == u"list") {
                    for (const XmlNode* item : c->Elements()) {
                        if (item->LowerName() != u"item") continue;
                        const std::u16string* it = item->Attribute(u"typ");
                        // An entry without a typ is skipped and not recorded either.
                        if (!it) continue;
                        const std::u16string l = AsciiLower(*it);
                        bool known = false;
                        for (const auto& row : Codec.DataItems) {
                            if (row.Typ != l) continue;
                            known = true;
                            std::unique_ptr<TkvqBaseObject> obj;
                            // Catching here confines the failure to one object; the entries after
                            // it are still read.
                            try {
                                // A nested request puts its own data objects into the same List
                                // while it is being read, so they stand before the request itself.
                                obj = row.Read(*item, List, Codec);
                            } catch (...) {
                            }
                            // an object that does not read is named as
                            // an unknown one is: never dropped unseen
                            if (obj)
                                List.push_back(std::move(obj));
                            else
                                r->UnreadData.push_back(*it);
                            break;
                        }
                        // An object of a class this reader does not know is
                        // named, not dropped unseen; plain values are no objects.
                        static const std::u16string_view kValues[] = {
                            u"str",   u"unicode",  u"int",      u"long",       u"bool",
                            u"float", u"nonetype", u"datetime", u"date",       u"decimal",
                            u"list",  u"tuple",    u"dict",     u"ordereddict"};
                        bool value = false;
                        for (auto v : kValues) value = value || v == l;
                        // Three kinds of entry stay unrecorded here: those a reader row has
                        // handled, plain values such as "int", and documents when this codec reads
                        // none. Any other typ is noted in its original spelling.
                        if (!known && !value &&
                            !(Codec.ReadsDocuments == false && l == u"velkorndocument"))
                            r->UnreadData.push_back(*it);
                    }
                } else if (t == u"dict") {
                    read_hits(*c, List);
                } else if (t == u"str" || t == u"unicode") {
                    // The error text element fills the same member, so if a reply has both, the
                    // later one in the XML remains.
                    r->DataString = text_of(*c);
                }
            }
        }
        return r;
    } catch (...) {
        // the data objects read so far stay in the list
        return nullptr;
    }
}

std::unique_ptr<TkvqWordPos> ReadWordPosNode(const XmlNode& Node) {
    try {
        const std::u16string* typ = Node.Attribute(u"typ");
        const std::u16string* tagtyp = Node.Attribute(u"tagtyp");
        const std::u16string* name = Node.Attribute(u"name");
        // Expects an item of typ list whose name is an integer, the page number; anything else is
        // no page and gives null.
        if (Node.LowerName() != u"item" || !typ || AsciiLower(*typ) != u"list" || !tagtyp ||
            AsciiLower(*tagtyp) != u"int" || !name)
            return nullptr;
        auto wp = std::make_unique<TkvqWordPos>();
        // Pages count from one in the XML and from zero in the object: name "1" becomes 0.
        wp->Page = ReadInt32(*name) - 1;
        TkvqCoordinates at;
        for (const XmlNode* rect : Node.Elements()) {
            const std::u16string* rt = rect->Attribute(u"typ");
            if (!rt || AsciiLower(*rt) != u"dict") continue;
            for (const XmlNode* corner : rect->Elements()) {
                const std::u16string* cn = corner->Attribute(u"name");
                if (!cn) continue;
                const std::u16string l = AsciiLower(*cn);
                // Only the top left and bottom right corners are used, as they fix the rectangle.
                if (l != u"tl" && l != u"br") continue;
                const auto xy = corner->Elements();
                // One incomplete corner makes the whole page null; numbers beyond the second are
                // ignored.
                if (xy.size() < 2) throw XmlError("a corner without two numbers");
                // The vertical number comes first: a tl corner of 10 and 20 means Top 10 and Left
                // 20.
                const int32_t a = ReadInt32(text_of(*xy[0])), b = ReadInt32(text_of(*xy[1]));
                if (l == u"tl") {
                    at.Top = a;
                    at.Left = b;
                } else {
                    at.Bottom = a;
                    at.Right = b;
                }
            }
            wp->Coordinates.push_back(at);
        }
        return wp;
    } catch (...) {
        return nullptr;
    }
}

uint32_t WordColor(int32_t Position) {
    // red in the low byte, then green and blue
    static constexpr uint32_t kColors[4] = {0x1C44C7, 0xD8A275, 0x76D6BC, 0x000080};
    // The remainder of a negative number is negative in C++, so 4 is added before the second one:
    // -1 gives 3, and 5 gives 1. From the fifth word on, the colours repeat.
    return kColors[((Position % 4) + 4) % 4];
}

const XmlCodec& ImportCodec() {
    // Built at the first call and kept until the program ends, so callers may hold on to the
    // reference; C++ lets only one thread do the building.
    static const XmlCodec codec = make_import();
    return codec;
}

}  // namespace kvq
