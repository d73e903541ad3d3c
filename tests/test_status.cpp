// Chip status: registers 0x41 and 0x42, masked, read at most once per 401 ms window per chip.
//
// Chip 0x2C is initialised at the start of each test, so the device is open; the sampler's next
// pass comes 1000 ms later, and every test here stays inside that time, so each transfer seen is
// one of TelvStatusGet.
#include "chip/chip_state.h"
#include "fixture.h"

namespace telv::test {
namespace {

std::vector<Xfer> StatusReads(uint8_t addr) { return {{'R', addr, 0x41, 0}, {'R', addr, 0x42, 0}}; }

class StatusTest : public TelvTest {
 protected:
  void SetUp() override {
    TelvTest::SetUp();
    Start();
  }
  void Start() {
    ASSERT_EQ(TelvInit(0x2C), TELV_OK);
    host->ClearLog();
  }
  void SetStatus(uint8_t addr, uint8_t reg41, uint8_t reg42) {
    host->SetReg(addr, 0x41, reg41);
    host->SetReg(addr, 0x42, reg42);
  }
  // Calls TelvStatusGet with both bytes starting at kUntouched; returns the transfers it made.
  std::vector<Xfer> Poll(uint32_t addr, uint32_t expected_result, uint8_t expected1,
                         uint8_t expected2) {
    host->ClearLog();
    uint8_t s1 = kUntouched, s2 = kUntouched;
    EXPECT_EQ(TelvStatusGet(addr, &s1, &s2), expected_result);
    EXPECT_EQ(+s1, +expected1) << "first status byte";
    EXPECT_EQ(+s2, +expected2) << "second status byte";
    return Transfers();
  }
};

TEST_F(StatusTest, MasksOfTheFirstReadOfEachChip) {
  struct Row {
    uint8_t addr;
    uint8_t reg41, reg42;
    uint8_t status1, status2;
  };
  for (const Row& row : {Row{0x2C, 0xFF, 0xFF, 0xDF, 0x83}, Row{0x2D, 0x20, 0x7C, 0x00, 0x00},
                         Row{0x2E, 0x5A, 0x81, 0x5A, 0x81}, Row{0x2F, 0xA4, 0x02, 0x84, 0x02}}) {
    SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << +row.addr);
    SetStatus(row.addr, row.reg41, row.reg42);
    EXPECT_EQ(Poll(row.addr, TELV_OK, row.status1, row.status2), StatusReads(row.addr));
  }
}

TEST_F(StatusTest, ArgumentsRefusedWithoutTrafficOrCacheChange) {
  SetStatus(0x2C, 0x11, 0x01);
  EXPECT_EQ(Poll(0x2B, 87, kUntouched, kUntouched), std::vector<Xfer>{});
  EXPECT_EQ(Poll(0x30, 87, kUntouched, kUntouched), std::vector<Xfer>{});
  EXPECT_EQ(Poll(0x130, 87, kUntouched, kUntouched), std::vector<Xfer>{});
  host->ClearLog();
  uint8_t s = kUntouched;
  EXPECT_EQ(TelvStatusGet(0x2C, nullptr, &s), 87u);
  EXPECT_EQ(TelvStatusGet(0x2C, &s, nullptr), 87u);
  EXPECT_EQ(s, kUntouched);
  EXPECT_TRUE(Transfers().empty());
  // The first valid call still finds the cache unfilled; 0x12C names chip 0x2C.
  EXPECT_EQ(Poll(0x12C, TELV_OK, 0x11, 0x01), StatusReads(0x2C));
}

TEST_F(StatusTest, WindowOf401Milliseconds) {
  SetStatus(0x2C, 0x01, 0x01);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
  SetStatus(0x2C, 0x02, 0x02);
  Advance(200);
  EXPECT_EQ(Poll(0x12C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{});
  Advance(201);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{}) << "T + 401";
  Advance(1);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), StatusReads(0x2C)) << "T + 402";
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), std::vector<Xfer>{}) << "a new window opened";
}

// Null pointers are refused before the window is looked at: such a call neither opens a window
// nor takes the place of the refresh that the next valid call makes.
TEST_F(StatusTest, NullPointerDoesNotMoveTheWindow) {
  SetStatus(0x2C, 0x01, 0x01);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
  SetStatus(0x2C, 0x02, 0x02);
  Advance(402);
  uint8_t s = kUntouched;
  EXPECT_EQ(TelvStatusGet(0x2C, &s, nullptr), 87u);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), StatusReads(0x2C));
}

