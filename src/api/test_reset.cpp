/*
 * Resets under the lifetime lock, halting the sampler before closing the device so that no sampler
 * transfer follows the close; the caches are cleared after unlocking.
 */
#include "api/test_reset.h"

#include "api/status_cache.h"
#include "bus/smbus.h"
#include "chip/chip_state.h"

namespace telv {

void ResetForTests() {
  LifetimeLock();
  for (auto& active : ChipActive) active.store(0);
  if (InitCount.load() != 0) SamplerHalt();
  if (DeviceHandle.load() != INVALID_HANDLE_VALUE) DeviceClose(true);
  InitCount.store(0);
  SamplerForget();
  LifetimeUnlock();
  for (auto& record : SampleCache)
    for (auto& byte : record) byte.store(0);
  for (uint8_t slot = 0; slot < kChipSlots; ++slot) {
    ChipInitNumber[slot].store(0);
    // Tag InitTag(0), which is 1, against a read tag of 0: the cached values stop counting.
    ChipInitTag[slot].store(InitTag(0));
    SampleReadTag[slot].store(0);
  }
  StatusCacheReset();
}

}  // namespace telv
