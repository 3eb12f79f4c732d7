// The client object model's root and the classes every client program
// shares: documents with their streams, annotations and links, fields with
// their rights, the protocol request and the small value objects.  The
// message parser fills these objects from the XML object format and writes
// them back; nothing here talks to the server.
//
// Properties that only read and write their value are public members named
// as the property; properties with an effect or read-only ones are methods.
// Owned lists and objects are held by std::unique_ptr (a list may be absent),
// references to components and views by plain pointers.
//
// Threads: the eight process flags of a document are the only state that
// another thread may read or change; everything else belongs to one thread
// at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvq/datetime.h"
#include "kvq/delimited_list.h"
#include "kvq/guid.h"
#include "kvq/image_view.h"
#include "kvq/memory_stream.h"
#include "kvq/variant.h"

namespace kvq {

template <class T>
using OwnedList = std::vector<std::unique_ptr<T>>;

// Error codes of the object model.
inline constexpr int kErrAnnoOfStoredDocument = 5010;  // re-paging annotations of a stored document
inline constexpr int kErrAnnoUpdate = 5011;            // re-paging or deleting annotations failed
inline constexpr int kErrCloneStep = 5013;             // a part of a clone failed

// A string list that travels as one text with ";" as strict delimiter.
std::unique_ptr<DelimitedList> NewStrictList();

class TkvqBaseObject {
public:
    TkvqBaseObject();
    virtual ~TkvqBaseObject() = default;

    // Back to the values of a new object (`TempID` and `Addfields_Arcid`
    // stay).  A class may bring a reset of its own; a reset through a
    // reference to this class runs the one its class overrides, if any.
    void Reset() { DoReset(); }
    // Copies the root's values except `TempID`.
    virtual void Clone(const TkvqBaseObject& Source);

    int64_t ID = -1;
    std::u16string TempID{kNullGuid};
    int32_t Typ = -1;
    bool Loaded = false;
    bool Modified = false;
    bool GeneralPropertiesModified = false;
    int32_t Addfields_Arcid = 0;
    int32_t SortingPos = -1;

    const std::u16string& Name() const { return FName; }
    void SetName(std::u16string v);
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(std::u16string v);
    int32_t Status() const { return FStatus; }
    void SetStatus(int32_t v);
    int32_t ErrorCode() const { return FErrorCode; }
    bool Initialized() const { return FInitialized; }

protected:
    // For the classes whose construction leaves every root value zero.
    struct ZeroRoot {};
    explicit TkvqBaseObject(ZeroRoot);

    virtual void DoReset();

    std::u16string FName;
    std::u16string FDescription;
    int32_t FStatus = -1;
    int32_t FErrorCode = -1;
    bool FInitialized = false;
};

struct TDocLink {
    int64_t RefID = 0;
    std::u16string RefName;
    int32_t Count = 0;
    int64_t GDocID = 0;
};

// One vector object of an annotation layer.  `ObjKind` is the annotation
// library's object kind number.
struct TkvqAnnoObj {
    int32_t ID = 0;
    int32_t ObjKind = 0;
    std::u16string ObjText;
    bool Modified = false;
    std::u16string NewText{};
    std::u16string Name{};
    int32_t ModifiedType = 0;
};

class TkvqHistory : public TkvqBaseObject {
public:
    // Leaves the root values zero (`ID` 0, not -1).
    TkvqHistory() : TkvqBaseObject(ZeroRoot{}) {}
    using TkvqBaseObject::Clone;
    void Clone(const TkvqHistory& Source);

    int32_t Taskid = 0;
    int64_t Userid = 0;
    int64_t Gdocid = 0;
    TDateTime Date = 0;
    std::u16string Msg;
    std::u16string Value1;
    std::u16string Value2;
    std::u16string Value3;
    std::u16string UserName;
};

// The annotation layer of one page.
class TkvqAnnotation : public TkvqBaseObject {
public:
    TkvqAnnotation();
    using TkvqBaseObject::Clone;
    // Page, layer, privacy, rights, `Modified`, stream, objects and history;
    // a failure leaves the copy as far as it got.
    void Clone(const TkvqAnnotation& Source);
    void ClearHistoryList();

