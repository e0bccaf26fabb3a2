// Files read and written at offsets, and read-only memory mappings of them. The database engine
// does all of its file I/O through the abstract File below, so a test can put a layer under it that
// fails at a chosen call or drops what was written since the last Sync (see tests/kv).
//
// Every operation returns an error value; the texts are the system's, worded by OsError
// ("pwrite data.dat: No space left on device"). Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// A read-only, shared mapping of the first Size() bytes of a file. The bytes stay readable for as
// long as the Mapping lives, also after the file is closed or has grown; destroying it unmaps them.
// Reading beyond Size() is never allowed, and reading a mapped range that the file no longer covers
// (someone else truncated it) would fault, so callers never shrink a mapped file.
class Mapping {
 public:
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  virtual ~Mapping() = default;

  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }

 protected:
  Mapping(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// One piece of a gathered write.
struct WritePart {
  const void* data;
  size_t size;
};

// An open file. Any thread may call any method; calls at disjoint offsets do not disturb each
// other. The caller serialises writes that overlap, and Close with everything else.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if Close was not called (an error is then lost).
  virtual ~File() = default;

  // The path the file was opened with (for messages).
  virtual const std::string& Path() const = 0;

  // Reads up to n bytes at offset off into buf. Returns how many bytes were read: n, or fewer only
  // when the file ends first (0 at or past its end). Interrupted reads are resumed.
  virtual base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) = 0;

  // Writes the parts one after another, contiguously from offset off, with one gathered write call
  // (pwritev); a short write is continued with further calls until everything is written or an
  // error occurs. At most IOV_MAX parts (1024 on Linux) per call. On error some of the bytes may
  // have been written.
  virtual base::Error WriteAt(std::span<const WritePart> parts, uint64_t off) = 0;

  // Flushes the file's data, and the metadata needed to read it back (its length), to stable
  // storage (fdatasync).
  virtual base::Error Sync() = 0;

  // The file's current length in bytes.
  virtual base::Result<uint64_t> Size() = 0;

  // Sets the file's length; new bytes read as zero.
  virtual base::Error Truncate(uint64_t size) = 0;

  // Maps the first `size` bytes read-only (size > 0 and at most the file's length). The mapping is
  // independent of this object: it may outlive it.
  virtual base::Result<std::shared_ptr<const Mapping>> Map(uint64_t size) = 0;

  // Closes the file; later calls fail. Closing twice returns success the second time.
  virtual base::Error Close() = 0;
};

// Opens the file at path for reading, and for writing unless read_only. When create is true and the
// file is missing it is created with permission bits `mode` (as reduced by the umask). The error is
// the system's: "open <path>: <reason>".
base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool read_only, bool create,
                                             uint32_t mode);

// Removes the file at path; the system's error when that fails.
base::Error RemoveFile(const std::string& path);

}  // namespace platform
