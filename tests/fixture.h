// The fixture shared by the library's tests: a simulated SMBus host behind "\\.\SMB0", the
// virtual clock, and the library's state back at load before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/test_reset.h"
#include "platform/posix/clock_control.h"
#include "sim/sim_host.h"
#include "telv.h"

namespace telv::test {

// The registers the sampler reads into a chip's record, in record order.
inline constexpr uint8_t kSampledRegs[] = {0x21, 0x20, 0x22, 0x23, 0x24, 0x25,
                                           0x27, 0x28, 0x29, 0x41, 0x42};

// A request reduced to what the wire carries: direction, address, register, data byte.
struct Xfer {
  char dir;  // 'R' or 'W'
  uint8_t addr;
  uint8_t reg;
  uint8_t data;  // the written value; 0 for reads
  bool operator==(const Xfer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Xfer& x);

// The byte a result pointer starts from in table cases, so that a byte left alone shows.
inline constexpr uint8_t kUntouched = 0xEE;

// One call of an export and all it must do: its result, the transfers it makes, in order, and
// what the caller's byte holds afterwards. While `fault` is given, matching transfers fail.
struct ApiCase {
  const char* name;
  uint32_t (*call)(uint8_t* out);
  uint32_t result;
  std::vector<Xfer> transfers;
  uint8_t out = kUntouched;
  std::optional<sim::FaultRule> fault = std::nullopt;
};
void PrintTo(const ApiCase& c, std::ostream* os);
// Names parameterised tests after their case.
std::string ApiCaseName(const ::testing::TestParamInfo<ApiCase>& info);

class TelvTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStartTick = 100000;

  void SetUp() override;
  void TearDown() override;

  // Moves virtual time forward, letting the sampler run wherever its pauses end.
  void Advance(uint64_t ms) { ASSERT_TRUE(platform::AdvanceClock(ms)); }
  // The transfers the host saw since the last ClearLog, in order.
  std::vector<Xfer> Transfers() const;
  // The expected transfers of a chip's whole initialisation, given the register values that its
  // read-modify-write steps read.
  static std::vector<Xfer> InitTransfers(uint8_t addr);
  // The sampler's eleven reads of one chip.
  static std::vector<Xfer> SampleReads(uint8_t addr);
  // Makes one call of a table case, with the caller's byte starting at kUntouched, and checks
  // its result, its transfers and the byte.
  void ExpectCase(const ApiCase& c);

  std::shared_ptr<sim::SimHost> host;
  platform::PlatformCounters at_start{};
};

}  // namespace telv::test
