/*
 * StringReader serves its view from the front and shrinks it, returning 0 once empty; StringWriter
 * appends to the caller's string.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size());
  if (count > 0) std::memcpy(buf, data_.data(), count);
  data_.remove_prefix(count);
  return {count, {}};
}

base::Error StringWriter::Write(const char* buf, size_t n) {
  out_.append(buf, n);
  return {};
}

}  // namespace base
