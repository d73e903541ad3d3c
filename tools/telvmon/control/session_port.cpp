#include "control/session_port.h"

#include "telv.h"

namespace telvmon {

DacPort SessionPort(ChipSession* session) {
  DacPort port;
  port.write = [session](uint8_t chip, uint8_t value) {
    const uint32_t rc = TelvDacSet(chip, value);
    // Only a failed transfer releases the chip; a refused address never reaches the bus.
    if (rc != TELV_OK && rc != TELV_ERROR_INVALID_PARAMETER) session->Released(chip, rc);
    return rc;
  };
  port.ready = [session](uint8_t chip) { return session->Ready(chip); };
  port.reinit = [session](uint8_t chip) { return session->Reinit(chip); };
  port.read_limit = [](uint8_t chip, uint8_t* limit) {
    return TelvTempLimitGet(chip, kCheckedLimit, limit);
  };
  // TelvInit of a chip that is initialised does nothing: a reset chip is released first, so
  // that TelvInit programs it and starts its conversions again.
  port.restart = [session](uint8_t chip) {
    if (session->Ready(chip)) {
      TelvDeInit(chip);
      session->Released(chip, TELV_ERROR_IO_DEVICE);
    }
    return session->Reinit(chip);
  };
  return port;
}

}  // namespace telvmon
