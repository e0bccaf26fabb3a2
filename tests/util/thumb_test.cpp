// Previews: the fit-within-a-box rule, the decoders and encoder, the cache and its private folder.
// Every image is made here with libjpeg, libpng and giflib themselves, in a temporary folder that
// TMPDIR points at, so the cache of this test is its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/temp_dir.h"
#include "util/ids.h"
#include "util/image.h"
#include "util/resample.h"
#include "util/thumb.h"

namespace fs = std::filesystem;

namespace {

// ---- The test's own temporary folder, made TMPDIR before any test runs ----------------------

std::string& testRoot() {
  // Set once by TempEnv::SetUp and read by freshDir and the valid* helpers. Being a function-local
  // static, it exists before any global environment runs.
  static std::string root;
  return root;
}

// Makes a unique folder under the inherited TMPDIR, or /tmp, then points TMPDIR at its tmp
// subfolder. util::thumbDir is then built from that, as the Cache test checks. Everything is
// removed after the last test.
class TempEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hearth-thumb-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    testRoot() = tmpl;
    fs::create_directories(tmpl + "/tmp");
    setenv("TMPDIR", (tmpl + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    fs::remove_all(testRoot(), ec);
  }
};
// Registration happens during static initialisation, before any test runs. gtest takes ownership
// of the environment, and kEnv only anchors the call.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TempEnv);

// A fresh folder under the test root for one test.
std::string freshDir(const std::string& name) {
  std::string dir = testRoot() + "/" + name;
  // A second call with the same name, as under --gtest_repeat, starts from an empty folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- Making images -----------------------------------------------------------------------

util::Image makeImage(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  // Pixels are packed RGB, row after row, 3 bytes each. The size_t cast keeps w * h * 3 from
  // overflowing int.
  util::Image img{w, h, {}};
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < img.rgb.size(); i += 3) {
    img.rgb[i] = r;
    img.rgb[i + 1] = g;
    img.rgb[i + 2] = b;
  }
  return img;
}

util::Image gradient(int w, int h) {
  util::Image img{w, h, {}};
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Red runs from 0 at x = 0 to 255 at x = w - 1, and green does the same down the rows. For w
      // = 400, x = 399 gives 399 * 255 / 399 = 255. max(1, w - 1) avoids dividing by zero for
      // one-pixel sizes.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
    }
  }
  return img;
}

void writeJpeg(const std::string& path, const util::Image& img, int quality = 90,
               bool progressive = false) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // TRUE forces baseline quantisation tables, so every quality gives a plain JPEG.
  jpeg_set_quality(&c, quality, TRUE);
  // Progressive output is wanted by the large-image test and by the repeated-scan test.
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // libjpeg takes a non-const row pointer but only reads the row. The offset is next_scanline *
    // width * 3 bytes.
    JSAMPROW row = const_cast<JSAMPROW>(&img.rgb[c.next_scanline * img.width * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// Writes through libpng's simplified API. A stride of 0 means rows are packed tightly, and no
// colormap is used.
void writePngRgba(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr))
      << png.message;
}

void writePng(const std::string& path, const util::Image& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = img.width;
  png.height = img.height;
  png.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, img.rgb.data(), 0, nullptr))
      << png.message;
}

// indices holds width * height palette entries, row after row, and transparent = -1 means no
// transparent index.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width * height
  int transparent = -1;
  bool interlace = false;
};

// A GIF with a global palette of 4 colours: 0 red, 1 green, 2 blue, 3 black.
void writeGif(const std::string& path, int sw, int sh, const std::vector<GifFrame>& frames) {
  int err = 0;
  // false lets an existing file be overwritten rather than refused.
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  ASSERT_NE(gif, nullptr);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // GIF89 is needed for the graphics control extension, which carries the transparent index.
  EGifSetGifVersion(gif, true);
  // A single global palette serves every frame, since each image descriptor is given a null local
  // map.
  ASSERT_EQ(EGifPutScreenDesc(gif, sw, sh, 2, 0, map), GIF_OK);
  for (const GifFrame& fr : frames) {
    // Each frame is preceded by its own control block, holding the delay and the transparent
    // index.
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 10;
    gcb.TransparentColor = fr.transparent;
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext), GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, fr.left, fr.top, fr.width, fr.height, fr.interlace, nullptr),
              GIF_OK);
    std::vector<int> order;
    if (fr.interlace) {
      // An interlaced GIF stores rows in four passes: every 8th row from 0, every 8th from 4,
      // every 4th from 2 and every 2nd from 1. EGifPutLine takes rows in stored order, so they are
      // reordered here. For height 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < fr.height; y += step[p]) order.push_back(y);
    } else {
      for (int y = 0; y < fr.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(fr.indices.begin() + y * fr.width,
                                     fr.indices.begin() + (y + 1) * fr.width);
      ASSERT_EQ(EGifPutLine(gif, line.data(), fr.width), GIF_OK);
    }
  }
  ASSERT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  GifFreeMapObject(map);
}

// Every pixel uses one palette index, and the frame sits at (0, 0).
GifFrame solidFrame(int w, int h, uint8_t index) {
  GifFrame f;
  f.width = w;
  f.height = h;
  f.indices.assign(static_cast<size_t>(w) * h, index);
  return f;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as the empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Checks only the leading marker bytes, not the whole file, and needs more than 4 bytes.
bool isJpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
         static_cast<uint8_t>(bytes[1]) == 0xD8 && static_cast<uint8_t>(bytes[2]) == 0xFF;
}

// Decodes from memory through fmemopen, which needs a writable buffer, hence the copy. Failures
// become test failures here. The default extension is .jpg because every preview's content is
// JPEG.
util::Image decodeBytes(const std::string& bytes, const std::string& ext = ".jpg") {
  std::string copy = bytes;
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  auto [img, err] = util::decode(ext, f);
  std::fclose(f);
  EXPECT_FALSE(err) << err;
  return img;
}

util::Image decodeFile(const std::string& path, const std::string& ext) {
  return decodeBytes(readFile(path), ext);
}

// No bounds check: callers keep x below width and y below height.
const uint8_t* pixel(const util::Image& img, int x, int y) {
  return &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
}

// Each channel of the pixel within tol of (r, g, b).
::testing::AssertionResult near(const util::Image& img, int x, int y, int r, int g, int b,
                                int tol = 12) {
  const uint8_t* p = pixel(img, x, y);
  if (std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
         << int(p[2]) << ", want about " << r << "," << g << "," << b;
}

// Net previews are named by the MD5 of the source path text exactly as given, under thumbDir/net,
// always with .jpg.
std::string netCachePath(const std::string& source) {
  return util::thumbDir() + "/net/" + util::GetMd5(source).value + ".jpg";
}

// Writes an image of size w x h in the format of ext (".jpg", ".jpeg", ".png", ".gif", any case).
void writeImage(const std::string& path, const std::string& ext, int w, int h) {
  // The extension is lower-cased, so .JPG and .Png choose the same writers as their lower-case
  // forms. Anything else is written as a one-frame GIF in palette entry 2.
  std::string e = ext;
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == ".jpg" || e == ".jpeg") {
    writeJpeg(path, gradient(w, h));
  } else if (e == ".png") {
    writePng(path, gradient(w, h));
  } else {
    writeGif(path, w, h, {solidFrame(w, h, 2)});
  }
}

