// serve's log: a line is queued and the caller goes on; a thread of the log's own hands the lines
// to the sink (stderr and stdout, or a service's event log). The bus owner, the control step and
// the HTTP server never wait on a reader: a sink that blocks (a pipe nobody reads, a terminal
// stopped with Ctrl-S) stalls only the log's thread. When the queue is full a line is dropped and
// counted; once the sink takes lines again, one line says how many were lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace telvmon {

// A line's severity; the event log keeps it as the event's type.
enum class LogLevel : uint8_t { kInfo, kWarning, kError };

// Where the lines go. Called on the log's thread only, one line at a time, without "\n".
using LogSink = std::function<void(LogLevel level, const std::string& line)>;

// The terminal's sink: information to `out`, warnings and errors to `err`, each line flushed.
LogSink StreamSink(FILE* out, FILE* err);

class AsyncLog {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  explicit AsyncLog(LogSink sink, size_t capacity = kDefaultCapacity);
  // Hands every queued line to the sink, then ends the thread (waits for a blocked sink).
  ~AsyncLog();
  AsyncLog(const AsyncLog&) = delete;
  AsyncLog& operator=(const AsyncLog&) = delete;

  // Queues a line; never waits for the sink. A full queue drops the line and counts it.
  void Write(LogLevel level, std::string line);
  void Info(std::string line) { Write(LogLevel::kInfo, std::move(line)); }
  void Warning(std::string line) { Write(LogLevel::kWarning, std::move(line)); }
  void Error(std::string line) { Write(LogLevel::kError, std::move(line)); }

  // Lines dropped since the log started.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Waits (at most `timeout_ms`) until every line queued so far was handed to the sink. For
  // tests and for a clean end; never called by a thread that owns the bus.
  bool Flush(uint32_t timeout_ms);

 private:
  struct Line {
    LogLevel level;
    std::string text;
  };
  void Drain();

  LogSink sink_;
  size_t capacity_;
  std::mutex mu_;  // held only to move lines into or out of the queue, never around the sink
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Line> queue_;
  bool busy_ = false;  // the log's thread is handing lines to the sink
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace telvmon
