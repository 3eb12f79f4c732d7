// The log file of a client program: one file per program and day, lines
// formatted by the caller and written by a writer thread, so that no caller
// waits for the disk.  Files are code page 1252 with CR LF line ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvq {

// A local time to the millisecond.
struct LogTime {
    int year, month, day, hour, minute, second, millisecond;
    static LogTime Now();
};

// What differs between the programs' logs, and the waits tests shorten.
struct LogOptions {
    int debugFileLevel = 3;                // "_DEBUG" in the file name at this level
    std::u16string endPrefix = u"End   ";  // DebugEnd / WriteEnd
    bool replacementLines = true;          // queue a note when a line cannot be made
    bool cleanupOnInit = true;             // keep the newest `keepFiles` files
    int keepFiles = 25;
    int writerWaitMs = 5000;  // writer's wait for new lines
    int destroyWaits = 10, destroyWaitStepMs = 10;
    std::u16string defaultDir;    // empty: <EnvTemp>/KvqLOG/
    std::u16string bugReportDir;  // empty: <EnvAppdata>/velkorn-archiv/Bug Reports/
    std::function<LogTime()> clock = LogTime::Now;

    static LogOptions DataIntake();
    static LogOptions SeekDesk();
};

class TkvqLog {
public:
    explicit TkvqLog(LogOptions options = LogOptions::DataIntake());
    ~TkvqLog();
    TkvqLog(const TkvqLog&) = delete;
    TkvqLog& operator=(const TkvqLog&) = delete;

    bool Init(std::u16string_view logDir, std::u16string_view additionalParam, int32_t logLevel,
              std::u16string_view appName, bool devdebug = false);
    void Write(int32_t level, std::u16string_view type, std::u16string_view line,
               std::u16string_view clsName);
    void Info(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void Warning(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void Debug(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void Error(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void Exception(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void DebugBegin(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void DebugEnd(int32_t level, std::u16string_view line, std::u16string_view clsName);
    void WriteBegin(int32_t level, std::u16string_view type, std::u16string_view line,
                    std::u16string_view clsName);
    void WriteEnd(int32_t level, std::u16string_view type, std::u16string_view line,
                  std::u16string_view clsName);
    void ChangeLogLevel(int32_t value);
    // Copies the file as written so far into the bug-report folder; the
    // copy's path (also when copying failed), empty without a folder.
    std::u16string FlushAndClone();

    std::u16string LogDir() const;
    std::u16string LogFileName() const;
    int32_t LogLevel() const { return FLogLevel; }
    size_t QueueCount() const;
    bool Initialized() const { return FInitialized; }
    int32_t ErrorCode() const { return FErrorCode; }
    int32_t RotationCount = 0;
    // Waits for the clean-up threads started so far.
    void JoinCleanup();

    // The line as it goes into the file, without CR LF.
    static std::u16string FormatLine(const LogTime& t, std::u16string_view type,
                                     std::u16string_view clsName, int indent,
                                     std::u16string_view text);
    static std::u16string TimeStamp(const LogTime& t);

private:
    struct Writer;
    void QueueNotify();
    bool AppendLine(const std::string& line);  // sets FErrorCode
    void StartLogCleanup(const std::u16string& dir, const std::u16string& prefix);
    void StopWriter(std::unique_ptr<Writer>& w);

    LogOptions fOpt;
    std::atomic<int32_t> fIndent{0};
    mutable std::mutex fStateMu;  // the folder and file name
    std::u16string FLogDir, FLogFileName, FAdditionalParam;
    std::atomic<int32_t> FLogLevel{0};
    std::atomic<int32_t> FErrorCode{-1};
    std::atomic<bool> FInitialized{false};
    bool FDevDebug = false;
    mutable std::mutex fQueueMu;
    std::deque<std::string> FQueue;  // lines in code page 1252 with CR LF
    std::unique_ptr<Writer> FWriteLogThread;
    std::mutex fCleanupMu;
    std::vector<std::thread> fCleanups;
};

// The program-wide log; writes nothing until a program initialises it.
TkvqLog& GlobalLog();

// Deletes all but the `keep` newest files named prefix*.log (any case) in
// `dir`, oldest first by their modification time.
void CleanLogFiles(const std::u16string& dir, const std::u16string& prefix, int keep);

}  // namespace kvq
