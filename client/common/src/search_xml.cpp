// The search element ("fav") of the message parser, its two readers (the
// message reader and the older vocabulary of favourites files) and the
// favourites file.
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kvq/text.h"
#include "kvq/xml_parser.h"

namespace kvq {

namespace {

// Used by ReadSearchNode when the element names no columns. Without them the procedure call would
// refuse the search.
constexpr std::u16string_view kDefaultSelectedCols =
    u"gdocid,docname,username,docdate, sd.modified AS doc_modified";

// Dates in the wire form of the object format, which the server's reader
// takes; both readers here take it too, besides the user's own form that
// older texts hold.
std::u16string value_text(const Variant& v) {
    // If the wire form comes back empty, the date falls through to the user's own form, which
    // read_date also tries.
    if (v.Type() == VarType::Date)
        if (std::u16string w = WireDateTime(v.AsDouble()); !w.empty()) return w;
    return v.ToString(Locale().User);
}

void add_child(XmlNode& e, std::u16string_view name, std::u16string text) {
    e.AddElement(std::u16string(name)).SetText(std::move(text));
}
// Leaves out negative numbers, because -1 is the reset value for "not set". Zero is a real value
// and is written.
void add_int_if(XmlNode& e, std::u16string_view name, int64_t v) {
    if (v >= 0) add_child(e, name, IntToStr(v));
}
// Only a set flag is written. A reader starting from a fresh search gets false for the missing
// element from the reset.
void add_flag(XmlNode& e, std::u16string_view name, bool v) {
    if (v) add_child(e, name, u"True");
}
// Null and unassigned are left out, but an empty text still produces an element.
void add_value(XmlNode& e, std::u16string_view name, const Variant& v) {
    if (!v.IsNullOrUnassigned()) add_child(e, name, value_text(v));
}
void add_list(XmlNode& e, std::u16string_view name, const std::unique_ptr<DelimitedList>& l) {
    if (l && l->Count() > 0) add_child(e, name, l->CommaText());
}

// The two vocabularies: the message reader compares lower-cased names and
// reads flags by `ReadBool` and dates in full; the favourites-file reader
// compares names exactly, reads only "true" (in any case) as a set flag and
// dates as their day's text.
struct Dialect {
    // True selects the favourites-file reader, false the message reader.
    bool Exact;
};

// For elements that make no sense without content, such as numbers and lists. The exception ends
// the whole read: ReadSearchNode and FillSearchFromNode both answer it with nullptr.
std::u16string need_text(const XmlNode& n) {
    auto v = n.Value();
    if (!v) throw XmlError("element without text");
    return *v;
}

// The lenient counterpart of need_text for free-text criteria: an element without text becomes
// Null, the same as no criterion.
Variant text_value(const XmlNode& n) {
    auto v = n.Value();
    return v ? Variant(*v) : Variant::Null();
}

// Used in both dialects for elements that may hold a number as well as a word: "True" and "-1"
// give true, "0" gives false. An element without text throws.
bool read_b(const XmlNode& n) {
    const std::u16string t = need_text(n);
    const std::u16string l = AsciiLower(t);
    if (l == u"true") return true;
    if (l == u"false") return false;
    return ReadInt64(t) != 0;
}

// The file dialect does not throw here: a missing text, "1" or an unknown word all read as false.
// The message dialect needs a text.
bool read_flag(const XmlNode& n, const Dialect& d) {
    if (d.Exact) {
        // "true" of older files, "True" as the writers of the system write it
        auto v = n.Value();
        return v && AsciiLower(*v) == u"true";
    }
    return ReadBool(need_text(n));
}

// Tries the wire form first and then the user's locale. A text that fits neither gives Null and no
// error, so the search is still read, only without this date criterion.
Variant read_date(const XmlNode& n, const Dialect& d) {
    auto v = n.Value();
    if (!v) return Variant::Null();
    TDateTime t;
    if (auto wire = ReadWireDate(*v))
        t = *wire;
    else if (!TryStrToDateTime(*v, Locale().User, t))
        return Variant::Null();
    // The file dialect cuts off the time of day: 45000.75 becomes the text for day 45000. The
    // result is a text variant, not a date, so the procedure call later passes it on as it stands.
    if (d.Exact) return Variant(WireDateTime(std::floor(t)));
    return Variant::FromDate(t);
}

// A day count, kept as its decimal text.
Variant read_day_count(const XmlNode& n) {
    std::u16string t = need_text(n);
    const FormatSettings& fs = Locale().User;
    std::string s;
    // from_chars knows only the point as decimal separator, so with a comma in the user's settings
    // "1,5" is turned into "1.5" first. Other characters beyond ASCII are refused before the cast
    // to char could cut them down to a different character.
    for (char16_t c : t) {
        if (c == fs.DecimalSeparator) c = u'.';
        if (c > 0x7f) throw XmlError("no number");
        s += char(c);
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the whole text, so "3 Tage" is refused and not read as 3.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) throw XmlError("no number");
    return Variant(FloatToStrGeneral(v, fs));
}

// Serves several elements that share one search text. The bit is added to FtxFields with OR: 1 and
// then 2 give 3 when starting from 0, while the reset value -1 already has every bit set and stays
// -1.
void full_text(TkvqBaseSearch& s, const XmlNode& n, int32_t bit) {
    s.FtxFields |= bit;
    const Variant v = text_value(n);
    // A second element extends the text and does not replace it: "Vertrag" followed by "Miete"
    // gives "Vertrag Miete". An empty or Null text is replaced, so no leading space arises.
    if (!s.SearchString.IsNullOrUnassigned() && !s.SearchString.ToString().empty())
        s.SearchString = Variant(s.SearchString.ToString() + u" " + v.ToString());
    else
        s.SearchString = v;
}

// Appends to the field lists without clearing them, and skips child elements of other names. A
// field that can't be read throws; fields added before it stay in the search.
void read_fields(TkvqSearch& s, const XmlNode& node, const Dialect& d) {
    for (const XmlNode* c : node.Elements()) {
        const std::u16string name = d.Exact ? c->Name : c->LowerName();
        if (name == (d.Exact ? u"VelkornAddfield" : u"velkornaddfield")) {
            auto f = ReadAddfieldNode(*c);
            if (!f) throw XmlError("unreadable index field");
            // WriteSearchNode writes only fields carrying this mark. Without it, fields that were
            // read would be lost when the search is written again.
            f->ModifiedSearch = true;
            s.AddFields.push_back(std::move(f));
        } else if (name == (d.Exact ? u"VelkornStatefield" : u"velkornstatefield")) {
            auto f = ReadStatefieldNode(*c);
            if (!f) throw XmlError("unreadable state field");
            f->ModifiedSearch = true;
            s.StsFields.push_back(std::move(f));
        }
    }
}

// An attribute that is missing leaves the member as it was, so the defaults come from the search
// passed in.
void read_attributes(TkvqSearch& s, const XmlNode& n, const Dialect& d) {
    // The version number itself is not kept; the call can matter only by failing on a text that is
    // no number.
    if (!d.Exact)
        if (const auto* v = n.Attribute(u"version")) ReadInt32(*v);
    if (const auto* v = n.Attribute(u"name_fav")) s.SetName(*v);
    if (const auto* v = n.Attribute(u"id")) s.ID = ReadInt64(*v);
    // "Suchdatum" takes precedence; "date" is read only if the search still has no date. The text
    // is stored as it stands and not parsed into a date.
    if (const auto* v = n.Attribute(u"Suchdatum")) s.Date = Variant(*v);
    if (s.Date.IsNullOrUnassigned())
        if (const auto* v = n.Attribute(u"date")) s.Date = Variant(*v);
    if (const auto* v = n.Attribute(u"userid")) s.UserID = ReadInt32(*v);
    if (const auto* v = n.Attribute(u"groupid")) s.GroupID = ReadInt32(*v);
    if (const auto* v = n.Attribute(u"urights")) s.URights = Variant(*v);
    if (const auto* v = n.Attribute(u"grights")) s.GRights = Variant(*v);
}

// One child element read through the names of its dialect: the message
// reader's (lower case) and the favourites file's (exact); an empty name:
// the dialect ignores the element.  The file reader also takes the names the
// writer writes where the older vocabulary has none, so that a written
// search reads back whole.
struct Child {
    // Both references are borrowed, so a Child must not outlive its node and dialect. It is made
    // for one element in read_child and gone after it.
    const XmlNode& c;
    const Dialect& d;
    std::u16string name;
    Child(const XmlNode& node, const Dialect& dialect)
        : c(node), d(dialect), name(dialect.Exact ? node.Name : node.LowerName()) {}
    // Takes the message reader's name first, then the file reader's. With ("benutzer", "Benutzer")
    // the message reader accepts any case, the file reader only "Benutzer". An empty second name
    // makes the file reader use the first one, as for "guid". An empty first name, as for
    // "zusatzname", never matches in the message reader.
    bool is(std::u16string_view lower, std::u16string_view exact) const {
        const std::u16string_view want = d.Exact && !exact.empty() ? exact : lower;
        return !want.empty() && name == want;
    }
    int32_t i32() const { return ReadInt32(need_text(c)); }
    bool flag() const { return read_flag(c, d); }
    Variant date() const { return read_date(c, d); }
};

// The search's id and archive, its dates and those of resubmissions.
bool read_date_child(TkvqSearch& s, const Child& r) {
    // The return value of this and the sibling readers says only whether the name was recognised,
    // not whether a usable value was found: an unreadable date sets Null and still counts as
    // handled. A malformed number or flag is reported by exception.
    if (r.is(u"guid", u""))
        s.GUID = need_text(r.c);
    else if (r.is(u"selectedarcid", u""))
        s.SelectedArcID = ReadInt64(need_text(r.c));
    else if (r.is(u"searchdate", u"searchdate"))
        s.SearchDate = r.date();
    else if (r.is(u"searchdatehigh", u"searchdatehigh"))
        s.SearchDateHigh = r.date();
    else if (r.is(u"searchdate_negated", u"searchdate_negated"))
        s.SearchDateNegated = r.flag();
    else if (r.is(u"searchdatetype", u"searchdatetype"))
        s.SearchDateType = r.i32();
    else if (r.is(u"resubalarm", u"resubalarm"))
        s.ResubAlarm = r.date();
    else if (r.is(u"resubalarmhigh", u"resubalarmhigh"))
        s.ResubAlarmHigh = r.date();
    else if (r.is(u"resubalarm_negated", u"resubalarm_negated"))
        s.ResubAlarmNegated = r.flag();
    else if (r.is(u"resubdate", u"resubdate"))
        s.ResubDate = r.date();
    else if (r.is(u"resubdatehigh", u"resubdatehigh"))
        s.ResubDateHigh = r.date();
    else if (r.is(u"resubdate_negated", u"resubdate_negated"))
        s.ResubDateNegated = r.flag();
    else if (r.is(u"resubuserid", u"resubuserid"))
        s.ResubUserID = r.i32();
    else if (r.is(u"resubuserid_negated", u"resubuserid_negated"))
        s.ResubUserIDNegated = r.flag();
    else if (r.is(u"resubcontrollerid", u"resubcontrollerid"))
        s.ResubControllerID = r.i32();
    else if (r.is(u"resubcontrollerid_negated", u"resubcontrollerid_negated"))
        s.ResubControllerIDNegated = r.flag();
    else if (r.is(u"resubstate", u"resubstate"))
        s.ResubState = r.i32();
    else if (r.is(u"resubnotstate", u""))
        s.ResubNotState = r.i32();
    else if (r.is(u"resubstate_negated", u""))
        s.ResubStateNegated = r.flag();
    else
        return false;
    return true;
}

// Elements: lists, the search type, the SQL condition and the row limit.
bool read_list_child(TkvqSearch& s, const Child& r) {
    // Writes through the list pointers without testing them, relying on the reset to have created
    // the list objects.
    if (r.is(u"arcid", u"arcid"))
        s.ArcID->SetCommaText(need_text(r.c));
    else if (r.is(u"gdocid", u"gdocid"))
        s.GdocID->SetCommaText(need_text(r.c));
    else if (r.is(u"timref", u"timref"))
        s.TimRef->SetCommaText(need_text(r.c));
    else if (r.is(u"grouplist", u"grouplist")) {
        // The message reader skips an empty list element.
        if (r.d.Exact || r.c.Value()) s.GroupList->SetCommaText(need_text(r.c));
    } else if (r.is(u"searchtype", u"searchtype"))
        s.SearchType = r.i32();
    else if (r.is(u"sqlwhere", u"sqlwhere"))
        s.SQLWhere = text_value(r.c);
    else if (r.is(u"sqlwhere_operator", u"sqlwhere_operator"))
        s.SQLWhereOperator = need_text(r.c);
    else if (r.is(u"maxvalues", u"maxvalues")) {
        const std::u16string t = need_text(r.c);
        // The words for "all rows" are stored as 0, which is distinct from the reset value -1 and
        // is therefore written back as "0". The message reader accepts them in any case; the file
        // reader needs lower case and would treat "Alle" as a number.
        const bool all = r.d.Exact ? (t == u"alle" || t == u"all")
                                   : (AsciiLower(t) == u"alle" || AsciiLower(t) == u"all");
        s.MaxValues = all ? 0 : ReadInt32(t);
    } else {
        return false;
    }
    return true;
}

// Elements: the full-text search, check-out and counting.
bool read_fulltext_child(TkvqSearch& s, const Child& r) {
    // The order of elements matters: this one replaces FtxFields, while the text elements below
    // add a bit to it. "ftx" followed by ftx_fields 2 gives 2; the other way round gives 2 | 1 =
    // 3.
    if (r.is(u"ftx_fields", u"ftx_fields"))
        s.FtxFields = r.i32();
    else if (r.is(u"ftx", u"ftx") || r.is(u"vtx", u"vtx"))
        full_text(s, r.c, 1);
    else if (r.is(u"slw", u"slw"))
        full_text(s, r.c, 2);
    else if (r.is(u"ftx_negated", u"ftx_negated") || r.is(u"notslw", u"notslw"))
        s.SearchStringNegated = read_b(r.c);
    else if (r.is(u"checkout", u"checkout") || r.is(u"icheckout", u"iCheckout"))
        s.CheckOut = r.i32();
    else if (r.is(u"count", u"count"))
        s.Count = read_b(r.c);
    else if (r.is(u"ftx_matchagainst", u"ftx_matchagainst"))
        s.FtxMatchAgainst = r.flag();
    else if (r.is(u"ftx_naturalmode", u"ftx_naturalmode"))
        s.FtxNaturalMode = r.flag();
    else if (r.is(u"ftx_booleanmode", u"ftx_booleanmode"))
        s.FtxBooleanMode = r.flag();
    else if (r.is(u"ftx_withqueryexpansion", u"ftx_withqueryexpansion"))
        s.FtxWithQueryExpansion = r.flag();
    else if (r.is(u"refsearch", u"refsearch"))
        s.RefSearch = text_value(r.c);
    else
        return false;
    return true;
}

// Elements: the searching user and group.
bool read_user_child(TkvqSearch& s, const Child& r) {
    if (r.is(u"searchuserid", u"searchuserid"))
        s.SearchUserID = r.i32();
    else if (r.is(u"searchuser", u"searchuser") || r.is(u"benutzer", u"Benutzer"))
        s.SearchUser = text_value(r.c);
    else if (r.is(u"notbenutzer", u"notBenutzer")) {
        // One element carries both the name and its negation, where the newer vocabulary uses two.
        s.SearchUser = text_value(r.c);
        s.SearchUserNegated = true;
    } else if (r.is(u"searchuser_negated", u"searchuser_negated"))
        s.SearchUserNegated = r.flag();
    else if (r.is(u"searchgroupid", u"searchgroupid"))
        s.SearchGroupID = r.i32();
    else if (r.is(u"searchgroup", u"searchgroup"))
        s.SearchGroup = text_value(r.c);
    else if (r.is(u"searchgroup_negated", u"searchgroup_negated"))
        s.SearchGroupNegated = r.flag();
    else if (r.is(u"constructive", u"constructive"))
        s.Constructive = r.flag();
    else if (r.is(u"verify", u""))
        s.Verify = r.flag();
    else
        return false;
    return true;
}

// Elements: columns, grouping, order, document name and index fields.
bool read_result_child(TkvqSearch& s, const Child& r) {
    if (r.is(u"selected_cols", u"selected_cols"))
        s.SelectedCols = text_value(r.c);
    else if (r.is(u"groupby", u"groupby"))
        s.GroupBy = text_value(r.c);
    else if (r.is(u"direction", u"direction"))
        s.Direction = text_value(r.c);
    else if (r.is(u"docname", u"docname"))
        s.DocName = text_value(r.c);
    else if (r.is(u"docname_negated", u"docname_negated"))
        s.DocNameNegated = r.flag();
    else if (r.is(u"order", u"order"))
        s.Order = text_value(r.c);
    else if (r.is(u"searchfields", u"searchfields") || r.is(u"", u"zusatzname")) {
        // The dialects differ on a bad field. In a message the exception goes up and the whole
        // search is rejected; in a favourites file FillSearchFields stops it, so the fields before
        // the bad one stay and the remaining elements are still read.
        if (!r.d.Exact) {
            read_fields(s, r.c, r.d);
        } else {
            FillSearchFields(s, r.c);
        }
    } else if (r.is(u"rightsmask", u""))
        s.RightsMask = r.i32();
    else if (r.is(u"dont_refresh_dataset", u""))
        s.DontRefreshDataSet = r.flag();
    else if (r.is(u"dont_inheritate", u""))
        s.DontInheritate = r.flag();
    else
        return false;
    return true;
}

// Elements: states, resubmission flags, day counts and the result type.
bool read_state_child(TkvqSearch& s, const Child& r) {
    if (r.is(u"state", u"state") || r.is(u"istat", u"iStat"))
        s.State = r.i32();
    else if (r.is(u"notstate", u"notstate") || r.is(u"nistat", u"niStat"))
        s.NotState = r.i32();
    else if (r.is(u"inresub", u"inresub"))
        s.InResub = Variant(r.flag());
    else if (r.is(u"inresub_negated", u"inresub_negated"))
        s.InResubNegated = r.flag();
    else if (r.is(u"datevom", u"datevom"))
        s.SearchDate = read_day_count(r.c);
    else if (r.is(u"datebis", u"datebis"))
        s.SearchDateHigh = read_day_count(r.c);
    else if (r.is(u"notdatevom", u"notdatevom")) {
        // Sets the lower bound and the negation together; there is no separate negation element in
        // this form.
        s.SearchDate = read_day_count(r.c);
        s.SearchDateNegated = true;
    } else if (r.is(u"gbadvusrsrc", u"Gbadvusrsrc")) {
        // Only the exact text "-1" sets the flag; any other text, or none, clears it. The setter
        // also turns on Constructive when the flag is set.
        auto v = r.c.Value();
        s.SetSQLWhereOnly(v && *v == u"-1");
    } else if (r.is(u"sqlwhereonly", u"sqlwhereonly") || r.is(u"sqlwhere_only", u""))
        s.SetSQLWhereOnly(r.flag());
    else if (r.is(u"resulttype", u"resulttype"))
        s.ResultType = text_value(r.c);
    else
        return false;
    return true;
}

// One child element; names the dialect does not know are ignored.
void read_child(TkvqSearch& s, const XmlNode& c, const Dialect& d) {
    const Child r(c, d);
    // The first reader that recognises the name ends the loop, so a name listed in two of them
    // would take effect only in the earlier one. A new element goes into one reader; no other
    // registration is needed.
    for (auto* read : {read_date_child, read_list_child, read_fulltext_child, read_user_child,
                       read_result_child, read_state_child})
        if (read(s, r)) return;
}

// Elements are applied in document order, so for a repeated element of a plain value the last one
// wins.
void read_children(TkvqSearch& s, const XmlNode& n, const Dialect& d) {
    for (const XmlNode* c : n.Elements()) read_child(s, *c, d);
}

}  // namespace

// Writes a search as a "fav" element, largely leaving out values that still equal their reset
// value. An exception ends the writing early and the caller gets no sign of it, so the element can
// be incomplete.
void WriteSearchNode(XmlDocument& Doc, XmlNode* Node, const TkvqBaseSearch& Search,
                     int32_t Position, bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"fav", InPlace);
        const auto& s = Search;
        if (!s.Date.IsNullOrUnassigned()) e.SetAttribute(u"date", value_text(s.Date));
        // A given position replaces the search's own id: Position 0 with ID 15 writes id="0". With
        // neither, the attribute is left out.
        if (Position >= 0)
            e.SetAttribute(u"id", IntToStr(Position));
        else if (s.ID >= 0)
            e.SetAttribute(u"id", IntToStr(s.ID));
        if (!s.Name().empty()) e.SetAttribute(u"name_fav", s.Name());
        if (s.UserID >= 0) e.SetAttribute(u"userid", IntToStr(s.UserID));
        if (s.GroupID >= 0) e.SetAttribute(u"groupid", IntToStr(s.GroupID));
        if (!s.URights.IsNullOrUnassigned()) e.SetAttribute(u"urights", value_text(s.URights));
        if (!s.GRights.IsNullOrUnassigned()) e.SetAttribute(u"grights", value_text(s.GRights));
        e.SetAttribute(u"version", u"36");