// ---- The fit-within-a-box rule -----------------------------------------------------------

TEST(FitSize, WorkedSizesAndIntegerRule) {
  struct Case {
    int w, h, box, wantW, wantH;
  } cases[] = {
      {400, 300, 40, 40, 30}, {400, 300, 72, 72, 54},   {300, 400, 40, 30, 40},
      {300, 400, 72, 54, 72}, {30, 20, 40, 30, 20},     {30, 20, 72, 30, 20},
      {1000, 10, 40, 40, 1},  {1000, 10, 72, 72, 1},    {10, 1000, 40, 1, 40},
      {40, 40, 40, 40, 40},   {72, 72, 72, 72, 72},     {41, 41, 40, 40, 40},
      {80, 41, 40, 40, 20},   {4000, 3000, 40, 40, 30}, {4000, 3000, 72, 72, 54},
      {100, 99, 40, 40, 39},  {3, 1000, 40, 1, 40},     {50, 100, 40, 20, 40},
      {41, 1, 40, 40, 1},     {1, 41, 40, 1, 40},       {5000, 1, 72, 72, 1},
      {99, 100, 72, 72, 72},  {1, 1, 40, 1, 1},         {65535, 65535, 40, 40, 40},
  };
  // For example, 400x300 in a 40 box gives 40x30. 1000x10 gives 40x1, never 0 on the short side.
  // 30x20 stays 30x20, because nothing is enlarged.
  for (const Case& c : cases) {
    util::Size got = util::fitSize({c.w, c.h}, {c.box, c.box});
    EXPECT_EQ(got, (util::Size{c.wantW, c.wantH})) << c.w << "x" << c.h << " in " << c.box;
  }
}

TEST(FitWithin, NeverEnlargesAndReturnsTheSourceWhenItFits) {
  util::Image small = gradient(30, 20);
  // 30x20 already fits in 40x40, so the same pixels come back unresampled.
  util::Image out = util::fitWithin(40, 40, small);
  EXPECT_EQ(out.width, 30);
  EXPECT_EQ(out.height, 20);
  EXPECT_EQ(out.rgb, small.rgb);
  util::Image big = util::fitWithin(40, 40, gradient(400, 300));
  EXPECT_EQ(big.width, 40);
  EXPECT_EQ(big.height, 30);
}

TEST(Resample, FlatStaysFlatAndRampStaysRamp) {
  // 397x211 down to 40x21 gives uneven ratios on both axes. A flat colour must still come out
  // exact, with a tolerance of 0.
  util::Image flat = util::resample(makeImage(397, 211, 10, 200, 99), {40, 21});
  for (int y = 0; y < flat.height; ++y)
    for (int x = 0; x < flat.width; ++x) ASSERT_TRUE(near(flat, x, y, 10, 200, 99, 0));

  util::Image ramp = util::resample(gradient(400, 300), {40, 30});
  // Red must rise strictly along row 15, and green strictly down column 20.
  for (int x = 1; x < ramp.width; ++x) EXPECT_GT(pixel(ramp, x, 15)[0], pixel(ramp, x - 1, 15)[0]);
  for (int y = 1; y < ramp.height; ++y) EXPECT_GT(pixel(ramp, 20, y)[1], pixel(ramp, 20, y - 1)[1]);
  // Averages of the ends, not samples of them: a box average of the first tenth is about 12.
  EXPECT_NEAR(pixel(ramp, 0, 0)[0], 6, 6);
  EXPECT_NEAR(pixel(ramp, 39, 0)[0], 249, 6);
}

// The filter widens with the reduction: a single bright pixel anywhere in the source shows in
// the result, in both directions (a 2-tap filter would drop most of them).
TEST(Resample, EverySourcePixelContributes) {
  // Widths 997, 400 and 83 each reduce to 7, most of them unevenly. Every source position in turn
  // holds the only lit value: red along a row, then green down a column.
  for (int n : {997, 400, 83}) {
    for (int x = 0; x < n; ++x) {
      util::Image row = makeImage(n, 1, 0, 0, 0);
      // x * 3 is pixel x's red byte in a one-row image. In the one-column image, x * 3 + 1 is row
      // x's green byte.
      row.rgb[x * 3] = 255;
      util::Image out = util::resample(row, {7, 1});
      int sum = 0;
      for (int i = 0; i < out.width; ++i) sum += pixel(out, i, 0)[0];
      ASSERT_GT(sum, 0) << "pixel " << x << " of " << n << " lost horizontally";

      util::Image col = makeImage(1, n, 0, 0, 0);
      col.rgb[x * 3 + 1] = 255;
      out = util::resample(col, {1, 7});
      sum = 0;
      for (int i = 0; i < out.height; ++i) sum += pixel(out, 0, i)[1];
      ASSERT_GT(sum, 0) << "pixel " << x << " of " << n << " lost vertically";
    }
  }
}

// ---- The extension rule and ErrNotImage ---------------------------------------------------

TEST(ImageExt, LastDotAfterLastSlash) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"a.JPG", ".jpg"},
      {"/s/a.Jpeg", ".jpeg"},
      {"D:\\Share\\album.old\\photo", ".old\\photo"},
      {"D:\\Share\\pic.PNG", ".png"},
      {"/s/dir.jpg/photo", ""},
      {"photo", ""},
      {"", ""},
      {"/s/.gif", ".gif"},
      {"a.tar.GZ", ".gz"},
      {"a.", "."},
  };
  // The extension is the lower-cased text from the last dot after the last /. A backslash is not a
  // separator here, so D:\Share\album.old\photo gives .old\photo, and no dot after the last /
  // gives an empty result.
  for (const Case& c : cases) EXPECT_EQ(util::imageExt(c.path), c.ext) << c.path;
}

TEST(ErrNotImage, IsOneValueWithItsText) {
  // The text is compared exactly.
  EXPECT_EQ(util::ErrNotImage.Text(), "The file is not a Image type");
  EXPECT_TRUE(util::ErrNotImage == util::ErrNotImage);
  // Equality is of the error value itself, not of its text: a new error with the same words is a
  // different error.
  EXPECT_FALSE(base::Error::New("The file is not a Image type") == util::ErrNotImage);
}

