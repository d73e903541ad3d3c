// The chips' bus traffic in a long-lived session, on the model of the kernel's driver for this
// family: status every read, limits, divisors and VID only when due (the first read, after a
// reload, after the chip answered again, every refresh period); a chip's reads stop at its first
// failure; a reload starts from TelvInit's limits; each change of a chip is told once.
#include <thread>

#include "chips/chip_session.h"
#include "config/config.h"
#include "fixture.h"

namespace telvmon {
namespace {

using telv::test::Xfer;

std::vector<Xfer> Reads(uint8_t addr, std::initializer_list<uint8_t> regs) {
  std::vector<Xfer> reads;
  for (const uint8_t reg : regs) reads.push_back({'R', addr, reg, 0});
  return reads;
}
std::vector<Xfer> Status(uint8_t addr) { return Reads(addr, {0x41, 0x42}); }
// Voltage limits low and high for channels 0 to 5, temperature limits, fan limits, register
// 0x47 for both divisors, then TelvVidGet's 0x47 and 0x49.
std::vector<Xfer> Limits(uint8_t addr) {
  return Reads(addr, {0x2E, 0x2D, 0x2C, 0x2B, 0x30, 0x2F, 0x32, 0x31, 0x34, 0x33,
                      0x36, 0x35, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x47, 0x47, 0x49});
}
std::vector<Xfer> Join(std::initializer_list<std::vector<Xfer>> parts) {
  std::vector<Xfer> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class TelvmonChipSessionTest : public telv::test::TelvTest {
 protected:
  // One read a second, as serve makes them: the sampler's pass and a status window go by first.
  // Returns the read's own transfers.
  std::vector<Xfer> ReadNext(ChipSession* session, Snapshot* snapshot = nullptr) {
    Advance(1000);
    host->ClearLog();
    Snapshot read = session->Read();
    if (snapshot != nullptr) *snapshot = read;
    return Transfers();
  }
};

TEST_F(TelvmonChipSessionTest, StatusEverySecondLimitsOnlyWhenDue) {
  Config config;
  ChipSession session({0x2C, 0x2D}, false, config);
  host->SetReg(0x2C, 0x33, 211);
  host->SetReg(0x2C, 0x47, 0x9A);  // divisors 2 (fan 1) and 1 (fan 0), VID bits 0-3 0xA
  host->SetReg(0x2C, 0x49, 0x01);
  Snapshot snapshot;
  EXPECT_EQ(ReadNext(&session, &snapshot),
            Join({Status(0x2C), Limits(0x2C), Status(0x2D), Limits(0x2D)}));
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(second);
    EXPECT_EQ(ReadNext(&session, &snapshot), Join({Status(0x2C), Status(0x2D)}));
    // The limits last read stay in every snapshot.
    ASSERT_EQ(snapshot.chips.size(), 2u);
    EXPECT_EQ(snapshot.chips[0].result, 0u);
    EXPECT_EQ(snapshot.chips[0].in_high[4], 211);
    EXPECT_EQ(snapshot.chips[0].fan_divisor[0], 1);
    EXPECT_EQ(snapshot.chips[0].fan_divisor[1], 2);
    EXPECT_EQ(snapshot.chips[0].vid, 0x1A);
  }
  session.Apply(config);  // a reload of the same settings writes nothing
  EXPECT_EQ(ReadNext(&session), Join({Status(0x2C), Status(0x2D)}))
      << "nothing was written, so nothing is read again";
  Config changed;
  std::string error;
  ASSERT_TRUE(ParseConfig("[chip.0x2d]\nin4_max = 13.5\n", "t.toml", &changed, &error)) << error;
  session.Apply(changed);
  EXPECT_EQ(ReadNext(&session), Join({Status(0x2C), Status(0x2D), Limits(0x2D)}))
      << "after a reload the limits of the chip written to are read again";
  EXPECT_EQ(ReadNext(&session), Join({Status(0x2C), Status(0x2D)}));
  session.set_limits_refresh_ms(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(ReadNext(&session), Join({Status(0x2C), Limits(0x2C), Status(0x2D), Limits(0x2D)}))
      << "and again when the refresh period has passed";
}

TEST_F(TelvmonChipSessionTest, ASilentChipCostsOneFailedTransferAndIsToldOnceEachWay) {
  Config config;
  ChipSession session({0x2C, 0x2D}, false, config);
  ReadNext(&session);
  EXPECT_TRUE(session.TakeEvents().empty());

  host->FailAddress(0x2D);
  Snapshot snapshot;
  EXPECT_EQ(ReadNext(&session, &snapshot), Join({Status(0x2C), Reads(0x2D, {0x41})}));
  ASSERT_EQ(snapshot.chips.size(), 2u);
  EXPECT_EQ(snapshot.chips[0].result, 0u);
  EXPECT_EQ(snapshot.chips[1].result, 1117u);
  EXPECT_EQ(snapshot.chips[1].failed_call, "TelvStatusGet");
  EXPECT_EQ(session.TakeEvents(),
            std::vector<std::string>{"chip 0x2d stopped answering: TelvStatusGet failed: I/O "
                                     "error on the bus (1117)"});
  // A second of the silent chip, the sampler's pass included: two failed transfers.
  host->ClearLog();
  const size_t failed = host->FailedCount();
  Advance(1000);
  session.Read();
  EXPECT_EQ(host->FailedCount() - failed, 2u);
  EXPECT_TRUE(session.TakeEvents().empty()) << "told once";

  host->ClearFaults();
  // A chip that answers again may have been reset: its settings are written again, from
  // TelvInit's limits (this file sets none), then read afresh.
  const std::vector<Xfer> back = ReadNext(&session, &snapshot);
  const std::vector<Xfer> statuses = Join({Status(0x2C), Status(0x2D)});
  const std::vector<Xfer> limits = Limits(0x2D);
  // 17 limit writes, temperature limit 2 a read-modify-write of register 0x3A.
  ASSERT_EQ(back.size(), statuses.size() + 18 + limits.size());
  EXPECT_EQ(std::vector<Xfer>(back.begin(), back.begin() + 4), statuses);
  size_t writes = 0;
  for (size_t i = 4; i < 4 + 18; ++i) {
    EXPECT_EQ(back[i].addr, 0x2D) << back[i];
    writes += back[i].dir == 'W' ? 1 : 0;
  }
  EXPECT_EQ(writes, 17u);
  EXPECT_EQ(std::vector<Xfer>(back.end() - static_cast<long>(limits.size()), back.end()), limits);
  EXPECT_EQ(snapshot.chips[1].result, 0u);
  EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"chip 0x2d answers again"});
  EXPECT_EQ(ReadNext(&session), Join({Status(0x2C), Status(0x2D)}));
}

TEST_F(TelvmonChipSessionTest, AChipThatFailsToInitialiseIsToldOnceAndWhenItWorks) {
  host->FailAddress(0x2E);
  Config config;
  ChipSession session({0x2C, 0x2E}, false, config);
  session.set_retry_ms(1);
  EXPECT_EQ(
      session.TakeEvents(),
      std::vector<std::string>{"chip 0x2e cannot be initialised: I/O error on the bus (1117)"});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session.Read();
  EXPECT_TRUE(session.TakeEvents().empty()) << "the same failure again is not told again";
  host->ClearFaults();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Snapshot snapshot;
  ReadNext(&session, &snapshot);
  EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"chip 0x2e initialised"})
      << "readings not yet sampled are no chip that stopped answering";
  // Initialised in this read, the chip has no readings until the sampler's next pass.
  EXPECT_EQ(snapshot.chips[1].result, TELV_ERROR_IO_DEVICE);
  EXPECT_EQ(snapshot.chips[1].message,
            "no readings yet: the library's first sampling pass has not come");
  ReadNext(&session, &snapshot);
  EXPECT_TRUE(session.TakeEvents().empty());
  EXPECT_EQ(snapshot.chips[1].result, 0u);
}

