// The search object: every criterion of one document search, with the
// criteria on index and state fields and their XML form for the search
// procedure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvq/base_objects.h"
#include "kvq/delimited_list.h"
#include "kvq/objects.h"
#include "kvq/variant.h"

namespace kvq {

// Conventions: -1 in a whole-number criterion and Null in a value criterion
// mean "not set"; a `…Negated` partner inverts its criterion; a `…High`
// partner is the upper end of a range.  The five lists hold one id or name
// per item, unsorted, duplicates kept.
class TkvqBaseSearch : public TkvqBaseObject {
public:
    // Root values zero, then the search's own reset (`Name` empty, `ID` -1).
    TkvqBaseSearch();
    ~TkvqBaseSearch() override = default;

    // The search's reset and copy.  They stand beside the root's: through a
    // reference to the root class, `Reset` and `Clone` run the root's (name
    // and ids only) and leave every criterion as it is.
    void Reset() { DoSearchReset(); }
    using TkvqBaseObject::Clone;
    // Name and ids and every criterion but `Debug` and `GUID`; the lists get
    // new objects holding the source's items.
    virtual void Clone(const TkvqBaseSearch& Source);

    // Writing true also sets `Constructive`; writing false leaves it alone.
    bool SQLWhereOnly() const { return FSQLWhereOnly; }
    void SetSQLWhereOnly(bool v);

    // The criteria on index and state fields as XML for the search
    // procedure; the stored text unless it is Null or empty.
    virtual Variant AddFieldXML() const { return FAddFieldXML; }
    virtual Variant StsFieldXML() const { return FStsFieldXML; }
    void SetAddFieldXML(const Variant& v) { FAddFieldXML = v; }
    void SetStsFieldXML(const Variant& v) { FStsFieldXML = v; }

    Variant Date = Variant::Null();
    int32_t SearchType = -1;
    int32_t UserID = -1;
    int32_t GroupID = -1;
    Variant URights = Variant::Null();
    Variant GRights = Variant::Null();
    Variant SelectedCols = Variant::Null();
    Variant SQLWhere = Variant::Null();
    std::u16string SQLWhereOperator = u"and";
    bool Constructive = false;
    int32_t MaxValues = -1;
    Variant RefSearch = Variant::Null();
    bool RefSearchNegated = false;
    int64_t SearchUserID = -1;
    Variant SearchUser = Variant::Null();
    bool SearchUserNegated = false;
    int64_t SearchGroupID = -1;
    Variant SearchGroup = Variant::Null();
    bool SearchGroupNegated = false;
    std::unique_ptr<DelimitedList> ArcID;
    std::unique_ptr<DelimitedList> GdocID;
    bool GdocIDWithSymLink = false;
    std::unique_ptr<DelimitedList> TimRef;
    int32_t CheckOut = -1;
    Variant InResub = Variant::Null();
    bool InResubNegated = false;
    int32_t State = 0;
    int32_t NotState = 0;
    Variant SearchDate = Variant::Null();
    Variant SearchDateHigh = Variant::Null();
    bool SearchDateNegated = false;
    int32_t FtxFields = -1;
    Variant SearchString = Variant::Null();
    bool SearchStringNegated = false;
    bool FtxMatchAgainst = false;
    bool FtxNaturalMode = false;
    bool FtxBooleanMode = false;
    bool FtxWithQueryExpansion = false;
    bool Count = false;
    Variant ResultType = Variant::Null();
    Variant GroupBy = Variant::Null();
    Variant Order = Variant::Null();
    Variant Direction = Variant::Null();
    int64_t UserContext = -1;
    Variant ResubDate = Variant::Null();
    Variant ResubDateHigh = Variant::Null();
    Variant ResubAlarm = Variant::Null();
    Variant ResubAlarmHigh = Variant::Null();
    int64_t ResubUserID = -1;
    bool ResubUserIDNegated = false;
    int64_t ResubControllerID = -1;
    bool ResubControllerIDNegated = false;
    int32_t ResubState = -1;
    bool ResubDateNegated = false;
    bool ResubAlarmNegated = false;
    Variant DocName = Variant::Null();
    bool DocNameNegated = false;
    std::unique_ptr<DelimitedList> GroupList;
    bool UseModifiedDate = false;
    Variant FileType = Variant::Null();
    bool FileTypeNegated = false;
    int64_t SelectedArcID = -1;
    bool Verify = false;
    bool ResubStateNegated = false;
    std::u16string ResubUserIDList;
    bool Debug = false;
    int32_t AboUserid = -1;
    bool UseSearch35 = false;
    int32_t ResubNotState = -1;
    std::unique_ptr<DelimitedList> UserList;
    std::u16string GUID;  // kept by a reset; empty in a new search
    int32_t SearchDateType = 0;
    int32_t RightsMask = -1;
    bool DontInheritate = false;
    bool DontRefreshDataSet = false;

protected:
    virtual void DoSearchReset();

    bool FSQLWhereOnly = false;
    Variant FAddFieldXML = Variant::Null();
    Variant FStsFieldXML = Variant::Null();
};

// A search with its criteria on index fields and state fields.  It owns
// both lists and every field in them.
class TkvqSearch : public TkvqBaseSearch {
public:
    TkvqSearch();

    using TkvqBaseSearch::Clone;
    // The base search's copy, then new copies of the source's fields.  With
    // `WithGUID` the source's `GUID` is taken (an empty one stays empty),
    // and the zero GUID gives a fresh one; without it `GUID` stays.
    void Clone(const TkvqSearch& Source, bool WithGUID);

    // Without a stored text: empty for no fields, else the fields written as
    // an object list ("objlist", one "item" each, without item lists).  The
    // text stays escaped XML: the search procedure parses it.
    Variant AddFieldXML() const override;
    Variant StsFieldXML() const override;

    OwnedList<TkvqAddField> AddFields;
    OwnedList<TkvqStateField> StsFields;

protected:
    // The base search's reset; the fields are freed.
    void DoSearchReset() override;
};

}  // namespace kvq
