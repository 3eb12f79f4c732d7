/*
 * Reads a job file in INI form into an ImportJob and provides the text helpers for it.
 * ReadImportJob first refuses multi-line entries and foreign versions, then reads the sections,
 * then loads the full-text and keyword files named in them, and finally applies the length limits.
 * Each refusal sets the exit code, logs a line and returns false. Paths and file lines are kept
 * with doubled backslashes, which SingleBackslashes undoes when they are stored.
 */
#include "kvq/dataintake/job.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "kvq/common_methods.h"
#include "kvq/dataintake/intake.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

// 1031 is the Windows language id for German; any other id gets English. The texts are matched to
// the members by position, so both lists must keep the same order.
TaskTexts TaskTexts::For(std::u16string_view languageId) {
    if (languageId == u"1031")
        return {u"Einer für Alle",
                u"Jeder einzeln",
                u" Bearbeiter: ",
                u"nach Erledigung zurück",
                u"Erinnerungsmail senden",
                u"Benachrichtigung versenden",
                u" Gruppe: "};
    return {u"One for all",         u"Every single one",       u" Editor: ", u"return to sender",
            u"send email reminder", u"notification via email", u" Group: "};
}

// The result includes the dot: "x.tar.gz" gives ".gz". A dot before the last separator belongs to
// a folder, so "C:\a.b\file" gives an empty text.
std::u16string FileExtension(std::u16string_view path) {
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos) return {};
    const size_t sep = path.find_last_of(u"\\/:");
    if (sep != std::u16string_view::npos && sep > dot) return {};
    return std::u16string(path.substr(dot));
}

std::u16string DoubleBackslashes(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out += c;
        if (c == u'\\') out += c;
    }
    return out;
}

// Reverses DoubleBackslashes by merging pairs from the left: four become two, three become two, a
// single one stays. Use it only on doubled text, because a plain path starting with two
// backslashes would lose one.
std::u16string SingleBackslashes(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'\\') ++i;
    }
    return out;
}

// The byte order mark selects UTF-8 or UTF-16 in either byte order; without one the bytes are read
// as ANSI.
std::vector<std::u16string> ReadTextLines(const std::string& bytes) {
    std::u16string text;
    // compare limits itself to the bytes present, so an empty or very short file simply does not
    // match.
    auto starts = [&](std::string_view bom) { return bytes.compare(0, bom.size(), bom) == 0; };
    if (starts("\xEF\xBB\xBF")) {
        text = Utf8ToUtf16(std::string_view(bytes).substr(3));
    } else if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        const bool le = bytes[0] == '\xFF';
        // Starts behind the two mark bytes and takes whole pairs only; an odd last byte is
        // dropped. In little-endian order 41 00 gives "A".
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const auto a = static_cast<unsigned char>(bytes[i]);
            const auto b = static_cast<unsigned char>(bytes[i + 1]);
            text += static_cast<char16_t>(le ? a | (b << 8) : (a << 8) | b);
        }
    } else {
        text = AnsiToUtf16(bytes);
    }
    std::vector<std::u16string> lines;
    size_t from = 0;
    // CR LF, a lone CR and a lone LF each end one line. Empty lines in between are kept, but a
    // break at the very end adds no further line.
    while (from < text.size()) {
        size_t end = text.find_first_of(u"\r\n", from);
        if (end == std::u16string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from =
            end + (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n' ? 2 : 1);
    }
    return lines;
}

namespace {

// A value as the job reader keeps it: trimmed, one pair of quotes removed
// (by the INI reader), cut to its first 2047 characters.
std::u16string read(const IniFile& f, std::u16string_view section, std::u16string_view key,
                    std::u16string_view def = u"") {
    std::u16string v = f.ReadString(section, key, def);
    if (v.size() > kJobValueLength) v.resize(kJobValueLength);
    return v;
}

int32_t read_int(const IniFile& f, std::u16string_view section, std::u16string_view key,
                 int32_t def) {
    // A missing or unreadable number gives the default, not an error.
    auto v = IniFile::ParseInteger(read(f, section, key));
    return v ? *v : def;
}

// The highest number n <= count for which one of the keys prefix+n exists:
// entries above it would be empty, whatever the count says.
int32_t highest_key(const IniFile& f, std::u16string_view section,
                    std::initializer_list<std::u16string_view> prefixes, int32_t count) {
    // Keeps a huge count from sizing the lists: a count of 1000000 with keys up to ZusFeld3 gives
    // 3, while a count of 2 with keys up to 5 gives 2.
    int32_t top = 0;
    if (count <= 0) return 0;
    for (const std::u16string& key : f.Keys(section)) {
        for (std::u16string_view prefix : prefixes) {
            // A key equal to the prefix has no number; skipping it also makes digits[0] below
            // valid.
            if (key.size() <= prefix.size() ||
                !SameText(std::u16string_view(key).substr(0, prefix.size()), prefix))
                continue;
            const std::u16string_view digits = std::u16string_view(key).substr(prefix.size());
            // The reader builds its keys with plain numbers, so it would never ask for
            // "ZusFeld01". The limit of ten digits keeps stoll within 64 bits.
            if (digits[0] == u'0' ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char16_t c) { return c >= u'0' && c <= u'9'; }) ||
                digits.size() > 10)
                continue;
            const int64_t n = std::stoll(Utf16ToUtf8(digits));
            // count is a 32-bit number, so an n that is not above it fits the cast.
            if (n <= count && n > top) top = static_cast<int32_t>(n);
        }
    }
    return top;
}

