// The frame of the message parser: object lists to documents and back, the
// class-tag and reader tables, and the wire forms every element shares.
#include "kvq/xml_parser.h"

#include <charconv>
#include <filesystem>
#include <fstream>

#include "kvq/request_xml.h"
#include "kvq/text.h"

namespace kvq {

// ------------------------------------------------------------- the tables

namespace {

// Objects of classes derived from T match too, so a match does not prove the exact class.
template <class T>
bool is(const TkvqBaseObject& o) {
    return dynamic_cast<const T*>(&o) != nullptr;
}

// This and the writers below bring the typed functions to the one signature the table needs. Their
// static_cast checks nothing and relies on the row's Matches test having passed, so in make_full a
// writer must stay paired with the test for its own class.
void write_document(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                    const WriteArgs&) {
    WriteDocumentNode(d, n, static_cast<const TkvqBaseDocument&>(o), in);
}
void write_request(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                   const WriteArgs& a) {
    WriteRequestNode(d, n, static_cast<const TkvqRequest&>(o), in, a);
}
// Requests need the list and the codec, which the read template further down drops; hence an
// adapter of their own.
std::unique_ptr<TkvqBaseObject> read_request(const XmlNode& n, OwnedList<TkvqBaseObject>& list,
                                             const XmlCodec& codec) {
    return ReadRequestNode(n, list, codec);
}

void write_addfield(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                    const WriteArgs& a) {
    WriteAddfieldNode(d, n, static_cast<const TkvqAddField&>(o), in, a.WithItems);
}
void write_statefield(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                      const WriteArgs&) {
    WriteStatefieldNode(d, n, static_cast<const TkvqStateField&>(o), in);
}
void write_annotation(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                      const WriteArgs&) {
    WriteAnnotationNode(d, n, static_cast<const TkvqAnnotation&>(o), in);
}
void write_history(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteHistoryNode(d, n, static_cast<const TkvqHistory&>(o), in);
}
void write_workflow(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                    const WriteArgs&) {
    WriteWorkflowNode(d, n, static_cast<const TkvqWorkflow&>(o), in);
}
void write_dlm(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteDLMNode(d, n, static_cast<const TkvqDLM&>(o), in);
}
void write_prediction(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                      const WriteArgs&) {
    WritePredictionResultNode(d, n, static_cast<const TkvqPredictionResult&>(o), in);
}

// ListPos is the object's index in the list being written, counted from 0 by WriteObjectList.
// Entries that were skipped count as well: in a list of a search, a null and a search, the last
// has position 2.
void write_search(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                  const WriteArgs& a) {
    WriteSearchNode(d, n, static_cast<const TkvqBaseSearch&>(o), a.ListPos, in);
}

void write_grid_config(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                       const WriteArgs&) {
    WriteGridConfigNode(d, n, static_cast<const TkvqGridConfig&>(o), in);
}
void write_user(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteUserNode(d, n, static_cast<const TkvqUser&>(o), in);
}
void write_group(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteGroupNode(d, n, static_cast<const TkvqGroup&>(o), in);
}
void write_archive(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteArchiveNode(d, n, static_cast<const TkvqArchive&>(o), in);
}

// Read is a template argument, so each reader becomes a plain function with the table's signature.
// The unique_ptr to T converts to one of the base class and ownership moves on to the caller; a
// nullptr stays a nullptr.
template <class T, std::unique_ptr<T> (*Read)(const XmlNode&)>
std::unique_ptr<TkvqBaseObject> read(const XmlNode& n, OwnedList<TkvqBaseObject>&,
                                     const XmlCodec&) {
    return Read(n);
}

XmlCodec make_full() {
    XmlCodec c;
    // In the order of the tests: a class derived from a listed one takes
    // the first row it matches.
    c.Writers = {
        {u"VelkornDocument", is<TkvqBaseDocument>, write_document},
        {u"VelkornAddfield", is<TkvqAddField>, write_addfield},
        {u"VelkornStatefield", is<TkvqStateField>, write_statefield},
        {u"VelkornAnnotation", is<TkvqAnnotation>, write_annotation},
        {u"VelkornHistory", is<TkvqHistory>, write_history},
        {u"VelkornWorkflow", is<TkvqWorkflow>, write_workflow},
        {u"VelkornDLM", is<TkvqDLM>, write_dlm},
        {u"VelkornPredictionResult", is<TkvqPredictionResult>, write_prediction},
        {u"fav", is<TkvqBaseSearch>, write_search},
        {u"VelkornGridConfig", is<TkvqGridConfig>, write_grid_config},
        {u"VelkornUser", is<TkvqUser>, write_user},
        {u"VelkornGroup", is<TkvqGroup>, write_group},
        {u"VelkornArchive", is<TkvqArchive>, write_archive},
        {u"kvqReq", is<TkvqRequest>, write_request},
    };
    // The keys are in lower case because ReaderFor lowers the node's name or type before it
    // compares; a key with a capital letter would never match. Both keys of a row are the same
    // word, except for the svn history.
    c.Readers = {
        {u"velkorndocument", u"velkorndocument", read<TkvqDocument, ReadDocumentNode>},
        {u"velkornaddfield", u"velkornaddfield", read<TkvqAddField, ReadAddfieldNode>},
        {u"velkornstatefield", u"velkornstatefield", read<TkvqStateField, ReadStatefieldNode>},
        {u"svn_history", u"svn_fields", read<TkvqSvnField, ReadSvnHistoryNode>},
        {u"workflows", u"workflows", read<TkvqWorkflow, ReadWorkflowNode>},
        {u"velkorndlm", u"velkorndlm", read<TkvqDLM, ReadDLMNode>},
        {u"fav", u"fav", read<TkvqSearch, ReadSearchNode>},
        {u"velkornadentry", u"velkornadentry", read<TkvqADEntry, ReadADEntryNode>},
        {u"velkorngridconfig", u"velkorngridconfig", read<TkvqGridConfig, ReadGridConfig>},
        {u"velkornuser", u"velkornuser", read<TkvqUser, ReadUserNode>},
        {u"velkorngroup", u"velkorngroup", read<TkvqGroup, ReadGroupNode>},
        {u"velkornarchive", u"velkornarchive", read<TkvqArchive, ReadArchiveNode>},
        {u"kvqreq", u"kvqreq", read_request},
    };
    // What a reply's list carries.
    c.DataItems = {
        {u"velkornhistory", {}, read<TkvqHistory, ReadHistoryNode>},
        {u"svn_history", {}, read<TkvqSvnField, ReadSvnHistoryNode>},
        {u"workflows", {}, read<TkvqWorkflow, ReadWorkflowNode>},
        {u"velkornaddfield", {}, read<TkvqAddField, ReadAddfieldNode>},
        {u"velkorndlm", {}, read<TkvqDLM, ReadDLMNode>},
        {u"velkornadentry", {}, read<TkvqADEntry, ReadADEntryNode>},
        {u"velkornpredictionresult", {}, read<TkvqPredictionResult, ReadPredictionResultNode>},
        {u"velkornuser", {}, read<TkvqUser, ReadUserNode>},
        {u"velkorngroup", {}, read<TkvqGroup, ReadGroupNode>},
        {u"velkornarchive", {}, read<TkvqArchive, ReadArchiveNode>},
    };
    c.ReadsDocuments = true;
    return c;
}

}  // namespace

// Built once, on the first call, also when several threads call at the same time, as the language
// guarantees for a local static. The callers share this one codec.
const XmlCodec& XmlCodec::Full() {
    static const XmlCodec full = make_full();
    return full;
}

// The first matching row wins. The pointer leads into Writers, so it holds only while the codec
// lives and the table is not changed. On nullptr WriteObjectList passes over the object.
const ClassTagRow* XmlCodec::WriterFor(const TkvqBaseObject& Obj) const {
    for (const auto& r : Writers)
        if (r.Matches(Obj)) return &r;
    return nullptr;
}

const ReaderRow* XmlCodec::ReaderFor(const XmlNode& Node) const {
    // A "typ" attribute decides alone: if no row knows it, the element's name is not tried.
    // Entries of a written list are all named "item", so the type is their only clue;
    // "VelkornUser" is lowered and finds the "velkornuser" row.
    if (const std::u16string* typ = Node.Attribute(u"typ")) {
        const std::u16string l = AsciiLower(*typ);
        for (const auto& r : Readers)
            if (!r.Typ.empty() && r.Typ == l) return &r;
        return nullptr;
    }
    // Only nodes without a "typ" get here. Rows with an empty name are passed over, so an empty
    // key does not act as a match.
    const std::u16string l = Node.LowerName();
    for (const auto& r : Readers)
        if (!r.Name.empty() && r.Name == l) return &r;
    return nullptr;
}

// -------------------------------------------------------------- the frame

XmlNode& PlaceElement(XmlDocument& Doc, XmlNode* Node, std::u16string_view Tag, bool InPlace) {
    // Without a parent the element becomes the root, even if InPlace is set.
    if (!Node) return Doc.SetRoot(std::u16string(Tag));
    // The caller has already made the element, so Tag goes unused and the element keeps its name,
    // such as "item".
    if (InPlace) return *Node;
    return Node->AddElement(std::u16string(Tag));
}

// A single object becomes one element named by its class tag. Several become "item" elements under
// a list element, with the class tag in "typ". ForceList gives one object the list shape too. Null
// entries and objects without a writer are left out without notice.
void WriteObjectList(XmlDocument& Doc, XmlNode* Node, const ObjectList& List, bool ForceList,
                     bool WithItems, const XmlCodec& Codec) {
    // The size counts null entries, so one object beside one null still takes the list shape.
    const bool listForm = ForceList || List.size() > 1;
    XmlNode* listElem = nullptr;
    if (listForm) {
        // A given Node is itself turned into the list; "objlist" is made only where there is no
        // parent.
        listElem = Node ? Node : &Doc.SetRoot(u"objlist");
        listElem->SetAttribute(u"typ", u"list");
    }
    for (size_t i = 0; i < List.size(); ++i) {
        if (!List[i]) continue;
        const ClassTagRow* row = Codec.WriterFor(*List[i]);
        if (!row) continue;
        XmlNode* elem;
        if (listForm) {
            elem = &listElem->AddElement(u"item");
            elem->SetAttribute(u"typ", std::u16string(row->Tag));
        } else {
            elem = &PlaceElement(Doc, Node, row->Tag, false);
        }
        // In both shapes the element exists by now, so the writer is told to fill it in place.
        // With false, PlaceElement would nest a second element inside it.
        row->Write(Doc, elem, *List[i], true, WriteArgs{WithItems, int(i), &Codec});
    }
}

// An empty result stands for an empty list, even with ForceList, and equally for a failure.
// Encoding applies only to a document made here; a caller's Doc keeps its own. The whole document
// is serialized, not just the part under Node.
std::u16string ObjectListToXml(const ObjectList& List, bool ForceList, std::u16string_view Encoding,
                               std::u16string_view FileName, XmlDocument* Doc, XmlNode* Node,
                               bool WithItems, const XmlCodec& Codec) {
    if (List.empty()) return {};
    try {
        // Declared outside the if, so that a document made here lives until it has been
        // serialized.
        std::unique_ptr<XmlDocument> own;
        if (!Doc) {
            own = std::make_unique<XmlDocument>();
            own->Encoding = std::u16string(Encoding);
            Doc = own.get();
        }
        WriteObjectList(*Doc, Node, List, ForceList, WithItems, Codec);
        std::u16string text = SerializeXml(*Doc);
        if (!FileName.empty()) {
            const std::filesystem::path path(Utf16ToUtf8(FileName));
            // Opening a file does not create its folders. A bare file name has no parent path and
            // needs none.
            if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            const std::string bytes = Utf16ToUtf8(text);
            f.write(bytes.data(), std::streamsize(bytes.size()));
            // Closing first flushes the buffer, so the test that follows also catches a write that
            // fails only at the end.
            f.close();
            if (!f) return {};
        }
        if (Codec.RemoveCrLf) {
            std::u16string out;
            out.reserve(text.size());
            for (size_t i = 0; i < text.size(); ++i) {
                // A carriage return is dropped only together with the line feed right after it;
                // either one alone stays. The bound on i + 1 covers a carriage return at the very
                // end. The file was written before this step and keeps its line breaks.
                if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                    ++i;
                    continue;
                }
                out += text[i];
            }
            text = std::move(out);
        }
        return text;
    } catch (...) {
        return {};
    }
}

