/*
 * Writes log lines to a file through a queue and a background thread. Init chooses folder and file
 * and writes the start line itself; after that Write formats a line and queues it, and the writer
 * thread hands it to AppendLine, which does the file access. Locks are taken in a fixed order:
 * file_lock before write_lock, and the object's own state and queue mutexes last. The destructor
 * gives the queue a limited time to empty before it stops the writer.
 */
#include "kvq/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "kvq/common_utils.h"
#include "kvq/text.h"

namespace kvq {

namespace {

// Once per program, as the line formatting and the file appends of all log
// objects share them.
std::mutex& write_lock() {
    // A static inside the function exists from the first call on, so log objects built during
    // program start can use it.
    static std::mutex m;
    return m;
}
std::mutex& file_lock() {
    static std::mutex m;
    return m;
}

constexpr std::u16string_view kDefaultApp = u"OculatV36";
constexpr size_t kTextColumn = 68;

std::u16string pad(long long v, int digits) { return IntToStr(v, digits); }

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure, or the loop could run forever.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Appends to an existing file (create: also makes a missing one).  The log
// folder may be shared: a link in place of the file is never followed, the
// open fails instead and the line is not written.
bool append_to(const std::u16string& path, const std::string& bytes, bool create) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    // Mode 0600 matters only when the file is created; an existing file keeps its own.
    const int fd = ::open(Utf16ToUtf8(path).c_str(), flags, 0600);
    if (fd < 0) return false;
    const bool ok = write_all(fd, bytes);
    // close stands first so that it runs after a failed write too, and its own error counts.
    return ::close(fd) == 0 && ok;
}

// Lets AppendLine tell a file that refuses the write from one that is gone.
bool exists(const std::u16string& path) {
    struct stat st;
    return ::stat(Utf16ToUtf8(path).c_str(), &st) == 0;
}

// The session id never reaches a file: from "<sessionid" through the next
// "</sessionid>", or to the end when the element is not closed.
std::u16string_view cut_session_id(std::u16string_view text, std::u16string& buf) {
    // "a<sessionid>1</sessionid>b" gives "ab". The result is a view of text or of buf, so both
    // must live as long as it is used.
    const size_t open = text.find(u"<sessionid");
    if (open == std::u16string_view::npos) return text;
    constexpr std::u16string_view closeTag = u"</sessionid>";
    const size_t close = text.find(closeTag, open);
    buf.assign(text.substr(0, open));
    if (close != std::u16string_view::npos) buf.append(text.substr(close + closeTag.size()));
    return buf;
}

bool ends_with_ci(std::u16string_view s, std::u16string_view suffix) {
    // The length is tested first, since the unsigned subtraction would wrap for a shorter s.
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

LogTime LogTime::Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    // struct tm counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min,         tm.tm_sec,     int(ms)};
}

// The defaults of LogOptions are this program's settings; SeekDesk changes only what differs.
LogOptions LogOptions::DataIntake() { return LogOptions(); }

LogOptions LogOptions::SeekDesk() {
    LogOptions o;
    o.debugFileLevel = 5;
    o.endPrefix = u"End ";
    o.replacementLines = false;
    o.cleanupOnInit = false;
    return o;
}

// State shared by a log and its writer thread. mu guards event, and stop is atomic because the
// thread also reads it without the lock.
struct TkvqLog::Writer {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool event = false;
    std::atomic<bool> stop{false};
    // Set before the thread starts, so that a line queued before it runs
    // starts no second writer (two writers would mix the order of lines).
    std::atomic<bool> running{true};

