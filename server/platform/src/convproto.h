// The converter host protocol, one request per TCP connection:
//   request:  4-byte big-endian length, a JSON header
//             {"outtype": "png", "pngoptions": "...", "tifoptions": "...",
//              "inputfile": "/path" | null, "file": <bytes> | null,
//              "streams": [["iev_0", <bytes>], ...]},
//             then the file's bytes (when "file" is given), then the streams'
//             bytes in their order;
//   answer:   4-byte big-endian length, a JSON object {"result": {type:
//             Base64 text}} or {"error": "text"}.
#pragma once

#include <cstddef>
#include <string>

namespace vkplat {

inline constexpr std::size_t kMaxHeader = 1 << 20;

// Blocking socket helpers with a deadline per call in seconds (<0: none);
// false on a closed connection, an error or the time-out.
bool send_all(int fd, const char* p, std::size_t n, double timeout);
bool recv_exact(int fd, char* p, std::size_t n, double timeout);

bool send_frame(int fd, const std::string& json, double timeout);
// Reads one length-prefixed JSON text of at most `max` bytes.
bool recv_frame(int fd, std::string& json, std::size_t max, double timeout);

}  // namespace vkplat
