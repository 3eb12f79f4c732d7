// The document and request elements: exact bytes of what the client sends,
// and what the readers make of the server's replies and of broken input.
#include <gtest/gtest.h>

#include <regex>

#include "kvq/request_xml.h"
#include "kvq/text.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::LocaleScope;

namespace {

// Has to match the writer's declaration byte for byte, because Children compares against it; Read
// puts the same text in front of its input.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>";

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The element's children as written, without the declaration and the
// element's own tags.
std::string Children(TkvqBaseObject& o, const char* tag) {
    // A result that does not start with the declaration and the expected tag is returned whole
    // behind "unexpected: ", so the caller's comparison fails and prints what was really written.
    const std::string s = U8(ObjectListToXml({&o}, false, u"US-ASCII"));
    const std::string open = std::string(kDecl) + "<" + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    if (s.rfind(open, 0) != 0 || s.size() < open.size() + close.size()) return "unexpected: " + s;
    return s.substr(open.size(), s.size() - open.size() - close.size());
}

// Values that form no valid date fail the running test and give 0, so a typing error in a test
// does not pass unnoticed as some other day.
TDateTime Date(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    TDateTime t = 0;
    EXPECT_TRUE(TryEncodeDateTime({y, m, d, h, n, s, 0}, t));
    return t;
}

OwnedList<TkvqBaseObject> Read(const std::string& body) {
    return XmlToObjectList(Utf8ToUtf16(std::string(kDecl) + body));
}

// A document element of these children, read alone; none when it fails.
std::unique_ptr<TkvqDocument> Doc(const std::string& children) {
    // Anything other than exactly one document counts as failure, because a document that does not
    // read is left out of the list instead of being reported by an exception.
    auto list = Read("<VelkornDocument>" + children + "</VelkornDocument>");
    if (list.size() != 1) return nullptr;
    auto* d = dynamic_cast<TkvqDocument*>(list[0].get());
    if (!d) return nullptr;
    // Released only after the cast has succeeded. Until then the list owns the object, so the
    // early returns above leak nothing.
    list[0].release();
    return std::unique_ptr<TkvqDocument>(d);
}

// The text goes in unescaped, so callers can pass character references such as "a&#10;b" and have
// to escape markup themselves.
std::string V(const char* name, const std::string& text, const char* typ = "unicode") {
    return std::string("<") + name + " typ=\"" + typ + "\">" + text + "</" + name + ">";
}

}  // namespace

// --------------------------------------------------------------- writer

TEST(DocumentWriter, NewDocumentWritesOnlyItsDefaults) {
    TkvqDocument d;
    const std::string s = Children(d, "VelkornDocument");
    // The GUID and the date differ on each run, hence a pattern. The two blanks between date and
    // time belong to the written form. As regex_match needs the whole text to fit, an additional
    // child would fail the test.
    const std::regex want(
        "<tempid typ=\"str\">\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}</tempid>"
        "<date typ=\"datetime.datetime\">\\d{4}-\\d\\d-\\d\\d  \\d\\d:\\d\\d:\\d\\d</date>"
        "<timeroptions typ=\"int\">0</timeroptions>"
        "<expired typ=\"datetime.datetime\"/>"
        "<expired_userid typ=\"int\">0</expired_userid>"
        "<expired_setby typ=\"int\">0</expired_setby>");
    EXPECT_TRUE(std::regex_match(s, want)) << s;
}

