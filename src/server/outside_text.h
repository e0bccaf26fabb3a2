// Outside texts on their way into the agent's log: command names, request lines, paths and names
// that a client or a device chose. Escaped, so that a newline in a file name cannot write a line
// of its own into the log, and clipped, so that a client cannot grow the log by the megabyte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// How much of one outside text a log line carries.
inline constexpr size_t kMaxLoggedBytes = 256;

// text cut to its first kMaxLoggedBytes bytes (never inside a UTF-8 sequence), followed by
// "... (N bytes)" when it was longer.
std::string clipText(std::string_view text);

// clipText, then control characters escaped as worker::EscapeControls does.
std::string outsideText(std::string_view text);

}  // namespace server
