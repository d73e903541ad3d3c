// Reading and checking the configuration file with toml++. Every value goes through the same
// checks as `telvmon set`, so the file cannot hold what the command line would refuse.
#include "config/config.h"

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/numbers.h"
#include "base/toml_where.h"
#include "chips/sensors.h"
#include "chips/settings.h"
#include "control/control_config.h"
#include "os/system.h"

namespace telvmon {
namespace {

using What = SetRequest::What;

// The highest adapter number, /dev/i2c-255.
constexpr long kMaxAdapterNumber = 255;

// Divisors before the fan minimums that are counted at them.
constexpr What kApplyOrder[] = {What::kVoltMin,    What::kVoltMax, What::kTempLimit,
                                What::kFanDivisor, What::kFanMin,  What::kDac};

// Gives a setting kind its place in kApplyOrder, for the stable sort in ParseChipTable. For
// example, fan1_div ranks 3 and fan1_min ranks 4, so the divisor comes first whatever order the
// file writes them in.
int ApplyRank(What what) {
  for (int rank = 0; rank < static_cast<int>(std::size(kApplyOrder)); ++rank)
    if (kApplyOrder[rank] == what) return rank;
  // A kind that is not in the list ranks 0, together with the voltage minimums at the front.
  return 0;
}

// The number as the file spells it, so that it meets the command line's rule for numbers
// (TOML would also take 1e1, 1_000 and 0o17): the characters of a number from where the value
// starts.
std::string NumberText(const toml::node& node, const std::vector<std::string_view>& lines) {
  // Only numeric nodes have number text. A string, boolean or table gives the empty string, which
  // callers report as "not a number".
  if (!node.is_integer() && !node.is_floating_point()) return {};
  const toml::source_position begin = node.source().begin;
  if (begin.line == 0 || begin.line > lines.size()) return {};
  const std::string_view line = lines[begin.line - 1];
  // Columns also count from 1. The scan keeps letters, digits and . - + _ and stops at a space,
  // comma, bracket or '#'. So `in0_min = 1.25  # core` yields "1.25" and `0x2C,` yields "0x2C",
  // and ParseSetWords then judges that text by the command line's own rule.
  size_t end = begin.column - 1;
  while (end < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '.' ||
          line[end] == '-' || line[end] == '+' || line[end] == '_'))
    ++end;
  return std::string(line.substr(begin.column - 1, end - (begin.column - 1)));
}

// For example, 0x2c gives "chip 0x2c".
std::string ChipName(uint8_t addr) {
  std::string text;
  Appendf(&text, "chip 0x%02x", addr);
  return text;
}

std::string Position(const toml::source_region& source) {
  return "line " + std::to_string(source.begin.line) + " column " +
         std::to_string(source.begin.column);
}

// Sets the bit of each named input in *ignored. Bits are ORed in, so a name given twice does no
// harm, and an empty list leaves the mask as it was. The first item that is not an input's name
// stops the parse.
bool ParseIgnore(const toml::node& node, const std::string& path, uint16_t* ignored,
                 std::string* error) {
  const toml::array* list = node.as_array();
  if (list == nullptr) {
    *error =
        Where(path, node.source()) + "ignore: not a list of inputs such as [\"fan2\", \"in5\"]";
    return false;
  }
  for (const toml::node& item : *list) {
    // SensorBit gives 0 for a name it does not know, and a non-string item is mapped to 0 too, so
    // one message covers both cases.
    const uint16_t bit = item.is_string() ? SensorBit(item.as_string()->get().c_str()) : 0;
    if (bit == 0) {
      *error = Where(path, item.source()) + "ignore: not an input (in0 to in5, fan1, fan2, temp1)";
      return false;
    }
    *ignored = static_cast<uint16_t>(*ignored | bit);
  }
  return true;
}

// The longest name a label may give an input.
constexpr size_t kMaxLabelBytes = 32;

// `in0_label = "CPU core"`: a name for one input, shown in place of the kernel's in text and as
// the `label` of JSON and the metrics. One line of at most kMaxLabelBytes without control
// characters. False when the key is not a label's.
bool ParseLabel(std::string_view key, const toml::node& node, const std::string& path,
                InputLabels* labels, std::string* error, bool* is_label) {
  // A key counts as a label only if it is longer than the suffix, so a bare "_label" is not a
  // label and falls through to MatchKey as an unknown setting. A true return with *is_label false
  // tells the caller to go on with the key.
  constexpr std::string_view kSuffix = "_label";
  *is_label = key.size() > kSuffix.size() && key.substr(key.size() - kSuffix.size()) == kSuffix;
  if (!*is_label) return true;
  const std::string input(key.substr(0, key.size() - kSuffix.size()));
  // The prefix must name an input: "fan2_label" gives "fan2", while "in9_label" has no bit and is
  // an error.
  const uint16_t bit = SensorBit(input.c_str());
  if (bit == 0) {
    *error = Where(path, node.source()) + std::string(key) +
             ": not an input's label (in0_label to in5_label, fan1_label, fan2_label, "
             "temp1_label)";
    return false;
  }
  // A label is refused when it is not a string, is empty, is longer than kMaxLabelBytes bytes, or
  // holds any byte below 0x20 or DEL (so no tab or newline). The limit counts bytes, not
  // characters, so a multi-byte UTF-8 name reaches it sooner.
  const std::string* text = node.is_string() ? &node.as_string()->get() : nullptr;
  const bool plain = text != nullptr && !text->empty() && text->size() <= kMaxLabelBytes &&
                     std::none_of(text->begin(), text->end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                     });
  if (!plain) {
    *error = Where(path, node.source()) + std::string(key) + ": not a name of 1 to " +
             std::to_string(kMaxLabelBytes) + " bytes on one line, such as \"CPU core\"";
    return false;
  }
  (*labels)[static_cast<size_t>(InputOf(bit))] = *text;
  return true;
}

