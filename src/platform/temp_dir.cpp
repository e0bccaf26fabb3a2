#include "platform/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"

namespace platform {
namespace {

// Every backslash is a separator once a path reaches the operating system.
std::string osPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string octal(unsigned mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// What is wrong with the folder described by st for private use, or "" when nothing is.
std::string unfitness(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != geteuid()) {
    return "is owned by user " + std::to_string(st.st_uid) + ", not by us (" +
           std::to_string(geteuid()) + ")";
  }
  unsigned mode = st.st_mode & 07777;
  if (mode != 0700) return "has mode " + octal(mode) + ", not 0700";
  return "";
}

}  // namespace

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string UserTempDirPath(std::string_view prefix) {
  std::string dir = TempDir();
  if (dir != "/") dir += '/';
  dir += prefix;
  dir += '-';
  dir += std::to_string(geteuid());
  return dir;
}

base::Error EnsurePrivateDir(const std::string& path) {
  const std::string p = osPath(path);
  bool created = false;
  if (mkdir(p.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return OsError("create private folder " + path);
  }

  // lstat sees a link itself rather than what it points to.
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return OsError("inspect private folder " + path);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return base::Error::New("private folder " + path + " " + unfitness(st) + ": refused");
  }

  // Check (and, when new, set the mode of) the very folder that we open: O_NOFOLLOW and
  // O_DIRECTORY refuse a link or a file swapped in between lstat and open.
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Error::New("private folder " + path + " was replaced while checked: refused");
    }
    return OsError("open private folder " + path);
  }
  base::Error err;
  if (fstat(fd, &st) != 0) {
    err = OsError("inspect private folder " + path);
  } else if (created && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
             (st.st_mode & 07777) != 0700) {
    // Our own new folder: the umask or a set-group-id parent may have changed its bits.
    if (fchmod(fd, 0700) != 0 || fstat(fd, &st) != 0) err = OsError("set mode of " + path);
  }
  if (!err) {
    std::string why = unfitness(st);
    if (!why.empty()) err = base::Error::New("private folder " + path + " " + why + ": refused");
  }
  close(fd);
  return err;
}

}  // namespace platform