TEST(DocumentWriter, ChildrenByTheirRules) {
    // Each case: one change to a new document (its GUID and date removed),
    // and the children that change writes in place of the defaults.
    struct Case {
        const char* what;
        void (*change)(TkvqDocument&);
        const char* children;
    };
    // These four children are written for each document in the table below, whatever else is set,
    // and come after the children of the case.
    const std::string tail =
        "<timeroptions typ=\"int\">0</timeroptions><expired typ=\"datetime.datetime\"/>"
        "<expired_userid typ=\"int\">0</expired_userid><expired_setby typ=\"int\">0</expired_setby>";
    // In the tags case both kinds of line break turn into the separator, while the lone CR is
    // written as a character reference; a raw one would be turned into LF by an XML parser. Thus
    // "a", CR LF, "b", LF, "c x", CR, "y" gives a;b;c x&#13;y.
    const Case cases[] = {
        {"ids: 0 written for the symbolic archive and the resubmission, not for id and archive",
         [](TkvqDocument& d) {
             d.ID = 0;
             d.ArcID = 0;
             d.SymbolicArcID = 0;
             d.TimID = 0;
         },
         "<symbolic_arcid typ=\"int\">0</symbolic_arcid><tim_id typ=\"int\">0</tim_id>"},
        {"64-bit ids in full",
         [](TkvqDocument& d) {
             d.ID = 3000000000LL;
             // One more than 2 to the power of 32: cut to 32 bits it would be written as 1. The
             // typ stays "int" even for numbers of this size.
             d.ArcID = 4294967297LL;
             d.UserID = 5000000000LL;
         },
         "<_VelkornBaseObject__gdocid typ=\"int\">3000000000</_VelkornBaseObject__gdocid>"
         "<_VelkornBaseObject__arcid typ=\"int\">4294967297</_VelkornBaseObject__arcid>"
         "<userid typ=\"int\">5000000000</userid>"},
        {"preview \"1\", modified \"True\"",
         [](TkvqDocument& d) {
             // Two flags with the same typ but different texts. The reader takes a preview only
             // from "1", so writing "True" here would lose it on the way back.
             d.HasPreview = true;
             d.Modified = true;
         },
         "<haspreview typ=\"bool\">1</haspreview><modified typ=\"bool\">True</modified>"},
        {"tags: CR LF and LF become \";\", a lone CR stays",
         [](TkvqDocument& d) { d.DocTags = u"a\r\nb\nc x\ry"; },
         "<doctags typ=\"unicode\">a;b;c x&#13;y</doctags>"},
        {"title and archive name",
         [](TkvqDocument& d) {
             d.DocName = u"Rechnung & <Mahnung>";
             d.SetName(u"Akten");
         },
         "<title typ=\"unicode\">Rechnung &amp; &lt;Mahnung&gt;</title>"
         "<archive typ=\"unicode\">Akten</archive>"},
        {"links joined with \";\"",
         [](TkvqDocument& d) {
             // Only the name of a link is written; its ids and count do not reach the text.
             d.DocLinkList = {TDocLink{1, u"A", 0, 0}, TDocLink{2, u"B", 0, 0}};
         },
         "<links typ=\"unicode\">A;B</links>"},
        {"alarm without target date: neither",
         [](TkvqDocument& d) { d.Alarm = 5; }, ""},
        {"alarm with target date",
         [](TkvqDocument& d) {
             d.Alarm = 5;
             d.TargetDate = Variant::FromDate(Date(2024, 3, 5, 7, 8, 9));
         },
         "<target_date typ=\"datetime.datetime\">2024-03-05  07:08:09</target_date>"
         "<alarm typ=\"int\">5</alarm>"},
    };
    for (const Case& c : cases) {
        TkvqDocument d;
        // The writer leaves out the null GUID and a Null date, which removes the two children that
        // change from run to run and makes an exact comparison possible.
        d.TempID = std::u16string(kNullGuid);
        d.DocDate = Variant::Null();
        c.change(d);
        EXPECT_EQ(Children(d, "VelkornDocument"), c.children + tail) << c.what;
    }
    // the importer's flag has no typ and follows the timer options
    TkvqDocument d;
    d.TempID = std::u16string(kNullGuid);
    d.DocDate = Variant::Null();
    d.ImporterDocNameModified = true;
    // The element name is the one of the format and keeps its spelling. The 40 characters cut from
    // the tail are the timeroptions element, which is already written out in front of the flag.
    EXPECT_EQ(Children(d, "VelkornDocument"),
              "<timeroptions typ=\"int\">0</timeroptions><imorterdocname_modified>True"
              "</imorterdocname_modified>" +
                  tail.substr(40));
}

TEST(DocumentWriter, DeletionDateForms) {
    // The typed date is read by the user's locale: under the German one "02.01.2030" is the second
    // of January.
    LocaleScope de("de_DE.UTF-8");
    // Null and empty differ: Null leaves the child out, an empty date or text writes it without
    // content. A real date loses its time of day, so 13:14:15 becomes 00:00:00, and unlike the
    // document's date it is written with a single blank.
    const struct {
        const char* what;
        Variant value;
        const char* child;
    } cases[] = {
        {"empty date", Variant::FromDate(-693594.0), "<expired typ=\"datetime.datetime\"/>"},
        {"a date: its day at midnight", Variant::FromDate(Date(2030, 1, 2, 13, 14, 15)),
         "<expired typ=\"datetime.datetime\">2030-01-02 00:00:00</expired>"},
        {"a date typed by the user", Variant(u"02.01.2030"),
         "<expired typ=\"datetime.datetime\">2030-01-02 00:00:00</expired>"},
        {"empty text", Variant(u""), "<expired typ=\"datetime.datetime\"/>"},
        {"Null: no child", Variant::Null(), ""},
    };
    for (const auto& c : cases) {
        TkvqDocument d;
        d.Expired = c.value;
        const std::string s = Children(d, "VelkornDocument");
        // The child is cut out between its two fixed neighbours; 40 is the length of the
        // timeroptions element. This leaves nothing when no child was written, and the GUID and
        // date in front do not matter.
        const size_t from = s.find("<timeroptions typ=\"int\">0</timeroptions>") + 40;
        const size_t to = s.find("<expired_userid");
        EXPECT_EQ(s.substr(from, to - from), c.child) << c.what;
    }
}

TEST(DocumentWriter, FieldStateAndHistoryItems) {
    TkvqDocument d;
    d.TempID = std::u16string(kNullGuid);
    d.DocDate = Variant::Null();
    auto f = std::make_unique<TkvqAddField>();
    f->Typ = 0;
    f->ID = 1;
    // Unlike in the tags, the line break is kept in a field value, as two character references.
    f->Value = u"Zeile 1\r\nZeile 2";
    f->Modified = true;
    d.AddFields->push_back(std::move(f));
    d.AddFields->push_back(std::make_unique<TkvqAddField>());  // no name: still an item
    auto s = std::make_unique<TkvqStateField>();
    // A state field writes its id as the name attribute, so the 12 is expected there as text.
    s->ID = 12;
    s->Value = true;
    d.StateFields->push_back(std::move(s));
    auto h = std::make_unique<TkvqHistory>();
    h->Msg = u"m";
    d.History->push_back(std::move(h));
    const std::string x = Children(d, "VelkornDocument");
    EXPECT_NE(x.find("<fields typ=\"OrderedDict\"><item name=\"\" tagtyp=\"unicode\" "
                     "typ=\"VelkornAddfield\"><_VelkornAddfield__value typ=\"str\">Zeile "
                     "1&#13;&#10;Zeile 2</_VelkornAddfield__value>"),
              std::string::npos)
        << x;
    EXPECT_NE(x.find("</item><item name=\"\" tagtyp=\"unicode\" typ=\"VelkornAddfield\">"),
              std::string::npos);
    EXPECT_NE(x.find("<statefields typ=\"OrderedDict\"><item name=\"12\" tagtyp=\"unicode\" "
                     "typ=\"VelkornStatefield\">"),
              std::string::npos);
    // History entries are a plain list: their items carry a typ but no name or tagtyp, unlike the
    // items of the two dictionaries above.
    EXPECT_NE(x.find("<history typ=\"list\"><item typ=\"VelkornHistory\"><_msg "
                     "typ=\"unicode\">m</_msg>"),
              std::string::npos);
    // fields, state fields, history, then the fixed tail
    EXPECT_LT(x.find("<fields"), x.find("<statefields"));
    EXPECT_LT(x.find("<statefields"), x.find("<history"));
    EXPECT_LT(x.find("<history"), x.find("<timeroptions"));
}

