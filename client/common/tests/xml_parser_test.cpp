// The message parser: exact bytes of the frame and the elements, and what
// the readers make of the server's forms and of broken input.
#include "kvq/xml_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvq/text.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::LocaleScope;

namespace {

// Leads the text the US-ASCII writer is expected to give and also the input handed to the readers.
// A root without a declaration gives no objects, as the "no declaration" case shows, so input for
// Read needs it in front.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>";

// Comparisons are made on UTF-8 bytes, so a failed check prints readable text and the expected
// strings can be plain literals.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// One object in the single form, the declaration cut off.
std::string Body(TkvqBaseObject& o, bool withItems = true) {
    // One object with the list flag false takes the single form, where the class tag itself is the
    // root and there is no objlist around it. The empty file name and the two null pointers mean
    // no file and no given document.
    const std::string s =
        U8(ObjectListToXml({&o}, false, u"US-ASCII", {}, nullptr, nullptr, withItems));
    // A wrong declaration is reported with EXPECT, since the ASSERT macros cannot be used in a
    // function that returns a value. The function therefore goes on and needs the size check
    // below.
    const std::string decl = kDecl;
    EXPECT_EQ(s.substr(0, decl.size()), decl);
    // substr throws when its start lies behind the end, so text shorter than the declaration is
    // returned whole. The caller's comparison then fails with the real text instead of an
    // exception.
    return s.size() >= decl.size() ? s.substr(decl.size()) : s;
}

// Text that is broken or refused comes back as an empty list, not as an exception, so the refusal
// cases can simply count objects. ParseXml, used directly further down, throws XmlError instead.
OwnedList<TkvqBaseObject> Read(const std::string& xml) { return XmlToObjectList(Utf8ToUtf16(xml)); }

// Null stands for every way of not getting exactly one T: nothing read, more than one object, or
// an object of another class. Tests that expect a failed read check for null; the others must
// assert on the pointer before using it.
template <class T>
std::unique_ptr<T> ReadOne(const std::string& body) {
    auto list = Read(std::string(kDecl) + body);
    if (list.size() != 1) return nullptr;
    auto* p = dynamic_cast<T*>(list[0].get());
    if (!p) return nullptr;
    // The list owns its objects and would delete this one on return. Ownership is given up here
    // and taken over by the returned pointer, so the object is deleted once.
    list[0].release();
    return std::unique_ptr<T>(p);
}

// Expected dates are built by the encoder, not typed in as day fractions. The parameter n is the
// minute, as m is taken by the month. An impossible date marks the test as failed but does not
// stop it.
TDateTime Date(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    TDateTime t = 0;
    EXPECT_TRUE(TryEncodeDateTime({y, m, d, h, n, s, 0}, t));
    return t;
}

}  // namespace

// ------------------------------------------------------------------ frame