// A voltage input's min must stay below its max, as `set` refuses otherwise: with both in the
// table, a min at or above the max is an error at the later of the two lines.
bool CheckVoltagePairs(const toml::table& table, const std::string& path,
                       const ChipSettings& settings, std::string* error) {
  // Compares raw register values, not the shown text. For example, in2_min at raw 200 with in2_max
  // at raw 180 fails, and so does an equal pair, because the min must be strictly lower. A min
  // without a max (or a max without a min) is not checked.
  for (const SetRequest& min : settings) {
    if (min.what != What::kVoltMin) continue;
    for (const SetRequest& max : settings) {
      if (max.what != What::kVoltMax || max.index != min.index || min.raw < max.raw) continue;
      // The node pointers are used without a null check, so ConfigKey must give back each key
      // exactly as it is spelled in the table.
      const toml::node* min_node = table.get(ConfigKey(min));
      const toml::node* max_node = table.get(ConfigKey(max));
      // Points at whichever value comes later in the file. When both are on the same line, as in
      // an inline table, the max is chosen.
      const toml::node* later =
          min_node->source().begin.line > max_node->source().begin.line ? min_node : max_node;
      *error = Where(path, later->source()) + ConfigKey(min) + " = " + min.shown +
               " is not below " + ConfigKey(max) + " = " + max.shown +
               " (as 'telvmon set' refuses it)";
      return false;
    }
  }
  return true;
}

