#include "util/free_space.h"

#include "platform/fs.h"
#include "platform/path.h"

namespace util {

base::Result<uint64_t> GetFreeSpace(std::string_view dir) {
  return platform::FreeSpace(platform::OsPath(dir));
}

}  // namespace util
