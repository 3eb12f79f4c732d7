/*
 * Hands a list of parameters to the viewer program. If a viewer is found on the message bus, the
 * items go to it as one byte record; otherwise the program is started with them as its arguments.
 * The port does the finding, sending and starting, so the choice between the two ways stays apart
 * from the system calls. A started process is waited for on a thread of its own, so the caller
 * does not block until it ends.
 */
#include "seekdesk/viewer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "kvq/common_utils.h"
#include "kvq/msgbus.h"
#include "kvq/text.h"

extern char** environ;

namespace seekdesk {

namespace {

// The items as the comma-separated text of a string list.
std::u16string delimited_text(const Items& items) {
    // Items with a comma are quoted so that they can be told from two items: "a,b" and "c" give
    // "a,b",c. The result is only logged.
    std::u16string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += u',';
        out += QuoteItem(items[i], u",");
    }
    return out;
}

// The items as the started viewer's argument vector: what its command line
// would carry, without a round trip through a command-line text (copied
// text may hold quotes and backslashes that would split or join items
// there).  An empty item among others leaves no argument, a sole one does.
Items ViewerArguments(const Items& items) {
    if (items.size() == 1) return items;
    Items args;
    for (const auto& item : items)
        if (!item.empty()) args.push_back(item);
    return args;
}

void info(kvq::TkvqLog* log, std::u16string_view cls, std::u16string_view text) {
    if (log) log->Info(0, text, cls);
}

}  // namespace

bool SystemViewerPort::FindViewer() { return kvq::BusFind(kViewerClass); }

void SystemViewerPort::SendRecord(const std::string& record) {
    kvq::BusMessage m;
    m.msg = kvq::WM_COPYDATA;
    m.dwData = kCopyDataTag;
    m.data = record;
    kvq::BusSend(kViewerClass, m);  // the answer is not used
}

bool SystemViewerPort::Start(const std::u16string& program, const Items& args) {
    const pid_t pid = SpawnProgram(program, args, u"");
    if (pid < 0) return false;
    // The child has to be waited for, or it would stay as a zombie after its end. True means that
    // the process was started, not that the viewer is ready.
    ReapLater(pid);
    return true;
}

std::u16string ViewerPath() { return kvq::KvData().ExeDir + u"OculatV3"; }

void StartViewerWithParameters(kvq::TkvqLog* log, std::u16string_view cls, const Items& items,
                               ViewerPort& port) {
    try {
        const std::u16string path = ViewerPath();
        // Skips building the texts when there is no log.
        if (log) {
            std::u16string text;
            for (const auto& item : items) text += item + u"\r\n";
            info(log, cls, u"Viewer Path: " + path);
            info(log, cls, u"lsparam.Text: " + text);
            info(log, cls, u"lsparam.DelimitedText: " + delimited_text(items));
        }
        if (port.FindViewer()) {
            info(log, cls, u"SendMessage");
            port.SendRecord(EncodeCopyData(items));
        } else {
            info(log, cls, u"ShellExecute");
            port.Start(path, ViewerArguments(items));
        }
    } catch (...) {
        // No exception from the search, the record or the start reaches the caller; without a log
        // the failure passes silently.
        if (log) log->Exception(0, u"StartViewerWithParameters", cls);
    }
}

// The text is read by a different rule on each path: SplitTextForm keeps a space after a
// backslash, while SplitCommandLine keeps spaces within quotes.
void StartViewerWithParameters(kvq::TkvqLog* log, std::u16string_view cls, std::u16string_view text,
                               ViewerPort& port) {
    try {
        const std::u16string path = ViewerPath();
        info(log, cls, u"Viewer Path: \"" + path + u"\"");
        info(log, cls, u"lsparam: \"" + std::u16string(text));
        if (port.FindViewer()) {
            info(log, cls, u"SendMessage");
            port.SendRecord(EncodeCopyData(SplitTextForm(text)));
        } else {
            info(log, cls, u"ShellExecute");
            port.Start(path, SplitCommandLine(text));
        }
    } catch (...) {
        if (log) log->Exception(0, u"StartViewerWithParameters", cls);
    }
}

pid_t SpawnProgram(const std::u16string& program, const Items& args, const std::u16string& dir) {
    std::vector<std::string> argv8{kvq::Utf16ToUtf8(program)};
    for (const auto& a : args) argv8.push_back(kvq::Utf16ToUtf8(a));
    std::vector<char*> argv;
    // The pointers are taken only once argv8 is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. argv8 must also outlive the spawn call.
    for (auto& a : argv8) argv.push_back(a.data());
    // The argument vector must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string dir8 = kvq::Utf16ToUtf8(dir);
    // Changes the folder in the child alone, before the program is loaded, so a relative program
    // path is resolved from there. An empty dir keeps the caller's folder.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir8.c_str());
    pid_t pid = -1;
    // No search through PATH takes place, so program has to be a path. The call returns the error
    // number itself, which is why rc is compared with 0.
    const int rc = posix_spawn(&pid, argv8[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// waitpid blocks until the child ends, hence the detached thread, which holds its own copy of pid.
// An interrupted wait is repeated; another error ends the thread. Nothing else should wait for the
// same pid.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace seekdesk
