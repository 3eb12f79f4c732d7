// Test tool of the message parser, so that tests can hold it against the
// server's XML object format:
//   kvq_xml_tool read            XML on stdin -> the objects as JSON
//   kvq_xml_tool read-as <kind>  the same with one element reader (history,
//                                workflow, dlm, prediction, svn, addfield,
//                                statefield) on each child of the root
//   kvq_xml_tool write [enc]     a fixed object set as XML on stdout
//   kvq_xml_tool write-fav       two fixed searches as an object list
//   kvq_xml_tool write-fav-request  a search request carrying the first of them
//   kvq_xml_tool write-grid [off] a fixed grid configuration (stored form; "off":
//                                header and multiple selection switched off)
//   kvq_xml_tool write-admin     a new user and an archive with changed rights
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kvq/text.h"
#include "kvq/xml_parser.h"
#include "object_json.h"

using namespace kvq;
using nlohmann::ordered_json;
using objjson::to_json;
using objjson::u8;

namespace {

// A value with every character the wire must carry unchanged.
const std::u16string kSpecial = u"Zeile 1\r\nZeile 2 & <b> \u00FC \u20AC \U0001F600";

// Builds a fixed test date; n is the minute, since m is already the month. The result of the
// encoding is not checked, so pass only real calendar dates. Leaving out the time gives midnight.
TDateTime date(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    TDateTime t = 0;
    TryEncodeDateTime({y, m, d, h, n, s, 0}, t);
    return t;
}

// Picks one element reader by exact, case-sensitive name. An unknown name throws, and main does
// not catch it. The name is looked at once per node, so a list without children never reaches the
// throw. A reader may return null, which main writes as JSON null.
std::unique_ptr<TkvqBaseObject> read_as(const std::string& kind, const XmlNode& n) {
    if (kind == "history") return ReadHistoryNode(n);
    if (kind == "workflow") return ReadWorkflowNode(n);
    if (kind == "dlm") return ReadDLMNode(n);
    if (kind == "prediction") return ReadPredictionResultNode(n);
    if (kind == "svn") return ReadSvnHistoryNode(n);
    if (kind == "addfield") return ReadAddfieldNode(n);
    if (kind == "statefield") return ReadStatefieldNode(n);
    throw std::invalid_argument("unknown reader " + kind);
}

int write_set(const std::u16string& encoding) {
    auto af = std::make_unique<TkvqAddField>();
    // Above 2147483647, so the value survives only if the whole path keeps it wider than a signed
    // 32-bit integer. Bitmask, Gdocid and TimID below use the same number for the same reason.
    af->ID = 3000000000LL;
    af->Typ = 0;
    af->SetName(u"Kunde");
    // XML parsers turn a literal CR LF into a single LF, so the CR in this text comes back only if
    // it was written as a character reference. The last character also needs a surrogate pair in
    // UTF-16.
    af->Value = kSpecial;
    af->DisplayName = u"Kunde \u00C4";
    af->Items->Add(u"A B");
    af->Items->Add(u"C");
    af->Modified = true;

    auto sf = std::make_unique<TkvqStateField>();
    sf->ID = 5;
    sf->DisplayName = u"Erledigt";
    sf->Bitmask = 3000000000LL;
    sf->Value = true;

    auto hist = std::make_unique<TkvqHistory>();
    hist->Msg = kSpecial;
    hist->Value1 = u"v1";
    hist->Userid = 7;
    hist->Gdocid = 3000000000LL;
    hist->Taskid = 2;
    hist->Date = date(2024, 3, 5, 7, 8, 9);
    hist->UserName = u"J\u00FCrgen";

    auto anno = std::make_unique<TkvqAnnotation>();
    anno->FilePath = u"/a/b.iev";
    anno->Text = kSpecial;
    anno->Layer = 1;
    anno->Page = 2;
    anno->Modified = true;
    anno->AnnoStream = std::make_unique<MemoryStream>();
    // The cast wraps modulo 256: i = 85 gives 255 and i = 86 gives 258, stored as 2. The stream
    // thus holds zero bytes and bytes above 127, which plain text could not carry.
    for (int i = 0; i < 100; ++i) anno->AnnoStream->Bytes.push_back(uint8_t(i * 3));
    anno->History = std::make_unique<OwnedList<TkvqHistory>>();
    anno->History->push_back(std::make_unique<TkvqHistory>());
    anno->History->back()->Msg = u"angelegt";

    auto wf = std::make_unique<TkvqWorkflow>();
    wf->Profile = u"demo";
    wf->Info = kSpecial;
    // A lone LF, in contrast to the CR LF in kSpecial.
    wf->Comment = u"Kommentar\nzweite Zeile";
    wf->Users = u"1;2";
    wf->Status = 3;
    wf->TimID = 3000000000LL;
    wf->TimRef = 5;
    wf->Gdocid = 12;
    wf->UseridWork = 4;
    wf->Date = date(2024, 3, 5, 7, 8, 9);
    wf->AlarmDate = date(2024, 4, 1);

    // The list holds raw pointers only; the unique_ptrs above stay the owners and must live until
    // the XML has been built.
    const ObjectList list{af.get(), sf.get(), hist.get(), anno.get(), wf.get()};
    const std::u16string text = ObjectListToXml(list, true, encoding);
    std::cout << u8(text);
    // An empty text becomes exit status 1, so a calling script can tell that nothing was written.
    // The other write functions do the same.
    return text.empty() ? 1 : 0;
}

// A search with every criterion the writer writes set (the server's test
// compares what it reads, field by field).
void rich_search(TkvqSearch& a) {
    // Fills a search the caller owns, so that write_favs and write_fav_request send identical
    // criteria. A changed value here changes the output of both modes.
    a.SetName(kSpecial);
    a.ID = 40;
    a.UserID = 7;
    a.MaxValues = 25;
    a.SearchString = Variant(u"Rechnung & <Mahnung>");
    a.FtxFields = 3;
    a.SearchStringNegated = true;
    a.ArcID->Add(u"3");
    a.ArcID->Add(u"4");
    a.GdocID->Add(u"11");
    a.GdocID->Add(u"12");
    a.TimRef->Add(u"8");
    a.GroupList->Add(u"1");
    a.GroupList->Add(u"2");
    a.GUID = u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    a.SelectedArcID = 3;
    a.SearchDate = Variant::FromDate(date(2024, 3, 5, 7, 8, 9));
    a.SearchDateHigh = Variant::FromDate(date(2024, 3, 6));
    a.SearchDateNegated = true;
    a.SearchDateType = 1;
    a.ResubAlarm = Variant::FromDate(date(2024, 4, 1));
    a.ResubAlarmHigh = Variant::FromDate(date(2024, 4, 2));
    a.ResubDate = Variant::FromDate(date(2024, 5, 1));
    // The only upper bound with a time of day, 12:00; the other upper bounds fall on midnight.
    a.ResubDateHigh = Variant::FromDate(date(2024, 5, 2, 12));
    a.ResubUserID = 5;
    a.ResubControllerID = 6;
    a.ResubControllerIDNegated = true;
    a.ResubState = 2;
    a.ResubNotState = 3;
    a.SearchType = 0;
    a.SQLWhere = Variant(u"add_1 = 'x'");
    a.SQLWhereOperator = u"or";
    a.Count = true;
    a.FtxMatchAgainst = a.FtxBooleanMode = a.FtxNaturalMode = a.FtxWithQueryExpansion = true;
    a.ResubUserIDNegated = a.ResubDateNegated = a.ResubAlarmNegated = a.ResubStateNegated = true;
    a.CheckOut = 1;
    a.RefSearch = Variant(u"R-1");
    a.SearchUserID = 4;
    a.SearchUser = Variant(u"vera");
    a.SearchUserNegated = true;
    a.SearchGroupID = 2;
    a.SearchGroup = Variant(u"g2");
    a.SearchGroupNegated = true;
    a.DocName = Variant(u"O'Brien");
    a.DocNameNegated = true;
    a.Order = Variant(u"docname");
    a.Direction = Variant(u"desc");
    a.GroupBy = Variant(u"arcid");
    a.SelectedCols = Variant(u"gdocid,docname");
    a.RightsMask = 3;
    a.Verify = a.DontRefreshDataSet = a.DontInheritate = true;
    // The two additional fields differ on purpose: this one has a name and a text value, the next
    // one has no name set, Typ 1 and a date value.
    auto f = std::make_unique<TkvqAddField>();
    f->ID = 9;
    f->SetName(u"add_9");
    f->Value = Variant(kSpecial);
    f->ModifiedSearch = true;
    // Ownership passes to the search here, so f is null afterwards and must be filled before this
    // line.
    a.AddFields.push_back(std::move(f));
    auto d = std::make_unique<TkvqAddField>();
    d->ID = 10;
    d->Typ = 1;
    d->Value = Variant::FromDate(date(2024, 1, 31));
    d->ModifiedSearch = true;
    a.AddFields.push_back(std::move(d));
    auto st = std::make_unique<TkvqStateField>();
    st->ID = 2;
    st->Bitmask = 4;
    st->Value = Variant(true);
    st->ModifiedSearch = true;
    a.StsFields.push_back(std::move(st));
}

int write_favs() {
    // The second search gets nothing but a name, so it shows how criteria left at their defaults
    // are written next to a full set.
    TkvqSearch a, b;
    rich_search(a);
    b.SetName(u"zweite");
    const std::u16string text = ObjectListToXml({&a, &b}, false, u"utf-8");
    std::cout << u8(text);
    return text.empty() ? 1 : 0;
}

// A search request carrying one search, as a client sends it.
int write_fav_request() {
    // Declared before the request, so it is destroyed after it; the request's Data vector points
    // at this stack object.
    TkvqSearch a;
    rich_search(a);
    TkvqRequest r;
    r.ReqType = u"reqSearch";
    r.Data = std::make_unique<std::vector<TkvqBaseObject*>>(std::vector<TkvqBaseObject*>{&a});
    const std::u16string text = ObjectListToXml({&r}, false, u"utf-8");
    std::cout << u8(text);
    return text.empty() ? 1 : 0;
}

// A grid configuration with every flag set, special texts and three
// columns (one with the conditional values left out).
int write_grid(bool off) {
    TkvqGridConfig g;
    g.Displayname = kSpecial;
    g.ShowSummary = g.ShowGroupbybox = g.ShowIndicator = g.UsePopups = true;
    g.UseColumnNames = g.ExportAddfields = g.ExportUnicode = g.ManualSorting = true;
    g.MultiSelect = g.Stamp_Transparent = true;
    // Must come after the flags above, because it takes MultiSelect back. ShowHeader is not
    // assigned otherwise and keeps its default when off is false.
    if (off) g.ShowHeader = g.MultiSelect = false;
    g.Stamp_Size = -5;
    g.Stamp_Color = u"#FF8000";
    g.SearchField = u"Menge";
    const char16_t* names[] = {u"Artikel", u"Menge", u"Preis"};
    for (int i = 0; i < 3; ++i) {
        auto c = std::make_unique<TkvqColumnConfig>();
        c->Name = names[i];
        // Adds the index to the digit 1, giving Spalte_1 to Spalte_3; this yields a single digit,
        // so it holds for at most nine columns.
        c->Fieldname = std::u16string(u"Spalte_") + char16_t(u'1' + i);
        c->ColumnType = static_cast<TkvqColumnType>(i == 2 ? cltCurrency : cltList);
        c->ValueType = static_cast<TkvqValueType>(i == 2 ? vltCurrency : vltString);
        c->SummaryType = i == 2 ? smtSum : smtNone;
        c->ReadOnly = i == 1;
        c->ListType = i == 0 ? lstItems : lstNone;
        // Items with a space, a semicolon, quotes and no text at all: cases that a delimited list
        // can only keep apart by quoting.
        if (i == 0) c->ListItems->Items = {u"a b", u"c;d", u"\"x\"", u""};
        c->ListAddfield = i == 0 ? 0 : -1;
        c->DefaultValue = i == 2 ? u"1,5" : u"";
        c->DisplayFormat = i == 2 ? u",0.00 \u20AC;-,0.00 \u20AC" : u"";
        // Gives 0, -1 and 80 for the three columns, so zero, a negative and an ordinary width all
        // occur.
        c->ColWidth = i == 1 ? -1 : 40 * i;
        g.Columns->push_back(std::move(c));
    }
    const std::u16string text = ObjectListToXml({&g}, false, u"utf-8");
    std::cout << u8(text);
    return text.empty() ? 1 : 0;
}

// A new user (password as given) and an archive with changed rights.
int write_admin() {
    // No ID is assigned, unlike the archive below, which carries ID 3.
    TkvqUser u;
    u.SetName(u"neu");
    u.Password = u"PW";
    u.DisplayName = u"Neu \u00C4";
    u.Email = u"neu@example.org";
    u.Modified = true;
    u.Rights = 1;
    TkvqArchive a;
    a.ID = 3;
    a.SetName(u"Rechnungen");
    a.TblName = u"re";
    a.Typ = 1;
    a.Modified = a.ModifiedUser = a.ModifiedAddfields = true;
    auto r = std::make_unique<TkvqRights>();
    // ArcID repeats the ID of the archive that holds the entry; the field right below does so too.
    // Keep them equal when changing the number.
    r->ArcID = 3;
    r->Groupid = 5;
    r->Rights = 7;
    r->Modified = true;
    a.RightsListB.push_back(std::move(r));
    TkvqFieldRightList l;
    // The same field number as in the entry below, here as text and there as an integer.
    l.FieldID = u"20";
    auto fr = std::make_unique<TkvqFieldRight>();
    fr->ArcID = 3;
    fr->FieldID = 20;
    fr->Userid = 4;
    fr->Rights = 2;
    fr->Modified = true;
    l.Rights.push_back(std::move(fr));
    // The list is moved into the archive, so its entries have to be added before this.
    a.AddfieldRights.push_back(std::move(l));
    const std::u16string text = ObjectListToXml({&u, &a}, true, u"utf-8");
    std::cout << u8(text);
    return text.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the mode is empty, matches nothing and ends in the usage text with status
    // 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write-fav") return write_favs();
    if (mode == "write-fav-request") return write_fav_request();
    if (mode == "write-grid") return write_grid(argc > 2 && std::string(argv[2]) == "off");
    if (mode == "write-admin") return write_admin();
    if (mode == "write") return write_set(argc > 2 ? Utf8ToUtf16(argv[2]) : u"US-ASCII");
    // Every write mode has returned by now, so standard input is read only for the two read modes.
    if (mode != "read" && mode != "read-as") {
        std::cerr << "usage: kvq_xml_tool read | read-as <kind> | write [encoding]\n";
        return 2;
    }
    // Stream buffer iterators keep whitespace and line breaks as they are. The extra parentheses
    // stop the line from being parsed as a function declaration.
    const std::string in((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
    // The input is decoded as UTF-8 before parsing, whatever encoding its XML declaration names.
    const std::u16string text = Utf8ToUtf16(in);
    ordered_json out = ordered_json::array();
    if (mode == "read") {
        for (const auto& o : XmlToObjectList(text)) out.push_back(to_json(*o));
    } else {
        if (argc < 3) return 2;
        // Owns the tree that the raw pointers in nodes refer to, so it has to outlive the loop
        // below.
        auto doc = ParseXml(text);
        std::vector<const XmlNode*> nodes;
        // An objlist root, in any letter case, is only a wrapper and its children are read; any
        // other root is itself the single element to read.
        if (doc->Root->LowerName() == u"objlist")
            nodes = doc->Root->Elements();
        else
            nodes.push_back(doc->Root.get());
        for (const XmlNode* n : nodes) {
            auto o = read_as(argv[2], *n);
            // A null result still takes its place in the array, so the output positions match the
            // input elements.
            out.push_back(o ? to_json(*o) : ordered_json(nullptr));
        }
    }
    // Written once at the end, so an exception during reading leaves standard output empty instead
    // of holding half an array. No objects gives [].
    std::cout << out.dump() << "\n";
    return 0;
}
