// The stream cipher of transfers: AES-CFB through Reader/Writer, checked against `openssl enc`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "encoder/encoder.h"
#include "testdata.h"

namespace {

using encoder_test::ChunkyReader;
using encoder_test::FailingReader;
using encoder_test::FailingWriter;
using encoder_test::Hex;
using encoder_test::LoadFixture;
using encoder_test::Unhex;

const std::string kKey16 = Unhex("000102030405060708090a0b0c0d0e0f");

// Read sizes that cut a stream at odd places: single bytes, less than a block, across blocks,
// exactly a copy chunk, more than one. (Each list cycles; the short reads are mixed with long
// ones so that a megabyte does not take a million calls.)
const std::vector<std::vector<size_t>> kCuts = {
    {1, 4093}, {7, 16, 1, 33, 9000},     {15, 65521}, {65536}, {65535, 2},
    {1 << 20}, {3, 70000, 5, 131072, 1},
};

std::string encrypt(const std::string& key, std::string_view plain,
                    encoder::Reader* src = nullptr) {
  std::string out;
  encoder::StringWriter sink(out);
  encoder::StringReader whole(plain);
  auto [n, err] = encoder::EncriptWrite(key, sink, src ? *src : whole);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(n, static_cast<int64_t>(plain.size()));
  return out;
}

std::string decrypt(const std::string& key, std::string_view cipher,
                    encoder::Reader* src = nullptr) {
  std::string out;
  encoder::StringWriter sink(out);
  encoder::StringReader whole(cipher);
  auto [n, err] = encoder::DecriptRead(key, sink, src ? *src : whole);
  EXPECT_FALSE(err) << err;
  // CFB has no pad, so the decrypted count equals the ciphertext length.
  EXPECT_EQ(n, static_cast<int64_t>(cipher.size()));
  return out;
}

TEST(EncriptWrite, MatchesOpensslCfb128) {
  auto rows = LoadFixture("cfb.txt");
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& [name, row] : rows) {
    std::string key = Unhex(row[1]), plain = Unhex(row[2]), cipher = Unhex(row[3]);
    EXPECT_EQ(Hex(encrypt(key, plain)), Hex(cipher)) << name;
    EXPECT_EQ(Hex(decrypt(key, cipher)), Hex(plain)) << name;
  }
}

TEST(EncriptWrite, LongStreamsMatchOpensslHoweverTheSourceCutsThem) {
  auto rows = LoadFixture("cfb_long.txt");
  EXPECT_EQ(rows.size(), 3u);
  for (const auto& [name, row] : rows) {
    std::string key = Unhex(row[1]);
    std::string plain = encoder_test::Pattern(std::stoul(row[2]));
    for (const auto& cut : kCuts) {
      ChunkyReader src(plain, cut);
      std::string cipher = encrypt(key, plain, &src);
      // Every first cut size in kCuts is different, so cut[0] is enough to tell the runs apart.
      // row[3] is the SHA-256 of the whole ciphertext, and row[2] is the length of the Pattern
      // text.
      EXPECT_EQ(encoder_test::Sha256Hex(cipher), row[3]) << name << " cut " << cut[0];
      ChunkyReader back(cipher, cut);
      EXPECT_TRUE(decrypt(key, cipher, &back) == plain) << name << " cut " << cut[0];
    }
  }
}

TEST(EncriptWrite, EveryKeySizeRoundTrips) {
  for (size_t keyLen : {16, 24, 32}) {
    std::string key = encoder_test::Noise(keyLen, 3);
    std::string plain = encoder_test::Noise(100000, 9);
    std::string cipher = encrypt(key, plain);
    // The output is the same length as the input, unlike Encript, which pads to whole blocks.
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_NE(cipher, plain);
    EXPECT_TRUE(decrypt(key, cipher) == plain) << keyLen;
  }
}

TEST(EncriptWrite, BadKeyReadsNothing) {
  for (size_t n : {0, 15, 17, 33}) {
    std::string key(n, 'k');
    for (bool enc : {true, false}) {
      encoder::StringReader src("some file bytes");
      std::string out;
      encoder::StringWriter sink(out);
      auto [count, err] =
          enc ? encoder::EncriptWrite(key, sink, src) : encoder::DecriptRead(key, sink, src);
      EXPECT_TRUE(err) << n;
      EXPECT_EQ(count, 0) << n;
      EXPECT_EQ(out, "");
      // An untouched Rest shows that a bad key is rejected before the source is read at all.
      EXPECT_EQ(src.Rest(), "some file bytes");
    }
  }
}

// The count is bytes read, not bytes written. Two chunks are read, one is written, and the second
// write fails.
TEST(EncriptWrite, FailingSinkStopsTheCopy) {
  // The sink keeps one write and fails the second: two chunks were taken from the source.
  const std::string plain = encoder_test::Noise(200000);
  // The full ciphertext is the reference. For decryption it becomes the input, and plain becomes
  // the expected output.
  const std::string full = encrypt(kKey16, plain);
  for (bool enc : {true, false}) {
    const std::string& input = enc ? plain : full;
    const std::string& output = enc ? full : plain;
    base::Error broken = base::Error::New("connection reset");
    FailingWriter sink(1, broken);
    encoder::StringReader src(input);
    auto [count, err] =
        enc ? encoder::EncriptWrite(kKey16, sink, src) : encoder::DecriptRead(kKey16, sink, src);
    EXPECT_EQ(err, broken);
    EXPECT_EQ(count, static_cast<int64_t>(2 * encoder::CopyChunk));
    EXPECT_EQ(sink.calls, 2);
    // The kept chunk matching the reference shows that cutting the copy into chunks does not shift
    // the keystream.
    EXPECT_TRUE(sink.kept == output.substr(0, encoder::CopyChunk));
    // The source was not read past the chunk whose write failed.
    EXPECT_EQ(src.Rest().size(), input.size() - 2 * encoder::CopyChunk);
  }
}

