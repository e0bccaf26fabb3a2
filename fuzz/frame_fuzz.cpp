// The frame codec on a hostile byte stream: every layout a peer can send (lines, long frames,
// short frames both ways), read frame after frame until the stream fails. Nothing may crash, read
// out of bounds or allocate beyond the bounds the codec promises; a frame that reads is written
// again and must read back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "encoder/encoder.h"
#include "peer/bufio.h"
#include "peer/frame.h"

namespace {

const std::string kKey = "0123456789abcdef";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

void longFrames(std::string_view stream) {
  base::StringReader in(stream);
  for (int i = 0; i < 64; ++i) {
    peer::Frame f = peer::ReadLongFrame(in, kKey);
    if (f.err) {
      check(f.message.empty() && f.stage != peer::ReadStage::None, "a failed frame's fields");
      return;
    }
    check(f.message.size() <= encoder::MaxUnzipSize, "a message beyond the bound");
    auto [again, err] = peer::EncodeLongFrame(kKey, f.message);
    if (err) continue;  // longer than a frame may be once compressed again: refused, not cut
    base::StringReader back(again);
    peer::Frame g = peer::ReadLongFrame(back, kKey);
    check(!g.err && g.message == f.message, "a long frame did not read back");
  }
}

void shortRequests(std::string_view stream) {
  base::StringReader in(stream);
  for (int i = 0; i < 64; ++i) {
    peer::Frame f = peer::ReadShortRequest(in, kKey);
    if (f.err) return;
    auto [again, err] = peer::EncodeShortRequest(kKey, f.message);
    check(!err, "a short request that was read cannot be written");
    base::StringReader back(again);
    peer::Frame g = peer::ReadShortRequest(back, kKey);
    check(!g.err && g.message == f.message, "a short request did not read back");
  }
}

void shortReplies(std::string_view stream) {
  base::StringReader in(stream);
  for (int i = 0; i < 64; ++i) {
    peer::Frame f = peer::ReadShortReply(in, kKey);
    if (f.err) return;
  }
}

void lines(std::string_view stream) {
  peer::BufReader in(std::make_unique<base::StringReader>(stream));
  for (int i = 0; i < 64; ++i) {
    auto [line, err] = peer::ReadLine(in);
    if (err) return;
    check(line.size() <= peer::MaxLine, "a line beyond the bound");
    check(line.find('\n') == std::string::npos, "a newline inside a line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      longFrames(stream);
      break;
    case 1:
      shortRequests(stream);
      break;
    case 2:
      shortReplies(stream);
      break;
    default:
      lines(stream);
      break;
  }
  return 0;
}
