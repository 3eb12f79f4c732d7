// Job files read into the job record: inline job files against the fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kvq/dataintake/intake.h"
#include "kvq/text.h"

using namespace kvq;
using namespace kvq::intake;
namespace fs = std::filesystem;

namespace {

// Gives each test a new folder and an Intake that works in it, with the console lines caught in
// lines_. read() may be called many times in one test, as it clears what the call before left
// behind.
class JobFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvq-intake-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        intake_ = std::make_unique<Intake>(dir_);
        // Lines are stored as UTF-8 so that the tests can compare them with plain literals,
        // umlauts included.
        intake_->Console = [this](std::u16string_view t) { lines_.push_back(Utf16ToUtf8(t)); };
    }
    void TearDown() override {
        // The Intake goes first, so that it no longer exists when its folder is deleted.
        intake_.reset();
        // With an error_code remove_all reports a failure instead of throwing, and the test then
        // names the folder left behind.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        EXPECT_FALSE(ec) << dir_ << ": " << ec.message();
    }
    // Reads a job of "[Version]\nVersion=36\n" and `rest` (code page 1252).
    bool read(const std::string& rest, bool withVersion = true) {
        // Job, lines and exit code all start anew; otherwise a refused job's exit code or an
        // earlier job's fields would show up in the next case.
        job_ = ImportJob{};
        lines_.clear();
        intake_->ExitCode = 0;
        // Tests that bring their own [Version] section, or want none, pass withVersion = false.
        const std::string text = (withVersion ? "[Version]\r\nVersion=36\r\n" : "") + rest;
        return ReadImportJob(*intake_, IniFile::FromText(text, IniFile::Encoding::Ansi), job_);
    }
    void write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps line ends and zero bytes as given. The temporary stream closes at the
        // end of the statement, so the file is complete before anything reads it.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    std::string dir_;
    std::unique_ptr<Intake> intake_;
    ImportJob job_;
    std::vector<std::string> lines_;
};

std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }
// Overload for lists, so that a whole field list can be compared in one expectation.
std::vector<std::string> u8(const std::vector<std::u16string>& v) {
    std::vector<std::string> r;
    for (const auto& s : v) r.push_back(u8(s));
    return r;
}

}  // namespace

