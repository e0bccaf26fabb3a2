// Decoding and encoding the image files that previews are made of: JPEG (libjpeg-turbo), PNG
// (libpng) and GIF (giflib), chosen by a lower-cased extension.
//
// The decoders are meant for files of unknown origin: a damaged, truncated or hostile file gives
// an error, never a crash, a hang or an allocation of gigabytes. Images of more than
// kMaxImagePixels pixels (width times height) are refused before their pixels are allocated.
// Every function here may be called from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace util {

// "The file is not a Image type": the extension is none of ".jpg", ".jpeg", ".png", ".gif".
// Made once; compare by identity.
extern const base::Error ErrNotImage;

// The largest image that the decoders produce, in pixels (about 100 megapixels: 300 MB decoded).
// A JPEG preview decodes at a reduced scale, so the limit binds its reduced size; PNG and GIF
// decode whole, and a larger one is refused before anything is allocated.
inline constexpr int64_t kMaxImagePixels = 100'000'000;

// An 8-bit sRGB image without alpha: rows top to bottom, pixels left to right, three bytes
// (red, green, blue) each, no padding. A decoded image has width and height of at least 1 and
// rgb.size() == width * height * 3.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes the whole image in file by ext: JPEG for ".jpg" and ".jpeg", PNG for ".png", the first
// frame of a GIF for ".gif"; any other ext gives ErrNotImage without reading. Grey, palette,
// 16-bit and CMYK sources come out as RGB. Transparent pixels (PNG alpha, the GIF transparent
// colour) are blended onto white, as an image viewer shows them on a white page; the parts of a
// GIF's canvas that its first frame does not cover are white too. On failure the image is empty.
// Reads from the file's current position; the caller keeps ownership of file.
base::Result<Image> decode(std::string_view ext, std::FILE* file);

// Writes img to file in the format of ext (same mapping as decode): JPEG at quality 75 with
// libjpeg's other defaults, PNG and GIF with their encoders' defaults (a GIF gets a palette of at
// most 256 colours made by giflib's quantizer). Any other ext gives ErrNotImage, writing nothing.
// An empty or inconsistent img, or a failing write, gives an error; the file may then hold part of
// the image. The file is neither flushed nor closed.
base::Error encode(std::string_view ext, std::FILE* file, const Image& img);

// What decodeForBox returns: the image (possibly decoded at a reduced scale) and the size of the
// source image itself.
struct BoxDecoded {
  Image image;
  int fullWidth = 0;
  int fullHeight = 0;
};

// decode for a preview that must fit within maxWidth by maxHeight. The preview's size follows
// from the source's full size (fitSize in resample.h); a JPEG is decoded at the smallest DCT scale
// (1/8, 1/4, 1/2 or 1) whose output is, in each dimension, at least twice that preview size and at
// least twice the box (or the source's own size where that is smaller), so that the bilinear step
// still reduces by two or more. Other formats decode at full size.
base::Result<BoxDecoded> decodeForBox(std::string_view ext, std::FILE* file, int maxWidth,
                                      int maxHeight);

}  // namespace util