TEST(ErrNotImage, OtherExtensionsTouchNoFile) {
  const std::string dir = freshDir("notimage");
  // The files exist and hold a real JPEG: only the name decides.
  const char* names[] = {"a.jpe",     "a.bmp",  "photo", "album.old\\photo",
                         "a.jpg.bak", "a.tiff", "a.",    "x.jpg\\"};
  // Each name is tried with both GetNetThumb and GetLocalThumb, and both must give ErrNotImage
  // with an empty value.
  for (const char* name : names) {
    const std::string path = dir + "/" + name;
    writeJpeg(path, gradient(50, 50));
    auto net = util::GetNetThumb(path);
    EXPECT_TRUE(net.err == util::ErrNotImage) << name << ": " << net.err;
    EXPECT_TRUE(net.value.empty());
    auto local = util::GetLocalThumb(path);
    EXPECT_TRUE(local.err == util::ErrNotImage) << name << ": " << local.err;
    EXPECT_TRUE(local.value.empty());
  }
  // A missing file with an image-free name is ErrNotImage too, never an open error.
  EXPECT_TRUE(util::GetNetThumb("D:\\Share\\album.old\\photo").err == util::ErrNotImage);
  // The name is judged before any open, so a missing .bmp is still ErrNotImage.
  EXPECT_TRUE(util::GetNetThumb(dir + "/missing.bmp").err == util::ErrNotImage);
  // Uppercase image extensions are accepted.
  writeJpeg(dir + "/UP.JPG", gradient(50, 50));
  EXPECT_FALSE(util::GetNetThumb(dir + "/UP.JPG").err);
}

TEST(Codec, UnknownExtensionIsErrNotImage) {
  util::Image img = makeImage(4, 4, 1, 2, 3);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Nothing is written for an unknown extension, so the file position stays at 0.
  EXPECT_TRUE(util::encode(".bmp", f, img) == util::ErrNotImage);
  EXPECT_EQ(std::ftell(f), 0);
  // Decoding refuses on the name alone, before reading.
  EXPECT_TRUE(util::decode(".jpe", f).err == util::ErrNotImage);
  std::fclose(f);
}

// ---- Preview sizes, formats and content ---------------------------------------------------

TEST(Thumbs, WorkedSizesForEveryFormat) {
  const std::string dir = freshDir("sizes");
  struct Case {
    int w, h, netW, netH, localW, localH;
  } cases[] = {
      {400, 300, 40, 30, 72, 54}, {300, 400, 30, 40, 54, 72}, {30, 20, 30, 20, 30, 20},
      {1000, 10, 40, 1, 72, 1},   {10, 1000, 1, 40, 1, 72},   {72, 72, 40, 40, 72, 72},
  };
  // Mixed-case extensions check that case is folded. ext + 1 drops the dot, so each extension gets
  // its own file name, such as img_400x300_JPG.JPG.
  for (const char* ext : {".jpg", ".jpeg", ".png", ".gif", ".JPG", ".Png", ".GIF"}) {
    for (const Case& c : cases) {
      const std::string path =
          dir + "/img_" + std::to_string(c.w) + "x" + std::to_string(c.h) + "_" + (ext + 1) + ext;
      writeImage(path, ext, c.w, c.h);
      SCOPED_TRACE(path);

      auto [bytes, err] = util::GetNetThumb(path);
      ASSERT_FALSE(err) << err;
      ASSERT_TRUE(isJpeg(bytes));
      util::Image net = decodeBytes(bytes);
      EXPECT_EQ(net.width, c.netW);
      EXPECT_EQ(net.height, c.netH);

      auto [thumbPath, lerr] = util::GetLocalThumb(path);
      ASSERT_FALSE(lerr) << lerr;
      std::string lower = util::imageExt(path);
      // A local preview is named by the MD5 of the source path plus the source's lower-cased
      // extension, so a .Png source gives a file ending in .png.
      EXPECT_EQ(thumbPath, util::thumbDir() + "/local/" + util::GetMd5(path).value + lower);
      const std::string content = readFile(thumbPath);
      ASSERT_TRUE(isJpeg(content)) << "content is JPEG whatever the name ends with";
      util::Image local = decodeBytes(content);
      EXPECT_EQ(local.width, c.localW);
      EXPECT_EQ(local.height, c.localH);
    }
  }
}

// Large JPEGs are decoded at a reduced scale, yet the preview size must equal fitSize of the full
// size. One case is progressive, and 2000x17 and 163x81 test thin and small sources.
TEST(Thumbs, LargeJpegDecodedAtReducedScaleStillFollowsTheRule) {
  const std::string dir = freshDir("large");
  struct Case {
    int w, h;
    bool progressive;
  } cases[] = {{4000, 3000, false},
               {1601, 999, true},
               {3000, 4000, false},
               {2000, 17, false},
               {163, 81, false}};
  for (const Case& c : cases) {
    const std::string path =
        dir + "/big_" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg";
    writeJpeg(path, gradient(c.w, c.h), 85, c.progressive);
    SCOPED_TRACE(path);
    auto [bytes, err] = util::GetNetThumb(path);
    ASSERT_FALSE(err) << err;
    util::Image net = decodeBytes(bytes);
    util::Size want = util::fitSize({c.w, c.h}, {40, 40});
    EXPECT_EQ(net.width, want.width);
    EXPECT_EQ(net.height, want.height);
    // Still the source's picture: red grows left to right, green top to bottom.
    if (net.width > 4) {
      EXPECT_LT(pixel(net, 0, 0)[0] + 100, pixel(net, net.width - 1, 0)[0]);
    }
    if (net.height > 4) {
      EXPECT_LT(pixel(net, 0, 0)[1] + 100, pixel(net, 0, net.height - 1)[1]);
    }

    // The reduced decode sits at least twice the preview size.
    FILE* f = std::fopen(path.c_str(), "rb");
    auto [dec, derr] = util::decodeForBox(".jpg", f, 40, 40);
    std::fclose(f);
    ASSERT_FALSE(derr);
    EXPECT_EQ(dec.fullWidth, c.w);
    EXPECT_EQ(dec.fullHeight, c.h);
    // The reduced decode must be at least twice the preview in each direction and at least 80,
    // unless the source itself is smaller. For 4000x3000 that is 500 wide, the 1/8 scale.
    EXPECT_GE(dec.image.width, 2 * want.width);
    EXPECT_GE(dec.image.height, 2 * want.height);
    EXPECT_GE(dec.image.width, std::min(80, c.w));
    EXPECT_GE(dec.image.height, std::min(80, c.h));
    if (c.w == 4000) {
      EXPECT_EQ(dec.image.width, 500) << "decoded at 1/8";
    }
  }
}

// Three full-screen frames in red, blue and green. The 200x100 screen gives a 40x20 preview that
// must be red throughout, from the first frame.
TEST(Thumbs, MultiFrameGifGivesItsFirstFrame) {
  const std::string dir = freshDir("gifs");
  const std::string path = dir + "/anim.gif";
  // Frame 1 red, frame 2 blue, frame 3 green over the whole screen.
  writeGif(path, 200, 100,
           {solidFrame(200, 100, 0), solidFrame(200, 100, 2), solidFrame(200, 100, 1)});
  auto [bytes, err] = util::GetNetThumb(path);
  ASSERT_FALSE(err) << err;
  util::Image net = decodeBytes(bytes);
  ASSERT_EQ(net.width, 40);
  ASSERT_EQ(net.height, 20);
  for (int y = 0; y < net.height; y += 5)
    for (int x = 0; x < net.width; x += 5) EXPECT_TRUE(near(net, x, y, 255, 0, 0));
}

