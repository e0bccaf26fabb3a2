/*
 * Reads this computer's files for hearth-ui: subfolder listings for the folder browser, and
 * preview bytes at a path the agent reported. ListFolders cleans the path, records its parent and
 * keeps entries that are folders or links resolving to folders, up to kMaxFolders. ReadThumb first
 * checks the shape of the reported path, then that thumbRoot and its local subfolder are private,
 * then opens without following a final link and judges the opened descriptor, so the size and type
 * checks apply to the file actually read.
 */
#include "local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp_dir.h"

namespace hearthui {
namespace {

// A folder that only we can enter and that is what its name says: not a link, ours, mode 0700.
base::Error privateFolder(const std::string& path) {
  // lstat rather than stat, so a link at path is judged as a link and refused, not as its target.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return base::Error::New(path + " is missing");
  // The mask keeps setuid, setgid and sticky bits, so 01700 is refused as well as 0755.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    return base::Error::New(path + " is not a private folder of ours");
  }
  return {};
}

}  // namespace

base::Result<FolderListing> ListFolders(const std::string& path) {
  FolderListing out;
  if (path.empty() || path[0] != '/') {
    return {out, base::Error::New("the folder must be an absolute path (starting with /)")};
  }
  out.path = platform::OsPath(path);
  if (out.path != "/") out.parent = platform::OsPath(platform::DirName(out.path));
  auto [entries, err] = platform::ReadDir(out.path);
  if (err) return {out, err};
  for (const auto& e : entries) {
    bool folder = e.info.IsDir();
    if (e.info.kind == platform::FileKind::Link) {
      // Stat follows the link; a broken link or an unreachable target is not listed.
      auto target = platform::Stat(platform::ChildPath(out.path, e.name));
      folder = !target.err && target.value.IsDir();
    }
    if (!folder) continue;
    // Checked before the push, so at most kMaxFolders names are kept, and truncated is set only
    // when one more folder exists.
    if (out.folders.size() == kMaxFolders) {
      out.truncated = true;
      break;
    }
    out.folders.push_back(e.name);
  }
  return {out, {}};
}

std::string ThumbRoot() { return platform::UserTempDirPath("hearth-thumbs"); }

base::Result<std::string> ReadThumb(const std::string& reported, const std::string& thumbRoot,
                                    size_t maxBytes) {
  const std::string dir = thumbRoot + "/local";
  std::string name = reported.size() > dir.size() + 1 ? reported.substr(dir.size() + 1) : "";
  // Exactly dir + "/" + a plain name: no other folder, no "..", no second separator.
  if (reported.compare(0, dir.size() + 1, dir + "/") != 0 || name.empty() || name[0] == '.' ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    return {"", base::Error::New("not a preview file of the agent")};
  }
  if (auto err = privateFolder(thumbRoot)) return {"", err};
  if (auto err = privateFolder(dir)) return {"", err};
  // O_NONBLOCK keeps open from hanging on a FIFO, which the fstat check below then refuses.
  int fd = open(reported.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {"", base::Error::New("the preview file cannot be opened")};
  std::string bytes;
  struct stat st;
  base::Error err;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = base::Error::New("the preview is not a plain file");
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    err = base::Error::New("the preview file is too large");
  } else {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      // Stops on end of file or a read error; if the file shrank meanwhile, only the bytes that
      // arrived are kept.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (bytes.empty()) err = base::Error::New("the preview file is empty");
  }
  close(fd);
  // A failed read returns no partial bytes.
  if (err) bytes.clear();
  return {bytes, err};
}

}  // namespace hearthui