    std::unique_ptr<MemoryStream> AnnoStream;
    int32_t Page = 0;
    int32_t Layer = 0;
    bool Priv = false;
    std::u16string FilePath;
    std::u16string Text;
    int32_t Rights = 0;
    std::unique_ptr<OwnedList<TkvqHistory>> History;
    bool Deleted = false;
    std::vector<TkvqAnnoObj> ObjList;
};

// One right of a user or group on one index field.
class TkvqFieldRight {
public:
    void Clone(const TkvqFieldRight& Source);

    int32_t Rights = -1;  // bits: 1 read, 2 write, 4 modify
    int32_t ArcID = -1;
    int32_t FieldID = -1;
    int32_t Userid = -1;
    int32_t Groupid = -1;
    int32_t Fieldpos = -1;
    bool Modified = false;
    bool Deleted = false;
    std::u16string ArcTempID{kNullGuid};
};

// Base of the index and state fields.
class TkvqBaseField : public TkvqBaseObject {
public:
    TkvqBaseField();
    using TkvqBaseObject::Clone;
    // Appends copies of the source's field rights to this field's.
    void Clone(const TkvqBaseField& Source);

    int32_t Flags = 0;
    bool Assigned = false;
    int32_t Fieldpos = 0;
    std::unique_ptr<OwnedList<TkvqFieldRight>> FieldRights;
    std::u16string DisplayName;
    std::u16string DefaultValue;
    int32_t IndexTableID = 0;
    Variant Value = Variant::Null();
    Variant ValueHigh = Variant::Null();
    Variant OldValue = Variant::Null();
    int32_t ControlType = -1;
    bool Enabled = false;
    std::u16string ControlItems;
    int32_t Size = -1;
    int32_t Mode = 0;
    int32_t Options = 0;
    bool ModifiedSearch = false;
    bool Negate = false;
    bool Or_Junction = false;

protected:
    int32_t FValueType = -1;
};

class TkvqString {
public:
    TkvqString() = default;
    explicit TkvqString(std::u16string AValue) : Value(std::move(AValue)) {}
    void Clone(const TkvqString& Source) { Value = Source.Value; }

    std::u16string Value;
};

// A classification result for one page.
class TkvqPredictionResult : public TkvqBaseObject {
public:
    using TkvqBaseObject::Clone;
    void Clone(const TkvqPredictionResult& Source);

