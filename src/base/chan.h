// Chan<T>: an unbuffered, closeable channel between tasks. Send blocks until a receiver takes the
// value (a rendezvous), so a hand-over is complete when Send returns true. Close wakes every
// blocked sender and receiver; after Close, Send returns false and Recv returns nothing.
// Safe for any number of senders and receivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/thread_annotations.h"

namespace base {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver has taken the value (true) or the channel is closed (false; the value
  // was not delivered).
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // One offer at a time: wait for the slot to be free.
    while (!closed_ && offered_) cv_.Wait(mu_);
    if (closed_) return false;
    slot_.emplace(std::move(value));
    offered_ = true;
    const uint64_t ticket = ++sendTicket_;
    cv_.NotifyAll();
    while (!closed_ && takenTicket_ < ticket) cv_.Wait(mu_);
    if (takenTicket_ >= ticket) return true;
    // Closed before anyone took it: withdraw the offer.
    slot_.reset();
    offered_ = false;
    cv_.NotifyAll();
    return false;
  }

  // Blocks until a value arrives, or returns nothing once the channel is closed.
  std::optional<T> Recv() { return recvUntil(std::chrono::steady_clock::time_point::max()); }

  // Like Recv, but gives up after the timeout and returns nothing.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return recvUntil(std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: takes a value only when a sender is waiting.
  std::optional<T> TryRecv() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!offered_ || closed_) return std::nullopt;
    return takeLocked();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> recvUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    while (!closed_ && !offered_) {
      if (forever) {
        cv_.Wait(mu_);
      } else if (!cv_.WaitUntil(mu_, deadline)) {
        if (!closed_ && !offered_) return std::nullopt;  // timed out with nothing offered
      }
    }
    if (closed_) return std::nullopt;
    return takeLocked();
  }

  std::optional<T> takeLocked() REQUIRES(mu_) {
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    offered_ = false;
    takenTicket_ = sendTicket_;
    cv_.NotifyAll();
    return v;
  }

  mutable Mutex mu_;
  CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
  bool offered_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t sendTicket_ GUARDED_BY(mu_) = 0;
  uint64_t takenTicket_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