TEST(RequestWriter, FullElementTable) {
    auto body = [](TkvqRequest& r) { return Children(r, "kvqReq"); };
    {
        TkvqRequest r;
        r.ReqType = u"reqX";
        EXPECT_EQ(body(r), "<_kvqReq__reqtype typ=\"str\">reqX</_kvqReq__reqtype>");
        // The empty date adds nothing, so the text has to be the same as before it was set.
        r.FileDate = kEmptyDate;
        EXPECT_EQ(body(r), "<_kvqReq__reqtype typ=\"str\">reqX</_kvqReq__reqtype>");
    }
    // Both 0 and -1 mean no document and leave the id out. The user id in the loop is 2 to the
    // power of 32, which would turn into 0 if it were cut to 32 bits.
    for (const auto& [id, child] : std::vector<std::pair<int64_t, std::string>>{
             {0, ""},
             {-1, ""},
             {3000000000LL,
              "<_VelkornBaseObject__gdocid typ=\"int\">3000000000</_VelkornBaseObject__gdocid>"}}) {
        TkvqRequest r;
        r.Gdocid = id;
        r.UserID = 4294967296LL;
        EXPECT_EQ(body(r), child + "<userid typ=\"int\">4294967296</userid>") << id;
    }
    // A request only borrows what Data points to. This field lives on the stack, and the history
    // entry further down is destroyed before its request, so a request that deleted its data would
    // break these tests.
    TkvqAddField f;
    f.Typ = 0;
    f.ID = 1;
    f.Value = u"x";
    f.Items = NewStrictList();
    f.Items->Add(u"a");
    f.Items->Add(u"b");
    {
        TkvqRequest r;
        r.DataString = u"text";
        r.Data = std::make_unique<std::vector<TkvqBaseObject*>>(std::vector<TkvqBaseObject*>{&f});
        // With both set, the text wins and the objects in Data are not written.
        EXPECT_EQ(body(r), "<_kvqReq__data typ=\"unicode\">text</_kvqReq__data>");
        // one object in place, with its items
        r.DataString.clear();
        const std::string s = body(r);
        // Searching backwards from position 0 matches only at the very start, so this checks a
        // prefix. A single object stands directly in the data element, whose typ names its class.
        EXPECT_EQ(s.rfind("<_kvqReq__data typ=\"VelkornAddfield\"><_VelkornAddfield__value "
                          "typ=\"str\">x</_VelkornAddfield__value>",
                          0),
                  0u)
            << s;
        EXPECT_NE(s.find("<items typ=\"unicode\">a;b</items>"), std::string::npos) << s;
    }
    {
        TkvqDocument d;
        d.TempID = std::u16string(kNullGuid);
        d.DocDate = Variant::Null();
        d.ID = 7;
        TkvqRequest r;
        r.Data = std::make_unique<std::vector<TkvqBaseObject*>>(std::vector<TkvqBaseObject*>{&d});
        EXPECT_EQ(body(r).rfind("<_kvqReq__data typ=\"VelkornDocument\"><_VelkornBaseObject__gdocid "
                                "typ=\"int\">7</_VelkornBaseObject__gdocid><timeroptions",
                                0),
                  0u);
        // two objects: a list of typed items
        TkvqHistory h;
        // The second object changes the form: the data element becomes a list, and each class name
        // moves to the typ of its own item.
        r.Data->push_back(&h);
        const std::string s = body(r);
        EXPECT_EQ(s.rfind("<_kvqReq__data typ=\"list\"><item typ=\"VelkornDocument\">"
                          "<_VelkornBaseObject__gdocid",
                          0),
                  0u)
            << s;
        EXPECT_NE(s.find("</item><item typ=\"VelkornHistory\"><_msg typ=\"unicode\"/>"),
                  std::string::npos)
            << s;
    }
    {
        // a lone search is written whole in its fav form (the server reads
        // its criteria); a request is only named, a grid configuration not
        // at all
        TkvqSearch search;
        search.SetName(u"Offen");
        search.DocName = Variant(u"O'Brien");
        // The whole part counts days and the fraction is the part of a day, so this is noon on day
        // 45000, written as 2023-03-15 with the time 12:00:00.
        search.SearchDate = Variant::FromDate(45000.5);
        TkvqGridConfig grid;
        TkvqRequest inner, r;
        for (auto [o, want] : std::vector<std::pair<TkvqBaseObject*, std::string>>{
                 {&search, "<_kvqReq__data typ=\"fav\" name_fav=\"Offen\" version=\"36\">"
                           "<searchdate>2023-03-15  12:00:00</searchdate>"
                           "<docname>O'Brien</docname></_kvqReq__data>"},
                 {&inner, "<_kvqReq__data typ=\"kvqReq\"/>"},
                 {&grid, "<_kvqReq__data/>"}}) {
            // Replacing the vector frees only the pointers; the three objects stay alive for the
            // next pass.
            r.Data = std::make_unique<std::vector<TkvqBaseObject*>>(std::vector<TkvqBaseObject*>{o});
            EXPECT_EQ(body(r), want);
        }
    }
}

