// Byte sources and sinks. A transfer hands the stream cipher a socket on one side and a file on the
// other; tests and benchmarks hand it memory. Both sides are these two small interfaces, so a copy
// loop never knows which it has. Descriptor-backed ones are in platform/fd_io.h.
//
// An adapter object is used by one thread at a time; different objects are independent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A byte source.
class Reader {
 public:
  virtual ~Reader() = default;

  // Places up to n bytes (n > 0) at buf and returns how many. 0 with no error is the end of the
  // source; a short read is not an end. On failure the error is set, the value is 0 and buf holds
  // nothing of interest: a source that got some bytes before failing returns them as a short read
  // and reports the failure on the next call. Returning more than n is a broken source; the copy
  // loops treat it as a failure rather than trust it.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;

  // Takes all n bytes at buf, or fails. There is no partial success: a sink that could deliver only
  // part of them reports the failure. Called only with n > 0.
  virtual base::Error Write(const char* buf, size_t n) = 0;
};

// Reads from memory that the caller owns and keeps alive and unchanged while this reader is in use.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

  // The bytes not read yet.
  std::string_view Rest() const { return data_; }

 private:
  std::string_view data_;
};

// Appends to a string that the caller owns. Never fails (short of running out of memory, which
// ends the process as any allocation does). The caller may reserve() the string beforehand.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  base::Error Write(const char* buf, size_t n) override;

 private:
  std::string& out_;
};

}  // namespace base
