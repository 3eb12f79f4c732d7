// The import program's run: its folder, exit code and console, the path
// map, the profile's database connection and the connection to the archive
// server, and the steps that open and use them.  One run, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kvq/dataintake/job.h"
#include "kvq/dataintake/pathmap.h"
#include "kvq/profile_db.h"
#include "kvq/socket_connection.h"

namespace kvq::intake {

// An error that ends the run with exit code 255 (its text follows
// "Fehler: Folgender Fehler ist aufgetreten: ").
class IntakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Exit codes of refused jobs (the others are set where they arise; the
// README lists all of them).
inline constexpr int kExitNoArchive = 7;    // the job's archive does not exist; nothing written
inline constexpr int kExitNoDocument = 14;  // an update names no stored document; nothing written
inline constexpr int kExitNoDeletionDate =
    15;  // stored, but the server was not asked for the deletion date
inline constexpr int kExitValueRefused = 16;  // stored, but the database refused an index value

class Intake {
public:
    // `programDir`: the folder of the profile files and pathmap.ini.
    explicit Intake(std::string programDir);
    ~Intake();

    std::string ProgramDir;     // without a trailing "/"
    int ExitCode = 0;           // the last one set wins
    bool ValueRefused = false;  // an index value the database did not store
    PathMap Paths;
    // Every console line (WriteConsoleText unless a test replaces it).
    std::function<void(std::u16string_view)> Console;
    void Line(std::u16string_view text) { Console(text); }

    std::unique_ptr<ProfileDatabase> Database;
    std::unique_ptr<TBaseSocketConnection> ServerConnection;
    std::u16string ArchiveRs, ArchiveNrs;
    int32_t ServerReadTimeoutMs = 10000;  // tests shorten it

    // The open database connection; IntakeError without one.
    vksql::Connection& Con();
};

// The folder of the running program (of /proc/self/exe).
std::string ProgramFolder();
// The program's version: four numbers joined by ".".
std::u16string GetProgramVersion();
// The locale id of the process as decimal text (1033 when unknown).
std::u16string ProcessLanguageId();

// Reads the profile named by the job, opens its database and prepares the
// server connection.  False after its line and exit code 2 or 4.
bool ConnectArchiveDatabase(Intake& intake, ImportJob& job);
// Asks the archive server to compute and store the document's deletion
// date; writes a line when that fails.  When the server could not be asked
// (no connection, no answer, a refusal of the request) an exit code of 0
// becomes kExitNoDeletionDate.
void CalculateExpiredDate(Intake& intake, ImportJob& job);

// Splits DocID into Arcid and Gdocid (IntakeError for a part that is not a
// whole number) and reads the document's state columns.
void Get_OldStatus(Intake& intake, ImportJob& job);
// The version-control row; true also when the database has no such table.
bool InsertSVN(Intake& intake, ImportJob& job);

// Whether the file opens for reading while no other process has it open.
bool IsFileFree(const std::string& path);
// The first `count` characters.
std::u16string LeftChars(std::u16string_view text, uint16_t count);
// Items between separators (empty ones kept; a last empty one dropped),
// with `trim` without blanks and control characters around them.
std::vector<std::u16string> SplitText(std::u16string_view text, char16_t separator, bool trim);
// A whole number as the job and the database write it: blanks before it, a
// sign, decimal digits or "$"/"0x" and hexadecimal digits; decimal values
// up to 2^64-1 keep their 64 bits.  False for any other text.
bool ParseInt64(std::u16string_view text, int64_t& value);

}  // namespace kvq::intake
