// Client text on its way into the log.
//
// Whatever a client sends (a rejected frame, a user name, a request type)
// may carry line breaks and other control characters with which it could
// write lines of its own into the log, and a request may carry a password
// or a session id.  These helpers make such text safe for one log line;
// they work on bytes and take time linear in what they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvq {

// `text` with every control character escaped: C0 and DEL as \n, \r, \t or
// \xNN, the C1 controls and the Unicode line and paragraph separators as
// \uNNNN, and bytes that are not UTF-8 as \xNN.  Everything else, the
// backslash included, stays as it is.
std::string log_escape(std::string_view text);

// The part of a request frame that may be written down: at most `limit`
// bytes of it (cut on a character boundary), without the session id
// element and, in login and password requests, without the password
// (`_kvqReq__data`, `data`) and `parameter` elements.  An element whose end
// lies beyond the cut is dropped to the end.  Not escaped: the result also
// fills the dump files of rejected frames.
std::string cut_secrets(std::string_view frame, std::size_t limit);

// The dump of a rejected frame: cut_secrets, and then cut before any
// further "sessionid" text (in any case), so that a damaged element name
// cannot carry a session id into the file.
std::string cut_for_dump(std::string_view frame, std::size_t limit);

// A value from a client or from stored data for a log line: escaped as
// log_escape does, and when longer than `limit` bytes cut (on a character
// boundary of the input) with "... (N Bytes)" naming the whole size, so
// that one value cannot fill the log.
inline constexpr std::size_t kLogValueLimit = 1024;
std::string log_value(std::string_view text, std::size_t limit = kLogValueLimit);

// One log line's worth of a frame: cut_secrets, "..." when it was
// shortened, then escaped.
std::string frame_for_log(std::string_view frame, std::size_t limit);

}  // namespace kvq
