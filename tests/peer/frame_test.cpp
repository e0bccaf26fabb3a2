// The frame codec and the key derivations, without sockets: every layout, frames cut and split at
// every byte, hostile lengths, damaged ciphertext and zlib data.
#include "peer/frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/json.h"
#include "encoder/encoder.h"
#include "peer/bufio.h"
#include "peer/keys.h"
#include "peer/wire.h"

namespace {

const std::string kKey = "0123456789abcdef";

// Hands out its bytes in reads cut at the given offsets, then ends; records the largest read asked
// for, so a test sees whether a claimed length made the reader ask for (and allocate) that much.
class CutReader final : public base::Reader {
 public:
  CutReader(std::string data, std::vector<size_t> cuts = {})
      : data_(std::move(data)), cuts_(std::move(cuts)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    largestAsk = std::max(largestAsk, n);
    size_t stop = data_.size();
    for (size_t c : cuts_) {
      if (c > pos_) {
        stop = std::min(stop, c);
        break;
      }
    }
    size_t k = std::min(n, stop - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return {k, {}};
  }
  size_t pos() const { return pos_; }
  size_t largestAsk = 0;

 private:
  std::string data_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
};

std::string must(base::Result<std::string> r) {
  EXPECT_FALSE(r.err) << r.err;
  return r.value;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  base::StoreBE32(s.data(), v);
  return s;
}

std::string be16(uint16_t v) {
  std::string s(2, '\0');
  base::StoreBE16(s.data(), v);
  return s;
}

// A finished zlib stream, as another peer may send.
std::string finishedZlib(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &len,
                     reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  out.resize(len);
  return out;
}

std::string counted32(const std::string& body) { return be32(body.size()) + body; }

TEST(Frame, FramingFollowsKeyAndKind) {
  EXPECT_EQ(peer::FramingOf("", "tp"), peer::Framing::Line);
  EXPECT_EQ(peer::FramingOf("", "cp"), peer::Framing::Line);
  EXPECT_EQ(peer::FramingOf(kKey, "tp"), peer::Framing::Short);
  EXPECT_EQ(peer::FramingOf(kKey, "cm"), peer::Framing::Long);
  EXPECT_EQ(peer::FramingOf(kKey, "dpg"), peer::Framing::Long);
}

TEST(Frame, LayoutsOfEveryForm) {
  EXPECT_EQ(peer::EncodeLine(R"({"Cmd":"Beat","Name":""})"), "{\"Cmd\":\"Beat\",\"Name\":\"\"}\n");

  // Long frame: 4-byte length, then the cipher of the sync-flushed zlib form.
  std::string msg = R"({"ID":7,"Status":200})";
  std::string frame = must(peer::EncodeLongFrame(kKey, msg));
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(base::LoadBE32(frame.data()), frame.size() - 4);
  std::string zipped = must(encoder::Decript(kKey, frame.substr(4)));
  ASSERT_GE(zipped.size(), 6u);
  EXPECT_EQ(zipped.substr(0, 2), "\x78\x9c");
  EXPECT_EQ(zipped.substr(zipped.size() - 4), std::string("\x00\x00\xff\xff", 4));

  // The agent's short frame: tag, length, cipher of the payload after its first four bytes.
  std::string jpeg = "\xff\xd8 not really a jpeg";
  std::string payload = std::string("\x01\x02\x00\x00", 4) + jpeg;
  std::string reply = must(peer::EncodeShortReply(kKey, payload));
  EXPECT_EQ(reply.substr(0, 2), "\x01\x02");
  EXPECT_EQ(base::LoadBE16(reply.data() + 2), reply.size() - 4);
  EXPECT_EQ(must(encoder::Decript(kKey, reply.substr(4))), jpeg);

  // A device's short frame: length, cipher of the message itself (no compression).
  std::string req = must(peer::EncodeShortRequest(kKey, R"({"ID":258,"Path":"/a.jpg"})"));
  EXPECT_EQ(base::LoadBE16(req.data()), req.size() - 2);
  EXPECT_EQ(must(encoder::Decript(kKey, req.substr(2))), R"({"ID":258,"Path":"/a.jpg"})");

  // EncodeMessage picks the agent's form.
  EXPECT_EQ(must(peer::EncodeMessage(peer::Framing::Line, "", "x")), "x\n");
  EXPECT_EQ(must(peer::EncodeMessage(peer::Framing::Short, kKey, payload)), reply);
  EXPECT_EQ(peer::EncodeMessage(peer::Framing::Long, kKey, msg).value.size(), frame.size());
}

TEST(Frame, EveryFormRoundTripsWhateverTheSplit) {
  const std::string msg = R"({"ID":1,"Cmd":"list","Data":{"Path":"\\Photos"}})";
  struct Case {
    const char* name;
    std::string wire;
    peer::Frame (*read)(base::Reader&, std::string_view);
    std::string want;
  } cases[] = {
      {"long", must(peer::EncodeLongFrame(kKey, msg)), peer::ReadLongFrame, msg},
      {"long finished zlib", counted32(must(encoder::Encript(kKey, finishedZlib(msg)))),
       peer::ReadLongFrame, msg},
      {"short request", must(peer::EncodeShortRequest(kKey, msg)), peer::ReadShortRequest, msg},
      {"short reply", must(peer::EncodeShortReply(kKey, std::string("\xab\xcd\x00\x00", 4) + msg)),
       peer::ReadShortReply, msg},
  };
  for (const auto& c : cases) {
    // Delivered in two reads cut at every byte, and one byte at a time.
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      CutReader in(c.wire, {cut});
      peer::Frame f = c.read(in, kKey);
      ASSERT_FALSE(f.err) << c.name << " cut " << cut << ": " << f.err;
      EXPECT_EQ(f.message, c.want) << c.name;
      EXPECT_EQ(in.pos(), c.wire.size()) << c.name << ": reads only its own bytes";
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < c.wire.size(); ++i) every.push_back(i);
    CutReader bytewise(c.wire, every);
    EXPECT_EQ(c.read(bytewise, kKey).message, c.want) << c.name;

    // Cut short at every byte: an error of the stage the cut falls in, never a message.
    const size_t head = c.read == peer::ReadShortReply ? 4 : c.read == peer::ReadLongFrame ? 4 : 2;
    for (size_t len = 0; len < c.wire.size(); ++len) {
      CutReader in(c.wire.substr(0, len));
      peer::Frame f = c.read(in, kKey);
      ASSERT_TRUE(f.err) << c.name << " cut to " << len;
      EXPECT_EQ(f.stage, len < head ? peer::ReadStage::Header : peer::ReadStage::Body)
          << c.name << " cut to " << len;
      EXPECT_TRUE(len == 0 ? f.err == peer::ErrEOF
                           : f.err == peer::ErrUnexpectedEOF || f.err == peer::ErrEOF)
          << c.name << " cut to " << len << ": " << f.err;
    }
  }
  // The tag of the agent's short frame comes back to the device.
  CutReader in(must(peer::EncodeShortReply(kKey, std::string("\x01\x02\x00\x00", 4) + "x")));
  EXPECT_EQ(peer::ReadShortReply(in, kKey).tag, 0x0102);
}

TEST(Frame, HostileLengthsAndCiphertexts) {
  struct Case {
    const char* name;
    std::string wire;
    peer::ReadStage stage;
  } cases[] = {
      {"length 0", be32(0), peer::ReadStage::Decipher},
      {"length 15", be32(15) + std::string(15, 'x'), peer::ReadStage::Decipher},
      {"not whole blocks", be32(33) + std::string(33, 'x'), peer::ReadStage::Decipher},
      {"length 2^32-1", be32(0xffffffffu) + std::string(100, 'x'), peer::ReadStage::Body},
      {"one over the limit", be32(peer::MaxLongFrame + 1) + "xx", peer::ReadStage::Body},
      // Under the limit but the bytes never come: refused at their end, with nothing reserved.
      {"claims 64 MiB, sends 10", be32(peer::MaxLongFrame) + std::string(10, 'x'),
       peer::ReadStage::Body},
      // The first block of the cipher of sixteen 0x20 bytes deciphers to a last byte of 32.
      {"pad byte larger than the text",
       counted32(must(encoder::Encript(kKey, std::string(16, ' '))).substr(0, 16)),
       peer::ReadStage::Decipher},
      {"bad zlib header", counted32(must(encoder::Encript(kKey, "not zlib at all"))),
       peer::ReadStage::Unzip},
      {"wrong key length", counted32(std::string(16, 'x')), peer::ReadStage::Decipher},
  };
  for (const auto& c : cases) {
    CutReader in(c.wire);
    std::string key = std::string(c.name) == "wrong key length" ? "short" : kKey;
    peer::Frame f = peer::ReadLongFrame(in, key);
    EXPECT_TRUE(f.err) << c.name;
    EXPECT_EQ(f.stage, c.stage) << c.name << ": " << f.err;
    EXPECT_TRUE(f.message.empty()) << c.name;
    EXPECT_LE(in.largestAsk, size_t{64} << 10) << c.name << ": asked for the claimed size";
  }
  // A length over the limit is refused before its body is read.
  CutReader over(be32(0xffffffffu) + std::string(100, 'x'));
  (void)peer::ReadLongFrame(over, kKey);
  EXPECT_EQ(over.pos(), 4u);

  // Short frames: length 0 and 15 fail to decipher; 65,535 claimed with nothing behind is a cut.
  for (auto [wire, stage] : {std::pair{be16(0), peer::ReadStage::Decipher},
                             std::pair{be16(15) + std::string(15, 'x'), peer::ReadStage::Decipher},
                             std::pair{be16(65535), peer::ReadStage::Body}}) {
    CutReader in(wire);
    EXPECT_EQ(peer::ReadShortRequest(in, kKey).stage, stage);
  }
}

TEST(Frame, DamagedOrExplodingZlib) {
  std::string msg(5000, 'a');
  std::string zipped = must(encoder::Zip(msg));
  // Damage after a good header gives what decodes, never an error or a crash.
  for (size_t at = 2; at < zipped.size(); ++at) {
    std::string bad = zipped;
    bad[at] ^= 0x5a;
    CutReader in(counted32(must(encoder::Encript(kKey, bad))));
    peer::Frame f = peer::ReadLongFrame(in, kKey);
    EXPECT_FALSE(f.err) << at;
    EXPECT_LE(f.message.size(), encoder::MaxUnzipSize);
  }
  // A small frame that inflates past the bound is refused.
  std::string bomb = must(encoder::Zip(std::string(encoder::MaxUnzipSize + 1, '\0')));
  ASSERT_LT(bomb.size(), peer::MaxLongFrame);
  CutReader in(counted32(must(encoder::Encript(kKey, bomb))));
  peer::Frame f = peer::ReadLongFrame(in, kKey);
  EXPECT_TRUE(f.err);
  EXPECT_EQ(f.stage, peer::ReadStage::Unzip);
}

TEST(Frame, EmptyMessagesAreFramesNotErrors) {
  // The caller turns an empty message into its own "read zero" value; the codec just reads it.
  CutReader a(must(peer::EncodeLongFrame(kKey, "")));
  peer::Frame f = peer::ReadLongFrame(a, kKey);
  EXPECT_FALSE(f.err);
  EXPECT_EQ(f.message, "");
  CutReader b(be16(16) + must(encoder::Encript(kKey, "")));
  f = peer::ReadShortRequest(b, kKey);
  EXPECT_FALSE(f.err);
  EXPECT_EQ(f.message, "");
}

TEST(Frame, ShortFramesNeverCutTheirLength) {
  const std::string tag4("\x00\x01\x00\x00", 4);
  // 65,519 bytes after the tag encipher to 65,520: the most that fits.
  std::string fits = must(peer::EncodeShortReply(kKey, tag4 + std::string(65519, 'j')));
  EXPECT_EQ(base::LoadBE16(fits.data() + 2), 65520);
  auto over = peer::EncodeShortReply(kKey, tag4 + std::string(65520, 'j'));
  EXPECT_TRUE(over.err);
  EXPECT_TRUE(over.value.empty());
  EXPECT_TRUE(peer::EncodeShortReply(kKey, "abc").err);  // no room for tag and length
  EXPECT_TRUE(peer::EncodeShortRequest(kKey, std::string(65520, 'j')).err);
  EXPECT_FALSE(peer::EncodeShortRequest(kKey, std::string(65519, 'j')).err);
}

TEST(Frame, LinesAreBoundedAndKeepWhatFollows) {
  struct Case {
    std::string wire;
    std::string line;  // the line read, or "!" for an error
  } cases[] = {
      {"\n", ""},
      {"abc\r\n", "abc\r"},
      {"abc", "!"},  // the stream ends before the newline
      {"", "!"},
      {std::string(peer::MaxLine, 'x') + "\n", std::string(peer::MaxLine, 'x')},
      {std::string(peer::MaxLine + 1, 'x') + "\n", "!"},
  };
  for (const auto& c : cases) {
    peer::BufReader in(std::make_unique<CutReader>(c.wire, std::vector<size_t>{1, 7, 4096}));
    auto [line, err] = peer::ReadLine(in);
    if (c.line == "!") {
      EXPECT_TRUE(err) << c.wire.size();
    } else {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(line, c.line);
    }
  }

  // A peer that never sends a newline costs at most the bound, however much it sends.
  auto endless = std::make_unique<CutReader>(std::string(4 * peer::MaxLine, 'x'));
  CutReader* raw = endless.get();
  peer::BufReader in(std::move(endless));
  EXPECT_TRUE(peer::ReadLine(in).err);
  EXPECT_LE(raw->pos(), peer::MaxLine + peer::BufferSize + 1);

  // A login line with a frame right behind it, in one segment: the frame is still there.
  std::string frame = must(peer::EncodeLongFrame(kKey, "after the line"));
  peer::BufReader both(std::make_unique<CutReader>("{\"Kind\":\"cm\"}\n" + frame + frame));
  EXPECT_EQ(peer::ReadLine(both).value, "{\"Kind\":\"cm\"}");
  EXPECT_EQ(peer::ReadLongFrame(both, kKey).message, "after the line");
  EXPECT_EQ(peer::ReadLongFrame(both, kKey).message, "after the line");
  EXPECT_EQ(peer::ReadLongFrame(both, kKey).err, peer::ErrEOF);
}

TEST(Frame, BufWriterHoldsUntilFlushAndPassesLargeWrites) {
  std::string out;
  peer::BufWriter w(std::make_unique<base::StringWriter>(out), 16);
  ASSERT_FALSE(w.Write("abc", 3));
  EXPECT_EQ(out, "");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out, "abc");
  std::string big(40, 'z');
  ASSERT_FALSE(w.Write(big.data(), big.size()));
  EXPECT_EQ(out, "abc" + big);
  ASSERT_FALSE(w.Write("0123456789", 10));
  ASSERT_FALSE(w.Write("abcdefXY", 8));  // fills the buffer once, keeps the rest
  EXPECT_EQ(out, "abc" + big + "0123456789abcdef");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out, "abc" + big + "0123456789abcdefXY");
}

