// The image resampler: fits an image within a box, never enlarging it, with a separable bilinear
// (triangle) filter. Pure functions on values; any thread may call them.
#pragma once

#include "util/image.h"

namespace util {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size of src fitted within box, by the exact integer rule of previews:
// - src at most box in both dimensions: src itself (a preview is never enlarged);
// - else, when src is wider than the box: width = box width, height = src.height * box.width /
//   src.width (integer division, at least 1); then, when that height exceeds the box height:
//   width = width * box.height / height (integer division, at least 1), height = box height.
// 400x300 in 40x40 gives 40x30, 300x400 gives 30x40, 1000x10 gives 40x1.
// Sizes must be at least 1.
Size fitSize(Size src, Size box);

// Resamples src to exactly to (each at least 1) with a separable triangle filter, 1 - distance:
// two taps when an axis keeps or grows its size; when it shrinks by a factor f the kernel is
// stretched to a radius of f source pixels, so every source pixel contributes to the result.
// Sampling positions are pixel centres; the window is cut at the image border and its weights
// normalised there. A same-size resample returns a copy.
Image resample(const Image& src, Size to);

// The resampler's one operation: img fitted within maxWidth by maxHeight (fitSize), resampled
// bilinearly (resample), or img itself, unchanged, when it already fits.
Image fitWithin(int maxWidth, int maxHeight, Image img);

}  // namespace util
