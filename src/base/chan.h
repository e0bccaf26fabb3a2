// Chan<T>: an unbuffered, closeable channel between tasks. Send blocks until a receiver takes the
// value (a rendezvous), so a hand-over is complete when Send returns true. Close wakes every
// blocked sender and receiver; after Close, Send returns false and Recv returns nothing.
// Safe for any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace base {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver has taken the value (true) or the channel is closed (false; the value
  // was not delivered).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    // One offer at a time: wait for the slot to be free.
    cv_.wait(lock, [&] { return closed_ || !offered_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    offered_ = true;
    const uint64_t ticket = ++sendTicket_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || takenTicket_ >= ticket; });
    if (takenTicket_ >= ticket) return true;
    // Closed before anyone took it: withdraw the offer.
    slot_.reset();
    offered_ = false;
    cv_.notify_all();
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
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (!offered_ || closed_) return std::nullopt;
    return takeLocked();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> recvUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || offered_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (closed_) return std::nullopt;
    return takeLocked();
  }

  std::optional<T> takeLocked() {
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    offered_ = false;
    takenTicket_ = sendTicket_;
    cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool offered_ = false;
  bool closed_ = false;
  uint64_t sendTicket_ = 0;
  uint64_t takenTicket_ = 0;
};

}  // namespace base
