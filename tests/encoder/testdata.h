// Helpers shared by the encoder tests: the fixture files, hex, and sources and sinks that misbehave
// on purpose.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/stream.h"

namespace encoder_test {

inline std::string Unhex(const std::string& hex) {
  if (hex == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The lines of fixtures/<file>, split at spaces, keyed by their first field.
inline std::map<std::string, std::vector<std::string>> LoadFixture(const std::string& file) {
  std::map<std::string, std::vector<std::string>> rows;
  std::ifstream in(std::string(HEARTH_ENCODER_FIXTURES) + "/" + file);
  EXPECT_TRUE(in.good()) << "cannot open fixture " << file;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (!row.empty()) rows[row[0]] = row;
  }
  EXPECT_FALSE(rows.empty()) << "empty fixture " << file;
  return rows;
}

// The patterned text of cfb_long.txt: byte i is (i * 31 + 7) mod 256.
inline std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + 7) & 255);
  return out;
}

inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(digest), len));
}

// Deterministic bytes that do not compress.
inline std::string Noise(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Gives its bytes in reads whose sizes cycle through `sizes` (each cut to what was asked).
class ChunkyReader final : public encoder::Reader {
 public:
  ChunkyReader(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(sizes) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t want = std::min({n, sizes_[next_++ % sizes_.size()], data_.size()});
    std::copy_n(data_.data(), want, buf);
    data_.remove_prefix(want);
    return {want, {}};
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// Gives `data` (in reads of at most `chunk`), then fails with `err` instead of reporting the end.
class FailingReader final : public encoder::Reader {
 public:
  FailingReader(std::string_view data, size_t chunk, base::Error err)
      : data_(data), chunk_(chunk), err_(err) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return {0, err_};
    size_t want = std::min({n, chunk_, data_.size()});
    std::copy_n(data_.data(), want, buf);
    data_.remove_prefix(want);
    return {want, {}};
  }

 private:
  std::string_view data_;
  size_t chunk_;
  base::Error err_;
};

// Claims to have read one byte more than it was asked for (it writes nothing).
class OverclaimingReader final : public encoder::Reader {
 public:
  base::Result<size_t> Read(char*, size_t n) override { return {n + 1, {}}; }
};

// Keeps the first `okWrites` writes, then fails every write with `err`.
class FailingWriter final : public encoder::Writer {
 public:
  FailingWriter(int okWrites, base::Error err) : okWrites_(okWrites), err_(err) {}
  base::Error Write(const char* buf, size_t n) override {
    ++calls;
    if (okWrites_-- <= 0) return err_;
    kept.append(buf, n);
    return {};
  }
  std::string kept;
  int calls = 0;

 private:
  int okWrites_;
  base::Error err_;
};

}  // namespace encoder_test
