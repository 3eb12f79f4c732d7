/*
 * Checks the XML form of grid and column configurations and of users, groups, archives and
 * directory entries. The writer tests compare the produced text with literals, so element order,
 * typ attributes and left-out children are all part of what is fixed. The reader tests feed
 * hand-written XML and look at the resulting objects, or expect a null result where the input must
 * be refused. In between, configurations filled by full_column are written with ObjectListToXml,
 * read back and compared field by field by the expect_same helpers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvq/text.h"
#include "kvq/xml_parser.h"

using namespace kvq;

namespace {

std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The root element as written, without the declaration.
std::string root_text(const XmlDocument& doc) {
    std::string s = u8(SerializeXml(doc));
    return s.substr(s.find("?>") + 2);
}

// Passing no parent node makes the configuration the root of the document, so the result starts
// with its own tag.
std::string grid_xml(const TkvqGridConfig& g) {
    XmlDocument doc;
    WriteGridConfigNode(doc, nullptr, g, false);
    return root_text(doc);
}

std::string column_xml(const TkvqColumnConfig& c) {
    XmlDocument doc;
    WriteColumnConfigNode(doc, nullptr, c, false);
    return root_text(doc);
}

std::string after_declaration(const std::u16string& text) {
    std::string s = u8(text);
    return s.substr(s.find("?>") + 2);
}

std::unique_ptr<TkvqGridConfig> read_grid(const std::string& xml) {
    return ReadGridConfigText(Utf8ToUtf16(xml));
}

// Gives each field that expect_same_column compares an explicit value, so that one lost on the way
// shows up as a difference. The list items cover a blank, the separator, a quotation mark and an
// empty text, which are the awkward cases of the joined form.
std::unique_ptr<TkvqColumnConfig> full_column(const char16_t* name) {
    auto c = std::make_unique<TkvqColumnConfig>();
    c->Name = name;
    c->Fieldname = std::u16string(u"f_") + name;
    c->ColumnType = cltCurrency;
    c->ValueType = vltCurrency;
    c->SummaryType = smtSum;
    c->ReadOnly = true;
    c->ListType = lstItems;
    c->ListAddfield = 3;
    c->ListItems->Items = {u"a b", u"c;d", u"\"", u""};
    c->DefaultValue = u"1,5";
    c->Expression = u"x*2";
    c->EditFormat = u"0.00";
    c->DisplayFormat = u",0.00 \u20AC;-,0.00 \u20AC";
    c->ColWidth = 80;
    return c;
}

// A field added to the column has to be added here and in full_column, or the round trip test
// passes without covering it. ListQuery is left out because the reader skips that child.
void expect_same_column(const TkvqColumnConfig& a, const TkvqColumnConfig& b) {
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Fieldname, b.Fieldname);
    EXPECT_EQ(a.ColumnType, b.ColumnType);
    EXPECT_EQ(a.ValueType, b.ValueType);
    EXPECT_EQ(a.SummaryType, b.SummaryType);
    EXPECT_EQ(a.ReadOnly, b.ReadOnly);
    EXPECT_EQ(a.ListType, b.ListType);
    EXPECT_EQ(a.ListAddfield, b.ListAddfield);
    EXPECT_EQ(a.ListItems->Items, b.ListItems->Items);
    EXPECT_EQ(a.DefaultValue, b.DefaultValue);
    EXPECT_EQ(a.Expression, b.Expression);
    EXPECT_EQ(a.EditFormat, b.EditFormat);
    EXPECT_EQ(a.DisplayFormat, b.DisplayFormat);
    EXPECT_EQ(a.ColWidth, b.ColWidth);
}

// AlternateRows is not compared, since the reader ignores its child. The ASSERT on the sizes
// guards the indexing in the loop; it leaves only this helper, so the calling test still runs on
// after a mismatch.
void expect_same_grid(const TkvqGridConfig& a, const TkvqGridConfig& b) {
    EXPECT_EQ(a.Displayname, b.Displayname);
    EXPECT_EQ(a.ShowHeader, b.ShowHeader);
    EXPECT_EQ(a.ShowSummary, b.ShowSummary);
    EXPECT_EQ(a.ShowGroupbybox, b.ShowGroupbybox);
    EXPECT_EQ(a.ShowIndicator, b.ShowIndicator);
    EXPECT_EQ(a.UsePopups, b.UsePopups);
    EXPECT_EQ(a.UseColumnNames, b.UseColumnNames);
    EXPECT_EQ(a.ExportAddfields, b.ExportAddfields);
    EXPECT_EQ(a.ExportUnicode, b.ExportUnicode);
    EXPECT_EQ(a.ManualSorting, b.ManualSorting);
    EXPECT_EQ(a.MultiSelect, b.MultiSelect);
    EXPECT_EQ(a.Stamp_Transparent, b.Stamp_Transparent);
    EXPECT_EQ(a.Stamp_Size, b.Stamp_Size);
    EXPECT_EQ(a.Stamp_Color, b.Stamp_Color);
    EXPECT_EQ(a.SearchField, b.SearchField);
    ASSERT_EQ(a.Columns->size(), b.Columns->size());
    for (size_t i = 0; i < a.Columns->size(); ++i) expect_same_column(*(*a.Columns)[i], *(*b.Columns)[i]);
}

}  // namespace

TEST(GridConfigXml, FreshConfigurationAndColumnAsTabled) {
    // every flag is written, "False" as well: a flag left out would read back
    // as the reader's default, which is on for the header
    auto flags = [](std::initializer_list<bool> on) {
        // The values in the list are matched to these names by position, so the order is that of
        // the written elements and a list may hold at most eleven values. The names are those of
        // the format, "showgoupbybox" included, and have to stay as spelled.
        const char* names[] = {"showsummary",      "showheader",     "showgoupbybox", "showindicator",
                               "usepopups",        "usecolumnnames", "export_addfields",
                               "export_unicode",   "manualsorting",  "multiselect",
                               "stamp_transparent"};
        std::string x;
        size_t i = 0;
        for (bool v : on) {
            x += std::string("<") + names[i] + " typ=\"bool\">" + (v ? "True" : "False") + "</" + names[i] + ">";
            ++i;
        }
        return x;
    };
    TkvqGridConfig g;
    // Empty texts still write their element with a typ but no content, whereas an empty column
    // list writes nothing at all. Of the eleven flags only the second, showheader, is on in a
    // fresh configuration.
    EXPECT_EQ(grid_xml(g), "<VelkornGridConfig><displayname typ=\"str\"/>" +
                               flags({false, true, false, false, false, false, false, false, false, false, false}) +
                               "<stamp_color typ=\"str\">#000000</stamp_color>"
                               "<stamp_size typ=\"int\">100</stamp_size>"
                               "<searchfield typ=\"str\"/></VelkornGridConfig>");
    TkvqColumnConfig c;
    // A fresh column has no listitems child, while its empty texts are written as empty elements.
    // The two -1 values are the defaults of ListAddfield and ColWidth.
    EXPECT_EQ(column_xml(c),
              "<VelkornColumnConfig><name typ=\"str\"/><fieldname typ=\"str\"/>"
              "<columntype typ=\"int\">0</columntype><valuetype typ=\"int\">0</valuetype>"
              "<summarytype typ=\"int\">0</summarytype><readonly typ=\"bool\">False</readonly>"
              "<listtype typ=\"int\">0</listtype><listaddfield typ=\"int\">-1</listaddfield>"
              "<defaultvalue typ=\"str\"/><expression typ=\"str\"/><editformat typ=\"str\"/>"
              "<displayformat typ=\"str\"/><colwidth typ=\"int\">-1</colwidth></VelkornColumnConfig>");
    // 0 is a value, and so is -1 (none): each travels as it is
    for (int32_t v : {0, -1, -2}) {
        c.ListAddfield = v;
        c.ColWidth = v;
        const std::string x = column_xml(c);
        const std::string n = std::to_string(v);
        EXPECT_NE(x.find("<listaddfield typ=\"int\">" + n + "</listaddfield>"), std::string::npos) << x;
        // Including the closing tag of the column in the search also fixes colwidth as the last
        // child.
        EXPECT_NE(x.find("<colwidth typ=\"int\">" + n + "</colwidth></VelkornColumnConfig>"), std::string::npos)
            << x;
    }
    // a flag switched off and a negative stamp size
    g.ShowHeader = false;
    g.MultiSelect = true;
    g.Stamp_Size = -5;
    // Compared with the first text, the second flag is now off and the tenth, multiselect, is on.
    // The size of -5 is written without being limited to a range.
    EXPECT_EQ(grid_xml(g), "<VelkornGridConfig><displayname typ=\"str\"/>" +
                               flags({false, false, false, false, false, false, false, false, false, true, false}) +
                               "<stamp_color typ=\"str\">#000000</stamp_color>"
                               "<stamp_size typ=\"int\">-5</stamp_size>"
                               "<searchfield typ=\"str\"/></VelkornGridConfig>");
}

// Writes each list, compares the joined text, then feeds the written element back to the reader,
// so both directions must agree on the quoting rules.
TEST(GridConfigXml, ItemListsAsOneStrictText) {
    struct Case {
        std::vector<std::u16string> items;
        const char* text;  // nullptr: no child
    };
    // An item is quoted when it holds a semicolon or a quotation mark, and quotation marks inside
    // are doubled: the single item " becomes four of them. Blanks need no quotes. A list of one
    // empty item is written as two quotation marks, which keeps it apart from the empty list,
    // while two empty items need only the separator between them.
    const Case cases[] = {
        {{}, nullptr},
        {{u"a", u"b"}, "a;b"},
        {{u"a", u"b;c"}, "a;&quot;b;c&quot;"},
        {{u"\""}, "&quot;&quot;&quot;&quot;"},
        {{u""}, "&quot;&quot;"},
        {{u"", u""}, ";"},
        {{u"a b", u" c"}, "a b; c"},
    };
    for (const auto& k : cases) {
        TkvqColumnConfig c;
        c.ListItems->Items = k.items;
        std::string x = column_xml(c);
        if (!k.text) {
            // An empty list leaves the child out, so there is no text to read back and the case
            // ends here.
            EXPECT_EQ(x.find("listitems"), std::string::npos);
            continue;
        }
        // the serializer may write quotation marks bare in text
        std::string want = std::string("<listitems typ=\"str\">") + k.text + "</listitems>";
        std::string bare = want;
        // Ends by itself, since the replacement never contains the text searched for.
        for (size_t p; (p = bare.find("&quot;")) != std::string::npos;) bare.replace(p, 6, "\"");
        EXPECT_TRUE(x.find(want) != std::string::npos || x.find(bare) != std::string::npos) << x;
        // and back
        const size_t from = x.find("<listitems"), to = x.find("</listitems>") + 12;
        // The 12 added to the end position is the length of the closing tag. The wrapper elements
        // may have any name, since the reader goes by "columns" and the children below it.
        auto g = read_grid("<g><columns><item>" + x.substr(from, to - from) + "</item></columns></g>");
        ASSERT_TRUE(g);
        EXPECT_EQ((*g->Columns)[0]->ListItems->Items, k.items) << k.text;
    }
}

TEST(GridConfigXml, WrittenConfigurationsReadBackEqual) {
    TkvqGridConfig g;
    g.Displayname = u"Positionen & Preise";
    // With ShowHeader on by default, these lines switch on all eleven flags for the first round
    // trip. The second round then turns three of them off, so both states are read back.
    g.ShowSummary = g.ShowGroupbybox = g.ShowIndicator = g.UsePopups = true;
    g.UseColumnNames = g.ExportAddfields = g.ExportUnicode = g.ManualSorting = true;
    g.MultiSelect = g.Stamp_Transparent = true;
    g.Stamp_Color = u"#FF8000";
    g.Stamp_Size = 0;
    g.SearchField = u"Nr";
    // The names are not in alphabetical order, so a reader or writer that sorted the columns would
    // fail the comparison.
    for (const char16_t* n : {u"Zeta", u"Alpha", u"Mitte"}) g.Columns->push_back(full_column(n));
    (*g.Columns)[1]->ReadOnly = false;
    (*g.Columns)[1]->ListAddfield = -1;
    (*g.Columns)[1]->ColWidth = -1;
    (*g.Columns)[1]->ListItems->Items.clear();
    // through the frame: the stored form has the configuration as root
    std::u16string text = ObjectListToXml({&g}, false, u"utf-8");
    // A list of one object is written without a surrounding list element, which is why the text
    // can be handed straight to ReadGridConfigText.
    ASSERT_NE(text.find(u"?><VelkornGridConfig>"), std::u16string::npos);
    auto back = ReadGridConfigText(text);
    ASSERT_TRUE(back);
    expect_same_grid(g, *back);
    // flags switched off read back off, also those whose reader default is on
    g.ShowHeader = false;
    g.ShowSummary = g.MultiSelect = false;
    back = ReadGridConfigText(ObjectListToXml({&g}, false, u"utf-8"));
    ASSERT_TRUE(back);
    expect_same_grid(g, *back);
    EXPECT_FALSE(back->ShowHeader);
    // the frame reads the element as an object as well
    auto objs = XmlToObjectList(text);
    ASSERT_EQ(objs.size(), 1u);
    ASSERT_TRUE(dynamic_cast<TkvqGridConfig*>(objs[0].get()));
}

// Fixes what the reader forgives and what it does not. Names in any case, unknown children and
// foreign root names are accepted; a number with trailing characters, or an element inside a value
// child, makes the whole result null.
TEST(GridConfigXml, LenientReader) {
    struct Case {
        const char* what;
        std::string xml;
        std::function<void(const TkvqGridConfig&)> check;  // empty: none expected
    };
    const std::vector<Case> cases = {
        {"empty element", "<VelkornGridConfig/>",
         [](const TkvqGridConfig& g) {
             // An element without children must leave the values of a fresh configuration in
             // place.
             EXPECT_TRUE(g.ShowHeader);
             EXPECT_EQ(g.Stamp_Size, 100);
             EXPECT_EQ(g.Stamp_Color, u"#000000");
             EXPECT_TRUE(g.Columns->empty());
         }},
        {"False and empty values",
         "<x><showheader>False</showheader><stamp_color typ=\"str\"/><displayname></displayname>"
         "<SHOWSUMMARY>TRUE</SHOWSUMMARY><usepopups>1</usepopups></x>",
         [](const TkvqGridConfig& g) {
             EXPECT_FALSE(g.ShowHeader);
             // An empty colour does not replace the default, while an empty display name simply
             // reads as the empty text.
             EXPECT_EQ(g.Stamp_Color, u"#000000");
             EXPECT_EQ(g.Displayname, u"");
             EXPECT_TRUE(g.ShowSummary);
             // Only the word true, in any case, switches a flag on; "1" counts as off. That
             // differs from the preview flag of a document, which is read from "1" only.
             EXPECT_FALSE(g.UsePopups);
         }},
        {"bad number", "<x><stamp_size>12x</stamp_size></x>", nullptr},
        {"value child holding elements", "<x><displayname><b/></displayname></x>", nullptr},
        {"columns of any name and typ, unknown children",
         "<x><alternate_rows typ=\"bool\">True</alternate_rows><foo>1</foo>"
         "<columns typ=\"list\"><col typ=\"other\"><Name>A</Name><listquery>q</listquery></col>"
         "<item><name>B</name><columntype>7</columntype><valuetype>42</valuetype></item></columns>"
         "<Columns><z><name>C</name></z></Columns></x>",
         [](const TkvqGridConfig& g) {
             EXPECT_FALSE(g.AlternateRows);
             // Both the "columns" and the "Columns" element add to the same list: two columns from
             // the first and one from the second, in document order.
             ASSERT_EQ(g.Columns->size(), 3u);
             EXPECT_EQ((*g.Columns)[0]->Name, u"A");
             // The listquery child is in the input but is not taken over.
             EXPECT_EQ((*g.Columns)[0]->ListQuery, u"");
             EXPECT_EQ((*g.Columns)[1]->ColumnType, cltFloat);
             EXPECT_EQ(int((*g.Columns)[1]->ValueType), 42);  // kept as read
             EXPECT_EQ((*g.Columns)[2]->Name, u"C");
         }},
        {"item lists", "<x><columns><i><listitems>a;b;c</listitems></i><i><listitems>a;b;c;</listitems></i></columns></x>",
         [](const TkvqGridConfig& g) {
             EXPECT_EQ((*g.Columns)[0]->ListItems->Count(), 3u);
             // A trailing separator counts: "a;b;c;" yields a fourth, empty item.
             EXPECT_EQ((*g.Columns)[1]->ListItems->Items,
                       (std::vector<std::u16string>{u"a", u"b", u"c", u""}));
         }},
        {"a failing column fails the configuration",
         "<x><columns><i><name>A</name></i><i><colwidth>wide</colwidth></i></columns></x>", nullptr},
        {"later value wins", "<x><columns><i><name>A</name><NAME>B</NAME></i></columns></x>",
         [](const TkvqGridConfig& g) { EXPECT_EQ((*g.Columns)[0]->Name, u"B"); }},
    };
    for (const auto& k : cases) {
        auto g = read_grid(k.xml);
        // An empty std::function tests as false, so a case given nullptr in place of a check
        // expects that reading fails.
        if (!k.check) {
            EXPECT_FALSE(g) << k.what;
            continue;
        }
        ASSERT_TRUE(g) << k.what;
        k.check(*g);
    }
    // Text that does not parse gives null as well, instead of letting an exception through.
    EXPECT_FALSE(ReadGridConfigText(u"not xml"));
}

// ------------------------------------------------------ administration

TEST(AdminXml, UsersGroupsAndDirectoryEntries) {
    TkvqUser u;
    u.SetName(u"eva");
    u.Password = u"0A1B";
    // The ids, the role and the employees are left out of a fresh user; its four texts are written
    // even when empty.
    EXPECT_EQ(after_declaration(ObjectListToXml({&u}, false, u"US-ASCII")),
              "<VelkornUser><name typ=\"unicode\">eva</name><password typ=\"unicode\">0A1B</password>"
              "<displayname typ=\"unicode\"/><email typ=\"unicode\"/></VelkornUser>");
    u.UserID = 12;
    // Does not fit in 32 bits, so a narrower type anywhere on the way would change the written
    // number.
    u.Role = 5000000000;
    u.Modified = true;
    u.Employees->Items = {u"a", u"b;c"};
    u.TempID = u"{12345678-ABCD-0000-0000-000000000001}";
    std::string x = u8(ObjectListToXml({&u}, false, u"US-ASCII"));
    // Each part is searched for on its own. The first fixes that modified stands directly before
    // id, the last that tempid is the final child.
    for (const char* part : {"<modified typ=\"bool\">True</modified><id typ=\"int\">12</id>",
                             "<role typ=\"long\">5000000000</role>",
                             "<employees typ=\"str\">a;&quot;b;c&quot;</employees>",
                             "<tempid typ=\"str\">{12345678-ABCD-0000-0000-000000000001}</tempid></VelkornUser>"}) {
        std::string bare = part;
        for (size_t p; (p = bare.find("&quot;")) != std::string::npos;) bare.replace(p, 6, "\"");
        EXPECT_TRUE(x.find(part) != std::string::npos || x.find(bare) != std::string::npos) << part << "\n" << x;
    }

    TkvqGroup g;
    g.SetName(u"buero");
    g.ID = 4;
    EXPECT_EQ(after_declaration(ObjectListToXml({&g}, false, u"US-ASCII")),
              "<VelkornGroup><name typ=\"unicode\">buero</name><id typ=\"int\">4</id></VelkornGroup>");
    g.ADPath = u"CN=buero";
    g.Email = u"b@x";
    g.Members->Items = {u"1", u"2"};
    x = u8(ObjectListToXml({&g}, false, u"US-ASCII"));
    // One search text over three elements also fixes their order and that nothing is written
    // between them.
    EXPECT_NE(x.find("<members typ=\"str\">1;2</members><adpath typ=\"unicode\">CN=buero</adpath>"
                     "<email typ=\"unicode\">b@x</email>"),
              std::string::npos);

    // directory entries
    auto doc = ParseXml(
        u"<item typ=\"VelkornADEntry\"><adclass>user</adclass><ADPATH>CN=x</ADPATH>"
        u"<samaccountname>x</samaccountname><useraccountcontrol>512</useraccountcontrol>"
        u"<has_user>True</has_user><other>y</other><mail/></item>");
    // The function works on the node alone, whatever its tag or typ. The input mixes the case of
    // names and adds an unknown child and an empty mail, none of which may make it fail.
    auto a = ReadADEntryNode(*doc->Root);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ADClass, u"user");
    EXPECT_EQ(a->ADPath, u"CN=x");
    EXPECT_EQ(a->SamAccountname, u"x");
    EXPECT_EQ(a->UserAccountControl, 512);
    EXPECT_TRUE(a->HasUser);
    doc = ParseXml(u"<e><adclass>group</adclass></e>");
    a = ReadADEntryNode(*doc->Root);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->HasUser);
    // As with grids, one unreadable number or a value child holding an element refuses the whole
    // entry.
    for (const char16_t* bad : {u"<e><useraccountcontrol>x</useraccountcontrol></e>",
                                u"<e><mail><b/></mail></e>"}) {
        doc = ParseXml(bad);
        EXPECT_FALSE(ReadADEntryNode(*doc->Root));
    }
    // through the frame as a typed item
    auto objs = XmlToObjectList(
        u"<?xml version=\"1.0\"?><objlist typ=\"list\"><item typ=\"VelkornADEntry\">"
        u"<displayname>Eva</displayname></item></objlist>");
    ASSERT_EQ(objs.size(), 1u);
    // The cast to a reference throws when the item was built as another type, which fails the test
    // without a separate check.
    EXPECT_EQ(dynamic_cast<TkvqADEntry&>(*objs[0]).DisplayName, u"Eva");
}

// Rights go to the server only when changed. The archive first holds unchanged entries, which must
// not appear, then gets one changed right and one changed field right, and only those two may be
// written.
TEST(AdminXml, ArchivesCarryOnlyChangedRights) {
    // A user or group of -1 means none, and its child is then left out of the written entry.
    auto right = [](int32_t user, int32_t group, bool modified) {
        auto r = std::make_unique<TkvqRights>();
        r->ArcID = 3;
        r->Userid = user;
        r->Groupid = group;
        r->Rights = 7;
        r->Modified = modified;
        return r;
    };
    auto field_right = [](bool modified, int32_t id) {
        auto r = std::make_unique<TkvqFieldRight>();
        r->Rights = 2;
        r->FieldID = id;
        r->Modified = modified;
        return r;
    };
    TkvqArchive a;
    a.ID = 3;
    a.SetName(u"Rechnungen");
    a.TblName = u"re";
    a.Typ = 1;
    a.RightsListA.push_back(right(5, -1, false));
    a.RightsListB.push_back(right(-1, 5, false));
    std::string x = u8(ObjectListToXml({&a}, false, u"US-ASCII"));
    // Neither list appears although both hold an entry, since neither entry is marked modified.
    EXPECT_EQ(x.substr(x.find("<VelkornArchive>")),
              "<VelkornArchive><id typ=\"long\">3</id><lgrid typ=\"long\">0</lgrid>"
              "<flags typ=\"int\">0</flags><type typ=\"int\">1</type><options typ=\"int\">0</options>"
              "<storageid typ=\"int\">0</storageid><rights typ=\"long\">0</rights>"
              "<backpic typ=\"unicode\"/><defdocname typ=\"unicode\"/>"
              "<arcname typ=\"unicode\">Rechnungen</arcname><tblname typ=\"str\">re</tblname>"
              "<duration typ=\"int\">0</duration><interval typ=\"str\"/></VelkornArchive>");
    // one changed entry in list B
    a.RightsListB.push_back(right(-1, 9, true));
    // three fields, only the second with a changed right
    for (int f = 1; f <= 3; ++f) {
        TkvqFieldRightList l;
        l.FieldID = IntToStr(f * 10);
        l.Rights.push_back(field_right(false, f * 10));
        if (f == 2) {
            // Appended behind an unchanged right of the same field, so the filter must work on
            // single rights and not on the field as a whole. With the field, archive, user and
            // group at -1, only the rights value and the two flags remain to be written.
            l.Rights.push_back(field_right(true, -1));
            l.Rights.back()->ArcID = l.Rights.back()->Userid = l.Rights.back()->Groupid = -1;
        }
        a.AddfieldRights.push_back(std::move(l));
    }
    x = u8(ObjectListToXml({&a}, false, u"US-ASCII"));
    // Of lists A and B only the entry for group 9 is left, and without a user child because its
    // user is -1. Fields 10 and 30 vanish completely, as they have no changed right.
    EXPECT_NE(x.find("<rights_list typ=\"list\"><item typ=\"VelkornRights\">"
                     "<_VelkornRights__arcid typ=\"long\">3</_VelkornRights__arcid>"
                     "<_VelkornRights__rights typ=\"int\">7</_VelkornRights__rights>"
                     "<_VelkornRights__groupid typ=\"long\">9</_VelkornRights__groupid>"
                     "<modified typ=\"bool\">True</modified><deleted typ=\"bool\">False</deleted>"
                     "</item></rights_list>"
                     "<addfields typ=\"list\"><item typ=\"VelkornAddfield\"><id typ=\"long\">20</id>"
                     "<rights typ=\"VelkornFieldRights\"><_rights typ=\"list\">"
                     "<item typ=\"VelkornFieldRight\">"
                     "<_VelkornFieldRight__rights typ=\"int\">2</_VelkornFieldRight__rights>"
                     "<modified typ=\"bool\">True</modified><deleted typ=\"bool\">False</deleted>"
                     "</item></_rights></rights></item></addfields></VelkornArchive>"),
              std::string::npos)
        << x;
    EXPECT_EQ(x.find("statefields"), std::string::npos);
}
