// Facts about this computer.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The computer's host name.
base::Result<std::string> HostName();

// The environment variable's value, or fallback when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace platform