TEST(Thumbs, GifTransparencyAndUncoveredCanvasShowWhite) {
  const std::string dir = freshDir("giftrans");
  // Screen 100x100; the first frame covers the left 60 columns, interlaced, blue with its left
  // 30 columns transparent (index 3). A second frame would paint everything green.
  GifFrame first;
  first.width = 60;
  first.height = 100;
  first.interlace = true;
  // Index 3 is black in the palette, so a transparent pixel showing black would fail the white
  // check.
  first.transparent = 3;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 60; ++x) first.indices.push_back(x < 30 ? 3 : 2);
  const std::string path = dir + "/t.gif";
  // The green second frame must not show, because only the first frame is decoded.
  writeGif(path, 100, 100, {first, solidFrame(100, 100, 1)});

  FILE* f = std::fopen(path.c_str(), "rb");
  auto [img, err] = util::decode(".gif", f);
  std::fclose(f);
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(img.width, 100);
  ASSERT_EQ(img.height, 100);
  for (int y = 0; y < 100; y += 7) {
    EXPECT_TRUE(near(img, 10, y, 255, 255, 255, 0));  // transparent: white
    EXPECT_TRUE(near(img, 45, y, 0, 0, 255, 0));      // blue
    EXPECT_TRUE(near(img, 80, y, 255, 255, 255, 0));  // not covered by the first frame
  }
}

// Alpha is blended onto white. The half-transparent black at alpha 128 gives 255 * (255 - 128) /
// 255 = 127 in each channel, and fully transparent black gives 255.
TEST(Thumbs, PngAlphaIsBlendedOntoWhite) {
  const std::string dir = freshDir("alpha");
  // Left third opaque red, middle third half-transparent black, right third fully transparent
  // (its colour bytes black, which must not show).
  const int w = 300, h = 90;
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (x < 100) {
        rgba.insert(rgba.end(), {255, 0, 0, 255});
      } else if (x < 200) {
        rgba.insert(rgba.end(), {0, 0, 0, 128});
      } else {
        rgba.insert(rgba.end(), {0, 0, 0, 0});
      }
    }
  }
  const std::string path = dir + "/a.png";
  writePngRgba(path, w, h, rgba);

  FILE* f = std::fopen(path.c_str(), "rb");
  auto [img, err] = util::decode(".png", f);
  std::fclose(f);
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(near(img, 50, 45, 255, 0, 0, 0));
  EXPECT_TRUE(near(img, 150, 45, 127, 127, 127, 1));
  EXPECT_TRUE(near(img, 250, 45, 255, 255, 255, 0));

  auto [thumbPath, lerr] = util::GetLocalThumb(path);
  ASSERT_FALSE(lerr) << lerr;
  // The local preview keeps the source's .png name although its content is JPEG, which is why it
  // is decoded as .jpg below.
  EXPECT_EQ(thumbPath.substr(thumbPath.size() - 4), ".png");
  util::Image local = decodeFile(thumbPath, ".jpg");
  // 300x90 in a 72 box comes out 72x21. Columns 10, 36 and 62 sit inside the red, grey and white
  // thirds of 24 columns each.
  ASSERT_EQ(local.width, 72);
  ASSERT_EQ(local.height, 21);
  EXPECT_TRUE(near(local, 10, 10, 255, 0, 0));
  EXPECT_TRUE(near(local, 36, 10, 127, 127, 127));
  EXPECT_TRUE(near(local, 62, 10, 255, 255, 255));
}

TEST(Codec, PngAndGifEncodersRoundTrip) {
  util::Image img = makeImage(30, 20, 0, 0, 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      uint8_t* p = &img.rgb[(y * 30 + x) * 3];
      p[0] = x < 15 ? 255 : 0;
      p[1] = y < 10 ? 255 : 0;
      p[2] = 64;
    }
  // Each encoder must round-trip. PNG must be exact, while GIF and JPEG may be off by 16. Samples
  // sit away from the colour edges at x = 15 and y = 10, where JPEG blurs.
  for (const char* ext : {".png", ".gif", ".jpg"}) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(util::encode(ext, f, img)) << ext;
    std::rewind(f);
    auto [back, err] = util::decode(ext, f);
    std::fclose(f);
    ASSERT_FALSE(err) << ext << ": " << err;
    ASSERT_EQ(back.width, 30);
    ASSERT_EQ(back.height, 20);
    const int tol = std::string(ext) == ".png" ? 0 : 16;
    for (int y : {2, 17})
      for (int x : {3, 26}) {
        const uint8_t* p = &img.rgb[(y * 30 + x) * 3];
        EXPECT_TRUE(near(back, x, y, p[0], p[1], p[2], tol)) << ext;
      }
  }
  FILE* f = std::tmpfile();
  // An image with no pixels cannot be encoded, so the call returns an error.
  EXPECT_TRUE(util::encode(".jpg", f, util::Image{}));
  std::fclose(f);
}

