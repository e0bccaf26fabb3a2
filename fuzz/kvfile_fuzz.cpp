// The database file on disk, damaged. Seeds are files the engine wrote; the fuzzer changes their
// bytes. Rules:
// - the inspector (CheckImage) judges any image without crashing;
// - Open either refuses the file or opens it, never stops the process (it validates what it reads);
// - a file the inspector passes can be read whole, and stays a file the inspector passes after a
//   write transaction commits on it.
// A file that fails the inspection is not read further: the engine stops the process on a page it
// finds broken while reading, by design.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "kv/check.h"
#include "kv/kv.h"

namespace {

void check(bool ok, const char* what, const base::Error& err = {}) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s %s\n", what, err.Text().c_str());
    std::abort();
  }
}

// Never destroyed, so the clean-up at exit still finds it.
const std::string& dir() {
  static const std::string* d = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tmpl += "/hearth-kvfuzz-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    return new std::string(tmpl);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*d, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *d;
}

void writeFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0, "open for writing");
  check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  close(fd);
}

// Reads every entry of b and of the buckets inside it.
void walk(kv::Bucket* b, int depth) {
  if (depth > 64) return;
  kv::Cursor c = b->NewCursor();
  for (auto it = c.First(); it; it = c.Next()) {
    if (it->is_bucket) {
      kv::Bucket* inner = b->GetBucket(it->key);
      check(inner != nullptr, "a bucket entry without its bucket");
      walk(inner, depth + 1);
    } else {
      check(!b->Get(it->key).has_value() || b->Get(it->key)->size() == it->value.size(),
            "a cursor and a lookup disagree");
    }
  }
}

base::Error walkAll(kv::Tx& tx) {
  kv::Cursor c = tx.NewCursor();
  for (auto it = c.First(); it; it = c.Next()) {
    kv::Bucket* b = tx.GetBucket(it->key);
    check(b != nullptr, "a top-level entry without its bucket");
    walk(b, 0);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  kv::CheckSummary summary;
  const bool sound = !kv::CheckImage(image, &summary);

  const std::string path = dir() + "/data.dat";
  writeFile(path, image);
  kv::Options ro;
  ro.read_only = true;
  ro.timeout = std::chrono::milliseconds(1);
  {
    auto [db, err] = kv::DB::Open(path, 0600, ro);
    if (sound) check(!err, "a file the inspector passes does not open", err);
    if (!err && sound) check(!db->View(walkAll), "reading a sound file failed");
  }
  if (!sound) return 0;

  // A write on a sound file leaves a sound file.
  kv::Options rw;
  rw.timeout = std::chrono::milliseconds(1);
  {
    auto [db, err] = kv::DB::Open(path, 0600, rw);
    check(!err, "a sound file does not open for writing", err);
    base::Error werr = db->Update([](kv::Tx& tx) -> base::Error {
      auto [b, e] = tx.CreateBucketIfNotExists("fuzz");
      if (e) return e;
      if (base::Error p = b->Put("k", std::string(700, 'v'))) return p;
      return b->Put("k2", "v2");
    });
    check(!werr, "a write on a sound file failed", werr);
    check(!db->Close(), "close");
  }
  base::Error after = kv::CheckFile(path);
  check(!after, "a commit on a sound file left it unsound", after);
  return 0;
}
