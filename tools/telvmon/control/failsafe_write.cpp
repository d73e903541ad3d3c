/*
 * Collects each section's chip and fail-safe value, then writes those values chip by chip:
 * initialise, retry while another process holds the adapter, set the DAC, release. What happened
 * is gathered as lines and printed only afterwards by PrintFailsafeLines.
 */
#include "control/failsafe_write.h"

#include <chrono>
#include <utility>

#include "base/format.h"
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

bool WriteFailsafeValues(const std::vector<FailsafeValue>& values, uint32_t wait_ms,
                         std::vector<FailsafeLine>* lines) {
  // One deadline is shared by all chips: once the wait is spent on an earlier chip, later chips
  // get a single TelvInit attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool all = true;
  for (const FailsafeValue& v : values) {
    uint32_t rc = TelvInit(v.chip);
    // Only kAdapterInUse is retried, every 20 ms; any other result goes straight to the error
    // line.
    while (rc == kAdapterInUse && std::chrono::steady_clock::now() < deadline) {
      WaitReal(20);  // no std::thread in the Windows runtime
      rc = TelvInit(v.chip);
    }
    FailsafeLine line;
    if (rc != TELV_OK) {
      Appendf(&line.text, "0x%02x: cannot initialise the chip, its DAC is not written: %s (%u)",
              v.chip, ResultText(rc), rc);
      line.error = true;
      // A chip that fails does not stop the loop; the remaining chips are still written.
      all = false;
    } else if (rc = TelvDacSet(v.chip, v.value); rc == TELV_OK) {
      Appendf(&line.text, "0x%02x: DAC set to its fail-safe value %u", v.chip, v.value);
      TelvDeInit(v.chip);
    } else {
      // The failed write has released the chip already.
      Appendf(&line.text, "0x%02x: writing the fail-safe value %u failed: %s (%u)", v.chip, v.value,
              ResultText(rc), rc);
      line.error = true;
      all = false;
    }
    lines->push_back(std::move(line));
  }
  return all;
}

void PrintFailsafeLines(const std::vector<FailsafeLine>& lines, FILE* out, FILE* err) {
  for (const FailsafeLine& line : lines)
    std::fprintf(line.error ? err : out, "%s\n", line.text.c_str());
  std::fflush(out);
  std::fflush(err);
}

}  // namespace telvmon
