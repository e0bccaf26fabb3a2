#include "util/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include "util/resample.h"

namespace util {

const base::Error ErrNotImage = base::Error::New("The file is not a Image type");

namespace {

// A progressive JPEG may hold any number of scans, and a hostile one holds so many that decoding
// takes minutes. Real files have about ten.
constexpr int kMaxJpegScans = 1000;
// What libjpeg may allocate for one image (a progressive 100-megapixel image keeps all its
// coefficients, about 2 bytes per sample).
constexpr long kMaxJpegMemory = 1L << 30;

enum class Kind { kNone, kJpeg, kPng, kGif };

Kind kindOf(std::string_view ext) {
  if (ext == ".jpg" || ext == ".jpeg") return Kind::kJpeg;
  if (ext == ".png") return Kind::kPng;
  if (ext == ".gif") return Kind::kGif;
  return Kind::kNone;
}

base::Error tooLarge(const char* format, int64_t w, int64_t h) {
  return base::Error::New(std::string("decode ") + format + ": image of " + std::to_string(w) +
                          "x" + std::to_string(h) + " pixels is too large");
}

bool sizeAcceptable(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxImagePixels; }

// Blends one channel value with coverage a (0..255) onto white, rounded.
inline uint8_t overWhite(unsigned c, unsigned a) {
  return static_cast<uint8_t>((c * a + 255u * (255u - a) + 127u) / 255u);
}

// ---- JPEG ---------------------------------------------------------------------------------
//
// libjpeg reports a fatal error by calling error_exit, which must not return. We jump back to
// the setjmp in the decoding function. Everything that lives across that jump is kept in one
// context object owned by the caller, so the jump skips no C++ destructor and reads no local
// variable changed after setjmp.

struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (corrupt data that libjpeg works around) are not printed: a damaged file is the
// caller's ordinary business, not a log line of ours.
void jpegSilent(j_common_ptr) {}

void jpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(err->jump, 1);
  }
}

// A stdio source like jpeg_stdio_src, but with a 64 KiB buffer. libjpeg-turbo's fast Huffman
// decoder runs only while the buffer holds a few KiB ahead of the current block (3 KiB for a
// 4:2:0 MCU), so with stdio's 4 KiB buffer most blocks take the slow path.
constexpr size_t kJpegInputBuffer = 64 * 1024;

struct JpegSource {
  jpeg_source_mgr pub;
  std::FILE* file;
  bool startOfFile;
  JOCTET buffer[kJpegInputBuffer];
};

void jpegInitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<JpegSource*>(cinfo->src)->startOfFile = true;
}

boolean jpegFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t n = std::fread(src->buffer, 1, kJpegInputBuffer, src->file);
  if (n == 0) {
    if (src->startOfFile) {
      auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
      std::snprintf(err->message, sizeof err->message, "empty input file");
      std::longjmp(err->jump, 1);
    }
    // A truncated file: end it with a fake EOI marker, as libjpeg's own sources do, so the part
    // that was there still decodes (the rest grey), as viewers show a cut-off download.
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
    cinfo->err->num_warnings++;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  src->startOfFile = false;
  return TRUE;
}

void jpegSkipInput(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    jpegFillInput(cinfo);  // never suspends
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}

void jpegTermSource(j_decompress_ptr) {}

struct JpegDecode {
  jpeg_decompress_struct cinfo{};
  JpegErrorMgr err{};
  jpeg_progress_mgr progress{};
  JpegSource source{};
  bool created = false;
  bool tooLarge = false;
  BoxDecoded out;
  std::vector<JSAMPLE> cmykRow;
  std::vector<JSAMPROW> rows;
};

