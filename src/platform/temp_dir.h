// The temporary folder, and private folders of our own inside it.
//
// The temporary folder is shared with every user of the machine: anyone may create a name there
// before we do, or put a symbolic link where we expect a folder. A private folder is one that we
// own, that nobody else may enter (mode 0700 exactly) and that is a real folder, not a link. Only
// inside such a folder may we use predictable file names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The operating system's folder for temporary files: $TMPDIR when it is set and not empty, else
// "/tmp". Trailing slashes are dropped (but "/" stays "/"). Read from the environment at every
// call; callers that must keep one value take it once.
std::string TempDir();

// The path of this user's folder named prefix under TempDir(): TempDir() + "/" + prefix + "-" +
// the effective user id, so that two users on one machine never reach for the same name. Only
// builds the text; EnsurePrivateDir makes and checks the folder.
std::string UserTempDirPath(std::string_view prefix);

// Makes path a folder with mode 0700 when nothing is there, then checks what is there: it must be
// a folder, not a symbolic link, owned by the effective user, with permission bits exactly 0700
// (no set-id or sticky bit, nothing for group or others). A folder that we have just made gets its
// mode set to 0700 whatever the umask or a set-group-id parent would give it; a folder that was
// there before is never changed, only refused. The parent must exist. Returns an empty error when
// the folder is fit for private files, else an error naming the path and what is wrong.
// Backslashes in path are separators. Safe to call from any thread, as often as wanted.
base::Error EnsurePrivateDir(const std::string& path);

}  // namespace platform
