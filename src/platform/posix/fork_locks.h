// Every lock the library owns on POSIX, and what a fork does with them.
//
// A fork copies only the thread that called it: a lock that another thread held at that moment
// stays held in the child for ever. So every lock of the library is a ForkSafeLock, listed at its
// construction in one process-wide registry, and the library's one set of fork handlers takes
// every listed lock before the fork (in rank order, the order in which the code nests them), runs
// the child's clean-up work while they are held, and then releases them in parent and child
// alike. The child starts with every lock free and the state behind each one whole.
//
// The one lock not listed is each SMBus host object's own (I2cDevHost): the child never uses the
// parent's host objects again (their files are dropped without the lock, and the child's next
// open makes a new one).
#pragma once

#include <cstdint>
#include <mutex>

namespace telv::platform {

// The order in which the code nests the locks: a lock of a lower rank may be held while one of a
// higher rank is taken, never the other way round. Locks of one rank never nest.
enum class LockRank : uint8_t {
  kLifetime = 0,  // TelvInit, TelvDeInit and the release inside TelvDacSet
  kHostState,     // the Linux host's refusal record and sysfs root
  kKernel,        // the platform layer's handle table, waits and clock
};
inline constexpr uint8_t kLockRanks = 3;

// A mutex of static storage duration (it is never taken out of the registry) that a fork never
// leaves held in the child.
class ForkSafeLock {
 public:
  explicit ForkSafeLock(LockRank rank) noexcept;
  ForkSafeLock(const ForkSafeLock&) = delete;
  ForkSafeLock& operator=(const ForkSafeLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // The mutex itself, for a condition variable.
  std::mutex& mutex() { return mutex_; }

 private:
  friend struct ForkLockRegistry;
  std::mutex mutex_;
  LockRank rank_;
  ForkSafeLock* next_ = nullptr;
};

// Work for the child of a fork, run while every lock is still held by the forking thread (the
// child's only one), before they are released: dropping what belonged to the parent's other
// threads. Runs in the order registered; returns false when no room is left.
bool AddForkChildWork(void (*work)());

}  // namespace telv::platform
