// Handing switches to the viewer program: to its running instance as a
// copy-data record over the bus, else by starting it from SeekDesk's folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "kvq/log.h"
#include "seekdesk/params.h"

namespace seekdesk {

// What the hand-over needs of the system; the tests put their own in.
struct ViewerPort {
    virtual ~ViewerPort() = default;
    virtual bool FindViewer() = 0;
    virtual void SendRecord(const std::string& record) = 0;
    // Starts the program with its arguments (no shell); false when it failed.
    virtual bool Start(const std::u16string& program, const Items& args) = 0;
};

// The bus and posix_spawn.
class SystemViewerPort : public ViewerPort {
public:
    bool FindViewer() override;
    void SendRecord(const std::string& record) override;
    bool Start(const std::u16string& program, const Items& args) override;
};

// SeekDesk's folder + "OculatV3".
std::u16string ViewerPath();

void StartViewerWithParameters(kvq::TkvqLog* log, std::u16string_view cls, const Items& items,
                               ViewerPort& port);
void StartViewerWithParameters(kvq::TkvqLog* log, std::u16string_view cls, std::u16string_view text,
                               ViewerPort& port);

// Starts a program without a shell, in `dir` when it is not empty; the
// process id, or -1.  The child is not reaped (see ReapLater).
pid_t SpawnProgram(const std::u16string& program, const Items& args, const std::u16string& dir);
// Collects the child's exit in the background, so that it leaves no zombie.
void ReapLater(pid_t pid);

}  // namespace seekdesk
