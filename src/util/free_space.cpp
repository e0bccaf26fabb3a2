#include "util/free_space.h"

#include "platform/fs.h"

namespace util {

// Every caller hands in the shared folder, whose path is a local one as the system writes it: a
// backslash in it is part of a name, not a separator.
base::Result<uint64_t> GetFreeSpace(std::string_view dir) {
  return platform::FreeSpace(std::string(dir));
}

}  // namespace util
