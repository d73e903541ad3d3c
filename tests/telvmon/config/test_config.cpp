// The configuration file: parse errors name their line, values are checked as `set` checks them,
// the file is applied right after TelvInit in every run, and `set` saves by editing one line of
// a new file renamed over the old one.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chip/chip_state.h"
#include "chips/chip_session.h"
#include "chips/sensors.h"
#include "commands/monitor.h"
#include "commands/set_command.h"
#include "config/config.h"
#include "fixture.h"
#include "platform/win32.h"
#include "telvmon/capture.h"

namespace telvmon {
namespace {

using telv::test::Xfer;

// Each case parses its text and must fail. `rfind(prefix, 0) == 0` only checks that the message
// begins with "t.toml:" and the case's text, so a case may give just the start of a longer
// message.
TEST(TelvmonConfig, ErrorsNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* error;  // the whole message after "t.toml:"
  };
  const Case cases[] = {
      {"chips = [0x2c]\n[chip.0x2c]\nin4_max = = 13\n", "3: Error while parsing"},
      {"\n\n[chip.0x2c]\nin9_max = 1.0\n", "4: unknown setting 'in9_max'"},
      {"[chip.0x2c]\nin4_max = 16.0\n", "2: in4_max: '16.0' is not a voltage from 0 to 15.94 V"},
      {"[chip.0x2c]\nin4_max = \"13\"\n", "2: in4_max: not a number"},
      {"[chip.0x2c]\ntemp1_reg38 = -56\n", "2: temp1_reg38: '-56' is not a temperature"},
      {"[chip.0x2c]\ntemp1_max = 128\n", "2: temp1_max: '128' is not a temperature"},
      {"[chip.0x2c]\ntemp1_reg3a = 8\n", "2: temp1_reg3a: '8' is not a value from 0 to 7"},
      {"[chip.0x2c]\nfan1_div = 3\n", "2: fan1_div: '3' is not a divisor 1, 2, 4 or 8"},
      // The kernel's names only: fans are fan1 and fan2, the temperature limits by name.
      {"[chip.0x2c]\nfan0_div = 2\n", "2: unknown setting 'fan0_div'"},
      {"[chip.0x2c]\nfan3_min = 2000\n", "2: unknown setting 'fan3_min'"},
      {"[chip.0x2c]\ntemp_limit1 = 50\n", "2: unknown setting 'temp_limit1'"},
      // One rule for numbers, as the file spells them (TOML itself takes all of these).
      {"[chip.0x2c]\nin4_max = 1e1\n", "2: in4_max: '1e1' is not a number"},
      {"[chip.0x2c]\nin4_max = 1_2\n", "2: in4_max: '1_2' is not a number"},
      {"[chip.0x2c]\nin4_max = +12\n", "2: in4_max: '+12' is not a number"},
      {"[chip.0x2c]\nfan1_div = 0o10\n", "2: fan1_div: '0o10' is not a divisor"},
      {"[chip.0x2c]\ndac = 0b11\n", "2: dac: '0b11' is not a value"},
      {"adapter = \"070\"\n", "1: adapter: '070' is not an adapter number 0 to 255"},
      {"adapter = -1\n", "1: adapter: '-1' is not an adapter number 0 to 255"},
      {"adapter = 1.5\n", "1: adapter: not a number or a string"},
      {"listen = \"127.0.0.1:09781\"\n", "1: listen: '127.0.0.1:09781' is not ADDRESS:PORT"},
      // A pair that `set` refuses: a voltage min at or above its max, at the later line.
      {"[chip.0x2c]\nin4_min = 14\nin4_max = 13\n", "3: in4_min = 14 is not below in4_max = 13"},
      {"[chip.0x2d]\nin0_max = 2\n# the min\nin0_min = 2\n", "4: in0_min = 2 is not below"},
      // ignore: a list of the inputs' names.
      {"[chip.0x2c]\nignore = [\"fan3\"]\n",
       "2: ignore: not an input (in0 to in5, fan1, fan2, temp1)"},
      {"[chip.0x2c]\nignore = [\"in1\", 2]\n", "2: ignore: not an input"},
      {"[chip.0x2c]\nignore = \"fan2\"\n", "2: ignore: not a list of inputs"},
      // A label names one input with a short line of text.
      {"[chip.0x2c]\nin6_label = \"x\"\n", "2: in6_label: not an input's label"},
      {"[chip.0x2c]\nfan1_label = 1\n", "2: fan1_label: not a name of 1 to 32 bytes"},
      {"[chip.0x2c]\ntemp1_label = \"\"\n", "2: temp1_label: not a name of 1 to 32 bytes"},
      {"[chip.0x2c]\nin0_label = \"a\\nb\"\n", "2: in0_label: not a name"},
      {"[chip.0x2c]\nin0_label = \"123456789012345678901234567890123\"\n", "2: in0_label: not a name"},
      {"[chip.0x2c]\ndac = 256\n", "2: dac: '256' is not a value from 0 to 255"},
      {"[chip.0x2c]\nfan2_div = 2\nfan2_min = 1000\n",
       "3: fan2_min: 1000 RPM cannot be counted at divisor 2 (2657 to 675000 RPM)"},
      {"[chip.0x30]\ndac = 1\n", "1: chip.0x30: expected a table for a chip address"},
      {"chips = [0x2c, 0x31]\n", "1: chips: not a chip address 0x2c to 0x2f"},
      {"# comment\nspeed = 1\n", "2: unknown key 'speed'"},
      // One chip named twice, in any spelling, names both places.
      {"[chip.0x2c]\ndac = 1\n[chip.44]\ndac = 2\n",
       "3: chip.44: chip 0x2c is already configured as chip.0x2c at line 1; name each chip once"},
      {"[chip.0x2C]\n[chip.0x2c]\n",
       "2: chip.0x2c: chip 0x2c is already configured as chip.0x2C at line 1"},
      {"chips = [0x2d,\n  45]\n",
       "2: chips: chip 0x2d is named twice (line 1 column 10 and line 2 column 3)"},
  };
  // A fresh Config for each case, so nothing one case parsed can leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, "t.toml", &config, &error));
    EXPECT_EQ(error.rfind(std::string("t.toml:") + c.error, 0), 0u) << error;
  }
}