// Keeps trouble to one node: an unknown class, a nullptr from the reader or an exception adds no
// object here, and the caller's loop goes on with the next node.
void ReadObjectNode(const XmlNode& Node, OwnedList<TkvqBaseObject>& List, const XmlCodec& Codec) {
    const ReaderRow* row = Codec.ReaderFor(Node);
    if (!row) return;
    try {
        if (auto obj = row->Read(Node, List, Codec)) List.push_back(std::move(obj));
    } catch (...) {
    }
}

OwnedList<TkvqBaseObject> ReadObjectListNode(const XmlNode& Node, const XmlCodec& Codec) {
    OwnedList<TkvqBaseObject> list;
    try {
        const std::u16string name = Node.LowerName();
        // The children of these three containers are the objects. A node of another name is itself
        // taken as one object, which is the shape WriteObjectList gives to a list of one.
        if (name == u"objlist" || name == u"bookmark" || name == u"lesezeichen") {
            for (const XmlNode* c : Node.Elements()) ReadObjectNode(*c, list, Codec);
        } else {
            ReadObjectNode(Node, list, Codec);
        }
    } catch (...) {
        // Exceptions from the readers are held back in ReadObjectNode, so one that arrives here
        // came from the walk itself. The result is then empty, not partial.
        list.clear();
    }
    return list;
}