TEST_F(JobFile, KeysValuesAndConversions) {
    // Each case is one job text and the check of the record read from it; the loop at the end also
    // expects exit code 0 and no console line for every one.
    struct Case {
        const char* name;
        std::string job;
        std::function<void(const ImportJob&)> check;
    };
    const std::string longValue(3000, 'x');
    // The order of the steps counts in the title case with 9 a, a quote and 290 b, 300 characters
    // in all. Cut to 255 first, it loses the quote afterwards and ends at 254; removing the quote
    // first would leave 255.
    const std::vector<Case> cases = {
        {"key spelling of the server's writer", "[DOCUMENT]\r\nDOCID=12.345\r\nPages=3\r\n",
         [](const ImportJob& j) {
             // Section and key are found although their case differs from the other jobs here. The
             // number stays text, so its dot survives.
             EXPECT_EQ(u8(j.DocID), "12.345");
             EXPECT_EQ(j.pages, 3);
         }},
        {"quotes and blanks", "[Document]\r\nTitel=\"  in quotes \"\r\nBenutzer= 'anna' \r\nDatum=  1.2.2024\r\n",
         [](const ImportJob& j) {
             // Blanks around the value go first, then one enclosing pair of quotes. Blanks inside
             // the quotes belong to the value and stay.
             EXPECT_EQ(u8(j.Titel), "  in quotes ");
             EXPECT_EQ(u8(j.Benutzer), "anna");
             EXPECT_EQ(u8(j.Datum), "1.2.2024");
         }},
        {"title quotes removed", "[Document]\r\nTitel=it's a 'test'\r\n",
         [](const ImportJob& j) { EXPECT_EQ(u8(j.Titel), "its a test"); }},
        {"title cut before the quotes go", "[Document]\r\nTitel=" + std::string(9, 'a') + "'" + std::string(290, 'b') + "\r\n",
         [](const ImportJob& j) { EXPECT_EQ(j.Titel.size(), 254u); }},
        {"values cut at 2047", "[Document]\r\nStatStr=" + longValue + "\r\n",
         [](const ImportJob& j) { EXPECT_EQ(j.StatStr.size(), 2047u); }},
        {"code page 1252", "[Document]\r\nTitel=M\xFC" "ller \x80\r\n",
         [](const ImportJob& j) { EXPECT_EQ(u8(j.Titel), "Müller €"); }},
        {"paths doubled, file type of the source", "[Document]\r\nOrginal=C:\\a\\b.tif\r\nQuelle=C:\\in\\scan\r\n",
         [](const ImportJob& j) {
             // The literals are escaped: the job holds C:\a\b.tif and the record C:\\a\\b.tif,
             // each backslash twice.
             EXPECT_EQ(u8(j.Orginal), "C:\\\\a\\\\b.tif");
             EXPECT_EQ(u8(j.Quelle), "C:\\\\in\\\\scan");
             // A source is given, so the type comes from its name alone. C:\in\scan has no
             // extension, and the .tif of the original is not used instead.
             EXPECT_EQ(u8(j.FileType), "");
         }},
        {"file type of the original", "[Document]\r\nOrginal=\\\\srv\\x.y\\doc.PDF\r\n",
         [](const ImportJob& j) { EXPECT_EQ(u8(j.FileType), ".PDF"); }},
        {"no extension after a folder dot", "[Document]\r\nOrginal=\\\\srv\\x.y\\doc\r\n",
         [](const ImportJob& j) { EXPECT_EQ(u8(j.FileType), ""); }},
        {"defaults", "",
         [](const ImportJob& j) {
             // -1 stands for "not given" in the number fields, so a test for a missing archive or
             // user must not compare with 0.
             EXPECT_EQ(j.Arcid, -1);
             EXPECT_EQ(j.userid, -1);
             EXPECT_EQ(u8(j.Status), "0");
             EXPECT_EQ(u8(j.OCR_QF), "0");
             EXPECT_EQ(u8(j.sdocprot), "rcud");
             EXPECT_EQ(j.Gdocid, -1);
             EXPECT_TRUE(j.ZusFeld.empty());
         }},
        {"numbers", "[Document]\r\nuserid=abc\r\npages=$10\r\n[Archiv]\r\nArcid=0x0C\r\n[Tasks]\r\nTimerOptionen=-6\r\n",
         [](const ImportJob& j) {
             // Text that is no number falls back to the default -1.
             EXPECT_EQ(j.userid, -1);
             // A leading $ marks a hexadecimal number, as 0x does below: $10 is 16 and 0x0C is 12.
             EXPECT_EQ(j.pages, 16);
             EXPECT_EQ(j.Arcid, 12);
             EXPECT_EQ(j.TimerOptionen, -6);
         }},
        {"dates cut to 10", "[Tasks]\r\nTermin=2024-05-17 08:00\r\nAlarm=2024-05-16\r\n",
         [](const ImportJob& j) {
             // The first ten characters are the date; the time after them is dropped.
             EXPECT_EQ(u8(j.Termin), "2024-05-17");
             EXPECT_EQ(u8(j.Alarm), "2024-05-16");
         }},
        {"SAP fallbacks", "[SAP]\r\ndocid=\r\nsapid=A1\r\n",
         [](const ImportJob& j) {
             // An empty docid counts as missing, so sapid fills in, and the missing sdocprot takes
             // its default.
             EXPECT_EQ(u8(j.SapId), "A1");
             EXPECT_EQ(u8(j.sdocprot), "rcud");
         }},
        {"SAP docid first", "[SAP]\r\ndocid=D9\r\nsapid=A1\r\nsdocprot=r\r\n",
         [](const ImportJob& j) {
             // With both keys filled, docid wins over sapid.
             EXPECT_EQ(u8(j.SapId), "D9");
             EXPECT_EQ(u8(j.sdocprot), "r");
         }},
        {"field gap", "[Zusatzfelder]\r\nFelder=2\r\nZusFeld1=a\r\nZusWert1=1\r\n",
         [](const ImportJob& j) {
             // entry 2 would be empty: reading stops after the last key there is
             EXPECT_EQ(u8(j.ZusFeld), (std::vector<std::string>{"a"}));
             // Felder promises two entries, but the lists end with the highest number that has a
             // key, here 1.
             EXPECT_EQ(u8(j.ZusWert), (std::vector<std::string>{"1"}));
         }},
        {"field numbering kept", "[Zusatzfelder]\r\nFelder=2147483647\r\nZusFeld1=a\r\nZUSWERT3=c\r\nZusFeld04=x\r\n",
         [](const ImportJob& j) {
             // The lists reach up to the highest numbered key, 3, and not to the count, so a huge
             // Felder does not make huge lists. Entry 2 stays as an empty gap to keep the
             // numbering, and ZusFeld04 with its leading zero is not taken as entry 4.
             EXPECT_EQ(u8(j.ZusFeld), (std::vector<std::string>{"a", "", ""}));
             // Both lists have the same length, so one index finds a field and its value. Field 1
             // without a value and value 3 without a field are each matched by an empty string.
             EXPECT_EQ(u8(j.ZusWert), (std::vector<std::string>{"", "", "c"}));
         }},
        {"count below the keys", "[Zusatzfelder]\r\nFelder=1\r\nZusFeld1=a\r\nZusFeld2=b\r\n",
         [](const ImportJob& j) { EXPECT_EQ(u8(j.ZusFeld), (std::vector<std::string>{"a"})); }},
        {"no count", "[Zusatzfelder]\r\nFelder=x\r\nZusFeld1=a\r\n[Referenz]\r\nAnzahl=-1\r\nReferenz1=r\r\n",
         [](const ImportJob& j) {
             // A count that is no number and a negative one both mean no entries, even with a
             // first key present.
             EXPECT_TRUE(j.ZusFeld.empty());
             EXPECT_TRUE(j.Referenz.empty());
         }},
        {"references cleaned", "[Referenz]\r\nAnzahl=3\r\nReferenz1= a'b*c; \r\nReferenz3=" + std::string(300, 'r') + "\r\n",
         [](const ImportJob& j) {
             // ASSERT stops the check before the indexing below could run past a shorter list. It
             // returns from the lambda only, which must return void for that.
             ASSERT_EQ(j.Referenz.size(), 3u);
             // The quote, the star, the semicolon and the outer blanks are removed.
             EXPECT_EQ(u8(j.Referenz[0]), "abc");
             // Referenz2 has no key, but a later one has, so its place is kept empty.
             EXPECT_EQ(u8(j.Referenz[1]), "");
             // 300 characters are cut to 255.
             EXPECT_EQ(j.Referenz[2].size(), 255u);
         }},
    };
    for (const auto& c : cases) {
        // Adds the case's name to any failure below, also to those inside its check function.
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(read(c.job));
        EXPECT_EQ(intake_->ExitCode, 0);
        EXPECT_TRUE(lines_.empty());
        c.check(job_);
    }
    // The path of the .con file is built from the Intake's folder and the profile's name. It
    // stands outside the table because the folder differs from run to run.
    ASSERT_TRUE(read("[Archiv]\r\nProfil=demo\r\n"));
    EXPECT_EQ(job_.ConFile, dir_ + "/demo.con");
}

