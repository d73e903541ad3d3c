/*
 * Queues log lines under a mutex and hands them to the sink on one worker thread. Write never
 * blocks on the sink, and Flush waits on idle_cv_ until the worker has emptied the queue and
 * finished its batch.
 */
#include "os/async_log.h"

#include <chrono>
#include <vector>

namespace telvmon {

LogSink StreamSink(FILE* out, FILE* err) {
  return [out, err](LogLevel level, const std::string& line) {
    FILE* to = level == LogLevel::kInfo ? out : err;
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
  };
}

AsyncLog::AsyncLog(LogSink sink, size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { Drain(); }) {}

AsyncLog::~AsyncLog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void AsyncLog::Write(LogLevel level, std::string line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // At capacity the line is dropped and only counted; Drain reports the count later.
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back({level, std::move(line)});
  }
  cv_.notify_one();
}

bool AsyncLog::Flush(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return queue_.empty() && !busy_; });
}

void AsyncLog::Drain() {
  uint64_t told = 0;  // drops already told in a line
  std::deque<Line> lines;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The worker ends only once the queue is empty, so the destructor's stop still delivers every
    // queued line.
    if (queue_.empty() && stopping_) return;
    lines.swap(queue_);
    // busy_ keeps Flush waiting while the swapped batch goes to the sink outside the lock.
    busy_ = true;
    lock.unlock();
    for (const Line& line : lines) sink_(line.level, line.text);
    lines.clear();
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // told holds the drops already reported, so each warning gives only the new ones: totals of 5
    // and then 8 give lines of 5 and 3.
    if (dropped != told) {
      sink_(LogLevel::kWarning, "telvmon serve: the log could not keep up: " +
                                    std::to_string(dropped - told) + " lines dropped");
      told = dropped;
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace telvmon