// Text without a declaration has its root at index 0 and gives an empty list, just like text that
// does not parse. A caller cannot tell these cases from a message without known objects.
OwnedList<TkvqBaseObject> XmlToObjectList(std::u16string_view Text, const XmlCodec& Codec) {
    try {
        auto doc = ParseXml(Text);
        // The root must be the second top-level node, right after the
        // declaration.
        if (doc->RootIndex != 1) return {};
        return ReadObjectListNode(*doc->Root, Codec);
    } catch (...) {
        return {};
    }
}

// ------------------------------------------------------------- wire forms

XmlNode& AddValue(XmlNode& parent, std::u16string_view name, std::u16string_view typ,
                  std::u16string text) {
    // The new element is returned by reference so that a caller can set the text later, as
    // WriteAddfieldNode does for a value that may stay empty.
    XmlNode& n = parent.AddElement(std::u16string(name));
    n.SetAttribute(u"typ", std::u16string(typ));
    n.SetText(std::move(text));
    return n;
}

std::u16string WireBool(bool value) { return value ? u"True" : u"False"; }

std::u16string WireDateTime(TDateTime value) {
    // Default settings: ":" between the parts of the time whatever the
    // user's locale says; the server reads no other form.
    static const FormatSettings wire{};
    // nn is the minute, as mm already means the month. Two blanks part day and time, as in
    // "2024-03-05  14:07:09"; ReadWireDate skips a run of blanks and so reads this form back.
    return FormatDateTime(u"yyyy-mm-dd  hh:nn:ss", value, wire);
}