// Grey, CMYK, grey with alpha, 16-bit and palette sources all come out as 8-bit RGB.
TEST(Codec, DecodesEveryColourLayout) {
  const std::string dir = freshDir("layouts");
  // Opens, decodes and closes a file, reporting any error as a test failure.
  auto decodePath = [](const std::string& path, const char* ext) {
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    auto r = util::decode(ext, f);
    std::fclose(f);
    EXPECT_FALSE(r.err) << path << ": " << r.err;
    return r.value;
  };
  // Like writeJpeg, but with any colour space and component count, for grey and CMYK sources.
  auto writeJpegRaw = [](const std::string& path, J_COLOR_SPACE space, int comps,
                         const std::vector<uint8_t>& px, int w, int h) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w;
    c.image_height = h;
    c.input_components = comps;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(&px[c.next_scanline * w * comps]);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
  };

  // Grey JPEG.
  writeJpegRaw(dir + "/grey.jpg", JCS_GRAYSCALE, 1, std::vector<uint8_t>(32 * 16, 90), 32, 16);
  util::Image grey = decodePath(dir + "/grey.jpg", ".jpg");
  ASSERT_EQ(grey.width, 32);
  // A flat grey of 90 must come back as 90 in all three channels, within 2.
  EXPECT_TRUE(near(grey, 5, 5, 90, 90, 90, 2));

  // CMYK JPEG with the Adobe marker, stored inverted as Adobe does: red is C=255 M=0 Y=0 K=255.
  std::vector<uint8_t> cmyk;
  for (int i = 0; i < 32 * 16; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
  writeJpegRaw(dir + "/cmyk.jpg", JCS_CMYK, 4, cmyk, 32, 16);
  util::Image red = decodePath(dir + "/cmyk.jpg", ".jpg");
  ASSERT_EQ(red.width, 32);
  EXPECT_TRUE(near(red, 5, 5, 255, 0, 0, 6));

  auto writePngAs = [](const std::string& path, png_uint_32 format, const void* px, int w, int h,
                       const void* colormap = nullptr, int entries = 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = w;
    png.height = h;
    png.format = format;
    png.colormap_entries = entries;
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, px, 0, colormap)) << png.message;
  };
  // Grey with alpha: opaque black on the left, transparent on the right.
  std::vector<uint8_t> ga;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ga.insert(ga.end(), {0, static_cast<uint8_t>(x < 10 ? 255 : 0)});
  writePngAs(dir + "/ga.png", PNG_FORMAT_GA, ga.data(), 20, 10);
  util::Image gaImg = decodePath(dir + "/ga.png", ".png");
  EXPECT_TRUE(near(gaImg, 2, 2, 0, 0, 0, 0));
  EXPECT_TRUE(near(gaImg, 17, 2, 255, 255, 255, 0));

  // 16-bit linear RGB: full and zero stay 255 and 0.
  std::vector<uint16_t> lin;
  // All 16-bit samples are full or zero, so the 8-bit result must be exactly 255 or 0.
  for (int i = 0; i < 8 * 8; ++i) lin.insert(lin.end(), {65535, 0, 65535});
  writePngAs(dir + "/deep.png", PNG_FORMAT_LINEAR_RGB, lin.data(), 8, 8);
  util::Image deep = decodePath(dir + "/deep.png", ".png");
  ASSERT_EQ(deep.width, 8);
  EXPECT_TRUE(near(deep, 3, 3, 255, 0, 255, 0));

  // Palette with a transparent entry: index 0 opaque blue, index 1 transparent.
  const uint8_t colormap[] = {0, 0, 255, 255, 9, 9, 9, 0};
  std::vector<uint8_t> idx;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x) idx.push_back(x < 6 ? 0 : 1);
  writePngAs(dir + "/pal.png", PNG_FORMAT_RGBA_COLORMAP, idx.data(), 12, 6, colormap, 2);
  util::Image pal = decodePath(dir + "/pal.png", ".png");
  EXPECT_TRUE(near(pal, 1, 1, 0, 0, 255, 0));
  EXPECT_TRUE(near(pal, 10, 1, 255, 255, 255, 0));
}

// ---- The cache ---------------------------------------------------------------------------

