// The image decoders behind previews (JPEG, PNG, GIF) on hostile files. First byte: the format
// and whether the preview path (decodeForBox, which scales a JPEG while decoding) or the whole
// decode is taken; the rest is the file. A decoded image must be what the header promises: width
// and height of at least 1, within the pixel bound, three bytes a pixel.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/image.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

void checkImage(const util::Image& img) {
  check(img.width >= 1 && img.height >= 1, "an empty decoded image");
  check(int64_t{img.width} * img.height <= util::kMaxImagePixels, "beyond the pixel bound");
  check(img.rgb.size() == size_t(img.width) * img.height * 3, "pixels and size disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kExts[] = {".jpg", ".png", ".gif"};
  std::string_view ext = kExts[data[0] % 3];
  const bool box = (data[0] / 3) % 2 == 1;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
  if (!f) return 0;
  if (box) {
    auto [d, err] = util::decodeForBox(ext, f, 256, 256);
    if (!err) {
      checkImage(d.image);
      check(d.fullWidth >= d.image.width && d.fullHeight >= d.image.height, "scaled up");
    }
  } else {
    auto [img, err] = util::decode(ext, f);
    if (!err)
      checkImage(img);
    else
      check(img.rgb.empty(), "an error came with pixels");
  }
  std::fclose(f);
  return 0;
}
