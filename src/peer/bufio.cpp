/*
 * BufReader keeps unread bytes between start_ and end_ in buf_. Read, ReadFull and ReadLine all
 * draw from that window, so bytes after a line remain for the next call. fill() compacts the
 * window before reading more from the source. BufWriter gathers bytes in buf_ up to used_ and
 * hands them to the sink when the buffer is full or on Flush, keeping the first sink error in
 * err_.
 */
#include "peer/bufio.h"

#include <algorithm>
#include <cstring>

namespace peer {

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

// Buffers smaller than 16 bytes are raised to 16.
BufReader::BufReader(std::unique_ptr<base::Reader> source, size_t size)
    : source_(std::move(source)), buf_(std::max<size_t>(size, 16), '\0') {}

// Pending bytes are moved to the front so the source can fill all remaining space. A read of 0
// bytes becomes ErrEOF.
base::Error BufReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto [n, err] = source_->Read(buf_.data() + end_, buf_.size() - end_);
  if (err) return err;
  if (n > buf_.size() - end_) return base::Error::New("read: source returned more than asked");
  if (n == 0) return ErrEOF;
  end_ += n;
  return {};
}

base::Result<size_t> BufReader::Read(char* buf, size_t n) {
  if (n == 0) return {0, {}};
  if (start_ == end_) {
    start_ = end_ = 0;
    // With an empty 4096-byte buffer, a request of 5000 bytes reads straight into buf. A request
    // of 100 bytes refills up to 4096 bytes and returns 100.
    if (n >= buf_.size()) return source_->Read(buf, n);
    auto [got, err] = source_->Read(buf_.data(), buf_.size());
    if (err) return {0, err};
    if (got > buf_.size()) return {0, base::Error::New("read: source returned more than asked")};
    end_ = got;
    // Unlike fill, end of source here is 0 bytes with no error.
    if (got == 0) return {0, {}};
  }
  size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return {k, {}};
}

base::Error BufReader::ReadFull(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto [k, err] = Read(buf + done, n - done);
    if (err) return err;
    // A source ending before any byte gives ErrEOF; ending partway through gives ErrUnexpectedEOF.
    if (k == 0) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
    done += k;
  }
  return {};
}

base::Result<std::string> BufReader::ReadLine(size_t max) {
  // scanned marks where the next newline search starts, so bytes already searched are not searched
  // again.
  size_t scanned = start_;
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      // A too-long line is an error, and its bytes stay buffered.
      if (stop - start_ > max) break;
      std::string line(buf_.data() + start_, stop - start_);
      start_ = stop + 1;
      return {std::move(line), {}};
    }
    const size_t pending = end_ - start_;
    if (pending > max) break;
    // Room for at most max + 1 bytes of one line: enough to tell that it is too long.
    if (start_ == 0 && end_ == buf_.size()) {
      // The buffer grows only when pending bytes fill it from the front. With 4096 bytes and max
      // 10000 it grows to 8192, then to 10001.
      buf_.resize(std::min(buf_.size() * 2, max + 1));
    }
    base::Error err = fill();
    if (err == ErrEOF && pending > 0) err = ErrUnexpectedEOF;
    if (err) return {"", err};
    scanned = pending;  // fill() moved the pending bytes to the front
  }
  return {"", base::Error::New("line longer than " + std::to_string(max) + " bytes")};
}

BufWriter::BufWriter(std::unique_ptr<base::Writer> sink, size_t size)
    : sink_(std::move(sink)), buf_(std::max<size_t>(size, 16), '\0') {}

base::Error BufWriter::Write(const char* buf, size_t n) {
  if (err_) return err_;
  while (n > 0) {
    // An empty buffer passes large writes straight to the sink, and the result sticks in err_.
    if (used_ == 0 && n >= buf_.size()) {
      err_ = sink_->Write(buf, n);
      return err_;
    }
    size_t k = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, buf, k);
    used_ += k;
    buf += k;
    n -= k;
    if (used_ == buf_.size()) {
      if (base::Error err = Flush()) return err;
    }
  }
  return {};
}

base::Error BufWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  err_ = sink_->Write(buf_.data(), used_);
  // used_ is reset even when the sink fails; the error stays in err_ and is returned by every
  // later call.
  used_ = 0;
  return err_;
}

}  // namespace peer
