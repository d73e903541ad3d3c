#include "serve/snapshot_cache.h"

#include <chrono>

namespace telvmon {

void SnapshotCache::Publish(Snapshot snapshot) {
  // Each chip's last complete reading: this one when the chip was read whole, else the time the
  // previous snapshot carried (only the keeper, or the first read under its lock, publishes).
  const std::shared_ptr<const Snapshot> previous = std::atomic_load(&current_);
  for (ChipSnapshot& chip : snapshot.chips) {
    if (chip.result == 0) {
      if (chip.sample_ms == 0) chip.sample_ms = snapshot.time_ms;
      continue;
    }
    if (previous == nullptr) continue;
    for (const ChipSnapshot& before : previous->chips)
      if (before.addr == chip.addr) chip.sample_ms = before.sample_ms;
  }
  std::atomic_store(&current_, std::shared_ptr<const Snapshot>(
                                   std::make_shared<const Snapshot>(std::move(snapshot))));
  reads_.fetch_add(1);
  // Taken and dropped so that a waiter between its test and its wait cannot miss the wake-up.
  { std::lock_guard<std::mutex> lock(keeper_mu_); }
  keeper_cv_.notify_all();
}

std::shared_ptr<const Snapshot> SnapshotCache::Get() {
  std::shared_ptr<const Snapshot> latest = std::atomic_load(&current_);
  if (latest != nullptr) return latest;
  std::lock_guard<std::mutex> lock(first_mu_);
  latest = std::atomic_load(&current_);
  if (latest == nullptr && !keeper_.joinable()) {
    Publish(read_());
    latest = std::atomic_load(&current_);
  }
  // A keeper that has not published yet: the caller waits for it rather than read beside it.
  while (latest == nullptr) {
    WaitFirst(100);
    latest = std::atomic_load(&current_);
  }
  return latest;
}

bool SnapshotCache::WaitFirst(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(keeper_mu_);
  return keeper_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return std::atomic_load(&current_) != nullptr; });
}

void SnapshotCache::Invalidate() {
  {
    std::lock_guard<std::mutex> lock(keeper_mu_);
    read_now_ = true;
  }
  keeper_cv_.notify_all();
}

void SnapshotCache::Start() {
  if (keeper_.joinable()) return;
  stopping_ = false;
  stopped_ = false;
  keeper_ = std::thread([this] {
    const auto period = std::chrono::milliseconds(period_ms_);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(keeper_mu_);
    while (!stopping_) {
      read_now_ = false;
      lock.unlock();
      Publish(read_());  // outside every lock: requests go on with the previous snapshot
      lock.lock();
      // Periods are counted from the starts of the reads, so a scraper with the same period
      // sees a new snapshot each time; a read longer than a period is followed by the next at
      // once, never by a burst of reads to catch up.
      next += period;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      keeper_cv_.wait_until(lock, next, [this] { return stopping_ || read_now_; });
      if (read_now_) next = std::chrono::steady_clock::now();
    }
    stopped_ = true;
    lock.unlock();
    keeper_cv_.notify_all();
  });
}

bool SnapshotCache::StopWithin(uint32_t timeout_ms) {
  if (!keeper_.joinable()) return true;
  {
    std::unique_lock<std::mutex> lock(keeper_mu_);
    stopping_ = true;
    keeper_cv_.notify_all();
    if (!keeper_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return stopped_; }))
      return false;
  }
  keeper_.join();
  return true;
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

}  // namespace telvmon