// --------------------------------------------------------------- reader

TEST(DocumentReader, Children) {
    LocaleScope de("de_DE.UTF-8");
    {
        auto d = Doc("");
        ASSERT_TRUE(d);
        // An empty element gives the values of a new document: no id, and a date already set.
        EXPECT_EQ(d->ID, -1);
        EXPECT_EQ(d->DocDate.Type(), VarType::Date);
    }
    struct Case {
        const char* what;
        std::string children;
        bool reads;
        // Null in the cases that expect a failure, so it may be called only after a document was
        // read. The lambdas in the table capture nothing, which lets them convert to this plain
        // function pointer.
        std::string (*got)(const TkvqDocument&);
        std::string want;
    };
    using objtest::Show;
    // "title" and "docname" fill the same field, so whichever comes later wins. Show puts quotes
    // around texts: 'T''' is the title T followed by an empty user name. An empty deletion date is
    // skipped, while an empty document date makes the whole document fail.
    const Case cases[] = {
        {"mixed-case name; \"user\" ignored", V("Title", "T") + V("user", "u"), true,
         [](const TkvqDocument& d) { return Show(d.DocName) + Show(d.UserName); }, "'T'''"},
        {"docname then title", V("docname", "A") + V("title", "B"), true,
         [](const TkvqDocument& d) { return Show(d.DocName); }, "'B'"},
        {"title then docname", V("title", "B") + V("docname", "A"), true,
         [](const TkvqDocument& d) { return Show(d.DocName); }, "'A'"},
        {"preview only from \"1\"", V("haspreview", "1"), true,
         [](const TkvqDocument& d) { return Show(d.HasPreview); }, "true"},
        {"preview \"True\" is false", V("haspreview", "True"), true,
         [](const TkvqDocument& d) { return Show(d.HasPreview); }, "false"},
        {"full text line breaks as CR LF", V("fulltxt", "a&#10;b&#13;c&#13;&#10;d"), true,
         [](const TkvqDocument& d) { return Show(d.FullTXT); }, "'a\r\nb\r\nc\r\nd'"},
        {"symarcid above 32 bits (read as 64-bit)", V("symarcid", "4294967296", "int"), true,
         [](const TkvqDocument& d) { return Show(d.SymbolicArcID); }, "4294967296"},
        {"symbolic_arcid above 32 bits", V("symbolic_arcid", "4294967296", "int"), true,
         [](const TkvqDocument& d) { return Show(d.SymbolicArcID); }, "4294967296"},
        {"empty expired keeps the value", "<expired typ=\"datetime.datetime\"/>", true,
         [](const TkvqDocument& d) { return Show(d.Expired); }, "unassigned"},
        {"empty date fails the document", "<date typ=\"datetime.datetime\"/>", false, nullptr, ""},
        {"a number that is none fails it", V("_VelkornBaseObject__gdocid", "x", "int"), false,
         nullptr, ""},
        {"a text child with elements fails it", "<title><item>a</item></title>", false, nullptr,
         ""},
        {"server dates with fractions of any length",
         V("date", "2024-03-05 01:02:03.456000", "datetime") +
             V("modified_date", "2024-03-05 01:02:04.5", "datetime") +
             V("expired", "2030-01-02 00:00:00.123456789", "datetime.datetime"),
         true,
         [](const TkvqDocument& d) {
             // Fractions of a second are cut, not rounded: 01:02:04.5 comes out as 01:02:04. They
             // may have one digit or nine.
             return U8(WireDateTime(d.DocDate.AsDouble())) + "|" +
                    U8(WireDateTime(d.ModifiedDate.AsDouble())) + "|" +
                    U8(WireDateTime(d.Expired.AsDouble()));
         },
         "2024-03-05  01:02:03|2024-03-05  01:02:04|2030-01-02  00:00:00"},
        {"links as items", "<links typ=\"list\"><item typ=\"str\">A</item><item>B</item></links>",
         true,
         [](const TkvqDocument& d) {
             std::string s;
             // Items carry nothing but a name, so the other three members of each link are
             // expected at -1.
             for (const auto& l : d.DocLinkList)
                 s += U8(l.RefName) + "," + std::to_string(l.RefID) + "," +
                      std::to_string(l.Count) + "," + std::to_string(l.GDocID) + ";";
             return s;
         },
         "A,-1,-1,-1;B,-1,-1,-1;"},
        {"links as text give none", V("links", "A;B"), true,
         [](const TkvqDocument& d) { return std::to_string(d.DocLinkList.size()); }, "0"},
        {"GUID", V("tempid", "{0a1b2c3d-0000-4000-8000-00000000000f}", "str"), true,
         [](const TkvqDocument& d) { return Show(d.TempID); },
         "'{0A1B2C3D-0000-4000-8000-00000000000F}'"},
        {"a GUID that is none fails it", V("tempid", "0a1b", "str"), false, nullptr, ""},
        {"subscribers and editors", V("abo_userid", "4;5") + V("in_editmode", "7,12"), true,
         [](const TkvqDocument& d) { return Show(d.AboUserid->DelimitedText()) + Show(d.InEditIDs); },
         "'4;5''7,12'"},
    };
    for (const Case& c : cases) {
        auto d = Doc(c.children);
        ASSERT_EQ(bool(d), c.reads) << c.what;
        // Skipped for the failing cases, whose getter is null.
        if (d) {
            EXPECT_EQ(c.got(*d), c.want) << c.what;
        }
    }
}

