// Facts about this computer.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The computer's host name.
base::Result<std::string> HostName();

// Raises this process's soft limit on open descriptors to its hard limit. Walks of the shared
// folder hold one descriptor per folder level, and a device can build a chain of folders as deep as
// the longest path allows; the usual soft limit of 1024 would be spent on one such walk.
void RaiseOpenFileLimit();

// The environment variable's value, or fallback when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace platform
