/*
 * Turns the TELV_I2C_ADAPTER value into an adapter node path or a refusal. ChooseAdapter handles
 * each kind of value: an empty value means /dev/i2c-0, up to five digits mean that adapter number,
 * and a value starting with '/' is a path kept as given. Anything else is a name that ChooseByName
 * looks up among the sysfs adapters. Chosen and Refused build the two kinds of result. Chosen
 * fills the number through AdapterNumberOfPath, so a path outside /dev/i2c-<n> keeps number -1.
 */
#include "platform/linux/adapter_choice.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/linux/sysfs.h"

namespace telv::platform::linux_host {
namespace {

constexpr std::string_view kNodePrefix = "/dev/i2c-";
constexpr uint32_t kMaxPathLength = 63;

// The five-digit cap keeps strtol and strtoul from overflowing. A longer run such as "123456" goes
// to the name lookup in ChooseAdapter and gives -1 in AdapterNumberOfPath.
bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string NodeOf(uint32_t number) { return std::string(kNodePrefix) + std::to_string(number); }

AdapterChoice Chosen(std::string path) {
  AdapterChoice choice;
  choice.number = AdapterNumberOfPath(path);
  choice.path = std::move(path);
  return choice;
}

AdapterChoice Refused(AdapterChoice::Outcome outcome, std::string why) {
  AdapterChoice choice;
  choice.outcome = outcome;
  choice.why = std::move(why);
  return choice;
}

// An exact name wins only when exactly one adapter carries it; otherwise the prefix matches
// decide, and those include any exact matches. With adapters "bus A" and "bus A2", the name "bus
// A" is chosen, while "bus" matches both and is refused as ambiguous.
AdapterChoice ChooseByName(std::string_view name) {
  const std::vector<SysfsAdapter> adapters = SysfsAdapters();
  std::vector<const SysfsAdapter*> exact;
  std::vector<const SysfsAdapter*> prefixed;
  for (const SysfsAdapter& adapter : adapters) {
    if (adapter.name == name) exact.push_back(&adapter);
    // substr clamps to the adapter name's length, so a name longer than the adapter's never counts
    // as a prefix match.
    if (std::string_view(adapter.name).substr(0, name.size()) == name) prefixed.push_back(&adapter);
  }
  const std::vector<const SysfsAdapter*>& matches = exact.size() == 1 ? exact : prefixed;
  // Built by appending: g++ 12 at -O2 and above takes `"\"" + std::string(...)` for an
  // overlapping copy (-Wrestrict).
  std::string quoted = "\"";
  quoted.append(name).append("\"");
  if (matches.size() == 1) return Chosen(NodeOf(matches[0]->number));
  if (matches.empty())
    return Refused(AdapterChoice::Outcome::kNotFound,
                   "no I2C adapter is named " + quoted + " (" + std::to_string(adapters.size()) +
                       " adapters known; `telvmon adapters` lists them)");
  std::string list;
  for (const SysfsAdapter* match : matches) {
    if (!list.empty()) list += ", ";
    list.append("i2c-").append(std::to_string(match->number)).append(" \"");
    list.append(match->name).append("\"");
  }
  return Refused(AdapterChoice::Outcome::kAmbiguous,
                 "the adapter name " + quoted + " matches " + std::to_string(matches.size()) +
                     " adapters: " + list + "; give more of the name or the number");
}

}  // namespace

int32_t AdapterNumberOfPath(const std::string& path) {
  const std::string_view view(path);
  // Any path not of the form /dev/i2c- followed by one to five digits gives -1, such as
  // "/dev/i2c-3x"; "/dev/i2c-007" gives 7.
  if (view.substr(0, kNodePrefix.size()) != kNodePrefix) return -1;
  const std::string_view digits = view.substr(kNodePrefix.size());
  if (!AllDigits(digits)) return -1;
  return static_cast<int32_t>(std::strtol(std::string(digits).c_str(), nullptr, 10));
}

AdapterChoice ChooseAdapter(const char* value) {
  if (value == nullptr || *value == '\0') return Chosen(NodeOf(0));
  const std::string_view text(value);
  if (AllDigits(text))
    return Chosen(NodeOf(static_cast<uint32_t>(std::strtoul(value, nullptr, 10))));
  // A path is not looked up in sysfs here; only its length is bounded.
  if (text.front() == '/') {
    // A path longer than 63 characters is refused as not found rather than cut short.
    if (text.size() > kMaxPathLength)
      return Refused(AdapterChoice::Outcome::kNotFound, "the adapter path is too long");
    return Chosen(std::string(text));
  }
  return ChooseByName(text);
}

}  // namespace telv::platform::linux_host
