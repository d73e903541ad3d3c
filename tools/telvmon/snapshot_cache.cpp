/*
 * Caches one snapshot under a mutex. Get rereads it while holding the lock, so concurrent callers
 * wait for a single read instead of each reading.
 */
#include "snapshot_cache.h"

namespace telvmon {

std::shared_ptr<const Snapshot> SnapshotCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (current_ == nullptr || now - taken_ >= period_) {
    taken_ = now;
    current_ = std::make_shared<const Snapshot>(read_());
    ++reads_;
  }
  return current_;
}

void SnapshotCache::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  current_ = nullptr;
}

uint64_t SnapshotCache::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace telvmon