// Runs the decode in ctx; false on a libjpeg error (message in ctx->err.message) or a refused size.
bool runJpegDecode(JpegDecode* ctx, std::FILE* file, int boxW, int boxH) {
  j_decompress_ptr cinfo = &ctx->cinfo;
  cinfo->err = jpeg_std_error(&ctx->err.pub);
  ctx->err.pub.error_exit = jpegErrorExit;
  ctx->err.pub.output_message = jpegSilent;
  if (setjmp(ctx->err.jump)) return false;

  jpeg_create_decompress(cinfo);
  ctx->created = true;
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  ctx->progress.progress_monitor = jpegProgress;
  cinfo->progress = &ctx->progress;
  ctx->source.file = file;
  ctx->source.pub.init_source = jpegInitSource;
  ctx->source.pub.fill_input_buffer = jpegFillInput;
  ctx->source.pub.skip_input_data = jpegSkipInput;
  ctx->source.pub.resync_to_restart = jpeg_resync_to_restart;
  ctx->source.pub.term_source = jpegTermSource;
  cinfo->src = &ctx->source.pub;
  jpeg_read_header(cinfo, TRUE);

  ctx->out.fullWidth = static_cast<int>(cinfo->image_width);
  ctx->out.fullHeight = static_cast<int>(cinfo->image_height);

  // CMYK (and YCCK, which libjpeg turns into CMYK) comes out as CMYK and is converted below.
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;

  if (boxW > 0 && boxH > 0) {
    // The decoded image must stay at least twice the preview and, where the source is that
    // large, twice the box, in each dimension.
    const int64_t fullW = ctx->out.fullWidth, fullH = ctx->out.fullHeight;
    const Size target = fitSize({ctx->out.fullWidth, ctx->out.fullHeight}, {boxW, boxH});
    const int64_t needW =
        std::max<int64_t>(2 * int64_t{target.width}, std::min(2 * int64_t{boxW}, fullW));
    const int64_t needH =
        std::max<int64_t>(2 * int64_t{target.height}, std::min(2 * int64_t{boxH}, fullH));
    for (unsigned num : {1u, 2u, 4u, 8u}) {
      cinfo->scale_num = num;
      cinfo->scale_denom = 8;
      jpeg_calc_output_dimensions(cinfo);
      if (cinfo->output_width >= needW && cinfo->output_height >= needH) break;
    }
    if (cinfo->scale_num == 8) cinfo->scale_num = cinfo->scale_denom = 1;
  }
  // The limit is on what is decoded: a preview of a very large photo decodes at a reduced scale
  // and is as cheap as any other.
  jpeg_calc_output_dimensions(cinfo);
  if (!sizeAcceptable(cinfo->output_width, cinfo->output_height)) {
    ctx->tooLarge = true;
    return false;
  }

  jpeg_start_decompress(cinfo);
  const int w = static_cast<int>(cinfo->output_width);
  const int h = static_cast<int>(cinfo->output_height);
  Image& img = ctx->out.image;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  if (cmyk) ctx->cmykRow.resize(static_cast<size_t>(w) * 4);
  ctx->rows.resize(std::max(1, cinfo->rec_outbuf_height));

  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION y = cinfo->output_scanline;
    if (cmyk) {
      JSAMPROW row = ctx->cmykRow.data();
      if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
      // Adobe writes CMYK inverted (0 = full ink); plain CMYK files are rare and not inverted.
      const bool inverted = cinfo->saw_Adobe_marker;
      uint8_t* out = &img.rgb[static_cast<size_t>(y) * w * 3];
      for (int x = 0; x < w; ++x) {
        unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
        out[x * 3 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
        out[x * 3 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
        out[x * 3 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
      }
    } else {
      const JDIMENSION n = std::min<JDIMENSION>(ctx->rows.size(), cinfo->output_height - y);
      for (JDIMENSION i = 0; i < n; ++i) {
        ctx->rows[i] = &img.rgb[static_cast<size_t>(y + i) * w * 3];
      }
      if (jpeg_read_scanlines(cinfo, ctx->rows.data(), n) == 0) return false;
    }
  }
  // The rest of the file (trailing markers) is not needed: dropping the decoder skips it.
  return true;
}

base::Result<BoxDecoded> decodeJpeg(std::FILE* file, int boxW, int boxH) {
  auto ctx = std::make_unique<JpegDecode>();
  const bool ok = runJpegDecode(ctx.get(), file, boxW, boxH);
  if (ctx->created) jpeg_destroy_decompress(&ctx->cinfo);
  if (ctx->tooLarge) return {{}, tooLarge("JPEG", ctx->out.fullWidth, ctx->out.fullHeight)};
  if (!ok) {
    std::string msg = ctx->err.message[0] != '\0' ? ctx->err.message : "decoding stopped";
    return {{}, base::Error::New("decode JPEG: " + msg)};
  }
  return {std::move(ctx->out), {}};
}

struct JpegEncode {
  jpeg_compress_struct cinfo{};
  JpegErrorMgr err{};
  bool created = false;
};

bool runJpegEncode(JpegEncode* ctx, std::FILE* file, const Image& img) {
  j_compress_ptr cinfo = &ctx->cinfo;
  cinfo->err = jpeg_std_error(&ctx->err.pub);
  ctx->err.pub.error_exit = jpegErrorExit;
  ctx->err.pub.output_message = jpegSilent;
  if (setjmp(ctx->err.jump)) return false;

  jpeg_create_compress(cinfo);
  ctx->created = true;
  jpeg_stdio_dest(cinfo, file);
  cinfo->image_width = static_cast<JDIMENSION>(img.width);
  cinfo->image_height = static_cast<JDIMENSION>(img.height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, 75, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row =
        const_cast<JSAMPROW>(&img.rgb[static_cast<size_t>(cinfo->next_scanline) * img.width * 3]);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

base::Error encodeJpeg(std::FILE* file, const Image& img) {
  auto ctx = std::make_unique<JpegEncode>();
  const bool ok = runJpegEncode(ctx.get(), file, img);
  if (ctx->created) jpeg_destroy_compress(&ctx->cinfo);
  if (!ok) return base::Error::New(std::string("encode JPEG: ") + ctx->err.message);
  return {};
}

// ---- PNG ----------------------------------------------------------------------------------
//
// libpng's simplified API keeps its own setjmp inside and reports failure by its return value.

base::Result<BoxDecoded> decodePng(std::FILE* file) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&png, file)) {
    return {{}, base::Error::New(std::string("decode PNG: ") + png.message)};
  }
  BoxDecoded out;
  out.fullWidth = static_cast<int>(std::min<png_uint_32>(png.width, INT32_MAX));
  out.fullHeight = static_cast<int>(std::min<png_uint_32>(png.height, INT32_MAX));
  if (!sizeAcceptable(png.width, png.height)) {
    png_image_free(&png);
    return {{}, tooLarge("PNG", png.width, png.height)};
  }
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const size_t channels = alpha ? 4 : 3;
  Image& img = out.image;
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * channels);
  if (!png_image_finish_read(&png, nullptr, img.rgb.data(), 0, nullptr)) {
    std::string msg = png.message;
    png_image_free(&png);
    return {{}, base::Error::New("decode PNG: " + msg)};
  }
  png_image_free(&png);
  if (alpha) {
    // Onto white, in place: pixel i's three bytes never pass pixel i's four.
    const size_t n = static_cast<size_t>(img.width) * img.height;
    uint8_t* p = img.rgb.data();
    for (size_t i = 0; i < n; ++i) {
      const unsigned a = p[i * 4 + 3];
      p[i * 3 + 0] = overWhite(p[i * 4 + 0], a);
      p[i * 3 + 1] = overWhite(p[i * 4 + 1], a);
      p[i * 3 + 2] = overWhite(p[i * 4 + 2], a);
    }
    img.rgb.resize(n * 3);
    img.rgb.shrink_to_fit();
  }
  return {std::move(out), {}};
}

