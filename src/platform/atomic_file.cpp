/*
 * Writes a file all or nothing: the caller's write fills a temporary file in the target's folder,
 * which is flushed, closed and renamed onto the target only when every step succeeded, and removed
 * otherwise.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/os_error.h"

namespace platform {
namespace {

std::string osPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path,
                            const std::function<base::Error(std::FILE* file)>& write) {
  const std::string p = osPath(path);
  const size_t slash = p.rfind('/');
  // For "logs/a.txt" dir is "logs" and name "a.txt"; for "a.txt" dir is ".", so the temporary file
  // lands beside the target and the rename stays in one folder.
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) return base::Error::New("write " + path + ": no file name");

  std::string tmp = dir + "/." + name + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return OsError("create temporary file for " + path);
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    base::Error err = OsError("open temporary file for " + path);
    close(fd);
    unlink(tmp.c_str());
    return err;
  }

  base::Error err = write(file);
  // Flushing first makes errors of buffered writes show up here, not only at close.
  if (!err && (std::fflush(file) != 0 || std::ferror(file) != 0)) {
    err = OsError("write " + path);
  }
  // The stream is closed even after a failure; its own error counts only when none came earlier.
  if (std::fclose(file) != 0 && !err) err = OsError("close " + path);
  if (!err && std::rename(tmp.c_str(), p.c_str()) != 0) err = OsError("rename into " + path);
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace platform
