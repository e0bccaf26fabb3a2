/*
 * Turns an error number into text of the form what, a colon, then strerror's wording; the
 * one-argument form reads errno.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

base::Error OsError(std::string_view what) { return OsError(what, errno); }

base::Error OsError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return base::Error::New(std::move(text));
}

}  // namespace platform
