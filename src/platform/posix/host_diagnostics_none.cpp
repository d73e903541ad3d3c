// Platforms with no SMBus adapter of their own: no adapters to list and nothing refused.
#include "platform/host_diagnostics.h"

namespace telv::platform {

std::vector<HostRefusal> HostRefusals() { return {}; }
void ClearHostRefusals() {}
std::string IdentifiedChip(uint8_t /*address*/) { return {}; }
std::vector<AdapterInfo> ListAdapters() { return {}; }
std::string ResolveAdapterChoice(std::string* choice, std::string* why) {
  choice->clear();
  *why = "this platform has no SMBus adapters of its own";
  return {};
}

}  // namespace telv::platform