    void Set() {
        std::lock_guard<std::mutex> lk(mu);
        // The flag stays set until the thread clears it, so a Set that comes while the thread is
        // busy is not lost.
        event = true;
        cv.notify_one();
    }
    void Terminate() {
        std::lock_guard<std::mutex> lk(mu);
        // Set under mu, so the thread cannot miss it between testing the condition and going to
        // sleep.
        stop = true;
        cv.notify_one();
    }
};

std::u16string TkvqLog::TimeStamp(const LogTime& t) {
    return pad(t.year, 4) + u"." + pad(t.month, 2) + u"." + pad(t.day, 2) + u" " + pad(t.hour, 2) +
           u":" + pad(t.minute, 2) + u":" + pad(t.second, 2) + u"." + pad(t.millisecond, 3);
}

std::u16string TkvqLog::FormatLine(const LogTime& t, std::u16string_view type,
                                   std::u16string_view clsName, int indent,
                                   std::u16string_view text) {
    std::u16string line = TimeStamp(t);
    line += u' ';
    line += type;
    line += u' ';
    line += clsName;
    line += u" - ";
    // Lines the texts up in one column: a header of 37 characters gets 31 blanks, one of 68 or
    // more gets none.
    if (line.size() < kTextColumn) line.append(kTextColumn - line.size(), u' ');
    if (indent > 0) line.append(size_t(indent), u' ');
    // Must live until the append below is done, as the returned view may point into it.
    std::u16string buf;
    line += cut_session_id(text, buf);
    return line;
}

TkvqLog::TkvqLog(LogOptions options) : fOpt(std::move(options)) {
    std::lock_guard<std::mutex> lk(write_lock());
    // QueueNotify expects write_lock to be held, here as in Write.
    QueueNotify();
}

TkvqLog::~TkvqLog() {
    // Waits at most destroyWaits steps of destroyWaitStepMs each; lines still queued after that
    // may be lost.
    for (int i = 0; i < fOpt.destroyWaits && QueueCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(fOpt.destroyWaitStepMs));
    std::unique_ptr<Writer> writer;
    {
        std::lock_guard<std::mutex> lk(write_lock());
        writer = std::move(FWriteLogThread);
    }
    // outside the lock: a writer starting a new file takes it
    StopWriter(writer);
    // Comes after the writer has ended, because a change of file in that thread can start another
    // cleanup through Init.
    JoinCleanup();
}

void TkvqLog::StopWriter(std::unique_ptr<Writer>& w) {
    if (!w) return;
    w->Terminate();
    // The thread works with a plain pointer to the Writer, so it must have ended before the Writer
    // is freed. The join also lets an append in progress finish.
    if (w->thread.joinable()) w->thread.join();
    w.reset();
}

// Makes sure a writer is running and wakes it. The caller holds write_lock, so two threads cannot
// both start one.
void TkvqLog::QueueNotify() {
    if (!FWriteLogThread || !FWriteLogThread->running) {
        StopWriter(FWriteLogThread);
        auto w = std::make_unique<Writer>();
        // Stays valid when w is moved into the member, since the Writer itself does not move.
        Writer* self = w.get();
        w->thread = std::thread([this, self] {
            while (!self->stop) {
                {
                    std::unique_lock<std::mutex> lk(self->mu);
                    // The condition is tested before sleeping, so an event set earlier is seen at
                    // once. After a timeout the outer loop just checks stop again.
                    if (!self->cv.wait_for(lk, std::chrono::milliseconds(fOpt.writerWaitMs),
                                           [&] { return self->event || self->stop.load(); }))
                        continue;
                    // Cleared before the queue is emptied: a line added meanwhile sets it again
                    // and brings another round.
                    self->event = false;
                }
                while (!self->stop) {
                    std::string line;
                    {
                        // Held only while one line is taken, so that callers of Write do not wait
                        // for the disk.
                        std::lock_guard<std::mutex> lq(fQueueMu);
                        if (FQueue.empty()) break;
                        line = std::move(FQueue.front());
                        FQueue.pop_front();
                    }
                    // The line is already off the queue, so a failed append gives it up. The rest
                    // stay queued until the next Set.
                    if (!AppendLine(line)) break;
                }
            }
            self->running = false;
        });
        FWriteLogThread = std::move(w);
    }
    FWriteLogThread->Set();
}

// Takes the given folder, else defaultDir, else a folder under the temp directory. AppendLine also
// calls this with file_lock held, so it must not take that lock itself.
bool TkvqLog::Init(std::u16string_view logDir, std::u16string_view additionalParam,
                   int32_t logLevel, std::u16string_view appName, bool devdebug) {
    FDevDebug = devdebug;
    std::u16string dir(logDir);
    if (dir.empty()) {
        dir = fOpt.defaultDir;
        if (dir.empty() && !KvData().EnvTemp.empty()) dir = KvData().EnvTempPd + u"KvqLOG/";
    }
    if (dir.empty()) {
        FInitialized = false;
        return false;
    }
    if (dir.back() != u'/') dir += u'/';
    std::lock_guard<std::mutex> lk(write_lock());
    FLogLevel = logLevel;
    const std::u16string app =
        appName.empty() ? std::u16string(kDefaultApp) : std::u16string(appName);
    const LogTime now = fOpt.clock();
    // The name is made of program, day, optional extra part and "_DEBUG", joined by underscores,
    // with the ending ".LOG".
    std::u16string name =
        dir + app + u"_" + pad(now.year, 4) + u"-" + pad(now.month, 2) + u"-" + pad(now.day, 2);
    if (!additionalParam.empty()) name += u"_" + std::u16string(additionalParam);
    if (logLevel == fOpt.debugFileLevel) name += u"_DEBUG";
    name += u".LOG";
    {
        // LogDir and LogFileName read these fields without write_lock, so they need a lock of
        // their own.
        std::lock_guard<std::mutex> ls(fStateMu);
        FLogDir = dir;
        FAdditionalParam = additionalParam;
        FLogFileName = name;
    }
    // EEXIST is accepted because another process may make the folder between the test and mkdir.
    const std::string dir8 = Utf16ToUtf8(dir);
    // one level only: a missing parent is an error of the set-up
    if (!exists(dir) && ::mkdir(dir8.c_str(), 0700) != 0 && errno != EEXIST) {
        FInitialized = false;
        return false;
    }
    const std::u16string first =
        TimeStamp(now) + u"   INFO: -  +++ STARTLogLevel: " + IntToStr(logLevel);
    // Written directly and not through the queue, so that the caller learns at once whether the
    // file can be used.
    if (!append_to(name, Utf16ToAnsi(first) + "\r\n", true)) {
        FInitialized = false;
        return false;
    }
    // Set only when folder and start line have worked; the failures above clear it, and Write then
    // refuses lines.
    FInitialized = true;
    // The prefix without the day covers this program's files of earlier days as well.
    if (fOpt.cleanupOnInit) StartLogCleanup(dir, app + u"_");
    return true;
}

void TkvqLog::Write(int32_t level, std::u16string_view type, std::u16string_view line,
                    std::u16string_view clsName) {
    if (!FInitialized) {
        FErrorCode = 6001;
        return;
    }
    // A higher number means more detail: with a log level of 3, level 3 is written and level 4 is
    // dropped.
    if (level > FLogLevel) return;
    // Held over both time stamp and queueing, so lines from several threads are queued in the
    // order they were stamped.
    std::lock_guard<std::mutex> lk(write_lock());
    std::string bytes;
    bool made = true;
    try {
        bytes = Utf16ToAnsi(FormatLine(fOpt.clock(), type, clsName, fIndent, line)) + "\r\n";
    } catch (...) {
        // Formatting allocates memory and may throw. A log call must not bring its caller down, so
        // the failure is only noted.
        made = false;
    }
    auto enqueue = [&](std::string&& l) {
        std::lock_guard<std::mutex> lq(fQueueMu);
        FQueue.push_back(std::move(l));
    };
    try {
        if (!made) {
            if (!fOpt.replacementLines) return;
            enqueue("TkvqLog.Write Fehler bei DupeString\r\n");
            QueueNotify();
            // Follows the replacement text as an empty line in place of the one that was lost.
            bytes = "\r\n";
        }
        enqueue(std::move(bytes));
    } catch (...) {
        if (!fOpt.replacementLines) return;
        try {
            enqueue("TkvqLog.Write Fehler bei Enqueue\r\n");
        } catch (...) {
            return;
        }
    }
    QueueNotify();
}

// The type is only text in the line; the level alone decides, so Error with a level above the
// log's is dropped too.
void TkvqLog::Info(int32_t level, std::u16string_view line, std::u16string_view cls) {
    Write(level, u"INFO:", line, cls);
}
void TkvqLog::Warning(int32_t level, std::u16string_view line, std::u16string_view cls) {
    Write(level, u"WARNING:", line, cls);
}
void TkvqLog::Debug(int32_t level, std::u16string_view line, std::u16string_view cls) {
    Write(level, u"DEBUG:", line, cls);
}
void TkvqLog::Error(int32_t level, std::u16string_view line, std::u16string_view cls) {
    Write(level, u"ERROR:", line, cls);
}
void TkvqLog::Exception(int32_t level, std::u16string_view line, std::u16string_view cls) {
    Write(level, u"EXCEPTION - ERROR:", line, cls);
}

void TkvqLog::WriteBegin(int32_t level, std::u16string_view type, std::u16string_view line,
                         std::u16string_view cls) {
    Write(level, type, u"Begin " + std::u16string(line), cls);
    // Raised after the line is written, so "Begin" stands at the outer depth. This happens even
    // for a suppressed level, which keeps Begin and End in balance.
    fIndent += 2;
}

void TkvqLog::WriteEnd(int32_t level, std::u16string_view type, std::u16string_view line,
                       std::u16string_view cls) {
    int32_t cur = fIndent;
    // Lowered before writing, so the end line stands level with its "Begin". A failed exchange
    // reloads cur, and the test for more than 1 keeps an extra End from going below zero.
    while (cur > 1 && !fIndent.compare_exchange_weak(cur, cur - 2)) {
    }
    Write(level, type, fOpt.endPrefix + std::u16string(line), cls);
}

void TkvqLog::DebugBegin(int32_t level, std::u16string_view line, std::u16string_view cls) {
    WriteBegin(level, u"DEBUG:", line, cls);
}
void TkvqLog::DebugEnd(int32_t level, std::u16string_view line, std::u16string_view cls) {
    WriteEnd(level, u"DEBUG:", line, cls);
}

// Applies from the next Write on; the file keeps the name Init gave it, with or without "_DEBUG".
void TkvqLog::ChangeLogLevel(int32_t value) { FLogLevel = value; }

std::u16string TkvqLog::LogDir() const {
    std::lock_guard<std::mutex> ls(fStateMu);
    return FLogDir;
}

std::u16string TkvqLog::LogFileName() const {
    std::lock_guard<std::mutex> ls(fStateMu);
    return FLogFileName;
}

// Counts waiting lines only; the one the writer is just appending is no longer included.
size_t TkvqLog::QueueCount() const {
    std::lock_guard<std::mutex> lq(fQueueMu);
    return FQueue.size();
}

// Runs on the writer thread. FErrorCode is 0 after a normal append, 6001 without a successful
// Init, 6003 when the file was missing and 6004 when it exists but refused the line.
bool TkvqLog::AppendLine(const std::string& line) {
    if (!FInitialized) {
        FErrorCode = 6001;
        return false;
    }
    std::lock_guard<std::mutex> lk(file_lock());
    const std::u16string name = LogFileName();
    // Opened without creating, so a missing file shows up as a failure and can be told apart
    // below.
    if (append_to(name, line, false)) {
        FErrorCode = 0;
        return true;
    }
    if (exists(name)) {
        // continue in a new file under the default program name, once per line
        FErrorCode = 6004;
        std::u16string dir, extra;
        {
            std::lock_guard<std::mutex> ls(fStateMu);
            dir = FLogDir;
            extra = FAdditionalParam;
        }
        // The empty program name selects the default one. If Init fails, the log counts as not
        // initialised and later lines are refused as well.
        return Init(dir, extra, FLogLevel, u"", FDevDebug) && append_to(LogFileName(), line, false);
    }
    FErrorCode = 6003;
    // The file was removed while the program ran, so it is made anew with this line as its first.
    return append_to(name, line, true);
}

// Copies the log file as it is now into the bug report folder; lines still in the queue are not in
// it. An empty result means no folder or no log file is known. A path comes back even if the copy
// could not be made, so the caller must check the file.
std::u16string TkvqLog::FlushAndClone() {
    std::u16string dir = fOpt.bugReportDir;
    if (dir.empty()) {
        if (KvData().AppdataVelkornPd.empty()) return {};
        dir = KvData().AppdataVelkornPd + u"Bug Reports/";
    }
    if (dir.back() != u'/') dir += u'/';
    const std::u16string name = LogFileName();
    if (name.empty()) return {};
    const std::u16string copy = dir + name.substr(name.rfind(u'/') + 1);
    // Keeps the writer threads from appending while the copy is read.
    std::lock_guard<std::mutex> lk(file_lock());
    // Neither name is followed through a link: the copy would take in or
    // overwrite another file of the user.
    const int in = ::open(Utf16ToUtf8(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return copy;
    const int out = ::open(Utf16ToUtf8(copy).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) {
        char buf[65536];
        for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
            if (!write_all(out, std::string(buf, size_t(n)))) break;
        ::close(out);
    }
    ::close(in);
    return copy;
}

void TkvqLog::StartLogCleanup(const std::u16string& dir, const std::u16string& prefix) {
    try {
        std::lock_guard<std::mutex> lk(fCleanupMu);
        // Copied for the thread, which then needs nothing from the log object.
        const int keep = fOpt.keepFiles;
        fCleanups.emplace_back([dir, prefix, keep] { CleanLogFiles(dir, prefix, keep); });
    } catch (...) {
        // an old file more is no reason to fail the start
    }
}

void TkvqLog::JoinCleanup() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lk(fCleanupMu);
        // Taken out under the lock but joined without it, so a long cleanup does not block
        // StartLogCleanup.
        threads.swap(fCleanups);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// Deletes the oldest matching files until keep are left. dir must end with "/", because file names
// are simply added to it.
void CleanLogFiles(const std::u16string& dir, const std::u16string& prefix, int keep) {
    struct Entry {
        std::string path;
        struct timespec mtime;
    };
    std::vector<Entry> files;
    const std::string dir8 = Utf16ToUtf8(dir);
    DIR* d = ::opendir(dir8.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::u16string name = Utf8ToUtf16(e->d_name);
        // Case does not matter here, so the ".LOG" that Init writes matches as well.
        if (name.size() < prefix.size() || !SameText(name.substr(0, prefix.size()), prefix) ||
            !ends_with_ci(name, u".log"))
            continue;
        struct stat st;
        const std::string path = dir8 + e->d_name;
        // lstat looks at a link itself, so links and folders are neither counted nor deleted.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({path, st.st_mtim});
    }
    ::closedir(d);
    if (files.size() <= size_t(std::max(keep, 0))) return;
    // Oldest first; nanoseconds decide between files of the same second.
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec
                                                : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    // With 12 files and a keep of 10, i takes the values 0 and 1, and the two oldest go.
    for (size_t i = 0; i + size_t(keep) < files.size(); ++i)
        ::unlink(files[i].path.c_str());  // a file already gone or locked is skipped
}

// Built with the default options on first use, which also starts its writer thread. Init must
// still be called before lines are accepted.
TkvqLog& GlobalLog() {
    static TkvqLog log;
    return log;
}

}  // namespace kvq
