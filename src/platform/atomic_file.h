// Writing a file so that nobody ever sees it half written.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"

namespace platform {

// Writes the file at path through write, all or nothing: write gets a new temporary file in the
// same folder (mode 0600, a random name beginning with "." and the final name, which never looks
// like a final name), and only when write returns an empty error and every byte has reached the
// file system is it renamed onto path, replacing a file that was there. A reader opening path sees
// the old file or the whole new one, never a part. On any failure (of write, of a flush or close,
// of the rename) the temporary file is removed, path is left as it was, and the first error is
// returned. write must neither close the file nor keep it. The folder of path must exist and
// should be private (see temp_dir.h): the temporary name is unpredictable, the final one is not.
// The file is not synced to the disk: a crash may leave path empty on some file systems, so a
// reader that cares treats an empty file as missing. Backslashes in path are separators. Safe to
// call from any thread; two writers of one path both succeed and the later rename wins.
base::Error WriteFileAtomic(const std::string& path,
                            const std::function<base::Error(std::FILE* file)>& write);

}  // namespace platform
