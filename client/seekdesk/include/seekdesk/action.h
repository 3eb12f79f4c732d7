// What a hotkey hands to the viewer: the switches built from the search
// text and the hotkey's settings, the screenshot file, and the shell start
// with an optional wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "seekdesk/loop.h"
#include "seekdesk/ocr.h"
#include "seekdesk/params.h"

namespace seekdesk {

struct HotKeySettings {
    int32_t archiveId = -1;
    int32_t storeId = -1;
    std::u16string storeName, archiveName;
    bool searchLinks = false;   // "-R:" instead of "-V:"
    bool gdocIdSearch = false;  // the text itself may be a document id
};

// The location switches, then the search switches for `text` (already
// trimmed); nullopt when nothing is to be handed over.  `log` receives the
// "lssearch: " and "gdocid Match: " lines.
std::optional<Items> HotKeyItems(std::u16string_view text, const HotKeySettings& settings,
                                 const std::function<void(const std::u16string&)>& log);

// The canonical decimal form of a signed 32-bit number: no sign "+", no
// leading zero, within range.
bool IsCanonicalInt32(std::u16string_view text);

// Leading and trailing blanks and control characters removed.
std::u16string TrimControls(std::u16string_view text);

// Writes the picture as a 24-bit PNG into a new file that only its user may
// read (never through a link, never over a file that is there); false when
// the file cannot be made or written.
bool WritePng(const Bitmap24& bmp, const std::string& path);

// Starts `fileName` with `parameter` cut by the Windows command-line rules,
// in `directory` (when not empty), without a shell.  Verbs other than "" and
// "open" give -1, as does a failed start.  With `wait`: waits in steps of
// 100 ms, the loop handling its events between them (when given), and gives
// the exit code (-1 when the program did not end normally); else 0.
int ShellExecute_AndWait(EventLoop* loop, std::u16string_view operation,
                         std::u16string_view fileName, std::u16string_view parameter,
                         std::u16string_view directory, uint16_t show, bool wait);

}  // namespace seekdesk
