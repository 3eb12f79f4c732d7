#include "notify.h"

#include <cstdlib>
#include <filesystem>

#include "kvq/text.h"

// glib's headers after ours
#include <libnotify/notify.h>

namespace seekdesk::x11 {

namespace {

// A session bus is there to ask: named in the environment, or the user's
// bus socket in the runtime folder.  Without one nothing is started.
bool HaveSessionBus() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && *addr) return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return run && *run && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

}  // namespace

bool DesktopNotify(const std::u16string& title, const std::u16string& body) {
    if (!HaveSessionBus()) return false;
    if (!notify_is_initted() && !notify_init("velkorn SeekDesk 362 Notification")) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) return false;
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    const std::string t = kvq::Utf16ToUtf8(title), b = kvq::Utf16ToUtf8(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    const bool shown = notify_notification_show(n, nullptr);
    g_object_unref(G_OBJECT(n));
    return shown;
}

}  // namespace seekdesk::x11
