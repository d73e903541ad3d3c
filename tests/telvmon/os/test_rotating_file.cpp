// The service's log file where the event log cannot be used: rotated by size, the older files
// kept up to their number, nothing lost or reordered among what is kept.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "os/rotating_file.h"

namespace telvmon {
namespace {

namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("telvmon-rotating-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

TEST_F(RotatingFileTest, RotatesBySizeAndKeepsTheNewestLinesInOrder) {
  struct Case {
    uint64_t max_bytes;
    uint32_t keep;
    int lines;
  };
  // Line n is "line NNN" (9 bytes with its newline).
  const Case cases[] = {
      {90, 3, 5},    // fits: no rotation
      {90, 3, 25},   // two rotations
      {90, 3, 100},  // more rotations than kept files: the oldest are gone
      {40, 1, 30},   // one older file
      {95, 2, 60},   // a size that is not a multiple of a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.max_bytes) + ", keep " + std::to_string(c.keep) + ", " +
                 std::to_string(c.lines) + " lines");
    fs::remove_all(dir_);
    const fs::path path = dir_ / "sub" / "telvmon.log";  // the folder is made on first use
    RotatingFile file(path, c.max_bytes, c.keep);
    for (int n = 0; n < c.lines; ++n) {
      char line[16];
      std::snprintf(line, sizeof line, "line %03d", n);
      ASSERT_TRUE(file.Write(line)) << file.error();
    }
    // A file is rotated when the next line does not fit: every older file is full, the current
    // one holds the rest; none beyond the kept number.
    const int per_file = static_cast<int>(c.max_bytes / 9);
    const int rotations = (c.lines - 1) / per_file;
    std::vector<std::string> kept;
    for (uint32_t n = c.keep; n >= 1; --n) {
      ASSERT_EQ(fs::exists(file.Older(n)), static_cast<int>(n) <= rotations) << n;
      if (!fs::exists(file.Older(n))) continue;
      const std::vector<std::string> lines = Lines(file.Older(n));
      EXPECT_EQ(lines.size(), static_cast<size_t>(per_file)) << n;
      kept.insert(kept.end(), lines.begin(), lines.end());
    }
    EXPECT_FALSE(fs::exists(file.Older(c.keep + 1)));
    const std::vector<std::string> current = Lines(path);
    EXPECT_EQ(current.size(), static_cast<size_t>((c.lines - 1) % per_file + 1));
    kept.insert(kept.end(), current.begin(), current.end());
    // Oldest file first, the current last: the newest lines, consecutive, ending with the last.
    const int first = c.lines - static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      char want[16];
      std::snprintf(want, sizeof want, "line %03d", first + static_cast<int>(i));
      EXPECT_EQ(kept[i], want) << "at " << i;
    }
  }
}

TEST_F(RotatingFileTest, AFileLeftByAnEarlierRunCountsAndALongLineStandsAlone) {
  const fs::path path = dir_ / "telvmon.log";
  fs::create_directories(dir_);
  std::ofstream(path) << std::string(50, 'x') << "\n";  // 51 bytes already there
  {
    RotatingFile file(path, 60, 2);
    ASSERT_TRUE(file.Write("0123456789"));  // 11 more would make 62: rotated first
    EXPECT_EQ(Lines(file.Older(1)), std::vector<std::string>{std::string(50, 'x')});
    EXPECT_EQ(Lines(path), std::vector<std::string>{"0123456789"});
    ASSERT_TRUE(file.Write(std::string(100, 'y')));  // longer than the limit: a file of its own
    EXPECT_EQ(Lines(path), std::vector<std::string>{std::string(100, 'y')});
    EXPECT_EQ(Lines(file.Older(1)), std::vector<std::string>{"0123456789"});
    EXPECT_EQ(Lines(file.Older(2)), std::vector<std::string>{std::string(50, 'x')});
    ASSERT_TRUE(file.Write("z"));
    EXPECT_EQ(Lines(path), std::vector<std::string>{"z"});
  }
  // A new run appends to what is there.
  RotatingFile again(path, 60, 2);
  ASSERT_TRUE(again.Write("after"));
  EXPECT_EQ(Lines(path), (std::vector<std::string>{"z", "after"}));
}

TEST_F(RotatingFileTest, KeepingNoOlderFileStartsAnew) {
  const fs::path path = dir_ / "telvmon.log";
  RotatingFile file(path, 20, 0);
  for (const char* line : {"aaaaaaaa", "bbbbbbbb", "cccccccc"}) ASSERT_TRUE(file.Write(line));
  EXPECT_EQ(Lines(path), (std::vector<std::string>{"cccccccc"}));
  EXPECT_FALSE(fs::exists(file.Older(1)));
}

TEST_F(RotatingFileTest, AFileThatCannotBeOpenedIsAFailureWithItsReason) {
  fs::create_directories(dir_ / "telvmon.log");  // a folder where the file should be
  RotatingFile file(dir_ / "telvmon.log", 100, 3);
  EXPECT_FALSE(file.Write("line"));
  EXPECT_NE(file.error().find("telvmon.log: cannot be opened"), std::string::npos) << file.error();
}

TEST(RotatingFileSink, EachLineCarriesItsTimeAndSeverity) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (info|warning|error) .*)");
  const struct {
    LogLevel level;
    const char* word;
  } cases[] = {
      {LogLevel::kInfo, "info"}, {LogLevel::kWarning, "warning"}, {LogLevel::kError, "error"}};
  for (const auto& c : cases) {
    const std::string line = FileLine(c.level, "telvmon serve: a line");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(line.substr(21), std::string(c.word) + " telvmon serve: a line");
  }
}

}  // namespace
}  // namespace telvmon