// The lines of a full-text or keyword file, when it is a file that no
// other program holds open; else none.
std::vector<std::u16string> file_lines(Intake& intake, std::u16string_view name) {
    const std::string path = intake.Paths.Resolve(name);
    struct stat st;
    // An unresolved name, a missing file, a directory or a file in use gives no lines and no
    // message.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !IsFileFree(path))
        return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::u16string> lines = ReadTextLines(ss.str());
    // Puts the lines into the same doubled form as the paths; stored_fulltext and stored_tag
    // expect it.
    for (auto& l : lines) l = DoubleBackslashes(l);
    return lines;
}

// The first entry that the server's job writers would not have written: a
// value with a line break (a reader that splits lines at CR sees further
// keys in it) or with a leading triple quote (the start of a multi-line
// value, whose following lines this reader would take as keys).  "" when
// there is none, else "[section] key".
std::u16string multi_line_entry(const IniFile& f) {
    for (const IniFile::Entry& e : f.Entries()) {
        const std::u16string_view t = e.text;
        if (t.find_first_of(u"\r\n") != std::u16string_view::npos || t.substr(0, 3) == u"'''" ||
            t.substr(0, 3) == u"\"\"\"")
            return u"[" + e.section + u"] " + e.key;
    }
    return {};
}

}  // namespace