TEST(DocumentReader, IndexFieldValues) {
    // Field values are turned into the user's notation while reading, so the expected comma and
    // the day-first date hold only under this locale.
    LocaleScope de("de_DE.UTF-8");
    using objtest::Show;
    // The typ decides how a value is converted, and only "decimal" is accepted in other cases as
    // well: "Float" leaves 3.5 alone, while "Decimal" turns 2.25 into 2,25. A date that cannot be
    // read gives Null here, although the same problem in the document's own date fails the
    // document.
    const struct {
        const char* what;
        std::string value;
        std::string want;
    } cases[] = {
        {"date: null in any case", V("_VelkornAddfield__value", "NuLL", "datetime.datetime"), "Null"},
        {"date: empty", "<_VelkornAddfield__value typ=\"datetime.datetime\"/>", "Null"},
        {"date", V("_VelkornAddfield__value", "2024-03-05 00:00:00", "datetime.datetime"),
         "variant '05.03.2024'"},
        {"date that does not read", V("_VelkornAddfield__value", "5.3.2024", "datetime.datetime"),
         "Null"},
        {"typ compared exactly for dates",
         V("_VelkornAddfield__value", "2024-03-05", "Datetime.Datetime"), "variant '2024-03-05'"},
        {"float in the user's decimal separator", V("_VelkornAddfield__value", "3.5", "float"),
         "variant '3,5'"},
        {"Float with a capital stays", V("_VelkornAddfield__value", "3.5", "Float"),
         "variant '3.5'"},
        {"decimal in any case", V("_VelkornAddfield__value", "2.25", "Decimal"), "variant '2,25'"},
        {"list of items",
         "<_VelkornAddfield__value typ=\"list\"><item>a</item><item>b</item><item>c</item>"
         "</_VelkornAddfield__value>",
         "variant 'a;b;c'"},
        {"list holding a text: no items, the empty text",
         "<_VelkornAddfield__value typ=\"list\">a;b</_VelkornAddfield__value>", "variant ''"},
        {"empty list", "<_VelkornAddfield__value typ=\"list\"/>", "variant ''"},
        {"no typ", "<_VelkornAddfield__value>t</_VelkornAddfield__value>", "variant 't'"},
        {"NULL typ stays a text", V("_VelkornAddfield__value", "x", "NULL"), "variant 'x'"},
        {"value holding elements: 0, the reading goes on",
         "<_VelkornAddfield__value typ=\"str\"><a/>x</_VelkornAddfield__value>", "variant '0'"},
    };
    for (const auto& c : cases) {
        // The state field at the front does not belong in this dictionary and must be skipped,
        // which leaves one entry. The field takes its name from the "add" child and its display
        // name from "name"; the name attribute "n" has no effect.
        auto d = Doc("<fields typ=\"OrderedDict\"><item typ=\"VelkornStatefield\"/>"
                     "<item typ=\"VelkornAddfield\" name=\"n\">" +
                     V("name", "Kunde") + V("id", "3000000000", "long") + V("add", "add_1") +
                     V("type", "1", "int") + c.value + "</item></fields>");
        ASSERT_TRUE(d) << c.what;
        ASSERT_EQ(d->AddFields->size(), 1u) << c.what;
        const TkvqAddField& f = *d->AddFields->front();
        EXPECT_EQ(Show(f.Value), c.want) << c.what;
        EXPECT_EQ(f.ID, 3000000000LL);
        EXPECT_EQ(f.Name(), u"add_1");
        EXPECT_EQ(f.DisplayName, u"Kunde");
        EXPECT_EQ(f.Typ, 1);
        EXPECT_TRUE(f.GeneralPropertiesModified);
    }
}

