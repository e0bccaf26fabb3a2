// The frame cipher: AES-CBC with PKCS#5 pad bytes, checked against `openssl enc`.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "encoder/encoder.h"
#include "testdata.h"

namespace {

using encoder_test::Hex;
using encoder_test::LoadFixture;
using encoder_test::Unhex;

// Key 00 01 … 0f is used wherever a test needs only some valid 16-byte key.
const std::string kKey16 = Unhex("000102030405060708090a0b0c0d0e0f");

// Deciphers with OpenSSL directly and keeps every byte, pad bytes included.
std::string rawCbcDecrypt(const std::string& key, const std::string& cipher) {
  // The cipher is picked by key length: 16 gives AES-128, 24 gives AES-192, and anything else
  // gives AES-256. The callers here pass only 16, 24 or 32 bytes.
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                        : key.size() == 24 ? EVP_aes_192_cbc()
                                           : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The key is passed as the IV too. Because the tests compare this output with Encript's input,
  // they pass only if Encript uses the same IV.
  EVP_DecryptInit_ex(ctx, c, nullptr, k, k);
  // With padding off, OpenSSL strips nothing and holds no block back, so the pad bytes Encript
  // added stay visible. That is why no DecryptFinal call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // Unpadded CBC never outputs more bytes than it takes in, so a buffer the size of the ciphertext
  // is enough.
  std::string out(cipher.size(), '\0');
  int n = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(cipher.data()),
                    static_cast<int>(cipher.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Encript, MatchesOpensslOverPaddedText) {
  auto rows = LoadFixture("cbc.txt");
  EXPECT_EQ(rows.size(), 10u);
  for (const auto& [name, row] : rows) {
    std::string key = Unhex(row[1]), plain = Unhex(row[2]), cipher = Unhex(row[3]);
    auto [got, err] = encoder::Encript(key, plain);
    EXPECT_FALSE(err) << name << ": " << err;
    EXPECT_EQ(Hex(got), row[3]) << name;
    // Encript always adds one to sixteen pad bytes. For example, a 20-byte text gives (20/16+1)*16
    // = 32 bytes, and so does a 16-byte text.
    EXPECT_EQ(got.size(), (plain.size() / 16 + 1) * 16) << name;
    auto [back, derr] = encoder::Decript(key, cipher);
    EXPECT_FALSE(derr) << name << ": " << derr;
    EXPECT_EQ(Hex(back), Hex(plain)) << name;
  }
}

TEST(Encript, EmptyTextIsOneBlockAndComesBack) {
  auto [cipher, err] = encoder::Encript(kKey16, "");
  ASSERT_FALSE(err);
  ASSERT_EQ(cipher.size(), 16u);
  // An empty text still gets a whole block of pad: sixteen bytes, each with the value 16.
  EXPECT_EQ(rawCbcDecrypt(kKey16, cipher), std::string(16, '\x10'));
  auto [plain, derr] = encoder::Decript(kKey16, cipher);
  EXPECT_FALSE(derr);
  EXPECT_EQ(plain, "");
}

TEST(Encript, SixteenByteTextGetsAWholeBlockOfPad) {
  const std::string text = "0123456789abcdef";
  auto [cipher, err] = encoder::Encript(kKey16, text);
  ASSERT_FALSE(err);
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(rawCbcDecrypt(kKey16, cipher), text + std::string(16, '\x10'));
  EXPECT_EQ(encoder::Decript(kKey16, cipher).value, text);
}

TEST(Encript, EveryLengthRoundTripsAtEveryKeySize) {
  for (size_t keyLen : {16, 24, 32}) {
    std::string key = encoder_test::Noise(keyLen, 7);
    for (size_t n = 0; n <= 70; ++n) {
      std::string text = encoder_test::Noise(n, static_cast<uint32_t>(n));
      auto [cipher, err] = encoder::Encript(key, text);
      ASSERT_FALSE(err);
      EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16);
      EXPECT_EQ(rawCbcDecrypt(key, cipher), encoder::PKCS5Padding(text, 16));
      EXPECT_EQ(encoder::Decript(key, cipher).value, text) << keyLen << " " << n;
    }
  }
}

// In these vectors Decript trusts only the final byte V and drops V bytes. It fails only when V is
// larger than the whole deciphered text, as in 17 > 16 or 49 > 48.
TEST(Decript, PadRemovalReadsOnlyTheLastByte) {
  // The deciphered text of each vector is exactly its "blocks" column.
  struct Case {
    const char* name;
    std::optional<size_t> kept;  // bytes of the deciphered text returned; nullopt = error
  } cases[] = {
      {"last_byte_zero", 32},           // V = 0 removes nothing: every byte comes back
      {"pad_sixteen", 0},               // a whole block of pad
      {"pad_seventeen", std::nullopt},  // 17 > 16
      {"pad_forty_eight", 0},           // V equal to the whole text
      {"pad_forty_nine", std::nullopt},
      {"pad_ff", std::nullopt},  // 255 > 64
      {"pad_unchecked", 27},     // ends 01 02 03 04 05: only the 05 counts
  };
  auto rows = LoadFixture("cbc_raw.txt");
  // The count check makes sure every vector in the fixture has a case here.
  EXPECT_EQ(rows.size(), std::size(cases));
  for (const auto& c : cases) {
    ASSERT_TRUE(rows.count(c.name)) << c.name;
    const auto& row = rows[c.name];
    std::string key = Unhex(row[1]), blocks = Unhex(row[2]);
    auto [plain, err] = encoder::Decript(key, Unhex(row[3]));
    if (c.kept) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      // kept counts bytes from the start of the blocks column. For example, pad_unchecked keeps 32
      // − 5 = 27.
      EXPECT_EQ(Hex(plain), Hex(blocks.substr(0, *c.kept))) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name;
      EXPECT_EQ(plain, "") << c.name;
      // Each pad failure must name the pad in its error text.
      EXPECT_NE(err.Text().find("pad"), std::string::npos) << err;
    }
  }
}