std::u16string WireDay(TDateTime value) {
    static const FormatSettings wire{};
    std::u16string s = FormatDateTime(u"yyyy-mm-dd", value, wire);
    // The time is fixed text, so the hour in value does not show. An empty day stays empty and
    // does not turn into a bare time.
    if (!s.empty()) s += u" 00:00:00";
    return s;
}

// Just the word "true", in whatever case, counts. "1" and an empty text give false and throw
// nothing, unlike a bad number in ReadInt32.
bool ReadBool(std::u16string_view text) { return AsciiLower(text) == u"true"; }

namespace {

// The whole text must be one number that fits T. Blanks, an empty text and overflow throw
// XmlError: 2147483648 is refused for 32 bits and read for 64.
template <class T>
T read_int(std::u16string_view text) {
    std::string s;
    for (char16_t c : text) {
        // Has to come before the cast, which keeps only the low byte: U+0130 would turn into 0x30,
        // the digit 0.
        if (c > 127) throw XmlError("not a number");
        s += char(c);
    }
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars takes a minus sign but no plus sign, so a leading plus is stepped over: "+5"
    // reads as 5.
    if (b != e && *b == '+') ++b;
    T v{};
    const auto r = std::from_chars(b, e, v);
    // An r.ptr short of e means that text was left over, like the "a" in "12a".
    if (s.empty() || r.ec != std::errc() || r.ptr != e) throw XmlError("not a number: " + s);
    return v;
}

// Reads up to maxN digits from position i and moves i past them, also when it returns false. A
// further digit right behind is a failure: "123" with maxN 2 stops after 12 and is refused. maxN
// must not go above 9, or out could overflow an int.
bool digits(std::u16string_view s, size_t& i, int minN, int maxN, int& out) {
    int n = 0;
    out = 0;
    while (i < s.size() && n < maxN && s[i] >= u'0' && s[i] <= u'9') {
        out = out * 10 + (s[i] - u'0');
        ++i;
        ++n;
    }
    return n >= minN && !(i < s.size() && s[i] >= u'0' && s[i] <= u'9');
}

}  // namespace