// Fills one chip's settings from its table. Each key is handled as ignore, as a label, or else as
// a setting. A setting is rebuilt as command-line words and parsed by ParseSetWords, so it meets
// the same rules as `telvmon set`. After the loop the settings are sorted into apply order and
// then checked across keys: fan minimums against divisors, then voltage pairs.
bool ParseChipTable(const toml::table& table, const std::string& path,
                    const std::vector<std::string_view>& lines, uint8_t addr, Config* config,
                    std::string* error) {
  ChipSettings& settings = config->chip[addr - kFirstChip];
  for (auto&& [key, node] : table) {
    if (key.str() == "ignore") {
      if (!ParseIgnore(node, path, &config->ignore[addr - kFirstChip], error)) return false;
      continue;
    }
    bool is_label = false;
    if (!ParseLabel(key.str(), node, path, &config->labels[addr - kFirstChip], error, &is_label))
      return false;
    if (is_label) continue;
    int index = 0;
    const SettingForm* form = MatchKey(key.str(), &index);
    if (form == nullptr) {
      *error = Where(path, key.source()) + "unknown setting '" + std::string(key.str()) +
               "' (in0_min..in5_max, temp1_max, temp1_reg38, temp1_reg3a, fan1_div, fan2_min, "
               "dac, ignore, in0_label..temp1_label)";
      return false;
    }
    const std::string value = NumberText(node, lines);
    if (value.empty()) {
      *error = Where(path, node.source()) + std::string(key.str()) + ": not a number";
      return false;
    }
    // The words are the form's word, then the input's index when the form takes inputs, then the
    // number text. That makes count either 2 or 3.
    std::string words[3] = {form->word};
    int count = 1;
    if (form->inputs != 0) words[count++] = std::to_string(index);
    words[count++] = value;
    SetRequest request;
    std::string problem;
    if (!ParseSetWords(words, count, &request, &problem)) {
      // The text before the first ": " of the problem is dropped, and the file position and key
      // take its place. A problem without that separator is kept whole.
      const size_t colon = problem.find(": ");
      *error = Where(path, node.source()) + std::string(key.str()) + ": " +
               (colon == std::string::npos ? problem : problem.substr(colon + 2));
      return false;
    }
    settings.push_back(request);
  }
  // A stable sort keeps the file's order within one rank, so settings of the same kind are applied
  // in the order they were written.
  std::stable_sort(settings.begin(), settings.end(), [](const SetRequest& a, const SetRequest& b) {
    return ApplyRank(a.what) < ApplyRank(b.what);
  });
  // A fan minimum must be a speed that the divisor the file sets can count.
  for (const SetRequest& min : settings) {
    if (min.what != What::kFanMin) continue;
    // A fan minimum is checked only against a divisor that the same table sets for the same fan. A
    // minimum with no divisor in the file passes this check.
    for (const SetRequest& div : settings) {
      uint8_t count = 0;
      if (div.what == What::kFanDivisor && div.index == min.index &&
          !CountFromRpm(min.rpm, div.raw, &count)) {
        // The error points at the minimum's value, found again through ConfigKey.
        const auto* node = table.get(ConfigKey(min));
        *error = Where(path, node->source()) + ConfigKey(min) + ": " + min.shown +
                 " RPM cannot be counted at divisor " + std::to_string(DivisorOf(div.raw)) + " (" +
                 std::to_string(MinRpm(div.raw)) + " to " + std::to_string(MaxRpm(div.raw)) +
                 " RPM)";
        return false;
      }
    }
  }
  // Runs last, so a fan error in the same table is the one that gets reported.
  return CheckVoltagePairs(table, path, settings, error);
}

// `adapter`: an adapter number, or a string as --adapter takes it.
bool ParseAdapter(const toml::node& node, const std::string& path,
                  const std::vector<std::string_view>& lines, Config* config, std::string* error) {
  // The integer is judged by its source text through ParseInteger, as on the command line, and
  // stored in decimal: adapter = 0x10 becomes "16".
  if (node.is_integer()) {
    // An adapter number, as on the command line.
    const std::string number = NumberText(node, lines);
    long value = 0;
    if (!ParseInteger(number, &value) || value < 0 || value > kMaxAdapterNumber) {
      *error = Where(path, node.source()) + "adapter: '" + number +
               "' is not an adapter number 0 to 255";
      return false;
    }
    config->adapter = std::to_string(value);
    return true;
  }
  if (!node.is_string()) {
    *error = Where(path, node.source()) + "adapter: not a number or a string";
    return false;
  }
  // A string is handed to AdapterChoice, which writes config->adapter itself when it accepts the
  // value.
  const std::string value = node.as_string()->get();
  if (!AdapterChoice(value, &config->adapter)) {
    *error = Where(path, node.source()) + "adapter: '" + value +
             "' is not an adapter number 0 to 255 (decimal, or hexadecimal with 0x)";
    return false;
  }
  return true;
}