TEST(Keys, DerivationsAndWrapping) {
  EXPECT_EQ(peer::KeyEncryptionKey("alice"), "6384e2b2184bcbf5");
  EXPECT_EQ(peer::KeyEncryptionKey(""), "d41d8cd98f00b204");
  EXPECT_EQ(peer::LanKey("alice", "TOKEN0123456789"), "8b92a127f7b0fac4");
  // Made with the openssl command line: AES-128-CBC under the key-encryption key of "alice".
  const std::string wrapped = "ddWapgqZ2cIGEszaj90OYGPaeyi0vO1BuRpXPgO+I0E=";
  EXPECT_EQ(must(peer::WrapKey("alice", "0123456789abcdef")), wrapped);
  EXPECT_EQ(must(peer::UnwrapKey("alice", wrapped)), "0123456789abcdef");
  EXPECT_TRUE(peer::UnwrapKey("bob", wrapped).err ||
              peer::UnwrapKey("bob", wrapped).value != "0123456789abcdef");
  // An undecodable tail is simply missing: here it leaves too few bytes to decipher.
  EXPECT_TRUE(peer::UnwrapKey("alice", wrapped.substr(0, 20) + "!!!!").err);
  // A 32-byte key travels as well.
  std::string key32(32, 'k');
  EXPECT_EQ(must(peer::UnwrapKey("alice", must(peer::WrapKey("alice", key32)))), key32);
}

