// Outside texts (file names, paths, device names, request texts) on their way into a log or
// printed line. A device chooses file names, and a name holding a newline would otherwise write a
// line of its own choosing into the log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace worker {

// text with every control character escaped: \n, \r and \t as those two characters, any other
// byte below 0x20 and 0x7F as \xHH, and the C1 controls (U+0080 to U+009F, which some terminals
// act on) as \u00HH. Everything else, backslashes and bytes that are not UTF-8 included, is kept
// as it is, so paths read as they are written.
std::string EscapeControls(std::string_view text);

// The text of err, escaped as above.
std::string EscapeControls(const base::Error& err);

}  // namespace worker
