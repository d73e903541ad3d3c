#include "os/adapters.h"

#include <stdlib.h>

#include <vector>

#include "platform/host_diagnostics.h"

namespace telvmon {
namespace {

using telv::platform::AdapterInfo;

constexpr char kVariable[] = "TELV_I2C_ADAPTER";

// The choice ChooseAdapter put in the variable and where it came from; a value in the variable
// that is not this one came from the environment. Set on the main thread before any other.
std::string chosen;
std::string chosen_by;

const char* TypeText(AdapterInfo::Type type) {
  static constexpr const char* kTypes[] = {"?", "smbus", "i2c"};
  return kTypes[static_cast<int>(type)];
}

const char* NodeText(const AdapterInfo& adapter) {
  if (adapter.node_accessible) return "read/write";
  if (adapter.node_exists) return "no access (run as root or join the node's group)";
  return "missing (modprobe i2c-dev)";
}

}  // namespace

// Set on the main thread before the library is first called.
void ChooseAdapter(const std::string& choice, const char* given_by) {
  (void)setenv(kVariable, choice.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  chosen = choice;
  chosen_by = given_by;
}

std::string AdapterInUse() {
  std::string choice;
  std::string why;
  const std::string node = telv::platform::ResolveAdapterChoice(&choice, &why);
  return node.empty() ? "\"" + choice + "\"" : node;
}

int RunAdapters(FILE* out, FILE* err) {
  std::string choice;
  std::string why;
  const std::string in_use = telv::platform::ResolveAdapterChoice(&choice, &why);
  const std::vector<AdapterInfo> adapters = telv::platform::ListAdapters();
  if (adapters.empty()) {
    std::fputs(
        "telvmon: the kernel reports no I2C adapters; load the SMBus controller's driver "
        "(for example i2c-i801 or i2c-piix4) and i2c-dev\n",
        err);
  } else {
    std::fprintf(out, "  %-8s %-6s %-32s %s\n", "ADAPTER", "TYPE", "NAME", "NODE");
    for (const AdapterInfo& adapter : adapters) {
      const bool used = adapter.node == in_use;
      std::fprintf(out, "%c %-8s %-6s %-32s %s %s\n", used ? '*' : ' ',
                   ("i2c-" + std::to_string(adapter.number)).c_str(), TypeText(adapter.type),
                   adapter.name.c_str(), adapter.node.c_str(), NodeText(adapter));
    }
  }
  if (in_use.empty()) {
    if (chosen_by.empty() || choice != chosen)
      std::fprintf(err, "telvmon: %s=%s: %s\n", kVariable, choice.c_str(), why.c_str());
    else
      std::fprintf(err, "telvmon: %s %s: %s\n", chosen_by.c_str(), choice.c_str(), why.c_str());
    return 1;
  }
  std::fprintf(out, "%s: %s%s\n", choice.empty() ? "in use (default)" : "in use", in_use.c_str(),
               choice.empty() ? "; choose another with --adapter or TELV_I2C_ADAPTER" : "");
  return 0;
}

}  // namespace telvmon