TEST(Keys, Base64DecodesItsLeadingValidQuanta) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QUJD!!!!", "ABC"},
      {"QUJDRA", "ABC"},
      {"QQ==QUJD", "A"},
      {"Q=JD", ""},
      {"QUJD\nQUJD", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer::Base64DecodePrefix(c.text), c.bytes) << c.text;
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    EXPECT_EQ(peer::Base64DecodePrefix(peer::Base64Encode(s)), s);
  }
  EXPECT_EQ(peer::Base64Encode("ABCD"), "QUJDRA==");
}

TEST(Wire, RecordsWriteInFieldOrderAndOmitEmpties) {
  peer::AuthPacket daemon{"alice", "den", "", "tok", "dmp", "C1", "", "Signin", "LT", "10.0.0.2"};
  EXPECT_EQ(base::json::Marshal(daemon),
            R"({"Account":"alice","Name":"den","Token":"tok","Kind":"dmp","CID":"C1",)"
            R"("Cmd":"Signin","Key":"LT","IP":"10.0.0.2"})");
  peer::AuthPacket transfer{"", "den", "", "tok", "dpg", "C2", "R9", "Signin", "", ""};
  EXPECT_EQ(
      base::json::Marshal(transfer),
      R"({"Name":"den","Token":"tok","Kind":"dpg","CID":"C2","RemoteID":"R9","Cmd":"Signin"})");
  EXPECT_EQ(base::json::Marshal(peer::ActionPacket{0, "Beat", "", ""}),
            R"({"Cmd":"Beat","Name":""})");
  EXPECT_EQ(base::json::Marshal(peer::RouterPacket{"alice", "pc"}),
            R"({"Account":"alice","Kind":"pc"})");
  EXPECT_EQ(base::json::Marshal(peer::ServerAddress{}), "{}");

  peer::authPac login;
  EXPECT_FALSE(base::json::Unmarshal(R"({"name":"phone","token":"T","kind":"cm","x":1})", login));
  EXPECT_EQ(login.Name, "phone");
  EXPECT_EQ(login.Token, "T");
  EXPECT_EQ(login.Kind, "cm");
  peer::ActionPacket act;
  EXPECT_TRUE(base::json::Unmarshal(R"({"Status":"200","Cmd":"Auth"})", act));
  peer::ThumbPacket tp;
  EXPECT_FALSE(base::json::Unmarshal(R"({"ID":258,"Path":"/a.jpg"})", tp));
  EXPECT_EQ(tp.ID, 258);
}

}  // namespace