TEST_F(JobFile, VersionAndPathLengthEndTheReading) {
    // Blanks and enclosing quotes are taken off before the version is compared.
    for (const char* v : {"36", " 36 ", "\"36\""}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(read(std::string("[version]\r\nVERSION=") + v + "\r\n", false));
    }
    const std::string wrong = "Fehler: Falsche Version der JOB Datei! Benötigt werden Jobdateien der Version 36";
    // The version is compared as text: 036 is refused although its number is 36. The third job has
    // no version at all and gets the same message.
    for (const std::string job : {"[Version]\r\nVersion=3.6\r\n", "[Version]\r\nVersion=036\r\n",
                                  "[Document]\r\nTitel=x\r\n"}) {
        SCOPED_TRACE(job);
        // Profil is added so that the check below can tell whether reading went on after the wrong
        // version.
        EXPECT_FALSE(read(job + "[Archiv]\r\nProfil=p\r\n", false));
        EXPECT_EQ(intake_->ExitCode, 3);
        EXPECT_EQ(lines_, std::vector<std::string>{wrong});
        EXPECT_TRUE(job_.Profil.empty());  // nothing else read
    }
    // 200 characters with 60 backslashes: 260 after the doubling
    std::string path = "C:";
    while (path.size() < 200) path += path.size() % 3 == 0 && std::count(path.begin(), path.end(), '\\') < 60 ? '\\' : 'p';
    // Guards the test's own data: 200 characters are within the limit of 255, and only the 60
    // added by doubling lead to 260. With fewer backslashes the path might pass and the test would
    // show nothing.
    ASSERT_EQ(std::count(path.begin(), path.end(), '\\'), 60);
    // Each key stands alone in its job, so every one of the three has to be checked by the reader
    // itself.
    for (const char* key : {"Orginal", "Kopie", "Quelle"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(read(std::string("[Document]\r\n") + key + "=" + path + "\r\n"));
        EXPECT_EQ(intake_->ExitCode, 11);
        EXPECT_EQ(lines_, std::vector<std::string>{"Fehler: Pfadlänge überschritten (255)"});
    }
    // The limit is inclusive: 255 characters without a backslash stay 255 and are accepted.
    EXPECT_TRUE(read("[Document]\r\nOrginal=" + std::string(255, 'p') + "\r\n"));
}

TEST_F(JobFile, MultiLineValuesEndTheReading) {
    // what the server's job writers never write: a line break inside a
    // value, or a leading triple quote (a multi-line value's start)
    const struct {
        const char* job;
        // Section and key as the message names them.
        const char* entry;
    } cases[] = {
        {"[Document]\r\nTitel='''Rechnung\r\nDocID=3.9\r\n'''\r\n", "[Document] Titel"},
        {"[Document]\r\nTitel=\"\"\"Rechnung\"\"\"\r\n", "[Document] Titel"},
        {"[Archiv]\r\nName=a\rArcid=4\r\n", "[Archiv] Name"},
        {"[Zusatzfelder]\r\nZusWert1 = '''x'''\r\n", "[Zusatzfelder] ZusWert1"},
    };
    // In the job with Name the break is a bare carriage return, which counts as well as a full
    // line end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        EXPECT_FALSE(read(c.job));
        EXPECT_EQ(intake_->ExitCode, 255);
        EXPECT_EQ(lines_, std::vector<std::string>{
                              std::string("Fehler: Folgender Fehler ist aufgetreten: mehrzeiliger Wert in der Jobdatei: ") +
                              c.entry});
        // In the first job the DocID line lies inside the quoted value. It must not be taken for a
        // key, and the title must not be kept in part either.
        EXPECT_TRUE(job_.DocID.empty() && job_.Titel.empty());
    }
    // quotes that enclose a value, or stand inside one, are no such start
    EXPECT_TRUE(read("[Document]\r\nTitel='Rechnung'\r\nNotiz=a'''b\r\n"));
    // A single enclosing pair is removed as usual, and the three quotes inside Notiz did not stop
    // the job.
    EXPECT_EQ(u8(job_.Titel), "Rechnung");
}

