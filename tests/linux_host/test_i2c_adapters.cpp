// The adapter behind "\\.\SMB0": chosen by number, path or name through TELV_I2C_ADAPTER, the
// refusal of a name that matches nothing or several adapters, and the list of adapters.
#include <linux/i2c.h>
#include <stdlib.h>

#include "fake_sysfs.h"
#include "i2c_fixture.h"
#include "platform/host_diagnostics.h"
#include "platform/linux/adapter_choice.h"
#include "telv.h"

namespace telv::test {
namespace {

using platform::AdapterInfo;
using platform::HostRefusals;
using platform::RefusalKind;
using platform::linux_host::AdapterChoice;
using platform::linux_host::ChooseAdapter;

class AdapterChoiceTest : public I2cHostTest {
 protected:
  // Five adapters with a gap in the numbers and names sharing starts: "i915 gmbus dp" begins two
  // names and "SMBus" three, while "SMBus stub driver" is both a whole name and the start of
  // another.
  void SetUp() override {
    I2cHostTest::SetUp();
    sysfs_.AddAdapter(0, "i915 gmbus dpc");
    sysfs_.AddAdapter(1, "i915 gmbus dpb");
    sysfs_.AddAdapter(3, "SMBus I801 adapter at f040");
    sysfs_.AddAdapter(7, "SMBus stub driver");
    sysfs_.AddAdapter(12, "SMBus stub driver 2");
  }
  FakeSysfs sysfs_;
};

TEST_F(AdapterChoiceTest, ValueNamesOneAdapter) {
  using Outcome = AdapterChoice::Outcome;
  struct Case {
    const char* value;  // null: unset
    Outcome outcome;
    const char* path;
    int32_t number;
  };
  // An unset or empty value falls back to adapter 0, a number or /dev path is taken as given
  // (number -1 when the path has no i2c-N form), and anything else is matched against the start of
  // the adapter names.
  const Case cases[] = {
      {nullptr, Outcome::kChosen, "/dev/i2c-0", 0},
      {"", Outcome::kChosen, "/dev/i2c-0", 0},
      {"3", Outcome::kChosen, "/dev/i2c-3", 3},
      {"12", Outcome::kChosen, "/dev/i2c-12", 12},
      {"/dev/i2c-7", Outcome::kChosen, "/dev/i2c-7", 7},
      {"/dev/custom-smbus", Outcome::kChosen, "/dev/custom-smbus", -1},
      {"SMBus I801", Outcome::kChosen, "/dev/i2c-3", 3},                  // start of one name
      {"SMBus I801 adapter at f040", Outcome::kChosen, "/dev/i2c-3", 3},  // the whole name
      {"SMBus stub driver", Outcome::kChosen, "/dev/i2c-7", 7},  // whole name beats a longer one
      {"SMBus stub driver 2", Outcome::kChosen, "/dev/i2c-12", 12},
      {"SMBus", Outcome::kAmbiguous, "", -1},
      {"i915 gmbus dp", Outcome::kAmbiguous, "", -1},
      {"smbus i801", Outcome::kNotFound, "", -1},  // names are matched as the kernel spells them
      {"I801", Outcome::kNotFound, "", -1},        // the start of the name, not any part
      {"nouveau", Outcome::kNotFound, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const AdapterChoice choice = ChooseAdapter(c.value);
    EXPECT_EQ(choice.outcome, c.outcome);
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(choice.number, c.number);
    // A refusal reason is set exactly when no adapter is chosen.
    EXPECT_EQ(choice.why.empty(), c.outcome == Outcome::kChosen);
  }
  EXPECT_EQ(ChooseAdapter("SMBus").why,
            "the adapter name \"SMBus\" matches 3 adapters: i2c-3 \"SMBus I801 adapter at f040\", "
            "i2c-7 \"SMBus stub driver\", i2c-12 \"SMBus stub driver 2\"; give more of the name "
            "or the number");
  EXPECT_EQ(ChooseAdapter("nouveau").why,
            "no I2C adapter is named \"nouveau\" (5 adapters known; `telvmon adapters` lists "
            "them)");
}

TEST_F(AdapterChoiceTest, TelvInitOpensTheChosenAdapterOrFailsWithNotFound) {
  // Only /dev/i2c-3 exists in the kernel model, so choosing adapter 3 by name, number or path
  // opens, and every other choice fails.
  kernel().RemoveNode("/dev/i2c-0");
  kernel().AddNode("/dev/i2c-3");
  struct Case {
    const char* value;
    uint32_t result;
    bool refusal;  // the adapter choice's refusal stands afterwards
  };
  // Result 2 comes both from a refused choice and from a failed open; "7" is chosen without
  // checking the node, so its open fails with ENOENT and no adapter refusal is recorded.
  const Case cases[] = {
      {"SMBus I801", TELV_OK, false},
      {"nouveau", 2, true},
      {"3", TELV_OK, false},
      {"SMBus", 2, true},
      {"/dev/i2c-3", TELV_OK, false},
      {"7", 2, false},  // a number is taken as it is; the node does not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TELV_I2C_ADAPTER", c.value, 1);
    kernel().ClearLog();
    EXPECT_EQ(TelvInit(0x2C), c.result);
    if (c.result == TELV_OK) {
      EXPECT_FALSE(kernel().Log().empty());
      EXPECT_EQ(TelvDeInit(0x2C), 1u);
    } else {
      // A failed TelvInit must reach no ioctl, so the log cleared above stays empty.
      EXPECT_TRUE(kernel().Log().empty());
    }
    bool adapter_refused = false;
    // Only the last refusal at address 0 decides, so the false cases after "nouveau" and "SMBus"
    // check that a later successful choice leaves no adapter refusal standing.
    for (const platform::HostRefusal& refusal : HostRefusals())
      if (refusal.address == 0)
        adapter_refused = refusal.kind == RefusalKind::kAdapterNotFound ||
                          refusal.kind == RefusalKind::kAdapterAmbiguous;
    EXPECT_EQ(adapter_refused, c.refusal);
  }
}

TEST_F(AdapterChoiceTest, ListsEveryAdapterWithItsTypeAndNode) {
  kernel().AddNode("/dev/i2c-3");
  kernel().AddNode("/dev/i2c-1");
  kernel().AddNode("/dev/i2c-12");
  // These expectations tie the type to what I2C_FUNCS reports: the I2C bit gives kI2c, byte-data
  // SMBus alone (node 3 keeps the model's default) gives kSmbus, and quick-only node 12 gives
  // kUnknown.
  kernel().SetNodeFunctionality("/dev/i2c-0", I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA);
  kernel().SetNodeFunctionality("/dev/i2c-12", I2C_FUNC_SMBUS_QUICK);
  // Node 1 exists but its open fails with EACCES, so it is listed as present, not accessible and
  // of unknown type; node 7 has no node at all.
  kernel().DenyNode("/dev/i2c-1");
  const std::vector<AdapterInfo> list = platform::ListAdapters();
  struct Expected {
    uint32_t number;
    const char* name;
    AdapterInfo::Type type;
    bool exists;
    bool accessible;
  };
  const Expected expected[] = {
      {0, "i915 gmbus dpc", AdapterInfo::Type::kI2c, true, true},
      {1, "i915 gmbus dpb", AdapterInfo::Type::kUnknown, true, false},
      {3, "SMBus I801 adapter at f040", AdapterInfo::Type::kSmbus, true, true},
      {7, "SMBus stub driver", AdapterInfo::Type::kUnknown, false, false},
      {12, "SMBus stub driver 2", AdapterInfo::Type::kUnknown, true, true},
  };
  // The list comes in adapter number order, one entry per sysfs adapter, whether or not its node
  // exists.
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].number);
    EXPECT_EQ(list[i].number, expected[i].number);
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].node, "/dev/i2c-" + std::to_string(expected[i].number));
    EXPECT_EQ(list[i].type, expected[i].type);
    EXPECT_EQ(list[i].node_exists, expected[i].exists);
    EXPECT_EQ(list[i].node_accessible, expected[i].accessible);
  }
  EXPECT_EQ(kernel().OpenDescriptors(), 0) << "every node opened for the list is closed again";
}

}  // namespace
}  // namespace telv::test
