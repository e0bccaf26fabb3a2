// Previews of the shared folder's images: small JPEG files, made once per source path and kept in
// a cache folder of our own under the temporary folder.
//
// The cache lives in thumbDir(), a folder that only we may enter (see platform/temp_dir.h): the
// temporary folder is shared with every user of the machine, and names there that anyone can
// predict could be made or linked by someone else first. Network previews (at most 40x40) live in
// its subfolder "net", local ones (at most 72x72) in "local", so that each function always returns
// the size it promises even where the two naming rules give one name. Inside them the names are
// the MD5 digest (GetMd5, ids.h) of the source path's text, then ".jpg" (net) or the source's
// lower-cased extension (local); the content is JPEG whatever the name ends with. A name depends
// only on the path text: once made, a preview is served for that text until someone deletes it,
// even if the source changes.
//
// Every preview is written to a temporary file and renamed into place, so a preview is served
// whole or not at all and a failure leaves nothing behind. An empty cache file (what a crash may
// leave) counts as missing. Before any use the cache folders are checked: a folder that is not
// ours, has other permission bits than 0700 or is a symbolic link is refused with an error, and
// nothing in it is served or written.
//
// Both functions hold no lock and may be called from any thread; two calls for the same path at
// once may both make the preview, and each caller gets a whole one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "util/image.h"

namespace util {

// The cache folder: platform::UserTempDirPath("hearth-thumbs"), i.e. "$TMPDIR/hearth-thumbs-UID"
// (TMPDIR, else /tmp), taken once at the first call of any function here and never changed.
const std::string& thumbDir();

// The lower-cased extension of path: the text from the last "." to the end, where the search for
// the dot stops at the last "/" (a backslash does not stop it); "" when the last part has no dot.
// "D:\Share\album.old\photo" gives ".old\photo". Only ASCII letters are lower-cased.
std::string imageExt(std::string_view path);

// The JPEG bytes of the preview of the image at filePath, fitted within 40x40 pixels (never
// enlarged). ErrNotImage, touching no file, when imageExt(filePath) is not ".jpg", ".jpeg", ".png"
// or ".gif". A cache hit is one file read; a miss opens and decodes the source, makes, stores and
// returns the preview. On failure (the cache folder refused, the source missing or undecodable,
// the preview not stored) the bytes are empty and the first error is returned.
base::Result<std::string> GetNetThumb(const std::string& filePath);

// The same for filePath within the shared folder share, as the callers build it (share, the
// device's path, maybe cleaned with '/' as the only separator): the source is opened beneath the
// shared folder (platform/beneath.h), so a link that leads out of it is refused (ErrOutside of
// platform) and none is read. A filePath that does not lie within share is refused the same way.
// The cache name is made from filePath as given, as above. The thumbnail connections and the admin
// channel call these two-argument forms; the forms with filePath alone open whatever filePath
// names, links and all, and are never to be given a path that a device chose.
base::Result<std::string> GetNetThumb(const std::string& share, const std::string& filePath);

// The path of the preview file of the image at filePath, fitted within 72x72 pixels. The file name
// ends in the source's lower-cased extension; the content is JPEG. ErrNotImage as GetNetThumb, with
// an empty path. A cache hit opens and closes the file; a miss makes it as GetNetThumb does. The
// path is returned even with an error but is then not to be used.
base::Result<std::string> GetLocalThumb(const std::string& filePath);
base::Result<std::string> GetLocalThumb(const std::string& share, const std::string& filePath);

}  // namespace util
