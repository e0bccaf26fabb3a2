// Previews: a cache miss on a camera-sized JPEG (decode, fit within 40x40, encode, store), and a
// hit. bench/thumb_vs_vips.sh sets this beside `vipsthumbnail -s 40x40` over the same file.
//
// The source is made once, 4000x3000 at quality 90, with photo-like content (smooth gradients,
// shapes with edges and per-pixel noise) so that its entropy-coded data is as heavy as a real
// photograph's. It lives in $HEARTH_BENCH_DIR when that is set (the script reads it from there),
// else in the temporary folder; the previews go to the ordinary cache (util::thumbDir()).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
// libjpeg's header needs FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "util/ids.h"
#include "util/thumb.h"

namespace {

namespace fs = std::filesystem;

void writePhotoLikeJpeg(const std::string& path, int w, int h) {
  std::mt19937 rng(12345);
  std::normal_distribution<float> noise(0.0f, 9.0f);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  const float cx = w * 0.6f, cy = h * 0.4f, r2 = (h * 0.25f) * (h * 0.25f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float r = 40 + 180.0f * x / w + 30 * std::sin(y * 0.01f);
      float g = 60 + 150.0f * y / h + 25 * std::cos(x * 0.013f);
      float b = 120 + 80 * std::sin((x + y) * 0.004f);
      const float dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < r2) r = 230, g = 200 - 0.02f * (x % 500), b = 40;  // a sun disc
      if ((x / 250 + y / 250) % 7 == 0) g *= 0.5f;                               // blocks
      r += noise(rng), g += noise(rng), b += noise(rng);
      uint8_t* p = &row[static_cast<size_t>(x) * 3];
      p[0] = static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0.0f, 255.0f));
      p[2] = static_cast<uint8_t>(std::clamp(b, 0.0f, 255.0f));
    }
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&c, &rp, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// The 4000x3000 source, made on first use and kept.
const std::string& photo() {
  static const std::string path = [] {
    const char* env = std::getenv("HEARTH_BENCH_DIR");
    std::string dir = (env != nullptr && *env != '\0')
                          ? std::string(env)
                          : platform::TempDir() + "/hearth-bench-thumb";
    fs::create_directories(dir);
    std::string p = dir + "/photo_4000x3000.jpg";
    if (!fs::exists(p)) {
      const std::string tmp = p + ".part";
      writePhotoLikeJpeg(tmp, 4000, 3000);
      fs::rename(tmp, p);
    }
    return p;
  }();
  return path;
}

std::string netCachePath(const std::string& source) {
  return util::thumbDir() + "/net/" + util::GetMd5(source).value + ".jpg";
}

void BM_NetThumbMiss(benchmark::State& state) {
  const std::string& src = photo();
  const std::string cached = netCachePath(src);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(cached, ec);
    state.ResumeTiming();
    auto [jpeg, err] = util::GetNetThumb(src);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    bytes = jpeg.size();
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["preview_bytes"] = static_cast<double>(bytes);
  state.counters["source_MB"] = static_cast<double>(fs::file_size(src)) / 1e6;
}
BENCHMARK(BM_NetThumbMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetThumbHit(benchmark::State& state) {
  const std::string& src = photo();
  if (util::GetNetThumb(src).err) {
    state.SkipWithError("cannot make the preview");
    return;
  }
  for (auto _ : state) {
    auto r = util::GetNetThumb(src);
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_NetThumbHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