TEST(XmlFrame, ListAndSingleFormsByteForByte) {
    // Objects keep their defaults apart from Msg, so the expected text also pins what an unset
    // member looks like: an empty element for a text, -1 for the prediction's numbers, and no guid
    // element at all while GUID is empty.
    TkvqHistory h;
    h.Msg = u"m";
    TkvqPredictionResult p;
    TkvqStateField s;
    TkvqSvnField unknown;  // no writer: skipped
    // The unset date is 0, which is written as 1899-12-30, the zero day of TDateTime, with two
    // blanks before the time. There is no userid and no taskid here; they appear once they are
    // set, as the history writer test shows.
    const std::string hist =
        "<_msg typ=\"unicode\">m</_msg><value1 typ=\"unicode\"/><value2 typ=\"unicode\"/>"
        "<value3 typ=\"unicode\"/><_gdocid typ=\"int\">0</_gdocid>"
        "<_date typ=\"datetime.datetime\">1899-12-30  00:00:00</_date><username typ=\"unicode\"/>";
    const std::string pred = "<page typ=\"int\">-1</page><classid typ=\"int\">-1</classid>";

    // The object without a writer stands between the other two on purpose: it leaves no trace, not
    // even an empty item, and the object after it is still written.
    EXPECT_EQ(U8(ObjectListToXml({&h, &unknown, &p}, false, u"US-ASCII")),
              std::string(kDecl) + "<objlist typ=\"list\"><item typ=\"VelkornHistory\">" + hist +
                  "</item><item typ=\"VelkornPredictionResult\">" + pred + "</item></objlist>");
    // The flag true forces the objlist form for a lone object. The encoding name goes into the
    // declaration just as it was passed in.
    EXPECT_EQ(U8(ObjectListToXml({&s}, true, u"utf-8")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><objlist typ=\"list\">"
              "<item typ=\"VelkornStatefield\"><name typ=\"unicode\"/><id typ=\"int\">-1</id>"
              "<indexcolumnid typ=\"int\">0</indexcolumnid>"
              "<_VelkornStatefield__bitmask typ=\"int\">0</_VelkornStatefield__bitmask>"
              "<displayname typ=\"unicode\"/></item></objlist>");
    // The same children as in the list form, but under the class tag instead of an item element
    // whose typ names the class.
    EXPECT_EQ(Body(p), "<VelkornPredictionResult>" + pred + "</VelkornPredictionResult>");
}

// With a document and a node passed in, the writer appends the object below that node and returns
// the text of the whole document. This is how an object gets into a request whose other elements
// are already there.
TEST(XmlFrame, SingleObjectBelowAGivenNodeIsItsLastChild) {
    XmlDocument doc;
    XmlNode& root = doc.SetRoot(u"kvqReq");
    AddValue(root, u"profile", u"unicode", u"demo");
    TkvqPredictionResult p;
    p.GUID = u"g";
    // The encoding argument has no effect here: the result starts with the US-ASCII declaration of
    // the document that was passed in, and the word "ignored" turns up nowhere.
    const std::string text = U8(ObjectListToXml({&p}, false, u"ignored", {}, &doc, &root));
    EXPECT_EQ(text, std::string(kDecl) +
                        "<kvqReq><profile typ=\"unicode\">demo</profile><VelkornPredictionResult>"
                        "<page typ=\"int\">-1</page><classid typ=\"int\">-1</classid>"
                        "<guid typ=\"str\">g</guid></VelkornPredictionResult></kvqReq>");
}

TEST(XmlFrame, EmptyListAndFiles) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kvq_xml_" + std::to_string(getpid()));
    // Clears what an aborted run with the same process id may have left, since the check below
    // needs the directory to be absent. A missing directory is no error for remove_all.
    std::filesystem::remove_all(dir);
    const auto file = dir / "a" / "b" / "list.xml";
    // An empty list gives empty text, not an empty objlist, and the file name is then not used:
    // neither the file nor its directories come into being.
    EXPECT_EQ(ObjectListToXml({}, false, u"US-ASCII", Utf8ToUtf16(file.string())), u"");
    EXPECT_FALSE(std::filesystem::exists(dir));

    TkvqHistory h;
    h.Msg = u"Gr\u00FC\u00DFe";
    // Neither "a" nor "b" exists at this point, so the writer has to create the parent directories
    // itself.
    const std::u16string text = ObjectListToXml({&h}, false, u"utf-8", Utf8ToUtf16(file.string()));
    ASSERT_TRUE(std::filesystem::exists(file));
    // Binary mode, so that no line end is translated on reading and the comparison is one of exact
    // bytes.
    std::ifstream f(file, std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(got.str(), U8(text));
    // The literal is split before the "e" because a \x escape takes in every hex digit that
    // follows: \x9Fe would be read as one value too big for a char.
    EXPECT_NE(got.str().find("Gr\xC3\xBC\xC3\x9F"
                             "e"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(XmlFrame, TextsKeepLineBreaksAndMarkupInOneLine) {
    TkvqHistory h;
    // One text with every kind of character the writer treats differently: a line break, markup,
    // quotes, a tab, characters of two and three UTF-8 bytes, one that needs a surrogate pair in
    // UTF-16, and the control character 1, which XML 1.0 does not allow.
    h.Msg = u"a\r\nb & <c> \"q\"\t\u00FC\u20AC\U0001F600\x01";
    const std::string ascii = Body(h);
    // In US-ASCII what lies outside ASCII becomes a decimal reference: U+00FC is 252, U+20AC is
    // 8364. The surrogate pair gives the single reference 128512 (U+1F600), not one for each half.
    // Quotes and the tab stay as they are in element text, and the control character is left out.
    EXPECT_NE(ascii.find("<_msg typ=\"unicode\">a&#13;&#10;b &amp; &lt;c&gt; \"q\"\t&#252;&#8364;"
                         "&#128512;</_msg>"),
              std::string::npos)
        << ascii;
    // In UTF-8 the same characters are written directly, but CR and LF remain references. An XML
    // parser turns a literal CR LF into a lone LF, so the CR would be lost on reading.
    const std::string utf8 = U8(ObjectListToXml({&h}, false, u"utf-8"));
    EXPECT_NE(
        utf8.find(">a&#13;&#10;b &amp; &lt;c&gt; \"q\"\t\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80</"),
        std::string::npos);

    // Attributes follow other rules than element text: the quote must be escaped because it would
    // end the value, and tab, CR and LF because a parser turns them into blanks when written
    // literally. The ">" stays as it is.
    XmlDocument attr;
    attr.SetRoot(u"r").SetAttribute(u"a", u"x\"<&>\t\r\n");
    EXPECT_EQ(U8(SerializeXml(attr)),
              std::string(kDecl) + "<r a=\"x&quot;&lt;&amp;>&#9;&#13;&#10;\"/>");

    // Read back, every character arrives.
    auto doc = ParseXml(Utf8ToUtf16(ascii));
    // The reader works on any node, so the history is read straight from the root without going
    // through XmlToObjectList.
    auto back = ReadHistoryNode(*doc->Root);
    ASSERT_TRUE(back);
    // Equal to the text set above except for the final control character, which the writer did not
    // put out.
    EXPECT_EQ(back->Msg, u"a\r\nb & <c> \"q\"\t\u00FC\u20AC\U0001F600");
}

TEST(XmlFrame, ReadingRootsAndRefusals) {
    // Class tags are matched without regard to case; the same element also serves as a child in
    // the bookmark case.
    const std::string field = "<VELKORNADDFIELD><add typ=\"unicode\">A</add></VELKORNADDFIELD>";
    // The 300 start tags and 300 end tags match, so this text is well-formed and stands out by its
    // depth alone.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<x>";
    for (int i = 0; i < 300; ++i) deep += "</x>";
    // count is the number of objects that arrive. A text that is refused as a whole gives 0, while
    // inside a container only the entry concerned is lost: bookmark skips the unknown folder and
    // still gives 2, and the objlist drops the statefield whose id is "x" but keeps the DLM, so 1.
    struct Case {
        const char* what;
        std::string xml;
        size_t count;
    } cases[] = {
        {"upper-case root without typ", kDecl + field, 1},
        {"no declaration", field, 0},
        {"comment before the root", kDecl + std::string("<!--c-->") + field, 0},
        {"unknown root", std::string(kDecl) + "<Something/>", 0},
        {"not well-formed", std::string(kDecl) + "<objlist typ=\"list\">", 0},
        {"document type refused",
         std::string(kDecl) +
             "<!DOCTYPE x [<!ENTITY e \"A\">]><VelkornAddfield><add>&e;</add></VelkornAddfield>",
         0},
        {"too deep", std::string(kDecl) + "<objlist typ=\"list\">" + deep + "</objlist>", 0},
        {"bookmark root with an unknown child",
         std::string(kDecl) + "<bookmark><folder/>" + field + field + "</bookmark>", 2},
        {"objlist with an entry that fails",
         std::string(kDecl) +
             "<objlist typ=\"list\"><item typ=\"VelkornStatefield\"><id>x</id></item>"
             "<item typ=\"velkorndlm\"><type>3</type></item></objlist>",
         1},
    };
    // The case name is printed on failure, since the counts alone would not tell which input was
    // at fault.
    for (const auto& c : cases) EXPECT_EQ(Read(c.xml).size(), c.count) << c.what;
}

// The limits are the greatest depth and the greatest text length, and both are inclusive. Three
// nested elements pass with depth 3 and fail with 2; the text passes at exactly its own length and
// fails when one less is allowed.
TEST(XmlFrame, LimitsOfTheReader) {
    const std::u16string text = u"<a><b><c>0123456789</c></b></a>";
    EXPECT_NO_THROW(ParseXml(text, XmlLimits{3, text.size()}));
    EXPECT_THROW(ParseXml(text, XmlLimits{2, text.size()}), XmlError);
    EXPECT_THROW(ParseXml(text, XmlLimits{3, text.size() - 1}), XmlError);
    // Predefined entities and character references are all a text may use.
    EXPECT_EQ(*ParseXml(u"<a>&lt;&#228;&#x20AC;</a>")->Root->Value(), u"<\u00E4\u20AC");
    // &auml; is known from HTML but is not one of the entities XML predefines, and without a
    // document type nothing can declare it, so it is an error and not passed on as text.
    EXPECT_THROW(ParseXml(u"<a>&auml;</a>"), XmlError);
}

// Value() knows three outcomes: text, no value for an element without content, and an exception
// for an element that holds other elements. Callers must allow for the last two before they use
// the result.
TEST(XmlFrame, ElementValues) {
    auto doc = ParseXml(u"<r><a/><b></b><c>t</c><d><e/></d><f>x<g/></f><h>\n  <i/>\n</h></r>");
    const auto el = doc->Root->Elements();
    // Asserted because the indexes below would otherwise reach past the end.
    ASSERT_EQ(el.size(), 6u);
    // The short form and an empty pair of tags are equal: both have no value, rather than an empty
    // text.
    EXPECT_FALSE(el[0]->Value());
    EXPECT_FALSE(el[1]->Value());
    EXPECT_EQ(*el[2]->Value(), u"t");
    EXPECT_THROW(el[3]->Value(), XmlError);
    // Text mixed with an element throws as well; the "x" in front of the child is not returned as
    // a partial value.
    EXPECT_THROW(el[4]->Value(), XmlError);
    EXPECT_EQ(el[5]->Children.size(), 1u);  // indentation dropped
}

// ----------------------------------------------------------------- values

TEST(XmlWire, DatesIntegersAndBase64) {
    // The reader takes one or two blanks before the time, fills a missing time or missing seconds
    // with zero, and cuts a fraction after a point or a comma, so 09.25 and 09,5 both give second
    // 9. A zone offset, a "T", a day that does not exist, a point without digits and an empty text
    // give no date.
    struct {
        const char* text;
        bool ok;
        TDateTime want;
    } dates[] = {
        {"2024-03-05  07:08:09", true, Date(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05 07:08:09", true, Date(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05 07:08:09.250000", true, Date(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05 07:08:09,5", true, Date(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05", true, Date(2024, 3, 5)},
        {"2024-03-05 07:08", true, Date(2024, 3, 5, 7, 8)},
        {"2024-03-05 07:08:09+01:00", false, 0},
        {"2024-03-05T07:08:09", false, 0},
        {"2024-02-30", false, 0},
        {"2024-03-05 07:08:09.", false, 0},
        {"", false, 0},
    };
    // The value is compared only where a date was both expected and read; where the two disagree,
    // the has_value check has already failed.
    for (const auto& d : dates) {
        const auto got = ReadWireDate(Utf8ToUtf16(d.text));
        EXPECT_EQ(got.has_value(), d.ok) << d.text;
        if (got && d.ok) {
            EXPECT_DOUBLE_EQ(*got, d.want) << d.text;
        }
    }
    // This writer puts out two blanks, a form the table above shows to be readable again.
    EXPECT_EQ(U8(WireDateTime(Date(2024, 3, 5, 7, 8, 9))), "2024-03-05  07:08:09");
    // 3000000000 is above 2147483647, the largest 32-bit value. It must come through whole here
    // and is refused by ReadInt32 below instead of wrapping to a negative number.
    EXPECT_EQ(ReadInt64(u"3000000000"), 3000000000LL);
    EXPECT_EQ(ReadInt32(u"-12"), -12);
    EXPECT_EQ(ReadInt32(u"+12"), 12);
    // The whole text must be the number: an empty text, a leading blank or a decimal part is an
    // error, never a partly read value or a silent 0.
    for (const char16_t* bad : {u"", u"1.5", u" 1", u"3000000000", u"x"})
        EXPECT_THROW(ReadInt32(bad), XmlError) << U8(bad);

    MemoryStream m;
    // Starts with a position past the end of the empty stream, to show that decoding sets it back
    // to 0.
    m.Position = 9;
    // Line breaks inside the base64 text are skipped even within a group of four: YW, CR LF, Jj is
    // YWJj and decodes to "abc".
    Base64ToStream(u"YW\r\nJj", m);
    EXPECT_EQ(std::string(m.Bytes.begin(), m.Bytes.end()), "abc");
    EXPECT_EQ(m.Position, 0u);
    // The old content is replaced, not appended to: the stream holds "a" afterwards, not "abca".
    Base64ToStream(u"YQ==", m);
    EXPECT_EQ(std::string(m.Bytes.begin(), m.Bytes.end()), "a");
    // Only line breaks are skipped, so a blank is an error, as are an incomplete group of four,
    // data after the padding, padding in front, and a character outside the alphabet.
    for (const char16_t* bad : {u"YW Jj", u"Y", u"YQ==YQ==", u"=YQ=", u"YW*j"})
        EXPECT_THROW(Base64ToStream(bad, m), XmlError) << U8(bad);
}

// ---------------------------------------------------------- field elements

namespace {

// Writes a field and cuts out its value element, which comes first and is followed by the add
// element. Were the value element missing, find would give npos and substr would throw, so the
// test fails instead of comparing a wrong piece.
std::string AddValueChild(int typ, const Variant& v, bool modifiedSearch = false) {
    TkvqAddField f;
    f.Typ = typ;
    f.Value = v;
    f.ModifiedSearch = modifiedSearch;
    const std::string s = Body(f);
    const size_t from = s.find("<_VelkornAddfield__value");
    return s.substr(from, s.find("<add ") - from);
}

}  // namespace

TEST(XmlFields, AddfieldValueKindsAndForms) {
    // The field type decides the typ attribute, not the kind of the Variant: the same text "x"
    // goes out as str for 0, 2 and 13 and as unicode for 9, 10, 15 and -1. Dates lose their time
    // of day (10:15 becomes 00:00:00) and have one blank, unlike the two of the record elements.
    // The word NULL is written for date and float fields in a search; a str field stays empty even
    // then.
    struct {
        int typ;
        Variant value;
        bool search;
        std::string want;
    } rows[] = {
        {0, u"x", false, "<_VelkornAddfield__value typ=\"str\">x</_VelkornAddfield__value>"},
        {2, u"x", false, "<_VelkornAddfield__value typ=\"str\">x</_VelkornAddfield__value>"},
        {13, u"x", false, "<_VelkornAddfield__value typ=\"str\">x</_VelkornAddfield__value>"},
        {9, u"x", false, "<_VelkornAddfield__value typ=\"unicode\">x</_VelkornAddfield__value>"},
        {10, u"x", false, "<_VelkornAddfield__value typ=\"unicode\">x</_VelkornAddfield__value>"},
        {15, u"x", false, "<_VelkornAddfield__value typ=\"unicode\">x</_VelkornAddfield__value>"},
        {-1, u"x", false, "<_VelkornAddfield__value typ=\"unicode\">x</_VelkornAddfield__value>"},
        {6, int32_t(42), false,
         "<_VelkornAddfield__value typ=\"int\">42</_VelkornAddfield__value>"},
        {1, Variant::FromDate(Date(2024, 1, 31, 10, 15)), false,
         "<_VelkornAddfield__value typ=\"datetime.datetime\">2024-01-31 "
         "00:00:00</_VelkornAddfield__value>"},
        {12, Variant::FromDate(kEmptyDate), false,
         "<_VelkornAddfield__value typ=\"datetime.datetime\"/>"},
        // The search for an empty field, and the same null without the search.
        {1, Variant::Null(), true,
         "<_VelkornAddfield__value typ=\"datetime.datetime\">NULL</_VelkornAddfield__value>"},
        {1, Variant::Null(), false, "<_VelkornAddfield__value typ=\"datetime.datetime\"/>"},
        {8, Variant::Null(), true,
         "<_VelkornAddfield__value typ=\"float\">NULL</_VelkornAddfield__value>"},
        {0, Variant::Null(), true, "<_VelkornAddfield__value typ=\"str\"/>"},
        // Interval fields: nothing before the last character, or a lone "0".
        {5, u"5", false, "<_VelkornAddfield__value typ=\"str\"/>"},
        {5, u"0x", false, "<_VelkornAddfield__value typ=\"str\"/>"},
        {5, u"12", false, "<_VelkornAddfield__value typ=\"str\">12</_VelkornAddfield__value>"},
        // A date text that is no date: no text, and the element goes on.
        {1, u"gestern", false, "<_VelkornAddfield__value typ=\"datetime.datetime\"/>"},
    };
    // For interval fields the decision rests on the text without its last character: "5" leaves
    // nothing and "0x" leaves "0", so both are written empty, while "12" leaves "1" and is written
    // in full.
    for (const auto& r : rows)
        EXPECT_EQ(AddValueChild(r.typ, r.value, r.search), r.want)
            << r.typ << " " << U8(r.value.ToString());

    TkvqAddField f;
    f.Typ = 1;
    f.Value = u"gestern";
    // The id comes after the value in the element, so finding it shows that the unreadable date
    // did not cut the writing short.
    EXPECT_NE(Body(f).find("<id typ=\"long\">-1</id>"), std::string::npos);
}

// Under German settings texts a user types have a decimal comma and the day first, while the wire
// form must not change with the locale. The tests here cover both directions.
TEST(XmlFields, AddfieldUnderGermanSettings) {
    LocaleScope de("de_DE.UTF-8");
    // A decimal point and no thousands separator, although the German form would be 1.234,5.
    EXPECT_EQ(AddValueChild(8, 1234.5),
              "<_VelkornAddfield__value typ=\"float\">1234.5</_VelkornAddfield__value>");
    // The text is read by the user's settings, day before month, and written in the year-first
    // wire form.
    EXPECT_EQ(AddValueChild(1, u"31.01.2024"),
              "<_VelkornAddfield__value typ=\"datetime.datetime\">2024-01-31 "
              "00:00:00</_VelkornAddfield__value>");

    // The old value has rules of its own. A text holding only a date is converted to the wire
    // form, a text with a time goes out as its date part in the form it was typed, a date value is
    // written with midnight, and a number in a date field gives an empty element.
    struct {
        Variant old;
        std::string want;
    } olds[] = {
        {u"31.01.2024 10:15", "<oldvalue typ=\"datetime.datetime\">31.01.2024</oldvalue>"},
        {u"31.01.2024", "<oldvalue typ=\"datetime.datetime\">2024-01-31 00:00:00</oldvalue>"},
        {Variant::FromDate(Date(2023, 12, 24)),
         "<oldvalue typ=\"datetime.datetime\">2023-12-24 00:00:00</oldvalue>"},
        {int32_t(7), "<oldvalue typ=\"datetime.datetime\"/>"},
    };
    for (const auto& o : olds) {
        TkvqAddField f;
        f.Typ = 1;
        f.OldValue = o.old;
        // oldvalue is one of many children, so it is searched for in the whole element, which is
        // printed on failure.
        const std::string s = Body(f);
        EXPECT_NE(s.find(o.want), std::string::npos) << s;
    }

    // A float text comes back in the user's own form.
    auto f = ReadOne<TkvqAddField>(
        "<VelkornAddfield><valuehigh typ=\"float\">2.5</valuehigh></VelkornAddfield>");
    ASSERT_TRUE(f);
    // The wire has 2.5 but the member holds a text with a comma, not a number: code that uses
    // ValueHigh has to read it by the locale.
    EXPECT_EQ(f->ValueHigh, Variant(u"2,5"));
    // No value element was sent, so Value is null rather than an empty text.
    EXPECT_TRUE(f->Value.IsNull());
}

// The order of the children is part of the expected bytes. The flag withItems adds controlitems
// and items between id and mode and changes nothing else, which is why the expected text is put
// together from base and tail.
TEST(XmlFields, AddfieldChildrenInOrderWithAndWithoutItems) {
    TkvqAddField f;
    f.ID = 7;
    f.Typ = 2;
    f.SetName(u"Kunde");
    f.Value = u"A";
    f.DisplayName = u"Kunde";
    f.ControlItems = u"ci";
    f.Items->Add(u"A B");
    // The semicolon separates entries in the written list, so an entry that contains one has to be
    // quoted or it would come back as two.
    f.Items->Add(u"C;D");
    f.Negate = true;
    f.Modified = true;
    f.TempID = u"{11111111-2222-3333-4444-555555555555}";
    const std::string base =
        "<VelkornAddfield><_VelkornAddfield__value typ=\"str\">A</_VelkornAddfield__value>"
        "<add typ=\"unicode\">Kunde</add><type typ=\"int\">2</type><indextableid "
        "typ=\"int\">0</indextableid>"
        "<negated typ=\"bool\">True</negated><name typ=\"unicode\">Kunde</name><id "
        "typ=\"long\">7</id>";
    const std::string tail =
        "<mode typ=\"int\">0</mode><options typ=\"int\">0</options>"
        "<flags typ=\"int\">0</flags><modified typ=\"bool\">True</modified>"
        "<tempid typ=\"str\">{11111111-2222-3333-4444-555555555555}</tempid></VelkornAddfield>";
    // Without items both elements are missing altogether, not written empty, even though the field
    // has entries.
    EXPECT_EQ(Body(f, false), base + tail);
    // The blank stays in the items text; the entry with ";" is quoted.
    EXPECT_EQ(Body(f, true), base +
                                 "<controlitems typ=\"unicode\">ci</controlitems>"
                                 "<items typ=\"unicode\">A B;\"C;D\"</items>" +
                                 tail);
}

// A type may come as a name or as a number. Names must match in case, and numbers count from 0 to
// 14 without a leading zero; all else gives -1. So "15" is not accepted here, although the writer
// test above uses a field of type 15.
TEST(XmlFields, FieldTypeFromText) {
    struct {
        const char16_t* text;
        int want;
    } rows[] = {{u"edit", 0},
                {u"date", 1},
                {u"combo", 2},
                {u"comboChecked", 3},
                {u"interval-spin", 5},
                {u"zahl", 6},
                {u"13", 13},
                {u"0", 0},
                {u"14", 14},
                {u"15", -1},
                {u"Edit", -1},
                {u"combochecked", -1},
                {u"", -1},
                {u"-1", -1},
                {u"07", -1}};
    for (const auto& r : rows) EXPECT_EQ(FieldTypeFromText(r.text), r.want) << U8(r.text);
}

// One element with many forms a reply may take: a type given by name under typ int, values without
// a typ, an empty number, lists with an empty entry, and children that are unknown or have
// unexpected content. None of these may cost the field.
TEST(XmlFields, AddfieldReader) {
    auto f = ReadOne<TkvqAddField>(
        "<VelkornAddfield><add typ=\"unicode\">Betrag</add><type typ=\"int\">comboChecked</type>"
        "<id typ=\"long\">3000000000</id><value typ=\"datetime.datetime\">NULL</value>"
        "<valuehigh typ=\"datetime.datetime\">2024-01-31 00:00:00.5</valuehigh>"
        "<oldvalue>plain</oldvalue><negbtn>0</negbtn><size typ=\"int\"/><mode>3</mode>"
        "<items typ=\"list\"><item typ=\"str\">a</item><item typ=\"str\"/><item>b</item></items>"
        "<flags typ=\"set\"><item>Enabled</item><item>DELETED</item></flags>"
        "<controlitems><x/></controlitems><rights typ=\"VelkornFieldRights\"><a>1</a></rights>"
        "<unknown>1</unknown></VelkornAddfield>");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Name(), u"Betrag");
    EXPECT_TRUE(f->GeneralPropertiesModified);
    EXPECT_EQ(f->Typ, 3);
    // Ids need 64 bits; this one does not fit into 32.
    EXPECT_EQ(f->ID, 3000000000LL);
    // NULL in a date element is the word for no value and becomes a null Variant, the counterpart
    // of what the writer puts out for a search.
    EXPECT_TRUE(f->Value.IsNull());
    // The half second is cut off, so the value equals plain midnight.
    EXPECT_EQ(f->ValueHigh, Variant::FromDate(Date(2024, 1, 31)));
    EXPECT_EQ(f->OldValue, Variant(u"plain"));
    // negbtn works in reverse for this class: 0 means negated and 1 means not, as the last check
    // of this test confirms. The statefield reader takes 1 as negated, so the two must not share
    // this rule.
    EXPECT_TRUE(f->Negate);
    // An empty size element is no error and does not turn into 0.
    EXPECT_EQ(f->Size, -1);
    EXPECT_EQ(f->Mode, 3);
    // The empty item in the middle is dropped, so positions in Items need not match those on the
    // wire.
    EXPECT_EQ(f->Items->Items, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(f->Flags, 2);
    // An element where text was expected is passed over for controlitems, whereas the same inside
    // an items entry makes the whole field unreadable, as checked below.
    EXPECT_EQ(f->ControlItems, u"");

    // One number that does not read discards the whole object; no field with a default id is
    // handed out in its place.
    EXPECT_FALSE(ReadOne<TkvqAddField>("<VelkornAddfield><id>x</id></VelkornAddfield>"));
    EXPECT_FALSE(ReadOne<TkvqAddField>(
        "<VelkornAddfield><items typ=\"list\"><item><x/></item></items></VelkornAddfield>"));
    auto neg = ReadOne<TkvqAddField>("<VelkornAddfield><negbtn>1</negbtn></VelkornAddfield>");
    ASSERT_TRUE(neg);
    EXPECT_FALSE(neg->Negate);
}

TEST(XmlFields, StatefieldWriterAndReader) {
    TkvqStateField s;
    s.ID = 4;
    s.DisplayName = u"Erledigt";
    // Bit 40 does not fit into 32 bits, so 1099511627776 in the output shows that the mask is kept
    // and written at full width, although its typ says "int".
    s.Bitmask = int64_t(1) << 40;
    s.Value = true;
    s.AddfieldID = 3;
    // The value and addfieldid elements appear because both members are set; the unset statefield
    // in the frame test has neither. DisplayName is written twice, as name and as displayname.
    EXPECT_EQ(
        Body(s),
        "<VelkornStatefield><_VelkornStatefield__value "
        "typ=\"bool\">True</_VelkornStatefield__value>"
        "<name typ=\"unicode\">Erledigt</name><id typ=\"int\">4</id>"
        "<indexcolumnid typ=\"int\">0</indexcolumnid>"
        "<_VelkornStatefield__bitmask typ=\"int\">1099511627776</_VelkornStatefield__bitmask>"
        "<displayname typ=\"unicode\">Erledigt</displayname><addfieldid typ=\"int\">3</addfieldid>"
        "</VelkornStatefield>");

    // The value tag is in lower case and still matches. The rights element with a child and the
    // empty func are passed over.
    auto r = ReadOne<TkvqStateField>(
        "<VelkornStatefield><name>N</name><bitmask>None</bitmask><negbtn>1</negbtn>"
        "<id>3000000000</id><_velkornstatefield__value "
        "typ=\"bool\">True</_velkornstatefield__value>"
        "<rights><x/></rights><func/></VelkornStatefield>");
    ASSERT_TRUE(r);
    // There is no type element in the input; a statefield that was read still has type 9.
    EXPECT_EQ(r->Typ, 9);
    EXPECT_EQ(r->DisplayName, u"N");
    // The word None is taken as 0 here, while in most numeric elements a text that is no number
    // fails the read.
    EXPECT_EQ(r->Bitmask, 0);
    EXPECT_TRUE(r->Negate);
    EXPECT_EQ(r->ID, 3000000000LL);
    // Value holds the text "True", not a boolean, although the typ says bool. The writer test
    // above sets a boolean, so code that compares values must expect both kinds.
    EXPECT_EQ(r->Value, Variant(u"True"));

    auto zero =
        ReadOne<TkvqStateField>("<VelkornStatefield><negbtn>0</negbtn></VelkornStatefield>");
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->Negate);
    // A nested element is tolerated in rights but not in an unknown child such as other, where it
    // makes the whole object unreadable.
    for (const char* bad : {"<VelkornStatefield><id typ=\"int\">12a</id></VelkornStatefield>",
                            "<VelkornStatefield><other><x/></other></VelkornStatefield>"})
        EXPECT_FALSE(ReadOne<TkvqStateField>(bad)) << bad;
}

// --------------------------------------------------------- record elements

TEST(XmlRecords, HistoryWriterAndReader) {
    TkvqHistory h;
    h.Date = Date(2024, 3, 5, 7, 8, 9);
    // Unlike userid and taskid, _gdocid is written even when it is 0.
    h.Gdocid = 0;
    EXPECT_EQ(
        Body(h),
        "<VelkornHistory><_msg typ=\"unicode\"/><value1 typ=\"unicode\"/><value2 typ=\"unicode\"/>"
        "<value3 typ=\"unicode\"/><_gdocid typ=\"int\">0</_gdocid>"
        "<_date typ=\"datetime.datetime\">2024-03-05  07:08:09</_date>"
        "<username typ=\"unicode\"/></VelkornHistory>");
    h.Userid = 5;
    h.Taskid = 6;
    const std::string s = Body(h);
    // The two optional elements do not stand together: userid comes before _gdocid and taskid
    // after it. The positions are compared because the order is part of the format.
    EXPECT_LT(s.find("<userid typ=\"int\">5</userid>"), s.find("<_gdocid"));
    EXPECT_LT(s.find("<_gdocid"), s.find("<taskid typ=\"int\">6</taskid>"));

    // Read through the element reader directly: the frame reads no history root.
    auto doc = ParseXml(
        u"<VelkornHistory><_msg>M</_msg><_gdocid typ=\"int\">3000000000</_gdocid>"
        u"<userid>4294967296</userid><taskid>2</taskid>"
        u"<_date typ=\"datetime\">2024-03-05 07:08:09.250000</_date><username/></VelkornHistory>");
    auto hr = ReadHistoryNode(*doc->Root);
    ASSERT_TRUE(hr);
    EXPECT_EQ(hr->Msg, u"M");
    EXPECT_EQ(hr->Gdocid, 3000000000LL);
    // 4294967296 is 2 to the power of 32 and would become 0 if it were cut to 32 bits.
    EXPECT_EQ(hr->Userid, 4294967296LL);
    EXPECT_EQ(hr->Taskid, 2);
    EXPECT_DOUBLE_EQ(hr->Date, Date(2024, 3, 5, 7, 8, 9));

    // The name of the node does not matter to this reader. A date that does not read, here because
    // of its zone offset, leaves 0 and the rest of the record stays usable; a taskid beyond 32
    // bits or an element inside the message loses the record.
    struct {
        const char16_t* xml;
        bool read;
        TDateTime date;
    } rows[] = {
        {u"<h><_date>2024-03-05 07:08:09+01:00</_date><_msg>m</_msg></h>", true, 0},
        {u"<h><_date>2024-03-05</_date></h>", true, Date(2024, 3, 5)},
        {u"<h><taskid>3000000000</taskid></h>", false, 0},
        {u"<h><_msg><b/></_msg></h>", false, 0},
    };
    for (const auto& row : rows) {
        auto d = ParseXml(row.xml);
        auto e = ReadHistoryNode(*d->Root);
        EXPECT_EQ(bool(e), row.read) << U8(row.xml);
        if (e) {
            EXPECT_DOUBLE_EQ(e->Date, row.date) << U8(row.xml);
        }
    }
}

TEST(XmlRecords, AnnotationStreamAndHistory) {
    TkvqAnnotation a;
    // Layer, page, stream and history are left out while unset; only the two texts are written
    // when empty.
    EXPECT_EQ(Body(a),
              "<VelkornAnnotation><filepath typ=\"unicode\"/><text "
              "typ=\"unicode\"/></VelkornAnnotation>");

    // Writes an annotation with n bytes of content, decodes the result again and returns the
    // base64 text so that the callers can check its line lengths. It uses EXPECT throughout
    // because it returns a value.
    auto streamText = [](size_t n) {
        TkvqAnnotation x;
        x.AnnoStream = std::make_unique<MemoryStream>();
        // The cast keeps the low eight bits, so the values wrap (byte 37 is 259, stored as 3) and
        // the content is not mere ASCII.
        for (size_t i = 0; i < n; ++i) x.AnnoStream->Bytes.push_back(uint8_t(i * 7));
        x.AnnoStream->Position = n;  // the whole stream counts, not the rest
        XmlDocument doc;
        // Without a parent node the annotation becomes the root of the document.
        WriteAnnotationNode(doc, nullptr, x, false);
        // The third child, after filepath and text; at() throws if the stream was not written.
        const XmlNode* iev = doc.Root->Elements().at(2);
        EXPECT_EQ(iev->Name, u"iev");
        EXPECT_EQ(*iev->Attribute(u"typ"), u"VelkornStream");
        const XmlNode* s = iev->Elements().at(0);
        EXPECT_EQ(*s->Attribute(u"typ"), u"base64");
        MemoryStream back;
        Base64ToStream(*s->Value(), back);
        EXPECT_EQ(back.Bytes, x.AnnoStream->Bytes);
        return U8(*s->Value());
    };
    const std::string s100 = streamText(100);
    // 100 bytes make 34 groups of four, 136 characters: one full line of 76, CR LF, and the
    // remaining 60 without a break at the end.
    ASSERT_EQ(s100.size(), 76u + 2 + 60);
    EXPECT_EQ(s100.substr(76, 2), "\r\n");
    const std::string s57 = streamText(57);
    // 57 bytes fill exactly one line of 76 characters, and the break follows even though no second
    // line comes, hence 78. A writer that only puts breaks between lines would give 76.
    ASSERT_EQ(s57.size(), 78u);
    EXPECT_EQ(s57.substr(76), "\r\n");

    a.Layer = 2;
    a.Page = 1;
    a.Modified = true;
    a.History = std::make_unique<OwnedList<TkvqHistory>>();
    a.History->push_back(std::make_unique<TkvqHistory>());
    // A null entry between two real ones must be skipped without ending the list.
    a.History->push_back(nullptr);
    a.History->push_back(std::make_unique<TkvqHistory>());
    a.History->back()->Msg = u"second";
    const std::string s = Body(a);
    // Entries of the history list stand under their class tag, not in item elements as in an
    // objlist.
    EXPECT_NE(s.find("<modified typ=\"bool\">True</modified><layer typ=\"int\">2</layer>"
                     "<page typ=\"int\">1</page><history typ=\"list\"><VelkornHistory><_msg "
                     "typ=\"unicode\"/>"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("</VelkornHistory><VelkornHistory><_msg typ=\"unicode\">second</_msg>"),
              std::string::npos);
    // No further history opens after the second message, so the null entry produced no element of
    // its own.
    EXPECT_EQ(s.find("<VelkornHistory>", s.find("second")), std::string::npos);
}

// For these writers 0 is the value that is left out, while the default -1 is written. Setting a
// number to 0 therefore removes its element, and leaving a member alone does not.
TEST(XmlRecords, LifecyclePredictionWorkflowWriters) {
    TkvqDLM d;
    EXPECT_EQ(
        Body(d),
        "<VelkornDLM><type typ=\"int\">-1</type><id typ=\"int\">-1</id><fieldid "
        "typ=\"int\">-1</fieldid>"
        "<prio typ=\"int\">-1</prio><mode typ=\"int\">-1</mode><duration typ=\"int\">-1</duration>"
        "</VelkornDLM>");
    // With these numbers at 0 their elements vanish, while type keeps its -1 and is still written.
    // Item, interval and date appear now because they are set.
    d.ID = 0;
    d.Fieldid = d.Prio = d.Mode = d.Duration = 0;
    d.Item = u"Rechnung";
    d.Interval = u"y";
    d.Date = Date(2030, 1, 2);
    d.Modified = true;
    EXPECT_EQ(Body(d),
              "<VelkornDLM><modified typ=\"bool\">True</modified><type typ=\"int\">-1</type>"
              "<item typ=\"unicode\">Rechnung</item><interval typ=\"str\">y</interval>"
              "<date typ=\"datetime.datetime\">2030-01-02  00:00:00</date></VelkornDLM>");

    TkvqPredictionResult p;
    // Page 0 is left out as well, so a reader of this text sees no page and keeps its own default
    // of -1.
    p.Page = 0;
    p.ClassID = 3;
    p.GUID = u"{G}";
    EXPECT_EQ(
        Body(p),
        "<VelkornPredictionResult><classid typ=\"int\">3</classid><guid typ=\"str\">{G}</guid>"
        "</VelkornPredictionResult>");

    // The texts and both dates are written even when unset, the dates as day 0; of the numbers,
    // only those other than 0 appear.
    TkvqWorkflow w;
    w.Status = 0;
    w.Info = u"zwei\r\nZeilen";
    EXPECT_EQ(Body(w),
              "<VelkornWorkflow><profile typ=\"unicode\"/><info "
              "typ=\"unicode\">zwei&#13;&#10;Zeilen</info>"
              "<comment typ=\"unicode\"/><users typ=\"str\"/><groups typ=\"str\"/>"
              "<date typ=\"datetime.datetime\">1899-12-30  00:00:00</date>"
              "<alarm_date typ=\"datetime.datetime\">1899-12-30  "
              "00:00:00</alarm_date></VelkornWorkflow>");
    w.Status = 2;
    w.TimID = 3000000000LL;
    w.Gdocid = 12;
    w.UseridWork = 4;
    const std::string s = Body(w);
    // userid_work goes between the texts and the dates, while status and the ids follow at the
    // very end.
    EXPECT_NE(s.find("<userid_work typ=\"int\">4</userid_work><date"), std::string::npos);
    EXPECT_NE(s.find("<status typ=\"int\">2</status><tim_id typ=\"int\">3000000000</tim_id>"
                     "<_VelkornBaseObject__gdocid "
                     "typ=\"int\">12</_VelkornBaseObject__gdocid></VelkornWorkflow>"),
              std::string::npos);
}

// One list with several classes and their odd forms. Five entries go in and four objects come out,
// since a history is not read at this level.
TEST(XmlRecords, ReadersThroughTheFrame) {
    auto list = Read(
        std::string(kDecl) +
        "<objlist typ=\"list\">"
        "<item typ=\"workflows\"><status>1</status><STATUS>7</STATUS><tim_id>3000000000</tim_id>"
        "<tim_ref>3000000001</tim_ref><_VelkornBaseObject__gdocid>3000000002</"
        "_VelkornBaseObject__gdocid>"
        "<groupid>5</groupid><date>2024-01-02 03:04:05.123</date><alarm_date>bad</alarm_date>"
        "<profile>p</profile></item>"
        "<item typ=\"VelkornDLM\"><type>2</type><id>3000000000</id><item>x</item><date/>"
        "<duration>9</duration></item>"
        "<item typ=\"svn_history\"><_svn_id>3000000000</_svn_id><_gdocid>3000000001</_gdocid>"
        "<_svn_userid>4</_svn_userid><_svn_version>2</_svn_version><svn_info>i</svn_info>"
        "<_svn_date>2024-01-02 03:04:05</_svn_date></item>"
        "<svn_fields><_svn_revision>3</_svn_revision></svn_fields>"
        "<item typ=\"VelkornHistory\"><_msg>not at this level</_msg></item>"
        "</objlist>");
    ASSERT_EQ(list.size(), 4u);
    auto* w = dynamic_cast<TkvqWorkflow*>(list[0].get());
    ASSERT_TRUE(w);
    // Both status and STATUS match, and the later one wins, so 7 and not 1.
    EXPECT_EQ(w->Status, 7);
    EXPECT_EQ(w->TimID, 3000000000LL);
    EXPECT_EQ(w->TimRef, 3000000001LL);
    EXPECT_EQ(w->Gdocid, 3000000002LL);
    EXPECT_EQ(w->GroupID, 5);
    EXPECT_DOUBLE_EQ(w->Date, Date(2024, 1, 2, 3, 4, 5));
    // An unreadable alarm date leaves 0 and does not cost the workflow, just as with the date of a
    // history.
    EXPECT_DOUBLE_EQ(w->AlarmDate, 0);
    // The input has a profile, but this reader does not take it over; the same holds for the
    // duration of the DLM below, which stays at -1.
    EXPECT_EQ(w->Profile, u"");
    auto* d = dynamic_cast<TkvqDLM*>(list[1].get());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Typ, 2);
    EXPECT_EQ(d->ID, 3000000000LL);
    // Inside the DLM, item is an ordinary child with text and must not be mistaken for another
    // object of the list.
    EXPECT_EQ(d->Item, u"x");
    // An empty date element gives kEmptyDate.
    EXPECT_EQ(d->Date, kEmptyDate);
    EXPECT_EQ(d->Duration, -1);
    auto* v = dynamic_cast<TkvqSvnField*>(list[2].get());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ID, 3000000000LL);
    EXPECT_EQ(v->Gdocid, 3000000001LL);
    EXPECT_EQ(v->Userid, 4);
    EXPECT_EQ(v->Version, 2);
    EXPECT_EQ(v->Info, u"i");
    EXPECT_DOUBLE_EQ(v->Date, Date(2024, 1, 2, 3, 4, 5));
    // This entry has no item around it: its own tag svn_fields names the class and leads to the
    // same type as svn_history.
    auto* v2 = dynamic_cast<TkvqSvnField*>(list[3].get());
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->Revision, 3);

    // A classid that is no number loses the whole result, although the page before it was
    // readable. Missing children, as in the next text, only leave their defaults.
    auto doc = ParseXml(u"<p><page>2</page><classid>x</classid></p>");
    EXPECT_FALSE(ReadPredictionResultNode(*doc->Root));
    doc = ParseXml(u"<p><guid>g</guid></p>");
    auto p = ReadPredictionResultNode(*doc->Root);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Page, -1);
    EXPECT_EQ(p->ClassID, -1);
    EXPECT_EQ(p->GUID, u"g");
}

// The codec holds the tables of classes that can be written and read. A codec with fewer rows
// handles fewer classes, and the rest are skipped in the same way as a class without a writer.
TEST(XmlCodecProfile, ReducedProfileWritesOnlyItsClassesWithoutCrLf) {
    XmlCodec reduced;
    // The row is copied from the full codec, so the history is written by the same code and only
    // the choice of classes differs.
    for (const auto& row : XmlCodec::Full().Writers)
        if (row.Tag == u"VelkornHistory") reduced.Writers.push_back(row);
    reduced.RemoveCrLf = true;
    TkvqHistory h;
    h.Msg = u"x";
    TkvqDLM d;
    const std::string s =
        U8(ObjectListToXml({&d, &h}, false, u"US-ASCII", {}, nullptr, nullptr, true, reduced));
    EXPECT_EQ(s.find("VelkornDLM"), std::string::npos);
    EXPECT_NE(s.find("<item typ=\"VelkornHistory\"><_msg typ=\"unicode\">x</_msg>"),
              std::string::npos);
    // Even an empty workflows element gives an object with the default codec. The reduced one was
    // given rows for writing only, so the same text gives nothing.
    EXPECT_TRUE(Read(std::string(kDecl) + "<workflows/>").size() == 1);
    EXPECT_TRUE(XmlToObjectList(Utf8ToUtf16(std::string(kDecl) + "<workflows/>"), reduced).empty());
}

// ------------------------------------------------------------------ catalogue

TEST(XmlCatalogue, ArchivesUsersGroupsAndClassesNotRead) {
    // as the server writes the answers of reqReadArchives, reqReadUsers and
    // reqReadGroups, with one object of a class no reader knows
    auto list = Read(std::string(kDecl) +
                     "<kvqReq><_kvqReq__reqtype typ=\"str\">respUsers</_kvqReq__reqtype>"
                     "<_kvqReq__data typ=\"list\">"
                     "<item typ=\"VelkornUser\"><name typ=\"str\">vera</name><id typ=\"int\">4</id>"
                     "<flags typ=\"list\"><item typ=\"str\">enabled</item><item typ=\"str\">admin</item></flags>"
                     "<role typ=\"int\">3</role><employees typ=\"str\">5;7</employees></item>"
                     "<item typ=\"VelkornGroup\"><name typ=\"str\">g</name><id typ=\"int\">2</id>"
                     "<members typ=\"str\">4;5</members><flags typ=\"list\"><item typ=\"str\">enabled</item>"
                     "</flags></item>"
                     "<item typ=\"VelkornArchive\"><arcname typ=\"str\">Akten</arcname><id typ=\"int\">10</id>"
                     "<flags typ=\"str\">enabled</flags><type typ=\"int\">1</type><rights typ=\"VelkornRights\">"
                     "<_VelkornRights__rights typ=\"int\">7</_VelkornRights__rights></rights></item>"
                     "<item typ=\"VelkornSomethingNew\"><x typ=\"int\">1</x></item>"
                     "<item typ=\"str\">plain</item>"
                     "</_kvqReq__data></kvqReq>");
    // The user, the group and the archive come in the order of the data, followed by the request
    // itself, which carries what belongs to the reply as a whole. The plain str entry gives no
    // object.
    ASSERT_EQ(list.size(), 4u);
    auto* u = dynamic_cast<TkvqUser*>(list[0].get());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->UserID, 4);
    EXPECT_EQ(u->Name(), u"vera");
    // The flags are added up from their names: the group below has only "enabled" and gets 1, so
    // "admin" contributes 8, together 9.
    EXPECT_EQ(u->Flags, 9);
    EXPECT_EQ(u->Role, 3);
    EXPECT_EQ(u->Employees->DelimitedText(), u"5;7");
    auto* g = dynamic_cast<TkvqGroup*>(list[1].get());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->ID, 2);
    EXPECT_EQ(g->Flags, 1);
    EXPECT_EQ(g->Members->DelimitedText(), u"4;5");
    auto* a = dynamic_cast<TkvqArchive*>(list[2].get());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ID, 10);
    EXPECT_EQ(a->Name(), u"Akten");
    // Here the flag comes as a single str and not as a list; it gives the same 1.
    EXPECT_EQ(a->Flags, 1);
    EXPECT_EQ(a->Typ, 1);
    // The number is taken from the element nested inside rights.
    EXPECT_EQ(a->Rights, 7);
    auto* r = dynamic_cast<TkvqRequest*>(list[3].get());
    ASSERT_TRUE(r);
    // The class without a reader is reported by name, so the caller can tell an incomplete answer
    // from a complete one. The plain text entry is not reported.
    EXPECT_EQ(r->UnreadData, std::vector<std::u16string>{u"VelkornSomethingNew"});
    // a flag name no table knows makes the object unreadable, not wrong
    EXPECT_FALSE(ReadOne<TkvqUser>("<VelkornUser><flags typ=\"list\"><item typ=\"str\">chef</item></flags>"
                                   "</VelkornUser>"));
}

