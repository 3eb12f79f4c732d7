// Messages between the programs of one desktop user, in place of window
// classes and window messages: every class name is a Unix-domain socket in
// the user's runtime folder.  A message carries its number, wParam and
// lParam, a copy-data message also its tag and record; the answer is a
// signed 64-bit result.  Only processes of the same user are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvq {

inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_APP = 0x8000;
inline constexpr size_t kBusRecordLimit = 1 << 20;

struct BusMessage {
    uint32_t msg = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint64_t dwData = 0;  // copy-data: the record's tag
    std::string data;     // copy-data: the record
};

// Stable number of a named message (0xC000..0xFFFF), the same in every process.
uint32_t RegisterBusMessage(std::string_view name);

// The user's folder of bus sockets: $XDG_RUNTIME_DIR/velkorn/, else
// <temp>/velkorn-<uid>/; made with mode 0700 and checked to be the user's own
// folder and no symbolic link.  Empty when no such folder can be had.
std::string BusDir();

// Whether a program of this user serves the class.
bool BusFind(std::string_view className);
// Sends and waits for the answer; nullopt when nobody serves the class or no
// answer came within the time-out.
std::optional<int64_t> BusSend(std::string_view className, const BusMessage& m,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The serving side of one class name.
class BusServer {
public:
    using Handler = std::function<int64_t(const BusMessage&)>;
    BusServer() = default;
    ~BusServer();
    BusServer(const BusServer&) = delete;
    BusServer& operator=(const BusServer&) = delete;

    // Removes a stale socket and listens; false on failure.
    bool Listen(std::string_view className);
    int Fd() const { return fd_; }
    // Serves one waiting connection (call when Fd() is readable).  A peer of
    // another user, or one that does not send a whole message within the
    // time-out, is dropped unanswered.
    void ServeOne(const Handler& handler,
                  std::chrono::milliseconds timeout = std::chrono::seconds(2));
    void Close();

private:
    int fd_ = -1;
    std::string path_;
};

// Serialises the starts of one class (flock on a lock file in BusDir()).
class BusStartLock {
public:
    explicit BusStartLock(std::string_view className);
    ~BusStartLock();
    BusStartLock(const BusStartLock&) = delete;
    BusStartLock& operator=(const BusStartLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    void Release();

private:
    int fd_ = -1;
};

}  // namespace kvq
