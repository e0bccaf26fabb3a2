// Opening and reading regular files.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace platform {

class ShareRoot;

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
// An open stdio file, closed when dropped.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the regular file at path for reading in binary mode. Anything else there (a folder, a
// named pipe, a device) is refused with an error instead of being opened, so a pipe without a
// writer can never block the caller. On failure the file is empty and the error names the path.
// Backslashes in path are separators. Safe from any thread.
base::Result<File> OpenRead(const std::string& path);

// OpenRead of rel beneath root (see beneath.h): a link that leads out of it is refused with
// ErrOutside.
base::Result<File> OpenRead(const ShareRoot& root, std::string_view rel);

// The same as a descriptor (blocking, read-only), for streaming.
base::Result<UniqueFd> OpenReadFd(const ShareRoot& root, std::string_view rel);

// The whole content of the regular file at path, or an error (as OpenRead, or a read error) with
// an empty text.
base::Result<std::string> ReadAll(const std::string& path);

// True when the regular file at path opens for reading and holds at least one byte. Opens it and
// closes it at once.
bool OpensNonEmpty(const std::string& path);

}  // namespace platform