TEST(Cache, LivesInOurPrivateFolderUnderTmpdir) {
  // The cache folder is TMPDIR plus hearth-thumbs- and the effective user id.
  EXPECT_EQ(util::thumbDir(), testRoot() + "/tmp/hearth-thumbs-" + std::to_string(geteuid()));
  const std::string dir = freshDir("where");
  writeJpeg(dir + "/a.jpg", gradient(100, 50));
  ASSERT_FALSE(util::GetNetThumb(dir + "/a.jpg").err);
  ASSERT_FALSE(util::GetLocalThumb(dir + "/a.jpg").err);
  // lstat, not stat, so a link could not pass as a folder. The root and both subfolders must be
  // real folders, mode 0700, owned by us.
  for (const std::string& d :
       {util::thumbDir(), util::thumbDir() + "/net", util::thumbDir() + "/local"}) {
    struct stat st {};
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

TEST(Cache, HitIsServedWithoutDecodingEvenAfterTheSourceChanges) {
  const std::string dir = freshDir("hit");
  const std::string path = dir + "/photo.jpg";
  writeJpeg(path, makeImage(400, 300, 255, 0, 0));
  auto first = util::GetNetThumb(path);
  ASSERT_FALSE(first.err);
  auto firstLocal = util::GetLocalThumb(path);
  ASSERT_FALSE(firstLocal.err);
  const std::string localBytes = readFile(firstLocal.value);

  // A different picture in its place: the old preview is still served.
  writeJpeg(path, makeImage(100, 100, 0, 0, 255));
  auto again = util::GetNetThumb(path);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value, first.value);
  util::Image img = decodeBytes(again.value);
  EXPECT_EQ(img.width, 40);
  EXPECT_TRUE(near(img, 20, 15, 255, 0, 0));

  // Gone or garbage: no decoding happens, so no error either.
  writeFile(path, "not a jpeg at all");
  EXPECT_EQ(util::GetNetThumb(path).value, first.value);
  fs::remove(path);
  auto gone = util::GetNetThumb(path);
  EXPECT_FALSE(gone.err);
  EXPECT_EQ(gone.value, first.value);
  auto goneLocal = util::GetLocalThumb(path);
  EXPECT_FALSE(goneLocal.err);
  EXPECT_EQ(goneLocal.value, firstLocal.value);
  EXPECT_EQ(readFile(goneLocal.value), localBytes);
}

TEST(Cache, NetAndLocalKeepTheirOwnSizesForOneJpgPath) {
  const std::string dir = freshDir("apart");
  // Either order: each function returns the size it promises.
  for (bool localFirst : {false, true}) {
    const std::string path = dir + (localFirst ? "/l.jpg" : "/n.jpg");
    writeJpeg(path, gradient(400, 300));
    std::string localPath;
    if (localFirst) localPath = util::GetLocalThumb(path).value;
    auto [bytes, err] = util::GetNetThumb(path);
    ASSERT_FALSE(err);
    if (!localFirst) localPath = util::GetLocalThumb(path).value;
    util::Image net = decodeBytes(bytes);
    util::Image local = decodeFile(localPath, ".jpg");
    EXPECT_EQ(net.width, 40);
    EXPECT_EQ(net.height, 30);
    EXPECT_EQ(local.width, 72);
    EXPECT_EQ(local.height, 54);
    // Same file name (digest + ".jpg"), different folders.
    EXPECT_EQ(fs::path(localPath).filename(), fs::path(netCachePath(path)).filename());
  }
}

TEST(Cache, TwoTextsOfOnePathGetTwoFiles) {
  const std::string dir = freshDir("twotexts");
  writeJpeg(dir + "/a.jpg", gradient(80, 80));
  const std::string one = dir + "/a.jpg";
  // The same file reached through a different text has a different digest, so it gets its own
  // cache file.
  const std::string two = dir + "//a.jpg";
  ASSERT_FALSE(util::GetNetThumb(one).err);
  ASSERT_FALSE(util::GetNetThumb(two).err);
  EXPECT_NE(netCachePath(one), netCachePath(two));
  EXPECT_TRUE(fs::exists(netCachePath(one)));
  EXPECT_TRUE(fs::exists(netCachePath(two)));
}

TEST(Cache, BackslashesInTheSourcePathAreSeparators) {
  const std::string dir = freshDir("backslash");
  fs::create_directories(dir + "/Photos");
  writeJpeg(dir + "/Photos/b.jpg", gradient(80, 60));
  // The file is read as dir/Photos/b.jpg, with backslashes as separators. The cache name still
  // comes from the text with backslashes.
  const std::string winPath = dir + "\\Photos\\b.jpg";
  auto [bytes, err] = util::GetNetThumb(winPath);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(decodeBytes(bytes).width, 40);
  EXPECT_TRUE(fs::exists(netCachePath(winPath)));  // named after the text as given
}

TEST(Cache, EmptyCacheFileCountsAsMissing) {
  const std::string dir = freshDir("empty");
  const std::string path = dir + "/e.gif";
  writeGif(path, 50, 50, {solidFrame(50, 50, 1)});
  ASSERT_FALSE(util::GetNetThumb(path).err);  // makes the folders
  // An empty cache file is treated as missing, so the preview is remade and written over it.
  writeFile(netCachePath(path), "");
  auto [bytes, err] = util::GetNetThumb(path);
  ASSERT_FALSE(err);
  EXPECT_TRUE(isJpeg(bytes));
  EXPECT_EQ(readFile(netCachePath(path)), bytes);
}

// No preview file, and no temporary one, stays behind when a preview cannot be made.
TEST(Cache, FailureLeavesNothingBehind) {
  const std::string dir = freshDir("fail");
  writeJpeg(dir + "/ok.jpg", gradient(50, 50));
  ASSERT_FALSE(util::GetNetThumb(dir + "/ok.jpg").err);  // the cache folders exist
  ASSERT_FALSE(util::GetLocalThumb(dir + "/ok.jpg").err);
  // Snapshots both cache folders, so any file added by the failing calls below would show.
  std::set<std::string> before;
  for (const char* sub : {"/net", "/local"})
    for (auto& e : fs::directory_iterator(util::thumbDir() + sub)) before.insert(e.path());

  const std::string broken = dir + "/broken.png";
  // A real PNG signature followed by garbage passes the name check and fails inside the decoder.
  writeFile(broken, "\x89PNG\r\n\x1a\n garbage that is no PNG");
  auto net = util::GetNetThumb(broken);
  EXPECT_TRUE(net.err);
  EXPECT_TRUE(net.value.empty());
  auto local = util::GetLocalThumb(broken);
  EXPECT_TRUE(local.err);
  auto missing = util::GetNetThumb(dir + "/missing.jpg");
  EXPECT_TRUE(missing.err);
  // A missing file with an image name gives an open error, not ErrNotImage.
  EXPECT_FALSE(missing.err == util::ErrNotImage);

  std::set<std::string> after;
  for (const char* sub : {"/net", "/local"})
    for (auto& e : fs::directory_iterator(util::thumbDir() + sub)) after.insert(e.path());
  EXPECT_EQ(before, after);
}

TEST(Cache, ConcurrentMissesAllGetAWholePreview) {
  const std::string dir = freshDir("race");
  const std::string path = dir + "/r.jpg";
  writeJpeg(path, gradient(1200, 900));
  // Six threads race on one uncached 1200x900 source. A failed call stores an empty string, which
  // then fails isJpeg.
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = util::GetNetThumb(path);
      got[i] = r.err ? "" : r.value;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& bytes : got) {
    ASSERT_TRUE(isJpeg(bytes));
    EXPECT_EQ(decodeBytes(bytes).width, 40);
  }
  // Only the preview itself is in the folder: no temporary file left over.
  for (auto& e : fs::directory_iterator(util::thumbDir() + "/net")) {
    // Temporary names are recognised here by a leading dot.
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// The cache folder is checked at every use: replaced by a link, or opened up to others, it is
// refused, and nothing in it is served, not even a preview made before.
TEST(Cache, RefusesAFolderThatIsNoLongerPrivate) {
  const std::string dir = freshDir("refuse");
  const std::string path = dir + "/x.jpg";
  writeJpeg(path, gradient(90, 90));
  ASSERT_FALSE(util::GetNetThumb(path).err);
  const std::string root = util::thumbDir();

  // A root open to others is refused with its mode in the error text, and the mode is left as
  // found.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  auto open = util::GetNetThumb(path);
  EXPECT_TRUE(open.err);
  EXPECT_TRUE(open.value.empty());
  EXPECT_NE(open.err.Text().find("0755"), std::string::npos) << open.err;
  EXPECT_TRUE(util::GetLocalThumb(path).err);
  struct stat st {};
  ASSERT_EQ(lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "a folder that was there is refused, not changed";
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);

  // A group-writable net subfolder is refused as well.
  ASSERT_EQ(chmod((root + "/net").c_str(), 0770), 0);
  EXPECT_TRUE(util::GetNetThumb(path).err);
  ASSERT_EQ(chmod((root + "/net").c_str(), 0700), 0);

  // Someone else's folder behind a link in our place.
  const std::string moved = root + ".moved";
  // The root becomes a link to the real, private folder. The link alone is enough to refuse it,
  // whatever it points at.
  ASSERT_EQ(rename(root.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), root.c_str()), 0);
  auto linked = util::GetNetThumb(path);
  EXPECT_TRUE(linked.err);
  EXPECT_NE(linked.err.Text().find("symbolic link"), std::string::npos) << linked.err;
  EXPECT_TRUE(util::GetLocalThumb(path).err);
  ASSERT_EQ(unlink(root.c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), root.c_str()), 0);

  // With the folder restored, the earlier preview is served again.
  EXPECT_FALSE(util::GetNetThumb(path).err);
}

// ---- Damaged and hostile files ----------------------------------------------------------

std::string validJpeg() {
  // Each valid* helper writes a small good file under the test root and returns its bytes, as a
  // base for damage.
  const std::string path = testRoot() + "/valid.jpg";
  writeJpeg(path, gradient(64, 48));
  return readFile(path);
}
std::string validProgressiveJpeg() {
  const std::string path = testRoot() + "/validp.jpg";
  writeJpeg(path, gradient(64, 48), 90, true);
  return readFile(path);
}
std::string validPng() {
  const std::string path = testRoot() + "/valid.png";
  writePng(path, gradient(64, 48));
  return readFile(path);
}
std::string validGif() {
  const std::string path = testRoot() + "/valid.gif";
  GifFrame fr = solidFrame(64, 48, 1);
  // Indices cycle through all four palette entries, so the image data is not trivial.
  for (size_t i = 0; i < fr.indices.size(); ++i) fr.indices[i] = static_cast<uint8_t>(i % 4);
  writeGif(path, 64, 48, {fr, solidFrame(64, 48, 2)});
  return readFile(path);
}

// Writes the bytes to damaged plus the extension, and returns the open error or else the decode
// error.
base::Error decodeOf(const std::string& bytes, const std::string& ext) {
  const std::string path = testRoot() + "/damaged" + ext;
  writeFile(path, bytes);
  auto [file, err] = platform::OpenRead(path);
  if (err) return err;
  return util::decode(ext, file.get()).err;
}

