/*
 * Keeps the state of a document and of its annotations, history entries, fields and rights, and
 * copies that state from one object to another. Documents own their streams, annotations and
 * lists, while the two views they point to belong to others. A document copy runs inside a bracket
 * that flags both source and target as cloning, and CloneContent works through it in separate
 * steps so that one failure does not stop the rest. Ending the bracket raises a process-wide
 * counter, and WaitWhileCloning sleeps on that counter and not on the document itself. Resets
 * bring an object back to its "nothing loaded" values, mostly -1 for ids.
 */
#include "kvq/base_objects.h"

#include <exception>
#include <stdexcept>

namespace kvq {

namespace {

// Counts the ends of clones.  A destructor waits on this counter, not on
// the document's own flag: the clone's end would otherwise notify an atomic
// that the woken destructor may already have freed.
std::atomic<uint32_t> g_cloneEnds{0};

}  // namespace

// One factory serves the constructor and the clone code, so a list that has to be created again
// during a clone gets the same delimiter and quoting as the first one.
std::unique_ptr<DelimitedList> NewStrictList() {
    return std::make_unique<DelimitedList>(u';', DelimitedList::QuotationMark, true);
}

// ---- root

TkvqBaseObject::TkvqBaseObject() = default;

// Starts the numeric members at 0, whereas DoReset sets the same members to -1. A later reset
// therefore does not bring back the state this constructor made.
TkvqBaseObject::TkvqBaseObject(ZeroRoot)
    : ID(0), Typ(0), SortingPos(0), FStatus(0), FErrorCode(0) {}

// Addfields_Arcid is not touched here, although Clone copies it, so its value survives a reset.
void TkvqBaseObject::DoReset() {
    ID = -1;
    Typ = -1;
    FName.clear();
    FDescription.clear();
    FStatus = -1;
    FErrorCode = -1;
    FInitialized = false;
    Loaded = false;
    Modified = false;
    GeneralPropertiesModified = false;
    SortingPos = -1;
}

// Assigns the members directly and not through the setters. SetName and its siblings would raise
// GeneralPropertiesModified, but the copy has to carry the source's own flag.
void TkvqBaseObject::Clone(const TkvqBaseObject& Source) {
    ID = Source.ID;
    FName = Source.FName;
    FDescription = Source.FDescription;
    Typ = Source.Typ;
    FErrorCode = Source.FErrorCode;
    FStatus = Source.FStatus;
    FInitialized = Source.FInitialized;
    Loaded = Source.Loaded;
    Modified = Source.Modified;
    GeneralPropertiesModified = Source.GeneralPropertiesModified;
    Addfields_Arcid = Source.Addfields_Arcid;
    SortingPos = Source.SortingPos;
}

// Raises the flag even when the new text equals the old one; no comparison is made. SetDescription
// and SetStatus follow the same rule.
void TkvqBaseObject::SetName(std::u16string v) {
    FName = std::move(v);
    GeneralPropertiesModified = true;
}

void TkvqBaseObject::SetDescription(std::u16string v) {
    FDescription = std::move(v);
    GeneralPropertiesModified = true;
}

void TkvqBaseObject::SetStatus(int32_t v) {
    FStatus = v;
    GeneralPropertiesModified = true;
}

// ---- small objects

void TkvqHistory::Clone(const TkvqHistory& Source) {
    TkvqBaseObject::Clone(Source);
    Taskid = Source.Taskid;
    Userid = Source.Userid;
    Gdocid = Source.Gdocid;
    Msg = Source.Msg;
    Value1 = Source.Value1;
    Value2 = Source.Value2;
    Value3 = Source.Value3;
    Date = Source.Date;
    UserName = Source.UserName;
}

TkvqAnnotation::TkvqAnnotation()
    : AnnoStream(std::make_unique<MemoryStream>()),
      History(std::make_unique<OwnedList<TkvqHistory>>()) {}

// Copies the history entry by entry into new objects, so both annotations own their entries
// separately. An exception ends the copy quietly: members assigned before it hold the source's
// values, later ones keep what they had, and the caller gets no sign of it.
void TkvqAnnotation::Clone(const TkvqAnnotation& Source) {
    try {
        Page = Source.Page;
        Priv = Source.Priv;
        Layer = Source.Layer;
        Rights = Source.Rights;
        Modified = Source.Modified;
        if (AnnoStream && Source.AnnoStream) AnnoStream->CopyFrom(*Source.AnnoStream);
        ObjList = Source.ObjList;
        // The old entries must go first, because the loop below appends and would otherwise mix
        // both histories.
        ClearHistoryList();
        if (!History) History = std::make_unique<OwnedList<TkvqHistory>>();
        if (Source.History)
            for (const auto& h : *Source.History) {
                History->push_back(std::make_unique<TkvqHistory>());
                History->back()->Clone(*h);
            }
    } catch (const std::exception&) {
        // the copy stays as far as it got
    }
}

// Removes entries from the back, so they are destroyed last to first. The container itself stays
// and can be filled again.
void TkvqAnnotation::ClearHistoryList() {
    if (!History) return;
    while (!History->empty()) History->pop_back();
}

void TkvqFieldRight::Clone(const TkvqFieldRight& Source) {
    ArcID = Source.ArcID;
    ArcTempID = Source.ArcTempID;
    FieldID = Source.FieldID;
    Userid = Source.Userid;
    Groupid = Source.Groupid;
    Rights = Source.Rights;
    Fieldpos = Source.Fieldpos;
    Modified = Source.Modified;
    Deleted = Source.Deleted;
}

TkvqBaseField::TkvqBaseField() : FieldRights(std::make_unique<OwnedList<TkvqFieldRight>>()) {}

void TkvqBaseField::Clone(const TkvqBaseField& Source) {
    TkvqBaseObject::Clone(Source);
    DisplayName = Source.DisplayName;
    DefaultValue = Source.DefaultValue;
    IndexTableID = Source.IndexTableID;
    Assigned = Source.Assigned;
    ControlType = Source.ControlType;
    ControlItems = Source.ControlItems;
    Enabled = Source.Enabled;
    Size = Source.Size;
    Mode = Source.Mode;
    Options = Source.Options;
    Value = Source.Value;
    ValueHigh = Source.ValueHigh;
    OldValue = Source.OldValue;
    ModifiedSearch = Source.ModifiedSearch;
    Negate = Source.Negate;
    Or_Junction = Source.Or_Junction;
    Flags = Source.Flags;
    Fieldpos = Source.Fieldpos;
    if (!FieldRights) FieldRights = std::make_unique<OwnedList<TkvqFieldRight>>();
    if (Source.FieldRights)
        for (const auto& r : *Source.FieldRights) {
            FieldRights->push_back(std::make_unique<TkvqFieldRight>());
            FieldRights->back()->Clone(*r);
        }
}

void TkvqPredictionResult::Clone(const TkvqPredictionResult& Source) {
    GUID = Source.GUID;
    Page = Source.Page;
    ClassID = Source.ClassID;
}

// ---- document base

TkvqBaseDocument::TkvqBaseDocument()
    : DocStream(std::make_unique<MemoryStream>()),
      OriStream(std::make_unique<MemoryStream>()),
      AnnoStream(std::make_unique<MemoryStream>()),
      LetterStream(std::make_unique<MemoryStream>()),
      SelectedPages(NewStrictList()),
      Annotations(std::make_unique<OwnedList<TkvqAnnotation>>()) {
    // TempID is set here and not in DoReset, so a document keeps the same temporary id through
    // later resets.
    TempID = NewGuid();
    AboUserid = NewStrictList();
    // The qualified call names this class's version, the one that runs during construction anyway,
    // since derived parts do not exist yet. It needs the streams and lists made above, though it
    // tolerates null ones.
    TkvqBaseDocument::DoReset();
}

TkvqBaseDocument::~TkvqBaseDocument() {
    // The views belong to their owners: only their images go.
    if (ScanPoolView) ScanPoolView->Clear();
    ScanPoolView = nullptr;
    if (ThumbnailView) ThumbnailView->Clear();
    ThumbnailView = nullptr;
}

// Empties streams and lists but keeps the objects themselves, so pointers to them stay valid over
// a reset. The annotations are owned by their list and are destroyed, so pointers to those do not.
void TkvqBaseDocument::DoReset() {
    TkvqBaseObject::DoReset();
    TimID = -1;
    Filter.clear();
    ModifiedDate = Variant::Null();
    TargetDate = Variant::Null();
    if (AboUserid) AboUserid->Clear();
    Editor.clear();
    Info.clear();
    Alarm = 0;
    TimerOptions = 0;
    FPageCount = 0;
    ArcID = -1;
    DocLoc.clear();
    ExtLoc.clear();
    OriLoc.clear();
    SrcLoc.clear();
    FullTXT.clear();
    DocTags.clear();
    for (auto* s : {DocStream.get(), OriStream.get(), AnnoStream.get(), LetterStream.get()})
        if (s) s->Clear();
    CheckOutUserID = -1;
    DocType = 0;
    FileType.clear();
    HasPreview = false;
    UserID = -1;
    // Unlike ModifiedDate and TargetDate, which become null, the document date starts at the
    // moment of the reset.
    DocDate = Variant::FromDate(Now());
    RevSave = false;
    ModifiedUserID = -1;
    DocName.clear();
    PreviewChanging = false;
    if (SelectedPages) SelectedPages->Clear();
    // This also runs EndCloneProcess, so a reset clears the clone flag and wakes threads that wait
    // in WaitWhileCloning.
    SetProcesses(false);
    if (Annotations) Annotations->clear();
    FInEditMode = false;
    Modified_Preview = false;
    Modified_Annos = false;
    Modified_AnnosDelete = false;
    SymbolicArcID = -1;
    HasSymlinks.clear();
    ImporterDocNameModified = false;
    ScanPoolViewchanged = false;
    ScanPoolViewLoaded = false;
    HasComment = false;
    DocLinkList.clear();
    // The base reset at the top sets this to false; a document counts as initialized once its
    // reset is done, so this assignment has to come after it.
    FInitialized = true;
    Modified = false;
}

// Clears an earlier error code as well. The count is stored unchecked, and Modified is not raised.
void TkvqBaseDocument::SetPageCount(int32_t v) {
    FErrorCode = 0;
    FPageCount = v;
}

bool TkvqBaseDocument::GetInProcesses() const {
    return FInProcess || FInSaveProcess || FInLoadProcess || FInShowProcess || FInRefreshProcess ||
           FInCloneProcess || FInDeleteProcess || FInMoveProcess;
}

// Sets the process flags together. The clone flag goes through its start and end methods, because
// ending it must also notify the waiting threads.
void TkvqBaseDocument::SetProcesses(bool Value) {
    FInProcess = Value;
    FInSaveProcess = Value;
    FInLoadProcess = Value;
    FInShowProcess = Value;
    FInRefreshProcess = Value;
    FInDeleteProcess = Value;
    FInMoveProcess = Value;
    if (Value)
        StartCloneProcess();
    else
        EndCloneProcess();
}

// The order matters. The flag falls before the counter rises, so a waiter woken by the new count
// finds the flag already cleared. If the counter rose first, a waiter could read the new count,
// still see the flag set and sleep on with nobody left to wake it. After the flag falls, no member
// is touched, since the document may be gone by then.
void TkvqBaseDocument::EndCloneProcess() {
    FInCloneProcess = false;
    g_cloneEnds.fetch_add(1);
    g_cloneEnds.notify_all();
}

// The counter is shared by all documents, so the end of another document's clone wakes this thread
// too. The loop then checks this document's flag and goes back to sleep if it is still set.
void TkvqBaseDocument::WaitWhileCloning() const {
    for (;;) {
        // Read the counter before the flag: an end after this read changes
        // the counter, so the wait below cannot miss it.
        const uint32_t ends = g_cloneEnds.load();
        if (!FInCloneProcess) return;
        g_cloneEnds.wait(ends);
    }
}

// Finds the first annotation on the page; LayerIdx -1 accepts every layer. ContainerIdx receives
// the position in the list, or -1 if nothing fits. Without a list the method returns before
// writing it. The returned pointer still belongs to the document.
TkvqAnnotation* TkvqBaseDocument::GetAnnotation(int32_t PageIdx, int64_t LayerIdx,
                                                int32_t& ContainerIdx) {
    if (!Annotations) return nullptr;
    ContainerIdx = -1;
    for (size_t i = 0; i < Annotations->size(); ++i) {
        TkvqAnnotation* a = (*Annotations)[i].get();
        if (a && a->Page == PageIdx && (LayerIdx == -1 || a->Layer == LayerIdx)) {
            ContainerIdx = int32_t(i);
            return a;
        }
    }
    return nullptr;
}

// Moves the first annotation found on OldPage to NewPage and stops there. This is allowed only
// while ID is -1; otherwise FErrorCode tells the caller. Finding no annotation on OldPage is not
// an error.
void TkvqBaseDocument::SetAnnoPageCount(int32_t OldPage, int32_t NewPage) {
    FErrorCode = 0;
    if (ID != -1) {
        FErrorCode = kErrAnnoOfStoredDocument;
        return;
    }
    if (!Annotations) {
        FErrorCode = kErrAnnoUpdate;
        return;
    }
    for (auto& a : *Annotations)
        if (a && a->Page == OldPage) {
            a->Page = NewPage;
            return;
        }
}

// Does nothing for a document whose ID is not -1, and unlike SetAnnoPageCount it sets no error
// code in that case.
void TkvqBaseDocument::DeleteAnno(int32_t Page, bool MovePage) {
    if (ID != -1) return;
    if (!Annotations) {
        FErrorCode = kErrAnnoUpdate;
        return;
    }
    for (auto it = Annotations->begin(); it != Annotations->end(); ++it)
        if (*it && (*it)->Page == Page) {
            Annotations->erase(it);
            // The erase invalidates the iterator, so the loop has to end here.
            break;
        }
    // Closes the gap left by a removed page, whether or not an annotation was erased. With Page 2,
    // annotations on pages 3 and 5 move to 2 and 4, and those on page 1 stay.
    if (MovePage)
        for (auto& a : *Annotations)
            if (a && a->Page > Page) --a->Page;
}

namespace {

// Runs one step of a clone; a failure marks the clone and the next step runs.
template <class F>
void step(int32_t& errorCode, F&& f) {
    // Work done before the exception is kept, and the rest of that step is skipped. A later step
    // that succeeds does not reset the code, so one failure anywhere stays visible at the end.
    try {
        f();
    } catch (const std::exception&) {
        errorCode = kErrCloneStep;
    }
}

}  // namespace

// Source is not const because its clone flag is set and its document stream is rewound. Both flags
// stay up for the whole copy. Success or failure is read afterwards from FErrorCode.
void TkvqBaseDocument::Clone(TkvqBaseDocument& Source, bool WithTempID, bool WithOriStream,
                             bool WithProcesses, bool /*WithThumbnailView*/, bool OnlyDoc,
                             bool WithDocStream) {
    StartCloneProcess();
    Source.StartCloneProcess();
    CloneContent(Source, WithTempID, WithOriStream, WithProcesses, OnlyDoc, WithDocStream);
    EndCloneProcess();
    Source.EndCloneProcess();
}

// Expects the caller to have opened the clone bracket on both documents. With OnlyDoc the target
// keeps its own streams, annotations and selected pages, and just the plain members are copied.
void TkvqBaseDocument::CloneContent(TkvqBaseDocument& Source, bool WithTempID, bool WithOriStream,
                                    bool WithProcesses, bool OnlyDoc, bool WithDocStream) {
    FErrorCode = 0;
    step(FErrorCode, [&] {
        ID = Source.ID;
        SortingPos = Source.SortingPos;
        // A null id in the source is replaced by a new one in the copy, and the source keeps its
        // null id. Without WithTempID the target's id stays as it was.
        if (WithTempID) TempID = IsNullGuid(Source.TempID) ? NewGuid() : Source.TempID;
        ArcID = Source.ArcID;
        DocDate = Source.DocDate;
        DocLoc = Source.DocLoc;
        ExtLoc = Source.ExtLoc;
        OriLoc = Source.OriLoc;
        DocName = Source.DocName;
        FullTXT = Source.FullTXT;
        DocTags = Source.DocTags;
        Loaded = Source.Loaded;
    });
    if (OnlyDoc) {
        HasPreview = false;
    } else {
        auto copy = [&](std::unique_ptr<MemoryStream>& to, std::unique_ptr<MemoryStream>& from) {
            step(FErrorCode, [&] {
                if (!to || !from) throw std::runtime_error("no stream");
                to->CopyFrom(*from);
            });
        };
        step(FErrorCode, [&] {
            if (!DocStream || !Source.DocStream) throw std::runtime_error("no stream");
            Source.DocStream->Position = 0;
            // The target is emptied even if WithDocStream is false, so it never keeps content that
            // belongs to its former document.
            DocStream->Clear();
            if (WithDocStream && Source.DocStream->Size() > 0)
                DocStream->CopyFrom(*Source.DocStream);
        });
        if (WithOriStream) copy(OriStream, Source.OriStream);
        copy(AnnoStream, Source.AnnoStream);
        copy(LetterStream, Source.LetterStream);
        step(FErrorCode, [&] {
            if (!Annotations) Annotations = std::make_unique<OwnedList<TkvqAnnotation>>();
            Annotations->clear();
            if (Source.Annotations)
                for (const auto& a : *Source.Annotations) {
                    Annotations->push_back(std::make_unique<TkvqAnnotation>());
                    // A null entry in the source becomes an empty annotation here, which keeps the
                    // positions in both lists equal.
                    if (a) Annotations->back()->Clone(*a);
                }
            if (!SelectedPages) SelectedPages = NewStrictList();
            SelectedPages->Items =
                Source.SelectedPages ? Source.SelectedPages->Items : std::vector<std::u16string>{};
            HasPreview = Source.HasPreview;
        });
    }
    step(FErrorCode, [&] {
        DocLinkList = Source.DocLinkList;
        CheckOutUserID = Source.CheckOutUserID;
        DocType = Source.DocType;
        FileType = Source.FileType;
        UserID = Source.UserID;
        RevSave = Source.RevSave;
        Modified = Source.Modified;
        ModifiedUserID = Source.ModifiedUserID;
        EditmodeUserID = Source.EditmodeUserID;
        PreviewChanging = Source.PreviewChanging;
        Rights = Source.Rights;
        FInitialized = Source.FInitialized;
        FInEditMode = Source.InEditMode();
        Modified_Preview = Source.Modified_Preview;
        // A source without a positive value leaves the target's own SymbolicArcID in place instead
        // of overwriting it.
        if (Source.SymbolicArcID > 0) SymbolicArcID = Source.SymbolicArcID;
        HasSymlinks = Source.HasSymlinks;
        TimID = Source.TimID;
        Filter = Source.Filter;
        if (!AboUserid) AboUserid = NewStrictList();
        // The text form carries the entries over, so the two lists share nothing. A source without
        // a list empties the target's.
        AboUserid->SetCommaText(Source.AboUserid ? Source.AboUserid->CommaText() : u"");
        Alarm = Source.Alarm;
        TimerOptions = Source.TimerOptions;
        Editor = Source.Editor;
        Info = Source.Info;
        TargetDate = Source.TargetDate;
        ResubUserID = Source.ResubUserID;
        ModifiedDate = Source.ModifiedDate;
        Expired = Source.Expired;
        Expired_Setby = Source.Expired_Setby;
        Expired_Userid = Source.Expired_Userid;
        Expired_Modified = Source.Expired_Modified;
        InEditIDs = Source.InEditIDs;
        ImporterDocNameModified = Source.ImporterDocNameModified;
        ScanPoolViewLoaded = Source.ScanPoolViewLoaded;
        ScanPoolViewchanged = Source.ScanPoolViewchanged;
        HasComment = Source.HasComment;
    });
    // The flags are atomics and are loaded one by one, so together they are not a single snapshot
    // if another thread changes the source meanwhile.
    if (WithProcesses) {
        // The clone's own bracket clears InCloneProcess again afterwards.
        FInProcess = Source.FInProcess.load();
        FInSaveProcess = Source.FInSaveProcess.load();
        FInLoadProcess = Source.FInLoadProcess.load();
        FInShowProcess = Source.FInShowProcess.load();
        FInRefreshProcess = Source.FInRefreshProcess.load();
        FInCloneProcess = Source.FInCloneProcess.load();
        FInDeleteProcess = Source.FInDeleteProcess.load();
        FInMoveProcess = Source.FInMoveProcess.load();
    }
}

}  // namespace kvq
