// The free space of a volume, for the admin channel's storage figure and the upload test.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace util {

// The bytes available to the calling user (disk quotas respected) on the volume that holds the
// folder dir. On failure, for instance a folder that does not exist or an empty dir, returns 0
// and the system's error. Keeps no state; any thread may call it.
base::Result<uint64_t> GetFreeSpace(std::string_view dir);

}  // namespace util