// Each chip has its own pair and its own window.
TEST_F(StatusTest, EachChipHasItsOwnCacheAndWindow) {
  SetStatus(0x2C, 0x01, 0x01);
  SetStatus(0x2D, 0x02, 0x02);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));  // T
  Advance(100);
  EXPECT_EQ(Poll(0x2D, TELV_OK, 0x02, 0x02), StatusReads(0x2D)) << "not 0x2C's pair";
  SetStatus(0x2C, 0x03, 0x03);
  SetStatus(0x2D, 0x04, 0x80);
  Advance(100);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{}) << "0x2C's window holds";
  EXPECT_EQ(Poll(0x2D, TELV_OK, 0x02, 0x02), std::vector<Xfer>{});
  Advance(202);  // T + 402
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x03, 0x03), StatusReads(0x2C));
  EXPECT_EQ(Poll(0x2D, TELV_OK, 0x02, 0x02), std::vector<Xfer>{}) << "0x2D's window runs on";
  Advance(100);  // T + 502: 0x2D's window opened at T + 100
  EXPECT_EQ(Poll(0x2D, TELV_OK, 0x04, 0x80), StatusReads(0x2D));
}

TEST_F(StatusTest, FailedFirstRefreshIsRetriedByTheNextCall) {
  SetStatus(0x2C, 0x01, 0x01);
  host->FailNth(0x2C, 0x41, sim::Dir::kRead, 1);
  EXPECT_EQ(Poll(0x2C, 1117, kUntouched, kUntouched), (std::vector<Xfer>{{'R', 0x2C, 0x41, 0}}))
      << "0x42 is not read after 0x41 failed";
  Advance(10);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
}

// A failed first refresh at T opened the window: the pair read at T + 100 lasts until T + 401.
TEST_F(StatusTest, FailedFirstRefreshOpensTheWindow) {
  SetStatus(0x2C, 0x01, 0x01);
  host->FailNth(0x2C, 0x42, sim::Dir::kRead, 1);
  EXPECT_EQ(Poll(0x2C, 1117, kUntouched, kUntouched), StatusReads(0x2C));
  Advance(100);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
  SetStatus(0x2C, 0x02, 0x02);
  Advance(301);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{}) << "T + 401";
  Advance(1);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), StatusReads(0x2C)) << "T + 402";
}

// Once filled, a failed refresh opens a window in which the last good pair is served.
TEST_F(StatusTest, FailedLaterRefreshServesTheLastGoodPair) {
  SetStatus(0x2C, 0x01, 0x01);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
  SetStatus(0x2C, 0x02, 0x02);
  Advance(402);
  host->FailNth(0x2C, 0x42, sim::Dir::kRead, 1);
  EXPECT_EQ(Poll(0x2C, 1117, kUntouched, kUntouched), StatusReads(0x2C));
  Advance(100);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{})
      << "the pair changes only after both reads succeed";
  Advance(302);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), StatusReads(0x2C));
}

// The cache outlives the release of every chip; a refresh then fails on the closed device.
TEST_F(StatusTest, CacheOutlivesReleaseWhileRefreshesFail) {
  SetStatus(0x2C, 0x01, 0x01);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
  ASSERT_NE(TelvDeInit(0x2C), 0u);
  Advance(100);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{});
  EXPECT_EQ(Poll(0x2D, 1117, kUntouched, kUntouched), std::vector<Xfer>{}) << "0x2D unfilled";
  Advance(302);
  EXPECT_EQ(Poll(0x2C, 1117, kUntouched, kUntouched), std::vector<Xfer>{});
  // That failed refresh opened a window; initialising again does not touch the cache.
  Start();
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), std::vector<Xfer>{});
}

// A window opened 100 ms before the tick count wraps to 0 lasts 401 ms across the wrap.
class StatusWrapTest : public StatusTest {
 protected:
  void SetUp() override {
    TelvTest::SetUp();
    platform::UseVirtualClock(0xFFFFFDA8);  // 2^32 - 600
    Start();
  }
};

TEST_F(StatusWrapTest, WindowAcrossTheWrapOfTheTickCount) {
  SetStatus(0x2C, 0x01, 0x01);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x01, 0x01), StatusReads(0x2C));
  SetStatus(0x2C, 0x02, 0x02);
  Advance(500);
  ASSERT_EQ(GetTickCount(), 0xFFFFFF9Cu);  // 2^32 - 100
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), StatusReads(0x2C)) << "refresh R";
  SetStatus(0x2C, 0x03, 0x03);
  Advance(50);
  ASSERT_EQ(GetTickCount(), 0xFFFFFFCEu);  // 2^32 - 50: the deadline (301) is already past 0
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), std::vector<Xfer>{}) << "R + 50, before the wrap";
  Advance(250);
  ASSERT_EQ(GetTickCount(), 200u);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), std::vector<Xfer>{}) << "R + 300";
  Advance(101);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x02, 0x02), std::vector<Xfer>{}) << "R + 401";
  Advance(1);
  EXPECT_EQ(Poll(0x2C, TELV_OK, 0x03, 0x03), StatusReads(0x2C)) << "R + 402";
}

}  // namespace
}  // namespace telv::test
