// Desktop notifications through the session bus.
#pragma once

#include <string>

namespace seekdesk::x11 {

// Shows a notification when a notification service answers on the session
// bus; false (nothing shown) when there is no bus or no service.
bool DesktopNotify(const std::u16string& title, const std::u16string& body);

}  // namespace seekdesk::x11
