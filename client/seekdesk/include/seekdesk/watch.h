// The resubmission watch and the database connection without a window: the
// calendar week of the poll, the registered ids of Viewer.ini, the poll's
// comparison, and the profile database as the form sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvq/datetime.h"
#include "kvq/ini_file.h"
#include "kvq/profile_db.h"

namespace seekdesk {

struct CalendarWeek {
    uint16_t week = 0;            // ISO 8601 week number
    kvq::TDateTime firstDay = 0;  // its Monday, at the time of day given
    kvq::TDateTime lastDay = 0;   // its Sunday
};
CalendarWeek WeekOf(kvq::TDateTime day);

// The ids of "TimidList": split at ";", blanks and control characters
// (empty pieces give no id).  Every piece is read as an integer; the first
// that is none ends the reading with std::invalid_argument, the ids before
// it already in `ids` (which keeps one place per piece).
void ParseTimidList(std::u16string_view text, std::vector<int32_t>& ids);

// The poll's comparison of the result's ids with the registered ones.
struct ResubCompare {
    bool found = false;  // the last row's id is registered
    bool empty = false;
    int32_t diff = 0;     // rows whose id is not registered
    bool change = false;  // alert
};
ResubCompare CompareResubs(const std::vector<int64_t>& rows, const std::vector<int32_t>& registered,
                           int32_t newResub);

// The profile database as the form uses it.  One attempt at a time (the
// form serialises them); the poll runs on the main thread.
struct DatabasePort {
    virtual ~DatabasePort() = default;
    // Opens the database of the profile file with that account (closing an
    // open one first); throws a std::exception with the error's text.
    virtual void Connect(const kvq::IniFile& profile, kvq::ProfileAccount account) = 0;
    virtual void Disconnect() = 0;
    virtual bool Connected() = 0;
    // The "userid" of every row of the user table with this user name (a
    // bound value), in row order; `sql` gets the statement's text.
    virtual std::vector<int64_t> UserIds(const std::u16string& name, std::string& sql) = 0;
    // The ids ("timid") of the user's open resubmissions up to `lastDay`
    // ("yyyy-mm-dd"), his own and those of the users he stands in for
    // today, in the order the database gives them; nullopt when the call
    // gives no result.  Throws a std::exception naming the statement and
    // the database's message when the call fails (not permitted, say).
    virtual std::optional<std::vector<int64_t>> Resubs(int64_t userId,
                                                       const std::u16string& lastDay) = 0;
};

// The port over the project's SQL layer: TLS with the server's certificate
// checked, the certificate authority looked for below `home` (SeekDesk's
// folder).
std::unique_ptr<DatabasePort> MakeProfileDatabasePort(std::string home);

}  // namespace seekdesk