// Per-chip settings land in config.chip at the address minus 0x2C: [chip.0x2d] fills chip[1] and
// [chip.0x2f] fills chip[3]. config.chips keeps the listed order, and 0x2C is accepted in either
// case of hex digit.
TEST(TelvmonConfig, ValuesBecomeTheWritesOfSetInTheOrderTheyApply) {
  Config config;
  std::string error;
  ASSERT_TRUE(
      ParseConfig("adapter = \"SMBus I801\"\nchips = [0x2d, 0x2C]\n"
                  "listen = \"0.0.0.0:9781\"\n"
                  "[chip.0x2d]\ndac = 0x10\nfan1_min = 1500\nin4_max = 13\n"
                  "fan1_div = 4\ntemp1_max = -10\n[chip.0x2e]\n"
                  "[chip.0x2f]\nin0_min = 2.25\nignore = [\"fan2\", \"in5\", \"temp1\"]\n",
                  "t.toml", &config, &error))
      << error;
  EXPECT_EQ(config.adapter, "SMBus I801");
  EXPECT_EQ(config.listen, "0.0.0.0:9781");
  EXPECT_EQ(config.chips, (std::vector<uint8_t>{0x2D, 0x2C}));
  using What = SetRequest::What;
  const ChipSettings& chip = config.chip[1];
  // The five settings are stored in apply order, not file order: dac is first in the file but last
  // here.
  ASSERT_EQ(chip.size(), 5u);
  // Voltage and temperature limits, then the divisor before the minimum counted at it.
  const What order[] = {What::kVoltMax, What::kTempLimit, What::kFanDivisor, What::kFanMin,
                        What::kDac};
  for (size_t i = 0; i < chip.size(); ++i) EXPECT_EQ(chip[i].what, order[i]) << i;
  // The same scale as the error limit: 13 V is 13 / 12 * 192 = 208 on the 12 V input.
  EXPECT_EQ(chip[0].raw, 208);  // 13 / 12 * 192
  // -10 °C is stored as its two's-complement byte, 256 - 10 = 246 = 0xF6.
  EXPECT_EQ(chip[1].raw, 0xF6);
  EXPECT_EQ(chip[1].index, 1) << "temp1_max is the limit at 0x39, selector 1";
  EXPECT_EQ(chip[2].index, 0) << "fan1 is the library's fan 0";
  EXPECT_EQ(chip[4].raw, 0x10);
  EXPECT_TRUE(config.chip[0].empty());
  EXPECT_TRUE(config.chip[2].empty());
  // in0 is +2.5V, register 0x20: the library's channel 1.
  ASSERT_EQ(config.chip[3].size(), 1u);
  EXPECT_EQ(config.chip[3][0].index, 1);
  // 2.25 / 2.5 * 192 = 172.8, rounded to 173.
  EXPECT_EQ(config.chip[3][0].raw, 173);  // 2.25 / 2.5 * 192
  // Each ignored name sets its own bit: fan2 is FanBit(1), in5 is VoltageBit(5), temp1 all of
  // kTempMask. A chip with no ignore list keeps 0.
  EXPECT_EQ(config.ignore[3], FanBit(1) | VoltageBit(5) | kTempMask);
  EXPECT_EQ(config.ignore[1], 0);

  // Labels, by input: in0..in5, fan1, fan2, temp1.
  ASSERT_TRUE(ParseConfig("[chip.0x2e]\nin1_label = \"CPU core\"\nfan2_label = \"Rear\"\n"
                          "temp1_label = \"Board\"\ndac = 1\n",
                          "t.toml", &config, &error))
      << error;
  // Labels are indexed like the ignore bits: voltages 0 to 5, fans from kFanBit, the temperature
  // at kTempBit.
  InputLabels labels;
  labels[1] = "CPU core";
  labels[kFanBit + 1] = "Rear";
  labels[kTempBit] = "Board";
  EXPECT_EQ(config.labels[2], labels);
  // The same Config object is parsed into again here. The 0x2e table then holds only its dac
  // write.
  EXPECT_EQ(config.chip[2].size(), 1u) << "a label is no setting to write";

  // An adapter number, in either spelling, is the number the library takes.
  for (const char* text : {"adapter = 3\n", "adapter = 0x3\n", "adapter = \"3\"\n"}) {
    Config numbered;
    ASSERT_TRUE(ParseConfig(text, "t.toml", &numbered, &error)) << error;
    EXPECT_EQ(numbered.adapter, "3") << text;
  }
}

