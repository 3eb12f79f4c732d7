/*
 * Supplies the parts of a watch on search results: the calendar week of a day, the list of
 * registered ids parsed from text, and the comparison of those ids with the rows the database
 * returns. The database port opens a connection for a profile, looks up a user's ids and calls the
 * stored procedure that gives the rows. The port must be connected before a query, since the
 * queries use the connection without a test.
 */
#include "seekdesk/watch.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "kvq/common_db.h"
#include "kvq/text.h"

namespace seekdesk {

CalendarWeek WeekOf(kvq::TDateTime day) {
    using namespace std::chrono;
    const int whole = int(std::floor(day));
    // Day numbers count from 30 December 1899, so 45292 is 1 January 2024.
    const sys_days date = sys_days(1899y / December / 30) + days(whole);
    const int dow = int(weekday(date).iso_encoding());  // Monday 1 .. Sunday 7
    // the week belongs to the year of its Thursday
    const sys_days thursday = date + days(4 - dow);
    const year_month_day t(thursday);
    const sys_days jan1 = sys_days(t.year() / January / 1);
    CalendarWeek w;
    // Whole weeks from 1 January to the Thursday, plus one. Sunday 1 January 2023 has its Thursday
    // on 29 December 2022, 362 days after that year's start, so 362 / 7 + 1 = 52.
    w.week = uint16_t((thursday - jan1).count() / 7 + 1);
    // Counted from day rather than whole, so a time of day in the input carries over into both
    // limits.
    w.firstDay = day - (dow - 1);
    w.lastDay = w.firstDay + 6;
    return w;
}

void ParseTimidList(std::u16string_view text, std::vector<int32_t>& ids) {
    std::vector<std::u16string_view> pieces;
    size_t start = 0;
    // Runs one step past the last character to close the final piece. Semicolons, spaces and
    // control characters all separate, and empty pieces are dropped: "12; 7" gives 12 and 7.
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == u';' || text[i] <= u' ') {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    // The old content is gone before parsing starts. If a piece is not a number, the exception
    // leaves ids at full length, with zeros from that piece on.
    ids.assign(pieces.size(), 0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto v = kvq::IniFile::ParseInteger(pieces[i]);
        if (!v)
            throw std::invalid_argument("'" + kvq::Utf16ToUtf8(pieces[i]) +
                                        "' is not a valid integer value");
        ids[i] = *v;
    }
}

ResubCompare CompareResubs(const std::vector<int64_t>& rows, const std::vector<int32_t>& registered,
                           int32_t newResub) {
    ResubCompare c;
    const size_t n = rows.size(), t = registered.size();
    // No rows against a non-empty registered list counts as empty, so by itself it reports no
    // change.
    if (n == 0 && t != 0) {
        c.empty = true;
    } else if (n != t) {
        c.empty = false;
    } else {
        c.empty = true;
        for (int64_t timid : rows) {
            c.found = false;
            for (int32_t id : registered) {
                c.empty = false;
                if (id == timid) {
                    c.found = true;
                    break;
                }
            }
            // found tells only about the last row, so diff has to remember earlier misses. Rows 5
            // and 7 against registered 7 and 9 end with found true, but 5 has added one to diff,
            // which reports the change. With equal counts and no id twice, checking this one
            // direction is enough.
            if (!c.found) ++c.diff;
        }
    }
    // A newResub other than 0 reports a change whatever the lists say.
    c.change = ((!c.found || c.diff != 0) && !c.empty) || newResub != 0;
    return c;
}

namespace {

class ProfileDatabasePort : public DatabasePort {
public:
    explicit ProfileDatabasePort(std::string home) : home_(std::move(home)) {}

    void Connect(const kvq::IniFile& profile, kvq::ProfileAccount account) override {
        Disconnect();
        auto db = std::make_unique<kvq::ProfileDatabase>(profile, home_, account);
        db->Open();
        // Stored only after Open has succeeded. If it throws, the old connection is already closed
        // and the port stays disconnected.
        db_ = std::move(db);
    }
    void Disconnect() override {
        // The shared pointer is cleared only if it points to this connection, and before the
        // reset, which would otherwise leave it pointing to a destroyed object.
        if (kvq::SharedConnection() && db_ && db_->Connected() &&
            kvq::SharedConnection() == &db_->Connection())
            kvq::SharedConnection() = nullptr;
        db_.reset();
    }
    bool Connected() override { return db_ && db_->Connected(); }

    std::vector<int64_t> UserIds(const std::u16string& name, std::string& sql) override {
        kvq::TkvqQuery q(&db_->Connection());
        q.SQL = "SELECT userid, username FROM sys_user WHERE username = :username";
        q.Params.emplace_back("username", kvq::Utf16ToUtf8(name));
        // Handed out before the query runs, so the caller has the statement even when Open throws.
        sql = q.SQL;
        try {
            q.Open();
        } catch (const std::exception& e) {
            // the statement and the database's own message, for the log
            throw std::runtime_error(sql + ": " + e.what());
        }
        std::vector<int64_t> ids;
        for (size_t i = 0; i < q.Rows.size(); ++i)
            ids.push_back(q.FieldValue(i, u"userid").AsInt64());
        return ids;
    }

    std::optional<std::vector<int64_t>> Resubs(int64_t userId,
                                               const std::u16string& lastDay) override {
        // The watch's own procedure: the account may run it and nothing of
        // the search, and it gives the ids alone.
        const std::string sql = "CALL sp_search_watch(:userid, :day)";
        vksql::Params params;
        params.emplace_back("userid", static_cast<long long>(userId));
        params.emplace_back("day", kvq::Utf16ToUtf8(lastDay));
        vksql::Result r;
        try {
            r = db_->Connection().execute(sql, params);
        } catch (const std::exception& e) {
            // the statement and the database's own message, for the log
            throw std::runtime_error(sql + ": " + e.what());
        }
        // No result set at all is told apart from a result with no rows, which gives an empty
        // list.
        if (!r.returns_rows()) return std::nullopt;
        std::vector<int64_t> ids;
        for (const vksql::Row& row : r.rows) {
            const vksql::Value& v = row.at(0);
            // Integer columns are taken as they are; another kind is parsed from its text, and a
            // value that is not a number becomes 0.
            ids.push_back(v.kind() == vksql::Kind::Int || v.kind() == vksql::Kind::UInt
                              ? v.as_int()
                              : kvq::IniFile::ParseInteger(kvq::Utf8ToUtf16(v.str())).value_or(0));
        }
        return ids;
    }

private:
    std::string home_;
    std::unique_ptr<kvq::ProfileDatabase> db_;
};

}  // namespace

// The port starts without a connection; home is kept for each later Connect.
std::unique_ptr<DatabasePort> MakeProfileDatabasePort(std::string home) {
    return std::make_unique<ProfileDatabasePort>(std::move(home));
}

}  // namespace seekdesk
