// The two places where hearth-ui reads this computer's files itself: the folder browser that picks
// the shared folder, and the preview files the agent makes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace hearthui {

// One folder of the folder browser.
struct FolderListing {
  std::string path;                  // absolute and cleaned
  std::string parent;                // "" at "/"
  std::vector<std::string> folders;  // names of the subfolders (links to folders too), sorted
  bool truncated = false;            // more than kMaxFolders: the rest is left out
};

inline constexpr size_t kMaxFolders = 5000;

// The subfolders of the absolute path. A relative path, or one that is not a folder, is an error
// that says so.
base::Result<FolderListing> ListFolders(const std::string& path);

// The folder under which the agent keeps its previews: "$TMPDIR/hearth-thumbs-UID" (TMPDIR, else
// /tmp), as the agent names it. hearth-ui must run with the agent's TMPDIR to show previews.
std::string ThumbRoot();

// The bytes of the preview file at reported, a path the agent gave in answer to "getThumb". It is
// read only when it is a plain file directly inside ThumbRoot()/local, every folder on the way is
// ours alone (a real folder, owned by us, mode 0700) and the file is not a link; anything else, or
// a file over maxBytes, is refused. thumbRoot is ThumbRoot() outside tests.
base::Result<std::string> ReadThumb(const std::string& reported, const std::string& thumbRoot,
                                    size_t maxBytes = 4 << 20);

}  // namespace hearthui
