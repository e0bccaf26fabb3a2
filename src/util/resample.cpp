#include "util/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace util {
namespace {

// For each output position along one axis, the first source index, the number of taps, and the
// normalised weights (maxTaps per output, unused ones zero).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;
  int maxTaps = 0;
};

Taps makeTaps(int inSize, int outSize) {
  const double scale = static_cast<double>(inSize) / outSize;
  // Shrinking by f stretches the triangle to radius f, so that the windows of neighbouring
  // outputs (f apart) overlap and leave no source pixel out.
  const double stretch = std::max(scale, 1.0);
  const double radius = stretch;
  Taps t;
  t.maxTaps = static_cast<int>(std::ceil(radius)) * 2 + 1;
  t.first.resize(outSize);
  t.count.resize(outSize);
  t.weights.assign(static_cast<size_t>(outSize) * t.maxTaps, 0.0f);
  for (int i = 0; i < outSize; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo = std::max(static_cast<int>(std::floor(centre - radius + 0.5)), 0);
    int hi = std::min(static_cast<int>(std::floor(centre + radius + 0.5)), inSize);
    hi = std::min(hi, lo + t.maxTaps);
    float* w = &t.weights[static_cast<size_t>(i) * t.maxTaps];
    double sum = 0;
    for (int x = lo; x < hi; ++x) {
      double d = std::abs((x + 0.5 - centre) / stretch);
      double v = d < 1.0 ? 1.0 - d : 0.0;
      w[x - lo] = static_cast<float>(v);
      sum += v;
    }
    if (sum <= 0) {  // cannot happen for sane sizes; keep the nearest pixel rather than black
      int nearest = std::clamp(static_cast<int>(centre), 0, inSize - 1);
      lo = nearest;
      hi = nearest + 1;
      w[0] = 1.0f;
      sum = 1.0;
    }
    for (int k = 0; k < hi - lo; ++k) w[k] = static_cast<float>(w[k] / sum);
    t.first[i] = lo;
    t.count[i] = hi - lo;
  }
  return t;
}

uint8_t toByte(float v) {
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

Size fitSize(Size src, Size box) {
  if (src.width <= box.width && src.height <= box.height) return src;
  int64_t w = src.width;
  int64_t h = src.height;
  if (w > box.width) {
    h = std::max<int64_t>(1, h * box.width / w);
    w = box.width;
  }
  if (h > box.height) {
    w = std::max<int64_t>(1, w * box.height / h);
    h = box.height;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

Image resample(const Image& src, Size to) {
  if (to.width == src.width && to.height == src.height) return src;
  const int sw = src.width;
  const int sh = src.height;
  const int tw = to.width;
  const int th = to.height;

  // Horizontal pass: every source row to tw pixels, kept in float so rounding happens once.
  const Taps hx = makeTaps(sw, tw);
  std::vector<float> mid(static_cast<size_t>(tw) * sh * 3);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* row = &src.rgb[static_cast<size_t>(y) * sw * 3];
    float* out = &mid[static_cast<size_t>(y) * tw * 3];
    for (int x = 0; x < tw; ++x) {
      const float* w = &hx.weights[static_cast<size_t>(x) * hx.maxTaps];
      const uint8_t* p = row + static_cast<size_t>(hx.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (int k = 0, n = hx.count[x]; k < n; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[x * 3 + 0] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }

  // Vertical pass: each output row is a weighted sum of whole intermediate rows, which walks
  // memory in order.
  const Taps vy = makeTaps(sh, th);
  Image dst;
  dst.width = tw;
  dst.height = th;
  dst.rgb.resize(static_cast<size_t>(tw) * th * 3);
  const size_t rowLen = static_cast<size_t>(tw) * 3;
  std::vector<float> acc(rowLen);
  for (int y = 0; y < th; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &vy.weights[static_cast<size_t>(y) * vy.maxTaps];
    for (int k = 0, n = vy.count[y]; k < n; ++k) {
      const float* row = &mid[static_cast<size_t>(vy.first[y] + k) * rowLen];
      const float wk = w[k];
      for (size_t i = 0; i < rowLen; ++i) acc[i] += wk * row[i];
    }
    uint8_t* out = &dst.rgb[static_cast<size_t>(y) * rowLen];
    for (size_t i = 0; i < rowLen; ++i) out[i] = toByte(acc[i]);
  }
  return dst;
}

Image fitWithin(int maxWidth, int maxHeight, Image img) {
  Size to = fitSize({img.width, img.height}, {maxWidth, maxHeight});
  if (to.width == img.width && to.height == img.height) return img;
  return resample(img, to);
}

}  // namespace util