TEST_F(JobFile, FullTextAndKeywordFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // The UTF-16 cases give their length, 12 and 10 bytes, because a plain literal would end at
    // its first zero byte. Literals such as "\xDF" "e" are split so that the e is not read as part
    // of the hex escape. A \r\n pair makes one line break, and a break at the very end adds no
    // empty line.
    const std::vector<Case> cases = {
        {"code page 1252, mixed line ends", "Stra\xDF" "e\r\nC:\\x\nzwei\rdrei", {"Straße", "C:\\\\x", "zwei", "drei"}},
        {"UTF-8 mark", "\xEF\xBB\xBF" "Stra\xC3\x9F" "e\r\n\r\nende\r\n", {"Straße", "", "ende"}},
        {"UTF-16LE mark", std::string("\xFF\xFE" "a\0\xDF\0\r\0\n\0b\0", 12), {"aß", "b"}},
        {"UTF-16BE mark", std::string("\xFE\xFF\0a\0\xDF\0\n\0b", 10), {"aß", "b"}},
        {"empty", "", {}},
    };
    ::setenv("KVQ_INTAKE_TEST_DIR", dir_.c_str(), 1);
    // files are read only inside the folders of the program's path map
    write("pathmap.ini", "[PathMap]\r\nS:=" + dir_ + "\r\n");
    // The map must be loaded again here, since pathmap.ini did not exist when SetUp made the
    // Intake.
    intake_->Paths = PathMap::Load(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("text.txt", c.bytes);
        write("keys.txt", c.bytes);
        // The variable is set in capitals and named in small letters, so the expansion ignores
        // case.
        ASSERT_TRUE(read("[Document]\r\nVolltext=%kvq_intake_test_dir%/text.txt\r\nSchlagworte=" + dir_ + "/keys.txt\r\n"));
        // Both keys read the same bytes and must give the same lines, with backslashes doubled as
        // in C:\x.
        EXPECT_EQ(u8(job_.FulltextLines), c.lines);
        EXPECT_EQ(u8(job_.KeywordLines), c.lines);
    }
    // keywords are not expanded; missing files and folders give nothing
    ASSERT_TRUE(read("[Document]\r\nSchlagworte=%kvq_intake_test_dir%/keys.txt\r\nVolltext=" + dir_ + "\r\n"));
    EXPECT_TRUE(job_.KeywordLines.empty());
    // Here Volltext names the folder itself, which exists but is no file.
    EXPECT_TRUE(job_.FulltextLines.empty());
    ASSERT_TRUE(read("[Document]\r\nVolltext=" + dir_ + "/none.txt\r\n"));
    EXPECT_TRUE(job_.FulltextLines.empty());
    // a Windows path through the program's path map
    write("text.txt", "eins\r\n");
    ASSERT_TRUE(read("[Document]\r\nVolltext=s:\\TEXT.TXT\r\n"));
    // The file is text.txt and the job asks for s:\TEXT.TXT: drive and file name are both matched
    // without regard to case.
    EXPECT_EQ(u8(job_.FulltextLines), std::vector<std::string>{"eins"});
    // a local file outside the mapped folders is never read
    ASSERT_TRUE(read("[Document]\r\nVolltext=/etc/hostname\r\nSchlagworte=/etc/passwd\r\n"));
    EXPECT_TRUE(job_.FulltextLines.empty());
    EXPECT_TRUE(job_.KeywordLines.empty());
}

