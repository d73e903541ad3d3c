/*
 * Implements the shared fixture: SetUp puts the library back to its loaded state, switches to a
 * virtual clock starting at kStartTick, installs a fresh simulated host and records the platform
 * counters. TearDown resets again, waits for threads to settle and checks that handles, threads
 * and closed-handle requests match the start before uninstalling the host. Transfers turns the
 * host's log into Xfer records, which tests compare with InitTransfers, SampleReads or a table
 * case's list.
 */
#include "fixture.h"

#include <ostream>

namespace telv::test {

std::ostream& operator<<(std::ostream& os, const Xfer& x) {
  char text[32];
  // Gives text such as "W 2C:40=80", which fits the 32-byte buffer.
  std::snprintf(text, sizeof text, "%c %02X:%02X=%02X", x.dir, x.addr, x.reg, x.data);
  return os << text;
}

void TelvTest::SetUp() {
  ResetForTests();
  platform::UseVirtualClock(kStartTick);
  host = std::make_shared<sim::SimHost>();
  sim::InstallSimHost(host);
  // Taken last, so TearDown compares against the state after the host is in place.
  at_start = platform::Counters();
}

void TelvTest::TearDown() {
  ResetForTests();
  ASSERT_TRUE(platform::SettleThreads());
  const platform::PlatformCounters now = platform::Counters();
  EXPECT_EQ(now.open_handles, at_start.open_handles) << "a handle was left open";
  EXPECT_EQ(now.live_threads, at_start.live_threads) << "a thread was left running";
  EXPECT_EQ(host->ClosedHandleRequests(), 0u) << "a request arrived on a closed handle";
  // Uninstalled only after the checks have read the host's counts.
  sim::InstallSimHost(nullptr);
  platform::UseRealClock();
}

std::vector<Xfer> TelvTest::Transfers() const {
  std::vector<Xfer> out;
  for (const sim::Request& r : host->Log())
    out.push_back({r.is_write() ? 'W' : 'R', r.addr(), r.reg(), r.is_write() ? r.data() : uint8_t{0}});
  return out;
}

std::vector<Xfer> TelvTest::InitTransfers(uint8_t a) {
  // Register values as the model holds them after the writes: the read-modify-writes read zeros
  // from a fresh chip, and 0x80 back from register 0x40.
  return {
      {'W', a, 0x40, 0x80}, {'W', a, 0x2D, 0xFF}, {'W', a, 0x2E, 0x00}, {'W', a, 0x2B, 0xFF},
      {'W', a, 0x2C, 0x00}, {'W', a, 0x2F, 0xFF}, {'W', a, 0x30, 0x00}, {'W', a, 0x31, 0xFF},
      {'W', a, 0x32, 0x00}, {'W', a, 0x33, 0xFF}, {'W', a, 0x34, 0x00}, {'W', a, 0x35, 0xFF},
      {'W', a, 0x36, 0x00}, {'W', a, 0x37, 0xFF}, {'W', a, 0x38, 0xC9}, {'W', a, 0x39, 0x7F},
      {'W', a, 0x3A, 0xC9}, {'W', a, 0x3B, 0xFF}, {'W', a, 0x3C, 0xFF},
      {'R', a, 0x4D, 0x00}, {'W', a, 0x4D, 0x07},
      {'R', a, 0x4C, 0x00}, {'W', a, 0x4C, 0x01},
      {'R', a, 0x4B, 0x00}, {'W', a, 0x4B, 0x02},
      {'R', a, 0x40, 0x00}, {'W', a, 0x40, 0x81},
  };
}

std::vector<Xfer> TelvTest::SampleReads(uint8_t a) {
  std::vector<Xfer> out;
  for (uint8_t reg : kSampledRegs)
    out.push_back({'R', a, reg, 0});
  return out;
}

void PrintTo(const ApiCase& c, std::ostream* os) { *os << c.name; }

std::string ApiCaseName(const ::testing::TestParamInfo<ApiCase>& info) { return info.param.name; }

void TelvTest::ExpectCase(const ApiCase& c) {
  SCOPED_TRACE(c.name);
  host->ClearLog();
  if (c.fault) host->AddFault(*c.fault);
  uint8_t out = kUntouched;
  const uint32_t result = c.call(&out);
  // Cleared right after the call, so the fault reaches no later transfers.
  host->ClearFaults();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Transfers(), c.transfers);
  // Unary plus prints the bytes as numbers rather than characters.
  EXPECT_EQ(+out, +c.out) << "the caller's byte";
}

}  // namespace telv::test
