// The [control.0xNN] sections and the [control] table's watchdog: defaults, and every curve that
// could leave a fan slower than intended refused with the file and line.
#include <gtest/gtest.h>

#include "config/config.h"

namespace telvmon {
namespace {

// Checks the parsed fields and the defaults of keys left out. The 0x2d section comes first in the
// text and sets no source, hysteresis or failsafe, yet it ends up second once the sections are
// sorted.
TEST(TelvmonControlConfig, ASectionWithItsDefaults) {
  Config config;
  std::string error;
  // Keys after a [control.0xNN] header belong to that section until the next header, so the
  // source, hysteresis and failsafe here apply only to 0x2c.
  ASSERT_TRUE(
      ParseConfig("[control.0x2d]\ncurve = [[40, 64], [75.5, 255]]\n"
                  "[control.0x2c]\nsource = \"0x2f\"\ncurve = [[30, 0], [50, 200]]\n"
                  "hysteresis = 3.5\nfailsafe = 220\n",
                  "t.toml", &config, &error))
      << error;
  ASSERT_EQ(config.control.size(), 2u);
  const ControlSection& a = config.control[0];  // sorted by chip
  EXPECT_EQ(a.chip, 0x2C);
  EXPECT_EQ(a.sources, std::vector<uint8_t>{0x2F});
  EXPECT_EQ(a.hysteresis, 3.5);
  EXPECT_EQ(a.failsafe, 220);
  // line is the line of the section's header in the text. The 0x2c header is the third line, after
  // the 0x2d header and its curve.
  EXPECT_EQ(a.line, 3);
  const ControlSection& b = config.control[1];
  EXPECT_EQ(b.chip, 0x2D);
  EXPECT_EQ(b.sources, std::vector<uint8_t>{0x2D});  // the same chip
  // The unset hysteresis and failsafe come back as 2 and 255, the defaults these checks pin down.
  EXPECT_EQ(b.hysteresis, 2);
  EXPECT_EQ(b.failsafe, 255);
  ASSERT_EQ(b.curve.size(), 2u);
  // A curve temperature need not be a whole degree, and 75.5 is kept as written.
  EXPECT_EQ(b.curve[1].celsius, 75.5);
  EXPECT_EQ(b.curve[1].dac, 255);
  // ControlOf is compared by address, so it must point into config.control itself. It returns null
  // for a chip that has no section.
  EXPECT_EQ(ControlOf(config, 0x2D), &config.control[1]);
  EXPECT_EQ(ControlOf(config, 0x2E), nullptr);
}

// source takes a list as well as a single string, and its entries may mix a quoted hex string with
// a bare number.
TEST(TelvmonControlConfig, SeveralSourcesAndMaxStep) {
  Config config;
  std::string error;
  ASSERT_TRUE(
      ParseConfig("chips = [0x2c, 0x2d, 0x2e]\n[control.0x2c]\n"
                  "source = [\"0x2d\", 0x2e]\ncurve = [[-55, 64], [125, 255]]\n"
                  "max_step = 15\n[control.0x2d]\ncurve = [[40, 64], [75, 255]]\n",
                  "t.toml", &config, &error))
      << error;
  ASSERT_EQ(config.control.size(), 2u);
  EXPECT_EQ(config.control[0].sources, (std::vector<uint8_t>{0x2D, 0x2E}));
  EXPECT_EQ(config.control[0].source_line, 3);
  EXPECT_EQ(config.control[0].max_step, 15);
  // The section that leaves out max_step gets kDefaultMaxStep, while the one that sets it keeps
  // its 15.
  EXPECT_EQ(config.control[1].max_step, kDefaultMaxStep);
  EXPECT_EQ(config.control[1].source_line, 6) << "no source: the section's line";
}

// The watchdog is set in the bare [control] table, which may come before or after the chip
// sections or be written inline. It does not disturb them.
TEST(TelvmonControlConfig, TheGuardsWatchdog) {
  struct Case {
    const char* text;
    uint32_t seconds;
  };
  // An empty file and a file with only a chip section both give kDefaultWatchdogS.
  const Case cases[] = {
      {"", kDefaultWatchdogS},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n", kDefaultWatchdogS},
      {"[control]\nwatchdog = 2\n", 2},
      {"[control]\nwatchdog = 30\n[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n", 30},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n[control]\nwatchdog = 12\n", 12},
      {"control = { watchdog = 7 }\n", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::string error;
    // Each text is parsed into a fresh Config, so no setting carries over from one case to the
    // next.
    ASSERT_TRUE(ParseConfig(c.text, "t.toml", &config, &error)) << error;
    EXPECT_EQ(config.watchdog_s, c.seconds);
  }
}

TEST(TelvmonControlConfig, RefusalsNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* error;  // the start of the message after "t.toml:"
  };
  const Case cases[] = {
      {"[control.0x2c]\ncurve = [[40, 64]]\n", "2: curve: at least two points are needed"},
      {"[control.0x2c]\ncurve = []\n", "2: curve: at least two points are needed"},
      {"[control.0x2c]\nhysteresis = 3\n", "1: control.0x2c: a curve is needed"},
      {"[control.0x2c]\ncurve = [[40, 64],\n  [40, 100]]\n",
       "3: curve: the temperatures must rise strictly"},
      {"[control.0x2c]\ncurve = [[50, 64], [40, 100]]\n",
       "2: curve: the temperatures must rise strictly"},
      {"[control.0x2c]\ncurve = [[40, 64], [60, 256]]\n", "2: curve: DAC value outside 0 to 255"},
      {"[control.0x2c]\ncurve = [[40, -1], [60, 100]]\n", "2: curve: DAC value outside 0 to 255"},
      {"[control.0x2c]\ncurve = [[40, 100], [60, 90]]\n",
       "2: curve: the DAC value falls as the temperature rises"},
      {"[control.0x2c]\ncurve = [[40, 64], [60]]\n", "2: curve: each point is [degrees C, DAC"},
      {"[control.0x2c]\ncurve = [[40, \"a\"], [60, 1]]\n", "2: curve: each point is"},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\nfailsafe = 200\n",
       "3: failsafe: 200 is below the curve's highest value 255"},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 180]]\nfailsafe = 256\n",
       "3: failsafe: expected a DAC value 0 to 255"},
      {"[control.0x2c]\nsource = \"0x30\"\ncurve = [[40, 64], [75, 255]]\n",
       "2: source: not a chip address 0x2c to 0x2f"},
      {"[control.0x2c]\nsource = 43\ncurve = [[40, 64], [75, 255]]\n", "2: source: not a chip"},
      {"[control.0x2b]\ncurve = [[40, 64], [75, 255]]\n",
       "1: control.0x2b: expected a table for a chip address 0x2c to 0x2f"},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\nhysteresis = -1\n",
       "3: hysteresis: expected degrees C from 0 to 50"},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\nspeed = 1\n", "3: unknown setting 'speed'"},
      // One DAC controlled twice: two spellings of one chip, or a curve and a fixed value.
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n[control.44]\ncurve = [[40, 64], [75, "
       "255]]\n",
       "3: control.44: the DAC of 0x2c is already controlled by the section at line 1"},
      {"[chip.0x2c]\ndac = 100\n[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n",
       "2: dac: the DAC of chip 0x2c is controlled by [control] at line 3"},
      // What cannot be meant: a curve point the chip cannot measure (750 for 75), a source or a
      // DAC of a chip the server does not use, a source list that names nothing or a chip twice.
      {"[control.0x2c]\ncurve = [[40, 64],\n [750, 255]]\n",
       "3: curve: 750 degrees C is outside what the chip measures (-55 to 125)"},
      {"[control.0x2c]\ncurve = [[-60, 64], [75, 255]]\n", "2: curve: -60 degrees C is outside"},
      {"chips = [0x2c]\n[control.0x2c]\nsource = \"0x2d\"\ncurve = [[40, 64], [75, 255]]\n",
       "3: source: chip 0x2d is not in `chips`"},
      {"chips = [0x2c, 0x2d]\n[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n"
       "source = [\"0x2c\", \"0x2e\"]\n",
       "4: source: chip 0x2e is not in `chips`"},
      {"chips = [0x2d]\n[control.0x2c]\nsource = \"0x2d\"\ncurve = [[40, 64], [75, 255]]\n",
       "2: control.0x2c: chip 0x2c is not in `chips`"},
      {"[control.0x2c]\nsource = []\ncurve = [[40, 64], [75, 255]]\n",
       "2: source: name at least one chip"},
      {"[control.0x2c]\nsource = [\"0x2c\", 44]\ncurve = [[40, 64], [75, 255]]\n",
       "2: source: 0x2c is named twice"},
      {"[control.0x2c]\nsource = [\"0x2c\", \"0x31\"]\ncurve = [[40, 64], [75, 255]]\n",
       "2: source: not a chip address"},
      {"[control.0x2c]\ncurve = [[40, 64], [75, 255]]\nmax_step = 0\n",
       "3: max_step: expected degrees C from 1 to 180"},
      // The guard's watchdog: whole seconds from 2 to 30.
      {"[control]\nwatchdog = 1\n", "2: watchdog: expected seconds from 2 to 30"},
      {"[control]\nwatchdog = 0\n", "2: watchdog: expected seconds from 2 to 30"},
      {"[control]\n\nwatchdog = 31\n", "3: watchdog: expected seconds from 2 to 30"},
      {"[control]\nwatchdog = 2.5\n", "2: watchdog: expected seconds from 2 to 30"},
      {"[control]\nwatchdog = \"5\"\n", "2: watchdog: expected seconds from 2 to 30"},
      {"[control]\nwatchdog = -1\n", "2: watchdog: expected seconds from 2 to 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::string error;
    // The parse must return false. What is left in config after a refused parse is not checked.
    EXPECT_FALSE(ParseConfig(c.text, "t.toml", &config, &error));
    // rfind from position 0 can match only at the very start, so this is a prefix test: the
    // message must begin with "t.toml:" and the expected text, and may go on after it.
    EXPECT_EQ(error.rfind(std::string("t.toml:") + c.error, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace telvmon