TEST(EncriptWrite, FailingSourceStopsTheCopy) {
  // Everything read before the failure is written; the count is what was read.
  const std::string plain = encoder_test::Noise(100003);
  const std::string full = encrypt(kKey16, plain);
  for (bool enc : {true, false}) {
    const std::string& input = enc ? plain : full;
    const std::string& output = enc ? full : plain;
    // The source is tried both with small reads and with reads of a full copy chunk.
    for (size_t chunk : {size_t{1000}, encoder::CopyChunk}) {
      base::Error lost = base::Error::New("disk read failed");
      FailingReader src(input, chunk, lost);
      std::string out;
      encoder::StringWriter sink(out);
      auto [count, err] =
          enc ? encoder::EncriptWrite(kKey16, sink, src) : encoder::DecriptRead(kKey16, sink, src);
      EXPECT_EQ(err, lost);
      EXPECT_EQ(count, 100003);
      EXPECT_TRUE(out == output);
    }
  }
}

TEST(EncriptWrite, SourceThatOverclaimsIsAnError) {
  encoder_test::OverclaimingReader src;
  std::string out;
  encoder::StringWriter sink(out);
  auto [count, err] = encoder::EncriptWrite(kKey16, sink, src);
  EXPECT_TRUE(err);
  // A read larger than asked for is rejected before any byte is counted or written.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "");
}

TEST(EncriptWrite, EmptySourceWritesNothing) {
  encoder::StringReader src("");
  // With zero allowed writes, any call would fail, so calls == 0 proves an empty source causes no
  // write at all.
  FailingWriter sink(0, base::Error::New("must not be called"));
  auto [count, err] = encoder::EncriptWrite(kKey16, sink, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sink.calls, 0);
}

// A temporary file holding `bytes`, open for reading and writing at offset 0.
int tempFileWith(const std::string& bytes) {
  const char* dir = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/encoder_test_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  // Unlinking at once removes the name, but the descriptor stays usable until it is closed.
  unlink(path.c_str());
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Rewinds so that the FdReader starts at the first byte.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string fileContents(int fd) {
  // Rewinds first, so it reads the whole file whatever the current offset. It stops at end of file
  // or on a read error.
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FdAdapters, FileToFileAndBack) {
  const std::string plain = encoder_test::Noise(300000, 5);
  int in = tempFileWith(plain), mid = tempFileWith(""), out = tempFileWith("");
  encoder::FdReader src(in);
  encoder::FdWriter sink(mid);
  auto [n, err] = encoder::EncriptWrite(kKey16, sink, src);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(n, 300000);
  EXPECT_TRUE(fileContents(mid) == encrypt(kKey16, plain));
  // fileContents left mid's offset at the end, so it must be rewound before mid is used as a
  // source.
  lseek(mid, 0, SEEK_SET);
  encoder::FdReader src2(mid);
  encoder::FdWriter sink2(out);
  auto [n2, err2] = encoder::DecriptRead(kKey16, sink2, src2);
  EXPECT_FALSE(err2) << err2;
  EXPECT_EQ(n2, 300000);
  EXPECT_TRUE(fileContents(out) == plain);
  close(in);
  close(mid);
  close(out);
}

TEST(FdAdapters, SocketToSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string plain = encoder_test::Noise(50000, 8);
  std::string cipher = encrypt(kKey16, plain);
  encoder::FdWriter w(sv[0]);
  ASSERT_FALSE(w.Write(cipher.data(), cipher.size()));
  // Closing the write side lets the reader see end of stream. Without it, DecriptRead would wait
  // for more bytes.
  shutdown(sv[0], SHUT_WR);
  encoder::FdReader src(sv[1]);
  std::string out;
  encoder::StringWriter sink(out);
  auto [n, err] = encoder::DecriptRead(kKey16, sink, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 50000);
  EXPECT_TRUE(out == plain);
  close(sv[0]);
  close(sv[1]);
}

// The test process survives only if writing to the closed peer returns an error rather than
// raising SIGPIPE.
TEST(FdAdapters, VanishedPeerIsAnErrorNotASignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  encoder::FdWriter sink(sv[0]);
  const std::string plain = encoder_test::Noise(100000);
  encoder::StringReader src(plain);
  auto [n, err] = encoder::EncriptWrite(kKey16, sink, src);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("write: "), std::string::npos) << err;
  // One chunk is read, and the first write fails. That matches the count rule of the failing-sink
  // test.
  EXPECT_EQ(n, static_cast<int64_t>(encoder::CopyChunk));
  close(sv[0]);
}

TEST(FdAdapters, BadDescriptorIsAnError) {
  encoder::FdReader src(-1);
  char buf[16];
  auto [n, err] = src.Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  // Errors from descriptors are the operation name followed by the system's error text.
  EXPECT_EQ(err.Text(), "read: Bad file descriptor");
  encoder::FdWriter sink(-1);
  EXPECT_EQ(sink.Write("x", 1).Text(), "write: Bad file descriptor");
}

}  // namespace
