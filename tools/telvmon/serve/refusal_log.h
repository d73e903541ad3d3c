// Connections refused or evicted and failed accepts, told once per burst: the I/O thread only
// counts (atomics, never a wait), and this logger's own thread looks at the counts and writes one
// line when a burst has ended (no new drop for `quiet_ms`) or has lasted a minute. So a flood of
// thousands of refusals is one line, and a stalled log never holds up a connection.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "serve/http_connections.h"

namespace telvmon {

class RefusalLog {
 public:
  using Counts = std::array<std::atomic<uint64_t>, kRefusalKinds>;
  using LogFn = std::function<void(const std::string& line)>;
  RefusalLog(const Counts* counts, LogFn log, uint32_t quiet_ms)
      : counts_(counts), log_(std::move(log)), quiet_ms_(quiet_ms) {}
  ~RefusalLog() { Stop(); }
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void Start();
  // Writes what a burst still open has counted, and ends the thread.
  void Stop();

  // The line for a burst: "connections dropped: 12 evicted (idle, to make room), 3 refused
  // (peer_limit)" and so on, only the kinds that occurred.
  static std::string Line(const std::array<uint64_t, kRefusalKinds>& burst);

 private:
  std::array<uint64_t, kRefusalKinds> Now() const;
  void Flush(std::array<uint64_t, kRefusalKinds>* since);

  const Counts* counts_;
  LogFn log_;
  uint32_t quiet_ms_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace telvmon
