#include "server/outside_text.h"

#include "worker/log_text.h"

namespace server {

std::string clipText(std::string_view text) {
  if (text.size() <= kMaxLoggedBytes) return std::string(text);
  size_t cut = kMaxLoggedBytes;
  // Step back over continuation bytes, so the cut falls between characters.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) {
    --cut;
  }
  std::string out(text.substr(0, cut));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string outsideText(std::string_view text) { return worker::EscapeControls(clipText(text)); }

}  // namespace server