// Big-endian writers, the byte order of the JPEG and PNG size fields patched below.
void putBE16(std::string& s, size_t at, int v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
void putBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

TEST(Damaged, BrokenFilesGiveErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* ext;
  } cases[] = {
      {"empty jpeg", "", ".jpg"},
      {"empty png", "", ".png"},
      {"empty gif", "", ".gif"},
      {"text as jpeg", "hello, world", ".jpeg"},
      {"png as jpeg", validPng(), ".jpg"},
      {"jpeg as png", validJpeg(), ".png"},
      {"jpeg as gif", validJpeg(), ".gif"},
      {"jpeg header only", validJpeg().substr(0, 20), ".jpg"},
      {"png cut in its data", validPng().substr(0, validPng().size() / 2), ".png"},
      {"png signature only", validPng().substr(0, 8), ".png"},
      {"gif header only", validGif().substr(0, 13), ".gif"},
      {"gif cut in its data", validGif().substr(0, 40), ".gif"},
      {"gif without image", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), ".gif"},
  };
  for (const Case& c : cases) {
    base::Error err = decodeOf(c.bytes, c.ext);
    EXPECT_TRUE(err) << c.name;
    // The extension is valid, so each failure must come from the decoder, never ErrNotImage.
    EXPECT_FALSE(err == util::ErrNotImage) << c.name;
  }
}

TEST(Damaged, AbsurdDimensionsAreRefusedBeforeAllocating) {
  // JPEG: patch the SOF0 frame size to 60000x60000.
  std::string jpeg = validJpeg();
  // After the SOF0 marker come a 2-byte length and a 1-byte precision. The height is at offset 5
  // and the width at offset 7.
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  putBE16(jpeg, sof + 5, 60000);
  putBE16(jpeg, sof + 7, 60000);
  base::Error err = decodeOf(jpeg, ".jpg");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("too large"), std::string::npos) << err;
  // A preview decodes at 1/8, so a photo past the limit at full size still gets one.
  {
    std::string big = validJpeg();
    putBE16(big, sof + 5, 10000);
    putBE16(big, sof + 7, 10240);
    const std::string path = freshDir("bigjpeg") + "/big.jpg";
    writeFile(path, big);
    FILE* f = std::fopen(path.c_str(), "rb");
    auto [dec, derr] = util::decodeForBox(".jpg", f, 40, 40);
    std::fclose(f);
    ASSERT_FALSE(derr) << derr;
    EXPECT_EQ(dec.fullWidth, 10240);
    // 10240 / 8 = 1280: decodeForBox scales before the size limit applies.
    EXPECT_EQ(dec.image.width, 1280);
  }

  // PNG: IHDR of 20000x20000, with its CRC mended so only the size is wrong.
  std::string png = validPng();
  // The IHDR width and height are at offsets 16 and 20. Its CRC covers the 4-byte type and 13 data
  // bytes from offset 12, and sits at offset 29.
  putBE32(png, 16, 20000);
  putBE32(png, 20, 20000);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(&png[12]), 17));
  putBE32(png, 29, crc);
  err = decodeOf(png, ".png");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("too large"), std::string::npos) << err;

  // GIF: a 65535x65535 screen and first frame.
  std::string gif = validGif();
  // Bytes 6 to 9 hold the screen width and height. In the image descriptor, after its , byte,
  // width and height follow left and top at offsets 5 to 8. 0xFF in each gives 65535.
  gif[6] = gif[7] = gif[8] = gif[9] = '\xFF';
  size_t desc = gif.find(',');  // the first image descriptor
  ASSERT_NE(desc, std::string::npos);
  gif[desc + 5] = gif[desc + 6] = gif[desc + 7] = gif[desc + 8] = '\xFF';
  err = decodeOf(gif, ".gif");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("too large"), std::string::npos) << err;
}

// A progressive JPEG whose first scan is repeated over and over: libjpeg would decode every copy.
TEST(Damaged, EndlessScansAreCutShort) {
  std::string jpeg = validProgressiveJpeg();
  const size_t sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  size_t end = sos + 2;
  // Walks to the next marker: 0xFF followed by a byte that is neither 0 (a stuffed byte) nor a
  // restart marker D0 to D7, both of which occur inside scan data.
  while (end + 1 < jpeg.size() &&
         !(static_cast<uint8_t>(jpeg[end]) == 0xFF && static_cast<uint8_t>(jpeg[end + 1]) != 0 &&
           (static_cast<uint8_t>(jpeg[end + 1]) < 0xD0 ||
            static_cast<uint8_t>(jpeg[end + 1]) > 0xD7))) {
    ++end;
  }
  const std::string scan = jpeg.substr(sos, end - sos);
  std::string hostile = jpeg.substr(0, end);
  // 3000 copies of the first scan follow the original. The decoder must stop with an error that
  // mentions scans.
  for (int i = 0; i < 3000; ++i) hostile += scan;
  hostile += jpeg.substr(end);
  base::Error err = decodeOf(hostile, ".jpg");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("scans"), std::string::npos) << err;
}

// Random damage of every kind: decoding may fail or succeed, but must neither crash (the
// sanitizer build watches memory) nor hang.
TEST(Damaged, RandomCorruptionNeverCrashes) {
  // A fixed seed makes every run apply the same damage.
  std::mt19937 rng(4);
  struct Source {
    std::string bytes;
    const char* ext;
  } sources[] = {{validJpeg(), ".jpg"},
                 {validProgressiveJpeg(), ".jpg"},
                 {validPng(), ".png"},
                 {validGif(), ".gif"}};
  int failures = 0, total = 0;
  for (const Source& s : sources) {
    for (int round = 0; round < 300; ++round) {
      std::string b = s.bytes;
      // Each round applies 1 to 8 edits at random positions: a random byte, one flipped bit, or
      // truncation.
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < edits; ++i) {
        size_t at = rng() % b.size();
        switch (rng() % 3) {
          case 0:
            b[at] = static_cast<char>(rng());
            break;
          case 1:
            b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
            break;
          // Truncation keeps at least one byte, so the next rng() % b.size() never divides by
          // zero.
          default:
            b.resize(std::max<size_t>(at, 1));
            break;
        }
      }
      std::string copy = b;
      FILE* f = fmemopen(copy.data(), copy.size(), "rb");
      ASSERT_NE(f, nullptr);
      auto [img, err] = util::decode(s.ext, f);
      std::fclose(f);
      ++total;
      // A failed decode must give no pixels. A successful one must give exactly width * height * 3
      // bytes.
      if (err) {
        ++failures;
        EXPECT_TRUE(img.rgb.empty());
      } else {
        EXPECT_EQ(img.rgb.size(), static_cast<size_t>(img.width) * img.height * 3);
      }
    }
  }
  // At least one damaged copy must fail, which shows the damage reaches the decoders.
  EXPECT_GT(failures, 0);
  EXPECT_LE(failures, total);
}