int32_t ReadInt32(std::u16string_view text) { return read_int<int32_t>(text); }
int64_t ReadInt64(std::u16string_view text) { return read_int<int64_t>(text); }

// A cursor i moves through the text once, and the first thing out of place gives nullopt. Single
// digits are accepted, so "2024-3-5" reads like "2024-03-05".
std::optional<TDateTime> ReadWireDate(std::u16string_view s) {
    DateTimeParts p;
    size_t i = 0;
    while (i < s.size() && s[i] == u' ') ++i;
    // The order within the condition matters: digits moves i, then i is checked against the end,
    // and only then does s[i++] read the separator and step past it.
    if (!digits(s, i, 1, 4, p.Year) || i >= s.size() || s[i++] != u'-') return std::nullopt;
    if (!digits(s, i, 1, 2, p.Month) || i >= s.size() || s[i++] != u'-') return std::nullopt;
    if (!digits(s, i, 1, 2, p.Day)) return std::nullopt;
    if (i < s.size() && s[i] == u' ') {
        while (i < s.size() && s[i] == u' ') ++i;
        // Blanks up to the end are accepted and mean there is no time. If something follows, hour
        // and minute are both required: "2024-03-05 14" is refused, "2024-03-05 14:07" is read.
        if (i < s.size()) {
            if (!digits(s, i, 1, 2, p.Hour) || i >= s.size() || s[i++] != u':') return std::nullopt;
            if (!digits(s, i, 1, 2, p.Minute)) return std::nullopt;
            if (i < s.size() && s[i] == u':') {
                ++i;
                if (!digits(s, i, 1, 2, p.Second)) return std::nullopt;
                // A fraction of a second, as the server writes it, is dropped.
                if (i < s.size() && (s[i] == u'.' || s[i] == u',')) {
                    int ignored;
                    ++i;
                    if (!digits(s, i, 1, 9, ignored)) return std::nullopt;
                    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') ++i;
                }
            }
            while (i < s.size() && s[i] == u' ') ++i;
        }
    }
    // Left-over text refuses the date, for instance a "T" straight after the day.
    if (i != s.size()) return std::nullopt;
    TDateTime out;
    // digits looks only at the number of digits, so a month 13 gets this far; whether the parts
    // form a date is decided here.
    if (!TryEncodeDateTime(p, out)) return std::nullopt;
    return out;
}

