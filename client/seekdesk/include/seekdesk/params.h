// The program arguments of SeekDesk and the texts it hands to the viewer:
// the copy-data record, the hand-over of a second start, the two ways a
// parameter text is cut into items, and the small file-name routines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace seekdesk {

inline constexpr uint64_t kCopyDataTag = 56813;  // 0xDDED
inline constexpr std::string_view kSeekDeskClass = "velkorn.SeekDesk.V36";
inline constexpr std::string_view kViewerClass = "velkorn.Viewer.V36";
inline constexpr std::string_view kRestoreMessage = "USINGLEINST_ENSURERESTORE";

using Items = std::vector<std::u16string>;

// Every item as UTF-16LE followed by one NUL, then one more NUL.
std::string EncodeCopyData(const Items& items);
// The items up to the first empty one; a record without its end mark gives
// the items it holds whole.
Items DecodeCopyData(std::string_view record);

// The arguments a second start hands to the viewer: "-time" and the argument
// after it, and "-debug", are withheld; "-l:" and "-a:" arguments holding a
// blank get their value quoted; the rest joined by single blanks.
std::u16string HandOverText(const Items& args);

// The poll interval and debug switch of the arguments ("-time" N, "-debug").
struct ShowArgs {
    bool intervalSet = false;
    int64_t intervalMs = 0;
    bool logOn = false;
};
ShowArgs WalkShowArgs(const Items& args);

// The integer at the start of a text: leading blanks, an optional sign, "$"
// or "0x" for hexadecimal, digits up to the first other character; 0 when
// there are none.
int64_t LeadingInt(std::u16string_view text);

// The item in double quotes (its quotes doubled) when it holds a blank, a
// double quote, a control character (unless `quoteControls` is false) or
// one of `alsoQuoted`.
std::u16string QuoteItem(std::u16string_view item, std::u16string_view alsoQuoted = {},
                         bool quoteControls = true);
// Items joined by blanks, each as QuoteItem gives it; one empty item gives "".
std::u16string JoinQuotedItems(const Items& items, bool quoteControls);
// The viewer's parameter text: control characters are quoted too.
std::u16string JoinViewerParams(const Items& items);
// A parameter text cut at blanks not preceded by a backslash, "\ " then
// read as a blank.
Items SplitTextForm(std::u16string_view text);
// A command line cut into arguments by the rules Windows programs read their
// command line with (quotes, doubled quotes and backslashes before quotes).
Items SplitCommandLine(std::u16string_view text);

// Entries of a folder matching a file mask ("*", "?"; letter case ignored).
int32_t CountMaskFiles(std::u16string_view mask);
// `name`, or name + "_" + n for the first n (from the number of entries
// matching name + ext) whose file does not exist.
std::u16string UniqueFileName(std::u16string_view folder, std::u16string_view name,
                              std::u16string_view ext);

// The program's version, four numbers.
std::u16string GetFileVersionText();

}  // namespace seekdesk