TEST(Damaged, FoldersAndPipesAreRefusedWithoutWaiting) {
  const std::string dir = freshDir("special");
  // A folder named .jpg passes the name check but is no file.
  fs::create_directories(dir + "/folder.jpg");
  auto f = util::GetNetThumb(dir + "/folder.jpg");
  EXPECT_TRUE(f.err);
  // A FIFO open for reading blocks until a writer appears, so it must be refused by its type
  // without being opened.
  ASSERT_EQ(mkfifo((dir + "/pipe.png").c_str(), 0600), 0);
  auto p = util::GetLocalThumb(dir + "/pipe.png");  // would block forever if opened plainly
  EXPECT_TRUE(p.err);
  EXPECT_NE(p.err.Text().find("not a regular file"), std::string::npos) << p.err;
}

// ---- The platform pieces under the cache -------------------------------------------------

TEST(PrivateDir, MadeWithMode0700WhateverTheUmask) {
  const std::string dir = freshDir("priv");
  // umask 0277 strips everything but owner read and execute. EnsurePrivateDir must still give
  // 0700.
  mode_t old = umask(0277);  // would give 0500
  base::Error err = platform::EnsurePrivateDir(dir + "/a");
  umask(old);
  ASSERT_FALSE(err) << err;
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An existing folder that is already private is accepted.
  EXPECT_FALSE(platform::EnsurePrivateDir(dir + "/a")) << "a second call accepts it";

  // A set-group-id parent hands its bit down to new folders; ours drop it.
  ASSERT_EQ(mkdir((dir + "/sgid").c_str(), 0775), 0);
  ASSERT_EQ(chmod((dir + "/sgid").c_str(), 02775), 0);
  ASSERT_FALSE(platform::EnsurePrivateDir(dir + "/sgid/b"));
  ASSERT_EQ(lstat((dir + "/sgid/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Creates with 0700, then chmod sets the exact mode, which the umask cannot alter.
void makeDirWithMode(const std::string& p, mode_t mode) {
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

TEST(PrivateDir, RefusesWhatIsNotOursAlone) {
  const std::string dir = freshDir("priv2");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  } cases[] = {
      {"open to others", [](const std::string& p) { makeDirWithMode(p, 0755); }, "0755"},
      {"group-writable", [](const std::string& p) { makeDirWithMode(p, 0770); }, "0770"},
      {"sticky", [](const std::string& p) { makeDirWithMode(p, 01700); }, "1700"},
      {"too closed", [](const std::string& p) { makeDirWithMode(p, 0500); }, "0500"},
      {"a file", [](const std::string& p) { writeFile(p, "x"); }, "not a folder"},
      {"link to a good folder",
       [&dir](const std::string& p) {
         makeDirWithMode(dir + "/target", 0700);
         ASSERT_EQ(symlink((dir + "/target").c_str(), p.c_str()), 0);
       },
       "symbolic link"},
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent/x", p.c_str()), 0); },
       "symbolic link"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = dir + "/c" + std::to_string(i++);
    c.make(p);
    // The mode before and after must match: a refusal changes nothing.
    struct stat before {};
    lstat(p.c_str(), &before);
    base::Error err = platform::EnsurePrivateDir(p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << c.name << ": " << err;
    struct stat after {};
    lstat(p.c_str(), &after);
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name << ": left as it was";
  }
  // Only root can chown, so this case is skipped otherwise.
  if (geteuid() == 0) {  // only root can hand a folder to someone else
    const std::string p = dir + "/theirs";
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    base::Error err = platform::EnsurePrivateDir(p);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("owned by user 65534"), std::string::npos) << err;
  }
  // A missing parent is an error, with no recursive creation.
  EXPECT_TRUE(platform::EnsurePrivateDir(dir + "/no/parent"));
}

TEST(TempDir, TmpdirElseTmp) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  // Trailing slashes are trimmed, and UserTempDirPath appends - and the effective user id.
  setenv("TMPDIR", "/some/where//", 1);
  EXPECT_EQ(platform::TempDir(), "/some/where");
  EXPECT_EQ(platform::UserTempDirPath("p"), "/some/where/p-" + std::to_string(geteuid()));
  // Empty and unset TMPDIR both fall back to /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(platform::TempDir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(platform::TempDir(), "/tmp");
  setenv("TMPDIR", keep.c_str(), 1);
}

TEST(AtomicFile, WholeOrNothing) {
  const std::string dir = freshDir("atomic");
  const std::string path = dir + "/f.jpg";
  // The writer gets the open FILE* and returns an error or none. A new file ends up with mode
  // 0600.
  ASSERT_FALSE(platform::WriteFileAtomic(path, [](std::FILE* f) {
    std::fputs("first", f);
    return base::Error();
  }));
  EXPECT_EQ(readFile(path), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A writer that fails halfway: the old file stays, no temporary file is left.
  base::Error boom = base::Error::New("boom");
  base::Error err = platform::WriteFileAtomic(path, [&](std::FILE* f) {
    std::fputs("half of the sec", f);
    return boom;
  });
  // The writer's own error is returned unchanged, and the previous content stays.
  EXPECT_TRUE(err == boom);
  EXPECT_EQ(readFile(path), "first");
  // And a new name that fails is never created.
  EXPECT_TRUE(platform::WriteFileAtomic(dir + "/g.jpg", [&](std::FILE* f) {
    std::fputs("partial", f);
    return boom;
  }));
  std::vector<std::string> names;
  // Only f.jpg remains: no g.jpg and no temporary file.
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f.jpg"});

  // A folder that does not exist: an error, nothing made.
  EXPECT_TRUE(
      platform::WriteFileAtomic(dir + "/none/h.jpg", [](std::FILE*) { return base::Error(); }));

  // Replacing works, and readers see the whole new content.
  ASSERT_FALSE(platform::WriteFileAtomic(path, [](std::FILE* f) {
    std::fputs("second", f);
    return base::Error();
  }));
  EXPECT_EQ(readFile(path), "second");
}

TEST(FileRead, ReadAllAndOpensNonEmpty) {
  const std::string dir = freshDir("read");
  writeFile(dir + "/a", std::string(10000, 'z'));
  writeFile(dir + "/e", "");
  auto [bytes, err] = platform::ReadAll(dir + "/a");
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, std::string(10000, 'z'));
  // OpensNonEmpty is false for an empty file, a missing file and a folder.
  EXPECT_TRUE(platform::OpensNonEmpty(dir + "/a"));
  EXPECT_FALSE(platform::OpensNonEmpty(dir + "/e"));
  EXPECT_FALSE(platform::OpensNonEmpty(dir + "/missing"));
  EXPECT_FALSE(platform::OpensNonEmpty(dir));
  EXPECT_TRUE(platform::ReadAll(dir + "/missing").err);
  EXPECT_TRUE(platform::ReadAll(dir).err);
  // The backslash is read as a separator, so dir\a opens dir/a.
  EXPECT_EQ(platform::ReadAll(dir + "\\a").value.size(), 10000u);
}

}  // namespace
