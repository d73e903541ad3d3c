// Chip status: registers 0x41 and 0x42, masked, held per chip for a window of 401 ms.
#include "api/status_cache.h"
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

namespace telv {
namespace {

constexpr uint32_t kStatusWindowMs = 401;
constexpr uint8_t kStatus1Mask = 0xDF;
constexpr uint8_t kStatus2Mask = 0x83;

// One chip's cache. The two masked bytes travel together (first byte low, second high), so a
// reader always gets a pair from one refresh. The deadline is a tick count, compared modulo 2^32.
// The refresh flag stays set until the first successful refresh.
struct StatusCacheSlot {
  std::atomic<uint16_t> pair{0};
  std::atomic<uint32_t> deadline{0};
  std::atomic<uint8_t> refresh{1};
};

StatusCacheSlot StatusCache[kChipSlots];

}  // namespace

void StatusCacheReset() {
  for (StatusCacheSlot& slot : StatusCache) {
    slot.pair.store(0);
    slot.deadline.store(0);
    slot.refresh.store(1);
  }
}

}  // namespace telv

using namespace telv;

extern "C" uint32_t TELV_CALL TelvStatusGet(uint32_t addr_arg, uint8_t* status1,
                                            uint8_t* status2) {
  const uint8_t addr = Low8(addr_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (status1 == nullptr || status2 == nullptr) return TELV_ERROR_INVALID_PARAMETER;
  StatusCacheSlot& cache = StatusCache[ChipSlot(addr)];

  // The deadline is read before the tick count: a caller held up between the two reads then
  // sees a tick count no older than the refresh that set the deadline, so a window another
  // caller has just opened never looks run out to it.
  uint32_t deadline = cache.deadline.load();
  const uint32_t now = GetTickCount();
  bool refresh = cache.refresh.load() != 0;
  if (deadline - now > kStatusWindowMs) {
    // The window has run out: open a new one. Of callers racing here only the one that moves the
    // deadline reads the chip; the others serve the pair that is there.
    if (cache.deadline.compare_exchange_strong(deadline, now + kStatusWindowMs)) refresh = true;
  }
  if (refresh) {
    uint8_t reg1 = 0;
    uint8_t reg2 = 0;
    if (!ChipRegGet(addr, kRegStatus1, &reg1)) return TELV_ERROR_IO_DEVICE;
    if (!ChipRegGet(addr, kRegStatus2, &reg2)) return TELV_ERROR_IO_DEVICE;
    cache.pair.store(static_cast<uint16_t>((reg1 & kStatus1Mask) | (reg2 & kStatus2Mask) << 8));
    cache.refresh.store(0);
  }
  const uint16_t pair = cache.pair.load();
  *status1 = static_cast<uint8_t>(pair & 0xFF);
  *status2 = static_cast<uint8_t>(pair >> 8);
  return TELV_OK;
}
