// Dropped connections are told once per burst: drops spread over a second make one line, a
// later burst another.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "serve/refusal_log.h"

namespace telvmon {
namespace {

using std::chrono::milliseconds;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size();
  }
};

TEST(TelvmonRefusalLog, OneLinePerBurst) {
  RefusalLog::Counts counts{};
  Lines out;
  RefusalLog log(
      &counts,
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(out.mu);
        out.lines.push_back(line);
      },
      300);
  log.Start();
  const auto count = [&](ConnectionDrop kind) { counts[static_cast<size_t>(kind)].fetch_add(1); };
  // A burst of a second: a drop every 50 ms, never quiet for 300 ms.
  for (int i = 0; i < 20; ++i) {
    count(i % 4 == 0 ? ConnectionDrop::kPeerLimit : ConnectionDrop::kEvicted);
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::this_thread::sleep_for(milliseconds(700));
  ASSERT_EQ(out.size(), 1u);
  // A second burst after the quiet: its own line, with its own counts.
  for (int i = 0; i < 3; ++i) count(ConnectionDrop::kAcceptError);
  std::this_thread::sleep_for(milliseconds(700));
  log.Stop();
  std::lock_guard<std::mutex> lock(out.mu);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0],
            "connections dropped: 5 refused: the peer at its limit of connections and none of "
            "them idle (peer_limit); 15 idle connections closed to make room (evicted)");
  EXPECT_EQ(out.lines[1],
            "connections dropped: 3 failed accepts (out of file descriptors or memory) "
            "(accept_error)");
}

}  // namespace
}  // namespace telvmon