// `listen`: ADDRESS:PORT for `telvmon serve`, with its line for messages about it.
bool ParseListen(const toml::node& node, const std::string& path, Config* config,
                 std::string* error) {
  if (!node.is_string()) {
    *error = Where(path, node.source()) + "listen: not a string";
    return false;
  }
  const std::string value = node.as_string()->get();
  long port = 0;
  // ListenPort only checks the text. The whole string is kept, and its line is kept for later
  // messages.
  if (!ListenPort(value, &port)) {
    *error = Where(path, node.source()) + "listen: '" + value +
             "' is not ADDRESS:PORT with a port from 0 to 65535";
    return false;
  }
  config->listen = value;
  config->listen_line = static_cast<int>(node.source().begin.line);
  return true;
}

// `chips`: the chips to use, each named once.
bool ParseChipList(const toml::node& node, const std::string& path, Config* config,
                   std::string* error) {
  // Booleans, floats and strings in the list fail as_integer, and an empty list is refused
  // outright.
  const toml::array* list = node.as_array();
  if (list == nullptr || list->empty()) {
    *error = Where(path, node.source()) + "chips: not a list of addresses such as [0x2c]";
    return false;
  }
  // Holds the first node seen for each address, indexed from kFirstChip once the range check has
  // passed, so a repeat can name both positions.
  const toml::node* seen[kMaxChips] = {};
  for (const toml::node& item : *list) {
    const auto* addr = item.as_integer();
    if (addr == nullptr || addr->get() < kFirstChip || addr->get() > kLastChip) {
      *error = Where(path, item.source()) + "chips: not a chip address 0x2c to 0x2f";
      return false;
    }
    const auto chip = static_cast<uint8_t>(addr->get());
    if (const toml::node* first = seen[chip - kFirstChip]) {
      *error = Where(path, item.source()) + "chips: " + ChipName(chip) + " is named twice (" +
               Position(first->source()) + " and " + Position(item.source()) + ")";
      return false;
    }
    seen[chip - kFirstChip] = &item;
    config->chips.push_back(chip);
  }
  return true;
}

// `[chip.0xNN]` tables: each chip's settings, each chip configured once.
bool ParseChipTables(const toml::node& node, const std::string& path,
                     const std::vector<std::string_view>& lines, Config* config,
                     std::string* error) {
  const toml::table* chips = node.as_table();
  if (chips == nullptr) {
    *error = Where(path, node.source()) + "chip: expected tables such as [chip.0x2c]";
    return false;
  }
  const toml::key* seen[kMaxChips] = {};
  for (auto&& [chip_key, chip_node] : *chips) {
    // TOML keys are strings. ParseInteger reads them as numbers, so an address can be written in
    // hexadecimal with 0x or in decimal.
    long addr = 0;
    if (!ParseInteger(std::string(chip_key.str()), &addr) || addr < kFirstChip ||
        addr > kLastChip || !chip_node.is_table()) {
      *error = Where(path, chip_key.source()) + "chip." + std::string(chip_key.str()) +
               ": expected a table for a chip address 0x2c to 0x2f";
      return false;
    }
    // [chip.0x2c], [chip.0x2C] and [chip.44] are different keys to TOML but one chip.
    const auto chip = static_cast<uint8_t>(addr);
    if (const toml::key* first = seen[chip - kFirstChip]) {
      *error = Where(path, chip_key.source()) + "chip." + std::string(chip_key.str()) + ": " +
               ChipName(chip) + " is already configured as chip." + std::string(first->str()) +
               " at line " + std::to_string(first->source().begin.line) + "; name each chip once";
      return false;
    }
    seen[chip - kFirstChip] = &chip_key;
    // The node was already checked to be a table in the condition above.
    if (!ParseChipTable(*chip_node.as_table(), path, lines, chip, config, error)) return false;
  }
  return true;
}

