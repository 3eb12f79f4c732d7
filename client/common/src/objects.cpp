/*
 * Copies the objects of the document model into existing targets, member by member and with lists
 * of their own. A document copy marks both documents as being cloned, copies the lists, then the
 * content, then on request the page views. Failures in the list and view stages are caught and
 * recorded as an error code, so the remaining stages still run. The lists own their entries, while
 * the views are plain pointers that two documents may share.
 */
#include "kvq/objects.h"

#include <exception>
#include <utility>

namespace kvq {

// ---- fields and entries

TkvqAddField::TkvqAddField() : Items(NewStrictList()) { SetDescription(u""); }

void TkvqAddField::Clone(const TkvqAddField& Source) {
    TkvqBaseField::Clone(Source);
    // A new list keeps the two fields from sharing one; if the source has none, the target ends
    // with an empty list and not with its old entries.
    Items = NewStrictList();
    if (Source.Items) Items->Items = Source.Items->Items;
    Rights = Source.Rights;
    ValuesQuery = Source.ValuesQuery;
    Checkprogram = Source.Checkprogram;
    ModifiedHigh = Source.ModifiedHigh;
    SetDescription(Source.Description());
}

void TkvqAddField::SetValue(const Variant& value, const Variant& valuehigh, bool modified,
                            bool modifiedhigh) {
    Value = value;
    ValueHigh = valuehigh;
    Modified = modified;
    ModifiedHigh = modifiedhigh;
}

void TkvqStateField::Clone(const TkvqStateField& Source) {
    TkvqBaseField::Clone(Source);
    Bitmask = Source.Bitmask;
    IndexColumnID = Source.IndexColumnID;
    Rights = Source.Rights;
    AddfieldID = Source.AddfieldID;
    Func = Source.Func;
    Flags = Source.Flags;
}

void TkvqStateField::SetValue(TFieldState value, bool modified) {
    // Reduces the state to a boolean: whatever is not fsSet is stored as false, so other states
    // can't be told apart afterwards.
    Value = Variant(value == fsSet);
    Modified = modified;
}

void TkvqSvnField::Clone(const TkvqSvnField& Source) {
    TkvqBaseObject::Clone(Source);
    Gdocid = Source.Gdocid;
    Date = Source.Date;
    Info = Source.Info;
    Version = Source.Version;
    Revision = Source.Revision;
    Userid = Source.Userid;
}

// Members are listed by hand here and in the other Clone methods, so a member added to the class
// is lost in copies until it gets a line here.
void TkvqWorkflow::Clone(const TkvqWorkflow& Source) {
    TkvqBaseObject::Clone(Source);
    TimID = Source.TimID;
    TimRef = Source.TimRef;
    Gdocid = Source.Gdocid;
    Profile = Source.Profile;
    Date = Source.Date;
    AlarmDate = Source.AlarmDate;
    UseridWork = Source.UseridWork;
    UseridShed = Source.UseridShed;
    Users = Source.Users;
    Groups = Source.Groups;
    GroupID = Source.GroupID;
    Status = Source.Status;
    Options = Source.Options;
    Info = Source.Info;
    Comment = Source.Comment;
    Required = Source.Required;
    WfID = Source.WfID;
    HistID = Source.HistID;
    ModifiedDate = Source.ModifiedDate;
}

void TkvqDLM::Clone(const TkvqDLM& Source) {
    TkvqBaseObject::Clone(Source);
    Typ = Source.Typ;
    Fieldid = Source.Fieldid;
    Item = Source.Item;
    // Unlike TkvqAddField, this keeps the list object it has and refills it through the delimited
    // text; a source without a list refills it from empty text.
    if (!Items) Items = NewStrictList();
    Items->SetDelimitedText(Source.Items ? Source.Items->DelimitedText() : u"");
    Duration = Source.Duration;
    Interval = Source.Interval;
    Date = Source.Date;
    Prio = Source.Prio;
    Mode = Source.Mode;
    CurrentItem = Source.CurrentItem;
}

// Calls no base copy, unlike the Clone methods above; just these members are carried over.
void TkvqADEntry::Clone(const TkvqADEntry& Source) {
    ADClass = Source.ADClass;
    ADPath = Source.ADPath;
    DisplayName = Source.DisplayName;
    SamAccountname = Source.SamAccountname;
    Mail = Source.Mail;
    UserAccountControl = Source.UserAccountControl;
    HasUser = Source.HasUser;
}

// ---- document

TkvqDocument::TkvqDocument() {
    // An exception such as std::bad_alloc does not leave the constructor. Lists made before it
    // remain and later ones are null, so code that uses a list must test it first.
    try {
        AddFields = std::make_unique<OwnedList<TkvqAddField>>();
        StateFields = std::make_unique<OwnedList<TkvqStateField>>();
        SvnHistory = std::make_unique<OwnedList<TkvqSvnField>>();
        Workflows = std::make_unique<OwnedList<TkvqWorkflow>>();
        History = std::make_unique<OwnedList<TkvqHistory>>();
    } catch (const std::exception&) {
        // the lists not made stay absent
    }
}

// A copy may be running on another thread with this document as source or target; freeing it then
// would pull the members from under that copy.
TkvqDocument::~TkvqDocument() { WaitWhileCloning(); }

namespace {

template <class T>
OwnedList<T>& ensure(std::unique_ptr<OwnedList<T>>& list) {
    if (!list) list = std::make_unique<OwnedList<T>>();
    return *list;
}

// Appends a new copy of every object of `from` to `to`.
template <class T>
void appendCopies(std::unique_ptr<OwnedList<T>>& to, const std::unique_ptr<OwnedList<T>>& from) {
    // The target gets a list even when the source has none, so after a full copy none of its lists
    // is null.
    OwnedList<T>& target = ensure(to);
    if (!from) return;
    for (const auto& o : *from) {
        // The entry is added before it is filled. A null entry in the source thus becomes a
        // default one, which keeps the positions equal in both lists, and an exception in Clone
        // leaves the partly filled entry behind.
        target.push_back(std::make_unique<T>());
        if (o) target.back()->Clone(*o);
    }
}

// Replaces the images of `to` by those of `from`, with the settings the
// copy of a page carries; resolutions only where asked.
void copyImages(TkvqImageEnMView& to, const std::vector<TkvqViewImage>& from, bool resolution) {
    // Inserts at the front part of the list and removes nothing, so the caller must clear the
    // target first: A and B put into a view still holding X would give A, B, X.
    for (size_t i = 0; i < from.size(); ++i) {
        const TkvqViewImage& s = from[i];
        TkvqViewImage t;
        t.Bytes = s.Bytes;
        // The two BMP settings are fixed and do not come from the source image; the TIFF
        // compression and sample layout do.
        t.BmpVersion = TBmpVersion::OS2V2;
        t.BmpCompression = TBmpCompression::RLE;
        t.TiffCompression = s.TiffCompression;
        t.BitsPerSample = s.BitsPerSample;
        t.SamplesPerPixel = s.SamplesPerPixel;
        // Otherwise the new image keeps its default resolution; the scan pool asks for the
        // source's, the thumbnails do not.
        if (resolution) {
            t.DpiX = s.DpiX;
            t.DpiY = s.DpiY;
        }
        to.Images.insert(to.Images.begin() + std::ptrdiff_t(i), std::move(t));
    }
}

// The source's images, taken before the target's are cleared: both
// documents may refer to the same view.
std::vector<TkvqViewImage> sourceImages(const TkvqImageEnMView* source,
                                        const TkvqImageEnMView* target) {
    // Copies the images only when both pointers name the same view, which spares the page data a
    // needless copy in the usual case.
    if (source && source == target) return source->Images;
    return {};
}

}  // namespace

// All five lists are emptied before the first copy, so an exception midway leaves copies made so
// far but no mix with the target's earlier entries.
void TkvqDocument::CloneLists(const TkvqDocument& Source) {
    // Earlier field objects of the target are freed: nothing else holds them.
    ensure(AddFields).clear();
    ensure(StateFields).clear();
    ensure(SvnHistory).clear();
    ensure(Workflows).clear();
    ensure(History).clear();
    appendCopies(AddFields, Source.AddFields);
    appendCopies(StateFields, Source.StateFields);
    appendCopies(SvnHistory, Source.SvnHistory);
    appendCopies(Workflows, Source.Workflows);
    appendCopies(History, Source.History);
}

void TkvqDocument::CloneThumbnailView(const TkvqDocument& Source, bool WithThumbnailView) {
    if (!ThumbnailView && !Source.ThumbnailView) return;
    std::vector<TkvqViewImage> same = sourceImages(Source.ThumbnailView, ThumbnailView);
    // Source.ThumbnailView can't be null here: the target has no view, and the first test has
    // returned if both lacked one. Without WithThumbnailView a target that has no view stays
    // without.
    if (!ThumbnailView && WithThumbnailView)
        CreateThumbnailView(ThumbnailView, Source.ThumbnailView->Owner(), nullptr);
    else if (ThumbnailView)
        ThumbnailView->Clear();
    if (!ThumbnailView || !Source.ThumbnailView) return;
    // If both documents share the view, it has just been cleared, so the images come from the copy
    // taken before.
    copyImages(*ThumbnailView,
               Source.ThumbnailView == ThumbnailView ? same : Source.ThumbnailView->Images, false);
}

void TkvqDocument::CloneScanPoolView(const TkvqDocument& Source, bool WithThumbnailView) {
    if (!ScanPoolView && !Source.ScanPoolView) return;
    ScanPoolViewchanged = Source.ScanPoolViewchanged;
    ScanPoolViewLoaded = Source.ScanPoolViewLoaded;
    // The two flags are taken over in either case, but with a pool that is not loaded in the
    // source the target's view keeps its images.
    if (!ScanPoolViewLoaded) return;
    std::vector<TkvqViewImage> same = sourceImages(Source.ScanPoolView, ScanPoolView);
    if (!ScanPoolView && WithThumbnailView)
        ScanPoolView = CreateScanPoolView(nullptr);
    else if (ScanPoolView)
        ScanPoolView->Clear();
    if (!ScanPoolView || !Source.ScanPoolView) return;
    copyImages(*ScanPoolView,
               Source.ScanPoolView == ScanPoolView ? same : Source.ScanPoolView->Images, true);
}

void TkvqDocument::Clone(TkvqDocument& Source, bool WithTempID, bool WithOriStream,
                         bool WithProcesses, bool WithThumbnailView, bool OnlyDoc,
                         bool WithDocStream) {
    // Both flags stay set over the whole copy, so that neither document can
    // be freed while it runs.
    StartCloneProcess();
    // The source is marked too, which is why it is not passed as const.
    Source.StartCloneProcess();
    bool listsFailed = false;
    try {
        CloneLists(Source);
    } catch (const std::exception&) {
        listsFailed = true;
    }
    // Runs even after a failed list copy, so the target still gets the document's content.
    CloneContent(Source, WithTempID, WithOriStream, WithProcesses, OnlyDoc, WithDocStream);
    // The base copy starts its own error report afresh; a failed list copy
    // must still show.
    if (listsFailed) FErrorCode = kErrCloneStep;
    if (!OnlyDoc) {
        // The two views have a try block each, so a failure in the thumbnails does not keep the
        // scan pool from being copied.
        try {
            CloneThumbnailView(Source, WithThumbnailView);
        } catch (const std::exception&) {
            FErrorCode = kErrCloneStep;
        }
        try {
            CloneScanPoolView(Source, WithThumbnailView);
        } catch (const std::exception&) {
            FErrorCode = kErrCloneStep;
        }
    }
    // A return added further up must make both of these calls as well, since the destructor waits
    // while a document is marked as cloning.
    EndCloneProcess();
    Source.EndCloneProcess();
}

}  // namespace kvq