TEST_F(TelvmonChipSessionTest, ASnapshotIsStampedWhenItsReadEnded) {
  Config config;
  ChipSession session({0x2C}, false, config);
  host->SetTransferDelay(20000);  // 20 ms a transfer: the first read's 22 take 440 ms
  const int64_t before = NowMs();
  const Snapshot snapshot = session.Read();
  const int64_t after = NowMs();
  EXPECT_GE(snapshot.time_ms, before + 400);
  EXPECT_LE(snapshot.time_ms, after);
  EXPECT_GE(snapshot.read_seconds, 0.4);
}

TEST_F(TelvmonChipSessionTest, AReloadStartsFromWhatTelvInitPrograms) {
  Config first;
  Config second;
  std::string error;
  ASSERT_TRUE(
      ParseConfig("[chip.0x2c]\nin4_max = 13.5\ntemp1_reg38 = 70\ntemp1_reg3a = 5\n"
                  "fan2_div = 4\nfan2_min = 1500\n",
                  "t.toml", &first, &error))
      << error;
  ASSERT_TRUE(ParseConfig("[chip.0x2c]\nin1_min = 2.43\n", "t.toml", &second, &error)) << error;
  ChipSession session({0x2C}, false, first);
  EXPECT_EQ(host->Reg(0x2C, 0x33), 216);
  EXPECT_EQ(host->Reg(0x2C, 0x38), 70);
  EXPECT_EQ(host->Reg(0x2C, 0x3A) & 0x07, 5);
  EXPECT_EQ(host->Reg(0x2C, 0x3C), 225);
  session.Apply(second);
  EXPECT_TRUE(session.problems().empty());
  EXPECT_EQ(host->Reg(0x2C, 0x33), 0xFF) << "in4_max is gone from the file";
  EXPECT_EQ(host->Reg(0x2C, 0x38), 0xC9);
  EXPECT_EQ(host->Reg(0x2C, 0x3A) & 0x07, 0xC9 & 0x07);
  EXPECT_EQ(host->Reg(0x2C, 0x3C), 0xFF);
  EXPECT_EQ(host->Reg(0x2C, 0x2E), 173) << "the new file's value";
  EXPECT_EQ(host->Reg(0x2C, 0x47) >> 6, 2) << "TelvInit leaves the divisor alone";
}

