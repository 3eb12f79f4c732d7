/*
 * Checks how searches are written as XML fav elements and read back, and how files of favourites
 * are loaded. Two readers take the same element: ReadSearchNode, called the message reader here,
 * and the file reader behind FillSearchFromNode and FillSearchWithNode. They differ in letter
 * case, defaults, dates and in which bad input makes them fail, so the tables give an expected
 * result for each. The favourites tests write small files to a temporary directory and load them
 * with ReadXMLFile, checking its filters and the difference between an empty result and a null
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kvq/text.h"
#include "kvq/xml_parser.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::LocaleScope;
using objtest::Show;

namespace {

// The attribute text is put directly behind the element name, so a non-empty one has to begin with
// a blank.
std::unique_ptr<XmlDocument> fav(const std::u16string& children,
                                 const std::u16string& attrs = u"") {
    return ParseXml(u"<fav" + attrs + u">" + children + u"</fav>");
}

// The parsed document is a temporary that lives until the end of the return statement, so its
// nodes exist for the whole read. A null result means that the message reader failed.
std::unique_ptr<TkvqSearch> read(const std::u16string& children) {
    return ReadSearchNode(*fav(children)->Root);
}

std::unique_ptr<TkvqSearch> fill(const std::u16string& children) {
    return FillSearchWithNode(*fav(children)->Root);
}

// The list takes pointers to non-const objects, hence the cast. Because the search is written as a
// list of one, its id attribute is the position 0 and not its own ID.
std::u16string write(const TkvqBaseSearch& s) {
    return ObjectListToXml({const_cast<TkvqBaseSearch*>(&s)}, false, u"utf-8");
}

TEST(SearchElement, DefaultsWriteOnlyIdAndVersion) {
    TkvqSearch s;
    EXPECT_EQ(write(s),
              u"<?xml version=\"1.0\" encoding=\"utf-8\"?><fav id=\"0\" version=\"36\"/>");
    XmlDocument doc;
    // Called directly with -1 as the position, WriteSearchNode falls back to the ID of the search,
    // here 12. Through the list above, the same search was written with id 0.
    s.ID = 12;
    WriteSearchNode(doc, nullptr, s, -1, false);
    EXPECT_EQ(*doc.Root->Attribute(u"id"), u"12");
}

// All three searches carry ID 7, yet they are written as 0, 1 and 2, and the last one comes back
// with ID 2. The original IDs do not survive a trip through a list, so callers cannot use them to
// match objects afterwards.
TEST(SearchElement, ListPositionsAreTheIds) {
    TkvqSearch a, b, c;
    a.ID = b.ID = c.ID = 7;
    const std::u16string xml = ObjectListToXml({&a, &b, &c}, false, u"utf-8");
    auto doc = ParseXml(xml);
    std::vector<std::u16string> ids;
    for (const XmlNode* e : doc->Root->Elements()) {
        EXPECT_EQ(*e->Attribute(u"typ"), u"fav");
        ids.push_back(*e->Attribute(u"id"));
    }
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"0", u"1", u"2"}));
    auto back = XmlToObjectList(xml);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2]->ID, 2);
    EXPECT_NE(dynamic_cast<TkvqSearch*>(back[2].get()), nullptr);
}

// Writes one search with many criteria and gives the same element to both readers. Constructive is
// not set directly: it comes with SetSQLWhereOnly(true). FtxFields is left alone and has to come
// back as -1 although a search string is present.
TEST(SearchElement, RoundTripThroughBothReaders) {
    LocaleScope de("de_DE.UTF-8");
    TkvqSearch s;
    s.SetName(u"Offene Posten");
    s.UserID = 4;
    s.SetSQLWhereOnly(true);
    s.ResubStateNegated = true;
    s.ResubDateHigh = Variant::FromDate(45001);
    s.MaxValues = 100;
    s.SearchString = Variant(u"Rechnung & Mahnung");
    s.ArcID->Add(u"3");
    s.ArcID->Add(u"Archiv mit Blank");
    s.SQLWhereOperator = u"or";
    s.SearchDate = Variant::FromDate(45000.5);
    auto f = std::make_unique<TkvqAddField>();
    f->ID = 9;
    f->Value = Variant(u"<Kunde>");
    f->ModifiedSearch = true;
    s.AddFields.push_back(std::move(f));
    // This field lacks ModifiedSearch and is not written, which is why each reader returns one
    // field where the source has two.
    auto unmodified = std::make_unique<TkvqAddField>();
    s.AddFields.push_back(std::move(unmodified));

    auto doc = ParseXml(write(s));
    auto r = ReadSearchNode(*doc->Root);
    ASSERT_TRUE(r);
    TkvqSearch filled;
    ASSERT_TRUE(FillSearchFromNode(filled, doc->Root.get()));
    for (TkvqSearch* x : {r.get(), &filled}) {
        EXPECT_TRUE(x->SQLWhereOnly());
        EXPECT_TRUE(x->ResubStateNegated);
        EXPECT_EQ(x->Name(), u"Offene Posten");
        EXPECT_EQ(x->UserID, 4);
        EXPECT_EQ(x->MaxValues, 100);
        EXPECT_EQ(x->SQLWhereOperator, u"or");
        EXPECT_EQ(Show(x->SearchString), "variant 'Rechnung & Mahnung'");
        EXPECT_EQ(x->FtxFields, -1);
        EXPECT_EQ(x->ArcID->Items, s.ArcID->Items);
        ASSERT_EQ(x->AddFields.size(), 1u);
        EXPECT_EQ(Show(x->AddFields[0]->Value), "variant '<Kunde>'");
        EXPECT_TRUE(x->AddFields[0]->ModifiedSearch);
    }
    // "constructive" is written as "True": both readers take it.
    EXPECT_TRUE(r->Constructive);
    EXPECT_TRUE(filled.Constructive);
    EXPECT_EQ(Show(r->SearchDate), Show(s.SearchDate));
    EXPECT_EQ(Show(r->ResubDateHigh), Show(s.ResubDateHigh));
    // The file reader keeps only the day: 45000.5 is noon on 15 March 2023 and comes back as text
    // with the time 00:00:00. The message reader returned the full value in the lines before.
    EXPECT_EQ(Show(filled.SearchDate), "variant '2023-03-15  00:00:00'");
    EXPECT_EQ(Show(filled.ResubDateHigh), "variant '2023-03-16  00:00:00'");
}

// Each criterion the writer writes, set alone, is what both readers read back.
TEST(SearchElement, EveryWrittenCriterionReadsBack) {
    LocaleScope de("de_DE.UTF-8");
    struct Case {
        const char* what;
        void (*set)(TkvqSearch&);
        std::string (*get)(const TkvqSearch&);
    };
    // The lambdas capture nothing, so they convert to the plain function pointers in Case. Where
    // criteria depend on each other, such as a value and its negation, one getter joins both, so
    // losing either one shows up in the comparison.
    const std::vector<Case> cases = {
        {"sqlwhere_only", [](TkvqSearch& s) { s.SetSQLWhereOnly(true); },
         [](const TkvqSearch& s) { return Show(s.SQLWhereOnly()) + Show(s.Constructive); }},
        {"constructive", [](TkvqSearch& s) { s.Constructive = true; },
         [](const TkvqSearch& s) { return Show(s.Constructive); }},
        {"resubstate_negated", [](TkvqSearch& s) { s.ResubStateNegated = true; },
         [](const TkvqSearch& s) { return Show(s.ResubStateNegated); }},
        {"full text in the tags only", [](TkvqSearch& s) {
             s.SearchString = Variant(u"wort");
             s.FtxFields = 2;
         },
         [](const TkvqSearch& s) { return Show(s.SearchString) + Show(s.FtxFields); }},
        {"negated full text", [](TkvqSearch& s) {
             s.SearchString = Variant(u"wort");
             s.SearchStringNegated = true;
         },
         [](const TkvqSearch& s) { return Show(s.SearchString) + Show(s.SearchStringNegated); }},
        {"search date negated", [](TkvqSearch& s) { s.SearchDateNegated = true; },
         [](const TkvqSearch& s) { return Show(s.SearchDateNegated); }},
        {"rights names", [](TkvqSearch& s) {
             s.URights = Variant(u"anna,otto");
             s.GRights = Variant(u"Team");
         },
         [](const TkvqSearch& s) { return Show(s.URights) + Show(s.GRights); }},
        {"group list", [](TkvqSearch& s) { s.GroupList->Add(u"7"); },
         [](const TkvqSearch& s) { return Show(s.GroupList->CommaText()); }},
        {"one archive", [](TkvqSearch& s) { s.ArcID->Add(u"3"); },
         [](const TkvqSearch& s) { return Show(s.ArcID->CommaText()); }},
        {"resubmission controller negated", [](TkvqSearch& s) {
             s.ResubControllerID = 4;
             s.ResubControllerIDNegated = true;
         },
         [](const TkvqSearch& s) { return Show(s.ResubControllerID) + Show(s.ResubControllerIDNegated); }},
        {"verify and rights mask", [](TkvqSearch& s) {
             s.Verify = true;
             s.RightsMask = 6;
         },
         [](const TkvqSearch& s) { return Show(s.Verify) + Show(s.RightsMask); }},
        {"resubmission not in state", [](TkvqSearch& s) { s.ResubNotState = 2; },
         [](const TkvqSearch& s) { return Show(s.ResubNotState); }},
    };
    for (const Case& c : cases) {
        TkvqSearch s;
        c.set(s);
        // The expected text comes from the search before it is written, so the table needs no
        // literals and a new criterion only needs a setter and a getter.
        const std::string want = c.get(s);
        auto doc = ParseXml(write(s));
        auto r = ReadSearchNode(*doc->Root);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(c.get(*r), want) << "message reader: " << c.what;
        TkvqSearch filled;
        ASSERT_TRUE(FillSearchFromNode(filled, doc->Root.get())) << c.what;
        EXPECT_EQ(c.get(filled), want) << "file reader: " << c.what;
    }
}

// Dates go in the wire form of the object format whatever the user's
// locale, so that the server reads them; both readers read them back.
TEST(SearchElement, DatesInTheWireForm) {
    // The two locales differ in how they order and separate a date, so a writer that used the
    // locale would miss the fixed text in at least one pass. The wire form has two blanks between
    // date and time.
    for (const char* locale : {"de_DE.UTF-8", "en_US.UTF-8"}) {
        LocaleScope l(locale);
        TkvqSearch s;
        s.SearchDate = Variant::FromDate(45000.5);
        s.ResubAlarmHigh = Variant::FromDate(45001);
        const std::u16string xml = write(s);
        EXPECT_NE(xml.find(u"<searchdate>2023-03-15  12:00:00</searchdate>"), std::u16string::npos)
            << locale << " " << Show(xml);
        EXPECT_NE(xml.find(u"<resubalarmhigh>2023-03-16  00:00:00</resubalarmhigh>"),
                  std::u16string::npos)
            << locale;
        auto doc = ParseXml(xml);
        auto r = ReadSearchNode(*doc->Root);
        ASSERT_TRUE(r) << locale;
        EXPECT_EQ(Show(r->SearchDate), Show(s.SearchDate)) << locale;
        EXPECT_EQ(Show(r->ResubAlarmHigh), Show(s.ResubAlarmHigh)) << locale;
        TkvqSearch filled;
        ASSERT_TRUE(FillSearchFromNode(filled, doc->Root.get())) << locale;
        EXPECT_EQ(Show(filled.SearchDate), "variant '2023-03-15  00:00:00'") << locale;
    }
}

// Both readers agree on each element in the table. For constructive the word true counts in
// different letter cases, but 1 reads as false. Other elements take numbers: notslw with 5 and
// Gbadvusrsrc with -1 both read as true. Three different element names set SQLWhereOnly.
TEST(SearchElement, FlagsPerReader) {
    struct Case {
        const char16_t* xml;
        bool (*get)(const TkvqSearch&);
        bool read, fill;
    };
    const std::vector<Case> cases = {
        {u"<constructive>True</constructive>", [](const TkvqSearch& s) { return s.Constructive; },
         true, true},
        {u"<docname_negated>true</docname_negated>",
         [](const TkvqSearch& s) { return s.DocNameNegated; }, true, true},
        {u"<ftx_matchagainst>TRUE</ftx_matchagainst>",
         [](const TkvqSearch& s) { return s.FtxMatchAgainst; }, true, true},
        {u"<constructive>1</constructive>", [](const TkvqSearch& s) { return s.Constructive; },
         false, false},
        {u"<count>True</count>", [](const TkvqSearch& s) { return s.Count; }, true, true},
        {u"<ftx_negated>True</ftx_negated>",
         [](const TkvqSearch& s) { return s.SearchStringNegated; }, true, true},
        {u"<notslw>5</notslw>", [](const TkvqSearch& s) { return s.SearchStringNegated; }, true,
         true},
        {u"<verify>true</verify>", [](const TkvqSearch& s) { return s.Verify; }, true, true},
        {u"<Gbadvusrsrc>-1</Gbadvusrsrc>", [](const TkvqSearch& s) { return s.SQLWhereOnly(); },
         true, true},
        {u"<sqlwhereonly>True</sqlwhereonly>", [](const TkvqSearch& s) { return s.SQLWhereOnly(); },
         true, true},
        {u"<sqlwhere_only>True</sqlwhere_only>",
         [](const TkvqSearch& s) { return s.SQLWhereOnly(); }, true, true},
    };
    for (const Case& c : cases) {
        auto r = read(c.xml);
        auto f = fill(c.xml);
        // A false flag and a failed read are different results. Both pointers are checked first,
        // because the getters need a search and the row for 1 expects a successful read with the
        // flag off.
        ASSERT_TRUE(r && f) << Show(c.xml);
        EXPECT_EQ(c.get(*r), c.read) << Show(c.xml);
        EXPECT_EQ(c.get(*f), c.fill) << Show(c.xml);
    }
    // A flag without text: the message reader fails, the file reader reads false.
    EXPECT_FALSE(read(u"<constructive/>"));
    ASSERT_TRUE(fill(u"<constructive/>"));
    // A word that is no truth value makes the message reader fail as a whole instead of leaving
    // the flag off.
    EXPECT_FALSE(read(u"<count>vielleicht</count>"));
}

// Shows where the two readers part. In several rows the message reader ignores letter case and the
// file reader does not: ISTAT sets State to 6 in one and leaves 0 in the other, and "Alle" gives 0
// in one and fails in the other, while "alle" suits both. With no child elements at all, the
// message reader still fills SelectedCols with a column list and the file reader leaves Null.
TEST(SearchElement, ValuesPerReader) {
    // The German locale matters for the rows with 15.03.2023 and with 45000,5, where the comma is
    // the decimal sign.
    LocaleScope de("de_DE.UTF-8");
    struct Case {
        const char16_t* xml;
        std::string (*get)(const TkvqSearch&);
        const char* read;  // "none": the read fails
        const char* fill;
    };
    // Prints the search string with FtxFields, because some elements change both. Repeated ftx
    // elements are joined with a blank, and slw followed by vtx gives "x y" with FtxFields 3, even
    // though ftx_fields said 0 before them.
    auto sstr = [](const TkvqSearch& s) { return Show(s.SearchString) + " " + Show(s.FtxFields); };
    // Bad input does not have one outcome. An unreadable searchdate leaves Null and reading goes
    // on, so MaxValues still becomes 3, but an unreadable datebis fails in both readers. An empty
    // grouplist is an empty list for the message reader and a failure for the file reader. A
    // single number in arcid sets SelectedArcID only in the message reader; with "12,13" it stays
    // -1, and "x" makes that reader fail.
    const std::vector<Case> cases = {
        {u"<ftx>alpha</ftx><ftx>beta</ftx>", sstr, "variant 'alpha beta' -1",
         "variant 'alpha beta' -1"},
        {u"<ftx_fields>0</ftx_fields><slw>x</slw><vtx>y</vtx>", sstr, "variant 'x y' 3",
         "variant 'x y' 3"},
        {u"<maxvalues>Alle</maxvalues>", [](const TkvqSearch& s) { return Show(s.MaxValues); }, "0",
         "none"},
        {u"<maxvalues>alle</maxvalues>", [](const TkvqSearch& s) { return Show(s.MaxValues); }, "0",
         "0"},
        {u"<maxvalues>ALL</maxvalues>", [](const TkvqSearch& s) { return Show(s.MaxValues); }, "0",
         "none"},
        {u"<state/>", [](const TkvqSearch& s) { return Show(s.State); }, "none", "none"},
        {u"<iStat>6</iStat>", [](const TkvqSearch& s) { return Show(s.State); }, "6", "6"},
        {u"<ISTAT>6</ISTAT>", [](const TkvqSearch& s) { return Show(s.State); }, "6", "0"},
        {u"", [](const TkvqSearch& s) { return Show(s.SelectedCols); },
         "variant 'gdocid,docname,username,docdate, sd.modified AS doc_modified'", "Null"},
        {u"<arcid>12</arcid>", [](const TkvqSearch& s) { return Show(s.SelectedArcID); }, "12",
         "-1"},
        {u"<arcid>12,13</arcid>", [](const TkvqSearch& s) { return Show(s.SelectedArcID); }, "-1",
         "-1"},
        {u"<arcid>x</arcid>", [](const TkvqSearch& s) { return Show(s.SelectedArcID); }, "none",
         "-1"},
        {u"<searchdate>kein Datum</searchdate><maxvalues>3</maxvalues>",
         [](const TkvqSearch& s) { return Show(s.SearchDate) + " " + Show(s.MaxValues); }, "Null 3",
         "Null 3"},
        {u"<searchdate>15.03.2023</searchdate>",
         [](const TkvqSearch& s) { return Show(s.SearchDate); }, "variant '15.03.2023'",
         "variant '2023-03-15  00:00:00'"},
        {u"<guid/>", [](const TkvqSearch& s) { return Show(s.GUID); }, "none", "none"},
        {u"<ftx>x</ftx><ftx_fields>2</ftx_fields>", sstr, "variant 'x' 2", "variant 'x' 2"},
        {u"<grouplist/>", [](const TkvqSearch& s) { return Show(s.GroupList->CommaText()); }, "''",
         "none"},
        {u"<grouplist>1 2,\"a b\"</grouplist>",
         [](const TkvqSearch& s) { return Show(s.GroupList->CommaText()); }, "'1,2,\"a b\"'",
         "'1,2,\"a b\"'"},
        {u"<datevom>45000</datevom>", [](const TkvqSearch& s) { return Show(s.SearchDate); },
         "variant '45000'", "variant '45000'"},
        {u"<notdatevom>45000,5</notdatevom>",
         [](const TkvqSearch& s) { return Show(s.SearchDate) + Show(s.SearchDateNegated); },
         "variant '45000,5'true", "variant '45000,5'true"},
        {u"<datebis>morgen</datebis>", [](const TkvqSearch& s) { return Show(s.SearchDateHigh); },
         "none", "none"},
        {u"<notBenutzer>max</notBenutzer>",
         [](const TkvqSearch& s) { return Show(s.SearchUser) + Show(s.SearchUserNegated); },
         "variant 'max'true", "variant 'max'true"},
        {u"<zusatzname><VelkornAddfield><id>3</id></VelkornAddfield></zusatzname>",
         [](const TkvqSearch& s) { return std::to_string(s.AddFields.size()); }, "0", "1"},
        {u"<searchfields><velkornaddfield><id>3</id></velkornaddfield>"
         u"<VelkornAddfield><id>4</id></VelkornAddfield></searchfields>",
         [](const TkvqSearch& s) { return std::to_string(s.AddFields.size()); }, "2", "1"},
        {u"<searchfields><VelkornAddfield><id>4</id></VelkornAddfield>"
         u"<VelkornAddfield><id>x</id></VelkornAddfield>"
         u"<VelkornAddfield><id>5</id></VelkornAddfield></searchfields><maxvalues>2</maxvalues>",
         [](const TkvqSearch& s) {
             // The second of three fields has an unreadable id. The message reader gives up
             // entirely. The file reader keeps the field before it, drops the bad one and also the
             // good one after it, then still reads maxvalues, which gives "1 2".
             return std::to_string(s.AddFields.size()) + " " + Show(s.MaxValues);
         },
         "none", "1 2"},
        {u"<resubnotstate>4</resubnotstate><rightsmask>3</rightsmask>",
         [](const TkvqSearch& s) { return Show(s.ResubNotState) + " " + Show(s.RightsMask); },
         "4 3", "4 3"},
        {u"<sqlwhere><b>x</b></sqlwhere>", [](const TkvqSearch& s) { return Show(s.SQLWhere); },
         "none", "none"},
    };
    for (const Case& c : cases) {
        auto r = read(c.xml);
        auto f = fill(c.xml);
        // A failed read returns null, so the getter runs only on a real search and "none" stands
        // for the failure.
        EXPECT_EQ(r ? c.get(*r) : "none", c.read) << "read " << Show(c.xml);
        EXPECT_EQ(f ? c.get(*f) : "none", c.fill) << "fill " << Show(c.xml);
    }
}

TEST(SearchElement, AttributesAndDates) {
    // In the US locale the month comes first, so 3/15/2023 is a valid date; read day first, it
    // would have no month 15.
    LocaleScope us("en_US.UTF-8");
    auto doc = fav(u"<searchdate>3/15/2023</searchdate>",
                   u" date=\"d\" Suchdatum=\"s\" id=\"5\" userid=\"2\" groupid=\"3\"");
    auto r = ReadSearchNode(*doc->Root);
    ASSERT_TRUE(r);
    // Both date and Suchdatum fill Date, and the value of Suchdatum is the one that remains.
    EXPECT_EQ(Show(r->Date), "variant 's'");
    EXPECT_EQ(r->ID, 5);
    EXPECT_EQ(r->GroupID, 3);
    auto f = FillSearchWithNode(*doc->Root);
    ASSERT_TRUE(f);
    EXPECT_EQ(Show(f->SearchDate), "variant '2023-03-15  00:00:00'");
    // An unreadable version fails only the message reader; the file reader accepts the element. An
    // unreadable userid does make the file reader fail.
    EXPECT_FALSE(ReadSearchNode(*fav(u"", u" version=\"x\"")->Root));
    EXPECT_TRUE(FillSearchWithNode(*fav(u"", u" version=\"x\"")->Root));
    EXPECT_FALSE(FillSearchWithNode(*fav(u"", u" userid=\"x\"")->Root));
    TkvqSearch s;
    EXPECT_FALSE(FillSearchFromNode(s, nullptr));
}

// ---- favourites files

class FavouritesFile : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory. Within one process the tests share the path, so TearDown has to empty it
    // before the next test.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kvq_fav_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Each call overwrites the same favs.xml, so a returned path is good only until the next call.
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is handed to the reader. Binary mode keeps line ends as given.
    std::string file(const std::string& text) {
        const auto p = dir / "favs.xml";
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    // Gives each favourite as name, colon, SearchType and a trailing blank, in list order. The
    // expected texts therefore end in a blank unless the list is empty.
    static std::string names(const OwnedList<TkvqSearch>& l) {
        std::string r;
        for (const auto& s : l)
            r += Utf16ToUtf8(s->Name()) + ":" + std::to_string(s->SearchType) + " ";
        return r;
    }
};

// The name of the root element supplies SearchType for favourites that have none of their own: a
// takes the kind, while b keeps its explicit 0. In the combined name the global kind wins, giving
// 2 and not 3. The match depends on letter case, so "lokale" leaves -1.
TEST_F(FavouritesFile, KindFromTheRootName) {
    struct Case {
        const char* name;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"Lokale Favoriten", "a:1 b:0 "},
             {"Globale und Verlaufs-Favoriten", "a:2 b:0 "},
             {"Verlaufs-Favoriten", "a:3 b:0 "},
             {"lokale", "a:-1 b:0 "},
         }) {
        // An empty name and -1 for id, user and group switch the filters off.
        auto l = ReadXMLFile(file(std::string("<favs name=\"") + c.name +
                                  "\"><fav name_fav=\"a\"/>"
                                  "<fav name_fav=\"b\"><searchtype>0</searchtype></fav></favs>"),
                             u"", -1, -1, -1);
        ASSERT_TRUE(l) << c.name;
        EXPECT_EQ(names(*l), c.want) << c.name;
    }
}

// The folder element is returned as an entry itself, but the favourite inside it is not. The entry
// "kaputt" is missing from each result because its maxvalues is no number, and it does not stop
// the others from loading. Names are compared with letter case, so "drei" does not find "Drei".
TEST_F(FavouritesFile, Filters) {
    const std::string path = file(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root name=\"Lokale\">"
        "<fav id=\"3\" name_fav=\"drei\" userid=\"7\"/>"
        "<fav id=\"4\" name_fav=\"Drei\" userid=\"7\" groupid=\"2\"/>"
        "<fav name_fav=\"drei\" userid=\"8\" groupid=\"2\"/>"
        "<folder name_fav=\"ordner\"><fav name_fav=\"innen\"/></folder>"
        "<fav name_fav=\"kaputt\"><maxvalues>viele</maxvalues></fav>"
        "</root>");
    struct Case {
        const char16_t* name;
        int64_t id;
        int32_t user, group;
        const char* want;
    };
    // Filters that are set must all match: "drei" alone finds two entries, user 7 alone finds two,
    // and both together leave only the first. An id that no entry has gives an empty list, not
    // null.
    for (const Case& c : std::vector<Case>{
             {u"", -1, -1, -1, "drei:1 Drei:1 drei:1 ordner:1 "},
             {u"", 3, -1, -1, "drei:1 "},
             {u"drei", -1, -1, -1, "drei:1 drei:1 "},
             {u"", -1, 7, -1, "drei:1 Drei:1 "},
             {u"", -1, -1, 2, "Drei:1 drei:1 "},
             {u"drei", -1, 7, -1, "drei:1 "},
             {u"", 9, -1, -1, ""},
         }) {
        auto l = ReadXMLFile(path, c.name, c.id, c.user, c.group);
        ASSERT_TRUE(l);
        EXPECT_EQ(names(*l), c.want) << Utf16ToUtf8(c.name) << " " << c.id << " " << c.user;
    }
}

// A well-formed root without children gives an empty list. Null is kept for failures: a missing
// file, an empty path, mismatched tags or a document type declaration with an entity. Callers have
// to test the pointer before they look at the size.
TEST_F(FavouritesFile, EmptyAndUnreadableFiles) {
    auto empty = ReadXMLFile(file("<favs name=\"Lokale\"/>"), u"", -1, -1, -1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(ReadXMLFile(file("<favs><fav></favs>"), u"", -1, -1, -1));
    EXPECT_FALSE(ReadXMLFile(file("<!DOCTYPE x [<!ENTITY e \"x\">]><favs/>"), u"", -1, -1, -1));
    // With an id filter each id must be read for the comparison, so an unreadable one fails the
    // whole load here.
    EXPECT_FALSE(ReadXMLFile(file("<favs><fav id=\"x\"/></favs>"), u"", 3, -1, -1));
    EXPECT_FALSE(ReadXMLFile((dir / "missing.xml").string(), u"", -1, -1, -1));
    EXPECT_FALSE(ReadXMLFile("", u"", -1, -1, -1));
    // Without the id filter an unreadable "id" only drops that favourite.
    auto l =
        ReadXMLFile(file("<favs><fav id=\"x\"/><fav name_fav=\"ok\"/></favs>"), u"", -1, -1, -1);
    ASSERT_TRUE(l);
    // The root has no name to derive a kind from, so SearchType stays at its default of -1.
    EXPECT_EQ(names(*l), "ok:-1 ");
}

}  // namespace
