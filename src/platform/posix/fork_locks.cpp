#include "platform/posix/fork_locks.h"

#include <pthread.h>

#include <atomic>

namespace telv::platform {

// The registry takes no lock of its own: a lock or a piece of child work may be added while the
// adding thread holds a lock of the library (the first TelvInit, for one), and the fork handlers
// take those. The lists only ever grow, by atomic pushes, and are constant-initialised, so that
// they are ready before any lock of static storage is constructed. Something added at the very
// moment of a fork may be missed by that fork; a lock just constructed is held by nobody then.
struct ForkLockRegistry {
  static constexpr uint32_t kChildWorkSlots = 4;
  std::atomic<ForkSafeLock*> locks{nullptr};
  std::atomic<void (*)()> child_work[kChildWorkSlots] = {};
  std::atomic<uint32_t> child_work_count{0};
  std::atomic<bool> handlers_installed{false};
  // The locks the last prepare took (written and read only by the forking thread).
  ForkSafeLock* prepared = nullptr;

  void InstallHandlers();
  static void Prepare();
  static void Parent();
  static void Child();
  static void ReleaseAll();
};

namespace {
constinit ForkLockRegistry registry;
}

void ForkLockRegistry::InstallHandlers() {
  if (!handlers_installed.exchange(true)) pthread_atfork(Prepare, Parent, Child);
}

// Takes every lock in rank order; within a rank the locks never nest.
void ForkLockRegistry::Prepare() {
  ForkSafeLock* const first = registry.locks.load();
  for (uint8_t rank = 0; rank < kLockRanks; ++rank)
    for (ForkSafeLock* lock = first; lock != nullptr; lock = lock->next_)
      if (static_cast<uint8_t>(lock->rank_) == rank) lock->lock();
  registry.prepared = first;
}

void ForkLockRegistry::ReleaseAll() {
  for (ForkSafeLock* lock = registry.prepared; lock != nullptr; lock = lock->next_) lock->unlock();
}

void ForkLockRegistry::Parent() { ReleaseAll(); }

void ForkLockRegistry::Child() {
  const uint32_t count = registry.child_work_count.load();
  for (uint32_t i = 0; i < count && i < kChildWorkSlots; ++i)
    if (void (*work)() = registry.child_work[i].load(); work != nullptr) work();
  ReleaseAll();
}

ForkSafeLock::ForkSafeLock(LockRank rank) noexcept : rank_(rank) {
  ForkSafeLock* head = registry.locks.load();
  do {
    next_ = head;
  } while (!registry.locks.compare_exchange_weak(head, this));
  registry.InstallHandlers();
}

bool AddForkChildWork(void (*work)()) {
  const uint32_t slot = registry.child_work_count.fetch_add(1);
  if (slot >= ForkLockRegistry::kChildWorkSlots) return false;
  registry.child_work[slot].store(work);
  registry.InstallHandlers();
  return true;
}

}  // namespace telv::platform
