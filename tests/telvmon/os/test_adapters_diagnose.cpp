// `telvmon adapters` over a sysfs tree and i2c-dev nodes of the tests' own, and what telvmon
// tells a person about a refused adapter choice, a chip that does not identify and a chip that a
// kernel driver holds.
#include <gtest/gtest.h>
#include <linux/i2c.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>

#include "commands/monitor.h"
#include "config/config.h"
#include "linux_host/fake_i2c_kernel.h"
#include "linux_host/fake_sysfs.h"
#include "os/adapters.h"
#include "os/diagnose.h"
#include "platform/host_diagnostics.h"
#include "platform/linux/i2c_syscalls.h"
#include "platform/linux/refusals.h"
#include "telvmon/capture.h"

namespace telvmon {
namespace {

using telv::platform::HostRefusal;
using telv::platform::RefusalKind;
using telv::test::FakeI2cKernel;

// Fixture that routes the I2C system calls to the fake kernel and clears the adapter variable and
// the recorded host refusals before and after each test, so that no case's choice or refusal
// reaches the next test.
class AdaptersTest : public ::testing::Test {
 protected:
  // The variable and the refusals are cleared and the shared fake kernel is reset before its calls
  // are installed, so RunAdapters and RunMonitor see only the nodes this test adds.
  void SetUp() override {
    unsetenv("TELV_I2C_ADAPTER");
    telv::platform::ClearHostRefusals();
    kernel().Reset();
    telv::platform::linux_host::UseI2cSysCalls(&FakeI2cKernel::Calls());
  }
  void TearDown() override {
    // Passing nullptr puts the system's own calls back; the second test also does this for its
    // case on a real file.
    telv::platform::linux_host::UseI2cSysCalls(nullptr);
    telv::platform::ClearHostRefusals();
    unsetenv("TELV_I2C_ADAPTER");
  }
  // The fake kernel is one shared instance, so SetUp's Reset is what keeps one test's nodes out of
  // another.
  static FakeI2cKernel& kernel() { return FakeI2cKernel::Instance(); }
};

TEST_F(AdaptersTest, ListsEveryAdapterAndMarksTheOneInUse) {
  telv::test::FakeSysfs sysfs;
  sysfs.AddAdapter(0, "i915 gmbus dpc");
  sysfs.AddAdapter(1, "SMBus I801 adapter at f040");
  sysfs.AddAdapter(2, "SMBus stub driver");
  // Node 0 gets I2C_FUNC_I2C with byte-data access and is expected as type "i2c". Node 1 is added
  // with nothing more and is expected as "smbus". Node 2 is denied, so it shows "?" and the
  // no-access note.
  kernel().SetNodeFunctionality("/dev/i2c-0", I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA);
  kernel().AddNode("/dev/i2c-1");
  kernel().AddNode("/dev/i2c-2");
  kernel().DenyNode("/dev/i2c-2");
  // The two %c slots take each case's marks for i2c-0 and i2c-1 through snprintf below, so the
  // table must hold no other % sign.
  const std::string table =
      "  ADAPTER  TYPE   NAME                             NODE\n"
      "%c i2c-0    i2c    i915 gmbus dpc                   /dev/i2c-0 read/write\n"
      "%c i2c-1    smbus  SMBus I801 adapter at f040       /dev/i2c-1 read/write\n"
      "  i2c-2    ?      SMBus stub driver                /dev/i2c-2 no access (run as root or "
      "join the node's group)\n";
  struct Case {
    const char* choice;  // null: none
    bool environment;    // the choice is TELV_I2C_ADAPTER's, not --adapter's
    char mark0, mark1;
    const char* last_line;
    const char* error;
    int status;
  };
  // With no choice, i2c-0 is the default and gets the mark. "SMBus I801" matches only i2c-1.
  // "SMBus" matches two adapters, so neither is marked and the status is 1, yet the table is still
  // printed, with an empty last line.
  const Case cases[] = {
      {nullptr, false, '*', ' ',
       "in use (default): /dev/i2c-0; choose another with --adapter or TELV_I2C_ADAPTER\n", "", 0},
      {"SMBus I801", false, ' ', '*', "in use: /dev/i2c-1\n", "", 0},
      // The message blames what gave the choice: the environment's variable, or --adapter.
      {"SMBus", true, ' ', ' ', "",
       "telvmon: TELV_I2C_ADAPTER=SMBus: the adapter name \"SMBus\" matches 2 adapters: i2c-1 "
       "\"SMBus I801 adapter at f040\", i2c-2 \"SMBus stub driver\"; give more of the name or "
       "the number\n",
       1},
      {"SMBus", false, ' ', ' ', "",
       "telvmon: --adapter SMBus: the adapter name \"SMBus\" matches 2 adapters: i2c-1 "
       "\"SMBus I801 adapter at f040\", i2c-2 \"SMBus stub driver\"; give more of the name or "
       "the number\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice != nullptr ? c.choice : "(none)");
    // Nothing here undoes a case's choice or variable before the next case, so the cases depend on
    // the order in which they are listed.
    if (c.choice != nullptr && c.environment)
      setenv("TELV_I2C_ADAPTER", c.choice, 1);
    else if (c.choice != nullptr)
      ChooseAdapter(c.choice);
    Capture out;
    Capture err;
    EXPECT_EQ(RunAdapters(out.file(), err.file()), c.status);
    char expected[1024];
    // The 1024-byte buffer holds the table with both marks filled in. A longer table would be cut
    // short and the comparison would fail.
    std::snprintf(expected, sizeof expected, table.c_str(), c.mark0, c.mark1);
    EXPECT_EQ(out.Text(), std::string(expected) + c.last_line);
    EXPECT_EQ(err.Text(), c.error);
  }
  // Every node that RunAdapters opened, in every case and on failure too, must be closed by now.
  EXPECT_EQ(kernel().OpenDescriptors(), 0);
}

// A run on an adapter choice that names no adapter, or a path that is no adapter node, says so
// in one line, and nothing else about the adapter.
TEST_F(AdaptersTest, AnAdapterErrorIsOneLine) {
  telv::test::FakeSysfs sysfs;
  sysfs.AddAdapter(1, "SMBus I801 adapter at f040");
  sysfs.AddAdapter(2, "SMBus stub driver");
  kernel().AddNode("/dev/i2c-1");
  kernel().AddNode("/dev/i2c-2");
  // mkstemp leaves a unique regular file. The path exists but is no character device, which is
  // what the third case needs.
  char file[] = "/tmp/telvmon-not-a-node-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* choice;
    bool real_calls;  // the system's own open, which looks at what the path is
    const char* line;
  };
  const Case cases[] = {
      {"SMBus", false,
       "telvmon: adapter choice: the adapter name \"SMBus\" matches 2 adapters: i2c-1 \"SMBus "
       "I801 adapter at f040\", i2c-2 \"SMBus stub driver\"; give more of the name or the "
       "number\n"},
      {"nouveau", false, "telvmon: adapter choice: no I2C adapter is named \"nouveau\""},
      {file, true,
       "is not an I2C adapter node (no i2c-dev character device); telv did not open it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    ChooseAdapter(c.choice);
    // The fake kernel knows only the nodes added to it, so the real-file case switches to the
    // system's calls to have the path examined.
    if (c.real_calls) telv::platform::linux_host::UseI2cSysCalls(nullptr);
    Options options;
    // One chip at 0x2C is asked for, so RunMonitor goes as far as choosing the adapter before it
    // fails with status 1.
    options.chips[options.chip_count++] = 0x2C;
    Config config;
    Capture out;
    Capture err;
    EXPECT_EQ(RunMonitor(
                  options, config, [](uint32_t) { return true; }, false, out.file(), err.file()),
              1);
    EXPECT_EQ(out.Text(), "");
    const std::string text = err.Text();
    // The expected text is searched for, not compared whole, because the path case's line is
    // preceded by text this test does not fix.
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Exactly one newline makes the whole error a single line. The second and third expected texts
    // end without one, so this count is also what requires the newline at the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The fake calls are put back after every case, so the next case starts from the fake kernel
    // again.
    telv::platform::linux_host::UseI2cSysCalls(&FakeI2cKernel::Calls());
  }
  ::unlink(file);
}

TEST_F(AdaptersTest, NoAdaptersAtAllSaysWhatToLoad) {
  telv::test::FakeSysfs sysfs;
  Capture out;
  Capture err;
  // Having no adapters is not a failure: the status is 0, and only the advice goes to the error
  // stream.
  EXPECT_EQ(RunAdapters(out.file(), err.file()), 0);
  EXPECT_EQ(err.Text(),
            "telvmon: the kernel reports no I2C adapters; load the SMBus controller's driver (for "
            "example i2c-i801 or i2c-piix4) and i2c-dev\n");
}

TEST_F(AdaptersTest, RefusalsAreExplainedWithWhatToDo) {
  struct Case {
    HostRefusal refusal;
    const char* explanation;
  };
  // Each explanation begins with "telvmon: " and the refusal's last field. A driver-bound or
  // unidentified chip adds that nothing was written, followed by lines saying what to do. A chip
  // that does not answer gets one question in parentheses instead.
  const Case cases[] = {
      {{RefusalKind::kDriverBound, 0, 0x2D, "adm9240", "0x2d is held by the kernel driver adm9240"},
       "telvmon: 0x2d is held by the kernel driver adm9240; telv wrote nothing to it.\n"
       "  The kernel monitors this chip already: `sensors` shows its readings.\n"
       "  For telv to own it instead, unbind the driver (as root):\n"
       "    echo 0-002d > /sys/bus/i2c/drivers/adm9240/unbind\n"
       "  and keep it from binding at boot with 'blacklist adm9240' in "
       "/etc/modprobe.d/telv.conf.\n"},
      {{RefusalKind::kNotIdentified, 3, 0x2F, "",
        "0x2f does not identify as an LM81: register 0x3E reads 0x5a"},
       "telvmon: 0x2f does not identify as an LM81: register 0x3E reads 0x5a; telv wrote nothing "
       "to it.\n"
       "  A chip of this family holds its maker in 0x3E (0x01 LM81, 0x23 ADM9240, 0xDA DS1780) "
       "and its own address in 0x48.\n"
       "  Is this the right adapter? `telvmon adapters` lists them; --adapter chooses.\n"
       "  TELV_I2C_FORCE=1 skips the check: dangerous, the set-up writes then go to whatever "
       "answers at the address.\n"},
      {{RefusalKind::kNoAnswer, 0, 0x2E, "", "0x2e does not answer on the bus"},
       "telvmon: 0x2e does not answer on the bus (is a chip at this address on this adapter?)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.text);
    // Clearing first means only this case's refusal is recorded when the explanation is written.
    telv::platform::ClearHostRefusals();
    telv::platform::linux_host::RecordRefusal(c.refusal);
    Capture err;
    const uint8_t chips[] = {0x2C, 0x2D, 0x2E, 0x2F};
    // All four addresses are asked about, so the refused chip of each case is among them.
    ExplainChipRefusals(chips, 4, err.file());
    EXPECT_EQ(err.Text(), c.explanation);
    Capture none;
    const uint8_t other[] = {0x2C};
    // 0x2C, which no case refuses, must produce no output.
    ExplainChipRefusals(other, 1, none.file());
    EXPECT_EQ(none.Text(), "") << "only the chips asked about";
    // A chip refusal is not an adapter refusal, so this must return false.
    EXPECT_FALSE(ExplainAdapterRefusal(none.file()));
  }
  // The last chip refusal of the loop is still recorded. Adding an adapter-not-found refusal
  // beside it makes ExplainAdapterRefusal return true and print only the adapter line.
  telv::platform::linux_host::RecordRefusal(
      {RefusalKind::kAdapterNotFound, -1, 0, "", "no I2C adapter is named \"x\""});
  Capture err;
  EXPECT_TRUE(ExplainAdapterRefusal(err.file()));
  EXPECT_EQ(err.Text(), "telvmon: adapter choice: no I2C adapter is named \"x\"\n");
}

}  // namespace
}  // namespace telvmon
