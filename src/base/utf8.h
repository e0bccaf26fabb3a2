// UTF-8 checks shared by everything that writes text for people or peers: the JSON writer (which
// replaces stray bytes), the watcher's event text and the database inspector (which escape them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that starts at s[i], or 0 when
// none does there (an ASCII byte, a stray or overlong byte, a surrogate half, past U+10FFFF).
// If code is given, it receives the sequence's code point.
inline size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* code = nullptr) {
  const unsigned c = static_cast<unsigned char>(s[i]);
  const size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = c & (0xFFu >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (code) *code = cp;
  return n;
}

// True when all of s is well-formed UTF-8.
inline bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (size_t n = Utf8SequenceLength(s, i)) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace base
