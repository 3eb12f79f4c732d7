/*
 * Checks the starting values of the base objects, what Reset and Clone carry over, how annotations
 * follow page changes, and what a request frees. For documents a table pairs a change with a
 * reader and the expected text, and one test runs it against a new document and again around a
 * Reset. The smaller objects are compared as rows of shown and expected text. The annotation tests
 * build a document from page and layer pairs and compare the page numbers left in list order. Each
 * test makes its own objects; the only thing kept between calls is the constant table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvq/base_objects.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::ExpectRows;
using objtest::Row;
using objtest::Show;

namespace {

// One value of a document: how to change it, how to read it, its value on a
// new document and whether Reset keeps a changed value.
struct DocValue {
    // Used only in failure messages, to tell which row went wrong.
    const char* field;
    std::function<void(TkvqBaseDocument&)> change;
    // Gives the value as text, so that numbers, strings, variants and flags fit into one table and
    // can be compared in one way.
    std::function<std::string(const TkvqBaseDocument&)> read;
    // The expected text on a new document, made with the same kind of conversion as read, so the
    // two can be compared directly.
    std::string fresh;
    // When true, Reset must leave the changed value in place; when false, it must bring back the
    // fresh one.
    bool kept;
};

// The expression is pasted into two lambdas that both name their document d, so it has to be
// written in terms of d, as in d.Typ. DV("Typ", d.Typ, 9, -1, false) gives a row that sets 9,
// expects -1 on a new document and expects -1 again after Reset.
#define DV(name, expr, value, fresh, kept)                                          \
    DocValue {                                                                      \
        name, [](TkvqBaseDocument& d) { expr = value; },                            \
            [](const TkvqBaseDocument& d) { return Show(expr); }, Show(fresh), kept \
    }

// Plain members use DV; values behind setters, or made up of several members, are written out as
// full rows. Initialized has an empty change because it must read true throughout. InEditMode must
// read true after Reset as well, when the ID is back at -1. A new member of the document needs a
// row here to be covered by the test.
const std::vector<DocValue>& docValues() {
    // Built once, on the first call; later calls return the same table, so its rows can be matched
    // by index.
    static const std::vector<DocValue> v = {
        DV("ID", d.ID, int64_t(9), int64_t(-1), false),
        DV("Typ", d.Typ, 9, -1, false),
        DV("SortingPos", d.SortingPos, 9, -1, false),
        DV("Loaded", d.Loaded, true, false, false),
        DV("Addfields_Arcid", d.Addfields_Arcid, 9, 0, true),
        DV("TimID", d.TimID, int64_t(9), int64_t(-1), false),
        DV("ResubUserID", d.ResubUserID, int64_t(9), int64_t(0), true),
        DV("Filter", d.Filter, u"x", u"", false),
        DV("OcrType", d.OcrType, u"x", u"", true),
        DV("InEditIDs", d.InEditIDs, u"x", u"", true),
        DV("ModifiedDate", d.ModifiedDate, Variant(3), Variant::Null(), false),
        DV("TargetDate", d.TargetDate, Variant(3), Variant::Null(), false),
        DV("Expired", d.Expired, Variant(3), Variant(), true),
        DV("UserName", d.UserName, u"x", u"", true),
        DV("Editor", d.Editor, u"x", u"", false),
        DV("Info", d.Info, u"x", u"", false),
        DV("Alarm", d.Alarm, 9, 0, false),
        DV("TimerOptions", d.TimerOptions, 9, 0, false),
        DV("Expired_Setby", d.Expired_Setby, 9, 0, true),
        DV("Expired_Userid", d.Expired_Userid, 9, 0, true),
        DV("Expired_Modified", d.Expired_Modified, true, false, true),
        DV("ArcID", d.ArcID, int64_t(9), int64_t(-1), false),
        DV("DocLoc", d.DocLoc, u"x", u"", false),
        DV("ExtLoc", d.ExtLoc, u"x", u"", false),
        DV("OriLoc", d.OriLoc, u"x", u"", false),
        DV("SrcLoc", d.SrcLoc, u"x", u"", false),
        DV("FullTXT", d.FullTXT, u"x", u"", false),
        DV("DocTags", d.DocTags, u"x", u"", false),
        DV("CheckOutUserID", d.CheckOutUserID, int64_t(9), int64_t(-1), false),
        DV("DocType", d.DocType, 9, 0, false),
        DV("FileType", d.FileType, u"x", u"", false),
        DV("FileName", d.FileName, u"x", u"", true),
        DV("HasPreview", d.HasPreview, true, false, false),
        DV("UserID", d.UserID, int64_t(9), int64_t(-1), false),
        DV("RevSave", d.RevSave, true, false, false),
        DV("ModifiedUserID", d.ModifiedUserID, int64_t(9), int64_t(-1), false),
        DV("EditmodeUserID", d.EditmodeUserID, int64_t(9), int64_t(0), true),
        DV("DocName", d.DocName, u"x", u"", false),
        DV("PreviewChanging", d.PreviewChanging, true, false, false),
        DV("Rights", d.Rights, int64_t(9), int64_t(0), true),
        DV("Modified_Preview", d.Modified_Preview, true, false, false),
        DV("Modified_Annos", d.Modified_Annos, true, false, false),
        DV("Modified_AnnosDelete", d.Modified_AnnosDelete, true, false, false),
        DV("SymbolicArcID", d.SymbolicArcID, int64_t(9), int64_t(-1), false),
        DV("HasSymlinks", d.HasSymlinks, u"x", u"", false),
        DV("ImporterDocNameModified", d.ImporterDocNameModified, true, false, false),
        DV("ScanPoolViewchanged", d.ScanPoolViewchanged, true, false, false),
        DV("ScanPoolViewLoaded", d.ScanPoolViewLoaded, true, false, false),
        DV("HasComment", d.HasComment, true, false, false),
        {"Name", [](TkvqBaseDocument& d) { d.SetName(u"x"); },
         [](const TkvqBaseDocument& d) { return Show(d.Name()); }, Show(u""), false},
        {"Description", [](TkvqBaseDocument& d) { d.SetDescription(u"x"); },
         [](const TkvqBaseDocument& d) { return Show(d.Description()); }, Show(u""), false},
        {"Status", [](TkvqBaseDocument& d) { d.SetStatus(9); },
         [](const TkvqBaseDocument& d) { return Show(d.Status()); }, Show(-1), false},
        {"GeneralPropertiesModified", [](TkvqBaseDocument& d) { d.SetName(u"y"); },
         [](const TkvqBaseDocument& d) { return Show(d.GeneralPropertiesModified); }, Show(false),
         false},
        {"ErrorCode", [](TkvqBaseDocument& d) { d.SetPageCount(4); },
         [](const TkvqBaseDocument& d) { return Show(d.ErrorCode()); }, Show(-1), false},
        {"PageCount", [](TkvqBaseDocument& d) { d.SetPageCount(4); },
         [](const TkvqBaseDocument& d) { return Show(d.PageCount()); }, Show(0), false},
        {"Modified", [](TkvqBaseDocument& d) { d.Modified = true; },
         [](const TkvqBaseDocument& d) { return Show(d.Modified); }, Show(false), false},
        {"Initialized", [](TkvqBaseDocument&) {},
         [](const TkvqBaseDocument& d) { return Show(d.Initialized()); }, Show(true), false},
        {"InEditMode (property)", [](TkvqBaseDocument& d) { d.SetInEditMode(true); },
         [](const TkvqBaseDocument& d) { return Show(d.InEditMode()); }, Show(true), false},
        {"processes", [](TkvqBaseDocument& d) { d.SetProcesses(true); },
         [](const TkvqBaseDocument& d) { return Show(d.GetInProcesses()); }, Show(false), false},
        {"streams",
         [](TkvqBaseDocument& d) {
             // Loops over the addresses of the members, so the document's own streams are filled
             // and not copies of the handles. Two bytes in each of four streams make the reader
             // below show 8.
             for (auto* s : {&d.DocStream, &d.OriStream, &d.AnnoStream, &d.LetterStream})
                 (*s)->Bytes = {1, 2};
         },
         [](const TkvqBaseDocument& d) {
             // Sizes are not negative, so the sum is 0 only when each of the four streams is
             // empty. The pointers are followed without a test, so Reset must leave the stream
             // objects in place and only empty them.
             return std::to_string(d.DocStream->Size() + d.OriStream->Size() +
                                   d.AnnoStream->Size() + d.LetterStream->Size());
         },
         "0", false},
        {"lists",
         [](TkvqBaseDocument& d) {
             // One entry goes into each of the four lists, so the reader shows 4 before Reset and
             // must show 0 after it.
             d.AboUserid->Add(u"1");
             d.SelectedPages->Add(u"2");
             d.Annotations->push_back(std::make_unique<TkvqAnnotation>());
             d.DocLinkList.push_back({});
         },
         [](const TkvqBaseDocument& d) {
             // As with the streams, a sum of 0 proves each list empty, and the three lists held by
             // pointer must still exist after Reset.
             return std::to_string(d.AboUserid->Count() + d.SelectedPages->Count() +
                                   d.Annotations->size() + d.DocLinkList.size());
         },
         "0", false},
    };
    return v;
}

}  // namespace

// Runs the table in three passes: read a new document, change another one row by row, then compare
// that one after Reset.
TEST(BaseDocument, NewAndResetValues) {
    TkvqBaseDocument fresh;
    // This document is only read, so the changes made below cannot disturb the check of the
    // starting values.
    for (const auto& v : docValues()) EXPECT_EQ(v.read(fresh), v.fresh) << "new: " << v.field;

    TkvqBaseDocument d;
    std::vector<std::string> changed;
    // The rows are applied in turn to one document, and each value is noted right after its own
    // change. A row must therefore not alter a kept value of an earlier row, or the noted text
    // would no longer match after Reset.
    for (const auto& v : docValues()) {
        v.change(d);
        changed.push_back(v.read(d));
    }
    d.Reset();
    // Goes by index because changed holds its texts in the order of the table.
    for (size_t i = 0; i < docValues().size(); ++i) {
        const auto& v = docValues()[i];
        // Addfields_Arcid is kept, so it must still read 9 after Reset; Typ is not, so it must
        // read -1 again.
        EXPECT_EQ(v.read(d), v.kept ? changed[i] : v.fresh) << "after Reset: " << v.field;
    }
}

// Covers what the table cannot hold as a fixed text: an id that differs for each document, a date
// taken from the clock, and an edit mode that depends on the ID.
TEST(BaseDocument, IdentityAndDateOfANewDocument) {
    const TkvqBaseDocument a, b;
    EXPECT_FALSE(IsNullGuid(a.TempID));
    EXPECT_NE(a.TempID, b.TempID);
    // Dates count in days, so 1.0 / 86400 is one second and the tolerance is five seconds, enough
    // for the time between making the document and calling Now().
    EXPECT_NEAR(a.DocDate.AsDouble(), Now(), 1.0 / 86400 * 5);
    EXPECT_EQ(a.DocDate.Type(), VarType::Date);
    EXPECT_EQ(a.AboUserid->Delimiter, u';');
    EXPECT_TRUE(a.AboUserid->StrictDelimiter);
    EXPECT_TRUE(a.SelectedPages->StrictDelimiter);

    TkvqBaseDocument c;
    // Copied before Reset, as the comparison needs the old text and not the member itself.
    const std::u16string id = c.TempID;
    c.Reset();
    EXPECT_EQ(c.TempID, id);
    // A stored document is editable only when it says so.
    c.ID = 17;
    // Nothing but the ID has changed since Reset, so the ID alone switches edit mode off: a
    // document with ID -1 is editable, one with 17 is not.
    EXPECT_FALSE(c.InEditMode());
    // An explicit setting makes the document editable although its ID is still 17.
    c.SetInEditMode(true);
    EXPECT_TRUE(c.InEditMode());
}

// Checks that each start method sets the flag its own query reads, and that the common query and
// setter cover all eight flags.
TEST(BaseDocument, ProcessFlagsPairUp) {
    TkvqBaseDocument d;
    // Pairs of member function pointers: the start method and the query that belongs to it. A new
    // kind of process is covered by adding a pair here.
    const std::vector<std::pair<void (TkvqBaseDocument::*)(), bool (TkvqBaseDocument::*)() const>>
        starts = {{&TkvqBaseDocument::StartProcess, &TkvqBaseDocument::InProcess},
                  {&TkvqBaseDocument::StartLoadProcess, &TkvqBaseDocument::InLoadProcess},
                  {&TkvqBaseDocument::StartShowProcess, &TkvqBaseDocument::InShowProcess},
                  {&TkvqBaseDocument::StartRefreshProcess, &TkvqBaseDocument::InRefreshProcess},
                  {&TkvqBaseDocument::StartSaveProcess, &TkvqBaseDocument::InSaveProcess},
                  {&TkvqBaseDocument::StartCloneProcess, &TkvqBaseDocument::InCloneProcess},
                  {&TkvqBaseDocument::StartDeleteProcess, &TkvqBaseDocument::InDeleteProcess},
                  {&TkvqBaseDocument::StartMoveProcess, &TkvqBaseDocument::InMoveProcess}};
    for (size_t i = 0; i < starts.size(); ++i) {
        (d.*starts[i].first)();
        EXPECT_TRUE((d.*starts[i].second)()) << i;
        EXPECT_TRUE(d.GetInProcesses()) << i;
        // Clears the flags before the next pair; otherwise GetInProcesses would be true because of
        // an earlier start and would prove nothing about the next one.
        d.SetProcesses(false);
        EXPECT_FALSE(d.GetInProcesses()) << i;
    }
    // One call must set each of the flags, which the loop below confirms query by query.
    d.SetProcesses(true);
    for (const auto& s : starts) EXPECT_TRUE((d.*s.second)());
    d.EndCloneProcess();
    EXPECT_FALSE(d.InCloneProcess());
    // Ending the clone process clears that flag alone. The other seven are still set, so the
    // common query stays true.
    EXPECT_TRUE(d.GetInProcesses());
}

// Fixes the starting values of the smaller objects. Each row holds a name, the value as text and
// the expected text. The classes do not share one idea of unset: some numbers start at -1 and
// others at 0, so code that tests for unset must know which applies.
TEST(BaseObject, ValuesOfTheSmallObjects) {
    // The root object starts with the null GUID and Initialized false, unlike a document, which
    // gets its own GUID and reads true.
    const TkvqBaseObject o;
    ExpectRows("root", {{"ID", Show(o.ID), "-1"},
                        {"TempID", Show(o.TempID), Show(kNullGuid.data())},
                        {"Typ", Show(o.Typ), "-1"},
                        {"Status", Show(o.Status()), "-1"},
                        {"ErrorCode", Show(o.ErrorCode()), "-1"},
                        {"SortingPos", Show(o.SortingPos), "-1"},
                        {"Addfields_Arcid", Show(o.Addfields_Arcid), "0"},
                        {"Initialized", Show(o.Initialized()), "false"}});
    // A history entry starts its ID, type, status, error code and sorting position at 0, where the
    // root object has -1. WriteHistoryNode relies on 0 meaning unset when it leaves out the
    // taskid.
    const TkvqHistory h;
    ExpectRows("history", {{"ID", Show(h.ID), "0"},
                           {"Typ", Show(h.Typ), "0"},
                           {"Status", Show(h.Status()), "0"},
                           {"ErrorCode", Show(h.ErrorCode()), "0"},
                           {"SortingPos", Show(h.SortingPos), "0"},
                           {"Taskid", Show(h.Taskid), "0"},
                           {"Date", Show(h.Date), Show(0.0)}});
    // The -1 for page and class differs from the 0 that WritePredictionResultNode leaves out, so a
    // new result is written with both numbers.
    const TkvqPredictionResult p;
    ExpectRows("prediction", {{"ID", Show(p.ID), "-1"},
                              {"Page", Show(p.Page), "-1"},
                              {"ClassID", Show(p.ClassID), "-1"}});
    const TkvqFieldRight r;
    ExpectRows("field right", {{"Rights", Show(r.Rights), "-1"},
                               {"ArcID", Show(r.ArcID), "-1"},
                               {"FieldID", Show(r.FieldID), "-1"},
                               {"Userid", Show(r.Userid), "-1"},
                               {"Groupid", Show(r.Groupid), "-1"},
                               {"Fieldpos", Show(r.Fieldpos), "-1"},
                               {"ArcTempID", Show(r.ArcTempID), Show(kNullGuid.data())}});
    // The three values start as Null, not as an empty Variant. Fieldpos starts at 0 here but at -1
    // on a field right.
    const TkvqBaseField f;
    // The last row tests the pointer before the list, so a missing list shows as false instead of
    // crashing the test. The stream and history rows of the annotation do the same.
    ExpectRows("field", {{"ID", Show(f.ID), "-1"},
                         {"Value", Show(f.Value), "Null"},
                         {"ValueHigh", Show(f.ValueHigh), "Null"},
                         {"OldValue", Show(f.OldValue), "Null"},
                         {"ControlType", Show(f.ControlType), "-1"},
                         {"Size", Show(f.Size), "-1"},
                         {"Fieldpos", Show(f.Fieldpos), "0"},
                         {"FieldRights", Show(f.FieldRights && f.FieldRights->empty()), "true"}});
    // The stream and the history exist from the start, though empty, so callers can fill them
    // without creating them first.
    const TkvqAnnotation a;
    ExpectRows("annotation", {{"ID", Show(a.ID), "-1"},
                              {"Page", Show(a.Page), "0"},
                              {"Layer", Show(a.Layer), "0"},
                              {"AnnoStream", Show(a.AnnoStream && !a.AnnoStream->Size()), "true"},
                              {"History", Show(a.History && a.History->empty()), "true"}});
    // A request has a data member Status that hides the method of the root class, which is why the
    // root's status is read with the class name in front.
    const TkvqRequest q;
    ExpectRows("request", {{"FileDate", Show(q.FileDate), Show(-693594.0)},
                           {"DataLen", Show(q.DataLen), "-1"},
                           {"Gdocid", Show(q.Gdocid), "0"},
                           {"UserID", Show(q.UserID), "0"},
                           {"Arcid", Show(q.Arcid), "0"},
                           {"ResubUserID", Show(q.ResubUserID), "-1"},
                           {"Page", Show(q.Page), "-1"},
                           {"Status", Show(q.Status), "-1"},
                           {"root Status", Show(q.TkvqBaseObject::Status()), "-1"},
                           {"SymbolicArcID", Show(q.SymbolicArcID), "-1"},
                           {"TimID", Show(q.TimID), "-1"},
                           {"Data", Show(q.Data == nullptr), "true"},
                           {"Anno", Show(q.Anno == nullptr), "true"},
                           {"Sock", Show(q.Sock == nullptr), "true"}});
}

TEST(BaseObject, NameDescriptionAndStatusMarkTheGeneralProperties) {
    // A new object for each setter, so that the mark can only come from the one call made in that
    // round.
    for (int which = 0; which < 3; ++which) {
        TkvqBaseObject o;
        if (which == 0) o.SetName(u"n");
        if (which == 1) o.SetDescription(u"d");
        if (which == 2) o.SetStatus(2);
        EXPECT_TRUE(o.GeneralPropertiesModified) << which;
    }
    TkvqBaseObject o;
    // A plain member assigned directly does not set the mark; only the general properties do.
    o.Loaded = true;
    EXPECT_FALSE(o.GeneralPropertiesModified);
}

// Gives the source values that differ from those of a new object, so that a value Clone failed to
// copy would show up as the starting value.
TEST(BaseObject, CloneCopiesAllButTheTemporaryId) {
    TkvqBaseDocument s;  // a source that has a TempID and Initialized set
    s.ID = 4;
    s.SetName(u"n");
    s.SetDescription(u"d");
    s.Typ = 3;
    s.SetStatus(2);
    s.Loaded = s.Modified = true;
    s.Addfields_Arcid = 8;
    s.SortingPos = 6;
    TkvqBaseObject t;
    // The cast passes the document as a reference to its root part; no copy is made by it. The
    // target is a plain object, so only the members of the root class are in play.
    t.Clone(static_cast<const TkvqBaseObject&>(s));
    // Initialized reads true because it came from the document; a new root object has false.
    // TempID is still the null GUID, which shows that the document's own id was not taken over.
    ExpectRows("clone", {{"ID", Show(t.ID), "4"},
                         {"Name", Show(t.Name()), Show(u"n")},
                         {"Description", Show(t.Description()), Show(u"d")},
                         {"Typ", Show(t.Typ), "3"},
                         {"Status", Show(t.Status()), "2"},
                         {"Initialized", Show(t.Initialized()), "true"},
                         {"Loaded", Show(t.Loaded), "true"},
                         {"Modified", Show(t.Modified), "true"},
                         {"GeneralPropertiesModified", Show(t.GeneralPropertiesModified), "true"},
                         {"Addfields_Arcid", Show(t.Addfields_Arcid), "8"},
                         {"SortingPos", Show(t.SortingPos), "6"},
                         {"TempID", Show(t.TempID), Show(kNullGuid.data())}});
}

// The rights are held by pointer, so the test looks at both their contents and their addresses to
// tell a real copy from shared objects.
TEST(BaseField, CloneCopiesRightsAsNewObjects) {
    TkvqBaseField s;
    s.DisplayName = u"Amount";
    s.Value = Variant(int64_t(5));
    s.ValueHigh = Variant(u"z");
    for (int i = 0; i < 2; ++i) {
        s.FieldRights->push_back(std::make_unique<TkvqFieldRight>());
        // The users are 10 and 11, so a swapped or repeated copy would be noticed.
        s.FieldRights->back()->Userid = 10 + i;
        s.FieldRights->back()->Rights = 3;
    }
    TkvqBaseField t;
    t.Clone(s);
    EXPECT_EQ(t.DisplayName, u"Amount");
    EXPECT_EQ(t.Value, s.Value);
    EXPECT_EQ(t.ValueHigh, s.ValueHigh);
    ASSERT_EQ(t.FieldRights->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Different addresses mean that each field owns its own rights.
        EXPECT_NE(t.FieldRights->at(i).get(), s.FieldRights->at(i).get());
        EXPECT_EQ(t.FieldRights->at(i)->Userid, 10 + int(i));
    }
    // Changing the copy to 1 must leave the source at 3, which would fail if the two shared an
    // object.
    t.FieldRights->at(0)->Rights = 1;
    EXPECT_EQ(s.FieldRights->at(0)->Rights, 3);
}

// Sets both the members Clone takes over and those it leaves alone, then checks the two groups
// apart.
TEST(Annotation, CloneCopiesLayerStreamObjectsAndHistory) {
    TkvqAnnotation s;
    s.Page = 2;
    s.Layer = 1;
    s.Priv = true;
    s.Rights = 6;
    s.Modified = true;
    s.FilePath = u"f";
    s.Text = u"t";
    s.Deleted = true;
    s.AnnoStream->Bytes = {1, 2, 3};
    // A position other than 0 shows that the whole stream is copied and not just the rest from the
    // position on: three bytes arrive, although only one lies after position 2.
    s.AnnoStream->Position = 2;
    s.ObjList = {{1, 4, u"a"}, {2, 5, u"b"}};
    for (int i = 0; i < 2; ++i) {
        s.History->push_back(std::make_unique<TkvqHistory>());
        s.History->back()->Msg = i ? u"second" : u"first";
    }
    TkvqAnnotation t;
    // An entry already in the target. If Clone only appended, the history would hold 1 + 2 + 2 = 5
    // entries after the two calls, not 2.
    t.History->push_back(std::make_unique<TkvqHistory>());
    t.Clone(s);
    t.Clone(s);  // twice: the history is replaced, not doubled
    EXPECT_EQ(t.Page, 2);
    EXPECT_EQ(t.Layer, 1);
    EXPECT_TRUE(t.Priv);
    EXPECT_EQ(t.Rights, 6);
    EXPECT_TRUE(t.Modified);
    // FilePath, Text and Deleted are not copied. The target keeps its own values for them, here
    // those of a new annotation.
    EXPECT_EQ(t.FilePath, u"");
    EXPECT_EQ(t.Text, u"");
    EXPECT_FALSE(t.Deleted);
    EXPECT_EQ(t.AnnoStream->Bytes, (std::vector<uint8_t>{1, 2, 3}));
    // The copy starts at the beginning, whatever the position of the source.
    EXPECT_EQ(t.AnnoStream->Position, 0u);
    ASSERT_EQ(t.ObjList.size(), 2u);
    EXPECT_EQ(t.ObjList[1].ObjText, u"b");
    ASSERT_EQ(t.History->size(), 2u);
    EXPECT_EQ(t.History->at(1)->Msg, u"second");
    // The entries are new objects, so each annotation can free its own history.
    EXPECT_NE(t.History->at(1).get(), s.History->at(1).get());
}

namespace {

// A document without an ID holding one annotation per (page, layer).
std::unique_ptr<TkvqBaseDocument> withAnnotations(std::vector<std::pair<int, int>> pages) {
    // The ID stays at -1, so the document counts as new and the page operations are allowed. Tests
    // that need a stored document set the ID afterwards.
    auto d = std::make_unique<TkvqBaseDocument>();
    // The list keeps the order of the pairs, which the tests rely on when they compare indexes and
    // page sequences.
    for (auto [page, layer] : pages) {
        d->Annotations->push_back(std::make_unique<TkvqAnnotation>());
        d->Annotations->back()->Page = page;
        d->Annotations->back()->Layer = layer;
    }
    return d;
}

// Gives the page numbers in list order without sorting, so a comparison also catches entries that
// moved. Entries must not be null.
std::vector<int> pagesOf(const TkvqBaseDocument& d) {
    std::vector<int> out;
    for (const auto& a : *d.Annotations) out.push_back(a->Page);
    return out;
}

}  // namespace

// Looks annotations up by page and layer and tells apart two kinds of failure: no match in the
// list, and no list at all.
TEST(BaseDocument, GetAnnotation) {
    // The last two entries have the same page and layer, to show that the first match is the one
    // returned.
    auto d = withAnnotations({{1, 0}, {3, 0}, {3, 2}, {3, 2}});
    struct Case {
        int page;
        // A layer of -1 matches any layer: page 3 with -1 gives index 1, the first entry for that
        // page, while page 3 with layer 2 gives index 2.
        int64_t layer;
        int index;
    } cases[] = {{3, -1, 1}, {3, 2, 2}, {3, 0, 1}, {1, 2, -1}, {7, -1, -1}};
    for (const auto& c : cases) {
        // Starts at 99, which no lookup here can return, so a call that does not write the index
        // is noticed.
        int32_t idx = 99;
        TkvqAnnotation* a = d->GetAnnotation(c.page, c.layer, idx);
        EXPECT_EQ(idx, c.index) << c.page << "/" << c.layer;
        // The result must be the very object in the list, not a copy; the list goes on owning it.
        EXPECT_EQ(a, c.index < 0 ? nullptr : d->Annotations->at(size_t(c.index)).get());
    }
    EXPECT_TRUE(d->HasAnnotation());
    // Without a list the lookup gives null and leaves the index as it was, so it still reads 99
    // and not -1. A caller must test the pointer before using the index.
    d->Annotations.reset();
    int32_t idx = 99;
    EXPECT_EQ(d->GetAnnotation(3, -1, idx), nullptr);
    EXPECT_EQ(idx, 99);
    EXPECT_FALSE(d->HasAnnotation());
}

// Moves an annotation from one page number to another, which is allowed only on a document that is
// not stored.
TEST(BaseDocument, SetAnnoPageCount) {
    auto stored = withAnnotations({{3, 0}});
    stored->ID = 17;
    stored->SetAnnoPageCount(3, 5);
    // With ID 17 the call is refused: the error code becomes 5010 and the page stays 3.
    EXPECT_EQ(stored->ErrorCode(), 5010);
    EXPECT_EQ(pagesOf(*stored), std::vector<int>{3});

    auto fresh = withAnnotations({{3, 0}, {3, 1}});
    fresh->SetAnnoPageCount(3, 5);
    // A new document starts with error code -1, so the 0 was set by this call.
    EXPECT_EQ(fresh->ErrorCode(), 0);
    // Only the first annotation on page 3 moves to 5; the second, on layer 1, stays on 3.
    EXPECT_EQ(pagesOf(*fresh), (std::vector<int>{5, 3}));
    fresh->SetAnnoPageCount(8, 1);  // none on that page
    EXPECT_EQ(pagesOf(*fresh), (std::vector<int>{5, 3}));
}

TEST(BaseDocument, DeleteAnno) {
    // Each case gives the annotations before, the page to delete from, whether later pages move
    // up, the document's ID and the pages expected after.
    struct Case {
        std::vector<std::pair<int, int>> before;
        int page;
        bool move;
        int64_t id;
        // With move, pages 1, 2, 4 become 1, 3: the entry on 2 goes and 4 drops to 3. The shift
        // happens even when page 2 has no annotation, so 1, 4 also become 1, 3. Without move, 1,
        // 2, 2, 4 become 1, 2, 4, as one call deletes a single annotation.
        std::vector<int> after;
    } cases[] = {
        {{{1, 0}, {2, 0}, {4, 0}}, 2, true, -1, {1, 3}},
        {{{1, 0}, {4, 0}}, 2, true, -1, {1, 3}},
        {{{1, 0}, {2, 0}, {2, 1}, {4, 0}}, 2, false, -1, {1, 2, 4}},
        {{{1, 0}, {2, 0}, {4, 0}}, 2, true, 17, {1, 2, 4}},  // a stored document stays
    };
    for (const auto& c : cases) {
        auto d = withAnnotations(c.before);
        // Set after building; -1 keeps the document new, 17 makes it a stored one that must come
        // back unchanged.
        d->ID = c.id;
        d->DeleteAnno(c.page, c.move);
        EXPECT_EQ(pagesOf(*d), c.after) << c.before.size() << " move " << c.move << " id " << c.id;
    }
}

// Counts living objects to show who frees what: the request destroys its own parts, but the
// objects its data list points to belong to the caller.
TEST(Request, FreesWhatItOwnsButNotItsData) {
    // Adds one to the counter on construction and takes one off on destruction. The override on
    // the destructor compiles only if the base destructor is virtual, which deleting through a
    // base pointer needs.
    struct Tracked : TkvqBaseObject {
        explicit Tracked(int* alive) : alive(alive) { ++*alive; }
        ~Tracked() override { --*alive; }
        int* alive;
    };
    // A second counting type, because Sock holds a RequestSocket and not a TkvqBaseObject.
    struct Socket : RequestSocket {
        explicit Socket(int* alive) : alive(alive) { ++*alive; }
        ~Socket() override { --*alive; }
        int* alive;
    };
    // Two counters keep the caller's objects apart from the request's. They are declared before d1
    // and d2 and so outlive them, whose destructors still write to data.
    int data = 0, owned = 0;
    Tracked d1(&data), d2(&data);
    {
        // The inner block ends the request's life before the counters are read.
        TkvqRequest r;
        // The request owns the vector but not what its plain pointers lead to. Here d1 and d2 live
        // on the stack, so deleting them through the list would be an error.
        r.Data = std::make_unique<std::vector<TkvqBaseObject*>>();
        r.Data->push_back(&d1);
        r.Data->push_back(&d2);
        r.Anno = std::make_unique<Tracked>(&owned);
        r.Fields = std::make_unique<Tracked>(&owned);
        r.Tasks = std::make_unique<Tracked>(&owned);
        r.Sock = std::make_unique<Socket>(&owned);
        // The four are Anno, Fields, Tasks and Sock.
        EXPECT_EQ(owned, 4);
    }
    EXPECT_EQ(owned, 0);
    // Both data objects are still alive after the request is gone; they end with the test itself.
    EXPECT_EQ(data, 2);
}
