// Fan control as serve runs it: the chip session reads, the controller steps on the snapshot and
// writes the DAC through the library, on the simulated host. Every doubt about the source puts
// the fail-safe value on the DAC in the same step; control resumes after three good steps; a
// failed DAC write releases the chip, which is initialised again and gets the fail-safe value
// first; a chip that cannot be initialised is never written.
#include <algorithm>
#include <functional>

#include "chip/chip_state.h"
#include "chips/chip_session.h"
#include "config/config.h"
#include "control/controller.h"
#include "control/curve.h"
#include "control/session_port.h"
#include "fixture.h"

namespace telvmon {
namespace {

using telv::sim::Dir;
using telv::test::Xfer;

constexpr uint8_t kFailsafe = 230;

ControlSection Section(uint8_t chip, uint8_t source) {
  ControlSection section;
  section.chip = chip;
  section.sources = {source};
  section.curve = {{40, 64}, {60, 160}, {75, 200}};
  section.hysteresis = 3;
  section.failsafe = kFailsafe;
  return section;
}

class TelvmonControllerTest : public telv::test::TelvTest {
 protected:
  // One second of serve: the sampler's pass, the session's read, the control step.
  ControlReading Step(ChipSession* session, Controller* controller) {
    Advance(1000);
    Snapshot snapshot = session->Read();
    controller->Step(&snapshot);
    EXPECT_EQ(snapshot.control.size(), 1u);
    return snapshot.control.empty() ? ControlReading{} : snapshot.control[0];
  }
  uint8_t Dac(uint8_t addr) const { return host->Reg(addr, 0x19); }
  // The values written to a DAC since the last ClearLog, failed writes included.
  std::vector<uint8_t> DacWrites(uint8_t addr) const {
    std::vector<uint8_t> writes;
    for (const Xfer& x : Transfers())
      if (x.dir == 'W' && x.addr == addr && x.reg == 0x19) writes.push_back(x.data);
    return writes;
  }
};

// Each doubt about the source: the fail-safe value in the step that sees it, the curve again
// after three good steps.
TEST_F(TelvmonControllerTest, EachDoubtAboutTheSourceFailsSafeAtOnceAndResumesAfterThreeGood) {
  struct Case {
    const char* name;
    std::function<void(telv::sim::SimHost&)> fault;
    std::function<void(telv::sim::SimHost&)> heal;
    const char* reason;
    bool afresh;  // the chip's reads failed: once it answers again it is initialised afresh
  };
  const Case cases[] = {
      {"the source chip does not answer", [](auto& h) { h.FailAddress(0x2D); },
       [](auto& h) { h.ClearFaults(); }, "source 0x2d: TelvStatusGet failed", true},
      {"the source's status read fails",
       [](auto& h) {
         h.AddFault({0x2D, 0x41, Dir::kRead, 0});
       },
       [](auto& h) { h.ClearFaults(); }, "source 0x2d: TelvStatusGet failed", true},
      {"temperature byte 0x80", [](auto& h) { h.SetReg(0x2D, 0x27, 0x80); },
       [](auto& h) { h.SetReg(0x2D, 0x27, 50); }, "source 0x2d reads -128 degrees C (byte 0x80)",
       false},
      {"temperature 126 degrees C", [](auto& h) { h.SetReg(0x2D, 0x27, 126); },
       [](auto& h) { h.SetReg(0x2D, 0x27, 50); }, "source 0x2d reads 126 degrees C", false},
      {"temperature -56 degrees C", [](auto& h) { h.SetReg(0x2D, 0x27, 0xC8); },
       [](auto& h) { h.SetReg(0x2D, 0x27, 50); }, "source 0x2d reads -56 degrees C", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->ClearFaults();
    host->SetReg(0x2D, 0x27, 50);
    Config config;
    ChipSession session({0x2C, 0x2D}, false, config);
    Controller controller({Section(0x2C, 0x2D)}, SessionPort(&session));
    Step(&session, &controller);
    ControlReading reading = Step(&session, &controller);
    // Control starts from the fail-safe value: f(50 + 3), the higher side of the hysteresis.
    ASSERT_EQ(Dac(0x2C), 126);
    EXPECT_FALSE(reading.failsafe);
    EXPECT_EQ(reading.dac, 126);

    c.fault(*host);
    Advance(1000);  // the sampler takes up the fault
    reading = Step(&session, &controller);
    EXPECT_EQ(Dac(0x2C), kFailsafe) << "in the step that sees the doubt";
    EXPECT_TRUE(reading.failsafe);
    EXPECT_FALSE(reading.has_target);
    EXPECT_EQ(reading.reason.rfind(c.reason, 0), 0u) << reading.reason;
    reading = Step(&session, &controller);
    EXPECT_EQ(Dac(0x2C), kFailsafe);

    c.heal(*host);
    Advance(1000);
    if (c.afresh) {
      // It may have lost power, which stops its conversions; its readings of this step are
      // from before the fresh initialisation.
      reading = Step(&session, &controller);
      EXPECT_TRUE(reading.failsafe);
      EXPECT_EQ(reading.reason.rfind("chip 0x2d answers again", 0), 0u) << reading.reason;
      Advance(1000);
    }
    for (int good = 1; good < kGoodStepsToResume; ++good) {
      reading = Step(&session, &controller);
      EXPECT_TRUE(reading.failsafe) << "good step " << good;
      EXPECT_EQ(Dac(0x2C), kFailsafe) << "good step " << good;
      EXPECT_TRUE(reading.has_target);
      EXPECT_DOUBLE_EQ(reading.target, 112);
    }
    reading = Step(&session, &controller);
    EXPECT_FALSE(reading.failsafe);
    EXPECT_EQ(Dac(0x2C), 126) << "f(50 + 3): down from the fail-safe value by the hysteresis";
    TelvDeInit(0x2C);
    TelvDeInit(0x2D);
    (void)controller.TakeEvents();
  }
}

TEST_F(TelvmonControllerTest, ASourceThatIsNotInitialisedFailsSafeFromTheFirstStep) {
  host->SetReg(0x2D, 0x27, 50);
  host->FailAddress(0x2D);
  Config config;
  ChipSession session({0x2C, 0x2D}, false, config);
  ASSERT_NE(session.init_result(1), TELV_OK);
  Controller controller({Section(0x2C, 0x2D)}, SessionPort(&session));
  ControlReading reading = Step(&session, &controller);
  EXPECT_EQ(Dac(0x2C), kFailsafe);
  EXPECT_TRUE(reading.failsafe);
  EXPECT_NE(reading.reason.find("source 0x2d: TelvInit failed"), std::string::npos)
      << reading.reason;
  host->ClearFaults();
  // The session's own retry, as serve makes it every few seconds.
  ASSERT_TRUE(session.Reinit(0x2D));
  for (int good = 1; good < kGoodStepsToResume; ++good) {
    reading = Step(&session, &controller);
    EXPECT_EQ(Dac(0x2C), kFailsafe);
  }
  reading = Step(&session, &controller);
  EXPECT_FALSE(reading.failsafe) << reading.reason << "; "
                                 << "the source was initialised again and read three times";
  EXPECT_EQ(Dac(0x2C), 126);
}

TEST_F(TelvmonControllerTest, AFailedDacWriteInitialisesTheChipAgainAndWritesFailsafeFirst) {
  host->SetReg(0x2C, 0x27, 50);
  Config config;
  ChipSession session({0x2C}, false, config);
  Controller controller({Section(0x2C, 0x2C)}, SessionPort(&session));
  Step(&session, &controller);
  ASSERT_EQ(Dac(0x2C), 126);

  host->SetReg(0x2C, 0x27, 60);
  host->FailNth(0x2C, 0x19, Dir::kWrite, 1);
  Advance(1000);
  host->ClearLog();
  ControlReading reading = Step(&session, &controller);
  // The curve's 160 failed and released the chip; TelvInit again, then the fail-safe value.
  EXPECT_EQ(DacWrites(0x2C), (std::vector<uint8_t>{160, kFailsafe}));
  const std::vector<Xfer> log = Transfers();
  const std::vector<Xfer> init = InitTransfers(0x2C);
  EXPECT_NE(std::search(log.begin(), log.end(), init.begin(), init.end()), log.end())
      << "the chip is initialised again";
  EXPECT_EQ(Dac(0x2C), kFailsafe);
  EXPECT_TRUE(reading.failsafe);
  EXPECT_TRUE(session.Ready(0x2C));
  EXPECT_EQ(telv::InitCount.load(), 1) << "one initialisation, as before the failure";

  for (int good = 1; good < kGoodStepsToResume; ++good) Step(&session, &controller);
  EXPECT_EQ(Dac(0x2C), kFailsafe);
  reading = Step(&session, &controller);
  EXPECT_FALSE(reading.failsafe);
  EXPECT_EQ(Dac(0x2C), 168) << "f(60 + 3) after the fail-safe value";
}

TEST_F(TelvmonControllerTest, AChipThatCannotBeInitialisedIsNeverWritten) {
  host->SetReg(0x2C, 0x27, 50);
  host->SetReg(0x2D, 0x27, 50);
  Config config;
  ChipSession session({0x2C, 0x2D}, false, config);
  Controller controller({Section(0x2C, 0x2C)}, SessionPort(&session));
  Step(&session, &controller);
  ASSERT_EQ(Dac(0x2C), 126);

  host->FailAddress(0x2C);
  Advance(1000);
  host->ClearLog();
  ControlReading reading = Step(&session, &controller);
  // One write of the fail-safe value; it failed and released the chip, which does not answer
  // TelvInit.
  EXPECT_EQ(DacWrites(0x2C), std::vector<uint8_t>{kFailsafe});
  EXPECT_TRUE(reading.failsafe);
  for (int step = 0; step < 3; ++step) {
    host->ClearLog();
    reading = Step(&session, &controller);
    EXPECT_TRUE(DacWrites(0x2C).empty()) << "no write to a chip that is not initialised";
    EXPECT_NE(reading.reason.find("cannot be initialised"), std::string::npos) << reading.reason;
    // 0x2d keeps the device open: the failed write released 0x2c alone.
    EXPECT_EQ(telv::InitCount.load(), 1);
  }
  host->ClearFaults();
  host->ClearLog();
  reading = Step(&session, &controller);
  EXPECT_EQ(DacWrites(0x2C), std::vector<uint8_t>{kFailsafe}) << "the fail-safe value first";
  EXPECT_EQ(telv::InitCount.load(), 2);
  for (int step = 0; step < kGoodStepsToResume; ++step) reading = Step(&session, &controller);
  EXPECT_FALSE(reading.failsafe);
  EXPECT_EQ(Dac(0x2C), 126);
}

TEST_F(TelvmonControllerTest, ControlEndsWithTheFailsafeValueOnReloadAndAtTheEnd) {
  host->SetReg(0x2C, 0x27, 50);
  host->SetReg(0x2D, 0x27, 45);
  Config config;
  ChipSession session({0x2C, 0x2D}, false, config);
  Controller controller({Section(0x2C, 0x2C), Section(0x2D, 0x2D)}, SessionPort(&session));
  Advance(1000);
  Snapshot snapshot = session.Read();
  controller.Step(&snapshot);
  ASSERT_EQ(Dac(0x2C), 126);  // f(50 + 3)
  ASSERT_EQ(Dac(0x2D), 102);  // f(45 + 3)

  // A reload that removes 0x2d's section: its DAC gets the fail-safe value at once; 0x2c's loop
  // goes on as it was.
  host->ClearLog();
  controller.Reconfigure({Section(0x2C, 0x2C)});
  EXPECT_EQ(DacWrites(0x2D), std::vector<uint8_t>{kFailsafe});
  EXPECT_TRUE(DacWrites(0x2C).empty());
  snapshot = session.Read();
  controller.Step(&snapshot);
  ASSERT_EQ(snapshot.control.size(), 1u);
  EXPECT_FALSE(snapshot.control[0].failsafe);
  EXPECT_EQ(Dac(0x2C), 126);

  // The end of control (SIGTERM, SIGINT, Ctrl-C): every DAC that is still driven.
  host->ClearLog();
  EXPECT_TRUE(controller.FailSafeAll());
  EXPECT_EQ(DacWrites(0x2C), std::vector<uint8_t>{kFailsafe});
  EXPECT_TRUE(DacWrites(0x2D).empty());
}

}  // namespace
}  // namespace telvmon