TEST(DocumentReader, StateFieldsRightsAndEntries) {
    // The value goes in as raw text, so that words that are no proper boolean can be tried too.
    auto state = [](const std::string& value) {
        return "<item typ=\"VelkornStatefield\">" + V("id", "2", "int") +
               V("_VelkornStatefield__value", value, "bool") + "</item>";
    };
    auto d = Doc("<statefields typ=\"OrderedDict\">" + state("1") + state("0") + state("True") +
                 state("vielleicht") +
                 "<item typ=\"VelkornStatefield\"><rights typ=\"VelkornFieldRights\"><_rights "
                 "typ=\"list\"><item><_VelkornFieldRight__rights>3</_VelkornFieldRight__rights>"
                 "<_VelkornFieldRight__userid>4</_VelkornFieldRight__userid></item><item>"
                 "<_VelkornFieldRight__rights>x</_VelkornFieldRight__rights></item><item>"
                 "<_VelkornFieldRight__rights>1</_VelkornFieldRight__rights></item></_rights>"
                 "</rights><function>5</function></item></statefields>"
                 "<workflows typ=\"list\"><item typ=\"VelkornWorkflow\">" +
                 V("tim_id", "4294967296", "int") + "<tim_ref typ=\"int\"/>" +
                 V("_VelkornBaseObject__gdocid", "4294967297", "int") +
                 V("date", "x", "datetime") + V("info", "i") + "</item></workflows>" +
                 "<svn_history typ=\"list\"><item typ=\"VelkornSvnField\">" +
                 V("_svn_version", "3", "int") + V("_svn_date", "nie", "datetime") +
                 "</item></svn_history>");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->StateFields->size(), 5u);
    std::string values;
    for (const auto& s : *d->StateFields) values += s->Value.AsBoolean() ? "1" : "0";
    // In order: "1" is true, "0" false, "True" true, "vielleicht" false, and the last item has no
    // value at all. An unknown word counts as false and does not fail the document.
    EXPECT_EQ(values, "10100");
    const TkvqStateField& last = *d->StateFields->back();
    // The function stands behind the broken rights list, so it shows that reading of the item goes
    // on after it.
    EXPECT_EQ(last.Func, 5);
    // a right that does not read ends the list
    ASSERT_EQ(last.FieldRights->size(), 1u);
    // The second right holds "x" as its number. The third would be readable but is dropped too,
    // which is why only this one is left.
    EXPECT_EQ(last.FieldRights->front()->Rights, 3);
    EXPECT_EQ(last.FieldRights->front()->Userid, 4);
    // A missing group reads as 0, not as the -1 that is used for missing ids elsewhere.
    EXPECT_EQ(last.FieldRights->front()->Groupid, 0);
    ASSERT_EQ(d->Workflows->size(), 1u);
    const TkvqWorkflow& w = *d->Workflows->front();
    EXPECT_EQ(w.TimID, 4294967296LL);
    EXPECT_EQ(w.TimRef, -1);  // empty: skipped
    EXPECT_EQ(w.Gdocid, 4294967297LL);
    // A date that cannot be read becomes 0 and leaves the rest of the entry intact; a bad status,
    // tested at the end, is not forgiven in this way.
    EXPECT_EQ(w.Date, 0);
    EXPECT_EQ(w.Info, u"i");
    ASSERT_EQ(d->SvnHistory->size(), 1u);
    EXPECT_EQ(d->SvnHistory->front()->Version, 3);
    EXPECT_EQ(d->SvnHistory->front()->Date, 0);
    // a workflow status that is no number fails the document
    EXPECT_FALSE(Doc("<workflows><item typ=\"VelkornWorkflow\">" + V("status", "a", "int") +
                     "</item></workflows>"));
}

namespace {
// Returns the same two objects for whatever layer it is given, and refuses one that starts with
// "X". It looks at the first byte without checking for an empty stream, so it relies on layers
// without bytes never being passed to it.
struct TwoObjects : AnnotationLayerReader {
    std::vector<TkvqAnnoObj> ListObjects(const MemoryStream& s) const override {
        if (s.Bytes.front() == 'X') throw XmlError("not a layer");
        TkvqAnnoObj a;
        a.ID = 1;
        a.ObjKind = 3;
        a.ObjText = u"Notiz";
        // Set on purpose: the document reader has to clear the flag, which is checked on the
        // result below.
        a.Modified = true;  // the reader's entries start unmodified
        return {a, a};
    }
};
}  // namespace

TEST(DocumentReader, AnnotationLayers) {
    auto anno = [](int layer, const std::string& b64) {
        return "<item typ=\"VelkornAnnotation\">" + V("layer", std::to_string(layer), "int") +
               V("page", "2", "int") + V("filepath", "/a/b.iev") + V("rights", "6", "int") +
               "<iev typ=\"VelkornStream\"><stream typ=\"base64\">" + b64 +
               "</stream></iev></item>";
    };
    // The first stream has an encoded line break in the middle of its base64 text, which decoding
    // must pass over to give ABCDEF. The item of another typ is skipped, so three annotations
    // remain.
    const std::string layers = "<annotations typ=\"list\">" + anno(0, "QUJD&#10;REVG") +
                               anno(1, "QUJD") + anno(0, "") + "<item typ=\"other\"/></annotations>";
    {
        // Has to come before a layer reader is set, as it shows the result without one: the bytes
        // are kept and the object list stays empty.
        auto d = Doc(layers);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->Annotations->size(), 3u);
        const TkvqAnnotation& a = *(*d->Annotations)[0];
        EXPECT_EQ(std::string(a.AnnoStream->Bytes.begin(), a.AnnoStream->Bytes.end()), "ABCDEF");
        EXPECT_EQ(a.Page, 2);
        EXPECT_EQ(a.Rights, 6);
        EXPECT_EQ(a.FilePath, u"/a/b.iev");
        EXPECT_TRUE(a.ObjList.empty());  // no layer format known by default
    }
    TwoObjects reader;
    // The setting is global and keeps a pointer to a local object. All three documents are
    // therefore read, and the setting removed, before the first ASSERT, which could leave the test
    // early and let later tests use a dead reader.
    SetAnnotationLayerReader(&reader);
    auto d = Doc(layers);
    // "WA==" decodes to the single byte X, so the layer reader throws. The error does not escape;
    // it costs the whole document, not just this annotation.
    auto bad = Doc("<annotations>" + anno(0, "WA==") + "</annotations>");
    auto badBase64 = Doc("<annotations>" + anno(0, "QU*D") + "</annotations>");
    SetAnnotationLayerReader(nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d->Annotations)[0]->ObjList.size(), 2u);
    EXPECT_FALSE((*d->Annotations)[0]->ObjList[0].Modified);
    EXPECT_EQ((*d->Annotations)[0]->ObjList[0].ObjText, u"Notiz");
    // Its bytes are as valid as those of the first, but only layer 0 is given to the layer reader.
    EXPECT_TRUE((*d->Annotations)[1]->ObjList.empty());  // layer 1
    EXPECT_TRUE((*d->Annotations)[2]->ObjList.empty());  // no bytes
    EXPECT_FALSE(bad);
    EXPECT_FALSE(badBase64);
}

