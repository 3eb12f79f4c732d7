// The import program's job record: every value read from one job file
// (INI text in code page 1252, sections and keys without regard to case),
// what the steps derive from them and the results they hand back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvq/ini_file.h"

namespace kvq::intake {

class Intake;

// The texts of the resubmission entries, German for locale 1031, else
// English.
struct TaskTexts {
    std::u16string TxtOneForAll, TxtEachSingly, TxtEditor, TxtReturnToSender, TxtReminderMail,
        TxtNotification, TxtGroup;
    static TaskTexts For(std::u16string_view languageId);
};

struct ImportJob {
    // set at start, before the job file is read
    std::u16string LanguageID;
    TaskTexts Texts;

    // from the job file ("doubled": every "\" written twice)
    std::u16string Version;
    std::u16string Profil;
    std::string ConFile;  // <program folder>/<Profil>.con
    std::u16string Name, Tabelle;
    int32_t Arcid = -1;
    std::u16string DocID;
    std::u16string Titel;                   // 255 characters, then without "'"
    std::u16string Orginal, Kopie, Quelle;  // doubled
    std::u16string FileType;                // extension with its dot, of Quelle else Orginal
    std::u16string Benutzer;
    int32_t userid = -1;
    std::u16string Volltext;  // environment references expanded
    std::u16string Status = u"0";
    std::u16string StatStr;
    std::u16string OCR_QF = u"0";
    std::u16string Schlagworte;
    std::u16string Datum;
    int32_t pages = 0;
    std::u16string SVN_Link, SVN_Version, SVN_Revision, SVN_Datum, SVN_Info;
    std::u16string SHA1;
    std::u16string SapId, contrep, compdatec;
    std::u16string sdocprot = u"rcud";
    std::u16string Termin, Alarm;  // 10 characters
    std::u16string Bearbeiter, Notiz;
    int32_t TimerOptionen = 0;
    int32_t Felder = 0;
    std::vector<std::u16string> ZusFeld, ZusWert;  // entry i-1 of key number i
    int32_t Anzahl = 0;
    std::vector<std::u16string> Referenz;
    std::vector<std::u16string> FulltextLines, KeywordLines;  // "\" doubled

    // results and working fields of the steps
    int64_t Gdocid = -1;
    int32_t WfID = 0;
    bool Updated = false;
    std::vector<int64_t> OldStates, NewStates;
    int64_t OldState0 = 0;
    bool OldState0Bit0 = false;
    // the state writer: a "#" or unprefixed item asks for the dependent
    // fields; NewStates collects every mask an item named (it decides when
    // an unprefixed item replaces a column), StoredStates holds each
    // column's real value after the successful writes, StatesChanged which
    // columns a write reached
    bool StateFieldsDue = false;
    std::vector<int64_t> StoredStates;
    std::vector<bool> StatesChanged;
};

// Longest value the reader keeps (longer ones are cut).
inline constexpr size_t kJobValueLength = 2047;
// Longest stored path (after the doubling).
inline constexpr size_t kJobPathLength = 255;

// Reads the job file into `job` in the reading order.  A version other
// than "36" (exit code 3) or a path longer than 255 characters (exit code
// 11) writes its line, sets the exit code and returns false.
bool ReadImportJob(Intake& intake, const IniFile& file, ImportJob& job);

// The extension of a path including its dot: the text from the last "."
// after the last "\", "/" or drive colon; empty without one.
std::u16string FileExtension(std::u16string_view path);
// Every "\" written twice, and back.
std::u16string DoubleBackslashes(std::u16string_view text);
std::u16string SingleBackslashes(std::u16string_view text);

// The lines of a text file: a byte-order mark selects UTF-8 or UTF-16 (LE,
// BE), otherwise code page 1252; lines end at CR LF, LF or CR.
std::vector<std::u16string> ReadTextLines(const std::string& bytes);

}  // namespace kvq::intake
