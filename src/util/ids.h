// Random identifiers and the text digest.
// All three are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace util {

// 16 random characters of digits and ASCII letters (randStr(16, "alphanum")): the local token and
// every connection identifier. Not an RFC 4122 identifier.
std::string UUID();

// strSize random characters from the alphabet named by randType: "alphanum" (digits, upper, lower),
// "alpha" (upper, lower) or "number" (digits). Each character is the alphabet entry at
// (random byte mod alphabet length), in the alphabet's fixed order. A negative count gives "".
// An unknown kind is a programming error and stops the process, as does a failing random source:
// a predictable identifier must never be handed out.
std::string randStr(int64_t strSize, std::string_view randType);

// The MD5 digest of msg's bytes as 32 lower-case hex digits. The error is always empty.
base::Result<std::string> GetMd5(std::string_view msg);

}  // namespace util
