// The message parser: a list of client objects to the server's XML object
// format and back, the element writers and readers of fields and of the
// records that travel with documents, and the wire forms they share.
//
// Writers follow one convention (Doc, Node, Object, InPlace): without Node
// the element becomes the document's root; with InPlace its children go
// into Node itself; otherwise it is added as Node's last child.  A writer
// catches its own failures and leaves the element as far as it got.
// Readers take one element and return a new object, or none when the
// element cannot be read; they never leave a half-read object behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvq/admin_objects.h"
#include "kvq/base_objects.h"
#include "kvq/grid_config.h"
#include "kvq/memory_stream.h"
#include "kvq/objects.h"
#include "kvq/search.h"
#include "kvq/xml_dom.h"

namespace kvq {

// References to objects; the list owns none of them.
using ObjectList = std::vector<TkvqBaseObject*>;

class XmlCodec;

// What the frame hands an element writer beside the placement.
struct WriteArgs {
    bool WithItems = true;
    int ListPos = 0;  // the object's position in the written list
    const XmlCodec* Codec = nullptr;
};

using ElementWriter = void (*)(XmlDocument& Doc, XmlNode* Node, const TkvqBaseObject& Obj,
                               bool InPlace, const WriteArgs& Args);
// A reader may append objects of its own before its result (a request's
// embedded data).
using ElementReader = std::unique_ptr<TkvqBaseObject> (*)(const XmlNode& Node,
                                                          OwnedList<TkvqBaseObject>& List,
                                                          const XmlCodec& Codec);

// One writable class: its tag, its test (the class or a class derived from
// it) and its writer.  The first matching row decides.
struct ClassTagRow {
    std::u16string_view Tag;
    bool (*Matches)(const TkvqBaseObject&);
    ElementWriter Write;
};

// One readable element, by its lower-cased `typ` or, without `typ`, by its
// lower-cased name.
struct ReaderRow {
    std::u16string_view Typ;
    std::u16string_view Name;
    ElementReader Read;
};

// The classes a program writes and reads.  `Full()` is every client
// class; a program that needs fewer (the import program: requests, users
// and groups) builds its own profile from the same rows.
class XmlCodec {
public:
    std::vector<ClassTagRow> Writers;
    std::vector<ReaderRow> Readers;
    // The items of a request's embedded list, by their lower-cased `typ`.
    std::vector<ReaderRow> DataItems;
    // A document embedded in a request is read.
    bool ReadsDocuments = false;
    // Removes every CR LF pair from the written text.
    bool RemoveCrLf = false;