TEST(Decript, CiphertextMustBeWholeBlocks) {
  // Zero bytes is rejected too, even though Encript never produces fewer than sixteen.
  for (size_t n : {0, 1, 15, 17, 31, 33, 47, 1000}) {
    auto [plain, err] = encoder::Decript(kKey16, std::string(n, 'x'));
    EXPECT_TRUE(err) << n;
    EXPECT_EQ(plain, "") << n;
  }
}

TEST(Cipher, KeysOtherThan16_24_32AreErrors) {
  // A well-formed ciphertext makes sure Decript fails because of the key alone.
  const std::string cipher = encoder::Encript(kKey16, "hello").value;
  for (size_t n : {0, 1, 8, 15, 17, 20, 23, 25, 31, 33, 48, 64}) {
    std::string key(n, 'k');
    auto [c, err] = encoder::Encript(key, "hello");
    EXPECT_TRUE(err) << n;
    EXPECT_EQ(c, "") << n;
    // The error names the rejected length, for example "key size 20".
    EXPECT_NE(err.Text().find("key size " + std::to_string(n)), std::string::npos) << err;
    auto [p, derr] = encoder::Decript(key, cipher);
    EXPECT_TRUE(derr) << n;
    EXPECT_EQ(p, "") << n;
  }
}

TEST(Cipher, RandomCiphertextsNeverCrash) {
  // Whatever arrives on a connection goes to Decript; nothing may bring the process down.
  for (uint32_t i = 0; i < 2000; ++i) {
    // The lengths i % 97 run from 0 to 96, so some inputs are whole blocks and some are not.
    std::string junk = encoder_test::Noise(i % 97, i);
    auto [plain, err] = encoder::Decript(kKey16, junk);
    if (err)
      EXPECT_EQ(plain, "");
    else
      EXPECT_LE(plain.size(), junk.size());
  }
}

TEST(PKCS5Padding, AppendsPBytesOfValueP) {
  struct Case {
    std::string data;
    int size;
    std::string want;
  } cases[] = {
      {"", 16, std::string(16, '\x10')},
      {"abc", 16, "abc" + std::string(13, '\x0d')},
      {std::string(15, 'a'), 16, std::string(15, 'a') + "\x01"},
      {std::string(16, 'a'), 16, std::string(16, 'a') + std::string(16, '\x10')},
      {std::string(17, 'a'), 16, std::string(17, 'a') + std::string(15, '\x0f')},
      {"abc", 8, "abc" + std::string(5, '\x05')},
      {"", 1, "\x01"},
      {"abc", 255, "abc" + std::string(252, '\xfc')},
      // No byte can say 0 or 256: the data comes back as it is rather than anything undefined.
      {"abc", 0, "abc"},
      {"abc", -16, "abc"},
      {"abc", 256, "abc"},
  };
  for (const auto& c : cases) {
    // Comparing in hex makes any mismatch in the pad bytes readable.
    EXPECT_EQ(Hex(encoder::PKCS5Padding(c.data, c.size)), Hex(c.want)) << c.data << " " << c.size;
  }
}

}  // namespace
