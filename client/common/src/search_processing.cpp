/*
 * Runs a search through the stored procedure sp_search and hands the rows back as a data set.
 * Search first tests whether the user context may run this search, then reads the procedure's
 * declared parameters from the database, matches them by name with the values from ProcedureValues
 * and calls the procedure with bound values. The result lives in Fqry, which this object owns and
 * replaces on a later search. Failures inside Search don't leave it as exceptions: the caller gets
 * nullptr and a translated text in ErrorStr.
 */
#include "kvq/search_processing.h"

#include <set>
#include <stdexcept>

#include "kvq/text.h"

namespace kvq {

namespace {

vksql::Value text(const std::u16string& s) { return vksql::Value(Utf16ToUtf8(s)); }
vksql::Value flag(bool b) { return vksql::Value(b ? 1 : 0); }
vksql::Value integer(int64_t v) { return vksql::Value(static_cast<long long>(v)); }

// A criterion as text: text unchanged, numbers and dates in the user's form.
std::u16string value_text(const Variant& v) { return v.ToString(Locale().User); }

// A criterion passed as it is: text, number, date or NULL.
vksql::Value as_is(const Variant& v) {
    // Keeps the variant's type for the database where value_text would flatten it to text.
    // Unassigned and Null both become an empty value, the same as for a parameter that was not
    // set.
    switch (v.Type()) {
        case VarType::Unassigned:
        case VarType::Null: return {};
        case VarType::Boolean: return flag(v.AsBoolean());
        case VarType::Integer:
        case VarType::Int64: return integer(v.AsInt64());
        case VarType::Double: return vksql::Value(v.AsDouble());
        case VarType::Date: return DateTimeToSql(v.AsDouble());
        case VarType::String: return text(v.AsStringRef());
    }
    return {};
}

// A search date: a date value as its day, any other value as its text.
std::u16string day_text(const Variant& v) {
    // Formatting the day alone drops the time of day. Text criteria, such as the day counts the
    // XML readers store, pass through unchanged.
    if (v.Type() == VarType::Date)
        return FormatDateTime(u"yyyy-mm-dd", v.AsDouble(), Locale().User);
    return value_text(v);
}

// A Boolean reading of a criterion ("True"/"False" or a number as text).
bool as_boolean(const Variant& v) {
    // Text must be "true", "false" or a whole number: "-1" gives true, "0" gives false. The check
    // on the used length refuses "1x", which stoll alone would read as 1. An empty or overflowing
    // text makes stoll throw and ends in the same error.
    if (v.Type() != VarType::String) return v.AsBoolean();
    const std::u16string& s = v.AsStringRef();
    if (SameText(s, u"true")) return true;
    if (SameText(s, u"false")) return false;
    std::string n = Utf16ToUtf8(s);
    try {
        size_t used = 0;
        long long x = std::stoll(n, &used);
        if (used == n.size()) return x != 0;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("kein Wahrheitswert");
}

// Whether the user belongs to the group: one row per membership, so the
// answer never depends on how many groups the user has.
bool is_member(vksql::Connection& c, int64_t user, int64_t group) {
    // An exception from the query isn't turned into "not a member". It reaches the handler in
    // Search, which reports a failed search and not a missing right.
    auto r = c.execute(
        "SELECT 1 FROM sys_groupuser WHERE userid = :userid AND groupid = :groupid LIMIT 1",
        {{"userid", integer(user)}, {"groupid", integer(group)}});
    return !r.rows.empty();
}

// Parameter names of the database compare without regard to case.
std::string lower_name(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

TkvqSearchProcessing::TkvqSearchProcessing() : Fqry(std::make_unique<TkvqDataSet>()) {
    Fqry->Name = u"spSearch36";
    Reset();
}

// Builds name and value pairs; their order doesn't matter, because Search places them by name.
// Names must be lower case, since Search compares them with lower-cased declared names. A
// criterion left out here, such as prm_order without an order, is bound as NULL, which differs
// from sending -1 or an empty text. The natural, boolean and expansion modes count only together
// with FtxMatchAgainst, and natural mode wins over boolean mode if both are set.
vksql::Params TkvqSearchProcessing::ProcedureValues(TkvqSearch& s) {
    vksql::Params p;
    auto set = [&p](const char* name, vksql::Value v) { p.emplace_back(name, std::move(v)); };
    std::u16string arcs = s.ArcID && s.ArcID->Count() > 0 ? s.ArcID->CommaText() : u"";
    set("prm_searchtype", integer(s.SearchType));
    set("prm_version", integer(36));
    set("prm_arcid", text(arcs));
    if (!s.Order.IsNullOrUnassigned() && !value_text(s.Order).empty())
        set("prm_order", text(value_text(s.Order)));
    set("prm_direction", as_is(s.Direction));
    set("prm_limit", integer(s.MaxValues));
    set("prm_userid", integer(s.UserContext));
    set("prm_searchuserid", integer(s.SearchUserID));
    set("prm_searchuser_negated", flag(s.SearchUserNegated));
    set("prm_searchgroupid", integer(s.SearchGroupID));
    set("prm_searchgroup_negated", flag(s.SearchGroupNegated));
    if (!s.SearchDate.IsNullOrUnassigned()) set("prm_searchdate", text(day_text(s.SearchDate)));
    if (!s.SearchDateHigh.IsNullOrUnassigned())
        set("prm_searchdate_high", text(day_text(s.SearchDateHigh)));
    set("prm_searchdate_negated", flag(s.SearchDateNegated));
    set("prm_sqlwhere_only", flag(s.SQLWhereOnly()));
    set("prm_sqlwhere", text(value_text(s.SQLWhere)));
    set("prm_sqlwhere_operator", text(s.SQLWhereOperator));
    set("prm_ftx_fields", integer(s.FtxFields));
    set("prm_ftx", as_is(s.SearchString));
    set("prm_ftx_negated", flag(s.SearchStringNegated));
    set("prm_matchagainst", flag(s.FtxMatchAgainst));
    set("prm_natural_mode", flag(s.FtxMatchAgainst && s.FtxNaturalMode));
    set("prm_boolean_mode", flag(s.FtxMatchAgainst && s.FtxBooleanMode && !s.FtxNaturalMode));
    set("prm_with_query_expansion", flag(s.FtxMatchAgainst && s.FtxWithQueryExpansion));
    set("prm_result_type", as_is(s.ResultType));
    // A search without columns is refused here; Search catches the exception and reports a failed
    // search. ReadSearchNode fills in default columns, the favourites reader does not.
    if (s.SelectedCols.IsNullOrUnassigned())
        throw std::runtime_error("keine Ergebnisspalten gewählt");
    set("prm_selected_cols", text(value_text(s.SelectedCols)));
    set("prm_addfield_xml", text(value_text(s.AddFieldXML())));
    set("prm_stsfield_xml", text(value_text(s.StsFieldXML())));
    set("prm_xmlpath", {});
    set("prm_count", flag(s.Count));
    if (s.CheckOut >= 0) set("prm_checkout", integer(s.CheckOut));
    // Without a criterion the negation is sent as false, whatever InResubNegated holds.
    if (s.InResub.IsNullOrUnassigned()) {
        set("prm_resub", {});
        set("prm_resub_negated", flag(false));
    } else {
        set("prm_resub", flag(as_boolean(s.InResub)));
        set("prm_resub_negated", flag(s.InResubNegated));
    }
    set("prm_state", integer(s.State));
    set("prm_notstate", integer(s.NotState));
    // Joins the entries just as they stand, not through CommaText: "5" and "7" give "5,7". A
    // missing or empty list gives an empty text.
    std::u16string gdoc;
    if (s.GdocID)
        for (size_t i = 0; i < s.GdocID->Count(); ++i)
            gdoc += (i ? u"," : u"") + s.GdocID->Items[i];
    set("prm_gdocid", text(gdoc));
    set("prm_gdocid_with_symlink", flag(s.GdocIDWithSymLink));
    set("prm_refsearch", as_is(s.RefSearch));
    set("prm_refsearch_negated", flag(s.RefSearchNegated));
    set("prm_timref", text(s.TimRef && s.TimRef->Count() > 0 ? s.TimRef->CommaText() : u""));
    set("prm_resubdate", text(value_text(s.ResubDate)));
    set("prm_resubdate_high", text(value_text(s.ResubDateHigh)));
    set("prm_resubdate_negated", flag(s.ResubDateNegated));
    set("prm_resubalarm", text(value_text(s.ResubAlarm)));
    set("prm_resubalarm_high", text(value_text(s.ResubAlarmHigh)));
    set("prm_resubalarm_negated", flag(s.ResubAlarmNegated));
    set("prm_resubstate", integer(s.ResubState));
    set("prm_resubnotstate", integer(s.ResubNotState));
    set("prm_resubstate_negated", flag(s.ResubStateNegated));
    set("prm_resubuserid", integer(s.ResubUserID));
    set("prm_resubuserid_list", text(s.ResubUserIDList));
    set("prm_resubuserid_negated", flag(s.ResubUserIDNegated));
    set("prm_resubcontrollerid", integer(s.ResubControllerID));
    set("prm_resubcontrollerid_negated", flag(s.ResubControllerIDNegated));
    set("prm_docname", as_is(s.DocName));
    set("prm_docname_negated", flag(s.DocNameNegated));
    if (s.GroupList && s.GroupList->Count() > 0)
        set("prm_grouplist", text(s.GroupList->CommaText()));
    set("prm_searchdatetype", integer(s.SearchDateType));
    set("prm_filetype", as_is(s.FileType));
    set("prm_filetype_negated", flag(s.FileTypeNegated));
    s.Debug = true;
    set("prm_debug", flag(s.Debug));
    if (s.AboUserid >= 0) set("prm_abo_userid", integer(s.AboUserid));
    set("prm_usesearch35", flag(s.UseSearch35));
    set("prm_userlist",
        text(s.UserList && s.UserList->Count() > 0 ? s.UserList->CommaText() : IntToStr(s.UserID)));
    if (s.RightsMask >= 0) set("prm_rightsmask", integer(s.RightsMask));
    return p;
}

// The returned pointer belongs to this object and must not be deleted by the caller; it becomes
// invalid when a later search replaces Fqry. SearchObj may be changed by the call: an archive can
// be added to ArcID, and Verify is set on failure.
TkvqDataSet* TkvqSearchProcessing::Search(vksql::Connection* Cnt, TkvqSearch* SearchObj,
                                          std::u16string& ErrorStr,
                                          const std::vector<std::u16string>* SList) {
    ErrorStr.clear();
    // A missing or unusable connection, or no search object, gives nullptr with ErrorStr left
    // empty. Callers can tell this from a refusal or a failure, which both set a text.
    if (!Cnt || Cnt->closed() || Cnt->invalidated() || !SearchObj) return nullptr;
    TkvqSearch& s = *SearchObj;
    try {
        // The access test of the client; the procedure enforces the rights
        // of the searching user on its own.
        bool restricted = false, allowed = false;
        // Only a UserID above 0 ties the search to an owner; 0 and -1 do not restrict it.
        if (s.UserID > 0) {
            restricted = true;
            allowed = int64_t(s.UserID) == s.UserContext;
        }
        // The group is asked only if the owner test didn't already allow the search. With UserID
        // 7, GroupID 3 and UserContext 9, the search runs only if user 9 is a member of group 3.
        // For UserContext -1 there is no lookup, and a filled GroupList decides.
        if (s.GroupID >= 0 && !allowed) {
            restricted = true;
            if (s.UserContext == -1)
                allowed = s.GroupList && s.GroupList->Count() > 0;
            else
                allowed = is_member(*Cnt, s.UserContext, s.GroupID);
        }
        if (restricted && !allowed) {
            ErrorStr = TranslateShared(u"Keine Berechtigung diese Suche durchzuführen");
            return nullptr;
        }
        // Must come before ProcedureValues, which reads ArcID for prm_arcid. The archive is added
        // to the caller's own list, and the test for presence keeps repeated searches from adding
        // it again. ArcID must hold a list here, as the reset and Clone leave it.
        if (s.SelectedArcID > 0) {
            std::u16string id = IntToStr(s.SelectedArcID);
            bool present = false;
            for (const auto& a : s.ArcID->Items) present = present || a == id;
            if (!present) s.ArcID->Add(id);
        }
        // From here on the data set of the previous search is gone, even if the steps below fail.
        // The refusal above returns earlier and leaves it in place.
        Fqry = std::make_unique<TkvqDataSet>();
        Fqry->Name = u"spSearch36";
        // The call is prepared from the procedure's own parameter list:
        // every declared parameter gets a bound value, NULL when unset.
        auto decl = Cnt->execute(
            "SELECT PARAMETER_NAME FROM information_schema.PARAMETERS"
            " WHERE SPECIFIC_SCHEMA = DATABASE() AND SPECIFIC_NAME = 'sp_search'"
            " AND ROUTINE_TYPE = 'PROCEDURE' AND PARAMETER_NAME IS NOT NULL"
            " ORDER BY ORDINAL_POSITION");
        if (decl.rows.empty()) throw std::runtime_error("Suchprozedur nicht gefunden");
        vksql::Params values = ProcedureValues(s);
        std::set<std::string> declared;
        for (const auto& row : decl.rows) declared.insert(lower_name(row[0].str()));
        // Stops the search when the database's procedure lacks a parameter set here. Skipping it
        // would drop a criterion unnoticed and return the wrong rows.
        for (const auto& [name, v] : values)
            if (!declared.count(name))
                throw std::runtime_error("Parameter " + name + " nicht deklariert");
        std::string sql = "CALL sp_search(";
        vksql::Params bound;
        // Placeholders are numbered in declared order, because CALL takes its arguments by
        // position. Two parameters give "CALL sp_search(:p0, :p1)".
        for (size_t i = 0; i < decl.rows.size(); ++i) {
            std::string key = "p" + std::to_string(i);
            sql += (i ? ", :" : ":") + key;
            vksql::Value v;
            const std::string name = lower_name(decl.rows[i][0].str());
            for (const auto& [n, val] : values)
                if (n == name) v = val;
            bound.emplace_back(key, std::move(v));
        }
        sql += ")";
        vksql::Result r = Cnt->execute(sql, bound);
        Fqry->Assign(r, SList ? *SList : std::vector<std::u16string>{});
        return Fqry.get();
    } catch (const std::exception&) {
        // The cause is not passed on; the caller sees only the general text and the Verify mark on
        // the search.
        s.Verify = true;
        ErrorStr = TranslateShared(u"Es hat einen Fehler bei der Suche gegeben");
        return nullptr;
    }
}

}  // namespace kvq