TEST(DocumentReader, ClientWrittenDocumentReadsBack) {
    TkvqDocument d;
    d.ID = 3000000000LL;
    d.ArcID = 10;
    // Mixes a line break, markup characters and letters outside ASCII, each of which has to be
    // escaped in a US-ASCII text to come back unchanged.
    d.DocName = u"Zeile 1\r\nZeile 2 & <b> \u00FC \u20AC";
    // Already has CR LF, the form the reader brings full text into; with a lone LF the texts would
    // differ after reading.
    d.FullTXT = u"a\r\nb";
    d.DocDate = Variant::FromDate(Date(2024, 3, 5, 7, 8, 9));
    // Set to midnight because the writer cuts this date to the day. A time of day would be lost
    // and the comparison below would fail.
    d.Expired = Variant::FromDate(Date(2030, 1, 2));
    d.Expired_Modified = true;
    d.HasPreview = true;
    auto f = std::make_unique<TkvqAddField>();
    f->Typ = 0;
    f->ID = 1;
    f->SetName(u"add_1");
    // Field values keep a lone LF, in contrast to the full text, where the reader turns it into CR
    // LF.
    f->Value = u"x\ny";
    d.AddFields->push_back(std::move(f));
    auto list = XmlToObjectList(ObjectListToXml({&d}, false, u"US-ASCII"));
    ASSERT_EQ(list.size(), 1u);
    // Only borrowed: the list still owns the document and has to stay in place while it is
    // examined.
    auto* r = dynamic_cast<TkvqDocument*>(list[0].get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TempID, d.TempID);
    EXPECT_EQ(r->ID, d.ID);
    EXPECT_EQ(r->ArcID, 10);
    EXPECT_EQ(r->DocName, d.DocName);
    EXPECT_EQ(r->FullTXT, d.FullTXT);
    EXPECT_EQ(r->DocDate, d.DocDate);
    EXPECT_EQ(r->Expired, d.Expired);
    EXPECT_TRUE(r->Expired_Modified);
    EXPECT_TRUE(r->HasPreview);
    ASSERT_EQ(r->AddFields->size(), 1u);
    EXPECT_EQ(r->AddFields->front()->Value.AsStringRef(), u"x\ny");
    EXPECT_EQ(r->AddFields->front()->Name(), u"add_1");
}