TEST(XmlCatalogue, ArchivesWithFieldsAndObjectsThatDoNotRead) {
    // an archive as reqReadArchives writes it, with an index field and a
    // state-field assignment (each with its field rights) and a member
    // holding an object that the reader does not know; then an archive
    // whose id does not read: named, not dropped unseen
    auto list = Read(std::string(kDecl) +
                     "<kvqReq><_kvqReq__reqtype typ=\"str\">respArchives</_kvqReq__reqtype>"
                     "<_kvqReq__data typ=\"list\">"
                     "<item typ=\"VelkornArchive\"><arcname typ=\"str\">Akten M&#252;ller</arcname>"
                     "<id typ=\"int\">10</id><addfields typ=\"list\"><item typ=\"VelkornAddfield\">"
                     "<name typ=\"str\">Gr&#246;&#223;e</name><add typ=\"str\">add_2</add><id typ=\"int\">2</id>"
                     "<type typ=\"int\">6</type><rights typ=\"VelkornFieldRights\"><_rights typ=\"list\">"
                     "<item typ=\"VelkornFieldRight\"><_VelkornFieldRight__userid typ=\"int\">4"
                     "</_VelkornFieldRight__userid><_VelkornFieldRight__rights typ=\"int\">5"
                     "</_VelkornFieldRight__rights></item></_rights></rights></item></addfields>"
                     "<statefields typ=\"list\"><item typ=\"VelkornStatefield\"><name typ=\"str\">Erledigt</name>"
                     "<id typ=\"int\">1</id><_VelkornStatefield__bitmask typ=\"int\">2</_VelkornStatefield__bitmask>"
                     "</item></statefields><later typ=\"VelkornSomethingNew\"><x typ=\"int\">1</x></later></item>"
                     "<item typ=\"VelkornArchive\"><id typ=\"int\">zehn</id></item>"
                     "</_kvqReq__data></kvqReq>");
    // The readable archive and the request. The archive with the id "zehn" is not in the list and
    // shows up only by name below.
    ASSERT_EQ(list.size(), 2u);
    auto* a = dynamic_cast<TkvqArchive*>(list[0].get());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Name(), u"Akten M\u00fcller");
    ASSERT_EQ(a->Addfields.size(), 1u);
    // The two names are easily confused: add carries the internal name of the field, and name
    // carries the text to display.
    EXPECT_EQ(a->Addfields[0]->Name(), u"add_2");
    EXPECT_EQ(a->Addfields[0]->DisplayName, u"Gr\u00f6\u00dfe");
    EXPECT_EQ(a->Addfields[0]->Typ, 6);
    // The rights are held by a pointer that may be null, so it is checked before its size is
    // taken.
    ASSERT_TRUE(a->Addfields[0]->FieldRights);
    ASSERT_EQ(a->Addfields[0]->FieldRights->size(), 1u);
    // The value 5 comes from three levels down: rights, _rights, and the item for one user.
    EXPECT_EQ((*a->Addfields[0]->FieldRights)[0]->Rights, 5);
    ASSERT_EQ(a->Statefields.size(), 1u);
    EXPECT_EQ(a->Statefields[0]->Bitmask, 2);
    auto* r = dynamic_cast<TkvqRequest*>(list[1].get());
    ASSERT_TRUE(r);
    // Only the archive that failed is named. The unknown object in the member later of the first
    // archive neither spoils that archive nor appears here.
    EXPECT_EQ(r->UnreadData, std::vector<std::u16string>{u"VelkornArchive"});
}

