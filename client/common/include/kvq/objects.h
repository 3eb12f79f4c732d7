// The document of the object model with its index and state fields,
// version, workflow and history entries, and the lifecycle, directory and
// full-text hit objects that travel with the server's answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvq/base_objects.h"

namespace kvq {

// State of a check field in the editors.
enum TFieldState : uint8_t { fsNone, fsSet, fsUnset };

// The editor components placed for fields; the fields only refer to them.
class TKvqAddfieldComp;
class TKvqStatefieldComp;

// One index field of a document or a search.
class TkvqAddField : public TkvqBaseField {
public:
    TkvqAddField();
    explicit TkvqAddField(int64_t value) : TkvqAddField() { ID = value; }
    using TkvqBaseField::Clone;
    // The field base's copy, the items, rights, texts and `ModifiedHigh`, and
    // the description through its property.  The component is not copied.
    void Clone(const TkvqAddField& Source);
    void SetValue(const Variant& value, const Variant& valuehigh, bool modified, bool modifiedhigh);

    bool ModifiedHigh = false;
    std::unique_ptr<DelimitedList> Items;
    int64_t Rights = -1;
    TKvqAddfieldComp* Component = nullptr;  // not owned
    std::u16string ValuesQuery;
    std::u16string Checkprogram;
};

// One state field: a bit in a state column; `Value` is a Boolean.
class TkvqStateField : public TkvqBaseField {
public:
    using TkvqBaseField::Clone;
    void Clone(const TkvqStateField& Source);
    // Set exactly for `fsSet`.
    void SetValue(TFieldState value, bool modified);

    int64_t Bitmask = 0;
    int32_t IndexColumnID = 0;
    int32_t AddfieldID = 0;
    int32_t Func = 0;
    int64_t Rights = 0;
    int32_t Flags = 0;                        // the state field's own, beside the field base's
    TKvqStatefieldComp* Component = nullptr;  // not owned
};

// One version entry.  Construction leaves the root values zero but `ID`.
class TkvqSvnField : public TkvqBaseObject {
public:
    TkvqSvnField() : TkvqBaseObject(ZeroRoot{}) { ID = -1; }
    using TkvqBaseObject::Clone;
    void Clone(const TkvqSvnField& Source);

    int64_t Gdocid = -1;
    TDateTime Date = 0;
    std::u16string Info;
    int32_t Version = -1;
    int32_t Revision = -1;
    int32_t Userid = -1;
};

// One workflow or resubmission entry; `Status` is its own, beside the root's.
class TkvqWorkflow : public TkvqBaseObject {
public:
    using TkvqBaseObject::Clone;
    void Clone(const TkvqWorkflow& Source);

    int64_t TimID = -1;
    int64_t TimRef = -1;
    int64_t Gdocid = -1;
    std::u16string Profile;
    TDateTime Date = 0;
    TDateTime AlarmDate = 0;
    int32_t UseridWork = -1;
    int32_t UseridShed = -1;
    std::u16string Users;
    std::u16string Groups;
    int32_t GroupID = 0;
    int32_t Status = 0;
    int32_t Options = 0;
    std::u16string Info;
    std::u16string Comment;
    int32_t Required = 0;
    int32_t WfID = -1;
    int32_t HistID = -1;
    TDateTime ModifiedDate = 0;
};

// One lifecycle (retention) rule entry; `Typ` is its own, beside the root's.
class TkvqDLM : public TkvqBaseObject {
public:
    TkvqDLM() : Items(NewStrictList()) {}
    using TkvqBaseObject::Clone;
    void Clone(const TkvqDLM& Source);

    int32_t Typ = -1;
    int32_t Fieldid = -1;
    std::u16string Item;
    std::unique_ptr<DelimitedList> Items;
    int32_t Duration = -1;
    std::u16string Interval;
    TDateTime Date = kEmptyDate;
    int32_t Prio = -1;
    int32_t Mode = -1;
    bool CurrentItem = false;
};

// One directory-service entry.
class TkvqADEntry : public TkvqBaseObject {
public:
    using TkvqBaseObject::Clone;
    // Its own seven values, no root value.
    void Clone(const TkvqADEntry& Source);

    std::u16string ADClass;
    std::u16string ADPath;
    std::u16string DisplayName;
    std::u16string SamAccountname;
    std::u16string Mail;
    int32_t UserAccountControl = 0;
    bool HasUser = false;
};

struct TkvqCoordinates {
    int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
};

// The places of one word on one page.
class TkvqWordPos : public TkvqBaseObject {
public:
    int32_t Page = 0;
    std::vector<TkvqCoordinates> Coordinates;
};

// One full-text hit word with its positions.
class TkvqFtxPos : public TkvqBaseObject {
public:
    std::u16string Word;
    // Blue, green and red bytes from high to low: red 199, green 68, blue 28.
    uint32_t Color = 0x1C44C7;
    std::unique_ptr<OwnedList<TkvqWordPos>> WordList = std::make_unique<OwnedList<TkvqWordPos>>();
};

// The document with its five owned lists.  Freeing a document waits while a
// clone reads from it or writes into it.
class TkvqDocument : public TkvqBaseDocument {
public:
    TkvqDocument();
    ~TkvqDocument() override;

    using TkvqBaseDocument::Clone;
    // The deep copy that hands a received document to its caller: the lists
    // as new objects, the document base's copy, then the views.  Failed
    // parts set `ErrorCode` 5013; the copy always runs to its end.  While it
    // runs, both documents show `InCloneProcess`.
    void Clone(TkvqDocument& Source, bool WithTempID, bool WithOriStream, bool WithProcesses,
               bool WithThumbnailView, bool OnlyDoc, bool WithDocStream);

    std::unique_ptr<OwnedList<TkvqAddField>> AddFields;
    std::unique_ptr<OwnedList<TkvqStateField>> StateFields;
    std::unique_ptr<OwnedList<TkvqSvnField>> SvnHistory;
    std::unique_ptr<OwnedList<TkvqWorkflow>> Workflows;
    std::unique_ptr<OwnedList<TkvqHistory>> History;

private:
    void CloneLists(const TkvqDocument& Source);
    void CloneThumbnailView(const TkvqDocument& Source, bool WithThumbnailView);
    void CloneScanPoolView(const TkvqDocument& Source, bool WithThumbnailView);
};

}  // namespace kvq
