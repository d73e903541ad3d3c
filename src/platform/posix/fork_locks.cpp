#include "platform/posix/fork_locks.h"

#include <pthread.h>

namespace telv::platform {

// Constant-initialised, so that it is ready before any lock of static storage is constructed.
struct ForkLockRegistry {
  static constexpr uint32_t kChildWorkSlots = 4;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;  // guards the list and the handlers' install
  ForkSafeLock* locks = nullptr;
  void (*child_work[kChildWorkSlots])() = {};
  uint32_t child_work_count = 0;
  bool handlers_installed = false;

  void InstallHandlersLocked();
  static void Prepare();
  static void Parent();
  static void Child();
  static void ReleaseAll();
};

namespace {
constinit ForkLockRegistry registry;
}

void ForkLockRegistry::InstallHandlersLocked() {
  if (!handlers_installed)
    handlers_installed = pthread_atfork(Prepare, Parent, Child) == 0;
}

// The registry's own mutex stays held across the fork, so that no lock is listed half-way.
void ForkLockRegistry::Prepare() {
  pthread_mutex_lock(&registry.mu);
  for (uint8_t rank = 0; rank < kLockRanks; ++rank)
    for (ForkSafeLock* lock = registry.locks; lock != nullptr; lock = lock->next_)
      if (static_cast<uint8_t>(lock->rank_) == rank) lock->lock();
}

void ForkLockRegistry::ReleaseAll() {
  for (ForkSafeLock* lock = registry.locks; lock != nullptr; lock = lock->next_) lock->unlock();
  pthread_mutex_unlock(&registry.mu);
}

void ForkLockRegistry::Parent() { ReleaseAll(); }

void ForkLockRegistry::Child() {
  for (uint32_t i = 0; i < registry.child_work_count; ++i) registry.child_work[i]();
  ReleaseAll();
}

ForkSafeLock::ForkSafeLock(LockRank rank) : rank_(rank) {
  pthread_mutex_lock(&registry.mu);
  next_ = registry.locks;
  registry.locks = this;
  registry.InstallHandlersLocked();
  pthread_mutex_unlock(&registry.mu);
}

bool AddForkChildWork(void (*work)()) {
  pthread_mutex_lock(&registry.mu);
  bool added = false;
  if (registry.child_work_count < ForkLockRegistry::kChildWorkSlots) {
    registry.child_work[registry.child_work_count++] = work;
    added = true;
  }
  registry.InstallHandlersLocked();
  pthread_mutex_unlock(&registry.mu);
  return added;
}

}  // namespace telv::platform
