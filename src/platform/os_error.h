// Errors from the operating system, worded the same way everywhere: "<what>: <strerror text>".
#pragma once

#include <string_view>

#include "base/error.h"

namespace platform {

// The error for the current errno, e.g. OsError("open data.dat") -> "open data.dat: Permission denied".
base::Error OsError(std::string_view what);
// The same for an explicit error number.
base::Error OsError(std::string_view what, int errnum);

}  // namespace platform
