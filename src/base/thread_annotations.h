// Locks checked by the compiler. Shared state names the lock that guards it (GUARDED_BY), functions
// name the locks they need held (REQUIRES) or must not hold (EXCLUDES), and clang's
// -Wthread-safety proves every access at build time. GCC has no such analysis: there the macros
// are empty and the types below are plain wrappers over the standard ones.
//
// base::Mutex is the lock to annotate against; std::mutex carries no annotations, so state guarded
// by one is invisible to the analysis. base::MutexLock holds a Mutex for a scope, base::CondVar
// waits on one, and base::Guarded<T> is a value that is only ever touched under its own lock.
//
// The escape hatch, NO_THREAD_SAFETY_ANALYSIS, turns the check off for one function. Use it only
// where a correct lock pattern cannot be expressed, and say why beside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define HEARTH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HEARTH_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are locks.
#define CAPABILITY(x) HEARTH_THREAD_ANNOTATION(capability(x))
// On a type: objects of it hold a lock for their lifetime (RAII).
#define SCOPED_CAPABILITY HEARTH_THREAD_ANNOTATION(scoped_lockable)
// On a member or global: read and written only while the lock is held.
#define GUARDED_BY(x) HEARTH_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: the pointed-to data is read and written only while the lock is held.
#define PT_GUARDED_BY(x) HEARTH_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) HEARTH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HEARTH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller must hold these locks (exclusively / at least shared).
#define REQUIRES(...) HEARTH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HEARTH_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes / releases these locks and returns with them so.
#define ACQUIRE(...) HEARTH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HEARTH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) HEARTH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes them itself).
#define EXCLUDES(...) HEARTH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: checks at run time that the lock is held; the analysis trusts it afterwards.
#define ASSERT_CAPABILITY(x) HEARTH_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to this lock.
#define RETURN_CAPABILITY(x) HEARTH_THREAD_ANNOTATION(lock_returned(x))
// On a function: not analysed. Say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS HEARTH_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CondVar;

// A non-recursive lock. Safe to call from any thread.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this lock, where it cannot see that by itself (a
  // callback run under the lock). std::mutex cannot say who holds it, so nothing is checked.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock let a scope step out of the lock
// for a blocking call and back in; the destructor releases only what is still held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a base::Mutex. Every wait needs the lock held; it is released while
// waiting and held again on return. Waits may wake spuriously: callers loop on their condition,
// written in the calling function so that the analysis sees the guarded reads under the lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held: the caller's scope owns it
  }

  // False when the deadline passed (the lock is held again either way).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A value behind its own lock: readers take a copy, writers replace it whole or change it in place
// inside With. Safe to call from any thread; the callback of With must not call back into the same
// Guarded (the lock is not recursive).
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }

  void Set(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_ = std::move(value);
  }

  // Runs fn(value) under the lock and returns what it returns.
  template <class Fn>
  decltype(auto) With(Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) With(Fn&& fn) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_);
};

}  // namespace base
