// Logging. Every log line goes to standard error as
//   "YYYY/MM/DD HH:MM:SS " + items joined by single spaces + "\n"
// in local time. Items are joined by a space even when an item already ends in one.
// Fatal joins its items without spaces, writes the line the same way and ends the process with
// exit status 1 at once: no destructors, no clean-up. Print writes the file processor's plain
// lines to standard output without the prefix. Each line reaches its stream in one write, so lines
// of different threads never interleave. Any thread may call these.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace base {

namespace detail {
void WriteLogLine(std::string_view body);
[[noreturn]] void WriteFatalLine(std::string_view body);
void WriteStdoutLine(std::string_view body);

template <class... Items>
std::string Join(std::string_view sep, const Items&... items) {
  std::ostringstream out;
  std::string_view s = "";
  ((out << s << items, s = sep), ...);
  return std::move(out).str();
}
}  // namespace detail

template <class... Items>
void Log(const Items&... items) {
  detail::WriteLogLine(detail::Join(" ", items...));
}

template <class... Items>
[[noreturn]] void Fatal(const Items&... items) {
  detail::WriteFatalLine(detail::Join("", items...));
}

template <class... Items>
void Print(const Items&... items) {
  detail::WriteStdoutLine(detail::Join(" ", items...));
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

}  // namespace base
