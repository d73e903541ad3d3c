#include "serve/refusal_log.h"

#include <algorithm>
#include <chrono>

namespace telvmon {
namespace {

using Clock = std::chrono::steady_clock;

// A burst that goes on is told at least once a minute.
constexpr auto kLongestBurst = std::chrono::seconds(60);

// What each kind means to an operator reading the log.
constexpr const char* kMeanings[kRefusalKinds] = {
    "refused: every connection busy and the table full",
    "refused: the peer at its limit of connections and none of them idle",
    "idle connections closed to make room",
    "failed accepts (out of file descriptors or memory)",
};

}  // namespace

std::string RefusalLog::Line(const std::array<uint64_t, kRefusalKinds>& burst) {
  std::string line = "connections dropped";
  const char* separator = ": ";
  for (size_t kind = 0; kind < kRefusalKinds; ++kind) {
    if (burst[kind] == 0) continue;
    line += separator + std::to_string(burst[kind]) + " " + kMeanings[kind] + " (" +
            kRefusalNames[kind] + ")";
    separator = "; ";
  }
  return line;
}

std::array<uint64_t, kRefusalKinds> RefusalLog::Now() const {
  std::array<uint64_t, kRefusalKinds> now{};
  for (size_t kind = 0; kind < kRefusalKinds; ++kind) now[kind] = (*counts_)[kind].load();
  return now;
}

void RefusalLog::Flush(std::array<uint64_t, kRefusalKinds>* since) {
  const std::array<uint64_t, kRefusalKinds> now = Now();
  std::array<uint64_t, kRefusalKinds> burst{};
  bool any = false;
  for (size_t kind = 0; kind < kRefusalKinds; ++kind) {
    burst[kind] = now[kind] - (*since)[kind];
    any = any || burst[kind] != 0;
  }
  *since = now;
  if (any && log_) log_(Line(burst));
}

void RefusalLog::Start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  // The counts up to now are no burst; taken here, not on the thread, which may start late.
  const std::array<uint64_t, kRefusalKinds> started = Now();
  thread_ = std::thread([this, started] {
    std::array<uint64_t, kRefusalKinds> told = started;  // counted up to the last line
    std::array<uint64_t, kRefusalKinds> seen = told;     // at the last look
    Clock::time_point began{}, changed{};
    bool in_burst = false;
    const auto step = std::chrono::milliseconds(std::max<uint32_t>(quiet_ms_ / 4, 10));
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, step, [this] { return stopping_; })) {
      const std::array<uint64_t, kRefusalKinds> now = Now();
      const auto at = Clock::now();
      if (now != seen) {
        seen = now;
        changed = at;
        if (!in_burst) began = at;
        in_burst = true;
      }
      if (in_burst &&
          (at - changed >= std::chrono::milliseconds(quiet_ms_) || at - began >= kLongestBurst)) {
        lock.unlock();  // the log may block; Stop must not wait on it for the lock
        Flush(&told);
        lock.lock();
        in_burst = false;
      }
    }
    lock.unlock();
    Flush(&told);
  });
}

void RefusalLog::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace telvmon
