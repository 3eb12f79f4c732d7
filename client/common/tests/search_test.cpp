/*
 * Pins down the in-memory behaviour of TkvqSearch and its field objects: the values of a new
 * search, copying, resetting, and the XML text built from its additional and state fields. The
 * tests fill searches directly and compare printed values, using ExpectRows for larger sets. Which
 * class a call goes through matters, because Reset and Clone reach further from the search classes
 * than from the root class TkvqBaseObject. A copied search must also own its lists and field
 * objects instead of sharing them with its source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvq/guid.h"
#include "kvq/search.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::ExpectRows;
using objtest::Show;

namespace {

// Joins the entry counts of the five lists without a separator, so five empty lists give "00000".
// A list that was not created shows as "none" and stays distinct from an empty one.
std::string lists(const TkvqBaseSearch& s) {
    std::string r;
    for (auto* l :
         {s.ArcID.get(), s.GdocID.get(), s.TimRef.get(), s.GroupList.get(), s.UserList.get()})
        r += l ? std::to_string(l->Count()) : "none";
    return r;
}

// Only the value varies between calls. The entry in Items is a marker: FieldXml checks that it
// does not turn up in the XML.
std::unique_ptr<TkvqAddField> addfield(const char16_t* value) {
    auto f = std::make_unique<TkvqAddField>();
    f->ID = 4;
    f->SetName(u"Kunde");
    f->Value = Variant(value);
    f->Items->Add(u"never written");
    return f;
}

// The defaults are not uniform: MaxValues and UserID start at -1, State and NotState at 0, the
// variants at Null and GUID as an empty string. AddFieldXML is called with the base class named,
// because the plain call builds text from the fields and would give an empty string instead of the
// stored Null.
TEST(Search, NewSearchDefaults) {
    TkvqSearch s;
    ExpectRows("new", {
                          {"ID", Show(s.ID), "-1"},
                          {"Typ", Show(s.Typ), "0"},
                          {"SortingPos", Show(s.SortingPos), "0"},
                          {"Status", Show(s.Status()), "0"},
                          {"TempID", Show(s.TempID), Show(kNullGuid.data())},
                          {"SearchType", Show(s.SearchType), "-1"},
                          {"UserID", Show(s.UserID), "-1"},
                          {"GroupID", Show(s.GroupID), "-1"},
                          {"MaxValues", Show(s.MaxValues), "-1"},
                          {"CheckOut", Show(s.CheckOut), "-1"},
                          {"FtxFields", Show(s.FtxFields), "-1"},
                          {"ResubState", Show(s.ResubState), "-1"},
                          {"ResubNotState", Show(s.ResubNotState), "-1"},
                          {"AboUserid", Show(s.AboUserid), "-1"},
                          {"RightsMask", Show(s.RightsMask), "-1"},
                          {"SearchUserID", Show(s.SearchUserID), "-1"},
                          {"SearchGroupID", Show(s.SearchGroupID), "-1"},
                          {"UserContext", Show(s.UserContext), "-1"},
                          {"ResubUserID", Show(s.ResubUserID), "-1"},
                          {"ResubControllerID", Show(s.ResubControllerID), "-1"},
                          {"SelectedArcID", Show(s.SelectedArcID), "-1"},
                          {"State", Show(s.State), "0"},
                          {"NotState", Show(s.NotState), "0"},
                          {"SearchDateType", Show(s.SearchDateType), "0"},
                          {"SQLWhereOperator", Show(s.SQLWhereOperator), "'and'"},
                          {"Date", Show(s.Date), "Null"},
                          {"SQLWhere", Show(s.SQLWhere), "Null"},
                          {"SelectedCols", Show(s.SelectedCols), "Null"},
                          {"SearchString", Show(s.SearchString), "Null"},
                          {"InResub", Show(s.InResub), "Null"},
                          {"ResubDateHigh", Show(s.ResubDateHigh), "Null"},
                          {"FileType", Show(s.FileType), "Null"},
                          {"DocName", Show(s.DocName), "Null"},
                          {"AddFieldXML stored", Show(s.TkvqBaseSearch::AddFieldXML()), "Null"},
                          {"GUID", Show(s.GUID), "''"},
                          {"lists", lists(s), "00000"},
                          {"fields", std::to_string(s.AddFields.size() + s.StsFields.size()), "0"},
                      });
}

// Turning SQLWhereOnly on also turns Constructive on, but turning it off leaves Constructive set.
// A caller that wants both off has to clear Constructive separately.
TEST(Search, SQLWhereOnlySetsConstructiveOneWay) {
    TkvqSearch s;
    s.SetSQLWhereOnly(true);
    EXPECT_TRUE(s.Constructive);
    s.SetSQLWhereOnly(false);
    EXPECT_FALSE(s.SQLWhereOnly());
    EXPECT_TRUE(s.Constructive);
}

TEST(Search, CloneCopiesCriteriaIntoSeparateLists) {
    TkvqSearch src;
    src.SetName(u"Rechnungen");
    src.ID = 7;
    src.MaxValues = 50;
    src.SearchDate = Variant::FromDate(45000);
    src.Debug = true;
    src.ArcID->Add(u"3");
    src.ArcID->Add(u"with blank");
    // An empty entry counts as well, so the copy has to arrive with three entries, not two.
    src.ArcID->Add(u"");
    src.UserList->Add(u"a,b");
    src.SetSQLWhereOnly(true);
    src.AddFields.push_back(addfield(u"x"));
    src.StsFields.push_back(std::make_unique<TkvqStateField>());
    TkvqSearch dst;
    // The target starts with a field of its own, so the count of 1 after cloning shows that old
    // fields are replaced, not added to.
    dst.AddFields.push_back(addfield(u"old"));
    dst.GUID = u"{KEEP}";
    // With false as the second argument the target keeps its own GUID. Debug is not carried over
    // either: it is true in the source and stays false here.
    dst.Clone(src, false);
    ExpectRows(
        "clone",
        {
            {"Name", Show(dst.Name()), "'Rechnungen'"},
            {"ID", Show(dst.ID), "7"},
            {"MaxValues", Show(dst.MaxValues), "50"},
            {"SearchDate", Show(dst.SearchDate), Show(src.SearchDate)},
            {"Debug", Show(dst.Debug), "false"},
            {"SQLWhereOnly", Show(dst.SQLWhereOnly()), "true"},
            {"GUID", Show(dst.GUID), "'{KEEP}'"},
            {"ArcID", Show(dst.ArcID->CommaText()), Show(src.ArcID->CommaText())},
            {"UserList", Show(dst.UserList->Items.at(0)), "'a,b'"},
            {"fields", std::to_string(dst.AddFields.size()) + std::to_string(dst.StsFields.size()),
             "11"},
        });
    EXPECT_EQ(dst.ArcID->Count(), 3u);
    EXPECT_NE(dst.ArcID.get(), src.ArcID.get());
    EXPECT_NE(dst.AddFields[0].get(), src.AddFields[0].get());
    dst.ArcID->Items[0] = u"9";
    EXPECT_EQ(src.ArcID->Items[0], u"3");
}

// The flag decides whether GUID is taken over at all. If it is, a null GUID in the source is
// replaced by a newly made one, while an empty or ordinary text is copied as it stands. Without
// the flag the target keeps {OWN}.
TEST(Search, CloneWithGuid) {
    struct Case {
        const char16_t* source;
        bool withGuid;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {kNullGuid.data(), true, "fresh"},
             {u"", true, "''"},
             {u"{ABC}", true, "'{ABC}'"},
             {kNullGuid.data(), false, "'{OWN}'"},
         }) {
        TkvqSearch src, dst;
        src.GUID = c.source;
        dst.GUID = u"{OWN}";
        dst.Clone(src, c.withGuid);
        if (std::string(c.want) == "fresh") {
            EXPECT_FALSE(IsNullGuid(dst.GUID)) << Show(c.source);
            // A braced GUID has 32 hex digits, 4 hyphens and 2 braces, which makes 38 characters.
            EXPECT_EQ(dst.GUID.size(), 38u);
            EXPECT_EQ(dst.GUID.front(), u'{');
        } else {
            EXPECT_EQ(Show(dst.GUID), c.want) << Show(c.source);
        }
    }
}

TEST(Search, FieldXml) {
    TkvqSearch s;
    EXPECT_EQ(Show(s.AddFieldXML()), "variant ''");
    EXPECT_EQ(Show(s.StsFieldXML()), "variant ''");

    // The value holds a closing tag and another element, so without escaping it would end its own
    // element early and change the structure of the list.
    s.AddFields.push_back(addfield(u"A & B </value><x>"));
    const std::u16string xml = s.AddFieldXML().ToString();
    // One field still gives the list form; the criteria stay escaped XML.
    EXPECT_NE(xml.find(u"<objlist typ=\"list\">"), std::u16string::npos) << Show(xml);
    EXPECT_NE(xml.find(u"<item typ=\"VelkornAddfield\""), std::u16string::npos) << Show(xml);
    EXPECT_NE(xml.find(u"A &amp; B &lt;/value&gt;&lt;x&gt;"), std::u16string::npos) << Show(xml);
    EXPECT_EQ(xml.find(u"never written"), std::u16string::npos) << Show(xml);
    EXPECT_EQ(xml.find(u"A & B"), std::u16string::npos);

    auto st = std::make_unique<TkvqStateField>();
    st->SetName(u"Erledigt & offen");
    st->SetValue(fsSet, true);
    s.StsFields.push_back(std::move(st));
    const std::u16string sts = s.StsFieldXML().ToString();
    EXPECT_NE(sts.find(u"<item typ=\"VelkornStatefield\""), std::u16string::npos) << Show(sts);

    // A stored text wins over the fields and comes back as it was set.
    s.SetAddFieldXML(Variant(u"<objlist>&amp;</objlist>"));
    s.SetStsFieldXML(Variant(u"stored"));
    EXPECT_EQ(Show(s.AddFieldXML()), "variant '<objlist>&amp;</objlist>'");
    EXPECT_EQ(Show(s.StsFieldXML()), "variant 'stored'");
    // An empty text counts as nothing stored, so the XML is built from the fields again and equals
    // the first result.
    s.SetAddFieldXML(Variant(u""));
    EXPECT_EQ(s.AddFieldXML().ToString(), xml);
}

TEST(Search, ResetThroughRootLeavesCriteria) {
    TkvqSearch s;
    s.SetName(u"n");
    s.ID = 5;
    s.MaxValues = 9;
    s.ArcID->Add(u"1");
    s.AddFields.push_back(addfield(u"v"));
    // Called through the root reference, Reset clears the name and puts ID back to -1 but leaves
    // criteria, lists and fields alone. The reset of the search classes is therefore not reached
    // by virtual dispatch from here.
    TkvqBaseObject& root = s;
    root.Reset();
    EXPECT_EQ(s.Name(), u"");
    EXPECT_EQ(s.ID, -1);
    EXPECT_EQ(s.MaxValues, 9);
    EXPECT_EQ(s.ArcID->Count(), 1u);
    EXPECT_EQ(s.AddFields.size(), 1u);

    s.GUID = u"{G}";
    s.Debug = true;
    TkvqBaseSearch& base = s;
    base.Reset();  // the search's own reset, with the fields of the derived class
    EXPECT_EQ(s.MaxValues, -1);
    EXPECT_EQ(s.ArcID->Count(), 0u);
    EXPECT_EQ(s.AddFields.size(), 0u);
    EXPECT_FALSE(s.Debug);
    EXPECT_EQ(s.GUID, u"{G}");
}

// The cast selects the Clone of the root class: the name is copied, while MaxValues keeps its
// default of -1 although the source holds 3.
TEST(Search, CloneThroughRootCopiesRootOnly) {
    TkvqSearch src, dst;
    src.SetName(u"n");
    src.MaxValues = 3;
    TkvqBaseObject& root = dst;
    root.Clone(static_cast<const TkvqBaseObject&>(src));
    EXPECT_EQ(dst.Name(), u"n");
    EXPECT_EQ(dst.MaxValues, -1);
}

}  // namespace
