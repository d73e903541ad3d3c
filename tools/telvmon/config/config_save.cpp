// `telvmon set` keeps its value in the configuration file by editing the file's text: toml++
// says where the key or the chip's table is, and only that line changes, so comments and layout
// stay. The result is parsed and checked before it replaces the file.
#include <toml++/toml.h>
#include <sstream>

#include "base/numbers.h"
#include "config/config.h"
#include "os/system.h"
#include "base/format.h"

namespace telvmon {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The chip's table under [chip], whichever way its address is spelled.
const toml::table* FindChipTable(const toml::table& top, uint8_t addr) {
  const toml::table* chips = top["chip"].as_table();
  if (chips == nullptr) return nullptr;
  for (auto&& [key, node] : *chips) {
    long value = 0;
    if (ParseInteger(std::string(key.str()), &value) && value == addr) return node.as_table();
  }
  return nullptr;
}

// Puts `key = value` into the chip's table of `text`.
bool EditText(std::string* text, const std::string& path, uint8_t addr, const std::string& key,
              const std::string& value, std::string* error) {
  std::vector<std::string> lines = SplitLines(*text);
  const toml::table top = toml::parse(*text, std::string_view(path));
  const toml::table* table = FindChipTable(top, addr);
  char header[32];
  std::snprintf(header, sizeof header, "[chip.0x%02x]", addr);
  if (table == nullptr) {
    if (top.contains("chip") && !top["chip"].is_table()) {
      *error = path + ": 'chip' is not a table; cannot add " + header;
      return false;
    }
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.emplace_back(header);
    lines.push_back(key + " = " + value);
    *text = JoinLines(lines);
    return true;
  }
  if (const toml::node* node = table->get(key)) {
    const toml::source_region& where = node->source();
    std::string& line = lines.at(where.begin.line - 1);
    if (where.begin.line != where.end.line) {
      *error = path + ":" + std::to_string(where.begin.line) + ": " + key +
               " spans several lines; edit it by hand";
      return false;
    }
    line.replace(where.begin.column - 1, where.end.column - where.begin.column, value);
    *text = JoinLines(lines);
    return true;
  }
  // A new line after the last line of the table, which must have a [chip.0x..] header of its
  // own (an inline or dotted table cannot take a line below it).
  const size_t header_line = table->source().begin.line;
  const std::string& first = lines.at(header_line - 1);
  if (table->is_inline() || first.find('[') == std::string::npos ||
      first.find('[') != first.find_first_not_of(" \t")) {
    *error = path + ":" + std::to_string(header_line) + ": the table of chip " + header +
             " is not a [chip.0x..] section; edit it by hand";
    return false;
  }
  size_t last = header_line;
  for (auto&& [k, node] : *table) last = std::max<size_t>(last, node.source().end.line);
  lines.insert(lines.begin() + static_cast<long>(last), key + " = " + value);
  *text = JoinLines(lines);
  return true;
}

}  // namespace

bool SaveSetting(const std::string& path, const std::vector<uint8_t>& chips,
                 const SetRequest& request, std::string* error) {
  std::string text;
  bool missing = false;
  if (!ReadConfigFile(path, kMaxConfigBytes, &text, &missing, error)) {
    if (!missing) return false;
    text =
        "# telvmon settings, applied after every initialisation of the chips.\n"
        "# 'telvmon set' adds and changes values here; see 'man telvmon'.\n";
  }
  Config check;
  if (!ParseConfig(text, path, &check, error)) {
    *error += " (the file is left as it is)";
    return false;
  }
  const std::string key = ConfigKey(request);
  const std::string value = ConfigValue(request);
  try {
    for (const uint8_t addr : chips)
      if (!EditText(&text, path, addr, key, value, error)) return false;
  } catch (const toml::parse_error& e) {
    *error = path + ": " + std::string(e.description());
    return false;
  }
  if (!ParseConfig(text, path, &check, error)) {
    *error = "the edited file would not parse: " + *error + " (the file is left as it is)";
    return false;
  }
  return ReplaceFile(path, text, error);
}

}  // namespace telvmon
