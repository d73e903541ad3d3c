// Init/release cycles on virtual time: whatever path a cycle takes (a clean release, a failed
// register sequence, a sampler that would not start, a refused open, a failed DAC write), the
// platform's thread and handle counts end where they started and the host is left closed.
//
// TELV_CYCLES sets the number of clean cycles (default 10000); the other paths run a tenth of it.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "chip/chip_state.h"
#include "fixture.h"

namespace telv::test {
namespace {

uint32_t Cycles() {
  const char* text = std::getenv("TELV_CYCLES");
  return (text != nullptr && *text != '\0') ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0))
                                            : 10000u;
}

struct CyclePath {
  const char* name;  // names the parameterised case
  uint32_t divisor;  // runs Cycles() / divisor times
  // One cycle; returns an empty string or what went wrong.
  std::function<std::string(sim::SimHost&)> run;
};

std::string Expect(const char* what, uint32_t got, uint32_t want) {
  if (got == want) return {};
  return std::string(what) + " returned " + std::to_string(got) + ", expected " +
         std::to_string(want);
}

const CyclePath kPaths[] = {
    {"CleanInitPassRelease", 1,
     [](sim::SimHost&) {
       std::string e = Expect("TelvInit", TelvInit(0x2C), TELV_OK);
       if (!platform::AdvanceClock(1000)) e += " clock did not settle";
       return e + Expect("TelvDeInit", TelvDeInit(0x2C), 1);
     }},
    {"TwoChipsFirstReleasedFirst", 10,
     [](sim::SimHost&) {
       std::string e = Expect("TelvInit", TelvInit(0x2C), TELV_OK);
       e += Expect("TelvInit", TelvInit(0x2F), TELV_OK);
       e += Expect("TelvDeInit", TelvDeInit(0x2C), 1);
       return e + Expect("TelvDeInit", TelvDeInit(0x2F), 1);
     }},
    {"SequenceFailsAtLastTransfer", 10,
     [](sim::SimHost& host) {
       host.FailNth(0x2D, 0x40, sim::Dir::kWrite, 2);
       std::string e = Expect("TelvInit", TelvInit(0x2D), TELV_ERROR_IO_DEVICE);
       host.ClearFaults();
       return e;
     }},
    {"SamplerThreadDoesNotStart", 10,
     [](sim::SimHost&) {
       platform::FailNextThreadCreation();
       return Expect("TelvInit", TelvInit(0x2E), TELV_ERROR_GEN_FAILURE);
     }},
    {"DeviceOpenRefused", 10,
     [](sim::SimHost& host) {
       host.FailOpen(5);
       std::string e = Expect("TelvInit", TelvInit(0x2E), 5);
       host.FailOpen(0);
       return e;
     }},
    {"DacWriteFailureReleases", 10,
     [](sim::SimHost& host) {
       host.FailNth(0x2C, 0x19, sim::Dir::kWrite, 1);
       std::string e = Expect("TelvInit", TelvInit(0x2C), TELV_OK);
       e += Expect("TelvDacSet", TelvDacSet(0x2C, 0x80), TELV_ERROR_IO_DEVICE);
       e += Expect("TelvDeInit", TelvDeInit(0x2C), 0);  // nothing left to release
       host.ClearFaults();
       return e;
     }},
};

void PrintTo(const CyclePath& path, std::ostream* os) { *os << path.name; }

class CycleTest : public TelvTest, public ::testing::WithParamInterface<CyclePath> {};

TEST_P(CycleTest, CountsEndWhereTheyStarted) {
  const CyclePath& path = GetParam();
  const uint32_t cycles = std::max(1u, Cycles() / path.divisor);
  host->SetLogging(false);
  for (uint32_t i = 0; i < cycles; ++i) {
    const std::string error = path.run(*host);
    ASSERT_TRUE(error.empty()) << "cycle " << i << ": " << error;
    ASSERT_EQ(InitCount.load(), 0u) << "cycle " << i;
  }
  ASSERT_TRUE(platform::SettleThreads());
  const platform::PlatformCounters now = platform::Counters();
  EXPECT_EQ(now.live_threads, at_start.live_threads);
  EXPECT_EQ(now.open_handles, at_start.open_handles);
  EXPECT_EQ(host->Opens(), host->Closes());
  EXPECT_FALSE(host->IsOpen());
  EXPECT_EQ(host->ClosedHandleRequests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, CycleTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<CyclePath>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telv::test