// A search reply gives no objects apart from the request; its data entries become rows of typed
// cells, which belong to the columns by position.
TEST(XmlSearchRows, ColumnsAndTypedValues) {
    auto list = Read(std::string(kDecl) +
                     "<kvqReq><_kvqReq__reqtype typ=\"str\">respSearch</_kvqReq__reqtype>"
                     "<_kvqReq__data typ=\"list\"><item typ=\"tuple\"><item typ=\"int\">7</item>"
                     "<item typ=\"str\">M&#252;ller</item><item typ=\"Decimal\">12.50</item>"
                     "<item typ=\"float\">2.5</item><item typ=\"datetime\">2026-01-02 03:04:05</item>"
                     "<item typ=\"NoneType\">None</item><item typ=\"bool\">True</item></item></_kvqReq__data>"
                     "<selected_cols typ=\"str\">gdocid, docname,add_3,x,docdate,add_1,b</selected_cols>"
                     "<truncated typ=\"bool\">True</truncated><in_editmode typ=\"str\">7,8</in_editmode>"
                     "</kvqReq>");
    ASSERT_EQ(list.size(), 1u);
    auto* r = dynamic_cast<TkvqRequest*>(list[0].get());
    ASSERT_TRUE(r);
    // The names come as one text separated by commas, and the blank after the first comma is
    // removed.
    EXPECT_EQ(r->SearchColumns, (std::vector<std::u16string>{u"gdocid", u"docname", u"add_3", u"x",
                                                             u"docdate", u"add_1", u"b"}));
    ASSERT_EQ(r->SearchRows.size(), 1u);
    const auto& row = r->SearchRows[0];
    // As many cells as columns, so the same index serves for both; asserted before the cells are
    // used.
    ASSERT_EQ(row.size(), 7u);
    // Integers arrive as 64-bit values, so the comparison needs a Variant of that kind.
    EXPECT_EQ(row[0], Variant(int64_t(7)));
    EXPECT_EQ(row[1], Variant(u"M\u00fcller"));
    EXPECT_EQ(row[2], Variant(u"12.50"));  // exact, as the server wrote it
    EXPECT_EQ(row[3], Variant(2.5));
    EXPECT_EQ(row[4].Type(), VarType::Date);
    // The typ NoneType decides, so the text "None" does not end up in the cell.
    EXPECT_TRUE(row[5].IsNull());
    EXPECT_EQ(row[6], Variant(true));
    EXPECT_TRUE(r->Truncated);
    EXPECT_EQ(r->InEditMode, u"7,8");
    // The rows were all taken over, so nothing is reported as unread.
    EXPECT_TRUE(r->UnreadData.empty());
    // a number that does not read makes the reply unreadable, never a wrong row
    EXPECT_TRUE(Read(std::string(kDecl) +
                     "<kvqReq><_kvqReq__reqtype typ=\"str\">respSearch</_kvqReq__reqtype>"
                     "<_kvqReq__data typ=\"list\"><item typ=\"list\"><item typ=\"int\">x</item></item>"
                     "</_kvqReq__data></kvqReq>")
                    .empty());
}