base::Error encodePng(std::FILE* file, const Image& img) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width);
  png.height = static_cast<png_uint_32>(img.height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_stdio(&png, file, 0, img.rgb.data(), 0, nullptr)) {
    std::string msg = png.message;
    png_image_free(&png);
    return base::Error::New("encode PNG: " + msg);
  }
  png_image_free(&png);
  return {};
}

// ---- GIF ----------------------------------------------------------------------------------
//
// giflib reports every failure by its return code and an error number; nothing jumps.

int gifRead(GifFileType* gif, GifByteType* buf, int len) {
  if (len <= 0) return 0;
  return static_cast<int>(
      std::fread(buf, 1, static_cast<size_t>(len), static_cast<std::FILE*>(gif->UserData)));
}

int gifWrite(GifFileType* gif, const GifByteType* buf, int len) {
  if (len <= 0) return 0;
  return static_cast<int>(
      std::fwrite(buf, 1, static_cast<size_t>(len), static_cast<std::FILE*>(gif->UserData)));
}

base::Error gifError(const char* what, int code) {
  const char* text = GifErrorString(code);
  return base::Error::New(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

base::Result<BoxDecoded> decodeGif(std::FILE* file) {
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(file, gifRead, &code));
  if (!gif) return {{}, gifError("decode GIF", code)};

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      return {{}, gifError("decode GIF", gif->Error)};
    }
    if (type == TERMINATE_RECORD_TYPE) {
      return {{}, base::Error::New("decode GIF: no image in the file")};
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int extCode = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &extCode, &ext) == GIF_ERROR) {
        return {{}, gifError("decode GIF", gif->Error)};
      }
      // The graphic control extension before the first image says which colour is transparent.
      if (extCode == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          return {{}, gifError("decode GIF", gif->Error)};
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
      return {{}, gifError("decode GIF", gif->Error)};
    }
    break;
  }

  const GifImageDesc& desc = gif->Image;
  const int64_t left = desc.Left, top = desc.Top, fw = desc.Width, fh = desc.Height;
  // The canvas is the logical screen, grown if the frame reaches past it (as viewers do).
  const int64_t cw = std::max<int64_t>(gif->SWidth, left + fw);
  const int64_t ch = std::max<int64_t>(gif->SHeight, top + fh);
  BoxDecoded out;
  out.fullWidth = static_cast<int>(cw);
  out.fullHeight = static_cast<int>(ch);
  if (fw <= 0 || fh <= 0) return {{}, base::Error::New("decode GIF: empty first frame")};
  if (!sizeAcceptable(cw, ch) || fw * fh > kMaxImagePixels) return {{}, tooLarge("GIF", cw, ch)};
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0) {
    return {{}, base::Error::New("decode GIF: no colour table")};
  }

  Image& img = out.image;
  img.width = static_cast<int>(cw);
  img.height = static_cast<int>(ch);
  img.rgb.assign(static_cast<size_t>(cw) * ch * 3, 255);  // white where nothing is drawn

  std::vector<GifPixelType> line(static_cast<size_t>(fw));
  auto drawLine = [&](int64_t row) {
    uint8_t* out = &img.rgb[(static_cast<size_t>(top + row) * cw + left) * 3];
    for (int64_t x = 0; x < fw; ++x) {
      const int idx = line[x];
      if (idx == transparent) continue;
      if (idx < map->ColorCount) {
        const GifColorType& c = map->Colors[idx];
        out[x * 3 + 0] = c.Red;
        out[x * 3 + 1] = c.Green;
        out[x * 3 + 2] = c.Blue;
      } else {  // an index past the table: shown black
        out[x * 3 + 0] = out[x * 3 + 1] = out[x * 3 + 2] = 0;
      }
    }
  };
  auto readLine = [&]() { return DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)); };
  if (desc.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int64_t row = kStart[pass]; row < fh; row += kStep[pass]) {
        if (readLine() == GIF_ERROR) return {{}, gifError("decode GIF", gif->Error)};
        drawLine(row);
      }
    }
  } else {
    for (int64_t row = 0; row < fh; ++row) {
      if (readLine() == GIF_ERROR) return {{}, gifError("decode GIF", gif->Error)};
      drawLine(row);
    }
  }
  return {std::move(out), {}};
}

