// Sizes written for people: 1536 -> "1.5 KiB". Shared by the programs that print tables.
#pragma once

#include <cstdio>
#include <string>

namespace base {

inline std::string HumanSize(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

}  // namespace base