// A DAC that a curve drives takes no fixed value as well: one DAC has one master.
bool CheckDacMasters(const toml::table& top, const std::string& path, const Config& config,
                     std::string* error) {
  // Any fixed dac value in the settings of a chip that has a [control] section is an error. Such a
  // setting can only come from a [chip] table, so `chip` exists here.
  for (const ControlSection& section : config.control) {
    for (const SetRequest& request : config.chip[section.chip - kFirstChip]) {
      if (request.what != What::kDac) continue;
      const auto* chip = top.at_path("chip").as_table();
      const toml::node* dac = nullptr;
      // The chip's key may be spelled in several ways, so each key is parsed to find the one for
      // this address. Only one can match, since ParseChipTables refuses repeats.
      for (auto&& [chip_key, chip_node] : *chip) {
        long addr = 0;
        if (ParseInteger(std::string(chip_key.str()), &addr) && addr == section.chip)
          dac = chip_node.as_table()->get("dac");
      }
      *error = (dac != nullptr ? Where(path, dac->source()) : path + ": ") + "dac: the DAC of " +
               ChipName(section.chip) + " is controlled by [control] at line " +
               std::to_string(section.line) + "; one DAC has one master";
      return false;
    }
  }
  return true;
}

// The file's top level: each key to its reader, then the checks across keys.
bool ParseTop(const toml::table& top, const std::string& path,
              const std::vector<std::string_view>& lines, Config* config, std::string* error) {
  // The first key that fails stops the parse. The checks across keys wait until every key has been
  // read, so they do not depend on the order the file uses.
  for (auto&& [key, node] : top) {
    const std::string name(key.str());
    bool ok = true;
    if (name == "adapter") {
      ok = ParseAdapter(node, path, lines, config, error);
    } else if (name == "listen") {
      ok = ParseListen(node, path, config, error);
    } else if (name == "chips") {
      ok = ParseChipList(node, path, config, error);
    } else if (name == "chip") {
      ok = ParseChipTables(node, path, lines, config, error);
    } else if (name == "control") {
      ok = ParseControlTables(node, path, &config->control, &config->watchdog_s, error);
    } else {
      *error = Where(path, key.source()) + "unknown key '" + name +
               "' (adapter, chips, listen, [chip.0x2c], [control.0x2c])";
      ok = false;
    }
    if (!ok) return false;
  }
  if (!CheckControlChips(config->control, config->chips, path, error)) return false;
  return CheckDacMasters(top, path, *config, error);
}

}  // namespace

// Returns the first control section for `chip`, or nullptr when no curve drives that chip's DAC.
const ControlSection* ControlOf(const Config& config, uint8_t chip) {
  for (const ControlSection& section : config.control)
    if (section.chip == chip) return &section;
  return nullptr;
}

// An empty path means the default path.
std::string ConfigPath(const std::string& given) {
  return given.empty() ? DefaultConfigPath() : given;
}

// Everything is parsed into a local Config, so *config changes only when the whole file passes. On
// a syntax error or any failed check it stays as it was.
bool ParseConfig(const std::string& text, const std::string& path, Config* config,
                 std::string* error) {
  Config parsed;
  parsed.path = path;
  parsed.exists = true;
  try {
    const toml::table top = toml::parse(text, std::string_view(path));
    std::vector<std::string_view> lines;
    // Splits the text at '\n' so that lines[n - 1] is TOML line n. With `<=` an empty text gives
    // one empty line, and a trailing newline gives a final empty line. In CRLF files the '\r'
    // stays at the line's end, where the number scan stops anyway.
    for (size_t start = 0; start <= text.size();) {
      // When no newline is left, find returns npos, and min clamps it to the text's end.
      const size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
    if (!ParseTop(top, path, lines, &parsed, error)) return false;
  } catch (const toml::parse_error& e) {
    *error = Where(path, e.source()) + std::string(e.description());
    return false;
  }
  *config = std::move(parsed);
  return true;
}

// A file that cannot be read because it is missing gives an empty Config that carries only the
// path, unless must_exist is set. Any other read failure, including one against kMaxConfigBytes,
// returns false with ReadConfigFile's error.
bool LoadConfig(const std::string& path, bool must_exist, Config* config, std::string* error) {
  std::string text;
  bool missing = false;
  if (!ReadConfigFile(path, kMaxConfigBytes, &text, &missing, error)) {
    if (!missing || must_exist) return false;
    *config = Config{};
    config->path = path;
    return true;
  }
  return ParseConfig(text, path, config, error);
}

}  // namespace telvmon
