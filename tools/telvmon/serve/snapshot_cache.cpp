#include "serve/snapshot_cache.h"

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

void SnapshotCache::Start() {
  stopping_ = false;
  keeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(keeper_mu_);
    while (!stopping_) {
      lock.unlock();
      Get();
      lock.lock();
      // Wakes a little after the snapshot has come of age; Get reads only once it has.
      keeper_cv_.wait_for(lock, period_ / 20, [this] { return stopping_; });
    }
  });
}

void SnapshotCache::Stop() {
  if (!keeper_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(keeper_mu_);
    stopping_ = true;
  }
  keeper_cv_.notify_all();
  keeper_.join();
}

uint64_t SnapshotCache::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace telvmon