    std::u16string GUID;
    int32_t Page = -1;
    int32_t ClassID = -1;
};

// The connection a request travels on; set by the connection, freed with
// the request.
class RequestSocket {
public:
    virtual ~RequestSocket() = default;
};

// Request or response of the server protocol.  The request creates none of
// its object references; whoever builds it fills them.  It frees `Anno`,
// `Fields`, `Tasks`, `Sock` and the `Data` list, but not the objects in
// `Data`: those belong to the code that put them there.
class TkvqRequest : public TkvqBaseObject {
public:
    std::u16string ReqType;
    std::unique_ptr<TkvqBaseObject> Anno;
    std::unique_ptr<std::vector<TkvqBaseObject*>> Data;
    std::unique_ptr<TkvqBaseObject> Fields;
    std::unique_ptr<TkvqBaseObject> Tasks;
    int64_t ResubUserID = -1;
    std::u16string FileName;
    int64_t DataLen = -1;
    std::u16string FileHash;
    TDateTime FileDate = kEmptyDate;
    int32_t Page = -1;
    int32_t Revision = -1;
    int32_t AnnoType = -1;
    int64_t AnnoUserID = -1;
    // The request's own status; the root's stays as constructed.
    int32_t Status = -1;
    std::unique_ptr<RequestSocket> Sock;
    std::u16string Parameter;
    // Further parameter texts; created by whoever fills them.
    std::unique_ptr<std::vector<std::u16string>> ParameterList;
    int32_t Prio = 0;
    int64_t Gdocid = 0;
    int32_t Version = 0;
    int64_t UserID = 0;
    std::u16string DataString;
    std::u16string Profile;
    std::u16string Lang;
    int64_t Arcid = 0;
    int64_t SymbolicArcID = -1;
    int64_t TimID = -1;
    std::u16string DataType;
    std::u16string Sessionid;
    // The classes (`typ`) of the objects in the reply's data list that the
    // reader does not know, or whose object did not read: they are not in
    // the reply's objects.
    std::vector<std::u16string> UnreadData;
    // A search reply's rows (respSearch): the columns delivered
    // (`selected_cols`, split at ","), one row of values per document in
    // the columns' order (whole numbers Int64, floating numbers Double,
    // dates Date, None Null, True/False Boolean, a Decimal its exact text,
    // any other value its text), whether the server cut the result at its
    // cap (`truncated`) and the documents in edit (`in_editmode`).
    std::vector<std::u16string> SearchColumns;
    std::vector<std::vector<Variant>> SearchRows;
    bool Truncated = false;
    std::u16string InEditMode;
};

class TkvqBaseSearchProcessing {
public:
    int32_t Version = 0;
};

// A document with its streams, annotations and links.  It owns its streams,
// lists and annotations; it refers to a scan-pool view and a thumbnail view
// without owning them.
class TkvqBaseDocument : public TkvqBaseObject {
public:
    TkvqBaseDocument();
    ~TkvqBaseDocument() override;

    using TkvqBaseObject::Clone;
    // Copies `Source` into this document.  `WithThumbnailView` has no
    // effect at this level.  Failures of a stream copy set `ErrorCode` 5013
    // and the copy goes on.
    void Clone(TkvqBaseDocument& Source, bool WithTempID, bool WithOriStream, bool WithProcesses,
               bool WithThumbnailView, bool OnlyDoc, bool WithDocStream);

    bool HasAnnotation() const { return Annotations && !Annotations->empty(); }
    // The first annotation of page `PageIdx` on layer `LayerIdx` (any layer
    // for -1), with its index in `ContainerIdx`; none and -1 if there is
    // none.  Without an annotation list `ContainerIdx` stays as it was.
    TkvqAnnotation* GetAnnotation(int32_t PageIdx, int64_t LayerIdx, int32_t& ContainerIdx);
    // Moves the first annotation of `OldPage` to `NewPage`; only for a
    // document without an ID (5010 otherwise).
    void SetAnnoPageCount(int32_t OldPage, int32_t NewPage);
    // Frees the first annotation of `Page` and, with `MovePage`, moves every
    // later page's annotation one page up; documents with an ID stay as
    // they are.
    void DeleteAnno(int32_t Page, bool MovePage);

    void StartProcess() { FInProcess = true; }
    void EndProcess() { FInProcess = false; }
    void StartLoadProcess() { FInLoadProcess = true; }
    void EndLoadProcess() { FInLoadProcess = false; }
    void StartShowProcess() { FInShowProcess = true; }
    void EndShowProcess() { FInShowProcess = false; }
    void StartRefreshProcess() { FInRefreshProcess = true; }
    void EndRefreshProcess() { FInRefreshProcess = false; }
    void StartSaveProcess() { FInSaveProcess = true; }
    void EndSaveProcess() { FInSaveProcess = false; }
    void StartCloneProcess() { FInCloneProcess = true; }
    // Wakes a destructor that waits for the clone's end.
    void EndCloneProcess();
    void StartDeleteProcess() { FInDeleteProcess = true; }
    void EndDeleteProcess() { FInDeleteProcess = false; }
    void StartMoveProcess() { FInMoveProcess = true; }
    void EndMoveProcess() { FInMoveProcess = false; }

