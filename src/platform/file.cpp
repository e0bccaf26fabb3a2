/*
 * Implements the File interface over a POSIX descriptor. OpenFile opens the path with open(2),
 * retrying interrupted calls, and wraps the descriptor in a PosixFile that owns it until Close or
 * destruction. Reads and writes name their offset (pread, pwritev), so the descriptor's own
 * position is never used and calls at disjoint offsets share no state. Map hands out a
 * PosixMapping that unmaps itself in its destructor, apart from the file object. Errors carry the
 * system's text through OsError, with the path.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/os_error.h"

namespace platform {
namespace {

class PosixMapping final : public Mapping {
 public:
  PosixMapping(const uint8_t* data, uint64_t size) : Mapping(data, size) {}
  ~PosixMapping() override { ::munmap(const_cast<uint8_t*>(Data()), Size()); }
};

class PosixFile final : public File {
 public:
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override { base::Ignore(Close(), "a destructor has nobody to tell"); }

  const std::string& Path() const override { return path_; }

  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      // A short read is continued at off + done; r == 0 means end of file, the only case that
      // returns fewer than n bytes. Example: n = 100 at off 950 in a 1000-byte file returns 50.
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {done, OsError("read " + path_)};
      }
      if (r == 0) break;
      done += r;
    }
    return {done, {}};
  }

  base::Error WriteAt(std::span<const WritePart> parts, uint64_t off) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (const WritePart& p : parts) {
      // Empty parts are dropped so they take no slot of the IOV_MAX allowed per call.
      if (p.size > 0) iov.push_back({const_cast<void*>(p.data), p.size});
    }
    size_t first = 0;
    while (first < iov.size()) {
      // Example: with 1500 parts, the first call covers 1024; later calls start from off advanced
      // by the bytes already written.
      int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      ssize_t w = ::pwritev(fd_, iov.data() + first, count, off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return OsError("write " + path_);
      }
      // A write that moves nothing would loop forever, so it is reported as EIO.
      if (w == 0) return OsError("write " + path_, EIO);
      off += w;
      // Skip what was written; resume inside a part after a short write.
      size_t left = w;
      while (left > 0 && first < iov.size()) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          ++first;
        } else {
          // Example: parts of 10 and 20 bytes with w = 15 skip the first part (left 5), then
          // advance the second by 5, leaving 15 bytes.
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
    }
    return {};
  }

  base::Error Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return OsError("sync " + path_);
    }
    return {};
  }

  base::Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {0, OsError("stat " + path_)};
    return {static_cast<uint64_t>(st.st_size), {}};
  }

  base::Error Truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return OsError("truncate " + path_);
    }
    return {};
  }

  base::Result<std::shared_ptr<const Mapping>> Map(uint64_t size) override {
    // mmap rejects a zero length, so EINVAL is returned without the call.
    if (size == 0) return {nullptr, OsError("mmap " + path_, EINVAL)};
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return {nullptr, OsError("mmap " + path_)};
    // Point lookups jump around the file; read-ahead would only waste the page cache.
    ::madvise(p, size, MADV_RANDOM);
    return {std::make_shared<PosixMapping>(static_cast<const uint8_t*>(p), size), {}};
  }

  base::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // fd_ is set to -1 before close, so a second Close (the destructor's, say) succeeds without
    // closing again; an EINTR from close counts as success.
    if (::close(fd) != 0 && errno != EINTR) return OsError("close " + path_);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool read_only, bool create,
                                             uint32_t mode) {
  int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  // O_CREAT is added only for a writable open; create has no effect when read_only.
  if (create && !read_only) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, OsError("open " + path)};
  return {std::make_unique<PosixFile>(path, fd), {}};
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return OsError("remove " + path);
  return {};
}

}  // namespace platform
