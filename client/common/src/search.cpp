/*
 * Holds the criteria of one search: resets them, copies them and turns the field criteria into
 * XML. The reset values stand for "no criterion", mostly -1 for numbers, Null for variants and an
 * empty list object for lists. The XML writer and the procedure call test for these values, so
 * changing one here changes what gets written and sent. The derived search adds two lists of owned
 * field objects, which its reset empties and its clone copies object by object. Its XML getters
 * build from those lists unless a stored text takes precedence.
 */
#include "kvq/search.h"

#include "kvq/guid.h"
#include "kvq/xml_parser.h"

namespace kvq {

namespace {

// Copies by way of the comma text, so the clone gets its own list object and later changes to one
// search don't reach the other. A null source gives an empty list, not null, because other code
// dereferences these pointers without a check.
std::unique_ptr<DelimitedList> copy_list(const std::unique_ptr<DelimitedList>& source) {
    auto list = std::make_unique<DelimitedList>();
    if (source) list->SetCommaText(source->CommaText());
    return list;
}

}  // namespace

TkvqBaseSearch::TkvqBaseSearch() : TkvqBaseObject(ZeroRoot{}) {
    // The constructor's reset is always the base search's: a derived search
    // holds no field lists yet, so its own reset would add nothing.
    TkvqBaseSearch::DoSearchReset();
}

// Ids and limits go to -1 because 0 can be a real value: MaxValues 0, for instance, is what the
// XML readers store for "all rows". State, NotState and SearchDateType are the exceptions that
// start at 0. The list members get new, empty objects, which the XML readers rely on when they
// fill them directly; a pointer to an old list is invalid after a reset.
void TkvqBaseSearch::DoSearchReset() {
    FName.clear();
    ID = -1;
    Date = Variant::Null();
    SearchType = UserID = GroupID = -1;
    URights = GRights = SelectedCols = SQLWhere = Variant::Null();
    SQLWhereOperator = u"and";
    FSQLWhereOnly = Constructive = false;
    MaxValues = -1;
    RefSearch = Variant::Null();
    RefSearchNegated = false;
    SearchUserID = -1;
    SearchUser = Variant::Null();
    SearchUserNegated = false;
    SearchGroupID = -1;
    SearchGroup = Variant::Null();
    SearchGroupNegated = false;
    ArcID = std::make_unique<DelimitedList>();
    GdocID = std::make_unique<DelimitedList>();
    GdocIDWithSymLink = false;
    TimRef = std::make_unique<DelimitedList>();
    CheckOut = -1;
    InResub = Variant::Null();
    InResubNegated = false;
    State = NotState = 0;
    SearchDate = SearchDateHigh = Variant::Null();
    SearchDateNegated = false;
    FtxFields = -1;
    SearchString = Variant::Null();
    SearchStringNegated = FtxMatchAgainst = FtxNaturalMode = FtxBooleanMode = false;
    FtxWithQueryExpansion = Count = false;
    ResultType = GroupBy = Order = Direction = Variant::Null();
    UserContext = -1;
    ResubDate = ResubDateHigh = ResubAlarm = ResubAlarmHigh = Variant::Null();
    ResubUserID = -1;
    ResubUserIDNegated = false;
    ResubControllerID = -1;
    ResubControllerIDNegated = false;
    ResubState = -1;
    ResubDateNegated = ResubAlarmNegated = false;
    DocName = Variant::Null();
    DocNameNegated = false;
    GroupList = std::make_unique<DelimitedList>();
    UseModifiedDate = false;
    FileType = Variant::Null();
    FileTypeNegated = false;
    SelectedArcID = -1;
    Verify = ResubStateNegated = false;
    ResubUserIDList.clear();
    Debug = false;
    AboUserid = -1;
    UseSearch35 = false;
    ResubNotState = -1;
    UserList = std::make_unique<DelimitedList>();
    SearchDateType = 0;
    RightsMask = -1;
    DontInheritate = DontRefreshDataSet = false;
    FAddFieldXML = FStsFieldXML = Variant::Null();
}

// Turning the flag on also forces Constructive on. Turning it off leaves Constructive as it is, so
// true followed by false doesn't restore the earlier state.
void TkvqBaseSearch::SetSQLWhereOnly(bool v) {
    FSQLWhereOnly = v;
    if (v) Constructive = true;
}

void TkvqBaseSearch::Clone(const TkvqBaseSearch& Source) {
    TkvqBaseObject::Clone(Source);
    FName = Source.FName;
    ID = Source.ID;
    Date = Source.Date;
    SearchType = Source.SearchType;
    UserID = Source.UserID;
    GroupID = Source.GroupID;
    URights = Source.URights;
    GRights = Source.GRights;
    SelectedCols = Source.SelectedCols;
    SQLWhere = Source.SQLWhere;
    SQLWhereOperator = Source.SQLWhereOperator;
    // Copied straight into the member, not through SetSQLWhereOnly, so that Constructive is taken
    // from the source alone and not derived again.
    FSQLWhereOnly = Source.FSQLWhereOnly;
    Constructive = Source.Constructive;
    MaxValues = Source.MaxValues;
    RefSearch = Source.RefSearch;
    RefSearchNegated = Source.RefSearchNegated;
    SearchUserID = Source.SearchUserID;
    SearchUser = Source.SearchUser;
    SearchUserNegated = Source.SearchUserNegated;
    SearchGroupID = Source.SearchGroupID;
    SearchGroup = Source.SearchGroup;
    SearchGroupNegated = Source.SearchGroupNegated;
    ArcID = copy_list(Source.ArcID);
    GdocID = copy_list(Source.GdocID);
    GdocIDWithSymLink = Source.GdocIDWithSymLink;
    TimRef = copy_list(Source.TimRef);
    CheckOut = Source.CheckOut;
    InResub = Source.InResub;
    InResubNegated = Source.InResubNegated;
    State = Source.State;
    NotState = Source.NotState;
    SearchDate = Source.SearchDate;
    SearchDateHigh = Source.SearchDateHigh;
    SearchDateNegated = Source.SearchDateNegated;
    FtxFields = Source.FtxFields;
    SearchString = Source.SearchString;
    SearchStringNegated = Source.SearchStringNegated;
    FtxMatchAgainst = Source.FtxMatchAgainst;
    FtxNaturalMode = Source.FtxNaturalMode;
    FtxBooleanMode = Source.FtxBooleanMode;
    FtxWithQueryExpansion = Source.FtxWithQueryExpansion;
    Count = Source.Count;
    ResultType = Source.ResultType;
    GroupBy = Source.GroupBy;
    Order = Source.Order;
    Direction = Source.Direction;
    UserContext = Source.UserContext;
    ResubDate = Source.ResubDate;
    ResubDateHigh = Source.ResubDateHigh;
    ResubAlarm = Source.ResubAlarm;
    ResubAlarmHigh = Source.ResubAlarmHigh;
    ResubUserID = Source.ResubUserID;
    ResubUserIDNegated = Source.ResubUserIDNegated;
    ResubControllerID = Source.ResubControllerID;
    ResubControllerIDNegated = Source.ResubControllerIDNegated;
    ResubState = Source.ResubState;
    ResubDateNegated = Source.ResubDateNegated;
    ResubAlarmNegated = Source.ResubAlarmNegated;
    DocName = Source.DocName;
    DocNameNegated = Source.DocNameNegated;
    GroupList = copy_list(Source.GroupList);
    UseModifiedDate = Source.UseModifiedDate;
    FileType = Source.FileType;
    FileTypeNegated = Source.FileTypeNegated;
    SelectedArcID = Source.SelectedArcID;
    Verify = Source.Verify;
    ResubStateNegated = Source.ResubStateNegated;
    ResubUserIDList = Source.ResubUserIDList;
    AboUserid = Source.AboUserid;
    UseSearch35 = Source.UseSearch35;
    ResubNotState = Source.ResubNotState;
    UserList = copy_list(Source.UserList);
    SearchDateType = Source.SearchDateType;
    RightsMask = Source.RightsMask;
    DontInheritate = Source.DontInheritate;
    DontRefreshDataSet = Source.DontRefreshDataSet;
    FAddFieldXML = Source.FAddFieldXML;
    FStsFieldXML = Source.FStsFieldXML;
}

// ---- search with field criteria

TkvqSearch::TkvqSearch() = default;

void TkvqSearch::DoSearchReset() {
    TkvqBaseSearch::DoSearchReset();
    AddFields.clear();
    StsFields.clear();
}

// Makes new field objects for the copy, so both searches own theirs separately. Source must be a
// different object, since the target's lists are emptied before the source's are read.
void TkvqSearch::Clone(const TkvqSearch& Source, bool WithGUID) {
    TkvqBaseSearch::Clone(Source);
    AddFields.clear();
    for (const auto& f : Source.AddFields) {
        auto c = std::make_unique<TkvqAddField>();
        c->Clone(*f);
        AddFields.push_back(std::move(c));
    }
    StsFields.clear();
    for (const auto& f : Source.StsFields) {
        auto c = std::make_unique<TkvqStateField>();
        c->Clone(*f);
        StsFields.push_back(std::move(c));
    }
    // With WithGUID the copy takes over the source's identity, except that a source holding
    // kNullGuid gives the copy a newly made GUID. The source itself keeps kNullGuid in that case.
    if (WithGUID) GUID = Source.GUID == kNullGuid ? NewGuid() : Source.GUID;
}

namespace {

// Shared by both getters below. The text is built anew on each call and not stored, so a later
// change to the field list shows up in the next call as long as no stored text exists.
template <class T>
Variant field_xml(const Variant& stored, const OwnedList<T>& fields) {
    // A stored, non-empty XML text wins over the field objects, even when the list has entries.
    // Null, unassigned and empty text all count as not stored.
    if (!stored.IsNullOrUnassigned() && !(stored == Variant(u""))) return stored;
    if (fields.empty()) return Variant(u"");
    // The list only borrows the pointers for the conversion; the search goes on owning the fields.
    ObjectList list;
    for (const auto& f : fields) list.push_back(f.get());
    return Variant(ObjectListToXml(list, true, u"utf-8", {}, nullptr, nullptr, false));
}

}  // namespace

Variant TkvqSearch::AddFieldXML() const { return field_xml(FAddFieldXML, AddFields); }
Variant TkvqSearch::StsFieldXML() const { return field_xml(FStsFieldXML, StsFields); }

}  // namespace kvq
