/*
 * Runs SQL statements and turns their results into rows of variants that are looked up by column
 * name, and uses this to find who a user stands in for. TkvqQuery::Open executes the statement and
 * hands the result to TkvqDataSet::Assign, which converts it value by value. The conversions
 * between database and program types do not depend on the user's locale. Queries from NewQuery use
 * the one shared connection, which has to be set before they are opened. The deputy search issues
 * such a query for each user its walk reaches.
 */
#include "kvq/common_db.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

#include "kvq/text.h"
#include "vk/treewalk.h"

namespace kvq {

namespace {

// Decimal separator "." whatever the user's settings: database texts.
const FormatSettings& plain_numbers() {
    static const FormatSettings fs;
    return fs;
}

// Microseconds are cut to whole milliseconds, not rounded: 123999 becomes 123.
TDateTime sql_to_datetime(const vksql::DateTime& t) {
    DateTimeParts p;
    p.Year = t.year;
    p.Month = t.month;
    p.Day = t.day;
    p.Hour = t.hour;
    p.Minute = t.minute;
    p.Second = t.second;
    p.MilliSecond = static_cast<int>(t.microsecond / 1000);
    TDateTime out = kEmptyDate;
    // A zero date of the database is no date: the empty date.
    if (!TryEncodeDateTime(p, out)) return kEmptyDate;
    return out;
}

std::u16string two(int v) { return IntToStr(v, 2); }

}  // namespace

// Compares without regard to case and returns the first match, so a repeated column name always
// leads to its leftmost column. The result is -1 if there is none.
int TkvqDataSet::FieldIndex(std::u16string_view name) const {
    for (size_t i = 0; i < FieldNames.size(); ++i)
        if (SameText(FieldNames[i], name)) return static_cast<int>(i);
    return -1;
}

// Throws std::out_of_range for an unknown name and, through at(), for a row past the end. The
// reference points into Rows and is invalid after the next Assign or Close.
const Variant& TkvqDataSet::FieldValue(size_t row, std::u16string_view name) const {
    int i = FieldIndex(name);
    if (i < 0) throw std::out_of_range("Feld '" + Utf16ToUtf8(name) + "' nicht gefunden");
    return Rows.at(row).at(static_cast<size_t>(i));
}

// Columns named in asText are delivered as text, cut to textLength UTF-16 units; a null stays null
// there and does not become an empty text. Columns that are not named get the variant type
// matching their database type.
void TkvqDataSet::Assign(const vksql::Result& r, const std::vector<std::u16string>& asText,
                         size_t textLength) {
    FieldNames.clear();
    Rows.clear();
    std::vector<bool> text(r.columns.size(), false);
    for (size_t i = 0; i < r.columns.size(); ++i) {
        FieldNames.push_back(Utf8ToUtf16(r.columns[i].name));
        for (const auto& n : asText)
            if (SameText(n, FieldNames.back())) text[i] = true;
    }
    Rows.reserve(r.rows.size());
    for (const auto& row : r.rows) {
        std::vector<Variant> out;
        out.reserve(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
            if (text[i] && !row[i].is_null()) {
                std::u16string s = SqlValueText(row[i]);
                if (s.size() > textLength) s.resize(textLength);
                out.emplace_back(std::move(s));
            } else {
                out.push_back(SqlValueToVariant(row[i]));
            }
        }
        Rows.push_back(std::move(out));
    }
    Active = true;
}

void TkvqDataSet::Close() {
    Active = false;
    FieldNames.clear();
    Rows.clear();
}

Variant SqlValueToVariant(const vksql::Value& v) {
    switch (v.kind()) {
        case vksql::Kind::Null: return Variant::Null();
        case vksql::Kind::Int: return Variant(static_cast<int64_t>(v.as_int()));
        case vksql::Kind::UInt: return Variant(static_cast<int64_t>(v.as_uint()));
        case vksql::Kind::Float: return Variant(v.as_double());
        case vksql::Kind::Decimal: {
            // The text is parsed with from_chars because it expects "." in every locale. "12.50"
            // gives 12.5, and text that is no number leaves 0.
            double d = 0;
            const std::string& s = v.str();
            std::from_chars(s.data(), s.data() + s.size(), d);
            return Variant(d);
        }
        case vksql::Kind::Date:
        case vksql::Kind::DateTime: return Variant::FromDate(sql_to_datetime(v.dt()));
        // Times of day arrive here too and become text such as "07:08:09".
        default: return Variant(SqlValueText(v));
    }
}

// Null gives an empty text. A date and time reads "2024-03-05 07:08:09"; a Date ends after the
// day, and a Time starts at the hour with "-" in front when negative. Fractions of a second are
// not written.
std::u16string SqlValueText(const vksql::Value& v) {
    switch (v.kind()) {
        case vksql::Kind::Null: return {};
        case vksql::Kind::Int: return IntToStr(v.as_int());
        case vksql::Kind::UInt: return Utf8ToUtf16(std::to_string(v.as_uint()));
        case vksql::Kind::Float: return FloatToStrGeneral(v.as_double(), plain_numbers());
        case vksql::Kind::Date:
        case vksql::Kind::DateTime:
        case vksql::Kind::Time: {
            const auto& t = v.dt();
            std::u16string s;
            if (v.kind() != vksql::Kind::Time)
                s = IntToStr(t.year, 4) + u"-" + two(t.month) + u"-" + two(t.day);
            if (v.kind() == vksql::Kind::Date) return s;
            if (!s.empty()) s += u" ";
            if (t.negative) s += u"-";
            return s + two(t.hour) + u":" + two(t.minute) + u":" + two(t.second);
        }
        default: return Utf8ToUtf16(v.str());
    }
}

// A value that is not finite or cannot be decoded gives a default-made Value instead of an error.
// Milliseconds are not passed on.
vksql::Value DateTimeToSql(TDateTime value) {
    DateTimeParts p;
    if (!std::isfinite(value) || !TryDecodeDateTime(value, p)) return {};
    vksql::DateTime t;
    t.year = p.Year;
    t.month = p.Month;
    t.day = p.Day;
    t.hour = p.Hour;
    t.minute = p.Minute;
    t.second = p.Second;
    return vksql::Value::datetime(t);
}

void TkvqQuery::Open() {
    if (!Connection || Connection->closed())
        throw vksql::Error(vksql::ErrorKind::Interface, 0, "Keine Datenbankverbindung", {}, false);
    // The connection check comes first, so a missing connection leaves the old rows readable. From
    // here on they are gone, and a failing statement leaves the data set inactive.
    Close();
    Assign(Connection->execute(SQL, Params));
}

// Returns a reference to the pointer, so callers set the connection by assigning to the result. It
// is null until then, and nothing here deletes it.
vksql::Connection*& SharedConnection() {
    static vksql::Connection* connection = nullptr;
    return connection;
}

std::unique_ptr<TkvqQuery> NewQuery() { return std::make_unique<TkvqQuery>(SharedConnection()); }

namespace {

// The absences in which a user stands in for others, as rows of the walk:
// row i is the absent user's id.
struct Absences {
    std::unique_ptr<TkvqQuery> q;
    // A failed query leaves q null and counts as no rows, so operator[] is not reached for it.
    size_t size() const { return q ? q->Rows.size() : 0; }
    // An unknown column raises here and passes to the caller.
    std::u16string operator[](size_t i) const {
        return q->FieldValue(i, u"userid_src").ToString(plain_numbers());
    }
};

Absences AbsencesOf(const std::u16string& UserIDText, TDateTime Start, TDateTime End) {
    auto q = NewQuery();
    // Every value is bound; "start" and "end" are quoted as the key word
    // "end" needs.
    q->SQL = "SELECT * FROM sys_holiday WHERE (userid_dst = :uid)";
    int64_t id = 0;
    std::string idText = Utf16ToUtf8(UserIDText);
    auto [ptr, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // Binds a number only if the whole text was consumed: "12" is bound as the integer 12, "12a"
    // as text.
    if (ec == std::errc() && ptr == idText.data() + idText.size())
        q->Params.emplace_back("uid", static_cast<long long>(id));
    else
        q->Params.emplace_back("uid", idText);
    // A NaN Start means no date limits. Otherwise a row fits if it begins no later than End and
    // ends no earlier than either bound. An absence from the 10th to the 20th fits the period 12th
    // to 15th, but not 12th to 25th.
    if (!std::isnan(Start)) {
        q->SQL += " AND ((`start` <= :dEnde) AND (`end` >= :dStart)) AND (`end` >= :dEnde)";
        q->Params.emplace_back("dStart", DateTimeToSql(Start));
        q->Params.emplace_back("dEnde", DateTimeToSql(End));
    }
    try {
        q->Open();
    } catch (const vksql::Error&) {
        return {};  // the list keeps what was found so far
    } catch (const std::runtime_error&) {
        return {};
    }
    return {std::move(q)};
}

}  // namespace

// List is both result and memory of the walk, and it must begin and end with a comma. The commas
// around the search text keep "1" from being found inside "12". An id already listed is not
// followed again, so users who stand in for each other cannot cause an endless walk.
void GetHolidayDeputies(const std::u16string& UserIDText, std::u16string& List, TDateTime Start,
                        TDateTime End) {
    vk::walk_depth_first(
        UserIDText, [&](const std::u16string& uid) { return AbsencesOf(uid, Start, End); },
        [&](const std::u16string& src) -> std::optional<std::u16string> {
            if (List.find(u"," + src + u",") != std::u16string::npos) return std::nullopt;
            List += src + u",";
            return src;
        });
}

// The user's own id goes in first, so it is part of the result and is not visited twice. If 7
// stands in for 12, the list grows from ",7," to ",7,12,", and without the outer commas "7,12" is
// returned.
std::u16string GetHolidayDeputyList(int64_t UserID, TDateTime Start, TDateTime End) {
    std::u16string list = u"," + IntToStr(UserID) + u",";
    GetHolidayDeputies(IntToStr(UserID), list, Start, End);
    return list.substr(1, list.size() - 2);
}

}  // namespace kvq