TEST(RequestReader, Children) {
    // Returns the request, which is expected at the end of the list, and null when the last object
    // is something else. Objects read from the data element stand before it and are handed over
    // through "rest" if that is given.
    auto req = [](const std::string& children, OwnedList<TkvqBaseObject>* rest = nullptr) {
        auto list = Read("<kvqReq>" + children + "</kvqReq>");
        std::unique_ptr<TkvqRequest> r;
        if (!list.empty())
            if (auto* p = dynamic_cast<TkvqRequest*>(list.back().get())) {
                // The list gives up ownership first; removing the entry before that would delete
                // the request that is about to be returned.
                list.back().release();
                list.pop_back();
                r.reset(p);
            }
        if (rest) *rest = std::move(list);
        return r;
    };
    {
        auto r = req(V("_VelkornBaseObject__gdocid", "4294967296", "int") +
                     V("userid", "3000000000", "int") +
                     V("filedate", "2024-03-05 07:08:09.123456", "datetime") +
                     V("_VelkornBaseObject__errortext", "Fehler", "str") + V("datalen", "5", "int") +
                     V("profile", "demo") + V("prio", "2", "int") + V("sessionid", "s", "str"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ID, 4294967296LL);
        // One child fills both ID and Gdocid.
        EXPECT_EQ(r->Gdocid, 4294967296LL);
        EXPECT_EQ(r->UserID, 3000000000LL);
        EXPECT_EQ(WireDateTime(r->FileDate), u"2024-03-05  07:08:09");
        // The error text has no member of its own here; it ends up where the data text of a reply
        // would be.
        EXPECT_EQ(r->DataString, u"Fehler");
        EXPECT_EQ(r->DataLen, 5);
        EXPECT_EQ(r->Sessionid, u"s");
        EXPECT_EQ(r->Profile, u"");  // written, never read back
        EXPECT_EQ(r->Prio, 0);
    }
    {
        // the history entries come before the request; a failing request
        // keeps them
        const std::string hist = "<_kvqReq__data typ=\"list\"><item typ=\"VelkornHistory\">" +
                                 V("_msg", "eins") + "</item><item typ=\"VelkornHistory\">" +
                                 V("_msg", "zwei") + "</item><item typ=\"kvqReq\"/></_kvqReq__data>";
        auto list = Read("<kvqReq>" + V("_kvqReq__reqtype", "respHistory", "str") + hist +
                         "</kvqReq>");
        // The data list also holds a request as an item, which is not taken over: two history
        // entries and the outer request make three.
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(dynamic_cast<TkvqHistory&>(*list[0]).Msg, u"eins");
        EXPECT_EQ(dynamic_cast<TkvqHistory&>(*list[1]).Msg, u"zwei");
        EXPECT_EQ(dynamic_cast<TkvqRequest&>(*list[2]).ReqType, u"respHistory");
        list = Read("<kvqReq>" + hist + V("datalen", "", "int") + "</kvqReq>");
        // The empty datalen is no number, so the request itself is dropped, but the entries read
        // before it stay in the list.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_TRUE(dynamic_cast<TkvqHistory*>(list[1].get()));
    }
    {
        // a document in place comes before the request, also in the import
        // program's codec, which does not read it
        const std::string text = std::string(kDecl) + "<kvqReq>" +
                                 V("_kvqReq__reqtype", "respAccess", "str") +
                                 "<_kvqReq__data typ=\"VelkornDocument\">" +
                                 V("_VelkornBaseObject__gdocid", "7", "int") + "</_kvqReq__data></kvqReq>";
        auto list = XmlToObjectList(Utf8ToUtf16(text));
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(dynamic_cast<TkvqDocument&>(*list[0]).ID, 7);
        // With this codec the document in the data element is passed over and the request alone
        // remains.
        EXPECT_EQ(XmlToObjectList(Utf8ToUtf16(text), ImportCodec()).size(), 1u);
    }
}

// The reply nests words, pages and rectangles. The reader flattens this to one object for each
// page of each word and puts the request behind them, so a word without pages leaves no object.
TEST(RequestReader, FullTextHits) {
    auto page = [](int n, const std::string& rects) {
        return "<item typ=\"list\" tagtyp=\"int\" name=\"" + std::to_string(n) + "\">" + rects +
               "</item>";
    };
    // Takes its values as top, left, bottom, right. Each corner is a pair with the vertical value
    // first, so (10, 20, 30, 40) makes the corners 10/20 and 30/40.
    auto rect = [](int t, int l, int b, int r) {
        auto two = [](const char* n, int x, int y) {
            return std::string("<item typ=\"tuple\" tagtyp=\"str\" name=\"") + n +
                   "\"><item typ=\"int\">" + std::to_string(x) + "</item><item typ=\"int\">" +
                   std::to_string(y) + "</item></item>";
        };
        return "<item typ=\"dict\">" + two("tl", t, l) + two("br", b, r) + "</item>";
    };
    auto word = [](const char* w, const std::string& pages) {
        return std::string("<item typ=\"dict\" tagtyp=\"str\" name=\"") + w + "\">" + pages +
               "</item>";
    };
    const std::string body =
        "<kvqReq>" + V("_kvqReq__reqtype", "respFtxPos", "str") + "<_kvqReq__data typ=\"dict\">" +
        word("eins", page(1, rect(10, 20, 30, 40) + rect(1, 2, 3, 4))) + word("zwei", "") +
        word("drei", "") + word("vier", "") +
        word("fuenf", page(3, rect(5, 6, 7, 8)) + page(0, "") +
                          "<item typ=\"list\" tagtyp=\"str\" name=\"2\"/>") +
        "</_kvqReq__data></kvqReq>";
    auto list = Read(body);
    // One page of "eins", three of "fuenf" and the request. The three words between them have no
    // pages and add nothing.
    ASSERT_EQ(list.size(), 5u);
    auto& a = dynamic_cast<TkvqFtxPos&>(*list[0]);
    EXPECT_EQ(a.Word, u"eins");
    EXPECT_EQ(a.Color, 0x1C44C7u);
    ASSERT_EQ(a.WordList->size(), 1u);
    const TkvqWordPos& wp = *a.WordList->front();
    // Pages count from 1 in the reply and from 0 in the object.
    EXPECT_EQ(wp.Page, 0);
    ASSERT_EQ(wp.Coordinates.size(), 2u);
    EXPECT_EQ(wp.Coordinates[0].Top, 10);
    EXPECT_EQ(wp.Coordinates[0].Left, 20);
    EXPECT_EQ(wp.Coordinates[0].Bottom, 30);
    EXPECT_EQ(wp.Coordinates[0].Right, 40);
    EXPECT_EQ(wp.Coordinates[1].Right, 4);
    // the fifth word takes the first colour again
    for (int i = 1; i < 4; ++i) {
        auto& h = dynamic_cast<TkvqFtxPos&>(*list[i]);
        EXPECT_EQ(h.Word, u"fuenf");
        // The colour goes by the position of the word in the reply, and words without hits count
        // too: "fuenf" has index 4, which wraps around to the first of four colours.
        EXPECT_EQ(h.Color, 0x1C44C7u);
    }
    EXPECT_EQ(dynamic_cast<TkvqFtxPos&>(*list[1]).WordList->front()->Page, 2);
    // Page 0 of the reply is not refused but shifted like the others, which gives -1.
    EXPECT_EQ(dynamic_cast<TkvqFtxPos&>(*list[2]).WordList->front()->Page, -1);
    // A page whose tagtyp is not "int" still produces its object, only without any positions in
    // it.
    EXPECT_TRUE(dynamic_cast<TkvqFtxPos&>(*list[3]).WordList->empty());  // not an int page
    EXPECT_EQ(dynamic_cast<TkvqRequest&>(*list[4]).ReqType, u"respFtxPos");
    const uint32_t colours[] = {WordColor(0), WordColor(1), WordColor(2), WordColor(3), WordColor(4)};
    EXPECT_EQ(colours[1], 0xD8A275u);
    EXPECT_EQ(colours[2], 0x76D6BCu);
    EXPECT_EQ(colours[3], 0x000080u);
    // Index 4 wraps to index 0, the same rule that gave the fifth word its colour above.
    EXPECT_EQ(colours[4], colours[0]);
}