struct GifWriterCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    EGifCloseFile(gif, &err);
  }
};

base::Error encodeGif(std::FILE* file, const Image& img) {
  if (img.width > 65535 || img.height > 65535) {
    return base::Error::New("encode GIF: image larger than 65535 pixels across");
  }
  const size_t n = static_cast<size_t>(img.width) * img.height;
  std::vector<GifByteType> r(n), g(n), b(n), indexed(n);
  for (size_t i = 0; i < n; ++i) {
    r[i] = img.rgb[i * 3 + 0];
    g[i] = img.rgb[i * 3 + 1];
    b[i] = img.rgb[i * 3 + 2];
  }
  int colors = 256;
  GifColorType palette[256] = {};
  if (GifQuantizeBuffer(static_cast<unsigned>(img.width), static_cast<unsigned>(img.height),
                        &colors, r.data(), g.data(), b.data(), indexed.data(),
                        palette) == GIF_ERROR) {
    return base::Error::New("encode GIF: cannot make a palette");
  }
  const int bits = std::max(1, GifBitSize(colors));
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
      GifMakeMapObject(1 << bits, palette), GifFreeMapObject);
  if (!map) return base::Error::New("encode GIF: out of memory");

  int code = 0;
  GifFileType* raw = EGifOpen(file, gifWrite, &code);
  if (raw == nullptr) return gifError("encode GIF", code);
  if (EGifPutScreenDesc(raw, img.width, img.height, bits, 0, map.get()) == GIF_ERROR ||
      EGifPutImageDesc(raw, 0, 0, img.width, img.height, false, nullptr) == GIF_ERROR) {
    base::Error err = gifError("encode GIF", raw->Error);
    GifWriterCloser()(raw);
    return err;
  }
  for (int y = 0; y < img.height; ++y) {
    if (EGifPutLine(raw, &indexed[static_cast<size_t>(y) * img.width], img.width) == GIF_ERROR) {
      base::Error err = gifError("encode GIF", raw->Error);
      GifWriterCloser()(raw);
      return err;
    }
  }
  if (EGifCloseFile(raw, &code) == GIF_ERROR) return gifError("encode GIF", code);
  return {};
}

}  // namespace