bool ReadImportJob(Intake& intake, const IniFile& f, ImportJob& job) {
    // Checked before any value is read, so a refused file leaves the job untouched.
    const std::u16string unsafe = multi_line_entry(f);
    if (!unsafe.empty()) {
        intake.ExitCode = 255;
        intake.Line(
            u"Fehler: Folgender Fehler ist aufgetreten: mehrzeiliger Wert in der Jobdatei: " +
            unsafe);
        return false;
    }
    job.Version = read(f, u"Version", u"Version");
    if (job.Version != u"36") {
        intake.ExitCode = 3;
        intake.Line(
            u"Fehler: Falsche Version der JOB Datei! Benötigt werden Jobdateien der Version 36");
        return false;
    }
    job.Profil = read(f, u"Archiv", u"Profil");
    job.ConFile = intake.ProgramDir + "/" + Utf16ToUtf8(job.Profil) + ".con";
    job.Name = read(f, u"Archiv", u"Name");
    job.Tabelle = read(f, u"Archiv", u"Tabelle");
    // With -1 find_archive looks the archive up by Tabelle.
    job.Arcid = read_int(f, u"Archiv", u"Arcid", -1);
    job.DocID = read(f, u"Document", u"DocID");
    job.Titel = read(f, u"Document", u"Titel");
    job.Orginal = DoubleBackslashes(read(f, u"Document", u"Orginal"));
    job.Kopie = DoubleBackslashes(read(f, u"Document", u"Kopie"));
    job.Quelle = f.ValueExists(u"Document", u"Quelle")
                     ? DoubleBackslashes(read(f, u"Document", u"Quelle"))
                     : std::u16string();
    // The source wins over the original, the same choice linked_file makes.
    job.FileType = FileExtension(job.Quelle.empty() ? job.Orginal : job.Quelle);
    job.Benutzer = read(f, u"Document", u"Benutzer");
    job.userid =
        f.ValueExists(u"Document", u"userid") ? read_int(f, u"Document", u"userid", -1) : -1;
    job.Volltext = ExpandEnvVars(read(f, u"Document", u"Volltext"));
    // A missing key counts as status "0", so complete_document still writes a status for it.
    job.Status = read(f, u"Document", u"Status", u"0");
    job.StatStr = read(f, u"Document", u"StatStr");
    job.OCR_QF = read(f, u"Document", u"OCR_QF", u"0");
    job.Schlagworte = read(f, u"Document", u"Schlagworte");
    job.Datum = read(f, u"Document", u"Datum");
    job.pages = read_int(f, u"Document", u"pages", 0);
    job.SVN_Link = read(f, u"SVN", u"SVN_Link");
    job.SVN_Version = read(f, u"SVN", u"SVN_Version");
    job.SVN_Revision = read(f, u"SVN", u"SVN_Revision");
    job.SVN_Datum = read(f, u"SVN", u"SVN_Datum");
    job.SVN_Info = read(f, u"SVN", u"SVN_Info");
    job.SHA1 = read(f, u"Hash", u"SHA1");
    job.SapId = read(f, u"SAP", u"docid");
    if (job.SapId.empty()) job.SapId = read(f, u"SAP", u"sapid");
    job.contrep = read(f, u"SAP", u"contrep");
    job.compdatec = read(f, u"SAP", u"compdatec");
    job.sdocprot = read(f, u"SAP", u"sdocprot", u"rcud");
    // Ten characters keep the date and drop a time behind it.
    job.Termin = LeftChars(read(f, u"Tasks", u"Termin"), 10);
    job.Alarm = LeftChars(read(f, u"Tasks", u"Alarm"), 10);
    job.Bearbeiter = read(f, u"Tasks", u"Bearbeiter");
    job.Notiz = read(f, u"Tasks", u"Notiz");
    job.TimerOptionen = read_int(f, u"Tasks", u"TimerOptionen", 0);

    job.Felder = read_int(f, u"Zusatzfelder", u"Felder", 0);
    // Felder keeps the number the file states, while the lists get only as many entries as there
    // are keys.
    const int32_t fields = highest_key(f, u"Zusatzfelder", {u"ZusFeld", u"ZusWert"}, job.Felder);
    // Both lists get the same length, because a field and its value are paired by index. Keys
    // count from 1, the lists from 0; a missing partner is read as an empty text.
    job.ZusFeld.assign(fields, {});
    job.ZusWert.assign(fields, {});
    for (int32_t i = 1; i <= fields; ++i) {
        job.ZusFeld[i - 1] = read(f, u"Zusatzfelder", u"ZusFeld" + IntToStr(i));
        job.ZusWert[i - 1] = read(f, u"Zusatzfelder", u"ZusWert" + IntToStr(i));
    }
    job.Anzahl = read_int(f, u"Referenz", u"Anzahl", 0);
    const int32_t refs = highest_key(f, u"Referenz", {u"Referenz"}, job.Anzahl);
    job.Referenz.assign(refs, {});
    for (int32_t i = 1; i <= refs; ++i)
        job.Referenz[i - 1] = read(f, u"Referenz", u"Referenz" + IntToStr(i));

    if (!job.Volltext.empty()) job.FulltextLines = file_lines(intake, job.Volltext);
    if (!job.Schlagworte.empty()) job.KeywordLines = file_lines(intake, job.Schlagworte);

    // The cut comes before the apostrophes are removed, so 300 characters with two apostrophes
    // among the first 255 leave 253.
    if (job.Titel.size() > 255) job.Titel.resize(255);
    job.Titel.erase(std::remove(job.Titel.begin(), job.Titel.end(), u'\''), job.Titel.end());
    for (auto& r : job.Referenz) {
        // The same cleaning and limit as in the general branch of PrepareInsertValue, so a
        // reference and a field value can match as links.
        r = detail::trimmed(SanitizeIdentifier(r)).substr(0, 255);
    }
    // The length is measured with doubled backslashes: "C:\a\b" has 6 characters but counts as 8.
    // The job is already filled here, so a caller has to heed the false result.
    if (job.Orginal.size() > kJobPathLength || job.Kopie.size() > kJobPathLength ||
        job.Quelle.size() > kJobPathLength) {
        intake.ExitCode = 11;
        intake.Line(u"Fehler: Pfadlänge überschritten (255)");
        return false;
    }
    return true;
}

}  // namespace kvq::intake
