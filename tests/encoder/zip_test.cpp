// Compression of long frames: sync-flushed zlib out, finished or flushed zlib in, checked against
// streams made by Python's zlib module.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "encoder/encoder.h"
#include "testdata.h"

namespace {

using encoder_test::Hex;
using encoder_test::LoadFixture;
using encoder_test::Unhex;

bool isPrefix(std::string_view prefix, std::string_view of) {
  return prefix.size() <= of.size() && of.substr(0, prefix.size()) == prefix;
}

// True when zlib's own inflater (header and checksum checking on) sees a finished stream.
bool zlibSeesEnd(const std::string& z) {
  z_stream zs{};
  inflateInit(&zs);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::vector<std::pair<std::string, std::string>> messages() {
  auto json = Unhex(LoadFixture("zlib.txt")["json_sync"][1]);
  std::string listing;
  for (int i = 0; i < 5000; ++i) listing += "{\"Name\":\"file" + std::to_string(i) + ".jpg\"},";
  return {
      {"empty", ""},        {"one byte", "a"},
      {"json", json},       {"noise 1000", encoder_test::Noise(1000)},
      {"listing", listing}, {"noise 1 MiB", encoder_test::Noise(1 << 20)},
  };
}

TEST(Zip, BeginsWithTheDefaultHeaderAndEndsWithTheSyncMarker) {
  for (const auto& [name, msg] : messages()) {
    auto [z, err] = encoder::Zip(msg);
    ASSERT_FALSE(err) << name;
    ASSERT_GE(z.size(), 6u) << name;
    EXPECT_EQ(Hex(z.substr(0, 2)), "789c") << name;
    EXPECT_EQ(Hex(z.substr(z.size() - 4)), "0000ffff") << name;
    EXPECT_FALSE(zlibSeesEnd(z)) << name << ": the stream must not be finished";
    auto [back, uerr] = encoder::Unzip(z);
    EXPECT_FALSE(uerr) << name << ": " << uerr;
    EXPECT_TRUE(back == msg) << name;
  }
}

TEST(Zip, EmptyMessageIsHeaderAndMarkerOnly) {
  // What Python's zlib gives for compressobj().compress(b"") + flush(Z_SYNC_FLUSH).
  EXPECT_EQ(Hex(encoder::Zip("").value), LoadFixture("zlib.txt")["empty_sync"][2]);
}

TEST(Zip, NoFrameDependsOnAnEarlierOne) {
  // Each thread reuses its compressor; a frame must come out the same whatever came before it,
  // on whichever thread.
  const auto msgs = messages();
  std::vector<std::string> alone;
  for (const auto& m : msgs) alone.push_back(encoder::Zip(m.second).value);
  std::atomic<int> differ{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < msgs.size(); ++i) {
          size_t k = (i + static_cast<size_t>(t)) % msgs.size();
          if (encoder::Zip(msgs[k].second).value != alone[k]) ++differ;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(differ.load(), 0);
}

TEST(Unzip, ReadsStreamsMadeByPython) {
  auto rows = LoadFixture("zlib.txt");
  EXPECT_EQ(rows.size(), 10u);
  for (const auto& [name, row] : rows) {
    auto [plain, err] = encoder::Unzip(Unhex(row[2]));
    EXPECT_FALSE(err) << name << ": " << err;
    EXPECT_EQ(Hex(plain), row[1] == "-" ? "" : row[1]) << name;
  }
}

TEST(Unzip, EveryCutGivesWhatWasDecodedSoFar) {
  // A stream cut anywhere after its header is not an error: the result is a prefix of the message.
  // Without the checksum, or with a wrong one, a finished stream still gives the whole message.
  auto rows = LoadFixture("zlib.txt");
  for (const char* name : {"json_sync", "json_finished", "text_finished_level9", "binary_sync"}) {
    std::string plain = Unhex(rows[name][1]), z = Unhex(rows[name][2]);
    for (size_t cut = 2; cut <= z.size(); ++cut) {
      auto [got, err] = encoder::Unzip(z.substr(0, cut));
      EXPECT_FALSE(err) << name << " cut " << cut;
      EXPECT_TRUE(isPrefix(got, plain)) << name << " cut " << cut;
    }
  }
  std::string finished = Unhex(rows["json_finished"][2]);
  std::string plain = Unhex(rows["json_finished"][1]);
  std::string noChecksum = finished.substr(0, finished.size() - 4);
  std::string badChecksum = finished;
  badChecksum.back() ^= 0x5A;
  std::string trailing = finished + "trailing bytes";
  for (const std::string& z : {noChecksum, badChecksum, trailing}) {
    auto [got, err] = encoder::Unzip(z);
    EXPECT_FALSE(err) << err;
    EXPECT_TRUE(got == plain);
  }
}

TEST(Unzip, DamageAfterTheHeaderKeepsWhatCameBefore) {
  // A flushed stream of `first`, then bytes that are no deflate block: an invalid block type
  // (BTYPE 11), a stored block whose length check fails, or plain garbage.
  const std::string first = "the part that arrived intact";
  const std::string z = encoder::Zip(first).value;
  for (std::string damage :
       {std::string("\x07", 1), std::string("\x00\x05\x00\x00\x00", 5), std::string(50, '\xff')}) {
    auto [got, err] = encoder::Unzip(z + damage);
    EXPECT_FALSE(err) << Hex(damage) << ": " << err;
    EXPECT_EQ(got, first) << Hex(damage);
  }
}

TEST(Unzip, HeaderErrors) {
  struct Case {
    const char* hex;
    bool ok;
    const char* why;
  } cases[] = {
      {"-", false, "no bytes"},
      {"78", false, "one byte"},
      {"789d0000ffff", false, "check bits wrong"},
      {"7918", false, "method 9, not deflate"},
      {"881c", false, "window 2^16, beyond 32 KiB"},
      {"78bb", false, "preset dictionary"},
      {"78bb0300000001", false, "preset dictionary with data after"},
      {"789c", true, "header alone: nothing decoded"},
      {"7801", true, "level 0 header"},
      {"785e", true, "level 1..5 header"},
      {"78da", true, "level 7..9 header"},
      {"081d", true, "window 256 bytes"},
  };
  for (const auto& c : cases) {
    auto [got, err] = encoder::Unzip(Unhex(c.hex));
    EXPECT_EQ(!err, c.ok) << c.why << ": " << err;
    EXPECT_EQ(got, "") << c.why;
  }
}

// n zero bytes as a finished zlib stream, made quickly (run-length matches only). Runs of zeros
// shrink about 1000 times, so 1 MiB of room is plenty for the sizes used here.
std::string zeroStream(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_RLE);
  const std::string zeros(1 << 20, '\0');
  std::string out(1 << 20, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  for (size_t left = n; left > 0 || zs.avail_in > 0;) {
    if (zs.avail_in == 0) {
      size_t piece = std::min(left, zeros.size());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = static_cast<uInt>(piece);
      left -= piece;
    }
    deflate(&zs, Z_NO_FLUSH);
  }
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

TEST(Unzip, OutputIsBoundedAt64MiB) {
  auto [got, err] = encoder::Unzip(zeroStream(encoder::MaxUnzipSize));
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(got.size(), encoder::MaxUnzipSize);
  EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);

  // A frame of well under 1 MiB that would expand one byte past the bound.
  const std::string bomb = zeroStream(encoder::MaxUnzipSize + 1);
  EXPECT_LT(bomb.size(), 1000000u);
  auto [big, bigErr] = encoder::Unzip(bomb);
  EXPECT_TRUE(bigErr);
  EXPECT_EQ(big, "");
  EXPECT_NE(bigErr.Text().find("67108864"), std::string::npos) << bigErr;
}

TEST(Unzip, RandomAndMutatedInputNeverCrashes) {
  std::string z = Unhex(LoadFixture("zlib.txt")["text_sync"][2]);
  for (uint32_t i = 0; i < 3000; ++i) {
    std::string junk = "\x78\x9c" + encoder_test::Noise(i % 200, i);
    auto [a, aerr] = encoder::Unzip(junk);
    EXPECT_FALSE(aerr) << i;
    std::string mutated = z;
    mutated[2 + i % (z.size() - 2)] ^= static_cast<char>(1 + i % 255);
    auto [b, berr] = encoder::Unzip(mutated);
    EXPECT_FALSE(berr) << i;
  }
}

}  // namespace
