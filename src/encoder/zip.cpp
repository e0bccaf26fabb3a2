// zlib compression of long frames: sync-flushed streams out, finished or flushed streams in.
#include <zlib.h>

#include <algorithm>
#include <string>

#include "encoder/encoder.h"

namespace encoder {
namespace {

// zlib counts in uInt; larger inputs go in pieces of this size.
constexpr size_t kPiece = size_t{1} << 30;

base::Error zlibError(const char* what, int rc, const z_stream& zs) {
  std::string text = std::string("encoder: ") + what + ": ";
  text += zs.msg != nullptr ? zs.msg : zError(rc);
  return base::Error::New(std::move(text));
}

// A deflate stream sets up about 256 KiB of tables, which cost more than compressing a frame
// (freeing them also hands the memory back to the system, so the next frame faults it all in
// again). Each thread that compresses keeps one stream and resets it for every frame: a reset
// stream compresses exactly as a new one, so nothing carries over from frame to frame. A frame
// writer is one thread per connection, so the tables live as long as the connection.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  // The stream, ready for a new zlib stream at the default level; or an error.
  base::Error Start(z_stream*& zs) {
    int rc = ready_ ? deflateReset(&zs_) : deflateInit(&zs_, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
      if (ready_) deflateEnd(&zs_);
      ready_ = false;
      zs_ = z_stream{};
      return base::Error::New(std::string("encoder: deflate init: ") + zError(rc));
    }
    ready_ = true;
    zs = &zs_;
    return {};
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

base::Result<std::string> Zip(std::string_view data) {
  thread_local Deflater deflater;
  z_stream* stream = nullptr;
  // deflateInit's defaults (level 6, 32 KiB window, memLevel 8) give the header 0x78 0x9C.
  if (base::Error err = deflater.Start(stream)) return {"", err};
  z_stream& zs = *stream;

  // deflateBound is for a finished stream; the sync flush adds its empty stored block on top. The
  // loop grows the buffer if zlib ever wants more, but normally one allocation does it.
  std::string out(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kPiece))) + 16, '\0');
  size_t have = 0;
  auto in = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  for (;;) {
    if (zs.avail_in == 0) {
      size_t piece = std::min(left, kPiece);
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(piece);
      in += piece;
      left -= piece;
    }
    int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    if (have == out.size()) out.resize(out.size() * 2);
    size_t room = std::min(out.size() - have, kPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(room);
    int rc = deflate(&zs, flush);
    have += room - zs.avail_out;
    if (rc == Z_STREAM_ERROR) return {"", zlibError("deflate", rc, zs)};
    // Done once the flush has gone through with room to spare: zlib fills the buffer to the last
    // byte only when it may have more to give.
    if (flush == Z_SYNC_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  out.resize(have);
  return {std::move(out), {}};
}

base::Result<std::string> Unzip(std::string_view compressed) {
  // The header is checked by hand so that the body can go to a raw inflater, which has no view of
  // the checksum: a stream is accepted with a wrong checksum, without one, or cut short.
  if (compressed.size() < 2) {
    return {"", base::Error::New("encoder: zlib header: " + std::to_string(compressed.size()) +
                                 " bytes, want 2")};
  }
  unsigned cmf = static_cast<unsigned char>(compressed[0]);
  unsigned flg = static_cast<unsigned char>(compressed[1]);
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return {"", base::Error::New("encoder: invalid zlib header")};
  }
  if (flg & 0x20) return {"", base::Error::New("encoder: zlib stream needs a preset dictionary")};

  z_stream zs{};
  // A raw inflater with the largest window decodes a stream made with any smaller one.
  if (int rc = inflateInit2(&zs, -MAX_WBITS); rc != Z_OK) {
    return {"", zlibError("inflate init", rc, zs)};
  }
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  // zlib decodes into a small buffer that stays in cache, and the result grows by appending from
  // it, so the result is never zero-filled ahead of use and the bound is checked before it grows.
  char chunk[16384];
  std::string out;
  out.reserve(std::min(MaxUnzipSize, std::max<size_t>(256, compressed.size() * 4)));
  auto in = reinterpret_cast<const Bytef*>(compressed.data()) + 2;
  size_t left = compressed.size() - 2;
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      size_t piece = std::min(left, kPiece);
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(piece);
      in += piece;
      left -= piece;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof chunk - zs.avail_out;
    if (got > MaxUnzipSize - out.size()) {
      return {"", base::Error::New("encoder: zlib data expands past " +
                                   std::to_string(MaxUnzipSize) + " bytes")};
    }
    out.append(chunk, got);
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END || rc == Z_DATA_ERROR) break;  // the end, or damage: keep what we have
    // No progress: the input has run out before the final block, which is how a sync-flushed
    // stream ends. (The output buffer is never full here: it is emptied before every call.)
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) break;
    return {"", zlibError("inflate", rc, zs)};  // out of memory, or zlib misused
  }
  return {std::move(out), {}};
}

}  // namespace encoder