// ----------------------------------------------------------------- Base64

namespace {
// A character's position is its six-bit value. Base64ToStream works out the same mapping by
// arithmetic, so the two have to change together.
constexpr char16_t kB64[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::u16string EncodeBase64Lines(const std::vector<uint8_t>& bytes) {
    std::u16string out;
    size_t line = 0;
    auto put = [&](char16_t c) {
        out += c;
        // 76 is a multiple of 4, so a break falls between groups and not inside one. It follows a
        // full line even at the end of the data: 57 bytes give 76 characters and then a line
        // break.
        if (++line == 76) {
            out += u"\r\n";
            line = 0;
        }
    };
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t b0 = bytes[i];
        // Missing bytes of the last group count as 0 here and show up as "=" below. The bytes 4D
        // 61 give the values 19, 22 and 4 and one padding sign, "TWE=".
        const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        put(kB64[(v >> 18) & 63]);
        put(kB64[(v >> 12) & 63]);
        put(i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : u'=');
        put(i + 2 < bytes.size() ? kB64[v & 63] : u'=');
    }
    return out;
}

// Collects six bits per character in acc and writes three bytes after each fourth one. Line breaks
// are skipped, but a blank throws. The stream is cleared first, so after an exception it holds the
// bytes decoded up to that point and not its former content.
void Base64ToStream(std::u16string_view Text, MemoryStream& Stream) {
    Stream.Clear();
    uint32_t acc = 0;
    int n = 0, pad = 0;
    for (char16_t c : Text) {
        if (c == u'\r' || c == u'\n') continue;
        int v;
        if (c >= u'A' && c <= u'Z')
            v = c - u'A';
        else if (c >= u'a' && c <= u'z')
            v = c - u'a' + 26;
        else if (c >= u'0' && c <= u'9')
            v = c - u'0' + 52;
        else if (c == u'+')
            v = 62;
        else if (c == u'/')
            v = 63;
        else if (c == u'=') {
            ++pad;
            // Padding needs at least two characters before it in the group and may not fill the
            // group beyond four: "TQ==" passes, a third "=" is refused. After a complete group n
            // is 0, so a "=" there throws too.
            if (n + pad > 4 || n < 2) throw XmlError("misplaced Base64 padding");
            continue;
        } else
            throw XmlError("character outside the Base64 alphabet");
        if (pad) throw XmlError("Base64 data after padding");
        acc = (acc << 6) | uint32_t(v);
        if (++n == 4) {
            Stream.Bytes.push_back(uint8_t(acc >> 16));
            Stream.Bytes.push_back(uint8_t(acc >> 8));
            Stream.Bytes.push_back(uint8_t(acc));
            acc = 0;
            n = 0;
        }
    }
    // One character carries only six bits, too few for a byte. Groups of two or three are accepted
    // without padding as well, so "TQ" reads like "TQ==".
    if (n == 1) throw XmlError("truncated Base64 text");
    // Two characters hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and shifted by
    // 4 that is 77, or 4D.
    if (n == 2) Stream.Bytes.push_back(uint8_t(acc >> 4));
    if (n == 3) {
        // Three characters hold 18 bits, with 2 of filler. For "TWE" acc is 79236; shifted by 10
        // it gives 4D, and by 2, cut to a byte, 61.
        Stream.Bytes.push_back(uint8_t(acc >> 10));
        Stream.Bytes.push_back(uint8_t(acc >> 2));
    }
    // Pushing bytes does not set the position, so it is put at the start for whoever reads the
    // stream next.
    Stream.Position = 0;
}

}  // namespace kvq
