// The backslash escapes that every quoted text of the agent shares (JSON strings, the watcher's
// event text, the database inspector's keys and values). What each does with other control bytes
// differs and stays with it.
#pragma once

#include <string>

namespace base {

// Appends the two-character escape of c (\" \\ \n \r \t) and returns true; any other byte is left
// to the caller (false).
inline bool AppendShortEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace base