        if (!s.GUID.empty()) add_child(e, u"guid", s.GUID);
        add_int_if(e, u"selectedarcid", s.SelectedArcID);
        add_value(e, u"searchdate", s.SearchDate);
        add_value(e, u"searchdatehigh", s.SearchDateHigh);
        add_flag(e, u"searchdate_negated", s.SearchDateNegated);
        if (s.SearchDateType != 0) add_child(e, u"searchdatetype", IntToStr(s.SearchDateType));
        add_value(e, u"resubalarm", s.ResubAlarm);
        add_value(e, u"resubalarmhigh", s.ResubAlarmHigh);
        add_flag(e, u"resubalarm_negated", s.ResubAlarmNegated);
        add_value(e, u"resubdate", s.ResubDate);
        add_value(e, u"resubdatehigh", s.ResubDateHigh);
        add_flag(e, u"resubdate_negated", s.ResubDateNegated);
        add_int_if(e, u"resubuserid", s.ResubUserID);
        add_flag(e, u"resubuserid_negated", s.ResubUserIDNegated);
        add_int_if(e, u"resubcontrollerid", s.ResubControllerID);
        add_flag(e, u"resubcontrollerid_negated", s.ResubControllerIDNegated);
        add_value(e, u"resubdate_high", s.ResubDateHigh);
        add_int_if(e, u"resubstate", s.ResubState);
        add_int_if(e, u"resubnotstate", s.ResubNotState);
        add_flag(e, u"resubstate_negated", s.ResubStateNegated);
        add_list(e, u"arcid", s.ArcID);
        add_list(e, u"gdocid", s.GdocID);
        add_list(e, u"timref", s.TimRef);
        add_list(e, u"grouplist", s.GroupList);
        add_int_if(e, u"searchtype", s.SearchType);
        if (!s.SQLWhere.IsNullOrUnassigned() && !value_text(s.SQLWhere).empty())
            add_child(e, u"sqlwhere", value_text(s.SQLWhere));
        // "and" is the reset value, so a fresh search has it without the element.
        if (!s.SQLWhereOperator.empty() && s.SQLWhereOperator != u"and")
            add_child(e, u"sqlwhere_operator", s.SQLWhereOperator);
        // Both readers take this through SetSQLWhereOnly, which turns on Constructive as well.
        add_flag(e, u"sqlwhere_only", s.SQLWhereOnly());
        add_int_if(e, u"maxvalues", s.MaxValues);
        // the text first: its element adds a field bit, the written set
        // after it is what the readers keep
        add_value(e, u"ftx", s.SearchString);
        add_int_if(e, u"ftx_fields", s.FtxFields);
        add_flag(e, u"ftx_negated", s.SearchStringNegated);
        add_int_if(e, u"checkout", s.CheckOut);
        add_flag(e, u"count", s.Count);
        add_flag(e, u"ftx_matchagainst", s.FtxMatchAgainst);
        add_flag(e, u"ftx_naturalmode", s.FtxNaturalMode);
        add_flag(e, u"ftx_booleanmode", s.FtxBooleanMode);
        add_flag(e, u"ftx_withqueryexpansion", s.FtxWithQueryExpansion);
        add_value(e, u"refsearch", s.RefSearch);
        add_int_if(e, u"searchuserid", s.SearchUserID);
        add_value(e, u"searchuser", s.SearchUser);
        add_flag(e, u"searchuser_negated", s.SearchUserNegated);
        add_int_if(e, u"searchgroupid", s.SearchGroupID);
        add_value(e, u"searchgroup", s.SearchGroup);
        add_flag(e, u"searchgroup_negated", s.SearchGroupNegated);
        add_flag(e, u"constructive", s.Constructive);
        add_flag(e, u"verify", s.Verify);
        add_value(e, u"selected_cols", s.SelectedCols);
        add_value(e, u"groupby", s.GroupBy);
        add_value(e, u"direction", s.Direction);
        add_value(e, u"docname", s.DocName);
        add_flag(e, u"docname_negated", s.DocNameNegated);
        add_value(e, u"order", s.Order);
        // Only the derived search has field lists; for a plain base search the cast gives null and
        // the block is skipped.
        if (const auto* full = dynamic_cast<const TkvqSearch*>(&s);
            full && (!full->AddFields.empty() || !full->StsFields.empty())) {
            XmlNode& sf = e.AddElement(u"searchfields");
            for (const auto& f : full->AddFields)
                if (f->ModifiedSearch) WriteAddfieldNode(Doc, &sf, *f, false, true);
            // A state field needs a value besides its mark. Of two marked fields, one of them with
            // a Null value, only the other is written.
            for (const auto& f : full->StsFields)
                if (f->ModifiedSearch && !f->Value.IsNullOrUnassigned())
                    WriteStatefieldNode(Doc, &sf, *f, false);
        }
        add_int_if(e, u"rightsmask", s.RightsMask);
        add_flag(e, u"dont_refresh_dataset", s.DontRefreshDataSet);
        add_flag(e, u"dont_inheritate", s.DontInheritate);
    } catch (const std::exception&) {
        // What was written stays.
    }
}