// Each test gets its own folder under the temporary directory, named by process id and test name.
// It is removed before and after the test, so files left by an earlier run cannot change a result.
class TelvmonConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("telvmon-config-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "telvmon.toml").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Opening with the default mode truncates, so each Write replaces the whole file.
  void Write(const std::string& text) { std::ofstream(path) << text; }
  std::string Read() {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Builds a request from the words `set` takes on its command line. A refused word list is
  // flagged as a failure, but the half-filled request is still returned.
  static SetRequest Request(std::vector<std::string> words) {
    SetRequest request;
    std::string error;
    EXPECT_TRUE(ParseSetWords(words.data(), static_cast<int>(words.size()), &request, &error));
    return request;
  }
  // The names in a folder, sorted.
  static std::vector<std::string> Files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path dir;
  std::string path;
  // One stat buffer, shared by the tests that check mode and owner.
  struct stat info {};
};

// An existing key is rewritten in place with its trailing comment kept. A key its table lacks goes
// after the table's last setting, or right after the header if it has none, as in 0x2d before "#
// nothing yet". A table the file lacks is appended at the end after a blank line. Request fan 1 is
// written as fan1_div, the file's own numbering.
TEST_F(TelvmonConfigFileTest, SaveChangesOneLineAndKeepsCommentsAndLayout) {
  Write(
      "# site settings\nchips = [0x2c, 0x2d]   # two boards\n\n"
      "[chip.0x2c]\nin4_max = 13.2   # +12V rail\ndac = 1\n\n"
      "[chip.0x2d]\n# nothing yet\n");
  std::string error;
  ASSERT_TRUE(SaveSetting(path, {0x2C}, Request({"in-max", "4", "13.5"}), &error)) << error;
  ASSERT_TRUE(SaveSetting(path, {0x2C, 0x2D}, Request({"fan-div", "1", "8"}), &error)) << error;
  ASSERT_TRUE(SaveSetting(path, {0x2E}, Request({"temp-reg38", "-20"}), &error)) << error;
  EXPECT_EQ(Read(),
            "# site settings\nchips = [0x2c, 0x2d]   # two boards\n\n"
            "[chip.0x2c]\nin4_max = 13.5   # +12V rail\ndac = 1\nfan1_div = 8\n\n"
            "[chip.0x2d]\nfan1_div = 8\n# nothing yet\n"
            "\n[chip.0x2e]\ntemp1_reg38 = -20\n");
  Config config;
  // must_exist is true, so the edited file has to load again. Its 0x2e table holds the one new
  // setting.
  ASSERT_TRUE(LoadConfig(path, true, &config, &error)) << error;
  EXPECT_EQ(config.chip[2].size(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename(), "telvmon.toml") << "no temporary file is left behind";
}

// The mode is set to 0640 so a kept mode can be told apart from the 0644 a newly created file
// gets.
TEST_F(TelvmonConfigFileTest, SaveReplacesTheFileInOneStepKeepingItsMode) {
  Write("[chip.0x2c]\ndac = 1\n");
  ::chmod(path.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // A reader that opened the file before the save goes on reading the whole old file.
  std::ifstream reader(path);
  std::string error;
  ASSERT_TRUE(SaveSetting(path, {0x2C}, Request({"dac", "200"}), &error)) << error;
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  std::stringstream old_text;
  old_text << reader.rdbuf();
  EXPECT_EQ(old_text.str(), "[chip.0x2c]\ndac = 1\n");
  EXPECT_EQ(Read(), "[chip.0x2c]\ndac = 200\n");
}

TEST_F(TelvmonConfigFileTest, ABrokenFileIsNeverOverwritten) {
  const char* broken[] = {
      "[chip.0x2c]\ndac = 1\nin4_max = [\n",     // does not parse
      "[chip.0x2c]\ndac = 1\nin4_max = 99.0\n",  // parses, holds a value out of range
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    Write(text);
    std::string error;
    EXPECT_FALSE(SaveSetting(path, {0x2C}, Request({"dac", "2"}), &error));
    EXPECT_EQ(error.rfind(path + ":3: ", 0), 0u) << error;
    EXPECT_NE(error.find("the file is left as it is"), std::string::npos) << error;
    EXPECT_EQ(Read(), text);
  }
}

// With no file present, the save creates it. The new file holds just the one table and line, and
// gets mode 0644.
TEST_F(TelvmonConfigFileTest, SaveCreatesTheFileButNoFolder) {
  std::string error;
  ASSERT_TRUE(SaveSetting(path, {0x2F}, Request({"in-min", "3", "4.5"}), &error)) << error;
  Config config;
  ASSERT_TRUE(LoadConfig(path, true, &config, &error)) << error;
  ASSERT_EQ(config.chip[3].size(), 1u);
  EXPECT_DOUBLE_EQ(config.chip[3][0].value, 4.5);
  EXPECT_NE(Read().find("[chip.0x2f]\nin3_min = 4.5\n"), std::string::npos);
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  const std::filesystem::path nested = dir / "etc" / "telv" / "telvmon.toml";
  // A missing parent folder is reported by its path and is never created.
  EXPECT_FALSE(SaveSetting(nested.string(), {0x2F}, Request({"dac", "1"}), &error));
  EXPECT_NE(error.find("the folder " + (dir / "etc" / "telv").string() + " does not exist"),
            std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "etc"));
}

// The save must follow the link and replace the target within its own folder. The link at `path`
// stays a link, and the target keeps mode 0640 and, when run as root, the owner and group set
// here.
TEST_F(TelvmonConfigFileTest, SaveWritesThroughASymlinkKeepingOwnerGroupAndMode) {
  std::filesystem::create_directories(dir / "real");
  const std::string real = (dir / "real" / "telvmon.toml").string();
  std::ofstream(real) << "[chip.0x2c]\ndac = 1\n";
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // Another owner and group, as a unit running as its own user would have them (root only).
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  std::filesystem::create_symlink(real, path);
  std::string error;
  ASSERT_TRUE(SaveSetting(path, {0x2C}, Request({"dac", "9"}), &error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(path)) << "the link stays a link";
  EXPECT_EQ(Read(), "[chip.0x2c]\ndac = 9\n");
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }
  // Neither folder keeps a temporary file after a successful save through the link.
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"real", "telvmon.toml"}));
  EXPECT_EQ(Files(dir / "real"), std::vector<std::string>{"telvmon.toml"});
}

