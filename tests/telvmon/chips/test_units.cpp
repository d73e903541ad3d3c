// The conversions of register bytes into volts, degrees and RPM (and back), and the decoding of
// the status bytes into alarms.
#include <gtest/gtest.h>

#include "chips/alarms.h"
#include "chips/units.h"

namespace telvmon {
namespace {

// Each channel's nominal voltage sits at raw 192, and a reading scales linearly as nominal * raw /
// 192. For example, channel 4 at raw 255 gives 12 * 255 / 192 = 15.9375, and channel 3 at raw 96
// gives 5 * 96 / 192 = 2.5.
TEST(TelvmonUnits, VoltsFromReadings) {
  struct Case {
    int channel;
    uint8_t raw;
    double volts;
  };
  const Case cases[] = {
      {0, 192, 2.7},
      {1, 192, 2.5},
      {2, 192, 3.3},
      {3, 192, 5.0},
      {4, 192, 12.0},
      {5, 192, 2.7},
      {4, 0, 0.0},
      {4, 255, 15.9375},
      {3, 96, 2.5},
      {1, 1, 2.5 / 192},
      {2, 211, 3.3 * 211 / 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in" << c.channel << " raw " << int{c.raw});
    // The tolerance allows for the rounding of the floating-point division, so cases like 3.3 *
    // 211 / 192 need not match bit for bit.
    EXPECT_NEAR(Volts(c.channel, c.raw), c.volts, 1e-9);
  }
}

// RawFromVolts rounds volts * 192 / nominal to the nearest byte and refuses results outside 0 to
// 255. Channel 4 at 15.96 V gives 255.36, which becomes 255, while 15.99 V gives 255.84, which
// would be 256 and is refused. Channel 0 at -0.005 V gives -0.36, which becomes 0, while -0.02 V
// gives -1.42, which would be -1 and is refused.
TEST(TelvmonUnits, VoltsToBytesRoundAndRefuseWhatDoesNotFit) {
  struct Case {
    int channel;
    double volts;
    bool fits;
    uint8_t raw;
  };
  const Case cases[] = {
      {4, 12.0, true, 192}, {4, 15.9375, true, 255}, {4, 15.96, true, 255},  // rounds down
      {4, 15.99, false, 0}, {0, 0.0, true, 0},       {0, -0.005, true, 0},   // rounds to 0
      {0, -0.02, false, 0}, {3, 5.5, true, 211},     {1, 2.25, true, 173},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in" << c.channel << " " << c.volts << " V");
    // The sentinel 0x77 shows that a refused conversion leaves the output byte untouched.
    uint8_t raw = 0x77;
    EXPECT_EQ(RawFromVolts(c.channel, c.volts, &raw), c.fits);
    EXPECT_EQ(raw, c.fits ? c.raw : 0x77);
  }
}

// The byte is read as two's complement, so 0xC9 is 201 - 256 = -55 and 0xFF is -1.
TEST(TelvmonUnits, TemperatureIsTheSignedByte) {
  struct Case {
    uint8_t raw;
    int celsius;
  };
  const Case cases[] = {{0x00, 0}, {0x29, 41}, {0x7F, 127}, {0x80, -128}, {0xC9, -55}, {0xFF, -1}};
  for (const Case& c : cases) EXPECT_EQ(Celsius(c.raw), c.celsius) << int{c.raw};
}

// RPM is 1350000 / (count * divisor), where the divisor is 1 shifted left by the code, and the
// division truncates: count 112 at code 2 is 1350000 / 448, giving 3013. A count of 255 means
// stopped at any divisor, and a count of 0 means unreadable; both report 0 RPM.
TEST(TelvmonUnits, FanSpeedsAndTheirSpecialCounts) {
  struct Case {
    uint8_t count;
    uint8_t code;
    FanState state;
    uint32_t rpm;
  };
  const Case cases[] = {
      {225, 1, FanState::kRunning, 3000},  // 1350000 / (225 * 2)
      {112, 2, FanState::kRunning, 3013},  // 1350000 / 448 = 3013.4
      {1, 0, FanState::kRunning, 1350000},
      {254, 3, FanState::kRunning, 664},  // 1350000 / 2032 = 664.4
      {255, 0, FanState::kStopped, 0},
      {255, 3, FanState::kStopped, 0},
      {0, 1, FanState::kUnreadable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << int{c.count} << " code " << int{c.code});
    const FanSpeed speed = FanRpm(c.count, c.code);
    EXPECT_EQ(speed.state, c.state);
    EXPECT_EQ(speed.rpm, c.rpm);
  }
}

// CountFromRpm rounds 1350000 / (rpm * divisor) to the nearest count, and only 1 to 254 fit. At
// code 0, 5305 RPM gives 254.48, which becomes 254, but 5304 RPM gives 254.52, which would be the
// stopped count 255. Likewise 2700001 RPM gives 0.49999, which would be 0, and 1000 RPM gives
// 1350, which is too large.
TEST(TelvmonUnits, FanSpeedsToCountsAndDivisors) {
  struct Case {
    uint32_t rpm;
    uint8_t code;
    bool fits;
    uint8_t count;
  };
  const Case cases[] = {
      {1500, 2, true, 225}, {3000, 1, true, 225}, {1000, 0, false, 0},  // would be 1350
      {5305, 0, true, 254}, {5304, 0, false, 0},  {1350000, 0, true, 1}, {2700001, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rpm << " RPM code " << int{c.code});
    uint8_t count = 0;
    EXPECT_EQ(CountFromRpm(c.rpm, c.code, &count), c.fits);
    if (c.fits) EXPECT_EQ(count, c.count);
  }
  // The code starts at 9 so that a DivisorCode call that wrote nothing could not pass. Each power
  // of two from 1 to 8 must round-trip through DivisorOf; 3 and 16 are refused.
  uint8_t code = 9;
  for (uint32_t divisor : {1u, 2u, 4u, 8u}) {
    ASSERT_TRUE(DivisorCode(divisor, &code));
    EXPECT_EQ(DivisorOf(code), divisor);
  }
  EXPECT_FALSE(DivisorCode(3, &code));
  EXPECT_FALSE(DivisorCode(16, &code));
}

// Status1 bit 0 alarms channel 1 and bit 1 alarms channel 0. Bits 2 and 3 alarm channels 2 and 3,
// bit 4 the temperature, and bits 6 and 7 fans 0 and 1. Status2 bits 0 and 1 alarm channels 4 and
// 5. Bits that no quantity claims, such as status1 bit 5 and status2 bit 7, come back unchanged in
// other1 and other2.
TEST(TelvmonAlarms, EachStatusBitBelongsToItsQuantity) {
  struct Case {
    uint8_t status1, status2;
    int voltage;  // the channel alarmed, or -1
    bool temperature;
    int fan;
    uint8_t other1, other2;
  };
  const Case cases[] = {
      {0x01, 0x00, 1, false, -1, 0, 0},  // register 0x20 is channel 1
      {0x02, 0x00, 0, false, -1, 0, 0},  // register 0x21 is channel 0
      {0x04, 0x00, 2, false, -1, 0, 0},  {0x08, 0x00, 3, false, -1, 0, 0},
      {0x10, 0x00, -1, true, -1, 0, 0},  {0x40, 0x00, -1, false, 0, 0, 0},
      {0x80, 0x00, -1, false, 1, 0, 0},  {0x00, 0x01, 4, false, -1, 0, 0},
      {0x00, 0x02, 5, false, -1, 0, 0},  {0x20, 0x80, -1, false, -1, 0x20, 0x80},
      {0x00, 0x00, -1, false, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.status1} << " " << int{c.status2});
    const Alarms alarms = DecodeAlarms(c.status1, c.status2);
    // Comparing each channel with the case's channel requires that exactly that channel, or none
    // when it is -1, is set.
    for (int ch = 0; ch < kVoltageChannels; ++ch) EXPECT_EQ(alarms.voltage[ch], ch == c.voltage);
    EXPECT_EQ(alarms.temperature, c.temperature);
    for (int fan = 0; fan < kFans; ++fan) EXPECT_EQ(alarms.fan[fan], fan == c.fan);
    EXPECT_EQ(alarms.other1, c.other1);
    EXPECT_EQ(alarms.other2, c.other2);
  }
}

}  // namespace
}  // namespace telvmon