// Reads the message form into a new search that the caller owns. Any exception discards it, so the
// caller gets either a completely read search or nullptr, never a half-filled one.
std::unique_ptr<TkvqSearch> ReadSearchNode(const XmlNode& Node) {
    try {
        const Dialect d{false};
        auto s = std::make_unique<TkvqSearch>();
        read_attributes(*s, Node, d);
        read_children(*s, Node, d);
        if (s->SelectedCols.IsNullOrUnassigned())
            s->SelectedCols = Variant(std::u16string(kDefaultSelectedCols));
        // Runs after the children because selectedarcid and arcid may come in either order. A
        // single archive "17" becomes the selected one; with "17,18" the selection stays at -1.
        if (s->SelectedArcID == -1 && s->ArcID->Count() == 1)
            s->SelectedArcID = ReadInt64(s->ArcID->Items[0]);
        return s;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Reads the favourites form into an existing search and returns that same object, not a new one.
// Values without an element stay as they were, while fields and full text are added to what is
// there, so reset a used search first. On nullptr the search may already be partly changed.
TkvqSearch* FillSearchFromNode(TkvqSearch& Search, const XmlNode* Fav) {
    if (!Fav) return nullptr;
    try {
        const Dialect d{true};
        read_attributes(Search, *Fav, d);
        read_children(Search, *Fav, d);
        return &Search;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Always works in the file dialect with exact names. It reports no failure to the caller.
void FillSearchFields(TkvqSearch& Search, const XmlNode& Node) {
    try {
        read_fields(Search, Node, Dialect{true});
    } catch (const std::exception&) {
        // The fields read so far stay.
    }
}

// Filling a fresh search means that a failed read throws the partial result away, unlike calling
// FillSearchFromNode on one's own object.
std::unique_ptr<TkvqSearch> FillSearchWithNode(const XmlNode& Fav) {
    auto s = std::make_unique<TkvqSearch>();
    if (!FillSearchFromNode(*s, &Fav)) return nullptr;
    return s;
}

// Reads a favourites file and returns the searches that pass the filters. An empty Name and
// negative numbers switch the respective filter off. nullptr means no path, an unreadable file, no
// root element or an error while reading; a file without a match gives an empty list.
std::unique_ptr<OwnedList<TkvqSearch>> ReadXMLFile(const std::string& Path,
                                                   std::u16string_view Name, int64_t ID,
                                                   int32_t UserID, int32_t GroupID) {
    if (Path.empty()) return nullptr;
    try {
        // Binary mode keeps the bytes unchanged, since the marker test and the choice of encoding
        // below depend on them.
        std::ifstream in(Path, std::ios::binary);
        if (!in) return nullptr;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Removes the UTF-8 byte order mark, which would otherwise stand before the XML as a
        // character of its own.
        if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
        // UTF-8 as written by the clients; older files in the ANSI code page.
        auto text = TryUtf8ToUtf16(bytes);
        auto doc = ParseXml(text ? *text : AnsiToUtf16(bytes));
        if (!doc->Root) return nullptr;
        const XmlNode& root = *doc->Root;
        // The root's name supplies a search type for entries that carry none. The tests are
        // case-sensitive and run in order, so a name containing both "Lokale" and "Globale" gives
        // 1. Without a match it stays -1.
        int32_t kind = -1;
        if (const auto* n = root.Attribute(u"name")) {
            if (n->find(u"Lokale") != std::u16string::npos)
                kind = 1;
            else if (n->find(u"Globale") != std::u16string::npos)
                kind = 2;
            else if (n->find(u"Verlaufs-") != std::u16string::npos)
                kind = 3;
        }
        auto list = std::make_unique<OwnedList<TkvqSearch>>();
        for (const XmlNode* c : root.Elements()) {
            // Id and name are checked on the raw attributes, so entries that don't match are never
            // parsed. An exception from reading the id ends the whole read, since it is caught
            // only outside the loop.
            if (ID >= 0) {
                const auto* id = c->Attribute(u"id");
                if (!id || ReadInt64(*id) != ID) continue;
            }
            if (!Name.empty()) {
                const auto* n = c->Attribute(u"name_fav");
                if (!n || *n != Name) continue;
            }
            auto s = FillSearchWithNode(*c);
            // An entry that can't be read is passed over, and the rest of the file still counts.
            if (!s) continue;
            if (s->SearchType == -1) s->SearchType = kind;
            // Checked only after the entry is read, because the ids are taken from the filled
            // search. An entry without a userid has -1 and so fails any UserID filter that is
            // switched on; the same holds for the group.
            if ((UserID >= 0 && UserID != s->UserID) || (GroupID >= 0 && GroupID != s->GroupID))
                continue;
            list->push_back(std::move(s));
        }
        return list;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace kvq