// Temporary files sit beside the target as ".telvmon.toml.tmp-" plus a suffix. A save deletes old
// ones but spares recent ones, which may belong to a concurrent save.
TEST_F(TelvmonConfigFileTest, SaveRemovesItsTemporaryFileOnFailureAndStaleOnesLater) {
  Write("[chip.0x2c]\ndac = 1\n");
  // One left by a run killed an hour ago, and one of a save that may still be running.
  const std::filesystem::path stale = dir / ".telvmon.toml.tmp-AbC123";
  const std::filesystem::path recent = dir / ".telvmon.toml.tmp-XyZ789";
  std::ofstream(stale) << "half";
  std::ofstream(recent) << "half";
  // An hour old makes this one stale. The recent one keeps its fresh write time.
  std::filesystem::last_write_time(
      stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  // A write that fails half way: the file size limit stops it.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // The new text "[chip.0x2c]\ndac = 2\n" is 20 bytes, past the 8-byte limit, so the write fails
  // partway.
  small.rlim_cur = 8;
  // SIGXFSZ's default action ends the process. Ignoring it makes the oversized write return an
  // error instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool saved = SaveSetting(path, {0x2C}, Request({"dac", "2"}), &error);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_EQ(Read(), "[chip.0x2c]\ndac = 1\n");
  // Even the failed save removed the stale file, and it deleted its own partial file.
  EXPECT_EQ(Files(dir), (std::vector<std::string>{".telvmon.toml.tmp-XyZ789", "telvmon.toml"}))
      << "the failed save's own file is gone, and the stale one";

  // With the limit back, the same kind of save succeeds. The recent file is still kept.
  ASSERT_TRUE(SaveSetting(path, {0x2C}, Request({"dac", "3"}), &error)) << error;
  EXPECT_EQ(Read(), "[chip.0x2c]\ndac = 3\n");
  EXPECT_EQ(Files(dir), (std::vector<std::string>{".telvmon.toml.tmp-XyZ789", "telvmon.toml"}));
}

// The limit is inclusive. full is exactly kMaxConfigBytes bytes ('#' times n - 1 plus a newline)
// and is read. big is one byte more and is refused.
TEST_F(TelvmonConfigFileTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.toml").string();
  std::ofstream(big) << std::string(kMaxConfigBytes + 1, '#');
  const std::string full = (dir / "full.toml").string();
  std::ofstream(full) << std::string(kMaxConfigBytes - 1, '#') << "\n";
  struct Case {
    std::string path;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {dir.string(), ": a directory, not a configuration file"},
      {fifo, ": a FIFO, not a configuration file"},           // never waits for a writer
      {"/dev/zero", ": a device, not a configuration file"},  // never read until memory ends
      {"", "an empty path names no configuration file"},
      {big, ": larger than 1024 KiB, not read"},
      {full, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both values of must_exist give the same result. These paths exist or are empty, so they are
    // never excused as missing files.
    for (const bool must_exist : {false, true}) {
      Config config;
      std::string error;
      const bool read = LoadConfig(c.path, must_exist, &config, &error);
      // An empty expected message marks the one case that must load.
      EXPECT_EQ(read, *c.error == '\0') << error;
      // The message is the path followed by the case's text. For the empty path, the text stands
      // alone with no prefix.
      if (!read) EXPECT_EQ(error, (c.path.empty() ? "" : c.path) + c.error);
    }
  }
  // `set` reads the file the same way before it edits it.
  std::string error;
  EXPECT_FALSE(SaveSetting("/dev/zero", {0x2C}, Request({"dac", "1"}), &error));
  EXPECT_EQ(error, "/dev/zero: a device, not a configuration file");
}

TEST(TelvmonConfig, TheLineOfListenIsKept) {
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig("# serve\n\nlisten = \"localhost:9781\"\n", "t.toml", &config, &error));
  EXPECT_EQ(config.listen, "localhost:9781");
  // The line counts the comment and the blank line before it, so it is 3.
  EXPECT_EQ(config.listen_line, 3);
}

TEST_F(TelvmonConfigFileTest, MissingFileIsEmptyUnlessNamed) {
  Config config;
  std::string error;
  // A missing file that was not asked for loads as an empty configuration, with exists false.
  EXPECT_TRUE(LoadConfig(path + ".none", false, &config, &error));
  EXPECT_FALSE(config.exists);
  EXPECT_FALSE(LoadConfig(path + ".none", true, &config, &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

// Every run that initialises chips writes the file's settings right after TelvInit's own
// sequence, before anything else reaches the chip.
class TelvmonConfigApplyTest : public telv::test::TelvTest {
 protected:
  // Every test of this fixture starts from the same parsed file.
  void SetUp() override {
    TelvTest::SetUp();
    std::string error;
    ASSERT_TRUE(
        ParseConfig("[chip.0x2c]\nin4_max = 13.5\nfan1_div = 8\nfan1_min = 1000\n"
                    "temp1_max = 45\n",
                    "t.toml", &config, &error))
        << error;
  }
  // The transfers of the file's settings on chip 0x2C: in4 max 216, temperature limit 1 45,
  // the divisor field of fan 0 (bits 4-5 of 0x47) 3, then 1000 RPM at divisor 8: count 169.
  static std::vector<Xfer> SettingTransfers(uint8_t reg47) {
    // 13.5 / 12 * 192 = 216. Divisor 8 is field value 3, since 8 = 2 to the 3rd. The 0x47 write
    // keeps the register's other bits and sets bits 4 and 5. 1000 RPM at divisor 8 gives 1350000 /
    // (8 * 1000) = 168.75, rounded to 169.
    return {{'W', 0x2C, 0x33, 216}, {'W', 0x2C, 0x39, 45},
            {'R', 0x2C, 0x47, 0},   {'W', 0x2C, 0x47, static_cast<uint8_t>((reg47 & ~0x30) | 0x30)},
            {'R', 0x2C, 0x47, 0},   {'W', 0x2C, 0x3B, 169}};
  }
  void ExpectInitThenSettings() {
    std::vector<Xfer> expected = InitTransfers(0x2C);
    // Reads of 0x47 are expected to return zero, so the divisor write is expected as 0x30.
    const std::vector<Xfer> settings = SettingTransfers(0x00);
    expected.insert(expected.end(), settings.begin(), settings.end());
    const std::vector<Xfer> seen = Transfers();
    // Only the opening transfers are compared; the run's own later traffic is not checked. The
    // size assertion keeps the slice from running past the end of what was seen.
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(std::vector<Xfer>(seen.begin(), seen.begin() + static_cast<long>(expected.size())),
              expected);
  }
  Config config;
};

TEST_F(TelvmonConfigApplyTest, MonitorSetAndServeApplyTheFileRightAfterTelvInit) {
  Options options;
  options.chips[options.chip_count++] = 0x2C;
  {
    SCOPED_TRACE("monitor");
    host->ClearLog();
    Capture out;
    Capture err;
    RunMonitor(
        options, config, [](uint32_t ms) { return telv::platform::AdvanceClock(ms); }, false,
        out.file(), err.file());
    ExpectInitThenSettings();
    // The monitor's output shows the 13.5 V limit the file set, printed with two decimals.
    EXPECT_NE(out.Text().find("max = +13.50 V"), std::string::npos) << out.Text();
  }
  {
    SCOPED_TRACE("set");
    host->ClearLog();
    options.command = Command::kSet;
    options.set_request.what = SetRequest::What::kDac;
    options.set_request.raw = 7;
    // The save goes to a file of its own in the temporary directory, removed after the run, so
    // `set` never edits a file outside the test.
    Config saved_to = config;
    saved_to.path = (std::filesystem::temp_directory_path() /
                     ("telvmon-apply-" + std::to_string(::getpid()) + ".toml"))
                        .string();
    Capture out;
    Capture err;
    // The dac write of `set` itself comes after the settings, outside the compared prefix.
    EXPECT_EQ(RunSet(options, saved_to, out.file(), err.file()), 0) << err.Text();
    std::filesystem::remove(saved_to.path);
    ExpectInitThenSettings();
  }
  {
    SCOPED_TRACE("server's session, and its retry of a chip that failed to initialise");
    host->ClearLog();
    // Building the session initialises the chip and applies the file, with no further call.
    ChipSession session({0x2C}, false, config);
    ExpectInitThenSettings();
  }
}

TEST_F(TelvmonConfigApplyTest, ASettingTheChipCannotHoldIsReportedAndTheRestStays) {
  std::string error;
  // No divisor in the file: 1000 RPM does not fit the chip's divisor 1 (5315 RPM and up).
  ASSERT_TRUE(ParseConfig("[chip.0x2c]\nfan1_min = 1000\n", "t.toml", &config, &error));
  ChipSession session({0x2C}, false, config);
  ASSERT_EQ(session.problems().size(), 1u);
  // Divisor 1 allows 1350000 / 254 = 5314.96, rounded to 5315, up to 1350000 RPM. The message
  // names the setting and points to changing the divisor first.
  EXPECT_EQ(session.problems()[0],
            "0x2c: configuration fan1_min = 1000: 1000 RPM cannot be set at divisor 1 (5315 to "
            "1350000 RPM); change the divisor with 'set fan-div' first");
  // The refused setting is reported as a problem but does not count as a failure to open the chip.
  EXPECT_EQ(session.open_error(), 0u);
}

}  // namespace
}  // namespace telvmon
