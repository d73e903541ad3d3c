// `telvmon set` keeps its value in the configuration file by editing the file's text: toml++
// says where the key or the chip's table is, and only that line changes, so comments and layout
// stay. The result is parsed and checked before it replaces the file.
#include <toml++/toml.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "base/format.h"
#include "base/numbers.h"
#include "config/config.h"
#include "os/system.h"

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

namespace {

// True when a file can be put into `path`'s folder: the folder exists and a file can be created
// in it (tried with a probe file that is removed at once: the rights alone do not say it, a
// read-only mount or a root without rights on a network share would pass them). Otherwise the
// problem and its fix.
bool FolderTakesFile(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code code;
  if (!fs::is_directory(folder, code)) {
    *error = "the folder " + folder.string() + " does not exist; create it (mkdir -p " +
             folder.string() + ") or give --config PATH";
    return false;
  }
  const fs::path probe = folder / ("." + file.filename().string() + ".telvmon-probe");
  std::FILE* made = std::fopen(probe.string().c_str(), "w");
  if (made == nullptr) {
    *error = "cannot create a file in " + folder.string() + " to save " + path + " (" +
             std::generic_category().message(errno) +
             "); run as a user who may write there, or give --config PATH";
    return false;
  }
  std::fclose(made);
  std::remove(probe.string().c_str());
  return true;
}

}  // namespace

bool PlanSaves(const std::string& path, const std::vector<PlannedSave>& saves, std::string* text,
               std::string* error) {
  bool missing = false;
  if (!ReadConfigFile(path, kMaxConfigBytes, text, &missing, error)) {
    if (!missing) return false;
    *text =
        "# telvmon settings, applied after every initialisation of the chips.\n"
        "# 'telvmon set' adds and changes values here; see 'man telvmon'.\n";
  }
  Config check;
  if (!ParseConfig(*text, path, &check, error)) {
    *error += " (the file is left as it is)";
    return false;
  }
  try {
    for (const PlannedSave& save : saves)
      if (!EditText(text, path, save.addr, ConfigKey(save.request), ConfigValue(save.request),
                    error))
        return false;
  } catch (const toml::parse_error& e) {
    *error = path + ": " + std::string(e.description());
    return false;
  }
  if (!ParseConfig(*text, path, &check, error)) {
    *error = "the edited file would not parse: " + *error + " (the file is left as it is)";
    return false;
  }
  return FolderTakesFile(path, error);
}

bool SaveSetting(const std::string& path, const std::vector<uint8_t>& chips,
                 const SetRequest& request, std::string* error) {
  std::vector<PlannedSave> saves;
  saves.reserve(chips.size());
  for (const uint8_t addr : chips) saves.push_back({addr, request});
  std::string text;
  return PlanSaves(path, saves, &text, error) && ReplaceFile(path, text, error);
}

}  // namespace telvmon