    static const XmlCodec& Full();
    const ClassTagRow* WriterFor(const TkvqBaseObject& Obj) const;
    const ReaderRow* ReaderFor(const XmlNode& Node) const;
};

// ------------------------------------------------------------------ frame

// The document of `List`: single form for one object (unless ForceList),
// otherwise "objlist" with one typed "item" per written object.  `Encoding`
// names the declaration of a new document ("US-ASCII" or "utf-8").  With
// `FileName` the document is also saved there (missing folders are
// created).  With `Doc` (and `Node`) the objects go into that document.
// The empty text for an empty list or any failure.
std::u16string ObjectListToXml(const ObjectList& List, bool ForceList, std::u16string_view Encoding,
                               std::u16string_view FileName = {}, XmlDocument* Doc = nullptr,
                               XmlNode* Node = nullptr, bool WithItems = true,
                               const XmlCodec& Codec = XmlCodec::Full());

// New objects of a text that begins with the XML declaration directly
// followed by the root element; an empty list for anything else.
OwnedList<TkvqBaseObject> XmlToObjectList(std::u16string_view Text,
                                          const XmlCodec& Codec = XmlCodec::Full());

void WriteObjectList(XmlDocument& Doc, XmlNode* Node, const ObjectList& List, bool ForceList,
                     bool WithItems, const XmlCodec& Codec = XmlCodec::Full());
OwnedList<TkvqBaseObject> ReadObjectListNode(const XmlNode& Node,
                                             const XmlCodec& Codec = XmlCodec::Full());
// Appends what the element yields; an element whose reader fails adds nothing.
void ReadObjectNode(const XmlNode& Node, OwnedList<TkvqBaseObject>& List,
                    const XmlCodec& Codec = XmlCodec::Full());

// The element a writer fills, by the placement convention.
XmlNode& PlaceElement(XmlDocument& Doc, XmlNode* Node, std::u16string_view Tag, bool InPlace);

// -------------------------------------------------------------- wire forms

// A new last child `name` with `typ` and the text (none when empty).
XmlNode& AddValue(XmlNode& parent, std::u16string_view name, std::u16string_view typ,
                  std::u16string text = {});
std::u16string WireBool(bool value);  // "True" / "False"
// "yyyy-mm-dd  hh:nn:ss" (two blanks); the empty text outside the valid days.
std::u16string WireDateTime(TDateTime value);
// "yyyy-mm-dd 00:00:00" of the value's day.
std::u16string WireDay(TDateTime value);
// True exactly for "true" in any case.
bool ReadBool(std::u16string_view text);
// Decimal with an optional sign; XmlError otherwise.
int32_t ReadInt32(std::u16string_view text);
int64_t ReadInt64(std::u16string_view text);
// "yyyy-mm-dd", then optionally blanks and "hh:nn" or "hh:nn:ss" with a
// fraction of a second ("." or "," and digits) that is dropped.
std::optional<TDateTime> ReadWireDate(std::u16string_view text);

// Base64 (RFC 4648 alphabet, padded) with CR LF after every full line of
// 76 characters.
std::u16string EncodeBase64Lines(const std::vector<uint8_t>& bytes);
// Empties `Stream` and writes the bytes `Text` encodes into it, positioned
// at 0.  CR and LF are skipped; any other character outside the alphabet,
// or padding inside the text, throws XmlError.
void Base64ToStream(std::u16string_view Text, MemoryStream& Stream);

// -------------------------------------------------------- document element

// The document's children in their fixed order (fields, state fields,
// annotations and history entries as typed items; links as one ";"-joined
// text).  No file content travels here but the annotation layers.
void WriteDocumentNode(XmlDocument& Doc, XmlNode* Node, const TkvqBaseDocument& Document,
                       bool InPlace);
// A document of the server's answers or of the client's own writer, or none
// when a number, GUID or date does not read (index and state values, field
// rights and the dates of version and workflow entries never fail it).
std::unique_ptr<TkvqDocument> ReadDocumentNode(const XmlNode& Node);
// The field rights of a field's "rights" child; a right that does not read
// ends the list.
std::unique_ptr<OwnedList<TkvqFieldRight>> ReadFieldRightsNode(const XmlNode& Node);

// Lists the vector objects of a stored annotation layer (its handle, kind
// and text, in the layer's order), for the reader of documents.  The
// default lists none: the layer's bytes are kept, its object list stays
// empty.  A reader that cannot load the stream throws.
class AnnotationLayerReader {
public:
    virtual ~AnnotationLayerReader() = default;
    virtual std::vector<TkvqAnnoObj> ListObjects(const MemoryStream& Stream) const;
};
// The reader the document reader uses from now on (none: the default); the
// caller keeps it alive.
void SetAnnotationLayerReader(const AnnotationLayerReader* Reader);

// ---------------------------------------------------------- field elements

void WriteAddfieldNode(XmlDocument& Doc, XmlNode* Node, const TkvqAddField& Field, bool InPlace,
                       bool WithItems);
std::unique_ptr<TkvqAddField> ReadAddfieldNode(const XmlNode& Node);
void WriteStatefieldNode(XmlDocument& Doc, XmlNode* Node, const TkvqStateField& Field,
                         bool InPlace);
std::unique_ptr<TkvqStateField> ReadStatefieldNode(const XmlNode& Node);
// "edit" 0, "date" 1, "combo" 2, "comboChecked" 3, "interval-spin" 5,
// "zahl" 6, "0".."14" that number, anything else -1 (case-sensitive).
int32_t FieldTypeFromText(std::u16string_view Text);

// --------------------------------------------------------- record elements

void WriteHistoryNode(XmlDocument& Doc, XmlNode* Node, const TkvqHistory& Entry, bool InPlace);
void WriteAnnotationNode(XmlDocument& Doc, XmlNode* Node, const TkvqAnnotation& Anno, bool InPlace);
void WriteDLMNode(XmlDocument& Doc, XmlNode* Node, const TkvqDLM& Entry, bool InPlace);
void WritePredictionResultNode(XmlDocument& Doc, XmlNode* Node, const TkvqPredictionResult& Result,
                               bool InPlace);
void WriteWorkflowNode(XmlDocument& Doc, XmlNode* Node, const TkvqWorkflow& Entry, bool InPlace);

std::unique_ptr<TkvqHistory> ReadHistoryNode(const XmlNode& Node);
std::unique_ptr<TkvqDLM> ReadDLMNode(const XmlNode& Node);
std::unique_ptr<TkvqPredictionResult> ReadPredictionResultNode(const XmlNode& Node);
std::unique_ptr<TkvqWorkflow> ReadWorkflowNode(const XmlNode& Node);
std::unique_ptr<TkvqSvnField> ReadSvnHistoryNode(const XmlNode& Node);

// --------------------------------------------------------- search elements

// A search as a "fav" element; `Position` (0 and up) is its "id", a
// negative one lets the search's own `ID` be written.
void WriteSearchNode(XmlDocument& Doc, XmlNode* Node, const TkvqBaseSearch& Search,
                     int32_t Position, bool InPlace);
// A fav element of a message (names in any case); none when a value does
// not convert (a date that does not convert is left Null).
std::unique_ptr<TkvqSearch> ReadSearchNode(const XmlNode& Node);
// A fav element of a favourites file (the older vocabulary, names exactly)
// into `Search`; none for no element or a value that does not convert.
TkvqSearch* FillSearchFromNode(TkvqSearch& Search, const XmlNode* Fav);
// Appends the index and state fields under `Node`; on a failure the fields
// read so far stay.
void FillSearchFields(TkvqSearch& Search, const XmlNode& Node);
// A new search filled from a favourites-file element, or none.
std::unique_ptr<TkvqSearch> FillSearchWithNode(const XmlNode& Fav);
// The favourites of the file at `Path`: only the one with that "id" (ID 0
// and up) and "name_fav" (Name not empty), only those of the user and group
// (0 and up).  None for a missing file, a text that does not parse, or any
// failure while the list is built.
std::unique_ptr<OwnedList<TkvqSearch>> ReadXMLFile(const std::string& Path,
                                                   std::u16string_view Name, int64_t ID,
                                                   int32_t UserID, int32_t GroupID);

// ------------------------------------------------ grid configuration

// The grid configuration as kept with a grid field: fixed children in a
// fixed order, flags only when set, enumerations as ordinals, the columns
// as typed "item" children of "columns".  Errors of the document pass on.
void WriteGridConfigNode(XmlDocument& Doc, XmlNode* Node, const TkvqGridConfig& Config,
                         bool InPlace);
void WriteColumnConfigNode(XmlDocument& Doc, XmlNode* Node, const TkvqColumnConfig& Column,
                           bool InPlace);
// The lenient readers: names in any case, unknown children and "typ"
// ignored, missing or empty values keep the defaults.  None when a number
// does not read, a value child holds elements, or (for the grid) one of
// its columns fails; they never throw.
std::unique_ptr<TkvqGridConfig> ReadGridConfig(const XmlNode& Node);
std::unique_ptr<TkvqColumnConfig> ReadColumnConfig(const XmlNode& Node);
// The configuration of a stored text ("values_query"), or none.
std::unique_ptr<TkvqGridConfig> ReadGridConfigText(std::u16string_view Text);

// ------------------------------------------- directory and archive elements

void WriteUserNode(XmlDocument& Doc, XmlNode* Node, const TkvqUser& User, bool InPlace);
void WriteGroupNode(XmlDocument& Doc, XmlNode* Node, const TkvqGroup& Group, bool InPlace);
// Only changed rights and field rights travel.
void WriteArchiveNode(XmlDocument& Doc, XmlNode* Node, const TkvqArchive& Archive, bool InPlace);
// The catalogue objects as the server writes them (flags as a list of
// names, a name text or a number; an archive's rights as a VelkornRights).
std::unique_ptr<TkvqUser> ReadUserNode(const XmlNode& Node);
std::unique_ptr<TkvqGroup> ReadGroupNode(const XmlNode& Node);
std::unique_ptr<TkvqArchive> ReadArchiveNode(const XmlNode& Node);
void WriteRightsNode(XmlDocument& Doc, XmlNode* Node, const TkvqRights& Rights, bool InPlace);
void WriteFieldRightNode(XmlDocument& Doc, XmlNode* Node, const TkvqFieldRight& Right,
                         bool InPlace);
// A directory entry of the server's answers, or none.
std::unique_ptr<TkvqADEntry> ReadADEntryNode(const XmlNode& Node);

}  // namespace kvq
