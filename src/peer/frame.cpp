#include "peer/frame.h"

#include <algorithm>

#include "base/endian.h"
#include "encoder/encoder.h"

namespace peer {
namespace {

// The first read of a counted body asks for at most this much; the string then doubles as bytes
// keep arriving, so memory follows what was received, not what was claimed.
constexpr size_t firstChunk = size_t{64} << 10;

base::Error readFull(base::Reader& in, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto [k, err] = in.Read(buf + done, n - done);
    if (err) return err;
    if (k > n - done) return base::Error::New("read: source returned more than asked");
    if (k == 0) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
    done += k;
  }
  return {};
}

Frame fail(ReadStage stage, base::Error err) {
  Frame f;
  f.err = std::move(err);
  f.stage = stage;
  return f;
}

// The ciphertext length of a plaintext of n bytes: whole blocks, always at least one pad byte.
constexpr size_t cipherSize(size_t n) { return (n / 16 + 1) * 16; }

// Reads a short frame's length and ciphertext and deciphers it.
Frame readShortBody(base::Reader& in, std::string_view key, Frame f) {
  char head[2];
  if (base::Error err = readFull(in, head, 2)) return fail(ReadStage::Header, err);
  auto [body, err] = ReadCounted(in, base::LoadBE16(head));
  if (err) return fail(ReadStage::Body, err);
  auto [plain, decErr] = encoder::Decript(key, body);
  if (decErr) return fail(ReadStage::Decipher, decErr);
  f.message = std::move(plain);
  return f;
}

}  // namespace

Framing FramingOf(std::string_view key, std::string_view kind) {
  if (key.empty()) return Framing::Line;
  return kind == "tp" ? Framing::Short : Framing::Long;
}

std::string EncodeLine(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 1);
  out.append(message);
  out.push_back('\n');
  return out;
}

base::Result<std::string> EncodeLongFrame(std::string_view key, std::string_view message) {
  auto [zipped, zipErr] = encoder::Zip(message);
  if (zipErr) return {"", zipErr};
  if (cipherSize(zipped.size()) > MaxLongFrame) {
    return {"", base::Error::New("long frame of " + std::to_string(cipherSize(zipped.size())) +
                                 " bytes exceeds the limit")};
  }
  auto [cipher, err] = encoder::Encript(key, zipped);
  if (err) return {"", err};
  std::string out(4, '\0');
  base::StoreBE32(out.data(), static_cast<uint32_t>(cipher.size()));
  out += cipher;
  return {std::move(out), {}};
}

base::Result<std::string> EncodeShortReply(std::string_view key, std::string_view payload) {
  if (payload.size() < 4) {
    return {"", base::Error::New("short frame: payload of " + std::to_string(payload.size()) +
                                 " bytes has no room for its tag and length")};
  }
  if (cipherSize(payload.size() - 4) > MaxShortFrame) {
    return {"", base::Error::New("short frame: ciphertext of " +
                                 std::to_string(cipherSize(payload.size() - 4)) +
                                 " bytes does not fit its 2-byte length")};
  }
  auto [cipher, err] = encoder::Encript(key, payload.substr(4));
  if (err) return {"", err};
  std::string out(4, '\0');
  out[0] = payload[0];
  out[1] = payload[1];
  base::StoreBE16(out.data() + 2, static_cast<uint16_t>(cipher.size()));
  out += cipher;
  return {std::move(out), {}};
}

base::Result<std::string> EncodeShortRequest(std::string_view key, std::string_view message) {
  if (cipherSize(message.size()) > MaxShortFrame) {
    return {"", base::Error::New("short frame: ciphertext of " +
                                 std::to_string(cipherSize(message.size())) +
                                 " bytes does not fit its 2-byte length")};
  }
  auto [cipher, err] = encoder::Encript(key, message);
  if (err) return {"", err};
  std::string out(2, '\0');
  base::StoreBE16(out.data(), static_cast<uint16_t>(cipher.size()));
  out += cipher;
  return {std::move(out), {}};
}

base::Result<std::string> EncodeMessage(Framing framing, std::string_view key,
                                        std::string_view payload) {
  switch (framing) {
    case Framing::Line:
      return {EncodeLine(payload), {}};
    case Framing::Short:
      return EncodeShortReply(key, payload);
    case Framing::Long:
      break;
  }
  return EncodeLongFrame(key, payload);
}

base::Result<std::string> ReadCounted(base::Reader& in, size_t n) {
  std::string out;
  out.resize(std::min(n, firstChunk));
  size_t done = 0;
  while (done < n) {
    if (done == out.size()) out.resize(std::min(n, out.size() * 2));
    if (base::Error err = readFull(in, out.data() + done, out.size() - done)) {
      return {"", done > 0 && err == ErrEOF ? ErrUnexpectedEOF : err};
    }
    done = out.size();
  }
  return {std::move(out), {}};
}

base::Result<std::string> ReadLine(BufReader& in) { return in.ReadLine(MaxLine); }

Frame ReadLongFrame(base::Reader& in, std::string_view key) {
  char head[4];
  if (base::Error err = readFull(in, head, 4)) return fail(ReadStage::Header, err);
  const uint32_t n = base::LoadBE32(head);
  if (n > MaxLongFrame) {
    return fail(ReadStage::Body, base::Error::New("long frame of " + std::to_string(n) +
                                                  " bytes exceeds the limit"));
  }
  auto [body, err] = ReadCounted(in, n);
  if (err) return fail(ReadStage::Body, err);
  auto [plain, decErr] = encoder::Decript(key, body);
  if (decErr) return fail(ReadStage::Decipher, decErr);
  // The compressed form is only needed until it is unzipped.
  body = std::string();
  auto [message, zipErr] = encoder::Unzip(plain);
  if (zipErr) return fail(ReadStage::Unzip, zipErr);
  Frame f;
  f.message = std::move(message);
  return f;
}

Frame ReadShortRequest(base::Reader& in, std::string_view key) {
  return readShortBody(in, key, Frame{});
}

Frame ReadShortReply(base::Reader& in, std::string_view key) {
  char tag[2];
  if (base::Error err = readFull(in, tag, 2)) return fail(ReadStage::Header, err);
  Frame f;
  f.tag = base::LoadBE16(tag);
  return readShortBody(in, key, std::move(f));
}

}  // namespace peer
