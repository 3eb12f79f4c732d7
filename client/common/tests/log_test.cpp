/*
 * Tests the client log from the layout of one line up to its behaviour on disk. Most tests fix the
 * clock, start a log in a fresh temporary folder with Init, write entries and read the file back.
 * Entries pass through a queue to a writer, so a test either lets the log go out of scope before
 * reading or waits for the queue to drain. The two presets, DataIntake and SeekDesk, differ in the
 * level that marks a file as debug, in the text of end entries and in the clean-up of old files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvq/log.h"
#include "kvq/text.h"

using namespace kvq;
namespace fs = std::filesystem;

namespace {

// Gives the stamp "2024.03.05 14:07:09.512" and the 2024-03-05 in file names that the expectations
// below spell out.
const LogTime kFixed{2024, 3, 5, 14, 7, 9, 512};

// Declare it before the log that writes into it: locals are destroyed in reverse order, so the log
// is finished before its folder is deleted.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kvqlog-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::u16string u16() const { return Utf8ToUtf16(path.string() + "/"); }
};

// Takes the options by value, so the preset stays as it is and only the clock and the wait at
// destruction change.
LogOptions fixed(LogOptions o) {
    o.clock = [] { return kFixed; };
    o.destroyWaits = 1000;  // the tests read the file after the log is gone
    return o;
}

// Binary mode keeps CR LF visible to the checks. A file that cannot be opened reads as an empty
// string, which the line count checks then catch.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at CR LF and checks that nothing is left over: for "a\r\nb\r\n" the start moves 0, 3, 6,
// and 6 is the size. A half-written last line fails the check.
std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t p; (p = bytes.find("\r\n", from)) != std::string::npos; from = p + 2)
        out.push_back(bytes.substr(from, p - from));
    EXPECT_EQ(from, bytes.size()) << "every line ends with CR LF";
    return out;
}

std::vector<std::string> file_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ClientLog, LineLayout) {
    // The message starts at column 68. Stamp and blank take 24 characters, "INFO: " 6, the class
    // name 21 and " - " 3, together 54, which leaves 14 for the filler.
    const std::string pad14(14, ' ');
    // Only the first session id is cut, tags included; a second one stays. Without a closing tag
    // everything from the opening tag on goes, so a truncated message cannot leak part of an id.
    // For class "T" the prefix takes 35 characters, hence a filler of 68 - 35.
    const struct {
        const char* what;
        std::u16string type, cls, text;
        int indent;
        std::string expected;
    } cases[] = {
        {"worked example", u"INFO:", u"TBaseSocketConnection", u"ReceiveXML: <x/>", 0,
         "2024.03.05 14:07:09.512 INFO: TBaseSocketConnection - " + pad14 + "ReceiveXML: <x/>"},
        {"session id cut", u"INFO:", u"TBaseSocketConnection",
         u"a<sessionid>S3CR3T</sessionid>b<sessionid>x</sessionid>", 0,
         "2024.03.05 14:07:09.512 INFO: TBaseSocketConnection - " + pad14 +
             "ab<sessionid>x</sessionid>"},
        {"unclosed session id cut to the end", u"INFO:", u"TBaseSocketConnection",
         u"head <sessionid>S3CR3T and more", 0,
         "2024.03.05 14:07:09.512 INFO: TBaseSocketConnection - " + pad14 + "head "},
        {"long class name: no filler", u"EXCEPTION - ERROR:",
         u"TAVeryLongClassNameOfTheClientSideUnit", u"x", 0,
         "2024.03.05 14:07:09.512 EXCEPTION - ERROR: TAVeryLongClassNameOfTheClientSideUnit - x"},
        {"indentation after the filler", u"DEBUG:", u"T", u"x", 4,
         "2024.03.05 14:07:09.512 DEBUG: T - " + std::string(68 - 35, ' ') + "    x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf16ToUtf8(TkvqLog::FormatLine(kFixed, c.type, c.cls, c.indent, c.text)),
                  c.expected)
            << c.what;
    // Later tests cut lines at column 68 to get at the message, so they depend on this number.
    EXPECT_EQ(TkvqLog::FormatLine(kFixed, u"INFO:", u"TBaseSocketConnection", 0, u"x").find(u'x'),
              68u);
}

// The same level names files differently by preset: 3 marks a debug file for DataIntake and 5 does
// for SeekDesk. An extra part goes behind the date, and an empty program name gives the default
// one.
TEST(ClientLog, FileNamesAndFirstLine) {
    const struct {
        const char* what;
        LogOptions opt;
        int level;
        std::u16string extra, app;
        std::string file;
    } cases[] = {
        {"import program: _DEBUG at 3", LogOptions::DataIntake(), 3, u"", u"SeekDesk36",
         "SeekDesk36_2024-03-05_DEBUG.LOG"},
        {"import program: level 5 plain", LogOptions::DataIntake(), 5, u"", u"X",
         "X_2024-03-05.LOG"},
        {"tray program: _DEBUG at 5", LogOptions::SeekDesk(), 5, u"", u"SeekDesk36",
         "SeekDesk36_2024-03-05_DEBUG.LOG"},
        {"tray program: level 3 plain", LogOptions::SeekDesk(), 3, u"", u"SeekDesk36",
         "SeekDesk36_2024-03-05.LOG"},
        {"extra part, default program name", LogOptions::DataIntake(), 0, u"job7", u"",
         "OculatV36_2024-03-05_job7.LOG"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::u16string folder = dir.u16();
        folder.pop_back();  // the separator is added
        {
            // The inner scope ends the log, so its first line is on disk before the file is read.
            TkvqLog log(fixed(c.opt));
            ASSERT_TRUE(log.Init(folder, c.extra, c.level, c.app)) << c.what;
            EXPECT_EQ(Utf16ToUtf8(log.LogFileName()), (dir.path / c.file).string()) << c.what;
            EXPECT_EQ(log.LogDir(), dir.u16());
        }
        const auto lines = lines_of(slurp(dir.path / c.file));
        ASSERT_EQ(lines.size(), 1u) << c.what;
        // The start line has a layout of its own, without class name or filler, so column 68 means
        // nothing here.
        EXPECT_EQ(lines[0], "2024.03.05 14:07:09.512   INFO: -  +++ STARTLogLevel: " +
                                std::to_string(c.level))
            << c.what;
    }
}

TEST(ClientLog, WritesFilterIndentAndEncoding) {
    TempDir dir;
    {
        // An entry before Init is dropped, not kept for later: the error code is set and the queue
        // stays empty.
        TkvqLog early(fixed(LogOptions::DataIntake()));
        early.Info(0, u"before init", u"T");
        EXPECT_EQ(early.ErrorCode(), 6001);
        EXPECT_EQ(early.QueueCount(), 0u);
    }
    // The expected texts begin at column 68, so leading blanks are indentation, two for each open
    // block. The presets differ only in the blanks after "End".
    const struct {
        const char* what;
        LogOptions opt;
        std::vector<std::string> texts;
    } cases[] = {
        {"import program", LogOptions::DataIntake(),
         {"Begin outer", "  level 2", "  K\xc3\xb6ln \xe2\x82\xac \xe4\xb8\xad", "End   outer",
          "End   again"}},
        {"tray program", LogOptions::SeekDesk(),
         {"Begin outer", "  level 2", "  K\xc3\xb6ln \xe2\x82\xac \xe4\xb8\xad", "End outer",
          "End again"}},
    };
    for (const auto& c : cases) {
        TempDir d;
        std::u16string file;
        {
            TkvqLog log(fixed(c.opt));
            ASSERT_TRUE(log.Init(d.u16(), u"", 2, u"P"));
            file = log.LogFileName();
            // The log runs at level 2, so entries of level 3 are not written. DebugBegin and
            // DebugEnd still move the indentation when dropped, which keeps pairs balanced: the
            // depth goes 1, 2, 1 here, and the warning and error lines come out indented once. The
            // closing entry is written after the depth is back at 0.
            log.DebugBegin(2, u"outer", u"T");
            log.Info(3, u"dropped: above the level", u"T");
            log.DebugBegin(3, u"dropped, but indents", u"T");
            log.DebugEnd(3, u"dropped, but unindents", u"T");
            log.Warning(2, u"level 2", u"T");
            log.Error(0, u"K\u00f6ln \u20ac \u4e2d", u"T");
            log.DebugEnd(1, u"outer", u"T");
            log.DebugEnd(1, u"again", u"T");  // indentation never below 0
        }
        const auto lines = lines_of(slurp(Utf16ToUtf8(file)));
        // One line more than the texts, for the start line.
        ASSERT_EQ(lines.size(), 1 + c.texts.size()) << c.what;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            // code page 1252: umlaut and euro as single bytes, the rest "?"
            std::string want = Utf16ToAnsi(Utf8ToUtf16(c.texts[i]));
            EXPECT_EQ(lines[i + 1].substr(68), want) << c.what << " line " << i;
        }
        // Index 3 is the error entry, after the start line, the begin line and the warning. The
        // type follows the 24 characters of stamp and blank.
        EXPECT_EQ(lines[3].substr(24, 6), "ERROR:");
    }
}

TEST(ClientLog, LinesFromManyThreadsStayWholeAndInOrder) {
    TempDir dir;
    std::u16string file;
    // Six threads with 300 lines each give 1800 entries, and the start line makes 1801.
    constexpr int kThreads = 6, kLines = 300;
    {
        LogOptions o = fixed(LogOptions::DataIntake());
        o.writerWaitMs = 50;
        TkvqLog log(o);
        ASSERT_TRUE(log.Init(dir.u16(), u"", 0, u"P"));
        file = log.LogFileName();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log.Info(0, u"t" + IntToStr(t) + u" n" + IntToStr(i) + u" " +
                                    std::u16string(200, u'x'),
                             u"T");
            });
        // The threads hold the log by reference, so they must end before it is destroyed.
        for (auto& th : threads) th.join();
    }
    const auto lines = lines_of(slurp(Utf16ToUtf8(file)));
    ASSERT_EQ(lines.size(), size_t(1 + kThreads * kLines));
    // Holds the next number expected from each thread, starting at 0. Lines of different threads
    // may mix freely; within one thread the order must hold, and a lost or doubled line breaks the
    // count.
    std::map<int, int> next;
    for (size_t i = 1; i < lines.size(); ++i) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str() + 68, "t%d n%d", &t, &n), 2) << lines[i];
        EXPECT_EQ(n, next[t]++) << "thread " << t;
        // The 200 filler characters would show a line torn apart by another thread's write.
        EXPECT_EQ(lines[i].substr(68), "t" + std::to_string(t) + " n" + std::to_string(n) + " " +
                                           std::string(200, 'x'))
            << "whole line";
    }
}

TEST(ClientLog, KeepsTheNewestFiles) {
    for (bool seekdesk : {false, true}) {
        TempDir dir;
        std::vector<std::string> names;
        for (int i = 0; i < 30; ++i) {
            // older files have lower days; the file times decide, not the names
            const std::string name = "P_2024-01-" + std::to_string(10 + i) + (i % 2 ? ".LOG" : ".log");
            std::ofstream(dir.path / name) << "x";
            // The files are ten seconds apart and lie in the past, so the log file made by Init is
            // the newest.
            struct timeval tv[2] = {{1700000000 + i * 10, 0}, {1700000000 + i * 10, 0}};
            ASSERT_EQ(utimes((dir.path / name).c_str(), tv), 0);
            names.push_back(name);
        }
        std::ofstream(dir.path / "Other_2024-01-01.LOG") << "x";
        std::ofstream(dir.path / "P_notes.txt") << "x";
        TkvqLog log(fixed(seekdesk ? LogOptions::SeekDesk() : LogOptions::DataIntake()));
        ASSERT_TRUE(log.Init(dir.u16(), u"", 0, u"P"));
        // The clean-up has to be finished before the folder is listed, or the listing could catch
        // it halfway.
        log.JoinCleanup();
        const auto left = file_names(dir.path);
        // Thirty old files and the new one make 31. DataIntake keeps 25, so the six oldest go;
        // both .LOG and .log count. Files of another program or with another extension are neither
        // counted nor deleted.
        std::vector<std::string> want(names.begin() + (seekdesk ? 0 : 6), names.end());
        want.push_back("Other_2024-01-01.LOG");
        want.push_back("P_notes.txt");
        want.push_back("P_2024-03-05.LOG");  // the new file counts as the newest
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left, want) << (seekdesk ? "tray program deletes nothing" : "import program");
    }
}

TEST(ClientLog, RemovedOrUnwritableFile) {
    TempDir dir;
    LogOptions o = fixed(LogOptions::DataIntake());
    o.writerWaitMs = 20;
    // Waits up to 500 times 5 ms for the queue to empty, then 50 ms more for the writer to finish
    // an entry it has already taken out.
    auto drain = [](TkvqLog& log) {
        for (int i = 0; i < 500 && log.QueueCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    TkvqLog log(o);
    ASSERT_TRUE(log.Init(dir.u16(), u"", 0, u"P"));
    const fs::path file = Utf16ToUtf8(log.LogFileName());
    // The log is still running when its file disappears. The next entry must recreate the file
    // under the same name, without a new start line, and leave 6003 as the error code.
    fs::remove(file);
    log.Info(0, u"after removal", u"T");
    drain(log);
    EXPECT_EQ(log.ErrorCode(), 6003);
    auto lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(68), "after removal");

    // a file that cannot be opened: the log goes on under the default name
    fs::remove(file);
    // A folder in the file's place makes opening for writing fail whatever the user's rights,
    // which a mode change would not do for root.
    fs::create_directory(file);
    log.Info(0, u"after failure", u"T");
    drain(log);
    EXPECT_EQ(log.ErrorCode(), 6004);
    const fs::path fallback = dir.path / "OculatV36_2024-03-05.LOG";
    EXPECT_EQ(Utf16ToUtf8(log.LogFileName()), fallback.string());
    lines = lines_of(slurp(fallback));
    // The entry that met the failure is not lost: it is the second line of the fallback file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(68), "after failure");

    // a folder that cannot be made fails the start; the log drops entries
    EXPECT_FALSE(log.Init(dir.u16() + u"missing/below", u"", 0, u"P"));
    EXPECT_FALSE(log.Initialized());
}

TEST(ClientLog, FlushAndClone) {
    TempDir dir, reports;
    LogOptions o = fixed(LogOptions::SeekDesk());
    o.bugReportDir = reports.u16();
    TkvqLog log(o);
    EXPECT_EQ(log.FlushAndClone(), u"");  // no file yet: no path
    ASSERT_TRUE(log.Init(dir.u16(), u"", 0, u"SeekDesk36"));
    // An older copy of the same name must be replaced, not kept or appended to.
    std::ofstream(reports.path / "SeekDesk36_2024-03-05.LOG") << "old copy";
    const std::u16string copy = log.FlushAndClone();
    EXPECT_EQ(copy, reports.u16() + u"SeekDesk36_2024-03-05.LOG");
    // The log is still alive here, so equal contents show that waiting entries were written before
    // the copy was made.
    EXPECT_EQ(slurp(Utf16ToUtf8(copy)), slurp(Utf16ToUtf8(log.LogFileName())));

    // a missing folder is not created; the path comes back all the same
    LogOptions o2 = o;
    o2.bugReportDir = reports.u16() + u"gone/";
    TkvqLog other(o2);
    ASSERT_TRUE(other.Init(dir.u16(), u"", 0, u"X"));
    EXPECT_EQ(other.FlushAndClone(), reports.u16() + u"gone/X_2024-03-05.LOG");
    EXPECT_FALSE(fs::exists(reports.path / "gone"));
}

// A link planted at the log's or the bug report copy's name in the shared
// folder is never followed: the file it names stays as it was.
TEST(ClientLog, LinksInPlaceOfTheFileAreNotFollowed) {
    TempDir dir, reports, other;
    // Lies outside both the log and the report folder, so a change to it can only come through a
    // link.
    const fs::path target = other.path / "precious.txt";
    std::ofstream(target) << "keep me";

    LogOptions o = fixed(LogOptions::SeekDesk());
    o.bugReportDir = reports.u16();
    o.writerWaitMs = 20;
    // Each log below uses its own program name, and so its own file name, to keep the cases apart
    // in the shared folders.
    fs::create_symlink(target, dir.path / "P_2024-03-05.LOG");
    TkvqLog planted(o);
    EXPECT_FALSE(planted.Init(dir.u16(), u"", 0, u"P"));  // the first line is refused
    EXPECT_EQ(slurp(target), "keep me");

    // a link put in place of the open log: the line goes nowhere near it
    TkvqLog log(o);
    ASSERT_TRUE(log.Init(dir.u16(), u"", 0, u"Q"));
    const fs::path file = Utf16ToUtf8(log.LogFileName());
    // The link takes the name after Init has succeeded, so refusing links at the start alone would
    // not be enough.
    fs::remove(file);
    fs::create_symlink(target, file);
    log.Info(0, u"secret line", u"T");  // goes on in the default file, as after any failed open
    for (int i = 0; i < 500 && log.QueueCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slurp(target), "keep me");

    // the bug report copy neither writes through a link nor reads through one
    TkvqLog fine(o);
    ASSERT_TRUE(fine.Init(dir.u16(), u"", 0, u"R"));
    fs::create_symlink(target, reports.path / "R_2024-03-05.LOG");
    fine.FlushAndClone();
    EXPECT_EQ(slurp(target), "keep me");
    TkvqLog linked(o);
    ASSERT_TRUE(linked.Init(dir.u16(), u"", 0, u"S"));
    fs::remove(dir.path / "S_2024-03-05.LOG");
    fs::create_symlink(target, dir.path / "S_2024-03-05.LOG");
    // The path comes back even though the source is a link and no copy is made, so a returned path
    // does not prove that the file exists.
    EXPECT_EQ(linked.FlushAndClone(), reports.u16() + u"S_2024-03-05.LOG");
    EXPECT_FALSE(fs::exists(reports.path / "S_2024-03-05.LOG"));
}
