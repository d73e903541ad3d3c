#include "control/failsafe_write.h"

#include <chrono>

#include "base/result_text.h"
#include "chips/chip_session.h"
#include "os/system.h"
#include "telv.h"

namespace telvmon {

std::vector<FailsafeValue> FailsafeValues(const std::vector<ControlSection>& sections) {
  std::vector<FailsafeValue> values;
  values.reserve(sections.size());
  for (const ControlSection& section : sections) values.push_back({section.chip, section.failsafe});
  return values;
}

bool WriteFailsafeValues(const std::vector<FailsafeValue>& values, uint32_t wait_ms, FILE* out,
                         FILE* err) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool all = true;
  for (const FailsafeValue& v : values) {
    uint32_t rc = TelvInit(v.chip);
    while (rc == kAdapterInUse && std::chrono::steady_clock::now() < deadline) {
      WaitReal(20);  // no std::thread in the Windows runtime
      rc = TelvInit(v.chip);
    }
    if (rc != TELV_OK) {
      std::fprintf(err, "0x%02x: cannot initialise the chip, its DAC is not written: %s (%u)\n",
                   v.chip, ResultText(rc), rc);
      all = false;
      continue;
    }
    rc = TelvDacSet(v.chip, v.value);
    if (rc == TELV_OK) {
      std::fprintf(out, "0x%02x: DAC set to its fail-safe value %u\n", v.chip, v.value);
      TelvDeInit(v.chip);
    } else {
      // The failed write has released the chip already.
      std::fprintf(err, "0x%02x: writing the fail-safe value %u failed: %s (%u)\n", v.chip, v.value,
                   ResultText(rc), rc);
      all = false;
    }
  }
  std::fflush(out);
  std::fflush(err);
  return all;
}

}  // namespace telvmon