    bool InProcess() const { return FInProcess; }
    bool InSaveProcess() const { return FInSaveProcess; }
    bool InLoadProcess() const { return FInLoadProcess; }
    bool InShowProcess() const { return FInShowProcess; }
    bool InRefreshProcess() const { return FInRefreshProcess; }
    bool InCloneProcess() const { return FInCloneProcess; }
    bool InDeleteProcess() const { return FInDeleteProcess; }
    bool InMoveProcess() const { return FInMoveProcess; }
    bool GetInProcesses() const;
    void SetProcesses(bool Value);

    int32_t PageCount() const { return FPageCount; }
    void SetPageCount(int32_t v);
    // A document without an ID is always editable.
    bool InEditMode() const { return FInEditMode || ID == -1; }
    void SetInEditMode(bool v) { FInEditMode = v; }

    int64_t TimID = -1;
    int64_t ResubUserID = 0;
    std::u16string Filter;
    std::u16string OcrType;
    std::u16string InEditIDs;
    Variant ModifiedDate = Variant::Null();
    Variant TargetDate = Variant::Null();
    Variant Expired;
    std::unique_ptr<DelimitedList> AboUserid;
    std::u16string UserName;
    std::u16string Editor;
    std::u16string Info;
    int32_t Alarm = 0;
    int32_t TimerOptions = 0;
    int32_t Expired_Setby = 0;
    int32_t Expired_Userid = 0;
    bool Expired_Modified = false;
    int64_t ArcID = -1;
    std::u16string DocLoc;
    std::u16string ExtLoc;
    std::u16string OriLoc;
    std::u16string SrcLoc;
    std::u16string FullTXT;
    std::u16string DocTags;
    std::unique_ptr<MemoryStream> DocStream;
    std::unique_ptr<MemoryStream> OriStream;
    std::unique_ptr<MemoryStream> AnnoStream;
    std::unique_ptr<MemoryStream> LetterStream;
    int64_t CheckOutUserID = -1;
    int32_t DocType = 0;
    std::u16string FileType;
    std::u16string FileName;
    bool HasPreview = false;
    int64_t UserID = -1;
    Variant DocDate;
    bool RevSave = false;
    int64_t ModifiedUserID = -1;
    int64_t EditmodeUserID = 0;
    std::u16string DocName;
    bool PreviewChanging = false;
    std::unique_ptr<DelimitedList> SelectedPages;
    std::unique_ptr<OwnedList<TkvqAnnotation>> Annotations;
    int64_t Rights = 0;
    bool Modified_Preview = false;
    bool Modified_Annos = false;
    bool Modified_AnnosDelete = false;
    int64_t SymbolicArcID = -1;
    std::u16string HasSymlinks;
    bool ImporterDocNameModified = false;
    TkvqImageEnMView* ScanPoolView = nullptr;  // not owned
    bool ScanPoolViewchanged = false;
    bool ScanPoolViewLoaded = false;
    TkvqImageEnMView* ThumbnailView = nullptr;  // not owned
    bool HasComment = false;
    std::vector<TDocLink> DocLinkList;

protected:
    void DoReset() override;
    // Everything of a clone but the process flags' bracket.
    void CloneContent(TkvqBaseDocument& Source, bool WithTempID, bool WithOriStream,
                      bool WithProcesses, bool OnlyDoc, bool WithDocStream);
    // Blocks until no clone reads from or writes into this document.
    void WaitWhileCloning() const;

    std::atomic<bool> FInProcess{false};
    std::atomic<bool> FInSaveProcess{false};
    std::atomic<bool> FInLoadProcess{false};
    std::atomic<bool> FInShowProcess{false};
    std::atomic<bool> FInRefreshProcess{false};
    std::atomic<bool> FInCloneProcess{false};
    std::atomic<bool> FInDeleteProcess{false};
    std::atomic<bool> FInMoveProcess{false};

private:
    int32_t FPageCount = 0;
    bool FInEditMode = false;
};

}  // namespace kvq
