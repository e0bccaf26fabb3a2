/*
 * Escapes control bytes in outside text for a log line in one pass over its bytes, copying every
 * other byte unchanged; the error overload escapes the error's text.
 */
#include "worker/log_text.h"

#include "base/escape.h"

namespace worker {

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      // A newline, return or tab that base::AppendShortEscape does not append falls through to
      // \xHH.
      if ((c == '\n' || c == '\r' || c == '\t') && base::AppendShortEscape(out, text[i])) continue;
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const unsigned char low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(kHex[low >> 4]);
      out.push_back(kHex[low & 15]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string EscapeControls(const base::Error& err) { return EscapeControls(err.Text()); }

}  // namespace worker
