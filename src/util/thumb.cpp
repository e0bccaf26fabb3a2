/*
 * Serves cached JPEG previews of image files. netThumb and localThumb check the extension, ensure
 * the private cache subfolder exists, and name the cache file by the MD5 of the path text; a
 * non-empty cached file is a hit. On a miss, makePreview opens the source (directly, or beneath
 * the share root via source), decodes it with decodeForBox, resamples it to the size fitSize
 * derives from the full source size, and writes it atomically as JPEG. Net callers get the bytes
 * and local callers get the path. The only state shared between calls is the static cache root
 * held by thumbDir.
 */
#include "util/thumb.h"

#include <optional>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/beneath.h"
#include "platform/file_read.h"
#include "platform/path.h"
#include "platform/temp_dir.h"
#include "util/ids.h"
#include "util/image.h"
#include "util/resample.h"

namespace util {
namespace {

// Box edges in pixels; each is passed as both maxWidth and maxHeight.
constexpr int kNetBox = 40;
constexpr int kLocalBox = 72;

bool isImageExt(std::string_view ext) {
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

// The cache folder and its subfolder sub, made when missing and checked at every use: the
// temporary folder may be cleaned, or our folder replaced, while the process runs.
base::Result<std::string> cacheDir(const char* sub) {
  const std::string& root = thumbDir();
  if (base::Error err = platform::EnsurePrivateDir(root)) return {"", err};
  std::string dir = root + "/" + sub;
  if (base::Error err = platform::EnsurePrivateDir(dir)) return {"", err};
  return {std::move(dir), {}};
}

// Opens the source image: by its path alone, or beneath the shared folder.
struct source {
  // A reference, so the caller's path string must outlive the source; the public wrappers pass
  // their own parameters.
  const std::string& path;
  const std::string* share = nullptr;

  base::Result<platform::File> open() const {
    if (!share) return platform::OpenRead(path);
    std::optional<std::string> rel = platform::RelBeneath(*share, path);
    // A path that does not lie within share gets the same error as a link that leads out of it.
    if (!rel) return {nullptr, platform::ErrOutside};
    auto [root, err] = platform::ShareRoot::Open(*share);
    if (err) return {nullptr, err};
    return platform::OpenRead(root, *rel);
  }
};

// Decodes the source, fits it within box by box and stores it as JPEG at dest.
base::Error makePreview(const source& src, std::string_view ext, int box, const std::string& dest) {
  auto [file, openErr] = src.open();
  if (openErr) return openErr;
  auto [decoded, decodeErr] = decodeForBox(ext, file.get(), box, box);
  if (decodeErr) return decodeErr;
  // The source is closed before resampling and writing, so it is not held open while the preview
  // is stored.
  file.reset();

  // The size comes from the source's own size; the image may have been decoded smaller.
  const Size to = fitSize({decoded.fullWidth, decoded.fullHeight}, {box, box});
  // Example: a 4000x3000 JPEG in a 40 box fits to 40x30, decodes at 1/8 as 500x375 and is
  // resampled. A source already within the box decodes at its own size and is moved without
  // copying.
  Image preview = (decoded.image.width == to.width && decoded.image.height == to.height)
                      ? std::move(decoded.image)
                      : resample(decoded.image, to);
  return platform::WriteFileAtomic(
      dest, [&preview](std::FILE* out) { return encode(".jpg", out, preview); });
}

}  // namespace

const std::string& thumbDir() {
  static const std::string dir = platform::UserTempDirPath("hearth-thumbs");
  return dir;
}

std::string imageExt(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // For "a/b.c/photo" the dot (index 3) lies before the last part (from 6), so the result is "".
  if (dot == std::string_view::npos || dot < from) return "";
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

namespace {

base::Result<std::string> netThumb(const source& src) {
  const std::string& filePath = src.path;
  const std::string ext = imageExt(filePath);
  if (!isImageExt(ext)) return {"", ErrNotImage};
  auto [dir, dirErr] = cacheDir("net");
  if (dirErr) return {"", dirErr};
  auto [digest, md5Err] = GetMd5(filePath);
  if (md5Err) return {"", md5Err};
  const std::string path = dir + "/" + digest + ".jpg";

  // A read error or an empty file, which a crash may leave, counts as a miss and the preview is
  // remade.
  if (auto [cached, err] = platform::ReadAll(path); !err && !cached.empty()) {
    return {std::move(cached), {}};
  }
  if (base::Error err = makePreview(src, ext, kNetBox, path)) return {"", err};
  // Reading the stored file back means a miss returns the same bytes that later hits serve.
  auto [made, readErr] = platform::ReadAll(path);
  if (readErr) return {"", readErr};
  return {std::move(made), {}};
}

base::Result<std::string> localThumb(const source& src) {
  const std::string& filePath = src.path;
  const std::string ext = imageExt(filePath);
  if (!isImageExt(ext)) return {"", ErrNotImage};
  auto [dir, dirErr] = cacheDir("local");
  if (dirErr) return {"", dirErr};
  auto [digest, md5Err] = GetMd5(filePath);
  if (md5Err) return {"", md5Err};
  std::string thumbPath = dir + "/" + digest + ext;

  // Only opening is checked here; the path goes back together with any makePreview error.
  if (platform::OpensNonEmpty(thumbPath)) return {std::move(thumbPath), {}};
  base::Error err = makePreview(src, ext, kLocalBox, thumbPath);
  return {std::move(thumbPath), err};
}

}  // namespace

base::Result<std::string> GetNetThumb(const std::string& filePath) { return netThumb({filePath}); }

base::Result<std::string> GetNetThumb(const std::string& share, const std::string& filePath) {
  return netThumb({filePath, &share});
}

base::Result<std::string> GetLocalThumb(const std::string& filePath) {
  return localThumb({filePath});
}

base::Result<std::string> GetLocalThumb(const std::string& share, const std::string& filePath) {
  return localThumb({filePath, &share});
}

}  // namespace util
