// Direct database access of the client programs: a row set read from the
// archive database, the program's shared connection with its query factory,
// and the lookup of the users a user stands in for during their absence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvq/datetime.h"
#include "kvq/variant.h"
#include "vksql/sql.h"

namespace kvq {

// The rows of one statement, fetched in full.  Values arrive as variants:
// whole numbers as Int64, floating and exact numbers as Double, dates and
// date-times as Date, everything else as text; SQL NULL as Null.
class TkvqDataSet {
public:
    std::u16string Name;  // the component name
    bool Active = false;  // open on a result
    std::vector<std::u16string> FieldNames;
    std::vector<std::vector<Variant>> Rows;

    // Position of a column (case-blind), or -1.
    int FieldIndex(std::u16string_view name) const;
    // The value of a column in a row; std::out_of_range for an unknown
    // column or row.
    const Variant& FieldValue(size_t row, std::u16string_view name) const;

    // Replaces the rows by those of `r`; columns named in `asText` come as
    // text of at most `textLength` UTF-16 units.
    void Assign(const vksql::Result& r, const std::vector<std::u16string>& asText = {},
                size_t textLength = 1024);
    void Close();
};

// One value of a row as a variant, and as the text a client shows of it
// (numbers in decimal, dates "yyyy-mm-dd", date-times "yyyy-mm-dd hh:nn:ss").
Variant SqlValueToVariant(const vksql::Value& v);
std::u16string SqlValueText(const vksql::Value& v);
// A client date-time as a database date-time (the time to the second).
vksql::Value DateTimeToSql(TDateTime value);

// A statement on a connection with named parameters (":name", always
// bound); `Open` runs it and fills the row set, raising vksql::Error.
class TkvqQuery : public TkvqDataSet {
public:
    explicit TkvqQuery(vksql::Connection* connection) : Connection(connection) {}
    vksql::Connection* Connection;
    std::string SQL;
    vksql::Params Params;
    void Open();
};

// The program's main connection, set by the program and not owned; empty
// at start.  Used from the thread that set it.
vksql::Connection*& SharedConnection();
// A new query bound to SharedConnection; the caller owns it.
std::unique_ptr<TkvqQuery> NewQuery();

// The users `UserID` stands in for, directly or through a chain of
// deputies, in the period: the ids in decimal joined by ",", starting with
// `UserID` itself, depth first.  A start that is NaN takes every period.
// Database errors end the lookup step quietly; an error while reading a
// found row passes to the caller.
std::u16string GetHolidayDeputyList(int64_t UserID, TDateTime Start, TDateTime End);
// One lookup step: extends `List` (",5,7,") with the deputies of the user
// named by `UserIDText`.
void GetHolidayDeputies(const std::u16string& UserIDText, std::u16string& List, TDateTime Start,
                        TDateTime End);

}  // namespace kvq