// A reload writes the settings that differ from those in force and nothing else: the transfers
// of Apply, given the file at the start and the file reloaded.
TEST_F(TelvmonChipSessionTest, AReloadWritesOnlyWhatChanged) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    std::vector<Xfer> writes;  // Apply's writes, in order
    bool limits_read;          // the next read reads the chip's limits again
  };
  const char* const kFile =
      "[chip.0x2c]\nin4_max = 13.5\ntemp1_max = 60\nfan2_div = 4\nfan2_min = 1500\ndac = 40\n";
  const Case cases[] = {
      {"the same settings", kFile, kFile, {}, false},
      {"the same settings, other bytes", kFile,
       "# fans\n[chip.0x2c]\ndac = 40\nfan2_min = 1500\nfan2_div = 4\ntemp1_max = 60\n"
       "in4_max = 13.50\n",
       {}, false},
      {"one limit changed", kFile,
       "[chip.0x2c]\nin4_max = 13.0\ntemp1_max = 60\nfan2_div = 4\nfan2_min = 1500\ndac = 40\n",
       {{'W', 0x2C, 0x33, 208}}, true},
      {"a setting added", kFile,
       "[chip.0x2c]\nin4_max = 13.5\ntemp1_max = 60\nfan2_div = 4\nfan2_min = 1500\ndac = 40\n"
       "in1_min = 2.43\n",
       {{'W', 0x2C, 0x2E, 173}}, true},
      {"the DAC changed", kFile,
       "[chip.0x2c]\nin4_max = 13.5\ntemp1_max = 60\nfan2_div = 4\nfan2_min = 1500\ndac = 41\n",
       {{'W', 0x2C, 0x19, 41}}, true},
      {"a divisor changed: the fan's minimum is written at the new one", kFile,
       "[chip.0x2c]\nin4_max = 13.5\ntemp1_max = 60\nfan2_div = 8\nfan2_min = 1500\ndac = 40\n",
       {{'W', 0x2C, 0x47, 0xC0}, {'W', 0x2C, 0x3C, 113}}, true},
      {"another chip's setting added: this one gets nothing", kFile,
       "[chip.0x2c]\nin4_max = 13.5\ntemp1_max = 60\nfan2_div = 4\nfan2_min = 1500\ndac = 40\n"
       "[chip.0x2d]\ndac = 7\n",
       {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config before;
    Config after;
    std::string error;
    ASSERT_TRUE(ParseConfig(c.before, "t.toml", &before, &error)) << error;
    ASSERT_TRUE(ParseConfig(c.after, "t.toml", &after, &error)) << error;
    host->SetReg(0x2C, 0x47, 0x00);
    ChipSession session({0x2C}, false, before);
    ASSERT_TRUE(session.problems().empty());
    ReadNext(&session);
    EXPECT_EQ(session.ChipsToWrite(after),
              c.writes.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x2C});
    host->ClearLog();
    session.Apply(after);
    EXPECT_TRUE(session.problems().empty());
    std::vector<Xfer> writes;
    for (const Xfer& x : Transfers())
      if (x.dir == 'W') writes.push_back(x);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(ReadNext(&session),
              c.limits_read ? Join({Status(0x2C), Limits(0x2C)}) : Status(0x2C));
    session.Apply(after);  // the same again: nothing more
    EXPECT_EQ(ReadNext(&session), Status(0x2C));
  }
}

}  // namespace
}  // namespace telvmon