TEST(JobHelpers, Extensions) {
    // Only a dot after the last separator counts, and the colon of a drive is one too: C:.x gives
    // .x, while the dot in \\s\a.b\c belongs to a folder. The last dot wins, and a dot at the end
    // is returned alone.
    const std::vector<std::pair<const char16_t*, const char*>> cases = {
        {u"C:\\a\\b.tif", ".tif"}, {u"b.tar.gz", ".gz"}, {u"C:x.", "."}, {u"\\\\s\\a.b\\c", ""},
        {u"/srv/a.b/c", ""},       {u"C:.x", ".x"},      {u"", ""}};
    for (const auto& [path, ext] : cases) EXPECT_EQ(u8(FileExtension(path)), ext) << u8(path);
    // Halving undoes doubling, also for the two backslashes that start a share and for one at the
    // end.
    EXPECT_EQ(u8(SingleBackslashes(DoubleBackslashes(u"\\\\a\\b\\"))), "\\\\a\\b\\");
}

// A job as the server's job writer writes it ("Key = value", "DOCID", code
// page 1252 with "?" for what it cannot hold).
TEST_F(JobFile, TheServersJobWriter) {
    ASSERT_TRUE(read(
        "[Version]\r\nVersion = 36\r\n[Archiv]\r\nProfil = haupt\r\nName = Rechnungen\r\nTabelle = \r\n"
        "Arcid = 12\r\n[Document]\r\nDOCID = 12.88001\r\ngdoc_id = 88001\r\n"
        "Titel = Preis \x80 5 \x96 #1; a,b \"q\" 'x' ?\r\nOrginal = /srv/a.pdf\r\nBenutzer = anna\r\n"
        "userid = 7\r\nStatus = 2:4;0:1\r\nSchlagworte = a;b\r\nDatum = 2024-03-01 14:05:09\r\n"
        "[Referenz]\r\nAnzahl = 1\r\nReferenz1 = gdocid:5\r\n[Tasks]\r\nTermin = 2024-03-01 00:00:00\r\n"
        "Alarm = 2024-03-04 00:00:00\r\n[Zusatzfelder]\r\nFelder = 2\r\nZusTitel1 = Betrag\r\n"
        "ZusFeld1 = add_1\r\nZusWert1 = 1234,5\r\nZusTitel2 = Notiz\r\nZusFeld2 = add_3\r\n"
        "ZusWert2 = Gr\xFC\xDF" "e ?\r\n[Parameter]\r\nQuelle = scan\r\n",
        false));
    EXPECT_EQ(u8(job_.Profil), "haupt");
    // Blanks around the equals sign belong neither to the key nor to the value, or this would not
    // read as a number.
    EXPECT_EQ(job_.Arcid, 12);
    EXPECT_EQ(u8(job_.DocID), "12.88001");
    // In code page 1252 the byte 80 is the euro sign and 96 the dash. Single quotes leave the
    // title, double ones stay, and a semicolon or # does not start a comment.
    EXPECT_EQ(u8(job_.Titel), "Preis € 5 – #1; a,b \"q\" x ?");
    EXPECT_EQ(u8(job_.Orginal), "/srv/a.pdf");
    // [Document] has no Quelle here, so the type comes from Orginal.
    EXPECT_EQ(u8(job_.FileType), ".pdf");
    EXPECT_EQ(job_.userid, 7);
    EXPECT_EQ(u8(job_.Status), "2:4;0:1");
    EXPECT_EQ(u8(job_.Schlagworte), "a;b");
    EXPECT_TRUE(job_.KeywordLines.empty());  // names no file
    EXPECT_EQ(u8(job_.Termin), "2024-03-01");
    EXPECT_EQ(u8(job_.Alarm), "2024-03-04");
    EXPECT_EQ(u8(job_.Referenz), std::vector<std::string>{"gdocid:5"});
    EXPECT_EQ(u8(job_.ZusFeld), (std::vector<std::string>{"add_1", "add_3"}));
    // Field values stay text, so the decimal comma is kept as written.
    EXPECT_EQ(u8(job_.ZusWert), (std::vector<std::string>{"1234,5", "Grüße ?"}));
    EXPECT_TRUE(job_.Quelle.empty());  // [Parameter] is not read
}
