/*
 * Turns the host layer's recorded refusals into advice on err. ExplainAdapterRefusal prints the
 * first refusal of the adapter choice. ExplainChipRefusals prints, for each requested address,
 * every refusal recorded for it, worded by its kind. IdentifiedChipType lowercases the host's
 * identified chip name.
 */
#include "os/diagnose.h"

#include <cctype>
#include <string>
#include <vector>

#include "platform/host_diagnostics.h"
#include "platform/linux/identity.h"

namespace telvmon {
namespace {

using telv::platform::HostRefusal;
using telv::platform::RefusalKind;

void ExplainDriverBound(const HostRefusal& refusal, FILE* err) {
  char device[24];
  // Forms the adapter-address name used in the printed unbind path, such as 0-002c for address
  // 0x2C on adapter 0.
  std::snprintf(device, sizeof device, "%d-%04x", refusal.adapter, refusal.address);
  // DRIVER stands in the printed commands when the refusal names no driver.
  const std::string driver = refusal.driver.empty() ? "DRIVER" : refusal.driver;
  std::fprintf(err, "telvmon: %s; telv wrote nothing to it.\n", refusal.text.c_str());
  std::fprintf(err,
               "  The kernel monitors this chip already: `sensors` shows its readings.\n"
               "  For telv to own it instead, unbind the driver (as root):\n"
               "    echo %s > /sys/bus/i2c/drivers/%s/unbind\n"
               "  and keep it from binding at boot with 'blacklist %s' in "
               "/etc/modprobe.d/telv.conf.\n",
               device, driver.c_str(), driver.c_str());
}

void ExplainNotIdentified(const HostRefusal& refusal, FILE* err) {
  std::string makers;
  // Lists each known maker id with its chip, comma-separated, for the message about register 0x3E.
  for (const auto& maker : telv::platform::linux_host::kMakers) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%s0x%02X %s", makers.empty() ? "" : ", ", maker.id,
                  maker.chip);
    makers += entry;
  }
  std::fprintf(err,
               "telvmon: %s; telv wrote nothing to it.\n"
               "  A chip of this family holds its maker in 0x3E (%s) and its own address in "
               "0x48.\n"
               "  Is this the right adapter? `telvmon adapters` lists them; --adapter chooses.\n"
               "  TELV_I2C_FORCE=1 skips the check: dangerous, the set-up writes then go to "
               "whatever answers at the address.\n",
               refusal.text.c_str(), makers.c_str());
}

}  // namespace

bool ExplainAdapterRefusal(FILE* err) {
  for (const HostRefusal& refusal : telv::platform::HostRefusals()) {
    // Only the two adapter kinds count here; chip kinds are left to ExplainChipRefusals.
    if (refusal.kind != RefusalKind::kAdapterNotFound &&
        refusal.kind != RefusalKind::kAdapterAmbiguous)
      continue;
    std::fprintf(err, "telvmon: adapter choice: %s\n", refusal.text.c_str());
    return true;
  }
  return false;
}

std::string IdentifiedChipType(uint8_t addr) {
  std::string type = telv::platform::IdentifiedChip(addr);
  // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

void ExplainChipRefusals(const uint8_t* chips, int count, FILE* err) {
  // Fetched once and matched against each address, so a chip with several refusals gets one
  // message per refusal.
  const std::vector<HostRefusal> refusals = telv::platform::HostRefusals();
  for (int c = 0; c < count; ++c) {
    for (const HostRefusal& refusal : refusals) {
      if (refusal.address != chips[c]) continue;
      switch (refusal.kind) {
        case RefusalKind::kDriverBound:
          ExplainDriverBound(refusal, err);
          break;
        case RefusalKind::kNotIdentified:
          ExplainNotIdentified(refusal, err);
          break;
        case RefusalKind::kNoAnswer:
          std::fprintf(err, "telvmon: %s (is a chip at this address on this adapter?)\n",
                       refusal.text.c_str());
          break;
        // Any other kind, including the adapter ones, prints nothing here.
        default:
          break;
      }
    }
  }
}

}  // namespace telvmon
