/*
 * Small host queries: the machine's name, raising the open-descriptor soft limit to the hard one,
 * and environment lookups with a fallback.
 */
#include "platform/host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/os_error.h"

namespace platform {

base::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer leaves a final NUL even when a name is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return {"", OsError("hostname")};
  return {buf, {}};
}

void RaiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace platform
