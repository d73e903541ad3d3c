// serve's log: a caller never waits for a sink that is stuck, a full queue drops and counts, and
// what was queued reaches the sink in order, with one line about the drops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "os/async_log.h"

namespace telvmon {
namespace {

// A sink that stops at its first line until it is let go, as a pipe that nobody reads does.
struct StuckSink {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> lines;
  LogSink Sink() {
    return [this](LogLevel, const std::string& line) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return released; });
      lines.push_back(line);
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(AsyncLog, AStuckSinkNeitherBlocksTheWriterNorLosesCountOfWhatItDropped) {
  StuckSink stuck;
  {
    AsyncLog log(stuck.Sink(), 4);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) log.Error("line " + std::to_string(i));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(500));
    // The thread holds at most one batch in the sink, the queue four more: the rest is dropped.
    EXPECT_GE(log.dropped(), 100u - 4u - 4u);
    EXPECT_LE(log.dropped(), 100u - 4u);
    stuck.Release();
    EXPECT_TRUE(log.Flush(5000));
    EXPECT_EQ(stuck.lines.front(), "line 0");
    // Every line either reached the sink or was counted, and the drops were told in full (in
    // one line or, when the drain thread took a batch while the writer was still writing, more).
    uint64_t delivered = 0;
    uint64_t told = 0;
    for (const std::string& line : stuck.lines) {
      if (line.rfind("line ", 0) == 0) ++delivered;
      const size_t at = line.find(" lines dropped");
      if (at == std::string::npos) continue;
      const size_t colon = line.rfind(": ", at);
      ASSERT_NE(colon, std::string::npos) << line;
      told += std::stoull(line.substr(colon + 2, at - colon - 2));
    }
    EXPECT_EQ(delivered + log.dropped(), 100u);
    EXPECT_EQ(told, log.dropped());
  }
}

TEST(AsyncLog, EveryLineQueuedReachesTheSinkInOrderAtTheEnd) {
  std::vector<std::string> seen;
  {
    AsyncLog log([&](LogLevel level, const std::string& line) {
      seen.push_back((level == LogLevel::kError ? "E " : "I ") + line);
    });
    log.Info("a");
    log.Error("b");
    log.Info("c");
    EXPECT_EQ(log.dropped(), 0u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"I a", "E b", "I c"}));
}

}  // namespace
}  // namespace telvmon
