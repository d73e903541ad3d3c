// What the guard makes of the bytes from its server: "done" ends it without writing; the pipe's
// end, a cut message or a message of no known kind leave it with the last values the server
// sent, which it then writes. The bytes come in reads of any size.
#include <gtest/gtest.h>

#include <cstring>

#include "control/guard_message.h"

namespace telvmon {
namespace {

std::vector<uint8_t> Message(GuardMessage kind, const std::vector<FailsafeValue>& values) {
  std::vector<uint8_t> bytes(kGuardMessageBytes);
  EncodeGuardMessage(kind, values, bytes.data());
  return bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(TelvmonGuardMessage, DoneOrTheLastValuesBeforeTheEnd) {
  const auto first = Message(GuardMessage::kValues, {{0x2c, 255}, {0x2f, 200}});
  const auto reload = Message(GuardMessage::kValues, {{0x2d, 250}});
  const auto done = Message(GuardMessage::kDone, {});
  auto unknown = reload;
  unknown[0] = 'X';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool done;
    std::vector<std::pair<uint8_t, uint8_t>> values;
  };
  const Case cases[] = {
      {"done after values", Join({first, done}), true, {{0x2c, 255}, {0x2f, 200}}},
      {"the end after values", first, false, {{0x2c, 255}, {0x2f, 200}}},
      {"the last values count", Join({first, reload}), false, {{0x2d, 250}}},
      {"a reload that drives nothing",
       Join({first, Message(GuardMessage::kValues, {})}),
       false,
       {}},
      {"a cut message is not taken",
       Join({first, {reload.begin(), reload.begin() + 3}}),
       false,
       {{0x2c, 255}, {0x2f, 200}}},
      {"a cut done is no done",
       Join({first, {done.begin(), done.begin() + 1}}),
       false,
       {{0x2c, 255}, {0x2f, 200}}},
      {"a heartbeat keeps the values",
       Join({first, Message(GuardMessage::kHeartbeat, {}), done}),
       true,
       {}},
      {"the end after a heartbeat",
       Join({first, Message(GuardMessage::kHeartbeat, {})}),
       false,
       {{0x2c, 255}, {0x2f, 200}}},
      {"an unknown kind ends the wait",
       Join({first, unknown, done}),
       false,
       {{0x2c, 255}, {0x2f, 200}}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{4}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      size_t at = 0;
      auto read = [&](uint8_t* buffer, size_t size) -> size_t {
        const size_t n = std::min({size, chunk, c.bytes.size() - at});
        std::memcpy(buffer, c.bytes.data() + at, n);
        at += n;
        return n;
      };
      std::vector<FailsafeValue> values = {{0x2e, 1}};
      EXPECT_EQ(WaitForServer(read, &values), c.done);
      std::vector<std::pair<uint8_t, uint8_t>> got;
      for (const FailsafeValue& v : values) got.emplace_back(v.chip, v.value);
      if (!c.done) EXPECT_EQ(got, c.values);
    }
  }
}

std::vector<uint8_t> Watchdog(uint32_t seconds) {
  std::vector<uint8_t> bytes(kGuardMessageBytes);
  EncodeWatchdogMessage(seconds, bytes.data());
  return bytes;
}

// The watchdog's time comes at the start and again after a reload; one outside 2 to 30 s is no
// time the server would send: the guard stops trusting the pipe. Until the first heartbeat the
// server's start-up gets more time.
TEST(TelvmonGuardMessage, TheWatchdogsTime) {
  const auto values = Message(GuardMessage::kValues, {{0x2c, 255}});
  const auto done = Message(GuardMessage::kDone, {});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool done;
    uint32_t seconds;  // after the wait
    bool beating;      // a heartbeat came: no more start-up grace
  };
  const auto beat = Message(GuardMessage::kHeartbeat, {});
  const Case cases[] = {
      {"none sent: the default", Join({values, done}), true, kDefaultWatchdogS, false},
      {"at the start", Join({Watchdog(2), values, done}), true, 2, false},
      {"a reload changes it", Join({Watchdog(2), values, beat, Watchdog(30), values, done}), true,
       30, true},
      {"the lowest", Join({Watchdog(2), values, beat}), false, 2, true},
      {"1 is refused", Join({values, Watchdog(1), done}), false, kDefaultWatchdogS, false},
      {"0 is refused", Join({values, Watchdog(0), done}), false, kDefaultWatchdogS, false},
      {"31 is refused", Join({values, Watchdog(31), done}), false, kDefaultWatchdogS, false},
      {"256 is refused", Join({values, Watchdog(256), done}), false, kDefaultWatchdogS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0;
    auto read = [&](uint8_t* buffer, size_t size) -> size_t {
      const size_t n = std::min(size, c.bytes.size() - at);
      std::memcpy(buffer, c.bytes.data() + at, n);
      at += n;
      return n;
    };
    std::vector<FailsafeValue> got;
    GuardWatchdog watchdog;
    EXPECT_EQ(WaitForServer(read, &got, &watchdog), c.done);
    EXPECT_EQ(watchdog.seconds, c.seconds);
    EXPECT_EQ(watchdog.WaitMs(), c.seconds * 1000 + (c.beating ? 0 : GuardWatchdog::kStartGraceMs));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, 255);
  }
}

TEST(TelvmonGuardMessage, ChipsOutsideTheRangeAreNotEncoded) {
  const auto bytes = Message(GuardMessage::kValues, {{0x2b, 9}, {0x30, 9}, {0x2e, 7}});
  const std::vector<uint8_t> want = {'V', 0, 0, 0, 0, 1, 7, 0, 0};
  EXPECT_EQ(bytes, want);
}

}  // namespace
}  // namespace telvmon