base::Result<Image> decode(std::string_view ext, std::FILE* file) {
  base::Result<BoxDecoded> r;
  switch (kindOf(ext)) {
    case Kind::kJpeg:
      r = decodeJpeg(file, 0, 0);
      break;
    case Kind::kPng:
      r = decodePng(file);
      break;
    case Kind::kGif:
      r = decodeGif(file);
      break;
    case Kind::kNone:
      return {{}, ErrNotImage};
  }
  if (r.err) return {{}, r.err};
  return {std::move(r.value.image), {}};
}

base::Result<BoxDecoded> decodeForBox(std::string_view ext, std::FILE* file, int maxWidth,
                                      int maxHeight) {
  switch (kindOf(ext)) {
    case Kind::kJpeg:
      return decodeJpeg(file, maxWidth, maxHeight);
    case Kind::kPng:
      return decodePng(file);
    case Kind::kGif:
      return decodeGif(file);
    case Kind::kNone:
      break;
  }
  return {{}, ErrNotImage};
}

base::Error encode(std::string_view ext, std::FILE* file, const Image& img) {
  const Kind kind = kindOf(ext);
  if (kind == Kind::kNone) return ErrNotImage;
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3) {
    return base::Error::New("encode: empty or inconsistent image");
  }
  switch (kind) {
    case Kind::kJpeg:
      return encodeJpeg(file, img);
    case Kind::kPng:
      return encodePng(file, img);
    case Kind::kGif:
      return encodeGif(file, img);
    case Kind::kNone:
      break;
  }
  return ErrNotImage;
}

}  // namespace util
