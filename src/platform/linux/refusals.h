// The store behind HostRefusals: the i2c-dev host records why it refused an adapter choice or a
// chip address, and forgets it once the choice or the chip is accepted.
#pragma once

#include <cstdint>

#include "platform/host_diagnostics.h"

namespace telv::platform::linux_host {

// Address 0 stands for the adapter choice.
void RecordRefusal(HostRefusal refusal);
void ForgetRefusal(uint8_t address);
// The part an accepted chip identified as; null forgets it.
void RecordIdentified(uint8_t address, const char* chip);

}  // namespace telv::platform::linux_host
